// Graph-building helpers: broadcast output shapes and the Quantize/Dequantize insertions.
#include "npu_ir/build_graph.h"

#include <string>

#include "npu_ir/verify.h"
#include "npu_utils/error.h"
#include "npu_utils/text.h"

namespace npu_ir {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::TensorShape;

namespace {

// A copy of `input` without data and with element type `type`.
Tensor retyped_copy(const Tensor& input, ElementType type) {
  Tensor copy = input;
  copy.set_buffer_unchecked(npu_ir_common::Buffer());
  copy.set_element_type(std::move(type));
  return copy;
}

}  // namespace

TensorShape broadcast_output_shape(const Tensor& lhs, const Tensor& rhs) {
  std::vector<uint64_t> a = lhs.shape().sizes(), b = rhs.shape().sizes();
  std::vector<std::vector<uint64_t>> both{a, b};
  std::optional<std::vector<uint64_t>> out = broadcast_shapes(both);
  if (!out) {
    throw npu::Error("incompatible shapes: " + npu_utils::debug_string(a) + ", " + npu_utils::debug_string(b));
  }
  if (lhs.shape().is_unlabeled() && rhs.shape().is_unlabeled()) return TensorShape::unlabeled_from_sizes(*out);
  if (lhs.shape().is_labeled() && rhs.shape().is_labeled() && lhs.shape().axes() == rhs.shape().axes() &&
      lhs.shape().ndim() == out->size()) {
    return TensorShape(LabeledShape::from_order(lhs.shape().axes(), *out));
  }
  if (out->size() > 4) throw npu::Error("the length of `dims` should be at most 4.");
  return TensorShape(LabeledShape::from_dims(*out));
}

TensorIndex build_dequantize(Graph& g, TensorIndex input) {
  const Tensor& in = g.get_tensor(input);
  if (in.element_type().kind() == ElementKind::Float32) throw npu::Error("input shouldn't be f32.");
  TensorIndex out = g.try_add_tensor(retyped_copy(in, ElementType()));
  op::Dequantize d;
  d.input = input;
  d.output = out;
  g.add_operator(Operator(d));
  return out;
}

TensorIndex build_quantize(Graph& g, TensorIndex input, ElementType type) {
  const Tensor& in = g.get_tensor(input);
  if (in.element_type().kind() != ElementKind::Float32) throw npu::Error(in.debug() + " should be f32.");
  TensorIndex out = g.try_add_tensor(retyped_copy(in, std::move(type)));
  op::Quantize q;
  q.input = input;
  q.output = out;
  g.add_operator(Operator(q));
  return out;
}

}  // namespace npu_ir
