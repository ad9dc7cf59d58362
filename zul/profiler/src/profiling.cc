/*
 * Routes spans from the log dispatcher to an exporter that runs on a thread of its own.
 * enable_profiler builds a dispatcher whose ExportSink turns closed log spans into SpanData and
 * queues them on a SpanProcessor, whose thread writes them out. Two registries under g_registry_mu
 * tie a dispatcher to its processor and to its text settings, so that current_span_exporter and a
 * nested enable_profiler can find them from the dispatcher in force. The registries own neither
 * dispatchers nor processors.
 */
#include "zul/profiler/profiling.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <vector>

namespace zul::profiler {

namespace log = npu_utils::log;

// The thread starts inside the initializer list and uses mu_, cv_, queue_ and exporter_ at once,
// so thread_ must be declared after them.
SpanProcessor::SpanProcessor(std::unique_ptr<SpanExporter> exporter)
    : exporter_(std::move(exporter)), thread_([this] { run(); }) {}

SpanProcessor::~SpanProcessor() { shutdown(); }

void SpanProcessor::export_spans(std::span<const SpanData> batch) {
  {
    std::lock_guard lock(mu_);
    // Spans that come after shutdown has begun are dropped, as the worker may already have left
    // its loop.
    if (stopping_) return;
    queue_.insert(queue_.end(), batch.begin(), batch.end());
  }
  cv_.notify_one();
}

void SpanProcessor::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    while (!queue_.empty()) {
      SpanData s = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released during the write so that threads handing in spans do not wait for it.
      lock.unlock();
      exporter_->export_spans({&s, 1});
      lock.lock();
    }
    // Tested only once the queue is empty, so spans accepted before the stop are still exported.
    if (stopping_) break;
  }
  lock.unlock();
  // No span may follow this call: ChromeExporter writes its closing bracket here.
  exporter_->shutdown();
}

void SpanProcessor::shutdown() {
  {
    std::lock_guard lock(mu_);
    // An explicit shutdown is followed by the destructor's, and joining the thread twice would
    // throw.
    if (stopped_) return;
    stopped_ = stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

namespace {

std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t mine = next++;
  return mine;
}

// The calling thread's name when it has one of its own: a thread that was never named carries
// the name it inherited from the main thread, which counts as none (the main thread keeps its own).
std::string thread_name() {
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return name;
  // Read once, so a later rename of the main thread does not change what counts as inherited.
  static const std::string inherited = [] {
    std::ifstream comm("/proc/self/comm");
    std::string s;
    std::getline(comm, s);
    return s;
  }();
  return name == inherited ? std::string() : std::string(name);
}

std::uint64_t random_id() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uint64_t id = 0;
  while (id == 0) id = gen();
  return id;
}

// The processors of profiling dispatchers, found by the dispatcher a thread carries.
struct Registered {
  const log::Dispatcher* raw;
  std::weak_ptr<const log::Dispatcher> dispatcher;
  std::weak_ptr<SpanProcessor> processor;
};
std::mutex g_registry_mu;
std::vector<Registered> g_registry;

void register_processor(const std::shared_ptr<const log::Dispatcher>& d, const std::shared_ptr<SpanProcessor>& p) {
  std::lock_guard lock(g_registry_mu);
  // Entries of dead dispatchers are dropped on each registration, which keeps the list from piling
  // them up.
  std::erase_if(g_registry, [](const Registered& r) { return r.dispatcher.expired(); });
  g_registry.push_back({d.get(), d, p});
}

struct Noted {
  const log::Dispatcher* raw;
  std::weak_ptr<const log::Dispatcher> dispatcher;
  TextLayer layer;
};
std::vector<Noted> g_text_layers;  // guarded by g_registry_mu

std::optional<TextLayer> text_layer_of(const std::shared_ptr<const log::Dispatcher>& d) {
  if (!d) return std::nullopt;
  std::lock_guard lock(g_registry_mu);
  for (const Noted& n : g_text_layers) {
    if (n.raw == d.get() && n.dispatcher.lock() == d) return n.layer;
  }
  return std::nullopt;
}

AttributeValue attribute_of(const log::FieldValue& v) {
  return std::visit([](const auto& x) { return AttributeValue(x); }, v);
}

}  // namespace

