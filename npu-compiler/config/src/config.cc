// Compiler settings: defaults, the YAML reader (unknown keys refused), loading and the global instance.
#include "npu_compiler/compile/config.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string_view>
#include <vector>

#include "npu_config/config.h"
#include "npu_config/yaml.h"
#include "npu_utils/error.h"
#include "npu_utils/log.h"
#include "npu_utils/made_once.h"
#include "npu_utils/text.h"
#include "npu_utils/toolchain_error.h"

namespace npu_compiler::compile::config {

using npu_config::YamlError;
using npu_config::YamlNode;
using npu_config::YamlValue;

// The type name is printed around the list, although the YAML form of this setting is the bare
// list of lists.
void PermuteInput::fmt_debug(npu_utils::Formatter& f) const { f.debug_tuple("PermuteInput").field(inner).finish(); }

// Starts from a value-initialised Config, so each setting not assigned below stays false, 0, empty
// or the first enumerator; split_unit, for example, stays 0. Only the settings that differ from
// that are listed, and a setting added to the field macro takes such a zero value until a line is
// written here.
Config Config::default_config() {
  const auto kind = npu_config::global_config().architecture_kind();
  const bool b0 = kind == npu_config::ArchitectureKind::OstrelB0;
  Config c;
  c.progress_mode = ProgressMode::ProgressBar;
  c.estimator_mode = EstimatorMode::Flow;
  c.max_operation_memory_ratio = 1.0f;
  c.split_policy = SplitPolicy::MultiOperator;
  // This choice follows runs_on_ostrel, while the three settings further down that use b0 follow
  // the exact OstrelB0 kind, so the two tests are not interchangeable.
  c.graph_lowering_scheme = npu_config::runs_on_ostrel(kind) ? GraphLoweringScheme::RestrictedLowerAfterSplit
                                                             : GraphLoweringScheme::LowerAfterSplit;
  c.max_num_partitioning_axes = 2;
  c.bail_on_split_failure = true;
  c.optimize_external_operators = true;
  c.optimize_lower_unlower = true;
  c.io_scheduling_mode = Greedy{10};
  c.use_atrr_lifetime = true;
  // One element whose value is 0, not an empty list.
  c.target_pes = {0};
  c.sfr_update_policy = SfrUpdatePolicy::UseDiff;
  // Holds for settings made without a file; read_config puts 0 back before it reads YAML.
  c.stack_height = b0 ? 1 : 0;
  c.buffer_cache_regularization_param = 0.5f;
  c.initial_program_load_height = b0 ? 10 : 0;
  c.num_program_sections_in_instruction_memory = b0 ? 2 : 0;
  c.use_repartition_conv = true;
  c.use_projection_shape = true;
  c.use_repartition = true;
  c.use_tensor_dma = true;
  return c;
}

void Config::fmt_debug(npu_utils::Formatter& f) const {
  auto d = f.debug_struct("Config");
// The printed name is the macro's field name, which is also the YAML key, and fields come out in
// declaration order.
#define NPU_COMPILER_CONFIG_DEBUG(type, name) d.field(#name, name);
  NPU_COMPILER_CONFIG_FIELDS(NPU_COMPILER_CONFIG_DEBUG)
#undef NPU_COMPILER_CONFIG_DEBUG
  d.finish();
}

std::string Config::fmt_debug(bool pretty) const {
  return npu_utils::debug_string(*this, npu_utils::FormatSpec{}.alt(pretty));
}

// ---- YAML reading ----

namespace {

// Where a value stands, for the errors: its key path and the node of the field.
struct At {
  // Grows with each nested level through sub and item, so an error names the exact inner value.
  std::string path;
  // Stays the node of the whole setting even for values nested in it, because the readers work on
  // converted values and only the path follows them down.
  const YamlNode* node;
};

// Each refusal of a converted value ends here. It does not return, and the readers rely on that:
// they go on without an else after a failed check.
[[noreturn]] void fail(YamlError::Kind kind, std::string message, const At& at) {
  npu_config::yaml_fail(kind, std::move(message), at.path, at.node);
}

[[noreturn]] void type_error(const YamlValue& v, std::string_view expected, const At& at) {
  fail(YamlError::Kind::Type, "invalid type: " + v.describe() + ", expected " + std::string(expected), at);
}

// Extends the path by one key and keeps the setting's node; item does the same for a list index.
At sub(const At& at, std::string_view key) { return {npu_config::yaml_path_key(at.path, key), at.node}; }
At item(const At& at, std::size_t i) { return {npu_config::yaml_path_index(at.path, i), at.node}; }

// The expectation of a list of names: "`a`" alone, "`a` or `b`" for two, "one of `a`, `b`, ..."
// for more.
template <class Names>
std::string one_of(const Names& names) {
  // Two names need their own wording. Otherwise one name gives just the quoted name, three give
  // "one of `a`, `b`, `c`", and an empty list gives an empty string.
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = names.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", `" : "`") + std::string(names[i]) + "`";
  return out;
}

// No conversion is tried: the number 1 or a string is a type error.
void read(bool& out, const YamlValue& v, const At& at) {
  if (v.kind() != YamlValue::Kind::Bool) type_error(v, "a boolean", at);
  out = v.as_bool();
}

// A negative integer such as -1 has an acceptable type but lies out of range, so it is reported as
// a value error; a float such as 1.0 is a type error.
void read(std::uint64_t& out, const YamlValue& v, const At& at) {
  if (v.kind() == YamlValue::Kind::UInt) {
    out = v.as_uint();
  } else if (v.kind() == YamlValue::Kind::NegInt) {
    fail(YamlError::Kind::Value, "invalid value: " + v.describe() + ", expected u64", at);
  } else {
    type_error(v, "u64", at);
  }
}

// Integers are accepted too, so `1` works where `1.0` is meant. The casts round to the nearest
// representable values: an integer above 2^24 may lose digits in a float, and one above 2^53 in a
// double. No range is checked, so a ratio may be negative or above 1.
template <class F>
  requires std::is_floating_point_v<F>
void read(F& out, const YamlValue& v, const At& at) {
  switch (v.kind()) {
    case YamlValue::Kind::UInt: out = static_cast<F>(v.as_uint()); return;
    case YamlValue::Kind::NegInt: out = static_cast<F>(v.as_int()); return;
    case YamlValue::Kind::Float: out = static_cast<F>(v.as_float()); return;
    // The refused kinds are spelled out instead of using a default label, so a compiler that warns
    // about unhandled enumerators can point here when a kind is added.
    case YamlValue::Kind::Null:
    case YamlValue::Kind::Bool:
    case YamlValue::Kind::String:
    case YamlValue::Kind::Sequence:
    case YamlValue::Kind::Mapping: break;
  }
  type_error(v, sizeof(F) == 4 ? "f32" : "f64", at);
}

// A unit variant: its name as a string (or a one-entry mapping of the name to null).
template <class E>
  requires std::is_enum_v<E>
void read(E& out, const YamlValue& v, const At& at) {
  constexpr auto names = npu_enum_names(E{});
  // Points at the value itself, or below at the key of a one-entry mapping; both belong to v, so
  // nothing is copied.
  const YamlValue* name = &v;
  // A mapping names one variant: more or fewer entries are a length error, as for IoSchedulingMode.
  if (v.kind() == YamlValue::Kind::Mapping && v.as_mapping().size() != 1)
    fail(YamlError::Kind::Length, "invalid length " + std::to_string(v.as_mapping().size()) + ", expected singleton map", at);
  // `{Flow: null}` reads like `Flow`. With any other body the pointer stays on the mapping, and
  // the string check that follows refuses it.
  if (v.kind() == YamlValue::Kind::Mapping &&
      v.as_mapping().front().second.kind() == YamlValue::Kind::Null) {
    name = &v.as_mapping().front().first;
  }
  if (name->kind() != YamlValue::Kind::String) type_error(v, "string or singleton map", at);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name->as_string()) {
      // The position in the name list is taken as the enumerator's value, so the NPU_ENUM_NAMES
      // list must keep the order of the enum, which must count from 0. "MultiOperator" is found at
      // i = 1 and becomes SplitPolicy::MultiOperator.
      out = static_cast<E>(i);
      return;
    }
  }
  fail(YamlError::Kind::UnknownVariant, "unknown variant `" + name->as_string() + "`, expected " + one_of(names), at);
}

