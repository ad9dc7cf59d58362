// The operators that carry a whole model: Tflite (a TensorFlow Lite flatbuffer, run by an
// interpreter behind TfliteInterpreter) and OnnxRuntime (a serialized ONNX model, run by ONNX
// Runtime). Each call builds its interpreter or session anew and releases it before returning,
// unless the caller keeps the sessions (OnnxRuntimeSessions) for many calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"

namespace npu_onnx::ort {
struct SessionFacts;
}

namespace npu_executor_common::calculate {

// The TensorFlow Lite interpreter facilities, called in this order: build_model, create_builder,
// build, allocate_tensors, tensor (inputs), invoke, outputs, tensor (outputs). A step returns false
// when it fails; calculate_tflite turns that into the step's text.
class TfliteInterpreter {
 public:
  virtual ~TfliteInterpreter() = default;
  // Builds the model over the bytes, which the model keeps for its whole life.
  virtual bool build_model(std::vector<uint8_t> bytes) = 0;
  // An InterpreterBuilder over the model with the built-in operator set.
  virtual bool create_builder() = 0;
  virtual bool build() = 0;
  virtual bool allocate_tensors() = 0;
  // The data of the interpreter tensor `index`: nullopt when there is no such tensor, a span with
  // a null data pointer when the tensor has no allocated data.
  virtual std::optional<std::span<uint8_t>> tensor(int32_t index) = 0;
  virtual bool invoke() = 0;
  virtual std::vector<int32_t> outputs() = 0;
};

// Runs a TensorFlow Lite model on the input buffers through `interpreter` and returns one fresh
// buffer per model output, in the interpreter's output order. The first min(model inputs, buffers)
// inputs are fed. Errors: "failed to load tflite model from buffer", "failed to build model",
// "failed to create InterpreterBuilder", "failed to build", "failed to allocate tensors",
// "input tensor#{index}({size}B) has given invalid buffer({length}B)", "failed to invoke
// interpreter", and "tflite tensor#{index} has no data" for a missing or unallocated tensor.
std::vector<npu_ir_common::Buffer> calculate_tflite(std::vector<uint8_t> model,
                                                    std::span<const npu_ir_common::Buffer> inputs,
                                                    TfliteInterpreter& interpreter);
// The same with the interpreter of this build. No TensorFlow Lite interpreter can be linked here:
// after the model is read, building it fails with "TensorFlow Lite interpreter is not available".
std::vector<npu_ir_common::Buffer> calculate_tflite(std::vector<uint8_t> model,
                                                    std::span<const npu_ir_common::Buffer> inputs);

// Output buffers and shapes of an ONNX Runtime run, in the session's output order.
struct OnnxRuntimeOutputs {
  std::vector<npu_ir_common::Buffer> buffers;
  std::vector<npu_ir_common::TensorShape> shapes;
};
struct ModelSession;
// ONNX Runtime sessions kept for many calls, one per model (by its bytes), made on a model's first
// call (or ahead of the calls, by prepare) on one environment of their own (made with the first), and released with the object: a graph run for many
// samples calls the same small models again and again, and making a session costs far more than
// running one. Safe to use from several threads at once.
class OnnxRuntimeSessions {
 public:
  OnnxRuntimeSessions();
  ~OnnxRuntimeSessions();
  OnnxRuntimeSessions(const OnnxRuntimeSessions&) = delete;
  OnnxRuntimeSessions& operator=(const OnnxRuntimeSessions&) = delete;
  // The session of the model, made now when none is kept (a failed one is not kept). Throws
  // OrtError when ONNX Runtime cannot be loaded or refuses the model, and the node check's error.
  std::shared_ptr<const ModelSession> session(std::span<const uint8_t> model);
  // The same of a model handed over (a combined call's, encoded for it): kept as the key of its
  // session where one is made, rather than copied beside itself.
  std::shared_ptr<const ModelSession> session(std::vector<uint8_t>&& model);
  // Makes the session of the model `model` holds, as session() does (with its errors), ahead of
  // the calls, and keeps a share of the buffer: calls over the very bytes of that buffer then find
  // the session without reading them. A buffer over memory lent by its caller is not kept so.
  void prepare(const npu_ir_common::Buffer& model);
  // The bytes of the models it keeps a copy of, to find their sessions by: those of calls over
  // bytes that no prepared buffer holds (a prepared buffer's own share serves in place of a copy).
  std::uint64_t copied_bytes() const;

