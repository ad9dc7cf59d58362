// The window-row route's vector tiles, built natively for the library and over simde's portable
// intrinsics for the tests and fuzz replays (NPU_PORTABLE_INTRINSICS), as conv_plane_vnni.cc is.
#include "conv_window_rows_members.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "conv_int8_members.h"
#include "npu_utils/vector_intrinsics.h"

namespace npu_executor_common::kernels::detail::engine {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {
namespace {

using u64 = std::uint64_t;
using i32 = std::int32_t;

constexpr u64 kLanes = 16;
// The accumulators' row: the engine's tile of channels, whose requantization reads them.
constexpr u64 kAccRow = kDotTileChannels;

// AVX2: up to six positions (kRows) x 16 channels in twelve accumulators; per pair of taps two
// filter loads and a broadcast pair of codes per position, into 16-bit pair multiply-adds.
constexpr u64 kAvx2Rows = 6;
template <u64 kRows>
NPU_TARGET("avx2") void window_tile_avx2(const std::int16_t* const* rows, u64 kh, u64 len, u64 step,
                                         const std::int16_t* f, i32* acc) {
  static_assert(kRows >= 1 && kRows <= kAvx2Rows);
  __m256i a0 = _mm256_setzero_si256(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0, a4 = a0, b4 = a0,
          a5 = a0, b5 = a0;
  for (u64 i = 0; i < kh; ++i) {
    const std::int16_t* const x = rows[i];
    for (u64 k = 0; k < len; k += 2, f += 2 * kLanes) {
      const __m256i f0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f));
      const __m256i f1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + kLanes));
#define NPU_WINDOW_ROW(r)                                                   \
  if constexpr (kRows > (r)) {                                              \
    int pair;                                                               \
    std::memcpy(&pair, x + (r) * step + k, 4);                              \
    const __m256i v = _mm256_set1_epi32(pair);                              \
    a##r = _mm256_add_epi32(a##r, _mm256_madd_epi16(v, f0));                \
    b##r = _mm256_add_epi32(b##r, _mm256_madd_epi16(v, f1));                \
  }
      NPU_WINDOW_ROW(0) NPU_WINDOW_ROW(1) NPU_WINDOW_ROW(2) NPU_WINDOW_ROW(3) NPU_WINDOW_ROW(4) NPU_WINDOW_ROW(5)
#undef NPU_WINDOW_ROW
    }
  }
  const __m256i all[2 * kAvx2Rows] = {a0, b0, a1, b1, a2, b2, a3, b3, a4, b4, a5, b5};
  for (u64 r = 0; r < kRows; ++r) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + r * kAccRow), all[2 * r]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + r * kAccRow + 8), all[2 * r + 1]);
  }
}

// AVX-512 VNNI: sixteen positions x 16 channels, one accumulator a position; per quad of taps one
// filter load and a broadcast quad of unsigned codes per position into vpdpbusd (four u8 x s8
// products into each i32 lane, without saturation).
constexpr u64 kVnniRows = 16;
NPU_TARGET("avx512f,avx512bw,avx512vnni") void window_tile_vnni(const std::uint8_t* const* rows, u64 kh, u64 len,
                                                                u64 step, const std::int8_t* f, i32* acc) {
  __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0, s8 = s0, s9 = s0,
          s10 = s0, s11 = s0, s12 = s0, s13 = s0, s14 = s0, s15 = s0;
  for (u64 i = 0; i < kh; ++i) {
    const std::uint8_t* const x = rows[i];
    for (u64 k = 0; k < len; k += 4, f += 4 * kLanes) {
      const __m512i fv = _mm512_loadu_si512(f);
#define NPU_WINDOW_ROW(r)                                            \
  {                                                                  \
    int quad;                                                        \
    std::memcpy(&quad, x + (r) * step + k, 4);                       \
    s##r = _mm512_dpbusd_epi32(s##r, _mm512_set1_epi32(quad), fv);   \
  }
      NPU_WINDOW_ROW(0) NPU_WINDOW_ROW(1) NPU_WINDOW_ROW(2) NPU_WINDOW_ROW(3) NPU_WINDOW_ROW(4) NPU_WINDOW_ROW(5)
      NPU_WINDOW_ROW(6) NPU_WINDOW_ROW(7) NPU_WINDOW_ROW(8) NPU_WINDOW_ROW(9) NPU_WINDOW_ROW(10) NPU_WINDOW_ROW(11)
      NPU_WINDOW_ROW(12) NPU_WINDOW_ROW(13) NPU_WINDOW_ROW(14) NPU_WINDOW_ROW(15)
#undef NPU_WINDOW_ROW
    }
  }
  const __m512i all[kVnniRows] = {s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15};
  for (u64 r = 0; r < kVnniRows; ++r) _mm512_storeu_si512(acc + r * kAccRow, all[r]);
}

