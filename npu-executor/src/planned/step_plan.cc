// The steps of a planned calculator, taken from the graph's operators once.
// Never steps aside (see step_plan.h).
#include "step_plan.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_executor_common/kernels/dense_codes.h"
#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"

namespace npu_executor_common::calculate::graph {

namespace {

// The output's type where it is 8-bit of one parameter and clipping each of its 256 codes, as the
// entry clips a result, gives every code back unchanged; nothing otherwise (a code's clip failing
// too: the entry then meets that failure itself).
std::optional<npu_ir_common::ElementType> kept_by_clip(const npu_ir::Graph& graph, npu_ir_common::TensorIndex output,
                                                       const npu_ir_common::Clipping& clip) {
  if (!graph.tensors().contains(output)) return std::nullopt;
  const npu_ir_common::ElementType& type = graph.tensors().try_get(output).element_type();
  if (!kernels::code_parameters(type)) return std::nullopt;
  std::vector<std::uint8_t> codes(256);
  for (std::size_t c = 0; c < codes.size(); ++c) codes[c] = static_cast<std::uint8_t>(c);
  try {
    const npu_ir_common::Tensor probe = npu_ir_common::Tensor::create(
        npu_ir_common::TensorShape::unlabeled_from_sizes(std::vector<std::uint64_t>{codes.size()}), type,
        npu_ir_common::Storage::from_vec(codes));
    const npu_ir_common::Buffer clipped = kernels::calculate_requantize(probe, probe, clip.min, clip.max);
    const std::span<const std::uint8_t> bytes = clipped.as_bytes();
    if (!std::equal(bytes.begin(), bytes.end(), codes.begin(), codes.end())) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return type;
}

// The kinds whose arm hands the input's buffer on as it is.
bool forwards_input(npu_ir::OperatorKind kind) {
  using K = npu_ir::OperatorKind;
  return kind == K::Reshape || kind == K::Retype || kind == K::LowLevelRetype || kind == K::Bridge ||
         kind == K::Noop || kind == K::Move;
}

}  // namespace

StepPlans::StepPlans(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order) {
  operands_.reserve(order.size());
  for (npu_ir::OperatorIndex index : order) {
    const npu_ir::OperatorOption& option = graph.operator_at(index).option;
    OperandPlan plan = OperandPlan::of(option);
    if (plan.clipping && plan.first_output) plan.clip_keeps = kept_by_clip(graph, *plan.first_output, *plan.clipping);
    forwards_.push_back(forwards_input(option.kind()) && plan.inputs.size() == 1 && plan.first_output &&
                        !plan.clipping);
    operands_.push_back(std::move(plan));
    option.append_outputs(written_);
  }
  written_empty_.reserve(written_.size());
  for (npu_ir_common::TensorIndex t : written_) {
    const bool empty = graph.tensors().contains(t) && !graph.tensors().try_get(t).shape().is_dynamic() &&
                       graph.tensors().try_get(t).buffer().shares_storage_with(npu_ir_common::Buffer());
    written_empty_.push_back(empty ? 1 : 0);
  }
}

bool StepPlans::forward(std::size_t step, npu_ir::Graph& graph) const {
  if (step >= forwards_.size() || !forwards_[step]) return false;
  const OperandPlan& plan = operands_[step];
  npu_ir_common::TensorMap& tensors = graph.tensors_mut();
  const npu_ir_common::TensorIndex in = plan.inputs.front(), out = *plan.first_output;
  if (!tensors.contains(in) || !tensors.contains(out)) return false;
  const npu_ir_common::Tensor& input = tensors.try_get(in);
  // Data, as the entry's readiness test finds it (a buffer of the input's byte size).
  const std::uint64_t len = input.buffer().len();
  if (len == 0 || len != input.byte_size()) return false;
  npu_ir_common::Tensor& output = tensors.try_get_mut(out);
  output.set_buffer_unchecked(input.buffer());
  try {
    output.verify();
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace npu_executor_common::calculate::graph
