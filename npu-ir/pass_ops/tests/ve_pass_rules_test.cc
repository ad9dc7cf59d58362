// Vector-engine pass node rules and the stage's derived values: layouts, element types, the
// half-width predicate, operand identity and the output buffer type.
#include "npu_ir/pass_ops/ve_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "npu_config/config.h"
#include "npu_utils/compact.h"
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
using nc::ElementType;

// A size with an optional label; "" leaves the axis untagged.
AxisTagSize ax(std::uint64_t size, std::string_view label = "") {
  return AxisTagSize(label.empty() ? AxisTag() : AxisTag::from_label(label), size);
}

BufferShape shape(std::vector<AxisTagSize> part, std::vector<AxisTagSize> in, std::vector<AxisTagSize> tail,
                  std::uint64_t alignment) {
  BufferShape s;
  s.partitioning_shape.inner = std::move(part);
  s.in_slice_shape.inner = std::move(in);
  s.tail_shape.inner = std::move(tail);
  s.tail_shape_alignment = alignment;
  return s;
}

VePassNode node(po::PassOp op, std::optional<std::uint64_t> alu = std::nullopt) {
  VePassNode n;
  n.alu_id = alu;
  n.pass_op = std::move(op);
  return n;
}

constexpr std::uint64_t kFxpAdd = 6, kFxpMul = 8, kFpExp = 12, kFpMul0 = 13, kClipMax = 17;

using npu_utils::testing::error_of;

const npu_config::Config& vantorin() { return npu_config::vantorin(); }  // W = 8, H = 4

TEST(VePassNodeRules, OutputShape) {
  using po::SplitConcatMode;
  po::pass_op::LocalReduce two_rows{{po::LocalReduceOp::LocalReduceMaxF, po::LocalReduceOp::LocalReduceMinF}, 1, 1};
  po::pass_op::LocalReduce strided = two_rows;
  strided.reduction_outer_stride = 8;
  po::pass_op::LocalReduce snoop = two_rows;
  snoop.store_mode = po::StoreMode::Snoop;
  struct Row {
    const char* name;
    VePassNode node;
    BufferShape in, want;
  } rows[] = {
      {"bypass split moves W-blocks into the in-slice shape", node(po::pass_op::Split{SplitConcatMode::Bypass}),
       shape({}, {}, {ax(4, "a"), ax(4, "b")}, 16), shape({}, {ax(2)}, {ax(8)}, 8)},
      {"buffering split also halves the W-block", node(po::pass_op::Split{SplitConcatMode::Buffering}),
       shape({}, {}, {ax(16)}, 16), shape({}, {ax(2), ax(2)}, {ax(4)}, 8)},
      {"bypass concat realigns to W", node(po::pass_op::Concat{SplitConcatMode::Bypass}),
       shape({}, {ax(3)}, {ax(4)}, 4), shape({}, {ax(3)}, {ax(4)}, 8)},
      {"buffering concat of one row narrows the tail", node(po::pass_op::Concat{SplitConcatMode::Buffering}),
       shape({}, {ax(1)}, {ax(8)}, 8), shape({}, {}, {ax(4)}, 8)},
      {"buffering concat of half-width rows pairs them", node(po::pass_op::Concat{SplitConcatMode::Buffering}),
       shape({}, {ax(5), ax(1)}, {ax(4, "t")}, 4), shape({}, {ax(3)}, {ax(8, "t")}, 8)},
      {"buffering concat of full rows drops the pair", node(po::pass_op::Concat{SplitConcatMode::Buffering}),
       shape({}, {ax(6)}, {ax(8)}, 8), shape({}, {ax(3)}, {ax(8)}, 8)},
      {"blocking local reduce adds acc_row rows", node(two_rows, 24), shape({}, {ax(3)}, {ax(8)}, 8),
       shape({}, {ax(3), ax(2, "acc_row")}, {ax(4)}, 4)},
      {"strided local reduce consumes axes", node(strided, 24), shape({}, {ax(4)}, {ax(8)}, 8),
       shape({}, {ax(2), ax(2, "acc_row")}, {ax(1)}, 4)},
      {"snooping local reduce follows its ALU", node(snoop, kFpMul0), shape({}, {ax(3)}, {ax(8)}, 8),
       shape({}, {ax(3)}, {ax(4)}, 4)},
      {"global reduce moves in-slice axes to partitioning",
       node(po::pass_op::GlobalReduce{po::GlobalReduceOp::GlobalReduceAddF, 4, false}),
       shape({ax(2), ax(2)}, {ax(2), ax(3)}, {ax(8)}, 8), shape({ax(2), ax(3)}, {}, {ax(8)}, 8)},
      {"global reduce below 2 keeps the layout",
       node(po::pass_op::GlobalReduce{po::GlobalReduceOp::GlobalReduceAddF, 1, false}),
       shape({ax(2)}, {ax(2)}, {ax(8)}, 8), shape({ax(2)}, {ax(2)}, {ax(8)}, 8)},
      {"half-width ALU narrows the tail", node(po::pass_op::Binary{po::BinOp::MulF, {0, 1}}, kFpMul0),
       shape({}, {ax(3)}, {ax(8)}, 8), shape({}, {ax(3)}, {ax(4)}, 4)},
      {"full-width ALU keeps it", node(po::pass_op::Binary{po::BinOp::AddFxp, {0, 1}}, kFxpAdd),
       shape({}, {ax(3)}, {ax(8)}, 8), shape({}, {ax(3)}, {ax(8)}, 8)},
      {"clean-up drops size-1 axes and merges the tail", node(po::pass_op::WriteVrf{}),
       shape({}, {ax(1), ax(3), ax(1, "acc_row"), ax(1)}, {ax(2, "a"), ax(4, "b")}, 8),
       shape({}, {ax(3), ax(1, "acc_row")}, {ax(8, "b")}, 8)},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.node.output_shape(vantorin(), r.in), r.want) << r.name;
  }
}

