// Local vector reduce tree: one value per slice over the valid elements, block sums of the
// additions, identity fill up to the alignment, refused pairs and limits.
#include "npu_ir/tu_ops/vantorin/local_vector_reduce_tree.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "tu_test_util.h"

namespace nc = npu_ir_common;
namespace v = npu_ir::tu_ops::vantorin;
using tu_test::error_of;
using tu_test::kNoError;
using Mode = v::LocalVectorContractionMode;

namespace {

// Bit patterns of the smallest and largest signed 32-bit integers. Inputs and results are handled
// as raw words so that one table serves integers and floats.
constexpr std::uint32_t kMin = 0x80000000u, kMax = 0x7FFFFFFFu;
// Comparing bits rather than values tells -0 from +0 and lets a NaN result be matched, which == on
// floats cannot do.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

npu_config::Config config() {
  npu_config::Config c = npu_config::vantorin();
  // Equals the size of the partitioning axis h in tree().
  c.num_slices = 2;
  c.ve_max_access_width = 8;  // blocks of 4
  return c;
}

// Two slices (h) of eight elements (w); the original shape decides which are valid.
v::LocalVectorReduceTree tree(nc::ElementType et, Mode mode, std::uint64_t h, std::uint64_t w) {
  // The buffer layout is fixed at 2 * 8 elements, while h and w set the original sizes; positions
  // at or beyond them are padding. With h = 1 and w = 6, six elements of slice 0 count and slice 1
  // has none.
  v::LocalVectorReduceTree t;
  t.input_shape = nc::BufferShape{nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::label_stride("h", 1), 2)}), {},
                                  nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::label_stride("w", 1), 8)}), 8};
  t.original_shape = nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::label("h"), h), nc::AxisTagSize(nc::AxisTag::label("w"), w)});
  t.element_type = et;
  t.contraction_mode = mode;
  return t;
}

// Takes and returns 32-bit words whatever the element type; the result includes the fill after
// each reduced value, so its length is checked as well.
std::vector<std::uint32_t> run(const v::LocalVectorReduceTree& t, const std::vector<std::uint32_t>& in) {
  const nc::Tensor out = t.calculate(nc::Buffer::from_slice<std::uint32_t>(in), config());
  auto b = out.buffer().as_bytes();
  std::vector<std::uint32_t> r(b.size() / 4);
  std::memcpy(r.data(), b.data(), b.size());
  return r;
}

// r, then seven identities (alignment 8), for each of the two slices.
std::vector<std::uint32_t> slices(std::uint32_t r0, std::uint32_t r1, std::uint32_t e) {
  // 16 words are two slices of 8, so the second result lands at index 8.
  std::vector<std::uint32_t> out(16, e);
  out[0] = r0;
  out[8] = r1;
  return out;
}

}  // namespace

