// The C interface over the stand-in device: status codes, sessions, completion queues and
// descriptions as a C caller sees them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "fixture.h"
#include "npu_executor_common/calculate/calculate.h"
#include "npu_ir/executable.h"
#include "npu_ir/graph.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_utils/log.h"
#include "zul.h"
#include "zul/capi_codes.h"
#include "zul/model.h"

namespace zul {
namespace {

using namespace zul::testing;
using Kind = SessionError::Kind;

Bytes bytes_of_i32(const std::vector<int32_t>& v) {
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

TEST(CInterface, SessionErrorCodes) {
  const std::pair<Kind, uint32_t> rows[] = {
      {Kind::ChannelBroken, 15},       {Kind::QueueWaitTimeout, 11},      {Kind::QueueNoData, 12},
      {Kind::CompilationFailed, 14},   {Kind::InvalidInputs, 7},          {Kind::InvalidOutputs, 8},
      {Kind::IncompatibleModel, 13},   {Kind::FailToInitializeNpu, 1},    {Kind::IncompatibleClient, 17},
      {Kind::InvalidSessionOptions, 21}, {Kind::InternalError, 15},       {Kind::Interrupt, 26},
      {Kind::ApiClientInitFailed, 18}, {Kind::NoApiKey, 19},              {Kind::DeviceBusy, 23},
      {Kind::TensorNameNotFound, 24},  {Kind::UnsupportedFeature, 25},    {Kind::NpuError, 27},
      {Kind::QueueFull, 28},           {Kind::QueueEmpty, 29},            {Kind::InvalidCompilerConfig, 30},
  };
  for (const auto& [kind, code] : rows) EXPECT_EQ(session_error_code(SessionError::make(kind, "x")), code) << kind_name(kind);
  EXPECT_STREQ(SessionError::make(Kind::TensorNameNotFound, "input_0").what(), "tensor name not found in the model: input_0");
  EXPECT_STREQ(version(), "0.9.1");
  EXPECT_EQ(version(), version());
  EXPECT_EQ(get_npu_spec("OSTREL"), get_npu_spec("ostrel"));
  EXPECT_EQ(get_npu_spec("vantorin"), nullptr);
}

TEST(CInterfaceDeathTest, BzipInternalErrorEndsTheProcessWithItsText) {
  EXPECT_EXIT(bz_internal_error(3003), ::testing::ExitedWithCode(101), "bz internal error: 3003");
}

TEST(CInterfaceDeathTest, CtrlCEndsTheProcessWith130) {
  EXPECT_EXIT(
      {
        register_signal_handler();
        register_signal_handler();  // a second call installs nothing more
        std::raise(SIGINT);
        for (;;) ::pause();
      },
      ::testing::ExitedWithCode(130), "");
}

// The text output writes the events its level lets through, one line each, and never the
// profiler's trace records.
TEST(CInterface, LoggingWritesTheEventsOfItsLevel) {
  ::unsetenv("NPU_LOG");
  enable_logging(3);
  ::testing::internal::CaptureStdout();
  NPU_INFO("zul::test", "an info event");
  NPU_DEBUG("zul::test", "a debug event");
  NPU_INFO("chrome_layer", "a trace record");
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("an info event"), std::string::npos) << out;
  EXPECT_EQ(out.find("a debug event"), std::string::npos) << out;
  EXPECT_EQ(out.find("a trace record"), std::string::npos) << out;
}

// Profiling on a thread keeps the text lines of the logging level in force.
TEST(CInterface, ProfilingKeepsTheTextLinesOfTheLoggingLevel) {
  ::unsetenv("NPU_LOG");
  enable_logging(3);
  std::FILE* trace = std::tmpfile();
  ASSERT_NE(trace, nullptr);
  zul_profiler_guard_t* guard = nullptr;
  const std::string config = "file: " + std::to_string(::fileno(trace));
  ASSERT_EQ(profiler_enable(0, 1, config.c_str(), &guard), zul_error_code_success);
  ::testing::internal::CaptureStdout();
  NPU_INFO("zul::test", "an info event while profiling");
  NPU_DEBUG("zul::test", "a debug event while profiling");
  { auto span = NPU_SPAN(npu_utils::log::Level::Info, "chrome_layer", "s", npu_utils::log::kv("name", "Traced")); }
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  profiler_disable(guard);
  std::fclose(trace);
  EXPECT_NE(out.find("an info event while profiling"), std::string::npos) << out;
  EXPECT_EQ(out.find("a debug event while profiling"), std::string::npos) << out;
  EXPECT_EQ(out.find("Traced"), std::string::npos) << out;
}

TEST(CInterface, DescriptionCodes) {
  const auto q = npu_ir_common::QuantizationInfo::boundless();
  const auto five = TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{5});
  const Model model(described_program(
      {{t(0), Tensor::create(five, ElementType(npu_ir_common::ElementKind::Int4Decoded, q), {})},
       {t(1), Tensor::create(five, ElementType(npu_ir_common::ElementKind::Float8e5m2), {})},
       {t(2), Tensor::create(five, ElementType(npu_ir_common::ElementKind::Int4, q), {})},
       {t(3), f32_tensor(TensorShape::from_four_sizes(1, 2, 2, 3))}},
      {t(0), t(1), t(2), t(3)}));
  const auto* m = reinterpret_cast<const zul_model_t*>(&model);
  EXPECT_EQ(zul_tensor_dtype(zul_input_desc(m, 0)), 7u);
  EXPECT_EQ(zul_tensor_dtype(zul_input_desc(m, 1)), 8u);
  EXPECT_EQ(zul_tensor_size(zul_input_desc(m, 2)), 3u);
  EXPECT_EQ(zul_tensor_len(zul_input_desc(m, 2)), 5u);
  EXPECT_EQ(zul_tensor_axis(zul_input_desc(m, 2), 0), 8u);
  EXPECT_EQ(zul_tensor_name(zul_input_desc(m, 0)), nullptr);
  EXPECT_EQ(zul_tensor_desc_by_name(m, "nope"), nullptr);
  double scale = 0;
  int32_t zero = 7;
  EXPECT_EQ(zul_tensor_quantization_parameter(zul_input_desc(m, 3), &scale, &zero), 0u);
  EXPECT_EQ(scale, 1.0);
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(zul_tensor_quantization_parameter(zul_input_desc(m, 1), &scale, &zero), 15u);

