// Pass-op values and the bit-exact element operations of the vector engine (i32 and f32).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu_utils/compact.h"
#include "npu_utils/record.h"
#include "npu_utils/text.h"

namespace npu_config {
struct Config;
}

namespace npu_ir::pass_ops {

// What the element operations read of the hardware: whether floats are normalised the second
// generation's way, and the vector engine's access width W and its half H.
struct ArithContext {
  bool vantorin = false;
  std::uint64_t access_width = 0;  // W = ve_max_access_width
  std::uint64_t half_width = 0;    // H = W / 2

  // The context of a configuration; npu::Error for an unknown architecture id.
  static ArithContext from_config(const npu_config::Config& config);
  // The context of the process-wide configuration.
  static ArithContext global();

  // canonicalize_f32 under this context.
  float canon(float x) const;
};


// ---- value types ------------------------------------------------------------------------------

// The type of a pass-op value.
enum class PoType : std::uint8_t { Float32 = 0, Int32 = 1 };
NPU_ENUM_NAMES(PoType, "Float32", "Int32")

// One calculated value: PoI32 (variant 0) or PoF32 (variant 1), 32 bits of payload.
class PoValue {
 public:
  enum class Kind : std::uint8_t { PoI32 = 0, PoF32 = 1 };

  PoValue() = default;
  static PoValue from_i32(std::int32_t v) { return PoValue(Kind::PoI32, static_cast<std::uint32_t>(v)); }
  static PoValue from_f32(float v);

  Kind kind() const { return kind_; }
  bool is_f32() const { return kind_ == Kind::PoF32; }
  bool is_i32() const { return kind_ == Kind::PoI32; }
  PoType type() const { return is_f32() ? PoType::Float32 : PoType::Int32; }
  std::uint32_t bits() const { return bits_; }
  // The payload; npu::Error "cannot convert PoF32 to i32" / "cannot convert PoI32 to f32".
  std::int32_t to_i32() const;
  float to_f32() const;

  // "5i", "-3i", "1.5f", "1f", "NaNf", "inff".
  void fmt_display(npu_utils::Formatter& f) const;
  // "PoI32(5)", "PoF32(1.5)".
  void fmt_debug(npu_utils::Formatter& f) const;
  // Same kind and same bits.
  friend bool operator==(const PoValue&, const PoValue&) = default;

  // Compact form: u32 kind (0 PoI32, 1 PoF32), then the four payload bytes (kept bit for bit).
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  // Refuses a kind beyond 1 ("variant index 0 <= i < 2") and a short payload.
  static PoValue deserialize(npu_utils::compact::Reader& r);

 private:
  PoValue(Kind k, std::uint32_t bits) : kind_(k), bits_(bits) {}
  Kind kind_ = Kind::PoI32;
  std::uint32_t bits_ = 0;
};

// One element of a stream: a calculated value, or an uncalculated one of a known type.
class PoEval {
 public:
  PoEval() = default;
  PoEval(PoValue v) : calculated_(true), value_(v) {}  // NOLINT: a value is a calculated element
  static PoEval uncalculated(PoType t) {
    PoEval e;
    e.calculated_ = false;
    e.type_ = t;
    return e;
  }

  bool is_calculated() const { return calculated_; }
  // The numeric kind: the value's type, or the type an uncalculated element carries.
  PoType type() const { return calculated_ ? value_.type() : type_; }
  // npu::Error "cannot unwrap uncalculated value" when uncalculated.
  const PoValue& value() const;
  // The float of a PoF32; anything else "cannot convert PoI32 to f32".
  float to_f32() const;
  // The integer of a PoI32; anything else "cannot convert PoF32 to i32".
  std::int32_t to_i32() const;

  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(const PoEval& a, const PoEval& b) {
    if (a.calculated_ != b.calculated_) return false;
    return a.calculated_ ? a.value_ == b.value_ : a.type_ == b.type_;
  }

