// The axis rules of the layout conversions.
#include "npu_ir_common/tensor_layout_rules.h"

#include "npu_ir_common/tensor_rebuild.h"
#include "npu_utils/ndarray.h"
#include "tensor_storage.h"

namespace npu_ir_common {

namespace {
using c = npu_utils::panic_checked;

// Integer division by zero is undefined in C++, so it is turned into a Panic here. The quotient is
// rounded down.
uint64_t div(uint64_t a, uint64_t b) {
  if (b == 0) throw npu::Panic("attempt to divide by zero");
  return a / b;
}
// Multiplying the rounded quotient back exposes a remainder: 12 / 4 gives 3, while 13 / 4 gives 3
// * 4 = 12 and panics. The product cannot exceed a, so it cannot overflow.
uint64_t exact_div(uint64_t a, uint64_t b) {
  if (div(a, b) * b != a) throw npu::Panic("assertion failed: " + std::to_string(a) + " % " + std::to_string(b) + " == 0");
  return a / b;
}
}  // namespace

// Asks the rule about each source axis in order and inserts the answers in the order given, so the
// parts of a split axis stand next to each other where the axis stood.
AxisSizeMap apply_axis_rule(const AxisSizeMap& source, const AxisRule& rule) {
  AxisSizeMap out;
  const AxisSet axes = source.axes();
  for (Axis a : axes)
    for (const auto& [b, size] : rule(a, source.size_of(a))) out.insert(b, size);
  return out;
}

// The sizes come from the target, not from the tensor. lower_by_axis_map multiplies the parts of
// each axis and fits the data to the product, so Height with 3 outer partitions of 4 rows needs 12
// rows.
AxisSizes activation_axes(Axis a, uint64_t s, const LoweredActivationShape& t) {
  if (a.is_outer()) throw npu::Panic("internal error: entered unreachable code");
  if (a == Axis::Width) return {{Axis::Width, t.width()}};
  if (a == Axis::Height) return {{Axis::HeightOuter, t.outer_partitions()}, {Axis::Height, t.inner_height()}};
  if (a == Axis::Channel) return {{Axis::ChannelOuter, t.inner_partitions()}, {Axis::Channel, t.inner_channel()}};
  if (a == Axis::Batch) return {{Axis::Batch, t.batch()}};
  // Reached by the remaining non-outer axis names, whose size becomes the target's GroupOuter, or
  // 1 where the target has none.
  return {{Axis::GroupOuter, t.axis_size_map.try_size(Axis::GroupOuter).value_or(1)}};
}

// Accepts just Group and Width; another axis panics instead of passing through. The width is a
// checked product, so w1 = 4 and w2 = 8 give 32.
AxisSizes bias_axes_group_width(Axis a, uint64_t s, uint64_t g, uint64_t w1, uint64_t w2) {
  if (a == Axis::Group) return {{Axis::Group, g}};
  if (a == Axis::Width) return {{Axis::Width, c::mul(w1, w2)}};
  throw npu::Panic("internal error: entered unreachable code");
}

// Width becomes the outer and Channel the inner of two neighbouring axes, so in row-major order
// consecutive elements of the old width run along Channel first.
AxisSizes bias_axes_width_channel(Axis a, uint64_t s, const LoweredBiasShape& l) {
  if (a == Axis::Width) return {{Axis::Width, l.width()}, {Axis::Channel, l.channel()}};
  return {{a, s}};
}

// Only Batch is split, and n has to be a multiple of k: n = 12 and k = 4 give BatchOuter 3
// followed by Batch b. Axes not named here keep their size.
AxisSizes filter_axes_aligned_channel(Axis a, uint64_t s, uint64_t aligned_channel_inner, uint64_t n, uint64_t k,
                                      uint64_t b, uint64_t h, uint64_t w) {
  if (a == Axis::Width) return {{Axis::Width, w}};
  if (a == Axis::Height) return {{Axis::Height, h}};
  if (a == Axis::Channel) return {{Axis::Channel, aligned_channel_inner}};
  if (a == Axis::Batch) return {{Axis::BatchOuter, exact_div(n, k)}, {Axis::Batch, b}};
  return {{a, s}};
}

AxisSizes filter_axes_batch_groups(Axis a, uint64_t s, uint64_t batch_groups, uint64_t batch_group_size, uint64_t ch,
                                   uint64_t h, uint64_t w) {
  if (a == Axis::Width) return {{Axis::Width, w}};
  if (a == Axis::Height) return {{Axis::Height, h}};
  if (a == Axis::Channel) return {{Axis::Channel, ch}};
  // The batch groups end up under ChannelOuter, ahead of the remaining Batch.
  if (a == Axis::Batch) return {{Axis::ChannelOuter, batch_groups}, {Axis::Batch, batch_group_size}};
  return {{a, s}};
}

// Channel splits in two and Batch in three. C has to be a multiple of q, and t a multiple of u /
// k.
AxisSizes filter_axes_channel_partitioned(Axis a, uint64_t s, uint64_t channel_inner, uint64_t t, uint64_t u,
                                          uint64_t k, uint64_t m, uint64_t b, uint64_t h, uint64_t C, uint64_t q,
                                          uint64_t w) {
  if (a == Axis::Width) return {{Axis::Width, w}};
  if (a == Axis::Height) return {{Axis::Height, h}};
  if (a == Axis::Channel) return {{Axis::ChannelOuter, exact_div(C, q)}, {Axis::Channel, channel_inner}};
  if (a == Axis::Batch) {
    // u / k and m / k round down, whereas t / x has to be exact. With t = 8, u = 8, k = 4 and m =
    // 9, x is 2, BatchOuter is 4 and WidthOuter is 2. When u < k, x is 0 and the assertion stops
    // before the division.
    const uint64_t x = div(u, k);
    if (x == 0) throw npu::Panic("assertion failed: x != 0");
    return {{Axis::BatchOuter, exact_div(t, x)}, {Axis::WidthOuter, div(m, k)}, {Axis::Batch, b}};
  }
  return {{a, s}};
}

AxisSizes channel_outer_split(Axis a, uint64_t s, uint64_t C, uint64_t k, uint64_t ch) {
  if (a == Axis::Channel) return {{Axis::ChannelOuter, exact_div(C, k)}, {Axis::Channel, ch}};
  return {{a, s}};
}

// Replaces the sizes of existing group axes and adds none: a source without them comes back
// unchanged.
AxisSizes group_sizes(Axis a, uint64_t s, uint64_t g, uint64_t G) {
  if (a == Axis::Group) return {{Axis::Group, g}};
  if (a == Axis::GroupOuter) return {{Axis::GroupOuter, G}};
  return {{a, s}};
}

// Adds both group axes, each ahead of the axis it was taken from.
AxisSizes group_from_channel_and_batch(Axis a, uint64_t s, uint64_t G, uint64_t n, uint64_t g, uint64_t ch) {
  if (a == Axis::Channel) return {{Axis::Group, g}, {Axis::Channel, ch}};
  if (a == Axis::Batch) return {{Axis::GroupOuter, G}, {Axis::Batch, n}};
  return {{a, s}};
}

// Keeps the volume, since g times s / g is s: 12 with g = 4 becomes Group 4 and ChannelOuter 3. An
// s that g does not divide panics.
AxisSizes group_from_channel_outer(Axis a, uint64_t s, uint64_t g) {
  if (a == Axis::ChannelOuter) return {{Axis::Group, g}, {Axis::ChannelOuter, exact_div(s, g)}};
  return {{a, s}};
}

AxisSizes group_from_batch_outer(Axis a, uint64_t s, uint64_t N, uint64_t k) {
  if (a != Axis::BatchOuter) return {{a, s}};
  // N >= k makes the quotient at least 1, so the division of s by g below cannot meet a zero.
  if (k == 0 || N < k) throw npu::Panic("assertion failed: k != 0 && N >= k");
  // N / k rounds down, but s has to divide exactly by the result: N = 10 and k = 4 give g = 2, and
  // s = 6 then becomes Group 2 and BatchOuter 3.
  const uint64_t g = N / k;
  return {{Axis::Group, g}, {Axis::BatchOuter, exact_div(s, g)}};
}

void reshape_tensor(Tensor& t, TensorShape new_shape) {
  if (new_shape.buffer_volume() != t.shape().buffer_volume())
    throw npu::Error("invalid new shape(" + new_shape.to_string() + ") for " + t.describe());
  t.set_shape(std::move(new_shape));
}

// Rounds each size up to a multiple of its alignment, with the new elements at the end. There must
// be one alignment per dimension, 1 meaning no change.
void pad_axes_to_alignment(Tensor& t, std::span<const uint64_t> alignments) {
  const uint64_t n = t.shape().ndim();
  if (alignments.size() != n) throw npu::Error("number of dimensions should be " + std::to_string(n) + ".");
  std::vector<uint64_t> sizes = t.shape().sizes();
  std::vector<std::pair<int64_t, int64_t>> pads;
  for (size_t k = 0; k < sizes.size(); ++k) {
    // Has to precede the next line, where alignments[k] - 1 would wrap around for zero.
    if (alignments[k] == 0) throw npu::Panic("attempt to divide by zero");
    // Size 10 with alignment 8 gives (10 + 7) / 8 = 2 and so 16, a padding of 6. Size 0 stays 0.
    const uint64_t aligned = c::mul(div(c::add(sizes[k], alignments[k] - 1), alignments[k]), alignments[k]);
    pads.emplace_back(0, c::to_i64(aligned - sizes[k]));
    sizes[k] = aligned;
  }
  Tensor next = t;
  TensorShape shape = t.shape();
  shape.set_sizes(sizes);
  next.set_shape(std::move(shape));
  // Without stored data the change is limited to the shape.
  if (t.buffer().len() > 0) {
    tensor_detail::dispatch_storage(t.element_type().kind(), [&](auto w) {
      using W = decltype(w);
      const W fill = static_cast<W>(zero_fill_bits(t.element_type()));
      auto src = tensor_detail::read_storage<W>(t);
      auto padded = npu_utils::pad_array(std::as_const(src).view(), pads, fill);
      tensor_detail::store_storage<W>(next, std::as_const(padded).view());
    });
  } else if (t.element_type().kind() == ElementKind::Bool) {
    throw npu::Error("not implemented");
  }
  next.verify();
  t = std::move(next);
}

// Pads if an alignment function is given, then renames and splits the axes. Both steps work on a
// copy, so t changes only when everything has succeeded.
void reshape_by_axis_map(Tensor& t, const std::function<AxisSizes(const AxisSizes&)>& transform,
                         const std::function<std::vector<uint64_t>(const AxisSizes&)>& alignments) {
  const auto& entries = t.shape().axis_size_map().entries();
  // Both callbacks see the sizes from before the padding, so transform has to allow for it. A
  // Channel of 10 aligned to 8 holds 16 afterwards, and parts such as 2 x 8 fit, while parts with
  // a product of 10 fail the volume check.
  const AxisSizes sizes(entries.begin(), entries.end());
  Tensor next = t;
  if (alignments) pad_axes_to_alignment(next, alignments(sizes));
  AxisSizeMap map;
  for (const auto& [a, s] : transform(sizes)) map.insert(a, s);
  reshape_tensor(next, TensorShape(LabeledShape(std::move(map))));
  t = std::move(next);
}

}  // namespace npu_ir_common
