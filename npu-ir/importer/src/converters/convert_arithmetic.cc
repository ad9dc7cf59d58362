// Arithmetic: Add, Sub, Mul, Div and Pow on two operands, Sum on any number of them.
#include "operand_kinds.h"

namespace npu_ir {

namespace {

// The element kinds the host executor's two-operand arithmetic computes: floats, and 8-bit codes
// by their quantization.
bool computed_kind(npu_ir_common::ElementKind k) {
  using npu_ir_common::ElementKind;
  return k == ElementKind::Float32 || k == ElementKind::Bfloat16 || k == ElementKind::Uint8 || k == ElementKind::Int8;
}

// Add, Sub, Mul or Div on other kinds (the Int64 arithmetic of shape computations, say) has no
// kernel on the NPU's side, so the node stays with ONNX Runtime, which computes it exactly.
template <class K>
std::vector<Operator> convert_arithmetic(const ConvertArgs& a) {
  std::vector<Operator> ops = convert_binary<K>(a);
  for (TensorIndex t : {a.input_index(0), a.input_index(1), a.output_index(0)}) {
    const npu_ir_common::ElementKind k = a.tensor(t).element_type().kind();
    if (!computed_kind(k)) {
      refuse_logged(a.node, "'" + a.node.op_type + "' of " + std::string(npu_ir_common::kind_name(k)) +
                                " values cannot be accelerated yet");
    }
  }
  return ops;
}

}  // namespace

std::vector<Operator> convert_add(const ConvertArgs& a) { return convert_arithmetic<op::Add>(a); }
std::vector<Operator> convert_sub(const ConvertArgs& a) { return convert_arithmetic<op::Sub>(a); }
std::vector<Operator> convert_mul(const ConvertArgs& a) { return convert_arithmetic<op::Mul>(a); }
std::vector<Operator> convert_div(const ConvertArgs& a) { return convert_arithmetic<op::Div>(a); }
std::vector<Operator> convert_pow(const ConvertArgs& a) { return convert_binary<op::Pow>(a); }

std::vector<Operator> convert_sum(const ConvertArgs& a) {
  std::vector<TensorIndex> inputs = resolve_input_indices(a.ctx, a.node);
  TensorIndex out = a.output_index(0);
  return a.one(op::Sum{std::move(inputs), out});
}

}  // namespace npu_ir
