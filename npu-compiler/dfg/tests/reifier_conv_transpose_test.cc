// Tests of the transposed-convolution rule: the phase convolution, DepthToSpace and Slice it
// builds compute what the transposed convolution computes (a plain scalar evaluation of both),
// and the forms without a phase decomposition are refused.
#include <gtest/gtest.h>

#include "reifier_rules_fixture.h"

namespace npu_compiler::dfg::reifier {
namespace {

using namespace npu_compiler::dfg::reifier::testing;
using npu_ir_common::HeightWidth;
using npu_ir_common::Padding;

// Checks the rewrite by numbers as well as by structure. conv_transpose() builds a graph with
// known weights and the reifier rewrites it; then the same input goes through reference(), which
// works from the original weights, and through rewritten(), which reads sizes, values and offsets
// back from the new graph. Both evaluators index the filter by the full input channel count, so
// they hold for a single group. The grouped form is therefore checked by its operators and channel
// counts alone.
const AxisSet kNCHW{Axis::Batch, Axis::Channel, Axis::Height, Axis::Width};

// A dense C x H x W volume.
struct Volume {
  uint64_t c = 0, h = 0, w = 0;
  std::vector<double> v;
  Volume(uint64_t c_, uint64_t h_, uint64_t w_) : c(c_), h(h_), w(w_), v(c_ * h_ * w_, 0.0) {}
  // Row-major with the channel outermost and no range check: in a volume with h = 4 and w = 4,
  // at(1, 2, 3) is element (1 * 4 + 2) * 4 + 3 = 27.
  double& at(uint64_t ci, uint64_t y, uint64_t x) { return v[(ci * h + y) * w + x]; }
  // Reads outside the height or width give 0, which stands for the zero padding of a convolution.
  // The arguments are signed so that a position before the first row can be passed as -1. The
  // channel is not checked and must be in range.
  double get(int64_t ci, int64_t y, int64_t x) const {
    if (y < 0 || x < 0 || y >= static_cast<int64_t>(h) || x >= static_cast<int64_t>(w)) return 0.0;
    return v[(ci * h + y) * w + x];
  }
};

struct Case {
  uint64_t ic, oc, in_h, in_w, kh, kw;
  HeightWidth stride;
  Padding padding;
  // Padding crops the output of a transposed convolution instead of widening its input: 4 rows,
  // stride 2, kernel 3 and padding 1 on both sides give 3 * 2 + 3 - 1 - 1 = 7. The arithmetic is
  // unsigned, so in_h must be at least 1 and the padding must not exceed the uncropped size.
  uint64_t out_h() const { return (in_h - 1) * stride.height + kh - padding.top - padding.bottom; }
  uint64_t out_w() const { return (in_w - 1) * stride.width + kw - padding.left - padding.right; }
};

// The weights and the bias are kept beside the graph so that reference() can use the original
// numbers after the rewrite has changed the graph.
struct ConvTransposeGraph {
  Graph g;
  TensorIndex in, filter, bias, out;
  std::vector<double> w, b;
};

ConvTransposeGraph conv_transpose(const Case& c, uint64_t groups = 1, HeightWidth dilation = {1, 1}, bool constant = true) {
  GraphBuilder b;
  ConvTransposeGraph m;
  const uint64_t per_group = c.ic / groups;
  // The weights run through the whole numbers from -5 to 5 and repeat after 11 entries, starting
  // -5, 2, -2. Neighbouring taps differ, so a tap that lands in the wrong phase changes the sums.
  for (uint64_t i = 0; i < c.oc * per_group * c.kh * c.kw; ++i) m.w.push_back(static_cast<double>((i * 7) % 11) - 5.0);
  // The bias differs per output channel, so a bias attached to the wrong channel shows up in the
  // result.
  for (uint64_t i = 0; i < c.oc; ++i) m.b.push_back(0.5 * static_cast<double>(i));
  m.in = b.tensor(GraphBuilder::dims({1, c.ic, c.in_h, c.in_w}));
  // The filter holds the output channels on its batch axis.
  m.filter = b.tensor(GraphBuilder::dims({c.oc, per_group, c.kh, c.kw}), ElementType(),
                      constant ? std::optional(m.w) : std::nullopt);
  m.bias = b.tensor(GraphBuilder::dims({c.oc}), ElementType(), m.b);
  m.out = b.tensor(GraphBuilder::dims({1, c.oc, c.out_h(), c.out_w()}));
  b.inputs = {m.in};
  b.outputs = {m.out};
  m.g = b.build({Operator("ct", op::Conv2dTranspose{m.in, m.filter, m.bias, m.out, c.padding, c.stride, dilation,
                                                     npu_ir_common::unbounded_clip_range(), groups})});
  return m;
}

// The transposed convolution itself: y[o][i][j] gathers x[c][p][q] * w[o][c][a][b] for
// i = p * sh + a - top and j = q * sw + b - left.
Volume reference(const Case& c, const Volume& x, const std::vector<double>& w, const std::vector<double>& bias) {
  // The bias is written first and once per element; the loops below then add to it. Input elements
  // are scattered over the output, so one output element may be reached from several of them.
  Volume y(c.oc, c.out_h(), c.out_w());
  for (uint64_t o = 0; o < c.oc; ++o) {
    for (uint64_t i = 0; i < y.h; ++i) {
      for (uint64_t j = 0; j < y.w; ++j) y.at(o, i, j) = bias[o];
    }
    for (uint64_t ci = 0; ci < c.ic; ++ci) {
      for (uint64_t p = 0; p < c.in_h; ++p) {
        for (uint64_t q = 0; q < c.in_w; ++q) {
          for (uint64_t a = 0; a < c.kh; ++a) {
            for (uint64_t bb = 0; bb < c.kw; ++bb) {
              // Converted to signed before the subtraction, since cropped positions come out
              // negative: p = 0, a = 0 with a top padding of 1 gives i = -1, which the range check
              // below drops.
              const int64_t i = static_cast<int64_t>(p * c.stride.height + a) - static_cast<int64_t>(c.padding.top);
              const int64_t j = static_cast<int64_t>(q * c.stride.width + bb) - static_cast<int64_t>(c.padding.left);
              if (i < 0 || j < 0 || i >= static_cast<int64_t>(y.h) || j >= static_cast<int64_t>(y.w)) continue;
              y.at(o, i, j) += x.v[(ci * c.in_h + p) * c.in_w + q] * w[((o * c.ic + ci) * c.kh + a) * c.kw + bb];
            }
          }
        }
      }
    }
  }
  return y;
}

// The rewritten graph evaluated by hand: the stride-1 Conv2d, the CRD DepthToSpace and the Slice.
Volume rewritten(const Graph& g, TensorIndex out, const Volume& x) {
  const auto& conv = only_record<op::Conv2d>(g, OperatorKind::Conv2d);
  // The loops below move the filter one element at a time, so their result would mean nothing for
  // another stride.
  EXPECT_EQ(conv.stride, (HeightWidth{1, 1}));
  // The flat filter index further down assumes this axis order, with the output channels
  // outermost.
  EXPECT_EQ(axes_of(g, conv.filter), kNCHW);
  const std::vector<uint64_t> fs = sizes_of(g, conv.filter);
  const std::vector<double> f = values_of(g, conv.filter), bias = values_of(g, conv.bias);
  const std::vector<uint64_t> zs = sizes_of(g, conv.output);
  Volume z(zs[1], zs[2], zs[3]);
  for (uint64_t o = 0; o < z.c; ++o) {
    for (uint64_t u = 0; u < z.h; ++u) {
      for (uint64_t v = 0; v < z.w; ++v) {
        // at() throws if the bias has fewer entries than the convolution has output channels.
        double s = bias.at(o);
        for (uint64_t ci = 0; ci < fs[1]; ++ci) {
          for (uint64_t k = 0; k < fs[2]; ++k) {
            for (uint64_t l = 0; l < fs[3]; ++l) {
              // Unlike in reference(), the padding here widens the input: u = 0, k = 0 with a top
              // padding of 1 asks for row -1, which get() answers with 0.
              s += x.get(ci, static_cast<int64_t>(u + k) - static_cast<int64_t>(conv.padding.top),
                         static_cast<int64_t>(v + l) - static_cast<int64_t>(conv.padding.left)) *
                   f[((o * fs[1] + ci) * fs[2] + k) * fs[3] + l];
            }
          }
        }
        z.at(o, u, v) = s;
      }
    }
  }
  const auto& d2s = only_record<op::DepthToSpace>(g, OperatorKind::DepthToSpace);
  EXPECT_EQ(d2s.input, conv.output);
  EXPECT_EQ(d2s.mode, npu_ir::DepthToSpaceMode::ColumnRowDepth);
  const std::vector<uint64_t> ds = sizes_of(g, d2s.output);
  // The block size is derived from the two tensors, since the check reads no block size from the
  // operator.
  const uint64_t bh = ds[2] / z.h, bw = ds[3] / z.w;
  Volume spread(ds[1], ds[2], ds[3]);
  for (uint64_t n = 0; n < spread.c; ++n) {
    for (uint64_t y = 0; y < spread.h; ++y) {
      // In this mode the phases of one output channel lie next to each other in the input. With 2
      // x 2 blocks, output channel 1 at (3, 2) has phase (1, 0) and reads channel (1 * 2 + 1) * 2
      // + 0 = 6 at (1, 1).
      for (uint64_t xx = 0; xx < spread.w; ++xx) spread.at(n, y, xx) = z.at((n * bh + y % bh) * bw + xx % bw, y / bh, xx / bw);
    }
  }
  // Without a Slice the DepthToSpace writes the graph output itself, so there is no crop to apply.
  if (d2s.output == out) return spread;
  const auto& slice = only_record<op::Slice>(g, OperatorKind::Slice);
  EXPECT_EQ(slice.input, d2s.output);
  EXPECT_EQ(slice.output, out);
  const std::vector<uint64_t> os = sizes_of(g, out);
  Volume y(os[1], os[2], os[3]);
  for (uint64_t o = 0; o < y.c; ++o) {
    for (uint64_t i = 0; i < y.h; ++i) {
      // The offset at index 0 belongs to the batch, which Volume does not hold. The offsets at 1
      // to 3 shift channel, height and width.
      for (uint64_t j = 0; j < y.w; ++j) y.at(o, i, j) = spread.at(o + slice.offset[1], i + slice.offset[2], j + slice.offset[3]);
    }
  }
  return y;
}

TEST(ConvTransposeRule, PhaseConvolutionComputesTheTransposedConvolution) {
  const Case cases[] = {
      {2, 3, 4, 4, 3, 3, {2, 2}, {1, 1, 1, 1}},  // sub-filters of 2 x 2, a crop on every side
      {2, 3, 4, 4, 2, 2, {2, 2}, {0, 0, 0, 0}},  // one tap per phase: no spatial crop
      {2, 3, 4, 4, 1, 1, {2, 2}, {0, 0, 0, 0}},  // a filter smaller than the stride
      {1, 2, 3, 5, 3, 3, {1, 2}, {0, 1, 0, 1}},  // different strides per axis
      {2, 2, 3, 3, 4, 4, {2, 2}, {1, 1, 1, 1}},  // a filter that is a multiple of the stride
      {2, 2, 4, 4, 3, 3, {3, 3}, {0, 0, 0, 0}},  // one tap per phase again, stride 3
      {2, 1, 3, 3, 5, 3, {2, 2}, {2, 1, 0, 0}},  // uneven crops
  };
  // 0 sets no channel target, 3 equals the output channels of some cases and exceeds those of
  // others, and 64 exceeds them all. The computed values must not depend on the choice.
  for (const uint64_t slices : {uint64_t{0}, uint64_t{3}, uint64_t{64}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("kernel " + std::to_string(c.kh) + "x" + std::to_string(c.kw) + " stride " +
                   std::to_string(c.stride.height) + "x" + std::to_string(c.stride.width) + " slices " +
                   std::to_string(slices));
      ConvTransposeGraph m = conv_transpose(c);
      Reifier r = Reifier::create();
      r.num_slices = slices;
      r.reify(m.g);
      EXPECT_TRUE(r.unreifiable_operators().empty());
      EXPECT_EQ(only(m.g, OperatorKind::Conv2d).name, "ct");
      expect_valid(m.g);
      Volume x(c.ic, c.in_h, c.in_w);
      // Whole numbers from -4 to 4 that repeat after 9 entries, a different period from that of
      // the weights.
      for (uint64_t i = 0; i < x.v.size(); ++i) x.v[i] = static_cast<double>((i * 5) % 9) - 4.0;
      const Volume want = reference(c, x, m.w, m.b);
      const Volume got = rewritten(m.g, m.out, x);
      ASSERT_EQ(got.v.size(), want.v.size());
      // Inputs and weights are whole numbers and the biases multiples of 0.5, so two differing
      // results are at least 0.5 apart and the tolerance cannot hide a misplaced tap.
      for (size_t i = 0; i < want.v.size(); ++i) ASSERT_NEAR(got.v[i], want.v[i], 1e-9) << i;
    }
  }
}

// A 2 x 2 stride has four phases, so 3 output channels need 3 * 4 = 12 convolution channels. A
// target of 8 raises that to 8 * 4 = 32, and the Slice brings the channels back to 3.
TEST(ConvTransposeRule, ChannelTargetShapesTheSliceAndThePadding) {
  const Case c{2, 3, 4, 4, 2, 2, {2, 2}, {0, 0, 0, 0}};
  struct Row {
    uint64_t slices;
    uint64_t groups;
    bool slice;               // a Slice is inserted
    uint64_t conv_channels;   // of the Conv2d's output
  } rows[] = {
      {0, 1, false, 12},   // no channel target: the DepthToSpace writes the output
      {3, 1, true, 12},    // target equal to the channels: a Slice that enlarges nothing
      {8, 1, true, 32},    // the filter grows to 8 x 4 output channels
      {0, 3, false, 12},   // grouped: a Pad of zero channels is still inserted
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.slices) + " slices, groups " + std::to_string(row.groups));
    Case k = c;
    // The grouped row sets both channel counts to the number of groups, which leaves one input
    // channel per group.
    k.ic = row.groups == 1 ? c.ic : row.groups;
    k.oc = row.groups == 1 ? c.oc : row.groups;
    ConvTransposeGraph m = conv_transpose(k, row.groups);
    Reifier r = Reifier::create();
    r.num_slices = row.slices;
    r.reify(m.g);
    EXPECT_EQ(operators_of(m.g, OperatorKind::Slice).size(), row.slice ? 1u : 0u);
    const auto& conv = only_record<op::Conv2d>(m.g, OperatorKind::Conv2d);
    EXPECT_EQ(conv.groups, row.groups);
    EXPECT_EQ(m.g.tensor(conv.output).shape().channel(), row.conv_channels);
    // The filter's batch axis, the bias and the output channels have to grow together; enlarging
    // one alone would leave the Conv2d inconsistent.
    EXPECT_EQ(m.g.tensor(conv.filter).shape().batch(), row.conv_channels);
    EXPECT_EQ(m.g.tensor(conv.bias).shape().volume(), row.conv_channels);
    EXPECT_EQ(operators_of(m.g, OperatorKind::Pad).size(), row.groups == 1 ? 0u : 1u);
  }
}

