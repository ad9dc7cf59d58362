// The partition engine of the lowered window operators: on lowered data it gives what the plain
// kernels give on the unlowered rows of each height partition, whatever the in-slice order,
// the alignment padding or the number of workers; and its failures.
#include "npu_executor_common/kernels/lowered.h"
#include "npu_executor_common/kernels/conv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>

#include "lowered_testing.h"
#include "npu_alu/alu.h"
#include "npu_alu/convolution.h"
#include "npu_alu/tensor.h"
#include "npu_utils/log.h"
#include "npu_utils/parallel.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::kernels {
namespace {

using npu_ir_common::Axis;
using npu_ir_common::AxisSizeMap;
using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::HeightWidth;
using npu_ir_common::LabeledShape;
using npu_ir_common::LoweredActivationShape;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using npu_utils::testing::error_of;
using testing::Body;
using testing::lowered_element_type;
using bf16 = npu_alu::bf16;
using u64 = std::uint64_t;

template <class T>
T random_value(std::mt19937& rng) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(std::uniform_int_distribution<int>(std::numeric_limits<T>::min(), std::numeric_limits<T>::max())(rng));
  } else {
    const float v = static_cast<float>(std::uniform_int_distribution<int>(-64, 64)(rng)) / 16.0f;
    if constexpr (std::is_same_v<T, bf16>) {
      return bf16::from_f32(v);
    } else {
      return v;
    }
  }
}

template <class T>
NdArray<T> random_array(NdShape shape, std::mt19937& rng) {
  return NdArray<T>::from_fn(std::move(shape), [&](const NdShape&) { return random_value<T>(rng); });
}

template <class T>
Buffer buffer_of(const NdArray<T>& a) {
  const std::vector<T> v = a.view().to_vec();
  return Buffer::from_slice(std::span<const T>(v));
}

template <class T>
std::vector<std::uint8_t> bytes_of(const NdArray<T>& a) {
  const std::vector<T> v = a.view().to_vec();
  std::vector<std::uint8_t> out(v.size() * sizeof(T));
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// An activation of the standard layout: Height partitions of `rows` rows, Channel innermost
// (hwc) or Width innermost, the innermost axis aligned to 8.
LoweredActivationShape lowered_shape(u64 n, u64 ho, u64 co, u64 rows, u64 w, u64 c, bool hwc) {
  AxisSizeMap map = hwc ? AxisSizeMap{{Axis::Batch, n}, {Axis::HeightOuter, ho}, {Axis::ChannelOuter, co},
                                      {Axis::Height, rows}, {Axis::Width, w}, {Axis::Channel, c}}
                        : AxisSizeMap{{Axis::Batch, n}, {Axis::HeightOuter, ho}, {Axis::ChannelOuter, co},
                                      {Axis::Height, rows}, {Axis::Channel, c}, {Axis::Width, w}};
  return LoweredActivationShape{std::move(map), 3, 8};
}

// One random case: sizes, the body's parameters, and its plain evaluation on an [N, H, W, C]
// array of partition rows padded by (left, right) columns of `pad`.
struct Case {
  u64 n, ho, co, rows, w, c, kh, kw, groups, oc;
  HeightWidth stride, dilation;
  std::pair<u64, u64> padding;
  bool in_hwc, out_hwc;
};

Case random_case(std::mt19937& rng, Body body) {
  Case k{};
  auto pick = [&](u64 lo, u64 hi) { return lo + rng() % (hi - lo + 1); };
  k.n = pick(1, 2), k.ho = pick(1, 3), k.co = pick(1, 2), k.c = pick(1, 5), k.kh = pick(1, 3), k.kw = pick(1, 3);
  k.stride = {pick(1, 2), pick(1, 2)};
  k.dilation = {pick(1, 2), pick(1, 2)};
  k.padding = {pick(0, 2), pick(0, 2)};
  k.rows = (k.kh - 1) * k.dilation.height + 1 + pick(0, 3);
  k.w = (k.kw - 1) * k.dilation.width + 1 + pick(0, 4);
  k.in_hwc = rng() % 2, k.out_hwc = rng() % 2;
  const u64 channels = k.co * k.c;
  k.groups = body == Body::Conv && channels % 2 == 0 && rng() % 2 ? 2 : 1;
  // With two groups, sometimes one channel past the last whole group (it stays 0).
  k.oc = body == Body::Conv ? k.groups * pick(1, 3) + (k.groups == 2 ? rng() % 2 : 0) : channels;
  return k;
}

template <class T>
T pad_value() {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(lowered_element_type<T>().zero_point());
  } else {
    return T{};
  }
}

