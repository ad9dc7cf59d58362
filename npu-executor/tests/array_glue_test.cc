// The executor's list routines: the f64 arrays of tensor lists.
#include "npu_executor_common/array/glue.h"

#include <gtest/gtest.h>

#include "npu_utils/testing.h"

using namespace npu_ir_common;
using npu_executor_common::array::collect_f64_arrays;
using npu_utils::testing::error_of;

namespace {
// Builds a rank-one tensor whose only dimension is the number of values, so f32({1, 2}) has shape
// [2].
Tensor f32(std::vector<float> v) {
  // Read before the move below: argument evaluation order is unspecified, so a size taken inside
  // that call could come from an already emptied vector.
  const uint64_t n = v.size();
  return Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{n}), ElementType(), Storage::from_vec(std::move(v)));
}
}  // namespace

TEST(ArrayGlue, F64ArraysInOrderStoppingAtTheFirstRefusal) {
  EXPECT_TRUE(collect_f64_arrays({}).empty());
  const std::vector<Tensor> ok = {f32({1, 2}), f32({3})};
  auto arrays = collect_f64_arrays(ok);
  ASSERT_EQ(arrays.size(), 2u);
  EXPECT_EQ(arrays[0].view().to_vec(), (std::vector<double>{1, 2}));
  EXPECT_EQ(arrays[1].view().to_vec(), (std::vector<double>{3}));
  const Tensor bool_tensor = Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{1}),
                                            ElementType(ElementKind::Bool), Storage::from_vec(std::vector<uint8_t>{1}));
  // The convertible tensor comes first, so the refusal arises at the second element, after one
  // success.
  const std::vector<Tensor> mixed = {f32({1}), bool_tensor};
  // The expected text comes from converting the bool tensor directly, so the list routine must
  // pass an element's refusal on unchanged.
  EXPECT_EQ(error_of([&] { collect_f64_arrays(mixed); }), error_of([&] { bool_tensor.to_f64_array(); }));
}
