// Dispatch of log records, directive filters, spans and the built-in sinks.
#include "npu_utils/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdio>

#include "npu_utils/ascii.h"
#include "npu_utils/text.h"

namespace npu_utils::log {

// A live span: its data (fields may still be recorded) and the dispatcher it was opened on.
struct SpanState {
  // Guards the fields, times and entry count, which several threads may change at once. The id is
  // read without it, as it is set before the state is shared.
  std::mutex mu;
  SpanData data;
  // The span's close goes to the dispatcher that saw it open, even when another one is current by
  // then; this reference keeps it alive until that time.
  std::shared_ptr<const Dispatcher> dispatcher;
  // Busy and idle time: the span is busy while at least one Entered guard lives.
  std::size_t entered = 0;
  // Start of the stretch of busy or idle time now running. A new span begins idle.
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();

  // The steady clock is used for lengths of time because the system clock may be set back between
  // two readings.
  static std::uint64_t nanos_since(std::chrono::steady_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t).count());
  }
  // Only the first of several overlapping entries ends the idle stretch. If two threads enter at
  // 10 and 20 ns and leave at 30 and 40 ns, the span is busy for 30 ns, from 10 to 40, not for the
  // sum of 40.
  void enter() {
    std::lock_guard<std::mutex> lock(mu);
    if (entered++ == 0) {
      data.idle_ns += nanos_since(since);
      since = std::chrono::steady_clock::now();
    }
  }
  void exit() {
    std::lock_guard<std::mutex> lock(mu);
    // The test for zero comes first, since decrementing an unsigned zero would wrap. While another
    // guard lives, the busy stretch goes on.
    if (entered == 0 || --entered != 0) return;
    data.busy_ns += nanos_since(since);
    since = std::chrono::steady_clock::now();
  }

  // Copies under the lock, so that a field being recorded by another thread is never seen half
  // written. The stretch still running is not yet in the copied times.
  SpanData snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return data;
  }
};

namespace detail {
// The level of the most verbose dispatcher installed, kept by note_installed and note_removed; it
// starts at Off, as none is installed.
std::atomic<std::uint8_t> most_verbose_installed{static_cast<std::uint8_t>(LevelFilter::Off)};
}  // namespace detail

