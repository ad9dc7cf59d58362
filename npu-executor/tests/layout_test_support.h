// Tensor builders every family's tests share: shapes of given axes or sizes, tensors of given
// types and values, tensor maps, and a buffer's elements read back.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/testing.h"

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
inline TensorShape sizes(std::vector<uint64_t> s) { return TensorShape::unlabeled_from_sizes(s); }
inline TensorShape nhwc(uint64_t n, uint64_t h, uint64_t w, uint64_t c) { return TensorShape::from_four_sizes(n, h, w, c); }
inline TensorShape nchw(uint64_t n, uint64_t c, uint64_t h, uint64_t w) {
  return LabeledShape::from_four_sizes_nchw(n, c, h, w);
}
// A one-axis (Width) shape, as biases have.
inline TensorShape vec_shape(uint64_t n) { return LabeledShape::from_single_dim(n); }

using AxisSizes = std::vector<std::pair<npu_ir_common::Axis, uint64_t>>;

inline npu_ir_common::TensorShape labeled(const AxisSizes& axes) {
  return npu_ir_common::LabeledShape(npu_ir_common::AxisSizeMap(std::span<const AxisSizes::value_type>(axes)));
}

// The element type of the kind with scale 1 and zero point 0 where the kind is quantized.
inline npu_ir_common::ElementType type_of(npu_ir_common::ElementKind kind) {
  using npu_ir_common::ElementKind;
  using npu_ir_common::ElementType;
  switch (kind) {
    case ElementKind::Uint8:
      return ElementType::new_uint8(0, 1.0);
    case ElementKind::Int8:
      return ElementType::new_int8(0, 1.0);
    case ElementKind::Int32:
      return ElementType::int32_unit_scale();
    case ElementKind::Int4:
      return ElementType::new_int4(0, 1.0);
    case ElementKind::Int4Decoded:
      return ElementType::new_int4_decoded(0, 1.0);
    case ElementKind::DoubleInt4:
      return ElementType::new_double_int4(0, 1.0);
    case ElementKind::Int16: {
      npu_ir_common::QuantizationInfo info;
      info.quantization_parameters.push_back(npu_ir_common::QuantizationParameter::create(-32768.0, 32767.0));
      return ElementType(kind, std::move(info));
    }
    case ElementKind::Float32:
    case ElementKind::Int64:
    case ElementKind::Bfloat16:
    case ElementKind::Bool:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::Float16:
      break;
  }
  return ElementType(kind);
}

// A tensor of the shape and type holding the values as stored elements.
template <class T>
npu_ir_common::Tensor tensor_of(npu_ir_common::TensorShape shape, npu_ir_common::ElementType et,
                                const std::vector<T>& values) {
  return npu_ir_common::Tensor::create(std::move(shape), std::move(et),
                                       npu_ir_common::Buffer::from_slice(std::span<const T>(values)));
}

// A tensor of the shape and type without data (an output the arm reads the shape of).
inline npu_ir_common::Tensor shape_only(npu_ir_common::TensorShape shape, npu_ir_common::ElementType et = {}) {
  return npu_ir_common::Tensor::create(std::move(shape), std::move(et), npu_ir_common::Buffer());
}

// The standard lowered layout N, Ho, Co, H, C, W with the innermost axis aligned to `align`,
// partitioned over as many slices as it has partitions.
inline npu_ir_common::TensorShape lowered(uint64_t n, uint64_t ho, uint64_t co, uint64_t h, uint64_t c, uint64_t w,
                                          uint64_t align) {
  using npu_ir_common::Axis;
  return npu_ir_common::LoweredActivationShape::create_with(
      npu_ir_common::AxisSizeMap{{Axis::Batch, n},
                                 {Axis::HeightOuter, ho},
                                 {Axis::ChannelOuter, co},
                                 {Axis::Height, h},
                                 {Axis::Channel, c},
                                 {Axis::Width, w}},
      3, align, n * ho * co);
}

inline npu_ir_common::TensorMap map_of(std::vector<npu_ir_common::Tensor> tensors) {
  return npu_ir_common::TensorMap::from_tensors(std::move(tensors));
}

// The buffer's bytes as elements of T.
template <class T>
std::vector<T> values_of(const npu_ir_common::Buffer& b) {
  std::vector<T> out(b.len() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), b.as_bytes().data(), out.size() * sizeof(T));
  return out;
}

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

  npu_ir_common::TensorMap input() const {
    return map_of({tensor_of(lowered(1, parts, 1, rows, 1, 1, 1), ElementType::new_uint8(9, 1.0),
                             iota_of<uint8_t>(parts * rows))});
  }
};
inline std::vector<LowLevelPadCase> low_level_pad_cases() {
  const uint8_t z = 9;
  return {
      {2, 3, 2, 1, {z, z, 0, 1, 2, 3, /**/ 1, 2, 3, 4, 5, z}},
      // A pad taller than a partition: partition 2 holds image rows 1, 2, 3 above its own.
      {4, 2, 3, 0, {z, z, z, 0, 1, /**/ z, 0, 1, 2, 3, /**/ 1, 2, 3, 4, 5, /**/ 3, 4, 5, 6, 7}},
      {1, 2, 1, 2, {z, 0, 1, z, z}},
      {2, 2, 0, 0, {0, 1, 2, 3}},
  };
}

}  // namespace npu_executor_common::testing
