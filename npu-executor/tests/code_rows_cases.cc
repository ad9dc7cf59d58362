// The cases of code_rows_cases.h and their references: each family draws a legal case, runs every
// route the entry has for it (and every vector level an entry takes), and compares bytes and
// error texts with a plain scalar loop written from the entry's own description.
#include "code_rows_cases.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

#include "../../npu-alu/tests/depthwise_rows_cases.h"
#include "../src/planned/code_tables.h"
#include "../src/planned/code_tables_search.h"
#include "npu_alu/fixed_point.h"
#include "npu_alu/fixed_point_lanes.h"
#include "npu_alu/fixed_point_rows.h"
#include "npu_alu/quantize.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_executor_common/kernels/dense_codes.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "npu_executor_common/kernels/layout.h"
#include "npu_executor_common/kernels/normalize.h"
#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/axis_operation.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/quantize_rows.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"
#include "npu_utils/error_report.h"
#include "npu_utils/ndarray.h"
#include "onnx_fixture.h"

namespace npu_code_rows {

// ---- draws ----

Draw::Draw(std::span<const std::uint8_t> bytes) : bytes_(bytes), state_(0xcbf29ce484222325u) {
  for (std::uint8_t b : bytes) state_ = (state_ ^ b) * 0x100000001b3u;
  if (state_ == 0) state_ = 1;
}
Draw::Draw(std::uint64_t seed, bool edges_only)
    : state_(seed * 0x9E3779B97F4A7C15u + 0x632BE59BD9B4E019u), edges_only_(edges_only) {
  if (state_ == 0) state_ = 1;
}
std::uint64_t Draw::bits() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  return state_;
}
std::uint64_t Draw::below(std::uint64_t n) {
  if (n <= 1) return 0;
  // The given bytes first, one for a small choice, eight for a wide one.
  if (at_ < bytes_.size()) {
    if (n <= 256) return bytes_[at_++] % n;
    std::uint64_t v = 0;
    for (int k = 0; k < 8 && at_ < bytes_.size(); ++k) v = (v << 8) | bytes_[at_++];
    return v % n;
  }
  return bits() % n;
}
std::int64_t Draw::in(std::int64_t lo, std::int64_t hi) {
  if (hi <= lo) return lo;
  const auto span = static_cast<std::uint64_t>(hi - lo);
  if (span == std::numeric_limits<std::uint64_t>::max()) return static_cast<std::int64_t>(below(span) + 1) + lo;
  return lo + static_cast<std::int64_t>(below(span + 1));
}

const char* family_name(unsigned family) {
  static const char* const kNames[] = {"requantize rows", "quantize row", "dequantize row", "linear codes",
                                       "linear pairs",    "requantize",   "table lookup",   "code tables",
                                       "requantize lanes", "float pairs", "quantized split", "code lookups",
                                       "depthwise rows", "depthwise parts", "form searches", "group slices",
                                       "conv steps", "layer norm rows", "permutes", "batch norm codes"};
  return family < kFamilies ? kNames[family] : "?";
}

namespace {

using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorShape;
using npu_utils::CpuLevel;
using Tables = npu_executor_common::calculate::graph::CodeTables;

constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();

// What a call ended with: "" when it returned, else the kind of exception and its text. Only
// "error: ..." is a clean refusal.
template <class F>
std::string outcome(F&& f) {
  try {
    f();
  } catch (const npu::Panic& e) {
    return std::string("panic: ") + e.what();
  } catch (const npu::Error& e) {
    return std::string("error: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  }
  return "";
}
bool clean(const std::string& o) { return o.empty() || o.rfind("error: ", 0) == 0; }

// The vector levels an entry that takes one can run here: each up to the process's.
std::vector<CpuLevel> levels() {
  std::vector<CpuLevel> out;
  for (CpuLevel l : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512})
    if (static_cast<int>(l) <= static_cast<int>(npu_utils::cpu_level())) out.push_back(l);
  return out;
}

// Lengths from 0 and 1, odd, and around the vector widths (8, 32 and 64 lanes of bytes, 8 and 16
// of words) and their multiples.
std::size_t length(Draw& d, std::size_t most = 1100) {
  if (d.edge())
    return d.pick<std::size_t>({0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 39, 40, 47, 63, 64, 65, 95, 96, 97, 127,
                                128, 129, 191, 192, 193, 255, 256, 257, 1000});
  return static_cast<std::size_t>(d.below(most + 1));
}

std::int32_t i32_of(Draw& d) {
  if (d.edge()) return d.pick<std::int32_t>({0, 1, -1, 2, -2, 127, -128, 255, 256, kMin32, kMax32, kMin32 + 1, kMax32 - 1,
                                             1 << 30, -(1 << 30), (1 << 30) - 1, 1 << 24, -(1 << 24)});
  switch (d.below(3)) {
    case 0: return static_cast<std::int32_t>(d.in(-300, 300));
    case 1: return static_cast<std::int32_t>(d.in(-(1 << 20), 1 << 20));
    default: return static_cast<std::int32_t>(static_cast<std::uint32_t>(d.bits()));
  }
}

// Scales at their bounds: tiny and huge, subnormal, those whose reciprocal is no normal double or
// float, negative ones (a scale is valid where finite and not zero).
double scale_of(Draw& d) {
  double s = 0;
  if (d.edge()) {
    s = d.pick<double>({1.0, 0.5, 1.0 / 255, 0.1, 0.0078125, 3.0e-3, 1e-30, 1e-39, 1e-45, 1e-300, 0x1p-1022, 5e-324, 1e30,
                        1e38, 1e39, 1e300, std::numeric_limits<double>::max(), 0x1p1022, 0x1p-126, 0x1p-149, 0x1p127,
                        0x1p128});
  } else {
    s = std::ldexp(1.0 + d.bits() % 1000000 / 1000000.0, static_cast<int>(d.in(-40, 20)));
  }
  return d.one_in(6) ? -s : s;
}

template <class T>
std::string list(const std::vector<T>& v, std::size_t around = 0, std::size_t most = 16) {
  std::ostringstream s;
  s << "[";
  const std::size_t from = around > most / 2 ? around - most / 2 : 0;
  for (std::size_t i = from; i < v.size() && i < from + most; ++i) {
    if (i > from) s << ", ";
    if constexpr (std::is_floating_point_v<T>) s << std::hexfloat << v[i] << std::defaultfloat;
    else s << static_cast<std::int64_t>(v[i]);
  }
  if (v.size() > from + most) s << ", ...";
  s << "] (" << v.size() << " from " << from << ")";
  return s.str();
}

// The first byte where two results differ, as a finding's text; empty when they agree.
std::string differ(std::span<const std::uint8_t> want, std::span<const std::uint8_t> got, std::size_t width = 1) {
  if (want.size() != got.size())
    return "length " + std::to_string(got.size()) + ", the reference's " + std::to_string(want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    if (want[i] != got[i]) {
      std::ostringstream s;
      s << "element " << i / width << " byte " << i % width << ": " << int{got[i]} << ", the reference's " << int{want[i]};
      return s.str();
    }
  return "";
}
template <class T>
std::span<const std::uint8_t> bytes_of(const std::vector<T>& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}

std::string level_name(CpuLevel l) { return std::string(npu_utils::cpu_level_name(l)); }

// ---- the requantize rows ----

template <class T>
T held(std::int32_t v) {
  return static_cast<T>(std::clamp<std::int32_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// requantize_biased_row's reference: each x + bias wrapping, the scalar multiplication, the
// offset checked.
template <class T>
bool requantize_reference(const std::vector<std::int32_t>& x, std::int32_t bias, std::int32_t m, std::int8_t shift,
                          std::int32_t offset, std::vector<T>& out) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    const auto b = static_cast<std::int32_t>(static_cast<std::uint32_t>(x[i]) + static_cast<std::uint32_t>(bias));
    const std::int64_t v = std::int64_t{npu_alu::multiply_by_quantized_multiplier(b, m, shift)} + offset;
    if (v < kMin32 || v > kMax32) return false;
    out[i] = held<T>(static_cast<std::int32_t>(v));
  }
  return true;
}

std::int32_t multiplier_of(Draw& d) {
  if (d.edge())
    return d.pick<std::int32_t>({0, 1, -1, kMin32, kMax32, kMax32 - 1, 1 << 30, (1 << 30) + 1, -(1 << 30), kMin32 + 1,
                                 1518500250, 2147483000, 1073741824});
  return d.one_in(4) ? static_cast<std::int32_t>(static_cast<std::uint32_t>(d.bits()))
                     : static_cast<std::int32_t>(d.in(1 << 30, kMax32));
}
std::int8_t shift_of(Draw& d) {
  if (d.edge()) return d.pick<std::int8_t>({-31, -30, -29, -16, -8, -1, 0, 1, 2, 29, 30});
  return static_cast<std::int8_t>(d.in(-31, 30));
}
template <class T>
std::int32_t offset_of(Draw& d) {
  constexpr std::int32_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  if (d.edge())
    return d.pick<std::int32_t>({lo, lo - 1, lo + 1, hi, hi + 1, 0, kMin32, kMax32, (1 << 30) - 1, (1 << 30) - 2,
                                 -(1 << 30) + 1, -(1 << 30) + 2, 1 << 30, -(1 << 30), kMin32 + 1, kMax32 - 1});
  return static_cast<std::int32_t>(d.in(-400, 400));
}

template <class T>
std::string requantize_rows_case(Draw& d) {
  const std::size_t n = length(d);
  const unsigned mode = static_cast<unsigned>(d.below(5));
  const std::int32_t m = multiplier_of(d);
  const std::int8_t shift = shift_of(d);
  const std::int32_t offset = offset_of<T>(d);
  std::int32_t bias = mode == 1 ? i32_of(d) : 0;
  std::vector<std::int32_t> x(n);
  for (auto& v : x) v = i32_of(d);
  if (mode == 2) {
    // Sums at the limit sums_fit_i32 proves, |x| <= reach and |bias| <= 2^31 - 1 - reach, or within.
    const std::int64_t reach = d.edge() ? d.pick<std::int64_t>({0, 1, 255 * 255, 255 * 255 * 9 * 64, kMax32 - 1, kMax32})
                                        : d.in(0, kMax32);
    const std::int64_t room = kMax32 - reach;
    bias = static_cast<std::int32_t>(d.edge() ? d.pick<std::int64_t>({room, -room, 0}) : d.in(-room, room));
    for (auto& v : x) {
      const std::int64_t c = std::clamp<std::int64_t>(v, -reach, reach);
      v = static_cast<std::int32_t>(d.one_in(4) ? d.pick<std::int64_t>({reach, -reach}) : c);
    }
  }
  std::ostringstream what;
  what << (std::is_signed_v<T> ? "i8" : "u8") << " mode " << mode << " n " << n << " multiplier " << m << " shift "
       << int{shift} << " offset " << offset << " bias " << bias << " x " << list(x);
  std::vector<T> want(n), got(n);
  if (mode <= 2) {
    const bool ok_want = requantize_reference(x, bias, m, shift, offset, want);
    bool ok_got = false;
    const std::string o = outcome([&] {
      ok_got = mode == 0   ? npu_alu::requantize_row(x.data(), m, shift, offset, got.data(), n)
               : mode == 1 ? npu_alu::requantize_biased_row(x.data(), bias, m, shift, offset, got.data(), n)
                           : npu_alu::requantize_in_range_row(x.data(), bias, m, shift, offset, got.data(), n);
    });
    if (!o.empty()) return what.str() + ": " + o;
    if (ok_got != ok_want) return what.str() + ": returned " + (ok_got ? "true" : "false") + ", the reference fails";
    if (ok_want)
      if (std::string diff = differ(bytes_of(want), bytes_of(got)); !diff.empty()) return what.str() + ": " + diff;
    return "";
  }
  if (mode == 3) {
    bool ok_want = true;
    for (std::size_t i = 0; i < n && ok_want; ++i) {
      const std::int64_t v = std::int64_t{x[i]} + offset;
      ok_want = v >= kMin32 && v <= kMax32;
      if (ok_want) want[i] = held<T>(static_cast<std::int32_t>(v));
    }
    bool ok_got = false;
    const std::string o = outcome([&] { ok_got = npu_alu::add_offset_saturated(x.data(), offset, got.data(), n); });
    if (!o.empty()) return what.str() + " (offset row): " + o;
    if (ok_got != ok_want) return what.str() + " (offset row): returned " + (ok_got ? "true" : "false");
    if (ok_want)
      if (std::string diff = differ(bytes_of(want), bytes_of(got)); !diff.empty()) return what.str() + " (offset row): " + diff;
    return "";
  }
  // Per-element multipliers and shifts, 31 and 32 too (the scalar function's own branch, whose left
  // shifts never leave 64 bits).
  std::vector<std::int32_t> ms(n), out_want(n), out_got(n);
  std::vector<std::int8_t> shifts(n);
  const bool wide = d.one_in(8);
  for (std::size_t i = 0; i < n; ++i) {
    ms[i] = d.one_in(3) ? m : multiplier_of(d);
    shifts[i] = wide ? static_cast<std::int8_t>(d.in(-31, 32)) : d.one_in(3) ? shift : shift_of(d);
  }
  const std::string o_want = outcome([&] {
    for (std::size_t i = 0; i < n; ++i) out_want[i] = npu_alu::multiply_by_quantized_multiplier(x[i], ms[i], shifts[i]);
  });
  const std::string o_got =
      outcome([&] { npu_alu::multiply_by_quantized_multipliers(x.data(), ms.data(), shifts.data(), out_got.data(), n); });
  what << " multipliers " << list(ms) << " shifts " << list(shifts);
  if (o_got != o_want || !clean(o_got)) return what.str() + " (multipliers): '" + o_got + "', the reference's '" + o_want + "'";
  if (o_want.empty())
    if (std::string diff = differ(bytes_of(out_want), bytes_of(out_got), 4); !diff.empty())
      return what.str() + " (multipliers): " + diff;
  return "";
}

// ---- the lanes of the quantized multiplication ----

#if defined(__x86_64__)
// One channel's right-shift lanes of x + bias (every such sum inside i32), thirty-two codes.
template <class T, bool kHeld>
__attribute__((target("avx2"))) void channel_codes(const npu_alu::lanes::RightShiftChannel& ch, const std::int32_t* x,
                                                   T* out) {
  namespace l = npu_alu::lanes;
  const l::RightShiftLanes q = l::channel_lanes<kHeld>(ch);
  __m256i v[4];
  for (int k = 0; k < 4; ++k)
    v[k] = l::channel_requantized<kHeld>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 8 * k)), ch, q);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), l::thirty_two_codes<T>(v[0], v[1], v[2], v[3]));
}
// Eight lanes of per-lane multipliers and shifts (each in -31..30) through the step the lanes'
// flags pick, or through every step (`all`).
template <bool kLeft, bool kMin>
__attribute__((target("avx2"))) void general_lanes_at(const npu_alu::lanes::RequantLanes& q, const std::int32_t* x,
                                                      std::int32_t* out) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      npu_alu::lanes::requantized<kLeft, kMin>(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)), q));
}
__attribute__((target("avx2"))) void general_lanes(const std::int32_t* x, const std::int32_t* m, const std::int32_t* s,
                                                   bool all, std::int32_t* out) {
  const npu_alu::lanes::RequantLanes q = npu_alu::lanes::requant_lanes(
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m)), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
  if (all || (q.shifts_left && q.min_multiplier)) return general_lanes_at<true, true>(q, x, out);
  if (q.shifts_left) return general_lanes_at<true, false>(q, x, out);
  if (q.min_multiplier) return general_lanes_at<false, true>(q, x, out);
  general_lanes_at<false, false>(q, x, out);
}
#endif

template <class T>
std::string requantize_lanes_case(Draw& d) {
#if defined(__x86_64__)
  if (!npu_utils::cpu_allows(CpuLevel::Avx2)) return "";
  std::ostringstream what;
  if (d.one_in(2)) {
    const std::int32_t m = multiplier_of(d);
    const std::int8_t shift = shift_of(d);
    const std::int32_t offset = offset_of<T>(d);
    const std::int64_t reach = d.edge() ? d.pick<std::int64_t>({0, 1, 255 * 255, kMax32 - 1, kMax32}) : d.in(0, kMax32);
    const std::int64_t room = kMax32 - reach;
    const auto bias = static_cast<std::int32_t>(d.edge() ? d.pick<std::int64_t>({room, -room, 0}) : d.in(-room, room));
    std::vector<std::int32_t> x(32);
    for (auto& v : x) v = static_cast<std::int32_t>(d.one_in(4) ? d.pick<std::int64_t>({reach, -reach}) : d.in(-reach, reach));
    npu_alu::lanes::RightShiftChannel ch;
    if (!npu_alu::lanes::right_shift_channel(m, shift, offset, bias, std::numeric_limits<T>::min(), ch)) return "";
    std::vector<T> want(32), got(32);
    if (!requantize_reference(x, bias, m, shift, offset, want)) {
      what << "multiplier " << m << " shift " << int{shift} << " offset " << offset << " bias " << bias;
      return what.str() + " (channel lanes): a right-shift channel whose sums leave i32";
    }
    if (ch.held) channel_codes<T, true>(ch, x.data(), got.data());
    else channel_codes<T, false>(ch, x.data(), got.data());
    what << (std::is_signed_v<T> ? "i8" : "u8") << " channel multiplier " << m << " shift " << int{shift} << " offset "
         << offset << " bias " << bias << " held " << ch.held << " x " << list(x);
    if (std::string diff = differ(bytes_of(want), bytes_of(got)); !diff.empty()) return what.str() + ": " + diff;
    return "";
  }
  std::vector<std::int32_t> x(8), m(8), s(8), want(8), got(8);
  const std::int32_t m0 = multiplier_of(d);
  const std::int8_t s0 = shift_of(d);
  for (int k = 0; k < 8; ++k) {
    x[k] = i32_of(d);
    m[k] = d.one_in(2) ? m0 : multiplier_of(d);
    s[k] = d.one_in(2) ? s0 : shift_of(d);
    want[k] = npu_alu::multiply_by_quantized_multiplier(x[k], m[k], static_cast<std::int8_t>(s[k]));
  }
  const bool all = d.one_in(2);
  general_lanes(x.data(), m.data(), s.data(), all, got.data());
  what << "lanes x " << list(x) << " multipliers " << list(m) << " shifts " << list(s) << " every step " << all;
  if (std::string diff = differ(bytes_of(want), bytes_of(got), 4); !diff.empty()) return what.str() + ": " + diff;
#else
  (void)d;
#endif
  return "";
}

// ---- the quantize and dequantize rows ----

// Floats at the edges of quantization: zeros of both signs, NaNs, infinities, the largest and
// the subnormal, the codes' halves and their neighbours, and any bits.
float value_of(Draw& d, double scale, std::int32_t zp) {
  const unsigned kind = static_cast<unsigned>(d.below(5));
  if (kind == 0)
    return d.pick<float>({0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::min(), 0.5f, -0.5f, 1.5f, -2.5f, 1e30f, -1e30f});
  if (kind == 1) return std::bit_cast<float>(static_cast<std::uint32_t>(d.bits()));
  // A code's value, or a half between two, nudged by a few units in the last place.
  const double k = static_cast<double>(d.in(-300, 300) - (d.one_in(4) ? zp : 0)) + (kind == 2 ? 0.5 : d.below(8) / 8.0);
  float v = static_cast<float>(k * scale);
  for (std::int64_t step = d.in(-2, 2); step != 0; step += step > 0 ? -1 : 1)
    v = std::nextafter(v, step > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
  return v;
}

template <class S>
std::int32_t row_zero_point(Draw& d) {
  constexpr std::int64_t lo = std::numeric_limits<S>::min(), hi = std::numeric_limits<S>::max();
  if (d.edge()) {
    // T's ends, the ends at which the vector member takes a row (every code less the zero point
    // inside i32) and the ends of its float lanes (2^24).
    const std::int64_t e = d.pick<std::int64_t>({lo, hi, lo - 1, hi + 1, 0, kMin32, kMax32, lo + kMax32, lo + kMax32 + 1,
                                                 hi - kMax32, hi - kMax32 - 1, lo + (1 << 24), lo + (1 << 24) + 1,
                                                 hi - (1 << 24), hi - (1 << 24) - 1, 1 << 30, -(1 << 30)});
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(e, kMin32, kMax32));
  }
  return d.one_in(8) ? static_cast<std::int32_t>(static_cast<std::uint32_t>(d.bits()))
                     : static_cast<std::int32_t>(d.in(lo - 200, hi + 200));
}

