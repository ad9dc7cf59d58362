// Conv, QLinearConv and ConvTranspose: attribute reading, padding rules, operands with a
// generated bias, and the 2-D and N-d operators.
#include <cstring>
#include <optional>
#include <span>

#include "converter.h"
#include "npu_ir/host_params.h"
#include "npu_ir/onnx_operands.h"
#include "npu_ir_common/shape.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace {

using npu_ir_common::ElementType;

// The attributes of a convolution node, one entry per spatial axis.
struct ConvAttrs {
  std::vector<GeneralPadding> pads;
  std::vector<std::uint64_t> strides;
  std::vector<std::uint64_t> dilations;
  std::vector<std::uint64_t> output_padding;
  std::optional<std::vector<std::uint64_t>> output_shape;
  std::int64_t group = 1;
  std::string auto_pad = "NOTSET";
};

bool is_qlinear(const NodeProto& node) { return node.op_type == "QLinearConv"; }

// Position of the weight among the node's inputs.
std::size_t filter_position(const NodeProto& node) { return is_qlinear(node) ? 3 : 1; }

// Reads the attributes; `t` is the spatial rank, `two_d` selects the fixed list lengths.
ConvAttrs read_conv_attrs(const ConvertArgs& a, std::size_t t, bool two_d, bool transpose) {
  const NodeProto& node = a.node;
  ConvAttrs c;
  c.pads.assign(t, GeneralPadding{0, 0});
  c.strides.assign(t, 1);
  c.dilations.assign(t, 1);
  c.output_padding.assign(t, 0);
  const std::string only_2d = transpose ? "Currently we support only 2-dimensional ConvTranspose"
                                        : "Currently we support only 2-dimensional Conv";
  // A list attribute of the expected length (2-D) or of one value per spatial axis (N-d).
  auto list = [&](const AttributeProto& attr, std::size_t count_2d) {
    if (two_d && attr.ints.size() != count_2d) {
      log_refusal_reason(node.op_type + "." + attr.name + ": " + npu_utils::debug_string(attr.ints));
      throw UncompilableOnnxNode::from_node_with(node, only_2d);
    }
    std::size_t expected = count_2d == 4 ? 2 * t : t;
    if (!two_d && attr.ints.size() != expected) {
      throw OnnxFormatError(node.op_type + "." + attr.name + ": " + npu_utils::debug_string(attr.ints));
    }
    return to_sizes(attr.ints);
  };
  for (const AttributeProto& attr : node.attribute) {
    const std::string& n = attr.name;
    if (n == "pads") {
      list(attr, 4);
      c.pads = pads_to_pairs(attr.ints);
    } else if (n == "strides") {
      c.strides = list(attr, 2);
    } else if (n == "dilations") {
      c.dilations = list(attr, 2);
    } else if (n == "group") {
      if (transpose && attr.i < 0) throw_integer_conversion();
      c.group = attr.i;
    } else if (n == "auto_pad") {
      std::string s = attr_text(attr);
      if (transpose) {
        if (s != "NOTSET") {
          log_refusal_reason(node.op_type + ".auto_pad: " + npu_utils::debug_string(attr.s));
          throw UncompilableOnnxNode::from_node(node, "Currently we support only ConvTranspose whose 'auto_pad' is NOTSET");
        }
      } else if (s != "NOTSET" && s != "VALID" && s != "SAME_UPPER" && s != "SAME_LOWER") {
        throw OnnxFormatError(std::string(two_d ? "Conv2d" : "Conv") + ".auto_pad: " + s);
      }
      c.auto_pad = s;
    } else if (n == "kernel_shape") {
      // The kernel size is the weight's.
    } else if (transpose && n == "output_padding") {
      c.output_padding = list(attr, 2);
    } else if (transpose && n == "output_shape") {
      c.output_shape = list(attr, 2);
    } else {
      throw OnnxFormatError(node.op_type + "." + n);
    }
  }
  // A zero stride or dilation has no window arithmetic; the model is inconsistent.
  for (std::uint64_t s : c.strides) {
    if (s == 0) throw OnnxFormatError(node.op_type + ".strides: " + npu_utils::debug_string(c.strides));
  }
  for (std::uint64_t d : c.dilations) {
    if (d == 0) throw OnnxFormatError(node.op_type + ".dilations: " + npu_utils::debug_string(c.dilations));
  }
  return c;
}

