// import_onnx_graph: tensors, graph inputs and outputs, and node dispatch with the host fallback.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "converters/converter.h"
#include "npu_config/config.h"
#include "npu_ir/graph_passes.h"
#include "npu_ir/layout_inference.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir_common/axis_orders.h"
#include "npu_onnx/graph_reads.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/shape_inference.h"
#include "npu_onnx/simplify.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace {

// One row per op type with a converter. A new converter is one row here and its own function.
constexpr ConverterRow kDispatchTable[] = {
    // The dispatcher's own conversions.
    {"Abs", convert_abs}, {"Add", convert_add}, {"And", convert_and}, {"ArgMax", convert_arg_max},
    {"AveragePool", convert_average_pool}, {"Cast", convert_cast}, {"Clip", convert_clip},
    // Simple converters.
    {"Cos", convert_cos}, {"DepthToSpace", convert_depth_to_space}, {"DequantizeLinear", convert_dequantize_linear},
    {"Div", convert_div}, {"Elu", convert_elu}, {"Equal", convert_equal},
    {"Erf", convert_erf}, {"Exp", convert_exp}, {"Expand", convert_expand}, {"Flatten", convert_flatten},
    {"Gelu", convert_gelu},
    {"GreaterOrEqual", convert_greater_or_equal}, {"Identity", convert_identity}, {"LeakyRelu", convert_leaky_relu},
    {"Less", convert_less}, {"Log", convert_log}, {"Gather", convert_gather},
    // Concat.
    {"Concat", convert_concat},
    // Direct mappings.
    {"Mul", convert_mul}, {"Not", convert_not}, {"Pow", convert_pow}, {"QuantizeLinear", convert_quantize_linear},
    {"Relu", convert_relu}, {"Reshape", convert_reshape},
    // Element-wise, reshape and Where.
    {"Sigmoid", convert_sigmoid}, {"Sin", convert_sin}, {"Softplus", convert_softplus}, {"Sqrt", convert_sqrt},
    {"Squeeze", convert_squeeze}, {"Sub", convert_sub}, {"Sum", convert_sum}, {"Tanh", convert_tanh},
    {"Unsqueeze", convert_unsqueeze}, {"Where", convert_where},
    // Convolutions, pooling, normalisation, matrix products, reductions, resize, slicing, scatter.
    {"BatchNormalization", convert_batch_normalization}, {"Conv", convert_conv}, {"QLinearConv", convert_conv},
    {"ConvTranspose", convert_conv_transpose}, {"Einsum", convert_einsum}, {"Gemm", convert_gemm},
    {"GlobalAveragePool", convert_global_average_pool}, {"InstanceNormalization", convert_instance_normalization},
    {"LayerNormalization", convert_layer_normalization}, {"LpNormalization", convert_lp_normalization},
    {"MatMul", convert_matmul}, {"QLinearMatMul", convert_matmul}, {"MaxPool", convert_max_pool}, {"Pad", convert_pad},
    {"ReduceL1", convert_reduce_lp, 1}, {"ReduceL2", convert_reduce_lp, 2}, {"ReduceMean", convert_reduce_mean},
    {"ReduceSum", convert_reduce_sum}, {"Resize", convert_resize}, {"ScatterElements", convert_scatter_elements},
    {"ScatterND", convert_scatter_nd}, {"Slice", convert_slice}, {"Softmax", convert_softmax}, {"Split", convert_split},
    {"Transpose", convert_transpose},
};

[[noreturn]] void missing_operand(const NodeProto& node, std::string_view list, const std::vector<std::string>& names) {
  throw OnnxFormatError(node.op_type + "." + std::string(list) + ": " + npu_utils::debug_string(names));
}

// A node other than a dequantization that reads a tensor of codes (one the model quantizes: a
// QuantizeLinear's output, an 8-bit input a DequantizeLinear reads) computes on the codes themselves
// (ONNX's Relu of Int8 codes is their max with 0), while the NPU computes on the values the codes
// stand for. The two agree for an operator that only moves or picks codes into outputs of the
// input's own quantization (Relu too when every zero point is 0): those stay; any other such node
// runs on ONNX Runtime, which computes it as the model states. None when the node reads no codes.
std::optional<std::string> reads_codes_as_numbers(const OnnxImportContext& ctx, const NodeProto& node) {
  static constexpr std::string_view kReadsValues[] = {"DequantizeLinear", "QLinearConv", "QLinearMatMul"};
  if (std::find(std::begin(kReadsValues), std::end(kReadsValues), node.op_type) != std::end(kReadsValues)) {
    return std::nullopt;
  }
  const auto codes = std::find_if(node.input.begin(), node.input.end(), [&](const std::string& in) {
    return !in.empty() && ctx.quantization_parameters_of(in) != nullptr;
  });
  if (codes == node.input.end()) return std::nullopt;
  static constexpr std::string_view kMovesCodes[] = {"Identity", "Reshape",   "Flatten", "Squeeze",
                                                     "Unsqueeze", "Transpose", "MaxPool", "Relu"};
  const std::vector<ScaleZeroPoint>& given = *ctx.quantization_parameters_of(*codes);
  const bool moves = std::find(std::begin(kMovesCodes), std::end(kMovesCodes), node.op_type) != std::end(kMovesCodes);
  // A MaxPool's Indices carry no quantization: it goes to the host, which writes them.
  const bool same = !node.output.empty() && std::all_of(node.output.begin(), node.output.end(), [&](const std::string& o) {
    const std::vector<ScaleZeroPoint>* out = o.empty() ? &given : ctx.quantization_parameters_of(o);
    return out != nullptr && *out == given;
  });
  const bool zero = std::all_of(given.begin(), given.end(), [](const ScaleZeroPoint& p) { return p.zero_point == 0; });
  if (moves && same && (node.op_type != "Relu" || zero)) return std::nullopt;
  std::string origin = "that the model takes as input";
  if (const NodeProto* writer = ctx.producer(*codes)) {
    origin = "that " + writer->op_type + (writer->name.empty() ? "" : " '" + writer->name + "'") + " writes";
  } else if (ctx.initializer(*codes) != nullptr) {
    origin = "of an initializer";
  }
  return "it reads '" + *codes + "', codes " + origin +
         ", as numbers, which ONNX Runtime computes as the model states and the NPU cannot (it computes on the "
         "values the codes stand for); to run it on the NPU, read '" + *codes +
         "' through a DequantizeLinear (and quantize its output again where codes are wanted)";
}

