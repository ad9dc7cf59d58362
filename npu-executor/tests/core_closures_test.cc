// The argument closures of the arms, on the examples their rules give.
#include "npu_executor_common/kernels/core_closures.h"

#include <gtest/gtest.h>

#include "executor_fixture.h"
#include "npu_utils/error_report.h"

namespace npu_executor_common::testing {
namespace {

using npu_ir_common::Axis;
using npu_ir_common::AxisSizeMap;
using npu_ir_common::LoweredActivationShape;

// A padding pair is (before, after), and the window that results is (start, length): padding 1 and
// 2 on a width of 10 leaves 10 - 1 - 2 = 7 positions starting at 1.
TEST(ArgumentClosures, IntraPadSlices) {
  LoweredActivationShape shape;
  shape.axis_size_map = AxisSizeMap({{Axis::Height, 4}, {Axis::Width, 10}});
  const std::vector<std::pair<Axis, std::pair<uint64_t, uint64_t>>> ok = {{Axis::Width, {1, 2}}};
  EXPECT_EQ(kernels::intra_pad_slices(shape, ok), (std::vector<kernels::AxisWindow>{{Axis::Width, {1, 7}}}));
  // The paddings 6 and 5 add up to 11 on a width of 10. The sizes are unsigned, so the subtraction
  // has to be checked, or the length would wrap to a huge number.
  const std::vector<std::pair<Axis, std::pair<uint64_t, uint64_t>>> too_wide = {{Axis::Width, {6, 5}}};
  EXPECT_EQ(error_of([&] { kernels::intra_pad_slices(shape, too_wide); }), "attempt to subtract with overflow");
  // A stored graph can name an axis the shape lacks: refused, not a broken invariant.
  const std::vector<std::pair<Axis, std::pair<uint64_t, uint64_t>>> absent = {{Axis::Channel, {0, 1}}};
  EXPECT_THROW(kernels::intra_pad_slices(shape, absent), npu::Error);
  EXPECT_NE(error_of([&] { kernels::intra_pad_slices(shape, absent); }).find(" does not exist in "), std::string::npos);
}

TEST(ArgumentClosures, SizeListsAndPermutations) {
  const std::vector<uint64_t> sizes = {4, 5, 6};
  // The sizes at the first positions come before those at the second: position 2 gives 6, then
  // positions 0 and 1 give 4 and 5.
  EXPECT_EQ(kernels::gather_sizes(sizes, std::vector<uint64_t>{2}, std::vector<uint64_t>{0, 1}),
            (std::vector<uint64_t>{6, 4, 5}));
  // Position 3 is one past the last of the three sizes. This ends in a Panic, unlike the absent
  // axis above, which is an Error.
  EXPECT_THROW(kernels::sizes_at_positions(sizes, std::vector<uint64_t>{3}), npu::Panic);
  // The channel sizes 2 and 3 are set between the leading 1 and the trailing 4 and 5. One axis
  // leads, so the inner permutation {1, 0} moves up by one to {2, 1}, while the outer axes stay in
  // place.
  const auto [full, perm] = kernels::channel_permutation(std::vector<uint64_t>{2, 3}, std::vector<uint64_t>{1, 0}, 1, 4, 5);
  EXPECT_EQ(full, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(perm, (std::vector<uint64_t>{0, 2, 1, 3, 4}));
  // With no indices the empty map is not consulted, so the result is empty instead of a failure.
  EXPECT_TRUE(kernels::pass_ops_input_buffer_shapes(TensorMap(), {}).empty());
  EXPECT_EQ(error_of([] { kernels::pass_ops_input_buffer_shapes(TensorMap(), std::vector<TensorIndex>{TensorIndex(3)}); }),
            "no tensor exists for 3");
}

TEST(ArgumentClosures, ProjectionChecksCarryTheirContext) {
  const Tensor plain = shape_only(sizes({2, 3}));
  try {
    kernels::projection_of(plain, "invalid output tensor shape for GetSumOfExps");
    // Without this line a call that returned normally would let the test pass unchecked.
    FAIL() << "no failure";
  } catch (const npu_utils::ErrorReport& e) {
    // The size is asserted before the entries are read, so a shorter chain stops the test here.
    // The context comes first in the chain and the cause follows it.
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], "invalid output tensor shape for GetSumOfExps");
    EXPECT_EQ(e.chain()[1], "tensor shape([2, 3]) should be a projection.");
  }
}

TEST(ArgumentClosures, ConstructionCheckWrapsWithTheTensorListing) {
  Tensor broken = shape_only(sizes({2}));
  // The unchecked setter lets the tensor hold 3 bytes, a length that two elements of equal size
  // cannot fill. The explicit check then has something to find.
  broken.set_buffer_unchecked(Buffer::allocate(3));
  try {
    kernels::checked_construction(broken);
    FAIL() << "no failure";
  } catch (const npu_utils::ErrorReport& e) {
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], broken.describe());
    EXPECT_TRUE(e.chain()[1].starts_with("Invalid buffer length(3 B)")) << e.chain()[1];
  }
}

}  // namespace
}  // namespace npu_executor_common::testing
