// Shape operations under a fixture hardware configuration (run by shapes_global.cmake).
#include <gtest/gtest.h>

#include <cstdlib>

#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_register_file.h"

namespace npu_ir_common {
namespace {

// Checks lowered activations, buffer shapes and register file loads through entry points that take
// no slice count here, so each expected number holds under one fixture only. An environment
// variable names that fixture, and a missing variable reads as an empty string. Every test
// compares the name first and skips itself on a mismatch, so one run covers either the 32-slice
// case or the 8-slice cases, and covering both takes two runs.
std::string shapes_case() {
  const char* v = std::getenv("NPU_TEST_SHAPES_CASE");
  return v ? v : "";
}

TEST(ShapesGlobalEnv, LoweredActivationUnder32Slices) {
  if (shapes_case() != "slices32") GTEST_SKIP() << "runs under the 32-slice fixture";
  LoweredActivationShape la = LoweredActivationShape::from_sizes_hcw(1, 2, 16, 28, 4, 30);
  EXPECT_EQ(la.last_dim_alignment, 32u);
  EXPECT_EQ(la.aligned_last_dim(), 32u);
  EXPECT_EQ(la.last_dim_access_size(), 32u);
  auto [layout, offset] = TensorShape(la).stride_shape();
  // Outer strides are built on the aligned width 32, not on the stored 30: 4 * 32 = 128, 28 * 128
  // = 3584, 16 * 3584 = 57344 and 2 * 57344 = 114688.
  EXPECT_EQ(layout.strides, (std::vector<uint64_t>{114688, 57344, 3584, 128, 32, 1}));
  EXPECT_EQ(la.lowering_operations(LabeledShape::from_four_sizes(1, 56, 30, 60)).to_string(),
            "Pad A3 4 \nPad A1 0 \nSplit A1 28 \nSplit A4 4 \nPermute [0, 1, 4, 2, 5, 3] \n");
  EXPECT_THROW(LoweredActivationShape::from_sizes_hcw(1, 2, 8, 28, 4, 30), ShapeError);
  ProjectionShape p = ProjectionShape::from_lowered_activation(la, LabeledShape::from_four_sizes(1, 56, 30, 60));
  EXPECT_EQ(p.partitioning_shape.ndim(), 3u);
  EXPECT_EQ(p.tail_shape_alignment, 32u);
  EXPECT_NO_THROW(LoweredTableShape::create(4, 8, 16, 64));
}

TEST(ShapesGlobalEnv, BufferShapeUnder8Slices) {
  if (shapes_case() != "slices8") GTEST_SKIP() << "runs under the 8-slice fixture";
  auto tagged = [](std::vector<uint64_t> sizes) {
    TaggedShape t;
    for (uint64_t s : sizes) t.inner.emplace_back(AxisTag::label("x"), s);
    return t;
  };
  BufferShape b{tagged({3, 2}), tagged({2, 3}), tagged({5, 7}), 64};
  EXPECT_NO_THROW(b.validate());
  // The tail 5 * 7 = 35 rounds up to 64, a slice holds 2 * 3 * 64 = 384, and the 3 * 2 partitions
  // count as 8, which gives 8 * 384 = 3072.
  EXPECT_EQ(TensorShape(b).buffer_volume(), 3072u);
  b.partitioning_shape = tagged({3, 3});
  try {
    b.validate();
    ADD_FAILURE();
  } catch (const ShapeError& e) {
    EXPECT_EQ(e.root_message(), "invalid partitioning shape volume");
  }
  EXPECT_NE(b.debug(true).find("partitioning_shape"), std::string::npos);
}

}  // namespace
}  // namespace npu_ir_common

namespace npu_ir_common {
namespace {

TEST(ShapesGlobalEnv, RegisterFileLoadTensorUnder8Slices) {
  if (shapes_case() != "slices8") GTEST_SKIP() << "runs under the 8-slice fixture";
  ProjectionShape out{Projection({AxisDesc(8, 64, AxisTag())}), Projection(), Projection({AxisDesc(64, 1, AxisTag())}), 1};
  uint64_t seen_slice_volume = 0;
  Tensor t = register_file_load_tensor(out, ElementType(ElementKind::Float8e4m3), 64,
                                       [&](Tensor&, const Projection& view, uint64_t slice_volume) {
                                         EXPECT_EQ(view.ndim(), 2u);
                                         seen_slice_volume = slice_volume;
                                       });
  EXPECT_EQ(t.shape().to_string(),
            "partitioning_shape: [None=8], in_slice_shape: [], tail_shape: [None=64], tail_shape_alignment: 1");
  EXPECT_EQ(t.buffer().len(), 512u);
  EXPECT_EQ(seen_slice_volume, 64u);
  out.partitioning_shape = Projection({AxisDesc(3, 64, AxisTag())});
  bool filled = false;
  EXPECT_THROW(register_file_load_tensor(out, ElementType(ElementKind::Float8e4m3), 64,
                                         [&](Tensor&, const Projection&, uint64_t) { filled = true; }),
               ShapeError);
  // The shape is validated before the fill callback runs, so a rejected partitioning must leave
  // the flag untouched.
  EXPECT_FALSE(filled);
}

}  // namespace
}  // namespace npu_ir_common
