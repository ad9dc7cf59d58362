// The text forms as fmt arguments: fmt::format("op {} failed: {:#}", npu_utils::dbg(op),
// npu_utils::disp(err)). Specs: '#' alternate, 'x'/'X' hexadecimal integers (debug forms),
// '.N' float precision. Kept apart from text.h so that only users pay for fmt's headers.
#pragma once

#include <fmt/core.h>

#include <algorithm>

#include "npu_utils/text.h"

namespace npu_utils {

template <class T>
struct DebugArg {
  const T& value;
};
template <class T>
struct DisplayArg {
  const T& value;
};

// The debug form of v as a format argument (v must outlive the formatting call).
template <class T>
DebugArg<T> dbg(const T& v) {
  return {v};
}
// The display form of v as a format argument.
template <class T>
DisplayArg<T> disp(const T& v) {
  return {v};
}

namespace text_detail {

// Reads "#", "x" or "X", ".N" in any order up to the closing brace.
struct SpecParser {
  FormatSpec spec;

  template <class Ctx>
  constexpr auto parse(Ctx& ctx) {
    auto it = ctx.begin();
    auto end = ctx.end();
    while (it != end && *it != '}') {
      if (*it == '#') {
        spec.alternate = true;
        ++it;
      } else if (*it == 'x' || *it == 'X') {
        spec.hex = true;
        spec.upper_hex = *it == 'X';
        ++it;
      } else if (*it == '.') {
        ++it;
        int n = 0;
        bool any = false;
        while (it != end && *it >= '0' && *it <= '9') {
          if (n > 100000) {
            ctx.on_error("precision too large");
            return it;
          }
          n = n * 10 + (*it - '0');
          any = true;
          ++it;
        }
        if (!any) ctx.on_error("precision digits expected");
        spec.precision = n;
      } else {
        ctx.on_error("unsupported format spec for a text form");
        return it;
      }
    }
    return it;
  }
};

}  // namespace text_detail

}  // namespace npu_utils

template <class T>
struct fmt::formatter<npu_utils::DebugArg<T>> : npu_utils::text_detail::SpecParser {
  template <class Ctx>
  auto format(const npu_utils::DebugArg<T>& a, Ctx& ctx) const {
    std::string s = npu_utils::debug_string(a.value, spec);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

template <class T>
struct fmt::formatter<npu_utils::DisplayArg<T>> : npu_utils::text_detail::SpecParser {
  template <class Ctx>
  auto format(const npu_utils::DisplayArg<T>& a, Ctx& ctx) const {
    std::string s = npu_utils::display_string(a.value, spec);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
