// Resize: per-axis scales from the scales or sizes input, interpolation attributes, the few
// forms the first NPU generation carries out, and what the host and verification refuse on any.
#include <algorithm>
#include <cmath>
#include <span>

#include "converter.h"
#include "npu_ir/onnx_operands.h"
#include "npu_ir/resize.h"
#include "npu_ir/verify.h"
#include "npu_utils/count_text.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace {

template <class E, std::size_t N>
E enum_of(const AttributeProto& attr, const std::string (&names)[N], const char* label) {
  std::string v = attr_text(attr);
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == v) return static_cast<E>(i);
  }
  throw OnnxFormatError(std::string(label) + v);
}

const std::string kModes[] = {"nearest", "linear", "cubic"};
const std::string kCoordinateModes[] = {"half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric",
                                        "tf_crop_and_resize"};
// Valid ONNX from opset 11 to 18, and a coordinate mode the operator has no variant for.
constexpr std::string_view kTfHalfPixelForNn = "tf_half_pixel_for_nn";

bool present(const NodeProto& node, std::size_t i) { return node.input.size() > i && !node.input[i].empty(); }

// True when the tensor is known to hold no value (an empty `scales` that leaves the sizes to
// `sizes`).
bool known_empty(const ConvertArgs& a, TensorIndex t) {
  const TensorShape& shape = a.tensor(t).shape();
  return !shape.is_dynamic() && shape.volume() == 0;
}

[[noreturn]] void refuse_non_constant(const NodeProto& node, const char* operand, const std::string& name) {
  log_refusal_reason(std::string("Resize.") + operand + ": " + name);
  throw UncompilableOnnxNode::from_node_with(node, std::string("Currently we support Resize only with constant '") +
                                                       operand + "', but '" + name + "' is computed by the model");
}

// What to do with an attribute that opset 18 gave Resize, which the import does not read; null for
// any other name.
const char* later_opset_advice(std::string_view name) {
  if (name == "axes") {
    return "Resize's axes (opset 18) is not read: give scales or sizes for every axis of the input in place of "
           "axes, as opset 17 and below do (a scale of 1 for an axis left as it is)";
  }
  if (name == "antialias") {
    return "Resize's antialias (opset 18) is not read: remove it where it is 0, its default, or where it changes "
           "nothing (mode nearest, or no axis shrinks); a linear or cubic Resize that shrinks with antialias 1 has no "
           "such filter here, nor in the bundled ONNX Runtime (which reads up to opset 17)";
  }
  if (name == "keep_aspect_ratio_policy") {
    return "Resize's keep_aspect_ratio_policy (opset 18) is not read: give sizes equal to the output's sizes and "
           "remove it (its default, stretch, takes the sizes as given)";
  }
  return nullptr;
}

std::string coordinate_mode_refusal(std::string_view mode) {
  return "'Resize' with coordinate_transformation_mode '" + std::string(mode) +
         "' cannot be accelerated yet: the NPU's Resize has no such coordinate mode";
}

// The few forms the first generation's Resize carries out.
bool first_generation_form(const std::vector<float>& scales, ResizeMode mode, ResizeCoordinateTransformationMode ctm,
                           ResizeNearestMode nearest) {
  bool ok = scales.size() == 4;
  for (float s : scales) ok = ok && std::trunc(s) == s;
  using C = ResizeCoordinateTransformationMode;
  if (mode == ResizeMode::Linear) {
    return ok && scales[0] == 1.0f && scales[1] == 1.0f && ctm == C::HalfPixel;
  }
  if (mode == ResizeMode::Nearest) {
    return ok && ((ctm == C::Asymmetric && nearest == ResizeNearestMode::Floor) ||
                  (ctm == C::HalfPixel && nearest == ResizeNearestMode::RoundPreferFloor) ||
                  (ctm == C::PytorchHalfPixel && nearest == ResizeNearestMode::RoundPreferFloor));
  }
  return false;
}

