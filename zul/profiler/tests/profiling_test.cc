#include "zul/profiler/profiling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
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

TEST(Profiling, ChromeTraceOfHostRecordsAndRuntimeSpans) {
  Output out;
  EXPECT_FALSE(is_profiler_enabled());
  auto guard = enable_profiler(0, 0, out.config());
  ::close(out.fd);  // the exporter writes through its own duplicate
  EXPECT_TRUE(is_profiler_enabled());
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

TEST(Profiling, BadConfigurationsInstallNothing) {
  EXPECT_THROW(enable_profiler(0, 0, "extra: {}"), npu::Error);
  EXPECT_THROW(enable_profiler(0, 0, "file: -5"), npu::Error);
  EXPECT_FALSE(is_profiler_enabled());
}

}  // namespace
}  // namespace zul::profiler
