// Matching tensor elements with their quantization parameters along the quantization axes.
#include <limits>

#include "npu_ir_common/element_type.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"

namespace npu_ir_common {

namespace {

std::string number_list(std::span<const std::uint64_t> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

std::string axes_list(const std::vector<AxisIndex>& axes) {
  std::string out = "[";
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (i) out += ", ";
    out += axes[i].debug();
  }
  return out + "]";
}

// Positions are checked against the shape first, so only a caller's broken shape overflows.
using npu_utils::panic_checked;

// Both callers run this before an axis indexes shape, pos or strides. An axis equal to the rank
// already fails: for a shape of two dimensions only 0 and 1 pass.
void check_axes(const std::vector<AxisIndex>& axes, std::span<const std::uint64_t> shape) {
  for (auto a : axes) {
    if (a.to_index() >= shape.size()) {
      throw npu::Error("invalid quantization axes(" + axes_list(axes) + ") for shape(" + number_list(shape) + ")");
    }
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();
const QuantizationParameter kFloatParameter{-kInf, kInf};
// The upper bound is 2^63, one past the largest int64, because a double cannot hold 2^63 - 1
// exactly.
const QuantizationParameter kInt64Parameter{-9223372036854775808.0, 9223372036854775808.0};
const QuantizationParameter kBoolParameter{0.0, 1.0};

}  // namespace

// The result refers either to a constant above or into info_, so in the second case it lasts no
// longer than this element type's parameter list.
const QuantizationParameter& ElementType::quantization_parameter_at(std::span<const std::uint64_t> shape,
                                                                    std::span<const std::uint64_t> pos) const {
  if (shape.size() != pos.size()) throw npu::Error("the length of shape and pos should be equal.");
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // A dimension of size 0 rejects every position, while an empty shape with an empty pos passes.
    if (!(pos[i] < shape[i])) {
      throw npu::Error("invalid pos(" + number_list(pos) + ") in shape(" + number_list(shape) + ")");
    }
  }
  switch (kind_) {
    case ElementKind::Float32:
    case ElementKind::Bfloat16:
    case ElementKind::Float16: return kFloatParameter;
    case ElementKind::Int64: return kInt64Parameter;
    case ElementKind::Bool: return kBoolParameter;
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2: throw npu::Error("not yet implemented");
    case ElementKind::Uint8:
    case ElementKind::Int8:
    case ElementKind::Int32:
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
    case ElementKind::DoubleInt4:
    // Only these kinds read the stored parameters; the others have returned or thrown by now.
    case ElementKind::Int16: break;
  }
  check_axes(info_.axes, shape);
  std::uint64_t index = 0;
  std::uint64_t weight = 1;
  // The last listed axis varies fastest, and list order counts, not dimension order. For shape [2,
  // 3, 4] and pos [1, 2, 1], axes [0, 2] give 1 + 4 * 1 = 5, but axes [2, 0] give 1 + 2 * 1 = 3.
  // Without axes the index stays 0.
  for (auto it = info_.axes.rbegin(); it != info_.axes.rend(); ++it) {
    index = panic_checked::add<std::uint64_t>(index, panic_checked::mul<std::uint64_t>(weight, pos[it->to_index()]));
    weight = panic_checked::mul<std::uint64_t>(weight, shape[it->to_index()]);
  }
  if (index >= info_.quantization_parameters.size()) throw npu::Error("quantization parameter should exist.");
  return info_.quantization_parameters[index];
}

ParameterView QuantizationInfo::parameter_view(std::span<const std::uint64_t> shape) const {
  check_axes(axes, shape);
  // Dimensions that are not axes keep stride 0, so their positions do not affect the index in
  // ParameterView::at.
  std::vector<std::uint64_t> strides(shape.size(), 0);
  std::uint64_t volume = 1;
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    // The stride is taken before volume grows by this axis: shape [2, 3, 4] with axes [0, 2] gives
    // strides [4, 0, 1] and volume 8.
    strides[it->to_index()] = volume;
    volume = panic_checked::mul<std::uint64_t>(volume, shape[it->to_index()]);
  }
  // Surplus parameters are accepted. Checking the whole volume here matters because the view is
  // handed no parameter count.
  if (volume > quantization_parameters.size()) {
    const std::string pad(12, ' ');
    throw npu::Error("volume of quantization axes (" + std::to_string(volume) +
                     ") should be less than number of quantization parameters (" +
                     std::to_string(quantization_parameters.size()) + "),\n" + pad + "quantization axes: " +
                     axes_list(axes) + ",\n" + pad + "shape : " + number_list(shape) + ",\n" + pad);
  }
  return ParameterView(quantization_parameters.data(), std::vector<std::uint64_t>(shape.begin(), shape.end()),
                       std::move(strides));
}

const QuantizationParameter& ParameterView::at(std::span<const std::uint64_t> pos) const {
  npu::check_invariant(pos.size() == sizes_.size(), "pos.len() == self.sizes.len()");
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < pos.size(); ++i) {
    npu::check_invariant(pos[i] < sizes_[i], "pos[i] < self.sizes[i]");
    // With distinct axes the sum stays below the volume checked in parameter_view, so plain
    // arithmetic is enough.
    index += pos[i] * strides_[i];
  }
  return parameters_[index];
}

}  // namespace npu_ir_common
