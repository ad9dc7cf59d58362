// The ONNX import: node dispatch into a dataflow graph, with ONNX Runtime operators for every node
// the NPU toolchain does not compile.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_ir/onnx_context.h"

namespace npu_ir {

// Operator name -> the hints that sent its node to the host.
using FallbackHints = std::unordered_map<std::string, std::unordered_set<std::string>>;
using OperatorNames = std::unordered_set<std::string>;

// Where shapes were first lost: the first node, in graph order, with an output of unknown shape.
// Every node reading that output (and so on down the graph) has a dynamic shape too and runs on the
// host, so this node, not the many after it, is what the user can mend.
struct ShapeLoss {
  std::string op_type;
  std::string node;    // its name, empty when it has none
  std::string output;  // its first output of unknown shape
  // An input of unknown shape it reads (a graph input, as nothing earlier lost a shape), if any.
  std::string unknown_input;
  // Its first input beyond the data input (every input of a one-input node) that another node
  // computes: shape inference knows that input's shape but not its values (a Pad's pads from a
  // Concat of Constants, say). Empty when there is none, and for a node with bodies (If, Loop,
  // Scan), whose output shapes come from them; `computed` counts them all.
  std::string computed_input, producer_op_type, producer;
  std::size_t computed = 0;
  // The shape shape inference gave its output ("[?, 1, 4]": dims known only when it runs), empty
  // where it gave none.
  std::string output_shape;
};

// Shape arithmetic: tensor name -> the shape operand its values reach ("the 'sizes' of Resize
// 'resize'"), for every node output computed from shapes (Shape, Size) and constants alone whose
// values flow only into shape operands (a Reshape target, Resize roi, scales and sizes, Pad pads,
// Slice bounds, Expand and ConstantOfShape shapes, Tile repeats, axes, indices), directly or
// through nodes whose outputs are all such values. Graph outputs are never such values.
using ShapeValues = std::unordered_map<std::string, std::string>;
ShapeValues shape_value_tensors(const npu_onnx::GraphProto& graph);

// Where a node computing on the model's own integers runs: on ONNX Runtime; nowhere, but on ONNX
// Runtime once Casts give it int32 values; or nowhere, even so.
enum class IntegerArithmeticRun { OnOnnxRuntime, AsInt32, Nowhere };
// The reason a node writing the model's own integers (`type` "uint8", "int8" or "int32", of a
// tensor no quantization stands for) stays with ONNX Runtime: "'<op>' computes on the model's own
// <type> integers (no quantization stands for them) in integer arithmetic, ...". For a node the
// bundled ONNX Runtime has no kernel of either (placement asks it), the reason says that a run of the
// graph fails at the node and what makes it run: Casts to int32 and back, or values of a type its
// kernels take.
std::string integer_arithmetic_reason(std::string_view op_type, std::string_view type,
                                      IntegerArithmeticRun run = IntegerArithmeticRun::OnOnnxRuntime);

// The result of an import.
struct OnnxImport {
  Graph graph;
  FallbackHints fallback_hints;
  std::optional<ShapeLoss> shape_loss;
  // The host operators whose nodes the second NPU generation would convert (empty when that
  // generation is the configured one): what setting it would move to the NPU.
  OperatorNames second_generation;
};

// The nodes a user keeps on ONNX Runtime in float, each by its node name or its op type (the
// tools' --keep-float, quantize_keeping_float's keep_float): beside the importer's own reasons, not inside them.
using KeepFloat = std::unordered_set<std::string>;
// The reason such a node gets.
inline constexpr std::string_view kKeptInFloat = "kept in float as asked";
// Refuses, in one npu::Error naming each, the entries of `names` that are neither a node name, an
// op type nor a tensor of `graph`; `what` names where they came from ("--keep-float",
// "keep_float"). Gives the set of what the import keeps: a node name or an op type as it is (a
// name that is both reads as the node name, or op type, as before tensors could be named), a
// tensor as the keys (keep_float_node_key) of the node that writes it and of every node that reads
// it, so that it stays float between them and never crosses as 8 bits. An entry all of whose
// nodes read only constants (initializers and what such nodes write) is refused too, naming them:
// the import computes those once, so nothing of them is left to keep.
KeepFloat checked_keep_float(const npu_onnx::GraphProto& graph, const std::vector<std::string>& names,
                             std::string_view what);
// The nodes of `graph` that read only constants (initializers and what such nodes write), which
// checked_keep_float refuses to keep alone: the import computes each once.
std::unordered_set<const NodeProto*> nodes_computed_once(const npu_onnx::GraphProto& graph);
// The same read against the model as given before the simplifications that the model's metadata
// records (npu_onnx::simplified_nodes): a node name or op type it had counts, and keeps what the
// node became (the Clip a Max became, by its key); a removed node's name, op type or output is
// taken and keeps nothing. The refusal offers the op types of both. With `unfolded`, the model
// before its folding, a name only it has is refused as one the folding removed (--no-fold keeps it,
// said where `what` is an option), or, where its nodes there read only constants, as above.
KeepFloat checked_keep_float(const npu_onnx::ModelProto& model, const std::vector<std::string>& names,
                             std::string_view what, const npu_onnx::ModelProto* unfolded = nullptr);
// The entry of a KeepFloat that keeps one node whatever its name (several nodes may share one, or
// have none): a NUL byte, which no name on a command line holds, then the node's first output.
std::string keep_float_node_key(const NodeProto& node);
// Whether `keep_float` keeps `node`: by its name, its op type or its key.
bool keeps_in_float(const KeepFloat& keep_float, const NodeProto& node);
// What each entry of `names` keeps, read as checked_keep_float reads it, one line each: "node 'n'
// (Softmax)", "op type Softmax (2 nodes)", "tensor 't' (written by node 'a' (Add), read by node
// 'b' (Softmax)): kept float between them, it never crosses as 8 bits". Names it does not know are
// left out.
std::vector<std::string> keep_float_lines(const npu_onnx::GraphProto& graph, const std::vector<std::string>& names);
// The same read as the model form of checked_keep_float reads them: a rewritten node's line names
// both op types ("node 'm' (Max, now Clip)", "op type Max (2 nodes, now Clip)"), and an entry that
// names only removed nodes says so ("op type Dropout (1 node): removed before the import (at
// inference it passes its input on), so nothing needs keeping float").
std::vector<std::string> keep_float_lines(const npu_onnx::ModelProto& model, const std::vector<std::string>& names);
// Of those lines, the ones of the entries that name only removed nodes: what a caller that prints
// no other line tells its user, as nothing is kept for them.
std::vector<std::string> keep_float_removed_lines(const npu_onnx::ModelProto& model,
                                                  const std::vector<std::string>& names);

// Converts every tensor description and every node of the prepared model into a Graph; the nodes
// `keep_float` names go to ONNX Runtime with kKeptInFloat as their reason.
// Throws the first error that is not a refusal (UncompilableOnnxNode).
OnnxImport import_onnx_graph(const OnnxImportContext& ctx, const KeepFloat& keep_float = {});
// The same for a context the caller gives up: the initializers' raw bytes become the tensors'
// buffers without a copy, and the context lives on (unread) as long as any of those buffers.
OnnxImport import_onnx_graph(OnnxImportContext&& ctx, const KeepFloat& keep_float = {});

// Decodes, prepares and imports a model in one call (what the example program does).
OnnxImport import_onnx_model(std::span<const std::uint8_t> bytes);

// The one-node model that ONNX Runtime runs for a refused node (QLinearConv rewritten to float).
ModelProto build_fallback_model(const OnnxImportContext& ctx, const NodeProto& node);
// The tensors a host model of the node reads: its input names, then, in order of first use, the
// names its graph attributes (If branches, Loop and Scan bodies, nested at any depth) read from
// the enclosing graph. A body's outer-scope names are no node inputs, yet the model cannot run
// without them.
std::vector<std::string> host_model_inputs(const NodeProto& node);
// The graph of that model.
npu_onnx::GraphProto build_fallback_graph(const OnnxImportContext& ctx, const NodeProto& node);
// The QLinearConv rewrite: DequantizeLinear, Conv on dequantized constants, QuantizeLinear.
npu_onnx::GraphProto build_qlinearconv_fallback_graph(const OnnxImportContext& ctx, const NodeProto& node);
// The initializer of a name or OnnxImportError "failed to find an initializer for tensor '<name>'".
const TensorProto& required_initializer(const OnnxImportContext& ctx, std::string_view name);

// The OnnxRuntime operator of a refused node; its encoded model tensor is appended to `tensors`.
std::vector<Operator> make_onnx_runtime_operator(const OnnxImportContext& ctx, const NodeProto& node,
                                                 const UncompilableOnnxNode& refusal,
                                                 std::vector<npu_ir_common::Tensor>& tensors);

// The layout class of an ONNX op type by the op-name tables (default domain first, then the ONNX
// Runtime extension domain); op types in neither table get Terminate, the class that stops
// layout propagation and so is always safe.
LayoutConversionType onnx_op_layout_class(std::string_view op_type);

// The op types with a converter, in table order.
std::vector<std::string_view> converted_op_types();

}  // namespace npu_ir
