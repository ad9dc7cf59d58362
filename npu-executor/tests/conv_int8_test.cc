// The 8-bit engine at every processor level this machine allows, in one process: the tile
// products against a plain sum, the epilogue members against their portable loops, and the whole
// engine against the checked convolution with 1, 2 and 8 workers, all exactly equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../src/kernels/convolution/conv_engine_parts.h"
#include "../src/kernels/convolution/conv_engines.h"
#include "../src/kernels/convolution/conv_window_rows_members.h"
#include "kernel_testing.h"
#include "npu_alu/convolution.h"
#include "npu_alu/fixed_point_rows.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/parallel.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::kernels::detail {
namespace {

using npu_utils::CpuLevel;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::testing::error_of;

constexpr uint64_t R = kDotTileRows, J = kDotTileChannels;

// Portable up to the level the process runs at: an AVX-512 machine checks all three.
std::vector<CpuLevel> allowed_levels() {
  std::vector<CpuLevel> levels;
  for (CpuLevel l : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512})
    if (npu_utils::cpu_allows(l)) levels.push_back(l);
  return levels;
}
std::string name_of(CpuLevel l) { return std::string(npu_utils::cpu_level_name(l)); }

template <class A, class B>
std::vector<int32_t> plain(const std::vector<A>& a, const std::vector<B>& b, uint64_t k, uint64_t group) {
  std::vector<int32_t> out(R * J, 0);
  for (uint64_t r = 0; r < R; ++r)
    for (uint64_t j = 0; j < J; ++j)
      for (uint64_t t = 0; t < k; ++t) out[r * J + j] += int32_t(a[r * k + t]) * int32_t(b[(t / group) * J * group + j * group + t % group]);
  return out;
}

// The tile products of a level; at Avx512 they are the VNNI ones (without VNNI that level keeps
// the AVX2 products, which the avx2 case checks).
struct TileLevel {
  CpuLevel level;
  bool vnni;
};
void PrintTo(const TileLevel& t, std::ostream* os) { *os << name_of(t.level) << (t.vnni ? " with VNNI" : ""); }
class Int8DotTiles : public ::testing::TestWithParam<TileLevel> {
 protected:
  void SetUp() override {
    if (const auto why = npu_executor_common::testing::missing_level(GetParam().level, GetParam().vnni))
      GTEST_SKIP() << *why;
  }
};
INSTANTIATE_TEST_SUITE_P(Levels, Int8DotTiles,
                         ::testing::Values(TileLevel{CpuLevel::Portable, false}, TileLevel{CpuLevel::Avx2, false},
                                           TileLevel{CpuLevel::Avx512, true}),
                         [](const ::testing::TestParamInfo<TileLevel>& i) {
                           return name_of(i.param.level) + (i.param.vnni ? "_vnni" : "");
                         });

