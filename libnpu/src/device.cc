// The stand-in device: host-memory DRAM, one program per handle, operand slots that start a
// scripted task when complete, a commit queue, program counters and profile queues.
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "model.h"
#include "npu_utils/count_text.h"
#include "npu_utils/device_name.h"
#include "npu_utils/text.h"

namespace libnpu {

uint32_t Settings::take_fault(std::string_view call) {
  if (auto c = calls.find(call); c != calls.end()) {
    ++c->second;
  } else {
    calls.emplace(std::string(call), 1);
  }
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->call != call) continue;
    if (it->after > 0) {
      --it->after;
      return 0;
    }
    uint32_t status = it->status;
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return status;
  }
  return 0;
}

std::shared_ptr<const Script> Settings::script_of(uint16_t pe, uint16_t handler) const {
  // Scripts set by a test take the place of the script file's for the same task.
  if (auto it = scripts.find({pe, handler}); it != scripts.end()) return it->second;
  if (auto f = file_scripts.find({pe, handler}); f != file_scripts.end()) return f->second;
  return nullptr;
}

std::shared_ptr<const Script> appended(const std::shared_ptr<const Script>& script, Action a) {
  auto next = script ? std::make_shared<Script>(*script) : std::make_shared<Script>();
  next->has_sleep = next->has_sleep || a.kind == Action::Kind::Sleep;
  next->actions.push_back(std::move(a));
  return next;
}

Settings& settings() {
  static Settings s;
  return s;
}

namespace {

struct Task {
  std::shared_ptr<const Script> script;  // null: the task does nothing
  uint64_t base = 0;
};

// One DRAM block in host memory that takes pages only as they are written (unwritten bytes read
// as zeros): a program may ask for gigabytes it never writes, and a device's DRAM is no host RAM.
class DramBlock {
 public:
  // The block, or null data when the address space has no room.
  explicit DramBlock(uint64_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  DramBlock(DramBlock&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  DramBlock& operator=(DramBlock&&) = delete;
  ~DramBlock() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  uint8_t* data_;
  uint64_t size_;
};

}  // namespace
}  // namespace libnpu

using libnpu::Action;
using libnpu::settings;

// One open device. Each member group has its own lock, so that a caller blocked in the commit
// wait holds none that transfers, operands or allocations need.
struct npu_device {
  std::string name;
  npu_config::Config config;
  uint64_t bulk = 1;

  std::mutex dram_mu;
  std::map<uint64_t, libnpu::DramBlock> blocks;  // start -> bytes (size rounded to bulk)
  std::vector<uint8_t> program;
  libnpu::ScriptMap declared;  // the commits the loaded program declares, by task

  std::mutex operand_mu;
  std::map<std::pair<uint16_t, uint16_t>, std::map<uint8_t, uint32_t>> slots;

  std::mutex commit_mu;
  std::condition_variable commit_cv;
  std::deque<npu_commit_t> commits;
  bool closing = false;
  uint32_t waiters = 0;  // callers inside npu_wait_for_commit on this handle

  std::mutex task_mu;
  std::condition_variable task_cv;
  std::deque<libnpu::Task> tasks;
  bool stop = false;
  bool running = false;  // a task's script is being performed (here or on a starting thread)
  std::thread worker;

  std::mutex profile_mu;
  std::map<std::pair<uint16_t, uint32_t>, uint32_t> profile_capacity;

  void push_commit(npu_commit_t c) {
    {
      std::lock_guard lock(commit_mu);
      commits.push_back(c);
    }
    commit_cv.notify_all();
  }

  // Runs the script of each started task, in start order: one at a time, here or on the thread
  // that started it (see start_task).
  void work() {
    for (;;) {
      libnpu::Task t;
      {
        std::unique_lock lock(task_mu);
        task_cv.wait(lock, [&] { return (stop && tasks.empty()) || (!tasks.empty() && !running); });
        if (tasks.empty()) return;
        t = std::move(tasks.front());
        tasks.pop_front();
        running = true;
      }
      perform(t);
      std::lock_guard lock(task_mu);
      running = false;
    }
  }