// The same over up to six positions (kRows), for rows of few outputs (an STFT's frames).
constexpr u64 kVnniShortRows = 6;
template <u64 kRows>
NPU_TARGET("avx512f,avx512bw,avx512vnni") void window_tile_vnni_short(const std::uint8_t* const* rows, u64 kh, u64 len,
                                                                      u64 step, const std::int8_t* f, i32* acc) {
  static_assert(kRows >= 1 && kRows <= kVnniShortRows);
  __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0;
  for (u64 i = 0; i < kh; ++i) {
    const std::uint8_t* const x = rows[i];
    for (u64 k = 0; k < len; k += 4, f += 4 * kLanes) {
      const __m512i fv = _mm512_loadu_si512(f);
#define NPU_WINDOW_ROW(r)                                            \
  if constexpr (kRows > (r)) {                                       \
    int quad;                                                        \
    std::memcpy(&quad, x + (r) * step + k, 4);                       \
    s##r = _mm512_dpbusd_epi32(s##r, _mm512_set1_epi32(quad), fv);   \
  }
      NPU_WINDOW_ROW(0) NPU_WINDOW_ROW(1) NPU_WINDOW_ROW(2) NPU_WINDOW_ROW(3) NPU_WINDOW_ROW(4) NPU_WINDOW_ROW(5)
#undef NPU_WINDOW_ROW
    }
  }
  const __m512i all[kVnniShortRows] = {s0, s1, s2, s3, s4, s5};
  for (u64 r = 0; r < kRows; ++r) _mm512_storeu_si512(acc + r * kAccRow, all[r]);
}

// Rows of fewer than six outputs in one tile of theirs, else six positions a tile.
WindowMember avx2_member(u64 ow) {
  static constexpr WindowTile<std::int16_t, std::int16_t> kTiles[] = {
      &window_tile_avx2<1>, &window_tile_avx2<2>, &window_tile_avx2<3>,
      &window_tile_avx2<4>, &window_tile_avx2<5>, &window_tile_avx2<6>};
  if (ow >= 1 && ow < kAvx2Rows) return {kTiles[ow - 1], nullptr, ow};
  return {&window_tile_avx2<kAvx2Rows>, nullptr, kAvx2Rows};
}

// Rows of at most six outputs in one tile of just their positions (five: an STFT's frames).
WindowMember vnni_member(u64 ow) {
  static constexpr WindowTile<std::uint8_t, std::int8_t> kShort[] = {
      &window_tile_vnni_short<1>, &window_tile_vnni_short<2>, &window_tile_vnni_short<3>,
      &window_tile_vnni_short<4>, &window_tile_vnni_short<5>, &window_tile_vnni_short<6>};
  if (ow >= 1 && ow <= kVnniShortRows) return {nullptr, kShort[ow - 1], ow};
  return {nullptr, &window_tile_vnni, kVnniRows};
}

}  // namespace

constexpr WindowLevelMembers kWindowMembers{&avx2_member, &vnni_member};

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

#if defined(NPU_PORTABLE_INTRINSICS)
// This build is linked into a program as objects of their own, so that this registration runs.
[[maybe_unused]] const bool kWindowMembersRegistered =
    (set_portable_window_members(&portable_intrinsics::kWindowMembers), true);
#else
namespace {
std::atomic<const WindowLevelMembers*> g_portable_window{nullptr};
}  // namespace

void set_portable_window_members(const WindowLevelMembers* members) { g_portable_window.store(members); }

std::optional<WindowMember> window_vector_member(npu_utils::CpuLevel level, std::uint64_t ow) {
  using npu_utils::CpuLevel;
  // NPU_CPU_LEVEL=simde-<level>: the portable second build's members of that level, where linked,
  // at every level asked for (the process's level is then portable), as int8_members() does.
  if (const std::optional<CpuLevel> emulated = npu_utils::portable_intrinsics_level()) {
    const WindowLevelMembers* members = g_portable_window.load();
    if (!members) return std::nullopt;
    return *emulated == CpuLevel::Avx512 ? members->vnni(ow) : members->avx2(ow);
  }
#if NPU_VECTOR_MEMBERS
  // VNNI at Avx512 where the processor has it, the AVX2 tiles at Avx2 (and Avx512 without VNNI).
  const CpuLevel allowed = std::min(level, npu_utils::cpu_level());
  if (allowed == CpuLevel::Avx512 && npu_utils::cpu_has_vnni()) return native::kWindowMembers.vnni(ow);
  if (allowed >= CpuLevel::Avx2) return native::kWindowMembers.avx2(ow);
#else
  (void)level, (void)ow;
#endif
  return std::nullopt;
}
#endif

}  // namespace npu_executor_common::kernels::detail::engine
