// Kernels the runtime's dispatch shares with the executor, on the cases the runtime states for
// them: requantize, the parallelogram copy and slice, the matrix products and TopOne's direct
// path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "layout_test_support.h"
#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_executor_common/runtime/dispatch.h"
#include "npu_executor_common/runtime/host_operator.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::testing {
namespace {

namespace op = npu_ir::op;
constexpr double kInf = std::numeric_limits<double>::infinity();

const TensorIndex k0(0), k1(1), k2(2), k3(3);

TEST(RuntimeRequantize, SignFlipOnlyForEqualRangesWithoutBounds) {
  const std::vector<uint8_t> codes = {0, 1, 127, 128, 200, 255};
  const Tensor in = tensor_of(sizes({6}), ElementType::uint8_from_range(-2, 4), codes);
  const Tensor same_range = shape_only(sizes({6}), ElementType::int8_from_range(-2, 4));
  const Buffer flipped = kernels::calculate_requantize(in, same_range, -kInf, kInf);
  EXPECT_EQ(values_of<int8_t>(flipped), (std::vector<int8_t>{-128, -127, -1, 0, 72, 127}));
  EXPECT_EQ(flipped.len(), in.buffer().len());
  // The same pair with an upper bound, or ranges differing in max only: through reals, clamped.
  auto through_reals = [&](const Tensor& out, double min, double max) {
    Tensor want = out;
    want.set_f64_array(kernels::clip_to_range(in.to_f64_array().view(), min, max));
    return values_of<int8_t>(want.buffer());
  };
  const Tensor wider = shape_only(sizes({6}), ElementType::int8_from_range(-2, 4.5));
  struct Row {
    const Tensor& out;
    double min, max;
  };
  for (const Row& r : {Row{same_range, -kInf, 1.0}, Row{wider, -kInf, kInf}}) {
    EXPECT_EQ(values_of<int8_t>(kernels::calculate_requantize(in, r.out, r.min, r.max)), through_reals(r.out, r.min, r.max));
  }
  // No elements: an empty buffer on every path.
  for (const ElementType& out : {ElementType::int8_from_range(-2, 4), ElementType::int8_from_range(-1, 1), ElementType()}) {
    const Tensor none = Tensor::create(sizes({0}), ElementType::uint8_from_range(-2, 4), Buffer());
    EXPECT_EQ(kernels::calculate_requantize(none, shape_only(sizes({0}), out), -kInf, kInf).len(), 0u);
  }
}

// Runs the runtime's dispatch over the tensors (indices from 0 in list order).
template <class O>
Buffer dispatched(const O& o, std::vector<Tensor> tensors) {
  return runtime::calculate_option(o, map_of(std::move(tensors)));
}
template <class O>
std::string dispatch_error(const O& o, std::vector<Tensor> tensors) {
  return error_of([&] { dispatched(o, std::move(tensors)); });
}

TEST(RuntimeParallelogramCopy, RowsOfEveryPartition) {
  const ElementType u8 = ElementType::new_uint8(50, 1.0);
  struct Case {
    uint64_t parts, h, v, big;
    std::vector<uint8_t> want;  // partition by partition, row by row
  };
  // Height partitions come in powers of two: P = 2 and 4 in place of three.
  const std::vector<Case> cases = {
      // v > h: rows appended below from the next partitions; the zero point past the image,
      // raw zero where no step reaches.
      {2, 4, 6, 8, {0, 1, 2, 3, 4, 5, 0, 0, 4, 5, 6, 7, 50, 50, 50, 50}},
      {4, 4, 6, 12, {0, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0,       4, 5, 6, 7, 8, 9, 10, 11, 0, 0, 0, 0,
                     8, 9, 10, 11, 12, 13, 14, 15, 50, 50, 0, 0, 12, 13, 14, 15, 50, 50, 50, 50, 50, 50, 50, 50}},
      // v < h: rows added on top from the previous partitions.
      {2, 6, 4, 8, {0, 0, 0, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 10, 11}},
      {1, 2, 5, 5, {0, 1, 50, 50, 50}},
      {1, 3, 2, 3, {0, 1, 2}},
      {2, 3, 3, 3, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    const auto got = values_of<uint8_t>(
        dispatched(op::ParallelogramCopy{k0, k1, c.v},
                   {tensor_of(lowered(1, c.parts, 1, c.h, 1, 1, 1), u8, iota_of<uint8_t>(c.parts * c.h)),
                    shape_only(lowered(1, c.parts, 1, c.big, 1, 1, 1), u8)}));
    EXPECT_EQ(got, c.want) << "P " << c.parts << " h " << c.h << " v " << c.v;
  }
}

TEST(RuntimeParallelogramCopy, GroupPartitionsAreMergedIntoChannelPartitions) {
  // Batch, HeightOuter 2, GroupOuter 2, ChannelOuter 1, Height 2, Channel 1, Width 1.
  auto grouped = [](uint64_t h) {
    return TensorShape(LoweredActivationShape::create_with(
        npu_ir_common::AxisSizeMap{{Axis::Batch, 1},
                                   {Axis::HeightOuter, 2},
                                   {Axis::GroupOuter, 2},
                                   {Axis::ChannelOuter, 1},
                                   {Axis::Height, h},
                                   {Axis::Channel, 1},
                                   {Axis::Width, 1}},
        4, 1, 4));
  };
  const ElementType i8 = ElementType::new_int8(3, 1.0);
  const std::vector<int8_t> data = iota_of<int8_t>(8);
  const auto merged = dispatched(op::ParallelogramCopy{k0, k1, 3},
                                 {tensor_of(lowered(1, 2, 2, 2, 1, 1, 1), i8, data), shape_only(lowered(1, 2, 2, 4, 1, 1, 1), i8)});
  const auto got = dispatched(op::ParallelogramCopy{k0, k1, 3}, {tensor_of(grouped(2), i8, data), shape_only(grouped(4), i8)});
  EXPECT_EQ(values_of<int8_t>(got), values_of<int8_t>(merged));
  // Partition (0, group 1) continues with partition (1, group 1)'s first row.
  EXPECT_EQ(values_of<int8_t>(got), (std::vector<int8_t>{0, 1, 4, 0, 2, 3, 6, 0, 4, 5, 3, 3, 6, 7, 3, 3}));
}

TEST(RuntimeParallelogramSlice, WindowsOfTwoPartitions) {
  const ElementType i8 = type_of(ElementKind::Int8);
  struct Case {
    uint64_t h_in, h_out;
    bool upward;
    std::vector<uint64_t> starts;
  };
  for (const Case& c : {Case{10, 4, true, {3, 0}}, Case{10, 6, false, {0, 4}}, Case{10, 10, true, {0, 0}}}) {
    std::vector<int8_t> want;
    for (uint64_t j = 0; j < 2; ++j)
      for (uint64_t r = 0; r < c.h_out; ++r) want.push_back(static_cast<int8_t>(j * c.h_in + c.starts[j] + r));
    EXPECT_EQ(values_of<int8_t>(dispatched(op::ParallelogramSlice{k0, k0, k1, c.upward},
                                           {tensor_of(lowered(1, 2, 1, c.h_in, 1, 1, 1), i8, iota_of<int8_t>(2 * c.h_in)),
                                            shape_only(lowered(1, 2, 1, c.h_out, 1, 1, 1), i8)})),
              want)
        << c.h_out << " " << c.upward;
  }
  const std::vector<uint8_t> flags = {1, 0};
  EXPECT_EQ(dispatch_error(op::ParallelogramSlice{k0, k0, k1, true},
                           {tensor_of(lowered(1, 1, 1, 2, 1, 1, 1), ElementType(ElementKind::Bool), flags),
                            shape_only(lowered(1, 1, 1, 1, 1, 1, 1), ElementType(ElementKind::Bool))}),
            "not implemented");
}

std::vector<float> floats(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 5) - 1.5f;
  return v;
}

TEST(RuntimeMatrixProducts, AnOperandRepeatsOverTheOtherOperandsBatches) {
  // lhs [3, 2, 4] is not convertible (first axis 3); rhs [4, 5] serves every batch entry, as
  // ONNX's MatMul broadcasts: each [2, 5] block is the one product of that block's lhs.
  const std::vector<float> a = floats(24), w = floats(20);
  const std::vector<float> got = values_of<float>(dispatched(
      op::MatMul{k0, k1, k2}, {tensor_of(sizes({3, 2, 4}), {}, a), tensor_of(sizes({4, 5}), {}, w), shape_only(sizes({3, 2, 5}), {})}));
  ASSERT_EQ(got.size(), 30u);
  for (uint64_t b = 0; b < 3; ++b)
    for (uint64_t i = 0; i < 2; ++i)
      for (uint64_t n = 0; n < 5; ++n) {
        // Small integers and halves: every order of the sum gives these bits.
        float s = 0;
        for (uint64_t j = 0; j < 4; ++j) s += a[(b * 2 + i) * 4 + j] * w[j * 5 + n];
        EXPECT_EQ(got[(b * 2 + i) * 5 + n], s) << b << " " << i << " " << n;
      }
  // Equal batches.
  EXPECT_EQ(dispatched(op::MatMul{k0, k1, k2}, {tensor_of(sizes({3, 2, 4}), {}, floats(24)),
                                                tensor_of(sizes({3, 4, 5}), {}, floats(60)), shape_only(sizes({3, 2, 5}), {})})
                .len(),
            3u * 2 * 5 * 4);
}

TEST(RuntimeMatrixProducts, GemmBiasBroadcastsOverTheOutput) {
  // Y = 0 · A · B + 1 · C on a [3, 4] output (the contraction basis): C broadcast to Y.
  const Tensor a = tensor_of(sizes({3, 2}), {}, floats(6)), b = tensor_of(sizes({2, 4}), {}, floats(8));
  const Tensor y = shape_only(sizes({3, 4}), {});
  auto gemm = [&](Tensor c) { return dispatched(op::Gemm{k0, k1, k2, k3, 0.0f, 1.0f, false, false}, {a, b, c, y}); };
  EXPECT_EQ(values_of<float>(gemm(tensor_of(sizes({4}), {}, std::vector<float>{1, 2, 3, 4}))),
            (std::vector<float>{1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}));
  EXPECT_EQ(values_of<float>(gemm(tensor_of(sizes({3, 1}), {}, std::vector<float>{7, 8, 9}))),
            (std::vector<float>{7, 7, 7, 7, 8, 8, 8, 8, 9, 9, 9, 9}));
  EXPECT_EQ(error_of([&] { gemm(tensor_of(sizes({5}), {}, floats(5))); }), "incompatible shapes: [3, 4], [5]");
}

TEST(RuntimeTopOne, DirectPathNumbersChannelsAsUnloweringDoes) {
  // Channel codes (5, 9, 9, -3) in two channel partitions of two channels (the height over the
  // rest of the configuration's slices), both lowered layouts: the
  // lowest index of the maximum, as unlowering and ArgMax give; with select_last_index the
  // highest. With three channels the padding position (the zero point 100) is skipped.
  struct Case {
    std::vector<int8_t> codes;
    ElementType type;
    int64_t first, last;
  };
  const std::vector<Case> cases = {{{5, 9, 9, -3}, ElementType::new_int8(0, 1.0), 1, 2},
                                   {{5, 9, 2}, ElementType::new_int8(100, 1.0), 1, 1}};
  for (const Case& c : cases) {
    const uint64_t channels = c.codes.size();
    const LabeledShape original = LabeledShape::from_four_sizes(1, 1, 1, channels);
    const uint64_t axis = original.axis_size_map.index_of(Axis::Channel);
    for (const LoweredActivationShape& target :
         {LoweredActivationShape::from_sizes_hcw(1, 32, 2, 1, 2, 1), LoweredActivationShape::from_sizes_hwc(1, 32, 2, 1, 1, 2)}) {
      Tensor lowered_input = tensor_of(TensorShape(original), c.type, c.codes);
      lowered_input.lower(target);
      const Tensor out = shape_only(sizes({1}), ElementType(ElementKind::Int64));
      EXPECT_EQ(values_of<int64_t>(dispatched(op::TopOne{k0, k1, original, axis, false}, {lowered_input, out})),
                std::vector<int64_t>{c.first})
          << channels;
      EXPECT_EQ(values_of<int64_t>(dispatched(op::TopOne{k0, k1, original, axis, true}, {lowered_input, out})),
                std::vector<int64_t>{c.last})
          << channels;
    }
  }
}

TEST(RuntimeRoad, KernelsReachedThroughTheRunTable) {
  // The whole road: the entry over a run table, the runtime's dispatch, the shared kernel.
  TensorMap table = map_of({tensor_of(sizes({3}), ElementType::new_int8(0, 1.0), std::vector<int8_t>{-1, 0, -128}),
                            tensor_of(sizes({256}), ElementType::new_uint8(0, 1.0), iota_of<uint8_t>(256)),
                            shape_only(sizes({3}), ElementType::new_uint8(0, 1.0))});
  runtime::calculate_host_operator(op::TableLookup{k0, k1, k2}, table);
  EXPECT_EQ(values_of<uint8_t>(table.index(k2).buffer()), (std::vector<uint8_t>{255, 0, 128}));
  // Uint8 -> Int8 of one range, no bounds: a Requantize runs the byte flip.
  TensorMap flip = map_of({tensor_of(sizes({3}), ElementType::uint8_from_range(-1, 1), std::vector<uint8_t>{0, 128, 255}),
                           shape_only(sizes({3}), ElementType::int8_from_range(-1, 1))});
  runtime::calculate_host_operator(op::Requantize{k0, k1, {-kInf, kInf}}, flip);
  EXPECT_EQ(values_of<int8_t>(flip.index(k1).buffer()), (std::vector<int8_t>{-128, 0, 127}));
}

}  // namespace
}  // namespace npu_executor_common::testing
