// Bin geometry, the counting of calibration batches into bins and the extents of batches.
//
// The hot loops have AVX-512 and AVX2 forms that the process picks at run time through the
// vector-level switch (the build targets plain x86-64) and a portable form; all count every value
// exactly as one double division per value does, and find the same extremes.
#include "binning.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// GCC 12's AVX-512 intrinsics pass an undefined vector where no lane of it is kept, which its own
// uninitialized-value checks then report: they are off for the AVX-512 functions only (clang
// reports nothing there, and knows no -Wmaybe-uninitialized).
#if defined(__clang__)
#define NPU_AVX512_BEGIN
#define NPU_AVX512_END
#else
#define NPU_AVX512_BEGIN                                      \
  _Pragma("GCC diagnostic push")                              \
  _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")       \
  _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define NPU_AVX512_END _Pragma("GCC diagnostic pop")
#endif

#include "npu_utils/checked.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"
#include "npu_utils/parallel.h"

namespace npu_quantizer::binning {
namespace {

// Non-negative float to unsigned: truncates, NaN and negatives give 0, too large saturates.
std::uint64_t to_u64(double v) { return npu_utils::saturating_cast<std::uint64_t>(v); }

// Values per task when a large batch is ranged or binned on the pool.
constexpr std::size_t kChunk = std::size_t{1} << 16;

// The vectors of the counting: the switch's levels.
using Isa = npu_utils::CpuLevel;

// A test's limit below the switch's level (none by default).
std::atomic<Isa> g_limit{Isa::Avx512};

// What the counting uses: the switch's level within the test's limit.
Isa counting_isa() { return std::min(g_limit.load(std::memory_order_relaxed), npu_utils::cpu_level()); }

// Slots beyond this are counted plainly (a histogram widened far for one batch).
constexpr std::uint64_t kMaxVectorSlots = std::uint64_t{1} << 16;

// The counter layout of one batch: [0] zeros, [1] skipped, then the pos_len positive bins, then
// the neg_len negative bins.
struct Slots {
  double width;
  double lasts[2];             // the last bin of g per side as a quotient bound: 0 positive, 1 negative
  std::uint64_t last_bins[2];  // the same as bins
  std::uint64_t lens[2];       // the receiving sides' lengths
  std::uint64_t bases[2];      // each side's first slot
  std::uint64_t count;         // all slots
  float reciprocal;            // 1 / width rounded to float
  Isa isa;                     // the vectors of the counting
  bool vector;                 // whether the vectorised counting applies

  Slots(const Geometry& g, std::uint64_t neg_len, std::uint64_t pos_len)
      : width(g.width),
        lasts{double(g.npos - 1), double(g.nneg - 1)},
        last_bins{g.npos - 1, g.nneg - 1},
        lens{pos_len, neg_len},
        bases{2, 2 + pos_len},
        count(2 + pos_len + neg_len),
        reciprocal(float(1.0 / width)) {
    // The single-precision quotient needs a normal reciprocal; the slots must fit the counters.
    isa = counting_isa();
    vector = isa != Isa::Portable && std::isnormal(reciprocal) && count <= kMaxVectorSlots;
  }

  // Signs and zeros of calibration data come in no order a branch predictor could follow, so the
  // counter is picked by arithmetic rather than by branches. Without kSigned every value counts by
  // its magnitude on the positive side, which is also exact for a batch without finite negative
  // values: the sign then never matters, as -0 counts as a zero and non-finite values are skipped
  // whatever their sign.
  template <bool kSigned>
  std::uint64_t of(double v) const {
    const double a = std::fabs(v);
    const unsigned negative = kSigned ? unsigned(v < 0.0) : 0u;
    const double q = a / width;
    // Below the last bin the quotient truncates to its bin; from there on (and for NaN) the last
    // bin takes it.
    const bool inner = q < lasts[negative];
    const std::uint64_t t = static_cast<std::uint64_t>(static_cast<std::int64_t>(inner ? q : 0.0));
    const std::uint64_t i = inner ? t : last_bins[negative];
    std::uint64_t slot = i < lens[negative] ? bases[negative] + i : 1;
    slot = v == 0.0 ? 0 : slot;
    slot = a <= std::numeric_limits<double>::max() ? slot : 1;  // NaN and infinities are skipped
    return slot;
  }
};

template <class T, bool kSigned>
void count_plainly(std::span<const T> values, const Slots& s, std::uint64_t* c) {
  for (const T x : values) ++c[s.of<kSigned>(double(x))];
}

// Counters of the vectorised counting, per thread and kept all zero between batches: kCopies
// copies of a 32-bit counter per slot (value k of a large part counts into copy k % kCopies), then
// eight that the vector lanes' zeros count into and that are never read (zeros are counted apart).
// Neighbouring values of a feature map often fall in one bin, and the zeros of a ReLU output may be
// half of it: counted into one counter, each would wait on the increment before.
constexpr std::size_t kCopies = 4;
constexpr std::size_t kSinks = 8;
// A part counted at once holds fewer values than a 32-bit counter counts.
static_assert(kChunk < (std::uint64_t{1} << 32));
// Values whose slots are found before they are counted.
constexpr std::size_t kBlock = 512;
// Bytes ahead of the scans that are asked into the cache.
constexpr std::size_t kAhead = 2048;

struct Scratch {
  std::vector<std::uint32_t> counters;  // kCopies * stride, then the sinks
  std::vector<std::uint64_t> sums;      // one per slot
  std::size_t stride = 0;

  void fit(std::size_t slots) {
    if (stride >= slots) return;
    stride = (slots + 15) & ~std::size_t{15};
    counters.assign(kCopies * stride + kSinks, 0);
    sums.assign(stride, 0);
  }
};

// What a scan gathers besides the slots: the greatest positive and negative slot, the zeros and,
// when asked, the extent of the finite values (of their magnitudes when binned by magnitude).
struct Tally {
  std::uint32_t max_pos = 0, max_neg = 0;
  std::uint64_t zeros = 0;
  std::uint64_t skipped = 0;  // NaN and infinities
  float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
  bool negative = false;

