/*
 * Gives session options their starting values from the environment, limits the worker count and
 * renders the options as text for logs. The environment is read when an object is constructed, so
 * later changes to it do not reach existing options. The upper limit for workers comes from the
 * global configuration at each call of set_worker_num.
 */
#include "zul/session_options.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "npu_config/config.h"
#include "npu_utils/log.h"
#include "npu_utils/proto.h"

namespace zul {
namespace {

constexpr std::string_view kTarget = "zul::async_zul::session_options";

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  if (!npu_utils::proto::is_utf8(reinterpret_cast<const uint8_t*>(v), std::strlen(v))) return std::nullopt;
  // Copies the text, since a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(v);
}

template <class T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) return "Some(\"" + *v + "\")";
  else return "Some(" + std::to_string(*v) + ")";
}

}  // namespace

// Only the presence of SINGLE_THREAD_EXECUTOR counts, so a value of 0 also turns single_threaded
// on.
SessionOptions::SessionOptions()
    : device(env_text("NPU_DEVNAME").value_or("npu0pe0")), single_threaded(env_text("SINGLE_THREAD_EXECUTOR").has_value()) {}

void SessionOptions::set_worker_num(uint64_t n) {
  // Where the configuration cannot be made this is the failure the caller sees: every layer of it.
  const uint64_t max = npu_config::explained_global_config().operand_queue_depth;
  // Out-of-range counts are adjusted with a warning, not rejected. With a depth of 8, 0 becomes 1,
  // 8 stays and 9 becomes 8.
  if (n == 0) {
    NPU_WARN(kTarget, "worker num should be greater than 0, force to set worker num as 1");
    worker_num = 1;
  } else if (n > max) {
    NPU_WARN(kTarget, "worker num should be less than equal " + std::to_string(max) + ", force to set worker num as " +
                          std::to_string(max));
    worker_num = max;
  } else {
    worker_num = n;
  }
}

std::string SessionOptions::debug() const {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  return "SessionOptions { device: \"" + device + "\", compiler_config: " + (compiler_config ? "Some(..)" : "None") +
         ", worker_num: " + std::to_string(worker_num) + ", batch_size: " + opt(batch_size) +
         ", compiler_log: " + opt(compiler_log) + ", enable_compiler_hints: " + b(enable_compiler_hints) +
         ", input_queue_size: " + opt(input_queue_size) + ", output_queue_size: " + opt(output_queue_size) +
         ", single_threaded: " + b(single_threaded) + ", enable_compiler_cache: " + b(enable_compiler_cache) + " }";
}

}  // namespace zul
