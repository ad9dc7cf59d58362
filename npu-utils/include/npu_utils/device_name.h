// The grammar of device names, which the runtime and the device library both read.
#pragma once

#include <optional>
#include <string_view>

namespace npu_utils::device_name {

// The pieces of "npu<digits>" (a whole NPU), "npu<digits>pe<digits>" (one processing element) or
// "npu<digits>pe<digits>-<digits>" (a range of them): each a non-empty run of ASCII digits, inside
// the name. Their values are the reader's to take (and to refuse past its type).
struct Parts {
  std::string_view npu;
  std::optional<std::string_view> pe_first;
  std::optional<std::string_view> pe_last;
};

// The parts of the whole text `name` (nothing trimmed); nothing for a text of another form.
std::optional<Parts> split(std::string_view name);

}  // namespace npu_utils::device_name
