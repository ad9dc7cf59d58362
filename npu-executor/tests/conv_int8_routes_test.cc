// Every route of the 8-bit convolutions (the plane route and its forms, the channels-last engine,
// its kept plans, the depthwise plane plan's routes, the transposed convolution's phases, and the
// kernels' entries that pick among them) against the checked reference, codes and failure texts:
// a table of the edges, then a seeded sweep of the generator's legal geometry. The fuzz target
// conv_int8_routes draws from the same generator.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "../src/kernels/convolution/conv_plane_vnni.h"
#include "conv_int8_cases.h"
#include "npu_utils/parallel.h"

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
// each pair of their ends; each case at every count of `workers` (none: the pool as it is), all
// against the references its first check computed.
void check_row(const Row& r, int fills, std::initializer_list<std::size_t> workers = {}) {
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
      if (workers.size() == 0) {
        const std::string found = check_case(k);
        ASSERT_EQ(found, "") << r.what << ": " << k.text();
      }
      KeptReferences kept;
      for (std::size_t count : workers) {
        std::string found;
        npu_utils::parallel::with_workers(count, [&] { found = check_case(k, &kept); });
        ASSERT_EQ(found, "") << r.what << ", workers " << count << ": " << k.text();
      }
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
      {"transformed tiles, odd, first", kConv, Aim::TransformedTiles, true, 2, 9, 7, 13, 33, 3, 3, 1, 1, 1, 1, 1, {0, 2, 1, 0}},
      {"transformed tiles, pads past", kConv, Aim::TransformedTiles, false, 1, 8, 2, 4, 3, 3, 3, 1, 1, 1, 1, 1, {4, 3, 5, 6}},
      // The engine's row tiles of a full block of 32 channels and a block of 1, a tile and a part across, rows
      // whose windows lie partly in the padding (their own corrections) before and after rows of the plan's.
      {"engine row tiles, pads past", kConv, Aim::TransformedTiles, false, 1, 8, 6, 12, 33, 3, 3, 1, 1, 1, 1, 1, {4, 4, 1, 1}},
      // Four times its sums past i32: the engine's tiles instead.
      {"past the transformed tiles' bound", kConv, Aim::TransformedTiles, false, 1, 1832, 3, 6, 2, 3, 3, 1, 1, 1, 1, 1,
       {0, 0, 1, 1}},
      {"window rows, the chain's", kConv, Aim::WindowRows, false, 1, 16, 9, 21, 16, 3, 3, 1, 1, 1, 1, 1, {1, 1, 1, 1}},
      {"window rows, the chain's, first", kConv, Aim::WindowRows, true, 2, 16, 9, 21, 16, 3, 3, 1, 1, 1, 1, 1, {1, 1, 1, 1}},
      {"window rows, few channels", kConv, Aim::WindowRows, false, 2, 8, 5, 9, 3, 3, 3, 1, 1, 1, 1, 1, {0, 2, 1, 0}},
      {"window rows, strided", kConv, Aim::WindowRows, false, 1, 4, 11, 30, 13, 5, 2, 2, 3, 2, 1, 1, {2, 1, 0, 3}},
      {"window rows, pads past", kConv, Aim::WindowRows, false, 1, 12, 2, 5, 16, 2, 3, 1, 1, 1, 1, 1, {4, 3, 5, 6}},
      {"window rows, a tile past", kConv, Aim::WindowRows, false, 1, 4, 3, 37, 9, 3, 4, 1, 1, 1, 1, 1, {1, 1, 2, 1}},
      {"window rows, part quads", kConv, Aim::WindowRows, false, 1, 3, 7, 19, 16, 3, 3, 1, 2, 1, 1, 1, {1, 1, 1, 1}},
      // An STFT's frames (at a quarter of its taps and channels), in both layouts, and one output
      // past the few.
      {"window rows, frames", kConv, Aim::WindowRows, true, 1, 1, 1, 288, 65, 1, 128, 1, 40, 1, 1, 1, {0, 0, 0, 0}},
      {"window rows, frames, last", kConv, Aim::WindowRows, false, 2, 2, 1, 300, 40, 1, 130, 1, 30, 1, 1, 1, {0, 0, 2, 1}},
      {"window rows, eight frames", kConv, Aim::WindowRows, true, 1, 1, 1, 268, 33, 1, 128, 1, 20, 1, 1, 1, {0, 0, 0, 0}},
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
      {"depthwise lanes, 1x1", kDepthwise, Aim::DepthwiseLanes, true, 1, 16, 3, 15, 16, 1, 1, 1, 1, 1, 1, 16, {0, 0, 0, 0}},
      {"depthwise lanes, one column", kDepthwise, Aim::DepthwiseLanes, true, 1, 48, 7, 1, 48, 3, 3, 1, 1, 1, 1, 48, {1, 1, 1, 1}},
      {"depthwise lanes, 5x1 dilated", kDepthwise, Aim::DepthwiseLanes, true, 1, 16, 12, 6, 16, 4, 1, 2, 1, 3, 1, 16, {2, 1, 0, 0}},
      {"depthwise lanes, pads past", kDepthwise, Aim::DepthwiseLanes, true, 1, 32, 2, 2, 32, 3, 3, 1, 2, 1, 1, 32, {4, 3, 5, 6}},
      {"depthwise lanes, keyword spotting's", kDepthwise, Aim::DepthwiseLanes, true, 1, 32, 25, 5, 32, 3, 3, 1, 1, 1, 1, 32, {1, 1, 1, 1}},
      // One input channel, windows four wide: the window rows' byte words by phase planes.
      {"window row quads, keyword spotting's", kConv, Aim::WindowRowQuads, true, 1, 1, 49, 10, 32, 10, 4, 2, 2, 1, 1, 1, {4, 5, 1, 2}},
      {"window row quads, unit strides", kConv, Aim::WindowRowQuads, true, 2, 1, 9, 7, 5, 3, 4, 1, 1, 1, 1, 1, {1, 1, 2, 1}},
      {"window row quads, dilated", kConv, Aim::WindowRowQuads, true, 1, 1, 20, 13, 6, 4, 4, 3, 3, 2, 1, 1, {0, 2, 0, 3}},
      {"window row quads, one column", kConv, Aim::WindowRowQuads, true, 1, 1, 6, 4, 3, 1, 4, 1, 1, 1, 1, 1, {0, 0, 0, 0}},
      {"window row quads, pads past", kConv, Aim::WindowRowQuads, true, 1, 1, 3, 2, 9, 2, 4, 2, 4, 1, 1, 1, {5, 6, 7, 8}},
      {"window row quads, chunks", kConv, Aim::WindowRowQuads, true, 1, 1, 90, 20, 4, 5, 4, 1, 1, 1, 1, 1, {2, 2, 1, 1}},
      {"depthwise stride two", kDepthwise, Aim::DepthwiseStrideTwo, true, 1, 5, 13, 40, 5, 3, 3, 2, 2, 1, 1, 5, {1, 1, 1, 1}},
      {"depthwise stride two, odd", kDepthwise, Aim::DepthwiseStrideTwo, true, 1, 3, 4, 3, 3, 3, 3, 2, 2, 1, 1, 3, {1, 0, 0, 1}},
      // Dilated windows by their phases, or read in place where the phases would go to the engine's
      // segments (channels in fours, more than 16 out, at a level whose byte tile reads segments): a
      // line detector's 3 x 3 at dilation 2 (its pads 2; odd and even planes, so that the phases'
      // sizes differ), dilation 3, a stride dividing the dilation, one axis of one tap, groups, the
      // phases' window rows, channels short of a four (phases), and a dilation the stride does not
      // divide (the gathered patches; each tap's channels in place where they come in fours).
      {"dilated 3x3, the line detector's", kConv, Aim::Dilated, true, 1, 16, 12, 14, 24, 3, 3, 1, 1, 2, 2, 1, {2, 2, 2, 2}},
      {"dilated 3x3, odd plane, last", kConv, Aim::Dilated, false, 2, 8, 9, 13, 33, 3, 3, 1, 1, 2, 2, 1, {2, 1, 0, 2}},
      {"dilated 3x3 by 3", kConv, Aim::Dilated, true, 1, 9, 11, 17, 5, 3, 3, 1, 1, 3, 3, 1, {3, 3, 3, 3}},
      {"dilated, strided", kConv, Aim::Dilated, false, 1, 8, 13, 15, 20, 3, 2, 2, 1, 4, 2, 1, {1, 2, 3, 0}},
      {"dilated across only", kConv, Aim::Dilated, true, 1, 4, 6, 20, 40, 1, 3, 2, 1, 1, 3, 1, {0, 0, 3, 3}},
      {"dilated, groups", kConv, Aim::Dilated, true, 1, 16, 10, 11, 18, 3, 3, 1, 1, 2, 2, 2, {2, 2, 2, 2}},
      {"dilated, pads past", kConv, Aim::Dilated, false, 1, 8, 3, 4, 9, 3, 3, 1, 1, 2, 2, 1, {5, 6, 7, 8}},
      {"dilated, stride not dividing", kConv, Aim::Dilated, true, 1, 5, 12, 12, 7, 3, 3, 2, 2, 3, 3, 1, {1, 1, 1, 1}},
      {"dilated, channels short of a four", kConv, Aim::Dilated, false, 1, 6, 10, 12, 24, 3, 3, 1, 1, 2, 2, 1, {2, 2, 2, 2}},
      {"dilated, stride not dividing, taps in place", kConv, Aim::Dilated, false, 1, 8, 12, 13, 20, 3, 3, 2, 2, 3, 3, 1, {1, 1, 1, 1}},
      {"transpose", kTranspose, Aim::Transpose, true, 1, 8, 8, 8, 4, 2, 2, 2, 2, 1, 1, 1, {0, 0, 0, 0}},
      {"transpose, cut", kTranspose, Aim::Transpose, false, 2, 3, 4, 5, 2, 3, 3, 3, 3, 1, 1, 1, {1, 1, 0, 2}},
      {"transpose, groups", kTranspose, Aim::Transpose, true, 1, 6, 5, 4, 6, 3, 3, 2, 2, 1, 1, 3, {1, 0, 1, 1}},
  };
  for (const Row& r : rows) check_row(r, 4);
}

