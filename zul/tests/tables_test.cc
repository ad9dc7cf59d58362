// The tables a loaded program's runs consult, on programs built directly (no container), and runs
// that need no device wait, read unaligned results or see commits they do not expect.
#include <gtest/gtest.h>

#include "fixture.h"
#include "npu_ir/executable.h"
#include "npu_utils/log.h"
#include "npu_utils/testing.h"
#include "zul/program.h"

namespace zul {
namespace {

using namespace zul::testing;
using npu_utils::testing::error_of;

using Lir = npu_ir::LowLevelIr;

// A one-dimensional shape of n elements. With f32 elements flat(8) is 32 bytes, the size that the
// DRAM offsets and error texts below rely on.
TensorShape flat(uint64_t n) { return TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{n}); }

// Takes the program by value, so a test can hand over a const or reused Lir; the copy is then
// moved into the shared pointer. Loading builds the lookup tables, so errors in the program's
// structure can already surface here, before a SyncModel exists.
std::shared_ptr<const LoadedProgram> load(CoreState& state, Lir lir, npu_ir::ProgramDescription d) {
  return load_program(state, std::make_shared<const Lir>(std::move(lir)), d, Bytes{0});
}

// Handler numbers follow the order of the list, starting at 1: {{0, 0}, {0, 1}} gives the first
// execution handler 1 and the second handler 2. An empty list describes a program that runs on the
// host alone.
npu_ir::ProgramDescription description(std::vector<ExecutionId> executions, uint64_t dram = 0) {
  npu_ir::ProgramDescription d;
  d.config = npu_config::Config::default_config();
  d.dram_requirement = dram;
  uint8_t handler = 1;
  for (auto e : executions) d.pair_map[e] = {0, handler++, std::nullopt};
  return d;
}

// Model input t0 and output t1, 8 floats each, and the one host operator between them.
Lir host_operator_program(npu_ir::Operator op) {
  Lir lir;
  lir.tensors.insert(t(0), f32_tensor(flat(8)));
  lir.tensors.insert(t(1), f32_tensor(flat(8)));
  lir.inputs = {t(0)};
  lir.outputs = {t(1)};
  lir.external_operators = {std::move(op)};
  return lir;
}

class Tables : public RuntimeTest {};

TEST_F(Tables, AliasOrderWriteOutAndReadBack) {
  using npu_ir::Instruction;
  Lir lir;
  for (uint64_t i = 0; i < 12; ++i) lir.tensors.insert(t(i), f32_tensor(flat(8)));
  // Unlike the tensors above, this one carries its values, which is what makes it a constant for
  // the loader.
  lir.tensors.insert(t(20), f32_tensor(flat(8), ramp(8, 1)));  // a constant
  lir.inputs = {t(0)};
  lir.outputs = {t(9)};
  lir.pe_executions.resize(1);
  // a = t1 from execution (0, 0); b = t2 and c = t3 from execution (0, 1).
  lir.pe_executions[0].executions.emplace_back().instructions = {Instruction{npu_ir::Load{t(0), t(1)}}};
  // Nothing in the program produces t10 or t11, so both can only show up as inputs this execution
  // waits for.
  lir.pe_executions[0].executions.emplace_back().instructions = {Instruction{npu_ir::Load{t(10), t(2)}},
                                                                 Instruction{npu_ir::Load{t(11), t(3)}}};
  npu_ir::op::Alias three;
  three.inputs = {t(1), t(2), t(3)};
  three.output = t(4);
  npu_ir::op::Alias single;
  single.inputs = {t(0)};
  single.output = t(5);
  // The tables name an operator by its position in this list: "three" is 0, "single" 1, "uses
  // constant" 2 and "from host" 3.
  lir.external_operators = {npu_ir::Operator("three", three), npu_ir::Operator("single", single),
                            npu_ir::Operator("uses constant", npu_ir::op::Add{t(20), t(2), t(6)}),
                            npu_ir::Operator("from host", npu_ir::op::Reshape{t(6), t(7)})};
  auto core = ZulInner::create("npu0pe0");
  auto p = load(*core->state(), lir, description({{0, 0}, {0, 1}}));
  // The execution loads only t10 and t11; t1 is added by the Alias "three". Its later inputs t2
  // and t3 are made here, so this execution has to wait until t1, the first input, exists.
  EXPECT_EQ(p->awaited_inputs.at({0, 1}), (std::set<TensorIndex>{t(1), t(10), t(11)}));
  EXPECT_EQ(p->awaited_inputs.at({0, 0}), (std::set<TensorIndex>{t(0)}));
  // Listed once, although two of the Alias's later inputs, t2 and t3, come from this execution.
  EXPECT_EQ(p->consumers.at(t(1)), (std::vector<ExecutionId>{{0, 1}}));
  // Of the loaded tensors only t0 starts out on the host, as the model input.
  EXPECT_EQ(p->write_out, (std::set<TensorIndex>{t(0)}));
  // t2 is made on the device and read by the host's Add; t9 is the model output and no host
  // operator makes it. t1 and t3 are device results too, but only the Alias reads them, so they
  // stay on the device.
  EXPECT_EQ(p->read_back, (std::set<TensorIndex>{t(2), t(9)})) << "neither the constant nor a host result";
  // The constant was reported at load time: "uses constant" waits only for t2.
  EXPECT_EQ(p->host_ops.awaiting.at(2), std::vector<TensorIndex>{t(2)});
  EXPECT_EQ(p->host_ops.awaiting.count(1), 0u) << "the single Alias over the model input is ready";
  EXPECT_EQ(p->host_ops.ready, std::vector<uint64_t>{1});
}

TEST_F(Tables, AHostOperatorReadingATensorTheProgramLacksIsRefused) {
  // The table holds t0 and t1 only. The missing operand t7 is found while loading, so no model has
  // to run.
  const Lir lir = host_operator_program(npu_ir::Operator("add", npu_ir::op::Add{t(0), t(7), t(1)}));
  auto core = ZulInner::create("npu0pe0");
  EXPECT_EQ(error_of([&] { load(*core->state(), lir, description({})); }), "no tensor exists for 7");
}

TEST_F(Tables, CoalesceReadsFromTheLowestInputWithoutADeviceWait) {
  Lir lir;
  lir.tensors.insert(t(0), f32_tensor(flat(8)));
  lir.tensors.insert(t(1), f32_tensor(flat(8)));
  lir.tensors.insert(t(2), f32_tensor(flat(16)));
  lir.inputs = {t(0), t(1)};
  lir.outputs = {t(2)};
  // The first input lies above the second, so reading from the address of inputs[0] would start at
  // 4096 instead of 0.
  lir.address_map = {{t(0), 4096}, {t(1), 0}};
  npu_ir::op::Coalesce coalesce;
  coalesce.inputs = {t(0), t(1)};
  coalesce.output = t(2);
  lir.external_operators = {npu_ir::Operator("coalesce", coalesce)};
  auto core = ZulInner::create("npu0pe0");
  auto p = load(*core->state(), lir, description({}, 8192));
  const uint64_t start = core->allocate_buffer(8192);
  SyncModel model(0, start, start + 8192, core->state(), p);
  // 16 floats are 64 bytes, written from offset 0. They reach past t1's own 32 bytes, so the
  // output matches only if the whole range is read in one piece from the lowest address.
  const Bytes content = bytes_of(ramp(16, 3, 1));
  core->state()->npu->write_to_dram(start, content);
  model.run();
  const auto got = model.output_tensor(0).buffer().as_bytes();
  EXPECT_EQ(Bytes(got.begin(), got.end()), content);
  EXPECT_EQ(stats().tasks_started, 0u);
}

// A missing output, unlike a missing operand, passes the load and is reported only by the run.
TEST_F(Tables, ACoalesceIntoATensorTheTableLacksNamesItsIndex) {
  Lir lir;
  lir.tensors.insert(t(0), f32_tensor(flat(8)));
  lir.inputs = {t(0)};
  lir.address_map = {{t(0), 0}};
  npu_ir::op::Coalesce coalesce;
  coalesce.inputs = {t(0)};
  coalesce.output = t(7);
  lir.external_operators = {npu_ir::Operator("coalesce", coalesce)};
  auto core = ZulInner::create("npu0pe0");
  auto p = load(*core->state(), lir, description({}, 32));
  const uint64_t start = core->allocate_buffer(32);
  SyncModel model(0, start, start + 32, core->state(), p);
  EXPECT_EQ(error_of([&] { model.run(); }), "no element exists for TensorIndex(7)");
}

TEST_F(Tables, UnexpectedCommitsAreIgnoredAndUnalignedResultsRead) {
  using npu_ir::Instruction;
  Lir lir;
  lir.tensors.insert(t(0), f32_tensor(flat(8)));
  lir.tensors.insert(t(1), f32_tensor(flat(8)));
  lir.tensors.insert(t(2), f32_tensor(flat(3)));  // 12 bytes; the device commits the aligned 2048
  lir.inputs = {t(0)};
  lir.outputs = {t(2)};
  lir.address_map = {{t(0), 0}, {t(2), 2048}};
  lir.pe_executions.resize(1);
  lir.pe_executions[0].executions.emplace_back().instructions = {Instruction{npu_ir::Load{t(0), t(1)}},
                                                                 Instruction{npu_ir::Store{t(1), t(2)}}};
  const Bytes result = bytes_of({1.5f, -2.0f, 8.0f});
  npu_standin_script_commit(0, 1, 64, 32);  // inside the block, at an offset nothing is stored to
  // The write is scripted ahead of the commit that covers it, so the 12 bytes are in place when
  // the result is read.
  npu_standin_script_write(0, 1, 2048, result.data(), 12);
  npu_standin_script_commit(0, 1, 2048, 2048);
  auto core = ZulInner::create("npu0pe0");
  auto p = load(*core->state(), lir, description({{0, 0}}, 4096));
  const uint64_t start = core->allocate_buffer(4096);
  SyncModel model(0, start, start + 4096, core->state(), p);
  model.input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(8, 1)));

  // The sink has to be installed before the run, and the scope lasts to the end of the test so
  // that the state dump is captured as well.
  auto sink = std::make_shared<npu_utils::log::CaptureSink>();
  npu_utils::log::ScopedDefault scope(std::make_shared<npu_utils::log::Dispatcher>(
      std::make_shared<npu_utils::log::EnvFilter>(npu_utils::log::EnvFilter::parse("zul=trace")), sink));
  model.run();
  const auto got = model.output_tensor(0).buffer().as_bytes();
  EXPECT_EQ(Bytes(got.begin(), got.end()), result);
  const auto messages = sink->messages();
  // The commit on 64 was seen and logged, yet the run went on to the right output.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Model#0 [0, 4096)] received commit on 64"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Model#0 [0, 4096)] send operand to execution#0-0- at pe$0"),
            messages.end());

  // Drops the run's messages, so the text checked below can only come from the dump.
  sink->clear();
  npu_standin_set_pc(0, 77);
  dump_current_state(*core->state());
  EXPECT_EQ(sink->messages().back(), "current state:\n[PeId: PeId(0)] 77");
}

