// Ctrl-C for the evaluation engine: one request per process that its long loops check between
// samples, trials and the operators of each host run, ending the call under way with Interrupted.
#pragma once

#include <atomic>
#include <exception>

#include "npu_onnx/run_stop.h"

namespace npu_eval {

// What a check throws once a stop was asked for. No npu::Error: the engine's steps that turn
// failures into texts (a method's `failure`, a report's layers) let it pass, so that it ends the
// whole call and nothing reads as a result.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

namespace detail {
// Lock-free, so that a signal handler may set it.
inline std::atomic<bool> interrupt_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
[[noreturn]] inline void raise_interrupted() { throw Interrupted(); }
}  // namespace detail

// Asks every engine call under way to stop at its next check, and ends the ONNX Runtime runs under
// way (a float reference, an operator left to ONNX Runtime, a calibration run) with Interrupted.
// Async-signal-safe: npu_eval's SIGINT handler calls it, the Python module's calls when the
// interpreter sees Ctrl-C.
inline void request_interrupt() noexcept {
  detail::interrupt_requested.store(true, std::memory_order_relaxed);
  npu_onnx::ort::request_run_stop(&detail::raise_interrupted);
}
// Takes the request back once the interrupted call has ended, so that later calls run whole.
inline void clear_interrupt() noexcept {
  npu_onnx::ort::clear_run_stop();
  detail::interrupt_requested.store(false, std::memory_order_relaxed);
}
inline bool interrupt_requested() noexcept { return detail::interrupt_requested.load(std::memory_order_relaxed); }
// Throws Interrupted when a stop was asked for.
inline void check_interrupt() {
  if (interrupt_requested()) throw Interrupted();
}

}  // namespace npu_eval