// A window of 522 quads at every level whose tiles make their own codes: those tiles' loop by
// segments (shorter windows run one loop over their quads), a block of 8 channels past the first,
// a tile and a part; more quantizations than the rows above, so that some take right shifts alone.
TEST(ConvInt8Routes, ALongWindowsTilesMakeTheirCodes) {
  check_row({"dilated, a long window", kConv, Aim::Dilated, false, 1, 232, 6, 11, 40, 3, 3, 1, 1, 2, 2, 1, {2, 2, 2, 2}},
            16);
}

// Work past several of the pool's least tasks, split by output rows (the window rows, the
// transformed tiles, the engine), by chunks of positions and groups of channel blocks (the
// pointwise planes) or by channel planes (the depthwise rows, their stride-two route), reading and
// writing channel planes in the tasks: one worker's codes at two and four.
TEST(ConvInt8Routes, WorkInSeveralTasksGivesOneWorkersCodes) {
  const Row rows[] = {
      // what                          family  aim                 NCHW  n  c   h    w   co  kh  kw sh sw dh dw g  pads
      {"window rows, the chain's", kConv, Aim::WindowRows, true, 1, 16, 12, 64, 16, 3, 3, 1, 1, 1, 1, 1, {1, 1, 1, 1}},
      {"window rows, two images", kConv, Aim::WindowRows, true, 2, 8, 30, 70, 5, 3, 3, 1, 1, 1, 1, 1, {1, 1, 1, 1}},
      {"transformed tiles", kConv, Aim::TransformedTiles, true, 1, 16, 24, 24, 32, 3, 3, 1, 1, 1, 1, 1, {1, 1, 1, 1}},
      {"engine", kConv, Aim::ChannelsLast, true, 1, 24, 12, 30, 40, 3, 3, 1, 1, 1, 1, 1, {1, 1, 1, 1}},
      {"engine row tiles, pads past", kConv, Aim::TransformedTiles, false, 1, 8, 6, 12, 33, 3, 3, 1, 1, 1, 1, 1, {4, 4, 1, 1}},
      // Pointwise chunks of few positions, their channel blocks in groups.
      {"pointwise, one chunk", kConv, Aim::Pointwise, true, 1, 48, 16, 16, 48, 1, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}},
      {"pointwise, four chunks", kConv, Aim::Pointwise, true, 1, 64, 32, 32, 66, 1, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}},
      {"pointwise, deep", kConv, Aim::Pointwise, true, 1, 600, 3, 70, 12, 1, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}},
      // A head's few outputs from many channels: tasks counted by their gather as well.
      {"pointwise, a head's", kConv, Aim::Pointwise, true, 1, 64, 64, 64, 4, 1, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}},
      // Column pairs, each thread padding the rows its tasks read: a stem's, and groups whose
      // chunks a thread's tasks take across the two groups (five a group), rows dilated.
      {"column pairs, a stem's", kConv, Aim::ColumnPairs, true, 1, 4, 128, 128, 24, 3, 3, 2, 2, 1, 1, 1, {1, 1, 1, 1}},
      {"column pairs, groups", kConv, Aim::ColumnPairs, true, 1, 16, 42, 61, 64, 3, 3, 1, 2, 2, 1, 2, {1, 1, 1, 1}},
      // On one worker the padded rows just fit the kept scratch and the gathered pairs go apart.
      {"column pairs, kept apart", kConv, Aim::ColumnPairs, true, 1, 15, 130, 130, 4, 3, 3, 2, 2, 1, 1, 1, {1, 1, 1, 1}},
      {"depthwise rows", kDepthwise, Aim::Depthwise, true, 1, 64, 32, 32, 64, 3, 3, 1, 1, 1, 1, 64, {1, 1, 1, 1}},
      {"depthwise stride two", kDepthwise, Aim::DepthwiseStrideTwo, true, 1, 64, 64, 64, 64, 3, 3, 2, 2, 1, 1, 64,
       {1, 1, 1, 1}},
  };
  for (const Row& r : rows) check_row(r, 1, {1, 2, 4});
}