  void note(std::uint32_t slot, std::uint64_t neg_base) {
    std::uint32_t& top = slot >= neg_base ? max_neg : max_pos;
    top = std::max(top, slot);
  }
  // One value's part in the extent (by value, else by magnitude); NaN and infinities are skipped.
  template <bool kSigned>
  void extent(float v) {
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) {
      ++skipped;
      return;
    }
    const float b = kSigned ? v : std::fabs(v);
    lo = std::min(lo, b);
    hi = std::max(hi, b);
    negative = negative || v < 0.0f;
  }
};

#if defined(__x86_64__)
// The slots of floats p[0..n) (n a multiple of 16) into out, offset to copy k % kCopies by
// copy_stride, each lane's zeros into its sink.
// kSigned: by value, else by magnitude; kExtent: the extent too.
//
// The quotient is found in single precision, |v| times the rounded reciprocal of the width, within
// a relative 2^-22.9 of the exact one; both ends of a band of a relative 2^-20 around it truncate to
// the same bin unless the exact quotient lies within that band of a bin edge, and only such a value
// (a few in ten thousand at most) is binned again by the double division.
template <bool kSigned, bool kExtent>
__attribute__((target("avx2"))) void scan_avx2(const float* p, std::size_t n, const Slots& s, std::uint32_t sink,
                                               std::uint32_t copy_stride, std::uint32_t* out, Tally& t) {
  const int cs = int(copy_stride);
  const __m256i offsets = _mm256_setr_epi32(0, cs, 2 * cs, 3 * cs, 0, cs, 2 * cs, 3 * cs);
  const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
  const __m256i largest = _mm256_set1_epi32(0x7f7fffff);  // the greatest finite float's bits
  const __m256 reciprocal = _mm256_set1_ps(s.reciprocal);
  const __m256 down = _mm256_set1_ps(1.0f - 0x1p-20f), up = _mm256_set1_ps(1.0f + 0x1p-20f);
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const __m256i last_pos = _mm256_set1_epi32(int(s.last_bins[0])), last_neg = _mm256_set1_epi32(int(s.last_bins[1]));
  const __m256i len_pos = _mm256_set1_epi32(int(s.lens[0])), len_neg = _mm256_set1_epi32(int(s.lens[1]));
  const __m256i base_pos = _mm256_set1_epi32(int(s.bases[0])), base_neg = _mm256_set1_epi32(int(s.bases[1]));
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i sinks = _mm256_add_epi32(_mm256_set1_epi32(int(sink)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  __m256i top_pos = _mm256_setzero_si256(), top_neg = _mm256_setzero_si256();
  __m256i zeros = _mm256_setzero_si256(), skips = _mm256_setzero_si256(), signs = _mm256_setzero_si256();
  __m256 lo = inf, hi = _mm256_sub_ps(_mm256_setzero_ps(), inf);
  for (std::size_t k = 0; k < n; k += 8) {
    _mm_prefetch(reinterpret_cast<const char*>(p + k) + kAhead, _MM_HINT_T0);
    const __m256i bits = _mm256_castps_si256(_mm256_loadu_ps(p + k));
    const __m256i abits = _mm256_and_si256(bits, magnitude);
    const __m256i zero = _mm256_cmpeq_epi32(abits, _mm256_setzero_si256());
    const __m256i skipped = _mm256_cmpgt_epi32(abits, largest);
    const __m256 a = _mm256_castsi256_ps(abits);
    const __m256 q = _mm256_mul_ps(a, reciprocal);
    // Quotients from 2^31 on (and NaN) truncate to 0x80000000, which the unsigned minimum takes to
    // the last bin.
    const __m256i below = _mm256_cvttps_epi32(_mm256_mul_ps(q, down));
    const __m256i above = _mm256_cvttps_epi32(_mm256_mul_ps(q, up));
    __m256i neg = _mm256_setzero_si256();
    __m256i last = last_pos, len = len_pos, base = base_pos;
    if constexpr (kSigned) {
      neg = _mm256_srai_epi32(bits, 31);
      last = _mm256_blendv_epi8(last_pos, last_neg, neg);
      len = _mm256_blendv_epi8(len_pos, len_neg, neg);
      base = _mm256_blendv_epi8(base_pos, base_neg, neg);
    }
    const __m256i i = _mm256_min_epu32(below, last);
    const __m256i special = _mm256_or_si256(zero, skipped);
    const __m256i sure = _mm256_or_si256(_mm256_cmpeq_epi32(i, _mm256_min_epu32(above, last)), special);
    const __m256i inside = _mm256_andnot_si256(skipped, _mm256_cmpgt_epi32(len, i));
    const __m256i slot = _mm256_andnot_si256(zero, _mm256_blendv_epi8(one, _mm256_add_epi32(base, i), inside));
    if constexpr (kSigned) {
      top_neg = _mm256_max_epu32(top_neg, _mm256_and_si256(slot, neg));
      top_pos = _mm256_max_epu32(top_pos, _mm256_andnot_si256(neg, slot));
    } else {
      top_pos = _mm256_max_epu32(top_pos, slot);
    }
    zeros = _mm256_sub_epi32(zeros, zero);  // a true lane is all ones: -1
    if constexpr (kExtent) {
      const __m256 b = kSigned ? _mm256_castsi256_ps(bits) : a;
      lo = _mm256_min_ps(lo, _mm256_blendv_ps(b, inf, _mm256_castsi256_ps(skipped)));
      hi = _mm256_max_ps(hi, _mm256_blendv_ps(b, _mm256_sub_ps(_mm256_setzero_ps(), inf), _mm256_castsi256_ps(skipped)));
      skips = _mm256_sub_epi32(skips, skipped);
      signs = _mm256_or_si256(signs, _mm256_andnot_si256(special, bits));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                        _mm256_blendv_epi8(_mm256_add_epi32(slot, offsets), sinks, zero));
    if (__builtin_expect(_mm256_movemask_ps(_mm256_castsi256_ps(sure)) != 0xff, 0)) {
      const int unsure = ~_mm256_movemask_ps(_mm256_castsi256_ps(sure)) & 0xff;
      for (int j = 0; j < 8; ++j) {
        if (!(unsure >> j & 1)) continue;
        const std::uint32_t exact = std::uint32_t(s.of<kSigned>(double(p[k + j])));
        out[k + j] = exact + std::uint32_t(j % kCopies) * copy_stride;
        t.note(exact, s.bases[1]);
      }
    }
  }
  alignas(32) std::uint32_t tp[8], tn[8], tz[8], ts[8];
  alignas(32) float tl[8], th[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(tp), top_pos);
  _mm256_store_si256(reinterpret_cast<__m256i*>(tn), top_neg);
  _mm256_store_si256(reinterpret_cast<__m256i*>(tz), zeros);
  _mm256_store_si256(reinterpret_cast<__m256i*>(ts), skips);
  _mm256_store_ps(tl, lo);
  _mm256_store_ps(th, hi);
  for (int j = 0; j < 8; ++j) {
    t.max_pos = std::max(t.max_pos, tp[j]);
    t.max_neg = std::max(t.max_neg, tn[j]);
    t.zeros += tz[j];
    if constexpr (kExtent) {
      t.skipped += ts[j];
      t.lo = std::min(t.lo, tl[j]);
      t.hi = std::max(t.hi, th[j]);
    }
  }
  if constexpr (kExtent) t.negative = t.negative || _mm256_movemask_ps(_mm256_castsi256_ps(signs)) != 0;
}

NPU_AVX512_BEGIN
// The same with AVX-512 on sixteen floats at a time, masks in place of the blends.
template <bool kSigned, bool kExtent>
__attribute__((target("avx512f,avx512dq"))) void scan_avx512(const float* p, std::size_t n, const Slots& s,
                                                             std::uint32_t sink, std::uint32_t copy_stride,
                                                             std::uint32_t* out, Tally& t) {
  const int cs = int(copy_stride);
  const __m512i offsets =
      _mm512_setr_epi32(0, cs, 2 * cs, 3 * cs, 0, cs, 2 * cs, 3 * cs, 0, cs, 2 * cs, 3 * cs, 0, cs, 2 * cs, 3 * cs);
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  const __m512i largest = _mm512_set1_epi32(0x7f7fffff);
  const __m512 reciprocal = _mm512_set1_ps(s.reciprocal);
  const __m512 down = _mm512_set1_ps(1.0f - 0x1p-20f), up = _mm512_set1_ps(1.0f + 0x1p-20f);
  const __m512i last_pos = _mm512_set1_epi32(int(s.last_bins[0])), last_neg = _mm512_set1_epi32(int(s.last_bins[1]));
  const __m512i len_pos = _mm512_set1_epi32(int(s.lens[0])), len_neg = _mm512_set1_epi32(int(s.lens[1]));
  const __m512i base_pos = _mm512_set1_epi32(int(s.bases[0])), base_neg = _mm512_set1_epi32(int(s.bases[1]));
  const __m512i one = _mm512_set1_epi32(1);
  // Sixteen lanes share the eight sinks.
  const __m512i sinks = _mm512_add_epi32(_mm512_set1_epi32(int(sink)),
                                         _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7));
  __m512i top_pos = _mm512_setzero_si512(), top_neg = _mm512_setzero_si512();
  __m512 lo = _mm512_set1_ps(std::numeric_limits<float>::infinity());
  __m512 hi = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  std::uint64_t zeros = 0, skips = 0;
  __mmask16 signs = 0;
  for (std::size_t k = 0; k < n; k += 16) {
    // The values come from another core's caches or memory: asked for ahead of the hardware's
    // own prefetching, which starts only once a stream is under way.
    _mm_prefetch(reinterpret_cast<const char*>(p + k) + kAhead, _MM_HINT_T0);
    const __m512i bits = _mm512_loadu_si512(p + k);
    const __m512i abits = _mm512_and_si512(bits, magnitude);
    const __mmask16 zero = _mm512_cmpeq_epi32_mask(abits, _mm512_setzero_si512());
    const __mmask16 skipped = _mm512_cmpgt_epi32_mask(abits, largest);
    const __m512 a = _mm512_castsi512_ps(abits);
    const __m512 q = _mm512_mul_ps(a, reciprocal);
    const __m512i below = _mm512_cvttps_epi32(_mm512_mul_ps(q, down));
    const __m512i above = _mm512_cvttps_epi32(_mm512_mul_ps(q, up));
    __mmask16 neg = 0;
    __m512i last = last_pos, len = len_pos, base = base_pos;
    if constexpr (kSigned) {
      neg = _mm512_movepi32_mask(bits);
      last = _mm512_mask_mov_epi32(last_pos, neg, last_neg);
      len = _mm512_mask_mov_epi32(len_pos, neg, len_neg);
      base = _mm512_mask_mov_epi32(base_pos, neg, base_neg);
    }
    const __m512i i = _mm512_min_epu32(below, last);
    const __mmask16 special = zero | skipped;
    const __mmask16 sure = _mm512_cmpeq_epi32_mask(i, _mm512_min_epu32(above, last)) | special;
    const __mmask16 inside = _mm512_cmpgt_epi32_mask(len, i) & ~skipped;
    const __m512i slot = _mm512_maskz_mov_epi32(~zero, _mm512_mask_add_epi32(one, inside, base, i));
    if constexpr (kSigned) {
      top_neg = _mm512_mask_max_epu32(top_neg, neg, top_neg, slot);
      top_pos = _mm512_mask_max_epu32(top_pos, ~neg, top_pos, slot);
    } else {
      top_pos = _mm512_max_epu32(top_pos, slot);
    }
    zeros += unsigned(__builtin_popcount(zero));
    if constexpr (kExtent) {
      const __m512 b = kSigned ? _mm512_castsi512_ps(bits) : a;
      lo = _mm512_mask_min_ps(lo, ~skipped, lo, b);
      hi = _mm512_mask_max_ps(hi, ~skipped, hi, b);
      skips += unsigned(__builtin_popcount(skipped));
      signs |= __mmask16(_mm512_movepi32_mask(bits) & ~special);
    }
    _mm512_storeu_si512(out + k, _mm512_mask_mov_epi32(_mm512_add_epi32(slot, offsets), zero, sinks));
    if (__builtin_expect(sure != 0xffff, 0)) {
      const unsigned unsure = ~unsigned(sure) & 0xffff;
      for (int j = 0; j < 16; ++j) {
        if (!(unsure >> j & 1)) continue;
        const std::uint32_t exact = std::uint32_t(s.of<kSigned>(double(p[k + j])));
        out[k + j] = exact + std::uint32_t(j % kCopies) * copy_stride;
        t.note(exact, s.bases[1]);
      }
    }
  }
  t.max_pos = std::max(t.max_pos, std::uint32_t(_mm512_reduce_max_epu32(top_pos)));
  t.max_neg = std::max(t.max_neg, std::uint32_t(_mm512_reduce_max_epu32(top_neg)));
  t.zeros += zeros;
  if constexpr (kExtent) {
    t.skipped += skips;
    t.lo = std::min(t.lo, _mm512_reduce_min_ps(lo));
    t.hi = std::max(t.hi, _mm512_reduce_max_ps(hi));
    t.negative = t.negative || signs != 0;
  }
}
NPU_AVX512_END
#endif

// The vectorised counting of one part of a batch (at most kChunk values) into the thread's
// counters: count() scans, then read_out() hands the sums of the touched slots over and leaves the
// counters all zero again.
class VectorCount {
 public:
  explicit VectorCount(const Slots& s) : s_(s) { scratch().fit(s.count); }

  template <bool kSigned, bool kExtent>
  void count(std::span<const float> values) {
    Scratch& sc = scratch();
    std::uint32_t* counters = sc.counters.data();
    const std::uint32_t sink = std::uint32_t(kCopies * sc.stride);
    n_ = values.size();
    // A small part is read back slot by slot from its list of slots, so it keeps to one copy; so
    // does a part of few values per slot, where the copies' sums would cost more than they save.
    copies_ = n_ <= kBlock || n_ < 4 * s_.count ? 1 : kCopies;
    const std::uint32_t copy_stride = copies_ == 1 ? 0 : std::uint32_t(sc.stride);
    const std::size_t whole = n_ & ~std::size_t{15};
#if defined(__x86_64__)
    for (std::size_t b = 0; b < whole; b += kBlock) {
      const std::size_t m = std::min(kBlock, whole - b);
      if (s_.isa == Isa::Avx512) {
        scan_avx512<kSigned, kExtent>(values.data() + b, m, s_, sink, copy_stride, slots_, tally);
      } else {
        scan_avx2<kSigned, kExtent>(values.data() + b, m, s_, sink, copy_stride, slots_, tally);
      }
#pragma GCC unroll 8
      for (std::size_t k = 0; k < m; ++k) ++counters[slots_[k]];
    }
#endif
    for (std::size_t k = whole; k < n_; ++k) {
      const float v = values[k];
      const std::uint32_t slot = std::uint32_t(s_.of<kSigned>(double(v)));
      ++counters[slot];
      slots_[k % kBlock] = slot;
      tally.note(slot, s_.bases[1]);
      if constexpr (kExtent) tally.extent<kSigned>(v);
    }
  }

  // The batch's extent; only for a count with kExtent.
  Extent extent() const {
    Extent x;
    x.finite = n_ - tally.skipped;
    if (x.finite == 0) return x;
    x.saw_negative = tally.negative;
    x.vmin = tally.lo;
    x.vmax = tally.hi;
    return x;
  }

  // add(first slot, sums, length) for runs of slots: zeros, skipped and the positive side up to its
  // greatest touched slot, then the negative side likewise; a small part's slots one by one.
  template <class Add>
  void read_out(Add&& add) {
    Scratch& sc = scratch();
    std::uint32_t* counters = sc.counters.data();
    if (n_ <= kBlock) {
      // A small part: its slots are all still at hand, and only they are read back.
      // The zeros of the vector lanes join slot 0's counter first.
      counters[0] += std::uint32_t(tally.zeros);
      tally.zeros = 0;
      if (counters[0] != 0) slots_[n_++] = 0;
      for (std::size_t k = 0; k < n_; ++k) {
        const std::uint32_t slot = slots_[k];
        if (slot >= s_.count) continue;  // a sink
        const std::uint64_t c = counters[slot];
        if (c == 0) continue;
        counters[slot] = 0;
        try {
          add(std::size_t(slot), &c, 1);
        } catch (...) {
          // The thread's counters stay all zero for its next batch.
          for (std::size_t r = k + 1; r < n_; ++r) {
            if (slots_[r] < s_.count) counters[slots_[r]] = 0;
          }
          throw;
        }
      }
      return;
    }
    std::uint64_t* sums = sc.sums.data();
    auto run = [&](std::size_t first, std::size_t end) {
      if (first >= end) return;
      const std::size_t st = sc.stride;
      const std::uint32_t *c0 = counters, *c1 = c0 + st, *c2 = c1 + st, *c3 = c2 + st;
      static_assert(kCopies == 4);
      if (copies_ == 1) {
        for (std::size_t j = first; j < end; ++j) sums[j] = c0[j];
      } else {
        for (std::size_t j = first; j < end; ++j) {
          sums[j] = std::uint64_t(c0[j]) + std::uint64_t(c1[j]) + std::uint64_t(c2[j]) + std::uint64_t(c3[j]);
        }
      }
      for (std::size_t c = 0; c < copies_; ++c) {
        std::memset(counters + c * st + first, 0, (end - first) * sizeof(std::uint32_t));
      }
      if (first == 0) sums[0] += tally.zeros;
      add(first, sums + first, end - first);
    };
    const std::size_t neg_end = tally.max_neg >= s_.bases[1] ? std::size_t(tally.max_neg) + 1 : 0;
    try {
      run(0, std::max<std::size_t>(std::size_t(tally.max_pos) + 1, 2));
    } catch (...) {
      // The negative side's counters are cleared all the same for the thread's next batch.
      for (std::size_t c = 0; c < copies_ && s_.bases[1] < neg_end; ++c) {
        std::memset(counters + c * sc.stride + s_.bases[1], 0, (neg_end - s_.bases[1]) * sizeof(std::uint32_t));
      }
      throw;
    }
    run(s_.bases[1], neg_end);
  }

  // Adds a large part's counts into the sides straight from the copies and clears them, unless a
  // bin might pass 2^64 (one at 2^63 or beyond): then nothing changes and false is returned.
  bool add_directly(std::vector<std::uint64_t>& neg, std::vector<std::uint64_t>& pos, std::uint64_t& zero) {
    if (n_ <= kBlock) return false;
    Scratch& sc = scratch();
    const std::size_t st = sc.stride;
    std::uint32_t* c0 = sc.counters.data();
    const std::uint32_t *c1 = c0 + st, *c2 = c1 + st, *c3 = c2 + st;
    static_assert(kCopies == 4);
    auto count_of = [&](std::size_t j) {
      return std::uint64_t(c0[j]) + std::uint64_t(c1[j]) + std::uint64_t(c2[j]) + std::uint64_t(c3[j]);
    };
    const std::size_t pos_end = std::max<std::size_t>(std::size_t(tally.max_pos) + 1, 2);
    const std::size_t neg_begin = s_.bases[1];
    const std::size_t neg_end = tally.max_neg >= neg_begin ? std::size_t(tally.max_neg) + 1 : neg_begin;
    // A count stays below 2^34: a bin below 2^63 cannot pass 2^64.
    std::uint64_t seen = zero;
    for (std::size_t j = 2; j < pos_end; ++j) seen |= pos[j - 2];
    for (std::size_t j = neg_begin; j < neg_end; ++j) seen |= neg[j - neg_begin];
    if (seen >> 63) return false;
    if (copies_ == 1) {
      zero += c0[0] + tally.zeros;
      for (std::size_t j = 2; j < pos_end; ++j) pos[j - 2] += c0[j];
      for (std::size_t j = neg_begin; j < neg_end; ++j) neg[j - neg_begin] += c0[j];
    } else {
      zero += count_of(0) + tally.zeros;
      for (std::size_t j = 2; j < pos_end; ++j) pos[j - 2] += count_of(j);
      for (std::size_t j = neg_begin; j < neg_end; ++j) neg[j - neg_begin] += count_of(j);
    }
    for (std::size_t c = 0; c < copies_; ++c) {
      std::memset(c0 + c * st, 0, pos_end * sizeof(std::uint32_t));
      std::memset(c0 + c * st + neg_begin, 0, (neg_end - neg_begin) * sizeof(std::uint32_t));
    }
    tally.zeros = 0;
    return true;
  }

  Tally tally;

 private:
  static Scratch& scratch() {
    thread_local Scratch s;
    return s;
  }

  const Slots& s_;
  std::size_t n_ = 0;
  std::size_t copies_ = 1;
  alignas(32) std::uint32_t slots_[kBlock + 1];  // one more for slot 0 at the read-out
};

void prefetch(const std::vector<std::uint64_t>& bins) {
  const char* p = reinterpret_cast<const char*>(bins.data());
  for (std::size_t b = 0; b < bins.size() * sizeof(std::uint64_t); b += 64) __builtin_prefetch(p + b, 1, 2);
}

#if defined(__x86_64__)
// The direct counting: a part's values go straight into the sides' 64-bit bins, without 32-bit
// counters to read back. The values become two lists of bin indices, one per side (zeros counted
// apart, values dropped or skipped left out), which are counted once the part is known to lie in
// range; on these batches that cost less than counters read back over every bin touched (the
// feature maps' neighbouring values seldom share a bin, so copies of the counters gained nothing),
// and a part found out of range costs one scan.
struct Codes {
  std::uint32_t* pos;
  std::uint32_t* neg;
  std::size_t npos = 0, nneg = 0;
  std::uint64_t zeros = 0;

  // This thread's lists, room for a part of kChunk values and a vector beyond.
  static Codes of_thread() {
    thread_local std::vector<std::uint32_t> pos(kChunk + 16), neg(kChunk + 16);
    return Codes{pos.data(), neg.data()};
  }

  // Files one value by its slot in the layout of Slots.
  void add_slot(std::uint64_t slot, const Slots& s) {
    if (slot == 0) {
      ++zeros;
    } else if (slot >= s.bases[1]) {
      neg[nneg++] = std::uint32_t(slot - s.bases[1]);
    } else if (slot >= 2) {
      pos[npos++] = std::uint32_t(slot - 2);
    }
  }
};

NPU_AVX512_BEGIN
// The codes of floats p[0..n) (n a multiple of 16, at most kChunk) into c; with kExtent the extent
// into t. The bin is found as scan_avx512 finds it, values near a bin edge by the double division.
template <bool kSigned, bool kExtent>
__attribute__((target("avx512f,avx512dq"))) void codes_avx512(const float* p, std::size_t n, const Slots& s,
                                                              Codes& c, Tally& t) {
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  const __m512i largest = _mm512_set1_epi32(0x7f7fffff);
  const __m512 reciprocal = _mm512_set1_ps(s.reciprocal);
  const __m512 down = _mm512_set1_ps(1.0f - 0x1p-20f), up = _mm512_set1_ps(1.0f + 0x1p-20f);
  const __m512i last_pos = _mm512_set1_epi32(int(s.last_bins[0])), last_neg = _mm512_set1_epi32(int(s.last_bins[1]));
  const __m512i len_pos = _mm512_set1_epi32(int(s.lens[0])), len_neg = _mm512_set1_epi32(int(s.lens[1]));
  const __m512i one = _mm512_set1_epi32(1);
  __m512 lo = _mm512_set1_ps(std::numeric_limits<float>::infinity());
  __m512 hi = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  // Per-lane counts and flags stay in vector and mask registers until the end: moved to general
  // registers value by value they cost more than the binning.
  __m512i zeros = _mm512_setzero_si512(), skips = _mm512_setzero_si512();
  __mmask16 signs = 0;
  std::uint32_t* pos = c.pos + c.npos;
  std::uint32_t* neg = c.neg + c.nneg;
  for (std::size_t k = 0; k < n; k += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(p + k) + kAhead, _MM_HINT_T0);
    const __m512i bits = _mm512_loadu_si512(p + k);
    const __m512i abits = _mm512_and_si512(bits, magnitude);
    const __mmask16 zero = _mm512_testn_epi32_mask(abits, abits);
    const __mmask16 skipped = _mm512_cmpgt_epi32_mask(abits, largest);
    const __mmask16 special = _kor_mask16(zero, skipped);
    const __m512 a = _mm512_castsi512_ps(abits);
    const __m512 q = _mm512_mul_ps(a, reciprocal);
    const __m512i below = _mm512_cvttps_epi32(_mm512_mul_ps(q, down));
    const __m512i above = _mm512_cvttps_epi32(_mm512_mul_ps(q, up));
    __mmask16 negative = 0;
    __m512i last = last_pos, len = len_pos;
    if constexpr (kSigned) {
      negative = _mm512_movepi32_mask(bits);
      last = _mm512_mask_mov_epi32(last_pos, negative, last_neg);
      len = _mm512_mask_mov_epi32(len_pos, negative, len_neg);
    }
    const __m512i i = _mm512_min_epu32(below, last);
    const __mmask16 agree = _mm512_cmpeq_epi32_mask(i, _mm512_min_epu32(above, last));
    // Lanes counted here: binned surely, inside the receiving side, neither zero nor skipped.
    const __mmask16 counted = _mm512_mask_cmpgt_epu32_mask(_kandn_mask16(special, agree), len, i);
    zeros = _mm512_mask_add_epi32(zeros, zero, zeros, one);
    if constexpr (kExtent) {
      const __m512 b = kSigned ? _mm512_castsi512_ps(bits) : a;
      const __mmask16 finite = _knot_mask16(skipped);
      lo = _mm512_mask_min_ps(lo, finite, lo, b);
      hi = _mm512_mask_max_ps(hi, finite, hi, b);
      skips = _mm512_mask_add_epi32(skips, skipped, skips, one);
      signs = _kor_mask16(signs, _kandn_mask16(special, _mm512_movepi32_mask(bits)));
    }
    // Compressed in registers: a compressing store to memory is slow on some processors.
    const __mmask16 to_pos = kSigned ? _kandn_mask16(negative, counted) : counted;
    _mm512_storeu_si512(pos, _mm512_maskz_compress_epi32(to_pos, i));
    pos += __builtin_popcount(_cvtmask16_u32(to_pos));
    if constexpr (kSigned) {
      const __mmask16 to_neg = _kand_mask16(negative, counted);
      _mm512_storeu_si512(neg, _mm512_maskz_compress_epi32(to_neg, i));
      neg += __builtin_popcount(_cvtmask16_u32(to_neg));
    }
    if (__builtin_expect(!_kortestc_mask16_u8(agree, special), 0)) {
      c.npos = std::size_t(pos - c.pos);
      c.nneg = std::size_t(neg - c.neg);
      const unsigned unsure = ~_cvtmask16_u32(_kor_mask16(agree, special)) & 0xffff;
      for (int j = 0; j < 16; ++j) {
        if (unsure >> j & 1) c.add_slot(s.of<kSigned>(double(p[k + j])), s);
      }
      pos = c.pos + c.npos;
      neg = c.neg + c.nneg;
    }
  }
  c.npos = std::size_t(pos - c.pos);
  c.nneg = std::size_t(neg - c.neg);
  c.zeros += std::uint32_t(_mm512_reduce_add_epi32(zeros));
  if constexpr (kExtent) {
    t.skipped += std::uint32_t(_mm512_reduce_add_epi32(skips));
    t.lo = std::min(t.lo, _mm512_reduce_min_ps(lo));
    t.hi = std::max(t.hi, _mm512_reduce_max_ps(hi));
    t.negative = t.negative || signs != 0;
  }
}

// Whether any of the bins is 2^63 or more, 64 bytes at a time.
__attribute__((target("avx512f"))) bool any_near_limit(const std::uint64_t* bins, std::size_t n) {
  __m512i seen = _mm512_setzero_si512();
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) seen = _mm512_or_si512(seen, _mm512_loadu_si512(bins + k));
  std::uint64_t rest = 0;
  for (; k < n; ++k) rest |= bins[k];
  return ((std::uint64_t(_mm512_reduce_or_epi64(seen)) | rest) >> 63) != 0;
}
NPU_AVX512_END

