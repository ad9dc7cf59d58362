// Sequencer: projection split, target layout and axis spans, debug text and mirror conversion.
#include "npu_ir/tu_ops/sequencer.h"

#include <limits>
#include <string>

#include "checked.h"
#include "npu_ir/tu_ops/proxy.h"
#include "proxy_support.h"

namespace npu_ir::tu_ops {

namespace nc = npu_ir_common;
using nc::AxisDesc;

namespace {

// A negative stride counts by its magnitude, as -16 % 8 is 0, and stride 0 is a multiple of every
// alignment. The first test keeps the cast to a signed value in range. The alignment must not be
// zero, which the caller checks first.
bool is_multiple(std::int64_t stride, std::uint64_t a) {
  if (a > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return stride == 0;
  return stride % static_cast<std::int64_t>(a) == 0;
}

// An empty range gives 1, and target_axis relies on that for the stride of an innermost axis.
// Overflow goes to panic_checked rather than wrapping.
std::uint64_t product(const std::vector<AxisDesc>& axes, std::size_t from, std::size_t to) {
  std::uint64_t p = 1;
  for (std::size_t i = from; i < to && i < axes.size(); ++i) p = panic_checked::mul<std::uint64_t>(p, axes[i].size);
  return p;
}

void require_alignment(std::uint64_t a) {
  if (a == 0) throw npu::Error("target_tail_shape_alignment should not be 0");
}

}  // namespace

// Chooses between two rules. The alignment rule sorts each axis by its own stride; the generic
// rule cuts the axis list at one position, keeping the longest dense run as the tail.
std::pair<std::vector<AxisDesc>, std::vector<AxisDesc>> Sequencer::split_projection_axes(
    const npu_config::Config& config) const {
  const auto& axes = projection.axes();
  std::vector<AxisDesc> in, tail;
  bool alignment_rule =
      npu_config::is_ostrel_like(config.architecture_kind()) || !use_generic_tail_shape_alignment;
  if (alignment_rule) {
    // The alignment is a divisor in is_multiple, so zero is refused before the loop. An empty
    // projection divides nothing and passes even with zero.
    if (!axes.empty()) require_alignment(target_tail_shape_alignment);
    // With alignment 8, strides 16, 8, 4, 1 put 16 and 8 in the slice part and 4 and 1 in the
    // tail. Each list keeps the projection's order.
    for (const auto& a : axes) (is_multiple(a.stride, target_tail_shape_alignment) ? in : tail).push_back(a);
    return {in, tail};
  }
  std::size_t n = axes.size();
  if (n == 0) return {in, tail};
  // A dense run has to end in single-element steps; without them every axis stays in the slice and
  // the tail is empty.
  if (axes[n - 1].stride != 1) return {axes, tail};
  // The dense run: the outermost d from which every inner axis steps exactly over the next one.
  std::size_t c = n - 1;
  // The search starts at the outermost axis, so its first hit is the longest run. Sizes 3, 4, 8
  // with strides 100, 8, 1 fail at d = 0 (4 * 8 is 32, not 100) and hold at d = 1 (8 * 1 is 8), so
  // the tail is 4 x 8. If no d holds, the innermost axis alone is the tail.
  for (std::size_t d = 0; d + 1 < n; ++d) {
    bool dense = true;
    for (std::size_t k = d + 1; k < n && dense; ++k) {
      // A size or product that does not fit a signed 64-bit value makes the run not dense instead
      // of raising an error.
      const auto prod =
          std::in_range<std::int64_t>(axes[k].size)
              ? npu_utils::try_mul<std::int64_t>(static_cast<std::int64_t>(axes[k].size), axes[k].stride)
              : std::nullopt;
      dense = prod && *prod == axes[k - 1].stride;
    }
    if (dense) {
      c = d;
      break;
    }
  }
  in.assign(axes.begin(), axes.begin() + static_cast<std::ptrdiff_t>(c));
  tail.assign(axes.begin() + static_cast<std::ptrdiff_t>(c), axes.end());
  return {in, tail};
}

std::pair<std::vector<AxisDesc>, std::vector<AxisDesc>> Sequencer::split_projection_axes() const {
  return split_projection_axes(npu_config::global_config());
}

// Strides are dropped here: the target is a dense layout, so tags, sizes and the alignment
// describe it. The partitioning axes come from the source unchanged.
nc::BufferShape Sequencer::target_shape(const npu_config::Config& config) const {
  auto [in, tail] = split_projection_axes(config);
  nc::BufferShape b;
  b.partitioning_shape = source_shape.partitioning_shape;
  for (const auto& a : in) b.in_slice_shape.inner.emplace_back(a.tag, a.size);
  for (const auto& a : tail) b.tail_shape.inner.emplace_back(a.tag, a.size);
  b.tail_shape_alignment = target_tail_shape_alignment;
  b.check_partitioning_volume_with(config.num_slices);
  return b;
}

nc::BufferShape Sequencer::target_shape() const { return target_shape(npu_config::global_config()); }

std::uint64_t Sequencer::target_slice_volume(const npu_config::Config& config) const {
  // The generic split does not look at the alignment, so it is checked here before align_up uses
  // it.
  require_alignment(target_tail_shape_alignment);
  auto [in, tail] = split_projection_axes(config);
  // Padding applies to the tail block, not to the slice as a whole: slice axes of 3 and a tail of
  // 20 aligned to 32 give 3 * 32 = 96.
  return panic_checked::mul<std::uint64_t>(product(in, 0, in.size()),
                     npu_utils::align_up(product(tail, 0, tail.size()), target_tail_shape_alignment));
}

std::uint64_t Sequencer::target_slice_volume() const { return target_slice_volume(npu_config::global_config()); }

std::optional<std::size_t> Sequencer::projection_axis_position(const nc::AxisLocator& sel) const {
  return sel.resolve(projection.axes());
}

const AxisDesc* Sequencer::projection_axis(const nc::AxisLocator& sel) const {
  auto p = projection_axis_position(sel);
  // The pointer refers into this sequencer's own projection, so it must not outlive it or a change
  // to its axes.
  return p && *p < projection.ndim() ? &projection.axes()[*p] : nullptr;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Sequencer::target_axis(const nc::AxisLocator& sel,
                                                                              const npu_config::Config& config) const {
  auto p = projection_axis_position(sel);
  if (!p || *p >= projection.ndim()) return std::nullopt;
  require_alignment(target_tail_shape_alignment);
  std::uint64_t size = projection.axes()[*p].size;
  auto [in, tail] = split_projection_axes(config);
  std::size_t d = in.size();
  std::uint64_t stride;
  if (*p < d) {
    // One step of a slice axis passes over whole padded tail blocks. Slice sizes 3, 5 with a tail
    // of 20 aligned to 32 give the outer axis stride 5 * 32 = 160 and the inner one 32.
    std::uint64_t tail_block = npu_utils::align_up(product(tail, 0, tail.size()), target_tail_shape_alignment);
    stride = panic_checked::mul<std::uint64_t>(product(in, *p + 1, d), tail_block);
  } else {
    // Inside the tail no padding enters: tail sizes 4, 5 give strides 5 and 1.
    stride = product(tail, *p - d + 1, tail.size());
  }
  return std::pair{size, stride};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Sequencer::target_axis(const nc::AxisLocator& sel) const {
  return target_axis(sel, npu_config::global_config());
}

void Sequencer::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("Sequencer")
      .field("source_shape", source_shape)
      .field("element_type", element_type)
      .field_with("target_shape", detail::debug_or_error([&] { return target_shape(); }))
      .field("target_tail_shape_alignment", target_tail_shape_alignment)
      .field("projection", projection)
      .finish();
}

// An absent message yields a default-constructed sequencer, not an error. The alignment is taken
// over unchecked, so a zero shows up later, when a layout is asked for.
Sequencer Sequencer::try_from_proxy(const std::optional<proxy::Sequencer>& msg) {
  Sequencer s;
  if (!msg) return s;
  s.source_shape = detail::convert_field("source_shape", [&] { return nc::BufferShape::from_bytes(msg->source_shape); });
  s.element_type = detail::convert_field("element_type", [&] { return nc::ElementType::from_bytes(msg->element_type); });
  s.projection = detail::convert_field("projection", [&] { return nc::Projection::from_proto_bytes(msg->projection); });
  s.target_tail_shape_alignment = msg->target_tail_shape_alignment;
  s.use_generic_tail_shape_alignment = msg->use_generic_tail_shape_alignment;
  return s;
}

// Has to cover the same five fields as try_from_proxy; a field handled in one of the two is lost
// on a round trip.
proxy::Sequencer Sequencer::to_proxy() const {
  proxy::Sequencer m;
  m.source_shape = source_shape.to_bytes();
  m.element_type = element_type.to_proto_bytes();
  m.projection = projection.to_proto_bytes();
  m.target_tail_shape_alignment = target_tail_shape_alignment;
  m.use_generic_tail_shape_alignment = use_generic_tail_shape_alignment;
  return m;
}

}  // namespace npu_ir::tu_ops

// Declared in the header, defined once here (build cost).
NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops, Sequencer)
