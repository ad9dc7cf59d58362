// The normalize family's kernels: lane normalizations, float softmax, arg-max, table lookup,
// tensor DMA gather, batch and layer normalization and the integer contraction steps,
// instantiated here over their element-type lists.
#include "npu_executor_common/kernels/normalize.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "npu_alu/bf16.h"
#include "npu_ir_common/axis_orders.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "normalize_access.h"
#include "npu_utils/checked.h"
#include "npu_utils/cpu_level.h"
#include "normalize_names.h"

namespace npu_executor_common::kernels {

using namespace normalize_names;

namespace {

// Guards each lane-based route here: the callers divide by the lane length or take a remainder by
// it, and with integers a zero there is undefined behaviour, not an infinity.
void check_lane(uint64_t lane) {
  if (lane == 0) throw npu::Error("chunks cannot have a size of zero");
}

// Shared loop of the three in-place normalizations below. The callable reduces one lane to a
// single divisor, and each element of that lane is then divided by it. A zero divisor gets no
// special case, so an all-zero lane becomes 0 / 0, which is NaN.
template <class Norm>
void normalize_lanes(std::span<float> values, uint64_t lane, Norm norm) {
  check_lane(lane);
  // Rounds down to whole lanes: 10 values with lane 4 give 10 / 4 * 4 = 8, so the last two values
  // keep their input value.
  const uint64_t whole = values.size() / lane * lane;
  for (uint64_t start = 0; start < whole; start += lane) {
    std::span<float> run = values.subspan(start, lane);
    // The divisor is taken from the untouched lane before the first write; computing it inside the
    // loop would mix normalized values into it.
    const float d = norm(run);
    for (float& x : run) x = x / d;
  }
}

}  // namespace

// Divides by the sum of magnitudes, so signs survive: {3, -1} has the divisor 4 and becomes {0.75,
// -0.25}.
void l1_normalize_lanes(std::span<float> values, uint64_t lane) {
  normalize_lanes(values, lane, [](std::span<const float> run) {
    float s = 0.0f;
    for (float x : run) s += abs_f32(x);
    return s;
  });
}

// Divides by the root of the sum of squares: {3, 4} has the divisor 5 and becomes {0.6, 0.8}.
void l2_normalize_lanes(std::span<float> values, uint64_t lane) {
  normalize_lanes(values, lane, [](std::span<const float> run) {
    float s = 0.0f;
    for (float x : run) s += square_f32(x);
    return sqrt_f32(s);
  });
}

// Divides by the signed sum, so opposite values cancel in the divisor: {3, -1} has the divisor 2
// and becomes {1.5, -0.5}, where the L1 route would divide by 4.
void normalize_lanes_by_sum(std::span<float> values, uint64_t lane) {
  normalize_lanes(values, lane, [](std::span<const float> run) {
    float s = 0.0f;
    for (float x : run) s += x;
    return s;
  });
}

// Returns a new vector of the same size and leaves the logits alone, because the fallback has to
// read them again after the exponents are computed. Values past the last whole lane are returned
// as their exponent, without a division.
std::vector<float> softmax_lanes(std::span<const float> logits, uint64_t lane, float beta) {
  check_lane(lane);
  std::vector<float> e(logits.size());
  for (size_t i = 0; i < logits.size(); ++i) e[i] = softmax_exponent(logits[i], beta);
  const uint64_t whole = e.size() / lane * lane;
  for (uint64_t start = 0; start < whole; start += lane) {
    std::span<float> run(e.data() + start, lane);
    std::span<const float> x = logits.subspan(start, lane);
    float s = 0.0f;
    for (float v : run) s += v;
    bool finite = true;
    for (float v : x) finite = finite && std::isfinite(v * beta);
    // The plain quotient stands when the sum is usable, and also when some product is already
    // infinite or NaN: subtracting a maximum could not repair such a lane, so the special values
    // are left to propagate.
    if ((std::isfinite(s) && s > 0.0f) || !finite) {
      for (float& v : run) v = v / s;
      continue;
    }
    // The plain route overflowed or underflowed on finite logits: exponents relative to the
    // lane's largest product give the same softmax without leaving the float range.
    float m = -std::numeric_limits<float>::infinity();
    // With beta 1 and logits {1000, 999} the plain exponents overflow. Here m is 1000, the shifted
    // exponents are 1 and about 0.368, t is about 1.368, and the results are about 0.731 and
    // 0.269. The largest product always contributes exp(0) = 1, so t cannot be zero.
    for (float v : x) m = std::fmax(m, v * beta);
    float t = 0.0f;
    for (size_t i = 0; i < lane; ++i) {
      run[i] = std::exp(x[i] * beta - m);
      t += run[i];
    }
    for (float& v : run) v = v / t;
  }
  return e;
}

// ---- arg-max ----

namespace {

// Strict comparison for the two scans below, which replace the candidate whenever it is not
// strictly greater. Since a comparison with NaN is false, a NaN element takes over as candidate
// and is in turn replaced by the next element scanned.
bool greater(float a, float b) { return a > b; }
bool greater(int8_t a, int8_t b) { return a > b; }
// Both sides are widened to float, so the order is that of the represented numbers and not of the
// stored bits.
bool greater(bf16 a, bf16 b) { return a.to_f32() > b.to_f32(); }

}  // namespace

// Scans forward and lets an equal element take over, which makes the last of several maxima win:
// {5, 7, 7} gives 2. The stride counts elements, not bytes, so a lane may lie along any axis of a
// view.
template <class T>
int64_t argmax_lane_last_index(const T* first, uint64_t len, int64_t stride) {
  if (len == 0) throw npu::Error("ArgMax of an empty lane has no index");
  T candidate = first[0];
  int64_t best = 0;
  for (uint64_t k = 1; k < len; ++k) {
    const T e = first[static_cast<int64_t>(k) * stride];
    if (!greater(candidate, e)) {
      candidate = e;
      best = static_cast<int64_t>(k);
    }
  }
  return best;
}

// Scans from the end with the same tie rule, so the first of several maxima wins: for {5, 7, 7}
// the candidate starts at index 2, the equal element at 1 takes over, 5 does not, and the result
// is 1.
template <class T>
int64_t argmax_lane_first_index(const T* first, uint64_t len, int64_t stride, int64_t axis_length) {
  if (len == 0 || axis_length < 1) throw npu::Error("ArgMax of an empty lane has no index");
  T candidate = first[static_cast<int64_t>(len - 1) * stride];
  int64_t best = axis_length - 1;
  // k addresses the element and i is the index reported; both count down together, and the scan
  // stops when either reaches zero. When axis_length equals len, as in the call below, they are
  // the same number.
  for (uint64_t k = len - 1, i = static_cast<uint64_t>(axis_length - 1); k > 0 && i > 0;) {
    --k;
    --i;
    const T e = first[static_cast<int64_t>(k) * stride];
    if (!greater(candidate, e)) {
      candidate = e;
      best = static_cast<int64_t>(i);
    }
  }
  return best;
}

namespace {

// Calls f(first element of the lane) for every position of the axes other than `axis`, row-major.
template <class T, class F>
void for_each_lane(const NdView<const T>& v, size_t axis, F&& f) {
  // Dropping the axis from shape and strides leaves a view of just the elements at position 0 of
  // that axis. For shape {2, 3, 4} and axis 1 the outer shape is {2, 4}, so f runs for 8 lanes and
  // walks each one itself with the stride of axis 1.
  NdShape outer;
  npu_utils::NdStrides outer_strides;
  for (size_t i = 0; i < v.ndim(); ++i)
    if (i != axis) {
      outer.push_back(v.shape()[i]);
      outer_strides.push_back(v.strides()[i]);
    }
  NdView<const T>(v.data(), outer, outer_strides).for_each([&](const T& first) { f(&first); });
}

// Produces one index per lane in the row-major order of the remaining axes. A zero-length axis
// fails inside the lane scan, but only if there is a lane to scan: when another axis has length
// zero too, the result is simply empty.
template <class T>
Buffer arg_max_of(const NdView<const T>& v, uint64_t axis, bool select_last_index) {
  if (axis >= v.ndim())
    throw npu::Error("axis(" + std::to_string(axis) + ") should be less than the rank(" + std::to_string(v.ndim()) + ")");
  const uint64_t len = v.shape()[axis];
  const int64_t stride = v.strides()[axis];
  // The signed length serves the first-index scan alone; the 0 chosen for the other scan is never
  // read.
  const int64_t axis_length = select_last_index ? 0 : npu_utils::fail_checked::to_i64(len);
  std::vector<uint64_t> out;
  for_each_lane(v, axis, [&](const T* first) {
    const int64_t best = select_last_index ? argmax_lane_last_index(first, len, stride)
                                           : argmax_lane_first_index(first, len, stride, axis_length);
    out.push_back(static_cast<uint64_t>(best));
  });
  return npu_ir_common::Storage::from_vec_u64(std::move(out));
}

std::string pair_debug(const Tensor& a, const Tensor& b) {
  return "(" + a.element_type().fmt_debug() + ", " + b.element_type().fmt_debug() + ")";
}

}  // namespace

// The output tensor is consulted for its element type and nothing else: it has to be Int64, and
// the indices come back in a new buffer. Any other pairing falls through to the error, which names
// both types.
Buffer calculate_arg_max(const Tensor& input, const Tensor& output, uint64_t axis, bool select_last_index) {
  const ElementKind in = input.element_type().kind();
  if (output.element_type().kind() == ElementKind::Int64) {
    if (in == ElementKind::Float32) return arg_max_of(input.aligned_view<float>(), axis, select_last_index);
    if (in == ElementKind::Int8) return arg_max_of(input.aligned_view<int8_t>(), axis, select_last_index);
    if (in == ElementKind::Bfloat16)
      return arg_max_of(input.aligned_view<bf16>(), axis, select_last_index);
  }
  throw npu::Error("not implemented: " + pair_debug(input, output));
}

// Finds the arg-max of a lowered activation as if it had its original shape, so axis and the
// reported indices refer to that shape. One common case is read directly from the lowered codes;
// the rest is unlowered and handed to calculate_arg_max.
Buffer calculate_top_one(const Tensor& input, const Tensor& output, uint64_t axis, bool select_last_index,
                         const npu_ir_common::LabeledShape& original_shape) {
  using npu_utils::fail_checked;
  const npu_ir_common::LoweredActivationShape& lowered = input.shape().as_lowered_activation();
  const auto& sizes = original_shape.axis_size_map;
  if (axis >= sizes.len())
    throw npu::Error("axis(" + std::to_string(axis) + ") should be less than the rank(" + std::to_string(sizes.len()) + ")");
  const npu_ir_common::Axis label = sizes.axis_at(npu_ir_common::AxisIndex(static_cast<uint8_t>(axis)));
  const bool default_layout = lowered.is_default_layout(), channel_last = lowered.is_hwc_layout();
  // The volume equals batch × axis size when the other axes have size 1, for example 2 × 10 = 20
  // for two batches of ten channels. Each batch then holds exactly one lane. The direct scan keeps
  // the first maximum, hence the condition on select_last_index.
  if (!select_last_index && label == npu_ir_common::Axis::Channel &&
      input.element_type().kind() == ElementKind::Int8 && (default_layout || channel_last) &&
      sizes.volume() == fail_checked::mul<uint64_t>(original_shape.batch(), sizes.size_at(npu_ir_common::AxisIndex(static_cast<uint8_t>(axis))))) {
    // The channel maxima straight from the lowered codes, channels numbered as unlowering
    // numbers them (partition × channels per partition + position).
    const NdView<const int8_t> view = input.aligned_view<int8_t>();
    const std::vector<int8_t> codes = view.to_vec();
    const uint64_t n_batch = original_shape.batch(), channels = original_shape.channel();
    const uint64_t parts = lowered.inner_partitions(), ac = lowered.aligned_channel(), aw = lowered.aligned_width();
    const uint64_t c = lowered.last_dim();
    // Distance in codes between two batches of the flattened buffer, with the aligned channel and
    // width included because padding occupies space there too.
    const uint64_t batch_stride = fail_checked::mul<uint64_t>(
        fail_checked::mul<uint64_t>(fail_checked::mul<uint64_t>(lowered.outer_partitions(), parts), lowered.inner_height()),
        fail_checked::mul<uint64_t>(ac, aw));
    std::vector<uint64_t> out;
    for (uint64_t n = 0; n < n_batch; ++n) {
      const uint64_t start = fail_checked::mul<uint64_t>(n, batch_stride);
      // -128 is the smallest int8 code and the comparison below is strict, so a lane of nothing
      // but -128 keeps index 0, which is also its first maximum.
      int8_t best = -128;
      uint64_t best_index = 0;
      const uint64_t per = default_layout ? ac : c;
      for (uint64_t p = 0; p < parts; ++p)
        for (uint64_t j = 0; j < per; ++j) {
          const uint64_t candidate = p * per + j;
          // Skips alignment padding in the numbering. With 10 channels, 2 partitions and 8
          // positions each, partition 1 position 2 is candidate 1 × 8 + 2 = 10 and is passed over;
          // otherwise a padding code could win.
          if (candidate >= channels) continue;
          // In the default layout each channel owns a row of aw codes, so channels lie aw apart;
          // in the channel-last layout they are adjacent. With ac 8 and aw 32, partition 1
          // position 2 lies at (8 + 2) × 32 = 320 in the first and at 10 in the second.
          const uint64_t at = start + (default_layout ? (p * ac + j) * aw : p * ac + j);
          if (at >= codes.size()) throw npu::Error("shape range exceeds the buffer");
          if (codes[at] > best) {
            best = codes[at];
            best_index = candidate;
          }
        }
      out.push_back(best_index);
    }
    return npu_ir_common::Storage::from_vec_u64(std::move(out));
  }
  // Unlowering changes the tensor's shape, so it is done on a copy and the caller's input stays
  // lowered.
  Tensor copy = input;
  copy.unlower(npu_ir_common::TensorShape(original_shape));
  return calculate_arg_max(copy, output, axis, select_last_index);
}

// ---- table lookup and gather ----

template <class S>
Buffer tensor_dma_gather(const NdView<const int32_t>& indices, uint64_t bound, const NdView<const S>& data,
                         uint64_t axis) {
  // Copies, for each outer position, the inner slice chosen by each index. Indices are flattened
  // in row-major order, and a repeated index copies its slice again.
  if (axis >= data.ndim()) throw npu::Error("ShapeError/OutOfBounds: out of bounds indexing");
  // The slices are the data with the gathered axis removed; they are joined along the axis that
  // followed it, which must exist.
  std::vector<int64_t> offsets;
  indices.for_each([&](const int32_t& v) {
    // Sign extension before the unsigned cast turns a negative index into a huge number, so one
    // comparison rejects both ends: -1 becomes 18446744073709551615.
    const uint64_t u = static_cast<uint64_t>(static_cast<int64_t>(v));
    if (u >= bound)
      throw npu::Error("index (" + std::to_string(u) + ") out of bound (" + std::to_string(bound) + ")");
    // Keeps the element distance along the gathered axis instead of the index, so the copy loop
    // below only adds it to a base pointer.
    offsets.push_back(static_cast<int64_t>(u) * data.strides()[axis]);
  });
  if (offsets.empty()) throw npu::Error("ShapeError/Unsupported: unsupported operation");
  if (axis + 1 >= data.ndim()) throw npu::Error("ShapeError/OutOfBounds: out of bounds indexing");
  // Row-major over (outer axes, index, inner axes): the data with the gathered axis replaced.
  NdShape outer(data.shape().begin(), data.shape().begin() + static_cast<int64_t>(axis));
  NdShape inner(data.shape().begin() + static_cast<int64_t>(axis) + 1, data.shape().end());
  npu_utils::NdStrides outer_strides(data.strides().begin(), data.strides().begin() + static_cast<int64_t>(axis));
  npu_utils::NdStrides inner_strides(data.strides().begin() + static_cast<int64_t>(axis) + 1, data.strides().end());
  std::vector<S> out;
  // Exact final size: data of shape {2, 5, 3} gathered on axis 1 with 4 indices needs 2 × 3 × 4 =
  // 24 elements. The multiplication is checked because the lengths come from the tensor shapes.
  out.reserve(npu_utils::panic_checked::mul(
      npu_utils::panic_checked::mul(npu_utils::nd_volume(outer), npu_utils::nd_volume(inner)), offsets.size()));
  NdShape oshape = outer;
  // An extra axis of size 1 and stride 0 adds no positions, but when the gathered axis is 0 it
  // keeps one axis in an otherwise axis-free outer shape, giving a single base element.
  oshape.push_back(1);
  npu_utils::NdStrides ostr = outer_strides;
  ostr.push_back(0);
  NdView<const S> outer_view(data.data(), oshape, ostr);
  outer_view.for_each_indexed([&](const NdShape&, const S& base) {
    for (int64_t off : offsets) {
      NdView<const S> slice(&base + off, inner, inner_strides);
      slice.for_each([&](const S& e) { out.push_back(e); });
    }
  });
  return npu_ir_common::Storage::from_vec(std::move(out));
}

// ---- batch and layer normalization ----

namespace {

// The arithmetic of one precision: every operation of the bfloat16 route rounds.
template <class T>
struct OpsOf {
  static T sub(T a, T b) { return a - b; }
  static T div(T a, T b) { return a / b; }
  static T mul(T a, T b) { return a * b; }
  static T add(T a, T b) { return a + b; }
};
template <>
struct OpsOf<bf16> {
  using T = bf16;
  // Each step is computed in float and rounded back at once. Folding several steps into one float
  // expression would skip the intermediate roundings and could change result bits.
  static T sub(T a, T b) { return bf16::from_f32(a.to_f32() - b.to_f32()); }
  static T div(T a, T b) { return bf16::from_f32(a.to_f32() / b.to_f32()); }
  static T mul(T a, T b) { return bf16::from_f32(a.to_f32() * b.to_f32()); }
  static T add(T a, T b) { return bf16::from_f32(a.to_f32() + b.to_f32()); }
};

// sqrt(var + epsilon) in the route's precision.
float batch_norm_denominator(float v, float epsilon) { return sqrt_f32(v + epsilon); }
// Epsilon is widened from float, so the double route adds the float's rounded value and not the
// nearest double to the decimal number.
double batch_norm_denominator(double v, float epsilon) { return sqrt_f64(v + static_cast<double>(epsilon)); }
bf16 batch_norm_denominator(bf16 v, float epsilon) { return batch_norm_root(v, epsilon); }

template <class T>
std::vector<T> channel_vector(const NdView<const T>& v, uint64_t channels) {
  // Only the element count has to match, so a parameter of any rank is accepted as long as it
  // holds one value per channel; it is flattened in row-major order.
  if (v.size() != channels)
    throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
  return v.to_vec();
}

// Gathers the per-channel parameters once, before the element loop. The denominator is stored in
// place of the variance, so the square root is taken once per channel and not once per element.
template <class T>
BatchNormTerms<T> terms_of(const NdView<const T>& mean, const NdView<const T>& var, const NdView<const T>& scale,
                  const NdView<const T>& bias, float epsilon, uint64_t channels) {
  BatchNormTerms<T> t;
  t.scale = channel_vector(scale, channels);
  t.bias = channel_vector(bias, channels);
  t.mean = channel_vector(mean, channels);
  const std::vector<T> va = channel_vector(var, channels);
  // With zero channels four empty vectors pass the size checks above, so this is what stops the
  // later division and remainder by channels.
  check_lane(channels);
  t.den.resize(channels);
  for (uint64_t c = 0; c < channels; ++c) t.den[c] = batch_norm_denominator(va[c], epsilon);
  return t;
}

// Computes ((x - mean) / den) * scale + bias in exactly this order, since each step may round. For
// x 5, mean 3, den 2, scale 4 and bias 1 it gives 1, then 4, then 5. The channel c is not
// range-checked here.
template <class T>
T normalized(const BatchNormTerms<T>& t, T x, uint64_t c) {
  using Ops = OpsOf<T>;
  return Ops::add(Ops::mul(Ops::div(Ops::sub(x, t.mean[c]), t.den[c]), t.scale[c]), t.bias[c]);
}

}  // namespace

// Expects the channel axis last, because the channel is derived from the flat position. The array
// is taken by value and its elements are rewritten and returned under the same shape.
template <class T>
NdArray<T> batch_normalize(NdArray<T> input, const NdView<const T>& mean, const NdView<const T>& var,
                           const NdView<const T>& scale, const NdView<const T>& bias, float epsilon,
                           uint64_t channels) {
  const BatchNormTerms<T> t = terms_of(mean, var, scale, bias, epsilon, channels);
  const NdShape shape = input.shape();
  std::vector<T> data = npu_utils::array_into_vec(std::move(input));
  const uint64_t whole = data.size() / channels * channels;
  // In channel-last order the remainder is the channel: with 3 channels, element 7 belongs to
  // channel 7 % 3 = 1.
  for (uint64_t i = 0; i < whole; ++i) data[i] = normalized(t, data[i], i % channels);
  return NdArray<T>::from_vec(shape, std::move(data));
}

// Gives callers the double-precision terms on their own, to be applied one value at a time with
// batch_norm_value.
BatchNormTerms<double> batch_norm_terms(const NdView<const double>& mean, const NdView<const double>& var,
                                        const NdView<const double>& scale, const NdView<const double>& bias,
                                        float epsilon, uint64_t channels) {
  return terms_of(mean, var, scale, bias, epsilon, channels);
}

double batch_norm_value(const BatchNormTerms<double>& t, double x, uint64_t c) { return normalized(t, x, c); }

// Works out the permutation that moves channels last, as batch_normalize expects, and the one that
// undoes it.
ChannelLayout channel_layout(const npu_ir_common::Tensor& in) {
  const uint64_t r = in.shape().ndim();
  ChannelLayout c;
  for (uint64_t i = 0; i < r; ++i) c.to_last.push_back(i);
  // Gives back its full length before the indexed writes at the end, and is already the right
  // answer for ranks below 2, where both permutations are the identity.
  c.back = c.to_last;
  if (r < 2) return c;
  if (in.shape().is_labeled()) {
    c.channels = in.shape().channel();
    c.to_last = npu_ir_common::AxisSet::permutation_between(in.shape().axes(), npu_ir_common::AXES_NHWC());
  } else {
    // Without labels axis 1 is taken as the channel axis: rank 4 gives to_last {0, 2, 3, 1}, and
    // the inversion below turns that into back {0, 3, 1, 2}.
    c.channels = in.shape().sizes()[1];
    c.to_last.clear();
    c.to_last.push_back(0);
    for (uint64_t i = 2; i < r; ++i) c.to_last.push_back(i);
    c.to_last.push_back(1);
  }
  for (uint64_t i = 0; i < r; ++i) c.back[c.to_last[i]] = i;
  return c;
}

namespace {
// The f32 route's mean and denominator of a group from the sums of its values and squares.
struct F32GroupTerms {
  // The variance is the mean of squares minus the squared mean. For the values 1 and 3 the sums
  // are 4 and 10, n is 2, the mean is 2, the variance is 5 - 4 = 1, and sd is sqrt(1 + epsilon).
  float mean, sd;
  F32GroupTerms(float s1, float s2, float n, float epsilon) : mean(s1 / n) {
    const float e2 = s2 / n;
    sd = batch_norm_denominator(e2 - mean * mean, epsilon);
  }
  float operator()(float x, float g, float b) const { return ((x - mean) / sd) * g + b; }
};
}  // namespace

// Needs two passes: both sums must cover the whole lane before the first element is overwritten.
// The divisor n is passed separately from count, and scale and bias need count elements each.
void layer_norm_lane(float* x, uint64_t count, const float* scale, const float* bias, float n, float epsilon) {
  float s1 = 0.0f, s2 = 0.0f;
  for (uint64_t i = 0; i < count; ++i) {
    s2 += square_f32(x[i]);
    s1 += x[i];
  }
  const F32GroupTerms terms(s1, s2, n, epsilon);
  for (uint64_t i = 0; i < count; ++i) x[i] = terms(x[i], scale[i], bias[i]);
}

namespace {
// Four rows' sums at once: each row's two chains in its own order (the square rounded, then
// added), eight chains in flight where one row's two wait on each addition's latency.
void four_row_sums(const float* x, uint64_t count, float* s1, float* s2) {
  const float *p = x, *q = x + count, *r = x + 2 * count, *t = x + 3 * count;
  float p1 = 0.0f, p2 = 0.0f, q1 = 0.0f, q2 = 0.0f, r1 = 0.0f, r2 = 0.0f, t1 = 0.0f, t2 = 0.0f;
  // Every row keeps its own accumulators and adds its elements from first to last. Reordering or
  // splitting a row's chain would change how its sums round.
  for (uint64_t i = 0; i < count; ++i) {
    const float a = p[i], b = q[i], c = r[i], d = t[i];
    const float aa = a * a, bb = b * b, cc = c * c, dd = d * d;
    p2 += aa, q2 += bb, r2 += cc, t2 += dd;
    p1 += a, q1 += b, r1 += c, t1 += d;
  }
  s1[0] = p1, s1[1] = q1, s1[2] = r1, s1[3] = t1;
  s2[0] = p2, s2[1] = q2, s2[2] = r2, s2[3] = t2;
}

void normalized_row_portable(float* x, uint64_t count, const F32GroupTerms& terms, const float* scale,
                             const float* bias) {
  for (uint64_t i = 0; i < count; ++i) x[i] = terms(x[i], scale[i], bias[i]);
}

// The same four operations eight elements a round, each rounded (no fused multiply-add).
[[gnu::target("avx2")]] void normalized_row_avx2(float* x, uint64_t count, const F32GroupTerms& terms,
                                                 const float* scale, const float* bias) {
  const __m256 mean = _mm256_set1_ps(terms.mean), sd = _mm256_set1_ps(terms.sd);
  uint64_t i = 0;
  // Stops while a full group of eight remains: for count 19 it handles elements 0 to 15, and the
  // portable loop below finishes the last 3 with the same terms. The unaligned loads and stores
  // let a row start at any float.
  for (; i + 8 <= count; i += 8) {
    const __m256 v = _mm256_div_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), mean), sd);
    _mm256_storeu_ps(x + i, _mm256_add_ps(_mm256_mul_ps(v, _mm256_loadu_ps(scale + i)), _mm256_loadu_ps(bias + i)));
  }
  normalized_row_portable(x + i, count - i, terms, scale + i, bias + i);
}
}  // namespace