template <class T>
float as_float(T v) {
  if constexpr (std::is_same_v<T, bf16>) {
    return v.to_f32();
  } else {
    return static_cast<float>(v);
  }
}

// The plain window maximum of an [N, H, W, C] array (kernel adjacent, dilation in the sizes only).
template <class T>
NdArray<T> plain_max_pool(const NdArray<T>& in, const Case& k) {
  const NdShape& s = in.shape();
  const u64 oh = (s[1] - ((k.kh - 1) * k.dilation.height + 1)) / k.stride.height + 1;
  const u64 ow = (s[2] - ((k.kw - 1) * k.dilation.width + 1)) / k.stride.width + 1;
  return NdArray<T>::from_fn(NdShape{s[0], oh, ow, s[3]}, [&](const NdShape& at) {
    T best = in[{at[0], at[1] * k.stride.height, at[2] * k.stride.width, at[3]}];
    for (u64 i = 0; i < k.kh; ++i)
      for (u64 j = 0; j < k.kw; ++j) {
        const T v = in[{at[0], at[1] * k.stride.height + i, at[2] * k.stride.width + j, at[3]}];
        if (as_float(v) > as_float(best)) best = v;
      }
    return best;
  });
}

template <class T>
struct Operands {
  NdArray<T> filter;
  NdArray<std::int32_t> qbias;
  NdArray<T> fbias;
  npu_alu::ConvRequantParams params;
};

template <class T>
Operands<T> random_operands(const Case& k, Body body, std::mt19937& rng) {
  Operands<T> o;
  const u64 channels = k.co * k.c;
  o.filter = body == Body::Depthwise ? random_array<T>({k.kh, k.kw, channels}, rng)
                                     : random_array<T>({k.oc, k.kh, k.kw, channels / k.groups}, rng);
  o.qbias = NdArray<std::int32_t>::from_fn({k.oc}, [&](const NdShape&) { return static_cast<std::int32_t>(rng() % 20001) - 10000; });
  o.fbias = random_array<T>({k.oc}, rng);
  std::vector<double> scales;
  std::vector<std::int32_t> zps;
  for (u64 c = 0; c < k.oc; ++c) {
    scales.push_back(0.5 + static_cast<double>(rng() % 100) / 50.0);
    zps.push_back(static_cast<std::int32_t>(rng() % 7) - 3);
  }
  if constexpr (std::is_integral_v<T>) o.params = npu_alu::ConvRequantParams(scales, pad_value<T>(), zps, 5, 0.004, 1.0);
  return o;
}

template <class T>
PartitionOperation<T> operation_of(const Case& k, Body body, const Operands<T>& o) {
  if (body == Body::MaxPool) return max_pool_partition<T>({k.kh, k.kw}, k.stride, k.dilation);
  if constexpr (std::is_integral_v<T>) {
    return quantized_conv_partition<T>(o.params, o.filter, o.qbias, k.stride, k.dilation.height, k.dilation.width,
                                       k.groups, body == Body::Depthwise);
  } else {
    return float_conv_partition<T>(o.filter, o.fbias, k.stride, k.dilation.height, k.dilation.width,
                                   body == Body::Depthwise);
  }
}

// The plain kernel on one padded [1, rows, columns, C] partition.
template <class T>
NdArray<T> plain(const NdArray<T>& padded, const Case& k, Body body, const Operands<T>& o) {
  if (body == Body::MaxPool) return plain_max_pool(padded, k);
  if constexpr (std::is_integral_v<T>) {
    if (body == Body::Depthwise)
      return npu_alu::depthwise_conv2d_quantized<T>(o.params, padded.view(), o.filter.view(), o.qbias.view(), k.stride.height,
                                                    k.stride.width, k.dilation.height, k.dilation.width, 1);
    return npu_alu::quantized_grouped_conv2d<T>(o.params, padded.view(), o.filter.view(), o.qbias.view(), k.stride.height,
                                                k.stride.width, k.dilation.height, k.dilation.width, k.groups);
  } else {
    if (body == Body::Depthwise)
      return npu_alu::alu::depthwise_conv2d<T>(padded.view(), o.filter.view(), o.fbias.view(), k.stride.height,
                                               k.stride.width, k.dilation.height, k.dilation.width);
    return npu_alu::alu::conv2d<T>(padded.view(), o.filter.view(), o.fbias.view(), k.stride.height, k.stride.width,
                                   k.dilation.height, k.dilation.width);
  }
}

