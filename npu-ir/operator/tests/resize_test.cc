// Resize coordinate arithmetic and the tensor-information error.
#include "npu_ir/resize.h"

#include <gtest/gtest.h>

#include "npu_ir/operator_core.h"

namespace npu_ir {
namespace {

using Mode = ResizeCoordinateTransformationMode;
using Nearest = ResizeNearestMode;
using V = std::vector<uint64_t>;

TEST(Resize, OriginalCoordinates) {
  EXPECT_DOUBLE_EQ(original_coordinate(Mode::HalfPixel, 0, 4, 8, 2.0f), -0.25);
  EXPECT_DOUBLE_EQ(original_coordinate(Mode::Asymmetric, 3, 4, 8, 2.0f), 1.5);
  EXPECT_DOUBLE_EQ(original_coordinate(Mode::PytorchHalfPixel, 7, 4, 1, 2.0f), 0.0);
  EXPECT_DOUBLE_EQ(original_coordinate(Mode::AlignCorners, 4, 5, 9, 1.8f), 2.0);
  EXPECT_THROW(original_coordinate(Mode::AlignCorners, 0, 0, 9, 1.0f), npu::Error);
  try {
    original_coordinates(Mode::TfCropAndResize, {1}, {1.0f}, {2}, {2});
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "not supported coordinate_transformation_mode");
  }
  EXPECT_THROW(original_coordinates(Mode::HalfPixel, {1, 2}, {1.0f}, {2, 2}, {2, 2}), npu::Error);
}

// A resized axis of length 1 samples the first element in AlignCorners mode, as ONNX defines it,
// instead of the 0 / 0 of the general formula.
TEST(Resize, AlignCornersOntoOneElementTakesTheFirst) {
  for (uint64_t original : {1, 2, 7}) {
    double x = source_coordinate(Mode::AlignCorners, 0, original, 1, 1.0f / static_cast<float>(original));
    EXPECT_EQ(x, 0.0) << original;
  }
  EXPECT_EQ(source_coordinates(Mode::AlignCorners, {0, 4}, {0.25f, 1.8f}, {4, 5}, {1, 9}), (std::vector<double>{0.0, 2.0}));
  EXPECT_EQ(source_coordinates(Mode::HalfPixel, {}, {}, {}, {}), std::vector<double>{});
  EXPECT_THROW(source_coordinates(Mode::TfCropAndResize, {0}, {1.0f}, {2}, {2}), npu::Error);
}

TEST(Resize, NeighbourIndices) {
  EXPECT_EQ(neighbour_indices(5, 2, 2.3), (V{2, 3}));
  EXPECT_EQ(neighbour_indices(5, 2, 2.7), (V{2, 3}));
  EXPECT_EQ(neighbour_indices(5, 2, 2.0), (V{1, 2}));
  EXPECT_EQ(neighbour_indices(5, 2, 4.6), (V{4, 4}));
  EXPECT_EQ(neighbour_indices(5, 2, -0.3), (V{0, 0}));
  EXPECT_THROW(neighbour_indices(0, 2, 0.0), npu::Error);
  EXPECT_EQ(neighbour_indices_per_axis({2.3, -0.3}, {5, 5}, 2), (std::vector<V>{{2, 3}, {0, 0}}));
  // The collectors' own cases: ties go to the smaller candidate, borders clamp.
  struct Row {
    uint64_t length, count;
    double x;
    V want;
  };
  for (const Row& r : {Row{4, 2, 1.5, {1, 2}}, Row{4, 2, 2.0, {1, 2}}, Row{4, 4, 1.5, {0, 1, 2, 3}},
                       Row{4, 2, -0.3, {0, 0}}, Row{4, 2, 3.7, {3, 3}}, Row{2, 9, 0.5, {0, 0, 1, 1}}}) {
    EXPECT_EQ(neighbor_indices(r.length, r.count, r.x), r.want) << r.length << " " << r.count << " " << r.x;
  }
}

TEST(Resize, NearestIndex) {
  struct Row {
    V c;
    double x;
    Nearest mode;
    uint64_t want;
  };
  for (const Row& r : std::vector<Row>{
           {{2, 3}, 2.5, Nearest::RoundPreferFloor, 2}, {{2, 3}, 2.5, Nearest::RoundPreferCeil, 3},
           {{2, 3}, 2.3, Nearest::RoundPreferFloor, 2}, {{2, 3}, 2.3, Nearest::RoundPreferCeil, 2},
           {{2, 3}, 2.3, Nearest::Floor, 2},            {{2, 3}, 2.3, Nearest::Ceil, 3},
           {{1, 2}, 2.0, Nearest::Floor, 2},            {{1, 2}, 2.0, Nearest::RoundPreferFloor, 2},
           {{0, 0}, -0.3, Nearest::RoundPreferFloor, 0}, {{0, 1}, -0.3, Nearest::RoundPreferCeil, 1},
       }) {
    EXPECT_EQ(nearest_index(r.c, r.mode, r.x), r.want) << r.x << " mode " << static_cast<int>(r.mode);
  }
  EXPECT_THROW(nearest_index({1}, Nearest::Floor, 1.0), npu::Error);
  EXPECT_EQ(nearest_indices({2.5, 2.3}, {{2, 3}, {2, 3}}, Nearest::Ceil), (V{3, 3}));
}

TEST(TensorInfo, RequireTensorInfo) {
  int found = 5;
  EXPECT_EQ(&require_tensor_info(&found, "x"), &found);
  for (std::string name : {"x", "", "it's a b"}) {
    try {
      require_tensor_info<int>(nullptr, name);
      FAIL();
    } catch (const npu::Error& e) {
      EXPECT_EQ(std::string(e.what()), "failed to find information on tensor '" + name + "'");
    }
  }
}

}  // namespace
}  // namespace npu_ir
