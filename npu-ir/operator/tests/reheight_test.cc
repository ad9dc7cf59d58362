// Reheight and repartition views of lowered activations and projections.
#include "npu_ir/reheight.h"

#include <gtest/gtest.h>

#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

using npu_ir_common::Axis;
using npu_ir_common::AxisDesc;
using npu_ir_common::AxisSizeMap;
using npu_ir_common::AxisTag;
using npu_ir_common::Projection;

// Builds projections from short lists of labels and sizes, converts them to lowered activation
// shapes in two ways, and compares the sizes or the error message. A projection has three parts,
// partitioning, in-slice and tail, and the helpers fill them in that order. The last test starts
// from an activation shape that is already lowered.
Projection proj(std::vector<std::pair<std::string, uint64_t>> entries) {
  std::vector<AxisDesc> axes;
  for (auto& [label, size] : entries) axes.emplace_back(size, 1, AxisTag::label(label));
  return Projection(axes);
}

ProjectionShape projection(std::vector<std::pair<std::string, uint64_t>> part,
                           std::vector<std::pair<std::string, uint64_t>> slice,
                           std::vector<std::pair<std::string, uint64_t>> tail, uint64_t align = 32) {
  ProjectionShape p;
  p.partitioning_shape = proj(part);
  p.in_slice_shape = proj(slice);
  p.tail_shape = proj(tail);
  p.tail_shape_alignment = align;
  return p;
}

// Drops the axes and keeps the sizes in map order, so a test sees the order of the result but not
// its labels.
std::vector<uint64_t> sizes(const LoweredActivationShape& s) {
  std::vector<uint64_t> out;
  for (const auto& [a, n] : s.axis_size_map.entries()) out.push_back(n);
  return out;
}

using npu_utils::testing::error_of;

TEST(Reheight, Projections) {
  auto p = projection({{"N", 1}, {"C", 2}, {"H", 4}}, {{"H/i", 3}, {"C", 5}, {"X", 7}}, {{"W", 8}});
  // The partition axes before H multiply to 1 * 2 = 2, and H gives 4. In the slice, H/i gives 3
  // and the other axes multiply to 5 * 7 = 35. The tail gives 8.
  EXPECT_EQ(sizes(reheight_projection_with(p, 1, 32)), (std::vector<uint64_t>{2, 4, 1, 3, 35, 8}));
  EXPECT_EQ(sizes(repartition_projection_with(p, 1, 32)), (std::vector<uint64_t>{1, 2, 4, 3, 5, 8}));
  auto one = projection({{"H", 2}}, {{"H", 3}, {"C", 4}}, {});
  // With nothing before H the first size is 1, and an empty tail also becomes 1, so the result has
  // six sizes again.
  EXPECT_EQ(sizes(reheight_projection_with(one, 1, 32)), (std::vector<uint64_t>{1, 2, 1, 3, 4, 1}));
  // This projection has a single partitioning axis, and the one below has no in-slice axes;
  // repartition refuses both with the same message.
  EXPECT_EQ(error_of([&] { repartition_projection_with(one, 1, 32); }), "ndim must be >= 2");
  auto empty_slice = projection({{"N", 1}, {"H", 2}}, {}, {});
  EXPECT_EQ(error_of([&] { reheight_projection_with(empty_slice, 1, 32); }), "invalid projection shape");
  EXPECT_EQ(error_of([&] { repartition_projection_with(empty_slice, 1, 32); }), "ndim must be >= 2");
  auto no_height = projection({{"N", 1}, {"C", 2}}, {{"H", 3}}, {});
  EXPECT_EQ(error_of([&] { reheight_projection_with(no_height, 1, 32); }), "no outer partitining axis");
  // The same projection gave another message with 1 as the argument, so this argument is checked
  // before the slice.
  EXPECT_EQ(error_of([&] { reheight_projection_with(empty_slice, 2, 32); }), "cannot convert to LoweredActivationShape");
  // The alignment asked for, 16, differs from the 32 stored in the projection.
  EXPECT_EQ(error_of([&] { repartition_projection_with(p, 1, 16); }), "cannot convert to LoweredActivationShape");
  EXPECT_EQ(error_of([] { reheight_shape(TensorShape(), 1); }), "unsupported shape");
  EXPECT_EQ(error_of([] { repartition_shape(TensorShape(), 1); }), "unsupported shape");
}

TEST(Reheight, LoweredActivationGroups) {
  LoweredActivationShape s;
  s.axis_size_map = AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 8}, {Axis::GroupOuter, 2}, {Axis::ChannelOuter, 4},
                                {Axis::Height, 3}, {Axis::Channel, 16}, {Axis::Width, 32}};
  // The first four entries, Batch to ChannelOuter, are the partition axes.
  s.partition_ndim = 4;
  s.last_dim_alignment = 32;
  TensorShape shape(s);
  // Reheight folds GroupOuter into ChannelOuter, 2 * 4 = 8, so one partition axis disappears and
  // the count drops from 4 to 3. Repartition returns the shape unchanged.
  LoweredActivationShape r = reheight_shape(shape, 4);
  EXPECT_EQ(r.partition_ndim, 3u);
  EXPECT_EQ(r.axis_size_map.size_of(Axis::ChannelOuter), 8u);
  EXPECT_FALSE(r.axis_size_map.contains(Axis::GroupOuter));
  EXPECT_EQ(repartition_shape(shape, 4), s);
}

}  // namespace
}  // namespace npu_ir
