// Vector-engine pass evaluation: lane buffers, operand gathering, branch codes, valid flags, the
// node steps and the driver that runs them.
#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "npu_alu/float_operations.h"
#include "npu_config/config.h"
#include "npu_ir/pass_ops/ve_pass.h"
#include "npu_ir/pass_ops/ve_pass_state.h"
#include "npu_ir/pass_ops/values.h"
#include "npu_utils/error.h"
#include "npu_utils/overloaded.h"
#include "npu_utils/text.h"

#include "npu_ir/tu_ops/valid_count_generator.h"

namespace npu_ir::tu_ops::vantorin {

namespace {

namespace nc = npu_ir_common;
namespace po = npu_ir::pass_ops;
using npu_utils::Overloaded;

// Runs one vector-engine pass over a stream of lanes, each a 32-bit value with an id byte that
// holds a branch code and a valid bit. The driver first sets the codes, then the valid bits, then
// takes nodes from a stack whose back is the next to run. For each node a step object rewrites the
// lanes in the shared state, and the driver then derives the next shape from the old one. Operands
// are expanded to stream length, and a read of a cache that does not exist yet yields zeros and
// saves the state. The later cache write hands that saved state back, so the nodes from the read
// onwards run a second time with real values.
constexpr std::string_view kNotF32 = "cannot get f32_buffer. its i32";
constexpr std::string_view kNotI32 = "cannot get i32_buffer. its f32";
constexpr std::string_view kReducedConcat = "buffering concat on an input with reduced tail shape is not allowed";
// Bit 3 of a lane id. ValidGroup selection and the per-group choice in GlobalReduce test this bit,
// while the branch code sits in the same byte, so code that writes one must keep the other in
// mind.
constexpr std::uint8_t kValidBit = 0x08;

using npu::fail;
// Lane counts and strides come from the stored pass record: an overflow is an npu::Error.
using npu_utils::fail_checked;

// The most lanes a node may make: a hostile record gets an error, not a huge allocation.
constexpr std::uint64_t kMaxLanes = std::uint64_t{1} << 28;

// Called before output is built, on a size computed with checked multiplication, so that an
// oversized result ends in an error and not in an allocation.
void check_lane_count(std::uint64_t n) {
  if (n > kMaxLanes) {
    fail("a stream of " + std::to_string(n) + " lanes exceeds the evaluation limit of " + std::to_string(kMaxLanes));
  }
}

// The branch id a code byte stands for; none for a byte that is no branch code.
std::optional<std::uint64_t> decode_branch_id(std::uint8_t code) {
  // Codes 8, 9 and 11 are 0, 1 and 3 with the valid bit set and give the same ids. Code 15 decodes
  // to id 4, and gaps such as 2 or 5 have no id, which makes ValidBranch selection fail.
  switch (code) {
    case 0: case 8: return 0;
    case 1: case 9: return 1;
    case 3: case 11: return 2;
    case 7: return 3;
    case 15: return 4;
    default: return std::nullopt;
  }
}

// Sets as many low bits as the id says: id 0 gives 0, id 2 gives (1 << 2) - 1 = 3, and id 4 gives
// 15. The limit of five ids matches what decode_branch_id can read back.
std::uint8_t thermometer_code(std::uint64_t id) {
  if (id >= 5) fail("invalid branch id");
  return static_cast<std::uint8_t>((1u << id) - 1);
}

template <class T>
std::vector<T> tensor_values(const nc::Tensor& tensor) {
  return tensor.view<T>().to_vec();
}

// The lanes of an F32 environment after keeping the first H lanes of every complete W-group.
std::vector<VeLane> half_width_lanes(const std::vector<VeLane>& lanes, std::uint64_t w, std::uint64_t h) {
  // A zero width would keep the loop below from advancing. With w = 8, h = 4 and 20 lanes, lanes
  // 0-3 and 8-11 are kept and the incomplete last group is dropped. The copy relies on h being no
  // larger than w.
  if (w == 0) fail("the vector engine access width is 0");
  std::vector<VeLane> out;
  for (std::size_t g = 0; g + w <= lanes.size(); g += w) out.insert(out.end(), lanes.begin() + g, lanes.begin() + g + h);
  return out;
}

// Padding has value 0, but its id still takes part in later branch and group selection, so callers
// choose the id on purpose.
VeLane padding_lane(std::uint8_t id) { return VeLane{id, 0}; }

// Which lanes a branch applies to.
bool selects(const po::ValidBranchIds& valid, const VeLane& lane, std::size_t position, std::uint64_t w) {
  // The ValidBranch and ValidGroup forms look at the lane's id, whereas the bitmap form looks at
  // its position alone. With w = 8, position 10 tests bit 2 of the bitmap.
  return std::visit(
      Overloaded{
          [&](const po::ValidBranchIds::ValidBranch& b) {
            const auto id = decode_branch_id(lane.id);
            if (!id) fail("lane code " + std::to_string(lane.id) + " is no branch code");
            return std::find(b.ids.begin(), b.ids.end(), *id) != b.ids.end();
          },
          [&](const po::ValidBranchIds::ValidGroup& g) { return ((lane.id & kValidBit) != 0 ? 1u : 0u) == g.id; },
          [&](const po::ValidBranchIds::ValidBitmap& b) {
            if (w == 0 || w > 8) fail("a lane bitmap needs an access width of 1 to 8 lanes");
            return ((b.bitmap >> (position % w)) & 1u) != 0;
          },
      },
      valid.inner);
}

po::PoValue lane_value(LhsBuffer::Kind kind, std::uint32_t bits) {
  return kind == LhsBuffer::Kind::F32 ? po::PoValue::from_f32(std::bit_cast<float>(bits))
                                      : po::PoValue::from_i32(static_cast<std::int32_t>(bits));
}

// The index is not checked here, so the operand must have a value for each lane position that is
// read.
po::PoValue rhs_value(const RhsBuffer& rhs, std::size_t i) {
  return std::visit(
      Overloaded{
          [&](const std::vector<float>& v) { return po::PoValue::from_f32(v[i]); },
          [&](const std::vector<std::int32_t>& v) { return po::PoValue::from_i32(v[i]); },
      },
      rhs.values);
}

// The 32 bits a result stores in a lane of `kind`: the result must be of the lane kind.
std::uint32_t store_bits(LhsBuffer::Kind kind, const po::PoEval& result) {
  // Reads the value out in the lane kind and keeps its raw bits, the inverse of lane_value.
  const po::PoValue& v = result.value();
  if (kind == LhsBuffer::Kind::F32) return std::bit_cast<std::uint32_t>(v.to_f32());
  return static_cast<std::uint32_t>(v.to_i32());
}

// The evaluation of one node, with the configuration's widths at hand.
class NodeStep {
 public:
  // Holds references to the state and the node, so both must outlive the step, and changes to the
  // lanes land directly in the caller's state.
  NodeStep(const npu_config::Config& config, VePassState& state, const VePassNode& node)
      : config_(config), ctx_(po::ArithContext::from_config(config)), state_(state), node_(node) {}