// One case through the engine with 1, 2 and 8 workers against the plain kernels.
template <class T>
void check_case(const Case& k, Body body, std::mt19937& rng) {
  {
    const u64 channels = k.co * k.c, height = k.ho * k.rows;
    const NdArray<T> image = random_array<T>({k.n, height, k.w, channels}, rng);
    Tensor input = Tensor::create(TensorShape(LabeledShape::from_four_sizes(k.n, height, k.w, channels)),
                                  lowered_element_type<T>(), buffer_of(image));
    input.lower(lowered_shape(k.n, k.ho, k.co, k.rows, k.w, k.c, k.in_hwc));
    const Operands<T> o = random_operands<T>(k, body, rng);

    // The reference: every partition's rows alone, padded by columns of real zero.
    const u64 padded_w = k.padding.first + k.w + k.padding.second;
    const u64 oh = (k.rows - ((k.kh - 1) * k.dilation.height + 1)) / k.stride.height + 1;
    const u64 ow = (padded_w - ((k.kw - 1) * k.dilation.width + 1)) / k.stride.width + 1;
    NdArray<T> want({k.n, k.ho * oh, ow, k.oc}, T{});
    for (u64 b = 0; b < k.n; ++b)
      for (u64 p = 0; p < k.ho; ++p) {
        const NdArray<T> padded = NdArray<T>::from_fn({1, k.rows, padded_w, channels}, [&](const NdShape& at) {
          const u64 x = at[2];
          if (x < k.padding.first || x >= k.padding.first + k.w) return pad_value<T>();
          return image[{b, p * k.rows + at[1], x - k.padding.first, at[3]}];
        });
        const NdArray<T> part = plain<T>(padded, k, body, o);
        part.view().for_each_indexed([&](const NdShape& at, const T& v) { want[{b, p * oh + at[1], at[2], at[3]}] = v; });
      }

    const LoweredActivationShape out_layout = lowered_shape(k.n, k.ho, 1, oh, ow, k.oc, k.out_hwc);
    std::vector<std::uint8_t> first;
    for (std::size_t workers : {1, 2, 8}) {
      Buffer out;
      npu_utils::parallel::with_workers(workers, [&] {
        out = calculate_per_height_partition<T>(input, out_layout, lowered_element_type<T>(), k.padding, pad_value<T>(),
                                                operation_of<T>(k, body, o));
      });
      // The quantized convolution's batched road (one engine call over all partitions where no
      // sum can overflow) gives the per-partition road's bytes.
      if constexpr (std::is_integral_v<T>) {
        if (body == Body::Conv) {
          Buffer batched;
          npu_utils::parallel::with_workers(workers, [&] {
            batched = quantized_conv_per_height_partition<T>(input, out_layout, lowered_element_type<T>(), k.padding,
                                                             pad_value<T>(), o.params, o.filter, o.qbias, k.stride,
                                                             k.dilation.height, k.dilation.width, k.groups);
          });
          EXPECT_EQ(std::vector<std::uint8_t>(batched.as_bytes().begin(), batched.as_bytes().end()),
                    std::vector<std::uint8_t>(out.as_bytes().begin(), out.as_bytes().end()));
        }
      }
      Tensor result = Tensor::create(TensorShape(out_layout), lowered_element_type<T>(), out);
      if (workers == 1) {
        first.assign(out.as_bytes().begin(), out.as_bytes().end());
      } else {
        EXPECT_EQ(std::vector<std::uint8_t>(out.as_bytes().begin(), out.as_bytes().end()), first) << workers << " workers";
      }
      result.unlower(TensorShape(LabeledShape::from_four_sizes(k.n, k.ho * oh, ow, k.oc)));
      const auto got = result.buffer().as_bytes();
      ASSERT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), bytes_of(want));
    }
  }
}

template <class T>
void check_engine(Body body, std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 25; ++i) {
    Case k = random_case(rng, body);
    if constexpr (!std::is_integral_v<T>) k.groups = 1;  // the float reference has one group
    SCOPED_TRACE("case " + std::to_string(i));
    check_case<T>(k, body, rng);
  }
}