// The channels-last engine's codes of a case at unit strides and dilations (its input and filter
// as they are, channels last), the plan it made left in `plan`.
template <class T>
std::vector<T> engine_codes(const Case& k, npu_utils::CpuLevel level,
                            std::shared_ptr<const kernels::detail::EnginePlan>& plan) {
  const auto f = npu_utils::NdArray<T>::from_vec(npu_utils::NdShape{k.co, k.kh, k.kw, k.cg()},
                                                 std::vector<T>(k.f.begin(), k.f.end()));
  const auto x = npu_utils::NdArray<T>::from_vec(npu_utils::NdShape{k.n, k.h, k.w, k.c},
                                                 std::vector<T>(k.x.begin(), k.x.end()));
  const auto b = npu_utils::NdArray<i32>::from_vec(npu_utils::NdShape{k.co}, k.bias);
  const detail::Tensors t = detail::tensors_of<T>(k);
  return kernels::detail::quantized_conv2d_planned<T>(kernels::detail::requant_params(t.input, t.filter, t.output),
                                                      x.view(), k.pads, static_cast<T>(k.zx), f.view(), b.view(), 1, 1,
                                                      1, 1, k.groups, plan, level)
      .view()
      .to_vec();
}

// The window rows take a byte filter of one group into at most 16 channels, of more than one tap
// a channel, or a one-row filter of 128 taps and more into more (a signal's frames, the bands
// after them), and no other: the plan holds their filter exactly then (their codes are the
// table's).
TEST(ConvInt8Routes, TheWindowRowsTakeTheirFiltersAlone) {
  struct Shape {
    u64 c, co, kh, kw, groups;
    bool taken;
  };
  for (const Shape& sh : {Shape{16, 16, 3, 3, 1, true}, Shape{4, 1, 1, 2, 1, true}, Shape{3, 16, 3, 3, 1, true},
                          Shape{16, 17, 3, 3, 1, false}, Shape{16, 16, 1, 1, 1, false}, Shape{16, 16, 3, 3, 2, false},
                          Shape{130, 40, 1, 1, 1, true}, Shape{120, 40, 1, 1, 1, false},
                          Shape{130, 40, 2, 1, 1, false}})
    for (bool is_signed : {false, true}) {
      Row r{"", kConv, Aim::WindowRows, false, 1, sh.c, 6, 8, sh.co, sh.kh, sh.kw, 1, 1, 1, 1, sh.groups, {1, 1, 1, 1}};
      Case k = case_of(r, is_signed);
      RandomSource s(91);
      fill_case(k, s);
      k.zw.assign(1, is_signed ? 0 : 128);  // every filter value less it a byte
      const auto plan_of = [&](auto code) {
        std::shared_ptr<const kernels::detail::EnginePlan> plan;
        (void)engine_codes<decltype(code)>(k, npu_utils::cpu_level(), plan);
        return plan;
      };
      const auto plan = is_signed ? plan_of(std::int8_t{}) : plan_of(std::uint8_t{});
      ASSERT_NE(plan, nullptr);
      EXPECT_EQ(!plan->window_words.empty(), sh.taken) << k.text();
      EXPECT_EQ(check_case(k), "") << k.text();
    }
}

