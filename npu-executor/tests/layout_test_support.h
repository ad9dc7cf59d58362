// Tensor builders every family's tests share: shapes of given axes or sizes, tensors of given
// types and values, tensor maps, and a buffer's elements read back. The bodies are in
// test_support.cc, built once for every test file.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "npu_alu/bf16.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/testing.h"
#include "test_instances.h"

namespace npu_executor_common::testing {

using npu_ir_common::Axis;
using npu_ir_common::AxisIndex;
using npu_ir_common::AxisSizeMap;
using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::LoweredActivationShape;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::QuantizationParameter;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorMap;
using npu_ir_common::TensorShape;
using npu_utils::testing::error_of;

// An unlabeled shape of the sizes (outermost first).
TensorShape sizes(std::vector<uint64_t> s);
TensorShape nhwc(uint64_t n, uint64_t h, uint64_t w, uint64_t c);
TensorShape nchw(uint64_t n, uint64_t c, uint64_t h, uint64_t w);
// A one-axis (Width) shape, as biases have.
TensorShape vec_shape(uint64_t n);

using AxisSizes = std::vector<std::pair<npu_ir_common::Axis, uint64_t>>;

npu_ir_common::TensorShape labeled(const AxisSizes& axes);

// The element type of the kind with scale 1 and zero point 0 where the kind is quantized.
npu_ir_common::ElementType type_of(npu_ir_common::ElementKind kind);

// A tensor of the shape and type holding the values as stored elements.
template <class T>
npu_ir_common::Tensor tensor_of(npu_ir_common::TensorShape shape, npu_ir_common::ElementType et,
                                const std::vector<T>& values) {
  return npu_ir_common::Tensor::create(std::move(shape), std::move(et),
                                       npu_ir_common::Buffer::from_slice(std::span<const T>(values)));
}

// A tensor of the shape and type without data (an output the arm reads the shape of).
npu_ir_common::Tensor shape_only(npu_ir_common::TensorShape shape, npu_ir_common::ElementType et = {});

// The standard lowered layout N, Ho, Co, H, C, W with the innermost axis aligned to `align`,
// partitioned over as many slices as it has partitions.
npu_ir_common::TensorShape lowered(uint64_t n, uint64_t ho, uint64_t co, uint64_t h, uint64_t c, uint64_t w,
                                   uint64_t align);

npu_ir_common::TensorMap map_of(std::vector<npu_ir_common::Tensor> tensors);

// The buffer's bytes as elements of T.
template <class T>
std::vector<T> values_of(const npu_ir_common::Buffer& b) {
  std::vector<T> out(b.len() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), b.as_bytes().data(), out.size() * sizeof(T));
  return out;
}

// The element types the tests store and read back, built once in test_support.cc.
#define NPU_EXECUTOR_TEST_ELEMENTS(X) \
  X(float) X(npu_alu::bf16) X(std::int8_t) X(std::uint8_t) X(std::int16_t) X(std::uint16_t) X(std::int32_t) \
  X(std::uint32_t) X(std::int64_t)
#define NPU_EXECUTOR_TEST_ELEMENT_EXTERN(T)                                                                \
  extern template npu_ir_common::Tensor tensor_of<T>(npu_ir_common::TensorShape, npu_ir_common::ElementType, \
                                                     const std::vector<T>&);                              \
  extern template std::vector<T> values_of<T>(const npu_ir_common::Buffer&);
NPU_EXECUTOR_TEST_ELEMENTS(NPU_EXECUTOR_TEST_ELEMENT_EXTERN)
#undef NPU_EXECUTOR_TEST_ELEMENT_EXTERN

// 0, 1, 2, ... as T.
template <class T>
std::vector<T> iota_of(size_t n) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>(i);
  return v;
}

// The low-level pad of Uint8 rows 0, 1, 2, ... (zero point 9) in `parts` height partitions of
// `rows` rows each: the rows a partition takes from its neighbours, then the image border.
struct LowLevelPadCase {
  uint64_t parts, rows, top, bottom;
  std::vector<uint8_t> want;

  npu_ir_common::TensorMap input() const;
};
std::vector<LowLevelPadCase> low_level_pad_cases();

}  // namespace npu_executor_common::testing
