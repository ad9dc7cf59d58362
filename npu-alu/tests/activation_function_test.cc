// The exponent table, the table-driven softmax and the L1/L2 normalization rows.
#include "npu_alu/activation_function.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "npu_config/config.h"
#include "npu_utils/testing.h"

namespace npu_alu {
namespace {

using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::testing::error_of;
// Checks the exponential table, the softmax that reads it and the L1/L2 normalization in two ways:
// small hand-worked rows must match exactly, while seeded random rows must stay within one code of
// the same formula in double precision. Softmax takes no scale itself, only a table built from
// one, so each softmax test builds its table first and passes a view of it. The configuration
// argument selects the arithmetic path, which is why the random checks run again under several
// configurations. Bad input is checked by the text of its error. kMax serves both as the table's
// entry for exp(0) and as an argument large enough to overflow.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// Builds the input arrays. A shape left empty means one row holding all of v, so an array with no
// axes cannot be made here and is constructed directly where a test needs one.
template <class T>
NdArray<T> row(std::vector<T> v, NdShape shape = {}) {
  // The length has to be read before v is moved from on the next line.
  if (shape.empty()) shape = {v.size()};
  return NdArray<T>::from_vec(std::move(shape), std::move(v));
}

// Entry 0 stands for a difference of 0 from the row's maximum and entry i > 0 for a difference of
// i - 256, so the low byte of a negative difference is its index. Values are 2^31 · exp(scale ·
// beta · difference), saturated at kMax.
TEST(ExpTable, WorkedEntries) {
  const auto t = exp_table(0.5, 1.0f);
  ASSERT_EQ(t.shape(), NdShape{256});
  // With scale 0.5, entry 255 is difference -1: 2^31 · exp(-0.5) = 1302514674. Entry 254 is -2:
  // 2^31 · exp(-1) = 790015084. Entry 1 is -255, and exp(-127.5) is far too small to leave
  // anything but 0. Entry 0 would be 2^31, one more than an int32 holds, hence kMax.
  const std::pair<std::uint64_t, std::int32_t> entries[] = {{0, kMax}, {255, 1302514674}, {254, 790015084}, {1, 0}};
  for (const auto& [i, v] : entries) EXPECT_EQ(t[{i}], v) << i;
  // A zero scale makes every exponential 1, and a negative one makes them 1 or more, so both
  // tables saturate throughout.
  for (double scale : {0.0, -0.5}) {
    const auto flat = exp_table(scale, 1.0f);
    for (std::uint64_t i = 0; i < 256; ++i) EXPECT_EQ(flat[{i}], kMax);
  }
  // A NaN factor passes through the exponential and converts to 0 in every entry.
  for (const auto& nan_table : {exp_table(std::nan(""), 1.0f), exp_table(0.5, std::nanf(""))})
    for (std::uint64_t i = 0; i < 256; ++i) EXPECT_EQ(nan_table[{i}], 0) << i;
}

TEST(ExpTable, TheKeptTablesAreTheBuiltOnes) {
  // More keys than the thread keeps, asked for twice in turn, and factors equal as numbers but
  // not as bits: every answer is the table built afresh for its own factors.
  const std::pair<double, float> keys[] = {{0.5, 1.0f},  {0.05, 1.0f}, {0.5, 2.0f}, {0.0, 1.0f},
                                           {-0.0, 1.0f}, {std::nan(""), 1.0f}, {0.1, 0.5f}};
  // The second round asks for each key again after all the others have been requested in between,
  // so it covers both entries still held and entries that must be rebuilt.
  for (int round = 0; round < 2; ++round)
    for (const auto& [scale, beta] : keys) {
      // Held by reference across the next request for the same key, so that request must leave
      // this table's contents intact.
      const auto& kept = kept_exp_table(scale, beta);
      EXPECT_EQ(kept.storage(), exp_table(scale, beta).storage()) << scale << " " << beta;
      EXPECT_EQ(kept_exp_table(scale, beta).storage(), kept.storage());
    }
}

TEST(Softmax, WorkedRows) {
  // The three tables give a graded, a uniform and a winner-takes-all softmax: at scale 100 a
  // difference of -1 already gives an entry of 0.
  const auto t05 = exp_table(0.05, 1.0f), flat = exp_table(0.0, 1.0f), steep = exp_table(100.0, 1.0f);
  const auto& cfg = npu_config::ostrel();
  // Differences 0, -10, -20 and -40 at 0.05 give exponentials 1, 0.607, 0.368 and 0.135, which sum
  // to 2.110. With a lut_shift of 8 each is scaled by 256 / 2.110 = 121.3, giving 121, 74, 45 and
  // 16.
  EXPECT_EQ(softmax<std::uint8_t>(row<std::uint8_t>({100, 90, 80, 60}), t05.view(), 8, 0, cfg).storage(),
            (std::vector<std::uint8_t>{121, 74, 45, 16}));
  EXPECT_EQ(softmax<std::uint8_t>(row<std::uint8_t>({7, 7, 7, 7}), flat.view(), 8, 0, cfg).storage(),
            (std::vector<std::uint8_t>{64, 64, 64, 64}));
  // Signed results are the unsigned ones moved down by 128: 256 / 4 - 128 = -64.
  EXPECT_EQ(softmax<std::int8_t>(row<std::int8_t>({-7, -7, -7, -7}), flat.view(), 8, 0, cfg).storage(),
            (std::vector<std::int8_t>{-64, -64, -64, -64}));
  // The winner's share is the whole 256, which does not fit and saturates to 255; for int8, 256 -
  // 128 = 128 saturates to 127.
  EXPECT_EQ(softmax<std::uint8_t>(row<std::uint8_t>({9, 200, 3}), steep.view(), 8, 0, cfg).storage(),
            (std::vector<std::uint8_t>{0, 255, 0}));
  EXPECT_EQ(softmax<std::int8_t>(row<std::int8_t>({-9, 100, 3}), steep.view(), 8, 0, cfg).storage(),
            (std::vector<std::int8_t>{-128, 127, -128}));
  // A lut_shift of 0 scales by 2^0, so a lone element's full share comes out as 1.
  EXPECT_EQ(softmax<std::uint8_t>(row<std::uint8_t>({5}), flat.view(), 0, 0, cfg).storage(), (std::vector<std::uint8_t>{1}));
  // Dummies that cancel the whole sum: no reciprocal, the row is multiplied by 0, on both paths.
  for (const npu_config::Config* c : {&cfg, &npu_config::ostrel_b0()}) {
    // Each dummy takes the last element's exponential off the sum: two equal terms less two
    // dummies leave 0.
    EXPECT_EQ(softmax<std::uint8_t>(row<std::uint8_t>({3, 3}), flat.view(), 8, 2, *c).storage(),
              (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(softmax<std::int8_t>(row<std::int8_t>({3, 3, 3}), flat.view(), 8, 3, *c).storage(),
              (std::vector<std::int8_t>{-128, -128, -128}));
  }
  // Rows along the last axis of a 3-axis array; an empty outer axis returns the array as it is.
  const auto two_rows = softmax<std::uint8_t>(row<std::uint8_t>({1, 1, 1, 1, 100, 90, 80, 60}, {2, 1, 4}), t05.view(), 8, 0, cfg);
  // Each row uses its own maximum and sum: the equal codes of the first give 256 / 4 = 64,
  // untouched by the larger codes in the second.
  EXPECT_EQ(two_rows.storage(), (std::vector<std::uint8_t>{64, 64, 64, 64, 121, 74, 45, 16}));
  EXPECT_EQ(softmax<std::uint8_t>(NdArray<std::uint8_t>({0, 3}, 0), t05.view(), 8, 0, cfg).shape(), (NdShape{0, 3}));
  // A strided table view is read at k times its stride.
  std::vector<std::int32_t> spread(512, -1);
  // The odd slots keep -1, so a reader that ignored the stride would pick up wrong entries.
  for (std::uint64_t i = 0; i < 256; ++i) spread[2 * i] = t05[{i}];
  const npu_utils::NdView<const std::int32_t> strided(spread.data(), {256}, {2});
  EXPECT_EQ(softmax<std::uint8_t>(row<std::uint8_t>({100, 90, 80, 60}), strided, 8, 0, cfg).storage(),
            (std::vector<std::uint8_t>{121, 74, 45, 16}));
  EXPECT_EQ(softmax_2d<std::uint8_t>(row<std::uint8_t>({100, 90, 80, 60}, {1, 4}), t05.view(), 8, 0).storage(),
            (std::vector<std::uint8_t>{121, 74, 45, 16}));
}

TEST(Softmax, Failures) {
  const auto flat = exp_table(0.0, 1.0f);
  const auto& cfg = npu_config::ostrel();
  // One entry short: in the row {3, 2} the difference 2 - 3 = -1 maps to index 255, just past this
  // table's end.
  const NdArray<std::int32_t> short_table({255}, kMax);
  NdArray<std::uint8_t> transposed({2, 3}, 1);
  // Swapping the axes leaves the elements in their old memory order, so a row along the last axis
  // is no longer contiguous.
  transposed.permute_axes({1, 0});
  // Each call is wrapped so that it fails inside error_of. In the first case two equal terms less
  // three dummies leave minus one term, and -524288 = -2^19 shows the size of a full term in the
  // sum. In the second, a lut_shift of 0 fails for two equal elements although it works for a
  // single one.
  const struct {
    std::function<void()> f;
    const char* text;
  } rows[] = {
      {[&] { softmax<std::int8_t>(row<std::int8_t>({3, 3}), flat.view(), 8, 3, cfg); }, "sum_of_exps(-524288) should be non-negative"},
      {[&] { softmax<std::uint8_t>(row<std::uint8_t>({3, 3}), flat.view(), 0, 0, cfg); }, "exponent(32) should be less than bit_len(32)"},
      {[&] { softmax<std::uint8_t>(row<std::uint8_t>({3}), flat.view(), 32, 0, cfg); }, "attempt to subtract with overflow"},
      {[&] { softmax<std::uint8_t>(NdArray<std::uint8_t>({3, 0}, 0), flat.view(), 8, 0, cfg); }, "rows of length 0 have no softmax or norm"},
      {[&] { softmax<std::uint8_t>(NdArray<std::uint8_t>({}, 0), flat.view(), 8, 0, cfg); }, "the array has no axis to take rows along"},
      {[&] { softmax<std::uint8_t>(transposed, flat.view(), 8, 0, cfg); }, "the array is not in row-major contiguous layout"},
      {[&] { softmax<std::uint8_t>(row<std::uint8_t>({3, 2}), short_table.view(), 8, 0, cfg); }, "index out of bounds: the len is 255 but the index is 255"},
      {[&] { softmax<std::uint8_t>(row<std::uint8_t>({3, 3}), flat.view(), 8, kMax, cfg); }, "attempt to multiply with overflow"},
      // Under OstrelB0 the reciprocal of a sum below one (here 524288 + e - 2e) cannot be formed.
      {[&] { softmax<std::uint8_t>(row<std::uint8_t>({200, 0}), exp_table(0.05, 1.0f).view(), 8, 2, npu_config::ostrel_b0()); },
       "attempt to shift left with overflow"},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of(r.f), r.text);
}

// Random rows against 2^lut_shift · exp(f·(x - max)) / Σ exp(f·(x' - max)), with and without
// dummies (whose share is the last element's), on the integer and the floating-point path.
template <class T>
void check_softmax_against_real_values(const npu_config::Config& cfg, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> code(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  for (int i = 0; i < 300; ++i) {
    const double f = std::uniform_real_distribution<double>(0.01, 0.3)(rng);
    const auto table = exp_table(f, 1.0f);
    // At least one element, so the maximum and the last element below always exist.
    const std::size_t len = 1 + rng() % 40;
    std::vector<T> v(len);
    for (T& x : v) x = static_cast<T>(code(rng));
    const int max = *std::max_element(v.begin(), v.end());
    // Dummies only where their share is small against the row's sum.
    std::int32_t dummies = max - v.back() >= 40 ? static_cast<std::int32_t>(rng() % 3) : 0;
    double sum = 0;
    for (T x : v) sum += std::exp(f * (x - max));
    // The floating-point path stops for sums below one (the row maximum's own term).
    if (sum - dummies * std::exp(f * (v.back() - max)) < 1.01) dummies = 0;
    // The reference must lose the same share as the tested code does: dummies times the last
    // element's exponential, not the maximum's.
    sum -= dummies * std::exp(f * (v.back() - max));
    const auto got = softmax<T>(row<T>(v), table.view(), 8, dummies, cfg).storage();
    for (std::size_t k = 0; k < len; ++k) {
      // The cap at 255 comes before the signed offset, as a dominant element reaches 256: it
      // becomes 255 for uint8 and 255 - 128 = 127 for int8.
      double want = std::min(255.0, 256.0 * std::exp(f * (v[k] - max)) / sum);
      if constexpr (std::is_signed_v<T>) want -= 128;
      // One pair of bounds serves both types, since the values above already lie in 0..255 or
      // -128..127. The tolerance of one code allows for fixed-point rounding.
      EXPECT_NEAR(got[k], std::clamp(std::round(want), -128.0, 255.0), 1.0) << i << " " << k;
    }
  }
}

TEST(Softmax, FollowsTheRealValuesOnEveryPath) {
  check_softmax_against_real_values<std::uint8_t>(npu_config::ostrel(), 1);
  check_softmax_against_real_values<std::int8_t>(npu_config::ostrel(), 2);
  check_softmax_against_real_values<std::uint8_t>(npu_config::ostrel_b0(), 3);
  check_softmax_against_real_values<std::int8_t>(npu_config::ostrel_b0(), 4);
}

TEST(LpNormalization, WorkedRows) {
  const auto& cfg = npu_config::ostrel();
  // Less the input zero point of 128 the row is 3, 4, 0. Its L1 norm is 7, so the results are 128
  // + 128 · 3 / 7 = 182.9 and 128 + 128 · 4 / 7 = 201.1.
  EXPECT_EQ(lp_normalization<std::uint8_t>(row<std::uint8_t>({131, 132, 128}), 128, 128, 1, cfg).storage(),
            (std::vector<std::uint8_t>{183, 201, 128}));
  // The L2 norm of 3, 4, 0 is 5: 128 + 128 · 3 / 5 = 204.8 and 128 + 128 · 4 / 5 = 230.4.
  EXPECT_EQ(lp_normalization<std::uint8_t>(row<std::uint8_t>({131, 132, 128}), 128, 128, 2, cfg).storage(),
            (std::vector<std::uint8_t>{205, 230, 128}));
  for (std::size_t p : {1, 2}) {
    // Every code equals the input zero point, so the norm is 0 and the row becomes the output zero
    // point instead of a division by zero.
    EXPECT_EQ(lp_normalization<std::uint8_t>(row<std::uint8_t>({9, 9, 9}), 9, 77, p, cfg).storage(),
              (std::vector<std::uint8_t>{77, 77, 77}));
    // A row's only nonzero element is ±1 after division under either norm, so 128 + 128 saturates
    // to 255 and 128 - 128 gives 0.
    EXPECT_EQ(lp_normalization<std::uint8_t>(row<std::uint8_t>({140, 128, 100, 128}, {2, 2}), 128, 128, p, cfg).storage(),
              (std::vector<std::uint8_t>{255, 128, 0, 128}));
    EXPECT_EQ(lp_normalization<std::int8_t>(row<std::int8_t>({5, 0, -3, 0}, {2, 2}), 0, 0, p, cfg).storage(),
              (std::vector<std::int8_t>{127, 0, -128, 0}));
    EXPECT_EQ(lp_normalization<std::int8_t>(NdArray<std::int8_t>({0, 4}, 0), 0, 0, p, cfg).shape(), (NdShape{0, 4}));
  }
  EXPECT_EQ(lp_normalization_2d<std::uint8_t>(row<std::uint8_t>({131, 132, 128}, {1, 3}), 128, 128, 2).storage(),
            (std::vector<std::uint8_t>{205, 230, 128}));
  // The array is empty as well, so this also fixes the order of the checks: p is rejected before
  // the row length matters.
  EXPECT_EQ(error_of([&] { lp_normalization<std::uint8_t>(NdArray<std::uint8_t>({0}, 0), 0, 0, 3, cfg); }),
            "l1/l2 normalization implemented only, but given p: 3");
  EXPECT_EQ(error_of([&] { lp_normalization<std::uint8_t>(NdArray<std::uint8_t>({2, 0}, 0), 0, 0, 1, cfg); }),
            "rows of length 0 have no softmax or norm");
  EXPECT_EQ(error_of([&] { lp_normalization<std::uint8_t>(row<std::uint8_t>({1}), std::numeric_limits<std::int32_t>::min(), 0, 1, cfg); }), "attempt to subtract with overflow");
  // The normalized 1 becomes 128, and adding it to an output zero point of kMax must fail rather
  // than wrap or saturate.
  EXPECT_EQ(error_of([&] { lp_normalization<std::uint8_t>(row<std::uint8_t>({1}), 0, kMax, 1, cfg); }), "attempt to add with overflow");
}

// Random rows against zp_out + 128 · d / ||d||_p, on the integer and the floating-point path.
template <class T>
void check_lp_against_real_values(const npu_config::Config& cfg, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> code(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  for (int i = 0; i < 400; ++i) {
    const std::size_t len = 1 + rng() % 50, p = 1 + rng() % 2;
    // Halving keeps the output zero point in 0..127 for uint8 and -64..63 for int8, while the
    // input one covers all of T's codes.
    const int zi = code(rng), zo = code(rng) / 2;
    std::vector<T> v(len);
    for (T& x : v) x = static_cast<T>(code(rng));
    double norm = 0;
    for (T x : v) norm += p == 1 ? std::abs(x - zi) : double(x - zi) * (x - zi);
    if (p == 2) norm = std::sqrt(norm);
    const auto got = lp_normalization<T>(row<T>(v), zi, zo, p, cfg).storage();
    for (std::size_t k = 0; k < len; ++k) {
      // A norm of 0 means that every code equals zi, and the expected value is then zo alone.
      const double want = norm == 0 ? zo : zo + 128.0 * (v[k] - zi) / norm;
      // Unlike in the softmax check, the bounds must be T's own: with zo = 10, a lone uint8 code
      // below zi gives 10 - 128 = -118, which has to clamp to 0.
      EXPECT_NEAR(got[k], std::clamp(std::round(want), double{std::numeric_limits<T>::min()}, double{std::numeric_limits<T>::max()}), 1.0)
          << i << " p " << p;
    }
  }
}

TEST(LpNormalization, FollowsTheRealValuesOnEveryPath) {
  check_lp_against_real_values<std::uint8_t>(npu_config::ostrel(), 5);
  check_lp_against_real_values<std::int8_t>(npu_config::ostrel(), 6);
  check_lp_against_real_values<std::uint8_t>(npu_config::ostrel_b0(), 7);
  check_lp_against_real_values<std::int8_t>(npu_config::vantorin(), 8);
}

}  // namespace
}  // namespace npu_alu