TEST(LoweredWindowEngine, EqualsThePlainKernelsOnTheUnloweredPartitions) {
  std::uint32_t seed = 1;
  for (Body body : {Body::Conv, Body::Depthwise, Body::MaxPool}) {
    SCOPED_TRACE(static_cast<int>(body));
    check_engine<std::int8_t>(body, seed++);
    check_engine<std::uint8_t>(body, seed++);
    check_engine<float>(body, seed++);
    check_engine<bf16>(body, seed++);
  }
}

// One channel partition of C channels, Channel innermost; `rows` per height partition.
Tensor lowered_tensor(const NdArray<std::int8_t>& image, u64 ho, const ElementType& et) {
  const NdShape& s = image.shape();
  Tensor t = Tensor::create(TensorShape(LabeledShape::from_four_sizes(s[0], s[1], s[2], s[3])), et, buffer_of(image));
  t.lower(lowered_shape(s[0], ho, 1, s[1] / ho, s[2], s[3], true));
  return t;
}

// Byte codes stored Width innermost are reordered in blocks of 8 columns by 8 channels: widths
// and channel counts past a block and with tails, for both byte types.
TEST(LoweredWindowEngine, WidthInnermostBytesInBlocksAndTails) {
  std::mt19937 rng(21);
  for (Body body : {Body::Conv, Body::MaxPool}) {
    // n, ho, co, rows, w, c, kh, kw, groups, oc, stride, dilation, padding, in_hwc, out_hwc
    for (Case k : {Case{1, 2, 2, 3, 19, 12, 3, 3, 1, 5, {1, 1}, {1, 1}, {1, 1}, false, true},
                   Case{2, 1, 1, 2, 8, 8, 1, 2, 1, 9, {1, 2}, {1, 1}, {0, 2}, false, false},
                   Case{1, 1, 3, 4, 17, 16, 2, 2, 2, 4, {1, 1}, {2, 1}, {0, 0}, false, true}}) {
      SCOPED_TRACE("w " + std::to_string(k.w) + " c " + std::to_string(k.c));
      if (body == Body::MaxPool) k.groups = 1, k.oc = k.co * k.c;
      check_case<std::int8_t>(k, body, rng);
      check_case<std::uint8_t>(k, body, rng);
    }
  }
}

TEST(LoweredWindowEngine, SliceIndicesPaddingAndFailures) {
  const ElementType et = lowered_element_type<std::int8_t>();
  std::mt19937 rng(7);
  const NdArray<std::int8_t> image = random_array<std::int8_t>({2, 8, 3, 2}, rng);
  const Tensor input = lowered_tensor(image, 4, et);
  const LoweredActivationShape out_layout = lowered_shape(2, 4, 1, 2, 3, 2, true);
  // Each partition sees its slice index b * 4 + p and its own two rows, padded by (1, 2)
  // columns of the zero point.
  std::vector<std::atomic<int>> seen(8);
  const PartitionOperation<std::int8_t> record = [&](u64 slice, NdArray<std::int8_t>&& padded) {
    EXPECT_EQ(padded.shape(), (NdShape{2, 6, 2}));
    for (u64 y = 0; y < 2; ++y)
      for (u64 x : {u64{0}, u64{4}, u64{5}}) EXPECT_EQ((padded[{y, x, 1}]), -75);
    // Image 1, partition 2 is slice 6: rows 4 and 5 of image 1.
    const u64 b = slice / 4, p = slice % 4;
    for (u64 y = 0; y < 2; ++y)
      for (u64 x = 0; x < 3; ++x) EXPECT_EQ((padded[{y, x + 1, 0}]), (image[{b, p * 2 + y, x, 0}])) << slice;
    seen[slice] += 1;
    return NdArray<std::int8_t>::from_fn({2, 3, 2}, [&](const NdShape& at) { return padded[{at[0], at[1] + 1, at[2]}]; });
  };
  const Buffer same = calculate_per_height_partition<std::int8_t>(input, out_layout, et, {1, 2}, -75, record);
  for (const auto& count : seen) EXPECT_EQ(count, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(same.as_bytes().begin(), same.as_bytes().end()),
            std::vector<std::uint8_t>(input.buffer().as_bytes().begin(), input.buffer().as_bytes().end()));

  // A failing partition fails the operator with its error.
  const PartitionOperation<std::int8_t> failing = [](u64 slice, NdArray<std::int8_t>&& padded) {
    if (slice == 6) throw npu::Error("partition 6 failed");
    return std::move(padded);
  };
  EXPECT_EQ(error_of([&] { calculate_per_height_partition<std::int8_t>(input, out_layout, et, {0, 0}, -75, failing); }),
            "partition 6 failed");

  // A batch of no images starts nothing.
  const Tensor none = Tensor::create(TensorShape(lowered_shape(0, 4, 1, 2, 3, 2, true)), et, Buffer());
  const PartitionOperation<std::int8_t> never = [](u64, NdArray<std::int8_t>&&) -> NdArray<std::int8_t> {
    throw npu::Error("called");
  };
  EXPECT_EQ(calculate_per_height_partition<std::int8_t>(none, out_layout, et, {0, 0}, -75, never).len(), 0u);

  // In-slice axes other than Height, Width and Channel cannot be reordered.
  Tensor odd = input;
  odd.set_shape(TensorShape(LoweredActivationShape{
      AxisSizeMap{{Axis::Batch, 2}, {Axis::HeightOuter, 4}, {Axis::ChannelOuter, 1}, {Axis::Height, 2}, {Axis::Width, 3}, {Axis::Group, 8}},
      3, 8}));
  EXPECT_EQ(error_of([&] { calculate_per_height_partition<std::int8_t>(odd, out_layout, et, {0, 0}, -75, record); }),
            "target axis_map([Co,H,W,G]) is not compatible with [H,W,Co,C].");
  // The data must be of the member's element type.
  EXPECT_EQ(error_of([&] {
              calculate_per_height_partition<std::uint8_t>(input, out_layout, et, {0, 0}, 0,
                                                           [](u64, NdArray<std::uint8_t>&& a) { return std::move(a); });
            }).rfind("Invalid type reference of `u8` to tensor of type `", 0),
            0u);
  const Tensor plain = Tensor::create(TensorShape(LabeledShape::from_four_sizes(1, 2, 2, 2)), et, buffer_of(NdArray<std::int8_t>({1, 2, 2, 2}, 0)));
  const std::string text = error_of([&] { calculate_per_height_partition<std::int8_t>(plain, out_layout, et, {0, 0}, -75, record); });
  EXPECT_EQ(text.rfind("tensor(", 0), 0u) << text;
  EXPECT_NE(text.find(") should be a lowered activation."), std::string::npos) << text;
}

