// Tensor pad with its two fills, alignment pad, axis reversal, device images, and flip, pad,
// transpose and slice against plain index-by-index references on random arrays.
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "lowering_fixtures.h"
#include "npu_config/config.h"
#include "npu_utils/error_report.h"
#include "npu_utils/testing.h"

using namespace npu_ir_common;
using namespace lowering_test;
using npu_utils::testing::error_of;

namespace {
ElementType quantized(ElementKind k, double min, double max) {
  return ElementType(k, QuantizationInfo{{QuantizationParameter{min, max}}, {}});
}
}  // namespace

TEST(TensorPad, FillsTheLowestValueOrTheZeroEncoding) {
  // Shape [1] grown by one element on each side: the bytes of each new element.
  struct Row {
    ElementType type;
    std::vector<uint8_t> element;  // the kept element's bytes
    std::vector<uint8_t> lowest, zero;
  } rows[] = {
      {ElementType(), {0, 0, 0x80, 0x3F}, {0, 0, 0x80, 0xFF}, {0, 0, 0, 0}},
      {ElementType::new_uint8(128, 0.1), {7}, {0}, {128}},
      {ElementType::new_int8(-3, 0.1), {7}, {0x80}, {0xFD}},
      {quantized(ElementKind::Int32, -1, 1), {1, 0, 0, 0}, {0, 0, 0, 0x80}, {0, 0, 0, 0}},
      {ElementType(ElementKind::Int64), {1, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0x80}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {ElementType(ElementKind::Bfloat16), {0x80, 0x3F}, {0x80, 0xFF}, {0, 0}},
      {quantized(ElementKind::Int4Decoded, -16, -1), {3}, {0xF8}, {7}},  // zero point 8 limited to 7
      {ElementType(ElementKind::Float8e4m3), {0x38}, {0xFE}, {0}},
      {ElementType(ElementKind::Float8e5m2), {0x3C}, {0xFC}, {0}},
      {quantized(ElementKind::DoubleInt4, -11, 4), {0x21}, {0x88}, {0x33}},  // zero point 3
      {quantized(ElementKind::Int16, -1, 1), {5, 0}, {0, 0x80}, {0, 0}},
      {ElementType(ElementKind::Float16), {0, 0x3C}, {0, 0xFC}, {0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type.fmt_debug());
    for (bool lowest : {true, false}) {
      Tensor t = with_bytes(labeled({{Axis::Width, 1}}), r.type, r.element);
      t.pad({AxisPadding{AxisIndex(0), 1, 1}}, lowest);
      const auto& fill = lowest ? r.lowest : r.zero;
      std::vector<uint8_t> want = fill;
      want.insert(want.end(), r.element.begin(), r.element.end());
      want.insert(want.end(), fill.begin(), fill.end());
      EXPECT_EQ(bytes_of(t), want) << lowest;
      EXPECT_EQ(t.shape(), labeled({{Axis::Width, 3}}));
    }
  }
  // Packed Int4 pads through the unpacked values and stays packed: -8, 3, -8.
  Tensor packed = with_bytes(labeled({{Axis::Width, 1}}), quantized(ElementKind::Int4, -1, 1), {0x03});
  packed.pad({AxisPadding{AxisIndex(0), 1, 1}}, true);
  EXPECT_EQ(packed.element_type().kind(), ElementKind::Int4);
  EXPECT_EQ(bytes_of(packed), (std::vector<uint8_t>{0x38, 0x08}));
}

TEST(TensorPad, EntriesFormsAndFailures) {
  // [2, 3] padded on axis 1 by (1, 2): each row 0, the old row, 0, 0.
  Tensor t = i16_tensor(labeled({{Axis::Height, 2}, {Axis::Width, 3}}), {1, 2, 3, 4, 5, 6});
  Tensor shared = t;
  t.pad({AxisPadding{AxisIndex(1), 1, 2}}, false);
  EXPECT_EQ(elements<int16_t>(t), (std::vector<int16_t>{0, 1, 2, 3, 0, 0, 0, 4, 5, 6, 0, 0}));
  EXPECT_EQ(elements<int16_t>(shared), (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
  // A later entry for an axis replaces the earlier one; amounts never add up.
  Tensor twice = shared;
  twice.pad({AxisPadding{AxisIndex(0), 1, 1}, AxisPadding{AxisIndex(0), 2, 0}}, true);
  EXPECT_EQ(twice.shape().sizes(), (std::vector<uint64_t>{4, 3}));
  EXPECT_EQ(elements<int16_t>(twice)[0], INT16_MIN);
  // An empty sequence rewrites the same data into a buffer of its own.
  Tensor same = shared;
  same.pad(std::span<const AxisPadding>(), false);
  EXPECT_EQ(same, shared);
  EXPECT_FALSE(same.buffer().shares_storage_with(shared.buffer()));
  // Pairs per axis and sizes in lock step.
  Tensor pairs = shared;
  const std::pair<uint64_t, uint64_t> pp[] = {{0, 1}};
  pairs.pad_pairs(pp, false);
  EXPECT_EQ(pairs.shape().sizes(), (std::vector<uint64_t>{3, 3}));
  Tensor grown = i16_tensor(labeled({{Axis::Height, 1}, {Axis::Width, 3}}), {1, 2, 3});
  const uint64_t cur[] = {1, 3}, target[] = {2, 5};
  grown.pad_to_sizes(cur, target);
  EXPECT_EQ(elements<int16_t>(grown), (std::vector<int16_t>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0}));

  // Failures leave the tensor as it was.
  Tensor empty = i16_tensor(labeled({{Axis::Batch, 2}, {Axis::Height, 0}, {Axis::Width, 3}}), {});
  const Tensor before = empty;
  EXPECT_EQ(error_of([&] { empty.pad({AxisPadding{AxisIndex(2), 0, 1}}, false); }),
            "output shape ([2, 0, 4]) should be positive");
  EXPECT_EQ(empty, before);
  EXPECT_EQ(error_of([&] { empty.pad({AxisPadding{AxisIndex(3), 0, 1}}, false); }),
            "pad axis position(3) is out of range for 3 dimensions");
  EXPECT_EQ(empty, before);

  // A lowered activation keeps its aligned layout: the padded rows are laid out again.
  LoweredActivationShape la{AxisSizeMap{{Axis::Height, 2}, {Axis::Width, 3}}, 0, 4};
  Tensor low = Tensor::create(TensorShape(la), quantized(ElementKind::Int16, -1, 1),
                              Storage::from_vec(std::vector<int16_t>{1, 2, 3, 0, 4, 5, 6, 0}));
  low.pad({AxisPadding{AxisIndex(0), 0, 1}}, true);
  EXPECT_EQ(elements<int16_t>(low), (std::vector<int16_t>{1, 2, 3, 0, 4, 5, 6, 0, INT16_MIN, INT16_MIN, INT16_MIN, 0}));
}

TEST(TensorPad, AlignmentPad) {
  Tensor t = with_bytes(labeled({{Axis::Height, 1}, {Axis::Width, 5}}), ElementType::new_int8(-3, 0.1), {1, 2, 3, 4, 5});
  Tensor lowest = t;
  const std::pair<AxisIndex, uint64_t> by4[] = {{AxisIndex(1), 4}};
  t.pad_to_align(by4, false);
  EXPECT_EQ(bytes_of(t), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0xFD, 0xFD, 0xFD}));
  lowest.pad_to_align(by4, true);
  EXPECT_EQ(bytes_of(lowest), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0x80, 0x80, 0x80}));
  Tensor aligned = t;
  aligned.pad_to_align(by4, false);  // 8 is a multiple of 4
  EXPECT_EQ(aligned, t);
  // Fit: [4, 10] to [6, 8] keeps 8 per row and adds two rows of 0.0.
  std::vector<float> v(40);
  std::iota(v.begin(), v.end(), 1.0f);
  Tensor f = Tensor::create(labeled({{Axis::Height, 4}, {Axis::Width, 10}}), ElementType(), Storage::from_vec(v));
  const uint64_t extents[] = {6, 8};
  f.fit_to_sizes(extents);
  auto out = f.view<float>();
  EXPECT_EQ(out.shape(), (npu_utils::NdShape{6, 8}));
  EXPECT_EQ(out.at({3, 7}), 38.0f);
  EXPECT_EQ(out.at({5, 0}), 0.0f);
}

