// Stage-chain checks of the second generation's execute command and tensor unit.
#include <string>
#include <vector>

#include "npu_ir/tu_units/stage_check.h"
#include "npu_ir/tu_units/vantorin.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir::tu_ops::vantorin {

using npu_ir_common::ElementType;
using Chain = std::vector<StageCheckEntry>;

namespace {

// A failed stage check is one report.
using npu_utils::fail_report;

// The fetch sequencer's output against the fetch network's input.
void check_fetch(const FetchSequencer& fs, const FetchNetwork& fn, const npu_config::Config& config) {
  // Runs before any chain is built, so a mismatch here is reported ahead of those that check_chain
  // would find.
  check_compatible_shape({"self.fetch_unit.fetch_sequencer.output_shape()", fs.output_shape(config),
                          fs.output_element_type()},
                         {"self.fetch_unit.fetch_network.input_shape()", fn.input_shape, fn.element_type});
}

// The chain list's first entry: the fetch network's output, or the dot-product engine's output
// once the operation unit's own boundaries are checked.
Chain start_chain(StageCheckEntry fetch_output, const OptionStage<OperationUnit>& unit,
                  const npu_config::Config& config) {
  // Without an operation unit the fetch output itself waits for the next stage's input.
  if (!unit) return {std::move(fetch_output)};
  const FeedBuffer& fb = unit->feed_buffer;
  const TensorRegisterFileSequencer& trf = unit->tensor_register_file_sequencer;
  const DotProductEngine& dpe = unit->dot_product_engine;
  check_compatible_shape(fetch_output, {"feed_buffer.input_shape()", fb.input_shape, fb.element_type});
  check_compatible_shape({"feed_buffer.output_shape()", fb.output_shape(config), fb.element_type},
                         {"dot_product_engine.input_shape()", dpe.input_shape, dpe.input_element_type});
  // The filter enters the engine beside the feed buffer's data, so it is compared here and gets no
  // place in the linear chain.
  check_compatible_shape(
      {"tensor_register_file_sequencer.output_shape()?", trf.output_shape(config), trf.output_element_type()},
      {"dot_product_engine.filter_shape()", dpe.filter_shape(), dpe.filter_element_type});
  // One entry again, as in the case without a unit, so callers can append stages the same way in
  // both cases.
  return {{"dot_product_engine.output_shape()", dpe.output_shape(config), dpe.output_element_type()}};
}

// A Dim1Broadcast that moves dim-0 axes feeds the global adder tree in few enough flits.
void check_flits(const FetchNetwork& fn, const OptionStage<OperationUnit>& unit, const npu_config::Config& config) {
  // get_if gives null for any other broadcast kind, which, like a count of zero axes, leaves
  // nothing to limit.
  const auto* dim1 = std::get_if<Dim1Broadcast>(&fn.broadcast_kind);
  if (dim1 == nullptr || dim1->num_dim0_axes == 0) return;
  // The limit itself is still accepted. A feed buffer with 2 flits per row allows 8 * 2 + 2 = 18
  // flits per packet; without an operation unit the limit is 17. The count is widened to 64 bits
  // before it is multiplied.
  const uint64_t limit = unit ? 8 * uint64_t{unit->feed_buffer.flits_per_row(config)} + 2 : 17;
  if (fn.flits_per_packet(config) > limit) fail_report("too large flits_per_packet");
}

void append_global_adder_tree(Chain& chain, const GlobalAdderTree& gat, const npu_config::Config& config) {
  // The input closes the pair opened by the chain's last entry, and the output opens the next. The
  // order of the two pushes therefore decides what is compared with what.
  chain.push_back({"global_adder_tree.input_shape().clone()", gat.input_shape, gat.element_type});
  chain.push_back({"global_adder_tree.output_shape()", gat.output_shape(config), gat.output_element_type()});
}

void append_late_stages(Chain& chain, const OptionStage<CommitSlicer>& cast,
                        const OptionStage<TransposeEngine>& transpose, const npu_config::Config& config) {
  // Each stage present adds two entries and an absent one adds none, so the pairing before and
  // after stays in step. With both absent, the previous output meets whatever the caller pushes
  // next.
  if (cast) {
    chain.push_back({"cast_compaction.input_shape().clone()", cast->input_shape,
                     cast->input_element_type()});
    chain.push_back({"cast_compaction.output_shape()", cast->output_shape(), cast->output_element_type});
  }
  if (transpose) {
    chain.push_back({"transpose_engine.input_shape().clone()", transpose->input_shape, transpose->element_type});
    chain.push_back({"transpose_engine.output_shape().clone()", transpose->output_shape, transpose->element_type});
  }
}

}  // namespace

