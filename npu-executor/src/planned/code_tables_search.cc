// The code tables' form searches (code_tables_search.h): the scalar references, and their AVX2
// members built natively for the library and over simde's portable intrinsics for the tests and
// fuzz replays (NPU_PORTABLE_INTRINSICS), as code_tables_avx512.cc is.
#include "code_tables_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "npu_utils/vector_intrinsics.h"

#if !defined(NPU_PORTABLE_INTRINSICS)
#include <optional>

#include "npu_utils/cpu_level.h"
#endif

namespace npu_executor_common::calculate::graph {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {
namespace {

// Four entries a round in 64-bit lanes; a · uf kept as a sum. A flip of the top bit moves every
// aligned run of four entries whole, in order.
NPU_TARGET("avx2") void linear_row_bounds_avx2(const std::int32_t* tr, std::uint8_t flip_full, std::int32_t lo,
                                               std::int32_t hi, int shift, std::int64_t a, std::int64_t none,
                                               std::int64_t& low, std::int64_t& high) {
  const __m128i by = _mm_cvtsi32_si128(shift);
  const __m256i low_end = _mm256_set1_epi64x(lo), high_end = _mm256_set1_epi64x(hi);
  const __m256i step = _mm256_set1_epi64x(4 * a), last = _mm256_set1_epi64x((std::int64_t{1} << shift) - 1);
  __m256i product = _mm256_set_epi64x(3 * a, 2 * a, a, 0);
  __m256i least = _mm256_set1_epi64x(-none), most = _mm256_set1_epi64x(none);
  for (std::size_t uf = 0; uf < 256; uf += 4) {
    const __m256i v = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tr + (uf ^ flip_full))));
    const __m256i at = _mm256_sub_epi64(_mm256_sll_epi64(v, by), product);
    const __m256i up = _mm256_add_epi64(at, last);
    const __m256i raise = _mm256_and_si256(_mm256_cmpgt_epi64(v, low_end), _mm256_cmpgt_epi64(at, least));
    const __m256i cut = _mm256_and_si256(_mm256_cmpgt_epi64(high_end, v), _mm256_cmpgt_epi64(most, up));
    least = _mm256_blendv_epi8(least, at, raise);
    most = _mm256_blendv_epi8(most, up, cut);
    product = _mm256_add_epi64(product, step);
  }
  alignas(32) std::int64_t l[4], m[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), least);
  _mm256_store_si256(reinterpret_cast<__m256i*>(m), most);
  low = std::max({l[0], l[1], l[2], l[3]});
  high = std::min({m[0], m[1], m[2], m[3]});
}

// The same products, roundings and quotients in lanes as one by one.
NPU_TARGET("avx2") void float_factor_misses_avx2(double ratio, std::int32_t from, double* miss) {
  const __m256d r = _mm256_set1_pd(ratio), sign = _mm256_set1_pd(-0.0), four = _mm256_set1_pd(4.0);
  __m256d k = _mm256_set_pd(from + 3.0, from + 2.0, from + 1.0, from);
  for (std::int32_t j = 0; j < kFactorChunk; j += 4) {
    const __m256d want = _mm256_mul_pd(k, r);
    const __m256d near = _mm256_round_pd(want, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm256_storeu_pd(miss + j, _mm256_div_pd(_mm256_andnot_pd(sign, _mm256_sub_pd(near, want)), k));
    k = _mm256_add_pd(k, four);
  }
}

// Four entries a round, the same sums and differences in lanes; max and min keep the bound held
// where the new one is NaN, as the reference's std::max and std::min do.
NPU_TARGET("avx2") void float_row_bounds_avx2(const std::int32_t* tr, const double* part_full, double other,
                                              std::int32_t lo, std::int32_t hi, double& c_min, double& c_max) {
  const __m256d half = _mm256_set1_pd(0.5), o = _mm256_set1_pd(other);
  const __m128i low_end = _mm_set1_epi32(lo), high_end = _mm_set1_epi32(hi);
  __m256d least = _mm256_set1_pd(c_min), most = _mm256_set1_pd(c_max);
  for (std::size_t k = 0; k < 256; k += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tr + k));
    const __m256d x = _mm256_cvtepi32_pd(v);
    const __m256d at = _mm256_add_pd(_mm256_loadu_pd(part_full + k), o);
    const __m256d above = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpgt_epi32(v, low_end)));
    const __m256d below = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmplt_epi32(v, high_end)));
    least = _mm256_blendv_pd(least, _mm256_max_pd(_mm256_sub_pd(_mm256_sub_pd(x, half), at), least), above);
    most = _mm256_blendv_pd(most, _mm256_min_pd(_mm256_sub_pd(_mm256_add_pd(x, half), at), most), below);
  }
  alignas(32) double l[4], m[4];
  _mm256_store_pd(l, least);
  _mm256_store_pd(m, most);
  for (int j = 0; j < 4; ++j) c_min = std::max(c_min, l[j]), c_max = std::min(c_max, m[j]);
}

}  // namespace

