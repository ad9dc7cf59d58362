// Structured logging facade: levels, module-path targets, key/value fields, spans, filters built
// from directive lists (the NPU_LOG variable), a text sink and a capturing sink for tests.
//
//   constexpr std::string_view kTarget = "npu_config::config";
//   NPU_DEBUG(kTarget, "loaded configuration from " + path, npu_utils::log::kv("pes", n));
//   auto span = NPU_SPAN(npu_utils::log::Level::Info, "chrome_layer", "compile",
//                        npu_utils::log::kv("name", "Compile"), npu_utils::log::kv("cat", "Zul"));
//   auto entered = span.enter();
//
// A disabled event or span costs one level comparison: its message and fields are not built.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace npu_utils::log {

// Severity of a record, most severe first.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A maximum level: records at most this verbose pass. Off passes nothing.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
// True when a record of `level` passes `max`.
constexpr bool passes(Level level, LevelFilter max) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(max);
}
// Parses "off", "error", "warn", "info", "debug", "trace" (any case) or "0".."5"; nothing otherwise.
std::optional<LevelFilter> parse_level_filter(std::string_view text);
// The filter of the runtime's numeric logging level: 0 off, 1 error, ..., 5 trace (above 5: trace).
LevelFilter level_filter_from_number(std::uint32_t level);

// The value of one field.
using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

// One key/value field of an event or span.
struct Field {
  std::string key;
  FieldValue value;
};

// kv("size", 3), kv("name", "Compile"), kv("ratio", 0.5); other types pass through their text
// form first (npu_utils::display_string / debug_string).
template <class T>
Field kv(std::string_view key, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return Field{std::string(key), FieldValue(value)};
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Field{std::string(key), FieldValue(static_cast<std::int64_t>(value))};
  } else if constexpr (std::is_integral_v<T>) {
    return Field{std::string(key), FieldValue(static_cast<std::uint64_t>(value))};
  } else if constexpr (std::is_floating_point_v<T>) {
    return Field{std::string(key), FieldValue(static_cast<double>(value))};
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "field values are numbers or texts");
    return Field{std::string(key), FieldValue(std::string(std::string_view(value)))};
  }
}

// The text of a field value: numbers plain (floats in their display form), texts quoted.
std::string field_value_text(const FieldValue& v);

// One span: a named region of execution with fields. Shared by the span handle and the sinks.
struct SpanData {
  std::uint64_t id = 0;
  std::uint64_t parent_id = 0;  // 0: no parent
  Level level = Level::Info;
  std::string target;
  std::string name;
  std::vector<Field> fields;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;  // set when the span closes
  // The place that declares the span: source file, enclosing scope ("zul::profiler"; empty when
  // the function's name gives none) and line.
  std::string file;
  std::string module_path;
  std::uint32_t line = 0;
  // Set when the span closes: nanoseconds during which it was entered on some thread, and during
  // which it was open but not entered.
  std::uint64_t busy_ns = 0;
  std::uint64_t idle_ns = 0;

  // The value of a field, or null.
  const FieldValue* field(std::string_view key) const;
};

// One event as the sinks see it.
struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::chrono::system_clock::time_point time;
  // The spans the emitting thread was in, outermost first, as they were at the event.
  std::vector<SpanData> spans;

  // The value of a field, or null.
  const FieldValue* field(std::string_view key) const;
};

// Decides which (level, target) pairs a sink receives.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // The most verbose level this filter can ever pass (the fast check before anything is built).
  virtual LevelFilter max_level() const = 0;
};

// Passes every target up to one level.
class MaxLevelFilter : public Filter {
 public:
  explicit MaxLevelFilter(LevelFilter max) : max_(max) {}
  bool enabled(Level level, std::string_view) const override { return passes(level, max_); }
  LevelFilter max_level() const override { return max_; }

 private:
  LevelFilter max_;
};

// A filter of comma-separated directives, each a bare level ("debug") or a target prefix with a
// level ("npu_config=trace"), or a bare target prefix (every level). The directive with the
// longest matching prefix decides; a bare level decides for the rest; without one, targets that
// match no directive are off. A list without a single valid directive passes errors only.
class EnvFilter : public Filter {
 public:
  // Parses the directives; the ones that cannot be parsed are skipped and listed in `invalid`.
  // Those that name a target no record of this library carries (a bare "verbose" meant as a level,
  // "npu_confg=debug") are kept, as the rules read them, and listed in `unknown`.
  static EnvFilter parse(std::string_view directives, std::vector<std::string>* invalid = nullptr,
                         std::vector<std::string>* unknown = nullptr);

  bool enabled(Level level, std::string_view target) const override;
  LevelFilter max_level() const override { return max_; }
  // Whether a bare level decides for targets that match no directive (else they are off).
  bool has_default_level() const;

 private:
  struct Directive {
    std::string prefix;  // empty: the default directive
    LevelFilter level;
  };
  std::vector<Directive> directives_;  // longest prefix first
  LevelFilter max_ = LevelFilter::Off;
};

// Whether `target` (a directive's prefix) could match a target of this library's records: it starts
// one of its components' namespaces ("npu", "npu_onnx") or lies under one ("zul::capi").
bool known_target(std::string_view target);