  zul_tensor_array_t* inputs = zul_tensor_array_create_inputs(m);
  EXPECT_EQ(zul_tensor_array_len(inputs), zul_input_num(m));
  zul_tensor_array_destroy(inputs);

  // A copy that shares the buffer gets its own on first write access.
  zul_tensor_t* a = zul_tensor_create(zul_input_desc(m, 3));
  auto* copy = new Tensor(*reinterpret_cast<Tensor*>(a));
  uint8_t* pa = zul_tensor_buffer(a);
  pa[0] = 1;
  EXPECT_NE(pa, copy->buffer().as_bytes().data());
  zul_tensor_destroy(a);
  delete copy;

  // The deleter takes no context, so its count is a static, set to 0 by each run of the test.
  static int released;
  released = 0;
  std::vector<uint8_t> mem(48);
  zul_tensor_t* lent = zul_tensor_create_with_buffer(zul_input_desc(m, 3), mem.data(), mem.size(),
                                                     [](uint8_t*, uint64_t n) { released += n == 48; });
  EXPECT_EQ(zul_tensor_buffer_size(lent), 48u);
  EXPECT_EQ(released, 0);
  zul_tensor_destroy(lent);
  EXPECT_EQ(released, 1);
  // A length other than the size is refused with null and the caller keeps its memory.
  EXPECT_EQ(zul_tensor_create_with_buffer(zul_input_desc(m, 3), mem.data(), 47, [](uint8_t*, uint64_t) { ++released; }),
            nullptr);
  EXPECT_EQ(std::string(zul_last_error_message()),
            "[internal exception] fail to create tensor from tensor description: Invalid buffer length(47 B) != (48 B) "
            "for [1x2x2x3] NxHxWxC of f32");
  EXPECT_EQ(released, 1);
}

class CSessions : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    program.script_device();
    bytes = program.container();
  }
  Program program;
  Bytes bytes;
};

TEST_F(CSessions, CreationCodes) {
  zul_session_option_t* o = zul_session_option_create();
  zul_session_option_set_input_queue_size(o, 0);
  zul_async_session_t* s = nullptr;
  zul_completion_queue_t* q = nullptr;
  EXPECT_EQ(zul_async_session_create(bytes.data(), bytes.size(), o, &s, &q), 21u);
  EXPECT_EQ(s, nullptr);
  zul_session_option_destroy(o);
  const Bytes dfg = npu_ir::QuorviaIr::from_graph(npu_ir::Graph()).to_bytes();
  zul_session_t* b = nullptr;
  EXPECT_EQ(zul_session_create(dfg.data(), dfg.size(), nullptr, &b), 15u);
  EXPECT_EQ(zul_async_session_create(dfg.data(), dfg.size(), nullptr, &s, &q), 15u);
  EXPECT_EQ(zul_session_run(nullptr, nullptr, nullptr), 15u);
}

TEST_F(CSessions, BlockingRun) {
  zul_session_t* s = nullptr;
  ASSERT_EQ(zul_session_create(bytes.data(), bytes.size(), nullptr, &s), 0u);
  const zul_model_t* m = zul_session_get_model(s);
  zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(m);
  zul_tensor_array_t* out = zul_tensor_array_allocate_outputs(m);
  std::memset(zul_tensor_buffer(zul_tensor_array_get(in, 0)), 0, zul_tensor_size(zul_input_desc(m, 0)));
  EXPECT_EQ(zul_session_run(s, in, out), 0u);
  const uint8_t* second = zul_tensor_buffer(zul_tensor_array_get(out, 1));
  EXPECT_EQ(Bytes(second, second + 192), bytes_of(program.second_values));
  EXPECT_EQ(zul_session_run(s, in, nullptr), 15u);
  EXPECT_EQ(zul_session_run(s, out, out), 7u);
  zul_tensor_array_destroy(in);
  zul_tensor_array_destroy(out);
  zul_session_destroy(s);
}

// A host operator that fails mid-run: the caller reads why, not only which operator, from the
// blocking and the asynchronous session alike.
TEST_F(CSessions, AHostOperatorFailureSaysWhyThroughTheSessions) {
  // The fixture's convolution in two groups: one channel per group, where the filter takes two.
  npu_ir::op::Conv2d* conv = program.exe.low_level_ir.external_operators[0].option.get_if<npu_ir::op::Conv2d>();
  ASSERT_NE(conv, nullptr);
  conv->groups = 2;
  bytes = program.container();
  const std::string operator_text = "internal error: process_operators: external operator#0: ";
  zul_session_t* s = nullptr;
  ASSERT_EQ(zul_session_create(bytes.data(), bytes.size(), nullptr, &s), 0u);
  const zul_model_t* m = zul_session_get_model(s);
  zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(m);
  zul_tensor_array_t* out = zul_tensor_array_allocate_outputs(m);
  EXPECT_EQ(zul_session_run(s, in, out), 15u);
  const std::string blocking = zul_last_error_message();
  EXPECT_TRUE(blocking.starts_with(operator_text) && blocking.size() > operator_text.size()) << blocking;
  zul_session_destroy(s);

  zul_async_session_t* a = nullptr;
  zul_completion_queue_t* q = nullptr;
  ASSERT_EQ(zul_async_session_create(bytes.data(), bytes.size(), nullptr, &a, &q), 0u);
  ASSERT_EQ(zul_async_session_run(a, nullptr, in), 0u);
  void* ctx = nullptr;
  zul_tensor_array_t* got = nullptr;
  zul_error_code_t code = 0;
  EXPECT_FALSE(zul_completion_queue_next(q, &ctx, &got, &code));
  EXPECT_EQ(code, 15u);
  EXPECT_EQ(std::string(zul_last_error_message()), blocking);
  zul_async_session_destroy(a);
  zul_completion_queue_destroy(q);
  zul_tensor_array_destroy(in);
  zul_tensor_array_destroy(out);
}

