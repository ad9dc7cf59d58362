#include "zul/profiler/profiling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <pthread.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include <sstream>

#include "npu_utils/error.h"
#include "trace_json.h"

namespace zul::profiler {
namespace {

namespace log = npu_utils::log;
using testing::Json;

struct Output {
  std::string path = ::testing::TempDir() + "/profiling_XXXXXX";
  int fd = ::mkstemp(path.data());
  ~Output() { ::unlink(path.c_str()); }
  std::string config() const { return "file: " + std::to_string(fd); }
  std::string text() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The log's gate: the most verbose level of the dispatchers installed now.
log::LevelFilter log_gate() { return static_cast<log::LevelFilter>(log::detail::most_verbose_installed.load()); }

// Disabling also takes the log's gate back to where it was, so that trace checks elsewhere cost
// their one compare again.
TEST(Profiling, ChromeTraceOfHostRecordsAndRuntimeSpans) {
  Output out;
  EXPECT_FALSE(is_profiler_enabled());
  const log::LevelFilter gate = log_gate();
  ASSERT_NE(gate, log::LevelFilter::Trace);
  auto guard = enable_profiler(0, 0, out.config());
  ::close(out.fd);  // the exporter writes through its own duplicate
  EXPECT_TRUE(is_profiler_enabled());
  EXPECT_EQ(log_gate(), log::LevelFilter::Trace);
  log::Span late;
  {
    log::Span record = record_start("host work");
    auto entered = record.enter();
    log::Span inner = log::make_span(log::Level::Trace, kChromeLayer, "run", log::kv("name", "Run"),
                                     log::kv("cat", "Zul"), log::kv("size", std::uint64_t{3}));
    log::Span other = log::make_span(log::Level::Info, "zul::session", "hidden", log::kv("name", "hidden"));
    late = record_start("after");
  }
  disable_profiler(std::move(guard));
  EXPECT_FALSE(is_profiler_enabled());
  EXPECT_EQ(log_gate(), gate);
  late = log::Span();  // ended after disabling: not written
  const Json events = Json::parse(out.text());
  ASSERT_EQ(events.size(), 2u) << out.text();
  const auto& run = events[0];
  const auto& record = events[1];
  EXPECT_EQ(run["name"], "Run");
  EXPECT_EQ(run["cat"], "Zul");
  EXPECT_EQ(run["args"]["size"], "3");
  EXPECT_EQ(record["name"], "host work");
  EXPECT_EQ(record["cat"], "");
  for (const auto& e : events) {
    EXPECT_EQ(e["ph"], "X");
    EXPECT_TRUE(e["ts"].is_number() && e["dur"].is_number() && e["pid"].is_number() && e["tid"].is_number()) << e;
    EXPECT_EQ(e["pid"], static_cast<int>(::getpid()));
  }
  EXPECT_EQ(run["tid"], record["tid"]);
  EXPECT_EQ(run["args"]["parent_span_id"], record["args"]["span_id"]);
  EXPECT_EQ(run["args"]["trace_id"], record["args"]["trace_id"]);
  EXPECT_EQ(record["args"]["parent_span_id"], "0000000000000000");
}

TEST(Profiling, CsvWritesAdmittedCategoriesOnly) {
  Output out;
  auto guard = enable_profiler(2, 1, out.config());
  ::close(out.fd);
  record_start("mine");
  log::make_span(log::Level::Info, kChromeLayer, "op", log::kv("cat", "Zul"));
  disable_profiler(std::move(guard));
  const std::string text = out.text();
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "trace_id,parent_span_id,span_id,start,end,cat,name,thread.id,dram_base,pe_index,execution_index,"
            "instruction_index,operator_index");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find(",,mine,"), std::string::npos) << text;
}

TEST(Profiling, SpansCarryTheirSourceThreadAndTimes) {
  // In the Chrome file: the declaring place (file, enclosing scope, line), the thread's number
  // and the busy and idle nanoseconds, in "args"; "thread.name" is no argument. In the CSV file
  // only the fixed fields are columns: "thread.id" among them.
  Output chrome, csv;
  auto guard = enable_profiler(0, 0, chrome.config());
  // The busy and idle times are bracketed by this thread's own readings of the same clock around
  // each change of state (no bound of our own: a loaded machine only stretches both sides alike).
  // The parts differ in length (entered 2 ms, then idle 6 ms), so busy and idle taken for each
  // other show.
  using Clock = std::chrono::steady_clock;
  const auto ns = [](Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  };
  const Clock::time_point before_start = Clock::now();
  log::Span record = record_start("timed");
  const Clock::time_point started = Clock::now();
  Clock::time_point inside_first, inside_last;
  {
    auto entered = record.enter();
    inside_first = Clock::now();
    ::usleep(2000);
    inside_last = Clock::now();
  }
  const Clock::time_point left = Clock::now();
  ::usleep(6000);
  const std::uint32_t here_line = __LINE__ + 1;
  log::Span inner = log::make_span(log::Level::Info, kChromeLayer, "here", log::kv("name", "here"));
  inner = log::Span();
  const Clock::time_point before_close = Clock::now();
  record = log::Span();
  const Clock::time_point closed = Clock::now();
  disable_profiler(std::move(guard));
  const Json events = Json::parse(chrome.text());
  ASSERT_EQ(events.size(), 2u) << chrome.text();
  const Json& here = events[0]["args"];
  const Json& timed = events[1]["args"];
  EXPECT_EQ(timed["code.namespace"], "zul::profiler");  // record_start declares the host's records
  EXPECT_NE(timed["code.filepath"].str().find("profiling.cc"), std::string::npos) << timed;
  EXPECT_NE(here["code.filepath"].str().find("profiling_test.cc"), std::string::npos) << here;
  EXPECT_EQ(here["code.lineno"], std::to_string(here_line));
  EXPECT_EQ(here["code.namespace"].str().rfind("zul::profiler::", 0), 0u) << here;
  EXPECT_EQ(here["thread.id"], std::to_string(static_cast<std::uint64_t>(events[0]["tid"].number())));
  EXPECT_FALSE(here.contains("thread.name"));
  // Busy from inside enter() to inside the guard's end; idle from the start to enter() and from
  // the guard's end to the close.
  const std::uint64_t busy = std::stoull(timed["busy_ns"].str()), idle = std::stoull(timed["idle_ns"].str());
  EXPECT_GE(busy, ns(inside_last - inside_first)) << timed;
  EXPECT_LE(busy, ns(left - started)) << timed;
  EXPECT_GE(idle, ns(before_close - left)) << timed;
  EXPECT_LE(idle, ns(inside_first - before_start) + ns(closed - inside_last)) << timed;
  EXPECT_EQ(std::to_string(std::stoull(here["busy_ns"].str())), here["busy_ns"]);

  auto csv_guard = enable_profiler(0, 1, csv.config());
  record_start("row");
  disable_profiler(std::move(csv_guard));
  const std::string text = csv.text();
  const std::string row = text.substr(text.find('\n') + 1);
  // trace_id, parent, span, start, end, cat (empty), name, thread.id, then five empty fields.
  std::vector<std::string> columns;
  std::stringstream cells(row.substr(0, row.find('\n')));
  for (std::string c; std::getline(cells, c, ',');) columns.push_back(c);
  ASSERT_GE(columns.size(), 8u) << row;
  EXPECT_EQ(columns[6], "row");
  EXPECT_EQ(columns[7], std::to_string(static_cast<std::uint64_t>(events[0]["tid"].number())));
  EXPECT_EQ(text.find("code."), std::string::npos) << text;
}

// The spans as the span layer hands them over.
struct Captured final : SpanExporter {
  std::shared_ptr<std::vector<SpanData>> spans = std::make_shared<std::vector<SpanData>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  void export_spans(std::span<const SpanData> batch) override {
    std::lock_guard lock(*mu);
    spans->insert(spans->end(), batch.begin(), batch.end());
  }
  void shutdown() override {}
};

TEST(Profiling, NamedThreadsAndTheTracersIdentification) {
  auto capture = std::make_unique<Captured>();
  const auto spans = capture->spans;
  auto processor = std::make_shared<SpanProcessor>(std::move(capture));
  auto dispatcher = std::make_shared<log::Dispatcher>();
  dispatcher->add(std::make_shared<log::ExactTargetFilter>(std::string(kChromeLayer)), std::make_shared<ExportSink>(processor));
  // A thread given a name carries it; one that never was carries none.
  for (const char* name : {"npu-worker", ""}) {
    std::thread t([&] {
      if (*name) ::pthread_setname_np(::pthread_self(), name);
      log::ScopedDefault scoped(dispatcher);
      log::make_span(log::Level::Info, kChromeLayer, "s", log::kv("name", "s"));
    });
    t.join();
  }
  processor->shutdown();
  ASSERT_EQ(spans->size(), 2u);
  const AttributeValue* named = (*spans)[0].attribute("thread.name");
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(attribute_text(*named), "npu-worker");
  EXPECT_EQ((*spans)[1].attribute("thread.name"), nullptr);
  for (const SpanData& s : *spans) {
    EXPECT_EQ(s.scope_name, "quorvia-telemetry-zul");
    EXPECT_EQ(s.scope_version, "0.9.1");
  }
}

TEST(Profiling, BadConfigurationsInstallNothing) {
  EXPECT_THROW(enable_profiler(0, 0, "extra: {}"), npu::Error);
  EXPECT_THROW(enable_profiler(0, 0, "file: -5"), npu::Error);
  EXPECT_FALSE(is_profiler_enabled());
  EXPECT_NE(log_gate(), log::LevelFilter::Trace);
}

}  // namespace
}  // namespace zul::profiler