TEST(LocalVectorReduceTree, ReducesEachSliceOverValidElements) {
  const auto i32 = nc::ElementType::int32_unit_scale();
  const auto f32 = nc::ElementType::float32();
  const std::uint32_t n1 = static_cast<std::uint32_t>(-1), inf = bits(INFINITY), ninf = bits(-INFINITY);
  // Padding holds values that would change the result if read, such as 99, NaN or kMin. In the
  // second row the first block's exact sum is -2^32, which is clamped to kMin before the other
  // block's 1 is added, giving kMin + 1; clamping just the total would give kMin. In the max and
  // min rows -1 must compare as signed, since its unsigned pattern is the largest. In the float
  // max row NaN wins over 1 and loses its payload bit.
  struct Row {
    const char* name;
    v::LocalVectorReduceTree t;
    std::vector<std::uint32_t> in, out;
  } rows[] = {
      {"saturating block sums, then a saturating fold", tree(i32, Mode::LvAddSat, 2, 6),
       {kMax, 1, 0, 0, 7, 7, 99, 99, n1, n1, n1, n1, n1, n1, 5, 5}, slices(kMax, static_cast<std::uint32_t>(-6), 0)},
      {"a block beyond the range contributes the bound", tree(i32, Mode::LvAddSat, 2, 8),
       {kMin, kMin, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, slices(kMin + 1, 0, 0)},
      {"signed max; a slice without valid elements gives the identity", tree(i32, Mode::LvMax, 1, 6),
       {n1, 3, 2, 1, 0, n1, 50, 50, 9, 9, 9, 9, 9, 9, 9, 9}, slices(3, kMin, kMin)},
      {"signed min", tree(i32, Mode::LvMin, 2, 6),
       {n1, 3, 2, 1, 0, n1, kMin, kMin, 9, 9, 9, 9, 9, 8, 0, 0}, slices(n1, 8, kMax)},
      {"float sums through the four-lane adder", tree(f32, Mode::LvAdd, 2, 6),
       {bits(1), bits(2), bits(3), bits(4), bits(5), bits(6), bits(NAN), 0, bits(0.5f), bits(0.5f), 0, 0, 0, 0, 0, 0},
       slices(bits(21), bits(1), 0)},
      {"float max prefers +0 and makes NaN quiet", tree(f32, Mode::LvMax, 2, 2),
       {bits(-0.0f), bits(0.0f), ninf, ninf, 0, 0, 0, 0, bits(NAN) | 1, bits(1), 0, 0, 0, 0, 0, 0},
       slices(0, 0x7FC00000, ninf)},
      {"float min without valid elements gives +infinity", tree(f32, Mode::LvMin, 1, 2),
       {bits(2), bits(-3), 0, 0, 0, 0, 0, 0, bits(-9), 0, 0, 0, 0, 0, 0, 0}, slices(bits(-3), inf, inf)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(run(r.t, r.in), r.out);
  }
}

TEST(LocalVectorReduceTree, OutputShapeIsOneValuePerSlice) {
  v::LocalVectorReduceTree t = tree(nc::ElementType::float32(), Mode::LvAdd, 2, 8);
  // Adds an in-slice axis so the test can show that it is reduced away along with the tail.
  t.input_shape.in_slice_shape = nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::label("x"), 3)});
  const nc::BufferShape out = t.output_shape();
  EXPECT_EQ(out.partitioning_shape, t.input_shape.partitioning_shape);
  EXPECT_TRUE(out.in_slice_shape.inner.empty());
  EXPECT_EQ(out.tail_shape, nc::TaggedShape({nc::AxisTagSize(nc::AxisTag::none(), 1)}));
  // The alignment is kept although the tail shrinks to one value, which is why each slice ends in
  // seven identities.
  EXPECT_EQ(out.tail_shape_alignment, 8u);
}

TEST(LocalVectorReduceTree, RefusesPairsAndLimits) {
  const auto i32 = nc::ElementType::int32_unit_scale();
  // Integers take the saturating addition and floats the plain one, so each is refused the
  // other's; Int64 is refused even for max.
  const struct {
    nc::ElementType type;
    Mode mode;
    const char* name;
  } pairs[] = {{i32, Mode::LvAdd, "LvAdd"},
               {nc::ElementType::float32(), Mode::LvAddSat, "LvAddSat"},
               {nc::ElementType(nc::ElementKind::Int64), Mode::LvMax, "LvMax"}};
  for (const auto& p : pairs) {
    // The buffer is empty, yet the error names the mode and the type, so the pair is checked
    // before the input data.
    EXPECT_EQ(error_of([&] { tree(p.type, p.mode, 2, 8).calculate(nc::Buffer(), config()); }),
              std::string("unsupported contraction ") + p.name + " for element type " + p.type.fmt_display());
  }
  const v::LocalVectorReduceTree ok = tree(i32, Mode::LvMax, 2, 8);
  // Six bytes are not a whole number of four-byte elements. The mode and type are a supported
  // pair, so the refusal comes from the buffer.
  EXPECT_NE(error_of([&] { ok.calculate(nc::Buffer::from_slice<std::uint8_t>(std::vector<std::uint8_t>(6)), config()); }),
            kNoError);
  // Three values do not fill two slices.
  EXPECT_NE(error_of([&] { run(ok, {1, 2, 3}); }), kNoError);
  npu_config::Config wide = config();
  wide.ve_max_access_width = 16;  // float blocks of 8 values do not fit the four-lane adder
  const v::LocalVectorReduceTree sum = tree(nc::ElementType::float32(), Mode::LvAdd, 2, 8);
  // Sixteen values fill both slices and the pair is supported, which leaves the block width as the
  // reason for the error.
  EXPECT_NE(error_of([&] { sum.calculate(nc::Buffer::from_slice<std::uint32_t>(std::vector<std::uint32_t>(16)), wide); }),
            kNoError);
}
