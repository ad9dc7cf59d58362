// Rules of the kinds that move or rearrange data: repartitions, broadcasts, depth-to-space,
// lowered slices and expands, retypes, permutes, aliases, reheights, lowered concatenation,
// moves, parallelogram copies, bridges and image-to-column.
#include <set>

#include "npu_config/config.h"
#include "npu_ir/reheight.h"
#include "rules.h"

namespace npu_ir::verify_detail {

using npu_ir_common::Axis;
using npu_ir_common::AxisSizeMap;
using npu_ir_common::LabeledShape;

namespace {

// Lowered-activation accessors that refuse a missing axis instead of stopping.
uint64_t size_on(const LoweredActivationShape& s, Axis a) {
  const auto v = s.size_of(a);
  if (!v) fail_report("lowered activation shape " + s.to_string() + " has no axis " + std::string(a.long_name()));
  return *v;
}
// An activation's height is split over two axes, so the full height is their product: HeightOuter
// 4 with Height 16 gives 64. An overflowing product is reported instead of wrapping to a small
// height that could pass a later comparison.
uint64_t full_height(const LoweredActivationShape& s) {
  return report_checked::mul<uint64_t>(size_on(s, Axis::HeightOuter), size_on(s, Axis::Height));
}
// The count is taken by position, the second entry of the axis map, and not by axis name. The
// length test keeps the index in range, and callers still have to refuse a count of 0 themselves
// before they divide by it or subtract from it.
uint64_t outer_partitions(const LoweredActivationShape& s) {
  if (s.axis_size_map.len() < 2) fail_report("lowered activation shape " + s.to_string() + " has no outer partitions");
  return s.axis_size_map.entries()[1].second;
}
// The first call is made only for its refusal of a missing axis; its result is dropped. It has to
// stay ahead of the dereference, which relies on an aligned size being present.
uint64_t aligned_on(const LoweredActivationShape& s, Axis a) {
  size_on(s, a);
  return *s.aligned_size_of(a);
}
// Returns axis and size together, so comparing two results checks the order, the axes and the
// sizes of the partitions in one step. The minimum keeps the end iterator inside the map when
// partition_ndim is larger than the number of entries.
std::vector<AxisSizeMap::Entry> partition_entries(const LoweredActivationShape& s) {
  const auto& e = s.axis_size_map.entries();
  return {e.begin(), e.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(s.partition_ndim, e.size()))};
}
// Partitioning axes come first in the axis order, so index partition_ndim is the first axis after
// them.
Axis first_in_slice_axis(const LoweredActivationShape& s) {
  return s.axes().get(AxisIndex::try_from(s.partition_ndim));
}
bool default_or_grouped(const LoweredActivationShape& s) {
  return s.is_default_layout() || s.is_grouped_hcw_layout();
}

// The types are compared first, and the input's element size is then used to derive both shapes.
template <class K>
void repartition_rule(const K& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const Tensor& in = get(t, k.input);
  const uint64_t e = in.element_type().size();
  const LoweredActivationShape ri = repartition_shape(in.shape(), e);
  const LoweredActivationShape ro = repartition_shape(get(t, k.output).shape(), e);
  // The layout tests stand first, so a wrong layout ends in the message below and not in a report
  // about a missing axis. Width has to agree both raw and aligned: 30 and 32 differ even if both
  // align to 32. Height and channel are not compared here.
  const bool ok = ri.is_default_layout() && ro.is_default_layout() && size_on(ri, Axis::Batch) == size_on(ro, Axis::Batch) &&
                  size_on(ri, Axis::Width) == size_on(ro, Axis::Width) && ri.aligned_width() == ro.aligned_width();
  // A channel-last operand (whose channel count a re-partitioning could not change) is refused
  // here too: the default layout ends with Width, so no check of a last Channel axis follows.
  if (!ok) fail_report("invalid input/output shapes: " + ri.to_string() + ", " + ro.to_string());
}

// Only the shapes are compared, since a retype is free to change the element type.
template <class K>
void retype_rule(const K& k, const TensorMap& t) {
  if (!(get(t, k.input).shape() == get(t, k.output).shape())) fail_report("shape mismatch");
}

template <class K>
void same_shape_rule(const K& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const TensorShape& in = get(t, k.input).shape();
  const TensorShape& out = get(t, k.output).shape();
  if (!(in == out)) {
    fail_report("input shape(" + shape_display(in) + ") should be the same as output shape(" + shape_display(out) + ")");
  }
}

// The case is listed among the limits in README.
const char* const kCornerCase = "TODO: handle corner case; README.md#what-the-system-does-not-do";

}  // namespace