template <class S>
std::string quantize_row_case(Draw& d) {
  constexpr std::int64_t lo = std::numeric_limits<S>::min(), hi = std::numeric_limits<S>::max();
  const std::size_t n = length(d);
  const std::int32_t zp = row_zero_point<S>(d);
  const double scale = scale_of(d);
  if (!npu_alu::is_valid_scale(scale)) return "";
  // Misaligned rows too.
  const std::size_t skip = static_cast<std::size_t>(d.below(8));
  std::vector<float> p(n + skip);
  for (auto& v : p) v = value_of(d, scale, zp);
  std::vector<S> want(n);
  for (std::size_t i = 0; i < n; ++i)
    want[i] = static_cast<S>(npu_ir_common::quantize_valid(static_cast<double>(p[skip + i]), zp, scale, lo, hi));
  std::ostringstream what;
  what << (std::is_signed_v<S> ? "i8" : "u8") << " n " << n << " zero point " << zp << " scale " << std::hexfloat << scale
       << std::defaultfloat << " skip " << skip;
  const std::vector<float> values(p.begin() + static_cast<std::ptrdiff_t>(skip), p.end());
  for (CpuLevel l : levels()) {
    std::vector<S> got(n);
    const std::string o = outcome([&] { npu_ir_common::quantize_f32_row(p.data() + skip, n, zp, scale, got.data(), l); });
    if (!o.empty()) return what.str() + " at " + level_name(l) + ": " + o;
    if (std::string diff = differ(bytes_of(want), bytes_of(got)); !diff.empty()) {
      std::size_t i = 0;
      while (want[i] == got[i]) ++i;
      return what.str() + " at " + level_name(l) + ": " + diff + " for " + list(values, i);
    }
  }
  if (n > 0) {
    Buffer b;
    const std::string o = outcome([&] { b = npu_ir_common::quantized_f32_codes(p.data() + skip, n, zp, scale, std::is_signed_v<S>); });
    if (!o.empty()) return what.str() + " (codes buffer): " + o;
    if (std::string diff = differ(bytes_of(want), b.as_bytes()); !diff.empty()) return what.str() + " (codes buffer): " + diff;
  }
  return "";
}

// Quantize's codes of a dense float tensor [outer, positions, c] and their split by channel
// ([outer, c, positions]) in one pass: against each float's scalar code and the plain split, at
// every level; positions past a run of the pass, a type the pass declines.
template <class S>
std::string quantized_split_case(Draw& d) {
  constexpr std::int64_t lo = std::numeric_limits<S>::min(), hi = std::numeric_limits<S>::max();
  const std::uint64_t c = static_cast<std::uint64_t>(d.in(1, 9)), outer = static_cast<std::uint64_t>(d.in(1, 3));
  const std::uint64_t positions = std::max<std::size_t>(1, d.one_in(4) ? static_cast<std::size_t>(d.in(1020, 2100)) : length(d, 400));
  const std::int32_t zp = static_cast<std::int32_t>(std::clamp<std::int64_t>(row_zero_point<S>(d), -(1 << 30), 1 << 30));
  const double scale = scale_of(d);
  if (!npu_alu::is_valid_scale(scale)) return "";
  const ElementType type = std::is_signed_v<S> ? ElementType::new_int8(zp, scale) : ElementType::new_uint8(zp, scale);
  const std::optional<npu_executor_common::kernels::CodeParameters> p = npu_executor_common::kernels::code_parameters(type);
  const std::uint64_t n = outer * positions * c;
  std::vector<float> values(n);
  for (auto& v : values) v = value_of(d, scale, zp);
  const std::vector<std::uint64_t> sizes = {outer, positions, c}, perm = {0, 2, 1};
  const Tensor input = Tensor::create(TensorShape::unlabeled_from_sizes(sizes), ElementType(ElementKind::Float32),
                                      Buffer::from_slice(std::span<const float>(values)));
  Tensor codes_like;
  codes_like.set_shape(TensorShape::unlabeled_from_sizes(sizes));
  codes_like.set_element_type(type);
  std::ostringstream what;
  what << (std::is_signed_v<S> ? "i8" : "u8") << " [" << outer << ", " << positions << ", " << c << "] zero point " << zp
       << " scale " << std::hexfloat << scale;
  std::vector<S> want(n), want_split(n);
  if (p) {
    for (std::uint64_t i = 0; i < n; ++i)
      want[i] = static_cast<S>(npu_ir_common::quantize_valid(static_cast<double>(values[i]), p->zero_point, p->scale, lo, hi));
    for (std::uint64_t o = 0; o < outer; ++o)
      for (std::uint64_t k = 0; k < c; ++k)
        for (std::uint64_t q = 0; q < positions; ++q)
          want_split[(o * c + k) * positions + q] = want[(o * positions + q) * c + k];
  }
  for (CpuLevel l : levels()) {
    std::optional<npu_executor_common::kernels::QuantizedSplit> got;
    const std::string o = outcome([&] { got = npu_executor_common::kernels::quantized_split(input, codes_like, perm, l); });
    if (!o.empty()) return what.str() + " at " + level_name(l) + ": " + o;
    if (!p) {
      if (got) return what.str() + " at " + level_name(l) + ": took a type without code parameters";
      continue;
    }
    if (!got) return what.str() + " at " + level_name(l) + ": declined";
    if (std::string diff = differ(bytes_of(want), got->codes.as_bytes()); !diff.empty())
      return what.str() + " at " + level_name(l) + " (codes): " + diff;
    if (std::string diff = differ(bytes_of(want_split), got->split.as_bytes()); !diff.empty())
      return what.str() + " at " + level_name(l) + " (split): " + diff;
  }
  return "";
}

template <class S>
std::string dequantize_row_case(Draw& d) {
  // 8-bit rows of 1024 codes or more take float lanes where the scale's trial of every code agrees.
  const std::size_t n = sizeof(S) == 1 && d.one_in(3) ? 1024 + length(d) : length(d);
  const std::int32_t zp = row_zero_point<S>(d);
  const double scale = scale_of(d);
  if (!npu_alu::is_valid_scale(scale)) return "";
  std::vector<S> codes(n);
  for (auto& c : codes)
    c = d.edge() ? d.pick<S>({std::numeric_limits<S>::min(), std::numeric_limits<S>::max(), 0, 1})
                 : static_cast<S>(d.bits());
  std::vector<float> want(n);
  const std::string o_want = outcome([&] {
    for (std::size_t i = 0; i < n; ++i)
      want[i] = static_cast<float>(npu_alu::dequantize_valid_scale(std::int32_t{codes[i]}, zp, scale));
  });
  std::ostringstream what;
  what << (sizeof(S) == 2 ? "i16" : std::is_signed_v<S> ? "i8" : "u8") << " n " << n << " zero point " << zp << " scale "
       << std::hexfloat << scale << std::defaultfloat << " codes " << list(codes);
  for (CpuLevel l : levels()) {
    std::vector<float> got(n);
    const std::string o = outcome([&] { npu_ir_common::dequantize_f32_row(codes.data(), n, zp, scale, got.data(), l); });
    if (o != o_want || !clean(o)) return what.str() + " at " + level_name(l) + ": '" + o + "', the reference's '" + o_want + "'";
    if (o.empty())
      if (std::string diff = differ(bytes_of(want), bytes_of(got), 4); !diff.empty())
        return what.str() + " at " + level_name(l) + ": " + diff;
  }
  if constexpr (sizeof(S) == 1) {
    // The code tables' dequantization, for the zero points their types allow.
    if (o_want.empty() && zp >= -(1 << 30) && zp <= (1 << 30)) {
      npu_executor_common::kernels::CodeParameters p;
      p.is_signed = std::is_signed_v<S>, p.scale = scale, p.zero_point = zp;
      std::vector<float> got(n);
      const std::string o = outcome([&] {
        npu_executor_common::kernels::dequantize_codes(reinterpret_cast<const std::uint8_t*>(codes.data()), n, p, got.data());
      });
      if (!o.empty()) return what.str() + " (code parameters): " + o;
      if (std::string diff = differ(bytes_of(want), bytes_of(got), 4); !diff.empty())
        return what.str() + " (code parameters): " + diff;
    }
  }
  return "";
}

// ---- the linear forms of code tables ----

// LinearCodes as code_tables.h describes it, in 64 bits.
std::uint8_t linear_code_reference(const Tables::LinearCodes& f, std::uint8_t code) {
  const std::int64_t u = static_cast<std::uint8_t>(code ^ f.flip_in);
  std::int64_t v = std::min<std::int64_t>(((u * f.a) >> 8) + f.add, 65535);
  v = std::max<std::int64_t>(v - f.sub, 0);
  v = std::min<std::int64_t>(v >> f.shift, 255);
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, f.lo, f.hi) ^ f.flip_out);
}

std::uint8_t flip_of(Draw& d) { return d.pick<std::uint8_t>({0, 0x80, 0, 0x80, 0xFF, 0x7F}); }

// Codes to run a form over: each of the 256 where n allows, in a scattered order, or any.
std::vector<std::uint8_t> codes_of(Draw& d, std::size_t n) {
  std::vector<std::uint8_t> c(n);
  const bool every = d.one_in(2);
  const std::uint64_t seed = d.below(256), step = 2 * d.below(128) + 1;
  for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::uint8_t>(every ? seed + i * step : d.bits());
  return c;
}

std::string linear_codes_case(Draw& d) {
  const std::size_t n = length(d);
  const std::vector<std::uint8_t> codes = codes_of(d, n);
  std::ostringstream what;
  if (d.one_in(2)) {
    // Any form of the ranges the fit searches (slopes of 16 bits, shifts of a word).
    Tables::LinearCodes f;
    f.a = static_cast<std::uint16_t>(d.edge() ? d.pick<int>({0, 1, 255, 256, 257, 32768, 65535}) : d.below(65536));
    f.add = static_cast<std::uint16_t>(d.edge() ? d.pick<int>({0, 1, 255, 65280, 65535}) : d.below(65536));
    f.sub = static_cast<std::uint16_t>(d.edge() ? d.pick<int>({0, 1, 255, 65280, 65535}) : d.below(65536));
    f.shift = static_cast<std::uint8_t>(d.in(0, 15));
    f.lo = static_cast<std::uint8_t>(d.below(256));
    f.hi = static_cast<std::uint8_t>(d.in(f.lo, 255));
    f.flip_in = flip_of(d), f.flip_out = flip_of(d);
    std::vector<std::uint8_t> want(n), got(n, 0xA5);
    for (std::size_t i = 0; i < n; ++i) want[i] = linear_code_reference(f, codes[i]);
    Tables::apply_codes(f, codes.data(), n, got.data());
    what << "form a " << f.a << " add " << f.add << " sub " << f.sub << " shift " << int{f.shift} << " lo " << int{f.lo}
         << " hi " << int{f.hi} << " flips " << int{f.flip_in} << "/" << int{f.flip_out} << " n " << n;
    if (std::string diff = differ(want, got); !diff.empty()) return what.str() + ": " + diff + " codes " + list(codes);
    return "";
  }
  // A row of a clamped rounding line (rising or falling, flat, steep): a form the fit finds gives
  // every entry of the row.
  const bool int8_in = d.one_in(2), int8_out = d.one_in(2);
  const double slope = d.edge() ? d.pick<double>({0.0, 1.0, -1.0, 0.5, -0.5, 255.0, -255.0, 1.0 / 255, 2.0, 0.999, 1.001})
                                : (static_cast<double>(d.in(-4000, 4000)) / 1000.0);
  const double offset = static_cast<double>(d.in(-40000, 40000)) / 100.0;
  const int lo = static_cast<int>(d.in(-128, 255)), hi = static_cast<int>(d.in(lo, 255));
  std::vector<std::uint8_t> row(256);
  for (int c = 0; c < 256; ++c) {
    const int x = int8_in ? static_cast<std::int8_t>(c) : c;
    const double y = std::floor(slope * x + offset);
    const int v = static_cast<int>(std::clamp(y, static_cast<double>(lo), static_cast<double>(hi)));
    row[static_cast<std::size_t>(c)] = int8_out ? static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(v, -128, 127)))
                                                : static_cast<std::uint8_t>(std::clamp(v, 0, 255));
  }
  what << "row of slope " << slope << " offset " << offset << " clamp " << lo << ".." << hi << " int8 " << int8_in << "/"
       << int8_out << " n " << n;
  std::optional<Tables::LinearCodes> form;
  const std::string o = outcome([&] { form = Tables::fit_codes(row, int8_in ? 0x80 : 0, int8_out ? 0x80 : 0); });
  if (!o.empty()) return what.str() + " (fit): " + o;
  if (!form) return "";
  std::vector<std::uint8_t> all(256), got(256);
  for (int c = 0; c < 256; ++c) all[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c);
  Tables::apply_codes(*form, all.data(), 256, got.data());
  if (std::string diff = differ(row, got); !diff.empty()) return what.str() + " (the fitted form on every code): " + diff;
  std::vector<std::uint8_t> want(n), part(n);
  for (std::size_t i = 0; i < n; ++i) want[i] = row[codes[i]];
  Tables::apply_codes(*form, codes.data(), n, part.data());
  if (std::string diff = differ(want, part); !diff.empty()) return what.str() + " (the fitted form): " + diff;
  return "";
}

// LinearPair as code_tables.h describes it, the sum exact (a legal form's sums fit 32 bits).
std::uint8_t linear_pair_reference(const Tables::LinearPair& f, std::uint8_t full, std::uint8_t other) {
  const std::int64_t s = std::int64_t{f.a} * static_cast<std::uint8_t>(full ^ f.flip_full) +
                         std::int64_t{f.b} * static_cast<std::uint8_t>(other ^ f.flip_other) + f.c;
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(s >> f.shift, f.lo, f.hi) ^ f.flip_out);
}

std::int32_t slope_of(Draw& d) {
  if (d.edge())
    return d.pick<std::int32_t>({0, 1, -1, 32767, -32768, 32768, -32769, 65535, 65536, -65536, 4194303, -4194304,
                                 8388607, -8388608, 32767 * 128, -32768 * 128, 32767 * 2, 16385 * 4});
  // A 16-bit slope over low zero bits, which the vector loop computes from codes shifted up.
  if (d.one_in(3)) return static_cast<std::int32_t>(d.in(-32768, 32767) * (std::int64_t{1} << d.in(0, 8)));
  return static_cast<std::int32_t>(d.in(-(1 << 23), 1 << 23));
}

// Two operands' codes for a pair form: drawn, or now and then every pair of codes once (with a
// tail past them).
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> pair_operands(Draw& d) {
  const std::size_t n = d.one_in(16) ? 65536 + length(d, 40) : length(d);
  std::vector<std::uint8_t> full = codes_of(d, n), other(n);
  if (n >= 65536)
    for (std::size_t i = 0; i < n; ++i) full[i] = static_cast<std::uint8_t>(i), other[i] = static_cast<std::uint8_t>(i >> 8);
  else
    other = codes_of(d, n);
  return {std::move(full), std::move(other)};
}

// got = apply(full, other, out) over the operands' n elements, each operand copied into a buffer of
// exactly its bytes `at` (drawn) bytes into a fresh allocation (a read past them is the sanitizers'
// finding) and the output between guard bytes: a finding where a guard changed.
template <class Apply>
std::string guarded_pairs(Draw& d, const std::vector<std::uint8_t>& full, const std::vector<std::uint8_t>& other,
                          std::vector<std::uint8_t>& got, Apply&& apply) {
  const std::size_t n = full.size(), at = d.below(4);
  std::vector<std::uint8_t> f(at + n), o(at + n), out(at + n + 8, 0xA5);
  std::copy(full.begin(), full.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(other.begin(), other.end(), o.begin() + static_cast<std::ptrdiff_t>(at));
  apply(f.data() + at, o.data() + at, out.data() + at);
  got.assign(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
  for (std::size_t i = 0; i < out.size(); ++i)
    if ((i < at || i >= at + n) && out[i] != 0xA5)
      return "offset " + std::to_string(at) + ": wrote byte " + std::to_string(i) + " outside the output";
  return "";
}

std::string linear_pairs_case(Draw& d) {
  auto operands = pair_operands(d);
  std::vector<std::uint8_t>& full = operands.first, &other = operands.second;
  const std::size_t n = full.size();
  std::ostringstream what;
  if (d.one_in(2)) {
    Tables::LinearPair f;
    f.a = slope_of(d), f.b = slope_of(d);
    f.shift = static_cast<std::int32_t>(d.in(0, 30));
    // The constants that keep every sum inside 32 bits, their ends often.
    const std::int64_t low = std::min<std::int64_t>(0, f.a) * 255 + std::min<std::int64_t>(0, f.b) * 255;
    const std::int64_t high = std::max<std::int64_t>(0, f.a) * 255 + std::max<std::int64_t>(0, f.b) * 255;
    const std::int64_t c_min = std::int64_t{kMin32} - low, c_max = std::int64_t{kMax32} - high;
    if (c_min > c_max) return "";
    const std::int64_t centre = -((low + high) / 2) + (std::int64_t{128} << f.shift);
    f.c = static_cast<std::int32_t>(d.edge() ? d.pick<std::int64_t>({c_min, c_max, std::clamp(centre, c_min, c_max)})
                                             : d.in(c_min, c_max));
    f.lo = static_cast<std::int32_t>(d.below(256));
    f.hi = static_cast<std::int32_t>(d.in(f.lo, 255));
    f.flip_full = flip_of(d), f.flip_other = flip_of(d), f.flip_out = flip_of(d);
    what << "form a " << f.a << " b " << f.b << " c " << f.c << " shift " << f.shift << " lo " << f.lo << " hi " << f.hi
         << " flips " << int{f.flip_full} << "/" << int{f.flip_other} << "/" << int{f.flip_out} << " n " << n;
    std::vector<std::uint8_t> want(n), got;
    for (std::size_t i = 0; i < n; ++i) want[i] = linear_pair_reference(f, full[i], other[i]);
    const std::string outside = guarded_pairs(d, full, other, got, [&](const auto* a, const auto* b, auto* out) {
      Tables::apply_linear(f, a, b, n, out);
    });
    if (!outside.empty()) return what.str() + ": " + outside;
    if (std::string diff = differ(want, got); !diff.empty()) return what.str() + ": " + diff;
    return "";
  }
  // The table of a quantized Add or Sub of two 8-bit operands: a form the fit finds gives every
  // entry.
  const bool int8 = d.one_in(2), sub = d.one_in(3);
  const auto scale = [&] { return std::ldexp(1.0 + d.bits() % 100000 / 100000.0, static_cast<int>(d.in(-9, 2))); };
  const auto zero = [&] {
    return static_cast<std::int32_t>(d.edge() ? d.pick<std::int32_t>({-128, 127, 0, 255, -129, 256}) : d.in(-140, 270));
  };
  npu_alu::ScaleZeroPoint a{scale(), zero()}, b{scale(), zero()};
  const npu_alu::ScaleZeroPoint out{scale(), zero()};
  const bool swapped = a.scale < b.scale;
  if (swapped) std::swap(a, b);
  std::vector<std::uint8_t> table(65536 + 3);
  what << (sub ? "sub" : "add") << (int8 ? " i8" : " u8") << " scales " << a.scale << " " << b.scale << " " << out.scale
       << " zero points " << a.zero_point << " " << b.zero_point << " " << out.zero_point << " swapped " << swapped;
  const std::string o = outcome([&] {
    const npu_alu::AddParams p =
        sub ? npu_alu::AddParams(npu_alu::quantized_sub_params(a, b, out)) : npu_alu::quantized_add_params(a, b, out);
    for (int u = 0; u < 256; ++u)
      for (int v = 0; v < 256; ++v) {
        // [other code][full code]; the full operand is the one of the larger scale.
        const auto e = static_cast<std::size_t>(u * 256 + v);
        table[e] = int8 ? static_cast<std::uint8_t>(p.apply<std::int8_t>(static_cast<std::int8_t>(v), static_cast<std::int8_t>(u)))
                        : p.apply<std::uint8_t>(static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(u));
      }
  });
  if (!o.empty()) return "";  // parameters the kernel refuses: no table
  std::optional<Tables::LinearPair> form;
  const std::uint8_t flip = int8 ? 0x80 : 0;
  const std::string fit = outcome([&] {
    form = Tables::fit_linear(std::span(table).first(65536), flip, flip, flip, a.scale / out.scale,
                              (sub ? -1 : 1) * b.scale / out.scale);
  });
  if (!fit.empty()) return what.str() + " (fit): " + fit;
  if (!form) return "";
  std::vector<std::uint8_t> want(n), got;
  for (std::size_t i = 0; i < n; ++i) want[i] = table[static_cast<std::size_t>(other[i]) * 256 + full[i]];
  const std::string outside = guarded_pairs(d, full, other, got, [&](const auto* a, const auto* b, auto* out) {
    Tables::apply_linear(*form, a, b, n, out);
  });
  if (!outside.empty()) return what.str() + ": " + outside;
  if (std::string diff = differ(want, got); !diff.empty())
    return what.str() + " (the fitted form a " + std::to_string(form->a) + " b " + std::to_string(form->b) + " c " +
           std::to_string(form->c) + " shift " + std::to_string(form->shift) + "): " + diff;
  return "";
}

// ---- pair tables' float forms ----

// FloatPair as code_tables.h describes it: the words' sum modulo 2^32, one fused product-sum, the
// nearest integer (halves to even), the lowest for what 32 bits do not hold, the clamp.
std::uint8_t float_pair_reference(const Tables::FloatPair& f, std::uint8_t full, std::uint8_t other) {
  const auto word = [&](std::uint8_t code, std::uint8_t flip) -> std::int64_t {
    const auto x = static_cast<std::uint8_t>(code ^ flip);
    return f.signed_in ? std::int64_t{static_cast<std::int8_t>(x)} * 256 : std::int64_t{x};
  };
  const std::int64_t exact = std::int64_t{f.ka} * word(full, f.flip_full) + std::int64_t{f.kb} * word(other, f.flip_other);
  const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(exact));
  const double v = std::nearbyint(static_cast<double>(std::fma(static_cast<float>(sum), f.scale, f.offset)));
  const std::int64_t r = std::fabs(v) < 0x1p31 ? static_cast<std::int64_t>(v) : std::int64_t{kMin32};
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(r, f.lo, f.hi));
}

