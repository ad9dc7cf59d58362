// Instruction records of compiled programs: the fifty base instructions and their tensor configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "npu_isa/profile_type.h"
#include "npu_isa/tensor_config.h"
#include "npu_utils/compact_fwd.h"
#include "npu_utils/record.h"

namespace npu_isa {

// A function code read from its u32 choice index; the code is what the instruction holds.
// RegisterOperatorFunc: 14 indexes, 0-6 give codes 0-6 and 7-13 give 8-14.
struct RegisterOperatorFunc {
  // This holds the code, not the index that was read. Index 6 gives 6, index 7 gives 8 and index
  // 13 gives 14, so no index yields code 7 and the two must not be interchanged above 6.
  std::uint8_t code = 0;
  // These functions are declared by hand in place of an NPU_FIELDS list, because the encoded u32
  // index and the one-byte member differ in both width and value.
  static RegisterOperatorFunc deserialize(npu_utils::compact::Reader& r);
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(RegisterOperatorFunc, RegisterOperatorFunc) = default;
};
// ImmediateOperatorFunc: 11 indexes, 0-7 give codes 0-7 and 8-10 give 11-13.
struct ImmediateOperatorFunc {
  // The gap is wider than in RegisterOperatorFunc: index 8 gives 11 and index 10 gives 13, so
  // codes 8 to 10 are not produced. The same number can thus need a different index in the two
  // types.
  std::uint8_t code = 0;
  static ImmediateOperatorFunc deserialize(npu_utils::compact::Reader& r);
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(ImmediateOperatorFunc, ImmediateOperatorFunc) = default;
};
// ConditionFunc: 8 indexes, code equals index.
struct ConditionFunc {
  // No translation of values is needed here, but the type still bridges the u32 index in the bytes
  // and the one byte held in memory.
  std::uint8_t code = 0;
  static ConditionFunc deserialize(npu_utils::compact::Reader& r);
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(ConditionFunc, ConditionFunc) = default;
};

// The fifty base instructions; fields are one byte unless typed otherwise.
namespace base {
// The number in the name is the position of this type in BaseInstruction. The same holds for
// NoOperands1 and NoOperands49.
struct NoOperands0 {
  NPU_FIELDS(NoOperands0)
};
// A separate empty type lets code tell the two apart by type, since neither has a field to
// compare.
struct NoOperands1 {
  NPU_FIELDS(NoOperands1)
};
struct MovRegister {
  std::uint8_t destination{};
  std::uint32_t value{};
  NPU_FIELDS(MovRegister, NPU_FIELD(destination), NPU_FIELD(value))
};
// The fields equal those of MovRegister and MovRegisterH, so the chosen alternative is all that
// separates the three. Picking the wrong one still compiles with the same operands.
struct MovRegisterL {
  std::uint8_t destination{};
  std::uint32_t value{};
  NPU_FIELDS(MovRegisterL, NPU_FIELD(destination), NPU_FIELD(value))
};
struct MovRegisterH {
  std::uint8_t destination{};
  std::uint32_t value{};
  NPU_FIELDS(MovRegisterH, NPU_FIELD(destination), NPU_FIELD(value))
};
// The destination takes 16 bits here, against 8 in the MovRegister group, while the value shrinks
// from 32 bits to 16.
struct SetSfrFromImmediateL {
  std::uint16_t destination{};
  std::uint16_t value{};
  NPU_FIELDS(SetSfrFromImmediateL, NPU_FIELD(destination), NPU_FIELD(value))
};
struct SetSfrFromImmediateH {
  std::uint16_t destination{};
  std::uint16_t value{};
  NPU_FIELDS(SetSfrFromImmediateH, NPU_FIELD(destination), NPU_FIELD(value))
};
// The source comes first here, the reverse of Mov and the register operators. Positional
// initialization has to follow this order, and the two widths differ as well.
struct SetSfrFromRegister {
  std::uint8_t source{};
  std::uint16_t destination{};
  NPU_FIELDS(SetSfrFromRegister, NPU_FIELD(source), NPU_FIELD(destination))
};
// All three operands are plain bytes, so the compiler cannot notice when two of them are swapped
// in a positional initializer.
struct ParallelCopy {
  std::uint8_t source_begin{};
  std::uint8_t source_end{};
  std::uint8_t destination{};
  NPU_FIELDS(ParallelCopy, NPU_FIELD(source_begin), NPU_FIELD(source_end), NPU_FIELD(destination))
};
// The count is 16 bits wide and reaches 65535. LoadSfrFromInstructionMemoryI has the same fields
// with a one-byte count that ends at 255.
struct LoadSfrFromInstructionMemory {
  std::uint8_t source{};
  std::uint16_t count{};
  std::uint16_t destination{};
  NPU_FIELDS(LoadSfrFromInstructionMemory, NPU_FIELD(source), NPU_FIELD(count), NPU_FIELD(destination))
};
struct ParallelMemSet {
  std::uint8_t begin{};
  std::uint8_t end{};
  std::uint8_t value{};
  NPU_FIELDS(ParallelMemSet, NPU_FIELD(begin), NPU_FIELD(end), NPU_FIELD(value))
};
struct LoadSfrFromInstructionMemoryI {
  std::uint8_t source{};
  std::uint8_t count{};
  std::uint16_t destination{};
  NPU_FIELDS(LoadSfrFromInstructionMemoryI, NPU_FIELD(source), NPU_FIELD(count), NPU_FIELD(destination))
};
// The relative address has 32 bits here, 16 in ConditionalJump and 8 in JumpRegisterR, and all
// three fields are unsigned. A value moved from one form to a narrower one must be checked against
// the smaller range.
struct Jump {
  std::uint32_t relative_address{};
  NPU_FIELDS(Jump, NPU_FIELD(relative_address))
};
struct CommitMemory {
  std::uint8_t source_low{};
  std::uint8_t source_high{};
  std::uint8_t size{};
  NPU_FIELDS(CommitMemory, NPU_FIELD(source_low), NPU_FIELD(source_high), NPU_FIELD(size))
};
struct SendMemory {
  std::uint8_t source_begin{};
  std::uint8_t source_end{};
  std::uint8_t receiver{};
  std::uint8_t completion_id{};
  NPU_FIELDS(SendMemory, NPU_FIELD(source_begin), NPU_FIELD(source_end), NPU_FIELD(receiver), NPU_FIELD(completion_id))
};
// There is a single destination_begin and no end, whereas SendMemory carries both ends of its
// source. The completion_id has the same one-byte range in both.
struct ReceiveMemory {
  std::uint8_t destination_begin{};
  std::uint8_t sender{};
  std::uint8_t completion_id{};
  NPU_FIELDS(ReceiveMemory, NPU_FIELD(destination_begin), NPU_FIELD(sender), NPU_FIELD(completion_id))
};
struct LoadAccumulator {
  std::uint8_t source{};
  std::uint8_t data_concat_limit_size{};
  std::uint8_t partition_distance{};
  NPU_FIELDS(LoadAccumulator, NPU_FIELD(source), NPU_FIELD(data_concat_limit_size), NPU_FIELD(partition_distance))
};
// The destination is one byte here, unlike the 16-bit destination of the other Sfr instructions,
// so the values of those fields are not interchangeable without a range check.
struct LoadSfr {
  std::uint8_t source{};
  std::uint8_t size{};
  std::uint8_t partition_distance{};
  std::uint8_t destination{};
  std::uint8_t data_offset_size{};
  NPU_FIELDS(LoadSfr, NPU_FIELD(source), NPU_FIELD(size), NPU_FIELD(partition_distance), NPU_FIELD(destination), NPU_FIELD(data_offset_size))
};
// Five fields of the same type follow each other, and their order in NPU_FIELDS matches the
// declaration. Keep both lists in step when adding or moving a field.
struct LoadRegisterFile {
  std::uint8_t source{};
  std::uint8_t fetch_write_size{};
  std::uint8_t data_rf_offset{};
  std::uint8_t partition_distance{};
  std::uint8_t zero_point{};
  NPU_FIELDS(LoadRegisterFile, NPU_FIELD(source), NPU_FIELD(fetch_write_size), NPU_FIELD(data_rf_offset), NPU_FIELD(partition_distance), NPU_FIELD(zero_point))
};
struct ExecuteTensorUnit {
  std::uint32_t enable_bitmap{};
  NPU_FIELDS(ExecuteTensorUnit, NPU_FIELD(enable_bitmap))
};
// The instruction has no operands of its own. What it needs travels in
// Instruction::tensor_configs, and one without a configuration is refused with "macro instruction
// should have a tensor config".
struct TensorMacro {
  NPU_FIELDS(TensorMacro)
};
struct LoadTensorMemory {
  std::uint8_t sram_base{};
  std::uint8_t source{};
  std::uint8_t dram_base_low{};
  std::uint8_t dram_base_high{};
  std::uint8_t completion_id{};
  NPU_FIELDS(LoadTensorMemory, NPU_FIELD(sram_base), NPU_FIELD(source), NPU_FIELD(dram_base_low), NPU_FIELD(dram_base_high), NPU_FIELD(completion_id))
};
// The field list is identical to that of LoadTensorMemory, down to the names. The direction of the
// transfer is carried by the type alone.
struct StoreTensorMemory {
  std::uint8_t sram_base{};
  std::uint8_t source{};
  std::uint8_t dram_base_low{};
  std::uint8_t dram_base_high{};
  std::uint8_t completion_id{};
  NPU_FIELDS(StoreTensorMemory, NPU_FIELD(sram_base), NPU_FIELD(source), NPU_FIELD(dram_base_low), NPU_FIELD(dram_base_high), NPU_FIELD(completion_id))
};
struct ParallelLoadMemory {
  std::uint8_t destination_begin{};
  std::uint8_t destination_end{};
  std::uint8_t source_low{};
  std::uint8_t source_high{};
  std::uint8_t completion_id{};
  NPU_FIELDS(ParallelLoadMemory, NPU_FIELD(destination_begin), NPU_FIELD(destination_end), NPU_FIELD(source_low), NPU_FIELD(source_high), NPU_FIELD(completion_id))
};
// This mirrors ParallelLoadMemory. The begin and end pair still comes first and the low and high
// pair second, but here the first pair is the source and the second the destination.
struct ParallelStoreMemory {
  std::uint8_t source_begin{};
  std::uint8_t source_end{};
  std::uint8_t destination_low{};
  std::uint8_t destination_high{};
  std::uint8_t completion_id{};
  NPU_FIELDS(ParallelStoreMemory, NPU_FIELD(source_begin), NPU_FIELD(source_end), NPU_FIELD(destination_low), NPU_FIELD(destination_high), NPU_FIELD(completion_id))
};
struct Relu {
  std::uint8_t source_begin{};
  std::uint8_t source_end{};
  std::uint8_t destination{};
  std::uint8_t clip_min{};
  std::uint8_t clip_max{};
  NPU_FIELDS(Relu, NPU_FIELD(source_begin), NPU_FIELD(source_end), NPU_FIELD(destination), NPU_FIELD(clip_min), NPU_FIELD(clip_max))
};
struct SetDramBaseAddress {
  std::uint8_t base_address_low{};
  std::uint8_t base_address_high{};
  NPU_FIELDS(SetDramBaseAddress, NPU_FIELD(base_address_low), NPU_FIELD(base_address_high))
};
// The id has the same one-byte width as the completion_id fields of the memory instructions, so it
// can hold each value those fields can.
struct WaitForCompletion {
  std::uint8_t id{};
  NPU_FIELDS(WaitForCompletion, NPU_FIELD(id))
};
// The immediate value may use 16 bits here. ImmediateOperatorWithOption gives up half of that
// range for its option byte, so a value above 255 fits this form only.
struct ImmediateOperator {
  std::uint8_t destination{};
  std::uint8_t source{};
  // The member holds a code such as 11, not the index 8 it was read from. Assigning an index to it
  // directly would select another function from index 8 on.
  ImmediateOperatorFunc func{};
  std::uint16_t value{};
  NPU_FIELDS(ImmediateOperator, NPU_FIELD(destination), NPU_FIELD(source), NPU_FIELD(func), NPU_FIELD(value))
};
struct ImmediateOperatorWithOption {
  std::uint8_t destination{};
  std::uint8_t source{};
  ImmediateOperatorFunc func{};
  std::uint8_t option{};
  std::uint8_t value{};
  NPU_FIELDS(ImmediateOperatorWithOption, NPU_FIELD(destination), NPU_FIELD(source), NPU_FIELD(func), NPU_FIELD(option), NPU_FIELD(value))
};
// RegisterOperatorFunc and ImmediateOperatorFunc are distinct types, so a function of one kind
// cannot be passed for the other even where their codes agree.
struct RegisterOperator {
  std::uint8_t destination{};
  std::uint8_t source1{};
  std::uint8_t source2{};
  RegisterOperatorFunc func{};
  std::uint8_t option{};
  NPU_FIELDS(RegisterOperator, NPU_FIELD(destination), NPU_FIELD(source1), NPU_FIELD(source2), NPU_FIELD(func), NPU_FIELD(option))
};
// The condition stands before the address here but last in the two register forms below.
// Positional initializers cannot be carried over from one to the other.
struct ConditionalJump {
  std::uint8_t source1{};
  std::uint8_t source2{};
  ConditionFunc func{};
  std::uint16_t relative_address{};
  NPU_FIELDS(ConditionalJump, NPU_FIELD(source1), NPU_FIELD(source2), NPU_FIELD(func), NPU_FIELD(relative_address))
};
struct LoadRegister {
  std::uint8_t destination{};
  std::uint8_t base{};
  std::uint8_t is_signed{};
  std::uint8_t width{};
  std::uint16_t offset{};
  NPU_FIELDS(LoadRegister, NPU_FIELD(destination), NPU_FIELD(base), NPU_FIELD(is_signed), NPU_FIELD(width), NPU_FIELD(offset))
};
// The layout matches LoadRegister field for field, yet the third byte is sync_mode here and
// is_signed there.
struct StoreRegister {
  std::uint8_t source{};
  std::uint8_t base{};
  std::uint8_t sync_mode{};
  std::uint8_t width{};
  std::uint16_t offset{};
  NPU_FIELDS(StoreRegister, NPU_FIELD(source), NPU_FIELD(base), NPU_FIELD(sync_mode), NPU_FIELD(width), NPU_FIELD(offset))
};
struct JumpRegisterR {
  std::uint8_t relative_address{};
  NPU_FIELDS(JumpRegisterR, NPU_FIELD(relative_address))
};
struct JumpRegisterA {
  std::uint8_t absolute_address{};
  NPU_FIELDS(JumpRegisterA, NPU_FIELD(absolute_address))
};
// The register forms hold a one-byte address field where ConditionalJump has 16 bits. This type
// and ConditionalJumpRegisterA differ in the name of that field, relative or absolute, and not in
// layout.
struct ConditionalJumpRegisterR {
  std::uint8_t source1{};
  std::uint8_t source2{};
  std::uint8_t relative_address{};
  ConditionFunc func{};
  NPU_FIELDS(ConditionalJumpRegisterR, NPU_FIELD(source1), NPU_FIELD(source2), NPU_FIELD(relative_address), NPU_FIELD(func))
};
struct ConditionalJumpRegisterA {
  std::uint8_t source1{};
  std::uint8_t source2{};
  std::uint8_t absolute_address{};
  ConditionFunc func{};
  NPU_FIELDS(ConditionalJumpRegisterA, NPU_FIELD(source1), NPU_FIELD(source2), NPU_FIELD(absolute_address), NPU_FIELD(func))
};
// The distance is a full 32 bits, as wide as the relative address of Jump.
struct LoadProgramCounter {
  std::uint8_t destination{};
  std::uint32_t distance{};
  NPU_FIELDS(LoadProgramCounter, NPU_FIELD(destination), NPU_FIELD(distance))
};
struct SetTimestampBaseId {
  std::uint8_t base_id{};
  NPU_FIELDS(SetTimestampBaseId, NPU_FIELD(base_id))
};
// The layout follows LoadTensorMemory: a base, the source, a low and high pair for the other base,
// and the completion_id.
struct MoveTensorMemory {
  std::uint8_t source_base{};
  std::uint8_t source{};
  std::uint8_t destination_base_low{};
  std::uint8_t destination_base_high{};
  std::uint8_t completion_id{};
  NPU_FIELDS(MoveTensorMemory, NPU_FIELD(source_base), NPU_FIELD(source), NPU_FIELD(destination_base_low), NPU_FIELD(destination_base_high), NPU_FIELD(completion_id))
};
// The uid has 32 bits, so it can hold far more values than the one-byte base_id of
// SetTimestampBaseId.
struct Profile {
  ProfileType typ{};
  std::uint32_t uid{};
  NPU_FIELDS(Profile, NPU_FIELD(typ), NPU_FIELD(uid))
};
struct TensorDMARegisterMapMacro {
  NPU_FIELDS(TensorDMARegisterMapMacro)
};
struct DebugRegisterMapBuffer {
  std::uint16_t offset{};
  std::uint16_t count{};
  NPU_FIELDS(DebugRegisterMapBuffer, NPU_FIELD(offset), NPU_FIELD(count))
};
struct RegisterMapMacro {
  NPU_FIELDS(RegisterMapMacro)
};
// The mode is a plain integer and not an enum, so the type itself does not restrict which values
// it can hold.
struct SetSramAddressMode {
  std::uint32_t mode{};
  NPU_FIELDS(SetSramAddressMode, NPU_FIELD(mode))
};
struct LoadMultipleRegister {
  std::uint8_t destination{};
  std::uint8_t base{};
  std::uint16_t length{};
  NPU_FIELDS(LoadMultipleRegister, NPU_FIELD(destination), NPU_FIELD(base), NPU_FIELD(length))
};
// The sync_mode sits between base and length. This form therefore does not line up with
// LoadMultipleRegister, which has no such field.
struct StoreMultipleRegister {
  std::uint8_t source{};
  std::uint8_t base{};
  std::uint8_t sync_mode{};
  std::uint16_t length{};
  NPU_FIELDS(StoreMultipleRegister, NPU_FIELD(source), NPU_FIELD(base), NPU_FIELD(sync_mode), NPU_FIELD(length))
};
// Both operands are single bytes and there is no immediate, in contrast to MovRegister with its
// 32-bit value.
struct Mov {
  std::uint8_t destination{};
  std::uint8_t source{};
  NPU_FIELDS(Mov, NPU_FIELD(destination), NPU_FIELD(source))
};
// This is the last alternative, at index 49 of the fifty. Appending another one after it leaves
// the existing indexes unchanged, while inserting one earlier would shift those behind it.
struct NoOperands49 {
  NPU_FIELDS(NoOperands49)
};
}  // namespace base

using BaseInstruction = std::variant<
    base::NoOperands0,
    base::NoOperands1,
    base::MovRegister,
    base::MovRegisterL,
    base::MovRegisterH,
    base::SetSfrFromImmediateL,
    base::SetSfrFromImmediateH,
    base::SetSfrFromRegister,
    base::ParallelCopy,
    base::LoadSfrFromInstructionMemory,
    base::ParallelMemSet,
    base::LoadSfrFromInstructionMemoryI,
    base::Jump,
    base::CommitMemory,
    base::SendMemory,
    base::ReceiveMemory,
    base::LoadAccumulator,
    base::LoadSfr,
    base::LoadRegisterFile,
    base::ExecuteTensorUnit,
    base::TensorMacro,
    base::LoadTensorMemory,
    base::StoreTensorMemory,
    base::ParallelLoadMemory,
    base::ParallelStoreMemory,
    base::Relu,
    base::SetDramBaseAddress,
    base::WaitForCompletion,
    base::ImmediateOperator,
    base::ImmediateOperatorWithOption,
    base::RegisterOperator,
    base::ConditionalJump,
    base::LoadRegister,
    base::StoreRegister,
    base::JumpRegisterR,
    base::JumpRegisterA,
    base::ConditionalJumpRegisterR,
    base::ConditionalJumpRegisterA,
    base::LoadProgramCounter,
    base::SetTimestampBaseId,
    base::MoveTensorMemory,
    base::Profile,
    base::TensorDMARegisterMapMacro,
    base::DebugRegisterMapBuffer,
    base::RegisterMapMacro,
    base::SetSramAddressMode,
    base::LoadMultipleRegister,
    base::StoreMultipleRegister,
    base::Mov,
    base::NoOperands49>;
// This guards the number of alternatives but not their order. Swapping two entries would still
// pass here and yet change the index of both.
static_assert(std::variant_size_v<BaseInstruction> == 50);

// One instruction and the tensor configuration it may carry (at most one, despite the name).
struct Instruction {
  // A default Instruction holds the first alternative, NoOperands0. The verifier tests use it as
  // the simplest valid list entry.
  BaseInstruction base_instruction;
  // The type allows any pairing of instruction and configuration, including a macro with none.
  // Such a pairing can be built and encoded, and verify_tensor_config is what refuses it.
  std::optional<TensorConfig> tensor_configs;
  // The base instruction comes before its configuration in the field list, matching the
  // declaration order.
  NPU_FIELDS(Instruction, NPU_FIELD(base_instruction), NPU_FIELD(tensor_configs))

