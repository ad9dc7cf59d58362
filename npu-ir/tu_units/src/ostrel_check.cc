// Stage-chain check of the first generation's execute command.
#include <vector>

#include "npu_ir/tu_units/ostrel.h"
#include "npu_ir/tu_units/stage_check.h"

namespace npu_ir::tu_ops::ostrel {

// Checks that each stage of an execute command hands the next one as many bytes as it declares to
// take. The fetch network, commit unit and those of the adder tree and transpose engine that are
// present first verify themselves. The boundaries up to the dot-product engine are then compared
// on the spot, while the later ones are collected as pairs and compared at the end by check_chain.
// The first mismatch throws, so later boundaries go unreported.
void CommandTuExec::verify(const npu_config::Config& config) const {
  const FetchNetwork& fn = fetch_unit.fetch_network;
  fn.verify();
  if (global_adder_tree) global_adder_tree->verify(config);
  if (transpose_engine) transpose_engine->verify();
  commit_unit.verify(config);

  const Sequencer& sequencer = fetch_unit.fetch_sequencer.sequencer;
  check_compatible_shape(
      {"self.fetch_unit.fetch_sequencer.output_shape()", sequencer.target_shape(config), sequencer.element_type},
      {"self.fetch_unit.fetch_network.input_shape()", fn.input_shape, fn.element_type});
  // The latest output that still lacks a consumer; a present operation unit replaces it with the
  // dot-product engine's output.
  StageCheckEntry current{"self.fetch_unit.fetch_network.output_shape()", fn.output_shape(), fn.element_type};
  if (operation_unit) {
    const FeedBuffer& fb = operation_unit->feed_buffer;
    const TensorRegisterFileSequencer& trf = operation_unit->tensor_register_file_sequencer;
    const DotProductEngine& dpe = operation_unit->dot_product_engine;
    check_compatible_shape(current, {"operation_unit.feed_buffer.input_shape()", fb.input_shape, fb.element_type});
    check_compatible_shape(
        {"operation_unit.feed_buffer.output_shape()", fb.output_shape(config), fb.element_type},
        {"operation_unit.dot_product_engine.input_shape()", dpe.input_shape, dpe.input_element_type});
    // The filter is a second input of the engine, so this boundary is compared on its own and
    // never becomes current.
    check_compatible_shape({"operation_unit.tensor_register_file_sequencer.output_shape()?", trf.output_shape(config),
                            trf.output_element_type()},
                           {"operation_unit.dot_product_engine.filter_shape()", dpe.filter_shape(),
                            dpe.filter_element_type});
    current = {"operation_unit.dot_product_engine.output_shape()", dpe.output_shape(config),
               dpe.output_element_type()};
  }

  // Pairs of (producer, consumer), built whole before any is compared.
  std::vector<StageCheckEntry> pairs;
  // Moving from current is fine because it is refilled before the next use. With no optional stage
  // the list ends as fetch output, commit input, commit output, declared output: two comparisons.
  auto pass_to = [&](StageCheckEntry input, StageCheckEntry output) {
    pairs.push_back(std::move(current));
    pairs.push_back(std::move(input));
    current = std::move(output);
  };
  if (global_adder_tree) {
    const GlobalAdderTree& gat = *global_adder_tree;
    pass_to({"global_adder_tree.input_shape().clone()", gat.input_shape, gat.element_type},
            {"global_adder_tree.output_shape()", gat.output_shape(), gat.element_type});
  }
  if (transpose_engine) {
    const TransposeEngine& te = *transpose_engine;
    pass_to({"transpose_engine.input_shape().clone()", te.input_shape, te.element_type},
            {"transpose_engine.output_shape().clone()", te.output_shape, te.element_type});
  }
  pass_to({"self.commit_unit.input_shape().clone()", commit_unit.input_shape, commit_unit.element_type},
          {"self.commit_unit.output_shape()?", commit_unit.output_shape(config), commit_unit.element_type});
  pairs.push_back(std::move(current));
  pairs.push_back({"self.output_shape().clone()", output_shape, output_element_type});
  check_chain(pairs);
}

void CommandTuExec::verify() const { verify(npu_config::global_config()); }

}  // namespace npu_ir::tu_ops::ostrel