  // Prepares the lanes, dispatches to the step for the node's operation and returns a state only
  // when the driver must go back to an earlier node. It neither pops the node nor updates the
  // shape: steps read state_.shape as the node's input shape.
  std::optional<VePassState> run() {
    const bool is_concat = std::holds_alternative<po::pass_op::Concat>(node_.pass_op);
    const bool reads_missing_cache = !state_.cache && std::any_of(node_.branches.begin(), node_.branches.end(), [](const auto& b) {
      return b.operand && std::holds_alternative<VeRhs::Cached>(b.operand->inner);
    });
    // A cached read before the cache exists records the state as the node found it, so that
    // the cache write can run the node again.
    std::optional<VePassState> entry;
    // Copied before the narrowing below. The copy still has this node on top of its stack and the
    // lanes at full width, so a second run narrows them once, just as the first did.
    if (reads_missing_cache) entry = state_;
    // A local reduction narrows the stream itself; narrowing here as well would drop half of it.
    const bool narrows_itself = std::holds_alternative<po::pass_op::LocalReduce>(node_.pass_op);
    // Concat is left out because its own step decides from the tail alignment how many lanes of a
    // group to keep. The narrowing goes through f32_buffer, so an integer stream fails here.
    if (!is_concat && !narrows_itself && state_.shape.tail_shape_alignment == ctx_.access_width &&
        node_.uses_half_width()) {
      state_.lhs_buffer.set_f32_buffer(half_width_lanes(state_.lhs_buffer.f32_buffer(), ctx_.access_width,
                                                        ctx_.half_width));
    }
    // The call resolves by operation type, so adding an alternative to pass_op means adding a
    // matching step overload.
    std::optional<VePassState> replacement = std::visit([&](const auto& op) { return step(op); }, node_.pass_op);
    // operand_values has already saved a state, but one taken after the narrowing. Replacing it
    // with the entry copy makes the rerun start from the untouched input.
    if (entry && state_.pending_cache) state_.pending_cache->state = npu_utils::Box<VePassState>(std::move(*entry));
    return replacement;
  }

 private:
  LhsBuffer& env() { return state_.lhs_buffer; }

  // Applies f(lane value, operand row) to every lane each branch selects; `operands` gives a
  // branch's operand list or none.
  template <class F>
  void for_selected_lanes(F&& f) {
    // Works on a copy that is written back at the end, so an error in a branch leaves the state's
    // lanes unchanged. Branches run in order on the same copy: if two select one lane, the second
    // computes from the first one's result. Ids do not change here, so selection is not affected
    // by earlier branches.
    const LhsBuffer::Kind kind = env().kind();
    std::vector<VeLane> lanes = env().lanes();
    for (const auto& branch : node_.branches) {
      std::optional<RhsBuffer> operand;
      // Expanded once per branch, before its lanes are visited. This call may also record a
      // pending cache in the state, even if the branch then selects no lane.
      if (branch.operand) operand = operand_values(state_, *branch.operand);
      for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (!selects(branch.valid_branch_ids, lanes[i], i, ctx_.access_width)) continue;
        const po::PoEval result = f(branch, po::PoEval(lane_value(kind, lanes[i].value)), operand, i);
        lanes[i].value = store_bits(kind, result);
      }
    }
    state_.lhs_buffer = LhsBuffer(kind, std::move(lanes));
  }

  // The source that a position entry names: 0 the lane, 1 the branch operand, 2 the scalar.
  static po::PoEval source(std::uint64_t which, const VePassBranch& branch, const po::PoEval& lane,
                           const std::optional<RhsBuffer>& operand, std::size_t i,
                           const std::vector<std::uint64_t>& position) {
    // Lets an operation reorder or repeat its inputs. For a binary operation, position [1, 0]
    // passes the operand first and the lane second, and [0, 0] passes the lane twice.
    switch (which) {
      case 0: return lane;
      case 1:
        if (!operand) fail("a branch without an operand");
        return po::PoEval(rhs_value(*operand, i));
      case 2:
        if (!branch.operand2) fail("a branch without a second operand");
        return po::PoEval(*branch.operand2);
      default: break;
    }
    fail("invalid position " + npu_utils::debug_string(position));
  }

  // Run before lanes are touched, since the steps index the position list without a bounds check.
  // With count 2 an entry of 2 is refused, so a binary operation cannot name the scalar operand.
  static void check_positions(const std::vector<std::uint64_t>& position, std::size_t count) {
    if (position.size() != count) {
      fail("position.len(" + std::to_string(position.size()) + ") == " + std::to_string(count));
    }
    for (std::uint64_t p : position) {
      if (p >= count) fail("invalid position " + npu_utils::debug_string(position));
    }
  }

