// The runtime core of one opened device: the device, its configuration, the poll thread that
// routes commits to the runs waiting for them, and the record of DRAM blocks allocated through it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "zul/channel.h"
#include "zul/npu.h"

namespace zul {

using npu::CommitEvent;

// The device profiler and its messages are only named here (zul/device_profiler.h defines them):
// its header brings the tracer's and the exporters' records, which few units of the core use.
class DeviceProfiler;
struct SetProgram;
struct Sync;
struct StopProfiler;
using ProfilerMessage = std::variant<SetProgram, Sync, StopProfiler>;

// Asks the poll thread for the next commit whose address lies in [start, end).
struct WaitForCommit {
  uint64_t start = 0;
  uint64_t end = 0;
  Sender<CommitEvent> reply;
};
struct Stop {};
using PollRequest = std::variant<WaitForCommit, Stop>;

// What the core shares with its poll thread and every model instance built on it.
struct CoreState {
  Sender<PollRequest> requests;
  std::optional<uint64_t> commit_timeout;
  npu_config::Config config;
  std::mutex allocated_mu;
  std::set<uint64_t> allocated;
  std::shared_ptr<npu::Npu> npu;
  std::vector<uint8_t> pes;
  // Present when the opening thread was profiling.
  std::unique_ptr<DeviceProfiler> profiler;
  // Held through a run of an instance that waits for commits itself (SINGLE_THREAD_EXECUTOR): it
  // takes whatever commit the device reports next, so one such run is in flight per device.
  std::mutex direct_run_mu;
  // The commits that device tasks of failed runs still owe, by DRAM address (a count each): the
  // core neither stops a failed run's tasks nor waits for them, so an instance's next run takes
  // those in its block before it starts its own, and a direct wait drops those of other blocks.
  // Kept when an instance goes: a later one on the same block must not take them either.
  std::mutex owed_mu;
  std::map<uint64_t, uint32_t> owed_commits;
  // Why the poll thread ended, for the runs that then find it gone; the commit wait's time-out
  // is told apart so that a run can name the setting. The run that was waiting when it failed
  // names itself in poll_failed_run ("run 1 of Model#0 [0, 672)"), for the runs after it.
  mutable std::mutex poll_mu;
  mutable std::string poll_failure;
  mutable bool poll_timed_out = false;
  mutable bool poll_stopped = false;
  mutable std::string poll_failed_run;

  // Stops the profiler, then frees every DRAM block still recorded (the device closes when the
  // last Npu reference goes).
  ~CoreState();
  // Tells the profiler, if any; a profiler whose thread has ended is not told.
  void profile(ProfilerMessage message) const;
  // Allocates a DRAM block and records it. Errors: the device error.
  uint64_t allocate_buffer(uint64_t size);
  // Frees the block [start, end); an empty block was never allocated. Never fails.
  void free_buffer(uint64_t start, uint64_t end);
  // Keeps the failure that ends the poll thread (before its waiters are let go).
  void note_poll_failure(const std::exception& e) const;
  // Keeps that the poll thread ended on Stop (its core was dropped).
  void note_poll_stop() const;
  // Keeps the first run that saw the poll thread end while it waited.
  void note_failed_run(const std::string& run) const;
  // Why the poll thread's commit wait failed: the time-out with its setting, or the device error.
  std::string poll_failure_text() const;
  // Since when, and why, the poll thread follows no commits: "after run 1 of Model#0 [0, 672)
  // failed (...)", "when its commit wait failed (...)", "when its device was destroyed ...".
  std::string poll_end_cause() const;
};

// Logs (info, target zul) every processing element's program counter, one line each.
void dump_current_state(const CoreState& state);

// The body of the poll thread. Returns on Stop; throws the device error of a failed commit wait,
// SendError when a waiter's reply channel is gone, RecvError when every sender is gone.
void poll_main(Receiver<PollRequest>& requests, const CoreState& state);

// The commit time-out from NPU_WAIT_FOR_COMMIT_TIMEOUT's text: an optional "+" and decimal digits
// that fit 64 bits; anything else means none.
std::optional<uint64_t> parse_commit_timeout(const char* text);

class ZulInner {
 public:
  // Opens the last of the comma-separated device names (every piece must parse) and starts the
  // poll thread. Errors: the parse failure, the device error, or the device library's absence.
  static std::unique_ptr<ZulInner> create(std::string_view devname);
  // create() for NPU_DEVNAME, or "npu0pe0" when it is unset.
  static std::unique_ptr<ZulInner> from_env();
  // Stops and joins the poll thread; the state lives on while instances hold it.
  ~ZulInner();
  ZulInner(const ZulInner&) = delete;
  ZulInner& operator=(const ZulInner&) = delete;

  const std::shared_ptr<CoreState>& state() const { return state_; }
  uint64_t allocate_buffer(uint64_t size) { return state_->allocate_buffer(size); }
  void free_buffer(uint64_t start, uint64_t end) { state_->free_buffer(start, end); }

 private:
  ZulInner() = default;
  std::optional<std::thread> poll_thread_;
  std::shared_ptr<CoreState> state_;
};

}  // namespace zul