// The kept engine asked for channels-first codes writes the channel planes itself at some level
// (the byte form's, where neither the window rows nor the transformed tiles take the filter), and
// reads an input's channel planes there as they lie:
// output rows shorter than a tile and of a tile and a part, channels in whole sixteens and past
// them, two images; every route's codes against the checked reference.
TEST(ConvInt8Routes, TheKeptEngineWritesChannelPlanes) {
  struct Shape {
    u64 n, c, w, co;
  };
  for (const Shape& sh : {Shape{1, 16, 9, 17}, Shape{2, 24, 19, 40}, Shape{1, 32, 34, 35}, Shape{2, 8, 16, 48}})
    for (bool is_signed : {false, true}) {
      Row r{"", kConv, Aim::ChannelsLast, true, sh.n, sh.c, 5, sh.w, sh.co, 3, 3, 1, 1, 1, 1, 1, {1, 1, 1, 1}};
      Case k = case_of(r, is_signed);
      RandomSource s(17);
      fill_case(k, s);
      k.zw.assign(1, is_signed ? 0 : 128);  // the byte form, which the transformed tiles do not take
      for (i32& b : k.bias) b %= 4096;      // sums in range: the engine's, not the checked convolution's
      k.w_scales.assign(1, 0.01), k.y_scale = 1.0;  // outputs spread over the codes, not at their ends
      bool written = false, read_planes = false;
      const auto planes_at = [&](auto code, npu_utils::CpuLevel level) {
        using T = decltype(code);
        const auto x = npu_utils::NdArray<T>::from_vec(npu_utils::NdShape{k.n, k.h, k.w, k.c},
                                                       std::vector<T>(k.x.begin(), k.x.end()));
        std::shared_ptr<const kernels::detail::EnginePlan> plan;
        const std::vector<T> want = engine_codes<T>(k, level, plan);
        ASSERT_NE(plan, nullptr);
        auto got = kernels::detail::quantized_conv2d_kept<T>(*plan, x.view(), k.pads, static_cast<T>(k.zx), 1, 1, 1, 1,
                                                             1, level, true);
        ASSERT_TRUE(got.has_value());
        if (!got->channels_first) return;
        written = true;
        EXPECT_EQ(detail::first_to_last(got->codes, k.n, k.co, k.oh(), k.ow()), want) << k.text();
        // The same route reads the input's channel planes as they lie where it gathers window rows.
        const auto x_first = npu_utils::NdArray<T>::from_vec(
            npu_utils::NdShape{k.n, k.c, k.h, k.w}, detail::last_to_first(x.view().to_vec(), k.n, k.c, k.h, k.w));
        const auto planes = x_first.view().permuted({0, 2, 3, 1});
        auto from_planes = kernels::detail::quantized_conv2d_kept<T>(*plan, planes, k.pads, static_cast<T>(k.zx), 1, 1,
                                                                     1, 1, 1, level, true);
        if (!from_planes) return;
        read_planes = true;
        EXPECT_TRUE(from_planes->channels_first) << k.text();
        EXPECT_EQ(from_planes->codes, got->codes) << k.text();
      };
      for (npu_utils::CpuLevel level : detail::allowed_levels()) {
        if (is_signed) planes_at(std::int8_t{}, level);
        else planes_at(std::uint8_t{}, level);
      }
      EXPECT_TRUE(written) << k.text();
      // (Where a level's byte tile reads the window rows' segments: at AVX2 the transformed tiles
      // take these filters before its wide byte tile would.)
      bool segments = false;
      for (npu_utils::CpuLevel level : detail::allowed_levels())
        segments = segments || kernels::detail::int8_members(level).segment_bytes != nullptr;
      if (segments) {
        EXPECT_TRUE(read_planes) << k.text();
      }
      EXPECT_EQ(check_case(k), "") << k.text();
    }
}

