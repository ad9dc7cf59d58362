// The eleven built-in hardware configurations, kept as YAML texts and read once each on first use.
#include <string>

#include "npu_config/config.h"
#include "npu_utils/error.h"

namespace npu_config {

namespace {

// Reads an embedded text; a failure is a defect of the program itself.
Config embedded(const char* file, const char* text) {
  // The file argument only labels a failure and is never opened; the YAML comes entirely from
  // text. The built-in accessors below run this while initialising their static, so the reader
  // must not reach back to the accessor in progress, for instance through default_config(), which
  // calls ostrel(). Re-entering a static's initialisation is undefined behaviour.
  try {
    // The texts differ in which keys they carry: num_slices_per_pe is absent from the four dpes
    // texts, and max_dram_access_width from those and the two plain ostrel ones. The reader has to
    // go on accepting a record without them, or those built-ins stop loading.
    return Config::from_yaml_str(text);
  } catch (const std::exception& e) {
    // Rethrown as a Panic because no user input is involved: the text is compiled in, so the same
    // failure would come back on each run. The reader's own message is kept after the label,
    // giving for example "fail to embed vantorin.yaml: " followed by the cause.
    throw npu::Panic(std::string("fail to embed ") + file + ": " + e.what());
  }
}

// "ostrel"
constexpr const char* k_ostrel = R"yaml(num_pe: 2
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 262144
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 64
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 3
profiling_frequency_in_mhz: 1000
num_control_networks: 4
num_data_memory_networks: 4
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
version:
  - 1
  - 0
  - 0
valid_length: 184
num_slices_per_pe: 64
)yaml";
// "ostrel-2pe"
constexpr const char* k_ostrel_2pe = R"yaml(num_pe: 1
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 262144
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 128
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 3
profiling_frequency_in_mhz: 1000
num_control_networks: 8
num_data_memory_networks: 8
tu_wait_completion_cycles: 300
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
version:
  - 1
  - 0
  - 0
valid_length: 184
num_slices_per_pe: 64
)yaml";
// "ostrel-b0"
constexpr const char* k_ostrel_b0 = R"yaml(num_pe: 2
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 262144
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 8
scalar_alignment: 4
io_alignment: 64
num_tasks: 1
operand_queue_depth: 32
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 64
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 7
profiling_frequency_in_mhz: 1000
num_control_networks: 4
num_data_memory_networks: 4
tu_wait_completion_cycles: 0
architecture_id: 2
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
version:
  - 1
  - 0
  - 0
valid_length: 184
max_dram_access_width: 256
num_slices_per_pe: 64
)yaml";
// "ostrel-b0-2pe"
constexpr const char* k_ostrel_b0_2pe = R"yaml(num_pe: 1
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 262144
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 8
scalar_alignment: 4
io_alignment: 64
num_tasks: 1
operand_queue_depth: 32
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 128
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 7
profiling_frequency_in_mhz: 1000
num_control_networks: 8
num_data_memory_networks: 8
tu_wait_completion_cycles: 300
architecture_id: 2
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
version:
  - 1
  - 0
  - 0
valid_length: 184
max_dram_access_width: 256
num_slices_per_pe: 64
)yaml";
// "vantorin"
constexpr const char* k_vantorin = R"yaml(num_pe: 8
num_registers: 64
size_dram: 17179869184
size_dram_bulk: 8
size_actual_sram_slice: 524288
size_sram_slice_address_space: 4194304
size_instruction_memory: 1073741824
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 96
gat_data_width: 8
gat_hop_cycles: 3
num_slices: 64
mac_width: 64
mac_height: 8
num_table_ports: 16
sram_access_width: 8
register_file_size: 65536
accumulator_size: 4
ve_register_file_size: 2048
ve_max_access_width: 8
warmup_base: 20
fetch_network_width: 32
sfr_io_width: 8
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 32
profiling_frequency_in_mhz: 1000
num_control_networks: 2
num_data_memory_networks: 2
tu_wait_completion_cycles: 0
architecture_id: 1
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 256
version:
  - 1
  - 0
  - 3
