// The layout family's labeled arms: slicing, transposition, permutation, padding and joining.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "layout_test_support.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/dense_codes.h"
#include "npu_executor_common/kernels/layout.h"
#include "npu_utils/cpu_level.h"
#include "npu_ir_common/element_values.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::calculate {
namespace {

using namespace npu_executor_common::testing;

TEST(Slice, StartsClampedAndStepsWalkBothWays) {
  struct Case {
    uint64_t offset;
    int64_t step;
    uint64_t size;
    std::vector<int32_t> want;
  };
  const std::vector<Case> cases = {
      {8, -2, 4, {8, 6, 4, 2}},
      {12, 1, 1, {9}},  // the start is clamped to the last index
      {1, 3, 3, {1, 4, 7}},
      {0, 1, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      // One element, whatever the step: ONNX models take one with a step of INT64_MAX.
      {3, std::numeric_limits<int64_t>::max(), 1, {3}},
      {3, -std::numeric_limits<int64_t>::max(), 1, {3}},
  };
  for (const Case& c : cases) {
    TensorMap map = map_of({tensor_of(labeled({{Axis::Width, 10}}), type_of(ElementKind::Int32), iota_of<int32_t>(10)),
                            shape_only(labeled({{Axis::Width, c.size}}), type_of(ElementKind::Int32))});
    npu_ir::op::Slice op{TensorIndex(0), TensorIndex(1), {c.offset}, {c.step}};
    EXPECT_EQ(values_of<int32_t>(calculate_arm(op, map)), c.want) << c.offset << " step " << c.step;
  }
}

TEST(Slice, SlicesLeadingAxesOnlyAndRefusesBadRequests) {
  // 2 x 3 x 4 (N, H, W); only two offsets and steps: the last axis stays whole.
  TensorMap map = map_of({tensor_of(labeled({{Axis::Batch, 2}, {Axis::Height, 3}, {Axis::Width, 4}}),
                                    type_of(ElementKind::Uint8), iota_of<uint8_t>(24)),
                          shape_only(labeled({{Axis::Batch, 1}, {Axis::Height, 2}, {Axis::Width, 4}}),
                                     type_of(ElementKind::Uint8))});
  npu_ir::op::Slice op{TensorIndex(0), TensorIndex(1), {1, 2}, {1, -1}};
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(op, map)), (std::vector<uint8_t>{20, 21, 22, 23, 16, 17, 18, 19}));
  // One channel of four-axis planes by a step of INT64_MAX (one element, as ONNX models ask for
  // it), forwards (the planes' block copy, whose walk stepped past INT64_MAX) and backwards.
  TensorMap planes = map_of({tensor_of(nchw(1, 2, 5, 2), type_of(ElementKind::Uint8), iota_of<uint8_t>(20)),
                             shape_only(nchw(1, 1, 2, 2), type_of(ElementKind::Uint8))});
  for (const int64_t step : {std::numeric_limits<int64_t>::max(), -std::numeric_limits<int64_t>::max()}) {
    const npu_ir::op::Slice one{TensorIndex(0), TensorIndex(1), {0, 1, 1, 0}, {1, step, 3, 1}};
    EXPECT_EQ(values_of<uint8_t>(calculate_arm(one, planes)), (std::vector<uint8_t>{12, 13, 18, 19})) << step;
  }

  TensorMap wide = map_of({tensor_of(labeled({{Axis::Width, 4}}), type_of(ElementKind::Uint8), iota_of<uint8_t>(4)),
                           shape_only(labeled({{Axis::Width, 5}}), type_of(ElementKind::Uint8))});
  EXPECT_EQ(error_of([&] { calculate_arm(npu_ir::op::Slice{TensorIndex(0), TensorIndex(1), {0}, {1}}, wide); }),
            "sliced size must be smaller or equal to original size");
  TensorMap two = map_of({tensor_of(labeled({{Axis::Width, 4}}), type_of(ElementKind::Uint8), iota_of<uint8_t>(4)),
                          shape_only(labeled({{Axis::Width, 2}}), type_of(ElementKind::Uint8))});
  // A zero step, and a last element past the axis, are refused rather than read out of range.
  EXPECT_NE(error_of([&] { calculate_arm(npu_ir::op::Slice{TensorIndex(0), TensorIndex(1), {0}, {0}}, two); }),
            npu_utils::testing::kNoError);
  EXPECT_NE(error_of([&] { calculate_arm(npu_ir::op::Slice{TensorIndex(0), TensorIndex(1), {2}, {2}}, two); }),
            npu_utils::testing::kNoError);
  EXPECT_EQ(error_of([&] { calculate_arm(npu_ir::op::Slice{TensorIndex(5), TensorIndex(1), {0}, {1}}, two); }),
            "no tensor exists for 5");
}

