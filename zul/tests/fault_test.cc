// Device faults through the C interface: every stand-in call that can fail is made to fail at the
// first, a middle and the last of its calls in a session's life (create, two runs, destroy). The
// session reports the runtime's error for it, the process keeps no thread, DRAM block or file
// descriptor, and the next session runs cleanly. A profiled session adds the profile queues of
// its device: one allocated per PE at creation, popped on the profiler's thread, freed at the end.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "fixture.h"
#include "npu_config/config.h"
#include "npu_utils/log.h"
#include "zul.h"
#include "zul/profiler/profiling.h"

namespace zul {
namespace {

using testing::Bytes;
using testing::Program;
using testing::RuntimeTest;
using testing::fd_count;
using testing::stats;
using testing::settled_thread_count;

// Every fallible call of the stand-in that a session makes.
const char* const kCalls[] = {"create_npu",         "npu_get_config",      "npu_program_binary",
                              "npu_dram_alloc",     "npu_write_to_dram",   "npu_read_from_dram",
                              "npu_send_operand",   "npu_wait_for_commit", "npu_read_pc",
                              "npu_get_profile_queue_base",
                              "npu_profile_queue_alloc",
                              "npu_profile_queue_dealloc",
                              "npu_profile_queue_pop"};

using Counts = std::map<std::string, uint32_t>;
Counts counts() {
  Counts c;
  for (const char* call : kCalls) c[call] = npu_standin_call_count(call);
  return c;
}

// What one life of a session gave: the status of creation and of each run, the text the C
// interface logged for the first failure, the profiler thread's error, and the stand-in's call
// counts after each step.
struct Life {
  uint32_t create = 0;
  std::vector<uint32_t> runs;
  std::string first_error;
  std::string profiler_error;
  std::vector<Counts> after;  // after create, after each run and, when created, after destroy

  uint32_t first_failure() const {
    if (create != 0) return create;
    for (uint32_t r : runs) {
      if (r != 0) return r;
    }
    return 0;
  }
};

constexpr int kRuns = 2;
constexpr uint64_t kWorkers = 3;

// The message of the first error line of `target` among text lines ("... ERROR target: message").
std::string first_error_line(const std::string& text, const std::string& target) {
  const std::string mark = " ERROR ", at = target + ": ";
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    const size_t level = line.find(mark), from = line.find(at);
    if (level != std::string::npos && from != std::string::npos && level < from) return line.substr(from + at.size());
  }
  return "";
}

// Profiling on the calling thread for one life. The profiling dispatcher replaces the thread's,
// so the errors are read from the text lines it writes to standard output in place of the
// thread's (noted as a text layer of errors); the spans go to /dev/null.
class Profiled {
 public:
  Profiled() {
    zul::profiler::note_text_layer(npu_utils::log::capture_current_dispatcher(),
                                   {false, npu_utils::log::LevelFilter::Error});
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::testing::internal::CaptureStdout();
    const std::string config = "file: " + std::to_string(fd);
    EXPECT_EQ(profiler_enable(3, 1, config.c_str(), &guard_), zul_error_code_success);
    ::close(fd);
  }
  // Ends profiling; returns the text lines written meanwhile.
  std::string finish() {
    profiler_disable(guard_);
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  zul_profiler_guard_t* guard_ = nullptr;
};

// How the sessions of a sweep are opened: profiled or not, on the default device or another.
struct Opening {
  bool profiled = false;
  const char* device = nullptr;
};

Life live(const Bytes& program, Opening opening = {}) {
  auto sink = std::make_shared<npu_utils::log::CaptureSink>();
  npu_utils::log::ScopedDefault scope(std::make_shared<npu_utils::log::Dispatcher>(
      std::make_shared<npu_utils::log::ExactTargetFilter>("zul::capi"), sink));
  std::optional<Profiled> profiling;
  if (opening.profiled) profiling.emplace();
  Life life;
  auto note_error = [&] {
    if (!life.first_error.empty()) return;
    for (const auto& e : sink->events()) {
      if (e.level == npu_utils::log::Level::Error) {
        life.first_error = e.message;
        return;
      }
    }
  };
  auto end = [&] {
    if (!profiling) return;
    const std::string text = profiling->finish();
    if (life.first_error.empty()) life.first_error = first_error_line(text, "zul::capi");
    life.profiler_error = first_error_line(text, "zul::profiler");
  };
  zul_session_option_t* options = zul_session_option_create();
  zul_session_option_set_worker_num(options, kWorkers);
  if (opening.device) zul_session_option_set_device(options, opening.device);
  zul_session_t* session = nullptr;
  life.create = zul_session_create(program.data(), program.size(), options, &session);
  zul_session_option_destroy(options);
  life.after.push_back(counts());
  note_error();
  if (life.create != 0) {
    EXPECT_EQ(session, nullptr);
    end();
    return life;
  }
  const zul_model_t* model = zul_session_get_model(session);
  zul_tensor_array_t* in = zul_tensor_array_allocate_inputs(model);
  std::memset(zul_tensor_buffer(zul_tensor_array_get(in, 0)), 0, zul_tensor_size(zul_input_desc(model, 0)));
  for (int r = 0; r < kRuns; ++r) {
    zul_tensor_array_t* out = zul_tensor_array_allocate_outputs(model);
    life.runs.push_back(zul_session_run(session, in, out));
    zul_tensor_array_destroy(out);
    life.after.push_back(counts());
    note_error();
  }
  zul_tensor_array_destroy(in);
  zul_session_destroy(session);
  life.after.push_back(counts());
  end();
  return life;
}

// One way a call can fail, and the error the session reports when it does: `create` is the
// status when the failure hits session creation, the texts are what the logged error starts
// with and holds.
struct Fault {
  const char* call;
  uint32_t status;
  uint32_t create;
  std::string create_text;
  std::string run_text;  // for a failure during a run (status 15, an internal error)
  // What the profiler thread logs when the failure hits it (it ends only that thread).
  std::string profiler_text = "";
};

class Faults : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    fds_ = fd_count();
  }
  void TearDown() override {
    EXPECT_EQ(fd_count(), fds_) << "a file descriptor was left open";
    RuntimeTest::TearDown();
  }