// The table of a two-operand Add, Sub or Mul as the kernels' fixed point gives it (one type for
// all three), or of a rounded line over operands and an output of any 8-bit types: [other code]
// [full code], with the slopes per unit of each operand the plan passes (their magnitudes).
struct PairTable {
  std::vector<std::uint8_t> table;
  bool int8_full = false, int8_other = false, int8_out = false;
  double slope_full = 0, slope_other = 0;
};

std::optional<PairTable> pair_table_of(Draw& d, std::ostringstream& what) {
  PairTable p;
  p.table.resize(65536);
  const auto scale = [&] { return std::ldexp(1.0 + d.bits() % 100000 / 100000.0, static_cast<int>(d.in(-9, 2))); };
  if (d.one_in(2)) {
    // A line whose steps fall anywhere, held at both ends of the output or inside them.
    p.int8_full = d.one_in(2), p.int8_other = d.one_in(2), p.int8_out = d.one_in(2);
    const double alpha = (d.one_in(4) ? -1 : 1) * scale(), beta = (d.one_in(4) ? -1 : 1) * scale();
    const double gamma = static_cast<double>(d.in(-100000, 100000)) / 997.0;
    const int lowest = p.int8_out ? -128 : 0, highest = p.int8_out ? 127 : 255;
    const int lo = d.edge() ? lowest : static_cast<int>(d.in(lowest, highest));
    const int hi = d.edge() ? highest : static_cast<int>(d.in(lo, highest));
    what << "line " << alpha << " " << beta << " " << gamma << " held " << lo << ".." << hi << " int8 " << p.int8_full
         << "/" << p.int8_other << "/" << p.int8_out;
    for (int o = 0; o < 256; ++o)
      for (int f = 0; f < 256; ++f) {
        const int xf = p.int8_full ? static_cast<std::int8_t>(f) : f, xo = p.int8_other ? static_cast<std::int8_t>(o) : o;
        const double v = std::round(alpha * xf + beta * xo + gamma);
        p.table[static_cast<std::size_t>(o * 256 + f)] =
            static_cast<std::uint8_t>(static_cast<int>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi))));
      }
    p.slope_full = std::fabs(alpha), p.slope_other = std::fabs(beta);
    return p;
  }
  // The kernels' Add, Sub and Mul: steps close to halves, one operand often far steeper.
  const bool int8 = d.one_in(2);
  const unsigned kind = static_cast<unsigned>(d.below(3));
  const auto zero = [&] {
    return static_cast<std::int32_t>(d.edge() ? d.pick<std::int32_t>({-128, 127, 0, 255}) : d.in(-140, 270));
  };
  npu_alu::ScaleZeroPoint a{scale(), zero()}, b{scale(), zero()};
  if (d.one_in(3)) b.scale = a.scale * d.pick<double>({1.0, 0.5, 0.01, 0.0043, 1e-3});
  const npu_alu::ScaleZeroPoint out{scale(), zero()};
  if (kind != 2 && a.scale < b.scale) std::swap(a, b);
  p.int8_full = p.int8_other = p.int8_out = int8;
  what << (kind == 0 ? "add" : kind == 1 ? "sub" : "mul") << (int8 ? " i8" : " u8") << " scales " << a.scale << " "
       << b.scale << " " << out.scale << " zero points " << a.zero_point << " " << b.zero_point << " " << out.zero_point;
  const std::string o = outcome([&] {
    const auto fill = [&](auto apply) {
      for (int u = 0; u < 256; ++u)
        for (int v = 0; v < 256; ++v) {
          const auto e = static_cast<std::size_t>(u * 256 + v);
          p.table[e] = int8 ? static_cast<std::uint8_t>(apply(static_cast<std::int8_t>(v), static_cast<std::int8_t>(u)))
                            : static_cast<std::uint8_t>(apply(static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(u)));
        }
    };
    if (kind == 2) {
      const npu_alu::MulParams m = npu_alu::VectorOpParams::mul(a.zero_point, b.zero_point, out.zero_point, a.scale,
                                                                b.scale, out.scale);
      fill([&](auto x, auto y) { return m.apply(x, y); });
    } else {
      const npu_alu::AddParams q = kind == 1 ? npu_alu::AddParams(npu_alu::quantized_sub_params(a, b, out))
                                             : npu_alu::quantized_add_params(a, b, out);
      fill([&](auto x, auto y) { return q.apply(x, y); });
    }
  });
  if (!o.empty()) return std::nullopt;  // parameters the kernel refuses: no table
  p.slope_full = a.scale / out.scale, p.slope_other = b.scale / out.scale;
  return p;
}

std::string float_pairs_case(Draw& d) {
  auto operands = pair_operands(d);
  std::vector<std::uint8_t>& full = operands.first, &other = operands.second;
  const std::size_t n = full.size();
  std::ostringstream what;
  if (d.one_in(2)) {
    // Any form: factors at the ends of 16 bits, scales and offsets past what 32 bits hold, NaN.
    Tables::FloatPair f;
    const auto factor = [&] {
      return static_cast<std::int16_t>(d.edge() ? d.pick<int>({0, 1, -1, 32767, -32767, -32768, 16384, 12345})
                                                : d.in(-32768, 32767));
    };
    f.ka = factor(), f.kb = factor();
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
    f.scale = d.edge() ? d.pick<float>({0.0f, 1.0f, -1.0f, 1e-5f, 3.0517578e-5f, 0x1p-8f, 1e30f, kInf, kNan})
                       : static_cast<float>((d.one_in(4) ? -1 : 1) *
                                            std::ldexp(1.0 + d.bits() % 1000000 / 1000000.0, static_cast<int>(d.in(-30, 4))));
    f.offset = d.edge() ? d.pick<float>({0.0f, 0.5f, -0.5f, 127.5f, -128.5f, 2.5f, 1e10f, -1e10f, kNan})
                        : static_cast<float>(static_cast<double>(d.in(-4000000, 4000000)) / 10007.0);
    f.signed_in = d.one_in(2), f.signed_out = d.one_in(2);
    f.flip_full = flip_of(d), f.flip_other = flip_of(d);
    const int lowest = f.signed_out ? -128 : 0, highest = f.signed_out ? 127 : 255;
    f.lo = d.edge() ? lowest : static_cast<std::int32_t>(d.in(lowest, highest));
    f.hi = d.edge() ? highest : static_cast<std::int32_t>(d.in(f.lo, highest));
    what << "form ka " << f.ka << " kb " << f.kb << " scale " << std::hexfloat << f.scale << " offset " << f.offset
         << std::defaultfloat << " lo " << f.lo << " hi " << f.hi << " flips " << int{f.flip_full} << "/"
         << int{f.flip_other} << " signed " << f.signed_in << "/" << f.signed_out << " n " << n;
    std::vector<std::uint8_t> want(n), got;
    for (std::size_t i = 0; i < n; ++i) want[i] = float_pair_reference(f, full[i], other[i]);
    const std::string outside = guarded_pairs(d, full, other, got, [&](const auto* a, const auto* b, auto* out) {
      Tables::apply_float(f, a, b, n, out);
    });
    if (!outside.empty()) return what.str() + ": " + outside;
    if (std::string diff = differ(want, got); !diff.empty()) return what.str() + ": " + diff;
    return "";
  }
  // A table: a form the fit finds gives every entry.
  const std::optional<PairTable> p = pair_table_of(d, what);
  if (!p) return "";
  std::optional<Tables::FloatPair> form;
  const std::string fit = outcome([&] {
    form = Tables::fit_float(p->table, p->int8_full, p->int8_other, p->int8_out, p->slope_full, p->slope_other);
  });
  if (!fit.empty()) return what.str() + " (fit): " + fit;
  if (!form) return "";
  std::vector<std::uint8_t> want(n), got;
  for (std::size_t i = 0; i < n; ++i) want[i] = p->table[static_cast<std::size_t>(other[i]) * 256 + full[i]];
  const std::string outside = guarded_pairs(d, full, other, got, [&](const auto* a, const auto* b, auto* out) {
    Tables::apply_float(*form, a, b, n, out);
  });
  if (!outside.empty()) return what.str() + ": " + outside;
  if (std::string diff = differ(want, got); !diff.empty())
    return what.str() + " (the fitted form ka " + std::to_string(form->ka) + " kb " + std::to_string(form->kb) + "): " + diff;
  return "";
}

// ---- the requantize kernel ----

TensorShape sizes_of(std::vector<std::uint64_t> s) { return TensorShape::unlabeled_from_sizes(s); }
std::uint64_t count_of(const std::vector<std::uint64_t>& s) {
  std::uint64_t n = 1;
  for (std::uint64_t v : s) n *= v;
  return n;
}

ElementType by_scale(ElementKind kind, double scale, std::int32_t zp) {
  return ElementType(kind, npu_ir_common::QuantizationInfo{
                               {npu_ir_common::QuantizationParameter::from_scale_and_zero_point(kind, scale, zp)}, {}});
}

// A per-tensor type of the kind: from a real range, or from a scale and zero point at their ends.
std::optional<ElementType> type_of(Draw& d, ElementKind kind) {
  if (kind == ElementKind::Float32) return ElementType::float32();
  std::optional<ElementType> t;
  const std::string o = outcome([&] {
    if ((kind == ElementKind::Int8 || kind == ElementKind::Uint8) && d.one_in(2)) {
      const double lo = -static_cast<double>(d.below(100000)) / 1000.0 * (d.one_in(4) ? 1e-6 : 1.0);
      const double hi = static_cast<double>(d.below(100000)) / 1000.0 * (d.one_in(4) ? 1e6 : 1.0);
      t = kind == ElementKind::Int8 ? ElementType::int8_from_range(lo, hi) : ElementType::uint8_from_range(lo, hi);
    } else {
      const double s = std::fabs(scale_of(d));
      const std::int32_t zp = d.edge() ? d.pick<std::int32_t>({0, -128, 127, 255, 4000, -4000, 32767, -32768, kMin32, kMax32})
                                       : static_cast<std::int32_t>(d.in(-300, 300));
      t = by_scale(kind, s, zp);
    }
  });
  if (!o.empty()) return std::nullopt;
  return t;
}

ElementKind code_kind(Draw& d) {
  return d.pick<ElementKind>({ElementKind::Int8, ElementKind::Uint8, ElementKind::Int8, ElementKind::Uint8, ElementKind::Int16});
}

std::string type_text(const ElementType& t) {
  std::ostringstream s;
  s << npu_ir_common::kind_name(t.kind());
  if (const npu_ir_common::QuantizationInfo* q = t.quantization_info(); q && q->quantization_parameters.size() == 1)
    s << std::hexfloat << " [" << q->quantization_parameters[0].min << ", " << q->quantization_parameters[0].max << "]"
      << std::defaultfloat;
  return s.str();
}

// The requantize kernel's reference: the byte flip it defines for a pair of one range; each
// element's fixed-point step for Int8 -> Int8; otherwise the tensors' own conversions through
// 64-bit reals, clipped.
Buffer requantize_reference(const Tensor& input, const Tensor& output, double min, double max) {
  const ElementType& in = input.element_type();
  const ElementType& out = output.element_type();
  const auto single = [](const ElementType& t) -> const npu_ir_common::QuantizationParameter* {
    const npu_ir_common::QuantizationInfo* q = t.quantization_info();
    return q && q->axes.empty() && q->quantization_parameters.size() == 1 ? &q->quantization_parameters[0] : nullptr;
  };
  const bool pair = (in.kind() == ElementKind::Uint8 && out.kind() == ElementKind::Int8) ||
                    (in.kind() == ElementKind::Int8 && out.kind() == ElementKind::Uint8);
  if (pair && npu_ir_common::Clipping{min, max}.is_unbounded() && single(in) && single(out) &&
      single(in)->min == single(out)->min && single(in)->max == single(out)->max) {
    std::vector<std::uint8_t> b(input.buffer().as_bytes().begin(), input.buffer().as_bytes().end());
    for (auto& x : b) x ^= 0x80;
    return npu_ir_common::Storage::from_vec_u8(std::move(b));
  }
  if (in.kind() == ElementKind::Int8 && out.kind() == ElementKind::Int8) {
    const auto [s_in, z_in] = in.scale_and_zero_point();
    const auto [s_out, z_out] = out.scale_and_zero_point();
    const npu_alu::UnaryParams p = npu_alu::VectorOpParams::unary(z_in, z_out, s_in, s_out);
    const std::int32_t q_lo = npu_alu::quantize_i8(min, z_out, s_out), q_hi = npu_alu::quantize_i8(max, z_out, s_out);
    std::vector<std::uint8_t> b;
    for (std::uint8_t byte : input.buffer().as_bytes()) {
      using c = npu_utils::fail_checked;
      const std::int32_t dlt = c::sub<std::int32_t>(std::int32_t{static_cast<std::int8_t>(byte)}, p.input_zero_point);
      // An overflow of the multiplication's left shift (scales 2^31 apart and more) ends the
      // operation as every other overflow does.
      std::int32_t product = 0;
      try {
        product = npu_alu::multiply_by_quantized_multiplier(dlt, p.multiplier, p.shift);
      } catch (const npu::Panic& e) {
        throw npu::Error(e.what());
      }
      const std::int32_t y = c::add<std::int32_t>(product, p.output_zero_point);
      b.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(y < q_lo ? q_lo : (y > q_hi ? q_hi : y))));
    }
    return npu_ir_common::Storage::from_vec_u8(std::move(b));
  }
  Tensor result = Tensor::empty_like(output);
  const npu_utils::NdArray<double> values = input.to_f64_array();
  if (min == -std::numeric_limits<double>::infinity() && max == std::numeric_limits<double>::infinity())
    result.set_f64_array(values);
  else
    result.set_f64_array(npu_executor_common::kernels::clip_to_range(values.view(), min, max));
  return result.buffer();
}

