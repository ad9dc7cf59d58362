// The plane route's pair products in AVX-512 VNNI lanes: one vpdpwssd sums a pair's two 16-bit
// products into each 32-bit lane, the work of vpmaddwd and vpaddd, over 16 positions a vector.
#include "conv_plane_vnni.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <type_traits>

// g++ 12's unmasked AVX-512 lane shuffles take an undefined pass-through register, which
// -Wmaybe-uninitialized reports wherever they are inlined; every lane is defined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu_executor_common::kernels::detail {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {
namespace {

using u64 = std::uint64_t;
using i32 = std::int32_t;

#define NPU_PLANE_VNNI NPU_TARGET("avx512f,avx512bw,avx512vnni")

// Where pair q's row lies: rows[q] (Rows), x + 2 · offsets[t] + r · x_stride for q = t · per_tap
// + r (Shifted), or x + q · x_stride (Strided); or quad q's plane of words, x + offsets[t] + r ·
// x_stride words (Quads), whose sums start at `start`.
enum class Layout { Rows, Shifted, Strided, Quads };
struct PairRows {
  const std::int16_t* const* rows;
  const void* x;
  const u64* offsets;
  u64 taps, per_tap, x_stride, pairs;
  const i32* start;
};

// One pair's (or quad's) products into V vectors of 16 positions x 4 channels, the last vector's
// lanes past `last` not read (masked loads do not fault past them): 16-bit pairs by vpdpwssd, or
// unsigned by signed bytes by vpdpbusd.
template <int V, bool kMasked, bool kBytes>
NPU_PLANE_VNNI inline void pair_step(const void* xp, const i32* wq, __mmask16 last, __m512i (&c)[4 * V]) {
  const char* const at = static_cast<const char*>(xp);
  __m512i x[V];
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v)
    x[v] = kMasked && v + 1 == V ? _mm512_maskz_loadu_epi32(last, at + 64 * v) : _mm512_loadu_si512(at + 64 * v);
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const __m512i wv = _mm512_set1_epi32(wq[j]);
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v)
      c[j * V + v] = kBytes ? _mm512_dpbusd_epi32(c[j * V + v], x[v], wv) : _mm512_dpwssd_epi32(c[j * V + v], x[v], wv);
  }
}

// 16 · V positions from p on x 4 channels in 4 · V accumulators over every pair, the lanes past
// `last` of the last vector neither read nor stored. Four vectors take 16 accumulators: a
// broadcast weight word serves four products.
template <Layout kLayout, int V, bool kMasked>
NPU_PLANE_VNNI inline void pairs_run(const PairRows& a, u64 p, __mmask16 last, const i32* w, i32* acc, u64 acc_stride) {
  __m512i c[4 * V];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v)
      c[j * V + v] = kLayout == Layout::Quads ? _mm512_set1_epi32(a.start[j]) : _mm512_setzero_si512();
  if constexpr (kLayout == Layout::Shifted || kLayout == Layout::Quads) {
    // A tap's rows in pair values (two int16 a position) or words (one a position).
    using Value = std::conditional_t<kLayout == Layout::Quads, std::uint32_t, std::int16_t>;
    constexpr u64 kPer = kLayout == Layout::Quads ? 1 : 2;
    const i32* wq = w;
    for (u64 t = 0; t < a.taps; ++t) {
      const Value* row = static_cast<const Value*>(a.x) + kPer * (a.offsets[t] + p);
      for (u64 r = 0; r < a.per_tap; ++r, row += a.x_stride, wq += 4)
        pair_step<V, kMasked, kLayout == Layout::Quads>(row, wq, last, c);
    }
  } else if constexpr (kLayout == Layout::Strided) {
    const std::int16_t* row = static_cast<const std::int16_t*>(a.x) + 2 * p;
    for (u64 q = 0; q < a.pairs; ++q, row += a.x_stride) pair_step<V, kMasked, false>(row, w + 4 * q, last, c);
  } else {
    for (u64 q = 0; q < a.pairs; ++q) pair_step<V, kMasked, false>(a.rows[q] + 2 * p, w + 4 * q, last, c);
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    i32* const to = acc + static_cast<u64>(j) * acc_stride + p;
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      if (kMasked && v + 1 == V) _mm512_mask_storeu_epi32(to + 16 * v, last, c[j * V + v]);
      else _mm512_storeu_si512(to + 16 * v, c[j * V + v]);
    }
  }
}

