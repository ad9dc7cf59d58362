// The hardware configuration record: architecture kinds, derived values, text and YAML forms.
#include "npu_config/config.h"

#include <array>
#include <ostream>
#include <string>

#include "npu_config/yaml.h"
#include "npu_utils/error.h"
#include "npu_utils/text.h"

namespace npu_config {

// Turns a hardware configuration into derived numbers, debug text and YAML, and reads it back from
// YAML text or typed values. One field list, NPU_CONFIG_FIELDS, drives the printer, the writer,
// the key table and the final copy, so a key's position in that list is also its slot number. Both
// readers fill an array of 50 slots through read_slot, and build then checks the required ones and
// copies them into a Config. Reading checks types, ranges and presence; it does not check whether
// the values agree with one another.
std::string_view debug_text(ArchitectureKind kind) {
  static constexpr std::array<std::string_view, 4> kNames{"OstrelA0", "Vantorin", "OstrelB0",
                                                          "OstrelRunningOnVantorin"};
  return kNames[static_cast<std::size_t>(kind)];
}

// Maps the raw id to a kind. Since the id is a plain number that a file can set, an unlisted one
// such as 3 throws here, and so does each derived value below that asks for the kind.
ArchitectureKind Config::architecture_kind() const {
  switch (architecture_id) {
    case 0: return ArchitectureKind::OstrelA0;
    case 1: return ArchitectureKind::Vantorin;
    case 2: return ArchitectureKind::OstrelB0;
    case 1000: return ArchitectureKind::OstrelRunningOnVantorin;
    default: break;
  }
  throw npu::Error("invalid architecture id: " + std::to_string(architecture_id));
}

namespace {

// An unknown architecture_id throws npu::Error from architecture_kind() before the test is made; a
// known kind of the other family throws npu::Panic.
void require_vantorin(const Config& c) {
  if (!is_vantorin(c.architecture_kind())) {
    throw npu::Panic("assertion failed: self.architecture_kind().is_vantorin()");
  }
}

// Widens one operand before multiplying, so the product is computed in 64 bits: 65536 x 65536
// gives 4294967296, where 32-bit arithmetic would wrap to 0. No pair of 32-bit inputs can overflow
// the result.
std::uint64_t wide(std::uint32_t a, std::uint32_t b) { return std::uint64_t{a} * b; }

}  // namespace

std::uint64_t Config::total_sram_size() const { return wide(size_actual_sram_slice, num_slices); }

std::pair<std::int64_t, std::int64_t> Config::signed_range_4bit() const {
  require_vantorin(*this);
  return {-15, 16};
}
std::pair<std::int64_t, std::int64_t> Config::signed_range_8bit() const {
  require_vantorin(*this);
  return {-7, 8};
}
std::pair<std::int64_t, std::int64_t> Config::signed_range_16bit() const {
  require_vantorin(*this);
  return {-3, 4};
}

// The accumulator width has its own key on Vantorin kinds and equals mac_width elsewhere, so
// int_acc_width has no effect on the other kinds.
std::uint32_t Config::int_accumulator_width() const {
  return is_vantorin(architecture_kind()) ? int_acc_width : mac_width;
}

std::uint32_t Config::fp_accumulator_width() const {
  require_vantorin(*this);
  return fp_acc_width;
}

std::uint64_t Config::total_accumulator_size() const { return wide(mac_height, accumulator_size); }
std::uint64_t Config::ve_register_file_bytes() const { return wide(ve_register_file_size, 4); }
std::uint32_t Config::ve_max_access_width_half() const { return ve_max_access_width / 2; }
std::uint64_t Config::size_dram_bulk_all_slices() const { return wide(size_dram_bulk, num_slices); }

// With 256 slices a Vantorin kind gives 256 x 128 = 32768, whatever size_dram_bulk is. Other kinds
// give the same product as size_dram_bulk_all_slices().
std::uint64_t Config::dram_buffer_alignment() const {
  return is_vantorin(architecture_kind()) ? wide(num_slices, 128) : wide(size_dram_bulk, num_slices);
}

// The division rounds down: a fetch width of 20 over an access width of 8 gives 2.
// fetch_width_floor() multiplies back and so gives 16, the part of the fetch width made of whole
// accesses.
std::uint32_t Config::sram_accesses_per_fetch() const {
  if (sram_access_width == 0) throw npu::Panic("attempt to divide by zero");
  return fetch_network_width / sram_access_width;
}

std::uint64_t Config::fetch_width_floor() const { return wide(sram_accesses_per_fetch(), sram_access_width); }

// Prefers half the accumulator width, then a quarter, and returns half again when neither divides
// n. With a width of 32, n = 48 gives 16, n = 24 gives 8 (24 % 16 is 8, 24 % 8 is 0), and n = 20
// gives 16. An n of 0 gives half.
std::uint64_t Config::accumulator_chunk(std::uint64_t n) const {
  const std::uint64_t w = int_accumulator_width();
  const char* kRem = "attempt to calculate the remainder with a divisor of zero";
  if (w < 2) throw npu::Panic(kRem);
  if (n % (w / 2) == 0) return w / 2;
  if (w < 4) throw npu::Panic(kRem);
  if (n % (w / 4) == 0) return w / 4;
  return w / 2;
}

// Offers te_io_width doubled at each step (8, 16, 32 and so on) until the visitor returns false.
// The bound is only handed over, not enforced here, so the visitor must do the stopping.
void Config::te_width_candidates(const std::function<bool(std::uint64_t, std::uint64_t)>& visit) const {
  const std::uint64_t bound = int_accumulator_width();
  for (unsigned i = 0;; ++i) {
    // Shifting a 64-bit value by 64 or more is undefined in C++, so the count is tested before the
    // shift.
    if (i >= 64) throw npu::Panic("attempt to shift left with overflow");
    if (!visit(std::uint64_t{te_io_width} << i, bound)) return;
  }
}

// ---- text and YAML forms ----

std::string Config::fmt_debug(bool pretty) const {
  std::string out;
  npu_utils::Formatter f(out, npu_utils::FormatSpec{}.alt(pretty));
  auto d = f.debug_struct("Config");
// Expands to one call per entry of the field list, so a field added to the list appears in the
// text without a change here.
#define NPU_CONFIG_DEBUG_FIELD(type, name) d.field(#name, name);
  NPU_CONFIG_FIELDS(NPU_CONFIG_DEBUG_FIELD)
#undef NPU_CONFIG_DEBUG_FIELD
  d.finish();
  return out;
}

std::ostream& operator<<(std::ostream& os, const Config& c) { return os << c.fmt_debug(); }

namespace {

YamlValue field_value(std::uint64_t v) { return YamlValue::uint(v); }
// Writes a version as a sequence of three unsigned numbers, the one form read_slot accepts for it,
// so written configurations can be read back.
YamlValue field_value(const Version& v) {
  return YamlValue::sequence({YamlValue::uint(v[0]), YamlValue::uint(v[1]), YamlValue::uint(v[2])});
}

}  // namespace

YamlValue Config::to_yaml_value() const {
  YamlValue out = YamlValue::mapping({});
#define NPU_CONFIG_YAML_FIELD(type, name) out.insert(YamlValue::string(#name), field_value(name));
  NPU_CONFIG_FIELDS(NPU_CONFIG_YAML_FIELD)
#undef NPU_CONFIG_YAML_FIELD
  return out;
}

// ---- reading ----

namespace {

enum class FieldKind : std::uint8_t { U32, U64, Version };

struct KeyRow {
  std::string_view name;
  FieldKind kind;
};

// Picks the reader for a field from its C++ type. Anything that is neither Version nor 8 bytes
// wide is read as a u32, so a narrower field would pass a 32-bit range check and then be cut by
// the cast in build.
template <class T>
constexpr FieldKind kind_of() {
  if constexpr (std::is_same_v<T, Version>) {
    return FieldKind::Version;
  } else if constexpr (sizeof(T) == 8) {
    return FieldKind::U64;
  } else {
    return FieldKind::U32;
  }
}

// The key table in declaration order.
constexpr std::array<KeyRow, 50> kKeys{{
#define NPU_CONFIG_KEY_ROW(type, name) {#name, kind_of<type>()},
    NPU_CONFIG_FIELDS(NPU_CONFIG_KEY_ROW)
#undef NPU_CONFIG_KEY_ROW
}};
// The first 42 keys of the list must be present and the last 8 may be absent. A new required field
// therefore belongs before the optional ones, with this count and the array sizes raised to match.
constexpr std::size_t kRequiredKeys = 42;

int key_position(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i].name == key) return static_cast<int>(i);
  }
  return -1;
}

