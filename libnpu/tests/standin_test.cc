// The stand-in device library through its C calls and its control header.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libnpu/standin.h"
#include "npu_config/config.h"

namespace {

// How long a wait for a commit that is due may take, in milliseconds: only a hung run reaches it
// (a loaded machine can keep the device's thread from running for seconds).
constexpr int64_t kCommitBound = 60000;

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override { npu_standin_reset(); }
  void TearDown() override {
    if (h_ != nullptr) destroy_npu(h_);
    npu_standin_reset();
  }
  npu_device_t* open(const char* name = "npu0pe0") {
    EXPECT_EQ(create_npu(name, &h_), NPU_SUCCESS);
    return h_;
  }
  npu_device_t* h_ = nullptr;
};

TEST_F(StandinTest, DramBlocksAreAlignedFirstFitAndBounded) {
  npu_device_t* h = open();
  uint64_t a = 1, b = 1, c = 1;
  ASSERT_EQ(npu_dram_alloc(h, 40, &a), NPU_SUCCESS);  // rounded to 64 with the bulk of 32
  ASSERT_EQ(npu_dram_alloc(h, 32, &b), NPU_SUCCESS);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 64u);
  npu_dram_free(h, a);
  ASSERT_EQ(npu_dram_alloc(h, 64, &c), NPU_SUCCESS);
  EXPECT_EQ(c, 0u) << "the freed gap is reused";

  const uint8_t bytes[4] = {1, 2, 3, 4};
  uint8_t back[4] = {};
  EXPECT_EQ(npu_write_to_dram(h, b + 28, bytes, 4), NPU_SUCCESS);
  EXPECT_EQ(npu_read_from_dram(h, b + 28, 4, back), NPU_SUCCESS);
  EXPECT_EQ(back[3], 4);
  // A transfer that leaves its block is refused, never performed.
  EXPECT_EQ(npu_write_to_dram(h, b + 30, bytes, 4), NPU_WRITE_TO_DRAM_FAILED);
  EXPECT_EQ(npu_read_from_dram(h, 4096, 4, back), NPU_READ_FROM_DRAM_FAILED);
  npu_standin_stats_t s{};
  npu_standin_stats(&s);
  EXPECT_EQ(s.dram_blocks, 2u);
}

// The process's resident bytes.
uint64_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

TEST_F(StandinTest, DramTakesHostPagesOnlyAsTheyAreWritten) {
  npu_device_t* h = open();
  constexpr uint32_t kBlock = uint32_t{1} << 30;
  const uint64_t before = resident_bytes();
  uint64_t a = 1;
  ASSERT_EQ(npu_dram_alloc(h, kBlock, &a), NPU_SUCCESS);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_EQ(npu_write_to_dram(h, a + kBlock - 4, bytes, 4), NPU_SUCCESS);
  std::vector<uint8_t> back(8, 9);
  ASSERT_EQ(npu_read_from_dram(h, a + kBlock - 8, 8, back.data()), NPU_SUCCESS);
  EXPECT_EQ(back, (std::vector<uint8_t>{0, 0, 0, 0, 1, 2, 3, 4})) << "unwritten bytes read as zeros";
  EXPECT_LT(resident_bytes(), before + (uint64_t{64} << 20)) << "a 1 GiB block written in one place";
}

TEST_F(StandinTest, CompleteOperandSetRunsTheScriptRelativeToTheBase) {
  npu_device_t* h = open();
  uint64_t base = 0, first = 0;
  ASSERT_EQ(npu_dram_alloc(h, 64, &first), NPU_SUCCESS);
  ASSERT_EQ(npu_dram_alloc(h, 64, &base), NPU_SUCCESS);
  const uint8_t bytes[2] = {7, 9};
  npu_standin_script_write(1, 3, 32, bytes, 2);
  npu_standin_script_commit(1, 3, 32, 32);
  ASSERT_EQ(npu_send_operand_scalar(h, 1, 3, 0, static_cast<uint32_t>(base)), NPU_SUCCESS);
  npu_standin_stats_t s{};
  npu_standin_stats(&s);
  EXPECT_EQ(s.tasks_started, 0u) << "one half of the base starts nothing";
  ASSERT_EQ(npu_send_operand_scalar(h, 1, 3, 1, 0), NPU_SUCCESS);
  npu_commit_t c{};
  ASSERT_EQ(npu_wait_for_commit(h, &c, kCommitBound), NPU_SUCCESS);
  EXPECT_EQ(c.address, base + 32);
  EXPECT_EQ(c.size, 32u);
  uint8_t back[2] = {};
  ASSERT_EQ(npu_read_from_dram(h, base + 32, 2, back), NPU_SUCCESS);
  EXPECT_EQ(back[1], 9);
  EXPECT_EQ(npu_wait_for_commit(h, &c, 10), NPU_WAIT_TIMEOUT);
}

