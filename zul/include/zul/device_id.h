// Device names: "npu0pe0" (one processing element), "npu3" (a whole NPU), "npu0pe0-1" (a range).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_config/config.h"

namespace zul::device_id {

struct SinglePe {
  uint64_t npu_id = 0;
  uint64_t pe_id = 0;
  friend bool operator==(const SinglePe&, const SinglePe&) = default;
};
struct WholeNpu {
  uint64_t npu_id = 0;
  std::vector<uint64_t> pes;
  friend bool operator==(const WholeNpu&, const WholeNpu&) = default;
};
struct PeRange {
  uint64_t npu_id = 0;
  uint64_t pe_id_begin = 0;
  uint64_t pe_id_end = 0;
  friend bool operator==(const PeRange&, const PeRange&) = default;
};
using DeviceKind = std::variant<SinglePe, WholeNpu, PeRange>;

// The canonical form ("npu7pe2", "npu3", "npu0pe0-1").
std::string to_string(const DeviceKind& kind);

struct DeviceId {
  std::vector<uint8_t> pe_ids;  // local processing-element indices, each below 64
  DeviceKind kind;

  // Parses one device name against `config` (whose num_pe a whole-NPU name takes). Errors:
  // zul::npu::Error no_device, after a warning on target zul::device_id saying why.
  static DeviceId parse(std::string_view text, const npu_config::Config& config);
  std::string to_string() const { return device_id::to_string(kind); }
};

// Every comma-separated piece of a device list, in order; one piece that does not parse refuses
// the whole list (its error).
std::vector<DeviceId> parse_device_list(std::string_view text, const npu_config::Config& config);

}  // namespace zul::device_id