enum class Direct { Added, OutOfRange, NearLimit };

// The codes of a part (its tail, not a multiple of 16, one by one).
template <bool kSigned, bool kExtent>
void part_codes(std::span<const float> part, const Slots& s, Codes& c, Tally& t) {
  const std::size_t whole = part.size() & ~std::size_t{15};
  codes_avx512<kSigned, kExtent>(part.data(), whole, s, c, t);
  for (std::size_t k = whole; k < part.size(); ++k) {
    const float v = part[k];
    c.add_slot(s.of<kSigned>(double(v)), s);
    if constexpr (kExtent) t.extent<kSigned>(v);
  }
}

// Counts a part (at most kChunk floats, Slots with the vectors of AVX-512) straight into the sides:
// its bin indices are listed first, then counted. With kExtent x receives the part's extent, and
// a part whose finite values reach beyond [lo, hi] is not counted (OutOfRange). Where a bin the
// part adds to might pass 2^64 (one at 2^63 or more) nothing is counted either (NearLimit): the
// counting with checked additions then takes over.
template <bool kSigned, bool kExtent>
Direct count_directly(std::span<const float> values, const Slots& s, double lo, double hi,
                      std::vector<std::uint64_t>& neg, std::vector<std::uint64_t>& pos, std::uint64_t& zero,
                      Extent* x) {
  Codes c = Codes::of_thread();
  Tally t;
  part_codes<kSigned, kExtent>(values, s, c, t);
  if constexpr (kExtent) {
    x->finite = values.size() - t.skipped;
    if (x->finite != 0) {
      x->saw_negative = t.negative;
      x->vmin = t.lo;
      x->vmax = t.hi;
      if (t.lo < lo || t.hi > hi) return Direct::OutOfRange;
    }
  }
  std::uint64_t* const pb = pos.data();
  std::uint64_t* const nb = neg.data();
  // A bin below 2^63 cannot pass 2^64 by the part's counts. Few values against many bins: only
  // the bins they touch are read.
  if (zero >> 63) return Direct::NearLimit;
  if (values.size() >= (pos.size() + neg.size()) / 8) {
    if (any_near_limit(pb, pos.size()) || any_near_limit(nb, neg.size())) return Direct::NearLimit;
  } else {
    std::uint64_t seen = 0;
    for (std::size_t k = 0; k < c.npos; ++k) seen |= pb[c.pos[k]];
    for (std::size_t k = 0; k < c.nneg; ++k) seen |= nb[c.neg[k]];
    if (seen >> 63) return Direct::NearLimit;
  }
#pragma GCC unroll 8
  for (std::size_t k = 0; k < c.npos; ++k) ++pb[c.pos[k]];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < c.nneg; ++k) ++nb[c.neg[k]];
  zero += c.zeros;
  return Direct::Added;
}
#endif