// Runs of 64 positions, then one of the 8 to 56 left.
template <Layout kLayout>
NPU_PLANE_VNNI void pairs_block(const PairRows& a, u64 positions, const i32* w, i32* acc, u64 acc_stride) {
  u64 p = 0;
  for (; p + 64 <= positions; p += 64) pairs_run<kLayout, 4, false>(a, p, 0xFFFF, w, acc, acc_stride);
  if (p == positions) return;
  const u64 left = positions - p, tail = left % 16;
  const __mmask16 last = static_cast<__mmask16>(tail == 0 ? 0xFFFFu : (1u << tail) - 1);
  switch ((left + 15) / 16) {
    case 1: return pairs_run<kLayout, 1, true>(a, p, last, w, acc, acc_stride);
    case 2: return pairs_run<kLayout, 2, true>(a, p, last, w, acc, acc_stride);
    case 3: return pairs_run<kLayout, 3, true>(a, p, last, w, acc, acc_stride);
    default: return pairs_run<kLayout, 4, true>(a, p, last, w, acc, acc_stride);
  }
}

void rows_block_vnni(const std::int16_t* const* rows, u64 pairs, u64 positions, const i32* w, i32* acc, u64 acc_stride) {
  pairs_block<Layout::Rows>(PairRows{rows, nullptr, nullptr, 0, 0, 0, pairs, nullptr}, positions, w, acc, acc_stride);
}

void shifted_block_vnni(const std::int16_t* x, const u64* offsets, u64 taps, u64 per_tap, u64 x_stride, u64 positions,
                        const i32* w, i32* acc, u64 acc_stride) {
  pairs_block<Layout::Shifted>(PairRows{nullptr, x, offsets, taps, per_tap, x_stride, 0, nullptr}, positions, w, acc,
                               acc_stride);
}

void strided_block_vnni(const std::int16_t* x, u64 pairs, u64 x_stride, u64 positions, const i32* w, i32* acc,
                        u64 acc_stride) {
  pairs_block<Layout::Strided>(PairRows{nullptr, x, nullptr, 0, 0, x_stride, pairs, nullptr}, positions, w, acc,
                               acc_stride);
}

void quads_block_vnni(const std::uint32_t* x, const u64* offsets, u64 taps, u64 per_tap, u64 x_stride, u64 positions,
                      const i32* w, const i32* start, i32* acc, u64 acc_stride) {
  pairs_block<Layout::Quads>(PairRows{nullptr, x, offsets, taps, per_tap, x_stride, 0, start}, positions, w, acc,
                             acc_stride);
}

// 64 positions a step by byte and word unpacks within 128-bit lanes, then a transpose of the
// lanes; the last step ends the row (overlapping: the same words again).
NPU_TARGET("avx512f,avx512bw")
void quad_rows_avx512(const std::uint8_t* x, u64 hw, u64 len, std::uint32_t flip, std::uint32_t* dst) {
  const __m512i f = _mm512_set1_epi32(static_cast<int>(flip));
  for (u64 i0 = 0; i0 < len; i0 += 64) {
    const u64 i = std::min(i0, len - 64);
    const std::uint8_t* const a = x + i;
    const __m512i c0 = _mm512_loadu_si512(a), c1 = _mm512_loadu_si512(a + hw);
    const __m512i c2 = _mm512_loadu_si512(a + 2 * hw), c3 = _mm512_loadu_si512(a + 3 * hw);
    const __m512i lo01 = _mm512_unpacklo_epi8(c0, c1), hi01 = _mm512_unpackhi_epi8(c0, c1);
    const __m512i lo23 = _mm512_unpacklo_epi8(c2, c3), hi23 = _mm512_unpackhi_epi8(c2, c3);
    // Lane l of w<k> holds the words of positions 16 l + 4 k to 16 l + 4 k + 3.
    const __m512i w0 = _mm512_unpacklo_epi16(lo01, lo23), w1 = _mm512_unpackhi_epi16(lo01, lo23);
    const __m512i w2 = _mm512_unpacklo_epi16(hi01, hi23), w3 = _mm512_unpackhi_epi16(hi01, hi23);
    const __m512i t0 = _mm512_shuffle_i32x4(w0, w1, 0x44), t1 = _mm512_shuffle_i32x4(w2, w3, 0x44);
    const __m512i t2 = _mm512_shuffle_i32x4(w0, w1, 0xEE), t3 = _mm512_shuffle_i32x4(w2, w3, 0xEE);
    std::uint32_t* const to = dst + i;
    _mm512_storeu_si512(to, _mm512_xor_si512(_mm512_shuffle_i32x4(t0, t1, 0x88), f));
    _mm512_storeu_si512(to + 16, _mm512_xor_si512(_mm512_shuffle_i32x4(t0, t1, 0xDD), f));
    _mm512_storeu_si512(to + 32, _mm512_xor_si512(_mm512_shuffle_i32x4(t2, t3, 0x88), f));
    _mm512_storeu_si512(to + 48, _mm512_xor_si512(_mm512_shuffle_i32x4(t2, t3, 0xDD), f));
  }
}