// A task that takes no time may run on the starting thread, but never ahead of one started
// before it: the commits come in start order.
TEST_F(StandinTest, TasksCommitInStartOrder) {
  npu_device_t* h = open();
  uint64_t base = 0;
  ASSERT_EQ(npu_dram_alloc(h, 256, &base), NPU_SUCCESS);
  const uint8_t bytes[1] = {5};
  npu_standin_script_sleep(0, 1, 20000);
  npu_standin_script_commit(0, 1, 0, 32);
  npu_standin_script_write(0, 2, 64, bytes, 1);
  npu_standin_script_commit(0, 2, 64, 32);
  const auto start = [&](uint16_t handler) {
    ASSERT_EQ(npu_send_operand_triple(h, 0, handler, 0, static_cast<uint32_t>(base), 0), NPU_SUCCESS);
  };
  start(2);
  start(1);
  start(2);
  start(2);
  std::vector<uint64_t> order;
  for (int i = 0; i < 4; ++i) {
    npu_commit_t c{};
    ASSERT_EQ(npu_wait_for_commit(h, &c, kCommitBound), NPU_SUCCESS);
    order.push_back(c.address - base);
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{64, 0, 64, 64}));
  uint8_t back = 0;
  ASSERT_EQ(npu_read_from_dram(h, base + 64, 1, &back), NPU_SUCCESS);
  EXPECT_EQ(back, 5);
  npu_commit_t c{};
  EXPECT_EQ(npu_wait_for_commit(h, &c, 10), NPU_WAIT_TIMEOUT);
}

TEST_F(StandinTest, FaultsAndExclusiveOpen) {
  npu_device_t* h = open();
  npu_device_t* other = nullptr;
  EXPECT_EQ(create_npu("npu0pe0", &other), NPU_DEVICE_BUSY);
  npu_standin_inject("npu_dram_alloc", NPU_DRAM_ALLOCATION_FAILED, 1, 0);
  uint64_t a = 0;
  EXPECT_EQ(npu_dram_alloc(h, 32, &a), NPU_SUCCESS);
  EXPECT_EQ(npu_dram_alloc(h, 32, &a), NPU_DRAM_ALLOCATION_FAILED);
  EXPECT_EQ(npu_dram_alloc(h, 32, &a), NPU_DRAM_ALLOCATION_FAILED);
  npu_standin_inject("npu_wait_for_commit", NPU_INTERRUPTED, 0, 1);
  npu_commit_t c{};
  EXPECT_EQ(npu_wait_for_commit(h, &c, -1), NPU_INTERRUPTED);
  // A commit that arrives while a caller waits wakes it: sent once the caller is inside the wait
  // (after a fixed delay, a loaded machine could send it first, and the wait found it queued). The
  // bound only ends a hung run.
  std::thread t([] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    npu_standin_stats_t s{};
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      npu_standin_stats(&s);
    } while (s.commit_waits_blocked == 0 && std::chrono::steady_clock::now() < until);
    npu_standin_emit_commit(96, 32);
  });
  EXPECT_EQ(npu_wait_for_commit(h, &c, -1), NPU_SUCCESS);
  t.join();
  EXPECT_EQ(c.address, 96u);
}

