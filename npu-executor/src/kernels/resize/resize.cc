// The resize kernel. The reference walk takes each output element on its own: its source
// coordinates and neighbour pairs, then the nearest element copied or the bilinear sum (in double
// for the float types, as a four-tap quantized convolution for the 8-bit ones, so that it rounds
// like the NPU). The row walk gives the same bytes from each axis' samples, worked out once per
// thread for each set of parameters and kept (a planned run meets the same resize on every
// sample): nearest as a gather of precomputed offsets, linear as rows of four-tap sums, the 8-bit
// ones requantized as each row is summed.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../convolution/conv_common.h"
#include "resize_rows.h"
#include "npu_alu/quantize.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir/resize.h"
#include "npu_utils/log.h"

namespace npu_executor_common::kernels {

using namespace detail;
using npu_ir::ResizeCoordinateTransformationMode;
using npu_ir::ResizeMode;
using npu_ir::ResizeNearestMode;
using npu_ir_common::ElementType;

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

// ---- the 8-bit row walk's plan ----

// Per output element the four-tap sum Σ (v - z_in)(q - z_w), exactly the one-position
// convolution's (four 8-bit differences cannot overflow 32 bits), requantized as each row is
// summed. The output rows of a plane go in bands: a band's source rows are gathered once into
// (v[x0] - z, v[x1] - z) pairs, then its output rows are summed from them, so that an upscale
// reads each source row about once. Each distinct row ratio has its row of quantized weights,
// less their zero point (a resize by a whole factor has a handful).
struct QuantizedRows {
  std::vector<std::int64_t> plane_at;  // per output plane (n, c): its source plane's element offset
  // Bands of output rows [y_begin, y_end) and the source rows they read, sources[first, last)
  // (element offsets in the plane).
  struct Band {
    u64 y_begin, y_end, first, last;
  };
  std::vector<Band> bands;
  std::vector<std::int64_t> sources;
  std::vector<std::uint32_t> upper, lower;  // per output row: its source rows' places in its band
  u64 band_rows = 0;                        // the most source rows of a band
  std::vector<std::int32_t> x0, x1;         // per output column: its source columns
  std::vector<ResizeGatherBlock> blocks;    // per block of columns; empty: the gather goes one by one
  std::vector<std::uint32_t> weight_row;    // per output row: its row of `weights`
  // Rows of 4 resize_padded(width): the (w0, w1) pairs of the upper source row, then the (w2, w3)
  // pairs of the lower one.
  std::vector<std::int16_t> weights;
  u64 row_length = 0;
  std::int32_t z_in = 0, multiplier = 0, offset = 0;
  std::int8_t shift = 0;

