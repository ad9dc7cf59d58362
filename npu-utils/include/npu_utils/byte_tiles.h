// The 16 x 16 byte tile transpose of the axis-order copies and of the convolutions' moves between
// channels-first and channels-last codes: SSE2 registers (the x86-64 baseline), the plain loop
// elsewhere.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace npu_utils {

// dst[i * dst_row + j] = src[i + j * src_row] for i, j < 16.
inline void transpose_byte_tile(const std::uint8_t* src, std::int64_t src_row, std::uint8_t* dst,
                                std::uint64_t dst_row) {
#if defined(__SSE2__)
  // Row j of the tile: src(0..15, j). Interleaving bytes, then pairs, quads and halves of rows
  // leaves column i (src(i, 0..15)) in one register.
  __m128i a[16], t[16], u[16], v[16];
  for (int j = 0; j < 16; ++j) a[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + j * src_row));
  for (int k = 0; k < 8; ++k) {
    t[k] = _mm_unpacklo_epi8(a[2 * k], a[2 * k + 1]);      // rows 2k, 2k+1; columns 0-7
    t[k + 8] = _mm_unpackhi_epi8(a[2 * k], a[2 * k + 1]);  // columns 8-15
  }
  for (int m = 0; m < 4; ++m) {  // u[4q + m]: rows 4m..4m+3, columns 4q..4q+3
    u[m] = _mm_unpacklo_epi16(t[2 * m], t[2 * m + 1]);
    u[4 + m] = _mm_unpackhi_epi16(t[2 * m], t[2 * m + 1]);
    u[8 + m] = _mm_unpacklo_epi16(t[8 + 2 * m], t[8 + 2 * m + 1]);
    u[12 + m] = _mm_unpackhi_epi16(t[8 + 2 * m], t[8 + 2 * m + 1]);
  }
  for (int q = 0; q < 4; ++q) {  // v[4q + 0, 1]: rows 0-7; v[4q + 2, 3]: rows 8-15
    v[4 * q] = _mm_unpacklo_epi32(u[4 * q], u[4 * q + 1]);      // columns 4q, 4q+1
    v[4 * q + 1] = _mm_unpackhi_epi32(u[4 * q], u[4 * q + 1]);  // columns 4q+2, 4q+3
    v[4 * q + 2] = _mm_unpacklo_epi32(u[4 * q + 2], u[4 * q + 3]);
    v[4 * q + 3] = _mm_unpackhi_epi32(u[4 * q + 2], u[4 * q + 3]);
  }
  for (int q = 0; q < 4; ++q) {
    const __m128i column[4] = {_mm_unpacklo_epi64(v[4 * q], v[4 * q + 2]), _mm_unpackhi_epi64(v[4 * q], v[4 * q + 2]),
                               _mm_unpacklo_epi64(v[4 * q + 1], v[4 * q + 3]),
                               _mm_unpackhi_epi64(v[4 * q + 1], v[4 * q + 3])};
    for (int r = 0; r < 4; ++r)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<std::uint64_t>(4 * q + r) * dst_row), column[r]);
  }
#else
  for (std::uint64_t i = 0; i < 16; ++i)
    for (std::uint64_t j = 0; j < 16; ++j)
      dst[i * dst_row + j] = src[static_cast<std::int64_t>(i) + static_cast<std::int64_t>(j) * src_row];
#endif
}

}  // namespace npu_utils
