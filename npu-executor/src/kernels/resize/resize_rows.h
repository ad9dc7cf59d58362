// The resize's row loops by processor level: the 8-bit linear one's source taps gathered into
// 16-bit pairs less the zero point and its four-tap sums requantized into codes, and the nearest
// one's output rows copied from their source rows.
#pragma once

#include <algorithm>
#include <cstdint>

namespace npu_executor_common::kernels::detail {

// Rows of pairs and of weights hold their outputs in blocks of eight, the last one padded (with
// zero weights, so that its spare lanes sum to 0).
constexpr std::uint64_t kResizeBlock = 8;
inline std::uint64_t resize_padded(std::uint64_t n) { return (n + kResizeBlock - 1) / kResizeBlock * kResizeBlock; }

// Where sixteen taps (a linear block's eight outputs' lower and upper taps, or a nearest block's
// sixteen outputs) find their codes in a source row: sixteen codes read from `at`, and per tap its
// position among them (0x80 for the spare taps past the row's end, which then read 0).
struct ResizeGatherBlock {
  std::int32_t at = 0;
  std::uint8_t bytes[16] = {};
};

// The rows src + rows[r] (r < count, each of row_length codes) gathered: pairs row r, at
// pairs + 2 r resize_padded(n), holds (row[x0[x]] - z, row[x1[x]] - z) for x < n (and some
// values in the padding). `blocks` (one per block of eight outputs, each reading inside the row
// or from 0 in a row shorter than sixteen codes) lets the vector member gather sixteen codes at
// a time; null gathers element by element.
template <class T>
void resize_gather_rows(const T* src, const std::int64_t* rows, std::uint64_t count, std::uint64_t row_length,
                        const std::int32_t* x0, const std::int32_t* x1, const ResizeGatherBlock* blocks,
                        std::uint64_t n, std::int32_t z, std::int16_t* pairs);

// Output row y < count, of n codes at dst + y n, from the pair rows g = pairs row upper[y] and
// h = pairs row lower[y] and the weight row w = weights + 4 resize_padded(n) weight_row[y]
// (v = w + 2 resize_padded(n)): the code of g[2x] w[2x] + g[2x + 1] w[2x + 1] + h[2x] v[2x] +
// h[2x + 1] v[2x + 1], by npu_alu's multiply_by_quantized_multiplier, the offset added and held at
// T's bounds. Exact for pairs inside 9 bits signed and any 16-bit weights (the sums then fit
// i32). False, with dst partly written, when an offset addition leaves i32. The shift lies in
// -31..30.
template <class T>
bool resize_tap_rows(const std::int16_t* pairs, const std::uint32_t* upper, const std::uint32_t* lower,
                     const std::int16_t* weights, const std::uint32_t* weight_row, std::uint64_t count, std::uint64_t n,
                     std::int32_t multiplier, std::int8_t shift, std::int32_t offset, T* dst);

// Output rows y < count of one plane of a nearest resize, n elements each at dst + y n: row y
// holds src[rows[y] + columns[x]] at x, a row whose source row is its predecessor's a copy of the
// row just made (an upscale makes each source row once).
template <class T>
void resize_nearest_rows_portable(const T* src, const std::int64_t* rows, std::uint64_t count,
                                  const std::int64_t* columns, std::uint64_t n, T* dst) {
  for (std::uint64_t y = 0; y < count; ++y, dst += n) {
    if (y > 0 && rows[y] == rows[y - 1]) {
      std::copy_n(dst - n, n, dst);
      continue;
    }
    const T* row = src + rows[y];
    for (std::uint64_t x = 0; x < n; ++x) dst[x] = row[columns[x]];
  }
}

// The same rows of 8-bit codes. `blocks` (one per sixteen outputs, each reading inside a source
// row of row_length contiguous codes, or from 0 in a row shorter than sixteen) lets the vector
// member shuffle sixteen outputs at a time; null copies element by element.
template <class T>
void resize_nearest_rows(const T* src, const std::int64_t* rows, std::uint64_t count, std::uint64_t row_length,
                         const std::int64_t* columns, const ResizeGatherBlock* blocks, std::uint64_t n, T* dst);

}  // namespace npu_executor_common::kernels::detail
