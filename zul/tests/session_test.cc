// Sessions over the stand-in device: creation failures, runs by position and by name, and many
// concurrent callers.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"
#include "npu_ir/executable.h"
#include "npu_ir/graph.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_utils/testing.h"
#include "zul/core.h"
#include "zul/async_session.h"
#include "zul/program.h"
#include "zul/session.h"

namespace zul {
namespace {

using namespace zul::testing;
using npu_utils::testing::error_of;

Bytes bytes_of_buffer(const Buffer& b) {
  auto s = b.as_bytes();
  return Bytes(s.begin(), s.end());
}

class Sessions : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    program.script_device();
    want_conv = program.conv_output();
  }
  std::vector<Tensor> inputs(const Model& m) const {
    Tensor in = m.input_desc(0)->new_tensor();
    in.set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
    return {in};
  }
  std::vector<Tensor> outputs(const Model& m) const { return {m.output_desc(0)->new_tensor(), m.output_desc(1)->new_tensor()}; }
  void expect_outputs(const std::vector<Tensor>& out) const {
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(bytes_of_buffer(out[0].buffer()), want_conv);
    EXPECT_EQ(bytes_of_buffer(out[1].buffer()), bytes_of(program.second_values));
  }
  Program program;
  Bytes want_conv;
};

TEST_F(Sessions, CreationFailures) {
  SessionOptions zero;
  zero.input_queue_size = 0;
  zero.output_queue_size = 0;
  EXPECT_EQ(error_of([&] { Session::create(program.container(), zero); }),
            "invalid session options: input_queue_size must be a positive integer");
  zero.input_queue_size = 4;
  EXPECT_EQ(error_of([&] { Session::create(program.container(), zero); }),
            "invalid session options: output_queue_size must be a positive integer");

  const Bytes dfg = npu_ir::QuorviaIr::from_graph(npu_ir::Graph()).to_bytes();
  EXPECT_EQ(error_of([&] { BlockingSession::create(dfg, SessionOptions()); }),
            "internal error: Need 'embed_compiler' feature to compile other than ENF IR");
  EXPECT_EQ(error_of<::npu::Panic>([&] { create_zul_and_model(dfg, SessionOptions()); }),
            "Need 'embed_compiler' feature to compile other than ENF IR");
  const Bytes junk = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(error_of([&] { Session::create(junk, SessionOptions()); }).rfind("incompatible model image: ", 0), 0u);

  npu_standin_inject("create_npu", NPU_DEVICE_BUSY, 0, 1);
  EXPECT_EQ(error_of([&] { Session::create(program.container(), SessionOptions()); }), "Npu (npu0pe0) is busy");

  // A device whose processing elements another session holds in part is busy as well.
  auto holder = BlockingSession::create(program.container(), SessionOptions());
  for (const char* device : {"npu0pe0-1", "npu0"}) {
    SessionOptions o;
    o.device = device;
    EXPECT_EQ(error_of([&] { Session::create(program.container(), o); }), "Npu (" + std::string(device) + ") is busy");
  }
}

TEST_F(Sessions, RunByPositionAndByName) {
  auto s = BlockingSession::create(program.container(), SessionOptions());
  const Model& m = *s->model();
  auto in = inputs(m);
  auto out = outputs(m);
  s->run(in, out);
  expect_outputs(out);

  EXPECT_EQ(error_of([&] { s->run({}, out); }), "input tensors are invalid: unmatched number of input tensors");
  EXPECT_EQ(error_of([&] { s->run(in, std::span(out).first(1)); }),
            "output tensors are invalid: unmatched number of output tensors");
  EXPECT_EQ(stats().tasks_started, 2u) << "the refused runs sent nothing";
}

TEST_F(Sessions, NamedRunsCheckTheNamesBeforeSending) {
  auto s = BlockingSession::create(program.container(), SessionOptions());
  auto in = inputs(*s->model());
  auto out = outputs(*s->model());
  // The fixed texts first, then the names given and the model's own (this program's carry none).
  EXPECT_EQ(error_of([&] { s->run_with({}, {"a", "b"}, in, out); }),
            "Unsupported feature: Model partial execution: input names none and output names 'a', 'b' for the model's "
            "inputs (unnamed) and outputs (unnamed), (unnamed); name every input and every output once");
  EXPECT_EQ(error_of([&] { s->run_with({"x", "x"}, {"a", "b"}, in, out); }),
            "Unsupported feature: Model partial execution: input names 'x', 'x' and output names 'a', 'b' for the "
            "model's inputs (unnamed) and outputs (unnamed), (unnamed); name every input and every output once");
  EXPECT_EQ(error_of([&] { s->run_with({"x"}, {"a", "b"}, in, out); }),
            "tensor name not found in the model: x (the model's inputs and outputs carry no names: run it with the "
            "tensors in model order)");
  EXPECT_EQ(stats().tasks_started, 0u);
}

