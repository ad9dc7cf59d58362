// The ONNX Runtime run step shared by the calibration executor and the host executor's OnnxRuntime
// operator: feed-input selection, buffers to values and back, one run with its output collection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape.h"
#include "npu_onnx/ort.h"

namespace npu_onnx::ort {

using npu_ir_common::Buffer;
using npu_ir_common::TensorShape;

// ONNX Runtime's name of an element type code ("ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT"), and of a
// value type ("ONNX_TYPE_TENSOR").
std::string_view element_type_name(ONNXTensorElementDataType type);
std::string_view value_type_name(ONNXType type);

// The element size of the eleven types an input may have at construction (FLOAT, UINT8, INT8,
// UINT16, INT16, INT32, INT64, BOOL, DOUBLE, UINT32, UINT64); 0 for the others.
std::size_t sized_element_size(ONNXTensorElementDataType type);

// The byte size of an element of a type the run step passes by value: 4 (FLOAT, INT32), 1 (UINT8,
// INT8, BOOL), 8 (INT64, DOUBLE); 0 for every other type. While an AllValueTypes scope lives on the
// calling thread, also 2 (FLOAT16, INT16, UINT16), 4 (UINT32) and 8 (UINT64).
std::size_t value_element_size(ONNXTensorElementDataType type);

// The float run of a model as it is (run_float) hands ONNX Runtime's values of every numeric type
// NumPy holds over as they are, where the calibration's runs refuse those no ElementType reads: a
// scope of the calling thread (the run binds its values and reads its outputs on it), nesting.
class AllValueTypes {
 public:
  explicit AllValueTypes(bool on = true);
  ~AllValueTypes();
  AllValueTypes(const AllValueTypes&) = delete;
  AllValueTypes& operator=(const AllValueTypes&) = delete;

