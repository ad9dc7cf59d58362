// Filters, dispatch to sinks, spans and the laziness of disabled records.
#include "npu_utils/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace log = npu_utils::log;
using log::Level;
using log::LevelFilter;

std::shared_ptr<log::CaptureSink> capture_into(std::shared_ptr<const log::Filter> filter,
                                               std::optional<log::ScopedDefault>& guard) {
  auto sink = std::make_shared<log::CaptureSink>();
  guard.emplace(std::make_shared<log::Dispatcher>(std::move(filter), sink));
  return sink;
}

TEST(LogFilter, Directives) {
  std::vector<std::string> invalid;
  auto f = log::EnvFilter::parse(" warn, npu_config=debug,npu_config::config=trace ,zul=off,bogus=loud,a b,", &invalid);
  struct Row {
    Level level;
    const char* target;
    bool on;
  };
  const Row rows[] = {
      {Level::Warn, "npu_ir::graph", true},     {Level::Info, "npu_ir::graph", false},
      {Level::Debug, "npu_config::yaml", true}, {Level::Trace, "npu_config::yaml", false},
      {Level::Trace, "npu_config::config", true}, {Level::Error, "zul::capi", false},
      {Level::Error, "zulu", false},  // prefixes match as plain text
  };
  for (const Row& r : rows) EXPECT_EQ(f.enabled(r.level, r.target), r.on) << r.target;
  EXPECT_EQ(f.max_level(), LevelFilter::Trace);
  EXPECT_EQ(invalid, (std::vector<std::string>{"bogus=loud", "a b"}));

  // A bare target takes every level; without a bare level other targets are off.
  auto g = log::EnvFilter::parse("npu_ir");
  EXPECT_TRUE(g.enabled(Level::Trace, "npu_ir::graph"));
  EXPECT_FALSE(g.enabled(Level::Error, "npu_config"));
  // Nothing valid: errors only.
  auto h = log::EnvFilter::parse("=,???");
  EXPECT_TRUE(h.enabled(Level::Error, "x"));
  EXPECT_FALSE(h.enabled(Level::Warn, "x"));
  // The later of two directives for one target holds.
  EXPECT_TRUE(log::EnvFilter::parse("info,INFO,2,x=5").enabled(Level::Warn, "y"));
  EXPECT_FALSE(log::EnvFilter::parse("info,2").enabled(Level::Info, "y"));
}

TEST(LogFilter, Levels) {
  EXPECT_EQ(log::parse_level_filter("Debug"), LevelFilter::Debug);
  EXPECT_EQ(log::parse_level_filter("0"), LevelFilter::Off);
  EXPECT_EQ(log::parse_level_filter("6"), std::nullopt);
  EXPECT_EQ(log::level_filter_from_number(0), LevelFilter::Off);
  EXPECT_EQ(log::level_filter_from_number(1), LevelFilter::Error);
  EXPECT_EQ(log::level_filter_from_number(5), LevelFilter::Trace);
  EXPECT_EQ(log::level_filter_from_number(9), LevelFilter::Trace);
}

TEST(Log, DisabledRecordsAreNotBuilt) {
  std::optional<log::ScopedDefault> guard;
  auto sink = capture_into(std::make_shared<log::MaxLevelFilter>(LevelFilter::Info), guard);
  int built = 0;
  auto message = [&] {
    ++built;
    return std::string("m");
  };
  NPU_DEBUG("npu_config::config", message());
  auto span = NPU_SPAN(Level::Trace, "t", "s", log::kv("k", (++built, 1)));
  EXPECT_TRUE(span.is_disabled());
  EXPECT_EQ(built, 0);
  NPU_INFO("npu_config::config", message(), log::kv("n", 3));
  EXPECT_EQ(built, 1);
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].target, "npu_config::config");
  EXPECT_EQ(std::get<std::int64_t>(*sink->events()[0].field("n")), 3);
}

TEST(Log, NoDispatcherMeansNothingIsEnabled) {
  if (log::current_dispatcher() != nullptr) GTEST_SKIP() << "a global dispatcher is installed";
  EXPECT_FALSE(log::enabled(Level::Error, "x"));
  NPU_ERROR("x", "dropped");
}