  // Sets up the stand-in for one life: a fresh state, the device's scripts and `config`.
  void fresh(const Program& program, const char* config) {
    npu_standin_reset();
    ASSERT_TRUE(npu_standin_set_config_by_name(config));
    program.script_device();
  }

  // Runs a clean life, then one life per fault at the first, a middle and the last call.
  void sweep(const Program& program, const char* config, const std::vector<Fault>& faults, Opening opening = {}) {
    const Bytes bytes = program.container();
    fresh(program, config);
    const Life clean = live(bytes, opening);
    ASSERT_EQ(clean.first_failure(), 0u) << clean.first_error;
    EXPECT_EQ(clean.profiler_error, "");
    const Counts& total = clean.after.back();
    for (const Fault& f : faults) {
      const uint32_t n = total.at(f.call);
      ASSERT_GT(n, 0u) << f.call << " is never called in a session's life";
      for (uint32_t k : std::set<uint32_t>{0, n / 2, n - 1}) {
        SCOPED_TRACE(std::string(f.call) + " fails with status " + std::to_string(f.status) + " at call " +
                     std::to_string(k + 1) + " of " + std::to_string(n));
        // The step in which call k falls, in the clean life: 0 creation, then the runs.
        size_t step = 0;
        while (step + 1 < clean.after.size() && clean.after[step].at(f.call) <= k) ++step;
        fresh(program, config);
        npu_standin_inject(f.call, f.status, k, 1);
        const Life life = live(bytes, opening);
        check(f, step, life);
        // The profiler's thread pops as often as it wakes: a later pop may not come in this life.
        if (!f.profiler_text.empty() && npu_standin_call_count(f.call) > k) {
          EXPECT_EQ(life.profiler_error, f.profiler_text);
        }
        EXPECT_EQ(stats().open_devices, 0u);
        EXPECT_EQ(stats().dram_blocks, 0u);
        EXPECT_EQ(stats().profile_queues, 0u);
        EXPECT_LE(settled_thread_count(threads_), threads_);
        EXPECT_EQ(fd_count(), fds_);
        // The next session works.
        fresh(program, config);
        const Life next = live(bytes, opening);
        EXPECT_EQ(next.first_failure(), 0u) << next.first_error;
        EXPECT_EQ(next.profiler_error, "");
      }
    }
  }

  static void check(const Fault& f, size_t step, const Life& life) {
    if (f.create == 0) {
      // A DRAM block the device refused leaves fewer instances, a profile queue that fails ends
      // only the profiler: the session and its runs succeed.
      EXPECT_EQ(life.first_failure(), 0u) << life.first_error;
      return;
    }
    if (step == 0) {
      EXPECT_EQ(life.create, f.create) << life.first_error;
      EXPECT_TRUE(life.first_error.starts_with(f.create_text)) << life.first_error;
    } else {
      EXPECT_EQ(life.create, 0u) << life.first_error;
      ASSERT_GE(life.runs.size(), step);
      for (size_t r = 0; r + 1 < step; ++r) EXPECT_EQ(life.runs[r], 0u) << "a run before the fault failed";
      EXPECT_EQ(life.runs[step - 1], 15u) << life.first_error;
      EXPECT_TRUE(life.first_error.starts_with("internal error: ")) << life.first_error;
    }
    const std::string& text = life.first_error;
    const std::string& holds = step == 0 ? f.create_text : f.run_text;
    EXPECT_NE(text.find(holds), std::string::npos) << text << " lacks " << holds;
  }

  uint32_t fds_ = 0;
};