  u64 bytes() const {
    return 8 * (plane_at.size() + sources.size()) + sizeof(Band) * bands.size() +
           4 * (upper.size() + lower.size() + x0.size() + x1.size() + weight_row.size()) +
           sizeof(ResizeGatherBlock) * blocks.size() + 2 * weights.size();
  }
};

// Each block of sixteen taps' source codes and the taps' places among them, or none where some
// block's taps lie sixteen or more codes apart (a downscale past 2 for the linear pairs, past 1
// for the nearest outputs): those rows are copied one by one. A block reads inside the row, or
// from 0 in a row shorter than sixteen codes.
std::vector<ResizeGatherBlock> shuffle_blocks(const std::vector<std::int64_t>& taps, u64 row_length) {
  constexpr u64 kTaps = 16;
  std::vector<ResizeGatherBlock> blocks((taps.size() + kTaps - 1) / kTaps);
  for (u64 b = 0; b < blocks.size(); ++b) {
    const u64 end = std::min<u64>(taps.size(), (b + 1) * kTaps);
    std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = 0;
    for (u64 i = b * kTaps; i < end; ++i) {
      lo = std::min(lo, taps[i]);
      hi = std::max(hi, taps[i]);
    }
    const std::int64_t at = row_length >= 16 ? std::min(lo, static_cast<std::int64_t>(row_length) - 16) : 0;
    if (hi - at >= 16) return {};
    ResizeGatherBlock& block = blocks[b];
    block.at = static_cast<std::int32_t>(at);
    for (u64 j = 0; j < kTaps; ++j) {
      const u64 i = b * kTaps + j;
      block.bytes[j] = i < end ? static_cast<std::uint8_t>(taps[i] - at) : 0x80;
    }
  }
  return blocks;
}

// The bands of output rows whose distinct source rows (first seen first) number at most `most`,
// each as long as that allows.
void row_bands(const SpatialTaps& t, u64 most, QuantizedRows& r) {
  std::unordered_map<std::int64_t, std::uint32_t> place;
  auto close = [&](u64 y_end) {
    if (!r.bands.empty() && r.bands.back().y_end == y_end) return;
    const u64 y_begin = r.bands.empty() ? 0 : r.bands.back().y_end;
    const u64 first = r.bands.empty() ? 0 : r.bands.back().last;
    r.bands.push_back({y_begin, y_end, first, r.sources.size()});
    r.band_rows = std::max<u64>(r.band_rows, r.sources.size() - first);
    place.clear();
  };
  auto place_of = [&](std::int64_t at) {
    const auto [it, fresh] = place.try_emplace(at, static_cast<std::uint32_t>(place.size()));
    if (fresh) r.sources.push_back(at);
    return it->second;
  };
  for (u64 y = 0; y < t.y0.size(); ++y) {
    const u64 fresh = u64{!place.contains(t.y0[y])} + u64{t.y1[y] != t.y0[y] && !place.contains(t.y1[y])};
    if (place.size() + fresh > most) close(y);
    r.upper.push_back(place_of(t.y0[y]));
    r.lower.push_back(place_of(t.y1[y]));
  }
  close(t.y0.size());
}

// The row walk of taps `t`, or nullopt where it cannot serve (a shift the requantization does
// not take, a weight or zero point outside what the 16-bit pairs hold): the reference walk then
// reports the failure at its element.
template <class T>
std::optional<QuantizedRows> quantized_rows(const SpatialTaps& t, const NdShape& in, const NdShape& out,
                                            const npu_alu::ConvRequantParams& params, double ws, std::int32_t wz) {
  QuantizedRows r;
  r.multiplier = params.multipliers.at(0);
  r.shift = params.left_shifts.at(0);
  if (r.shift < -31 || r.shift > 30 || params.weight_zero_points.at(0) != wz) return std::nullopt;
  r.z_in = params.input_zero_point;
  r.offset = params.output_offset;
  // The 16-bit pairs take 8-bit differences: codes of T less a zero point of T's range.
  if (r.z_in < std::numeric_limits<T>::min() || r.z_in > std::numeric_limits<T>::max()) return std::nullopt;
  if (in[3] > static_cast<u64>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  r.row_length = in[3];
  const u64 padded = resize_padded(out[3]);
  for (u64 n = 0; n < out[0]; ++n)
    for (u64 c = 0; c < out[1]; ++c) r.plane_at.push_back(t.n[n] + t.c[c]);
  // A band's pairs stay within the first-level cache's reach.
  constexpr u64 kBandBytes = u64{48} << 10;
  row_bands(t, std::max<u64>(2, kBandBytes / (4 * padded)), r);
  for (u64 x = 0; x < out[3]; ++x) {
    r.x0.push_back(static_cast<std::int32_t>(t.x0[x]));
    r.x1.push_back(static_cast<std::int32_t>(t.x1[x]));
  }
  std::vector<std::int64_t> taps;
  for (u64 x = 0; x < out[3]; ++x) taps.insert(taps.end(), {r.x0[x], r.x1[x]});
  r.blocks = shuffle_blocks(taps, r.row_length);
  // Each weight quantized once per pair of distinct ratios (y, x), then laid out along the row.
  const DistinctRatios ry = distinct_ratios(t.ry), rx = distinct_ratios(t.rx);
  r.weight_row = ry.id;
  r.weights.assign(ry.value.size() * 4 * padded, 0);
  std::vector<std::array<std::int16_t, 4>> pair(rx.value.size());
  for (std::size_t i = 0; i < ry.value.size(); ++i) {
    for (std::size_t j = 0; j < rx.value.size(); ++j) {
      const Weights4 w = linear_weights(ry.value[i], rx.value[j]);
      for (int k = 0; k < 4; ++k) {
        const std::int32_t q = std::int32_t{quantized_weight<T>(w.w[k], wz, ws)} - wz;
        if (q < -32768 || q > 32767) return std::nullopt;
        pair[j][k] = static_cast<std::int16_t>(q);
      }
    }
    std::int16_t* row = r.weights.data() + i * 4 * padded;
    for (u64 x = 0; x < out[3]; ++x) {
      const std::array<std::int16_t, 4>& q = pair[rx.id[x]];
      row[2 * x] = q[0];
      row[2 * x + 1] = q[1];
      row[2 * padded + 2 * x] = q[2];
      row[2 * padded + 2 * x + 1] = q[3];
    }
  }
  return r;
}

// The codes of every output element, or nullopt where an offset addition leaves i32 (the
// reference walk then reports it).
template <class T>
std::optional<std::vector<T>> run_quantized_rows(const QuantizedRows& r, const T* src, const NdShape& out) {
  const u64 width = out[3], plane_size = out[2] * out[3];
  std::vector<T> result(npu_utils::nd_volume(out));
  // The pairs, which the gather writes before the taps read them: the thread's scratch, kept
  // between calls where it is small (a band's pairs are, unless its rows are very long).
  const u64 pair_count = r.band_rows * 2 * resize_padded(width);
  constexpr u64 kKeptPairs = u64{1} << 17;
  thread_local std::vector<std::int16_t> kept_pairs;
  std::vector<std::int16_t> own_pairs;
  std::vector<std::int16_t>& pairs = pair_count <= kKeptPairs ? kept_pairs : own_pairs;
  if (pairs.size() < pair_count) pairs.resize(pair_count);
  const ResizeGatherBlock* blocks = r.blocks.empty() ? nullptr : r.blocks.data();
  for (u64 p = 0; p < r.plane_at.size(); ++p)
    for (const QuantizedRows::Band& b : r.bands) {
      resize_gather_rows(src + r.plane_at[p], r.sources.data() + b.first, b.last - b.first, r.row_length, r.x0.data(),
                         r.x1.data(), blocks, width, r.z_in, pairs.data());
      if (!resize_tap_rows(pairs.data(), r.upper.data() + b.y_begin, r.lower.data() + b.y_begin, r.weights.data(),
                           r.weight_row.data() + b.y_begin, b.y_end - b.y_begin, width, r.multiplier, r.shift,
                           r.offset, result.data() + p * plane_size + b.y_begin * width))
        return std::nullopt;
    }
  return result;
}

// ---- the kept plans ----

// One call's operands and parameters.
struct ResizeCall {
  const Tensor& input;
  const Tensor& output;
  std::span<const float> scales;
  std::uint8_t ctm, mode, nearest_mode;
  const NdShape& in;
  const NdShape& out;
};

// Equal kinds and, for the quantized ones, bit-equal ranges along equal axes: equal types then
// give equal weights and multipliers.
bool same_type(const ElementType& a, const ElementType& b) {
  if (a.kind() != b.kind()) return false;
  const npu_ir_common::QuantizationInfo* qa = a.quantization_info();
  const npu_ir_common::QuantizationInfo* qb = b.quantization_info();
  if (qa == nullptr || qb == nullptr) return qa == qb;
  if (qa->axes != qb->axes || qa->quantization_parameters.size() != qb->quantization_parameters.size()) return false;
  for (std::size_t i = 0; i < qa->quantization_parameters.size(); ++i) {
    const npu_ir_common::QuantizationParameter &pa = qa->quantization_parameters[i], &pb = qb->quantization_parameters[i];
    if (std::bit_cast<std::uint64_t>(pa.min) != std::bit_cast<std::uint64_t>(pb.min) ||
        std::bit_cast<std::uint64_t>(pa.max) != std::bit_cast<std::uint64_t>(pb.max))
      return false;
  }
  return true;
}

// What the row walk of one set of parameters works out before it reads an element: everything
// follows from the extents, the scales' bits, the modes and the two element types.
struct ResizePlan {
  NdShape in, out;
  std::array<std::uint32_t, 4> scales{};
  std::uint8_t ctm = 0, mode = 0, nearest_mode = 0;
  ElementType input_type, output_type;
  // Nearest: each axis' source element offsets, and for 8-bit codes in rows of contiguous
  // codes the shuffle blocks of the columns (empty: none serve).
  std::array<std::vector<std::int64_t>, 4> nearest;
  std::vector<ResizeGatherBlock> nearest_blocks;
  // Linear: the spatial taps, nullopt where a ratio fails (the reference walk then reports it).
  std::optional<SpatialTaps> taps;
  // 8-bit linear: the row walk, nullopt where it cannot serve.
  std::optional<QuantizedRows> rows;

  explicit ResizePlan(const ResizeCall& c)
      : in(c.in), out(c.out), ctm(c.ctm), mode(c.mode), nearest_mode(c.nearest_mode),
        input_type(c.input.element_type()), output_type(c.output.element_type()) {
    for (std::size_t a = 0; a < 4; ++a) scales[a] = std::bit_cast<std::uint32_t>(c.scales[a]);
  }
  bool planned_for(const ResizeCall& c) const {
    for (std::size_t a = 0; a < 4; ++a)
      if (scales[a] != std::bit_cast<std::uint32_t>(c.scales[a])) return false;
    return in == c.in && out == c.out && ctm == c.ctm && mode == c.mode && nearest_mode == c.nearest_mode &&
           same_type(input_type, c.input.element_type()) && same_type(output_type, c.output.element_type());
  }
  u64 bytes() const {
    u64 b = sizeof(*this);
    for (const auto& o : nearest) b += 8 * o.size();
    b += sizeof(ResizeGatherBlock) * nearest_blocks.size();
    if (taps) {
      b += 8 * (taps->ry.size() + taps->rx.size() + taps->y0.size() + taps->y1.size() + taps->x0.size() +
                taps->x1.size() + taps->n.size() + taps->c.size());
    }
    return b + (rows ? rows->bytes() : 0);
  }
};

// The thread's plan for the call's parameters, made by build(plan) where the thread has none (a
// failure of build is thrown and nothing is kept). Each thread keeps the last few, within a bound
// on their bytes: the resizes of a graph that runs again and again.
template <class Build>
std::shared_ptr<const ResizePlan> kept_plan(const ResizeCall& c, Build&& build) {
  constexpr std::size_t kKept = 16;
  constexpr u64 kKeptBytes = u64{16} << 20;
  struct Kept {
    std::deque<std::shared_ptr<const ResizePlan>> plans;
    u64 bytes = 0;
  };
  thread_local Kept kept;
  for (const std::shared_ptr<const ResizePlan>& p : kept.plans)
    if (p->planned_for(c)) return p;
  auto plan = std::make_shared<ResizePlan>(c);
  build(*plan);
  const u64 bytes = plan->bytes();
  if (bytes <= kKeptBytes) {
    // The oldest go first.
    while (!kept.plans.empty() && (kept.plans.size() >= kKept || kept.bytes + bytes > kKeptBytes)) {
      kept.bytes -= kept.plans.front()->bytes();
      kept.plans.pop_front();
    }
    kept.plans.push_back(plan);
    kept.bytes += bytes;
  }
  return plan;
}

// ---- the element routines of both walks ----

template <class T>
Buffer resize_nearest(bool rows, const ResizeCall& c) {
  const auto nm = static_cast<ResizeNearestMode>(c.nearest_mode);
  const NdShape &in = c.in, &out = c.out;
  // (The view in the thread's kept lists: a resize of every run made them again.)
  const ThreadView<T> kept_view;
  const NdView<const T>& v = *kept_view;
  aligned_view_into<T>(c.input, *kept_view);
  const u64 total = npu_utils::nd_volume(out);
  if (!rows) {
    std::vector<T> result;
    result.reserve(total);
    for_each_output(out, [&](const NdShape& o) {
      const ResizeSample s = resize_sample_coordinates(c.scales, c.ctm, in, out, o);
      u64 idx[4];
      for (std::size_t a = 0; a < 4; ++a)
        idx[a] = npu_ir::nearest_index({s.neighbors[a][0], s.neighbors[a][1]}, nm, s.coordinates[a]);
      result.push_back(v.at({idx[0], idx[1], idx[2], idx[3]}));
    });
    return npu_ir_common::Storage::from_vec(std::move(result));
  }
  if (total == 0) return npu_ir_common::Storage::from_vec(std::vector<T>());
  const std::shared_ptr<const ResizePlan> plan = kept_plan(c, [&](ResizePlan& p) {
    const std::array<AxisSamples, 4> axes = axis_samples(c.scales, c.ctm, in, out);
    for (std::size_t a = 0; a < 4; ++a) {
      std::vector<u64> idx;
      for (std::size_t o = 0; o < axes[a].lo.size(); ++o)
        idx.push_back(npu_ir::nearest_index({axes[a].lo[o], axes[a].hi[o]}, nm, axes[a].coordinate[o]));
      p.nearest[a] = offsets(idx, v.strides()[a]);
    }
    if constexpr (sizeof(T) == 1)
      if (v.strides()[3] == 1 && in[3] <= static_cast<u64>(std::numeric_limits<std::int32_t>::max()))
        p.nearest_blocks = shuffle_blocks(p.nearest[3], in[3]);
  });
  const std::array<std::vector<std::int64_t>, 4>& off = plan->nearest;
  // Every element is written below before anything reads it.
  Buffer result = Buffer::allocate_unfilled(total * sizeof(T));
  T* dst = reinterpret_cast<T*>(result.as_bytes_mut().data());
  const T* src = v.data();
  const u64 plane = out[2] * out[3];
  for (u64 n = 0; n < out[0]; ++n)
    for (u64 ch = 0; ch < out[1]; ++ch, dst += plane) {
      const T* from = src + off[0][n] + off[1][ch];
      if constexpr (sizeof(T) == 1) {
        const ResizeGatherBlock* blocks = plan->nearest_blocks.empty() ? nullptr : plan->nearest_blocks.data();
        resize_nearest_rows(from, off[2].data(), out[2], in[3], off[3].data(), blocks, out[3], dst);
      } else {
        resize_nearest_rows_portable(from, off[2].data(), out[2], off[3].data(), out[3], dst);
      }
    }
  return result;
}

template <class T>
Buffer resize_linear_float(bool rows, const ResizeCall& c) {
  const NdShape &in = c.in, &out = c.out;
  const NdArray<double> values = c.input.to_f64_array();
  const NdView<const double> v = values.view();
  const u64 total = npu_utils::nd_volume(out);
  std::vector<T> result;
  std::shared_ptr<const ResizePlan> plan;
  if (rows && total > 0)
    plan = kept_plan(c, [&](ResizePlan& p) { p.taps = spatial_taps(axis_samples(c.scales, c.ctm, in, out), v.strides()); });
  if (!plan || !plan->taps) {
    result.reserve(total);
    for_each_output(out, [&](const NdShape& o) {
      const LinearTaps t = linear_taps(resize_sample_coordinates(c.scales, c.ctm, in, out, o));
      double sum = 0.0;
      sum += v.at({t.n, t.c, t.y[0], t.x[0]}) * t.w.w[0];
      sum += v.at({t.n, t.c, t.y[0], t.x[1]}) * t.w.w[1];
      sum += v.at({t.n, t.c, t.y[1], t.x[0]}) * t.w.w[2];
      sum += v.at({t.n, t.c, t.y[1], t.x[1]}) * t.w.w[3];
      result.push_back(rounded<T>(sum));
    });
    return npu_ir_common::Storage::from_vec(std::move(result));
  }
  const SpatialTaps& t = *plan->taps;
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

// What the 8-bit walks take from the element types: the filter's type (the input's kind over the
// real range [0, 1], the weights quantized to it) and the one-position convolution's
// requantization, with their checks in the convolution's order. The output's type must be the
// input's: a view of it as T checks that as the NPU model does.
struct QuantizedTypes {
  double ws = 0;
  std::int32_t wz = 0;
  npu_alu::ConvRequantParams params;
};
template <class T>
QuantizedTypes quantized_types(const Tensor& input, const Tensor& output) {
  const Tensor probe = Tensor::create(npu_ir_common::LabeledShape::from_four_sizes(1, 1, 1, 1), output.element_type(),
                                      npu_ir_common::Storage::from_vec(std::vector<T>(1)));
  (void)probe.aligned_view<T>();
  npu_ir_common::ElementType filter_type = input.element_type();
  filter_type.set_value_range(0.0, 1.0);
  QuantizedTypes q;
  std::tie(q.ws, q.wz) = filter_type.scale_and_zero_point();
  (void)npu_ir_common::ElementType::bias_type(input.element_type(), filter_type);
  const double sw[] = {q.ws};
  const auto [s_in, z_in] = input.element_type().scale_and_zero_point();
  const auto [s_out, z_out] = output.element_type().scale_and_zero_point();
  q.params = npu_alu::ConvRequantParams(sw, z_in, {q.wz}, z_out, s_in, s_out);
  (void)zero_point_as<T>(z_in);
  return q;
}

// The four taps as a one-position convolution of [1, 1, 1, 4] data with a [1, 1, 1, 4] filter
// of the filter type.
template <class T>
Buffer resize_linear_quantized(bool rows, const ResizeCall& c) {
  const Tensor &input = c.input, &output = c.output;
  const NdShape &in = c.in, &out = c.out;
  if (!input.element_type().is_per_tensor_quantized())
    throw npu::Error("assertion failed: self.is_per_tensor_quantized()");
  const NdView<const T> v = input.aligned_view<T>();
  const u64 total = npu_utils::nd_volume(out);
  // The convolution traces every element where its log target is on: those runs take the walk
  // that makes them.
  if (rows && total > 0 &&
      !npu_utils::log::enabled(npu_utils::log::Level::Debug, "npu_alu::quantization::convolution")) {
    const std::shared_ptr<const ResizePlan> plan = kept_plan(c, [&](ResizePlan& p) {
      const QuantizedTypes q = quantized_types<T>(input, output);
      p.taps = spatial_taps(axis_samples(c.scales, c.ctm, in, out), v.strides());
      if (p.taps) p.rows = quantized_rows<T>(*p.taps, in, out, q.params, q.ws, q.wz);
    });
    if (plan->rows)
      if (std::optional<std::vector<T>> r = run_quantized_rows<T>(*plan->rows, v.data(), out))
        return npu_ir_common::Storage::from_vec(std::move(*r));
  }
  const QuantizedTypes q = quantized_types<T>(input, output);
  const std::int32_t zero_bias = 0;
  const NdView<const std::int32_t> bias(&zero_bias, {1});
  std::vector<T> result;
  result.reserve(total);
  for_each_output(out, [&](const NdShape& o) {
    const LinearTaps t = linear_taps(resize_sample_coordinates(c.scales, c.ctm, in, out, o));
    const T data[4] = {v.at({t.n, t.c, t.y[0], t.x[0]}), v.at({t.n, t.c, t.y[0], t.x[1]}),
                       v.at({t.n, t.c, t.y[1], t.x[0]}), v.at({t.n, t.c, t.y[1], t.x[1]})};
    T weights[4];
    for (int k = 0; k < 4; ++k) weights[k] = quantized_weight<T>(t.w.w[k], q.wz, q.ws);
    const NdArray<T> r = npu_alu::quantized_grouped_conv2d<T>(q.params, NdView<const T>(data, {1, 1, 1, 4}),
                                                              NdView<const T>(weights, {1, 1, 1, 4}), bias, 1, 1, 1, 1, 1);
    result.push_back(r.view().data()[0]);
  });
  return npu_ir_common::Storage::from_vec(std::move(result));
}

// A thread's lists of a call's extents, kept from call to call.
struct ResizeExtents {
  NdShape in, out;
  std::size_t bytes() const { return 0; }
};
void extents_into(const npu_ir_common::TensorShape& shape, NdShape& into) {
  if (const std::optional<PlainSizes> sizes = plain_sizes(shape)) {
    into.assign(sizes->span().begin(), sizes->span().end());
    return;
  }
  const std::vector<u64> s = shape.sizes();
  into.assign(s.begin(), s.end());
}

Buffer resize(bool rows, const Tensor& input, std::span<const float> scales, const Tensor& output, std::uint8_t ctm,
              std::uint8_t mode, std::uint8_t nearest_mode) {
  const ElementKind kind = input.element_type().kind();
  // The refusals the importer asks before it places a Resize here, so that none is placed to fail.
  if (const auto refusal = npu_ir::resize_host_refusal(
          input.shape().ndim(), output.shape().ndim(), scales, static_cast<ResizeMode>(mode),
          static_cast<ResizeCoordinateTransformationMode>(ctm), kind, output.shape().volume() > 0)) {
    throw npu::Error(npu_ir::resize_host_refusal_text(*refusal, input.element_type()));
  }
  // The extents in the thread's kept lists, read where they lie.
  const npu_utils::ThreadScratch<ResizeExtents> extents(0);
  extents_into(input.shape(), extents->in);
  extents_into(output.shape(), extents->out);
  const NdShape &in = extents->in, &out = extents->out;
  const ResizeCall c{input, output, scales, ctm, mode, nearest_mode, in, out};
  const bool nearest = static_cast<ResizeMode>(mode) == ResizeMode::Nearest;
  if (kind == ElementKind::Float32) return nearest ? resize_nearest<float>(rows, c) : resize_linear_float<float>(rows, c);
  if (kind == ElementKind::Bfloat16) return nearest ? resize_nearest<bf16>(rows, c) : resize_linear_float<bf16>(rows, c);
  if (kind == ElementKind::Uint8) {
    return nearest ? resize_nearest<std::uint8_t>(rows, c) : resize_linear_quantized<std::uint8_t>(rows, c);
  }
  return nearest ? resize_nearest<std::int8_t>(rows, c) : resize_linear_quantized<std::int8_t>(rows, c);  // the last kind left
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
