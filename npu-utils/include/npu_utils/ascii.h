// Case and letters of ASCII text, the same in every locale.
#pragma once

#include <string>
#include <string_view>

namespace npu_utils {

// Whether `c` is A-Z or a-z, in every locale (std::isalpha takes bytes past 0x7f in an 8-bit one).
constexpr bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The text with only A-Z lowered (ascii_lower) or a-z raised (ascii_upper), every other byte as it
// is: the case of names and words of a closed set, the same in every locale (std::tolower follows
// the C locale that the Python interpreter or a host program sets, where Turkish lowers 'I' to a
// dotless i, or leaves it, and an 8-bit locale changes bytes past 0x7f).
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace npu_utils