// Counts a part of a batch into c (all slots, added to), whichever way this machine does best.
template <class T, bool kSigned>
void count_part(std::span<const T> values, const Slots& s, std::uint64_t* c) {
  if constexpr (std::is_same_v<T, float>) {
    if (s.vector) {
      VectorCount count(s);
      count.count<kSigned, false>(values);
      count.read_out([&](std::size_t first, const std::uint64_t* sums, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j) c[first + j] += sums[j];
      });
      return;
    }
  }
  count_plainly<T, kSigned>(values, s, c);
}

// Adds the sums of slots [first, first + n) to the sides. An overflowing bin throws npu::Error
// after the run's bins before it were added.
void add_run(std::size_t first, const std::uint64_t* sums, std::size_t n, const Slots& s, std::vector<std::uint64_t>& neg,
             std::vector<std::uint64_t>& pos, std::uint64_t& zero) {
  std::size_t j = 0;
  for (; j < n && first + j < 2; ++j) {
    if (first + j == 0) zero = npu_utils::fail_checked::add(zero, sums[j]);
  }
  // A run of the zeros' slot alone (a small part's): no bin to find, not even one past a side.
  if (j == n) return;
  // A run lies on one side: the positive one below the negative side's first slot.
  const bool negative = first + j >= s.bases[1];
  std::uint64_t* bins = negative ? neg.data() + (first + j - s.bases[1]) : pos.data() + (first + j - 2);
  const std::uint64_t* from = sums + j;
  const std::size_t m = n - j;
  bool overflow = false;
  for (std::size_t k = 0; k < m; ++k) {
    const std::uint64_t r = bins[k] + from[k];
    overflow |= r < bins[k];
    bins[k] = r;
  }
  if (overflow) {
    // Back to the counts before the run, then the first overflowing bin's addition fails.
    for (std::size_t k = 0; k < m; ++k) bins[k] -= from[k];
    for (std::size_t k = 0; k < m; ++k) bins[k] = npu_utils::fail_checked::add(bins[k], from[k]);
  }
}