TEST(LoweredWindowEngine, JoinsThePartitionsOfAnImage) {
  std::vector<NdArray<std::int8_t>> pieces;
  pieces.emplace_back(NdShape{2, 4, 8}, 1);
  pieces.emplace_back(NdShape{3, 4, 8}, 2);
  const NdArray<std::int8_t> joined = join_batch_pieces(std::move(pieces));
  EXPECT_EQ(joined.shape(), (NdShape{1, 5, 4, 8}));
  EXPECT_EQ((joined[{0, 1, 3, 7}]), 1);
  EXPECT_EQ((joined[{0, 2, 0, 0}]), 2);
  EXPECT_NE(error_of([] { join_batch_pieces(std::vector<NdArray<float>>{}); }), npu_utils::testing::kNoError);
  std::vector<NdArray<float>> uneven;
  uneven.emplace_back(NdShape{2, 4, 8}, 0.0f);
  uneven.emplace_back(NdShape{2, 4, 7}, 0.0f);
  EXPECT_EQ(error_of([&] { join_batch_pieces(std::move(uneven)); }), "joining the pieces along rows: ShapeError/IncompatibleShape: cannot join [2, 4, 7] to [2, 4, 8]");
}

// The quantized convolution over all partitions: a traced run takes the checked convolution per
// partition, whose slice dumps name each partition's slice index, and gives the same bytes; a
// bias that leaves no room for the sums takes that road too and fails with the accumulation
// error; results that do not fill the output's height are refused rather than padded.
TEST(LoweredWindowEngine, QuantizedConvolutionRoadsAndAssembly) {
  namespace log = npu_utils::log;
  const ElementType et = lowered_element_type<std::int8_t>();
  std::mt19937 rng(9);
  const NdArray<std::int8_t> image = random_array<std::int8_t>({2, 4, 3, 2}, rng);
  const Tensor input = lowered_tensor(image, 2, et);
  const LoweredActivationShape out_layout = lowered_shape(2, 2, 1, 2, 3, 2, true);
  const NdArray<std::int8_t> filter = random_array<std::int8_t>({2, 1, 1, 2}, rng);
  const NdArray<std::int32_t> bias({2}, 7);
  const npu_alu::ConvRequantParams params(std::vector<double>{0.5}, -26, {0}, 3, 0.01, 1.0);
  const auto run = [&](const NdArray<std::int32_t>& b) {
    return quantized_conv_per_height_partition<std::int8_t>(input, out_layout, et, {0, 0}, -26, params, filter, b,
                                                            {1, 1}, 1, 1, 1);
  };
  const Buffer quiet = run(bias);
  auto sink = std::make_shared<log::CaptureSink>();
  Buffer traced;
  {
    const log::ScopedDefault guard(
        std::make_shared<log::Dispatcher>(std::make_shared<log::MaxLevelFilter>(log::LevelFilter::Debug), sink));
    npu_utils::parallel::with_workers(1, [&] { traced = run(bias); });
  }
  EXPECT_EQ(std::vector<std::uint8_t>(traced.as_bytes().begin(), traced.as_bytes().end()),
            std::vector<std::uint8_t>(quiet.as_bytes().begin(), quiet.as_bytes().end()));
  std::vector<int> per_slice(4, 0);
  for (const std::string& m : sink->messages())
    if (m.rfind("\nslice:  NxHP[", 0) == 0) ++per_slice.at(std::stoul(m.substr(14)));
  EXPECT_EQ(per_slice, (std::vector<int>{12, 12, 12, 12}));  // 2 rows x 3 columns x 2 channels each

  const NdArray<std::int32_t> near_max({2}, std::numeric_limits<std::int32_t>::max() - 5);
  const NdArray<std::int8_t> big({2, 1, 1, 2}, 127);
  EXPECT_EQ(error_of([&] {
              quantized_conv_per_height_partition<std::int8_t>(input, out_layout, et, {0, 0}, -26, params, big, near_max,
                                                              {1, 1}, 1, 1, 1);
            }).rfind("overflow occurred during accumulation, bias: 2147483642", 0),
            0u);

  const PartitionOperation<std::int8_t> short_rows = [](u64, NdArray<std::int8_t>&& padded) {
    return NdArray<std::int8_t>::from_fn({1, 3, 2}, [&](const NdShape& at) { return padded.at(at); });
  };
  EXPECT_EQ(error_of([&] { calculate_per_height_partition<std::int8_t>(input, out_layout, et, {0, 0}, -26, short_rows); }),
            "the assembled partitions' height(2) is not equal to the output's height(4)");
  const PartitionOperation<std::int8_t> one_channel = [](u64, NdArray<std::int8_t>&& padded) {
    return NdArray<std::int8_t>::from_fn({2, 3, 1}, [&](const NdShape& at) { return padded.at(at); });
  };
  EXPECT_EQ(error_of([&] { calculate_per_height_partition<std::int8_t>(input, out_layout, et, {0, 0}, -26, one_channel); }),
            "the assembled partitions' channels(1) is not equal to the output's channels(2)");
}

