// The shared pieces of the graph passes.
#include "npu_compiler/dfg/pass.h"

#include <functional>
#include <string>
#include <string_view>

namespace npu_compiler::dfg {

// Gives the value only of a tensor with exactly one element and constant data, so a shape such as
// [1, 1, 1] qualifies and [2] does not.
std::optional<double> scalar_constant(const Graph& graph, TensorIndex t) {
  const npu_ir_common::Tensor& tensor = graph.tensor(t);
  if (tensor.shape().volume() != 1 || !tensor.has_data()) return std::nullopt;
  try {
    // A failed conversion to f64 counts as not being a scalar constant, so callers see nullopt and
    // no exception.
    return tensor.to_f64_array().view().to_vec().at(0);
  } catch (const npu::Error&) {
    return std::nullopt;
  }
}

bool interchangeable(const npu_ir_common::Tensor& a, const npu_ir_common::Tensor& b) {
  return a.shape() == b.shape() && a.element_type() == b.element_type() && a.buffer() == b.buffer() &&
         a.buffer_type() == b.buffer_type();
}

// Must agree with interchangeable: tensors equal there have to hash alike. The buffer type is left
// out, which can only add collisions that interchangeable then tells apart.
std::size_t interchangeable_hash(const npu_ir_common::Tensor& t) {
  std::span<const uint8_t> bytes = t.buffer().as_bytes();
  std::size_t h = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  for (uint64_t s : t.shape().sizes()) h = h * 31 + std::hash<uint64_t>{}(s);
  h = h * 31 + static_cast<std::size_t>(t.element_type().kind());
  return h;
}

std::optional<OperatorIndex> producer_of_input(const Graph& graph, const Operator& op, std::size_t slot) {
  std::vector<TensorIndex> inputs = op.option.inputs();
  // An out-of-range slot is answered with nullopt, so callers may probe optional inputs.
  if (slot >= inputs.size()) return std::nullopt;
  return graph.producer_of(inputs[slot]);
}

}  // namespace npu_compiler::dfg
