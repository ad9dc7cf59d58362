// The shared work-stealing data-parallel pool (oneTBB behind a small interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace npu_utils::parallel {

// A callable borrowed for the time of one call, without a copy: a std::function holding a lambda
// of more than two captures allocates, and a kernel's loop over the pool is entered at every step
// of every run. The callable must outlive the reference (a lambda passed in the call does).
template <class Signature>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f) noexcept  // NOLINT: any callable, as std::function takes
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, A... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<A>(args)...);
        }) {}
  R operator()(A... args) const { return call_(object_, std::forward<A>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};

// Under an address-space limit (ulimit -v) a thread started late may find no room left for its
// stack, and oneTBB starts workers from other workers, where that failure ends the process. Under
// such a limit the pool is sized, when first used (and again when the limit changes), to a quarter
// of the room the limit leaves, its workers all started there and kept for the life of the
// process, and malloc's arenas (64 MiB of the limit each) capped likewise; without a limit nothing
// changes. The entries that start a piece of work call it (parallel_invoke, TaskGroup,
// with_workers, each call of the Python module), and a tool calls it first, while the room is
// largest; parallel_for and worker_count, which a run enters at every step, use the pool as last
// prepared (and prepare it only if it never was), so that a limit set between two calls is seen
// by the next one. A failure to start the workers leaves fewer (a warning says so). The size
// follows the limit: a limit raised or lifted again gives the workers back, and the start waits
// only for workers not started yet that oneTBB may give.
void prepare_pool();

// How often prepare_pool read the address-space limit (a system call each) in this process: for
// the tests that show a run's loops read none.
std::uint64_t pool_limit_reads();

// Runs body(begin, end) over pieces that cover [0, n) exactly once, on the shared pool, and
// returns when every piece is done. The first exception a piece throws is rethrown here, and once a
// thread has seen it no further piece is claimed. Pieces are at least `grain` long (the last may be shorter); their cuts
// depend on n, the grain and the worker count, never on which thread runs which. Each thread
// owns a range of consecutive pieces and runs them in order; one done with its own takes the
// pieces left at the end of the others' ranges. Results that must not depend on the number of
// workers should be written per index and combined in index order afterwards.
void parallel_for(std::size_t n, std::size_t grain, FunctionRef<void(std::size_t begin, std::size_t end)> body);

// How many pieces of parallel_for a thread took from another thread's range, in this process:
// for the tests that show a held thread's pieces taken by the others.
std::uint64_t chunks_taken_over();

// Runs item(i) for every i below n on the shared pool, for items of uneven cost: each thread
// draws the next index from one counter, in index order. Once an item has failed no further item
// starts, and the failure rethrown is that of the lowest index that failed: every lower index was
// drawn before it and runs to its end, so it is the failure one worker meets first, whatever the
// number of workers or their timing.
void run_each(std::size_t n, FunctionRef<void(std::size_t)> item);

// The grain that gives every piece at least `min_work` units of work when each item holds
// `work_per_item` of them, so that a loop with less work than one piece runs whole on the calling
// thread: waking a worker for it would cost more than the work. It depends on the work alone,
// never on the number of workers, so the pieces (and anything computed per piece) do not either.
constexpr std::size_t grain_for(std::size_t min_work, std::size_t work_per_item) {
  if (work_per_item == 0) return min_work > 0 ? static_cast<std::size_t>(-1) : 1;
  const std::size_t items = min_work / work_per_item + (min_work % work_per_item != 0 ? 1 : 0);
  return items > 0 ? items : 1;
}

// The least work a pool task of the convolutions takes, in multiply-adds (about 10 µs of their
// vector kernels): a smaller loop runs on the calling thread, where many small inferences at once
// would otherwise spend more waking and stealing than computing.
inline constexpr std::size_t kMinTaskMacs = std::size_t{1} << 19;

// Runs `first` on the calling thread and `second` on the pool beside it, and returns when both
// are done; with one worker, `first` and then `second` on the calling thread. For two pieces of
// work that share nothing they write. Both always run to the end (or fail); the failure of
// `first` is rethrown before that of `second`.
void parallel_invoke(const std::function<void()>& first, const std::function<void()>& second);

// Tasks run on the shared pool beside the caller (oneTBB's task_group), for work that hands
// itself out, such as runs that take their next sample under a lock. A task sees what the caller
// wrote before run(); once wait() returns, the caller sees what every task wrote (stated to
// ThreadSanitizer as well, which cannot see the pool's own handovers). A task's exception is
// rethrown by wait(); the destructor waits and drops it, so tasks should throw nothing.
class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();
  void run(std::function<void()> task);
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs f with the pool limited to `workers` threads (at least 1): for benchmarks and for tests
// that check that results do not depend on the number of workers.
void with_workers(std::size_t workers, const std::function<void()>& f);

// Runs f with the pool's loops cut into pieces as for `workers` threads (at least 1), every piece
// on the calling thread: all the arena's slots stay kept for it, so no worker joins. For the
// differential fuzz targets, whose instrumentation makes threads side by side slow.
void with_pieces_on_caller(std::size_t workers, const std::function<void()>& f);

// The number of threads the pool may use from the calling context.
std::size_t worker_count();

// Asks the pool's workers of the calling context to come, without waiting for them or handing
// them any work: a run calls it before the steps that precede its first loop on the pool, so that
// the workers' wake-up (tens of microseconds, as long as a stem's loop takes on four) passes
// beside those steps rather than at that loop. Nothing where the calling context has one thread,
// or where the caller is itself one of the pool's workers (they are awake).
void call_workers();

// How often call_workers asked the pool for its workers in this process: for the tests that show
// which runs ask (a run on one worker asks none).
std::uint64_t workers_called();

}  // namespace npu_utils::parallel