  std::optional<VePassState> step(const po::pass_op::Binary& op) {
    check_positions(op.position, 2);
    for_selected_lanes([&](const VePassBranch& b, const po::PoEval& lane, const std::optional<RhsBuffer>& rhs,
                           std::size_t i) {
      return po::binary_op(ctx_, op.op, source(op.position[0], b, lane, rhs, i, op.position),
                           source(op.position[1], b, lane, rhs, i, op.position));
    });
    return std::nullopt;
  }

  std::optional<VePassState> step(const po::pass_op::Ternary& op) {
    check_positions(op.position, 3);
    for_selected_lanes([&](const VePassBranch& b, const po::PoEval& lane, const std::optional<RhsBuffer>& rhs,
                           std::size_t i) {
      return po::ternary_op(ctx_, op.op, source(op.position[0], b, lane, rhs, i, op.position),
                            source(op.position[1], b, lane, rhs, i, op.position),
                            source(op.position[2], b, lane, rhs, i, op.position));
    });
    return std::nullopt;
  }

  std::optional<VePassState> step(const po::pass_op::Unary& op) {
    // Called for its kind check alone; the returned lanes are not used.
    env().f32_buffer();  // the unary operations are float operations
    for_selected_lanes([&](const VePassBranch&, const po::PoEval& lane, const std::optional<RhsBuffer>& rhs,
                           std::size_t i) {
      // A branch operand takes the place of the lane: the function is applied to the operand value
      // and the result overwrites what the lane held.
      const po::PoEval x = rhs ? po::PoEval(rhs_value(*rhs, i)) : lane;
      return po::PoEval(po::PoValue::from_f32(po::unary_op_f32(ctx_, op.op, x.to_f32())));
    });
    return std::nullopt;
  }

  // Stores the current lanes as a tensor and leaves the stream itself as it is. Without a pending
  // read the pass simply goes on. With one, the saved state is returned with the cache filled in.
  std::optional<VePassState> step(const po::pass_op::WriteCache&) {
    const bool f32 = env().kind() == LhsBuffer::Kind::F32;
    nc::Tensor cache = nc::Tensor::create(nc::TensorShape(state_.shape),
                                          f32 ? nc::ElementType::float32() : nc::ElementType::new_int32(1.0),
                                          nc::Buffer());
    // The tensor is created with an empty buffer and filled here without a size check, so the
    // lanes must already match state_.shape.
    cache.set_buffer_unchecked(env().into_buffer());
    if (!state_.pending_cache) {
      state_.cache = std::move(cache);
      return std::nullopt;
    }
    // An earlier node read the cache before it existed: run again from that node with the cache.
    VePassState again = std::move(*state_.pending_cache->state);
    again.cache = std::move(cache);
    // With the pending entry cleared and the cache present, the second run takes the plain path
    // above, which keeps the replay from looping.
    again.pending_cache.reset();
    return again;
  }

  // Converts the whole stream, whatever the node's branches say, and switches the lane kind to
  // F32. Ids are kept. The steps that ask for f32_buffer work only after such a change when the
  // stream began as integers.
  std::optional<VePassState> step(const po::pass_op::FxpToFp& op) {
    if (op.int_width >= 32) fail("int_width(" + std::to_string(op.int_width) + ") must be below 32");
    std::vector<VeLane> lanes = env().i32_buffer();
    for (auto& l : lanes) {
      l.value = std::bit_cast<std::uint32_t>(
          npu_alu::fixed_to_float(static_cast<std::int32_t>(l.value), op.int_width, ctx_.vantorin));
    }
    state_.lhs_buffer = LhsBuffer(LhsBuffer::Kind::F32, std::move(lanes));
    return std::nullopt;
  }

  std::optional<VePassState> step(const po::pass_op::FpToFxp& op) {
    if (op.int_width >= 32) fail("int_width(" + std::to_string(op.int_width) + ") must be below 32");
    std::vector<VeLane> lanes = env().f32_buffer();
    for (auto& l : lanes) {
      l.value = static_cast<std::uint32_t>(npu_alu::float_to_fixed(std::bit_cast<float>(l.value), op.int_width));
    }
    // A new buffer is built because set_f32_buffer cannot change the kind. From here on the
    // float-only steps fail until the lanes are converted back.
    state_.lhs_buffer = LhsBuffer(LhsBuffer::Kind::I32, std::move(lanes));
    return std::nullopt;
  }

  // Drops the lanes a branch does not select. Branches are chained, each filtering what the one
  // before left, so a lane must pass them all. Without reduce, each chunk is filled back up to its
  // full length; with reduce, the survivors are simply joined.
  std::optional<VePassState> step(const po::pass_op::Filter& op) {
    std::vector<VeLane> lanes = env().lanes();
    for (const auto& branch : node_.branches) {
      const std::size_t chunk = op.compaction_stride != 0 ? op.compaction_stride : lanes.size();
      // The padded size is the lane count rounded up to whole chunks: 10 lanes with a stride of 4
      // give 3 chunks and 12 lanes. The test for empty lanes also avoids a division by zero, since
      // a stride of 0 makes the chunk as long as the stream.
      if (!op.reduce && !lanes.empty()) check_lane_count(fail_checked::mul<std::uint64_t>((lanes.size() + chunk - 1) / chunk, chunk));
      std::vector<VeLane> out;
      for (std::size_t start = 0; start < lanes.size(); start += chunk) {
        const std::size_t end = std::min(start + chunk, lanes.size());
        std::size_t kept = 0;
        for (std::size_t i = start; i < end; ++i) {
          // The position restarts in each chunk, so a bitmap is applied from its first bit at
          // every chunk start.
          if (!selects(branch.valid_branch_ids, lanes[i], i - start, ctx_.access_width)) continue;
          out.push_back(lanes[i]);
          ++kept;
        }
        // Survivors move to the front of the chunk and zero lanes with id 0 follow. A chunk of 4
        // with two survivors becomes those two and two padding lanes.
        if (!op.reduce) out.insert(out.end(), chunk - kept, padding_lane(0));
      }
      lanes = std::move(out);
    }
    state_.lhs_buffer = LhsBuffer(env().kind(), std::move(lanes));
    return std::nullopt;
  }

