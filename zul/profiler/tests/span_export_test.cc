/*
 * Checks the exact text that the Chrome and CSV exporters write for given spans. Each test builds
 * spans with span(), passes them to an exporter that owns a duplicate descriptor, lets the
 * exporter go out of scope and then reads the file by its path. The Chrome output is checked both
 * as parsed JSON and byte by byte, because parsing hides key order, escapes and number spelling.
 * The last test covers the text form of single attribute values.
 */
#include "zul/profiler/span_export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "trace_json.h"

namespace zul::profiler {
namespace {

using std::chrono::nanoseconds;
using testing::Json;

// A file the exporter writes through a duplicate of its descriptor; the test reads it back.
struct Output {
  // mkstemp overwrites the X's in this string, so `path` must be initialized before the
  // constructor body runs.
  std::string path = ::testing::TempDir() + "/span_export_XXXXXX";
  int fd = -1;
  Output() { fd = ::mkstemp(path.data()); }
  ~Output() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  // The returned OwnedFd has a descriptor of its own, so `fd` stays open for the destructor to
  // close.
  OwnedFd duplicate() const { return OwnedFd(::dup(fd)); }
  std::string text() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The exporter's zero, one second after the epoch. A Chrome event's "ts" counts from here, while
// "start_time" and "end_time" in its "args" count from the epoch.
const SystemTime kInit{nanoseconds(1'000'000'000)};

SpanData span(std::vector<Attribute> attributes, std::uint64_t id = 0x2a, std::uint64_t parent = 0) {
  SpanData s;
  s.trace_id_high = 1;
  s.trace_id_low = 0xabc;
  s.span_id = id;
  s.parent_span_id = parent;
  s.start = kInit + nanoseconds(2500);
  s.end = kInit + nanoseconds(4000);
  s.attributes = std::move(attributes);
  return s;
}

TEST(SpanExport, NoSpanLeavesAnEmptyArrayAndTheHeader) {
  Output chrome, csv;
  {
    // Both exporters are shut down and then destroyed, so the expected texts also show that the
    // destructor adds nothing after a shutdown.
    ChromeExporter c(chrome.duplicate(), kInit);
    CsvExporter v(csv.duplicate(), {""}, {"cat", "name"});
    c.shutdown();
    v.shutdown();
  }
  EXPECT_EQ(chrome.text(), "[]");
  EXPECT_EQ(csv.text(), "trace_id,parent_span_id,span_id,start,end,cat,name\n");
  const Json empty = Json::parse(chrome.text());
  EXPECT_TRUE(empty.is_array() && empty.size() == 0) << empty;
}

TEST(SpanExport, ChromeEventsParseAsTraceEvents) {
  Output out;
  {
    ChromeExporter c(out.duplicate(), kInit);
    std::vector<SpanData> batch = {
        span({{"name", std::string("Execution")}, {"cat", std::string("NPU")}, {"pid", std::uint64_t{3}},
              {"tid", std::uint64_t{9}}, {"profile_uid", std::uint64_t{7}}, {"trace_id", std::string("mine")},
              {"thread.name", std::string("main")}},
             0x10, 0x5),
        // tid that is no number falls back to thread.id; pid -1 to the process's own.
        span({{"name", std::string("run")}, {"tid", std::string("x")}, {"thread.id", std::int64_t{7}},
              {"pid", std::int64_t{-1}}}),
        span({{"tid", std::uint64_t{1}}}),           // no name: not written
        span({{"name", std::string("orphan")}}),     // no thread number: not written
    };
    c.export_spans(batch);
    c.shutdown();
  }
  const std::string text = out.text();
  ASSERT_EQ(text.front(), '[');
  // The separator stands in front of the following event, on its line, so no comma is left
  // dangling before the closing bracket.
  EXPECT_NE(text.find("}\n,{"), std::string::npos) << text;
  const Json events = Json::parse(text);
  // Four spans went in; the one without a name and the one without a thread number are dropped
  // without leaving a gap in the array.
  ASSERT_EQ(events.size(), 2u) << text;
  const auto& e = events[0];
  EXPECT_EQ(e["ph"], "X");
  EXPECT_EQ(e["name"], "Execution");
  EXPECT_EQ(e["cat"], "NPU");
  EXPECT_EQ(e["pid"], 3);
  EXPECT_EQ(e["tid"], 9);
  // (2500 ns after the zero) / 1000 = 2.5 microseconds; the length is (4000 - 2500) / 1000 = 1.5.
  EXPECT_DOUBLE_EQ(e["ts"].number(), 2.5);
  EXPECT_DOUBLE_EQ(e["dur"].number(), 1.5);
  // Attribute values become strings in "args", even when the attribute was a number.
  EXPECT_EQ(e["args"]["profile_uid"], "7");
  // The two literals are the high and low 64-bit halves, each padded to 16 hex digits. The span's
  // own id wins over the attribute of the same name, whose value was "mine".
  EXPECT_EQ(e["args"]["trace_id"], "0000000000000001" "0000000000000abc");
  EXPECT_EQ(e["args"]["span_id"], "0000000000000010");
  EXPECT_EQ(e["args"]["parent_span_id"], "0000000000000005");
  EXPECT_EQ(e["args"]["start_time"], "1000002500");
  EXPECT_EQ(e["args"]["end_time"], "1000004000");
  EXPECT_FALSE(e["args"].contains("thread.name"));
  // An attribute that fills a top-level key of the event is not repeated in "args".
  EXPECT_FALSE(e["args"].contains("name"));
  const auto& f = events[1];
  EXPECT_EQ(f["tid"], 7);
  EXPECT_EQ(f["pid"], static_cast<int>(::getpid()));
  EXPECT_EQ(f["cat"], "");
  EXPECT_EQ(f["args"]["parent_span_id"], "0000000000000000");
  // Keys in ascending order, compact, integral floats with ".0".
  EXPECT_EQ(text.substr(text.rfind("\"cat\"")),
            "\"cat\":\"\",\"dur\":1.5,\"name\":\"run\",\"ph\":\"X\",\"pid\":" + std::to_string(::getpid()) +
                ",\"tid\":7,\"ts\":2.5}\n]");
}

// The event's bytes: texts escaped and invalid UTF-8 repaired as a JSON dump does, floats in their
// shortest form (an exponent past 15 digits), keys in order.
TEST(SpanExport, ChromeEventBytes) {
  // Each pair is a raw name and the bytes expected between the quotes. In the second, 0x7f passes
  // through unchanged while the control characters below 0x20 are escaped.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"a\"b\\c/", "a\\\"b\\\\c/"},
      {"\x01\x1f\x7f\b\t\n\f\r", "\\u0001\\u001f\x7f\\b\\t\\n\\f\\r"},
      {"\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9", "\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9"},
      // A byte that starts nothing, an overlong form, a surrogate, past U+10FFFF: one U+FFFD a byte.
      {"\xff\x80|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80", "\uFFFD\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD"},
      // A sequence cut short is one U+FFFD and the byte that cut it is read again; so is one cut by the end.
      {"\xe2\x82" "A\xf0\x9f\x98\"\xe2", "\uFFFDA\uFFFD\\\"\uFFFD"},
  };
  for (const auto& [name, expected] : names) {
    Output out;
    {
      ChromeExporter c(out.duplicate(), kInit);
      // The name also serves as the key and the value of an extra attribute, so one span exercises
      // escaping in "args" keys, "args" values and the top-level "name".
      std::vector<SpanData> batch = {span({{"name", name}, {"tid", std::uint64_t{1}}, {"pid", std::uint64_t{2}}, {name, name}})};
      c.export_spans(batch);
    }
    const std::string text = out.text();
    EXPECT_NE(text.find("\"" + expected + "\":\"" + expected + "\""), std::string::npos) << text;
    // No shutdown was called here, so the text ends after the event's newline, without the "]"
    // that shutdown writes.
    EXPECT_EQ(text.substr(text.find("\"dur\"")), "\"dur\":1.5,\"name\":\"" + expected + "\",\"ph\":\"X\",\"pid\":2,\"tid\":1,\"ts\":2.5}\n");
  }
  // (start after the exporter's zero, length) in nanoseconds.
  const std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> times = {
      {1, 0, "\"dur\":0.0,\"name\":\"n\",\"ph\":\"X\",\"pid\":2,\"tid\":1,\"ts\":0.001}"},
      {-2'000'000'000, 7, "\"dur\":0.007,\"name\":\"n\",\"ph\":\"X\",\"pid\":2,\"tid\":1,\"ts\":-2000000.0}"},
      {999'999'999'999'999'000, 1'000'000'000'000'000'000,
       "\"dur\":1e+15,\"name\":\"n\",\"ph\":\"X\",\"pid\":2,\"tid\":1,\"ts\":999999999999999.0}"},
      {123'456'789, 100, "\"dur\":0.1,\"name\":\"n\",\"ph\":\"X\",\"pid\":2,\"tid\":1,\"ts\":123456.789}"},
  };
  // Dividing by 1000 gives the expected numbers: a start 2 s before the zero becomes -2000000.0. A
  // start of 999999999999999000 ns has 15 digits in microseconds and is written out, while a
  // length of 10^18 ns is 10^15, has 16 digits and becomes 1e+15.
  for (const auto& [start, length, expected] : times) {
    Output out;
    {
      ChromeExporter c(out.duplicate(), kInit);
      SpanData s = span({{"name", std::string("n")}, {"tid", std::uint64_t{1}}, {"pid", std::uint64_t{2}}});
      s.start = kInit + nanoseconds(start);
      // The end is derived from the changed start, so "dur" depends on `length` alone.
      s.end = s.start + nanoseconds(length);
      std::vector<SpanData> batch = {s};
      c.export_spans(batch);
    }
    const std::string text = out.text();
    EXPECT_EQ(text.substr(text.find("\"dur\"")), expected + "\n") << start;
  }
}

TEST(SpanExport, CsvRowsOfAdmittedCategories) {
  Output out;
  {
    // The empty string in the category list is what admits a span without "cat". The third
    // argument names the attribute columns, which follow the five fixed ones in this order.
    CsvExporter v(out.duplicate(), {"", "NPU"}, {"cat", "name", "pe_index"});
    std::vector<SpanData> batch = {
        span({{"name", std::string("a,b\nc")}}),                                      // no cat: admitted
        span({{"cat", std::string("NPU")}, {"pe_index", std::uint64_t{2}}}, 3, 1),    // no name: empty column
        span({{"cat", std::string("Zul")}, {"name", std::string("session")}}),        // not admitted
    };
    // The rows are read after the exporter is destroyed, without a shutdown; the CSV format has no
    // closing text to wait for.
    v.export_spans(batch);
  }
  EXPECT_EQ(out.text(),
            "trace_id,parent_span_id,span_id,start,end,cat,name,pe_index\n"
            "00000000000000010000000000000abc,0000000000000000,000000000000002a,1000002500,1000004000,,a,b\nc,\n"
            "00000000000000010000000000000abc,0000000000000001,0000000000000003,1000002500,1000004000,NPU,,2\n");
}

TEST(SpanExport, AttributeTexts) {
  // Floating-point values are written out in positional form, without an exponent at either end of
  // the range. An integral one has no fraction, so 3.0 gives "3", unlike the ".0" of numbers in
  // the Chrome event. The unsigned case is the largest 64-bit value, which a signed conversion
  // would turn into -1.
  const std::vector<std::pair<AttributeValue, std::string>> cases = {
      {std::string("t"), "t"}, {true, "true"},  {std::int64_t{-4}, "-4"}, {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {3.0, "3"},              {0.1, "0.1"},    {1e21, "1000000000000000000000"}, {-2.5e-7, "-0.00000025"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(attribute_text(v), text);
}

}  // namespace
}  // namespace zul::profiler
