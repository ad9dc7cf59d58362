// Turning profiling on and off for the calling thread: a logging dispatcher whose span layer
// turns every closed span of the target "chrome_layer" into an exported span, written by one
// export thread, in the order the spans ended, to the descriptor the configuration names.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "npu_utils/log.h"
#include "zul/profiler/profiler_config.h"
#include "zul/profiler/span_export.h"

namespace zul::profiler {

inline constexpr std::string_view kChromeLayer = "chrome_layer";
// The identification of the telemetry tracer that the span layer is bound to.
inline constexpr std::string_view kTracerName = "quorvia-telemetry-zul";
inline constexpr std::string_view kTracerVersion = "0.9.1";

// The simple span processor: every span goes through an unbounded queue to the export thread,
// which hands it to the exporter as a batch of one.
class SpanProcessor final : public SpanExporter {
 public:
  explicit SpanProcessor(std::unique_ptr<SpanExporter> exporter);
  ~SpanProcessor() override;
  // Spans after shutdown are dropped.
  void export_spans(std::span<const SpanData> batch) override;
  // Writes every span sent before, shuts the exporter down and ends the thread; runs once.
  void shutdown() override;

 private:
  void run();
  std::unique_ptr<SpanExporter> exporter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpanData> queue_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

// The span layer: closed spans of the logging facility as exported spans. A root span starts a
// new trace; a child joins its parent's.
class ExportSink final : public npu_utils::log::Sink {
 public:
  explicit ExportSink(std::shared_ptr<SpanProcessor> processor) : processor_(std::move(processor)) {}
  void on_event(const npu_utils::log::Event&) override {}
  void on_span_open(const npu_utils::log::SpanData& span) override;
  void on_span_close(const npu_utils::log::SpanData& span) override;

 private:
  struct Open {
    std::uint64_t trace_high, trace_low, thread;
    std::string thread_name;  // empty when the thread has none
  };
  std::shared_ptr<SpanProcessor> processor_;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, Open> open_;
};

// What enabling hands back; releasing it (disable_profiler) restores the thread's previous
// dispatcher and then finishes the output.
class ProfilerGuard {
 public:
  ProfilerGuard(std::shared_ptr<const npu_utils::log::Dispatcher> dispatcher, std::shared_ptr<SpanProcessor> processor)
      : finish_{std::move(processor)}, scoped_(std::move(dispatcher)) {}
  SpanProcessor& processor() { return *finish_.processor; }

 private:
  // Members end in reverse order: the dispatcher is restored first, then the output finished.
  struct Finish {
    std::shared_ptr<SpanProcessor> processor;
    ~Finish() { processor->shutdown(); }
  } finish_;
  npu_utils::log::ScopedDefault scoped_;
};

// The text layer of a logging dispatcher: filtered by the log-filter variable, or up to a level.
struct TextLayer {
  bool from_env = false;
  npu_utils::log::LevelFilter level = npu_utils::log::LevelFilter::Off;
};
// Remembers the text layer of a logging dispatcher (the C interface's enable_logging), so that
// profiling enabled on a thread that carries it writes the same text lines.
void note_text_layer(const std::shared_ptr<const npu_utils::log::Dispatcher>& dispatcher, TextLayer layer);

// `format` 0 writes Chrome trace events, any other value CSV rows of the categories in the
// `categories` bits. Errors: the configuration's parse error, "invalid file descriptor".
std::unique_ptr<ProfilerGuard> enable_profiler(std::uint32_t categories, std::uint32_t format, std::string_view config);
// Must run on the enabling thread; blocks until every span sent before is written.
void disable_profiler(std::unique_ptr<ProfilerGuard> guard);
// Whether the calling thread's dispatcher carries a span layer of profiling.
bool is_profiler_enabled();
// The span processor of the profiling dispatcher current on the calling thread, or null when the
// thread does not profile. Spans handed to it after profiling was disabled are dropped.
std::shared_ptr<SpanExporter> current_span_exporter();

// A host interval: a span of the trace target with a `name` field and no category; a disabled
// span where profiling is off. The record ends when the span is released.
npu_utils::log::Span record_start(std::string_view name);

}  // namespace zul::profiler
