// The NPU's table-driven integer softmax and its exponent table, and the integer L1/L2
// normalization, over 8-bit rows (one row per lane along the last axis).
#pragma once

#include <cstddef>
#include <cstdint>

#include "npu_utils/ndarray.h"

namespace npu_config {
struct Config;
}

namespace npu_alu {

// exp(-i · scale · beta) in Q0.31 at index (-i as a byte), for the configured table size (256):
// entry 0 is 2^31 - 1, entry 255 belongs to the difference -1. A NaN factor gives an all-zero
// table, as on the device.
npu_utils::NdArray<std::int32_t> exp_table(double scale, float beta);
// The same table, kept per thread for the last few (scale, beta) pairs asked for: a softmax over
// short rows costs far less than the table's 256 exponentials. The reference stays valid until
// this thread's next call.
const npu_utils::NdArray<std::int32_t>& kept_exp_table(double scale, float beta);

// Replaces every row (run along the last axis) of a row-major array of T (std::uint8_t or
// std::int8_t) by 2^lut_shift · softmax, with `num_dummy` extra elements equal to the row's last
// counted in the sum, and returns the array. The reciprocal of the sum takes the floating-point
// units' form under OstrelB0. npu::Error for: no axis, a non-row-major layout, an empty last axis,
// a table shorter than an index it needs, overflows, "sum_of_exps(v) should be non-negative" for
// a negative sum, a lut_shift above k + 31 and "exponent(s) should be less than bit_len(32)". A
// zero sum has no reciprocal: its row is multiplied by 0 (0 for u8, -128 for i8).
template <class T>
npu_utils::NdArray<T> softmax(npu_utils::NdArray<T> input, const npu_utils::NdView<const std::int32_t>& table,
                              std::size_t lut_shift, std::int32_t num_dummy);
// The same under the given configuration's architecture kind.
template <class T>
npu_utils::NdArray<T> softmax(npu_utils::NdArray<T> input, const npu_utils::NdView<const std::int32_t>& table,
                              std::size_t lut_shift, std::int32_t num_dummy, const npu_config::Config& config);
// The entries of an exponent table as softmax reads them: `len` of them, `stride` apart.
struct SoftmaxTable {
  const std::int32_t* data = nullptr;
  std::uint64_t len = 0;
  std::int64_t stride = 1;
};
// The same over `count` elements at `data` in rows of `len`, in place: what softmax does to a
// row-major array's elements, for callers that hold them elsewhere. npu::Error "rows of length 0
// have no softmax or norm" for len 0, then the row failures of softmax.
template <class T>
void softmax_rows(T* data, std::uint64_t count, std::uint64_t len, const SoftmaxTable& table, std::size_t lut_shift,
                  std::int32_t num_dummy, const npu_config::Config& config);
// The lane form over a [rows, row length] array (npu::Panic for another rank).
template <class T>
npu_utils::NdArray<T> softmax_2d(npu_utils::NdArray<T> input, const npu_utils::NdView<const std::int32_t>& table,
                                 std::size_t lut_shift, std::int32_t num_dummy);

// Normalizes every row by its L1 (p = 1) or L2 (p = 2) norm measured from input_zero_point,
// scaled by 128 and moved to output_zero_point, saturated to T. The factors take the
// floating-point units' form under OstrelB0. npu::Error "l1/l2 normalization implemented only,
// but given p: <p>" first, then the layout failures of softmax and overflows.
template <class T>
npu_utils::NdArray<T> lp_normalization(npu_utils::NdArray<T> input, std::int32_t input_zero_point,
                                       std::int32_t output_zero_point, std::size_t p);
template <class T>
npu_utils::NdArray<T> lp_normalization(npu_utils::NdArray<T> input, std::int32_t input_zero_point,
                                       std::int32_t output_zero_point, std::size_t p,
                                       const npu_config::Config& config);
// The lane form over a [rows, row length] array.
template <class T>
npu_utils::NdArray<T> lp_normalization_2d(npu_utils::NdArray<T> input, std::int32_t input_zero_point,
                                          std::int32_t output_zero_point, std::size_t p);

}  // namespace npu_alu
