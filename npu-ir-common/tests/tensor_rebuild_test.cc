// Strided offset walks, gathers, layout element rules and the per-type rebuild bodies.
#include "npu_ir_common/tensor_rebuild.h"

#include <gtest/gtest.h>

#include "npu_utils/testing.h"

using namespace npu_ir_common;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::SliceRange;

namespace {
// Wraps a single (lo, hi) range with an empty axis list, so the whole tensor shares one parameter.
ElementType quantized(ElementKind k, double lo, double hi) {
  return ElementType(k, QuantizationInfo{{QuantizationParameter{lo, hi}}, {}});
}
// T is the stored type and need not match the element kind: packed Int4 data goes in as uint8_t
// with two values per byte.
template <class T>
Tensor tensor_of(std::vector<uint64_t> sizes, ElementType et, std::vector<T> data) {
  return Tensor::create(TensorShape::unlabeled_from_sizes(sizes), std::move(et), Storage::from_vec(std::move(data)));
}
std::vector<uint8_t> bytes_of(const Buffer& b) { return {b.as_bytes().begin(), b.as_bytes().end()}; }
}  // namespace

TEST(StridedOffsets, StagesAndTable) {
  const uint64_t ext[] = {2, 3}, str[] = {3, 1};
  const uint16_t table[] = {0, 5, 7};
  // Row-major walk of base + 3i + j: row 0 gives 10, 11, 12 and row 1 gives 13, 14, 15. Position
  // 99 names no axis here, so the empty table is not consulted.
  EXPECT_EQ(strided_offsets_with_table(10, ext, str, 99, {}), (std::vector<uint64_t>{10, 11, 12, 13, 14, 15}));
  // With the table on axis 1, its entries 0, 5, 7 stand in for j: 10, 15, 17, then the same plus 3
  // for the second row.
  EXPECT_EQ(strided_offsets_with_table(10, ext, str, 1, table), (std::vector<uint64_t>{10, 15, 17, 13, 18, 20}));
  const uint64_t zero[] = {2, 0, 3}, zs[] = {1, 1, 1};
  // One zero extent empties the whole walk, so not even the base offset comes out.
  EXPECT_TRUE(strided_offsets_with_table(0, zero, zs, 99, {}).empty());
  const uint16_t short_table[] = {0, 1};
  // Axis 1 has extent 3 but the table has two entries; that is a panic, not a shorter walk.
  EXPECT_THROW(strided_offsets_with_table(0, ext, str, 1, short_table), npu::Panic);
}

TEST(StridedOffsets, GatherLeavesOutOfRangeElements) {
  std::vector<int> dst{-1, -1, -1};
  const std::vector<int> src{10, 20, 30};
  const uint64_t offsets[] = {2, 3, 0};
  // Offsets 2 and 0 read 30 and 10. Offset 3 lies past the three source values, so the middle
  // destination element keeps its -1.
  strided_gather(npu_utils::NdView<int>(dst.data(), {3}), offsets, std::span<const int>(src));
  EXPECT_EQ(dst, (std::vector<int>{30, -1, 10}));
  std::vector<int> four(4);
  // Out-of-range offsets are tolerated, a count mismatch is not: four destination elements against
  // three offsets panic.
  EXPECT_THROW(strided_gather(npu_utils::NdView<int>(four.data(), {4}), offsets, std::span<const int>(src)), npu::Panic);
}

TEST(LayoutElementRules, DiagonalExpansionAndPadding) {
  auto src = NdArray<char>::from_vec({2, 2}, {'A', 'B', 'C', 'D'});
  // Only positions with equal row and column take a source value, with both indices wrapped by 2:
  // (2, 2) reads A again and (3, 3) reads D. B and C sit off the diagonal and never appear.
  auto big = expand_diagonal_array<char>(std::as_const(src).view(), {4, 4}, 0, 1, 2, 2, 'z');
  EXPECT_EQ(std::as_const(big).view().to_vec(),
            (std::vector<char>{'A', 'z', 'z', 'z', 'z', 'D', 'z', 'z', 'z', 'z', 'A', 'z', 'z', 'z', 'z', 'D'}));
  auto col = NdArray<char>::from_vec({2, 1}, {'A', 'C'});
  // The column index wraps by 1, so (1, 1) reads source (1, 0), which is C. Rows 2 and 3 would
  // need columns 2 and 3, which do not exist, and are all fill.
  auto tall = expand_diagonal_array<char>(std::as_const(col).view(), {4, 2}, 0, 1, 2, 1, 'z');
  EXPECT_EQ(std::as_const(tall).view().to_vec(), (std::vector<char>{'A', 'z', 'z', 'C', 'z', 'z', 'z', 'z'}));

  auto one = NdArray<int>::from_vec({2}, {1, 2});
  const int64_t pad[] = {1};
  // The two values start at index 1 of 4, leaving one 9 before them and one after.
  EXPECT_EQ(pad_leading_array<int>(std::as_const(one).view(), {4}, pad, 9).view().to_vec(),
            (std::vector<int>{9, 1, 2, 9}));
}

