// Texts for test files, built once in npu_test_support: regular-expression checks (the <regex>
// templates cost a test file about 8 s of CPU to instantiate at -O0).
#pragma once

#include <string>

namespace npu_utils::testing {

// Whether `text` holds a match of the ECMAScript `pattern` anywhere (std::regex_search).
bool holds_pattern(const std::string& text, const std::string& pattern);

// `text` with every match of the ECMAScript `pattern` replaced by `with` (std::regex_replace).
std::string replace_pattern(const std::string& text, const std::string& pattern, const std::string& with);

}  // namespace npu_utils::testing
