// The configuration record a session is created from: device name, worker count, queue sizes and
// compiler settings, with defaults read from the environment each time a record is built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace npu_config {
struct YamlNode;
}

namespace zul {

struct SessionOptions {
  std::string device;
  std::shared_ptr<const npu_config::YamlNode> compiler_config;
  uint64_t worker_num = 1;
  std::optional<uint64_t> batch_size;
  std::optional<std::string> compiler_log;
  bool enable_compiler_hints = false;
  std::optional<uint64_t> input_queue_size;
  std::optional<uint64_t> output_queue_size;
  bool single_threaded = false;
  bool enable_compiler_cache = true;

  // Device from NPU_DEVNAME (else "npu0pe0"); single_threaded when SINGLE_THREAD_EXECUTOR is set.
  SessionOptions();

  // Stores n clamped to [1, operand_queue_depth of the global configuration], warning when it
  // changes the request.
  void set_worker_num(uint64_t n);

  // "SessionOptions { device: \"npu0pe0\", compiler_config: None, worker_num: 1, ... }".
  std::string debug() const;
};

}  // namespace zul