TEST_F(Sessions, ConcurrentCallersEachGetTheirOwnOutputs) {
  SessionOptions o;
  o.set_worker_num(2);
  auto s = BlockingSession::create(program.container(), o);
  constexpr int kThreads = 6, kRuns = 50;
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRuns; ++r) {
        auto in = inputs(*s->model());
        auto out = outputs(*s->model());
        s->run(in, out);
        if (bytes_of_buffer(out[0].buffer()) == want_conv) ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kThreads * kRuns);
}

TEST_F(Sessions, AsyncResultsCarryTheirContext) {
  SessionOptions bad;
  bad.output_queue_size = 0;
  EXPECT_EQ(error_of([&] { AsyncSession::create(program.container(), bad); }),
            "invalid session options: output_queue_size must be a positive integer");

  SessionOptions o;
  o.set_worker_num(2);
  o.output_queue_size = 4;
  auto [session, queue] = AsyncSession::create(program.container(), o);
  auto in = inputs(*session->model());
  EXPECT_EQ(error_of([&] { session->submit(1, {}); }), "input tensors are invalid: unmatched number of input tensors");
  std::optional<CompletionItem> item;
  EXPECT_EQ(queue->try_next(item), PipeStatus::Empty);
  EXPECT_EQ(queue->next_timeout(std::chrono::milliseconds(20), item), PipeStatus::Timeout);
  constexpr uintptr_t kRuns = 40;
  std::thread producer([&] {
    for (uintptr_t c = 0; c < kRuns; ++c) session->submit(c, in);
  });
  std::vector<int> seen(kRuns);
  for (uintptr_t n = 0; n < kRuns; ++n) {
    auto got = queue->next();
    ASSERT_TRUE(got);
    ASSERT_LT(got->context, kRuns);
    ++seen[got->context];
    auto& out = std::get<std::vector<Tensor>>(got->result);
    expect_outputs(out);
  }
  producer.join();
  EXPECT_EQ(seen, std::vector<int>(kRuns, 1)) << "every submission completes exactly once";
  session->submit(99, in);
  session.reset();  // the queued run is answered before the session goes
  auto last = queue->next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->context, 99u);
  EXPECT_FALSE(queue->next());
  EXPECT_EQ(queue->try_next(item), PipeStatus::Closed);
}

// A run refused for its buffers never reached the device: its worker goes on. One that failed on
// the device ends its worker, and with the only one gone the session answers no more.
TEST_F(Sessions, ARefusedRunKeepsItsWorkerAndAFailedRunEndsIt) {
  auto [session, queue] = AsyncSession::create(program.container(), SessionOptions());
  auto in = inputs(*session->model());
  auto short_in = in;
  short_in[0].set_buffer_unchecked(Buffer::allocate(4));  // too short for the input
  auto empty_in = in;
  empty_in[0].set_buffer_unchecked(Buffer());  // no data at all
  const auto refused = [&, &queue = queue](uintptr_t context, const std::string& text) {
    auto got = queue->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->context, context);
    ASSERT_TRUE(std::holds_alternative<SessionError>(got->result));
    EXPECT_EQ(std::get<SessionError>(got->result).kind(), SessionError::Kind::InternalError);
    EXPECT_NE(std::string(std::get<SessionError>(got->result).what()).find(text), std::string::npos)
        << std::get<SessionError>(got->result).what();
  };
  session->submit(7, short_in);
  refused(7, "Invalid buffer length(4 B) != (128 B)");
  session->submit(8, empty_in);
  refused(8, "Invalid buffer length(0 B) != (128 B)");
  session->submit(9, in);
  auto got = queue->next();
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<std::vector<Tensor>>(got->result));
  expect_outputs(std::get<std::vector<Tensor>>(got->result));

  npu_standin_inject("npu_write_to_dram", NPU_WRITE_TO_DRAM_FAILED, 0, 1);
  session->submit(10, in);
  got = queue->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->context, 10u);
  ASSERT_TRUE(std::holds_alternative<SessionError>(got->result));
  EXPECT_FALSE(queue->next());
  // The fourth run failed and ended the only worker: later runs say so, not which channel broke.
  EXPECT_EQ(error_of([&] { session->submit(11, inputs(*session->model())); }),
            "internal error: sending on a disconnected channel: the session ended after the failure of run 4 (internal error: Error: "
            "write_to_dram_failed): a worker thread ends after a failed run and none is left; create a new session");
}

