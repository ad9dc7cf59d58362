// Slice, reshape, axis repetition, fitting to sizes and diagonal expansion of tensor data.
#include <gtest/gtest.h>

#include "lowering_fixtures.h"
#include "npu_utils/testing.h"

using namespace npu_ir_common;
using namespace lowering_test;
using npu_utils::testing::error_of;
using npu_utils::testing::kNoError;

namespace {
// Each value is its position plus 10, so the kept values in a slice test show directly which
// positions were read.
Tensor row5() { return i16_tensor(labeled({{Axis::Width, 5}}), {10, 11, 12, 13, 14}); }
Tensor two_by_three() { return i16_tensor(labeled({{Axis::Height, 2}, {Axis::Width, 3}}), {1, 2, 3, 4, 5, 6}); }
Tensor bool_tensor() { return with_bytes(labeled({{Axis::Width, 2}}), ElementType(ElementKind::Bool), {1, 0}); }
}  // namespace

TEST(TensorSlice, OneRequestPerRow) {
  struct Row {
    // The rows give start, size, axis position and step in that order: {4, 3, 0, -2} reads
    // positions 4, 2 and 0 and keeps 14, 12, 10.
    SliceSpec spec;
    std::vector<int16_t> kept;
    std::string error;
  };
  const std::string too_big = "sliced size must be smaller or equal to original size";
  // The last position, start + (size - 1) * step, has to lie in 0 to 4: start 3, size 3, step 1
  // ends at 5, and start 1, size 3, step -1 ends at -1. A start of 9 is first pulled back to 4, so
  // size 2 with step -1 keeps positions 4 and 3.
  const Row rows[] = {
      {{4, 5, 0, -1}, {14, 13, 12, 11, 10}, kNoError},  // reversed
      {{0, 0, 0, 7}, {}, kNoError},                     // size 0 ignores start and step
      {{2, 3, 0, 1}, {12, 13, 14}, kNoError},
      {{4, 3, 0, -2}, {14, 12, 10}, kNoError},
      {{0, 6, 0, 1}, {}, too_big},
      {{9, 1, 0, 1}, {14}, kNoError},                   // a start past the end is the last position
      {{9, 2, 0, -1}, {14, 13}, kNoError},
      {{0, 2, 0, 0}, {}, "slice step should not be zero"},
      {{3, 3, 0, 1}, {}, "slice range(start: 3, size: 3, step: 1) leaves the dimension of size 5"},
      {{1, 3, 0, -1}, {}, "slice range(start: 1, size: 3, step: -1) leaves the dimension of size 5"},
      {{0, 1, 1, 1}, {}, "slice axis position(1) is out of range for 1 dimensions"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.spec.start) + "/" + std::to_string(r.spec.size) + "/" + std::to_string(r.spec.step));
    Tensor t = row5();
    // Taken before the call because slice changes the tensor in place; a refused request must
    // leave it equal to this copy.
    const Tensor before = t;
    EXPECT_EQ(error_of([&] { t.slice(r.spec); }), r.error);
    if (r.error != kNoError) {
      EXPECT_EQ(t, before);
      continue;
    }
    EXPECT_EQ(elements<int16_t>(t), r.kept);
    EXPECT_EQ(t.shape(), labeled({{Axis::Width, r.spec.size}}));
  }
  // Extent 6, start 1, size 3, step 2 keeps positions 1, 3, 5.
  Tensor six = i16_tensor(labeled({{Axis::Width, 6}}), {0, 1, 2, 3, 4, 5});
  six.slice(SliceSpec{1, 3, 0, 2});
  EXPECT_EQ(elements<int16_t>(six), (std::vector<int16_t>{1, 3, 5}));
}

