// Second-generation commands on the host: the refusals in their order, the two commit targets,
// the shared output, the vector-register-file store and the vector-engine pass step, against the
// stage models run by hand. Runs under a Vantorin configuration (see vantorin_commands.cmake).
#include <gtest/gtest.h>

#include <cstring>

#include "command_testing.h"
#include "executor_fixture.h"
#include "npu_executor_common/commands/vantorin_command.h"
#include "npu_ir/operator_core.h"
#include "npu_ir/pass_ops/ve_pass_state.h"

namespace npu_executor_common::testing {
namespace {

namespace vantorin = npu_ir::tu_ops::vantorin;
namespace records = npu_ir::tu_ops::testing::vantorin_records;
using Command = vantorin::Command;
using npu_ir_common::BufferType;

const TensorIndex kMissing(900), kMissing2(901);

#define NPU_ON_VANTORIN() \
  if (!on_vantorin()) GTEST_SKIP() << "runs under NPU_GLOBAL_CONFIG_PATH=vantorin"

// The command's fields; lists default to empty, options to absent.
struct Fields {
  std::vector<TensorIndex> sram_inputs, trfs, vrfs;
  std::optional<TensorIndex> vacc, branch_log, shared_output;
  std::vector<TensorIndex> outputs;
};

std::vector<Buffer> run(const ExecutorFixture& f, const Fields& x, const Command& c) {
  return vantorin_command::calculate(f.map, x.sram_inputs, x.trfs, x.vrfs, x.vacc, x.branch_log, x.shared_output,
                                     x.outputs, c);
}
std::string run_error(const ExecutorFixture& f, const Fields& x, const Command& c) {
  return error_of([&] { run(f, x, c); });
}

vantorin::WriteToRegisterFile write(vantorin::RegisterFileType type) {
  vantorin::WriteToRegisterFile w = tu_testing::register_file_write(npu_config::vantorin(), type);
  w.flit_size = npu_config::vantorin().fetch_network_width;
  return w;
}

// What an execute command without operation unit and pass gives by hand.
std::vector<uint8_t> by_hand(const vantorin::CommandTuExec& c, const Buffer& input, Buffer out) {
  Tensor t = c.fetch_unit.fetch_sequencer.calculate(input);
  t = c.fetch_unit.fetch_network.calculate(t.buffer());
  std::get<vantorin::commit_to::Sram>(c.commit_to).commit_unit.calculate(t.buffer(), out);
  return bytes_of(out);
}

TEST(VantorinCommand, ExecuteCommitsTheStagesIntoTheFirstOutput) {
  NPU_ON_VANTORIN();
  ExecutorFixture f;
  const std::vector<uint8_t> a = pattern(kSliceBytes, 1);
  const TensorIndex in = f.add(slices(a));
  const TensorIndex out = f.add(slices({})), second = f.add(slices({}));
  const Command c{Command::TuExec{records::command()}};
  // Register-file, vector and table tensors that the map lacks are not looked up by a command
  // without operation unit or pass.
  Fields x{{in}, {kMissing}, {kMissing}, kMissing, kMissing, std::nullopt, {out, second}};
  const std::vector<Buffer> got = run(f, x, c);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(bytes_of(got[0]), by_hand(records::command(), f.tensor(in).buffer(), Buffer::allocate(kSliceBytes)));
  EXPECT_EQ(bytes_of(got[0]), a);
  EXPECT_EQ(bytes_of(got[1]), std::vector<uint8_t>(kSliceBytes, 0)) << "later outputs stay as allocated";
}

TEST(VantorinCommand, RefusalsInTheirOrder) {
  NPU_ON_VANTORIN();
  ExecutorFixture f;
  const TensorIndex in = f.add(slices(pattern(kSliceBytes, 3)));
  const TensorIndex out = f.add(slices({})), out2 = f.add(slices({}));
  vantorin::CommandTuExec with_unit = records::command();
  with_unit.operation_unit = vantorin::OperationUnit{};
  const Command exec{Command::TuExec{records::command()}}, exec_unit{Command::TuExec{with_unit}};
  const Command sto_trf{Command::StoTrf{records::tensor_register_file_store()}};
  const Command sto_vrf{Command::StoVrf{records::vector_register_file_store()}};
  const std::string missing = "no tensor exists for " + std::to_string(kMissing.index());
  struct Row {
    Fields fields;
    const Command* command;
    std::string error;
  };
  const Row rows[] = {
      // Two sram inputs are refused before anything is looked up.
      {{{kMissing, kMissing2}, {}, {}, {}, {}, {}, {kMissing}}, &exec,
       "not yet implemented: case when multiple sram inputs (Interleaved Input)"},
      {{{}, {}, {}, {}, {}, {}, {out}}, &exec, "no sram input"},
      {{{kMissing}, {}, {}, {}, {}, {}, {out}}, &exec, missing},
      {{{in}, {}, {}, {}, {}, kMissing, {out}}, &exec, missing},
      // A missing output is reported before the command's own output rule.
      {{{in}, {}, {}, {}, {}, {}, {out, kMissing}}, &sto_trf, missing},
      {{{in}, {}, {}, {}, {}, {}, {out, out2}}, &sto_trf, "only one output allowed for trf output"},
      {{{in}, {}, {}, {}, {}, {}, {}}, &sto_trf, "only one output allowed for trf output"},
      {{{in}, {}, {}, {}, {}, {}, {}}, &sto_vrf, "no output to write"},
      {{{in}, {}, {}, {}, {}, {}, {}}, &exec, "no output to write"},
      {{{in}, {}, {}, {}, {}, {}, {out}}, &exec_unit, "no trf tensor"},
      {{{in}, {kMissing}, {}, {}, {}, {}, {out}}, &exec_unit, "no trf tensor"},
      {{{in}, {}, {}, {}, {}, in, {out}}, &exec, npu_utils::testing::kNoError},
  };
  for (const Row& r : rows) EXPECT_EQ(run_error(f, r.fields, *r.command), r.error) << r.error;
}

TEST(VantorinCommand, SharedOutputIsTheStartingPointOfTheCommit) {
  NPU_ON_VANTORIN();
  ExecutorFixture f;
  const TensorIndex in = f.add(slices(pattern(kSliceBytes, 3)));
  const std::vector<uint8_t> before = pattern(kSliceBytes, 40);
  const TensorIndex shared = f.add(slices(before));
  const TensorIndex longer = f.add(operand(tu_testing::slice_shape(33, 33), tu_testing::int8(), pattern(64 * 33, 0)));
  const TensorIndex out = f.add(slices({}));
  const Command c{Command::TuExec{records::command()}};
  const std::vector<Buffer> got = run(f, {{in}, {}, {}, {}, {}, shared, {out}}, c);
  EXPECT_EQ(bytes_of(got[0]), bytes_of(f.tensor(in).buffer()));
  EXPECT_EQ(f.stored<uint8_t>(shared), before) << "the shared tensor is not written";
  EXPECT_EQ(run_error(f, {{in}, {}, {}, {}, {}, longer, {out}}, c),
            "assertion failed: shared_output_buffer.len() == output_buffer.len()");
}

TEST(VantorinCommand, StoresIntoTheRegisterFiles) {
  NPU_ON_VANTORIN();
  ExecutorFixture f;
  const TensorIndex in = f.add(slices(pattern(kSliceBytes, 5)));
  // The vector-register-file store: the first output takes the result's storage, whatever its
  // size; the others stay as allocated.
  vantorin::CommandStoVrf vrf = records::vector_register_file_store();
  vrf.write_to_rf = write(vantorin::RegisterFileType::VectorRegisterFile);
  const Tensor stored = vrf.calculate(f.tensor(in).buffer());
  const TensorIndex o1 = f.add(slices({})), o2 = f.add(slices({})), o3 = f.add(slices({}));
  const std::vector<Buffer> got = run(f, {{in}, {}, {}, {}, {}, {}, {o1, o2, o3}}, Command{Command::StoVrf{vrf}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(bytes_of(got[0]), bytes_of(stored.buffer()));
  EXPECT_EQ(bytes_of(got[1]), std::vector<uint8_t>(kSliceBytes, 0));
  EXPECT_EQ(bytes_of(got[2]), std::vector<uint8_t>(kSliceBytes, 0));

  // The tensor-register-file store and an execute command committing into the tensor register
  // file load the same image; the latter never reads its register-file tensors.
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t image = uint64_t{config.num_slices} * config.register_file_size;
  vantorin::CommandStoTrf sto = records::tensor_register_file_store();
  sto.load_tensor_register_file.load_register_file.write_to_rf = write(vantorin::RegisterFileType::TensorRegisterFile);
  Buffer want = Buffer::allocate(image);
  sto.load_tensor_register_file.calculate(f.tensor(in).buffer(), want);
  ASSERT_NE(bytes_of(want), std::vector<uint8_t>(image, 0));
  const TensorIndex trf = f.add(operand(tu_testing::slice_shape(config.register_file_size, 1), tu_testing::int8(), {}));
  EXPECT_EQ(bytes_of(run(f, {{in}, {}, {}, {}, {}, {}, {trf}}, Command{Command::StoTrf{sto}})[0]), bytes_of(want));

  vantorin::CommandTuExec exec = records::command();
  exec.operation_unit = vantorin::OperationUnit{};
  exec.commit_to = vantorin::commit_to::Trf{vantorin::WriteToTensorRegisterFile{
      sto.load_tensor_register_file.load_register_file.write_to_rf, sto.load_tensor_register_file.mac_rows,
      sto.load_tensor_register_file.reg_write_mode}};
  // Routed through the fetch sequencer first: the same bytes, as its records read unchanged.
  EXPECT_EQ(bytes_of(run(f, {{in}, {}, {}, {}, {}, {}, {trf}}, Command{Command::TuExec{exec}})[0]), bytes_of(want));
  EXPECT_EQ(run_error(f, {{in}, {}, {}, {}, {}, {}, {trf, trf}}, Command{Command::TuExec{exec}}),
            "only one output allowed for trf output");
}

// An execute command over 64 slices of 8 Int32 elements read, routed and committed unchanged: a
// running value the vector-engine pass accepts.
vantorin::CommandTuExec int32_command() {
  const npu_ir_common::ElementType i32 = npu_ir_common::ElementType::new_int32(1.0);
  const npu_ir_common::BufferShape shape = tu_testing::slice_shape(8, 8);
  vantorin::CommandTuExec c = records::command();
  npu_ir::tu_ops::Sequencer& seq = c.fetch_unit.fetch_sequencer.sequencer;
  seq.source_shape = shape;
  seq.element_type = i32;
  seq.projection = npu_ir_common::Projection({npu_ir_common::AxisDesc(8, 1, npu_ir_common::AxisTag::label("t"))});
  seq.target_tail_shape_alignment = 8;
  c.fetch_unit.fetch_network.input_shape = shape;
  c.fetch_unit.fetch_network.element_type = i32;
  vantorin::CommitUnit& commit = std::get<vantorin::commit_to::Sram>(c.commit_to).commit_unit;
  commit.input_shape = shape;
  commit.input_element_type = i32;
  commit.axis_info_map = {vantorin::commit_axis::Leaf{npu_ir_common::AxisTagSize(npu_ir_common::AxisTag::label("t"), 8), 0}};
  commit.output_tail_shape_alignment = 8;
  c.output_shape = shape;
  return c;
}

Tensor int32_slices(const std::vector<uint8_t>& data) {
  return operand(tu_testing::slice_shape(8, 8), npu_ir_common::ElementType::new_int32(1.0), data);
}

npu_ir::tu_ops::vantorin::VePassNode node(npu_ir::pass_ops::PassOp op) {
  npu_ir::tu_ops::vantorin::VePassNode n;
  n.pass_op = std::move(op);
  return n;
}

TEST(VantorinCommand, PassResultsContinueToMemoryOrTakeTheOutputs) {
  NPU_ON_VANTORIN();
  ExecutorFixture f;
  const std::vector<uint8_t> a = pattern(kSliceBytes, 11);
  const TensorIndex in = f.add(int32_slices(a));
  const TensorIndex out = f.add(int32_slices({})), out2 = f.add(int32_slices({}));
  vantorin::CommandTuExec c = int32_command();
  ASSERT_EQ(bytes_of(run(f, {{in}, {}, {}, {}, {}, {}, {out}}, Command{Command::TuExec{c}})[0]), a);

  // A pass without nodes leaves the lanes as they are and goes on to the commit (with the
  // vector operands it names looked up and passed to it).
  c.pass_op = vantorin::VePass{};
  c.pass_op->input_element_type = npu_ir_common::ElementType::new_int32(1.0);
  EXPECT_EQ(bytes_of(run(f, {{in}, {}, {in, in}, in, in, {}, {out}}, Command{Command::TuExec{c}})[0]), a);

  // A pass ending in a write to the vector register file: the first output is the pass result,
  // the second stays as allocated and nothing is committed.
  c.pass_op->nodes = {node(npu_ir::pass_ops::pass_op::WriteVrf{})};
  const std::vector<Buffer> vrf = run(f, {{in}, {}, {}, {}, {}, {}, {out, out2}}, Command{Command::TuExec{c}});
  EXPECT_EQ(bytes_of(vrf[0]), a);
  EXPECT_EQ(bytes_of(vrf[1]), std::vector<uint8_t>(kSliceBytes, 0));
}

TEST(VantorinCommand, PassStepLooksUpItsOperandsFirst) {
  NPU_ON_VANTORIN();
  ExecutorFixture f;
  const TensorIndex i32 = f.add(int32_slices(pattern(kSliceBytes, 1)));
  const TensorIndex i8 = f.add(slices(pattern(kSliceBytes, 1)));
  vantorin::VePass pass;
  const auto step = [&](std::vector<TensorIndex> vrfs, std::optional<TensorIndex> vacc,
                        std::optional<TensorIndex> log, TensorIndex value) {
    return error_of([&] { vantorin_command::calculate_ve_pass(pass, f.map, vrfs, vacc, log, f.tensor(value)); });
  };
  const std::string missing = "no tensor exists for " + std::to_string(kMissing.index());
  const std::string missing2 = "no tensor exists for " + std::to_string(kMissing2.index());
  EXPECT_EQ(step({i32, kMissing}, kMissing2, kMissing2, i32), missing);
  EXPECT_EQ(step({i32}, kMissing2, kMissing, i32), missing2);
  EXPECT_EQ(step({i32}, i32, kMissing, i32), missing);
  // The running value's type is checked after the lookups.
  const std::string refused = step({i32}, i32, i32, i8);
  EXPECT_TRUE(refused.starts_with("unsupported type(") && refused.ends_with(") for LhsBuffer")) << refused;
  // Marks by the last node.
  const TensorIndex none = i32;
  for (const auto& [nodes, mark] : std::vector<std::pair<std::vector<vantorin::VePassNode>, BufferType>>{
           {{}, BufferType::Sram}, {{node(npu_ir::pass_ops::pass_op::WriteVrf{})}, BufferType::Vrf}}) {
    pass.nodes = nodes;
    const std::vector<Tensor> r = vantorin_command::calculate_ve_pass(pass, f.map, {}, std::nullopt, std::nullopt, f.tensor(none));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].buffer_type(), mark);
    EXPECT_EQ(r[0].shape(), f.tensor(none).shape());
  }
}

// A node adding the operand loaded from VrfId 1 to every lane: the operands stand under their
// positions in `vrfs`.
TEST(VantorinCommand, PassOperandsStandUnderTheirPositions) {
  NPU_ON_VANTORIN();
  namespace po = npu_ir::pass_ops;
  ExecutorFixture f;
  auto ints = [](int32_t start) {
    std::vector<int32_t> v(64 * 8);
    for (size_t i = 0; i < v.size(); ++i) v[i] = start + static_cast<int32_t>(i);
    return v;
  };
  auto add = [&](const std::vector<int32_t>& v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return f.add(int32_slices(b));
  };
  const std::vector<int32_t> lanes = ints(1), a = ints(1000), b = ints(-7);
  const TensorIndex il = add(lanes), ia = add(a), ib = add(b);
  vantorin::VePassNode sum = node(po::pass_op::Binary{po::BinOp::AddFxp, {0, 1}, false});
  sum.alu_id = 6;  // FxpAdd
  vantorin::VePassBranch branch;
  branch.valid_branch_ids = po::ValidBranchIds{po::ValidBranchIds::ValidBranch{{0}}};
  branch.operand = vantorin::VeRhs{vantorin::VeRhs::Load{vantorin::rhs_id::Vrf{vantorin::VrfId{1}}, {}}};
  sum.branches = {branch};
  vantorin::VePass pass;
  pass.input_element_type = npu_ir_common::ElementType::new_int32(1.0);
  pass.nodes = {sum};
  auto sums = [&](std::vector<TensorIndex> vrfs) {
    const std::vector<Tensor> r =
        vantorin_command::calculate_ve_pass(pass, f.map, vrfs, std::nullopt, std::nullopt, f.tensor(il));
    std::vector<int32_t> out(lanes.size());
    std::memcpy(out.data(), r.at(0).buffer().as_bytes().data(), out.size() * 4);
    return out;
  };
  std::vector<int32_t> plus_a(lanes.size()), plus_b(lanes.size());
  for (size_t i = 0; i < lanes.size(); ++i) plus_a[i] = lanes[i] + a[i], plus_b[i] = lanes[i] + b[i];
  EXPECT_EQ(sums({ia, ib}), plus_b);
  EXPECT_EQ(sums({ib, ia}), plus_a);
  EXPECT_EQ(sums({ia, ia}), plus_a) << "one tensor may stand under two positions";
  EXPECT_EQ(error_of([&] { sums({ia}); }), "no element exists for Vrf { id: VrfId(1) }");
}

}  // namespace
}  // namespace npu_executor_common::testing
