// The normalize family's arms over lowered and projection layouts: LowLevelSoftmax,
// LowLevelL2Normalization, the three steps of the lowered float softmax, LowLevelTrim and
// LowLevelReshape.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "npu_alu/quantize.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/normalize.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/checked.h"
#include "../kernels/normalization/normalize_names.h"

namespace npu_executor_common::calculate {

using namespace normalize_names;
namespace op = npu_ir::op;
namespace k = kernels;

namespace {

bool both(const Tensor& a, const Tensor& b, ElementKind kind) {
  return a.element_type().kind() == kind && b.element_type().kind() == kind;
}

}  // namespace

Buffer calculate_arm(const op::LowLevelSoftmax& o, const TensorMap& map) {
  const Tensor& input = map.try_get(o.input);
  const Tensor& output = map.try_get(o.output);
  Tensor table = map.try_get(o.table);
  table.unlower_table(ElementType::new_int32(1.0));
  const npu_utils::NdView<const int32_t> entries = table.aligned_view<int32_t>();
  if (entries.ndim() != 1) throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
  const auto& lowered = input.shape().as_lowered_activation();
  const std::vector<int32_t> dummies = k::low_level_softmax_dummy_counts(o.original_input_shape, lowered);
  const bool u8 = both(input, output, ElementKind::Uint8), i8 = both(input, output, ElementKind::Int8);
  if (!u8 && !i8) throw npu::Error("not implemented: LowLevelSoftmax");
  const auto& sizes = o.original_input_shape.axis_size_map;
  if (sizes.len() < 4) throw npu::Error("LowLevelSoftmax needs an original input shape of four or more axes");
  const uint64_t shift = input.element_type().lut_shift(sizes.size_at(npu_ir_common::AxisIndex(3)));
  if (u8) return k::calculate_low_level_softmax<uint8_t>(input, entries, shift, dummies);
  return k::calculate_low_level_softmax<int8_t>(input, entries, shift, dummies);
}

Buffer calculate_arm(const op::LowLevelL2Normalization& o, const TensorMap& map) {
  const Tensor& input = map.try_get(o.input);
  const Tensor& output = map.try_get(o.output);
  if (both(input, output, ElementKind::Uint8))
    return k::calculate_low_level_l2_normalization<uint8_t>(input, output.element_type().zero_point());
  if (both(input, output, ElementKind::Int8))
    return k::calculate_low_level_l2_normalization<int8_t>(input, output.element_type().zero_point());
  throw npu::Error("not implemented: LowLevelL2Normalization");
}

Buffer calculate_arm(const op::LowLevelMax& o, const TensorMap& map) {
  const Tensor& input = map.try_get(o.input);
  const Tensor& output = map.try_get(o.output);
  return k::low_level_max(input, output, o.target_axis_indices);
}

Buffer calculate_arm(const op::GetSumOfExps& o, const TensorMap& map) {
  const Tensor& input = map.try_get(o.input);
  const Tensor& input_max = map.try_get(o.input_max);
  const Tensor& output = map.try_get(o.output);
  return k::get_sum_of_exps(input, input_max, output, o.beta, o.target_axis_indices);
}

Buffer calculate_arm(const op::NormalizeExps& o, const TensorMap& map) {
  const Tensor& input = map.try_get(o.input);
  const Tensor& input_max = map.try_get(o.input_max);
  const Tensor& sum_of_exps = map.try_get(o.sum_of_exps);
  return k::normalize_exps(input, input_max, sum_of_exps, o.beta, o.target_axis_indices);
}

Buffer calculate_arm(const op::LowLevelTrim& o, const TensorMap& map) {
  Tensor copy = map.try_get(o.input);
  npu_ir_common::ProjectionShape projection;
  if (copy.shape().is_lowered_activation()) {
    // The lowered layout seen through its labeled shape; the trimmed axis keeps its lowered
    // extent, so the positions from `valid_size` on are the ones masked.
    const auto& lowered = copy.shape().as_lowered_activation();
    (void)npu_ir_common::Axis::parse(o.axis.as_str());
    projection = npu_ir_common::ProjectionShape::from_lowered_activation(lowered, lowered.to_labeled_shape());
  } else if (copy.shape().is_projection()) {
    projection = copy.shape().as_projection();
  } else {
    throw npu::Error("not implemented");  // other shape kinds are not served
  }
  // On a lowered activation the axis is every projection axis of its label ("C", or its parts
  // "C/o" and "C/i"), its coordinate read from the parts, the largest stride outermost. A
  // projection's axis names one descriptor, the first whose tag is `axis` ("C/o" is not "C/i").
  const std::vector<npu_ir_common::AxisDesc> axes = projection.axes();
  const bool lowered = copy.shape().is_lowered_activation();
  const npu_ir_common::AxisTag base = o.axis.base();
  std::vector<size_t> parts;
  for (size_t i = 0; i < axes.size() && (lowered || parts.empty()); ++i)
    if (lowered ? axes[i].tag.base() == base : axes[i].tag == o.axis) parts.push_back(i);
  if (parts.empty()) throw npu::Error("LowLevelTrim: axis " + o.axis.to_string() + " is not an axis of the tensor");
  std::stable_sort(parts.begin(), parts.end(), [&](size_t a, size_t b) {
    return std::llabs(axes[a].stride) > std::llabs(axes[b].stride);
  });
  if (copy.element_type().kind() != ElementKind::Int8)
    throw npu::Error("not implemented");  // only Int8 masks are served
  const auto [scale, zero_point] = copy.element_type().scale_and_zero_point();
  const auto mask = static_cast<uint8_t>(npu_alu::quantize_i8(static_cast<double>(o.mask_value), zero_point, scale));
  // The buffer offset of every position of the projection's axes, row-major, as the tensor layer
  // lays the projection out.
  std::vector<npu_ir_common::AxisTagSize> descriptors;
  for (const auto& a : axes) descriptors.emplace_back(a.tag, a.size);
  Tensor laid = copy;
  laid.set_shape(npu_ir_common::TensorShape(projection));
  const std::vector<uint64_t> offsets = laid.projection_walk(descriptors);
  std::vector<uint64_t> inner(axes.size(), 1);  // positions per step of each axis
  for (size_t i = axes.size(); i-- > 1;) inner[i - 1] = fail_checked::mul<uint64_t>(inner[i], axes[i].size);
  std::span<uint8_t> bytes = copy.buffer_mut().as_bytes_mut();
  for (uint64_t p = 0; p < offsets.size(); ++p) {
    uint64_t coordinate = 0;
    for (size_t part : parts)
      coordinate = fail_checked::add<uint64_t>(fail_checked::mul<uint64_t>(coordinate, axes[part].size),
                                               p / inner[part] % axes[part].size);
    if (coordinate < o.valid_size) continue;
    if (offsets[p] >= bytes.size())
      throw npu::Error("LowLevelTrim: offset " + std::to_string(offsets[p]) + " beyond the data");
    bytes[offsets[p]] = mask;
  }
  return copy.buffer();
}

Buffer calculate_arm(const op::LowLevelReshape& o, const TensorMap& map) {
  const Tensor& input = map.try_get(o.input);
  const Tensor& output = map.try_get(o.output);
  const auto in_vol = input.shape().lowered_volume(), out_vol = output.shape().lowered_volume();
  if (!in_vol || !out_vol || *in_vol == 0 || *out_vol == 0)
    throw npu::Error("LowLevelReshape needs lowered shapes with a volume, not " + input.shape().to_string() + " and " +
                     output.shape().to_string());
  const uint64_t in_bytes = input.aligned_byte_size(), out_bytes = output.aligned_byte_size();
  if (in_bytes % *in_vol != 0 || out_bytes % *out_vol != 0 || in_bytes / *in_vol != out_bytes / *out_vol)
    throw npu::Error("LowLevelReshape: the element widths of " + input.shape().to_string() + " and " +
                     output.shape().to_string() + " differ");
  if (*in_vol == *out_vol) return input.buffer();
  const std::span<const uint8_t> bytes = input.buffer().as_bytes();
  std::vector<uint8_t> out;
  for (uint64_t start = 0; start < bytes.size(); start += *in_vol) {
    const uint64_t n = std::min<uint64_t>(*in_vol, bytes.size() - start);
    const uint64_t keep = std::min<uint64_t>(n, *out_vol);
    out.insert(out.end(), bytes.begin() + static_cast<int64_t>(start), bytes.begin() + static_cast<int64_t>(start + keep));
    out.insert(out.end(), *out_vol - keep, 0);
  }
  return npu_ir_common::Storage::from_vec_u8(std::move(out));
}

}  // namespace npu_executor_common::calculate
