// Axis rules of the layout conversions between labeled and lowered tensors: for one source
// axis (label, size), the target axes that replace it, outermost first.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"

namespace npu_ir_common {

using AxisSizes = std::vector<std::pair<Axis, uint64_t>>;
// A rule: (axis, incoming size) -> replacing axes. Broken preconditions (a zero divisor, an
// inexact quotient, an overflow, an axis a rule does not serve) throw npu::Panic.
using AxisRule = std::function<AxisSizes(Axis, uint64_t)>;

// Applies the rule to every entry in order and collects the results into one map.
AxisSizeMap apply_axis_rule(const AxisSizeMap& source, const AxisRule& rule);

// General activation lowering into the target T; an outer axis is a broken invariant.
AxisSizes activation_axes(Axis a, uint64_t s, const LoweredActivationShape& target);
// Bias: Group -> (Group, g); Width -> (Width, w1 * w2); any other axis is unreachable.
AxisSizes bias_axes_group_width(Axis a, uint64_t s, uint64_t g, uint64_t w1, uint64_t w2);
// Bias: Width -> (Width, width of L), (Channel, channel of L).
AxisSizes bias_axes_width_channel(Axis a, uint64_t s, const LoweredBiasShape& target);
// Filter, batch-partitioned without batch_last; aligned_channel_inner is the target's
// aligned dpe_slice_channel_inner. Batch -> (BatchOuter, n / k), (Batch, b), n a multiple of k.
AxisSizes filter_axes_aligned_channel(Axis a, uint64_t s, uint64_t aligned_channel_inner, uint64_t n, uint64_t k,
                                      uint64_t b, uint64_t h, uint64_t w);
// Filter, batch-partitioned with batch_last: Batch -> (ChannelOuter, batch_groups),
// (Batch, batch_group_size).
AxisSizes filter_axes_batch_groups(Axis a, uint64_t s, uint64_t batch_groups, uint64_t batch_group_size, uint64_t c,
                                   uint64_t h, uint64_t w);
// Filter, channel-partitioned; channel_inner = dpe_slice_channel_outer * dpe_slice_channel_inner
// of the target.
AxisSizes filter_axes_channel_partitioned(Axis a, uint64_t s, uint64_t channel_inner, uint64_t t, uint64_t u,
                                          uint64_t k, uint64_t m, uint64_t b, uint64_t h, uint64_t C, uint64_t q,
                                          uint64_t w);
// Channel -> (ChannelOuter, C / k), (Channel, c), C a multiple of k.
AxisSizes channel_outer_split(Axis a, uint64_t s, uint64_t C, uint64_t k, uint64_t c);
// Group -> (Group, g); GroupOuter -> (GroupOuter, G).
AxisSizes group_sizes(Axis a, uint64_t s, uint64_t g, uint64_t G);
// Channel -> (Group, g), (Channel, c); Batch -> (GroupOuter, G), (Batch, n).
AxisSizes group_from_channel_and_batch(Axis a, uint64_t s, uint64_t G, uint64_t n, uint64_t g, uint64_t c);
// ChannelOuter -> (Group, g), (ChannelOuter, s / g), s a multiple of g.
AxisSizes group_from_channel_outer(Axis a, uint64_t s, uint64_t g);
// BatchOuter -> with g = N / k (k not 0, N >= k): (Group, g), (BatchOuter, s / g).
AxisSizes group_from_batch_outer(Axis a, uint64_t s, uint64_t N, uint64_t k);

// Gives the tensor a shape of equal buffer volume; npu::Error "invalid new shape({}) for {}"
// (the new shape, then the tensor's listing) otherwise.
void reshape_tensor(Tensor& t, TensorShape new_shape);
// Rounds every axis extent up to a multiple of its alignment, padding the data with the element
// type's zero; npu::Error "number of dimensions should be {n}." for a list of another length,
// "not implemented" for Bool. The tensor changes only on success.
void pad_axes_to_alignment(Tensor& t, std::span<const uint64_t> alignments);
// The frame of the filter (un)lowering reshapes: the entries of the shape's axis-size map
// ("AxisSizeMap cannot be retreived" for kinds without one), optionally padded to per-axis
// alignments derived from them, transformed and made the tensor's LabeledShape (flags false).
// The tensor changes only on success.
void reshape_by_axis_map(Tensor& t, const std::function<AxisSizes(const AxisSizes&)>& transform,
                         const std::function<std::vector<uint64_t>(const AxisSizes&)>& alignments = {});

}  // namespace npu_ir_common
