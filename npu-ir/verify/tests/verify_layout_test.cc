// Layout kinds: lowering and its inverse, reshapes, transposes, pads, slices, broadcasts and
// repartitions, plain and lowered.
#include "verify_rows.h"

namespace npu_ir::testing {
namespace {

// Four elements from the fifth backwards.
op::Slice slice(Tensors& t) {
  op::Slice k;
  k.input = t.un({10});
  k.output = t.un({5});
  // Offset 4 with step -1 and five output elements visits 4, 3, 2, 1 and 0, so the run ends
  // exactly on the first element. The row that runs past the end starts at 8 and steps forward for
  // three, which needs index 10 of an input whose last is 9.
  k.offset = {4};
  k.steps = {-1};
  return k;
}
// Int8 quantized along axis 0 with the scales 0.01 * (first + 1), ..., 0.01 * (first + count).
ElementType i8_along_axis0(int first, int count) {
  std::vector<double> scales;
  // The scale uses i + 1, so it is not zero when first is 0. For (4, 5) the scales are 0.05 to
  // 0.09, the same as entries 4 to 8 of (0, 10), which is why that output fits a slice at offset
  // 4. An input with only eight scales falls short, because 4 + 5 = 9.
  for (int i = first; i < first + count; ++i) scales.push_back(0.01 * (i + 1));
  return ElementType::new_int8_per_axis(scales, AxisIndex(0));
}
op::Transpose transpose(Tensors& t) { return unary<op::Transpose>({t.lab("NHWC", {1, 4, 5, 3}), t.lab("NCHW", {1, 3, 4, 5})}); }
op::Pad pad(Tensors& t) {
  op::Pad k;
  k.input = t.lab("NHWC", {1, 4, 4, 3});
  k.output = t.lab("NHWC", {1, 6, 6, 3});
  // One pair per axis, in the order of the shape. Height grows by 1 + 1 and width by 2 + 0, so
  // both go from 4 to 6; a list of three pairs is refused.
  k.pad = {{0, 0}, {1, 1}, {2, 0}, {0, 0}};
  return k;
}
op::LowLevelTranspose lowered_transpose(Tensors& t) { return unary<op::LowLevelTranspose>({t.low(4, 8, 32), t.low(8, 4, 32)}); }
op::LowLevelIntraPad intra_pad(Tensors& t) {
  op::LowLevelIntraPad k;
  k.input = t.low(6, 8, 32);
  k.output = t.low(6, 8, 32);
  // The pad lies inside the shape, which does not grow: 2 + 3 of the 6 rows are padding and one
  // row is left. {3, 3} would leave none and is refused.
  k.output_pad = {{Axis::Height, {2, 3}}};
  return k;
}
op::LowLevelPad lowered_pad(Tensors& t) {
  op::LowLevelPad k;
  k.input = t.low(8, 16, 32);
  k.output = t.low(11, 16, 32);
  k.padding_top = 1;
  k.padding_bottom = 2;
  return k;
}
// The last two of the 64 slices.
op::LowLevelMask mask(Tensors& t) {
  op::LowLevelMask k;
  k.input = t.low(8, 16, 32);
  k.output = t.low(8, 16, 32);
  // 62 + 2 = 64 ends exactly at the slice count, the 8 x 8 outer partitions. 63 + 2 = 65 is
  // refused.
  k.offset = 62;
  k.size = 2;
  return k;
}
// The 30 rows go into 8 outer heights of 4, which hold 32, and spare room is allowed. With 3 rows
// each there is room for only 24, so that output is refused.
op::Lower lower(Tensors& t) { return unary<op::Lower>({t.lab("NHCW", {1, 30, 3, 30}), t.low(4, 3, 30)}); }
op::Unlower unlower(Tensors& t) { return unary<op::Unlower>({t.proj({{"H", 4}}, {{"W", 32}}), t.lab("NHWC", {1, 4, 4, 3})}); }
// Sizes 3 and 4 differ and the record is still accepted; the element type is what both sides must
// share.
op::LowerFilter lower_filter(Tensors& t) { return unary<op::LowerFilter>({t.un({3}), t.un({4})}); }
op::LowLevelReshape lowered_reshape(Tensors& t) { return unary<op::LowLevelReshape>({t.low(4, 8, 32), t.low(8, 4, 32)}); }
op::LowerBias lower_bias(Tensors& t) {
  npu_ir_common::LoweredBiasShape b;
  b.axis_size_map.insert(Axis::Width, 8);
  return unary<op::LowerBias>({t.un({8}), t.add(b)});
}
// Height and channel trade size, 4 x 8 = 2 x 16 = 32, so the volume of a slice stays the same and
// the width is untouched.
op::Repartition repartition(Tensors& t) { return unary<op::Repartition>({t.low(4, 8, 32), t.low(2, 16, 32)}); }
op::TensorDmaRepartition dma_repartition(Tensors& t) {
  return unary<op::TensorDmaRepartition>(
      {t.proj({{"H", 4}, {"C", 8}}, {{"W", 32}}, u8(), {{"N", 8}, {"H", 8}}), t.low(4, 8, 32, u8())});
}
// A missing leading axis is read as 1 and sizes of 1 stretch, so {3, 1} reaches {2, 3, 5}. The
// report pads both shapes to four axes, hence [1, 1, 2, 3] for {2, 3}.
op::Broadcast broadcast(Tensors& t) { return unary<op::Broadcast>({t.un({3, 1}), t.un({2, 3, 5})}); }
op::LowLevelBroadcast lowered_broadcast(Tensors& t) {
  op::LowLevelBroadcast k;
  k.input = t.low(1, 16, 32);
  k.output = t.low(8, 16, 32);
  // The original shapes repeat the lowered broadcast, height 1 to 8, and must have four axes even
  // where one of them has size 1.
  k.original_input_shape = labeled("NHWC", {1, 1, 32, 16});
  k.original_output_shape = labeled("NHWC", {1, 8, 32, 16});
  return k;
}
op::DepthToSpace depth_to_space(Tensors& t) {
  // The blocks follow from the sizes, 4 / 2 = 2 in height and width, and 2 output channels x 2 x 2
  // must give the 8 input channels. A width of 6 would mean a block of 3 and need 12 channels.
  return unary<op::DepthToSpace>({t.lab("NCHW", {1, 8, 2, 2}), t.lab("NCHW", {1, 2, 4, 4})});
}
// The upper half of the width.
op::LowLevelSlice lowered_slice(Tensors& t) {
  op::LowLevelSlice k;
  k.input = t.low(8, 16, 64);
  k.output = t.low(8, 16, 32);
  k.offset = 32;
  // Axis 5 is the width, last of N, Ho, Co, H, C, W, and 32 + 32 = 64 uses the input to its end.
  // On this axis the offset must also be aligned: 16 is refused although 16 + 32 = 48 would fit.
  k.axis = AxisIndex(5);
  return k;
}
op::LowLevelExpand lowered_expand(Tensors& t) { return unary<op::LowLevelExpand>({t.low(1, 16, 32), t.low(8, 16, 32)}); }
// Only the element type changes. The shapes must match in form as well as in size, since a labeled
// W of 2 is refused against an unlabeled 2.
op::Retype retype(Tensors& t) { return unary<op::Retype>({t.un({2}), t.un({2}, i64())}); }
op::LowLevelRetype lowered_retype(Tensors& t) { return unary<op::LowLevelRetype>({t.low(8, 16, 32), t.low(8, 16, 32, u8())}); }
op::Permute permute(Tensors& t) {
  op::Permute k;
  k.input = t.un({1, 3, 8, 8});
  k.output = t.un({1, 8, 8, 3});
  // Output axis i takes its size from input axis perm[i], so {0, 2, 3, 1} turns {1, 3, 8, 8} into
  // {1, 8, 8, 3}. Comparing sizes is not enough: {0, 0} on {2, 2} matches in size but repeats an
  // axis and is refused.
  k.perm = {0, 2, 3, 1};
  return k;
}
op::SpaceToDepth space_to_depth(Tensors& t) {
  // The opposite direction of depth_to_space: a block of 2 halves height and width and multiplies
  // the channels by 4, from 3 to 12.
  return unary<op::SpaceToDepth>({t.lab("NCHW", {1, 3, 8, 8}), t.lab("NCHW", {1, 12, 4, 4})});
}
op::PermuteChannel permute_channel(Tensors& t) {
  op::PermuteChannel k;
  k.input = t.lab("NC", {1, 6});
  k.output = t.lab("NC", {1, 6});
  // The channels are viewed as 2 x 3 and the permutation swaps the two factors, so their product
  // has to be 6; {2, 4} gives 8 and is refused.
  k.shape = {2, 3};
  k.permutation = {1, 0};
  return k;
}
op::Resize resize(Tensors& t) {
  op::Resize k;
  k.input = t.un({1, 3, 4, 4});
  k.output = t.un({1, 3, 8, 8});
  // The last two axes grow as 4 x 2 = 8. The row with fractional scales is consistent in size, 4 x
  // 1.5 = 6, and is refused for the scale itself.
  k.scales = {1, 1, 2, 2};
  return k;
}
op::LowLevelLower lowered_lower(Tensors& t) {
  // The sizes fit without spare room: 8 x 4 = 32 rows, 8 x 8 = 64 channels and a width of 32.
  // lowered_unlower uses the same pair the other way round.
  return unary<op::LowLevelLower>({t.lab("NHCW", {1, 32, 64, 32}), t.low(4, 8, 32)});
}
op::LowLevelUnlower lowered_unlower(Tensors& t) {
  return unary<op::LowLevelUnlower>({t.low(4, 8, 32), t.lab("NHCW", {1, 32, 64, 32})});
}
op::Unpack unpack(Tensors& t) {
  // B moves from the tail to the in-slice part and nothing else changes; the reverse move is
  // refused.
  return unary<op::Unpack>({t.proj({{"A", 2}}, {{"B", 4}, {"C", 32}}), t.proj({{"A", 2}, {"B", 4}}, {{"C", 32}})});
}
// Trims the channels to 32 in place.
op::LowLevelTrim trim(Tensors& t) {
  op::LowLevelTrim k;
  k.input = t.proj({{"C", 4}, {"C", 8}}, {{"W", 32}});
  // T(0) is the input added just above, so that tensor has to be the first in the map. Its two
  // in-slice C descriptors give 4 x 8 = 32 channels; a valid size of 32 is accepted and 33 is
  // refused.
  k.output = T(0);
  k.axis = npu_ir_common::AxisTag::label("C");
  k.valid_size = 32;
  return k;
}
// 64 labeled partitions and eight elements whose descriptor carries no label.
npu_ir_common::ProjectionShape unlabeled_projection() {
  // t.proj labels every descriptor it makes, so this shape is put together by hand. The default
  // AxisTag leaves the tail unlabeled, which the aligned_repartition rows need on the input or the
  // output side.
  npu_ir_common::ProjectionShape p;
  p.partitioning_shape = npu_ir_common::Projection({npu_ir_common::AxisDesc(64, 8, npu_ir_common::AxisTag::label("P"))});
  p.tail_shape = npu_ir_common::Projection({npu_ir_common::AxisDesc(8, 1, npu_ir_common::AxisTag())});
  p.tail_shape_alignment = 32;
  return p;
}
op::AlignedRepartition aligned_repartition(Tensors& t) {
  // C amounts to 2 x 8 = 16 on both sides, and X, of size 1, adds nothing to the volume.
  return unary<op::AlignedRepartition>({t.proj({{"C", 2}, {"X", 1}}, {{"C", 8}}), t.proj({{"C", 16}}, {})});
}

}  // namespace

// Each row is compared with a single report, so the outcome of an edit that breaks two rules
// depends on which is checked first. Several rows therefore change shape, offset and steps
// together, so that the other rules hold and the intended one is reached.
std::vector<Row> layout_rows() {
  return {
      // ---- slice, transpose and pad
      VALID(slice),
      EDIT(slice, "output past the input's end", "sliced output should be included in the input",
           t.resize(k.output, {3}); k.offset = {8}; k.steps = {1}),
      // Per-axis parameters: the output's run is the input's from the offset on (steps not applied).
      EDIT(slice, "the output's parameters from the offset", "", t.retype(k.input, i8_along_axis0(0, 10));
           t.retype(k.output, i8_along_axis0(4, 5))),
      EDIT(slice, "the output's parameters from the start",
           "the quantization parameters, {AxisIndex(0): [QuantizationParameter { min: -6.4, max: 6.3500000000000005 }, ...",
           t.retype(k.input, i8_along_axis0(0, 10)); t.retype(k.output, i8_along_axis0(0, 5))),
      EDIT(slice, "too few input parameters", "too few quantization parameters for the slice",
           t.retype(k.input, i8_along_axis0(0, 8)); t.retype(k.output, i8_along_axis0(4, 5))),
      EDIT(slice, "no steps", "invalid dimensions", t.resize(k.output, {3}); k.offset = {0}; k.steps = {}),
      EDIT(slice, "bool tensors", "not implemented: input_element_type: Bool, output_element_type: Bool",
           k.input = t.un({10}, boolean()); k.output = t.un({3}, boolean()); k.offset = {0}; k.steps = {1}),
      VALID(transpose),
      EDIT(transpose, "output labels unmoved", "LabeledShape...", k.output = t.lab("NHWC", {1, 3, 4, 5})),
      VALID(pad),
      EDIT(pad, "three pads for four axes", "the length of pad(3) should be 4", k.pad.pop_back()),
      VALID(lowered_transpose),
      EDIT(lowered_transpose, "custom broadcast", "LowLevelTranspose cannot be done using BroadcastType::Custom",
           k.broadcast_type = BroadcastType::custom(T(0))),
      VALID(intra_pad),
      EDIT(intra_pad, "pad beyond the input", "output_pad([(Height, (3, 3))]) should be valid with input...",
           k.output_pad = {{Axis::Height, {3, 3}}}),
      VALID(lowered_pad),
      EDIT(lowered_pad, "output one row short", "invalid low-level padding: input shape(...", k.output = t.low(10, 16, 32)),
      VALID(mask),
      EDIT(mask, "mask past the last slice", "invalid offset(63) and size(2)", k.offset = 63),
      // ---- lowering and its inverse
      VALID(lower),
      EDIT(lower, "too few lowered rows", "invalid axis size", k.output = t.low(3, 3, 30)),
      EDIT(lower, "labeled output", "invalid output shape: [1x4x4x3] NxHxWxC",
           k.input = t.lab("NHWC", {1, 4, 4, 3}); k.output = t.lab("NHWC", {1, 4, 4, 3})),
      VALID(unlower),
      EDIT(unlower, "output wider than the input",
           "invalid axis size: unlowered input shape size (30) should be larger or equal to output shape size (31) for W axis",
           k.input = t.low(4, 3, 30); k.output = t.lab("NHCW", {1, 30, 3, 31})),
      VALID(lower_filter),
      EDIT(lower_filter, "bf16 output", "tensor0(Float32) should have the same type with that of tensor1(Bfloat16)",
           t.retype(k.output, bf16())),
      VALID(lowered_reshape),
      EDIT(lowered_reshape, "bf16 output", "tensor0(Float32) should have the same type with that of tensor1(Bfloat16)",
           t.retype(k.output, bf16())),
      VALID(lower_bias),
      EDIT(lower_bias, "activation output", "output shape(LoweredActivationShape...", k.output = t.low(4, 8, 32)),
      VALID(lowered_lower),
      EDIT(lowered_lower, "projection output", "ProjectionShape is only supported at vantorin architecture.",
           k.input = t.lab("NHWC", {1, 4, 4, 3}); k.output = t.proj({{"H", 4}}, {{"W", 32}})),
      VALID(lowered_unlower),
      EDIT(lowered_unlower, "unlabeled output", "LowLevelUnlower's output shape should be LabeledShape or StridedShape",
           t.resize(k.output, {1, 32, 64, 32})),
      // ---- repartition, broadcast, slice, expand, retype, permute
      VALID(repartition),
      EDIT(repartition, "buffer shapes", "unsupported shape", k.input = t.add(npu_ir_common::BufferShape{});
           k.output = t.add(npu_ir_common::BufferShape{})),
      VALID(dma_repartition),
      EDIT(dma_repartition, "lowered operands of different widths", "invalid input/output shapes: ...",
           k.input = t.low(4, 8, 32); k.output = t.low(4, 8, 64)),
      EDIT(repartition, "channel-last operands whose channels change", "invalid input/output shapes: ...",
           k.input = t.add(npu_ir_common::LoweredActivationShape::from_sizes_hwc(1, 8, 8, 4, 32, 8));
           k.output = t.add(npu_ir_common::LoweredActivationShape::from_sizes_hwc(1, 8, 8, 4, 32, 16))),
      VALID(aligned_repartition),
      // Each side is grouped, and so labeled, before the group counts and labels are compared.
      EDIT(aligned_repartition, "no room for alignment", "unable to perform aligned repartition: axis may not be aligned(input: ...",
           k.input = t.proj({{"C", 2}}, {{"C", 8}}); k.output = t.proj({{"C", 8}}, {})),
      EDIT(aligned_repartition, "one group against two", "unable to perform aligned repartition(input: ...",
           k.input = t.proj({{"C", 2}}, {{"C", 8}}); k.output = t.proj({{"C", 4}}, {{"W", 4}})),
      EDIT(aligned_repartition, "a label the output lacks", "unable to perform aligned repartition: unknown label in output shape(input: ...",
           k.input = t.proj({{"C", 2}}, {{"H", 8}}); k.output = t.proj({{"C", 2}}, {{"W", 8}})),
      EDIT(aligned_repartition, "unlabeled input descriptors", "unable to perform aligned repartition: input shape(...",
           k.input = t.add(unlabeled_projection()); k.output = t.add(unlabeled_projection())),
      EDIT(aligned_repartition, "unlabeled input against three output groups",
           "unable to perform aligned repartition: input shape(...",
           k.input = t.add(unlabeled_projection()); k.output = t.proj({{"P", 4}, {"C", 4}}, {{"W", 4}})),
      EDIT(aligned_repartition, "unlabeled output descriptor", "unable to perform aligned repartition: output shape(...",
           k.input = t.proj({}, {{"W", 8}}); k.output = t.add(unlabeled_projection())),
      VALID(broadcast),
      EDIT(broadcast, "output the input does not broadcast to", "incompatible shape input : [1, 1, 2, 3], output : [1, 1, 3, 3]",
           k.input = t.un({2, 3}); k.output = t.un({3, 3})),
      VALID(lowered_broadcast),
      EDIT(lowered_broadcast, "original input of rank 3", "dimension of original shape should be 4",
           k.original_input_shape = labeled("HWC", {1, 32, 16})),
      VALID(depth_to_space),
      EDIT(depth_to_space, "width block of 3",
           "output_shape.channel(2)? * h_block_size(2) * w_block_size(3) == input_shape.channel(8)?",
           k.output = t.lab("NCHW", {1, 2, 4, 6})),
      VALID(space_to_depth),
      EDIT(space_to_depth, "output width not halved", "invalid block_size = 2", k.output = t.lab("NCHW", {1, 12, 4, 2})),
      // A height the block does not divide is refused like a width.
      EDIT(space_to_depth, "odd input height", "invalid block_size = 2", k.input = t.lab("NCHW", {1, 3, 9, 8})),
      VALID(lowered_slice),
      EDIT(lowered_slice, "offset off the last axis' alignment", "invalid offset of the last axis(16)", k.offset = 16),
      EDIT(lowered_slice, "output past the input", "sliced output should be included in the input",
           k.offset = 5; k.axis = AxisIndex(3)),
      VALID(lowered_expand),
      EDIT(lowered_expand, "output smaller than the input", "invalid expand",
           k.input = t.low(8, 16, 32); k.output = t.low(1, 16, 32)),
      VALID(retype),
      EDIT(retype, "labeled output", "shape mismatch", k.output = t.lab("W", {2})),
      VALID(lowered_retype),
      EDIT(lowered_retype, "fewer output channels", "shape mismatch", k.output = t.low(8, 8, 32)),
      VALID(permute),
      EDIT(permute, "output not permuted", "[1, 3, 8, 8] cannot be transposed into [1, 3, 8, 8]", t.resize(k.output, {1, 3, 8, 8})),
      // A perm that names matching sizes but repeats an axis is no permutation.
      EDIT(permute, "repeated axis", "[2, 2] cannot be transposed into [2, 2]",
           k.input = t.un({2, 2}); k.output = t.un({2, 2}); k.perm = {0, 0}),
      VALID(permute_channel),
      EDIT(permute_channel, "shape of 8 channels", "product of shape(8) sholud be eqaul to input and output's channel(6)",
           k.shape = {2, 4}),
      VALID(resize),
      EDIT(resize, "fractional scales", "every scale([1.0, 1.0, 1.5, 1.5]) should be integer greater than or equal to one",
           t.resize(k.output, {1, 3, 6, 6}); k.scales = {1, 1, 1.5, 1.5}),
      // ---- projection layouts
      VALID(unpack),
      EDIT(unpack, "input and output swapped", "output shape is not unpacked than input: ...",
           k.input = t.proj({{"A", 2}, {"B", 4}}, {{"C", 32}}); k.output = t.proj({{"A", 2}}, {{"B", 4}, {"C", 32}})),
      VALID(trim),
      EDIT(trim, "more than the channels", "invalid trim size(33 > 32)", k.valid_size = 33),
  };
}

namespace {

TEST(VerifyKinds, Layout) { expect_rows(layout_rows()); }

}  // namespace
}  // namespace npu_ir::testing
