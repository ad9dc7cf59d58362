// Rules of the convolution kinds, both two-dimensional and general, and of the ONNX-shaped kinds
// whose attributes decide the output: Einsum, Resize, SpaceToDepth and PermuteChannel.
#include <cmath>

#include "npu_ir/lower.h"
#include "npu_utils/text.h"
#include "rules.h"

namespace npu_ir::verify_detail {

namespace {

// The filter and the bias carry as many scales as each other.
void filter_bias_scales_match(const TensorMap& t, TensorIndex filter, TensorIndex bias) {
  // Only the counts are compared here, not the scale values. A filter with 32 scales needs a bias
  // with 32, so 32 against 1 fails.
  const uint64_t f = scale_count(get(t, filter).element_type());
  const uint64_t b = scale_count(get(t, bias).element_type());
  if (f != b) fail_report("the numbers of quantization parameters of filter and bias should match");
}

// The element types go in the order input, filter, bias. Callers run filter_bias_scales_match
// first, so a difference in scale counts is reported before anything this check finds.
void bias_of(const TensorMap& t, TensorIndex input, TensorIndex filter, TensorIndex bias) {
  check_bias_quantization(get(t, input).element_type(), get(t, filter).element_type(), get(t, bias).element_type());
}

// Shared by Conv2d and Conv2dTranspose. It looks only at quantization and does not compare the
// shapes of the tensors.
template <class K>
void conv2d_rule(const K& k, const TensorMap& t) {
  filter_bias_scales_match(t, k.filter, k.bias);
  bias_of(t, k.input, k.filter, k.bias);
}

// Lowered convolutions and max pooling: the operator described before and after lowering, and
// the check that the lowered form computes the abstract one. The input is converted first so
// that its conversion error comes before a lookup of the later tensors.
void low_level_conv_rule(const OperatorOption& option, TensorIndex input, const TensorMap& t) {
  (void)TensorShape(get(t, input).shape()).into_lowered_activation();
  // Both descriptions are derived from the same option and tensor map, so the comparison below
  // needs nothing else from the operator.
  const auto [abstract, lowered] = convolution_descriptions(option, t);
  verify_lowered_convolution(abstract, lowered, false);
}

template <class K>
void general_conv_rule(const K& k, const TensorMap& t) {
  // Inputs with labeled axes, and those with exactly four axes, are turned away here because the
  // two-dimensional kinds cover them.
  const TensorShape& in = get(t, k.input).shape();
  if (!in.is_unlabeled() || in.ndim() == 4) fail_report("Labeled Conv is currently supported by Conv2d.");
  // This has to come before the subtraction below: the rank is unsigned, so a rank of 1 minus 2
  // would wrap to a huge spatial count.
  if (in.ndim() < 2) fail_report("input of Conv should have at least two axes, but has " + std::to_string(in.ndim()));
  const uint64_t spatial = in.ndim() - 2;
  // Stride, dilation and padding hold one entry per spatial axis. An input of rank 5 has 5 - 2 = 3
  // spatial axes, so each list must have length 3.
  if (k.general_stride.size() != spatial || k.general_dilation.size() != spatial ||
      k.general_padding.size() != spatial) {
    fail_report("length of stride: " + std::to_string(k.general_stride.size()) +
         ", dilation: " + std::to_string(k.general_dilation.size()) +
         ", and padding " + std::to_string(k.general_padding.size()) + " should be same as kernel ndim " +
         std::to_string(spatial));
  }
  filter_bias_scales_match(t, k.filter, k.bias);
  bias_of(t, k.input, k.filter, k.bias);
}

}  // namespace

void rule(const op::Conv2dTranspose& k, const TensorMap& t) { conv2d_rule(k, t); }
void rule(const op::Conv2d& k, const TensorMap& t) { conv2d_rule(k, t); }

// Depthwise convolution keeps the channel count: an input of 32 channels needs an output of 32 and
// a filter whose channel axis is 1. These shape checks come before the quantization checks, so a
// wrong depth is reported first.
void rule(const op::DepthwiseConv2d& k, const TensorMap& t) {
  const auto& in = get(t, k.input).shape().as_labeled();
  const auto& filter = get(t, k.filter).shape().as_labeled();
  const auto& out = get(t, k.output).shape().as_labeled();
  const uint64_t ic = in.channel();
  const uint64_t oc = out.channel();
  if (ic != oc) fail_report("output depth(" + std::to_string(oc) + ") should be input depth(" + std::to_string(ic) + ")");
  const uint64_t fc = filter.channel();
  if (fc != 1) fail_report("filter channel(" + std::to_string(fc) + ") should be one");
  filter_bias_scales_match(t, k.filter, k.bias);
  bias_of(t, k.input, k.filter, k.bias);
}

void rule(const op::LowLevelConv2d& k, const TensorMap& t) { low_level_conv_rule(k, k.input, t); }
void rule(const op::LowLevelDepthwiseConv2d& k, const TensorMap& t) { low_level_conv_rule(k, k.input, t); }
void rule(const op::LowLevelMaxPool2d& k, const TensorMap& t) { low_level_conv_rule(k, k.input, t); }

void rule(const op::Conv& k, const TensorMap& t) { general_conv_rule(k, t); }
void rule(const op::ConvTranspose& k, const TensorMap& t) { general_conv_rule(k, t); }

void rule(const op::Einsum& k, const TensorMap& t) {
  // The loop below indexes input_equations by input position, so the two lists must be equally
  // long before it runs.
  if (k.inputs.size() != k.input_equations.size()) {
    fail_report("invalid number of inputs(" + std::to_string(k.inputs.size()) + ") for equation(" +
         std::to_string(k.input_equations.size()) + ")");
  }
  bool mismatch = false;
  for (size_t i = 0; i < k.inputs.size() && !mismatch; ++i) {
    // An equation has one character per axis, so its length is the rank it asks for: "bij" needs a
    // tensor of rank 3.
    mismatch = get(t, k.inputs[i]).shape().ndim() != k.input_equations[i].size();
  }
  if (mismatch) {
    // The loop stops at the first mismatch, so the ranks of all inputs are gathered again here,
    // and only when there is a message to write.
    std::vector<uint64_t> ranks;
    for (TensorIndex i : k.inputs) ranks.push_back(get(t, i).shape().ndim());
    fail_report("invalid input ndims(" + sizes_text(ranks) + ") for input equations(" +
         npu_utils::debug_string(k.input_equations) + ")");
  }
  const uint64_t out_rank = get(t, k.output).shape().ndim();
  if (out_rank != k.output_equation.size()) {
    fail_report("invalid output ndim(" + std::to_string(out_rank) + ") for equation(" + k.output_equation + ")");
  }
}

void rule(const op::Resize& k, const TensorMap& t) {
  // Nearest mode holds input and output to the same type, while the other modes ask only for the
  // same element kind.
  if (k.mode == ResizeMode::Nearest) {
    verify_same_type(t, k.input, k.output);
  } else {
    verify_same_element_kind(t, k.input, k.output);
  }
  // The helper returns the message of the failure, or nothing when the scales and both shapes
  // agree.
  if (const auto failure = resize_shape_failure(k.scales, get(t, k.input).shape(), get(t, k.output).shape())) {
    fail_report(*failure);
  }
}

void rule(const op::SpaceToDepth& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const TensorShape& in = get(t, k.input).shape();
  const TensorShape& out = get(t, k.output).shape();
  const uint64_t ih = in.height();
  const uint64_t oh = out.height();
  // The output height is the divisor below, so zero has to be refused first.
  if (oh == 0) fail_report("output height of SpaceToDepth should not be 0");
  // The block size is not stored in the operator but derived from the heights. Height 8 to 4 gives
  // a block of 2, so 3 input channels must become 3 * 2 * 2 = 12 and the input width must be twice
  // the output width.
  const uint64_t b = ih / oh;
  const std::string block = "invalid block_size = " + std::to_string(b);
  // The products are checked ones, so that very large sizes are not compared after wrapping
  // around.
  const uint64_t bb = report_checked::mul<uint64_t>(b, b);
  if (out.channel() != report_checked::mul<uint64_t>(in.channel(), bb)) fail_report(block);
  if (in.width() != report_checked::mul<uint64_t>(out.width(), b)) fail_report(block);
  // The block must divide the height exactly, as it divides the width.
  if (ih != report_checked::mul<uint64_t>(oh, b)) fail_report(block);
  // Sizes are compared through named axes above, so the order of the axes needs its own check.
  if (!(in.axes() == out.axes())) fail_report("invalid shapes");
}

void rule(const op::PermuteChannel& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  verify_same_dimension(t, k.input, k.output);
  if (k.shape.size() != k.permutation.size()) {
    fail_report("the length of shape(" + std::to_string(k.shape.size()) + ") and permutation(" +
         std::to_string(k.permutation.size()) + ") should be same");
  }
  // Input and output have the same dimensions by now, so the channel count of the input stands for
  // both.
  const uint64_t c = get(t, k.input).shape().channel();
  // The product starts at 1, so an empty shape matches only a single channel. A shape of {2, 3, 4}
  // needs 24 channels.
  uint64_t p = 1;
  for (uint64_t s : k.shape) p = report_checked::mul<uint64_t>(p, s);
  if (p != c) {
    fail_report("product of shape(" + std::to_string(p) + ") sholud be eqaul to input and output's channel(" +
         std::to_string(c) + ")");
  }
}

}  // namespace npu_ir::verify_detail