TEST_P(Int8DotTiles, MatchTheirPlainSums) {
  const CpuLevel level = GetParam().level;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> word(-255, 255), filter_word(-8000, 8000), ubyte(0, 255), sbyte(-128, 127);
  // Tap counts around the step widths (odd and even counts of quads for the two-quad passes).
  for (uint64_t k : {0, 4, 8, 12, 60, 64, 252, 256, 260, 580}) {
    std::vector<int16_t> aw(R * k), bw(k * J);
    for (auto& v : aw) v = int16_t(word(rng));
    for (auto& v : bw) v = int16_t(filter_word(rng));
    std::vector<uint8_t> ab(R * k);
    std::vector<int8_t> bb(k * J);
    for (auto& v : ab) v = uint8_t(ubyte(rng));
    for (auto& v : bb) v = int8_t(sbyte(rng));
    // The extremes in one row and one channel: 255 · -128 twice overflows an int16 pair sum.
    for (uint64_t t = 0; t < k; ++t) {
      ab[t] = 255, bb[(t / 4) * J * 4 + (t % 4)] = -128;
      aw[t] = -255, bw[(t / 2) * J * 2 + (t % 2)] = -8000;
    }
    const auto want_words = plain(aw, bw, k, 2), want_bytes = plain(ab, bb, k, 4);
    {
      SCOPED_TRACE("taps " + std::to_string(k));
      const Int8Members& m = int8_members(level);
      std::vector<int32_t> got(R * J, -1);
      m.words(aw.data(), k, bw.data(), got.data());
      EXPECT_EQ(got, want_words);
      // The octet tile on the same operands (its filter in parts of four channels).
      if (k % 8 == 0) {
        std::vector<int16_t> bo(k * J);
        for (uint64_t t = 0; t < k; ++t)
          for (uint64_t j = 0; j < J; ++j) bo[octet_index(k, t, j)] = bw[(t / 2) * J * 2 + j * 2 + t % 2];
        got.assign(R * J, -1);
        m.octets(aw.data(), k, bo.data(), got.data());
        EXPECT_EQ(got, want_words);
      }
      // The one-row forms of the few-positions route, row by row (codes as int16 for both).
      for (uint64_t r = 0; r < R; ++r) {
        std::vector<int32_t> row(J, -1);
        m.word_row(aw.data() + r * k, k, bw.data(), row.data());
        EXPECT_TRUE(std::equal(row.begin(), row.end(), want_words.begin() + r * J)) << "word row " << r;
        const std::vector<int16_t> codes(ab.begin() + r * k, ab.begin() + (r + 1) * k);
        row.assign(J, -1);
        m.byte_row(codes.data(), k, bb.data(), row.data());
        EXPECT_TRUE(std::equal(row.begin(), row.end(), want_bytes.begin() + r * J)) << "byte row " << r;
      }
      // The byte tile that reads its rows in segments: one segment of whole rows, then three with
      // their own row steps (codes past each segment's taps that would change the sums).
      if (m.segment_bytes) {
        const uint8_t* whole = ab.data();
        got.assign(R * J, -1);
        m.segment_bytes(ByteRows{&whole, 1, k, k}, bb.data(), got.data());
        EXPECT_EQ(got, want_bytes);
        if (k % 12 == 0) {
          const uint64_t len = k / 3, step = len + 12;
          std::vector<std::vector<uint8_t>> parts(3, std::vector<uint8_t>(R * step, uint8_t(255)));
          for (uint64_t p = 0; p < 3; ++p)
            for (uint64_t r = 0; r < R; ++r)
              for (uint64_t e = 0; e < len; ++e) parts[p][r * step + e] = ab[r * k + p * len + e];
          const uint8_t* seg[3] = {parts[0].data(), parts[1].data(), parts[2].data()};
          got.assign(R * J, -1);
          m.segment_bytes(ByteRows{seg, 3, len, step}, bb.data(), got.data());
          EXPECT_EQ(got, want_bytes);
        }
      }
      // A level's byte tile reads the codes as bytes or widened to int16.
      ASSERT_NE(m.bytes == nullptr, m.wide_bytes == nullptr);
      got.assign(R * J, -1);
      if (m.bytes) {
        m.bytes(ab.data(), k, bb.data(), got.data());
      } else {
        // Widened rows as one segment, then as three segments with their own row steps.
        const std::vector<int16_t> wide(ab.begin(), ab.end());
        const int16_t* whole = wide.data();
        m.wide_bytes(WideRows{&whole, 1, k, k}, bb.data(), got.data());
        EXPECT_EQ(got, want_bytes);
        if (k % 12 != 0) continue;
        const uint64_t len = k / 3, step = len + 12;
        std::vector<std::vector<int16_t>> parts(3, std::vector<int16_t>(R * step, int16_t(-30000)));
        for (uint64_t p = 0; p < 3; ++p)
          for (uint64_t r = 0; r < R; ++r)
            for (uint64_t e = 0; e < len; ++e) parts[p][r * step + e] = ab[r * k + p * len + e];
        const int16_t* seg[3] = {parts[0].data(), parts[1].data(), parts[2].data()};
        got.assign(R * J, -1);
        m.wide_bytes(WideRows{seg, 3, len, step}, bb.data(), got.data());
      }
      EXPECT_EQ(got, want_bytes);
    }
  }
}

// Under NPU_CPU_LEVEL=simde-avx512 the members come from the portable second build, whatever the
// level asked (the tests above then compare those with the portable loops): an entry that ran
// the portable loops instead would pass and test nothing.
TEST(Int8Members, ThePortableIntrinsicsBuildServesItsLevel) {
  if (!npu_utils::portable_intrinsics_level()) GTEST_SKIP() << "NPU_CPU_LEVEL names no portable-intrinsics level";
  const Int8Members& portable = portable_int8_members();
  for (CpuLevel level : {CpuLevel::Portable, CpuLevel::Avx512}) {
    const Int8Members& m = int8_members(level);
    EXPECT_NE(m.bytes, nullptr);
    EXPECT_NE(m.bytes, portable.bytes);
    EXPECT_NE(m.words, portable.words);
    EXPECT_NE(m.segment_bytes, nullptr);
    EXPECT_NE(m.pair_row, nullptr);
    EXPECT_NE(m.planes_block, nullptr);
    EXPECT_NE(m.block_planes, nullptr);
  }
}

