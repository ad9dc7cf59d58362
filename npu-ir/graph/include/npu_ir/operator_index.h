// OperatorIndex: the position of an operator in a graph's operator list.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "npu_utils/fx_hash.h"

namespace npu_ir {

// Position of an operator in a graph's operator list; only pruning renumbers operators.
struct OperatorIndex {
  uint64_t value = 0;

  constexpr OperatorIndex() = default;
  constexpr explicit OperatorIndex(uint64_t v) : value(v) {}

  // The position as a list index.
  constexpr size_t index() const { return static_cast<size_t>(value); }

  friend constexpr auto operator<=>(OperatorIndex, OperatorIndex) = default;
};

// Debug form: "OperatorIndex(7)".
inline std::string debug_string(OperatorIndex i) {
  return "OperatorIndex(" + std::to_string(i.value) + ")";
}

// Display form: the decimal position.
inline std::string to_string(OperatorIndex i) { return std::to_string(i.value); }

// The system's multiplicative hash of a 64-bit key (Fx hash).
struct FxHash {
  size_t operator()(uint64_t key) const { return npu_utils::FxHashU64{}(key); }
  size_t operator()(OperatorIndex key) const { return (*this)(key.value); }
};

}  // namespace npu_ir

template <>
struct std::hash<npu_ir::OperatorIndex> {
  size_t operator()(npu_ir::OperatorIndex i) const { return npu_ir::FxHash{}(i.value); }
};
