/*
 * Decodes raw profile words and replays them as task, instruction and wait events on a TraceSink,
 * with cycles turned into host time. set_program comes first, then synchronize for each run, then
 * the records of those runs through process_record. A begin record claims the oldest pending run
 * for its pe_index and execution_index, and later records of that pair look it up. last_time_ and
 * last_cycle_ carry over from record to record, because a record marks an end and its start is
 * taken from an earlier one.
 */
#include "zul/profiler/tracer.h"

#include <limits>

#include "npu_utils/error.h"

namespace zul::profiler {

// The uid sits in the low bits and the cycle above them. For OstrelB0 the word 0x50003 gives uid 3
// and cycle 5; for Vantorin bits 14 and 15 belong to neither, so 0x5c003 gives the same pair.
ProfileRecord decode_profile_record(npu_config::ArchitectureKind arch, std::uint64_t word) {
  switch (arch) {
    case npu_config::ArchitectureKind::OstrelA0:
      return {static_cast<std::uint32_t>(word & 0xffffffffu), word >> 32};
    case npu_config::ArchitectureKind::Vantorin:
      return {static_cast<std::uint32_t>(word & 0x3fffu), word >> 16};
    case npu_config::ArchitectureKind::OstrelB0:
    case npu_config::ArchitectureKind::OstrelRunningOnVantorin:
      return {static_cast<std::uint32_t>(word & 0xffffu), word >> 16};
  }
  throw npu::Panic("internal error: entered unreachable code");
}

SystemTime ProfileClock::convert(std::uint64_t cycle, std::string& warning) {
  using u128 = unsigned __int128;
  if (!host_origin_ || !cycle_origin_) throw npu::Panic("Clock should be synchronized to tick");
  if (last_raw_cycle_ > cycle) {
    if (wrap_count_ == std::numeric_limits<std::uint64_t>::max()) throw npu::Panic("profiler wrap count overflow");
    ++wrap_count_;
  }
  const u128 extended = static_cast<u128>(cycle) + static_cast<u128>(wrap_count_) * 4294967295u;
  if (extended < *cycle_origin_) throw npu::Panic("profiler cycle before the cycle origin");
  const u128 d = extended - *cycle_origin_;
  // d < 2^65 and 1000 < 2^10, so the product fits in 128 bits.
  const u128 scaled = d * 1000u;
  if (frequency_ == 0) throw npu::Panic("profiler frequency is zero");
  // Cycles times 1000 over MHz gives nanoseconds, rounded down: 7 cycles at 600 MHz are 7000 / 600
  // = 11 ns. Dividing first would lose far more.
  const u128 ns = scaled / frequency_;
  if (ns > std::numeric_limits<std::uint64_t>::max()) {
    warning = "integer overflow in profiler found (count:" + std::to_string(wrap_count_) +
              ", cycle:" + std::to_string(cycle) + ", offset:" + std::to_string(*cycle_origin_) + ")";
  }
  last_raw_cycle_ = cycle;
  const auto ns64 = static_cast<std::uint64_t>(ns);
  const std::int64_t origin =
      std::chrono::duration_cast<std::chrono::nanoseconds>(host_origin_->time_since_epoch()).count();
  // The room left between the origin and the largest signed 64-bit nanosecond count. An origin
  // before 1970 counts as 0 so that this subtraction cannot overflow.
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - std::max<std::int64_t>(origin, 0));
  if (ns64 > limit) throw npu::Panic("profiler time beyond the range of system time");
  return *host_origin_ + std::chrono::duration_cast<SystemTime::duration>(
                             std::chrono::nanoseconds(static_cast<std::int64_t>(ns64)));
}

Tracer::Tracer(npu_config::Config device_config, std::string device_name, TraceSink& sink)
    : config_(std::move(device_config)),
      device_name_(std::move(device_name)),
      sink_(sink),
      clock_(npu_config::global_config().profiling_frequency_in_mhz) {}

namespace {
// Overlapping use of a tracer is a broken invariant, not a race to tolerate.
struct Exclusive {
  bool& busy;
  explicit Exclusive(bool& b) : busy(b) {
    // The destructor does not run when the constructor throws, so the outer user's flag stays set.
    // A sink that calls back into the tracer ends up here.
    if (busy) throw npu::Panic("tracer state is already borrowed");
    busy = true;
  }
  ~Exclusive() { busy = false; }
};
}  // namespace

