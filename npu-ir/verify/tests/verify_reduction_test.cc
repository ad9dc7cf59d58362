// Reductions, matrix products, table lookups, normalizations and the softmax decomposition.
#include "verify_rows.h"

namespace npu_ir::testing {
namespace {

// Builders for valid operator records, one per kind, paired with a table of rows that check them.
// Each builder adds its tensors to the `Tensors` it is given and returns a record naming them by
// index. `reduction_and_normalization_rows` lists a builder as it stands, or with a few statements
// run on its result, beside the report text expected. The single test at the end passes that table
// to `expect_rows`. Rows start from these records, so changing a shape, element type or axis in a
// builder also changes what its edited rows exercise.
op::Mean mean(Tensors& t) {
  op::Mean k;
  k.input = t.un({2, 3, 4});
  // The output drops the reduced axis, [2, 3, 4] over axis 1 giving [2, 4]. The refused row's text
  // shows that [2, 1, 4] would be taken as well.
  k.output = t.un({2, 4});
  k.axes = {AxisIndex(1)};
  return k;
}
// The reduced axis kept as 1.
op::ReduceL1 reduce_l1(Tensors& t) {
  op::ReduceL1 k;
  k.input = t.un({2, 3, 4});
  k.output = t.un({2, 1, 4});
  k.axes = {AxisIndex(1)};
  return k;
}
// No axes: nothing is reduced.
op::ReduceL2 reduce_l2(Tensors& t) {
  op::ReduceL2 k;
  k.input = t.un({2, 3});
  // With no axes, the kept and the dropped form of the output are the same shape, which is why the
  // refused row's text names [2, 3] twice.
  k.output = t.un({2, 3});
  return k;
}
// A repeated axis counts once.
op::ReduceSum reduce_sum(Tensors& t) {
  op::ReduceSum k;
  k.input = t.un({2, 3});
  k.output = t.un({1, 1});
  // Both axes are reduced, so the output may be [1, 1] or []. The repeated 1 must not count as a
  // third reduction; the refused row lists each axis once.
  k.axes = {AxisIndex(0), AxisIndex(1), AxisIndex(1)};
  return k;
}
op::FullyConnected fully_connected(Tensors& t) {
  op::FullyConnected k;
  k.input = t.un({1, 2, 3, 4});
  k.filter = t.un({10, 4});
  k.bias = t.un({10});
  // The leading axes of the input fold into one, 1 * 2 * 3 = 6 rows of 4 values. The filter's 4
  // matches those values and its 10 gives the output's second axis.
  k.output = t.un({6, 10});
  return k;
}
// The inner sizes agree on 3, so [1, 2, 3] by [3, 5] gives [1, 2, 5]. Only the left operand
// carries a batch axis; a row that gives the right one a batch of 2 is refused.
op::MatMul mat_mul(Tensors& t) { return binary<op::MatMul>({t.un({1, 2, 3}), t.un({3, 5}), t.un({1, 2, 5})}); }
op::Gemm gemm(Tensors& t) {
  op::Gemm k;
  k.lhs = t.un({3, 2});
  k.rhs = t.un({3, 5});
  k.bias = t.un({1, 5});
  k.output = t.un({2, 5});
  // Transposing makes the [3, 2] left operand [2, 3], which fits the [3, 5] right operand and
  // gives [2, 5]. The row that clears this flag also resizes `lhs` to [2, 3], so the product stays
  // valid and the bias alone is refused.
  k.trans_a = true;
  return k;
}
op::AnnotateBias annotate_bias(Tensors& t) {
  // The last axis may differ between input and output, 16 against 32 here. The refused row changes
  // the ranks instead.
  return unary<op::AnnotateBias>({t.un({1, 8, 8, 16}), t.un({1, 8, 8, 32})});
}
op::TableLookup table_lookup(Tensors& t) {
  op::TableLookup k;
  k.input = t.un({4}, i8());
  // The table is flat with 256 entries, one for each value of the 8-bit input; even [1, 256] is
  // refused. Its element type is that of the output, not of the input.
  k.table = t.un({256}, u8());
  k.output = t.un({4}, u8());
  return k;
}
op::LowLevelTableLookup lowered_table_lookup(Tensors& t) {
  op::LowLevelTableLookup k;
  // An 8-bit input is required, so the type is spelled out. Leaving it to the fixture's default
  // gives f32, which is what the refused row does.
  k.input = t.low(4, 8, 32, u8());
  k.table = t.add(npu_ir_common::LoweredTableShape::create(8, 8, 1, 256), i8());
  k.output = t.low(4, 8, 32);
  return k;
}
// The output's range is [0, 1).
op::QuantizedSoftmax quantized_softmax(Tensors& t) {
  op::QuantizedSoftmax k;
  k.input = t.un({4}, u8());
  k.table = t.un({256});
  // Zero point -128 and scale 1/256 map -128 to 0 and 127 to 255/256. The range is part of the
  // check, so an output retyped to plain f32 is refused.
  k.output = t.un({4}, i8(-128, 1.0 / 256));
  return k;
}
op::LowLevelSoftmax lowered_softmax(Tensors& t) {
  op::LowLevelSoftmax k;
  k.input = t.low(4, 8, 32, u8());
  // Same range as the unlowered softmax but unsigned: zero point 0 and scale 1/256 map 0 to 0 and
  // 255 to 255/256.
  k.output = t.low(4, 8, 32, u8(0, 1.0 / 256));
  k.table = t.add(npu_ir_common::LoweredTableShape::create(8, 8, 1, 256));
  return k;
}
op::LowerTable lower_table(Tensors& t) {
  // The 256 entries go from a labeled W axis to the lowered table shape. The i8 output type
  // matters, as u8 is refused.
  return unary<op::LowerTable>({t.lab("W", {256}), t.add(npu_ir_common::LoweredTableShape::create(8, 8, 1, 256), i8())});
}
op::L1Normalization l1_normalization(Tensors& t) {
  op::L1Normalization k;
  k.input = t.un({1, 4});
  k.output = t.un({1, 4});
  k.axis = 1;
  return k;
}
// The output's range is [-1, 1).
op::L2Normalization l2_normalization(Tensors& t) {
  op::L2Normalization k;
  k.input = t.un({1, 4}, u8());
  // The upper bound is 127/128, so the 255 steps of an 8-bit value are 1/128 each: (0.9921875 + 1)
  // / 255 = 0.0078125.
  k.output = t.un({1, 4}, quantized(ElementKind::Uint8, {{-1.0, 0.9921875}}));
  k.axis = 1;
  return k;
}
op::LowLevelL2Normalization lowered_l2_normalization(Tensors& t) {
  return unary<op::LowLevelL2Normalization>({t.low(4, 8, 32), t.low(4, 8, 32)});
}
op::LayerNormalization layer_normalization(Tensors& t) {
  op::LayerNormalization k;
  k.input = t.un({2, 3, 4});
  k.scale = t.un({1, 4});
  k.bias = t.un({4});
  k.output = t.un({2, 3, 4});
  // Normalization covers axis 1 onwards, so scale and bias must broadcast into [3, 4]. Both [1, 4]
  // and [4] do; the refused row's [3] does not, because its 3 lines up with the trailing 4.
  k.axis = 1;
  return k;
}
op::InstanceNormalization instance_normalization(Tensors& t) {
  op::InstanceNormalization k;
  k.input = t.un({1, 64, 8, 8});
  // One value for each of the 64 channels on axis 1, as a plain vector. A leading 1, as in [1,
  // 64], is refused.
  k.scale = t.un({64});
  k.bias = t.un({64});
  k.output = t.un({1, 64, 8, 8});
  return k;
}
op::BatchNormalization batch_normalization(Tensors& t) {
  op::BatchNormalization k;
  k.input = t.un({1, 32, 8, 8});
  k.output = t.un({1, 32, 8, 8});
  // All four fields name one tensor, so resizing it through any of them would change the other
  // three. Rows that need them to differ assign new tensors instead.
  k.scale = k.bias = k.mean = k.var = t.un({32});
  return k;
}
op::TopOne top_one(Tensors& t) {
  op::TopOne k;
  k.input = t.low(4, 8, 32);
  k.output = t.un({1});
  k.original_shape = labeled("NHWC", {1, 4, 32, 8});
  // Axis 3 is the last one a rank of 4 allows; the refused row moves it to 4.
  k.axis = 3;
  return k;
}
op::Einsum einsum(Tensors& t) {
  op::Einsum k;
  k.inputs = {t.un({2, 3}), t.un({3, 4})};
  k.output = t.un({2, 4});
  k.input_equations = {"ij", "jk"};
  // The shared j, 3 in both operands, is summed away: i = 2 and k = 4 remain, giving [2, 4].
  k.output_equation = "ik";
  return k;
}
// Six partitioning axes of 2 and one element-wise equation over every operand.
op::LowLevelEinsum lowered_einsum(Tensors& t) {
  op::LowLevelEinsum k;
  auto parts = std::vector<std::pair<std::string, uint64_t>>{{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}, {"e", 2}, {"f", 2}};
  k.input = t.proj({{"x", 4}}, {{"y", 32}}, i8(), parts);
  k.filter = t.proj({{"x", 4}}, {{"y", 32}}, i8(), parts);
  k.output = t.proj({{"x", 4}}, {{"y", 32}}, i8(), parts);
  const std::vector<std::string> eq = {"a", "b", "c", "d", "e", "f", "x", "y"};
  k.input_equation = eq;
  k.filter_equation = eq;
  k.output_equation = eq;
  // One cast for each of the six partitioning axes, used for all three tensors. Emptying the lists
  // is refused for their length.
  const std::vector<CastType> casts(6, CastType::Directcast);
  k.input_broadcast = casts;
  k.filter_broadcast = casts;
  k.output_broadcast = casts;
  return k;
}
op::GetSumOfExps sum_of_exps(Tensors& t) {
  op::GetSumOfExps k;
  k.input = t.proj({{"H", 4}}, {{"W", 32}}, bf16());
  k.output = t.proj({{"H", 4}}, {{"W", 1}});
  // Shares the output's tensor, so this has to follow the assignment of `output`.
  k.input_max = k.output;
  k.target_axis_indices = {2};
  return k;
}
// The maximum is a copy of the sum's tensor.
op::NormalizeExps normalize_exps(Tensors& t) {
  op::NormalizeExps k;
  k.input = t.proj({{"H", 4}}, {{"W", 32}}, bf16());
  // This shape does not last: the call only obtains an index of its own, and the insert below puts
  // a copy of the sum's tensor under it. That insert reads `sum_of_exps`, so it must stay after
  // that field is set.
  k.input_max = t.un({4});
  k.sum_of_exps = t.proj({{"H", 4}}, {{"W", 1}});
  k.output = t.proj({{"H", 4}}, {{"W", 32}}, bf16());
  t.map.insert(k.input_max, Tensor(t.map.index(k.sum_of_exps)));
  return k;
}
op::LowLevelMax lowered_max(Tensors& t) {
  op::LowLevelMax k;
  k.input = t.proj({{"H", 4}}, {{"W", 32}}, bf16(), {{"N", 8}, {"H", 8}});
  k.output = t.proj({{"H", 4}}, {{"W", 1}}, f32(), {{"N", 8}, {"H", 8}});
  // Partitioning axes are numbered first, so 0 is N and 1 is H. H is the innermost of them and may
  // be a target; naming N alone is refused.
  k.target_axis_indices = {1, 2};
  return k;
}

}  // namespace

// `t.resize` and `t.retype` change a tensor the record already names, while assigning a field from
// `t.un` adds a new tensor and leaves the old one in the map. The statements become the body of a
// captureless lambda, so they can use only `t` and `k`. An edited row with an empty text, such as
// the one with 16 channels, is expected to be accepted.
std::vector<Row> reduction_and_normalization_rows() {
  return {
      // ---- reductions and matrix products
      VALID(mean),
      EDIT(mean, "the other axis reduced", "output shape sizes ([2, 3]) should be [2, 1, 4] or [2, 4]",
           t.resize(k.output, {2, 3})),
      VALID(reduce_l1),
      EDIT(reduce_l1, "axis past the rank", "axis(3) should be less than the number of dimensions",
           t.resize(k.output, {2, 3}); k.axes = {AxisIndex(3)}),
      VALID(reduce_l2),
      EDIT(reduce_l2, "an axis dropped", "output shape sizes ([3]) should be [2, 3] or [2, 3]", t.resize(k.output, {3})),
      VALID(reduce_sum),
      EDIT(reduce_sum, "an axis left", "output shape sizes ([2]) should be [1, 1] or []",
           t.resize(k.output, {2}); k.axes = {AxisIndex(0), AxisIndex(1)}),
      VALID(top_one),
      EDIT(top_one, "axis past the rank", "`axis` (4) must be less than the rank (4) of the input tensor", k.axis = 4),
      VALID(fully_connected),
      EDIT(fully_connected, "filter of rank 3", "filter shape([2x10x4] CxHxW) should be HW", t.resize(k.filter, {2, 10, 4})),
      VALID(mat_mul),
      EDIT(mat_mul, "output without its last axis", "output shape [1, 2] does not match matmul output shape [1, 2, 5]",
           t.resize(k.output, {1, 2})),
      // The output's rank is held to the product's: the host kernel writes the whole product.
      EDIT(mat_mul, "batched left operand, output without its last axis",
           "output shape [2, 3] does not match matmul output shape [2, 3, 5]",
           t.resize(k.lhs, {2, 3, 4}); t.resize(k.rhs, {4, 5}); t.resize(k.output, {2, 3})),
      EDIT(mat_mul, "batched right operand", "Currently OstrelA0 only supports MatMul that can be converted to Conv2d",
           t.resize(k.rhs, {2, 3, 4}); t.resize(k.output, {1, 2, 4})),
      VALID(gemm),
      EDIT(gemm, "bias of rank 3", "bias([2, 1, 5]) should be broadcastable to expected output([2, 5])",
           t.resize(k.lhs, {2, 3}); t.resize(k.bias, {2, 1, 5}); k.trans_a = false),
      VALID(annotate_bias),
      EDIT(annotate_bias, "ranks 3 and 2", "invalid shape: input([1, 8, 8]), output shape([1, 8]).",
           t.resize(k.input, {1, 8, 8}); t.resize(k.output, {1, 8})),
      VALID(einsum),
      EDIT(einsum, "right operand of rank 3", "invalid input ndims([2, 3]) for input equations([\"ij\", \"jk\"])",
           t.resize(k.inputs[1], {3, 4, 5})),
      // ---- table lookups and softmax
      VALID(table_lookup),
      EDIT(table_lookup, "table of rank 2", "table shape([1, 256]) should be [256]", t.resize(k.table, {1, 256})),
      VALID(lowered_table_lookup),
      EDIT(lowered_table_lookup, "f32 input", "input element type(f32) should be u8 or i8",
           k.input = t.low(4, 8, 32); k.table = t.un({256})),
      VALID(quantized_softmax),
      EDIT(quantized_softmax, "f32 output", "output element type(f32) should range from 0 to 1", t.retype(k.output, f32())),
      VALID(lowered_softmax),
      EDIT(lowered_softmax, "unlowered table", "table shape(UnlabeledShape...", k.table = t.un({256})),
      VALID(lower_table),
      EDIT(lower_table, "u8 output", "output element type(u8...", t.retype(k.output, u8())),
      // ---- normalizations
      VALID(l1_normalization),
      EDIT(l1_normalization, "bf16 output",
           "tensors 0 and 1 must have the same element type except for quantization parameters: Float32 and Bfloat16",
           t.retype(k.output, bf16())),
      VALID(l2_normalization),
      EDIT(l2_normalization, "over the batch axis", "cannot compute l2normalization over batch axis",
           k.input = t.un({1, 4}); k.output = t.un({1, 4}); k.axis = 0),
      VALID(lowered_l2_normalization),
      EDIT(lowered_l2_normalization, "i32 output", "output element type(i32...", t.retype(k.output, i32())),
      VALID(layer_normalization),
      EDIT(layer_normalization, "scale over the wrong axis", "Unable to broadcast tensor shape([3]) into normalized shape([3, 4])",
           t.resize(k.scale, {3})),
      VALID(instance_normalization),
      EDIT(instance_normalization, "scale of rank 2", "the shape of `scale` tensor([1, 64]) must be [64]",
           t.resize(k.scale, {1, 64})),
      VALID(batch_normalization),
      EDIT(batch_normalization, "scale of rank 2",
           "length of scale([1, 32]), bias([32]), mean([32]), var([32]) vectors should match channel size(32) or broadcast shape",
           k.scale = t.un({1, 32})),
      EDIT(batch_normalization, "16 channels", "", t.resize(k.input, {1, 16, 8, 8}); t.resize(k.output, {1, 16, 8, 8});
           k.scale = t.un({16}); k.bias = t.un({16}); k.mean = t.un({16}); k.var = t.un({16})),
      EDIT(batch_normalization, "16 channels, bias of rank 2",
           "length of scale([16]), bias([1, 16]), mean([16]), var([16]) vectors should match channel size(16) or broadcast shape",
           t.resize(k.input, {1, 16, 8, 8}); t.resize(k.output, {1, 16, 8, 8});
           k.scale = t.un({16}); k.bias = t.un({1, 16}); k.mean = t.un({16}); k.var = t.un({16})),
      // ---- the softmax decomposition over projection layouts
      VALID(lowered_einsum),
      EDIT(lowered_einsum, "missing filter, no broadcasts", "invalid broadcast length",
           k.input = t.proj({{"x", 4}}, {{"y", 32}}); k.filter = T(99); k.output = t.proj({{"x", 4}}, {{"y", 32}});
           k.input_equation = {}; k.filter_equation = {}; k.output_equation = {}; k.input_broadcast = {};
           k.filter_broadcast = {}; k.output_broadcast = {}),
      VALID(sum_of_exps),
      EDIT(sum_of_exps, "f32 input", "unsupported input element type(Float32)", t.retype(k.input, f32())),
      VALID(normalize_exps),
      EDIT(normalize_exps, "axes out of order", "target_axis_indices([1, 0]) should be sorted",
           k.input_max = k.sum_of_exps; k.output = k.input; k.target_axis_indices = {1, 0}),
      VALID(lowered_max),
      EDIT(lowered_max, "an outer partitioning axis", "partitioning target axes should be the innermost ones of the partitioning axes",
           k.target_axis_indices = {0}),
  };
}

namespace {

// One test covers the whole table, so a new kind needs a builder and its rows here but no test of
// its own.
TEST(VerifyKinds, ReductionAndNormalization) { expect_rows(reduction_and_normalization_rows()); }

}  // namespace
}  // namespace npu_ir::testing
