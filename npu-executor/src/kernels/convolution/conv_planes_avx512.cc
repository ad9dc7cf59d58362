// The engine's moves of 16 channels x 64 positions between channel planes and channels-last rows
// on AVX-512: four 16 x 16 byte transposes side by side, one in each 128-bit lane (the unpacks
// work lane by lane), in npu_utils::transpose_byte_tile's steps. A plane's 64 codes are one vector
// read or written whole, where the 16 x 16 tiles went through a staging tile and a copy per run.
// Built natively and over the portable intrinsics, as conv_int8_avx512.cc.
#include "conv_planes_avx512.h"

// g++ 12's unmasked AVX-512 unpacks and extracts take an undefined pass-through register, which
// -Wuninitialized and -Wmaybe-uninitialized report wherever they are inlined; every lane is defined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu_executor_common::kernels::detail {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {

namespace {

using u64 = std::uint64_t;

// col[i], lane k: column i of lane k's 16 x 16 tile whose row j is a[j]'s lane k.
NPU_TARGET("avx512f,avx512bw") __attribute__((always_inline)) inline void transpose_lanes(const __m512i* a, __m512i* col) {
  __m512i t[16], u[16], v[16];
  for (int k = 0; k < 8; ++k) {
    t[k] = _mm512_unpacklo_epi8(a[2 * k], a[2 * k + 1]);      // rows 2k, 2k+1; columns 0-7
    t[k + 8] = _mm512_unpackhi_epi8(a[2 * k], a[2 * k + 1]);  // columns 8-15
  }
  for (int m = 0; m < 4; ++m) {  // u[4q + m]: rows 4m..4m+3, columns 4q..4q+3
    u[m] = _mm512_unpacklo_epi16(t[2 * m], t[2 * m + 1]);
    u[4 + m] = _mm512_unpackhi_epi16(t[2 * m], t[2 * m + 1]);
    u[8 + m] = _mm512_unpacklo_epi16(t[8 + 2 * m], t[8 + 2 * m + 1]);
    u[12 + m] = _mm512_unpackhi_epi16(t[8 + 2 * m], t[8 + 2 * m + 1]);
  }
  for (int q = 0; q < 4; ++q) {  // v[4q + 0, 1]: rows 0-7; v[4q + 2, 3]: rows 8-15
    v[4 * q] = _mm512_unpacklo_epi32(u[4 * q], u[4 * q + 1]);      // columns 4q, 4q+1
    v[4 * q + 1] = _mm512_unpackhi_epi32(u[4 * q], u[4 * q + 1]);  // columns 4q+2, 4q+3
    v[4 * q + 2] = _mm512_unpacklo_epi32(u[4 * q + 2], u[4 * q + 3]);
    v[4 * q + 3] = _mm512_unpackhi_epi32(u[4 * q + 2], u[4 * q + 3]);
  }
  for (int q = 0; q < 4; ++q) {
    col[4 * q] = _mm512_unpacklo_epi64(v[4 * q], v[4 * q + 2]);
    col[4 * q + 1] = _mm512_unpackhi_epi64(v[4 * q], v[4 * q + 2]);
    col[4 * q + 2] = _mm512_unpacklo_epi64(v[4 * q + 1], v[4 * q + 3]);
    col[4 * q + 3] = _mm512_unpackhi_epi64(v[4 * q + 1], v[4 * q + 3]);
  }
}

}  // namespace

NPU_TARGET("avx512f,avx512bw")
void planes_block_avx512(const std::uint8_t* src, u64 plane, std::uint8_t* dst, u64 c) {
  // Row j: channel j's 64 positions, lane k positions 16k to 16k + 15; column i of lane k is then
  // position 16k + i's 16 channels.
  __m512i a[16], col[16];
  for (u64 j = 0; j < 16; ++j) a[j] = _mm512_loadu_si512(src + j * plane);
  transpose_lanes(a, col);
  for (u64 i = 0; i < 16; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * c), _mm512_castsi512_si128(col[i]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (16 + i) * c), _mm512_extracti32x4_epi32(col[i], 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (32 + i) * c), _mm512_extracti32x4_epi32(col[i], 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (48 + i) * c), _mm512_extracti32x4_epi32(col[i], 3));
  }
}

NPU_TARGET("avx512f,avx512bw")
void block_planes_avx512(const std::uint8_t* row, u64 co, std::uint8_t* dst, u64 plane) {
  // Row j, lane k: position 16k + j's 16 channels; column i is then channel i's 64 positions.
  __m512i a[16], col[16];
  const auto at = [&](u64 x) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x * co)); };
  for (u64 j = 0; j < 16; ++j) {
    __m512i v = _mm512_castsi128_si512(at(j));
    v = _mm512_inserti32x4(v, at(16 + j), 1);
    v = _mm512_inserti32x4(v, at(32 + j), 2);
    a[j] = _mm512_inserti32x4(v, at(48 + j), 3);
  }
  transpose_lanes(a, col);
  for (u64 i = 0; i < 16; ++i) _mm512_storeu_si512(dst + i * plane, col[i]);
}

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_executor_common::kernels::detail
