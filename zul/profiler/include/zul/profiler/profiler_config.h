// The profiler's configuration text and the exporter that enabling builds from it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zul/profiler/span_export.h"

namespace zul::profiler {

// A YAML mapping {file: <descriptor>, extra: {text: text}} (or a sequence in that order). Keys
// of no meaning are ignored; `extra` is read and selects nothing.
struct ProfilerConfig {
  std::int32_t file = -1;
  std::map<std::string, std::string> extra;
};

// npu_config::YamlError (an npu::Error) on a text that is no ProfilerConfig.
ProfilerConfig parse_profiler_config(std::string_view text);

enum class ProfilerFormat : std::uint32_t { Chrome = 0, Csv = 1 };
// Any non-zero value is CSV.
inline ProfilerFormat profiler_format(std::uint32_t v) { return v == 0 ? ProfilerFormat::Chrome : ProfilerFormat::Csv; }

// The categories the CSV export admits: "" (spans without cat) always, "Zul" for bit 0, "NPU" for bit 1.
std::vector<std::string> csv_categories(std::uint32_t categories);
// The CSV columns after the five fixed ones.
const std::vector<std::string>& csv_export_fields();

// The exporter writing to a duplicate of the configuration's descriptor (the caller's own is
// never written or closed). npu::Error "invalid file descriptor" when it cannot be duplicated.
std::unique_ptr<SpanExporter> make_exporter(std::uint32_t categories, std::uint32_t format, const ProfilerConfig& config);

}  // namespace zul::profiler
