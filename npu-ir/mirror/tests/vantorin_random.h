// Random second-generation tensor-unit records for the mirror tests: every variant and optional
// part reachable, every value the messages can carry; contexts the messages leave out stay at
// their defaults.
#pragma once

#include <cstdint>
#include <vector>

#include "npu_ir/tu_units/vantorin.h"
#include "program_random.h"

namespace npu_ir::mirror_testing {

struct VantorinRandom : ProgramRandom {
  template <class V>
  V variant_of() {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      const std::size_t k = below(sizeof...(I));
      V out;
      ((k == I ? (out = V(std::in_place_index<I>)) : out), ...);
      return out;
    }(std::make_index_sequence<std::variant_size_v<V>>{});
  }

  npu_ir_common::AxisTagSize axis_tag_size() {
    return {coin() ? npu_ir_common::AxisTag{} : npu_ir_common::AxisTag::label("x"), u64()};
  }
  tu_ops::vantorin::ExecutionContext context() {
    if (coin()) return tu_ops::vantorin::context::Sub{};
    return tu_ops::vantorin::context::Main{coin()};
  }
  tu_ops::vantorin::ExecutionContextId context_id() {
    if (coin()) return tu_ops::vantorin::context_id::Random{};
    return tu_ops::vantorin::context_id::Id{u64()};
  }

