// A process-wide stop for ONNX Runtime runs: a layer above asks for it (from a signal handler too),
// and every run of this component under way then ends within a watcher's tick, every later one at once.
#pragma once

#include <cstddef>
#include <string_view>

#include "npu_onnx/ort_api.h"

namespace npu_onnx::ort {

// What a stopped run does in place of its failure: throws the asking layer's exception.
using RunStopRaise = void (*)();

// Asks every run under way, and every one started until clear_run_stop, to end; each such run
// calls `raise` (which must throw) instead of reporting ONNX Runtime's failure. Async-signal-safe:
// it only stores; a watcher thread, awake while runs are under way, sets their terminate flags.
void request_run_stop(RunStopRaise raise) noexcept;
// Takes the request back: later runs run whole.
void clear_run_stop() noexcept;
bool run_stop_requested() noexcept;

// The runs registered with the watcher now, which a stop asked for ends through their terminate
// flag (for tests that ask for the stop once a run is under way, not before it starts).
std::size_t runs_under_way() noexcept;
// The log target of the line each such run writes at trace level once it is registered.
inline constexpr std::string_view kRunStopTarget = "npu_onnx::run_stop";

// One run that the stop can end, around ONNX Runtime's Run: raises at once when a stop is asked
// for; else registers the options the run takes (`given`, or this thread's default ones for none)
// with the watcher until it is destroyed, when a terminate flag the stop set is cleared again so
// that the options' later runs run whole.
class StoppableRun {
 public:
  explicit StoppableRun(const OrtRunOptions* given);
  ~StoppableRun();
  StoppableRun(const StoppableRun&) = delete;
  StoppableRun& operator=(const StoppableRun&) = delete;

  const OrtRunOptions* options() const noexcept { return options_; }
  // The run's status as it is, unless the run failed while a stop was asked for: then the status is
  // released and the stop's `raise` is called.
  OrtStatus* finish(OrtStatus* status) const;

 private:
  OrtRunOptions* options_;
};

}  // namespace npu_onnx::ort
