// AveragePool, MaxPool and GlobalAveragePool: 2-dimensional poolings over NCHW inputs. The two
// windowed poolings share one reader of their attributes and one rule for the padding that makes
// the pooled size the output size shape inference recorded.
#include "converter.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace {

// What differs between the two windowed poolings where they read the same attributes.
struct PoolForm {
  std::string_view op;
  // The refusal of a list attribute of the wrong length.
  const char* not_2d_hint;
  // The label of the padding in the event before a too-small-input refusal (the system's own text).
  const char* pads_label;
  // AveragePool names a bad auto_pad by its byte list, MaxPool by its text.
  bool auto_pad_as_bytes;
  // Only MaxPool reads dilations.
  bool reads_dilations;
};

constexpr PoolForm kAveragePool{"AveragePool", "Currently we only support 2-dimensional AveragePool", "AveragePoo.pads",
                                true, false};
constexpr PoolForm kMaxPool{"MaxPool", "Currently we support only 2-dimensional MaxPool", "MaxPool.pads", false, true};

struct PoolAttributes {
  Padding padding = Padding::uniform(0);
  HeightWidth stride = HeightWidth::ones();
  HeightWidth dilation = HeightWidth::ones();
  HeightWidth kernel;
  std::string auto_pad = "NOTSET";
  bool ceil_mode = false;

  bool same() const { return auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER"; }
};

// A list attribute of `count` sizes: another count logs `label` and the list and refuses the node;
// a negative value is the integer-conversion error.
std::vector<std::uint64_t> pool_sizes(const NodeProto& node, const PoolForm& form, const AttributeProto& attr,
                                      std::size_t count, std::string_view label) {
  if (attr.ints.size() != count) {
    log_refusal_reason(std::string(label) + npu_utils::debug_string(attr.ints));
    throw UncompilableOnnxNode::from_node(node, form.not_2d_hint);
  }
  return to_sizes(attr.ints);
}

// Walks the attributes in the node's order (a later one of a name overrides an earlier one).
// `own(attr)` reads the op's own attributes and returns false for a name it does not know.
template <class Own>
PoolAttributes read_pool_attributes(const NodeProto& node, const PoolForm& form, Own&& own) {
  const std::string prefix = std::string(form.op) + ".";
  PoolAttributes p;
  std::optional<HeightWidth> kernel;
  for (const AttributeProto& attr : node.attribute) {
    const std::string& n = attr.name;
    if (n == "kernel_shape") {
      auto v = pool_sizes(node, form, attr, 2, prefix + "kernel_shape: ");
      kernel = HeightWidth{v[0], v[1]};
    } else if (n == "strides") {
      auto v = pool_sizes(node, form, attr, 2, prefix + "strides: ");
      p.stride = {v[0], v[1]};
    } else if (n == "dilations" && form.reads_dilations) {
      auto v = pool_sizes(node, form, attr, 2, prefix + "auto_dilations: ");
      p.dilation = {v[0], v[1]};
    } else if (n == "pads") {
      // ONNX order: the begin values of height and width, then their end values.
      auto v = pool_sizes(node, form, attr, 4, prefix + "pads: ");
      p.padding = Padding{v[0], v[1], v[2], v[3]};
    } else if (n == "auto_pad") {
      std::string s = attr_text(attr);
      if (s != "NOTSET" && s != "VALID" && s != "SAME_UPPER" && s != "SAME_LOWER") {
        throw OnnxFormatError(prefix + "auto_pad: " + (form.auto_pad_as_bytes ? npu_utils::debug_string(attr.s) : s));
      }
      p.auto_pad = std::move(s);
    } else if (n == "ceil_mode") {
      p.ceil_mode = attr.i != 0;
    } else if (!own(attr)) {
      throw OnnxFormatError(prefix + n);
    }
  }
  if (!kernel) throw OnnxFormatError(prefix + "kernel_shape: None");
  p.kernel = *kernel;
  // ONNX defines no window of zero size or step: such a model is malformed, whatever auto_pad
  // says, and no operator with a zero window may reach the graph.
  if (p.kernel.height == 0 || p.kernel.width == 0 || p.stride.height == 0 || p.stride.width == 0 ||
      p.dilation.height == 0 || p.dilation.width == 0) {
    throw OnnxFormatError(std::string(form.op) + ": kernel_shape" +
                          (form.reads_dilations ? ", strides and dilations" : " and strides") + " must be positive");
  }
  return p;
}

// The debug event before the refusal of a padded input smaller than the kernel ("NOTSET").
void log_small_padded_input(const PoolForm& form, const TensorShape& x, const PoolAttributes& p) {
  const std::string op(form.op);
  log_refusal_reason(op + ".X: " + x.to_string() + ", " + op + ".auto_pad: NOTSET, " + op + ".ceil_mode: " +
                     (p.ceil_mode ? "true" : "false") + "," + op + ".kernel_shape: " + p.kernel.to_string() + ", " +
                     form.pads_label + ": " + p.padding.to_string());
}

// SAME_UPPER / SAME_LOWER: the recorded output must be the input divided by the stride, rounded up.
void check_same_output(const PoolForm& form, std::uint64_t out, std::uint64_t in, std::uint64_t stride,
                       const char* which) {
  if (out == in / stride + (in % stride != 0)) return;
  const std::string w(which);
  throw OnnxFormatError(std::string(form.op) + ".output_" + w + "(" + std::to_string(out) +
                        ") should be equal to div_ceil(input_" + w + "(" + std::to_string(in) + "), stride." + w +
                        "(" + std::to_string(stride) + ")) when 'auto_pad' is SAME_UPPER/SAME_LOWER");
}

// Window positions along one axis of `padded` elements (0 when the dilated kernel does not fit).
std::uint64_t pooled_size(std::uint64_t padded, std::uint64_t kernel, std::uint64_t stride, std::uint64_t dilation) {
  std::uint64_t k = (kernel - 1) * dilation + 1;
  return padded >= k ? (padded - k) / stride + 1 : 0;
}

// Grows one axis's padding when the recorded output `out` is longer than the pooled size: the
// total padding is the smallest input that gives `out`, less the input; SAME_UPPER / SAME_LOWER
// split it (the extra one after / before), ceil mode extends the end. False when the output does
// not follow from the attributes.
bool grow_axis(const PoolAttributes& p, std::uint64_t out, std::uint64_t in, std::uint64_t kernel,
               std::uint64_t stride, std::uint64_t dilation, std::uint64_t& begin, std::uint64_t& end) {
  if (out <= pooled_size(in + begin + end, kernel, stride, dilation)) return true;
  std::uint64_t need = (out - 1) * stride + (kernel - 1) * dilation + 1;
  std::uint64_t total = need > in ? need - in : 0;
  if (p.auto_pad == "SAME_UPPER") {
    begin = total / 2;
    end = total - begin;
  } else if (p.auto_pad == "SAME_LOWER") {
    end = total / 2;
    begin = total - end;
  } else if (p.ceil_mode && total >= begin) {
    end = total - begin;
  } else {
    return false;
  }
  return true;
}

// The NPU's pooling operator is sized by its undilated window (the host computes the dilated
// one): a dilated MaxPool whose output that size does not give would fail the verification of
// every graph it is in, so it stays with ONNX Runtime.
void refuse_unsized_dilation(const NodeProto& node, const PoolAttributes& p, const TensorShape& x,
                             const TensorShape& y) {
  if (p.dilation == HeightWidth::ones() || y.ndim() != 4) return;
  const HeightWidth undilated{pooled_size(p.padding.top + x.sizes()[2] + p.padding.bottom, p.kernel.height,
                                          p.stride.height, 1),
                              pooled_size(p.padding.left + x.sizes()[3] + p.padding.right, p.kernel.width,
                                          p.stride.width, 1)};
  const HeightWidth declared{y.sizes()[2], y.sizes()[3]};
  if (undilated == declared) return;
  refuse_logged(node, "'MaxPool' with the dilation " + p.dilation.to_string() +
                            " cannot be accelerated yet: the NPU sizes a pooling by its undilated window, which gives " +
                            undilated.to_string() + " here where the output is " + declared.to_string());
}

}  // namespace

