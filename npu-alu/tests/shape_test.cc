// Window and broadcast size arithmetic.
#include "npu_alu/shape.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "npu_utils/testing.h"

namespace npu_alu {
namespace {

using npu_utils::testing::error_of;
using Shape = std::vector<std::uint64_t>;

TEST(WindowSizes, WorkedValuesAndFailures) {
  EXPECT_EQ(dilated_kernel_size(3, 2), 5u);
  EXPECT_EQ(dilated_kernel_size(1, 7), 1u);
  EXPECT_EQ(dilated_kernel_size(3, 0), 1u);
  const struct {
    std::uint64_t input, kernel, stride, dilation, output, remainder;
  } sweeps[] = {{7, 3, 2, 1, 3, 0}, {8, 3, 2, 1, 3, 1}, {5, 3, 1, 2, 1, 0}, {3, 3, 5, 1, 1, 0}};
  for (const auto& s : sweeps)
    EXPECT_EQ(conv_output_size(s.input, s.kernel, s.stride, s.dilation), std::make_pair(s.output, s.remainder));
  EXPECT_EQ(conv_input_size_range(3, 3, 2, 1), std::make_pair(std::uint64_t{7}, std::uint64_t{8}));
  constexpr std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::function<void()> f;
    const char* text;
  } failures[] = {
      {[] { dilated_kernel_size(0, 1); }, "kernel(0) > 0"},
      {[] { conv_output_size(4, 3, 1, 2); }, "input(4) >= kernel(5)"},
      {[] { conv_output_size(4, 3, 0, 1); }, "attempt to divide by zero"},
      {[] { dilated_kernel_size(3, big); }, "attempt to multiply with overflow"},
      {[] { conv_input_size_range(0, 0, 0, 1); }, "assertion failed: stride >= 1"},
      {[] { conv_input_size_range(0, 0, 1, 1); }, "kernel(0) > 0"},
      {[] { conv_input_size_range(0, 3, 1, 1); }, "output should be greater than 0"},
      {[] { conv_input_size_range(big, 3, 2, 1); }, "attempt to multiply with overflow"},
      {[] { checked_size_mul(big, 2); }, "attempt to multiply with overflow"},
  };
  for (const auto& f : failures) EXPECT_EQ(error_of(f.f), f.text);
}

// Every input size inside the range gives the output back, the sizes just outside do not.
TEST(WindowSizes, InputRangeInvertsTheSweep) {
  for (std::uint64_t out = 1; out < 9; ++out)
    for (std::uint64_t k = 1; k < 5; ++k)
      for (std::uint64_t s = 1; s < 4; ++s)
        for (std::uint64_t d = 1; d < 3; ++d) {
          const auto [lo, hi] = conv_input_size_range(out, k, s, d);
          for (std::uint64_t in = lo; in <= hi; ++in) EXPECT_EQ(conv_output_size(in, k, s, d).first, out);
          EXPECT_EQ(conv_output_size(hi + 1, k, s, d).first, out + 1);
          if (out > 1) {
            EXPECT_EQ(conv_output_size(lo - 1, k, s, d).first, out - 1);
          }
        }
  const std::uint64_t in[] = {7, 8, 9}, ks[] = {3, 3}, st[] = {2, 1, 1}, dl[] = {1, 1, 1};
  EXPECT_EQ(conv_output_sizes(in, ks, st, dl), (Shape{3, 6}));
}

TEST(Broadcast, ShapesMatmulAndBroadcastability) {
  const struct {
    std::vector<Shape> shapes;
    std::optional<Shape> want;
  } rows[] = {{{{2, 1, 4}, {3, 1}}, Shape{2, 3, 4}}, {{{2, 3}, {4, 3}}, std::nullopt}, {{{0}, {1}}, Shape{0}},
              {{{0}, {2}}, std::nullopt},            {{{5}, {}}, Shape{5}},           {{{}}, Shape{}},
              {{}, std::nullopt},                    {{{1, 1}, {1}, {7, 1}}, Shape{7, 1}}};
  for (const auto& r : rows) EXPECT_EQ(broadcast_shapes(r.shapes), r.want);
  EXPECT_EQ(matmul_output_shape({5, 2, 3}, {3, 4}), (Shape{5, 2, 4}));
  EXPECT_EQ(matmul_output_shape({2, 2, 3}, {3, 2, 3, 4}), (Shape{3, 2, 2, 4}));
  EXPECT_EQ(error_of([] { matmul_output_shape({2, 2, 3}, {3, 3, 4}); }), "incompatible shapes: [2, 2, 3], [3, 3, 4]");
  EXPECT_NE(error_of([] { matmul_output_shape({3}, {3, 4}); }), npu_utils::testing::kNoError);
  const struct {
    Shape target, shape;
    bool want;
  } casts[] = {{{2, 3, 4}, {3, 1}, true}, {{2, 3, 4}, {2, 4}, false}, {{4}, {1, 4}, false}, {{4}, {}, true}, {{0}, {1}, true}};
  for (const auto& c : casts) EXPECT_EQ(is_broadcastable_to(c.target, c.shape), c.want);
}

}  // namespace
}  // namespace npu_alu