TEST(Log, SpansNestAndReachTheirSinks) {
  // A trace exporter that sees only its target, beside a text log that never does.
  auto text = std::make_shared<log::CaptureSink>();
  auto trace = std::make_shared<log::CaptureSink>();
  auto base = std::make_shared<log::MaxLevelFilter>(LevelFilter::Debug);
  auto d = std::make_shared<log::Dispatcher>();
  d->add(std::make_shared<log::ExcludeTargetFilter>(base, "chrome_layer"), text);
  d->add(std::make_shared<log::ExactTargetFilter>("chrome_layer"), trace);
  log::ScopedDefault guard(d);
  {
    auto outer = NPU_SPAN(Level::Info, "chrome_layer", "compile", log::kv("name", "Compile"), log::kv("cat", "Zul"));
    auto e1 = outer.enter();
    auto inner = log::make_span(Level::Debug, "zul", "step", log::kv("i", -2));
    {
      auto e2 = inner.enter();
      NPU_DEBUG("zul", "working", log::kv("ratio", 0.5), log::kv("ok", true));
    }
    NPU_DEBUG("zul", "after");
    NPU_TRACE("chrome_layer", "profiler only");
    inner.record(log::kv("i", 7));
  }
  auto events = text->events();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[0].spans.size(), 2u);
  EXPECT_EQ(log::TextSink::format(events[0]),
            "DEBUG compile{name=\"Compile\" cat=\"Zul\"}:step{i=-2}: zul: working ratio=0.5 ok=true");
  EXPECT_EQ(log::TextSink::format(events[1]), "DEBUG compile{name=\"Compile\" cat=\"Zul\"}: zul: after");
  EXPECT_EQ(trace->messages(), std::vector<std::string>{"profiler only"});

  auto text_spans = text->closed_spans();
  ASSERT_EQ(text_spans.size(), 1u);
  EXPECT_EQ(text_spans[0].name, "step");
  EXPECT_EQ(std::get<std::int64_t>(*text_spans[0].field("i")), 7);
  auto trace_spans = trace->closed_spans();
  ASSERT_EQ(trace_spans.size(), 1u);
  EXPECT_EQ(trace_spans[0].name, "compile");
  EXPECT_EQ(text_spans[0].parent_id, trace_spans[0].id);
  EXPECT_LE(trace_spans[0].start, trace_spans[0].end);
}

