// The vector pass program's mirror: bytes of the messages, the enumeration tables and the defaults
// of absent parts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "mirror_round_trip.h"
#include "npu_ir/pass_ops/program.h"
#include "npu_ir/pass_ops_proxy.h"
#include "npu_utils/compact.h"
#include "npu_utils/testing.h"
#include "pass_ops_mirror_testing.h"
#include "program_random.h"

namespace npu_ir {
namespace {

using namespace pass_ops_mirror_testing;

TEST(PassOpsMirror, MessageBytes) {
  m::PoValue f0;
  f0.inner.emplace(std::in_place_index<1>, m::PoValue::PoF32Inner{0.0f});
  m::PoValue fneg0;
  fneg0.inner.emplace(std::in_place_index<1>, m::PoValue::PoF32Inner{-0.0f});
  m::PoValue i0;
  i0.inner.emplace(std::in_place_index<0>, m::PoValue::PoI32Inner{});
  m::PoValue im1;
  im1.inner.emplace(std::in_place_index<0>, m::PoValue::PoI32Inner{-1});
  m::PassOp write_vrf;
  write_vrf.inner.emplace(std::in_place_index<7>);
  m::RhsAllocType automatic;
  automatic.inner.emplace(std::in_place_index<0>);
  m::RhsAllocType custom0;
  custom0.inner.emplace(std::in_place_index<1>, m::RhsAllocType::CustomInner{});
  m::PassNode alu0;
  alu0.alu_id = 0;
  m::RhsId pass7;
  pass7.inner.emplace(std::in_place_index<1>, m::RhsId::PassInner{7});
  m::RhsId const0;
  const0.inner.emplace(std::in_place_index<3>, m::RhsId::ConstVectorInner{});
  m::RhsId interleaved;
  interleaved.inner.emplace(std::in_place_index<4>, m::RhsId::InterleavedInner{1, 2, 300});
  m::InputCmp truth;
  truth.inner.emplace(std::in_place_index<5>);
  m::InputCmp ne3;
  ne3.inner.emplace(std::in_place_index<0>, m::CmpInner{m::PoValue{m::PoValue::PoI32Inner{3}}});
  m::InputCmp ne_f0;
  ne_f0.inner.emplace(std::in_place_index<0>, m::CmpInner{f0});
  m::PassOps types;
  types.input_types = {1, 0};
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
  EXPECT_EQ(bytes_of(nan).size(), 7u);
}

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
    msg.input_alloc_types.emplace_back();
    const auto back = m::from_mirror(msg);
    EXPECT_EQ(npu_utils::debug_string(back.branches), "[BranchDecl { id: 0, cmp: True }]");
    EXPECT_EQ(back.input_alloc_types, std::vector<pass_ops::RhsAllocType>{pass_ops::RhsAllocType::automatic()});
  }
  // A declaration without comparison accepts everything; a comparison without boundary has 0.
  {
    m::PassOps msg;
    msg.branches.emplace().decls.resize(2);
    msg.branches->decls[1].cmp.emplace().inner.emplace(std::in_place_index<1>);
    const auto back = m::from_mirror(msg);
    EXPECT_EQ(back.branches.at(0).cmp.kind, pass_ops::InputCmp::Kind::True);
    EXPECT_EQ(npu_utils::debug_string(back.branches.at(1).cmp), "LessOrEqual { boundary: PoI32(0) }");
  }
}

}  // namespace
}  // namespace npu_ir

