// The transpose engine's fetch parameters and their validation against the hardware.
#pragma once

#include <cstdint>

#include "npu_utils/record.h"

namespace npu_isa {

// 11 bytes in the compact form; decoding validates nothing, create() validates.
struct TransposeConfig {
  std::uint8_t fetch_in_row_width = 0;
  std::uint8_t fetch_in_rows = 0;
  std::uint8_t fetch_out_rows = 0;
  std::uint64_t data_bits = 0;

  // The first three must fit a byte (npu_utils::TryFromIntError), then verify() runs.
  static TransposeConfig create(std::uint64_t fetch_in_row_width, std::uint64_t fetch_in_rows,
                                std::uint64_t fetch_out_rows, std::uint64_t data_bits);
  // Checks against global_config(); npu::Error with the check's message.
  void verify() const;

  NPU_FIELDS(TransposeConfig, NPU_FIELD(fetch_in_row_width), NPU_FIELD(fetch_in_rows), NPU_FIELD(fetch_out_rows),
             NPU_FIELD(data_bits))
};

}  // namespace npu_isa
