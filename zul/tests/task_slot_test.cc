// The slots a task model lends: a released task returns its slot behind those already free; an
// executed one leaves the return to its worker.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "npu_utils/testing.h"
#include "zul/core.h"
#include "zul/task_model.h"

namespace zul {
namespace {

// try_get_task with every task taken: the channel's fixed text, then what to do.
const std::string kNoneFree =
    "receiving on an empty channel: every task is taken or running; retry when one is done, or wait for one with "
    "task_model_get_task";

using namespace zul::testing;
using npu_utils::testing::error_of;

class TaskSlots : public RuntimeTest {};

// Counts finished and failed executions.
std::shared_ptr<TaskModel> model_of_slots(ZulInner& core, const Program& program, uint32_t slots,
                                          std::atomic<int>& ended) {
  TaskCallbacks cb{[](uint64_t, uint32_t, const uint8_t*, uint64_t) {}, [&](uint64_t, uint32_t, const std::string&) { ended += 100; },
                   [&](uint64_t) { ++ended; }};
  return TaskModel::create(core, program.container(), slots, cb);
}

TEST_F(TaskSlots, ReleasedSlotsQueueBehindTheFreeOnesAndWakeAWaitingCaller) {
  Program program;
  program.use_queue_depth(3);
  program.script_device();
  auto core = ZulInner::create("npu0pe0");
  std::atomic<int> finished{0};
  {
    auto tasks = model_of_slots(*core, program, 3, finished);
    auto a = tasks->get_task(), b = tasks->get_task(), c = tasks->get_task();
    EXPECT_EQ(a->slot(), 0u);
    EXPECT_EQ(b->slot(), 1u);
    EXPECT_EQ(c->slot(), 2u);
    // None free: a caller waits until a release hands it that slot.
    std::unique_ptr<Task> woken;
    std::atomic<bool> received{false};
    std::thread waiter([&] {
      woken = tasks->get_task();
      received = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tasks->callers_waiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(tasks->callers_waiting(), 1u) << "the caller never blocked in get_task";
    EXPECT_FALSE(received.load());
    b.reset();
    waiter.join();
    EXPECT_EQ(tasks->callers_waiting(), 0u);
    EXPECT_EQ(woken->slot(), 1u);
    // Slots come back in release order, behind those already waiting.
    c.reset();
    a.reset();
    EXPECT_EQ(tasks->try_get_task()->slot(), 2u);  // released again at once, behind slot 0
    EXPECT_EQ(tasks->try_get_task()->slot(), 0u);
    // An executed task hands its slot to the worker; dropping the handle returns nothing more.
    std::memset(woken->input(0), 0, woken->input_size(0));
    woken->execute(7);
    EXPECT_EQ(woken->slot(), std::nullopt);
    EXPECT_EQ(woken->input(0), nullptr);
    woken.reset();
    while (finished.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(finished.load(), 1) << "the execution finished once, without an error";
    // The worker returns the slot after the run, before its output callbacks.
    while (!tasks->is_all_task_done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    auto x = tasks->try_get_task(), y = tasks->try_get_task(), z = tasks->try_get_task();
    EXPECT_EQ(error_of([&] { tasks->try_get_task(); }), kNoneFree);
  }
}

TEST_F(TaskSlots, AnExecutionRefusedByAnEndedWorkerReturnsNoSlot) {
  // The worker returns its slot after the run, then ends when an output callback throws: the next
  // execution of that slot is refused, and the slot it took out stays out.
  Program program;
  program.script_device();
  auto core = ZulInner::create("npu0pe0");
  std::atomic<int> errors{0};
  TaskCallbacks cb{[](uint64_t, uint32_t, const uint8_t*, uint64_t) { throw std::runtime_error("consumer failed"); },
                   [&](uint64_t, uint32_t, const std::string&) { ++errors; }, [](uint64_t) {}};
  auto tasks = TaskModel::create(*core, program.container(), 1, cb);
  const uint32_t with_worker = thread_count();
  auto first = tasks->get_task();
  std::memset(first->input(0), 0, first->input_size(0));
  first->execute(1);
  first.reset();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (errors.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(errors.load(), 1);
  // The worker has stopped receiving once its thread is gone.
  while (thread_count() >= with_worker && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_LT(thread_count(), with_worker);
  auto again = tasks->get_task();
  EXPECT_EQ(again->slot(), 0u);
  EXPECT_EQ(error_of([&] { again->execute(2); }),
            "the task's worker has ended (after a failed run or output callback): this task cannot run; take another");
  again.reset();
  // That was the only task: none is left, which both calls say at once, and none is running.
  EXPECT_TRUE(tasks->is_all_task_done());
  const std::string none_left =
      "receiving on an empty and disconnected channel: every task of the task model has failed, and a failed task is "
      "not used again (the first failure: the output callback failed on output 0: consumer failed); create the task "
      "model again";
  EXPECT_EQ(error_of([&] { tasks->try_get_task(); }), none_left);
  EXPECT_EQ(error_of([&] { tasks->get_task(); }), none_left);
}

}  // namespace
}  // namespace zul