TEST(VePassNodeRules, OutputShapeRefusals) {
  using po::SplitConcatMode;
  const std::string reduced = "buffering concat on an input with reduced tail shape is not allowed";
  EXPECT_EQ(error_of([] {
              node(po::pass_op::Concat{SplitConcatMode::Buffering})
                  .output_shape(vantorin(), shape({}, {ax(3)}, {ax(2)}, 8));
            }),
            reduced);
  EXPECT_EQ(error_of([] { node(po::pass_op::Unary{}, 31).output_shape(vantorin(), shape({}, {}, {ax(8)}, 8)); }),
            "31 is not alu id");
  // A split that does not divide reports the shape split's own text.
  EXPECT_NE(error_of([] {
              node(po::pass_op::Split{SplitConcatMode::Bypass}).output_shape(vantorin(), shape({}, {}, {ax(12)}, 12));
            }).find("split (axis_index: 0, inner_size: 8) is not valid"),
            std::string::npos);
  // Malformed records are errors, never crashes.
  po::pass_op::LocalReduce zero_inner{{po::LocalReduceOp::LocalReduceAddF}, 4, 0};
  po::pass_op::LocalReduce too_wide{{po::LocalReduceOp::LocalReduceAddF}, 64, 1};
  po::pass_op::LocalReduce not_multiple{{po::LocalReduceOp::LocalReduceAddF}, 6, 4};
  for (const auto& lr : {zero_inner, too_wide, not_multiple}) {
    EXPECT_THROW(node(lr).output_shape(vantorin(), shape({}, {ax(2)}, {ax(8)}, 8)), npu::Error);
  }
  EXPECT_THROW(node(po::pass_op::GlobalReduce{po::GlobalReduceOp::GlobalReduceAddF, 4, false})
                   .output_shape(vantorin(), shape({ax(2)}, {ax(4)}, {ax(8)}, 8)),
               npu::Error);
  EXPECT_THROW(node(po::pass_op::Unary{}, kFpExp).output_shape(vantorin(), shape({}, {ax(2)}, {}, 8)), npu::Error);
}

