// The pass-through test of the per-operator entry: which operators leave their first input's data
// unchanged, by kind, attributes, tensor shapes and element types, and (for a few low-level kinds)
// tensor addresses.
#include "npu_executor_common/calculate/pass_through.h"

#include <cmath>
#include <optional>

#include "npu_config/config.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/error.h"
#include "npu_utils/checked.h"

namespace npu_executor_common::calculate {

namespace {

using npu_ir_common::TensorIndex;
using npu_ir_common::TensorMap;
namespace op = npu_ir::op;

bool same_shape(const TensorMap& t, TensorIndex in, TensorIndex out) {
  const auto& a = t.try_get(in).shape();
  return a == t.try_get(out).shape();
}

bool same_element_type(const TensorMap& t, TensorIndex in, TensorIndex out) {
  const auto& a = t.try_get(in).element_type();
  return a == t.try_get(out).element_type();
}

std::optional<uint32_t> address_of(const AddressMap& addresses, TensorIndex t) {
  auto it = addresses.find(t);
  if (it == addresses.end()) return std::nullopt;
  return it->second;
}

// Yes when both tensors sit at one address; no decision otherwise.
bool same_address(const AddressMap& addresses, TensorIndex in, TensorIndex out) {
  auto a = address_of(addresses, in);
  auto b = address_of(addresses, out);
  return a && b && *a == *b;
}

// Yes when the output starts where the slice of the input at `offset` along `axis` starts.
bool slice_at_output_address(const op::LowLevelSlice& o, const TensorMap& tensors, const AddressMap& addresses) {
  auto a = address_of(addresses, o.input);
  auto b = address_of(addresses, o.output);
  if (!a || !b || !tensors.contains(o.input)) return false;
  const auto& shape = tensors.index(o.input).shape();
  std::optional<uint64_t> vol = shape.lowered_volume();
  if (!vol || o.axis.to_index() >= shape.ndim()) return false;
  const uint64_t n = shape.index(o.axis);
  if (n == 0 || *vol % n != 0) return false;
  const uint64_t stride = *vol / n;
  const uint64_t width = npu_config::global_config().sram_access_width;
  if (width == 0) return false;
  const std::optional<uint64_t> base = npu_utils::try_mul<uint64_t>(*a, width);
  const std::optional<uint64_t> step = npu_utils::try_mul<uint64_t>(stride, o.offset);
  if (!base || !step) return false;
  const std::optional<uint64_t> expected = npu_utils::try_add<uint64_t>(*base, *step);
  if (!expected || *expected % width != 0 || *expected / width > UINT32_MAX) return false;
  return *expected / width == *b;
}

// Equal shapes of these kinds fix the axis order, so an equal-shape Transpose moves nothing.
bool has_axis_labels(const npu_ir_common::TensorShape& s) {
  using npu_ir_common::ShapeKind;
  switch (s.kind()) {
    case ShapeKind::LabeledShape:
    case ShapeKind::LoweredActivationShape:
    case ShapeKind::LoweredFilterShape:
    case ShapeKind::LoweredBiasShape:
    case ShapeKind::LoweredTableShape:
    case ShapeKind::StridedShape:
      return true;
    case ShapeKind::UnlabeledShape:
    case ShapeKind::DynamicShape:
    case ShapeKind::ProjectionShape:
    case ShapeKind::BufferShape:
    case ShapeKind::TaggedShape:
      return false;
  }
  return false;
}

// Every element, in order: offset 0 and step 1 on every axis the slice names.
bool selects_all_in_order(const op::Slice& o) {
  for (uint64_t v : o.offset)
    if (v != 0) return false;
  for (int64_t v : o.steps)
    if (v != 1) return false;
  return true;
}

bool pads_nothing(const std::vector<npu_ir::UsizePair>& pad) {
  for (const auto& p : pad)
    if (p.first != 0 || p.second != 0) return false;
  return true;
}

// The Requantize rule: equal types whose whole value range the clipping covers. A type without
// one per-tensor range passes nothing through.
bool clipping_covers(const npu_ir_common::ElementType& t, const npu_ir_common::Clipping& clip) {
  std::pair<double, double> range;
  try {
    range = t.value_range_per_tensor();
  } catch (const std::exception&) {
    return false;
  }
  return clip.min <= range.first && range.second <= clip.max;
}

}  // namespace

bool is_pass_through(const npu_ir::OperatorOption& option, const TensorMap& tensors, const AddressMap& addresses) {
  const auto rule = [&](const auto& o) -> bool {
    using K = std::decay_t<decltype(o)>;
    if constexpr (std::is_same_v<K, op::Reshape> || std::is_same_v<K, op::Repartition> ||
                  std::is_same_v<K, op::TensorDmaRepartition> || std::is_same_v<K, op::Broadcast> ||
                  std::is_same_v<K, op::AlignedRepartition>) {
      return same_shape(tensors, o.input, o.output);
    } else if constexpr (std::is_same_v<K, op::Transpose>) {
      // Equal shapes say "same axis order" only where the shape carries labels: an unlabeled
      // square shape is equal to its own transpose.
      return same_shape(tensors, o.input, o.output) && has_axis_labels(tensors.try_get(o.input).shape());
    } else if constexpr (std::is_same_v<K, op::Slice>) {
      // Equal shapes still allow a reversed or shifted selection.
      return same_shape(tensors, o.input, o.output) && selects_all_in_order(o);
    } else if constexpr (std::is_same_v<K, op::Pad>) {
      return same_shape(tensors, o.input, o.output) && pads_nothing(o.pad);
    } else if constexpr (std::is_same_v<K, op::LowLevelPad>) {
      return same_shape(tensors, o.input, o.output) && o.padding_top == 0 && o.padding_bottom == 0;
    } else if constexpr (std::is_same_v<K, op::LowLevelTranspose>) {
      // A broadcast axis repeats its first position over the same shape.
      return o.input_slice.empty() && o.output_slice.empty() && same_shape(tensors, o.input, o.output) &&
             o.broadcast_axes.empty();
    } else if constexpr (std::is_same_v<K, op::LowLevelBroadcast>) {
      return o.original_input_shape == o.original_output_shape && same_shape(tensors, o.input, o.output);
    } else if constexpr (std::is_same_v<K, op::Quantize> || std::is_same_v<K, op::Dequantize> ||
                         std::is_same_v<K, op::Retype>) {
      return same_element_type(tensors, o.input, o.output);
    } else if constexpr (std::is_same_v<K, op::Requantize>) {
      if (!same_element_type(tensors, o.input, o.output)) return false;
      return clipping_covers(tensors.try_get(o.input).element_type(), o.clipping);
    } else if constexpr (std::is_same_v<K, op::LowLevelIntraPad>) {
      return o.output_pad.empty();
    } else if constexpr (std::is_same_v<K, op::LowLevelMask>) {
      return o.size == 0;
    } else if constexpr (std::is_same_v<K, op::Concatenation> || std::is_same_v<K, op::LowLevelConcatenation> ||
                         std::is_same_v<K, op::Coalesce>) {
      return o.inputs.size() == 1;
    } else if constexpr (std::is_same_v<K, op::Permute>) {
      for (size_t i = 0; i < o.perm.size(); ++i) {
        if (o.perm[i] != i) return false;
      }
      return true;
    } else if constexpr (std::is_same_v<K, op::Bridge> || std::is_same_v<K, op::Noop>) {
      return true;
    } else if constexpr (std::is_same_v<K, op::LowLevelExpand> || std::is_same_v<K, op::LowLevelReshape>) {
      return same_address(addresses, o.input, o.output) || same_shape(tensors, o.input, o.output);
    } else if constexpr (std::is_same_v<K, op::LowLevelRetype> || std::is_same_v<K, op::Move>) {
      return same_address(addresses, o.input, o.output);
    } else if constexpr (std::is_same_v<K, op::LowLevelSlice>) {
      return slice_at_output_address(o, tensors, addresses) || (same_shape(tensors, o.input, o.output) && o.offset == 0);
    } else {
      return false;
    }
  };
  // The rule by kind, as option.visit would apply it, except that the kinds holding tensor-unit
  // records are not opened: none of them passes its input through, and opening them would need
  // their records' headers (the operator umbrella) here.
  switch (option.kind()) {
#define NPU_PASS_THROUGH_CORE(Name, ...) \
  case npu_ir::OperatorKind::Name:       \
    return rule(*option.get_if<op::Name>());
#define NPU_PASS_THROUGH_BOXED(Name, ...) \
  case npu_ir::OperatorKind::Name:        \
    return false;
#define NPU_PASS_THROUGH_KIND(Name, ...) \
  NPU_OP_IF_BOXED(Name, NPU_PASS_THROUGH_BOXED, NPU_PASS_THROUGH_CORE)(Name, __VA_ARGS__)
    NPU_OPERATOR_KINDS(NPU_PASS_THROUGH_KIND)
#undef NPU_PASS_THROUGH_KIND
#undef NPU_PASS_THROUGH_BOXED
#undef NPU_PASS_THROUGH_CORE
  }
  throw npu::Panic("operator option of no kind");
}

}  // namespace npu_executor_common::calculate
