// The value scans with vector members outside the executor, differentially: the first byte picks a
// family, the rest draws a legal case, and each member's result is compared with a plain scalar
// reference written here at the process's vector level (run it under NPU_CPU_LEVEL for the others).
//   0 code comparisons: compare_codes (eight affine comparisons side by side, its other groups and
//     the tails) against Accuracy::add_each on each comparison alone, every figure bit for bit.
//   1 binning: the calibration batches' bins, extents and least and greatest values, each binning
//     form the process has (limit_binning_vectors), against one double division per value.
//   2 NaN scan: first_nan against an element-by-element look at the bits, any length and alignment.
// Values come with NaN, infinities, -0, subnormals and values at and beside bin edges. A difference
// is a finding: it is printed and thrown as a panic.
// NPU_FUZZ_STATS=1 prints at exit what the cases reached; NPU_FUZZ_STATS=check also ends the process
// with status 1 when some path was never reached (the seed corpus' replay test asks so).
// NPU_FUZZ_FAMILY=N draws every input from family N.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "binning.h"
#include "harness.h"
#include "npu_eval/figures.h"
#include "npu_quantizer/histogram.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/nan_scan.h"

namespace {

constexpr unsigned kFamilies = 3;
const char* const kFamilyNames[kFamilies] = {"code comparisons", "binning", "NaN scan"};

// The input's bytes in order, then a generator seeded by them: short inputs still draw whole cases.
class Draw {
 public:
  explicit Draw(std::span<const std::uint8_t> bytes) : bytes_(bytes), derived_(bytes) {}
  std::uint64_t next() {
    if (at_ + 8 <= bytes_.size()) {
      std::uint64_t v;
      std::memcpy(&v, bytes_.data() + at_, sizeof v);
      at_ += 8;
      return v;
    }
    return derived_.next();
  }
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  bool one_in(std::uint64_t n) { return below(n) == 0; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  npu_fuzz::Derived derived_;
};

struct Reach {
  // code comparisons
  std::uint64_t comparisons = 0, vector_groups = 0, nan_groups = 0, other_groups = 0, tails = 0;
  // binning
  std::uint64_t batches = 0, f64_batches = 0, magnitudes = 0, unsigned_batches = 0, dropped = 0, edges = 0,
                specials = 0, pooled = 0, wide = 0, within_added = 0, within_refused = 0, within_none = 0,
                signed_zero_ties = 0;
  // NaN scan
  std::uint64_t scans = 0, nan_in_block = 0, nan_in_tail = 0, no_nan = 0, doubles = 0, misaligned = 0;
};
Reach g_reach;

std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

std::string show(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", v);
  return text;
}

// ---- code comparisons ----

std::string same_figures(const npu_eval::Accuracy& got, const npu_eval::Accuracy& want) {
  const auto differ = [](double a, double b) { return bits_of(a) != bits_of(b); };
  if (differ(got.signal(), want.signal())) return "signal " + show(got.signal()) + " against " + show(want.signal());
  if (differ(got.noise(), want.noise())) return "noise " + show(got.noise()) + " against " + show(want.noise());
  if (differ(got.max_abs_error(), want.max_abs_error())) {
    return "largest error " + show(got.max_abs_error()) + " against " + show(want.max_abs_error());
  }
  if (got.values() != want.values() || got.nan_errors() != want.nan_errors() ||
      got.non_finite_equal() != want.non_finite_equal()) {
    return "counts " + std::to_string(got.values()) + "/" + std::to_string(got.nan_errors()) + "/" +
           std::to_string(got.non_finite_equal()) + " against " + std::to_string(want.values()) + "/" +
           std::to_string(want.nan_errors()) + "/" + std::to_string(want.non_finite_equal());
  }
  return {};
}

float reference_value(Draw& d, bool specials) {
  if (specials && d.one_in(24)) {
    switch (d.below(4)) {
      case 0: return std::numeric_limits<float>::quiet_NaN();
      case 1: return std::numeric_limits<float>::infinity();
      case 2: return -std::numeric_limits<float>::infinity();
      default: return -0.0f;
    }
  }
  return static_cast<float>((d.unit() - 0.5) * 8.0);
}

std::string check_code_comparisons(Draw& d) {
  const std::size_t sets = 1 + d.below(d.one_in(3) ? 24 : 9);
  const bool specials = d.one_in(3);
  std::vector<npu_eval::CodeValues> values(sets);
  std::vector<std::vector<std::uint8_t>> codes(sets), references(sets);
  std::vector<std::size_t> offsets(sets);
  std::vector<npu_eval::Accuracy> into(sets);
  std::vector<npu_eval::CodeComparison> pending(sets);
  for (std::size_t k = 0; k < sets; ++k) {
    npu_eval::CodeValues& v = values[k];
    v.is_signed = d.one_in(2);
    v.zero_point = static_cast<std::int32_t>(d.below(256)) - (v.is_signed ? 128 : 0);
    v.scale = d.one_in(8) ? std::ldexp(1.0, static_cast<int>(d.below(40)) - 30) : 0.001 + d.unit() * 0.1;
    for (std::size_t c = 0; c < 256; ++c) {
      const std::int64_t code = v.is_signed ? std::int64_t(static_cast<std::int8_t>(c)) : std::int64_t(c);
      v.values[c] = static_cast<double>(code - v.zero_point) * v.scale;
    }
    // Mostly affine, so that groups of eight take the vector route; else values that are none.
    v.affine = !d.one_in(12);
    if (!v.affine) v.values[d.below(256)] += v.scale * 0.25;
    const std::size_t count = d.below(d.one_in(4) ? 300 : 40);
    codes[k].resize(count);
    for (auto& c : codes[k]) c = static_cast<std::uint8_t>(d.next());
    // The reference floats at any alignment.
    offsets[k] = d.below(4);
    references[k].assign(offsets[k] + count * sizeof(float), 0);
    for (std::size_t i = 0; i < count; ++i) {
      const float r = reference_value(d, specials);
      std::memcpy(references[k].data() + offsets[k] + i * sizeof(float), &r, sizeof r);
    }
    pending[k].codes = codes[k].data();
    pending[k].reference = references[k].data() + offsets[k];
    pending[k].count = count;
    pending[k].values = &values[k];
    pending[k].into = &into[k];
  }
  // What the route will be, for the reach counts: the comparisons go by count, longest first.
  {
    std::vector<std::size_t> order(sets);
    for (std::size_t k = 0; k < sets; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return pending[a].count > pending[b].count; });
    for (std::size_t g = 0; g + 8 <= sets; g += 8) {
      bool affine = npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2);
      bool nan = false;
      const std::uint64_t done = pending[order[g + 7]].count & ~std::uint64_t{3};
      for (std::size_t k = g; k < g + 8; ++k) {
        affine = affine && values[order[k]].affine;
        for (std::size_t i = 0; i < done; ++i) {
          float r;
          std::memcpy(&r, pending[order[k]].reference + i * sizeof(float), sizeof r);
          nan = nan || std::isnan(r);
        }
      }
      ++(affine ? (nan ? g_reach.nan_groups : g_reach.vector_groups) : g_reach.other_groups);
    }
    g_reach.tails += sets % 8 != 0;
    g_reach.comparisons += sets;
  }
  npu_eval::compare_codes(pending);
  if (!pending.empty()) return "the pending comparisons were not cleared";
  for (std::size_t k = 0; k < sets; ++k) {
    npu_eval::Accuracy alone;
    const std::uint8_t* ref = references[k].data() + offsets[k];
    alone.add_each(
        codes[k].size(),
        [&](std::size_t i) {
          float r;
          std::memcpy(&r, ref + i * sizeof(float), sizeof r);
          return static_cast<double>(r);
        },
        [&](std::size_t i) { return values[k].values[codes[k][i]]; });
    npu_eval::Accuracy want;
    want.merge(alone);
    const std::string diff = same_figures(into[k], want);
    if (!diff.empty()) {
      return "comparison " + std::to_string(k) + " of " + std::to_string(sets) + " (" +
             std::to_string(codes[k].size()) + " codes, " + (values[k].affine ? "affine" : "not affine") + "): " + diff;
    }
  }
  return {};
}