  // Has no effect on the lanes; the driver still takes the node's output shape.
  std::optional<VePassState> step(const po::pass_op::WriteVrf&) { return std::nullopt; }

  // In the buffering mode, puts h zero lanes after each run of up to h lanes. Runs do not cross a
  // slice boundary.
  std::optional<VePassState> step(const po::pass_op::Split& op) {
    if (op.mode == po::SplitConcatMode::Bypass) return std::nullopt;
    const std::vector<VeLane>& lanes = env().f32_buffer();
    const std::uint64_t s = state_.shape.slice_volume(), h = ctx_.half_width;
    if (s == 0 || h == 0) fail("a buffering split needs a non-empty slice and access width");
    // An upper bound: each run holds at least one lane and adds h more, so the output is at most
    // lanes * (1 + h), which is no more than lanes * 2h for h of 1 or above.
    check_lane_count(fail_checked::mul<std::uint64_t>(lanes.size(), 2 * h));
    std::vector<VeLane> out;
    for (std::size_t start = 0; start < lanes.size(); start += s) {
      const std::size_t slice_end = std::min<std::size_t>(start + s, lanes.size());
      for (std::size_t g = start; g < slice_end; g += h) {
        // A short run at the end of a slice is not filled up to h. With s = 6 and h = 4 a slice
        // gives 4 + 4 and then 2 + 4 lanes, 14 in total.
        out.insert(out.end(), lanes.begin() + g, lanes.begin() + std::min<std::size_t>(g + h, slice_end));
        out.insert(out.end(), h, padding_lane(0));
      }
    }
    env().set_f32_buffer(std::move(out));
    return std::nullopt;
  }

  // Widens or repacks groups of lanes depending on the tail alignment a. Bypass leaves full-width
  // groups alone and pads half-width ones; the buffering mode treats a single in-slice group and
  // several groups differently.
  std::optional<VePassState> step(const po::pass_op::Concat& op) {
    const std::uint64_t w = ctx_.access_width, h = ctx_.half_width;
    const std::uint64_t a = state_.shape.tail_shape_alignment;
    std::vector<VeLane> out;
    if (op.mode == po::SplitConcatMode::Bypass) {
      if (a == w) return std::nullopt;
      if (a != h || h == 0) fail(std::string(kReducedConcat));
      const std::vector<VeLane>& lanes = env().f32_buffer();
      for (std::size_t g = 0; g + h <= lanes.size(); g += h) {
        out.insert(out.end(), lanes.begin() + g, lanes.begin() + g + h);
        // The padding takes the id of the group's first lane, so the added half falls under the
        // same branch and valid group. With h = 4, 8 lanes become 16.
        out.insert(out.end(), h, padding_lane(lanes[g].id));
      }
      env().set_f32_buffer(std::move(out));
      return std::nullopt;
    }
    const std::uint64_t v = state_.shape.in_slice_shape.volume(), t = state_.shape.tail_shape.volume();
    const std::vector<VeLane>& lanes = env().f32_buffer();
    // Both loops below step by a, so zero would keep them from ending.
    if (a == 0) fail("a buffering concat needs a tail alignment");
    if (v == 1) {
      // One group per slice: keep at most h of its a lanes and fill up to w. With w = 8 and h = 4,
      // a = 8 keeps 4 and adds 4, while a = 2 keeps 2 and adds 6.
      const std::uint64_t keep = std::min(a, h);
      // Needed before the unsigned w - keep below, which would otherwise wrap to a huge count.
      if (keep > w) fail("a buffering concat keeps more lanes than the access width");
      for (std::size_t g = 0; g + a <= lanes.size(); g += a) {
        out.insert(out.end(), lanes.begin() + g, lanes.begin() + g + keep);
        out.insert(out.end(), w - keep, padding_lane(lanes[g].id));
      }
    } else if (t == h || t == w) {
      const std::uint64_t s = state_.shape.slice_volume();
      if (lanes.empty()) fail("a buffering concat of an empty stream");
      // Each group contributes h lanes, so a smaller a would make the copy run into the next group
      // or past the end.
      if (a < h || s == 0) fail("a buffering concat needs groups of at least half the access width");
      const std::uint8_t first = lanes.front().id;
      // An odd number of groups gets one more half so that halves pair up. With s = 24, a = 8, v =
      // 3 and h = 4, three groups give 12 lanes and the padding makes 16.
      const std::uint64_t pad = v % 2 == 1 ? h : 0;
      for (std::size_t start = 0; start + s <= lanes.size(); start += s) {
        for (std::size_t g = start; g + a <= start + s; g += a) out.insert(out.end(), lanes.begin() + g, lanes.begin() + g + h);
        // The id comes from the first lane of the whole stream, not from the first lane of this
        // slice.
        out.insert(out.end(), pad, padding_lane(first));
      }
    } else {
      fail(std::string(kReducedConcat));
    }
    env().set_f32_buffer(std::move(out));
    return std::nullopt;
  }

