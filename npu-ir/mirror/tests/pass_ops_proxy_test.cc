// The vector pass program's mirror: bytes of the messages, the enumeration tables and the defaults
// of absent parts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "npu_ir/pass_ops/program.h"
#include "npu_ir/pass_ops_proxy.h"
#include "npu_utils/compact.h"
#include "npu_utils/testing.h"
#include "pass_ops_mirror_testing.h"

namespace npu_ir {
namespace {

using namespace pass_ops_mirror_testing;

// Pins the wire form of the mirror messages, the limits of the enumerations and what reading fills
// in for parts a message leaves out. The first two tests work on encoded bytes; the other two
// build messages in memory and inspect the program from `from_mirror`, largely through its debug
// text. In the messages that choose one member, index i is written as field i + 1: WriteVrf, index
// 7, is field 8, with the tag 8 * 8 + 2 = 0x42. A member holding just defaults still writes its
// tag and a zero length, so the choice is kept.
TEST(PassOpsMirror, MessageBytes) {
  m::PoValue f0;
  f0.inner.emplace(std::in_place_index<1>, m::PoValue::PoF32Inner{0.0f});
  // -0.0 compares equal to 0.0, so it counts as the default and is left out. Both zeros share the
  // same bytes, and the sign does not survive encoding.
  m::PoValue fneg0;
  fneg0.inner.emplace(std::in_place_index<1>, m::PoValue::PoF32Inner{-0.0f});
  m::PoValue i0;
  i0.inner.emplace(std::in_place_index<0>, m::PoValue::PoI32Inner{});
  // Zigzag maps -1 to 1 and 3 to 6, which keeps small negative numbers to one byte; as a plain
  // varint, -1 would take ten.
  m::PoValue im1;
  im1.inner.emplace(std::in_place_index<0>, m::PoValue::PoI32Inner{-1});
  m::PassOp write_vrf;
  write_vrf.inner.emplace(std::in_place_index<7>);
  m::RhsAllocType automatic;
  automatic.inner.emplace(std::in_place_index<0>);
  m::RhsAllocType custom0;
  custom0.inner.emplace(std::in_place_index<1>, m::RhsAllocType::CustomInner{});
  m::PassNode alu0;
  // This field tracks presence, so a set 0 is written as 08 00 instead of being dropped like the
  // zeros inside the members above.
  alu0.alu_id = 0;
  m::RhsId pass7;
  pass7.inner.emplace(std::in_place_index<1>, m::RhsId::PassInner{7});
  m::RhsId const0;
  const0.inner.emplace(std::in_place_index<3>, m::RhsId::ConstVectorInner{});
  m::RhsId interleaved;
  // 300 needs two varint bytes: its low seven bits, 0x2c, plus the continuation bit give 0xac,
  // then 2 follows. The fields take 2 + 2 + 3 bytes, hence the length 7.
  interleaved.inner.emplace(std::in_place_index<4>, m::RhsId::InterleavedInner{1, 2, 300});
  m::InputCmp truth;
  truth.inner.emplace(std::in_place_index<5>);
  m::InputCmp ne3;
  ne3.inner.emplace(std::in_place_index<0>, m::CmpInner{m::PoValue{m::PoValue::PoI32Inner{3}}});
  m::InputCmp ne_f0;
  ne_f0.inner.emplace(std::in_place_index<0>, m::CmpInner{f0});
  m::PassOps types;
  types.input_types = {1, 0};
  // This program has no declarations, yet its message carries an empty declaration field, 0a 00.
  // Leaving that out would change the meaning, because a message without declarations reads as
  // having one that accepts everything.
  pass_ops::PassOps typed;
  typed.input_types = {pass_ops::PoType::Float32, pass_ops::PoType::Int32};

  struct Row {
    std::string what;
    Bytes actual;
    Bytes expected;
  };
  const std::vector<Row> rows = {
      {"PoF32 0.0", bytes_of(f0), {0x12, 0x00}},
      {"PoF32 -0.0 leaves its value out", bytes_of(fneg0), {0x12, 0x00}},
      {"PoI32 0", bytes_of(i0), {0x0a, 0x00}},
      {"PoI32 -1 zigzag", bytes_of(im1), {0x0a, 0x02, 0x08, 0x01}},
      {"WriteVrf", bytes_of(write_vrf), {0x42, 0x00}},
      {"Auto", bytes_of(automatic), {0x0a, 0x00}},
      {"Custom base 0", bytes_of(custom0), {0x12, 0x00}},
      {"alu_id 0 is written", bytes_of(alu0), {0x08, 0x00}},
      {"RhsId Pass 7", bytes_of(pass7), {0x12, 0x02, 0x08, 0x07}},
      {"RhsId ConstVector 0", bytes_of(const0), {0x22, 0x00}},
      {"RhsId Interleaved", bytes_of(interleaved), {0x2a, 0x07, 0x08, 0x01, 0x10, 0x02, 0x18, 0xac, 0x02}},
      {"InputCmp True", bytes_of(truth), {0x32, 0x00}},
      {"NotEqual 3", bytes_of(ne3), {0x0a, 0x06, 0x0a, 0x04, 0x0a, 0x02, 0x08, 0x06}},
      {"NotEqual 0.0", bytes_of(ne_f0), {0x0a, 0x04, 0x0a, 0x02, 0x12, 0x00}},
      {"input_types [1, 0]", bytes_of(types), {0x12, 0x02, 0x01, 0x00}},
      {"an empty program message", bytes_of(m::PassOps{}), {}},
      // From the IR: Float32 is stored as 1; the declarations are always written.
      {"IR input types", bytes_of(m::to_mirror(typed)), {0x0a, 0x00, 0x12, 0x02, 0x01, 0x00}},
  };
  for (const Row& r : rows) EXPECT_EQ(r.actual, r.expected) << r.what;

  // A NaN keeps its four bytes.
  m::PoValue nan;
  nan.inner.emplace(std::in_place_index<1>, m::PoValue::PoF32Inner{std::nanf("")});
  // The member's tag and length take two bytes, the value's tag one and the float four. NaN is
  // unequal to 0.0, so it is not dropped as a default.
  EXPECT_EQ(bytes_of(nan).size(), 7u);
}

// Feeds handwritten bytes to the decoder. In the last case the member announces three bytes and
// the value's tag uses one, so two remain for a four-byte float and decoding ends in an underflow.
TEST(PassOpsMirror, DecodingForms) {
  EXPECT_EQ(bytes_of(pb::decode<m::PassOps>(Bytes{})), Bytes{});
  // Unpacked branch ids read like packed ones.
  const m::Branch packed = pb::decode<m::Branch>(Bytes{0x0a, 0x02, 0x03, 0x04});
  const m::Branch unpacked = pb::decode<m::Branch>(Bytes{0x08, 0x03, 0x08, 0x04});
  EXPECT_EQ(packed.valid_ids, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(unpacked.valid_ids, packed.valid_ids);
  // A float value needs its four bytes.
  EXPECT_NE(npu_utils::testing::error_of([] { pb::decode<m::PoValue>(Bytes{0x12, 0x03, 0x0d, 0x00, 0x00}); }).find(
                "buffer underflow"),
            std::string::npos);
}

// The op indices of each enumeration: the last valid one converts, the next one and -1 do not.
TEST(PassOpsMirror, EnumerationTables) {
  // The helpers from here on place a raw number in an enumeration field and keep the other fields
  // at plain values, so that number decides the outcome. The messages store enumerations as
  // `int32_t`, so bad numbers can be built and are caught in `from_mirror`.
  auto binary = [](int32_t v) {
    m::PassOp op;
    op.inner.emplace(std::in_place_index<1>, m::PassOp::BinaryInner{v, {}, false});
    return op;
  };
  auto unary = [](int32_t v) {
    m::PassOp op;
    op.inner.emplace(std::in_place_index<2>, m::PassOp::UnaryInner{v});
    return op;
  };
  // Takes both enumerations of the operation because the order of their checks is tested: {1, 9}
  // with store mode 5 has two bad numbers, and the one in the list is reported.
  auto local = [](std::vector<int32_t> ops, int32_t store_mode) {
    m::PassOp op;
    op.inner.emplace(std::in_place_index<10>, m::PassOp::LocalReduceInner{std::move(ops), 0, 0, false, store_mode});
    return op;
  };
  auto global = [](int32_t v) {
    m::PassOp op;
    op.inner.emplace(std::in_place_index<11>, m::PassOp::GlobalReduceInner{v, 0, false});
    return op;
  };
  auto ternary = [](int32_t v) {
    m::PassOp op;
    op.inner.emplace(std::in_place_index<0>, m::PassOp::TernaryInner{v, {}});
    return op;
  };
  auto split = [](int32_t v) {
    m::PassOp op;
    op.inner.emplace(std::in_place_index<8>, m::PassOp::SplitInner{v});
    return op;
  };
  auto concat = [](int32_t v) {
    m::PassOp op;
    op.inner.emplace(std::in_place_index<9>, m::PassOp::ConcatInner{v});
    return op;
  };
  struct Row {
    m::PassOp op;
    std::string expected;  // the op's debug text, or the innermost error
  };
  const std::string p = "crate :: proxy :: pass_ops :: ";
  const std::vector<Row> rows = {
      {binary(25), "Binary { op: AbsMaxI, position: [], acc_proceed_always: false }"},
      {binary(26), "invalid ident `" + p + "BinOp`"},
      {binary(-1), "invalid ident `" + p + "BinOp`"},
      {unary(8), "Unary { op: Cos }"},
      {unary(9), "invalid ident `" + p + "UnOp`"},
      {unary(-1), "invalid ident `" + p + "UnOp`"},
      {local({5}, 1), "LocalReduce { ops: [LocalReduceMinF], reduction_outer_stride: 0, reduction_inner_stride: 0, store: false, store_mode: Snoop }"},
      {local({1, 6}, 0), "invalid ident `" + p + "LocalReduceOp`"},
      {local({-1}, 0), "invalid ident `" + p + "LocalReduceOp`"},
      {local({1, 9}, 5), "invalid ident `" + p + "LocalReduceOp`"},  // ops before store_mode
      {local({}, 2), "invalid ident `" + p + "StoreMode`"},
      {global(7), "GlobalReduce { op: GlobalReduceMinF, reduction_ratio: 0, broadcast: false }"},
      {global(8), "invalid ident `" + p + "GlobalReduceOp`"},
      {global(-1), "invalid ident `" + p + "GlobalReduceOp`"},
      {ternary(0), "Ternary { op: FmaF, position: [] }"},
      {ternary(1), "invalid ident `" + p + "TernOp`"},
      {split(2), "invalid ident `" + p + "SplitConcatMode`"},
      {concat(1), "Concat { mode: Buffering }"},
  };
  // The outcome picks the branch, not the row. If a row expecting an error converts, its debug
  // text does not match; if a row expecting success fails, the last chain entry does not match.
  for (const Row& r : rows) {
    const m::PassOps msg = with_pass_op(r.op);
    const auto chain = chain_of([&] { m::from_mirror(msg); });
    if (chain.back() == "<no error>") {
      EXPECT_EQ(debug_of_op(msg), r.expected);
      continue;
    }
    EXPECT_EQ(chain.back(), r.expected);
    // Outside in: the list, the node, the op's type path, the member field.
    ASSERT_GE(chain.size(), 5u);
    EXPECT_EQ(chain[0], "failed to convert `passes`");
    EXPECT_EQ(chain[1], "failed to convert `nodes`");
    EXPECT_EQ(chain[2], "failed to convert `pass_op`");
    EXPECT_EQ(chain[3], "failed to convert `" + p + "PassOp`");
  }
}

// Absent and present-but-empty are separate states, and which of them gets a default depends on
// the place. Close relatives of these cases fail in `ReadFailures`, for example a comparison that
// is present without a member.
TEST(PassOpsMirror, DefaultsOfAbsentParts) {
  const std::string p = "crate :: proxy :: pass_ops :: ";
  // A pass without fields.
  {
    m::PassOps msg;
    msg.passes.emplace_back();
    const pass_ops::PassOps back = m::from_mirror(msg);
    EXPECT_EQ(npu_utils::compact::to_bytes(back.passes.at(0)), npu_utils::compact::to_bytes(pass_ops::Pass{}));
  }
  // A node without pass_op: Unary Exp; alu_id 0 present stays present.
  {
    m::PassOps msg = with_pass_op(std::nullopt);
    msg.passes[0].nodes[0].alu_id = 0;
    // The node is copied out, since a reference reached through the temporary program would dangle
    // after this statement.
    const pass_ops::PassNode node = m::from_mirror(msg).passes.at(0).nodes.at(0);
    EXPECT_EQ(npu_utils::debug_string(node.pass_op), "Unary { op: Exp }");
    EXPECT_EQ(node.alu_id, std::optional<uint64_t>(0));
  }
  // Operands: an empty RhsValue is the constant 0, a load without tile reads 1, 1, 1, a load without
  // id reads input 0 Auto, an empty second operand is the integer 0, a cached branch without member
  // is an empty ValidBranch.
  {
    m::PassOps msg = with_pass_op(std::nullopt);
    auto& branches = msg.passes[0].nodes[0].branches;
    branches.resize(4);
    branches[0].operand.emplace();
    branches[1].operand.emplace().inner.emplace(std::in_place_index<2>);
    branches[2].operand2.emplace();
    branches[3].operand.emplace().inner.emplace(std::in_place_index<1>, m::RhsValue::CachedInner{m::ValidBranchIds{}});
    const auto back = m::from_mirror(msg).passes.at(0).nodes.at(0).branches;
    EXPECT_EQ(npu_utils::debug_string(*back[0].operand), "Const { v: PoI32(0) }");
    // `std::get` throws if the operand is not a load. The reference stays valid because `back` is
    // a named copy.
    const auto& load = std::get<pass_ops::RhsValue::Load>(back[1].operand->inner);
    EXPECT_EQ(npu_utils::debug_string(load.tile), "Tile { chunk_size: 1, tiles: 1, stride: 1 }");
    EXPECT_EQ(load.id, pass_ops::RhsId::input(0));
    EXPECT_EQ(back[2].operand2, pass_ops::PoValue::from_i32(0));
    EXPECT_EQ(npu_utils::debug_string(back[3].operand->inner), "Cached { branch: Some(ValidBranch { ids: [] }) }");
  }
  // Branch declarations without a list: one declaration accepting everything; an empty list stays empty.
  {
    m::PassOps msg = with_pass_op(std::nullopt);
    msg.passes[0].branch_fetch_info.emplace().inner.emplace(std::in_place_index<2>);
    // The copy has to come before the next line adds the list: pass 0 keeps it absent, pass 1 has
    // it present and empty. `push_back` accepts an element of its own vector, even when it
    // reallocates.
    msg.passes.push_back(msg.passes[0]);
    std::get<2>(*msg.passes[1].branch_fetch_info->inner).branch_decls.emplace();
    const auto back = m::from_mirror(msg);
    EXPECT_EQ(npu_utils::debug_string(back.passes[0].branch_fetch_info), "WithBranchDecls { branch_decls: [BranchDecl { id: 0, cmp: True }] }");
    EXPECT_EQ(npu_utils::debug_string(back.passes[1].branch_fetch_info), "WithBranchDecls { branch_decls: [] }");
  }
  // A program without declarations has the one that accepts everything; an allocation kind
  // without member is Auto.
  {
    m::PassOps msg;
    // The entry exists without a member and reads as Auto; an input operand's allocation kind in
    // the same state is refused.
    msg.input_alloc_types.emplace_back();
    const auto back = m::from_mirror(msg);
    EXPECT_EQ(npu_utils::debug_string(back.branches), "[BranchDecl { id: 0, cmp: True }]");
    EXPECT_EQ(back.input_alloc_types, std::vector<pass_ops::RhsAllocType>{pass_ops::RhsAllocType::automatic()});
  }
  // A declaration without comparison accepts everything; a comparison without boundary has 0.
  {
    m::PassOps msg;
    msg.branches.emplace().decls.resize(2);
    // Index 1 is LessOrEqual, here with its boundary absent; a boundary present without a member
    // would fail instead.
    msg.branches->decls[1].cmp.emplace().inner.emplace(std::in_place_index<1>);
    const auto back = m::from_mirror(msg);
    EXPECT_EQ(back.branches.at(0).cmp.kind, pass_ops::InputCmp::Kind::True);
    EXPECT_EQ(npu_utils::debug_string(back.branches.at(1).cmp), "LessOrEqual { boundary: PoI32(0) }");
  }
}

}  // namespace
}  // namespace npu_ir