valid_length: 216
int_acc_width: 32
fp_acc_width: 32
sub_fetch_network_width: 32
ve_register_file_cache_size: 1024
physical_pages: 16
virtual_pages: 128
max_dram_access_width: 256
num_slices_per_pe: 64
)yaml";
// "vantorin-2pe"
constexpr const char* k_vantorin_2pe = R"yaml(num_pe: 8
num_registers: 64
size_dram: 17179869184
size_dram_bulk: 8
size_actual_sram_slice: 524288
size_sram_slice_address_space: 4194304
size_instruction_memory: 1073741824
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 96
gat_data_width: 8
gat_hop_cycles: 3
num_slices: 128
mac_width: 64
mac_height: 8
num_table_ports: 16
sram_access_width: 8
register_file_size: 65536
accumulator_size: 4
ve_register_file_size: 2048
ve_max_access_width: 8
warmup_base: 20
fetch_network_width: 32
sfr_io_width: 8
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 32
profiling_frequency_in_mhz: 1000
num_control_networks: 4
num_data_memory_networks: 4
tu_wait_completion_cycles: 0
architecture_id: 1
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 512
version:
  - 1
  - 0
  - 3
valid_length: 216
int_acc_width: 32
fp_acc_width: 32
sub_fetch_network_width: 32
ve_register_file_cache_size: 1024
physical_pages: 16
virtual_pages: 128
max_dram_access_width: 256
num_slices_per_pe: 64
)yaml";
// "vantorin-4pe"
constexpr const char* k_vantorin_4pe = R"yaml(num_pe: 8
num_registers: 64
size_dram: 17179869184
size_dram_bulk: 8
size_actual_sram_slice: 524288
size_sram_slice_address_space: 4194304
size_instruction_memory: 1073741824
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 96
gat_data_width: 8
gat_hop_cycles: 3
num_slices: 256
mac_width: 64
mac_height: 8
num_table_ports: 16
sram_access_width: 8
register_file_size: 65536
accumulator_size: 4
ve_register_file_size: 2048
ve_max_access_width: 8
warmup_base: 20
fetch_network_width: 32
sfr_io_width: 8
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 32
profiling_frequency_in_mhz: 1000
num_control_networks: 8
num_data_memory_networks: 8
tu_wait_completion_cycles: 0
architecture_id: 1
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 1024
version:
  - 1
  - 0
  - 3
valid_length: 216
int_acc_width: 32
fp_acc_width: 32
sub_fetch_network_width: 32
ve_register_file_cache_size: 1024
physical_pages: 16
virtual_pages: 128
max_dram_access_width: 256
num_slices_per_pe: 64
)yaml";
// "1dpes"
constexpr const char* k_dpes_1 = R"yaml(num_pe: 2
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 262144
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 1
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 3
profiling_frequency_in_mhz: 100
num_control_networks: 1
num_data_memory_networks: 1
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
version:
  - 1
  - 0
  - 0
valid_length: 184
)yaml";
// "4dpes"
constexpr const char* k_dpes_4 = R"yaml(num_pe: 2
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 262144
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 4
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 3
profiling_frequency_in_mhz: 100
num_control_networks: 1
num_data_memory_networks: 1
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
version:
  - 1
  - 0
  - 0
valid_length: 184
)yaml";
// "8dpes"
constexpr const char* k_dpes_8 = R"yaml(# configuration for AWS f1
num_pe: 1
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 1048576
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 8
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 3
profiling_frequency_in_mhz: 100
num_control_networks: 1
num_data_memory_networks: 1
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 32
version:
  - 1
  - 0
  - 0