// So do the window rows' tiles: the VNNI byte tiles under simde-avx512 (just the row's positions
// up to six), the AVX2 pair tiles under simde-avx2, for every level asked.
TEST(Int8Members, ThePortableIntrinsicsBuildServesTheWindowRows) {
  const std::optional<CpuLevel> emulated = npu_utils::portable_intrinsics_level();
  if (!emulated) GTEST_SKIP() << "NPU_CPU_LEVEL names no portable-intrinsics level";
  const bool vnni = *emulated == CpuLevel::Avx512;
  for (CpuLevel level : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512})
    for (uint64_t ow : {1, 5, 6, 7, 40}) {
      SCOPED_TRACE("ow " + std::to_string(ow));
      const std::optional<engine::WindowMember> m = engine::window_vector_member(level, ow);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->bytes != nullptr, vnni);
      EXPECT_EQ(m->words != nullptr, !vnni);
      EXPECT_EQ(m->rows, vnni ? (ow <= 6 ? ow : 16) : std::min<uint64_t>(ow, 6));
    }
}

// The row sums and offset stores of each level in their own case.
class Int8EpilogueMembers : public ::testing::TestWithParam<CpuLevel> {
 protected:
  void SetUp() override {
    if (const auto why = npu_executor_common::testing::missing_level(GetParam())) GTEST_SKIP() << *why;
  }
};
INSTANTIATE_TEST_SUITE_P(Levels, Int8EpilogueMembers, ::testing::ValuesIn(npu_executor_common::testing::every_level()),
                         npu_executor_common::testing::level_name);

// The level's pair rows against the plain interleave: rows of none to past two vectors of 32
// pairs, from offsets 0 to 3, either tap's row absent (its zeros), each row in room of its own
// size (a read past it is a sanitizer's finding) and the result with a guard after it, which no
// pair row may write.
TEST_P(Int8EpilogueMembers, PairRowsInterleaveTwoTapsRows) {
  const Int8Members& m = int8_members(GetParam());
  if (!m.pair_row) GTEST_SKIP() << "the level has no pair rows of its own: the plane route's steps serve";
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> value(-32768, 32767);
  constexpr uint64_t kGuard = 8;
  for (uint64_t n = 0; n <= 70; ++n)
    for (uint64_t at : {0, 1, 3})
      for (int absent = 0; absent < 3; ++absent) {
        std::vector<int16_t> a(at + n), b(at + n);
        for (int16_t& x : a) x = static_cast<int16_t>(value(rng));
        for (int16_t& x : b) x = static_cast<int16_t>(value(rng));
        const int16_t* const ra = absent == 1 ? nullptr : a.data() + at;
        const int16_t* const rb = absent == 2 ? nullptr : b.data() + at;
        std::vector<int16_t> got(2 * n + kGuard, int16_t{0x5A5A}), want = got;
        for (uint64_t p = 0; p < n; ++p) want[2 * p] = ra ? ra[p] : 0, want[2 * p + 1] = rb ? rb[p] : 0;
        m.pair_row(ra, rb, n, got.data());
        ASSERT_EQ(got, want) << "n " << n << " from " << at << (absent == 1 ? " a absent" : absent == 2 ? " b absent" : "");
      }
}

