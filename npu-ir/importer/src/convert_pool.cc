// MaxPool and GlobalAveragePool: 2-dimensional poolings over NCHW inputs.
#include "convert_families.h"
#include "npu_utils/text.h"

namespace npu_ir {

// Turns pooling nodes on rank-4 inputs into a single pooling operator with explicit padding. The
// global average becomes an ordinary average pool whose kernel is the input's whole height and
// width (sizes 2 and 3), without padding. Max pooling first reads all attributes, then settles the
// padding from auto_pad, the explicit pads and the output size recorded in the model, and builds
// the operator last. A node that is valid but unsupported is refused with UncompilableOnnxNode,
// while attributes that are unknown or contradict the shapes raise OnnxFormatError.
std::vector<Operator> convert_global_average_pool(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  auto s = a.tensor(in).shape().sizes();
  if (s.size() != 4) refuse_logged(a.node, "GlobalAveragePool with an input of rank != 4 is not accelerated");
  TensorIndex out = a.output_index(0);
  return a.one(op::AveragePool2d{in, out, Padding::uniform(0), HeightWidth::ones(), HeightWidth{s[2], s[3]},
                                 npu_ir_common::unbounded_clip_range(), HeightWidth::ones()});
}

std::vector<Operator> convert_max_pool(const ConvertArgs& a) {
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
  Padding pad = Padding::uniform(0);
  HeightWidth stride = HeightWidth::ones(), dilation = HeightWidth::ones();
  std::optional<HeightWidth> kernel;
  bool ceil_mode = false;
  std::string auto_pad = "NOTSET";
  // Checks the length before the caller indexes the list; to_sizes then rejects negative entries.
  auto list = [&](const AttributeProto& attr, std::size_t n, const char* label) {
    if (attr.ints.size() != n) {
      log_refusal_reason(std::string(label) + npu_utils::debug_string(attr.ints));
      throw UncompilableOnnxNode::from_node(node, "Currently we support only 2-dimensional MaxPool");
    }
    return to_sizes(attr.ints);
  };
  // Attributes may come in any order, so this loop only records them. Choices that depend on
  // several, such as auto_pad overriding pads, wait until it has ended.
  for (const AttributeProto& attr : node.attribute) {
    const std::string& n = attr.name;
    if (n == "kernel_shape") {
      auto v = list(attr, 2, "MaxPool.kernel_shape: ");
      kernel = HeightWidth{v[0], v[1]};
    } else if (n == "strides") {
      auto v = list(attr, 2, "MaxPool.strides: ");
      stride = {v[0], v[1]};
    } else if (n == "dilations") {
      auto v = list(attr, 2, "MaxPool.auto_dilations: ");
      dilation = {v[0], v[1]};
    } else if (n == "pads") {
      auto v = list(attr, 4, "MaxPool.pads: ");
      // ONNX lists both begins before both ends, so the four values are top, left, bottom, right.
      pad = Padding{v[0], v[1], v[2], v[3]};
    } else if (n == "auto_pad") {
      std::string s = attr_text(attr);
      if (s != "NOTSET" && s != "VALID" && s != "SAME_UPPER" && s != "SAME_LOWER") {
        throw OnnxFormatError("MaxPool.auto_pad: " + s);
      }
      auto_pad = s;
    } else if (n == "storage_order") {
      if (attr.i != 0) {
        std::string v = std::to_string(attr.i);
        log_refusal_reason("MaxPool.storage_order: " + v);
        throw UncompilableOnnxNode::from_node_with(node, "Currently we support only row-major order but MaxPool.storage_order = " + v);
      }
    } else if (n == "ceil_mode") {
      ceil_mode = attr.i != 0;
    } else {
      throw OnnxFormatError("MaxPool." + n);
    }
  }
  if (!kernel) throw OnnxFormatError("MaxPool.kernel_shape: None");
  // Captures by reference, so the operator gets the padding as it stands when build is called,
  // including what grow adds later.
  auto build = [&] {
    return a.one(op::MaxPool2d{in, out, pad, stride, *kernel, npu_ir_common::unbounded_clip_range(), dilation,
                               PadValue::Min});
  };
  // VALID means no padding, so explicit pads are dropped and the output size is not compared with
  // the attributes.
  if (auto_pad == "VALID") {
    pad = Padding::uniform(0);
    return build();
  }
  // Window arithmetic needs positive sizes; such a model is inconsistent.
  if (kernel->height == 0 || kernel->width == 0 || stride.height == 0 || stride.width == 0 || dilation.height == 0 ||
      dilation.width == 0) {
    throw OnnxFormatError("MaxPool: kernel_shape, strides and dilations must be positive");
  }
  bool same = auto_pad != "NOTSET";
  // Explicit pads are dropped for the SAME modes too; grow then works out the whole padding from
  // zero.
  if (same) pad = Padding::uniform(0);
  std::uint64_t H = x.sizes()[2], W = x.sizes()[3];
  // Skipped for the SAME modes, whose padding is not known yet. The kernel counts undilated here:
  // height 2 with kernel 3 is refused without pads, but passes with one row on each side (4 >= 3).
  if (!same && (H + pad.top + pad.bottom < kernel->height || W + pad.left + pad.right < kernel->width)) {
    log_refusal_reason("MaxPool.X: " + x.to_string() + ", MaxPool.auto_pad: NOTSET, MaxPool.ceil_mode: " +
                       (ceil_mode ? "true" : "false") + ",MaxPool.kernel_shape: " + kernel->to_string() +
                       ", MaxPool.pads: " + pad.to_string());
    throw UncompilableOnnxNode::from_node(node, "The height or width of the padded input should not be less than that of kernel");
  }
  auto y = a.tensor(out).shape().sizes();
  if (y.size() != 4) throw OnnxFormatError("MaxPool: output rank " + std::to_string(y.size()) + " is not 4");
  if (same) {
    auto check = [&](std::uint64_t o, std::uint64_t i, std::uint64_t s, const char* what, const char* in_name,
                     const char* stride_name) {
      // Rounds the division up without the overflow that adding s - 1 first could cause: input 7
      // with stride 2 gives 3 + 1 = 4.
      if (o != i / s + (i % s != 0)) {
        throw OnnxFormatError(std::string("MaxPool.output_") + what + "(" + std::to_string(o) +
                              ") should be equal to div_ceil(" + in_name + "(" + std::to_string(i) + "), " +
                              stride_name + "(" + std::to_string(s) + ")) when 'auto_pad' is SAME_UPPER/SAME_LOWER");
      }
    };
    check(y[2], H, stride.height, "height", "input_height", "stride.height");
    check(y[3], W, stride.width, "width", "input_width", "stride.width");
  }
  // Grows one axis's padding until the pooled size is the recorded output size.
  auto grow = [&](std::uint64_t o, std::uint64_t in_size, std::uint64_t k, std::uint64_t s, std::uint64_t d,
                  std::uint64_t& begin, std::uint64_t& end) {
    // The span of the dilated kernel: 3 taps at dilation 2 cover 5 positions. Since k is at least
    // 1 here, k - 1 cannot wrap.
    std::uint64_t kd = (k - 1) * d + 1;
    std::uint64_t padded = in_size + begin + end;
    // Rounded down: size 6, kernel 3 and stride 2 give (6 - 3) / 2 + 1 = 2. The comparison keeps
    // the unsigned subtraction from wrapping when the window does not fit.
    std::uint64_t pooled = padded >= kd ? (padded - kd) / s + 1 : 0;
    // The padding already suffices. An output size of 0 also leaves here, so o - 1 below cannot
    // wrap.
    if (o <= pooled) return;
    // The first argument is the padded size that yields exactly o windows. If 3 are recorded in
    // the example above, it is (3 - 1) * 2 + 3 = 7, one more than the input.
    if (!grow_pool_padding((o - 1) * s + kd, in_size, auto_pad, ceil_mode, begin, end)) {
      throw OnnxFormatError("MaxPool: output size " + std::to_string(o) + " does not follow from the attributes");
    }
  };
  // Both calls write into pad through references, so they must come before build.
  grow(y[2], H, kernel->height, stride.height, dilation.height, pad.top, pad.bottom);
  grow(y[3], W, kernel->width, stride.width, dilation.width, pad.left, pad.right);
  return build();
}

}  // namespace npu_ir
