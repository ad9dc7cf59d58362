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
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "npu_utils/host_memory.h"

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

// Names a pool worker "npu-pool" the first time it takes a piece, so that a thread listing (top,
// a debugger, a test counting the threads a run leaves) tells the pool's long-lived workers from
// threads that come and go. Workers never take an arena's slot 0, which is kept for the thread
// that entered it.
void name_pool_worker() {
  thread_local bool seen = false;
  if (seen) return;
  seen = true;
  if (tbb::this_task_arena::current_thread_index() > 0) pthread_setname_np(pthread_self(), "npu-pool");
}

// The threads the pool may use once prepare_pool capped it for an address-space limit (0: no cap).
std::atomic<std::size_t> capped_threads{0};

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
  // Kept for the process's life (never destroyed: the workers must not go and be started anew).
  if (threads < most) new tbb::global_control(tbb::global_control::max_allowed_parallelism, threads);
  // Controls made for an earlier limit still hold: oneTBB keeps to the smallest.
  const std::size_t earlier = capped_threads.load();
  capped_threads = earlier > 0 ? std::min(earlier, threads) : threads;
  if (threads < 2) return;
  try {
    // An initialized arena keeps the scheduler, and so its workers, alive.
    auto* kept = new tbb::task_arena(static_cast<int>(threads));
    kept->initialize();
    // Each piece holds its thread until every piece has one, so that every worker is started now,
    // with its thread-local data (this library's and the C++ runtime's) in place; should some not
    // come, the pool goes on with those that did.
    std::atomic<std::size_t> arrived{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    kept->execute([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, threads, 1),
          [&](const tbb::blocked_range<std::size_t>&) {
            name_pool_worker();
            (void)std::uncaught_exceptions();
            arrived.fetch_add(1);
            while (arrived.load() < threads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
          },
          tbb::simple_partitioner());
    });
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

std::atomic<std::uint64_t> called{0};

// A run's loops on four workers of a Zen 5 come some twenty a millisecond, with serial steps of a
// few microseconds between them, and a worker of oneTBB that finds nothing goes to sleep within
// about as long: a loop then waited for its workers' wake-up (tens of microseconds on a virtual
// machine whose idle cores halt, and oneTBB wakes them two at a time, each woken one the next
// two). A team keeps the workers beside the thread that holds it: each waits, spinning, for the
// holder's next loop and takes its own piece of it (the same rows from loop to loop and run to
// run), then any piece still free. The holder takes the first piece and then any free one, so that
// a loop never waits for a worker that has not come.
//
// The pieces of a team's loop at most (the holder and 31 workers): a wider context takes oneTBB's.
constexpr std::size_t kTeamMost = 32;
// How long a team's worker waits for a loop before it goes back to the pool: past the serial steps
// between a run's loops and between runs back to back, short beside a run.
constexpr auto kLinger = std::chrono::microseconds(200);

// One step of a wait that spins: the processor told so, for the other thread of its core.
inline void spin_pause() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// The thread runs a piece of a team's loop: a loop it enters there goes to oneTBB.
thread_local bool in_team_piece = false;

class Team {
 public:
  Team() {
    for (std::atomic<int>& c : cpus_) c.store(-1, std::memory_order_relaxed);
  }
  // The holder's threads while it holds the team, 0 otherwise (read by the holder alone).
  std::size_t threads = 0;
  // Set by the thread that owns the team (one at a time, for the thread's life).
  std::atomic<bool> owned{false};
  Team* next = nullptr;  // every team made, in one list (never freed: late workers read them)

  // The holder: asks for workers up to `threads` beside it.
  void call(std::size_t t) {
    threads = t;
    cpus_[0].store(sched_getcpu(), std::memory_order_relaxed);
    context_.store(t, std::memory_order_relaxed);
    call_more();
  }
  void let_go() { threads = 0; }

  // The holder: runs body over [0, n) in pieces of at least about `grain`, one a thread of the
  // team, and returns when every piece is done (a piece's first failure rethrown).
  void run(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body) {
    call_more();
    cpus_[0].store(sched_getcpu(), std::memory_order_relaxed);
    const std::size_t pieces = std::min({threads, kTeamMost, n / grain + (n % grain != 0 ? 1 : 0)});
    body_ = &body;
    n_ = n;
    failed_.store(false, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    handover_.start();
    ++loop_;
    claims_.store((loop_ << 38) | (std::uint64_t(pieces) << 32), std::memory_order_release);
    take_pieces(0);
    for (std::uint32_t spins = 1; done_.load(std::memory_order_acquire) < pieces; ++spins) {
      spin_pause();
      if (spins % 64 == 0) std::this_thread::yield();  // a worker's piece may wait for this core
    }
    handover_.joined();
    if (failed_.load(std::memory_order_relaxed)) {
      std::exception_ptr failure = std::move(failure_);
      failure_ = nullptr;
      std::rethrow_exception(failure);
    }
  }

 private:
  // Tasks that become the team's workers, so that `threads - 1` are on their way or here.
  void call_more() {
    const std::size_t want = std::min(threads, kTeamMost) - 1;
    while (present_.load(std::memory_order_relaxed) < want) {
      present_.fetch_add(1, std::memory_order_relaxed);
      const std::size_t context = threads;
      tbb::this_task_arena::enqueue([this, context] { serve(context); });
    }
  }

  // A worker: takes a place, then the pieces of the holder's loops as they come, until none came
  // for kLinger or the holder's context changed (another number of threads).
  void serve(std::size_t context) {
    name_pool_worker();
    std::uint32_t taken = places_.load(std::memory_order_relaxed);
    unsigned place = 0;
    do {
      place = static_cast<unsigned>(std::countr_one(taken));
    } while (place < kTeamMost && !places_.compare_exchange_weak(taken, taken | (1u << place)));
    if (place < kTeamMost) {
      cpu_set_t allowed;
      const bool knows_cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
      auto last = std::chrono::steady_clock::now();
      for (std::uint32_t spins = 0; context_.load(std::memory_order_relaxed) == context; ++spins) {
        if (take_pieces(place)) {
          last = std::chrono::steady_clock::now();
          continue;
        }
        if (spins % 64 == 0) {
          if (std::chrono::steady_clock::now() - last > kLinger) break;
          if (knows_cpus) move_off_shared_cpu(place, allowed, context);
        }
        spin_pause();
      }
      cpus_[place].store(-1, std::memory_order_relaxed);
      places_.fetch_and(~(1u << place), std::memory_order_relaxed);
    }
    present_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Two threads of a team that spin on one core take turns by the scheduler's slices, and the
  // scheduler puts them so: it wakes two workers at once onto the same idle core (a halted
  // virtual core stays idle in its eyes for the tens of microseconds it takes to wake), and on a
  // machine busy elsewhere its balancing may not part them. A worker that finds another of its
  // team on its core moves to the core its place names among its allowed cores (the holder's left
  // out, so that places name distinct cores): its allowed cores narrowed to that one and widened
  // back at once, which moves it and leaves it unpinned. Where the allowed cores are fewer than the
  // team, it stays.
  void move_off_shared_cpu(unsigned place, const cpu_set_t& allowed, std::size_t context) {
    const int cpu = sched_getcpu();
    cpus_[place].store(cpu, std::memory_order_relaxed);
    if (cpu < 0) return;
    const std::uint32_t taken = places_.load(std::memory_order_relaxed) | 1u;
    bool shared = false;
    for (unsigned q = 0; q < kTeamMost && !shared; ++q)
      shared = q != place && ((taken >> q) & 1) != 0 && cpus_[q].load(std::memory_order_relaxed) == cpu;
    if (!shared || static_cast<std::size_t>(CPU_COUNT(&allowed)) < context) return;
    const int holder = cpus_[0].load(std::memory_order_relaxed);
    unsigned k = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &allowed) || c == holder || ++k != place) continue;
      if (c == cpu) return;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      if (sched_setaffinity(0, sizeof one, &one) == 0) {
        sched_setaffinity(0, sizeof allowed, &allowed);
        cpus_[place].store(c, std::memory_order_relaxed);
      }
      return;
    }
  }

  // Takes the piece `prefer` of the current loop if free, else any free one, until none is left;
  // whether it ran any.
  bool take_pieces(std::size_t prefer) {
    bool took = false;
    std::uint64_t c = claims_.load(std::memory_order_acquire);
    for (;;) {
      const auto pieces = static_cast<unsigned>((c >> 32) & 63);
      const std::uint32_t all = pieces >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << pieces) - 1;
      const std::uint32_t free = all & ~static_cast<std::uint32_t>(c);
      if (free == 0) return took;
      const unsigned i = prefer < pieces && ((free >> prefer) & 1) != 0 ? static_cast<unsigned>(prefer)
                                                                          : static_cast<unsigned>(std::countr_zero(free));
      if (!claims_.compare_exchange_weak(c, c | (std::uint64_t{1} << i), std::memory_order_acq_rel,
                                         std::memory_order_acquire))
        continue;
      run_piece(i, pieces);
      took = true;
      c = claims_.load(std::memory_order_acquire);
    }
  }

  // Piece i of `pieces`, as even as can be; the loop's fields are the holder's until every piece
  // is done.
  void run_piece(unsigned i, unsigned pieces) {
    const std::size_t base = n_ / pieces, extra = n_ % pieces;
    const std::size_t begin = i * base + std::min<std::size_t>(i, extra);
    const std::size_t end = begin + base + (i < extra ? 1 : 0);
    in_team_piece = true;
    handover_.run_piece([&] {
      try {
        (*body_)(begin, end);
      } catch (...) {
        if (!failed_.exchange(true)) failure_ = std::current_exception();
      }
    });
    in_team_piece = false;
    done_.fetch_add(1, std::memory_order_release);
  }

  // The holder's context (its threads) when it last called workers: a worker of another leaves.
  std::atomic<std::size_t> context_{0};
  std::atomic<std::size_t> present_{0};   // workers on their way or here
  std::atomic<std::uint32_t> places_{1};  // places taken, bit 0 the holder's
  std::atomic<int> cpus_[kTeamMost];  // the core each place's thread was last seen on (-1: none)
  // The current loop: its number (bits 38-63), pieces (32-37) and the pieces taken (0-31).
  alignas(64) std::atomic<std::uint64_t> claims_{0};
  std::uint64_t loop_ = 0;
  const FunctionRef<void(std::size_t, std::size_t)>* body_ = nullptr;
  std::size_t n_ = 0;
  alignas(64) std::atomic<std::size_t> done_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;
  Handover handover_;
};