template <class T, bool kSigned>
void bin_values(std::span<const T> values, const Geometry& g, std::vector<std::uint64_t>& neg,
                std::vector<std::uint64_t>& pos, std::uint64_t& zero) {
  const Slots s(g, neg.size(), pos.size());
  const std::uint64_t pos_len = pos.size(), neg_len = neg.size();
  const std::size_t chunks = (values.size() + kChunk - 1) / kChunk;
  if constexpr (std::is_same_v<T, float>) {
#if defined(__x86_64__)
    if (chunks <= 1 && s.vector && s.isa == Isa::Avx512 &&
        count_directly<kSigned, false>(values, s, 0.0, 0.0, neg, pos, zero, nullptr) == Direct::Added) {
      return;
    }
#endif
    if (chunks <= 1 && s.vector) {
      // Straight into the sides, over the touched slots only.
      VectorCount count(s);
      count.count<kSigned, false>(values);
      if (!count.add_directly(neg, pos, zero)) {
        count.read_out([&](std::size_t first, const std::uint64_t* sums, std::size_t n) {
          add_run(first, sums, n, s, neg, pos, zero);
        });
      }
      return;
    }
  }
  std::vector<std::uint64_t> counts(s.count, 0);
  if (chunks <= 1) {
    count_part<T, kSigned>(values, s, counts.data());
  } else {
    bool counted = false;
    if constexpr (std::is_same_v<T, float>) {
      if (s.vector) {
        // Each chunk's touched slots join the counts under a lock: integer sums do not depend on
        // the order.
        std::mutex lock;
        npu_utils::parallel::parallel_for(chunks, 1, [&](std::size_t b, std::size_t e) {
          for (std::size_t k = b; k < e; ++k) {
            VectorCount count(s);
            count.count<kSigned, false>(values.subspan(k * kChunk, std::min(kChunk, values.size() - k * kChunk)));
            std::lock_guard<std::mutex> held(lock);
            count.read_out([&](std::size_t first, const std::uint64_t* sums, std::size_t n) {
              for (std::size_t j = 0; j < n; ++j) counts[first + j] += sums[j];
            });
          }
        });
        counted = true;
      }
    }
    if (!counted) {
      // Each chunk counts into its own array; the integer sums do not depend on the split.
      std::vector<std::uint64_t> parts(chunks * s.count, 0);
      npu_utils::parallel::parallel_for(chunks, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) {
          count_part<T, kSigned>(values.subspan(k * kChunk, std::min(kChunk, values.size() - k * kChunk)), s,
                                 parts.data() + k * s.count);
        }
      });
      for (std::size_t k = 0; k < chunks; ++k) {
        for (std::size_t j = 0; j < s.count; ++j) counts[j] += parts[k * s.count + j];
      }
    }
  }
  zero = npu_utils::fail_checked::add(zero, counts[0]);
  for (std::uint64_t k = 0; k < pos_len; ++k) pos[k] = npu_utils::fail_checked::add(pos[k], counts[2 + k]);
  for (std::uint64_t k = 0; k < neg_len; ++k) neg[k] = npu_utils::fail_checked::add(neg[k], counts[2 + pos_len + k]);
}

