// The byte form of the convolutions' axis-order copies: 16 x 16 tiles transposed in SSE2 registers
// (the x86-64 baseline), where the plain loop moved one byte per step along a strided axis.
#include "transpose_bytes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace npu_executor_common::kernels::detail {

namespace {

constexpr std::uint64_t kTile = 16;

// dst[i * dst_row + j] = src[i + j * src_row] for i, j < 16.
void transpose_tile(const std::uint8_t* src, std::int64_t src_row, std::uint8_t* dst, std::uint64_t dst_row) {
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
    v[4 * q] = _mm_unpacklo_epi32(u[4 * q], u[4 * q + 1]);          // columns 4q, 4q+1
    v[4 * q + 1] = _mm_unpackhi_epi32(u[4 * q], u[4 * q + 1]);      // columns 4q+2, 4q+3
    v[4 * q + 2] = _mm_unpacklo_epi32(u[4 * q + 2], u[4 * q + 3]);
    v[4 * q + 3] = _mm_unpackhi_epi32(u[4 * q + 2], u[4 * q + 3]);
  }
  for (int q = 0; q < 4; ++q) {
    const __m128i column[4] = {_mm_unpacklo_epi64(v[4 * q], v[4 * q + 2]), _mm_unpackhi_epi64(v[4 * q], v[4 * q + 2]),
                               _mm_unpacklo_epi64(v[4 * q + 1], v[4 * q + 3]),
                               _mm_unpackhi_epi64(v[4 * q + 1], v[4 * q + 3])};
    for (int r = 0; r < 4; ++r) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<std::uint64_t>(4 * q + r) * dst_row), column[r]);
    }
  }
#else
  for (std::uint64_t i = 0; i < kTile; ++i)
    for (std::uint64_t j = 0; j < kTile; ++j) dst[i * dst_row + j] = src[static_cast<std::int64_t>(i) + static_cast<std::int64_t>(j) * src_row];
#endif
}

}  // namespace

bool transpose_copy_4d_bytes(const std::uint8_t* src, const std::array<std::uint64_t, 4>& dims,
                             const std::array<std::int64_t, 4>& strides, std::uint8_t* dst,
                             const std::array<std::uint64_t, 3>& into) {
  // The axis the source walks in order, other than the last: the copy is then a transpose of
  // that axis and the last, once per position of the two others.
  int k = -1;
  for (int a = 2; a >= 0; --a) {
    if (strides[a] == 1 && dims[a] >= kTile) {
      k = a;
      break;
    }
  }
  if (k < 0 || strides[3] == 1 || dims[3] < kTile) return false;
  int others[2], n = 0;
  for (int a = 0; a < 3; ++a) {
    if (a != k) others[n++] = a;
  }
  const std::uint64_t rows = dims[k], cols = dims[3];
  const std::int64_t src_row = strides[3];
  const std::uint64_t dst_row = into[k];
  for (std::uint64_t p = 0; p < dims[others[0]]; ++p)
    for (std::uint64_t q = 0; q < dims[others[1]]; ++q) {
      const std::uint8_t* s = src + static_cast<std::int64_t>(p) * strides[others[0]] +
                              static_cast<std::int64_t>(q) * strides[others[1]];
      std::uint8_t* d = dst + p * into[others[0]] + q * into[others[1]];
      const std::uint64_t full_rows = rows - rows % kTile, full_cols = cols - cols % kTile;
      for (std::uint64_t i0 = 0; i0 < full_rows; i0 += kTile)
        for (std::uint64_t j0 = 0; j0 < full_cols; j0 += kTile) {
          transpose_tile(s + static_cast<std::int64_t>(i0) + static_cast<std::int64_t>(j0) * src_row, src_row,
                         d + i0 * dst_row + j0, dst_row);
        }
      // The edges, element by element.
      for (std::uint64_t i = 0; i < rows; ++i) {
        const std::uint64_t from = i < full_rows ? full_cols : 0;
        for (std::uint64_t j = from; j < cols; ++j) {
          d[i * dst_row + j] = s[static_cast<std::int64_t>(i) + static_cast<std::int64_t>(j) * src_row];
        }
      }
    }
  return true;
}

}  // namespace npu_executor_common::kernels::detail