 private:
  bool previous_;
};

// The positions of the session inputs the caller must feed: those whose name is not the name of an
// overridable initializer, ascending. Throws OrtError of the failing query.
std::vector<std::size_t> required_input_positions(const OrtSession* session);

// A value over the buffer's bytes (made unique first, so ONNX Runtime never writes into a storage
// another buffer sees) with the dimensions and the element type `expected` declares. The buffer
// must outlive the value. Throws npu::Error "not implemented: <ONNX Runtime type name>" for types
// other than FLOAT, UINT8, INT8, INT32, INT64, DOUBLE and BOOL, and OrtError.
UniqueValue buffer_to_ort_value(Buffer& buffer, std::span<const std::int64_t> dims, const OrtMemoryInfo* info,
                                const OrtTensorTypeAndShapeInfo* expected);
// The same with the element type given.
UniqueValue buffer_to_ort_value(Buffer& buffer, std::span<const std::int64_t> dims, const OrtMemoryInfo* info,
                                ONNXTensorElementDataType type);

// What every run asks of its session, read once for a session that serves many runs: each input's
// name and declared type, and the output names. Throws OrtError of the failing query.
struct SessionFacts {
  struct Input {
    std::string name;
    ONNXType kind = ONNX_TYPE_UNKNOWN;
    // A tensor input, with its element type and declared dimensions.
    bool is_tensor = false;
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::vector<std::int64_t> dims;
  };
  std::vector<Input> inputs;
  std::vector<std::string> output_names;
};
SessionFacts session_facts(const OrtSession* session);
// The facts of one input.
SessionFacts::Input session_input(const OrtSession* session, std::size_t position);

// A tensor value's bytes where they lie (read-only: the value may be the session's own) and its
// shape (unlabeled); the bytes live as long as the value. Throws npu::Error "not implemented:
// <type name>" for types buffer_to_ort_value does not take, npu::Error for a negative dimension,
// and OrtError.
struct TensorView {
  std::span<const std::uint8_t> bytes;
  TensorShape shape;
};
TensorView tensor_view(const OrtValue* value);

// A new buffer with a copy of a tensor value's data and its shape (unlabeled). Throws like
// tensor_view.
std::pair<Buffer, TensorShape> ort_value_to_buffer(const OrtValue* value);

// Output buffers of a run and their shapes, in session output order.
struct SessionOutputs {
  std::vector<Buffer> buffers;
  std::vector<TensorShape> shapes;
};

// Runs the session once: inputs[k] feeds the input at positions[k] (shaped by shapes[k] when shapes
// are given, else by the declared dimensions); every session output is returned, each checked
// against output_shapes[i] when those are given (a dimension of -1 matches any size). The caller's
// buffers are not modified. Errors: "'<name>' is not a tensor but <kind>", "<shape> is not
// compatitble shape with [<dims>]" (the input shape in its display form, an output's expected shape
// in its debug form), "not implemented: ...", "out of range integral type conversion attempted"
// for a size beyond the signed 64-bit range, OrtError; a count mismatch is an npu::Error.
SessionOutputs run_onnx_session(const OrtSession* session, std::span<const std::size_t> positions,
                                std::span<const Buffer* const> inputs,
                                std::optional<std::span<const TensorShape* const>> shapes = std::nullopt,
                                std::optional<std::span<const TensorShape* const>> output_shapes = std::nullopt);

// What every run of one session hands ONNX Runtime besides its inputs, made once for a session
// that serves many runs: the session's facts, its output names as C strings and the description of
// host memory. Not copyable: the names point into its own facts. Throws OrtError of the failing
// query.
struct KeptRun {
  explicit KeptRun(const OrtSession* session);
  KeptRun(const KeptRun&) = delete;
  KeptRun& operator=(const KeptRun&) = delete;
  SessionFacts facts;
  std::vector<const char*> output_names;
  UniqueMemoryInfo memory;
  // Each output's element type and fixed dimensions, when every output declares them and none is
  // also an input: a run then writes its outputs straight into buffers of their own.
  struct Output {
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::vector<std::int64_t> dims;
    TensorShape shape;  // the dimensions as an unlabeled shape
    std::uint64_t bytes = 0;
  };
  std::optional<std::vector<Output>> fixed_outputs;
  // The values of the last run into fixed outputs, kept for the next (see ort_session.cc).
  struct Values;
  std::unique_ptr<Values> last;
  ~KeptRun();
};

// The same run on a session whose KeptRun was made from this very session: the same checks and
// errors, without asking the session for its names and types again.
SessionOutputs run_onnx_session(const KeptRun& kept, const OrtSession* session, std::span<const std::size_t> positions,
                                std::span<const Buffer* const> inputs,
                                std::optional<std::span<const TensorShape* const>> shapes = std::nullopt);
// The same run for a session whose outputs all declare fixed dimensions (kept.fixed_outputs), with
// the kept values, into `outputs` (one buffer per session output, of the declared dimensions'
// bytes): true when it ran so. False, with `outputs` untouched, where it would not run so (outputs
// not all fixed, the kept values in use by a run on another thread, a count mismatch, or a run
// ONNX Runtime refuses): run_onnx_session then gives the run's results or failure. An input it
// refuses throws as there. A small output's buffer is written again by a later run once nothing
// but the session refers to it (Buffer::held_alone): no storage is made or copied for it.
bool run_onnx_session_into_fixed(const KeptRun& kept, const OrtSession* session,
                                 std::span<const std::size_t> positions, std::span<const Buffer* const> inputs,
                                 std::optional<std::span<const TensorShape* const>> shapes,
                                 std::span<Buffer> outputs);
// The outputs of a run as ONNX Runtime returned them, each with a view of its bytes, for callers
// that only read them: no copies. The inputs as bound are kept too, since an output may be one of
// them.
struct SessionValues {
  std::vector<Buffer> bound;
  std::vector<UniqueValue> values;
  std::vector<TensorView> views;
  // The outputs ONNX Runtime left without a value (kept only when asked for), in order: their
  // views are empty.
  std::vector<std::size_t> missing;
};

// The value of the session's output at `index` that a run left without one: a fusion of ONNX
// Runtime's graph optimizations took in the node that computes it, and the fused kernel, given an
// output of no element, wrote none (a MatMul and an Add of N = 0 made a Gemm). An output whose dims
// are known to hold no element is the empty tensor of its declared type and those dims: `expected`
// when given, else the declared dims, a dim declared only by name taking the size of the bound
// input dim of that name (`bound[k]` the value bound to the input at `positions[k]`). Otherwise
// the text that says why there is none, for missing_output_text ("" where the dims hold elements
// or are not those of a tensor).
std::variant<UniqueValue, std::string> empty_output_value(const OrtSession* session, std::size_t index,
                                                          const TensorShape* expected,
                                                          std::span<const std::size_t> positions,
                                                          std::span<const UniqueValue> bound);
// "ONNX Runtime left output '<name>' without a value: ..." followed by `why`.
std::string missing_output_text(const std::string& name, const std::string& why);

// Runs the session once as run_onnx_session does, with the same checks and errors in the same
// order, and returns the outputs in place. `options` may be null. An output that ONNX Runtime left
// without a value (a fusion of its graph optimizations took in the node that computes it) is an
// npu::Error "ONNX Runtime left output '<name>' without a value: ...", or with `keep_missing`
// listed in `missing`.
SessionValues run_onnx_session_in_place(const OrtSession* session, std::span<const std::size_t> positions,
                                        std::span<const Buffer* const> inputs,
                                        std::optional<std::span<const TensorShape* const>> shapes = std::nullopt,
                                        std::optional<std::span<const TensorShape* const>> output_shapes = std::nullopt,
                                        const OrtRunOptions* options = nullptr, bool keep_missing = false);

// Runs the session once with its inputs bound as run_onnx_session_in_place binds them (same checks
// and errors), each named output written into the tensor value given for it: values of the
// outputs' shapes and element types over memory the caller keeps, so the run allocates no
// outputs. The inputs are read where they lie (not copied): the output memory must not overlap
// them. `options` may be null. Fails as ONNX Runtime does when a value does not fit its output
// (OrtError), and with an npu::Error when the two lists differ in length.
void run_onnx_session_into(const OrtSession* session, const OrtRunOptions* options,
                           std::span<const std::size_t> positions, std::span<const Buffer* const> inputs,
                           std::span<const char* const> output_names, std::span<OrtValue* const> outputs);

}  // namespace npu_onnx::ort
