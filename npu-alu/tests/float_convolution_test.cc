// The reference float convolutions: bit for bit against plain loops in the same order, the
// rounding order's worked values and the shape failures.
#include "npu_alu/alu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "npu_utils/testing.h"

namespace npu_alu::alu {
namespace {

using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using npu_utils::testing::error_of;

// Lets one templated test body serve both element types. A bf16 is rounded from the drawn float,
// while a float passes through unchanged, and if constexpr drops the branch that does not fit T.
template <class T>
T from_float(float f) {
  if constexpr (std::is_same_v<T, bf16>) return bf16::from_f32(f);
  else return f;
}
template <class T>
float to_float(T v) {
  if constexpr (std::is_same_v<T, bf16>) return v.to_f32();
  else return v;
}

template <class T>
NdArray<T> random_array(NdShape shape, std::mt19937& rng) {
  // The generator comes in by reference and moves on with each draw, so the contents depend on the
  // seed and on the order in which arrays are requested. Reordering the calls in a test changes
  // its data.
  std::normal_distribution<float> dist(0.0f, 1.0f);
  return NdArray<T>::from_fn(std::move(shape), [&](const NdShape&) { return from_float<T>(dist(rng)); });
}

// out[n, p, o] = bias[o] + Σ_q Σ_c w(o, q, c) · x[n, p·s + q·d, g·D + c], summed in that order
// in T's arithmetic.
template <class T>
NdArray<T> reference(const NdArray<T>& input, const NdShape& kernel, std::uint64_t depth, std::uint64_t c_out,
                     std::uint64_t groups, const std::vector<std::uint64_t>& s, const std::vector<std::uint64_t>& dl,
                     const NdArray<T>& bias, const std::function<T(std::uint64_t, const NdShape&, std::uint64_t)>& weight) {
  const std::size_t d = kernel.size();
  NdShape out{input.shape()[0]};
  // A kernel of k taps at dilation d spans (k - 1)·d + 1 inputs. Extent 6 with k = 2, d = 2 and
  // stride 1 spans 3 and gives (6 - 3)/1 + 1 = 4 positions. The arithmetic is unsigned, so the
  // caller must pass an extent at least as large as the span, or the subtraction wraps.
  for (std::size_t a = 0; a < d; ++a) out.push_back((input.shape()[a + 1] - ((kernel[a] - 1) * dl[a] + 1)) / s[a] + 1);
  out.push_back(c_out);
  return NdArray<T>::from_fn(out, [&](const NdShape& o) {
    // Output channels are split into equal consecutive runs: with 6 channels in 3 groups, channel
    // 5 falls in group 5 / 2 = 2. This needs c_out to be a nonzero multiple of groups.
    const std::uint64_t oc = o.back(), g = oc / (c_out / groups);
    // The sum starts from the bias instead of adding it last, because the bias then takes part in
    // the first rounding.
    T acc = bias[{oc}];
    // The int array holds nothing of interest. It is there so that its view walks the kernel
    // positions and hands each index to the lambda as q.
    NdArray<int>(kernel, 0).view().for_each_indexed([&](const NdShape& q, int&) {
      for (std::uint64_t c = 0; c < depth; ++c) {
        // The input index is built in storage order: batch entry, one coordinate per spatial axis,
        // then the channel within the group's own block of depth channels.
        NdShape at{o[0]};
        for (std::size_t a = 0; a < d; ++a) at.push_back(o[a + 1] * s[a] + q[a] * dl[a]);
        at.push_back(g * depth + c);
        // The product is held as a T before it is added, so a bf16 term is rounded once as a
        // product and again in the sum. Keeping it in a wider type would change the low bits.
        const T product = weight(oc, q, c) * input.at(at);
        acc = acc + product;
      }
    });
    return acc;
  });
}

// Widens each element's pattern to 32 bits so results can be compared exactly. Comparing floats
// with == would accept 0 against -0 and reject a NaN against the same NaN.
template <class T>
std::vector<std::uint32_t> bits_of(const NdArray<T>& a) {
  std::vector<std::uint32_t> out;
  for (const T& v : a.storage()) {
    if constexpr (std::is_same_v<T, bf16>) out.push_back(v.bits);
    else out.push_back(std::bit_cast<std::uint32_t>(v));
  }
  return out;
}

// Draws random shapes and contents, computes the expected output with reference, and holds conv_nd
// to it bit for bit. Two-dimensional cases also go through grouped_conv2d and, with a single
// group, conv2d.
template <class T>
void check_against_reference(std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 40; ++i) {
    const std::size_t d = i % 3;  // 0-d (a product of matrices), 1-d and 2-d
    // c_out is built as a multiple of groups, so the group division in reference is exact. The
    // declarators are evaluated left to right, which keeps the draws in a fixed order for a seed.
    const std::uint64_t groups = 1 + rng() % 3, depth = 1 + rng() % 4, per_group = 1 + rng() % 3, c_out = groups * per_group;
    NdShape in{1 + rng() % 2}, filt{c_out}, kernel;
    std::vector<std::uint64_t> strides, dilations;
    for (std::size_t a = 0; a < d; ++a) {
      const std::uint64_t k = 1 + rng() % 3, st = 1 + rng() % 2, dl = 1 + rng() % 2;
      kernel.push_back(k);
      strides.push_back(st);
      dilations.push_back(dl);
      // The extent is the kernel's span plus 0 to 3, so at least one output position exists. For k
      // = 3 and dilation 2 the span is 5 and the extent 5 to 8; some extents leave a remainder
      // that stride 2 must drop.
      in.push_back((k - 1) * dl + 1 + rng() % 4);
      filt.push_back(k);
    }
    in.push_back(groups * depth);
    filt.push_back(depth);
    const auto input = random_array<T>(in, rng);
    const auto weight = random_array<T>(filt, rng);
    const auto bias = random_array<T>({c_out}, rng);
    // Turns the (o, q, c) arguments used by reference into the filter's layout: output channel,
    // kernel position, then input channel.
    auto w = [&](std::uint64_t o, const NdShape& q, std::uint64_t c) {
      NdShape at{o};
      at.insert(at.end(), q.begin(), q.end());
      at.push_back(c);
      return weight.at(at);
    };
    const auto want = reference<T>(input, kernel, depth, c_out, groups, strides, dilations, bias, w);
    const auto got = conv_nd<T>(input.view(), weight.view(), bias.view(), strides, dilations, groups);
    // The shape has to be checked first, since bits_of flattens the array and two different shapes
    // could hold the same bits.
    ASSERT_EQ(got.shape(), want.shape());
    EXPECT_EQ(bits_of(got), bits_of(want)) << i;
    if (d == 2) {
      EXPECT_EQ(bits_of(grouped_conv2d<T>(input.view(), weight.view(), bias.view(), strides[0], strides[1], dilations[0],
                                          dilations[1], groups)),
                bits_of(want));
      // conv2d takes no group count, so it can only be compared when the case has one group.
      if (groups == 1) {
        EXPECT_EQ(bits_of(conv2d<T>(input.view(), weight.view(), bias.view(), strides[0], strides[1], dilations[0], dilations[1])),
                  bits_of(want));
      }
    }
  }
}

TEST(ReferenceConvolution, MatchesPlainLoopsBitForBit) {
  check_against_reference<float>(1);
  check_against_reference<bf16>(2);
}

TEST(ReferenceConvolution, DepthwiseReadsItsOwnChannel) {
  std::mt19937 rng(3);
  const auto input = random_array<float>({2, 5, 6, 3}, rng);
  const auto filter = random_array<float>({3, 2, 3}, rng);
  const auto bias = random_array<float>({3}, rng);
  const auto got = depthwise_conv2d<float>(input.view(), filter.view(), bias.view(), 2, 1, 1, 2);
  // Depthwise is the grouped form with depth 1 and as many groups as channels. The filter here
  // stores its channel last, so the lambda puts o at the end. Height gives (5 - 3)/2 + 1 = 2 and
  // width, spanning 3 at dilation 2, gives 6 - 3 + 1 = 4.
  const auto want = reference<float>(input, {3, 2}, 1, 3, 3, {2, 1}, {1, 2}, bias,
                                     [&](std::uint64_t o, const NdShape& q, std::uint64_t) { return filter[{q[0], q[1], o}]; });
  EXPECT_EQ(got.shape(), (NdShape{2, 2, 4, 3}));
  EXPECT_EQ(bits_of(got), bits_of(want));
}

TEST(ReferenceConvolution, SummationOrderDecidesRounding) {
  // f32: bias 1, then 2^24 and -2^24 at consecutive kernel positions: 1 is absorbed first.
  const NdArray<float> in = NdArray<float>::from_vec({1, 1, 2, 1}, {1.0f, -1.0f});
  // 1 + 2^24 is a tie that rounds to 2^24, and subtracting 2^24 leaves 0. Summing the two products
  // before the bias would give 1 instead.
  const NdArray<float> w = NdArray<float>::from_vec({1, 1, 2, 1}, {16777216.0f, 16777216.0f});
  const NdArray<float> b({1}, 1.0f);
  EXPECT_EQ(conv2d<float>(in.view(), w.view(), b.view(), 1, 1, 1, 1).storage(), std::vector<float>{0.0f});
  // bf16: 0 + 1.0 + 2^-8 is a tie that rounds to even: 1.0.
  const NdArray<bf16> bin = NdArray<bf16>::from_vec({1, 1, 2, 1}, {bf16::from_f32(1.0f), bf16::from_f32(std::ldexp(1.0f, -8))});
  // Weights of one keep the products exact, so the addition alone decides the result. A bf16 has
  // steps of 2^-7 just above 1, which makes 2^-8 exactly half a step.
  const NdArray<bf16> bw({1, 1, 2, 1}, bf16::from_f32(1.0f));
  const NdArray<bf16> bb({1}, bf16::from_f32(0.0f));
  EXPECT_EQ(conv2d<bf16>(bin.view(), bw.view(), bb.view(), 1, 1, 1, 1).storage()[0].to_f32(), 1.0f);
  // No input channels: every element is its bias; no batch entries or output channels: empty.
  const NdArray<float> empty_in({1, 2, 2, 0}, 0.0f), empty_w({2, 1, 1, 0}, 0.0f), b2 = NdArray<float>::from_vec({2}, {3.0f, 4.0f});
  EXPECT_EQ(conv2d<float>(empty_in.view(), empty_w.view(), b2.view(), 1, 1, 1, 1).storage(),
            (std::vector<float>{3, 4, 3, 4, 3, 4, 3, 4}));
  EXPECT_EQ(conv2d<float>(NdArray<float>({0, 2, 2, 1}, 0.0f).view(), NdArray<float>({2, 1, 1, 1}, 0.0f).view(), b2.view(), 1, 1, 1, 1).size(), 0u);
  // bf16 NaN operands are made quiet; a NaN sum keeps its upper half with the quiet bit.
  EXPECT_EQ(bf16{0x7F81}.to_f32() != bf16{0x7F81}.to_f32(), true);
  EXPECT_EQ(bf16::from_f32(std::bit_cast<float>(0x7F810000u)).bits, 0x7FC1);
  EXPECT_EQ(bf16::from_f32(std::bit_cast<float>(0x3F808000u)).bits, 0x3F80);  // tie, even
  EXPECT_EQ(bf16::from_f32(std::bit_cast<float>(0x3F818000u)).bits, 0x3F82);  // tie, odd rounds up
  // One bit past the tie is enough to round up, even to an odd neighbour.
  EXPECT_EQ(bf16::from_f32(std::bit_cast<float>(0x3F808001u)).bits, 0x3F81);
}

TEST(ReferenceConvolution, ChannelsPastTheLastWholeGroupKeepZero) {
  // Five output channels in two groups of two: channel 4 is never summed and stays 0, not its
  // bias; the others read their group's input channels. A bias of four entries is enough.
  NdArray<float> in({1, 1, 1, 4}, 0.0f), w({5, 1, 1, 2}, 0.0f), b({4}, 0.0f);
  // Inputs are 1 to 4, weights repeat 0, 1, 2 and biases are 10 to 40. Channel 2 is in group 1
  // with weights 1 and 2, so it gives 30 + 1·3 + 2·4 = 41.
  for (int c = 0; c < 4; ++c) in.view().data()[c] = float(c + 1);
  for (int i = 0; i < 10; ++i) w.view().data()[i] = float(i % 3);
  for (int o = 0; o < 4; ++o) b.view().data()[o] = 10.0f * float(o + 1);
  const std::uint64_t ones[] = {1, 1};
  for (const NdArray<float>& got : {conv_nd<float>(in.view(), w.view(), b.view(), ones, ones, 2),
                                    grouped_conv2d<float>(in.view(), w.view(), b.view(), 1, 1, 1, 1, 2)}) {
    std::vector<float> want;
    // The expected values are written out by hand because reference would place channel 4 in group
    // 4 / 2 = 2 and index past the four input channels.
    for (int o = 0; o < 4; ++o) {
      const int g = o / 2;
      want.push_back(b.view().data()[o] + w.view().data()[o * 2] * in.view().data()[g * 2] +
                     w.view().data()[o * 2 + 1] * in.view().data()[g * 2 + 1]);
    }
    want.push_back(0.0f);
    EXPECT_EQ(std::vector<float>(got.view().data(), got.view().data() + 5), want);
  }
}

TEST(ReferenceConvolution, Failures) {
  const NdArray<float> in4({1, 5, 5, 4}, 0.0f), f3({2, 1, 1, 3}, 0.0f), dwf({3, 3, 3}, 0.0f), b({8}, 0.0f), w3({2, 1, 4}, 0.0f);
  // Both arrays hold only ones. What matters to the rows is their length, one entry or two, since
  // the length checks compare it with the other list and with the input's spatial axes.
  const std::uint64_t one[] = {1}, two[] = {1, 1};
  // Each call is wrapped in a function so that it runs only inside error_of. Several rows are
  // shaped to pass the earlier checks: zero depths satisfy 0 = 0·0, so the zero group count is
  // reached, and three taps at dilation 3 span (3 - 1)·3 + 1 = 7, more than the extent of 5.
  const struct {
    std::function<void()> f;
    const char* text;
  } rows[] = {
      {[&] { conv2d<float>(in4.view(), f3.view(), b.view(), 1, 1, 1, 1); }, "filter depth(3) is not equal to input depth(4)."},
      {[&] { depthwise_conv2d<float>(in4.view(), dwf.view(), b.view(), 1, 1, 1, 1); }, "filter depth(3) is not equal to input depth(4)."},
      {[&] { conv_nd<float>(in4.view(), w3.view(), b.view(), two, two, 1); }, "input ndim(4) is not equal to weight ndim(3)."},
      {[&] { conv_nd<float>(in4.view(), NdArray<float>({2, 1, 1, 3}, 0.0f).view(), b.view(), two, two, 1); },
       "input depth(4) is not equal to weight depth(3) * groups(1)."},
      {[&] { conv_nd<float>(in4.view(), NdArray<float>({2, 1, 1, 4}, 0.0f).view(), b.view(), two, one, 1); },
       "stride length(2) is not equal to dilation length(1)."},
      {[&] { conv_nd<float>(in4.view(), NdArray<float>({2, 1, 1, 4}, 0.0f).view(), b.view(), one, one, 1); },
       "stride length(1) is not equal to input ndim(4) - 2."},
      {[&] { conv_nd<float>(NdArray<float>({1, 5, 5, 0}, 0.0f).view(), NdArray<float>({2, 1, 1, 0}, 0.0f).view(), b.view(), two, two, 0); },
       "output channels(2) is not divisible by groups(0)."},
      {[&] { conv2d<float>(in4.view(), NdArray<float>({9, 1, 1, 4}, 0.0f).view(), b.view(), 1, 1, 1, 1); },
       "index out of bounds: the len is 8 but the index is 8"},
      {[&] { conv2d<float>(in4.view(), NdArray<float>({2, 3, 1, 4}, 0.0f).view(), b.view(), 1, 1, 3, 1); }, "input(5) >= kernel(7)"},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of(r.f), r.text);
}

}  // namespace
}  // namespace npu_alu::alu
