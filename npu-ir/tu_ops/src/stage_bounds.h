// The allocation bound of the stage evaluations: stage data live in SRAM, so a record whose shapes
// ask for more bytes than the whole SRAM holds is refused before anything is allocated.
#pragma once

#include <cstdint>
#include <string>

#include "npu_config/config.h"
#include "npu_utils/error.h"

namespace npu_ir::tu_ops::detail {

// npu::Error when `bytes` exceed the configuration's total SRAM.
inline void check_stage_bytes(std::uint64_t bytes, const npu_config::Config& config) {
  const std::uint64_t sram = config.total_sram_size();
  if (bytes > sram)
    throw npu::Error("stage data of " + std::to_string(bytes) + " bytes exceed the SRAM of " + std::to_string(sram) +
                     " bytes");
}

}  // namespace npu_ir::tu_ops::detail
