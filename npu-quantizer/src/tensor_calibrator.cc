// Min-max and histogram calibrators of one tensor.
#include "npu_quantizer/tensor_calibrator.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <type_traits>
#include <vector>

#include "npu_utils/error.h"
#include "npu_utils/log.h"
#include "npu_utils/overloaded.h"
#include "npu_utils/parallel.h"

namespace npu_quantizer {
namespace {

constexpr std::string_view kTarget = "npu_quantizer::calibrate";
constexpr std::uint64_t kInitialBins = 2048;
constexpr std::uint64_t kMaxBins = 4096;
// Values per task when the range of a large batch is found on the pool.
constexpr std::size_t kChunk = std::size_t{1} << 16;

// Applies the symmetry mode to a computed (lo, hi).
Range apply_mode(const QuantizationMode& mode, double lo, double hi) {
  if (const auto* q = std::get_if<QuasiSymmetric>(&mode)) {
    return q->asymmetric ? Range{0.0, hi} : Range{-hi, hi};
  }
  return {lo, hi};
}

void clear_flag_on_negative(QuantizationMode& mode, bool saw_negative) {
  if (auto* q = std::get_if<QuasiSymmetric>(&mode)) q->asymmetric = q->asymmetric && !saw_negative;
}

// The finite values of a batch: how many, the least and greatest (of their magnitudes when asked),
// and whether one is negative.
struct Extent {
  std::uint64_t finite = 0;
  bool saw_negative = false;
  double vmin = 0.0, vmax = 0.0;
};

// Computed in the values' own type (a float widens to double exactly, so the extremes are the
// same) on 16-byte vectors with selects rather than branches, two vectors at a time; the lanes then
// combine in a fixed order, so the result depends on the data alone.
template <class T, bool kMagnitudes>
Extent extent_in_lanes(std::span<const T> values) {
  using I = std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>;
  using V [[gnu::vector_size(16)]] = T;
  using M [[gnu::vector_size(16)]] = I;
  constexpr std::size_t kWidth = 16 / sizeof(T);
  // Lane counts stay far below their type's limit: they are flushed every 2^24 vectors.
  constexpr std::size_t kFlush = std::size_t{1} << 24;
  constexpr T kInf = std::numeric_limits<T>::infinity();
  const V inf = V{} + kInf, max = V{} + std::numeric_limits<T>::max();
  const M magnitude_bits = M{} + std::numeric_limits<I>::max();  // all but the sign bit
  V lo[2] = {inf, inf}, hi[2] = {-inf, -inf}, raw_lo[2] = {inf, inf};
  M count[2] = {};
  std::uint64_t finite = 0;
  auto step = [&](int s, V v) {
    const V a = reinterpret_cast<V>(reinterpret_cast<M>(v) & magnitude_bits);
    const M fin = a <= max;  // false for NaN and infinities
    const V b = kMagnitudes ? a : v;
    const V bl = fin ? b : inf, bh = fin ? b : -inf;
    lo[s] = bl < lo[s] ? bl : lo[s];
    hi[s] = bh > hi[s] ? bh : hi[s];
    if constexpr (kMagnitudes) {
      const V rl = fin ? v : inf;
      raw_lo[s] = rl < raw_lo[s] ? rl : raw_lo[s];
    }
    count[s] -= fin;  // a true lane is all ones: -1
  };
  auto flush = [&] {
    for (int s = 0; s < 2; ++s) {
      for (std::size_t j = 0; j < kWidth; ++j) finite += std::uint64_t(count[s][j]);
      count[s] = M{};
    }
  };
  const T* p = values.data();
  const std::size_t n = values.size();
  std::size_t k = 0, since_flush = 0;
  for (; k + 2 * kWidth <= n; k += 2 * kWidth) {
    V v0, v1;
    std::memcpy(&v0, p + k, sizeof v0);
    std::memcpy(&v1, p + k + kWidth, sizeof v1);
    step(0, v0);
    step(1, v1);
    if (++since_flush == kFlush) {
      flush();
      since_flush = 0;
    }
  }
  for (; k < n; ++k) {
    // The tail in lane 0 of a vector whose other lanes are infinite (not finite: not counted).
    V v = inf;
    v[0] = p[k];
    step(0, v);
  }
  flush();
  Extent x;
  x.finite = finite;
  if (finite == 0) return x;
  T mn = kInf, mx = -kInf, raw = kInf;
  for (int s = 0; s < 2; ++s) {
    for (std::size_t j = 0; j < kWidth; ++j) {
      mn = lo[s][j] < mn ? lo[s][j] : mn;
      mx = hi[s][j] > mx ? hi[s][j] : mx;
      raw = raw_lo[s][j] < raw ? raw_lo[s][j] : raw;
    }
  }
  x.vmin = mn;
  x.vmax = mx;
  x.saw_negative = (kMagnitudes ? raw : mn) < T(0);
  return x;
}

template <class T>
Extent extent_of(std::span<const T> values, bool magnitudes) {
  return magnitudes ? extent_in_lanes<T, true>(values) : extent_in_lanes<T, false>(values);
}

}  // namespace

void fmt_debug(npu_utils::Formatter& f, const QuantizationMode& mode) {
  if (const auto* q = std::get_if<QuasiSymmetric>(&mode)) {
    f.debug_struct("QuasiSymmetric").field("asymmetric", q->asymmetric).finish();
  } else {
    f.write("Asymmetric");
  }
}

void fmt_debug(npu_utils::Formatter& f, const HistogramMethod& method) {
  std::visit(npu_utils::Overloaded{
                 [&](const Entropy&) { f.write("Entropy"); },
                 [&](const Percentile& p) {
                   f.write("Percentile(");
                   npu_utils::write_debug(f, p.percentage);
                   f.write(")");
                 },
                 [&](const Mse&) { f.write("Mse"); },
                 [&](const Sqnr&) { f.write("Sqnr"); },
             },
             method);
}

std::string MinMaxCalibrator::debug_text() const {
  std::string out;
  npu_utils::Formatter f(out);
  f.debug_struct("MinMaxCalibrator")
      .field("min", min)
      .field("max", max)
      .field_with("quantization_mode", [&](npu_utils::Formatter& g) { fmt_debug(g, quantization_mode); })
      .finish();
  return out;
}

bool MinMaxCalibrator::collect(std::span<const double> values) { return collect_values(values); }
bool MinMaxCalibrator::collect(std::span<const float> values) { return collect_values(values); }

template <class T>
bool MinMaxCalibrator::collect_values(std::span<const T> values) {
  const Extent x = extent_of(values, false);
  if (x.finite == 0) return false;
  clear_flag_on_negative(quantization_mode, x.saw_negative);
  min = std::min(min, x.vmin);
  max = std::max(max, x.vmax);
  return true;
}

Range MinMaxCalibrator::compute_range() const {
  if (std::holds_alternative<QuasiSymmetric>(quantization_mode)) {
    const double amax = std::max(std::fabs(min), std::fabs(max));
    return apply_mode(quantization_mode, -amax, amax);
  }
  return {min, max};
}

std::string HistogramCalibrator::debug_text() const {
  std::string out;
  npu_utils::Formatter f(out);
  f.debug_struct("HistogramCalibrator")
      .field_with("calibration_method", [&](npu_utils::Formatter& g) { fmt_debug(g, calibration_method); })
      .field("histogram", histogram)
      .field_with("quantization_mode", [&](npu_utils::Formatter& g) { fmt_debug(g, quantization_mode); })
      .finish();
  return out;
}

bool HistogramCalibrator::collect(std::span<const double> values) { return collect_values(values); }
bool HistogramCalibrator::collect(std::span<const float> values) { return collect_values(values); }

// Two passes over the values where they lie: their range, then the binning. Both run on the pool
// for large batches, in chunks whose results combine in chunk order.
template <class T>
bool HistogramCalibrator::collect_values(std::span<const T> values) {
  const bool magnitudes = std::holds_alternative<QuasiSymmetric>(quantization_mode);
  const std::size_t chunks = (values.size() + kChunk - 1) / kChunk;
  std::vector<Extent> parts(chunks);
  npu_utils::parallel::parallel_for(chunks, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      parts[k] = extent_of(values.subspan(k * kChunk, std::min(kChunk, values.size() - k * kChunk)), magnitudes);
    }
  });
  std::uint64_t finite = 0;
  bool saw_negative = false;
  double vmin = 0.0, vmax = 0.0;
  for (const Extent& x : parts) {
    if (x.finite == 0) continue;
    saw_negative = saw_negative || x.saw_negative;
    vmin = finite == 0 ? x.vmin : std::min(vmin, x.vmin);
    vmax = finite == 0 ? x.vmax : std::max(vmax, x.vmax);
    finite += x.finite;
  }
  if (finite == 0) return false;
  BatchView batch;
  if constexpr (std::is_same_v<T, float>) {
    batch.f32 = values;
  } else {
    batch.f64 = values;
  }
  batch.magnitudes = magnitudes;
  batch.any_negative = saw_negative;
  if (histogram.empty()) {
    if (vmin == 0.0 && vmax == 0.0) {
      // Only zeros so far (a ReLU output on a dark sample): nothing to size bins by yet, so they
      // are counted and wait for the first batch that has a non-zero value.
      pending_zeros += finite;
      return true;
    }
    histogram = Histogram::create(kInitialBins, batch, vmin, vmax);
    histogram.zero_bin += pending_zeros;
    pending_zeros = 0;
  } else {
    histogram.merge(batch, vmin, vmax);
  }
  clear_flag_on_negative(quantization_mode, saw_negative);
  histogram.downsample(kMaxBins);
  return true;
}