// The level's widened rows against x - zx: rows of none to past two vectors of 32 codes, from
// offsets 0 to 3, signed and unsigned codes at their zero points' extremes, each row in room of
// its own size and the result with a guard after it, which no widened row may write.
template <class T>
void expect_widened_rows(const Int8Members& m) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> value(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  constexpr uint64_t kGuard = 8;
  for (uint64_t n = 0; n <= 70; ++n)
    for (uint64_t at : {0, 1, 3})
      for (int zx : {int{std::numeric_limits<T>::min()}, 0, 3, int{std::numeric_limits<T>::max()}}) {
        std::vector<T> x(at + n);
        for (T& v : x) v = static_cast<T>(value(rng));
        std::vector<int16_t> got(n + kGuard, int16_t{0x5A5A}), want = got;
        for (uint64_t i = 0; i < n; ++i) want[i] = static_cast<int16_t>(x[at + i] - zx);
        m.widen_row<T>()(x.data() + at, n, static_cast<int16_t>(zx), got.data());
        ASSERT_EQ(got, want) << "n " << n << " from " << at << " zero point " << zx;
      }
}
TEST_P(Int8EpilogueMembers, WidenedRowsAreCodesLessTheZeroPoint) {
  const Int8Members& m = int8_members(GetParam());
  if (!m.widen_row_i8) GTEST_SKIP() << "the level has no widened rows of its own: its loops serve";
  expect_widened_rows<int8_t>(m);
  expect_widened_rows<uint8_t>(m);
}

// A row's codes between channel planes and channels-last rows, both ways, against the plain
// loops: the level's blocks of 16 channels x 64 positions (where it has them) and the tiles and
// bytes around them, channel counts in sixteens and not, runs short of a block, one block and
// past it, planes an odd number of codes apart; nothing written past the codes asked for.
TEST_P(Int8EpilogueMembers, RowsMoveBetweenChannelPlanesAndChannelsLast) {
  const Int8Members& m = int8_members(GetParam());
  std::mt19937 rng(13);
  constexpr uint8_t kGuard = 0xA5;
  for (uint64_t c : {8, 16, 24, 48, 64})
    for (uint64_t count : {5, 16, 63, 64, 65, 128, 130, 200}) {
      SCOPED_TRACE("c " + std::to_string(c) + " count " + std::to_string(count));
      const uint64_t plane = count + 7;
      std::vector<uint8_t> planes(c * plane), row(count * c), tile(16 * count);
      for (uint8_t& v : planes) v = static_cast<uint8_t>(rng());
      for (uint8_t& v : row) v = static_cast<uint8_t>(rng());
      std::vector<uint8_t> got_row(count * c + 64, kGuard), want_row = got_row;
      for (uint64_t x = 0; x < count; ++x)
        for (uint64_t ch = 0; ch < c; ++ch) want_row[x * c + ch] = planes[ch * plane + x];
      engine::planes_into_row(planes.data(), count, c, plane, tile.data(), got_row.data(), m);
      ASSERT_EQ(got_row, want_row);
      std::vector<uint8_t> got_planes(c * plane, kGuard), want_planes = got_planes;
      for (uint64_t x = 0; x < count; ++x)
        for (uint64_t ch = 0; ch < c; ++ch) want_planes[ch * plane + x] = row[x * c + ch];
      engine::row_into_planes(row.data(), count, c, plane, tile.data(), got_planes.data(), m);
      ASSERT_EQ(got_planes, want_planes);
    }
}

TEST_P(Int8EpilogueMembers, MatchThePortableLoops) {
  const CpuLevel level = GetParam();
  std::mt19937 rng(5);
  std::uniform_int_distribution<int32_t> any(-1 << 20, 1 << 20), small(-300, 300);
  const Int8Members& portable = portable_int8_members();
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  for (std::size_t lanes : npu_executor_common::testing::awkward_sizes()) {
    // Past `lanes` the inputs hold values that would overflow, and the outputs a canary.
    std::vector<int32_t> bias(lanes + 16, kMax), acc(lanes + 16, kMax), corr(lanes + 16, -kMax), scaled(lanes + 16, kMax);
    for (std::size_t l = 0; l < lanes; ++l) bias[l] = any(rng), acc[l] = any(rng), corr[l] = any(rng), scaled[l] = small(rng);
    std::vector<int32_t> want_sums(lanes + 16, 7);
    portable.row_sums(bias.data(), acc.data(), corr.data(), want_sums.data(), lanes);
    {
      SCOPED_TRACE("lanes " + std::to_string(lanes));
      const Int8Members& m = int8_members(level);
      std::vector<int32_t> sums(lanes + 16, 7);
      m.row_sums(bias.data(), acc.data(), corr.data(), sums.data(), lanes);
      EXPECT_EQ(sums, want_sums);
      // Offsets that fit, that take values past T's ends both ways, and that overflow i32 at the
      // last lane only.
      for (int32_t offset : {0, 5, -200, 200}) {
        std::vector<int8_t> want_i8(lanes + 16, 99), got_i8(lanes + 16, 99);
        std::vector<uint8_t> want_u8(lanes + 16, 99), got_u8(lanes + 16, 99);
        EXPECT_TRUE(portable.store_i8(scaled.data(), offset, want_i8.data(), lanes));
        EXPECT_TRUE(portable.store_u8(scaled.data(), offset, want_u8.data(), lanes));
        EXPECT_TRUE(m.store_i8(scaled.data(), offset, got_i8.data(), lanes)) << offset;
        EXPECT_TRUE(m.store_u8(scaled.data(), offset, got_u8.data(), lanes)) << offset;
        EXPECT_EQ(got_i8, want_i8) << offset;
        EXPECT_EQ(got_u8, want_u8) << offset;
      }
      if (lanes == 0) continue;
      std::vector<int32_t> edge = scaled;
      edge[lanes - 1] = kMax - 3;
      std::vector<int8_t> out(lanes + 16);
      EXPECT_FALSE(m.store_i8(edge.data(), 4, out.data(), lanes));
      EXPECT_TRUE(m.store_i8(edge.data(), 3, out.data(), lanes));
      edge[lanes - 1] = -kMax;
      EXPECT_FALSE(m.store_i8(edge.data(), -2, out.data(), lanes));
      EXPECT_TRUE(m.store_i8(edge.data(), -1, out.data(), lanes));
    }
  }
}

