// The lowered window operators through their dispatcher arms: filter and bias are unlowered
// from their lowered layouts, the output is assembled in the output's lowered layout (group
// partitions merged), and every height partition equals the plain kernel on its own rows.
#include <gtest/gtest.h>

#include <random>

#include "layout_test_support.h"
#include "npu_alu/convolution.h"
#include "npu_config/config.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/align.h"
#include "npu_utils/testing.h"
#include "lowered_testing.h"

namespace npu_executor_common::calculate {
namespace {

using namespace npu_executor_common::testing;
using npu_ir_common::LoweredBiasShape;
using npu_ir_common::LoweredFilterShape;
using npu_utils::NdArray;
using npu_utils::NdShape;
using u64 = std::uint64_t;
using testing::bias_layout;
using testing::described;
using testing::filter_layout;

// The element width follows T, so Int8 images and filters and Int32 biases both go through here
// and are stored in their own size.
template <class T>
Buffer buffer_of(const std::vector<T>& v) {
  return Buffer::from_slice(std::span<const T>(v));
}

// The array must have four axes, whose sizes are taken in storage order. Images come as [N, H, W,
// C] and filters as [OC, KH, KW, C], so a filter's output channels sit on the Batch axis.
Tensor labeled_tensor(const NdArray<std::int8_t>& a, const ElementType& et) {
  const NdShape& s = a.shape();
  return Tensor::create(TensorShape(LabeledShape::from_four_sizes(s[0], s[1], s[2], s[3])), et, buffer_of(a.storage()));
}


// Batch x HeightOuter x GroupOuter x ChannelOuter must make up the configuration's slices: two
// images, two channel (or group) partitions, the rest height partitions.
struct Fixture {
  // Each height partition holds ROWS = 4 input rows and a K = 3 window fits twice, so it yields 2
  // output rows. C and OC are even because channels are split over two partitions.
  static constexpr u64 N = 2, ROWS = 4, W = 5, C = 6, OC = 4, K = 3;
  // The slice count must be a multiple of 4, or the division drops a remainder and the partitions
  // no longer fill the slices. With 64 slices HO is 16, and 2 x 16 x 2 makes 64.
  const u64 HO = npu_config::global_config().num_slices / (2 * N);
  // The fixed seed gives the same data on each run. Image, filter and bias draw from this one
  // engine in turn, so adding or moving a draw changes the data after it.
  std::mt19937 rng{3};
  const ElementType data_type{ElementKind::Int8, QuantizationInfo{{{-0.2, 0.3}}, {}}};  // zero point -26
  const ElementType out_type{ElementKind::Int8, QuantizationInfo{{{-2.0, 2.0}}, {}}};
  // Members are initialized in declaration order, and this one calls random(), so rng as well as
  // HO must be declared above it.
  NdArray<std::int8_t> image = random({N, HO * ROWS, W, C});  // after HO