TEST(RebuildBodies, DiagonalExpansionFillsWithTheZeroPoint) {
  Tensor u8 = tensor_of<uint8_t>({1, 1}, quantized(ElementKind::Uint8, -128, 127), {5});
  // The range -128 to 127 has scale 1, so real zero is stored as 128. The fill checked next
  // depends on this value.
  ASSERT_EQ(u8.element_type().zero_point(), 128);
  rebuild_expand_diagonal(u8, {3, 3}, 0, 1, 1, 1);
  // Off-diagonal cells must mean real zero, hence byte 128; a byte of 0 would read back as -128.
  EXPECT_EQ(bytes_of(u8.buffer()), (std::vector<uint8_t>{5, 128, 128, 128, 5, 128, 128, 128, 5}));
  EXPECT_EQ(u8.shape(), TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{3, 3}));

  Tensor f = tensor_of<float>({1, 1}, ElementType(), {2.5f});
  rebuild_expand_diagonal(f, {2, 2}, 0, 1, 1, 1);
  EXPECT_EQ(f.view<float>().to_vec(), (std::vector<float>{2.5f, 0, 0, 2.5f}));

  Tensor b = tensor_of<uint8_t>({1}, ElementType(ElementKind::Bool), {1});
  EXPECT_THROW(rebuild_expand_diagonal(b, {1}, 0, 0, 1, 1), npu::Error);
}

TEST(RebuildBodies, SteppedSlice) {
  Tensor f = tensor_of<float>({2, 3}, ElementType(), {0, 1, 2, 3, 4, 5});
  const SliceRange r[] = {{0, 2, 1}, {0, 3, 2}};
  // Rows 0 and 1 with columns 0 and 2 pick 0, 2, 3, 5. The buffer shrinks along with the shape, to
  // four floats or 16 bytes.
  rebuild_stepped_slice(f, TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2, 2}), r);
  EXPECT_EQ(f.view<float>().to_vec(), (std::vector<float>{0, 2, 3, 5}));
  EXPECT_EQ(f.buffer().len(), 16u);

  // Int4 keeps two values per byte.
  Tensor p = tensor_of<uint8_t>({4}, quantized(ElementKind::Int4, -8, 7), {0x21, 0x43});
  // An open end with step -1 selects the whole axis and walks it backwards. The low half of a byte
  // comes first, so 1, 2, 3, 4 becomes 4, 3, 2, 1, stored as 0x34, 0x12.
  const SliceRange rev[] = {{0, std::nullopt, -1}};
  rebuild_stepped_slice(p, TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{4}), rev);
  EXPECT_EQ(bytes_of(p.buffer()), (std::vector<uint8_t>{0x34, 0x12}));

  // A slice that does not fit the new shape leaves the tensor as it was.
  Tensor g = tensor_of<float>({2, 3}, ElementType(), {0, 1, 2, 3, 4, 5});
  const Tensor before = g;
  // The ranges select 2 by 2 values while the new shape asks for 2 by 3.
  EXPECT_THROW(rebuild_stepped_slice(g, TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2, 3}), r), npu::Error);
  EXPECT_EQ(g, before);
}

TEST(RebuildBodies, ComplexUnloweringTakesRowMajorOrder) {
  auto a = NdArray<int32_t>::from_vec({2, 3}, {1, 2, 3, 4, 5, 6});
  // After the swap the array is logically 3 by 2. The buffer must follow that logical order, 1, 4,
  // 2, 5, 3, 6, and not the order the values were first given in.
  a.permute_axes({1, 0});
  Buffer b = rebuild_buffer_from_array(std::move(a));
  EXPECT_EQ(std::vector<int32_t>(b.as_slice<int32_t>().begin(), b.as_slice<int32_t>().end()),
            (std::vector<int32_t>{1, 4, 2, 5, 3, 6}));
}

namespace {
// The alignment pads the last part: W=3 takes 4 slots at alignment 4 and 8 slots at alignment 8,
// so it also sets the distance between H rows.
BufferShape hw_buffer(uint64_t alignment) {
  return BufferShape{TaggedShape(), TaggedShape({AxisTagSize(AxisTag::label("H"), 2)}),
                     TaggedShape({AxisTagSize(AxisTag::label("W"), 3)}), alignment};
}
// One W axis with tail alignment 1 has no padding, so data must hold exactly size values.
Tensor projection_tensor(uint64_t size, std::vector<float> data) {
  ProjectionShape p;
  p.tail_shape = Projection({AxisDesc(size, 1, AxisTag::label_stride("W", 1))});
  p.tail_shape_alignment = 1;
  return Tensor::create(TensorShape(p), ElementType(), Storage::from_vec(std::move(data)));
}
}  // namespace