// A dilated window whose strides divide its dilations runs as undilated windows over its phases,
// or, where those would take the engine's segments, with each tap's channels read in place; both
// read an input's channel planes as they lie at every level: the kept engine takes the planes
// instead of declining them, and its codes, channels first or last, are the checked reference's.
// Both kinds of code, byte and word filters, channels short of a block and past one, two images,
// phases of 4 outputs across.
TEST(ConvInt8Routes, DilatedWindowsReadChannelPlanesByPhases) {
  struct Shape {
    u64 n, c, h, w, co, dh, dw;
  };
  for (const Shape& sh : {Shape{1, 16, 9, 12, 24, 2, 2}, Shape{2, 8, 7, 13, 40, 2, 3}, Shape{1, 5, 8, 8, 16, 3, 1}})
    for (bool is_signed : {false, true})
      for (bool bytes : {false, true}) {
        Row r{"", kConv, Aim::Dilated, true, sh.n, sh.c, sh.h, sh.w, sh.co, 3, 3, 1, 1, sh.dh, sh.dw, 1,
              {sh.dh, sh.dh, sh.dw, sh.dw}};
        Case k = case_of(r, is_signed);
        RandomSource s(29);
        fill_case(k, s);
        if (bytes) k.zw.assign(1, is_signed ? 0 : 128);
        for (i32& b : k.bias) b %= 4096;  // sums in range: the engine's, not the checked convolution's
        const auto planes_at = [&](auto code, npu_utils::CpuLevel level) {
          using T = decltype(code);
          const detail::Tensors t = detail::tensors_of<T>(k);
          const auto f = npu_utils::NdArray<T>::from_vec(npu_utils::NdShape{k.co, k.kh, k.kw, k.cg()},
                                                         std::vector<T>(k.f.begin(), k.f.end()));
          const auto b = npu_utils::NdArray<i32>::from_vec(npu_utils::NdShape{k.co}, k.bias);
          const std::vector<T> x(k.x.begin(), k.x.end());
          const auto x_first = npu_utils::NdArray<T>::from_vec(npu_utils::NdShape{k.n, k.c, k.h, k.w},
                                                               detail::last_to_first(x, k.n, k.c, k.h, k.w));
          const auto params = kernels::detail::requant_params(t.input, t.filter, t.output);
          const auto padded = detail::padded_nhwc(k, x, static_cast<T>(k.zx));
          const std::vector<T> want = npu_alu::quantized_grouped_conv2d<T>(params, padded.view(), f.view(), b.view(), 1,
                                                                           1, k.dh, k.dw, 1)
                                          .view()
                                          .to_vec();
          std::shared_ptr<const kernels::detail::EnginePlan> plan;
          (void)kernels::detail::quantized_conv2d_planned<T>(params, x_first.view().permuted({0, 2, 3, 1}), k.pads,
                                                             static_cast<T>(k.zx), f.view(), b.view(), 1, 1, k.dh,
                                                             k.dw, 1, plan, level);
          ASSERT_NE(plan, nullptr);
          ASSERT_TRUE(plan->ok) << k.text();
          for (bool first : {false, true}) {
            auto got = kernels::detail::quantized_conv2d_kept<T>(*plan, x_first.view().permuted({0, 2, 3, 1}), k.pads,
                                                                 static_cast<T>(k.zx), 1, 1, k.dh, k.dw, 1, level, first);
            ASSERT_TRUE(got.has_value()) << k.text();
            EXPECT_EQ(got->channels_first, first) << k.text();
            EXPECT_EQ(first ? detail::first_to_last(got->codes, k.n, k.co, k.oh(), k.ow()) : got->codes, want)
                << detail::at_level("phases", level) << ": " << k.text();
          }
        };
        for (npu_utils::CpuLevel level : detail::allowed_levels()) {
          if (is_signed) planes_at(std::int8_t{}, level);
          else planes_at(std::uint8_t{}, level);
        }
        EXPECT_EQ(check_case(k), "") << k.text();
      }
}