std::vector<Operator> convert_average_pool(const ConvertArgs& a) {
  const PoolForm& form = kAveragePool;
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  const TensorShape& x = a.tensor(in).shape();
  const TensorShape& y = a.tensor(out).shape();
  auto refuse = [&](const char* hint) -> std::vector<Operator> { throw UncompilableOnnxNode::from_node(a.node, hint); };
  if (x.ndim() != 4) {
    log_refusal_reason("AveragePool: " + x.to_string());
    return refuse(form.not_2d_hint);
  }
  bool count_include_pad = false;
  PoolAttributes p = read_pool_attributes(a.node, form, [&](const AttributeProto& attr) {
    if (attr.name != "count_include_pad") return false;
    count_include_pad = attr.i != 0;
    return true;
  });
  auto build = [&] {
    return a.one(op::AveragePool2d{in, out, p.padding, p.stride, p.kernel, npu_ir_common::unbounded_clip_range(),
                                   HeightWidth::ones()});
  };
  if (p.auto_pad != "NOTSET") {
    p.padding = Padding::uniform(0);
    if (p.auto_pad == "VALID") return build();
  }
  std::uint64_t H = x.sizes()[2], W = x.sizes()[3];
  if (y.is_dynamic() || y.ndim() != 4) return refuse(form.not_2d_hint);
  std::uint64_t oH = y.sizes()[2], oW = y.sizes()[3];
  if (p.padding.top + H + p.padding.bottom < p.kernel.height || p.padding.left + W + p.padding.right < p.kernel.width) {
    if (p.auto_pad == "NOTSET") log_small_padded_input(form, x, p);
    return refuse("The height or width of the padded input should not be less than that of kernel");
  }
  std::uint64_t eH = pooled_size(p.padding.top + H + p.padding.bottom, p.kernel.height, p.stride.height, 1);
  std::uint64_t eW = pooled_size(p.padding.left + W + p.padding.right, p.kernel.width, p.stride.width, 1);
  if (p.same()) {
    check_same_output(form, oH, H, p.stride.height, "height");
    check_same_output(form, oW, W, p.stride.width, "width");
  }
  if (!count_include_pad && (!p.padding.is_zero() || eW != oW || eH != oH)) {
    return refuse("Currently we support only AveragePool without padding when 'count_include_pad' is 0");
  }
  if (!grow_axis(p, oH, H, p.kernel.height, p.stride.height, 1, p.padding.top, p.padding.bottom) ||
      !grow_axis(p, oW, W, p.kernel.width, p.stride.width, 1, p.padding.left, p.padding.right)) {
    return refuse("Currently we support only AveragePool whose output size follows from its attributes");
  }
  return build();
}

