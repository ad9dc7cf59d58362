// The shared data-parallel pool on oneTBB.
#include "npu_utils/parallel.h"

#include <malloc.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "npu_utils/few_on_stack.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/log.h"

// A ThreadSanitizer build compiles this unit without the instrumentation and defines
// NPU_PARALLEL_TSAN (npu-utils/CMakeLists.txt).
#ifdef NPU_PARALLEL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace npu_utils::parallel {
namespace {

// oneTBB is not built with ThreadSanitizer, so the order its own handovers give is invisible to
// it: what the caller wrote before a piece starts, and what every piece wrote before the call
// returns. Without that order each piece run on a worker looked like a race with the caller's
// frame. In that build these calls state the two handovers to it; elsewhere they are nothing.
class Handover {
 public:
  // On the caller, before any piece is handed out.
  Handover() { start(); }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
  // On the caller as it leaves, also when a piece's failure is rethrown.
  ~Handover() { joined(); }
  // On the caller, before it hands out more pieces.
  void start() { release(&start_); }
  // On whichever thread runs a piece: the piece sees the caller's writes, and the caller, once
  // joined, the piece's (also when it throws).
  template <class Body>
  void run_piece(Body&& body) {
    acquire(&start_);
    struct Done {
      char* end;
      ~Done() { release(end); }
    } done{&end_};
    body();
  }
  // On the caller, once every piece is done.
  void joined() { acquire(&end_); }

 private:
#ifdef NPU_PARALLEL_TSAN
  static void release(char* at) { __tsan_release(at); }
  static void acquire(char* at) { __tsan_acquire(at); }
#else
  static void release(char*) {}
  static void acquire(char*) {}
#endif
  char start_ = 0;
  char end_ = 0;
};

// The pool's workers that have taken a piece and whose thread has not ended: the workers that
// start_pool need not gather again.
std::atomic<std::size_t> live_workers{0};

// Names a pool worker "npu-pool" the first time it takes a piece, so that a thread listing (top,
// a debugger, a test counting the threads a run leaves) tells the pool's long-lived workers from
// threads that come and go. Workers never take an arena's slot 0, which is kept for the thread
// that entered it.
void name_pool_worker() {
  struct Seen {
    bool worker = false;
    ~Seen() {
      if (worker) live_workers.fetch_sub(1);
    }
  };
  thread_local bool seen = false;
  if (seen) return;
  seen = true;
  if (tbb::this_task_arena::current_thread_index() > 0) {
    pthread_setname_np(pthread_self(), "npu-pool");
    thread_local Seen counted;
    counted.worker = true;
    live_workers.fetch_add(1);
  }
}

// The threads the pool may use as prepare_pool capped it for the address-space limit (0: no cap).
std::atomic<std::size_t> capped_threads{0};
// The control that caps oneTBB's workers for the limit last prepared for (null: none). Replaced when
// the limit changes, so that a limit raised again gives the pool its workers back: oneTBB keeps to
// the smallest of the controls alive, and an arena waiting for workers past it waited in vain.
// Workers outlive a control: one dropped or raised starts no thread and ends none.
tbb::global_control* cap_control = nullptr;
// The arena that keeps the workers started for the limit alive (null before a start).
tbb::task_arena* kept_arena = nullptr;

constexpr std::string_view kTarget = "npu_utils::parallel";

void cap_pool(std::size_t threads) {
  tbb::global_control* const before = cap_control;
  cap_control = threads > 0 ? new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads) : nullptr;
  delete before;
  capped_threads = threads;
}

