// The second generation's vector-engine pass mirror: presence on the wire, the defaults of absent
// and member-less parts, the failure chains of both directions, and randomised round trips
// through the message and the compact form.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "npu_ir/pass_ops/ve_pass.h"
#include "npu_ir/tu_units/option_stage.h"
#include "npu_ir/vantorin_pass_proxy.h"
#include "npu_utils/compact.h"
#include "program_random.h"

namespace npu_ir {
namespace {

namespace pb = npu_utils::proto;
namespace compact = npu_utils::compact;
namespace nc = npu_ir_common;
namespace v = tu_ops::vantorin;
namespace vp = tu_ops::vantorin::proxy;
namespace pp = proxy::pass_ops;
using proxy::vantorin::from_mirror;
using proxy::vantorin::to_mirror;
using Bytes = std::vector<std::uint8_t>;
using Chain = std::vector<std::string>;
using npu_utils::testing::chain_of;

// Error texts spell paths with blanks around "::"; the expected strings must match that exactly.
const std::string kPath = "crate :: proxy :: tu_ops :: vantorin :: ";
const std::string kIntError = "out of range integral type conversion attempted";
// Stands for a stored shape or element type that cannot be read; the failure cases below put it
// into byte fields of both kinds.
const Bytes kBadBytes = {0xff};

std::string failed(const std::string& name) { return "failed to convert `" + name + "`"; }

// Takes at most n leading entries. When the chain is shorter it returns what there is, so the
// comparison fails with a readable difference instead of reading past the end.
Chain head(const Chain& c, std::size_t n) { return Chain(c.begin(), c.begin() + std::min(n, c.size())); }

// Pins exact bytes, because absent, empty and zero are different states here and a decoded record
// alone would not show how they are written.
TEST(VantorinPassMirror, PresenceOnTheWire) {
  // Present optional fields are written also when empty or zero; plain zero fields are not.
  vp::VePass m;
  m.branch_log = Bytes{};
  m.cache_size_in_8way = 0;
  m.write_branch = 0;
  // The keys are field * 8 + wire type. 0x1a is field 3 with length 0, the empty log; 0x30 is
  // field 6 and 0x60 is field 12, both varints with the value 0.
  EXPECT_EQ(pb::encode_to_vec(m), (Bytes{0x1a, 0x00, 0x30, 0x00, 0x60, 0x00}));
  EXPECT_EQ(pb::encode_to_vec(vp::VePass{}), Bytes{});
  // A member-less operand and a node without anything are still written as entries.
  vp::VePassNode node;
  // Builds one branch whose operand has member index 1 chosen and nothing inside it.
  node.branches.emplace_back().operand.emplace().inner.emplace(std::in_place_index<1>);
  // Read from outside in: 0x1a 0x04 is a branch of four bytes, 0x0a 0x02 its operand of two bytes,
  // and 0x12 0x00 the operand's member 2 with an empty body. Each level has to be written although
  // no value is set.
  EXPECT_EQ(pb::encode_to_vec(node), (Bytes{0x1a, 0x04, 0x0a, 0x02, 0x12, 0x00}));

  // An absent and a present-but-empty output shape differ.
  v::VePass pass;
  // The absent shape must stay absent in the message, while the empty one set next must come back
  // as present.
  EXPECT_FALSE(to_mirror(pass).output_shape.has_value());
  pass.output_shape = nc::BufferShape{};
  EXPECT_TRUE(from_mirror(to_mirror(pass)).output_shape.has_value());

  // WithLog 0 is member 2 with an empty body, distinct from WithNone.
  pass.gen_branch = v::gen_branch::WithLog{v::BrLogId{0}};
  // The zero id is left out of the body, so the member key 0x12 is all that marks the choice.
  EXPECT_EQ(pb::encode_to_vec(*to_mirror(pass).gen_branch), (Bytes{0x12, 0x00}));
  pass.gen_branch = v::gen_branch::WithLog{v::BrLogId{5}};
  // With id 5 the body has two bytes: 0x08 is field 1 as a varint, then the value.
  EXPECT_EQ(pb::encode_to_vec(*to_mirror(pass).gen_branch), (Bytes{0x12, 0x02, 0x08, 0x05}));
  pass.input_shape = v::ve_lhs_input::VaccLhs{false, {}};
  EXPECT_EQ(to_mirror(pass).input_shape->inner->index(), 1u);
}

// An absent pass and a message with nothing set both have to give the same record as a
// default-constructed pass.
TEST(VantorinPassMirror, DefaultsOfAbsentParts) {
  EXPECT_EQ(compact::to_bytes(from_mirror(std::optional<vp::VePass>{})), compact::to_bytes(v::VePass{}));
  EXPECT_EQ(compact::to_bytes(from_mirror(vp::VePass{})), compact::to_bytes(v::VePass{}));
  // A missing log must not turn into an empty one; the two are written differently.
  EXPECT_FALSE(from_mirror(vp::VePass{}).branch_log.has_value());
  // The wrapper says "some" but carries no pass. The stage must be present with a default pass,
  // not empty.
  const auto stage = from_mirror(vp::OptionVePass::some({}));
  ASSERT_TRUE(stage.has_value());
  EXPECT_EQ(compact::to_bytes(*stage), compact::to_bytes(v::VePass{}));

  vp::VePass m;
  // This reference points into the vectors of m and is used again further down. Adding another
  // node or branch in between could move the elements and leave it dangling.
  auto& branch = m.nodes.emplace_back().branches.emplace_back();
  branch.operand.emplace();                   // no member: the integer constant 0
  branch.operand2.emplace();                  // no member: the integer 0
  m.gen_branch.emplace().inner.emplace(std::in_place_index<2>);  // no declarations: one accepting all
  const v::VePass pass = from_mirror(m);
  const v::VePassBranch& b = pass.nodes.at(0).branches.at(0);
  EXPECT_EQ(compact::to_bytes(*b.operand), compact::to_bytes(v::VeRhs{v::VeRhs::Const{pass_ops::PoValue::from_i32(0)}}));
  EXPECT_EQ(compact::to_bytes(*b.operand2), compact::to_bytes(pass_ops::PoValue::from_i32(0)));
  // Absent branch ids give the default. Ids that are present without a member are an error, which
  // the read failures check.
  EXPECT_EQ(b.valid_branch_ids, pass_ops::ValidBranchIds{});
  const auto& decls = std::get<v::gen_branch::WithBranchDecls>(pass.gen_branch).branch_decls;
  ASSERT_EQ(decls.size(), 1u);
  EXPECT_EQ(decls[0].id, 0u);
  EXPECT_EQ(decls[0].cmp.kind, pass_ops::InputCmp::Kind::True);
  // Now the declaration list is present but empty. It must stay empty; the single accept-all
  // declaration is just for a list that is absent.
  std::get<2>(*m.gen_branch->inner).branch_decls.emplace();
  EXPECT_TRUE(std::get<v::gen_branch::WithBranchDecls>(from_mirror(m).gen_branch).branch_decls.empty());

  // A load without source id reads vector register 0.
  branch.operand->inner.emplace(std::in_place_index<2>);
  // The expected load has an empty tile list, so neither the missing source nor the missing tiles
  // may cause an error.
  const v::VeRhs load = *from_mirror(m).nodes[0].branches[0].operand;
  EXPECT_EQ(compact::to_bytes(load), compact::to_bytes(v::VeRhs{v::VeRhs::Load{v::rhs_id::Vrf{}, {}}}));
}

// Each case damages a fresh pass and compares the start of the error chain, outermost name first.
// The chain holds field names without list positions.
TEST(VantorinPassMirror, ReadFailures) {
  struct Case {
    std::string what;
    // Puts the fault into an otherwise default message, so no other field can be the one that
    // fails.
    std::function<void(vp::VePass&)> spoil;
    Chain chain;  // the leading names
  };
  const std::vector<Case> cases = {
      {"bitmap 300 in a node's second branch",
       [](vp::VePass& m) {
         // The first branch is left untouched and converts without error, which makes the second
         // one the source of the failure.
         auto& node = m.nodes.emplace_back();
         node.branches.emplace_back();
         // The bitmap holds eight bits: 300 is above 255 and must be refused, not cut to 300 - 256
         // = 44.
         node.branches.emplace_back().valid_branch_ids.emplace().inner.emplace(
             std::in_place_index<2>, pp::ValidBranchIds::ValidBitmapInner{300});
       },
       {failed("nodes"), failed("branches"), failed("valid_branch_ids"), failed(kPath + "ValidBranchIds"),
        failed("bitmap"), kIntError}},
      {"branch ids without member",
       [](vp::VePass& m) { m.nodes.emplace_back().branches.emplace_back().valid_branch_ids.emplace(); },
       {failed("nodes"), failed("branches"), failed("valid_branch_ids"),
        "empty object `" + kPath + "ValidBranchIds`"}},
      {"constant without value",
       [](vp::VePass& m) {
         m.nodes.emplace_back().branches.emplace_back().operand.emplace().inner.emplace(std::in_place_index<0>,
                                                                                         vp::VeRhs::ConstInner{pp::PoValue{}});
       },
       {failed("nodes"), failed("branches"), failed("operand"), failed(kPath + "VeRhs"), failed("v"),
        "empty object `crate :: proxy :: pass_ops :: PoValue`"}},
      {"element type before nodes",
       [](vp::VePass& m) {
         // Two faults at once, bad type bytes and branch ids without a member. The chain must name
         // the element type, which shows that it is converted before the nodes.
         m.input_element_type = kBadBytes;
         m.nodes.emplace_back().branches.emplace_back().valid_branch_ids.emplace();
       },
       {failed("input_element_type")}},
      {"accumulator input shape",
       [](vp::VePass& m) { m.input_shape.emplace().inner.emplace(std::in_place_index<1>, vp::VeLhsInput::VaccLhsInner{true, kBadBytes}); },
       {failed("input_shape"), failed(kPath + "VeLhsInput"), failed("shape")}},
      {"branch generator without member", [](vp::VePass& m) { m.gen_branch.emplace(); },
       {failed("gen_branch"), "empty object `" + kPath + "GenBranch`"}},
      {"valid-count shape", [](vp::VePass& m) {
         m.aug_branch = vp::AugBranch{};
         m.aug_branch->inner.emplace(std::in_place_index<2>, vp::AugBranch::WithValidInner{{}, kBadBytes});
       },
       {failed("aug_branch"), failed(kPath + "AugBranch"), failed("original_shape")}},
  };
  for (const Case& c : cases) {
    vp::VePass m;
    c.spoil(m);
    // The comparison does not stop the test, so the remaining cases still run after a mismatch.
    EXPECT_EQ(head(chain_of([&] { from_mirror(m); }), c.chain.size()), c.chain) << c.what;
  }
  vp::VePass bitmap;
  // The other side of the limit: 255 is the largest bitmap and must be accepted unchanged.
  bitmap.nodes.emplace_back().branches.emplace_back().valid_branch_ids.emplace().inner.emplace(
      std::in_place_index<2>, pp::ValidBranchIds::ValidBitmapInner{255});
  EXPECT_EQ(from_mirror(bitmap).nodes[0].branches[0].valid_branch_ids,
            (pass_ops::ValidBranchIds{pass_ops::ValidBranchIds::ValidBitmap{255}}));
  // A wrapper without a member says neither "some" nor "none", so it is an error and not an empty
  // stage.
  EXPECT_EQ(head(chain_of([] { from_mirror(vp::OptionVePass{}); }), 1), (Chain{"empty object `" + kPath + "OptionVePass`"}));
}

// Some record fields are wider than their message fields. Each part tries a value of 2^32, one
// above the 32-bit limit, and expects the write to throw.
TEST(VantorinPassMirror, WriteFailures) {
  v::VePass pass;
  // 2^32 - 1 still fits and must arrive unchanged; the next value up is the first to be refused.
  pass.aug_branch = pass_ops::branch_by_position::WithCount{4294967295u};
  EXPECT_EQ(std::get<1>(*to_mirror(pass).aug_branch->inner).group_size, 4294967295u);
  pass.aug_branch = pass_ops::branch_by_position::WithCount{4294967296u};
  EXPECT_EQ(chain_of([&] { to_mirror(pass); }), (Chain{failed("aug_branch"), failed("group_size"), kIntError}));
  // Back to the default, so the oversized group size cannot be what fails in the next part.
  pass.aug_branch = {};
  pass.nodes.emplace_back().alu_id = 4294967296u;
  EXPECT_EQ(chain_of([&] { to_mirror(pass); }), (Chain{failed("nodes"), failed("alu_id"), kIntError}));
  // The id is made valid again so that the conversion gets past it and reaches the branch operand.
  pass.nodes.back().alu_id = 3;
  // The second number of the Vacc source is 2^32 here. The failure has to pass through node,
  // branch and operand before it names the id.
  pass.nodes.back().branches.emplace_back().operand = v::VeRhs{v::VeRhs::Load{v::rhs_id::Vacc{v::VaccId{1}, 4294967296u}, {}}};
  EXPECT_EQ(head(chain_of([&] { to_mirror(pass); }), 4),
            (Chain{failed("nodes"), failed("branches"), failed("operand"), failed("id")}));
}

// Adds generators for whole passes to the shared random source. Numbers whose message field has 32
// bits are drawn with u32(), because a wider value would make the write throw instead of testing
// the round trip.
struct PassRandom : mirror_testing::ProgramRandom {
  v::VeRhs ve_rhs() {
    switch (below(3)) {
      case 0: return {v::VeRhs::Const{po_value()}};
      case 1: return {v::VeRhs::Cached{coin() ? std::nullopt : std::optional<std::uint64_t>(u32())}};
      default: {
        v::RhsId id;
        switch (below(3)) {
          case 0: id = v::rhs_id::Vrf{v::VrfId{u32()}}; break;
          case 1: id = v::rhs_id::Vacc{v::VaccId{u32()}, u32()}; break;
          default: id = v::rhs_id::BrLog{v::BrLogId{u32()}};
        }
        return {v::VeRhs::Load{id, list<pass_ops::Tile>([&] { return tile(); })}};
      }
    }
  }
  v::VePassNode node() {
    v::VePassNode n;
    // With the coin against it the id keeps its default, so that case gets drawn as well.
    if (coin()) n.alu_id = u32();
    n.pass_op = pass_op();
    n.branches = list<v::VePassBranch>([&] {
      v::VePassBranch b;
      // Both operands may be missing independently, which covers branches with none, one or two of
      // them.
      if (coin()) b.operand = ve_rhs();
      if (coin()) b.operand2 = po_value();
      b.valid_branch_ids = valid_branch_ids();
      return b;
    });
    return n;
  }
  // Absent about as often as present, so the difference between the two is exercised in both
  // directions.
  std::optional<nc::BufferShape> maybe_shape() { return coin() ? std::nullopt : std::optional(shape()); }
  std::optional<nc::ElementType> maybe_type() { return coin() ? std::nullopt : std::optional(element_type()); }
  v::VePass pass() {
    v::VePass p;
    if (coin()) p.input_shape = v::ve_lhs_input::SramLhs{shape()};
    else p.input_shape = v::ve_lhs_input::VaccLhs{coin(), shape()};
    p.input_element_type = element_type();
    p.branch_log = maybe_shape();
    p.cache_shape = maybe_shape();
    p.cache_element_type = maybe_type();
    p.cache_size_in_8way = maybe_u64();
    p.output_shape = maybe_shape();
    p.output_element_type = maybe_type();
    p.nodes = list<v::VePassNode>([&] { return node(); });
    // Each kind of branch generator can be drawn, including the one that carries nothing.
    switch (below(3)) {
      case 0: p.gen_branch = v::gen_branch::WithNone{}; break;
      case 1: p.gen_branch = v::gen_branch::WithLog{v::BrLogId{u32()}}; break;
      default: p.gen_branch = v::gen_branch::WithBranchDecls{list<pass_ops::BranchDecl>([&] { return branch_decl(); })};
    }
    switch (below(3)) {
      case 0: p.aug_branch = pass_ops::branch_by_position::WithNone{}; break;
      case 1: p.aug_branch = pass_ops::branch_by_position::WithCount{u32()}; break;
      default: p.aug_branch = pass_ops::branch_by_position::WithValid{shape(), tagged_shape()};
    }
    if (coin()) p.write_branch = v::BrLogId{u32()};
    // The last two counters are drawn over 64 bits, so a message field that cut them to 32 would
    // be noticed.
    p.segments = u64();
    p.num_branch_ids = u64();
    return p;
  }
};

TEST(VantorinPassMirror, RandomRoundTrip) {
  PassRandom rnd;
  for (int round = 0; round < 200; ++round) {
    // An empty stage is drawn too, so the wrapper's "none" member is covered along with full
    // passes.
    const tu_ops::OptionStage<v::VePass> stage = rnd.coin() ? tu_ops::OptionStage<v::VePass>() : rnd.pass();
    // Converts a copy; the original is still needed below for its compact bytes.
    const vp::OptionVePass msg = to_mirror(tu_ops::OptionStage<v::VePass>(stage));
    const Bytes bytes = pb::encode_to_vec(msg);
    EXPECT_EQ(pb::encoded_len(msg), bytes.size());
    const auto back = from_mirror(std::optional(pb::decode<vp::OptionVePass>(bytes)));
    const Bytes stored = compact::to_bytes(stage);
    // Stops at the first round that differs, and the message names it.
    ASSERT_EQ(compact::to_bytes(back), stored) << "round " << round;
    // Writing the record that was read must give the same bytes again.
    EXPECT_EQ(pb::encode_to_vec(to_mirror(tu_ops::OptionStage<v::VePass>(back))), bytes) << "round " << round;
    // The counter only adds up the compact size. It must match the length of the bytes that are
    // really produced.
    npu_utils::compact::SizeCounter size;
    compact::add_size(size, stage);
    EXPECT_EQ(size.total(), stored.size());
  }
}

}  // namespace
}  // namespace npu_ir
