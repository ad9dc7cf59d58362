// Test support for running operators through the executor's entry: small tensors of a given
// element type, shape and data in a tensor map, one operator computed, its output read back.
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "npu_executor_common/calculate/calculate.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::testing {

using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorMap;
using npu_ir_common::TensorShape;
using npu_utils::testing::error_of;

// An unlabeled shape of the sizes (outermost first).
inline TensorShape sizes(std::vector<uint64_t> s) { return TensorShape::unlabeled_from_sizes(s); }

// Per-tensor 8-bit types over a real range.
inline ElementType int8(double min, double max) { return ElementType::int8_from_range(min, max); }
inline ElementType uint8(double min, double max) { return ElementType::uint8_from_range(min, max); }

// A tensor of the shape and type without data.
inline Tensor empty_tensor(TensorShape shape, ElementType type = {}) {
  return Tensor::create(std::move(shape), std::move(type), Buffer());
}
// A tensor whose stored elements are `data` (T is the storage type: float, int8_t, uint8_t, ...).
template <class T>
Tensor tensor_of(TensorShape shape, ElementType type, const std::vector<T>& data) {
  return Tensor::create(std::move(shape), std::move(type), Buffer::from_slice<T>(std::span<const T>(data)));
}
// A tensor holding the real values, converted (quantized) into the type.
inline Tensor tensor_from_reals(TensorShape shape, ElementType type, const std::vector<double>& values) {
  Tensor t = empty_tensor(std::move(shape), std::move(type));
  t.set_f64_array(npu_utils::NdArray<double>::from_vec(t.shape().sizes(), values));
  return t;
}

// A tensor map under construction and the operator run over it.
struct ExecutorFixture {
  TensorMap map;

  TensorIndex add(Tensor t) { return map.push(std::move(t)); }
  template <class T>
  TensorIndex add(TensorShape shape, ElementType type, const std::vector<T>& data) {
    return add(tensor_of<T>(std::move(shape), std::move(type), data));
  }
  TensorIndex add_empty(TensorShape shape, ElementType type = {}) { return add(empty_tensor(std::move(shape), std::move(type))); }

  // Computes the operator through the entry (writes its outputs into the map).
  void run(const npu_ir::OperatorOption& option) { calculate::calculate(option, map); }
  // The error text of running the operator, or npu_utils::testing::kNoError when it succeeds.
  std::string run_error(const npu_ir::OperatorOption& option) {
    return error_of([&] { run(option); });
  }

  const Tensor& tensor(TensorIndex t) const { return map.index(t); }
  // The stored elements of a tensor.
  template <class T>
  std::vector<T> stored(TensorIndex t) const {
    std::span<const uint8_t> bytes = map.index(t).buffer().as_bytes();
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
  }
  // The values of a tensor as reals (dequantized), row-major.
  std::vector<double> reals(TensorIndex t) const { return map.index(t).to_f64_array().view().to_vec(); }
};

}  // namespace npu_executor_common::testing