// The vector pass program's mirror: the failure chains of both directions, the compact forms and
// randomised round trips.
namespace npu_ir::failures {
namespace {

using namespace pass_ops_mirror_testing;

TEST(PassOpsMirror, ReadFailures) {
  const std::string p = "crate :: proxy :: pass_ops :: ";
  m::PassOps bitmap = with_pass_op(std::nullopt);
  bitmap.passes[0].nodes[0].branches.emplace_back().valid_branch_ids.emplace().inner.emplace(
      std::in_place_index<2>, m::ValidBranchIds::ValidBitmapInner{256});
  m::PassOps empty_ids = with_pass_op(std::nullopt);
  empty_ids.passes[0].nodes[0].branches.emplace_back().valid_branch_ids.emplace();
  m::PassOps empty_value = with_pass_op(std::nullopt);
  empty_value.passes[0].nodes[0].branches.emplace_back().operand.emplace().inner.emplace(
      std::in_place_index<0>, m::RhsValue::ConstInner{m::PoValue{}});
  m::PassOps empty_fetch;
  empty_fetch.passes.emplace_back().branch_fetch_info.emplace();
  m::PassOps empty_cmp;
  empty_cmp.branches.emplace().decls.emplace_back().cmp.emplace();
  m::PassOps empty_boundary;
  empty_boundary.branches.emplace().decls.emplace_back().cmp.emplace().inner.emplace(std::in_place_index<2>,
                                                                                         m::CmpInner{m::PoValue{}});
  m::PassOps empty_base = with_pass_op(std::nullopt);
  m::RhsId input;
  input.inner.emplace(std::in_place_index<0>, m::RhsId::InputInner{3, m::RhsAllocType{}});
  m::RhsValue load;
  load.inner.emplace(std::in_place_index<2>, m::RhsValue::LoadInner{input, std::nullopt, {}});
  empty_base.passes[0].nodes[0].branches.emplace_back().operand = load;
  m::PassOps bad_type;
  bad_type.input_types = {2};
  m::PassOps bad_shape = with_pass_op(std::nullopt);
  bad_shape.passes[0].branch_by_position.emplace().inner.emplace(std::in_place_index<2>,
                                                                  m::BranchByPosition::WithValidInner{{0xff}, {}});
  struct Row {
    std::string what;
    m::PassOps msg;
    std::vector<std::string> head;  // the chain's first entries
    std::string last;
  };
  const std::vector<Row> rows = {
      {"bitmap 256", bitmap,
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`",
        "failed to convert `valid_branch_ids`", "failed to convert `" + p + "ValidBranchIds`", "failed to convert `bitmap`"},
       kIntError},
      {"branch ids without member", empty_ids, {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`", "failed to convert `valid_branch_ids`"},
       "empty object `" + p + "ValidBranchIds`"},
      {"constant without member", empty_value,
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`", "failed to convert `operand`",
        "failed to convert `" + p + "RhsValue`", "failed to convert `v`"},
       "empty object `" + p + "PoValue`"},
      {"fetch info without member", empty_fetch, {"failed to convert `passes`", "failed to convert `branch_fetch_info`"},
       "empty object `" + p + "BranchFetchInfo`"},
      {"comparison without member", empty_cmp, {"failed to convert `branches`", "failed to convert `decls`", "failed to convert `cmp`"},
       "empty object `" + p + "InputCmp`"},
      {"boundary without member", empty_boundary,
       {"failed to convert `branches`", "failed to convert `decls`", "failed to convert `cmp`", "failed to convert `" + p + "InputCmp`",
        "failed to convert `boundary`"},
       "empty object `" + p + "PoValue`"},
      {"an input's allocation kind without member", empty_base,
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`", "failed to convert `operand`",
        "failed to convert `" + p + "RhsValue`", "failed to convert `id`", "failed to convert `" + p + "RhsId`",
        "failed to convert `base`"},
       "empty object `" + p + "RhsAllocType`"},
      {"PoType 2", bad_type, {"failed to convert `input_types`"}, "invalid ident `" + p + "PoType`"},
      {"a shape that does not decode", bad_shape,
       {"failed to convert `passes`", "failed to convert `branch_by_position`", "failed to convert `" + p + "BranchByPosition`",
        "failed to convert `input_shape`"},
       ""},
  };
  for (const Row& r : rows) {
    const auto chain = chain_of([&] { m::from_mirror(r.msg); });
    ASSERT_GT(chain.size(), r.head.size()) << r.what;
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + static_cast<long>(r.head.size())), r.head) << r.what;
    if (!r.last.empty()) {
      EXPECT_EQ(chain.back(), r.last) << r.what;
    }
  }
}

