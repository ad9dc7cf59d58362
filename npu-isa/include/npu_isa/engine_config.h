// Tensor-unit engine configurations: fetch, global adder tree and vector engine records.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "npu_isa/register_map.h"
#include "npu_utils/record.h"

namespace npu_isa {

enum class VectorEngineMode : std::uint8_t { Mode0, Mode1, Mode2, Mode3, Mode4, Mode5, Mode6, Mode7 };
// The names follow the order of the enumerators, so a new mode needs an entry at the same place in
// both lists.
NPU_ENUM_NAMES(VectorEngineMode, "Mode0", "Mode1", "Mode2", "Mode3", "Mode4", "Mode5", "Mode6", "Mode7")
enum class FetchNetworkMode : std::uint8_t { Mode0, Mode1, Mode2, Mode3, Mode4, Mode5, Mode6 };
NPU_ENUM_NAMES(FetchNetworkMode, "Mode0", "Mode1", "Mode2", "Mode3", "Mode4", "Mode5", "Mode6")
enum class FetchSequencerMode : std::uint8_t { Mode0, Mode1, Mode2 };
NPU_ENUM_NAMES(FetchSequencerMode, "Mode0", "Mode1", "Mode2")
enum class GlobalAdderTreeMode : std::uint8_t { Mode0, Mode1 };
NPU_ENUM_NAMES(GlobalAdderTreeMode, "Mode0", "Mode1")

// Functional-unit instruction codes. The enumerators count the stored index; code() gives the
// hardware code the variant is named after.
enum class VectorEngineFu0Instruction : std::uint8_t { Code00, Code01, Code11, Code03 };
// Code11 has index 2 and Code03 index 3, so the order is not numeric and the stored index cannot
// stand in for the hardware code.
NPU_ENUM_NAMES(VectorEngineFu0Instruction, "Code00", "Code01", "Code11", "Code03")
enum class VectorEngineFu1Instruction : std::uint8_t { Code00, Code01, Code11 };
NPU_ENUM_NAMES(VectorEngineFu1Instruction, "Code00", "Code01", "Code11")
enum class VectorEngineFu2Instruction : std::uint8_t { Code00, Code01, Code11, Code21, Code31, Code03, Code13, Code23, Code33 };
// All nine names matter to code(), which reads the digits from them. Here index 3 is Code21 and
// index 5 is Code03.
NPU_ENUM_NAMES(VectorEngineFu2Instruction, "Code00", "Code01", "Code11", "Code21", "Code31", "Code03", "Code13",
               "Code23", "Code33")
enum class VectorEngineFu3Instruction : std::uint8_t { Code00, Code01 };
NPU_ENUM_NAMES(VectorEngineFu3Instruction, "Code00", "Code01")
enum class VectorEngineFu4Instruction : std::uint8_t { Code00, Code01, Code11, Code21, Code03, Code13, Code23 };
// Index 4 is Code03 here but Code31 in the Fu2 list, so an index has a meaning only together with
// its unit.
NPU_ENUM_NAMES(VectorEngineFu4Instruction, "Code00", "Code01", "Code11", "Code21", "Code03", "Code13", "Code23")
enum class VectorEngineFu5Instruction : std::uint8_t { Code00, Code01, Code11 };
NPU_ENUM_NAMES(VectorEngineFu5Instruction, "Code00", "Code01", "Code11")

// The hardware code of a functional-unit instruction, read from its name ("Code21" is 0x21).
template <class E>
constexpr std::uint8_t code(E e) {
  // The name must have two digits at positions 4 and 5, as the functional-unit names do. A mode
  // name such as "Mode0" has five characters and is no valid argument.
  std::string_view n = npu_utils::enum_name(e);
  // This maps the characters 0 to 9 only, which covers the names above. A letter digit would need
  // a mapping of its own.
  auto hex = [](char c) { return static_cast<std::uint8_t>(c - '0'); };
  // For "Code21" this is 2 << 4 | 1, which is 0x21 or 33. The shift binds tighter than the or.
  return static_cast<std::uint8_t>(hex(n[4]) << 4 | hex(n[5]));
}

struct FetchSequencerConfig {
  SequencerConfig32 sequencer;
  std::uint8_t param1 = 0;
  FetchSequencerMode mode{};
  std::uint8_t param3 = 0, param4 = 0, param5 = 0, param6 = 0;
  NPU_FIELDS(FetchSequencerConfig, NPU_FIELD(sequencer), NPU_FIELD(param1), NPU_FIELD(mode), NPU_FIELD(param3),
             NPU_FIELD(param4), NPU_FIELD(param5), NPU_FIELD(param6))
};

// The size is 2 + 8 + 4 bytes, because the mode is encoded as a four-byte choice index although it
// is held in one byte.
struct FetchNetworkConfig {  // 14 bytes
  std::uint16_t param0 = 0;
  std::uint64_t param1 = 0;
  FetchNetworkMode mode{};
  NPU_FIELDS(FetchNetworkConfig, NPU_FIELD(param0), NPU_FIELD(param1), NPU_FIELD(mode))
};

struct FetchConfig {
  FetchSequencerConfig fetch_sequencer_config;
  FetchNetworkConfig fetch_network_config;
  NPU_FIELDS(FetchConfig, NPU_FIELD(fetch_sequencer_config), NPU_FIELD(fetch_network_config))
};

// The sequencer comes last here but first in FetchSequencerConfig, so the two field lists do not
// share a prefix.
struct GlobalAdderTreeConfig {
  GlobalAdderTreeMode mode{};
  std::uint32_t param1 = 0;
  SequencerConfig32 sequencer;
  NPU_FIELDS(GlobalAdderTreeConfig, NPU_FIELD(mode), NPU_FIELD(param1), NPU_FIELD(sequencer))
};

// Six choice indexes of four bytes each make up the 24 bytes.
struct VectorEngineFuInstructions {  // 24 bytes
  VectorEngineFu0Instruction fu0{};
  VectorEngineFu1Instruction fu1{};
  VectorEngineFu2Instruction fu2{};
  VectorEngineFu3Instruction fu3{};
  VectorEngineFu4Instruction fu4{};
  VectorEngineFu5Instruction fu5{};
  NPU_FIELDS(VectorEngineFuInstructions, NPU_FIELD(fu0), NPU_FIELD(fu1), NPU_FIELD(fu2), NPU_FIELD(fu3),
             NPU_FIELD(fu4), NPU_FIELD(fu5))
};

// Here a, b and c are the lengths of param9, param15 and param16. The fixed 66 bytes are 4 for the
// mode, 3 + 4 + 3 for param1 to param8, 24 for the instructions, 4 for param11 to param14, and
// three list counts of 8.
struct VectorEngineConfig {  // 66 + 2a + 4b + 4c bytes
  VectorEngineMode mode{};
  std::uint8_t param1 = 0, param2 = 0, param3 = 0;
  std::uint16_t param4 = 0, param5 = 0;
  std::uint8_t param6 = 0, param7 = 0, param8 = 0;
  std::vector<std::uint16_t> param9;
  VectorEngineFuInstructions fu_instructions;
  std::uint8_t param11 = 0, param12 = 0, param13 = 0, param14 = 0;
  std::vector<std::uint32_t> param15;
  std::vector<std::uint32_t> param16;
  NPU_FIELDS(VectorEngineConfig, NPU_FIELD(mode), NPU_FIELD(param1), NPU_FIELD(param2), NPU_FIELD(param3),
             NPU_FIELD(param4), NPU_FIELD(param5), NPU_FIELD(param6), NPU_FIELD(param7), NPU_FIELD(param8),
             NPU_FIELD(param9), NPU_FIELD(fu_instructions), NPU_FIELD(param11), NPU_FIELD(param12),
             NPU_FIELD(param13), NPU_FIELD(param14), NPU_FIELD(param15), NPU_FIELD(param16))
};

}  // namespace npu_isa