  // Folds reduction_ratio consecutive rows of one slice each into a single row. When the first
  // branch selects a valid group, two nodes work together: the first only stores its group and
  // operation, and the second performs both reductions in one sweep.
  std::optional<VePassState> step(const po::pass_op::GlobalReduce& op) {
    // Operation per valid group: a first reduction over one group waits for its partner.
    std::vector<std::pair<std::uint64_t, po::GlobalReduceOp>> table;
    if (!node_.branches.empty()) {
      if (const auto* g = std::get_if<po::ValidBranchIds::ValidGroup>(&node_.branches.front().valid_branch_ids.inner)) {
        if (!state_.pending_group_reduce) {
          state_.pending_group_reduce = std::make_pair(g->id, op.op);
          // The lanes stay as they are here, and the driver moves on to the node that completes
          // the pair.
          return std::nullopt;
        }
        table.push_back(*state_.pending_group_reduce);
        table.emplace_back(g->id, op.op);
        // The pair is consumed: a later group reduction starts a new pair.
        state_.pending_group_reduce.reset();
      }
    }
    // Picks the operation by the lane's valid bit. With stored entries (0, A) and (1, B), id 3
    // uses A and id 11 uses B. An empty table, or a group without an entry, falls back to this
    // node's operation.
    auto op_of = [&](std::uint8_t id) {
      const std::uint64_t group = (id & kValidBit) != 0 ? 1 : 0;
      po::GlobalReduceOp found = op.op;
      for (const auto& [key, value] : table) {
        if (key == group) found = value;  // a later entry for the same group wins
      }
      return found;
    };
    const LhsBuffer::Kind kind = env().kind();
    const std::uint64_t s = state_.shape.slice_volume();
    const std::uint64_t group = fail_checked::mul<std::uint64_t>(op.reduction_ratio, s);
    // Catches a zero ratio as well as an empty slice, either of which would stop the loop below
    // from advancing. Lanes after the last complete group are dropped.
    if (group == 0) fail("chunks cannot have a size of zero");
    const std::vector<VeLane>& lanes = env().lanes();
    std::vector<VeLane> out;
    for (std::size_t start = 0; start + group <= lanes.size(); start += group) {
      // The first row supplies the ids; its values are replaced by the identity and folded in
      // again at r = 0, so each row counts once.
      std::vector<VeLane> acc(lanes.begin() + start, lanes.begin() + start + s);
      for (auto& lane : acc) {
        const po::PoValue identity = po::global_reduce_identity(op_of(lane.id));
        // The identity's raw bits are stored without conversion, so a mismatch of kinds would be
        // read as a wrong number.
        if ((identity.is_f32()) != (kind == LhsBuffer::Kind::F32)) {
          fail("global reduction " + std::string(npu_utils::enum_name(op_of(lane.id))) + " does not fit " +
               (kind == LhsBuffer::Kind::F32 ? "f32" : "i32") + " lanes");
        }
        lane.value = identity.bits();
      }
      for (std::uint64_t r = 0; r < op.reduction_ratio; ++r) {
        const std::size_t base = start + r * s;
        for (std::size_t i = 0; i < s; ++i) {
          const VeLane& x = lanes[base + i];
          // The id selects the operation and one id is kept for the result, so lanes at the same
          // place in each row must agree. With ratio 2 and s = 4, lane 1 is folded with lane 5.
          if (acc[i].id != x.id) {
            fail(po::id_mismatch_text(po::RawId{acc[i].id}, po::RawId{x.id}));
          }
          const po::PoEval combined = po::global_reduce_op(ctx_, op_of(x.id), po::PoEval(lane_value(kind, acc[i].value)),
                                                           po::PoEval(lane_value(kind, x.value)));
          acc[i].value = store_bits(kind, combined);
        }
      }
      // Broadcast repeats the reduced row once per input row, which keeps the stream length of the
      // complete groups.
      const std::uint64_t copies = op.broadcast ? op.reduction_ratio : 1;
      for (std::uint64_t c = 0; c < copies; ++c) out.insert(out.end(), acc.begin(), acc.end());
    }
    state_.lhs_buffer = LhsBuffer(kind, std::move(out));
    return std::nullopt;
  }

  // Reduces each group of h lanes times the in-slice volume with one or more float operations.
  // Results are gathered per group first and then joined, and the store mode decides whether they
  // replace the stream.
  std::optional<VePassState> step(const po::pass_op::LocalReduce& op) {
    const std::uint64_t h = ctx_.half_width;
    const std::uint64_t group = fail_checked::mul<std::uint64_t>(h, state_.shape.in_slice_shape.volume());
    if (state_.shape.tail_shape_alignment == ctx_.access_width) {
      env().set_f32_buffer(half_width_lanes(env().f32_buffer(), ctx_.access_width, h));
    }
    for (po::LocalReduceOp o : op.ops) {
      if (po::result_type(o) != po::PoType::Float32) fail("not f32");
    }
    // reduced[k]: the rows of every op for group k, in op order.
    std::vector<std::vector<VeLane>> reduced;
    if (!op.ops.empty()) {
      const std::vector<VeLane>& lanes = env().f32_buffer();
      // Also proves h to be non-zero, which the division in the lane estimate below relies on.
      if (group == 0) fail("chunks cannot have a size of zero");
      const std::uint64_t rows = std::max(h, op.reduction_inner_stride);
      check_lane_count(fail_checked::mul<std::uint64_t>(
          fail_checked::mul<std::uint64_t>(lanes.size() / std::max(h, op.reduction_outer_stride), rows), op.ops.size()));
      // Sized by complete groups, so a partial group at the end yields no rows.
      reduced.resize(lanes.size() / group);
      std::vector<po::PoEval> values(group);
      // Operations are the outer loop, yet rows land in per-group lists. Two operations over two
      // groups therefore come out as group 0 with both operations, then group 1 with both.
      for (po::LocalReduceOp o : op.ops) {
        for (std::size_t k = 0; k < reduced.size(); ++k) {
          for (std::size_t i = 0; i < group; ++i) values[i] = po::PoEval(lane_value(LhsBuffer::Kind::F32, lanes[k * group + i].value));
          for (const po::PoEval& v : po::local_reduce_group(ctx_, o, values, op.reduction_outer_stride,
                                                            op.reduction_inner_stride)) {
            // Reduced rows begin with id 0: branch codes and valid bits of the input are not
            // carried over.
            reduced[k].push_back(VeLane{0, store_bits(LhsBuffer::Kind::F32, v)});
          }
        }
      }
    }
    if (op.store) {
      // The shape is computed just to check that one of its three parts has an acc_row axis; it is
      // not kept.
      const nc::BufferShape stored = local_reduce_output_shape(config_, state_.shape, op.ops.size(),
                                                               op.reduction_outer_stride, op.reduction_inner_stride);
      bool has_acc_row = false;
      for (const auto* part : {&stored.partitioning_shape, &stored.in_slice_shape, &stored.tail_shape}) {
        has_acc_row = has_acc_row || npu_ir_common::acc_row_position(part->inner).has_value();
      }
      if (!has_acc_row) fail("stored accumulator rows have no acc_row axis");
      // Snoop leaves the stream as the reduction's input, after the narrowing above, and the
      // reduced rows do not enter it.
      if (op.store_mode == po::StoreMode::Snoop) return std::nullopt;
    }
    std::vector<VeLane> out;
    for (auto& rows : reduced) out.insert(out.end(), rows.begin(), rows.end());
    env().set_f32_buffer(std::move(out));
    return std::nullopt;
  }