// A pointwise filter of one group whose values less their zero points are bytes takes the byte
// form of the VNNI members (where the level has them) at any channel count: chunks of whole
// positions and their tails (under and past a gathered line of 64), the shorter chunks of deep
// inputs, channels short of a four on both sides, two images, pads (the
// shifted rows' byte form at channels in fours), the input's and output's zero points at their
// ends and inside; every route's codes against the checked reference.
TEST(ConvInt8Routes, ThePointwiseByteFormOverItsGeometry) {
  struct Shape {
    u64 n, c, h, w, co;
    std::array<u64, 4> pads;
  };
  const Shape shapes[] = {{1, 1, 1, 17, 1, {0, 0, 0, 0}},   {1, 3, 2, 9, 5, {0, 0, 0, 0}},
                          {1, 4, 1, 262, 4, {0, 0, 0, 0}},  {2, 5, 3, 100, 7, {0, 0, 0, 0}},
                          {1, 13, 16, 16, 17, {0, 0, 0, 0}}, {1, 33, 1, 513, 3, {0, 0, 0, 0}},
                          {1, 8, 5, 7, 9, {1, 0, 2, 1}},     {2, 4, 3, 20, 6, {0, 2, 0, 3}},
                          {1, 6, 1, 100, 5, {0, 0, 0, 0}},   {1, 130, 2, 145, 5, {0, 0, 0, 0}},
                          {1, 201, 1, 300, 3, {0, 0, 0, 0}}, {1, 259, 3, 50, 6, {0, 0, 0, 0}}};
  const bool vnni = kernels::detail::plane_vnni_members(npu_utils::cpu_level()) != nullptr;
  for (const Shape& sh : shapes)
    for (bool is_signed : {false, true})
      for (int fill = 0; fill < 6; ++fill) {
        Row r{"", kConv, Aim::Pointwise, true, sh.n, sh.c, sh.h, sh.w, sh.co, 1, 1, 1, 1, 1, 1, 1, sh.pads};
        Case k = case_of(r, is_signed);
        RandomSource s(static_cast<u64>(fill) * 104729 + sh.c * 31 + sh.co);
        fill_case(k, s);
        const i32 lo = is_signed ? -128 : 0, hi = is_signed ? 127 : 255;
        k.zw.assign(1, is_signed ? 0 : 128);  // every filter value less it a byte
        if (fill < 4) k.zx = fill & 1 ? hi : lo, k.zy = fill & 2 ? hi : lo;
        const auto quads_of = [&](auto code) {
          using T = decltype(code);
          const detail::Tensors t = detail::tensors_of<T>(k);
          const auto f = npu_utils::NdArray<T>::from_vec(npu_utils::NdShape{k.co, 1, 1, k.c},
                                                         std::vector<T>(k.f.begin(), k.f.end()));
          const auto b = npu_utils::NdArray<i32>::from_vec(npu_utils::NdShape{k.co}, k.bias);
          const auto plan = kernels::detail::make_plane_plan<T>(
              kernels::detail::requant_params(t.input, t.filter, t.output), f.view(), b.view());
          return plan->ok && !plan->quad_weights.empty();
        };
        // (A bias near i32's ends leaves the sums' proof, and the route, to the others.)
        bool small_bias = true;
        for (i32 b : k.bias) small_bias = small_bias && b > -(1 << 24) && b < (1 << 24);
        if (small_bias) {
          EXPECT_EQ(is_signed ? quads_of(std::int8_t{}) : quads_of(std::uint8_t{}), vnni) << k.text();
        }
        EXPECT_EQ(check_case(k), "") << k.text();
      }
}