std::string requantize_case(Draw& d) {
  namespace k = npu_executor_common::kernels;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const unsigned mode = static_cast<unsigned>(d.below(5));
  std::optional<ElementType> in, out;
  double min = -kInf, max = kInf;
  const auto clip = [&] {
    if (d.one_in(3)) return;
    const auto bound = [&] {
      return d.edge() ? d.pick<double>({0.0, -0.0, -1.0, 1.0, 0.5, -kInf, kInf, 1e300, -1e300}) : d.in(-3000, 3000) / 100.0;
    };
    min = bound(), max = bound();
    if (!d.one_in(16) && min > max) std::swap(min, max);  // disordered bounds now and then
    if (d.one_in(32)) min = std::numeric_limits<double>::quiet_NaN();
  };
  switch (mode) {
    case 0: {  // a Uint8 and an Int8 of one range: the byte flip
      const double lo = -static_cast<double>(d.below(10000)) / 100.0, hi = static_cast<double>(d.below(10000)) / 100.0;
      const std::string o = outcome([&] {
        const bool u_first = d.one_in(2);
        in = u_first ? ElementType::uint8_from_range(lo, hi) : ElementType::int8_from_range(lo, hi);
        out = u_first ? ElementType::int8_from_range(lo, hi) : ElementType::uint8_from_range(lo, hi);
      });
      if (!o.empty()) return "";
      if (d.one_in(4)) clip();
      break;
    }
    case 1:  // one 8-bit type to itself, clipped: the clamps
      in = type_of(d, d.pick<ElementKind>({ElementKind::Int8, ElementKind::Uint8}));
      out = in;
      clip();
      break;
    case 2:  // between codes
      in = type_of(d, code_kind(d));
      out = type_of(d, code_kind(d));
      clip();
      break;
    default: {  // floats to codes and back
      const bool from_float = d.one_in(2);
      in = type_of(d, from_float ? ElementKind::Float32 : code_kind(d));
      out = type_of(d, from_float ? code_kind(d) : ElementKind::Float32);
      if (d.one_in(3)) clip();
      break;
    }
  }
  if (!in || !out) return "";
  const std::size_t n = length(d, 300);
  const TensorShape shape = d.one_in(4) && n % 4 == 0 ? sizes_of({4, n / 4})
                                                      : sizes_of({n});
  std::vector<std::uint8_t> bytes(n * in->size());
  if (in->kind() == ElementKind::Float32) {
    double scale = 1.0;
    if (out->quantization_info()) (void)outcome([&] { scale = out->scale_and_zero_point().first; });
    for (std::size_t i = 0; i < n; ++i) {
      const float v = value_of(d, scale, 0);
      std::memcpy(bytes.data() + 4 * i, &v, 4);
    }
  } else {
    for (auto& b : bytes) b = static_cast<std::uint8_t>(d.bits());
  }
  const Tensor input = Tensor::create(shape, *in, Buffer::from_slice(std::span<const std::uint8_t>(bytes)));
  const Tensor output = Tensor::from_shape(shape, *out);
  std::ostringstream what;
  what << "mode " << mode << " " << type_text(*in) << " -> " << type_text(*out) << " clip " << min << ", " << max << " n "
       << n << " input " << list(bytes);
  Buffer want, got;
  const std::string o_want = outcome([&] { want = requantize_reference(input, output, min, max); });
  const std::string o_got = outcome([&] { got = k::calculate_requantize(input, output, min, max); });
  if (o_got != o_want || !clean(o_got)) return what.str() + ": '" + o_got + "', the reference's '" + o_want + "'";
  if (o_want.empty())
    if (std::string diff = differ(want.as_bytes(), got.as_bytes(), out->size()); !diff.empty()) return what.str() + ": " + diff;
  // The in-place clips of a computed result (its own type), which step aside where they cannot.
  if (*in == *out && (in->kind() == ElementKind::Int8 || in->kind() == ElementKind::Uint8)) {
    Buffer mine = Buffer::from_slice(std::span<const std::uint8_t>(bytes));
    bool took = false;
    const std::string o = outcome([&] { took = k::clip_in_place(mine, input, min, max); });
    if (!clean(o) || (took && !o.empty())) return what.str() + " (clip in place): " + o;
    if (took && !o_want.empty()) return what.str() + " (clip in place): took a case the reference fails: " + o_want;
    if (took)
      if (std::string diff = differ(want.as_bytes(), mine.as_bytes()); !diff.empty()) return what.str() + " (clip in place): " + diff;
    if (!took && o.empty())
      if (std::string diff = differ(bytes, mine.as_bytes()); !diff.empty())
        return what.str() + " (clip in place): stepped aside, the buffer changed: " + diff;
  }
  if (in->kind() == ElementKind::Int8 && out->kind() == ElementKind::Int8) {
    Buffer mine = Buffer::from_slice(std::span<const std::uint8_t>(bytes));
    bool took = false;
    const std::string o = outcome([&] { took = k::requantize_i8_in_place(mine, *in, *out, min, max); });
    if (o != (took ? "" : o) || !clean(o)) return what.str() + " (requantize in place): " + o;
    if (!o.empty() && o != o_want) return what.str() + " (requantize in place): '" + o + "', the reference's '" + o_want + "'";
    if (took && !o_want.empty()) return what.str() + " (requantize in place): took a case the reference fails: " + o_want;
    if (took)
      if (std::string diff = differ(want.as_bytes(), mine.as_bytes()); !diff.empty())
        return what.str() + " (requantize in place): " + diff;
  }
  // Quantize's and Dequantize's dense conversion: the kernel's bytes where it takes the pair.
  if (min == -kInf && max == kInf && (in->kind() == ElementKind::Float32 || out->kind() == ElementKind::Float32)) {
    std::optional<Buffer> dense;
    const std::string o = outcome([&] { dense = k::convert_dense(input, output); });
    if (!clean(o)) return what.str() + " (dense): " + o;
    if (dense && !o_want.empty()) return what.str() + " (dense): converted a case the reference fails: " + o_want;
    if (dense)
      if (std::string diff = differ(want.as_bytes(), dense->as_bytes(), out->size()); !diff.empty())
        return what.str() + " (dense): " + diff;
  }
  return "";
}

// ---- the table lookup ----

template <class I, class E>
std::string table_lookup_case(Draw& d) {
  const std::size_t n = length(d, 300);
  const std::size_t len = d.edge() ? d.pick<std::size_t>({1, 2, 127, 128, 129, 255, 256}) : 1 + d.below(256);
  const bool two_axes = d.one_in(16);
  // Strided operands: every other index, every third table entry.
  const std::int64_t index_step = d.one_in(3) ? 2 : 1, table_step = d.one_in(3) ? 3 : 1;
  std::vector<I> indices(n * static_cast<std::size_t>(index_step) + 1);
  for (auto& i : indices) i = static_cast<I>(d.one_in(8) ? d.bits() : d.below(len));
  std::vector<E> table(len * static_cast<std::size_t>(table_step));
  for (auto& e : table) {
    const std::uint64_t b = d.bits();
    std::memcpy(&e, &b, sizeof(E));
  }
  const npu_utils::NdView<const I> iv(indices.data(), {n}, {index_step});
  const npu_utils::NdView<const E> tv = two_axes ? npu_utils::NdView<const E>(table.data(), {1, len}, {1, table_step})
                                                 : npu_utils::NdView<const E>(table.data(), {len}, {table_step});
  std::vector<E> want;
  const std::string o_want = outcome([&] {
    for (std::size_t i = 0; i < n; ++i) {
      const auto at = static_cast<std::uint8_t>(indices[i * static_cast<std::size_t>(index_step)]);
      if (two_axes) throw npu::Error("index out of bounds: the len is 2 but the index is 1");
      if (at >= len)
        throw npu::Error("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(at));
      want.push_back(table[at * static_cast<std::size_t>(table_step)]);
    }
  });
  std::vector<E> got;
  const std::string o_got = outcome([&] { got = npu_executor_common::kernels::table_lookup(iv, tv).view().to_vec(); });
  std::ostringstream what;
  what << "n " << n << " len " << len << " steps " << index_step << "/" << table_step << " axes " << (two_axes ? 2 : 1);
  if (o_got != o_want || !clean(o_got)) return what.str() + ": '" + o_got + "', the reference's '" + o_want + "'";
  if (o_want.empty())
    if (std::string diff = differ(bytes_of(want), bytes_of(got), sizeof(E)); !diff.empty()) return what.str() + ": " + diff;
  return "";
}

// ---- the planned calculator's code tables ----

namespace op = npu_ir::op;

// A small graph built operator by operator.
struct Net {
  npu_ir_common::TensorMap tensors;
  std::vector<npu_ir::Operator> ops;
  std::vector<TensorIndex> inputs;
  std::vector<std::string> text;

  TensorIndex empty(const TensorShape& s, const ElementType& t) {
    return tensors.push(Tensor::create(s, t, Buffer()));
  }
  TensorIndex input(const TensorShape& s, const ElementType& t) {
    inputs.push_back(empty(s, t));
    return inputs.back();
  }
  template <class O>
  void binary(TensorIndex lhs, TensorIndex rhs, TensorIndex out) {
    O o;
    o.lhs = lhs, o.rhs = rhs, o.output = out;
    ops.emplace_back("", npu_ir::OperatorOption(o));
  }
  TensorIndex constant(const TensorShape& s, const ElementType& t, std::vector<std::uint8_t> codes) {
    return tensors.push(Tensor::create(s, t, npu_ir_common::Storage::from_vec_u8(std::move(codes))));
  }
};

std::string shape_text(const TensorShape& s) {
  std::string t = s.is_labeled() ? "nchw(" : "(";
  for (std::uint64_t v : s.sizes()) t += std::to_string(v) + ",";
  return t + ")";
}

std::string code_tables_case(Draw& d) {
  Net net;
  // The root's shape: a row, two axes, or planes of channels.
  const std::size_t n = std::max<std::size_t>(1, length(d, 1300));
  TensorShape shape = sizes_of({n});
  std::uint64_t channels = 1, last = n;
  const unsigned layout = static_cast<unsigned>(d.below(3));
  if (layout == 1 && n % 2 == 0) {
    shape = sizes_of({2, n / 2});
    last = n / 2;
  } else if (layout == 2) {
    channels = d.pick<std::uint64_t>({1, 2, 3, 4, 8});
    const std::uint64_t h = d.pick<std::uint64_t>({1, 2, 5}), w = d.pick<std::uint64_t>({1, 7, 16, 31, 32, 33, 40});
    shape = npu_ir_common::LabeledShape::from_four_sizes_nchw(1, channels, h, w);
    last = w;
  }
  const auto eight_bit = [&] { return type_of(d, d.pick<ElementKind>({ElementKind::Int8, ElementKind::Uint8})); };
  const std::optional<ElementType> root_type = eight_bit();
  if (!root_type) return "";
  std::vector<TensorIndex> codes = {net.input(shape, *root_type)};
  net.text.push_back("input " + type_text(*root_type) + " " + shape_text(shape));
  const auto other_of = [&](const TensorShape& s) -> std::optional<TensorIndex> {
    const std::optional<ElementType> t = eight_bit();
    if (!t) return std::nullopt;
    const std::uint64_t count = s.volume();
    if (d.one_in(2)) {
      net.text.push_back("input " + type_text(*t) + " " + shape_text(s));
      return net.input(s, *t);
    }
    std::vector<std::uint8_t> c(count);
    for (auto& b : c) b = static_cast<std::uint8_t>(d.bits());
    net.text.push_back("constant " + type_text(*t) + " " + shape_text(s) + " " + list(c));
    return net.constant(s, *t, std::move(c));
  };
  const std::size_t steps = 1 + d.below(4);
  for (std::size_t k = 0; k < steps; ++k) {
    const TensorIndex x = codes[d.below(codes.size())];
    const std::optional<ElementType> out = eight_bit();
    if (!out) return "";
    const unsigned kind = static_cast<unsigned>(d.below(9));
    if (kind <= 4) {
      // Two-operand arithmetic: a constant of one element, one per channel, one along the last
      // axis; another operand of the same shape (a pair table); or one per channel (runs).
      std::optional<TensorIndex> y;
      if (kind == 0) y = other_of(d.one_in(2) ? sizes_of({1}) : sizes_of({}));
      else if (kind == 1 || kind == 4) {
        if (!shape.is_labeled()) continue;
        y = other_of(npu_ir_common::LabeledShape::from_four_sizes_nchw(1, channels, 1, 1));
      } else if (kind == 2) y = other_of(sizes_of({last}));
      else y = d.one_in(2) && codes.size() > 1 ? std::optional(codes[d.below(codes.size())]) : other_of(shape);
      if (!y) return "";
      const bool swap = d.one_in(3);
      const TensorIndex lhs = swap ? *y : x, rhs = swap ? x : *y;
      const TensorIndex o = net.empty(shape, *out);
      const unsigned which = static_cast<unsigned>(d.below(4));
      const char* names[] = {"Add", "Sub", "Mul", "Div"};
      net.text.push_back(std::string(names[which]) + " t" + std::to_string(lhs.value) + " t" + std::to_string(rhs.value) +
                         " -> t" + std::to_string(o.value) + " " + type_text(*out));
      switch (which) {
        case 0: net.binary<op::Add>(lhs, rhs, o); break;
        case 1: net.binary<op::Sub>(lhs, rhs, o); break;
        case 2: net.binary<op::Mul>(lhs, rhs, o); break;
        default: net.binary<op::Div>(lhs, rhs, o); break;
      }
      codes.push_back(o);
    } else if (kind == 5) {
      op::Requantize r;
      r.input = x;
      r.output = net.empty(shape, *out);
      const double lo = d.in(-400, 100) / 100.0, hi = d.in(-100, 400) / 100.0;
      r.clipping = d.one_in(3) ? npu_ir_common::Clipping{-std::numeric_limits<double>::infinity(),
                                                          std::numeric_limits<double>::infinity()}
                               : npu_ir_common::Clipping{std::min(lo, hi), std::max(lo, hi)};
      net.text.push_back("Requantize t" + std::to_string(x.value) + " -> t" + std::to_string(r.output.value) + " " +
                         type_text(*out) + " clip " + std::to_string(r.clipping.min) + ", " + std::to_string(r.clipping.max));
      net.ops.emplace_back("", npu_ir::OperatorOption(r));
      codes.push_back(r.output);
    } else if (kind == 6) {
      op::Dequantize q;
      q.input = x;
      q.output = net.empty(shape, ElementType::float32());
      net.text.push_back("Dequantize t" + std::to_string(x.value));
      net.ops.emplace_back("", npu_ir::OperatorOption(q));
    } else if (kind == 7) {
      op::Sigmoid s;
      s.input = x;
      s.output = net.empty(shape, *out);
      net.text.push_back("Sigmoid t" + std::to_string(x.value) + " -> " + type_text(*out));
      net.ops.emplace_back("", npu_ir::OperatorOption(s));
      codes.push_back(s.output);
    } else {
      op::LeakyRelu l;
      l.input = x;
      l.output = net.empty(shape, *out);
      l.alpha = d.pick<float>({0.1f, 0.0f, 1.0f, 0.01f, -0.5f});
      net.text.push_back("LeakyRelu t" + std::to_string(x.value) + " alpha " + std::to_string(l.alpha) + " -> " + type_text(*out));
      net.ops.emplace_back("", npu_ir::OperatorOption(l));
      codes.push_back(l.output);
    }
  }
  if (net.ops.empty()) return "";
  const npu_ir::Graph original(net.tensors, net.inputs, {}, net.ops);
  using npu_executor_common::calculate::graph::Calculator;
  std::optional<Calculator> planned;
  const std::string made = outcome([&] { planned.emplace(original, Calculator::Sessions::Kept); });
  std::ostringstream what;
  for (const std::string& line : net.text) what << line << "; ";
  if (!made.empty()) return what.str() + "(plan): " + made;
  npu_ir::Graph work = original;
  const std::size_t feeds = 1 + d.below(3);
  for (std::size_t f = 0; f < feeds; ++f) {
    npu_ir::Graph fresh = original;
    std::ostringstream fed;
    for (TensorIndex in : net.inputs) {
      const std::uint64_t count = original.tensor(in).shape().volume();
      // Every code in a scattered order, a narrow range, one code, or any.
      const unsigned pattern = static_cast<unsigned>(d.below(4));
      const int lo = static_cast<int>(d.below(256)), span = pattern == 1 ? 1 + static_cast<int>(d.below(12)) : 256;
      const std::uint64_t seed = d.below(256);
      std::vector<std::uint8_t> c(count);
      for (std::uint64_t i = 0; i < count; ++i)
        c[i] = pattern == 2   ? static_cast<std::uint8_t>(lo)
               : pattern == 3 ? static_cast<std::uint8_t>(d.bits())
                              : static_cast<std::uint8_t>(lo + static_cast<int>((i * 97 + seed) % static_cast<std::uint64_t>(span)));
      fed << "t" << in.value << " " << list(c) << " ";
      fresh.tensor_mut(in).set_buffer(Buffer::from_slice(std::span<const std::uint8_t>(c)));
      work.tensor_mut(in).set_buffer(Buffer::from_slice(std::span<const std::uint8_t>(c)));
    }
    const std::string plain = outcome([&] { Calculator(fresh).calculate(fresh); });
    const std::string tabled = outcome([&] { planned->calculate(work); });
    const std::string where = what.str() + "feed " + std::to_string(f) + " " + fed.str();
    if (plain != tabled || !clean(tabled)) return where + ": '" + tabled + "', the entry's '" + plain + "'";
    for (const auto& [index, tensor] : fresh.tensors()) {
      if (std::string diff = differ(tensor.buffer().as_bytes(), work.tensor(index).buffer().as_bytes()); !diff.empty())
        return where + ": tensor t" + std::to_string(index.value) + " " + diff;
    }
    const std::string reset = outcome([&] { planned->reset(work, original); });
    if (!reset.empty()) return where + "(reset): " + reset;
  }
  return "";
}

// ---- Slices of a code-table group's members ----

// An ONNX Slice's window on one axis of n elements as the importer reads it: the first index
// (the start clamped into [0, n] going forwards, [0, n - 1] backwards), the count and the step.
struct SliceAxis {
  std::uint64_t offset = 0, count = 0;
  std::int64_t step = 1;
};
SliceAxis onnx_slice_axis(std::int64_t start, std::int64_t end, std::int64_t step, std::uint64_t n) {
  const auto size = static_cast<std::int64_t>(n);
  if (start < 0) start += size;
  if (end < 0) end += size;
  SliceAxis a{0, 0, step};
  if (step > 0) {
    start = std::clamp<std::int64_t>(start, 0, size);
    end = std::clamp<std::int64_t>(end, 0, size);
    if (end > start) a.count = static_cast<std::uint64_t>((end - start - 1) / step + 1);
  } else {
    start = std::clamp<std::int64_t>(start, 0, std::max<std::int64_t>(size - 1, 0));
    end = std::clamp<std::int64_t>(end, -1, size - 1);
    if (n > 0 && start > end) a.count = static_cast<std::uint64_t>((start - end - 1) / -step + 1);
  }
  a.offset = static_cast<std::uint64_t>(start);
  return a;
}

// A start or end of an axis of n elements: its bounds and past them, counted from the end too,
// the 64-bit extremes ONNX models use for "to the end", or anything near the axis.
std::int64_t slice_bound(Draw& d, std::uint64_t n) {
  const auto size = static_cast<std::int64_t>(n);
  if (d.edge())
    return d.pick<std::int64_t>({0, 1, -1, size - 1, size, size + 1, -size, -size - 1, 2, -2,
                                 std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()});
  return d.in(-size - 2, size + 2);
}

// A step: backwards one time in four (the entry's), past the axis sometimes (INT64_MAX takes one
// element).
std::int64_t slice_step(Draw& d) {
  const std::int64_t s = d.edge() ? d.pick<std::int64_t>({1, 1, 2, 3, 5, 7, 16, 33, std::numeric_limits<std::int64_t>::max()})
                                  : d.in(1, 4);
  return d.one_in(4) ? -s : s;
}

// The elements of `in` (of `sizes`, `width` bytes each) that the window of each axis takes, in
// order: the plain index walk.
std::vector<std::uint8_t> slice_reference(std::span<const std::uint8_t> in, const std::vector<std::uint64_t>& sizes,
                                          const std::vector<SliceAxis>& axes, std::size_t width) {
  const std::size_t rank = sizes.size();
  std::uint64_t count = 1;
  for (const SliceAxis& a : axes) count *= a.count;
  std::vector<std::uint8_t> out;
  if (count == 0) return out;
  std::vector<std::uint64_t> k(rank, 0);
  for (std::uint64_t e = 0; e < count; ++e) {
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < rank; ++i)
      at = at * sizes[i] + static_cast<std::uint64_t>(static_cast<std::int64_t>(axes[i].offset) +
                                                        static_cast<std::int64_t>(k[i]) * axes[i].step);
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at * width),
               in.begin() + static_cast<std::ptrdiff_t>((at + 1) * width));
    for (std::size_t i = rank; i-- > 0;) {
      if (++k[i] < axes[i].count) break;
      k[i] = 0;
    }
  }
  return out;
}

GroupSliceReach group_slice_reach_;

// outcome() with every layer of a report, outermost first: a run must fail with the same cause.
template <class F>
std::string report_of(F&& f, std::optional<std::uint64_t>* failed = nullptr) {
  try {
    f();
  } catch (const npu_utils::ErrorReport& e) {
    if (const auto* at = e.find<npu_executor_common::calculate::graph::OperatorFailure>(); at && failed)
      *failed = at->index.value;
    std::string text = "error: ";
    for (std::size_t i = 0; i < e.chain().size(); ++i) text += (i ? " / " : "") + e.chain()[i];
    return text;
  } catch (...) {
    return outcome([] { throw; });
  }
  return "";
}

