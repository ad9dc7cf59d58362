// The per-entry steps of the pass-program, contraction, sub-model and trim kernels.
#include "npu_executor_common/kernels/operand_steps.h"

#include <gtest/gtest.h>

#include "npu_utils/testing.h"

namespace npu_executor_common::kernels {
namespace {

using npu_ir_common::TensorIndex;
using npu_utils::testing::error_of;

// Gathering follows the order of the requested indices, and collecting pairs indices, buffers and
// shapes by position. Only the output declared open takes its shape from the results.
TEST(OperandSteps, SubModelOperands) {
  using namespace npu_ir_common;
  TensorMap map;
  const TensorIndex fixed = map.push(Tensor::create(TensorShape(LabeledShape::from_single_dim(2)), ElementType::float32(),
                                                    Buffer::from_slice(std::span<const float>(std::vector<float>{1, 2}))));
  // Only the shape is set here, with undetermined sizes and no data, yet gathering must still
  // accept the tensor.
  Tensor dynamic;
  dynamic.set_shape(TensorShape(DynamicShape{DynamicShape::Undetermined{3}}));
  const TensorIndex open = map.push(dynamic);
  const auto in = gather_sub_model_inputs(map, std::vector<TensorIndex>{open, fixed});
  ASSERT_EQ(in.tensors.size(), 2u);
  // Entry 1 is the fixed tensor although it was pushed first: two float32 values of 4 bytes make
  // 8.
  EXPECT_EQ(in.buffers[1].len(), 8u);
  // The first index resolves, so the error has to come from the second one; the map holds just two
  // tensors.
  EXPECT_EQ(error_of([&] { gather_sub_model_inputs(map, std::vector<TensorIndex>{fixed, TensorIndex(9)}); }), "no tensor exists for 9");
  const std::vector<TensorShape> shapes = {TensorShape(LabeledShape::from_four_sizes(1, 3, 7, 1)), TensorShape(LabeledShape::from_single_dim(2))};
  // The open output passes with an empty buffer although its shape counts 1 * 3 * 7 * 1 = 21
  // elements, while the fixed one gets the 8 bytes it declares.
  const auto out = collect_sub_model_outputs(map, std::vector<TensorIndex>{open, fixed}, {Buffer(), Buffer::allocate(8)},
                                             shapes);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out[0].new_shape.has_value());
  EXPECT_EQ(out[0].new_shape->stored_sizes(), (std::vector<std::uint64_t>{1, 3, 7, 1}));
  EXPECT_FALSE(out[1].new_shape.has_value());
  EXPECT_EQ(error_of([&] { collect_sub_model_outputs(map, std::vector<TensorIndex>{TensorIndex(9)}, {Buffer()}, shapes); }),
            "no tensor exists for 9");
  // A result of other bytes than a fixed output declares (none at all, as ONNX Runtime gives a
  // reduction over an empty axis) is refused: its readers would read past it.
  map.try_get_mut(fixed).set_name("y");
  const std::vector<std::uint64_t> two_by_none = {2, 0};
  // 2 * 0 elements need no bytes, so the empty buffer agrees with this shape; the refusal comes
  // from the declared [2].
  const std::vector<TensorShape> empty = {TensorShape::unlabeled_from_sizes(two_by_none)};
  EXPECT_EQ(error_of([&] { collect_sub_model_outputs(map, std::vector<TensorIndex>{fixed}, {Buffer()}, empty); }),
            "ONNX Runtime gave tensor 'y' the shape [2, 0], other dims than the [2] the model declares (some of its "
            "kernels do so over empty tensors): check what the nodes before it compute there, or declare the tensor "
            "with the dims ONNX Runtime gives (or open ones)");
}

// Each axis lists place values and, beside them, strides. The coordinate is split into digits by
// place value, and each digit is multiplied by its stride: 19 = 2 * 8 + 3 * 1 gives 2 * 64 + 3 * 1
// = 131.
TEST(OperandSteps, DenseProjectionOffset) {
  const std::vector<DenseAxisDescriptor> one = {{{8, 1}, {64, 1}}};
  const std::uint64_t nineteen[] = {19};
  EXPECT_EQ(dense_projection_offset(one, nineteen), 2u * 64 + 3);
  // The offsets of the axes add up: 131 from the first and 2 * 1000 from the second, 2131 in all.
  const std::vector<DenseAxisDescriptor> two = {{{8, 1}, {64, 1}}, {{1}, {1000}}};
  const std::uint64_t at[] = {19, 2};
  EXPECT_EQ(dense_projection_offset(two, at), 131u + 2000);
  const std::vector<DenseAxisDescriptor> zero = {{{0}, {1}}};
  EXPECT_EQ(error_of([&] { dense_projection_offset(zero, nineteen); }), "a dense projection axis has a place value of 0");
  // 19 times the largest 64-bit value does not fit, and the product must be reported, not wrapped
  // into a plausible offset.
  const std::vector<DenseAxisDescriptor> big = {{{1}, {~std::uint64_t{0}}}};
  EXPECT_EQ(error_of([&] { dense_projection_offset(big, nineteen); }), "attempt to multiply with overflow");
  EXPECT_EQ(error_of([&] { dense_projection_offset(two, nineteen); }), "the position has 1 coordinates for 2 axes");
}

}  // namespace
}  // namespace npu_executor_common::kernels