ElementType CommandTuExec::output_element_type() const {
  // The type depends on the commit target: the commit unit's output type for Sram, the register
  // file write's element type for Trf. std::get throws if the variant holds neither.
  if (const auto* sram = std::get_if<commit_to::Sram>(&commit_to)) return sram->commit_unit.output_element_type();
  return std::get<commit_to::Trf>(commit_to).write_to_tensor_register_file.write_to_register_file.element_type;
}

// Compares the early boundaries at once, gathers the later ones in a chain, and walks that chain
// only after the channel checks. A bad channel count is thus reported before a mismatch between
// late stages.
void CommandTuExec::verify(const npu_config::Config& config) const {
  const FetchNetwork& fn = fetch_unit.fetch_network;
  check_fetch(fetch_unit.fetch_sequencer, fn, config);
  Chain chain = start_chain({"self.fetch_unit.fetch_network.output_shape()", fn.output_buffer_shape(), fn.element_type},
                            operation_unit, config);
  if (global_adder_tree) {
    // The flit limit concerns what reaches the adder tree, so it is tested only when there is one.
    check_flits(fn, operation_unit, config);
    append_global_adder_tree(chain, *global_adder_tree, config);
  }
  if (pass_op) {
    const auto shape = pass_op->get_output_shape(config);
    const auto type = pass_op->get_output_element_type();
    chain.push_back({"ve_pass.sram_input_shape().clone()", pass_op->sram_input_shape(), pass_op->input_element_type});
    chain.push_back({"ve_pass.output_shape()?", shape, type});
  }
  append_late_stages(chain, cast_compaction, transpose_engine, config);
  // With a nonzero alignment the commit input closes the chain's last pair: a command without
  // optional stages holds fetch output and commit input, one comparison. For a Trf target or a
  // zero alignment the chain keeps an odd length, and check_chain passes over its last entry.
  if (const auto* sram = std::get_if<commit_to::Sram>(&commit_to);
      sram != nullptr && sram->commit_unit.output_tail_shape_alignment != 0) {
    const CommitUnit& cu = sram->commit_unit;
    chain.push_back({"commit_unit.input_shape().clone()", cu.input_shape, cu.input_element_type});
    // Both sides carry the same element type, since output_element_type() reads it from this
    // commit unit; only the shapes can make the sizes differ.
    check_compatible_shape({"commit_unit.output_shape()?", cu.output_shape(config), cu.output_element_type()},
                           {"self.output_shape().clone()", output_shape, output_element_type()});
  }
  const uint64_t tu_channels = is_dual_channel(context) ? 2 : 1;
  const uint64_t width = config.fetch_network_width;
  // Zero is tested first so that the remainder is never taken by zero.
  if (width == 0 || fn.flit_size % width != 0) {
    fail_report("flit_size " + std::to_string(fn.flit_size) + " is not a whole multiple of fetch_network_width " +
         std::to_string(width));
  }
  // The network's channel count is the number of widths in one flit. With a width of 32, a flit of
  // 64 gives 2 and needs a dual-channel context; a flit of 96 gives 3 and matches no context.
  const uint64_t fn_channels = fn.flit_size / width;
  if (tu_channels != fn_channels) {
    fail_report("Dual channel usage should be consistent throughout CommandTuExec (tu_exec: " + std::to_string(tu_channels) +
         ", fetch_network: " + std::to_string(fn_channels) + ")");
  }
  check_chain(chain);
}

void CommandTuExec::verify() const { verify(npu_config::global_config()); }

void CommandStoTrf::verify(const npu_config::Config& config) const { load_tensor_register_file.verify(config); }

void CommandStoTrf::verify() const { verify(npu_config::global_config()); }

void CommandStoVrf::verify(const npu_config::Config& config) const {
  // Assembles a temporary load from the command's two parts so that the load's own check serves
  // here too.
  LoadRegisterFile load;
  load.fetch_network = fetch_network;
  load.write_to_rf = write_to_rf;
  load.verify(config);
}

void CommandStoVrf::verify() const { verify(npu_config::global_config()); }