// The depthwise plan of a case's quantization, filter and bias, as its kernel makes it.
template <class T>
npu_alu::DepthwisePlanePlan depthwise_plan_of(const Case& k) {
  const detail::Tensors t = detail::tensors_of<T>(k);
  const npu_alu::ConvRequantParams params = kernels::detail::requant_params(t.input, t.filter, t.output);
  const u64 taps = k.kh * k.kw;
  std::vector<T> fl(k.f.size());
  for (u64 ch = 0; ch < k.c; ++ch)
    for (u64 p = 0; p < taps; ++p) fl[p * k.c + ch] = static_cast<T>(k.f[ch * taps + p]);
  const auto f = npu_utils::NdArray<T>::from_vec(npu_utils::NdShape{k.kh, k.kw, k.c}, fl);
  const auto b = npu_utils::NdArray<i32>::from_vec(npu_utils::NdShape{k.co}, k.bias);
  return npu_alu::make_depthwise_plane_plan<T>(params, f.view(), b.view());
}

// What the float form took in one plan: channels proven and not, lane halves of each kind.
struct FloatCover {
  u64 proven = 0, unproven = 0, mixed = 0, float_halves = 0, shift_halves = 0;
  void add(const npu_alu::DepthwisePlanePlan& plan) {
    u64 yes = 0;
    for (std::uint8_t v : plan.float_proven) yes += v;
    proven += yes, unproven += plan.float_proven.size() - yes;
    mixed += yes != 0 && yes != plan.float_proven.size();
    for (std::uint8_t v : plan.lane_float) (v ? float_halves : shift_halves) += 1;
  }
};