// A damaged program that starts an execution on a processing element the device lacks is refused by
// every creator, naming the execution and the element: the device's refusal at the first run ended
// the session's worker. The intact program then runs twice on a new session.
TEST_F(CSessions, AnExecutionOnAProcessingElementTheDeviceLacksIsRefusedAtTheLoad) {
  Program damaged;
  std::get<0>(damaged.exe.program_description.pair_map[{0, 1}]) = 5;
  const Bytes bad = damaged.container();
  const std::string why = "execution#0-1 runs on pe$5, which the device lacks (its processing elements are pe$0 to "
                          "pe$1): the program is damaged, compile it again";
  zul_session_t* s = nullptr;
  EXPECT_EQ(zul_session_create(bad.data(), bad.size(), nullptr, &s), 13u);
  EXPECT_EQ(std::string(zul_last_error_message()), "incompatible model image: " + why);
  zul_async_session_t* a = nullptr;
  zul_completion_queue_t* q = nullptr;
  EXPECT_EQ(zul_async_session_create(bad.data(), bad.size(), nullptr, &a, &q), 13u);
  EXPECT_EQ(std::string(zul_last_error_message()), "incompatible model image: " + why);
  setenv("NPU_DEVNAME", "npu0pe0", 1);
  zul_handle_t* h = nullptr;
  ASSERT_EQ(create_zul(&h), 0u);
  unsetenv("NPU_DEVNAME");
  zul_sync_model_t* sync = nullptr;
  EXPECT_EQ(zul_create_sync_model(h, bad.data(), bad.size(), &sync), 2u);
  EXPECT_EQ(std::string(zul_last_error_message()), why);
  zul_task_model_t* tm = nullptr;
  EXPECT_EQ(zul_create_task_model(h, bad.data(), bad.size(), 0, nullptr, nullptr, nullptr, &tm), 2u);
  EXPECT_EQ(std::string(zul_last_error_message()), why);
  destroy_zul(h);
  EXPECT_EQ(stats().tasks_started, 0u);

  ASSERT_EQ(zul_session_create(bytes.data(), bytes.size(), nullptr, &s), 0u);
  const zul_model_t* m = zul_session_get_model(s);
  zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(m);
  zul_tensor_array_t* out = zul_tensor_array_allocate_outputs(m);
  for (int run = 0; run < 2; ++run) EXPECT_EQ(zul_session_run(s, in, out), 0u) << zul_last_error_message();
  zul_tensor_array_destroy(in);
  zul_tensor_array_destroy(out);
  zul_session_destroy(s);
}

// A host-only program of 8-bit codes and integer results: input t0 [8] of i8, output 0 its cast to
// i32 (t1), output 1 its reshape to [2, 4] (t2, which shares the input's buffer).
Bytes code_program() {
  auto exe = std::make_shared<npu_ir::Executable>();
  auto& ir = exe->low_level_ir;
  const auto flat = TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{8});
  ir.tensors.insert(t(0), Tensor::create(flat, ElementType::new_int8(-3, 0.5), {}));
  ir.tensors.insert(t(1), Tensor::create(flat, ElementType::int32_unit_scale(), {}));
  ir.tensors.insert(t(2), Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{2, 4}),
                                         ElementType::new_int8(-3, 0.5), {}));
  ir.inputs = {t(0)};
  ir.outputs = {t(1), t(2)};
  ir.external_operators = {npu_ir::Operator("cast", npu_ir::op::Cast{t(0), t(1)}),
                           npu_ir::Operator("reshape", npu_ir::op::Reshape{t(0), t(2)})};
  exe->program_description.config = npu_config::Config::default_config();
  exe->program_binary = {1};
  return npu_ir::QuorviaIr::from_value(npu_ir::QuorviaIrKind::Enf, exe).to_bytes();
}