void rule(const op::Repartition& k, const TensorMap& t) { repartition_rule(k, t); }
void rule(const op::TensorDmaRepartition& k, const TensorMap& t) { repartition_rule(k, t); }

void rule(const op::Broadcast& k, const TensorMap& t) {
  // The helper hands back the text of the failure, or nothing when the shapes fit, and that text
  // is reported unchanged.
  if (auto failure = broadcast_shape_failure(get(t, k.input).shape(), get(t, k.output).shape())) fail_report(*failure);
}

void rule(const op::LowLevelBroadcast& k, const TensorMap& t) {
  // Both ranks are settled first because the loop below reads exactly four sizes from each side.
  if (k.original_input_shape.axis_size_map.len() != 4 || k.original_output_shape.axis_size_map.len() != 4) {
    fail_report("dimension of original shape should be 4");
  }
  const std::vector<uint64_t> in = k.original_input_shape.axis_size_map.sizes();
  const std::vector<uint64_t> out = k.original_output_shape.axis_size_map.sizes();
  for (size_t i = 4; i-- > 0;) {
    // Sizes clash only when they differ and neither is 1: 4 against 8 is refused, 1 against 8
    // passes.
    if (out[i] != 1 && in[i] != 1 && in[i] != out[i]) {
      fail_report("incompatible original shape input : " + k.original_input_shape.debug() + ", output : " +
           k.original_output_shape.debug());
    }
  }
  const LoweredActivationShape& li = get(t, k.input).shape().as_lowered_activation();
  const LoweredActivationShape& lo = get(t, k.output).shape().as_lowered_activation();
  if (lowered_broadcast_mismatch(li, lo)) {
    fail_report("incompatible lowered shape input : " + li.debug() + ", output : " + lo.debug());
  }
}

void rule(const op::DepthToSpace& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const TensorShape& in = get(t, k.input).shape();
  const TensorShape& out = get(t, k.output).shape();
  const uint64_t ih = in.height(), iw = in.width(), ic = in.channel();
  const uint64_t oh = out.height(), ow = out.width(), oc = out.channel();
  // Both values are divisors in the block sizes computed next.
  if (ih == 0 || iw == 0) fail_report("input height and width of DepthToSpace should not be 0");
  // The block sizes come from truncating divisions, and the products below catch a remainder.
  // Input 4x4 with 16 channels and output 8x8 with 4 channels gives blocks of 2 and 2, and 4 * 2 *
  // 2 = 16 fits. An output height of 9 also gives 2, but 4 * 2 is not 9, so it is refused.
  const uint64_t h = oh / ih;
  const uint64_t w = ow / iw;
  const auto n = [](uint64_t v) { return std::to_string(v); };
  if (report_checked::mul<uint64_t>(report_checked::mul<uint64_t>(oc, h), w) != ic) {
    fail_report("output_shape.channel(" + n(oc) + ")? * h_block_size(" + n(h) + ") * w_block_size(" + n(w) +
         ") == input_shape.channel(" + n(ic) + ")?");
  }
  if (report_checked::mul<uint64_t>(iw, w) != ow) {
    fail_report("input_shape.width(" + n(iw) + ")? * w_block_size(" + n(w) + ") == output_shape.width(" + n(ow) + ")?");
  }
  if (report_checked::mul<uint64_t>(ih, h) != oh) {
    fail_report("input_shape.height(" + n(ih) + ")? * h_block_size(" + n(h) + ") == output_shape.height(" + n(oh) + ")?");
  }
  if (!(in.axes() == out.axes())) fail_report("invalid shapes");
}