std::vector<Operator> convert_max_pool(const ConvertArgs& a) {
  const PoolForm& form = kMaxPool;
  const NodeProto& node = a.node;
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  const TensorShape& x = a.tensor(in).shape();
  if (x.ndim() != 4) {
    log_refusal_reason("MaxPool: " + a.tensor(in).debug());
    throw UncompilableOnnxNode::from_node(node, "Currently we only support 2-dimensional MaxPool");
  }
  if (node.output.size() != 1) {
    log_refusal_reason("MaxPool: " + npu_utils::debug_string(node.output));
    throw UncompilableOnnxNode::from_node(node, "Currently we do not support outputting indices tensors from max pooling");
  }
  PoolAttributes p = read_pool_attributes(node, form, [&](const AttributeProto& attr) {
    if (attr.name != "storage_order") return false;
    if (attr.i != 0) {
      std::string v = std::to_string(attr.i);
      log_refusal_reason("MaxPool.storage_order: " + v);
      throw UncompilableOnnxNode::from_node_with(node, "Currently we support only row-major order but MaxPool.storage_order = " + v);
    }
    return true;
  });
  auto build = [&] {
    refuse_unsized_dilation(node, p, x, a.tensor(out).shape());
    return a.one(op::MaxPool2d{in, out, p.padding, p.stride, p.kernel, npu_ir_common::unbounded_clip_range(),
                               p.dilation, PadValue::Min});
  };
  if (p.auto_pad != "NOTSET") {
    p.padding = Padding::uniform(0);
    if (p.auto_pad == "VALID") return build();
  }
  std::uint64_t H = x.sizes()[2], W = x.sizes()[3];
  if (!p.same() &&
      (H + p.padding.top + p.padding.bottom < p.kernel.height || W + p.padding.left + p.padding.right < p.kernel.width)) {
    log_small_padded_input(form, x, p);
    throw UncompilableOnnxNode::from_node(node, "The height or width of the padded input should not be less than that of kernel");
  }
  auto y = a.tensor(out).shape().sizes();
  if (y.size() != 4) throw OnnxFormatError("MaxPool: output rank " + std::to_string(y.size()) + " is not 4");
  if (p.same()) {
    check_same_output(form, y[2], H, p.stride.height, "height");
    check_same_output(form, y[3], W, p.stride.width, "width");
  }
  auto grow = [&](std::uint64_t o, std::uint64_t in_size, std::uint64_t k, std::uint64_t s, std::uint64_t d,
                  std::uint64_t& begin, std::uint64_t& end) {
    if (!grow_axis(p, o, in_size, k, s, d, begin, end)) {
      throw OnnxFormatError("MaxPool: output size " + std::to_string(o) + " does not follow from the attributes");
    }
  };
  grow(y[2], H, p.kernel.height, p.stride.height, p.dilation.height, p.padding.top, p.padding.bottom);
  grow(y[3], W, p.kernel.width, p.stride.width, p.dilation.width, p.padding.left, p.padding.right);
  return build();
}

std::vector<Operator> convert_global_average_pool(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  auto s = a.tensor(in).shape().sizes();
  if (s.size() != 4) refuse_logged(a.node, "GlobalAveragePool with an input of rank != 4 is not accelerated");
  TensorIndex out = a.output_index(0);
  return a.one(op::AveragePool2d{in, out, Padding::uniform(0), HeightWidth::ones(), HeightWidth{s[2], s[3]},
                                 npu_ir_common::unbounded_clip_range(), HeightWidth::ones()});
}

}  // namespace npu_ir
