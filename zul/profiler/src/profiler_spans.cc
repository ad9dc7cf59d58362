/*
 * Turns profile events into spans for an exporter. task_begin keeps one open Execution span per
 * pe_index in open_, instruction and io_wait_end export children that copy its trace id and point
 * to its span id, and task_end closes and exports it. A child is therefore exported before its
 * parent, and one that arrives with no task open on its pe_index is dropped.
 */
#include "zul/profiler/profiler_spans.h"

#include "npu_utils/log.h"

namespace zul::profiler {

namespace {
const char* const kCategory = "NPU";
}

ProfilerSpans::ProfilerSpans(SpanExporter& exporter, std::uint64_t seed) : exporter_(exporter), ids_(seed) {}

ProfilerSpans::~ProfilerSpans() {
  // Tasks that never got an end are exported here, so the exporter must outlive this object.
  for (auto& [pe, span] : open_) finish(span);
}

std::uint64_t ProfilerSpans::next_id() {
  // Zero is drawn again, as a parent id of 0 means no parent.
  std::uint64_t id = 0;
  while (id == 0) id = ids_();
  return id;
}

// A span without an end time ends now, as a closed span of the trace export does.
void ProfilerSpans::finish(SpanData& span) {
  if (span.end == SystemTime{}) span.end = std::chrono::system_clock::now();
  exporter_.export_spans({&span, 1});
}

void ProfilerSpans::task_begin(const RecordContext& c) {
  if (auto old = open_.find(c.pe_index); old != open_.end()) {
    // Two begins without an end between them: the old span is closed at the current system time,
    // and it has to leave open_ because the emplace below would not replace it.
    finish(old->second);
    open_.erase(old);
  }
  SpanData s;
  s.trace_id_high = next_id();
  s.trace_id_low = next_id();
  s.span_id = next_id();
  // Starting 1 ns early puts the task strictly before a first child that starts at the time of
  // this record.
  s.start = c.t - std::chrono::nanoseconds(1);
  s.attributes = {{"name", std::string("Execution")},
                  {"cat", std::string(kCategory)},
                  {"device", std::string(c.device)},
                  {"pid", c.pe_index},
                  {"tid", c.run},
                  {"pe_index", c.pe_index},
                  {"execution_index", c.execution_index},
                  {"profile_uid", std::uint64_t{c.profile_uid}},
                  {"profile_cycle", c.cycle}};
  open_.emplace(c.pe_index, std::move(s));
}

void ProfilerSpans::task_end(const RecordContext& c) {
  auto it = open_.find(c.pe_index);
  if (it == open_.end()) return;
  SpanData s = std::move(it->second);
  open_.erase(it);
  // The task ends at the previous record's time, not at that of the end record: with records at
  // 100, 250 and 260 the span runs from 99 to 250.
  s.end = c.t0;
  finish(s);
}

SpanData ProfilerSpans::child(const RecordContext& c, std::string name) {
  const SpanData& parent = open_.at(c.pe_index);
  SpanData s;
  s.trace_id_high = parent.trace_id_high;
  s.trace_id_low = parent.trace_id_low;
  s.span_id = next_id();
  s.parent_span_id = parent.span_id;
  s.start = c.t0;
  s.end = c.t;
  s.attributes = {{"name", std::move(name)},  {"cat", std::string(kCategory)},    {"pid", c.pe_index},
                  {"tid", c.run},             {"pe_index", c.pe_index},          {"execution_index", c.execution_index}};
  return s;
}

void ProfilerSpans::instruction(const RecordContext& c, std::uint64_t instruction_index, const ProfileInstruction& i) {
  // Checked first because child uses at, which throws for a pe_index without an open task.
  if (!open_.contains(c.pe_index)) return;
  SpanData s = child(c, i.name);
  s.attributes.push_back({"instruction_index", instruction_index});
  s.attributes.push_back({"profile_uid", std::uint64_t{c.profile_uid}});
  if (c.last_cycle) s.attributes.push_back({"profile_start_cycle", *c.last_cycle});
  s.attributes.push_back({"profile_end_cycle", c.cycle});
  s.attributes.push_back({"input", i.inputs});
  s.attributes.push_back({"output", i.outputs});
  finish(s);
}

void ProfilerSpans::io_wait_end(const RecordContext& c, std::uint8_t completion_id) {
  if (!open_.contains(c.pe_index)) return;
  SpanData s = child(c, "IoWait");
  s.attributes.push_back({"profile_uid", std::uint64_t{c.profile_uid}});
  if (c.last_cycle) s.attributes.push_back({"profile_start_cycle", *c.last_cycle});
  s.attributes.push_back({"profile_end_cycle", c.cycle});
  s.attributes.push_back({"completion_id", std::uint64_t{completion_id}});
  finish(s);
}

void ProfilerSpans::warning(const std::string& message) {
  npu_utils::log::emit(npu_utils::log::Level::Warn, "zul::profiler", message);
}

}  // namespace zul::profiler
