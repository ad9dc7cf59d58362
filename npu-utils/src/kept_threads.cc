// Threads kept from call to call: idle ones wait for the next work, never freed.
#include "npu_utils/kept_threads.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace npu_utils {

struct KeptWorker {
  std::mutex lock;
  std::condition_variable changed;
  const std::function<void()>* work = nullptr;  // set by the caller, cleared by the thread when done
  std::exception_ptr failure;
};

namespace {

struct Idle {
  std::mutex lock;
  std::vector<KeptWorker*> workers;
};
// A child of fork has none of the parent's threads (nor perhaps this lock, held by another thread
// at the fork): it starts with an empty list, leaving the parent's records unread.
Idle* idle = new Idle;
std::atomic<std::size_t> started{0};
void forget_in_child() noexcept { idle = new (std::nothrow) Idle; }
[[maybe_unused]] const int registered = ::pthread_atfork(nullptr, nullptr, &forget_in_child);

void serve(KeptWorker* w) {
  std::unique_lock<std::mutex> g(w->lock);
  for (;;) {
    w->changed.wait(g, [&] { return w->work != nullptr; });
    const std::function<void()>* work = w->work;
    g.unlock();
    std::exception_ptr failure;
    try {
      (*work)();
    } catch (...) {
      failure = std::current_exception();
    }
    g.lock();
    w->failure = std::move(failure);
    w->work = nullptr;
    w->changed.notify_all();
  }
}

KeptWorker* take_worker() {
  Idle* list = idle;
  if (list == nullptr) throw std::bad_alloc();
  {
    const std::lock_guard<std::mutex> g(list->lock);
    if (!list->workers.empty()) {
      KeptWorker* w = list->workers.back();
      list->workers.pop_back();
      return w;
    }
  }
  auto w = std::make_unique<KeptWorker>();
  std::thread(&serve, w.get()).detach();
  started.fetch_add(1);
  return w.release();
}

}  // namespace

KeptThread::KeptThread(std::function<void()> work) : work_(std::move(work)), worker_(take_worker()) {
  const std::lock_guard<std::mutex> g(worker_->lock);
  worker_->work = &work_;
  worker_->changed.notify_all();
}

KeptThread::~KeptThread() {
  wait();
  worker_->failure = nullptr;
  Idle* list = idle;
  if (list == nullptr) return;  // a child without room for its list: the thread stays idle, unused
  const std::lock_guard<std::mutex> g(list->lock);
  list->workers.push_back(worker_);
}

bool KeptThread::wait_for(std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> g(worker_->lock);
  return worker_->changed.wait_for(g, interval, [&] { return worker_->work == nullptr; });
}

void KeptThread::wait() {
  std::unique_lock<std::mutex> g(worker_->lock);
  worker_->changed.wait(g, [&] { return worker_->work == nullptr; });
}

std::exception_ptr KeptThread::take_failure() {
  const std::lock_guard<std::mutex> g(worker_->lock);
  return std::exchange(worker_->failure, nullptr);
}

std::size_t kept_threads_started() { return started.load(); }

}  // namespace npu_utils
