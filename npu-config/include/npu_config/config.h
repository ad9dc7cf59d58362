// The NPU hardware configuration: the 216-byte record, built-ins, YAML form and global instance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace npu_config {

class YamlValue;

// The architecture a record describes; the lowest bit of the number marks Vantorin silicon.
enum class ArchitectureKind : std::uint8_t {
  OstrelA0 = 0,
  Vantorin = 1,
  OstrelB0 = 2,
  OstrelRunningOnVantorin = 3,
};

// "OstrelA0", "Vantorin", "OstrelB0", "OstrelRunningOnVantorin".
std::string_view debug_text(ArchitectureKind kind);
inline bool is_vantorin(ArchitectureKind k) { return k == ArchitectureKind::Vantorin; }
inline bool is_ostrel_like(ArchitectureKind k) { return k != ArchitectureKind::Vantorin; }
inline bool runs_on_ostrel(ArchitectureKind k) { return (static_cast<unsigned>(k) & 1u) == 0; }

// Every field of Config in declaration order: X(type, name). `version` is the one array field.
#define NPU_CONFIG_FIELDS(X)                          \
  X(std::uint32_t, num_pe)                            \
  X(std::uint32_t, num_registers)                     \
  X(std::uint64_t, size_dram)                         \
  X(std::uint32_t, size_dram_bulk)                    \
  X(std::uint32_t, size_actual_sram_slice)            \
  X(std::uint32_t, size_sram_slice_address_space)     \
  X(std::uint32_t, size_instruction_memory)           \
  X(std::uint32_t, num_operands)                      \
  X(std::uint32_t, scalar_alignment)                  \
  X(std::uint32_t, io_alignment)                      \
  X(std::uint32_t, num_tasks)                         \
  X(std::uint32_t, operand_queue_depth)               \
  X(std::uint32_t, hop_cycles)                        \
  X(std::uint32_t, ctrl_delay)                        \
  X(std::uint32_t, shift_register_width)              \
  X(std::uint32_t, gat_data_width)                    \
  X(std::uint32_t, gat_hop_cycles)                    \
  X(std::uint32_t, num_slices)                        \
  X(std::uint32_t, mac_width)                         \
  X(std::uint32_t, mac_height)                        \
  X(std::uint32_t, num_table_ports)                   \
  X(std::uint32_t, sram_access_width)                 \
  X(std::uint32_t, register_file_size)                \
  X(std::uint32_t, accumulator_size)                  \
  X(std::uint32_t, ve_register_file_size)             \
  X(std::uint32_t, ve_max_access_width)               \
  X(std::uint32_t, warmup_base)                       \
  X(std::uint32_t, fetch_network_width)               \
  X(std::uint32_t, sfr_io_width)                      \
  X(std::uint32_t, te_io_width)                       \
  X(std::uint32_t, completion_tag_width)              \
  X(std::uint32_t, io_queue_depth)                    \
  X(std::uint32_t, profiling_frequency_in_mhz)        \
  X(std::uint32_t, num_control_networks)              \
  X(std::uint32_t, num_data_memory_networks)          \
  X(std::uint32_t, tu_wait_completion_cycles)         \
  X(std::uint32_t, architecture_id)                   \
  X(std::uint32_t, dram_io_lsu_issue_cycles)          \
  X(std::uint32_t, dram_io_wait_state_transition_cycles) \
  X(std::uint32_t, max_dram_bandwidth_per_pe)         \
  X(Version, version)                                 \
  X(std::uint32_t, valid_length)                      \
  X(std::uint32_t, int_acc_width)                     \
  X(std::uint32_t, fp_acc_width)                      \
  X(std::uint32_t, sub_fetch_network_width)           \
  X(std::uint32_t, ve_register_file_cache_size)       \
  X(std::uint32_t, physical_pages)                    \
  X(std::uint32_t, virtual_pages)                     \
  X(std::uint32_t, max_dram_access_width)             \
  X(std::uint32_t, num_slices_per_pe)

// The format version: major, minor, patch.
using Version = std::array<std::uint32_t, 3>;

// One NPU's hardware description. A plain value with the 216-byte layout shared with the
// device library (fields in declaration order, natural alignment). Records are made by the
// readers below, the built-ins and the device library, and not changed afterwards.
struct Config {
#define NPU_CONFIG_DECLARE_FIELD(type, name) type name{};
  NPU_CONFIG_FIELDS(NPU_CONFIG_DECLARE_FIELD)
#undef NPU_CONFIG_DECLARE_FIELD