// An input that only a host operator reads must hold its data as one the device reads: without it
// the run is refused and the session's only worker goes on, where the operator's failure ended it.
TEST_F(Sessions, AnInputOnlyAHostOperatorReadsIsRefusedWithoutData) {
  auto exe = std::make_shared<npu_ir::Executable>();
  const TensorShape flat = TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{8});
  exe->low_level_ir.tensors.insert(t(0), f32_tensor(flat));
  exe->low_level_ir.tensors.insert(t(1), f32_tensor(flat));
  exe->low_level_ir.inputs = {t(0)};
  exe->low_level_ir.outputs = {t(1)};
  exe->low_level_ir.external_operators = {npu_ir::Operator("reshape", npu_ir::op::Reshape{t(0), t(1)})};
  exe->program_description.config = npu_config::Config::default_config();
  exe->program_binary = {1};
  SessionOptions options;
  options.set_worker_num(1);
  auto session = BlockingSession::create(
      npu_ir::QuorviaIr::from_value(npu_ir::QuorviaIrKind::Enf, exe).to_bytes(), options);
  std::vector<Tensor> out = {session->model()->output_desc(0)->new_tensor()};
  const std::vector<Tensor> empty = {f32_tensor(flat)};
  EXPECT_EQ(error_of([&] { session->run(empty, out); }), "internal error: Invalid buffer length(0 B) != (32 B) for [8] of f32");
  const std::vector<Tensor> in = {f32_tensor(flat, ramp(8, 1.5f))};
  ASSERT_EQ(error_of([&] { session->run(in, out); }), npu_utils::testing::kNoError);
  EXPECT_EQ(bytes_of_buffer(out[0].buffer()), bytes_of(ramp(8, 1.5f)));
}

// A host-only program of 8-bit codes: input t0 [8] of u8 reshaped into output t1 [2, 4] of u8. The
// two take the same bytes, so swapped arrays would run on the caller's output buffer unnoticed.
Bytes code_program() {
  auto exe = std::make_shared<npu_ir::Executable>();
  const auto u8 = ElementType::new_uint8(3, 0.5);
  exe->low_level_ir.tensors.insert(t(0), Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{8}), u8, {}));
  exe->low_level_ir.tensors.insert(t(1), Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2, 4}), u8, {}));
  exe->low_level_ir.inputs = {t(0)};
  exe->low_level_ir.outputs = {t(1)};
  exe->low_level_ir.external_operators = {npu_ir::Operator("reshape", npu_ir::op::Reshape{t(0), t(1)})};
  exe->program_description.config = npu_config::Config::default_config();
  exe->program_binary = {1};
  return npu_ir::QuorviaIr::from_value(npu_ir::QuorviaIrKind::Enf, exe).to_bytes();
}

// Arrays swapped, or tensors of another model, are refused before the run with one line naming the
// tensor, what it takes and what came; the worker goes on and the next run is right.
TEST_F(Sessions, TensorsThatAreNotTheModelsAreRefusedBeforeTheRun) {
  auto session = BlockingSession::create(code_program(), SessionOptions());
  const Model& m = *session->model();
  std::vector<Tensor> in = {m.input_desc(0)->new_tensor()}, out = {m.output_desc(0)->new_tensor()};
  const std::string in_text = "input 0 (tensor#0) takes [8] of u8 (scale 0.5, zero point 3), but the tensor given "
                              "for it is [2, 4] of u8 (scale 0.5, zero point 3), the model's output 0: are the input "
                              "and output arrays swapped? pass tensors made from the model's input descriptions";
  const std::string out_text = "output 0 (tensor#1) takes [2, 4] of u8 (scale 0.5, zero point 3), but the tensor given "
                               "for it is [8] of u8 (scale 0.5, zero point 3), the model's input 0: are the input "
                               "and output arrays swapped? pass tensors made from the model's output descriptions";
  const std::vector<Tensor> f32_in = {f32_tensor(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{8}), ramp(8, 1.0f))};
  EXPECT_EQ(error_of([&] { session->run(out, in); }), "input tensors are invalid: " + in_text);
  EXPECT_EQ(error_of([&] { session->run(in, in); }), "output tensors are invalid: " + out_text);
  EXPECT_EQ(error_of([&] { session->run(f32_in, out); }),
            "input tensors are invalid: input 0 (tensor#0) takes [8] of u8 (scale 0.5, zero point 3), but the tensor "
            "given for it is [8] of f32: pass tensors made from the model's input descriptions");
  in[0].set_buffer(npu_ir_common::Storage::from_vec(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(error_of([&] { session->run(in, out); }), npu_utils::testing::kNoError);
  EXPECT_EQ(bytes_of_buffer(out[0].buffer()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  session.reset();
  auto [async, queue] = AsyncSession::create(code_program(), SessionOptions());
  EXPECT_EQ(error_of([&] { async->submit(1, out); }), "input tensors are invalid: " + in_text);
}

// Output t8 read back from where the runtime writes the input (its first 128 bytes): each run's
// second output carries that run's input, and the first run's outputs, which the caller keeps,
// keep theirs (the instance reads the next run into a buffer of its own, not the one it handed
// out).
TEST_F(Sessions, ARunsOutputsStayItsOwnAfterTheNextRun) {
  Program echo;
  echo.exe.low_level_ir.address_map[t(8)] = Program::kInput;
  npu_standin_reset();
  const Bytes a = bytes_of(echo.device_values);
  npu_standin_script_write(0, 1, Program::kDevice, a.data(), static_cast<uint32_t>(a.size()));
  npu_standin_script_commit(0, 1, Program::kDevice, static_cast<uint32_t>(a.size()));
  npu_standin_script_commit(0, 2, Program::kInput, 192);
  SessionOptions o;
  o.set_worker_num(1);
  auto s = BlockingSession::create(echo.container(), o);
  std::vector<std::vector<Tensor>> kept;
  std::vector<Bytes> sent;
  for (float shift : {0.0f, 100.0f}) {
    auto in = inputs(*s->model());
    in[0].set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f, shift)));
    sent.push_back(bytes_of(ramp(32, 1.0f, shift)));
    kept.push_back(outputs(*s->model()));
    s->run(in, kept.back());
  }
  for (size_t r = 0; r < kept.size(); ++r) {
    const Bytes got = bytes_of_buffer(kept[r][1].buffer());
    ASSERT_EQ(got.size(), 192u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 128), sent[r]) << "run " << r;
  }
}

