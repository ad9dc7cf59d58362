// A small RAII layer over the ONNX Runtime C ABI: loading, environment, sessions from memory, runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "npu_onnx/ort_api.h"
#include "npu_onnx/ort_failure.h"
#include "npu_utils/error.h"
#include "npu_utils/error_report.h"

namespace npu_onnx::ort {

// A failure reported by ONNX Runtime (what() is its message, or the toolchain's text with its
// message beneath as a layer) or by loading the library.
class OrtError : public npu_utils::ErrorReport {
 public:
  OrtError(OrtErrorCode code, std::string message) : npu_utils::ErrorReport(std::move(message)), code_(code) {}
  // The runtime's error code; ORT_FAIL for failures to load the library.
  OrtErrorCode code() const noexcept { return code_; }

 private:
  OrtErrorCode code_;
};

// The environment variable that overrides the library path.
inline constexpr const char* kLibraryEnvVar = "NPU_ONNXRUNTIME_LIBRARY";

// The path the library is loaded from: $NPU_ONNXRUNTIME_LIBRARY when set and not empty, else the
// copy that set-up unpacks into the source tree's .deps/onnxruntime/.
std::string library_path();

// The API table of version 13, loading the library on first use (once per process, thread-safe).
// Throws OrtError when the library cannot be loaded or does not offer version 13, and
// npu_utils::OutOfMemory when the process had no room to map it.
const OrtApi& api();

// The steps of the tools whose runs the line of an integer division by zero inside ONNX Runtime
// names: a StepScope counts its runs in flight, and the line names the step of the thread that
// trapped, else the step when the runs in flight are all of one step. With `sample` (counted from
// 0) the line names the sample as well, when the thread that trapped is the one running it.
enum class RunStep { Calibration, FloatReference, HostRun };
class StepScope {
 public:
  explicit StepScope(RunStep step, std::optional<std::size_t> sample = std::nullopt);
  ~StepScope();
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;

 private:
  RunStep step_;
  long outer_step_, outer_sample_;  // the thread's scope around this one (a run stolen while waiting)
  void* slot_ = nullptr;             // the thread's record the handler reads, or none
};
// The line that handler writes, newline included: `step` a RunStep as an index (or -1: none named),
// `sample` its sample (or -1).
std::string integer_division_by_zero_line(int step, long sample);
// The refusal of a run whose integer Div or Mod `node` (node_text) would divide by zero, found
// before ONNX Runtime is called: "<node> divides by zero at element <k> of its divisor", the step
// and sample of the calling thread's StepScope where it has them, and what to do.
std::string division_by_zero_text(std::string_view node, std::size_t element);
// A run refused so: the sample's fault, not the operator's, so that callers give its text as the
// failure and refuse the sample as they refuse other data.
class DivisionByZero : public npu::Error {
 public:
  using npu::Error::Error;
};
// Whether `e` is such a refusal, or a report (an npu_utils::ErrorReport: a calibration's failure)
// whose root is one.
bool refuses_divisor(const std::exception& e);

// The library's version text ("1.13.1"). Throws OrtError like api().
std::string version_string();

// Throws OrtError carrying the status's code and message when status is not null; releases it.
void check(OrtStatus* status);
// The same for a step whose failure can be one of memory or of the model (`step` says what it was
// doing: kCreatingSession, "running the model"), in ort_error's words.
void check(OrtStatus* status, std::string_view step);
// The same for the making of a session of `model`, which names the node where ONNX Runtime's text
// does not; the bytes are decoded only on a failure.
void check(OrtStatus* status, std::string_view step, const ModelProto& model);
void check(OrtStatus* status, std::string_view step, std::span<const uint8_t> model);
// The error of ONNX Runtime's `code` and `message` in `step`. Without a step: its message as it
// is. For an allocation failure ("Failed to allocate memory for requested buffer of size <n>", a
// bad_alloc): "ONNX Runtime ran out of memory while <step>: ..." naming the bytes asked for, with
// ONNX Runtime's message beneath it. Otherwise ONNX Runtime's sentence without its internals
// (plain_ort_text), beneath explain_ort_failure's layer when it has one: the node, what happened,
// what to do (looked up in `model` when given).
OrtError ort_error(OrtErrorCode code, std::string message, std::string_view step, const ModelProto* model = nullptr);

// Refuses a model from outside before the library is given it: libonnx's checker over every node
// of the main graph and the graphs they hold, then every Constant, at any depth, must hold
// exactly one attribute (the library crashes on one without its value inside a loop body).
// Throws npu::Error with the checker's text or "Constant node '{name}' needs exactly one
// attribute, its value; it has {n}".
void check_model_nodes(std::span<const uint8_t> model);

// Byte size of one element of type, or 0 for types without a fixed-size element (string, undefined).
std::size_t element_size(ONNXTensorElementDataType type);

// The runtime element type of a C++ element type.
template <class T>
constexpr ONNXTensorElementDataType element_type_of();

// A named dense tensor held on the host: element type, shape and the raw little-endian elements.
struct NamedTensor {
  std::string name;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> shape;
  std::vector<uint8_t> data;

  // A tensor of T elements; throws npu::Error when values do not fill shape exactly.
  template <class T>
  static NamedTensor of(std::string name, std::vector<int64_t> shape, std::span<const T> values);
  template <class T>
  static NamedTensor of(std::string name, std::vector<int64_t> shape, std::initializer_list<T> values) {
    return of<T>(std::move(name), std::move(shape), std::span<const T>(values.begin(), values.size()));
  }

  // The elements as T; throws npu::Error when T is not the tensor's element type.
  template <class T>
  std::vector<T> values() const;