// The first-generation dilation limit of the 2-D converters.
void check_dilation_limit(const NodeProto& node, const ConvAttrs& c) {
  if (!global_is_ostrel()) return;
  if (c.dilations[0] > 12 || c.dilations[1] > 12) {
    HeightWidth d{c.dilations[0], c.dilations[1]};
    refuse_logged(node, "The dilation " + d.to_string() + " is not supported for " + global_architecture_name());
  }
}

std::uint64_t dilated(std::uint64_t kernel, std::uint64_t dilation) { return (kernel - 1) * dilation + 1; }

// The sizes of a tensor; the weight must have an axis for every spatial axis of the input.
std::vector<std::uint64_t> spatial_sizes_of(const NodeProto& node, const Tensor& t, std::size_t spatial) {
  std::vector<std::uint64_t> s = t.shape().sizes();
  if (s.size() < spatial + 2) {
    throw OnnxFormatError(node.op_type + ": tensor shape " + npu_utils::debug_string(s) + " has fewer than " +
                          std::to_string(spatial + 2) + " axes");
  }
  return s;
}

// Settles the padding of Conv / QLinearConv from auto_pad and the sizes (2-D texts when `two_d`).
void resolve_conv_padding(const ConvertArgs& a, ConvAttrs& c, std::size_t t, bool two_d) {
  if (c.auto_pad == "VALID") {
    c.pads.assign(t, GeneralPadding{0, 0});
    return;
  }
  const NodeProto& node = a.node;
  auto x = spatial_sizes_of(node, a.tensor(a.input_index(0)), t);
  auto w = spatial_sizes_of(node, a.tensor(a.input_index(filter_position(node))), t);
  if (c.auto_pad == "NOTSET") {
    for (std::size_t i = 0; i < t; ++i) {
      std::uint64_t in = x[i + 2], k = w[i + 2], b = c.pads[i].begin, e = c.pads[i].end;
      if (in + b + e >= k) continue;
      if (two_d) {
        bool h = i == 0;
        throw OnnxFormatError("when Conv2d.auto_pad is NOTSET, input " + std::string(h ? "height(" : "width(") +
                              std::to_string(in) + ") + padding." + (h ? "top(" : "left(") + std::to_string(b) +
                              ") + padding." + (h ? "bottom(" : "right(") + std::to_string(e) +
                              ") should be greater than or equal to kernel " + (h ? "height(" : "width(") +
                              std::to_string(k) + ")");
      }
      throw OnnxFormatError("when Conv.auto_pad is NOTSET, " + std::to_string(i) + "th input size(" +
                            std::to_string(in) + ") + padding.begin(" + std::to_string(b) + ") + padding.end(" +
                            std::to_string(e) + ") should be greater than or equal to corresponding kernel size(" +
                            std::to_string(k) + ")");
    }
    return;
  }
  // SAME_UPPER / SAME_LOWER.
  auto y = spatial_sizes_of(node, a.tensor(a.output_index(0)), t);
  c.pads.assign(t, GeneralPadding{0, 0});
  for (std::size_t i = 0; i < t; ++i) {
    std::uint64_t in = x[i + 2], out = y[i + 2], k = w[i + 2], s = c.strides[i], d = c.dilations[i];
    if (out != in / s + (in % s != 0)) {
      throw OnnxFormatError(std::string(two_d ? "Conv2d" : "Conv") + ".output_size(" + std::to_string(out) +
                            ") should be equal to div_ceil(input_size(" + std::to_string(in) + "), stride(" +
                            std::to_string(s) + ")) when 'auto_pad' is SAME_UPPER/SAME_LOWER");
    }
    std::uint64_t kd = dilated(k, d);
    if (in >= kd && (in - kd) / s + 1 >= out) continue;
    std::uint64_t need = (out - 1) * s + kd;
    std::uint64_t total = need > in ? need - in : 0;
    if (c.auto_pad == "SAME_UPPER") c.pads[i] = {total / 2, total - total / 2};
    else c.pads[i] = {total - total / 2, total / 2};
  }
}

