// Random vector pass programs and first-generation tensor-unit commands for the mirror tests:
// every variant and optional part reachable, every value the messages can carry.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "npu_ir/pass_ops/program.h"
#include "npu_ir/tu_units/ostrel.h"
#include "npu_ir/tu_units/testing.h"
#include "proxy_chain.h"

namespace npu_ir::mirror_testing {

struct ProgramRandom {
  std::mt19937_64 rng{20261217};

  std::uint64_t below(std::uint64_t n) { return rng() % n; }
  bool coin() { return below(2) != 0; }
  // Small values and values up to the 32-bit limit, which the messages hold.
  std::uint32_t u32() { return coin() ? static_cast<std::uint32_t>(below(8)) : static_cast<std::uint32_t>(rng()); }
  std::uint64_t u64() { return coin() ? below(8) : rng(); }
  template <class E>
  E pick(std::uint64_t count) {
    return static_cast<E>(below(count));
  }
  template <class T, class F>
  std::vector<T> list(F&& make, std::uint64_t most = 3) {
    std::vector<T> out;
    for (std::uint64_t i = below(most + 1); i > 0; --i) out.push_back(make());
    return out;
  }
  std::vector<std::uint64_t> u32_list() {
    return list<std::uint64_t>([&] { return std::uint64_t{u32()}; });
  }
  std::vector<std::uint64_t> u64_list() {
    return list<std::uint64_t>([&] { return u64(); });
  }

  npu_ir_common::BufferShape shape() { return coin() ? npu_ir_common::BufferShape{} : tu_ops::testing::slice_shape(1 + below(64)); }
  npu_ir_common::ElementType element_type() {
    return coin() ? npu_ir_common::ElementType::float32() : tu_ops::testing::int8();
  }
  npu_ir_common::TaggedShape tagged_shape() { return npu_ir_common::TaggedShape{}; }

  // ---- pass programs ----

  pass_ops::PoValue po_value() {
    // Not -0.0: proto3 leaves a zero float out, so it reads back as +0.0.
    if (coin()) return pass_ops::PoValue::from_i32(static_cast<std::int32_t>(rng()));
    const float values[] = {1.5f, -3.25f, 0.0f, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
    return pass_ops::PoValue::from_f32(values[below(5)]);
  }
  pass_ops::InputCmp input_cmp() {
    pass_ops::InputCmp c;
    c.kind = pick<pass_ops::InputCmp::Kind>(6);
    if (c.kind != pass_ops::InputCmp::Kind::True) c.boundary = po_value();
    return c;
  }
  pass_ops::BranchDecl branch_decl() { return {u32(), input_cmp()}; }
  pass_ops::RhsAllocType alloc_type() {
    return coin() ? pass_ops::RhsAllocType::automatic() : pass_ops::RhsAllocType::custom(u64());
  }
  pass_ops::RhsId rhs_id() {
    switch (below(3)) {
      case 0: return pass_ops::RhsId::input(u32(), alloc_type());
      case 1: return pass_ops::RhsId::pass(u32());
      default: return pass_ops::RhsId::interleaved(u32(), u32(), u64());
    }
  }
  pass_ops::Tile tile() { return {u64(), u64(), u64()}; }
  pass_ops::ValidBranchIds valid_branch_ids() {
    switch (below(3)) {
      case 0: return {pass_ops::ValidBranchIds::ValidBranch{u32_list()}};
      case 1: return {pass_ops::ValidBranchIds::ValidGroup{u32()}};
      default: return {pass_ops::ValidBranchIds::ValidBitmap{static_cast<std::uint8_t>(rng())}};
    }
  }
  pass_ops::RhsValue rhs_value() {
    switch (below(3)) {
      case 0: return pass_ops::RhsValue::constant(po_value());
      case 1: {
        pass_ops::RhsValue v = pass_ops::RhsValue::cached();
        if (coin()) std::get<pass_ops::RhsValue::Cached>(v.inner).branch = valid_branch_ids();
        return v;
      }
      default: return pass_ops::RhsValue::load(rhs_id(), tile(), list<pass_ops::Tile>([&] { return tile(); }));
    }
  }
  pass_ops::Branch branch() {
    pass_ops::Branch b;
    b.valid_ids = u32_list();
    if (coin()) b.operand = rhs_value();
    if (coin()) b.operand2 = po_value();
    b.valid_branch_ids = valid_branch_ids();
    return b;
  }
  pass_ops::PassOp pass_op() {
    namespace po = pass_ops::pass_op;
    switch (below(12)) {
      case 0: return po::Ternary{pass_ops::TernOp::FmaF, u32_list()};
      case 1: return po::Binary{pick<pass_ops::BinOp>(26), u32_list(), coin()};
      case 2: return po::Unary{pick<pass_ops::UnOp>(9)};
      case 3: return po::WriteCache{alloc_type()};
      case 4: return po::FxpToFp{static_cast<std::uint32_t>(rng())};
      case 5: return po::FpToFxp{static_cast<std::uint32_t>(rng())};
      case 6: return po::Filter{u32(), coin()};
      case 7: return po::WriteVrf{};
      case 8: return po::Split{pick<pass_ops::SplitConcatMode>(2)};
      case 9: return po::Concat{pick<pass_ops::SplitConcatMode>(2)};
      case 10:
        return po::LocalReduce{list<pass_ops::LocalReduceOp>([&] { return pick<pass_ops::LocalReduceOp>(6); }), u32(),
                               u32(), coin(), pick<pass_ops::StoreMode>(2)};
      default: return po::GlobalReduce{pick<pass_ops::GlobalReduceOp>(8), u32(), coin()};
    }
  }
  pass_ops::BranchLogger branch_logger() {
    if (coin()) return pass_ops::branch_logger::NotReady{};
    return pass_ops::branch_logger::Ready{u64(), u64()};
  }
  pass_ops::Pass pass() {
    pass_ops::Pass p;
    p.nodes = list<pass_ops::PassNode>([&] {
      return pass_ops::PassNode{std::nullopt, pass_op(), list<pass_ops::Branch>([&] { return branch(); }, 2)};
    });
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
      case 2: p.branch_by_position = pass_ops::branch_by_position::WithValid{shape(), tagged_shape()}; break;
      default: p.branch_by_position = pass_ops::branch_by_position::WithCustomWrite{u32()};
    }
    if (coin()) p.write_log = pass_ops::write_log::Some{branch_logger()};
    p.segments = u64();
    p.num_branch_ids = u64();
    return p;
  }
  pass_ops::PassOps pass_ops() {
    pass_ops::PassOps ops;
    ops.branches = list<pass_ops::BranchDecl>([&] { return branch_decl(); });
    ops.input_types = list<pass_ops::PoType>([&] { return pick<pass_ops::PoType>(2); });
    ops.input_alloc_types = list<pass_ops::RhsAllocType>([&] { return alloc_type(); });
    ops.input_shapes = list<npu_ir_common::BufferShape>([&] { return shape(); });
    ops.passes = list<pass_ops::Pass>([&] { return pass(); }, 2);
    ops.output_initial_zero = coin();
    ops.is_unique_pass = coin();
    ops.const_vectors = list<std::vector<pass_ops::PoValue>>(
        [&] { return list<pass_ops::PoValue>([&] { return po_value(); }); });
    return ops;
  }

