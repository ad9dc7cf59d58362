// The floating-point unit datapaths, register by register as the hardware forms them.
#include "npu_alu/fp_units.h"

#include <array>
#include <cmath>
#include <utility>

namespace npu_alu::neural_engine_v2 {

namespace {

// Computes f32 division, square root and exp on raw bit patterns: fields() splits an operand,
// integer arithmetic forms the significand, and the result is packed again. Operands with a zero
// exponent field count as zero, and no subnormal result is produced. The two dividers differ:
// divide_unit, behind the VDw classes, gives infinity for 0/0, while div_kernel gives NaN. A VDw
// object needs its inputs set, then eval(), then its output read.
constexpr std::uint32_t kInf = 0x7f800000u;

struct Fields {
  std::uint32_t s, e, f;
};
constexpr Fields fields(std::uint32_t x) { return {x >> 31, (x >> 23) & 0xffu, x & 0x7fffffu}; }

// Approximates the quotient, so its last bit can differ from div_kernel's: 1/3 gives 0x3EAAAAAA
// here and 0x3EAAAAAB there.
std::uint32_t divide_unit(std::uint32_t a, std::uint32_t b) {
  const Fields fa = fields(a), fb = fields(b);
  const std::uint32_t s = (fa.s ^ fb.s) << 31;
  // NaN is not told apart from infinity: two operands with exponent 255 give +inf whatever their
  // signs, and a NaN divisor under a finite dividend gives a signed zero.
  if (fa.e == 255 && fb.e == 255) return kInf;
  if (fa.e == 0 && fb.e == 0) return kInf;
  if (fa.e == 255 || fb.e == 0) return s | kInf;
  if (fb.e == 255 || fa.e == 0) return s;
  const std::uint64_t A = (1u << 23) + fa.f, B = (1u << 23) + fb.f;
  // Reciprocal seed from the divisor's top ten bits, then two corrections from below.
  const std::uint64_t t = B >> 14;
  // t is 512..1023, so R is 256..511; dividing by t + 1 keeps R below the true reciprocal and P
  // below 2^32.
  const std::uint64_t R = (std::uint64_t{1} << 18) / (t + 1);
  const std::uint64_t Q0 = A * R, P = B * R;
  // P also lies within 2^25 of 2^32, so its low 25 bits suffice and E equals 2^32 - 1 - P.
  const std::uint64_t E = (std::uint64_t{1} << 25) - 1 - (P & ((std::uint64_t{1} << 25) - 1));
  // With e = E / 2^32, this scales the quotient by 1 + e; W below adds the factor 1 + e^2.
  const std::uint64_t Q1 = ((Q0 >> 3) + (((Q0 >> 10) * (E >> 2)) >> 23)) & ((std::uint64_t{1} << 30) - 1);
  const std::uint64_t V = ((E >> 12) * (E >> 12)) & 0xffffffffu;
  const std::uint64_t W = ((Q1 >> 17) * (V >> 13)) & 0xffffffffu;
  std::uint64_t Q2 = ((W >> 13) + (Q1 >> 3)) & ((std::uint64_t{1} << 27) - 1);
  // Q2 is about A/B · 2^26, so A < B needs one doubling, matched by the exponent decrement below.
  if (Q2 < (std::uint64_t{1} << 26)) Q2 *= 2;
  std::uint64_t S = (Q2 & 4) ? (((Q2 + 8) & ((std::uint64_t{1} << 27) - 1)) >> 3) : (Q2 >> 3);
  // A power-of-two divisor leaves the dividend's significand unchanged, so the approximation is
  // bypassed.
  if (fb.f == 0) S = A;
  else if (A == B) S = std::uint64_t{1} << 23;
  std::int32_t c = static_cast<std::int32_t>(fa.e) - static_cast<std::int32_t>(fb.e) + 127;
  if (A < B) --c;
  if (c > 254) return s | kInf;
  if (c < 0) return s;
  // Below the smallest normal, only an all-ones significand moves up to 0x00800000; the rest
  // become a signed zero.
  if (c == 0) return S == 0xffffff ? (s | 0x00800000u) : s;
  const std::uint32_t F = A == B ? 0 : static_cast<std::uint32_t>(S & 0x7fffff);
  return s | (static_cast<std::uint32_t>(c) << 23) | F;
}

// floor(sqrt(d)) for d < 2^52, exact.
std::uint64_t isqrt(std::uint64_t d) {
  // d below 2^52 converts to double exactly; the loops correct the estimate if its rounding missed
  // the floor.
  auto h = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(d)));
  while (h * h > d) --h;
  while ((h + 1) * (h + 1) <= d) ++h;
  return h;
}