void read(std::vector<std::uint64_t>& out, const YamlValue& v, const At& at) {
  if (v.kind() != YamlValue::Kind::Sequence) type_error(v, "a sequence", at);
  // Drops the default first. Without this, `target_pes: [1]` would give {0, 1}, as the default
  // list already holds 0. An empty sequence gives an empty list.
  out.clear();
  // Each element is appended as 0 and then filled in place. A bad element throws with the list
  // half filled, which does no harm here because read_config then abandons its whole local Config.
  for (std::size_t i = 0; i < v.as_sequence().size(); ++i) read(out.emplace_back(), v.as_sequence()[i], item(at, i));
}

// Only the shape is checked, a list of lists of u64; whether each inner list is a real permutation
// is not tested here. An error in an inner list carries both indices in its path.
void read(PermuteInput& out, const YamlValue& v, const At& at) {
  if (v.kind() != YamlValue::Kind::Sequence) type_error(v, "a sequence", at);
  out.inner.clear();
  for (std::size_t i = 0; i < v.as_sequence().size(); ++i) read(out.inner.emplace_back(), v.as_sequence()[i], item(at, i));
}

// Takes `Off`, `{Off: null}`, `{Greedy: [10]}` or `{Greedy: {max_prefetch_size: 10}}`. The type is
// a std::variant and not an enum, so the enum reader does not apply and the names are matched by
// hand.
void read(IoSchedulingMode& out, const YamlValue& v, const At& at) {
  static constexpr std::array<std::string_view, 2> kNames{"Off", "Greedy"};
  const std::string greedy_len = "struct variant IoSchedulingMode::Greedy with 1 element";
  if (v.kind() == YamlValue::Kind::String) {
    if (v.as_string() == "Off") {
      out = Off{};
      return;
    }
    // The name alone is refused because Greedy needs its prefetch bound, and no default is
    // supplied for it.
    if (v.as_string() == "Greedy") {
      fail(YamlError::Kind::Type, "invalid type: unit variant, expected struct variant IoSchedulingMode::Greedy", at);
    }
    fail(YamlError::Kind::UnknownVariant, "unknown variant `" + v.as_string() + "`, expected " + one_of(kNames), at);
  }
  if (v.kind() != YamlValue::Kind::Mapping) type_error(v, "string or singleton map", at);
  if (v.as_mapping().size() != 1) {
    fail(YamlError::Kind::Length,
         "invalid length " + std::to_string(v.as_mapping().size()) + ", expected singleton map", at);
  }
  // The key has to be known to be a string before as_string is used on it below.
  if (v.as_mapping().front().first.kind() != YamlValue::Kind::String) type_error(v, "string or singleton map", at);
  const auto& [key, body] = v.as_mapping().front();
  // Errors about the body are placed under the variant's name, while an unknown variant is
  // reported at the setting itself.
  const At inner = sub(at, key.as_string());
  if (key.as_string() == "Off") {
    if (body.kind() != YamlValue::Kind::Null) type_error(body, "unit variant", inner);
    out = Off{};
    return;
  }
  if (key.as_string() != "Greedy") {
    fail(YamlError::Kind::UnknownVariant, "unknown variant `" + key.as_string() + "`, expected " + one_of(kNames), at);
  }
  Greedy g;
  if (body.kind() == YamlValue::Kind::Sequence) {
    if (body.as_sequence().size() != 1) {
      fail(YamlError::Kind::Length, "invalid length " + std::to_string(body.as_sequence().size()) + ", expected " + greedy_len, inner);
    }
    read(g.max_prefetch_size, body.as_sequence()[0], item(inner, 0));
  } else if (body.kind() == YamlValue::Kind::Mapping) {
    // A repeated key was refused on the raw node (refuse_repeated_fields).
    const YamlValue* size = body.get("max_prefetch_size");
    // Keys other than max_prefetch_size are ignored in this mapping, so a misspelt key shows up
    // only as this missing field.
    if (!size) fail(YamlError::Kind::MissingKey, "missing field `max_prefetch_size`", inner);
    read(g.max_prefetch_size, *size, sub(inner, "max_prefetch_size"));
  } else {
    type_error(body, "struct variant IoSchedulingMode::Greedy", inner);
  }
  // Assigned only once the bound has been read, so a failure leaves the former mode in place.
  out = g;
}