// An element-wise ONNX model of one node over x of the rank (dimensions named): what the planned
// run takes its table from by calling the library.
std::vector<std::uint8_t> one_node_model(const std::string& op, std::size_t rank) {
  namespace ox = npu_ir::testing;
  std::vector<ox::Dim> dims;
  for (std::size_t i = 0; i < rank; ++i) dims.emplace_back("d" + std::to_string(i));
  return ox::model({.nodes = {ox::node(op, {"x"}, {"y"})},
                    .inputs = {ox::vi("x", ox::kFloat, dims)},
                    .outputs = {ox::vi("y", ox::kFloat, dims)},
                    .opset = 15})
      .encode_to_vec();
}

// A group of element-wise steps on one root's codes, as block models have (a sigmoid, a tanh, a
// hard swish as Add, Requantize, Mul and Div, products by a constant of one value or one per
// channel, a batch normalization, a library call between a Dequantize and a Quantize), and Slices
// of its members over any window ONNX allows: forward and backward steps, steps past the axis,
// starts and ends past either bound, channels-first and last axes, empty results. The planned run
// must give the plain run's bytes and error text, and each Slice the plain index walk's elements
// of what the plain run gave its member.
std::string group_slices_case(Draw& d) {
  Net net;
  const auto sane = [&](bool is_signed) {
    const double lo = -static_cast<double>(1 + d.below(800)) / 100.0, hi = static_cast<double>(1 + d.below(800)) / 100.0;
    return is_signed ? ElementType::int8_from_range(lo, hi) : ElementType::uint8_from_range(lo, hi);
  };
  // Mostly ordinary scales: the code tables family covers the types' edges.
  const auto eight_bit = [&]() -> std::optional<ElementType> {
    const bool is_signed = d.one_in(2);
    if (d.one_in(8)) return type_of(d, is_signed ? ElementKind::Int8 : ElementKind::Uint8);
    return sane(is_signed);
  };
  // The root: planes of channels (channels first), or rows whose last axis a constant makes the
  // channels (channels last), each axis from one to past a vector's width.
  TensorShape shape;
  std::uint64_t channels = 1;
  const auto axis_size = [&] {
    return d.edge() ? d.pick<std::uint64_t>({1, 1, 2, 3, 5, 16, 31, 32, 33, 40, 64, 65}) : 1 + d.below(24);
  };
  if (d.one_in(2)) {
    channels = d.pick<std::uint64_t>({1, 2, 3, 4, 8, 16});
    const std::uint64_t n = d.one_in(4) ? 2 : 1, h = d.pick<std::uint64_t>({1, 2, 3, 5}), w = axis_size();
    shape = npu_ir_common::LabeledShape::from_four_sizes_nchw(n, channels, h, d.one_in(32) ? 0 : w);
  } else {
    std::vector<std::uint64_t> s(1 + d.below(4));
    for (std::uint64_t& x : s) x = d.one_in(48) ? 0 : axis_size();
    while (count_of(s) > 4096) *std::max_element(s.begin(), s.end()) /= 2;
    shape = sizes_of(s);
  }
  const std::vector<std::uint64_t> dims = shape.sizes();
  const std::optional<ElementType> root_type = eight_bit();
  if (!root_type) return "";
  std::vector<TensorIndex> members = {net.input(shape, *root_type)};
  net.text.push_back("input " + type_text(*root_type) + " " + shape_text(shape));
  const auto name = [](TensorIndex t) { return "t" + std::to_string(t.value); };
  const auto unary = [&](auto o, TensorIndex x, const ElementType& out, const std::string& what) {
    o.input = x;
    o.output = net.empty(shape, out);
    net.text.push_back(what + " " + name(x) + " -> " + name(o.output) + " " + type_text(out));
    net.ops.emplace_back("", npu_ir::OperatorOption(o));
    return o.output;
  };
  const auto with_constant = [&](unsigned which, TensorIndex x, TensorIndex c, const ElementType& out, bool first) {
    const TensorIndex o = net.empty(shape, out);
    const TensorIndex lhs = first ? c : x, rhs = first ? x : c;
    static const char* const kNames[] = {"Add", "Sub", "Mul", "Div"};
    net.text.push_back(std::string(kNames[which]) + " " + name(lhs) + " " + name(rhs) + " -> " + name(o) + " " + type_text(out));
    switch (which) {
      case 0: net.binary<op::Add>(lhs, rhs, o); break;
      case 1: net.binary<op::Sub>(lhs, rhs, o); break;
      case 2: net.binary<op::Mul>(lhs, rhs, o); break;
      default: net.binary<op::Div>(lhs, rhs, o); break;
    }
    return o;
  };
  const auto constant = [&](const TensorShape& s, const ElementType& t) {
    std::vector<std::uint8_t> c(s.volume());
    for (auto& b : c) b = static_cast<std::uint8_t>(d.bits());
    const TensorIndex i = net.constant(s, t, c);
    net.text.push_back("constant " + name(i) + " " + type_text(t) + " " + shape_text(s) + " " + list(c));
    return i;
  };
  std::vector<TensorIndex> floats;  // Dequantized members: Slices read them, no 8-bit step does
  const std::size_t steps = 1 + d.below(4);
  for (std::size_t k = 0; k < steps; ++k) {
    // The last member most often: a chain, as models have.
    const TensorIndex x = d.one_in(3) ? members[d.below(members.size())] : members.back();
    // Mostly of the operand's kind: the entry refuses some steps between the kinds.
    const std::optional<ElementType> out =
        d.one_in(6) ? eight_bit() : std::optional(sane(net.tensors.try_get(x).element_type().kind() == ElementKind::Int8));
    if (!out) return "";
    switch (d.below(10)) {
      case 0: members.push_back(unary(op::Sigmoid{}, x, *out, "Sigmoid")); break;
      case 1: members.push_back(unary(op::Tanh{}, x, *out, "Tanh")); break;
      case 2: {
        op::Requantize r;
        const double lo = static_cast<double>(d.in(-400, 100)) / 100.0, hi = static_cast<double>(d.in(-100, 400)) / 100.0;
        r.clipping = d.one_in(3) ? npu_ir_common::Clipping{-std::numeric_limits<double>::infinity(),
                                                           std::numeric_limits<double>::infinity()}
                                 : npu_ir_common::Clipping{std::min(lo, hi), std::max(lo, hi)};
        members.push_back(unary(r, x, *out, "Requantize clip " + std::to_string(r.clipping.min) + ", " +
                                                std::to_string(r.clipping.max)));
        break;
      }
      case 3: {
        op::LeakyRelu l;
        l.alpha = d.pick<double>({0.1, 0.0, 1.0, 0.01, -0.5});
        members.push_back(unary(l, x, *out, "LeakyRelu " + std::to_string(l.alpha)));
        break;
      }
      case 4: {
        // By a constant of one value, or of one per channel: along axis 1 of planes, along the
        // last axis of rows, or along any one axis.
        // Mostly of the operand's kind: the entry refuses most mixed pairs.
        const std::optional<ElementType> ct =
            d.one_in(6) ? eight_bit() : std::optional(sane(net.tensors.try_get(x).element_type().kind() == ElementKind::Int8));
        if (!ct) return "";
        TensorShape cs = sizes_of({});
        if (shape.is_labeled() && !d.one_in(4)) {
          cs = npu_ir_common::LabeledShape::from_four_sizes_nchw(1, channels, 1, 1);
        } else if (!shape.is_labeled() && !dims.empty() && !d.one_in(4)) {
          std::vector<std::uint64_t> s = dims;
          const std::size_t along = d.one_in(2) ? dims.size() - 1 : d.below(dims.size());
          for (std::size_t i = 0; i < s.size(); ++i)
            if (i != along) s[i] = 1;
          if (d.one_in(2) && along + 1 == s.size()) s = {dims.back()};
          cs = sizes_of(s);
        } else if (d.one_in(2)) {
          cs = shape.is_labeled() ? npu_ir_common::LabeledShape::from_four_sizes_nchw(1, 1, 1, 1) : sizes_of({1});
        }
        members.push_back(with_constant(static_cast<unsigned>(d.below(4)), x, constant(cs, *ct), *out, d.one_in(4)));
        break;
      }
      case 5: {
        // x · relu6(x + 3) / 6: the sum, its clip, the product of two members, the quotient.
        const TensorShape one = shape.is_labeled() ? npu_ir_common::LabeledShape::from_four_sizes_nchw(1, 1, 1, 1) : sizes_of({});
        // Of the operand's kind throughout, as a quantized model has it.
        const bool is_signed = net.tensors.try_get(x).element_type().kind() == ElementKind::Int8;
        const auto range = [&](double lo, double hi) {
          return is_signed ? ElementType::int8_from_range(lo, hi) : ElementType::uint8_from_range(lo, hi);
        };
        const TensorIndex three = net.constant(one, range(0, 3), {static_cast<std::uint8_t>(is_signed ? 127 : 255)});
        const TensorIndex six = net.constant(one, range(0, 6), {static_cast<std::uint8_t>(is_signed ? 127 : 255)});
        const TensorIndex a = with_constant(0, x, three, range(-1, 8), false);
        op::Requantize r;
        r.clipping = {0, 6};
        const TensorIndex clipped = unary(r, a, range(0, 6), "Requantize clip 0, 6");
        const TensorIndex m = net.empty(shape, range(-3, 30));
        net.binary<op::Mul>(x, clipped, m);
        net.text.push_back("Mul " + name(x) + " " + name(clipped) + " -> " + name(m));
        members.insert(members.end(), {a, clipped, m, with_constant(3, m, six, *out, false)});
        break;
      }
      case 6: {
        if (!shape.is_labeled()) continue;
        op::BatchNormalization o;
        o.input = x;
        const auto params = [&](double base) {
          std::vector<double> scales, values;
          for (std::uint64_t c = 0; c < channels; ++c) {
            scales.push_back(0.01 * static_cast<double>(c + 1));
            values.push_back(base + 0.3 * static_cast<double>(d.below(8)) - 0.5);
          }
          Tensor t = Tensor::create(npu_ir_common::LabeledShape::from_single_dim(channels),
                                    ElementType::new_int8_per_axis(scales, npu_ir_common::AxisIndex(0)), Buffer());
          t.set_f64_array(npu_utils::NdArray<double>::from_vec(t.shape().sizes(), values));
          return net.tensors.push(std::move(t));
        };
        o.scale = params(1.0), o.bias = params(0.2), o.mean = params(0.1), o.var = params(1.5);
        o.epsilon = 1e-5f;
        o.output = net.empty(shape, *out);
        net.text.push_back("BatchNormalization " + name(x) + " -> " + name(o.output) + " " + type_text(*out));
        net.ops.emplace_back("", npu_ir::OperatorOption(o));
        members.push_back(o.output);
        break;
      }
      case 7: floats.push_back(unary(op::Dequantize{}, x, ElementType::float32(), "Dequantize")); break;
      default: {
        // A library call between a Dequantize and a Quantize: a hard swish (the native loop), or
        // a sigmoid or tanh, which the plan probes at every place.
        const char* kind = d.pick({"HardSwish", "HardSigmoid", "Sigmoid", "Tanh"});
        const TensorIndex f = unary(op::Dequantize{}, x, ElementType::float32(), "Dequantize");
        const std::vector<std::uint8_t> model = one_node_model(kind, dims.size());
        op::OnnxRuntime o;
        o.inputs = {f};
        o.outputs = {net.empty(shape, ElementType::float32())};
        o.model = net.constant(sizes_of({model.size()}), ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo::boundless()),
                               model);
        net.ops.emplace_back("", npu_ir::OperatorOption(o));
        net.text.push_back(std::string("OnnxRuntime ") + kind + " " + name(f) + " -> " + name(o.outputs[0]));
        floats.push_back(o.outputs[0]);
        members.push_back(unary(op::Quantize{}, o.outputs[0], *out, "Quantize"));
        break;
      }
    }
  }
  // The Slices: of any member, each axis in the window or whole.
  struct Sliced {
    TensorIndex input, output;
    std::vector<SliceAxis> axes;
    bool consistent = true;  // the output's sizes are the window's
    std::size_t op = 0;      // its position among the operators
  };
  std::vector<Sliced> slices;
  const std::size_t count = 1 + d.below(3);
  for (std::size_t s = 0; s < count; ++s) {
    const bool of_floats = !floats.empty() && d.one_in(4);
    // A member past the root most often (a Slice of the root reads the graph's input: the entry's).
    const std::size_t from = members.size() > 1 && !d.one_in(6) ? 1 : 0;
    const TensorIndex in = of_floats ? floats[d.below(floats.size())] : members[from + d.below(members.size() - from)];
    Sliced sl{in, {}, {}};
    std::vector<std::uint64_t> out_sizes;
    std::vector<std::int64_t> ir_steps;
    std::vector<std::uint64_t> offsets;
    std::ostringstream what;
    what << "Slice " << name(in);
    for (std::size_t i = 0; i < dims.size(); ++i) {
      SliceAxis a{0, dims[i], 1};
      if (d.one_in(2)) {
        const std::int64_t step = slice_step(d);
        std::int64_t start = slice_bound(d, dims[i]), end = slice_bound(d, dims[i]);
        // A window that holds elements most often.
        if (dims[i] > 0 && !d.one_in(4)) {
          const std::int64_t n = static_cast<std::int64_t>(dims[i]);
          start = d.in(0, n - 1);
          // Going backwards, past index 0 is an end below -n (-1 counts from the end).
          end = step > 0 ? d.in(start + 1, n) : d.in(-1, start - 1);
          if (end == -1) end = d.one_in(2) ? -n - 1 : std::numeric_limits<std::int64_t>::min();
          if (d.one_in(4)) end = step > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
          if (d.one_in(4)) start -= n;  // the same start counted from the end
        }
        a = onnx_slice_axis(start, end, step, dims[i]);
        what << " axis " << i << " [" << start << ":" << end << ":" << step << "]";
      }
      sl.axes.push_back(a);
      out_sizes.push_back(a.count);
      offsets.push_back(a.offset);
      ir_steps.push_back(a.step);
    }
    // Rarely sizes past the window (no model gives them; a stored program could): refused alike.
    if (!dims.empty() && d.one_in(16)) {
      out_sizes[d.below(dims.size())] += 1;
      sl.consistent = false;
      what << " (an element past the window)";
    }
    const TensorShape out_shape = shape.is_labeled()
                                      ? npu_ir_common::LabeledShape::from_four_sizes_nchw(out_sizes[0], out_sizes[1],
                                                                                          out_sizes[2], out_sizes[3])
                                      : sizes_of(out_sizes);
    op::Slice o;
    o.input = in;
    o.output = net.empty(out_shape, net.tensors.try_get(in).element_type());
    o.offset = offsets;
    o.steps = ir_steps;
    sl.op = net.ops.size();
    net.ops.emplace_back("", npu_ir::OperatorOption(o));
    sl.output = o.output;
    what << " -> " << name(o.output) << " " << shape_text(out_shape);
    net.text.push_back(what.str());
    slices.push_back(std::move(sl));
  }
  // The graph gives out the Slices (and sometimes a member); a run keeps them alone, or all.
  std::vector<TensorIndex> outputs;
  for (const Sliced& s : slices) outputs.push_back(s.output);
  if (d.one_in(4)) outputs.push_back(members[d.below(members.size())]);
  const bool everything = d.one_in(3);
  std::ostringstream what;
  for (const std::string& line : net.text) what << line << "; ";
  what << (everything ? "keeping every tensor; " : "keeping the outputs; ");
  const npu_ir::Graph original(net.tensors, net.inputs, outputs, net.ops);
  using npu_executor_common::calculate::graph::Calculator;
  using npu_executor_common::calculate::graph::Kept;
  std::optional<Calculator> planned;
  const std::string made = outcome([&] { planned.emplace(original, Calculator::Sessions::Kept); });
  if (!made.empty()) return what.str() + "(plan): " + made;
  // The Slices looked up from a member's table in a run.
  struct Looked final : npu_executor_common::calculate::graph::Observer {
    std::vector<std::uint64_t> ops;
    bool reads_tensors() const override { return false; }
    void looked_up(npu_ir::OperatorIndex i) override { ops.push_back(i.value); }
    void computed(npu_ir::OperatorIndex, const npu_ir::Graph&, double) override {}
  };
  npu_ir::Graph work = original;
  const std::size_t feeds = 1 + d.below(2);
  for (std::size_t f = 0; f < feeds; ++f) {
    npu_ir::Graph fresh = original;
    const std::uint64_t n = original.tensor(net.inputs[0]).shape().volume();
    std::vector<std::uint8_t> c(n);
    const std::uint64_t seed = d.below(256);
    const bool every = d.one_in(2);
    for (std::uint64_t i = 0; i < n; ++i) c[i] = every ? static_cast<std::uint8_t>((i * 97 + seed) % 256) : static_cast<std::uint8_t>(d.bits());
    fresh.tensor_mut(net.inputs[0]).set_buffer(Buffer::from_slice(std::span<const std::uint8_t>(c)));
    work.tensor_mut(net.inputs[0]).set_buffer(Buffer::from_slice(std::span<const std::uint8_t>(c)));
    const std::string where = what.str() + "feed " + std::to_string(f) + " " + list(c);
    std::optional<std::uint64_t> failed;
    const std::string plain = report_of([&] { Calculator(fresh).calculate(fresh); }, &failed);
    // Every window drawn is one an ONNX model may give (unless marked): the entry computes it.
    for (const Sliced& sl : slices)
      if (sl.consistent && failed == sl.op) return what.str() + "feed " + std::to_string(f) + ": the entry refuses the Slice: " + plain;
    Looked looked;
    const std::string tabled =
        report_of([&] { planned->calculate(work, looked, everything ? Kept::everything() : Kept::outputs_and()); });
    if (plain != tabled || !clean(tabled)) return where + ": '" + tabled + "', the entry's '" + plain + "'";
    for (const auto& [index, tensor] : fresh.tensors()) {
      const Tensor& got = work.tensor(index);
      if (!got.has_data() && !everything && std::find(outputs.begin(), outputs.end(), index) == outputs.end()) continue;
      if (std::string diff = differ(tensor.buffer().as_bytes(), got.buffer().as_bytes()); !diff.empty())
        return where + ": tensor " + name(index) + " " + diff;
    }
    for (std::size_t s = 0; s < slices.size() && plain.empty(); ++s) {
      const Sliced& sl = slices[s];
      if (!sl.consistent) continue;
      const Tensor& in = fresh.tensor(sl.input);
      const std::vector<std::uint8_t> want =
          slice_reference(in.buffer().as_bytes(), dims, sl.axes, in.element_type().size());
      if (std::string diff = differ(want, fresh.tensor(sl.output).buffer().as_bytes()); !diff.empty())
        return where + ": the Slice into " + name(sl.output) + " against the index walk: " + diff;
    }
    ++group_slice_reach_.runs;
    group_slice_reach_.slices += slices.size();
    for (std::size_t p = 0; p < net.ops.size(); ++p)
      if (net.ops[p].option.is(npu_ir::OperatorKind::Slice) &&
          std::find(looked.ops.begin(), looked.ops.end(), p) != looked.ops.end())
        ++group_slice_reach_.looked_up;
    const std::string reset = outcome([&] { planned->reset(work, original); });
    if (!reset.empty()) return where + "(reset): " + reset;
  }
  return "";
}


// ---- a planned run's 8-bit convolution steps ----

ConvStepReach conv_step_reach_;

