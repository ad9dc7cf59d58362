// The grammar of device names.
#include "npu_utils/device_name.h"

#include <cstddef>

namespace npu_utils::device_name {

std::optional<Parts> split(std::string_view s) {
  // The leading ASCII digits of `s`, removed from it. (Matched by hand: std::regex cost its
  // users most of their compile time.)
  const auto digits = [&s] {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    const std::string_view d = s.substr(0, n);
    s.remove_prefix(n);
    return d;
  };
  Parts p;
  if (!s.starts_with("npu")) return std::nullopt;
  s.remove_prefix(3);
  p.npu = digits();
  if (p.npu.empty()) return std::nullopt;
  if (s.empty()) return p;
  if (!s.starts_with("pe")) return std::nullopt;
  s.remove_prefix(2);
  p.pe_first = digits();
  if (p.pe_first->empty()) return std::nullopt;
  if (s.empty()) return p;
  if (s.front() != '-') return std::nullopt;
  s.remove_prefix(1);
  p.pe_last = digits();
  if (p.pe_last->empty() || !s.empty()) return std::nullopt;
  return p;
}

}  // namespace npu_utils::device_name