void read(std::optional<GaParameter>& out, const YamlValue& v, const At& at) {
  // An explicit null means no genetic search, the same as leaving the key out.
  if (v.kind() == YamlValue::Kind::Null) {
    out.reset();
    return;
  }
  GaParameter ga;
  constexpr std::size_t kCount = npu_utils::field_count_v<GaParameter>;
  if (v.kind() == YamlValue::Kind::Mapping) {
    std::size_t i = 0;
    // Walks the record's fields, not the mapping's keys: each field must be present, and keys the
    // record does not know go unnoticed. The type of the field selects the read overload, so
    // genome_builder_tactic goes through the enum reader.
    npu_utils::for_each_field(ga, [&](const auto& fd, auto& field) {
      const YamlValue* value = v.get(fd.name);
      if (!value) fail(YamlError::Kind::MissingKey, "missing field `" + std::string(fd.name) + "`", at);
      read(field, *value, sub(at, fd.name));
      ++i;
    });
  } else if (v.kind() == YamlValue::Kind::Sequence) {
    const auto& items = v.as_sequence();
    // Unlike the sequence form of Config, this one may not be cut short: it needs exactly one item
    // per field.
    if (items.size() != kCount) {
      fail(YamlError::Kind::Length,
           "invalid length " + std::to_string(items.size()) + ", expected struct GaParameter with 13 elements", at);
    }
    std::size_t i = 0;
    // Items are matched by position alone, item i going to the i-th field visited, so reordering
    // the fields of GaParameter changes the meaning of existing sequence-form files.
    npu_utils::for_each_field(ga, [&](const auto&, auto& field) {
      read(field, items[i], item(at, i));
      ++i;
    });
  } else {
    type_error(v, "struct GaParameter", at);
  }
  out = ga;
}

