// Compact binary form of pass programs: pinned bytes of the stored layout, reader refusals and a
// whole program read back.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "npu_ir/pass_ops/program.h"
#include "npu_utils/compact.h"
#include "npu_utils/error.h"
#include "npu_utils/testing.h"
#include "npu_utils/text.h"

namespace npu_ir::pass_ops {
namespace {

namespace compact = npu_utils::compact;

// Writes the high half of a byte first, so the text reads in storage order: 0x80 becomes "80".
std::string hex(const compact::Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Inverse of `hex`. It expects an even number of hex digits; the loop bound drops a single digit
// left at the end.
compact::Bytes unhex(std::string_view text) {
  compact::Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

// Bytes of v, checked against the size counter.
template <class T>
std::string stored(const T& v) {
  // The size counter and the writer are compared on each value stored here, so a field added to
  // one and not to the other shows up as a mismatch.
  const compact::Bytes bytes = compact::to_bytes(v);
  EXPECT_EQ(compact::serialized_size(v), bytes.size());
  return hex(bytes);
}

template <class T>
std::string read_error(std::string_view bytes) {
  return npu_utils::testing::error_of([&] { compact::from_bytes<T>(unhex(bytes)); });
}

// Selects by group alone: the id list stays empty and both operands stay absent.
Branch group_branch(std::uint64_t group) {
  Branch b;
  b.valid_branch_ids = ValidBranchIds{ValidBranchIds::ValidGroup{group}};
  return b;
}

// Kinds are stored as four little-endian bytes, counts and 64-bit fields as eight, and presence
// flags as one. A changed expectation here means that programs already stored can no longer be
// read.
TEST(PassCompactForm, StoredLayoutIsPinned) {
  const std::string i32_minus_one = "00000000ffffffff";
  EXPECT_EQ(stored(BranchLogger{branch_logger::Ready{16, 32}}), "01000000" "1000000000000000" "2000000000000000");
  EXPECT_EQ(stored(WriteLog{write_log::None{}}), "00000000");
  EXPECT_EQ(stored(WriteLog{write_log::Some{}}), "0100000000000000");
  EXPECT_EQ(stored(RhsValue::constant(PoValue::from_i32(-1))), "00000000" + i32_minus_one);
  EXPECT_EQ(stored(PoValue::from_f32(1.0f)), "010000000000803f");
  // Cached is always stored as the kind with the branch field, present or not.
  EXPECT_EQ(stored(RhsValue::cached()), "0200000000");
  // After the kind come a presence flag of 01, the selector kind 2 for a bitmap, and the bitmap
  // itself in a single byte.
  EXPECT_EQ(stored(RhsValue{RhsValue::Cached{ValidBranchIds{ValidBranchIds::ValidBitmap{5}}}}),
            "020000000102000000" "05");
  // The id takes its own kind and two numbers, then the tile its three. The last eight zero bytes
  // are the count of an empty list of further tiles.
  EXPECT_EQ(stored(RhsValue::load(RhsId::vacc(2, 5), Tile{1, 2, 3})),
            "03000000" "02000000" "0200000000000000" "0500000000000000"
            "0100000000000000" "0200000000000000" "0300000000000000" "0000000000000000");
  // In order: a count of 0 ids, two flags for the absent operands, then selector kind 1 with its
  // group.
  EXPECT_EQ(stored(group_branch(3)), "0000000000000000" "00" "00" "01000000" "0300000000000000");
  EXPECT_EQ(stored(PassOp{pass_op::WriteVrf{}}), "07000000");
  EXPECT_EQ(stored(PassOp{pass_op::Unary{UnOp::Sigmoid}}), "0200000004000000");
  // Input types: Int32 is stored as 0 and Float32 as 1, whatever their order in memory.
  EXPECT_EQ(stored(std::vector<PoType>{PoType::Int32, PoType::Float32}), "0200000000000000" "00000000" "01000000");
  // Branch fetch information: WithLog is kind 1 and WithBranchDecls kind 2 when stored.
  EXPECT_EQ(stored(BranchFetchInfo{branch_fetch_info::WithLog{}}), "01000000" "00000000");
  // A default comparison is stored as kind 5 with no boundary after it, whereas LessOrEqual below
  // is kind 1 followed by its boundary value.
  EXPECT_EQ(stored(BranchFetchInfo{branch_fetch_info::WithBranchDecls{{BranchDecl{7, InputCmp{}}}}}),
            "02000000" "0100000000000000" "0700000000000000" "05000000");
  EXPECT_EQ(stored(BranchDecl{1, InputCmp{InputCmp::Kind::LessOrEqual, PoValue::from_i32(-1)}}),
            "0100000000000000" "01000000" "00000000ffffffff");
  // An empty program: five counts, two flags, the count of the constant vectors.
  EXPECT_EQ(stored(PassOps{}).size(), 2u * 50);
}

TEST(PassCompactForm, ReadersRefuseBadKindsAndShortInput) {
  struct Row {
    std::string what;
    std::function<std::string()> read;
    std::string error;
  };
  // Most rows use the first kind past the end of the range, so adding a kind moves both the bytes
  // and the bound in the text. The short float has two of its four value bytes. The huge list is a
  // count of 2^40 with nothing after it, which has to end as short input.
  const std::vector<Row> rows{
      {"operand kind 4", [] { return read_error<RhsValue>("04000000"); },
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"value kind 2", [] { return read_error<PoValue>("02000000"); },
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"short float", [] { return read_error<PoValue>("010000000000"); }, "io error: unexpected end of file"},
      {"input type 2", [] { return read_error<PoType>("02000000"); },
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"fetch info kind 3", [] { return read_error<BranchFetchInfo>("03000000"); },
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"comparison kind 6", [] { return read_error<InputCmp>("06000000"); },
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"operation 12", [] { return read_error<PassOp>("0c000000"); },
       "invalid value: integer `12`, expected variant index 0 <= i < 12"},
      {"huge list", [] { return read_error<PassOps>("0000000000010000"); }, "io error: unexpected end of file"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.read(), row.error) << row.what;
  // Kind 1 (Cached without its branch field) reads as Cached with no branch.
  EXPECT_EQ(compact::from_bytes<RhsValue>(unhex("01000000")), RhsValue::cached());
}

TEST(PassCompactForm, WholeProgramReadsBack) {
  PassOps p;
  p.branches = {BranchDecl{0, InputCmp{InputCmp::Kind::NotEqual, PoValue::from_f32(0.5f)}}, BranchDecl{1, InputCmp{}}};
  p.input_types = {PoType::Float32, PoType::Int32};
  p.input_alloc_types = {RhsAllocType::automatic(), RhsAllocType::custom(4096)};
  p.input_shapes = {npu_ir_common::BufferShape{}};
  Pass pass;
  PassNode node;
  node.alu_id = 3;
  node.pass_op = pass_op::LocalReduce{{LocalReduceOp::LocalReduceMaxF}, 8, 4, true, StoreMode::Snoop};
  Branch b = group_branch(2);
  b.valid_ids = {0, 1};
  b.operand = RhsValue::load(RhsId::interleaved(0, 1, 8), Tile{4, 2, 16}, {Tile{1, 1, 1}});
  b.operand2 = PoValue::from_i32(7);
  node.branches = {b, group_branch(1)};
  pass.nodes = {node, PassNode{std::nullopt, pass_op::WriteCache{RhsAllocType::custom(8)}, {}}};
  pass.branch_fetch_info = branch_fetch_info::WithLog{branch_logger::Ready{1, 2}};
  pass.branch_by_position = branch_by_position::WithCount{16};
  pass.write_log = write_log::Some{};
  pass.custom_input = RhsId::pass(0);
  pass.vacc_input_info = VAccInputInfo{1, 2, 3, true};
  pass.segments = 4;
  pass.num_branch_ids = 2;
  // The default second pass covers the absent form of the optional fields that the first one fills
  // in.
  p.passes = {pass, Pass{}};
  p.output_initial_zero = true;
  // A NaN is unequal to itself, so comparing values could not show that this program came back
  // intact. The second vector checks that an empty one keeps its place.
  p.const_vectors = {{PoValue::from_f32(std::nanf("")), PoValue::from_i32(-3)}, {}};

  const compact::Bytes bytes = compact::to_bytes(p);
  EXPECT_EQ(compact::serialized_size(p), bytes.size());
  const PassOps back = compact::from_bytes<PassOps>(bytes);
  // Compares the printed form, which names the field that differs; the byte comparison below
  // covers what the text may not show.
  EXPECT_EQ(npu_utils::debug_string(back, npu_utils::FormatSpec{}.alt()), npu_utils::debug_string(p, npu_utils::FormatSpec{}.alt()));
  EXPECT_EQ(compact::to_bytes(back), bytes);  // tiles and NaN payloads survive bit for bit
  EXPECT_EQ(back.const_vectors[0][0].bits(), p.const_vectors[0][0].bits());
}

}  // namespace
}  // namespace npu_ir::pass_ops