void rule(const op::LowLevelSlice& k, const TensorMap& t) {
  const TensorShape& in = get(t, k.input).shape();
  const TensorShape& out = get(t, k.output).shape();
  // Equal kinds are required up front because the branches below test only the input's kind and
  // then read the output as that same kind.
  if (in.kind() != out.kind()) fail_report("unsupported shape for LowLevelSlice");
  if (in.is_lowered_activation()) {
    const LoweredActivationShape& li = in.as_lowered_activation();
    // This is a copy, since the slice offset is added to one of its sizes below and the tensor's
    // own shape must stay as it is.
    LoweredActivationShape lo = out.as_lowered_activation();
    if (li.axis_size_map.empty()) fail_report("the lowered input of LowLevelSlice has no axes");
    const uint64_t axis = k.axis.to_index();
    // Only a slice along the last axis has to start on a multiple of mac_width; with a mac_width
    // of 32, offset 64 would pass and 40 would not. The zero test protects the remainder.
    if (axis + 1 == li.ndim()) {
      const uint64_t mac = npu_config::global_config().mac_width;
      if (mac == 0) fail_report("mac_width of the hardware configuration is 0");
      if (k.offset % mac != 0) fail_report("invalid offset of the last axis(" + std::to_string(k.offset) + ")");
    }
    if (axis >= lo.ndim()) fail_report("slice axis(" + std::to_string(axis) + ") is out of the output's axes");
    uint64_t& s = lo.axis_size_map.size_at_mut(k.axis);
    // Turns the output's size on the sliced axis into the end position of the slice. An output of
    // 10 at offset 6 becomes 16, so the input needs at least 16 there. When the sliced axis is the
    // last one, the aligned comparison below sees the enlarged size as well.
    s = report_checked::add<uint64_t>(s, k.offset);
    if (slice_entries_exceed(li.axis_size_map, lo.axis_size_map) || li.aligned_last_dim() < lo.aligned_last_dim()) {
      fail_report("sliced output should be included in the input");
    }
    return;
  }
  // For projection and buffer shapes the sizes are collected in axis order and compared as plain
  // lists.
  std::vector<uint64_t> a, b;
  if (in.is_projection()) {
    for (const auto& d : in.as_projection().axes()) a.push_back(d.size);
    for (const auto& d : out.as_projection().axes()) b.push_back(d.size);
  } else if (in.is_buffer_shape()) {
    for (const auto& d : in.as_buffer_shape().axes()) a.push_back(d.size);
    for (const auto& d : out.as_buffer_shape().axes()) b.push_back(d.size);
  } else {
    fail_report("unsupported shape for LowLevelSlice");
  }
  if (sizes_exceed(a, b)) fail_report("sliced output should be included in the input");
}

void rule(const op::LowLevelExpand& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const AxisSizeMap& in = get(t, k.input).shape().axis_size_map();
  const AxisSizeMap& out = get(t, k.output).shape().axis_size_map();
  if (expand_entries_shrink(in, out)) fail_report("invalid expand");
}

void rule(const op::Retype& k, const TensorMap& t) { retype_rule(k, t); }
void rule(const op::LowLevelRetype& k, const TensorMap& t) { retype_rule(k, t); }

void rule(const op::Permute& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const std::vector<uint64_t> in = sizes_of(t, k.input);
  const std::vector<uint64_t> out = sizes_of(t, k.output);
  // perm must be a permutation of the input's axes, not merely name sizes that happen to match.
  const std::set<uint64_t> distinct(k.perm.begin(), k.perm.end());
  // As many entries as axes, all distinct and the largest below the rank, can only be the numbers
  // 0 to rank - 1. For rank 3, {2, 0, 1} passes, {0, 0, 1} has two distinct values and {0, 1, 3}
  // has too large a maximum. The empty test keeps rbegin from being read on an empty set.
  const bool permutation = k.perm.size() == in.size() && distinct.size() == in.size() &&
                           (in.empty() || *distinct.rbegin() < in.size());
  // The order matters: permuted_sizes_match runs only once perm is known to be a permutation and
  // the ranks agree, so its indexing stays in range.
  if (!permutation || out.size() != in.size() || !permuted_sizes_match(in, out, k.perm)) {
    fail_report(sizes_text(in) + " cannot be transposed into " + sizes_text(out));
  }
}