namespace {

// Set at most once and never cleared. A reader that gets a non-null pointer with an acquire load
// also sees g_global_holder filled, because the holder is written before the release store.
std::atomic<const Dispatcher*> g_global{nullptr};
std::once_flag g_global_once;
std::shared_ptr<const Dispatcher> g_global_holder;  // keeps the global dispatcher alive

// This thread's override of the global dispatcher; null means that the global one is used.
thread_local std::shared_ptr<const Dispatcher> t_scoped;
// The spans entered on this thread, outermost first. Each entry shares ownership, so a span closed
// while a guard still lives keeps a valid state here.
thread_local std::vector<std::shared_ptr<SpanState>> t_spans;

// Ids start at 1 because a parent id of 0 stands for no parent.
std::atomic<std::uint64_t> g_next_span_id{1};

// The dispatchers installed now (the global one and every thread's scoped ones), by level: the
// gate is the most verbose of them. Installing and ending a scoped dispatcher is rare (a thread's
// start, profiling turned on), so a lock keeps the counts and the gate in step.
std::mutex g_gate_mu;
// Counts are needed, not flags: two threads may have dispatchers of the same level, and the end of
// one must not lower the gate under the other.
std::uint32_t g_installed_at[static_cast<std::size_t>(LevelFilter::Trace) + 1] = {};  // guarded by g_gate_mu

// Raised before a dispatcher becomes visible, so that no check made after it passes it by.
void note_installed(LevelFilter max) {
  // Off lets nothing through and is not counted; note_removed skips it too, which keeps the counts
  // paired.
  if (max == LevelFilter::Off) return;
  const auto level = static_cast<std::uint8_t>(max);
  std::lock_guard<std::mutex> lock(g_gate_mu);
  ++g_installed_at[level];
  // The gate only rises here, so installing a quieter dispatcher leaves it alone.
  if (detail::most_verbose_installed.load(std::memory_order_relaxed) < level)
    detail::most_verbose_installed.store(level, std::memory_order_release);
}

// Lowered once a dispatcher no thread sees any more is gone, to the most verbose of those left.
void note_removed(LevelFilter max) {
  if (max == LevelFilter::Off) return;
  std::lock_guard<std::mutex> lock(g_gate_mu);
  // The level must be the one given to note_installed, or a count would wrap below zero.
  --g_installed_at[static_cast<std::uint8_t>(max)];
  // The search runs from Trace down to the first level still in use. If the only Debug dispatcher
  // goes and a Warn one is left, levels 5, 4 and 3 are empty and the gate becomes 2; with none
  // left it reaches 0, which is Off.
  std::uint8_t level = static_cast<std::uint8_t>(LevelFilter::Trace);
  while (level > 0 && g_installed_at[level] == 0) --level;
  detail::most_verbose_installed.store(level, std::memory_order_release);
}

LevelFilter level_of(const std::shared_ptr<const Dispatcher>& d) { return d ? d->max_level() : LevelFilter::Off; }

// Same choice as current_dispatcher, but the caller gets a share in the ownership and may keep the
// result after the scope has ended.
std::shared_ptr<const Dispatcher> current_shared() {
  if (t_scoped) return t_scoped;
  const Dispatcher* d = g_global.load(std::memory_order_acquire);
  // The holder is read only after the pointer was seen non-null; before that, another thread may
  // still be writing it.
  return d ? g_global_holder : nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// The lead byte gives the length, and each byte after it must have 10 as its top bits. E2 82 AC
// passes as one sequence of three; cut to two bytes it fails, since i + len passes the end.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Gives the first match or null. The pointer leads into the vector and is void once the vector
// grows or goes away.
const FieldValue* find_field(const std::vector<Field>& fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

void append_fields(std::string& out, const std::vector<Field>& fields, std::string_view sep) {
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out += sep;
    first = false;
    out += f.key;
    out += '=';
    out += field_value_text(f.value);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only by a value outside the enumeration.
  return "TRACE";
}

// Takes a name in any case or its single digit, so WARN and 2 both give Warn. The index is cast to
// the level, so the order of the names must stay that of LevelFilter.
std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  const std::string lower = ascii_lower(text);
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (lower == kNames[i] || lower == std::string(1, static_cast<char>('0' + i))) {
      return static_cast<LevelFilter>(i);
    }
  }
  return std::nullopt;
}

LevelFilter level_filter_from_number(std::uint32_t level) {
  // Numbers above 5 count as Trace, the most verbose level.
  return static_cast<LevelFilter>(std::min<std::uint32_t>(level, 5));
}

std::string field_value_text(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return npu_utils::quoted(x);
        } else {
          return npu_utils::display_string(x);
        }
      },
      v);
}

const FieldValue* SpanData::field(std::string_view key) const { return find_field(fields, key); }
const FieldValue* Event::field(std::string_view key) const { return find_field(fields, key); }

// ---- EnvFilter

// The namespaces of the components whose records carry targets, and the profiler's own target.
constexpr std::string_view kTargetRoots[] = {
    "npu_utils",  "npu_config",    "npu_isa",       "npu_alu", "npu_ir_common", "npu_ir",     "npu_onnx",
    "npu_compiler", "npu_executor", "npu_executor_common", "npu_quantizer", "npu_eval", "zul", "libnpu",
    "chrome_layer"};

// A directive matches by prefix, so the start of a root is known as well: npu_ covers many of
// them. Past a whole root only a nested name counts, so npu_onnx::x is known and npu_onnxx is not.
bool known_target(std::string_view target) {
  return std::any_of(std::begin(kTargetRoots), std::end(kTargetRoots), [&](std::string_view root) {
    return root.starts_with(target) || (target.starts_with(root) && target.substr(root.size()).starts_with("::"));
  });
}

// The empty prefix matches every target, so its directive sets the level of all that no longer
// prefix names.
bool EnvFilter::has_default_level() const {
  return std::any_of(directives_.begin(), directives_.end(), [](const Directive& d) { return d.prefix.empty(); });
}