// The hint of the refusal of a node kept in float, with a dynamic shape, without a converter or
// computing only shape values, or none with the node's converter in `row`. These come back without
// building an exception: a model can have hundreds of them.
std::optional<std::string> up_front_refusal(const OnnxImportContext& ctx, const NodeProto& node,
                                            const std::vector<Tensor>& tensors, const ConverterRow* row,
                                            const ShapeValues& shape_values, const KeepFloat& keep_float) {
  // The user's choice comes first: it holds whatever the importer would have done with the node.
  if (keeps_in_float(keep_float, node)) {
    return std::string(kKeptInFloat);
  }
  if (has_dynamic_shape(ctx, tensors, node.input, node.output)) return node.name + " has dynamic shape";
  // The NPU's convolutions and pools pad and lay out a window of rows, and a tensor of no element
  // has none: the host run failed on one ("output shape ([0, 8, 8, 4]) should be positive").
  // ONNX Runtime gives its empty output.
  static constexpr std::string_view kWindows[] = {"Conv",          "ConvTranspose", "QLinearConv",
                                                  "ConvInteger",   "MaxPool",       "AveragePool",
                                                  "GlobalAveragePool", "GlobalMaxPool"};
  // Whether the node's input at `k` is known to hold no element.
  const auto holds_no_element = [&](std::size_t k) {
    if (k >= node.input.size()) return false;
    const auto p = ctx.value_infos.position(node.input[k]);
    return p && *p < tensors.size() && !tensors[*p].shape().is_dynamic() && tensors[*p].shape().volume() == 0;
  };
  if (std::find(std::begin(kWindows), std::end(kWindows), node.op_type) != std::end(kWindows) && holds_no_element(0)) {
    return "its input '" + node.input[0] + "' holds no element (a dimension of 0), so it has no window to compute";
  }
  // A convolution of no output channels (an empty weight): the host run of one of several groups
  // failed ("Group convolution is not supported yet"); ONNX Runtime's form of it gives the empty output.
  const std::size_t weight = node.op_type == "QLinearConv" ? 3 : 1;
  if ((node.op_type == "Conv" || node.op_type == "ConvTranspose" || node.op_type == "QLinearConv" ||
       node.op_type == "ConvInteger") && holds_no_element(weight)) {
    return "its weight '" + node.input[weight] + "' holds no element (a dimension of 0), so it has no filter to apply";
  }
  // A product of an empty operand (a sum over K = 0 above all): the NPU's matrix units take none; the
  // host run failed on a Gemm ("output shape ([2, 1, 1, 0]) should be positive") and on a second
  // generation's QLinearMatMul ("min_value(0) should be less than max_value(0)"). ONNX Runtime's form
  // of it sums over nothing (runtime_forms.h).
  static constexpr struct {
    std::string_view op;
    std::size_t a, b;  // the operands' places
  } kProducts[] = {{"Gemm", 0, 1}, {"MatMul", 0, 1}, {"MatMulInteger", 0, 1}, {"QLinearMatMul", 0, 3}};
  for (const auto& product : kProducts) {
    if (node.op_type != product.op) continue;
    for (std::size_t k : {product.a, product.b}) {
      if (holds_no_element(k)) {
        return "its input '" + node.input[k] + "' holds no element (a dimension of 0), so the NPU has no product to compute";
      }
    }
  }
  // The host run computes an Einsum of two operands only ("the number of inputs should be 2"); the
  // first generation takes none.
  if (node.op_type == "Einsum" && node.input.size() != 2 && npu_config::is_vantorin(global_architecture())) {
    return "an Einsum of " + std::to_string(node.input.size()) + " operand(s), which the NPU computes of two only";
  }
  if (!row) {
    NPU_DEBUG(kOnnxLogTarget, node.op_type);
    return "'" + node.op_type + "' cannot be accelerated yet";
  }
  if (std::optional<std::string> hint = reads_codes_as_numbers(ctx, node)) return hint;
  // Shape arithmetic on the NPU would be quantized (16 rounded to 15 changes a Resize's output
  // shape) or be integer arithmetic the NPU lacks; on the host it stays exact. Integer shape values
  // that are only moved (gathered, unsqueezed, joined) are exact on the NPU as well: they stay there.
  static constexpr std::string_view kMoving[] = {"Gather",  "Unsqueeze", "Squeeze",  "Concat", "Slice", "Reshape",
                                                 "Flatten", "Identity",  "Transpose", "Expand", "Tile",  "Split"};
  auto integer = [&](const std::string& o) {
    const auto p = ctx.value_infos.position(o);
    if (!p || *p >= tensors.size()) return false;
    const npu_ir_common::ElementKind k = tensors[*p].element_type().kind();
    return k == npu_ir_common::ElementKind::Int64 || k == npu_ir_common::ElementKind::Int32;
  };
  const bool moves_integers =
      std::find(std::begin(kMoving), std::end(kMoving), node.op_type) != std::end(kMoving) &&
      std::all_of(node.output.begin(), node.output.end(), [&](const std::string& o) { return o.empty() || integer(o); });
  const auto out = std::find_if(node.output.begin(), node.output.end(), [](const std::string& o) { return !o.empty(); });
  if (!moves_integers && out != node.output.end() &&
      std::all_of(node.output.begin(), node.output.end(), [&](const std::string& o) {
        return o.empty() || shape_values.count(o);
      })) {
    return "it computes only shape values (" + shape_values.at(*out) + "), which stay exact on ONNX Runtime";
  }
  return std::nullopt;
}

