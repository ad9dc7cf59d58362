// Gemm, MatMul / QLinearMatMul and Einsum.
#include "converter.h"
#include "npu_ir/onnx_operands.h"
#include "npu_utils/text.h"

namespace npu_ir {

std::vector<Operator> convert_gemm(const ConvertArgs& a) {
  float alpha = 1.0f, beta = 1.0f;
  bool trans_a = false, trans_b = false;
  for (const AttributeProto& attr : a.node.attribute) {
    if (attr.name == "alpha") alpha = attr.f;
    else if (attr.name == "beta") beta = attr.f;
    else if (attr.name == "transA") trans_a = attr.i != 0;
    else if (attr.name == "transB") trans_b = attr.i != 0;
    else throw npu::Error("Gemm." + attr.name);
  }
  TensorIndex lhs = a.input_index(0);
  TensorIndex rhs = a.input_index(1);
  TensorIndex out = a.output_index(0);
  TensorIndex bias;
  if (a.node.input.size() > 2) {
    bias = a.input_index(2);
  } else {
    // Real zero in the output's element type (its zero point when quantized).
    std::vector<std::uint64_t> one{1};
    Tensor zero = Tensor::create(TensorShape::unlabeled_from_sizes(one), a.tensor(out).element_type(),
                                 npu_ir_common::Buffer());
    zero.fill_zeros();
    zero.set_source(npu_ir_common::TensorSource::none());
    bias = push_tensor(std::move(zero), a.tensors);
  }
  return a.one(op::Gemm{lhs, rhs, bias, out, alpha, beta, trans_a, trans_b});
}

namespace {

// Whether a product takes the form of a 2-D convolution: two to four axes each, a leading size of
// the first operand that is a power of two, and no batch axis of the second above 1. The host
// executor computes any other form only in float, never on the 8-bit codes quantization gives; a
// vector operand (ONNX's 1-D MatMul) is no matrix the verification takes.
bool conv_convertible(const std::vector<std::uint64_t>& l, const std::vector<std::uint64_t>& r) {
  bool ok = l.size() >= 2 && r.size() >= 2 && l[0] != 0 && (l[0] & (l[0] - 1)) == 0 && l.size() <= 4 && r.size() <= 4;
  for (std::size_t i = 0; ok && i + 2 < r.size(); ++i) ok = r[i] == 1;
  return ok;
}

}  // namespace

std::vector<Operator> convert_matmul(const ConvertArgs& a) {
  TensorIndex lhs = a.input_index(0);
  const bool qlinear = a.node.op_type == "QLinearMatMul";
  std::size_t rhs_pos = qlinear ? 3 : 1;
  if (qlinear && a.node.input.size() >= 4 && !a.node.output.empty()) {
    refuse_computed_quantization(a, {{a.node.input[0], 1, 2}, {a.node.input[3], 4, 5}, {a.node.output[0], 6, 7}});
  }
  if (qlinear) refuse_mixed_code_kinds(a, rhs_pos);
  TensorIndex rhs = a.input_index(rhs_pos);
  if (!a.tensor(rhs).has_data()) {
    const NodeProto* p = a.ctx.producer(a.node.input[rhs_pos]);
    if (p && p->op_type == "DequantizeLinear" && !p->input.empty()) rhs = a.ctx.find_tensor_value_info(p->input[0]);
  }
  const std::vector<std::uint64_t> l = a.tensor(lhs).shape().sizes(), r = a.tensor(rhs).shape().sizes();
  const bool convertible = conv_convertible(l, r);
  if (global_is_ostrel() && !(convertible && a.tensor(rhs).has_data())) {
    NPU_DEBUG(kOnnxLogTarget, npu_onnx::text(a.node));
    throw UncompilableOnnxNode::from_node(a.node, "This MatMul cannot be converted to Conv2d");
  }
  // Batched products of two activations (attention scores, say) would fail every quantized run.
  if (!convertible) {
    refuse_logged(a.node, "'" + a.node.op_type + "' of a [" + npu_utils::join_display(l, ", ") + "] by a [" +
                              npu_utils::join_display(r, ", ") +
                              "] tensor cannot be accelerated yet: only with two to four axes each, a first "
                              "operand whose leading size is a power of two and a second whose batch axes are 1");
  }
  TensorIndex out = a.output_index(0);
  return a.one(op::MatMul{lhs, rhs, out});
}

std::vector<Operator> convert_einsum(const ConvertArgs& a) {
  const AttributeProto* eq = find_attribute(a.node, "equation");
  if (!eq) {
    throw OnnxImportError("failed to find the required 'equation' attribute of Einsum '" +
                          (a.node.output.empty() ? std::string() : a.node.output[0]) + "'");
  }
  std::string equation = attr_text(*eq);
  if (!npu_config::is_vantorin(global_architecture())) {
    log_refusal_reason("Einsum: " + equation);
    require_vantorin(a.node);
  }
  std::string compact;
  for (char c : equation) {
    if (c != ' ') compact.push_back(c);
  }
  std::size_t arrow = compact.find("->");
  if (arrow == std::string::npos) refuse_logged(a.node, "Einsum with implicit output: " + compact);
  std::string left = compact.substr(0, arrow);
  std::string right = compact.substr(arrow + 2);
  if (std::size_t more = right.find("->"); more != std::string::npos) right.resize(more);
  std::vector<std::string> terms = split_einsum_inputs(left);
  std::vector<TensorIndex> inputs = resolve_input_indices(a.ctx, a.node);
  TensorIndex out = a.output_index(0);
  return a.one(op::Einsum{std::move(inputs), out, std::move(terms), std::move(right)});
}

}  // namespace npu_ir
