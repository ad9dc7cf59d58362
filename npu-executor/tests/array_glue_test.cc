// The executor's list routines: typed views and f64 arrays of tensor lists, output buffers,
// buffers from element sequences, quantized division results and broadcast axes of views.
#include "npu_executor_common/array/glue.h"

#include <gtest/gtest.h>

#include "npu_alu/fixed_point.h"
#include "npu_utils/testing.h"

using namespace npu_ir_common;
using npu_executor_common::array::allocate_buffers;
using npu_executor_common::array::allocate_output_buffers;
using npu_executor_common::array::buffer_from_elements;
using npu_executor_common::array::collect_f64_arrays;
using npu_executor_common::array::collect_views;
using npu_executor_common::array::quantized_div_elements;
using npu_utils::testing::error_of;

namespace {
Tensor f32(std::vector<float> v) {
  const uint64_t n = v.size();
  return Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{n}), ElementType(), Storage::from_vec(std::move(v)));
}
Tensor i32(std::vector<int32_t> v) {
  const uint64_t n = v.size();
  return Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{n}),
                        ElementType(ElementKind::Int32, QuantizationInfo{{QuantizationParameter{-1, 1}}, {}}),
                        Storage::from_vec(std::move(v)));
}
}  // namespace

TEST(ArrayGlue, CollectViewsStopsAtTheFirstRefusal) {
  EXPECT_TRUE(collect_views<float>({}).empty());
  const std::vector<Tensor> ok = {f32({1, 2}), f32({3})};
  auto views = collect_views<float>(ok);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].data(), reinterpret_cast<const float*>(ok[0].buffer().as_bytes().data()));  // no copy
  EXPECT_EQ(views[1].to_vec(), (std::vector<float>{3}));
  const std::vector<Tensor> mixed = {f32({1}), i32({2}), f32({3})};
  EXPECT_EQ(error_of([&] { collect_views<float>(mixed); }),
            "Invalid type reference of `f32` to tensor of type `" + mixed[1].element_type().fmt_debug() + "`");
  auto arrays = collect_f64_arrays(ok);
  EXPECT_EQ(arrays[0].view().to_vec(), (std::vector<double>{1, 2}));
}

TEST(ArrayGlue, OutputBuffersPerIndex) {
  TensorMap map;
  const TensorIndex a = map.push(f32({1, 2, 3, 4, 5, 6}));
  Tensor packed = Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{5}),
                                 ElementType(ElementKind::Int4, QuantizationInfo{{QuantizationParameter{-1, 1}}, {}}),
                                 Buffer());
  const TensorIndex b = map.push(packed);
  const TensorIndex twice[] = {a, b, a};
  auto bufs = allocate_buffers(map, twice);
  ASSERT_EQ(bufs.size(), 3u);
  EXPECT_EQ(bufs[0].len(), 24u);
  EXPECT_EQ(bufs[1].len(), 3u);
  EXPECT_FALSE(bufs[0].shares_storage_with(bufs[2]));
  EXPECT_TRUE(allocate_buffers(map, {}).empty());
  const TensorIndex missing[] = {a, TensorIndex(9), b};
  EXPECT_EQ(error_of([&] { allocate_buffers(map, missing); }), "no tensor exists for 9");

  std::unordered_map<TensorIndex, Tensor> table{{a, map.try_get(a)}, {b, packed}};
  EXPECT_EQ(allocate_output_buffers(table, twice)[1].len(), 3u);
  EXPECT_EQ(error_of([&] { allocate_output_buffers(table, missing); }), "no element exists for TensorIndex(9)");
}

TEST(ArrayGlue, BuffersFromElementsAndDivisions) {
  const std::vector<int64_t> three = {1, -2, 3};
  Buffer b = buffer_from_elements<int64_t>(three);
  EXPECT_EQ(b.len(), 24u);
  EXPECT_EQ(b.as_slice<int64_t>()[1], -2);
  EXPECT_EQ(buffer_from_elements<int64_t>(std::vector<int64_t>{}).len(), 0u);

  npu_alu::DivParams p{};
  p.multiplier = 1 << 30;
  p.shift = 1;
  const std::vector<int8_t> lhs = {10, 5, -3}, rhs = {0, 0};
  const auto q = quantized_div_elements(p, lhs, rhs);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], 127);  // a zero divisor: the highest value for a positive dividend
  EXPECT_EQ(q, (std::vector<int8_t>{p.apply<int8_t>(10, 0), p.apply<int8_t>(5, 0)}));
}
