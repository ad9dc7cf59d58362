// Every route of the 8-bit convolutions (the plane route and its forms, the channels-last engine,
// its kept plans, the depthwise plane plan's routes, the transposed convolution's phases, and the
// kernels' entries that pick among them) against the checked reference, codes and failure texts:
// a table of the edges, then a seeded sweep of the generator's legal geometry. The fuzz target
// conv_int8_routes draws from the same generator.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "conv_int8_cases.h"

namespace npu_executor_common::conv_cases {
namespace {

// One geometry of the table, its codes and quantization drawn several times over.
struct Row {
  const char* what;
  Family family;
  Aim aim;
  bool channels_first;
  u64 n, c, h, w, co, kh, kw, sh, sw, dh, dw, groups;
  std::array<u64, 4> pads;  // top, bottom, left, right
};

Case case_of(const Row& r, bool is_signed) {
  Case k;
  k.family = r.family, k.aim = r.aim, k.is_signed = is_signed;
  k.channels_first = k.output_first = r.channels_first;
  k.n = r.n, k.c = r.c, k.h = r.h, k.w = r.w, k.co = r.co, k.kh = r.kh, k.kw = r.kw, k.sh = r.sh, k.sw = r.sw;
  k.dh = r.dh, k.dw = r.dw, k.groups = r.groups, k.pads = r.pads;
  return k;
}

// The row at both code types, with quantizations drawn from `fills` seeds and the zero points at
// each pair of their ends.
void check_row(const Row& r, int fills) {
  for (bool is_signed : {false, true})
    for (int fill = 0; fill < fills + 4; ++fill) {
      Case k = case_of(r, is_signed);
      RandomSource s(static_cast<u64>(fill) * 7919 + 1);
      k.filter_first = fill % 3 == 1;
      k.output_first = fill % 5 == 3 ? !r.channels_first : r.channels_first;
      fill_case(k, s);
      if (fill >= fills) {
        const i32 lo = is_signed ? -128 : 0, hi = is_signed ? 127 : 255, corner = fill - fills;
        k.zx = corner & 1 ? hi : lo, k.zy = corner & 2 ? hi : lo;
        for (i32& z : k.zw) z = corner == 1 || corner == 2 ? hi : lo;
      }
      const std::string found = check_case(k);
      ASSERT_EQ(found, "") << r.what << ": " << k.text();
    }
}

constexpr Family kConv = Family::Conv;
constexpr Family kDepthwise = Family::Depthwise;
constexpr Family kTranspose = Family::Transpose;

// A left pad past 8 + the window's reach at unit strides over channel pairs, without a bottom pad:
// the plane route's shifted rows once ran their last row's zeros past the rows' end (a reversed
// fill and a crash at every level). ONNX allows any pad, the window's reach or not.
TEST(ConvInt8Routes, LeftPadsPastTheWindowOverChannelPairs) {
  // The smallest: x [1, 2, 6, 1], w [2, 2, 3, 1], ONNX pads [0, 9, 0, 0]; a left pad of 8 ran.
  check_row({"smallest", kConv, Aim::Shifted, true, 1, 2, 6, 1, 2, 3, 1, 1, 1, 1, 1, 1, {0, 0, 9, 0}}, 2);
  check_row({"left pad 8", kConv, Aim::Shifted, true, 1, 2, 6, 1, 2, 3, 1, 1, 1, 1, 1, 1, {0, 0, 8, 0}}, 2);
  struct Window {
    u64 kh, kw;
  };
  for (u64 c : {2, 4, 8})
    for (Window win : {Window{2, 1}, Window{3, 1}, Window{17, 3}, Window{117, 1}})
      for (u64 past : {1, 7, 40}) {
        const u64 left = 8 + (win.kw - 1) + past;
        const std::string what = "c " + std::to_string(c) + " window " + std::to_string(win.kh) + "x" +
                                 std::to_string(win.kw) + " left " + std::to_string(left);
        check_row({what.c_str(), kConv, Aim::Shifted, true, 1, c, win.kh + 1, 2, 3, win.kh, win.kw, 1, 1, 1, 1, 1,
                   {0, 0, left, 1}},
                  1);
      }
  // Dilated across, and two images.
  check_row({"dilated", kConv, Aim::Shifted, true, 2, 4, 5, 3, 5, 2, 3, 1, 1, 2, 3, 1, {1, 0, 20, 0}}, 2);
}

TEST(ConvInt8Routes, TheEdgesOfEachRoute) {
  const Row rows[] = {
      // what                          family  aim                 NCHW  n  c   h    w   co  kh  kw sh sw dh dw g  pads
      {"one of everything", kConv, Aim::General, true, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}},
      {"one of everything, last", kConv, Aim::General, false, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}},
      {"a window of padding only", kConv, Aim::General, true, 1, 3, 1, 1, 2, 3, 3, 1, 1, 1, 1, 1, {2, 2, 2, 2}},
      {"pads past the window", kConv, Aim::General, true, 1, 3, 4, 5, 4, 2, 2, 1, 1, 1, 1, 1, {5, 6, 7, 9}},
      {"pads past, strided", kConv, Aim::General, false, 1, 3, 4, 5, 4, 2, 3, 3, 2, 2, 1, 1, {7, 5, 9, 8}},
      {"odd, past a tile", kConv, Aim::General, false, 1, 17, 5, 33, 33, 3, 3, 1, 1, 1, 1, 1, {1, 1, 1, 1}},
      {"odd, past a tile, first", kConv, Aim::General, true, 2, 17, 5, 33, 33, 3, 3, 1, 1, 1, 1, 1, {1, 1, 1, 1}},
      {"pointwise", kConv, Aim::Pointwise, true, 1, 24, 3, 96, 16, 1, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}},
      {"pointwise, chunk tail", kConv, Aim::Pointwise, true, 1, 7, 1, 262, 5, 1, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}},
      {"pointwise, padded", kConv, Aim::Pointwise, true, 1, 4, 6, 7, 7, 1, 1, 2, 2, 1, 1, 1, {1, 0, 0, 2}},
      {"one position", kConv, Aim::OnePosition, true, 1, 200, 1, 1, 50, 1, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}},
      {"one position, groups", kConv, Aim::OnePosition, true, 1, 12, 1, 1, 18, 1, 1, 1, 1, 1, 1, 2, {0, 0, 0, 0}},
      {"shifted, rows a pitch apart", kConv, Aim::Shifted, true, 1, 4, 3, 240, 6, 2, 3, 1, 1, 1, 1, 1, {1, 0, 7, 0}},
      {"shifted, pads past", kConv, Aim::Shifted, true, 1, 2, 3, 4, 5, 1, 2, 1, 1, 1, 1, 1, {2, 3, 5, 4}},
      {"column pairs", kConv, Aim::ColumnPairs, true, 2, 3, 9, 40, 10, 3, 4, 2, 2, 1, 1, 1, {1, 0, 2, 1}},
      {"column pairs, odd width", kConv, Aim::ColumnPairs, true, 1, 2, 11, 33, 5, 3, 5, 1, 2, 2, 1, 1, {2, 2, 1, 2}},
      {"column pairs, pads past", kConv, Aim::ColumnPairs, true, 1, 1, 4, 30, 3, 2, 3, 1, 2, 1, 1, 1, {4, 5, 9, 11}},
      {"narrow", kConv, Aim::Narrow, true, 1, 1, 11, 16, 6, 4, 4, 2, 2, 1, 1, 1, {1, 2, 1, 1}},
      {"narrow, pads past", kConv, Aim::Narrow, true, 1, 3, 5, 2, 4, 2, 2, 2, 3, 1, 1, 1, {4, 3, 6, 5}},
      {"phase rows", kConv, Aim::PhaseRows, true, 1, 5, 10, 47, 6, 3, 2, 2, 3, 2, 1, 1, {2, 0, 1, 3}},
      {"phase rows, pads past", kConv, Aim::PhaseRows, true, 1, 3, 6, 40, 4, 2, 2, 3, 3, 1, 2, 1, {6, 7, 9, 12}},
      {"channels last", kConv, Aim::ChannelsLast, false, 1, 24, 9, 7, 48, 3, 1, 1, 1, 1, 1, 1, {1, 1, 0, 0}},
      {"channels last, past a block", kConv, Aim::ChannelsLast, false, 2, 5, 6, 9, 65, 2, 3, 2, 1, 1, 2, 1, {3, 0, 4, 1}},
      {"channels last, groups", kConv, Aim::ChannelsLast, false, 1, 6, 7, 5, 9, 3, 3, 2, 2, 1, 1, 3, {1, 0, 1, 1}},
      {"transformed tiles", kConv, Aim::TransformedTiles, false, 1, 16, 8, 8, 32, 3, 3, 1, 1, 1, 1, 1, {1, 1, 1, 1}},
      {"transformed tiles, odd", kConv, Aim::TransformedTiles, false, 2, 9, 7, 13, 33, 3, 3, 1, 1, 1, 1, 1, {0, 2, 1, 0}},
      {"transformed tiles, pads past", kConv, Aim::TransformedTiles, false, 1, 8, 2, 4, 3, 3, 3, 1, 1, 1, 1, 1, {4, 3, 5, 6}},
      // Four times its sums past i32: the engine's tiles instead.
      {"past the transformed tiles' bound", kConv, Aim::TransformedTiles, false, 1, 1832, 3, 6, 2, 3, 3, 1, 1, 1, 1, 1,
       {0, 0, 1, 1}},
      {"few positions", kConv, Aim::FewPositions, false, 1, 40, 2, 3, 10, 1, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}},
      {"few positions, 64", kConv, Aim::FewPositions, false, 2, 17, 4, 8, 33, 1, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}},
      {"depthwise as groups", kConv, Aim::Grouped, true, 1, 16, 9, 9, 16, 2, 2, 1, 1, 1, 1, 16, {1, 1, 1, 1}},
      {"channel multiplier 3", kConv, Aim::Grouped, false, 1, 5, 7, 6, 15, 3, 3, 1, 2, 1, 1, 5, {1, 1, 3, 0}},
      {"checked sums", kConv, Aim::Checked, true, 1, 16, 4, 5, 4, 3, 3, 1, 1, 1, 1, 1, {1, 1, 1, 1}},
      {"checked sums, last", kConv, Aim::Checked, false, 1, 9, 5, 4, 3, 3, 3, 2, 1, 1, 1, 1, {1, 1, 1, 1}},
      {"wide 17x3", kConv, Aim::Wide, true, 1, 4, 19, 5, 3, 17, 3, 1, 1, 1, 1, 1, {0, 1, 2, 0}},
      {"depthwise rows", kDepthwise, Aim::Depthwise, true, 1, 6, 25, 5, 6, 3, 3, 1, 1, 1, 1, 6, {1, 1, 1, 1}},
      {"depthwise rows, last", kDepthwise, Aim::Depthwise, false, 2, 7, 7, 12, 7, 3, 2, 2, 1, 1, 2, 7, {1, 0, 2, 1}},
      {"depthwise, pads past", kDepthwise, Aim::Depthwise, true, 1, 3, 2, 3, 3, 2, 2, 1, 1, 1, 1, 3, {5, 4, 6, 7}},
      {"depthwise lanes", kDepthwise, Aim::DepthwiseLanes, true, 1, 16, 9, 8, 16, 3, 3, 1, 1, 1, 1, 16, {1, 1, 1, 1}},
      {"depthwise lanes, 32", kDepthwise, Aim::DepthwiseLanes, true, 2, 32, 5, 3, 32, 2, 3, 2, 1, 2, 1, 32, {0, 1, 2, 2}},
      {"depthwise stride two", kDepthwise, Aim::DepthwiseStrideTwo, true, 1, 5, 13, 40, 5, 3, 3, 2, 2, 1, 1, 5, {1, 1, 1, 1}},
      {"depthwise stride two, odd", kDepthwise, Aim::DepthwiseStrideTwo, true, 1, 3, 4, 3, 3, 3, 3, 2, 2, 1, 1, 3, {1, 0, 0, 1}},
      {"transpose", kTranspose, Aim::Transpose, true, 1, 8, 8, 8, 4, 2, 2, 2, 2, 1, 1, 1, {0, 0, 0, 0}},
      {"transpose, cut", kTranspose, Aim::Transpose, false, 2, 3, 4, 5, 2, 3, 3, 3, 3, 1, 1, 1, {1, 1, 0, 2}},
      {"transpose, groups", kTranspose, Aim::Transpose, true, 1, 6, 5, 4, 6, 3, 3, 2, 2, 1, 1, 3, {1, 0, 1, 1}},
  };
  for (const Row& r : rows) check_row(r, 4);
}

// The generator's cases aimed at every route in turn, small enough for a few thousand.
TEST(ConvInt8Routes, ASeededSweepOfLegalGeometry) {
  RandomSource s(20240611);
  for (int i = 0; i < 3000; ++i) {
    const Case k = draw_case(s, static_cast<Aim>(i % static_cast<int>(Aim::kCount)), 40000);
    const std::string found = check_case(k);
    ASSERT_EQ(found, "") << "case " << i << ": " << k.text();
  }
}

}  // namespace
}  // namespace npu_executor_common::conv_cases