  const npu_config::Config& config_;
  po::ArithContext ctx_;
  VePassState& state_;
  const VePassNode& node_;
};

}  // namespace

// ---- lane buffers ----

LhsBuffer LhsBuffer::from_tensor(const nc::Tensor& tensor) {
  std::vector<VeLane> lanes;
  const nc::ElementKind kind = tensor.element_type().kind();
  if (kind == nc::ElementKind::Float32) {
    // Lanes start with id 0; the driver overwrites the codes before a node runs.
    for (float v : tensor_values<float>(tensor)) lanes.push_back({0, std::bit_cast<std::uint32_t>(v)});
    return LhsBuffer(Kind::F32, std::move(lanes));
  }
  if (kind == nc::ElementKind::Int32) {
    for (std::int32_t v : tensor_values<std::int32_t>(tensor)) lanes.push_back({0, static_cast<std::uint32_t>(v)});
    return LhsBuffer(Kind::I32, std::move(lanes));
  }
  fail("unsupported type(" + npu_utils::debug_string(tensor.element_type()) + ") for LhsBuffer");
}

// Doubles as the kind check for float-only steps. The reference points into the buffer, so it must
// not be used after the lanes are replaced.
const std::vector<VeLane>& LhsBuffer::f32_buffer() const {
  if (kind_ != Kind::F32) fail(std::string(kNotF32));
  return lanes_;
}

const std::vector<VeLane>& LhsBuffer::i32_buffer() const {
  if (kind_ != Kind::I32) fail(std::string(kNotI32));
  return lanes_;
}

// The number of lanes may change, the kind may not.
void LhsBuffer::set_f32_buffer(std::vector<VeLane> lanes) {
  if (kind_ != Kind::F32) fail("cannot set f32 buffer to i32 buffer");
  lanes_ = std::move(lanes);
}

// Replaces the whole id byte, valid bit included, which is why the driver calls it before
// set_valid_flags.
void LhsBuffer::set_branch_ids(const std::vector<std::uint8_t>& codes) {
  if (codes.size() != lanes_.size()) {
    fail("self.len() (" + std::to_string(lanes_.size()) + ") != branch_ids.len() (" + std::to_string(codes.size()) + ")");
  }
  for (std::size_t i = 0; i < codes.size(); ++i) lanes_[i].id = codes[i];
}

void LhsBuffer::set_valid_flags(const std::vector<bool>& valid) {
  if (valid.size() != lanes_.size()) {
    fail("valid_map.len() (" + std::to_string(valid.size()) + ") != self.lhs_buffer.len() (" +
         std::to_string(lanes_.size()) + ")");
  }
  for (std::size_t i = 0; i < valid.size(); ++i) {
    // Changes bit 3 alone and keeps the code: code 3 becomes 11 when valid and returns to 3 when
    // cleared.
    lanes_[i].id = static_cast<std::uint8_t>(valid[i] ? (lanes_[i].id | kValidBit) : (lanes_[i].id & ~kValidBit));
  }
}

// Writes each value as four bytes, lowest first, so 0x11223344 is stored as 44 33 22 11. Ids are
// left out, and the buffer keeps its lanes despite the name.
nc::Buffer LhsBuffer::into_buffer() const {
  std::vector<std::uint8_t> bytes(lanes_.size() * 4);
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(lanes_[i].value >> (8 * b));
  }
  return nc::Buffer::from_slice<std::uint8_t>(bytes);
}

RhsBuffer RhsBuffer::from_tensor(const nc::Tensor& tensor) {
  const nc::ElementKind kind = tensor.element_type().kind();
  if (kind == nc::ElementKind::Float32) return RhsBuffer{tensor_values<float>(tensor)};
  if (kind == nc::ElementKind::Int32) return RhsBuffer{tensor_values<std::int32_t>(tensor)};
  fail("unsupported type(" + npu_utils::debug_string(tensor.element_type()) + ") for RhsBuffer");
}

std::size_t RhsBuffer::size() const {
  return std::visit([](const auto& v) { return v.size(); }, values);
}

// ---- state ----

const std::vector<std::uint8_t>* VePassState::branch_log(const BrLogId& id) const {
  for (const auto& [key, codes] : branch_logs) {
    if (key == id) return &codes;
  }
  return nullptr;
}

const nc::Tensor& VePassState::operand(const RhsId& id) const {
  for (const auto& [key, tensor] : operands) {
    if (key == id) return tensor;
  }
  fail("no element exists for " + npu_utils::debug_string(id));
}

// ---- operands ----