// Reads a list such as warn,npu_onnx=debug. Items that do not parse are left out and go to
// invalid; targets that no known root fits still take effect but are also put in unknown. Either
// list may be null when the caller does not want it.
EnvFilter EnvFilter::parse(std::string_view directives, std::vector<std::string>* invalid,
                           std::vector<std::string>* unknown) {
  EnvFilter f;
  auto set = [&](std::string prefix, LevelFilter level) {
    if (unknown && !prefix.empty() && !known_target(prefix)) unknown->push_back(prefix);
    for (Directive& d : f.directives_) {
      // A prefix has one directive and the last one given wins: info,warn leaves warn.
      if (d.prefix == prefix) {
        d.level = level;
        return;
      }
    }
    f.directives_.push_back(Directive{std::move(prefix), level});
  };
  while (!directives.empty()) {
    std::size_t comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A lone word is tried as a level first, then as a target, which it opens fully at Trace.
      if (auto level = parse_level_filter(item)) {
        set("", *level);
      } else if (valid_target(item)) {
        set(std::string(item), LevelFilter::Trace);
      } else if (invalid) {
        invalid->emplace_back(item);
      }
      continue;
    }
    std::string_view target = trim(item.substr(0, eq));
    auto level = parse_level_filter(trim(item.substr(eq + 1)));
    if (level && valid_target(target)) {
      set(std::string(target), *level);
    } else if (invalid) {
      invalid->emplace_back(item);
    }
  }
  // With no usable directive, as for an empty text, errors alone pass.
  if (f.directives_.empty()) f.directives_.push_back(Directive{"", LevelFilter::Error});
  // Longest prefix first, so that enabled can stop at its first match. For info,npu_onnx=debug a
  // record of npu_onnx meets debug before the empty prefix with info. Prefixes of equal length
  // differ, so no target matches two of them.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
  for (const Directive& d : f.directives_) f.max_ = std::max(f.max_, d.level);
  return f;
}

// The first match decides, even when it refuses. Prefixes are compared by character: npu_ir=off
// also silences npu_ir_common unless a longer directive names that. A target without a match is
// off.
bool EnvFilter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    if (target.substr(0, d.prefix.size()) == d.prefix) return passes(level, d.level);
  }
  return false;
}

// ---- Sinks

std::string TextSink::format(const Event& event) {
  std::string line;
  std::string_view name = level_name(event.level);
  // Level names have at most five letters, so this never goes below zero; WARN gets one blank and
  // the columns line up.
  line.append(5 - name.size(), ' ');
  line += name;
  line += ' ';
  // Spans come outermost first, so a record inside two of them reads like outer{k=1}:inner:
  // target: message.
  for (const auto& span : event.spans) {
    line += span.name;
    if (!span.fields.empty()) {
      line += '{';
      append_fields(line, span.fields, " ");
      line += '}';
    }
    line += ':';
  }
  if (!event.spans.empty()) line += ' ';
  line += event.target;
  line += ": ";
  line += event.message;
  if (!event.fields.empty()) {
    line += ' ';
    append_fields(line, event.fields, " ");
  }
  return line;
}

void TextSink::on_event(const Event& event) {
  using namespace std::chrono;
  // The date by arithmetic, not gmtime_r: glibc's takes a lock of its own, which a child of fork
  // finds held when another thread of the parent was inside it, and its first line waited for ever.
  const sys_days day = floor<days>(event.time);
  const year_month_day ymd{day};
  // The time since midnight, cut to microseconds. As the day was rounded down, it is not negative
  // even for times before 1970.
  const hh_mm_ss<microseconds> clock{duration_cast<microseconds>(event.time - day)};
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%06ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                static_cast<long>(clock.seconds().count()), static_cast<long>(clock.subseconds().count()));
  // The whole line is made before the lock is taken, so the stream is held for the write alone.
  std::string line = std::string(stamp) + " " + format(event) + "\n";
  // Under the stream's own lock, which a child of fork starts with free: a mutex of ours held by
  // another thread at the fork stayed held in the child, whose first line then waited for ever.
  flockfile(out_);
  std::fwrite(line.data(), 1, line.size(), out_);
  // Once flushed, the line is no longer in the stream's buffer, where a fork would copy it and
  // both processes could print it.
  std::fflush(out_);
  funlockfile(out_);
}

