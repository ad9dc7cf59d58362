// The argument closures of the arms: slices, size lists, permutations and shape checks.
#include "npu_executor_common/kernels/core_closures.h"

#include <string>

#include "npu_utils/checked.h"
#include "npu_utils/error_report.h"

namespace npu_executor_common::kernels {

using npu_ir_common::Axis;

// Turns each axis's (before, after) padding into the window of real data between the two: an axis
// of size 10 with pads (2, 3) gives start 2 and length 10 - 2 - 3 = 5. The subtractions are
// checked, so pads larger than the axis fail instead of wrapping to a huge length.
std::vector<AxisWindow> intra_pad_slices(const npu_ir_common::LoweredActivationShape& shape,
                                         std::span<const std::pair<Axis, std::pair<uint64_t, uint64_t>>> pads) {
  using c = npu_utils::fail_checked;
  std::vector<AxisWindow> out;
  out.reserve(pads.size());
  for (const auto& [axis, pad] : pads) {
    const std::optional<uint64_t> size = shape.size_of(axis);
    if (!size) throw npu::Error(axis.to_string() + " does not exist in " + shape.axis_size_map.to_string() + ".");
    out.push_back({axis, {pad.first, c::sub(c::sub(*size, pad.first), pad.second)}});
  }
  return out;
}

// Keeps the order of the inputs, one shape per index. An input without a buffer form stops the
// whole call, so the result never has gaps that would shift later entries.
std::vector<npu_ir_common::BufferShape> pass_ops_input_buffer_shapes(const npu_ir_common::TensorMap& tensors,
                                                                     std::span<const npu_ir_common::TensorIndex> inputs) {
  std::vector<npu_ir_common::BufferShape> out;
  for (npu_ir_common::TensorIndex t : inputs) {
    std::optional<npu_ir_common::BufferShape> s = tensors.try_get(t).shape().buffer_shape();
    if (!s) throw npu::Panic("the shape of input " + t.to_string() + " has no buffer form");
    out.push_back(std::move(*s));
  }
  return out;
}

std::vector<uint64_t> lowered_axis_sizes(const npu_ir_common::LoweredActivationShape& shape,
                                         std::span<const std::optional<Axis>> axes) {
  std::vector<uint64_t> out;
  for (const std::optional<Axis>& a : axes) {
    // The first empty entry ends the list: axes after it are not read, even if they are set.
    if (!a) break;
    const std::optional<uint64_t> size = shape.aligned_size_of(*a);
    if (!size) throw npu::Panic("axis " + a->to_string() + " is not in the lowered activation shape");
    out.push_back(*size);
  }
  return out;
}

// Picks sizes in the order of the positions, repeats included: sizes {2, 3, 4} at positions {2, 0}
// give {4, 2}.
std::vector<uint64_t> sizes_at_positions(std::span<const uint64_t> sizes, std::span<const uint64_t> positions) {
  std::vector<uint64_t> out;
  for (uint64_t p : positions) {
    if (p >= sizes.size()) throw npu::Panic("position " + std::to_string(p) + " is past the rank " + std::to_string(sizes.size()));
    out.push_back(sizes[p]);
  }
  return out;
}

// Sizes {2, 3, 4} with first {2} and second {0, 1} give {4, 2, 3}. The two position lists need not
// cover all axes or be disjoint.
std::vector<uint64_t> gather_sizes(std::span<const uint64_t> sizes, std::span<const uint64_t> first,
                                   std::span<const uint64_t> second) {
  std::vector<uint64_t> out = sizes_at_positions(sizes, first);
  const std::vector<uint64_t> rest = sizes_at_positions(sizes, second);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Returns a reference, so the tensor must outlive its use. A failed conversion is rethrown with
// the caller's context added.
const npu_ir_common::ProjectionShape& projection_of(const npu_ir_common::Tensor& tensor, std::string_view context) {
  try {
    return tensor.shape().as_projection();
  } catch (const npu::Error&) {
    throw npu_utils::ErrorReport::from_current().context(std::string(context));
  }
}

std::pair<std::vector<uint64_t>, std::vector<uint64_t>> channel_permutation(std::span<const uint64_t> shape,
                                                                            std::span<const uint64_t> permutation,
                                                                            uint64_t batch, uint64_t height,
                                                                            uint64_t width) {
  using c = npu_utils::fail_checked;
  std::vector<uint64_t> full = {batch};
  full.insert(full.end(), shape.begin(), shape.end());
  full.push_back(height);
  full.push_back(width);
  const uint64_t n = full.size();
  std::vector<uint64_t> perm = {0};
  // The given permutation counts from 0 without the batch axis, so each entry moves up by one;
  // batch, height and width keep their places. Shape {8, 4}, permutation {1, 0}, batch 1, height 5
  // and width 6 give sizes {1, 8, 4, 5, 6} and permutation {0, 2, 1, 3, 4}.
  for (uint64_t p : permutation) perm.push_back(c::add(p, uint64_t{1}));
  perm.push_back(c::sub(n, uint64_t{2}));
  perm.push_back(c::sub(n, uint64_t{1}));
  return {std::move(full), std::move(perm)};
}

// Passes the tensor through only if it verifies; otherwise the error gains the tensor's
// description.
npu_ir_common::Tensor checked_construction(npu_ir_common::Tensor tensor) {
  try {
    tensor.verify();
  } catch (const npu::Error&) {
    throw npu_utils::ErrorReport::from_current().context(tensor.describe());
  }
  return tensor;
}

}  // namespace npu_executor_common::kernels
