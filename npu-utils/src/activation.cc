// Double-precision activation functions.
#include "npu_utils/activation.h"

#include <cmath>

namespace npu_utils {

namespace {
double sigmoid_steps(double x) {
  double e = std::exp(x);
  double s = e / (e + 1.0);
  if (std::isnan(s)) return std::copysign(1.0, x);
  return s;
}
}  // namespace

double sigmoid(double x) { return sigmoid_steps(x); }

double silu(double x) { return sigmoid_steps(x) * x; }

double softplus(double x) { return std::log(std::exp(x) + 1.0); }

double tanh_f64(double x) {
  double e = std::exp(x + x);
  double t = (e - 1.0) / (e + 1.0);
  // An overflowed exponential and a NaN input both land here: 1.0 with the sign of x.
  if (std::isnan(t)) return std::copysign(1.0, x);
  return t;
}

double erf(double x) { return std::erf(x); }

double gelu(double x) { return (std::erf(x * 0.7071067811865476) + 1.0) * (0.5 * x); }

double elu(double x, float alpha) {
  if (x < 0) return (std::exp(x) - 1.0) * static_cast<double>(alpha);
  return x;
}

}  // namespace npu_utils