TEST(TensorSlice, RequestFormsAndRepeatedPositions) {
  Tensor t = two_by_three();
  t.slice(std::optional<SliceSpec>());
  EXPECT_EQ(t, two_by_three());
  // The first request picks row 1, {4, 5, 6}. The last one reads positions 2 and 1 of the original
  // width and gives 6, 5; applied on top of the second request's 6, 5, 4 it would give 4, 5
  // instead.
  t.slice({SliceSpec{1, 1, 0, 1}, SliceSpec{2, 3, 1, -1}, SliceSpec{2, 2, 1, -1}});  // the later request wins
  EXPECT_EQ(elements<int16_t>(t), (std::vector<int16_t>{6, 5}));
  // Both requests are compared with the extent before the call.
  Tensor u = two_by_three();
  // Size 4 exceeds the original width of 3, and the valid request before it must not be applied
  // either.
  EXPECT_EQ(error_of([&] { u.slice({SliceSpec{0, 2, 1, 1}, SliceSpec{0, 4, 1, 1}}); }),
            "sliced size must be smaller or equal to original size");
  EXPECT_EQ(u, two_by_three());
  // The map form keeps the first sizes of each position in the range.
  Tensor v = two_by_three();
  // Positions 0 and 1 are Height and Width here, so row 0 is kept and cut to its first two values.
  v.slice(0, 2, AxisSizeMap{{Axis::Height, 1}, {Axis::Width, 2}});
  EXPECT_EQ(elements<int16_t>(v), (std::vector<int16_t>{1, 2}));
  EXPECT_EQ(error_of([&] { v.slice(0, 3, AxisSizeMap{{Axis::Height, 1}, {Axis::Width, 2}}); }).substr(0, 15),
            "slice position(");
  EXPECT_EQ(error_of([&] { bool_tensor().slice(SliceSpec{0, 1, 0, 1}); }), "not implemented");
}

TEST(TensorSlice, SharedStorageAndPackedAndPaddedLayouts) {
  Tensor t = two_by_three();
  const Tensor sharer = t;
  t.slice(SliceSpec{0, 1, 0, 1});
  EXPECT_EQ(sharer, two_by_three());  // the old storage is never written
  // Int4 is repacked two values per byte; Int4Decoded of the same values agrees.
  Tensor decoded = with_bytes(labeled({{Axis::Width, 5}}), any_type(ElementKind::Int4Decoded), {1, 2, 3, 0xF, 7});
  // The inner copy leaves decoded intact, so both forms can be sliced separately. Five values take
  // three packed bytes, which means the reversed order has to be built from values, not from whole
  // bytes.
  Tensor packed = Tensor(decoded).into_packed_int4();
  decoded.slice(SliceSpec{4, 5, 0, -1});
  packed.slice(SliceSpec{4, 5, 0, -1});
  EXPECT_EQ(bytes_of(decoded), (std::vector<uint8_t>{7, 0xF, 3, 2, 1}));
  EXPECT_EQ(std::move(decoded).into_packed_int4(), packed);
  // A lowered layout keeps its aligned tail: the buffer has the new buffer volume.
  Tensor l = with_bytes(lowered(1, 1, 1, 2, 1, 3, 4), any_type(ElementKind::Int8), {1, 2, 3, 0, 4, 5, 6, 0});
  // Position 5 is Width in the lowered axis order. The first stored row goes from {1, 2, 3, 0} to
  // {2, 3, 0, 0}, since width 2 still rounds up to 4.
  l.slice(SliceSpec{1, 2, 5, 1});
  EXPECT_EQ(bytes_of(l), (std::vector<uint8_t>{2, 3, 0, 0, 5, 6, 0, 0}));
}