 private:
  bool calculated_ = true;
  PoValue value_;
  PoType type_ = PoType::Int32;
};

// The zero of a numeric kind: PoI32 0 or PoF32 0.0.
PoValue zero_of(PoType t);

// ---- operation kinds --------------------------------------------------------------------------

#define NPU_PASS_BIN_OPS(X)                                                                    \
  X(BitAnd) X(BitOr) X(BitXor) X(LeftShift) X(LogicRightShift) X(ArithRightShift) X(AddFxp)    \
  X(AddFxpSat) X(SubFxp) X(SubFxpSat) X(LeftShiftSat) X(MulFxp) X(MulInt)                      \
  X(ArithRightShiftRound) X(AddF) X(SubF) X(MulF) X(DivF) X(MinF) X(MaxF) X(AbsMinF) X(AbsMaxF) \
  X(MinI) X(MaxI) X(AbsMinI) X(AbsMaxI)
#define NPU_PASS_UN_OPS(X) X(Exp) X(NegExp) X(Sqrt) X(Tanh) X(Sigmoid) X(Erf) X(Log) X(Sin) X(Cos)
#define NPU_PASS_TERN_OPS(X) X(FmaF)
#define NPU_PASS_LOCAL_REDUCE_OPS(X)                                                    \
  X(LocalReduceAddFxpSat) X(LocalReduceAddF) X(LocalReduceMaxI) X(LocalReduceMaxF) \
  X(LocalReduceMinI) X(LocalReduceMinF)
#define NPU_PASS_GLOBAL_REDUCE_OPS(X)                                                          \
  X(GlobalReduceMulF) X(GlobalReduceAddFxp) X(GlobalReduceAddFxpSat) X(GlobalReduceAddF)     \
  X(GlobalReduceMaxI) X(GlobalReduceMaxF) X(GlobalReduceMinI) X(GlobalReduceMinF)

#define NPU_PASS_ENUM_ITEM(n) n,
#define NPU_PASS_ENUM_NAME(n) #n,
#define NPU_PASS_DECLARE_OPS(Enum, LIST)                              \
  enum class Enum : std::uint8_t { LIST(NPU_PASS_ENUM_ITEM) };       \
  constexpr auto npu_enum_names(Enum) {                               \
    return std::to_array<std::string_view>({LIST(NPU_PASS_ENUM_NAME)}); \
  }

NPU_PASS_DECLARE_OPS(BinOp, NPU_PASS_BIN_OPS)
NPU_PASS_DECLARE_OPS(UnOp, NPU_PASS_UN_OPS)
NPU_PASS_DECLARE_OPS(TernOp, NPU_PASS_TERN_OPS)
NPU_PASS_DECLARE_OPS(LocalReduceOp, NPU_PASS_LOCAL_REDUCE_OPS)
NPU_PASS_DECLARE_OPS(GlobalReduceOp, NPU_PASS_GLOBAL_REDUCE_OPS)

// The type an operation produces (float operations: AddF..AbsMaxF; the float reductions).
PoType result_type(BinOp op);
PoType result_type(LocalReduceOp op);
PoType result_type(GlobalReduceOp op);

// ---- branch conditions ------------------------------------------------------------------------

// A condition on an input value; every kind but True carries a boundary.
struct InputCmp {
  enum class Kind : std::uint8_t {
    NotEqual, LessOrEqual, GreaterOrEqual, LessOrEqualUnsigned, GreaterOrEqualUnsigned, True
  };
  Kind kind = Kind::True;
  PoValue boundary;

  // "!= 0i", "<= 1.5f", ">= abs(3i)", "true".
  void fmt_display(npu_utils::Formatter& f) const;
  // "NotEqual { boundary: PoI32(0) }", "True".
  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(const InputCmp& a, const InputCmp& b) {
    return a.kind == b.kind && (a.kind == Kind::True || a.boundary == b.boundary);
  }

  // Compact form: u32 kind 0-5, then the boundary PoValue for every kind but True.
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  static InputCmp deserialize(npu_utils::compact::Reader& r);