// The one-pass epilogue against its three steps apart (row sums, npu-alu's multiplication, the
// portable store): every shift of its range, multipliers up to both ends of i32, sums that the
// left shift takes past i32, tails of lanes and rows, and an offset that leaves i32.
// `right_only`: shifts of at most 0 and no multiplier -2^31 (the runs without those steps);
// `held`: besides, multipliers of at least 0 and shifts right of 1 and more, which with an offset at
// or below T's minimum take the one rounding with the offset in it (as far as the offset's size
// lets the shift go: past that, the other steps).
template <class T>
void check_one_pass_epilogue(const Int8Members& m, std::mt19937& rng, bool right_only, bool held = false) {
  const Epilogue<T> one_pass = m.template epilogue<T>();
  if (!one_pass) return;
  const Int8Members& portable = portable_int8_members();
  const int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  std::uniform_int_distribution<int32_t> any(kMin + (right_only ? 1 : 0), kMax), sum(-1 << 22, 1 << 22),
      shift(-31, held ? -1 : right_only ? 0 : 30), pick(right_only ? 1 : 0, 9);
  // One row of more lanes than a block: the plane route's one position hands over all its
  // channels' sums so.
  for (uint64_t lanes : {uint64_t{1}, uint64_t{7}, uint64_t{8}, uint64_t{13}, J, J + 9})
    for (uint64_t rows : {uint64_t{1}, uint64_t{3}, R})
      for (int32_t offset : {0, -7, 100, kMax - 100, -128, -(1 << 20)}) {
        if (lanes > J && rows > 1) continue;
        // The last row ends at its lanes rounded up to eight, as a caller's may (the sanitizer
        // build catches a member that reads further).
        std::vector<int32_t> acc((rows - 1) * J + (lanes + 7) / 8 * 8), bias(lanes), corr(lanes), mult(lanes),
            shifts(lanes);
        for (auto& v : acc) v = pick(rng) == 0 ? kMin / 2 + sum(rng) : sum(rng);
        for (uint64_t l = 0; l < lanes; ++l) {
          bias[l] = sum(rng), corr[l] = sum(rng), shifts[l] = shift(rng);
          const int32_t p = pick(rng);
          mult[l] = p == 0 ? kMin : (p == 1 ? kMax : any(rng));
          // Halves without a shift: odd sums give the exact ties of the doubling high product.
          if (p == 2) mult[l] = 1 << 30, shifts[l] = 0;
          if (held) mult[l] = mult[l] == kMin ? kMax : std::abs(mult[l]), shifts[l] = std::min(shifts[l], -1);
        }
        std::vector<int8_t> shifts8(shifts.begin(), shifts.end());
        const uint64_t stride = lanes + 3;
        std::vector<T> want(rows * stride, T(9)), got(rows * stride, T(9));
        bool want_ok = true;
        for (uint64_t r = 0; r < rows; ++r) {
          std::vector<int32_t> sums(lanes), scaled(lanes);
          portable.row_sums(bias.data(), acc.data() + r * J, corr.data(), sums.data(), lanes);
          npu_alu::multiply_by_quantized_multipliers(sums.data(), mult.data(), shifts8.data(), scaled.data(), lanes);
          want_ok = want_ok && portable.template store<T>()(scaled.data(), offset, want.data() + r * stride, lanes);
        }
        const bool got_ok = one_pass(acc.data(), rows, lanes, bias.data(), corr.data(), mult.data(), shifts.data(),
                                     offset, got.data(), stride);
        ASSERT_EQ(got_ok, want_ok) << lanes << " " << rows << " " << offset;
        if (want_ok) { ASSERT_EQ(got, want) << lanes << " " << rows << " " << offset; }
      }
}

