// The resize kernel. The reference walk takes each output element on its own: its source
// coordinates and neighbour pairs, then the nearest element copied or the bilinear sum (in double
// for the float types, as a four-tap quantized convolution for the 8-bit ones, so that it rounds
// like the NPU). The row walk gives the same bytes from each axis' samples worked out once per
// call (they depend on the axis position only): nearest as a gather of precomputed offsets, linear
// as rows of four-tap sums, the 8-bit ones requantized a row at a time.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "conv_common.h"
#include "conv_engines.h"
#include "npu_alu/fixed_point_rows.h"
#include "npu_alu/quantize.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir/resize.h"
#include "npu_utils/log.h"

namespace npu_executor_common::kernels {

using namespace detail;
using npu_ir::ResizeCoordinateTransformationMode;
using npu_ir::ResizeMode;
using npu_ir::ResizeNearestMode;

ResizeSample resize_sample_coordinates(std::span<const float> scales, std::uint8_t ctm, std::span<const u64> input_sizes,
                                       std::span<const u64> output_sizes, std::span<const u64> o) {
  ResizeSample s;
  for (std::size_t a = 0; a < 4; ++a) {
    // An AlignCorners axis of output extent 1 gets coordinate 0 (the formula's 0 / 0 is no
    // coordinate at all).
    const double c = npu_ir::source_coordinate(static_cast<ResizeCoordinateTransformationMode>(ctm), o[a],
                                               input_sizes[a], output_sizes[a], scales[a]);
    const std::vector<u64> n = npu_ir::neighbor_indices(input_sizes[a], 2, c);
    s.coordinates[a] = c;
    s.neighbors[a][0] = n[0];
    s.neighbors[a][1] = n[1];
  }
  return s;
}

namespace {

// The interpolation ratio of a coordinate with lower neighbour lo, and whether it lies in (0, 1]
// (a NaN ratio does not).
double linear_ratio(double c, u64 lo) { return c <= 0 ? c + 1 : c - static_cast<double>(lo); }
bool ratio_holds(double r) { return 0.0 < r && r <= 1.0; }
constexpr const char* kXRatio = "assertion failed: 0.0 < x_ratio && x_ratio <= 1.0";
constexpr const char* kYRatio = "assertion failed: 0.0 < y_ratio && y_ratio <= 1.0";

// The weights of (y0, x0), (y0, x1), (y1, x0), (y1, x1).
struct Weights4 {
  double w[4];
};
Weights4 linear_weights(double ry, double rx) { return {{(1 - ry) * (1 - rx), (1 - ry) * rx, ry * (1 - rx), ry * rx}}; }

template <class T>
T quantized_weight(double w, std::int32_t zero_point, double scale) {
  if constexpr (std::is_same_v<T, std::uint8_t>) return npu_alu::quantize_u8(w, zero_point, scale);
  else return npu_alu::quantize_i8(w, zero_point, scale);
}

template <class T>
T rounded(double sum) {
  if constexpr (std::is_same_v<T, bf16>) return bf16_from_f64(sum);
  else return static_cast<float>(sum);
}

// ---- the reference: element by element ----

struct LinearTaps {
  u64 n, c, y[2], x[2];
  Weights4 w;
};

LinearTaps linear_taps(const ResizeSample& s) {
  const double rx = linear_ratio(s.coordinates[3], s.neighbors[3][0]);
  if (!ratio_holds(rx)) throw npu::Error(kXRatio);
  const double ry = linear_ratio(s.coordinates[2], s.neighbors[2][0]);
  if (!ratio_holds(ry)) throw npu::Error(kYRatio);
  return {s.neighbors[0][1],
          s.neighbors[1][1],
          {s.neighbors[2][0], s.neighbors[2][1]},
          {s.neighbors[3][0], s.neighbors[3][1]},
          linear_weights(ry, rx)};
}

template <class F>
void for_each_output(const NdShape& out, F&& f) {
  NdShape o(4, 0);
  const u64 total = npu_utils::nd_volume(out);
  for (u64 i = 0; i < total; ++i) {
    f(std::as_const(o));
    for (std::size_t a = 4; a-- > 0;) {
      if (++o[a] < out[a]) break;
      o[a] = 0;
    }
  }
}

// ---- the row walk's per-axis samples ----

// The first two entries of neighbor_indices' stable order by distance, in one pass that stops
// once the distances can only grow: the same pair, its ties and its non-finite coordinates (every
// distance NaN or infinite keeps the candidate order) included, without sorting all candidates.
std::pair<u64, u64> neighbour_pair(u64 n, double x) {
  if (n == 0) (void)npu_ir::neighbor_indices(n, 2, x);  // its refusal of an empty axis
  auto distance = [&](std::int64_t i) { return std::fabs(static_cast<double>(i) - x); };
  std::int64_t best = -1, second = 0;
  double db = distance(best), ds = distance(second);
  if (ds < db) {
    std::swap(best, second);
    std::swap(db, ds);
  }
  for (std::int64_t i = 1; i <= static_cast<std::int64_t>(n); ++i) {
    const double d = distance(i);
    if (d < db) {
      second = best;
      ds = db;
      best = i;
      db = d;
    } else if (d < ds) {
      second = i;
      ds = d;
    } else if (static_cast<double>(i) >= x) {
      break;  // past x the rounded distances do not fall
    }
  }
  const std::int64_t top = static_cast<std::int64_t>(n) - 1;
  const u64 a = static_cast<u64>(std::clamp<std::int64_t>(best, 0, top));
  const u64 b = static_cast<u64>(std::clamp<std::int64_t>(second, 0, top));
  return {std::min(a, b), std::max(a, b)};
}

// One axis' source coordinate and neighbour pair at every output position.
struct AxisSamples {
  std::vector<double> coordinate;
  std::vector<u64> lo, hi;
};

// The four axes' samples, in axis order, so that a failing axis fails as the first element's does
// (coordinate and neighbour failures do not depend on the position). The output is not empty.
std::array<AxisSamples, 4> axis_samples(std::span<const float> scales, std::uint8_t ctm, const NdShape& in,
                                        const NdShape& out) {
  std::array<AxisSamples, 4> axes;
  for (std::size_t a = 0; a < 4; ++a) {
    AxisSamples& s = axes[a];
    for (u64 o = 0; o < out[a]; ++o) {
      const double c =
          npu_ir::source_coordinate(static_cast<ResizeCoordinateTransformationMode>(ctm), o, in[a], out[a], scales[a]);
      const auto [lo, hi] = neighbour_pair(in[a], c);
      s.coordinate.push_back(c);
      s.lo.push_back(lo);
      s.hi.push_back(hi);
    }
  }
  return axes;
}

// Element offsets of the given source indices along an axis of stride `stride`.
std::vector<std::int64_t> offsets(const std::vector<u64>& index, std::int64_t stride) {
  std::vector<std::int64_t> out(index.size());
  for (std::size_t i = 0; i < index.size(); ++i) out[i] = static_cast<std::int64_t>(index[i]) * stride;
  return out;
}

// The two spatial axes' ratios, or nullopt when one fails (the reference walk then reports the
// failure of the first element that meets it).
struct SpatialTaps {
  std::vector<double> ry, rx;
  std::vector<std::int64_t> y0, y1, x0, x1;  // element offsets
  std::vector<std::int64_t> n, c;            // the batch and channel offsets (upper neighbours)
};
std::optional<SpatialTaps> spatial_taps(const std::array<AxisSamples, 4>& axes, const npu_utils::NdStrides& strides) {
  SpatialTaps t;
  for (std::size_t i = 0; i < axes[3].lo.size(); ++i) t.rx.push_back(linear_ratio(axes[3].coordinate[i], axes[3].lo[i]));
  for (std::size_t i = 0; i < axes[2].lo.size(); ++i) t.ry.push_back(linear_ratio(axes[2].coordinate[i], axes[2].lo[i]));
  for (const std::vector<double>* r : {&t.rx, &t.ry})
    for (double v : *r)
      if (!ratio_holds(v)) return std::nullopt;
  t.n = offsets(axes[0].hi, strides[0]);
  t.c = offsets(axes[1].hi, strides[1]);
  t.y0 = offsets(axes[2].lo, strides[2]);
  t.y1 = offsets(axes[2].hi, strides[2]);
  t.x0 = offsets(axes[3].lo, strides[3]);
  t.x1 = offsets(axes[3].hi, strides[3]);
  return t;
}

// f(row start in the output, offset of the source plane, output row y) for every output row, rows
// of one y side by side (so that what depends on y alone is formed once per row).
template <class F>
void for_each_row(const NdShape& out, const SpatialTaps& t, F&& f) {
  for (u64 y = 0; y < out[2]; ++y)
    for (u64 n = 0; n < out[0]; ++n)
      for (u64 c = 0; c < out[1]; ++c) f(((n * out[1] + c) * out[2] + y) * out[3], t.n[n] + t.c[c], y);
}

// ---- the element routines of both walks ----

template <class T>
Buffer resize_nearest(bool rows, const Tensor& input, std::span<const float> scales, std::uint8_t ctm,
                      ResizeNearestMode nm, const NdShape& in, const NdShape& out) {
  const NdView<const T> v = input.aligned_view<T>();
  const u64 total = npu_utils::nd_volume(out);
  std::vector<T> result;
  if (!rows) {
    result.reserve(total);
    for_each_output(out, [&](const NdShape& o) {
      const ResizeSample s = resize_sample_coordinates(scales, ctm, in, out, o);
      u64 idx[4];
      for (std::size_t a = 0; a < 4; ++a)
        idx[a] = npu_ir::nearest_index({s.neighbors[a][0], s.neighbors[a][1]}, nm, s.coordinates[a]);
      result.push_back(v.at({idx[0], idx[1], idx[2], idx[3]}));
    });
    return npu_ir_common::Storage::from_vec(std::move(result));
  }
  if (total == 0) return npu_ir_common::Storage::from_vec(std::move(result));
  const std::array<AxisSamples, 4> axes = axis_samples(scales, ctm, in, out);
  std::array<std::vector<std::int64_t>, 4> off;
  for (std::size_t a = 0; a < 4; ++a) {
    std::vector<u64> idx;
    for (std::size_t o = 0; o < axes[a].lo.size(); ++o)
      idx.push_back(npu_ir::nearest_index({axes[a].lo[o], axes[a].hi[o]}, nm, axes[a].coordinate[o]));
    off[a] = offsets(idx, v.strides()[a]);
  }
  result.resize(total);
  T* dst = result.data();
  const T* src = v.data();
  for (u64 n = 0; n < out[0]; ++n)
    for (u64 c = 0; c < out[1]; ++c)
      for (u64 y = 0; y < out[2]; ++y) {
        const T* row = src + off[0][n] + off[1][c] + off[2][y];
        for (u64 x = 0; x < out[3]; ++x) *dst++ = row[off[3][x]];
      }
  return npu_ir_common::Storage::from_vec(std::move(result));
}

template <class T>
Buffer resize_linear_float(bool rows, const Tensor& input, std::span<const float> scales, std::uint8_t ctm,
                           const NdShape& in, const NdShape& out) {
  const NdArray<double> values = input.to_f64_array();
  const NdView<const double> v = values.view();
  const u64 total = npu_utils::nd_volume(out);
  std::vector<T> result;
  std::optional<SpatialTaps> taps;
  if (rows && total > 0) taps = spatial_taps(axis_samples(scales, ctm, in, out), v.strides());
  if (!taps) {
    result.reserve(total);
    for_each_output(out, [&](const NdShape& o) {
      const LinearTaps t = linear_taps(resize_sample_coordinates(scales, ctm, in, out, o));
      double sum = 0.0;
      sum += v.at({t.n, t.c, t.y[0], t.x[0]}) * t.w.w[0];
      sum += v.at({t.n, t.c, t.y[0], t.x[1]}) * t.w.w[1];
      sum += v.at({t.n, t.c, t.y[1], t.x[0]}) * t.w.w[2];
      sum += v.at({t.n, t.c, t.y[1], t.x[1]}) * t.w.w[3];
      result.push_back(rounded<T>(sum));
    });
    return npu_ir_common::Storage::from_vec(std::move(result));
  }
  const SpatialTaps& t = *taps;
  result.resize(total);
  for_each_row(out, t, [&](u64 at, std::int64_t plane, u64 y) {
    const double* r0 = v.data() + plane + t.y0[y];
    const double* r1 = v.data() + plane + t.y1[y];
    for (u64 x = 0; x < out[3]; ++x) {
      const Weights4 w = linear_weights(t.ry[y], t.rx[x]);
      double sum = 0.0;
      sum += r0[t.x0[x]] * w.w[0];
      sum += r0[t.x1[x]] * w.w[1];
      sum += r1[t.x0[x]] * w.w[2];
      sum += r1[t.x1[x]] * w.w[3];
      result[at + x] = rounded<T>(sum);
    }
  });
  return npu_ir_common::Storage::from_vec(std::move(result));
}

// The distinct values of a ratio list (equal bits, equal weights) and each position's entry.
struct DistinctRatios {
  std::vector<std::uint32_t> id;
  std::vector<double> value;
};
DistinctRatios distinct_ratios(const std::vector<double>& ratios) {
  DistinctRatios d;
  std::unordered_map<std::uint64_t, std::uint32_t> seen;
  for (double r : ratios) {
    const auto [it, fresh] = seen.try_emplace(std::bit_cast<std::uint64_t>(r), static_cast<std::uint32_t>(d.value.size()));
    if (fresh) d.value.push_back(r);
    d.id.push_back(it->second);
  }
  return d;
}

// The quantized weights less their zero point, four per pair of distinct ratios (y, x): a
// resize by a whole factor has a handful of distinct ratios, so each weight is quantized once per
// call, not once per element. A table past `kMaxPairs` pairs is formed a row at a time instead.
template <class T>
class QuantizedWeights {
 public:
  QuantizedWeights(const SpatialTaps& t, std::int32_t wz, double ws)
      : ry_(distinct_ratios(t.ry)), rx_(distinct_ratios(t.rx)), wz_(wz), ws_(ws) {
    whole_ = ry_.value.size() * rx_.value.size() <= kMaxPairs;
    if (whole_) {
      table_.resize(4 * ry_.value.size() * rx_.value.size());
      for (std::size_t i = 0; i < ry_.value.size(); ++i) fill(ry_.value[i], table_.data() + 4 * i * rx_.value.size());
    } else {
      table_.resize(4 * rx_.value.size());
    }
  }
  // The weights of row y (four per distinct x ratio); the rows come in ascending order.
  const std::int32_t* row(u64 y) {
    if (whole_) return table_.data() + 4 * ry_.id[y] * rx_.value.size();
    if (held_ != y) fill(ry_.value[ry_.id[y]], table_.data());
    held_ = y;
    return table_.data();
  }
  std::uint32_t x_entry(u64 x) const { return rx_.id[x]; }

