// Float text forms: shortest round-trip digits from std::to_chars.
#include "npu_alu/float_text.h"

#include <charconv>
#include <cmath>

namespace npu_alu {

namespace {

std::string special(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string display_f64(double v) {
  if (!std::isfinite(v)) return special(v);
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string debug_f64(double v) {
  if (!std::isfinite(v)) return special(v);
  double a = std::fabs(v);
  char buf[512];
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // to_chars writes e+16 / e-05; the debug form has no plus sign and no leading zeros.
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = exp[0] == '-';
    std::size_t i = (exp[0] == '-' || exp[0] == '+') ? 1 : 0;
    while (i + 1 < exp.size() && exp[i] == '0') ++i;
    return mant + "e" + (neg ? "-" : "") + exp.substr(i);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace npu_alu
