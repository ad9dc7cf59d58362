// Two pieces of work side by side: both run, failures come back in order, and with two workers
// the second really runs beside the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <pthread.h>
#include <set>
#include <mutex>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include <tbb/global_control.h>
#include <tbb/info.h>

#include "npu_utils/parallel.h"
#include "npu_utils/testing.h"

namespace npu_utils::parallel {
namespace {

using npu_utils::testing::error_of;

// The pool sizes itself to the cores the process may use, so on one core it has no worker at
// all. Tests that need a second thread at once let it have at least one worker: the two threads
// then share the core, and each side's wait sleeps (a yield could hand the core straight back).
class AtLeastTwoThreads {
 public:
  AtLeastTwoThreads()
      : control_(tbb::global_control::max_allowed_parallelism,
                 std::max<std::size_t>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), 2)) {}

 private:
  tbb::global_control control_;
};

TEST(ParallelInvoke, BothRunAndTheFirstFailureWins) {
  for (std::size_t workers : {1, 2}) {
    SCOPED_TRACE(workers);
    with_workers(workers, [&] {
      std::string log;
      std::atomic<bool> second_ran{false};
      parallel_invoke([&] { log += "a"; }, [&] { second_ran = true; });
      EXPECT_EQ(log, "a");
      EXPECT_TRUE(second_ran);

      second_ran = false;
      auto fail_first = [] { throw std::runtime_error("first"); };
      auto fail_second = [&] {
        second_ran = true;
        throw std::runtime_error("second");
      };
      EXPECT_EQ(error_of<std::exception>([&] { parallel_invoke(fail_first, fail_second); }), "first");
      EXPECT_TRUE(second_ran);  // the failure of the first does not skip the second
      EXPECT_EQ(error_of<std::exception>([&] { parallel_invoke([] {}, fail_second); }), "second");
    });
  }
}

TEST(ParallelInvoke, OneWorkerRunsInOrderOnTheCallingThread) {
  with_workers(1, [] {
    std::string log;
    const auto caller = std::this_thread::get_id();
    bool same_thread = false;
    parallel_invoke([&] { log += "a"; },
                    [&] {
                      log += "b";
                      same_thread = std::this_thread::get_id() == caller;
                    });
    EXPECT_EQ(log, "ab");
    EXPECT_TRUE(same_thread);
  });
}

TEST(ParallelInvoke, TwoWorkersRunSideBySide) {
  const AtLeastTwoThreads two;
  with_workers(2, [] {
    // The first waits for the second to start: only a second thread lets it see that (the wait
    // is bounded, so a sequential run fails instead of hanging).
    std::atomic<bool> started{false};
    bool seen = false;
    parallel_invoke(
        [&] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!started && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(50));
          seen = started;
        },
        [&] { started = true; });
    EXPECT_TRUE(seen);
  });
}

// Plain memory on both sides of the handovers: under ThreadSanitizer a handover it cannot see
// (the pool's own) shows as a race here.
TEST(TaskGroup, TasksSeeTheCallersWritesAndWaitShowsTheirs) {
  with_workers(4, [] {
    std::vector<int> given(8), taken(8, -1);
    TaskGroup group;
    for (int i = 0; i < 8; ++i) {
      given[i] = i * i;
      group.run([&, i] { taken[i] = given[i] + 1; });
    }
    group.wait();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(taken[i], i * i + 1);

    group.run([] { throw std::runtime_error("task"); });
    EXPECT_EQ(error_of<std::exception>([&] { group.wait(); }), "task");
  });
}

TEST(ParallelFor, TheGrainFollowsTheWorkAndSmallLoopsStayOnTheCaller) {
  struct Case {
    std::size_t min_work, per_item, grain;
  };
  const Case cases[] = {{1000, 1, 1000}, {1000, 3, 334}, {1000, 1000, 1}, {1000, 5000, 1}, {0, 7, 1},
                        {1000, 0, static_cast<std::size_t>(-1)}, {0, 0, 1}};
  for (const Case& c : cases) EXPECT_EQ(grain_for(c.min_work, c.per_item), c.grain) << c.min_work << " / " << c.per_item;
  // Less work than one piece: one call, on the calling thread, whatever the pool's size.
  const std::thread::id caller = std::this_thread::get_id();
  with_workers(4, [&] {
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    bool elsewhere = false;
    parallel_for(9, grain_for(1000, 100), [&](std::size_t b, std::size_t e) {
      elsewhere = elsewhere || std::this_thread::get_id() != caller;
      pieces.emplace_back(b, e);
    });
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(pieces, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 9}}));
  });
}

