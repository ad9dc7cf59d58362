// The codes of a small 8-bit tensor read in place: what the kernels of tiny operands use instead of
// a view, whose set-up costs more than their elements.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "npu_ir_common/element_type.h"
#include "npu_ir_common/tensor.h"

namespace npu_executor_common::kernels {

// An Int8 or Uint8 type of exactly one parameter (no axes) whose scale is valid, with the scale and
// zero point as the tensors' conversions compute them (scale_and_zero_point_of(0)). Its zero point
// lies within 2^30, so that no code's difference from it leaves i32.
struct CodeParameters {
  bool is_signed = false;
  double scale = 1.0;
  std::int32_t zero_point = 0;
};
// The parameters of such a type; nothing for any other (the views' routes then say what fails).
std::optional<CodeParameters> code_parameters(const npu_ir_common::ElementType& type);

// The floats of n codes of such a type, each dequantized in f64 and narrowed as the conversions
// do, into out[0..n), at the vector level the switch allows.
void dequantize_codes(const std::uint8_t* codes, std::uint64_t n, const CodeParameters& p, float* out);

// The sizes of a labeled or unlabeled shape of at most kMost axes, read where they lie: what a
// kernel of a run reads where sizes() would build a list at every call. Nothing for another shape.
struct PlainSizes {
  static constexpr std::size_t kMost = 8;
  std::uint64_t size[kMost] = {};
  std::size_t rank = 0;
  std::span<const std::uint64_t> span() const { return {size, rank}; }
};
std::optional<PlainSizes> plain_sizes(const npu_ir_common::TensorShape& shape);

// A tensor of such a type whose shape is labeled or unlabeled and dense and whose buffer holds
// exactly its elements, at least one: its codes in the row-major order of its sizes, as its dense
// views read them.
struct DenseCodes {
  const std::uint8_t* bytes = nullptr;
  std::uint64_t count = 0;
  CodeParameters parameters;
  std::int32_t value(std::uint64_t i) const {
    return parameters.is_signed ? std::int32_t{static_cast<std::int8_t>(bytes[i])} : std::int32_t{bytes[i]};
  }
  // The code less the zero point, times the scale: the value the conversions dequantize it to.
  double real(std::uint64_t i) const {
    return static_cast<double>(value(i) - parameters.zero_point) * parameters.scale;
  }
};
// The codes of such a tensor; nothing for any other.
std::optional<DenseCodes> dense_codes(const npu_ir_common::Tensor& tensor);

// A dense Float32 tensor's floats, read in place, and the code parameters of a tensor of their sizes
// that they quantize to: where convert_dense quantizes `input` into `output`'s type.
struct DenseFloats {
  const float* values = nullptr;
  std::uint64_t count = 0;
  CodeParameters parameters;
};
std::optional<DenseFloats> dense_float_conversion(const npu_ir_common::Tensor& input, const npu_ir_common::Tensor& output);

// Quantize's and Dequantize's conversion between a dense Float32 tensor and 8-bit codes of one
// parameter, where `output` is of the input's sizes: the bytes the requantize kernel gives
// (each float quantized from its widened value; each code dequantized in f64 and narrowed),
// without its views. Nothing for any other pair.
std::optional<npu_ir_common::Buffer> convert_dense(const npu_ir_common::Tensor& input,
                                                   const npu_ir_common::Tensor& output);

}  // namespace npu_executor_common::kernels