TEST(TensorSlice, PairedListsAndTheStartClamp) {
  // [2, 5]: axis 1 from 1, two elements, step 2 keeps positions 1 and 3; a start past the end
  // of axis 0 keeps its last row.
  Tensor t = i16_tensor(labeled({{Axis::Height, 2}, {Axis::Width, 5}}), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  const uint64_t starts[] = {7, 1}, sizes[] = {1, 2};
  const int64_t steps[] = {1, 2};
  t.slice_by(starts, sizes, steps);
  EXPECT_EQ(elements<int16_t>(t), (std::vector<int16_t>{6, 8}));
  Tensor u = i16_tensor(labeled({{Axis::Height, 2}, {Axis::Width, 5}}), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  const uint64_t one_start[] = {1}, one_size[] = {1, 3};
  u.slice_by(one_start, one_size);  // ends with the shorter list: axis 1 stays whole
  EXPECT_EQ(elements<int16_t>(u), (std::vector<int16_t>{5, 6, 7, 8, 9}));
}

TEST(TensorFlip, ReversesAlongAxes) {
  Tensor t = i16_tensor(labeled({{Axis::Height, 2}, {Axis::Width, 3}}), {1, 2, 3, 4, 5, 6});
  struct Row {
    std::vector<AxisIndex> axes;
    std::vector<int16_t> want;
  } rows[] = {
      {{}, {1, 2, 3, 4, 5, 6}},
      {{AxisIndex(1)}, {3, 2, 1, 6, 5, 4}},
      {{AxisIndex(0), AxisIndex(1)}, {6, 5, 4, 3, 2, 1}},
      {{AxisIndex(1), AxisIndex(1)}, {1, 2, 3, 4, 5, 6}},
  };
  for (const Row& r : rows) {
    Tensor u = t;
    u.flip_axes(r.axes);
    EXPECT_EQ(elements<int16_t>(u), r.want);
  }
  // Packed Int4 with an odd count is reversed and stays packed: 1, 2, -1 -> -1, 2, 1.
  Tensor p = with_bytes(labeled({{Axis::Width, 3}}), quantized(ElementKind::Int4, -1, 1), {0x21, 0x0F});
  p.flip_axes({AxisIndex(0)});
  EXPECT_EQ(bytes_of(p), (std::vector<uint8_t>{0x2F, 0x01}));
  Tensor before = t;
  EXPECT_EQ(error_of([&] { t.flip_axes({AxisIndex(2)}); }), "flip axis position(2) is out of range for 2 dimensions");
  EXPECT_EQ(t, before);
}

TEST(TensorDataOps, BoolIsRefusedEverywhereAndLeftAlone) {
  const Tensor b = with_bytes(labeled({{Axis::Height, 2}, {Axis::Width, 2}}), ElementType(ElementKind::Bool), {1, 0, 0, 1});
  const std::pair<AxisIndex, uint64_t> align[] = {{AxisIndex(0), 4}};
  const std::pair<uint64_t, uint64_t> pairs[] = {{1, 1}};
  const uint64_t sizes[] = {2, 2}, bigger[] = {3, 3};
  const std::vector<std::function<void(Tensor&)>> ops = {
      [](Tensor& t) { t.pad({AxisPadding{AxisIndex(0), 1, 0}}, true); },
      [&](Tensor& t) { t.pad_pairs(pairs, false); },
      [&](Tensor& t) { t.pad_to_sizes(sizes, bigger); },
      [&](Tensor& t) { t.pad_to_align(align, false); },
      [](Tensor& t) { t.flip_axes({AxisIndex(0)}); },
      [](Tensor& t) { t.slice({SliceSpec{0, 1, 0, 1}}); },
      [&](Tensor& t) { t.fit_to_sizes(bigger); },
      [](Tensor& t) { t.permute({1, 0}); },
      [](Tensor& t) { t.repeat_axis(AxisIndex(0), 2); },
  };
  for (size_t i = 0; i < ops.size(); ++i) {
    Tensor t = b;
    EXPECT_EQ(error_of([&] { ops[i](t); }), "not implemented") << i;
    EXPECT_EQ(t, b) << i;
  }
}

TEST(TensorBuffers, SetBufferKeepsWhatItWasGiven) {
  Tensor t = Tensor::create(labeled({{Axis::Height, 2}, {Axis::Width, 3}}), ElementType(), Buffer());
  EXPECT_EQ(error_of([&] { t.set_buffer(Buffer::allocate(20)); }).rfind("Invalid buffer length(20 B) != (24 B)", 0), 0u);
  EXPECT_EQ(t.buffer().len(), 20u);
  t.set_bytes(std::vector<uint8_t>(24, 1));
  EXPECT_EQ(t.buffer().len(), 24u);
  Tensor u = with_bytes(labeled({{Axis::Height, 2}, {Axis::Width, 3}}), ElementType::new_uint8(0, 1), std::vector<uint8_t>(6));
  auto a = npu_utils::NdArray<uint8_t>::from_vec({3, 2}, {1, 2, 3, 4, 5, 6});
  a.permute_axes({1, 0});
  u.set_array_u8(std::move(a));
  EXPECT_EQ(bytes_of(u), (std::vector<uint8_t>{1, 3, 5, 2, 4, 6}));
}

TEST(TensorBuffers, DramImagesLoseTheirSlicePadding) {
  npu_config::Config cfg{};
  cfg.num_slices = 4;
  cfg.size_dram_bulk = 64;
  std::vector<uint8_t> image(512);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  Tensor t = Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{400}), ElementType::new_uint8(0, 1), Buffer());
  Buffer full = Storage::from_vec(image);
  Tensor keeper;
  keeper.set_buffer_unchecked(full);
  t.set_dram_buffer_with(full, cfg);
  ASSERT_EQ(t.buffer().len(), 400u);
  for (uint64_t k = 0; k < 4; ++k)
    for (uint64_t i = 0; i < 100; ++i) ASSERT_EQ(bytes_of(t)[k * 100 + i], image[k * 128 + i]);
  EXPECT_EQ(keeper.buffer().len(), 512u);  // the other holder still has the whole image
  // A buffer of the exact size is adopted unchanged.
  Buffer exact = Storage::from_vec(std::vector<uint8_t>(400, 3));
  t.set_dram_buffer_with(exact, cfg);
  EXPECT_TRUE(t.buffer().shares_storage_with(exact));
  // Labeled shapes take any buffer; a wrong length is reported and stays installed.
  Tensor l = Tensor::create(labeled({{Axis::Width, 6}}), ElementType(), Buffer());
  EXPECT_EQ(error_of([&] { l.set_dram_buffer_with(Buffer::allocate(32), cfg); }).rfind("Invalid buffer length(32 B) != (24 B)", 0),
            0u);
  EXPECT_EQ(l.buffer().len(), 32u);
}