TEST(Int8Epilogue, TheOnePassFormMatchesTheStepsApart) {
  std::mt19937 rng(11);
  for (CpuLevel level : allowed_levels()) {
    SCOPED_TRACE(name_of(level));
    for (int round = 0; round < 20; ++round) {
      for (bool right_only : {false, true}) {
        check_one_pass_epilogue<int8_t>(int8_members(level), rng, right_only);
        check_one_pass_epilogue<uint8_t>(int8_members(level), rng, right_only);
      }
      check_one_pass_epilogue<int8_t>(int8_members(level), rng, true, true);
      check_one_pass_epilogue<uint8_t>(int8_members(level), rng, true, true);
    }
  }
}

// One convolution: input [n, h, w, c], filter [co, kh, kw, c / groups].
struct Shape {
  uint64_t n, h, w, c, co, kh, kw, sh, sw, dh, dw, groups;
};

// The engine at each level and worker count against the checked convolution; `zw` per output
// channel picks the form (a filter zero point that takes w - zw out of a signed byte gives words).
template <class T>
void check_engine(const Shape& s, std::mt19937& rng, int32_t zx, std::vector<int32_t> zw, int32_t zy,
                  int32_t bias_lo, int32_t bias_hi, std::array<uint64_t, 4> pads = {}) {
  std::uniform_int_distribution<int> code(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  std::uniform_int_distribution<int32_t> bias_d(bias_lo, bias_hi);
  const NdArray<T> x = NdArray<T>::from_fn({s.n, s.h, s.w, s.c}, [&](const NdShape&) { return T(code(rng)); });
  const NdArray<T> f =
      NdArray<T>::from_fn({s.co, s.kh, s.kw, s.c / s.groups}, [&](const NdShape&) { return T(code(rng)); });
  const NdArray<int32_t> b = NdArray<int32_t>::from_fn({s.co}, [&](const NdShape&) { return bias_d(rng); });
  std::vector<double> scales(zw.size());
  for (std::size_t i = 0; i < scales.size(); ++i) scales[i] = 0.002 + 0.001 * double(i % 7);
  const npu_alu::ConvRequantParams params(scales, zx, std::move(zw), zy, 0.05, 0.3);
  // Padding with any code: the engine's own against the padded copy's.
  const T fill = T(code(rng));
  const bool padded = pads != std::array<uint64_t, 4>{};
  const NdArray<T> xp = padded ? pad_hw<T>(x.view(), pads[0], pads[1], pads[2], pads[3], fill) : x;
  std::string want_error;
  NdArray<T> want;
  want_error = error_of([&] {
    want = npu_alu::quantized_grouped_conv2d<T>(params, xp.view(), f.view(), b.view(), s.sh, s.sw, s.dh, s.dw, s.groups);
  });
  for (CpuLevel level : allowed_levels())
    for (std::size_t workers : {1, 2, 8}) {
      SCOPED_TRACE(name_of(level) + " workers " + std::to_string(workers));
      NdArray<T> got;
      std::string got_error;
      npu_utils::parallel::with_workers(workers, [&] {
        got_error = error_of([&] {
          got = quantized_conv2d_padded<T>(params, x.view(), pads, fill, f.view(), b.view(), s.sh, s.sw, s.dh, s.dw,
                                           s.groups, level);
        });
      });
      ASSERT_EQ(got_error, want_error);
      ASSERT_EQ(got.shape(), want.shape());
      ASSERT_EQ(got.view().to_vec(), want.view().to_vec());
    }
  // A 1 x 1 convolution of a dense input, stride 1, also by the positions route (one or several),
  // with the plan the engine made; a plan the engine would not take serves no more there.
  if (s.kh != 1 || s.kw != 1 || s.sh != 1 || s.sw != 1 || s.groups != 1 || padded || x.size() == 0) return;
  std::shared_ptr<const EnginePlan> plan;
  (void)error_of([&] {
    quantized_conv2d_planned<T>(params, x.view(), pads, fill, f.view(), b.view(), s.sh, s.sw, s.dh, s.dw, s.groups, plan);
  });
  ASSERT_NE(plan, nullptr);
  for (CpuLevel level : allowed_levels()) {
    SCOPED_TRACE(name_of(level) + " positions");
    std::optional<std::vector<T>> got;
    const std::string got_error = error_of(
        [&] { got = quantized_conv2d_one_position<T>(*plan, x.view().data(), level, s.n * s.h * s.w); });
    if (!plan->ok || !plan->sums_in_range) {
      ASSERT_FALSE(got.has_value());
      continue;
    }
    ASSERT_EQ(got_error, want_error);
    if (got) {
      ASSERT_EQ(*got, want.view().to_vec());
    }
  }
}

TEST(Int8Engine, EveryLevelAndWorkerCountGivesTheCheckedBytes) {
  std::mt19937 rng(7);
  const std::vector<Shape> shapes = {
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},       // one of everything
      {0, 3, 3, 2, 5, 1, 1, 1, 1, 1, 1, 1},       // no image
      {1, 5, 11, 3, 33, 3, 3, 1, 1, 1, 1, 1},     // 9 positions (a tile and one), 33 channels, 27 taps
      {2, 6, 17, 5, 31, 2, 3, 2, 1, 1, 2, 1},     // strides and dilations, 31 channels
      {1, 7, 10, 8, 64, 3, 3, 1, 1, 1, 1, 2},     // two groups of 32 channels
      {1, 3, 8, 64, 40, 3, 3, 1, 1, 1, 1, 1},     // 576 taps, as in the benchmarks
      {1, 4, 16, 7, 8, 1, 1, 1, 1, 1, 1, 1},      // 7 taps, two whole tiles
      {2, 7, 29, 8, 40, 2, 3, 1, 3, 2, 1, 1},     // window rows read in place: stride 3, dilated down
      {1, 3, 4, 0, 5, 2, 2, 1, 1, 1, 1, 1},       // no channels, so no taps: the bias alone
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE("c " + std::to_string(s.c) + " co " + std::to_string(s.co) + " w " + std::to_string(s.w));
    // Bytes (filter values minus zero point are signed bytes), then words.
    check_engine<uint8_t>(s, rng, 128, {128}, 100, -5000, 5000);
    check_engine<int8_t>(s, rng, -3, {0}, 5, -5000, 5000);
    check_engine<uint8_t>(s, rng, 7, {0}, 3, -5000, 5000);
    std::vector<int32_t> per_channel(s.co);
    for (uint64_t j = 0; j < s.co; ++j) per_channel[j] = int32_t(j % 5) * 40 - 60;
    check_engine<int8_t>(s, rng, 20, per_channel, -7, -5000, 5000);
    // A bias with no headroom for the proof: the checked convolution answers, alike.
    check_engine<int8_t>(s, rng, 0, {0}, 0, 2147400000, 2147450000);
    // An input zero point far outside the codes' type, in both forms: the words' differences
    // x - zx do not fit int16 though the sums are in range.
    check_engine<int8_t>(s, rng, 40000, per_channel, 0, -5000, 5000);
    check_engine<uint8_t>(s, rng, -70000, {128}, 0, -5000, 5000);
  }
}

