#pragma once
// The tools' list options (--keep-float a,b) as they read and print them: ONNX names may hold
// commas, spaces and quotes, and a printed option is meant to be copied back onto a command line.

#include <string>
#include <string_view>
#include <vector>

namespace npu_utils {

// The entries of a list option's value, split at its commas, where \, (a backslash and a comma)
// stands for a comma inside an entry and \\ for a backslash (any other backslash stands for
// itself). Empty entries are kept for the caller to refuse.
std::vector<std::string> split_list_option(std::string_view text);
// The inverse: the entries joined by commas, each comma and backslash in them escaped as above.
std::string list_option_text(const std::vector<std::string>& entries);
// `word` as one word of a shell command line to copy: as it is when no shell reads anything
// special in it, else in single quotes, or as $'...' with escapes when it holds control bytes.
std::string shell_word(std::string_view word);

}  // namespace npu_utils