// A buffer of the wrong length for a quantized input is refused on one line by every way in, the
// length text first and the type named with its scale and zero point.
TEST_F(CSessions, AWrongLengthForACodeInputIsRefusedOnOneLine) {
  const Bytes code = code_program();
  const std::string why = "Invalid buffer length(4 B) != (8 B) for [8] of i8 (scale 0.5, zero point -3)";
  Bytes four(4);
  zul_session_t* s = nullptr;
  ASSERT_EQ(zul_session_create(code.data(), code.size(), nullptr, &s), 0u) << zul_last_error_message();
  const zul_model_t* m = zul_session_get_model(s);
  zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(m);
  zul_tensor_array_t* out = zul_tensor_array_allocate_outputs(m);
  zul_tensor_t* input = zul_tensor_array_get(in, 0);
  setenv("NPU_DEVNAME", "npu0pe1", 1);
  zul_handle_t* h = nullptr;
  ASSERT_EQ(create_zul(&h), 0u);
  unsetenv("NPU_DEVNAME");
  zul_sync_model_t* sync = nullptr;
  ASSERT_EQ(zul_create_sync_model(h, code.data(), code.size(), &sync), 0u) << zul_last_error_message();
  zul_tensor_t* sync_input = nullptr;
  ASSERT_EQ(model_input_tensor(sync, 0, &sync_input), 0u);
  const std::pair<const char*, std::function<zul_error_code_t()>> rows[] = {
      {"fill", [&] { return tensor_fill_buffer(input, four.data(), four.size()); }},
      {"set", [&] { return tensor_set_buffer(input, four.data(), four.size(), nullptr); }},
      {"session run", [&] { return zul_session_run(s, in, out); }},  // the buffer that set left
      {"model run", [&] {
         tensor_set_buffer(sync_input, four.data(), four.size(), nullptr);
         return model_run(sync);
       }},
  };
  for (const auto& [what, call] : rows) {
    SCOPED_TRACE(what);
    EXPECT_NE(call(), 0u);
    const std::string text = zul_last_error_message();
    EXPECT_NE(text.find(why), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
  destroy_sync_model(sync);
  destroy_zul(h);
  zul_tensor_array_destroy(in);
  zul_tensor_array_destroy(out);
  zul_session_destroy(s);
}

// Two runs with different codes through the same arrays, the C caller's way: each run's outputs
// are computed from its own codes, none left from the run before.
TEST_F(CSessions, CodeInputsAndIntegerOutputsRunTwiceWithDifferentData) {
  const Bytes code = code_program();
  zul_session_t* s = nullptr;
  ASSERT_EQ(zul_session_create(code.data(), code.size(), nullptr, &s), 0u) << zul_last_error_message();
  const zul_model_t* m = zul_session_get_model(s);
  zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(m);
  zul_tensor_array_t* out = zul_tensor_array_allocate_outputs(m);
  ASSERT_EQ(zul_tensor_size(zul_output_desc(m, 0)), 32u);
  std::vector<std::pair<std::vector<int32_t>, Bytes>> got;
  for (const Bytes& codes : {Bytes{0, 1, 2, 3, 250, 251, 254, 255}, Bytes{9, 8, 7, 6, 5, 4, 3, 2}}) {
    std::memcpy(zul_tensor_buffer(zul_tensor_array_get(in, 0)), codes.data(), codes.size());
    ASSERT_EQ(zul_session_run(s, in, out), 0u) << zul_last_error_message();
    const auto* cast = reinterpret_cast<const int32_t*>(zul_tensor_buffer(zul_tensor_array_get(out, 0)));
    const uint8_t* grid = zul_tensor_buffer(zul_tensor_array_get(out, 1));
    got.emplace_back(std::vector<int32_t>(cast, cast + 8), Bytes(grid, grid + 8));
    EXPECT_EQ(got.back().second, codes);
  }
  EXPECT_NE(got[0].first, got[1].first) << "the second run's cast is the first one's";
  // Each run's cast is what the host executor gives for its codes.
  for (size_t r = 0; r < got.size(); ++r) {
    npu_ir_common::TensorMap map = std::make_shared<npu_ir::Executable>()->low_level_ir.tensors;
    map.insert(t(0), Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{8}),
                                    ElementType::new_int8(-3, 0.5), npu_ir_common::Storage::from_vec(Bytes(got[r].second))));
    map.insert(t(1), Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{8}), ElementType::int32_unit_scale(), {}));
    npu_executor_common::calculate::calculate(npu_ir::op::Cast{t(0), t(1)}, map);
    const auto b = map[t(1)].buffer().as_bytes();
    EXPECT_EQ(Bytes(b.begin(), b.end()), bytes_of_i32(got[r].first)) << "run " << r;
  }
  zul_tensor_array_destroy(in);
  zul_tensor_array_destroy(out);
  zul_session_destroy(s);
}

// Sessions of one program made, run and destroyed from four threads, two to a device: a device
// serves one session at a time, so a creator finds it free or busy (23), never anything else;
// every session made runs right, and none leaves a device, block or thread behind.
TEST_F(CSessions, SessionsOfOneProgramFromThreads) {
  const Bytes want_second = bytes_of(program.second_values);
  std::atomic<int> made{0}, busy{0};
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      zul_session_option_t* o = zul_session_option_create();
      zul_session_option_set_device(o, k % 2 ? "npu0pe1" : "npu0pe0");
      for (int i = 0; i < 10 && failures[k].empty(); ++i) {
        zul_session_t* s = nullptr;
        const zul_error_code_t code = zul_session_create(bytes.data(), bytes.size(), o, &s);
        if (code == zul_error_code_device_busy) {
          ++busy;
          std::this_thread::yield();
          continue;
        }
        if (code != 0) {
          failures[k] = "create: " + std::to_string(code) + " " + zul_last_error_message();
          break;
        }
        ++made;
        const zul_model_t* m = zul_session_get_model(s);
        zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(m);
        zul_tensor_array_t* out = zul_tensor_array_allocate_outputs(m);
        for (int run = 0; run < 2 && failures[k].empty(); ++run) {
          if (zul_session_run(s, in, out) != 0) {
            failures[k] = std::string("run: ") + zul_last_error_message();
          } else if (const uint8_t* b = zul_tensor_buffer(zul_tensor_array_get(out, 1)); Bytes(b, b + 192) != want_second) {
            failures[k] = "wrong output";
          }
        }
        zul_tensor_array_destroy(in);
        zul_tensor_array_destroy(out);
        zul_session_destroy(s);
      }
      zul_session_option_destroy(o);
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // The first creator on each device finds it free.
  EXPECT_GE(made.load(), 2);
  EXPECT_EQ(made.load() + busy.load(), 40);
}

// Loads that fail after their DRAM blocks were allocated (a static tensor placed past the block),
// repeated on one handle: each gives its code and frees its blocks, so the handle goes on serving
// loads (the blocks stayed held until destroy_zul, and DRAM ran out for the loads after them).
TEST_F(CSessions, FailedLoadsOnOneHandleLeaveItsDramFree) {
  Program damaged;
  damaged.exe.low_level_ir.address_map[t(9)] = Program::kSize + 64;
  const Bytes bad = damaged.container();
  setenv("NPU_DEVNAME", "npu0pe0", 1);
  zul_handle_t* h = nullptr;
  ASSERT_EQ(create_zul(&h), 0u);
  unsetenv("NPU_DEVNAME");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    zul_sync_model_t* sync = nullptr;
    EXPECT_EQ(zul_create_sync_model(h, bad.data(), bad.size(), &sync), 2u);
    EXPECT_NE(std::string(zul_last_error_message()).find("does not lie inside the model's DRAM block"), std::string::npos)
        << zul_last_error_message();
    EXPECT_EQ(stats().dram_blocks, 0u) << "the failed synchronous model's block is held";
    zul_task_model_t* tm = nullptr;
    EXPECT_EQ(zul_create_task_model(h, bad.data(), bad.size(), 0, nullptr, nullptr, nullptr, &tm), 2u);
    EXPECT_EQ(stats().dram_blocks, 0u) << "the failed task model's blocks are held";
  }
  // A task model whose fourth instance fails to write its static data: the blocks of the three
  // made, of the one that failed and of those never made are all freed.
  const uint32_t before = npu_standin_call_count("npu_write_to_dram");
  zul_task_model_t* tm = nullptr;
  ASSERT_EQ(zul_create_task_model(h, bytes.data(), bytes.size(), 0, nullptr, nullptr, nullptr, &tm), 0u)
      << zul_last_error_message();
  const uint32_t instances = stats().dram_blocks;
  const uint32_t writes = (npu_standin_call_count("npu_write_to_dram") - before) / instances;
  destroy_task_model(tm);
  ASSERT_GT(instances, 4u);
  ASSERT_GT(writes, 0u);
  npu_standin_inject("npu_write_to_dram", NPU_WRITE_TO_DRAM_FAILED, 3 * writes, 1);
  EXPECT_EQ(zul_create_task_model(h, bytes.data(), bytes.size(), 0, nullptr, nullptr, nullptr, &tm), 2u);
  EXPECT_NE(std::string(zul_last_error_message()).find("write_to_dram_failed"), std::string::npos)
      << zul_last_error_message();
  EXPECT_EQ(stats().dram_blocks, 0u) << "blocks of the failed task model's instances are held";
  zul_sync_model_t* sync = nullptr;
  ASSERT_EQ(zul_create_sync_model(h, bytes.data(), bytes.size(), &sync), 0u) << zul_last_error_message();
  zul_tensor_t* in = nullptr;
  ASSERT_EQ(model_input_tensor(sync, 0, &in), 0u);
  std::memset(zul_tensor_buffer(in), 0, zul_tensor_buffer_size(in));
  EXPECT_EQ(model_run(sync), 0u) << zul_last_error_message();
  destroy_sync_model(sync);
  destroy_zul(h);
}