TEST(VePassNodeRules, ElementTypeAndHalfWidth) {
  const ElementType f32 = ElementType::float32(), i8 = ElementType::new_int8(0, 1.0);
  const ElementType fxp = fixed_point_element_type();
  ASSERT_EQ(fxp.kind(), nc::ElementKind::Int32);
  ASSERT_EQ(fxp.quantization_info()->quantization_parameters.size(), 1u);
  EXPECT_EQ(fxp.quantization_info()->quantization_parameters[0].min, std::numeric_limits<double>::lowest());
  EXPECT_EQ(fxp.quantization_info()->quantization_parameters[0].max, std::numeric_limits<double>::max());

  const po::PassOp binary = po::pass_op::Binary{po::BinOp::AddF, {0, 1}};
  struct Row {
    VePassNode node;
    ElementType in, want;
  } rows[] = {
      {node(binary, kFxpMul), f32, fxp},
      {node(binary, kClipMax), f32, f32},
      {node(po::pass_op::Ternary{}, kFpMul0), i8, f32},
      {node(po::pass_op::Unary{}, 0), i8, i8},
      {node(po::pass_op::FxpToFp{}), i8, f32},
      {node(po::pass_op::FpToFxp{}), f32, fxp},
      {node(po::pass_op::Filter{}, kFxpMul), i8, i8},
      {node(po::pass_op::WriteVrf{}), i8, i8},
  };
  for (const auto& r : rows) EXPECT_EQ(r.node.output_element_type(r.in), r.want) << npu_utils::debug_string(r.node);
  EXPECT_EQ(error_of([&] { node(binary, 40).output_element_type(f32); }), "40 is not alu id");
  EXPECT_THROW(node(binary).output_element_type(f32), npu::Error);

  EXPECT_TRUE(node(po::pass_op::Concat{}).uses_half_width());
  EXPECT_FALSE(node(binary).uses_half_width());
  EXPECT_TRUE(node(binary, kFpExp).uses_half_width());
  EXPECT_TRUE(node(binary, 30).uses_half_width());
  EXPECT_FALSE(node(binary, kFxpAdd).uses_half_width());
  EXPECT_EQ(error_of([&] { node(binary, 31).uses_half_width(); }), "31 is not alu id");
}

TEST(VePassNodeRules, OperandIdentity) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto c = [](po::PoValue v) { return VeRhs{VeRhs::Const{v}}; };
  auto load = [](RhsId id, std::vector<po::Tile> tiles) { return VeRhs{VeRhs::Load{std::move(id), std::move(tiles)}}; };
  EXPECT_EQ(c(po::PoValue::from_f32(nan)), c(po::PoValue::from_f32(-nan)));
  EXPECT_EQ(c(po::PoValue::from_f32(0.0f)), c(po::PoValue::from_f32(-0.0f)));
  EXPECT_NE(c(po::PoValue::from_i32(0)), c(po::PoValue::from_f32(0.0f)));
  EXPECT_NE(c(po::PoValue::from_i32(1)), c(po::PoValue::from_i32(2)));
  EXPECT_EQ((VeRhs{VeRhs::Cached{1}}), (VeRhs{VeRhs::Cached{std::nullopt}}));
  EXPECT_EQ(load(rhs_id::Vrf{VrfId{3}}, {{4, 2, 1}}), load(rhs_id::Vrf{VrfId{3}}, {}));
  EXPECT_NE(load(rhs_id::Vacc{VaccId{3}, 0}, {}), load(rhs_id::Vacc{VaccId{3}, 1}, {}));
  EXPECT_NE(load(rhs_id::Vrf{VrfId{3}}, {}), load(rhs_id::BrLog{BrLogId{3}}, {}));
  EXPECT_NE(c(po::PoValue::from_i32(0)), (VeRhs{VeRhs::Cached{}}));
}

VePass sram_pass(BufferShape in, ElementType type, std::vector<VePassNode> nodes) {
  VePass p;
  p.input_shape = ve_lhs_input::SramLhs{std::move(in)};
  p.input_element_type = std::move(type);
  p.nodes = std::move(nodes);
  return p;
}

