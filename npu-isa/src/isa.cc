// ISA value types: range checks, alignment against the hardware, units and the ALU stage kinds.
#include "npu_isa/isa.h"

#include <limits>

#include "npu_config/config.h"
#include "npu_utils/compact.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/text.h"
#include "npu_utils/toolchain_error.h"

namespace npu_isa {

namespace {

// "Name(value)", the value in hexadecimal when the formatter asks for it.
void write_wrapped(npu_utils::Formatter& f, std::string_view name, std::uint64_t value) {
  f.write(name);
  f.write("(");
  // write_debug sees the formatter's settings where std::to_string would not, so PeId{10} can
  // print as PeId(a) as well as PeId(10).
  npu_utils::write_debug(f, value);
  f.write(")");
}

}  // namespace

// The argument is 64 bits wide so that the bound is tested before the cast can drop high bits;
// 2^30 - 1 is the largest value accepted.
UInt30 UInt30::create(std::uint64_t v) {
  if (v >= 0x40000000u) throw npu_utils::TryFromIntError();
  return UInt30{static_cast<std::uint32_t>(v)};
}
// Takes the four bytes as they come, without create's bound, so a decoded UInt30 can hold 2^30 or
// more.
UInt30 UInt30::deserialize(npu_utils::compact::Reader& r) { return UInt30{r.read_u32()}; }
void UInt30::serialize(npu_utils::compact::Writer& w) const { w.put_u32(value); }
void UInt30::serialized_size(npu_utils::compact::SizeCounter& s) const { s.add(4); }
void UInt30::fmt_display(npu_utils::Formatter& f) const { f.write(std::to_string(value)); }
void UInt30::fmt_debug(npu_utils::Formatter& f) const { write_wrapped(f, "UInt30", value); }

// The verdict depends on the loaded configuration: with a bulk of 32, addresses 0 and 64 pass,
// while 65 throws an error that carries 32.
DramAddress DramAddress::aligned(std::uint64_t address) {
  const std::uint64_t bulk = npu_config::global_config().size_dram_bulk;
  // validate() refuses a zero bulk size; a record from elsewhere still gets an error, not a trap.
  if (bulk == 0 || address % bulk != 0) throw npu_utils::AlignError::alignment_required(bulk);
  return DramAddress{address};
}
void DramAddress::fmt_debug(npu_utils::Formatter& f) const { write_wrapped(f, "DramAddress", value); }

PeId PeId::create(std::uint64_t v) {
  // Tested before narrowing, since 256 cast to uint8_t would come out as 0, a valid id.
  if (v >= 64) throw npu_utils::TryFromIntError();
  return PeId{static_cast<std::uint8_t>(v)};
}
void PeId::fmt_display(npu_utils::Formatter& f) const { f.write(std::to_string(value)); }
void PeId::fmt_debug(npu_utils::Formatter& f) const { write_wrapped(f, "PeId", value); }

void TaskInfoIndex::fmt_display(npu_utils::Formatter& f) const { f.write(std::to_string(value)); }
void TaskInfoIndex::fmt_debug(npu_utils::Formatter& f) const { write_wrapped(f, "TaskInfoIndex", value); }

InstructionAddress InstructionAddress::create(std::uint64_t v) {
  if (v >= 0x100000u) throw npu_utils::TryFromIntError();
  return InstructionAddress{static_cast<std::uint32_t>(v)};
}
void InstructionAddress::fmt_display(npu_utils::Formatter& f) const { f.write(std::to_string(value)); }
void InstructionAddress::fmt_debug(npu_utils::Formatter& f) const { write_wrapped(f, "InstructionAddress", value); }

OperandIndex OperandIndex::create(std::uint32_t v) {
  // Bound of the one-byte field, whatever the hardware: 512 operands would give a largest index of
  // 511, and the final cast would turn 256 into 0.
  if (v > 255) throw npu_utils::TryFromIntError();
  const std::uint32_t n = npu_config::global_config().num_operands;
  // The largest index is 2^b - 1 with b the trailing zero bits of num_operands; a count of 0
  // (refused by the configuration checks) admits no index.
  if (n == 0) throw npu_utils::TryFromIntError();
  // Counts of 4, 6 and 5 give largest indices of 3, 1 and 0. __builtin_ctz is undefined for 0, so
  // the zero test has to stay in front of it.
  const std::uint64_t largest = (std::uint64_t{1} << __builtin_ctz(n)) - 1;
  if (v > largest) throw npu_utils::TryFromIntError();
  return OperandIndex{static_cast<std::uint8_t>(v)};
}
void OperandIndex::fmt_display(npu_utils::Formatter& f) const { f.write(std::to_string(value)); }
void OperandIndex::fmt_debug(npu_utils::Formatter& f) const { write_wrapped(f, "OperandIndex", value); }

std::uint32_t unsigned_from_signed32(std::int32_t v) {
  if (v < 0) throw npu_utils::TryFromIntError();
  return static_cast<std::uint32_t>(v);
}

std::uint64_t global_sram_access_width() { return npu_config::global_config().sram_access_width; }
std::uint64_t global_size_dram_bulk_all_slices() { return npu_config::global_config().size_dram_bulk_all_slices(); }
std::uint64_t global_fetch_width_floor() { return npu_config::global_config().fetch_width_floor(); }
std::uint64_t global_fp_acc_unit() {
  return std::uint64_t{npu_config::global_config().fp_accumulator_width()} * npu_config::Config::fp_acc_element_bytes();
}
std::uint64_t global_ve_half_access_unit() {
  return std::uint64_t{npu_config::global_config().ve_max_access_width_half()} * npu_config::Config::ve_element_bytes();
}
std::uint64_t clamped_excess_over_access_width(std::uint64_t s) {
  const std::uint64_t w = global_sram_access_width();
  // Without this return the unsigned subtraction below would wrap. With a width of 8, sizes 5, 12
  // and 20 give 0, 4 and 8.
  if (s <= w) return 0;
  return std::min(s - w, w);
}

std::optional<AluKind> alu_kind_from_u64(std::uint64_t v) {
  // The number is the enumerator's own value, so this bound has to follow the last kind,
  // ConcatLayer at 30.
  if (v > 30) return std::nullopt;
  return static_cast<AluKind>(v);
}

bool is_fp_tree_or_concat(AluKind k) {
  // FpFma, FpFpu, FpExp, FpMul0, FpMul1, ReduceFpDiv (10-15), ReduceAccTree (24), ConcatLayer (30).
  constexpr std::uint32_t kMask = 0x3Fu << 10 | 1u << 24 | 1u << 30;
  // Kind k selects bit k, so the shift stays defined while kinds are below 32. ReduceAccTree moves
  // bit 24 down to bit 0 and gives true.
  return (kMask >> static_cast<unsigned>(k)) & 1u;
}

std::string_view alu_kind_name(AluKind k) { return npu_utils::enum_name(k); }

}  // namespace npu_isa
