/*
 * Feeds hand-made profile words through a Tracer and checks the spans that come out. The tracer
 * matches each word with its target in the program, ProfilerSpans turns the resulting events into
 * spans, and Capture stands at the end as the exporter and keeps them. The second test leaves the
 * tracer out and calls ProfilerSpans directly.
 */
#include "zul/profiler/profiler_spans.h"

#include <gtest/gtest.h>

namespace zul::profiler {
namespace {

using std::chrono::nanoseconds;

// Copies each batch, since a std::span only borrows the exporter caller's elements.
struct Capture final : SpanExporter {
  std::vector<SpanData> spans;
  void export_spans(std::span<const SpanData> batch) override { spans.insert(spans.end(), batch.begin(), batch.end()); }
  void shutdown() override {}
};

std::string text_of(const SpanData& s, std::string_view key) {
  const AttributeValue* v = s.attribute(key);
  return v ? attribute_text(*v) : "<none>";
}

const SystemTime kSync{nanoseconds(7'000'000'000)};

// PE 0: TaskBegin (uid 0), two instructions (1, 2), TaskEnd (3); PE 1 TaskBegin (4).
ProfileProgram program() {
  ProfileProgram p;
  p.pe_count = 2;
  p.plan = {{{{"Conv2d", "1", "2"}, {"Barrier", "", ""}}}, {{}}};
  // A record's uid is an index into this list, so the order here fixes the uids used by word().
  p.targets = {{0, 0, ProfileKind::TaskBegin, 0, 0},
               {0, 0, ProfileKind::Instruction, 0, 0},
               {0, 0, ProfileKind::Instruction, 0, 1},
               {0, 0, ProfileKind::TaskEnd, 0, 0},
               {1, 0, ProfileKind::TaskBegin, 0, 0}};
  return p;
}

// The cycle sits in the upper 32 bits and the uid in the lower: word(1, 300) is (300 << 32) | 1.
std::uint64_t word(std::uint32_t uid, std::uint64_t cycle) { return (cycle << 32) | uid; }

TEST(ProfilerSpans, ATaskWithTwoInstructions) {
  // Declared outside the block so that it outlives `spans`, which hands over the still open task
  // when it is destroyed.
  Capture out;
  {
    ProfilerSpans spans(out, 1);
    Tracer t(npu_config::ostrel(), "npu0", spans);
    t.set_program(program());
    // The number given here comes back as a task's "tid": 21 on PE 0's task, 22 on PE 1's first
    // and 23 on its second.
    t.synchronize(21, kSync);
    t.synchronize(22, kSync);
    for (auto w : {word(0, 100), word(1, 300), word(2, 600), word(3, 900), word(4, 1000)})
      ASSERT_EQ(t.process_record(w), std::nullopt);
    t.synchronize(23, kSync);
    ASSERT_EQ(t.process_record(word(4, 1100)), std::nullopt);
  }
  // Spans in the order they ended: the instructions, the task, PE 1's task closed by its
  // second TaskBegin, and the one still open when the span side went away.
  ASSERT_EQ(out.spans.size(), 5u);
  const SpanData &a = out.spans[0], &b = out.spans[1], &task = out.spans[2];
  EXPECT_EQ(text_of(task, "name"), "Execution");
  EXPECT_EQ(text_of(task, "device"), "npu0");
  EXPECT_EQ(text_of(task, "tid"), "21");
  EXPECT_EQ(text_of(task, "profile_cycle"), "100");
  EXPECT_EQ(task.parent_span_id, 0u);
  // One nanosecond early, so the task starts strictly before its first instruction, which starts
  // at kSync.
  EXPECT_EQ(task.start, kSync - nanoseconds(1));
  // The task ends at the record before its TaskEnd.
  EXPECT_EQ(task.end, kSync + nanoseconds(500));
  for (const SpanData* s : {&a, &b}) {
    EXPECT_EQ(s->parent_span_id, task.span_id);
    EXPECT_EQ(s->trace_id_low, task.trace_id_low);
    EXPECT_EQ(text_of(*s, "cat"), "NPU");
  }
  EXPECT_EQ(text_of(a, "name"), "Conv2d");
  EXPECT_EQ(text_of(a, "input"), "1");
  EXPECT_EQ(text_of(a, "profile_start_cycle"), "100");
  EXPECT_EQ(a.start, kSync);
  // A cycle counts as one nanosecond here and cycle 100 falls on kSync, so cycle 300 is 200 ns
  // later.
  EXPECT_EQ(a.end, kSync + nanoseconds(200));
  EXPECT_EQ(text_of(b, "name"), "Barrier");
  EXPECT_EQ(b.start, a.end);
  EXPECT_EQ(text_of(b, "profile_end_cycle"), "600");
  EXPECT_EQ(text_of(out.spans[3], "tid"), "22");
  // Cycle 1000 is 900 ns after cycle 100, less the nanosecond by which a task starts early.
  EXPECT_EQ(out.spans[3].start, kSync + nanoseconds(900 - 1));
  EXPECT_NE(out.spans[3].span_id, out.spans[4].span_id);
  EXPECT_EQ(text_of(out.spans[4], "tid"), "23");
}

TEST(ProfilerSpans, StartCycleLeftOutWithoutALastCycle) {
  Capture out;
  ProfilerSpans spans(out, 1);
  RecordContext c{"npu0", 0, 0, 5, 1, 10, std::nullopt, kSync, kSync};
  spans.instruction(c, 0, {"Add", "", ""});  // no open task: nothing
  EXPECT_TRUE(out.spans.empty());
  spans.task_begin(c);
  spans.io_wait_end(c, 3);
  // The wait is delivered at once, while the task begun above is still open and so not counted.
  ASSERT_EQ(out.spans.size(), 1u);
  EXPECT_EQ(text_of(out.spans[0], "name"), "IoWait");
  EXPECT_EQ(text_of(out.spans[0], "profile_start_cycle"), "<none>");
  EXPECT_EQ(text_of(out.spans[0], "completion_id"), "3");
}

}  // namespace
}  // namespace zul::profiler