// The products of one position, as a Gemm's, and of a few, as a MatMul's tokens: channel counts
// around the 32 of a block, taps around the groups of the operand forms and past the route's kept
// row.
TEST(Int8Engine, OnePositionGivesTheCheckedBytes) {
  std::mt19937 rng(11);
  for (uint64_t co : {1, 12, 32, 33, 70})
    for (uint64_t c : {1, 3, 40, 64, 601}) {
      SCOPED_TRACE("c " + std::to_string(c) + " co " + std::to_string(co));
      const Shape s{1, 1, 1, c, co, 1, 1, 1, 1, 1, 1, 1};
      // Several positions too, as a MatMul's few tokens: a tile's rows and one more.
      const Shape tokens{2, 1, 9, c, co, 1, 1, 1, 1, 1, 1, 1};
      check_engine<uint8_t>(s, rng, 128, {128}, 100, -5000, 5000);
      check_engine<int8_t>(s, rng, -3, {0}, 5, -5000, 5000);
      std::vector<int32_t> per_channel(co);
      for (uint64_t j = 0; j < co; ++j) per_channel[j] = int32_t(j % 5) * 40 - 60;
      check_engine<int8_t>(s, rng, 20, per_channel, -7, -5000, 5000);
      check_engine<int8_t>(s, rng, 0, {0}, 0, 2147400000, 2147450000);
      check_engine<int8_t>(s, rng, 40000, per_channel, 0, -5000, 5000);
      check_engine<uint8_t>(tokens, rng, 128, {128}, 100, -5000, 5000);
      check_engine<int8_t>(tokens, rng, 20, per_channel, -7, -5000, 5000);
      check_engine<int8_t>(tokens, rng, 40000, per_channel, 0, -5000, 5000);
    }
}