void ExportSink::on_span_open(const log::SpanData& span) {
  std::lock_guard lock(mu_);
  // Thread number and name are taken at the opening, as the span may be closed on another thread.
  Open o{0, 0, thread_number(), thread_name()};
  // A span whose parent is still open joins its trace; a root, or a child whose parent is not in
  // open_, starts a new trace with random ids.
  if (auto parent = open_.find(span.parent_id); span.parent_id != 0 && parent != open_.end()) {
    o.trace_high = parent->second.trace_high;
    o.trace_low = parent->second.trace_low;
  } else {
    o.trace_high = random_id();
    o.trace_low = random_id();
  }
  open_[span.id] = o;
}

void ExportSink::on_span_close(const log::SpanData& span) {
  Open o{};
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(span.id);
    // No entry means this sink did not see the span open, so there are no trace ids to export it
    // with.
    if (it == open_.end()) return;
    o = it->second;
    open_.erase(it);
  }
  SpanData s{o.trace_high, o.trace_low, span.id, span.parent_id, span.start, span.end, {}, kTracerName, kTracerVersion};
  for (const log::Field& f : span.fields) s.attributes.push_back({f.key, attribute_of(f.value)});
  s.attributes.push_back({"code.filepath", span.file});
  if (!span.module_path.empty()) s.attributes.push_back({"code.namespace", span.module_path});
  s.attributes.push_back({"code.lineno", std::int64_t{span.line}});
  s.attributes.push_back({"thread.id", o.thread});
  if (!o.thread_name.empty()) s.attributes.push_back({"thread.name", o.thread_name});
  s.attributes.push_back({"busy_ns", span.busy_ns});
  s.attributes.push_back({"idle_ns", span.idle_ns});
  processor_->export_spans({&s, 1});
}

std::unique_ptr<ProfilerGuard> enable_profiler(std::uint32_t categories, std::uint32_t format, std::string_view config) {
  const ProfilerConfig c = parse_profiler_config(config);
  auto processor = std::make_shared<SpanProcessor>(make_exporter(categories, format, c));
  auto dispatcher = std::make_shared<log::Dispatcher>();
  // The text lines of the dispatcher in force, never of the trace target; none without one.
  const std::optional<TextLayer> text = text_layer_of(log::capture_current_dispatcher());
  if (text) {
    std::shared_ptr<const log::Filter> filter;
    if (text->from_env) {
      // Read anew; gone since enable_logging read it, it leaves a filter without directives.
      filter = log::env_filter();
      if (!filter) filter = std::make_shared<log::EnvFilter>(log::EnvFilter::parse(""));
    } else {
      filter = std::make_shared<log::MaxLevelFilter>(text->level);
    }
    // This filter and the one below complement each other: spans with target kChromeLayer go to
    // the exporter alone, the rest at most to the text lines.
    dispatcher->add(std::make_shared<log::ExcludeTargetFilter>(std::move(filter), std::string(kChromeLayer)),
                    std::make_shared<log::TextSink>(stdout));
  }
  dispatcher->add(std::make_shared<log::ExactTargetFilter>(std::string(kChromeLayer)),
                  std::make_shared<ExportSink>(processor));
  register_processor(dispatcher, processor);
  // Passes the text settings on, so enable_profiler called under the new dispatcher finds them
  // too.
  if (text) note_text_layer(dispatcher, *text);
  return std::make_unique<ProfilerGuard>(std::move(dispatcher), std::move(processor));
}

void disable_profiler(std::unique_ptr<ProfilerGuard> guard) {
  guard.reset();
}

void note_text_layer(const std::shared_ptr<const log::Dispatcher>& dispatcher, TextLayer layer) {
  std::lock_guard lock(g_registry_mu);
  std::erase_if(g_text_layers, [](const Noted& n) { return n.dispatcher.expired(); });
  g_text_layers.push_back({dispatcher.get(), dispatcher, layer});
}

std::shared_ptr<SpanExporter> current_span_exporter() {
  const std::shared_ptr<const log::Dispatcher> current = log::capture_current_dispatcher();
  if (!current) return nullptr;
  std::lock_guard lock(g_registry_mu);
  for (const Registered& r : g_registry) {
    if (r.raw != current.get()) continue;
    // The address may belong to a newer dispatcher once the registered one is gone.
    if (r.dispatcher.lock() == current) return r.processor.lock();
  }
  return nullptr;
}

bool is_profiler_enabled() { return current_span_exporter() != nullptr; }

log::Span record_start(std::string_view name) {
  // The target must be kChromeLayer, as ExportSink sits behind a filter for exactly that one; the
  // name field becomes the event name in the Chrome trace.
  return log::make_span(log::Level::Info, kChromeLayer, "span", log::kv("name", name));
}

}  // namespace zul::profiler
