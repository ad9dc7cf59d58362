// The layout family's arms: joining, cutting, permuting and padding tensors in the labeled layout.
#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/dense_codes.h"
#include "npu_executor_common/kernels/layout.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/checked.h"
#include "npu_utils/few_on_stack.h"

namespace npu_executor_common::calculate {

namespace {
using npu_ir_common::AxisIndex;
using npu_ir_common::Buffer;
using npu_ir_common::SliceSpec;
using npu_ir_common::Tensor;
using npu_ir_common::TensorMap;

uint8_t axis_position(uint64_t p) {
  if (p > UINT8_MAX) throw npu::Error("axis position(" + std::to_string(p) + ") is out of range");
  return static_cast<uint8_t>(p);
}

Buffer concatenation(const std::vector<npu_ir_common::TensorIndex>& inputs, npu_ir_common::TensorIndex output,
                     AxisIndex axis, const TensorMap& map) {
  const Tensor& out = map.try_get(output);
  // The inputs read through pointers (on the stack for a few): copies of them and of the result's
  // type and shape were most of a small join's cost.
  const npu_utils::FewOnStack<const Tensor*, 8> pointers(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) pointers[i] = &map.try_get(inputs[i]);
  if (auto bytes = kernels::concatenated_bytes(pointers.span(), out.shape(), out.element_type(), axis))
    return *std::move(bytes);
  std::vector<Tensor> tensors;
  tensors.reserve(inputs.size());
  for (const Tensor* t : pointers) tensors.push_back(*t);
  return kernels::concatenate(tensors, out.shape(), out.element_type(), axis).buffer();
}
}  // namespace

Buffer calculate_arm(const npu_ir::op::Concatenation& option, const TensorMap& map) {
  return concatenation(option.inputs, option.output, option.axis, map);
}

Buffer calculate_arm(const npu_ir::op::LowLevelConcatenation& option, const TensorMap& map) {
  return concatenation(option.inputs, option.output, option.axis, map);
}

Buffer calculate_arm(const npu_ir::op::Slice& option, const TensorMap& map) {
  const Tensor& input = map.try_get(option.input);
  const npu_ir_common::TensorShape& out_shape = map.try_get(option.output).shape();
  // The sizes read in place for the plain shapes (lists of them, and a copy of the input, made
  // most of a small slice's cost), the lists built for the others.
  const std::optional<kernels::PlainSizes> out_plain = kernels::plain_sizes(out_shape),
                                           in_plain = kernels::plain_sizes(input.shape());
  const std::vector<uint64_t> out_listed = out_plain ? std::vector<uint64_t>{} : out_shape.stored_sizes(),
                              in_listed = in_plain ? std::vector<uint64_t>{} : input.shape().stored_sizes();
  const std::span<const uint64_t> out_sizes = out_plain ? out_plain->span() : std::span<const uint64_t>(out_listed);
  const std::span<const uint64_t> in_sizes = in_plain ? in_plain->span() : std::span<const uint64_t>(in_listed);
  const size_t n = std::min({option.steps.size(), out_sizes.size(), option.offset.size()});
  const npu_utils::FewOnStack<SliceSpec, 8> specs(n);
  for (size_t i = 0; i < n; ++i) {
    if (i >= in_sizes.size())
      throw npu::Error("slice axis position(" + std::to_string(i) + ") is out of range for " +
                       std::to_string(in_sizes.size()) + " dimensions");
    // The start is clamped to the last index. An empty axis has none: its window is empty (ONNX
    // slices an empty tensor into an empty one), and a window of elements there is refused below.
    const uint64_t last = in_sizes[i] == 0 ? 0 : in_sizes[i] - 1;
    specs[i] = SliceSpec{std::min(option.offset[i], last), out_sizes[i], axis_position(i), option.steps[i]};
  }
  if (auto rows = kernels::slice_rows(input, specs.span())) return *std::move(rows);
  Tensor t = input;
  t.slice(std::span<const SliceSpec>(specs.span()));
  return t.buffer();
}

Buffer calculate_arm(const npu_ir::op::Transpose& option, const TensorMap& map) {
  Tensor t = map.try_get(option.input);
  t.to_axis_order(map.try_get(option.output).shape().axes());
  return t.buffer();
}

Buffer calculate_arm(const npu_ir::op::Permute& option, const TensorMap& map) {
  const Tensor& input = map.try_get(option.input);
  // A dense tensor's elements go straight to the result, without a copy of the tensor or views.
  if (auto direct = kernels::permuted_row_major(input, option.perm)) return *std::move(direct);
  Tensor t = input;
  t.permute(option.perm);
  return t.buffer();
}

Buffer calculate_arm(const npu_ir::op::Pad& option, const TensorMap& map) {
  Tensor t = map.try_get(option.input);
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  pairs.reserve(option.pad.size());
  for (const auto& p : option.pad) pairs.emplace_back(p.first, p.second);
  const bool lowest = option.value.value() == npu_ir_common::PadValue::Min;
  // A dense 8-bit tensor's codes go straight to the result, without the copies of the general pad.
  if (auto direct = kernels::padded_row_major(t, pairs, lowest)) return *std::move(direct);
  t.pad_pairs(pairs, lowest);
  return t.buffer();
}

}  // namespace npu_executor_common::calculate
