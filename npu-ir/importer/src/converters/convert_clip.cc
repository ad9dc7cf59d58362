// Clip: constant bounds become the clipping range of a Requantize.
#include <limits>

#include "converter.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace {

// The bound at input i, or `absent` when the node has no such (non-empty) input.
double clip_bound(const ConvertArgs& a, std::size_t i, double absent, const char* which) {
  if (i >= a.node.input.size() || a.node.input[i].empty()) return absent;
  const std::string& name = a.node.input[i];
  const TensorProto* init = a.ctx.initializer_through_dequantize(name);
  if (!init) {
    log_refusal_reason(std::string("Clip.") + which + ": " + name);
    throw UncompilableOnnxNode::from_node(a.node, std::string("Currently we support only constant '") + which + "'");
  }
  return read_scalar_initializer(a.ctx, *init);
}

}  // namespace

std::vector<Operator> convert_clip(const ConvertArgs& a) {
  std::size_t n = a.node.input.size();
  if (n < 1 || n > 3) throw OnnxFormatError("Clip.inputs: " + npu_utils::debug_string(a.node.input));
  // Before opset 11 the bounds are attributes; an ignored attribute would clip nothing.
  const AttributeProto* min_attr = find_attribute(a.node, "min");
  const AttributeProto* max_attr = find_attribute(a.node, "max");
  double min = clip_bound(a, 1, min_attr ? min_attr->f : -std::numeric_limits<double>::infinity(), "min");
  double max = clip_bound(a, 2, max_attr ? max_attr->f : std::numeric_limits<double>::infinity(), "max");
  // ONNX takes bounds that cross (every value becomes max) or a NaN one; the NPU's clipping range
  // needs min <= max, so such a node stays with ONNX Runtime, which computes it as ONNX says.
  if (!(min <= max)) {
    refuse_logged(a.node, "'Clip' with min " + npu_utils::display_f64(min) + " and max " + npu_utils::display_f64(max) +
                              " cannot be accelerated yet: the NPU clips only to a range whose min is at most its max");
  }
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  refuse_half_precision(a, {in, out});
  return a.one(op::Requantize{in, out, Clipping{min, max}});
}

}  // namespace npu_ir