// Names that share a processing element are one device for as long as either is open.
TEST_F(StandinTest, NamesSharingAProcessingElementAreBusy) {
  ASSERT_TRUE(npu_standin_set_config_by_name("vantorin"));  // 8 processing elements per NPU
  const struct Row {
    const char *open, *other;
    bool busy;
  } rows[] = {
      {"npu0pe0", "npu0pe0-1", true},  {"npu0pe0-1", "npu0pe0", true},  {"npu0pe1-3", "npu0pe3", true},
      {"npu0pe1-2", "npu0pe2-3", true}, {"npu0", "npu0pe1", true},       {"npu0pe1", "npu0", true},
      {"npu0pe0", "npu0pe00", true},   {"npu0pe0", "npu0pe1", false},   {"npu0pe0-1", "npu0pe2-3", false},
      {"npu0pe0", "npu1pe0", false},   {"npu0", "npu1", false},         {"npu7pe7", "npu7", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.open) + " open, then " + row.other);
    npu_device_t* first = nullptr;
    ASSERT_EQ(create_npu(row.open, &first), NPU_SUCCESS);
    npu_device_t* second = nullptr;
    EXPECT_EQ(create_npu(row.other, &second), row.busy ? NPU_DEVICE_BUSY : NPU_SUCCESS);
    if (second != nullptr) destroy_npu(second);
    destroy_npu(first);
    // Closed, the first name's elements serve the other name.
    ASSERT_EQ(create_npu(row.other, &second), NPU_SUCCESS);
    destroy_npu(second);
  }
}

// The stand-in has npu0 to npu7 with the processing elements of its configuration: any other name
// opens nothing (no_device, and a line saying what there is), as on a host without that device.
TEST_F(StandinTest, NamesOfNoDeviceAreRefused) {
  const struct Row {
    const char* name;
    uint32_t status;
  } rows[] = {
      {"npu0pe1", NPU_SUCCESS},      {"npu7", NPU_SUCCESS},       {"npu7pe0-1", NPU_SUCCESS},
      {"npu8pe0", NPU_NO_DEVICE},    {"npu9", NPU_NO_DEVICE},     {"npu0pe2", NPU_NO_DEVICE},
      {"npu0pe1-2", NPU_NO_DEVICE},  {"npu18446744073709551615pe0", NPU_NO_DEVICE},
      {"npu0pe99999999999999999999", NPU_NO_DEVICE},              {"npu0pe1-0", NPU_NO_DEVICE},
      {"npu", NPU_NO_DEVICE},        {"other", NPU_NO_DEVICE},    {"", NPU_NO_DEVICE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    npu_device_t* h = nullptr;
    EXPECT_EQ(create_npu(row.name, &h), row.status);
    EXPECT_EQ(h != nullptr, row.status == NPU_SUCCESS);
    if (h != nullptr) destroy_npu(h);
  }
  npu_standin_stats_t s{};
  npu_standin_stats(&s);
  EXPECT_EQ(s.open_devices, 0u);
  ::testing::internal::CaptureStderr();
  npu_device_t* h = nullptr;
  EXPECT_EQ(create_npu("npu9pe0", &h), NPU_NO_DEVICE);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "libnpu stand-in: error: no device 'npu9pe0': the stand-in has npu0 to npu7, each with 2 processing "
            "elements (pe0 to pe1)\n");
  // What there is follows the configuration.
  ASSERT_TRUE(npu_standin_set_config_by_name("vantorin"));
  ASSERT_EQ(create_npu("npu0pe7", &h), NPU_SUCCESS);
  destroy_npu(h);
}

