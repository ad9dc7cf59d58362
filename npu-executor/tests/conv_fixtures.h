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
TensorShape unlabeled(std::vector<uint64_t> s);

template <class T>
std::vector<T> random_values(std::size_t n, std::mt19937& rng, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(d(rng));
  return v;
}
std::vector<float> random_floats(std::size_t n, std::mt19937& rng);
std::vector<npu_alu::bf16> to_bf16(const std::vector<float>& v);

ElementType u8(int32_t zp, double scale);
ElementType i8(int32_t zp, double scale);
ElementType i32(double scale);

}  // namespace npu_executor_common::testing
