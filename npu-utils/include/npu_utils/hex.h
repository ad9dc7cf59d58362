// Paired hexadecimal listing of two 32-bit windows for the convolution diagnostics.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace npu_utils {

// Lists the pairs (x[i], y[i]) in uppercase hex, 32 pairs to a line, each line opened with the
// position of its first pair; pieces joined by `separator`. Both windows are in row-major order.
// Windows of different lengths are a caller bug: throws npu::Panic and returns no listing.
std::string paired_hex_listing(std::span<const uint32_t> x, std::span<const uint32_t> y,
                               std::string_view separator = "");
std::string paired_hex_listing(std::span<const int32_t> x, std::span<const int32_t> y,
                               std::string_view separator = "");

}  // namespace npu_utils
