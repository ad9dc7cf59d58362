// Small tensor builders of the convolution family's tests: labeled or unlabeled tensors over
// given values, random fills, and the quantized types.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "npu_alu/bf16.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"

namespace npu_executor_common::testing {

using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;

// A tensor of the shape and type holding `values` (row-major in the shape's stored order).
template <class T>
Tensor tensor_of(TensorShape shape, ElementType type, std::vector<T> values) {
  return Tensor::create(std::move(shape), std::move(type), npu_ir_common::Storage::from_vec(std::move(values)));
}

// The elements of a buffer as T.
template <class T>
std::vector<T> values_of(const npu_ir_common::Buffer& b) {
  auto s = b.as_slice<T>();
  return std::vector<T>(s.begin(), s.end());
}

inline TensorShape nhwc(uint64_t n, uint64_t h, uint64_t w, uint64_t c) { return TensorShape::from_four_sizes(n, h, w, c); }
inline TensorShape nchw(uint64_t n, uint64_t c, uint64_t h, uint64_t w) {
  return npu_ir_common::LabeledShape::from_four_sizes_nchw(n, c, h, w);
}
// A one-axis (Width) shape, as biases have.
inline TensorShape vec_shape(uint64_t n) { return npu_ir_common::LabeledShape::from_single_dim(n); }
inline TensorShape unlabeled(std::vector<uint64_t> sizes) { return TensorShape::unlabeled_from_sizes(sizes); }

template <class T>
std::vector<T> random_values(std::size_t n, std::mt19937& rng, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(d(rng));
  return v;
}
inline std::vector<float> random_floats(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}
inline std::vector<npu_alu::bf16> to_bf16(const std::vector<float>& v) {
  std::vector<npu_alu::bf16> out;
  for (float f : v) out.push_back(npu_alu::bf16::from_f32(f));
  return out;
}

inline ElementType u8(int32_t zp, double scale) { return ElementType::new_uint8(zp, scale); }
inline ElementType i8(int32_t zp, double scale) { return ElementType::new_int8(zp, scale); }
inline ElementType i32(double scale) { return ElementType::new_int32(scale); }

}  // namespace npu_executor_common::testing
