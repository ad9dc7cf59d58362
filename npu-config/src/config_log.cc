// Log records of the configuration loaders.
#include "config_log.h"

namespace npu_config::detail {

void log_record(LogLevel, std::string_view, const std::string&) {}

}  // namespace npu_config::detail