  // The engine is unsigned, so for draws below 128 the subtraction wraps and the cast keeps the
  // low byte: a draw of 5 becomes -123. The results cover -128 to 127.
  NdArray<std::int8_t> random(NdShape shape) {
    return NdArray<std::int8_t>::from_fn(std::move(shape), [&](const NdShape&) { return static_cast<std::int8_t>(rng() % 256 - 128); });
  }
  // Two channel partitions, or two group partitions of one channel partition each.
  static LoweredActivationShape partitioned(u64 ho, u64 rows, u64 channels, u64 width, bool grouped) {
    // Both layouts split the channels in two: 6 channels become two partitions of 3. An odd
    // channel count would lose one in the division.
    if (!grouped) return LoweredActivationShape::from_sizes_hcw(N, ho, 2, rows, channels / 2, width);
    // The four axes ahead of Height are the partition axes, and GroupOuter 2 x ChannelOuter 1
    // takes the place of ChannelOuter 2, so the slice count stays the same.
    return LoweredActivationShape{AxisSizeMap{{Axis::Batch, N}, {Axis::HeightOuter, ho}, {Axis::GroupOuter, 2},
                                              {Axis::ChannelOuter, 1}, {Axis::Height, rows}, {Axis::Channel, channels / 2},
                                              {Axis::Width, width}},
                                  4, npu_config::global_config().mac_width};
  }
  Tensor input(bool grouped = false) {
    Tensor t = labeled_tensor(image, data_type);
    // Grouped channels g · (C / 2) + c are the same bytes labeled [N, H, W, G, C / 2].
    if (grouped) {
      // Channel must stay innermost with Group just outside it for the bytes to keep their
      // meaning: channel 4 of 6 becomes group 1, channel 1.
      const AxisSizeMap::Entry sizes[] = {{Axis::Batch, N}, {Axis::Height, HO * ROWS}, {Axis::Width, W}, {Axis::Group, 2}, {Axis::Channel, C / 2}};
      t = Tensor::create(TensorShape(LabeledShape::from_axis_sizes(sizes)), data_type, t.buffer());
    }
    // Lowering comes last because it starts from the labeled shape, which has to carry the Group
    // axis already when the target layout has GroupOuter.
    t.lower(partitioned(HO, ROWS, C, W, grouped));
    return t;
  }
  // Every partition's rows alone, padded by (1, 1) columns of the zero point, through `plain`.
  template <class F>
  NdArray<std::int8_t> per_partition(u64 out_channels, F&& plain) {
    NdArray<std::int8_t> want({N, HO * (ROWS - K + 1), W, out_channels}, 0);
    for (u64 b = 0; b < N; ++b)
      for (u64 p = 0; p < HO; ++p) {
        // Only columns are padded. A partition never sees its neighbour's rows, so a window
        // reaching across a partition boundary in the arm would show up as a difference.
        const auto padded = NdArray<std::int8_t>::from_fn({1, ROWS, W + 2, C}, [&](const NdShape& at) -> std::int8_t {
          // The zero point, -26 here, is the stored value that stands for real 0, so the border
          // adds nothing to a convolution.
          if (at[2] == 0 || at[2] == W + 1) return static_cast<std::int8_t>(data_type.zero_point());
          return image[{b, p * ROWS + at[1], at[2] - 1, at[3]}];
        });
        const NdArray<std::int8_t> part = plain(padded);
        part.view().for_each_indexed([&](const NdShape& at, const std::int8_t& v) {
          // Partition p reads image rows from 4p and writes output rows from 2p: partition 1 takes
          // rows 4 to 7 and fills rows 2 and 3.
          want[{b, p * (ROWS - K + 1) + at[1], at[2], at[3]}] = v;
        });
      }
    return want;
  }
};

// The arm returns a bare buffer, so the caller must name the layout it was assembled in.
// Unlowering to the four plain sizes leaves alignment padding out of the comparison.
std::vector<std::uint8_t> unlowered_bytes(const Buffer& out, const TensorShape& lowered, const ElementType& et,
                                          const NdShape& sizes) {
  Tensor t = Tensor::create(lowered, et, out);
  t.unlower(TensorShape(LabeledShape::from_four_sizes(sizes[0], sizes[1], sizes[2], sizes[3])));
  return std::vector<std::uint8_t>(t.buffer().as_bytes().begin(), t.buffer().as_bytes().end());
}

// Each element keeps its bit pattern, so -1 becomes 255, matching the raw bytes read from a
// buffer.
std::vector<std::uint8_t> bytes(const NdArray<std::int8_t>& a) { return std::vector<std::uint8_t>(a.storage().begin(), a.storage().end()); }

TEST(LoweredArms, ConvolutionUnlowersFilterAndBiasAndMergesGroupPartitions) {
  using F = Fixture;
  for (const u64 groups : {1, 2}) {
    SCOPED_TRACE(std::to_string(groups) + " groups");
    // A new fixture for each group count restarts the engine, so both passes convolve the same
    // image.
    Fixture fx;
    // With two groups a filter covers only its own group's channels, 3 instead of 6.
    const NdArray<std::int8_t> filter = fx.random({F::OC, F::K, F::K, F::C / groups});
    std::vector<std::int32_t> bias;
    // The cast comes before the subtraction so that the arithmetic is signed; the values run from
    // -1000 to 1000.
    for (u64 c = 0; c < F::OC; ++c) bias.push_back(static_cast<std::int32_t>(fx.rng() % 2001) - 1000);
    // Per-channel filter quantization: one parameter per output channel along Batch.
    std::vector<npu_ir_common::QuantizationParameter> per_channel;
    // The ranges differ on purpose: channel 0 spans -0.5 to 0.5 and channel 3 spans -1.25 to 0.5.
    // Scale and zero point therefore change with the channel, and using another channel's
    // parameters would alter the output.
    for (u64 c = 0; c < F::OC; ++c) per_channel.push_back({-0.5 - 0.25 * static_cast<double>(c), 0.5});
    const ElementType filter_type(ElementKind::Int8, QuantizationInfo{per_channel, {npu_ir_common::AxisIndex(0)}});

    TensorMap map;
    npu_ir::op::LowLevelConv2d op;
    op.input = map.push(fx.input(groups == 2));
    Tensor f = labeled_tensor(filter, filter_type);
    f.lower_filter(filter_layout(F::OC, F::K, F::K, F::C / groups, groups));
    op.filter = map.push(f);
    Tensor b = Tensor::create(TensorShape(LabeledShape::from_single_dim(F::OC)),
                              ElementType(ElementKind::Int32, QuantizationInfo{{{-1.0, 1.0}}, {}}), buffer_of(bias));
    b.lower_bias(bias_layout(F::OC, groups));
    op.bias = map.push(b);
    // 4 - 3 + 1 = 2 rows for each partition.
    const u64 oh = F::ROWS - F::K + 1;
    op.output = map.push(described(TensorShape(Fixture::partitioned(fx.HO, oh, F::OC, F::W, groups == 2)), fx.out_type));
    // One column on each side keeps the width: 5 + 2 - 3 + 1 = 5.
    op.horizontal_padding = {1, 1};
    op.stride = {1, 1};
    op.dilation = {1, 1};
    op.original_filter_shape = LabeledShape::from_four_sizes(F::OC, F::K, F::K, F::C / groups);
    const Buffer out = calculate_arm(op, map);

    std::vector<double> scales;
    // Int8 has 256 levels and so 255 steps between min and max; channel 0 gets a scale of 1 / 255.
    for (const auto& q : per_channel) scales.push_back((q.max - q.min) / 255.0);
    const auto [s_in, zp_in] = fx.data_type.scale_and_zero_point();
    const auto [s_out, zp_out] = fx.out_type.scale_and_zero_point();
    const npu_alu::ConvRequantParams params(scales, zp_in, filter_type.zero_points(), zp_out, s_in, s_out);
    const NdArray<std::int32_t> bias_array = NdArray<std::int32_t>::from_vec({F::OC}, bias);
    const NdArray<std::int8_t> want = fx.per_partition(F::OC, [&](const NdArray<std::int8_t>& padded) {
      // The padding is already in `padded`, so the kernel gets none, and strides and dilations are
      // all 1.
      return npu_alu::quantized_grouped_conv2d<std::int8_t>(params, padded.view(), filter.view(), bias_array.view(), 1, 1, 1,
                                                            1, groups);
    });
    // A grouped output is assembled as if it had group x channel partitions and no groups.
    const TensorShape merged(LoweredActivationShape::from_sizes_hcw(F::N, fx.HO, 2, oh, F::OC / 2, F::W));
    // The bytes must match exactly; no rounding difference is tolerated.
    EXPECT_EQ(unlowered_bytes(out, merged, fx.out_type, want.shape()), bytes(want));
  }

  Fixture fx;
  const npu_ir::op::LowLevelConv2d op;
  // A Float32 convolution with an Int32 bias has no member.
  TensorMap floats;
  // Stride, dilation and original filter shape stay at their defaults, since the expected error
  // concerns the combination of element types.
  npu_ir::op::LowLevelConv2d refused = op;
  refused.input = floats.push(described(TensorShape(LoweredActivationShape::from_sizes_hcw(F::N, fx.HO, 2, 3, 2, 3)), ElementType::float32()));
  refused.filter = floats.push(described(TensorShape(filter_layout(1, 1, 1, 2)), ElementType::float32()));
  refused.bias = floats.push(described(TensorShape(bias_layout(1)), ElementType(ElementKind::Int32, QuantizationInfo{{{-1.0, 1.0}}, {}})));
  refused.output = floats.push(described(TensorShape(LoweredActivationShape::from_sizes_hcw(F::N, fx.HO, 2, 3, 1, 3)), ElementType::float32()));
  EXPECT_EQ(error_of([&] { calculate_arm(refused, floats); }), "not implemented: LowLevelConv2d");
}

TEST(LoweredArms, DepthwiseAndMaxPool) {
  Fixture fx;
  using F = Fixture;
  // One 3 x 3 filter for each of the 6 input channels, so the output has C channels and not OC.
  const NdArray<std::int8_t> filter = fx.random({F::C, F::K, F::K, 1});  // [C, KH, KW, 1]
  std::vector<std::int32_t> bias;
  for (u64 c = 0; c < F::C; ++c) bias.push_back(static_cast<std::int32_t>(fx.rng() % 2001) - 1000);
  const ElementType filter_type(ElementKind::Int8, QuantizationInfo{{{-1.0, 1.5}}, {}});
  const u64 oh = F::ROWS - F::K + 1;
  // Shared by the depthwise and pooling outputs: two channel partitions of 3 channels, 2 rows
  // each.
  const LoweredActivationShape out_shape = LoweredActivationShape::from_sizes_hcw(F::N, fx.HO, 2, oh, F::C / 2, F::W);

  TensorMap map;
  npu_ir::op::LowLevelDepthwiseConv2d dw;
  dw.input = map.push(fx.input());
  Tensor f = labeled_tensor(filter, filter_type);
  f.lower_filter(filter_layout(F::C, F::K, F::K, 1));
  dw.filter = map.push(f);
  Tensor b = Tensor::create(TensorShape(LabeledShape::from_single_dim(F::C)), ElementType(ElementKind::Int32, QuantizationInfo{{{-1.0, 1.0}}, {}}),
                            buffer_of(bias));
  b.lower_bias(bias_layout(F::C));
  dw.bias = map.push(b);
  dw.output = map.push(described(TensorShape(out_shape), fx.out_type));
  dw.horizontal_padding = {1, 1};
  dw.stride = {1, 1};
  dw.dilation = {1, 1};
  dw.original_filter_shape = LabeledShape::from_four_sizes(F::C, F::K, F::K, 1);
  const Buffer out = calculate_arm(dw, map);

  const auto [s_in, zp_in] = fx.data_type.scale_and_zero_point();
  const auto [s_out, zp_out] = fx.out_type.scale_and_zero_point();
  // One scale serves all channels here: the filter range -1.0 to 1.5 is 2.5 wide. It must be
  // changed together with filter_type.
  const npu_alu::ConvRequantParams params(std::vector<double>{2.5 / 255.0}, zp_in, filter_type.zero_points(), zp_out, s_in, s_out);
  const NdArray<std::int32_t> bias_array = NdArray<std::int32_t>::from_vec({F::C}, bias);
  // The plain kernel takes the filter as [KH, KW, C], so the channel axis moves from first to
  // last: hwc[0, 2, 5] is filter[5, 0, 2, 0].
  const auto hwc = NdArray<std::int8_t>::from_fn({F::K, F::K, F::C}, [&](const NdShape& at) { return filter[{at[2], at[0], at[1], 0}]; });
  const NdArray<std::int8_t> want = fx.per_partition(F::C, [&](const NdArray<std::int8_t>& padded) {
    return npu_alu::depthwise_conv2d_quantized<std::int8_t>(params, padded.view(), hwc.view(), bias_array.view(), 1, 1, 1, 1, 1);
  });
  EXPECT_EQ(unlowered_bytes(out, TensorShape(out_shape), fx.out_type, want.shape()), bytes(want));

  npu_ir::op::LowLevelMaxPool2d pool;
  pool.input = dw.input;
  // The expected maxima use only the 3 x 3 window size and none of the filter's values.
  pool.filter = dw.filter;
  // The output has the input's type, because the expected values are stored elements picked
  // unchanged, with no requantization.
  pool.output = map.push(described(TensorShape(out_shape), fx.data_type));
  pool.horizontal_padding = {1, 1};
  pool.stride = {1, 1};
  pool.dilation = {1, 1};
  pool.original_filter_shape = LabeledShape::from_four_sizes(F::C, F::K, F::K, 1);
  const Buffer pooled = calculate_arm(pool, map);
  const NdArray<std::int8_t> maxima = fx.per_partition(F::C, [&](const NdArray<std::int8_t>& padded) {
    return NdArray<std::int8_t>::from_fn({1, oh, F::W, F::C}, [&](const NdShape& at) {
      // -128 is the lowest Int8, so any element replaces or equals it. Windows at the left and
      // right edges include the padding, so their maximum is at least -26.
      std::int8_t best = -128;
      for (u64 i = 0; i < F::K; ++i)
        for (u64 j = 0; j < F::K; ++j) best = std::max(best, padded[{0, at[1] + i, at[2] + j, at[3]}]);
      return best;
    });
  });
  EXPECT_EQ(unlowered_bytes(pooled, TensorShape(out_shape), fx.data_type, maxima.shape()), bytes(maxima));
  // Input and output of different kinds have no member.
  npu_ir::op::LowLevelMaxPool2d mixed = pool;
  mixed.output = map.push(described(TensorShape(out_shape), ElementType::float32()));
  EXPECT_EQ(error_of([&] { calculate_arm(mixed, map); }), "not implemented: LowLevelMaxPool2d");
}

// An Int8 zero point outside the type (130): max pooling pads with its low byte, -126, as the
// device does; the convolutions refuse it before any partition runs.
TEST(LoweredArms, ZeroPointOutsideTheElementType) {
  // (min, max) = (-2.58, -0.03) over 255 levels of 0.01: zero point -128 + 258.
  const ElementType et(ElementKind::Int8, QuantizationInfo{{{-2.58, -0.03}}, {}});
  // The expected values below hold only for this zero point, so the test stops here if it comes
  // out differently.
  ASSERT_EQ(et.zero_point(), 130);
  // The default layout with eight columns innermost: no alignment padding, which lowering would
  // fill with the zero point.
  const LoweredActivationShape shape{AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 1}, {Axis::ChannelOuter, 1},
                                                 {Axis::Height, 1}, {Axis::Channel, 1}, {Axis::Width, 8}},
                                     3, 8};
  // All elements are the lowest Int8, so any padding value above -128 shows up in the maximum.
  Tensor input = labeled_tensor(NdArray<std::int8_t>({1, 1, 8, 1}, -128), et);
  input.lower(shape);
  TensorMap tensors;
  npu_ir::op::LowLevelMaxPool2d pool;
  pool.input = tensors.push(input);
  pool.output = tensors.push(described(TensorShape(shape), et));
  // There is no filter tensor; this shape alone gives the window, 1 row by 2 columns.
  pool.original_filter_shape = LabeledShape::from_four_sizes(1, 1, 2, 1);
  // One column on the left only, which keeps the width: 8 + 1 - 2 + 1 = 8.
  pool.horizontal_padding = {1, 0};
  pool.stride = {1, 1};
  pool.dilation = {1, 1};
  Tensor pooled = Tensor::create(TensorShape(shape), et, calculate_arm(pool, tensors));
  pooled.unlower(TensorShape(LabeledShape::from_four_sizes(1, 1, 8, 1)));
  std::vector<std::int8_t> want(8, -128);
  // Only the first window covers the padding: max(-126, -128) = -126. Clamping 130 to the type
  // would give 127 instead.
  want[0] = -126;
  EXPECT_EQ(pooled.to_array<std::int8_t>().storage(), want);

