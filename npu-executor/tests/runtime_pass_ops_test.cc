// The runtime's LowLevelPassOps arm: lookups in order and in the runtime's words, and a torn
// input buffer refused as an error report before the program runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout_test_support.h"
#include "npu_executor_common/runtime/dispatch.h"
#include "npu_ir/operator.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::runtime {
namespace {

using npu_executor_common::testing::map_of;
using npu_executor_common::testing::tensor_of;
using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorShape;
using npu_utils::testing::error_of;

npu_ir::op::LowLevelPassOps passes(std::vector<TensorIndex> inputs, TensorIndex output) {
  npu_ir::op::LowLevelPassOps o;
  o.inputs = std::move(inputs);
  o.output = output;
  return o;
}

TEST(RuntimePassOps, LookupOrderEmptyInputsAndTornBuffers) {
  const TensorShape four = TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{4});
  Tensor torn = tensor_of(four, ElementType(ElementKind::Float32), std::vector<float>{0, 0, 0, 0});
  torn.set_buffer_unchecked(Buffer::from_slice(std::span<const uint8_t>(std::vector<uint8_t>(6, 0))));
  Tensor torn_bf16 = tensor_of(four, ElementType(ElementKind::Bfloat16), std::vector<uint16_t>{0, 0, 0, 0});
  torn_bf16.set_buffer_unchecked(Buffer::from_slice(std::span<const uint8_t>(std::vector<uint8_t>(7, 0))));
  const auto map = map_of({tensor_of(four, ElementType(ElementKind::Float32), std::vector<float>{1, 2, 3, 4}), torn,
                           torn_bf16});
  const TensorIndex out(0), bad(1), bad_bf16(2);
  const struct {
    npu_ir::op::LowLevelPassOps op;
    std::string error;
  } rows[] = {
      // The output is looked up before any input.
      {passes({TensorIndex(42)}, TensorIndex(9)), "no element exists for TensorIndex(9)"},
      {passes({bad}, TensorIndex(9)), "no element exists for TensorIndex(9)"},
      {passes({TensorIndex(42)}, out), "no element exists for TensorIndex(42)"},
      // Inputs are converted in order: the first torn one is reported, a later missing one is not.
      {passes({bad, TensorIndex(42)}, out), "input tensor 1 holds 6 bytes, not a whole number of 4-byte elements"},
      {passes({bad_bf16}, out), "input tensor 2 holds 7 bytes, not a whole number of 2-byte elements"},
      {passes({}, out), "at least one input required"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of([&] { calculate_option(row.op, map); }), row.error);
}

}  // namespace
}  // namespace npu_executor_common::runtime
