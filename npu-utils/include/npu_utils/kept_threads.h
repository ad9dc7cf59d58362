// Threads kept from call to call for work that must run apart from its caller's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>

namespace npu_utils {

struct KeptWorker;

// Runs `work` on an idle kept thread, or on a new one that is kept after it: a thread started per
// call makes each call start its thread-local caches (the kernels' memos, the buffers' block cache,
// ONNX Runtime's run options) and the thread itself afresh. Calls made at once each get a thread
// of their own. A child of fork starts with none of its parent's. The destructor waits for the
// work to end and gives the thread back. Throws std::system_error when no thread can start, as
// std::thread does.
class KeptThread {
 public:
  explicit KeptThread(std::function<void()> work);
  ~KeptThread();
  KeptThread(const KeptThread&) = delete;
  KeptThread& operator=(const KeptThread&) = delete;
  // Waits up to `interval`; whether the work has ended.
  bool wait_for(std::chrono::milliseconds interval);
  // Waits for the work to end.
  void wait();
  // After the work ended: what it threw, or null (taken: a second call gives null).
  std::exception_ptr take_failure();

 private:
  std::function<void()> work_;
  KeptWorker* worker_;
};

// How many threads KeptThread has started in this process (a child of fork counts on from its
// parent's count).
std::size_t kept_threads_started();

}  // namespace npu_utils
