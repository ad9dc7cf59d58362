// Every route of the f32 convolution, matrix product, pooling, Pad and Resize kernels against its
// plain reference at every level the process allows, through the generator the kernel_routes
// fuzz target shares: the edge geometries as rows, then a seeded sweep of random ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_routes.h"

namespace npu_executor_common::testing::routes {
namespace {

constexpr Values P = Values::Plain, W = Values::Wide, S = Values::Special;

// The seeded sweep of one family: `count` geometries from seeds 1, 2, ...
void sweep(Family family, u64 count) {
  for (u64 seed = 1; seed <= count; ++seed) {
    Draw d(seed * 1000003 + static_cast<u64>(family));
    const std::string finding = check_family(family, d);
    ASSERT_EQ(finding, "") << "seed " << seed;
  }
}

TEST(ConvF32Routes, Edges) {
  // n, h, w, c, co, kh, kw, sh, sw, dh, dw, groups, top, bottom, left, right, values
  const ConvCase rows[] = {
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, P},        // one of everything
      {1, 1, 1, 3, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, P},        // a single pixel, every other tap padded
      {1, 2, 2, 2, 3, 3, 3, 1, 1, 1, 1, 1, 4, 4, 5, 5, P},        // pads past the window: all-padding outputs
      {1, 1, 1, 1, 2, 2, 2, 4, 4, 4, 4, 1, 4, 1, 4, 1, P},        // dilated window held only by padding
      {2, 7, 9, 17, 33, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, W},      // channels past two blocks, odd pixels
      {1, 5, 13, 8, 16, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, P},      // 1 x 1, whole blocks
      {1, 6, 7, 5, 17, 5, 2, 3, 2, 2, 3, 1, 3, 0, 2, 4, S},       // steps, dilations and uneven pads; inf, NaN
      {1, 9, 9, 8, 12, 3, 3, 2, 2, 1, 1, 4, 1, 1, 1, 1, P},       // groups of two channels
      {1, 4, 5, 6, 6, 3, 1, 1, 1, 2, 1, 6, 2, 2, 0, 0, W},        // depthwise through the grouped route
      {1, 3, 33, 1, 1, 1, 7, 1, 1, 1, 1, 1, 0, 0, 3, 3, P},       // one row of 33: tiles of 4, 6, 8 and a tail
      {1, 4, 4, 64, 130, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, P},     // more filter blocks than stay cached: runs of them
  };
  for (const ConvCase& k : rows) {
    Draw data(k.h * 131 + k.co);
    EXPECT_EQ(check_conv(k, data), "");
  }
}
TEST(ConvF32Routes, RandomGeometry) { sweep(Family::Conv, 1500); }

TEST(MatMulRoutes, Edges) {
  const auto f32 = [](std::vector<u64> l, std::vector<u64> r, Values v) {
    MatMulCase c;
    c.lhs = std::move(l), c.rhs = std::move(r), c.values = v;
    return c;
  };
  const auto q = [](bool u8, std::vector<u64> l, u64 n, std::int32_t za, std::int32_t zw, std::int32_t zo) {
    MatMulCase c;
    c.bits = 8, c.u8 = u8, c.lhs = l, c.rhs = {l.back(), n}, c.za = za, c.zw = zw, c.zo = zo;
    c.sa = 0.05, c.sw = 0.02, c.so = 0.25;
    return c;
  };
  const MatMulCase rows[] = {
      f32({1, 1}, {1, 1}, P),
      f32({7, 33}, {33, 17}, W),
      f32({65, 3}, {3, 1}, S),
      f32({2, 1, 5, 9}, {3, 9, 4}, P),   // batch axes broadcast both ways, rhs lacks the leading one
      f32({1, 4, 2}, {3, 2, 31}, P),
      f32({600, 64}, {64, 40}, W),       // rows over several pieces of the engine's work
      q(true, {1, 1}, 1, 0, 0, 0),
      q(true, {5, 40}, 33, 255, 255, 255),  // zero points at the top of u8
      q(false, {2, 3, 17}, 16, -128, 127, -128),
      q(false, {9, 64}, 7, 127, -128, 127),
  };
  for (const MatMulCase& c : rows) {
    Draw data(volume(c.lhs) + 7);
    EXPECT_EQ(check_matmul(c, data), "");
  }
}
TEST(MatMulRoutes, RandomGeometry) { sweep(Family::MatMul, 1500); }

TEST(PoolRoutes, Edges) {
  const auto pool = [](PoolKind kind, std::array<u64, 4> nhwc, std::array<u64, 4> kernel_steps,
                       std::array<u64, 4> pads, std::array<u64, 2> dil, bool u8, std::int32_t zx, std::int32_t zo) {
    PoolCase p{};
    p.kind = kind, p.n = nhwc[0], p.h = nhwc[1], p.w = nhwc[2], p.c = nhwc[3];
    p.kh = kernel_steps[0], p.kw = kernel_steps[1], p.sh = kernel_steps[2], p.sw = kernel_steps[3];
    p.top = pads[0], p.bottom = pads[1], p.left = pads[2], p.right = pads[3], p.dh = dil[0], p.dw = dil[1];
    p.oh = (p.h + p.top + p.bottom - (p.kh - 1) * p.dh - 1) / p.sh + 1;
    p.ow = (p.w + p.left + p.right - (p.kw - 1) * p.dw - 1) / p.sw + 1;
    p.u8 = u8, p.zx = zx, p.zo = zo, p.sx = 0.1, p.so = 0.05;
    return p;
  };
  using K = PoolKind;
  std::vector<PoolCase> rows;
  for (K kind : {K::MaxFloat, K::MaxCodes, K::AverageFloat, K::AverageCodes}) {
    const bool dil = kind != K::AverageFloat;
    rows.push_back(pool(kind, {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 1}, true, 0, 0));
    rows.push_back(pool(kind, {1, 2, 3, 5}, {3, 3, 1, 1}, {2, 2, 2, 2}, {1, 1}, false, -128, 127));  // pads past the window
    rows.push_back(pool(kind, {2, 9, 9, 17}, {2, 2, 2, 2}, {0, 0, 0, 0}, {1, 1}, true, 255, 0));  // the 2 x 2 / 2 route
    rows.push_back(pool(kind, {1, 7, 11, 33}, {7, 11, 1, 1}, {0, 0, 0, 0}, {1, 1}, false, 127, -128));  // global
    rows.push_back(pool(kind, {1, 13, 8, 3}, {3, 2, 3, 4}, {0, 2, 1, 0}, {dil ? 2u : 1u, dil ? 3u : 1u}, true, 128, 255));
    rows.push_back(pool(kind, {1, 16, 17, 16}, {3, 3, 2, 2}, {1, 1, 1, 1}, {1, 1}, true, 3, 250));
  }
  // Global 8-bit averages of channels-first planes: whole vectors of 32 codes, a plane below one,
  // and planes ending in a partial vector (the keyword model's 25 x 5).
  const auto global = [&](std::array<u64, 4> nhwc, bool u8, std::int32_t zx, std::int32_t zo) {
    return pool(K::AverageCodes, nhwc, {nhwc[1], nhwc[2], 1, 1}, {0, 0, 0, 0}, {1, 1}, u8, zx, zo);
  };
  rows.push_back(global({2, 4, 8, 3}, false, -128, 5));
  rows.push_back(global({1, 1, 31, 5}, true, 255, 0));
  rows.push_back(global({1, 25, 5, 32}, false, 127, -3));
  rows.push_back(global({1, 25, 5, 9}, true, 0, 128));
  rows.push_back(global({2, 20, 20, 2}, false, 0, 0));
  // ceil_mode: one more output row and column than the floor, their windows on more padding.
  PoolCase ceil = pool(K::MaxCodes, {1, 6, 6, 4}, {3, 3, 2, 2}, {0, 1, 0, 1}, {1, 1}, true, 0, 0);
  ceil.oh = ceil.ow = 3;
  rows.push_back(ceil);
  // One output row too many: the window reaches past the padded input on every route.
  PoolCase past = pool(K::AverageCodes, {1, 5, 5, 2}, {2, 2, 1, 1}, {0, 0, 0, 0}, {1, 1}, false, 0, 0);
  ++past.oh;
  rows.push_back(past);
  for (const PoolCase& p : rows) {
    Draw data(p.h * 7 + p.c);
    EXPECT_EQ(check_pool(p, data), "");
  }
}
// Output extents one row or column past the windows: the 8-bit average answered with the codes of
// the input's own output size (fewer than the output holds); now it refuses with the float pool's
// text for the same window.
TEST(PoolRoutes, CodesRefuseWindowsPastTheInputAsTheFloatPoolDoes) {
  struct Row {
    u64 h, w, oh, ow, kh, kw, s;
    const char* text;
  } rows[] = {{5, 5, 5, 4, 2, 2, 1, "the pooling window [4, 6) reaches past the padded input of 5"},
              {5, 5, 4, 5, 2, 2, 1, "the pooling window [4, 6) reaches past the padded input of 5"},
              {3, 6, 2, 2, 2, 5, 2, "the pooling window [2, 7) reaches past the padded input of 6"},
              {2, 2, 1, 1, 3, 1, 1, "the pooling window [0, 3) reaches past the padded input of 2"}};
  for (const Row& r : rows) {
    const std::vector<std::int8_t> codes(r.h * r.w * 2, 1);
    const std::vector<float> values(codes.size(), 1.0f);
    const Tensor out_q = Tensor::create(TensorShape::from_four_sizes(1, r.oh, r.ow, 2), ElementType::new_int8(0, 0.5), Buffer());
    const Tensor out_f = Tensor::create(TensorShape::from_four_sizes(1, r.oh, r.ow, 2), ElementType::float32(), Buffer());
    const Outcome q = outcome_of([&] {
      return kernels::calculate_average_pool2d_quantized<std::int8_t>(
          tensor(TensorShape::from_four_sizes(1, r.h, r.w, 2), ElementType::new_int8(0, 0.5), codes), out_q, {}, r.s, r.s, 1, 1,
          r.kh, r.kw);
    });
    const Outcome f = outcome_of([&] {
      return kernels::calculate_average_pool2d_float<float>(tensor(TensorShape::from_four_sizes(1, r.h, r.w, 2),
                                                                   ElementType::float32(), values),
                                                            out_f, {}, r.s, r.s, r.kh, r.kw);
    });
    EXPECT_EQ(q.error, r.text);
    EXPECT_EQ(f.error, r.text);
  }
}
TEST(PoolRoutes, RandomGeometry) { sweep(Family::Pool, 2000); }

TEST(PadRoutes, Edges) {
  const PadCase rows[] = {
      {{1}, {{0, 0}}, 0, false, false, 0},
      {{1}, {{6, 6}}, 1, false, true, 127},
      {{3, 1, 5}, {{0, 2}, {3, 0}, {1, 1}}, 0, false, false, 255},
      {{2, 3, 4, 5}, {{0, 0}, {1, 2}, {2, 1}, {0, 0}}, 1, true, false, -128},
      {{33, 2}, {{0, 1}, {4, 4}}, 2, false, false, 0},
      {{1, 1, 1, 1, 1}, {{1, 0}, {0, 1}, {1, 0}, {0, 1}, {2, 2}}, 0, false, true, 17},
  };
  for (const PadCase& c : rows) {
    Draw data(volume(c.sizes));
    EXPECT_EQ(check_pad(c, data), "");
  }
}
TEST(PadRoutes, RandomGeometry) { sweep(Family::Pad, 2000); }

TEST(ResizeRoutes, Edges) {
  const auto rs = [](std::array<u64, 4> in, std::array<u64, 4> out, std::uint8_t ctm, std::uint8_t mode, std::uint8_t nearest,
                     int type) {
    ResizeCase c;
    c.in = in, c.out = out, c.ctm = ctm, c.mode = mode, c.nearest = nearest, c.type = type;
    for (int a = 0; a < 4; ++a) c.scales[a] = static_cast<float>(out[a]) / static_cast<float>(in[a]);
    c.zi = type == 2 ? 255 : -128, c.zo = type == 2 ? 0 : 127, c.si = 0.1, c.so = 0.3;
    return c;
  };
  std::vector<ResizeCase> rows;
  for (int type = 0; type < 4; ++type)
    for (std::uint8_t ctm = 0; ctm < 5; ++ctm)
      for (std::uint8_t mode = 0; mode < 3; ++mode) {
        rows.push_back(rs({1, 1, 1, 1}, {1, 1, 1, 1}, ctm, mode, 0, type));
        rows.push_back(rs({1, 3, 1, 17}, {1, 3, 5, 40}, ctm, mode, ctm % 4, type));   // up from one row
        rows.push_back(rs({2, 2, 17, 9}, {2, 2, 5, 2}, ctm, mode, 3 - ctm % 4, type));  // down
        rows.push_back(rs({1, 2, 3, 3}, {2, 5, 3, 3}, ctm, mode, 1, type));           // batch and channels (nearest only)
        // Rows long enough for the AVX-512 gather and nearest rows (from 128 and 64 outputs).
        rows.push_back(rs({1, 1, 2, 70}, {1, 1, 4, 140}, ctm, mode, ctm % 4, type));
        rows.push_back(rs({1, 2, 2, 100}, {1, 2, 3, 257}, ctm, mode, 2, type));
      }
  // The nearest rows' shuffle blocks: whole factors 1-4 and a fractional one over rows of sixteen
  // codes and more (blocks clamped to the row's end, a last partial block), one-element axes, and
  // a downscale whose blocks span too far (copied one by one).
  for (int type = 0; type < 4; ++type)
    for (std::uint8_t ctm = 0; ctm < 4; ++ctm)
      for (std::uint8_t nearest = 0; nearest < 4; ++nearest) {
        for (u64 f = 1; f <= 4; ++f) rows.push_back(rs({1, 2, 3, 16}, {1, 2, 3 * f, 16 * f}, ctm, 0, nearest, type));
        rows.push_back(rs({1, 1, 2, 33}, {1, 1, 4, 66}, ctm, 0, nearest, type));
        rows.push_back(rs({2, 1, 3, 21}, {2, 1, 5, 50}, ctm, 0, nearest, type));   // 50 / 21
        rows.push_back(rs({1, 3, 1, 1}, {1, 3, 2, 17}, ctm, 0, nearest, type));    // from one element
        rows.push_back(rs({1, 1, 3, 40}, {1, 1, 1, 24}, ctm, 0, nearest, type));   // down by 5 / 3
        rows.push_back(rs({1, 1, 2, 60}, {1, 1, 2, 20}, ctm, 0, nearest, type));   // down by 3
      }
  for (const ResizeCase& c : rows) {
    Draw data(c.in[2] * 31 + c.out[3]);
    EXPECT_EQ(check_resize(c, data), "");
  }
}
TEST(ResizeRoutes, RandomGeometry) { sweep(Family::Resize, 1500); }

}  // namespace
}  // namespace npu_executor_common::testing::routes