// Passes only the target given (every level): the filter of a trace exporter.
class ExactTargetFilter : public Filter {
 public:
  explicit ExactTargetFilter(std::string target) : target_(std::move(target)) {}
  bool enabled(Level, std::string_view target) const override { return target == target_; }
  LevelFilter max_level() const override { return LevelFilter::Trace; }

 private:
  std::string target_;
};

// Passes what `inner` passes except one target: keeps trace spans out of the text log.
class ExcludeTargetFilter : public Filter {
 public:
  ExcludeTargetFilter(std::shared_ptr<const Filter> inner, std::string excluded)
      : inner_(std::move(inner)), excluded_(std::move(excluded)) {}
  bool enabled(Level level, std::string_view target) const override {
    return target != excluded_ && inner_->enabled(level, target);
  }
  LevelFilter max_level() const override { return inner_->max_level(); }

 private:
  std::shared_ptr<const Filter> inner_;
  std::string excluded_;
};

// Receives records. Called from any thread; implementations synchronize themselves.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_event(const Event& event) = 0;
  virtual void on_span_open(const SpanData&) {}
  // The span has ended; `end` is set.
  virtual void on_span_close(const SpanData&) {}
};

// Writes one line per event: time, level, spans, target, message and fields, e.g.
// "2026-01-02T03:04:05.000006Z DEBUG compile{name="Compile"}: npu_config::config: loaded pes=2".
class TextSink : public Sink {
 public:
  explicit TextSink(std::FILE* out = stderr) : out_(out) {}
  void on_event(const Event& event) override;
  // The line of an event without the time and the line feed.
  static std::string format(const Event& event);

 private:
  std::FILE* out_;
};

// Keeps every record for inspection by tests.
class CaptureSink : public Sink {
 public:
  void on_event(const Event& event) override;
  void on_span_open(const SpanData& span) override;
  void on_span_close(const SpanData& span) override;

  std::vector<Event> events() const;
  // Closed spans in closing order.
  std::vector<SpanData> closed_spans() const;
  // The messages of the events, in order.
  std::vector<std::string> messages() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<SpanData> closed_;
};

// Routes records to sinks, each behind its own filter.
class Dispatcher {
 public:
  Dispatcher() = default;
  Dispatcher(std::shared_ptr<const Filter> filter, std::shared_ptr<Sink> sink) { add(std::move(filter), std::move(sink)); }
  // Adds a sink behind a filter (build the dispatcher before installing it).
  Dispatcher& add(std::shared_ptr<const Filter> filter, std::shared_ptr<Sink> sink);

  LevelFilter max_level() const { return max_; }
  bool enabled(Level level, std::string_view target) const;
  void dispatch_event(const Event& event) const;
  void dispatch_span_open(const SpanData& span) const;
  void dispatch_span_close(const SpanData& span) const;

 private:
  struct Layer {
    std::shared_ptr<const Filter> filter;
    std::shared_ptr<Sink> sink;
  };
  std::vector<Layer> layers_;
  LevelFilter max_ = LevelFilter::Off;
};

// Installs the process-wide dispatcher; only the first call takes effect (returns false after).
bool set_global_default(std::shared_ptr<const Dispatcher> dispatcher);

// Makes `dispatcher` the calling thread's dispatcher until the guard ends, then restores the one
// before (tests capture records this way; the profiler installs its exporter this way). Guards
// on one thread end in the reverse order of their making.
class ScopedDefault {
 public:
  explicit ScopedDefault(std::shared_ptr<const Dispatcher> dispatcher);
  ~ScopedDefault();
  ScopedDefault(const ScopedDefault&) = delete;
  ScopedDefault& operator=(const ScopedDefault&) = delete;

 private:
  std::shared_ptr<const Dispatcher> previous_;
  LevelFilter level_;  // of the dispatcher installed, counted in the gate while the guard lives
};

// The calling thread's dispatcher (its scoped one, else the global one), or null.
const Dispatcher* current_dispatcher();
// The same, shared: a thread that starts another hands it over to install there (ScopedDefault).
std::shared_ptr<const Dispatcher> capture_current_dispatcher();

namespace detail {
// The most verbose level of the dispatchers installed now, on any thread (it falls again when a
// scoped one ends): a record past it is off wherever it is made, so that a hot path's trace
// checks cost one load and one compare, not a look-up of the thread's dispatcher per check.
extern std::atomic<std::uint8_t> most_verbose_installed;
}  // namespace detail

// Whether a record of (level, target) would reach any sink now.
inline bool enabled(Level level, std::string_view target) {
  if (!passes(level, static_cast<LevelFilter>(detail::most_verbose_installed.load(std::memory_order_acquire))))
    return false;
  const Dispatcher* d = current_dispatcher();
  return d != nullptr && passes(level, d->max_level()) && d->enabled(level, target);
}

// Builds and dispatches an event (use the NPU_* macros, which check enabled() first).
void emit_fields(Level level, std::string_view target, std::string message, std::vector<Field> fields);
template <class... F>
void emit(Level level, std::string_view target, std::string message, F&&... fields) {
  std::vector<Field> v;
  v.reserve(sizeof...(F));
  (v.push_back(std::forward<F>(fields)), ...);
  emit_fields(level, target, std::move(message), std::move(v));
}