 private:
  static constexpr std::size_t kMaxPairs = 1 << 14;
  void fill(double ry, std::int32_t* dst) const {
    for (double rx : rx_.value) {
      const Weights4 w = linear_weights(ry, rx);
      for (int k = 0; k < 4; ++k) *dst++ = std::int32_t{quantized_weight<T>(w.w[k], wz_, ws_)} - wz_;
    }
  }
  DistinctRatios ry_, rx_;
  std::int32_t wz_;
  double ws_;
  bool whole_ = false;
  std::vector<std::int32_t> table_;
  u64 held_ = ~u64{0};
};

// Four taps of one output row from its source rows' gathered pairs g0 and g1 ((v[x0] - z_in,
// v[x1] - z_in) per position) and the row's weight pairs w ((w0, w1) per position, then (w2, w3)):
// the 16-bit pair multiply-add of the baseline instruction set, whose 32-bit sums are the
// products' exactly (every operand is an 8-bit difference).
void four_tap_row(const std::int16_t* g0, const std::int16_t* g1, const std::int16_t* w, u64 n, std::int32_t* sums) {
  const std::int16_t* w1 = w + 2 * n;
  u64 x = 0;
#if defined(__x86_64__)
  for (; x + 4 <= n; x += 4) {
    auto load = [](const std::int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    const __m128i s = _mm_add_epi32(_mm_madd_epi16(load(g0 + 2 * x), load(w + 2 * x)),
                                    _mm_madd_epi16(load(g1 + 2 * x), load(w1 + 2 * x)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + x), s);
  }
#endif
  for (; x < n; ++x)
    sums[x] = std::int32_t{g0[2 * x]} * w[2 * x] + std::int32_t{g0[2 * x + 1]} * w[2 * x + 1] +
              std::int32_t{g1[2 * x]} * w1[2 * x] + std::int32_t{g1[2 * x + 1]} * w1[2 * x + 1];
}

// The 8-bit rows: per output element the four-tap sum Σ (v - z_in)(q - z_w), exactly the
// one-position convolution's (four 8-bit differences cannot overflow 32 bits), all requantized in
// one pass. Each source row is gathered once into (v[x0] - z, v[x1] - z) pairs and kept while the
// next output row of its plane still reads it (a plane's last two rows are held), so that an
// upscale reads each source row about once. nullopt where the requantization cannot serve (a
// shift it does not take, an offset addition leaving 32 bits): the reference walk then reports
// the failure at its element.
template <class T>
std::optional<std::vector<T>> linear_quantized_rows(const NdView<const T>& v, const SpatialTaps& t, const NdShape& out,
                                                    const npu_alu::ConvRequantParams& params, double ws,
                                                    std::int32_t wz) {
  const std::int32_t multiplier = params.multipliers.at(0);
  const std::int8_t shift = params.left_shifts.at(0);
  if (shift < -31 || shift > 30 || params.weight_zero_points.at(0) != wz) return std::nullopt;
  const std::int32_t z_in = params.input_zero_point;
  // The 16-bit pairs take 8-bit differences: codes of T less a zero point of T's range.
  if (z_in < std::numeric_limits<T>::min() || z_in > std::numeric_limits<T>::max()) return std::nullopt;
  const u64 width = out[3], plane_size = out[2] * out[3];
  const u64 total = npu_utils::nd_volume(out);
  QuantizedWeights<T> weights(t, wz, ws);
  std::vector<std::int32_t> x0(width), x1(width), sums(total);
  for (u64 x = 0; x < width; ++x) {
    x0[x] = static_cast<std::int32_t>(t.x0[x]);
    x1[x] = static_cast<std::int32_t>(t.x1[x]);
  }
  // The row's weight pairs, formed when y changes.
  std::vector<std::int16_t> pairs(4 * width);
  u64 pairs_of = ~u64{0};
  // Each plane's two held source rows and the element offsets they were gathered from.
  const u64 planes = out[0] * out[1];
  std::vector<std::int16_t> held(planes * 4 * width);
  std::vector<std::int64_t> held_at(2 * planes, std::numeric_limits<std::int64_t>::min());
  auto gather = [&](u64 p, int slot, std::int64_t at) {
    std::int16_t* dst = held.data() + (2 * p + slot) * 2 * width;
    const T* row = v.data() + at;
    for (u64 x = 0; x < width; ++x) {
      dst[2 * x] = static_cast<std::int16_t>(std::int32_t{row[x0[x]]} - z_in);
      dst[2 * x + 1] = static_cast<std::int16_t>(std::int32_t{row[x1[x]]} - z_in);
    }
    held_at[2 * p + slot] = at;
    return dst;
  };
  bool fits = true;
  for_each_row(out, t, [&](u64 at, std::int64_t plane, u64 y) {
    if (!fits) return;
    if (pairs_of != y) {
      const std::int32_t* row = weights.row(y);
      for (u64 x = 0; x < width; ++x) {
        const std::int32_t* w = row + 4 * weights.x_entry(x);
        for (int k = 0; k < 4; ++k) fits = fits && w[k] >= -32768 && w[k] <= 32767;
        pairs[2 * x] = static_cast<std::int16_t>(w[0]);
        pairs[2 * x + 1] = static_cast<std::int16_t>(w[1]);
        pairs[2 * width + 2 * x] = static_cast<std::int16_t>(w[2]);
        pairs[2 * width + 2 * x + 1] = static_cast<std::int16_t>(w[3]);
      }
      pairs_of = y;
      if (!fits) return;
    }
    const u64 p = at / plane_size;
    const std::int64_t a0 = plane + t.y0[y], a1 = plane + t.y1[y];
    const int s0 = held_at[2 * p] == a0 ? 0 : (held_at[2 * p + 1] == a0 ? 1 : -1);
    const int s1 = held_at[2 * p] == a1 ? 0 : (held_at[2 * p + 1] == a1 ? 1 : -1);
    const std::int16_t* g0;
    const std::int16_t* g1;
    if (s0 >= 0 && s1 >= 0) {
      g0 = held.data() + (2 * p + s0) * 2 * width;
      g1 = held.data() + (2 * p + s1) * 2 * width;
    } else if (s0 >= 0) {
      g0 = held.data() + (2 * p + s0) * 2 * width;
      g1 = gather(p, 1 - s0, a1);
    } else if (s1 >= 0) {
      g1 = held.data() + (2 * p + s1) * 2 * width;
      g0 = gather(p, 1 - s1, a0);
    } else {
      g0 = gather(p, 0, a0);
      g1 = a1 == a0 ? g0 : gather(p, 1, a1);
    }
    four_tap_row(g0, g1, pairs.data(), width, sums.data() + at);
  });
  if (!fits) return std::nullopt;
  std::vector<T> result(total);
  if (!npu_alu::requantize_row(sums.data(), multiplier, shift, params.output_offset, result.data(), total))
    return std::nullopt;
  return result;
}

// The four taps as a one-position convolution of [1, 1, 1, 4] data with a [1, 1, 1, 4] filter
// whose type is the input's kind over the real range [0, 1] (the weights quantized to it).
template <class T>
Buffer resize_linear_quantized(bool rows, const Tensor& input, std::span<const float> scales, std::uint8_t ctm,
                               const Tensor& output, const NdShape& in, const NdShape& out) {
  if (!input.element_type().is_per_tensor_quantized())
    throw npu::Error("assertion failed: self.is_per_tensor_quantized()");
  const NdView<const T> v = input.aligned_view<T>();
  // The output's type must be the input's: a view of it as T checks that as the NPU model does.
  const Tensor probe = Tensor::create(npu_ir_common::LabeledShape::from_four_sizes(1, 1, 1, 1), output.element_type(),
                                      npu_ir_common::Storage::from_vec(std::vector<T>(1)));
  (void)probe.aligned_view<T>();
  npu_ir_common::ElementType filter_type = input.element_type();
  filter_type.set_value_range(0.0, 1.0);
  const auto [ws, wz] = filter_type.scale_and_zero_point();
  (void)npu_ir_common::ElementType::bias_type(input.element_type(), filter_type);
  const double sw[] = {ws};
  const auto [s_in, z_in] = input.element_type().scale_and_zero_point();
  const auto [s_out, z_out] = output.element_type().scale_and_zero_point();
  const npu_alu::ConvRequantParams params(sw, z_in, {wz}, z_out, s_in, s_out);
  (void)zero_point_as<T>(z_in);
  const u64 total = npu_utils::nd_volume(out);
  // The convolution traces every element where its log target is on: those runs take the walk
  // that makes them.
  if (rows && total > 0 &&
      !npu_utils::log::enabled(npu_utils::log::Level::Debug, "npu_alu::quantization::convolution")) {
    if (const std::optional<SpatialTaps> t = spatial_taps(axis_samples(scales, ctm, in, out), v.strides()))
      if (std::optional<std::vector<T>> r = linear_quantized_rows<T>(v, *t, out, params, ws, wz))
        return npu_ir_common::Storage::from_vec(std::move(*r));
  }
  const std::int32_t zero_bias = 0;
  const NdView<const std::int32_t> bias(&zero_bias, {1});
  std::vector<T> result;
  result.reserve(total);
  for_each_output(out, [&](const NdShape& o) {
    const LinearTaps t = linear_taps(resize_sample_coordinates(scales, ctm, in, out, o));
    const T data[4] = {v.at({t.n, t.c, t.y[0], t.x[0]}), v.at({t.n, t.c, t.y[0], t.x[1]}),
                       v.at({t.n, t.c, t.y[1], t.x[0]}), v.at({t.n, t.c, t.y[1], t.x[1]})};
    T weights[4];
    for (int k = 0; k < 4; ++k) weights[k] = quantized_weight<T>(t.w.w[k], wz, ws);
    const NdArray<T> r = npu_alu::quantized_grouped_conv2d<T>(params, NdView<const T>(data, {1, 1, 1, 4}),
                                                              NdView<const T>(weights, {1, 1, 1, 4}), bias, 1, 1, 1, 1, 1);
    result.push_back(r.view().data()[0]);
  });
  return npu_ir_common::Storage::from_vec(std::move(result));
}

Buffer resize(bool rows, const Tensor& input, std::span<const float> scales, const Tensor& output, std::uint8_t ctm,
              std::uint8_t mode, std::uint8_t nearest_mode) {
  if (input.shape().ndim() != 4) throw npu::Error("input should have 4 dimensions");
  if (output.shape().ndim() != 4) throw npu::Error("output should have 4 dimensions");
  if (scales.size() != 4) throw npu::Error("scales should have 4 dimensions");
  const std::vector<u64> is = input.shape().sizes(), os = output.shape().sizes();
  const NdShape in(is.begin(), is.end()), out(os.begin(), os.end());
  const ElementKind kind = input.element_type().kind();
  auto unsupported = [&]() -> Buffer {
    throw npu::Error("Resize does not support this element type " + input.element_type().fmt_debug());
  };
  switch (static_cast<ResizeMode>(mode)) {
    case ResizeMode::Nearest: {
      const auto nm = static_cast<ResizeNearestMode>(nearest_mode);
      if (kind == ElementKind::Float32) return resize_nearest<float>(rows, input, scales, ctm, nm, in, out);
      if (kind == ElementKind::Bfloat16) return resize_nearest<bf16>(rows, input, scales, ctm, nm, in, out);
      if (kind == ElementKind::Uint8) return resize_nearest<std::uint8_t>(rows, input, scales, ctm, nm, in, out);
      if (kind == ElementKind::Int8) return resize_nearest<std::int8_t>(rows, input, scales, ctm, nm, in, out);
      return unsupported();
    }
    case ResizeMode::Linear:
      if (!(scales[0] == 1.0f)) throw npu::Error("Resize can not calculate batch wise scale");
      if (!(scales[1] == 1.0f)) throw npu::Error("Resize can not calculate channel wise scale");
      if (kind == ElementKind::Float32) return resize_linear_float<float>(rows, input, scales, ctm, in, out);
      if (kind == ElementKind::Bfloat16) return resize_linear_float<bf16>(rows, input, scales, ctm, in, out);
      if (kind == ElementKind::Uint8)
        return resize_linear_quantized<std::uint8_t>(rows, input, scales, ctm, output, in, out);
      if (kind == ElementKind::Int8)
        return resize_linear_quantized<std::int8_t>(rows, input, scales, ctm, output, in, out);
      return unsupported();
    case ResizeMode::Cubic:
    default:  // a mode byte past the kinds
      break;
  }
  throw npu::Error("calculate_resize not implemented");
}

}  // namespace

Buffer calculate_resize(const Tensor& input, std::span<const float> scales, const Tensor& output, std::uint8_t ctm,
                        std::uint8_t mode, std::uint8_t nearest_mode) {
  return resize(true, input, scales, output, ctm, mode, nearest_mode);
}

Buffer calculate_resize_reference(const Tensor& input, std::span<const float> scales, const Tensor& output,
                                  std::uint8_t ctm, std::uint8_t mode, std::uint8_t nearest_mode) {
  return resize(false, input, scales, output, ctm, mode, nearest_mode);
}

}  // namespace npu_executor_common::kernels
