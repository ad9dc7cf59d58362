// The error record of sessions, model descriptions and the task model: 21 variants in a fixed
// order (the C interface maps positions to status codes), each with its fixed English text.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "npu_utils/error.h"
#include "zul/npu.h"

namespace zul {

#define ZUL_SESSION_ERRORS(X)                                                              \
  X(ChannelBroken) X(QueueWaitTimeout) X(QueueNoData) X(CompilationFailed) X(InvalidInputs) \
  X(InvalidOutputs) X(IncompatibleModel) X(FailToInitializeNpu) X(IncompatibleClient)      \
  X(InvalidSessionOptions) X(InternalError) X(Interrupt) X(ApiClientInitFailed) X(NoApiKey) \
  X(DeviceBusy) X(TensorNameNotFound) X(UnsupportedFeature) X(NpuError) X(QueueFull)        \
  X(QueueEmpty) X(InvalidCompilerConfig)

class SessionError : public ::npu::Error {
 public:
  enum class Kind : uint8_t {
#define ZUL_SESSION_ERROR_KIND(name) name,
    ZUL_SESSION_ERRORS(ZUL_SESSION_ERROR_KIND)
#undef ZUL_SESSION_ERROR_KIND
  };

  // A variant without fields, or with its single text field (cause, device or feature).
  static SessionError make(Kind kind, std::string field = {});
  static SessionError fail_to_initialize_npu_text(std::string device, std::string cause);
  static SessionError npu_error(npu::NpuStatus status);

  // The constructors that log (debug, target zul::async_zul::error) before building.
  // DeviceBusy when `failure` carries the status device_busy, else FailToInitializeNpu.
  static SessionError fail_to_initialize_npu(std::string device, const std::exception& failure);
  static SessionError incompatible_model(const std::exception& failure);
  static SessionError invalid_inputs(std::string text);
  static SessionError invalid_outputs(std::string text);
  static SessionError invalid_session_options(std::string text);
  static SessionError internal_error(std::string text);
  static SessionError tensor_name_not_found(std::string name);
  static SessionError unsupported_feature(std::string feature);

  Kind kind() const { return kind_; }
  // The variant's position (0 ChannelBroken ... 20 InvalidCompilerConfig).
  uint32_t position() const { return static_cast<uint32_t>(kind_); }
  // "DeviceBusy { device: \"npu0pe0\" }", "ChannelBroken", "NpuError { error: device_busy }".
  std::string debug() const;
  const std::string& device() const { return device_; }
  const std::string& cause() const { return cause_; }
  npu::NpuStatus status() const { return status_; }

 private:
  SessionError(Kind kind, std::string device, std::string cause, npu::NpuStatus status);
  static std::string text_of(Kind kind, const std::string& device, const std::string& cause, npu::NpuStatus status);

  Kind kind_;
  std::string device_;
  std::string cause_;  // cause, or feature
  npu::NpuStatus status_ = npu::NpuStatus::unknown_failure;
};

std::string_view kind_name(SessionError::Kind kind);

}  // namespace zul
