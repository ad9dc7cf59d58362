// Per-item steps of host kernels at the edges of their lists: the requantization words of
// AnnotateBias at the ends of the 8-bit shift.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::kernels {
namespace {

using npu_ir_common::Axis;
using npu_ir_common::Buffer;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_utils::testing::error_of;

// One group of `channels` bias words in a single lowered lane (H = X = Wo = Wl = 1).
Tensor lowered_bias(uint64_t channels) {
  npu_ir_common::LoweredBiasShape shape;
  shape.axis_size_map = npu_ir_common::AxisSizeMap({{Axis::HeightOuter, 1}, {Axis::GroupOuter, 1}, {Axis::WidthOuter, 1},
                                                    {Axis::Width, 1}, {Axis::Channel, channels}, {Axis::Height, 3}});
  shape.original_group = 1;
  shape.original_group_channels = channels;
  shape.original_width = channels;
  const std::vector<int32_t> words(channels * 3, 7);
  return Tensor::create(npu_ir_common::TensorShape(shape), ElementType::int32_unit_scale(),
                        Buffer::from_slice(std::span<const int32_t>(words)));
}

TEST(AnnotateBiasWords, ShiftSplitsIntoLeftAndRight) {
  // A scale product of 2^(s - 1) has the multiplier 2^30 and the shift s.
  struct Case {
    int shift;
    std::vector<int32_t> words;  // left shift, multiplier, right shift
  } cases[] = {{0, {0, 1 << 30, 0}}, {-1, {0, 1 << 30, 1}}, {127, {127, 1 << 30, 0}}};
  for (const Case& c : cases) {
    const std::vector<double> scales = {std::ldexp(1.0, c.shift - 1)};
    const Buffer b = calculate_annotate_bias(lowered_bias(1), scales, 1.0, 1.0);
    const auto w = b.as_slice<int32_t>();
    ASSERT_EQ(w.size(), 6u) << c.shift;
    EXPECT_EQ(std::vector<int32_t>(w.begin() + 3, w.end()), c.words) << c.shift;
  }
  // Products below 2^-32 have no multiplier: the shift never reaches -128, whose negation in 8
  // bits would overflow.
  const Buffer tiny = calculate_annotate_bias(lowered_bias(1), std::vector<double>{std::ldexp(1.0, -129)}, 1.0, 1.0);
  EXPECT_EQ(std::vector<int32_t>(tiny.as_slice<int32_t>().begin() + 3, tiny.as_slice<int32_t>().end()),
            (std::vector<int32_t>{0, 0, 0}));
}

}  // namespace
}  // namespace npu_executor_common::kernels