namespace {
// Plain references on row-major index lists: index -> linear offset.
uint64_t offset_of(const std::vector<uint64_t>& idx, const std::vector<uint64_t>& dims) {
  uint64_t o = 0;
  for (size_t k = 0; k < dims.size(); ++k) o = o * dims[k] + idx[k];
  return o;
}
template <class F>
void for_each_index(const std::vector<uint64_t>& dims, F&& f) {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;
  std::vector<uint64_t> idx(dims.size(), 0);
  for (uint64_t i = 0; i < n; ++i) {
    f(idx);
    for (size_t k = dims.size(); k-- > 0;)
      if (++idx[k] < dims[k]) break;
      else idx[k] = 0;
  }
}
}  // namespace

TEST(TensorDataOps, AgreeWithPlainReferencesOnRandomArrays) {
  std::mt19937 rng(45);
  const Axis labels[] = {Axis::Batch, Axis::Channel, Axis::Height, Axis::Width, Axis::Group};
  for (int round = 0; round < 60; ++round) {
    const size_t n = 1 + round % 5;
    std::vector<uint64_t> dims(n);
    AxisSizeMap map;
    for (size_t k = 0; k < n; ++k) {
      dims[k] = 1 + rng() % 4;
      map.insert(labels[k], dims[k]);
    }
    const TensorShape shape{LabeledShape(map)};
    uint64_t count = 1;
    for (uint64_t d : dims) count *= d;
    std::vector<int32_t> data(count);
    for (auto& x : data) x = static_cast<int32_t>(rng());
    const Tensor t = Tensor::create(shape, quantized(ElementKind::Int32, -1, 1), Storage::from_vec(data));
    const size_t axis = rng() % n;
    SCOPED_TRACE("round " + std::to_string(round));

    // flip along one axis
    Tensor f = t;
    f.flip_axes({AxisIndex(static_cast<uint8_t>(axis))});
    for_each_index(dims, [&](const std::vector<uint64_t>& idx) {
      auto src = idx;
      src[axis] = dims[axis] - 1 - idx[axis];
      ASSERT_EQ(elements<int32_t>(f)[offset_of(idx, dims)], data[offset_of(src, dims)]);
    });

    // pad one axis by (b, a) with the lowest fill
    const uint64_t b = rng() % 3, a = rng() % 3;
    Tensor p = t;
    p.pad({AxisPadding{AxisIndex(static_cast<uint8_t>(axis)), b, a}}, true);
    auto pdims = dims;
    pdims[axis] += b + a;
    for_each_index(pdims, [&](const std::vector<uint64_t>& idx) {
      const int32_t got = elements<int32_t>(p)[offset_of(idx, pdims)];
      if (idx[axis] < b || idx[axis] >= b + dims[axis]) {
        ASSERT_EQ(got, INT32_MIN);
      } else {
        auto src = idx;
        src[axis] -= b;
        ASSERT_EQ(got, data[offset_of(src, dims)]);
      }
    });

    // transpose by a random permutation
    std::vector<uint64_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    Tensor tr = t;
    tr.permute(perm);
    std::vector<uint64_t> tdims(n);
    for (size_t k = 0; k < n; ++k) tdims[k] = dims[perm[k]];
    for_each_index(tdims, [&](const std::vector<uint64_t>& idx) {
      std::vector<uint64_t> src(n);
      for (size_t k = 0; k < n; ++k) src[perm[k]] = idx[k];
      ASSERT_EQ(elements<int32_t>(tr)[offset_of(idx, tdims)], data[offset_of(src, dims)]);
    });

    // slice one axis: start (possibly past the end, clamped), a length that stays inside, step +-1 or +-2
    const int64_t step = (rng() % 2 ? 1 : -1) * static_cast<int64_t>(1 + rng() % 2);
    const uint64_t start = rng() % (dims[axis] + 2), first = std::min(start, dims[axis] - 1);
    const uint64_t room = step > 0 ? (dims[axis] - 1 - first) / step : first / static_cast<uint64_t>(-step);
    const uint64_t len = 1 + rng() % (room + 1);
    Tensor s = t;
    s.slice({SliceSpec{start, len, static_cast<uint8_t>(axis), step}});
    auto sdims = dims;
    sdims[axis] = len;
    for_each_index(sdims, [&](const std::vector<uint64_t>& idx) {
      auto src = idx;
      src[axis] = static_cast<uint64_t>(static_cast<int64_t>(first) + step * static_cast<int64_t>(idx[axis]));
      ASSERT_EQ(elements<int32_t>(s)[offset_of(idx, sdims)], data[offset_of(src, dims)]);
    });
  }
}