TEST(PassOpsMirror, WriteFailures) {
  const std::vector<std::string> node_head = {"failed to convert `passes`", "failed to convert `nodes`"};
  auto node_of = [](pass_ops::PassOp op) { return pass_ops::PassNode{std::nullopt, std::move(op), {}}; };
  auto operand_node = [](pass_ops::RhsId id) {
    pass_ops::Branch b;
    b.operand = pass_ops::RhsValue::load(std::move(id), {});
    return pass_ops::PassNode{std::nullopt, po::WriteVrf{}, {b}};
  };
  pass_ops::PassOps custom_input = one_node(node_of(po::WriteVrf{}));
  custom_input.passes[0].custom_input = pass_ops::RhsId::pass(1);
  pass_ops::PassOps vacc_input = one_node(node_of(po::WriteVrf{}));
  vacc_input.passes[0].vacc_input_info = pass_ops::VAccInputInfo{};
  pass_ops::PassOps alu = one_node(node_of(po::WriteVrf{}));
  alu.passes[0].nodes[0].alu_id = 3;
  pass_ops::PassOps group = one_node(node_of(po::WriteVrf{}));
  group.passes[0].branch_by_position = pass_ops::branch_by_position::WithCount{kBig};
  pass_ops::PassOps decl;
  decl.branches.push_back({kBig, {}});
  pass_ops::PassOps valid_ids = one_node(node_of(po::WriteVrf{}));
  pass_ops::Branch big_ids;
  big_ids.valid_ids = {kBig};
  valid_ids.passes[0].nodes[0].branches.push_back(big_ids);

  struct Row {
    std::string what;
    pass_ops::PassOps ops;
    std::vector<std::string> chain;  // from the outside in; the last entry may be a text's start
  };
  const std::vector<Row> rows = {
      {"stride 2^32", one_node(node_of(po::Filter{kBig, false})),
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `pass_op`",
        "failed to convert `compaction_stride`", kIntError}},
      {"both strides: the outer first", one_node(node_of(po::LocalReduce{{}, kBig, kBig, false, {}})),
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `pass_op`",
        "failed to convert `reduction_outer_stride`", kIntError}},
      {"ratio 2^32", one_node(node_of(po::GlobalReduce{{}, kBig, false})),
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `pass_op`",
        "failed to convert `reduction_ratio`", kIntError}},
      {"position 2^32", one_node(node_of(po::Ternary{{}, {1, kBig}})),
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `pass_op`",
        "failed to convert `position`", kIntError}},
      {"group size 2^32", group,
       {"failed to convert `passes`", "failed to convert `branch_by_position`", "failed to convert `group_size`", kIntError}},
      {"declaration id 2^32", decl, {"failed to convert `branches`", "failed to convert `id`", kIntError}},
      {"branch id 2^32", valid_ids,
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`",
        "failed to convert `valid_ids`", kIntError}},
      {"input id 2^32", one_node(operand_node(pass_ops::RhsId::input(kBig))),
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`",
        "failed to convert `operand`", "failed to convert `id`", "failed to convert `inner`", kIntError}},
      {"VAcc operand", one_node(operand_node(pass_ops::RhsId::vacc(1, 2))),
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`",
        "failed to convert `operand`", "failed to convert `id`", "VAcc operands have no protobuf form"}},
      {"ConstVector operand", one_node(operand_node(pass_ops::RhsId::const_vector(1))),
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `branches`",
        "failed to convert `operand`", "failed to convert `id`", "ConstVector operands have no protobuf form"}},
      {"a set ALU id", alu,
       {"failed to convert `passes`", "failed to convert `nodes`", "failed to convert `alu_id`",
        "a pass node's ALU id has no protobuf form"}},
      {"a custom input", custom_input,
       {"failed to convert `passes`", "failed to convert `custom_input`", "a pass's custom input has no protobuf form"}},
      {"an accumulator input", vacc_input,
       {"failed to convert `passes`", "failed to convert `vacc_input_info`",
        "a pass's accumulator input has no protobuf form"}},
  };
  for (const Row& r : rows) EXPECT_EQ(chain_of([&] { m::to_mirror(r.ops); }), r.chain) << r.what;

  // The largest values that fit convert.
  constexpr uint64_t kMax = kBig - 1;
  EXPECT_EQ(chain_of([&] { m::to_mirror(one_node(node_of(po::Filter{kMax, false}))); }).back(), "<no error>");
}

// The compact form of the comparisons and operation kinds: a four-byte index, then a boundary.
TEST(PassOpsMirror, CompactForms) {
  namespace compact = npu_utils::compact;
  using K = pass_ops::InputCmp::Kind;
  EXPECT_EQ(compact::to_bytes(pass_ops::InputCmp{K::GreaterOrEqual, pass_ops::PoValue::from_f32(1.5f)}),
            (Bytes{0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x00, 0xc0, 0x3f}));
  EXPECT_EQ(compact::to_bytes(pass_ops::InputCmp{}), (Bytes{0x05, 0, 0, 0}));
  EXPECT_EQ(compact::to_bytes(pass_ops::BinOp::MulF), (Bytes{0x10, 0, 0, 0}));
  EXPECT_EQ(compact::from_bytes<pass_ops::BinOp>(Bytes{25, 0, 0, 0}), pass_ops::BinOp::AbsMaxI);
  EXPECT_EQ(npu_utils::testing::error_of([] { compact::from_bytes<pass_ops::BinOp>(Bytes{26, 0, 0, 0}); }),
            "invalid value: integer `26`, expected variant index 0 <= i < 26");
  EXPECT_EQ(npu_utils::testing::error_of([] { compact::from_bytes<pass_ops::InputCmp>(Bytes{6, 0, 0, 0}); }),
            "invalid value: integer `6`, expected variant index 0 <= i < 6");
}

// Random programs through their messages and their compact form: sizes are the written lengths,
// the program reads back equal (compared by its compact bytes, which keep every field), and
// writes the same bytes again.
TEST(PassOpsMirror, RandomRoundTrip) {
  mirror_testing::ProgramRandom rnd;
  for (int round = 0; round < 300; ++round) {
    mirror_testing::expect_round_trip(
        rnd.pass_ops(), [](const pass_ops::PassOps& v) { return m::to_mirror(v); },
        [](m::PassOps msg) { return m::from_mirror(std::move(msg)); }, round);
  }
}

}  // namespace
}  // namespace npu_ir::failures
