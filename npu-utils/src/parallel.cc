// The shared data-parallel pool on oneTBB.
#include "npu_utils/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

#include <pthread.h>

#include <algorithm>
#include <exception>

namespace npu_utils::parallel {
namespace {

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

}  // namespace

void parallel_for(std::size_t n, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  // One piece, or one worker to run them all: no pool tasks at all.
  if (n <= grain || worker_count() < 2) {
    body(0, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      name_pool_worker();
                      body(r.begin(), r.end());
                    });
}

void parallel_invoke(const std::function<void()>& first, const std::function<void()>& second) {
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
  tbb::task_group group;
  group.run([&] {
    name_pool_worker();
    try {
      second();
    } catch (...) {
      second_failure = std::current_exception();
    }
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
  if (failure) std::rethrow_exception(failure);
  if (second_failure) std::rethrow_exception(second_failure);
}

void with_workers(std::size_t workers, const std::function<void()>& f) {
  tbb::task_arena arena(static_cast<int>(std::max<std::size_t>(workers, 1)));
  arena.execute(f);
}

std::size_t worker_count() {
  return static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
}

}  // namespace npu_utils::parallel
