// The device profiler: one profile queue per processing element, read every poll interval by one
// profiler thread once the first task has started, every record handed to the device's tracer.
// The runtime core tells it the loaded program and each started task over an unbounded channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "zul/channel.h"
#include "zul/npu.h"
#include "zul/profiler/span_export.h"
#include "zul/profiler/tracer.h"

namespace npu_ir {
struct LowLevelIr;
}  // namespace npu_ir

namespace npu_ir {
struct LowLevelIr;
struct ProgramDescription;
}  // namespace npu_ir

namespace zul {

using profiler::ProfileProgram;

// The profiler's errors, in their fixed order; what() is the debug form.
class ProfilerError : public ::npu::Error {
 public:
  enum class Kind : uint8_t {
    NpuError,
    ProfilerChannelDisconnected,
    ProfilerChannelSendError,
    ProgramNotFound,
    ProfilerNotSynchronized,
  };
  explicit ProfilerError(Kind kind);
  explicit ProfilerError(const npu::Error& cause);
  Kind kind() const { return kind_; }
  // The device error of an NpuError.
  const std::optional<npu::Error>& cause() const { return cause_; }
  // "ProgramNotFound", "NpuError(Error(profile_queue_pop_failed))".
  std::string debug() const { return what(); }

 private:
  Kind kind_;
  std::optional<npu::Error> cause_;
};

struct SetProgram {
  ProfileProgram program;
};
// A task the device accepted: the DRAM base it ran on and the host time right after.
struct Sync {
  uint64_t run = 0;
  std::chrono::system_clock::time_point time;
};
struct StopProfiler {};
using ProfilerMessage = std::variant<SetProgram, Sync, StopProfiler>;

// What the profiler is told of a loaded program: the instructions of every execution as spans
// name them, the device's PE count and the program's profile target table.
ProfileProgram profile_program(const npu_ir::LowLevelIr& lir, const npu_ir::ProgramDescription& description,
                               uint64_t pe_count);

// Entries of each profile queue; also the records popped per queue and pass.
inline constexpr uint32_t kProfileQueueEntries = 8192;

class DeviceProfiler {
 public:
  // Allocates the profile queue of every PE of the device (those allocated before a failing one
  // are freed again) and starts the profiler thread. Spans go to `exporter`, else to the span
  // processor of the calling thread's profiling (none: they are dropped). Errors: ProfilerError
  // NpuError.
  static std::unique_ptr<DeviceProfiler> create(std::shared_ptr<npu::Npu> npu, std::chrono::nanoseconds poll_interval,
                                                std::shared_ptr<profiler::SpanExporter> exporter = nullptr);
  // Stops the thread when stop() was not called.
  ~DeviceProfiler();
  DeviceProfiler(const DeviceProfiler&) = delete;
  DeviceProfiler& operator=(const DeviceProfiler&) = delete;

  // Errors: ProfilerError ProfilerChannelSendError when the thread has ended.
  void send(ProfilerMessage message) const;
  // Sends Stop and waits for the thread: a last pass over the queues, which are then freed.
  // Errors: ProfilerChannelSendError when the thread had already ended (after an error).
  void stop();
  // The passes the thread has ended, each over its messages and then its queues: two passes after a
  // send, the message was handled and a pass over the queues followed (for tests that show what
  // such a pass left undone, without waiting for a time).
  uint64_t passes() const;

 private:
  DeviceProfiler() = default;
  std::shared_ptr<const std::atomic<uint64_t>> passes_;
  Sender<ProfilerMessage> sender_;
  std::optional<std::thread> thread_;
};

}  // namespace zul
