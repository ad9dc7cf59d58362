// The byte form of the convolutions' axis-order copies: 16 x 16 tiles transposed in SSE2 registers
// (npu_utils::transpose_byte_tile), where the plain loop moved one byte per step along a strided axis.
#include "transpose_bytes.h"

#include "npu_utils/byte_tiles.h"

namespace npu_executor_common::kernels::detail {

namespace {

constexpr std::uint64_t kTile = 16;

using npu_utils::transpose_byte_tile;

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
      const auto tile = [&](std::uint64_t i0, std::uint64_t j0) {
        transpose_byte_tile(s + static_cast<std::int64_t>(i0) + static_cast<std::int64_t>(j0) * src_row, src_row,
                            d + i0 * dst_row + j0, dst_row);
      };
      // A tile touches 16 lines on each side; those on the side of the longer row stride (a
      // channel plane apart, which share a cache set) are taken up again by the next tile along
      // them while they are held, instead of after a whole pass of the other axis evicted them.
      if (static_cast<std::uint64_t>(src_row < 0 ? -src_row : src_row) > dst_row) {
        for (std::uint64_t j0 = 0; j0 < full_cols; j0 += kTile)
          for (std::uint64_t i0 = 0; i0 < full_rows; i0 += kTile) tile(i0, j0);
      } else {
        for (std::uint64_t i0 = 0; i0 < full_rows; i0 += kTile)
          for (std::uint64_t j0 = 0; j0 < full_cols; j0 += kTile) tile(i0, j0);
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