TEST(ProjectionData, UnlowerIntoAnotherAlignment) {
  // H=2 by W=3 with tails aligned to 4, moved to tails aligned to 8.
  Tensor t = Tensor::create(TensorShape(hw_buffer(4)), ElementType(),
                            Storage::from_vec<float>({0, 1, 2, -1, 10, 11, 12, -1}));
  // The target supplies only a shape; it is given no buffer, and the result lands in t.
  Tensor target;
  target.set_shape(TensorShape(hw_buffer(8)));
  t.unlower_into(target);
  ASSERT_TRUE(t.shape().is_projection());
  EXPECT_EQ(t.buffer().len(), 16u * 4);
  auto v = t.buffer().as_slice<float>();
  // Row 1 now starts at slot 8 instead of 4. Just the three real values of each row are checked,
  // not the padding.
  for (uint64_t h = 0; h < 2; ++h)
    for (uint64_t w = 0; w < 3; ++w) EXPECT_EQ(v[h * 8 + w], h * 10 + w);

  Tensor labeled = tensor_of<float>({2}, ElementType(), {1, 2});
  // A labeled tensor is refused by the projection calls, and the message carries its own shape
  // text.
  EXPECT_THROW(labeled.unlower_into(target), npu::Error);
  EXPECT_EQ(npu_utils::testing::error_of([&] { labeled.gather_projection({}); }), "tensor shape(" + labeled.shape().to_string() + ") should be a projection.");
}

TEST(ProjectionData, GatherScatterAndStridedCopy) {
  Tensor t = Tensor::create(TensorShape(hw_buffer(4)), ElementType(),
                            Storage::from_vec<float>({0, 1, 2, -1, 10, 11, 12, -1}));
  Tensor p = t;
  p.unlower_into(t);  // its own dense projection
  const std::vector<AxisTagSize> order{AxisTagSize(AxisTag::label("W"), 3), AxisTagSize(AxisTag::label("H"), 2)};
  // W is listed first and so varies slowest: for each w the values of h=0 and h=1 follow each
  // other, 0, 10, then 1, 11. The -1 padding is left out.
  Buffer dense = p.gather_projection(order);
  auto d = dense.as_slice<float>();
  EXPECT_EQ(std::vector<float>(d.begin(), d.end()), (std::vector<float>{0, 10, 1, 11, 2, 12}));
  Tensor q = Tensor::empty_like(p);
  // Scattering undoes the gather. Tails are still aligned to 4, so h=1, w=1 lands in slot 1 * 4 +
  // 1 = 5.
  q.scatter_projection(order, dense);
  EXPECT_EQ(q.buffer().as_slice<float>()[5], 11);
  EXPECT_THROW(p.gather_projection(std::vector<AxisTagSize>{AxisTagSize(AxisTag::label("C"), 1)}), npu::Error);

  // A transposing strided read; offsets past the source leave zeros.
  Tensor u = tensor_of<float>({2, 2}, ElementType(), {0, 0, 0, 0});
  // Element (i, j) reads source offset 1 + i + 2j, so the offsets are 1, 3, 2, 4. The source has
  // four values, so offset 4 is past its end.
  StridedShape s{{AxisTagSizeStride{AxisTag(), 2, 1}, AxisTagSizeStride{AxisTag(), 2, 2}}, 1};
  u.copy_from_strided(s, Buffer::from_slice<float>(std::vector<float>{9, 1, 2, 3}));
  EXPECT_EQ(u.view<float>().to_vec(), (std::vector<float>{1, 3, 2, 0}));
}

TEST(ProjectionData, TaggedAxisRewrites) {
  Tensor w = projection_tensor(5, {0, 1, 2, 3, 4});
  // Five values hold three windows of length 3, and (i, j) names value i + j. Windows overlap: (1,
  // 2) and (2, 1) are both value 3.
  w.window_tagged_axis(AxisTag::label_stride("W", 1), 3);
  auto [layout, offset] = w.shape().stride_shape();
  EXPECT_EQ(layout.dims, (std::vector<uint64_t>{3, 3}));
  EXPECT_EQ((w.view<float>()[{2, 2}]), 4);
  EXPECT_EQ((w.view<float>()[{1, 2}]), 3);

  Tensor s = projection_tensor(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Ten values in groups of 4 need three groups, rounded up. Position (2, 1) is value 2 * 4 + 1 =
  // 9, the last one present.
  s.split_tagged_axis(AxisTag::label_stride("W", 1), 4);
  EXPECT_EQ(s.shape().stride_shape().first.dims, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ((s.view<float>()[{2, 1}]), 9);

  Tensor missing = projection_tensor(2, {0, 1});
  const Tensor before = missing;
  // No axis carries the tag X, so the rewrite fails, and it must do so before touching the shape
  // or buffer.
  EXPECT_THROW(missing.window_tagged_axis(AxisTag::label("X"), 1), npu::Error);
  EXPECT_EQ(missing, before);
}