// ---- binning ----

namespace binning = npu_quantizer::binning;

// Saturating, NaN and negatives to 0, as a histogram's bin index is taken.
std::uint64_t bin_index(double q) {
  if (!(q > 0.0)) return 0;
  if (q >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(q);
}

// One value into the receiving sides as one double division finds its bin of g.
void bin_plainly(double v, bool by_sign, const binning::Geometry& g, std::vector<std::uint64_t>& neg,
                 std::vector<std::uint64_t>& pos, std::uint64_t& zero, std::uint64_t& dropped) {
  if (!std::isfinite(v)) return;
  if (v == 0.0) {
    ++zero;
    return;
  }
  const bool negative = by_sign && v < 0.0;
  const std::uint64_t last = negative ? g.nneg - 1 : g.npos - 1;
  const std::uint64_t i = std::min(bin_index(std::fabs(v) / g.width), last);
  std::vector<std::uint64_t>& side = negative ? neg : pos;
  if (i < side.size()) {
    ++side[i];
  } else {
    ++dropped;
  }
}

template <class T>
T batch_value(Draw& d, const binning::Geometry& g, double lo, double hi, bool non_negative) {
  T v;
  switch (d.below(10)) {
    case 0: {  // at a bin edge, or one step beside it
      const double side = non_negative || d.one_in(2) ? 1.0 : -1.0;
      const std::uint64_t bins = side > 0 ? g.npos : g.nneg;
      const T edge = static_cast<T>(side * static_cast<double>(d.below(bins + 2)) * g.width);
      const int step = static_cast<int>(d.below(3)) - 1;
      v = step == 0 ? edge : std::nextafter(edge, step > 0 ? std::numeric_limits<T>::infinity()
                                                            : -std::numeric_limits<T>::infinity());
      ++g_reach.edges;
      break;
    }
    case 1: {
      ++g_reach.specials;
      switch (d.below(6)) {
        case 0: v = std::numeric_limits<T>::quiet_NaN(); break;
        case 1: v = std::numeric_limits<T>::infinity(); break;
        case 2: v = -std::numeric_limits<T>::infinity(); break;
        case 3: v = T(-0.0); break;
        case 4: v = T(0.0); break;
        default: v = std::numeric_limits<T>::denorm_min() * T(d.below(5) + 1); break;
      }
      break;
    }
    default:
      // Mostly within the range, some a little beyond it (the outer bins and the dropped ones).
      v = static_cast<T>(lo + (hi - lo) * (d.unit() * 1.2 - 0.1));
  }
  if (non_negative && v < T(0)) v = -v;
  return v;
}

struct PlainExtent {
  std::uint64_t finite = 0;
  bool negative = false;
  double lo = 0, hi = 0;  // of the values, or of their magnitudes
};

template <class T>
PlainExtent plain_extent(const std::vector<T>& values, bool magnitudes) {
  PlainExtent x;
  for (const T v : values) {
    if (!std::isfinite(v)) continue;
    const double b = magnitudes ? std::fabs(double(v)) : double(v);
    x.lo = x.finite == 0 ? b : std::min(x.lo, b);
    x.hi = x.finite == 0 ? b : std::max(x.hi, b);
    x.negative = x.negative || v < T(0);
    ++x.finite;
  }
  return x;
}

// The zero min_max keeps where the extreme is a zero: the collection's 16-byte lane scan, value k in
// lane k % L (the last n % L in lane 0), the first zero of the earliest lane that holds one.
template <class T>
double zero_kept(const std::vector<T>& values) {
  constexpr std::size_t kLanes = 32 / sizeof(T);
  const std::size_t main = values.size() - values.size() % kLanes;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    for (std::size_t k = 0; k < values.size(); ++k) {
      const std::size_t in = k < main ? k % kLanes : 0;
      if (in == lane && values[k] == T(0)) return double(values[k]);
    }
  }
  return 0.0;
}

