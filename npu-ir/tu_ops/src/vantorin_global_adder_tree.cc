// Second-generation global adder tree: placement of kept and promoted axes, output shape and the
// reference evaluation of its eight (element type, mode) variants.
#include "npu_ir/tu_ops/vantorin/global_adder_tree.h"

#include <algorithm>
#include <limits>

#include "checked.h"
#include "global_adder_tree_impl.h"

namespace npu_ir::tu_ops::vantorin {

namespace nc = npu_ir_common;
using detail::GatPlacement;

namespace {

// Null means that the record names no destinations, which is not the same as an empty list:
// placement_of keeps all contraction axes for an empty list. The pointer refers into info and
// lives no longer than it.
const std::vector<std::uint64_t>* destinations_of(const GatPromotionInfo& info) {
  const auto* pb = std::get_if<gat_promotion_info::PartialBroadcast>(&info);
  return pb ? &pb->destinations : nullptr;
}

// K and T of a checked record on the configuration's architecture.
GatPlacement placement_of(const GlobalAdderTree& g, const npu_config::Config& config) {
  // The subtraction below is unsigned and would wrap if num_contraction_axes exceeded the number
  // of partitioning axes, so callers run check() first.
  const std::uint64_t parts = g.input_shape.partitioning_shape.ndim();
  const std::uint64_t remaining = parts - g.num_contraction_axes;
  const auto* dest = destinations_of(g.promotion_info);
  GatPlacement p;
  // Without promoted axes, an architecture that is not Ostrel-like keeps all contraction axes,
  // whatever the destination list says.
  const bool keep_all = !npu_config::is_ostrel_like(config.architecture_kind()) && g.promoted_axes.empty();
  // The contraction axes are the last ones. With 4 partitioning axes and 2 contracted, k runs over
  // 2 and 3; destinations {3} then keep axis 2, because an axis named as a destination is to be
  // filled by a promoted one.
  for (std::uint64_t k = remaining; k < parts; ++k) {
    const bool named = dest && std::find(dest->begin(), dest->end(), k) != dest->end();
    if (keep_all || (dest && !named)) p.kept.push_back(k);
  }
  // Promoted axes pair with destinations by position. Without a list they fill the contraction
  // axes from the front: for remaining = 2, promoted axes 0 and 1 go to 2 and 3. Those beyond the
  // end of a list get no target.
  for (std::size_t i = 0; i < g.promoted_axes.size(); ++i) {
    if (dest) {
      if (i < dest->size()) p.targets.emplace_back((*dest)[i], g.promoted_axes[i]);
    } else {
      p.targets.emplace_back(remaining + i, g.promoted_axes[i]);
    }
  }
  return p;
}

void check(const GlobalAdderTree& g) {
  detail::check_gat_record(g.input_shape, g.num_contraction_axes, g.promoted_axes, destinations_of(g.promotion_info));
}

// One supported (element type, mode) pair: the fold operation and pad value by type.
template <class T>
using FoldFn = T (*)(T incoming, T running, bool vantorin);

using detail::fold_add_f32;
using detail::fold_add_sat_i32;
using detail::fold_add_wrap_i32;
using detail::fold_max_f32;
using detail::fold_max_i32;
using detail::fold_min_f32;
using detail::fold_min_i32;
using detail::fold_mul_f32;

// Exactly one of the two fold pointers is set in each row. calculate tests fold_i32 to choose the
// word type, so a row with both or neither would take the wrong path.
struct Variant {
  nc::ElementKind kind;
  GatContractionMode mode;
  FoldFn<std::int32_t> fold_i32;
  FoldFn<float> fold_f32;
};
// A pair without a row is rejected by calculate. That applies to Int32 with GatMul and to Float32
// with GatAddSat.
constexpr Variant kVariants[] = {
    {nc::ElementKind::Int32, GatContractionMode::GatAdd, fold_add_wrap_i32, nullptr},
    {nc::ElementKind::Int32, GatContractionMode::GatAddSat, fold_add_sat_i32, nullptr},
    {nc::ElementKind::Int32, GatContractionMode::GatMax, fold_max_i32, nullptr},
    {nc::ElementKind::Int32, GatContractionMode::GatMin, fold_min_i32, nullptr},
    {nc::ElementKind::Float32, GatContractionMode::GatAdd, nullptr, fold_add_f32},
    {nc::ElementKind::Float32, GatContractionMode::GatMul, nullptr, fold_mul_f32},
    {nc::ElementKind::Float32, GatContractionMode::GatMax, nullptr, fold_max_f32},
    {nc::ElementKind::Float32, GatContractionMode::GatMin, nullptr, fold_min_f32},
};

// Reads the input as words of T, folds them over the contraction axes and lays the results out by
// the same placement that output_shape uses. The record is checked first because the sizes and the
// placement rely on it.
template <class T>
std::vector<std::uint8_t> evaluate(const GlobalAdderTree& g, const nc::Buffer& input, const npu_config::Config& config,
                                   FoldFn<T> fold, T pad) {
  check(g);
  std::optional<std::vector<std::uint8_t>> mask;
  if (const auto* os = std::get_if<gat_valid_count::OriginalShape>(&g.valid_count))
    mask = detail::valid_mask(g.input_shape, os->shape, config);
  const detail::GatSizes s = detail::gat_sizes(g.input_shape, g.num_contraction_axes);
  // For 4 groups, a contraction size of 2 and a slice volume of 256 this gives 2048 words. The
  // products are checked because a wrapped count would let a mask that is too short pass the next
  // test.
  const std::uint64_t needed = panic_checked::mul<std::uint64_t>(panic_checked::mul<std::uint64_t>(s.groups, s.contraction_size), s.slice_volume);
  // A longer mask is accepted; only one that would end before the last word read is refused.
  if (mask && mask->size() < needed)
    throw npu::Error("validity mask holds " + std::to_string(mask->size()) + " entries, " + std::to_string(needed) +
                     " needed");
  const std::vector<T> x = detail::read_words<T>(input, needed);
  // Folds take the architecture as a third argument, while gat_contract supplies two values, so
  // the lambda below binds the flag.
  const bool vantorin = npu_config::is_vantorin(config.architecture_kind());
  const std::vector<T> r = detail::gat_contract(x, mask ? &*mask : nullptr, s,
                                                [&](T in, T run) { return fold(in, run, vantorin); });
  return detail::gat_arrange(g.input_shape, g.num_contraction_axes, g.promoted_axes, placement_of(g, config), r, pad);
}

}  // namespace

// Shares placement_of with the evaluation, so the shape and the bytes in calculate agree as long
// as both get the same configuration.
nc::BufferShape GlobalAdderTree::output_shape(const npu_config::Config& config) const {
  check(*this);
  return detail::gat_output_shape(input_shape, num_contraction_axes, promoted_axes, placement_of(*this, config));
}

nc::BufferShape GlobalAdderTree::output_shape() const { return output_shape(npu_config::global_config()); }

// Looks up the row for the element type and mode, evaluates it, and attaches the output shape to
// the bytes. The lines after the lookup dereference v, so the failure call must not return.
nc::Tensor GlobalAdderTree::calculate(const nc::Buffer& input, const npu_config::Config& config) const {
  const Variant* v = nullptr;
  for (const auto& row : kVariants)
    if (row.kind == element_type.kind() && row.mode == contraction_mode) v = &row;
  if (!v) detail::fail_unsupported_contraction(npu_utils::enum_name(contraction_mode), element_type);
  // The float pad uses lowest() because min() of a floating type is the smallest positive normal
  // number, not the most negative one. For 32-bit integers min() is already the most negative,
  // -2147483648.
  std::vector<std::uint8_t> bytes =
      v->fold_i32 ? evaluate<std::int32_t>(*this, input, config, v->fold_i32, std::numeric_limits<std::int32_t>::min())
                  : evaluate<float>(*this, input, config, v->fold_f32, std::numeric_limits<float>::lowest());
  return nc::Tensor::create(nc::TensorShape(output_shape(config)), element_type,
                            nc::Storage::from_vec_u8(std::move(bytes)));
}

nc::Tensor GlobalAdderTree::calculate(const nc::Buffer& input) const {
  return calculate(input, npu_config::global_config());
}

}  // namespace npu_ir::tu_ops::vantorin

// Declared in the header, defined once here (build cost).
NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin, GlobalAdderTree)