namespace {

// The positions that a tiled read visits over n values: levels from the chunk sizes, each
// repeated `tiles` times and stepped by `stride`.
std::vector<std::uint64_t> tiled_positions(std::uint64_t n, const std::vector<po::Tile>& tiles, std::uint64_t expected) {
  std::vector<std::uint64_t> sizes;
  std::uint64_t previous = 1;
  for (const auto& t : tiles) {
    if (t.chunk_size == 0) fail("a tile chunk_size must not be 0");
    // Each level counts how many smaller chunks fit in the next larger one, so tiles are expected
    // in order of growing chunk size.
    sizes.push_back(t.chunk_size / previous);
    previous = t.chunk_size;
  }
  sizes.push_back(n / previous);
  std::reverse(sizes.begin(), sizes.end());
  struct Axis {
    std::uint64_t size, stride;
  };
  std::vector<Axis> axes(sizes.size());
  std::uint64_t stride = 1;
  for (std::size_t i = sizes.size(); i-- > 0;) {
    axes[i] = {sizes[i], stride};
    // A level of size 0 is treated as 1 here so that the outer strides stay non-zero; it still
    // makes the volume 0 further down.
    stride = fail_checked::mul<std::uint64_t>(stride, std::max<std::uint64_t>(sizes[i], 1));
  }
  std::size_t p = sizes.size() - 1;
  for (const auto& t : tiles) {
    // The repeat axis has stride 0, so it revisits the same values. It goes just outside the chunk
    // it repeats, and the axis outside that one is then stepped.
    axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(p), Axis{t.tiles, 0});
    Axis& stepped = axes[p - 1];
    stepped.stride = fail_checked::mul<std::uint64_t>(stepped.stride, t.stride);
    // Rounds up, because stepping starts at 0: 3 chunks with stride 2 visit chunks 0 and 2. The
    // division relies on operand_values having refused a zero stride.
    stepped.size = stepped.size / t.stride + (stepped.size % t.stride != 0 ? 1 : 0);
    --p;
  }
  std::uint64_t volume = 1;
  for (const auto& a : axes) volume = fail_checked::mul<std::uint64_t>(volume, a.size);
  // Checked before the reserve, so the list cannot grow longer than the stream.
  if (volume != expected) {
    fail("the tiles read " + std::to_string(volume) + " values where the stream has " + std::to_string(expected));
  }
  std::vector<std::uint64_t> out;
  out.reserve(volume);
  std::vector<std::uint64_t> index(axes.size(), 0);
  for (std::uint64_t k = 0; k < volume; ++k) {
    std::uint64_t offset = 0;
    for (std::size_t d = 0; d < axes.size(); ++d) offset += index[d] * axes[d].stride;
    if (offset >= n) fail("a tiled read reaches past the operand's " + std::to_string(n) + " values");
    out.push_back(offset);
    // The last axis moves fastest; one that reaches its size returns to 0 and carries into the
    // axis before it.
    for (std::size_t d = axes.size(); d-- > 0;) {
      if (++index[d] < axes[d].size) break;
      index[d] = 0;
    }
  }
  return out;
}

}  // namespace

// Produces the operand as values in lane order. Constants and loads have one value per lane; a
// cached read takes the cache tensor as it is or, while there is none, zeros of the stream's kind.
RhsBuffer operand_values(VePassState& state, const VeRhs& rhs) {
  const std::size_t lanes = state.lhs_buffer.size();
  const bool f32_env = state.lhs_buffer.kind() == LhsBuffer::Kind::F32;
  return std::visit(
      Overloaded{
          [&](const VeRhs::Const& c) {
            if (c.v.is_f32()) return RhsBuffer{std::vector<float>(lanes, c.v.to_f32())};
            return RhsBuffer{std::vector<std::int32_t>(lanes, c.v.to_i32())};
          },
          [&](const VeRhs::Cached& c) {
            if (state.cache) return RhsBuffer::from_tensor(*state.cache);
            // Copies the whole state, node stack included, so that WriteCache can resume from
            // here. The zeros returned below merely let the nodes in between run until the cache
            // is written.
            VePassState::PendingCache pending{c.write_cache_filter, npu_utils::Box<VePassState>(state)};
            state.pending_cache = std::move(pending);
            if (f32_env) return RhsBuffer{std::vector<float>(lanes, 0.0f)};
            return RhsBuffer{std::vector<std::int32_t>(lanes, 0)};
          },
          [&](const VeRhs::Load& l) {
            const RhsBuffer source = RhsBuffer::from_tensor(state.operand(l.id));
            const std::uint64_t n = source.size();
            std::uint64_t multiplier = 1, stride = 1;
            for (const auto& t : l.tiles) {
              multiplier = fail_checked::mul<std::uint64_t>(multiplier, t.tiles);
              stride = fail_checked::mul<std::uint64_t>(stride, t.stride);
            }
            if (stride == 0) fail("a tile stride must not be 0");
            // A length test before positions are built: 8 values repeated twice with stride 1 give
            // 16 lanes. The division rounds down, so tiled_positions checks the exact volume
            // again.
            if (fail_checked::mul<std::uint64_t>(n, multiplier) / stride != lanes) {
              fail("self.env.len(" + std::to_string(lanes) + ") == pass_v.po_evals().len(" + std::to_string(n) +
                   ") * multiplier(" + std::to_string(multiplier) + ") / stride(" + std::to_string(stride) + ")");
            }
            const std::vector<std::uint64_t> positions = tiled_positions(n, l.tiles, lanes);
            return std::visit(
                [&](const auto& values) {
                  std::remove_cvref_t<decltype(values)> out;
                  out.reserve(positions.size());
                  for (std::uint64_t p : positions) out.push_back(values[p]);
                  return RhsBuffer{std::move(out)};
                },
                source.values);
          },
      },
      rhs.inner);
}

// ---- driver ----

