// The drawing of the 8-bit convolutions' legal cases and the check of every route against the
// checked reference (conv_int8_cases.h), built optimised for the table test and the fuzz target.
#include "conv_int8_cases.h"

#include "npu_utils/parallel.h"

namespace npu_executor_common::conv_cases {

namespace detail {

// Sizes from 1: the small ones, odd ones and those around 8, 16 and 32 most often.
u64 size_up_to(Source& s, u64 most) {
  static constexpr u64 kAwkward[] = {1, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33};
  u64 v = s.one_in(3) ? s.in(1, most) : kAwkward[s.choice() % std::size(kAwkward)];
  return std::min(v, most);
}

// A padding amount against a window's reach: none, within it, at it, or past it.
u64 pad_for(Source& s, u64 reach) {
  switch (s.choice() % 6) {
    case 0:
    case 1:
      return 0;
    case 2:
      return s.in(1, std::max<u64>(reach, 1));
    case 3:
      return reach;
    case 4:
      return reach + s.in(1, 3);
    default:
      return s.in(reach, 3 * reach + 12);
  }
}

i32 zero_point(Source& s, bool is_signed) {
  const i32 lo = lowest(is_signed), hi = highest(is_signed);
  switch (s.choice() % 6) {
    case 0:
      return lo;
    case 1:
      return hi;
    case 2:
      return 0;
    case 3:
      return is_signed ? 0 : 128;
    default:
      return lo + static_cast<i32>(s.choice() % 256);
  }
}

// A requantization factor (filter scale · input scale / output scale): the usual ones, ones past
// a right shift of 31 bits, near 1 and powers of two (multipliers at their ends), and ones that
// shift left.
double factor(Source& s) {
  switch (s.choice() % 8) {
    case 0:
      return std::ldexp(1.0, -static_cast<int>(s.in(28, 34)));
    case 1:
      return std::ldexp(1.0, -static_cast<int>(s.in(0, 12)));
    case 2:
      return std::ldexp(1.0 - 1e-9, -static_cast<int>(s.in(0, 12)));
    case 3:
      return std::ldexp(1.0, static_cast<int>(s.in(1, 10))) * (s.one_in(2) ? 1.0 : 0.75);
    default:
      return std::exp(-static_cast<double>(s.in(10, 100)) / 10.0);
  }
}

u64 divisor_of(Source& s, u64 v) {
  std::vector<u64> d;
  for (u64 k = 1; k <= v; ++k)
    if (v % k == 0) d.push_back(k);
  return d[s.choice() % d.size()];
}

// The multiply-adds of the reference (a transposed case's spread form) or of the fast routes,
// whose tiles round rows up to 16 positions and output channels up to 32 (and whose shifted rows
// span the padding), which bound a case's time.
u64 reference_macs(const Case& k) {
  const auto up = [](u64 v, u64 to) { return (v + to - 1) / to * to; };
  if (k.family == Family::Transpose) {
    const u64 fh = (k.h - 1) * k.sh + k.kh, fw = (k.w - 1) * k.sw + k.kw;
    return k.n * fh * up(fw, 16) * up(k.co, 32) * k.taps();
  }
  if (k.family == Family::Depthwise) return k.n * k.oh() * up(k.ow(), 16) * k.co * k.kh * k.kw;
  // The plane route's shifted rows are as wide as the input and its wider pad.
  const u64 row = std::max(up(k.ow(), 16), k.w + std::max(k.pads[2], k.pads[3]));
  return k.n * k.oh() * row * up(k.co, 32) * k.taps();
}

// Makes the window fit the padded input (an output of at least one position) and the transposed
// window fit the full result.
void make_legal(Case& k) {
  if (k.family == Family::Transpose) {
    const u64 fh = (k.h - 1) * k.sh + k.kh, fw = (k.w - 1) * k.sw + k.kw;
    k.pads[0] = std::min(k.pads[0], fh - 1), k.pads[1] = std::min(k.pads[1], fh - 1 - k.pads[0]);
    k.pads[2] = std::min(k.pads[2], fw - 1), k.pads[3] = std::min(k.pads[3], fw - 1 - k.pads[2]);
    return;
  }
  const u64 dkh = (k.kh - 1) * k.dh + 1, dkw = (k.kw - 1) * k.dw + 1;
  if (k.h + k.pads[0] + k.pads[1] < dkh) k.pads[1] += dkh - (k.h + k.pads[0] + k.pads[1]);
  if (k.w + k.pads[2] + k.pads[3] < dkw) k.pads[3] += dkw - (k.w + k.pads[2] + k.pads[3]);
}

}  // namespace detail

// A legal case aimed at `aim` (General: any), its reference at most about `max_macs` products.
Case draw_case(Source& s, Aim aim, u64 max_macs) {
  using namespace detail;
  Case k;
  k.aim = aim;
  k.is_signed = s.one_in(2);
  k.channels_first = s.one_in(2);
  k.filter_first = s.one_in(4);
  k.n = s.one_in(4) ? 2 : 1;
  const auto reach = [&](u64 kernel, u64 dilation) { return (kernel - 1) * dilation + 1; };
  const auto any_pads = [&] {
    k.pads = {pad_for(s, reach(k.kh, k.dh)), pad_for(s, reach(k.kh, k.dh)), pad_for(s, reach(k.kw, k.dw)),
              pad_for(s, reach(k.kw, k.dw))};
  };
  const auto any_window = [&](u64 most) {
    k.kh = s.in(1, most), k.kw = s.in(1, most);
    k.sh = s.in(1, 4), k.sw = s.in(1, 4), k.dh = s.in(1, 4), k.dw = s.in(1, 4);
  };
  switch (aim) {
    case Aim::General:
    case Aim::kCount:
      any_window(7);
      k.groups = s.one_in(3) ? s.in(1, 4) : 1;
      k.c = k.groups * size_up_to(s, 9), k.co = k.groups * size_up_to(s, 12);
      k.h = size_up_to(s, 20), k.w = size_up_to(s, 20);
      any_pads();
      break;
    case Aim::Pointwise:
      k.channels_first = true;
      k.c = size_up_to(s, 40), k.co = size_up_to(s, 40);
      k.h = size_up_to(s, 40), k.w = size_up_to(s, 80);
      // Now and then a deep input, whose chunks take fewer positions.
      if (s.one_in(6)) {
        k.c = s.in(129, 600), k.co = size_up_to(s, 12), k.h = size_up_to(s, 8), k.w = s.in(1, 80);
        max_macs = std::max<u64>(max_macs, 2000000);
      }
      if (s.one_in(3)) k.dh = s.in(1, 3), k.dw = s.in(1, 3);
      // Now and then pads (the shifted rows take them, in their byte form at channels in fours)
      // or strides (the gathered rows).
      if (s.one_in(5)) k.pads = {s.in(0, 2), s.in(0, 2), s.in(0, 3), s.in(0, 3)};
      else if (s.one_in(5)) k.sh = s.in(1, 3), k.sw = s.in(1, 3);
      // Now and then channels last into channels first over channels in 64s (a pointwise head
      // after the engine's convolutions), whose products gather the positions' channels as they lie.
      if (s.one_in(5)) k.channels_first = false, k.c = 64 * s.in(1, 3), k.co = size_up_to(s, 20);
      break;
    case Aim::OnePosition:
      k.c = size_up_to(s, 64), k.co = size_up_to(s, 64);
      if (s.one_in(3)) {
        k.groups = divisor_of(s, k.c);
        k.co = k.groups * size_up_to(s, 8);
      }
      break;
    case Aim::Shifted:
      k.channels_first = true;
      k.c = 2 * s.in(1, 4), k.co = size_up_to(s, 12);
      k.kh = s.in(1, 5), k.kw = s.in(1, 5), k.dh = s.in(1, 3), k.dw = s.in(1, 3);
      k.h = size_up_to(s, 12), k.w = size_up_to(s, 24);
      // Rows up to the most a task row takes (a pitch of 256) and past it.
      if (s.one_in(4)) k.h = s.in(1, 4), k.w = s.in(200, 262);
      any_pads();
      // A left pad past 8 + the window's reach, no bottom pad: the last row's zeros past the rows.
      if (s.one_in(2)) k.pads[1] = 0, k.pads[2] = (k.kw - 1) * k.dw + 9 + s.in(0, 20);
      break;
    case Aim::ColumnPairs:
      k.channels_first = true;
      k.c = size_up_to(s, 4), k.co = size_up_to(s, 12);
      k.kh = s.in(1, 4), k.kw = s.in(2, 5), k.sh = s.in(1, 3), k.sw = 2, k.dh = s.in(1, 2), k.dw = 1;
      k.h = s.in(k.kh, 12), k.w = s.one_in(4) ? s.in(480, 530) : s.in(18, 120);
      any_pads();
      // Groups: each group's blocks of channels (the last one short) requantized apart.
      if (s.one_in(3)) k.groups = s.in(2, 3), k.c *= k.groups, k.co *= k.groups;
      break;
    case Aim::Narrow:
      k.channels_first = true;
      any_window(5);
      k.c = size_up_to(s, 5), k.co = size_up_to(s, 12);
      k.h = size_up_to(s, 16), k.w = s.in(1, 12);
      any_pads();
      break;
    case Aim::PhaseRows:
      k.channels_first = true;
      any_window(5);
      if (k.sw < 2) k.sw = s.in(2, 4);
      if (k.sw == 2 && k.dw == 1) k.dw = 2;
      k.c = 2 * s.in(0, 2) + 1, k.co = size_up_to(s, 12);
      k.h = size_up_to(s, 12), k.w = s.in(30, 90);
      any_pads();
      break;
    case Aim::ChannelsLast:
      k.channels_first = false;
      any_window(5);
      k.groups = s.one_in(4) ? s.in(1, 3) : 1;
      k.c = k.groups * size_up_to(s, 33), k.co = k.groups * size_up_to(s, 70);
      k.h = size_up_to(s, 16), k.w = size_up_to(s, 16);
      any_pads();
      break;
    case Aim::FewPositions:
      k.channels_first = false;
      k.c = size_up_to(s, 64), k.co = size_up_to(s, 40);
      k.h = s.in(1, 8), k.w = s.in(1, 8);
      if (k.n * k.h * k.w > 64) k.n = 1;
      break;
    case Aim::Grouped:
      any_window(5);
      k.groups = size_up_to(s, 16);
      k.c = k.groups * (s.one_in(2) ? 1 : s.in(1, 3));
      k.co = k.groups * s.in(1, 4);  // channel multipliers where a group has one channel
      k.h = size_up_to(s, 16), k.w = size_up_to(s, 16);
      any_pads();
      break;
    case Aim::Checked:
      any_window(5);
      k.c = size_up_to(s, 16), k.co = size_up_to(s, 8);
      k.h = size_up_to(s, 12), k.w = size_up_to(s, 12);
      any_pads();
      break;
    case Aim::Wide: {
      static constexpr std::array<std::pair<u64, u64>, 6> kWindows = {
          std::pair<u64, u64>{17, 3}, {3, 17}, {117, 1}, {1, 117}, {33, 2}, {9, 9}};
      const auto [a, b] = kWindows[s.choice() % kWindows.size()];
      k.kh = a, k.kw = b;
      k.c = s.one_in(2) ? 2 * s.in(1, 4) : s.in(1, 5), k.co = size_up_to(s, 8);
      k.h = s.in(1, a + 4), k.w = s.in(1, b + 6);
      k.pads = {s.in(0, 3), s.in(0, 3), s.in(0, 3), s.in(0, 3)};
      if (s.one_in(2)) k.pads[1] = 0, k.pads[2] = (k.kw - 1) + 9 + s.in(0, 8);
      break;
    }
    case Aim::Depthwise:
      k.family = Family::Depthwise;
      any_window(5);
      if (s.one_in(2)) k.dh = k.dw = 1;
      // The dense 3 x 3 at stride 1 (its own kernel, rows by threes, the last one or two by a
      // pair or alone) now and then, every count of rows left over.
      if (s.one_in(4)) k.kh = k.kw = 3, k.sh = k.sw = 1, k.dh = k.dw = 1;
      k.c = size_up_to(s, 40);
      k.h = size_up_to(s, 64), k.w = size_up_to(s, 64);
      any_pads();
      break;
    case Aim::DepthwiseLanes:
      k.family = Family::Depthwise;
      k.channels_first = true;
      any_window(4);
      // Now and then a dense 3 x 3 (its pairs' words kept in registers).
      if (s.one_in(3)) k.kh = k.kw = 3, k.dh = k.dw = 1;
      k.c = 16 * s.in(1, 3);
      k.h = size_up_to(s, 12), k.w = s.in(1, 15);
      any_pads();
      break;
    case Aim::WindowRowQuads:
      k.channels_first = true;
      k.kh = s.in(1, 12), k.kw = 4;
      k.sh = s.in(1, 4), k.sw = s.in(1, 4), k.dh = s.in(1, 3), k.dw = 1;
      k.c = 1, k.co = size_up_to(s, 40);
      k.h = size_up_to(s, 64), k.w = s.in(1, 24);
      any_pads();
      break;
    case Aim::DepthwiseStrideTwo:
      k.family = Family::Depthwise;
      k.kh = k.kw = 3, k.sh = k.sw = 2;
      k.c = size_up_to(s, 20);
      k.h = size_up_to(s, 24), k.w = size_up_to(s, 40);
      any_pads();
      break;
    case Aim::TransformedTiles:
      // Odd and even output sizes (a row pair's and a tile's last half cut), from 4 wide, pads
      // from none to past the window; in either layout (the tasks read and write channel planes).
      k.channels_first = s.one_in(2);
      k.kh = k.kw = 3;
      k.c = s.one_in(2) ? 8 * s.in(1, 4) : s.in(8, 40), k.co = size_up_to(s, 70);
      k.h = s.in(1, 12), k.w = s.in(4, 24);
      any_pads();
      // Room for the smallest of them (72 taps over a row of tiles) in the table test's sweep too.
      max_macs = std::max<u64>(max_macs, 80000);
      break;
    case Aim::WindowRows: {
      // Window rows of whole quads (kw · c a multiple of 4) and of part ones, any row stride and
      // dilation, a column stride of 1 to 3, a column dilation now and then (which the route
      // leaves to the others); at most 16 channels out, and past; in either layout.
      k.channels_first = s.one_in(2);
      k.kh = s.in(1, 5), k.kw = s.in(1, 5);
      if (k.kh * k.kw < 2) k.kw = 2;
      k.sh = s.in(1, 3), k.sw = s.one_in(2) ? 1 : s.in(2, 3), k.dh = s.in(1, 2), k.dw = s.one_in(6) ? 2 : 1;
      const u64 quad = k.kw % 4 == 0 ? 1 : k.kw % 2 == 0 ? 2 : 4;
      k.c = s.one_in(3) ? s.in(1, 20) : quad * s.in(1, 32 / quad);
      k.co = s.one_in(8) ? s.in(17, 20) : s.in(1, 16);
      k.h = s.in(1, 14), k.w = s.in(4, 40);
      any_pads();
      max_macs = std::max<u64>(max_macs, 80000);
      if (s.one_in(3)) {
        // A signal's frames: a one-row window of 128 taps and more at a long stride into more than
        // 16 channels, fewer than 8 outputs, in either layout (the plane route steps aside).
        k.channels_first = s.one_in(2);
        k.kh = 1, k.kw = s.in(64, 160), k.c = s.one_in(4) ? 2 : 1, k.sh = 1, k.sw = s.in(1, 48), k.dh = 1, k.dw = 1;
        k.co = s.in(17, 64), k.h = s.in(1, 2);
        k.pads = {0, 0, s.in(0, 3), s.in(0, 3)};
        k.w = k.kw + k.sw * s.in(0, 7) + s.in(0, 2);
        if (s.one_in(4)) {
          // The bands after a signal's frames: a pointwise filter of 128 taps and more.
          k.kw = 1, k.c = s.in(128, 300), k.sw = 1, k.w = s.in(1, 7);
        }
        // (The plane route's rows, which the check runs too, span the whole input.)
        max_macs = std::max<u64>(max_macs, 12000000);
      }
      break;
    }
    case Aim::Dilated:
      // Dilations that the strides divide (mostly unit strides), so that the phases' windows are
      // undilated: 3 x 3 over 8 channels and more (the phases' transformed tiles), into at most 16
      // channels (their window rows) and past (at a level whose byte tile reads segments, the taps
      // read in place where the channels come in fours), in either layout; now and then a dilation
      // that the stride does not divide (the engine's taps in place, or its gathered patches).
      k.channels_first = s.one_in(2);
      k.kh = s.one_in(2) ? 3 : s.in(1, 4), k.kw = s.one_in(2) ? 3 : s.in(1, 4);
      k.sh = s.one_in(4) ? 2 : 1, k.sw = s.one_in(4) ? 2 : 1;
      k.dh = k.sh * s.in(1, 3), k.dw = k.sw * s.in(1, 3);
      if (!(k.kh > 1 && k.dh > 1) && !(k.kw > 1 && k.dw > 1)) k.kw = 3, k.dw = 2 * k.sw;
      if (s.one_in(8)) k.dw = k.sw + 1;
      k.groups = s.one_in(5) ? 2 : 1;
      k.c = k.groups * (s.one_in(2) ? 8 * s.in(1, 4) : size_up_to(s, 20));
      k.co = k.groups * (s.one_in(3) ? s.in(1, 16) : size_up_to(s, 40));
      k.h = s.in(1, 24), k.w = s.in(4, 40);
      if (s.one_in(16)) {
        // A window past 512 quads, whose row tiles keep their loop per segment: 3 x 3 over 232 to
        // 256 channels, on small planes (a tile and a part at most).
        k.groups = 1, k.kh = k.kw = 3, k.c = 4 * s.in(58, 64), k.co = s.in(1, 20), k.h = s.in(1, 3), k.w = s.in(1, 11);
        max_macs = std::max<u64>(max_macs, 2000000);
      }
      any_pads();
      max_macs = std::max<u64>(max_macs, 200000);
      break;
    case Aim::Transpose:
      k.family = Family::Transpose;
      k.kh = s.in(1, 5), k.kw = s.in(1, 5), k.sh = s.in(1, 4), k.sw = s.in(1, 4);
      k.groups = s.one_in(3) ? s.in(1, 4) : 1;
      k.c = k.groups * size_up_to(s, 6), k.co = k.groups * size_up_to(s, 8);
      if (s.one_in(4)) k.c = k.co = k.groups = size_up_to(s, 16);
      k.h = size_up_to(s, 9), k.w = size_up_to(s, 9);
      k.pads = {s.in(0, k.kh), s.in(0, k.kh), s.in(0, k.kw), s.in(0, k.kw)};
      // ONNX's output padding (below the stride) adds rows past the bottom pad; past the full
      // result it is refused alike.
      if (s.one_in(4)) k.extra = s.in(1, k.sh);
      break;
  }
  if (k.family == Family::Depthwise) k.co = k.c, k.groups = k.c, k.n = s.one_in(5) ? 2 : 1;
  k.output_first = s.one_in(6) ? !k.channels_first : k.channels_first;
  if (aim == Aim::Pointwise && !k.channels_first && k.c % 64 == 0) k.output_first = true;
  // Now and then a large one: planes past the tasks' chunks and the pool's grain, several
  // workers' tasks.
  if (s.one_in(10)) {
    k.h *= s.in(1, 6), k.w *= s.in(1, 6);
    max_macs *= 16;
    // Now and then past three of the pool's least tasks, whatever the caller's budget: the splits
    // of every route by output rows and by channel planes, which smaller work never meets.
    if (s.one_in(6)) {
      k.h *= 2, k.w *= 2;
      max_macs = std::max<u64>(max_macs, 3 * npu_utils::parallel::kMinTaskMacs);
    }
  }
  make_legal(k);
  // Within the time: a plane side, the output channels, the input channels, the batch or the
  // window halved (as the source picks, so that either kind of large case comes), until it fits.
  for (int round = 0; detail::reference_macs(k) > max_macs && round < 200; ++round) {
    switch (s.choice() % 5) {
      case 0:
        if (k.h > 1) k.h = (k.h + 1) / 2;
        break;
      case 1:
        if (k.w > 1) k.w = (k.w + 1) / 2;
        break;
      case 2:
        if (k.family == Family::Depthwise)
          k.c = k.co = k.groups = std::max<u64>(1, k.c / 2);
        else if (k.co > k.groups)
          k.co = std::max(k.groups, k.co / k.groups / 2 * k.groups);
        break;
      case 3:
        if (k.family != Family::Depthwise && k.c > k.groups)
          k.c = std::max(k.groups, k.c / k.groups / 2 * k.groups);
        else if (k.n > 1)
          k.n = 1;
        break;
      default:
        if (k.kh > 1 && k.kh >= k.kw)
          k.kh = (k.kh + 1) / 2;
        else if (k.kw > 1)
          k.kw = (k.kw + 1) / 2;
        break;
    }
    if (round >= 150) k.h = k.w = k.n = 1;
    make_legal(k);
  }

  fill_case(k, s);
  return k;
}

// The quantization and codes of a case whose geometry is set: zero points at their ends, factors
// at theirs, per tensor or per channel, codes at random or all at their bound, biases small or at
// the proof's limit.
void fill_case(Case& k, Source& s) {
  using namespace detail;
  const Aim aim = k.aim;
  k.zw.clear(), k.w_scales.clear(), k.bias.clear();
  const bool is_signed = k.is_signed;
  k.zx = zero_point(s, is_signed), k.zy = zero_point(s, is_signed);
  k.x_scale = s.one_in(2) ? 0.05 : 0.001 * static_cast<double>(s.in(1, 1000));
  const bool lanes = aim == Aim::DepthwiseLanes;
  const u64 channels = s.one_in(2) ? k.co : 1;
  // Half the pointwise cases take factors sized to their sums (which spread about sqrt(taps) ·
  // 74 · 74 at random codes) as a trained model's are, so that their channels' float forms are
  // proven and serve; their channels' factors then lie near the first's.
  const bool sized = aim == Aim::Pointwise && s.one_in(2);
  const double spread = std::sqrt(static_cast<double>(k.taps())) * 74.0 * 74.0;
  const double base = lanes ? std::exp(-static_cast<double>(s.in(10, 100)) / 10.0)
                      : sized ? static_cast<double>(s.in(16, 400)) / spread
                              : factor(s);
  const double w_scale = 0.01;
  k.y_scale = k.x_scale * w_scale / base;
  // The transformed tiles, the window rows and the shifted and pointwise rows' byte forms take
  // filters whose values less their zero points are bytes: half of their cases have the zero point
  // that makes every code one (its far end -128, the transformed filter's bound).
  const bool byte_filter = (aim == Aim::TransformedTiles || aim == Aim::WindowRows || aim == Aim::Shifted ||
                            aim == Aim::Pointwise || aim == Aim::WindowRowQuads || aim == Aim::Dilated) &&
                           s.one_in(2);
  for (u64 j = 0; j < channels; ++j) {
    if (byte_filter) {
      k.zw.push_back(is_signed ? 0 : 128);
    } else {
      k.zw.push_back(s.one_in(3) ? k.zw.empty() ? zero_point(s, is_signed) : k.zw.back() : zero_point(s, is_signed));
    }
    const double ratio = j == 0 || s.one_in(3) ? 1.0
                         : lanes               ? 0.5 + 0.1 * static_cast<double>(s.in(0, 5))
                         : sized               ? 0.5 + 0.1 * static_cast<double>(s.in(0, 15))
                                               : factor(s) / base;
    k.w_scales.push_back(w_scale * ratio);
  }
  // Now and then a depthwise filter's channels each of its own factor about the float form's
  // edges: the factors of depthwise channels (which the plan's proof mostly takes) beside a stem's
  // small ones (which it often refuses), so that one plan requantizes channels both ways.
  if (k.family == Family::Depthwise && s.one_in(3)) {
    k.zw.resize(k.co, k.zw.back());
    k.w_scales.resize(k.co);
    for (u64 j = 0; j < k.co; ++j) {
      const double edge = std::ldexp(0.5 + static_cast<double>(s.in(0, 63)) / 128.0, -static_cast<int>(s.in(3, 13)));
      k.w_scales[j] = w_scale * edge / base;
    }
  }

  // Codes: at random with the ends well represented, or all at the far end from the zero point
  // (the sums at their bound).
  const i32 lo = lowest(is_signed), hi = highest(is_signed);
  const bool loud = aim == Aim::Checked ? !s.one_in(3) : s.one_in(8);
  const auto code = [&](i32 zero) {
    if (loud) return zero - lo >= hi - zero ? lo : hi;
    const u64 r = s.bits() % 8;
    if (r == 0) return lo;
    if (r == 1) return hi;
    return lo + static_cast<i32>(s.bits() % 256);
  };
  const u64 cg = k.family == Family::Depthwise ? 1 : k.cg();
  k.x.resize(k.n * k.h * k.w * k.c);
  for (i32& v : k.x) v = code(k.zx);
  const u64 per = k.kh * k.kw * cg;
  k.f.resize(k.co * per);
  for (u64 j = 0; j < k.co; ++j)
    for (u64 t = 0; t < per; ++t) k.f[j * per + t] = code(k.zw[k.zw.size() == 1 ? 0 : j]);

  // Biases: small, at the proof's limit, just past it, or at i32's ends.
  const u64 taps = k.family == Family::Depthwise ? k.kh * k.kw : k.taps();
  const u64 bias_kind = aim == Aim::Checked ? s.in(1, 3) : (s.one_in(4) ? s.in(1, 3) : 0);
  const auto distance = [&](i32 zero) { return static_cast<u64>(std::max(zero - lo, hi - zero)); };
  for (u64 j = 0; j < k.co; ++j) {
    const u64 bound = taps * distance(k.zx) * distance(k.zw[k.zw.size() == 1 ? 0 : j]);
    const std::int64_t room = std::int64_t{1} << 31;
    const std::int64_t sign = s.bits() % 2 ? 1 : -1;
    std::int64_t b = static_cast<std::int64_t>(s.bits() % 20001) - 10000;
    if (bias_kind == 1 && bound < static_cast<u64>(room)) b = sign * (room - 1 - static_cast<std::int64_t>(bound));
    if (bias_kind == 2 && bound < static_cast<u64>(room)) b = sign * (room - static_cast<std::int64_t>(bound));
    if (bias_kind == 3) b = sign > 0 ? std::numeric_limits<i32>::max() : std::numeric_limits<i32>::min();
    k.bias.push_back(static_cast<i32>(
        std::clamp<std::int64_t>(b, std::numeric_limits<i32>::min(), std::numeric_limits<i32>::max())));
  }
}

// A case aimed at a route the source picks.
Case draw_any_case(Source& s, u64 max_macs) {
  const Aim aim = static_cast<Aim>(s.choice() % static_cast<u64>(Aim::kCount));
  return draw_case(s, aim, max_macs);
}

// ---- the check ----

namespace detail {

// A call's result: its codes in [N, OH, OW, C_out] order, or its failure's text.
template <class T>
struct Outcome {
  std::vector<T> codes;
  std::string error;      // empty: the call gave codes
  bool declined = false;  // an optional route that did not take the case
};

template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const npu::Error& e) {
    return e.what();
  } catch (const npu::Panic& e) {
    return std::string("(panic) ") + e.what();
  } catch (const std::exception& e) {
    return std::string("(escaped) ") + e.what();
  }
  return {};
}