// A field's value, read from a typed YAML value; node gives the position for errors.
struct Slot {
  // Tells an absent key from one given as 0, and reveals a repeated key in a mapping.
  bool set = false;
  std::uint64_t number = 0;
  Version version{};
};

// Separates two kinds of failure: a negative or too large integer is a Value error, while anything
// that is not an integer, such as a string or 4.0 held as a float, is a Type error.
std::uint64_t read_unsigned(const YamlValue& v, std::uint64_t bound, std::string_view expected,
                            const std::string& path, const YamlNode* node) {
  switch (v.kind()) {
    case YamlValue::Kind::UInt:
      if (v.as_uint() > bound) {
        yaml_fail(YamlError::Kind::Value, "invalid value: " + v.describe() + ", expected " + std::string(expected), path, node);
      }
      return v.as_uint();
    case YamlValue::Kind::NegInt:
      yaml_fail(YamlError::Kind::Value, "invalid value: " + v.describe() + ", expected " + std::string(expected), path, node);
    case YamlValue::Kind::Null:
    case YamlValue::Kind::Bool:
    case YamlValue::Kind::Float:
    case YamlValue::Kind::String:
    case YamlValue::Kind::Sequence:
    case YamlValue::Kind::Mapping: break;
  }
  yaml_fail(YamlError::Kind::Type, "invalid type: " + v.describe() + ", expected " + std::string(expected), path, node);
}

