// Texts and constructors of the session errors.
#include "zul/session_error.h"

#include "npu_utils/error_report.h"
#include "npu_utils/log.h"

namespace zul {
namespace {

constexpr std::string_view kTarget = "zul::async_zul::error";

// Takes the message by value and moves it on. The factories below call this before they move their
// text into make, because the string must not be read after that move.
void log_debug(std::string message) { NPU_DEBUG(kTarget, std::move(message)); }

// The device library status a failure carries, directly or as the root of a report.
const npu::Error* npu_cause(const std::exception& e) {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so each type
  // can be tried in turn. A SessionError derives from npu::Error and so matches here as well.
  if (const auto* n = dynamic_cast<const npu::Error*>(&e)) return n;
  if (const auto* r = dynamic_cast<const npu_utils::ErrorReport*>(&e)) return r->root_as<npu::Error>();
  return nullptr;
}

// Which single field a variant has: 0 none, 1 cause, 2 device, 3 feature, 4 status, 5 device+cause.
int field_shape(SessionError::Kind k) {
  using K = SessionError::Kind;
  // This number decides where make stores its field and what debug() prints. A new kind needs a
  // case here: without one it gets the 0 below, and debug() would show its name but not its field.
  switch (k) {
    case K::ChannelBroken: case K::QueueWaitTimeout: case K::QueueNoData: case K::Interrupt:
    case K::NoApiKey: case K::QueueFull: case K::QueueEmpty:
      return 0;
    case K::DeviceBusy: return 2;
    case K::UnsupportedFeature: return 3;
    case K::NpuError: return 4;
    // Two fields are more than make can take, so this kind is built through
    // fail_to_initialize_npu_text.
    case K::FailToInitializeNpu: return 5;
    case K::CompilationFailed: case K::InvalidInputs: case K::InvalidOutputs: case K::IncompatibleModel:
    case K::IncompatibleClient: case K::InvalidSessionOptions: case K::InternalError:
    case K::ApiClientInitFailed: case K::TensorNameNotFound: case K::InvalidCompilerConfig:
      return 1;
  }
  return 0;
}

// Wraps the text in double quotes and escapes quotes, backslashes and newlines, which keeps a
// multi-line cause on one line of debug(). Other control characters, such as tabs, pass through
// unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash goes in first and the character itself follows at the end of the loop body, so
    // a"b becomes "a\"b". A newline is replaced altogether, hence its continue.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The enumerator's value is the index into the table, so Kind must number its values from 0 in the
// order of ZUL_SESSION_ERRORS. The index is not checked. The returned view points at a string
// literal and stays valid for the whole run.
std::string_view kind_name(SessionError::Kind kind) {
  static constexpr std::string_view kNames[] = {
#define ZUL_SESSION_ERROR_NAME(name) #name,
      ZUL_SESSION_ERRORS(ZUL_SESSION_ERROR_NAME)
#undef ZUL_SESSION_ERROR_NAME
  };
  return kNames[static_cast<size_t>(kind)];
}

// Builds the message from the arguments alone, since it runs before the object's members exist. A
// kind ignores the arguments it has no use for, and an unsupported feature's name arrives in
// cause.
std::string SessionError::text_of(Kind kind, const std::string& device, const std::string& cause,
                                  npu::NpuStatus status) {
  switch (kind) {
    case Kind::ChannelBroken: return "broken channel";
    case Kind::QueueWaitTimeout: return "waiting timeout of completion queue";
    case Kind::QueueNoData: return "no data yet in completion queue";
    case Kind::CompilationFailed: return "fail to compile the model: " + cause;
    case Kind::InvalidInputs: return "input tensors are invalid: " + cause;
    case Kind::InvalidOutputs: return "output tensors are invalid: " + cause;
    case Kind::IncompatibleModel: return "incompatible model image: " + cause;
    case Kind::FailToInitializeNpu: return "fail to initialize npu '" + device + "': " + cause;
    case Kind::IncompatibleClient: return "incompatible client with Quorvia API server: " + cause;
    case Kind::InvalidSessionOptions: return "invalid session options: " + cause;
    case Kind::InternalError: return "internal error: " + cause;
    case Kind::Interrupt: return "interrupt";
    case Kind::ApiClientInitFailed: return "fail to initialize API client: " + cause;
    // Only the names of the credential variables, never their values.
    case Kind::NoApiKey: return "QUORVIA_ACCESS_KEY_ID, QUORVIA_SECRET_ACCESS_KEY must be set";
    case Kind::DeviceBusy: return "Npu (" + device + ") is busy";
    case Kind::TensorNameNotFound: return "tensor name not found in the model: " + cause;
    case Kind::UnsupportedFeature: return "Unsupported feature: " + cause;
    case Kind::NpuError: return "Npu error: " + std::string(npu::status_name(status));
    case Kind::QueueFull: return "queue is full";
    case Kind::QueueEmpty: return "queue is empty";
    case Kind::InvalidCompilerConfig: return "invalid compiler config: " + cause;
  }
  return {};
}

// The base is initialized before the members, so text_of reads device and cause while they are
// still whole; the moves into device_ and cause_ come afterwards. The base receives only the text,
// and the status is kept in status_.
SessionError::SessionError(Kind kind, std::string device, std::string cause, npu::NpuStatus status)
    : ::npu::Error(text_of(kind, device, cause, status)),
      kind_(kind),
      device_(std::move(device)),
      cause_(std::move(cause)),
      status_(status) {}

// Puts the single field where text_of and debug() look for it: in device for DeviceBusy, otherwise
// in cause. For example, DeviceBusy with "npu0pe0" reads "Npu (npu0pe0) is busy". For a kind of
// shape 0 the field is stored but shown by neither.
SessionError SessionError::make(Kind kind, std::string field) {
  if (field_shape(kind) == 2) return SessionError(kind, std::move(field), {}, npu::NpuStatus::unknown_failure);
  return SessionError(kind, {}, std::move(field), npu::NpuStatus::unknown_failure);
}

SessionError SessionError::fail_to_initialize_npu_text(std::string device, std::string cause) {
  return SessionError(Kind::FailToInitializeNpu, std::move(device), std::move(cause), npu::NpuStatus::unknown_failure);
}

SessionError SessionError::npu_error(npu::NpuStatus status) { return SessionError(Kind::NpuError, {}, {}, status); }

// Turns a failure to open the device into one of two kinds: DeviceBusy when the device library
// reported device_busy, otherwise FailToInitializeNpu with the failure's text as its cause.
SessionError SessionError::fail_to_initialize_npu(std::string device, const std::exception& failure) {
  log_debug("Failed to initialize npu: " + std::string(failure.what()));
  // The null check must come first, since a failure that carries no npu::Error has no status to
  // ask for. The busy result drops the failure's own text, which then remains only in the debug
  // log line above.
  if (const npu::Error* n = npu_cause(failure); n != nullptr && n->status() == npu::NpuStatus::device_busy) {
    return make(Kind::DeviceBusy, std::move(device));
  }
  return fail_to_initialize_npu_text(std::move(device), failure.what());
}

// The text of what() is copied into the new error, so the result does not depend on how long
// failure lives.
SessionError SessionError::incompatible_model(const std::exception& failure) {
  log_debug("Incompatible model: " + std::string(failure.what()));
  return make(Kind::IncompatibleModel, failure.what());
}
SessionError SessionError::invalid_inputs(std::string text) {
  log_debug("Invalid inputs: " + text);
  return make(Kind::InvalidInputs, std::move(text));
}
SessionError SessionError::invalid_outputs(std::string text) {
  log_debug("Invalid outputs: " + text);
  return make(Kind::InvalidOutputs, std::move(text));
}
SessionError SessionError::invalid_session_options(std::string text) {
  log_debug("Invalid session options: " + text);
  return make(Kind::InvalidSessionOptions, std::move(text));
}
SessionError SessionError::internal_error(std::string text) {
  log_debug("Internal error: " + text);
  return make(Kind::InternalError, std::move(text));
}
SessionError SessionError::tensor_name_not_found(std::string name) {
  log_debug("No tensor name: " + name);
  return make(Kind::TensorNameNotFound, std::move(name));
}
// The feature's name travels in the cause field; debug() labels it as feature.
SessionError SessionError::unsupported_feature(std::string feature) {
  log_debug("Unsupported feature: " + feature);
  return make(Kind::UnsupportedFeature, std::move(feature));
}

// Prints the kind's name and then just the fields its shape says it has, for example InvalidInputs
// { cause: "bad size" }, or the bare name for shape 0.
std::string SessionError::debug() const {
  std::string out(kind_name(kind_));
  switch (field_shape(kind_)) {
    case 1: return out + " { cause: " + quoted(cause_) + " }";
    case 2: return out + " { device: " + quoted(device_) + " }";
    case 3: return out + " { feature: " + quoted(cause_) + " }";
    // The status prints as a bare name without quotes, unlike the free text of the other shapes.
    case 4: return out + " { error: " + std::string(npu::status_name(status_)) + " }";
    case 5: return out + " { device: " + quoted(device_) + ", cause: " + quoted(cause_) + " }";
    default: return out;
  }
}

}  // namespace zul
