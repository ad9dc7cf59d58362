// Counts in words: a number with its noun in agreement, the one helper for "N things" texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace npu_utils {

// "1 trial", "2 trials", "0 trials" (`many` where the plural is not one + "s": "2 indices").
std::string count_text(std::size_t n, std::string_view one, std::string_view many = {});

}  // namespace npu_utils
