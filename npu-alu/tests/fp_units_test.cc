// The divide and square-root units and the vector engine's exponential and division, bit for bit.
#include "npu_alu/fp_units.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace npu_alu::neural_engine_v2 {
namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float value(std::uint32_t b) { return std::bit_cast<float>(b); }
// Wraps the pointer-based kernel for a single pair. Operands and result stay raw patterns, so NaN
// payloads and the signs of zeros remain visible to the tests.
std::uint32_t ve_div(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = 0;
  ve_fp_div(&a, &b, &r);
  return r;
}
std::uint32_t ve_exp(std::uint32_t x) {
  std::uint32_t r = 0;
  ve_fp_exp(&x, &r);
  return r;
}

constexpr std::uint32_t kInf = 0x7f800000u, kNegInf = 0xff800000u, kNaN = 0x7fc00000u, kSub = 0x00000123u;

struct Binary {
  std::uint32_t a, b, want;
};

// The unit yields no NaN here: a NaN operand acts like an infinity, so NaN / 1 is infinite and 1 /
// NaN is 0, and 0 / 0 is infinite too. Subnormal operands count as zero. 1 / 3 ends in aa where
// correct rounding gives ab.
TEST(DivideUnit, WorkedQuotients) {
  const Binary cases[] = {
      {bits(1.0f), bits(3.0f), 0x3eaaaaaa}, {bits(1.0f), bits(7.0f), 0x3e124924}, {0x3569c616, 0x41bf992d, 0x331c2d07},
      {bits(1.0f), bits(2.0f), 0x3f000000}, {bits(3.0f), bits(1.0f), 0x40400000}, {bits(5.0f), bits(3.0f), 0x3fd55555},
      {bits(-5.0f), bits(3.0f), 0xbfd55555}, {bits(10.0f), bits(4.0f), 0x40200000}, {0, 0, kInf},
      {kInf, kInf, kInf},                    {kNaN, kNaN, kInf},                    {kNaN, bits(1.0f), kInf},
      {bits(1.0f), kNaN, 0},                 {bits(1.0f), 0x80000000, kNegInf},     {0x80000000, bits(1.0f), 0x80000000},
      {kSub, bits(1.0f), 0},                 {bits(1.0f), kSub, kInf},              {0x7f7fffff, bits(0.5f), kInf},
      {0x00800000, bits(2.0f), 0},           {0x00ffffff, bits(2.0f), 0x00800000}, {0x3fffffff, bits(2.0f), 0x3f7fffff},
      {0x00ffffff, 0x3f800001, 0x00fffffd}};
  for (const Binary& c : cases) EXPECT_EQ(dw_fp32_divide(c.a, c.b), c.want) << std::hex << c.a << " / " << c.b;
}

// Negative nonzero normals, infinities and NaNs of either sign all give positive infinity. Zeros
// keep their sign, and a subnormal is first taken as a zero of its own sign, so 0x80000123 gives
// -0.
TEST(SqrtUnit, WorkedRoots) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {bits(4.0f), 0x40000000}, {bits(2.0f), 0x3fb504f3}, {bits(3.0f), 0x3fddb3d7},  {bits(0.25f), 0x3f000000},
      {0x7f7fffff, 0x5f7fffff}, {0x00800000, 0x20000000}, {bits(-1.0f), kInf},       {kNegInf, kInf},
      {kInf, kInf},             {kNaN, kInf},             {0xffc00001, kInf},        {0x80000000, 0x80000000},
      {kSub, 0},                {0x80000123, 0x80000000}};
  for (const auto& [x, want] : cases) EXPECT_EQ(dw_fp32_sqrt(x), want) << std::hex << x;
}

TEST(Units, ModelsKeepTheirNameAndReEvaluate) {
  VDwFp32DivideBlackBox div("dut");
  EXPECT_EQ(div.name(), "dut");
  // The models are driven through their fields: set the inputs, call eval, then read the output.
  // The output is only meaningful after eval.
  div.dividend = bits(6.0f);
  div.divisor = bits(2.0f);
  div.eval();
  EXPECT_EQ(div.quotient, bits(3.0f));
  // The dividend is still 6, so a second eval after changing one input must give 6 / 3 = 2 rather
  // than the earlier quotient.
  div.divisor = bits(3.0f);
  div.eval();
  EXPECT_EQ(div.quotient, bits(2.0f));
  VDwFp32SqrtBlackBox root("r");
  root.radicand = bits(9.0f);
  root.eval();
  EXPECT_EQ(root.root, bits(3.0f));
}

