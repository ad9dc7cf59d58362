// The SIGINT handler in front of Python's, and the count of the calls it stops.
#include "sigint_stop.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <new>
#include <thread>

#include "npu_eval/interrupt.h"

namespace quorvia_quantizer::py_module {
namespace {

// The handler SIGINT had before ours, as sigaction gave it. Never freed: a handler may still be
// reading one when another replaces it. One is made per handler found (Python's, in practice).
struct Forward {
  bool info;  // SA_SIGINFO: called with the signal's details
  void (*plain)(int);
  void (*with_info)(int, siginfo_t*, void*);
};

// All lock-free: the handler reads and writes them.
std::atomic<const Forward*> forward{nullptr};
std::atomic<std::size_t> alive{0};  // SigintStops armed: the handler asks the stop while any is
std::atomic<int> handling{0};       // handlers between their look at `alive` and their request
std::atomic<bool> asked{false};     // a handler asked the stop since the last one left
static_assert(std::atomic<const Forward*>::is_always_lock_free && std::atomic<std::size_t>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Orders arming against the last one's leaving, so that a leaving SigintStop never takes back
// the request of a signal that came for one made since. The handler never takes it. Never freed:
// a child of fork takes a new one (the copy may be held by a thread the child does not have).
std::mutex* lock = new std::mutex;

// Counts the forks this process is the child of: a SigintStop armed before it belongs to a call of
// the parent's, whose leaving is not the child's to count.
std::atomic<unsigned> generation{0};

// A child of fork has only the thread that forked, and none of the calls under way on the others:
// none is alive in it, and a stop they asked (here or in run_interruptible) is not its own, or its
// every later call would end at once and a run_on_host would wait for ever for those calls to take
// it back. Registered when the module loads.
void start_afresh_in_child() noexcept {
  lock = new (std::nothrow) std::mutex;
  generation.fetch_add(1);
  alive.store(0);
  handling.store(0);
  asked.store(false);
  if (npu_eval::interrupt_requested()) npu_eval::clear_interrupt();
}
[[maybe_unused]] const int registered = ::pthread_atfork(nullptr, nullptr, &start_afresh_in_child);

void on_sigint(int signal, siginfo_t* info, void* context) {
  const int saved = errno;
  handling.fetch_add(1);
  if (alive.load() > 0) {
    asked.store(true);
    npu_eval::request_interrupt();
  }
  handling.fetch_sub(1);
  errno = saved;
  const Forward* f = forward.load(std::memory_order_acquire);
  if (f->info) {
    f->with_info(signal, info, context);
  } else {
    f->plain(signal);
  }
}

bool ours(const struct sigaction& a) { return (a.sa_flags & SA_SIGINFO) != 0 && a.sa_sigaction == &on_sigint; }

// Whether ours is in SIGINT's place, putting it in front of the handler found there when it is not.
// False when SIGINT is ignored or at its default: Python does not catch it, and neither do we.
bool in_place() {
  struct sigaction now {};
  if (sigaction(SIGINT, nullptr, &now) != 0) return false;
  if (ours(now)) return true;
  // The union's two members share their bits: SIG_IGN and SIG_DFL read the same through either.
  if (now.sa_handler == SIG_IGN || now.sa_handler == SIG_DFL) return false;
  const bool info = (now.sa_flags & SA_SIGINFO) != 0;
  const Forward* f = forward.load(std::memory_order_relaxed);
  if (f == nullptr || f->info != info || (info ? f->with_info != now.sa_sigaction : f->plain != now.sa_handler)) {
    f = new Forward{info, info ? nullptr : now.sa_handler, info ? now.sa_sigaction : nullptr};
    forward.store(f, std::memory_order_release);
  }
  // The mask and flags of the handler it goes in front of (SA_ONSTACK for Python's), with the details.
  struct sigaction mine = now;
  mine.sa_sigaction = &on_sigint;
  mine.sa_flags = now.sa_flags | SA_SIGINFO;
  return sigaction(SIGINT, &mine, nullptr) == 0;
}

}  // namespace

SigintStop::SigintStop() {
  if (lock == nullptr) return;  // a child of fork that found no memory for its lock: no stop, as unarmed
  const std::lock_guard<std::mutex> g(*lock);
  if (!in_place()) return;
  alive.fetch_add(1);
  generation_ = generation.load();
  armed_ = true;
}

void SigintStop::leave() noexcept {
  if (!armed_) return;
  armed_ = false;
  if (generation_ != generation.load() || lock == nullptr) return;
  const std::lock_guard<std::mutex> g(*lock);
  if (alive.fetch_sub(1) != 1) return;
  // A handler that saw this one alive asks the stop in a few instructions: take it back after.
  while (handling.load() != 0) std::this_thread::yield();
  if (asked.exchange(false)) npu_eval::clear_interrupt();
}

}  // namespace quorvia_quantizer::py_module
