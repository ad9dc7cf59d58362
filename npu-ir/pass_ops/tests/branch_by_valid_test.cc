// Branches by validity: a pass whose elements take branch 1 inside the original tensor and 0 in
// the padding of its buffer layout.
#include <gtest/gtest.h>

#include <functional>

#include "npu_config/config.h"
#include "npu_ir/pass_ops/evaluate.h"
#include "npu_utils/testing.h"

namespace npu_ir::pass_ops {
namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::AxisTagSize;
using npu_ir_common::BufferShape;
using npu_ir_common::TaggedShape;

// One piece of the W axis: `size` steps that lie `stride` elements apart.
AxisTagSize w(std::int64_t stride, std::uint64_t size) { return {AxisTag::label_stride("W", stride), size}; }

// "W" of `original` elements tiled by 4 into two tiles: 8 buffer positions.
branch_by_position::WithValid tiled_w(std::uint64_t original) {
  // The slice axis steps by 4 and the tail axis by 1, so slice t and tail position i hold element
  // 4 * t + i. With 6 original elements, t = 1 and i = 2 give 6, the first padding position.
  return {BufferShape{TaggedShape(), TaggedShape({w(4, 2)}), TaggedShape({w(1, 4)}), 4},
          TaggedShape({AxisTagSize(AxisTag::label("W"), original)})};
}

// One pass that adds 100 on branch 1, with its branches by validity.
PassOps add_on_valid(const branch_by_position::WithValid& valid) {
  Branch b;
  // Elements with id 0 match no branch of the node and keep their value.
  b.valid_ids = {1};
  b.operand = RhsValue::constant(PoValue::from_i32(100));
  Pass p;
  p.nodes = {PassNode{std::nullopt, pass_op::Binary{BinOp::AddFxp, {0, 1}, false}, {b}}};
  p.branch_by_position = valid;
  PassOps ops;
  // The declaration gives id 0 to each input value, so an id of 1 can come only from
  // `branch_by_position`.
  ops.branches = {BranchDecl{0, InputCmp{InputCmp::Kind::True, PoValue{}}}};
  ops.input_alloc_types = {RhsAllocType::automatic()};
  ops.passes = {p};
  return ops;
}

std::vector<PoValue> iota(std::size_t n) {
  std::vector<PoValue> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(PoValue::from_i32(static_cast<std::int32_t>(i)));
  return out;
}

BufferShape stream(std::uint64_t n) {
  return BufferShape{TaggedShape(), TaggedShape(), TaggedShape({AxisTagSize(AxisTag(), n)}), 0};
}

using npu_utils::testing::error_of;

TEST(PassBranchesByValid, ValidElementsTakeBranchOne) {
  const auto ctx = ArithContext::from_config(npu_config::vantorin());
  const auto out = calculate(ctx, add_on_valid(tiled_w(6)), {iota(8)}, {stream(8)});
  std::vector<std::int32_t> values;
  for (const auto& v : out) values.push_back(v.to_i32());
  // Positions 0 to 5 gain 100; 6 and 7 are padding and pass through unchanged.
  EXPECT_EQ(values, (std::vector<std::int32_t>{100, 101, 102, 103, 104, 105, 6, 7}));
}

TEST(PassBranchesByValid, Refusals) {
  const auto vantorin = ArithContext::from_config(npu_config::vantorin());
  const auto ostrel = ArithContext::from_config(npu_config::ostrel());
  auto bad_stride = tiled_w(6);
  // Stride 2 leaves no axis with stride 1, while the volume stays 2 * 4 = 8, so it is not the
  // length check that refuses this layout.
  bad_stride.input_shape.tail_shape.inner[0] = w(2, 4);
  // The layout covers 8 positions, so a stream of 4 cannot be matched to it.
  EXPECT_EQ(error_of([&] { calculate(vantorin, add_on_valid(tiled_w(6)), {iota(4)}, {stream(4)}); }),
            "valid_map.len() (8) != self.env.len() (4)");
  EXPECT_EQ(error_of([&] { calculate(ostrel, add_on_valid(tiled_w(6)), {iota(8)}, {stream(8)}); }),
            "not supported in ostrel");
  EXPECT_EQ(error_of([&] { calculate(vantorin, add_on_valid(bad_stride), {iota(8)}, {stream(8)}); }),
            "minimum stride should be 1");
}

}  // namespace
}  // namespace npu_ir::pass_ops