std::atomic<Team*> teams{nullptr};

// The calling thread's team: a free one of the list, or a new one; given back as the thread ends.
struct TeamLease {
  Team* team = nullptr;
  TeamLease() {
    for (Team* t = teams.load(std::memory_order_acquire); t != nullptr; t = t->next) {
      bool free = false;
      if (t->owned.compare_exchange_strong(free, true)) {
        team = t;
        return;
      }
    }
    team = new Team;
    team->owned.store(true);
    team->next = teams.load(std::memory_order_relaxed);
    while (!teams.compare_exchange_weak(team->next, team, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  ~TeamLease() { team->owned.store(false); }
  TeamLease(const TeamLease&) = delete;
  TeamLease& operator=(const TeamLease&) = delete;
};

Team& thread_team() {
  thread_local TeamLease lease;
  return *lease.team;
}

// The team the thread holds, where its loops go (none inside a team's piece).
thread_local Team* held = nullptr;
Team* held_team() { return in_team_piece ? nullptr : held; }

}  // namespace

void prepare_pool() {
  // A limit set after the first use (setrlimit in the process) prepares the pool again, for it.
  struct rlimit limit {};
  limit_reads.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t now = ::getrlimit(RLIMIT_AS, &limit) == 0 ? std::uint64_t(limit.rlim_cur) : RLIM_INFINITY;
  if (prepared_for.load() == now) return;
  std::lock_guard<std::mutex> g(preparing);
  if (prepared_for.load() == now) return;
  if (now != RLIM_INFINITY) start_pool();
  prepared_for = now;
}

std::uint64_t pool_limit_reads() { return limit_reads.load(std::memory_order_relaxed); }

void parallel_for(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  // One piece, or one worker to run them all: no pool tasks at all.
  if (n <= grain) {
    body(0, n);
    return;
  }
  const std::size_t threads = worker_count();
  if (threads < 2) {
    body(0, n);
    return;
  }
  if (Team* team = held_team(); team != nullptr && team->threads == threads) {
    team->run(n, grain, body);
    return;
  }
  // One range of consecutive pieces a thread, as even as the grain allows: a loop pays for one
  // hand-out a thread rather than for many steals (a run of the backbone enters some twenty loops
  // of tens of microseconds each on four workers), and the same thread writes the same part of a
  // planned run's tensors from run to run, its lines in its own cache. The backbone's run on four
  // workers of a Zen 5 took 1.24-1.36 ms with the pieces stolen, 1.09 so. A range whose thread is
  // busy elsewhere is still taken by another.
  Handover handover;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, grain),
      [&](const tbb::blocked_range<std::size_t>& r) {
        name_pool_worker();
        handover.run_piece([&] { body(r.begin(), r.end()); });
      },
      tbb::static_partitioner());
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

void with_workers(std::size_t workers, const std::function<void()>& f) {
  prepare_pool();
  tbb::task_arena arena(static_cast<int>(std::max<std::size_t>(workers, 1)));
  arena.execute(f);
}

void call_workers() {
  const std::size_t threads = worker_count();
  if (threads < 2 || tbb::this_task_arena::current_thread_index() > 0) return;
  called.fetch_add(1, std::memory_order_relaxed);
  thread_team().call(threads);
}

HeldWorkers::HeldWorkers(bool call) {
  if (!call || held_team() != nullptr || in_team_piece) return;
  const std::size_t threads = worker_count();
  if (threads < 2 || tbb::this_task_arena::current_thread_index() > 0) return;
  called.fetch_add(1, std::memory_order_relaxed);
  Team& team = thread_team();
  team.call(threads);
  held = &team;
  team_ = &team;
}

HeldWorkers::~HeldWorkers() {
  if (team_ == nullptr) return;
  held = nullptr;
  static_cast<Team*>(team_)->let_go();
}

std::uint64_t workers_called() { return called.load(std::memory_order_relaxed); }

std::size_t worker_count() {
  prepared_pool();
  const auto threads = static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
  const std::size_t cap = capped_threads.load();
  return cap > 0 ? std::min(threads, cap) : threads;
}

}  // namespace npu_utils::parallel
