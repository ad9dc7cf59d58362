// The process-wide stop of ONNX Runtime runs: the request, the runs under way and their watcher.
#include "npu_onnx/run_stop.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "npu_onnx/ort.h"
#include "npu_utils/log.h"

namespace npu_onnx::ort {
namespace {

// Non-null while a stop is asked for. Lock-free, so that a signal handler may set it.
std::atomic<RunStopRaise> stop_raise{nullptr};
static_assert(std::atomic<RunStopRaise>::is_always_lock_free);

// How often the watcher looks for a stop while runs are under way: well within the second a stop
// has, and nothing beside a run's own cost.
constexpr std::chrono::milliseconds kTick{20};

struct Watcher {
  struct Entry {
    OrtRunOptions* options;
    std::size_t runs;  // under way with these options
    bool terminated;   // their terminate flag set by the stop
  };
  std::mutex lock;
  std::condition_variable busy;
  std::vector<Entry> entries;
  bool started = false;
  // Waiting for a run rather than ticking: only then does a run wake it. A host run makes
  // thousands of short calls a second, and a wake-up at each one cost a system call and, on the
  // same core, two switches of thread, more than a small call itself.
  bool idle = false;

  std::vector<Entry>::iterator find(OrtRunOptions* options) {
    return std::ranges::find(entries, options, &Entry::options);
  }
};

// Never destroyed: the watcher thread may outlive the static objects at exit. Null until the first
// run, and again in a child of fork.
std::atomic<Watcher*> current{nullptr};

// A child of fork has no watcher thread, yet the copied state says one was started, lists the
// runs of threads it does not have, and may hold a lock or a wait of theirs: the child's first run
// makes a watcher of its own (the copy is left as it is: nothing in the child could end its use).
void watch_anew_in_child() noexcept { current.store(nullptr, std::memory_order_relaxed); }

Watcher& watcher() {
  static const int registered = ::pthread_atfork(nullptr, nullptr, &watch_anew_in_child);
  (void)registered;
  Watcher* w = current.load(std::memory_order_acquire);
  if (w != nullptr) return *w;
  auto* made = new Watcher;
  if (current.compare_exchange_strong(w, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread's first run made it meanwhile
  return *w;
}

void set_terminate(OrtRunOptions* options, bool on) {
  const OrtApi& a = api();
  if (OrtStatus* status = on ? a.RunOptionsSetTerminate(options) : a.RunOptionsUnsetTerminate(options)) {
    a.ReleaseStatus(status);
  }
}

void watch(Watcher& w) {
  std::unique_lock<std::mutex> g(w.lock);
  for (;;) {
    w.idle = true;
    w.busy.wait(g, [&] { return !w.entries.empty(); });
    w.idle = false;
    // Ticks until a tick finds no run under way: runs that start meanwhile are seen at the next.
    do {
      w.busy.wait_for(g, kTick);
      if (!run_stop_requested()) continue;
      for (Watcher::Entry& e : w.entries) {
        if (e.terminated) continue;
        set_terminate(e.options, true);
        e.terminated = true;
      }
    } while (!w.entries.empty());
  }
}

// Options for a run given none: ONNX Runtime's defaults, one set per thread so that no other
// thread's run shares their terminate flag.
OrtRunOptions* thread_options() {
  thread_local const UniqueRunOptions own = [] {
    OrtRunOptions* raw = nullptr;
    check(api().CreateRunOptions(&raw));
    return UniqueRunOptions(raw);
  }();
  return own.get();
}

}  // namespace

void request_run_stop(RunStopRaise raise) noexcept { stop_raise.store(raise, std::memory_order_release); }
void clear_run_stop() noexcept { stop_raise.store(nullptr, std::memory_order_release); }
bool run_stop_requested() noexcept { return stop_raise.load(std::memory_order_acquire) != nullptr; }

// The API takes the options as const for a run; their terminate flag is what this class sets.
StoppableRun::StoppableRun(const OrtRunOptions* given)
    : options_(given ? const_cast<OrtRunOptions*>(given) : thread_options()) {
  if (const RunStopRaise raise = stop_raise.load(std::memory_order_acquire)) raise();
  // A stop asked for from here on ends this run through its terminate flag, which the watcher sets
  // for every run registered below: a caller that waits for this line knows its stop reaches a run
  // under way. Written before the registration, so that a failure to write leaves none behind.
  NPU_TRACE(kRunStopTarget, "an ONNX Runtime run is under way: a stop now ends it");
  Watcher& w = watcher();
  const std::lock_guard<std::mutex> g(w.lock);
  if (!w.started) {
    std::thread([&w] { watch(w); }).detach();
    w.started = true;
  }
  const auto at = w.find(options_);
  if (at == w.entries.end()) {
    w.entries.push_back({options_, 1, false});
    if (w.idle) w.busy.notify_one();
    return;
  }
  ++at->runs;
  // Options a stop, taken back since, ended another run with, which is still ending.
  if (at->terminated && !run_stop_requested()) {
    set_terminate(options_, false);
    at->terminated = false;
  }
}

std::size_t runs_under_way() noexcept {
  Watcher* const w = current.load(std::memory_order_acquire);
  if (w == nullptr) return 0;
  const std::lock_guard<std::mutex> g(w->lock);
  std::size_t runs = 0;
  for (const Watcher::Entry& e : w->entries) runs += e.runs;
  return runs;
}

StoppableRun::~StoppableRun() {
  // The one the constructor registered with (a fork since gives no child this run's thread).
  Watcher* const made = current.load(std::memory_order_acquire);
  if (made == nullptr) return;
  Watcher& w = *made;
  const std::lock_guard<std::mutex> g(w.lock);
  const auto at = w.find(options_);
  if (at == w.entries.end() || --at->runs > 0) return;
  if (at->terminated) set_terminate(options_, false);
  w.entries.erase(at);
}

OrtStatus* StoppableRun::finish(OrtStatus* status) const {
  if (status == nullptr) return nullptr;
  const RunStopRaise raise = stop_raise.load(std::memory_order_acquire);
  if (raise == nullptr) return status;
  api().ReleaseStatus(status);
  raise();
  return nullptr;
}

}  // namespace npu_onnx::ort
