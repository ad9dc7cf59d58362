// The checked arithmetic and small text helpers that the shape sources share.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "npu_utils/align.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"

namespace npu_ir_common {
// Shape arithmetic works on sizes the shapes already hold: an overflow is a broken invariant.
using npu_utils::panic_checked;
}  // namespace npu_ir_common

namespace npu_ir_common::detail {

// "[a, b, c]" with the entries in decimal.
template <class T>
std::string list_text(std::span<const T> v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(v[i]);
  }
  return s + "]";
}
inline std::string list_text(const std::vector<uint64_t>& v) { return list_text<uint64_t>(v); }

// Quoted, escaped text as in debug forms.
std::string quoted(std::string_view s);

}  // namespace npu_ir_common::detail
