// Decoding instruction lists and the pairing of instructions with their tensor configuration.
#include "npu_isa/instruction.h"

#include <cstdint>

#include "npu_utils/compact.h"
#include "npu_utils/error.h"
#include "npu_utils/text.h"

namespace npu_isa {

namespace {

// Prints the held code, not the stored index: a RegisterOperatorFunc read from index 7 shows code
// 8.
void write_code(npu_utils::Formatter& f, std::string_view name, std::uint8_t code) {
  f.write(name);
  f.write("(");
  npu_utils::write_debug(f, code);
  f.write(")");
}

}  // namespace

// The 14 stored indices are dense, but the codes skip 7: indices 0 to 6 map to themselves and 7 to
// 13 become 8 to 14.
RegisterOperatorFunc RegisterOperatorFunc::deserialize(npu_utils::compact::Reader& r) {
  std::uint32_t i = r.read_variant_index(14);
  return {static_cast<std::uint8_t>(i < 7 ? i : i + 1)};
}
// Inverse of the mapping above, so code 8 is written as 7. Code 7 has no index of its own and must
// not be set by hand. The unsigned literal keeps both branches unsigned.
void RegisterOperatorFunc::serialize(npu_utils::compact::Writer& w) const { w.put_u32(code < 7 ? code : code - 1u); }
// Must match the four bytes that serialize() writes.
void RegisterOperatorFunc::serialized_size(npu_utils::compact::SizeCounter& s) const { s.add(4); }
void RegisterOperatorFunc::fmt_debug(npu_utils::Formatter& f) const { write_code(f, "RegisterOperatorFunc", code); }

// Here the gap is three codes wide: index 7 stays 7, index 8 becomes 11 and the last index, 10,
// becomes 13.
ImmediateOperatorFunc ImmediateOperatorFunc::deserialize(npu_utils::compact::Reader& r) {
  std::uint32_t i = r.read_variant_index(11);
  return {static_cast<std::uint8_t>(i < 8 ? i : i + 3)};
}
// Undoes that shift, 11 back to 8. Codes 8 to 10 are not produced by decoding and have no index.
void ImmediateOperatorFunc::serialize(npu_utils::compact::Writer& w) const { w.put_u32(code < 8 ? code : code - 3u); }
void ImmediateOperatorFunc::serialized_size(npu_utils::compact::SizeCounter& s) const { s.add(4); }
void ImmediateOperatorFunc::fmt_debug(npu_utils::Formatter& f) const { write_code(f, "ImmediateOperatorFunc", code); }

// Index and code are the same for these eight values, so no shift is needed either way.
ConditionFunc ConditionFunc::deserialize(npu_utils::compact::Reader& r) {
  return {static_cast<std::uint8_t>(r.read_variant_index(8))};
}
void ConditionFunc::serialize(npu_utils::compact::Writer& w) const { w.put_u32(code); }
void ConditionFunc::serialized_size(npu_utils::compact::SizeCounter& s) const { s.add(4); }
void ConditionFunc::fmt_debug(npu_utils::Formatter& f) const { write_code(f, "ConditionFunc", code); }

ProfileType ProfileType::deserialize(npu_utils::compact::Reader& r) {
  return {static_cast<std::uint8_t>(r.read_variant_index(31))};
}
void ProfileType::serialize(npu_utils::compact::Writer& w) const { w.put_u32(value); }
void ProfileType::serialized_size(npu_utils::compact::SizeCounter& s) const { s.add(4); }
void ProfileType::fmt_debug(npu_utils::Formatter& f) const { write_code(f, "ProfileType", value); }

void Instruction::verify_tensor_config() const {
  // These are positions in the TensorConfig variant and have to follow its order.
  constexpr std::size_t kTensorDma = 11;
  constexpr std::size_t kRegisterMap = 12;
  constexpr std::size_t kWords = 13;
  // A plain index with a value for none: g++ 12 takes the optional's comparisons below for reads
  // of an unset value (-Wmaybe-uninitialized).
  constexpr std::size_t kNone = SIZE_MAX;
  // An absent configuration becomes SIZE_MAX, far above the 20 real indices, so it also fails the
  // two equality tests below.
  const std::size_t kind = tensor_configs ? tensor_configs->index() : kNone;
  if (std::holds_alternative<base::TensorMacro>(base_instruction)) {
    if (kind == kNone) throw npu::Error("macro instruction should have a tensor config");
    // Rejects 11 to 13 only; RegisterMapHelper at 18 passes.
    if (kind >= kTensorDma && kind <= kWords) throw npu::Error("macro instruction has a wrong tensor config type");
  } else if (std::holds_alternative<base::TensorDMARegisterMapMacro>(base_instruction)) {
    if (kind != kTensorDma) throw npu::Error("invalid tensor instruction config");
  } else if (std::holds_alternative<base::RegisterMapMacro>(base_instruction)) {
    if (kind != kRegisterMap) throw npu::Error("invalid tensor instruction config");
  } else if (kind != kNone) {
    // Reached for every other instruction type, so a newly added tensor instruction needs its own
    // branch above.
    throw npu::Error("Non-tensor instruction cannot have tensor configs");
  }
}

std::vector<Instruction> decode_instructions(std::span<const std::uint8_t> bytes) {
  // The reader works on the caller's bytes, which must stay alive until the call returns.
  npu_utils::compact::Reader r(bytes);
  return npu_utils::compact::read<std::vector<Instruction>>(r);
}

std::vector<std::uint8_t> encode_instructions(const std::vector<Instruction>& list) {
  // Written without counting the size first: the count would instantiate a third walk of every
  // instruction record (a third of this unit's compile time) to save a few reallocations.
  std::vector<std::uint8_t> out;
  // The writer fills out as the list is walked, so out has to be declared first.
  npu_utils::compact::Writer w(out);
  npu_utils::compact::write(w, list);
  return out;
}

}  // namespace npu_isa

// Explicitly instantiates the reader for each listed type. It stands outside npu_isa because an
// instantiation must appear in a namespace enclosing its template.
#define NPU_ISA_READER(T) template npu_isa::T npu_utils::compact::read<npu_isa::T>(npu_utils::compact::Reader&);
NPU_ISA_COMPACT_READERS(NPU_ISA_READER)
#undef NPU_ISA_READER