// A Resize that the host executor refuses on every run, or that the operator's verification
// refuses, would fail the whole method once placed: on every generation it stays with ONNX
// Runtime instead, with a hint that names what the NPU lacks. The checks are the executor's and
// verification's own.
void refuse_what_would_fail(const ConvertArgs& a, const std::vector<float>& scales, ResizeMode mode,
                            ResizeCoordinateTransformationMode ctm) {
  const Tensor& x = a.tensor(a.input_index(0));
  const Tensor& y = a.tensor(a.output_index(0));
  const npu_ir_common::TensorShape& in = x.shape();
  const npu_ir_common::TensorShape& out = y.shape();
  using R = ResizeHostRefusal;
  if (const std::optional<R> r = resize_host_refusal(in.ndim(), out.ndim(), scales, mode, ctm, x.element_type().kind(),
                                                     out.is_dynamic() || out.volume() > 0)) {
    switch (*r) {
      case R::InputRank:
        refuse_logged(a.node, "'Resize' of a " + std::to_string(in.ndim()) +
                                  "-axis tensor cannot be accelerated yet: only of one with four axes");
      case R::OutputRank:
        refuse_logged(a.node, "'Resize' of a 4-axis tensor into a " + std::to_string(out.ndim()) +
                                  "-axis one cannot be accelerated yet: only into one with four axes as well");
      case R::ScaleCount:
        refuse_logged(a.node, "'Resize' of a 4-axis tensor by " + npu_utils::count_text(scales.size(), "scale") +
                                  " cannot be accelerated yet: only by four, one per axis");
      case R::BatchScale:
      case R::ChannelScale:
        refuse_logged(a.node, "'Resize' in linear mode by the scales [" + npu_utils::join_display(scales, ", ") +
                                  "] cannot be accelerated yet: only of height and width (scales 1 for the first two axes)");
      case R::Mode:
        refuse_logged(a.node, "'Resize' in cubic mode cannot be accelerated yet: only in nearest and linear modes");
      case R::ElementType:
        refuse_logged(a.node, "'Resize' of " + std::string(npu_ir_common::kind_name(x.element_type().kind())) +
                                  " values cannot be accelerated yet");
      case R::CoordinateMode:
        refuse_logged(a.node, coordinate_mode_refusal(kCoordinateModes[static_cast<std::size_t>(ctm)]));
    }
  }
  // Shapes known only when the model runs go to ONNX Runtime before any converter.
  if (in.is_dynamic() || out.is_dynamic()) return;
  if (const std::optional<std::string> failure = resize_shape_failure(scales, in, out)) {
    refuse_logged(a.node, "'Resize' of a [" + npu_utils::join_display(in.sizes(), ", ") + "] tensor to [" +
                              npu_utils::join_display(out.sizes(), ", ") + "] cannot be accelerated yet: " + *failure);
  }
}

// The Resize operator settled, unless the generation or the host refuses its form.
std::vector<Operator> resize_operators(const ConvertArgs& a, op::Resize resize) {
  const NodeProto& node = a.node;
  const std::vector<float> scales = resize.scales;
  const ResizeMode mode = resize.mode;
  const ResizeCoordinateTransformationMode ctm = resize.coordinate_transformation_mode;
  const ResizeNearestMode nearest = resize.nearest_mode;
  std::vector<Operator> ops = a.one(std::move(resize));
  if (!npu_config::is_vantorin(global_architecture()) && !first_generation_form(scales, mode, ctm, nearest)) {
    NPU_INFO(kOnnxLogTarget, "This operator will be run by onnxruntime: " + to_string(ops[0]));
    throw UncompilableOnnxNode::from_node_with(node, "Currently we support '" + node.op_type +
                                                         "' only for Nearest mode with special cases for " +
                                                         global_architecture_name());
  }
  refuse_what_would_fail(a, scales, mode, ctm);
  return ops;
}

// Resize before opset 11: inputs X and scales, a mode attribute, and no coordinate attributes.
// ONNX Runtime computes it as the asymmetric transformation; its nearest neighbour is the floor
// when every scale enlarges and the ceiling where one shrinks, which has no nearest_mode of its
// own across axes, so a shrinking nearest Resize stays with ONNX Runtime.
std::vector<Operator> convert_resize_10(const ConvertArgs& a) {
  const NodeProto& node = a.node;
  if (node.input.size() < 2 || node.input[1].empty()) {
    throw OnnxFormatError("Resize: scale is necessary input, but does not exist");
  }
  const TensorProto* init = a.ctx.initializer(node.input[1]);
  if (!init) refuse_non_constant(node, "scales", node.input[1]);
  std::vector<float> scales = initializer_floats(*init);
  auto mode = ResizeMode::Nearest;
  for (const AttributeProto& attr : node.attribute) {
    if (attr.name != "mode") throw OnnxFormatError("Resize." + attr.name);
    mode = enum_of<ResizeMode>(attr, kModes, "Resize.mode: ");
    if (mode == ResizeMode::Cubic) throw OnnxFormatError("Resize.mode: cubic");
  }
  if (mode == ResizeMode::Nearest && std::any_of(scales.begin(), scales.end(), [](float s) { return s < 1.0f; })) {
    refuse_logged(node, "'Resize' of opset 10 in nearest mode by the scales [" + npu_utils::join_display(scales, ", ") +
                            "] cannot be accelerated yet: ONNX Runtime rounds a shrinking axis up, which the NPU's "
                            "Resize has no mode for; from opset 11 on, nearest_mode says how to round");
  }
  return resize_operators(a, op::Resize{a.input_index(0), {}, std::move(scales), a.output_index(0),
                                        ResizeCoordinateTransformationMode::Asymmetric, -0.75f, false, 0.0f, mode,
                                        ResizeNearestMode::Floor});
}

}  // namespace