// Random normal operands whose quotient stays normal: the unit gives the host's correctly
// rounded quotient or one unit below; the square root equals the host's.
TEST(Units, AgainstHostArithmeticOnRandomOperands) {
  std::mt19937 rng(3);
  // Biased exponents from 64 to 190 lie evenly around 127, the exponent of 1.0, and keep every
  // operand positive and normal.
  std::uniform_int_distribution<std::uint32_t> mant(0, 0x7fffff), exp(64, 190);
  int lower = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t a = (exp(rng) << 23) | mant(rng), b = (exp(rng) << 23) | mant(rng);
    const std::uint32_t host = bits(value(a) / value(b));
    const std::uint32_t unit = dw_fp32_divide(a, b);
    // For positive floats, neighbouring values have neighbouring patterns, so adding 1 to the
    // pattern moves up by one unit in the last place.
    EXPECT_TRUE(unit == host || unit + 1 == host) << std::hex << a << " / " << b;
    lower += unit != host;
    EXPECT_EQ(ve_div(a, b), host) << std::hex << a << " / " << b;
    EXPECT_EQ(dw_fp32_sqrt(a), bits(std::sqrt(value(a)))) << std::hex << a;
  }
  // At least one quotient must fall below the host's. Otherwise a model that simply rounded
  // correctly would pass the loop above.
  EXPECT_GT(lower, 0);
}

// Unlike the divide unit, this kernel rounds 1 / 3 up to ab and reports invalid cases as NaN, with
// one fixed pattern whatever the operand's sign. Subnormal operands still count as zero, so 1 /
// kSub is infinite.
TEST(VeFpDiv, WorkedQuotients) {
  const Binary cases[] = {
      {bits(1.0f), bits(3.0f), 0x3eaaaaab}, {bits(1.0f), bits(7.0f), 0x3e124925}, {bits(6.0f), bits(2.0f), 0x40400000},
      {0, 0, kNaN},                          {kInf, kInf, kNaN},                    {0x80000000, 0x80000000, kNaN},
      {kNaN, bits(1.0f), kNaN},              {bits(1.0f), 0xffc00000, kNaN},        {bits(1.0f), 0, kInf},
      {bits(-1.0f), 0, kNegInf},             {bits(1.0f), kSub, kInf},              {kSub, bits(1.0f), 0},
      {bits(5.0f), kInf, 0},                 {kInf, bits(5.0f), kInf},              {kInf, 0, kInf},
      {0x7f7fffff, bits(0.5f), kInf},        {0x00ffffff, bits(2.0f), 0x00800000}};
  for (const Binary& c : cases) EXPECT_EQ(ve_div(c.a, c.b), c.want) << std::hex << c.a << " / " << c.b;
}

// The range ends are pinned on both sides: 88 is finite and 89 infinite, while e^-87 is still
// normal and e^-88, which would be subnormal, gives 0. A NaN keeps its sign and payload and only
// gains the quiet bit, so 0x7f800001 becomes 0x7fc00001.
TEST(VeFpExp, WorkedValues) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 0x3f800000},           {0x80000000, 0x3f800000},  {bits(1.0f), 0x402df854}, {bits(-1.0f), 0x3ebc5ab2},
      {bits(0.5f), 0x3fd3094c},  {bits(2.0f), 0x40ec7326},  {bits(10.0f), 0x46ac14ee}, {bits(-10.0f), 0x383e6bce},
      {bits(88.0f), 0x7ef882b7}, {bits(89.0f), kInf},       {bits(256.0f), kInf},      {bits(-87.0f), 0x00b33687},
      {bits(-88.0f), 0},         {bits(-256.0f), 0},        {bits(1e-8f), 0x3f800000}, {0x42b170a4, 0x7f7f4647},
      {0xffc00005, 0xffc00005},  {0x7f800001, 0x7fc00001},  {kNegInf, 0},              {kInf, kInf},
      {kSub, 0x3f800000},        {0x80000123, 0x3f800000}};
  for (const auto& [x, want] : cases) EXPECT_EQ(ve_exp(x), want) << std::hex << x;
}

// Away from the top of the range the kernel stays within a few units of the true exponential.
TEST(VeFpExp, NearTheTrueExponentialOnRandomOperands) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-80.0f, 80.0f);
  for (int i = 0; i < 20000; ++i) {
    const float x = dist(rng);
    const double want = std::exp(static_cast<double>(x));
    // The ratio makes the bound relative, which is needed because the results run from about 1e-35
    // to 1e34. 2e-6 is roughly 17 steps of 2^-23.
    EXPECT_NEAR(value(ve_exp(bits(x))) / want, 1.0, 2e-6) << x;
  }
}

}  // namespace
}  // namespace npu_alu::neural_engine_v2