std::uint32_t sqrt_unit(std::uint32_t x) {
  const Fields fx = fields(x);
  if (fx.s == 1 && fx.e != 0) return kInf;
  if (fx.e == 255) return kInf;
  if (fx.e == 0) return fx.s << 31;
  const std::int32_t k = static_cast<std::int32_t>(fx.e) - 127;
  // Plain division truncates towards zero, so negatives are handled apart: k = -3 gives -2.
  const std::int32_t half_k = k >= 0 ? k / 2 : -((-k + 1) / 2);  // floor
  const auto c = static_cast<std::uint32_t>(half_k + 127);
  const std::uint64_t M = (1u << 23) + fx.f;
  // An odd k moves one factor of two into the radicand. D lies in [2^48, 2^50), so h has 25 bits:
  // 24 of significand and one round bit.
  const std::uint64_t D = (k % 2 == 0) ? (M << 25) : (M << 26);
  const std::uint64_t h = isqrt(D);
  const std::uint64_t r = D - h * h;
  std::uint64_t q = h >> 1;
  // The remainder r separates an exact half, which goes to even, from anything above it. For 4.0,
  // h = 2^24 and q = 2^23, giving 2.0.
  if ((h & 1) && (r != 0 || (q & 1))) ++q;
  if (q == (std::uint64_t{1} << 24)) return (c + 1) << 23;
  return (c << 23) | static_cast<std::uint32_t>(q & 0x7fffff);
}

}  // namespace

struct VDwFp32DivideBlackBox::Root {
  std::string name;
  bool initialized = false;
  std::uint32_t dividend = 0, divisor = 0, quotient = 0;
};

// The ports are initialised from root_, so root_ has to be constructed before them.
VDwFp32DivideBlackBox::VDwFp32DivideBlackBox(std::string name)
    : root_(std::make_unique<Root>(Root{std::move(name)})),
      dividend(root_->dividend),
      divisor(root_->divisor),
      quotient(root_->quotient) {}
// Defaulted here because destroying root_ needs the complete Root type.
VDwFp32DivideBlackBox::~VDwFp32DivideBlackBox() = default;
void VDwFp32DivideBlackBox::eval() {
  root_->initialized = true;
  quotient = divide_unit(dividend, divisor);
}
const std::string& VDwFp32DivideBlackBox::name() const { return root_->name; }

struct VDwFp32SqrtBlackBox::Root {
  std::string name;
  bool initialized = false;
  std::uint32_t radicand = 0, root = 0;
};

VDwFp32SqrtBlackBox::VDwFp32SqrtBlackBox(std::string name)
    : root_(std::make_unique<Root>(Root{std::move(name)})), radicand(root_->radicand), root(root_->root) {}
VDwFp32SqrtBlackBox::~VDwFp32SqrtBlackBox() = default;
void VDwFp32SqrtBlackBox::eval() {
  root_->initialized = true;
  root = sqrt_unit(radicand);
}
const std::string& VDwFp32SqrtBlackBox::name() const { return root_->name; }