template <class T>
void bin_values(std::span<const T> values, bool is_signed, const Geometry& g, std::vector<std::uint64_t>& neg,
                std::vector<std::uint64_t>& pos, std::uint64_t& zero) {
  is_signed ? bin_values<T, true>(values, g, neg, pos, zero) : bin_values<T, false>(values, g, neg, pos, zero);
}

// The extent on 16-byte vectors with selects rather than branches, two vectors at a time, in the
// values' own type (a float widens to double exactly, so the extremes are the same); the lanes then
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

#if defined(__x86_64__)
NPU_AVX512_BEGIN
// The least and greatest float of p[0..n) by AVX-512, when that settles them as extent_in_lanes
// would: NaN is passed over by the minimum and maximum themselves; a batch with an infinity, or
// whose extreme is a zero while both -0 and +0 occur, is left to extent_in_lanes (none returned).
__attribute__((target("avx512f,avx512dq"))) std::optional<Extent> float_extent_avx512(const float* p, std::size_t n) {
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  const __m512i inf_bits = _mm512_set1_epi32(0x7f800000);
  const __m512i neg_zero = _mm512_set1_epi32(std::int32_t(0x80000000u));
  __m512 lo = _mm512_set1_ps(std::numeric_limits<float>::infinity());
  __m512 hi = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __mmask16 infinite = 0, pos_zero = 0, neg_zeros = 0, nan = 0;
  for (std::size_t k = 0; k < n; k += 16) {
    // The last vector loads only the values left.
    _mm_prefetch(reinterpret_cast<const char*>(p + k) + kAhead, _MM_HINT_T0);
    const __mmask16 lanes = n - k >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - k)) - 1);
    const __m512i bits = _mm512_maskz_loadu_epi32(lanes, p + k);
    const __m512 v = _mm512_castsi512_ps(bits);
    // With a NaN operand the minimum and maximum give their second one: the running value.
    lo = _mm512_mask_min_ps(lo, lanes, v, lo);
    hi = _mm512_mask_max_ps(hi, lanes, v, hi);
    const __m512i abits = _mm512_and_si512(bits, magnitude);
    infinite |= _mm512_mask_cmpeq_epi32_mask(lanes, abits, inf_bits);
    nan |= _mm512_mask_cmpgt_epi32_mask(lanes, abits, inf_bits);
    pos_zero |= _mm512_mask_cmpeq_epi32_mask(lanes, bits, _mm512_setzero_si512());
    neg_zeros |= _mm512_mask_cmpeq_epi32_mask(lanes, bits, neg_zero);
  }
  if (infinite != 0) return std::nullopt;
  Extent x;
  const float mn = _mm512_reduce_min_ps(lo), mx = _mm512_reduce_max_ps(hi);
  if (mn > mx) return x;  // only NaN
  if ((mn == 0.0f || mx == 0.0f) && pos_zero != 0 && neg_zeros != 0) return std::nullopt;
  // The one zero the batch has is the extreme where the extreme is a zero.
  const float zero = pos_zero != 0 ? 0.0f : -0.0f;
  x.vmin = mn == 0.0f ? zero : mn;
  x.vmax = mx == 0.0f ? zero : mx;
  x.saw_negative = mn < 0.0f;
  // The count is that of the finite values, as extent_in_lanes gives it, when some NaN is there.
  x.finite = n;
  if (nan != 0) {
    std::uint64_t nans = 0;
    for (std::size_t j = 0; j < n; ++j) nans += std::isnan(p[j]);
    x.finite = n - nans;
  }
  return x;
}
NPU_AVX512_END
#endif