void layer_norm_lanes(float* x, uint64_t rows, uint64_t count, const float* scale, const float* bias, float n,
                      float epsilon) {
  // The row function is picked once for the whole call, and this check is what permits the AVX2
  // version to run.
  const auto normalized_row = npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2) ? normalized_row_avx2
                                                                               : normalized_row_portable;
  uint64_t r = 0;
  // Ten rows make two blocks of four, and the last two go through layer_norm_lane. The four sums
  // of a block are complete before any of its rows is rewritten.
  for (; r + 4 <= rows; r += 4) {
    float s1[4], s2[4];
    four_row_sums(x + r * count, count, s1, s2);
    for (uint64_t k = 0; k < 4; ++k)
      normalized_row(x + (r + k) * count, count, F32GroupTerms(s1[k], s2[k], n, epsilon), scale, bias);
  }
  for (; r < rows; ++r) layer_norm_lane(x + r * count, count, scale, bias, n, epsilon);
}

template <class T>
void layer_norm_group(const NdView<T>& group, const NdView<const T>& scale, const NdView<const T>& bias, float n,
                      float epsilon) {
  using Ops = OpsOf<T>;
  // Both sums accumulate in float even for bfloat16 elements, and are rounded to bfloat16 once,
  // after the last addition.
  float s1 = 0.0f, s2 = 0.0f;
  if constexpr (std::is_same_v<T, float>) {
    group.for_each([&](T& x) {
      s2 += square_f32(x);
      s1 += x;
    });
    const F32GroupTerms terms(s1, s2, n, epsilon);
    npu_utils::nd_zip_all([&](T& x, const T& g, const T& b) { x = terms(x, g, b); }, group, scale, bias);
  } else {
    group.for_each([&](T& x) {
      // Each square is rounded to bfloat16 before it joins the float sum; from the division by n
      // onward every step of this branch rounds.
      s2 += Ops::mul(x, x).to_f32();
      s1 += x.to_f32();
    });
    const bf16 nb = bf16::from_f32(n);
    const bf16 e2 = Ops::div(bf16::from_f32(s2), nb);
    const bf16 mean = Ops::div(bf16::from_f32(s1), nb);
    const bf16 var = Ops::sub(e2, Ops::mul(mean, mean));
    const bf16 sd = batch_norm_denominator(var, epsilon);
    npu_utils::nd_zip_all(
        [&](T& x, const T& g, const T& b) { x = Ops::add(Ops::mul(Ops::div(Ops::sub(x, mean), sd), g), b); }, group,
        scale, bias);
  }
}

