// Conversions between bytes and the configured hardware units.
#include "npu_ir/aligned_units.h"

#include "npu_utils/align.h"

namespace npu_ir {

namespace {
npu_isa::UInt30 u30(uint32_t v) {
  npu_isa::UInt30 u;
  u.value = v;
  return u;
}
const npu_config::Config& global() { return npu_config::global_config(); }
}  // namespace

uint64_t sram_access_unit(const npu_config::Config& c) { return c.sram_access_width; }

uint64_t fetch_unit(const npu_config::Config& c) {
  uint64_t s = c.sram_access_width;
  if (s == 0) return 0;  // a broken configuration; the conversion reports it
  return (c.fetch_network_width / s) * s;
}

uint64_t ve_half_access_unit(const npu_config::Config& c) { return uint64_t{c.ve_max_access_width / 2} * 4; }

uint64_t fp_acc_unit(const npu_config::Config& c) {
  if (c.architecture_kind() != npu_config::ArchitectureKind::Vantorin) {
    throw npu::Panic("assertion failed: self.architecture_kind().is_vantorin()");
  }
  return uint64_t{c.fp_acc_width} * 4;
}

npu_isa::UInt30 to_aligned_units_with(const npu_config::Config& c, uint64_t bytes) {
  return u30(npu_utils::to_units(bytes, sram_access_unit(c)));
}
npu_isa::UInt30 to_aligned_units(uint64_t bytes) { return to_aligned_units_with(global(), bytes); }

npu_isa::UInt30 to_fetch_units_with(const npu_config::Config& c, uint32_t bytes) {
  return u30(npu_utils::to_units_u32(bytes, fetch_unit(c)));
}
npu_isa::UInt30 to_fetch_units(uint32_t bytes) { return to_fetch_units_with(global(), bytes); }
npu_isa::UInt30 to_ve_units(uint32_t bytes) { return u30(npu_utils::to_units_u32(bytes, ve_half_access_unit(global()))); }
npu_isa::UInt30 to_acc_units(uint32_t bytes) { return u30(npu_utils::to_units_u32(bytes, fp_acc_unit(global()))); }

uint64_t aligned_units_to_bytes_with(const npu_config::Config& c, uint32_t units) {
  return npu_utils::units_to_bytes(units, sram_access_unit(c));
}
uint64_t aligned_units_to_bytes(uint32_t units) { return aligned_units_to_bytes_with(global(), units); }

}  // namespace npu_ir
