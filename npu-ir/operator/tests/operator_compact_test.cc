// The operators' compact form: every kind's round trip, pinned bytes and the readers' refusals.
#include "npu_ir/operator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

// Serializes operators to their compact bytes and reads them back, checking the two directions and
// the separately computed size against each other. Default-built options cover the whole range of
// kinds, and hand-filled ones reach nested and optional fields that defaults leave empty. Pinned
// bytes guard the stored layout, which a round trip alone cannot do, because a writer and reader
// changed together would still agree. The last cases damage valid bytes and compare the reader's
// error text.
TensorIndex t(uint64_t v) { return TensorIndex(v); }
std::vector<TensorIndex> ts(std::initializer_list<uint64_t> v) {
  std::vector<TensorIndex> out;
  for (auto x : v) out.push_back(t(x));
  return out;
}
// The cast has no range check, so the index must stay below kOperatorKindCount.
OperatorKind K(std::size_t i) { return static_cast<OperatorKind>(i); }

using npu_utils::testing::error_of;

std::vector<uint8_t> bytes_of(const Operator& op) {
  std::vector<uint8_t> out;
  npu_utils::compact::Writer w(out);
  op.serialize(w);
  return out;
}

// Bytes left over count as a failure, since a reader that stops early could otherwise return a
// plausible operator. When deserialize throws, the error reaches the caller before that check,
// which the refusal tests rely on.
Operator read_back(const std::vector<uint8_t>& bytes) {
  npu_utils::compact::Reader r(bytes);
  Operator op = Operator::deserialize(r);
  EXPECT_EQ(r.remaining(), 0u);
  return op;
}

TEST(OperatorCompact, ReshapeBytes) {
  auto bytes = bytes_of(Operator("", op::Reshape{t(1), t(2)}));
  std::vector<uint8_t> want(8, 0);
  for (uint8_t b : {6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}) want.push_back(b);
  EXPECT_EQ(bytes, want);
  // The size is computed without writing, so it must be kept in step with serialize by hand. Here
  // it is 8 for the name, 4 for the kind and 8 for each of two tensor indexes, 28 in all.
  npu_utils::compact::SizeCounter s;
  Operator("", op::Reshape{t(1), t(2)}).serialized_size(s);
  EXPECT_EQ(s.total(), 28u);
}

TEST(OperatorCompact, EveryKindRoundTrips) {
  for (std::size_t i = 0; i < kOperatorKindCount; ++i) {
    // A non-empty name that differs per kind makes its bytes part of the round trip and shifts the
    // fields that follow.
    Operator op("k" + std::to_string(i), OperatorOption::default_of(K(i)));
    auto bytes = bytes_of(op);
    npu_utils::compact::SizeCounter s;
    op.serialized_size(s);
    EXPECT_EQ(s.total(), bytes.size()) << kind_name(K(i));
    Operator back = read_back(bytes);
    EXPECT_EQ(back.name, op.name);
    EXPECT_EQ(npu_utils::debug_string(back.option), npu_utils::debug_string(op.option)) << kind_name(K(i));
  }
}

