// The quantized two-operand vector operations over whole 8-bit tensors, with broadcasting.
#pragma once

#include <cstdint>

#include "npu_alu/fixed_point.h"
#include "npu_utils/ndarray.h"

namespace npu_alu {

// Each operation broadcasts the two views to their common shape (numpy rules) and applies the
// record's per-element operation to every pair in row-major order, the first view as lhs; the
// result is a new row-major array. T is std::uint8_t or std::int8_t.
// npu::Error "incompatible shapes: [a], [b]" when the shapes do not broadcast, "[a] failed to be
// broadcast into [c]" when the common shape's element count exceeds the signed 64-bit range, and
// the per-element operation's failures.
template <class T>
npu_utils::NdArray<T> vector_add(const AddParams& params, const npu_utils::NdView<const T>& lhs,
                                 const npu_utils::NdView<const T>& rhs);
template <class T>
npu_utils::NdArray<T> vector_sub(const SubParams& params, const npu_utils::NdView<const T>& lhs,
                                 const npu_utils::NdView<const T>& rhs);
template <class T>
npu_utils::NdArray<T> vector_div(const DivParams& params, const npu_utils::NdView<const T>& lhs,
                                 const npu_utils::NdView<const T>& rhs);
// The integer multiply (MulParams::apply).
template <class T>
npu_utils::NdArray<T> vector_mul(const MulParams& params, const npu_utils::NdView<const T>& lhs,
                                 const npu_utils::NdView<const T>& rhs);
// The single-precision multiply (MulParams::apply_f32).
template <class T>
npu_utils::NdArray<T> vector_mul_f32(const MulParams& params, const npu_utils::NdView<const T>& lhs,
                                     const npu_utils::NdView<const T>& rhs);
// The double-precision multiply (MulF64Params::apply).
template <class T>
npu_utils::NdArray<T> vector_mul(const MulF64Params& params, const npu_utils::NdView<const T>& lhs,
                                 const npu_utils::NdView<const T>& rhs);

}  // namespace npu_alu