// ---- integer contraction steps ----

int32_t subtract_zero_point(int32_t x, int32_t zero_point) {
  // A difference outside int32 fails instead of wrapping, for example -2147483648 minus 1.
  return npu_utils::fail_checked::sub<int32_t>(x, zero_point);
}
// Checked in the same way: 65536 × 65536 is 2^32, which does not fit int32 and fails.
int32_t contraction_product(int32_t a, int32_t b) { return npu_utils::fail_checked::mul<int32_t>(a, b); }

// ---- instances ----

template int64_t argmax_lane_last_index<float>(const float*, uint64_t, int64_t);
// The template bodies live in this source file, so other sources can link only against the element
// types listed here; a new type needs its own line.
template int64_t argmax_lane_last_index<int8_t>(const int8_t*, uint64_t, int64_t);
template int64_t argmax_lane_last_index<bf16>(const bf16*, uint64_t, int64_t);
template int64_t argmax_lane_first_index<float>(const float*, uint64_t, int64_t, int64_t);
template int64_t argmax_lane_first_index<int8_t>(const int8_t*, uint64_t, int64_t, int64_t);
template int64_t argmax_lane_first_index<bf16>(const bf16*, uint64_t, int64_t, int64_t);

// Gather moves elements without computing on them, so unsigned types of 8, 16, 32 and 64 bits
// cover elements by width.
#define NPU_LOOKUP_INSTANCES(S)                                                                         \
  template Buffer tensor_dma_gather<S>(const NdView<const int32_t>&, uint64_t, const NdView<const S>&, \
                                       uint64_t);
NPU_LOOKUP_INSTANCES(uint8_t)
NPU_LOOKUP_INSTANCES(uint16_t)
NPU_LOOKUP_INSTANCES(uint32_t)
NPU_LOOKUP_INSTANCES(uint64_t)
#undef NPU_LOOKUP_INSTANCES

template NdArray<float> batch_normalize<float>(NdArray<float>, const NdView<const float>&, const NdView<const float>&,
                                               const NdView<const float>&, const NdView<const float>&, float,
                                               uint64_t);
template NdArray<bf16> batch_normalize<bf16>(NdArray<bf16>, const NdView<const bf16>&, const NdView<const bf16>&,
                                             const NdView<const bf16>&, const NdView<const bf16>&, float, uint64_t);
template NdArray<double> batch_normalize<double>(NdArray<double>, const NdView<const double>&,
                                                 const NdView<const double>&, const NdView<const double>&,
                                                 const NdView<const double>&, float, uint64_t);
template void layer_norm_group<float>(const NdView<float>&, const NdView<const float>&, const NdView<const float>&,
                                      float, float);
template void layer_norm_group<bf16>(const NdView<bf16>&, const NdView<const bf16>&, const NdView<const bf16>&, float,
                                     float);

}  // namespace npu_executor_common::kernels