void start_pool() {
  const std::optional<HostMemory> room = address_space_room();
  if (!room) return;
  // A thread's first allocation makes it an arena that reserves 64 MiB of the limit (and twice that
  // while it is aligned): one for every 512 MiB of room, so that most of the room stays for data.
  constexpr std::uint64_t kArena = std::uint64_t{64} << 20;
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<std::uint64_t>(room->bytes / (8 * kArena), 1, 8)));
  // A worker's stack, its guard page and its thread-local data, out of a quarter of the room.
  const std::uint64_t per_worker =
      static_cast<std::uint64_t>(tbb::global_control::active_value(tbb::global_control::thread_stack_size)) +
      (std::uint64_t{1} << 20);
  const auto most = static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1));
  const std::size_t threads = static_cast<std::size_t>(
      std::min<std::uint64_t>(most, 1 + room->bytes / 4 / std::max<std::uint64_t>(per_worker, 1)));
  // Kept until the limit changes (the workers stay: they are not started anew).
  cap_pool(threads < most ? threads : 0);
  if (threads < most) {
    NPU_INFO(kTarget, "the pool runs on " + std::to_string(threads) + " of the " + std::to_string(most) +
                          " threads the processor gives: " + room->source + " leaves room for the stacks of " +
                          std::to_string(threads - 1) + " workers in a quarter of it");
  }
  // Only the workers oneTBB may give can come (a control of the caller's own may allow fewer), and
  // those that took a piece before are there already.
  const std::size_t allowed = std::min(
      threads, std::max<std::size_t>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), 1));
  if (allowed < threads) {
    NPU_INFO(kTarget, "the pool runs on " + std::to_string(allowed) + " of the " + std::to_string(threads) +
                          " threads the address-space limit leaves room for: a oneTBB control of this process caps it");
  }
  if (allowed < 2 || live_workers.load() + 1 >= allowed) return;
  try {
    // An initialized arena keeps the scheduler, and so its workers, alive; it takes the place of
    // the one kept for an earlier limit.
    auto* kept = new tbb::task_arena(static_cast<int>(allowed));
    kept->initialize();
    delete std::exchange(kept_arena, kept);
    // Each piece holds its thread until every piece has one, so that every worker is started now,
    // with its thread-local data (this library's and the C++ runtime's) in place; should some not
    // come, the pool goes on with those that did.
    std::atomic<std::size_t> arrived{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    kept->execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, allowed, 1),
          [&](const tbb::blocked_range<std::size_t>&) {
            name_pool_worker();
            (void)std::uncaught_exceptions();
            arrived.fetch_add(1);
            while (arrived.load() < allowed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
          },
          tbb::simple_partitioner());
    });
    if (arrived.load() < allowed) {
      NPU_WARN(kTarget, "the pool started " + std::to_string(live_workers.load()) + " of its " +
                            std::to_string(allowed - 1) +
                            " workers in 2 s: the others could not start (room for their stacks) or are busy "
                            "elsewhere; it goes on with those");
    }
  } catch (...) {
    // Fewer workers started: the pool runs with those.
  }
}

// The address-space limit the pool was last prepared for (RLIM_INFINITY: none), and 0 before.
std::atomic<std::uint64_t> prepared_for{0};
std::mutex preparing;
std::atomic<std::uint64_t> limit_reads{0};

// The pool as prepared, or prepared now if it never was: a loop's own entry (parallel_for,
// worker_count) reads no limit, since a planned run enters hundreds of loops and the limit can
// change only by a call of the process's own (setrlimit), which the entries that start a piece of
// work see (prepare_pool).
void prepared_pool() {
  if (prepared_for.load(std::memory_order_acquire) == 0) prepare_pool();
}

// A thread's range is cut into this many chunks at most (each at least a unit): enough that a
// thread slowed by a core it shares gives most of its range away, few enough that on quiet cores
// a loop's claims stay a handful a thread.
constexpr std::size_t kChunksPerRange = 4;

// Chunks taken from another thread's range, in this process.
std::atomic<std::uint64_t> taken_over{0};

// a * b / c without overflow (a <= c).
std::size_t scaled(std::size_t a, std::size_t b, std::size_t c) {
  __extension__ using Wide = unsigned __int128;
  return static_cast<std::size_t>(static_cast<Wide>(a) * b / c);
}

// The chunks of range t when `units` units are spread over `owners` ranges as evenly as they go.
std::size_t chunks_of(std::size_t units, std::size_t owners, std::size_t t) {
  return std::min(kChunksPerRange, scaled(t + 1, units, owners) - scaled(t, units, owners));
}

// The claims on one range in one word: the low half the next chunk from the front (its own
// thread's), the high half one past the last chunk left (the others take from there), so that
// one compare-and-swap claims a chunk and no chunk goes to two threads.
constexpr std::uint64_t pack_claims(std::uint32_t front, std::uint32_t back) {
  return (std::uint64_t{back} << 32) | front;
}

