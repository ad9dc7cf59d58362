// AveragePool: 2-dimensional pooling with its padding resolved from pads, auto_pad and ceil_mode.
#include "../converter.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace {

// Shared by each refusal about shape: an attribute list of the wrong length, an input that is not
// rank 4, and an output that is dynamic or not rank 4.
constexpr const char* kOnly2d = "Currently we only support 2-dimensional AveragePool";

// Window positions along one axis and the remainder: ((input - k) / stride + 1, (input - k) % stride).
std::pair<std::uint64_t, std::uint64_t> conv_output_size(std::uint64_t input, std::uint64_t kernel,
                                                         std::uint64_t stride) {
  // Unsigned arithmetic, so the caller must ensure input >= kernel and a non-zero stride. Input 8,
  // kernel 3, stride 2 gives 3 positions with remainder 1.
  return {(input - kernel) / stride + 1, (input - kernel) % stride};
}

// The smallest input size that gives `output` positions.
std::uint64_t conv_input_size_min(std::uint64_t output, std::uint64_t kernel, std::uint64_t stride) {
  // Needs output >= 1, or the subtraction wraps. Three positions of kernel 3 at stride 2 need 7
  // elements.
  return (output - 1) * stride + kernel;
}

// A list attribute of `count` non-negative sizes; other counts refuse the node.
std::vector<std::uint64_t> sizes_of(const ConvertArgs& a, const AttributeProto& attr, std::size_t count) {
  // A wrong count, such as a 1-D kernel_shape of [3], refuses the node, while a negative value
  // below raises the integer-conversion error.
  if (attr.ints.size() != count) {
    log_refusal_reason("AveragePool." + attr.name + ": " + npu_utils::debug_string(attr.ints));
    throw UncompilableOnnxNode::from_node(a.node, kOnly2d);
  }
  std::vector<std::uint64_t> out;
  for (std::int64_t v : attr.ints) {
    if (v < 0) throw_integer_conversion();
    out.push_back(static_cast<std::uint64_t>(v));
  }
  return out;
}

}  // namespace

