// ONNX Runtime smoke tests: our own C ABI declarations load the real library and run models from memory.
#include "npu_onnx/ort.h"

#include "npu_onnx/onnx.h"
#include "npu_utils/log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <unistd.h>

namespace npu_onnx::ort {
namespace {

std::vector<uint8_t> read_file(const std::string& name) {
  std::ifstream in(std::string(NPU_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Ort, LoadsVersion13) {
  EXPECT_EQ(version_string(), "1.13.1");
  // The table is the same for every version up to 13 and absent beyond.
  EXPECT_EQ(&api(), &api());
}

TEST(Ort, RunsOneNodeModelsFromMemory) {
  Env env;
  Session add(env, read_file("add_f32.onnx"));
  EXPECT_EQ(add.input_names(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(add.output_names(), (std::vector<std::string>{"z"}));
  auto out = add.run({NamedTensor::of<float>("x", {2, 3}, {1, 2, 3, 4, 5, 6}),
                      NamedTensor::of<float>("y", {2, 3}, {0.5f, -2, 0, 10, 1e-3f, -6})});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "z");
  EXPECT_EQ(out[0].shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(out[0].values<float>(), (std::vector<float>{1.5f, 0, 3, 14, 5.001f, 0}));

  Session mul(env, read_file("mul_i64.onnx"));
  auto prod = mul.run({NamedTensor::of<int64_t>("x", {1, 3}, {1LL << 40, -3, 7}),
                       NamedTensor::of<int64_t>("y", {1, 3}, {4, 5, -6})},
                      {"z"});
  EXPECT_EQ(prod[0].values<int64_t>(), (std::vector<int64_t>{1LL << 42, -15, -42}));
  EXPECT_THROW(prod[0].values<float>(), npu::Error);
}

// A one-node model written with our own messages and encoder, as the host fallback builds them.
TEST(Ort, RunsModelWrittenByOurEncoder) {
  auto info = [](std::string name, DataType type) {
    TypeProto t;
    npu_onnx::Tensor tensor{static_cast<std::int32_t>(type), TensorShapeProto{}};
    tensor.shape->dim.push_back(Dimension{"", std::int64_t{4}});
    t.value = tensor;
    return ValueInfoProto{std::move(name), std::move(t), ""};
  };
  ModelProto m;
  m.ir_version = 7;
  m.opset_import.push_back(OperatorSetIdProto{"", 13});
  GraphProto& g = m.graph.emplace();
  g.name = "fallback";
  NodeProto greater;
  greater.op_type = "Greater";
  greater.input = {"x", "limit"};
  greater.output = {"y"};
  g.node.push_back(greater);
  TensorProto limit;
  limit.name = "limit";
  limit.data_type = static_cast<std::int32_t>(DataType::Float);
  limit.dims = {1};
  limit.float_data = {0.5f};
  g.initializer.push_back(limit);
  g.input.push_back(info("x", DataType::Float));
  g.output.push_back(info("y", DataType::Bool));

  Env env;
  Session session(env, m.encode_to_vec());
  auto out = session.run({NamedTensor::of<float>("x", {4}, {0.0f, 0.5f, 0.75f, -1.0f})});
  EXPECT_EQ(out.at(0).values<bool>(), (std::vector<bool>{false, false, true, false}));
}

// An allocation failure of ONNX Runtime's in a step becomes the toolchain's out-of-memory text with
// the step and the bytes, ONNX Runtime's message beneath it; any other failure, or one outside a
// step, stays ONNX Runtime's message alone.
TEST(Ort, AnAllocationFailureInAStepIsOutOfMemory) {
  const std::string arena =
      "Non-zero status code returned while running Conv node. Name:'c' Status Message: "
      "/onnxruntime_src/onnxruntime/core/framework/bfc_arena.cc:342 void* "
      "onnxruntime::BFCArena::AllocateRawInternal(size_t, bool) Failed to allocate memory for requested buffer of size "
      "33554432";
  const std::string advice = ", more than this process may still allocate (a limit such as ulimit -v or a memory "
                             "cgroup, or other processes' use): free memory, or give smaller inputs, fewer samples or "
                             "a smaller NPU_CALIBRATION_MEMORY";
  const struct {
    std::string message, step, outer;
  } cases[] = {
      {arena, "running the model",
       "ONNX Runtime ran out of memory while running the model: it could not allocate 33554432 bytes" + advice},
      {"Non-zero status code returned while running Expand node. Name:'' Status Message: std::bad_alloc",
       "creating a session for the model",
       "ONNX Runtime ran out of memory while creating a session for the model: it could not allocate the memory it "
       "asked for" + advice},
      {"Invalid Feed Input Name:nope", "running the model", ""},
      {arena, "", ""},
  };
  for (const auto& c : cases) {
    const OrtError e = ort_error(ORT_RUNTIME_EXCEPTION, c.message, c.step);
    EXPECT_EQ(e.code(), ORT_RUNTIME_EXCEPTION);
    if (c.outer.empty()) {
      EXPECT_EQ(e.chain(), std::vector<std::string>{c.message});
    } else {
      EXPECT_EQ(e.chain(), (std::vector<std::string>{c.outer, c.message}));
    }
  }
}

// ONNX Runtime's own records reach our log as debug ones, never its raw lines on stderr: the
// failure it logs comes back as the call's error.
TEST(Ort, LogsThroughOurLogAtDebug) {
  ModelProto m;
  m.ir_version = 8;
  m.opset_import.push_back(OperatorSetIdProto{"", 13});
  GraphProto& g = m.graph.emplace();
  g.name = "reshape";
  NodeProto reshape;
  reshape.name = "r";
  reshape.op_type = "Reshape";
  reshape.input = {"x", "shape"};
  reshape.output = {"y"};
  g.node.push_back(reshape);
  TensorProto shape;  // 9 elements from 4: the run fails
  shape.name = "shape";
  shape.data_type = static_cast<std::int32_t>(DataType::Int64);
  shape.dims = {2};
  shape.int64_data = {3, 3};
  g.initializer.push_back(shape);
  auto info = [](std::string name) {
    TypeProto t;
    t.value = npu_onnx::Tensor{static_cast<std::int32_t>(DataType::Float), std::nullopt};
    return ValueInfoProto{std::move(name), std::move(t), ""};
  };
  g.input.push_back(info("x"));
  g.output.push_back(info("y"));
  using namespace npu_utils::log;
  for (const LevelFilter filter : {LevelFilter::Warn, LevelFilter::Debug}) {
    SCOPED_TRACE(static_cast<int>(filter));
    auto sink = std::make_shared<CaptureSink>();
    const ScopedDefault scope(std::make_shared<Dispatcher>(std::make_shared<MaxLevelFilter>(filter), sink));
    Env env("", ORT_LOGGING_LEVEL_ERROR);
    SessionSettings settings;
    settings.log_level = ORT_LOGGING_LEVEL_ERROR;
    settings.intra_op_threads = 1;
    Session session(env, m.encode_to_vec(), settings);
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(session.run({NamedTensor::of<float>("x", {1, 4}, {1, 2, 3, 4})}), OrtError);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::vector<Event> said;
    for (const Event& e : sink->events()) {
      if (e.target == "npu_onnx::ort") said.push_back(e);
    }
    if (filter == LevelFilter::Warn) {
      EXPECT_TRUE(said.empty());
      continue;
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, Level::Debug);
    EXPECT_TRUE(said[0].message.starts_with("ONNX Runtime: Non-zero status code returned while running Reshape node. "
                                            "Name:'r'"))
        << said[0].message;
    ASSERT_NE(said[0].field("severity"), nullptr);
    EXPECT_EQ(std::get<std::string>(*said[0].field("severity")), "error");
  }
}

TEST(Ort, ReportsRuntimeErrors) {
  Env env;
  try {
    std::vector<uint8_t> garbage{0xff, 0xff, 0xff, 0x01};
    Session bad(env, garbage);
    FAIL() << "garbage accepted";
  } catch (const OrtError& e) {
    EXPECT_EQ(e.code(), ORT_INVALID_PROTOBUF);
  }
  Session add(env, read_file("add_f32.onnx"));
  try {
    add.run({NamedTensor::of<float>("nope", {1, 3}, {1, 2, 3}), NamedTensor::of<float>("y", {1, 3}, {1, 2, 3})});
    FAIL() << "unknown input accepted";
  } catch (const OrtError& e) {
    EXPECT_EQ(e.code(), ORT_INVALID_ARGUMENT);
    EXPECT_STREQ(e.what(), "Invalid Feed Input Name:nope");
  }
  // Data that does not fill the shape never reaches the runtime.
  NamedTensor short_x = NamedTensor::of<float>("x", {1, 3}, {1, 2, 3});
  short_x.data.pop_back();
  EXPECT_THROW(add.run({short_x, NamedTensor::of<float>("y", {1, 3}, {1, 2, 3})}), npu::Error);
  EXPECT_THROW(NamedTensor::of<float>("x", {2, 2}, {1, 2, 3}), npu::Error);
}

// The line of an integer division by zero inside ONNX Runtime: the step and, with it, the sample.
TEST(Ort, TheDivisionByZeroLineNamesTheStepAndTheSample) {
  const std::string text =
      "error: an integer division by zero ended the process: most likely an integer Div or Mod of the model run by "
      "ONNX Runtime, whose divisor the sample's values make 0; give data for which no divisor is 0";
  const std::pair<std::pair<int, long>, std::string> cases[] = {
      {{-1, -1}, text + "\n"},
      {{-1, 3}, text + "\n"},  // a sample without its step is not named
      {{0, -1}, text + " (it happened during the calibration run)\n"},
      {{1, 0}, text + " (it happened during the float reference run of sample 0, counted from 0)\n"},
      {{2, 1234567}, text + " (it happened during the host run of the quantized model of sample 1234567, counted from 0)\n"},
  };
  for (const auto& [at, line] : cases) EXPECT_EQ(integer_division_by_zero_line(at.first, at.second), line);
}

// A trap names the step and sample of the trapping thread's innermost scope: a scope that ended
// gives the one around it back, and a thread's scopes leave the record of the others alone.
TEST(OrtDeathTest, ATrapNamesTheStepOfTheThreadsInnermostScope) {
  // A sanitizer's runtime, linked in or preloaded, owns SIGFPE and reports the trap itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime reports the trap itself";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's runtime reports the trap itself";  // clang names its sanitizers so
#endif
#endif
  if (std::getenv("LD_PRELOAD") != nullptr) GTEST_SKIP() << "a sanitizer's runtime reports the trap itself";
  api();  // loading the library names the trap
  const auto during = [](const std::string& what) { return "\\(it happened during " + what + ", counted from 0\\)"; };
  EXPECT_EXIT(
      {
        const StepScope outer(RunStep::HostRun, 7);
        { const StepScope inner(RunStep::Calibration, 2); }
        std::thread([] { const StepScope other(RunStep::FloatReference, 3); }).join();
        std::raise(SIGFPE);
      },
      ::testing::ExitedWithCode(1), during("the host run of the quantized model of sample 7"));
  EXPECT_EXIT(
      {
        const StepScope outer(RunStep::HostRun, 7);
        const StepScope inner(RunStep::FloatReference, 2);
        std::raise(SIGFPE);
      },
      ::testing::ExitedWithCode(1), during("the float reference run of sample 2"));
  // Another thread holds the record this thread had last: this thread's scopes take another.
  EXPECT_EXIT(
      {
        { const StepScope first(RunStep::Calibration, 1); }
        std::promise<void> held;
        std::thread other([&held] {
          const StepScope scope(RunStep::FloatReference, 3);
          held.set_value();
          for (;;) ::pause();
        });
        held.get_future().wait();
        other.detach();
        const StepScope outer(RunStep::HostRun, 7);
        const StepScope inner(RunStep::Calibration, 5);
        std::raise(SIGFPE);
      },
      ::testing::ExitedWithCode(1), during("the calibration run of sample 5"));
}

}  // namespace
}  // namespace npu_onnx::ort

namespace npu_onnx::ort {
namespace {

// Runs in its own process with NPU_ONNXRUNTIME_LIBRARY pointing nowhere, or at a file that is no
// library (tests/ort.cmake): the failure says what the loader said and what to do.
TEST(OrtMissingLibrary, FailsWithErrorNotCrash) {
  const char* path = std::getenv(kLibraryEnvVar);
  if (path == nullptr || (std::string(path).find("nonexistent") == std::string::npos &&
                          !std::string(path).ends_with("ort.cmake"))) {
    GTEST_SKIP() << "run by ctest with a missing library path";
  }
  EXPECT_EQ(library_path(), path);
  try {
    Env env;
    FAIL() << "environment created without a library";
  } catch (const OrtError& e) {
    EXPECT_EQ(e.code(), ORT_FAIL);
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("failed to load ONNX Runtime from '" + std::string(path) + "': ")) << text;
    EXPECT_TRUE(text.ends_with(": NPU_ONNXRUNTIME_LIBRARY names it: give the path of ONNX Runtime 1.13.1's "
                               "libonnxruntime.so.1.13.1, or unset it for the one that scripts/setup.sh installs into "
                               ".deps/"))
        << text;
  }
}

}  // namespace
}  // namespace npu_onnx::ort
