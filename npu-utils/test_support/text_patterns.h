// Texts for test files, built once in npu_test_support: regular-expression checks (the <regex>
// templates cost a test file about 8 s of CPU to instantiate at -O0), and words for the shell.
#pragma once

#include <string>

namespace npu_utils::testing {

// Whether `text` holds a match of the ECMAScript `pattern` anywhere (std::regex_search).
bool holds_pattern(const std::string& text, const std::string& pattern);

// `text` with every match of the ECMAScript `pattern` replaced by `with` (std::regex_replace).
std::string replace_pattern(const std::string& text, const std::string& pattern, const std::string& with);

// `word` as one word of a command line that std::system or popen gives sh: between single quotes,
// each single quote written '\'' (a path under a TMPDIR or a clone whose name holds a space).
std::string shell_word(const std::string& word);

}  // namespace npu_utils::testing
