// Opening a device, the poll thread and the DRAM bookkeeping of the runtime core.
#include "zul/core.h"

#include <cstdlib>
#include <map>

#include "npu_utils/log.h"
#include "npu_utils/parse_unsigned.h"
#include "zul/device_profiler.h"
#include "zul/profiler/profiling.h"

namespace zul {
namespace {

constexpr std::string_view kTarget = "zul";

std::string pe_list(const std::vector<uint8_t>& pes) {
  std::string s = "[";
  for (size_t i = 0; i < pes.size(); ++i) s += (i ? ", " : "") + std::to_string(pes[i]);
  return s + "]";
}

// Whether the text is well-formed UTF-8 (a variable that is not reads as unset).
bool is_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

std::optional<uint64_t> parse_commit_timeout(const char* text) {
  return text == nullptr ? std::nullopt : npu_utils::parse_unsigned<uint64_t>(text);
}

CoreState::~CoreState() {
  if (profiler) {
    try {
      profiler->stop();
    } catch (const ProfilerError&) {
    }
    profiler.reset();
  }
  std::lock_guard lock(allocated_mu);
  for (uint64_t address : allocated) npu->deallocate_dram(address);
  allocated.clear();
}

void CoreState::profile(ProfilerMessage message) const {
  if (!profiler) return;
  try {
    profiler->send(std::move(message));
  } catch (const ProfilerError&) {
  }
}

uint64_t CoreState::allocate_buffer(uint64_t size) {
  const uint64_t address = npu->allocate_dram(size);
  std::lock_guard lock(allocated_mu);
  if (!allocated.insert(address).second) {
    ::npu::panic("assertion failed: the device handed out DRAM block " + std::to_string(address) + " twice");
  }
  return address;
}

void CoreState::free_buffer(uint64_t start, uint64_t end) {
  if (end == start) return;
  // The bulk the allocation was checked against: the process's, not the device's copy.
  const uint32_t process_bulk = npu_config::global_config().size_dram_bulk;
  const uint64_t bulk = process_bulk == 0 ? 1 : process_bulk;
  if (start % bulk != 0) ::npu::panic("invalid alignment: " + std::to_string(start));
  // Freed and forgotten under one lock: a load on another thread that the device gives this
  // address as soon as it is free must not find it still recorded as ours. A free that fails
  // keeps the block recorded, for the destructor to free.
  std::lock_guard lock(allocated_mu);
  npu->deallocate_dram(start);
  allocated.erase(start);
}

void CoreState::note_poll_failure(const std::exception& e) const {
  const auto* device = dynamic_cast<const npu::Error*>(&e);
  std::lock_guard lock(poll_mu);
  poll_failure = e.what();
  poll_timed_out = device != nullptr && device->status() == npu::NpuStatus::npu_wait_timeout;
}

void CoreState::note_poll_stop() const {
  std::lock_guard lock(poll_mu);
  poll_stopped = true;
}

void CoreState::note_failed_run(const std::string& run) const {
  std::lock_guard lock(poll_mu);
  if (poll_failed_run.empty() && !poll_failure.empty()) poll_failed_run = run;
}

std::string CoreState::poll_failure_text() const {
  std::lock_guard lock(poll_mu);
  if (poll_timed_out && commit_timeout) {
    return "the device did not commit within NPU_WAIT_FOR_COMMIT_TIMEOUT = " + std::to_string(*commit_timeout) +
           " ms (" + poll_failure + ")";
  }
  return poll_failure;
}

std::string CoreState::poll_end_cause() const {
  const std::string failure = poll_failure_text();
  std::lock_guard lock(poll_mu);
  if (!poll_failed_run.empty()) return "after " + poll_failed_run + " failed (" + failure + ")";
  if (!failure.empty()) return "when its commit wait failed (" + failure + ")";
  if (poll_stopped) return "when its device was destroyed (destroy_zul) while this model still existed";
  return "when its poll thread ended";
}

void dump_current_state(const CoreState& state) {
  std::string lines;
  for (size_t i = 0; i < state.pes.size(); ++i) {
    const uint8_t pe = state.pes[i];
    std::string value;
    try {
      value = std::to_string(state.npu->read_pc(pe));
    } catch (const npu::Error& e) {
      value = e.what();
    }
    lines += (i ? "\n" : "") + ("[PeId: PeId(" + std::to_string(pe) + ")] ") + value;
  }
  NPU_INFO(kTarget, "current state:\n" + lines);
}

void poll_main(Receiver<PollRequest>& requests, const CoreState& state) {
  struct Pending {
    uint64_t start, end;
    Sender<CommitEvent> reply;
  };
  std::vector<Pending> pending;
  // Counted, in arrival order at each address: two tasks that store at one offset commit there
  // twice, and a run owed both takes both.
  std::multimap<uint64_t, CommitEvent> early;
  // However the loop ends, later requests are refused before the pending replies close, so that
  // a run which sees its reply close finds the channel closed as well.
  struct CloseOnExit {
    Receiver<PollRequest>& r;
    ~CloseOnExit() { r.close(); }
  } close_on_exit{requests};

  // Returns false on Stop.
  auto handle = [&](PollRequest request) {
    if (std::holds_alternative<Stop>(request)) {
      state.note_poll_stop();
      return false;
    }
    auto& wait = std::get<WaitForCommit>(request);
    auto it = early.lower_bound(wait.start);
    if (it != early.end() && it->first < wait.end) {
      CommitEvent event = it->second;
      early.erase(it);
      wait.reply.send(event);
    } else {
      pending.push_back({wait.start, wait.end, std::move(wait.reply)});
    }
    return true;
  };

  // Kept while the pending replies are still open, so that a run which sees its reply close
  // finds the reason already there.
  try {
    for (;;) {
      if (requests.is_empty() && !pending.empty()) {
        CommitEvent event;
        try {
          event = state.npu->wait_for_commit(state.commit_timeout ? std::optional<int64_t>(static_cast<int64_t>(*state.commit_timeout))
                                                                  : std::nullopt);
        } catch (const npu::Error&) {
          NPU_ERROR(kTarget, "Failed to get commit data from npu, zul will dump current state");
          dump_current_state(state);
          throw;
        }
        if (const auto* commit = std::get_if<npu::Commit>(&event)) {
          auto it = std::find_if(pending.begin(), pending.end(),
                                 [&](const Pending& p) { return p.start <= commit->address && commit->address < p.end; });
          if (it != pending.end()) {
            Sender<CommitEvent> reply = std::move(it->reply);
            pending.erase(it);
            reply.send(event);
          } else {
            early.emplace(commit->address, event);
          }
        } else {
          NPU_WARN(kTarget, "interrupted in poll_main");
          std::vector<Pending> all = std::move(pending);
          pending.clear();
          for (auto& p : all) p.reply.send(npu::Interrupted{});
        }
        while (auto request = requests.try_recv()) {
          if (!handle(std::move(*request))) return;
        }
        continue;
      }
      if (!handle(requests.recv())) return;
    }
  } catch (const std::exception& e) {
    state.note_poll_failure(e);
    throw;
  }
}

std::unique_ptr<ZulInner> ZulInner::create(std::string_view devname) {
  auto [sender, receiver] = make_channel<PollRequest>();
  // The first reader of the hardware configuration in a session: a configuration that cannot be
  // made is refused with every layer (which key, what to give), not its fixed text alone.
  std::vector<device_id::DeviceId> devices = device_id::parse_device_list(devname, npu_config::explained_global_config());
  device_id::DeviceId device = std::move(devices.back());
  auto npu = npu::Npu::open(std::move(device));
  npu_config::Config config = npu->get_config();
  std::vector<uint8_t> pes = npu->device().pe_ids;
  NPU_INFO(kTarget, "ZulInner create with pes: " + pe_list(pes));
  std::unique_ptr<DeviceProfiler> profiler;
  if (profiler::is_profiler_enabled()) {
    NPU_INFO(kTarget, "Profiler enabled");
    profiler = DeviceProfiler::create(npu, std::chrono::nanoseconds(10'000));
  }

  auto state = std::make_shared<CoreState>();
  state->requests = std::move(sender);
  // A value that is not a number counts as unset and the runtime logs nothing for it (the device
  // library may say so when it opens the device, as the stand-in does).
  state->commit_timeout = parse_commit_timeout(std::getenv("NPU_WAIT_FOR_COMMIT_TIMEOUT"));
  state->config = config;
  state->npu = std::move(npu);
  state->pes = std::move(pes);
  state->profiler = std::move(profiler);

  std::unique_ptr<ZulInner> core(new ZulInner());
  core->state_ = state;
  auto dispatcher = npu_utils::log::capture_current_dispatcher();
  core->poll_thread_.emplace([state, dispatcher, rx = std::move(receiver)]() mutable {
    std::optional<npu_utils::log::ScopedDefault> scoped;
    if (dispatcher) scoped.emplace(dispatcher);
    try {
      poll_main(rx, *state);
    } catch (const std::exception& e) {
      // The failure ends the thread; waiting runs see their reply channels close (and read why).
      NPU_ERROR(kTarget, std::string("poll thread failed: ") + e.what());
    }
  });
  return core;
}

std::unique_ptr<ZulInner> ZulInner::from_env() {
  const char* name = std::getenv("NPU_DEVNAME");
  return create(name != nullptr && is_utf8(name) ? name : "npu0pe0");
}

ZulInner::~ZulInner() {
  if (poll_thread_) {
    try {
      state_->requests.send(Stop{});
    } catch (const SendError&) {
    }
    poll_thread_->join();
    poll_thread_.reset();
  }
}

}  // namespace zul
