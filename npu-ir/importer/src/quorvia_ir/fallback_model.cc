// The self-contained one-node ONNX model that ONNX Runtime runs for a refused node.
#include <algorithm>
#include <span>

#include "importer_common.h"
#include "npu_ir/onnx_import.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/runtime_forms.h"
#include "npu_utils/text.h"

namespace npu_ir {

using npu_onnx::GraphProto;

namespace {

// Position of the first occurrence of a name in a list (the list's size when absent).
std::size_t position_in(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// How many descriptions of the name the graph's lists hold: input, value_info and output, or
// only the last two.
std::uint32_t description_count(const OnnxImportContext& ctx, bool with_inputs, const std::string& name) {
  auto counts = ctx.description_counts.find(name);
  if (counts == ctx.description_counts.end()) return 0;
  return (with_inputs ? counts->second[0] : 0) + counts->second[1] + counts->second[2];
}

// The first description of the name in those lists, or null. Every description of a name is the
// same, the one the context keeps.
const ValueInfoProto* first_described(const OnnxImportContext& ctx, bool with_inputs, const std::string& name) {
  return description_count(ctx, with_inputs, name) ? ctx.value_infos.find(name) : nullptr;
}

// The descriptions of the names in `names` in those lists: for each name described there, by its
// first position, one entry. A name the graph lists twice (in value_info and as an output, say)
// is still one value of the one-node model: ONNX Runtime refuses a second entry as a duplicate
// definition.
void add_described(const OnnxImportContext& ctx, bool with_inputs, const std::vector<std::string>& names,
                   std::vector<const ValueInfoProto*>& out) {
  for (std::size_t p = 0; p < names.size(); ++p) {
    if (position_in(names, names[p]) != p) continue;
    if (const ValueInfoProto* described = first_described(ctx, with_inputs, names[p])) out.push_back(described);
  }
}

// What the general one-node graph holds besides the node, as records of the context: it is
// either copied into a GraphProto or encoded straight from them.
struct GeneralParts {
  std::vector<const ValueInfoProto*> input;
  std::vector<const ValueInfoProto*> output;
  std::vector<const TensorProto*> initializer;
};

// The names a graph reads from outside itself, appended to `out` once each in order of first
// use: node inputs (and those of nested bodies) that none of its inputs, initializers or earlier
// node outputs defines, then its outputs that it gives out as they are from an enclosing graph.
void outer_scope_names(const GraphProto& g, std::vector<std::string>& out, int depth) {
  // Bodies nest as deep as the decoder let them; the bound only keeps a corrupt model finite.
  if (depth > 64) return;
  std::vector<std::string> defined;
  for (const ValueInfoProto& v : g.input) defined.push_back(v.name);
  for (const TensorProto& t : g.initializer) defined.push_back(t.name);
  auto is_defined = [&](const std::string& n) { return position_in(defined, n) < defined.size(); };
  auto add = [&](const std::string& n) {
    if (!n.empty() && !is_defined(n) && position_in(out, n) == out.size()) out.push_back(n);
  };
  for (const NodeProto& n : g.node) {
    for (const std::string& name : n.input) add(name);
    for (const AttributeProto& a : n.attribute) {
      std::vector<std::string> inner;
      if (a.g) outer_scope_names(*a.g, inner, depth + 1);
      for (const GraphProto& body : a.graphs) outer_scope_names(body, inner, depth + 1);
      for (const std::string& name : inner) add(name);
    }
    for (const std::string& name : n.output) defined.push_back(name);
  }
  for (const ValueInfoProto& v : g.output) add(v.name);
}

GeneralParts general_parts(const OnnxImportContext& ctx, const NodeProto& node) {
  GeneralParts parts;
  const std::vector<std::string> inputs = host_model_inputs(node);
  add_described(ctx, true, inputs, parts.input);
  add_described(ctx, false, node.output, parts.output);
  // The node's initializers, in the graph's order (a name given to several, each of them).
  bool any_initializer = std::any_of(inputs.begin(), inputs.end(),
                                     [&](const std::string& name) { return ctx.initializer_indices.contains(name); });
  for (std::size_t i = 0; any_initializer && i < ctx.initializer_count(); ++i) {
    const TensorProto& t = ctx.initializer_at(i);
    if (position_in(inputs, t.name) < inputs.size()) parts.initializer.push_back(&t);
  }
  return parts;
}

template <class T>
std::vector<T> copies(const std::vector<const T*>& list) {
  std::vector<T> out;
  out.reserve(list.size());
  for (const T* p : list) out.push_back(*p);
  return out;
}

GraphProto general_graph(const OnnxImportContext& ctx, const NodeProto& node) {
  GeneralParts parts = general_parts(ctx, node);
  GraphProto g;
  g.input = copies(parts.input);
  g.output = copies(parts.output);
  g.initializer = copies(parts.initializer);
  g.node.push_back(node);
  return g;
}

// The encoding of the general model of a node (or the nodes of its runtime form) with those parts in a model with those
// model-level fields: the same bytes as encoding build_fallback_model's model, written from the
// records without copying them into one first (a model whose nodes mostly run on the host,
// Constant nodes say, builds hundreds of these). The fields come in ascending number, as the codec
// writes them; empty ones are left out alike.
npu_onnx::Bytes encode_general_parts(std::span<const NodeProto> nodes, const GeneralParts& parts, std::int64_t ir_version,
                                     const std::vector<npu_onnx::OperatorSetIdProto>& opset_import,
                                     const std::vector<npu_onnx::SparseTensorProto>& sparse_initializer) {
  namespace proto = npu_utils::proto;
  using proto::add_len;
  const npu_utils::FieldOpts plain;
  // One sizing pass records the nested lengths in writing order; the writing pass replays them.
  proto::detail::LenCache lengths;
  auto len = [&](std::uint32_t number, const auto& v) { return proto::detail::field_len(number, v, plain, &lengths); };
  auto put = [&](std::uint32_t number, const auto& v, npu_onnx::Bytes& out) {
    proto::detail::encode_any(number, v, plain, out, lengths);
  };
  // GraphProto: node 1, initializer 5, input 11, output 12, sparse_initializer 15.
  std::uint64_t graph = 0;
  for (const NodeProto& node : nodes) graph = add_len(graph, len(1, node));
  for (const TensorProto* t : parts.initializer) graph = add_len(graph, len(5, *t));
  for (const ValueInfoProto* v : parts.input) graph = add_len(graph, len(11, *v));
  for (const ValueInfoProto* v : parts.output) graph = add_len(graph, len(12, *v));
  graph = add_len(graph, len(15, sparse_initializer));
  // ModelProto: ir_version 1, graph 7, opset_import 8.
  std::uint64_t model = add_len(len(1, ir_version), proto::key_len(7));
  model = add_len(model, add_len(proto::varint_len(graph), graph));
  model = add_len(model, len(8, opset_import));
  npu_onnx::Bytes out;
  out.reserve(model);
  put(1, ir_version, out);
  proto::encode_key(7, proto::WireType::LengthDelimited, out);
  proto::encode_varint(graph, out);
  for (const NodeProto& node : nodes) put(1, node, out);
  for (const TensorProto* t : parts.initializer) put(5, *t, out);
  for (const ValueInfoProto* v : parts.input) put(11, *v, out);
  for (const ValueInfoProto* v : parts.output) put(12, *v, out);
  put(15, sparse_initializer, out);
  put(8, opset_import, out);
  return out;
}

// Refuses a value of the node's nested graphs (a Loop's body, an If's branches) kept in an external
// file, as the import refuses one of the main graph: the host model carries those graphs as they
// are, and ONNX Runtime would look for the file wherever the process runs.
void refuse_nested_external_data(const NodeProto& node) {
  for (const npu_onnx::AttributeProto& a : node.attribute) {
    const std::string inside = npu_onnx::held_graph_place(a, node);
    auto refuse = [&](const TensorProto& t, const std::string& holder, bool, bool) {
      if (npu_onnx::stored_apart(t)) throw external_data_error(holder, t);
    };
    if (a.g) npu_onnx::for_each_stored_value(*a.g, refuse, inside);
    for (const GraphProto& sub : a.graphs) npu_onnx::for_each_stored_value(sub, refuse, inside);
  }
}

npu_onnx::Bytes encode_general_model(const OnnxImportContext& ctx, const NodeProto& node) {
  refuse_nested_external_data(node);
  // ONNX Runtime 1.13 refuses some valid nodes (runtime_forms.h): the host model holds the form it
  // runs, which means the same (the node, or one in its graphs).
  const npu_onnx::FormSurroundings around{
      npu_onnx::default_domain_opset(ctx.model),
      [&](const std::string& name) { return ctx.value_infos.find(name); },
      [&](const std::string& name) { return ctx.initializer(name); }};
  if (std::optional<std::vector<NodeProto>> runtime_nodes = npu_onnx::in_runtime_form(node, around)) {
    return encode_general_parts(*runtime_nodes, general_parts(ctx, node), ctx.model.ir_version, ctx.model.opset_import,
                                ctx.graph().sparse_initializer);
  }
  return encode_general_parts({&node, 1}, general_parts(ctx, node), ctx.model.ir_version, ctx.model.opset_import,
                              ctx.graph().sparse_initializer);
}

GraphProto conv_transpose_graph(const OnnxImportContext& ctx, const NodeProto& node) {
  if (node.input.size() < 2) throw OnnxFormatError("ConvTranspose.inputs: " + npu_utils::debug_string(node.input));
  GraphProto g;
  std::size_t n = std::min<std::size_t>(node.input.size(), 3);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = node.input[i];
    if (const TensorProto* init = ctx.initializer(name)) {
      g.initializer.push_back(*init);
      g.value_info.push_back(ctx.value_info(name));
    } else {
      g.input.push_back(ctx.value_info(name));
    }
  }
  g.node.push_back(node);
  for (const std::string& out : node.output) g.output.push_back(ctx.value_info(out));
  return g;
}

ValueInfoProto float_description(const OnnxImportContext& ctx, std::string name, const std::string& shape_of) {
  npu_onnx::Tensor tt;
  tt.elem_type = static_cast<std::int32_t>(npu_onnx::DataType::Float);
  if (const TensorShapeProto* s = ctx.static_shape_of(shape_of)) tt.shape = *s;
  npu_onnx::TypeProto type;
  type.value = std::move(tt);
  ValueInfoProto info;
  info.name = std::move(name);
  info.type = std::move(type);
  return info;
}

NodeProto plain_node(std::vector<std::string> inputs, std::vector<std::string> outputs, std::string op_type,
                     const std::string& domain) {
  NodeProto n;
  n.input = std::move(inputs);
  n.output = std::move(outputs);
  n.op_type = std::move(op_type);
  n.domain = domain;
  return n;
}

}  // namespace

std::vector<std::string> host_model_inputs(const NodeProto& node) {
  std::vector<std::string> names = node.input;
  std::vector<std::string> outer;
  for (const AttributeProto& a : node.attribute) {
    if (a.g) outer_scope_names(*a.g, outer, 1);
    for (const GraphProto& body : a.graphs) outer_scope_names(body, outer, 1);
  }
  for (std::string& name : outer) {
    if (position_in(names, name) == names.size()) names.push_back(std::move(name));
  }
  return names;
}

const TensorProto& required_initializer(const OnnxImportContext& ctx, std::string_view name) {
  if (const TensorProto* t = ctx.initializer(name)) return *t;
  throw OnnxImportError("failed to find an initializer for tensor '" + std::string(name) + "'");
}

GraphProto build_qlinearconv_fallback_graph(const OnnxImportContext& ctx, const NodeProto& node) {
  if (node.input.size() < 8 || node.output.empty()) {
    throw OnnxFormatError("QLinearConv.inputs: " + npu_utils::debug_string(node.input));
  }
  const auto& in = node.input;
  const std::string& x = in[0];
  const std::string& y = node.output[0];
  const TensorProto* inits[8] = {};
  for (std::size_t i = 1; i <= 7; ++i) inits[i] = &required_initializer(ctx, in[i]);
  GraphProto g;
  // Activation.
  std::string x_float = x + "_after_DequantizeLinear";
  g.node.push_back(plain_node({x, in[1], in[2]}, {x_float}, "DequantizeLinear", node.domain));
  g.value_info.push_back(float_description(ctx, x_float, x));
  g.initializer.push_back(*inits[1]);
  g.initializer.push_back(*inits[2]);
  std::vector<std::string> conv_inputs{x_float};
  // Weight.
  TensorProto w = dequantize_weight(*inits[3], *inits[4], *inits[5]);
  conv_inputs.push_back(w.name);
  g.value_info.push_back(float_description(ctx, w.name, in[3]));
  g.initializer.push_back(std::move(w));
  // Bias.
  if (in.size() >= 9) {
    const TensorProto& b_init = required_initializer(ctx, in[8]);
    TensorProto b = dequantize_bias(b_init, *inits[1], *inits[4]);
    conv_inputs.push_back(b.name);
    g.value_info.push_back(float_description(ctx, b.name, in[8]));
    g.initializer.push_back(std::move(b));
  }
  // Convolution with every attribute of the node.
  std::string y_float = y + "_before_QuantizeLinear";
  NodeProto conv = plain_node(std::move(conv_inputs), {y_float}, "Conv", node.domain);
  conv.attribute = node.attribute;
  g.node.push_back(std::move(conv));
  g.value_info.push_back(float_description(ctx, y_float, y));
  // Requantization.
  g.node.push_back(plain_node({y_float, in[6], in[7]}, {y}, "QuantizeLinear", node.domain));
  g.initializer.push_back(*inits[6]);
  g.initializer.push_back(*inits[7]);
  const ValueInfoProto* xi = first_described(ctx, true, x);
  if (!xi) {
    throw attach_suggestion(OnnxImportError("failed to find information on tensor '" + x + "'"), kQuantizationSuggestion);
  }
  g.input.push_back(*xi);
  const ValueInfoProto* yi = first_described(ctx, false, y);
  if (!yi) {
    throw attach_suggestion(OnnxImportError("failed to find information on tensor '" + y + "'"), kQuantizationSuggestion);
  }
  g.output.push_back(*yi);
  return g;
}

namespace {
// The float rewrite of a QLinearConv needs its parameters, weight and bias as initializers. A
// node whose operands other nodes compute is valid ONNX that ONNX Runtime runs as it stands.
bool qlinearconv_constants_are_initializers(const OnnxImportContext& ctx, const NodeProto& node) {
  for (std::size_t i = 1; i < node.input.size() && i <= 8; ++i) {
    if (!ctx.initializer(node.input[i])) return false;
  }
  return true;
}

// The rewrites make a graph of their own; every other node gets the general graph.
bool takes_general_graph(const OnnxImportContext& ctx, const NodeProto& node) {
  return node.op_type != "ConvTranspose" &&
         !(node.op_type == "QLinearConv" && qlinearconv_constants_are_initializers(ctx, node));
}
}  // namespace

GraphProto build_fallback_graph(const OnnxImportContext& ctx, const NodeProto& node) {
  if (takes_general_graph(ctx, node)) return general_graph(ctx, node);
  if (node.op_type == "ConvTranspose") return conv_transpose_graph(ctx, node);
  return build_qlinearconv_fallback_graph(ctx, node);
}

ModelProto build_fallback_model(const OnnxImportContext& ctx, const NodeProto& node) {
  GraphProto g = build_fallback_graph(ctx, node);
  g.sparse_initializer = ctx.graph().sparse_initializer;
  ModelProto m;
  m.ir_version = ctx.model.ir_version;
  if (node.op_type == "QLinearConv" && qlinearconv_constants_are_initializers(ctx, node)) {
    m.opset_import.push_back({"", 13});
  } else {
    m.opset_import = ctx.model.opset_import;
  }
  m.graph = std::move(g);
  return m;
}

npu_onnx::Bytes encode_fallback_model(const OnnxImportContext& ctx, const NodeProto& node) {
  if (takes_general_graph(ctx, node)) return encode_general_model(ctx, node);
  // The ConvTranspose's and QLinearConv's own graphs take the runtime forms as well (a QLinearConv
  // of no input channels: runtime_forms.h).
  ModelProto m = build_fallback_model(ctx, node);
  npu_onnx::write_runtime_forms(*m.graph, npu_onnx::default_domain_opset(m));
  return m.encode_to_vec();
}

std::vector<PresumedHostModel> presume_constant_host_models(const ModelProto& decoded, std::stop_token stop) {
  std::vector<PresumedHostModel> out;
  if (!decoded.graph) return out;
  const GraphProto& g = *decoded.graph;
  const std::vector<npu_onnx::OperatorSetIdProto> opsets = npu_onnx::used_opset_imports(decoded);  // as the context's
  // Those the context takes as initializers have no host model to build.
  const std::vector<bool> taken = constants_taken_as_initializers(g);
  for (std::size_t k = 0; k < g.node.size() && !stop.stop_requested(); ++k) {
    const NodeProto& node = g.node[k];
    if (taken[k]) continue;
    if (node.op_type != "Constant" || !npu_onnx::is_default_domain(node.domain)) continue;
    if (!node.input.empty() || node.output.size() != 1 || node.attribute.size() != 1) continue;
    const AttributeProto& value = node.attribute[0];
    if (value.name != "value" || !value.t) continue;
    // A Constant takes the general model: no inputs, so no initializers, and its one output.
    PresumedHostModel& p = out.emplace_back();
    p.node = k;
    p.description = description_of_tensor(*value.t, node.output[0]);
    GeneralParts parts;
    parts.output.push_back(&p.description);
    p.model = encode_general_parts({&node, 1}, parts, decoded.ir_version, opsets, g.sparse_initializer);
  }
  return out;
}

bool presumption_holds(const OnnxImportContext& ctx, const PresumedHostModel& presumed) {
  const auto& nodes = ctx.graph().node;
  if (presumed.node >= nodes.size()) return false;
  const NodeProto& node = nodes[presumed.node];
  if (node.output.size() != 1 || node.output[0] != presumed.description.name || !takes_general_graph(ctx, node)) {
    return false;
  }
  // The general model lists the output once, described in the value_info or output list.
  const ValueInfoProto* described = first_described(ctx, false, node.output[0]);
  return described && *described == presumed.description;
}

}  // namespace npu_ir