// A planned run's 8-bit Conv2d steps against the plain run: chains and branches of two or three
// convolutions of one code kind, either pointwise over a few positions laid out position by
// position (a run computes them from the engine plan it holds per step; rarely a wider window over
// as many positions, which no model gives) or over planes of channels (3 x 3 windows at dilations 1
// to 3, padded, strided, and pointwise ones, over channels in 64s too), with Reshapes whose results
// nothing, a convolution or the graph's outputs read, and outputs in the middle. Every output's
// bytes and shape and every layer of a failure agree with the plain run's, run after run (reset
// between), with an observer that only counts, keeping every tensor, and over a variant graph
// whose types, filter or bias differ from those the held plans were found for.
std::string conv_steps_case(Draw& d) {
  Net net;
  const ElementKind kind = d.one_in(2) ? ElementKind::Int8 : ElementKind::Uint8;
  const auto type = [](ElementKind k, std::int32_t zp, double scale) {
    return k == ElementKind::Int8 ? ElementType::new_int8(zp, scale) : ElementType::new_uint8(zp, scale);
  };
  // Zero points about the codes' middle, or at their ends.
  const auto zero_point = [&](ElementKind k) {
    const std::int32_t lo = k == ElementKind::Int8 ? -128 : 0;
    return lo + static_cast<std::int32_t>(d.edge() ? d.pick<std::int64_t>({128, 0, 255, 127}) : d.in(96, 160));
  };
  const auto codes = [&](std::uint64_t n) {
    std::vector<std::uint8_t> c(n);
    for (std::uint8_t& b : c) b = static_cast<std::uint8_t>(d.bits());
    return c;
  };
  const auto channels = [&](std::uint64_t lo, std::uint64_t hi) {
    if (d.edge()) {
      std::vector<std::uint64_t> picks;
      for (std::uint64_t c : {4, 8, 16, 17, 31, 32, 48, 63, 64, 65, 96, 127, 128, 129, 192})
        if (c >= lo && c <= hi) picks.push_back(c);
      return picks[d.below(picks.size())];
    }
    return static_cast<std::uint64_t>(d.in(static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)));
  };
  const auto labeled = [](bool first, std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w) {
    return first ? TensorShape(npu_ir_common::LabeledShape::from_four_sizes_nchw(n, c, h, w))
                 : TensorShape::from_four_sizes(n, h, w, c);
  };
  const bool few = d.one_in(2);
  std::uint64_t n = 1, h = 1, w = 1, c = 0;
  bool first = true;
  std::ostringstream what;
  if (few) {
    // Positions side by side along one axis (channels last), or one position channels first.
    const std::uint64_t p = d.one_in(10) ? static_cast<std::uint64_t>(d.in(65, 80))
                            : d.edge()   ? d.pick<std::uint64_t>({1, 2, 15, 16, 17, 63, 64})
                                         : static_cast<std::uint64_t>(d.in(1, 64));
    const unsigned along = static_cast<unsigned>(d.below(3));
    (along == 0 ? n : along == 1 ? h : w) = p;
    first = p == 1 && d.one_in(2);
    c = channels(16, 192);
    what << "few positions, ";
  } else {
    h = static_cast<std::uint64_t>(d.in(3, 14)), w = static_cast<std::uint64_t>(d.in(3, 14));
    first = !d.one_in(8);
    c = channels(4, 96);
  }
  const double in_scale = d.pick<double>({0.05, 0.02, 0.1, 0.0078125});
  const ElementType in_type = type(kind, zero_point(kind), in_scale);
  std::vector<TensorIndex> sources = {net.input(labeled(first, n, c, h, w), in_type)};
  const auto name = [](TensorIndex t) { return "t" + std::to_string(t.value); };
  const auto type_of = [](const ElementType& t) {
    return t.is_per_tensor_quantized() ? type_text(t) : type_text(t) + " per channel";
  };
  what << "input " << name(sources[0]) << " " << type_text(in_type) << " " << shape_text(net.tensors.try_get(sources[0]).shape())
       << "; ";
  std::vector<TensorIndex> reshaped;
  std::vector<std::size_t> conv_ops;
  const std::size_t steps = 2 + d.below(2);
  for (std::size_t k = 0; k < steps; ++k) {
    // Mostly the last result (a chain), else an earlier one (a branch).
    const TensorIndex x = d.one_in(3) ? sources[d.below(sources.size())] : sources.back();
    // Copies: the map grows below.
    const TensorShape xs = net.tensors.try_get(x).shape();
    const std::uint64_t xn = xs.batch(), xc = xs.channel(), xh = xs.height(), xw = xs.width();
    const double xscale = net.tensors.try_get(x).element_type().scale();
    std::uint64_t kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1;
    npu_ir_common::Padding pad;
    bool consistent = true;
    if (few) {
      // Rarely a window over as many positions as it reads: shapes no model gives, which both runs
      // treat alike.
      if (d.one_in(16)) {
        kh = d.pick<std::uint64_t>({1, 3}), kw = 3;
        consistent = false;
      }
    } else if (k == 0 || d.one_in(2)) {
      // The first a 3 x 3 window (where it fits): what a result laid out channels last comes from.
      kh = kw = 3;
      dh = static_cast<std::uint64_t>(d.in(1, 3)), dw = d.one_in(3) ? static_cast<std::uint64_t>(d.in(1, 3)) : dh;
      sh = static_cast<std::uint64_t>(d.in(1, 2)), sw = d.one_in(3) ? static_cast<std::uint64_t>(d.in(1, 2)) : sh;
      if (!d.one_in(3)) {
        pad.top = d.below(dh + 1), pad.left = d.below(dw + 1);
        pad.bottom = d.one_in(2) ? pad.top : d.below(dh + 1), pad.right = d.one_in(2) ? pad.left : d.below(dw + 1);
      }
      // A window past the padded plane: pointwise instead.
      if (xh + pad.top + pad.bottom < dh * 2 + 1 || xw + pad.left + pad.right < dw * 2 + 1) {
        kh = kw = dh = dw = 1;
        pad = {};
      }
    } else if (d.one_in(8)) {
      sh = sw = 2;
    }
    // Channels in 64s often: a pointwise reader over them reads a channels-last input as it lies.
    const std::uint64_t co = d.one_in(few || k > 0 ? 4 : 2) ? (few ? d.pick<std::uint64_t>({64, 128, 192}) : 64)
                             : few       ? channels(16, 192)
                                         : channels(4, 96);
    const std::uint64_t oh = consistent ? (xh + pad.top + pad.bottom - dh * (kh - 1) - 1) / sh + 1 : xh;
    const std::uint64_t ow = consistent ? (xw + pad.left + pad.right - dw * (kw - 1) - 1) / sw + 1 : xw;
    const ElementKind out_kind = d.one_in(24) ? (kind == ElementKind::Int8 ? ElementKind::Uint8 : ElementKind::Int8) : kind;
    // The filter per tensor or per output channel, its zero point 0 (Int8) or the middle mostly.
    const std::uint64_t taps = kh * kw * xc;
    const double w_scale = d.pick<double>({0.01, 0.004, 0.02});
    const auto filter_zero = [&] {
      if (d.one_in(3)) return zero_point(kind);
      return kind == ElementKind::Int8 ? 0 : 128;
    };
    ElementType filter_type = type(kind, filter_zero(), w_scale);
    if (d.one_in(3)) {
      npu_ir_common::QuantizationInfo info;
      for (std::uint64_t o = 0; o < co; ++o) {
        // One draw a statement: the same case whatever order a compiler gives arguments.
        const double scale = w_scale * (1.0 + static_cast<double>(d.below(8)) / 8);
        info.quantization_parameters.push_back(
            npu_ir_common::QuantizationParameter::from_scale_and_zero_point(kind, scale, filter_zero()));
      }
      info.axes = {npu_ir_common::AxisIndex(0)};
      filter_type = ElementType(kind, info);
    }
    const TensorIndex f = net.constant(TensorShape::from_four_sizes(co, kh, kw, xc), filter_type, codes(co * taps));
    std::vector<std::int32_t> bias(co);
    for (std::int32_t& b : bias)
      b = d.one_in(16) ? static_cast<std::int32_t>(d.in(-(1 << 24), 1 << 24)) : static_cast<std::int32_t>(d.in(-3000, 3000));
    std::vector<std::uint8_t> bias_bytes(co * 4);
    std::memcpy(bias_bytes.data(), bias.data(), bias_bytes.size());
    const TensorIndex b = net.constant(TensorShape(npu_ir_common::LabeledShape::from_single_dim(co)),
                                       ElementType::new_int32(xscale * w_scale), std::move(bias_bytes));
    // Scales that spread the sums over the codes (or rarely saturate them or leave them at the zero point).
    double spread = d.pick<double>({100, 40, 300});
    if (d.one_in(12)) spread *= d.pick<double>({1e-3, 1e3});
    const double out_scale = xscale * w_scale * std::sqrt(static_cast<double>(taps)) * spread;
    const ElementType out_type = type(out_kind, zero_point(out_kind), out_scale);
    const bool out_first = xs.is_nchw() ? !d.one_in(16) : d.one_in(16);
    const TensorIndex y = net.empty(labeled(out_first, xn, co, oh, ow), out_type);
    op::Conv2d conv;
    conv.input = x, conv.filter = f, conv.bias = b, conv.output = y;
    conv.padding = pad;
    conv.stride = {sh, sw};
    conv.dilation = {dh, dw};
    conv.groups = 1;
    conv.clipping = npu_ir_common::unbounded_clip_range();
    if (d.one_in(4)) {
      // A ReLU's clip, or one within the codes' range.
      const double lo = d.one_in(2) ? 0.0 : -out_scale * static_cast<double>(d.in(1, 100));
      conv.clipping = {lo, d.one_in(2) ? std::numeric_limits<double>::infinity() : out_scale * static_cast<double>(d.in(1, 100))};
    }
    what << "Conv2d " << name(x) << " " << kh << "x" << kw << " dil " << dh << "," << dw << " stride " << sh << "," << sw
         << " pad " << pad.top << "," << pad.left << "," << pad.bottom << "," << pad.right << " filter " << type_of(filter_type)
         << " -> " << name(y) << " " << type_text(out_type) << " " << shape_text(net.tensors.try_get(y).shape()) << " clip "
         << conv.clipping.min << "," << conv.clipping.max << "; ";
    conv_ops.push_back(net.ops.size());
    net.ops.emplace_back("", npu_ir::OperatorOption(conv));
    sources.push_back(y);
    // A Reshape of the result: to one row (read by nothing or given out), or to its own shape for a
    // later convolution.
    const unsigned r = static_cast<unsigned>(d.below(6));
    if (r == 1 || r == 2) {
      const TensorShape ys = net.tensors.try_get(y).shape();
      const TensorShape to = r == 1 ? sizes_of({ys.volume()}) : ys;
      const TensorIndex z = net.empty(to, out_type);
      net.ops.emplace_back("", npu_ir::OperatorOption(op::Reshape{y, z}));
      what << "Reshape " << name(y) << " -> " << name(z) << " " << shape_text(to) << "; ";
      if (r == 1) reshaped.push_back(z);
      else sources.push_back(z);
    }
  }
  std::vector<TensorIndex> outputs = {sources.back()};
  if (d.one_in(4)) outputs.push_back(sources[1 + d.below(sources.size() - 1)]);
  for (TensorIndex z : reshaped)
    if (d.one_in(3)) outputs.push_back(z);
  std::sort(outputs.begin(), outputs.end(), [](TensorIndex a, TensorIndex b) { return a.value < b.value; });
  outputs.erase(std::unique(outputs.begin(), outputs.end()), outputs.end());
  what << "outputs";
  for (TensorIndex t : outputs) what << " " << name(t);
  what << "; ";
  const npu_ir::Graph original(net.tensors, net.inputs, outputs, net.ops);
  using npu_executor_common::calculate::graph::Calculator;
  using npu_executor_common::calculate::graph::Kept;
  std::optional<Calculator> planned;
  const std::string made = outcome([&] { planned.emplace(original, Calculator::Sessions::Kept); });
  if (!made.empty()) return what.str() + "(plan): " + made;
  const std::vector<npu_ir::OperatorIndex> products = planned->few_positions_products();
  const std::vector<TensorIndex> laid = planned->channels_last();
  conv_step_reach_.graphs += 1;
  conv_step_reach_.convolutions += conv_ops.size();
  conv_step_reach_.products += products.size();
  conv_step_reach_.channels_last += laid.size();
  conv_step_reach_.unread_forwards += planned->unread_forwards().size();
  for (TensorIndex t : laid)
    for (std::size_t k : conv_ops) {
      const auto& conv = *net.ops[k].option.get_if<op::Conv2d>();
      if (conv.input == t && npu_executor_common::kernels::pointwise_reads_channels_last(net.tensors.try_get(conv.filter)))
        ++conv_step_reach_.pointwise_channels_last;
    }
  // An observer that only counts: the run may lay results out and leave steps out as without one.
  struct Counting final : npu_executor_common::calculate::graph::Observer {
    std::uint64_t computed_ = 0;
    bool reads_tensors() const override { return false; }
    void computed(npu_ir::OperatorIndex, const npu_ir::Graph&, double) override { ++computed_; }
  };
  // One planned run of `g` (the graph the calculator was made for, or a variant) fed `x` against
  // the plain run of the same.
  const auto compare = [&](const npu_ir::Graph& g, npu_ir::Graph& work, const std::vector<std::uint8_t>& x,
                           unsigned how, const std::string& where) -> std::string {
    npu_ir::Graph fresh = g;
    fresh.tensor_mut(net.inputs[0]).set_buffer(Buffer::from_slice(std::span<const std::uint8_t>(x)));
    work.tensor_mut(net.inputs[0]).set_buffer(Buffer::from_slice(std::span<const std::uint8_t>(x)));
    const std::string plain = report_of([&] { Calculator(fresh).calculate(fresh); });
    Counting counting;
    const std::string got = report_of([&] {
      if (how == 0) planned->calculate(work, Kept::outputs_and());
      else if (how == 1) planned->calculate(work, counting, Kept::outputs_and());
      else planned->calculate(work, Kept::everything());
    });
    static const char* const kHow[] = {"outputs", "outputs, counted", "everything"};
    const std::string at = what.str() + where + " (" + kHow[how] + ")";
    if (plain != got || !clean(got)) return at + ": '" + got + "', the entry's '" + plain + "'";
    if (plain.empty()) {
      ++conv_step_reach_.runs;
      if (how == 1 && counting.computed_ != g.operators().size())
        return at + ": the observer met " + std::to_string(counting.computed_) + " steps";
      for (const auto& [index, tensor] : fresh.tensors()) {
        const bool output = std::find(outputs.begin(), outputs.end(), index) != outputs.end();
        if (how != 2 && !output) continue;
        const Tensor& t = work.tensor(index);
        if (!(t.shape() == tensor.shape())) return at + ": " + name(index) + " of shape " + shape_text(t.shape());
        if (std::string diff = differ(tensor.buffer().as_bytes(), t.buffer().as_bytes()); !diff.empty())
          return at + ": " + name(index) + " " + diff;
      }
    }
    const std::string reset = outcome([&] { planned->reset(work, g); });
    if (!reset.empty()) return at + " (reset): " + reset;
    return "";
  };
  const std::uint64_t volume = original.tensor(net.inputs[0]).shape().volume();
  const auto feed = [&] {
    std::vector<std::uint8_t> x(volume);
    const std::uint64_t seed = d.below(256);
    const unsigned pattern = static_cast<unsigned>(d.below(3));
    for (std::uint64_t i = 0; i < volume; ++i)
      x[i] = pattern == 0 ? static_cast<std::uint8_t>(d.bits())
             : pattern == 1 ? static_cast<std::uint8_t>((i * 97 + seed) % 256)
                            : static_cast<std::uint8_t>(seed);
    return x;
  };
  npu_ir::Graph work = original;
  const std::vector<std::uint8_t> x = feed();
  for (unsigned how : {0u, 0u, 1u})
    if (std::string found = compare(original, work, x, how, "feed 0"); !found.empty()) return found;
  if (d.one_in(3))
    if (std::string found = compare(original, work, feed(), 2, "feed 1"); !found.empty()) return found;
  // A variant that differs in one tensor of one convolution: its held plan (if any) steps aside,
  // the entry computes it; the graph's own runs take the held plans again after.
  npu_ir::Graph variant = original;
  const std::size_t k = d.below(conv_ops.size());
  const auto& conv = *net.ops[conv_ops[k]].option.get_if<op::Conv2d>();
  const unsigned change = static_cast<unsigned>(d.below(5));
  const auto rescaled = [&](TensorIndex t, double by) {
    const ElementType& e = original.tensor(t).element_type();
    return type(e.kind(), e.zero_points()[0], e.scales()[0] * by);
  };
  std::string changed;
  if (change == 0) variant.tensor_mut(conv.output).set_element_type(rescaled(conv.output, 2.0)), changed = "output type";
  else if (change == 1) variant.tensor_mut(conv.filter).set_element_type(rescaled(conv.filter, 0.5)), changed = "filter type";
  else if (change == 2) {
    variant.tensor_mut(conv.filter).set_buffer(Buffer::from_slice(std::span<const std::uint8_t>(codes(original.tensor(conv.filter).buffer().len()))));
    changed = "filter codes";
  } else if (change == 3) {
    // The same codes in other storage.
    const std::span<const std::uint8_t> same = original.tensor(conv.filter).buffer().as_bytes();
    variant.tensor_mut(conv.filter).set_buffer(Buffer::from_slice(same));
    changed = "filter storage";
  } else {
    std::vector<std::uint8_t> bytes(original.tensor(conv.bias).buffer().as_bytes().begin(),
                                    original.tensor(conv.bias).buffer().as_bytes().end());
    bytes[d.below(bytes.size())] ^= static_cast<std::uint8_t>(1 + d.below(255));
    variant.tensor_mut(conv.bias).set_buffer(Buffer::from_slice(std::span<const std::uint8_t>(bytes)));
    changed = "bias";
  }
  ++conv_step_reach_.variants;
  if (std::find(products.begin(), products.end(), npu_ir::OperatorIndex(conv_ops[k])) != products.end())
    ++conv_step_reach_.product_variants;
  npu_ir::Graph other = variant;
  const std::string where = "variant (" + changed + " of " + name(conv.output) + "'s step)";
  if (std::string found = compare(variant, other, x, static_cast<unsigned>(d.below(2)), where); !found.empty()) return found;
  if (std::string found = compare(original, work, x, 0, "feed 0 after the variant"); !found.empty()) return found;
  return "";
}

}  // namespace

GroupSliceReach group_slice_reach() { return group_slice_reach_; }
ConvStepReach conv_step_reach() { return conv_step_reach_; }