void CaptureSink::on_event(const Event& event) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(event);
}

// Nothing is kept at the opening, since the close brings the span's final fields and times.
void CaptureSink::on_span_open(const SpanData&) {}

void CaptureSink::on_span_close(const SpanData& span) {
  std::lock_guard<std::mutex> lock(mu_);
  closed_.push_back(span);
}

// Returns a copy, as other threads may add events once the lock is released.
std::vector<Event> CaptureSink::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<SpanData> CaptureSink::closed_spans() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::vector<std::string> CaptureSink::messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const Event& e : events_) out.push_back(e.message);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
  closed_.clear();
}

// ---- Dispatch

Dispatcher& Dispatcher::add(std::shared_ptr<const Filter> filter, std::shared_ptr<Sink> sink) {
  // Layers must be added before the dispatcher is installed: its maximum level is counted at that
  // moment, and a later rise would not reach the gate.
  max_ = std::max(max_, filter->max_level());
  layers_.push_back(Layer{std::move(filter), std::move(sink)});
  return *this;
}

// True when one layer wants the record; the others may still refuse it, which is why dispatching
// asks each filter again.
bool Dispatcher::enabled(Level level, std::string_view target) const {
  return std::any_of(layers_.begin(), layers_.end(),
                     [&](const Layer& l) { return l.filter->enabled(level, target); });
}

void Dispatcher::dispatch_event(const Event& event) const {
  for (const Layer& l : layers_) {
    if (l.filter->enabled(event.level, event.target)) l.sink->on_event(event);
  }
}

void Dispatcher::dispatch_span_open(const SpanData& span) const {
  for (const Layer& l : layers_) {
    if (l.filter->enabled(span.level, span.target)) l.sink->on_span_open(span);
  }
}

// Asks with the same level and target as at the opening, so a filter whose answers do not change
// shows its sink both ends of a span or neither.
void Dispatcher::dispatch_span_close(const SpanData& span) const {
  for (const Layer& l : layers_) {
    if (l.filter->enabled(span.level, span.target)) l.sink->on_span_close(span);
  }
}

// The first call wins for the life of the process. Later ones change nothing and return false, and
// one with a null dispatcher uses up the chance as well.
bool set_global_default(std::shared_ptr<const Dispatcher> dispatcher) {
  bool installed = false;
  std::call_once(g_global_once, [&] {
    g_global_holder = std::move(dispatcher);
    note_installed(level_of(g_global_holder));
    // Comes last: the holder must be filled and the gate raised before another thread can find the
    // dispatcher.
    g_global.store(g_global_holder.get(), std::memory_order_release);
    installed = true;
  });
  return installed;
}

// Saves the thread's present override and takes its place. The level is kept as well, so that the
// destructor takes back exactly what was counted here.
ScopedDefault::ScopedDefault(std::shared_ptr<const Dispatcher> dispatcher)
    : previous_(std::move(t_scoped)), level_(level_of(dispatcher)) {
  note_installed(level_);
  t_scoped = std::move(dispatcher);
}

// Has to run on the thread that made the object, and nested scopes must end in reverse order,
// since each puts back the override it found.
ScopedDefault::~ScopedDefault() {
  t_scoped = std::move(previous_);
  // Follows the restore, so the gate does not drop while this thread still uses the dispatcher.
  note_removed(level_);
}

std::shared_ptr<const Dispatcher> capture_current_dispatcher() { return current_shared(); }

// Leaves the reference count alone. The pointer to a scoped dispatcher is good only while its
// scope lasts.
const Dispatcher* current_dispatcher() {
  if (t_scoped) return t_scoped.get();
  return g_global.load(std::memory_order_acquire);
}

// Makes the event without testing the level; the filters do that at dispatch. With no dispatcher
// the message is dropped.
void emit_fields(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  const Dispatcher* d = current_dispatcher();
  if (d == nullptr) return;
  Event e;
  e.level = level;
  e.target = std::string(target);
  e.message = std::move(message);
  e.fields = std::move(fields);
  e.time = std::chrono::system_clock::now();
  e.spans.reserve(t_spans.size());
  // The spans are copied as they stand now, so fields recorded later do not show in this event.
  for (const auto& span : t_spans) e.spans.push_back(span->snapshot());
  d->dispatch_event(e);
}