  friend bool operator==(const Config&, const Config&) = default;
  // The compact debug form (for test output).
  friend std::ostream& operator<<(std::ostream& os, const Config& c);

  // The kind of architecture_id; npu::Error "invalid architecture id: <id>" otherwise.
  ArchitectureKind architecture_kind() const;

  // Derived values (see the hardware manual); the fallible ones throw npu::Error or npu::Panic.
  std::uint64_t total_sram_size() const;
  std::pair<std::int64_t, std::int64_t> signed_range_4bit() const;   // Vantorin only
  std::pair<std::int64_t, std::int64_t> signed_range_8bit() const;   // Vantorin only
  std::pair<std::int64_t, std::int64_t> signed_range_16bit() const;  // Vantorin only
  std::uint32_t int_accumulator_width() const;
  std::uint32_t fp_accumulator_width() const;  // Vantorin only
  std::uint64_t total_accumulator_size() const;
  std::uint64_t ve_register_file_bytes() const;
  std::uint32_t ve_max_access_width_half() const;
  std::uint64_t size_dram_bulk_all_slices() const;
  std::uint64_t dram_buffer_alignment() const;
  std::uint64_t fetch_width_floor() const;        // Panic "attempt to divide by zero" on 0 width
  std::uint32_t sram_accesses_per_fetch() const;  // likewise
  static constexpr std::uint64_t ve_element_bytes() { return 4; }
  static constexpr std::uint64_t fp_acc_element_bytes() { return 4; }
  static constexpr std::uint64_t num_table_entries() { return 256; }
  // W/2 or W/4 of W = int_accumulator_width, by divisibility of n.
  std::uint64_t accumulator_chunk(std::uint64_t n) const;
  // Offers te_io_width * 2^i for i = 0, 1, ... to visit(width, bound) with bound =
  // int_accumulator_width, until visit returns false; Panic "attempt to shift left with
  // overflow" at a shift of 64.
  void te_width_candidates(const std::function<bool(std::uint64_t width, std::uint64_t bound)>& visit) const;

  // The record as a YAML mapping: 50 keys in declaration order, version as a 3-item sequence.
  YamlValue to_yaml_value() const;
  // "Config { num_pe: 2, ..., version: [1, 0, 0], ... }"; pretty: one field per line.
  std::string fmt_debug(bool pretty = false) const;

  // Reads one YAML document (mapping or sequence form). Throws YamlError.
  static Config from_yaml_str(std::string_view text);
  // Reads a YAML mapping or sequence value. Throws YamlError.
  static Config from_yaml_value(YamlValue value);

  // A copy of the built-in "ostrel".
  static Config default_config();
  // The built-in of that name (Unicode lower-cased, else exact), or null.
  static const Config* by_name(std::string_view name);
  // A file at path laid over the default, else the built-in of that name; throws
  // npu_utils::ErrorReport ("cannot load config by npu id." over "cannot load config from a
  // file.", the path, the cause), or npu::Error with the version message.
  static Config load(const std::string& path_or_name);
  // Throws npu::Error with the version message unless major == 1 and minor <= 0.
  static void check_version(const Version& version);
  // The invariants every global configuration holds; throws npu::Error at the first failure.
  void validate() const;
  // Compares a program's configuration (this) with a device's; npu::Error with the first mismatch.
  void check_compatibility(const Config& other) const;
};