  void perform(const libnpu::Task& t) {
    if (!t.script) return;
    for (const Action& a : t.script->actions) {
      switch (a.kind) {
        case Action::Kind::Write: {
          std::lock_guard lock(dram_mu);
          write_locked(t.base + a.offset, a.bytes.data(), a.bytes.size());
          break;
        }
        case Action::Kind::Commit:
          push_commit({t.base + a.offset, a.size});
          break;
        case Action::Kind::Sleep:
          std::this_thread::sleep_for(std::chrono::microseconds(a.size));
          break;
      }
    }
  }

  // The block holding [address, address + length), or null.
  libnpu::DramBlock* find_locked(uint64_t address, uint64_t length, uint64_t* offset) {
    auto it = blocks.upper_bound(address);
    if (it == blocks.begin()) return nullptr;
    --it;
    uint64_t off = address - it->first;
    if (off > it->second.size() || length > it->second.size() - off) return nullptr;
    *offset = off;
    return &it->second;
  }

  bool write_locked(uint64_t address, const uint8_t* data, uint64_t length) {
    uint64_t off = 0;
    auto* block = find_locked(address, length, &off);
    if (block == nullptr) return false;
    if (length > 0) std::memcpy(block->data() + off, data, length);
    return true;
  }

  void start_task(uint16_t pe, uint16_t handler, uint64_t base) {
    libnpu::Task t;
    t.base = base;
    {
      std::lock_guard lock(settings().mu);
      ++settings().stats.tasks_started;
      t.script = settings().script_of(pe, handler);
    }
    if (!t.script) {
      // Unscripted, a task completes at once with the commits its program declares.
      std::lock_guard lock(dram_mu);
      if (auto d = declared.find({pe, handler}); d != declared.end()) t.script = d->second;
    }
    std::unique_lock lock(task_mu);
    // A task that takes no time, started while nothing else runs or waits, runs at once on this
    // thread: handing it to the device's thread would cost two thread switches for a few copies.
    // Tasks that sleep model work that takes time and run on the device's thread.
    if (tasks.empty() && !running && (!t.script || !t.script->has_sleep)) {
      running = true;
      lock.unlock();
      perform(t);
      lock.lock();
      running = false;
      if (tasks.empty()) return;
    } else {
      tasks.push_back(std::move(t));
    }
    lock.unlock();
    task_cv.notify_one();
  }
};

namespace {

uint32_t fault(const char* call) {
  std::lock_guard lock(settings().mu);
  return settings().take_fault(call);
}

// An operand call: its injected status, else `invalid` (the arguments' own status), else 0 once
// the operand is recorded. One lock for all of it, as every task start passes here.
uint32_t take_operand(uint32_t invalid, uint32_t kind, uint16_t pe, uint16_t handler, uint8_t slot, uint64_t value,
                      uint32_t size, uint32_t extra) {
  std::lock_guard lock(settings().mu);
  auto& s = settings();
  if (uint32_t status = s.take_fault("npu_send_operand")) return status;
  if (invalid != 0) return invalid;
  if (s.operands_sent < UINT32_MAX) ++s.operands_sent;
  if (s.operands.size() < libnpu::kOperandRecords) s.operands.push_back({kind, pe, handler, slot, value, size, extra});
  return 0;
}

uint64_t round_up(uint64_t v, uint64_t bulk) { return (v + bulk - 1) / bulk * bulk; }

// The processing elements a device name covers: "npuN" all of NPU N, "npuNpeA" one, "npuNpeA-B"
// A to B. Nothing for a name of another form, which shares no element with any other name.
struct PeSpan {
  uint64_t npu = 0, first = 0, last = UINT64_MAX;
};
std::optional<PeSpan> pe_span(std::string_view name) {
  const auto parts = npu_utils::device_name::split(name);
  // A number past 64 bits names no element that another name could share.
  const auto number = [](std::string_view digits, uint64_t& out) {
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return ec == std::errc();
  };
  PeSpan span;
  if (!parts || !number(parts->npu, span.npu)) return std::nullopt;
  if (!parts->pe_first) return span;
  if (!number(*parts->pe_first, span.first)) return std::nullopt;
  span.last = span.first;
  if (parts->pe_last && (!number(*parts->pe_last, span.last) || span.last < span.first)) return std::nullopt;
  return span;
}

// Whether two device names share a processing element: an element serves one opener at a time,
// whichever name (a single element, a range, the whole NPU) it was opened under.
bool overlapping(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto x = pe_span(a), y = pe_span(b);
  return x && y && x->npu == y->npu && x->first <= y->last && y->first <= x->last;
}

// The NPUs the stand-in has, npu0 to npu7, each with the processing elements of its configuration.
constexpr uint64_t kNpus = 8;

// Why the stand-in has no device of that name (empty when it has one): a name it cannot read, an
// NPU past its last, or elements past the configuration's num_pe would open nothing a real host has.
std::string absent_device(std::string_view name, uint32_t num_pe) {
  const auto span = pe_span(name);
  const std::string has = "the stand-in has npu0 to npu" + std::to_string(kNpus - 1) + ", each with " +
                          npu_utils::count_text(num_pe, "processing element") +
                          (num_pe == 0 ? std::string() : " (pe0 to pe" + std::to_string(num_pe - 1) + ")");
  const std::string quoted = "'" + npu_utils::escape_non_utf8(name) + "'";
  if (!span) return "no device is named " + quoted + ": " + has;
  if (span->npu >= kNpus || num_pe == 0 || (span->last != UINT64_MAX && span->last >= num_pe)) {
    return "no device " + quoted + ": " + has;
  }
  return {};
}

// A fixed, aligned base per profile queue, above any DRAM block.
uint64_t profile_queue_base(uint16_t pe, uint32_t mode) {
  return (uint64_t{1} << 44) + (uint64_t{pe} << 24) + (uint64_t{mode} << 20);
}

}  // namespace

extern "C" {

npu_status_t create_npu(const char* name, npu_device_t** out) {
  if (name == nullptr || out == nullptr) return NPU_INVALID_CONFIG;
  libnpu::check_commit_timeout_setting();
  if (const char* path = std::getenv("NPU_STANDIN_SCRIPT"); path != nullptr && *path != '\0') {
    std::string error = libnpu::load_script_file(path);
    {
      std::lock_guard lock(settings().mu);
      settings().last_error = error;
    }
    if (!error.empty()) {
      // The status alone ("parse_failed") names neither the file nor the line.
      libnpu::report(npu_utils::log::Level::Error, error);
      return NPU_PARSE_FAILED;
    }
  }
  auto device = std::make_unique<npu_device>();
  std::string absent;
  {
    std::lock_guard lock(settings().mu);
    auto& s = settings();
    ++s.stats.create_calls;
    if (uint32_t status = s.take_fault("create_npu")) return status;
    if (!s.config) {
      try {
        device->config = npu_config::explained_global_config();
      } catch (const std::exception& e) {
        // The status alone does not say which setting is wrong, nor what to give.
        libnpu::report(npu_utils::log::Level::Error,
                       std::string("the stand-in device reports the process's hardware configuration, which cannot "
                                   "be made: ") + e.what());
        return NPU_INVALID_CONFIG;
      }
    } else {
      device->config = *s.config;
    }
    absent = absent_device(name, device->config.num_pe);
  }
  if (!absent.empty()) {
    // The status alone does not say which devices there are.
    libnpu::report(npu_utils::log::Level::Error, absent);
    return NPU_NO_DEVICE;
  }
  {
    std::lock_guard lock(settings().mu);
    auto& s = settings();
    // A processing element serves one opener at a time.
    for (const std::string& open : s.open_names) {
      if (overlapping(open, name)) return NPU_DEVICE_BUSY;
    }
    s.open_names.push_back(name);
    s.last_name = name;
    ++s.stats.open_devices;
    device->name = name;
    s.devices.push_back(device.get());
  }
  device->bulk = std::max<uint64_t>(1, device->config.size_dram_bulk);
  device->worker = std::thread([d = device.get()] { d->work(); });
  *out = device.release();
  return NPU_SUCCESS;
}

void destroy_npu(npu_device_t* h) {
  if (h == nullptr) return;
  {
    std::lock_guard lock(h->task_mu);
    h->stop = true;
  }
  h->task_cv.notify_all();
  h->worker.join();
  {
    // Waiters still inside the commit wait leave (interrupted) before the handle goes.
    std::unique_lock lock(h->commit_mu);
    h->closing = true;
    h->commit_cv.notify_all();
    h->commit_cv.wait(lock, [&] { return h->waiters == 0; });
  }
  {
    std::lock_guard lock(settings().mu);
    auto& s = settings();
    ++s.stats.destroy_calls;
    --s.stats.open_devices;
    s.stats.dram_blocks -= static_cast<uint32_t>(h->blocks.size());
    s.stats.profile_queues -= static_cast<uint32_t>(h->profile_capacity.size());
    s.open_names.erase(std::find(s.open_names.begin(), s.open_names.end(), h->name));
    s.devices.erase(std::find(s.devices.begin(), s.devices.end(), h));
  }
  delete h;
}

npu_status_t npu_get_config(npu_device_t* h, npu_config_record_t* out) {
  if (uint32_t status = fault("npu_get_config")) return status;
  std::memcpy(static_cast<void*>(out), &h->config, sizeof(npu_config::Config));
  return NPU_SUCCESS;
}

npu_status_t npu_program_binary(npu_device_t* h, const uint8_t* program, uint32_t length) {
  if (uint32_t status = fault("npu_program_binary")) return status;
  libnpu::ScriptMap declared;
  if (!libnpu::read_declared_program(program, length, declared)) return NPU_PROGRAM_BINARY_FAILED;
  {
    std::lock_guard lock(h->dram_mu);
    h->program.assign(program, program + length);
    h->declared = std::move(declared);
  }
  std::lock_guard lock(settings().mu);
  ++settings().stats.program_loads;
  return NPU_SUCCESS;
}

npu_status_t npu_dram_alloc(npu_device_t* h, uint32_t size, uint64_t* out_address) {
  if (uint32_t status = fault("npu_dram_alloc")) return status;
  if (size == 0) return NPU_INVALID_DRAM_SIZE;
  uint64_t origin = 0;
  {
    std::lock_guard lock(settings().mu);
    origin = settings().dram_origin;
  }
  const uint64_t need = round_up(size, h->bulk);
  const uint64_t limit = origin + (h->config.size_dram == 0 ? ~uint64_t{0} - origin : h->config.size_dram);
  std::lock_guard lock(h->dram_mu);
  // First fit over the gaps between blocks.
  uint64_t at = round_up(origin, h->bulk);
  for (const auto& [start, bytes] : h->blocks) {
    if (start + bytes.size() <= at) continue;
    if (start >= at + need) break;
    at = round_up(start + bytes.size(), h->bulk);
  }
  if (at + need > limit || at + need < at) return NPU_DRAM_ALLOCATION_FAILED;
  libnpu::DramBlock block(need);
  if (block.data() == nullptr) return NPU_DRAM_ALLOCATION_FAILED;
  h->blocks.emplace(at, std::move(block));
  *out_address = at;
  std::lock_guard slock(settings().mu);
  ++settings().stats.dram_blocks;
  return NPU_SUCCESS;
}

void npu_dram_free(npu_device_t* h, uint64_t address) {
  bool freed = false;
  {
    std::lock_guard lock(h->dram_mu);
    freed = h->blocks.erase(address) > 0;
  }
  if (freed) {
    std::lock_guard lock(settings().mu);
    --settings().stats.dram_blocks;
  }
}

npu_status_t npu_write_to_dram(npu_device_t* h, uint64_t address, const uint8_t* data, uint32_t length) {
  if (uint32_t status = fault("npu_write_to_dram")) return status;
  std::lock_guard lock(h->dram_mu);
  return h->write_locked(address, data, length) ? NPU_SUCCESS : NPU_WRITE_TO_DRAM_FAILED;
}

npu_status_t npu_read_from_dram(npu_device_t* h, uint64_t address, uint32_t length, uint8_t* buffer) {
  if (uint32_t status = fault("npu_read_from_dram")) return status;
  std::lock_guard lock(h->dram_mu);
  uint64_t off = 0;
  auto* block = h->find_locked(address, length, &off);
  if (block == nullptr) return NPU_READ_FROM_DRAM_FAILED;
  if (length > 0) std::memcpy(buffer, block->data() + off, length);
  return NPU_SUCCESS;
}

npu_status_t npu_send_operand_scalar(npu_device_t* h, uint16_t pe, uint16_t handler, uint8_t slot,
                                     uint32_t value) {
  const uint32_t invalid = pe >= h->config.num_pe && h->config.num_pe != 0 ? NPU_INVALID_PE_ID
                           : slot >= h->config.num_operands                ? NPU_INVALID_OPERAND_INDEX
                                                                            : 0;
  if (uint32_t status = take_operand(invalid, 0, pe, handler, slot, value, 0, 0)) return status;
  // Slots 0 and 1 carry the DRAM base; Vantorin adds the profile-queue base in slots 2 and 3.
  const uint8_t needed =
      h->config.architecture_id == static_cast<uint32_t>(npu_config::ArchitectureKind::Vantorin) ? 4 : 2;
  std::optional<uint64_t> base;
  {
    std::lock_guard lock(h->operand_mu);
    auto& set = h->slots[{pe, handler}];
    set[slot] = value;
    bool complete = true;
    for (uint8_t i = 0; i < needed; ++i) complete = complete && set.count(i) > 0;
    if (complete) {
      base = uint64_t{set[0]} | (uint64_t{set[1]} << 32);
      set.clear();
    }
  }
  if (base) h->start_task(pe, handler, *base);
  return NPU_SUCCESS;
}

npu_status_t npu_send_operand_memory(npu_device_t* h, uint16_t pe, uint16_t handler, uint8_t slot,
                                     uint64_t address, uint32_t size) {
  const uint32_t invalid = slot >= h->config.num_operands ? NPU_INVALID_OPERAND_INDEX : 0;
  if (uint32_t status = take_operand(invalid, 1, pe, handler, slot, address, size, 0)) return status;
  return NPU_SUCCESS;
}

npu_status_t npu_send_operand_triple(npu_device_t* h, uint16_t pe, uint16_t handler, uint32_t first,
                                     uint32_t second, uint32_t third) {
  const uint32_t invalid = pe >= h->config.num_pe && h->config.num_pe != 0 ? NPU_INVALID_PE_ID : 0;
  if (uint32_t status = take_operand(invalid, 2, pe, handler, 0, first, second, third)) return status;
  h->start_task(pe, handler, uint64_t{second} | (uint64_t{third} << 32));
  return NPU_SUCCESS;
}

npu_status_t npu_wait_for_commit(npu_device_t* h, npu_commit_t* out, int64_t timeout) {
  {
    std::lock_guard lock(settings().mu);
    if (uint32_t status = settings().take_fault("npu_wait_for_commit")) return status;
    ++settings().stats.commit_waits_blocked;
  }
  npu_status_t result = NPU_SUCCESS;
  {
    std::unique_lock lock(h->commit_mu);
    ++h->waiters;
    auto ready = [&] { return h->closing || !h->commits.empty(); };
    // A time-out past what the steady clock can reach from now (some 292 years of nanoseconds)
    // overflowed the deadline and timed out at once: it is no limit.
    const auto now = std::chrono::steady_clock::now();
    const bool unbounded =
        timeout < 0 ||
        timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now).count();
    if (unbounded) {
      h->commit_cv.wait(lock, ready);
    } else if (!h->commit_cv.wait_until(lock, now + std::chrono::milliseconds(timeout), ready)) {
      result = NPU_WAIT_TIMEOUT;
    }
    if (result == NPU_SUCCESS) {
      if (h->commits.empty()) {
        result = NPU_INTERRUPTED;
      } else {
        *out = h->commits.front();
        h->commits.pop_front();
      }
    }
    if (--h->waiters == 0 && h->closing) h->commit_cv.notify_all();
  }
  std::lock_guard lock(settings().mu);
  --settings().stats.commit_waits_blocked;
  return result;
}

npu_status_t npu_read_pc(npu_device_t* h, uint16_t pe, uint32_t* out) {
  if (uint32_t status = fault("npu_read_pc")) return status;
  std::lock_guard lock(settings().mu);
  auto it = settings().pcs.find(pe);
  *out = it == settings().pcs.end() ? 0 : it->second;
  return NPU_SUCCESS;
}

npu_status_t npu_profile_queue_alloc(npu_device_t* h, uint16_t pe, uint32_t mode, uint32_t capacity) {
  if (uint32_t status = fault("npu_profile_queue_alloc")) return status;
  bool added = false;
  {
    std::lock_guard lock(h->profile_mu);
    added = h->profile_capacity.insert_or_assign({pe, mode}, capacity).second;
  }
  if (added) {
    std::lock_guard lock(settings().mu);
    ++settings().stats.profile_queues;
  }
  return NPU_SUCCESS;
}

npu_status_t npu_profile_queue_dealloc(npu_device_t* h, uint16_t pe, uint32_t mode) {
  if (uint32_t status = fault("npu_profile_queue_dealloc")) return status;
  bool removed = false;
  {
    std::lock_guard lock(h->profile_mu);
    removed = h->profile_capacity.erase({pe, mode}) > 0;
  }
  if (removed) {
    std::lock_guard lock(settings().mu);
    --settings().stats.profile_queues;
  }
  return NPU_SUCCESS;
}

npu_status_t npu_profile_queue_pop(npu_device_t* h, uint16_t pe, uint32_t mode, uint64_t* buffer,
                                   uint32_t* count) {
  std::lock_guard lock(settings().mu);
  auto& s = settings();
  if (uint32_t status = s.take_fault("npu_profile_queue_pop")) return status;
  auto& queue = s.profile_records[{pe, mode}];
  uint32_t n = 0;
  while (n < *count && !queue.empty()) {
    buffer[n++] = queue.front();
    queue.pop_front();
  }
  *count = s.pop_report != 0 ? std::exchange(s.pop_report, 0) : n;
  return NPU_SUCCESS;
}

npu_status_t npu_get_profile_queue_base(npu_device_t* h, uint16_t pe, uint32_t mode, uint64_t* out) {
  if (uint32_t status = fault("npu_get_profile_queue_base")) return status;
  *out = profile_queue_base(pe, mode);
  return NPU_SUCCESS;
}

// ---- control of the stand-in ----

void npu_standin_reset(void) {
  std::lock_guard lock(settings().mu);
  auto& s = settings();
  s.config.reset();
  s.dram_origin = 0;
  s.scripts.clear();
  s.faults.clear();
  s.calls.clear();
  s.pcs.clear();
  s.profile_records.clear();
  s.pop_report = 0;
  s.operands.clear();
  s.operands_sent = 0;
  s.last_name.clear();
  s.last_error.clear();
  s.commit_timeout_warned.clear();
  s.file_scripts.clear();
  const uint32_t open = s.stats.open_devices, blocks = s.stats.dram_blocks, queues = s.stats.profile_queues;
  s.stats = {};
  s.stats.open_devices = open;
  s.stats.dram_blocks = blocks;
  s.stats.profile_queues = queues;
}

void npu_standin_set_config(const npu_config_record_t* config) {
  std::lock_guard lock(settings().mu);
  npu_config::Config c;
  std::memcpy(&c, static_cast<const void*>(config), sizeof(npu_config::Config));
  settings().config = c;
}

int npu_standin_set_config_by_name(const char* name) {
  const npu_config::Config* c = npu_config::Config::by_name(name);
  if (c == nullptr) return 0;
  std::lock_guard lock(settings().mu);
  settings().config = *c;
  return 1;
}

void npu_standin_set_dram_origin(uint64_t address) {
  std::lock_guard lock(settings().mu);
  settings().dram_origin = address;
}

void npu_standin_inject(const char* call, uint32_t status, uint32_t after, uint32_t times) {
  std::lock_guard lock(settings().mu);
  settings().faults.push_back({call, status, after, times});
}

void npu_standin_script_write(uint16_t pe, uint16_t handler, uint64_t offset, const uint8_t* data,
                              uint32_t length) {
  std::lock_guard lock(settings().mu);
  Action a;
  a.offset = offset;
  a.bytes.assign(data, data + length);
  auto& script = settings().scripts[{pe, handler}];
  script = libnpu::appended(script, std::move(a));
}

void npu_standin_script_commit(uint16_t pe, uint16_t handler, uint64_t offset, uint32_t size) {
  std::lock_guard lock(settings().mu);
  Action a;
  a.kind = Action::Kind::Commit;
  a.offset = offset;
  a.size = size;
  auto& script = settings().scripts[{pe, handler}];
  script = libnpu::appended(script, std::move(a));
}

void npu_standin_script_sleep(uint16_t pe, uint16_t handler, uint32_t microseconds) {
  std::lock_guard lock(settings().mu);
  Action a;
  a.kind = Action::Kind::Sleep;
  a.size = microseconds;
  auto& script = settings().scripts[{pe, handler}];
  script = libnpu::appended(script, std::move(a));
}

void npu_standin_emit_commit(uint64_t address, uint32_t size) {
  std::lock_guard lock(settings().mu);
  for (npu_device* d : settings().devices) d->push_commit({address, size});
}

void npu_standin_set_pc(uint16_t pe, uint32_t pc) {
  std::lock_guard lock(settings().mu);
  settings().pcs[pe] = pc;
}

void npu_standin_push_profile(uint16_t pe, uint32_t mode, const uint64_t* records, uint32_t n) {
  std::lock_guard lock(settings().mu);
  auto& q = settings().profile_records[{pe, mode}];
  q.insert(q.end(), records, records + n);
}

void npu_standin_set_pop_report(uint32_t reported) {
  std::lock_guard lock(settings().mu);
  settings().pop_report = reported;
}

uint32_t npu_standin_call_count(const char* call) {
  std::lock_guard lock(settings().mu);
  auto it = settings().calls.find(call);
  return it == settings().calls.end() ? 0 : it->second;
}

void npu_standin_clear_faults(void) {
  std::lock_guard lock(settings().mu);
  std::erase_if(settings().faults, [](const libnpu::Fault& f) { return !f.from_file; });
}

void npu_standin_stats(npu_standin_stats_t* out) {
  std::lock_guard lock(settings().mu);
  *out = settings().stats;
}

uint32_t npu_standin_operands(npu_standin_operand_t* out, uint32_t capacity) {
  std::lock_guard lock(settings().mu);
  const auto& ops = settings().operands;
  for (uint32_t i = 0; i < capacity && i < ops.size(); ++i) out[i] = ops[i];
  return settings().operands_sent;
}

const char* npu_standin_last_error(void) {
  std::lock_guard lock(settings().mu);
  return settings().last_error.c_str();
}

const char* npu_standin_last_device_name(void) {
  std::lock_guard lock(settings().mu);
  return settings().last_name.c_str();
}

}  // extern "C"