// More workers than the process may run (a test's four on a two-core machine): the loops are cut
// as for four, every piece runs, and oneTBB is asked for no worker it cannot give (it would say so
// on stderr, past our log).
// Items drawn one at a time: each runs once; the failure rethrown is the lowest index's even where
// a later item fails first in time (item 0 waits, at most 2 s, for item 2 to have failed, and 50 ms
// more), so that a caller's text is the one worker's; and on one worker no item starts after it.
TEST(RunEach, EveryItemOnceAndTheLowestFailureWins) {
  const AtLeastTwoThreads threads;
  for (std::size_t workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    with_workers(workers, [&] {
      std::vector<std::atomic<int>> runs(40);
      run_each(runs.size(), [&](std::size_t i) { runs[i].fetch_add(1); });
      EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const std::atomic<int>& r) { return r.load() == 1; }));

      // Item 0 fails only once item 2's failure is kept: the later failure in time is the lower
      // index's. Kept is shown by a thread coming free for a task of ours: the thread that ran item
      // 2 leaves its drawing loop only once the failure stops the draws (and any item drawn before
      // that waits for item 0), so it cannot come free sooner.
      std::atomic<bool> two_failed{false}, other_free{false}, zero_thrown{false};
      TaskGroup free_thread;  // ours: it states its handovers to ThreadSanitizer, which oneTBB's cannot
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      const auto wait_for = [&](const std::atomic<bool>& flag) {
        while (!flag.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      };
      const auto item = [&](std::size_t i) {
        if (i == 0) {
          if (workers > 1) {
            wait_for(two_failed);
            free_thread.run([&] { other_free = true; });
            wait_for(other_free);
          }
          zero_thrown = true;
          throw std::runtime_error("item 0");
        }
        if (i == 2) {
          two_failed = true;
          throw std::runtime_error("item 2");
        }
        if (i > 2) wait_for(zero_thrown);
      };
      EXPECT_EQ(error_of<std::exception>([&] { run_each(1000, item); }), "item 0");
      free_thread.wait();
      if (workers > 1) {
        EXPECT_TRUE(two_failed.load()) << "item 2 never ran beside item 0";
        EXPECT_TRUE(other_free.load()) << "no thread came free after item 2 failed: its failure did not stop the draws";
      }
    });
  }
  std::size_t started = 0;
  EXPECT_EQ(error_of<std::exception>([&] {
              with_workers(1, [&] {
                run_each(10, [&](std::size_t i) {
                  ++started;
                  if (i == 5) throw std::runtime_error("item 5");
                });
              });
            }),
            "item 5");
  EXPECT_EQ(started, 6u);
}

