// Activation functions at their edges: overflow of exp, signed zeros, infinities.
#include "npu_utils/activation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace npu_utils;

// Checks the activation functions at zero, at infinity and at arguments so large that exp
// overflows or vanishes, using exact comparison where the result is exact.
TEST(Activation, Edges) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(sigmoid(0), 0.5);
  EXPECT_EQ(sigmoid(800), 1.0);
  EXPECT_EQ(sigmoid(-800), 0.0);
  EXPECT_EQ(sigmoid(inf), 1.0);
  EXPECT_EQ(sigmoid(-std::numeric_limits<double>::quiet_NaN()), -1.0);
  EXPECT_EQ(silu(0), 0.0);
  EXPECT_EQ(silu(-800), 0.0);
  // Negative and positive zero compare equal, so the check above cannot tell them apart; the sign
  // bit can.
  EXPECT_TRUE(std::signbit(silu(-800)));
  EXPECT_EQ(silu(inf), inf);
  EXPECT_DOUBLE_EQ(softplus(0), std::log(2.0));
  EXPECT_EQ(softplus(800), inf);
  EXPECT_EQ(tanh_f64(0), 0.0);
  EXPECT_EQ(tanh_f64(400), 1.0);
  EXPECT_EQ(tanh_f64(-400), -1.0);
  EXPECT_EQ(gelu(0), 0.0);
  EXPECT_DOUBLE_EQ(gelu(40), 40.0);
  EXPECT_DOUBLE_EQ(elu(-1, 1.0f), std::exp(-1.0) - 1.0);
  EXPECT_EQ(elu(2, 0.5f), 2.0);
  EXPECT_TRUE(std::signbit(elu(-0.0, 2.0f)));
  // NaN is unequal even to itself, so EXPECT_EQ could not pass here.
  EXPECT_TRUE(std::isnan(elu(std::nan(""), 2.0f)));
}

}  // namespace