std::vector<std::uint8_t> VePass::branch_codes(const po::ArithContext& ctx, const std::vector<po::PoValue>& values,
                                               const std::vector<po::BranchDecl>& decls) {
  std::vector<std::uint8_t> codes;
  codes.reserve(values.size());
  for (const auto& v : values) {
    // A NaN gets code 0 without consulting the declarations.
    if (v.is_f32() && std::isnan(v.to_f32())) {
      codes.push_back(0);
      continue;
    }
    // A value that matches no declaration adds no code, so the result comes out shorter than the
    // input and set_branch_ids then reports the length mismatch.
    if (auto id = po::branch_of(ctx, decls, v)) codes.push_back(thermometer_code(*id));
  }
  return codes;
}

VePassState VePass::initial_state(LhsBuffer lanes) const {
  VePassState state;
  state.lhs_buffer = std::move(lanes);
  state.shape = sram_input_shape();
  // Stored in reverse, so that back() is the first node and finishing a node is a pop from the
  // end.
  state.node_stack.assign(nodes.rbegin(), nodes.rend());
  return state;
}

// Runs a single node without popping it or updating the shape; the caller does both when no
// replacement state comes back.
std::optional<VePassState> VePass::evaluate_node(const npu_config::Config& config, VePassState& state,
                                                 const VePassNode& node) {
  return NodeStep(config, state, node).run();
}

void VePass::evaluate(const npu_config::Config& config, VePassState& state, const VePass& pass) {
  const po::ArithContext ctx = po::ArithContext::from_config(config);
  LhsBuffer& env = state.lhs_buffer;
  const std::size_t n = env.size();

  // Branch codes.
  std::vector<std::uint8_t> codes = std::visit(
      Overloaded{
          [&](const gen_branch::WithNone&) { return std::vector<std::uint8_t>(n, 0); },
          [&](const gen_branch::WithLog& log) {
            const auto* logged = state.branch_log(log.read_branch);
            if (!logged) throw npu::Panic("no branch log " + npu_utils::debug_string(log.read_branch));
            return *logged;
          },
          [&](const gen_branch::WithBranchDecls& d) {
            std::vector<po::PoValue> values;
            values.reserve(n);
            for (const auto& lane : env.lanes()) values.push_back(lane_value(env.kind(), lane.value));
            return branch_codes(ctx, values, d.branch_decls);
          },
      },
      pass.gen_branch);
  env.set_branch_ids(codes);

  // Valid flags.
  const bool from_vacc = std::holds_alternative<ve_lhs_input::VaccLhs>(pass.input_shape);
  std::visit(Overloaded{
                 [&](const aug_branch::WithNone&) {},
                 [&](const aug_branch::WithCount& wc) {
                   std::uint64_t c = wc.group_size;
                   if (from_vacc && !state.node_stack.empty()) {
                     const auto* split = std::get_if<po::pass_op::Split>(&state.node_stack.back().pass_op);
                     // Peeks at the first node, so this must happen before that node is popped
                     // below. A group size of 8 becomes 4, and a size of 1 becomes 0 and is
                     // refused by the next check.
                     if (split && split->mode == po::SplitConcatMode::Bypass) c /= 2;
                   }
                   if (c == 0) throw npu::Panic("a valid-flag group size of 0");
                   const std::uint64_t period = fail_checked::mul<std::uint64_t>(c, 2);
                   std::vector<bool> valid(n);
                   // The first c lanes of each period are cleared and the next c are set: with c =
                   // 4, lanes 0-3 are clear, 4-7 set and 8-11 clear again.
                   for (std::size_t i = 0; i < n; ++i) valid[i] = i % period >= c;
                   env.set_valid_flags(valid);
                 },
                 [&](const aug_branch::WithValid& wv) {
                   const auto generator = ValidCountGenerator::create(wv.input_shape, wv.original_shape, config);
                   std::vector<bool> valid;
                   for (auto it = generator.valid_iter(); it.has_next();) {
                     if (valid.size() > n) break;  // the length check below reports it
                     valid.push_back(it.next());
                   }
                   if (valid.size() != n) {
                     fail("valid_map.len() (" + std::to_string(generator.valid_iter().end()) +
                          ") != self.lhs_buffer.len() (" + std::to_string(n) + ")");
                   }
                   env.set_valid_flags(valid);
                 },
             },
             pass.aug_branch);

  // The program.
  const std::uint64_t volume = state.shape.buffer_volume();
  if (n != volume) fail("invalid input length(" + std::to_string(n) + " != " + std::to_string(volume) + ")");
  // Starts without a cache, so a value left from an earlier evaluation on this state cannot serve
  // a read in this one.
  state.cache.reset();
  // With this input form the first node is dropped without being run, and the shape is not
  // advanced for it.
  if (from_vacc && !state.node_stack.empty()) state.node_stack.pop_back();
  while (!state.node_stack.empty()) {
    // A copy, so the node does not depend on the stack while its step changes the state.
    const VePassNode node = state.node_stack.back();
    if (auto replacement = evaluate_node(config, state, node)) {
      // The replacement brings its own stack with the cache-reading node on top, so nothing is
      // popped and its saved shape is used as it is.
      state = std::move(*replacement);
      continue;
    }
    // Computed after the step, which needs the input shape, and before the pop.
    state.shape = node.output_shape(config, state.shape);
    state.node_stack.pop_back();
  }
  if (pass.write_branch) {
    std::vector<std::uint8_t> logged;
    logged.reserve(state.lhs_buffer.size());
    // Logs the ids as the program left them, with valid bits and padding lanes included.
    for (const auto& lane : state.lhs_buffer.lanes()) logged.push_back(lane.id);
    auto& logs = state.branch_logs;
    auto it = std::find_if(logs.begin(), logs.end(), [&](const auto& e) { return e.first == *pass.write_branch; });
    // Overwrites an existing log, so the lookup in branch_log, which stops at the first match,
    // finds the newest codes.
    if (it != logs.end()) it->second = std::move(logged);
    else logs.emplace_back(*pass.write_branch, std::move(logged));
  }
}

void VePass::evaluate(VePassState& state, const VePass& pass) { evaluate(npu_config::global_config(), state, pass); }

}  // namespace npu_ir::tu_ops::vantorin
