// The span side of the tracer: an Execution span per task, an "NPU Instruction" span per
// profiled instruction or I/O wait (child of its task's span), with the device timing as
// fields and explicit host start and end times, handed to an exporter as they end.
#pragma once

#include <cstdint>
#include <random>
#include <unordered_map>

#include "zul/profiler/span_export.h"
#include "zul/profiler/tracer.h"

namespace zul::profiler {

class ProfilerSpans final : public TraceSink {
 public:
  // `exporter` must outlive this; spans still open at destruction end then.
  explicit ProfilerSpans(SpanExporter& exporter, std::uint64_t seed = std::random_device{}());
  ~ProfilerSpans() override;
  void task_begin(const RecordContext& c) override;
  void task_end(const RecordContext& c) override;
  void instruction(const RecordContext& c, std::uint64_t instruction_index, const ProfileInstruction& i) override;
  void io_wait_end(const RecordContext& c, std::uint8_t completion_id) override;
  // Events carry no duration and the exporters write no events: nothing reaches the output.
  void async_begin(const RecordContext&, ProfileKind, std::uint64_t, std::uint8_t) override {}
  // Logged at warn level under the target "zul::profiler", outside any span.
  void warning(const std::string& message) override;

 private:
  std::uint64_t next_id();
  void finish(SpanData& span);
  SpanData child(const RecordContext& c, std::string name);
  SpanExporter& exporter_;
  std::mt19937_64 ids_;
  std::unordered_map<std::uint64_t, SpanData> open_;  // by PE
};

}  // namespace zul::profiler
