// LayerNormalization, InstanceNormalization, BatchNormalization and LpNormalization.
#include <cmath>

#include "converter.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace {

// The tensor that holds a parameter's values: input 0 of a DequantizeLinear producer, or itself.
// Refuses with `hint` when another node computes it or it holds no data.
// A Constant node's tensor value, or null.
const TensorProto* constant_node_value(const NodeProto* p) {
  if (!p || p->op_type != "Constant") return nullptr;
  const AttributeProto* v = find_attribute(*p, "value");
  return v && v->t ? &*v->t : nullptr;
}

// A parameter computed by a Constant node is as constant as an initializer (exported models
// often carry their weights that way); its index is its own.
TensorIndex constant_parameter(const ConvertArgs& a, const std::string& name, TensorIndex own, const std::string& hint) {
  const NodeProto* p = a.ctx.producer(name);
  if (constant_node_value(p)) return own;
  if (p && p->op_type != "DequantizeLinear") refuse_logged(a.node, hint);
  TensorIndex t = own;
  if (p) {
    if (p->input.empty()) throw OnnxFormatError("DequantizeLinear.inputs: []");
    t = a.ctx.find_tensor_value_info(p->input[0]);
  }
  if (!a.tensor(t).has_data()) refuse_logged(a.node, hint);
  return t;
}

// "Unable to broadcast tensor shape(..) into normalized shape(..)" unless `sizes` broadcasts.
void check_normalized_broadcast(const std::vector<std::uint64_t>& normalized, const std::vector<std::uint64_t>& sizes) {
  bool ok = sizes.size() <= normalized.size();
  for (std::size_t i = 0; ok && i < sizes.size(); ++i) {
    std::uint64_t target = normalized[normalized.size() - sizes.size() + i];
    ok = sizes[i] == target || sizes[i] == 1;
  }
  if (!ok) {
    throw npu::Error("Unable to broadcast tensor shape(" + npu_utils::debug_string(sizes) + ") into normalized shape(" +
                     npu_utils::debug_string(normalized) + ")");
  }
}

}  // namespace

std::vector<Operator> convert_layer_normalization(const ConvertArgs& a) {
  TensorIndex x = a.input_index(0);
  std::uint64_t rank = a.tensor(x).shape().ndim();
  std::int64_t axis_attr = -1;
  float epsilon = 1e-5f;
  for (const AttributeProto& attr : a.node.attribute) {
    if (attr.name == "axis") axis_attr = attr.i;
    else if (attr.name == "epsilon") epsilon = attr.f;
    else if (attr.name != "stash_type") throw OnnxFormatError("LayerNormalization." + attr.name);
  }
  std::uint64_t axis = normalize_axis(axis_attr, rank);
  TensorIndex scale = a.input_index(1);
  bool has_bias = a.node.input.size() > 2;
  TensorIndex bias;
  if (has_bias) {
    bias = a.input_index(2);
  } else {
    Tensor zero = Tensor::empty_like(a.tensor(scale));
    zero.fill_zeros();
    zero.set_source(npu_ir_common::TensorSource::none());
    bias = push_tensor(std::move(zero), a.tensors);
  }
  TensorIndex out = a.output_index(0);
  if (a.node.output.size() > 1) refuse_logged(a.node, "LayerNormalization with multiple outputs is not supported");
  std::vector<std::uint64_t> sizes = a.ctx.convert_onnx_tensor(x).shape().sizes();
  if (axis > sizes.size()) throw OnnxFormatError("LayerNormalization.axis: " + std::to_string(axis_attr));
  std::vector<std::uint64_t> normalized(sizes.begin() + static_cast<std::ptrdiff_t>(axis), sizes.end());
  auto check = [&](std::size_t i, const char* what) {
    std::string hint = std::string("LayerNormalization with non-initializer ") + what + " is not supported";
    TensorIndex t = constant_parameter(a, a.node.input[i], a.input_index(i), hint);
    check_normalized_broadcast(normalized, a.ctx.convert_onnx_tensor(t).shape().sizes());
  };
  check(1, "scale");
  if (has_bias) check(2, "bias");
  return a.one(op::LayerNormalization{x, scale, bias, out, axis, epsilon});
}