constexpr CodeTableSearchMembers kSearchMembers{&linear_row_bounds_avx2, &float_factor_misses_avx2,
                                                &float_row_bounds_avx2};

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

#if defined(NPU_PORTABLE_INTRINSICS)
// This build is linked into a program as objects of their own, so that this registration runs.
[[maybe_unused]] const bool kSearchMembersRegistered =
    (set_portable_code_table_search_members(&portable_intrinsics::kSearchMembers), true);
#else
namespace {

void linear_row_bounds_portable(const std::int32_t* tr, std::uint8_t flip_full, std::int32_t lo, std::int32_t hi,
                                int shift, std::int64_t a, std::int64_t none, std::int64_t& low, std::int64_t& high) {
  const std::int64_t unit = std::int64_t{1} << shift;
  low = -none, high = none;
  for (std::int64_t uf = 0; uf < 256; ++uf) {
    const std::int32_t v = tr[uf ^ flip_full];
    if (v > lo) low = std::max(low, std::int64_t{v} * unit - a * uf);
    if (v < hi) high = std::min(high, (std::int64_t{v} + 1) * unit - a * uf - 1);
  }
}

void float_factor_misses_portable(double ratio, std::int32_t from, double* miss) {
  for (std::int32_t j = 0; j < kFactorChunk; ++j) {
    const std::int32_t k = from + j;
    const double want = k * ratio, near = std::nearbyint(want);
    miss[j] = std::fabs(near - want) / k;
  }
}

void float_row_bounds_portable(const std::int32_t* tr, const double* part_full, double other, std::int32_t lo,
                               std::int32_t hi, double& c_min, double& c_max) {
  for (std::size_t k = 0; k < 256; ++k) {
    const double at = part_full[k] + other;
    if (tr[k] > lo) c_min = std::max(c_min, tr[k] - 0.5 - at);
    if (tr[k] < hi) c_max = std::min(c_max, tr[k] + 0.5 - at);
  }
}

constexpr CodeTableSearchMembers kReferences{&linear_row_bounds_portable, &float_factor_misses_portable,
                                             &float_row_bounds_portable};

std::atomic<const CodeTableSearchMembers*> g_portable_search{nullptr};

}  // namespace

const CodeTableSearchMembers& code_table_search_references() { return kReferences; }

void set_portable_code_table_search_members(const CodeTableSearchMembers* members) { g_portable_search.store(members); }

const CodeTableSearchMembers* code_table_search_avx2_members() {
  // NPU_CPU_LEVEL=simde-avx2 or simde-avx512: the portable second build's, where linked (the
  // process's level is then portable).
  if (npu_utils::portable_intrinsics_level()) return g_portable_search.load();
#if NPU_VECTOR_MEMBERS
  if (npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2)) return &native::kSearchMembers;
#endif
  return nullptr;
}

const CodeTableSearchMembers& code_table_search_members() {
  const CodeTableSearchMembers* avx2 = code_table_search_avx2_members();
  return avx2 ? *avx2 : kReferences;
}
#endif

}  // namespace npu_executor_common::calculate::graph
