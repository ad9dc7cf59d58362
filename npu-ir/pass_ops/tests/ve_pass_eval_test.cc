// Vector-engine pass evaluation: lane buffers, operand gathering, branch codes, valid flags, the
// node steps and the driver.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "npu_config/config.h"
#include "npu_ir/pass_ops/ve_pass.h"
#include "npu_ir/pass_ops/ve_pass_state.h"
#include "npu_utils/error.h"
#include "npu_utils/testing.h"
#include "npu_utils/text.h"

namespace npu_ir::tu_ops::vantorin {
namespace {

namespace nc = npu_ir_common;
namespace po = npu_ir::pass_ops;
using nc::AxisTag;
using nc::AxisTagSize;
using nc::BufferShape;

const npu_config::Config& config() { return npu_config::vantorin(); }  // W = 8, H = 4
po::ArithContext ctx() { return po::ArithContext::from_config(config()); }

using npu_utils::testing::error_of;

// Builds a layout from sizes alone: each axis gets a default tag, so these shapes say how many
// lanes there are but not which axis they belong to. Tests that need named axes build theirs by
// hand.
BufferShape shape(std::vector<std::uint64_t> in, std::vector<std::uint64_t> tail, std::uint64_t alignment) {
  BufferShape s;
  for (auto v : in) s.in_slice_shape.inner.emplace_back(AxisTag(), v);
  for (auto v : tail) s.tail_shape.inner.emplace_back(AxisTag(), v);
  s.tail_shape_alignment = alignment;
  return s;
}

// Lanes hold raw 32-bit patterns, so the floats are stored by their bits. Codes may be fewer than
// values; a lane without one gets code 0, which is branch id 0 with the valid flag clear.
LhsBuffer f32_lanes(const std::vector<float>& values, const std::vector<std::uint8_t>& ids = {}) {
  std::vector<VeLane> lanes;
  for (std::size_t i = 0; i < values.size(); ++i) {
    lanes.push_back({i < ids.size() ? ids[i] : std::uint8_t{0}, std::bit_cast<std::uint32_t>(values[i])});
  }
  return LhsBuffer(LhsBuffer::Kind::F32, std::move(lanes));
}

LhsBuffer i32_lanes(const std::vector<std::int32_t>& values) {
  std::vector<VeLane> lanes;
  for (auto v : values) lanes.push_back({0, static_cast<std::uint32_t>(v)});
  return LhsBuffer(LhsBuffer::Kind::I32, std::move(lanes));
}

// Reads the bits as floats without asking for the buffer's kind. On an integer buffer it would
// return meaningless numbers instead of failing, so tests that change the kind check it
// separately.
std::vector<float> floats(const LhsBuffer& b) {
  std::vector<float> out;
  for (const auto& l : b.lanes()) out.push_back(std::bit_cast<float>(l.value));
  return out;
}
std::vector<std::int32_t> ints(const LhsBuffer& b) {
  std::vector<std::int32_t> out;
  for (const auto& l : b.lanes()) out.push_back(static_cast<std::int32_t>(l.value));
  return out;
}
std::vector<std::uint8_t> codes(const LhsBuffer& b) {
  std::vector<std::uint8_t> out;
  for (const auto& l : b.lanes()) out.push_back(l.id);
  return out;
}

std::vector<float> iota(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// The alignment equals the number of values, so the tensor has no padding and its lanes match the
// vector one to one.
nc::Tensor f32_tensor(const std::vector<float>& values) {
  return nc::Tensor::create(nc::TensorShape(shape({}, {values.size()}, values.size())), nc::ElementType::float32(),
                            nc::Buffer::from_slice<float>(values));
}

po::ValidBranchIds branch_ids(std::vector<std::uint64_t> ids) {
  return po::ValidBranchIds{po::ValidBranchIds::ValidBranch{std::move(ids)}};
}
// Selects lanes by the group bit, bit 3 of the lane code, whatever their branch id: group 1 takes
// code 8 as well as code 9.
po::ValidBranchIds group(std::uint64_t g) { return po::ValidBranchIds{po::ValidBranchIds::ValidGroup{g}}; }

// A node's positions number its inputs: 0 is the lane itself, 1 the operand set here and 2 the
// second operand, which a test sets by hand. Without an operand a node can still work on the lane
// alone.
VePassBranch branch(po::ValidBranchIds valid, std::optional<VeRhs> operand = std::nullopt) {
  VePassBranch b;
  b.valid_branch_ids = std::move(valid);
  b.operand = std::move(operand);
  return b;
}

// With no branches given no lane is selected for an element operation, so the output then shows
// just what the step does to the layout. The ALU id matters for the half-width units, which narrow
// the lanes first.
VePassNode node(po::PassOp op, std::vector<VePassBranch> branches = {}, std::optional<std::uint64_t> alu = std::nullopt) {
  VePassNode n;
  n.alu_id = alu;
  n.pass_op = std::move(op);
  n.branches = std::move(branches);
  return n;
}

VeRhs constant(float v) { return VeRhs{VeRhs::Const{po::PoValue::from_f32(v)}}; }

// Runs one node over lanes laid out as `s` and returns the lanes after it.
LhsBuffer run_node(const VePassNode& n, LhsBuffer lanes, BufferShape s) {
  // The state is built anew for each call, so nothing pending carries over between nodes. Steps
  // that need a partner, a cache or the shape afterwards use a VePassState of their own.
  VePassState state;
  state.lhs_buffer = std::move(lanes);
  state.shape = std::move(s);
  // These steps must finish without handing back a value; one that does fails the calling test
  // here, before its lanes are compared.
  EXPECT_FALSE(VePass::evaluate_node(config(), state, n).has_value());
  return state.lhs_buffer;
}

// ---- lane buffers ----

TEST(VePassLanes, BuffersFromTensorsAndBack) {
  const LhsBuffer f = LhsBuffer::from_tensor(f32_tensor({1.5f, -2.0f}));
  EXPECT_EQ(f.kind(), LhsBuffer::Kind::F32);
  EXPECT_EQ(floats(f), (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(codes(f), (std::vector<std::uint8_t>{0, 0}));

  // The branch codes do not reach the output buffer: the two lanes give eight bytes in
  // little-endian order, -1 as four 0xFF and 7 as 07 00 00 00, with no trace of 15 and 9.
  LhsBuffer i = i32_lanes({-1, 7});
  i.set_branch_ids({15, 9});
  const nc::Buffer out = i.into_buffer();
  const auto bytes = out.as_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
            (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0}));

  const nc::Tensor int8 = nc::Tensor::create(nc::TensorShape(shape({}, {2}, 2)), nc::ElementType::new_int8(0, 1.0),
                                             nc::Buffer::from_slice<std::uint8_t>(std::vector<std::uint8_t>{1, 2}));
  // The type's text is taken from debug_string, so these checks hold on to the message around it
  // and not to how an element type prints.
  const std::string type = npu_utils::debug_string(int8.element_type());
  EXPECT_EQ(error_of([&] { LhsBuffer::from_tensor(int8); }), "unsupported type(" + type + ") for LhsBuffer");
  EXPECT_EQ(error_of([&] { RhsBuffer::from_tensor(int8); }), "unsupported type(" + type + ") for RhsBuffer");

  // The typed accessors check the kind and do not convert. Reading or writing floats on an integer
  // buffer throws, even when the vector to be written is empty.
  EXPECT_EQ(error_of([&] { i.f32_buffer(); }), "cannot get f32_buffer. its i32");
  EXPECT_EQ(error_of([&] { i.set_f32_buffer({}); }), "cannot set f32 buffer to i32 buffer");
  EXPECT_EQ(error_of([&] { f.i32_buffer(); }), "cannot get i32_buffer. its f32");
  EXPECT_EQ(error_of([&] { i.set_branch_ids({1}); }), "self.len() (2) != branch_ids.len() (1)");
  EXPECT_EQ(error_of([&] { i.set_valid_flags({true}); }), "valid_map.len() (1) != self.lhs_buffer.len() (2)");
  EXPECT_EQ(codes(i), (std::vector<std::uint8_t>{15, 9}));  // failed writes leave the codes alone
}

TEST(VePassLanes, BranchCodes) {
  // Declarations are tried in order and the first that accepts gives the id. 500 passes all three
  // and takes id 0, 50 takes id 1, and 5 takes id 2, written as two low one bits, 0b011 = 3. The
  // NaN comes out with code 0, so it counts as accepted by the first declaration.
  const std::vector<po::BranchDecl> decls = {
      {0, {po::InputCmp::Kind::GreaterOrEqual, po::PoValue::from_f32(100.0f)}},
      {1, {po::InputCmp::Kind::GreaterOrEqual, po::PoValue::from_f32(10.0f)}},
      {2, {po::InputCmp::Kind::GreaterOrEqual, po::PoValue::from_f32(0.0f)}},
  };
  const auto v = [](float x) { return po::PoValue::from_f32(x); };
  EXPECT_EQ(VePass::branch_codes(ctx(), {v(500), v(50), v(5), v(std::nanf(""))}, decls),
            (std::vector<std::uint8_t>{0, 1, 3, 0}));
  // A value no declaration accepts gets no code.
  EXPECT_EQ(VePass::branch_codes(ctx(), {v(-1), v(5)}, decls), (std::vector<std::uint8_t>{3}));
  // Id 4 is the last one that fits: four one bits fill the lane code, 0b1111 = 15. Id 5 would need
  // a fifth bit and is refused.
  const std::vector<po::BranchDecl> four = {{4, {}}};
  EXPECT_EQ(VePass::branch_codes(ctx(), {v(1)}, four), (std::vector<std::uint8_t>{15}));
  const std::vector<po::BranchDecl> five = {{5, {}}};
  EXPECT_EQ(error_of([&] { VePass::branch_codes(ctx(), {v(1)}, five); }), "invalid branch id");
}

// ---- operands ----

TEST(VePassOperands, TiledLoadsConstantsAndCache) {
  VePassState state;
  const RhsId vrf = rhs_id::Vrf{VrfId{1}};
  state.operands.emplace_back(vrf, f32_tensor(iota(8)));
  // A tile is a chunk size, a repeat count and a stride in chunks. {4, 2, 1} writes each chunk of
  // four twice; {2, 1, 2} keeps every second pair, 0 1 and 4 5. A list is applied from its last
  // tile to its first: {4, 2, 2} turns the eight values into 0 1 2 3 0 1 2 3, and {2, 2, 1} then
  // doubles each pair. The other order would bring in 4 and 5.
  auto load = [&](std::vector<po::Tile> tiles) { return VeRhs{VeRhs::Load{vrf, std::move(tiles)}}; };
  auto read = [&](std::size_t lanes, const VeRhs& rhs) {
    // The lane count is set before each read because it is the length the tiled operand must come
    // out at.
    state.lhs_buffer = f32_lanes(std::vector<float>(lanes));
    return std::get<std::vector<float>>(operand_values(state, rhs).values);
  };
  EXPECT_EQ(read(8, load({})), iota(8));
  EXPECT_EQ(read(16, load({{4, 2, 1}})), (std::vector<float>{0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7}));
  EXPECT_EQ(read(4, load({{2, 1, 2}})), (std::vector<float>{0, 1, 4, 5}));
  EXPECT_EQ(read(16, load({{2, 2, 1}, {4, 2, 2}})),
            (std::vector<float>{0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3}));
  // Eight values doubled by the tile make 16, which cannot fill 6 lanes.
  EXPECT_EQ(error_of([&] { read(6, load({{4, 2, 1}})); }),
            "self.env.len(6) == pass_v.po_evals().len(8) * multiplier(2) / stride(1)");
  // A zero in a tile is refused with an error, even over zero lanes, where the length rule has
  // nothing to compare and a division by the stride would remain.
  EXPECT_THROW(read(8, load({{0, 1, 1}})), npu::Error);
  EXPECT_THROW(read(0, load({{4, 0, 0}})), npu::Error);
  // An operand must be in the state before it is read. A key without an entry is an error that
  // names the key, not a read of zeros as with the missing cache below.
  EXPECT_EQ(error_of([&] { read(8, VeRhs{VeRhs::Load{rhs_id::BrLog{BrLogId{4}}, {}}}); }),
            "no element exists for BrLog { id: BrLogId(4) }");

  // A float constant stays float over integer lanes.
  state.lhs_buffer = i32_lanes({1, 2, 3});
  EXPECT_EQ(std::get<std::vector<float>>(operand_values(state, constant(1.5f)).values),
            (std::vector<float>{1.5f, 1.5f, 1.5f}));

  // Without a cache: zeros of the lane kind, and the read is recorded with the state.
  const VeRhs cached{VeRhs::Cached{7}};
  // The read succeeds before any cache has been written. It returns integer zeros because the
  // lanes are integers, and it leaves a pending record so that a later cache write can run the
  // pass again from this point.
  EXPECT_EQ(std::get<std::vector<std::int32_t>>(operand_values(state, cached).values),
            (std::vector<std::int32_t>{0, 0, 0}));
  ASSERT_TRUE(state.pending_cache.has_value());
  EXPECT_EQ(state.pending_cache->write_cache_filter, std::optional<std::uint64_t>(7));
  // The record holds the lanes as they were at the read; without them the steps after it could not
  // be repeated on the same input.
  EXPECT_EQ(state.pending_cache->state->lhs_buffer, state.lhs_buffer);
  state.cache = f32_tensor({9, 8, 7});
  // Once a cache is there its own type decides: floats come back although the lanes are still
  // integers.
  EXPECT_EQ(std::get<std::vector<float>>(operand_values(state, cached).values), (std::vector<float>{9, 8, 7}));
}

// ---- node steps ----

TEST(VePassNodeSteps, ElementOperationsOnSelectedLanes) {
  // Lanes 0 and 2 carry branch id 1, lane 1 id 0, lane 3 id 1 with the valid flag.
  const LhsBuffer in = f32_lanes({1, 2, 3, 4}, {1, 0, 1, 9});
  const BufferShape s = shape({}, {4}, 4);
  // Positions {1, 0} reverse the operands, so each selected lane becomes 10 - x: 1, 3 and 4 give
  // 9, 7 and 6. Lane 3 takes part because its code 9 is id 1 plus the flag, and lane 1 with id 0
  // stays 2.
  const VePassNode add = node(po::pass_op::Binary{po::BinOp::SubF, {1, 0}}, {branch(branch_ids({1}), constant(10))}, 6);
  EXPECT_EQ(floats(run_node(add, in, s)), (std::vector<float>{9, 2, 7, 6}));
  // The group looks at the flag alone, so lane 3 is the one multiplied, 4 * 10 = 40, though lanes
  // 0 and 2 share its branch id.
  const VePassNode by_group = node(po::pass_op::Binary{po::BinOp::MulF, {0, 1}}, {branch(group(1), constant(10))}, 6);
  EXPECT_EQ(floats(run_node(by_group, in, s)), (std::vector<float>{1, 2, 3, 40}));
  // A bitmap selects by lane position and ignores the codes: 0b0101 takes lanes 0 and 2. Positions
  // {0, 0} use the lane for both inputs, so 1 and 3 are doubled without an operand.
  const VePassNode bitmap = node(po::pass_op::Binary{po::BinOp::AddF, {0, 0}},
                                 {branch(po::ValidBranchIds{po::ValidBranchIds::ValidBitmap{0b0101}})}, 6);
  EXPECT_EQ(floats(run_node(bitmap, in, s)), (std::vector<float>{2, 2, 6, 4}));

  // Ids 0 and 1 together cover all four lanes, flagged or not. Positions {0, 1, 2} give lane * 2 +
  // 0.5, so the first lane becomes 2.5.
  VePassBranch fma = branch(branch_ids({0, 1}), constant(2));
  fma.operand2 = po::PoValue::from_f32(0.5f);
  EXPECT_EQ(floats(run_node(node(po::pass_op::Ternary{po::TernOp::FmaF, {0, 1, 2}}, {fma}, 10), in, s)),
            (std::vector<float>{2.5f, 4.5f, 6.5f, 8.5f}));

  VePassState state;
  state.lhs_buffer = in;
  state.shape = s;
  EXPECT_EQ(error_of([&] {
              VePass::evaluate_node(config(), state, node(po::pass_op::Binary{po::BinOp::AddF, {0}}, {}, 6));
            }),
            "position.len(1) == 2");
  // Position 2 names the second operand of a ternary operation, so a binary one refuses it.
  EXPECT_EQ(error_of([&] {
              VePass::evaluate_node(config(), state,
                                    node(po::pass_op::Binary{po::BinOp::AddF, {0, 2}}, {branch(branch_ids({0}))}, 6));
            }),
            "invalid position [0, 2]");
  // Both refusals leave the lanes as they were, which lets a caller report the error with the
  // input intact.
  EXPECT_EQ(state.lhs_buffer, in);
}

// A lane's branch id counts its low one bits from bit 0; bit 3 counts only above 0b0111 (1111 is
// id 4), else it is the group bit alone.
TEST(VePassNodeSteps, BranchIdsFromLaneCodes) {
  // The eight codes are the five ids without the flag and the flagged ids 0 to 2. There is no
  // flagged id 3: 0b1111 would be its pattern, and that is id 4.
  const LhsBuffer in = f32_lanes(std::vector<float>(8, 0.0f), {0b0000, 0b0001, 0b0011, 0b0111, 0b1000, 0b1001, 0b1011, 0b1111});
  const BufferShape s = shape({}, {8}, 8);
  // Each row adds 1 to the lanes of one id, starting from zeros, so the output is a map of the
  // selected lanes. Over the five rows each lane is hit exactly once.
  const struct {
    std::uint64_t id;
    std::vector<float> out;
  } rows[] = {
      {0, {1, 0, 0, 0, 1, 0, 0, 0}}, {1, {0, 1, 0, 0, 0, 1, 0, 0}}, {2, {0, 0, 1, 0, 0, 0, 1, 0}},
      {3, {0, 0, 0, 1, 0, 0, 0, 0}}, {4, {0, 0, 0, 0, 0, 0, 0, 1}},
  };
  for (const auto& r : rows) {
    const VePassNode add = node(po::pass_op::Binary{po::BinOp::AddF, {0, 1}}, {branch(branch_ids({r.id}), constant(1))}, 6);
    EXPECT_EQ(floats(run_node(add, in, s)), r.out) << "id " << r.id;
  }
  // 0b0010 has a one bit above a zero bit, so it is not an unbroken run from bit 0. It is refused
  // instead of being rounded to a nearby id.
  VePassState state;
  state.lhs_buffer = f32_lanes({0, 0}, {0b0010, 0});
  state.shape = shape({}, {2}, 2);
  EXPECT_EQ(error_of([&] {
              VePass::evaluate_node(config(), state,
                                    node(po::pass_op::Binary{po::BinOp::AddF, {0, 1}}, {branch(branch_ids({0}), constant(1))}, 6));
            }),
            "lane code 2 is no branch code");
}

TEST(VePassNodeSteps, HalfWidthCompactionAndConversions) {
  // 20 lanes at tail alignment W before a half-width ALU: lanes 0-3 and 8-11 remain.
  const VePassNode mul0 = node(po::pass_op::Binary{po::BinOp::MulF, {0, 1}}, {}, 13);
  // The first half of each full group of eight is kept. The last four of the 20 lanes do not fill
  // a group and are dropped, so 16 to 19 do not appear.
  EXPECT_EQ(floats(run_node(mul0, f32_lanes(iota(20)), shape({}, {20}, 8))),
            (std::vector<float>{0, 1, 2, 3, 8, 9, 10, 11}));
  // A concat never compacts, and an integer environment cannot be compacted.
  const VePassNode concat = node(po::pass_op::Concat{po::SplitConcatMode::Bypass}, {}, 13);
  EXPECT_EQ(run_node(concat, f32_lanes(iota(8)), shape({}, {8}, 8)).size(), 8u);
  VePassState state;
  state.lhs_buffer = i32_lanes({1, 2, 3, 4, 5, 6, 7, 8});
  state.shape = shape({}, {8}, 8);
  // Compaction reads the lanes as floats, so the kind check fails there, before the
  // multiplication, which selects no lane here anyway.
  EXPECT_EQ(error_of([&] { VePass::evaluate_node(config(), state, mul0); }), "cannot get f32_buffer. its i32");

  // With one integer bit, 30 fraction bits remain: 2^30 / 2^30 = 1.0 and -2^29 / 2^30 = -0.5. Both
  // fit a float exactly, so the way back below returns the same integers.
  const LhsBuffer fixed = run_node(node(po::pass_op::FxpToFp{1}), i32_lanes({1 << 30, -(1 << 29)}), shape({}, {2}, 2));
  EXPECT_EQ(fixed.kind(), LhsBuffer::Kind::F32);
  EXPECT_EQ(floats(fixed), (std::vector<float>{1.0f, -0.5f}));
  const LhsBuffer back = run_node(node(po::pass_op::FpToFxp{1}), fixed, shape({}, {2}, 2));
  EXPECT_EQ(ints(back), (std::vector<std::int32_t>{1 << 30, -(1 << 29)}));
  state.lhs_buffer = f32_lanes({1});
  EXPECT_EQ(error_of([&] { VePass::evaluate_node(config(), state, node(po::pass_op::FxpToFp{1})); }),
            "cannot get i32_buffer. its f32");
  // A width of 32 integer bits is out of range for a 32-bit value and is refused.
  EXPECT_THROW(VePass::evaluate_node(config(), state, node(po::pass_op::FpToFxp{32})), npu::Error);
}

TEST(VePassNodeSteps, Filter) {
  // Valid flags 1,0,1,1,0,1 (code 8 is id 0 with the flag).
  const LhsBuffer in = f32_lanes(iota(6, 1), {8, 0, 8, 8, 0, 8});
  const BufferShape s = shape({}, {6}, 6);
  // With a stride of 4 and no packing, each group of four lanes is filtered by itself and filled
  // up with zeros: 1 2 3 4 keeps 1 3 4 and one zero, and the short group 5 6 keeps 6 and three
  // zeros.
  EXPECT_EQ(floats(run_node(node(po::pass_op::Filter{4, false}, {branch(group(1))}), in, s)),
            (std::vector<float>{1, 3, 4, 0, 6, 0, 0, 0}));
  // The second argument packs the kept lanes of the whole stream together, so the group borders
  // and their padding disappear.
  EXPECT_EQ(floats(run_node(node(po::pass_op::Filter{4, true}, {branch(group(1))}), in, s)),
            (std::vector<float>{1, 3, 4, 6}));
  // The group bit can be 0 or 1, so group 2 matches no lane. The result is an empty buffer, not an
  // error.
  EXPECT_TRUE(run_node(node(po::pass_op::Filter{0, true}, {branch(group(2))}), in, s).lanes().empty());
  const LhsBuffer wide = f32_lanes(iota(12));
  // The bitmap covers one row of eight lanes and starts again in the next: 0b101 keeps lanes 0 and
  // 2 and then 8 and 10, with the last row only half full.
  EXPECT_EQ(floats(run_node(node(po::pass_op::Filter{0, true},
                                 {branch(po::ValidBranchIds{po::ValidBranchIds::ValidBitmap{0b101}})}),
                            wide, shape({}, {12}, 12))),
            (std::vector<float>{0, 2, 8, 10}));
  // A padding stride far beyond the stream is refused instead of allocated.
  VePassState state;
  // A stride of 2^40 would ask for that many padded lanes from a stream of six, so the refusal has
  // to come before the buffer is sized.
  state.lhs_buffer = in;
  state.shape = s;
  EXPECT_THROW(VePass::evaluate_node(config(), state, node(po::pass_op::Filter{std::uint64_t{1} << 40, false},
                                                           {branch(group(1))})),
               npu::Error);
}

TEST(VePassNodeSteps, SplitConcatLayouts) {
  // Buffering split, S = 6: a b c d, four padding lanes, e f, four padding lanes.
  EXPECT_EQ(floats(run_node(node(po::pass_op::Split{po::SplitConcatMode::Buffering}), f32_lanes(iota(6, 1)),
                            shape({}, {6}, 6))),
            (std::vector<float>{1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0}));
  // Bypass concat at half alignment: each group of 4 followed by 4 lanes with its first code.
  const LhsBuffer c = run_node(node(po::pass_op::Concat{po::SplitConcatMode::Bypass}),
                               f32_lanes(iota(8, 1), {1, 0, 0, 0, 3, 0, 0, 0}), shape({2}, {4}, 4));
  EXPECT_EQ(floats(c), (std::vector<float>{1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 0, 0, 0, 0}));
  // The padding lanes copy the code of the first lane in their group, 1 and 3, and not of its last
  // lane, which is 0. Their values are zero all the same, so a later step that selects by branch
  // also selects them.
  EXPECT_EQ(codes(c), (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 1, 1, 1, 3, 0, 0, 0, 3, 3, 3, 3}));
  // Buffering concat of full rows: 3 rows of W give 3H lanes and H padding; 2 rows give W lanes.
  EXPECT_EQ(run_node(node(po::pass_op::Concat{po::SplitConcatMode::Buffering}), f32_lanes(iota(24)), shape({3}, {8}, 8))
                .size(),
            16u);
  EXPECT_EQ(floats(run_node(node(po::pass_op::Concat{po::SplitConcatMode::Buffering}), f32_lanes(iota(16)),
                            shape({2}, {8}, 8))),
            (std::vector<float>{0, 1, 2, 3, 8, 9, 10, 11}));
  // One row: the first H lanes of each aligned group, padded to W.
  EXPECT_EQ(floats(run_node(node(po::pass_op::Concat{po::SplitConcatMode::Buffering}), f32_lanes(iota(8, 1)),
                            shape({}, {8}, 8))),
            (std::vector<float>{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST(VePassNodeSteps, GlobalReduce) {
  const BufferShape s = shape({}, {2}, 2);
  // The reduction ratio is 2 and the shape has two lanes, so four lanes make a group and lanes two
  // apart are added: 1 + 3 and 2 + 4. The fifth lane does not fill a group and is left out.
  const po::pass_op::GlobalReduce sum{po::GlobalReduceOp::GlobalReduceAddF, 2, false};
  EXPECT_EQ(floats(run_node(node(sum), f32_lanes({1, 2, 3, 4, 5}), s)), (std::vector<float>{4, 6}));
  po::pass_op::GlobalReduce broadcast = sum;
  broadcast.broadcast = true;
  // With broadcast the result is written back to each position it came from, so the stream keeps
  // its length.
  EXPECT_EQ(floats(run_node(node(broadcast), f32_lanes({1, 2, 3, 4}), s)), (std::vector<float>{4, 6, 4, 6}));

  VePassState state;
  // The first lanes of the two rows carry codes 1 and 3. Elements that are folded together must
  // have the same code, so the reduction stops instead of choosing one.
  state.lhs_buffer = f32_lanes({1, 2, 3, 4}, {1, 0, 3, 0});
  state.shape = s;
  EXPECT_EQ(error_of([&] { VePass::evaluate_node(config(), state, node(sum)); }), "id0 (RawId(1)) != id1 (RawId(3))");  // the ids' debug forms, as every reduction fold writes them
  EXPECT_THROW(VePass::evaluate_node(config(), state, node(po::pass_op::GlobalReduce{
                                                          po::GlobalReduceOp::GlobalReduceMaxI, 2, false})),
               npu::Error);

  // A reduction over one valid group waits for its partner; the partner reduces each group by
  // its own operation.
  state.lhs_buffer = f32_lanes({1, 2, 3, 4}, {0, 8, 0, 8});
  const LhsBuffer before = state.lhs_buffer;
  VePass::evaluate_node(config(), state, node(po::pass_op::GlobalReduce{po::GlobalReduceOp::GlobalReduceMaxF, 2, false},
                                              {branch(group(1))}));
  // The first half of the pair is just remembered; the lanes must stay unreduced because its
  // partner still needs the full stream.
  EXPECT_EQ(state.lhs_buffer, before);
  VePass::evaluate_node(config(), state, node(sum, {branch(group(0))}));
  // Group 0 is summed, 1 + 3 = 4, and group 1 takes its maximum, max(2, 4) = 4. Swapped operations
  // would give 3 and 6, so the equal results still tell them apart.
  EXPECT_EQ(floats(state.lhs_buffer), (std::vector<float>{4, 4}));
  // The pair is consumed: the next reduction over one group waits for a partner again.
  EXPECT_FALSE(state.pending_group_reduce.has_value());
  const LhsBuffer reduced = state.lhs_buffer;
  VePass::evaluate_node(config(), state, node(sum, {branch(group(1))}));
  // Had the earlier pair been left in the state, this node would have been taken as a partner and
  // would have reduced the lanes.
  EXPECT_EQ(state.lhs_buffer, reduced);
}

// The reduction ratio comes from the stored pass: a group size beyond 64 bits is an error with
// the system's text, not a panic.
TEST(VePassNodeSteps, GlobalReduceGroupOverflowIsAnError) {
  VePassState state;
  state.lhs_buffer = f32_lanes({1, 2, 3, 4});
  state.shape = shape({}, {2}, 2);
  // Two lanes times a ratio of 2^63 is 2^64, one more than 64 bits can hold. A wrapped product
  // would be a group of zero lanes.
  const auto huge = node(po::pass_op::GlobalReduce{po::GlobalReduceOp::GlobalReduceAddF, 1ull << 63, false});
  EXPECT_THROW(VePass::evaluate_node(config(), state, huge), npu::Error);
  EXPECT_EQ(error_of([&] { VePass::evaluate_node(config(), state, huge); }), "attempt to multiply with overflow");
}

// ---- local reduction ----

// A plain scalar model of a local reduction over an F32 stream (W = 8, H = 4): narrowing of a
// full-width tail, groups of H x V lanes, outer chunks of max(H, outer) lanes, each giving one row
// of max(H, inner) values folded from the op's identity over its pieces (pieces of inner lanes
// padded with 0.0; with inner 1, pieces of H lanes pre-reduced over runs of min(outer, H) lanes).
std::vector<float> local_reduce_reference(std::vector<float> x, std::uint64_t alignment, std::uint64_t v,
                                          std::uint64_t outer, std::uint64_t inner,
                                          const std::vector<po::LocalReduceOp>& ops) {
  constexpr std::uint64_t kW = 8, kH = 4;
  // Keeps the first four of each eight lanes, as the half-width units do. A trailing piece shorter
  // than eight is dropped with the loop condition.
  if (alignment == kW) {
    std::vector<float> narrowed;
    for (std::size_t g = 0; g + kW <= x.size(); g += kW) narrowed.insert(narrowed.end(), x.begin() + g, x.begin() + g + kH);
    x = narrowed;
  }
  // An outer size below 4 still uses chunks of four lanes and an inner size below 4 still gives
  // rows of four. With outer 8 and inner 2, a group of 16 lanes gives two rows of four values per
  // operation.
  const std::uint64_t group = kH * v, chunk = std::max(kH, outer), width = std::max(kH, inner);
  std::vector<float> out;
  // Rows come out by group, then by operation, then by chunk. This order is part of what the test
  // compares, so the loops cannot be exchanged.
  for (std::size_t k = 0; k + group <= x.size(); k += group) {
    for (po::LocalReduceOp op : ops) {
      // Each operation starts from a value that leaves its first element unchanged: 0 for a sum,
      // the lowest finite float for a maximum and the largest for a minimum.
      float identity = 0.0f;
      std::function<float(float, float)> f = [](float a, float b) { return a + b; };
      if (op == po::LocalReduceOp::LocalReduceMaxF) {
        identity = std::numeric_limits<float>::lowest();
        f = [](float a, float b) { return std::max(a, b); };
      } else if (op == po::LocalReduceOp::LocalReduceMinF) {
        identity = std::numeric_limits<float>::max();
        f = [](float a, float b) { return std::min(a, b); };
      }
      for (std::size_t c = k; c + chunk <= k + group; c += chunk) {
        std::vector<float> row(width, identity);
        const std::uint64_t piece = inner == 1 ? kH : inner;
        for (std::size_t p = c; p + piece <= c + chunk; p += piece) {
          // A piece of fewer than four lanes is padded with 0.0, not with the identity, and the
          // padding is folded in. For a minimum with inner 2 the last two values of the row
          // therefore end at 0, not at the largest float.
          std::vector<float> values(width, 0.0f);
          if (inner == 1) {
            // With outer 2 the piece x0 to x3 becomes f(x0, x1), f(x2, x3) and two identities. The
            // outer size must not be 0 when inner is 1, since the number of runs is 4 divided by
            // this one; the table below keeps to that.
            const std::uint64_t run = std::min(outer, kH);
            std::fill(values.begin(), values.end(), identity);
            for (std::uint64_t r = 0; r < kH / run; ++r) {
              float acc = identity;
              for (std::uint64_t i = 0; i < run; ++i) acc = f(acc, x[p + r * run + i]);
              values[r] = acc;
            }
          } else {
            for (std::uint64_t i = 0; i < inner; ++i) values[i] = x[p + i];
          }
          for (std::size_t i = 0; i < width; ++i) row[i] = f(row[i], values[i]);
        }
        out.insert(out.end(), row.begin(), row.end());
      }
    }
  }
  return out;
}

TEST(VePassNodeSteps, LocalReduceMatchesAScalarReference) {
  using Op = po::LocalReduceOp;
  // The constant seed makes a failing row come back with the same numbers on the next run.
  std::mt19937 rng(27);
  const struct {
    std::uint64_t alignment, v, outer, inner;
    std::vector<Op> ops;
  } rows[] = {
      {4, 4, 4, 4, {Op::LocalReduceMaxF}},
      {4, 4, 8, 2, {Op::LocalReduceMinF}},
      {8, 2, 8, 8, {Op::LocalReduceAddF}},
      {4, 6, 12, 4, {Op::LocalReduceMaxF, Op::LocalReduceAddF, Op::LocalReduceMinF}},
      {8, 3, 0, 4, {Op::LocalReduceMinF, Op::LocalReduceMaxF}},
      {4, 4, 2, 1, {Op::LocalReduceMaxF}},
      {4, 4, 4, 1, {Op::LocalReduceMinF}},
      {4, 2, 4, 1, {Op::LocalReduceAddF}},
      {4, 2, 1, 1, {Op::LocalReduceAddF, Op::LocalReduceMaxF}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "alignment " << row.alignment << " V " << row.v << " outer " << row.outer
                                    << " inner " << row.inner);
    // Whole number values keep every sum exact whatever the order of additions; 3 groups and a
    // trailing partial one that the reduction leaves out.
    std::uniform_int_distribution<int> value(-60, 60);
    // With V 4 and alignment 4 this is 52 lanes: three groups of 16 and four left over. With V 2
    // and alignment 8 it is 56, narrowed to 28, which is three groups of 8 and again four left
    // over.
    const std::size_t lanes = 3 * row.v * row.alignment + row.alignment;
    std::vector<float> x(lanes);
    // Multiples of 0.5 between -30 and 30 are exact in single precision, and so are sums of this
    // few of them.
    for (auto& e : x) e = static_cast<float>(value(rng)) * 0.5f;
    const BufferShape s = shape(std::vector<std::uint64_t>{row.v}, {row.alignment}, row.alignment);
    const po::pass_op::LocalReduce lr{row.ops, row.outer, row.inner, false, po::StoreMode::Blocking};
    const LhsBuffer out = run_node(node(lr), f32_lanes(x), s);
    const std::vector<float> expected = local_reduce_reference(x, row.alignment, row.v, row.outer, row.inner, row.ops);
    EXPECT_EQ(floats(out), expected);
    // The reduced lanes are new ones, so their codes start again at 0.
    EXPECT_EQ(codes(out), std::vector<std::uint8_t>(expected.size(), 0));
    // Stored in blocking mode, the rows still replace the stream (the stored layout needs an
    // outer stride).
    po::pass_op::LocalReduce stored = lr;
    stored.store = true;
    // An outer size of 0 works for an unstored reduction, as checked above, but the stored form
    // needs a stride and must refuse it.
    if (row.outer != 0) {
      EXPECT_EQ(floats(run_node(node(stored), f32_lanes(x), s)), expected);
    } else {
      VePassState state;
      state.lhs_buffer = f32_lanes(x);
      state.shape = s;
      EXPECT_EQ(error_of([&] { VePass::evaluate_node(config(), state, node(stored)); }),
                "reduction_outer_stride must not be 0");
    }
  }
}

TEST(VePassNodeSteps, LocalReduceStoreModesNarrowingAndRefusals) {
  using Op = po::LocalReduceOp;
  const BufferShape full = shape({2}, {8}, 8);
  const std::vector<float> x = iota(16, 1.0f);
  // The store flag is set here and also holds for the copy made below, so both modes are run as
  // storing reductions.
  const po::pass_op::LocalReduce max{{Op::LocalReduceMaxF}, 4, 4, true, po::StoreMode::Snoop};
  // Snoop keeps the (narrowed) stream as it is.
  EXPECT_EQ(floats(run_node(node(max), f32_lanes(x), full)), (std::vector<float>{1, 2, 3, 4, 9, 10, 11, 12}));
  // On the half-width reduction ALU the stream is narrowed once, not twice.
  po::pass_op::LocalReduce blocking = max;
  // The two narrowed rows 1 2 3 4 and 9 10 11 12 form one outer chunk of eight, and their maximum
  // is the second row. Narrowing twice would leave 1 2 3 4 alone, so the expected value tells the
  // cases apart.
  blocking.store_mode = po::StoreMode::Blocking;
  blocking.reduction_outer_stride = 8;
  EXPECT_EQ(floats(run_node(node(blocking, {}, 24), f32_lanes(x), full)), (std::vector<float>{9, 10, 11, 12}));
  EXPECT_EQ(floats(run_node(node(blocking), f32_lanes(x), full)), (std::vector<float>{9, 10, 11, 12}));

  VePassState state;
  state.shape = shape({2}, {4}, 4);
  const struct {
    po::pass_op::LocalReduce op;
    LhsBuffer lanes;
    std::string error;
  } refusals[] = {
      {{{Op::LocalReduceMaxI}, 4, 4, false, po::StoreMode::Blocking}, f32_lanes(iota(8)), "not f32"},
      {{{Op::LocalReduceAddFxpSat}, 4, 4, false, po::StoreMode::Blocking}, f32_lanes(iota(8)), "not f32"},
      {{{Op::LocalReduceMinI}, 4, 4, false, po::StoreMode::Blocking}, f32_lanes(iota(8)), "not f32"},
      {{{Op::LocalReduceMaxF}, 4, 4, false, po::StoreMode::Blocking}, i32_lanes({1, 2, 3, 4, 5, 6, 7, 8}),
       "cannot get f32_buffer. its i32"},
      // The pre-reduction of inner stride 1 needs runs that divide H.
      {{{Op::LocalReduceMaxF}, 3, 1, false, po::StoreMode::Blocking}, f32_lanes(iota(8)),
       "access half width 4 is not a multiple of chunk size 3"},
      {{{Op::LocalReduceMaxF}, 4, 0, false, po::StoreMode::Blocking}, f32_lanes(iota(8)),
       "chunks cannot have a size of zero"},
  };
  for (const auto& row : refusals) {
    // The lanes are set again for each row because the last rejected row must not decide the input
    // of the next, and one row needs integer lanes.
    state.lhs_buffer = row.lanes;
    EXPECT_EQ(error_of([&] { VePass::evaluate_node(config(), state, node(row.op)); }), row.error);
  }
  // An empty in-slice volume gives groups of no lanes.
  state.shape = shape({0}, {4}, 4);
  // The group size is four lanes times the in-slice volume, here 4 * 0 = 0. It must be refused
  // because a loop over groups of no lanes would not move forward.
  state.lhs_buffer = f32_lanes(iota(8));
  EXPECT_EQ(error_of([&] { VePass::evaluate_node(config(), state, node(blocking)); }), "chunks cannot have a size of zero");
}

// ---- driver ----

VePass sram_pass(BufferShape s, std::vector<VePassNode> nodes) {
  VePass p;
  p.input_shape = ve_lhs_input::SramLhs{std::move(s)};
  p.nodes = std::move(nodes);
  return p;
}

TEST(VePassDriver, BranchCodesAndValidFlags) {
  VePass pass = sram_pass(shape({}, {6}, 6), {});
  // The incoming codes are all 5, so the zeros afterwards show that the driver writes fresh codes
  // even for a pass that declares no branches.
  VePassState state = pass.initial_state(f32_lanes(iota(6), {5, 5, 5, 5, 5, 5}));
  VePass::evaluate(config(), state, pass);
  EXPECT_EQ(codes(state.lhs_buffer), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(floats(state.lhs_buffer), iota(6));  // no nodes: lanes untouched

  // The valid flag changes after each run of two lanes, starting with clear: 0 0, 8 8, 0 0. The
  // last run may end with the stream.
  pass.aug_branch = aug_branch::WithCount{2};
  pass.write_branch = BrLogId{3};
  state = pass.initial_state(f32_lanes(iota(6)));
  VePass::evaluate(config(), state, pass);
  EXPECT_EQ(codes(state.lhs_buffer), (std::vector<std::uint8_t>{0, 0, 8, 8, 0, 0}));
  // The log keeps the codes with the flag included, under the id given in the pass, so a later
  // pass can take them over without deriving them again.
  ASSERT_NE(state.branch_log(BrLogId{3}), nullptr);
  EXPECT_EQ(*state.branch_log(BrLogId{3}), (std::vector<std::uint8_t>{0, 0, 8, 8, 0, 0}));

  // Read back from the log, with declarations in another pass.
  VePass reader = sram_pass(shape({}, {6}, 6), {});
  reader.gen_branch = gen_branch::WithLog{BrLogId{3}};
  VePassState next = reader.initial_state(f32_lanes(iota(6)));
  // A new state starts without the logs of the earlier one, so they have to be carried over by
  // hand before the reader runs.
  next.branch_logs = state.branch_logs;
  VePass::evaluate(config(), next, reader);
  EXPECT_EQ(codes(next.lhs_buffer), (std::vector<std::uint8_t>{0, 0, 8, 8, 0, 0}));
  reader.gen_branch = gen_branch::WithLog{BrLogId{4}};
  next = reader.initial_state(f32_lanes(iota(6)));
  // A log that was not written raises npu::Panic, not the npu::Error of the node steps. A caller
  // that catches just the latter does not handle it.
  EXPECT_THROW(VePass::evaluate(config(), next, reader), npu::Panic);

  // From accumulator rows behind a bypass split the runs are one lane long, and the split is
  // skipped.
  VePass vacc = pass;
  vacc.input_shape = ve_lhs_input::VaccLhs{false, shape({}, {6}, 6)};
  vacc.nodes = {node(po::pass_op::Split{po::SplitConcatMode::Bypass})};
  state = vacc.initial_state(f32_lanes(iota(6)));
  VePass::evaluate(config(), state, vacc);
  EXPECT_EQ(codes(state.lhs_buffer), (std::vector<std::uint8_t>{0, 8, 0, 8, 0, 8}));
  // A split that ran would have changed the layout; the unchanged shape shows that it was skipped,
  // besides the codes.
  EXPECT_EQ(state.shape, shape({}, {6}, 6));

  // A run length of zero could not move through the lanes and ends in a panic too.
  pass.aug_branch = aug_branch::WithCount{0};
  state = pass.initial_state(f32_lanes(iota(6)));
  EXPECT_THROW(VePass::evaluate(config(), state, pass), npu::Panic);

  VePass decls = sram_pass(shape({}, {3}, 3), {});
  // Lane value 0 fails ">= 1" and gets no code, so two codes meet three lanes and the write is
  // refused. If it went ahead, the codes would shift to the wrong lanes. With 1, 1 and 2 each lane
  // is accepted as id 1.
  decls.gen_branch = gen_branch::WithBranchDecls{{{1, {po::InputCmp::Kind::GreaterOrEqual, po::PoValue::from_f32(1)}}}};
  state = decls.initial_state(f32_lanes({0, 1, 2}));
  EXPECT_EQ(error_of([&] { VePass::evaluate(config(), state, decls); }), "self.len() (3) != branch_ids.len() (2)");
  state = decls.initial_state(f32_lanes({1, 1, 2}));
  VePass::evaluate(config(), state, decls);
  EXPECT_EQ(codes(state.lhs_buffer), (std::vector<std::uint8_t>{1, 1, 1}));
}

TEST(VePassDriver, RunsNodesAndTracksTheLayout) {
  // Scale every lane, then split into rows: the layout follows each node.
  VePass pass = sram_pass(shape({}, {16}, 16),
                          {node(po::pass_op::Binary{po::BinOp::MulF, {0, 1}}, {branch(branch_ids({0}), constant(2))}, 6),
                           node(po::pass_op::Split{po::SplitConcatMode::Bypass})});
  VePassState state = pass.initial_state(f32_lanes(iota(16)));
  VePass::evaluate(config(), state, pass);
  EXPECT_EQ(floats(state.lhs_buffer)[15], 30.0f);
  // evaluate and get_output_shape find the layout separately, one while it runs the nodes and one
  // from the pass alone, so this line keeps the two in step.
  EXPECT_EQ(state.shape, pass.get_output_shape(config()));
  EXPECT_TRUE(state.node_stack.empty());

  // One lane fewer than the shape's 16 is refused; the layout is not shortened to fit the lanes.
  state = pass.initial_state(f32_lanes(iota(15)));
  EXPECT_EQ(error_of([&] { VePass::evaluate(config(), state, pass); }), "invalid input length(15 != 16)");
}

TEST(VePassDriver, CacheWriteRerunsAnEarlierCachedRead) {
  // The first node adds the cache before it exists (zeros); the write then runs it again with
  // the cache, so every lane ends doubled.
  VePass pass = sram_pass(shape({}, {4}, 4),
                          {node(po::pass_op::Binary{po::BinOp::AddF, {0, 1}},
                                {branch(branch_ids({0}), VeRhs{VeRhs::Cached{}})}, 6),
                           node(po::pass_op::WriteCache{})});
  VePassState state = pass.initial_state(f32_lanes({1, 2, 3, 4}));
  VePass::evaluate(config(), state, pass);
  // On the first run the cached read gives zeros and the lanes stay 1 to 4, which is what gets
  // cached. The second run starts from the recorded lanes and adds that cache: 4 + 4 = 8.
  EXPECT_EQ(floats(state.lhs_buffer), (std::vector<float>{2, 4, 6, 8}));
  // The record must be gone after the second run, or a later cache write would run the same nodes
  // once more.
  EXPECT_FALSE(state.pending_cache.has_value());
}

}  // namespace
}  // namespace npu_ir::tu_ops::vantorin

namespace npu_ir::tu_ops::vantorin {
namespace {

TEST(VePassDriver, ValidFlagsFromTheOriginalShape) {
  // "W" of 6 elements tiled by 4 into two tiles: 8 lanes, the last two padding.
  auto w = [](std::int64_t stride, std::uint64_t size) { return AxisTagSize(AxisTag::label_stride("W", stride), size); };
  BufferShape tiled;
  tiled.in_slice_shape.inner = {w(4, 2)};
  tiled.tail_shape.inner = {w(1, 4)};
  tiled.tail_shape_alignment = 4;
  VePass pass = sram_pass(shape({}, {8}, 8), {});
  pass.aug_branch = aug_branch::WithValid{tiled, nc::TaggedShape({AxisTagSize(AxisTag::label("W"), 6)})};
  // The incoming codes of 1 are replaced as well: the first six lanes end as 8, which is id 0 with
  // the flag, and the padding lanes as 0.
  VePassState state = pass.initial_state(f32_lanes(iota(8), {1, 1, 1, 1, 1, 1, 1, 1}));
  VePass::evaluate(config(), state, pass);
  EXPECT_EQ(codes(state.lhs_buffer), (std::vector<std::uint8_t>{8, 8, 8, 8, 8, 8, 0, 0}));

  // The flags are made for the tiled shape, 2 * 4 = 8 lanes, so seven lanes are refused instead of
  // losing the last flag.
  state = pass.initial_state(f32_lanes(iota(7)));
  EXPECT_EQ(error_of([&] { VePass::evaluate(config(), state, pass); }), "valid_map.len() (8) != self.lhs_buffer.len() (7)");
}

}  // namespace
}  // namespace npu_ir::tu_ops::vantorin