// Reads the attributes, compares the output size they give with the recorded one, and grows the
// padding where the recorded output is larger.
std::vector<Operator> convert_average_pool(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  const TensorShape& x = a.tensor(in).shape();
  const TensorShape& y = a.tensor(out).shape();
  if (x.ndim() != 4) {
    log_refusal_reason("AveragePool: " + x.to_string());
    throw UncompilableOnnxNode::from_node(a.node, kOnly2d);
  }
  Padding padding = Padding::uniform(0);
  HeightWidth stride{1, 1};
  std::optional<HeightWidth> kernel;
  bool ceil_mode = false;
  bool count_include_pad = false;
  std::string auto_pad = "NOTSET";
  if (a.node.attribute.empty()) throw OnnxFormatError("AveragePool.kernel_shape: None");
  for (const AttributeProto& attr : a.node.attribute) {
    if (attr.name == "pads") {
      // ONNX lists all the begins before the ends, so [1, 2, 3, 4] means top 1, left 2, bottom 3,
      // right 4.
      auto v = sizes_of(a, attr, 4);
      padding.top = v[0];
      padding.left = v[1];
      padding.bottom = v[2];
      padding.right = v[3];
    } else if (attr.name == "strides") {
      auto v = sizes_of(a, attr, 2);
      stride = {v[0], v[1]};
    } else if (attr.name == "kernel_shape") {
      auto v = sizes_of(a, attr, 2);
      kernel = HeightWidth{v[0], v[1]};
    } else if (attr.name == "auto_pad") {
      std::string s(attr.s.begin(), attr.s.end());
      if (s != "VALID" && s != "NOTSET" && s != "SAME_UPPER" && s != "SAME_LOWER") {
        throw OnnxFormatError("AveragePool.auto_pad: " + npu_utils::debug_string(attr.s));
      }
      auto_pad = s;
    } else if (attr.name == "ceil_mode") {
      ceil_mode = attr.i != 0;
    } else if (attr.name == "count_include_pad") {
      count_include_pad = attr.i != 0;
    } else {
      // An unhandled attribute, dilations for one, stops the conversion because dropping it could
      // change the result.
      throw OnnxFormatError("AveragePool." + attr.name);
    }
  }
  if (!kernel) throw OnnxFormatError("AveragePool.kernel_shape: None");
  // Captures by reference, so the operator gets the padding as it stands at the call, including
  // what grow changes. The kernel must already be known to be set.
  auto build = [&] {
    return a.one(op::AveragePool2d{in, out, padding, stride, *kernel, npu_ir_common::unbounded_clip_range(),
                                   HeightWidth::ones()});
  };
  if (auto_pad != "NOTSET") {
    // Explicit pads count only under NOTSET. Clearing them after the loop makes the order of the
    // attributes irrelevant.
    padding = Padding::uniform(0);
    if (auto_pad == "VALID") return build();
  }
  // Sizes the arithmetic below cannot take (no message exists for them) go to the host.
  auto refuse = [&](const char* hint) -> std::vector<Operator> { throw UncompilableOnnxNode::from_node(a.node, hint); };
  if (kernel->height == 0 || kernel->width == 0 || stride.height == 0 || stride.width == 0) {
    return refuse("Currently we support only AveragePool with positive kernel sizes and strides");
  }
  std::uint64_t H = x.sizes()[2], W = x.sizes()[3];
  if (y.is_dynamic() || y.ndim() != 4) return refuse(kOnly2d);
  std::uint64_t oH = y.sizes()[2], oW = y.sizes()[3];
  std::uint64_t padded_h = padding.top + H + padding.bottom;
  std::uint64_t padded_w = padding.left + W + padding.right;
  // Must precede conv_output_size, whose unsigned subtraction would wrap. Under SAME_UPPER and
  // SAME_LOWER the padding is still zero here, so the bare input is compared.
  if (padded_h < kernel->height || padded_w < kernel->width) {
    if (auto_pad == "NOTSET") {
      log_refusal_reason("AveragePool.X: " + x.to_string() +
                         ", AveragePool.auto_pad: NOTSET, AveragePool.ceil_mode: " + (ceil_mode ? "true" : "false") +
                         ",AveragePool.kernel_shape: " + kernel->to_string() +
                         ", AveragePoo.pads: " + padding.to_string());
    }
    return refuse("The height or width of the padded input should not be less than that of kernel");
  }
  std::uint64_t eH = conv_output_size(padded_h, kernel->height, stride.height).first;
  std::uint64_t eW = conv_output_size(padded_w, kernel->width, stride.width).first;
  bool same = auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER";
  if (same) {
    // Rounds up without forming n + d - 1, which could overflow: 5 / 2 gives 3.
    auto ceil_div = [](std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0); };
    if (oH != ceil_div(H, stride.height)) {
      throw OnnxFormatError("AveragePool.output_height(" + std::to_string(oH) + ") should be equal to div_ceil(input_height(" +
                            std::to_string(H) + "), stride.height(" + std::to_string(stride.height) +
                            ")) when 'auto_pad' is SAME_UPPER/SAME_LOWER");
    }
    if (oW != ceil_div(W, stride.width)) {
      throw OnnxFormatError("AveragePool.output_width(" + std::to_string(oW) + ") should be equal to div_ceil(input_width(" +
                            std::to_string(W) + "), stride.width(" + std::to_string(stride.width) +
                            ")) when 'auto_pad' is SAME_UPPER/SAME_LOWER");
    }
  }
  // SAME padding has not been computed yet, so a size mismatch is what reveals it: height 4,
  // kernel 3, stride 2 gives 1 position against a recorded 2. With kernel 2 both are 2 and the
  // node passes.
  if (!count_include_pad && (!padding.is_zero() || eW != oW || eH != oH)) {
    return refuse("Currently we support only AveragePool without padding when 'count_include_pad' is 0");
  }
  // Grows the padding of one axis when the output is larger than the attributes give.
  auto grow = [&](std::uint64_t o, std::uint64_t e, std::uint64_t in_size, std::uint64_t k, std::uint64_t s,
                  std::uint64_t& begin, std::uint64_t& end) {
    // Since e is at least 1, this also keeps o = 0 away from conv_input_size_min.
    if (o <= e) return;
    // Takes the unpadded size because the total covers both sides. In ceil mode, input 6 with pads
    // 1 and 1, kernel 3, stride 2 gives 3 positions; a recorded 4 needs 9 elements, so the total
    // is 3 and end becomes 2.
    if (!grow_pool_padding(conv_input_size_min(o, k, s), in_size, auto_pad, ceil_mode, begin, end)) {
      // Throws, so the vector in its return type is never produced.
      refuse("Currently we support only AveragePool whose output size follows from its attributes");
    }
  };
  // Both axes must be grown before build reads the padding.
  grow(oH, eH, H, kernel->height, stride.height, padding.top, padding.bottom);
  grow(oW, eW, W, kernel->width, stride.width, padding.left, padding.right);
  return build();
}

}  // namespace npu_ir
