// Tensor builders of the convolution family's tests beyond the shared ones: random fills and
// the quantized types.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "layout_test_support.h"
#include "npu_alu/bf16.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"

namespace npu_executor_common::testing {

// An unlabeled shape, under the name the convolution tests use.
inline TensorShape unlabeled(std::vector<uint64_t> s) { return sizes(std::move(s)); }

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