// A Slice of a tensor with an empty axis is empty on that axis (ONNX's window of no elements),
// whatever its offset; a window of elements there is refused.
TEST(Slice, AnEmptyAxisGivesAnEmptyWindow) {
  const auto map = [](uint64_t out_width) {
    return map_of({tensor_of(labeled({{Axis::Batch, 3}, {Axis::Width, 0}}), type_of(ElementKind::Uint8), std::vector<uint8_t>{}),
                   shape_only(labeled({{Axis::Batch, 2}, {Axis::Width, out_width}}), type_of(ElementKind::Uint8))});
  };
  for (const uint64_t offset : {0, 5}) {
    EXPECT_EQ(calculate_arm(npu_ir::op::Slice{TensorIndex(0), TensorIndex(1), {1, offset}, {1, -1}}, map(0)).len(), 0u);
  }
  EXPECT_EQ(error_of([&] { calculate_arm(npu_ir::op::Slice{TensorIndex(0), TensorIndex(1), {1, 0}, {1, 1}}, map(1)); }),
            "sliced size must be smaller or equal to original size");
}

// Plain reference: out at index j (output axis order) is in at the index that puts j's
// coordinates back in the input's axis order.
template <class T>
std::vector<T> transposed(const std::vector<T>& in, const std::vector<Axis>& in_axes, const std::vector<uint64_t>& sizes,
                          const std::vector<Axis>& out_axes) {
  const size_t n = in_axes.size();
  std::vector<size_t> src_of(n);  // output position -> input position
  for (size_t o = 0; o < n; ++o)
    src_of[o] = static_cast<size_t>(std::find(in_axes.begin(), in_axes.end(), out_axes[o]) - in_axes.begin());
  std::vector<uint64_t> in_strides(n, 1);
  for (size_t k = n; k-- > 1;) in_strides[k - 1] = in_strides[k] * sizes[k];
  std::vector<uint64_t> out_sizes(n);
  for (size_t o = 0; o < n; ++o) out_sizes[o] = sizes[src_of[o]];
  std::vector<T> out;
  std::vector<uint64_t> idx(n, 0);
  for (size_t count = 0; count < in.size(); ++count) {
    uint64_t off = 0;
    for (size_t o = 0; o < n; ++o) off += idx[o] * in_strides[src_of[o]];
    out.push_back(in[off]);
    for (size_t k = n; k-- > 0;) {
      if (++idx[k] < out_sizes[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

TEST(Transpose, AgreesWithAPlainReferenceOnRandomArrays) {
  std::mt19937 rng(7);
  const std::vector<Axis> labels = {Axis::Width, Axis::Height, Axis::Channel, Axis::Batch, Axis::Group};
  for (int round = 0; round < 60; ++round) {
    const size_t n = 1 + round % 5;
    std::vector<Axis> in_axes = labels;
    std::shuffle(in_axes.begin(), in_axes.end(), rng);
    in_axes.resize(n);
    std::vector<uint64_t> sizes(n);
    for (auto& s : sizes) s = 1 + rng() % 4;
    std::vector<Axis> out_axes = in_axes;
    std::shuffle(out_axes.begin(), out_axes.end(), rng);
    AxisSizes in_shape, out_shape;
    for (size_t k = 0; k < n; ++k) in_shape.push_back({in_axes[k], sizes[k]});
    for (size_t k = 0; k < n; ++k)
      out_shape.push_back({out_axes[k], sizes[std::find(in_axes.begin(), in_axes.end(), out_axes[k]) - in_axes.begin()]});
    size_t volume = 1;
    for (auto s : sizes) volume *= s;
    std::vector<float> values(volume);
    for (auto& v : values) v = static_cast<float>(rng() % 1000) - 500.0f;
    std::vector<int16_t> shorts(values.begin(), values.end());
    TensorMap map = map_of({tensor_of(labeled(in_shape), type_of(ElementKind::Float32), values),
                            shape_only(labeled(out_shape), type_of(ElementKind::Float32)),
                            tensor_of(labeled(in_shape), type_of(ElementKind::Int16), shorts)});
    EXPECT_EQ(values_of<float>(calculate_arm(npu_ir::op::Transpose{TensorIndex(0), TensorIndex(1)}, map)),
              transposed(values, in_axes, sizes, out_axes))
        << "round " << round;
    EXPECT_EQ(values_of<int16_t>(calculate_arm(npu_ir::op::Transpose{TensorIndex(2), TensorIndex(1)}, map)),
              transposed(shorts, in_axes, sizes, out_axes))
        << "round " << round;
  }
}

TEST(Permute, ReordersByPositionsAndRefusesAnUnfitList) {
  TensorMap map = map_of({tensor_of(labeled({{Axis::Height, 2}, {Axis::Width, 3}}), type_of(ElementKind::Int8),
                                    iota_of<int8_t>(6))});
  EXPECT_EQ(values_of<int8_t>(calculate_arm(npu_ir::op::Permute{TensorIndex(0), {1, 0}, TensorIndex(0)}, map)),
            (std::vector<int8_t>{0, 3, 1, 4, 2, 5}));
  EXPECT_NE(error_of([&] { calculate_arm(npu_ir::op::Permute{TensorIndex(0), {0, 0}, TensorIndex(0)}, map); }),
            npu_utils::testing::kNoError);
}

// A direct copy against the tensor's own operation at every storage width (1 to 8 bytes), over
// patterned bytes: `direct` gives the bytes or declines (nullopt), as `serves` says; `operation`
// changes a copy of the tensor in place.
template <class Direct, class Operation>
void expect_direct_copy(const TensorShape& shape, bool serves, Direct direct, Operation operation) {
  for (const ElementKind kind : {ElementKind::Int8, ElementKind::Int16, ElementKind::Float32, ElementKind::Int64}) {
    std::vector<uint8_t> data(shape.buffer_volume() * npu_ir_common::storage_width(kind));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    const Tensor t = tensor_of(shape, type_of(kind), data);
    const std::string what = shape.to_string() + " " + std::string(npu_ir_common::value_type_name(kind));
    const std::optional<Buffer> got = direct(t);
    ASSERT_EQ(got.has_value(), serves) << what;
    if (!got) continue;
    Tensor want = t;
    operation(want);
    EXPECT_EQ(values_of<uint8_t>(*got), values_of<uint8_t>(want.buffer())) << what;
  }
}

// The direct permutation gives the tensor's permute's bytes wherever it serves (labeled and
// unlabeled shapes, every storage width, ranks 1 to 4), and declines unfit lists and layouts.
TEST(Permute, TheDirectCopyGivesTheTensorsPermuteBytes) {
  using npu_ir_common::Axis;
  const struct {
    TensorShape shape;
    std::vector<uint64_t> perm;
    bool serves;
  } cases[] = {
      {sizes({16, 8}), {1, 0}, true},
      {sizes({1, 16, 8}), {0, 2, 1}, true},
      {sizes({2, 3, 4, 5}), {3, 1, 0, 2}, true},
      {sizes({7}), {0}, true},
      {labeled({{Axis::Height, 2}, {Axis::Width, 3}}), {1, 0}, true},
      {labeled({{Axis::Channel, 3}, {Axis::Height, 4}, {Axis::Width, 5}}), {2, 0, 1}, true},
      {sizes({2, 3}), {0, 0}, false},
      {sizes({2, 3}), {0}, false},
      {sizes({2, 3}), {0, 2}, false},
      {sizes({0, 3}), {1, 0}, false},
      {lowered(1, 1, 1, 2, 3, 4, 8), {0, 1, 2, 3, 4, 5}, false},
  };
  for (const auto& c : cases)
    expect_direct_copy(c.shape, c.serves, [&](const Tensor& t) { return kernels::permuted_row_major(t, c.perm); },
                       [&](Tensor& t) { t.permute(c.perm); });
}

// Moving the last axis to the front of the others (channels last to first: the byte split's
// vector steps of 32 and 16 positions for 2 to 8 channels, and the plain loop past them) gives the
// tensor's permute's bytes for every channel count and position count around a step.
TEST(Permute, TheSplitOfTheLastAxisGivesTheTensorsPermuteBytes) {
  struct Case {
    std::vector<uint64_t> sizes, perm;
  };
  std::vector<Case> cases = {{{1, 128, 128, 3}, {0, 3, 1, 2}}, {{2, 5, 7, 3}, {0, 3, 1, 2}}, {{6, 20, 3}, {2, 0, 1}},
                             {{3, 4, 17, 4}, {0, 1, 3, 2}}};
  for (uint64_t c : {1, 2, 3, 4, 5, 7, 8, 9})
    for (uint64_t positions : {1, 15, 16, 17, 31, 32, 33, 47, 48, 50, 64, 80})
      for (uint64_t outer : {1, 3}) cases.push_back({{outer, positions, c}, {0, 2, 1}});
  for (const Case& c : cases)
    expect_direct_copy(sizes(c.sizes), true, [&](const Tensor& t) { return kernels::permuted_row_major(t, c.perm); },
                       [&](Tensor& t) { t.permute(c.perm); });
}

// Quantize's codes and their split by channel in one pass, at every level, give convert_dense's
// codes and permuted_row_major's split of them: channel counts the vector steps take and not, runs
// of positions that end inside a step, outer blocks, floats near halves, NaN and infinities, both
// 8-bit types; other perms, sizes and types decline.
TEST(QuantizedSplit, GivesTheQuantizeAndPermuteBytesAtEveryLevel) {
  struct Case {
    std::vector<uint64_t> sizes, perm;
  };
  std::vector<Case> cases = {{{1, 64, 64, 3}, {0, 3, 1, 2}}, {{2, 33, 35, 3}, {0, 3, 1, 2}}, {{3, 1100, 4}, {0, 2, 1}},
                             {{5, 7, 2}, {2, 0, 1}}};
  for (uint64_t c : {1, 3, 9})
    for (uint64_t positions : {1, 31, 1024, 1025, 2079}) cases.push_back({{positions, c}, {1, 0}});
  const ElementType types[] = {npu_ir_common::ElementType::new_int8(-3, 0.031), npu_ir_common::ElementType::new_uint8(120, 0.0117)};
  for (const Case& c : cases) {
    uint64_t n = 1;
    for (uint64_t s : c.sizes) n *= s;
    std::vector<float> values(n);
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::uniform_real_distribution<float> real(-2.5f, 2.5f);
    for (uint64_t i = 0; i < n; ++i) values[i] = real(rng);
    for (uint64_t i = 0; i < n; i += 13) values[i] = (static_cast<float>(i % 200) - 100.5f) * 0.031f;  // near halves
    values[n / 2] = std::numeric_limits<float>::quiet_NaN();
    if (n > 2) values[1] = std::numeric_limits<float>::infinity(), values[n - 1] = -std::numeric_limits<float>::infinity();
    const Tensor input = tensor_of(sizes(c.sizes), type_of(ElementKind::Float32), values);
    for (const ElementType& type : types) {
      const Tensor codes_like = shape_only(sizes(c.sizes), type);
      Tensor codes = codes_like;
      codes.set_buffer(*kernels::convert_dense(input, codes_like));
      const Buffer want = *kernels::permuted_row_major(codes, c.perm);
      for (npu_utils::CpuLevel level : {npu_utils::CpuLevel::Portable, npu_utils::CpuLevel::Avx2, npu_utils::CpuLevel::Avx512}) {
        const auto got = kernels::quantized_split(input, codes_like, c.perm, level);
        ASSERT_TRUE(got) << c.sizes.size() << " axes of " << n;
        EXPECT_EQ(got->codes, codes.buffer()) << n << " level " << npu_utils::cpu_level_name(level);
        EXPECT_EQ(got->split, want) << n << " level " << npu_utils::cpu_level_name(level);
      }
    }
  }
  const Tensor input = tensor_of(sizes({2, 5, 3}), type_of(ElementKind::Float32), std::vector<float>(30, 0.5f));
  const ElementType i8 = npu_ir_common::ElementType::new_int8(0, 0.1);
  const struct {
    Tensor codes_like;
    std::vector<uint64_t> perm;
  } declined[] = {
      {shape_only(sizes({2, 5, 3}), i8), {1, 0, 2}},                              // the last axis stays last
      {shape_only(sizes({2, 5, 3}), i8), {0, 1}},                                 // no permutation of the axes
      {shape_only(sizes({2, 15}), i8), {1, 0}},                                   // other sizes
      {shape_only(sizes({2, 5, 3}), type_of(ElementKind::Int16)), {0, 2, 1}},     // not 8-bit codes
      {shape_only(sizes({2, 5, 3}), type_of(ElementKind::Float32)), {0, 2, 1}},  // not codes
  };
  for (const auto& d : declined)
    EXPECT_FALSE(kernels::quantized_split(input, d.codes_like, d.perm, npu_utils::CpuLevel::Avx2)) << d.perm.size();
  EXPECT_FALSE(kernels::quantized_split(shape_only(sizes({2, 5, 3}), type_of(ElementKind::Float32)),
                                        shape_only(sizes({2, 5, 3}), i8), std::vector<uint64_t>{0, 2, 1},
                                        npu_utils::CpuLevel::Avx2));  // no data
}

TEST(Pad, FillsWithTheZeroPointOrTheLowestValue) {
  const ElementType u8 = ElementType::new_uint8(7, 0.5);
  TensorMap map = map_of({tensor_of(labeled({{Axis::Height, 2}, {Axis::Width, 2}}), u8, std::vector<uint8_t>{1, 2, 3, 4}),
                          tensor_of(labeled({{Axis::Width, 2}}), type_of(ElementKind::Float32),
                                    std::vector<float>{1.5f, -2.0f})});
  npu_ir::op::Pad zero{TensorIndex(0), TensorIndex(0), {{1, 0}, {0, 1}}, npu_ir_common::PadValue::Zero};
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(zero, map)), (std::vector<uint8_t>{7, 7, 7, 1, 2, 7, 3, 4, 7}));
  npu_ir::op::Pad lowest{TensorIndex(0), TensorIndex(0), {{0, 0}, {1, 0}}, npu_ir_common::PadValue::Min};
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(lowest, map)), (std::vector<uint8_t>{0, 1, 2, 0, 3, 4}));
  npu_ir::op::Pad f32{TensorIndex(1), TensorIndex(1), {{1, 1}}, npu_ir_common::PadValue::Min};
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(values_of<float>(calculate_arm(f32, map)), (std::vector<float>{-inf, 1.5f, -2.0f, -inf}));
}

// The direct pad of dense 8-bit tensors gives the tensor's pad's bytes (ranks 1 to 4, labeled and
// unlabeled, fewer pairs than axes, both fills, per-tensor codes of both signs), and declines
// other element types, more pairs than axes and lowered shapes.
TEST(Pad, TheDirectCopyGivesTheTensorsPadBytes) {
  using npu_ir_common::Axis;
  using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
  const struct {
    TensorShape shape;
    Pairs pairs;
    bool serves;
  } cases[] = {
      {sizes({5}), {{2, 3}}, true},
      {sizes({1, 3, 16, 16}), {{0, 0}, {0, 0}, {1, 1}, {1, 1}}, true},
      {sizes({2, 3, 4, 5}), {{1, 0}, {0, 2}, {3, 1}, {0, 4}}, true},
      {sizes({2, 3, 4}), {{0, 1}}, true},
      {sizes({3, 4}), {}, true},
      {labeled({{Axis::Channel, 3}, {Axis::Height, 4}, {Axis::Width, 5}}), {{0, 0}, {2, 1}, {1, 2}}, true},
      {sizes({3, 4}), {{0, 0}, {1, 1}, {1, 1}}, false},
      {lowered(1, 1, 1, 2, 3, 4, 8), {{0, 0}, {1, 1}}, false},
  };
  for (const auto& c : cases)
    for (const ElementType& type : {ElementType::new_int8(-3, 0.5), ElementType::new_uint8(200, 0.1), type_of(ElementKind::Float32)})
      for (const bool lowest : {false, true}) {
        const bool is_byte = type.kind() != ElementKind::Float32;
        std::vector<uint8_t> data(c.shape.buffer_volume() * npu_ir_common::storage_width(type.kind()));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
        const Tensor t = tensor_of(c.shape, type, data);
        const std::string what = c.shape.to_string() + " " + type.fmt_display() + " " + std::to_string(lowest);
        const std::optional<Buffer> got = kernels::padded_row_major(t, c.pairs, lowest);
        ASSERT_EQ(got.has_value(), c.serves && is_byte) << what;
        if (!got) continue;
        Tensor want = t;
        want.pad_pairs(c.pairs, lowest);
        EXPECT_EQ(values_of<uint8_t>(*got), values_of<uint8_t>(want.buffer())) << what;
      }
}

TEST(Concatenation, ByteCopyTypedAndDequantizingPaths) {
  const ElementType f32(ElementKind::Float32);
  const auto a = iota_of<float>(6);
  std::vector<float> b(6);
  for (size_t i = 0; i < 6; ++i) b[i] = 100.0f + static_cast<float>(i);
  const auto s123 = labeled({{Axis::Batch, 1}, {Axis::Height, 2}, {Axis::Width, 3}});
  TensorMap map = map_of({tensor_of(s123, f32, a), tensor_of(s123, f32, b),
                          shape_only(labeled({{Axis::Batch, 1}, {Axis::Height, 4}, {Axis::Width, 3}}), f32),
                          shape_only(labeled({{Axis::Batch, 1}, {Axis::Height, 2}, {Axis::Width, 6}}), f32)});
  // At position 1 the bytes follow each other.
  std::vector<float> stacked = a;
  stacked.insert(stacked.end(), b.begin(), b.end());
  EXPECT_EQ(values_of<float>(calculate_arm(
                npu_ir::op::Concatenation{{TensorIndex(0), TensorIndex(1)}, TensorIndex(2), AxisIndex(1)}, map)),
            stacked);
  // At position 2 each row is a row of the first input followed by the second's.
  EXPECT_EQ(values_of<float>(calculate_arm(
                npu_ir::op::LowLevelConcatenation{{TensorIndex(0), TensorIndex(1)}, TensorIndex(3), AxisIndex(2)}, map)),
            (std::vector<float>{0, 1, 2, 100, 101, 102, 3, 4, 5, 103, 104, 105}));
}

// The byte copy's result is left unfilled: what the inputs do not cover must still read 0, even
// in a block the thread's cache hands back holding an earlier result's bytes.
TEST(Concatenation, ByteCopyZeroesWhatTheInputsLeave) {
  const ElementType f32(ElementKind::Float32);
  const std::vector<float> ones(8, 1.0f);
  const Tensor part = tensor_of(sizes({1, 4}), f32, std::vector<float>(ones.begin(), ones.begin() + 4));
  for (int round = 0; round < 2; ++round) {
    (void)kernels::concatenate({part, part}, sizes({1, 8}), f32, AxisIndex(1));
    EXPECT_EQ(values_of<float>(kernels::concatenate({part}, sizes({1, 8}), f32, AxisIndex(1)).buffer()),
              (std::vector<float>{1, 1, 1, 1, 0, 0, 0, 0}));
  }
}

TEST(Concatenation, QuantizedInputsAreRequantizedWithTheOutputsParameters) {
  // Values: first input 2 x (q - 0) with scale 0.5 -> 1, 2; second (q - 10) x 0.25 -> 1, 2.5.
  const ElementType in_a = ElementType::new_int8(0, 0.5);
  const ElementType in_b = ElementType::new_int8(10, 0.25);
  const ElementType out = ElementType::new_int8(-4, 0.5);  // q = v / 0.5 - 4
  TensorMap map = map_of({tensor_of(labeled({{Axis::Width, 2}}), in_a, std::vector<int8_t>{2, 4}),
                          tensor_of(labeled({{Axis::Width, 2}}), in_b, std::vector<int8_t>{14, 20}),
                          shape_only(labeled({{Axis::Width, 4}}), out)});
  EXPECT_EQ(values_of<int8_t>(calculate_arm(
                npu_ir::op::Concatenation{{TensorIndex(0), TensorIndex(1)}, TensorIndex(2), AxisIndex(0)}, map)),
            (std::vector<int8_t>{-2, 0, -2, 1}));
}

// The row copies give Tensor::slice's bytes wherever they serve (labeled and unlabeled shapes,
// storage widths 1 to 8, prime and unit sizes, whole and cut inner axes, a clamped start) and
// decline steps other than 1, empty results and layouts that are not row-major.
TEST(Slice, TheRowCopiesGiveTheTensorsSliceBytes) {
  using npu_ir_common::SliceSpec;
  const struct {
    TensorShape shape;
    std::vector<SliceSpec> specs;
    bool serves;
  } cases[] = {
      {sizes({1, 8, 7, 5}), {{0, 1, 0, 1}, {2, 4, 1, 1}}, true},
      {sizes({1, 8, 7, 5}), {{1, 3, 2, 1}}, true},
      {sizes({1, 8, 7, 5}), {{4, 1, 3, 1}}, true},
      {sizes({3, 1, 13}), {{1, 2, 0, 1}, {12, 1, 2, 1}}, true},  // the start clamped to the last
      {sizes({2, 3, 4, 5}), {{1, 1, 0, 1}, {1, 2, 1, 1}, {0, 4, 2, 1}, {1, 3, 3, 1}}, true},
      {sizes({17}), {{5, 11, 0, 1}}, true},
      {sizes({1}), {{0, 1, 0, 1}}, true},
      {labeled({{Axis::Channel, 6}, {Axis::Height, 3}, {Axis::Width, 2}}), {{2, 3, 0, 1}}, true},
      {sizes({2, 6}), {{0, 3, 1, 2}}, false},
      {sizes({2, 6}), {{0, 0, 1, 1}}, false},
      {sizes({2, 6}), {{4, 3, 1, 1}}, false},
      {lowered(1, 1, 1, 2, 3, 4, 8), {{0, 1, 0, 1}}, false},
  };
  for (const auto& c : cases)
    expect_direct_copy(c.shape, c.serves, [&](const Tensor& t) { return kernels::slice_rows(t, c.specs); },
                       [&](Tensor& t) { t.slice(std::span<const SliceSpec>(c.specs)); });
}

// The general path's bytes, worked out from the public conversions: every input's values as
// doubles, joined in row-major order along `axis`, quantized (or stored) into the result.
std::vector<uint8_t> joined_reference(const std::vector<Tensor>& inputs, const TensorShape& shape, const ElementType& et,
                                      size_t axis) {
  const std::vector<uint64_t> out_sizes = shape.sizes();
  uint64_t outer = 1;
  for (size_t k = 0; k < axis; ++k) outer *= out_sizes[k];
  std::vector<std::vector<double>> values;
  for (const Tensor& t : inputs) {
    const auto a = t.to_f64_array();
    values.push_back(a.view().to_vec());
  }
  std::vector<double> joined;
  for (uint64_t o = 0; o < outer; ++o)
    for (size_t i = 0; i < inputs.size(); ++i) {
      const uint64_t run = values[i].size() / outer;
      joined.insert(joined.end(), values[i].begin() + static_cast<std::ptrdiff_t>(o * run),
                    values[i].begin() + static_cast<std::ptrdiff_t>((o + 1) * run));
    }
  Tensor result = Tensor::create(shape, et, Buffer());
  result.set_f64_array(npu_utils::NdArray<double>::from_vec(out_sizes, std::move(joined)));
  return values_of<uint8_t>(result.buffer());
}

// Row copies along every axis, of one to three inputs of 8-bit codes with their own parameters
// (the same as the result's, others, Int8 beside Uint8, codes past the result's range) and of
// floats, at unit and prime sizes: the bytes of the doubles' join.
TEST(Concatenation, RowCopiesGiveTheGeneralPathsBytes) {
  const ElementType result_u8 = ElementType::new_uint8(3, 0.05), result_i8 = ElementType::new_int8(-7, 0.02);
  const std::vector<std::vector<ElementType>> type_sets = {
      {result_u8, result_u8},
      {result_u8, ElementType::new_uint8(128, 0.013), ElementType::new_int8(0, 0.1)},
      {ElementType::new_int8(5, 0.004)},
  };
  const std::vector<std::vector<uint64_t>> shapes = {{1, 3, 5, 7}, {2, 1, 13}, {11}, {1, 1, 1, 1}};
  std::mt19937 rng(5);
  for (const auto& base : shapes)
    for (size_t axis = 0; axis < base.size(); ++axis)
      for (const auto& types : type_sets)
        for (const ElementType& out_type : {result_u8, result_i8}) {
          std::vector<Tensor> inputs;
          std::vector<uint64_t> out_sizes = base;
          out_sizes[axis] = 0;
          for (size_t i = 0; i < types.size(); ++i) {
            std::vector<uint64_t> s = base;
            s[axis] = base[axis] + i;
            out_sizes[axis] += s[axis];
            std::vector<uint8_t> codes(npu_utils::nd_volume(s));
            for (uint8_t& c : codes) c = static_cast<uint8_t>(rng());
            inputs.push_back(tensor_of(sizes(s), types[i], codes));
          }
          const TensorShape shape = sizes(out_sizes);
          const Tensor got = kernels::concatenate(inputs, shape, out_type, AxisIndex(static_cast<uint8_t>(axis)));
          EXPECT_EQ(values_of<uint8_t>(got.buffer()), joined_reference(inputs, shape, out_type, axis))
              << shape.to_string() << " axis " << axis << " inputs " << types.size();
        }
  // Floats are joined as stored.
  const ElementType f32(ElementKind::Float32);
  const std::vector<Tensor> floats = {tensor_of(sizes({2, 3}), f32, iota_of<float>(6)),
                                      tensor_of(sizes({2, 1}), f32, std::vector<float>{-1.5f, 2.5f})};
  EXPECT_EQ(values_of<float>(kernels::concatenate(floats, sizes({2, 4}), f32, AxisIndex(1)).buffer()),
            (std::vector<float>{0, 1, 2, -1.5f, 3, 4, 5, 2.5f}));
}

TEST(Concatenation, PackedFourBitInputsTakeOnlyTheByteCopyPath) {
  const ElementType i4 = ElementType::new_int4(0, 1.0);
  const std::vector<uint8_t> bytes = {0x21, 0x43, 0x65, 0x07};  // 2 x 4 values
  TensorMap map = map_of({tensor_of(labeled({{Axis::Height, 2}, {Axis::Width, 4}}), i4, bytes),
                          shape_only(labeled({{Axis::Height, 4}, {Axis::Width, 4}}), i4),
                          shape_only(labeled({{Axis::Height, 2}, {Axis::Width, 8}}), i4),
                          tensor_of(labeled({{Axis::Height, 1}, {Axis::Width, 3}}), i4, std::vector<uint8_t>{0x21, 0x03}),
                          shape_only(labeled({{Axis::Height, 1}, {Axis::Width, 6}}), i4)});
  std::vector<uint8_t> twice = bytes;
  twice.insert(twice.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(values_of<uint8_t>(calculate_arm(
                npu_ir::op::Concatenation{{TensorIndex(0), TensorIndex(0)}, TensorIndex(1), AxisIndex(0)}, map)),
            twice);
  EXPECT_EQ(error_of([&] {
              calculate_arm(npu_ir::op::Concatenation{{TensorIndex(0), TensorIndex(0)}, TensorIndex(2), AxisIndex(1)}, map);
            }),
            "not implemented: concatenate for i4");
  EXPECT_EQ(error_of([&] {
              calculate_arm(npu_ir::op::Concatenation{{TensorIndex(3), TensorIndex(3)}, TensorIndex(4), AxisIndex(1)}, map);
            }),
            "failed to write whole buffer");
}

}  // namespace
}  // namespace npu_executor_common::calculate