#if defined(__x86_64__)
NPU_AVX512_BEGIN
// The extent of floats p[0..n) as extent_in_lanes finds it, sixteen at a time (the last vector
// loads only the values left).
template <bool kMagnitudes>
__attribute__((target("avx512f,avx512dq"))) Extent float_extent_of_avx512(const float* p, std::size_t n) {
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  const __m512i largest = _mm512_set1_epi32(0x7f7fffff);
  __m512 lo = _mm512_set1_ps(std::numeric_limits<float>::infinity());
  __m512 hi = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __m512i finite = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi32(1);
  __mmask16 negative = 0;
  for (std::size_t k = 0; k < n; k += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(p + k) + kAhead, _MM_HINT_T0);
    const __mmask16 lanes = n - k >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - k)) - 1);
    const __m512i bits = _mm512_maskz_loadu_epi32(lanes, p + k);
    const __m512i abits = _mm512_and_si512(bits, magnitude);
    const __mmask16 fin = _mm512_mask_cmple_epi32_mask(lanes, abits, largest);
    const __m512 b = _mm512_castsi512_ps(kMagnitudes ? abits : bits);
    lo = _mm512_mask_min_ps(lo, fin, lo, b);
    hi = _mm512_mask_max_ps(hi, fin, hi, b);
    finite = _mm512_mask_add_epi32(finite, fin, finite, one);
    // Finite, negative and not a zero.
    negative = _kor_mask16(negative, _mm512_mask_cmpgt_epi32_mask(_mm512_movepi32_mask(bits) & fin, abits,
                                                                  _mm512_setzero_si512()));
  }
  Extent x;
  x.finite = std::uint64_t(std::uint32_t(_mm512_reduce_add_epi32(finite)));
  if (x.finite == 0) return x;
  x.vmin = _mm512_reduce_min_ps(lo);
  x.vmax = _mm512_reduce_max_ps(hi);
  x.saw_negative = negative != 0;
  return x;
}
NPU_AVX512_END
#endif

