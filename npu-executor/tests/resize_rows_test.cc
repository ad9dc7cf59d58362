// The resize's row loops of the process's level (ctest runs this at every level, and over the
// portable intrinsics at simde-avx512) against plain loops written here: the linear gather, the
// four-tap requantized rows in each requantization form, the nearest rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../src/kernels/resize/resize_rows.h"
#include "../src/kernels/resize/resize_rows_avx512.h"
#include "npu_alu/fixed_point.h"
#include "npu_utils/cpu_level.h"

namespace npu_executor_common::kernels::detail {
namespace {

using u64 = std::uint64_t;

// The rows without a plan's blocks (element by element).
constexpr const ResizeGatherBlock* nullptr_blocks = nullptr;

// Row lengths around the vector members' 8, 16 and 64 outputs, and past the lengths from which the
// AVX-512 gather and nearest rows serve.
constexpr u64 kLengths[] = {1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 47, 63, 64, 65, 100, 127, 128, 130, 257};

// A block's sixteen taps `taps` (spare ones -1) read from one load of sixteen codes.
ResizeGatherBlock block_of(const std::vector<std::int64_t>& taps, u64 row_length) {
  ResizeGatherBlock b;
  std::int64_t lo = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t t : taps)
    if (t >= 0) lo = std::min(lo, t);
  b.at = row_length < 16 ? 0 : static_cast<std::int32_t>(std::min<std::int64_t>(lo, row_length - 16));
  for (int i = 0; i < 16; ++i) b.bytes[i] = taps[i] < 0 ? 0x80 : static_cast<std::uint8_t>(taps[i] - b.at);
  return b;
}

// Each requantization form: the right shift alone, left shifts, the multiplier -2^31, the widest
// shifts, offsets whose addition may leave i32 (and does for some sums), a zero multiplier.
struct Form {
  std::int32_t multiplier;
  std::int8_t shift;
  std::int32_t offset;
};
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr Form kForms[] = {
    {1518500250, -7, 3},         {1518500250, -12, -100},     {1073741824, 0, 0},
    {1288490189, 3, 17},         {kI32Min, -1, 5},            {kI32Min, 2, -9},
    {2147483647, -31, 0},        {1073741825, 30, 0},         {1518500250, -1, (1 << 30) - 1},
    {1518500250, -1, -(1 << 30) + 1}, {1518500250, 0, kI32Max - 300}, {1518500250, 0, kI32Min + 300},
    {1518500250, 2, kI32Max},    {0, -5, 77},
};

template <class T>
void taps_match_the_plain_loop() {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pair_value(-256, 255), weight_value(-32768, 32767);
  u64 failed_forms = 0;
  for (u64 n : kLengths)
    for (const Form& f : kForms) {
      const u64 padded = resize_padded(n), pair_rows = 3, weight_rows = 2, count = 4;
      std::vector<std::int16_t> pairs(2 * padded * pair_rows), weights(4 * padded * weight_rows, 0);
      for (auto& p : pairs) p = static_cast<std::int16_t>(pair_value(rng));
      for (u64 r = 0; r < weight_rows; ++r)
        for (u64 x = 0; x < 2 * n; ++x) {
          // The weights of the upper and lower taps; past n the padding's zeros.
          weights[4 * padded * r + x] = static_cast<std::int16_t>(weight_value(rng));
          weights[4 * padded * r + 2 * padded + x] = static_cast<std::int16_t>(weight_value(rng));
        }
      const std::uint32_t upper[count] = {0, 1, 2, 0}, lower[count] = {1, 2, 2, 0}, weight_row[count] = {0, 1, 1, 0};
      std::vector<T> want(n * count), got(n * count, 0);
      bool want_ok = true;
      for (u64 y = 0; y < count; ++y)
        for (u64 x = 0; x < n; ++x) {
          const std::int16_t* g = &pairs[2 * padded * upper[y]];
          const std::int16_t* h = &pairs[2 * padded * lower[y]];
          const std::int16_t* w = &weights[4 * padded * weight_row[y]];
          const std::int16_t* v = w + 2 * padded;
          const std::int32_t sum = g[2 * x] * w[2 * x] + g[2 * x + 1] * w[2 * x + 1] + h[2 * x] * v[2 * x] +
                                   h[2 * x + 1] * v[2 * x + 1];
          const std::int64_t code =
              std::int64_t{npu_alu::multiply_by_quantized_multiplier(sum, f.multiplier, f.shift)} + f.offset;
          if (code < kI32Min || code > kI32Max) want_ok = false;
          want[y * n + x] = static_cast<T>(std::clamp<std::int64_t>(code, std::numeric_limits<T>::min(),
                                                                    std::numeric_limits<T>::max()));
        }
      const bool ok = resize_tap_rows<T>(pairs.data(), upper, lower, weights.data(), weight_row, count, n,
                                         f.multiplier, f.shift, f.offset, got.data());
      const std::string where = "n " + std::to_string(n) + ", multiplier " + std::to_string(f.multiplier) + ", shift " +
                                std::to_string(f.shift) + ", offset " + std::to_string(f.offset);
      ASSERT_EQ(ok, want_ok) << where;
      if (!ok) {
        ++failed_forms;
        continue;  // the rows are then partly written
      }
      for (u64 i = 0; i < want.size(); ++i)
        ASSERT_EQ(int(got[i]), int(want[i])) << where << ", output " << i << " (row " << i / n << ")";
    }
  // The overflowing offsets did overflow for some sums, so that the flag was compared both ways.
  EXPECT_GT(failed_forms, 0u);
}

TEST(ResizeRows, TapsMatchThePlainLoopInEveryRequantizationForm) {
  taps_match_the_plain_loop<std::uint8_t>();
  taps_match_the_plain_loop<std::int8_t>();
}

template <class T>
void gather_matches_the_plain_loop() {
  std::mt19937 rng(7);
  for (u64 row_length : {u64{1}, u64{3}, u64{15}, u64{16}, u64{17}, u64{40}})
    for (u64 n : kLengths) {
      // An upscale's taps (each block of eight outputs spans fewer than sixteen codes) and the
      // blocks a plan makes of them; rows of the source in any order.
      if (n < row_length) continue;
      const u64 padded = resize_padded(n), count = 3;
      std::vector<std::int32_t> x0(n), x1(n);
      for (u64 x = 0; x < n; ++x) {
        x0[x] = static_cast<std::int32_t>(x * row_length / n);
        x1[x] = static_cast<std::int32_t>(std::min<u64>(x0[x] + 1, row_length - 1));
      }
      std::vector<ResizeGatherBlock> blocks;
      for (u64 b = 0; b < padded / kResizeBlock; ++b) {
        std::vector<std::int64_t> taps(16, -1);
        for (u64 i = 0; i < kResizeBlock && b * kResizeBlock + i < n; ++i) {
          taps[2 * i] = x0[b * kResizeBlock + i];
          taps[2 * i + 1] = x1[b * kResizeBlock + i];
        }
        blocks.push_back(block_of(taps, row_length));
      }
      std::vector<T> src(row_length * 4);
      for (auto& c : src) c = static_cast<T>(rng());
      const std::int64_t rows[count] = {std::int64_t(2 * row_length), 0, std::int64_t(3 * row_length)};
      for (std::int32_t z : {0, 128, -128, 255}) {
        const std::string where = "row length " + std::to_string(row_length) + ", n " + std::to_string(n) + ", z " +
                                  std::to_string(z);
        for (const ResizeGatherBlock* given : {static_cast<const ResizeGatherBlock*>(blocks.data()), nullptr_blocks}) {
          std::vector<std::int16_t> got(2 * padded * count, 99);
          resize_gather_rows<T>(src.data(), rows, count, row_length, x0.data(), x1.data(), given, n, z, got.data());
          for (u64 r = 0; r < count; ++r)
            for (u64 x = 0; x < n; ++x) {
              const T* row = src.data() + rows[r];
              ASSERT_EQ(got[2 * padded * r + 2 * x], std::int32_t{row[x0[x]]} - z) << where << ", row " << r << ", x " << x;
              ASSERT_EQ(got[2 * padded * r + 2 * x + 1], std::int32_t{row[x1[x]]} - z)
                  << where << ", row " << r << ", x " << x;
            }
        }
      }
    }
}

template <class T>
void nearest_matches_the_plain_loop() {
  std::mt19937 rng(9);
  for (u64 row_length : {u64{1}, u64{5}, u64{16}, u64{23}, u64{70}})
    for (u64 n : kLengths) {
      // Columns that fall and rise inside each block of sixteen (a flip of an upscale), read through
      // one load of sixteen codes each.
      std::vector<std::int64_t> columns(n);
      for (u64 x = 0; x < n; ++x) {
        const u64 up = x * row_length / std::max(n, row_length);
        columns[x] = static_cast<std::int64_t>(x % 2 == 0 ? up : std::min<u64>(up + (x % 5), row_length - 1));
      }
      std::vector<ResizeGatherBlock> blocks;
      bool readable = true;
      for (u64 b = 0; b * 16 < n; ++b) {
        std::vector<std::int64_t> taps(16, -1);
        for (u64 i = 0; i < 16 && 16 * b + i < n; ++i) taps[i] = columns[16 * b + i];
        blocks.push_back(block_of(taps, row_length));
        for (u64 i = 0; i < 16 && 16 * b + i < n; ++i) readable = readable && taps[i] - blocks.back().at < 16;
      }
      if (!readable) continue;
      std::vector<T> src(row_length * 3);
      for (auto& c : src) c = static_cast<T>(rng());
      // Runs of one source row (an upscale's), and a row met again after another.
      const std::vector<std::int64_t> rows = {0, 0, 0, std::int64_t(row_length), std::int64_t(2 * row_length), 0, 0};
      std::vector<T> want(n * rows.size());
      resize_nearest_rows_portable(src.data(), rows.data(), rows.size(), columns.data(), n, want.data());
      for (const ResizeGatherBlock* given : {static_cast<const ResizeGatherBlock*>(blocks.data()), nullptr_blocks}) {
        // Bytes past the rows stay as they were: a tail's store is masked to it.
        std::vector<T> got(n * rows.size() + 64, T{42});
        resize_nearest_rows<T>(src.data(), rows.data(), rows.size(), row_length, columns.data(), given, n, got.data());
        const std::string where = "row length " + std::to_string(row_length) + ", n " + std::to_string(n);
        for (u64 i = 0; i < want.size(); ++i) ASSERT_EQ(int(got[i]), int(want[i])) << where << ", output " << i;
        for (u64 i = want.size(); i < got.size(); ++i) ASSERT_EQ(int(got[i]), 42) << where << ", past the rows " << i;
      }
    }
}

TEST(ResizeRows, GatherAndNearestMatchThePlainLoops) {
  gather_matches_the_plain_loop<std::uint8_t>();
  gather_matches_the_plain_loop<std::int8_t>();
  nearest_matches_the_plain_loop<std::uint8_t>();
  nearest_matches_the_plain_loop<std::int8_t>();
}

// The AVX-512 members serve where the level has them: natively at avx512, from the portable second
// build at simde-avx512 (where this file's other tests would otherwise compare the plain loops with
// themselves), nowhere else.
TEST(ResizeRows, TheAvx512MembersServeTheirLevel) {
  using npu_utils::CpuLevel;
  const auto emulated = npu_utils::portable_intrinsics_level();
  const bool wide = emulated ? *emulated == CpuLevel::Avx512 : npu_utils::cpu_allows(CpuLevel::Avx512);
  EXPECT_EQ(resize_row_wide_members() != nullptr, wide);
}

}  // namespace
}  // namespace npu_executor_common::kernels::detail