TEST(OperatorCompact, PopulatedKindsRoundTrip) {
  op::VantorinCommand vc;
  vc.sram_inputs = ts({1, 2});
  vc.branch_log = t(5);
  vc.outputs = ts({9});
  TensorUnit unit;
  unit.fetch_sequencer.fetch_mode =
      tu_ops::vantorin::TableLookUp{{1, 2}, npu_ir_common::ElementType::bfloat16(), 3};
  unit.fetch_network.broadcast_kind = tu_ops::vantorin::CustomDim1Broadcast{2, 1};
  unit.fetch_network.words_per_packet = 4;
  unit.vector_register_file_unit = tu_ops::vantorin::VectorRegisterFileUnit{};
  unit.vector_register_file_unit->load_vector_register_file.load_register_file.write_to_rf.rf_size = 64;
  unit.global_adder_tree = tu_ops::vantorin::GlobalAdderTree{};
  tu_ops::vantorin::CommandTuExec exec;
  exec.pass_op = tu_ops::vantorin::VePass{};
  exec.commit_to = tu_ops::vantorin::commit_to::Trf{};
  vc.inner.command = VantorinCommandRecord::TuExec{exec};
  // The filled unit is followed by a default one, so present and absent optional parts are stored
  // side by side and a misplaced presence marker would disturb the second unit.
  op::LowLevelTuOps tu_ops_kind{ts({1, 2, 3, 4}), t(5), {unit, TensorUnit{}}};
  op::LowLevelPassOps pass{ts({1}), t(2), {{PassId{3}, t(4)}}};
  pass.ops.input_types = {pass_ops::PoType::Int32};
  pass.ops.branches = {pass_ops::BranchDecl{1, pass_ops::InputCmp{}}};
  pass.ops.passes = {pass_ops::Pass{}};
  pass.ops.passes[0].branch_fetch_info = pass_ops::branch_fetch_info::WithLog{};
  pass.ops.const_vectors = {{pass_ops::PoValue::from_f32(0.5f)}};
  op::LowLevelTranspose tr{t(1), t(2), BroadcastType::custom(t(7)), {{Axis::Height, {1, 2}}}, {}, {Axis::Channel}};
  op::Resize rs{t(1), {0.5f}, {2.0f, 3.0f}, t(2), ResizeCoordinateTransformationMode::Asymmetric, -0.75f,
                true, 0.0f, ResizeMode::Cubic, ResizeNearestMode::Ceil};
  op::LowLevelTrim trim{t(1), t(2), AxisTag::label_stride("H/o", 3), 4, 1.5f};
  op::Lower lower{t(1), t(2)};
  lower.operations.inner.push_back(npu_ir_common::AxisOperation::Permute{{1, 0}});
  lower.operations.inner.push_back(npu_ir_common::AxisOperation::Split{1, 8});
  op::SubGraph sg{ts({1}), ts({2})};
  sg.inner.inputs = ts({0});
  // The nested operator is itself a subgraph, so writer, reader and size counter all have to
  // recurse through a second level.
  sg.inner.operators.operators.push_back(Operator("inner", op::SubGraph{}));
  op::Aten aten{ts({1}), t(2), AtenOperator{AtenOperator::AddScalar{AtenScalar{AtenScalar::Int{-3}}}}};
  op::IsaInstruction isa{ts({1}), t(2)};
  std::vector<uint8_t> raw{1, 2, 3};
  isa.instructions = Buffer::from_slice<uint8_t>(std::span<const uint8_t>(raw));
  op::LowLevelConv2d llc;
  llc.original_input_shape = LabeledShape::from_four_sizes(1, 4, 4, 8);
  for (const OperatorOption& o :
       std::vector<OperatorOption>{vc, tu_ops_kind, pass, tr, rs, trim, lower, sg, aten, isa, llc}) {
    Operator op("x", o);
    auto bytes = bytes_of(op);
    npu_utils::compact::SizeCounter s;
    op.serialized_size(s);
    EXPECT_EQ(s.total(), bytes.size()) << o.variant_name();
    EXPECT_EQ(npu_utils::debug_string(read_back(bytes).option), npu_utils::debug_string(o));
    if (!o.is(OperatorKind::SubGraph)) {
      EXPECT_EQ(read_back(bytes).option, o) << o.variant_name();
    }
  }
  // An empty pass program is its 50-byte stored form after the name, kind and three tensor fields.
  EXPECT_EQ(bytes_of(Operator("", op::LowLevelPassOps{})).size(), 8u + 4 + 3 * 8 + 50);
  // Four absent optional tensors take one byte each; the command is stored in its own form.
  op::VantorinCommand empty;
  // The inner command is measured by serializing it alone, so this expectation pins the bytes
  // around the command and stays valid if the command's own form grows.
  EXPECT_EQ(bytes_of(Operator("", empty)).size(),
            8u + 4 + 5 * 8 + 4 + 8 + npu_utils::compact::to_bytes(empty.inner).size());
}