void TensorUnit::verify(const npu_config::Config& config) const {
  // These limits apply when the second generation's record is checked against a configuration of
  // the first generation's kind, and they come before any shape is compared.
  if (npu_config::is_ostrel_like(config.architecture_kind())) {
    if (local_vector_reduce_tree) fail_report("ostrel cannot use LocalVectorReduceTree");
    if (cast_compaction) fail_report("ostrel cannot use CastCompaction");
    if (gat_after_ve) fail_report("ostrel should run GlobalAdderTree before VectorEngine");
    // A null pointer means the context is not Main. Testing it first also guards the read of
    // dual_channel.
    const auto* main = std::get_if<context::Main>(&context);
    if (main == nullptr || main->dual_channel) fail_report("ostrel cannot use sub-context nor dual channel");
  }
  check_compatible_shape({"self.fetch_sequencer.output_shape()", fetch_sequencer.output_shape(config),
                          fetch_sequencer.output_element_type()},
                         {"self.fetch_network.input_shape()", fetch_network.input_shape, fetch_network.element_type});
  // Kept as a named constant because start_chain takes its own copy and the binary-operation
  // branch below needs the entry again.
  const StageCheckEntry fetch_output{"self.fetch_network.output_shape()", fetch_network.output_buffer_shape(),
                                     fetch_network.element_type};
  Chain chain = start_chain(fetch_output, operation_unit, config);
  // The two modes can disagree only when the unit both loads the register file and reads it, so
  // either one alone passes.
  if (load_tensor_register_file && operation_unit &&
      load_tensor_register_file->reg_write_mode != operation_unit->tensor_register_file_sequencer.reg_read_mode) {
    fail_report("reg_write_mode should be the same with reg_read_mode");
  }
  if (global_adder_tree) check_flits(fetch_network, operation_unit, config);
  // gat_after_ve picks one of two places for the same two entries, here or after the vector
  // stages, so the tree is never appended twice.
  if (!gat_after_ve && global_adder_tree) append_global_adder_tree(chain, *global_adder_tree, config);
  if (vector_register_file_unit && !vector_engine) fail_report("invalid VE configuration");
  if (vector_engine) {
    if (vector_register_file_unit) {
      const auto& sequencer = vector_register_file_unit->vector_register_file_sequencer;
      const ElementType sequencer_type = sequencer.element_type();
      // The loaded data is compared with the sequencer's input only for exactly one read indexer;
      // any other count skips this boundary.
      if (sequencer.read_indexers().size() == 1) {
        const auto& load = vector_register_file_unit->load_vector_register_file;
        check_compatible_shape({"load_vector_register_file.output_shape()", load.output_shape(config),
                                load.load_register_file.fetch_network.element_type},
                               {"vector_register_file_sequencer.input_shape()", sequencer.input_shape(), sequencer_type});
      }
      // Only an engine without quantization has its input shape compared with the register file's
      // output.
      if (vector_engine->quantization() == nullptr) {
        check_compatible_shape(
            {"vector_register_file_sequencer.output_shape()", sequencer.output_shape(config), sequencer_type},
            {"vector_engine.input_shape()", vector_engine->input_shape, vector_engine->element_type});
      }
    }
    if (vector_engine->is_binary_op()) {
      chain.push_back(fetch_output);
    } else {
      chain.push_back({"vector_engine.input_shape().clone()", vector_engine->input_shape, vector_engine->element_type});
      chain.push_back({"vector_engine.output_shape()", vector_engine->output_shape(), vector_engine->element_type});
    }
  }
  if (local_vector_reduce_tree) {
    // The reduce tree and the vector engine exclude each other, so at most one of them contributes
    // to the chain.
    if (vector_engine) fail_report("local vector reduce tree cannot be used together with vector engine");
    chain.push_back({"local_vector_reduce_tree.input_shape().clone()", local_vector_reduce_tree->input_shape,
                     local_vector_reduce_tree->element_type});
    chain.push_back({"local_vector_reduce_tree.output_shape()", local_vector_reduce_tree->output_shape(),
                     local_vector_reduce_tree->element_type});
  }
  if (gat_after_ve && global_adder_tree) append_global_adder_tree(chain, *global_adder_tree, config);
  append_late_stages(chain, cast_compaction, transpose_engine, config);
  // As in the command's check, a zero alignment skips both the commit input and the comparison
  // with the declared output.
  if (commit_unit.output_tail_shape_alignment != 0) {
    const ElementType out_type = commit_unit.output_element_type();
    chain.push_back({"self.commit_unit.input_shape().clone()", commit_unit.input_shape, commit_unit.input_element_type});
    check_compatible_shape({"self.commit_unit.output_shape()?", commit_unit.output_shape(config), out_type},
                           {"self.output_shape().clone()", output_shape, out_type});
  }
  check_chain(chain);
}

void TensorUnit::verify() const { verify(npu_config::global_config()); }

uint64_t TensorUnit::auxiliary_operand_count() const {
  // A custom broadcast adds one operand to those of the fetch mode, so with TableLookUp the sum is
  // 1 + 2 = 3. Reordering the fetch mode's alternatives would change this count.
  const uint64_t custom = std::holds_alternative<CustomDim1Broadcast>(fetch_network.broadcast_kind) ? 1 : 0;
  // TensorLoop, IndirectLoop, TableLookUp take 0, 1 and 2 operands: their variant index.
  return custom + static_cast<uint64_t>(fetch_sequencer.fetch_mode.index());
}

uint64_t TensorUnit::block_length() const {
  // Starts from 1 and grows with what the unit holds: both register file parts and three auxiliary
  // operands give 1 + 1 + 1 + 3 = 6.
  return 1 + (load_tensor_register_file ? 1 : 0) + (vector_register_file_unit ? 1 : 0) + auxiliary_operand_count();
}

}  // namespace npu_ir::tu_ops::vantorin
