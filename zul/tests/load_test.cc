// Many callers at once on the stand-in device: every submitted inference completes exactly once,
// with the right outputs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "zul/async_session.h"
#include "zul/core.h"
#include "zul/program.h"
#include "zul/task_model.h"

namespace zul {
namespace {

using namespace zul::testing;

// Many concurrent host operators make the shared pool start more of its (kept) workers, so the
// thread count is no measure here; the session's own threads are joined by its destructor.
class Load : public ::testing::Test {
 protected:
  void SetUp() override { npu_standin_reset(); }
  // Reads the counters before the reset clears them.
  void TearDown() override {
    EXPECT_EQ(stats().open_devices, 0u) << "a device was left open";
    EXPECT_EQ(stats().dram_blocks, 0u) << "a DRAM block was left allocated";
    npu_standin_reset();
  }
};

// Eight submitters share one session while a single collector drains its queue. Each submission
// carries its own number, which the collector uses to tick off a slot.
TEST_F(Load, EightThreadsOfTenThousandRuns) {
  Program program;
  program.script_device();
  const Bytes want_conv = program.conv_output(), want_second = bytes_of(program.second_values);
  const Bytes bytes = program.container();

  constexpr uint64_t kThreads = 8, kRuns = 10000;
  SessionOptions o;
  o.set_worker_num(3);
  // Far smaller than the 80,000 submissions, so completions must be collected while the submitters
  // still run.
  o.input_queue_size = 64;
  o.output_queue_size = 64;
  auto [async, queue] = AsyncSession::create(bytes, o);
  // Atomics cannot be moved, so the vector gets its full size at once.
  std::vector<std::atomic<uint32_t>> seen(kThreads * kRuns);
  std::atomic<uint64_t> wrong{0};

  std::thread collector([&, &queue = queue] {
    for (uint64_t n = 0; n < kThreads * kRuns; ++n) {
      auto item = queue->next();
      // An empty item ends the collection early, and the unticked slots then fail the count below.
      if (!item) break;
      auto* out = std::get_if<std::vector<Tensor>>(&item->result);
      auto same = [](const Tensor& t, const Bytes& b) {
        auto s = t.buffer().as_bytes();
        return s.size() == b.size() && std::equal(s.begin(), s.end(), b.begin());
      };
      // The order matters: the null test guards both output reads, and the context is known to be
      // in range before it indexes `seen`. A result holding an error gives a null `out`.
      if (out == nullptr || item->context >= seen.size() || !same((*out)[0], want_conv) || !same((*out)[1], want_second)) {
        ++wrong;
        continue;
      }
      ++seen[item->context];
    }
  });
  std::vector<std::thread> threads;
  for (uint64_t k = 0; k < kThreads; ++k) {
    // `k` is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, k, &async = async] {
      const Model& m = *async->model();
      Tensor in = m.input_desc(0)->new_tensor();
      std::vector<Tensor> inputs{in};
      for (uint64_t i = 0; i < kRuns; ++i) {
        // Numbers are unique from 0 to 79,999: thread 3's run 42 is 30,042.
        async->submit(k * kRuns + i, inputs);
      }
    });
  }
  for (auto& th : threads) th.join();
  collector.join();
  EXPECT_EQ(wrong.load(), 0u);
  uint64_t once = 0;
  // A slot ticked twice is missed here just as one never ticked.
  for (auto& s : seen) once += s.load() == 1;
  EXPECT_EQ(once, seen.size()) << "every submission completes exactly once";
  std::optional<CompletionItem> extra;
  // The collector stops after the expected number, so a surplus completion would still be in the
  // queue.
  EXPECT_EQ(queue->try_next(extra), PipeStatus::Empty) << "nothing completes twice";
}

// The same load through callbacks, which can run on several threads at once and therefore touch
// only atomics and constant data. Those locals are declared outside the inner scope so that they
// outlive the task model.
TEST_F(Load, EightThreadsOfTenThousandTasks) {
  Program program;
  program.script_device();
  const Bytes want_second = bytes_of(program.second_values);
  constexpr uint64_t kThreads = 8, kRuns = 10000;
  std::vector<std::atomic<uint32_t>> finished(kThreads * kRuns), outputs(kThreads * kRuns);
  std::atomic<uint64_t> wrong{0}, errors{0};
  TaskCallbacks cb{[&](uint64_t user, uint32_t k, const uint8_t* data, uint64_t size) {
                     // The comma expression counts the error and still returns void.
                     if (user >= outputs.size()) return ++wrong, void();
                     // Only output 1 is compared by content; output 0 is just counted.
                     if (k == 1 && !(size == want_second.size() && std::equal(data, data + size, want_second.begin())))
                       ++wrong;
                     // Counts arrival even when the content was wrong, so the two faults show up
                     // separately.
                     ++outputs[user];
                   },
                   [&](uint64_t, uint32_t, const std::string&) { ++errors; },
                   [&](uint64_t user) {
                     if (user < finished.size()) ++finished[user];
                   }};
  // Created outside the scope, so that the task model is destroyed before its core.
  auto core = ZulInner::create("npu0pe0");
  {
    auto tasks = TaskModel::create(*core, program.container(), 0, cb);
    std::vector<std::thread> threads;
    for (uint64_t k = 0; k < kThreads; ++k) {
      threads.emplace_back([&, k] {
        for (uint64_t i = 0; i < kRuns; ++i) {
          auto task = tasks->get_task();
          // The fill cycles through 0 to 127, so run 130 writes 2. It must precede execute(),
          // which hands the input over.
          std::memset(task->input(0), static_cast<int>(i & 0x7f), task->input_size(0));
          task->execute(k * kRuns + i);
        }
      });
    }
    for (auto& th : threads) th.join();
  }  // joins the workers after their last callbacks
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(errors.load(), 0u);
  uint64_t once = 0;
  // Two outputs and one finish are required of each execution.
  for (size_t u = 0; u < finished.size(); ++u) once += finished[u].load() == 1 && outputs[u].load() == 2;
  EXPECT_EQ(once, finished.size()) << "every execution reports its outputs and finishes exactly once";
}

}  // namespace
}  // namespace zul
