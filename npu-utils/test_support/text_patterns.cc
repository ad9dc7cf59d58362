// The test files' regular-expression checks, instantiated here once.
#include "text_patterns.h"

#include <regex>

namespace npu_utils::testing {

bool holds_pattern(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

std::string replace_pattern(const std::string& text, const std::string& pattern, const std::string& with) {
  return std::regex_replace(text, std::regex(pattern), with);
}

}  // namespace npu_utils::testing