TEST(WithWorkers, MoreThanTheProcessMayRunKeepTheirCutsAndAskForNoMore) {
  const tbb::global_control two(tbb::global_control::max_allowed_parallelism, 2);
  ::testing::internal::CaptureStderr();
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  std::mutex lock;
  with_workers(4, [&] {
    EXPECT_EQ(worker_count(), 4u);
    parallel_for(4, 1, [&](std::size_t b, std::size_t e) {
      const std::lock_guard<std::mutex> g(lock);
      pieces.emplace_back(b, e);
    });
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::sort(pieces.begin(), pieces.end());
  EXPECT_EQ(pieces, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
}

// The fuzz targets' form: the loops cut as for several workers, every piece on the caller.
TEST(WithPiecesOnCaller, LoopsCutAsForTheWorkersAndRunOnTheCaller) {
  const AtLeastTwoThreads two;
  const std::thread::id caller = std::this_thread::get_id();
  for (std::size_t workers : {0, 1, 3}) {
    SCOPED_TRACE(workers);
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    bool elsewhere = false;
    with_pieces_on_caller(workers, [&] {
      EXPECT_EQ(worker_count(), std::max<std::size_t>(workers, 1));
      parallel_for(6, 1, [&](std::size_t b, std::size_t e) {
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        pieces.emplace_back(b, e);
      });
    });
    EXPECT_FALSE(elsewhere);
    // Three workers: a range of two units each, each unit a piece.
    EXPECT_EQ(pieces.size(), workers == 3 ? 6u : 1u);
  }
}

// A loop hands one range to each thread of the context: a range whose thread is held elsewhere
// (here by a task that waits for the loop's end, or gives up after a minute) must still be taken
// by another, or the two wait for each other.
TEST(ParallelFor, ARangeWhoseThreadIsBusyIsTakenByAnother) {
  const AtLeastTwoThreads two;
  with_workers(2, [] {
    std::atomic<bool> held{false}, loop_done{false}, released_by_the_loop{false};
    TaskGroup group;
    group.run([&] {
      held = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!loop_done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(50));
      released_by_the_loop = loop_done.load();
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!held && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (!held) {
      loop_done = true;
      group.wait();
      GTEST_SKIP() << "no worker took the task within 10 s (the machine's cores busy elsewhere)";
    }
    std::vector<int> covered(64, 0);
    parallel_for(covered.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) ++covered[i];
    });
    loop_done = true;
    group.wait();
    EXPECT_TRUE(released_by_the_loop);
    EXPECT_EQ(covered, std::vector<int>(64, 1));
  });
}

// A thread's range is cut into chunks, its own taken front to back: a thread held in its first
// chunk (as by a core it shares) gives the rest of its range to the thread that is done with its
// own, which takes it from the back. The worker is held until every other chunk is done (or a
// minute has passed: a split without taking over fails rather than hangs); the caller waits in
// its first chunk for the worker to start, so that the worker has a range of its own to be held in.
TEST(ParallelFor, AHeldThreadsTailIsTakenByTheOthers) {
  const AtLeastTwoThreads two;
  const std::thread::id caller = std::this_thread::get_id();
  with_workers(2, [&] {
    constexpr std::size_t kN = 8;
    std::vector<std::thread::id> ran_by(kN);
    std::vector<int> covered(kN, 0);
    std::atomic<std::size_t> done{0};
    std::atomic<bool> worker_started{false}, caller_waited{false}, released{false}, skipped{false};
    const std::uint64_t taken_before = chunks_taken_over();
    parallel_for(kN, 1, [&](std::size_t b, std::size_t e) {
      const bool on_caller = std::this_thread::get_id() == caller;
      if (on_caller && !caller_waited.exchange(true)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!worker_started && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(50));
        skipped = !worker_started.load();
      } else if (!on_caller && !worker_started.exchange(true)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (done.load() + (e - b) < kN && std::chrono::steady_clock::now() < until && !skipped) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        released = done.load() + (e - b) == kN;
      }
      for (std::size_t i = b; i < e; ++i) {
        ++covered[i];
        ran_by[i] = std::this_thread::get_id();
      }
      done += e - b;
    });
    if (skipped) GTEST_SKIP() << "no worker took a range within 10 s (the machine's cores busy elsewhere)";
    EXPECT_EQ(covered, std::vector<int>(kN, 1));
    EXPECT_TRUE(released);
    // Two ranges of four one-unit chunks: the worker ran the first chunk of its own range only,
    // and the other three of it were taken over by the caller.
    EXPECT_EQ(std::count_if(ran_by.begin(), ran_by.end(), [&](std::thread::id id) { return id != caller; }), 1);
    EXPECT_EQ(chunks_taken_over() - taken_before, 3u);
  });
}

TEST(ParallelFor, LoopsReadNoLimitAndTheEntriesOfWorkDo) {
  // A run enters a loop at every step: the address-space limit is read where a piece of work
  // starts (with_workers, a task group, prepare_pool itself), never per loop or per count.
  with_workers(2, [&] {
    const std::uint64_t before = pool_limit_reads();
    std::atomic<std::size_t> covered{0};
    for (int loop = 0; loop < 50; ++loop) {
      parallel_for(64, 1, [&](std::size_t b, std::size_t e) { covered += e - b; });
      EXPECT_EQ(worker_count(), 2u);
    }
    EXPECT_EQ(covered.load(), 50u * 64u);
    EXPECT_EQ(pool_limit_reads(), before);
  });
  const std::uint64_t before = pool_limit_reads();
  with_workers(1, [] {});
  { TaskGroup group; }
  prepare_pool();
  EXPECT_EQ(pool_limit_reads(), before + 3);
}

TEST(CallWorkers, OnlyACallerWithWorkersBesideItAsks) {
  const AtLeastTwoThreads two;
  const std::uint64_t before = workers_called();
  with_workers(1, [] { call_workers(); });
  EXPECT_EQ(workers_called(), before);
  with_workers(2, [] { call_workers(); });
  EXPECT_EQ(workers_called(), before + 1);
  // A piece that a worker runs is in the pool already: it asks for none. Each piece waits for a
  // second one, so that a worker takes part.
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> arrived{0}, on_workers{0};
  std::atomic<std::uint64_t> asked_on_workers{0};
  with_workers(2, [&] {
    parallel_for(2, 1, [&](std::size_t, std::size_t) {
      ++arrived;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (arrived.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (std::this_thread::get_id() == caller) return;
      ++on_workers;
      const std::uint64_t at = workers_called();
      call_workers();
      asked_on_workers += workers_called() - at;
    });
  });
  EXPECT_EQ(on_workers.load(), 1);
  EXPECT_EQ(asked_on_workers.load(), 0u);
}

TEST(ParallelFor, WorkersAreNamedAndTheCallerKeepsItsName) {
  char before[32] = {};
  pthread_getname_np(pthread_self(), before, sizeof before);
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mu;
  std::set<std::string> worker_names;
  const AtLeastTwoThreads two;
  with_workers(4, [&] {
    std::atomic<int> arrived{0};
    parallel_for(4, 1, [&](std::size_t, std::size_t) {
      // Each piece waits for a second one, so that a worker takes part.
      ++arrived;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (arrived.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (std::this_thread::get_id() == caller) return;
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mu);
      worker_names.insert(name);
    });
  });
  char after[32] = {};
  pthread_getname_np(pthread_self(), after, sizeof after);
  EXPECT_STREQ(after, before);
  ASSERT_FALSE(worker_names.empty());
  for (const std::string& n : worker_names) EXPECT_EQ(n, "npu-pool");
}

TEST(PreparePool, FollowsTheAddressSpaceLimitDownAndBackUp) {
  struct rlimit given {};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &given), 0);
  if (given.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the runner set a hard address-space limit";
  // The pool in use first, as in a process that sets its limit late: every worker started, each
  // piece waiting (a while at most) for the others. oneTBB starts its workers on threads of its own
  // as loops ask for them, and one it started only after the low limit below could not have its
  // stack: oneTBB then ends the process.
  const auto most = static_cast<std::size_t>(std::max(tbb::info::default_concurrency(), 1));
  std::atomic<std::size_t> arrived{0};
  parallel_for(most, 1, [&](std::size_t, std::size_t) {
    arrived.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (arrived.load() < most && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const std::uint64_t mapped = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
  const auto prepared_for = [](rlim_t soft) {
    const struct rlimit limit {soft, RLIM_INFINITY};
    EXPECT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
    prepare_pool();
    return worker_count();
  };
  // Room for no worker's stack of 4 MiB beside the rest, then room for them all, then no limit: a
  // lowered limit's cap went on holding, and the raised limit's start waited for workers oneTBB
  // would not give.
  const std::size_t low = prepared_for(mapped + (std::uint64_t{16} << 20));
  const std::size_t raised = prepared_for(mapped + (std::uint64_t{4} << 30));
  const std::size_t lifted = prepared_for(RLIM_INFINITY);
  EXPECT_EQ(low, 1u);
  EXPECT_EQ(raised, most);
  EXPECT_EQ(lifted, most);
}

}  // namespace
}  // namespace npu_utils::parallel
