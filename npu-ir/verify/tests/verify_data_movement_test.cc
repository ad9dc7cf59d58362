// Data-movement kinds: aliases, re-heights, copies, gathers and scatters, the DMA kinds and the
// kinds that carry their data through untouched.
#include "verify_rows.h"

namespace npu_ir::testing {
namespace {

// The input gives five rows of 16 x 32 and heights takes all five. The rows below press the limit
// that offset plus height may not exceed the input's rows: 2 + 4 = 6 is refused against 5, 120 + 8
// = 128 is accepted against 64 x 2 = 128, and 121 + 8 = 129 is refused.
op::Alias alias(Tensors& t) {
  op::Alias k;
  k.inputs = {t.lab("NHCW", {1, 5, 16, 32})};
  k.output = t.low(1, 16, 32);
  k.heights = {5};
  return k;
}
op::Reheight reheight(Tensors& t) { return unary<op::Reheight>({t.low(4, 8, 32), t.low(2, 8, 32)}); }
op::LowLevelConcatenation lowered_concatenation(Tensors& t) {
  op::LowLevelConcatenation k;
  k.inputs = {t.low(4, 8, 32), t.low(2, 8, 32)};
  k.output = t.low(6, 8, 32);
  // The index counts the axes of a lowered activation in the order N, Ho, Co, H, C, W, so 3 is the
  // in-slice height and 4 + 2 = 6 rows come out. Index 5, the width, is the last axis, which this
  // kind refuses.
  k.axis = AxisIndex(3);
  return k;
}
op::Move move(Tensors& t) { return unary<op::Move>({t.low(4, 8, 32), t.low(4, 8, 32, u8())}); }
op::ImageToColumn image_to_column(Tensors& t) {
  op::ImageToColumn k;
  k.input = t.lab("NCHW", {1, 3, 8, 8});
  // 27 is 3 channels times the 3 x 3 filter window, and 6 is 8 - 3 + 1 positions at stride and
  // dilation 1. The filter's batch of 4 has no part in the output shape.
  k.output = t.lab("NCHW", {1, 27, 6, 6});
  k.filter_shape = labeled("NHWC", {4, 3, 3, 3});
  k.stride = {1, 1};
  k.dilation = {1, 1};
  return k;
}
op::Bridge bridge(Tensors& t) { return unary<op::Bridge>({t.un({2}), t.un({2})}); }
// Unlike Move, whose accepted record goes from f32 to u8, this kind wants equal element types on
// both sides.
op::Noop noop(Tensors& t) { return unary<op::Noop>({t.un({2}), t.un({2})}); }
op::ParallelogramCopy parallelogram_copy(Tensors& t) {
  op::ParallelogramCopy k;
  k.input = t.low(4, 8, 32);
  k.output = t.low(36, 8, 32);
  k.valid_slice_height = 8;
  return k;
}
op::ParallelogramSlice parallelogram_slice(Tensors& t) {
  op::ParallelogramSlice k;
  k.input = t.low(8, 8, 32);
  k.output = t.low(4, 8, 32);
  k.is_upward = true;
  return k;
}
op::TestDynamicCode dynamic_code(Tensors& t) {
  op::TestDynamicCode k;
  k.input = t.low(4, 8, 32);
  k.code = t.un({4});
  k.output = t.low(4, 8, 32);
  return k;
}
// An empty record is enough, since the kind is refused as not implemented. It therefore has no
// accepted row, and TablesCoverEveryKind makes an exception for it.
op::Mlir mlir(Tensors&) { return {}; }
op::Gather gather(Tensors& t) {
  op::Gather k;
  k.input = t.un({5, 4});
  k.indices = t.un({2, 3}, i64());
  // The axis named by k.axis is replaced by the whole shape of the indices: {5, 4} on axis 1 with
  // {2, 3} gives {5, 2, 3}. On axis 0 the same operands would give {2, 3, 4}, as the refused row
  // reports.
  k.output = t.un({5, 2, 3});
  k.axis = 1;
  return k;
}
op::ScatterElements scatter_elements(Tensors& t) {
  op::ScatterElements k;
  k.input = t.un({3, 3});
  k.indices = t.un({2, 3}, i64());
  // Updates pair with indices element by element, so both are {2, 3}, while the output keeps the
  // input's {3, 3}.
  k.updates = t.un({2, 3});
  k.output = t.un({3, 3});
  k.axis = 1;
  return k;
}
// 64 words gathered by four i32 indices into a projection.
op::TensorDmaGather dma_gather(Tensors& t) {
  using npu_ir_common::AxisTag;
  op::TensorDmaGather k;
  npu_ir_common::ProjectionShape out;
  out.tail_shape = npu_ir_common::Projection({npu_ir_common::AxisDesc(64, 1, AxisTag::label_stride("W", 1))});
  k.input = t.add(npu_ir_common::TaggedShape({{AxisTag::label("W"), 64}}));
  k.output = t.add(out);
  k.indices = t.add(npu_ir_common::TaggedShape({{AxisTag::label("I"), 4}}), i32());
  return k;
}
// 128 KB of i8 copied in place (the first tensor is the output).
op::TensorDmaIdentityUsingSramAndScratchPad dma_identity(Tensors& t) {
  // 64 partitions x 4 x 512 bytes are 131072, exactly 128 KB. T(0) names the tensor that t.proj
  // adds here, so it must be the first in the map. The refused row has half as many elements, 64 x
  // 8 x 128, but at 4 bytes each they come to 256 KB.
  return unary<op::TensorDmaIdentityUsingSramAndScratchPad>({t.proj({{"H", 4}}, {{"W", 512}}, i8()), T(0)});
}
op::Coalesce coalesce(Tensors& t) {
  op::Coalesce k;
  k.inputs = {t.un({2, 32}), t.un({2, 32})};
  k.output = t.un({4, 32});
  // Offsets count elements, not bytes: the first input fills 2 x 32 = 64, so the second starts at
  // 64 and ends at 128, the output's full 4 x 32. An offset of 96 would end at 160 and is refused;
  // 48 stays in range but misses the alignment.
  k.offset = {0, 64};
  k.axis = AxisIndex(0);
  return k;
}

}  // namespace

// An empty report text means the record is accepted, and a text ending in dots is matched as a
// prefix. An edit that assigns t.low or t.un adds another tensor and leaves the old one in the
// map, while t.resize and t.retype change a tensor in place. The function sits outside the unnamed
// namespace because the coverage test in verify_kinds_test.cc calls it too.
std::vector<Row> data_movement_rows() {
  return {
      VALID(alias),
      EDIT(alias, "a height too many", "inputs.len()(1) == heights.len()(2)", k.heights = {5, 1}),
      EDIT(alias, "offset past the input", "unlowered_height(5) < 6", k.heights = {4}; k.offset = 2),
      EDIT(alias, "NHWC input", "shape should NHCW", k.inputs = {t.lab("NHWC", {1, 5, 32, 16})}),
      EDIT(alias, "labeled batch 2", "batch should be 1", k.inputs = {t.lab("NHCW", {2, 5, 16, 32})}),
      EDIT(alias, "unaligned width", "invalid width", k.inputs = {t.lab("NHCW", {1, 5, 16, 30})}),
      EDIT(alias, "half the channels", "invalid channel", k.inputs = {t.lab("NHCW", {1, 5, 8, 32})}),
      // A lowered input contributes HeightOuter x Height rows: 64 x 2, here taken past an offset.
      EDIT(alias, "lowered input of 128 rows", "",
           k.inputs = {t.add(LoweredActivationShape::from_sizes_hcw(1, 64, 1, 2, 16, 32))}; k.heights = {8};
           k.offset = 120),
      EDIT(alias, "lowered input of 128 rows, 129 needed", "unlowered_height(128) < 129",
           k.inputs = {t.add(LoweredActivationShape::from_sizes_hcw(1, 64, 1, 2, 16, 32))}; k.heights = {8};
           k.offset = 121),
      EDIT(alias, "lowered batch 2", "batch should be 1",
           k.inputs = {t.add(LoweredActivationShape::from_sizes_hcw(2, 32, 1, 2, 16, 32))}),
      EDIT(alias, "two inner partitions", "inner partitions should be 1",
           k.inputs = {t.add(LoweredActivationShape::from_sizes_hcw(1, 32, 2, 2, 16, 32))}),
      EDIT(alias, "width before channel", "invalid axis map",
           k.inputs = {t.add(LoweredActivationShape::from_sizes_hwc(1, 64, 1, 2, 32, 16))}),
      EDIT(alias, "half the row volume", "invalid inner slice volume",
           k.inputs = {t.add(LoweredActivationShape::from_sizes_hcw(1, 64, 1, 2, 8, 32))}),
      EDIT(alias, "unlabeled input", "input shape should be either labeled or lowered activation",
           k.inputs = {t.un({1, 5, 16, 32})}),
      VALID(reheight),
      EDIT(reheight, "channels changed", "invalid input/output shapes of Reheight: ...", k.output = t.low(4, 16, 32)),
      VALID(lowered_concatenation),
      EDIT(lowered_concatenation, "along the last axis", "low-level-concat cannot be performed on the last axis",
           k.inputs.pop_back(); k.output = t.low(4, 8, 32); k.axis = AxisIndex(5)),
      VALID(move),
      EDIT(move, "output of another width", "input shape(...", k.output = t.low(4, 8, 64)),
      VALID(image_to_column),
      EDIT(image_to_column, "output one column wider",
           "output_shape([1x27x6x7] NxCxHxW) should be the same as expected output shape([1, 27, 6, 6])",
           k.output = t.lab("NCHW", {1, 27, 6, 7})),
      VALID(bridge),
      EDIT(bridge, "longer output", "input shape([2]) should be the same as output shape([3])", t.resize(k.output, {3})),
      VALID(noop),
      EDIT(noop, "i64 output", "tensor0(Float32) should have the same type with that of tensor1(Int64)",
           t.retype(k.output, i64())),
      VALID(parallelogram_copy),
      EDIT(parallelogram_copy, "valid height past the slices", "TODO: handle corner case; README.md#what-the-system-does-not-do",
           k.output = t.low(12, 8, 32); k.valid_slice_height = 9),
      VALID(parallelogram_slice),
      EDIT(parallelogram_slice, "channels changed", "invalid input/output shapes of ParallelogramSlice: ...",
           k.output = t.low(4, 16, 32)),
      VALID(dynamic_code),
      EDIT(dynamic_code, "output of another width", "tensor0(...", k.output = t.low(4, 8, 64)),
      EDIT(mlir, "as built", "not implemented: Mlir"),
      VALID(gather),
      EDIT(gather, "on the first axis", "output_shape([5, 2, 3]) != expected_output_shape([2, 3, 4])", k.axis = 0),
      VALID(scatter_elements),
      EDIT(scatter_elements, "input of rank 3", "the rank of `input` and `indices` should be the same; 3 != 2",
           k.input = t.un({3, 3, 3}); k.output = t.un({3, 3, 3}); k.axis = 0),
      VALID(dma_gather),
      EDIT(dma_gather, "i64 indices", "index tensor should have i32 type.",
           k.input = t.lab("W", {4}); k.indices = t.un({4}, i64()); k.output = t.lab("W", {4})),
      VALID(dma_identity),
      EDIT(dma_identity, "f32 twice as large", "input volume must be smaller than 128 KB but 256 KB",
           k.input = k.output = t.proj({{"H", 8}}, {{"W", 128}})),
      VALID(coalesce),
      EDIT(coalesce, "offset off the DRAM bulk", "Given offset should align dram bulk size.", k.offset = {0, 48}),
      EDIT(coalesce, "input past the output", "input must be within the range of output", k.offset = {0, 96}),
  };
}

namespace {

TEST(VerifyKinds, DataMovement) { expect_rows(data_movement_rows()); }

}  // namespace
}  // namespace npu_ir::testing
