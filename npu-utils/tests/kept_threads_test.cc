// Threads kept from call to call: reused one after another, one each for calls at once, failures
// handed to the caller, and a child of fork starting its own.
#include "npu_utils/kept_threads.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "npu_utils/testing.h"

namespace {

using npu_utils::KeptThread;
using npu_utils::kept_threads_started;

std::thread::id run_on_kept() {
  std::thread::id id;
  KeptThread t([&] { id = std::this_thread::get_id(); });
  t.wait();
  return id;
}

TEST(KeptThread, CallsOneAfterAnotherShareOneThreadAndGetTheirFailures) {
  const std::thread::id first = run_on_kept();
  const std::size_t started = kept_threads_started();
  std::set<std::thread::id> ids;
  for (int k = 0; k < 5; ++k) ids.insert(run_on_kept());
  EXPECT_EQ(ids, std::set<std::thread::id>{first});
  EXPECT_EQ(kept_threads_started(), started);
  EXPECT_NE(first, std::this_thread::get_id());

  KeptThread failing([] { throw std::runtime_error("no room"); });
  failing.wait();
  const std::exception_ptr failure = failing.take_failure();
  EXPECT_EQ(npu_utils::testing::error_of<std::runtime_error>([&] { std::rethrow_exception(failure); }), "no room");
  EXPECT_EQ(failing.take_failure(), nullptr);
}

TEST(KeptThread, CallsAtOnceRunSideBySide) {
  // The first work waits for the second: on one shared thread they would wait for ever.
  std::promise<void> second_ran;
  std::future<void> ran = second_ran.get_future();
  std::atomic<bool> waited{false};
  KeptThread first([&] { waited = ran.wait_for(std::chrono::seconds(60)) == std::future_status::ready; });
  KeptThread second([&] { second_ran.set_value(); });
  first.wait();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(first.wait_for(std::chrono::milliseconds(0)));
}

TEST(KeptThread, AChildOfForkRunsItsWorkOnAThreadOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer starts no thread in a child of a threaded fork";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the thread sanitizer starts no thread in a child of a threaded fork";
#endif
#endif
  run_on_kept();  // an idle thread the child does not have
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int ran = 0;
    { KeptThread t([&] { ran = 1; }); }
    _exit(ran == 1 ? 0 : 1);
  }
  // A child waiting for its parent's thread would never end: the test's timeout says so.
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
