// The list arithmetic of the ONNX conversions (quantization, convolution padding, operand lists).
#include "npu_ir/onnx_operands.h"

#include <string>

#include "npu_alu/shape.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/text.h"
#include "importer_common.h"

namespace npu_ir {

using npu_ir_common::AxisIndex;
using npu_ir_common::GeneralPadding;

namespace {

// Equal lengths are the callers' guarantee: they check the initializers before.
void require_equal_lengths(std::size_t a, std::size_t b, const char* what) {
  if (a != b) {
    throw npu::Panic(std::string("assertion failed: ") + what + " (" + std::to_string(a) + " and " +
                     std::to_string(b) + ")");
  }
}

// A plain cast would turn -1 into 2^64 - 1, a huge size, so negative values throw before it.
std::uint64_t size_of(std::int64_t v) {
  if (v < 0) throw_integer_conversion();
  return static_cast<std::uint64_t>(v);
}

// f32(v - z) × s; the difference is taken in 64 bits so that an INT32 zero point far outside
// the weight range cannot overflow.
float dequantized(std::int32_t v, std::int32_t z, float s) {
  // Example: v = 130, z = 128 and s = 0.5 give 1.0. The subtraction is exact; rounding can enter
  // only with the conversion to float and the product.
  return static_cast<float>(static_cast<std::int64_t>(v) - z) * s;
}

}  // namespace

// Entry i of the result joins scale i with zero point i. Widening a float to double is exact, so
// no precision is lost here.
std::vector<ScaleZeroPoint> pair_scales_with_zero_points(std::span<const float> scales,
                                                         std::span<const std::int32_t> zero_points) {
  require_equal_lengths(scales.size(), zero_points.size(), "scales.len() == zero_points.len()");
  std::vector<ScaleZeroPoint> out;
  out.reserve(scales.size());
  for (std::size_t i = 0; i < scales.size(); ++i) out.push_back({static_cast<double>(scales[i]), zero_points[i]});
  return out;
}

// A product of quantized weight and input carries the product of their scales, and a bias added to
// it has to use that same scale, with zero point 0. Weight scales 0.5 and 0.25 with input scale
// 0.5 give 0.25 and 0.125. Only the first input entry is read, so the input has to be quantized
// per tensor.
std::vector<ScaleZeroPoint> derive_bias_parameters(std::span<const ScaleZeroPoint> weight,
                                                   std::span<const ScaleZeroPoint> input) {
  if (input.empty()) throw npu::Panic("assertion failed: !input.is_empty()");
  const double s_in = input[0].scale;
  std::vector<ScaleZeroPoint> out;
  out.reserve(weight.size());
  for (const ScaleZeroPoint& w : weight) out.push_back({w.scale * s_in, 0});
  return out;
}

std::vector<double> derive_bias_scales(std::span<const ScaleZeroPoint> weight, double input_scale) {
  std::vector<double> out;
  out.reserve(weight.size());
  for (const ScaleZeroPoint& w : weight) out.push_back(w.scale * input_scale);
  return out;
}

// These products are rounded to float, whereas derive_bias_scales works in double; the two can
// differ in the last digits.
std::vector<float> multiply_scales(std::span<const float> scales, float factor) {
  std::vector<float> out;
  out.reserve(scales.size());
  for (float s : scales) out.push_back(s * factor);
  return out;
}

std::vector<float> dequantize_weights_per_tensor(std::span<const std::int32_t> values, std::int32_t zero_point,
                                                 float scale) {
  std::vector<float> out;
  out.reserve(values.size());
  for (std::int32_t v : values) out.push_back(dequantized(v, zero_point, scale));
  return out;
}

// The channel has to be the outermost axis, since each channel is taken as one run of consecutive
// values. With 6 values and 2 channels the run is 3: values 0 to 2 use entry 0, values 3 to 5
// entry 1.
std::vector<float> dequantize_weights_per_channel(std::span<const std::int32_t> values,
                                                  std::span<const std::int32_t> zero_points,
                                                  std::span<const float> scales) {
  require_equal_lengths(scales.size(), zero_points.size(), "scales.len() == zero_points.len()");
  const std::size_t k = scales.size(), n = values.size();
  // The test for zero channels comes first because the remainder would divide by zero. The
  // remainder alone would let an empty value list through, as 0 % k is 0; n < k refuses it.
  if (k == 0 || n < k || n % k != 0) {
    throw npu::Panic("assertion failed: " + std::to_string(n) + " values in " + std::to_string(k) + " channels");
  }
  const std::size_t run = n / k;
  std::vector<float> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(dequantized(values[i], zero_points[i / run], scales[i / run]));
  return out;
}

// Expects one weight scale for each bias value and takes the zero point as 0. A single per-tensor
// scale has to be repeated by the caller beforehand.
std::vector<float> dequantize_bias(std::span<const std::int32_t> bias, float input_scale,
                                   std::span<const float> weight_scales) {
  require_equal_lengths(bias.size(), weight_scales.size(), "bias.len() == weight_scales.len()");
  std::vector<float> out;
  out.reserve(bias.size());
  for (std::size_t i = 0; i < bias.size(); ++i) {
    // The input scale is applied first, and each product is rounded to float; another order could
    // change the last bits. A bias of 100 with scales 0.5 and 0.25 goes to 50 and then to 12.5.
    const float scaled = static_cast<float>(bias[i]) * input_scale;
    out.push_back(scaled * weight_scales[i]);
  }
  return out;
}

std::vector<std::uint64_t> attribute_to_sizes(std::span<const std::int64_t> values) {
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (std::int64_t v : values) out.push_back(size_of(v));
  return out;
}

// ONNX lists all begin pads before all end pads, so the partner of entry i lies r places further
// on: {1, 2, 3, 4} becomes (1, 3) and (2, 4). A negative pad throws.
std::vector<GeneralPadding> pads_to_pairs(std::span<const std::int64_t> pads) {
  const std::size_t r = pads.size() / 2;
  std::vector<GeneralPadding> out;
  out.reserve(r);
  for (std::size_t i = 0; i < r; ++i) out.push_back({size_of(pads[i]), size_of(pads[i + r])});
  return out;
}

// Works back from the requested output size to the padding: for each spatial axis, whatever the
// convolution produces beyond that size is cut away as padding. The input and weight shapes start
// with two non-spatial axes, hence the i + 2 below; the other lists are indexed by spatial axis
// alone.
std::vector<GeneralPadding> conv_transpose_pads_from_output_shape(std::span<const std::uint64_t> input_shape,
                                                                  std::span<const std::uint64_t> weight_shape,
                                                                  std::span<const std::uint64_t> strides,
                                                                  std::span<const std::uint64_t> dilations,
                                                                  std::span<const std::uint64_t> output_padding,
                                                                  std::span<const std::uint64_t> output_shape) {
  // For a rank below 2 the unsigned subtraction would wrap round, so it counts as no spatial axes
  // and the result is empty.
  const std::size_t r = input_shape.size() < 2 ? 0 : input_shape.size() - 2;
  // Indexing a span is not bounds-checked, so the lengths are settled before the loop.
  if (weight_shape.size() < r + 2 || strides.size() < r || dilations.size() < r || output_padding.size() < r ||
      output_shape.size() < r) {
    throw npu::Error("ConvTranspose: the weight, strides, dilations, output_padding and output_shape need an entry "
                     "for each of the " + std::to_string(r) + " spatial axes");
  }
  using c = npu_utils::fail_checked;
  std::vector<GeneralPadding> out;
  out.reserve(r);
  for (std::size_t i = 0; i < r; ++i) {
    const std::uint64_t in = input_shape[i + 2], k = weight_shape[i + 2];
    if (in == 0) throw npu::Error("ConvTranspose: input size of spatial axis " + std::to_string(i) + " is 0");
    const std::uint64_t natural = npu_alu::conv_input_size_range(in, k, strides[i], dilations[i]).first;
    const std::uint64_t produced = c::add(natural, output_padding[i]);
    // This also keeps the unsigned subtraction below from wrapping.
    if (output_shape[i] > produced) {
      const std::vector<std::uint64_t> wanted(output_shape.begin(), output_shape.end());
      throw npu::Error("ConvTranspose.output_shape: " + npu_utils::debug_string(wanted) +
                       " is larger than the convolution produces");
    }
    const std::uint64_t total = produced - output_shape[i];
    // An odd surplus puts the extra element at the first side. If 9 are produced and 6 wanted, the
    // total is 3 and the pair is (2, 1).
    out.push_back({total - total / 2, total / 2});
  }
  return out;
}

std::vector<GeneralPadding> pad_pairs_from_initializer(std::span<const std::int64_t> pads) {
  return pads_to_pairs(pads);
}

std::vector<float> resize_scales_from_sizes(std::span<const std::uint64_t> output_dims,
                                            std::span<const std::uint64_t> input_dims) {
  if (output_dims.size() != input_dims.size()) {
    throw npu::Error("Resize: output rank(" + std::to_string(output_dims.size()) + ") and input rank(" +
                     std::to_string(input_dims.size()) + ") differ");
  }
  std::vector<float> out;
  out.reserve(output_dims.size());
  for (std::size_t i = 0; i < output_dims.size(); ++i) {
    // The quotient is formed in double and rounded to float once; 20 over 8 gives 2.5.
    out.push_back(static_cast<float>(static_cast<double>(output_dims[i]) / static_cast<double>(input_dims[i])));
  }
  return out;
}

std::vector<AxisIndex> default_reduce_axes(std::uint64_t rank) {
  // Rank 256 still passes, its last index being 255. The test stands before the reserve, so an
  // absurd rank throws without allocating.
  if (rank > 256) throw_integer_conversion();
  std::vector<AxisIndex> out;
  out.reserve(rank);
  for (std::uint64_t i = 0; i < rank; ++i) out.push_back(AxisIndex::from_index(i));
  return out;
}

// The result keeps the order and the repeats of the initializer. An empty list gives an empty
// result and does not fall back to default_reduce_axes.
std::vector<AxisIndex> reduce_axes_from_initializer(std::span<const std::int64_t> axes, std::uint64_t rank) {
  std::vector<AxisIndex> out;
  out.reserve(axes.size());
  for (std::int64_t a : axes) out.push_back(AxisIndex::try_from(normalize_axis(a, rank)));
  return out;
}

// Without a perm attribute ONNX reverses the axes: rank 3 gives {2, 1, 0}. The decrement sits in
// the condition because an unsigned i >= 0 would hold forever; rank 0 gives an empty list.
std::vector<std::uint64_t> default_transpose_perm(std::uint64_t rank) {
  std::vector<std::uint64_t> out;
  out.reserve(rank);
  for (std::uint64_t i = rank; i-- > 0;) out.push_back(i);
  return out;
}

// Yields one piece more than there are commas and keeps empty pieces, so operand positions stay
// right: "ij,,k" gives "ij", "" and "k", and an empty text gives one empty piece. Blanks are not
// trimmed.
std::vector<std::string> split_einsum_inputs(std::string_view lhs) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = lhs.find(',', start);
    out.emplace_back(lhs.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    // After a trailing comma this equals the length of the text, which substr still accepts; "ij,"
    // ends with an empty piece.
    start = comma + 1;
  }
}

}  // namespace npu_ir
