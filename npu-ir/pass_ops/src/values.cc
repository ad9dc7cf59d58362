// Pass-op values and the bit-exact element operations of the vector engine (i32 and f32).
#include "npu_ir/pass_ops/values.h"

#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "npu_alu/float_operations.h"
#include "npu_alu/vantorin_fp_group.h"
#include "npu_config/config.h"
#include "npu_utils/checked.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir::pass_ops {

// A failing pass program ends with one report carrying the system's text.
using npu_utils::fail_report;

namespace {

// The 32-bit limits are used as saturation bounds by clamp_i32 and as the refused value in
// InputCmp::accepts.
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
// Both float limits are finite, not infinities. Max reductions start from the lowest and min
// reductions from the highest, so a reduction over no elements yields a finite number.
constexpr std::uint32_t kLowestF32Bits = 0xFF7FFFFFu;   // -3.4028235e38
constexpr std::uint32_t kHighestF32Bits = 0x7F7FFFFFu;  // 3.4028235e38

// Saturates a result that was computed in 64 bits. The caller has to widen before adding or
// subtracting: 2147483647 + 1 arrives as 2147483648 and leaves as 2147483647, whereas a 32-bit sum
// would have overflowed before this check.
std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(v < kI32Min ? kI32Min : (v > kI32Max ? kI32Max : v));
}
// Wrapping operations compute in unsigned, where overflow is defined modulo 2^32, and come back
// through this cast. The same arithmetic on signed operands would be undefined on overflow.
std::int32_t wrap_i32(std::uint32_t v) { return static_cast<std::int32_t>(v); }
// The widening comes before the negation because the magnitude of -2147483648 is 2147483648, which
// does not fit in 32 bits.
std::int64_t magnitude(std::int32_t v) { return v < 0 ? -static_cast<std::int64_t>(v) : v; }

// The ordered float rules: min prefers the sign bit set on ties, max the sign bit clear;
// unordered operands give a + b (a NaN).
float min_rule(float a, float b) {
  if (a < b) return a;
  if (b < a) return b;
  // Equal operands still matter here because +0 and -0 compare equal. min_rule(+0, -0) gives -0 in
  // either operand order, so the result does not depend on which operand comes first.
  if (a == b) return std::signbit(a) ? a : b;
  // Reached only when at least one operand is NaN, since two ordered floats satisfy one of the
  // three tests above.
  return a + b;
}
float max_rule(float a, float b) {
  if (a > b) return a;
  if (b > a) return b;
  if (a == b) return std::signbit(a) ? b : a;
  return a + b;
}

using IntFn = std::int32_t (*)(std::int32_t, std::int32_t);
using FloatFn = float (*)(float, float);

