// Unsigned decimal numbers as environment variables and stored texts write them.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace npu_utils {

// The value of `s` when its whole text is an optional leading "+" and decimal digits that fit in
// T; nothing for anything else (empty, a sign only, blanks, a "-", other characters, too large).
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace npu_utils