// ---- Spans

std::string enclosing_scope(std::string_view f) {
  // The qualified name ends at the parameter list's "(" (the first one outside "<...>"); the
  // return type, when there is one, ends at the last blank before it outside "<...>".
  int depth = 0;
  std::size_t open = std::string_view::npos, start = 0;
  for (std::size_t i = 0; i < f.size() && open == std::string_view::npos; ++i) {
    const char c = f[i];
    // Blanks and parentheses inside template arguments do not count: in std::map<int, int>
    // a::f(int) the name starts after the blank that follows the closing bracket.
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (depth == 0 && c == ' ') start = i + 1;
    else if (depth == 0 && c == '(') open = i;
  }
  if (open == std::string_view::npos || open < start) return {};
  // For void a::B::run(int) start is 5 and open is 14, which leaves a::B::run; the loop below cuts
  // it at the last :: outside brackets and returns a::B.
  const std::string_view qualified = f.substr(start, open - start);
  depth = 0;
  // Stops at index 1, because the body also reads the character before i.
  for (std::size_t i = qualified.size(); i-- > 1;) {
    if (qualified[i] == '>') ++depth;
    else if (qualified[i] == '<' && depth > 0) --depth;
    else if (depth == 0 && qualified[i] == ':' && qualified[i - 1] == ':') return std::string(qualified.substr(0, i - 1));
  }
  // A function outside any namespace or class has no scope to name.
  return {};
}

// A span that no layer wants keeps a null state, and its other methods then do nothing.
Span::Span(Level level, std::string_view target, SpanName site, std::vector<Field> fields) {
  const std::string_view name = site.name;
  std::shared_ptr<const Dispatcher> d = current_shared();
  // The maximum level is compared first, which spares asking each layer about spans that are too
  // verbose for all.
  if (!d || !passes(level, d->max_level()) || !d->enabled(level, target)) return;
  auto state = std::make_shared<SpanState>();
  SpanData& data = state->data;
  data.id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  // The parent is the innermost span entered on this thread; one that is open but not entered does
  // not count.
  data.parent_id = t_spans.empty() ? 0 : t_spans.back()->data.id;  // ids never change
  data.level = level;
  data.target = std::string(target);
  data.name = std::string(name);
  data.fields = std::move(fields);
  data.file = site.location.file_name();
  data.module_path = enclosing_scope(site.location.function_name());
  data.line = site.location.line();
  data.start = std::chrono::system_clock::now();
  // Sent before the state is stored: if a sink throws, no span exists and no close follows. No
  // other thread knows the data yet, so no lock is needed.
  d->dispatch_span_open(data);
  state->dispatcher = std::move(d);
  state_ = std::move(state);
}

Span::~Span() { close(); }

// The source is left without a state, so the close is sent once, by the new owner.
Span::Span(Span&& o) noexcept : state_(std::move(o.state_)) {}