Range HistogramCalibrator::compute_range() const {
  const double amax = double(std::max(histogram.neg_hist.size(), histogram.pos_hist.size())) * histogram.width;
  NPU_DEBUG(kTarget, "hist's amax : " + npu_utils::display_f64(amax));
  if (histogram.empty() && pending_zeros > 0) {
    // Only zeros were seen: the one range that holds them all.
    if (const auto* p = std::get_if<Percentile>(&calibration_method)) histogram.percentile_range(p->percentage);
    return {0.0, 0.0};
  }
  const bool symmetric = [&] {
    const auto* q = std::get_if<QuasiSymmetric>(&quantization_mode);
    return q && !q->asymmetric;
  }();
  const Range r = std::visit(npu_utils::Overloaded{
                                 [&](const Entropy&) { return histogram.entropy_range(symmetric); },
                                 [&](const Percentile& p) { return histogram.percentile_range(p.percentage); },
                                 [&](const Mse&) { return histogram.error_search_range(symmetric, 1.0); },
                                 [&](const Sqnr&) { return histogram.error_search_range(symmetric, 3.0); },
                             },
                             calibration_method);
  return apply_mode(quantization_mode, r.first, r.second);
}

std::unique_ptr<TensorCalibrator> new_tensor_calibrator(const CalibratorKind& kind) {
  return std::visit(npu_utils::Overloaded{
                        [](const MinMaxKind& k) -> std::unique_ptr<TensorCalibrator> {
                          return std::make_unique<MinMaxCalibrator>(k.mode);
                        },
                        [](const HistogramKind& k) -> std::unique_ptr<TensorCalibrator> {
                          return std::make_unique<HistogramCalibrator>(k.method, k.mode);
                        },
                    },
                    kind);
}

}  // namespace npu_quantizer