// A submission still queued when the last worker ends is answered, not lost: its completion
// names the run that ended the session, and so does a submission made afterwards.
TEST_F(Sessions, ASubmissionQueuedWhenTheLastWorkerEndsCompletesWithWhy) {
  SessionOptions o;
  o.output_queue_size = 1;  // the worker waits to deliver while a result is unclaimed
  auto [session, queue] = AsyncSession::create(program.container(), o);
  auto in = inputs(*session->model());
  const uint32_t before = npu_standin_call_count("npu_write_to_dram");
  session->submit(1, in);
  ASSERT_TRUE(queue->next());
  const uint32_t per_run = npu_standin_call_count("npu_write_to_dram") - before;

  // Run 2 succeeds and fills the completion queue, run 3 fails and waits to deliver, so run 4 is
  // surely queued when the only worker ends.
  npu_standin_inject("npu_write_to_dram", NPU_WRITE_TO_DRAM_FAILED, per_run, 1);
  session->submit(2, in);
  session->submit(3, in);
  session->submit(4, in);
  const std::string ended =
      "internal error: sending on a disconnected channel: the session ended after the failure of run 3 (internal error: Error: write_to_dram_failed): "
      "a worker thread ends after a failed run and none is left; create a new session";
  std::vector<std::pair<uintptr_t, std::string>> got;
  while (auto item = queue->next()) {
    auto* e = std::get_if<SessionError>(&item->result);
    got.emplace_back(item->context, e ? e->what() : "outputs");
  }
  const std::vector<std::pair<uintptr_t, std::string>> want = {
      {2, "outputs"}, {3, "internal error: Error: write_to_dram_failed"}, {4, ended}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(error_of([&] { session->submit(5, in); }), ended);
}

// A session destroyed with more runs queued than its results' queue holds: the caller reads the
// results only after the destruction returns, so that must not wait for a reader; every result
// is then there to read, in order.
TEST_F(Sessions, DestroyingASessionWithMoreRunsQueuedThanItsResultsQueueHoldsEnds) {
  SessionOptions o;
  o.output_queue_size = 1;
  auto created = AsyncSession::create(program.container(), o);
  std::unique_ptr<AsyncSession>& session = created.first;
  CompletionQueue& queue = *created.second;
  auto in = inputs(*session->model());
  constexpr uintptr_t kRuns = 4;
  for (uintptr_t c = 0; c < kRuns; ++c) session->submit(c, in);
  // On this thread, before any result is read: a destruction that waited for a reader would hang
  // here, and the suite's timeout would fail the test.
  session.reset();
  std::vector<uintptr_t> contexts;
  while (auto item = queue.next()) {
    contexts.push_back(item->context);
    ASSERT_TRUE(std::holds_alternative<std::vector<Tensor>>(item->result));
    expect_outputs(std::get<std::vector<Tensor>>(item->result));
  }
  EXPECT_EQ(contexts, (std::vector<uintptr_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace zul
