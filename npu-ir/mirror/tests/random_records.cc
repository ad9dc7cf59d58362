// The random record generators of the mirror tests, compiled once for the test program rather
// than in every test file that includes them (build cost).
#include <limits>
#include <span>

#include "npu_ir/tu_units/ostrel.h"
#include "npu_ir/tu_units/testing.h"
#include "program_random.h"
#include "vantorin_random.h"

namespace npu_ir::mirror_testing {

// Holds 0 to 3 values kept within 32 bits, although the elements are 64 bits wide. It serves
// members that the messages store in 32 bits, where a larger value would make the conversion fail.
std::vector<std::uint64_t> ProgramRandom::u32_list() {
  return list<std::uint64_t>([&] { return std::uint64_t{u32()}; });
}

// The counterpart for members that carry the full 64 bits; half of the values on average are still
// below 8, so small numbers stay common.
std::vector<std::uint64_t> ProgramRandom::u64_list() {
  return list<std::uint64_t>([&] { return u64(); });
}

// Either the default shape or a slice shape with an argument from 1 to 64; adding 1 to the draw
// keeps 0 out.
npu_ir_common::BufferShape ProgramRandom::shape() { return coin() ? npu_ir_common::BufferShape{} : tu_ops::testing::slice_shape(1 + below(64)); }

npu_ir_common::ElementType ProgramRandom::element_type() {
  return coin() ? npu_ir_common::ElementType::float32() : tu_ops::testing::int8();
}

// Draws nothing from the generator, so calling it does not shift later values.
npu_ir_common::TaggedShape ProgramRandom::tagged_shape() { return npu_ir_common::TaggedShape{}; }

pass_ops::PoValue ProgramRandom::po_value() {
  // Not -0.0: proto3 leaves a zero float out, so it reads back as +0.0.
  if (coin()) return pass_ops::PoValue::from_i32(static_cast<std::int32_t>(rng()));
  // The list mixes ordinary values with zero, infinity and NaN. The NaN is why a comparison of the
  // results has to go by bytes. The bound in below(5) must follow the length of this array: too
  // small leaves out the last values, too large reads past the end.
  const float values[] = {1.5f, -3.25f, 0.0f, std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()};
  return pass_ops::PoValue::from_f32(values[below(5)]);
}

pass_ops::InputCmp ProgramRandom::input_cmp() {
  pass_ops::InputCmp c;
  // pick casts a number from 0 to 5 to the enum, so the count has to match the enumerators. One
  // added at the end is not drawn until the count grows.
  c.kind = pick<pass_ops::InputCmp::Kind>(6);
  // For True the boundary keeps its default and no value is drawn; the other kinds get a random
  // one.
  if (c.kind != pass_ops::InputCmp::Kind::True) c.boundary = po_value();
  return c;
}

// The braces make the id the first draw and the comparison the second.
pass_ops::BranchDecl ProgramRandom::branch_decl() { return {u32(), input_cmp()}; }

pass_ops::RhsAllocType ProgramRandom::alloc_type() {
  return coin() ? pass_ops::RhsAllocType::automatic() : pass_ops::RhsAllocType::custom(u64());
}

// The ids stay within 32 bits, while the last argument of the interleaved form and a custom
// allocation size may use all 64.
pass_ops::RhsId ProgramRandom::rhs_id() {
  switch (below(3)) {
    case 0: return pass_ops::RhsId::input(u32(), alloc_type());
    case 1: return pass_ops::RhsId::pass(u32());
    default: return pass_ops::RhsId::interleaved(u32(), u32(), u64());
  }
}

pass_ops::Tile ProgramRandom::tile() { return {u64(), u64(), u64()}; }

pass_ops::ValidBranchIds ProgramRandom::valid_branch_ids() {
  switch (below(3)) {
    case 0: return {pass_ops::ValidBranchIds::ValidBranch{u32_list()}};
    case 1: return {pass_ops::ValidBranchIds::ValidGroup{u32()}};
    // The cast keeps the low 8 bits of the draw, so 0x1FF becomes 255 and each bitmap is equally
    // likely.
    default: return {pass_ops::ValidBranchIds::ValidBitmap{static_cast<std::uint8_t>(rng())}};
  }
}

pass_ops::RhsValue ProgramRandom::rhs_value() {
  switch (below(3)) {
    case 0: return pass_ops::RhsValue::constant(po_value());
    case 1: {
      pass_ops::RhsValue v = pass_ops::RhsValue::cached();
      // The value starts as a cached one, so std::get finds that alternative; on another
      // alternative it would throw. Half of the time the branch stays as cached() left it.
      if (coin()) std::get<pass_ops::RhsValue::Cached>(v.inner).branch = valid_branch_ids();
      return v;
    }
    default: return pass_ops::RhsValue::load(rhs_id(), tile(), list<pass_ops::Tile>([&] { return tile(); }));
  }
}

pass_ops::Branch ProgramRandom::branch() {
  pass_ops::Branch b;
  b.valid_ids = u32_list();
  // The two operands are decided separately, so a branch may have both, either one or neither. The
  // branch ids below are set in each case.
  if (coin()) b.operand = rhs_value();
  if (coin()) b.operand2 = po_value();
  b.valid_branch_ids = valid_branch_ids();
  return b;
}

pass_ops::PassOp ProgramRandom::pass_op() {
  namespace po = pass_ops::pass_op;
  // Each of the twelve operations is equally likely, with default taking the number 11. A new
  // operation needs both a case and a higher bound here, or it is never drawn.
  switch (below(12)) {
    case 0: return po::Ternary{pass_ops::TernOp::FmaF, u32_list()};
    // The 26 limits the cast to 0 to 25, and the same holds for the other counts in this switch;
    // they must follow their enums by hand.
    case 1: return po::Binary{pick<pass_ops::BinOp>(26), u32_list(), coin()};
    case 2: return po::Unary{pick<pass_ops::UnOp>(9)};
    case 3: return po::WriteCache{alloc_type()};
    case 4: return po::FxpToFp{static_cast<std::uint32_t>(rng())};
    case 5: return po::FpToFxp{static_cast<std::uint32_t>(rng())};
    // The stride is drawn with 32 bits because the conversion rejects more: 2^32 in this place
    // ends in an out of range failure.
    case 6: return po::Filter{u32(), coin()};
    case 7: return po::WriteVrf{};
    case 8: return po::Split{pick<pass_ops::SplitConcatMode>(2)};
    case 9: return po::Concat{pick<pass_ops::SplitConcatMode>(2)};
    case 10:
      // The list of reduce operations may be empty or repeat an operation, since each element is
      // drawn on its own.
      return po::LocalReduce{list<pass_ops::LocalReduceOp>([&] { return pick<pass_ops::LocalReduceOp>(6); }), u32(),
                             u32(), coin(), pick<pass_ops::StoreMode>(2)};
    default: return po::GlobalReduce{pick<pass_ops::GlobalReduceOp>(8), u32(), coin()};
  }
}

pass_ops::BranchLogger ProgramRandom::branch_logger() {
  if (coin()) return pass_ops::branch_logger::NotReady{};
  return pass_ops::branch_logger::Ready{u64(), u64()};
}

pass_ops::Pass ProgramRandom::pass() {
  pass_ops::Pass p;
  // A pass gets 0 to 3 nodes, and each node 0 to 2 branches. The smaller limit for branches keeps
  // the nested lists from growing too far. The first member of a node is left empty in each one.
  p.nodes = list<pass_ops::PassNode>([&] {
    return pass_ops::PassNode{std::nullopt, pass_op(), list<pass_ops::Branch>([&] { return branch(); }, 2)};
  });
  // One of three forms of fetch information is chosen. The declarations in the last one may be an
  // empty list, which must stay distinct from the form that carries none.
  switch (below(3)) {
    case 0: p.branch_fetch_info = pass_ops::branch_fetch_info::WithNone{}; break;
    case 1: p.branch_fetch_info = pass_ops::branch_fetch_info::WithLog{branch_logger()}; break;
    default:
      p.branch_fetch_info =
          pass_ops::branch_fetch_info::WithBranchDecls{list<pass_ops::BranchDecl>([&] { return branch_decl(); })};
  }
  switch (below(4)) {
    case 0: p.branch_by_position = pass_ops::branch_by_position::WithNone{}; break;
    case 1: p.branch_by_position = pass_ops::branch_by_position::WithCount{u32()}; break;
    // Of the two shapes only the first varies; tagged_shape() gives the default one.
    case 2: p.branch_by_position = pass_ops::branch_by_position::WithValid{shape(), tagged_shape()}; break;
    default: p.branch_by_position = pass_ops::branch_by_position::WithCustomWrite{u32()};
  }
  // Without this assignment the log keeps the default value it has in a new pass.
  if (coin()) p.write_log = pass_ops::write_log::Some{branch_logger()};
  p.segments = u64();
  p.num_branch_ids = u64();
  return p;
}

// Fills the members independently of each other: the input types, allocation types and shapes may
// differ in length, and ids need not refer to anything. The result exercises the conversion and is
// not meant as a program that could run.
pass_ops::PassOps ProgramRandom::pass_ops() {
  pass_ops::PassOps ops;
  ops.branches = list<pass_ops::BranchDecl>([&] { return branch_decl(); });
  ops.input_types = list<pass_ops::PoType>([&] { return pick<pass_ops::PoType>(2); });
  ops.input_alloc_types = list<pass_ops::RhsAllocType>([&] { return alloc_type(); });
  ops.input_shapes = list<npu_ir_common::BufferShape>([&] { return shape(); });
  // At most 2 passes, so with 3 nodes each and 2 branches per node a program holds up to 2 * 3 * 2
  // = 12 branches.
  ops.passes = list<pass_ops::Pass>([&] { return pass(); }, 2);
  ops.output_initial_zero = coin();
  ops.is_unique_pass = coin();
  // Gives 0 to 3 vectors of 0 to 3 values each, so an empty vector can appear as an element and
  // has to keep its place in the outer list.
  ops.const_vectors = list<std::vector<pass_ops::PoValue>>(
      [&] { return list<pass_ops::PoValue>([&] { return po_value(); }); });
  return ops;
}

tu_ops::Sequencer ProgramRandom::sequencer() { return coin() ? tu_ops::Sequencer{} : tu_ops::testing::sequencer(); }

std::optional<npu_ir_common::Buffer> ProgramRandom::buffer() {
  if (coin()) return std::nullopt;
  // The length runs from 0 to 11, so a buffer that is present but empty occurs and must not be
  // confused with the absent one returned above.
  std::vector<std::uint8_t> bytes(below(12));
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return npu_ir_common::Buffer::from_slice(std::span<const std::uint8_t>(bytes));
}

// A present value can be 0, which is a different case from no value. The second branch names the
// optional type in full because nullopt and a plain integer have no common type.
std::optional<std::uint64_t> ProgramRandom::maybe_u64() { return coin() ? std::nullopt : std::optional<std::uint64_t>(u64()); }

tu_ops::ostrel::FetchNetwork ProgramRandom::fetch_network() {
  namespace o = tu_ops::ostrel;
  o::FetchNetwork n;
  n.input_shape = shape();
  n.element_type = element_type();
  n.words_per_packet = u64();
  // Direct carries no number; each of the other three gets one 64-bit value.
  switch (below(4)) {
    case 0: n.broadcast_kind = o::Direct{}; break;
    case 1: n.broadcast_kind = o::InnerBroadcast{u64()}; break;
    case 2: n.broadcast_kind = o::OuterBroadcast{u64()}; break;
    default: n.broadcast_kind = o::Transpose{u64()};
  }
  n.flit_size = u64();
  n.feed_to_dpe = coin();
  return n;
}

tu_ops::ostrel::LoadRegisterFile ProgramRandom::load_register_file() {
  tu_ops::ostrel::LoadRegisterFile l;
  l.fetch_network = fetch_network();
  // A reference, so that the assignments below land in the record that is returned; a copy would
  // lose them.
  auto& w = l.write_to_rf;
  // The register file type is drawn without regard to the command that will hold this record, so a
  // load for one register file may name the other.
  w.register_file_type = pick<tu_ops::ostrel::RegisterFileType>(2);
  w.source_shape = shape();
  w.element_type = element_type();
  w.data_offset = u64();
  w.rf_offset = u64();
  w.rf_size = u64();
  w.write_flits_per_period = u64();
  w.write_valid_flits_per_period = u64();
  w.flit_size = u64();
  l.buffer = buffer();
  return l;
}

// The fetch unit, commit unit and output members are filled each time, while padding, adder tree,
// operation unit and transpose engine are each decided by their own coin. That makes 2^4 = 16
// combinations of parts.
tu_ops::ostrel::CommandTuExec ProgramRandom::tu_exec() {
  namespace o = tu_ops::ostrel;
  o::CommandTuExec c;
  auto& fs = c.fetch_unit.fetch_sequencer;
  fs.sequencer = sequencer();
  fs.buffer = buffer();
  // The two amounts are optional separately, so padding may be present with either side missing,
  // or both.
  if (coin()) fs.padding = o::FetchPadding{o::LastAxisPad{npu_ir_common::AxisTag::label("t"), maybe_u64(), maybe_u64()}};
  c.fetch_unit.fetch_network = fetch_network();
  if (coin()) c.global_adder_tree = o::GlobalAdderTree{shape(), element_type(), pick<o::ContractionMode>(2), u64(), u32_list()};
  if (coin()) {
    o::OperationUnit u;
    u.feed_buffer.input_shape = shape();
    u.feed_buffer.element_type = element_type();
    // The return type is spelled out because the two returns have different types; without it the
    // lambda would not compile.
    u.feed_buffer.operations = list<o::InitialOperation>([&]() -> o::InitialOperation {
      if (coin()) return o::ZeroPadLeft{u64()};
      return o::Slice{u64()};
    });
    u.feed_buffer.sliding = o::Sliding{u64(), u64_list(), u64()};
    // Tilings are limited to 32 bits, unlike the list inside sliding just above.
    u.feed_buffer.tilings = u32_list();
    u.tensor_register_file_sequencer = o::TensorRegisterFileSequencer{sequencer(), u64()};
    auto& d = u.dot_product_engine;
    d.input_shape = shape();
    d.input_element_type = element_type();
    d.filter_element_type = element_type();
    // The head mode carries a list for Add and nothing for Max, whereas the tail mode below
    // carries one number for both.
    switch (below(3)) {
      case 0: d.head_contraction_mode = o::head_contraction::None{}; break;
      case 1: d.head_contraction_mode = o::head_contraction::Add{u64_list()}; break;
      default: d.head_contraction_mode = o::head_contraction::Max{};
    }
    switch (below(3)) {
      case 0: d.tail_contraction_mode = o::tail_contraction::None{}; break;
      case 1: d.tail_contraction_mode = o::tail_contraction::Add{u64()}; break;
      default: d.tail_contraction_mode = o::tail_contraction::Max{u64()};
    }
    d.mac_rows = u64();
    // The unit is built on its own and moved in once complete; d refers into u, so it must not be
    // used after this point.
    c.operation_unit = std::move(u);
  }
  if (coin()) c.transpose_engine = o::TransposeEngine{coin(), shape(), shape(), element_type()};
  auto& cu = c.commit_unit;
  cu.input_shape = shape();
  cu.element_type = element_type();
  cu.output_tail_shape_alignment = u64();
  cu.axis_order = u64_list();
  cu.padding_info_map = list<o::PaddingInfo>([&] { return o::PaddingInfo{u64(), u64()}; });
  // As with the initial operations, the explicit return type lets a leaf and a merged axis come
  // out of the same lambda.
  cu.axis_info_map = list<o::AxisInfo>([&]() -> o::AxisInfo {
    if (coin()) return o::Leaf{};
    return o::Merged{u64(), u64()};
  });
  c.output_shape = shape();
  c.output_element_type = element_type();
  return c;
}

tu_ops::ostrel::Command ProgramRandom::command() {
  namespace o = tu_ops::ostrel;
  switch (below(3)) {
    case 0: return o::Command::TuExec{tu_exec()};
    // The nested braces follow the wrapping of the records: the command holds a store, which holds
    // a load, which holds the shared register file record. The StoVrf case has the same layout
    // with the vector types.
    case 1: return o::Command::StoTrf{o::CommandStoTrf{o::LoadTensorRegisterFile{load_register_file()}}};
    default: return o::Command::StoVrf{o::CommandStoVrf{o::LoadVectorRegisterFile{load_register_file()}}};
  }
}

npu_ir_common::AxisTagSize VantorinRandom::axis_tag_size() {
  // The tag is either the default one or the label "x", paired with a size of up to 64 bits.
  return {coin() ? npu_ir_common::AxisTag{} : npu_ir_common::AxisTag::label("x"), u64()};
}

tu_ops::vantorin::ExecutionContext VantorinRandom::context() {
  if (coin()) return tu_ops::vantorin::context::Sub{};
  // The Main context carries a flag of its own, so three different contexts can come out of here,
  // with Sub making up half of the draws.
  return tu_ops::vantorin::context::Main{coin()};
}

tu_ops::vantorin::ExecutionContextId VantorinRandom::context_id() {
  if (coin()) return tu_ops::vantorin::context_id::Random{};
  return tu_ops::vantorin::context_id::Id{u64()};
}

tu_ops::vantorin::CommitUnit VantorinRandom::commit_unit() {
  namespace v = tu_ops::vantorin;
  v::CommitUnit c;
  c.input_shape = shape();
  c.input_element_type = element_type();
  // The count of 3 must follow the enum; the cast itself does not check it.
  c.conversion = pick<v::CommitConversion>(3);
  c.valid_count = u64();
  c.num_in_slice_axes = u64();
  c.axis_order = u64_list();
  c.padding_info_map = list<v::PaddingInfo>([&] { return v::PaddingInfo{u64(), u64()}; });
  c.axis_info_map = list<v::AxisInfo>([&]() -> v::AxisInfo {
    // Both kinds of axis carry a tag and a size, but in a different position: last in a merged
    // axis, first in a leaf.
    if (coin()) return v::commit_axis::Leaf{axis_tag_size(), u64()};
    return v::commit_axis::Merged{u64(), u64(), axis_tag_size()};
  });
  c.output_tail_shape_alignment = u64();
  c.execution_context = context();
  return c;
}

// The engine's context is not drawn and keeps its default. Setting it to Sub makes the conversion
// of a tensor unit fail, as the test of failing tensor units shows, so a random context here would
// break the round trips.
tu_ops::vantorin::TransposeEngine VantorinRandom::transpose_engine() {
  tu_ops::vantorin::TransposeEngine t;
  t.option = pick<tu_ops::vantorin::TransposeOption>(3);
  t.input_shape = shape();
  t.output_shape = shape();
  t.element_type = element_type();
  return t;
}

tu_ops::vantorin::CommitSlicer VantorinRandom::cast_compaction() {
  tu_ops::vantorin::CommitSlicer c;
  c.input_shape = shape();
  c.output_element_type = element_type();
  c.compaction_count = u64();
  return c;
}

tu_ops::vantorin::WriteToRegisterFile VantorinRandom::register_file_write() {
  namespace v = tu_ops::vantorin;
  // Starts from a ready-made record for the chosen register file and replaces only the offsets and
  // the flit size. The members not assigned below keep what that record gives them.
  v::WriteToRegisterFile w = tu_ops::testing::register_file_write(
      npu_config::vantorin(), coin() ? v::RegisterFileType::TensorRegisterFile : v::RegisterFileType::VectorRegisterFile);
  w.data_offset = u64();
  w.rf_offset = u64();
  w.flit_size = u64();
  return w;
}

tu_ops::vantorin::WriteToTensorRegisterFile VantorinRandom::write_to_trf() {
  // The register file named inside the write is drawn separately, so it is not always the tensor
  // one.
  return {register_file_write(), u64(), pick<tu_ops::vantorin::RegAccessMode>(3)};
}

tu_ops::vantorin::CommitTo VantorinRandom::commit_to() {
  namespace v = tu_ops::vantorin;
  if (coin()) return v::commit_to::Sram{commit_unit()};
  return v::commit_to::Trf{write_to_trf()};
}

// Hides the first-generation generator of the same name instead of replacing it: that one is not
// virtual, so command() still builds its own kind of network.
tu_ops::vantorin::FetchNetwork VantorinRandom::fetch_network() {
  namespace v = tu_ops::vantorin;
  v::FetchNetwork n = tu_ops::testing::vantorin_records::fetch_network();
  n.broadcast_kind = variant_of<v::BroadcastKind>();
  std::visit(
      [&](auto& k) {
        // Visits whichever alternative was drawn and gives each of its fields a number from 0 to
        // 3, so no alternative has to be named here. The fields must accept an integer; an
        // alternative without fields is left alone.
        npu_utils::for_each_field(k, [&](const auto&, auto& x) { x = below(4); });
      },
      n.broadcast_kind);
  n.feed_to_dpe = coin();
  return n;
}

tu_ops::vantorin::FetchSequencer VantorinRandom::fetch_sequencer() {
  namespace v = tu_ops::vantorin;
  v::FetchSequencer s;
  s.sequencer = tu_ops::testing::sequencer();
  // The buffer, when set, has three fixed bytes; otherwise it keeps its default. Only its presence
  // varies.
  if (coin()) s.buffer = tu_ops::OptionBuffer(npu_ir_common::Storage::from_vec_u8({1, 2, 3}));
  switch (below(3)) {
    case 0: s.fetch_mode = v::TensorLoop{}; break;
    case 1: s.fetch_mode = v::IndirectLoop{npu_ir_common::AxisTag::label("i"), {1, 65535}}; break;
    default: s.fetch_mode = v::TableLookUp{{0, 255}, element_type(), u64()}; break;
  }
  if (coin()) {
    // The padding is put together in a local and stored at the end of the block, so without the
    // coin the sequencer's padding is untouched.
    v::LastAxisPad p;
    p.pad_value = u32();
    p.last_axis = npu_ir_common::AxisTag::label("t");
    if (coin()) p.left_padding = v::Padding{u64()};
    // Case 0 leaves the right side at its default. It is independent of the left side, so a
    // padding record with neither side set can occur.
    switch (below(3)) {
      case 0: break;
      case 1: p.right_padding = v::FixedValidCount{u64_list()}; break;
      default: p.right_padding = v::ValidCountPerAxis{u64_list(), npu_ir_common::AxisTag::label("t")}; break;
    }
    s.padding = p;
  }
  switch (below(3)) {
    // No assignment here: a third of the sequencers keep the default conversion.
    case 0: break;
    case 1: s.conversion = v::DequantizePerTensor{element_type()}; break;
    default: s.conversion = v::DequantizePerAxis{element_type(), npu_ir_common::AxisTag::label("c")}; break;
  }
  return s;
}

// The braces draw the sequencer first and the network second.
tu_ops::vantorin::FetchUnit VantorinRandom::fetch_unit() { return {fetch_sequencer(), fetch_network()}; }

tu_ops::vantorin::CommandStoVrf VantorinRandom::sto_vrf() { return {fetch_network(), register_file_write()}; }

tu_ops::vantorin::OperationUnit VantorinRandom::operation_unit() {
  namespace v = tu_ops::vantorin;
  v::OperationUnit u;
  u.feed_buffer.input_shape = shape();
  u.feed_buffer.element_type = element_type();
  u.feed_buffer.operations = list<v::InitialOperation>([&]() -> v::InitialOperation {
    if (coin()) return v::initial_operation::ZeroPadLeft{u64()};
    return v::initial_operation::Slice{u64()};
  });
  u.feed_buffer.sliding = {u64(), u64_list(), u64()};
  u.feed_buffer.tilings = u32_list();
  u.feed_buffer.num_channels = u64();
  u.feed_buffer.input_transpose = coin();
  // The shift is set half of the time, possibly to 0, which differs from leaving the default in
  // place.
  if (coin()) u.feed_buffer.initial_shift_dim = v::shift_dim::Some{u64()};
  // The members are given by position, so reordering the record's fields would change their
  // meaning here; the draws run from left to right.
  u.tensor_register_file_sequencer = {tu_ops::testing::sequencer(), u64(), pick<v::RegAccessMode>(3),
                                      pick<v::RegReadCacheMode>(3), coin()};
  // Refers into u, so the engine's members are filled in place.
  v::DotProductEngine& d = u.dot_product_engine;
  d.input_shape = shape();
  d.input_element_type = element_type();
  d.filter_element_type = element_type();
  switch (below(3)) {
    case 0: d.head_contraction_mode = v::head_contraction::None{}; break;
    case 1: d.head_contraction_mode = v::head_contraction::ContractionByAdd{u64_list()}; break;
    default: d.head_contraction_mode = v::head_contraction::ContractionByMax{}; break;
  }
  switch (below(3)) {
    case 0: d.tail_contraction_mode = v::tail_contraction::None{}; break;
    case 1: d.tail_contraction_mode = v::tail_contraction::ContractionByAdd{u64()}; break;
    default: d.tail_contraction_mode = v::tail_contraction::ContractionByMax{u64()}; break;
  }
  d.mac_rows = u64();
  d.acc_major_mode = pick<v::AccMajorMode>(2);
  return u;
}

tu_ops::vantorin::LoadTensorRegisterFile VantorinRandom::load_trf() {
  tu_ops::vantorin::LoadTensorRegisterFile l;
  l.load_register_file.fetch_network = fetch_network();
  // This write may name either register file, although the load around it is for the tensor one.
  l.load_register_file.write_to_rf = register_file_write();
  l.mac_rows = u64();
  l.reg_write_mode = pick<tu_ops::vantorin::RegAccessMode>(3);
  l.execution_context = context();
  return l;
}

tu_ops::vantorin::CommandTuExec VantorinRandom::tu_exec() {
  namespace v = tu_ops::vantorin;
  v::CommandTuExec c;
  c.fetch_unit = fetch_unit();
  c.operation_unit = maybe<v::OperationUnit>([&] { return operation_unit(); });
  // The adder tree and the pass operation come only as default records, so their members do not
  // vary here; the other optional parts are random inside too.
  c.global_adder_tree = maybe<v::GlobalAdderTree>([] { return v::GlobalAdderTree{}; });
  c.pass_op = maybe<v::VePass>([] { return v::VePass{}; });
  c.cast_compaction = maybe<v::CommitSlicer>([&] { return cast_compaction(); });
  c.transpose_engine = maybe<v::TransposeEngine>([&] { return transpose_engine(); });
  // A command commits to one place, either memory or the tensor register file, as commit_to()
  // chooses.
  c.commit_to = commit_to();
  c.output_shape = shape();
  c.context = context();
  c.context_id = context_id();
  return c;
}

tu_ops::vantorin::Command VantorinRandom::vantorin_command() {
  switch (below(3)) {
    case 0: return tu_ops::vantorin::Command::TuExec{tu_exec()};
    // The inner braces build the store record around the load; StoVrf needs none, since sto_vrf()
    // already returns the whole record.
    case 1: return tu_ops::vantorin::Command::StoTrf{{load_trf()}};
    default: return tu_ops::vantorin::Command::StoVrf{sto_vrf()};
  }
}

tu_ops::vantorin::TensorUnit VantorinRandom::tensor_unit() {
  namespace v = tu_ops::vantorin;
  v::TensorUnit t;
  // The sequencer and the network are direct members here, not wrapped in a fetch unit as in the
  // command.
  t.fetch_sequencer = fetch_sequencer();
  t.fetch_network = fetch_network();
  t.load_tensor_register_file = maybe<v::LoadTensorRegisterFile>([&] { return load_trf(); });
  t.operation_unit = maybe<v::OperationUnit>([&] { return operation_unit(); });
  t.global_adder_tree = maybe<v::GlobalAdderTree>([] { return v::GlobalAdderTree{}; });
  // This part and the vector engine and reduce tree below are default records, so what varies is
  // not their content.
  t.vector_register_file_unit = maybe<v::VectorRegisterFileUnit>([] { return v::VectorRegisterFileUnit{}; });
  t.vector_engine = maybe<v::VectorEngine>([] { return v::VectorEngine{}; });
  t.local_vector_reduce_tree = maybe<v::LocalVectorReduceTree>([] { return v::LocalVectorReduceTree{}; });
  t.cast_compaction = maybe<v::CommitSlicer>([&] { return cast_compaction(); });
  t.transpose_engine = maybe<v::TransposeEngine>([&] { return transpose_engine(); });
  t.commit_unit = commit_unit();
  t.output_shape = shape();
  t.gat_after_ve = coin();
  t.context = context();
  t.context_id = context_id();
  // Unlike the command, which picks one target, a unit has its commit unit filled each time and
  // this write as an optional addition.
  t.write_to_tensor_register_file = maybe<v::WriteToTensorRegisterFile>([&] { return write_to_trf(); });
  return t;
}

}  // namespace npu_ir::mirror_testing