  // ---- first-generation commands ----

  tu_ops::Sequencer sequencer() { return coin() ? tu_ops::Sequencer{} : tu_ops::testing::sequencer(); }
  std::optional<npu_ir_common::Buffer> buffer() {
    if (coin()) return std::nullopt;
    std::vector<std::uint8_t> bytes(below(12));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return npu_ir_common::Buffer::from_slice(std::span<const std::uint8_t>(bytes));
  }
  std::optional<std::uint64_t> maybe_u64() { return coin() ? std::nullopt : std::optional<std::uint64_t>(u64()); }
  tu_ops::ostrel::FetchNetwork fetch_network() {
    namespace o = tu_ops::ostrel;
    o::FetchNetwork n;
    n.input_shape = shape();
    n.element_type = element_type();
    n.words_per_packet = u64();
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
  tu_ops::ostrel::LoadRegisterFile load_register_file() {
    tu_ops::ostrel::LoadRegisterFile l;
    l.fetch_network = fetch_network();
    auto& w = l.write_to_rf;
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
  tu_ops::ostrel::CommandTuExec tu_exec() {
    namespace o = tu_ops::ostrel;
    o::CommandTuExec c;
    auto& fs = c.fetch_unit.fetch_sequencer;
    fs.sequencer = sequencer();
    fs.buffer = buffer();
    if (coin()) fs.padding = o::FetchPadding{o::LastAxisPad{npu_ir_common::AxisTag::label("t"), maybe_u64(), maybe_u64()}};
    c.fetch_unit.fetch_network = fetch_network();
    if (coin()) c.global_adder_tree = o::GlobalAdderTree{shape(), element_type(), pick<o::ContractionMode>(2), u64(), u32_list()};
    if (coin()) {
      o::OperationUnit u;
      u.feed_buffer.input_shape = shape();
      u.feed_buffer.element_type = element_type();
      u.feed_buffer.operations = list<o::InitialOperation>([&]() -> o::InitialOperation {
        if (coin()) return o::ZeroPadLeft{u64()};
        return o::Slice{u64()};
      });
      u.feed_buffer.sliding = o::Sliding{u64(), u64_list(), u64()};
      u.feed_buffer.tilings = u32_list();
      u.tensor_register_file_sequencer = o::TensorRegisterFileSequencer{sequencer(), u64()};
      auto& d = u.dot_product_engine;
      d.input_shape = shape();
      d.input_element_type = element_type();
      d.filter_element_type = element_type();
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
      c.operation_unit = std::move(u);
    }
    if (coin()) c.transpose_engine = o::TransposeEngine{coin(), shape(), shape(), element_type()};
    auto& cu = c.commit_unit;
    cu.input_shape = shape();
    cu.element_type = element_type();
    cu.output_tail_shape_alignment = u64();
    cu.axis_order = u64_list();
    cu.padding_info_map = list<o::PaddingInfo>([&] { return o::PaddingInfo{u64(), u64()}; });
    cu.axis_info_map = list<o::AxisInfo>([&]() -> o::AxisInfo {
      if (coin()) return o::Leaf{};
      return o::Merged{u64(), u64()};
    });
    c.output_shape = shape();
    c.output_element_type = element_type();
    return c;
  }
  tu_ops::ostrel::Command command() {
    namespace o = tu_ops::ostrel;
    switch (below(3)) {
      case 0: return o::Command::TuExec{tu_exec()};
      case 1: return o::Command::StoTrf{o::CommandStoTrf{o::LoadTensorRegisterFile{load_register_file()}}};
      default: return o::Command::StoVrf{o::CommandStoVrf{o::LoadVectorRegisterFile{load_register_file()}}};
    }
  }
};

}  // namespace npu_ir::mirror_testing