// Folds output_padding / output_shape into the padding of a ConvTranspose. The operator has no
// output padding: the rows it adds at the end come off the end padding, whether the model gave
// the padding or output_shape fixed it (where output_shape's total already counts them).
void resolve_transpose_padding(const ConvertArgs& a, ConvAttrs& c, std::size_t t, bool two_d) {
  const NodeProto& node = a.node;
  std::string fixed_by;
  if (c.output_shape) {
    auto x = spatial_sizes_of(node, a.tensor(a.input_index(0)), t);
    auto w = spatial_sizes_of(node, a.tensor(a.input_index(1)), t);
    x.resize(t + 2);
    try {
      c.pads = conv_transpose_pads_from_output_shape(x, w, c.strides, c.dilations, c.output_padding, *c.output_shape);
    } catch (const npu::Error& e) {
      // An output larger than the transposed convolution produces needs negative padding.
      refuse_logged(node, e.what());
    }
    fixed_by = " (the padding that output_shape " + npu_utils::debug_string(*c.output_shape) + " leaves)";
  }
  for (std::size_t i = 0; i < t; ++i) {
    std::uint64_t op = c.output_padding[i];
    if (c.pads[i].end >= op) {
      c.pads[i].end -= op;
      continue;
    }
    // A valid model whose output padding exceeds the end padding has no operator form here.
    if (two_d) {
      bool h = i == 0;
      refuse_logged(node, std::string("Conv2dTranspose: padding.") + (h ? "bottom(" : "right(") +
                            std::to_string(c.pads[i].end) + ") should be greater than or equal to output_padding." +
                            (h ? "height(" : "width(") + std::to_string(op) + ")" + fixed_by);
    }
    refuse_logged(node, "ConvTranspose: padding.end(" + std::to_string(c.pads[i].end) +
                          ") should be greater than or equal to output_padding(" + std::to_string(op) + ")" + fixed_by);
  }
}

// The input, weight and bias of a convolution, with a generated zero bias when the node has none.
struct ConvOperands {
  TensorIndex input;
  TensorIndex filter;
  TensorIndex bias;
  std::vector<Operator> operators;
};

// The size of dimension `dim` of a name's described static shape (refusal when it has none).
std::uint64_t static_dim(const ConvertArgs& a, const std::string& name, std::size_t dim) {
  const TensorShapeProto* shape = a.ctx.static_shape_of(name);
  if (!shape) refuse_logged(a.node, "The static shape of tensor " + name + " has to be provided");
  if (dim >= shape->dim.size()) {
    throw OnnxFormatError(a.node.op_type + ": tensor " + name + " has no dimension " + std::to_string(dim));
  }
  const auto& v = shape->dim[dim].value;
  if (!v || v->index() != 0) {
    refuse_logged(a.node, "The static shape of tensor " + name + " contains an unsupported dimension value: " +
                              dimension_value_debug(v));
  }
  return to_size(std::get<0>(*v));
}

// The first scale stored for a name; a quantized model always records one.
double first_scale(const ConvertArgs& a, const std::string& name) {
  const auto* list = a.ctx.quantization_parameters_of(name);
  if (!list || list->empty()) throw OnnxImportError("tensor '" + name + "' has no quantization parameters");
  return (*list)[0].scale;
}