namespace {

// ---- the code tables' lookups ----

// The byte, four-byte (a Dequantize's floats) and pair lookups over n codes against plain
// indexing, from buffers of just their n bytes at any offset (a read past them is the sanitizers'
// finding), the output's bytes past its n left as they were.
std::string code_lookups_case(Draw& d) {
  const std::size_t n = length(d), at = d.below(4);
  const std::size_t kind = d.below(3);  // bytes, four bytes, pairs
  const bool pairs = kind == 2;
  std::vector<std::uint8_t> table(pairs ? Tables::pair_table_bytes() : kind == 1 ? 1024 : 256);
  for (std::uint8_t& b : table) b = static_cast<std::uint8_t>(d.bits());
  std::vector<std::uint8_t> full = codes_of(d, n), other = codes_of(d, n);
  // Codes at the table's far end come up often: its last entries and their padding.
  if (d.one_in(4)) std::fill(full.begin(), full.end(), std::uint8_t{255}), std::fill(other.begin(), other.end(), std::uint8_t{255});
  const std::size_t width = kind == 1 ? 4 : 1;
  std::vector<std::uint8_t> want(n * width), got(at + n * width + 8, 0xA5);
  for (std::size_t i = 0; i < n; ++i) {
    if (pairs) want[i] = table[static_cast<std::size_t>(other[i]) * 256 + full[i]];
    else std::memcpy(&want[width * i], &table[width * std::size_t{full[i]}], width);
  }
  // The inputs in buffers of exactly their bytes, `at` bytes into a fresh allocation.
  std::vector<std::uint8_t> full_at(at + n), other_at(at + n);
  std::copy(full.begin(), full.end(), full_at.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(other.begin(), other.end(), other_at.begin() + static_cast<std::ptrdiff_t>(at));
  if (pairs) Tables::lookup_pairs(other_at.data() + at, full_at.data() + at, n, table.data(), got.data() + at);
  else if (kind == 1) Tables::lookup_four(full_at.data() + at, n, table.data(), got.data() + at);
  else Tables::lookup_bytes(full_at.data() + at, n, table.data(), got.data() + at);
  std::ostringstream what;
  what << (pairs ? "pair lookup" : kind == 1 ? "four-byte lookup" : "byte lookup") << " n " << n << " offset " << at;
  const std::span<const std::uint8_t> all(got);
  if (std::string diff = differ(want, all.subspan(at, n * width), width); !diff.empty())
    return what.str() + ": " + diff + " codes " + list(full);
  for (std::size_t i = 0; i < got.size(); ++i)
    if ((i < at || i >= at + n * width) && got[i] != 0xA5) return what.str() + ": wrote byte " + std::to_string(i) + " outside";
  return "";
}

// ---- the depthwise rows' codes ----

// A window over rows of a drawn width (the vectors' edges often), each table's codes against the
// plain loop's (depthwise_rows_cases.h).
std::string depthwise_rows_case(Draw& d) {
  namespace cases = npu_alu::depthwise_rows_cases;
  cases::RowCase k;
  std::tie(k.kh, k.kw) = cases::kWindows[d.below(std::size(cases::kWindows))];
  k.dh = k.kh > 1 && d.one_in(3) ? static_cast<std::uint64_t>(d.in(2, 3)) : 1;
  k.dw = k.kw > 1 && d.one_in(3) ? static_cast<std::uint64_t>(d.in(2, 3)) : 1;
  k.n = d.edge() ? d.pick<std::uint64_t>({0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 128, 129}) : d.below(200);
  k.rows = d.edge() ? d.pick<std::uint64_t>({1, 2, 3, 8, 9}) : static_cast<std::uint64_t>(d.in(1, 20));
  k.layout = static_cast<int>(d.below(3));
  k.held = d.one_in(2);
  k.seed = static_cast<std::uint32_t>(d.bits());
  const bool is_signed = d.one_in(2);
  for (const auto& [name, table] : cases::row_tables()) {
    const std::string found = is_signed ? cases::check_row_codes<std::int8_t>(*table, k)
                                        : cases::check_row_codes<std::uint8_t>(*table, k);
    if (!found.empty()) return name + " table: " + found;
  }
  return "";
}

// The rows' sums of a window, the stride-two codes, the split by column phase, the widened rows,
// the code sums, the closed rows or the narrow widened rows, over rows of a drawn width (the
// vectors' edges often), each table's against the plain loop's.
std::string depthwise_parts_case(Draw& d) {
  namespace cases = npu_alu::depthwise_rows_cases;
  cases::RowCase k;
  // Sums, stride two, split, widen, code sums, closed rows, narrow widen.
  const unsigned part = static_cast<unsigned>(d.below(7));
  k.kh = k.kw = 3;
  if (part == 0) std::tie(k.kh, k.kw) = cases::kWindows[d.below(std::size(cases::kWindows))];
  if (part == 0 && d.one_in(8)) k.kh = k.kw = 9;  // past the pair words a member keeps
  k.dh = part == 0 && k.kh > 1 && d.one_in(3) ? static_cast<std::uint64_t>(d.in(2, 3)) : 1;
  k.dw = part == 0 && k.kw > 1 && d.one_in(3) ? static_cast<std::uint64_t>(d.in(2, 3)) : 1;
  k.n = d.edge() ? d.pick<std::uint64_t>({0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 160}) : d.below(300);
  k.rows = d.edge() ? d.pick<std::uint64_t>({1, 2, 3, 8, 9}) : static_cast<std::uint64_t>(d.in(1, 20));
  k.layout = static_cast<int>(d.below(2));
  k.held = d.one_in(2);
  k.seed = static_cast<std::uint32_t>(d.bits());
  const bool is_signed = d.one_in(2);
  for (const auto& [name, table] : cases::row_tables()) {
    std::string found;
    if (part == 0) found = cases::check_row_sums(*table, k);
    else if (part == 1)
      found = is_signed ? cases::check_stride_two<std::int8_t>(*table, k) : cases::check_stride_two<std::uint8_t>(*table, k);
    else if (part == 2)
      found = is_signed ? cases::check_split_pairs<std::int8_t>(*table, k) : cases::check_split_pairs<std::uint8_t>(*table, k);
    else if (part == 3)
      found = is_signed ? cases::check_widen_rows<std::int8_t>(*table, k) : cases::check_widen_rows<std::uint8_t>(*table, k);
    else if (part == 4)
      found = is_signed ? cases::check_code_sum<std::int8_t>(*table, k) : cases::check_code_sum<std::uint8_t>(*table, k);
    else if (part == 5)
      found = cases::check_close_rows(*table, k);
    else
      found = is_signed ? cases::check_widen_narrow_rows<std::int8_t>(*table, k)
                        : cases::check_widen_narrow_rows<std::uint8_t>(*table, k);
    static const char* const kParts[] = {"row sums: ", "stride two: ", "split: ",          "widen: ",
                                         "code sum: ", "close rows: ", "narrow widen: "};
    if (!found.empty()) return name + " table, " + kParts[part] + found;
  }
  return "";
}


// ---- the form searches ----

namespace search = npu_executor_common::calculate::graph;

// A row of a pair table as the linear form's search reads it: the table's codes (the callers'),
// a clamped ramp of them, any 32-bit entries, or one value with a spike anywhere.
std::vector<std::int32_t> search_row(Draw& d) {
  std::vector<std::int32_t> row(256);
  switch (d.below(4)) {
    case 0:
      for (std::int32_t& v : row) v = static_cast<std::int32_t>(d.below(256));
      break;
    case 1: {
      const std::int64_t num = d.in(-600, 600), den = d.in(1, 300), add = d.in(-300, 300);
      for (std::size_t u = 0; u < 256; ++u)
        row[u] = static_cast<std::int32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(u) * num / den + add, 0, 255));
      break;
    }
    case 2:
      for (std::int32_t& v : row) v = i32_of(d);
      break;
    default: {
      const std::int32_t base = d.edge() ? d.pick<std::int32_t>({0, 255, kMin32, kMax32}) : i32_of(d);
      std::fill(row.begin(), row.end(), base);
      if (!d.one_in(4)) row[d.below(256)] = i32_of(d);
    }
  }
  return row;
}

// A double as the float form's search makes its parts (a 16-bit factor by a code by a float
// scale), or any other: exact halves, zeros of either sign, huge, infinite and NaN.
double search_part(Draw& d, double scale, std::int64_t factor) {
  if (!d.edge()) return static_cast<double>(factor * d.in(-128, 255)) * scale;
  return d.pick<double>({0.0, -0.0, 0.5, -0.5, 1e300, -1e300, 0x1p52, 5e-324, std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()});
}

std::string form_searches_case(Draw& d) {
  if (d.one_in(3)) {
    const std::vector<std::int32_t> row = search_row(d);
    const auto [least, most] = std::minmax_element(row.begin(), row.end());
    const auto end = [&](std::int32_t own) {
      return d.edge() ? d.pick<std::int32_t>({own, 0, 255, kMin32, kMax32}) : d.one_in(2) ? own : i32_of(d);
    };
    const std::int32_t lo = end(*least), hi = end(*most);
    // The search's scales are normal floats, its factors under 2^15.
    const double scale = d.edge() ? d.pick<double>({0x1p-8, 1.0, 0x1p-126, 0x1.fffffep127})
                                  : static_cast<double>(std::ldexp(1.0f + static_cast<float>(d.below(1 << 23)) * 0x1p-23f,
                                                                   static_cast<int>(d.in(-30, 10))));
    const std::int64_t factor = d.in(-32767, 32767);
    std::vector<double> part_full(256);
    for (double& p : part_full) p = search_part(d, scale, factor);
    const double other = search_part(d, scale, d.in(-32767, 32767));
    const auto start = [&](double own) {
      return d.edge() ? d.pick<double>({own, -own, 0.0, -0.0, 255.5, std::numeric_limits<double>::quiet_NaN()})
                      : d.one_in(2) ? own : static_cast<double>(d.in(-1000, 1000)) / 4;
    };
    const double inf = std::numeric_limits<double>::infinity();
    return check_float_row_bounds(row, part_full, other, lo, hi, start(-inf), start(inf));
  }
  if (d.one_in(2)) {
    const std::vector<std::int32_t> row = search_row(d);
    const auto [least, most] = std::minmax_element(row.begin(), row.end());
    // The callers' lo and hi are the table's least and greatest entries, at or beyond the row's.
    const auto end = [&](std::int32_t own) {
      return d.edge() ? d.pick<std::int32_t>({own, 0, 255, kMin32, kMax32}) : d.one_in(2) ? own : i32_of(d);
    };
    const std::int32_t lo = end(*least), hi = end(*most);
    const int shift = d.edge() ? d.pick<int>({0, 1, 2, 7, 8, 15, 16, 22, 29, 30}) : static_cast<int>(d.in(0, 30));
    // Slopes as the search takes them: rounded from under 2^31 units, up to 8 neighbours away.
    constexpr std::int64_t kSteepest = (std::int64_t{1} << 31) + 8;
    const std::int64_t a = d.edge() ? d.pick<std::int64_t>({0, 1, -1, 2, 255, -256, 32767, -32768, 65535, kMax32, kMin32,
                                                            kSteepest, -kSteepest})
                           : d.one_in(2) ? d.in(-70000, 70000)
                                         : d.in(-kSteepest, kSteepest);
    const std::int64_t none = d.one_in(8) ? d.in(1, std::numeric_limits<std::int64_t>::max())
                                          : std::numeric_limits<std::int64_t>::max();
    return check_linear_row_bounds(row, d.one_in(2) ? 0x80 : 0, lo, hi, shift, a, none);
  }
  double ratio = 0;
  if (d.edge()) {
    ratio = d.pick<double>({0.0, -0.0, 0.5, 0.25, 0.75, 1.0, 1.0 / 3, 2.0 / 3, 0x1p-15, 0x1.8p-14, 0x1.fffffffffffffp-1,
                            0x1.fffffffffffffp-2, 0x1.0000000000001p-1, 5e-324, 0x1p-1022, 1e-300, 1e-10, 1e10, 1e300,
                            std::numeric_limits<double>::max(), 0x1p51 + 0.5, 0x1p52});
  } else {
    switch (d.below(3)) {
      case 0: {
        // m / 2^p, m odd: k · ratio is a half for every k of p - 1 factors two.
        const int p = static_cast<int>(d.in(1, 15));
        ratio = std::ldexp(static_cast<double>(2 * d.in(0, (std::int64_t{1} << p) - 1) + 1), -p) / 2;
        break;
      }
      case 1: ratio = static_cast<double>(d.bits() >> 11) * 0x1p-53; break;
      default: ratio = std::ldexp(1.0 + static_cast<double>(d.bits() >> 12) * 0x1p-52, static_cast<int>(d.in(-1074, 1023)));
    }
  }
  if (d.one_in(2)) ratio = -ratio;
  // The callers' chunks of the 16-bit factors, or any others.
  const std::int32_t from =
      d.one_in(4) ? (d.edge() ? d.pick<std::int32_t>({1, 0, -255, -256, kMin32, kMax32 - 255})
                              : static_cast<std::int32_t>(d.in(kMin32, kMax32 - 255)))
                  : static_cast<std::int32_t>(16384 + 256 * d.below(64));
  return check_factor_misses(ratio, from);
}

// ---- LayerNormalization over rows ----

LayerNormReach layer_norm_reach_;

// An epsilon: the usual ones, 0 (a constant row's variance alone), subnormal, huge, negative (the
// attribute takes any float; the root of a negative sum is NaN) or any bits.
float layer_norm_epsilon(Draw& d) {
  if (d.edge())
    return d.pick<float>({1e-5f, 1e-12f, 1e-6f, 1e-3f, 0.0f, -0.0f, 0.1f, 1.0f, std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::min(), 1e30f, std::numeric_limits<float>::max(), -1e-5f,
                          std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()});
  if (d.one_in(8)) return std::bit_cast<float>(static_cast<std::uint32_t>(d.bits()));
  return std::ldexp(1.0f + static_cast<float>(d.below(1000)) / 1000.0f, static_cast<int>(d.in(-40, 2)));
}

// One row's values, drawn by kind: ordinary, constant (the variance is the epsilon alone), about a
// large common offset (the squares' sum loses every digit of the spread), subnormal, so large that
// the squares overflow, or any bits; infinities, NaN and -0 now and then in any of them.
void layer_norm_row(Draw& d, float* x, std::size_t count, unsigned& kinds) {
  const unsigned kind = static_cast<unsigned>(d.below(6));
  kinds |= 1u << kind;
  const float offset = d.pick<float>({300.0f, 1e4f, -1e6f, 3e7f, 1e-3f});
  const float constant = value_of(d, 1.0, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const float u = static_cast<float>(d.bits() % 2000001) / 250000.0f - 4.0f;  // [-4, 4]
    switch (kind) {
      case 0: x[i] = u; break;
      case 1: x[i] = constant; break;
      case 2: x[i] = offset + u * (d.one_in(2) ? 1.0f : 1e-3f); break;
      case 3: x[i] = u * 0x1p-140f; break;
      case 4: x[i] = u * 1e37f; break;
      default: x[i] = std::bit_cast<float>(static_cast<std::uint32_t>(d.bits())); break;
    }
    if (d.one_in(64))
      x[i] = d.pick<float>({std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(), -0.0f,
                            std::numeric_limits<float>::max()});
  }
}

// A scale or bias row: ones or zeros (an absent bias is zeros), any values, with specials now and then.
std::vector<float> layer_norm_parameter(Draw& d, std::size_t count, float plain) {
  std::vector<float> p(count, plain);
  const unsigned kind = static_cast<unsigned>(d.below(4));
  for (std::size_t i = 0; i < count && kind > 0; ++i)
    p[i] = kind == 3 ? value_of(d, 1.0, 0) : static_cast<float>(d.bits() % 4001) / 1000.0f - 2.0f;
  return p;
}

// layer_norm_lanes (rows four at a time, the level's member for the normalized values) against
// layer_norm_lane on each row alone, bit for bit except that any NaN matches any NaN: where two
// NaNs meet (an epsilon's and the one inf - inf makes) the operand that a compiled sum or product
// names first is the compiler's choice, and it picks the sign and payload.
std::string layer_norm_lanes_case(Draw& d) {
  namespace k = npu_executor_common::kernels;
  const std::size_t rows =
      d.edge() ? d.pick<std::size_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13}) : 1 + static_cast<std::size_t>(d.below(24));
  std::size_t count = std::max<std::size_t>(1, length(d));
  count = std::min(count, std::max<std::size_t>(1, 24000 / rows));
  const float epsilon = layer_norm_epsilon(d);
  std::vector<float> x(rows * count);
  unsigned kinds = 0;
  for (std::size_t r = 0; r < rows; ++r) layer_norm_row(d, x.data() + r * count, count, kinds);
  const std::vector<float> scale = layer_norm_parameter(d, count, 1.0f), bias = layer_norm_parameter(d, count, 0.0f);
  const float n = static_cast<float>(count);
  std::vector<float> want = x, got = x;
  for (std::size_t r = 0; r < rows; ++r)
    k::layer_norm_lane(want.data() + r * count, count, scale.data(), bias.data(), n, epsilon);
  k::layer_norm_lanes(got.data(), rows, count, scale.data(), bias.data(), n, epsilon);
  ++layer_norm_reach_.rows;
  layer_norm_reach_.remainders += rows > 4 && rows % 4 != 0;
  layer_norm_reach_.specials += std::any_of(x.begin(), x.end(), [](float v) { return !std::isfinite(v); });
  for (std::size_t i = 0; i < want.size(); ++i)
    if (std::bit_cast<std::uint32_t>(want[i]) != std::bit_cast<std::uint32_t>(got[i]) &&
        !(std::isnan(want[i]) && std::isnan(got[i]))) {
      const std::size_t r = i / count;
      std::ostringstream s;
      const auto hex = [](float v) {
        std::ostringstream h;
        h << std::hex << "0x" << std::bit_cast<std::uint32_t>(v);
        return h.str();
      };
      s << std::hexfloat << "rows " << rows << " count " << count << " epsilon " << epsilon << " (" << hex(epsilon)
        << ") row kinds " << kinds << " at " << level_name(npu_utils::cpu_level()) << ": row " << r << " element "
        << i % count << " gives " << got[i] << " (" << hex(got[i]) << "), the one-row loop's " << want[i] << " ("
        << hex(want[i]) << ")" << std::defaultfloat << "; the row "
        << list(std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(r * count),
                                   x.begin() + static_cast<std::ptrdiff_t>((r + 1) * count)),
                i % count)
        << ", scale " << list(scale, i % count) << ", bias " << list(bias, i % count);
      return s.str();
    }
  return "";
}

