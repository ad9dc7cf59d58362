// Pad: constant padding whose amounts and fill value are constants (inputs from opset 11, attributes before).
#include <limits>

#include "converter.h"
#include "npu_ir/onnx_operands.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace {

// The amounts of a Pad with an axes input (begins then ends, one of each per named axis) spread over
// every axis of its data, the others at 0; a later entry for the same axis wins.
std::vector<std::int64_t> pads_of_every_axis(const ConvertArgs& a, const std::vector<std::int64_t>& pads) {
  const NodeProto& node = a.node;
  const TensorProto* axes_init = a.ctx.initializer(node.input[3]);
  if (!axes_init) {
    log_refusal_reason("Pad.axes: " + node.input[3]);
    throw UncompilableOnnxNode::from_node(node, "Currently we support only constant axes");
  }
  if (axes_init->data_type != 7 && axes_init->data_type != 6) {
    throw OnnxFormatError("Pad.axes.data_type: " + std::to_string(axes_init->data_type));
  }
  const std::vector<std::int64_t> axes = read_index_initializer(*axes_init);
  if (pads.size() != 2 * axes.size()) {
    throw OnnxFormatError("Pad: " + std::to_string(pads.size()) + " pads for " + std::to_string(axes.size()) +
                          " axes, where each axis takes two");
  }
  const std::uint64_t r = a.tensor(a.input_index(0)).shape().ndim();
  std::vector<std::int64_t> every(2 * r, 0);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const std::uint64_t axis = normalize_axis(axes[i], r);
    if (axis >= r) throw OnnxFormatError("Pad.axes: " + std::to_string(axes[i]) + " names no axis of a rank-" +
                                         std::to_string(r) + " input");
    every[axis] = pads[i];
    every[axis + r] = pads[i + axes.size()];
  }
  return every;
}

}  // namespace

std::vector<Operator> convert_pad(const ConvertArgs& a) {
  const NodeProto& node = a.node;
  // Before opset 11 the amounts and the fill value are attributes (the node's one input is the data).
  const bool attribute_form = a.ctx.opset_version < 11;
  const AttributeProto* pads_attr = nullptr;
  const AttributeProto* value_attr = nullptr;
  for (const AttributeProto& attr : node.attribute) {
    if (attribute_form && attr.name == "pads") {
      pads_attr = &attr;
      continue;
    }
    if (attribute_form && attr.name == "value") {
      value_attr = &attr;
      continue;
    }
    if (attr.name != "mode") throw OnnxFormatError("Pad." + attr.name);
    if (attr_text(attr) != "constant") {
      std::string bytes = npu_utils::debug_string(attr.s);
      log_refusal_reason("Pad.mode: " + bytes);
      // The bytes as the fixed text gives them, then the mode as a word and where the Pad runs.
      throw UncompilableOnnxNode::from_node_with(
          node, "Currently we support " + node.op_type + " only for the 'constant' mode, but Pad.mode = " + bytes +
                    ": that is the mode '" + npu_utils::escape_non_utf8(attr_text(attr)) +
                    "', and the NPU pads only with a constant value, so this Pad runs on ONNX Runtime (a Pad in "
                    "mode 'constant' runs on the NPU)");
    }
  }
  std::vector<std::int64_t> pads;
  if (attribute_form) {
    if (!pads_attr) throw OnnxFormatError("Pad.pads: None");
    pads = pads_attr->ints;
  } else {
    const TensorProto* pads_init = node.input.size() > 1 ? a.ctx.initializer(node.input[1]) : nullptr;
    if (!pads_init) {
      log_refusal_reason("Pad.pads: no initializer");
      throw UncompilableOnnxNode::from_node_with(
          node, "Currently we support " + node.op_type + " only when 'Pad.pads' are initialized with non-negative 'pads' inputs");
    }
    pads = initializer_int64s(*pads_init);
    // From opset 18 an axes input names the axes the amounts are for; read as amounts for every axis,
    // they failed the operator's check.
    if (node.input.size() > 3 && !node.input[3].empty()) pads = pads_of_every_axis(a, pads);
  }
  for (std::int64_t v : pads) {
    if (v < 0) {
      std::string list = npu_utils::debug_string(pads);
      log_refusal_reason("Pad.pads: " + list);
      throw UncompilableOnnxNode::from_node_with(
          node, "Currently we support " + node.op_type + " only for non-negative 'pads' inputs, but Pad.pads = " + list);
    }
  }
  if (pads.size() % 2 != 0) {
    throw npu::Error("the length of the \"pads\" input of ONNX Pad must be a multiple of 2: " +
                     npu_utils::debug_string(pads));
  }
  std::vector<UsizePair> pairs;
  for (const auto& p : pad_pairs_from_initializer(pads)) pairs.push_back({p.begin, p.end});
  PadValue value = PadValue::Zero;
  const auto fill = [&](double v) {
    if (v == -std::numeric_limits<double>::infinity()) {
      value = PadValue::Min;
    } else if (v != 0.0) {
      throw UncompilableOnnxNode::from_node_with(node, "Pad Value(" + npu_utils::display_f64(v) + ") is not either 0 or -inf");
    }
  };
  if (attribute_form) {
    if (value_attr) fill(value_attr->f);
  } else if (node.input.size() > 2 && !node.input[2].empty()) {
    const std::string& name = node.input[2];
    const TensorProto* init = a.ctx.initializer_through_dequantize(name);
    if (!init) {
      log_refusal_reason("Pad.contant_value: " + name);
      throw UncompilableOnnxNode::from_node(node, "Currently we support only constant 'constant_value'");
    }
    std::optional<std::string_view> key;
    if (!a.ctx.initializer(name)) key = a.ctx.producer(name)->input[0];
    fill(read_scalar_initializer(a.ctx, *init, key));
  }
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  return a.one(op::Pad{in, out, std::move(pairs), value});
}

}  // namespace npu_ir
