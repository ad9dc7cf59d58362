// Byte quantities as counts of the hardware's configured units (SRAM access, fetch, vector
// engine, accumulator), read from the process-wide configuration or a given one.
#pragma once

#include <cstdint>

#include "npu_config/config.h"
#include "npu_isa/isa.h"

namespace npu_ir {

// The units of a configuration. The fetch unit is fetch_network_width rounded down to a multiple
// of sram_access_width; the vector-engine unit (ve_max_access_width / 2) * 4; the accumulator unit
// fp_acc_width * 4, defined for Vantorin only (npu::Panic "assertion failed:
// self.architecture_kind().is_vantorin()" otherwise).
uint64_t sram_access_unit(const npu_config::Config& c);
uint64_t fetch_unit(const npu_config::Config& c);
uint64_t ve_half_access_unit(const npu_config::Config& c);
uint64_t fp_acc_unit(const npu_config::Config& c);

// bytes as a count of SRAM access units: npu_utils::AlignError AlignmentError{unit} when
// misaligned, TryFromError beyond 30 bits, OutOfRange for a configured unit of 0.
npu_isa::UInt30 to_aligned_units(uint64_t bytes);
npu_isa::UInt30 to_aligned_units_with(const npu_config::Config& c, uint64_t bytes);

// 32-bit quantities against the fetch, vector-engine and accumulator units; every failure but a
// zero unit is AlignError TryFromError.
npu_isa::UInt30 to_fetch_units(uint32_t bytes);
npu_isa::UInt30 to_ve_units(uint32_t bytes);
npu_isa::UInt30 to_acc_units(uint32_t bytes);
npu_isa::UInt30 to_fetch_units_with(const npu_config::Config& c, uint32_t bytes);

// units * the SRAM access unit.
uint64_t aligned_units_to_bytes(uint32_t units);
uint64_t aligned_units_to_bytes_with(const npu_config::Config& c, uint32_t units);

}  // namespace npu_ir
