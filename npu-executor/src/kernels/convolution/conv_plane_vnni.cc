// The plane route's pair products in AVX-512 VNNI lanes: one vpdpwssd sums a pair's two 16-bit
// products into each 32-bit lane, the work of vpmaddwd and vpaddd, over 16 positions a vector.
#include "conv_plane_vnni.h"

#include <algorithm>
#include <atomic>
#include <optional>

namespace npu_executor_common::kernels::detail {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {
namespace {

using u64 = std::uint64_t;
using i32 = std::int32_t;

#define NPU_PLANE_VNNI NPU_TARGET("avx512f,avx512bw,avx512vnni")

// V vectors of 16 positions x 4 channels in 4 · V accumulators over every pair, the last vector's
// lanes past `last` neither read nor stored (masked loads do not fault past them). Four vectors
// take 16 accumulators: a broadcast weight word serves four products. `each_pair(step)` calls
// step(q, row) for the pairs in order, row pair q's row at position 0.
template <int V, class EachPair>
NPU_PLANE_VNNI inline void pairs_run(EachPair each_pair, u64 p, __mmask16 last, const i32* w, i32* acc,
                                     u64 acc_stride) {
  __m512i c[4 * V];
  for (__m512i& v : c) v = _mm512_setzero_si512();
  each_pair([&](u64 q, const std::int16_t* row) NPU_PLANE_VNNI {
    const std::int16_t* const xp = row + 2 * p;
    __m512i x[V];
    for (int v = 0; v < V; ++v)
      x[v] = v + 1 < V ? _mm512_loadu_si512(xp + 32 * v) : _mm512_maskz_loadu_epi32(last, xp + 32 * v);
    for (int j = 0; j < 4; ++j) {
      const __m512i wv = _mm512_set1_epi32(w[4 * q + j]);
      for (int v = 0; v < V; ++v) c[j * V + v] = _mm512_dpwssd_epi32(c[j * V + v], x[v], wv);
    }
  });
  for (int j = 0; j < 4; ++j) {
    i32* const a = acc + static_cast<u64>(j) * acc_stride + p;
    for (int v = 0; v < V; ++v) {
      if (v + 1 < V) _mm512_storeu_si512(a + 16 * v, c[j * V + v]);
      else _mm512_mask_storeu_epi32(a + 16 * v, last, c[j * V + v]);
    }
  }
}

// Runs of 64 positions, then one of the 8 to 56 left.
template <class EachPair>
NPU_PLANE_VNNI inline void pairs_block(EachPair each_pair, u64 positions, const i32* w, i32* acc, u64 acc_stride) {
  u64 p = 0;
  for (; p + 64 <= positions; p += 64) pairs_run<4>(each_pair, p, 0xFFFF, w, acc, acc_stride);
  if (p == positions) return;
  const u64 left = positions - p, tail = left % 16;
  const __mmask16 last = static_cast<__mmask16>(tail == 0 ? 0xFFFFu : (1u << tail) - 1);
  switch ((left + 15) / 16) {
    case 1: return pairs_run<1>(each_pair, p, last, w, acc, acc_stride);
    case 2: return pairs_run<2>(each_pair, p, last, w, acc, acc_stride);
    case 3: return pairs_run<3>(each_pair, p, last, w, acc, acc_stride);
    default: return pairs_run<4>(each_pair, p, last, w, acc, acc_stride);
  }
}

NPU_PLANE_VNNI void rows_block_vnni(const std::int16_t* const* rows, u64 pairs, u64 positions, const i32* w, i32* acc,
                                    u64 acc_stride) {
  pairs_block(
      [&](auto&& step) NPU_PLANE_VNNI {
        for (u64 q = 0; q < pairs; ++q) step(q, rows[q]);
      },
      positions, w, acc, acc_stride);
}

NPU_PLANE_VNNI void shifted_block_vnni(const std::int16_t* x, const u64* offsets, u64 taps, u64 per_tap, u64 x_stride,
                                       u64 positions, const i32* w, i32* acc, u64 acc_stride) {
  pairs_block(
      [&](auto&& step) NPU_PLANE_VNNI {
        for (u64 t = 0, q = 0; t < taps; ++t) {
          const std::int16_t* row = x + 2 * offsets[t];
          for (u64 r = 0; r < per_tap; ++r, ++q, row += x_stride) step(q, row);
        }
      },
      positions, w, acc, acc_stride);
}

#undef NPU_PLANE_VNNI

}  // namespace

constexpr PlaneVnniMembers kPlaneVnni{&rows_block_vnni, &shifted_block_vnni};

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