// The Aten kind's operator and scalar are u32 variant indexes, each followed by its payload.
TEST(OperatorCompact, AtenOperatorAndScalarReaders) {
  // Least significant byte first, matching the compact form whatever the byte order of the host.
  auto u32 = [](uint32_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  // Name "", kind Aten, no inputs, output 2; then the operator.
  std::vector<uint8_t> head(8, 0);
  // 129 is the last valid kind index, as there are 130 kinds. The head is 28 bytes long and ends
  // exactly where the operator's variant index begins.
  for (auto part : {u32(129), std::vector<uint8_t>(8, 0), std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}})
    head.insert(head.end(), part.begin(), part.end());
  // Works on a copy of the head, so each case starts from the same valid prefix.
  auto with = [&](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> b = head;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  // Returns the payload by value because the operator passed in is usually a temporary, and a
  // reference into it would dangle. The option must be of the Aten kind: the pointer from get_if
  // is dereferenced without a check.
  auto inner = [](const Operator& o) { return o.option.get_if<op::Aten>()->inner; };
  const std::vector<uint8_t> bits{0, 0, 0, 0, 0, 0, 0xf8, 0x3f};  // 1.5 as a double; 0x3ff8 << 48 as i64
  using S = AtenScalar;
  const struct {
    std::vector<uint8_t> bytes;
    AtenOperator want;
  } reads[] = {
      {with({u32(0)}), AtenOperator{AtenOperator::Noop{}}},
      {with({u32(1)}), AtenOperator{AtenOperator::AddTensor{}}},
      {with({u32(2), u32(0)}), AtenOperator{AtenOperator::AddScalar{S{S::None{}}}}},
      {with({u32(2), u32(1), bits}), AtenOperator{AtenOperator::AddScalar{S{S::Int{int64_t{0x3ff8} << 48}}}}},
      {with({u32(2), u32(2), bits}), AtenOperator{AtenOperator::AddScalar{S{S::Float{1.5}}}}},
  };
  for (const auto& r : reads) EXPECT_EQ(inner(read_back(r.bytes)), r.want);
  // The first two cases use index 3, one past the last variant, once for the operator and once for
  // the scalar. The other two run out of bytes: a double with 4 of its 8 bytes, and a variant
  // index with 2 of its 4.
  const struct {
    std::vector<uint8_t> bytes;
    const char* error;
  } fails[] = {
      {with({u32(3)}), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {with({u32(2), u32(3)}), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {with({u32(2), u32(2), {0, 0, 0, 0}}), "io error: unexpected end of file"},
      {with({{2, 0}}), "io error: unexpected end of file"},
  };
  for (const auto& f : fails) {
    EXPECT_EQ(npu_utils::testing::error_of([&] {
                npu_utils::compact::Reader r(f.bytes);
                Operator::deserialize(r);
              }),
              f.error);
  }
}

// Writes two lowercase digits per byte, high half first, so text positions are twice the byte
// offsets.
std::string hex_of(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The stored bytes of the shape-bearing fields (labeled shapes, axes, axis tags, axis
// operations) are fixed: programs written earlier must read back the same.
TEST(OperatorCompact, ShapeFieldBytesArePinned) {
  op::LowLevelConv2d conv;
  conv.original_input_shape = LabeledShape::from_four_sizes(1, 4, 4, 8);
  // Set away from its default so that the flag leaves a mark in the pinned bytes.
  conv.original_input_shape.filter_diag_broadcasted = true;
  op::LowLevelTrim trim{t(1), t(2), AxisTag::label_stride("H/o", 3), 4, 1.5f};
  op::Lower lower{t(1), t(2)};
  lower.operations.inner.push_back(npu_ir_common::AxisOperation::Permute{{1, 0}});
  lower.operations.inner.push_back(npu_ir_common::AxisOperation::Untile{3, 5});
  op::LowLevelTranspose tr{t(1), t(2), BroadcastType::custom(t(7)), {{Axis::Height, {1, 2}}}, {}, {Axis::Channel}};
  struct Row {
    OperatorOption option;
    std::string hex;
  };
  // These strings are the contract with stored programs. When a row fails after a change to a
  // serializer, regenerating the string would hide the fact that existing programs no longer read
  // back the same.
  const std::vector<Row> rows{
      {conv, "000000000000000016000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000004000000"
         "000000000300000001000000000000000100000004000000000000000000000004000000000000000200000008000000"
         "000000000001000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000"},
      {trim, "00000000000000006c00000001000000000000000200000000000000020000000300000000000000482f6f0300000000"
         "00000004000000000000000000c03f"},
      {lower, "00000000000000001a000000010000000000000002000000000000000200000000000000020000000200000000000000"
         "010000000000000000000000000000000600000003000000000000000500000000000000"},
      {tr, "000000000000000014000000010000000000000002000000000000000200000007000000000000000100000000000000"
         "01000000010000000000000002000000000000000000000000000000010000000000000002000000"},
  };
  for (const Row& row : rows) {
    const Operator op("", row.option);
    const std::vector<uint8_t> bytes = bytes_of(op);
    // The writer must reproduce the pinned bytes and the reader must turn them back into the same
    // option; together they fix both directions.
    EXPECT_EQ(hex_of(bytes), row.hex) << row.option.variant_name();
    EXPECT_EQ(npu_utils::debug_string(read_back(bytes).option), npu_utils::debug_string(row.option));
  }
}

TEST(OperatorCompact, ReaderRefusals) {
  std::vector<uint8_t> bad(8, 0);
  // 130 equals the number of kinds, so it is the first index out of range.
  for (uint8_t b : {130, 0, 0, 0}) bad.push_back(b);
  EXPECT_EQ(error_of([&] { read_back(bad); }), "invalid value: integer `130`, expected variant index 0 <= i < 130");
  auto reshape = bytes_of(Operator("", op::Reshape{t(1), t(2)}));
  // The last tensor index is left with 7 of its 8 bytes.
  reshape.pop_back();
  EXPECT_EQ(error_of([&] { read_back(reshape); }), "io error: unexpected end of file");
  auto d2s = bytes_of(Operator("", op::DepthToSpace{t(1), t(2)}));
  // The mode is stored last as a 4-byte variant index, so its low byte sits four from the end.
  // With two modes, 2 is the first invalid value.
  d2s[d2s.size() - 4] = 2;
  EXPECT_EQ(error_of([&] { read_back(d2s); }), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  op::Lower lower{t(1), t(2)};
  lower.operations.inner.push_back(npu_ir_common::AxisOperation::Tile{1, 2});
  auto lowered = bytes_of(Operator("", lower));
  // The name length (8), the kind (4), two tensor indexes and the count of operations (3 * 8) come
  // first, which puts the kind at offset 36. Valid kinds are 0 to 6.
  lowered[8 + 4 + 3 * 8] = 7;  // the first axis operation's kind
  EXPECT_EQ(error_of([&] { read_back(lowered); }), "invalid value: integer `7`, expected variant index 0 <= i < 7");
}

}  // namespace
}  // namespace npu_ir