template <class F, class T = typename std::invoke_result_t<F>::value_type>
Outcome<T> outcome_of(F&& f) {
  Outcome<T> o;
  o.error = failure_of([&] { o.codes = f(); });
  return o;
}

// The reference's outcome as `kept` holds it, else computed (and kept there, where given).
template <class T, class F>
Outcome<T> reference_of(KeptReferences::One* kept, F&& compute) {
  if (kept && kept->kept) {
    Outcome<T> o;
    o.error = kept->error;
    o.codes.resize(kept->codes.size());
    if (!o.codes.empty()) std::memcpy(o.codes.data(), kept->codes.data(), o.codes.size());
    return o;
  }
  Outcome<T> o = compute();
  if (kept) {
    static_assert(sizeof(T) == 1);
    kept->kept = true, kept->error = o.error;
    kept->codes.resize(o.codes.size());
    if (!o.codes.empty()) std::memcpy(kept->codes.data(), o.codes.data(), o.codes.size());
  }
  return o;
}

// [N, A, B, C] codes row-major into [N, B, C, A] (channels first to last).
template <class T>
std::vector<T> first_to_last(const std::vector<T>& v, u64 n, u64 c, u64 h, u64 w) {
  std::vector<T> out(v.size());
  for (u64 b = 0; b < n; ++b)
    for (u64 k = 0; k < c; ++k)
      for (u64 p = 0; p < h * w; ++p) out[(b * h * w + p) * c + k] = v[(b * c + k) * h * w + p];
  return out;
}
template <class T>
std::vector<T> last_to_first(const std::vector<T>& v, u64 n, u64 c, u64 h, u64 w) {
  std::vector<T> out(v.size());
  for (u64 b = 0; b < n; ++b)
    for (u64 k = 0; k < c; ++k)
      for (u64 p = 0; p < h * w; ++p) out[(b * c + k) * h * w + p] = v[(b * h * w + p) * c + k];
  return out;
}