valid_length: 184
)yaml";
// "16dpes"
constexpr const char* k_dpes_16 = R"yaml(# configuration for u250
num_pe: 1
num_registers: 32
size_dram: 17179869184
size_dram_bulk: 32
size_actual_sram_slice: 1048576
size_sram_slice_address_space: 1048576
size_instruction_memory: 262144
num_operands: 4
scalar_alignment: 4
io_alignment: 64
num_tasks: 7
operand_queue_depth: 12
hop_cycles: 2
ctrl_delay: 2
shift_register_width: 48
gat_data_width: 2
gat_hop_cycles: 3
num_slices: 16
mac_width: 32
mac_height: 4
num_table_ports: 2
sram_access_width: 8
register_file_size: 8192
accumulator_size: 4
ve_register_file_size: 128
ve_max_access_width: 2
warmup_base: 20
fetch_network_width: 16
sfr_io_width: 4
te_io_width: 8
completion_tag_width: 5
io_queue_depth: 3
profiling_frequency_in_mhz: 60
num_control_networks: 2
num_data_memory_networks: 2
tu_wait_completion_cycles: 0
architecture_id: 0
dram_io_lsu_issue_cycles: 22
dram_io_wait_state_transition_cycles: 3
max_dram_bandwidth_per_pe: 16
version:
  - 1
  - 0
  - 0
valid_length: 184
)yaml";

}  // namespace

// Besides being found by name, this record is what default_config() copies, so a change to its
// text also changes the base that Config::load lays a file over and the fallback of
// global_config().
const Config& ostrel() {
  // A function-local static is initialised on the first call, and concurrent first callers wait
  // for that one read. If embedded() throws, the static stays uninitialised and the next call
  // tries again. The same holds for each accessor below.
  static const Config config = embedded("ostrel.yaml", k_ostrel);
  // The reference stays valid until the program's static objects are destroyed, and each call
  // yields the same object, so callers may keep the address.
  return config;
}

// Differs from ostrel() in five fields: num_pe falls from 2 to 1 while num_slices rises from 64 to
// 128, both network counts go from 4 to 8, and tu_wait_completion_cycles from 0 to 300. num_pe
// times num_slices is thus 128 in both records.
const Config& ostrel_2pe() {
  static const Config config = embedded("ostrel-2pe.yaml", k_ostrel_2pe);
  return config;
}

// architecture_id is 2 here, which is the OstrelB0 kind, against 0 in ostrel(). The text also has
// num_operands 8 instead of 4, num_tasks 1 instead of 7, operand_queue_depth 32 instead of 12 and
// io_queue_depth 7 instead of 3, and it sets max_dram_access_width to 256.
const Config& ostrel_b0() {
  static const Config config = embedded("ostrel.yaml", k_ostrel_b0);
  return config;
}

// Stands to ostrel_b0() as ostrel_2pe() stands to ostrel(): the same five fields change to the
// same values. An edit to a field the two texts share has to be made in both, since neither is
// derived from the other.
const Config& ostrel_b0_2pe() {
  static const Config config = embedded("ostrel-2pe.yaml", k_ostrel_b0_2pe);
  return config;
}

// With architecture_id 1 this is the Vantorin kind, so the Vantorin-only derived values such as
// signed_range_8bit() apply to it and its two wider variants. Its valid_length of 216 equals
// sizeof(Config), and its text spells out the fields from int_acc_width onwards.
const Config& vantorin() {
  static const Config config = embedded("vantorin.yaml", k_vantorin);
  return config;
}

// num_pe stays at 8, unlike in the ostrel pair; what doubles against vantorin() is num_slices (64
// to 128), both network counts (2 to 4) and max_dram_bandwidth_per_pe (256 to 512).
const Config& vantorin_2pe() {
  static const Config config = embedded("vantorin-2pe.yaml", k_vantorin_2pe);
  return config;
}

