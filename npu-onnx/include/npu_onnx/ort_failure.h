// ONNX Runtime's failure texts in the toolchain's words: the node it refused or failed on, what
// happened and what to do, with its own sentence kept beneath, cleared of what only its developers read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace npu_onnx {
struct ModelProto;
}

namespace npu_onnx::ort {

// ONNX Runtime's text on one line without its internals: the "[ONNXRuntimeError] : 1 : FAIL : "
// prefixes of the statuses it nests, each "<source file>:<line> <function>" mark with the
// "<condition> was false." of its checks, a stack trace, and line breaks.
std::string plain_ort_text(std::string_view message);

// "'a' [1, 4] and 'b' [1, 3]" (or "'a' (int8) and 'b' (int8)" with `types`): the values with the
// shapes (types) the model gives them, at any depth of its graphs; empty when it gives none.
std::string values_text(const ModelProto* model, const std::vector<std::string>& names, bool types);

// What a failure text of ONNX Runtime says, read from its known forms.
struct OrtFailure {
  enum class Kind {
    Other,            // none of the forms below
    NoKernel,         // "Could not find an implementation for Add(14) node with name 'add'"
    InputType,        // a type the operator's schema does not take for one of the node's inputs or outputs
    TypeClash,        // inputs bound to one type parameter with different types
    Inference,        // "Node (add) Op (Add) [ShapeInferenceError] ...", or a type error naming its node
    UnknownOperator,  // an operator no domain it knows registers
    KernelSetup,      // "Exception during initialization: ...": a kernel refused the node's attributes
    NodeRun,          // "Non-zero status code returned while running Reshape node. Name:'r' ..."
  };
  Kind kind = Kind::Other;
  std::string node;              // the node's name as the text gives it (empty: unnamed, or not given)
  bool unnamed = false;          // the text gives the node's name as empty
  std::string op_type, domain;   // the node's operator, where the text gives it
  std::string opset;             // NoKernel: the version it looked for
  std::vector<std::string> around;  // NodeRun: the nodes holding the failing one, outermost first ("node 'b' (If)")
  std::string inner_node;        // Inference: the node of a subgraph the fault is in, when named
  std::string tensor;            // InputType: the input or output; "input" or "output" in `side`
  std::string side;
  std::vector<std::string> types;   // InputType: its type; TypeClash: the two types ("int8", "float")
  std::string parameter;         // TypeClash: the type parameter ("T")
  bool shape = true;             // Inference: of shapes (else of types)
  std::string detail;            // ONNX Runtime's own sentence, plain, without the framing the outer layer says
  std::string message;           // the text as ONNX Runtime gave it
};
OrtFailure read_ort_failure(std::string_view message);

// The step of making a session, as ort_error and check name it.
inline constexpr std::string_view kCreatingSession = "creating a session for the model";

// The words refusing a node that a runtime form named by them, where ONNX Runtime refused to run it
// as the form meant (an integer mean or log-sum over nothing, run of keepdims 0 inside a guard's
// branch): they stand for ONNX Runtime's, whose words about the form's node would mislead. None for
// any other failure.
std::optional<std::string> refusal_named(const OrtFailure& failure);

// The layer that says `failure` in the toolchain's words: the node (found in `model`, when given,
// where the text does not name it, with its inputs' types and shapes), what happened and what to
// do. None for a text of no known form outside the making of a session (a run stopped, say):
// ONNX Runtime's sentence then says it alone.
std::optional<std::string> explain_ort_failure(const OrtFailure& failure, std::string_view step,
                                               const ModelProto* model);

// `text` (a failure's layer, or its whole text) with each node it names only as the one writing an
// output ("the Conv node writing 'y'", as a run's failure is read without its model: ONNX Runtime
// named its own form of the node) named as `model` names it ("node 'conv' (Conv)"): the node of
// that type writing that output. The text as it is where it names none so, or no such node is in
// `model`.
std::string named_writers(std::string text, const ModelProto& model);

// `text` (a failure's layer) whose run failure names a node ("node 'gemm' (Gemm) failed when ONNX
// Runtime ran it") that none of `models` holds: ONNX Runtime's own node (a fusion of the model's),
// said so. The text as it is otherwise, and with no model to look in.
std::string runtime_nodes_named(std::string text, std::span<const ModelProto* const> models);

}  // namespace npu_onnx::ort