struct SpanState;

// A span's name together with the place that declares it: made implicitly from the name where
// the span is made, so the location is the caller's.
struct SpanName {
  SpanName(const char* n, std::source_location at = std::source_location::current()) : name(n), location(at) {}
  SpanName(std::string_view n, std::source_location at = std::source_location::current()) : name(n), location(at) {}
  SpanName(const std::string& n, std::source_location at = std::source_location::current()) : name(n), location(at) {}
  std::string_view name;
  std::source_location location;
};

// The scope enclosing the function of a source_location::function_name() text: "a::b" for
// "void a::b::f(int)"; empty for a function at global scope or a text it cannot read.
std::string enclosing_scope(std::string_view function_name);

// A span handle. The span closes when the handle is destroyed; a default-made handle is a
// disabled span on which every call does nothing.
class Span {
 public:
  Span() = default;
  // Opens a span when (level, target) is enabled on the calling thread.
  Span(Level level, std::string_view target, SpanName name, std::vector<Field> fields = {});
  ~Span();
  Span(Span&& o) noexcept;
  Span& operator=(Span&& o) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  bool is_disabled() const { return state_ == nullptr; }
  // Sets or replaces a field (sinks see it when the span closes).
  void record(Field field);

  // While the guard lives the span is the calling thread's current span: events and new spans
  // created on the thread carry it.
  class Entered {
   public:
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    friend class Span;
    explicit Entered(std::shared_ptr<SpanState> state);
    std::shared_ptr<SpanState> state_;
  };
  [[nodiscard]] Entered enter() const { return Entered(state_); }

 private:
  void close();
  std::shared_ptr<SpanState> state_;
};

template <class... F>
Span make_span(Level level, std::string_view target, SpanName name, F&&... fields) {
  std::vector<Field> v;
  v.reserve(sizeof...(F));
  (v.push_back(std::forward<F>(fields)), ...);
  return Span(level, target, name, std::move(v));
}

// The name of the variable holding the filter directives.
inline constexpr const char* kFilterVariable = "NPU_LOG";

// The one reading of NPU_LOG that every user shares: null when the variable is unset or not UTF-8
// (then it decides nothing), else the filter of its directives. Set but empty it holds none, and a
// filter without directives passes errors only, as enable_logging takes it. Invalid directives are
// skipped; with `report`, each is named on standard error. A directive naming a target that no
// record of this library carries is kept, and named on standard error once per process, whatever
// `report` says: a bare "verbose" turns off even a library's own lines (env_enabled).
std::shared_ptr<const EnvFilter> env_filter(bool report = false);

// env_filter(true) when the variable decides, else a MaxLevelFilter of `fallback`.
std::shared_ptr<const Filter> filter_from_env(LevelFilter fallback);

// Whether NPU_LOG lets a record of `level` for `target` through, for the lines a library writes to
// standard error itself: all of them where the variable decides nothing (env_filter is null), else
// what its filter passes. Invalid directives are skipped without a word (the log's set-up reports
// them).
bool env_enabled(Level level, std::string_view target);

// Installs, once per process, a TextSink on `out` behind filter_from_env(fallback); records of
// `excluded_target` (when not empty) never reach it. Returns false when a dispatcher was already
// installed.
bool init(LevelFilter fallback = LevelFilter::Warn, std::FILE* out = stderr, std::string_view excluded_target = {});

}  // namespace npu_utils::log

// Emits an event when enabled: NPU_LOG_EVENT(level, target, message, fields...). The message and
// the fields are evaluated only when the event is enabled.
#define NPU_LOG_EVENT(level, target, ...)                                        \
  do {                                                                           \
    if (::npu_utils::log::enabled((level), (target))) {                          \
      ::npu_utils::log::emit((level), (target), __VA_ARGS__);                    \
    }                                                                            \
  } while (0)

#define NPU_ERROR(target, ...) NPU_LOG_EVENT(::npu_utils::log::Level::Error, target, __VA_ARGS__)
#define NPU_WARN(target, ...) NPU_LOG_EVENT(::npu_utils::log::Level::Warn, target, __VA_ARGS__)
#define NPU_INFO(target, ...) NPU_LOG_EVENT(::npu_utils::log::Level::Info, target, __VA_ARGS__)
#define NPU_DEBUG(target, ...) NPU_LOG_EVENT(::npu_utils::log::Level::Debug, target, __VA_ARGS__)
#define NPU_TRACE(target, ...) NPU_LOG_EVENT(::npu_utils::log::Level::Trace, target, __VA_ARGS__)

// A span handle, disabled (and its fields not evaluated) when (level, target) is off:
// auto span = NPU_SPAN(level, target, name, fields...);
#define NPU_SPAN(level, target, ...)                                             \
  (::npu_utils::log::enabled((level), (target))                                  \
       ? ::npu_utils::log::make_span((level), (target), __VA_ARGS__)             \
       : ::npu_utils::log::Span())