void read_slot(Slot& slot, FieldKind kind, const YamlValue& v, const std::string& path, const YamlNode* node) {
  switch (kind) {
    case FieldKind::U32: slot.number = read_unsigned(v, 0xFFFFFFFFu, "u32", path, node); break;
    case FieldKind::U64: slot.number = read_unsigned(v, ~std::uint64_t{0}, "u64", path, node); break;
    case FieldKind::Version: {
      if (v.kind() != YamlValue::Kind::Sequence) {
        yaml_fail(YamlError::Kind::Type, "invalid type: " + v.describe() + ", expected an array of length 3", path, node);
      }
      const auto& items = v.as_sequence();
      if (items.size() != 3) {
        yaml_fail(YamlError::Kind::Length, "invalid length " + std::to_string(items.size()) + ", expected an array of length 3", path, node);
      }
      for (std::size_t i = 0; i < 3; ++i) {
        // Uses the element's own node for the error position where there is one, otherwise the
        // whole sequence's node, or null when the input came without nodes.
        const YamlNode* item = node && i < node->items.size() ? node->items[i].get() : node;
        slot.version[i] = static_cast<std::uint32_t>(read_unsigned(items[i], 0xFFFFFFFFu, "u32", yaml_path_index(path, i), item));
      }
      break;
    }
  }
  slot.set = true;
}

Config build(std::array<Slot, 50>& slots, const YamlNode* node) {
  // Reports the first missing key in declaration order. The error carries no key path, because the
  // key is not there to point at.
  for (std::size_t i = 0; i < kRequiredKeys; ++i) {
    if (!slots[i].set) yaml_fail(YamlError::Kind::MissingKey, "missing field `" + std::string(kKeys[i].name) + "`", {}, node);
  }
  Config c;
  std::size_t i = 0;
  // Copies the slot at the running index and steps on. The fields must be taken in the order of
  // the key table, which holds because both expand the same list.
  auto take = [&](auto& field) {
    using T = std::remove_reference_t<decltype(field)>;
    if constexpr (std::is_same_v<T, Version>) {
      field = slots[i].version;
    } else {
      field = static_cast<T>(slots[i].number);
    }
    ++i;
  };
#define NPU_CONFIG_TAKE_FIELD(type, name) take(c.name);
  NPU_CONFIG_FIELDS(NPU_CONFIG_TAKE_FIELD)
#undef NPU_CONFIG_TAKE_FIELD
  // Defaults of the optional keys that stayed absent.
  if (!slots[48].set) c.max_dram_access_width = 32;
  // These slot numbers are positions in the field list, so reordering its tail means changing them
  // too. The optional keys in slots 42 to 47 have no such line and stay zero when absent.
  if (!slots[49].set) c.num_slices_per_pe = 64;
  return c;
}