  tu_ops::vantorin::CommitUnit commit_unit() {
    namespace v = tu_ops::vantorin;
    v::CommitUnit c;
    c.input_shape = shape();
    c.input_element_type = element_type();
    c.conversion = pick<v::CommitConversion>(3);
    c.valid_count = u64();
    c.num_in_slice_axes = u64();
    c.axis_order = u64_list();
    c.padding_info_map = list<v::PaddingInfo>([&] { return v::PaddingInfo{u64(), u64()}; });
    c.axis_info_map = list<v::AxisInfo>([&]() -> v::AxisInfo {
      if (coin()) return v::commit_axis::Leaf{axis_tag_size(), u64()};
      return v::commit_axis::Merged{u64(), u64(), axis_tag_size()};
    });
    c.output_tail_shape_alignment = u64();
    c.execution_context = context();
    return c;
  }
  tu_ops::vantorin::TransposeEngine transpose_engine() {
    tu_ops::vantorin::TransposeEngine t;
    t.option = pick<tu_ops::vantorin::TransposeOption>(3);
    t.input_shape = shape();
    t.output_shape = shape();
    t.element_type = element_type();
    return t;
  }
  tu_ops::vantorin::CommitSlicer cast_compaction() {
    tu_ops::vantorin::CommitSlicer c;
    c.input_shape = shape();
    c.output_element_type = element_type();
    c.compaction_count = u64();
    return c;
  }
  tu_ops::vantorin::WriteToRegisterFile register_file_write() {
    namespace v = tu_ops::vantorin;
    v::WriteToRegisterFile w = tu_ops::testing::register_file_write(
        npu_config::vantorin(), coin() ? v::RegisterFileType::TensorRegisterFile : v::RegisterFileType::VectorRegisterFile);
    w.data_offset = u64();
    w.rf_offset = u64();
    w.flit_size = u64();
    return w;
  }
  tu_ops::vantorin::WriteToTensorRegisterFile write_to_trf() {
    return {register_file_write(), u64(), pick<tu_ops::vantorin::RegAccessMode>(3)};
  }
  tu_ops::vantorin::CommitTo commit_to() {
    namespace v = tu_ops::vantorin;
    if (coin()) return v::commit_to::Sram{commit_unit()};
    return v::commit_to::Trf{write_to_trf()};
  }
  tu_ops::vantorin::FetchNetwork fetch_network() {
    namespace v = tu_ops::vantorin;
    v::FetchNetwork n = tu_ops::testing::vantorin_records::fetch_network();
    n.broadcast_kind = variant_of<v::BroadcastKind>();
    std::visit(
        [&](auto& k) {
          npu_utils::for_each_field(k, [&](const auto&, auto& x) { x = below(4); });
        },
        n.broadcast_kind);
    n.feed_to_dpe = coin();
    return n;
  }
  tu_ops::vantorin::FetchSequencer fetch_sequencer() {
    namespace v = tu_ops::vantorin;
    v::FetchSequencer s;
    s.sequencer = tu_ops::testing::sequencer();
    if (coin()) s.buffer = tu_ops::OptionBuffer(npu_ir_common::Storage::from_vec_u8({1, 2, 3}));
    switch (below(3)) {
      case 0: s.fetch_mode = v::TensorLoop{}; break;
      case 1: s.fetch_mode = v::IndirectLoop{npu_ir_common::AxisTag::label("i"), {1, 65535}}; break;
      default: s.fetch_mode = v::TableLookUp{{0, 255}, element_type(), u64()}; break;
    }
    if (coin()) {
      v::LastAxisPad p;
      p.pad_value = u32();
      p.last_axis = npu_ir_common::AxisTag::label("t");
      if (coin()) p.left_padding = v::Padding{u64()};
      switch (below(3)) {
        case 0: break;
        case 1: p.right_padding = v::FixedValidCount{u64_list()}; break;
        default: p.right_padding = v::ValidCountPerAxis{u64_list(), npu_ir_common::AxisTag::label("t")}; break;
      }
      s.padding = p;
    }
    switch (below(3)) {
      case 0: break;
      case 1: s.conversion = v::DequantizePerTensor{element_type()}; break;
      default: s.conversion = v::DequantizePerAxis{element_type(), npu_ir_common::AxisTag::label("c")}; break;
    }
    return s;
  }
  tu_ops::vantorin::FetchUnit fetch_unit() { return {fetch_sequencer(), fetch_network()}; }
  tu_ops::vantorin::CommandStoVrf sto_vrf() { return {fetch_network(), register_file_write()}; }
  tu_ops::vantorin::OperationUnit operation_unit() {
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
    if (coin()) u.feed_buffer.initial_shift_dim = v::shift_dim::Some{u64()};
    u.tensor_register_file_sequencer = {tu_ops::testing::sequencer(), u64(), pick<v::RegAccessMode>(3),
                                        pick<v::RegReadCacheMode>(3), coin()};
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
  template <class T, class F>
  tu_ops::OptionStage<T> maybe(F&& make) {
    if (coin()) return {};
    return tu_ops::OptionStage<T>(make());
  }
  tu_ops::vantorin::LoadTensorRegisterFile load_trf() {
    tu_ops::vantorin::LoadTensorRegisterFile l;
    l.load_register_file.fetch_network = fetch_network();
    l.load_register_file.write_to_rf = register_file_write();
    l.mac_rows = u64();
    l.reg_write_mode = pick<tu_ops::vantorin::RegAccessMode>(3);
    l.execution_context = context();
    return l;
  }
  tu_ops::vantorin::CommandTuExec tu_exec() {
    namespace v = tu_ops::vantorin;
    v::CommandTuExec c;
    c.fetch_unit = fetch_unit();
    c.operation_unit = maybe<v::OperationUnit>([&] { return operation_unit(); });
    c.global_adder_tree = maybe<v::GlobalAdderTree>([] { return v::GlobalAdderTree{}; });
    c.pass_op = maybe<v::VePass>([] { return v::VePass{}; });
    c.cast_compaction = maybe<v::CommitSlicer>([&] { return cast_compaction(); });
    c.transpose_engine = maybe<v::TransposeEngine>([&] { return transpose_engine(); });
    c.commit_to = commit_to();
    c.output_shape = shape();
    c.context = context();
    c.context_id = context_id();
    return c;
  }
  tu_ops::vantorin::Command vantorin_command() {
    switch (below(3)) {
      case 0: return tu_ops::vantorin::Command::TuExec{tu_exec()};
      case 1: return tu_ops::vantorin::Command::StoTrf{{load_trf()}};
      default: return tu_ops::vantorin::Command::StoVrf{sto_vrf()};
    }
  }
  tu_ops::vantorin::TensorUnit tensor_unit() {
    namespace v = tu_ops::vantorin;
    v::TensorUnit t;
    t.fetch_sequencer = fetch_sequencer();
    t.fetch_network = fetch_network();
    t.load_tensor_register_file = maybe<v::LoadTensorRegisterFile>([&] { return load_trf(); });
    t.operation_unit = maybe<v::OperationUnit>([&] { return operation_unit(); });
    t.global_adder_tree = maybe<v::GlobalAdderTree>([] { return v::GlobalAdderTree{}; });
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
    t.write_to_tensor_register_file = maybe<v::WriteToTensorRegisterFile>([&] { return write_to_trf(); });
    return t;
  }
};

}  // namespace npu_ir::mirror_testing
