// The quantized two-operand vector operations over whole 8-bit tensors, with broadcasting.
#pragma once

#include <cstdint>
#include <span>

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

// The direct route of the 8-bit add, sub and integer multiply for operands held densely in
// row-major order: the operation's result over `shape` written into `out` (its volume of
// elements), the bytes the operations above give, and true. It serves where `shape` is the
// broadcast of the operands' shapes, one operand has that shape and the other has it too, is one
// value, holds one value per run of trailing axes (a [N, C, 1] beside [N, C, W]) or repeats over
// leading axes (a [W] beside [N, C, W]); where the row forms accept the parameters; below the
// sizes where the pair tables serve, and where no element fails. false otherwise, with `out`
// left in no particular state: the operations above then give the result or the error.
template <class T>
struct DirectOperands {
  const T* lhs;
  std::span<const std::uint64_t> lhs_shape;
  const T* rhs;
  std::span<const std::uint64_t> rhs_shape;
  std::span<const std::uint64_t> shape;
  T* out;
};
template <class T>
bool vector_add_direct(const AddParams& params, const DirectOperands<T>& operands);
template <class T>
bool vector_sub_direct(const SubParams& params, const DirectOperands<T>& operands);
template <class T>
bool vector_mul_direct(const MulParams& params, const DirectOperands<T>& operands);
// Whether the routes above take these parameters at all (they may still decline for shapes, sizes
// and elements); the quotient's takes every one.
template <class T>
bool direct_route_takes(const AddParams& params);
template <class T>
bool direct_route_takes(const MulParams& params);
// Whether an output of `volume` elements is of the sizes the routes above serve (at least one,
// below the pair tables'): a caller asks before it makes the output's memory.
bool direct_route_volume(std::uint64_t volume);
// The quotient's direct route, at any parameters: false only for the shapes and sizes above; an
// element's failure is vector_div's error, thrown as vector_div throws it.
template <class T>
bool vector_div_direct(const DivParams& params, const DirectOperands<T>& operands);

}  // namespace npu_alu