TEST_F(Tables, AnInputReportedTwiceToAnExecutionIsRefused) {
  using npu_ir::Instruction;
  Lir lir;
  lir.tensors.insert(t(0), f32_tensor(flat(8)));
  lir.tensors.insert(t(1), f32_tensor(flat(8)));
  // The same tensor fills both input slots, so it is reported twice. The execution waits for t0
  // alone: the first report completes its inputs and starts the task, and the second finds nothing
  // waiting for it.
  lir.inputs = {t(0), t(0)};
  lir.address_map = {{t(0), 0}};
  lir.pe_executions.resize(1);
  lir.pe_executions[0].executions.emplace_back().instructions = {Instruction{npu_ir::Load{t(0), t(1)}}};
  auto core = ZulInner::create("npu0pe0");
  auto p = load(*core->state(), lir, description({{0, 0}}, 32));
  const uint64_t start = core->allocate_buffer(32);
  SyncModel model(0, start, start + 32, core->state(), p);
  model.input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(8, 1)));
  EXPECT_EQ(error_of([&] { model.run(); }), "Model#0 [0, 32)] unexpected input tensor#0 to pe#0-exe#0");
  EXPECT_EQ(stats().tasks_started, 1u);
}

TEST_F(Tables, AHostOperatorFailureNamesTheOperator) {
  Lir lir = host_operator_program(npu_ir::Operator("reshape", npu_ir::op::Reshape{t(0), t(1)}));
  // Replaces the helper's 8-float output: 6 floats take 24 bytes against the 32 of the input. The
  // load accepts this, and the mismatch appears when the operator runs.
  lir.tensors[t(1)] = f32_tensor(flat(6));  // no reshape of 8 values
  auto core = ZulInner::create("npu0pe0");
  auto p = load(*core->state(), lir, description({}));
  // With no executions and no DRAM requirement, an empty address range is enough.
  SyncModel model(0, 0, 0, core->state(), p);
  model.input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(8, 1.0f)));
  // Caught by hand because two layers are checked: what() gives the outer context with the
  // operator's index, root_message() the cause beneath it.
  try {
    model.run();
    ADD_FAILURE() << "the run succeeded";
  } catch (const npu_utils::ErrorReport& e) {
    EXPECT_STREQ(e.what(), "process_operators: external operator#0");
    EXPECT_EQ(e.root_message(), "Invalid buffer length(32 B) != (24 B) for [6] of f32");
  }
}

TEST_F(Tables, TaskModelBatchMustMatchTheInstances) {
  Program program;
  program.use_queue_depth(4);
  auto core = ZulInner::create("npu0pe0");
  EXPECT_EQ(error_of([&] { prepare_task_model_instances(*core, program.container(), 9); }),
            "the number of requested batch counts should be either zero or 4 but was 9");
  // The refused request must leave no DRAM block allocated.
  EXPECT_EQ(stats().dram_blocks, 0u);
  // Zero accepts the program's own queue depth, here 4 instances.
  EXPECT_EQ(prepare_task_model_instances(*core, program.container(), 0).size(), 4u);
}

}  // namespace
}  // namespace zul