const std::string kExpectedStruct = "struct Config";
const std::string kExpectedLength = "struct Config with 50 elements";

// Accepts 42 to 50 values. The upper limit also keeps the positional loops from indexing past the
// slots.
void check_sequence_length(std::size_t n, const YamlNode* node) {
  if (n < kRequiredKeys || n > kKeys.size()) {
    yaml_fail(YamlError::Kind::Length, "invalid length " + std::to_string(n) + ", expected " + kExpectedLength, {}, node);
  }
}

// A text node's value, typed; nested containers of a field spend their own levels.
YamlValue node_value(const YamlNode& node, const std::string& path) { return yaml_node_to_value(node, path); }

// Accepts a mapping by key, or a sequence whose values stand in declaration order. Nodes are
// passed along so that errors can give a position in the text.
Config read_node(const YamlNode& root) {
  std::array<Slot, 50> slots{};
  if (root.kind == YamlNode::Kind::Mapping) {
    for (const auto& [k, v] : root.entries) {
      if (k->kind != YamlNode::Kind::Scalar) {
        yaml_fail(YamlError::Kind::Type, "invalid type: " + yaml_describe_node(*k, {}) + ", expected a field identifier", {}, k.get());
      }
      int pos = key_position(k->text);
      if (pos < 0) continue;  // unlisted keys are skipped unread
      if (slots[pos].set) yaml_fail(YamlError::Kind::RepeatedKey, "duplicate field `" + k->text + "`", {}, k.get());
      read_slot(slots[pos], kKeys[pos].kind, node_value(*v, k->text), k->text, v.get());
    }
  } else if (root.kind == YamlNode::Kind::Sequence) {
    check_sequence_length(root.items.size(), &root);
    for (std::size_t i = 0; i < root.items.size(); ++i) {
      std::string path = yaml_path_index({}, i);
      read_slot(slots[i], kKeys[i].kind, node_value(*root.items[i], path), path, root.items[i].get());
    }
  } else {
    yaml_fail(YamlError::Kind::Type, "invalid type: " + yaml_describe_node(root, {}) + ", expected " + kExpectedStruct, {}, &root);
  }
  return build(slots, &root);
}

}  // namespace

Config Config::from_yaml_str(std::string_view text) { return read_node(*parse_yaml_document(text)); }

// Follows the same rules as read_node on values that are already typed; with no nodes, errors
// carry a path but no position.
Config Config::from_yaml_value(YamlValue value) {
  std::array<Slot, 50> slots{};
  if (value.kind() == YamlValue::Kind::Mapping) {
    for (const auto& [k, v] : value.as_mapping()) {
      if (k.kind() != YamlValue::Kind::String) {
        yaml_fail(YamlError::Kind::Type, "invalid type: " + k.describe() + ", expected a field identifier", {}, nullptr);
      }
      int pos = key_position(k.as_string());
      if (pos < 0) continue;
      if (slots[pos].set) yaml_fail(YamlError::Kind::RepeatedKey, "duplicate field `" + k.as_string() + "`", {}, nullptr);
      read_slot(slots[pos], kKeys[pos].kind, v, k.as_string(), nullptr);
    }
  } else if (value.kind() == YamlValue::Kind::Sequence) {
    const auto& items = value.as_sequence();
    check_sequence_length(items.size(), nullptr);
    for (std::size_t i = 0; i < items.size(); ++i) read_slot(slots[i], kKeys[i].kind, items[i], yaml_path_index({}, i), nullptr);
  } else {
    yaml_fail(YamlError::Kind::Type, "invalid type: " + value.describe() + ", expected " + kExpectedStruct, {}, nullptr);
  }
  return build(slots, nullptr);
}

bool is_config_field_name(std::string_view key) { return key_position(key) >= 0; }

}  // namespace npu_config