// The second generation's only, and the host executor does not compute it yet: it stays with ONNX
// Runtime rather than fail every run.
std::vector<Operator> convert_instance_normalization(const ConvertArgs& a) {
  require_vantorin(a.node);
  refuse_uncomputed(a);
}

std::vector<Operator> convert_batch_normalization(const ConvertArgs& a) {
  TensorIndex x = a.input_index(0);
  TensorIndex y = a.output_index(0);
  float epsilon = 1e-5f;
  for (const AttributeProto& attr : a.node.attribute) {
    if (attr.name == "epsilon") {
      epsilon = attr.f;
    } else if (attr.name == "training_mode") {
      if (attr.i != 0) {
        std::string v = std::to_string(attr.i);
        log_refusal_reason("BatchNormalization.training_mode: " + v);
        throw UncompilableOnnxNode::from_node_with(
            a.node, "Currently we only inference BatchNormalization with training_mode == 0, but "
                    "BatchNormalization.training_mode(" + v + ") != 0");
      }
    } else if (attr.name == "spatial") {
      // Opsets 7 and 8's: 1, its default, is what the later opsets compute; the simplification before
      // the import drops it there, so the model as given is refused with the way to take it. From
      // opset 9 on the attribute is none of BatchNormalization's, and before 7 ONNX Runtime runs no
      // BatchNormalization at all: the simplification leaves both, and the advice says so.
      const std::int64_t version = a.ctx.opset_version;
      OnnxFormatError e("BatchNormalization." + attr.name);
      if (version >= 9) {
        e.add_suggestion("spatial is no attribute of BatchNormalization at opset " + std::to_string(version) +
                         ", so the model is invalid: export it again (spatial 1, the old default, is what opset " +
                         std::to_string(version) + " computes without the attribute)");
      } else if (version < 7) {
        e.add_suggestion("BatchNormalization of opset " + std::to_string(version) + " is no form ONNX Runtime runs "
                         "(it has none before opset 7): export the model with opset 9 or later");
      } else {
        e.add_suggestion(attr.i == 1 ? "spatial is an attribute of BatchNormalization before opset 9, whose 1 (the "
                                       "default) the later opsets compute without it: fold_onnx_constants drops it "
                                       "(npu_eval and the main job fold by default), or export the model with opset 9 "
                                       "or later"
                                     : "spatial " + std::to_string(attr.i) + " (statistics of each element, of "
                                       "BatchNormalization before opset 9) is no form the later opsets or the NPU compute: "
                                       "export the model with statistics per channel, opset 9 or later");
      }
      throw e;
    } else if (attr.name != "momentum") {
      throw OnnxFormatError("BatchNormalization." + attr.name);
    }
  }
  if (a.node.output.size() > 1) {
    throw OnnxFormatError("BatchNormalization cannot have multiple outputs when training_mode is true.");
  }
  static constexpr const char* kNames[] = {"scale", "bias", "mean", "var"};
  TensorIndex params[4];
  for (std::size_t i = 0; i < 4; ++i) params[i] = a.input_index(i + 1);
  TensorIndex var_values;
  for (std::size_t i = 0; i < 4; ++i) {
    std::string hint = std::string("BatchNormalization with non-initializer ") + kNames[i] + " is not supported";
    var_values = constant_parameter(a, a.node.input[i + 1], params[i], hint);
  }
  std::vector<double> values;
  if (const TensorProto* c = constant_node_value(a.ctx.producer(a.node.input[4]))) {
    for (float v : initializer_floats(*c)) values.push_back(v);
  } else {
    values = a.tensor(var_values).to_f64_array().view().to_vec();
  }
  double eps = static_cast<double>(epsilon);
  for (double v : values) {
    if (v + eps < 0) throw OnnxFormatError("var elements in BatchNormalization should be bigger than zero");
  }
  return a.one(op::BatchNormalization{x, params[0], params[1], params[2], params[3], y, epsilon});
}