template <class T>
Extent extent_of_part(std::span<const T> values, bool magnitudes) {
#if defined(__x86_64__)
  // A part holds at most kChunk values, so the lanes' counts fit.
  if constexpr (std::is_same_v<T, float>) {
    if (counting_isa() == Isa::Avx512) {
      return magnitudes ? float_extent_of_avx512<true>(values.data(), values.size())
                        : float_extent_of_avx512<false>(values.data(), values.size());
    }
  }
#endif
  return magnitudes ? extent_in_lanes<T, true>(values) : extent_in_lanes<T, false>(values);
}

void limit_vectors(BinningVectors limit) {
  const Isa most = limit == BinningVectors::Widest ? Isa::Avx512
                   : limit == BinningVectors::Avx2  ? Isa::Avx2
                                                    : Isa::Portable;
  g_limit.store(most, std::memory_order_relaxed);
}

}  // namespace

Geometry geometry_of(std::uint64_t bins, double min, double max) {
  const double lo = std::isnan(min) ? 0.0 : std::min(min, 0.0);
  const double hi = std::isnan(max) ? 0.0 : std::max(max, 0.0);
  if (lo == 0.0 && hi == 0.0) throw npu::Error("all the collected values are 0");
  Geometry g;
  g.width = (hi - lo) / double(bins);
  // A range of a few subnormals over many bins rounds the width to 0, which would size the sides
  // from an infinite quotient and stop a later merge's coarsening from ever growing the width.
  if (!(g.width > 0.0)) g.width = std::numeric_limits<double>::denorm_min();
  g.nneg = std::max<std::uint64_t>(to_u64(std::fabs(std::round(lo / g.width))), 1);
  g.npos = std::max<std::uint64_t>(bins > g.nneg ? bins - g.nneg : 0, 1);
  if (std::fabs(lo) > double(g.nneg) * g.width) ++g.nneg;
  if (hi > double(g.npos) * g.width) ++g.npos;
  return g;
}

void bin_batch(const BatchView& values, const Geometry& g, std::vector<std::uint64_t>& neg,
               std::vector<std::uint64_t>& pos, std::uint64_t& zero) {
  const bool is_signed = !values.magnitudes && values.any_negative;
  if (!values.f32.empty()) {
    bin_values(values.f32, is_signed, g, neg, pos, zero);
  } else {
    bin_values(values.f64, is_signed, g, neg, pos, zero);
  }
}

std::optional<Scanned> bin_within(std::span<const float> values, bool magnitudes, const Geometry& g, double lo,
                                  double hi, std::vector<std::uint64_t>& neg, std::vector<std::uint64_t>& pos,
                                  std::uint64_t& zero) {
  const Slots s(g, neg.size(), pos.size());
  if (!s.vector || values.size() > kChunk) return std::nullopt;
#if defined(__x86_64__)
  if (s.isa == Isa::Avx512) {
    Scanned out{};
    const Direct d = magnitudes ? count_directly<false, true>(values, s, lo, hi, neg, pos, zero, &out.extent)
                                : count_directly<true, true>(values, s, lo, hi, neg, pos, zero, &out.extent);
    if (d == Direct::Added) {
      out.added = out.extent.finite != 0;
      return out;
    }
    if (d == Direct::OutOfRange) return out;
  }
#endif
  // The bins are read back after the scan: asked into the cache beside it.
  prefetch(pos);
  prefetch(neg);
  VectorCount count(s);
  magnitudes ? count.count<false, true>(values) : count.count<true, true>(values);
  Scanned out{count.extent(), false};
  const Extent& x = out.extent;
  out.added = x.finite != 0 && x.vmin >= lo && x.vmax <= hi;
  if (out.added) {
    if (!count.add_directly(neg, pos, zero)) {
      count.read_out([&](std::size_t first, const std::uint64_t* sums, std::size_t n) {
        add_run(first, sums, n, s, neg, pos, zero);
      });
    }
  } else {
    count.read_out([](std::size_t, const std::uint64_t*, std::size_t) {});
  }
  return out;
}

// Large batches are ranged on the pool in chunks whose results combine in chunk order.
template <class T>
Extent extent_of(std::span<const T> values, bool magnitudes) {
  const std::size_t chunks = (values.size() + kChunk - 1) / kChunk;
  if (chunks <= 1) return extent_of_part(values, magnitudes);
  std::vector<Extent> parts(chunks);
  npu_utils::parallel::parallel_for(chunks, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      parts[k] = extent_of_part(values.subspan(k * kChunk, std::min(kChunk, values.size() - k * kChunk)), magnitudes);
    }
  });
  Extent all;
  for (const Extent& x : parts) {
    if (x.finite == 0) continue;
    all.saw_negative = all.saw_negative || x.saw_negative;
    all.vmin = all.finite == 0 ? x.vmin : std::min(all.vmin, x.vmin);
    all.vmax = all.finite == 0 ? x.vmax : std::max(all.vmax, x.vmax);
    all.finite += x.finite;
  }
  return all;
}

template <class T>
std::optional<MinMax> min_max(std::span<const T> values) {
  std::optional<Extent> fast;
#if defined(__x86_64__)
  if constexpr (std::is_same_v<T, float>) {
    if (counting_isa() == Isa::Avx512) fast = float_extent_avx512(values.data(), values.size());
  }
#endif
  const Extent x = fast ? *fast : extent_in_lanes<T, false>(values);
  if (x.finite == 0) return std::nullopt;
  return MinMax{x.vmin, x.vmax, x.saw_negative};
}

template Extent extent_of<float>(std::span<const float>, bool);
template Extent extent_of<double>(std::span<const double>, bool);
template std::optional<MinMax> min_max<float>(std::span<const float>);
template std::optional<MinMax> min_max<double>(std::span<const double>);

}  // namespace npu_quantizer::binning

namespace npu_quantizer {
void limit_binning_vectors(BinningVectors limit) { binning::limit_vectors(limit); }
}  // namespace npu_quantizer
