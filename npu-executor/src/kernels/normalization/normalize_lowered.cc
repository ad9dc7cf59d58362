// The normalize family's lowered kernels: the channel-row driver of LowLevelSoftmax and
// LowLevelL2Normalization, and the three steps of the lowered float softmax.
#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "npu_alu/activation_function.h"
#include "npu_alu/bf16.h"
#include "npu_alu/float_operations.h"
#include "npu_alu/pad_along_axis.h"
#include "npu_alu/vantorin_fp_group.h"
#include "npu_executor_common/kernels/normalize.h"
#include "normalize_access.h"
#include "npu_utils/checked.h"
#include "normalize_names.h"

namespace npu_executor_common::kernels {

using namespace normalize_names;

namespace {

[[noreturn]] void incompatible_shape() { throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes"); }

std::vector<size_t> to_sizes(const std::vector<uint64_t>& p) { return {p.begin(), p.end()}; }

// The working order of lowered channel rows: one lane per (Batch, HeightOuter, Height, Width).
const AxisSet& lane_order() {
  // The two channel axes come last, so after permuting, the Co × C codes of one lane are
  // contiguous and can be cut out as one row. The static is built on the first call and shared
  // afterwards.
  static const AxisSet order{Axis::Batch, Axis::HeightOuter, Axis::Height, Axis::Width, Axis::ChannelOuter,
                             Axis::Channel};
  return order;
}

// Runs row(lane index, row of Co × C codes) -> row of Co × C codes over every lane of the
// lowered input and lays the rows back into its layout with the channel padding zero.
template <class T, class Row>
Buffer lowered_rows(const Tensor& input, Row&& row) {
  const NdView<const T> view = input.view<T>();
  const LoweredActivationShape& lowered = input.shape().as_lowered_activation();
  // Maps the input's own axis order to the working order; its inverse is needed at the end to
  // restore the layout.
  const std::vector<uint64_t> to_work = AxisSet::permutation_between(lowered.axes(), lane_order());
  const std::vector<T> codes = view.permuted(to_sizes(to_work)).to_vec();
  const uint64_t co = lowered.inner_partitions();
  const uint64_t lanes = fail_checked::mul<uint64_t>(
      fail_checked::mul<uint64_t>(fail_checked::mul<uint64_t>(lowered.inner_height(), lowered.width()), lowered.batch()),
      lowered.outer_partitions());
  const uint64_t lane_len = fail_checked::mul<uint64_t>(co, lowered.aligned_channel());
  const uint64_t inner = lowered.inner_channel(), c = lowered.last_dim(), pad = lowered.last_dim_padding();
  const uint64_t row_len = fail_checked::mul<uint64_t>(co, inner);
  // Checks that the codes divide exactly into lanes rows of row_len before the loop slices them
  // with unchecked iterators.
  if (fail_checked::mul<uint64_t>(lanes, row_len) != codes.size() || inner != c) incompatible_shape();
  if (fail_checked::mul<uint64_t>(co, c + pad) != lane_len) incompatible_shape();
  std::vector<T> out;
  out.reserve(fail_checked::mul<uint64_t>(lanes, lane_len));
  for (uint64_t lane = 0; lane < lanes; ++lane) {
    std::vector<T> in_row(codes.begin() + static_cast<int64_t>(lane * row_len),
                          codes.begin() + static_cast<int64_t>((lane + 1) * row_len));
    std::optional<std::vector<T>> r = row(lane, std::move(in_row));
    // Stopping early leaves fewer codes in out than a full run would, and the volume check after
    // the loop compares that count with the aligned shape.
    if (!r) break;  // the per-lane values ran out
    // Splits the row by partition and pads each part. With co 2, c 5 and pad 3, a row of 10 codes
    // becomes 5 codes, 3 zeros, 5 codes and 3 zeros, 16 in all. The callable must therefore return
    // at least co × c codes.
    for (uint64_t p = 0; p < co; ++p) {
      out.insert(out.end(), r->begin() + static_cast<int64_t>(p * c), r->begin() + static_cast<int64_t>((p + 1) * c));
      out.insert(out.end(), pad, T{0});
    }
  }
  NdShape work;
  // An axis the lowered shape does not have counts as size 1, so the working shape keeps one entry
  // per axis of the working order.
  for (Axis a : lane_order()) {
    const auto s = lowered.aligned_size_of(a);
    work.push_back(s ? *s : 1);
  }
  if (npu_utils::nd_volume(work) != out.size()) incompatible_shape();
  // Back from the working order into the input's own axis order.
  std::vector<size_t> back(to_work.size());
  // Inverts the permutation: if working position i came from input axis to_work[i], that axis is
  // now found at position i.
  for (size_t i = 0; i < to_work.size(); ++i) back[to_work[i]] = i;
  const NdArray<T> a = NdArray<T>::from_vec(work, std::move(out));
  return Buffer::from_array(a.view().permuted(back).to_owned());
}

}  // namespace

// Builds one count per lane in the order batch, outer height, inner height, width, which matches
// the lane numbering of lowered_rows, so a lane's index looks up its count directly.
std::vector<int32_t> low_level_softmax_dummy_counts(const npu_ir_common::LabeledShape& original,
                                                    const LoweredActivationShape& lowered) {
  const uint64_t c = original.axis_size_map.size_of(Axis::Channel);
  const uint64_t h = original.axis_size_map.size_of(Axis::Height);
  const uint64_t full = fail_checked::mul<uint64_t>(lowered.inner_partitions(), lowered.last_dim_access_size());
  // With 2 partitions of access size 8 and 10 channels, full is 16: a lane inside the image has 16
  // - 10 = 6 dummies, and a lane in the height padding has all 16. The checked subtraction fails
  // if the channels exceed full.
  const int32_t inside = fail_checked::narrow<int32_t>(fail_checked::sub<uint64_t>(full, c));
  const int32_t outside = fail_checked::narrow<int32_t>(full);
  std::vector<int32_t> counts;
  const uint64_t ho = lowered.outer_partitions(), hi = lowered.inner_height(), w = lowered.aligned_width();
  for (uint64_t n = 0; n < lowered.batch(); ++n)
    for (uint64_t o = 0; o < ho; ++o)
      for (uint64_t i = 0; i < hi; ++i) {
        // Rebuilds the row number in the original height. With 2 outer partitions of 3 rows and
        // height 5, partition 1 row 2 is row 5, which lies outside the image.
        const uint64_t row = fail_checked::add<uint64_t>(fail_checked::mul<uint64_t>(o, hi), i);
        counts.insert(counts.end(), w, row < h ? inside : outside);
      }
  return counts;
}

template <class T>
Buffer calculate_low_level_softmax(const Tensor& input, const NdView<const int32_t>& table, uint64_t lut_shift,
                                   std::span<const int32_t> dummies) {
  const LoweredActivationShape& lowered = input.shape().as_lowered_activation();
  const uint64_t co = lowered.inner_partitions(), c = lowered.last_dim();
  // Access positions that the rows from lowered_rows do not carry. For 2 partitions, access size 8
  // and 5 channels each this is 2 × (8 - 5) = 6, so a lane with 6 dummies passes 0 to the softmax
  // and a lane with 16 passes 10.
  const uint64_t unused = fail_checked::mul<uint64_t>(co, fail_checked::sub<uint64_t>(lowered.last_dim_access_size(), c));
  return lowered_rows<T>(input, [&](uint64_t lane, std::vector<T> row) -> std::optional<std::vector<T>> {
    // Too few counts end the run through the empty result instead of reading past the span.
    if (lane >= dummies.size()) return std::nullopt;
    // The device lane counts its whole access width; the row given here lacks P × (A − C) of them.
    const int32_t d = fail_checked::sub<int32_t>(dummies[lane], static_cast<int32_t>(static_cast<uint32_t>(unused)));
    // The length is read before the row is moved from; inside the same call expression the move
    // could come first.
    const uint64_t n = row.size();
    NdArray<T> r = npu_alu::softmax<T>(NdArray<T>::from_vec({1, n}, std::move(row)), table, lut_shift, d);
    return npu_utils::array_into_vec(std::move(r));
  });
}

// Treats each lane as a 1 × n array and normalizes along it with order 2, working relative to the
// input's zero point. The channel padding that lowered_rows adds is the code 0, not
// output_zero_point.
template <class T>
Buffer calculate_low_level_l2_normalization(const Tensor& input, int32_t output_zero_point) {
  const int32_t input_zero_point = input.element_type().zero_point();
  return lowered_rows<T>(input, [&](uint64_t, std::vector<T> row) -> std::optional<std::vector<T>> {
    const uint64_t n = row.size();
    NdArray<T> r = npu_alu::lp_normalization<T>(NdArray<T>::from_vec({1, n}, std::move(row)), input_zero_point,
                                                output_zero_point, 2);
    return npu_utils::array_into_vec(std::move(r));
  });
}

template Buffer calculate_low_level_softmax<uint8_t>(const Tensor&, const NdView<const int32_t>&, uint64_t,
                                                     std::span<const int32_t>);
template Buffer calculate_low_level_softmax<int8_t>(const Tensor&, const NdView<const int32_t>&, uint64_t,
                                                    std::span<const int32_t>);
template Buffer calculate_low_level_l2_normalization<uint8_t>(const Tensor&, int32_t);
template Buffer calculate_low_level_l2_normalization<int8_t>(const Tensor&, int32_t);

// ---- the lowered float softmax ----

namespace {

// Rethrows with the caller's context in front, so the message tells whether the input or the
// output had the wrong shape.
const npu_ir_common::ProjectionShape& projection_of(const Tensor& t, const std::string& context) {
  try {
    return t.shape().as_projection();
  } catch (const npu::Error& e) {
    throw npu::Error(context + ": " + e.what());
  }
}

// The tail length L and its aligned length A of a projection with a one-axis tail.
std::pair<uint64_t, uint64_t> tail_lengths(const npu_ir_common::ProjectionShape& s) {
  if (s.tail_shape.ndim() != 1) throw npu::Error("only tail shape with one axis supported");
  const uint64_t l = s.tail_shape.axes().back().size;
  const uint64_t a = s.tail_shape_alignment;
  // Must precede the round-up below, which divides by the alignment. For length 10 and alignment 8
  // that gives (10 + 7) / 8 * 8 = 16.
  if (a == 0) throw npu::Error(npu_utils::kDivByZero);
  return {l, fail_checked::mul<uint64_t>(fail_checked::add<uint64_t>(l, a - 1) / a, a)};
}

// The arrangement of the data: non-target axes, then the targets (in the partitioning shape
// first, or in their listed order), with the products of the three groups.
struct Arrangement {
  // order[k] names the input axis placed at position k, and back is its inverse. The data volume
  // is outer × tp × ti: the non-target axes, the targets inside the partitioning shape, and the
  // targets outside it.
  std::vector<uint64_t> order, back;
  std::vector<uint64_t> dims;
  uint64_t outer = 1, tp = 1, ti = 1;
  size_t non_targets = 0, partition_targets = 0;
};

// For dims {2, 3, 4, 5}, a partitioning rank of 2 and targets {1, 3}, the order is {0, 2, 1, 3}
// with outer 2 × 4 = 8, tp 3 and ti 5.
Arrangement arrange(const npu_ir_common::ProjectionShape& s, std::span<const uint64_t> targets, bool listed_order,
                    const char* variant) {
  Arrangement a;
  for (const auto& d : s.axes()) a.dims.push_back(d.size);
  const size_t ndim = a.dims.size(), parts = s.partitioning_shape.ndim();
  std::vector<bool> is_target(ndim, false);
  for (uint64_t t : targets) {
    // A repeated target is rejected along with one out of range; it would put the same axis into
    // the order twice and count its size twice in the products.
    if (t >= ndim || is_target[t])
      throw npu::Error(std::string(variant) + ": invalid target axis " + std::to_string(t) + " of " +
                       std::to_string(ndim) + " axes");
    is_target[t] = true;
  }
  std::vector<uint64_t> t1, t2;
  for (uint64_t t : targets) (t < parts ? t1 : t2).push_back(t);
  for (uint64_t i = 0; i < ndim; ++i)
    if (!is_target[i]) {
      a.order.push_back(i);
      a.outer = fail_checked::mul<uint64_t>(a.outer, a.dims[i]);
    }
  a.non_targets = a.order.size();
  a.partition_targets = t1.size();
  for (uint64_t t : t1) a.tp = fail_checked::mul<uint64_t>(a.tp, a.dims[t]);
  for (uint64_t t : t2) a.ti = fail_checked::mul<uint64_t>(a.ti, a.dims[t]);
  // Listed order keeps the caller's sequence and skips the check for a single outside target. The
  // grouped order enforces it, because spread_back replaces exactly one trailing axis by size 1.
  if (listed_order) a.order.insert(a.order.end(), targets.begin(), targets.end());
  else {
    a.order.insert(a.order.end(), t1.begin(), t1.end());
    a.order.insert(a.order.end(), t2.begin(), t2.end());
    if (t2.size() != 1)
      throw npu::Error(std::string(variant) + ": exactly one target axis must lie outside the partitioning shape");
  }
  a.back.assign(ndim, 0);
  for (size_t k = 0; k < ndim; ++k) a.back[a.order[k]] = k;
  return a;
}

template <class T>
std::vector<T> arranged(const NdView<const T>& v, const Arrangement& a) {
  // The permutation has one entry per input axis, so a tensor of another rank cannot be arranged
  // with it.
  if (v.ndim() != a.order.size()) incompatible_shape();
  return v.permuted(to_sizes(a.order)).to_vec();
}

// The array padded at the end of its last axis by `pad` fill values, as a buffer.
template <class T>
Buffer pad_last(const NdView<const T>& v, uint64_t pad, T fill) {
  // Without this check ndim() - 1 would wrap around for a view with no axes.
  if (v.ndim() == 0) incompatible_shape();
  return Buffer::from_array(npu_alu::pad_along_axis<T>(v, v.ndim() - 1, 0, pad, fill));
}

// Per-outer values repeated over the partition targets, brought back into the input's axis order
// (the slice target of size 1) and padded along the last axis by `pad` zeros.
Buffer spread_back(const std::vector<float>& per_outer, const Arrangement& a, uint64_t pad) {
  // Rebuilds the arranged shape with 1 in the slot of the slice target. This relies on the grouped
  // order, where that target is the last entry.
  NdShape shape;
  for (size_t k = 0; k < a.non_targets + a.partition_targets; ++k) shape.push_back(a.dims[a.order[k]]);
  shape.push_back(1);
  std::vector<float> spread;
  spread.reserve(per_outer.size() * a.tp);
  // The partition targets vary fastest here, so each value is written tp times in a row: 8 outer
  // values with tp 3 give 24 floats.
  for (float v : per_outer) spread.insert(spread.end(), a.tp, v);
  if (npu_utils::nd_volume(shape) != spread.size()) throw npu::Error("failed to broadcast");
  const NdArray<float> arr = NdArray<float>::from_vec(shape, std::move(spread));
  return pad_last(arr.view().permuted(to_sizes(a.back)), pad, 0.0f);
}

// The common opening of the three steps: the input's values arranged, the tail lengths (of the
// output's projection, or of the input's when there is no output) and the arrangement.
struct Opening {
  // The values are already in the arranged order, so the steps below can index them as nested
  // blocks of outer, tp and ti.
  std::vector<bf16> values;
  uint64_t pad = 0;
  Arrangement arrangement;
};

Opening open_steps(const Tensor& input, const Tensor* output, const std::string& variant, bool listed_order,
                   std::span<const uint64_t> targets) {
  const NdView<const bf16> x = input.view<bf16>();
  const auto& in_shape = projection_of(input, "invalid input tensor shape for " + variant);
  const auto& lengths_of = output ? projection_of(*output, "invalid output tensor shape for " + variant) : in_shape;
  if (in_shape.tail_shape.ndim() != 1) throw npu::Error("only tail shape with one axis supported");
  const auto [l, aligned] = tail_lengths(lengths_of);
  // The padding comes from the tensor chosen above, 16 - 10 = 6 for length 10 aligned to 8, while
  // the arrangement follows the input's axes.
  Opening o{{}, aligned - l, arrange(in_shape, targets, listed_order, variant.c_str())};
  o.values = arranged(x, o.arrangement);
  return o;
}

}  // namespace

// Takes one maximum per outer position across all targets, partitions included, and repeats it for
// every partition target, so the following steps find a value for each (outer, partition) pair.
Buffer low_level_max(const Tensor& input, const Tensor& output, std::span<const uint64_t> targets) {
  const Opening opening = open_steps(input, &output, "LowLevelMax", false, targets);
  const Arrangement& a = opening.arrangement;
  const std::vector<bf16>& v = opening.values;
  const uint64_t row = fail_checked::mul<uint64_t>(a.tp, a.ti);
  // The scan is seeded with the first element of a row, so a row must have one.
  if (row == 0) throw npu::Error("LowLevelMax: a row without elements has no maximum");
  if (fail_checked::mul<uint64_t>(a.outer, row) != v.size()) incompatible_shape();
  std::vector<float> maxima;
  for (uint64_t o = 0; o < a.outer; ++o) {
    bf16 m = v[o * row];
    for (uint64_t i = 1; i < row; ++i) {
      const bf16 e = v[o * row + i];
      const float f = e.to_f32();
      // f == f is false just for NaN, so a NaN met after the first element never replaces the
      // maximum.
      if (f == f && f > m.to_f32()) m = e;
    }
    maxima.push_back(m.to_f32());
  }
  return spread_back(maxima, a, opening.pad);
}

// Sums exp(x * beta - max) over all targets of an outer position. input_max is arranged with the
// same axes and must supply one value per (outer, partition) pair, as low_level_max lays them out.
Buffer get_sum_of_exps(const Tensor& input, const Tensor& input_max, const Tensor& output, float beta,
                       std::span<const uint64_t> targets) {
  const NdView<const float> mx = input_max.view<float>();
  const Opening opening = open_steps(input, &output, "GetSumOfExps", false, targets);
  const Arrangement& a = opening.arrangement;
  const std::vector<bf16>& v = opening.values;
  const std::vector<float> m = arranged(mx, a);
  // ti has to be a multiple of 4, because the loop below always reads four elements per group and
  // would otherwise run past the block.
  if (a.ti % 4 != 0 || fail_checked::mul<uint64_t>(fail_checked::mul<uint64_t>(a.outer, a.tp), a.ti) != v.size() ||
      m.size() != a.outer * a.tp)
    incompatible_shape();
  std::vector<float> sums;
  for (uint64_t o = 0; o < a.outer; ++o) {
    float total = 0.0f;
    for (uint64_t t = 0; t < a.tp; ++t) {
      const float mt = m[o * a.tp + t];
      float part = 0.0f;
      // Start of one partition's run of ti values: for o 2, t 1, tp 3 and ti 8 it is (2 × 3 + 1) ×
      // 8 = 56.
      const bf16* block = v.data() + (o * a.tp + t) * a.ti;
      for (uint64_t g = 0; g < a.ti; g += 4) {
        std::array<float, 4> e{};
        for (size_t k = 0; k < 4; ++k) e[k] = npu_alu::fp_unit_exp(block[g + k].to_f32() * beta - mt);
        // Groups are added up within a partition and the partitions afterwards. Float addition is
        // not associative, so merging the two loops into one sum could change the result bits.
        part = part + npu_alu::vantorin_fp_group(e, 4)[0];
      }
      total = total + part;
    }
    sums.push_back(total);
  }
  return spread_back(sums, a, opening.pad);
}

// Divides each shifted exponential by its sum. The maximum must be the one used for the sums,
// since it cancels only then: products 2 and 1 with maximum 2 give about 1 and 0.368, the sum
// 1.368, and the quotients 0.731 and 0.269.
Buffer normalize_exps(const Tensor& input, const Tensor& input_max, const Tensor& sum_of_exps, float beta,
                      std::span<const uint64_t> targets) {
  const NdView<const float> mx = input_max.view<float>();
  const NdView<const float> sx = sum_of_exps.view<float>();
  // There is no separate output, so the padding follows the input's own tail. The targets stay in
  // listed order, which requires those inside the partitioning shape to come first; otherwise ti
  // consecutive values would not belong to one partition.
  Opening opening = open_steps(input, nullptr, "NormalizeExps", true, targets);
  const Arrangement& a = opening.arrangement;
  std::vector<bf16>& v = opening.values;
  const std::vector<float> m = arranged(mx, a), s = arranged(sx, a);
  const uint64_t row = a.ti;
  if (fail_checked::mul<uint64_t>(fail_checked::mul<uint64_t>(a.outer, a.tp), row) != v.size() ||
      m.size() != a.outer * a.tp || s.size() != m.size())
    incompatible_shape();
  // r counts the (outer, partition) pairs in arranged order, so the same number selects the row,
  // its maximum and its sum.
  for (uint64_t r = 0; r < a.outer * a.tp; ++r)
    for (uint64_t i = 0; i < row; ++i) {
      bf16& e = v[r * row + i];
      // The exponential and the quotient stay in float, and the value is rounded to bfloat16 once,
      // on being written back in place.
      e = bf16::from_f32(npu_alu::fp_unit_div(npu_alu::fp_unit_exp(e.to_f32() * beta - m[r]), s[r]));
    }
  // The values are still in arranged order, so the shape must list the sizes in that order before
  // back restores the input's axes.
  NdShape shape;
  for (uint64_t k : a.order) shape.push_back(a.dims[k]);
  const NdArray<bf16> arr = NdArray<bf16>::from_vec(shape, std::move(v));
  return pad_last(arr.view().permuted(to_sizes(a.back)), opening.pad, bf16{});
}

}  // namespace npu_executor_common::kernels