std::string counts_differ(const char* what, const std::vector<std::uint64_t>& got,
                          const std::vector<std::uint64_t>& want) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (got[i] != want[i]) {
      return std::string(what) + " bin " + std::to_string(i) + ": " + std::to_string(got[i]) + " against " +
             std::to_string(want[i]);
    }
  }
  return {};
}

template <class T>
std::string check_binning_of(Draw& d) {
  const bool pooled = d.one_in(64);
  const bool wide = d.one_in(16);
  const std::uint64_t bins = wide ? (1u << 16) + d.below(1u << 15) : 1 + d.below(d.one_in(2) ? 64 : 2048);
  // The range the geometry is made for: now and then all on one side, or a few subnormals.
  double min = -d.unit() * 10.0, max = d.unit() * 10.0;
  if (d.one_in(5)) min = 0.0;
  if (d.one_in(8)) max = 0.0;
  if (d.one_in(16)) {
    min *= 1e-320;
    max *= 1e-320;
  }
  binning::Geometry g;
  try {
    g = binning::geometry_of(bins, min, max);
  } catch (const npu::Error&) {
    return {};  // the all-zero range, refused as it should be
  }
  const bool magnitudes = d.one_in(4);
  const bool non_negative = d.one_in(5);
  const std::size_t length = pooled ? (std::size_t{1} << 16) + d.below(5000) : d.below(d.one_in(3) ? 700 : 70);
  std::vector<T> values(length);
  const double lo = std::min(min, 0.0), hi = std::max(max, 0.0);
  for (T& v : values) v = batch_value<T>(d, g, lo == hi ? -1.0 : lo, lo == hi ? 1.0 : hi, non_negative);
  // A view at any offset of its buffer: the members load unaligned.
  const std::size_t shift = d.below(4);
  std::vector<T> stored(shift + length);
  std::copy(values.begin(), values.end(), stored.begin() + std::ptrdiff_t(shift));
  const std::span<const T> view(stored.data() + shift, length);
  bool any_negative = false;
  for (const T v : values) any_negative = any_negative || (std::isfinite(v) && v < T(0));
  // The sides a histogram adds into may hold one bin fewer than g.
  const std::uint64_t neg_len = g.nneg - (g.nneg > 1 && d.one_in(3) ? 1 : 0);
  const std::uint64_t pos_len = g.npos - (g.npos > 1 && d.one_in(3) ? 1 : 0);
  const bool by_sign = !magnitudes && (any_negative || d.one_in(2));
  std::vector<std::uint64_t> want_neg(neg_len, 0), want_pos(pos_len, 0);
  std::uint64_t want_zero = 0, dropped = 0;
  for (const T v : values) {
    bin_plainly(magnitudes ? std::fabs(double(v)) : double(v), by_sign, g, want_neg, want_pos, want_zero, dropped);
  }
  const PlainExtent x = plain_extent(values, magnitudes);
  ++g_reach.batches;
  g_reach.f64_batches += sizeof(T) == 8;
  g_reach.magnitudes += magnitudes;
  g_reach.unsigned_batches += !by_sign && !magnitudes;
  g_reach.dropped += dropped != 0;
  g_reach.pooled += pooled;
  g_reach.wide += wide;

  const npu_quantizer::BinningVectors forms[] = {npu_quantizer::BinningVectors::None,
                                                 npu_quantizer::BinningVectors::Avx2,
                                                 npu_quantizer::BinningVectors::Widest};
  const char* const form_names[] = {"no vectors", "AVX2", "the widest vectors"};
  std::string finding;
  for (std::size_t f = 0; f < 3 && finding.empty(); ++f) {
    npu_quantizer::limit_binning_vectors(forms[f]);
    const std::string form = std::string(" (") + form_names[f] + ")";
    // Counts added onto counts already there, as a histogram's collection adds batch after batch.
    std::vector<std::uint64_t> neg(neg_len, 7), pos(pos_len, 7);
    std::uint64_t zero = 7;
    npu_quantizer::BatchView batch;
    if constexpr (sizeof(T) == 4) {
      batch.f32 = view;
    } else {
      batch.f64 = view;
    }
    batch.magnitudes = magnitudes;
    batch.any_negative = by_sign;
    binning::bin_batch(batch, g, neg, pos, zero);
    for (auto& c : neg) c -= 7;
    for (auto& c : pos) c -= 7;
    zero -= 7;
    if (zero != want_zero) {
      finding = "zeros " + std::to_string(zero) + " against " + std::to_string(want_zero) + form;
      break;
    }
    finding = counts_differ("negative", neg, want_neg);
    if (finding.empty()) finding = counts_differ("positive", pos, want_pos);
    if (!finding.empty()) {
      finding += form;
      break;
    }

    const binning::Extent e = binning::extent_of(view, magnitudes);
    // Equal extremes of different signs may come out either way here: compared as values.
    if (e.finite != x.finite || (x.finite != 0 && (e.vmin != x.lo || e.vmax != x.hi || e.saw_negative != x.negative))) {
      finding = "extent " + std::to_string(e.finite) + " [" + show(e.vmin) + ", " + show(e.vmax) + "] against " +
                std::to_string(x.finite) + " [" + show(x.lo) + ", " + show(x.hi) + "]" + form;
      break;
    }

    const std::optional<binning::MinMax> m = binning::min_max(view);
    const PlainExtent s = plain_extent(values, false);
    if (m.has_value() != (s.finite != 0)) {
      finding = std::string("least and greatest ") + (m ? "found" : "not found") + form;
      break;
    }
    if (m) {
      // Where the extreme is a zero, the zero the lane scan keeps; else the values bit for bit.
      const double want_lo = s.lo == 0.0 ? zero_kept(values) : s.lo;
      const double want_hi = s.hi == 0.0 ? zero_kept(values) : s.hi;
      g_reach.signed_zero_ties += (s.lo == 0.0 || s.hi == 0.0) && bits_of(zero_kept(values)) != 0;
      if (bits_of(m->vmin) != bits_of(want_lo) || bits_of(m->vmax) != bits_of(want_hi) ||
          m->saw_negative != s.negative) {
        finding = "least and greatest [" + show(m->vmin) + ", " + show(m->vmax) + "] against [" + show(want_lo) + ", " +
                  show(want_hi) + "]" + form;
        break;
      }
    }

    if constexpr (sizeof(T) == 4) {
      // The one pass: the counts go in only when the extent lies within [within_lo, within_hi].
      double within_lo = x.lo, within_hi = x.hi;
      if (d.one_in(3)) within_lo = std::nextafter(within_lo, std::numeric_limits<double>::infinity());
      if (d.one_in(3)) within_hi = std::nextafter(within_hi, -std::numeric_limits<double>::infinity());
      std::vector<std::uint64_t> wneg(neg_len, 3), wpos(pos_len, 3);
      std::uint64_t wzero = 3;
      const std::optional<binning::Scanned> sc =
          binning::bin_within(view, magnitudes, g, within_lo, within_hi, wneg, wpos, wzero);
      if (!sc) {
        ++g_reach.within_none;
        if (wzero != 3 || std::any_of(wneg.begin(), wneg.end(), [](auto c) { return c != 3; }) ||
            std::any_of(wpos.begin(), wpos.end(), [](auto c) { return c != 3; })) {
          finding = "the one pass declined but changed the counts" + form;
        }
        continue;
      }
      const binning::Extent& w = sc->extent;
      if (w.finite != x.finite || (x.finite != 0 && (w.vmin != x.lo || w.vmax != x.hi || w.saw_negative != x.negative))) {
        finding = "the one pass' extent " + std::to_string(w.finite) + " [" + show(w.vmin) + ", " + show(w.vmax) +
                  "] against " + std::to_string(x.finite) + " [" + show(x.lo) + ", " + show(x.hi) + "]" + form;
        break;
      }
      const bool should = x.finite != 0 && x.lo >= within_lo && x.hi <= within_hi;
      if (sc->added != should) {
        finding = std::string("the one pass ") + (sc->added ? "added" : "did not add") + form;
        break;
      }
      ++(should ? g_reach.within_added : g_reach.within_refused);
      for (auto& c : wneg) c -= 3;
      for (auto& c : wpos) c -= 3;
      wzero -= 3;
      const std::vector<std::uint64_t> none_neg(neg_len, 0), none_pos(pos_len, 0);
      const std::uint64_t expect_zero = should ? want_zero : 0;
      if (wzero != expect_zero) {
        finding = "the one pass' zeros " + std::to_string(wzero) + " against " + std::to_string(expect_zero) + form;
        break;
      }
      finding = counts_differ("the one pass' negative", wneg, should ? want_neg : none_neg);
      if (finding.empty()) finding = counts_differ("the one pass' positive", wpos, should ? want_pos : none_pos);
      if (!finding.empty()) finding += form;
    }
  }
  npu_quantizer::limit_binning_vectors(npu_quantizer::BinningVectors::Widest);
  if (!finding.empty()) {
    finding += ": " + std::to_string(length) + (sizeof(T) == 4 ? " floats" : " doubles") + ", " +
               std::to_string(bins) + " bins of " + show(g.width) + (magnitudes ? ", by magnitude" : "") +
               (by_sign ? "" : ", unsigned");
  }
  return finding;
}

