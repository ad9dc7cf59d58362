// The row form of the quantized multiplication against the scalar one, bit for bit, at the edges
// of every step and on random values.
#include "npu_alu/fixed_point_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "../src/fixed_point_rows_avx512.h"
#include "npu_alu/fixed_point.h"
#include "npu_utils/checked.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"

namespace npu_alu {
namespace {

TEST(FixedPointRows, EqualsTheScalarMultiplication) {
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  std::vector<std::int32_t> x, m;
  std::vector<std::int8_t> s;
  const std::int32_t edges[] = {lo, lo + 1, -65536, -3, -2, -1, 0, 1, 2, 3, 65535, hi - 1, hi};
  const std::int8_t shifts[] = {-31, -30, -17, -1, 0, 1, 7, 30, -128, 31, 40};
  for (std::int32_t a : edges)
    for (std::int32_t b : edges)
      for (std::int8_t k : shifts) x.push_back(a), m.push_back(b), s.push_back(k);
  std::mt19937 rng(1);
  std::uniform_int_distribution<std::int32_t> any(lo, hi), acc(-5000000, 5000000), mult(1 << 30, hi);
  std::uniform_int_distribution<int> shift(-31, 30);
  for (int i = 0; i < 20000; ++i) {
    x.push_back(i % 2 ? any(rng) : acc(rng));
    m.push_back(i % 3 ? mult(rng) : any(rng));
    s.push_back(static_cast<std::int8_t>(shift(rng)));
  }
  // Rows wholly in range take the vector form; a row holding -128, 31 or 40 takes the scalar one,
  // which may fail.
  const std::size_t in_range = x.size() - 20000;
  std::vector<std::int32_t> got(20000);
  multiply_by_quantized_multipliers(x.data() + in_range, m.data() + in_range, s.data() + in_range, got.data(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], multiply_by_quantized_multiplier(x[in_range + i], m[in_range + i], s[in_range + i])) << i;
  for (std::size_t i = 0; i < in_range; ++i) {
    std::int32_t one = 0;
    if (s[i] < -31 || s[i] > 30) continue;
    multiply_by_quantized_multipliers(&x[i], &m[i], &s[i], &one, 1);
    ASSERT_EQ(one, multiply_by_quantized_multiplier(x[i], m[i], s[i])) << x[i] << " " << m[i] << " " << int(s[i]);
  }
  const std::int32_t v[] = {5}, mm[] = {hi};
  const std::int8_t bad[] = {-128};
  std::int32_t out[1];
  EXPECT_THROW(multiply_by_quantized_multipliers(v, mm, bad, out, 1), npu::Panic);
}

// One multiplier for a whole row: every (multiplier, shift) of the edge table over rows of edge
// and random sums (lengths around the vector widths), each offset edge, biases, both code types.
template <class T>
void expect_rows_requantized_as_scalars() {
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  std::vector<std::int32_t> x = {lo, lo + 1, -65536, -(1 << 30), -3, -2, -1, 0, 1, 2, 3, 65535, 1 << 30, hi - 1, hi};
  // Ties of every right shift: k · 2^r + 2^(r-1) on both signs, and their neighbours.
  for (int r = 1; r <= 31; r += 5)
    for (std::int32_t k : {-3, -1, 0, 1, 2})
      for (std::int64_t d : {-1, 0, 1}) {
        const std::int64_t v = k * (std::int64_t{1} << r) + (std::int64_t{1} << (r - 1)) + d;
        if (v >= lo && v <= hi) x.push_back(static_cast<std::int32_t>(v));
      }
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::int32_t> any(lo, hi), acc(-5000000, 5000000);
  for (int i = 0; i < 200; ++i) x.push_back(i % 2 ? any(rng) : acc(rng));
  // Sums whose product with a small multiplier lies about -2^30, where the high product turns
  // negative.
  for (std::int32_t d : {-1, 0, 1}) x.push_back(-((1 << 30) / 12345) + d);
  std::vector<std::int32_t> multipliers = {lo, lo + 1, -1, 0, 1, 12345, (1 << 30) - 1, 1 << 30, 1518500250, hi - 1, hi};
  for (int i = 0; i < 4; ++i) multipliers.push_back(std::uniform_int_distribution<std::int32_t>(1, hi)(rng));
  const std::int8_t shifts[] = {-31, -30, -17, -8, -1, 0, 1, 7, 29, 30};
  // About T's minimum: the offsets at or below it round with one constant.
  const std::int32_t offsets[] = {lo, lo + 1, -200, -129, -128, -127, 0, 1, 5, 127, 255, hi - 1, hi};
  // The rows of the in-range entry: each sum held where its bias would take it past i32.
  const std::int32_t biases[] = {0, -7, 1 << 20, -(1 << 30), hi};
  std::vector<std::vector<std::int32_t>> fitting;
  for (std::int32_t bias : biases) {
    std::vector<std::int32_t>& f = fitting.emplace_back();
    for (std::int32_t v : x) f.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::int64_t{lo} - bias, std::int64_t{hi} - bias)));
  }
  for (std::int32_t m : multipliers)
    for (std::int8_t s : shifts)
      for (std::int32_t off : offsets)
        for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{15},
                              std::size_t{16}, std::size_t{17}, std::size_t{33}, x.size()})
          for (std::size_t b = 0; b < std::size(biases); ++b)
            // A bias added wrapping (0: requantize_row itself), and on sums it keeps inside i32.
            for (const bool in_range : {false, true}) {
              const std::int32_t bias = biases[b];
              // The row and the codes in room of their own size: a read or write past them is a
              // sanitizer's finding.
              const std::vector<std::int32_t> xs((in_range ? fitting[b] : x).begin(),
                                                 (in_range ? fitting[b] : x).begin() + static_cast<std::ptrdiff_t>(n));
              std::vector<T> got(n), want(n);
              bool ok = true;
              for (std::size_t i = 0; i < n && ok; ++i) {
                const auto biased =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(xs[i]) + static_cast<std::uint32_t>(bias));
                std::int32_t v = 0;
                ok = !__builtin_add_overflow(multiply_by_quantized_multiplier(biased, m, s), off, &v);
                want[i] = npu_utils::saturating_cast<T>(v);
              }
              const bool done = in_range    ? requantize_in_range_row(xs.data(), bias, m, s, off, got.data(), n)
                                : bias == 0 ? requantize_row(xs.data(), m, s, off, got.data(), n)
                                            : requantize_biased_row(xs.data(), bias, m, s, off, got.data(), n);
              ASSERT_EQ(done, ok) << m << " " << int(s) << " " << off << " " << n << " " << bias << " " << in_range;
              if (ok) {
                ASSERT_EQ(got, want) << m << " " << int(s) << " " << off << " " << n << " " << bias << " " << in_range;
              }
            }
  std::int32_t one = 0;
  T out{};
  EXPECT_THROW(requantize_row(&one, 1, std::int8_t{31}, 0, &out, 1), npu::Panic);
  EXPECT_THROW(requantize_row(&one, 1, std::int8_t{-32}, 0, &out, 1), npu::Panic);
}

TEST(FixedPointRows, OneMultiplierRowsEqualTheScalarSteps) {
  expect_rows_requantized_as_scalars<std::int8_t>();
  expect_rows_requantized_as_scalars<std::uint8_t>();
}

// Under NPU_CPU_LEVEL=simde-avx512 the rows' AVX-512 members come from the portable second build
// (the tests above then compare those with the scalar steps), and at no other emulated level: an
// entry that ran the AVX2 or portable loops instead would pass and test nothing.
TEST(FixedPointRows, ThePortableIntrinsicsBuildServesTheWideMembers) {
  const std::optional<npu_utils::CpuLevel> emulated = npu_utils::portable_intrinsics_level();
  if (!emulated) GTEST_SKIP() << "NPU_CPU_LEVEL names no portable-intrinsics level";
  EXPECT_EQ(fixed_point_rows::wide_members() != nullptr, *emulated == npu_utils::CpuLevel::Avx512);
}

}  // namespace
}  // namespace npu_alu