TEST(Log, EnclosingScopeOfAFunctionName) {
  const struct {
    const char* function;
    const char* scope;
  } rows[] = {
      {"npu_utils::log::Span zul::profiler::record_start(std::string_view)", "zul::profiler"},
      {"void a::{anonymous}::T_Test::TestBody()", "a::{anonymous}::T_Test"},
      {"std::vector<int, std::allocator<int> > ns::f(int)", "ns"},
      {"bool ns::X<int>::operator()(int) const", "ns::X<int>"},
      {"auto ns::f()::<lambda()>", "ns"},
      {"int main()", ""},
      {"no parameter list", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(log::enclosing_scope(r.function), r.scope) << r.function;
}

TEST(Log, ScopedDispatcherIsPerThread) {
  std::optional<log::ScopedDefault> guard;
  auto sink = capture_into(std::make_shared<log::MaxLevelFilter>(LevelFilter::Trace), guard);
  std::thread([] { NPU_ERROR("other", "from another thread"); }).join();
  NPU_ERROR("mine", "here");
  EXPECT_EQ(sink->messages(), std::vector<std::string>{"here"});
  {
    std::optional<log::ScopedDefault> inner;
    auto sink2 = capture_into(std::make_shared<log::MaxLevelFilter>(LevelFilter::Trace), inner);
    NPU_WARN("mine", "inner");
    EXPECT_EQ(sink2->messages(), std::vector<std::string>{"inner"});
  }
  NPU_WARN("mine", "restored");
  EXPECT_EQ(sink->messages().back(), "restored");
}

// The check's fast gate (the most verbose level installed anywhere) passes a level first
// installed after it was read, and lets no thread past its own dispatcher's filter.
TEST(Log, TraceInstalledLaterReachesItsSinkAndNoOtherThread) {
  std::optional<log::ScopedDefault> guard;
  auto info = capture_into(std::make_shared<log::MaxLevelFilter>(LevelFilter::Info), guard);
  NPU_TRACE("t", "before");
  std::thread([] {
    std::optional<log::ScopedDefault> inner;
    auto trace = capture_into(std::make_shared<log::MaxLevelFilter>(LevelFilter::Trace), inner);
    NPU_TRACE("t", "traced");
    EXPECT_EQ(trace->messages(), std::vector<std::string>{"traced"});
  }).join();
  NPU_TRACE("t", "after");
  NPU_INFO("t", "info");
  EXPECT_EQ(info->messages(), std::vector<std::string>{"info"});
}

// The gate follows the dispatchers installed now: it rises with the most verbose one on any
// thread and falls back as each ends, so that a Trace dispatcher that came and went leaves trace
// checks at their one compare.
TEST(Log, TheGateFallsBackWhenScopedDispatchersEnd) {
  const auto gate = [] { return static_cast<LevelFilter>(log::detail::most_verbose_installed.load()); };
  ASSERT_EQ(gate(), LevelFilter::Off) << "no dispatcher is installed in this process before";
  {
    std::optional<log::ScopedDefault> outer;
    capture_into(std::make_shared<log::MaxLevelFilter>(LevelFilter::Info), outer);
    EXPECT_EQ(gate(), LevelFilter::Info);
    std::mutex mu;
    std::condition_variable cv;
    bool installed = false, release = false;
    std::thread other([&] {
      std::optional<log::ScopedDefault> trace;
      capture_into(std::make_shared<log::MaxLevelFilter>(LevelFilter::Trace), trace);
      std::unique_lock lock(mu);
      installed = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return installed; });
    }
    EXPECT_EQ(gate(), LevelFilter::Trace);
    {
      std::optional<log::ScopedDefault> inner;
      capture_into(std::make_shared<log::MaxLevelFilter>(LevelFilter::Debug), inner);
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
      other.join();
      EXPECT_EQ(gate(), LevelFilter::Debug);
      EXPECT_FALSE(log::enabled(Level::Trace, "t"));
    }
    EXPECT_EQ(gate(), LevelFilter::Info);
  }
  EXPECT_EQ(gate(), LevelFilter::Off);
}

TEST(Log, FilterFromEnvironment) {
  setenv(log::kFilterVariable, "npu=debug,what?", 1);
  auto f = log::filter_from_env(LevelFilter::Off);
  EXPECT_TRUE(f->enabled(Level::Debug, "npu_ir"));
  EXPECT_FALSE(f->enabled(Level::Error, "zul"));
  unsetenv(log::kFilterVariable);
  auto g = log::filter_from_env(LevelFilter::Warn);
  EXPECT_TRUE(g->enabled(Level::Warn, "zul"));
  EXPECT_FALSE(g->enabled(Level::Info, "zul"));
  EXPECT_EQ(log::filter_from_env(LevelFilter::Off)->max_level(), LevelFilter::Off);
}

// A library's own stderr lines: on unless NPU_LOG, read as the log reads it, turns them off; a
// non-UTF-8 value decides nothing, an empty one passes errors only (as the log's filter does).
TEST(Log, EnvEnabledForALibrarysOwnLines) {
  const struct {
    const char* value;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {nullptr, Level::Trace, "libnpu", true},    {"", Level::Warn, "libnpu", false},
      {"", Level::Error, "zul", true},
      {"\xff=off", Level::Warn, "libnpu", true},  {"off", Level::Error, "zul", false},
      {"zul=off,warn", Level::Error, "zul", false}, {"zul=off,warn", Level::Warn, "libnpu", true},
      {"libnpu=error", Level::Warn, "libnpu", false}, {"libnpu=error,what?", Level::Error, "libnpu", true},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv(log::kFilterVariable);
    } else {
      setenv(log::kFilterVariable, c.value, 1);
    }
    EXPECT_EQ(log::env_enabled(c.level, c.target), c.enabled) << (c.value ? c.value : "(unset)") << " " << c.target;
  }
  unsetenv(log::kFilterVariable);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the invalid directive is the set-up's to report";
}