 private:
  std::shared_ptr<const ModelSession> session_of(std::span<const uint8_t> model, std::vector<uint8_t>* owned);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How a call feeds a kept session: operator input `inputs[k]` feeds session input `positions[k]`.
// The operator feeds either every session input or only those that are not overridable
// initializers (whose stored values then serve); a tensor the node reads twice is one input of its
// model. Throws "the model takes {n} inputs, {m} are given" for a count mismatch.
struct SessionFeed {
  std::vector<size_t> inputs;
  std::vector<size_t> positions;
};
SessionFeed session_feed(const ModelSession& session, std::span<const npu_ir_common::Tensor* const> tensors);

// The names and declared types of a session's inputs and its output names.
const npu_onnx::ort::SessionFacts& session_facts(const ModelSession& session);

// One input of a run on a kept session: `buffer` feeds session input `position`, shaped by the
// tensor's own sizes or by the dimensions that input `declared_position` of `declared` declares
// (for a call on the model's own session, that session and `position`), as bound_sizes says.
struct SessionInput {
  size_t position = 0;
  const npu_ir_common::Buffer* buffer = nullptr;
  const npu_ir_common::Tensor* tensor = nullptr;
  const ModelSession* declared = nullptr;
  size_t declared_position = 0;
};
// The sizes input `position` of `session` is bound with when `tensor` feeds it: the tensor's own
// where its declared dimensions are open (-1), of unknown rank, or hold another element count,
// else the declared ones (the tensor may carry the importer's four labeled axes for them). None
// when the run refuses the tensor's sizes as not fitting the declared dimensions.
std::optional<std::vector<int64_t>> bound_sizes(const ModelSession& session, size_t position,
                                                const npu_ir_common::TensorShape& tensor);
// Runs the session once on the inputs, with the errors of calculate_onnxruntime.
OnnxRuntimeOutputs run_kept_session(const ModelSession& session, std::span<const SessionInput> inputs);
// The shapes of a session's outputs when every one declares fixed dimensions (the outputs of
// every run that succeeds), else none.
std::optional<std::span<const npu_ir_common::TensorShape* const>> fixed_output_shapes(const ModelSession& session);
// The same run into `outputs` (one per session output) for a session of fixed output shapes:
// true when it ran so, false (nothing written) where run_kept_session must run instead (and gives
// the results or the failure), as npu_onnx::ort::run_onnx_session_into_fixed says.
bool run_kept_session_into(const ModelSession& session, std::span<const SessionInput> inputs,
                           std::span<npu_ir_common::Buffer> outputs);

// Runs a serialized ONNX model on the inputs (buffers and tensors in the operator's input order)
// in a session made for this call. Errors: ONNX Runtime's own (npu_onnx::ort::OrtError), the
// session layer's, and "the model takes {n} inputs, {m} are given" for a count mismatch.
OnnxRuntimeOutputs calculate_onnxruntime(std::span<const uint8_t> model, std::span<const npu_ir_common::Buffer> inputs,
                                         std::span<const npu_ir_common::Tensor* const> tensors);
// The same in the session `sessions` keeps for the model.
OnnxRuntimeOutputs calculate_onnxruntime(std::span<const uint8_t> model, std::span<const npu_ir_common::Buffer> inputs,
                                         std::span<const npu_ir_common::Tensor* const> tensors,
                                         OnnxRuntimeSessions& sessions);

}  // namespace npu_executor_common::calculate
