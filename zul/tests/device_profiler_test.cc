// The device profiler on the stand-in device: records wait for the first task, become spans
// through the tracer, are retried when they come early, and neither a stop nor a fault leaves a
// thread or a profile queue behind; a profiled run writes the runtime's and the device's spans.
#include "zul/device_profiler.h"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "fixture.h"
#include "npu_utils/testing.h"
#include "trace_json.h"
#include "zul.h"
#include "zul/program.h"

namespace zul::testing {
namespace {

using npu_utils::testing::error_of;
using profiler::ProfileKind;
using profiler::SpanData;
using profiler::testing::Json;
using std::chrono::nanoseconds;

struct Capture final : profiler::SpanExporter {
  mutable std::mutex mu;
  std::vector<SpanData> spans;
  void export_spans(std::span<const SpanData> batch) override {
    std::lock_guard lock(mu);
    spans.insert(spans.end(), batch.begin(), batch.end());
  }
  void shutdown() override {}
  std::vector<SpanData> taken() const {
    std::lock_guard lock(mu);
    return spans;
  }
};

std::string text_of(const SpanData& s, std::string_view key) {
  const auto* v = s.attribute(key);
  return v ? profiler::attribute_text(*v) : "<none>";
}

// OstrelA0 layout (the stand-in's default configuration): cycle above, uid below.
uint64_t word(uint32_t uid, uint64_t cycle) { return (cycle << 32) | uid; }

void push(uint16_t pe, std::vector<uint64_t> records) {
  npu_standin_push_profile(pe, 0, records.data(), static_cast<uint32_t>(records.size()));
}

// Waits up to a minute for `done` (a loaded two-core machine may keep the profiler's thread from
// running for seconds; a pass returns at once).
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

std::shared_ptr<npu::Npu> open_device(std::string_view name) {
  return npu::Npu::open(device_id::DeviceId::parse(name, npu_config::global_config()));
}

// PE 0 runs execution 0 (a Load) and execution 1 (a Store), each between its TaskBegin and TaskEnd.
ProfileProgram two_tasks() {
  ProfileProgram p;
  p.pe_count = 1;
  p.plan = {{{{"Load", "0", "1"}}, {{"Store", "1", "2"}}}};
  p.targets = {{0, 0, ProfileKind::TaskBegin, 0, 0}, {0, 0, ProfileKind::Instruction, 0, 0},
               {0, 0, ProfileKind::TaskEnd, 0, 0},   {0, 1, ProfileKind::TaskBegin, 0, 0},
               {0, 1, ProfileKind::Instruction, 0, 0}, {0, 1, ProfileKind::TaskEnd, 0, 0}};
  return p;
}

using DeviceProfilerTest = RuntimeTest;

TEST_F(DeviceProfilerTest, RecordsWaitForTheirSyncAndBecomeSpans) {
  auto npu = open_device("npu0pe0");
  auto out = std::make_shared<Capture>();
  auto profiler = DeviceProfiler::create(npu, nanoseconds(10'000), out);
  EXPECT_EQ(stats().profile_queues, 1u);
  push(0, {word(0, 1000), word(1, 3500), word(2, 4000), word(3, 5000), word(4, 5200), word(5, 6000)});
  // Two passes after a send: the message was handled and a pass over the queues followed.
  const auto two_passes_on = [&] {
    const uint64_t at = profiler->passes();
    return eventually([&] { return profiler->passes() >= at + 2; });
  };
  profiler->send(SetProgram{two_tasks()});
  ASSERT_TRUE(two_passes_on());
  EXPECT_TRUE(out->taken().empty()) << "records are not read before the first Sync";

  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  profiler->send(Sync{64, t});
  // The first task's spans come; the second TaskBegin has no run yet and holds the queue.
  ASSERT_TRUE(eventually([&] { return out->taken().size() == 2; }));
  ASSERT_TRUE(two_passes_on());
  EXPECT_EQ(out->taken().size(), 2u);
  profiler->send(Sync{128, t + std::chrono::seconds(1)});
  ASSERT_TRUE(eventually([&] { return out->taken().size() == 4; }));
  profiler->stop();
  EXPECT_EQ(stats().profile_queues, 0u);

  const auto spans = out->taken();
  struct Want {
    std::string name, tid;
    int64_t start_ns, end_ns;  // after the first Sync (f = 1000 MHz: one cycle is one ns)
  };
  const std::vector<Want> want = {
      {"Load", "64", 0, 2500}, {"Execution", "64", -1, 2500}, {"Store", "128", 4000, 4200}, {"Execution", "128", 3999, 4200}};
  ASSERT_EQ(spans.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text_of(spans[i], "name"), want[i].name);
    EXPECT_EQ(text_of(spans[i], "tid"), want[i].tid);
    EXPECT_EQ(text_of(spans[i], "cat"), "NPU");
    EXPECT_EQ((spans[i].start - t).count(), want[i].start_ns);
    EXPECT_EQ((spans[i].end - t).count(), want[i].end_ns);
  }
  EXPECT_EQ(spans[0].parent_span_id, spans[1].span_id);
  EXPECT_EQ(text_of(spans[1], "device"), "npu0pe0");
}

// Run by ctest with a configuration file whose profiling clock is 0 (zul.profiling_clock_zero).
TEST_F(DeviceProfilerTest, AZeroProfilingClockRefusesTheProfilerAlone) {
  if (npu_config::global_config().profiling_frequency_in_mhz != 0) GTEST_SKIP() << "run with a profiling clock of 0";
  auto npu = open_device("npu0pe0");
  EXPECT_EQ(error_of([&] { DeviceProfiler::create(npu, nanoseconds(10'000), std::make_shared<Capture>()); }),
            "the hardware configuration's profiling_frequency_in_mhz is 0, and the profiler turns the device's cycles "
            "into time by it: give the clock of the profiling counters in MHz (such as 1000), or run without the "
            "profiler");
  EXPECT_EQ(stats().profile_queues, 0u);
}

TEST_F(DeviceProfilerTest, FaultsAndStopsLeaveNothingBehind) {
  // A queue that cannot be allocated: the one allocated before is freed again, no thread starts.
  {
    auto npu = open_device("npu0");
    npu_standin_inject("npu_profile_queue_alloc", 35, 1, 1);
    EXPECT_EQ(error_of([&] { DeviceProfiler::create(npu, nanoseconds(10'000)); }),
              "NpuError(Error(profile_queue_alloc_failed))");
    EXPECT_EQ(stats().profile_queues, 0u);
  }
  // A failing pop ends the thread; stop then fails to send, and the queues are back all the same.
  {
    auto npu = open_device("npu0");
    auto profiler = DeviceProfiler::create(npu, nanoseconds(10'000), std::make_shared<Capture>());
    EXPECT_EQ(stats().profile_queues, 2u);
    npu_standin_inject("npu_profile_queue_pop", 38, 0, 0);
    profiler->send(SetProgram{two_tasks()});
    profiler->send(Sync{0, std::chrono::system_clock::now()});
    EXPECT_TRUE(eventually([&] {
      try {
        profiler->send(Sync{0, std::chrono::system_clock::now()});
        return false;
      } catch (const ProfilerError& e) {
        return e.kind() == ProfilerError::Kind::ProfilerChannelSendError;
      }
    }));
    EXPECT_EQ(error_of([&] { profiler->stop(); }), "ProfilerChannelSendError");
    EXPECT_EQ(stats().profile_queues, 0u);
  }
  npu_standin_reset();
  // Stop while a record is held (a second TaskBegin without its Sync): one more pass, then the
  // queues are freed and the thread ends; so does a profiler whose first Sync never came.
  for (bool synced : {true, false}) {
    auto npu = open_device("npu0pe0");
    auto out = std::make_shared<Capture>();
    auto profiler = DeviceProfiler::create(npu, nanoseconds(10'000), out);
    push(0, {word(0, 10), word(2, 20), word(3, 30)});
    profiler->send(SetProgram{two_tasks()});
    if (synced) profiler->send(Sync{0, std::chrono::system_clock::now()});
    EXPECT_NO_THROW(profiler->stop());
    EXPECT_EQ(out->taken().size(), synced ? 1u : 0u);
    EXPECT_EQ(stats().profile_queues, 0u);
  }
}

struct Output {
  std::string path = ::testing::TempDir() + "/device_profiler_XXXXXX";
  int fd = ::mkstemp(path.data());
  ~Output() { ::unlink(path.c_str()); }
  std::string text() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// One profiled run: the program's first execution is profiled (TaskBegin, its Load, TaskEnd).
std::string profiled_run(uint32_t format) {
  Program program;
  program.profile_first_execution();
  program.script_device();
  push(0, {word(0, 1000), word(1, 3500), word(2, 4000)});
  Output out;
  zul_profiler_guard_t* guard = nullptr;
  const std::string config = "file: " + std::to_string(out.fd);
  // A core opened before profiling is enabled does not profile its device.
  auto before = ZulInner::create("npu1pe0");
  EXPECT_EQ(profiler_enable(3, format, config.c_str(), &guard), zul_error_code_success);
  ::close(out.fd);
  EXPECT_EQ(before->state()->profiler, nullptr);
  before.reset();
  {
    auto core = ZulInner::create("npu0pe0");
    EXPECT_NE(core->state()->profiler, nullptr);
    auto model = create_sync_model(*core, program.container());
    model->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
    model->run();
  }
  profiler_disable(guard);
  return out.text();
}

TEST_F(DeviceProfilerTest, AProfiledRunWritesChromeTraceEvents) {
  const std::string text = profiled_run(0);
  const Json events = Json::parse(text);
  std::map<std::string, int> count;
  std::map<std::string, Json> by_name;
  for (const auto& e : events) {
    EXPECT_EQ(e["ph"], "X") << e;
    EXPECT_TRUE(e["ts"].is_number() && e["dur"].is_number()) << e;
    EXPECT_TRUE(e["pid"].is_number_unsigned() && e["tid"].is_number_unsigned()) << e;
    ASSERT_TRUE(e["name"].is_string() && e["cat"].is_string()) << e;
    ++count[e["name"].str()];
    by_name[e["name"].str()] = e;
  }
  EXPECT_EQ(count["ProgramBinary"], 1) << text;
  EXPECT_GE(count["WaitForCommit"], 1) << text;
  EXPECT_EQ(count["RunTask"], 2) << text;
  EXPECT_EQ(count["Execution"], 1) << text;
  EXPECT_EQ(count["Load"], 1) << text;
  for (const char* zul : {"ProgramBinary", "WaitForCommit", "RunTask", "Inference"}) EXPECT_EQ(by_name[zul]["cat"], "Zul");
  const auto &task = by_name["Execution"], &load = by_name["Load"];
  EXPECT_EQ(task["cat"], "NPU");
  EXPECT_EQ(task["pid"], 0u);  // the PE
  EXPECT_EQ(task["tid"], 0u);  // the run: the instance's DRAM start
  EXPECT_EQ(load["dur"], 2.5);
  EXPECT_EQ(task["dur"], 2.501);
  EXPECT_EQ(load["args"]["parent_span_id"], task["args"]["span_id"]);
  EXPECT_EQ(load["args"]["input"], "0");
  EXPECT_EQ(load["args"]["output"], "1");
}

TEST_F(DeviceProfilerTest, AProfiledRunWritesOneCsvRowPerSpan) {
  const std::string text = profiled_run(1);
  auto lines = split(text, '\n');
  ASSERT_EQ(lines.back(), "") << "every line ends with a line feed";
  lines.pop_back();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "trace_id,parent_span_id,span_id,start,end,cat,name,thread.id,dram_base,pe_index,execution_index,"
                      "instruction_index,operator_index");
  std::map<std::string, int> count;
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto cols = split(lines[i], ',');
    ASSERT_EQ(cols.size(), 13u) << lines[i];
    EXPECT_TRUE(cols[5] == "Zul" || cols[5] == "NPU") << lines[i];
    ++count[cols[6]];
    if (cols[6] == "Execution") {
      EXPECT_EQ(cols[9], "0");
      EXPECT_EQ(cols[10], "0");
    }
  }
  EXPECT_EQ(count["ProgramBinary"], 1) << text;
  EXPECT_GE(count["WaitForCommit"], 1) << text;
  EXPECT_EQ(count["RunTask"], 2) << text;
  EXPECT_EQ(count["Execution"], 1) << text;
  EXPECT_EQ(count["Load"], 1) << text;
}

// Device faults met by a profiled core: a queue that cannot be allocated refuses the core (the
// device closes again), a failing pop ends only the profiler; neither leaves a queue or a thread.
TEST_F(DeviceProfilerTest, ProfiledCoresOnAFaultyDevice) {
  Program program;
  program.script_device();
  Output out;
  zul_profiler_guard_t* guard = nullptr;
  const std::string config = "file: " + std::to_string(out.fd);
  ASSERT_EQ(profiler_enable(3, 1, config.c_str(), &guard), zul_error_code_success);
  ::close(out.fd);
  npu_standin_inject("npu_profile_queue_alloc", 35, 0, 1);
  EXPECT_EQ(error_of([] { ZulInner::create("npu0pe0"); }), "NpuError(Error(profile_queue_alloc_failed))");
  EXPECT_EQ(stats().open_devices, 0u);
  npu_standin_inject("npu_profile_queue_pop", 38, 0, 0);
  {
    auto core = ZulInner::create("npu0pe0");
    auto model = create_sync_model(*core, program.container());
    model->input_tensor_mut(0).set_buffer(npu_ir_common::Storage::from_vec(ramp(32, 1.0f)));
    EXPECT_NO_THROW(model->run());
    EXPECT_NO_THROW(model->run());
  }
  profiler_disable(guard);
}

}  // namespace
}  // namespace zul::testing