TEST(Int8Engine, PaddingInTheEngineGivesThePaddedCopysBytes) {
  std::mt19937 rng(9);
  const std::vector<Shape> shapes = {
      {1, 5, 11, 3, 33, 3, 3, 1, 1, 1, 1, 1},  // a tile and one
      {2, 6, 17, 5, 31, 2, 3, 2, 1, 1, 2, 1},  // strides and dilations
      {1, 7, 10, 8, 64, 3, 3, 1, 2, 1, 1, 2},  // two groups
      {1, 1, 2, 4, 8, 3, 3, 1, 1, 1, 1, 1},    // windows wider than the input, taps all padding
      {2, 6, 13, 4, 33, 3, 3, 2, 2, 1, 1, 1},  // window rows read in place, strides 2
  };
  const std::vector<std::array<uint64_t, 4>> pads = {{1, 1, 1, 1}, {2, 0, 0, 3}, {0, 3, 2, 0}};
  for (const Shape& s : shapes)
    for (const auto& p : pads) {
      SCOPED_TRACE("c " + std::to_string(s.c) + " w " + std::to_string(s.w) + " pads " + std::to_string(p[0]) +
                   std::to_string(p[1]) + std::to_string(p[2]) + std::to_string(p[3]));
      check_engine<uint8_t>(s, rng, 128, {128}, 100, -5000, 5000, p);
      check_engine<int8_t>(s, rng, -3, {0}, 5, -5000, 5000, p);
      std::vector<int32_t> per_channel(s.co);
      for (uint64_t j = 0; j < s.co; ++j) per_channel[j] = int32_t(j % 5) * 40 - 60;
      check_engine<int8_t>(s, rng, 20, per_channel, -7, -5000, 5000, p);
    }
}

TEST(Int8Engine, AnOutputOffsetThatLeavesI32FailsAlikeAtEveryLevel) {
  // A multiplier of 2^31 - 1 with a left shift of 20 takes 127 · 127 to 2147483646; an output zero
  // point of 2 then overflows in the last of 20 channels as in the first.
  const double scale = 1048576.0 * (1.0 - 1.0 / 2147483648.0);
  const NdArray<int8_t> x({1, 1, 1, 1}, 127), f({20, 1, 1, 1}, 127);
  const NdArray<int32_t> b({20}, 0);
  for (int32_t zy : {1, 2}) {
    const npu_alu::ConvRequantParams params(std::vector<double>{1.0}, 0, {0}, zy, scale, 1.0);
    const std::string want =
        error_of([&] { npu_alu::quantized_grouped_conv2d<int8_t>(params, x.view(), f.view(), b.view(), 1, 1, 1, 1, 1); });
    for (CpuLevel level : allowed_levels()) {
      SCOPED_TRACE(name_of(level) + " zero point " + std::to_string(zy));
      EXPECT_EQ(error_of([&] { quantized_conv2d<int8_t>(params, x.view(), f.view(), b.view(), 1, 1, 1, 1, 1, level); }),
                want);
      std::shared_ptr<const EnginePlan> plan;
      (void)error_of([&] { quantized_conv2d_planned<int8_t>(params, x.view(), {}, 0, f.view(), b.view(), 1, 1, 1, 1, 1, plan); });
      EXPECT_EQ(error_of([&] { quantized_conv2d_one_position<int8_t>(*plan, x.view().data(), level); }), want);
    }
  }
}

}  // namespace
}  // namespace npu_executor_common::kernels::detail
