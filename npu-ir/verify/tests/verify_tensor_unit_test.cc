// Tensor-unit and command kinds, sub-graphs, instruction lists and the kinds without rules of
// their own: the records' own checks reached through Operator::verify.
#include "npu_isa/instruction.h"
#include "verify_rows.h"
#include "verify_tu_records.h"

namespace npu_ir::testing {
namespace {

// The compact bytes of an instruction list, as IsaInstruction carries them.
npu_ir_common::Buffer instruction_bytes(const std::vector<npu_isa::Instruction>& list) {
  // Both directions share one form, a u64 count followed by the records, so even an empty list
  // encodes to its count. A buffer with no bytes at all is therefore a different case from an
  // empty list, and the table tests the two apart.
  const std::vector<uint8_t> bytes = npu_isa::encode_instructions(list);
  return npu_ir_common::Buffer::from_slice<uint8_t>(bytes);
}

// The i8 input makes this row pass. The edited row keeps the shape and the output and retypes that
// one input to i16, so the element type alone causes the refusal.
op::LowLevelPassOps pass_ops(Tensors& t) {
  op::LowLevelPassOps k;
  k.inputs = {t.proj({{"H", 4}}, {{"W", 32}}, i8())};
  k.output = t.proj({{"H", 4}}, {{"W", 32}});
  return k;
}
// The units and commands below read and write one lowered tensor.
op::LowLevelTuOps tu_ops_kind(Tensors& t) {
  // The row with an unlowered input also empties inner, so no unit is left whose own check could
  // answer instead of the lowering rule.
  op::LowLevelTuOps k;
  k.output = t.low(4, 8, 32);
  // This reads the index set on the line before. Assigned earlier, it would hold a default index
  // rather than the lowered tensor.
  k.inputs = {k.output};
  k.inner = {tu::vantorin_records::tensor_unit(config())};
  return k;
}
// The record comes from contraction(), whose MAC row count follows the configured architecture, 8
// on vantorin and 4 otherwise. The row with a missing input resets inner as well, which leaves the
// tensor lookup as the thing under test.
op::LowLevelTuContraction tu_contraction(Tensors& t) {
  op::LowLevelTuContraction k;
  k.output = t.low(4, 8, 32);
  k.inputs = {k.output};
  k.inner = contraction();
  return k;
}
// This is also the base of ostrel_store and of the vector store row, which replace the command
// alternative and keep the tensors.
op::OstrelCommand ostrel_exec(Tensors& t) {
  op::OstrelCommand k;
  k.output = t.low(4, 8, 32);
  k.inputs = {k.output};
  k.inner.command = OstrelCommandRecord::TuExec{tu::ostrel_records::command(config())};
  return k;
}
op::OstrelCommand ostrel_store(Tensors& t) {
  // Starting from the exec operator keeps the tensors identical, so the two rows differ in the
  // command record alone.
  op::OstrelCommand k = ostrel_exec(t);
  k.inner.command = OstrelCommandRecord::StoTrf{tu::ostrel_records::tensor_register_file_store(config())};
  return k;
}
// Unlike the ostrel command, which has one output field, this kind holds a list of outputs. The
// list can be empty, hence the row that expects the refusal of output index 0.
op::VantorinCommand vantorin_exec(Tensors& t) {
  op::VantorinCommand k;
  k.outputs = {t.low(4, 8, 32)};
  // This copies the list, so the row that later clears outputs still has its SRAM input.
  k.sram_inputs = k.outputs;
  k.inner.command = VantorinCommandRecord::TuExec{tu::vantorin_records::command(config())};
  return k;
}
op::VantorinCommand vantorin_store(Tensors& t) {
  op::VantorinCommand k = vantorin_exec(t);
  k.inner.command = VantorinCommandRecord::StoTrf{tu::vantorin_records::tensor_register_file_store(config())};
  return k;
}
// The vector store has a valid record here, while the ostrel table expects its StoVrf alternative
// to be refused as not yet implemented.
op::VantorinCommand vantorin_vector_store(Tensors& t) {
  op::VantorinCommand k = vantorin_exec(t);
  k.inner.command = VantorinCommandRecord::StoVrf{tu::vantorin_records::vector_register_file_store(config())};
  return k;
}
// The inner graph's input has the outer input's tensor.
op::SubGraph sub_graph(Tensors& t) {
  op::SubGraph k;
  // The row with three inner inputs never inserts inner tensors 1 and 2, yet it expects the length
  // message. The counts must therefore be compared before the inner tensors are looked up.
  k.inputs = {t.un({2})};
  k.inner.inputs = {T(0)};
  // The inner graph has a tensor map and index space of its own. Copying the outer tensor makes
  // the two shapes equal by construction, and the shape row breaks this by putting a default
  // Tensor in its place.
  k.inner.tensors.insert(T(0), Tensor(t.map.index(k.inputs[0])));
  return k;
}
op::IsaInstruction isa_instruction(Tensors& t) {
  op::IsaInstruction k;
  k.output = t.low(4, 8, 32);
  k.inputs = {k.output};
  // Eight bytes is the width of the leading u64 count, so the decoder finds a complete list
  // without records.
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
// In a fresh fixture this output gets index 0, which is why emptying the whole map is reported as
// a missing tensor 0.
op::Aten aten(Tensors& t) {
  op::Aten k;
  k.output = t.un({2});
  return k;
}

}  // namespace

// This function stands outside the anonymous namespaces and so has external linkage, unlike the
// builders above it. Its edits work on the names t and k, the fixture and the operator under test.
// The input limit of an instruction list is pinned from both sides: 31 inputs pass with one
// instruction, and 32 are refused even with a count of 0.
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

// One test covers the whole table, so a new row needs no registration beyond its entry there.
TEST(VerifyKinds, TensorUnitsAndCommands) { expect_rows(tensor_unit_rows()); }

}  // namespace
}  // namespace npu_ir::testing