// The zero stride and the zero filter width still give non-empty outputs, 3 * 0 + 3 = 3 rows and 3
// * 2 + 0 = 6 columns, so the refusal comes from the zero itself. In the last row only the filter
// lacks values while the bias keeps its own, which shows that one missing constant is enough.
TEST(ConvTransposeRule, FormsWithoutAPhaseDecompositionAreRefused) {
  struct Row {
    Case c;
    HeightWidth dilation;
    bool constant;
    std::string hint;
  } rows[] = {
      {{2, 3, 4, 4, 3, 3, {0, 2}, {0, 0, 0, 0}}, {1, 1}, true,
       "unreifiable Conv2dTranspose: stride(0, 2) and filter size(3, 3) should be non-zero"},
      {{2, 3, 4, 4, 3, 0, {2, 2}, {0, 0, 0, 0}}, {1, 1}, true,
       "unreifiable Conv2dTranspose: stride(2, 2) and filter size(3, 0) should be non-zero"},
      {{2, 3, 4, 4, 3, 3, {2, 2}, {0, 0, 0, 0}}, {2, 2}, true, "unreifiable Conv2dTranspose: dilation(2, 2) should be 1"},
      {{2, 3, 4, 4, 3, 3, {2, 2}, {0, 0, 0, 0}}, {1, 1}, false,
       "unreifiable Conv2dTranspose: filter and bias should be constants"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hint);
    ConvTransposeGraph m = conv_transpose(row.c, 1, row.dilation, row.constant);
    EXPECT_EQ(refusal(reify_all(m.g), "ct"), row.hint);
    EXPECT_EQ(kinds_of(m.g), (std::vector<OperatorKind>{OperatorKind::Conv2dTranspose}));
  }
}

}  // namespace
}  // namespace npu_compiler::dfg::reifier