static_assert(sizeof(Config) == 216, "Config layout is shared with the device library");
static_assert(alignof(Config) == 8);
#define NPU_CONFIG_CHECK_OFFSET(name, offset) \
  static_assert(offsetof(Config, name) == (offset), "offset of " #name);
NPU_CONFIG_CHECK_OFFSET(num_pe, 0)
NPU_CONFIG_CHECK_OFFSET(num_registers, 4)
NPU_CONFIG_CHECK_OFFSET(size_dram, 8)
NPU_CONFIG_CHECK_OFFSET(size_dram_bulk, 16)
NPU_CONFIG_CHECK_OFFSET(size_actual_sram_slice, 20)
NPU_CONFIG_CHECK_OFFSET(size_sram_slice_address_space, 24)
NPU_CONFIG_CHECK_OFFSET(size_instruction_memory, 28)
NPU_CONFIG_CHECK_OFFSET(num_operands, 32)
NPU_CONFIG_CHECK_OFFSET(scalar_alignment, 36)
NPU_CONFIG_CHECK_OFFSET(io_alignment, 40)
NPU_CONFIG_CHECK_OFFSET(num_tasks, 44)
NPU_CONFIG_CHECK_OFFSET(operand_queue_depth, 48)
NPU_CONFIG_CHECK_OFFSET(hop_cycles, 52)
NPU_CONFIG_CHECK_OFFSET(ctrl_delay, 56)
NPU_CONFIG_CHECK_OFFSET(shift_register_width, 60)
NPU_CONFIG_CHECK_OFFSET(gat_data_width, 64)
NPU_CONFIG_CHECK_OFFSET(gat_hop_cycles, 68)
NPU_CONFIG_CHECK_OFFSET(num_slices, 72)
NPU_CONFIG_CHECK_OFFSET(mac_width, 76)
NPU_CONFIG_CHECK_OFFSET(mac_height, 80)
NPU_CONFIG_CHECK_OFFSET(num_table_ports, 84)
NPU_CONFIG_CHECK_OFFSET(sram_access_width, 88)
NPU_CONFIG_CHECK_OFFSET(register_file_size, 92)
NPU_CONFIG_CHECK_OFFSET(accumulator_size, 96)
NPU_CONFIG_CHECK_OFFSET(ve_register_file_size, 100)
NPU_CONFIG_CHECK_OFFSET(ve_max_access_width, 104)
NPU_CONFIG_CHECK_OFFSET(warmup_base, 108)
NPU_CONFIG_CHECK_OFFSET(fetch_network_width, 112)
NPU_CONFIG_CHECK_OFFSET(sfr_io_width, 116)
NPU_CONFIG_CHECK_OFFSET(te_io_width, 120)
NPU_CONFIG_CHECK_OFFSET(completion_tag_width, 124)
NPU_CONFIG_CHECK_OFFSET(io_queue_depth, 128)
NPU_CONFIG_CHECK_OFFSET(profiling_frequency_in_mhz, 132)
NPU_CONFIG_CHECK_OFFSET(num_control_networks, 136)
NPU_CONFIG_CHECK_OFFSET(num_data_memory_networks, 140)
NPU_CONFIG_CHECK_OFFSET(tu_wait_completion_cycles, 144)
NPU_CONFIG_CHECK_OFFSET(architecture_id, 148)
NPU_CONFIG_CHECK_OFFSET(dram_io_lsu_issue_cycles, 152)
NPU_CONFIG_CHECK_OFFSET(dram_io_wait_state_transition_cycles, 156)
NPU_CONFIG_CHECK_OFFSET(max_dram_bandwidth_per_pe, 160)
NPU_CONFIG_CHECK_OFFSET(version, 164)
NPU_CONFIG_CHECK_OFFSET(valid_length, 176)
NPU_CONFIG_CHECK_OFFSET(int_acc_width, 180)
NPU_CONFIG_CHECK_OFFSET(fp_acc_width, 184)
NPU_CONFIG_CHECK_OFFSET(sub_fetch_network_width, 188)
NPU_CONFIG_CHECK_OFFSET(ve_register_file_cache_size, 192)
NPU_CONFIG_CHECK_OFFSET(physical_pages, 196)
NPU_CONFIG_CHECK_OFFSET(virtual_pages, 200)
NPU_CONFIG_CHECK_OFFSET(max_dram_access_width, 204)
NPU_CONFIG_CHECK_OFFSET(num_slices_per_pe, 208)
#undef NPU_CONFIG_CHECK_OFFSET

// The instruction memory of the ostrel-like kinds is at most 1 << 20 bytes.
inline constexpr std::uint32_t OSTREL_INSTRUCTION_ADDR_BIT_LEN = 20;

// The process-wide configuration: made once from NPU_GLOBAL_CONFIG_PATH, then KRT_CONFIG_PATH,
// else the built-in "ostrel"; a failure to make it is thrown to this and every later caller.
const Config& global_config();

// global_config(), or, where it cannot be made, an npu::Error for the user: its text is every
// layer of the failure (the fixed text first, then each cause) on one line and what chooses the
// configuration.
// For what reports to a user before other work would fail on it with the first layer alone.
const Config& explained_global_config();

// The names the built-in configurations are found by (Config::by_name), in table order.
std::vector<std::string_view> builtin_config_names();

// The built-ins by name, each read once and kept for the process.
const Config& ostrel();
const Config& ostrel_2pe();
const Config& ostrel_b0();
const Config& ostrel_b0_2pe();
const Config& vantorin();
const Config& vantorin_2pe();
const Config& vantorin_4pe();
const Config& dpes_1();
const Config& dpes_4();
const Config& dpes_8();
const Config& dpes_16();

}  // namespace npu_config