TEST(VePassStage, DerivedOutputs) {
  const BufferShape in = shape({}, {ax(3)}, {ax(8)}, 8);
  const VePass empty = sram_pass(in, ElementType::float32(), {});
  EXPECT_EQ(empty.get_output_shape(vantorin()), in);
  EXPECT_EQ(empty.get_output_element_type(), ElementType::float32());

  // Without stored results the nodes decide, in order.
  VePass folded = sram_pass(in, ElementType::float32(),
                            {node(po::pass_op::FpToFxp{}), node(po::pass_op::Binary{po::BinOp::MulF, {0, 1}}, kFpMul0)});
  EXPECT_EQ(folded.get_output_element_type(), ElementType::float32());
  EXPECT_EQ(folded.get_output_shape(vantorin()), shape({}, {ax(3)}, {ax(4)}, 4));
  VePass vacc = folded;
  vacc.input_shape = ve_lhs_input::VaccLhs{true, in};
  EXPECT_EQ(vacc.sram_input_shape(), in);
  EXPECT_EQ(vacc.get_output_shape(vantorin()), shape({}, {ax(3)}, {ax(4)}, 4));

  // Stored results win, whatever the nodes say; the first failing node's error passes through.
  VePass stored = sram_pass(in, ElementType::float32(), {node(po::pass_op::Unary{}, 99)});
  EXPECT_EQ(error_of([&] { stored.get_output_element_type(); }), "99 is not alu id");
  EXPECT_EQ(error_of([&] { stored.get_output_shape(vantorin()); }), "99 is not alu id");
  stored.output_shape = shape({}, {}, {ax(2)}, 2);
  stored.output_element_type = ElementType::bfloat16();
  EXPECT_EQ(stored.get_output_shape(vantorin()), *stored.output_shape);
  EXPECT_EQ(stored.get_output_element_type(), ElementType::bfloat16());
}

TEST(VePassStage, OutputBufferType) {
  auto local = [](bool store, po::StoreMode mode) {
    po::pass_op::LocalReduce lr;
    lr.store = store;
    lr.store_mode = mode;
    return node(lr);
  };
  struct Row {
    std::vector<VePassNode> nodes;
    nc::BufferType want;
  } rows[] = {
      {{}, nc::BufferType::Sram},
      {{node(po::pass_op::WriteVrf{})}, nc::BufferType::Vrf},
      {{node(po::pass_op::WriteVrf{}), node(po::pass_op::Unary{}, 12)}, nc::BufferType::Sram},
      {{local(true, po::StoreMode::Blocking)}, nc::BufferType::VAcc},
      {{local(true, po::StoreMode::Snoop)}, nc::BufferType::Sram},
      {{local(false, po::StoreMode::Blocking)}, nc::BufferType::Sram},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(sram_pass({}, ElementType::float32(), r.nodes).output_buffer_type(), r.want);
  }
}

TEST(VePassStage, DebugTextAndCompactFormRoundTrip) {
  VePass p = sram_pass(shape({}, {ax(3)}, {ax(8)}, 8), ElementType::float32(),
                       {node(po::pass_op::Binary{po::BinOp::AddF, {0, 1}}, 6)});
  VePassBranch b;
  b.operand = VeRhs{VeRhs::Load{rhs_id::Vacc{VaccId{2}, 5}, {{4, 2, 1}}}};
  b.operand2 = po::PoValue::from_i32(-3);
  b.valid_branch_ids = po::ValidBranchIds{po::ValidBranchIds::ValidGroup{1}};
  p.nodes[0].branches.push_back(b);
  p.gen_branch = gen_branch::WithLog{BrLogId{7}};
  p.aug_branch = aug_branch::WithCount{2};
  p.write_branch = BrLogId{9};
  p.segments = 2;
  p.num_branch_ids = 3;

  const std::string text = npu_utils::debug_string(p);
  EXPECT_EQ(text.rfind("VePass { input_shape: SramLhs { shape: ", 0), 0u) << text;
  EXPECT_NE(text.find("gen_branch: WithLog { read_branch: 7 }, aug_branch: WithCount { group_size: 2 }, "
                      "write_branch: Some(BrLogId(9)), segments: 2, num_branch_ids: 3 }"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("operand: Some(Load { id: Vacc { id: VaccId(2), row_id: 5 }"), std::string::npos) << text;

  const auto bytes = npu_utils::compact::to_bytes(p);
  EXPECT_EQ(npu_utils::compact::serialized_size(p), bytes.size());
  const VePass back = npu_utils::compact::from_bytes<VePass>(bytes);
  EXPECT_EQ(back, p);
  // Load equality ignores tiles, so compare the stored tiles too.
  EXPECT_EQ(npu_utils::compact::to_bytes(back), bytes);
}

}  // namespace
}  // namespace npu_ir::tu_ops::vantorin
