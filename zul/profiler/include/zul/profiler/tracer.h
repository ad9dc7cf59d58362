// The profiler's understanding of one device's profile records: the target table of the loaded
// program, the record layouts of the architectures, the device clock pinned to host time, the
// run of each task and the open task of each processing element. What it finds goes to a
// TraceSink (the span side).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "npu_config/config.h"
#include "zul/profiler/span_export.h"

// The program records are only named here; the executable's header is heavy and most units that
// see the tracer (everything under the runtime's core) never look inside them.
namespace npu_ir {
struct ProgramDescription;
}  // namespace npu_ir

namespace zul::profiler {

enum class ProfileKind : std::uint8_t {
  Instruction = 0,
  AsyncLoadBegin = 1,
  AsyncStoreBegin = 2,
  AsyncIoWaitEnd = 3,
  TaskBegin = 4,
  TaskEnd = 5,
};

struct ProfileTarget {
  std::uint64_t pe_index = 0;
  std::uint64_t execution_index = 0;
  ProfileKind kind = ProfileKind::Instruction;
  std::uint8_t completion_id = 0;       // AsyncLoadBegin, AsyncStoreBegin, AsyncIoWaitEnd
  std::uint64_t instruction_index = 0;  // Instruction, AsyncLoadBegin, AsyncStoreBegin
  bool operator==(const ProfileTarget&) const = default;
};

// The targets of a program description's profile table, in order (profile_target_of in
// zul/profiler/profile_target.h reads one entry).
std::vector<ProfileTarget> profile_targets(const npu_ir::ProgramDescription& description);

// What a record names in its word: the low bits index the target table, the high bits hold the
// device's cycle counter.
struct ProfileRecord {
  std::uint32_t profile_uid = 0;
  std::uint64_t cycle = 0;
  bool operator==(const ProfileRecord&) const = default;
};
ProfileRecord decode_profile_record(npu_config::ArchitectureKind arch, std::uint64_t word);

// An instruction of the execution plan as the spans name it: an operator kind's name, "Load",
// "Store" or "Barrier", and its inputs and outputs as decimal numbers joined with ", ".
struct ProfileInstruction {
  std::string name;
  std::string inputs;
  std::string outputs;
};

struct ProfileProgram {
  std::uint64_t pe_count = 0;
  // plan[pe][execution][instruction]
  std::vector<std::vector<std::vector<ProfileInstruction>>> plan;
  std::vector<ProfileTarget> targets;
};

enum class ProfilerError : std::uint8_t {
  // The record cannot be placed yet; offer it again later.
  ProfilerNotSynchronized,
  ProgramNotFound,
};

// The device cycle counter in host time: the first task's host start is pinned to the first
// TaskBegin record's cycle; the 32-bit counter's wraps each add 4294967295.
class ProfileClock {
 public:
  explicit ProfileClock(std::uint32_t frequency_in_mhz) : frequency_(frequency_in_mhz) {}
  bool has_host_origin() const { return host_origin_.has_value(); }
  bool has_cycle_origin() const { return cycle_origin_.has_value(); }
  void set_host_origin(SystemTime t) {
    if (!host_origin_) host_origin_ = t;
  }
  void set_cycle_origin(std::uint64_t c) {
    if (!cycle_origin_) cycle_origin_ = c;
  }
  // Host time of a record's cycle; `warning` receives the text of a nanosecond count past 64 bits.
  template <class Warn>
  SystemTime to_host_time(std::uint64_t cycle, Warn&& warning) {
    std::string w;
    SystemTime t = convert(cycle, w);
    if (!w.empty()) warning(w);
    return t;
  }
  std::uint64_t wrap_count() const { return wrap_count_; }

 private:
  SystemTime convert(std::uint64_t cycle, std::string& warning);
  unsigned __int128 frequency_;
  std::optional<SystemTime> host_origin_;
  std::optional<std::uint64_t> cycle_origin_;
  std::uint64_t wrap_count_ = 0;
  std::uint64_t last_raw_cycle_ = 0;
};

// What one record means, for the span side.
struct RecordContext {
  std::string_view device;
  std::uint64_t pe_index = 0;
  std::uint64_t execution_index = 0;
  std::uint64_t run = 0;
  std::uint32_t profile_uid = 0;
  std::uint64_t cycle = 0;
  std::optional<std::uint64_t> last_cycle;
  SystemTime t0;
  SystemTime t;
};

// The span side. Everything but task_begin and warning is called only while the PE has an open
// task (opened by task_begin, closed by task_end or by the next task_begin of the PE).
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void task_begin(const RecordContext& c) = 0;
  virtual void task_end(const RecordContext& c) = 0;
  virtual void instruction(const RecordContext& c, std::uint64_t instruction_index, const ProfileInstruction& i) = 0;
  virtual void io_wait_end(const RecordContext& c, std::uint8_t completion_id) = 0;
  virtual void async_begin(const RecordContext& c, ProfileKind kind, std::uint64_t instruction_index,
                           std::uint8_t completion_id) = 0;
  virtual void warning(const std::string& message) = 0;
};

class Tracer {
 public:
  Tracer(npu_config::Config device_config, std::string device_name, TraceSink& sink);
  // A tracer takes one program in its life.
  void set_program(ProfileProgram program);
  // The run identifier and host start time of one task.
  std::optional<ProfilerError> synchronize(std::uint64_t run, SystemTime host_start);
  std::optional<ProfilerError> process_record(std::uint64_t word);

 private:
  std::optional<ProfilerError> process(std::uint64_t word);
  npu_config::Config config_;
  std::string device_name_;
  TraceSink& sink_;
  ProfileClock clock_;
  std::optional<ProfileProgram> program_;
  std::deque<std::uint64_t> pending_runs_;
  // Hashes as npu_ir::PairHash does.
  struct RunKeyHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const;
  };
  std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t, RunKeyHash> runs_;
  std::unordered_set<std::uint64_t> open_tasks_;
  std::optional<SystemTime> last_time_;
  std::optional<std::uint64_t> last_cycle_;
  bool busy_ = false;
};

}  // namespace zul::profiler