std::vector<Operator> convert_resize(const ConvertArgs& a) {
  if (a.ctx.opset_version < 11) return convert_resize_10(a);
  const NodeProto& node = a.node;
  TensorIndex x = a.input_index(0);
  auto xs = a.ctx.convert_onnx_tensor(x).shape().sizes();
  TensorIndex y = a.output_index(0);
  if (node.input.size() < 2) throw OnnxFormatError("Resize: roi is necessary input, but does not exist.");
  std::vector<float> roi;
  if (const TensorProto* init = a.ctx.initializer(node.input[1])) roi = initializer_floats(*init);
  if (node.input.size() < 3) throw OnnxFormatError("Resize: scale is necessary input, but does not exist");
  std::vector<float> scales;
  if (const TensorProto* init = a.ctx.initializer(node.input[2])) {
    scales = initializer_floats(*init);
  } else if (present(node, 2) && !known_empty(a, a.input_index(2))) {
    // Scales computed by another node (a Constant node, a graph input) are valid ONNX; they are
    // known only when the model runs, so the node goes to ONNX Runtime.
    refuse_non_constant(node, "scales", node.input[2]);
  }
  if (!scales.empty()) {
    if (present(node, 3) && a.tensor(a.input_index(3)).shape().ndim() != 0) {
      throw OnnxFormatError("Resize: Only one of scales and sizes should be specified.");
    }
  } else {
    if (!present(node, 3) || a.tensor(a.input_index(3)).shape().ndim() == 0) {
      throw OnnxFormatError("Resize: Either scales or sizes MUST be specified.");
    }
    const TensorProto* init = a.ctx.initializer(node.input[3]);
    if (!init) refuse_non_constant(node, "sizes", node.input[3]);
    auto ys = a.ctx.convert_onnx_tensor(y).shape().sizes();
    auto sizes = initializer_int64s(*init);
    if (sizes.size() != ys.size()) {
      throw OnnxFormatError("Resize: sizes has " + std::to_string(sizes.size()) + " values for an output of rank " +
                            std::to_string(ys.size()));
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (sizes[i] < 0 || static_cast<std::uint64_t>(sizes[i]) != ys[i]) {
        throw OnnxFormatError("Resize: size(" + std::to_string(sizes[i]) + ") should be equal to output shape(" +
                              std::to_string(ys[i]) + ")");
      }
    }
    const std::size_t rank = std::min(xs.size(), ys.size());
    scales = resize_scales_from_sizes(std::span(ys).first(rank), std::span(xs).first(rank));
  }
  auto ctm = ResizeCoordinateTransformationMode::HalfPixel;
  float cubic_coeff_a = -0.75f, extrapolation_value = 0.0f;
  bool exclude_outside = false;
  auto mode = ResizeMode::Nearest;
  auto nearest = ResizeNearestMode::RoundPreferFloor;
  bool tf_half_pixel_for_nn = false;
  for (const AttributeProto& attr : node.attribute) {
    const std::string& n = attr.name;
    if (n == "mode") {
      mode = enum_of<ResizeMode>(attr, kModes, "Resize.mode: ");
    } else if (n == "coordinate_transformation_mode") {
      tf_half_pixel_for_nn = attr_text(attr) == kTfHalfPixelForNn;
      if (!tf_half_pixel_for_nn) {
        ctm = enum_of<ResizeCoordinateTransformationMode>(attr, kCoordinateModes,
                                                          "Resize.coordinate_transformation_mode: ");
      }
    } else if (n == "nearest_mode") {
      std::string v = attr_text(attr);
      nearest = v == "round_prefer_ceil" ? ResizeNearestMode::RoundPreferCeil
                : v == "floor"           ? ResizeNearestMode::Floor
                : v == "ceil"            ? ResizeNearestMode::Ceil
                                         : ResizeNearestMode::RoundPreferFloor;
    } else if (n == "cubic_coeff_a") {
      cubic_coeff_a = attr.f;
    } else if (n == "extrapolation_value") {
      extrapolation_value = attr.f;
    } else if (n == "exclude_outside") {
      exclude_outside = attr.i != 0;
    } else {
      OnnxFormatError unknown("Resize." + n);
      if (const char* advice = later_opset_advice(n)) unknown.add_suggestion(advice);
      throw unknown;
    }
  }
  if (tf_half_pixel_for_nn) {
    // ONNX Runtime computes it; neither the NPU nor the host executor has the mode.
    refuse_logged(node, coordinate_mode_refusal(kTfHalfPixelForNn));
  }
  if (roi.empty() && ctm == ResizeCoordinateTransformationMode::TfCropAndResize) {
    throw UncompilableOnnxNode::from_node(node, "Currently we support 'tf_crop_and_resize' Resize only with a constant 'roi'");
  }
  return resize_operators(a, op::Resize{x, roi, scales, y, ctm, cubic_coeff_a, exclude_outside, extrapolation_value,
                                        mode, nearest});
}

}  // namespace npu_ir