// A mapping node that names one of `fields` twice fails with "duplicate field `..`"; other
// repeated keys are left to the reader (these records ignore keys they do not know).
template <class Names>
void refuse_repeated_fields(const YamlNode& node, const Names& fields) {
  // Other node kinds pass without complaint; the reader of the value judges them afterwards.
  if (node.kind != YamlNode::Kind::Mapping) return;
  std::vector<std::string_view> seen;
  for (const auto& [k, v] : node.entries) {
    if (k->kind != YamlNode::Kind::Scalar) continue;
    // A repeated key outside `fields` is skipped here and raises no error in this function.
    if (std::find(fields.begin(), fields.end(), k->text) == fields.end()) continue;
    if (std::find(seen.begin(), seen.end(), k->text) != seen.end()) {
      // No path is given; the place comes from the node of the second occurrence.
      npu_config::yaml_fail(YamlError::Kind::RepeatedKey, "duplicate field `" + k->text + "`", {}, k.get());
    }
    seen.push_back(k->text);
  }
}

// The repeated-field check of the records inside a setting: Greedy's and GaParameter's.
void refuse_repeated_inner_fields(std::string_view key, const YamlNode& value) {
  // A mapping with no entry or several is left to the IoSchedulingMode reader, which reports its
  // length.
  if (key == "io_scheduling_mode" && value.kind == YamlNode::Kind::Mapping && value.entries.size() == 1) {
    const auto& [variant, body] = value.entries.front();
    static constexpr std::array<std::string_view, 1> kGreedy{"max_prefetch_size"};
    if (variant->kind == YamlNode::Kind::Scalar && variant->text == "Greedy") refuse_repeated_fields(*body, kGreedy);
  } else if (key == "optimize_by_genetic_algorithm") {
    std::vector<std::string_view> names;
    GaParameter ga;
    // The names come from the record itself, so a field added to GaParameter is covered without a
    // change here.
    npu_utils::for_each_field(ga, [&](const auto& fd, auto&) { names.push_back(fd.name); });
    refuse_repeated_fields(value, names);
  }
}

// One row per setting: its key and the reader of its value.
struct KeyRow {
  std::string_view name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*read)(Config&, const YamlValue&, const At&);
};

