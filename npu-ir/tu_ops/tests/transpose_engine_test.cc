// Transpose engines of both generations: pass-through, the swap of the last two axes with the
// realigned tail (8-bit and packed 4-bit data), the fragmented swap, and the first generation's rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "npu_ir/tu_ops/ostrel/transpose_engine.h"
#include "npu_ir/tu_ops/vantorin/transpose_engine.h"
#include "tu_test_util.h"

namespace v = npu_ir::tu_ops::vantorin;
namespace o = npu_ir::tu_ops::ostrel;
namespace nc = npu_ir_common;
using tu_test::error_of;
using tu_test::kNoError;
using tu_test::bytes_of;
using tu_test::shape;
using tu_test::tagged;

namespace {

// Logical values of a [2 slices][rows][cols] tensor in the sliced layout with the given alignment;
// padding holds `pad`.
std::vector<std::int8_t> layout(std::uint64_t rows, std::uint64_t cols, std::uint64_t alignment,
                                const std::function<std::int8_t(int, int, int)>& value, std::int8_t pad = 0) {
  const std::uint64_t block = (cols + alignment - 1) / alignment * alignment;
  std::vector<std::int8_t> out(2 * rows * block, pad);
  for (int s = 0; s < 2; ++s)
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint64_t c = 0; c < cols; ++c)
        out[s * rows * block + r * block + c] = value(s, static_cast<int>(r), static_cast<int>(c));
  return out;
}

nc::Buffer buffer_of(const std::vector<std::int8_t>& v, bool int4) {
  if (int4) return nc::Buffer::pack_int4(std::span<const std::int8_t>(v));
  return nc::Buffer::from_slice(std::span<const std::int8_t>(v));
}

std::int8_t pattern(int s, int r, int c) { return static_cast<std::int8_t>((s * 5 + r * 3 + c) % 15 - 7); }

}  // namespace

TEST(VantorinTransposeEngine, SwapLastAxesCutsSwapsAndRealigns) {
  for (bool int4 : {false, true}) {
    v::TransposeEngine t;
    t.option = v::TransposeOption::SwapLastAxes;
    t.element_type = int4 ? nc::ElementType::new_int4(0, 1.0) : nc::ElementType::new_int8(0, 1.0);
    t.input_shape = shape({2}, {3}, {5}, 8);   // a = 3 rows of b = 5, tail gap of 3
    t.output_shape = shape({2}, {4}, {3}, 4);  // L = 4 of the 5 tail positions
    const nc::Tensor out = t.calculate(buffer_of(layout(3, 5, 8, pattern), int4));
    EXPECT_EQ(out.shape().as_buffer_shape(), shape({2}, {4}, {3}, 4));
    EXPECT_EQ(out.element_type(), t.element_type);
    const auto want = layout(4, 3, 4, [](int s, int r, int c) { return pattern(s, c, r); });
    EXPECT_EQ(bytes_of(out.buffer()), bytes_of(buffer_of(want, int4))) << (int4 ? "Int4" : "Int8");
  }
}

TEST(VantorinTransposeEngine, FragmentedSwapFoldsTheInnermostInSliceAxisFirst) {
  v::TransposeEngine t;
  t.option = v::TransposeOption::SwapFragmentedLastAxes;
  t.element_type = nc::ElementType::new_int8(0, 1.0);
  t.input_shape = shape({2}, {2, 3}, {4}, 8);  // x = 2, a = 3, b = 4 with a gap of 4
  t.output_shape = shape({2}, {12}, {2}, 2);
  // Input value at (s, x, a, b); the tail gap holds 99, which must not reach the output.
  std::vector<std::int8_t> in(2 * 6 * 8, 99);
  for (int s = 0; s < 2; ++s)
    for (int x = 0; x < 2; ++x)
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 4; ++b) in[s * 48 + (x * 3 + a) * 8 + b] = static_cast<std::int8_t>(s * 24 + x * 12 + a * 4 + b);
  const nc::Tensor out = t.calculate(buffer_of(in, false));
  EXPECT_EQ(out.shape().as_buffer_shape(), shape({2}, {12}, {2}, 2));
  const auto want = layout(12, 2, 2, [](int s, int j, int x) { return static_cast<std::int8_t>(s * 24 + x * 12 + j); });
  EXPECT_EQ(bytes_of(out.buffer()), bytes_of(buffer_of(want, false)));
}