void rule(const op::Alias& k, const TensorMap& t) {
  for (size_t i = 0; i < k.inputs.size(); ++i) {
    // Types are compared as a chain, each input with the next and the last one with the output, so
    // equality carries through to the whole list. With no inputs the loop does nothing.
    verify_same_type(t, k.inputs[i], i + 1 < k.inputs.size() ? k.inputs[i + 1] : k.output);
  }
  // heights is indexed by input position further down, so the lengths must agree before that.
  if (k.inputs.size() != k.heights.size()) {
    fail_report("inputs.len()(" + std::to_string(k.inputs.size()) + ") == heights.len()(" +
         std::to_string(k.heights.size()) + ")");
  }
  const LoweredActivationShape& out = get(t, k.output).shape().as_lowered_activation();
  // Holds the available height of each input, in input order, so that it lines up with k.heights.
  std::vector<uint64_t> values;
  for (TensorIndex i : k.inputs) {
    const TensorShape& s = get(t, i).shape();
    if (s.is_labeled()) {
      const LabeledShape& l = s.as_labeled();
      if (!l.is_nhcw()) fail_report("shape should NHCW");
      if (l.batch() != 1) fail_report("batch should be 1");
      // A labeled input is held against the output's aligned sizes, not the raw ones: if an output
      // width of 30 is aligned to 32, the input's width has to be 32.
      if (l.width() != aligned_on(out, Axis::Width)) fail_report("invalid width");
      if (l.channel() != aligned_on(out, Axis::Channel)) fail_report("invalid channel");
      values.push_back(l.height());
    } else if (s.is_lowered_activation()) {
      const LoweredActivationShape& l = s.as_lowered_activation();
      if (out.partition_ndim >= out.ndim()) fail_report("output of Alias has no in-slice axes");
      const Axis a = out.outermost_slice_axis();
      const uint64_t oa = size_on(out, a);
      if (oa == 0) fail_report("the outermost slice axis of Alias has size 0");
      // This is the slice volume that belongs to one step along the outermost slice axis: a volume
      // of 4096 over 8 steps gives 512. Inputs may differ from the output in the number of steps,
      // but not in the volume of one step.
      const uint64_t v = out.aligned_slice_volume() / oa;
      if (size_on(l, Axis::Batch) != 1) fail_report("batch should be 1");
      if (l.partition_ndim == 0 || l.partition_ndim > l.ndim()) fail_report("inner partitions of an Alias input are missing");
      if (l.inner_partitions() != 1) fail_report("inner partitions should be 1");
      if (!(l.axes() == out.axes())) fail_report("invalid axis map");
      // The input has the output's axes from here on, so it has axis a too.
      const uint64_t la = size_on(l, a);
      if (la == 0) fail_report("the outermost slice axis of Alias has size 0");
      if (l.aligned_slice_volume() / la != v) fail_report("invalid inner slice volume");
      values.push_back(full_height(l));
    } else {
      fail_report("input shape should be either labeled or lowered activation");
    }
  }
  uint64_t sum = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    // The offset counts against the first input only. With heights {10, 6} and offset 2 the first
    // input must have at least 12 rows and the second at least 6.
    const uint64_t needed = i == 0 ? report_checked::add<uint64_t>(k.heights[0], k.offset) : k.heights[i];
    if (values[i] < needed) {
      fail_report("unlowered_height(" + std::to_string(values[i]) + ") < " + std::to_string(needed));
    }
    sum = report_checked::add<uint64_t>(sum, k.heights[i]);
  }
  // The output has to hold the sum of the heights, without the offset, and may be taller. Heights
  // {10, 6} need 16 rows, so an output of 2 * 8 fits exactly.
  const uint64_t oh = full_height(out);
  if (oh < sum) {
    fail_report("output_height(" + std::to_string(sum) + ") <= output_unlowered_height(" + std::to_string(oh) + ")");
  }
}