std::vector<double> scales_times(const ConvertArgs& a, const std::string& weight, double s_x) {
  const auto* list = a.ctx.quantization_parameters_of(weight);
  if (!list || list->empty()) throw OnnxImportError("tensor '" + weight + "' has no quantization parameters");
  return derive_bias_scales(*list, s_x);
}

// A [n] tensor of Float32 or zero-point-0 Int32 zeros (four zero bytes each), or without data.
Tensor zero_tensor(std::uint64_t n, ElementType et, bool with_data) {
  std::vector<std::uint64_t> sizes{n};
  Tensor t = Tensor::create(TensorShape::unlabeled_from_sizes(sizes), std::move(et),
                            with_data ? npu_ir_common::Buffer::allocate(4 * n) : npu_ir_common::Buffer());
  t.set_source(npu_ir_common::TensorSource::none());
  return t;
}

ConvOperands resolve_conv_operands(const ConvertArgs& a) {
  const NodeProto& node = a.node;
  bool q = is_qlinear(node);
  ConvOperands r;
  r.input = a.input_index(0);
  r.filter = a.input_index(filter_position(node));
  if (!q) a.output_index(0);
  std::size_t bias_pos = q ? 8 : 2;
  if (node.input.size() > bias_pos) {
    r.bias = a.input_index(bias_pos);
    return r;
  }
  const std::string& filter_name = node.input[filter_position(node)];
  std::uint64_t c_out = q ? static_dim(a, filter_name, 0) : static_dim(a, a.output(0), 1);
  r.operators.reserve(2);
  if (q) {
    auto scales = scales_times(a, filter_name, first_scale(a, node.input[0]));
    ElementType et = scales.size() == 1 ? ElementType::new_int32(scales[0])
                                        : ElementType::new_int32_per_axis(scales, AxisIndex(0));
    r.bias = push_tensor(zero_tensor(c_out, std::move(et), true), a.tensors);
    return r;
  }
  const NodeProto* px = a.ctx.producer(node.input[0]);
  const NodeProto* pw = a.ctx.producer(filter_name);
  if (px && pw && px->op_type == "DequantizeLinear" && pw->op_type == "DequantizeLinear" && !px->input.empty() &&
      !pw->input.empty()) {
    a.ctx.find_tensor_value_info(px->input[0]);
    double s_x = first_scale(a, px->input[0]);
    a.ctx.find_tensor_value_info(pw->input[0]);
    auto scales = scales_times(a, pw->input[0], s_x);
    ElementType et = ElementType::new_int32_per_axis(scales, AxisIndex(0));
    TensorIndex qi = push_tensor(zero_tensor(c_out, std::move(et), true), a.tensors);
    TensorIndex fi = push_tensor(zero_tensor(c_out, ElementType::float32(), false), a.tensors);
    r.bias = fi;
    r.operators.emplace_back(std::string(), op::Dequantize{qi, fi});
    return r;
  }
  r.bias = push_tensor(zero_tensor(c_out, ElementType::float32(), true), a.tensors);
  return r;
}

// The spatial rank of input 0 (at least one spatial axis).
std::size_t spatial_rank(const ConvertArgs& a) {
  std::uint64_t r = a.tensor(a.input_index(0)).shape().ndim();
  if (r < 3) {
    throw OnnxFormatError(a.node.op_type + ": input rank " + std::to_string(r) + " has no spatial axis");
  }
  return r - 2;
}

Padding padding_2d(const ConvAttrs& c) { return Padding{c.pads[0].begin, c.pads[1].begin, c.pads[0].end, c.pads[1].end}; }
HeightWidth pair_2d(const std::vector<std::uint64_t>& v) { return HeightWidth{v[0], v[1]}; }

std::vector<Operator> finish(const ConvertArgs& a, ConvOperands r, OperatorOption option) {
  r.operators.emplace_back(a.output(0), std::move(option));
  return std::move(r.operators);
}