template <class T>
std::vector<T> codes_as(const std::vector<i32>& v) {
  return std::vector<T>(v.begin(), v.end());
}

template <class T>
npu_ir_common::Buffer buffer_of(const std::vector<T>& v) {
  return npu_ir_common::Buffer::from_slice(std::span<const T>(v));
}
// The same bytes as an imported model holds its weights: an owner's, where the decoder put them
// (Buffer::from_owner), so that the kept plans know them by that owner rather than by their own
// storage.
npu_ir_common::Buffer as_models_bytes(const npu_ir_common::Buffer& b) {
  const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(b.as_bytes().begin(), b.as_bytes().end());
  return npu_ir_common::Buffer::from_owner(bytes->data(), bytes->size(), bytes);
}
template <class T>
std::vector<T> values_of(const npu_ir_common::Buffer& b) {
  const auto bytes = b.as_bytes();
  std::vector<T> v(bytes.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

template <class T>
Tensors tensors_of(const Case& k) {
  using npu_ir_common::Axis;
  using npu_ir_common::ElementType;
  using npu_ir_common::LabeledShape;
  using npu_ir_common::TensorShape;
  const auto type = [&](i32 zp, double scale) {
    return k.is_signed ? ElementType::new_int8(zp, scale) : ElementType::new_uint8(zp, scale);
  };
  ElementType filter_type = type(k.zw[0], k.w_scales[0]);
  if (k.zw.size() > 1) {
    npu_ir_common::QuantizationInfo info;
    for (std::size_t j = 0; j < k.zw.size(); ++j)
      info.quantization_parameters.push_back(
          npu_ir_common::QuantizationParameter::from_scale_and_zero_point(filter_type.kind(), k.w_scales[j], k.zw[j]));
    info.axes = {npu_ir_common::AxisIndex(0)};
    filter_type = ElementType(filter_type.kind(), info);
  }
  const auto labeled = [](std::vector<std::pair<Axis, u64>> axes) {
    return TensorShape(LabeledShape(npu_ir_common::AxisSizeMap(std::span<const std::pair<Axis, u64>>(axes))));
  };
  const auto shape4 = [&](u64 n, u64 c, u64 h, u64 w, bool first) {
    return first ? TensorShape(LabeledShape::from_four_sizes_nchw(n, c, h, w))
                 : TensorShape::from_four_sizes(n, h, w, c);
  };
  const u64 cg = k.family == Family::Depthwise ? 1 : k.cg();
  const std::vector<T> x = codes_as<T>(k.x), f = codes_as<T>(k.f);
  Tensors t;
  t.input = npu_ir_common::Tensor::create(shape4(k.n, k.c, k.h, k.w, k.channels_first), type(k.zx, k.x_scale),
                                          buffer_of(k.channels_first ? last_to_first(x, k.n, k.c, k.h, k.w) : x));
  // The filter by its labels: [C_out, KH, KW, Cg], or [C_out, Cg, KH, KW] (a transposed
  // convolution's importer layout [Cg, C_out, KH, KW]).
  if (!k.filter_first) {
    t.filter =
        npu_ir_common::Tensor::create(TensorShape::from_four_sizes(k.co, k.kh, k.kw, cg), filter_type, buffer_of(f));
  } else if (k.family == Family::Transpose) {
    std::vector<T> g(f.size());
    for (u64 o = 0; o < k.co; ++o)
      for (u64 p = 0; p < k.kh * k.kw; ++p)
        for (u64 ci = 0; ci < cg; ++ci) g[(ci * k.co + o) * k.kh * k.kw + p] = f[(o * k.kh * k.kw + p) * cg + ci];
    t.filter = npu_ir_common::Tensor::create(
        labeled({{Axis::Channel, cg}, {Axis::Batch, k.co}, {Axis::Height, k.kh}, {Axis::Width, k.kw}}), filter_type,
        buffer_of(g));
  } else {
    t.filter = npu_ir_common::Tensor::create(TensorShape(LabeledShape::from_four_sizes_nchw(k.co, cg, k.kh, k.kw)),
                                             filter_type, buffer_of(last_to_first(f, k.co, cg, k.kh, k.kw)));
  }
  t.bias = npu_ir_common::Tensor::create(TensorShape(LabeledShape::from_single_dim(k.co)),
                                         ElementType::new_int32(k.x_scale * k.w_scales[0]), buffer_of(k.bias));
  t.output =
      npu_ir_common::Tensor::create(shape4(k.n, k.co, k.oh(), k.ow(), k.output_first), type(k.zy, k.y_scale), {});
  return t;
}

// Compares a route's outcome with the reference's; empty where they agree.
template <class T>
std::string compare(const std::string& route, const Outcome<T>& want, const Outcome<T>& got) {
  if (got.declined) return {};
  if (got.error != want.error)
    return route + ": error '" + got.error + "' where the reference's is '" + want.error + "'";
  if (!want.error.empty()) return {};
  if (got.codes.size() != want.codes.size())
    return route + ": " + std::to_string(got.codes.size()) + " codes where the reference has " +
           std::to_string(want.codes.size());
  for (std::size_t i = 0; i < want.codes.size(); ++i)
    if (got.codes[i] != want.codes[i])
      return route + ": code " + std::to_string(int(got.codes[i])) + " at " + std::to_string(i) + " of " +
             std::to_string(want.codes.size()) + " (channels last) where the reference has " +
             std::to_string(int(want.codes[i]));
  return {};
}

using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;

template <class T>
NdArray<T> padded_nhwc(const Case& k, const std::vector<T>& x, T fill) {
  const NdArray<T> a = NdArray<T>::from_vec(NdShape{k.n, k.h, k.w, k.c}, x);
  const std::pair<std::int64_t, std::int64_t> pads[] = {
      {0, 0},
      {static_cast<std::int64_t>(k.pads[0]), static_cast<std::int64_t>(k.pads[1])},
      {static_cast<std::int64_t>(k.pads[2]), static_cast<std::int64_t>(k.pads[3])},
      {0, 0}};
  return npu_utils::pad_array(a.view(), std::span<const std::pair<std::int64_t, std::int64_t>>(pads), fill);
}

// The entry's codes in channels-last order.
template <class T>
std::vector<T> entry_codes(const Case& k, const npu_ir_common::Buffer& b) {
  const std::vector<T> v = values_of<T>(b);
  return k.output_first ? first_to_last(v, k.n, k.co, k.oh(), k.ow()) : v;
}

// The case with other sizes, pads, strides and dilations (and input codes), its filter, bias and
// types as they are: the text names the sibling's geometry where it differs.
Case sibling(const Case& k) {
  Case o = k;
  o.h = k.h + 1 + k.h % 3, o.w = k.w + 2;
  o.pads = {k.pads[2], k.pads[3] / 2, k.pads[0], k.pads[1] + 1};
  std::swap(o.sh, o.sw), std::swap(o.dh, o.dw);
  if (o.family == Family::Transpose) o.extra = 0;
  make_legal(o);
  o.x.resize(o.n * o.h * o.w * o.c);
  for (std::size_t i = 0; i < o.x.size(); ++i) o.x[i] = k.x[(i * 7 + 3) % k.x.size()];
  return o;
}

template <class T>
std::string check_conv(const Case& k, const Tensors& t, KeptReferences::One* kept) {
  namespace kd = npu_executor_common::kernels::detail;
  namespace kn = npu_executor_common::kernels;
  // The record the entry makes from the tensors' types, and the operands as arrays.
  npu_alu::ConvRequantParams params;
  const std::string params_error = failure_of([&] { params = kd::requant_params(t.input, t.filter, t.output); });
  const std::vector<T> x = codes_as<T>(k.x), fv = codes_as<T>(k.f);
  const T zp = static_cast<T>(k.zx);
  const NdArray<T> x_last = NdArray<T>::from_vec(NdShape{k.n, k.h, k.w, k.c}, x);
  const NdArray<T> x_first = NdArray<T>::from_vec(NdShape{k.n, k.c, k.h, k.w}, last_to_first(x, k.n, k.c, k.h, k.w));
  const NdArray<T> f = NdArray<T>::from_vec(NdShape{k.co, k.kh, k.kw, k.cg()}, fv);
  const NdArray<i32> b = NdArray<i32>::from_vec(NdShape{k.co}, k.bias);
  const kn::Padding padding{k.pads[0], k.pads[2], k.pads[1], k.pads[3]};
  std::string found;
  const auto note = [&](const std::string& s) {
    if (found.empty()) found = s;
  };

  // The reference: the checked convolution of the input padded with its zero point.
  const Outcome<T> want = reference_of<T>(kept, [&] {
    Outcome<T> o;
    if (!params_error.empty()) {
      o.error = params_error;
      return o;
    }
    return outcome_of([&] {
      const NdArray<T> padded = padded_nhwc(k, x, zp);
      return npu_alu::quantized_grouped_conv2d<T>(params, padded.view(), f.view(), b.view(), k.sh, k.sw, k.dh, k.dw,
                                                  k.groups)
          .view()
          .to_vec();
    });
  });
  if (want.error.rfind("(", 0) == 0) return "reference: " + want.error;
  const bool whole = k.pads == std::array<u64, 4>{} && k.sh == 1 && k.sw == 1;

  if (params_error.empty()) {
    for (npu_utils::CpuLevel level : allowed_levels()) {
      // The channels-last engine (or the checked convolution it leaves unusual sums to).
      std::shared_ptr<const kd::EnginePlan> plan;
      note(compare(at_level("channels-last engine", level), want, outcome_of([&] {
                     return kd::quantized_conv2d_planned<T>(params, x_last.view(), k.pads, zp, f.view(), b.view(), k.sh,
                                                            k.sw, k.dh, k.dw, k.groups, plan, level)
                         .view()
                         .to_vec();
                   })));
      if (plan) {
        // The engine with its kept plan, and the few-positions form.
        Outcome<T> kept;
        kept.error = failure_of([&] {
          auto r =
              kd::quantized_conv2d_kept<T>(*plan, x_last.view(), k.pads, zp, k.sh, k.sw, k.dh, k.dw, k.groups, level);
          if (r)
            kept.codes = std::move(r->codes);
          else
            kept.declined = true;
        });
        note(compare(at_level("kept engine plan", level), want, kept));
        // The same asked for channels-first codes: those of the channel planes where the route
        // wrote them so.
        Outcome<T> planes;
        planes.error = failure_of([&] {
          auto r = kd::quantized_conv2d_kept<T>(*plan, x_last.view(), k.pads, zp, k.sh, k.sw, k.dh, k.dw, k.groups,
                                                level, true);
          if (!r) planes.declined = true;
          else if (r->channels_first) planes.codes = first_to_last(r->codes, k.n, k.co, k.oh(), k.ow());
          else planes.codes = std::move(r->codes);
        });
        note(compare(at_level("kept engine plan, channels first", level), want, planes));
        // And from the input's channel planes as they lie (declined where the route gathers
        // channels-last patches).
        Outcome<T> from_planes;
        from_planes.error = failure_of([&] {
          auto r = kd::quantized_conv2d_kept<T>(*plan, x_first.view().permuted({0, 2, 3, 1}), k.pads, zp, k.sh, k.sw,
                                                k.dh, k.dw, k.groups, level, true);
          if (!r) from_planes.declined = true;
          else if (r->channels_first) from_planes.codes = first_to_last(r->codes, k.n, k.co, k.oh(), k.ow());
          else from_planes.codes = std::move(r->codes);
        });
        note(compare(at_level("kept engine plan, from channel planes", level), want, from_planes));
        if (whole) {
          Outcome<T> one;
          one.error = failure_of([&] {
            auto r = kd::quantized_conv2d_one_position<T>(*plan, x.data(), level, k.n * k.h * k.w);
            if (r)
              one.codes = std::move(*r);
            else
              one.declined = true;
          });
          note(compare(at_level("few positions", level), want, one));
        }
      }
      // The channels-first plane route.
      Outcome<T> plane;
      plane.error = failure_of([&] {
        auto r = kd::quantized_conv2d_plane<T>(params, x_first.view(), k.pads, f.view(), b.view(), k.sh, k.sw, k.dh,
                                               k.dw, k.groups, level);
        if (r)
          plane.codes = first_to_last(r->view().to_vec(), k.n, k.co, k.oh(), k.ow());
        else
          plane.declined = true;
      });
      note(compare(at_level("plane route", level), want, plane));
    }
  }
  // The kernel's entry as the dispatcher calls it, twice (the second call by the kept plans).
  for (int call = 0; call < 2; ++call) {
    // The second call's result would take the first's released block, holding the same codes:
    // it takes one of other bytes instead, so that a code the kernel leaves unwritten shows.
    if (call == 1 && want.error.empty() && !want.codes.empty()) {
      const u64 bytes = want.codes.size() * sizeof(T);
      npu_ir_common::Buffer other = npu_ir_common::Buffer::allocate_unfilled(bytes);
      std::memset(other.as_bytes_mut().data(), 0xA5, bytes);
    }
    note(compare("Conv2d kernel, call " + std::to_string(call + 1), want, outcome_of([&] {
                   return entry_codes<T>(
                       k, kn::calculate_conv2d_quantized<T>(t.input, t.filter, t.bias, t.output, padding, k.sh, k.sw,
                                                            k.dh, k.dw, k.groups));
                 })));
  }
  return found;
}

template <class T>
std::string check_depthwise(const Case& k, const Tensors& t, KeptReferences::One* kept) {
  namespace kd = npu_executor_common::kernels::detail;
  namespace kn = npu_executor_common::kernels;
  npu_alu::ConvRequantParams params;
  const std::string params_error = failure_of([&] { params = kd::requant_params(t.input, t.filter, t.output); });
  const std::vector<T> x = codes_as<T>(k.x), fv = codes_as<T>(k.f);
  const T zp = static_cast<T>(k.zx);
  // The filter [KH, KW, C] from its [C, KH, KW] codes.
  std::vector<T> fl(fv.size());
  for (u64 ch = 0; ch < k.c; ++ch)
    for (u64 p = 0; p < k.kh * k.kw; ++p) fl[p * k.c + ch] = fv[ch * k.kh * k.kw + p];
  const NdArray<T> f = NdArray<T>::from_vec(NdShape{k.kh, k.kw, k.c}, fl);
  const NdArray<i32> b = NdArray<i32>::from_vec(NdShape{k.co}, k.bias);
  const kn::Padding padding{k.pads[0], k.pads[2], k.pads[1], k.pads[3]};
  std::string found;
  const auto note = [&](const std::string& s) {
    if (found.empty()) found = s;
  };
  const Outcome<T> want = reference_of<T>(kept, [&] {
    Outcome<T> o;
    if (!params_error.empty()) {
      o.error = params_error;
      return o;
    }
    return outcome_of([&] {
      const NdArray<T> padded = padded_nhwc(k, x, zp);
      return npu_alu::depthwise_conv2d_quantized<T>(params, padded.view(), f.view(), b.view(), k.sh, k.sw, k.dh, k.dw,
                                                    1)
          .view()
          .to_vec();
    });
  });
  if (want.error.rfind("(", 0) == 0) return "reference: " + want.error;
  if (params_error.empty()) {
    // The plane route from a channels-last input into channels-last codes, and from the planes of
    // a channels-first one into channels-first codes.
    const NdArray<T> x_last = NdArray<T>::from_vec(NdShape{k.n, k.h, k.w, k.c}, x);
    const NdArray<T> x_first = NdArray<T>::from_vec(NdShape{k.n, k.c, k.h, k.w}, last_to_first(x, k.n, k.c, k.h, k.w));
    for (bool first : {false, true}) {
      Outcome<T> got;
      got.error = failure_of([&] {
        const NdView<const T> v = first ? x_first.view().permuted({0, 2, 3, 1}) : x_last.view();
        const std::array<std::size_t, 4> order =
            first ? std::array<std::size_t, 4>{0, 3, 1, 2} : std::array<std::size_t, 4>{0, 1, 2, 3};
        auto r = npu_alu::depthwise_conv2d_quantized_planes<T>(params, v, k.pads, f.view(), b.view(), k.sh, k.sw, k.dh,
                                                               k.dw, order);
        if (!r)
          got.declined = true;
        else
          got.codes = first ? first_to_last(*r, k.n, k.co, k.oh(), k.ow()) : std::move(*r);
      });
      note(compare(first ? "depthwise planes, channels first" : "depthwise planes, channels last", want, got));
    }
  }
  for (int call = 0; call < 2; ++call)
    note(compare("DepthwiseConv2d kernel, call " + std::to_string(call + 1), want, outcome_of([&] {
                   return entry_codes<T>(k, kn::calculate_depthwise_conv2d_quantized<T>(
                                                t.input, t.filter, t.bias, t.output, padding, k.sh, k.sw, k.dh, k.dw));
                 })));
  return found;
}

template <class T>
std::string check_transpose(const Case& k, const Tensors& t, KeptReferences::One* kept) {
  namespace kn = npu_executor_common::kernels;
  const auto dilation = npu_ir_common::HeightWidth::ones();
  // The reference: the spread form (the checked stride-1 convolution of the spread input).
  const Outcome<T> want = reference_of<T>(kept, [&] {
    return outcome_of([&] {
      return entry_codes<T>(k, kn::calculate_conv2d_transpose_quantized_spread<T>(
                                   t.input, t.filter, t.bias, t.output, k.pads[0], k.pads[2], k.sh, k.sw, dilation,
                                   k.groups));
    });
  });
  if (want.error.rfind("(", 0) == 0) return "reference: " + want.error;
  std::string found;
  for (int call = 0; call < 2 && found.empty(); ++call)
    found = compare("Conv2dTranspose kernel, call " + std::to_string(call + 1), want, outcome_of([&] {
                      return entry_codes<T>(
                          k, kn::calculate_conv2d_transpose_quantized<T>(t.input, t.filter, t.bias, t.output, k.pads[0],
                                                                         k.pads[2], k.sh, k.sw, dilation, k.groups));
                    }));
  return found;
}

#define NPU_CONV_CASES_TYPED(T)                                                                \
  template std::vector<T> first_to_last<T>(const std::vector<T>&, u64, u64, u64, u64); \
  template std::vector<T> last_to_first<T>(const std::vector<T>&, u64, u64, u64, u64); \
  template Tensors tensors_of<T>(const Case&);                                         \
  template npu_utils::NdArray<T> padded_nhwc<T>(const Case&, const std::vector<T>&, T);
NPU_CONV_CASES_TYPED(std::int8_t)
NPU_CONV_CASES_TYPED(std::uint8_t)
#undef NPU_CONV_CASES_TYPED

}  // namespace detail

// Every route that serves the case, at every level this process allows where the route takes
// one (the others run at the process's level: NPU_CPU_LEVEL picks theirs), against the checked
// reference, codes and failure texts alike. Empty where all agree, else the first difference.
std::string check_case(const Case& k, KeptReferences* kept) {
  std::string found;
  const std::string escaped = detail::failure_of([&] {
    const auto run = [&]<class T>(const Case& c, const detail::Tensors& t, int which) {
      KeptReferences::One* one = kept ? &kept->of[which] : nullptr;
      switch (c.family) {
        case Family::Conv:
          return detail::check_conv<T>(c, t, one);
        case Family::Depthwise:
          return detail::check_depthwise<T>(c, t, one);
        case Family::Transpose:
          return detail::check_transpose<T>(c, t, one);
      }
      return std::string();
    };
    const auto both = [&]<class T>() {
      // The case, then a sibling of other sizes, pads and strides on the same filter and bias
      // tensors: the plans the first kept serve (or step aside for) the second.
      detail::Tensors t = detail::tensors_of<T>(k);
      // Every other geometry takes its weights as an imported model's.
      if ((k.c + k.co + k.kw) % 2 == 1) {
        t.filter.set_buffer(detail::as_models_bytes(t.filter.buffer()));
        t.bias.set_buffer(detail::as_models_bytes(t.bias.buffer()));
      }
      std::string first = run.template operator()<T>(k, t, 0);
      if (!first.empty()) return first;
      const Case other = detail::sibling(k);
      detail::Tensors u = detail::tensors_of<T>(other);
      u.filter = t.filter, u.bias = t.bias;
      const std::string second = run.template operator()<T>(other, u, 1);
      return second.empty() ? second : second + "; in the sibling on the first's filter: " + other.text();
    };
    found = k.is_signed ? both.template operator()<std::int8_t>() : both.template operator()<std::uint8_t>();
  });
  // A failure outside any one call: building the case's tensors.
  if (!escaped.empty()) return "building the case: " + escaped;
  return found;
}

}  // namespace npu_executor_common::conv_cases
