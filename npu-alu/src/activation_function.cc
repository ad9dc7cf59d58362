// Softmax and L1/L2 normalization rows in 32-bit integer arithmetic, bit for bit as the NPU.
#include "npu_alu/activation_function.h"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "npu_alu/fixed_point.h"
#include "npu_config/config.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"

namespace npu_alu {

namespace {

using npu_utils::fail_checked;
using i32 = std::int32_t;

// The rows of a row-major array: its data, the row length and the element count.
template <class T>
struct Rows {
  T* data = nullptr;
  // count is in elements, not rows: a [2, 3, 4] array has len 4 and count 24, which is six rows.
  std::uint64_t len = 0, count = 0;
};

// Checks what the in-place row walks rely on: at least one axis, and elements contiguous in
// row-major order. A last axis of length 0 is refused although the array is then empty, while a
// [0, 5] array passes with count 0 and the callers return it untouched. The product of the extents
// is checked for overflow.
template <class T>
Rows<T> rows_of(npu_utils::NdArray<T>& a) {
  if (a.ndim() == 0) throw npu::Error("the array has no axis to take rows along");
  if (!a.is_standard_layout()) throw npu::Error("the array is not in row-major contiguous layout");
  std::uint64_t count = 1;
  for (std::uint64_t d : a.shape()) count = fail_checked::mul<std::uint64_t>(count, d);
  const std::uint64_t len = a.shape().back();
  if (len == 0) throw npu::Error("rows of length 0 have no softmax or norm");
  return {a.view().data(), len, count};
}

using npu_utils::saturating_cast;

// Selects the _fp forms of the reciprocal and the inverse square root in both row kernels.
bool is_ostrel_b0(const npu_config::Config& config) {
  return config.architecture_kind() == npu_config::ArchitectureKind::OstrelB0;
}

// A wrong rank is a Panic here, where rows_of reports its failures as Error.
template <class T>
void require_rank2(const npu_utils::NdArray<T>& a) {
  if (a.ndim() != 2) throw npu::Panic("assertion failed: a lane array has two axes");
}

}  // namespace

// Tabulates exp(-i · scale · beta) in units of 2^-31 for a code i below its row's maximum. For i =
// 0 the product is 2^31, one more than an i32 holds, and saturates to 2147483647.
npu_utils::NdArray<std::int32_t> exp_table(double scale, float beta) {
  const std::uint64_t n = npu_config::Config::num_table_entries();
  std::vector<std::int32_t> t(n, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The negation runs in signed 64 bits because i is unsigned. The byte cast below then wraps:
    // -1 goes to index 255 and -255 to index 1. softmax_rows wraps its lookups the same way, so
    // the two must change together.
    const auto d = static_cast<i32>(-static_cast<std::int64_t>(i));
    const double w = std::exp((d * scale) * static_cast<double>(beta)) * 2147483648.0;
    t[static_cast<std::uint8_t>(d)] = npu_utils::saturating_cast<i32>(std::round(w));
  }
  return npu_utils::NdArray<std::int32_t>::from_vec({n}, std::move(t));
}

// Returns a reference into this thread's four slots, which are replaced in turn. A hit does not
// renew its slot, so a later miss may overwrite the table a caller still refers to: finish with it
// before asking for another pair of factors.
const npu_utils::NdArray<std::int32_t>& kept_exp_table(double scale, float beta) {
  // Keyed by the bit patterns, so that a NaN factor finds its own table and -0.0 is not 0.0.
  struct Kept {
    std::uint64_t scale_bits = 0;
    std::uint32_t beta_bits = 0;
    npu_utils::NdArray<std::int32_t> table;
  };
  constexpr std::size_t slots = 4;
  thread_local std::array<Kept, slots> kept;
  thread_local std::size_t next = 0;
  const auto scale_bits = std::bit_cast<std::uint64_t>(scale);
  const auto beta_bits = std::bit_cast<std::uint32_t>(beta);
  for (const Kept& k : kept)
    if (k.scale_bits == scale_bits && k.beta_bits == beta_bits) return k.table;
  Kept& slot = kept[next];
  next = (next + 1) % slots;
  // The table is built before the keys are written. If exp_table throws, the slot still pairs its
  // old keys with its old table.
  slot.table = exp_table(scale, beta);
  slot.scale_bits = scale_bits;
  slot.beta_bits = beta_bits;
  return slot.table;
}

// Rewrites each row in place as its softmax: find the maximum, sum the table's exponentials, take
// the sum's reciprocal once, then scale each exponential by it. A failure in a later row leaves
// the earlier rows already rewritten.
template <class T>
void softmax_rows(T* data, std::uint64_t count, std::uint64_t len, const SoftmaxTable& table, std::size_t lut_shift,
                  std::int32_t num_dummy, const npu_config::Config& config) {
  if (len == 0) throw npu::Error("rows of length 0 have no softmax or norm");
  const Rows<T> rows{data, len, count};
  if (rows.count == 0) return;
  const std::uint64_t table_len = table.len;
  const std::int64_t stride = table.stride;
  // The walk ends on equality, so count has to be a multiple of len; a partial last row would step
  // past the end.
  for (T* row = rows.data; row != rows.data + rows.count; row += rows.len) {
    T max = row[0];
    for (std::uint64_t i = 1; i < rows.len; ++i) max = std::max(max, row[i]);
    auto entry = [&](T x) {
      // x is at most max, so the difference lies in -255..0 and wraps to a byte: x = 5 under max =
      // 7 gives -2, hence index 254, where exp_table keeps the value for -2.
      const auto index = static_cast<std::uint8_t>(static_cast<i32>(x) - static_cast<i32>(max));
      if (index >= table_len)
        throw npu::Error("index out of bounds: the len is " + std::to_string(table_len) + " but the index is " +
                         std::to_string(index));
      return table.data[static_cast<std::int64_t>(index) * stride];
    };
    // The dummies are taken to hold the same code as the row's last element. That entry is
    // rescaled before it is multiplied, just as each term of the sum is, so the subtraction
    // cancels the dummies exactly, with no rounding left over.
    const i32 dummy = fail_checked::mul<i32>(rescale(entry(row[rows.len - 1]), 0, 12), num_dummy);
    i32 sum = 0;
    for (std::uint64_t i = 0; i < rows.len; ++i) sum = fail_checked::add<i32>(sum, rescale(entry(row[i]), 0, 12));
    sum = fail_checked::sub<i32>(sum, dummy);
    if (sum < 0) throw npu::Error("sum_of_exps(" + std::to_string(sum) + ") should be non-negative");
    // A zero sum (every element a counted dummy) has no reciprocal: the device then multiplies
    // by 0, so the row comes out as the type's lowest values.
    const auto [m, k] = sum == 0 ? std::pair<i32, i32>{0, 0}
                        : is_ostrel_b0(config) ? quantized_reciprocal_fp(sum, 12)
                                               : quantized_reciprocal(sum, 12);
    // The final right shift is k + 31 - lut_shift and has to land in 0..31; k = 0 with lut_shift =
    // 23 gives 8. A zero sum also passes through here with k = 0, so a lut_shift above 31 fails
    // even for such a row.
    const auto k31 = fail_checked::add<i32>(k, 31);
    const std::uint64_t s = fail_checked::sub<std::uint64_t>(fail_checked::to_u64(k31), lut_shift);
    if (s > 31) throw npu::Error("exponent(" + std::to_string(s) + ") should be less than bit_len(32)");
    for (std::uint64_t i = 0; i < rows.len; ++i) {
      // The row is overwritten while it is still being read. That works because max is a copy and
      // each element is looked up before its own slot is written.
      const i32 z = rounding_divide_by_pot(saturating_rounding_doubling_high_mul(m, entry(row[i])), static_cast<i32>(s));
      // Signed codes are the unsigned result moved down by 128, then clamped: z = 0 becomes -128
      // and z = 256 becomes 127, where the unsigned type gives 0 and 255.
      if constexpr (std::is_signed_v<T>) row[i] = saturating_cast<T>(fail_checked::sub<i32>(z, 128));
      else row[i] = saturating_cast<T>(z);
    }
  }
}

template <class T>
npu_utils::NdArray<T> softmax(npu_utils::NdArray<T> input, const npu_utils::NdView<const std::int32_t>& table,
                              std::size_t lut_shift, std::int32_t num_dummy, const npu_config::Config& config) {
  const Rows<T> rows = rows_of(input);
  if (rows.count == 0) return input;
  // A one-axis table is read through its own stride and need not be contiguous. A table of another
  // rank is read as size() entries side by side from data().
  const SoftmaxTable entries{table.data(), table.ndim() == 1 ? table.shape()[0] : table.size(),
                             table.ndim() == 1 ? table.strides()[0] : 1};
  softmax_rows(rows.data, rows.count, rows.len, entries, lut_shift, num_dummy, config);
  return input;
}

template <class T>
npu_utils::NdArray<T> softmax(npu_utils::NdArray<T> input, const npu_utils::NdView<const std::int32_t>& table,
                              std::size_t lut_shift, std::int32_t num_dummy) {
  return softmax(std::move(input), table, lut_shift, num_dummy, npu_config::global_config());
}

template <class T>
npu_utils::NdArray<T> softmax_2d(npu_utils::NdArray<T> input, const npu_utils::NdView<const std::int32_t>& table,
                                 std::size_t lut_shift, std::int32_t num_dummy) {
  require_rank2(input);
  return softmax(std::move(input), table, lut_shift, num_dummy);
}

// Divides each row's offsets from the input zero point by their L1 or L2 norm, with 128 output
// steps standing for 1.0. Offsets 3 and -1 under p = 1 have the norm 4 and come out near 96 and
// -32, before the output zero point is added.
template <class T>
npu_utils::NdArray<T> lp_normalization(npu_utils::NdArray<T> input, std::int32_t input_zero_point,
                                       std::int32_t output_zero_point, std::size_t p,
                                       const npu_config::Config& config) {
  if (p != 1 && p != 2) throw npu::Error("l1/l2 normalization implemented only, but given p: " + std::to_string(p));
  const Rows<T> rows = rows_of(input);
  if (rows.count == 0) return input;
  for (T* row = rows.data; row != rows.data + rows.count; row += rows.len) {
    i32 sum = 0;
    for (std::uint64_t i = 0; i < rows.len; ++i) {
      const i32 d = fail_checked::sub<i32>(static_cast<i32>(row[i]), input_zero_point);
      // Both the square and the running sum are checked. Offsets of 255 square to 65025, so a row
      // of 33026 of them no longer fits an i32 and fails.
      sum = fail_checked::add<i32>(sum, p == 1 ? (d < 0 ? fail_checked::neg(d) : d) : fail_checked::mul<i32>(d, d));
    }
    const bool fp = is_ostrel_b0(config);
    std::pair<i32, i32> factor;
    if (p == 1) {
      if (sum == 0) {
        // A zero L1 sum means that all offsets are 0, so any finite factor serves: the row becomes
        // the output zero point.
        factor = {std::numeric_limits<i32>::max(), 0};
      } else {
        const auto [m, k] = fp ? quantized_reciprocal_fp(sum, 31) : quantized_reciprocal(sum, 31);
        // The reciprocal's exponent counts right shifts, as its use in softmax_rows shows, while
        // multiply_by_quantized_multiplier takes a left shift; hence the sign change.
        factor = {m, fail_checked::neg(k)};
      }
    } else {
      factor = fp ? inv_sqrt_multiplier_fp(sum, -1) : inv_sqrt_multiplier(sum, -1);
    }
    // The 7 is the factor of 128 in the output scale. The shift is narrowed with a check, so an
    // exponent outside the int8 range fails instead of wrapping.
    const auto shift = fail_checked::narrow<std::int8_t>(fail_checked::add<std::int64_t>(factor.second, 7));
    for (std::uint64_t i = 0; i < rows.len; ++i) {
      const i32 d = fail_checked::sub<i32>(static_cast<i32>(row[i]), input_zero_point);
      row[i] = saturating_cast<T>(
          fail_checked::add<i32>(multiply_by_quantized_multiplier(d, factor.first, shift), output_zero_point));
    }
  }
  return input;
}

template <class T>
npu_utils::NdArray<T> lp_normalization(npu_utils::NdArray<T> input, std::int32_t input_zero_point,
                                       std::int32_t output_zero_point, std::size_t p) {
  // Checked here as well so that a bad p is reported before the global configuration is asked for.
  if (p != 1 && p != 2) throw npu::Error("l1/l2 normalization implemented only, but given p: " + std::to_string(p));
  return lp_normalization(std::move(input), input_zero_point, output_zero_point, p, npu_config::global_config());
}

template <class T>
npu_utils::NdArray<T> lp_normalization_2d(npu_utils::NdArray<T> input, std::int32_t input_zero_point,
                                          std::int32_t output_zero_point, std::size_t p) {
  // Tested ahead of the rank: when both are wrong, the caller gets the Error about p and not the
  // Panic.
  if (p != 1 && p != 2) throw npu::Error("l1/l2 normalization implemented only, but given p: " + std::to_string(p));
  require_rank2(input);
  return lp_normalization(std::move(input), input_zero_point, output_zero_point, p);
}

// The template bodies live in this source file, so callers can link just the element types
// instantiated here. A new one needs its own line below.
#define NPU_ALU_ROW_KERNELS(T)                                                                                       \
  template void softmax_rows<T>(T*, std::uint64_t, std::uint64_t, const SoftmaxTable&, std::size_t, std::int32_t,    \
                                const npu_config::Config&);                                                          \
  template npu_utils::NdArray<T> softmax<T>(npu_utils::NdArray<T>, const npu_utils::NdView<const std::int32_t>&,     \
                                            std::size_t, std::int32_t, const npu_config::Config&);                   \
  template npu_utils::NdArray<T> softmax<T>(npu_utils::NdArray<T>, const npu_utils::NdView<const std::int32_t>&,     \
                                            std::size_t, std::int32_t);                                              \
  template npu_utils::NdArray<T> softmax_2d<T>(npu_utils::NdArray<T>, const npu_utils::NdView<const std::int32_t>&,  \
                                               std::size_t, std::int32_t);                                           \
  template npu_utils::NdArray<T> lp_normalization<T>(npu_utils::NdArray<T>, std::int32_t, std::int32_t, std::size_t, \
                                                     const npu_config::Config&);                                     \
  template npu_utils::NdArray<T> lp_normalization<T>(npu_utils::NdArray<T>, std::int32_t, std::int32_t, std::size_t); \
  template npu_utils::NdArray<T> lp_normalization_2d<T>(npu_utils::NdArray<T>, std::int32_t, std::int32_t, std::size_t);
NPU_ALU_ROW_KERNELS(std::uint8_t)
NPU_ALU_ROW_KERNELS(std::int8_t)
#undef NPU_ALU_ROW_KERNELS

}  // namespace npu_alu