// A ConvTranspose weight lies as ONNX stores it, [C_in, C_out / group, KH, KW]; the operator reads
// its filter as a convolution's, Batch every output channel and Channel one group's inputs, which
// for one group is the same array. With more groups a new weight [C_in / group, C_out, KH, KW]
// holds output channel g * Cog + o's taps of input channel c of group g at [c, g * Cog + o]; a
// weight without data here (computed, or quantized by a DequantizeLinear) is left to ONNX Runtime.
TensorIndex regroup_transpose_weight(const ConvertArgs& a, TensorIndex weight, std::uint64_t groups) {
  if (groups == 1) return weight;
  const Tensor w = a.tensor(weight);
  const std::vector<std::uint64_t> d = w.shape().sizes();
  if (!w.has_data() || d.size() != 4 || d[0] % groups != 0 || w.element_type().is_quantized())
    throw UncompilableOnnxNode::from_node(a.node, "a grouped ConvTranspose needs a float constant weight");
  const std::uint64_t cig = d[0] / groups, cog = d[1], taps = d[2] * d[3];
  const std::uint64_t count = d[0] * cog * taps;
  const std::span<const std::uint8_t> src = w.buffer().as_bytes();
  if (count == 0 || src.size() % count != 0)
    throw UncompilableOnnxNode::from_node(a.node, "a grouped ConvTranspose needs a float constant weight");
  const std::uint64_t es = src.size() / count;
  std::vector<std::uint8_t> bytes(src.size());
  std::uint8_t* out = bytes.data();
  for (std::uint64_t c = 0; c < cig; ++c)
    for (std::uint64_t g = 0; g < groups; ++g)
      for (std::uint64_t o = 0; o < cog; ++o, out += taps * es)
        std::memcpy(out, src.data() + ((g * cig + c) * cog + o) * taps * es, taps * es);
  Tensor regrouped = w;
  const std::uint64_t sizes[] = {cig, groups * cog, d[2], d[3]};
  regrouped.set_shape(npu_ir_common::TensorShape::unlabeled_from_sizes(sizes));
  regrouped.set_bytes(std::move(bytes));
  a.tensors.push_back(std::move(regrouped));
  return TensorIndex(a.tensors.size() - 1);
}

}  // namespace

std::vector<Operator> convert_conv2d(const ConvertArgs& a) {
  ConvAttrs c = read_conv_attrs(a, 2, true, false);
  check_dilation_limit(a.node, c);
  resolve_conv_padding(a, c, 2, true);
  ConvOperands r = resolve_conv_operands(a);
  std::uint64_t c_in = a.tensor(r.input).shape().sizes().at(1);
  auto w = a.tensor(r.filter).shape().sizes();
  if (w.empty()) throw OnnxFormatError(a.node.op_type + ": the weight has no axes");
  TensorIndex out = a.output_index(0);
  auto clip = npu_ir_common::unbounded_clip_range();
  if (c.group >= 0 && static_cast<std::uint64_t>(c.group) == c_in && c_in == w[0]) {
    return finish(a, std::move(r), op::DepthwiseConv2d{r.input, r.filter, r.bias, out, padding_2d(c),
                                                       pair_2d(c.strides), pair_2d(c.dilations), clip});
  }
  std::uint64_t groups = to_size(c.group);
  if (groups == 0) throw OnnxFormatError(a.node.op_type + ".group: 0");
  return finish(a, std::move(r), op::Conv2d{r.input, r.filter, r.bias, out, padding_2d(c), pair_2d(c.strides),
                                            pair_2d(c.dilations), clip, groups});
}

