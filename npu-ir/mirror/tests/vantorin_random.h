// Random second-generation tensor-unit records for the mirror tests: every variant and optional
// part reachable, every value the messages can carry; contexts the messages leave out stay at
// their defaults.
// The generators are defined in random_records.cc (build cost).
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

  npu_ir_common::AxisTagSize axis_tag_size();
  tu_ops::vantorin::ExecutionContext context();
  tu_ops::vantorin::ExecutionContextId context_id();

  tu_ops::vantorin::CommitUnit commit_unit();
  tu_ops::vantorin::TransposeEngine transpose_engine();
  tu_ops::vantorin::CommitSlicer cast_compaction();
  tu_ops::vantorin::WriteToRegisterFile register_file_write();
  tu_ops::vantorin::WriteToTensorRegisterFile write_to_trf();
  tu_ops::vantorin::CommitTo commit_to();
  tu_ops::vantorin::FetchNetwork fetch_network();
  tu_ops::vantorin::FetchSequencer fetch_sequencer();
  tu_ops::vantorin::FetchUnit fetch_unit();
  tu_ops::vantorin::CommandStoVrf sto_vrf();
  tu_ops::vantorin::OperationUnit operation_unit();
  template <class T, class F>
  tu_ops::OptionStage<T> maybe(F&& make) {
    if (coin()) return {};
    return tu_ops::OptionStage<T>(make());
  }
  tu_ops::vantorin::LoadTensorRegisterFile load_trf();
  tu_ops::vantorin::CommandTuExec tu_exec();
  tu_ops::vantorin::Command vantorin_command();
  tu_ops::vantorin::TensorUnit tensor_unit();
};

}  // namespace npu_ir::mirror_testing