TEST(TensorReshape, KeepsBytesAndNeedsEqualBufferVolume) {
  Tensor t = two_by_three();
  t.reshape(labeled({{Axis::Height, 3}, {Axis::Width, 2}}));
  EXPECT_EQ(elements<int16_t>(t), (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t.shape(), labeled({{Axis::Height, 3}, {Axis::Width, 2}}));
  // Equal volume (6) but a buffer volume of 8 in the aligned layout.
  const TensorShape padded = lowered(1, 1, 1, 2, 1, 3, 4);
  EXPECT_EQ(error_of([&] { t.reshape(padded); }),
            "invalid new shape(" + padded.to_string() + ") for " + t.shape().to_string());
  // The sizes of the padded shape multiply to 6, yet 8 elements fit it, because its two rows of
  // width 3 are stored as 4 each.
  Tensor eight = i16_tensor(labeled({{Axis::Width, 8}}), {0, 1, 2, 3, 4, 5, 6, 7});
  eight.reshape(padded);
  EXPECT_EQ(eight.shape(), padded);
}

TEST(TensorRepeatAxis, RepeatsTheWholeBlock) {
  Tensor rows = two_by_three();
  rows.repeat_axis(AxisIndex(0), 2);
  EXPECT_EQ(elements<int16_t>(rows), (std::vector<int16_t>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(rows.shape(), labeled({{Axis::Height, 4}, {Axis::Width, 3}}));
  Tensor cols = two_by_three();
  // A row is repeated as a block before the next row starts: 1, 2, 3, 1, 2, 3 and not 1, 1, 2, 2,
  // 3, 3.
  cols.repeat_axis(AxisIndex(1), 2);
  EXPECT_EQ(elements<int16_t>(cols), (std::vector<int16_t>{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));
  Tensor once = two_by_three();
  once.repeat_axis(AxisIndex(1), 1);
  EXPECT_EQ(once, two_by_three());
  // Int4 is repeated on its values and packed again.
  Tensor packed = with_bytes(labeled({{Axis::Width, 3}}), any_type(ElementKind::Int4), {0x21, 0x03});
  // Three values fill one and a half bytes. The fourth value, 1, lands in the unused upper half of
  // 0x03 and makes it 0x13; copying whole bytes would put a stray 0 into the sequence.
  packed.repeat_axis(AxisIndex(0), 2);
  EXPECT_EQ(bytes_of(packed), (std::vector<uint8_t>{0x21, 0x13, 0x32}));
  Tensor t = two_by_three();
  EXPECT_EQ(error_of([&] { t.repeat_axis(AxisIndex(0), 0); }), "repeat count should be at least 1");
  EXPECT_EQ(error_of([&] { t.repeat_axis(AxisIndex(2), 2); }), "repeat axis position(2) is out of range for 2 dimensions");
  EXPECT_EQ(t, two_by_three());
  EXPECT_EQ(error_of([&] { bool_tensor().repeat_axis(AxisIndex(0), 2); }), "not implemented");
}

TEST(TensorFitToSizes, CutsAndPadsWithTheZeroValue) {
  struct Row {
    ElementType et;
    std::vector<uint64_t> sizes, targets;
    std::vector<int16_t> expected;
  };
  const auto q16 = [](int32_t zp) {
    return ElementType(ElementKind::Int16,
                       QuantizationInfo{{QuantizationParameter::from_scale_and_zero_point(ElementKind::Int16, 0.5, zp)}, {}});
  };
  std::vector<int16_t> one_to_15(15);
  for (int i = 0; i < 15; ++i) one_to_15[i] = static_cast<int16_t>(i + 1);
  // The rows cover padding on both axes, a height cut together with width padding, and equal
  // sizes, where nothing may change.
  const Row rows[] = {
      {q16(-3), {3, 5}, {4, 8}, {1, 2, 3, 4, 5, -3, -3, -3, 6, 7, 8, 9, 10, -3, -3, -3, 11, 12, 13, 14, 15, -3, -3, -3,
                                 -3, -3, -3, -3, -3, -3, -3, -3}},
      {q16(0), {3, 5}, {2, 8}, {1, 2, 3, 4, 5, 0, 0, 0, 6, 7, 8, 9, 10, 0, 0, 0}},
      {q16(2), {3, 5}, {3, 5}, one_to_15},
  };
  for (const Row& r : rows) {
    Tensor t = Tensor::create(TensorShape::unlabeled_from_sizes(r.sizes), r.et, Storage::from_vec(one_to_15));
    t.fit_to_sizes(r.targets);
    EXPECT_EQ(t.shape().sizes(), r.targets);
    EXPECT_EQ(elements<int16_t>(t), r.expected);
  }
  // Int8 pads with its zero point, Float16 with 0.
  Tensor i8 = with_bytes(labeled({{Axis::Width, 1}}), ElementType::new_int8(-3, 0.1), {5});
  const uint64_t two[] = {2};
  i8.fit_to_sizes(two);
  EXPECT_EQ(elements<int8_t>(i8), (std::vector<int8_t>{5, -3}));
  Tensor f16 = with_bytes(labeled({{Axis::Width, 1}}), ElementType(ElementKind::Float16), {0x00, 0x3C});
  // The bytes 0x00, 0x3C are 1.0 stored low byte first, so the value survives and the added
  // element is two zero bytes.
  f16.fit_to_sizes(two);
  EXPECT_EQ(bytes_of(f16), (std::vector<uint8_t>{0x00, 0x3C, 0, 0}));

  Tensor t = two_by_three();
  const uint64_t three[] = {1, 2, 3};
  EXPECT_EQ(error_of([&] { t.fit_to_sizes(three); }), "number of dimensions should be 2.");
  Tensor empty = i16_tensor(labeled({{Axis::Height, 0}, {Axis::Width, 5}}), {});
  const uint64_t targets[] = {4, 8};
  // The message names [0, 8] and not the target [4, 8]: the width is dealt with while the height
  // is still 0.
  EXPECT_EQ(error_of([&] { empty.fit_to_sizes(targets); }), "output shape ([0, 8]) should be positive");
  // A failure after the cut leaves the tensor cut, not padded.
  Tensor wide = i16_tensor(labeled({{Axis::Height, 0}, {Axis::Width, 9}}), {});
  EXPECT_EQ(error_of([&] { wide.fit_to_sizes(targets); }), "output shape ([0, 8]) should be positive");
  // Width 9 was already cut to 8 when padding the empty height was refused, so after an error here
  // a caller can't count on an unchanged tensor, as it can in the slice tests.
  EXPECT_EQ(wide.shape(), labeled({{Axis::Height, 0}, {Axis::Width, 8}}));
}

TEST(TensorExpandDiagonal, KeepsTheDiagonal) {
  Tensor one = with_bytes(labeled({{Axis::Height, 1}, {Axis::Width, 1}}), ElementType::new_uint8(5, 0.1), {9});
  one.expand_diagonal(AxisIndex(0), AxisIndex(1), 3);
  EXPECT_EQ(bytes_of(one), (std::vector<uint8_t>{9, 5, 5, 5, 9, 5, 5, 5, 9}));
  Tensor t = two_by_three();
  // With a count of 1 the sizes stay 2 x 3; the elements at (0, 0) and (1, 1) survive and the rest
  // become the fill value 0.
  t.expand_diagonal(AxisIndex(0), AxisIndex(1), 1);
  EXPECT_EQ(elements<int16_t>(t), (std::vector<int16_t>{1, 0, 0, 0, 5, 0}));
  Tensor tiled = two_by_three();
  // The same axis given twice has no off-diagonal part, so nothing is filled and the result equals
  // repeat_axis on Width with count 2.
  tiled.expand_diagonal(AxisIndex(1), AxisIndex(1), 2);
  EXPECT_EQ(elements<int16_t>(tiled), (std::vector<int16_t>{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));
  // The ranges -1 to 1 and 0 to 2 lead to different zero points for the two rows, which leaves no
  // single fill value for the cells off the diagonal.
  const ElementType per_channel(ElementKind::Int8,
                                QuantizationInfo{{QuantizationParameter{-1.0, 1.0}, QuantizationParameter{0.0, 2.0}}, {AxisIndex(0)}});
  Tensor pc = with_bytes(labeled({{Axis::Height, 2}, {Axis::Width, 1}}), per_channel, {1, 2});
  EXPECT_EQ(error_of([&] { pc.expand_diagonal(AxisIndex(0), AxisIndex(1), 2); }), "all the zero-points should be the same");
  EXPECT_EQ(error_of([&] { bool_tensor().expand_diagonal(AxisIndex(0), AxisIndex(0), 2); }), "not implemented");
}
