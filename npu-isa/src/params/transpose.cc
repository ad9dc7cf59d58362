// Construction and validation of the transpose engine's fetch parameters.
#include "npu_isa/params/transpose.h"

#include <string>

#include "npu_config/config.h"
#include "npu_utils/error.h"
#include "npu_utils/proxy_error.h"

namespace npu_isa {

TransposeConfig TransposeConfig::create(std::uint64_t fetch_in_row_width, std::uint64_t fetch_in_rows,
                                        std::uint64_t fetch_out_rows, std::uint64_t data_bits) {
  for (std::uint64_t v : {fetch_in_row_width, fetch_in_rows, fetch_out_rows}) {
    // Guards the narrowing casts below and runs before verify, so 300 rows give the conversion
    // error even when the width is invalid too. data_bits keeps its 64 bits and is left to verify.
    if (v > 255) throw npu_utils::TryFromIntError();
  }
  TransposeConfig c{static_cast<std::uint8_t>(fetch_in_row_width), static_cast<std::uint8_t>(fetch_in_rows),
                    static_cast<std::uint8_t>(fetch_out_rows), data_bits};
  c.verify();
  return c;
}

void TransposeConfig::verify() const {
  // With no output rows nothing else is looked at: width 24 with 12-bit data passes.
  if (fetch_out_rows == 0) return;
  const npu_config::Config& config = npu_config::global_config();
  const std::uint64_t t = config.te_io_width;
  // A zero te_io_width (refused when the configuration is loaded) would never reach the bound.
  bool found = false;
  if (t != 0) {
    config.te_width_candidates([&](std::uint64_t width, std::uint64_t bound) {
      if (width > bound) return false;
      found = width == fetch_in_row_width;
      // Returning false ends the walk; stopping on a match also keeps a later candidate from
      // resetting found.
      return !found;
    });
  }
  if (!found) npu::fail("invalid fetch_in_row_width: " + std::to_string(fetch_in_row_width));
  // With te_io_width 8, 4-bit data needs a width of 16 or more.
  if (data_bits == 4 && fetch_in_row_width < 2 * t) {
    npu::fail("invalid fetch_in_row_width(" + std::to_string(fetch_in_row_width) + ") for 4bit data");
  }
  const std::uint64_t limit = 8 * std::uint64_t{config.sram_access_width};
  // data_bits is still unchecked here and may be any 64-bit value, so the product is taken in 128
  // bits to keep it from wrapping under the limit.
  unsigned __int128 bits = static_cast<unsigned __int128>(fetch_in_rows) * data_bits;
  if (bits > limit) {
    npu::fail("fetch_in_rows(" + std::to_string(fetch_in_rows) + ") * data_bits(" + std::to_string(data_bits) +
         ") <= te_output_bits(" + std::to_string(limit) + ")");
  }
  if (fetch_out_rows > fetch_in_row_width) {
    npu::fail("fetch_out_rows(" + std::to_string(fetch_out_rows) + ") <= fetch_in_row_width(" +
         std::to_string(fetch_in_row_width) + ")");
  }
  // Also catches 0, which passes the product test above.
  if (data_bits != 4 && data_bits != 8 && data_bits != 16 && data_bits != 32) {
    npu::fail("invalid data_size_in_bits(" + std::to_string(data_bits) + ")");
  }
}

}  // namespace npu_isa
