// First-generation commands on the host: operand selection, the refusals in their order, the
// register-file store, and the stage chain against the stage models run by hand.
#include <gtest/gtest.h>

#include "command_testing.h"
#include "executor_fixture.h"
#include "npu_executor_common/calculate/dispatch.h"
#include "npu_executor_common/commands/ostrel_command.h"
#include "npu_ir/operator.h"

namespace npu_executor_common::testing {
namespace {

namespace ostrel = npu_ir::tu_ops::ostrel;
namespace records = npu_ir::tu_ops::testing::ostrel_records;
using Command = ostrel::Command;

const TensorIndex kMissing(900);

npu_ir::op::OstrelCommand command_op(std::vector<TensorIndex> inputs, std::vector<TensorIndex> trfs, TensorIndex output,
                                     Command inner) {
  return npu_ir::op::OstrelCommand{std::move(inputs), std::move(trfs), output, std::move(inner)};
}

// The module itself: the entry refuses an operator whose listed tensors are missing before any
// arm runs, so lists with absent indices reach the module only from other callers.
std::vector<uint8_t> run(const ExecutorFixture& f, std::vector<TensorIndex> inputs, std::vector<TensorIndex> trfs,
                         TensorIndex output, const Command& c) {
  return bytes_of(ostrel_command::calculate(f.map, inputs, trfs, output, c));
}
std::string run_error(const ExecutorFixture& f, std::vector<TensorIndex> inputs, std::vector<TensorIndex> trfs,
                      TensorIndex output, const Command& c) {
  return error_of([&] { run(f, std::move(inputs), std::move(trfs), output, c); });
}

ostrel::CommandStoTrf trf_store() {
  ostrel::CommandStoTrf store = records::tensor_register_file_store();
  store.load_tensor_register_file.load_register_file.write_to_rf.flit_size = npu_config::ostrel().fetch_network_width;
  return store;
}

// What the stages give for the input bytes when run one after the other by hand.
std::vector<uint8_t> by_hand(const ostrel::CommandTuExec& c, const Buffer& input, uint64_t output_size) {
  Tensor t = c.fetch_unit.fetch_sequencer.calculate(input);
  t = c.fetch_unit.fetch_network.calculate(t.buffer());
  Buffer out = Buffer::allocate(output_size);
  c.commit_unit.calculate(t.buffer(), out);
  return bytes_of(out);
}

TEST(OstrelCommand, ExecuteUsesTheFirstPresentInputAndMatchesTheStages) {
  ExecutorFixture f;
  const std::vector<uint8_t> a = pattern(kSliceBytes, 1), b = pattern(kSliceBytes, 7);
  const TensorIndex ia = f.add(slices(a)), ib = f.add(slices(b));
  const TensorIndex out = f.add(slices({}));
  const Command c{Command::TuExec{records::command()}};
  // [missing, a, b]: a is read, the missing index reports nothing and b is not used.
  EXPECT_EQ(run(f, {kMissing, ia, ib}, {}, out, c), by_hand(records::command(), f.tensor(ia).buffer(), kSliceBytes));
  EXPECT_EQ(run(f, {kMissing, ia, ib}, {}, out, c), a) << "the records route and commit unchanged";
  // Through the entry and the dispatcher's arm, an execute command without an operation unit
  // never looks at its (empty) register-file list.
  f.run(command_op({ib}, {}, out, c));
  EXPECT_EQ(f.stored<uint8_t>(out), b);
}

TEST(OstrelCommand, RefusalsInTheirOrder) {
  ExecutorFixture f;
  const TensorIndex in = f.add(slices(pattern(kSliceBytes, 3)));
  const TensorIndex trf = f.add(slices(pattern(kSliceBytes, 5)));
  const TensorIndex out = f.add(slices({}));
  ostrel::CommandTuExec with_unit = records::command();
  with_unit.operation_unit = ostrel::OperationUnit{};
  const Command exec{Command::TuExec{records::command()}}, exec_unit{Command::TuExec{with_unit}};
  const Command sto_trf{Command::StoTrf{trf_store()}};
  const Command sto_vrf{Command::StoVrf{}};
  struct Row {
    std::vector<TensorIndex> inputs, trfs;
    TensorIndex output;
    const Command* command;
    std::string error;
  };
  const std::string missing_out = "no tensor exists for " + std::to_string(kMissing.index());
  const Row rows[] = {
      {{in}, {}, kMissing, &sto_vrf, missing_out},
      {{in}, {}, out, &sto_vrf, "not yet implemented"},
      {{}, {}, out, &exec, "no input tensor"},
      {{kMissing}, {}, out, &sto_trf, "no input tensor"},
      {{in}, {kMissing}, out, &exec_unit, "no trf tensor"},
      {{in}, {}, out, &exec_unit, "no trf tensor"},
      {{in}, {kMissing, trf}, out, &sto_trf, "number of input trf_buffers should be 0 for stotrf"},
      {{in}, {trf}, out, &sto_trf, "number of input trf_buffers should be 0 for stotrf"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(run_error(f, r.inputs, r.trfs, r.output, *r.command), r.error) << r.error;
  }
}

TEST(OstrelCommand, FetchFailuresComeBeforeTheMissingRegisterFile) {
  ExecutorFixture f;
  // Too few bytes for the fetch sequencer: its error, not "no trf tensor".
  const TensorIndex in = f.add(operand(tu_testing::slice_shape(16, 16), tu_testing::int8(), pattern(1024, 0)));
  const TensorIndex out = f.add(slices({}));
  ostrel::CommandTuExec c = records::command();
  c.operation_unit = ostrel::OperationUnit{};
  const std::string error = run_error(f, {in}, {kMissing}, out, Command{Command::TuExec{c}});
  EXPECT_NE(error, "no trf tensor");
  EXPECT_NE(error, npu_utils::testing::kNoError);
}

TEST(OstrelCommand, StoreIntoTheTensorRegisterFileCopiesTheLoadedImage) {
  const ostrel::CommandStoTrf store = trf_store();
  ExecutorFixture f;
  const TensorIndex in = f.add(slices(pattern(kSliceBytes, 9)));
  const Tensor loaded = store.load_tensor_register_file.load_register_file.calculate(f.tensor(in).buffer());
  const TensorIndex out = f.add(Tensor::empty_like(loaded));
  const TensorIndex wrong = f.add(operand(tu_testing::slice_shape(16, 16), tu_testing::int8(), {}));
  // Listed register-file tensors that the map lacks do not count.
  EXPECT_EQ(run(f, {kMissing, in}, {kMissing}, out, Command{Command::StoTrf{store}}), bytes_of(loaded.buffer()));
  f.run(command_op({in}, {}, out, Command{Command::StoTrf{store}}));
  EXPECT_EQ(f.stored<uint8_t>(out), bytes_of(loaded.buffer()));
  ASSERT_NE(f.tensor(wrong).byte_size(), loaded.buffer().len());
  EXPECT_EQ(run_error(f, {in}, {}, wrong, Command{Command::StoTrf{store}}),
            "the tensor register file load gives " + std::to_string(loaded.buffer().len()) +
                " bytes where the output holds 1024");
}

}  // namespace
}  // namespace npu_executor_common::testing
