// Convolution lowering descriptions: a low-level convolution or pooling described before and
// after lowering, and the check that the lowered form can compute the abstract one.
#pragma once

#include <cstdint>
#include <utility>
#include <optional>
#include <string>

#include "npu_alu/shape.h"
#include "npu_ir/operator_core.h"

namespace npu_ir {

using npu_ir_common::LoweredActivationShape;
using npu_ir_common::LoweredBiasShape;
using npu_ir_common::LoweredFilterShape;

// General (0), Depthwise (1), MaxPool (2); text: the variant name.
enum class ConvolutionKind : uint8_t { General = 0, Depthwise = 1, MaxPool = 2 };

// The computation in labeled shapes.
struct AbstractConvolution {
  LabeledShape input;
  LabeledShape filter;
  std::optional<LabeledShape> bias;
  LabeledShape output;
  ConvolutionKind kind = ConvolutionKind::General;
  HeightWidth stride;
  HeightWidth dilation;
  Padding padding;
  // "[AbstractConvolution]\ninput: ..\nfilter: ..\n[bias: ..\n]output: ..\nkind: ..\nstride: ..\n
  // dilation: ..\npadding: .." (no final line feed).
  std::string to_string() const;
};

// The same computation in lowered shapes.
struct LoweredConvolution {
  LoweredActivationShape input;
  LoweredFilterShape filter;
  std::optional<LoweredBiasShape> bias;
  LoweredActivationShape output;
  uint64_t padding_bottom = 0;
  uint64_t width_dilation = 0;
  std::string to_string() const;
  // output.height / input.outer_partitions; npu::Error "invalid unlowered hieight:\n{text}" when
  // the division leaves a remainder.
  uint64_t output_height_per_partition() const;
};

// The convolution output size (input - k) / stride + 1 with k the dilated kernel: the window
// sweep of the arithmetic unit without its remainder, and its failures.
inline uint64_t conv_output_size(uint64_t input, uint64_t kernel, uint64_t stride, uint64_t dilation) {
  return npu_alu::conv_output_size(input, kernel, stride, dilation).first;
}

// The smallest and largest input sizes a convolution maps to `output`.
using npu_alu::conv_input_size_range;

// Checks that the lowered description can compute the abstract one on a configuration with
// these widths; the first failure, wrapped in the context "{A}\n{L}", as an ErrorReport.
void verify_lowered_convolution(const AbstractConvolution& a, const LoweredConvolution& l, bool padded_input,
                                uint64_t mac_width, uint64_t sram_access_width);
// The same against the global configuration.
void verify_lowered_convolution(const AbstractConvolution& a, const LoweredConvolution& l, bool padded_input);

// The two descriptions of a LowLevelConv2d, LowLevelDepthwiseConv2d or LowLevelMaxPool2d built
// from its attributes and its tensors' shapes; lookup and shape-conversion errors passed on,
// npu::Error for other kinds.
std::pair<AbstractConvolution, LoweredConvolution> convolution_descriptions(const OperatorOption& option,
                                                                            const TensorMap& tensors);

}  // namespace npu_ir
