// First-generation global adder tree: construction check, output shape and reference evaluation.
#include "npu_ir/tu_ops/ostrel/global_adder_tree.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "checked.h"
#include "global_adder_tree_impl.h"
#include "npu_utils/text.h"

namespace npu_ir::tu_ops::ostrel {

namespace nc = npu_ir_common;

namespace {

// Promoted axes go to the output partitioning in list order, after the remaining axes.
detail::GatPlacement placement_of(const GlobalAdderTree& g) {
  detail::GatPlacement p;
  // Needs num_contraction_axes to be at most the number of partitioning axes, or the subtraction
  // wraps. With 3 partitioning axes, 2 of them contracted, and promoted axes 1 and 0, the targets
  // are (1, 1) and (2, 0).
  const std::uint64_t remaining = g.input_shape.partitioning_shape.ndim() - g.num_contraction_axes;
  for (std::size_t i = 0; i < g.promoted_axes.size(); ++i) p.targets.emplace_back(remaining + i, g.promoted_axes[i]);
  return p;
}

std::uint64_t next_pow2(std::uint64_t x) {
  if (x <= 1) return 1;
  // Above 2^63 no power of two fits in 64 bits, and std::bit_ceil is undefined for such a value.
  if (x > (std::uint64_t{1} << 63)) throw npu::Panic("attempt to add with overflow");
  return std::bit_ceil(x);
}

}  // namespace

// The central rule is that the contracted partitioning axes and the promoted in-slice axes, each
// of the latter rounded up to a power of two, have the same total size.
void GlobalAdderTree::verify(const npu_config::Config& config) const {
  if (element_type.kind() != nc::ElementKind::Int32) fail("invalid element type " + element_type.fmt_display());
  const auto& part = input_shape.partitioning_shape.inner;
  // Also protects the loop below, which indexes part backwards from its end.
  if (num_contraction_axes < 1 || num_contraction_axes > part.size())
    fail("invalid number of contraction axes " + std::to_string(num_contraction_axes));
  for (std::uint64_t p : promoted_axes)
    if (p >= input_shape.in_slice_shape.ndim()) fail("invalid promoted axes " + npu_utils::debug_string(promoted_axes));
  std::uint64_t c = 1;
  // Contraction takes the innermost partitioning axes: sizes 2, 4, 8 with two contraction axes
  // give 8 * 4 = 32.
  for (std::uint64_t i = 0; i < num_contraction_axes; ++i) c = panic_checked::mul<std::uint64_t>(c, part[part.size() - 1 - i].size);
  // Zero has no bit set, so a contracted axis of size 0 is rejected here too.
  if (!std::has_single_bit(c)) fail("contraction size(" + std::to_string(c) + ") is not power of two");
  std::uint64_t s = 1;
  // Promoted axes of sizes 5 and 4 count as 8 * 4 = 32. An empty list leaves s at 1 and so matches
  // only a contraction size of 1.
  for (std::uint64_t p : promoted_axes) s = panic_checked::mul<std::uint64_t>(s, next_pow2(input_shape.in_slice_shape.inner[p].size));
  if (s != c)
    fail("mismatch in contraction size(" + std::to_string(c) + ") and promotion size(" + std::to_string(s) + ")");
  const std::uint64_t tail = input_shape.aligned_tail_volume();
  // Both bounds are inclusive, and a zero tail fails the power-of-two test.
  if (!std::has_single_bit(tail) || tail < config.gat_data_width || tail > config.mac_width)
    fail("invalid tail_shape:" + npu_utils::display_string(input_shape.tail_shape));
}

void GlobalAdderTree::verify() const { verify(npu_config::global_config()); }

nc::BufferShape GlobalAdderTree::output_shape() const {
  detail::check_gat_record(input_shape, num_contraction_axes, promoted_axes, nullptr);
  return detail::gat_output_shape(input_shape, num_contraction_axes, promoted_axes, placement_of(*this));
}

// Does not run verify and ignores the configuration, so the width limits on the tail are not
// applied here.
nc::Tensor GlobalAdderTree::calculate(const nc::Buffer& input, const npu_config::Config&) const {
  if (element_type.kind() != nc::ElementKind::Int32)
    detail::fail_unsupported_contraction(npu_utils::enum_name(contraction_mode), element_type);
  detail::check_gat_record(input_shape, num_contraction_axes, promoted_axes, nullptr);
  const detail::GatSizes s = detail::gat_sizes(input_shape, num_contraction_axes);
  // Number of input words to read; the checked products stop an oversized shape from wrapping to a
  // small count.
  const std::uint64_t needed = panic_checked::mul<std::uint64_t>(panic_checked::mul<std::uint64_t>(s.groups, s.contraction_size), s.slice_volume);
  const auto x = detail::read_words<std::int32_t>(input, needed);
  const auto fold = contraction_mode == ContractionMode::Add ? detail::fold_add_wrap_i32 : detail::fold_max_i32;
  // The lambda fixes the fold's third argument to false, leaving the two-argument form passed to
  // gat_contract.
  const auto r = detail::gat_contract(x, nullptr, s, [fold](std::int32_t in, std::int32_t run) { return fold(in, run, false); });
  // The smallest int32 is handed over in both modes, Add as well as Max.
  auto bytes = detail::gat_arrange(input_shape, num_contraction_axes, promoted_axes, placement_of(*this), r,
                                   std::numeric_limits<std::int32_t>::min());
  return nc::Tensor::create(nc::TensorShape(output_shape()), element_type, nc::Storage::from_vec_u8(std::move(bytes)));
}

nc::Tensor GlobalAdderTree::calculate(const nc::Buffer& input) const {
  return calculate(input, npu_config::global_config());
}

}  // namespace npu_ir::tu_ops::ostrel