// The field macro makes one row per setting, in the order that the sequence form follows. The size
// must match the macro: more rows do not compile, while fewer would leave rows with an empty name
// and a null reader. The arrays in all_keys and read_config repeat the same size. The read
// overloads must be declared above this table to be found.
constexpr std::array<KeyRow, 50> kKeys{{
#define NPU_COMPILER_CONFIG_ROW(type, name) \
  {#name, [](Config& c, const YamlValue& v, const At& at) { read(c.name, v, at); }},
    NPU_COMPILER_CONFIG_FIELDS(NPU_COMPILER_CONFIG_ROW)
#undef NPU_COMPILER_CONFIG_ROW
}};

std::string all_keys() {
  std::array<std::string_view, 50> names{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) names[i] = kKeys[i].name;
  return one_of(names);
}

// Lays the YAML values over the defaults. default_config runs first, so a failure of the hardware
// configuration comes before any complaint about the document's contents.
Config read_config(const YamlNode& root) {
  Config c = Config::default_config();
  // On OstrelB0 default_config gives 1, so a YAML document that leaves stack_height out yields 0
  // where running without a file yields 1.
  c.stack_height = 0;  // the YAML form's own default
  if (root.kind == YamlNode::Kind::Mapping) {
    // Indexed by row of kKeys, to catch a setting given twice.
    std::array<bool, 50> seen{};
    for (const auto& [k, v] : root.entries) {
      if (k->kind != YamlNode::Kind::Scalar) {
        npu_config::yaml_fail(YamlError::Kind::Type,
                              "invalid type: " + npu_config::yaml_describe_node(*k, {}) + ", expected a field identifier", {},
                              k.get());
      }
      // A linear search; ending at kKeys.size() means that no row has this name.
      std::size_t pos = 0;
      while (pos < kKeys.size() && kKeys[pos].name != k->text) ++pos;
      if (pos == kKeys.size()) {
        npu_config::yaml_fail(YamlError::Kind::UnknownKey, "unknown field `" + k->text + "`, expected " + all_keys(),
                              {}, k.get());
      }
      if (seen[pos]) npu_config::yaml_fail(YamlError::Kind::RepeatedKey, "duplicate field `" + k->text + "`", {}, k.get());
      seen[pos] = true;
      // Checks the raw node before it is converted, so a repeated inner field is reported ahead of
      // any type error in the same value.
      refuse_repeated_inner_fields(k->text, *v);
      // Problems with a key point at the key's node, but from here on the value's node is used.
      kKeys[pos].read(c, npu_config::yaml_node_to_value(*v, k->text), At{k->text, v.get()});
    }
  } else if (root.kind == YamlNode::Kind::Sequence) {
    // Only too many items are refused. A shorter list sets the leading settings and leaves the
    // rest at their defaults: `[Json, true]` sets progress_mode and use_loop_estimator.
    if (root.items.size() > kKeys.size()) {
      npu_config::yaml_fail(YamlError::Kind::Length,
                            "invalid length " + std::to_string(root.items.size()) + ", expected struct Config with 50 elements",
                            {}, &root);
    }
    for (std::size_t i = 0; i < root.items.size(); ++i) {
      std::string path = npu_config::yaml_path_index({}, i);
      refuse_repeated_inner_fields(kKeys[i].name, *root.items[i]);
      kKeys[i].read(c, npu_config::yaml_node_to_value(*root.items[i], path), At{path, root.items[i].get()});
    }
  } else {
    npu_config::yaml_fail(YamlError::Kind::Type,
                          "invalid type: " + npu_config::yaml_describe_node(root, {}) + ", expected struct Config", {}, &root);
  }
  return c;
}

}  // namespace

Config Config::from_yaml_str(std::string_view text) { return read_config(*npu_config::parse_yaml_document(text)); }

Config Config::load(const char* variable) {
  // Made outside the try block, so a failure of the hardware configuration leaves without the
  // file's name as context, even when the variable names a file.
  Config defaults = default_config();
  const char* value = std::getenv(variable);
  // Only an unset variable ends here; one set to an empty string goes on to the file read.
  if (!value) return defaults;
  // Copied at once, because the text returned by getenv may change when the environment is
  // modified.
  const std::string path = value;
  if (!npu_config::is_valid_utf8(path)) {
    // Such a value counts as unset; the warning says so, as the settings are not the file's.
    NPU_WARN("npu_compiler::compile::config",
             std::string(variable) + " is not valid Unicode (" + npu_utils::quoted(path) +
                 "), so the built-in compiler defaults are used: name the configuration file by a UTF-8 path");
    return defaults;
  }
  try {
    return from_yaml_str(npu_config::read_utf8_file(path));
  } catch (const npu::Error&) {
    // Has to run inside the handler, since it takes the exception being handled.
    npu_utils::ErrorReport report = npu_utils::ErrorReport::from_current();
    report.add_context(config_file_text(variable));
    throw report;
  }
}

