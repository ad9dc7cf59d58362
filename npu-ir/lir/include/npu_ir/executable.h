// The executable program ("enf" payload): device binary, program description and low-level IR
// in the compact binary form, with its reader, writer and exact size counter.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_isa/profile_type.h"
#include "npu_ir/lir.h"
#include "npu_utils/compact.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

// The hardware configuration inside a program description: its 50 fields in declaration order,
// version as three u32 without a count; 212 bytes.
template <>
struct npu_utils::compact::Codec<npu_config::Config> {
  static constexpr uint64_t kSize = 212;
  static npu_config::Config read(Reader& r);
  static void write(Writer& w, const npu_config::Config& v);
  static void add_size(SizeCounter& s, const npu_config::Config&) { s.add(kSize); }
};

namespace npu_ir {

// The variants of ProfileTarget, in index order.
namespace profile_target {
struct Step {
  uint64_t id = 0;
  NPU_FIELDS(Step, NPU_FIELD(id))
};
struct CommandBegin {
  uint64_t id = 0;
  uint8_t slot = 0;
  NPU_FIELDS(CommandBegin, NPU_FIELD(id), NPU_FIELD(slot))
};
struct CommandEnd {
  uint64_t id = 0;
  uint8_t slot = 0;
  NPU_FIELDS(CommandEnd, NPU_FIELD(id), NPU_FIELD(slot))
};
struct Channel {
  uint8_t channel = 0;
  NPU_FIELDS(Channel, NPU_FIELD(channel))
};
struct TaskBegin {
  NPU_FIELDS(TaskBegin)
};
struct TaskEnd {
  NPU_FIELDS(TaskEnd)
};
}  // namespace profile_target

// What a profile entry measures; only the task start has a fixed meaning.
struct ProfileTarget {
  using Step = profile_target::Step;
  using CommandBegin = profile_target::CommandBegin;
  using CommandEnd = profile_target::CommandEnd;
  using Channel = profile_target::Channel;
  using TaskBegin = profile_target::TaskBegin;
  using TaskEnd = profile_target::TaskEnd;
  std::variant<Step, CommandBegin, CommandEnd, Channel, TaskBegin, TaskEnd> inner;
  NPU_FIELDS(ProfileTarget, NPU_FIELD(inner))
};

// One profile record of a program: two u64 values, the profile type and the target.
using ProfileEntry = std::tuple<uint64_t, uint64_t, npu_isa::ProfileType, ProfileTarget>;

struct PairHash {
  size_t operator()(const std::pair<uint64_t, uint64_t>& k) const;
};
struct TripleHash {
  size_t operator()(const std::tuple<uint64_t, uint64_t, uint64_t>& k) const;
};

// (PE index, execution index) -> two bytes and an optional u32.
using PairMap = std::unordered_map<std::pair<uint64_t, uint64_t>, std::tuple<uint8_t, uint8_t, std::optional<uint32_t>>,
                                   PairHash>;
using TripleMap = std::unordered_map<std::tuple<uint64_t, uint64_t, uint64_t>, uint64_t, TripleHash>;

// The resources and hardware a program was built for.
struct ProgramDescription {
  // Out of line (executable.cc), the default constructor too: the members' copies are
  // instantiated once.
  ProgramDescription();
  ProgramDescription(const ProgramDescription&);
  ProgramDescription(ProgramDescription&&) noexcept;
  ProgramDescription& operator=(const ProgramDescription&);
  ProgramDescription& operator=(ProgramDescription&&) noexcept;
  ~ProgramDescription();
  uint64_t dram_requirement = 0;
  uint64_t sram_requirement = 0;
  npu_config::Config config;
  PairMap pair_map;
  TripleMap triple_map;
  std::vector<ProfileEntry> entries;
  NPU_FIELDS(ProgramDescription, NPU_FIELD(dram_requirement), NPU_FIELD(sram_requirement), NPU_FIELD(config),
             NPU_FIELD(pair_map), NPU_FIELD(triple_map), NPU_FIELD(entries))
};

// A compiled program: the device binary, its description and its low-level IR.
struct Executable final : IrValue {
  NPU_OUT_OF_LINE_COPY_MOVE(Executable)
  std::vector<uint8_t> program_binary;
  ProgramDescription program_description;
  LowLevelIr low_level_ir;

  // Reads one Executable from the front of the bytes (the rest is ignored), then checks its
  // low-level IR (LowLevelIr::verify) and that pair_map names executions it has.
  // Errors: the compact decode errors ("io error: unexpected end of file", ...) and the checks'.
  static Executable from_bytes(std::span<const uint8_t> bytes);
  // The compact form, counted first and written into one buffer of exactly that size.
  std::vector<uint8_t> to_bytes() const;
  std::vector<uint8_t> to_payload() const override { return to_bytes(); }

  NPU_FIELDS(Executable, NPU_FIELD(program_binary), NPU_FIELD(program_description), NPU_FIELD(low_level_ir))
};

}  // namespace npu_ir

// The compact codec of the program records, instantiated once in executable.cc and only called
// elsewhere (build cost). A new record of the executable joins this list.
#define NPU_LIR_COMPACT_RECORDS(X) \
  X(npu_ir::Instruction)           \
  X(npu_ir::Execution)             \
  X(npu_ir::PeExecution)           \
  X(npu_ir::LowLevelIr)            \
  X(npu_ir::ProfileTarget)         \
  X(npu_ir::ProgramDescription)    \
  X(npu_ir::Executable)
NPU_LIR_COMPACT_RECORDS(NPU_EXTERN_COMPACT)
