// Double-precision activation functions of the host kernels, with their edge behaviour.
#pragma once

namespace npu_utils {

// Logistic function; exp overflow gives 1.0 with the sign of x (never NaN for large x).
double sigmoid(double x);
// x * sigmoid(x); silu(-800) is -0.0.
double silu(double x);
// ln(exp(x) + 1), evaluated literally: +inf above ~709.78.
double softplus(double x);
// Hyperbolic tangent by (e - 1) / (e + 1) with e = exp(2x); where that is NaN (e overflowed,
// or x is NaN) 1.0 with the sign of x.
double tanh_f64(double x);
// The standard error function.
double erf(double x);
// (erf(x / sqrt 2) + 1) * (x / 2).
double gelu(double x);
// (exp(x) - 1) * alpha for x < 0, else x unchanged (-0.0 and NaN included).
double elu(double x, float alpha);

}  // namespace npu_utils
