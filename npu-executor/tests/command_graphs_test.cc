// Command operators read from stored "dfg" graphs compute through the graph calculator to the
// bytes that the stage models give when run by hand.
#include <gtest/gtest.h>

#include "command_testing.h"
#include "executor_fixture.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/graph.h"
#include "npu_ir/operator.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_ir/graph_verify.h"
#include "npu_utils/error_report.h"

namespace npu_executor_common::testing {
namespace {

using calculate::graph::Calculator;
using npu_ir::Graph;
using npu_ir::Operator;

// The graph, checked by the whole-graph verification, as a stored "dfg" container read back.
Graph through_dfg_bytes(Graph g) {
  // A graph that fails verification is recorded as a non-fatal failure, so the round trip below
  // still runs and its own result is reported too.
  try {
    npu_ir::verify_graph(g);
  } catch (const npu::Error&) {
    // from_current() takes no argument and works on the exception being handled, so it has to be
    // called inside this handler.
    ADD_FAILURE() << npu_utils::ErrorReport::from_current().debug_text();
  }
  // Verification has to come first because g is moved from here; from this point only the
  // serialized bytes carry the graph.
  const std::vector<uint8_t> bytes = npu_ir::QuorviaIr::from_graph(std::move(g)).to_bytes();
  const auto [header, ir] = npu_ir::QuorviaIr::from_bytes(bytes);
  EXPECT_EQ(ir.kind(), npu_ir::QuorviaIrKind::Dfg);
  return *ir.graph();
}

std::vector<uint8_t> computed(Graph g, TensorIndex output) {
  // The calculator's results land in the tensors of g, which is this function's own parameter, so
  // the output is looked up in g after the run.
  Calculator(g).calculate(g);
  return bytes_of(g.tensors().try_get(output).buffer());
}

TEST(CommandGraphs, OstrelCommandsFromAStoredGraph) {
  if (on_vantorin()) GTEST_SKIP() << "first-generation records";
  namespace ostrel = npu_ir::tu_ops::ostrel;
  const ostrel::CommandTuExec exec = tu_testing::ostrel_records::command();
  // The bytes start at 13 and wrap to 0 at index 238, since 238 + 13 = 251.
  const std::vector<uint8_t> a = pattern(kSliceBytes, 13);
  TensorMap tensors;
  const TensorIndex in = tensors.push(slices(a));
  // Starts without data and is neither a graph input nor an output: the first operator produces it
  // and the second consumes it.
  const TensorIndex mid = tensors.push(slices({}));
  const TensorIndex out = tensors.push(slices({}));
  const ostrel::Command c{ostrel::Command::TuExec{exec}};
  std::vector<Operator> ops = {Operator("first", npu_ir::op::OstrelCommand{{in}, {}, mid, c}),
                               Operator("second", npu_ir::op::OstrelCommand{{mid}, {}, out, c})};
  const Graph g = through_dfg_bytes(Graph::from_parts(tensors, ops, {in}, {out}));

  // By hand: the stages twice over.
  Buffer value = Buffer::from_slice<uint8_t>(a);
  // Pass 0 gives what the graph holds in mid, pass 1 what it holds in out.
  for (int pass = 0; pass < 2; ++pass) {
    Tensor t = exec.fetch_unit.fetch_sequencer.calculate(value);
    t = exec.fetch_unit.fetch_network.calculate(t.buffer());
    // The commit stage writes into a buffer supplied by the caller, unlike the fetch stages, which
    // return a tensor.
    Buffer next = Buffer::allocate(kSliceBytes);
    exec.commit_unit.calculate(t.buffer(), next);
    value = next;
  }
  EXPECT_EQ(computed(g, out), bytes_of(value));
}

TEST(CommandGraphs, VantorinStoreThenDotProductFromAStoredGraph) {
  if (!on_vantorin()) GTEST_SKIP() << "runs under NPU_GLOBAL_CONFIG_PATH=vantorin";
  const npu_config::Config& cfg = npu_config::global_config();
  // With seed 200 the first weights are 200 to 250, read as Int8 -56 to -6, then wrap to 0 at
  // index 51, so the products cover negative weights.
  const std::vector<uint8_t> x = pattern(kWide, 60), w = pattern(kWide, 200);
  const vantorin::TensorUnit unit = dot_unit();

  // A store into the tensor register file, then an execute command whose operation unit reads it.
  vantorin::CommandStoTrf store;
  store.load_tensor_register_file.load_register_file.fetch_network = wide_network();
  // Only the inner register file write is taken from the helper's result; its mac_rows is set
  // separately on the next line.
  store.load_tensor_register_file.load_register_file.write_to_rf = wide_trf_write().write_to_register_file;
  store.load_tensor_register_file.mac_rows = 1;
  vantorin::CommandTuExec exec;
  exec.fetch_unit = {unit.fetch_sequencer, unit.fetch_network};
  exec.operation_unit = unit.operation_unit;
  exec.commit_to = vantorin::commit_to::Sram{unit.commit_unit};
  exec.output_shape = unit.commit_unit.output_shape();

  TensorMap tensors;
  const TensorIndex ix = tensors.push(wide(x)), iw = tensors.push(wide(w));
  // Sized to the full register file of each slice, not just the 64 bytes loaded, matching the
  // image allocated for the hand calculation.
  const TensorIndex trf = tensors.push(operand(tu_testing::slice_shape(cfg.register_file_size, 1), tu_testing::int8(), {}));
  const TensorIndex out = tensors.push(operand(exec.output_shape, npu_ir_common::ElementType::new_int32(1.0), {}));
  npu_ir::op::VantorinCommand load, dot;
  load.sram_inputs = {iw};
  load.outputs = {trf};
  load.inner = vantorin::Command{vantorin::Command::StoTrf{store}};
  dot.sram_inputs = {ix};
  // Sharing trf with the load's outputs is what makes dot depend on load.
  dot.trfs = {trf};
  dot.outputs = {out};
  dot.inner = vantorin::Command{vantorin::Command::TuExec{exec}};
  // Listed in the order the calculator must undo.
  std::vector<Operator> ops = {Operator("dot", std::move(dot)), Operator("load", std::move(load))};
  const Graph g = through_dfg_bytes(Graph::from_parts(tensors, ops, {ix, iw}, {out}));

  // By hand, stage by stage.
  Buffer image = Buffer::allocate(uint64_t{cfg.num_slices} * cfg.register_file_size);
  // The image must be filled before the register file sequencer reads it below.
  store.load_tensor_register_file.calculate(Buffer::from_slice<uint8_t>(w), image);
  Tensor t = exec.fetch_unit.fetch_sequencer.calculate(Buffer::from_slice<uint8_t>(x));
  t = exec.fetch_unit.fetch_network.calculate(t.buffer());
  const Tensor stream = exec.operation_unit->tensor_register_file_sequencer.calculate(image);
  t = exec.operation_unit->feed_buffer.calculate(t.buffer());
  t = exec.operation_unit->dot_product_engine.calculate(t.buffer(), stream.buffer());
  Buffer want = Buffer::allocate(kDotBytes);
  unit.commit_unit.calculate(t.buffer(), want);

  const std::vector<uint8_t> got = computed(g, out);
  EXPECT_EQ(got, bytes_of(want));
  // The hand calculation shares the stage models with the graph, so an error in a model would
  // appear on both sides; this plain signed sum does not use them.
  EXPECT_EQ(got, dot_reference(x, w));
}

}  // namespace
}  // namespace npu_executor_common::testing
