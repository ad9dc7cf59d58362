// The lowered window operators against the graph-level ones: a height partition is computed from
// its own rows alone, so LowLevelConv2d, LowLevelDepthwiseConv2d and LowLevelMaxPool2d on a
// lowered [N, P x rows, W, C] activation equal Conv2d, DepthwiseConv2d and MaxPool2d on the same
// bytes labeled [N x P, rows, W, C] with horizontal padding only, whatever the pool size.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <type_traits>

#include "lowered_testing.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/parallel.h"

namespace npu_executor_common::calculate {
namespace {

using npu_ir_common::Axis;
using npu_ir_common::AxisIndex;
using npu_ir_common::AxisSizeMap;
using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::LoweredActivationShape;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::QuantizationParameter;
using npu_ir_common::Tensor;
using npu_ir_common::TensorMap;
using npu_ir_common::TensorShape;
using testing::bias_layout;
using testing::described;
using testing::filter_layout;
using testing::Body;
using testing::lowered_element_type;
using bf16 = npu_alu::bf16;
using u64 = std::uint64_t;

// Codes over the whole 8-bit range; floats k / 16 with |k| <= 64, whose products and sums are
// exact in f32, so the graph-level f32 engine's summation order cannot change a result.
template <class T>
std::vector<T> random_values(u64 n, std::mt19937& rng) {
  std::vector<T> v(n);
  for (T& x : v) {
    if constexpr (std::is_integral_v<T>) {
      // The distribution runs over int because std::uniform_int_distribution is not defined for
      // 8-bit types; the drawn value already lies in T's range, so the cast loses nothing.
      x = static_cast<T>(std::uniform_int_distribution<int>(std::numeric_limits<T>::min(), std::numeric_limits<T>::max())(rng));
    } else {
      const float f = static_cast<float>(std::uniform_int_distribution<int>(-64, 64)(rng)) / 16.0f;
      if constexpr (std::is_same_v<T, bf16>) {
        // Exact: |k| <= 64 needs at most 7 significant bits and bf16 holds 8.
        x = bf16::from_f32(f);
      } else {
        x = f;
      }
    }
  }
  return v;
}

template <class T>
Tensor labeled(const LabeledShape& shape, const ElementType& et, const std::vector<T>& v) {
  return Tensor::create(TensorShape(shape), et, Buffer::from_slice(std::span<const T>(v)));
}

// `c` is the channel count of one ChannelOuter slice, so callers divide the total by `co` first.
// `hwc` puts Channel innermost, otherwise Width is.
LoweredActivationShape lowered_shape(u64 n, u64 ho, u64 co, u64 rows, u64 w, u64 c, bool hwc) {
  AxisSizeMap map = hwc ? AxisSizeMap{{Axis::Batch, n}, {Axis::HeightOuter, ho}, {Axis::ChannelOuter, co},
                                      {Axis::Height, rows}, {Axis::Width, w}, {Axis::Channel, c}}
                        : AxisSizeMap{{Axis::Batch, n}, {Axis::HeightOuter, ho}, {Axis::ChannelOuter, co},
                                      {Axis::Height, rows}, {Axis::Channel, c}, {Axis::Width, w}};
  return LoweredActivationShape{std::move(map), 3, 8};
}

// Comparing bytes is stricter than comparing values: for floats, -0.0 and +0.0 count as different.
std::vector<std::uint8_t> bytes_of(const Buffer& b) { return {b.as_bytes().begin(), b.as_bytes().end()}; }

// Draws 12 random cases from one seed, evaluates each with the graph-level operator and with the
// lowered one, and requires equal bytes. Sizes, data and layouts share one generator, so adding,
// removing or moving a draw changes everything drawn after it.
template <class T>
void check(Body body, std::uint32_t seed) {
  constexpr bool quantized = std::is_integral_v<T>;
  std::mt19937 rng(seed);
  // Both bounds are included: pick(0, 2) gives 0, 1 or 2.
  auto pick = [&](u64 lo, u64 hi) { return lo + rng() % (hi - lo + 1); };
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    // `c` is built as a multiple of `co` so that the c / co used for the lowered input is exact.
    const u64 n = pick(1, 2), ho = pick(1, 3), co = pick(1, 2), c = co * pick(1, 5), kh = pick(1, 3), kw = pick(1, 3);
    const npu_ir_common::HeightWidth stride{pick(1, 2), pick(1, 2)};
    const npu_ir_common::HeightWidth dilation =
        body == Body::MaxPool ? npu_ir_common::HeightWidth{1, 1} : npu_ir_common::HeightWidth{pick(1, 2), pick(1, 2)};
    const u64 left = pick(0, 2), right = pick(0, 2);
    // Extent of the dilated kernel: kh = 3 with dilation 2 spans (3 - 1) * 2 + 1 = 5 rows.
    const u64 dkh = (kh - 1) * dilation.height + 1, dkw = (kw - 1) * dilation.width + 1;
    // Without vertical padding a partition must hold a whole window, so rows >= dkh. The width may
    // count on its padding: dkw = 5 with left = right = 1 needs w >= 3. The comparison keeps the
    // unsigned subtraction from wrapping when the padding alone covers the kernel.
    const u64 rows = dkh + pick(0, 3), w = std::max<u64>(1, dkw > left + right ? dkw - left - right : 1) + pick(0, 4);
    const u64 oc = body == Body::Conv ? pick(1, 6) : c;
    // `oh` counts the output rows of one partition, not of the image: rows = 7, dkh = 5 and stride
    // 2 give (7 - 5) / 2 + 1 = 2.
    const u64 oh = (rows - dkh) / stride.height + 1, ow = (left + w + right - dkw) / stride.width + 1;
    // The output is split into two channel slices only when `oc` is even, which keeps oc / out_co
    // exact.
    const u64 out_co = oc % 2 == 0 && rng() % 2 ? 2 : 1;

    const ElementType et = lowered_element_type<T>();
    const std::vector<T> image = random_values<T>(n * ho * rows * w * c, rng);
    // Per-channel filter quantization for the quantized convolution: one parameter per output
    // channel along Batch.
    ElementType filter_type = et;
    if constexpr (quantized) {
      std::vector<QuantizationParameter> per_channel;
      // The first value cycles through -0.5, -0.75 and -1.0, so neighbouring output channels have
      // different parameters and a mix-up between them can show.
      for (u64 k = 0; k < oc; ++k) per_channel.push_back({-0.5 - 0.25 * static_cast<double>(k % 3), 0.5});
      filter_type = ElementType(et.kind(), QuantizationInfo{per_channel, {AxisIndex(0)}});
    }
    // Max pooling only selects input codes, so its output keeps the input's type; the quantized
    // convolutions get a separate output quantization.
    const ElementType out_type =
        quantized && body != Body::MaxPool ? ElementType(et.kind(), QuantizationInfo{{{-2.0, 2.0}}, {}}) : et;
    const ElementType bias_type = quantized ? ElementType(ElementKind::Int32, QuantizationInfo{{{-1.0, 1.0}}, {}}) : et;
    // The depthwise filter carries its channels along Batch too, with 1 in the last axis. Axis 0
    // therefore has length `oc` for both convolutions, as the per-channel parameters need.
    const LabeledShape filter_shape = body == Body::Conv ? LabeledShape::from_four_sizes(oc, kh, kw, c)
                                                         : LabeledShape::from_four_sizes(c, kh, kw, 1);
    const std::vector<T> filter = random_values<T>(oc * kh * kw * (body == Body::Conv ? c : 1), rng);
    std::vector<std::int32_t> qbias;
    // Biases lie in -2000..2000; the cast comes before the subtraction so that it is signed.
    for (u64 k = 0; k < oc; ++k) qbias.push_back(static_cast<std::int32_t>(rng() % 4001) - 2000);
    const std::vector<T> fbias = random_values<T>(oc, rng);
    const auto bias_tensor = [&] {
      if constexpr (quantized) return labeled(LabeledShape::from_single_dim(oc), bias_type, qbias);
      else return labeled(LabeledShape::from_single_dim(oc), bias_type, fbias);
    };

    // The graph-level operator on the partitions as images.
    TensorMap graph;
    // Partition p of batch b becomes image b * ho + p: with ho = 3, partition 2 of batch 1 is
    // image 5. The row-major bytes need no move, since partitions are runs of consecutive rows.
    const Tensor as_images = labeled(LabeledShape::from_four_sizes(n * ho, rows, w, c), et, image);
    const npu_ir_common::Padding padding{0, left, 0, right};
    const TensorShape images_out(LabeledShape::from_four_sizes(n * ho, oh, ow, oc));
    Buffer want;
    if (body == Body::MaxPool) {
      npu_ir::op::MaxPool2d op;
      op.input = graph.push(as_images);
      op.output = graph.push(described(images_out, out_type));
      op.padding = padding;
      op.stride = stride;
      op.kernel = {kh, kw};
      op.dilation = dilation;
      want = calculate_arm(op, graph);
    } else {
      const auto fill = [&](auto& op) {
        op.input = graph.push(as_images);
        op.filter = graph.push(labeled(filter_shape, filter_type, filter));
        op.bias = graph.push(bias_tensor());
        op.output = graph.push(described(images_out, out_type));
        op.padding = padding;
        op.stride = stride;
        op.dilation = dilation;
      };
      if (body == Body::Conv) {
        npu_ir::op::Conv2d op;
        fill(op);
        op.groups = 1;
        want = calculate_arm(op, graph);
      } else {
        npu_ir::op::DepthwiseConv2d op;
        fill(op);
        want = calculate_arm(op, graph);
      }
    }

    // The lowered operator on the lowered activation.
    TensorMap map;
    Tensor input = labeled(LabeledShape::from_four_sizes(n, ho * rows, w, c), et, image);
    // The axis orders of input and output are drawn independently, and outside `run`, so every
    // worker count works on the same layouts.
    input.lower(lowered_shape(n, ho, co, rows, w, c / co, rng() % 2));
    const LoweredActivationShape out_shape = lowered_shape(n, ho, out_co, oh, ow, oc / out_co, rng() % 2);
    const auto run = [&]() -> Buffer {
      if (body == Body::MaxPool) {
        npu_ir::op::LowLevelMaxPool2d op;
        op.input = map.push(input);
        op.output = map.push(described(TensorShape(out_shape), out_type));
        // Pooling has no filter tensor; the kernel size reaches the operator through this shape.
        op.original_filter_shape = LabeledShape::from_four_sizes(c, kh, kw, 1);
        op.horizontal_padding = {left, right};
        op.stride = stride;
        op.dilation = dilation;
        return calculate_arm(op, map);
      }
      const auto fill = [&](auto& op) {
        op.input = map.push(input);
        Tensor f = labeled(filter_shape, filter_type, filter);
        f.lower_filter(body == Body::Conv ? filter_layout(oc, kh, kw, c) : filter_layout(c, kh, kw, 1));
        op.filter = map.push(f);
        Tensor b = bias_tensor();
        b.lower_bias(bias_layout(oc));
        op.bias = map.push(b);
        op.output = map.push(described(TensorShape(out_shape), out_type));
        // The filter tensor itself is lowered by now, so its unlowered sizes are passed
        // separately.
        op.original_filter_shape = filter_shape;
        op.horizontal_padding = {left, right};
        op.stride = stride;
        op.dilation = dilation;
      };
      if (body == Body::Conv) {
        npu_ir::op::LowLevelConv2d op;
        fill(op);
        return calculate_arm(op, map);
      }
      npu_ir::op::LowLevelDepthwiseConv2d op;
      fill(op);
      return calculate_arm(op, map);
    };
    std::vector<std::uint8_t> first;
    // One worker must stay first in the list: that pass fills `first`, which the later ones are
    // compared with.
    for (std::size_t workers : {1, 2, 8}) {
      Buffer out;
      npu_utils::parallel::with_workers(workers, [&] { out = run(); });
      if (workers == 1) {
        first = bytes_of(out);
        Tensor t = Tensor::create(TensorShape(out_shape), out_type, out);
        // Unlowering undoes the in-slice order and the alignment. [n, ho * oh, ow, oc] lists its
        // elements in the same order as the graph result's [n * ho, oh, ow, oc], so the buffers
        // compare directly.
        t.unlower(TensorShape(LabeledShape::from_four_sizes(n, ho * oh, ow, oc)));
        // A mismatch here returns from `check` and skips its remaining cases, while the worker
        // comparison below lets them go on.
        ASSERT_EQ(bytes_of(t.buffer()), bytes_of(want));
      } else {
        // These are the raw lowered bytes, so alignment padding must not depend on the worker
        // count either.
        EXPECT_EQ(bytes_of(out), first) << workers << " workers";
      }
    }
  }
}

// Each pair of operator and element type gets its own seed, 100 to 111 in loop order; inserting a
// type or body shifts the seeds, and so the cases, of those after it.
TEST(LoweredWindowOperators, EqualTheGraphLevelOperatorsOnTheUnloweredPartitions) {
  std::uint32_t seed = 100;
  for (Body body : {Body::Conv, Body::Depthwise, Body::MaxPool}) {
    SCOPED_TRACE(static_cast<int>(body));
    check<std::int8_t>(body, seed++);
    check<std::uint8_t>(body, seed++);
    check<float>(body, seed++);
    check<bf16>(body, seed++);
  }
}

}  // namespace
}  // namespace npu_executor_common::calculate