std::uint32_t dw_fp32_divide(std::uint32_t dividend, std::uint32_t divisor) {
  VDwFp32DivideBlackBox dut("dut");
  dut.dividend = dividend;
  dut.divisor = divisor;
  dut.eval();
  return dut.quotient;
}

std::uint32_t dw_fp32_sqrt(std::uint32_t radicand) {
  VDwFp32SqrtBlackBox dut("dut");
  dut.radicand = radicand;
  dut.eval();
  return dut.root;
}

namespace {

// Powers of two 2^((j+1)/2^bits) in fixed point with 28 fraction bits, rounded to nearest.
template <std::size_t N>
std::array<std::uint32_t, N> exp2_table(int bits) {
  std::array<std::uint32_t, N> t{};
  for (std::size_t j = 0; j < N; ++j)
    t[j] = static_cast<std::uint32_t>(
        std::llround(std::exp2l(static_cast<long double>(j + 1) / std::ldexp(1.0L, bits)) * 268435456.0L));
  return t;
}

// Together the tables cover a 26-bit fraction split 9 + 8 + 9. Index 0 would be 2^0, so it is not
// stored and lookups subtract one.
struct Exp2Tables {
  std::array<std::uint32_t, 511> hi = exp2_table<511>(9);
  std::array<std::uint32_t, 255> mid = exp2_table<255>(17);
  std::array<std::uint32_t, 511> lo = exp2_table<511>(26);
};

const Exp2Tables& exp2_tables() {
  static const Exp2Tables t;
  return t;
}

std::uint32_t exp_unit(std::uint32_t x) {
  const Fields fx = fields(x);
  if (fx.e == 255) {
    // Keeps the sign and payload of a NaN and sets its quiet bit.
    if (fx.f != 0) return (fx.s << 31) | kInf | fx.f | 0x400000u;
    return fx.s ? 0 : kInf;
  }
  if (fx.e == 0) return 0x3f800000u;
  const std::int32_t k = static_cast<std::int32_t>(fx.e) - 127;
  // The significand times log2(e) with 31 fraction bits, then scaled by 2^k.
  std::uint64_t Y = ((((std::uint64_t{1} << 23) + fx.f) << 8) * 0xB8AA3B29ull) >> 31;
  if (k >= 0) Y = k >= 41 ? 0 : (Y << k) & ((std::uint64_t{1} << 41) - 1);
  else Y = -k >= 64 ? 0 : Y >> -k;
  const bool too_large = k > 7;
  const std::uint64_t n = (Y >> 31) & 0xff;
  const std::uint64_t g = 2 * ((Y >> 6) & ((std::uint64_t{1} << 25) - 1));
  const bool negative = fx.s != 0;
  std::uint64_t G;
  std::int64_t E;
  if (!negative) {
    G = g;
    E = static_cast<std::int64_t>(n) + 127;
  } else {
    // A negative power is rewritten with a positive fraction: for x = -1, 2^-1.4427 becomes 2^-2 ·
    // 2^0.5573, so E is 125. A zero fraction needs no borrow and keeps 127 - n.
    G = ((std::uint64_t{1} << 26) - g) & ((std::uint64_t{1} << 26) - 1);
    E = (g != 0 ? 126 : 127) - static_cast<std::int64_t>(n);
  }
  const std::uint64_t i_hi = G >> 17, i_mid = (G >> 9) & 0xff, i_lo = G & 0x1ff;
  const Exp2Tables& t = exp2_tables();
  const std::uint64_t H = i_hi == 0 ? (std::uint64_t{1} << 28) : t.hi[i_hi - 1];
  // The masks strip the leading 1.0 at bit 28, leaving 2^f - 1; the largest mid and lo entries fit
  // in 19 and 11 bits.
  const std::uint64_t m = i_mid >= 1 ? (t.mid[i_mid - 1] & ((1u << 19) - 1)) : 0;
  const std::uint64_t l = i_lo >= 1 ? (t.lo[i_lo - 1] & ((1u << 11) - 1)) : 0;
  // (1 + m)(1 + l) with 29 fraction bits; the last term is a coarse cross product.
  const std::uint64_t C = (std::uint64_t{1} << 29) + 2 * m + 2 * l + (((l >> 7) * (m >> 15)) >> 5);
  // H · C has 57 fraction bits, 34 of them dropped. Adding 2^31 before bit 33 is read makes
  // rounding up start at 3/8 of a last place.
  const std::uint64_t P = H * C + (std::uint64_t{1} << 31);
  const std::uint64_t mu = (P >> 34) & 0x7fffff, rho = (P >> 33) & 1;
  // The rounded mantissa wraps to zero under the mask below, so the exponent takes the carry, and
  // must do so before the range tests.
  if (rho == 1 && mu == 0x7fffff) ++E;
  if (!negative && (too_large || E >= 255)) return kInf;
  if (negative && (too_large || E <= 0)) return 0;
  return (static_cast<std::uint32_t>(E) << 23) | static_cast<std::uint32_t>((mu + rho) & 0x7fffff);
}

std::uint32_t div_kernel(std::uint32_t a, std::uint32_t b) {
  const Fields fa = fields(a), fb = fields(b);
  const std::uint32_t s = (fa.s ^ fb.s) << 31;
  const bool a_nan = fa.e == 255 && fa.f != 0, b_nan = fb.e == 255 && fb.f != 0;
  const bool a_inf = fa.e == 255 && fa.f == 0, b_inf = fb.e == 255 && fb.f == 0;
  auto nan_rule = [&](std::uint32_t provisional) {
    if (a_nan || b_nan || (a_inf && b_inf) || (fa.e == 0 && fb.e == 0)) return 0x7fc00000u;
    return provisional;
  };
  // Both provisional kInf values, here and for a zero dividend, always turn into NaN: their
  // conditions are cases nan_rule catches.
  if (fa.e == 255) return nan_rule(fb.e == 255 ? kInf : (s | kInf));
  if (fa.e == 0) return nan_rule(fb.e != 0 ? s : kInf);
  if (fb.e == 0) return s | kInf;
  if (fb.e == 255) return nan_rule(s);
  const std::uint64_t A = (1u << 23) + fa.f, B = (1u << 23) + fb.f;
  // Q lies between 2^24 and 2^26, reaching 2^25 exactly when A >= B.
  const std::uint64_t Q = (A << 25) / B, r = (A << 25) % B;
  std::uint64_t S, round_bit;
  std::int32_t c;
  if (Q >= (std::uint64_t{1} << 25)) {
    S = Q >> 2;
    round_bit = (Q >> 1) & 1;
    c = static_cast<std::int32_t>(fa.e) - static_cast<std::int32_t>(fb.e) + 127;
  } else {
    S = (Q >> 1) & 0xffffff;
    round_bit = Q & 1;
    c = static_cast<std::int32_t>(fa.e) - static_cast<std::int32_t>(fb.e) + 126;
  }
  // B is below 2^24, so a set round bit implies r != 0 and no tie arises. An all-ones S comes only
  // with a clear round bit, so rounding never carries into the exponent.
  const std::uint64_t rounded = (round_bit && ((S & 1) || r != 0)) ? S + 1 : S;
  if (c > 254) return s | kInf;
  if (c < 0) return s;
  if (c == 0) return S == 0xffffff ? (s | 0x00800000u) : s;
  return s | (static_cast<std::uint32_t>(c) << 23) | static_cast<std::uint32_t>(rounded & 0x7fffff);
}

}  // namespace

// The operand is read before the result is written, so both pointers may name the same word.
void ve_fp_exp(const std::uint32_t* x, std::uint32_t* result) { *result = exp_unit(*x); }
void ve_fp_div(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* result) { *result = div_kernel(*a, *b); }

}  // namespace npu_alu::neural_engine_v2