NPU_TARGET("avx512f")
void position_quads_avx512(const std::uint8_t* x, u64 c, u64 len, std::uint32_t flip, std::uint32_t* dst, u64 stride) {
  const __m512i f = _mm512_set1_epi32(static_cast<int>(flip));
  for (u64 c0 = 0; c0 < c; c0 += 64) {
    std::uint32_t* const to = dst + c0 / 4 * stride;
    u64 p0 = 0;
    // 16 positions' 16 quads a step: a 16 x 16 transpose of words.
    for (; p0 + 16 <= len; p0 += 16) {
      __m512i r[16], t[16];
      for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(x + (p0 + i) * c + c0);
      // Each 128-bit lane L: t[2k] words 4L, 4L + 1 of rows 2k, 2k + 1 interleaved; t[2k + 1] 4L + 2, 4L + 3.
      for (int k = 0; k < 8; ++k)
        t[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]), t[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
      // r[4k + e], lane L: word 4L + e of rows 4k to 4k + 3.
      for (int k = 0; k < 4; ++k) {
        r[4 * k] = _mm512_unpacklo_epi64(t[4 * k], t[4 * k + 2]), r[4 * k + 1] = _mm512_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
        r[4 * k + 2] = _mm512_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
        r[4 * k + 3] = _mm512_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
      }
      for (int e = 0; e < 4; ++e) {
        const __m512i v = _mm512_shuffle_i32x4(r[e], r[4 + e], 0x88), w = _mm512_shuffle_i32x4(r[e], r[4 + e], 0xDD);
        const __m512i v2 = _mm512_shuffle_i32x4(r[8 + e], r[12 + e], 0x88), w2 = _mm512_shuffle_i32x4(r[8 + e], r[12 + e], 0xDD);
        // Quad 4L + e: lane L of the four, rows 0 to 15.
        _mm512_storeu_si512(to + e * stride + p0, _mm512_xor_si512(_mm512_shuffle_i32x4(v, v2, 0x88), f));
        _mm512_storeu_si512(to + (4 + e) * stride + p0, _mm512_xor_si512(_mm512_shuffle_i32x4(w, w2, 0x88), f));
        _mm512_storeu_si512(to + (8 + e) * stride + p0, _mm512_xor_si512(_mm512_shuffle_i32x4(v, v2, 0xDD), f));
        _mm512_storeu_si512(to + (12 + e) * stride + p0, _mm512_xor_si512(_mm512_shuffle_i32x4(w, w2, 0xDD), f));
      }
    }
    for (; p0 < len; ++p0)
      for (u64 q = 0; q < 16; ++q) {
        std::uint32_t word;
        std::memcpy(&word, x + p0 * c + c0 + 4 * q, 4);
        to[q * stride + p0] = word ^ flip;
      }
  }
}

#undef NPU_PLANE_VNNI

}  // namespace

constexpr PlaneVnniMembers kPlaneVnni{&rows_block_vnni,  &shifted_block_vnni, &strided_block_vnni,
                                      &quads_block_vnni, &quad_rows_avx512,   &position_quads_avx512};

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

#if defined(NPU_PORTABLE_INTRINSICS)
// This build is linked into a program as objects of their own, so that this registration runs.
[[maybe_unused]] const bool kPlaneVnniRegistered =
    (set_portable_plane_vnni_members(&portable_intrinsics::kPlaneVnni), true);
#else
namespace {
std::atomic<const PlaneVnniMembers*> g_portable_plane_vnni{nullptr};
}  // namespace

void set_portable_plane_vnni_members(const PlaneVnniMembers* members) { g_portable_plane_vnni.store(members); }

const PlaneVnniMembers* plane_vnni_members(npu_utils::CpuLevel level) {
  // NPU_CPU_LEVEL=simde-avx512: the portable second build's members, where linked, at every level
  // asked for (the process's level is then portable), as int8_members() gives its own.
  if (const std::optional<npu_utils::CpuLevel> emulated = npu_utils::portable_intrinsics_level())
    return *emulated == npu_utils::CpuLevel::Avx512 ? g_portable_plane_vnni.load() : nullptr;
#if NPU_VECTOR_MEMBERS
  if (std::min(level, npu_utils::cpu_level()) == npu_utils::CpuLevel::Avx512 && npu_utils::cpu_has_vnni())
    return &native::kPlaneVnni;
#endif
  return nullptr;
}
#endif

}  // namespace npu_executor_common::kernels::detail
