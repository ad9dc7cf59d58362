// The tools' list options as they read and print them.
#include "npu_utils/list_option.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace npu_utils {

// Reads comma-separated options into entries, prints entries back in that form, and quotes a word
// for a shell. A backslash keeps a comma or backslash inside an entry, so splitting the printed
// text of a non-empty list gives the same entries. Empty text splits into one empty entry.
std::vector<std::string> split_list_option(std::string_view text) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Before any other character, or at the end, a backslash is kept as it stands: a\,b\c is the
    // single entry a,b\c.
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == ',' || text[i + 1] == '\\')) {
      out.back() += text[++i];
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::string list_option_text(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k) out += ',';
    for (const char c : entries[k]) {
      if (c == ',' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

std::string shell_word(std::string_view word) {
  const auto plain = [](unsigned char c) {
    return std::isalnum(c) || c >= 0x80 || std::string_view("_-./:,@%+=").find(static_cast<char>(c)) != std::string_view::npos;
  };
  const auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) return std::string(word);
  if (std::none_of(word.begin(), word.end(), control)) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped one and
    // opens them again: it's becomes 'it'\''s'.
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string out = "$'";
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == '\\' || c == '\'') out += std::string("\\") + c;
    else if (control(u)) out += fmt::format("\\x{:02x}", u);
    else out += c;
  }
  return out + "'";
}

}  // namespace npu_utils