// A LayerNormalization of 8-bit codes through its arm (the route over codes read in place, where
// the operands qualify) against the general route on the same values: the parameters given as the
// floats their codes dequantize to, which no route over codes takes. Every geometry the operator
// allows (rank 0 to 4, axis 0 to the rank), parameters of one value, of the group's sizes, of a
// suffix of them or of none that broadcast, an absent bias as the importer makes it (codes of
// zero of the scale's type), output types the route declines, constant and narrow inputs.
std::string layer_norm_codes_case(Draw& d) {
  namespace op = npu_ir::op;
  const std::size_t rank = static_cast<std::size_t>(d.below(5));
  std::vector<std::uint64_t> sizes(rank);
  std::uint64_t total = 1;
  for (auto& s : sizes) {
    s = d.edge() ? d.pick<std::uint64_t>({1, 1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33, 128, 129}) : 1 + d.below(12);
    s = std::max<std::uint64_t>(1, std::min<std::uint64_t>(s, 6000 / total));
    total *= s;
  }
  const std::uint64_t axis = d.below(rank + 1);
  const std::vector<std::uint64_t> normalized(sizes.begin() + static_cast<std::ptrdiff_t>(axis), sizes.end());
  const ElementKind in_kind = d.pick<ElementKind>({ElementKind::Uint8, ElementKind::Int8});
  const std::optional<ElementType> in_type = type_of(d, in_kind);
  // The output: codes of the input's kind mostly; the other kind or floats, which the route declines.
  const unsigned out_choice = static_cast<unsigned>(d.below(10));
  const std::optional<ElementType> out_type =
      type_of(d, out_choice < 8 ? in_kind
                                : (out_choice == 8 ? (in_kind == ElementKind::Int8 ? ElementKind::Uint8 : ElementKind::Int8)
                                                   : ElementKind::Float32));
  if (!in_type || !out_type) return "";
  // The codes: any, one for all (constant groups), two neighbours (a narrow spread about an offset
  // the zero point sets), or constant by group.
  const unsigned codes_kind = static_cast<unsigned>(d.below(4));
  const std::uint8_t c0 = static_cast<std::uint8_t>(d.bits());
  const std::uint64_t per = count_of(normalized);
  std::vector<std::uint8_t> codes(total);
  for (std::uint64_t i = 0; i < total; ++i)
    switch (codes_kind) {
      case 0: codes[i] = static_cast<std::uint8_t>(d.bits()); break;
      case 1: codes[i] = c0; break;
      case 2: codes[i] = static_cast<std::uint8_t>(c0 + d.below(2)); break;
      default: codes[i] = static_cast<std::uint8_t>(c0 + 37 * (i / per)); break;
    }
  npu_ir_common::TensorMap map;
  const TensorIndex in = map.push(Tensor::create(sizes_of(sizes), *in_type, Buffer::from_slice(std::span<const std::uint8_t>(codes))));
  const TensorIndex out = map.push(Tensor::from_shape(sizes_of(sizes), *out_type));
  // A parameter's sizes: one value ([1], [] or ones up to the group's rank), the group's, a suffix
  // of them (broadcast, which the route leaves to the arrays), or sizes that do not broadcast.
  const auto parameter_sizes = [&]() -> std::vector<std::uint64_t> {
    switch (d.below(6)) {
      case 0: return {1};
      case 1: return {};
      case 2: return std::vector<std::uint64_t>(d.below(normalized.size() + 1), 1);
      case 3:
        if (!normalized.empty()) {
          std::vector<std::uint64_t> s(normalized.begin() + static_cast<std::ptrdiff_t>(d.below(normalized.size())),
                                       normalized.end());
          if (d.one_in(3)) s[0] = 1;
          return s;
        }
        return normalized;
      case 4:
        if (d.one_in(3)) return {normalized.empty() ? 2 : normalized.back() + 1};
        return normalized;
      default: return normalized;
    }
  };
  struct Parameter {
    TensorIndex codes, floats;
    std::string text;
  };
  const auto parameter = [&](std::optional<Tensor> like) -> std::optional<Parameter> {
    Tensor t;
    std::ostringstream what;
    if (like) {
      // An absent bias, as the importer fills it in.
      t = Tensor::zeros(like->shape(), like->element_type());
      what << "absent";
    } else {
      const std::vector<std::uint64_t> s = parameter_sizes();
      const std::optional<ElementType> type = type_of(d, d.pick<ElementKind>({ElementKind::Uint8, ElementKind::Int8}));
      if (!type) return std::nullopt;
      std::vector<std::uint8_t> c(count_of(s));
      for (auto& v : c) v = static_cast<std::uint8_t>(d.bits());
      t = Tensor::create(sizes_of(s), *type, Buffer::from_slice(std::span<const std::uint8_t>(c)));
      what << type_text(*type) << " " << list(s) << " codes " << list(c);
    }
    // The floats the general route narrows the codes to.
    const npu_utils::NdArray<double> reals = t.to_f64_array();
    std::vector<float> f;
    for (double v : reals.view().to_vec()) f.push_back(static_cast<float>(v));
    Tensor floats = Tensor::from_shape(t.shape(), ElementType::float32());
    floats.set_buffer(npu_ir_common::Storage::from_vec(std::move(f)));
    return Parameter{map.push(std::move(t)), map.push(std::move(floats)), what.str()};
  };
  std::optional<Parameter> scale, bias;
  const std::string o_params = outcome([&] {
    scale = parameter(std::nullopt);
    bias = parameter(d.one_in(4) && scale ? std::optional<Tensor>(map.try_get(scale->codes)) : std::nullopt);
  });
  if (!o_params.empty() || !scale || !bias) return "";
  const float epsilon = layer_norm_epsilon(d);
  std::ostringstream what;
  what << "sizes " << list(sizes) << " axis " << axis << " " << type_text(*in_type) << " -> " << type_text(*out_type)
       << " codes " << list(codes) << " scale " << scale->text << " bias " << bias->text << " epsilon " << std::hexfloat
       << epsilon << std::defaultfloat << " at " << level_name(npu_utils::cpu_level());
  Buffer want, got;
  const std::string o_want = outcome([&] {
    want = npu_executor_common::calculate::calculate_arm(op::LayerNormalization{in, scale->floats, bias->floats, out, axis, epsilon}, map);
  });
  const std::string o_got = outcome([&] {
    got = npu_executor_common::calculate::calculate_arm(op::LayerNormalization{in, scale->codes, bias->codes, out, axis, epsilon}, map);
  });
  if (o_got != o_want || !clean(o_got)) return what.str() + ": '" + o_got + "', the general route's '" + o_want + "'";
  if (o_want.empty())
    if (std::string diff = differ(want.as_bytes(), got.as_bytes(), out_type->size()); !diff.empty())
      return what.str() + ": " + diff;
  // What the case reached, by the rule the route over codes states for its operands.
  const auto group_parameter = [&](TensorIndex t) {
    const std::vector<std::uint64_t> s = map.try_get(t).shape().sizes();
    return (count_of(s) == 1 && s.size() <= normalized.size()) || s == normalized;
  };
  ++layer_norm_reach_.codes;
  if (!o_want.empty()) ++layer_norm_reach_.refused;
  else if (in_type->kind() == out_type->kind() && per > 0 && group_parameter(scale->codes) && group_parameter(bias->codes))
    ++layer_norm_reach_.taken;
  else
    ++layer_norm_reach_.left;
  return "";
}

// ---- the direct permutation ----

PermuteReach permute_reach_;

// permuted_row_major (the plan's walk in row-major order of the permuted sizes, and for bytes whose
// last axis moves forward, the byte split's vector steps at the process's level) against the
// tensor's own permute, byte for byte wherever it serves: ranks 1 to 5, sizes around the split's
// steps of 16 and 32 positions and its 2 to 8 channels, every storage width, any permutation.
std::string permutes_case(Draw& d) {
  ++permute_reach_.cases;
  const std::size_t rank = 1 + static_cast<std::size_t>(d.below(5));
  std::vector<std::uint64_t> sizes(rank);
  std::uint64_t total = 1;
  for (auto& s : sizes) {
    s = d.edge() ? d.pick<std::uint64_t>({1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 64, 65, 97})
                 : 1 + d.below(40);
    s = std::max<std::uint64_t>(1, std::min<std::uint64_t>(s, 40000 / total));
    total *= s;
  }
  std::vector<std::uint64_t> perm(rank);
  for (std::size_t i = 0; i < rank; ++i) perm[i] = i;
  bool split = false;
  std::uint64_t positions = 1;
  if (rank > 1 && d.one_in(2)) {
    // The last axis moved forward to any place: channels last to first and its kin.
    const std::size_t at = static_cast<std::size_t>(d.below(rank - 1));
    perm.erase(perm.end() - 1);
    perm.insert(perm.begin() + static_cast<std::ptrdiff_t>(at), rank - 1);
    split = true;
    for (std::size_t i = at; i + 1 < rank; ++i) positions *= sizes[i];
  } else {
    for (std::size_t i = rank; i > 1; --i) std::swap(perm[i - 1], perm[d.below(i)]);
  }
  const ElementKind kind =
      d.pick<ElementKind>({ElementKind::Uint8, ElementKind::Int8, ElementKind::Int16, ElementKind::Float32, ElementKind::Int64});
  const ElementType type = kind == ElementKind::Float32 ? ElementType::float32()
                           : kind == ElementKind::Int64 ? ElementType(kind)
                                                        : by_scale(kind, 0.5, 0);
  std::vector<std::uint8_t> bytes(total * npu_ir_common::storage_width(kind));
  for (auto& b : bytes) b = static_cast<std::uint8_t>(d.bits());
  const Tensor t = Tensor::create(sizes_of(sizes), type, Buffer::from_slice(std::span<const std::uint8_t>(bytes)));
  std::optional<Buffer> got;
  const std::string o = outcome([&] { got = npu_executor_common::kernels::permuted_row_major(t, perm); });
  std::ostringstream what;
  what << "sizes " << list(sizes) << " perm " << list(perm) << " " << npu_ir_common::kind_name(kind) << " at "
       << level_name(npu_utils::cpu_level());
  if (!o.empty()) return what.str() + ": " + o;
  if (!got) return "";
  ++permute_reach_.served;
  permute_reach_.vector_splits += split && npu_ir_common::storage_width(kind) == 1 && sizes.back() >= 2 &&
                                  sizes.back() <= 8 && positions >= 16;
  Tensor want = t;
  const std::string o_want = outcome([&] { want.permute(perm); });
  if (!o_want.empty()) return what.str() + ": served a permutation the tensor refuses: " + o_want;
  if (std::string diff = differ(want.buffer().as_bytes(), got->as_bytes(), npu_ir_common::storage_width(kind)); !diff.empty())
    return what.str() + ": " + diff;
  return "";
}

// ---- BatchNormalization over codes ----

BatchNormReach batch_norm_reach_;

// A BatchNormalization of 8-bit codes through its arm (the table of each code and channel's
// result where the tensor qualifies, the element route otherwise) against the element route's
// steps written out: every value dequantized in f64, batch_norm_value of its channel (the channel
// axis 1, none below rank 2), the results stored into the output's type, the checks in that order.
// Ranks 1 to 4, channels 1 to past a table's 4096, inputs below and past sixteen per channel,
// parameters of other lengths, negative variances and every epsilon.
std::string batch_norm_codes_case(Draw& d) {
  namespace op = npu_ir::op;
  namespace k = npu_executor_common::kernels;
  const std::size_t rank = 1 + static_cast<std::size_t>(d.below(4));
  std::vector<std::uint64_t> sizes(rank);
  std::uint64_t total = 1;
  for (std::size_t a = 0; a < rank; ++a) {
    std::uint64_t& s = sizes[a];
    s = d.edge() ? d.pick<std::uint64_t>({1, 2, 3, 4, 7, 8, 16, 17, 33, 64}) : 1 + d.below(12);
    if (a == 1 && d.one_in(16)) s = d.pick<std::uint64_t>({4095, 4096, 4097});
    s = std::max<std::uint64_t>(1, std::min<std::uint64_t>(s, 20000 / total));
    total *= s;
  }
  const std::uint64_t channels = rank >= 2 ? sizes[1] : 1;
  std::uint64_t inner = 1;
  for (std::size_t a = 2; a < rank; ++a) inner *= sizes[a];
  const ElementKind in_kind = d.pick<ElementKind>({ElementKind::Uint8, ElementKind::Int8});
  const std::optional<ElementType> in_type = type_of(d, in_kind);
  const std::optional<ElementType> out_type = type_of(d, in_kind);
  if (!in_type || !out_type) return "";
  const unsigned codes_kind = static_cast<unsigned>(d.below(3));
  const std::uint8_t c0 = static_cast<std::uint8_t>(d.bits());
  std::vector<std::uint8_t> codes(total);
  for (auto& c : codes) c = codes_kind == 0 ? static_cast<std::uint8_t>(d.bits()) : static_cast<std::uint8_t>(c0 + (codes_kind == 2 ? d.below(3) : 0));
  npu_ir_common::TensorMap map;
  const Tensor input = Tensor::create(sizes_of(sizes), *in_type, Buffer::from_slice(std::span<const std::uint8_t>(codes)));
  const TensorIndex in = map.push(input);
  const TensorIndex out = map.push(Tensor::from_shape(sizes_of(sizes), *out_type));
  // The four parameters: floats of one per channel (now and then of another length), the variance
  // mostly not negative.
  std::ostringstream what;
  what << "sizes " << list(sizes) << " " << type_text(*in_type) << " -> " << type_text(*out_type) << " codes "
       << list(codes);
  const auto parameter = [&](const char* name, bool variance) {
    const std::uint64_t n = d.one_in(24) ? channels + 1 : channels;
    std::vector<float> v(n);
    for (auto& x : v) {
      x = d.one_in(8) ? value_of(d, 1.0, 0) : static_cast<float>(d.bits() % 4001) / 1000.0f - 2.0f;
      if (variance && !d.one_in(8)) x = std::fabs(x);
    }
    what << " " << name << " " << list(v);
    return map.push(Tensor::create(sizes_of({n}), ElementType::float32(), Buffer::from_slice(std::span<const float>(v))));
  };
  const TensorIndex scale = parameter("scale", false), bias = parameter("bias", false), mean = parameter("mean", false),
                    var = parameter("var", true);
  const float epsilon = layer_norm_epsilon(d);
  what << std::hexfloat << " epsilon " << epsilon << std::defaultfloat << " at " << level_name(npu_utils::cpu_level());
  Buffer want, got;
  const std::string o_want = outcome([&] {
    const npu_utils::NdArray<double> x = input.to_f64_array();
    const auto reals = [&](TensorIndex i) { return map.try_get(i).to_f64_array(); };
    const npu_utils::NdArray<double> m = reals(mean), v = reals(var), g = reals(scale), b = reals(bias);
    const k::BatchNormTerms<double> terms = k::batch_norm_terms(m.view(), v.view(), g.view(), b.view(), epsilon, channels);
    std::vector<double> y = x.view().to_vec();
    for (std::uint64_t i = 0; i < y.size(); ++i) y[i] = k::batch_norm_value(terms, y[i], rank >= 2 ? i / inner % channels : 0);
    Tensor r = map.try_get(out);
    r.set_f64_array(npu_utils::NdArray<double>::from_vec(x.shape(), std::move(y)));
    want = r.buffer();
  });
  const std::string o_got = outcome(
      [&] { got = npu_executor_common::calculate::calculate_arm(op::BatchNormalization{in, scale, bias, mean, var, out, epsilon}, map); });
  if (o_got != o_want || !clean(o_got)) return what.str() + ": '" + o_got + "', the element route's '" + o_want + "'";
  if (o_want.empty())
    if (std::string diff = differ(want.as_bytes(), got.as_bytes()); !diff.empty()) return what.str() + ": " + diff;
  ++batch_norm_reach_.cases;
  if (!o_want.empty()) ++batch_norm_reach_.refused;
  else if (channels <= 4096 && total >= 16 * channels &&
           std::llabs(static_cast<long long>(in_type->scale_and_zero_point().second)) < (1LL << 31) - 257)
    ++batch_norm_reach_.tables;
  return "";
}
}  // namespace

LayerNormReach layer_norm_reach() { return layer_norm_reach_; }
PermuteReach permute_reach() { return permute_reach_; }
BatchNormReach batch_norm_reach() { return batch_norm_reach_; }

std::string check(unsigned family, Draw& d) {
  switch (family) {
    case kRequantizeRows: return d.one_in(2) ? requantize_rows_case<std::int8_t>(d) : requantize_rows_case<std::uint8_t>(d);
    case kQuantizeRow: return d.one_in(2) ? quantize_row_case<std::int8_t>(d) : quantize_row_case<std::uint8_t>(d);
    case kDequantizeRow:
      switch (d.below(3)) {
        case 0: return dequantize_row_case<std::int8_t>(d);
        case 1: return dequantize_row_case<std::uint8_t>(d);
        default: return dequantize_row_case<std::int16_t>(d);
      }
    case kLinearCodes: return linear_codes_case(d);
    case kLinearPairs: return linear_pairs_case(d);
    case kRequantize: return requantize_case(d);
    case kTableLookup:
      switch (d.below(4)) {
        case 0: return table_lookup_case<std::uint8_t, std::uint8_t>(d);
        case 1: return table_lookup_case<std::int8_t, std::int16_t>(d);
        case 2: return table_lookup_case<std::uint8_t, float>(d);
        default: return table_lookup_case<std::int8_t, std::int32_t>(d);
      }
    case kCodeTables: return code_tables_case(d);
    case kRequantizeLanes: return d.one_in(2) ? requantize_lanes_case<std::int8_t>(d) : requantize_lanes_case<std::uint8_t>(d);
    case kFloatPairs: return float_pairs_case(d);
    case kQuantizedSplit: return d.one_in(2) ? quantized_split_case<std::int8_t>(d) : quantized_split_case<std::uint8_t>(d);
    case kCodeLookups: return code_lookups_case(d);
    case kDepthwiseRows: return depthwise_rows_case(d);
    case kDepthwiseParts: return depthwise_parts_case(d);
    case kFormSearches: return form_searches_case(d);
    case kGroupSlices: return group_slices_case(d);
    case kConvSteps: return conv_steps_case(d);
    case kLayerNormRows: return d.one_in(2) ? layer_norm_lanes_case(d) : layer_norm_codes_case(d);
    case kPermutes: return permutes_case(d);
    case kBatchNormCodes: return batch_norm_codes_case(d);
    default: return "";
  }
}

std::string check_linear_row_bounds(std::span<const std::int32_t> row, std::uint8_t flip_full, std::int32_t lo,
                                    std::int32_t hi, int shift, std::int64_t a, std::int64_t none) {
  if (row.size() != 256) return "a row of " + std::to_string(row.size()) + " entries";
  const search::CodeTableSearchMembers* avx2 = search::code_table_search_avx2_members();
  if (!avx2) return "";
  // Outputs the calls must overwrite.
  std::int64_t want_low = 7, want_high = 7, low = -7, high = -7;
  search::code_table_search_references().linear_row_bounds(row.data(), flip_full, lo, hi, shift, a, none, want_low,
                                                           want_high);
  avx2->linear_row_bounds(row.data(), flip_full, lo, hi, shift, a, none, low, high);
  if (low == want_low && high == want_high) return "";
  std::ostringstream s;
  s << "linear row bounds of " << list(std::vector<std::int32_t>(row.begin(), row.end())) << ", flip " << int{flip_full}
    << ", lo " << lo << ", hi " << hi << ", shift " << shift << ", a " << a << ", none " << none << ": low " << low
    << " high " << high << ", the reference's " << want_low << " and " << want_high;
  return s.str();
}

std::string check_float_row_bounds(std::span<const std::int32_t> row, std::span<const double> part_full, double other,
                                   std::int32_t lo, std::int32_t hi, double c_min, double c_max) {
  if (row.size() != 256 || part_full.size() != 256) return "a row of " + std::to_string(row.size()) + " entries";
  const search::CodeTableSearchMembers* avx2 = search::code_table_search_avx2_members();
  if (!avx2) return "";
  double want_min = c_min, want_max = c_max, got_min = c_min, got_max = c_max;
  search::code_table_search_references().float_row_bounds(row.data(), part_full.data(), other, lo, hi, want_min,
                                                          want_max);
  avx2->float_row_bounds(row.data(), part_full.data(), other, lo, hi, got_min, got_max);
  const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  if (bits(got_min) == bits(want_min) && bits(got_max) == bits(want_max)) return "";
  std::ostringstream s;
  s << std::hexfloat << "float row bounds of " << list(std::vector<std::int32_t>(row.begin(), row.end())) << ", parts "
    << list(std::vector<double>(part_full.begin(), part_full.end())) << ", other " << other << ", lo " << lo << ", hi "
    << hi << " from [" << c_min << ", " << c_max << "]: [" << got_min << ", " << got_max << "], the reference's ["
    << want_min << ", " << want_max << "]" << std::defaultfloat;
  return s.str();
}

std::string check_factor_misses(double ratio, std::int32_t from) {
  const search::CodeTableSearchMembers* avx2 = search::code_table_search_avx2_members();
  if (!avx2) return "";
  std::vector<double> want(search::kFactorChunk, 7.0), got(search::kFactorChunk, -7.0);
  search::code_table_search_references().float_factor_misses(ratio, from, want.data());
  avx2->float_factor_misses(ratio, from, got.data());
  for (std::size_t j = 0; j < want.size(); ++j)
    if (std::bit_cast<std::uint64_t>(want[j]) != std::bit_cast<std::uint64_t>(got[j])) {
      std::ostringstream s;
      s << "factor misses of ratio " << std::hexfloat << ratio << " from " << from << ": k " << from + static_cast<std::int64_t>(j)
        << " gives " << got[j] << ", the reference's " << want[j] << std::defaultfloat;
      return s.str();
    }
  return "";
}

}  // namespace npu_code_rows