  // Number of elements the shape holds; throws npu::Error for a negative dimension or overflow.
  std::size_t element_count() const;
};

namespace detail {
template <class T, void (*OrtApi::*Release)(T*)>
struct Releaser {
  void operator()(T* p) const noexcept { (api().*Release)(p); }
};
}  // namespace detail

using UniqueEnv = std::unique_ptr<OrtEnv, detail::Releaser<OrtEnv, &OrtApi::ReleaseEnv>>;
using UniqueSession = std::unique_ptr<OrtSession, detail::Releaser<OrtSession, &OrtApi::ReleaseSession>>;
using UniqueValue = std::unique_ptr<OrtValue, detail::Releaser<OrtValue, &OrtApi::ReleaseValue>>;
using UniqueSessionOptions =
    std::unique_ptr<OrtSessionOptions, detail::Releaser<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>>;
using UniqueMemoryInfo =
    std::unique_ptr<OrtMemoryInfo, detail::Releaser<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>>;
using UniqueRunOptions = std::unique_ptr<OrtRunOptions, detail::Releaser<OrtRunOptions, &OrtApi::ReleaseRunOptions>>;
using UniqueIoBinding = std::unique_ptr<OrtIoBinding, detail::Releaser<OrtIoBinding, &OrtApi::ReleaseIoBinding>>;
using UniqueTensorInfo = std::unique_ptr<OrtTensorTypeAndShapeInfo,
                                        detail::Releaser<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>>;

// The description of plain host memory that tensor values wrapping our buffers are made with.
UniqueMemoryInfo cpu_memory_info();

// An ONNX Runtime environment (logging, thread pools); must outlive the sessions made in it.
class Env {
 public:
  // Throws OrtError when the library cannot be loaded or the environment not created.
  explicit Env(const char* log_id = "npu", OrtLoggingLevel level = ORT_LOGGING_LEVEL_WARNING);
  OrtEnv* get() const noexcept { return env_.get(); }

 private:
  UniqueEnv env_;
};

// Settings of a session; 0 threads means the runtime's default.
struct SessionSettings {
  int intra_op_threads = 0;
  int inter_op_threads = 0;
  GraphOptimizationLevel optimization = ORT_ENABLE_ALL;
  OrtLoggingLevel log_level = ORT_LOGGING_LEVEL_WARNING;
};

// A session over an ONNX model held in memory; the model bytes are not needed after construction.
class Session {
 public:
  // Throws OrtError for bytes the runtime refuses (for example ORT_INVALID_PROTOBUF).
  Session(const Env& env, std::span<const uint8_t> model, const SessionSettings& settings = {});

  const std::vector<std::string>& input_names() const noexcept { return input_names_; }
  const std::vector<std::string>& output_names() const noexcept { return output_names_; }

  // Runs the model on the named inputs and returns the requested outputs (all outputs when empty),
  // in the order asked; may be called from several threads at once. Throws OrtError for the
  // runtime's failures (unknown names, wrong types) and npu::Error for an input whose data does
  // not match its shape and element type.
  std::vector<NamedTensor> run(const std::vector<NamedTensor>& inputs,
                               const std::vector<std::string>& outputs = {}) const;

  OrtSession* get() const noexcept { return session_.get(); }

 private:
  UniqueSession session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
};

// What the library says of making a session of `model` (a small model, one node's, say) with
// `settings`: nothing when it makes one, else its refusal as read_ort_failure reads it (a kernel it
// lacks, a type the node's schema does not take). The session made is released at once. Throws
// OrtError when the library cannot be loaded.
std::optional<OrtFailure> session_refusal(const Env& env, std::span<const uint8_t> model, const SessionSettings& settings);

// ---- templates ----

template <class T>
constexpr ONNXTensorElementDataType element_type_of() {
  if constexpr (std::is_same_v<T, float>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  else if constexpr (std::is_same_v<T, double>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
  else if constexpr (std::is_same_v<T, uint8_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
  else if constexpr (std::is_same_v<T, int8_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8;
  else if constexpr (std::is_same_v<T, uint16_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16;
  else if constexpr (std::is_same_v<T, int16_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16;
  else if constexpr (std::is_same_v<T, int32_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
  else if constexpr (std::is_same_v<T, int64_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  else if constexpr (std::is_same_v<T, uint32_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32;
  else if constexpr (std::is_same_v<T, uint64_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64;
  else if constexpr (std::is_same_v<T, bool>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
  else static_assert(sizeof(T) == 0, "no ONNX Runtime element type for this C++ type");
}

template <class T>
NamedTensor NamedTensor::of(std::string name, std::vector<int64_t> shape, std::span<const T> values) {
  NamedTensor t{std::move(name), element_type_of<T>(), std::move(shape), {}};
  if (t.element_count() != values.size()) {
    throw npu::Error("tensor '" + t.name + "' has " + std::to_string(values.size()) +
                     " elements but its shape holds " + std::to_string(t.element_count()));
  }
  t.data.resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(t.data.data(), values.data(), t.data.size());
  return t;
}

template <class T>
std::vector<T> NamedTensor::values() const {
  if (type != element_type_of<T>()) {
    throw npu::Error("tensor '" + name + "' has element type " + std::to_string(type) + ", not " +
                     std::to_string(element_type_of<T>()));
  }
  if constexpr (std::is_same_v<T, bool>) {
    std::vector<bool> out(data.size());  // std::vector<bool> has no contiguous storage
    for (std::size_t i = 0; i < data.size(); ++i) out[i] = data[i] != 0;
    return out;
  } else {
    std::vector<T> out(data.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * sizeof(T));
    return out;
  }
}

}  // namespace npu_onnx::ort