// Told no configuration, the device reports the process's, as the platform's library reports the
// hardware the process is configured for; one that cannot be made refuses the open with the reason.
// A configuration set here wins. Runs as npu_standin.global_vantorin and npu_standin.global_missing.
TEST_F(StandinTest, ReportsTheProcessConfigurationUnlessTold) {
  if (std::getenv("NPU_GLOBAL_CONFIG_PATH") == nullptr) GTEST_SKIP() << "run with NPU_GLOBAL_CONFIG_PATH set";
  const npu_config::Config* global = nullptr;
  try {
    global = &npu_config::global_config();
  } catch (const std::exception&) {
  }
  npu_config::Config c{};
  if (global != nullptr) {
    EXPECT_EQ(global->architecture_kind(), npu_config::ArchitectureKind::Vantorin);
    npu_device_t* h = open("npu0pe7");  // Vantorin's eighth processing element
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(npu_get_config(h, reinterpret_cast<npu_config_record_t*>(&c)), NPU_SUCCESS);
    EXPECT_EQ(c, *global);
    destroy_npu(h);
    h_ = nullptr;
  } else {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(create_npu("npu0pe0", &h_), NPU_INVALID_CONFIG);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(h_, nullptr);
    EXPECT_EQ(err.rfind("libnpu stand-in: error: the stand-in device reports the process's hardware configuration, "
                        "which cannot be made: '" + std::string(std::getenv("NPU_GLOBAL_CONFIG_PATH")) + "'", 0),
              0u) << err;
    EXPECT_NE(err.find("NPU_GLOBAL_CONFIG_PATH (or KRT_CONFIG_PATH) chooses the hardware configuration"),
              std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  ASSERT_TRUE(npu_standin_set_config_by_name("ostrel"));
  npu_device_t* h = open();
  ASSERT_EQ(npu_get_config(h, reinterpret_cast<npu_config_record_t*>(&c)), NPU_SUCCESS);
  EXPECT_EQ(c, npu_config::ostrel());
}

// The stand-in's lines on stderr follow NPU_LOG as the runtime's log does, for the target "libnpu".
TEST_F(StandinTest, LinesOnStderrFollowNpuLog) {
  const std::string path = ::testing::TempDir() + "standin_script_log_" + std::to_string(::getpid()) + ".txt";
  std::ofstream(path) << "task 0\n";
  const std::string warning = "libnpu stand-in: warning: NPU_WAIT_FOR_COMMIT_TIMEOUT='soon' is not";
  const std::string error = "libnpu stand-in: error: NPU_STANDIN_SCRIPT '" + path + "', line 1";
  const struct Row {
    const char* npu_log;  // null: unset
    bool warned, failed;
  } rows[] = {
      {nullptr, true, true}, {"", false, true},         {"warn", true, true},       {"libnpu=warn", true, true},
      {"error", false, true}, {"off", false, false},    {"libnpu=off", false, false}, {"zul=trace", false, false},
      {"trace,libnpu=off", false, false},
  };
  setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", "soon", 1);
  setenv("NPU_STANDIN_SCRIPT", path.c_str(), 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.npu_log ? row.npu_log : "unset");
    npu_standin_reset();  // as a new process: the time-out's warning is said once in one
    row.npu_log ? setenv("NPU_LOG", row.npu_log, 1) : unsetenv("NPU_LOG");
    npu_device_t* h = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(create_npu("npu0pe0", &h), NPU_PARSE_FAILED);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(warning) != std::string::npos, row.warned) << err;
    EXPECT_EQ(err.find(error) != std::string::npos, row.failed) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), int{row.warned} + int{row.failed}) << err;
  }
  unsetenv("NPU_LOG");
  unsetenv("NPU_STANDIN_SCRIPT");
  unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
  std::remove(path.c_str());
}

// The time-out's warning is said once for a value, not at every open of a process's devices, and
// says what the runtime makes of it.
TEST_F(StandinTest, ACommitTimeoutTheRuntimeTakesAsUnsetIsWarnedOfOnce) {
  const auto warned = [](const std::string& value, const std::string& what) {
    return "libnpu stand-in: warning: NPU_WAIT_FOR_COMMIT_TIMEOUT='" + value + "' " + what +
           ", so it counts as unset: commit waits have no time-out (give a number such as 5000, or unset it to wait "
           "for ever)\n";
  };
  // What opening and closing a device n times writes on stderr (no clock is read: the value is text).
  const auto stderr_of_opening = [&](int n) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < n; ++i) {
      npu_device_t* h = nullptr;
      EXPECT_EQ(create_npu("npu0pe0", &h), NPU_SUCCESS);
      destroy_npu(h);
    }
    return ::testing::internal::GetCapturedStderr();
  };
  unsetenv("NPU_LOG");
  setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", "-5", 1);
  EXPECT_EQ(stderr_of_opening(3),
            warned("-5", "is negative, and the runtime takes only numbers of milliseconds from 0 up"));
  setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", "5", 1);
  EXPECT_EQ(stderr_of_opening(1), "");
  setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", "-5", 1);  // still said of
  EXPECT_EQ(stderr_of_opening(1), "");
  setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", "soon", 1);  // another value is said of in its turn
  EXPECT_EQ(stderr_of_opening(2), warned("soon", "is not a whole number of milliseconds"));
  // Filtered out, it has not been said: the next open with the log on says it.
  setenv("NPU_WAIT_FOR_COMMIT_TIMEOUT", "-0", 1);
  setenv("NPU_LOG", "off", 1);
  EXPECT_EQ(stderr_of_opening(1), "");
  unsetenv("NPU_LOG");
  EXPECT_EQ(stderr_of_opening(2),
            warned("-0", "has a minus sign, and the runtime takes only unsigned numbers of milliseconds"));
  unsetenv("NPU_WAIT_FOR_COMMIT_TIMEOUT");
}

