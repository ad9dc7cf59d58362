// The device wrapper: the runtime's only door to the device library. Checks every result code,
// turns failures into zul::npu::Error, checks returned addresses against the hardware
// configuration, and emits the wrapper's log events and trace spans.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_utils/error.h"
#include "zul/device_id.h"

namespace zul::npu {

// The device library's result codes, numbered from 0.
#define ZUL_NPU_STATUSES(X)                                                                       \
  X(success) X(invalid_config) X(invalid_pe_id) X(invalid_dram_addr) X(invalid_memory_size)       \
  X(invalid_data_index) X(invalid_handler_index) X(invalid_operand_index) X(parse_failed)         \
  X(invalid_alignment) X(npu_interrupted) X(invalid_value_count) X(npu_wait_failed)               \
  X(npu_wait_timeout) X(invalid_param_id) X(invalid_operand_type) X(invalid_dram_size)            \
  X(invalid_sram_addr) X(dram_allocation_failed) X(buffer_allocation_failed) X(set_param_failed)  \
  X(incompatible_configuration) X(insufficient_sram) X(no_device) X(read_program_counter_failed)  \
  X(program_binary_failed) X(write_to_dram_failed) X(read_from_dram_failed)                       \
  X(write_to_sram_failed) X(read_from_sram_failed) X(interrupt_failed) X(send_operand_failed)     \
  X(device_busy) X(destroy_failed) X(channel_failed) X(profile_queue_alloc_failed)               \
  X(profile_queue_dealloc_failed) X(get_profile_queue_capacity_failed) X(profile_queue_pop_failed) \
  X(invalid_profile_uid) X(invalid_profile_type_index) X(profile_begin_task_failed)               \
  X(get_profile_queue_base_failed) X(unknown_failure)

enum class NpuStatus : uint32_t {
#define ZUL_NPU_STATUS_ENUM(name) name,
  ZUL_NPU_STATUSES(ZUL_NPU_STATUS_ENUM)
#undef ZUL_NPU_STATUS_ENUM
};
inline constexpr uint32_t kStatusCount = 44;

// The code's name ("no_device").
std::string_view status_name(NpuStatus status);
// The status of a library result; codes past the 44 defined ones read as unknown_failure.
NpuStatus status_from_code(uint32_t code);

// A failure of the device library: one non-success status. what() is the display form
// "Error: <name>"; debug() is "Error(<name>)".
class Error : public ::npu::Error {
 public:
  explicit Error(NpuStatus status);
  NpuStatus status() const { return status_; }
  std::string debug() const;

 private:
  NpuStatus status_;
};

enum class ProfileMode : uint32_t { logging = 0, sampling = 1 };
std::string_view mode_name(ProfileMode mode);

// What is sent into an operand slot.
struct ScalarOperand {
  uint32_t value = 0;
};
struct DataOperand {
  std::vector<uint8_t> bytes;
};
struct MemoryOperand {
  uint64_t address = 0;
  uint64_t size = 0;
};
using Operand = std::variant<ScalarOperand, DataOperand, MemoryOperand>;

// What a commit wait reports.
struct Commit {
  uint64_t address = 0;
  uint32_t size = 0;
  friend bool operator==(const Commit&, const Commit&) = default;
};
struct Interrupted {
  friend bool operator==(const Interrupted&, const Interrupted&) = default;
};
using CommitEvent = std::variant<Commit, Interrupted>;

struct Library;

// One opened device. Takes no lock: the device library accepts concurrent calls on one handle.
class Npu {
 public:
  // Opens the device under the canonical form of its name and reads its configuration.
  // Errors: zul::npu::Error with the library's status; ::npu::Error when the device library
  // cannot be loaded.
  static std::shared_ptr<Npu> open(device_id::DeviceId device);
  ~Npu();
  Npu(const Npu&) = delete;
  Npu& operator=(const Npu&) = delete;

  const device_id::DeviceId& device() const { return device_; }
  const npu_config::Config& config() const { return config_; }

  npu_config::Config get_config() const;
  uint32_t read_pc(uint8_t pe) const;
  uint64_t allocate_dram(uint64_t size) const;
  void deallocate_dram(uint64_t address) const;
  void profile_queue_alloc(uint16_t pe, ProfileMode mode, uint64_t capacity) const;
  void profile_queue_dealloc(uint16_t pe, ProfileMode mode) const;
  // Records written into `buffer` (at most `count`); profile_queue_pop_failed when the library
  // reports more than requested.
  uint32_t timtestamp_queue_pop(uint16_t pe, ProfileMode mode, std::span<uint64_t> buffer, uint64_t count) const;
  uint64_t get_profile_queue_base(uint16_t pe, ProfileMode mode) const;
  CommitEvent wait_for_commit(std::optional<int64_t> timeout) const;
  void program_binary(std::span<const uint8_t> program) const;
  void write_to_dram(uint64_t address, std::span<const uint8_t> data) const;
  void read_from_dram(uint64_t address, std::span<uint8_t> buffer) const;
  // Starts a task on (pe, task_info_index) with the DRAM base address split into two halves.
  void run_task(uint8_t pe, uint64_t base_address, uint8_t task_info_index, std::optional<uint32_t> entry) const;
  void send_operand(uint8_t pe, uint8_t handler_index, uint8_t operand_index, Operand operand) const;
  void send_operand_triple(uint8_t pe, uint8_t handler_index, Operand first, Operand second, Operand third) const;

 private:
  Npu(device_id::DeviceId device, void* handle, const Library* library);
  uint64_t bulk() const;

  device_id::DeviceId device_;
  void* handle_;
  npu_config::Config config_;
  const Library* library_;
};

}  // namespace zul::npu