TEST(TensorConstruction, RefusalsCarryTheTensorsListing) {
  const TensorShape shape = labeled({{Axis::Height, 2}, {Axis::Width, 3}});
  try {
    Tensor::create(shape, ElementType(), Buffer::allocate(20));
    FAIL() << "accepted a 20-byte buffer for 24 bytes";
  } catch (const npu_utils::ErrorReport& r) {
    Tensor listed;
    listed.set_shape(shape);
    listed.set_buffer_unchecked(Buffer::allocate(20));
    ASSERT_EQ(r.chain().size(), 2u);
    EXPECT_EQ(r.chain()[0], listed.describe());
    EXPECT_EQ(r.root_message(), "Invalid buffer length(20 B) != (24 B) for " + shape.to_string() + " of f32");
  }
  // An empty buffer passes whatever the shape; zeros of a quantized type hold its zero point.
  EXPECT_NO_THROW(Tensor::create(shape, ElementType(), Buffer()));
  EXPECT_EQ(bytes_of(Tensor::zeros(shape, ElementType::new_uint8(7, 0.5))), std::vector<uint8_t>(6, 7));
  EXPECT_EQ(bytes_of(Tensor::zeros(shape, ElementType::new_double_int4(3, 0.5))), std::vector<uint8_t>(6, 0x33));
  EXPECT_EQ(Tensor::zeros(shape, ElementType()).view<float>().to_vec(), std::vector<float>(6, 0.0f));
  EXPECT_EQ(Tensor::from_shape(shape, ElementType::new_int8(1, 0.5)).buffer().len(), 0u);
}