// Max pooling pads with real zero: the zero point for 8-bit data, +0.0 for floats, so windows
// that reach the padding of all-negative data give it. H 5, W 7, padding (1, 1), kernel 3 x 3
// and stride 2 give 2 x 4 outputs; dilation 2 on 9 rows gives 5 rows of adjacent windows.
TEST(LoweredWindowEngine, MaxPoolWindows) {
  auto pool = max_pool_partition<std::int8_t>({3, 3}, {2, 2}, {1, 1});
  const NdArray<std::int8_t> padded = npu_alu::pad_axis<std::int8_t>(NdArray<std::int8_t>({5, 7, 1}, -100).view(), 1, 1, 1, -75);
  const NdArray<std::int8_t> out = pool(0, NdArray<std::int8_t>(padded));
  EXPECT_EQ(out.shape(), (NdShape{2, 4, 1}));
  EXPECT_EQ(out.storage(), (std::vector<std::int8_t>{-75, -100, -100, -75, -75, -100, -100, -75}));
  const NdArray<float> negative = npu_alu::pad_axis<float>(NdArray<float>({3, 2, 1}, -1.5f).view(), 1, 1, 0, 0.0f);
  EXPECT_EQ(max_pool_partition<float>({3, 2}, {1, 1}, {1, 1})(0, NdArray<float>(negative)).storage(), (std::vector<float>{0.0f, -1.5f}));
  NdArray<float> rows({9, 1, 1}, 0.0f);
  for (u64 y = 0; y < 9; ++y) rows[{y, 0, 0}] = static_cast<float>(y);
  const NdArray<float> dilated = max_pool_partition<float>({3, 1}, {1, 1}, {2, 1})(0, std::move(rows));
  EXPECT_EQ(dilated.storage(), (std::vector<float>{2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace npu_executor_common::kernels