// Doubles the same four fields once more, to 256 slices, 8 and 8 networks and a bandwidth of 1024.
// Across the three variants the ratios hold: 32 slices to a control network and 4 units of
// bandwidth to a slice.
const Config& vantorin_4pe() {
  static const Config config = embedded("vantorin-4pe.yaml", k_vantorin_4pe);
  return config;
}

// An ostrel() record cut down to one slice, with one network of each sort and
// profiling_frequency_in_mhz at 100 instead of 1000.
const Config& dpes_1() {
  static const Config config = embedded("1dpe.yaml", k_dpes_1);
  return config;
}

// The same as dpes_1() except for num_slices, which is 4.
const Config& dpes_4() {
  static const Config config = embedded("4dpes.yaml", k_dpes_4);
  return config;
}

// Here num_pe drops to 1 and size_actual_sram_slice grows to 1048576, filling the whole
// size_sram_slice_address_space; in dpes_4() the slice takes a quarter of it.
const Config& dpes_8() {
  static const Config config = embedded("8dpes.yaml", k_dpes_8);
  return config;
}

// Against dpes_8() it doubles num_slices to 16 and both network counts to 2, and lowers the
// profiling frequency to 60 and max_dram_bandwidth_per_pe to 16.
const Config& dpes_16() {
  static const Config config = embedded("16dpes.yaml", k_dpes_16);
  return config;
}

namespace {

using Accessor = const Config& (*)();
// The table holds accessors rather than records, so building it or listing its names reads no
// YAML. Names must be written in lower case, because by_name() folds the query and not the entry:
// an upper-case letter here could never match. A new built-in needs a row here to be found by name
// or listed.
constexpr std::pair<std::string_view, Accessor> kBuiltins[] = {
      {"ostrel", &ostrel},
      {"ostrel-2pe", &ostrel_2pe},
      {"ostrel-b0", &ostrel_b0},
      {"ostrel-b0-2pe", &ostrel_b0_2pe},
      {"vantorin", &vantorin},
      {"vantorin-2pe", &vantorin_2pe},
      {"vantorin-4pe", &vantorin_4pe},
      {"1dpes", &dpes_1},
      {"4dpes", &dpes_4},
      {"8dpes", &dpes_8},
      {"16dpes", &dpes_16},
};

}  // namespace

// The views point at the string literals of the table, so they stay valid after the returned
// vector is gone.
std::vector<std::string_view> builtin_config_names() {
  std::vector<std::string_view> names;
  for (const auto& [name, accessor] : kBuiltins) names.push_back(name);
  return names;
}

// The result points at the accessor's static record: the caller must not delete it, and two
// lookups of one name give the same pointer. A first lookup may throw the Panic of embedded().
const Config* Config::by_name(std::string_view name) {
  // Unicode lower-casing maps no non-ASCII character onto the letters of these names (the
  // Kelvin sign's "k" occurs in none), so ASCII folding with non-ASCII left as is is equivalent.
  std::string lower(name);
  // Folds a private copy, since the view's characters belong to the caller. "Vantorin-2PE" becomes
  // "vantorin-2pe"; digits and the hyphen pass through.
  for (char& ch : lower) {
    // The bytes of a non-ASCII UTF-8 character lie outside 'A' to 'Z' whether char is signed or
    // not, so they are left intact. The arithmetic maps 'V' (86) to 86 - 65 + 97 = 118, which is
    // 'v'.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // The whole name has to match, so "ostrel" does not pick up "ostrel-b0", and the order of rows
  // does not affect the result while the names are distinct.
  for (const auto& [builtin, accessor] : kBuiltins) {
    // The accessor is called only on a match, so a lookup reads at most the one text it needs.
    if (lower == builtin) return &accessor();
  }
  // Null means that no built-in has this name, which includes the empty name; it is not an error
  // here, and the caller decides what to do about it.
  return nullptr;
}

// Returns by value, so a caller may alter its copy, as when laying other settings over it, without
// touching the shared record that ostrel() hands out.
Config Config::default_config() { return ostrel(); }

}  // namespace npu_config