Span& Span::operator=(Span&& o) noexcept {
  if (this != &o) {
    // The span held until now is closed first, or its end would never reach the sinks.
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

// A known key gets the new value and keeps its place; a new key goes to the end. Sinks see it in
// later events and at the close.
void Span::record(Field field) {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  for (Field& f : state_->data.fields) {
    if (f.key == field.key) {
      f.value = std::move(field.value);
      return;
    }
  }
  state_->data.fields.push_back(std::move(field));
}

// May be called more than once, as the state is dropped at the end and a null state returns at
// once.
void Span::close() {
  if (!state_) return;
  SpanData data;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->data.end = std::chrono::system_clock::now();
    // The time since the last change of state: idle when no thread is in the span.
    (state_->entered == 0 ? state_->data.idle_ns : state_->data.busy_ns) += SpanState::nanos_since(state_->since);
    // A guard may outlive the close; its later exit then counts only the time from here.
    state_->since = std::chrono::steady_clock::now();
    // The sinks get a copy after the lock is released. A sink that logs while this span is entered
    // would otherwise wait for itself in snapshot.
    data = state_->data;
  }
  // A sink failure must not escape a destructor.
  try {
    state_->dispatcher->dispatch_span_close(data);
  } catch (...) {
  }
  // Gives up only this share; guards still alive keep the state until they end.
  state_.reset();
}

// Entering a span that is not recorded leaves the guard empty, and its destructor then does
// nothing.
Span::Entered::Entered(std::shared_ptr<SpanState> state) : state_(std::move(state)) {
  if (!state_) return;
  state_->enter();
  t_spans.push_back(state_);
}

Span::Entered::~Entered() {
  if (!state_) return;
  state_->exit();
  // Searched from the innermost end because guards may end out of order. A span entered twice is
  // listed twice, and only its innermost entry goes.
  for (auto it = t_spans.rbegin(); it != t_spans.rend(); ++it) {
    if (*it == state_) {
      // The base of a reverse iterator lies one past its element, so the next one's base is the
      // element itself.
      t_spans.erase(std::next(it).base());
      break;
    }
  }
}

// ---- Set-up

namespace {
// Names on standard error, once per process each, the directives' targets that no record carries:
// a word meant as a level ("verbose") that is read as a target silences what it meant to open.
void warn_unknown_targets(const std::vector<std::string>& unknown, bool has_default_level) {
  // Guards the list of names and is held while printing, so two threads cannot both warn about one
  // target.
  static std::mutex mu;
  static std::vector<std::string> warned;
  std::lock_guard<std::mutex> lock(mu);
  for (const std::string& target : unknown) {
    if (std::find(warned.begin(), warned.end(), target) != warned.end()) continue;
    warned.push_back(target);
    std::fprintf(stderr,
                 "warning: %s names `%s`, which is neither a level (off, error, warn, info, debug, trace) nor a "
                 "target of this library's records%s: give a level (%s=debug) or a target with one "
                 "(%s=warn,npu_onnx=debug)\n",
                 kFilterVariable, escaped(target, '`').c_str(),
                 has_default_level ? "" : ", and with no level given every other target is off, errors too",
                 kFilterVariable, kFilterVariable);
  }
}
}  // namespace

// Null when the variable is unset or not UTF-8, which leaves the choice to the caller. A variable
// set to an empty text still gives a filter, one for errors only. The environment is read and
// parsed anew at each call.
std::shared_ptr<const EnvFilter> env_filter(bool report) {
  const char* value = std::getenv(kFilterVariable);
  if (value == nullptr || !valid_utf8(value)) return nullptr;
  std::vector<std::string> invalid, unknown;
  // Invalid directives are gathered only when a report is asked for; unknown targets are always
  // gathered, as their warning is printed once.
  auto filter = std::make_shared<EnvFilter>(EnvFilter::parse(value, report ? &invalid : nullptr, &unknown));
  for (const std::string& d : invalid) {
    std::fprintf(stderr, "warning: ignoring invalid %s directive `%s`\n", kFilterVariable, d.c_str());
  }
  warn_unknown_targets(unknown, filter->has_default_level());
  return filter;
}

std::shared_ptr<const Filter> filter_from_env(LevelFilter fallback) {
  if (std::shared_ptr<const EnvFilter> filter = env_filter(true)) return filter;
  return std::make_shared<MaxLevelFilter>(fallback);
}

// Without a usable variable everything is enabled here, unlike filter_from_env, which then takes
// the fallback level.
bool env_enabled(Level level, std::string_view target) {
  const std::shared_ptr<const EnvFilter> filter = env_filter();
  return !filter || filter->enabled(level, target);
}

// Returns false when a global dispatcher was already installed; the new one is then dropped.
bool init(LevelFilter fallback, std::FILE* out, std::string_view excluded_target) {
  std::shared_ptr<const Filter> filter = filter_from_env(fallback);
  if (!excluded_target.empty()) {
    // Wraps the chosen filter, so the exclusion applies whether it came from the environment or
    // from the fallback.
    filter = std::make_shared<ExcludeTargetFilter>(std::move(filter), std::string(excluded_target));
  }
  return set_global_default(std::make_shared<Dispatcher>(std::move(filter), std::make_shared<TextSink>(out)));
}

}  // namespace npu_utils::log
