// Tensor-unit and command kinds, sub-graphs, instruction lists and the kinds without rules of
// their own: the records' own checks reached through Operator::verify.
#include "npu_ir/tu_units/testing.h"
#include "npu_isa/instruction.h"
#include "npu_utils/compact.h"
#include "verify_rows.h"

namespace npu_ir::testing {
namespace {

// Tensor-unit records valid under the process configuration, and one refusal of each check.
namespace tu = npu_ir::tu_ops::testing;
const npu_config::Config& config() { return npu_config::global_config(); }
TensorUnit broken_unit() {
  TensorUnit u = tu::vantorin_records::tensor_unit(config());
  u.output_shape = tu::slice_shape(16, 16);
  return u;
}
tu_ops::ostrel::CommandTuExec broken_ostrel_command() {
  tu_ops::ostrel::CommandTuExec c = tu::ostrel_records::command(config());
  c.commit_unit.input_shape = tu::slice_shape(16, 16);
  return c;
}
// One slice of 65535 elements: one too many for a 16-bit fetch size.
tu_ops::ostrel::CommandStoTrf oversized_ostrel_store() {
  tu_ops::ostrel::CommandStoTrf c = tu::ostrel_records::tensor_register_file_store(config());
  c.load_tensor_register_file.load_register_file.fetch_network.input_shape = tu::slice_shape(65535, 1);
  return c;
}
tu_ops::vantorin::CommandTuExec dual_channel_command() {
  tu_ops::vantorin::CommandTuExec c = tu::vantorin_records::command(config());
  c.context = tu_ops::vantorin::context::Main{true};
  return c;
}
tu_ops::vantorin::CommandStoTrf misplaced_vantorin_store() {
  tu_ops::vantorin::CommandStoTrf c = tu::vantorin_records::tensor_register_file_store(config());
  c.load_tensor_register_file.load_register_file.write_to_rf.rf_offset = 4;
  return c;
}
tu_ops::vantorin::CommandStoVrf misplaced_vector_store() {
  tu_ops::vantorin::CommandStoVrf c = tu::vantorin_records::vector_register_file_store(config());
  c.write_to_rf.rf_offset = 4;
  return c;
}
// 64 slices of the filter and MAC rows of 32 element-wise Int8 lanes.
TuContraction contraction() {
  auto axis = [](const char* tag, uint64_t size, bool input_tile, bool filter_tile) {
    return tu_ops::TuContractionAxis{npu_ir_common::AxisTag::label(tag), size, input_tile, filter_tile, false};
  };
  TuContraction c;
  c.input_element_type = ElementType::new_int8(0, 1.0);
  c.filter_element_type = ElementType::new_int8(0, 1.0);
  c.slice = {axis("C", 64, false, true)};
  c.mac_rows = {axis("K", npu_config::is_vantorin(config().architecture_kind()) ? 8 : 4, true, false)};
  c.dpe_elementwise = {axis("W", 32, false, false)};
  return c;
}
// The compact bytes of an instruction list, as IsaInstruction carries them.
npu_ir_common::Buffer instruction_bytes(const std::vector<npu_isa::Instruction>& list) {
  const std::vector<uint8_t> bytes = npu_utils::compact::to_bytes(list);
  return npu_ir_common::Buffer::from_slice<uint8_t>(bytes);
}

op::LowLevelPassOps pass_ops(Tensors& t) {
  op::LowLevelPassOps k;
  k.inputs = {t.proj({{"H", 4}}, {{"W", 32}}, i8())};
  k.output = t.proj({{"H", 4}}, {{"W", 32}});
  return k;
}
// The units and commands below read and write one lowered tensor.
op::LowLevelTuOps tu_ops_kind(Tensors& t) {
  op::LowLevelTuOps k;
  k.output = t.low(4, 8, 32);
  k.inputs = {k.output};
  k.inner = {tu::vantorin_records::tensor_unit(config())};
  return k;
}
op::LowLevelTuContraction tu_contraction(Tensors& t) {
  op::LowLevelTuContraction k;
  k.output = t.low(4, 8, 32);
  k.inputs = {k.output};
  k.inner = contraction();
  return k;
}
op::OstrelCommand ostrel_exec(Tensors& t) {
  op::OstrelCommand k;
  k.output = t.low(4, 8, 32);
  k.inputs = {k.output};
  k.inner.command = OstrelCommandRecord::TuExec{tu::ostrel_records::command(config())};
  return k;
}
op::OstrelCommand ostrel_store(Tensors& t) {
  op::OstrelCommand k = ostrel_exec(t);
  k.inner.command = OstrelCommandRecord::StoTrf{tu::ostrel_records::tensor_register_file_store(config())};
  return k;
}
op::VantorinCommand vantorin_exec(Tensors& t) {
  op::VantorinCommand k;
  k.outputs = {t.low(4, 8, 32)};
  k.sram_inputs = k.outputs;
  k.inner.command = VantorinCommandRecord::TuExec{tu::vantorin_records::command(config())};
  return k;
}
op::VantorinCommand vantorin_store(Tensors& t) {
  op::VantorinCommand k = vantorin_exec(t);
  k.inner.command = VantorinCommandRecord::StoTrf{tu::vantorin_records::tensor_register_file_store(config())};
  return k;
}
op::VantorinCommand vantorin_vector_store(Tensors& t) {
  op::VantorinCommand k = vantorin_exec(t);
  k.inner.command = VantorinCommandRecord::StoVrf{tu::vantorin_records::vector_register_file_store(config())};
  return k;
}
// The inner graph's input has the outer input's tensor.
op::SubGraph sub_graph(Tensors& t) {
  op::SubGraph k;
  k.inputs = {t.un({2})};
  k.inner.inputs = {T(0)};
  k.inner.tensors.insert(T(0), Tensor(t.map.index(k.inputs[0])));
  return k;
}
op::IsaInstruction isa_instruction(Tensors& t) {
  op::IsaInstruction k;
  k.output = t.low(4, 8, 32);
  k.inputs = {k.output};
  k.instructions = npu_ir_common::Buffer::allocate(8);  // a count of 0
  return k;
}
op::OnnxRuntime onnx_runtime(Tensors& t) {
  op::OnnxRuntime k;
  k.outputs = {t.un({2})};
  return k;
}
// No rule ties the output's sizes to the input's.
op::LeakyRelu leaky_relu(Tensors& t) { return unary<op::LeakyRelu>({t.un({2}), t.un({7})}); }
op::Primitive primitive(Tensors& t) {
  op::Primitive k;
  k.output = t.un({2});
  return k;
}
op::Aten aten(Tensors& t) {
  op::Aten k;
  k.output = t.un({2});
  return k;
}

}  // namespace

std::vector<Row> tensor_unit_rows() {
  return {
      VALID(pass_ops),
      EDIT(pass_ops, "i16 input", "unsupported element type(Int16...", t.retype(k.inputs[0], i16())),
      VALID(tu_ops_kind),
      EDIT(tu_ops_kind, "unlowered input", "low level operators should use lowered tensors",
           k.inputs = {t.un({2})}; k.inner.clear()),
      EDIT(tu_ops_kind, "a broken second unit", "[\n    TensorUnit {\n        fetch_sequencer: FetchSequencer {...",
           k.inner.push_back(broken_unit())),
      VALID(tu_contraction),
      EDIT(tu_contraction, "missing input", "no tensor exists for 7", k.inputs = {T(7)}; k.inner = {}),
      EDIT(tu_contraction, "contraction over the slices", "i8...", k.inner.slice[0].is_contraction = true),
      VALID(ostrel_exec),
      EDIT(ostrel_exec, "broken command", "CommandTuExec {\n    fetch_unit: FetchUnit {...",
           k.inner.command = OstrelCommandRecord::TuExec{broken_ostrel_command()}),
      VALID(ostrel_store),
      EDIT(ostrel_store, "oversized store", "CommandStoTrf {\n    load_tensor_register_file: LoadTensorRegisterFile {...",
           k.inner.command = OstrelCommandRecord::StoTrf{oversized_ostrel_store()}),
      EDIT(ostrel_exec, "vector store", "not yet implemented", k.inner.command = OstrelCommandRecord::StoVrf{}),
      VALID(vantorin_exec),
      EDIT(vantorin_exec, "no outputs", "invalid output index#0", k.outputs.clear(); k.inner = {}),
      EDIT(vantorin_exec, "dual channel command", "CommandTuExec {\n    fetch_unit: FetchUnit {...",
           k.inner.command = VantorinCommandRecord::TuExec{dual_channel_command()}),
      VALID(vantorin_store),
      EDIT(vantorin_store, "misplaced store", "CommandStoTrf {\n    load_tensor_register_file: LoadTensorRegisterFile {...",
           k.inner.command = VantorinCommandRecord::StoTrf{misplaced_vantorin_store()}),
      VALID(vantorin_vector_store),
      EDIT(vantorin_vector_store, "misplaced store", "CommandStoVrf {\n    fetch_network: FetchNetwork {...",
           k.inner.command = VantorinCommandRecord::StoVrf{misplaced_vector_store()}),
      VALID(sub_graph),
      EDIT(sub_graph, "one inner input too many", "inputs.len() (2) != inner.inputs.len() (3)",
           k.inputs.push_back(t.un({2})); k.inner.inputs = {T(0), T(1), T(2)}),
      EDIT(sub_graph, "inner tensor of another shape",
           "tensor shape of subgraph should be same: &tensors.try_get(tensor_index)?.shape (UnlabeledShape...",
           k.inner.tensors.index_mut(T(0)) = Tensor()),
      VALID(isa_instruction),
      EDIT(isa_instruction, "32 inputs", "too many inputs", k.inputs.assign(32, k.output)),
      // One register spare.
      EDIT(isa_instruction, "31 inputs, one instruction", "", k.inputs.assign(31, k.output);
           k.instructions = instruction_bytes({npu_isa::Instruction{}})),
      // The second instruction fails its configuration check.
      EDIT(isa_instruction, "macro without a tensor configuration", "macro instruction should have a tensor config",
           npu_isa::Instruction macro; macro.base_instruction = npu_isa::base::TensorMacro{};
           k.instructions = instruction_bytes({npu_isa::Instruction{}, macro})),
      // The decoder refuses a missing count.
      EDIT(isa_instruction, "no instruction bytes", "io error: unexpected end of file",
           k.instructions = npu_ir_common::Buffer()),
      // ---- kinds without rules of their own: only the common rules apply
      VALID(onnx_runtime),
      EDIT(onnx_runtime, "output with a buffer", "output tensor(...",
           t.map.index_mut(k.outputs[0]).set_buffer_unchecked(npu_ir_common::Buffer::allocate(8))),
      VALID(leaky_relu),
      EDIT(leaky_relu, "output with a buffer", "output tensor(...",
           t.map.index_mut(k.output).set_buffer_unchecked(npu_ir_common::Buffer::allocate(8))),
      VALID(primitive),
      EDIT(primitive, "missing output", "no tensor exists for 3", k.output = T(3)),
      VALID(aten),
      EDIT(aten, "no tensors at all", "no tensor exists for 0", t.map = TensorMap()),
  };
}

namespace {

TEST(VerifyKinds, TensorUnitsAndCommands) { expect_rows(tensor_unit_rows()); }

npu_utils::ErrorReport report_of(const OperatorOption& option, const TensorMap& map) {
  try {
    verify_operator(Operator("op", option), map);
  } catch (const npu_utils::ErrorReport& r) {
    return r;
  }
  return npu_utils::ErrorReport("passed");
}

// The tensor-unit kinds hand their records to the records' own checks: the check's text is the
// root of the report and the record's multi-line debug form its one added layer.
TEST(VerifyTensorUnitKinds, RefusalsKeepTheCheckTextUnderTheRecord) {
  Tensors t;
  const TensorIndex low = t.low(4, 8, 32);
  // A 2048-byte producer against a 1024-byte consumer.
  auto incompatible = [](const char* producer, const npu_ir_common::BufferShape& shape, const char* consumer) {
    return std::string("incompatible shape\n") + producer + ": " + shape.to_string() + ", type i8\n" + consumer +
           ": " + tu::slice_shape(16, 16).to_string() + ", type i8\n 2048 vs. 1024";
  };
  struct Case {
    OperatorOption option;
    std::string root;
    std::string context;
  };
  op::LowLevelTuOps units{{low}, low, {tu::vantorin_records::tensor_unit(config()), broken_unit()}};
  op::OstrelCommand ostrel_exec{{low}, {}, low, OstrelCommandRecord::TuExec{broken_ostrel_command()}};
  op::OstrelCommand ostrel_store{{low}, {}, low, OstrelCommandRecord::StoTrf{oversized_ostrel_store()}};
  op::VantorinCommand exec, store, vector_store;
  for (op::VantorinCommand* k : {&exec, &store, &vector_store}) {
    k->outputs = {low};
    k->sram_inputs = {low};
  }
  exec.inner = VantorinCommandRecord::TuExec{dual_channel_command()};
  store.inner = VantorinCommandRecord::StoTrf{misplaced_vantorin_store()};
  vector_store.inner = VantorinCommandRecord::StoVrf{misplaced_vector_store()};
  const Case cases[] = {
      {units, incompatible("self.commit_unit.output_shape()?", tu::slice_shape(), "self.output_shape().clone()"),
       npu_utils::pretty_string(units.inner)},
      {ostrel_exec,
       incompatible("self.fetch_unit.fetch_network.output_shape()",
                    tu::ostrel_records::fetch_network(config()).output_shape(), "self.commit_unit.input_shape().clone()"),
       npu_utils::pretty_string(broken_ostrel_command())},
      {ostrel_store, "fetch_size(65535) >= u16::MAX(65535)", npu_utils::pretty_string(oversized_ostrel_store())},
      {exec, "Dual channel usage should be consistent throughout CommandTuExec (tu_exec: 2, fetch_network: 1)",
       npu_utils::pretty_string(dual_channel_command())},
      {store, "rf_offset 4 % mac_width " + std::to_string(config().mac_width) + " == 0",
       npu_utils::pretty_string(misplaced_vantorin_store())},
      {vector_store, "rf_offset 4 % ve_processing_width " + std::to_string(config().ve_max_access_width * 4) + " == 0",
       npu_utils::pretty_string(misplaced_vector_store())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option.variant_name());
    const npu_utils::ErrorReport r = report_of(c.option, t.map);
    ASSERT_EQ(r.chain().size(), 2u) << r.debug_text();
    EXPECT_EQ(r.root_message(), c.root);
    EXPECT_EQ(r.chain()[0], c.context);
  }
  // The contraction's check reports with its own layers and gets none from the rule.
  op::LowLevelTuContraction k{{low}, low, contraction()};
  k.inner.slice[0].is_contraction = true;
  const npu_utils::ErrorReport r = report_of(k, t.map);
  EXPECT_EQ(r.root_message(), "invalid hadamard axes");
  EXPECT_EQ(r.chain()[0], npu_utils::display_string(k.inner));
}

}  // namespace
}  // namespace npu_ir::testing