// Every status code the C interface gives, from one call each: the call's own text follows, on one
// line, never the text of the failure before it (each row starts after another failure).
TEST_F(CSessions, EveryCodeComesWithItsOwnText) {
  const Bytes junk = {1, 2, 3, 4, 5, 6, 7, 8};
  const char* unknown[] = {"nope"};
  const char* two[] = {"a", "b"};
  const char* partial[] = {"x"};
  const auto stale = [] {
    tensor_set_buffer(nullptr, nullptr, 0, nullptr);
    return std::string(zul_last_error_message());
  };
  const auto check = [&](const char* what, zul_error_code_t want, const std::function<zul_error_code_t()>& call) {
    SCOPED_TRACE(what);
    const std::string before = stale();
    EXPECT_EQ(call(), want);
    const std::string text = zul_last_error_message();
    EXPECT_NE(text, before) << "the text is the failure's before";
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  };
  zul_session_t* s = nullptr;
  check("junk program", 13, [&] { return zul_session_create(junk.data(), junk.size(), nullptr, &s); });
  ASSERT_EQ(zul_session_create(bytes.data(), bytes.size(), nullptr, &s), 0u);
  const zul_model_t* m = zul_session_get_model(s);
  zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(m);
  zul_tensor_array_t* out = zul_tensor_array_allocate_outputs(m);
  check("device busy", 23, [&] {
    zul_session_t* other = nullptr;
    return zul_session_create(bytes.data(), bytes.size(), nullptr, &other);
  });
  check("queue size", 21, [&] {
    zul_session_option_t* o = zul_session_option_create();
    zul_session_option_set_input_queue_size(o, 0);
    zul_session_t* other = nullptr;
    const zul_error_code_t code = zul_session_create(bytes.data(), bytes.size(), o, &other);
    zul_session_option_destroy(o);
    return code;
  });
  check("compiler yaml", 16, [&] {
    zul_session_option_t* o = zul_session_option_create();
    const zul_error_code_t code = zul_session_option_set_compiler_config(o, "a: [");
    zul_session_option_destroy(o);
    return code;
  });
  check("inputs", 7, [&] { return zul_session_run(s, out, out); });
  check("outputs", 8, [&] { return zul_session_run(s, in, in); });
  check("null session", 15, [&] { return zul_session_run(nullptr, in, out); });
  check("unknown name", 24, [&] { return zul_session_run_with(s, unknown, 1, two, 2, in, out); });
  check("partial run", 25, [&] { return zul_session_run_with(s, partial, 1, nullptr, 0, in, out); });
  check("fill", 6, [&] { return tensor_fill_buffer(zul_tensor_array_get(in, 0), junk.data(), junk.size()); });
  check("null buffer", 20, [&] { return tensor_fill_buffer(zul_tensor_array_get(in, 0), nullptr, 4); });
  zul_tensor_array_destroy(in);
  zul_tensor_array_destroy(out);
  zul_session_destroy(s);

  zul_async_session_t* a = nullptr;
  zul_completion_queue_t* q = nullptr;
  ASSERT_EQ(zul_async_session_create(bytes.data(), bytes.size(), nullptr, &a, &q), 0u);
  void* ctx = nullptr;
  zul_tensor_array_t* got = nullptr;
  zul_error_code_t code = 0;
  check("no data", 12, [&] { return zul_completion_queue_try_next(q, &ctx, &got, &code) ? code : 99; });
  check("time-out", 11, [&] { return zul_completion_queue_next_timeout(q, 1, &ctx, &got, &code) ? code : 99; });
  zul_async_session_destroy(a);
  check("closed", 22, [&] { return zul_completion_queue_next(q, &ctx, &got, &code) ? 99 : code; });
  zul_completion_queue_destroy(q);

  npu_standin_inject("create_npu", NPU_NO_DEVICE, 0, 1);
  check("no device", 1, [&] { return zul_session_create(bytes.data(), bytes.size(), nullptr, &s); });
  setenv("NPU_DEVNAME", "npu0pe0", 1);
  zul_handle_t* h = nullptr;
  ASSERT_EQ(create_zul(&h), 0u);
  unsetenv("NPU_DEVNAME");
  zul_sync_model_t* sync = nullptr;
  check("junk model", 2, [&] { return zul_create_sync_model(h, junk.data(), junk.size(), &sync); });
  ASSERT_EQ(zul_create_sync_model(h, bytes.data(), bytes.size(), &sync), 0u);
  zul_tensor_t* tensor = nullptr;
  check("input index", 4, [&] { return model_input_tensor(sync, 5, &tensor); });
  check("output index", 5, [&] { return model_output_tensor(sync, 5, &tensor); });
  EXPECT_EQ(std::string(zul_last_error_message()),
            "output index out of range: model_output_tensor was given output 5 of a model with 2 outputs");
  check("run", 3, [&] { return model_run(sync); });  // the input has no data
  destroy_sync_model(sync);
  zul_task_model_t* tm = nullptr;
  ASSERT_EQ(zul_create_task_model(h, bytes.data(), bytes.size(), 1, nullptr, nullptr, nullptr, &tm), 0u);
  zul_task_t* task = nullptr;
  ASSERT_EQ(task_model_try_get_task(tm, &task), 0u);
  zul_task_t* none = nullptr;
  check("no task", 9, [&] { return task_model_try_get_task(tm, &none); });
  destroy_task(task);
  destroy_task_model(tm);
  destroy_zul(h);
}