// With the working directory /work and the value cfg/a.yml, the result is the variable's name, "="
// and /work/cfg/a.yml. The path is only joined: "..", links and whether the file exists are not
// looked at.
std::string config_file_text(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !npu_config::is_valid_utf8(value)) return {};
  std::string absolute = value;
  if (!absolute.starts_with("/")) {
    char cwd[4096];
    // If getcwd fails, for instance because the directory's path does not fit the buffer, the path
    // stays relative.
    if (::getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + absolute;
  }
  return std::string(variable) + "=" + absolute;
}

namespace {

// Also the mark by which explained_global_compiler_config tells this refusal from a loading
// failure, so throw and comparison must share this constant.
constexpr const char* kProgramLoadText = "Program load and subroutine are only supported in ostrel b0.";
constexpr const char* kVariable = "NPU_COMPILER_CONFIG_PATH";

// The file the process-wide configuration was read from, as config_file_text named it then.
std::string& global_file() {
  static std::string file;
  return file;
}

Config make_global() {
  // Recorded before loading, so that the name belongs to this attempt and not to a later value of
  // the variable.
  global_file() = config_file_text(kVariable);
  Config c;
  try {
    c = Config::load(kVariable);
  } catch (const npu::Error&) {
    npu_utils::ErrorReport report = npu_utils::ErrorReport::from_current();
    throw npu::Error("cannot load compiler config from a file. (" + report.debug_text() + ")");
  }
  NPU_TRACE("npu_compiler::compile::config", "compiler config:\n" + c.fmt_debug(true));
  // Checked only for the process-wide instance: from_yaml_str and load accept these settings on
  // any architecture. The built-in defaults leave both false and so pass.
  if ((c.use_subroutine || c.use_program_loading) &&
      npu_config::global_config().architecture_kind() != npu_config::ArchitectureKind::OstrelB0) {
    throw npu::Error(kProgramLoadText);
  }
  return c;
}

}  // namespace

// A later change to the variable or the file has no effect in the running process.
const Config& global_compiler_config() {
  // Made once; the hardware configuration's guard is taken inside this one, never the reverse.
  static const npu_utils::MadeOnce<Config> state(make_global);
  return state.get();
}

// The call is needed for its effect: without it the name could be read before make_global has set
// it. It also passes on a kept failure, so a name is returned only for a configuration that was
// made.
const std::string& global_compiler_config_file() {
  global_compiler_config();  // made, and so its file named, once
  return global_file();
}

const Config& explained_global_compiler_config() {
  // The compiler's defaults read the hardware configuration: its failure is said as its own.
  npu_config::explained_global_config();
  // The hardware configuration has already been made by this point, so what fails here concerns
  // the compiler's own settings.
  try {
    return global_compiler_config();
  } catch (const npu::Error& e) {
    const std::string text = e.what();
    // The two failures need different advice: correct or unset the file, or change settings that
    // do not suit the hardware.
    if (text != kProgramLoadText) {
      // On one line, as the tools print every refusal: the loading failure's report spans four.
      throw npu::Error(npu_utils::one_line(text) + ": " + kVariable + " names the compiler configuration file: correct the file, or unset " +
                       kVariable + " for the built-in defaults");
    }
    // The file loaded the first time: read again, it says which of the two keys it sets.
    std::string keys = "use_subroutine or use_program_loading true";
    // The reload only sharpens the message. If it fails, the error is dropped and the general
    // wording in keys stands, so the user still gets the original refusal.
    try {
      const Config c = Config::load(kVariable);
      keys = c.use_subroutine && c.use_program_loading ? "use_subroutine and use_program_loading true"
             : c.use_subroutine                         ? "use_subroutine true"
                                                        : "use_program_loading true";
    } catch (const npu::Error&) {
    }
    // Named as it was when the configuration was made (a file: the defaults pass the check).
    const std::string_view kind = npu_config::debug_text(npu_config::global_config().architecture_kind());
    throw npu::Error(text + ": the compiler configuration (" + global_file() + ") sets " + keys +
                     ", and the hardware configuration is " + std::string(kind) +
                     " (NPU_GLOBAL_CONFIG_PATH, else the built-in 'ostrel'): set false what it sets, or choose an " +
                     "OstrelB0 hardware configuration (NPU_GLOBAL_CONFIG_PATH=ostrel-b0 or ostrel-b0-2pe)");
  }
}

}  // namespace npu_compiler::compile::config
