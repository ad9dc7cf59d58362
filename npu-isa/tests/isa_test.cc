// Tests of instruction decoding, the tensor-configuration pairing, record layouts and ISA values.
#include <gtest/gtest.h>

#include "npu_isa/instruction.h"
#include "npu_isa/isa.h"
#include "npu_utils/compact.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/testing.h"
#include "npu_utils/toolchain_error.h"

namespace npu_isa {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace compact = npu_utils::compact;

// Little-endian byte builder.
struct B {
  Bytes b;
  B& u8(std::uint8_t v) { b.push_back(v); return *this; }
  B& u16(std::uint16_t v) { return le(v, 2); }
  B& u32(std::uint32_t v) { return le(v, 4); }
  B& u64(std::uint64_t v) { return le(v, 8); }
  B& zeros(std::size_t n) { b.insert(b.end(), n, 0); return *this; }
  B& le(std::uint64_t v, int n) {
    // Low byte first: le(0x1234, 2) appends 0x34, then 0x12.
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
};

// Decodes a T and returns it with the number of bytes consumed.
template <class T>
std::pair<T, std::size_t> decode(const Bytes& bytes) {
  // Bytes left over after the record are no error here, so tests can pass a buffer longer than
  // needed and check the returned position for the record's size.
  compact::Reader r(bytes);
  T v = compact::read<T>(r);
  return {std::move(v), r.position()};
}

template <class T>
std::string decode_error(const Bytes& bytes) {
  return npu_utils::testing::error_of<compact::DecodeError>([&] { decode<T>(bytes); });
}

const std::string kEof = "io error: unexpected end of file";
std::string variant_error(std::uint64_t v, int n) {
  // v is the index refused and n the number of variants, so variant_error(50, 50) is about the
  // first index past the end.
  return "invalid value: integer `" + std::to_string(v) + "`, expected variant index 0 <= i < " + std::to_string(n);
}

TEST(InstructionDecode, BaseInstructions) {
  // Four bytes of variant index 0 and one tag byte of 0 for no tensor configuration.
  auto [nop, used] = decode<Instruction>(Bytes{0, 0, 0, 0, 0});
  EXPECT_TRUE(std::holds_alternative<base::NoOperands0>(nop.base_instruction));
  EXPECT_FALSE(nop.tensor_configs);
  EXPECT_EQ(used, 5u);

  EXPECT_EQ(decode_error<Instruction>(B().u32(12).u8(1).u8(2).u8(3).b), kEof);
  // The sixteen zeros make sure that the index is what fails and not the end of input.
  EXPECT_EQ(decode_error<Instruction>(B().u32(50).zeros(16).b), variant_error(50, 50));

  auto reg_op = [](std::uint32_t func) { return B().u32(30).u8(1).u8(2).u8(3).u32(func).u8(0).u8(0).b; };
  // The stored func is a variant index and not the code itself: index 7 becomes code 8 and 13
  // becomes 14, while index 14 is past the 14 variants.
  EXPECT_EQ(std::get<base::RegisterOperator>(decode<Instruction>(reg_op(7)).first.base_instruction).func.code, 8);
  EXPECT_EQ(std::get<base::RegisterOperator>(decode<Instruction>(reg_op(13)).first.base_instruction).func.code, 14);
  EXPECT_EQ(decode_error<Instruction>(reg_op(14)), variant_error(14, 14));

  auto imm_op = [](std::uint32_t func) { return B().u32(28).u8(1).u8(2).u32(func).u16(9).u8(0).b; };
  // Here index 8 becomes code 11, so the distance between index and code differs from the register
  // form's.
  EXPECT_EQ(std::get<base::ImmediateOperator>(decode<Instruction>(imm_op(8)).first.base_instruction).func.code, 11);
  EXPECT_EQ(decode_error<Instruction>(imm_op(11)), variant_error(11, 11));
  // Instruction 31 has its own shorter list of 8 functions, so the index 8 that instruction 28
  // takes is refused.
  EXPECT_EQ(decode_error<Instruction>(B().u32(31).u8(1).u8(2).u32(8).u16(0).u8(0).b), variant_error(8, 8));

  auto load_reg = decode<Instruction>(B().u32(32).u8(1).u8(2).u8(2).u8(4).u16(0x1234).u8(0).b);
  // is_signed is kept as a raw byte: 2 decodes where a bool would be refused.
  EXPECT_EQ(std::get<base::LoadRegister>(load_reg.first.base_instruction).is_signed, 2);
  EXPECT_EQ(std::get<base::LoadRegister>(load_reg.first.base_instruction).offset, 0x1234);
  EXPECT_EQ(load_reg.second, 4u + 6 + 1);

  EXPECT_EQ(std::get<base::Profile>(decode<Instruction>(B().u32(41).u32(30).u32(7).u8(0).b).first.base_instruction).typ.value, 30);
  EXPECT_EQ(decode_error<Instruction>(B().u32(41).u32(31).u32(7).u8(0).b), variant_error(31, 31));
  // Mov has two operand bytes, so the third byte is the tag of the optional configuration, which
  // may be 0 or 1.
  EXPECT_EQ(decode_error<Instruction>(B().u32(48).u8(1).u8(2).u8(2).b), "tag for enum is not valid, found 2");
}

TEST(InstructionDecode, ListsAndPairing) {
  EXPECT_TRUE(decode_instructions(B().u64(0).b).empty());
  // Two instructions: Mov without configuration, TensorMacro with an empty Words configuration.
  const Bytes two = B().u64(2).u32(48).u8(1).u8(2).u8(0).u32(20).u8(1).u32(13).u64(0).b;
  // Decoding does not check the pairing: the TensorMacro carries Words, which verify_tensor_config
  // refuses in the table below, so the verification here takes list[0] alone.
  auto list = decode_instructions(two);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NO_THROW(list[0].verify_tensor_config());
  // Encoding must give back the very same bytes: 8 of count, 7 for Mov and 17 for the macro.
  EXPECT_EQ(encode_instructions(list), two);
  EXPECT_EQ(encode_instructions({}), B().u64(0).b);
  // A count that the input cannot back fails at end of input.
  EXPECT_THROW(decode_instructions(B().u64(std::uint64_t{1} << 40).u32(0).u8(0).b), compact::DecodeError);

  auto with = [](BaseInstruction b, std::optional<TensorConfig> c) { return Instruction{std::move(b), std::move(c)}; };
  struct Row {
    Instruction insn;
    const char* error;
  } rows[] = {
      {with(base::TensorMacro{}, ExecuteTensorOperationConfig{}), nullptr},
      {with(base::TensorMacro{}, LoadTensorRegisterFileConfig{}), nullptr},
      {with(base::TensorMacro{}, RegisterMap{}), "macro instruction has a wrong tensor config type"},
      {with(base::TensorMacro{}, Words{}), "macro instruction has a wrong tensor config type"},
      {with(base::TensorMacro{}, std::nullopt), "macro instruction should have a tensor config"},
      {with(base::RegisterMapMacro{}, RegisterMap{}), nullptr},
      {with(base::RegisterMapMacro{}, TensorDMARegisterMap{}), "invalid tensor instruction config"},
      {with(base::RegisterMapMacro{}, std::nullopt), "invalid tensor instruction config"},
      {with(base::TensorDMARegisterMapMacro{}, TensorDMARegisterMap{}), nullptr},
      {with(base::TensorDMARegisterMapMacro{}, Words{}), "invalid tensor instruction config"},
      {with(base::Mov{}, Words{}), "Non-tensor instruction cannot have tensor configs"},
      {with(base::Mov{}, std::nullopt), nullptr},
  };
  // A null error marks a pairing that must pass; the others must throw with exactly that text.
  for (const auto& r : rows) {
    if (r.error) {
      try {
        r.insn.verify_tensor_config();
        ADD_FAILURE() << r.error;
      } catch (const npu::Error& e) {
        EXPECT_STREQ(e.what(), r.error);
      }
    } else {
      EXPECT_NO_THROW(r.insn.verify_tensor_config());
    }
  }
}

TEST(RegisterRecords, Layouts) {
  Bytes map(880);
  // Each byte holds the low 8 bits of its own offset, so a decoded field shows where it was read:
  // reg0 equal to 4 came from byte 4.
  for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint8_t>(i);
  auto [rm, used] = decode<RegisterMap>(map);
  EXPECT_EQ(used, 880u);
  EXPECT_EQ(rm.fetch_unit.reg0, 4);
  EXPECT_EQ(rm.vector_engine_data.front(), 0x73727170u);  // bytes 368..371
  EXPECT_EQ(rm.vector_engine_data.back(), 0x6F6E6D6Cu);   // bytes 876..879 (low byte of 876 wraps)
  EXPECT_EQ(decode_error<RegisterMap>(Bytes(879)), kEof);
  EXPECT_EQ(decode<RegisterMapHelper>(Bytes(888)).second, 888u);
  EXPECT_EQ(decode<TensorDMARegisterMap>(Bytes(112)).second, 112u);
  // Zero bytes also stand for an empty list, so the 20 bytes include a count of 0 and no entries;
  // the rest of the buffer stays unread.
  EXPECT_EQ(decode<SequencerConfig32>(Bytes(40)).second, 20u);
  EXPECT_EQ(decode<SequencerConfig64>(Bytes(40)).second, 24u);
  EXPECT_EQ(decode<LoopEntryConfig>(Bytes(64)).second, 37u);
  EXPECT_EQ(decode<ConvolutionalSequencerConfig>(Bytes(64)).second, 14u);
  // The fields take 4 + 8 + 1 + 1 bytes, the 14 checked above; the byte after the first 12 is
  // param2.
  EXPECT_TRUE(decode<ConvolutionalSequencerConfig>(B().u32(0).u64(0).u8(1).u8(0).b).first.param2);
  EXPECT_EQ(decode_error<ConvolutionalSequencerConfig>(B().u32(0).u64(0).u8(2).u8(0).b),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
  // The leading count of 2^40 has 4 bytes behind it, so decoding must report the end of input.
  EXPECT_EQ(decode_error<SequencerConfig32>(B().u64(std::uint64_t{1} << 40).u32(1).b), kEof);
}

TEST(EngineRecords, LayoutsAndCodes) {
  // One u32 index per unit, turned into that unit's code. Indices 3, 8 and 6 are the last of fu0,
  // fu2 and fu4, as the refused 4, 9 and 7 below show.
  auto fu = decode<VectorEngineFuInstructions>(B().u32(3).u32(2).u32(8).u32(1).u32(6).u32(2).b).first;
  EXPECT_EQ((std::array<std::uint8_t, 6>{code(fu.fu0), code(fu.fu1), code(fu.fu2), code(fu.fu3), code(fu.fu4),
                                         code(fu.fu5)}),
            (std::array<std::uint8_t, 6>{0x03, 0x11, 0x33, 0x01, 0x23, 0x11}));
  EXPECT_EQ(decode_error<VectorEngineFuInstructions>(B().u32(4).zeros(20).b), variant_error(4, 4));
  EXPECT_EQ(decode_error<VectorEngineFuInstructions>(B().u32(0).u32(0).u32(9).zeros(12).b), variant_error(9, 9));
  // Sixteen zeros fill fu0 to fu3, which puts the 7 in fu4.
  EXPECT_EQ(decode_error<VectorEngineFuInstructions>(B().zeros(16).u32(7).u32(0).b), variant_error(7, 7));

  auto [net, net_used] = decode<FetchNetworkConfig>(B().u16(1).u64(0x0102030405060708).u32(6).b);
  EXPECT_EQ(net_used, 14u);
  EXPECT_EQ(net.param1, 0x0102030405060708u);
  EXPECT_EQ(net.mode, FetchNetworkMode::Mode6);
  // create would refuse these values on any hardware, as 5 is no data size and 9 output rows
  // exceed the width of 8.
  auto [tc, tc_used] = decode<TransposeConfig>(B().u8(8).u8(2).u8(9).u64(5).b);
  EXPECT_EQ(tc_used, 11u);
  EXPECT_EQ(tc.data_bits, 5u);  // decoded unchecked
  EXPECT_EQ(decode<VectorEngineConfig>(Bytes(80)).second, 66u);
  EXPECT_EQ(decode<FetchSequencerConfig>(Bytes(40)).second, 29u);
  EXPECT_EQ(decode<GlobalAdderTreeConfig>(B().u32(1).u32(0).zeros(20).b).first.mode, GlobalAdderTreeMode::Mode1);
  EXPECT_EQ(decode_error<GlobalAdderTreeConfig>(B().u32(2).u32(0).zeros(20).b), variant_error(2, 2));
}

TEST(TensorConfigs, Decode) {
  EXPECT_EQ(decode<TensorConfig>(B().u32(13).u64(0).b).second, 12u);
  EXPECT_EQ(decode_error<TensorConfig>(B().u32(20).zeros(64).b), variant_error(20, 20));
  EXPECT_EQ(decode<LoadTensorRegisterFileConfig>(Bytes(17)).second, 17u);
  EXPECT_EQ(decode_error<LoadTensorRegisterFileConfig>(Bytes(16)), kEof);

  // ExecuteUnaryVectorOperationConfig: fetch (29 + 14), vector engine (66), commit (20), then the tail.
  Bytes head(29 + 14 + 66 + 20);
  auto unary = [&](Bytes tail) {
    // Works on a copy of head, so each case starts from the same 129 zero bytes.
    Bytes b = head;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  EXPECT_FALSE(decode<ExecuteUnaryVectorOperationConfig>(unary({0, 0})).first.scratchpad_address);
  auto present = decode<ExecuteUnaryVectorOperationConfig>(unary(B().u8(1).u64(0).u8(1).b)).first;
  // An address of 0 that is present must stay distinct from no address.
  EXPECT_EQ(present.scratchpad_address, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(present.has_outer_partitions);
  // The same value 2 gives two different texts, since the first tail byte is read as an optional's
  // tag and the second as a bool.
  EXPECT_EQ(decode_error<ExecuteUnaryVectorOperationConfig>(unary({2, 0})), "tag for enum is not valid, found 2");
  EXPECT_EQ(decode_error<ExecuteUnaryVectorOperationConfig>(unary({0, 2})),
            "invalid u8 while decoding bool, expected 0 or 1, found 2");
  // ParallelogramSliceConfig's scratchpad address has no tag.
  EXPECT_EQ(decode<ParallelogramSliceConfig>(Bytes(29 + 14 + 20 + 8)).second, 29u + 14 + 20 + 8);
  EXPECT_EQ(decode<ExecuteBinaryVectorOperationConfig>(Bytes(66 + 38)).second, 66u + 38);

  // AccMode sits after fetch, convolution, adder tree, vector engine, transpose, commit and two bytes.
  Bytes etc(43 + 14 + 28 + 66 + 11 + 20 + 2);
  // etc is copied into a new builder; its 184 bytes put the mode at offset 184, and 6 bytes follow
  // it.
  auto acc = [&](std::uint32_t mode) { return B{etc}.u32(mode).u16(0).u32(0).b; };
  EXPECT_EQ(decode<ExecuteTensorOperationConfig>(acc(1)).first.acc_mode, AccMode::Mode1);
  EXPECT_EQ(decode_error<ExecuteTensorOperationConfig>(acc(2)), variant_error(2, 2));

  // The buffer is 12 bytes long for all three variants, so the position tells the payloads apart:
  // none, 8 and 4 bytes after the index.
  for (auto [index, bytes] : {std::pair{0u, 4u}, {1u, 12u}, {2u, 8u}}) {
    EXPECT_EQ(decode<AddressChoice>(B().u32(index).zeros(8).b).second, bytes);
  }
  EXPECT_EQ(decode_error<AddressChoice>(B().u32(3).zeros(8).b), variant_error(3, 3));
  EXPECT_EQ(decode_error<ReduceTensorOperationConfig>(Bytes(43 + 28 + 66 + 20 + 31)), kEof);
}

TEST(IsaValues, RangesAndKinds) {
  EXPECT_EQ(UInt30::create(0x3FFFFFFF).value, 0x3FFFFFFFu);
  EXPECT_THROW(UInt30::create(0x40000000), npu_utils::TryFromIntError);
  EXPECT_EQ(PeId::create(63).value, 63);
  EXPECT_THROW(PeId::create(64), npu_utils::TryFromIntError);
  EXPECT_EQ(InstructionAddress::create(0xFFFFF).value, 0xFFFFFu);
  EXPECT_THROW(InstructionAddress::create(0x100000), npu_utils::TryFromIntError);
  EXPECT_THROW(unsigned_from_signed32(-1), npu_utils::TryFromIntError);
  EXPECT_EQ(npu_utils::debug_string(PeId{3}), "PeId(3)");
  EXPECT_EQ(dollar_text(3), "$3");
  EXPECT_EQ(npu_utils::display_string(InstructionAddress{0x10}), "16");
  EXPECT_EQ(npu_utils::debug_string(PeId{10}, npu_utils::FormatSpec{}.hex_digits()), "PeId(a)");
  EXPECT_EQ(alu_kind_from_u64(30), AluKind::ConcatLayer);
  EXPECT_EQ(alu_kind_from_u64(31), std::nullopt);
  EXPECT_EQ(alu_kind_name(AluKind::GReduceMax), "GReduceMax");
  int fp = 0;
  // Counting over all 31 kinds catches a stray mask bit that the named checks below would miss: 6
  // + 1 + 1 = 8.
  for (int i = 0; i <= 30; ++i) fp += is_fp_tree_or_concat(static_cast<AluKind>(i));
  EXPECT_EQ(fp, 8);
  EXPECT_TRUE(is_fp_tree_or_concat(AluKind::ReduceAccTree));
  EXPECT_FALSE(is_fp_tree_or_concat(AluKind::FxpAdd));
}

// The hardware-dependent checks under the default "ostrel" (num_operands 4, size_dram_bulk 32,
// te_io_width 8, mac_width 32, sram_access_width 8).
TEST(IsaValues, AgainstDefaultHardware) {
  // Being set is enough to skip, whatever the value, since the numbers below hold for one
  // configuration.
  if (std::getenv("NPU_GLOBAL_CONFIG_PATH") || std::getenv("KRT_CONFIG_PATH")) {
    GTEST_SKIP() << "checks the default configuration, which NPU_GLOBAL_CONFIG_PATH or KRT_CONFIG_PATH replaces";
  }
  EXPECT_EQ(OperandIndex::create(3).value, 3);
  EXPECT_THROW(OperandIndex::create(4), npu_utils::TryFromIntError);
  // 300 fails on the fixed bound of 255, before the configuration is read; 4 fails on the largest
  // index, 3.
  EXPECT_THROW(OperandIndex::create(300), npu_utils::TryFromIntError);
  EXPECT_EQ(DramAddress::aligned(64).value, 64u);
  EXPECT_EQ(DramAddress::aligned(0).value, 0u);
  try {
    DramAddress::aligned(65);
    ADD_FAILURE();
  } catch (const npu_utils::AlignError& e) {
    // Has to be an ASSERT, as the next line dereferences the pointer.
    ASSERT_NE(e.get_if<npu_utils::AlignError::AlignmentError>(), nullptr);
    EXPECT_EQ(e.get_if<npu_utils::AlignError::AlignmentError>()->required, 32u);
    EXPECT_STREQ(e.what(), "32 alignment is required.");
  }
  EXPECT_EQ(global_size_dram_bulk_all_slices(), 2048u);
  EXPECT_EQ(global_ve_half_access_unit(), 4u);
  EXPECT_EQ(clamped_excess_over_access_width(20), 8u);
  EXPECT_EQ(clamped_excess_over_access_width(5), 0u);

  // Apart from the first, each failing row breaks one rule alone. The first has a width of 200
  // that is no candidate either, which shows that the range check in create comes before verify.
  struct Row {
    std::uint64_t width, rows, out, bits;
    const char* error;
  } rows[] = {
      {200, 300, 1, 8, "out of range integral type conversion attempted"},
      {24, 1, 0, 12, nullptr},  // fetch_out_rows 0 switches the checks off
      {8, 1, 1, 8, nullptr},
      {16, 1, 1, 8, nullptr},
      {32, 1, 1, 8, nullptr},
      {24, 1, 1, 8, "invalid fetch_in_row_width: 24"},
      {64, 1, 1, 8, "invalid fetch_in_row_width: 64"},
      {8, 1, 1, 4, "invalid fetch_in_row_width(8) for 4bit data"},
      {16, 1, 1, 4, nullptr},
      {8, 8, 1, 8, nullptr},
      {8, 9, 1, 8, "fetch_in_rows(9) * data_bits(8) <= te_output_bits(64)"},
      {8, 1, 9, 8, "fetch_out_rows(9) <= fetch_in_row_width(8)"},
      {8, 1, 1, 12, "invalid data_size_in_bits(12)"},
  };
  for (const auto& r : rows) {
    try {
      TransposeConfig::create(r.width, r.rows, r.out, r.bits);
      EXPECT_EQ(r.error, nullptr) << r.width;
    } catch (const npu::Error& e) {
      // The first row's conversion error has to be an npu::Error too to land here. A null
      // expectation is replaced with text, so an unexpected throw shows as a mismatch with its
      // message.
      EXPECT_STREQ(e.what(), r.error ? r.error : "<none>");
    }
  }
}

}  // namespace
}  // namespace npu_isa