TEST(VantorinTransposeEngine, PassThroughAndRefusals) {
  v::TransposeEngine t;
  t.element_type = nc::ElementType::new_int4(0, 1.0);
  t.input_shape = shape({2}, {3}, {5}, 8);
  t.output_shape = shape({2}, {6}, {3}, 4);
  const nc::Buffer input = buffer_of(layout(3, 5, 8, pattern), true);
  const nc::Tensor same = t.calculate(input);
  EXPECT_EQ(same.shape().as_buffer_shape(), t.input_shape);
  EXPECT_EQ(bytes_of(same.buffer()), bytes_of(input));
  t.option = v::TransposeOption::SwapLastAxes;
  EXPECT_EQ(error_of([&] { t.calculate(input); }), "sliced size must be smaller or equal to original size");
  // A hostile output alignment asks for more than the SRAM holds: refused before allocating.
  t.output_shape = shape({2}, {4}, {3}, std::uint64_t{1} << 40);
  EXPECT_TRUE(error_of([&] { t.calculate(input); }).starts_with("stage data of ")) << error_of([&] { t.calculate(input); });
  t.output_shape.in_slice_shape = {};
  EXPECT_EQ(error_of([&] { t.calculate(input); }), "the transpose output shape has no in-slice axis");
  t.element_type = nc::ElementType(nc::ElementKind::Bool);
  EXPECT_EQ(error_of([&] { t.calculate(nc::Buffer::allocate(48)); }), "not implemented");
}

TEST(OstrelTransposeEngine, VerifyRunsTheInstructionSetCheck) {
  o::TransposeEngine t;
  t.element_type = nc::ElementType::new_int8(0, 1.0);
  EXPECT_EQ(error_of([&] { t.verify(); }), kNoError);  // disabled: three zeros
  t.element_type = nc::ElementType::float32();
  EXPECT_EQ(error_of([&] { t.verify(); }), "invalid element type f32");
  t.element_type = nc::ElementType::new_int8(0, 1.0);
  t.enabled = true;
  t.input_shape = shape({64}, {4}, {16}, 16);
  t.output_shape = shape({64}, {16}, {4}, 16);
  EXPECT_EQ(error_of([&] { t.verify(); }), kNoError);
  t.input_shape.tail_shape_alignment = 256;
  EXPECT_EQ(error_of([&] { t.verify(); }), "out of range integral type conversion attempted");
  t.input_shape.tail_shape_alignment = 24;
  EXPECT_EQ(error_of([&] { t.verify(); }), "invalid fetch_in_row_width: 24");
}

TEST(OstrelTransposeEngine, EnabledSwapsDisabledPassesThrough) {
  o::TransposeEngine t;
  t.element_type = nc::ElementType::new_int8(0, 1.0);
  t.input_shape = shape({2}, {3}, {5}, 8);
  t.output_shape = shape({2}, {5}, {3}, 4);
  const nc::Buffer input = buffer_of(layout(3, 5, 8, pattern), false);
  EXPECT_EQ(bytes_of(t.calculate(input).buffer()), bytes_of(input));
  t.enabled = true;
  const nc::Tensor out = t.calculate(input);
  EXPECT_EQ(out.shape().as_buffer_shape(), t.output_shape);
  const auto want = layout(5, 3, 4, [](int s, int r, int c) { return pattern(s, c, r); });
  EXPECT_EQ(bytes_of(out.buffer()), bytes_of(buffer_of(want, false)));
}