std::vector<Operator> convert_conv_nd(const ConvertArgs& a) {
  std::size_t t = spatial_rank(a);
  if (t != 1 && !npu_config::is_vantorin(global_architecture())) require_vantorin(a.node);
  // The second generation takes the general form, but the quantization makes 8-bit weights and
  // 32-bit biases for the 1-D and 2-D forms only: the general one would keep float weights beside
  // 8-bit codes, which the verification refuses, so the node stays with ONNX Runtime.
  if (t > 2) {
    refuse_logged(a.node, "'Conv' over a " + std::to_string(t) +
                              "-D input cannot be accelerated yet: only over 1-D (N, C, W) and 2-D (N, C, H, W) inputs");
  }
  ConvAttrs c = read_conv_attrs(a, t, false, false);
  resolve_conv_padding(a, c, t, false);
  ConvOperands r = resolve_conv_operands(a);
  TensorIndex out = a.output_index(0);
  std::uint64_t groups = to_size(c.group);
  if (groups == 0) throw OnnxFormatError(a.node.op_type + ".group: 0");
  return finish(a, std::move(r), op::Conv{r.input, r.filter, r.bias, out, c.pads, c.strides, c.dilations,
                                          npu_ir_common::unbounded_clip_range(), groups});
}

std::vector<Operator> convert_conv_transpose2d(const ConvertArgs& a) {
  ConvAttrs c = read_conv_attrs(a, 2, true, true);
  resolve_transpose_padding(a, c, 2, true);
  check_dilation_limit(a.node, c);
  // The NPU takes such a dilation, but the host model does not compute it, so no run of the
  // placed graph could: the node stays with ONNX Runtime.
  if (const HeightWidth d = pair_2d(c.dilations); !host_computes_transpose_dilation(d))
    refuse_logged(a.node, "'ConvTranspose' with the dilation " + d.to_string() +
                              " cannot be accelerated yet: only with dilation 1");
  ConvOperands r = resolve_conv_operands(a);
  TensorIndex out = a.output_index(0);
  if (c.group == 0) throw OnnxFormatError(a.node.op_type + ".group: 0");
  r.filter = regroup_transpose_weight(a, r.filter, static_cast<std::uint64_t>(c.group));
  return finish(a, std::move(r), op::Conv2dTranspose{r.input, r.filter, r.bias, out, padding_2d(c), pair_2d(c.strides),
                                                     pair_2d(c.dilations), npu_ir_common::unbounded_clip_range(),
                                                     static_cast<std::uint64_t>(c.group)});
}

std::vector<Operator> convert_conv_transpose_nd(const ConvertArgs& a) {
  require_vantorin(a.node);
  std::size_t t = spatial_rank(a);
  ConvAttrs c = read_conv_attrs(a, t, false, true);
  resolve_transpose_padding(a, c, t, false);
  // The second generation takes the general form, but the host model does not compute it, so no
  // run of the placed graph could: the node stays with ONNX Runtime.
  if (!host_computes_transpose_axes(t))
    refuse_logged(a.node, "'ConvTranspose' over a " + std::to_string(t) +
                              "-D input cannot be accelerated yet: only over 2-D (N, C, H, W) inputs");
  ConvOperands r = resolve_conv_operands(a);
  TensorIndex out = a.output_index(0);
  if (c.group == 0) throw OnnxFormatError(a.node.op_type + ".group: 0");
  return finish(a, std::move(r), op::ConvTranspose{r.input, r.filter, r.bias, out, c.pads, c.strides, c.dilations,
                                                   npu_ir_common::unbounded_clip_range(),
                                                   static_cast<std::uint64_t>(c.group)});
}

std::vector<Operator> convert_conv(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  // Scales and zero points computed by other nodes are valid ONNX, but the quantized types need
  // them now: such a node runs on the host.
  if (is_qlinear(a.node) && a.node.input.size() >= 4 && !a.node.output.empty()) {
    refuse_computed_quantization(a, {{a.node.input[0], 1, 2}, {a.node.input[3], 4, 5}, {a.node.output[0], 6, 7}});
    refuse_mixed_code_kinds(a, 3);
  }
  return a.tensor(in).shape().ndim() == 4 ? convert_conv2d(a) : convert_conv_nd(a);
}

std::vector<Operator> convert_conv_transpose(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  return a.tensor(in).shape().ndim() == 4 ? convert_conv_transpose2d(a) : convert_conv_transpose_nd(a);
}

}  // namespace npu_ir
