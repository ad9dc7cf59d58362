// Paired hexadecimal listing.
#include "npu_utils/hex.h"

#include <fmt/format.h>

#include "npu_utils/error.h"

namespace npu_utils {

// Lists two equally long windows side by side as pairs of hexadecimal numbers, with a new line and
// the index of its first pair at every 32nd element. Windows of different lengths panic, and empty
// ones give an empty string.
std::string paired_hex_listing(std::span<const uint32_t> x, std::span<const uint32_t> y,
                               std::string_view separator) {
  if (x.size() != y.size()) {
    throw npu::Panic(fmt::format("paired hex listing of windows with {} and {} elements",
                                 x.size(), y.size()));
  }
  std::string out;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i > 0) out.append(separator);
    if (i % 32 == 0) {
      out += fmt::format("\n{}:\t({:X},{:X}), ", i, x[i], y[i]);
    } else {
      out += fmt::format("({:X},{:X}), ", x[i], y[i]);
    }
  }
  return out;
}

std::string paired_hex_listing(std::span<const int32_t> x, std::span<const int32_t> y,
                               std::string_view separator) {
  // The signed form views the same bits as unsigned, which the language allows for these two
  // types, so -1 is listed as FFFFFFFF.
  return paired_hex_listing(
      std::span<const uint32_t>(reinterpret_cast<const uint32_t*>(x.data()), x.size()),
      std::span<const uint32_t>(reinterpret_cast<const uint32_t*>(y.data()), y.size()), separator);
}

}  // namespace npu_utils