bool claim_front(std::atomic<std::uint64_t>& claims, std::size_t& chunk) {
  std::uint64_t now = claims.load(std::memory_order_relaxed);
  for (;;) {
    const auto front = static_cast<std::uint32_t>(now), back = static_cast<std::uint32_t>(now >> 32);
    if (front >= back) return false;
    if (claims.compare_exchange_weak(now, pack_claims(front + 1, back), std::memory_order_relaxed)) {
      chunk = front;
      return true;
    }
  }
}

bool claim_back(std::atomic<std::uint64_t>& claims, std::size_t& chunk) {
  std::uint64_t now = claims.load(std::memory_order_relaxed);
  for (;;) {
    const auto front = static_cast<std::uint32_t>(now), back = static_cast<std::uint32_t>(now >> 32);
    if (front >= back) return false;
    if (claims.compare_exchange_weak(now, pack_claims(front, back - 1), std::memory_order_relaxed)) {
      chunk = back - 1;
      return true;
    }
  }
}

}  // namespace

void prepare_pool() {
  // A limit set after the first use (setrlimit in the process) prepares the pool again, for it.
  struct rlimit limit {};
  limit_reads.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t now = ::getrlimit(RLIMIT_AS, &limit) == 0 ? std::uint64_t(limit.rlim_cur) : RLIM_INFINITY;
  if (prepared_for.load() == now) return;
  std::lock_guard<std::mutex> g(preparing);
  if (prepared_for.load() == now) return;
  if (now != RLIM_INFINITY) {
    start_pool();
  } else if (prepared_for.load() != 0) {
    // The limit was lifted: the pool takes every worker again.
    cap_pool(0);
  }
  prepared_for = now;
}

std::uint64_t pool_limit_reads() { return limit_reads.load(std::memory_order_relaxed); }

std::uint64_t chunks_taken_over() { return taken_over.load(std::memory_order_relaxed); }

void parallel_for(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  // One piece, or one worker to run them all: no pool tasks at all.
  if (n <= grain || worker_count() < 2) {
    body(0, n);
    return;
  }
  // Each thread of the context owns one range of consecutive units (a unit at least `grain` long)
  // and takes its chunks front to back: a loop pays for one hand-out a thread rather than for many
  // steals (a run of the backbone enters some twenty loops of tens of microseconds each on four
  // workers), and the same thread writes the same part of a planned run's tensors from run to
  // run, its lines in its own cache. A thread done with its own takes the chunks left at the back
  // of the others' ranges, so that a thread slowed by a core it shares gives its tail away rather
  // than holding up the loop. The cuts depend on n, the grain and the worker count alone.
  const std::size_t units = n / grain;
  const std::size_t owners = std::min(worker_count(), units);
  FewOnStack<std::atomic<std::uint64_t>, 64> claims(owners);
  for (std::size_t t = 0; t < owners; ++t) {
    claims[t].store(pack_claims(0, static_cast<std::uint32_t>(chunks_of(units, owners, t))), std::memory_order_relaxed);
  }
  const auto run_chunk = [&](std::size_t t, std::size_t chunk) {
    const std::size_t first = scaled(t, units, owners);
    const std::size_t in_range = scaled(t + 1, units, owners) - first;
    const std::size_t chunks = chunks_of(units, owners, t);
    const std::size_t begin = first + scaled(chunk, in_range, chunks);
    const std::size_t end = first + scaled(chunk + 1, in_range, chunks);
    body(scaled(begin, n, units), scaled(end, n, units));
  };
  std::atomic<bool> failed{false};
  Handover handover;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, owners, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        name_pool_worker();
        handover.run_piece([&] {
          try {
            std::size_t chunk = 0;
            for (std::size_t t = r.begin(); t < r.end(); ++t) {
              while (!failed.load(std::memory_order_relaxed) && claim_front(claims[t], chunk)) run_chunk(t, chunk);
            }
            // The others' tails, the next range first.
            for (std::size_t k = 0; k + r.size() < owners; ++k) {
              const std::size_t t = (r.end() + k) % owners;
              while (!failed.load(std::memory_order_relaxed) && claim_back(claims[t], chunk)) {
                taken_over.fetch_add(1, std::memory_order_relaxed);
                run_chunk(t, chunk);
              }
            }
          } catch (...) {
            // No further chunk starts; oneTBB rethrows the first failure on the caller.
            failed.store(true, std::memory_order_relaxed);
            throw;
          }
        });
      },
      tbb::static_partitioner());
}