void Tracer::set_program(ProfileProgram program) {
  Exclusive guard(busy_);
  if (program_) throw npu::Panic("Tracer accepts one program");
  open_tasks_ = {};
  open_tasks_.reserve(program.pe_count);
  program_ = std::move(program);
}

std::optional<ProfilerError> Tracer::synchronize(std::uint64_t run, SystemTime host_start) {
  Exclusive guard(busy_);
  if (!clock_.has_host_origin()) {
    // Only the call that sets the host origin needs a program; later ones just queue their run.
    if (!program_) return ProfilerError::ProgramNotFound;
    clock_.set_host_origin(host_start);
  }
  // Begin records take runs first in, first out, so runs must be queued in the order their tasks
  // begin.
  pending_runs_.push_back(run);
  return std::nullopt;
}

std::optional<ProfilerError> Tracer::process_record(std::uint64_t word) {
  Exclusive guard(busy_);
  return process(word);
}

// The caller holds the Exclusive guard; taking it here again would throw.
std::optional<ProfilerError> Tracer::process(std::uint64_t word) {
  if (!clock_.has_host_origin()) return ProfilerError::ProfilerNotSynchronized;
  if (!program_) throw npu::Panic("Tracer requires program to run");
  const ProfileRecord record = decode_profile_record(config_.architecture_kind(), word);
  if (record.profile_uid >= program_->targets.size()) return ProfilerError::ProgramNotFound;
  const ProfileTarget target = program_->targets[record.profile_uid];
  const std::pair key{target.pe_index, target.execution_index};
  if (target.kind == ProfileKind::TaskBegin) {
    // Set before the conversion below, which throws without a cycle origin.
    clock_.set_cycle_origin(record.cycle);
    if (pending_runs_.empty()) return ProfilerError::ProfilerNotSynchronized;
    runs_[key] = pending_runs_.front();
    pending_runs_.pop_front();
  }
  if (!clock_.has_cycle_origin()) throw npu::Panic("Clock should be synchronized to tick");
  const SystemTime t = clock_.to_host_time(record.cycle, [&](const std::string& w) { sink_.warning(w); });
  SystemTime t0 = t;
  if (target.kind == ProfileKind::TaskBegin) {
    last_time_ = t;
  } else {
    if (!last_time_) throw npu::Panic("Last system_time required if profile target is not TaskBegin");
    t0 = *last_time_;
  }
  const auto run = runs_.find(key);
  if (run == runs_.end()) return ProfilerError::ProfilerNotSynchronized;
  const RecordContext c{device_name_, target.pe_index, target.execution_index, run->second, record.profile_uid,
                        record.cycle, last_cycle_, t0, t};
  const bool open = open_tasks_.contains(target.pe_index);
  switch (target.kind) {
    case ProfileKind::TaskBegin:
      open_tasks_.insert(target.pe_index);
      sink_.task_begin(c);
      break;
    case ProfileKind::TaskEnd:
      if (open) {
        sink_.task_end(c);
        open_tasks_.erase(target.pe_index);
      }
      // Removed even when no task is open, so a further record for this pair gets
      // ProfilerNotSynchronized until a new begin.
      runs_.erase(key);
      break;
    case ProfileKind::Instruction: {
      // Bounds are checked before open is looked at, so a target outside the plan throws even when
      // its event would be dropped.
      const auto& plan = program_->plan;
      if (target.pe_index >= plan.size() || target.execution_index >= plan[target.pe_index].size() ||
          target.instruction_index >= plan[target.pe_index][target.execution_index].size()) {
        throw npu::Panic("profile target outside the program's plan");
      }
      if (open) {
        sink_.instruction(c, target.instruction_index,
                          plan[target.pe_index][target.execution_index][target.instruction_index]);
      }
      break;
    }
    case ProfileKind::AsyncIoWaitEnd:
      if (open) sink_.io_wait_end(c, target.completion_id);
      break;
    case ProfileKind::AsyncLoadBegin:
    case ProfileKind::AsyncStoreBegin:
      if (open) sink_.async_begin(c, target.kind, target.instruction_index, target.completion_id);
      // Leaves last_time_ and last_cycle_ alone: with instructions at 100 and 150 and a load begin
      // at 120, the second instruction still spans 100 to 150.
      return std::nullopt;
  }
  last_time_ = t;
  last_cycle_ = record.cycle;
  return std::nullopt;
}

}  // namespace zul::profiler