std::string check_binning(Draw& d) { return d.one_in(4) ? check_binning_of<double>(d) : check_binning_of<float>(d); }

// ---- NaN scan ----

template <class Bits>
std::string check_nan_scan_of(Draw& d) {
  constexpr Bits kSign = Bits{1} << (8 * sizeof(Bits) - 1);
  constexpr Bits kInfinity = sizeof(Bits) == 4 ? Bits{0x7f800000u} : static_cast<Bits>(0x7ff0000000000000ull);
  constexpr Bits kLowestExponent = sizeof(Bits) == 4 ? Bits{1} << 23 : Bits{1} << 52;
  constexpr Bits kMantissa = kLowestExponent - 1;
  const std::size_t count = d.below(d.one_in(3) ? 1200 : 200);
  std::vector<Bits> elements(count);
  for (Bits& b : elements) {
    switch (d.below(8)) {
      case 0: b = kInfinity | (d.one_in(2) ? kSign : 0); break;  // infinities pass
      case 1: b = d.one_in(2) ? kSign : 0; break;                 // zeros
      case 2: b = static_cast<Bits>(kInfinity - 1 - d.below(4)); break;  // the largest finite
      default:  // finite, any sign: an exponent of all ones loses its lowest bit
        b = static_cast<Bits>(d.next());
        if ((b & kInfinity) == kInfinity) b ^= kLowestExponent;
    }
  }
  // NaNs, none at all now and then; at the block edges and in the tail too.
  const std::size_t nans = d.one_in(3) ? 0 : 1 + d.below(3);
  for (std::size_t k = 0; k < nans && count > 0; ++k) {
    std::size_t at = d.below(count);
    if (d.one_in(3)) at = std::min<std::size_t>(count - 1, 64 * d.below(count / 64 + 1) + d.below(2) * 63);
    const Bits mantissa = d.one_in(3) ? Bits{1} : d.one_in(2) ? (kMantissa & ~(kMantissa >> 1)) : kMantissa;
    elements[at] = kInfinity | mantissa | (d.one_in(2) ? kSign : 0);
  }
  const std::size_t shift = d.below(8), tail = d.below(sizeof(Bits));
  std::vector<std::uint8_t> stored(shift + count * sizeof(Bits) + tail, 0xff);
  if (count != 0) std::memcpy(stored.data() + shift, elements.data(), count * sizeof(Bits));
  std::optional<std::uint64_t> want;
  for (std::size_t i = 0; i < count && !want; ++i) {
    if ((elements[i] & ~kSign) > kInfinity) want = i;
  }
  const std::optional<std::uint64_t> got =
      npu_utils::first_nan({stored.data() + shift, count * sizeof(Bits) + tail}, sizeof(Bits));
  ++g_reach.scans;
  g_reach.doubles += sizeof(Bits) == 8;
  g_reach.misaligned += shift % sizeof(Bits) != 0;
  if (!want) {
    ++g_reach.no_nan;
  } else {
    ++(*want < count - count % 64 ? g_reach.nan_in_block : g_reach.nan_in_tail);
  }
  if (got != want) {
    const auto text = [](std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : std::string("none"); };
    return "first NaN " + text(got) + " against " + text(want) + " among " + std::to_string(count) +
           (sizeof(Bits) == 4 ? " floats" : " doubles") + " at offset " + std::to_string(shift) + " with a tail of " +
           std::to_string(tail) + " bytes";
  }
  return {};
}

