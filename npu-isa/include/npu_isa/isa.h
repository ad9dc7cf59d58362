// Small instruction-set value types, their range checks, hardware units and the ALU stage kinds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "npu_utils/compact_fwd.h"
#include "npu_utils/record.h"

namespace npu_utils {
class Formatter;
}  // namespace npu_utils

namespace npu_isa {

// An unsigned value below 2^30 held in 32 bits. Read from programs unchecked (a plain u32);
// made by the system through create().
struct UInt30 {
  std::uint32_t value = 0;

  // npu_utils::TryFromIntError when v >= 0x40000000.
  static UInt30 create(std::uint64_t v);
  static UInt30 deserialize(npu_utils::compact::Reader& r);
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  void fmt_debug(npu_utils::Formatter& f) const;
  // The plain decimal number.
  void fmt_display(npu_utils::Formatter& f) const;
  friend bool operator==(UInt30, UInt30) = default;
};

// The three forms of a broadcast address: none, a 64-bit address or a 30-bit one.
struct AddressNone {
  NPU_FIELDS(AddressNone)
};
struct Address64 {
  std::uint64_t value = 0;
  NPU_FIELDS(Address64, NPU_FIELD(value))
};
struct Address30 {
  UInt30 value;
  NPU_FIELDS(Address30, NPU_FIELD(value))
};
using AddressChoice = std::variant<AddressNone, Address64, Address30>;

// A byte address in NPU DRAM, a multiple of size_dram_bulk.
struct DramAddress {
  std::uint64_t value = 0;
  // npu_utils::AlignError AlignmentError{required: size_dram_bulk} unless aligned (global_config).
  static DramAddress aligned(std::uint64_t address);
  std::uint32_t high() const { return static_cast<std::uint32_t>(value >> 32); }
  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(DramAddress, DramAddress) = default;
};

// A processing element, 0..63.
struct PeId {
  std::uint8_t value = 0;
  // npu_utils::TryFromIntError at 64 and above.
  static PeId create(std::uint64_t v);
  void fmt_debug(npu_utils::Formatter& f) const;
  // The plain decimal number.
  void fmt_display(npu_utils::Formatter& f) const;
  friend bool operator==(PeId, PeId) = default;
};

// A task-information index; any byte.
struct TaskInfoIndex {
  std::uint8_t value = 0;
  void fmt_debug(npu_utils::Formatter& f) const;
  // The plain decimal number.
  void fmt_display(npu_utils::Formatter& f) const;
  friend bool operator==(TaskInfoIndex, TaskInfoIndex) = default;
};

// An instruction-memory address below 2^20.
struct InstructionAddress {
  std::uint32_t value = 0;
  // npu_utils::TryFromIntError at 0x100000 and above.
  static InstructionAddress create(std::uint64_t v);
  void fmt_debug(npu_utils::Formatter& f) const;
  // The plain decimal number.
  void fmt_display(npu_utils::Formatter& f) const;
  friend bool operator==(InstructionAddress, InstructionAddress) = default;
};

// An operand index below num_operands of the global hardware configuration.
struct OperandIndex {
  std::uint8_t value = 0;
  // npu_utils::TryFromIntError above 255 or beyond the largest operand index.
  static OperandIndex create(std::uint32_t v);
  void fmt_debug(npu_utils::Formatter& f) const;
  // The plain decimal number.
  void fmt_display(npu_utils::Formatter& f) const;
  friend bool operator==(OperandIndex, OperandIndex) = default;
};

// "$3": the trace form of a one-byte ISA value.
inline std::string dollar_text(std::uint8_t v) { return "$" + std::to_string(v); }

// The value as unsigned; npu_utils::TryFromIntError when negative.
std::uint32_t unsigned_from_signed32(std::int32_t v);

// Hardware units of the global configuration, in bytes.
std::uint64_t global_sram_access_width();
std::uint64_t global_size_dram_bulk_all_slices();
std::uint64_t global_fetch_width_floor();
std::uint64_t global_fp_acc_unit();  // Vantorin only
std::uint64_t global_ve_half_access_unit();
// s - sram_access_width when s exceeds it, else 0, capped at sram_access_width.
std::uint64_t clamped_excess_over_access_width(std::uint64_t s);

// The arithmetic stages of the vector engine, held as their index.
enum class AluKind : std::uint8_t {
  Branch, LogicAnd, LogicOr, LogicXor, LogicLshift, LogicRshift, FxpAdd, FxpLshift, FxpMul, FxpRshift,
  FpFma, FpFpu, FpExp, FpMul0, FpMul1, ReduceFpDiv, ClipAdd, ClipMax, ClipMin, SplitLayer, GReduceMul,
  GReduceAdd, GReduceMax, GReduceMin, ReduceAccTree, WriteCache, FxpToFp, FpToFxp, Filter, WriteVrf,
  ConcatLayer,
};
NPU_ENUM_NAMES(AluKind, "Branch", "LogicAnd", "LogicOr", "LogicXor", "LogicLshift", "LogicRshift", "FxpAdd",
               "FxpLshift", "FxpMul", "FxpRshift", "FpFma", "FpFpu", "FpExp", "FpMul0", "FpMul1", "ReduceFpDiv",
               "ClipAdd", "ClipMax", "ClipMin", "SplitLayer", "GReduceMul", "GReduceAdd", "GReduceMax",
               "GReduceMin", "ReduceAccTree", "WriteCache", "FxpToFp", "FpToFxp", "Filter", "WriteVrf",
               "ConcatLayer")
// The kind of index v (0..30), or none.
std::optional<AluKind> alu_kind_from_u64(std::uint64_t v);
// True for FpFma, FpFpu, FpExp, FpMul0, FpMul1, ReduceFpDiv, ReduceAccTree and ConcatLayer.
bool is_fp_tree_or_concat(AluKind k);
// The display form: the variant name.
std::string_view alu_kind_name(AluKind k);

}  // namespace npu_isa
