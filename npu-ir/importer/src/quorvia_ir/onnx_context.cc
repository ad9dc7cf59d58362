// prepare_onnx_model: shape inference, tensor descriptions, indexes and quantization annotations.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "importer_common.h"
#include "npu_ir/onnx_operands.h"
#include "npu_ir/onnx_context.h"
#include "npu_onnx/fold_constants.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/parallel.h"
#include "npu_utils/text.h"

namespace npu_ir {

using npu_ir_common::AxisIndex;
using npu_onnx::GraphProto;

// ---- ValueInfoMap ----

void ValueInfoMap::reserve(std::size_t n) {
  entries_.reserve(n);
  positions_.reserve(n);
}

std::optional<std::size_t> ValueInfoMap::position(std::string_view name) const {
  auto it = positions_.find(name);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

const ValueInfoProto* ValueInfoMap::find(std::string_view name) const {
  auto p = position(name);
  return p ? entries_[*p] : nullptr;
}

void ValueInfoMap::push_ref(const ValueInfoProto& info) {
  positions_.emplace(info.name, entries_.size());
  entries_.push_back(&info);
}

void ValueInfoMap::push(ValueInfoProto info) { push_ref(owned_.emplace_back(std::move(info))); }

ValueInfoProto description_of_tensor(const TensorProto& t, std::string name) {
  npu_onnx::Tensor tt;
  tt.elem_type = t.data_type;
  TensorShapeProto shape;
  shape.dim.reserve(t.dims.size());
  for (std::int64_t d : t.dims) {
    npu_onnx::Dimension dim;
    dim.value = d;
    shape.dim.push_back(std::move(dim));
  }
  tt.shape = std::move(shape);
  npu_onnx::TypeProto type;
  type.value = std::move(tt);
  ValueInfoProto info;
  info.name = std::move(name);
  info.type = std::move(type);
  return info;
}

std::vector<bool> constants_taken_as_initializers(const GraphProto& g) {
  std::vector<bool> taken(g.node.size());
  std::unordered_set<std::string_view> names;  // names no Constant may take: outputs, inputs, initializers
  for (const ValueInfoProto& v : g.output) names.insert(v.name);
  for (const ValueInfoProto& v : g.input) names.insert(v.name);
  for (const TensorProto& t : g.initializer) names.insert(t.name);
  // A name two nodes write is no constant of one value either.
  std::unordered_map<std::string_view, std::size_t> writers;
  for (const NodeProto& n : g.node) {
    for (const std::string& out : n.output) ++writers[out];
  }
  for (std::size_t k = 0; k < g.node.size(); ++k) {
    const NodeProto& n = g.node[k];
    if (n.op_type != "Constant" || !npu_onnx::is_default_domain(n.domain) || !n.input.empty() || n.output.size() != 1 ||
        n.output[0].empty() || n.attribute.size() != 1 || n.attribute[0].name != "value" || !n.attribute[0].t) {
      continue;
    }
    const TensorProto& t = *n.attribute[0].t;
    // A segment of a tensor is no whole value to take, as folding leaves it too.
    taken[k] = t.data_location == npu_onnx::DataLocation::Default && !t.segment &&
               t.data_type != static_cast<std::int32_t>(npu_onnx::DataType::String) &&
               t.data_type != static_cast<std::int32_t>(npu_onnx::DataType::Undefined) && !names.contains(n.output[0]) &&
               writers[n.output[0]] == 1;
  }
  return taken;
}

namespace {

// The Constant nodes at `taken` turned into initializers of their values; how many.
std::size_t take_constants(GraphProto& g, const std::vector<bool>& taken) {
  const std::size_t turned = static_cast<std::size_t>(std::count(taken.begin(), taken.end(), true));
  if (turned == 0) return 0;
  g.initializer.reserve(g.initializer.size() + turned);
  for (std::size_t k = 0; k < g.node.size(); ++k) {
    if (!taken[k]) continue;
    g.initializer.push_back(std::move(*g.node[k].attribute[0].t));
    g.initializer.back().name = g.node[k].output[0];
  }
  std::size_t kept = 0;
  for (std::size_t k = 0; k < g.node.size(); ++k) {
    if (taken[k]) continue;
    if (kept != k) g.node[kept] = std::move(g.node[k]);
    ++kept;
  }
  g.node.resize(kept);
  return turned;
}

}  // namespace

std::size_t constants_as_initializers(ModelProto& model) {
  return model.graph ? take_constants(*model.graph, constants_taken_as_initializers(*model.graph)) : 0;
}

namespace {

std::string node_inputs_debug(const NodeProto& node) { return npu_utils::debug_string(node.input); }

// A quantization node without the inputs or outputs that the preparation reads.
[[noreturn]] void malformed_quantization_node(const NodeProto& node) {
  throw OnnxFormatError(node.op_type + ".inputs: " + node_inputs_debug(node));
}

void record_parameters(OnnxImportContext& ctx, const std::string& name, std::vector<ScaleZeroPoint> list) {
  auto [it, inserted] = ctx.quantization_parameters.try_emplace(name, std::move(list));
  if (inserted) return;
  const auto& stored = it->second;
  bool same = stored.size() == list.size();
  for (std::size_t i = 0; same && i < list.size(); ++i) {
    same = stored[i].scale == list[i].scale && stored[i].zero_point == list[i].zero_point;
  }
  if (!same) {
    throw npu::Error("quantization parameters of a tensor(" + name +
                     ") from QuantzeLinear/DequantizeLinear/QLinearOp should be same");
  }
}

std::string activation_error(const std::string& tensor) {
  return "activation tensor \"" + tensor +
         "\" is per-channel quantized but per-channel quantization of activations is not supported";
}

// A QuantizeLinear or DequantizeLinear whose zero point is left out (or named ""), which ONNX reads
// as 0 (of uint8 for a QuantizeLinear, of the codes' type for a DequantizeLinear): the import reads
// the zero point from its initializer, so it asks for one.
[[noreturn]] void missing_zero_point(const NodeProto& node) {
  OnnxFormatError error(node.op_type + ".inputs: " + node_inputs_debug(node));
  error.add_suggestion(failing_node_section(node));
  if (node.op_type == "QuantizeLinear") {
    error.add_suggestion("its zero point (input 2) is left out, which ONNX reads as 0 of type uint8; give it as "
                         "input 2: a uint8 scalar initializer holding 0");
  } else {
    error.add_suggestion("its zero point (input 2) is left out, which ONNX reads as 0 of the type of input '" +
                         node.input[0] + "'; give it as input 2: a scalar initializer of that type holding 0");
  }
  throw error;
}

const std::string& input_at(const NodeProto& node, std::size_t i) {
  if (i >= node.input.size()) malformed_quantization_node(node);
  return node.input[i];
}
const std::string& output_at(const NodeProto& node, std::size_t i) {
  if (i >= node.output.size()) throw OnnxFormatError(node.op_type + ".outputs: " + npu_utils::debug_string(node.output));
  return node.output[i];
}

// Step 7: parameters of the four quantization op types and the per-channel record.
void read_annotations(OnnxImportContext& ctx) {
  const GraphProto& g = ctx.graph();
  auto triple = [&](const std::string& tensor, const std::string& scale, const std::string& zp)
      -> std::optional<std::vector<ScaleZeroPoint>> {
    // By first occurrence, as over the list of initializers.
    return read_quantization_parameters(tensor, scale, zp, [&](std::string_view name) -> const TensorProto* {
      for (std::size_t i = 0; i < ctx.initializer_count(); ++i) {
        if (ctx.initializer_at(i).name == name) return &ctx.initializer_at(i);
      }
      return nullptr;
    });
  };
  for (const NodeProto& node : g.node) {
    const std::string& op = node.op_type;
    if (op == "QLinearConv" || op == "QLinearMatMul") {
      if (node.input.size() < 8) malformed_quantization_node(node);
      const std::string& y = output_at(node, 0);
      if (auto l = triple(node.input[0], node.input[1], node.input[2])) record_parameters(ctx, node.input[0], *l);
      if (auto l = triple(node.input[3], node.input[4], node.input[5])) record_parameters(ctx, node.input[3], *l);
      if (auto l = triple(y, node.input[6], node.input[7])) record_parameters(ctx, y, *l);
      if (op == "QLinearConv" && node.input.size() >= 9) {
        const auto* x = ctx.quantization_parameters_of(node.input[0]);
        const auto* w = ctx.quantization_parameters_of(node.input[3]);
        if (x && w && !x->empty()) record_parameters(ctx, node.input[8], derive_bias_parameters(*w, *x));
      }
    } else if (op == "QuantizeLinear" || op == "DequantizeLinear") {
      bool quantize = op == "QuantizeLinear";
      if (node.input.size() == 2 || (node.input.size() >= 3 && node.input[2].empty())) missing_zero_point(node);
      const std::string& quantized = quantize ? output_at(node, 0) : input_at(node, 0);
      auto list = triple(quantized, input_at(node, 1), input_at(node, 2));
      if (!list) continue;
      if (list->size() > 1) {
        const std::string& in = node.input[0];
        const ValueInfoProto* info = ctx.value_infos.find(in);
        if (!info) {
          throw OnnxImportError("failed to find information on tensor '" + in +
                                "' in the `input`, `output`, and `value_info` fields of the graph");
        }
        const auto& tt = tensor_type_of(ctx, *info);
        if (!tt.shape) throw OnnxImportError("the static shape of tensor " + in + " has to be provided");
        const auto* attr = find_attribute(node, "axis");
        std::int64_t axis = count_axis_from_end(attr ? attr->i : 1, tt.shape->dim.size());
        if (axis < 0) throw OnnxFormatError(op + ".axis: " + std::to_string(attr ? attr->i : 1));
        ctx.quantization_axes.insert_or_assign(quantized, AxisIndex::from_index(static_cast<std::uint64_t>(axis)));
      }
      record_parameters(ctx, quantized, std::move(*list));
    }
  }
}

// Step 9: per-channel quantization is accepted only on the weights and biases of convolutions.
void check_per_channel(const OnnxImportContext& ctx) {
  const auto& nodes = ctx.graph().node;
  for (const auto& [tensor, axis] : ctx.quantization_axes) {
    const std::string a = std::to_string(axis.to_index());
    for (const NodeProto* n : ctx.consumers_of(tensor)) {
      if (n->op_type == "DequantizeLinear") {
        const std::string& d = output_at(*n, 0);
        auto cit = ctx.consumers.find(d);
        if (cit == ctx.consumers.end() || cit->second.empty()) throw OnnxFormatError(activation_error(tensor));
        for (std::size_t pos : cit->second) {
          const NodeProto& c = nodes[pos];
          auto is_input = [&](std::size_t i) { return i < c.input.size() && c.input[i] == d; };
          if (c.op_type == "Conv") {
            if (is_input(0)) throw OnnxFormatError(activation_error(tensor));
            if (axis.to_index() != 0) {
              throw npu::Error("Conv weight/bias should have quantization axis 0 (actual : " + a + ")");
            }
          } else if (c.op_type == "ConvTranspose") {
            if (is_input(0)) throw OnnxFormatError(activation_error(tensor));
            if (is_input(1) && axis.to_index() != 1) {
              throw npu::Error("ConvTranspose weight should have quantization axis 1 (actual : " + a + ")");
            }
            if (is_input(2) && axis.to_index() != 0) {
              throw npu::Error("ConvTranspose bias should have quantization axis 0 (actual : " + a + ")");
            }
          } else {
            throw OnnxFormatError(
                "per channel quantization is not implemented except for Conv/ConvTranspose (actual: " + c.op_type +
                ")");
          }
        }
      } else if (n->op_type == "QLinearConv" || n->op_type == "QLinearMatMul") {
        throw OnnxFormatError(activation_error(tensor));
      } else {
        throw OnnxFormatError(
            "in fully quantized graph, i8 tensor's consumer should be one of DequantizeLinear, QLinearConv, "
            "QLinearMatMul(actual : " +
            n->op_type + ")");
      }
    }
  }
}

// A plain failure carried with the section that names the node it is about (`section`, from
// failing_node_section).
template <class E>
OnnxNodeFailure naming_node(const E& error, std::string section) {
  OnnxNodeFailure failure(error, std::make_exception_ptr(error));
  failure.add_suggestion(std::move(section));
  return failure;
}

// The node that a missing default-domain opset stops: the first node of the default domain, or
// else the first node (whose conversion needs the opset version all the same); null without nodes.
const NodeProto* node_needing_default_opset(const ModelProto& m) {
  if (!m.graph || m.graph->node.empty()) return nullptr;
  for (const NodeProto& n : m.graph->node) {
    if (npu_onnx::is_default_domain(n.domain)) return &n;
  }
  return &m.graph->node.front();
}

bool same_value_info(const ValueInfoProto& a, const ValueInfoProto& b) { return a == b; }

// The name indexes of a graph's nodes and initializers (steps 6 and 8), keyed by the names in the
// records they were built from, with where those records lay.
struct NodeIndexes {
  NameIndex<std::size_t> initializer_indices;
  NameIndex<std::vector<std::size_t>> consumers;
  NameIndex<std::size_t> producers;
  std::vector<PresumedHostModel> presumed;
  const NodeProto* nodes = nullptr;
  std::size_t node_count = 0;
  const TensorProto* initializers = nullptr;
  std::size_t initializer_count = 0;
  bool built = false;

  void build(const GraphProto& g) {
    initializer_indices.reserve(g.initializer.size());
    for (std::size_t i = 0; i < g.initializer.size(); ++i) initializer_indices.insert_or_assign(g.initializer[i].name, i);
    producers.reserve(g.node.size());
    for (std::size_t p = 0; p < g.node.size(); ++p) {
      for (const std::string& in : g.node[p].input) {
        auto& set = consumers[in];
        if (set.empty() || set.back() != p) set.push_back(p);
      }
      for (const std::string& out : g.node[p].output) producers.insert_or_assign(out, p);
    }
    nodes = g.node.data();
    node_count = g.node.size();
    initializers = g.initializer.data();
    initializer_count = g.initializer.size();
    built = true;
  }
  // Built from these very records (so the keys point into them).
  bool built_for(const GraphProto& g) const {
    return built && nodes == g.node.data() && node_count == g.node.size() && initializers == g.initializer.data() &&
           initializer_count == g.initializer.size();
  }
};

OnnxImportContext build_context(ModelProto inferred, NodeIndexes indexes = {}, const ModelProto* kept = nullptr,
                                 std::shared_ptr<const void> owner = {}) {
  OnnxImportContext ctx;
  ctx.model = std::move(inferred);
  if (kept != nullptr && ctx.model.graph && kept->graph) {
    // Inference leaves the initializers as they are: the described ones stand for the kept ones,
    // name for name.
    const std::vector<TensorProto>& given = kept->graph->initializer;
    const std::vector<TensorProto>& described = ctx.model.graph->initializer;
    bool same = given.size() == described.size();
    for (std::size_t i = 0; same && i < given.size(); ++i) same = given[i].name == described[i].name;
    npu::check_invariant(same, "a kept model's initializers are those of its description");
    ctx.kept_initializers = &given;
    ctx.kept_owner = std::move(owner);
  }
  // Step 2: opset.
  const ModelProto& m = ctx.model;
  auto opset = std::find_if(m.opset_import.begin(), m.opset_import.end(),
                            [](const npu_onnx::OperatorSetIdProto& o) { return o.domain.empty(); });
  if (opset == m.opset_import.end()) {
    npu::Error error(std::string(kNoDefaultOpsetText) + npu_utils::debug_string(m.opset_import));
    if (const NodeProto* node = node_needing_default_opset(m)) {
      OnnxNodeFailure failure = naming_node(error, failing_node_section(*node));
      // A model of training steps (ONNX's Adagrad, Adam, Momentum) has no operator of the default
      // domain at all; they update weights, which inference never does.
      if (node->domain == "ai.onnx.preview.training") {
        failure.add_suggestion("the operators of ONNX's training domain (ai.onnx.preview.training) are not taken: "
                               "export the model for inference, without its training steps");
      } else {
        failure.add_suggestion("give the model an opset import of ONNX's default domain (domain '') with the "
                               "version it was exported for");
      }
      throw failure;
    }
    throw error;
  }
  ctx.opset_version = opset->version;
  // The sub-models for ONNX Runtime take the model's opset imports, and ONNX Runtime refuses a
  // newer opset than it knows even of a domain no node uses.
  npu_onnx::drop_unused_opset_imports(ctx.model);
  // Step 3: graph.
  if (!m.graph) throw npu::Error("the model does not contain a graph.");
  // Indexes built beside inference point into the nodes and initializers this changes: rebuilt
  // below, keeping the host models built ahead (of Constants that stay nodes) at their nodes' new
  // positions.
  std::vector<PresumedHostModel> presumed;
  if (indexes.built_for(*ctx.model.graph)) presumed = std::move(indexes.presumed);
  const std::vector<bool> taken = constants_taken_as_initializers(*ctx.model.graph);
  if (take_constants(*ctx.model.graph, taken) != 0) {
    std::vector<std::size_t> before(taken.size() + 1);  // taken nodes before each position
    for (std::size_t k = 0; k < taken.size(); ++k) before[k + 1] = before[k] + (taken[k] ? 1 : 0);
    std::erase_if(presumed, [&](const PresumedHostModel& p) { return p.node >= taken.size() || taken[p.node]; });
    for (PresumedHostModel& p : presumed) p.node -= before[p.node];
  }
  const GraphProto& g = *m.graph;
  // Step 4: descriptions.
  ctx.value_infos.reserve(g.input.size() + g.output.size() + g.value_info.size() + g.initializer.size());
  ctx.description_counts.reserve(g.input.size() + g.output.size() + g.value_info.size());
  for (const auto* list : {&g.input, &g.output, &g.value_info}) {
    const std::size_t slot = list == &g.input ? 0 : list == &g.value_info ? 1 : 2;
    for (const ValueInfoProto& info : *list) {
      auto& counts = ctx.description_counts[info.name];
      const bool seen = counts[0] + counts[1] + counts[2] != 0;
      ++counts[slot];
      if (seen) {
        const ValueInfoProto* stored = ctx.value_infos.find(info.name);
        if (!same_value_info(*stored, info)) {
          throw OnnxFormatError("the `value_info`s about tensor '" + info.name + "' are not identical:\n" +
                                npu_utils::debug_string(*stored) + "\n" + npu_utils::debug_string(info));
        }
        continue;
      }
      ctx.value_infos.push_ref(info);
    }
  }
  // Step 5: initializers not described otherwise.
  for (const TensorProto& t : g.initializer) {
    if (!ctx.value_infos.find(t.name)) ctx.value_infos.push(description_of_tensor(t, t.name));
  }
  // Steps 6 and 8 (step 8 comes before step 7's per-channel checks need it; its maps do not depend
  // on step 7), unless built while shape inference ran.
  if (!indexes.built_for(g)) {
    indexes = {};
    indexes.build(g);
  }
  ctx.initializer_indices = std::move(indexes.initializer_indices);
  ctx.consumers = std::move(indexes.consumers);
  ctx.producers = std::move(indexes.producers);
  ctx.presumed_host_models = indexes.presumed.empty() ? std::move(presumed) : std::move(indexes.presumed);
  // Step 7.
  read_annotations(ctx);
  // Step 9.
  if (ctx.opset_version > 12) check_per_channel(ctx);
  return ctx;
}

// Step 1 runs in the bridge, which sends large initializers across without their values and
// builds the result on the caller's model. The library gives every model it writes a graph, so a
// model without one gets its absence back for step 3. A failure that names a node is carried with
// the section naming it.
template <class Infer>
ModelProto inferred_model(const bool& had_graph, Infer&& infer) {
  try {
    ModelProto inferred = infer();
    if (!had_graph) inferred.graph.reset();
    // The import makes constants of what nodes compute from constants alone (the optimizer folds
    // them on the host): refused first, with inference's shapes, as before any session.
    npu_onnx::check_made_constant_bytes(inferred);
    return inferred;
  } catch (const npu_onnx::ShapeInferenceError& e) {
    // The library's text gives the op type and name alone: an unnamed node goes by its op type.
    if (e.names_node()) throw naming_node(e, failing_node_section(e.node_name(), e.op_type()));
    throw;
  }
}

// The work beside the library on the decoded model: the indexes need only the nodes and
// initializer names, which inference leaves alone. With a second worker the Constant nodes' host
// models are built too, until the library is done (the import builds the others on the pool):
// their outputs' descriptions follow from their values.
auto beside_inference(NodeIndexes& indexes, bool& had_graph) {
  const bool presume = npu_utils::parallel::worker_count() >= 2;
  return [&indexes, &had_graph, presume](const ModelProto& m, std::stop_token library_done = {}) {
    had_graph = m.graph.has_value();
    if (!m.graph) return;
    indexes.build(*m.graph);
    if (presume) indexes.presumed = presume_constant_host_models(m, library_done);
  };
}

}  // namespace

OnnxImportContext prepare_onnx_model(const ModelProto& model) { return prepare_onnx_model(ModelProto(model)); }

OnnxImportContext prepare_onnx_model(ModelProto&& model) {
  const bool had_graph = model.graph.has_value();
  return build_context(
      inferred_model(had_graph, [&] { return npu_onnx::infer_onnx_shapes(std::move(model), false, 0, true); }));
}

OnnxImportContext prepare_inferred_onnx_model(ModelProto&& inferred) { return build_context(std::move(inferred)); }

OnnxImportContext prepare_kept_inferred_onnx_model(const ModelProto& inferred, std::shared_ptr<const void> owner) {
  return build_context(npu_onnx::described_copy(inferred), {}, &inferred, std::move(owner));
}

OnnxImportContext prepare_kept_onnx_model(const ModelProto& model, std::shared_ptr<const void> owner) {
  // Inference sends such values across without them in any case, so that it gives the same.
  ModelProto described = npu_onnx::described_copy(model);
  const bool had_graph = described.graph.has_value();
  return build_context(
      inferred_model(had_graph, [&] { return npu_onnx::infer_onnx_shapes(std::move(described), false, 0, true); }), {},
      &model, std::move(owner));
}

OnnxImportContext prepare_onnx_model(npu_onnx::DeferredModel&& model) {
  NodeIndexes indexes;
  bool had_graph = model.model.graph.has_value();
  ModelProto inferred = inferred_model(had_graph, [&] {
    return npu_onnx::infer_onnx_shapes(std::move(model), false, 0, true, beside_inference(indexes, had_graph));
  });
  return build_context(std::move(inferred), std::move(indexes));
}

OnnxImportContext prepare_onnx_model_bytes(std::span<const std::uint8_t> bytes) {
  NodeIndexes indexes;
  bool had_graph = false;
  ModelProto inferred = inferred_model(had_graph, [&] {
    return npu_onnx::decode_and_infer_onnx_shapes(bytes, false, 0, true, beside_inference(indexes, had_graph));
  });
  return build_context(std::move(inferred), std::move(indexes));
}

TensorIndex push_tensor(Tensor tensor, std::vector<Tensor>& tensors) {
  tensors.push_back(std::move(tensor));
  return TensorIndex(tensors.size() - 1);
}

}  // namespace npu_ir