// The depthwise routes requantize each channel the plan proves by its float form and the others
// by their rounded shift, side by side in one convolution (a lane half by the float form where
// all its 8 channels have it): every route's codes against the checked reference. Factors of the
// suite's depthwise channels and of stems (some the proof refuses), per channel; output offsets at
// T's minimum (one offset more often) and inside the codes; biases that put the sums on both sides
// of -bias (two offsets) or all on one. Each route's rows must hold channels of both kinds.
TEST(ConvInt8Routes, DepthwiseFloatFormsBesideRoundedShifts) {
  const Row rows[] = {
      // what                         family  aim                   NCHW  n  c   h   w  co kh kw sh sw dh dw  g  pads
      {"rows in pairs, whole plane", kDepthwise, Aim::Depthwise, true, 1, 24, 9, 32, 24, 3, 3, 1, 1, 1, 1, 24, {1, 1, 1, 1}},
      {"rows of pitch", kDepthwise, Aim::Depthwise, true, 1, 16, 8, 40, 16, 3, 3, 1, 1, 1, 1, 16, {1, 1, 1, 1}},
      // Row pairs and a last row alone, the planes ending mid-vector.
      {"one row, mid-vector", kDepthwise, Aim::Depthwise, true, 1, 16, 1, 21, 16, 3, 3, 1, 1, 1, 1, 16, {1, 1, 1, 1}},
      {"two rows, mid-vector", kDepthwise, Aim::Depthwise, true, 1, 16, 2, 37, 16, 3, 3, 1, 1, 1, 1, 16, {1, 1, 1, 1}},
      {"three rows, mid-vector", kDepthwise, Aim::Depthwise, true, 1, 16, 3, 7, 16, 3, 3, 1, 1, 1, 1, 16, {1, 1, 1, 1}},
      {"rows, channels last", kDepthwise, Aim::Depthwise, false, 2, 12, 6, 20, 12, 3, 3, 1, 1, 1, 1, 12, {1, 0, 1, 0}},
      {"a 5 x 5, dilated", kDepthwise, Aim::Depthwise, true, 1, 16, 14, 33, 16, 5, 5, 1, 1, 2, 1, 16, {2, 2, 4, 2}},
      {"strided phases", kDepthwise, Aim::Depthwise, true, 1, 16, 11, 30, 16, 3, 2, 3, 1, 1, 1, 16, {1, 1, 0, 1}},
      {"stride two", kDepthwise, Aim::DepthwiseStrideTwo, true, 1, 16, 17, 50, 16, 3, 3, 2, 2, 1, 1, 16, {1, 1, 1, 1}},
      {"lanes", kDepthwise, Aim::DepthwiseLanes, true, 1, 48, 25, 5, 48, 3, 3, 1, 1, 1, 1, 48, {1, 1, 1, 1}},
      {"lanes, 5 x 3 strided", kDepthwise, Aim::DepthwiseLanes, true, 2, 32, 9, 8, 32, 5, 3, 2, 1, 1, 1, 32, {2, 2, 1, 1}},
  };
  // Requantization factors: the suite's depthwise channels (0.001-0.03, mostly proven), stems'
  // small ones, a steep one.
  static constexpr double kFactors[] = {0.0041, 0.0117, 0.00293, 0.000412, 0.0009, 0.25,
                                        0.0063, 0.00037, 0.031,  0.0021,   0.00011, 0.0052};
  for (const Row& r : rows) {
    FloatCover cover;
    for (bool is_signed : {false, true})
      for (u64 fill = 0; fill < 6; ++fill) {
        Case k = case_of(r, is_signed);
        RandomSource s(fill * 104729 + 17);
        fill_case(k, s);
        const i32 lo = is_signed ? -128 : 0;
        k.zy = fill % 2 ? lo : lo + 3 + static_cast<i32>(s.bits() % 250);
        k.y_scale = 0.1;
        k.zw.resize(k.co), k.w_scales.resize(k.co), k.bias.resize(k.co);
        for (u64 j = 0; j < k.co; ++j) {
          k.zw[j] = fill == 5 ? lo : lo + static_cast<i32>(s.bits() % 256);
          const double factor = kFactors[(j * 5 + fill) % std::size(kFactors)];
          k.w_scales[j] = factor * k.y_scale / k.x_scale;
          // Around 0 (the sums on both sides of -bias) or far to one side.
          const i32 spread = j % 4 == 3 ? 200000 : 20000;
          k.bias[j] = static_cast<i32>(s.bits() % (2 * spread + 1)) - spread;
        }
        if (is_signed) cover.add(depthwise_plan_of<std::int8_t>(k));
        else cover.add(depthwise_plan_of<std::uint8_t>(k));
        const std::string found = check_case(k);
        ASSERT_EQ(found, "") << r.what << ": " << k.text();
      }
    EXPECT_GT(cover.proven, 0u) << r.what;
    EXPECT_GT(cover.unproven, 0u) << r.what;
    EXPECT_GT(cover.mixed, 0u) << r.what;
    if (r.aim == Aim::DepthwiseLanes) {
      EXPECT_GT(cover.float_halves, 0u) << r.what;
      EXPECT_GT(cover.shift_halves, 0u) << r.what;
    }
  }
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