std::string check_nan_scan(Draw& d) {
  return d.one_in(3) ? check_nan_scan_of<std::uint64_t>(d) : check_nan_scan_of<std::uint32_t>(d);
}

std::string check(unsigned family, Draw& d) {
  switch (family) {
    case 0: return check_code_comparisons(d);
    case 1: return check_binning(d);
    default: return check_nan_scan(d);
  }
}

bool g_check_reach = false;

void print_stats() {
  const Reach& r = g_reach;
  const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  std::fprintf(stderr,
               "scans: code comparisons: %llu comparisons, %llu groups of eight side by side (%llu with a NaN "
               "reference, redone alone), %llu other groups of eight, %llu cases with comparisons left alone\n",
               u(r.comparisons), u(r.vector_groups), u(r.nan_groups), u(r.other_groups), u(r.tails));
  std::fprintf(stderr,
               "scans: binning: %llu batches (%llu of doubles, %llu by magnitude, %llu unsigned, %llu on the pool, "
               "%llu over more bins than the vector counters hold), %llu with values dropped, %llu values at bin "
               "edges, %llu special values, %llu signed zero extremes; the one pass: %llu added, %llu refused, "
               "%llu declined\n",
               u(r.batches), u(r.f64_batches), u(r.magnitudes), u(r.unsigned_batches), u(r.pooled), u(r.wide),
               u(r.dropped), u(r.edges), u(r.specials), u(r.signed_zero_ties), u(r.within_added),
               u(r.within_refused), u(r.within_none));
  std::fprintf(stderr,
               "scans: NaN scan: %llu scans (%llu of doubles, %llu misaligned), first NaN in a block %llu, in the "
               "tail %llu, none %llu\n",
               u(r.scans), u(r.doubles), u(r.misaligned), u(r.nan_in_block), u(r.nan_in_tail), u(r.no_nan));
  if (!g_check_reach) return;
  const bool vector = npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2);
  const std::uint64_t needed[] = {r.other_groups, r.tails, vector ? r.vector_groups : 1, vector ? r.nan_groups : 1,
                                  r.f64_batches, r.magnitudes, r.unsigned_batches, r.dropped, r.edges, r.specials,
                                  r.pooled, r.wide, r.signed_zero_ties, vector ? r.within_added : 1,
                                  vector ? r.within_refused : 1, r.within_none, r.doubles, r.misaligned,
                                  r.nan_in_block, r.nan_in_tail, r.no_nan};
  for (std::uint64_t n : needed) {
    if (n == 0) {
      std::fprintf(stderr, "scans: some path was never reached (above)\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool stats = [] {
    const std::string v = npu_fuzz::stats_setting();
    const bool on = v == "1" || v == "check";
    g_check_reach = v == "check";
    if (on) std::atexit(print_stats);
    return on;
  }();
  (void)stats;
  static const int pinned = npu_fuzz::pinned_family(kFamilies);
  const npu_fuzz::Selected s = npu_fuzz::select_family(data, size, kFamilies, pinned);
  Draw draw(s.rest);
  const std::string finding = check(s.choice, draw);
  if (!finding.empty()) {
    std::fprintf(stderr, "scans: %s: %s\n", kFamilyNames[s.choice], finding.c_str());
    throw npu::Panic("scans: " + std::string(kFamilyNames[s.choice]) + ": " + finding);
  }
  return 0;
}
