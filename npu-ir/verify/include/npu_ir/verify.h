// Operator verification: whether one operator fits the tensors it names, and the checks that the
// per-kind rules share. Every failure is thrown as an npu::Error (an npu_utils::ErrorReport)
// whose what() is the rule's own text; success returns normally.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "npu_alu/shape.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_ir {

using npu_ir_common::ElementType;
using npu_ir_common::LoweredActivationShape;
using npu_ir_common::TensorShape;

// Operator::verify: the low-level rule, the empty-output-buffer rule, the rules of the
// operator's kind, then the final output-shape rule. Reads only; throws the first failure.
// Broken invariants met on the way are reported as errors too (verification never stops).
void verify_operator(const Operator& op, const TensorMap& tensors);

// ---- shared checks over tensors of a tensor source (lookup errors passed on) ----
// Tensors a and b have the same sizes (two dynamic shapes always pass).
void verify_same_dimension(const TensorMap& tensors, TensorIndex a, TensorIndex b);
// Tensors a and b have equal element types, quantization parameters included.
void verify_same_type(const TensorMap& tensors, TensorIndex a, TensorIndex b);
// Tensor a has exactly the expected element type.
void verify_element_type(const TensorMap& tensors, TensorIndex a, const ElementType& expected);
// Tensors a and b have the same kind among Float32, Uint8, Int8, Int32, Int64, Bfloat16, Bool.
void verify_same_element_kind(const TensorMap& tensors, TensorIndex a, TensorIndex b);

// ---- shared rule checks ----
// Bias quantization of the convolution-like kinds (applies to u8/u8 and i8/i8 input/filter).
void check_bias_quantization(const ElementType& input, const ElementType& filter, const ElementType& bias);
// lhs and rhs broadcast onto exactly the output's sizes (rank included).
void check_broadcast(const TensorMap& tensors, TensorIndex lhs, TensorIndex rhs, TensorIndex output);
// How the NPU's Broadcast takes `in` onto `out` (each given four axes by leading 1s, then compared
// from the left): the verification's text when some axis is neither 1 nor the output's, else none.
std::optional<std::string> broadcast_shape_failure(const npu_ir_common::TensorShape& in,
                                                   const npu_ir_common::TensorShape& out);
// A lowered operand is size 1 on every W/H/C axis along which its original shape is broadcast.
void check_broadcast_axes(const npu_ir_common::LabeledShape& original,
                          const LoweredActivationShape& lowered,
                          const npu_ir_common::LabeledShape& original_output);
// How the NPU's Resize takes `in` to `out` by `scales`: the verification's text when the ranks
// differ, some scale is not a whole number of at least 1, or `out` is not `in` times the scales,
// else none. The importer asks it before it puts a Resize on the NPU.
std::optional<std::string> resize_shape_failure(std::span<const float> scales, const npu_ir_common::TensorShape& in,
                                                const npu_ir_common::TensorShape& out);
// Equal types, or a u8/i8 pair with equal per-tensor scales and zero points 128 apart.
bool element_types_compatible(const ElementType& a, const ElementType& b);
// Whether a Softmax may write the element type: Float32, Bfloat16, or a per-tensor Uint8 with
// zero point 0 or Int8 with zero point -128 whose scale is at most 1/255 in single precision.
// Throws the element type's error when a Uint8 or Int8 type has not exactly one parameter.
bool softmax_output_accepts(const ElementType& e);
// Whether an L1 or L2 normalization may write the element type (about [-1, 1]): Float32, Bfloat16,
// or a per-tensor Uint8 with zero point 128 or Int8 with zero point 0 whose scale is 1/128. A type
// without exactly one parameter does not pass.
bool unit_range_output_accepts(const ElementType& e);
// The shape has one axis holding `len` elements.
bool is_vector_of_len(uint64_t len, const TensorShape& shape);

// ---- size-list arithmetic ----
// Multidirectional broadcast and broadcastability: the arithmetic unit's size rules.
using npu_alu::broadcast_shapes;
using npu_alu::is_broadcastable_to;
// Batched matrix product sizes of lhs (>= 2 axes) and rhs (>= 2 axes); none when the leading
// sizes do not broadcast.
std::optional<std::vector<uint64_t>> matmul_output_shape(std::span<const uint64_t> lhs,
                                                         std::span<const uint64_t> rhs);

// ---- nested graphs ----
// The whole-graph check that the SubGraph rule runs on a copy of the inner body. The graph
// component installs it; with none installed the SubGraph rule fails with an error.
using SubGraphChecker = std::function<void(const SubGraph&)>;
void set_subgraph_checker(SubGraphChecker checker);

}  // namespace npu_ir
