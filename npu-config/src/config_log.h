// The log records of the configuration loaders, routed to the structured logging facility.
#pragma once

#include <string>
#include <string_view>

namespace npu_config::detail {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

// Writes one record at level with the given target.
void log_record(LogLevel level, std::string_view target, const std::string& message);

}  // namespace npu_config::detail
