/*
 * Turns YAML text into a ProfilerConfig and builds the span exporter that writes to the file
 * descriptor given there. The text may be a mapping with the fields file and extra, or a sequence
 * holding the same values by position; both forms go through the same two readers. Bad input ends
 * in yaml_fail with the node at fault. make_exporter duplicates the descriptor and picks the CSV
 * or the Chrome writer by format.
 */
#include "zul/profiler/profiler_config.h"

#include <unistd.h>

#include <limits>
#include <optional>

#include "npu_config/yaml.h"

namespace zul::profiler {

using npu_config::YamlError;
using npu_config::YamlNode;
using npu_config::YamlValue;
using npu_config::yaml_fail;

namespace {

const char* const kExpectedStruct = "struct ProfilerConfig";

// The kind decides which bound is checked: a UInt can only be too large and a NegInt only too
// small. So 2147483648 is a Value error, while a string is a Type error.
std::int32_t read_file(const YamlNode& node, const std::string& path) {
  const YamlValue v = npu_config::yaml_node_to_value(node, path);
  if (v.kind() == YamlValue::Kind::UInt || v.kind() == YamlValue::Kind::NegInt) {
    const bool fits = v.kind() == YamlValue::Kind::UInt
                          ? v.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                          : v.as_int() >= std::numeric_limits<std::int32_t>::min();
    if (fits) return static_cast<std::int32_t>(v.kind() == YamlValue::Kind::UInt ? static_cast<std::int64_t>(v.as_uint()) : v.as_int());
    yaml_fail(YamlError::Kind::Value, "invalid value: " + v.describe() + ", expected i32", path, &node);
  }
  yaml_fail(YamlError::Kind::Type, "invalid type: " + v.describe() + ", expected i32", path, &node);
}

std::map<std::string, std::string> read_extra(const YamlNode& node, const std::string& path) {
  const YamlValue v = npu_config::yaml_node_to_value(node, path);
  if (v.kind() != YamlValue::Kind::Mapping) yaml_fail(YamlError::Kind::Type, "invalid type: " + v.describe() + ", expected a map", path, &node);
  std::map<std::string, std::string> m;
  for (const auto& [k, val] : v.as_mapping()) {
    if (k.kind() != YamlValue::Kind::String || val.kind() != YamlValue::Kind::String) {
      // The key is blamed first when neither key nor value is a string.
      const YamlValue& bad = k.kind() != YamlValue::Kind::String ? k : val;
      yaml_fail(YamlError::Kind::Type, "invalid type: " + bad.describe() + ", expected a string", path, &node);
    }
    m[k.as_string()] = val.as_string();
  }
  return m;
}

}  // namespace

ProfilerConfig parse_profiler_config(std::string_view text) {
  const std::shared_ptr<const YamlNode> root = npu_config::parse_yaml_document(text);
  ProfilerConfig config;
  if (root->kind == YamlNode::Kind::Sequence) {
    const auto& items = root->items;
    // One element is enough, as extra is optional: [3] gives file 3 and leaves extra at its
    // default.
    if (items.empty() || items.size() > 2) {
      yaml_fail(YamlError::Kind::Length,
                "invalid length " + std::to_string(items.size()) + ", expected " + kExpectedStruct + " with 2 elements", {},
                root.get());
    }
    config.file = read_file(*items[0], npu_config::yaml_path_index({}, 0));
    if (items.size() == 2) config.extra = read_extra(*items[1], npu_config::yaml_path_index({}, 1));
    return config;
  }
  if (root->kind != YamlNode::Kind::Mapping) {
    yaml_fail(YamlError::Kind::Type, "invalid type: " + npu_config::yaml_describe_node(*root, {}) + ", expected " + kExpectedStruct,
              {}, root.get());
  }
  bool have_file = false, have_extra = false;
  for (const auto& [k, v] : root->entries) {
    if (k->kind != YamlNode::Kind::Scalar) {
      yaml_fail(YamlError::Kind::Type, "invalid type: " + npu_config::yaml_describe_node(*k, {}) + ", expected a field identifier",
                {}, k.get());
    }
    bool* seen = k->text == "file" ? &have_file : k->text == "extra" ? &have_extra : nullptr;
    // An unknown field is skipped without looking at its value.
    if (!seen) continue;
    // A second file or extra is an error rather than an overwrite.
    if (*seen) yaml_fail(YamlError::Kind::RepeatedKey, "duplicate field `" + k->text + "`", {}, k.get());
    *seen = true;
    const std::string path = npu_config::yaml_path_key({}, k->text);
    if (k->text == "file") config.file = read_file(*v, path);
    else config.extra = read_extra(*v, path);
  }
  if (!have_file) yaml_fail(YamlError::Kind::MissingKey, "missing field `file`", {}, root.get());
  return config;
}

std::vector<std::string> csv_categories(std::uint32_t categories) {
  std::vector<std::string> v{""};
  // Each bit adds one name, so 3 adds both; CsvExporter skips a span whose cat is not in this
  // list.
  if (categories & 1u) v.emplace_back("Zul");
  if (categories & 2u) v.emplace_back("NPU");
  return v;
}

const std::vector<std::string>& csv_export_fields() {
  // The order here is the column order of the CSV, for the header and the rows alike.
  static const std::vector<std::string> fields = {"cat",      "name",           "thread.id",         "dram_base",
                                                  "pe_index", "execution_index", "instruction_index", "operator_index"};
  return fields;
}

std::unique_ptr<SpanExporter> make_exporter(std::uint32_t categories, std::uint32_t format, const ProfilerConfig& config) {
  // OwnedFd closes what it holds, so the exporter gets a duplicate and the caller's descriptor
  // stays open.
  const int fd = ::dup(config.file);
  if (fd < 0) throw npu::Error("invalid file descriptor");
  // Taken over at once so that an exception further down closes the duplicate.
  OwnedFd writer(fd);
  if (profiler_format(format) == ProfilerFormat::Csv) {
    return std::make_unique<CsvExporter>(std::move(writer), csv_categories(categories), csv_export_fields());
  }
  return std::make_unique<ChromeExporter>(std::move(writer));
}

}  // namespace zul::profiler
