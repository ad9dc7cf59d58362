// Short forms the operator tests build their operators with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "npu_ir/operator.h"

namespace npu_ir::operator_testing {

inline TensorIndex t(uint64_t v) { return TensorIndex(v); }
inline std::vector<TensorIndex> ts(std::initializer_list<uint64_t> v) {
  std::vector<TensorIndex> out;
  for (auto x : v) out.push_back(t(x));
  return out;
}
inline OperatorKind K(std::size_t i) { return static_cast<OperatorKind>(i); }

}  // namespace npu_ir::operator_testing
