// Slice: a constant window of a tensor, its starts, ends, axes and steps initializers.
#include <algorithm>
#include <cmath>
#include <limits>

#include "converter.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace {

// The integer values (Int64 or Int32) of a tensor in the list; refuses the node when the tensor holds
// no data.
std::vector<std::int64_t> constant_i64s(const ConvertArgs& a, std::size_t input, const char* what) {
  const Tensor& t = a.tensor(a.input_index(input));
  const TensorProto* init = a.ctx.initializer(a.node.input[input]);
  // Both conditions must hold because the initializer is dereferenced right after this block, so
  // the refusal must not return.
  if (!t.has_data() || !init) {
    std::string hint = std::string("Slice.") + what + ": no initializer";
    refuse_logged(a.node, hint);
  }
  return read_index_initializer(*init);
}

}  // namespace

// Builds one Slice operator from per-axis offsets and steps. Steps are resolved first, then starts
// are normalised into offsets, and the result is checked against the output shape. The window's
// length comes from that output shape; the `ends` input is not read here.
std::vector<Operator> convert_slice(const ConvertArgs& a) {
  const NodeProto& node = a.node;
  if (node.input.size() < 2) {
    throw UncompilableOnnxNode::from_node(node, "Currently we support Slice only with 'starts' given as an input");
  }
  TensorIndex in = a.input_index(0);
  const TensorShape& shape = a.tensor(in).shape();
  const std::uint64_t r = shape.ndim();
  const auto rank = static_cast<std::int64_t>(r);
  // Axes the node does not name keep step 1 and, further down, offset 0.
  std::vector<std::int64_t> steps(r, 1);
  // An axis within the rank, negative ones counted from the end.
  auto axis_of = [&](std::int64_t axis) -> std::uint64_t {
    std::int64_t v = count_axis_from_end(axis, r);
    if (v < 0) throw OnnxFormatError("Slice.axes value: " + std::to_string(axis) + " is too small");
    if (v >= rank) throw OnnxFormatError("Slice.axes value: " + std::to_string(axis) + " is too large");
    return static_cast<std::uint64_t>(v);
  };
  // Optional ONNX inputs may be absent or present with an empty name, so both are tested. Having
  // five inputs also makes the reads of `input[3]` in this block valid.
  if (node.input.size() >= 5 && !node.input[4].empty()) {
    const TensorProto* step_init = a.ctx.initializer(node.input[4]);
    if (!step_init) refuse_logged(node, "Slice.steps: no initializer");
    // A null `axes_init` is acceptable only when the axes input was omitted; a named one without
    // an initializer is refused on the next line.
    const TensorProto* axes_init = node.input[3].empty() ? nullptr : a.ctx.initializer(node.input[3]);
    if (!axes_init && !node.input[3].empty()) refuse_logged(node, "Slice.axes: no initializer");
    for (const TensorProto* init : {axes_init, step_init}) {
      if (init && init->data_type != 7 && init->data_type != 6) {
        throw OnnxFormatError("Slice.steps.data_type: " + data_type_debug(init->data_type));
      }
    }
    if (axes_init && axes_init->data_type != step_init->data_type) {
      throw OnnxFormatError("Slice.steps.data_type: " + data_type_debug(step_init->data_type));
    }
    auto step_values = read_index_initializer(*step_init);
    std::vector<std::int64_t> axes;
    if (axes_init) {
      axes = read_index_initializer(*axes_init);
    } else {
      // Without axes, the steps apply to the leading axes in order: three steps map to axes 0, 1
      // and 2.
      for (std::size_t i = 0; i < step_values.size(); ++i) axes.push_back(static_cast<std::int64_t>(i));
    }
    if (axes.size() != step_values.size()) {
      throw OnnxFormatError("Slice.axes.len(" + std::to_string(axes.size()) + ") != Slice.steps.len(" +
                            std::to_string(step_values.size()) + ")");
    }
    for (std::size_t i = 0; i < axes.size(); ++i) {
      if (step_values[i] == 0) throw OnnxFormatError("Slice.steps: a step of 0");
      // With rank 4, axes [-1] and steps [2], this yields steps [1, 1, 1, 2].
      steps[axis_of(axes[i])] = step_values[i];
    }
  }
  // Starts are handled after steps because the clamp below depends on each step's sign.
  auto starts = constant_i64s(a, 1, "starts");
  std::vector<std::uint64_t> offset(r, 0);
  std::vector<bool> sliced(r, false);
  std::vector<std::int64_t> axes;
  if (node.input.size() >= 4 && !node.input[3].empty()) {
    axes = constant_i64s(a, 3, "axes");
    // The loop below indexes `starts` by position in `axes`, so the lengths must match.
    if (axes.size() != starts.size()) {
      throw OnnxFormatError("Slice: " + std::to_string(axes.size()) + " axes for " + std::to_string(starts.size()) +
                            " starts");
    }
  } else {
    for (std::size_t i = 0; i < starts.size() && i < r; ++i) axes.push_back(static_cast<std::int64_t>(i));
  }
  std::vector<std::uint64_t> sizes = shape.sizes();
  for (std::size_t i = 0; i < axes.size(); ++i) {
    std::uint64_t ax = axis_of(axes[i]);
    auto n = static_cast<std::int64_t>(sizes[ax]);
    std::int64_t s = starts[i];
    // For n = 10, a start of -3 becomes 7. A start of 15 clamps to 10 with step 1, but to 9 with
    // step -1.
    if (s < 0) s += n;
    // The start as ONNX clamps it: into [0, n] going forwards, [0, n - 1] going backwards.
    std::int64_t hi = steps[ax] > 0 ? n : n - 1;
    // On an axis of size 0 going backwards, `hi` is -1; raising it to 0 keeps the clamp's bounds
    // ordered.
    s = std::clamp<std::int64_t>(s, 0, std::max<std::int64_t>(hi, 0));
    offset[ax] = static_cast<std::uint64_t>(s);
    sliced[ax] = true;
  }
  TensorIndex out = a.output_index(0);
  // The window the output reads must lie inside the data: a described output that contradicts
  // the starts and steps is an inconsistent model, not something to read out of bounds.
  std::vector<std::uint64_t> extent = a.tensor(out).shape().sizes();
  if (extent.size() != r) {
    throw OnnxFormatError("Slice: output rank " + std::to_string(extent.size()) + " differs from input rank " +
                          std::to_string(r));
  }
  for (std::uint64_t ax = 0; ax < r; ++ax) {
    // An empty output axis reads nothing, so an offset equal to the size is allowed there.
    // Skipping it also keeps `extent[ax] - 1` from wrapping around.
    if (extent[ax] == 0) continue;
    // Floating point lets a negative step give a negative position instead of wrapping in unsigned
    // arithmetic. Offset 9, step -2 and 5 elements end at 1; 6 elements would end at -1 and be
    // rejected for size 10.
    auto last = static_cast<long double>(offset[ax]) +
                static_cast<long double>(extent[ax] - 1) * static_cast<long double>(steps[ax]);
    // Positions change linearly from first to last, so checking the two ends covers every element
    // between them.
    if (offset[ax] >= sizes[ax] || last < 0 || last >= static_cast<long double>(sizes[ax])) {
      throw OnnxFormatError("Slice: the window of axis " + std::to_string(ax) + " (offset " +
                            std::to_string(offset[ax]) + ", step " + std::to_string(steps[ax]) + ", " +
                            std::to_string(extent[ax]) + " elements) leaves the input size " +
                            std::to_string(sizes[ax]));
    }
  }
  return a.one(op::Slice{in, out, std::move(offset), std::move(steps)});
}

}  // namespace npu_ir