void rule(const op::Reheight& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const Tensor& in = get(t, k.input);
  const Tensor& out = get(t, k.output);
  const uint64_t b = in.element_type().size();
  const LoweredActivationShape ri = reheight_shape(in.shape(), b);
  const LoweredActivationShape ro = reheight_shape(out.shape(), b);
  // The partitions must be identical and Height must come right after them. The heights themselves
  // are left out of the comparison, because they are what a reheight may change.
  const bool ok = partition_entries(ri) == partition_entries(ro) && first_in_slice_axis(ri) == Axis::Height &&
                  first_in_slice_axis(ro) == Axis::Height &&
                  size_on(ri, Axis::Channel) == size_on(ro, Axis::Channel) &&
                  aligned_on(ri, Axis::Channel) == aligned_on(ro, Axis::Channel) &&
                  size_on(ri, Axis::Width) == size_on(ro, Axis::Width) && ri.aligned_width() == ro.aligned_width();
  if (!ok) {
    fail_report("invalid input/output shapes of Reheight: " + shape_display(in.shape()) + ", " + shape_display(out.shape()));
  }
}

void rule(const op::LowLevelConcatenation& k, const TensorMap& t) {
  for (TensorIndex i : k.inputs) verify_same_type(t, i, k.output);
  // This has to precede the access to inputs[0] and the span below, whose length of size() - 1
  // would wrap for an empty list. The loop above is harmless when there are no inputs.
  if (k.inputs.empty()) fail_report("input of concatenation should not be empty");
  const std::vector<uint64_t> first = sizes_of(t, k.inputs[0]);
  const uint64_t r = first.size();
  const uint64_t axis = k.axis.to_index();
  // Rank 0 is refused before r - 1 is formed, as the subtraction would wrap to the largest value.
  if (r == 0) fail_report("the first input of concatenation has no axes");
  if (axis == r - 1) fail_report("low-level-concat cannot be performed on the last axis");
  const std::span<const TensorIndex> rest(k.inputs.data() + 1, k.inputs.size() - 1);
  if (!all_have_rank(t, rest, r)) fail_report("input shapes should have same dimension");
  check_concatenated_output(t, first, rest, r, axis, k.output);
}

void rule(const op::Move& k, const TensorMap& t) {
  const TensorShape& in = get(t, k.input).shape();
  const TensorShape& out = get(t, k.output).shape();
  // Equal shapes are not enough: the kind must also be one of the three listed. Unequal shapes
  // fall through to the other message at the end.
  if (in == out) {
    if (in.is_lowered_activation() || in.is_buffer_shape() || in.is_projection()) return;
    fail_report("input shape(" + shape_debug(in) + ") & output shape(" + shape_debug(out) +
         ") should be the same [ lowered activation | buffer | projection ] layout");
  }
  fail_report("input shape(" + shape_display(in) + ") should be the same as output shape(" + shape_display(out) + ")");
}

void rule(const op::ParallelogramCopy& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const Tensor& in = get(t, k.input);
  const uint64_t b = in.element_type().size();
  const LoweredActivationShape ri = reheight_shape(in.shape(), b);
  const LoweredActivationShape ro = reheight_shape(get(t, k.output).shape(), b);
  const uint64_t h = size_on(ri, Axis::Height);
  const uint64_t v = k.valid_slice_height;
  // Refuses a valid height of more than twice the slice height, written as a subtraction so that
  // doubling h cannot overflow. With h = 10, v = 20 passes and v = 21 is refused.
  if (v > h && v - h > h) fail_report(kCornerCase);
  const uint64_t p = outer_partitions(ri);
  // A count of 0 would make p - 1 wrap in the expected height.
  if (p == 0) fail_report("outer partitions of ParallelogramCopy should not be 0");
  const uint64_t diff = v > h ? v - h : h - v;
  // The first partition needs the larger of the two heights, and each further one adds their
  // difference. With h = 10, v = 12 and 4 partitions this is 12 + 2 * 3 = 18. With v equal to h
  // the output height is just h.
  const uint64_t expected = report_checked::add<uint64_t>(std::max(v, h), report_checked::mul<uint64_t>(diff, p - 1));
  const bool ok = partition_entries(ri) == partition_entries(ro) && default_or_grouped(ri) && default_or_grouped(ro) &&
                  aligned_on(ri, Axis::Channel) == aligned_on(ro, Axis::Channel) &&
                  size_on(ri, Axis::Width) == size_on(ro, Axis::Width) && ri.aligned_width() == ro.aligned_width() &&
                  size_on(ro, Axis::Height) == expected;
  if (!ok) fail_report("invalid input/output shapes of ParallelogramCopy: " + ri.to_string() + ", " + ro.to_string());
}