// The tensor of description i. A tensor type whose shape ONNX shape inference could not find
// (a reshape target computed at run time, say) gets a dynamic shape of unknown rank instead of
// failing the whole import: the nodes that touch it then run on the host like any other node
// with a dynamic shape, and the rest of the model still imports.
Tensor convert_for_import(const OnnxImportContext& ctx, std::size_t i, const std::shared_ptr<const void>& data_owner) {
  return convert_description(ctx, ctx.value_infos.at(i), true, data_owner);
}

// The owner of one initializer's bytes, which a tensor of the import shares: the whole context
// while the import reads it, then the bytes alone (moved out of the context, where they stay), so
// that an initializer the graph lets go of (the original of a folded Transpose, a weight replaced
// by its codes) is freed then, not with the last of the model's weights.
struct InitializerBytes {
  std::shared_ptr<const void> context;
  std::vector<std::uint8_t> bytes;
};

bool dynamic_tensor(const OnnxImportContext& ctx, const std::vector<Tensor>& tensors, const std::string& name) {
  return !name.empty() && has_dynamic_shape(ctx, tensors, std::span(&name, 1), {});
}


// An Expand whose Broadcast has a tensor of more than four axes: where it stands among the
// operators, and its node.
struct WideBroadcast {
  std::size_t op;
  const NodeProto* node;
};

bool has_wide_tensor(const Operator& op, const std::vector<Tensor>& tensors) {
  for (const auto& list : {op.option.inputs(), op.option.outputs()}) {
    for (TensorIndex t : list) {
      if (t.index() < tensors.size() && tensors[t.index()].shape().ndim() > 4) return true;
    }
  }
  return false;
}

// Such a tensor takes no layout, so layout inference fails wherever a convolution's or a pool's
// layout reaches one; elsewhere (behind a Reshape, say) the NPU repeats it like any other. The
// Broadcasts it would reach go to ONNX Runtime instead, each with the node whose layout reaches it.
void refuse_unlabelable_broadcasts(const OnnxImportContext& ctx, const std::vector<WideBroadcast>& wide,
                                   std::vector<Operator>& operators, TensorMap& map, FallbackHints& hints) {
  const std::map<TensorIndex, OperatorIndex> reached =
      LayoutInference(operators, npu_ir_common::AXES_NCHW()).reach(map);
  std::vector<std::pair<const WideBroadcast*, std::string>> refused;
  for (const WideBroadcast& w : wide) {
    const Operator& op = operators[w.op];
    std::optional<OperatorIndex> anchor;
    for (const auto& list : {op.option.inputs(), op.option.outputs()}) {
      for (TensorIndex t : list) {
        const auto r = reached.find(t);
        if (!anchor && r != reached.end() && map.try_get(t).shape().ndim() > 4) anchor = r->second;
      }
    }
    if (!anchor) continue;
    const Operator& from = operators[anchor->index()];
    const std::vector<TensorIndex> outs = from.option.outputs();
    const NodeProto* source = outs.empty() ? nullptr : ctx.producer(map.try_get(outs.front()).name());
    const npu_ir_common::TensorShape& in = map.try_get(op.option.inputs().at(0)).shape();
    const npu_ir_common::TensorShape& out = map.try_get(op.option.outputs().at(0)).shape();
    refused.emplace_back(&w, "'Expand' of a [" + npu_utils::join_display(in.sizes(), ", ") + "] tensor to [" +
                                 npu_utils::join_display(out.sizes(), ", ") +
                                 "] cannot be accelerated yet: a tensor of more than four axes takes no layout, and "
                                 "the layout of " +
                                 (source ? node_text(*source) : std::string("a convolution or pool")) + " reaches it");
  }
  if (refused.empty()) return;
  // Back to the list the fallback operators are built on: from_tensors gave position i index i.
  std::vector<Tensor> tensors;
  tensors.reserve(map.len());
  for (auto& [index, tensor] : map) tensors.push_back(std::move(tensor));
  for (auto r = refused.rbegin(); r != refused.rend(); ++r) {
    log_refusal_reason(r->second);
    std::vector<Operator> ops = fallback_operators(ctx, *r->first->node, tensors);
    for (const Operator& o : ops) hints[o.name].insert(r->second);
    const auto at = operators.erase(operators.begin() + static_cast<std::ptrdiff_t>(r->first->op));
    operators.insert(at, std::make_move_iterator(ops.begin()), std::make_move_iterator(ops.end()));
  }
  map = TensorMap::from_tensors(std::move(tensors));
}

std::optional<ShapeLoss> first_shape_loss(const OnnxImportContext& ctx, const std::vector<Tensor>& tensors) {
  for (const NodeProto& node : ctx.graph().node) {
    const auto lost = std::find_if(node.output.begin(), node.output.end(),
                                   [&](const std::string& o) { return dynamic_tensor(ctx, tensors, o); });
    if (lost == node.output.end()) continue;
    ShapeLoss loss{node.op_type, node.name, *lost, {}, {}, {}, {}, 0, {}};
    if (const npu_onnx::TensorShapeProto* shape = ctx.static_shape_of(*lost)) loss.output_shape = npu_onnx::shape_text(*shape);
    // An If, Loop or Scan takes its output shapes from its bodies, not from its inputs' values:
    // folding its computed inputs into constants gives it none.
    const bool nested = std::any_of(node.attribute.begin(), node.attribute.end(), [](const npu_onnx::AttributeProto& a) {
      return a.g || !a.graphs.empty();
    });
    for (std::size_t i = 0; i < node.input.size(); ++i) {
      const std::string& in = node.input[i];
      if (in.empty()) continue;
      if (loss.unknown_input.empty() && dynamic_tensor(ctx, tensors, in)) loss.unknown_input = in;
      const NodeProto* producer = ctx.producer(in);
      if ((i == 0 && node.input.size() > 1) || producer == nullptr || nested) continue;
      if (loss.computed++ == 0) {
        loss.computed_input = in;
        loss.producer_op_type = producer->op_type;
        loss.producer = producer->name;
      }
    }
    return loss;
  }
  return std::nullopt;
}

}  // namespace