// A failed creator of the older family leaves null in its out-parameter, never what the caller's
// frame held there; the session creators leave theirs unwritten, as their contract says.
TEST_F(CSessions, FailedOlderCreatorsLeaveNull) {
  const Bytes junk = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto stale = [](auto*& p) {
    p = reinterpret_cast<std::remove_reference_t<decltype(p)>>(uintptr_t{0x10});
    return &p;
  };
  zul_handle_t* h = nullptr;
  npu_standin_inject("create_npu", NPU_NO_DEVICE, 0, 1);
  EXPECT_EQ(create_zul(stale(h)), 1u);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(create_zul(&h), 0u);
  zul_sync_model_t* sync = nullptr;
  zul_task_model_t* tasks = nullptr;
  const std::pair<const char*, std::function<std::pair<zul_error_code_t, const void*>()>> creators[] = {
      {"sync, null handle", [&] { return std::pair{zul_create_sync_model(nullptr, bytes.data(), bytes.size(), stale(sync)), (const void*)sync}; }},
      {"sync, junk", [&] { return std::pair{zul_create_sync_model(h, junk.data(), junk.size(), stale(sync)), (const void*)sync}; }},
      {"sync, null program", [&] { return std::pair{zul_create_sync_model(h, nullptr, 4, stale(sync)), (const void*)sync}; }},
      {"tasks, null handle", [&] {
         return std::pair{zul_create_task_model(nullptr, bytes.data(), bytes.size(), 0, nullptr, nullptr, nullptr, stale(tasks)), (const void*)tasks};
       }},
      {"tasks, junk", [&] {
         return std::pair{zul_create_task_model(h, junk.data(), junk.size(), 0, nullptr, nullptr, nullptr, stale(tasks)), (const void*)tasks};
       }},
  };
  for (const auto& [what, call] : creators) {
    SCOPED_TRACE(what);
    const auto [code, out] = call();
    EXPECT_NE(code, 0u);
    EXPECT_EQ(out, nullptr);
  }
  ASSERT_EQ(zul_create_sync_model(h, bytes.data(), bytes.size(), &sync), 0u);
  zul_tensor_t* tensor = nullptr;
  EXPECT_EQ(model_input_tensor(sync, 2, stale(tensor)), 4u);
  EXPECT_EQ(tensor, nullptr);
  EXPECT_EQ(model_output_tensor(sync, 2, stale(tensor)), 5u);
  EXPECT_EQ(tensor, nullptr);
  destroy_sync_model(sync);
  ASSERT_EQ(zul_create_task_model(h, bytes.data(), bytes.size(), 1, nullptr, nullptr, nullptr, &tasks), 0u);
  zul_task_t* held = nullptr;
  ASSERT_EQ(task_model_try_get_task(tasks, &held), 0u);
  zul_task_t* task = nullptr;
  EXPECT_EQ(task_model_try_get_task(tasks, stale(task)), 9u);
  EXPECT_EQ(task, nullptr);
  destroy_task(held);
  destroy_task_model(tasks);
  destroy_zul(h);

  zul_session_t* session = nullptr;
  EXPECT_EQ(zul_session_create(junk.data(), junk.size(), nullptr, stale(session)), 13u);
  EXPECT_EQ(session, reinterpret_cast<zul_session_t*>(uintptr_t{0x10}));
}