// A word that is neither a level nor a target of ours ("verbose" meant as a level) keeps the reading
// the rules give it, a target, and is named once per process on standard error, where the library's
// own lines read the variable as much as where the log is set up; levels and our targets, bare or
// with a level, pass without a word.
TEST(Log, AWordThatNamesNoTargetOfOursIsNamedOnce) {
  const struct {
    const char* value;
    bool capi_heard;
    const char* warning;  // null: none
  } cases[] = {
      {"verbose", false, "`verbose`, which is neither a level (off, error, warn, info, debug, trace) nor a target of "
                         "this library's records, and with no level given every other target is off, errors too: "
                         "give a level (NPU_LOG=debug) or a target with one (NPU_LOG=warn,npu_onnx=debug)\n"},
      {"verbose", false, nullptr},  // once
      {"warn,npu_confg=debug", true, "`npu_confg`, which is neither a level (off, error, warn, info, debug, trace) nor "
                                     "a target of this library's records: give"},
      {"DEBUG", true, nullptr},         {"npu=debug,zul", true, nullptr},   {"zul::capi=off,info", false, nullptr},
      {"libnpu,npu_onnx::ort", false, nullptr}, {"chrome_layer=trace", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv(log::kFilterVariable, c.value, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(log::env_enabled(Level::Error, "zul::capi"), c.capi_heard);
    log::filter_from_env(LevelFilter::Off);  // the set-up's reading names nothing twice either
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (c.warning == nullptr) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_EQ(said.rfind("warning: NPU_LOG names ", 0), 0u) << said;
      EXPECT_NE(said.find(c.warning), std::string::npos) << said;
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
  }
  unsetenv(log::kFilterVariable);
}

}  // namespace

namespace {

// Runs in its own process (tests/log_global.cmake) with NPU_LOG set, since the global dispatcher
// can be installed only once.
TEST(LogGlobal, InitFromEnvironmentWritesLines) {
  const char* directives = std::getenv(log::kFilterVariable);
  if (directives == nullptr || std::string(directives) != "npu=debug") GTEST_SKIP() << "needs NPU_LOG=npu=debug";
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(log::init(LevelFilter::Off, out, "chrome_layer"));
  EXPECT_FALSE(log::init(LevelFilter::Trace, stderr));
  NPU_DEBUG("npu_config::config", "num_slices: 2", log::kv("path", "a b"));
  NPU_TRACE("npu_config::config", "too verbose");
  NPU_ERROR("zul::capi", "other target");
  NPU_ERROR("chrome_layer", "trace only");
  // Another thread sees the global dispatcher too.
  std::thread([] { NPU_INFO("npu_ir", "from a worker"); }).join();

  std::rewind(out);
  std::string text;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  std::fclose(out);
  const std::string first = text.substr(0, text.find('\n'));
  ASSERT_GE(first.size(), 28u);
  EXPECT_EQ(first[4], '-');
  EXPECT_EQ(first.substr(26, 2), "Z ");
  EXPECT_EQ(first.substr(28), "DEBUG npu_config::config: num_slices: 2 path=\"a b\"");
  EXPECT_NE(text.find(" INFO npu_ir: from a worker\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// The line's time, UTC to the microsecond, on days around leap years and the epoch.
TEST(LogTextSink, StampsTheEventsTimeInUtc) {
  using namespace std::chrono;
  struct Row {
    sys_days day;
    microseconds within;
    const char* stamp;
  };
  const Row rows[] = {
      {sys_days{year{2026} / 1 / 2}, hours{3} + minutes{4} + seconds{5} + microseconds{6}, "2026-01-02T03:04:05.000006Z"},
      {sys_days{year{2024} / 2 / 29}, hours{23} + minutes{59} + seconds{59} + microseconds{999999},
       "2024-02-29T23:59:59.999999Z"},
      {sys_days{year{1970} / 1 / 1}, microseconds{0}, "1970-01-01T00:00:00.000000Z"},
      {sys_days{year{2100} / 3 / 1}, minutes{1}, "2100-03-01T00:01:00.000000Z"},
  };
  for (const Row& row : rows) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    log::TextSink sink(out);
    log::Event event;
    event.target = "zul";
    event.message = "m";
    event.time = system_clock::time_point(duration_cast<system_clock::duration>(row.day.time_since_epoch() + row.within));
    sink.on_event(event);
    std::rewind(out);
    char buf[128] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, out), nullptr);
    std::fclose(out);
    EXPECT_EQ(std::string(buf), std::string(row.stamp) + "  INFO zul: m\n");  // levels take five places
  }
}

// A child forked while another thread writes a line writes its own: the line is written under the
// stream's lock, which the child starts with free (a lock of the sink's own, or glibc's time
// conversion's, stayed held there).
TEST(LogTextSink, AChildForkedWhileAThreadWritesWritesToo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own locks may be held in a child of a threaded fork";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's own locks may be held in a child of a threaded fork";
#endif
#endif
  std::FILE* out = std::fopen("/dev/null", "w");
  ASSERT_NE(out, nullptr);
  log::TextSink sink(out);
  log::Event event;
  event.target = "npu_utils";
  event.message = std::string(4096, 'x');  // long enough that a fork often falls inside a write
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) sink.on_event(event);
  });
  int ended = 0;
  for (int k = 0; k < 1000; ++k) {
    const pid_t child = fork();
    if (child == 0) {
      sink.on_event(event);
      _exit(0);
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++ended;
  }
  stop = true;
  writer.join();
  std::fclose(out);
  EXPECT_EQ(ended, 1000);
}

}  // namespace