  // Whether v satisfies the condition. Ordered kinds need v and the boundary of one type
  // ("not f32" / "not i32" after v's type); a NaN never satisfies them; -2147483648 has no
  // magnitude (npu::Error). LessOrEqual* compare canonicalised floats, GreaterOrEqual* raw ones.
  bool accepts(const ArithContext& ctx, const PoValue& v) const;
};

// ---- element operations -----------------------------------------------------------------------

// One binary step: uncalculated operands give an uncalculated element of the op's type; the left
// operand decides the type; the right must match ("cannot convert PoI32 to f32" /
// "cannot convert PoF32 to i32"); a float op on integers "not supported for i32", an integer op
// on floats "not supported for f32".
PoEval binary_op(const ArithContext& ctx, BinOp op, const PoEval& lhs, const PoEval& rhs);
// One float unary step on a canonicalised operand; the result canonicalised.
float unary_op_f32(const ArithContext& ctx, UnOp op, float x);
// FmaF: uncalculated operands give an uncalculated Float32; non-floats "cannot convert PoI32 to f32".
PoEval ternary_op(const ArithContext& ctx, TernOp op, const PoEval& a, const PoEval& b, const PoEval& c);
// One local-reduction step (32-bit saturation for the sum); type mismatch "not f32" / "not i32".
PoEval local_reduce_op(const ArithContext& ctx, LocalReduceOp op, const PoEval& lhs, const PoEval& rhs);
// One global-reduction step; type mismatch "not f32" / "not i32".
PoEval global_reduce_op(const ArithContext& ctx, GlobalReduceOp op, const PoEval& lhs, const PoEval& rhs);

// The integer global reductions; a float op gives "not supported for i32".
std::int32_t reduce_i32(GlobalReduceOp op, std::int32_t first, std::int32_t second);
// The float global reductions on canonicalised operands; an integer op "not supported for f32".
float reduce_f32(const ArithContext& ctx, GlobalReduceOp op, float first, float second);
// Two pass values under a global reduction (the same step as global_reduce_op).
inline PoEval reduce_value(const ArithContext& ctx, GlobalReduceOp op, const PoEval& a, const PoEval& b) {
  return global_reduce_op(ctx, op, a, b);
}

// The starting values of the reductions (max: the lowest finite value, min: the highest).
PoValue local_reduce_identity(LocalReduceOp op);
PoValue global_reduce_identity(GlobalReduceOp op);

// Folds a run from init: floats step by step; integers in a 64-bit accumulator (the sum saturates
// at the 64-bit limits) clamped to i32 at the end; float ops on integers "not supported for i64".
PoValue local_reduce_fold(const ArithContext& ctx, LocalReduceOp op, PoValue init,
                          std::span<const PoValue> values);
// The local reduction of one access: uncalculated input gives H identities; otherwise whole
// chunks folded from the identity, then H - H / chunk identities. LocalReduceAddF needs the
// floating-point unit model's group adder, which this build does not have (npu::Error).
std::vector<PoEval> local_reduce_vector(const ArithContext& ctx, LocalReduceOp op,
                                        std::span<const PoEval> values, std::uint64_t chunk);

// The local reduction of one group, shared by the pass-program and vector-engine pass
// evaluations: the group is cut into complete chunks of max(H, outer) values; each chunk gives one
// row of max(H, inner) values: its pieces (pieces of H values reduced by local_reduce_vector over
// min(outer, H) when inner is 1, else plain pieces of inner values, floats canonicalised), each
// padded with the op's zero, folded position by position from the identity. Returns the rows in
// order. A zero chunk length: "chunks cannot have a size of zero".
std::vector<PoEval> local_reduce_group(const ArithContext& ctx, LocalReduceOp op, std::span<const PoEval> group,
                                       std::uint64_t outer, std::uint64_t inner);

// local_reduce_vector for plain floats: only LocalReduceAddF, LocalReduceMaxF and LocalReduceMinF
// (another op "not f32"), with the float identities.
std::vector<float> local_reduce_vector_f32(const ArithContext& ctx, LocalReduceOp op, std::span<const float> values,
                                           std::uint64_t chunk);

// ---- pairing checks of reduction folds --------------------------------------------------------

// The id of a vector-engine pass lane; debug "RawId(3)".
struct RawId {
  std::uint8_t value = 0;
  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(const RawId&, const RawId&) = default;
};
// The id of a pass-program element; debug "ValidId(3)".
struct ValidId {
  std::uint32_t value = 0;
  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(const ValidId&, const ValidId&) = default;
};

// The text of two entries of a reduction fold whose ids disagree, each id in its debug form:
// "id0 (RawId(3)) != id1 (RawId(11))".
template <class Id>
std::string id_mismatch_text(const Id& first, const Id& second) {
  return "id0 (" + npu_utils::debug_string(first) + ") != id1 (" + npu_utils::debug_string(second) + ")";
}

// The op per group key (bit 3 of a RawId) of a vector-engine pass reduction.
using ReduceOpTable = std::map<std::uint64_t, GlobalReduceOp>;

// One fold step: combines entry i of `first` with entry i of `second` (ids must agree:
// "id0 ({a}) != id1 ({b})"; lists of other lengths are refused), keeping first's ids.
std::vector<std::pair<RawId, float>> merge_reduction_f32(const ArithContext& ctx,
                                                         std::span<const std::pair<RawId, float>> first,
                                                         std::span<const std::pair<RawId, float>> second,
                                                         const ReduceOpTable& table, GlobalReduceOp default_op);
std::vector<std::pair<RawId, std::int32_t>> merge_reduction_i32(
    std::span<const std::pair<RawId, std::int32_t>> first, std::span<const std::pair<RawId, std::int32_t>> second,
    const ReduceOpTable& table, GlobalReduceOp default_op);
std::vector<std::pair<ValidId, PoEval>> merge_reduction_values(const ArithContext& ctx,
                                                               std::span<const std::pair<ValidId, PoEval>> first,
                                                               std::span<const std::pair<ValidId, PoEval>> second,
                                                               GlobalReduceOp op);

}  // namespace npu_ir::pass_ops

namespace npu_utils::compact {

// PoType is stored as u32 0 Int32, 1 Float32: the stored order, not the in-memory one.
template <>
struct Codec<npu_ir::pass_ops::PoType> {
  static npu_ir::pass_ops::PoType read(Reader& r);
  static void write(Writer& w, npu_ir::pass_ops::PoType t);
  static void add_size(SizeCounter& s, npu_ir::pass_ops::PoType) { s.add(4); }
};

}  // namespace npu_utils::compact
