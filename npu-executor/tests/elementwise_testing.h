// Test support of the element-wise family: the elements of a result buffer and axis lists.
#pragma once

#include <initializer_list>
#include <vector>

#include "layout_test_support.h"
#include "npu_ir_common/axis.h"
#include "npu_ir_common/buffer.h"

namespace npu_executor_common::testing {

// The buffer's bytes as elements of T, in order.
template <class T>
std::vector<T> output_of(const npu_ir_common::Buffer& b) {
  return values_of<T>(b);
}

// Axis positions of a reduction.
inline std::vector<npu_ir_common::AxisIndex> axes(std::initializer_list<int> positions) {
  std::vector<npu_ir_common::AxisIndex> v;
  for (int p : positions) v.push_back(npu_ir_common::AxisIndex(static_cast<uint8_t>(p)));
  return v;
}

}  // namespace npu_executor_common::testing
