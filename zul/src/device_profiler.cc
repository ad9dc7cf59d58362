// The device profiler's thread: messages from the runtime core, the drain of the profile queues
// into the tracer, and the orderly stop that frees the queues.
#include "zul/device_profiler.h"

#include <vector>

#include "npu_ir/lir.h"
#include "npu_utils/log.h"
#include "zul/profiler/profiler_spans.h"
#include "zul/profiler/profiling.h"

namespace zul {
namespace {

constexpr std::string_view kTarget = "zul::profiler";

std::string_view kind_name(ProfilerError::Kind kind) {
  switch (kind) {
    case ProfilerError::Kind::NpuError: return "NpuError";
    case ProfilerError::Kind::ProfilerChannelDisconnected: return "ProfilerChannelDisconnected";
    case ProfilerError::Kind::ProfilerChannelSendError: return "ProfilerChannelSendError";
    case ProfilerError::Kind::ProgramNotFound: return "ProgramNotFound";
    case ProfilerError::Kind::ProfilerNotSynchronized: return "ProfilerNotSynchronized";
  }
  return "ProfilerError";
}

ProfilerError from_tracer(profiler::ProfilerError e) {
  return ProfilerError(e == profiler::ProfilerError::ProgramNotFound ? ProfilerError::Kind::ProgramNotFound
                                                                      : ProfilerError::Kind::ProfilerNotSynchronized);
}

std::string joined(const std::vector<npu_ir_common::TensorIndex>& ts) {
  std::string s;
  for (size_t i = 0; i < ts.size(); ++i) s += (i ? ", " : "") + std::to_string(ts[i].value);
  return s;
}

profiler::ProfileInstruction instruction_of(const npu_ir::Instruction& i) {
  if (const auto* op = std::get_if<npu_ir::Operator>(&i.inner)) {
    return {std::string(op->option.variant_name()), joined(op->option.inputs()), joined(op->option.outputs())};
  }
  if (const auto* l = std::get_if<npu_ir::Load>(&i.inner)) {
    return {"Load", std::to_string(l->input.value), std::to_string(l->output.value)};
  }
  if (const auto* s = std::get_if<npu_ir::Store>(&i.inner)) {
    return {"Store", std::to_string(s->input.value), std::to_string(s->output.value)};
  }
  return {"Barrier", "", ""};
}

// Spans of a profiler whose enabling found no trace export.
struct DropSpans final : profiler::SpanExporter {
  void export_spans(std::span<const profiler::SpanData>) override {}
  void shutdown() override {}
};

// Everything the profiler thread owns.
class ProfilerThread {
 public:
  ProfilerThread(Receiver<ProfilerMessage> rx, std::chrono::nanoseconds interval, std::shared_ptr<npu::Npu> npu,
                 std::vector<uint8_t> pes, std::shared_ptr<profiler::SpanExporter> exporter,
                 std::shared_ptr<std::atomic<uint64_t>> passes)
      : rx_(std::move(rx)),
        passes_(std::move(passes)),
        interval_(interval),
        npu_(std::move(npu)),
        pes_(std::move(pes)),
        exporter_(std::move(exporter)),
        spans_(*exporter_),
        tracer_(npu_->config(), npu_->device().to_string(), spans_),
        buffer_(kProfileQueueEntries, 0) {}

  // Returns after Stop; throws the error that ends the thread otherwise.
  void run() {
    for (;;) {
      if (auto message = rx_.try_recv()) {
        if (handle(std::move(*message))) return;
      } else if (rx_.is_disconnected()) {
        throw ProfilerError(ProfilerError::Kind::ProfilerChannelDisconnected);
      }
      if (synchronised_) drain();
      passes_->fetch_add(1, std::memory_order_release);
      std::this_thread::sleep_for(interval_);
    }
  }

  // Frees the queues still allocated; the first failure is thrown once every queue was tried.
  void free_queues() {
    std::optional<npu::Error> failed;
    for (; freed_ < pes_.size(); ++freed_) {
      try {
        npu_->profile_queue_dealloc(pes_[freed_], npu::ProfileMode::logging);
      } catch (const npu::Error& e) {
        if (!failed) failed = e;
      }
    }
    if (failed) throw ProfilerError(*failed);
  }

 private:
  // True on Stop.
  bool handle(ProfilerMessage message) {
    if (auto* p = std::get_if<SetProgram>(&message)) {
      tracer_.set_program(std::move(p->program));
      return false;
    }
    if (const auto* s = std::get_if<Sync>(&message)) {
      synchronised_ = true;
      if (auto e = tracer_.synchronize(s->run, s->time)) throw from_tracer(*e);
      return false;
    }
    drain();
    free_queues();
    return true;
  }

  // One resumable pass over the queues: pauses at a record the tracer cannot place yet (the next
  // call offers it first) and after the last queue.
  void drain() {
    while (queue_ < pes_.size()) {
      if (!popped_) {
        try {
          count_ = npu_->timtestamp_queue_pop(pes_[queue_], npu::ProfileMode::logging, buffer_, kProfileQueueEntries);
        } catch (const npu::Error& e) {
          throw ProfilerError(e);
        }
        next_ = 0;
        popped_ = true;
      }
      for (; next_ < count_; ++next_) {
        if (auto e = tracer_.process_record(buffer_[next_])) {
          if (*e == profiler::ProfilerError::ProfilerNotSynchronized) return;
          throw from_tracer(*e);
        }
      }
      popped_ = false;
      ++queue_;
    }
    queue_ = 0;
  }

