// Display and debug forms of f64 for the messages of the arithmetic and element-type layers.
#pragma once

#include <string>

namespace npu_alu {

// Shortest round-trip decimal, never with an exponent; 1.0 -> "1", -0.0 -> "-0", inf, NaN.
std::string display_f64(double v);
// Always with a fraction; exponent form below 1e-4 (zero excepted) or from 1e16 in magnitude.
std::string debug_f64(double v);

}  // namespace npu_alu