std::span<const ConverterRow> dispatch_table() { return kDispatchTable; }

const ConverterRow* find_converter(std::string_view op_type) {
  for (const auto& row : kDispatchTable) {
    if (row.op_type == op_type) return &row;
  }
  return nullptr;
}

std::vector<std::string_view> converted_op_types() {
  std::vector<std::string_view> out;
  for (const auto& row : kDispatchTable) out.push_back(row.op_type);
  return out;
}

const std::string& ConvertArgs::input(std::size_t i) const {
  if (i >= node.input.size()) missing_operand(node, "inputs", node.input);
  return node.input[i];
}

const std::string& ConvertArgs::output(std::size_t i) const {
  if (i >= node.output.size()) missing_operand(node, "outputs", node.output);
  return node.output[i];
}

std::vector<Operator> ConvertArgs::one(OperatorOption option) const {
  std::vector<Operator> ops;
  ops.emplace_back(output(0), std::move(option));
  return ops;
}

std::vector<TensorIndex> resolve_input_indices(const OnnxImportContext& ctx, const NodeProto& node) {
  std::vector<TensorIndex> out;
  out.reserve(node.input.size());
  for (const std::string& name : node.input) out.push_back(ctx.find_tensor_value_info(name));
  return out;
}

namespace {

// The import; with an `owner` of the context the initializer bytes are shared instead of copied,
// and the context is let go as soon as the nodes are converted. `presumed` are the context's host
// models encoded ahead, which the import takes over.
OnnxImport import_graph(const OnnxImportContext& ctx, std::shared_ptr<const void> owner,
                        std::vector<PresumedHostModel> presumed, const KeepFloat& keep_float,
                        OnnxImportContext* owned = nullptr) {
  // The converters ask the hardware configuration: one that does not load is said here with its
  // cause, not as the first node's failure with its first layer alone.
  npu_config::explained_global_config();
  const npu_onnx::GraphProto& g = ctx.graph();
  std::vector<Tensor> tensors;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  // Step 1: one tensor per description, in order.
  tensors.reserve(ctx.value_infos.size() + g.node.size());
  std::vector<std::pair<std::shared_ptr<InitializerBytes>, TensorProto*>> handed;
  std::unordered_map<const TensorProto*, std::size_t> handed_at;
  for (std::size_t i = 0; i < ctx.value_infos.size(); ++i) {
    const TensorProto* init = owned ? ctx.initializer(ctx.value_infos.at(i).name) : nullptr;
    if (init == nullptr || init->raw_data.empty()) {
      tensors.push_back(convert_for_import(ctx, i, owner));
      continue;
    }
    // One owner per initializer, however many descriptions name it.
    const auto [at, made] = handed_at.emplace(init, handed.size());
    if (made) {
      // The context is the caller's own (`owned`), not const: its bytes may move.
      handed.emplace_back(std::make_shared<InitializerBytes>(InitializerBytes{owner, {}}), const_cast<TensorProto*>(init));
    }
    tensors.push_back(convert_for_import(ctx, i, handed[at->second].first));
  }
  // Steps 2 and 3.
  for (const ValueInfoProto& in : g.input) {
    if (!ctx.initializer_indices.contains(in.name)) inputs.push_back(ctx.find_tensor_value_info(in.name));
  }
  outputs.reserve(g.output.size());
  for (const ValueInfoProto& out : g.output) {
    // The graph computes its outputs (no output holds data of its own): a constant output is
    // named here, with the remedy, rather than by the graph check's numbered tensor.
    if (ctx.initializer_indices.contains(out.name)) {
      throw OnnxImportError("output '" + out.name + "' of the model is the initializer '" + out.name +
                            "' itself, a constant that no node computes, and the graph's outputs are computed: "
                            "compute it with a node (an Identity to an output of another name) or leave it out of "
                            "the outputs");
    }
    outputs.push_back(ctx.find_tensor_value_info(out.name));
  }
  // A Constant node's host model encoded while shape inference ran stands wherever inference
  // described its output as presumed; the other host models are encoded as their nodes come
  // (encoded on the pool, their bytes freed on this thread cost more than the overlap saved).
  std::vector<PresumedHostModel*> presumed_of(g.node.size());
  for (PresumedHostModel& p : presumed) {
    if (p.node < presumed_of.size()) presumed_of[p.node] = &p;
  }
  std::optional<ShapeLoss> shape_loss = first_shape_loss(ctx, tensors);
  const ShapeValues shape_values = shape_value_tensors(g);
  // Step 4: nodes in order.
  std::vector<Operator> operators;
  operators.reserve(g.node.size());
  FallbackHints hints;
  hints.reserve(g.node.size());  // at most one entry per node: no rehashing on the way
  OperatorNames second_generation;
  std::vector<WideBroadcast> wide;
  for (std::size_t k = 0; k < g.node.size(); ++k) {
    const NodeProto& node = g.node[k];
    auto fall_back = [&](std::string hint, std::optional<npu_onnx::Bytes> encoded) {
      auto ops = fallback_operators(ctx, node, tensors, std::move(encoded));
      for (std::size_t i = 0; i < ops.size(); ++i) {
        if (i + 1 == ops.size()) hints[ops[i].name].insert(std::move(hint));
        else hints[ops[i].name].insert(hint);
        operators.push_back(std::move(ops[i]));
      }
    };
    try {
      const ConverterRow* row = find_converter(node.op_type);
      if (std::optional<std::string> hint = up_front_refusal(ctx, node, tensors, row, shape_values, keep_float)) {
        std::optional<npu_onnx::Bytes> encoded;
        if (PresumedHostModel* p = presumed_of[k]; !row && p && presumption_holds(ctx, *p)) encoded = std::move(p->model);
        fall_back(std::move(*hint), std::move(encoded));
        continue;
      }
      bool moves = false;
      try {
        ConvertArgs args{ctx, node, tensors, row->param};
        auto ops = convert_noting_second_generation(args, row->convert, moves);
        if (node.op_type == "Expand" && ops.size() == 1 && has_wide_tensor(ops.front(), tensors)) {
          wide.push_back({operators.size(), &node});
        }
        for (auto& op : ops) operators.push_back(std::move(op));
      } catch (const UncompilableOnnxNode& refusal) {
        const std::size_t first = operators.size();
        fall_back(refusal.hint(), std::nullopt);
        for (std::size_t i = first; moves && i < operators.size(); ++i) second_generation.insert(operators[i].name);
      }
    } catch (OnnxImporterError& e) {
      // The message stays the system's text; the section tells which node failed.
      e.add_suggestion(failing_node_section(node));
      throw;
    } catch (const npu::Error& e) {
      OnnxNodeFailure failure(e, std::current_exception());
      failure.add_suggestion(failing_node_section(node));
      throw failure;
    }
  }
  // Steps 5 to 8. All in turn on this thread: side by side on two cores, each thread's small
  // records freed into the other's heap cost more than the overlap saved.
  TensorMap map = TensorMap::from_tensors(std::move(tensors));
  if (!wide.empty()) refuse_unlabelable_broadcasts(ctx, wide, operators, map, hints);
  infer_layouts(operators, map, npu_ir_common::AXES_NCHW());
  OnnxImport result{aligned_graph_from_parts(std::move(map), std::move(operators), std::move(inputs), std::move(outputs)),
                    std::move(hints), std::move(shape_loss), std::move(second_generation)};
  // Nothing reads the context any more: each initializer's bytes go to its owner (a vector's move
  // keeps its elements where they are, so the buffers over them stay valid).
  for (auto& [held, init] : handed) {
    held->bytes = std::move(init->raw_data);
    held->context.reset();
  }
  owner.reset();
  return result;
}

}  // namespace

