// The shape-inference bridge: our ModelProto crosses to libonnx as bytes and comes back inferred.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "npu_onnx/onnx.h"
#include "npu_utils/error.h"

namespace npu_onnx {

// A failure on the library side: a model the library cannot parse ("Unable to parse model from
// buffer. ..."), the library's own inference errors ("[ShapeInferenceError] ...",
// "[TypeInferenceError] ...") or a model too large to cross. what() is that text.
// The node the failure is about, when the text names one in the library's form
// "(op_type:<op>, node name: <name>)" or "(op_type:<op>)", is kept for reports.
class ShapeInferenceError : public npu::Error {
 public:
  explicit ShapeInferenceError(std::string message);
  // The op type and name of the failing node; both empty when the failure names no node.
  const std::string& op_type() const { return op_type_; }
  const std::string& node_name() const { return node_name_; }
  bool names_node() const { return !op_type_.empty(); }

 private:
  std::string op_type_;
  std::string node_name_;
};

// Refuses, with ShapeInferenceError naming the node, a node of the graph or of any sub-graph that
// would make the library divide by zero or crash during inference: a stride of 0 in a Conv,
// ConvInteger, QLinearConv, MaxPool, AveragePool or LpPool, a Split without outputs, or a Scan or
// Loop without a graph "body", an If without a graph "then_branch" or "else_branch".
// infer_onnx_shapes runs it before the model crosses.
void check_inference_safety(const ModelProto& model);

// An Einsum equation read: one term per input and the output term, spaces left out. An implicit
// equation's output is written out: the ellipsis where a term has one, then the letters that
// appear exactly once in character order (upper case before lower case, as numpy orders them).
// nullopt for an equation whose input terms hold other characters than letters and one ellipsis
// each; the output term after "->" is as written, for the caller to check against the inputs'.
struct EinsumTerms {
  std::vector<std::string> inputs;
  std::string output;
};
std::optional<EinsumTerms> einsum_terms(std::string_view equation);
// The output dims of an Einsum of inputs with these dims (explicit or implicit output, an
// ellipsis broadcast from the right, letters of size 1 broadcast between inputs, a letter repeated
// within one input of one size there); nullopt for an equation that does not fit them.
std::optional<std::vector<std::int64_t>> einsum_output_dims(std::string_view equation,
                                                            const std::vector<std::vector<std::int64_t>>& inputs);
// Whether an Einsum equation is implicit (no "->") and holds another character than the lower-case
// letters, commas, dots and spaces: libonnx's inference indexes a table of the 26 lower-case letters
// by such characters, and ONNX Runtime 1.13 refuses such an equation whose upper-case letter
// appears once.
bool implicit_einsum_beyond_lower_case(std::string_view equation);
// The explicit form of such an equation: its terms without spaces, "->", the ellipsis when there is
// one, then the letters that appear exactly once in character order (upper case before lower case,
// as numpy's einsum orders them and ONNX's reference follows it); nullopt for any other equation
// (and for one of other characters than letters, commas and an ellipsis, which no form runs).
// runtime_forms.h writes it where ONNX Runtime is given a model.
std::optional<std::string> explicit_einsum_equation(std::string_view equation);
// Describes the output of every Einsum node of the main graph whose inputs have fixed shapes and
// whose output has none (libonnx 1.12 infers only its rank) with the dims the equation gives, and
// that of every OneHot whose indices have a fixed shape and whose depth is a constant (an
// initializer or a Constant node's; the library leaves that dimension open); true when it
// described any. infer_onnx_shapes runs it on the library's result and, when it did, infers once
// more, so that the nodes after such a node get their shapes too.
bool complete_open_shapes(ModelProto& model);

// Why ONNX's shape inference leaves value `name`, an output of a node of the main graph, without a
// type and shape where inferring again cannot help: its writer's definition at the model's opset
// has no inference (ONNX gives none to the oldest opsets' operators), or the library knows no such
// operator; with what to do. nullopt otherwise (inference describes it: run it).
std::optional<std::string> uninferred_value_cause(const ModelProto& model, const std::string& name);

// The fixed dims of a tensor's description; nullopt when it describes no tensor shape or one with
// an open dimension.
std::optional<std::vector<std::int64_t>> fixed_dims(const ValueInfoProto& info);
// The same of a tensor type.
std::optional<std::vector<std::int64_t>> fixed_dims(const Tensor& tensor);

// The tensor shape of fixed dims, fixed_dims' inverse.
TensorShapeProto fixed_shape(const std::vector<std::int64_t>& dims);

// A shape as the texts write it, "[N, 4]": each dimension by its value, else its symbol, else "?".
std::string shape_text(const TensorShapeProto& shape);

// A copy of the model for what reads its descriptions alone (types, shapes, the parameters of its
// Quantize and Dequantize nodes): the initializers whose values shape inference never reads (those
// that cross to the library without them) come without their values, so that such a copy of a
// model of large weights holds none of them.
ModelProto described_copy(const ModelProto& model);
// The same in place: those initializers' values are cleared.
void drop_unread_values(ModelProto& model);
// The tensor's values (raw bytes and every typed list) cleared, their storage freed.
void clear_values(TensorProto& t);
// Whether the copy above leaves out the weights of plain Constant nodes too (those of
// unread_constant_value, by the same rule): for what reads no node's weight either, since a reader
// of the copy's nodes (the import of a kept model) takes a Constant's weight from them.
enum class ConstantValues { Kept, LeftOut };
ModelProto described_copy(const ModelProto& model, ConstantValues constants);
void drop_unread_values(ModelProto& model, ConstantValues constants);
// The tensor of a plain Constant node (the default domain's, one `value` attribute) whose values
// shape inference never reads, by the rule of the initializers above; null for any other node.
const TensorProto* unread_constant_value(const NodeProto& n);
// A copy of the node without such a value's bytes but for its first `kept` raw ones (a checker
// reads only that there are some), copied field by field so that the value is never copied whole;
// a plain copy of any other node, and with `kept` of a value not held as raw bytes alone.
NodeProto without_constant_values(const NodeProto& n, std::size_t kept = 0);
// The model's encoding, byte for byte encode_to_vec's, with drop_unread_values done meanwhile: each
// of those values goes as soon as it is written, so that the weights and their encoding are held
// about once between them rather than twice.
Bytes encode_dropping_unread_values(ModelProto& model);
// The same with drop_unread_values(model, constants).
Bytes encode_dropping_unread_values(ModelProto& model, ConstantValues constants);

// The encoding of `model` with its opset imports and its main graph's outputs and value
// information those of `shape` (a described_copy of it whose outputs were exposed, say): byte for
// byte that of a copy of the model given them, without copying its weights. Both must hold a
// graph (npu::Panic otherwise).
Bytes encode_described_as(const ModelProto& model, const ModelProto& shape);

// Encodes the model, runs libonnx's model-level shape inference (opset schemas of the library)
// with the options given, and decodes the model it writes back; the input is left unchanged.
// The importer passes check_type false, error_mode 0 and enable_data_propagation true.
// Throws ShapeInferenceError for failures of the library side, DecodeError when its output does
// not decode. Large initializers whose values inference never reads cross without those values;
// the result is the input with what inference changed (the graphs' inputs, outputs and
// value_info) taken from the library's output.
ModelProto infer_onnx_shapes(const ModelProto& model, bool check_type, std::uint8_t error_mode,
                             bool enable_data_propagation);
// The same for a model the caller gives up: it becomes the result instead of being copied (the
// importer's road).
ModelProto infer_onnx_shapes(ModelProto&& model, bool check_type, std::uint8_t error_mode,
                             bool enable_data_propagation);

// The same for a model decoded with its large initializer values left in the input bytes: the
// values that cross are copied in first and the others while the library runs, so the result is
// the filled model with what inference changed. The input bytes must still be alive.
ModelProto infer_onnx_shapes(DeferredModel&& model, bool check_type, std::uint8_t error_mode,
                             bool enable_data_propagation);
// The same, calling `meanwhile` once with the model as decoded (before anything inference changes
// is merged in), on a second thread while the library runs when the pool has a second worker
// (else first). It may read the nodes and the initializers' names, dims and types (values are
// being copied in meanwhile); the result holds the very same node and initializer records
// whenever the library keeps the nodes in place, so what it keeps of them stays valid. A failure
// it throws is rethrown here.
ModelProto infer_onnx_shapes(DeferredModel&& model, bool check_type, std::uint8_t error_mode,
                             bool enable_data_propagation, const std::function<void(const ModelProto&)>& meanwhile);

// Decodes the bytes as DeferredModel::decode does (the same model, the same failures) and infers
// their shapes as infer_onnx_shapes(DeferredModel&&, ..., meanwhile) does, calling `meanwhile`
// once with the decoded model. With a second worker the library works on the input, cut as far
// as can be found without decoding it, beside the decoding, our check and `meanwhile`; a decoding
// failure and our own check's still come first. The bytes must stay alive for the call.
// `meanwhile` gets a token that is stopped once the library is done (never on the roads that call
// it first): work that the caller can as well do afterwards may stop there. Unless check_type is
// set, plain Constant nodes cross there as initializers where the decoded model shows that the
// library infers the same (their outputs' descriptions are put back): much less for it to parse
// and infer in models that hold their weights in such nodes.
ModelProto decode_and_infer_onnx_shapes(std::span<const std::uint8_t> bytes, bool check_type, std::uint8_t error_mode,
                                        bool enable_data_propagation,
                                        const std::function<void(const ModelProto&, std::stop_token)>& meanwhile);

namespace detail {
// infer_onnx_shapes with the size above which unread initializer values stay behind; UINT64_MAX
// gives the plain bridge: every value crosses and the library's whole output is decoded.
ModelProto infer_onnx_shapes_slimmed(const ModelProto& model, bool check_type, std::uint8_t error_mode,
                                     bool enable_data_propagation, std::uint64_t slim_above);
// The deferred-model road with that size, which also decides which located Constant-node values
// stay behind.
ModelProto infer_onnx_shapes_deferred(DeferredModel&& model, bool check_type, std::uint8_t error_mode,
                                      bool enable_data_propagation, std::uint64_t slim_above);
}  // namespace detail

}  // namespace npu_onnx