// Integer binary operations by BinOp index; null for the float operations.
constexpr std::array<IntFn, 26> kIntBinOps = {
    [](std::int32_t a, std::int32_t b) { return a & b; },
    [](std::int32_t a, std::int32_t b) { return a | b; },
    [](std::int32_t a, std::int32_t b) { return a ^ b; },
    [](std::int32_t a, std::int32_t b) { return wrap_i32(static_cast<std::uint32_t>(a) << (b & 31)); },
    [](std::int32_t a, std::int32_t b) { return wrap_i32(static_cast<std::uint32_t>(a) >> (b & 31)); },
    [](std::int32_t a, std::int32_t b) { return a >> (b & 31); },
    [](std::int32_t a, std::int32_t b) {
      return wrap_i32(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
    },
    [](std::int32_t a, std::int32_t b) { return clamp_i32(std::int64_t{a} + b); },
    [](std::int32_t a, std::int32_t b) {
      return wrap_i32(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
    },
    [](std::int32_t a, std::int32_t b) { return clamp_i32(std::int64_t{a} - b); },
    [](std::int32_t a, std::int32_t b) {  // LeftShiftSat
      const int s = b & 31;
      // The shift is exact for a in [-limit, limit - 1]. With s = 4 the limit is 2^27 = 134217728:
      // a = 134217727 gives 2147483632, and a = 134217728 saturates to 2147483647. At a = -limit
      // the saturated value equals the exact one. The limit is held in 64 bits because s = 0 makes
      // it 2^31.
      const std::int64_t limit = std::int64_t{1} << (31 - s);
      if (a > limit - 1) return kI32Max;
      if (a <= -limit) return kI32Min;
      return wrap_i32(static_cast<std::uint32_t>(a) << s);
    },
    [](std::int32_t a, std::int32_t b) {  // MulFxp: a * b / 2^31 rounded half up
      // The one pair whose result does not fit: 2^62 / 2^31 is 2^31, one above the largest i32.
      if (a == kI32Min && b == kI32Min) return kI32Max;
      // Shifting by 30 keeps one fraction bit, adding 1 rounds it, and the last shift drops it.
      // For a = b = 2^30 the steps give 2^30, 2^30 + 1 and 2^29. A tie goes upward: 1 * 2^30 (one
      // half) gives 1, and -1 * 2^30 (minus one half) gives 0.
      return static_cast<std::int32_t>(((std::int64_t{a} * b >> 30) + 1) >> 1);
    },
    [](std::int32_t a, std::int32_t b) {
      return wrap_i32(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
    },
    [](std::int32_t a, std::int32_t b) {  // ArithRightShiftRound: half away from zero
      const int s = b & 31;
      if (s == 0) return a;
      const std::int64_t mask = (std::int64_t{1} << s) - 1;
      const std::int64_t dropped = std::int64_t{a} & mask;
      // The arithmetic shift rounds toward minus infinity, so the dropped bits decide whether to
      // add 1 back. Negative values need a threshold one higher for ties to move away from zero.
      // With s = 1, a = 5 drops 1 > 0 and gives 2 + 1 = 3, while a = -5 drops 1, which is not
      // above 1, and stays at -3.
      const std::int64_t threshold = (mask >> 1) + (a < 0 ? 1 : 0);
      return dropped > threshold ? (a >> s) + 1 : a >> s;
    },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    [](std::int32_t a, std::int32_t b) { return a < b ? a : b; },
    [](std::int32_t a, std::int32_t b) { return a > b ? a : b; },
    [](std::int32_t a, std::int32_t b) {  // AbsMinI
      // The smaller magnitude takes the sign of a, with zero counting as positive. No clamp is
      // needed: m reaches 2^31 only when both operands are -2147483648, and then the negated value
      // fits.
      const std::int64_t m = std::min(magnitude(a), magnitude(b));
      return static_cast<std::int32_t>(a < 0 ? -m : m);
    },
    [](std::int32_t a, std::int32_t b) {  // AbsMaxI
      // A zero a gives zero whatever b holds; without this line a = 0, b = 5 would give 5.
      if (a == 0) return 0;
      const std::int64_t m = std::max(magnitude(a), magnitude(b));
      // Only the positive side can overflow: a = 1 with b = -2147483648 has m = 2147483648, which
      // is clamped to 2147483647. The negated value goes down to -2147483648 at most and fits.
      return a < 0 ? static_cast<std::int32_t>(-m) : clamp_i32(m);
    },
};

// Float binary operations by BinOp index minus 14 (AddF .. AbsMaxF), on canonical operands.
constexpr std::array<FloatFn, 8> kFloatBinOps = {
    [](float a, float b) { return a + b; },
    [](float a, float b) { return a - b; },
    [](float a, float b) { return a * b; },
    [](float a, float b) { return a / b; },
    min_rule,
    max_rule,
    [](float a, float b) { return std::copysign(min_rule(std::fabs(a), std::fabs(b)), a); },
    [](float a, float b) {
      // Returns a itself, so the sign of a zero survives. A NaN does not compare equal to zero and
      // goes on to max_rule.
      if (a == 0.0f) return a;
      return std::copysign(max_rule(std::fabs(a), std::fabs(b)), a);
    },
};

// Doubles as the range check for BinOp: it fails on a value past the 26 table entries. Indices 14
// to 21 are the float operations, which are the null slots of kIntBinOps, so both tables and these
// bounds must change together.
bool is_float_op(BinOp op) {
  const auto i = static_cast<std::size_t>(op);
  if (i >= kIntBinOps.size()) fail_report("invalid operation kind " + std::to_string(i));
  return i >= 14 && i <= 21;
}

// The float step shared by the local and global reductions: sum, product, max, min.
enum class FloatStep : std::uint8_t { Add, Mul, Max, Min, None };

// Both operands are brought to canonical form before the step and the result once more after it,
// so comparisons in max_rule and min_rule see the same values the arithmetic would. A None step
// means an integer reduction kind was given floats, and it fails.
float float_step(const ArithContext& ctx, FloatStep step, float a, float b) {
  a = ctx.canon(a);
  b = ctx.canon(b);
  float r = 0.0f;
  switch (step) {
    case FloatStep::Add: r = a + b; break;
    case FloatStep::Mul: r = a * b; break;
    case FloatStep::Max: r = max_rule(a, b); break;
    case FloatStep::Min: r = min_rule(a, b); break;
    case FloatStep::None: fail_report("not supported for f32");
  }
  return ctx.canon(r);
}

// Integer reduction steps: wrapping sum, saturating sum, max, min.
enum class IntStep : std::uint8_t { Add, AddSat, Max, Min, None };

std::int32_t int_step(IntStep step, std::int32_t a, std::int32_t b) {
  switch (step) {
    case IntStep::Add: return wrap_i32(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
    case IntStep::AddSat: return clamp_i32(std::int64_t{a} + b);
    case IntStep::Max: return a > b ? a : b;
    case IntStep::Min: return a < b ? a : b;
    case IntStep::None: break;
  }
  // Reached for IntStep::None, which is how a float reduction kind applied to integers is refused.
  fail_report("not supported for i32");
}

// Per reduction kind: its type, its float step, its integer step and its identity bits.
struct ReduceRow {
  // In each row exactly one of the two steps is set and the other is None. That None is what
  // reports operands of the wrong type, because the reduction functions pick float or integer by
  // the operands and then use the matching column.
  PoType type;
  FloatStep f;
  IntStep i;
  // Kept as raw bits so that one field serves both types; identity_of reads them according to the
  // row's type.
  std::uint32_t identity;
};

// Indexed by the enumerator's value, so the rows must stay in the order of LocalReduceOp. The
// identity 0x80000000 reads as -2147483648 and 0x7FFFFFFF as 2147483647, the neutral elements of
// integer max and min.
constexpr std::array<ReduceRow, 6> kLocalRows = {{
    {PoType::Int32, FloatStep::None, IntStep::AddSat, 0},
    {PoType::Float32, FloatStep::Add, IntStep::None, 0},
    {PoType::Int32, FloatStep::None, IntStep::Max, 0x80000000u},
    {PoType::Float32, FloatStep::Max, IntStep::None, kLowestF32Bits},
    {PoType::Int32, FloatStep::None, IntStep::Min, 0x7FFFFFFFu},
    {PoType::Float32, FloatStep::Min, IntStep::None, kHighestF32Bits},
}};

// Rows follow the order of GlobalReduceOp. Product and wrapping sum appear here and not in the
// local table; the product's identity 0x3F800000 is the bit pattern of 1.0f.
constexpr std::array<ReduceRow, 8> kGlobalRows = {{
    {PoType::Float32, FloatStep::Mul, IntStep::None, 0x3F800000u},
    {PoType::Int32, FloatStep::None, IntStep::Add, 0},
    {PoType::Int32, FloatStep::None, IntStep::AddSat, 0},
    {PoType::Float32, FloatStep::Add, IntStep::None, 0},
    {PoType::Int32, FloatStep::None, IntStep::Max, 0x80000000u},
    {PoType::Float32, FloatStep::Max, IntStep::None, kLowestF32Bits},
    {PoType::Int32, FloatStep::None, IntStep::Min, 0x7FFFFFFFu},
    {PoType::Float32, FloatStep::Min, IntStep::None, kHighestF32Bits},
}};

// Kinds arrive from program files: a value outside the enumeration is refused, never indexed.
template <class Enum, std::size_t N>
std::size_t checked_index(Enum e, const std::array<ReduceRow, N>&) {
  const auto i = static_cast<std::size_t>(e);
  if (i >= N) fail_report("invalid operation kind " + std::to_string(i));
  return i;
}
const ReduceRow& row(LocalReduceOp op) { return kLocalRows[checked_index(op, kLocalRows)]; }
const ReduceRow& row(GlobalReduceOp op) { return kGlobalRows[checked_index(op, kGlobalRows)]; }

PoValue identity_of(const ReduceRow& r) {
  return r.type == PoType::Float32 ? PoValue::from_f32(std::bit_cast<float>(r.identity))
                                   : PoValue::from_i32(static_cast<std::int32_t>(r.identity));
}

// One reduction step over two elements (Algorithms of the local and global reductions).
PoEval reduce_step(const ArithContext& ctx, const ReduceRow& r, const PoEval& lhs, const PoEval& rhs) {
  // An uncalculated operand wins over everything else: the result is uncalculated with the row's
  // type, and the type checks below are not reached. So a type mismatch is reported only when both
  // elements hold values.
  if (!lhs.is_calculated() || !rhs.is_calculated()) return PoEval::uncalculated(r.type);
  const PoValue& a = lhs.value();
  const PoValue& b = rhs.value();
  // The branch follows the left operand's type, not the row's. If the operands agree with each
  // other but not with the reduction kind, the None step in the row raises the failure.
  if (a.is_f32()) {
    if (!b.is_f32()) fail_report("not f32");
    return PoValue::from_f32(float_step(ctx, r.f, a.to_f32(), b.to_f32()));
  }
  if (!b.is_i32()) fail_report("not i32");
  return PoValue::from_i32(int_step(r.i, a.to_i32(), b.to_i32()));
}

// Combines two lists position by position. There is no lookup or sorting, so both must hold the
// same ids in the same order; a differing length or id ends in a failure, and two empty lists give
// an empty result. The output keeps the order and ids of the first list.
template <class Id, class Value, class Combine>
std::vector<std::pair<Id, Value>> merge_lists(std::span<const std::pair<Id, Value>> first,
                                              std::span<const std::pair<Id, Value>> second, Combine combine) {
  if (first.size() != second.size()) {
    fail_report("reduction lists differ in length (" + std::to_string(first.size()) + " != " +
         std::to_string(second.size()) + ")");
  }
  std::vector<std::pair<Id, Value>> out;
  out.reserve(first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto& [ida, va] = first[i];
    const auto& [idb, vb] = second[i];
    if (!(ida == idb)) {
      fail_report(id_mismatch_text(ida, idb));
    }
    out.emplace_back(ida, combine(ida, va, vb));
  }
  return out;
}

GlobalReduceOp table_op(const ReduceOpTable& table, GlobalReduceOp default_op, RawId id) {
  // Bit 3 of the id selects the table entry. Id 5 gives key 0, id 13 (binary 1101) gives key 1,
  // and id 21 (binary 10101) gives key 0 again. A key without an entry falls back to the default
  // operation.
  auto it = table.find((id.value >> 3) & 1u);
  return it == table.end() ? default_op : it->second;
}

}  // namespace

ArithContext ArithContext::from_config(const npu_config::Config& config) {
  ArithContext c;
  c.vantorin = config.architecture_kind() == npu_config::ArchitectureKind::Vantorin;
  c.access_width = config.ve_max_access_width;
  c.half_width = config.ve_max_access_width_half();
  return c;
}

// Reads the global configuration on each call; code that already holds a configuration should go
// through from_config so that all its steps use the same widths.
ArithContext ArithContext::global() { return from_config(npu_config::global_config()); }

float ArithContext::canon(float x) const { return npu_alu::canonicalize_f32(x, vantorin); }

// ---- values -----------------------------------------------------------------------------------

PoValue PoValue::from_f32(float v) { return PoValue(Kind::PoF32, std::bit_cast<std::uint32_t>(v)); }

std::int32_t PoValue::to_i32() const {
  // The bits are not reinterpreted and the number is not converted: asking for the wrong type is a
  // failure. The Display and Debug methods read bits_ directly after checking the type themselves.
  if (!is_i32()) fail_report("cannot convert PoF32 to i32");
  return static_cast<std::int32_t>(bits_);
}

float PoValue::to_f32() const {
  if (!is_f32()) fail_report("cannot convert PoI32 to f32");
  return std::bit_cast<float>(bits_);
}

void PoValue::fmt_display(npu_utils::Formatter& f) const {
  if (is_f32()) {
    f.write(npu_utils::display_f32(std::bit_cast<float>(bits_)));
    f.write('f');
  } else {
    f.write(std::to_string(static_cast<std::int32_t>(bits_)));
    f.write('i');
  }
}

void PoValue::fmt_debug(npu_utils::Formatter& f) const {
  if (is_f32()) {
    f.debug_tuple("PoF32").field(std::bit_cast<float>(bits_)).finish();
  } else {
    f.debug_tuple("PoI32").field(static_cast<std::int32_t>(bits_)).finish();
  }
}

const PoValue& PoEval::value() const {
  if (!calculated_) fail_report("cannot unwrap uncalculated value");
  return value_;
}

float PoEval::to_f32() const {
  // Tests the calculated flag as well, so an uncalculated element is refused here with the same
  // message as one of the wrong type. Use value() to have the two cases reported separately.
  if (!calculated_ || !value_.is_f32()) fail_report("cannot convert PoI32 to f32");
  return value_.to_f32();
}

std::int32_t PoEval::to_i32() const {
  if (!calculated_ || !value_.is_i32()) fail_report("cannot convert PoF32 to i32");
  return value_.to_i32();
}

void PoEval::fmt_debug(npu_utils::Formatter& f) const {
  if (calculated_) {
    f.debug_tuple("Value").field(value_).finish();
  } else {
    f.debug_tuple("Uncalculated").field(type_).finish();
  }
}

PoValue zero_of(PoType t) { return t == PoType::Float32 ? PoValue::from_f32(0.0f) : PoValue::from_i32(0); }

// Goes through is_float_op, so asking for the type of an out-of-range kind fails instead of giving
// a type.
PoType result_type(BinOp op) { return is_float_op(op) ? PoType::Float32 : PoType::Int32; }
PoType result_type(LocalReduceOp op) { return row(op).type; }
PoType result_type(GlobalReduceOp op) { return row(op).type; }

// ---- conditions -------------------------------------------------------------------------------

void InputCmp::fmt_display(npu_utils::Formatter& f) const {
  const std::string b = npu_utils::display_string(boundary);
  switch (kind) {
    case Kind::NotEqual: f.write("!= " + b); break;
    case Kind::LessOrEqual: f.write("<= " + b); break;
    case Kind::GreaterOrEqual: f.write(">= " + b); break;
    case Kind::LessOrEqualUnsigned: f.write("<= abs(" + b + ")"); break;
    case Kind::GreaterOrEqualUnsigned: f.write(">= abs(" + b + ")"); break;
    case Kind::True: f.write("true"); break;
  }
}

void InputCmp::fmt_debug(npu_utils::Formatter& f) const {
  static constexpr std::array<std::string_view, 6> names = {
      "NotEqual", "LessOrEqual", "GreaterOrEqual", "LessOrEqualUnsigned", "GreaterOrEqualUnsigned", "True"};
  const auto k = static_cast<std::size_t>(kind);
  // An unknown kind is printed as its number, so that debug text can still be produced for a
  // record that accepts() would refuse.
  if (k >= names.size()) {
    f.write(std::to_string(k));
    return;
  }
  const auto name = names[k];
  // The True condition ignores its boundary, so the text leaves it out.
  if (kind == Kind::True) {
    f.write(name);
    return;
  }
  f.debug_struct(name).field("boundary", boundary).finish();
}

bool InputCmp::accepts(const ArithContext& ctx, const PoValue& v) const {
  if (kind == Kind::True) return true;
  // Without this check an unknown kind would reach the end of the function and be evaluated as a
  // signed >= comparison.
  if (static_cast<std::size_t>(kind) > static_cast<std::size_t>(Kind::True)) fail_report("invalid condition kind");
  if (kind == Kind::NotEqual) {
    // Values of different types count as different, so NotEqual accepts them, while the ordered
    // conditions further down fail on the same pair.
    if (v.kind() != boundary.kind()) return true;
    if (v.is_i32()) return v.bits() != boundary.bits();
    const float a = v.to_f32(), b = boundary.to_f32();
    // Two NaNs are treated as equal here, so NotEqual rejects a NaN against a NaN boundary. One
    // NaN against a number is accepted, and +0 against -0 is rejected because they compare equal.
    if (std::isnan(a) && std::isnan(b)) return false;
    return !(a == b);
  }
  // The ordered conditions: same types only.
  if (v.kind() != boundary.kind()) fail_report(v.is_f32() ? "not f32" : "not i32");
  // The kinds named Unsigned compare magnitudes, not unsigned bit patterns. A value of -5 against
  // a boundary of 3 passes GreaterOrEqualUnsigned, since 5 >= 3.
  const bool unsigned_cmp = kind == Kind::LessOrEqualUnsigned || kind == Kind::GreaterOrEqualUnsigned;
  const bool less = kind == Kind::LessOrEqual || kind == Kind::LessOrEqualUnsigned;
  if (v.is_f32()) {
    float a = v.to_f32(), b = boundary.to_f32();
    // The <= kinds compare canonical operands, and canonicalization comes before the absolute
    // value is taken. The >= kinds compare the operands as they are stored.
    if (less) {
      a = ctx.canon(a);
      b = ctx.canon(b);
    }
    if (unsigned_cmp) {
      a = std::fabs(a);
      b = std::fabs(b);
    }
    return less ? a <= b : a >= b;  // false for a NaN operand
  }
  std::int64_t a = v.to_i32(), b = boundary.to_i32();
  if (unsigned_cmp) {
    // The operands are held in 64 bits and could be negated, but a magnitude that does not fit in
    // i32 is deliberately refused, for the value and the boundary alike.
    if (a == kI32Min || b == kI32Min) fail_report("attempt to negate with overflow");
    a = a < 0 ? -a : a;
    b = b < 0 ? -b : b;
  }
  return less ? a <= b : a >= b;
}

// ---- element operations -----------------------------------------------------------------------

PoEval binary_op(const ArithContext& ctx, BinOp op, const PoEval& lhs, const PoEval& rhs) {
  // Uncalculated elements pass through with the operation's result type. result_type also
  // validates the kind, so a bad kind fails even when there is nothing to compute.
  if (!lhs.is_calculated() || !rhs.is_calculated()) return PoEval::uncalculated(result_type(op));
  const PoValue& a = lhs.value();
  const PoValue& b = rhs.value();
  const auto i = static_cast<std::size_t>(op);
  if (a.is_f32()) {
    if (!b.is_f32()) fail_report("cannot convert PoI32 to f32");
    // This check must come before the table access: for a kind below 14 the index i - 14 would
    // wrap around to a huge unsigned value.
    if (!is_float_op(op)) fail_report("not supported for f32");
    return PoValue::from_f32(ctx.canon(kFloatBinOps[i - 14](ctx.canon(a.to_f32()), ctx.canon(b.to_f32()))));
  }
  if (!b.is_i32()) fail_report("cannot convert PoF32 to i32");
  // Keeps kIntBinOps from being called through one of its null entries, and rejects kinds past the
  // end of the table.
  if (is_float_op(op)) fail_report("not supported for i32");
  return PoValue::from_i32(kIntBinOps[i](a.to_i32(), b.to_i32()));
}

float unary_op_f32(const ArithContext& ctx, UnOp op, float x) {
  // The switch below has no default, so an unknown kind would otherwise fall through and return
  // the canonical form of 0.0f.
  if (static_cast<std::size_t>(op) >= npu_enum_names(op).size()) {
    fail_report("invalid operation kind " + std::to_string(static_cast<std::size_t>(op)));
  }
  x = ctx.canon(x);
  float r = 0.0f;
  switch (op) {
    case UnOp::Exp: r = std::exp(x); break;
    case UnOp::NegExp: r = std::exp(-x); break;
    case UnOp::Sqrt: r = std::sqrt(x); break;
    case UnOp::Tanh: r = std::tanh(x); break;
    case UnOp::Sigmoid: {
      // Evaluated in three single-precision steps, each stored in a float. Folding them into
      // another formula could change the last bits of the result. For x = 0 the steps are e = 1, d
      // = 2 and r = 0.5.
      const float e = std::exp(-x);
      const float d = e + 1.0f;
      r = 1.0f / d;
      break;
    }
    // Computed in double and rounded to single at the end, unlike the other functions here, which
    // are evaluated in single precision.
    case UnOp::Erf: r = static_cast<float>(std::erf(static_cast<double>(x))); break;
    case UnOp::Log: r = std::log(x); break;
    case UnOp::Sin:
    case UnOp::Cos:
      // The second generation's unit covers only |x| below 2*pi (rounded to single).
      if (ctx.vantorin && (std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFu) >= 0x40C90FDBu) {
        // A quiet NaN. The test clears the sign bit and compares bit patterns as integers, which
        // orders float magnitudes correctly and also places infinities and NaNs at or above the
        // limit.
        r = std::bit_cast<float>(std::uint32_t{0x7FC00000});
      } else {
        r = op == UnOp::Sin ? std::sin(x) : std::cos(x);
      }
      break;
  }
  return ctx.canon(r);
}

PoEval ternary_op(const ArithContext& ctx, TernOp, const PoEval& a, const PoEval& b, const PoEval& c) {
  if (!a.is_calculated() || !b.is_calculated() || !c.is_calculated()) {
    return PoEval::uncalculated(PoType::Float32);
  }
  const float x = ctx.canon(a.to_f32()), y = ctx.canon(b.to_f32()), z = ctx.canon(c.to_f32());
  // std::fma rounds once, after the addition; writing x * y + z could round twice and give
  // different bits. The operation kind is not consulted, and integer operands fail in to_f32.
  return PoValue::from_f32(ctx.canon(std::fma(x, y, z)));
}

PoEval local_reduce_op(const ArithContext& ctx, LocalReduceOp op, const PoEval& lhs, const PoEval& rhs) {
  return reduce_step(ctx, row(op), lhs, rhs);
}

PoEval global_reduce_op(const ArithContext& ctx, GlobalReduceOp op, const PoEval& lhs, const PoEval& rhs) {
  return reduce_step(ctx, row(op), lhs, rhs);
}

// Takes plain integers and needs no context, because the integer steps do not canonicalize. A
// float reduction kind fails through its None step.
std::int32_t reduce_i32(GlobalReduceOp op, std::int32_t first, std::int32_t second) {
  return int_step(row(op).i, first, second);
}

float reduce_f32(const ArithContext& ctx, GlobalReduceOp op, float first, float second) {
  return float_step(ctx, row(op).f, first, second);
}

PoValue local_reduce_identity(LocalReduceOp op) { return identity_of(row(op)); }
PoValue global_reduce_identity(GlobalReduceOp op) { return identity_of(row(op)); }

PoValue local_reduce_fold(const ArithContext& ctx, LocalReduceOp op, PoValue init,
                          std::span<const PoValue> values) {
  const ReduceRow& r = row(op);
  if (init.is_f32()) {
    float acc = init.to_f32();
    for (const PoValue& v : values) {
      if (!v.is_f32()) fail_report("not f32");
      acc = float_step(ctx, r.f, acc, v.to_f32());
    }
    return PoValue::from_f32(acc);
  }
  // Sums are gathered in 64 bits and clamped to 32 bits once at the end, so the result can differ
  // from repeated local_reduce_op calls. Folding 2147483647, 1, -1 from 0 gives 2147483647 here,
  // while saturating after each step gives 2147483646.
  std::int64_t acc = init.to_i32();
  for (const PoValue& v : values) {
    if (!v.is_i32()) fail_report("not i32");
    const std::int64_t x = v.to_i32();
    switch (r.i) {
      case IntStep::AddSat:
        // If even the 64-bit sum overflows, it sticks to the limit on the side of the added
        // element.
        acc = npu_utils::try_add<std::int64_t>(acc, x).value_or(
            x < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max());
        break;
      case IntStep::Max: acc = std::max(acc, x); break;
      case IntStep::Min: acc = std::min(acc, x); break;
      case IntStep::Add:
      case IntStep::None: fail_report("not supported for i64");
    }
  }
  return PoValue::from_i32(clamp_i32(acc));
}

std::vector<PoEval> local_reduce_vector(const ArithContext& ctx, LocalReduceOp op,
                                        std::span<const PoEval> values, std::uint64_t chunk) {
  const std::uint64_t h = ctx.half_width;
  const PoValue identity = local_reduce_identity(op);
  for (const PoEval& v : values) {
    // One uncalculated element turns the whole result into h identity values, which count as
    // calculated. The uncalculated state therefore does not leave this function.
    if (!v.is_calculated()) return std::vector<PoEval>(h, identity);
  }
  if (op == LocalReduceOp::LocalReduceAddF) {
    // The unit model takes exactly four lanes and groups of at most four; a stored program can
    // ask for anything, so refuse instead of tripping the model's assertions.
    if (chunk == 0 || chunk > 4) fail_report("assertion failed: group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH");
    if (values.size() != 4) fail_report("vantorin_fp_group needs 4 lanes, got " + std::to_string(values.size()));
    std::array<float, 4> lanes{};
    for (std::size_t k = 0; k < 4; ++k) {
      if (!values[k].value().is_f32()) fail_report("not f32");
      lanes[k] = values[k].value().to_f32();
    }
    std::vector<PoEval> out;
    // Float addition is not associative, so the order of additions shows in the result bits. Float
    // sums are therefore left to the unit model instead of the left-to-right fold used for the
    // other kinds, and its lanes are returned without padding.
    for (float v : npu_alu::vantorin_fp_group(lanes, static_cast<std::uint32_t>(chunk))) {
      out.emplace_back(PoValue::from_f32(v));
    }
    return out;
  }
  if (chunk == 0) fail_report("chunks cannot have a size of zero");
  if (h % chunk != 0) {
    fail_report("access half width " + std::to_string(h) + " is not a multiple of chunk size " + std::to_string(chunk));
  }
  std::vector<PoEval> out;
  std::vector<PoValue> piece;
  // Each full chunk is folded from the identity into one value; elements after the last full chunk
  // are ignored.
  for (std::size_t start = 0; start + chunk <= values.size(); start += chunk) {
    piece.clear();
    for (std::size_t k = start; k < start + chunk; ++k) piece.push_back(values[k].value());
    out.emplace_back(local_reduce_fold(ctx, op, identity, piece));
  }
  // The results come first and identities fill the rest. With h = 4, four values and chunk = 2
  // there are two results followed by 4 - 2 = 2 identities, h lanes in all.
  out.insert(out.end(), h - h / chunk, identity);
  return out;
}

std::vector<PoEval> local_reduce_group(const ArithContext& ctx, LocalReduceOp op, std::span<const PoEval> group,
                                       std::uint64_t outer, std::uint64_t inner) {
  const std::uint64_t h = ctx.half_width;
  // A chunk is the span reduced into one output row of width lanes, and it is consumed in pieces
  // of piece_len. With h = 4, outer = 8 and inner = 4, elements 0-3 and 4-7 are combined lane by
  // lane into four outputs. With inner = 1 the pieces also have 4 elements, but each is first
  // reduced within itself.
  const std::uint64_t chunk_len = std::max(h, outer);
  const std::uint64_t width = std::max(h, inner);
  const std::uint64_t piece_len = inner == 1 ? h : inner;
  // A zero length would keep the loops below from advancing.
  if (chunk_len == 0 || piece_len == 0) fail_report("chunks cannot have a size of zero");
  const PoEval identity(local_reduce_identity(op));
  const PoEval zero(zero_of(result_type(op)));
  std::vector<PoEval> out;
  std::vector<PoEval> values;
  for (std::size_t c = 0; c + chunk_len <= group.size(); c += chunk_len) {
    std::vector<PoEval> acc(width, identity);
    for (std::size_t p = c; p + piece_len <= c + chunk_len; p += piece_len) {
      values.clear();
      for (std::size_t i = p; i < p + piece_len; ++i) {
        const PoEval& v = group[i];
        values.push_back(v.is_calculated() && v.value().is_f32() ? PoEval(PoValue::from_f32(ctx.canon(v.to_f32()))) : v);
      }
      // Groups inside a piece cannot be longer than h, hence the minimum; a larger outer stride is
      // covered by combining the pieces afterwards. This path also replaces uncalculated lanes by
      // identities, while for other inner strides an uncalculated lane makes its accumulator lane
      // uncalculated for the rest of the chunk.
      if (inner == 1) values = local_reduce_vector(ctx, op, values, std::min(outer, h));
      // Checked before the resize, which would otherwise drop the extra lanes silently.
      if (values.size() > width) {
        fail_report("reduction piece(" + std::to_string(values.size()) + ") exceeds its row width");
      }
      // Short pieces are filled with zeros, not identities. With width 4 and inner = 2, lanes 2
      // and 3 of an integer max start at -2147483648 and end at 0.
      values.resize(width, zero);
      for (std::size_t i = 0; i < width; ++i) acc[i] = local_reduce_op(ctx, op, acc[i], values[i]);
    }
    out.insert(out.end(), acc.begin(), acc.end());
  }
  return out;
}

std::vector<float> local_reduce_vector_f32(const ArithContext& ctx, LocalReduceOp op, std::span<const float> values,
                                           std::uint64_t chunk) {
  // Checked up front so that an integer kind is refused before any work. After it, every returned
  // lane, identity padding included, has to be a float for to_f32 to accept it.
  if (result_type(op) != PoType::Float32) fail_report("not f32");
  std::vector<PoEval> evals;
  evals.reserve(values.size());
  for (float v : values) evals.emplace_back(PoValue::from_f32(v));
  std::vector<float> out;
  for (const PoEval& e : local_reduce_vector(ctx, op, evals, chunk)) out.push_back(e.to_f32());
  return out;
}

// ---- pairing checks ---------------------------------------------------------------------------

void RawId::fmt_debug(npu_utils::Formatter& f) const { f.debug_tuple("RawId").field(value).finish(); }
void ValidId::fmt_debug(npu_utils::Formatter& f) const { f.debug_tuple("ValidId").field(value).finish(); }

std::vector<std::pair<RawId, float>> merge_reduction_f32(const ArithContext& ctx,
                                                         std::span<const std::pair<RawId, float>> first,
                                                         std::span<const std::pair<RawId, float>> second,
                                                         const ReduceOpTable& table, GlobalReduceOp default_op) {
  // The operation is chosen anew for each id, so one list can mix reductions, for example a sum
  // for ids with bit 3 clear and a max for the others.
  return merge_lists(first, second, [&](RawId id, float a, float b) {
    return reduce_f32(ctx, table_op(table, default_op, id), a, b);
  });
}

std::vector<std::pair<RawId, std::int32_t>> merge_reduction_i32(
    std::span<const std::pair<RawId, std::int32_t>> first, std::span<const std::pair<RawId, std::int32_t>> second,
    const ReduceOpTable& table, GlobalReduceOp default_op) {
  return merge_lists(first, second, [&](RawId id, std::int32_t a, std::int32_t b) {
    return reduce_i32(table_op(table, default_op, id), a, b);
  });
}

std::vector<std::pair<ValidId, PoEval>> merge_reduction_values(const ArithContext& ctx,
                                                               std::span<const std::pair<ValidId, PoEval>> first,
                                                               std::span<const std::pair<ValidId, PoEval>> second,
                                                               GlobalReduceOp op) {
  // Uses one operation for the whole list; the id takes part in the pairing check but not in the
  // choice of operation.
  return merge_lists(first, second,
                     [&](ValidId, const PoEval& a, const PoEval& b) { return reduce_value(ctx, op, a, b); });
}

}  // namespace npu_ir::pass_ops