void rule(const op::ParallelogramSlice& k, const TensorMap& t) {
  verify_same_type(t, k.input, k.output);
  const Tensor& in = get(t, k.input);
  const uint64_t b = in.element_type().size();
  const LoweredActivationShape ri = reheight_shape(in.shape(), b);
  const LoweredActivationShape ro = reheight_shape(get(t, k.output).shape(), b);
  const uint64_t oh = size_on(ro, Axis::Height);
  const uint64_t ih = size_on(ri, Axis::Height);
  const uint64_t d = ih > oh ? ih - oh : oh - ih;
  const uint64_t p = outer_partitions(ri);
  if (k.is_upward) {
    if (p == 0) fail_report("outer partitions of ParallelogramSlice should not be 0");
    // The sum is not used; the call is there to report an overflow of the output height plus the
    // step per partition.
    report_checked::add<uint64_t>(oh, d / p);
  } else {
    if (p <= 1) fail_report("outer partitions of a downward ParallelogramSlice should be more than 1");
    // The height difference is spread over the steps between partitions, one fewer than the
    // partitions, which is why p must be above 1.
    const uint64_t q = d / (p - 1);
    if (q > oh) fail_report("the height step of ParallelogramSlice exceeds the output height");
    // Refuses a step of more than half the output height without doubling q. With oh = 10, a step
    // of 5 passes and 6 is refused. The test above it keeps oh - q from wrapping.
    if (q > oh - q) fail_report(kCornerCase);
  }
  const bool ok = partition_entries(ri) == partition_entries(ro) && default_or_grouped(ri) && default_or_grouped(ro) &&
                  size_on(ri, Axis::Channel) == size_on(ro, Axis::Channel) &&
                  size_on(ri, Axis::Width) == size_on(ro, Axis::Width) && ri.aligned_width() == ro.aligned_width();
  if (!ok) fail_report("invalid input/output shapes of ParallelogramSlice: " + ri.to_string() + ", " + ro.to_string());
}

void rule(const op::Bridge& k, const TensorMap& t) { same_shape_rule(k, t); }
void rule(const op::Noop& k, const TensorMap& t) { same_shape_rule(k, t); }

void rule(const op::TestDynamicCode& k, const TensorMap& t) {
  verify_same_dimension(t, k.input, k.output);
  verify_same_type(t, k.input, k.output);
}

void rule(const op::ImageToColumn& k, const TensorMap& t) {
  const LabeledShape& in = get(t, k.input).shape().as_labeled();
  const LabeledShape& out = get(t, k.output).shape().as_labeled();
  const uint64_t kh = k.filter_shape.height(), kw = k.filter_shape.width(), kn = k.filter_shape.batch();
  // The shape is derived as for a convolution with this filter, but only its height and width are
  // used below.
  const LabeledShape c = in.conv_output_shape(kh, kw, kn, k.stride.height, k.stride.width, k.padding,
                                              k.dilation.height, k.dilation.width);
  const uint64_t cols = report_checked::mul<uint64_t>(report_checked::mul<uint64_t>(in.channel(), kh), kw);
  // Each column holds one filter window over all input channels: 3 channels and a 3x3 filter give
  // 27. The list is compared in the output's stored axis order, so the column length has to sit in
  // second place.
  const std::vector<uint64_t> expected = {in.batch(), cols, c.height(), c.width()};
  if (out.axis_size_map.sizes() != expected) {
    fail_report("output_shape(" + out.to_string() + ") should be the same as expected output shape(" +
         sizes_text(expected) + ")");
  }
  // The type test comes last here, so a wrong shape is reported before a wrong type.
  verify_same_type(t, k.input, k.output);
}

// The kind is refused whatever its operands are, so a graph that contains it cannot pass.
void rule(const op::Mlir&, const TensorMap&) { fail_report("not implemented: Mlir"); }

}  // namespace npu_ir::verify_detail