  Receiver<ProfilerMessage> rx_;
  std::shared_ptr<std::atomic<uint64_t>> passes_;
  std::chrono::nanoseconds interval_;
  std::shared_ptr<npu::Npu> npu_;
  std::vector<uint8_t> pes_;
  std::shared_ptr<profiler::SpanExporter> exporter_;
  profiler::ProfilerSpans spans_;
  profiler::Tracer tracer_;
  std::vector<uint64_t> buffer_;
  bool synchronised_ = false;
  size_t freed_ = 0;
  // Drain position: queue, whether its records are in the buffer, how many, the next one.
  size_t queue_ = 0;
  bool popped_ = false;
  uint32_t count_ = 0;
  uint32_t next_ = 0;
};

}  // namespace

ProfilerError::ProfilerError(Kind kind) : ::npu::Error(std::string(kind_name(kind))), kind_(kind) {}
ProfilerError::ProfilerError(const npu::Error& cause)
    : ::npu::Error("NpuError(" + cause.debug() + ")"), kind_(Kind::NpuError), cause_(cause) {}

ProfileProgram profile_program(const npu_ir::LowLevelIr& lir, const npu_ir::ProgramDescription& description,
                               uint64_t pe_count) {
  ProfileProgram p;
  p.pe_count = pe_count;
  p.plan.reserve(lir.pe_executions.size());
  for (const npu_ir::PeExecution& pe : lir.pe_executions) {
    auto& executions = p.plan.emplace_back();
    for (const npu_ir::Execution& e : pe.executions) {
      auto& instructions = executions.emplace_back();
      for (const npu_ir::Instruction& i : e.instructions) instructions.push_back(instruction_of(i));
    }
  }
  p.targets = profiler::profile_targets(description);
  return p;
}

std::unique_ptr<DeviceProfiler> DeviceProfiler::create(std::shared_ptr<npu::Npu> npu, std::chrono::nanoseconds poll_interval,
                                                       std::shared_ptr<profiler::SpanExporter> exporter) {
  auto dispatcher = npu_utils::log::capture_current_dispatcher();
  if (!exporter) exporter = profiler::current_span_exporter();
  if (!exporter) exporter = std::make_shared<DropSpans>();
  // The profiler turns the device's cycles into time by this clock. A file may set it to 0 for
  // sessions that are not profiled; a profiled one is refused here, before any queue is taken,
  // rather than its first record stopping the profiler's thread.
  if (npu_config::global_config().profiling_frequency_in_mhz == 0) {
    throw ::npu::Error(
        "the hardware configuration's profiling_frequency_in_mhz is 0, and the profiler turns the device's cycles "
        "into time by it: give the clock of the profiling counters in MHz (such as 1000), or run without the "
        "profiler");
  }
  const std::vector<uint8_t> pes = npu->device().pe_ids;
  std::vector<uint8_t> allocated;
  for (uint8_t pe : pes) {
    try {
      npu->profile_queue_alloc(pe, npu::ProfileMode::logging, kProfileQueueEntries);
    } catch (const npu::Error& e) {
      // A profiler that cannot start leaves no queue behind.
      for (uint8_t done : allocated) {
        try {
          npu->profile_queue_dealloc(done, npu::ProfileMode::logging);
        } catch (const npu::Error&) {
        }
      }
      throw ProfilerError(e);
    }
    allocated.push_back(pe);
  }
  auto [sender, receiver] = make_channel<ProfilerMessage>();
  auto passes = std::make_shared<std::atomic<uint64_t>>(0);
  auto state = std::make_unique<ProfilerThread>(std::move(receiver), poll_interval, std::move(npu), pes,
                                                std::move(exporter), passes);
  std::unique_ptr<DeviceProfiler> profiler(new DeviceProfiler());
  profiler->passes_ = std::move(passes);
  profiler->sender_ = std::move(sender);
  profiler->thread_.emplace([state = std::move(state), dispatcher]() mutable {
    std::optional<npu_utils::log::ScopedDefault> scoped;
    if (dispatcher) scoped.emplace(dispatcher);
    try {
      state->run();
    } catch (const std::exception& e) {
      const auto* error = dynamic_cast<const ProfilerError*>(&e);
      NPU_ERROR(kTarget, error ? "profiler thread should be terminated successfully: " + error->debug()
                               : std::string(e.what()));
      // No further record is read; the queues go back to the device all the same.
      try {
        state->free_queues();
      } catch (const std::exception&) {
      }
    }
    // Later messages fail to send from here on.
    state.reset();
  });
  return profiler;
}

uint64_t DeviceProfiler::passes() const { return passes_->load(std::memory_order_acquire); }

void DeviceProfiler::send(ProfilerMessage message) const {
  try {
    sender_.send(std::move(message));
  } catch (const SendError&) {
    throw ProfilerError(ProfilerError::Kind::ProfilerChannelSendError);
  }
}

void DeviceProfiler::stop() {
  if (!thread_) return;
  bool sent = true;
  try {
    sender_.send(StopProfiler{});
  } catch (const SendError&) {
    sent = false;
  }
  // The thread has ended or ends after the Stop: joining it leaves nothing behind.
  thread_->join();
  thread_.reset();
  sender_.reset();
  if (!sent) throw ProfilerError(ProfilerError::Kind::ProfilerChannelSendError);
}

DeviceProfiler::~DeviceProfiler() {
  try {
    stop();
  } catch (const ProfilerError&) {
  }
}

}  // namespace zul