TEST_F(StandinTest, ProfileQueuePopAndOverstatedCount) {
  npu_device_t* h = open();
  const uint64_t records[3] = {11, 12, 13};
  npu_standin_push_profile(0, NPU_PROFILE_LOGGING, records, 3);
  uint64_t out[2] = {};
  uint32_t n = 2;
  ASSERT_EQ(npu_profile_queue_pop(h, 0, NPU_PROFILE_LOGGING, out, &n), NPU_SUCCESS);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(out[1], 12u);
  npu_standin_set_pop_report(3);
  n = 2;
  ASSERT_EQ(npu_profile_queue_pop(h, 0, NPU_PROFILE_LOGGING, out, &n), NPU_SUCCESS);
  EXPECT_EQ(n, 3u) << "the stand-in can overstate the count it wrote";
  EXPECT_EQ(out[0], 13u);
}

// Unscripted, a task commits at once what the loaded program declares for it, and writes nothing;
// a script for the task wins, and a binary in another form declares nothing.
TEST_F(StandinTest, UnscriptedTasksCommitWhatTheProgramDeclares) {
  npu_device_t* h = open();
  uint64_t base = 0;
  ASSERT_EQ(npu_dram_alloc(h, 64, &base), NPU_SUCCESS);
  const auto load = [&](const std::string& text) {
    return npu_program_binary(h, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  };
  ASSERT_EQ(load("# stand-in program\ntask 0 1\ncommit 32 16  # the output\ntask 0 2\ncommit 0 8\n"), NPU_SUCCESS);
  const auto start = [&](uint16_t handler) {
    ASSERT_EQ(npu_send_operand_triple(h, 0, handler, 0, static_cast<uint32_t>(base), 0), NPU_SUCCESS);
  };
  npu_commit_t c{};
  start(1);
  ASSERT_EQ(npu_wait_for_commit(h, &c, kCommitBound), NPU_SUCCESS);
  EXPECT_EQ(c.address, base + 32);
  EXPECT_EQ(c.size, 16u);
  uint8_t back[16] = {1};
  ASSERT_EQ(npu_read_from_dram(h, base + 32, 16, back), NPU_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 16), std::vector<uint8_t>(16, 0)) << "a declared task writes nothing";

  npu_standin_script_commit(0, 2, 48, 4);
  start(2);
  ASSERT_EQ(npu_wait_for_commit(h, &c, kCommitBound), NPU_SUCCESS);
  EXPECT_EQ(c.address, base + 48) << "the script, not the declaration";
  start(3);
  EXPECT_EQ(npu_wait_for_commit(h, &c, 10), NPU_WAIT_TIMEOUT) << "an undeclared task does nothing";

  EXPECT_EQ(load("# stand-in program\ntask 0 1\nwrite 0 00\n"), NPU_PROGRAM_BINARY_FAILED);
  ASSERT_EQ(load(std::string("\x01\x02\x03\x04", 4)), NPU_SUCCESS);
  start(1);
  EXPECT_EQ(npu_wait_for_commit(h, &c, 10), NPU_WAIT_TIMEOUT) << "another binary declares nothing";
}

TEST_F(StandinTest, ScriptFileFromTheEnvironment) {
  const std::string path = ::testing::TempDir() + "standin_script_" + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream f(path);
    f << "# a task and a fault\nconfig vantorin\ntask 0 1\nwrite 0 0a0b\ncommit 0 8\nfault npu_read_pc 24\n";
  }
  setenv("NPU_STANDIN_SCRIPT", path.c_str(), 1);
  npu_device_t* h = open();
  unsetenv("NPU_STANDIN_SCRIPT");
  npu_config::Config c{};
  ASSERT_EQ(npu_get_config(h, reinterpret_cast<npu_config_record_t*>(&c)), NPU_SUCCESS);
  EXPECT_EQ(c, npu_config::vantorin());
  uint32_t pc = 0;
  EXPECT_EQ(npu_read_pc(h, 0, &pc), 24u);
  uint64_t base = 0;
  ASSERT_EQ(npu_dram_alloc(h, 8, &base), NPU_SUCCESS);
  // Vantorin needs the profile-queue base in slots 2 and 3 as well; a triple needs nothing more.
  ASSERT_EQ(npu_send_operand_triple(h, 0, 1, 0, static_cast<uint32_t>(base), 0), NPU_SUCCESS);
  npu_commit_t commit{};
  ASSERT_EQ(npu_wait_for_commit(h, &commit, kCommitBound), NPU_SUCCESS);
  uint8_t back[2] = {};
  ASSERT_EQ(npu_read_from_dram(h, base, 2, back), NPU_SUCCESS);
  EXPECT_EQ(back[0], 0x0a);
  EXPECT_EQ(back[1], 0x0b);

  std::remove(path.c_str());
}

