// The tensor configuration an instruction may carry: a choice of twenty kinds and their records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "npu_isa/engine_config.h"
#include "npu_isa/isa.h"
#include "npu_isa/params/transpose.h"
#include "npu_isa/register_map.h"
#include "npu_utils/record.h"

namespace npu_isa {

enum class AccMode : std::uint8_t { Mode0, Mode1 };
// Names match enumerators by position, so the two lists must change together.
NPU_ENUM_NAMES(AccMode, "Mode0", "Mode1")
enum class MoveTensorKind : std::uint8_t { Mode0, Mode1 };
// Kept as a type of its own although the names equal those of AccMode, so one cannot be assigned
// to the other by mistake.
NPU_ENUM_NAMES(MoveTensorKind, "Mode0", "Mode1")

struct ExecuteTensorOperationConfig {
  // The sub-configurations name the same engines as the blocks of RegisterMap, but they hold
  // variable-length sequencers instead of a fixed 880-byte image. This is the one record here that
  // carries a convolutional walk.
  FetchConfig fetch_config;
  ConvolutionalSequencerConfig convolutional_sequencer_config;
  GlobalAdderTreeConfig global_adder_tree_config;
  VectorEngineConfig vector_engine_config;
  // Decoding checks nothing in this member; call its verify() before relying on values that came
  // from a program.
  TransposeConfig transpose_config;
  SequencerConfig32 commit_config;
  std::uint8_t reg_read_size = 0;
  std::uint8_t dpe_spatial_config = 0;
  // The empty braces select Mode0, the enumerator with value 0.
  AccMode acc_mode{};
  std::uint16_t dpe_temporal_config = 0;
  std::uint32_t acc_init_value = 0;
  NPU_FIELDS(ExecuteTensorOperationConfig, NPU_FIELD(fetch_config), NPU_FIELD(convolutional_sequencer_config),
             NPU_FIELD(global_adder_tree_config), NPU_FIELD(vector_engine_config), NPU_FIELD(transpose_config),
             NPU_FIELD(commit_config), NPU_FIELD(reg_read_size), NPU_FIELD(dpe_spatial_config), NPU_FIELD(acc_mode),
             NPU_FIELD(dpe_temporal_config), NPU_FIELD(acc_init_value))
};

// Describes its two inputs and its output by plain 32-bit addresses, where the unary form uses a
// fetch configuration and a commit sequencer.
struct ExecuteBinaryVectorOperationConfig {
  VectorEngineConfig vector_engine_config;
  std::uint32_t lhs_address = 0, rhs_address = 0, out_address = 0, size = 0;
  std::uint8_t lhs_zero_point = 0, rhs_zero_point = 0;
  std::uint32_t last_dim_size = 0, lhs_slice_height = 0, lhs_slice_channel = 0, rhs_slice_height = 0,
                rhs_slice_channel = 0;
  NPU_FIELDS(ExecuteBinaryVectorOperationConfig, NPU_FIELD(vector_engine_config), NPU_FIELD(lhs_address),
             NPU_FIELD(rhs_address), NPU_FIELD(out_address), NPU_FIELD(size), NPU_FIELD(lhs_zero_point),
             NPU_FIELD(rhs_zero_point), NPU_FIELD(last_dim_size), NPU_FIELD(lhs_slice_height),
             NPU_FIELD(lhs_slice_channel), NPU_FIELD(rhs_slice_height), NPU_FIELD(rhs_slice_channel))
};

struct ExecuteUnaryVectorOperationConfig {
  FetchConfig fetch_config;
  VectorEngineConfig vector_engine_config;
  SequencerConfig32 commit_config;
  // An empty optional means no address, which stays distinct from a present address of 0.
  std::optional<std::uint64_t> scratchpad_address;
  bool has_outer_partitions = false;
  NPU_FIELDS(ExecuteUnaryVectorOperationConfig, NPU_FIELD(fetch_config), NPU_FIELD(vector_engine_config),
             NPU_FIELD(commit_config), NPU_FIELD(scratchpad_address), NPU_FIELD(has_outer_partitions))
};

struct RepartitionConfig {
  SequencerConfig32 fetch_sequencer_config;
  // This and the next three arrays all have three entries, so a change to one count probably
  // concerns the others and also changes the encoded size.
  std::array<std::uint32_t, 3> fetch_height_base_range{};
  std::array<std::uint32_t, 3> fetch_channel_base_range{};
  // UInt30 is read as a plain u32, so a decoded entry may be 0x40000000 or more. The bound below
  // 2^30 holds for values made through create().
  std::array<UInt30, 3> snoop_slice_bitmaps{};
  std::array<UInt30, 3> commit_sequencer_config{};  // three values, not a sequencer
  std::uint8_t last_dim = 0;
  std::uint8_t last_dim_rightmost_valid_count = 0;
  NPU_FIELDS(RepartitionConfig, NPU_FIELD(fetch_sequencer_config), NPU_FIELD(fetch_height_base_range),
             NPU_FIELD(fetch_channel_base_range), NPU_FIELD(snoop_slice_bitmaps), NPU_FIELD(commit_sequencer_config),
             NPU_FIELD(last_dim), NPU_FIELD(last_dim_rightmost_valid_count))
};

struct LoadTensorMemoryConfig {
  // The DRAM side needs the 64-bit base; the SRAM side gets by with 32 bits.
  SequencerConfig64 read_dram_sequencer_config;
  SequencerConfig32 write_sram_sequencer_config;
  std::uint64_t enabled_data_memory_network = 0;
  std::uint64_t sram_address_offset_per_data_memory_network = 0;
  std::uint64_t dram_address_offset_per_data_memory_network = 0;
  // A byte holds 0 to 255; a wider counter narrowed into it wraps, so 256 becomes 0.
  std::uint8_t completion_id = 0;
  NPU_FIELDS(LoadTensorMemoryConfig, NPU_FIELD(read_dram_sequencer_config), NPU_FIELD(write_sram_sequencer_config),
             NPU_FIELD(enabled_data_memory_network), NPU_FIELD(sram_address_offset_per_data_memory_network),
             NPU_FIELD(dram_address_offset_per_data_memory_network), NPU_FIELD(completion_id))
};

// Mirrors the load record with the memories swapped. The reading side comes first in both, so the
// 32-bit and 64-bit sequencers change places and the encodings are not interchangeable.
struct StoreTensorMemoryConfig {
  SequencerConfig32 read_sram_sequencer_config;
  SequencerConfig64 write_dram_sequencer_config;
  std::uint64_t enabled_data_memory_network = 0;
  std::uint64_t sram_address_offset_per_data_memory_network = 0;
  std::uint64_t dram_address_offset_per_data_memory_network = 0;
  std::uint8_t completion_id = 0;
  NPU_FIELDS(StoreTensorMemoryConfig, NPU_FIELD(read_sram_sequencer_config), NPU_FIELD(write_dram_sequencer_config),
             NPU_FIELD(enabled_data_memory_network), NPU_FIELD(sram_address_offset_per_data_memory_network),
             NPU_FIELD(dram_address_offset_per_data_memory_network), NPU_FIELD(completion_id))
};

struct MoveTensorMemoryConfig {
  // Comes ahead of the sequencers, a field that the load and store records do not have.
  MoveTensorKind move_tensor_kind{};
  // Both ends are SRAM, so both walks use 32-bit bases, and the offsets below are told apart as
  // src and dest instead of by memory.
  SequencerConfig32 read_sram_sequencer_config;
  SequencerConfig32 write_sram_sequencer_config;
  std::uint64_t enabled_data_memory_network = 0;
  std::uint64_t src_address_offset_per_data_memory_network = 0;
  std::uint64_t dest_address_offset_per_data_memory_network = 0;
  std::uint8_t completion_id = 0;
  NPU_FIELDS(MoveTensorMemoryConfig, NPU_FIELD(move_tensor_kind), NPU_FIELD(read_sram_sequencer_config),
             NPU_FIELD(write_sram_sequencer_config), NPU_FIELD(enabled_data_memory_network),
             NPU_FIELD(src_address_offset_per_data_memory_network),
             NPU_FIELD(dest_address_offset_per_data_memory_network), NPU_FIELD(completion_id))
};

struct TransposeTensorMemoryConfig {
  SequencerConfig32 fetch_sequencer_config;
  SequencerConfig32 commit_sequencer_config;
  // Holds the full transpose parameters despite its name, and like them is not validated by
  // decoding.
  TransposeConfig fetch_column_config;
  // Defaults to AddressNone, the first alternative. Check which alternative is held before reading
  // a value, because Address64 and Address30 store different types.
  AddressChoice broadcast_type_address;
  NPU_FIELDS(TransposeTensorMemoryConfig, NPU_FIELD(fetch_sequencer_config), NPU_FIELD(commit_sequencer_config),
             NPU_FIELD(fetch_column_config), NPU_FIELD(broadcast_type_address))
};

struct TableLookupConfig {
  FetchConfig fetch_config;
  VectorEngineConfig vector_engine_config;
  SequencerConfig32 commit_config;
  // Apart from this field the record equals the unary one. It sits before scratchpad_address, so
  // the two encodings part after commit_config.
  std::uint64_t size = 0;
  std::optional<std::uint64_t> scratchpad_address;
  bool has_outer_partitions = false;
  NPU_FIELDS(TableLookupConfig, NPU_FIELD(fetch_config), NPU_FIELD(vector_engine_config), NPU_FIELD(commit_config),
             NPU_FIELD(size), NPU_FIELD(scratchpad_address), NPU_FIELD(has_outer_partitions))
};

struct GetMaxConfig {
  FetchConfig fetch_config;
  // There is no vector engine configuration here, in contrast to the reduce record below.
  GlobalAdderTreeConfig global_adder_tree_config;
  SequencerConfig32 commit_config;
  std::uint64_t size = 0;
  NPU_FIELDS(GetMaxConfig, NPU_FIELD(fetch_config), NPU_FIELD(global_adder_tree_config), NPU_FIELD(commit_config),
             NPU_FIELD(size))
};

struct ReduceTensorOperationConfig {
  FetchConfig fetch_config;
  GlobalAdderTreeConfig global_adder_tree_config;
  VectorEngineConfig vector_engine_config;
  SequencerConfig32 commit_config;
  // Eight words make a 256-bit mask. The default is all zero, with no bit set.
  std::array<std::uint32_t, 8> slice_enable_bitmap_mask{};
  NPU_FIELDS(ReduceTensorOperationConfig, NPU_FIELD(fetch_config), NPU_FIELD(global_adder_tree_config),
             NPU_FIELD(vector_engine_config), NPU_FIELD(commit_config), NPU_FIELD(slice_enable_bitmap_mask))
};

// Wraps the bare vector so that the variant has a named record for it.
// Instruction::verify_tensor_config accepts this kind for no instruction.
struct Words {
  std::vector<std::uint32_t> words;
  NPU_FIELDS(Words, NPU_FIELD(words))
};

struct TensorBroadcastConfig {
  FetchConfig fetch_config;
  TransposeConfig transpose_config;
  SequencerConfig32 commit_config;
  bool last_dim_broadcast = false;
  NPU_FIELDS(TensorBroadcastConfig, NPU_FIELD(fetch_config), NPU_FIELD(transpose_config), NPU_FIELD(commit_config),
             NPU_FIELD(last_dim_broadcast))
};

struct FetchDirectCommitConfig {
  FetchConfig fetch_config;
  SequencerConfig32 commit_config;
  // The same 256-bit mask as in the reduce record; this form leaves out the adder tree and vector
  // engine stages.
  std::array<std::uint32_t, 8> slice_enable_bitmap_mask{};
  NPU_FIELDS(FetchDirectCommitConfig, NPU_FIELD(fetch_config), NPU_FIELD(commit_config),
             NPU_FIELD(slice_enable_bitmap_mask))
};

struct ParallelogramSliceConfig {
  FetchConfig fetch_config;
  SequencerConfig32 commit_config;
  // A plain value, not an optional as in the unary and table lookup records, so absence cannot be
  // expressed and 0 is simply an address.
  std::uint64_t scratchpad_address = 0;
  NPU_FIELDS(ParallelogramSliceConfig, NPU_FIELD(fetch_config), NPU_FIELD(commit_config),
             NPU_FIELD(scratchpad_address))
};

// The 17 bytes are the encoded sum 4 + 4 + 4 + 4 + 1. In memory the 4-byte alignment rounds the
// struct up to 20 on common platforms, so it cannot be copied as raw bytes.
struct LoadTensorRegisterFileConfig {  // 17 bytes
  std::uint32_t source = 0;
  std::array<std::uint16_t, 2> data_rf_offset{};
  std::array<std::uint16_t, 2> fetch_write_size{};
  std::uint32_t partition_distance = 0;
  std::uint8_t zero_point = 0;
  NPU_FIELDS(LoadTensorRegisterFileConfig, NPU_FIELD(source), NPU_FIELD(data_rf_offset), NPU_FIELD(fetch_write_size),
             NPU_FIELD(partition_distance), NPU_FIELD(zero_point))
};

// The twenty kinds, in their stored index order (13 is Words).
using TensorConfig =
    std::variant<ExecuteTensorOperationConfig, ExecuteBinaryVectorOperationConfig, ExecuteUnaryVectorOperationConfig,
                 RepartitionConfig, LoadTensorMemoryConfig, StoreTensorMemoryConfig, MoveTensorMemoryConfig,
                 TransposeTensorMemoryConfig, TableLookupConfig, GetMaxConfig, ReduceTensorOperationConfig,
                 TensorDMARegisterMap, RegisterMap, Words, TensorBroadcastConfig, FetchConfig,
                 FetchDirectCommitConfig, ParallelogramSliceConfig, RegisterMapHelper, LoadTensorRegisterFileConfig>;
// Catches an added or dropped kind but not a reordering. Swapping two entries would still compile,
// yet change the stored indices and break the literal 11, 12 and 13 in
// Instruction::verify_tensor_config.
static_assert(std::variant_size_v<TensorConfig> == 20);

}  // namespace npu_isa