TEST_F(Faults, EveryDeviceCallFailingAtFirstMiddleAndLast) {
  const Program program;
  sweep(program, "ostrel",
        {
            {"create_npu", NPU_NO_DEVICE, 1, "fail to initialize npu 'npu0pe0': ", "no_device"},
            {"create_npu", NPU_DEVICE_BUSY, 23, "Npu (npu0pe0) is busy", ""},
            {"npu_get_config", NPU_UNKNOWN_FAILURE, 1, "fail to initialize npu 'npu0pe0': ", "unknown_failure"},
            {"npu_program_binary", NPU_PROGRAM_BINARY_FAILED, 15, "internal error: ", "program_binary_failed"},
            // One refused block leaves fewer instances.
            {"npu_dram_alloc", NPU_DRAM_ALLOCATION_FAILED, 0, "", ""},
            {"npu_write_to_dram", NPU_WRITE_TO_DRAM_FAILED, 15, "internal error: ", "write_to_dram_failed"},
            {"npu_read_from_dram", NPU_READ_FROM_DRAM_FAILED, 15, "internal error: ", "read_from_dram_failed"},
            {"npu_send_operand", NPU_SEND_OPERAND_FAILED, 15, "internal error: ", "send_operand_failed"},
            {"npu_wait_for_commit", NPU_WAIT_TIMEOUT, 15, "internal error: ", "internal error: "},
            {"npu_wait_for_commit", NPU_INTERRUPTED, 15, "internal error: ", "interrupted."},
        });
}

// DRAM refused from some block on: the instances made before serve the runs; none made, the
// session is refused.
TEST_F(Faults, DramRefusedFromSomeBlockOn) {
  const Program program;
  for (uint32_t granted : {0u, 1u, 2u}) {
    SCOPED_TRACE(std::to_string(granted) + " blocks granted");
    fresh(program, "ostrel");
    npu_standin_inject("npu_dram_alloc", NPU_DRAM_ALLOCATION_FAILED, granted, 0);
    const Life life = live(program.container());
    if (granted == 0) {
      EXPECT_EQ(life.create, 15u);
      EXPECT_EQ(life.first_error, "internal error: NPU DRAM memory is insufficient.");
    } else {
      EXPECT_EQ(life.first_failure(), 0u) << life.first_error;
      EXPECT_EQ(life.runs.size(), size_t{kRuns});
    }
  }
}

// A commit wait that fails ends the core's poll thread: the run waiting on it and every later
// run of the session fail, none hangs, and the state dump after it survives failing reads of the
// program counters.
TEST_F(Faults, CommitWaitFailureEndsTheCoresRuns) {
  const Program program;
  for (const bool pc_fails : {false, true}) {
    SCOPED_TRACE(pc_fails ? "program counters unreadable" : "program counters readable");
    fresh(program, "ostrel");
    npu_standin_inject("npu_wait_for_commit", NPU_WAIT_TIMEOUT, 0, 1);
    if (pc_fails) npu_standin_inject("npu_read_pc", 24, 0, 0);
    const Life life = live(program.container());
    EXPECT_EQ(life.create, 0u);
    EXPECT_EQ(life.runs, (std::vector<uint32_t>{15, 15}));
    EXPECT_GT(npu_standin_call_count("npu_read_pc"), 0u) << "no state dump after the failed wait";
  }
}

// Under a Vantorin configuration a task start without an entry also reads the profile-queue base
// (runs as zul.vantorin).
TEST_F(Faults, ProfileQueueBaseOfAVantorinTaskStart) {
  if (npu_config::global_config().architecture_kind() != npu_config::ArchitectureKind::Vantorin) {
    GTEST_SKIP() << "run with NPU_GLOBAL_CONFIG_PATH=vantorin";
  }
  Program program;
  program.describe_config(*npu_config::Config::by_name("vantorin"));
  sweep(program, "vantorin",
        {
            {"npu_get_profile_queue_base", NPU_GET_PROFILE_QUEUE_BASE_FAILED, 15, "internal error: ",
             "get_profile_queue_base_failed"},
            {"npu_send_operand", NPU_SEND_OPERAND_FAILED, 15, "internal error: ", "send_operand_failed"},
        });
}

// A profiled session on a two-PE device: a queue the device refuses at creation refuses the
// session, a failing pop or free ends only the profiler's thread, with its fatal message.
TEST_F(Faults, ProfileQueuesOfAProfiledSession) {
  const Program program;
  const std::string fatal = "profiler thread should be terminated successfully: NpuError(Error(";
  sweep(program, "ostrel",
        {
            {"npu_profile_queue_alloc", NPU_PROFILE_QUEUE_ALLOC_FAILED, 1, "fail to initialize npu 'npu0': ",
             "NpuError(Error(profile_queue_alloc_failed))"},
            {"npu_profile_queue_pop", NPU_PROFILE_QUEUE_POP_FAILED, 0, "", "", fatal + "profile_queue_pop_failed))"},
            // 36: profile_queue_dealloc_failed, which the device header leaves unnamed.
            {"npu_profile_queue_dealloc", 36, 0, "", "", fatal + "profile_queue_dealloc_failed))"},
        },
        {.profiled = true, .device = "npu0"});
}

}  // namespace
}  // namespace zul