void run_each(std::size_t n, FunctionRef<void(std::size_t)> item) {
  if (n == 0) return;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex lock;
  std::exception_ptr failure;
  std::size_t failed_at = n;
  // One drawing loop per worker: each takes the next item until none is left, so a slow item never
  // holds back the items behind it.
  const std::size_t loops = std::min(n, worker_count());
  parallel_for(loops, 1, [&](std::size_t, std::size_t) {
    while (!failed.load(std::memory_order_acquire)) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      try {
        item(i);
      } catch (...) {
        const std::lock_guard<std::mutex> guard(lock);
        if (i < failed_at) {
          failed_at = i;
          failure = std::current_exception();
        }
        failed.store(true, std::memory_order_release);
      }
    }
  });
  if (failure) std::rethrow_exception(failure);
}

void parallel_invoke(const std::function<void()>& first, const std::function<void()>& second) {
  prepare_pool();
  if (worker_count() < 2) {
    std::exception_ptr failure;
    try {
      first();
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      second();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    return;
  }
  std::exception_ptr second_failure;
  Handover handover;
  tbb::task_group group;
  group.run([&] {
    name_pool_worker();
    handover.run_piece([&] {
      try {
        second();
      } catch (...) {
        second_failure = std::current_exception();
      }
    });
  });
  std::exception_ptr failure;
  try {
    first();
  } catch (...) {
    failure = std::current_exception();
  }
  // `second` reads the caller's frame: it is waited for even when `first` failed. Should no worker
  // have taken it yet, this thread runs it here.
  group.wait();
  handover.joined();
  if (failure) std::rethrow_exception(failure);
  if (second_failure) std::rethrow_exception(second_failure);
}

struct TaskGroup::Impl {
  Handover handover;
  tbb::task_group group;
};

TaskGroup::TaskGroup() : impl_((prepare_pool(), std::make_unique<Impl>())) {}

TaskGroup::~TaskGroup() {
  try {
    wait();
  } catch (...) {
  }
}

void TaskGroup::run(std::function<void()> task) {
  auto piece = [impl = impl_.get(), task = std::move(task)] {
    name_pool_worker();
    impl->handover.run_piece(task);
  };
  impl_->handover.start();
  impl_->group.run(std::move(piece));
}

void TaskGroup::wait() {
  impl_->group.wait();
  impl_->handover.joined();
}

namespace {
// f in an arena of `slots` whose loops cut as for that many workers, `kept` of them (the caller's
// among them) kept for application threads, which no worker joins.
void in_arena(std::size_t slots, std::size_t kept, const std::function<void()>& f) {
  prepare_pool();
  tbb::task_arena arena(static_cast<int>(slots), static_cast<unsigned>(kept));
  arena.execute(f);
}
}  // namespace

void with_workers(std::size_t workers, const std::function<void()>& f) {
  const std::size_t slots = std::max<std::size_t>(workers, 1);
  // More slots than the process may run (a test's four workers on two cores) keep their loops'
  // cuts; the slots past the limit stay kept for callers, so that oneTBB is asked for no worker
  // it cannot give (it would cut the request itself, printing a warning past our log).
  const auto allowed = std::max<std::size_t>(
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), 1);
  in_arena(slots, slots > allowed ? slots - allowed + 1 : 1, f);
}

void with_pieces_on_caller(std::size_t workers, const std::function<void()>& f) {
  const std::size_t slots = std::max<std::size_t>(workers, 1);
  in_arena(slots, slots, f);
}

namespace {
std::atomic<std::uint64_t> called{0};
}  // namespace

void call_workers() {
  const std::size_t threads = worker_count();
  if (threads < 2 || tbb::this_task_arena::current_thread_index() > 0) return;
  called.fetch_add(1, std::memory_order_relaxed);
  // One empty task per worker: each wakes one, who takes it and stays to look for the loop's
  // pieces a while. The tasks come from the thread's pool of tasks, so that a run's steady state
  // still allocates nothing.
  for (std::size_t i = 1; i < threads; ++i) tbb::this_task_arena::enqueue([] {});
}

std::uint64_t workers_called() { return called.load(std::memory_order_relaxed); }

std::size_t worker_count() {
  prepared_pool();
  const auto threads = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
  const std::size_t cap = capped_threads.load();
  return cap > 0 ? std::min(threads, cap) : threads;
}

}  // namespace npu_utils::parallel