  npu_ir::op::LowLevelConv2d conv;
  conv.input = pool.input;
  // A 1 x 1 filter with ordinary Int8 and Int32 types and no padding leaves the input's zero point
  // as the reason for the error.
  Tensor f = labeled_tensor(NdArray<std::int8_t>({1, 1, 1, 1}, 1), ElementType(ElementKind::Int8, QuantizationInfo{{{-1.0, 1.0}}, {}}));
  f.lower_filter(filter_layout(1, 1, 1, 1));
  conv.filter = tensors.push(f);
  Tensor b = Tensor::create(TensorShape(LabeledShape::from_single_dim(1)), ElementType(ElementKind::Int32, QuantizationInfo{{{-1.0, 1.0}}, {}}),
                            buffer_of(std::vector<std::int32_t>{0}));
  b.lower_bias(bias_layout(1));
  conv.bias = tensors.push(b);
  conv.output = pool.output;
  conv.original_filter_shape = LabeledShape::from_four_sizes(1, 1, 1, 1);
  conv.stride = {1, 1};
  conv.dilation = {1, 1};
  // 130 does not fit Int8, and the convolution reports the failed conversion where pooling took
  // the low byte.
  EXPECT_EQ(error_of([&] { calculate_arm(conv, tensors); }), "out of range integral type conversion attempted");
}

}  // namespace
}  // namespace npu_executor_common::calculate