std::vector<Operator> convert_lp_normalization(const ConvertArgs& a) {
  const std::string& in_name = a.input(0);
  auto missing_shape = [&]() -> const TensorShapeProto& {
    const ValueInfoProto& info = a.ctx.value_info(in_name);
    const auto& tt = tensor_type_of(a.ctx, info);
    if (!tt.shape) refuse_logged(a.node, "The static shape of tensor '" + in_name + "' has to provided");
    return *tt.shape;
  };
  if (global_is_ostrel()) {
    const TensorShapeProto& shape = missing_shape();
    auto r = static_cast<std::int64_t>(shape.dim.size());
    const AttributeProto* ax = find_attribute(a.node, "axis");
    std::uint64_t axis = normalize_axis(ax ? ax->i : r - 1, static_cast<std::uint64_t>(r));
    if (axis >= shape.dim.size()) throw OnnxFormatError("LpNormalization.axis: " + std::to_string(ax ? ax->i : r - 1));
    std::uint64_t n = 1;
    for (std::size_t i = 0; i < shape.dim.size(); ++i) {
      if (i == axis) continue;
      const auto& v = shape.dim[i].value;
      if (!v || v->index() != 0) {
        throw OnnxImportError("the static shape of tensor " + in_name + " contains an unsupported dimension value: " +
                              dimension_value_debug(v));
      }
      std::uint64_t d = to_size(std::get<0>(*v));
      if (d != 0 && n > UINT64_MAX / d) throw_integer_conversion();
      n *= d;
    }
    if (n > 2) {
      refuse_logged(a.node, "LpNormalization with large batch (" + std::to_string(n) + " > 2) is run by OnnxRuntime");
    }
  }
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  std::int64_t p = 2;
  std::int64_t axis = -1;
  for (const AttributeProto& attr : a.node.attribute) {
    if (attr.name == "p") {
      if (attr.i != 1 && attr.i != 2) {
        std::string v = std::to_string(attr.i);
        log_refusal_reason("LpNormalization.p: " + v);
        throw UncompilableOnnxNode::from_node_with(
            a.node, "Currently we only support L1/L2 Normalization, but LpNormalization.p (" + v + ") != 1 or 2");
      }
      p = attr.i;
    } else if (attr.name == "axis") {
      axis = attr.i;
    } else {
      throw OnnxFormatError("LpNormalization." + attr.name);
    }
  }
  std::uint64_t ax = axis < 0 ? normalize_axis(axis, missing_shape().dim.size()) : static_cast<std::uint64_t>(axis);
  // The NPU normalises lanes of at least one value, never along the batch axis: the verification of
  // both generations refused the first axis ("cannot compute l2normalization over batch axis", a
  // rank-1 input of the first too) and the host run an empty one ("chunks cannot have a size of
  // zero"), after the node was placed on the NPU.
  if (ax == 0) {
    refuse_logged(a.node, "LpNormalization along the first axis cannot be accelerated: the NPU does not normalise "
                          "along the batch axis");
  }
  const TensorShapeProto& shape = missing_shape();
  if (ax < shape.dim.size() && shape.dim[ax].value && shape.dim[ax].value->index() == 0 &&
      std::get<0>(*shape.dim[ax].value) == 0) {
    refuse_logged(a.node, "LpNormalization along an axis of size 0 cannot be accelerated: the NPU normalises lanes of "
                          "at least one value");
  }
  if (p == 1) return a.one(op::L1Normalization{in, out, ax});
  return a.one(op::L2Normalization{in, out, ax});
}

}  // namespace npu_ir
