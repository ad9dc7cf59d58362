// Element-wise kinds: arithmetic and its lowered forms, comparisons and logic, same-dimension
// unary kinds, quantization, softmax, reshape and concatenation.
#include <cmath>

#include "verify_rows.h"

namespace npu_ir::testing {
namespace {

op::Softmax softmax(Tensors& t) {
  op::Softmax k;
  k.input = t.un({1, 10});
  // Scale 1/255 with zero point 0 makes the u8 codes span 0 to 1, the range of a softmax result.
  // The axis is 1 because axis 0 counts as the batch axis and is refused.
  k.output = t.un({1, 10}, u8(0, 1.0 / 255));
  k.axis = 1;
  return k;
}
op::Reshape reshape(Tensors& t) { return unary<op::Reshape>({t.un({2, 3}), t.un({6})}); }
// Sizes are lined up from the right: {2, 1, 4} with {3, 1}, read as {1, 3, 1}, gives {2, 3, 4}.
// Both operands are stretched here, and the output has to equal that result in rank and in every
// size.
op::Add add(Tensors& t) { return binary<op::Add>({t.un({2, 1, 4}), t.un({3, 1}), t.un({2, 3, 4})}); }
op::Mul mul(Tensors& t) { return binary<op::Mul>({t.un({2, 3, 4}), t.un({4}), t.un({2, 3, 4})}); }
// An empty output axis broadcasts like any other.
op::Div divide(Tensors& t) { return binary<op::Div>({t.un({5, 0}), t.un({1}), t.un({5, 0})}); }
// u8 operands differing only in quantization parameters.
op::Sub sub(Tensors& t) { return binary<op::Sub>({t.un({2}, u8()), t.un({2}, u8(3, 0.5)), t.un({2}, u8())}); }
// A height broadcast of the right operand.
op::LowLevelAdd lowered_add(Tensors& t) {
  // The original shapes broadcast a height of 8 against 1, and the lowered right operand shows the
  // same with an in-slice height of 1. The two views must agree: the lowered_mul row that gives
  // these original shapes to operands which both have height 8 is refused with "invalid broadcast
  // axis".
  op::LowLevelAdd k;
  k.lhs = t.low(8, 16, 32);
  k.rhs = t.low(1, 16, 32);
  k.output = t.low(8, 16, 32);
  k.original_lhs_shape = labeled("NHWC", {1, 8, 8, 16});
  k.original_rhs_shape = labeled("NHWC", {1, 1, 8, 16});
  k.original_output_shape = labeled("NHWC", {1, 8, 8, 16});
  return k;
}
op::LowLevelMul lowered_mul(Tensors& t) {
  op::LowLevelMul k;
  k.lhs = t.proj({{"H", 4}}, {{"W", 32}});
  k.rhs = t.proj({{"H", 4}}, {{"W", 32}});
  k.output = t.proj({{"H", 4}}, {{"W", 32}});
  return k;
}
op::LowLevelSub lowered_sub(Tensors& t) {
  op::LowLevelSub k;
  k.lhs = t.low(8, 16, 32);
  k.rhs = t.low(8, 16, 32);
  k.output = t.low(8, 16, 32);
  return k;
}
op::Concatenation concatenation(Tensors& t) {
  op::Concatenation k;
  k.inputs = {t.un({1, 2, 4}), t.un({1, 3, 4})};
  // 2 + 3 = 5 along axis 1, and the other sizes agree. The output is labeled while the inputs are
  // not, so this record also shows that sizes are compared without regard to labels.
  k.output = t.lab("NHW", {1, 5, 4});
  k.axis = AxisIndex(1);
  return k;
}
op::Quantize quantize(Tensors& t) { return unary<op::Quantize>({t.un({2, 3}), t.un({2, 3}, u8())}); }
op::Dequantize dequantize(Tensors& t) { return unary<op::Dequantize>({t.un({4}, u8()), t.un({4})}); }
// Two dynamic shapes always have the same dimension.
op::Sigmoid sigmoid(Tensors& t) {
  // Only tensors 0 and 1 exist after this, which is why the row that points the input at T(9) is
  // refused for a missing tensor.
  return unary<op::Sigmoid>({t.add(TensorShape::undetermined(2)), t.add(TensorShape::undetermined(3))});
}
op::Softplus softplus(Tensors& t) { return unary<op::Softplus>({t.un({2}), t.un({2})}); }
op::Requantize requantize(Tensors& t) {
  op::Requantize k;
  k.input = t.un({4}, u8());
  k.output = t.un({4}, i8());
  // Equal bounds are the edge of what is allowed: {0, 0} passes, while {6, 0}, with its minimum
  // above its maximum, is refused.
  k.clipping = {0, 0};
  return k;
}
op::LowLevelRequantize lowered_requantize(Tensors& t) {
  op::LowLevelRequantize k;
  k.input = t.low(4, 8, 32, u8());
  // Zero point and scale may change between input and output, and clipping may stay unset. The row
  // with {1, NaN} matters because ordering comparisons with NaN are false, so a check written as
  // min > max would accept it.
  k.output = t.low(4, 8, 32, u8(3, 0.1));
  return k;
}
op::ArgMax arg_max(Tensors& t) {
  op::ArgMax k;
  k.input = t.un({2, 5, 7});
  // The reduced axis is dropped, {2, 5, 7} to {2, 7}. The report speaks of [2, 1, 7], the form
  // that keeps the axis at size 1; leaving it at 5 is refused.
  k.output = t.un({2, 7}, i64());
  k.axis = 1;
  return k;
}
op::Sum sum(Tensors& t) {
  op::Sum k;
  // Each input is held against the output rather than against the other input. {3, 1} and {4}
  // alone would broadcast to {3, 4}, yet the output {2, 3, 4} is accepted, whereas Add and Mul
  // want exactly the broadcast of their operands.
  k.inputs = {t.un({3, 1}), t.un({4})};
  k.output = t.un({2, 3, 4});
  return k;
}
op::Pow power(Tensors& t) {
  op::Pow k;
  k.base = t.un({2, 3});
  k.power = t.un({3});
  k.output = t.un({2, 3});
  return k;
}
op::Not logical_not(Tensors& t) { return unary<op::Not>({t.un({2}, boolean()), t.un({2}, boolean())}); }
op::Equal equal(Tensors& t) { return binary<op::Equal>({t.un({2}), t.un({2}), t.un({2}, boolean())}); }
// The operands differ in zero point and scale but are both i8, which is enough for the comparison.
// The output must be bool.
op::Less less(Tensors& t) { return binary<op::Less>({t.un({2, 3}, i8()), t.un({3}, i8(5, 0.5)), t.un({2, 3}, boolean())}); }
op::GreaterOrEqual greater_or_equal(Tensors& t) {
  // The smaller operand is on the left here and on the right in less, so the two records cover
  // both directions of the broadcast.
  return binary<op::GreaterOrEqual>({t.un({1}), t.un({2}), t.un({2}, boolean())});
}
op::And logical_and(Tensors& t) {
  return binary<op::And>({t.un({2}, boolean()), t.un({2}, boolean()), t.un({2}, boolean())});
}
op::Where where(Tensors& t) {
  op::Where k;
  // Three operands broadcast together: {2, 1}, {3} and {1} give {2, 3}, the condition supplying
  // the 2 and lhs the 3.
  k.condition = t.un({2, 1}, boolean());
  k.lhs = t.un({3});
  k.rhs = t.un({1});
  k.output = t.un({2, 3});
  return k;
}
// The output range starts at exactly 0.0, the lowest minimum accepted; the refused row moves it to
// -1.
op::Abs absolute(Tensors& t) { return unary<op::Abs>({t.un({2}, u8()), t.un({2}, quantized(ElementKind::Uint8, {{0.0, 1.0}}))}); }

// The same-dimension kinds: any element types, equal sizes.
template <class K>
K same_dimension(Tensors& t) {
  // u8 against i64 shows that element types are not compared here. The refused counterpart uses
  // {6}, which has the same six elements as {2, 3}, so the sizes must agree and not just the
  // volume.
  return unary<K>({t.un({2, 3}, u8()), t.un({2, 3}, i64())});
}
// The two folds run over the whole pack one after the other, so the accepted rows of all kinds
// come first and the refused ones follow. The lambdas capture nothing: K reaches them as a
// template argument, and each call builds a new record in the Tensors it is given.
template <class... K>
void add_same_dimension_rows(std::vector<Row>& rows) {
  (rows.push_back(Row{std::string(kind_name(K::kind)) + " of any element types", "",
                      [](Tensors& t) -> OperatorOption { return same_dimension<K>(t); }}),
   ...);
  (rows.push_back(Row{std::string(kind_name(K::kind)) + ": output of other sizes",
                      "tensor0([2, 3]) should have a same dimension with that of tensor1([6])",
                      [](Tensors& t) -> OperatorOption {
                        K k = same_dimension<K>(t);
                        t.resize(k.output, {6});
                        return k;
                      }}),
   ...);
}

}  // namespace

std::vector<Row> elementwise_rows() {
  // The rows go into a variable instead of being returned directly as in data_movement_rows,
  // because the generated ones are appended at the end.
  std::vector<Row> rows = {
      // ---- softmax, reshape, element-wise, concatenation
      VALID(softmax),
      EDIT(softmax, "over the batch axis", "cannot compute softmax over batch axis", k.output = t.un({1, 10}); k.axis = 0),
      EDIT(softmax, "i32 output", "output element type(i32...", t.retype(k.output, i32())),
      VALID(reshape),
      EDIT(reshape, "output of another volume", "invalid shape: UnlabeledShape...", t.resize(k.output, {7})),
      VALID(add),
      EDIT(add, "output without its last axis", "output shape [2, 3] does not match broadcast shape [2, 3, 4]",
           t.resize(k.output, {2, 3})),
      EDIT(add, "output of another last size", "output shape [2, 3, 5] does not match broadcast shape [2, 3, 4]",
           t.resize(k.output, {2, 3, 5})),
      EDIT(add, "operands that do not broadcast", "incompatible shapes: [2, 3], [4]",
           k.lhs = t.un({2, 3}); k.rhs = t.un({4}); k.output = t.un({2, 3})),
      VALID(mul),
      EDIT(mul, "output of a higher rank", "output shape [2, 3, 4, 1] does not match broadcast shape [2, 3, 4]",
           t.resize(k.output, {2, 3, 4, 1})),
      VALID(divide),
      EDIT(divide, "i16 operands", "tensors 0 and 1 must have the same element type except for quantization parameters: Int16...",
           for (T i : {k.lhs, k.rhs, k.output}) {
             // The new size replaces the empty axis that divide starts with. Sizes and types then
             // agree across all three tensors, which leaves i16 itself as the ground for the
             // refusal.
             t.resize(i, {2});
             t.retype(i, i16());
           }),
      VALID(sub),
      EDIT(sub, "i64 output",
           "tensors 1 and 2 must have the same element type except for quantization parameters: Float32 and Int64",
           t.retype(k.lhs, f32()); t.retype(k.rhs, f32()); t.retype(k.output, i64())),
      VALID(lowered_add),
      EDIT(lowered_add, "labeled operand", "low level operators should use lowered tensors",
           k.lhs = t.lab("NHWC", {1, 8, 8, 16}); k.rhs = t.low(8, 16, 32)),
      VALID(lowered_mul),
      EDIT(lowered_mul, "broadcast the lowered operand does not show", "invalid broadcast axis",
           k.lhs = t.low(8, 16, 32); k.rhs = t.low(8, 16, 32); k.output = t.low(8, 16, 32);
           k.original_lhs_shape = labeled("NHWC", {1, 8, 8, 16}); k.original_rhs_shape = labeled("NHWC", {1, 1, 8, 16});
           k.original_output_shape = labeled("NHWC", {1, 8, 8, 16})),
      VALID(lowered_sub),
      EDIT(lowered_sub, "original operands that do not broadcast", "incompatible original shape lhs: LabeledShape...",
           k.original_lhs_shape = labeled("NHWC", {1, 8, 8, 16}); k.original_rhs_shape = labeled("NHWC", {1, 4, 8, 16});
           k.original_output_shape = labeled("NHWC", {1, 8, 8, 16})),
      VALID(concatenation),
      EDIT(concatenation, "output short of the sum", "output shape([1, 4, 4]) of Concatenation should be [1, 5, 4]",
           k.output = t.un({1, 4, 4})),
      EDIT(concatenation, "inputs differing off the axis", "input dimensions except concatenation axis should have same length",
           t.resize(k.inputs[1], {1, 3, 5}); k.output = t.un({1, 5, 4})),
      // ---- same-dimension kinds
      VALID(quantize),
      EDIT(quantize, "transposed output", "tensor0([2, 3]) should have a same dimension with that of tensor1([3, 2])",
           t.resize(k.output, {3, 2})),
      VALID(dequantize),
      EDIT(dequantize, "longer output", "tensor0([4]) should have a same dimension with that of tensor1([5])",
           t.resize(k.output, {5})),
      VALID(sigmoid),
      EDIT(sigmoid, "missing input", "no tensor exists for 9", k.input = T(9)),
      VALID(softplus),
      EDIT(softplus, "scalar output", "tensor0([2]) should have a same dimension with that of tensor1([])",
           t.resize(k.output, {})),
      // ---- requantize
      VALID(requantize),
      EDIT(requantize, "clipping range reversed", "clipping: (Min: 6, Max: 0)", k.clipping = {6, 0}),
      EDIT(requantize, "i32 output", "tensors 0 and 1 must have compatible element types: Uint8...",
           t.retype(k.output, i32()); k.clipping = {}),
      VALID(lowered_requantize),
      EDIT(lowered_requantize, "NaN clipping bound", "clipping: (Min: 1, Max: NaN)",
           k.input = t.low(4, 8, 32); k.output = t.low(4, 8, 32); k.clipping = {1, std::nan("")}),
      // ---- reduction to index, broadcasting sums, comparisons and logic
      VALID(arg_max),
      EDIT(arg_max, "axis kept at full size", "the sizes of the output shape ([2, 5, 7]) must be [2, 1, 7]",
           t.resize(k.output, {2, 5, 7})),
      EDIT(arg_max, "axis past the rank", "`axis` (3) must be less than the rank (3) of the input tensor",
           k.output = t.un({2, 5, 7}); k.axis = 3),
      VALID(sum),
      EDIT(sum, "input that does not broadcast", "input shape([2, 4]) should be broadcastable to output shape([2, 3, 4])",
           t.resize(k.inputs[1], {2, 4})),
      VALID(power),
      EDIT(power, "power that does not broadcast", "incompatible shapes: [2, 3], [4]", t.resize(k.power, {4})),
      VALID(logical_not),
      EDIT(logical_not, "f32 output", "tensor1(Float32) should have bool type", t.retype(k.output, f32())),
      VALID(equal),
      EDIT(equal, "f32 output", "tensor2(Float32) should have bool type", t.retype(k.output, f32())),
      VALID(less),
      EDIT(less, "f32 against i8",
           "tensors 0 and 1 must have the same element type except for quantization parameters: Float32 and Int8...",
           t.resize(k.lhs, {2}); t.retype(k.lhs, f32()); t.resize(k.rhs, {2}); t.retype(k.rhs, i8());
           t.resize(k.output, {2})),
      VALID(greater_or_equal),
      EDIT(greater_or_equal, "output of the smaller operand", "output shape [1] does not match broadcast shape [2]",
           t.resize(k.output, {1})),
      VALID(logical_and),
      EDIT(logical_and, "i64 operand", "tensor1(Int64) should have bool type", t.retype(k.rhs, i64())),
      VALID(where),
      // The output's rank is held to the broadcast's.
      EDIT(where, "output of a higher rank", "output shape [2, 3, 5] does not match broadcast shape [2, 3]",
           t.resize(k.output, {2, 3, 5})),
      EDIT(where, "output without its last axis", "output shape [2] does not match broadcast shape [2, 3]",
           t.resize(k.output, {2})),
      EDIT(where, "condition that does not broadcast", "incompatible shapes: [3], [1]",
           t.resize(k.condition, {2}); t.resize(k.output, {3})),
      VALID(absolute),
      EDIT(absolute, "output range below zero", "output0's min(-1) should be greater or equal to zero",
           t.retype(k.output, quantized(ElementKind::Uint8, {{-1.0, 1.0}}))),
  };
  // Fifteen kinds give thirty more rows. Quantize, Dequantize, Sigmoid and Softplus also have
  // records of their own above; the other eleven enter this table only through this call, so
  // dropping one from the list can make TablesCoverEveryKind fail.
  add_same_dimension_rows<op::Quantize, op::Dequantize, op::Sigmoid, op::Softplus, op::Gelu, op::Cast, op::Sin,
                          op::Cos, op::Tanh, op::Exp, op::Log, op::Erf, op::Elu, op::Sqrt, op::Silu>(rows);
  return rows;
}

namespace {

TEST(VerifyKinds, Elementwise) { expect_rows(elementwise_rows()); }

}  // namespace
}  // namespace npu_ir::testing
