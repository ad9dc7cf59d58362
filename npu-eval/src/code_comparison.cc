// The 8-bit codes compared with float references, many comparisons side by side.
#include "npu_eval/figures.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "npu_utils/cpu_level.h"

namespace npu_eval {

namespace {

constexpr std::size_t kSide = 8;  // a multiple of 4

#if defined(__x86_64__)
// The four 4x4 blocks' rows turned to columns: out[j] holds element j of each of in[0..3].
__attribute__((target("avx2"))) inline void transpose4(const __m256d in[4], __m256d out[4]) {
  const __m256d a = _mm256_unpacklo_pd(in[0], in[1]), b = _mm256_unpackhi_pd(in[0], in[1]);
  const __m256d c = _mm256_unpacklo_pd(in[2], in[3]), d = _mm256_unpackhi_pd(in[2], in[3]);
  out[0] = _mm256_permute2f128_pd(a, c, 0x20);
  out[1] = _mm256_permute2f128_pd(b, d, 0x20);
  out[2] = _mm256_permute2f128_pd(a, c, 0x31);
  out[3] = _mm256_permute2f128_pd(b, d, 0x31);
}

// kSide comparisons of affine code values over their first n values (a multiple of 4): each
// element's error and squares computed four values of one comparison at a time, then the sums
// added with four comparisons side by side per register, one lane each, value after value: every sum is
// add_each's chain of additions (the same products, no fused ones, in the same order). The
// largest error per lane ignores NaN errors, whose noise sum is NaN (see compare_codes).
__attribute__((target("avx2"))) void add_side_by_side_affine_avx2(const std::array<const CodeComparison*, kSide>& in,
                                                          std::uint64_t n, std::array<Accuracy, kSide>& out) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m128i flip[kSide], offset[kSide];
  __m256d scale[kSide], largest[kSide];
  for (std::size_t k = 0; k < kSide; ++k) {
    const CodeValues& v = *in[k]->values;
    // An Int8 code c is (c ^ 0x80) - 128 as a byte read unsigned.
    flip[k] = _mm_set1_epi8(static_cast<char>(v.is_signed ? 0x80 : 0));
    offset[k] = _mm_set1_epi32(v.is_signed ? v.zero_point + 128 : v.zero_point);
    scale[k] = _mm256_set1_pd(v.scale);
    largest[k] = _mm256_setzero_pd();
  }
  // One register of sums per four comparisons.
  constexpr std::size_t kHalves = kSide / 4;
  __m256d signal[kHalves], noise[kHalves];
  for (std::size_t h = 0; h < kHalves; ++h) signal[h] = noise[h] = _mm256_setzero_pd();
  for (std::uint64_t i = 0; i < n; i += 4) {
    __m256d squares[kSide], errors[kSide];
    for (std::size_t k = 0; k < kSide; ++k) {
      const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(in[k]->reference) + i));
      std::int32_t four;
      std::memcpy(&four, in[k]->codes + i, sizeof four);
      const __m128i codes = _mm_sub_epi32(_mm_cvtepu8_epi32(_mm_xor_si128(_mm_cvtsi32_si128(four), flip[k])), offset[k]);
      const __m256d e = _mm256_sub_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(codes), scale[k]), r);
      squares[k] = _mm256_mul_pd(r, r);
      errors[k] = _mm256_mul_pd(e, e);
      largest[k] = _mm256_max_pd(_mm256_andnot_pd(sign, e), largest[k]);
    }
    for (std::size_t h = 0; h < kHalves; ++h) {
      __m256d s[4], e[4];
      transpose4(squares + 4 * h, s);
      transpose4(errors + 4 * h, e);
      for (std::size_t j = 0; j < 4; ++j) {
        signal[h] = _mm256_add_pd(signal[h], s[j]);
        noise[h] = _mm256_add_pd(noise[h], e[j]);
      }
    }
  }
  alignas(32) double signals[kSide], noises[kSide], maxima[4];
  for (std::size_t h = 0; h < kHalves; ++h) {
    _mm256_store_pd(signals + 4 * h, signal[h]);
    _mm256_store_pd(noises + 4 * h, noise[h]);
  }
  for (std::size_t k = 0; k < kSide; ++k) {
    _mm256_store_pd(maxima, largest[k]);
    double m = 0;
    for (double x : maxima) m = std::max(m, x);
    out[k] = Accuracy::of_sums(signals[k], noises[k], m, n);
  }
}
#endif

double reference_at(const CodeComparison& c, std::size_t i) {
  float v;
  std::memcpy(&v, c.reference + i * sizeof(float), sizeof(float));
  return static_cast<double>(v);
}

}  // namespace

// kSide at a time over their common length (the longest together), each then to its end alone:
// one sum is one chain of additions, and many chains run in the time of one.
void compare_codes(std::vector<CodeComparison>& pending) {
  std::sort(pending.begin(), pending.end(),
            [](const CodeComparison& a, const CodeComparison& b) { return a.count > b.count; });
  auto measured = [](const CodeComparison& c, std::size_t i) { return c.values->values[c.codes[i]]; };
#if defined(__x86_64__)
  const bool vector = npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2);
#else
  const bool vector = false;
#endif
  for (std::size_t g = 0; g < pending.size(); g += kSide) {
    const std::size_t size = std::min(kSide, pending.size() - g);
    std::array<Accuracy, kSide> ones{};  // merged per sample, as the outputs' figures are
    std::size_t done = 0;
    if (size == kSide) {
      done = pending[g + kSide - 1].count;
      bool affine = vector;
      for (std::size_t k = 0; k < kSide; ++k) affine = affine && pending[g + k].values->affine;
#if defined(__x86_64__)
      if (affine) {
        done -= done % 4;
        std::array<const CodeComparison*, kSide> group{};
        for (std::size_t k = 0; k < kSide; ++k) group[k] = &pending[g + k];
        add_side_by_side_affine_avx2(group, done, ones);
        for (std::size_t k = 0; k < kSide; ++k) {
          // A NaN error: the vector maxima passed over it, add_each's does not.
          if (std::isnan(ones[k].noise())) {
            const CodeComparison& c = pending[g + k];
            ones[k] = Accuracy{};
            ones[k].add_each(done, [&](std::size_t i) { return reference_at(c, i); },
                             [&](std::size_t i) { return measured(c, i); });
          }
        }
      }
#endif
      if (!affine) {
        // The group's pointers in locals, so that the loop reads no comparison record per value.
        std::array<const std::uint8_t*, kSide> codes{}, floats{};
        std::array<const double*, kSide> values{};
        for (std::size_t k = 0; k < kSide; ++k) {
          codes[k] = pending[g + k].codes;
          floats[k] = pending[g + k].reference;
          values[k] = pending[g + k].values->values.data();
        }
        std::array<Accuracy*, kSide> sets{};
        for (std::size_t k = 0; k < kSide; ++k) sets[k] = &ones[k];
        Accuracy::add_side_by_side<kSide>(
            sets, done,
            [&](std::size_t k, std::size_t i) {
              float v;
              std::memcpy(&v, floats[k] + i * sizeof(float), sizeof(float));
              return static_cast<double>(v);
            },
            [&](std::size_t k, std::size_t i) { return values[k][codes[k][i]]; });
      }
    }
    for (std::size_t k = 0; k < size; ++k) {
      const CodeComparison& c = pending[g + k];
      ones[k].add_each(
          c.count - done, [&](std::size_t i) { return reference_at(c, done + i); },
          [&](std::size_t i) { return measured(c, done + i); });
      c.into->merge(ones[k]);
    }
  }
  pending.clear();
}

}  // namespace npu_eval
