// Test support for running operators through the executor's entry: small tensors of a given
// element type, shape and data in a tensor map, one operator computed, its output read back.
#pragma once

#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "layout_test_support.h"
#include "npu_executor_common/calculate/calculate.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::testing {

namespace op = npu_ir::op;
using npu_ir::OperatorOption;
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Per-tensor 8-bit types over a real range.
ElementType int8(double min, double max);
ElementType uint8(double min, double max);

// A tensor holding the real values, converted (quantized) into the type.
Tensor tensor_from_reals(TensorShape shape, ElementType type, const std::vector<double>& values);

// A tensor map under construction and the operator run over it.
struct ExecutorFixture {
  TensorMap map;

  TensorIndex add(Tensor t);
  template <class T>
  TensorIndex add(TensorShape shape, ElementType type, const std::vector<T>& data) {
    return add(tensor_of<T>(std::move(shape), std::move(type), data));
  }
  TensorIndex add_empty(TensorShape shape, ElementType type = {});

  // Computes the operator through the entry (writes its outputs into the map).
  void run(const npu_ir::OperatorOption& option);
  // The error text of running the operator, or npu_utils::testing::kNoError when it succeeds.
  std::string run_error(const npu_ir::OperatorOption& option);

  const Tensor& tensor(TensorIndex t) const { return map.index(t); }
  // The stored elements of a tensor.
  template <class T>
  std::vector<T> stored(TensorIndex t) const {
    return values_of<T>(map.index(t).buffer());
  }
  // The values of a tensor as reals (dequantized), row-major.
  std::vector<double> reals(TensorIndex t) const;
};

}  // namespace npu_executor_common::testing
