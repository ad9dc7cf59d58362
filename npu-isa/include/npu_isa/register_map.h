// Address sequencers and the register images of the tensor unit, as compiled programs carry them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "npu_utils/record.h"

namespace npu_isa {

// A walk: a base (u32 for SRAM and register sides, u64 for DRAM) and its step values.
template <class Base>
struct Indexer {
  // The base alone changes width with the template argument: 4 bytes in the SRAM form and 8 in the
  // DRAM form. The braces zero it for either type.
  Base base{};
  // Steps stay 32-bit even when the base is 64-bit, so a DRAM walk can start above 4 GiB, but one
  // stored step cannot exceed 2^32 - 1.
  std::vector<std::uint32_t> strides;
  NPU_FIELDS(Indexer, NPU_FIELD(base), NPU_FIELD(strides))
};

// Pairs iteration values with the indexer they drive. The 32 and 64 forms differ in the size of
// the base, so bytes written as one must not be read as the other.
template <class Base>
struct SequencerConfig {
  // Each entry holds at most 65535; a larger count loses its high bits if narrowed unchecked.
  // Neither record compares this list's length with that of the strides, so code that walks both
  // has to keep them in step.
  std::vector<std::uint16_t> iteration_config;
  Indexer<Base> indexer_config;
  NPU_FIELDS(SequencerConfig, NPU_FIELD(iteration_config), NPU_FIELD(indexer_config))
};
using SequencerConfig32 = SequencerConfig<std::uint32_t>;
using SequencerConfig64 = SequencerConfig<std::uint64_t>;

// One loop level of a convolutional walk.
struct LoopEntryConfig {
  // One iteration list is shared by the two indexers below, which each have their own base and
  // strides.
  std::vector<std::uint16_t> iteration_config;
  std::array<std::uint8_t, 4> feed_ctl_config{};
  Indexer<std::uint32_t> register_index_config;
  Indexer<std::uint32_t> accumulator_index_config;
  std::uint8_t mac_rows = 0;
  NPU_FIELDS(LoopEntryConfig, NPU_FIELD(iteration_config), NPU_FIELD(feed_ctl_config),
             NPU_FIELD(register_index_config), NPU_FIELD(accumulator_index_config), NPU_FIELD(mac_rows))
};

// The numbers in the param names are field positions: loop_entries takes position 1 between param0
// and param2. Unlike the register blocks below, this record has no fixed size, since the entries
// and the lists inside them vary in length.
struct ConvolutionalSequencerConfig {
  std::uint32_t param0 = 0;
  std::vector<LoopEntryConfig> loop_entries;
  bool param2 = false;
  std::uint8_t param3 = 0;
  NPU_FIELDS(ConvolutionalSequencerConfig, NPU_FIELD(param0), NPU_FIELD(loop_entries), NPU_FIELD(param2),
             NPU_FIELD(param3))
};

// Engine register blocks (instruction-set records, not the IR's stage records of the same names).

struct FetchUnit {  // 104 bytes
  // Six single bytes and the two of reg6 fill 8 bytes, which puts reg7 on a 4-byte boundary.
  std::uint8_t reg0 = 0, reg1 = 0, reg2 = 0, reg3 = 0, reg4 = 0, reg5 = 0;
  std::array<std::uint8_t, 2> reg6{};
  std::uint32_t reg7 = 0;
  // Starts at byte 12 and takes 16, so reg9 begins at 28 and reg10 at 60.
  std::array<std::uint16_t, 8> reg8{};
  std::array<std::uint32_t, 8> reg9{};
  std::array<std::uint32_t, 8> reg10{};
  // Starts at byte 92; reg12 follows at 96, and the last three registers fill 100 to 103, giving
  // 104 without padding.
  std::array<std::uint8_t, 4> reg11{};
  std::uint32_t reg12 = 0;
  std::uint8_t reg13 = 0;
  std::uint8_t reg14 = 0;
  std::uint16_t reg15 = 0;
  NPU_FIELDS(FetchUnit, NPU_FIELD(reg0), NPU_FIELD(reg1), NPU_FIELD(reg2), NPU_FIELD(reg3), NPU_FIELD(reg4),
             NPU_FIELD(reg5), NPU_FIELD(reg6), NPU_FIELD(reg7), NPU_FIELD(reg8), NPU_FIELD(reg9), NPU_FIELD(reg10),
             NPU_FIELD(reg11), NPU_FIELD(reg12), NPU_FIELD(reg13), NPU_FIELD(reg14), NPU_FIELD(reg15))
};

struct DotProductEngine {  // 60 bytes
  std::uint8_t reg0 = 0, reg1 = 0;
  std::uint16_t reg2 = 0;
  std::uint32_t reg3 = 0;
  // Ten bytes from offset 8 end at 18, where the 16-bit reg14 fits without a gap and brings the
  // total to 20.
  std::uint8_t reg4 = 0, reg5 = 0, reg6 = 0, reg7 = 0, reg8 = 0, reg9 = 0, reg10 = 0, reg11 = 0, reg12 = 0, reg13 = 0;
  std::uint16_t reg14 = 0;
  // The three arrays add 16 + 16 + 8 = 40 bytes to the 20 before them, hence 60.
  std::array<std::uint16_t, 8> reg15{};
  std::array<std::uint16_t, 8> reg16{};
  std::array<std::uint8_t, 8> reg17{};
  NPU_FIELDS(DotProductEngine, NPU_FIELD(reg0), NPU_FIELD(reg1), NPU_FIELD(reg2), NPU_FIELD(reg3), NPU_FIELD(reg4),
             NPU_FIELD(reg5), NPU_FIELD(reg6), NPU_FIELD(reg7), NPU_FIELD(reg8), NPU_FIELD(reg9), NPU_FIELD(reg10),
             NPU_FIELD(reg11), NPU_FIELD(reg12), NPU_FIELD(reg13), NPU_FIELD(reg14), NPU_FIELD(reg15),
             NPU_FIELD(reg16), NPU_FIELD(reg17))
};

struct GlobalAdderTree {  // 28 bytes
  std::uint8_t reg0 = 0, reg1 = 0, reg2 = 0, reg3 = 0;
  std::array<std::uint16_t, 8> reg4{};
  std::array<std::uint8_t, 8> reg5{};
  NPU_FIELDS(GlobalAdderTree, NPU_FIELD(reg0), NPU_FIELD(reg1), NPU_FIELD(reg2), NPU_FIELD(reg3), NPU_FIELD(reg4),
             NPU_FIELD(reg5))
};

struct CommitSequencer {  // 84 bytes
  // The sum is 32 + 4 + 16 + 32 = 84, with reg1 at byte 32.
  std::array<std::uint32_t, 8> reg0{};
  std::uint32_t reg1 = 0;
  std::array<std::uint16_t, 8> reg2{};
  std::array<std::uint32_t, 8> reg3{};
  NPU_FIELDS(CommitSequencer, NPU_FIELD(reg0), NPU_FIELD(reg1), NPU_FIELD(reg2), NPU_FIELD(reg3))
};

struct TransposeEngine {  // 4 bytes
  std::uint8_t reg0 = 0, reg1 = 0, reg2 = 0, reg3 = 0;
  NPU_FIELDS(TransposeEngine, NPU_FIELD(reg0), NPU_FIELD(reg1), NPU_FIELD(reg2), NPU_FIELD(reg3))
};

struct VectorEngine {  // 84 bytes
  std::uint8_t reg0 = 0, reg1 = 0, reg2 = 0, reg3 = 0;
  std::uint16_t reg4 = 0;
  std::uint16_t reg5 = 0;
  std::uint8_t reg6 = 0, reg7 = 0, reg8 = 0, reg9 = 0;
  // Starts at byte 12; reg11 and reg12 together take 8 bytes, so reg13 lands at 32 and the 48
  // bytes of reg17 run from 36 to 84.
  std::array<std::uint16_t, 6> reg10{};
  std::array<std::uint8_t, 6> reg11{};
  std::array<std::uint8_t, 2> reg12{};
  std::uint8_t reg13 = 0, reg14 = 0, reg15 = 0, reg16 = 0;
  std::array<std::uint32_t, 12> reg17{};
  NPU_FIELDS(VectorEngine, NPU_FIELD(reg0), NPU_FIELD(reg1), NPU_FIELD(reg2), NPU_FIELD(reg3), NPU_FIELD(reg4),
             NPU_FIELD(reg5), NPU_FIELD(reg6), NPU_FIELD(reg7), NPU_FIELD(reg8), NPU_FIELD(reg9), NPU_FIELD(reg10),
             NPU_FIELD(reg11), NPU_FIELD(reg12), NPU_FIELD(reg13), NPU_FIELD(reg14), NPU_FIELD(reg15),
             NPU_FIELD(reg16), NPU_FIELD(reg17))
};

// A full register image of the tensor unit, 880 bytes.
struct RegisterMap {
  std::array<std::uint8_t, 4> general_config{};
  FetchUnit fetch_unit;
  DotProductEngine dot_product_engine;
  GlobalAdderTree global_adder_tree;
  CommitSequencer commit_sequencer;
  TransposeEngine transpose_engine;
  VectorEngine vector_engine;
  // The members above sum to 4 + 104 + 60 + 28 + 84 + 4 + 84 = 368 bytes; these 128 words add 512
  // and make 880. Resizing any block shifts everything after it.
  std::array<std::uint32_t, 128> vector_engine_data{};
  NPU_FIELDS(RegisterMap, NPU_FIELD(general_config), NPU_FIELD(fetch_unit), NPU_FIELD(dot_product_engine),
             NPU_FIELD(global_adder_tree), NPU_FIELD(commit_sequencer), NPU_FIELD(transpose_engine),
             NPU_FIELD(vector_engine), NPU_FIELD(vector_engine_data))
};

struct RegisterMapHelper {  // 888 bytes
  RegisterMap inner;
  // 880 is a multiple of 8, so this value follows the image directly and the record ends at 888.
  std::uint64_t vector_engine_data_updated = 0;
  NPU_FIELDS(RegisterMapHelper, NPU_FIELD(inner), NPU_FIELD(vector_engine_data_updated))
};

// The register image of a tensor transfer between SRAM and DRAM, 112 bytes.
struct TensorDMARegisterMap {
  // These are 32-bit here, while the fields of the same names in the load and store configurations
  // are 64-bit, so moving a value across needs a range check.
  std::uint32_t enabled_data_memory_network = 0;
  std::uint32_t sram_address_offset_per_data_memory_network = 0;
  std::uint32_t dram_address_offset_per_data_memory_network = 0;
  std::uint32_t size = 0;
  // Both sides have exactly eight limits and eight strides, unlike the open-ended lists of a
  // SequencerConfig. The bytes add up to 16 + 48 + 48 = 112.
  std::array<std::uint16_t, 8> sram_limits{};
  std::array<std::uint32_t, 8> sram_strides{};
  std::array<std::uint16_t, 8> dram_limits{};
  std::array<std::uint32_t, 8> dram_strides{};
  NPU_FIELDS(TensorDMARegisterMap, NPU_FIELD(enabled_data_memory_network),
             NPU_FIELD(sram_address_offset_per_data_memory_network),
             NPU_FIELD(dram_address_offset_per_data_memory_network), NPU_FIELD(size), NPU_FIELD(sram_limits),
             NPU_FIELD(sram_strides), NPU_FIELD(dram_limits), NPU_FIELD(dram_strides))
};

}  // namespace npu_isa