OnnxImport import_onnx_graph(const OnnxImportContext& ctx, const KeepFloat& keep_float) {
  return import_graph(ctx, ctx.kept_owner, ctx.presumed_host_models, keep_float);
}

OnnxImport import_onnx_graph(OnnxImportContext&& ctx, const KeepFloat& keep_float) {
  // A kept model's bytes are its caller's: lent by their owner, never handed over.
  if (ctx.kept_initializers) return import_graph(ctx, ctx.kept_owner, std::move(ctx.presumed_host_models), keep_float);
  std::vector<PresumedHostModel> presumed = std::move(ctx.presumed_host_models);
  auto owner = std::make_shared<OnnxImportContext>(std::move(ctx));
  OnnxImportContext& held = *owner;
  return import_graph(held, std::move(owner), std::move(presumed), keep_float, &held);
}

namespace {

using npu_onnx::SimplifiedNode;

// The nodes of a graph by name, op type, and by the tensors they write and read; with the nodes the
// simplifications before the import gave another op type or removed, whose names and op types as
// given count too.
struct KeepFloatIndex {
  const std::vector<NodeProto>& graph_nodes;
  std::set<std::string_view> node_names, op_types;
  std::map<std::string_view, const NodeProto*> writer;
  std::map<std::string_view, std::vector<const NodeProto*>> readers;
  std::vector<SimplifiedNode> simplified;
  std::map<std::string_view, const SimplifiedNode*> simplified_by_output;
  KeepFloatIndex(const npu_onnx::GraphProto& graph, std::vector<SimplifiedNode> given)
      : graph_nodes(graph.node), simplified(std::move(given)) {
    // The graph's own values: a nested graph reads those by name, so its node reads them too
    // (an initializer or input only a branch reads is still a tensor that keeps that node).
    std::set<std::string_view> values;
    for (const auto& init : graph.initializer) values.insert(init.name);
    for (const auto& in : graph.input) values.insert(in.name);
    for (const NodeProto& node : graph.node) {
      for (const std::string& out : node.output) values.insert(out);
    }
    for (const NodeProto& node : graph.node) {
      if (!node.name.empty()) node_names.insert(node.name);
      op_types.insert(node.op_type);
      for (const std::string& out : node.output) {
        if (!out.empty()) writer.emplace(out, &node);
      }
      const auto read = [&](const std::string& in) {
        if (in.empty()) return;
        std::vector<const NodeProto*>& r = readers[in];
        if (std::find(r.begin(), r.end(), &node) == r.end()) r.push_back(&node);
      };
      for (const std::string& in : node.input) read(in);
      // A nested graph reads the graph's values by name, except where it defines that name
      // itself: a body's own initializer or input shadows the outer value, which the node then
      // does not read.
      npu_onnx::detail::for_each_outer_read(node, [&](const std::string& in) {
        if (values.contains(in)) read(in);
      });
    }
    // The nodes that read only constants (initializers and what such nodes write, in graph order):
    // the import computes each once into a constant, so none runs on the host to keep float. That
    // holds of every domain ONNX Runtime runs (a com.microsoft node too), as the folding takes them.
    // Random generators and nodes holding graphs stay nodes, as they do in the folding.
    std::set<std::string_view> constants;
    for (const auto& init : graph.initializer) constants.insert(init.name);
    for (const NodeProto& node : graph.node) {
      const bool holds_graph = std::any_of(node.attribute.begin(), node.attribute.end(),
                                           [](const auto& a) { return static_cast<bool>(a.g) || !a.graphs.empty(); });
      const bool random = node.op_type.starts_with("Random") || node.op_type == "Bernoulli" ||
                          node.op_type == "Multinomial";
      if (holds_graph || random || !npu_onnx::onnx_runtime_runs_domain(node.domain) ||
          !std::all_of(node.input.begin(), node.input.end(),
                       [&](const std::string& in) { return in.empty() || constants.contains(in); })) {
        continue;
      }
      constant_only.insert(&node);
      for (const std::string& out : node.output) {
        if (!out.empty()) constants.insert(out);
      }
    }
    // A record whose output no node writes any more, or whose node took yet another form since,
    // says nothing of this graph.
    std::erase_if(simplified, [&](const SimplifiedNode& r) {
      const auto w = writer.find(r.output);
      return r.became.empty() ? w != writer.end() : w == writer.end() || w->second->op_type != r.became;
    });
    for (const SimplifiedNode& r : simplified) simplified_by_output.emplace(r.output, &r);
    // What the graphs of an If, Loop or Scan hold: those run on ONNX Runtime in float with their node.
    for (const NodeProto& node : graph.node) {
      npu_onnx::detail::for_each_nested_graph(node, [&](const npu_onnx::GraphProto& sub) {
        npu_onnx::detail::for_each_defined_value(sub, [&](const std::string& v) { nested.emplace(v, &node); });
        for (const NodeProto& inner : sub.node) {
          for (std::string_view n : {std::string_view(inner.name), std::string_view(inner.op_type)}) {
            if (!n.empty()) nested.emplace(n, &node);
          }
        }
      });
    }
    // The model's inputs and initializers that no node reads (a subgraph's nodes included, where
    // they read the outer value): tensors of the model, though no node keeps them.
    std::set<std::string_view> initializers;
    for (const auto& init : graph.initializer) {
      initializers.insert(init.name);
      if (!readers.contains(init.name) && !writer.contains(init.name)) unread.emplace(init.name, "an initializer");
    }
    for (const auto& in : graph.input) {
      if (!initializers.contains(in.name) && !readers.contains(in.name)) unread.emplace(in.name, "an input");
    }
  }
  std::set<const NodeProto*> constant_only;  // the nodes that read only constants
  // The node of the graph whose subgraphs hold a node, op type or tensor of this name, if any.
  std::map<std::string_view, const NodeProto*> nested;
  // Those the graph has but no node reads, each with what it is ("an input", "an initializer").
  std::map<std::string_view, std::string_view> unread;
  bool is_tensor(const std::string& name) const { return writer.contains(name) || readers.contains(name); }
  // The nodes that keep a tensor float: its writer first, then its readers in graph order.
  std::vector<const NodeProto*> tensor_nodes(const std::string& name) const {
    std::vector<const NodeProto*> out;
    if (auto w = writer.find(name); w != writer.end()) out.push_back(w->second);
    // One by one: g++ 12 warns of a bounds fault that cannot happen on a range insert here.
    if (auto r = readers.find(name); r != readers.end())
      for (const NodeProto* n : r->second) out.push_back(n);
    return out;
  }
  // The records of the nodes of that name, or of that op type, as given.
  std::vector<const SimplifiedNode*> named(const std::string& name) const {
    std::vector<const SimplifiedNode*> out;
    for (const SimplifiedNode& r : simplified)
      if (!r.name.empty() && r.name == name) out.push_back(&r);
    return out;
  }
  std::vector<const SimplifiedNode*> of_op_type(const std::string& op_type) const {
    std::vector<const SimplifiedNode*> out;
    for (const SimplifiedNode& r : simplified)
      if (r.op_type == op_type) out.push_back(&r);
    return out;
  }
  // How an entry reads: a node name, an op type or a tensor, of the graph or of the model as given
  // (a removed node's name, the op type a rewritten node had, a removed node's output).
  enum class Kind { NodeName, OpType, Tensor, Unknown };
  Kind kind(const std::string& name) const {
    if (node_names.contains(name) || !named(name).empty()) return Kind::NodeName;
    if (op_types.contains(name) || !of_op_type(name).empty()) return Kind::OpType;
    if (is_tensor(name) || simplified_by_output.contains(name)) return Kind::Tensor;
    return Kind::Unknown;
  }
  // The nodes of the graph an entry of a known kind keeps (none for what the simplifications removed).
  std::vector<const NodeProto*> kept_nodes(const std::string& name, Kind as) const {
    std::vector<const NodeProto*> out;
    if (as == Kind::Tensor) return tensor_nodes(name);
    for (const NodeProto& node : graph_nodes) {
      if (as == Kind::NodeName ? node.name == name : node.op_type == name) out.push_back(&node);
    }
    for (const SimplifiedNode* r : as == Kind::NodeName ? named(name) : of_op_type(name)) {
      // A node rewritten in place keeps its name: found by it already, it is one node.
      if (r->became.empty()) continue;
      const NodeProto* node = writer.at(r->output);
      if (std::find(out.begin(), out.end(), node) == out.end()) out.push_back(node);
    }
    return out;
  }
  // Whether an entry keeps nodes and every one of them reads only constants.
  bool only_constants(const std::string& name, Kind as) const {
    const std::vector<const NodeProto*> nodes = kept_nodes(name, as);
    return !nodes.empty() &&
           std::all_of(nodes.begin(), nodes.end(), [&](const NodeProto* n) { return constant_only.contains(n); });
  }
  // The op types to offer in a refusal: the graph's and those its nodes had as given.
  std::set<std::string_view> offered_op_types() const {
    std::set<std::string_view> all = op_types;
    for (const SimplifiedNode& r : simplified) all.insert(r.op_type);
    return all;
  }
};

std::string node_text(const NodeProto& node, const KeepFloatIndex& index) {
  const std::string first = node.output.empty() ? std::string() : node.output.front();
  std::string op_type = node.op_type;
  if (const auto r = index.simplified_by_output.find(first); r != index.simplified_by_output.end()) {
    op_type = r->second->op_type + ", now " + node.op_type;
  }
  return npu_onnx::node_text(node.name, op_type, first);
}

std::string removed_text(const SimplifiedNode& r) {
  return npu_onnx::node_text(r.name, r.op_type, r.output);
}

constexpr std::string_view kRemovedNothingToKeep =
    "removed before the import (at inference it passes its input on), so nothing needs keeping float";

KeepFloat checked(const KeepFloatIndex& index, const std::vector<std::string>& names, std::string_view what,
                  const KeepFloatIndex* unfolded = nullptr) {
  std::string unknown, folded, constant;
  std::size_t unknowns = 0, foldeds = 0, constants = 0;
  KeepFloat kept;
  // An entry whose nodes all read only constants keeps nothing: refused with those nodes named.
  const auto computed_once = [&](const KeepFloatIndex& in, const std::string& name, KeepFloatIndex::Kind as) {
    if (!in.only_constants(name, as)) return false;
    const std::vector<const NodeProto*> nodes = in.kept_nodes(name, as);
    std::string text = node_text(*nodes.front(), in);
    if (nodes.size() > 1) text += " and " + std::to_string(nodes.size() - 1) + " more";
    constant += (constants++ ? ", '" : "'") + npu_utils::escaped(name, '\'') + "' (" + text + ")";
    return true;
  };
  // A rewritten node by its key: it may have no name, and its op type as given is none of the graph's.
  auto keep_rewritten = [&](const std::vector<const SimplifiedNode*>& records) {
    for (const SimplifiedNode* r : records) {
      if (!r->became.empty()) kept.insert(keep_float_node_key(*index.writer.at(r->output)));
    }
  };
  for (const std::string& name : names) {
    const KeepFloatIndex::Kind kind = index.kind(name);
    if (kind != KeepFloatIndex::Kind::Unknown && computed_once(index, name, kind)) continue;
    switch (kind) {
      case KeepFloatIndex::Kind::NodeName:
        if (index.node_names.contains(name)) kept.insert(name);
        keep_rewritten(index.named(name));
        break;
      case KeepFloatIndex::Kind::OpType:
        if (index.op_types.contains(name)) kept.insert(name);
        keep_rewritten(index.of_op_type(name));
        break;
      case KeepFloatIndex::Kind::Tensor:
        for (const NodeProto* node : index.tensor_nodes(name)) kept.insert(keep_float_node_key(*node));
        break;
      case KeepFloatIndex::Kind::Unknown: {
        // First what the graph has itself: a name a held graph shadows is still the outer value's.
        const auto unread_in = [&](const KeepFloatIndex& i) {
          const auto u = i.unread.find(name);
          return u == i.unread.end() ? std::string_view() : u->second;
        };
        std::string_view unread = unread_in(index);
        if (unread.empty() && unfolded) unread = unread_in(*unfolded);  // the folding took it away
        if (!unread.empty()) {
          throw npu::Error(std::string(what) + " names '" + npu_utils::escaped(name, '\'') + "', " +
                           std::string(unread) + " of the model that no node reads, so there is nothing to keep " +
                           "float: leave it out");
        }
        if (const auto n = index.nested.find(name); n != index.nested.end()) {
          const NodeProto& holder = *n->second;
          const std::string holder_name = holder.name.empty() ? holder.op_type : holder.name;
          throw npu::Error(std::string(what) + " names '" + npu_utils::escaped(name, '\'') + "', which is inside the " +
                           "graphs of " + npu_onnx::node_text(holder) +
                           ": those run on ONNX Runtime in float with their node, so nothing inside needs keeping; "
                           "leave it out (or give '" + npu_utils::escaped(holder_name, '\'') +
                           "' to keep the node's inputs and outputs float)");
        }
        // Escaped: a name from a command line may hold a line end, and the message is one line.
        if (const auto as = unfolded ? unfolded->kind(name) : KeepFloatIndex::Kind::Unknown;
            as != KeepFloatIndex::Kind::Unknown && computed_once(*unfolded, name, as)) {
          // What the folding computed reads the same as what the import computes: one text on every road.
        } else if (as != KeepFloatIndex::Kind::Unknown) {
          folded += (foldeds++ ? ", '" : "'") + npu_utils::escaped(name, '\'') + "'";
        } else {
          unknown += (unknowns++ ? ", '" : "'") + npu_utils::escaped(name, '\'') + "'";
        }
        break;
      }
    }
  }
  if (unknowns > 0) {
    std::string kinds;
    for (std::string_view t : index.offered_op_types()) kinds += (kinds.empty() ? "" : ", ") + std::string(t);
    throw npu::Error(std::string(what) + " names " + unknown + ", which " +
                     (unknowns == 1 ? "is" : "are") +
                     " neither a node name, an op type nor a tensor of the model: give node names or op types it has (" +
                     kinds + "), or names of its tensors");
  }
  if (foldeds > 0) {
    throw npu::Error(std::string(what) + " names " + folded + ", which the model as given has but the folding before " +
                     "the import removed (constant subgraphs computed into initializers, dynamically quantized " +
                     "operators made float), so nothing of " + (foldeds == 1 ? "it" : "them") +
                     " is left to keep float: leave " + (foldeds == 1 ? "it" : "them") + " out" +
                     // An option of a tool's command line has --no-fold beside it; the Python search does not.
                     (what.starts_with("--") ? ", or give --no-fold to quantize the model as given" : ""));
  }
  if (constants > 0) {
    const bool one = constants == 1;
    throw npu::Error(std::string(what) + " names " + constant + ", which read" + (one ? "s" : "") +
                     " only constants: the import computes " + (one ? "it" : "them") + " once, so there is nothing of " +
                     (one ? "it" : "them") + " to keep float on the host; leave " + (one ? "it" : "them") + " out");
  }
  return kept;
}

// One line per entry; with `removed_only`, the lines of the entries that name only removed nodes.
std::vector<std::string> lines_of(const npu_onnx::GraphProto& graph, const KeepFloatIndex& index,
                                  const std::vector<std::string>& names, bool removed_only) {
  std::vector<std::string> lines;
  for (const std::string& name : names) {
    switch (index.kind(name)) {
      case KeepFloatIndex::Kind::NodeName: {
        std::vector<std::string> texts;
        for (const NodeProto& node : graph.node) {
          if (node.name == name) texts.push_back(node_text(node, index));
        }
        const bool removed = texts.empty();
        for (const SimplifiedNode* r : index.named(name)) {
          if (r->became.empty()) texts.push_back(removed_text(*r) + ", " + std::string(kRemovedNothingToKeep));
        }
        if (texts.empty() || (removed_only && !removed)) break;
        lines.push_back(texts.size() > 1 ? texts[0] + " and " + std::to_string(texts.size() - 1) +
                                               " other node(s) of that name"
                                         : texts[0]);
        break;
      }
      case KeepFloatIndex::Kind::OpType: {
        std::size_t now = 0, removed = 0;
        for (const NodeProto& node : graph.node) now += node.op_type == name;
        std::map<std::string, std::size_t> became;
        for (const SimplifiedNode* r : index.of_op_type(name)) {
          if (r->became.empty()) ++removed;
          else ++became[r->became];
        }
        std::size_t rewritten = 0;
        for (const auto& [_, n] : became) rewritten += n;
        const std::size_t count = now + removed + rewritten;
        if (removed_only && removed < count) break;
        std::string line = "op type " + name + " (" + std::to_string(count) + " node" + (count == 1 ? "" : "s");
        for (const auto& [op_type, n] : became) {
          line += ", " + (n == count ? std::string() : std::to_string(n) + " ") + "now " + op_type;
        }
        line += ")";
        if (removed > 0) {
          line += removed == count ? ": " + std::string(kRemovedNothingToKeep)
                                   : ", " + std::to_string(removed) + " of them " + std::string(kRemovedNothingToKeep);
        }
        lines.push_back(std::move(line));
        break;
      }
      case KeepFloatIndex::Kind::Tensor: {
        if (!index.is_tensor(name)) {
          const SimplifiedNode& r = *index.simplified_by_output.at(name);
          lines.push_back("tensor '" + name + "' (written by " + removed_text(r) + "), " +
                          std::string(kRemovedNothingToKeep));
          break;
        }
        if (removed_only) break;
        std::string line = "tensor '" + name + "' (";
        const auto w = index.writer.find(name);
        line += w == index.writer.end() ? "a graph input or weight" : "written by " + node_text(*w->second, index);
        const auto r = index.readers.find(name);
        if (r != index.readers.end()) {
          line += ", read by ";
          for (std::size_t k = 0; k < r->second.size(); ++k) line += (k ? ", " : "") + node_text(*r->second[k], index);
        }
        lines.push_back(line + "): kept float between them, it never crosses as 8 bits");
        break;
      }
      case KeepFloatIndex::Kind::Unknown:
        break;
    }
  }
  return lines;
}

}  // namespace