// A script that does not read names the file, the line and what was expected, on stderr and in
// npu_standin_last_error; a missing file says so; a task without a commit line is warned about
// when the script is read, since the device waits for ever for its commit.
TEST_F(StandinTest, ScriptFileFailuresAndTasksWithoutCommitsAreNamed) {
  const std::string path = ::testing::TempDir() + "standin_script_bad_" + std::to_string(::getpid()) + ".txt";
  const std::string file = "NPU_STANDIN_SCRIPT '" + path + "', ";
  struct Row {
    std::string text, error;
  } rows[] = {
      {"task 0\n", "line 1: 'task 0': expected 'task PE HANDLER' (two numbers)"},
      {"# fine\n\ncommit 0 8\n", "line 3: 'commit 0 8': expected a 'task PE HANDLER' line before the first commit line"},
      {"task 0 1\nwrite 0 abc\n",
       "line 2: 'write 0 abc': expected 'write OFFSET HEX' (a number, then an even count of hexadecimal digits)"},
      {"task 0 1\ncommit 8\n", "line 2: 'commit 8': expected 'commit OFFSET SIZE' (two numbers)"},
      {"task 0 1\nsleep\n", "line 2: 'sleep': expected 'sleep MICROSECONDS' (a number)"},
      {"fault npu_read_pc\n", "line 1: 'fault npu_read_pc': expected 'fault CALL STATUS [AFTER [TIMES]]'"},
      {"config nosuch\n",
       "line 1: 'config nosuch': expected 'config NAME' with a built-in configuration's name (such as ostrel or "
       "vantorin)"},
      {"task 0 1\nwirte 0 00 # typo\n",
       "line 2: 'wirte 0 00 # typo': expected a task, write, commit, sleep, fault or config line"},
  };
  for (const Row& row : rows) {
    std::ofstream(path) << row.text;
    setenv("NPU_STANDIN_SCRIPT", path.c_str(), 1);
    npu_device_t* bad = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(create_npu("npu1pe0", &bad), NPU_PARSE_FAILED) << row.text;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(npu_standin_last_error(), file + row.error);
    EXPECT_EQ(err, "libnpu stand-in: error: " + file + row.error + "\n");
  }
  std::remove(path.c_str());
  npu_device_t* bad = nullptr;
  EXPECT_EQ(create_npu("npu1pe0", &bad), NPU_PARSE_FAILED);
  EXPECT_EQ(npu_standin_last_error(),
            "NPU_STANDIN_SCRIPT names '" + path + "', which cannot be read (No such file or directory)");

  std::ofstream(path) << "task 0 1\nwrite 0 00\ntask 0 2\ncommit 0 8\ntask 1 3\n";
  ::testing::internal::CaptureStderr();
  npu_device_t* h = nullptr;
  ASSERT_EQ(create_npu("npu1pe0", &h), NPU_SUCCESS);
  unsetenv("NPU_STANDIN_SCRIPT");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "libnpu stand-in: warning: " + file + "line 1: task 0 1 has no commit line: a run that waits for its commit "
            "waits for ever (or until NPU_WAIT_FOR_COMMIT_TIMEOUT)\nlibnpu stand-in: warning: " + file +
            "line 5: task 1 3 has no commit line: a run that waits for its commit waits for ever (or until "
            "NPU_WAIT_FOR_COMMIT_TIMEOUT)\n");
  EXPECT_STREQ(npu_standin_last_error(), "");
  destroy_npu(h);
  std::remove(path.c_str());
}

}  // namespace