  // Checks which tensor configuration kinds the base instruction accepts; npu::Error with
  // the failure text otherwise.
  void verify_tensor_config() const;
};

// Decodes a compact instruction list (u64 count, then the records); compact::DecodeError.
std::vector<Instruction> decode_instructions(std::span<const std::uint8_t> bytes);
// Encodes an instruction list in the same compact form (decode_instructions reads it back).
std::vector<std::uint8_t> encode_instructions(const std::vector<Instruction>& list);

}  // namespace npu_isa

// Readers of the instruction records, instantiated once in instruction.cc: each is a deep
// instantiation (the instruction's choices hold the whole register map) that units decoding
// them would otherwise repeat.
#define NPU_ISA_COMPACT_READERS(X)                                                          \
  X(Instruction) X(TensorConfig) X(RegisterMap) X(RegisterMapHelper) X(TensorDMARegisterMap) \
  X(AddressChoice) X(ConvolutionalSequencerConfig) X(SequencerConfig32) X(SequencerConfig64)  \
  X(LoopEntryConfig) X(FetchNetworkConfig) X(FetchSequencerConfig) X(GlobalAdderTreeConfig)   \
  X(VectorEngineConfig) X(VectorEngineFuInstructions) X(TransposeConfig)                     \
  X(ExecuteTensorOperationConfig) X(ExecuteBinaryVectorOperationConfig)                       \
  X(ExecuteUnaryVectorOperationConfig) X(LoadTensorRegisterFileConfig)                        \
  X(ParallelogramSliceConfig) X(ReduceTensorOperationConfig)
namespace npu_utils::compact {
// An extern template declaration needs the primary template to be declared first. Repeating it
// here spares this header the full compact.h, and the signature has to stay the same as the one
// there.
template <class T> T read(Reader& r);  // as compact.h declares it; named here for the extern list
}  // namespace npu_utils::compact
// Each expansion tells the including unit not to instantiate that reader itself. The matching
// definition must then exist in instruction.cc, or a use of the reader fails at link time.
#define NPU_ISA_EXTERN_READER(T) \
  extern template npu_isa::T npu_utils::compact::read<npu_isa::T>(npu_utils::compact::Reader&);
// The expansion stands at global scope because the macro spells out both namespaces. The list
// macro stays defined afterwards, so the same list can drive the definitions, while the helper is
// removed.
NPU_ISA_COMPACT_READERS(NPU_ISA_EXTERN_READER)
#undef NPU_ISA_EXTERN_READER