std::string keep_float_node_key(const NodeProto& node) {
  std::string key(1, '\0');
  for (const std::string& out : node.output) {
    if (!out.empty()) return key + out;
  }
  return key;
}

bool keeps_in_float(const KeepFloat& keep_float, const NodeProto& node) {
  if (keep_float.empty()) return false;
  if ((!node.name.empty() && keep_float.contains(node.name)) || keep_float.contains(node.op_type)) return true;
  // A node without outputs has no key of its own.
  const std::string key = keep_float_node_key(node);
  return key.size() > 1 && keep_float.contains(key);
}

KeepFloat checked_keep_float(const npu_onnx::GraphProto& graph, const std::vector<std::string>& names,
                             std::string_view what) {
  return checked(KeepFloatIndex(graph, {}), names, what);
}

std::unordered_set<const NodeProto*> nodes_computed_once(const npu_onnx::GraphProto& graph) {
  const KeepFloatIndex index(graph, {});
  return {index.constant_only.begin(), index.constant_only.end()};
}

KeepFloat checked_keep_float(const npu_onnx::ModelProto& model, const std::vector<std::string>& names,
                             std::string_view what, const npu_onnx::ModelProto* unfolded) {
  if (!model.graph) return checked_keep_float(npu_onnx::GraphProto{}, names, what);
  std::optional<KeepFloatIndex> before;
  if (unfolded && unfolded->graph) before.emplace(*unfolded->graph, std::vector<SimplifiedNode>{});
  return checked(KeepFloatIndex(*model.graph, npu_onnx::simplified_nodes(model)), names, what,
                 before ? &*before : nullptr);
}

std::vector<std::string> keep_float_lines(const npu_onnx::GraphProto& graph, const std::vector<std::string>& names) {
  return lines_of(graph, KeepFloatIndex(graph, {}), names, false);
}

std::vector<std::string> keep_float_lines(const npu_onnx::ModelProto& model, const std::vector<std::string>& names) {
  if (!model.graph) return {};
  return lines_of(*model.graph, KeepFloatIndex(*model.graph, npu_onnx::simplified_nodes(model)), names, false);
}

std::vector<std::string> keep_float_removed_lines(const npu_onnx::ModelProto& model,
                                                  const std::vector<std::string>& names) {
  if (!model.graph) return {};
  return lines_of(*model.graph, KeepFloatIndex(*model.graph, npu_onnx::simplified_nodes(model)), names, true);
}

OnnxImport import_onnx_model(std::span<const std::uint8_t> bytes) {
  return import_onnx_graph(prepare_onnx_model_bytes(bytes));
}

}  // namespace npu_ir