TEST_F(CSessions, CompletionQueue) {
  zul_async_session_t* s = nullptr;
  zul_completion_queue_t* q = nullptr;
  ASSERT_EQ(zul_async_session_create(bytes.data(), bytes.size(), nullptr, &s, &q), 0u);
  const zul_model_t* m = zul_async_session_get_model(s);
  void* ctx = reinterpret_cast<void*>(uintptr_t{5});
  zul_tensor_array_t* out = nullptr;
  zul_error_code_t code = 99;
  EXPECT_TRUE(zul_completion_queue_try_next(q, &ctx, &out, &code));
  EXPECT_EQ(code, 12u);
  EXPECT_EQ(ctx, reinterpret_cast<void*>(uintptr_t{5}));
  EXPECT_EQ(out, nullptr);
  // Nothing comes: the wait ends with the timeout's code.
  EXPECT_TRUE(zul_completion_queue_next_timeout(q, 20, &ctx, &out, &code));
  EXPECT_EQ(code, 11u);

  zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(m);
  zul_tensor_array_t* none = zul_tensor_array_create_outputs(m);
  EXPECT_EQ(zul_async_session_run(s, nullptr, none), 7u);
  for (uintptr_t c = 1; c <= 3; ++c) ASSERT_EQ(zul_async_session_run(s, reinterpret_cast<void*>(c), in), 0u);
  zul_tensor_array_destroy(in);
  zul_tensor_array_destroy(none);
  // A wait with a timeout takes a result that comes within it (a minute: a guard against a hang
  // only).
  ASSERT_TRUE(zul_completion_queue_next_timeout(q, 60'000, &ctx, &out, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(ctx, reinterpret_cast<void*>(uintptr_t{1}));
  zul_tensor_array_destroy(out);
  zul_async_session_destroy(s);  // the remaining results stay readable
  for (uintptr_t c = 2; c <= 3; ++c) {
    ASSERT_TRUE(zul_completion_queue_next(q, &ctx, &out, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(ctx, reinterpret_cast<void*>(c)) << "one worker keeps the submission order";
    EXPECT_EQ(zul_tensor_array_len(out), 2u);
    zul_tensor_array_destroy(out);
  }
  EXPECT_FALSE(zul_completion_queue_next(q, &ctx, &out, &code));
  EXPECT_EQ(code, 22u);
  EXPECT_FALSE(zul_completion_queue_try_next(q, &ctx, &out, &code));
  EXPECT_EQ(code, 22u);
  zul_completion_queue_destroy(q);
}

std::atomic<int> task_outputs{0}, task_finished{0}, task_errors{0};
std::atomic<uint64_t> task_last_user{0};

TEST_F(CSessions, TaskModel) {
  // The callbacks take no context: their counts start from 0 at each run of the test.
  task_outputs = 0;
  task_finished = 0;
  task_errors = 0;
  task_last_user = 0;
  setenv("NPU_DEVNAME", "npu0pe0", 1);
  zul_handle_t* h = nullptr;
  ASSERT_EQ(create_zul(&h), 0u);
  unsetenv("NPU_DEVNAME");
  zul_task_model_t* tm = nullptr;
  EXPECT_EQ(zul_create_task_model(nullptr, bytes.data(), bytes.size(), 0, nullptr, nullptr, nullptr, &tm), 20u);
  const auto out_cb = [](uint64_t, uint32_t k, const uint8_t*, uint64_t size) { task_outputs += size == 192 && k < 2; };
  const auto err_cb = [](uint64_t, zul_error_code_t c) { task_errors += c == 3; };
  const auto fin_cb = [](uint64_t user) {
    task_last_user = user;
    ++task_finished;
  };
  EXPECT_EQ(zul_create_task_model(h, bytes.data(), bytes.size(), 1000, out_cb, err_cb, fin_cb, &tm), 2u);
  ASSERT_EQ(zul_create_task_model(h, bytes.data(), bytes.size(), 2, out_cb, err_cb, fin_cb, &tm), 0u);
  EXPECT_TRUE(task_model_is_all_task_done(tm));
  zul_task_t *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(task_model_try_get_task(tm, &a), 0u);
  ASSERT_EQ(task_model_try_get_task(tm, &b), 0u);
  EXPECT_EQ(task_model_try_get_task(tm, &c), 9u);
  EXPECT_EQ(task_input_size(a, 0), 128u);
  EXPECT_EQ(task_input(a, 1), nullptr);
  destroy_task(b);  // back to the pool
  std::memset(task_input(a, 0), 0, 128);
  EXPECT_EQ(task_execute(a, 41), 0u);
  ASSERT_EQ(task_model_get_task(tm, &c), 0u);
  EXPECT_EQ(task_execute(c, 42), 0u);
  while (task_finished.load() < 2) std::this_thread::yield();
  EXPECT_EQ(task_outputs.load(), 4);
  EXPECT_EQ(task_errors.load(), 0);
  destroy_task_model(tm);
  destroy_zul(h);
}

// A program cut short anywhere, at a header or payload section's end included, is refused by the
// session and the older creators alike with the reader's reason, and leaves nothing behind: the
// whole program loads on the same device afterwards. A cut with the stored checksum fails that
// first; one whose checksum is made right again reaches the payload's reader.
TEST_F(CSessions, AProgramCutShortAnywhereIsRefusedWithWhy) {
  const auto [header, payload] = npu_ir::QuorviaIr::from_value(
      npu_ir::QuorviaIrKind::Enf, std::make_shared<npu_ir::Executable>(program.exe)).to_parts();
  ASSERT_TRUE(header.has_value());
  const auto remade = [&](size_t n) {
    const std::vector<uint8_t> cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
    Bytes b;
    npu_ir::BinaryHeader::create("enf", cut).write_to(b);
    b.insert(b.end(), cut.begin(), cut.end());
    return b;
  };
  struct Row {
    std::string what;
    std::vector<Bytes> programs;
    std::string text;  // the start of every refusal's text
  };
  std::vector<Row> rows = {{"inside the header", {}, "incompatible model image: "},
                           {"the stored checksum", {}, "incompatible model image: "},
                           {"the checksum made right", {}, "incompatible model image: io error: "}};
  for (size_t n = 0; n < npu_ir::BinaryHeader::kSize; ++n) rows[0].programs.emplace_back(bytes.begin(), bytes.begin() + n);
  for (size_t n = npu_ir::BinaryHeader::kSize; n < bytes.size(); n += 97) rows[1].programs.emplace_back(bytes.begin(), bytes.begin() + n);
  for (size_t n = 0; n < payload.size(); ++n) rows[2].programs.push_back(remade(n));
  // The older creators' core holds npu0pe0 throughout; the sessions open the other element.
  zul_handle_t* runtime = nullptr;
  ASSERT_EQ(create_zul(&runtime), 0u);
  zul_session_option_t* other = zul_session_option_create();
  zul_session_option_set_device(other, "npu0pe1");
  std::map<std::string, std::set<std::string>> texts;
  for (const Row& row : rows) {
    for (const Bytes& b : row.programs) {
      SCOPED_TRACE(row.what + ", " + std::to_string(b.size()) + " B");
      zul_session_t* s = nullptr;
      ASSERT_EQ(zul_session_create(b.data(), b.size(), other, &s), zul_error_code_incompatible_model);
      EXPECT_EQ(s, nullptr);
      const std::string text = zul_last_error_message();
      EXPECT_TRUE(text.starts_with(row.text)) << text;
      texts[row.what].insert(text.substr(0, text.find(" at byte")));
      zul_sync_model_t* model = nullptr;
      EXPECT_EQ(zul_create_sync_model(runtime, b.data(), b.size(), &model), zul_error_code_model_creation_failed);
      EXPECT_EQ(model, nullptr);
      // The older creators say the same after their own start.
      if (row.what != "the checksum made right") {
        EXPECT_EQ("incompatible model image: " + std::string(zul_last_error_message()), text);
      }
    }
  }
  // Each kind of cut says what is missing, then what to do.
  const std::string remedy = "; copy the file whole again, or compile the model again";
  std::set<std::string> header_texts;
  for (size_t n = 0; n < npu_ir::BinaryHeader::kSize; ++n) {
    header_texts.insert("incompatible model image: Bytecode should have a binary header: " + std::to_string(n) +
                        " B are fewer than a compiled program's header alone takes (10 B): the file is cut short or "
                        "empty, or is not a compiled program" + remedy);
  }
  EXPECT_EQ(texts["inside the header"], header_texts);
  EXPECT_EQ(texts["the stored checksum"],
            std::set<std::string>{"incompatible model image: Error: cyclic redundancy check failed: the program's "
                                  "bytes do not match the checksum its header holds: the file is damaged (cut short "
                                  "or changed since it was written) or is not a compiled program" + remedy});
  EXPECT_TRUE(texts["the checksum made right"].contains("incompatible model image: io error: unexpected end of file"));
  zul_sync_model_t* whole = nullptr;
  EXPECT_EQ(zul_create_sync_model(runtime, bytes.data(), bytes.size(), &whole), 0u);
  destroy_sync_model(whole);
  destroy_zul(runtime);
  zul_session_t* s = nullptr;
  EXPECT_EQ(zul_session_create(bytes.data(), bytes.size(), other, &s), 0u);
  zul_session_destroy(s);
  zul_session_option_destroy(other);
}

// One program loaded from several threads at once on one handle, each thread its own models: every
// load and run gives the program's outputs, and the handle ends holding no DRAM block.
TEST_F(CSessions, ConcurrentLoadsOfOneProgramOnOneHandle) {
  const Bytes want_second = bytes_of(program.second_values);
  zul_handle_t* h = nullptr;
  ASSERT_EQ(create_zul(&h), 0u);
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < failures.size(); ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 3 && failures[k].empty(); ++i) {
        zul_sync_model_t* sync = nullptr;
        if (zul_create_sync_model(h, bytes.data(), bytes.size(), &sync) != 0) {
          failures[k] = std::string("load: ") + zul_last_error_message();
          break;
        }
        zul_tensor_t* in = nullptr;
        zul_tensor_t* out = nullptr;
        uint8_t* data = nullptr;
        uint64_t len = 0;
        if (model_input_tensor(sync, 0, &in) != 0 || model_output_tensor(sync, 1, &out) != 0) {
          failures[k] = "tensors";
        } else if (std::memset(zul_tensor_buffer(in), 0, zul_tensor_buffer_size(in)); model_run(sync) != 0) {
          failures[k] = std::string("run: ") + zul_last_error_message();
        } else if (tensor_get_buffer(out, &data, &len) != 0 || Bytes(data, data + len) != want_second) {
          failures[k] = "wrong output";
        }
        destroy_sync_model(sync);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(stats().dram_blocks, 0u);
  destroy_zul(h);
}

// Loads and destroys on one handle from several threads, many times over: a block one thread frees
// is at once handed to another thread's load, which must take it as a fresh block (it was refused
// as "handed out twice" when the free was forgotten only after the device had it back).
TEST_F(CSessions, ABlockFreedOnOneThreadIsTakenByAnotherThreadsLoad) {
  zul_handle_t* h = nullptr;
  ASSERT_EQ(create_zul(&h), 0u);
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < failures.size(); ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 500 && failures[k].empty(); ++i) {
        zul_sync_model_t* sync = nullptr;
        if (zul_create_sync_model(h, bytes.data(), bytes.size(), &sync) != 0) {
          failures[k] = std::string("load ") + std::to_string(i) + ": " + zul_last_error_message();
        }
        destroy_sync_model(sync);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(stats().dram_blocks, 0u);
  destroy_zul(h);
}

// A model input of no elements: its tensors hold 0 bytes (a buffer to write is still handed out),
// refuse 1, and the run takes them; a caller's buffer of 0 bytes is released once.
TEST_F(CSessions, AZeroSizedInputRuns) {
  Program p;
  p.script_device();
  p.exe.low_level_ir.tensors.insert(t(20), f32_tensor(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{0, 3})));
  p.exe.low_level_ir.inputs.push_back(t(20));
  const Bytes b = p.container();
  zul_session_t* s = nullptr;
  ASSERT_EQ(zul_session_create(b.data(), b.size(), nullptr, &s), 0u) << zul_last_error_message();
  const zul_model_t* m = zul_session_get_model(s);
  const zul_tensor_desc_t* empty = zul_input_desc(m, 1);
  EXPECT_EQ(zul_tensor_size(empty), 0u);
  zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(m);
  zul_tensor_array_t* out = zul_tensor_array_allocate_outputs(m);
  zul_tensor_t* z = zul_tensor_array_get(in, 1);
  EXPECT_NE(zul_tensor_buffer(z), nullptr);
  uint8_t byte = 1;
  EXPECT_EQ(tensor_fill_buffer(z, &byte, 1), zul_error_code_invalid_buffer_size);
  EXPECT_EQ(std::string(zul_last_error_message()), "Invalid buffer length(1 B) != (0 B) for [0, 3] of f32");
  EXPECT_EQ(tensor_fill_buffer(z, &byte, 0), 0u);
  EXPECT_EQ(zul_session_run(s, in, out), 0u) << zul_last_error_message();
  EXPECT_EQ(Bytes(zul_tensor_buffer(zul_tensor_array_get(out, 1)), zul_tensor_buffer(zul_tensor_array_get(out, 1)) + 192),
            bytes_of(p.second_values));
  static int released;
  released = 0;
  zul_tensor_t* lent = zul_tensor_create_with_buffer(empty, &byte, 0, [](uint8_t*, uint64_t) { ++released; });
  ASSERT_NE(lent, nullptr);
  zul_tensor_destroy(lent);
  EXPECT_EQ(released, 1);
  zul_tensor_array_destroy(in);
  zul_tensor_array_destroy(out);
  zul_session_destroy(s);
}

}  // namespace
}  // namespace zul
