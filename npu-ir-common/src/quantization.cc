// Quantization arithmetic: parameters, scales, zero points, ranges and the quantized constructors.
#include <algorithm>
#include <cmath>
#include <limits>

#include "npu_alu/quantize.h"
#include "npu_alu/types.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/element_type_range.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/text.h"

namespace npu_ir_common {

namespace {

using npu_utils::display_f64;
// Serves both as the width given to an empty range and as the scale of a parameter whose ends are
// equal.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// The smallest normal 32-bit float, used as the floor for filter scales that would otherwise
// vanish.
constexpr double kMinPositiveF32 = 1.1754943508222875e-38;

using npu::fail;

// Round half away from zero, then convert with saturation (NaN gives 0).
std::int32_t round_to_i32(double v) { return npu_utils::saturating_cast<std::int32_t>(std::round(v)); }

// lowest - q in i32; a parameter read from a stored form can push it out of range (an error).
std::int32_t checked_zero_point(std::int64_t lowest, std::int32_t q) {
  // The subtraction has to fit in i32. A wrapped result would pass for a valid zero point, so
  // overflow is reported instead.
  return npu_utils::fail_checked::sub<std::int32_t>(lowest, q);
}

// The scale is the width of the range divided by its number of integer steps: 2.55 wide over
// bounds -128 and 127 gives 2.55 / 255 = 0.01.
double parameter_scale(ElementKind kind, const QuantizationParameter& p) {
  auto [lowest, highest] = kind_bounds(kind);
  // Equal ends would give a scale of 0, and parameter_zero_point divides by the scale.
  if (p.min == p.max) return kEpsilon;
  return (p.max - p.min) / static_cast<double>(highest - lowest);
}

// Finds the integer that stands for real zero. For the range -1.0 to 1.55 over bounds -128 and 127
// the scale is 0.01, min / s is -100, and the result is -128 + 100 = -28.
std::int32_t parameter_zero_point(ElementKind kind, const QuantizationParameter& p) {
  double s = parameter_scale(kind, p);
  return checked_zero_point(kind_bounds(kind).first, round_to_i32(p.min / s));
}

bool is_float8(ElementKind k) { return k == ElementKind::Float8e4m3 || k == ElementKind::Float8e5m2; }

// Being noreturn, it can end a switch case or guard a function without a break or return after it.
[[noreturn]] void not_yet_implemented() { fail("not yet implemented"); }

std::string length_message(std::size_t n) {
  return "length of quantization parameter (" + std::to_string(n) + ") should match 1";
}

// Prints the whole list, so an error about one bad scale also shows its neighbours.
std::string debug_list(std::span<const double> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += npu_utils::debug_f64(values[i]);
  }
  return out + "]";
}

}  // namespace

// ---- parameters ----

namespace {
// min <= max, which no NaN bound passes.
void require_ordered(double min, double max) {
  if (!(min <= max)) {
    fail("min_value(" + display_f64(min) + ") should be less than or equal to max_value(" + display_f64(max) + ")");
  }
}
}  // namespace

// Checks order alone. The finite width and the widening towards zero that create applies are not
// tested here, so a range that create would change can still pass.
void ElementType::verify_quantization_ranges() const {
  if (const QuantizationInfo* info = quantization_info()) {
    for (const QuantizationParameter& p : info->quantization_parameters) require_ordered(p.min, p.max);
  }
}

QuantizationParameter QuantizationParameter::create(double min, double max) {
  require_ordered(min, max);
  // Two finite ends can still be infinitely far apart: 1e308 minus -1e308 overflows a double. The
  // negated comparison also catches NaN.
  if (!(std::fabs(max - min) < std::numeric_limits<double>::infinity())) {
    fail("max(" + display_f64(max) + ")-min(" + display_f64(min) + ") should be finite number");
  }
  // A range must contain zero so that zero itself can be represented: 2 to 5 becomes 0 to 5, and
  // -5 to -2 becomes -5 to 0. The sign bit is tested rather than the value, so -0.0 counts as
  // negative.
  bool min_neg = std::signbit(min);
  bool max_neg = std::signbit(max);
  if (min_neg && max_neg) {
    max = 0.0;
  } else if (!min_neg && !max_neg) {
    min = 0.0;
  }
  // After the widening above, the ends can be equal only at zero, so adding kEpsilon is not lost
  // to rounding and max ends up above min.
  if (min == max) max = min + kEpsilon;
  return {min, max};
}

// Goes the other way from parameter_scale: the ends are the real values of the kind's lowest and
// highest integers. Int8 with scale 0.5 and zero point 0 gives -64 to 63.5. The range is stored as
// computed, without the widening done by create.
QuantizationParameter QuantizationParameter::from_scale_and_zero_point(ElementKind kind, double scale,
                                                                       std::int32_t zero_point) {
  if (!npu_alu::is_normal_scale(scale)) npu_alu::throw_abnormal_scale(scale);
  auto [lowest, highest] = kind_bounds(kind);
  // Any non-zero Int32 zero point pushes one bound out of i32.
  if (kind == ElementKind::Int32 && zero_point != 0) fail("zero point of int32 should be 0");
  return {npu_alu::dequantize_i32(static_cast<std::int32_t>(lowest), zero_point, scale),
          npu_alu::dequantize_i32(static_cast<std::int32_t>(highest), zero_point, scale)};
}

QuantizationInfo QuantizationInfo::boundless() {
  // Filled in directly because create would refuse it: the distance between these two ends
  // overflows to infinity.
  return {{{std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max()}}, {}};
}

std::vector<QuantizationParameter> parameters_from_pairs(ElementKind kind,
                                                         std::span<const std::pair<double, std::int32_t>> pairs) {
  std::vector<QuantizationParameter> out;
  out.reserve(pairs.size());
  // Order is kept, so entry i of the result belongs to channel i. The first scale that is refused
  // ends the whole conversion with an error.
  for (const auto& [scale, zp] : pairs) out.push_back(QuantizationParameter::from_scale_and_zero_point(kind, scale, zp));
  return out;
}

std::vector<QuantizationParameter> parameters_from_scales(ElementKind kind, std::span<const double> scales) {
  std::vector<QuantizationParameter> out;
  out.reserve(scales.size());
  // A zero point of 0 is the one value accepted for Int32 too, so this works for each kind that
  // has bounds.
  for (double s : scales) out.push_back(QuantizationParameter::from_scale_and_zero_point(kind, s, 0));
  return out;
}

std::int32_t zero_point_i4(double min, double max) {
  // The pair is used as given, without going through create, so no order check or widening takes
  // place.
  return parameter_zero_point(ElementKind::Int4, {min, max});
}

// ---- derived values ----

std::vector<double> ElementType::scales() const {
  // The float8 test comes first, so those kinds fail here whether or not they count as quantized.
  if (is_float8(kind_)) not_yet_implemented();
  // An unquantized type reports one neutral scale, which pairs with the single 0 from zero_points.
  if (!is_quantized()) return {1.0};
  std::vector<double> out;
  for (const auto& p : info_.quantization_parameters) out.push_back(parameter_scale(kind_, p));
  return out;
}

// Entries follow the order of the parameters, so index i here matches index i of scales().
std::vector<std::int32_t> ElementType::zero_points() const {
  if (!is_quantized()) return {0};
  std::vector<std::int32_t> out;
  for (const auto& p : info_.quantization_parameters) out.push_back(parameter_zero_point(kind_, p));
  return out;
}

namespace {

// The single parameter of a per-tensor query; stored forms can hold another count.
const QuantizationParameter& single(const QuantizationInfo& info) {
  const auto& params = info.quantization_parameters;
  // Both an empty list and a per-axis list of several entries fail, so a caller cannot mistake the
  // first channel for the whole tensor.
  if (params.size() != 1) fail(length_message(params.size()));
  return params.front();
}

}  // namespace

double ElementType::scale() const {
  if (is_float8(kind_)) not_yet_implemented();
  if (!is_quantized()) return 1.0;
  return parameter_scale(kind_, single(info_));
}

std::int32_t ElementType::zero_point() const {
  if (!is_quantized()) return 0;
  return parameter_zero_point(kind_, single(info_));
}

// Braced initialisers run left to right, so when both calls would fail the error from scale() is
// the one seen.
std::pair<double, std::int32_t> ElementType::scale_and_zero_point() const { return {scale(), zero_point()}; }

// Reads one channel without building the full lists of scales and zero points. An unquantized type
// accepts any index, because that case returns before the bounds check.
std::pair<double, std::int32_t> ElementType::scale_and_zero_point_of(std::size_t i) const {
  if (is_float8(kind_)) not_yet_implemented();
  if (!is_quantized()) return {1.0, 0};
  const auto& params = info_.quantization_parameters;
  if (i >= params.size())
    fail("quantization parameter " + std::to_string(i) + " asked of a type with " + std::to_string(params.size()));
  const QuantizationParameter& p = params[i];
  const double s = parameter_scale(kind_, p);
  // The zero point is computed from the same parameter as s, so the two values agree.
  return {s, parameter_zero_point(kind_, p)};
}

std::vector<std::pair<double, double>> ElementType::value_ranges() const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  switch (kind_) {
    case ElementKind::Float32:
    case ElementKind::Bfloat16:
    case ElementKind::Float16: return {{-inf, inf}};
    // The upper end is 2^63, one above the largest Int64, because a double cannot hold 2^63 - 1
    // exactly.
    case ElementKind::Int64: return {{-9223372036854775808.0, 9223372036854775808.0}};
    case ElementKind::Bool: return {{0.0, 1.0}};
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2: not_yet_implemented();
    // These kinds take their ranges from the parameters below. The switch has no default, so a new
    // kind has to be placed in one of the groups on purpose.
    case ElementKind::Uint8:
    case ElementKind::Int8:
    case ElementKind::Int32:
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
    case ElementKind::DoubleInt4:
    case ElementKind::Int16: break;
  }
  std::vector<std::pair<double, double>> out;
  for (const auto& p : info_.quantization_parameters) out.push_back(p.to_pair());
  return out;
}

std::pair<double, double> ElementType::value_range() const {
  if (!is_quantized()) return value_ranges().front();
  return single(info_).to_pair();
}

// Counts the ranges rather than the parameters, so kinds with a built-in single range pass as
// well.
std::pair<double, double> ElementType::value_range_per_tensor() const {
  auto ranges = value_ranges();
  if (ranges.size() != 1) fail(length_message(ranges.size()));
  return ranges.front();
}

// Gives the smallest range that covers every channel: -1 to 2 together with -3 to 1 gives -3 to 2.
// The empty case must fail first, since front() needs an element.
std::pair<double, double> ElementType::overall_value_range() const {
  auto ranges = value_ranges();
  if (ranges.empty()) fail("quantization parameter should exist.");
  auto out = ranges.front();
  for (const auto& [lo, hi] : ranges) {
    out.first = std::min(out.first, lo);
    out.second = std::max(out.second, hi);
  }
  return out;
}

namespace {

// Takes the first entry without requiring it to be the only one, so a per-axis type answers with
// the zero point of channel 0.
std::int32_t first_zero_point(const ElementType& t) {
  auto zps = t.zero_points();
  if (zps.empty()) fail("quantization parameter should exist.");
  return zps.front();
}

template <typename T>
T exact(std::int32_t v) {
  // The comparison happens before the cast, so -1 asked for as u8 is an error instead of turning
  // into 255.
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    fail("out of range integral type conversion attempted");
  }
  return static_cast<T>(v);
}

}  // namespace

std::uint8_t ElementType::zero_point_as_u8() const { return exact<std::uint8_t>(first_zero_point(*this)); }
std::int8_t ElementType::zero_point_as_i8() const { return exact<std::int8_t>(first_zero_point(*this)); }
std::int16_t ElementType::zero_point_as_i16() const { return exact<std::int16_t>(first_zero_point(*this)); }
std::int32_t ElementType::zero_point_as_i32() const { return first_zero_point(*this); }
std::int64_t ElementType::zero_point_as_i64() const { return first_zero_point(*this); }

// Clamps where the wider conversions above refuse: a zero point of 12 becomes 7, the largest 4-bit
// signed value.
std::int8_t ElementType::zero_point_as_i4() const {
  return npu_alu::i4::saturating_from_i32(first_zero_point(*this)).value;
}

// Puts the same clamped 4-bit value in both halves of the byte, so a zero point of 3 gives 0x33
// and either half reads back the same.
std::uint8_t ElementType::zero_point_as_di4() const {
  auto v = npu_alu::i4::saturating_from_i32(first_zero_point(*this));
  return npu_alu::di4::set_high(npu_alu::di4::set_low(npu_alu::di4(0), v), v).bits;
}

// When lowest is set the zero point is not computed at all, so a type without parameters does not
// fail on that path.
std::int32_t ElementType::zero_point_or_lowest_i32(bool lowest) const {
  return lowest ? std::numeric_limits<std::int32_t>::min() : zero_point_as_i32();
}

std::int64_t ElementType::zero_point_or_lowest_i64(bool lowest) const {
  return lowest ? std::numeric_limits<std::int64_t>::min() : zero_point_as_i64();
}

std::uint64_t ElementType::lut_shift(std::uint64_t n) const {
  // Bit i of the mask admits the kind whose variant_index() is i. The mask depends on that
  // numbering, so reordering the variants changes which kinds are accepted.
  if (!((0x1986u >> variant_index()) & 1u)) fail("Invalid element type(" + fmt_display() + ")");
  auto [min, max] = value_range_per_tensor();
  // With n equal to 0 the unsigned n - 1 below would wrap to a huge count.
  npu::check_invariant(n >= 1, "n >= 1");
  // Equals floor(8 + log2(exp(min - max) * (n - 1) + 1)). One element gives 8; five elements over
  // a range of almost no width give log2(5), about 2.3, and so 10. A wide range drives the
  // exponential to 0 and the result back to 8.
  double r = std::floor(8.0 - std::log2(1.0 / (std::exp(min - max) * static_cast<double>(n - 1) + 1.0)));
  // Converting NaN or a negative double to an unsigned integer is undefined, so these are settled
  // before the cast.
  if (std::isnan(r) || r <= 0.0) return 0;
  // This literal rounds to 2^64 as a double, so every value that gets past the test fits in 64
  // bits.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

void ElementType::set_value_range(double min, double max) {
  npu::check_invariant(is_per_tensor_quantized(), "self.is_per_tensor_quantized()");
  // The new parameter is built before anything is stored, so a refused range leaves the type
  // unchanged.
  auto p = QuantizationParameter::create(min, max);
  info_.quantization_parameters = {p};
}

std::pair<double, double> set_per_tensor_range(ElementType& type, double min, double max) {
  if (!type.is_per_tensor_quantized()) fail("not a per-tensor quantized type: " + type.fmt_display());
  type.set_value_range(min, max);
  // Returns the range as stored, which create may have widened: setting 2 to 5 returns 0 to 5.
  return type.quantization_info()->quantization_parameters.front().to_pair();
}

void set_quantization_range(ElementType& type, double min, double max) {
  // Tested here first, so a wrong type fails as a broken invariant rather than with the message of
  // set_per_tensor_range.
  npu::check_invariant(type.is_per_tensor_quantized(), "self.is_per_tensor_quantized()");
  set_per_tensor_range(type, min, max);
}

// Keeps the scale and shifts the range under it. Int8 with scale 0.5 and a new zero point of 10
// covers -69 to 58.5.
void ElementType::set_zero_point(std::int32_t zero_point) {
  npu::check_invariant(is_per_tensor_quantized(), "self.is_per_tensor_quantized()");
  double s = parameter_scale(kind_, single(info_));
  if (!npu_alu::is_normal_scale(s)) npu_alu::throw_abnormal_scale(s);
  // Int32 is refused even for a zero point of 0, with the type itself as the message.
  if (kind_ == ElementKind::Int32) fail(fmt_debug());
  info_.quantization_parameters = {QuantizationParameter::from_scale_and_zero_point(kind_, s, zero_point)};
}

// ---- constructors ----

namespace {

ElementType per_tensor(ElementKind kind, std::int32_t zero_point, double scale) {
  // Zero is tested ahead of the general scale check so that it gets its own message.
  if (scale == 0.0) fail("scale(" + display_f64(scale) + ") should not be zero");
  if (!npu_alu::is_normal_scale(scale)) npu_alu::throw_abnormal_scale(scale);
  // The empty axis list marks the type as quantized per tensor; per_axis stores one axis in its
  // place.
  return ElementType(kind, QuantizationInfo{{QuantizationParameter::from_scale_and_zero_point(kind, scale, zero_point)}, {}});
}

ElementType per_axis(ElementKind kind, std::span<const double> scales, AxisIndex axis) {
  for (double s : scales) {
    // Only zero is caught here; other unusable scales are refused one by one while the parameters
    // are built.
    if (s == 0.0) fail("scales(" + debug_list(scales) + ") should not be zero");
  }
  return ElementType(kind, QuantizationInfo{parameters_from_scales(kind, scales), {axis}});
}

}  // namespace

ElementType ElementType::new_uint8(std::int32_t zp, double s) { return per_tensor(ElementKind::Uint8, zp, s); }
ElementType ElementType::new_int8(std::int32_t zp, double s) { return per_tensor(ElementKind::Int8, zp, s); }
ElementType ElementType::new_int4(std::int32_t zp, double s) { return per_tensor(ElementKind::Int4, zp, s); }
ElementType ElementType::new_int4_decoded(std::int32_t zp, double s) {
  return per_tensor(ElementKind::Int4Decoded, zp, s);
}
ElementType ElementType::new_double_int4(std::int32_t zp, double s) {
  return per_tensor(ElementKind::DoubleInt4, zp, s);
}
// Takes no zero point because Int32 accepts only 0.
ElementType ElementType::new_int32(double s) { return per_tensor(ElementKind::Int32, 0, s); }
ElementType ElementType::int32_unit_scale() { return new_int32(1.0); }

ElementType ElementType::new_int8_per_axis(std::span<const double> scales, AxisIndex axis) {
  return per_axis(ElementKind::Int8, scales, axis);
}
ElementType ElementType::new_int32_per_axis(std::span<const double> scales, AxisIndex axis) {
  return per_axis(ElementKind::Int32, scales, axis);
}

ElementType ElementType::uint8_from_range(double min, double max) {
  // Stricter than create, which allows equal ends; the negated form also turns NaN away.
  if (!(min < max)) {
    fail("min_value(" + display_f64(min) + ") should be less than max_value(" + display_f64(max) + ")");
  }
  ElementType t(ElementKind::Uint8, QuantizationInfo{{QuantizationParameter::create(min, max)}, {}});
  // A very narrow range can pass create and still give a scale too small to use, so the derived
  // scale is checked as well.
  auto s = t.scales();
  for (double v : s) {
    if (!npu_alu::is_normal_scale(v)) fail("abnormal scales: " + debug_list(s));
  }
  return t;
}

// Unlike the Uint8 form, equal ends are accepted: 0 to 0 is stored as 0 to kEpsilon.
ElementType ElementType::int8_from_range(double min, double max) {
  return ElementType(ElementKind::Int8, QuantizationInfo{{QuantizationParameter::create(min, max)}, {}});
}

ElementType ElementType::int8_per_value(std::span<const double> values, AxisIndex axis) {
  std::vector<QuantizationParameter> parameters;
  parameters.reserve(values.size());
  // Each value becomes a range between itself and zero: 3 gives 0 to 3, and -3 gives -3 to 0. A
  // value of 0 gets the width kEpsilon.
  for (double v : values) parameters.push_back(QuantizationParameter::create(v, v));
  return ElementType(ElementKind::Int8, QuantizationInfo{std::move(parameters), {axis}});
}

ElementType ElementType::from_tflite_tensor(std::int32_t type_code,
                                            const std::optional<TfliteQuantization>& quantization) {
  static constexpr std::string_view kNames[] = {
      "TensorType_FLOAT32", "TensorType_FLOAT16", "TensorType_INT32", "TensorType_UINT8",
      "TensorType_INT64",   "TensorType_STRING",  "TensorType_BOOL",  "TensorType_INT16",
      "TensorType_COMPLEX64", "TensorType_INT8"};
  std::vector<double> scales;
  std::vector<std::int64_t> zero_points;
  AxisIndex axis;
  // Without quantization both lists stay empty, which the cases below read as an unquantized
  // tensor.
  if (quantization) {
    // No valid tensor has a dimension beyond one byte; refuse it like a negative one.
    if (quantization->quantized_dimension < 0 || quantization->quantized_dimension > 255) {
      fail("out of range integral type conversion attempted");
    }
    axis = static_cast<AxisIndex>(quantization->quantized_dimension);
    // Equal lengths are what let the cases below call zero_points.front() after testing only the
    // number of scales.
    if (quantization->scales.size() != quantization->zero_points.size()) {
      fail("scales and zero_points should be paired.");
    }
    scales.assign(quantization->scales.begin(), quantization->scales.end());
    zero_points = quantization->zero_points;
  }
  auto zp_i32 = [](std::int64_t zp) {
    if (zp < std::numeric_limits<std::int32_t>::min() || zp > std::numeric_limits<std::int32_t>::max()) {
      fail("out of range integral type conversion attempted");
    }
    return static_cast<std::int32_t>(zp);
  };
  // Holds for an empty list too.
  auto all_zero = [&] {
    for (auto zp : zero_points) {
      if (zp != 0) return false;
    }
    return true;
  };
  // The codes are positions in kNames. Quantization data has already been validated at this point,
  // so a malformed set fails even for kinds that go on to ignore it.
  switch (type_code) {
    case 0: return ElementType::float32();
    case 4: return ElementType(ElementKind::Int64);
    case 2:
      // A plain INT32 tensor is given a scale of 1, so its integers stand for themselves.
      if (scales.empty()) return new_int32(1.0);
      if (!all_zero()) fail("zero point of int32 should be 0");
      if (scales.size() == 1) return new_int32(scales.front());
      return new_int32_per_axis(scales, axis);
    case 3:
      if (scales.size() != 1) fail("UINT8 should have a single quantization parameter.");
      return new_uint8(zp_i32(zero_points.front()), scales.front());
    case 9:
      if (scales.empty()) fail("INT8 should have quantization parameters.");
      // A single scale may carry any i32 zero point. With several scales the zero points must all
      // be 0, since the per-axis constructor takes scales alone.
      if (scales.size() == 1) return new_int8(zp_i32(zero_points.front()), scales.front());
      if (!all_zero()) fail("zero point of per-axis i8 should be 0");
      return new_int8_per_axis(scales, axis);
    default: break;
  }
  // The range test guards the array lookup; codes outside it are reported by number.
  std::string name = type_code >= 0 && type_code < 10 ? std::string(kNames[type_code])
                                                      : "TensorType_" + std::to_string(type_code);
  fail("Error: type " + name + " is not supported");
}

ElementType ElementType::from_onnx_data_type(std::int32_t data_type,
                                             std::span<const std::pair<double, std::int32_t>> pairs,
                                             AxisIndex axis) {
  std::vector<AxisIndex> axes;
  // Two or more pairs mean one per channel. A single pair is per tensor, so the given axis is
  // dropped.
  if (pairs.size() >= 2) axes.push_back(axis);
  // Each pair keeps its own zero point, even per axis; for Int32 a nonzero one is refused while
  // the parameter is built.
  auto quantized = [&](ElementKind kind) {
    return ElementType(kind, QuantizationInfo{parameters_from_pairs(kind, pairs), axes});
  };
  switch (data_type) {
    case 1: return ElementType::float32();
    case 7: return ElementType(ElementKind::Int64);
    case 9: return ElementType(ElementKind::Bool);
    case 10: return ElementType(ElementKind::Float16);
    case 16: return ElementType::bfloat16();
    case 2: return quantized(ElementKind::Uint8);
    case 3: return quantized(ElementKind::Int8);
    case 6: return quantized(ElementKind::Int32);
    default: break;
  }
  static constexpr std::string_view kNames[] = {"Undefined", "Float", "Uint8", "Int8", "Uint16", "Int16",
                                                "Int32", "Int64", "String", "Bool", "Float16", "Double",
                                                "Uint32", "Uint64", "Complex64", "Complex128", "Bfloat16"};
  std::string name = data_type >= 0 && data_type <= 16 ? std::string(kNames[data_type])
                                                       : "Unknown(" + std::to_string(data_type) + ")";
  fail("not implemented: " + name);
}

ElementType ElementType::bias_type(const ElementType& input, const ElementType& weight) {
  using K = ElementKind;
  K i = input.kind();
  K w = weight.kind();
  if (i == K::Float32 && w == K::Float32) return ElementType::float32();
  if (i == K::Bfloat16 && w == K::Bfloat16) return ElementType::bfloat16();
  // The bias is added to products of input and weight, so its scale is the product of theirs: 0.5
  // and 0.25 give 0.125. Both scale() calls require a single parameter.
  if (i == K::Uint8 && w == K::Uint8) return new_int32(weight.scale() * input.scale());
  if (i == K::Int8 && w == K::Int8 && input.is_per_tensor_quantized() && weight.is_per_tensor_quantized()) {
    return new_int32(weight.scale() * input.scale());
  }
  if ((i == K::Uint8 || i == K::Int8) && input.is_per_tensor_quantized() && w == K::Int8 &&
      weight.is_per_axis_quantized()) {
    double si = input.scale();
    std::vector<double> scales;
    // Each output channel has its own weight scale, so the bias gets one scale per channel, in the
    // same order.
    for (double sw : weight.scales()) scales.push_back(sw * si);
    // The axis is 0 whatever axis the weights use, as the bias is indexed by channel alone.
    return new_int32_per_axis(scales, AxisIndex(0));
  }
  // The display forms span lines; a message a user reads is one line, with what would work.
  auto one_line = [](std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
  };
  fail("Error: cannot create bias type from " + one_line(input.fmt_display()) + " & " + one_line(weight.fmt_display()) +
       ": the input (" + std::string(kind_name(i)) + ") and the weights (" + std::string(kind_name(w)) +
       ") need one kind, quantized per tensor, or Int8 weights quantized per output channel; quantize the model so");
}

namespace {

// quantize_with's rule over weights of float or double, read as doubles (float widens exactly), so
// that a float filter is read where it lies rather than widened into a copy twice its size.
template <class W>
ElementType quantize_weights_with(AxisIndex axis, std::span<const W> weights, std::span<const std::uint64_t> shape,
                                  std::optional<std::span<const double>> bias, const ElementType& input_type) {
  // Read first, so an input type without a single scale fails before any weight is visited.
  const double k = input_type.scale();
  npu::check_invariant(axis.to_index() < shape.size(), "axis < shape.len()");
  const std::size_t ax = axis.to_index();
  // Splits the shape around the channel axis. For shape 2 x 3 x 4 and axis 1, outer is 2 and inner
  // is 4.
  std::uint64_t outer = 1, inner = 1, total = 1;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    total = npu_utils::panic_checked::mul<std::uint64_t>(total, shape[d]);
    if (d < ax) outer *= shape[d];
    if (d > ax) inner *= shape[d];
  }
  // Keeps the flat index in the loop below within the span, which carries no bounds check of its
  // own.
  npu::check_invariant(total == weights.size(), "weights.len() == shape volume");
  const std::uint64_t channels = shape[ax];
  // A channel without elements would have no largest weight to derive a scale from; having no
  // channels at all is fine.
  npu::check_invariant(outer * inner > 0 || channels == 0, "channels are not empty");
  // Extra bias entries are allowed and ignored.
  if (bias) npu::check_invariant(bias->size() >= channels, "bias has an entry per channel");
  std::vector<QuantizationParameter> params;
  for (std::uint64_t c = 0; c < channels; ++c) {
    double m = 0.0;
    bool first = true;
    for (std::uint64_t o = 0; o < outer; ++o) {
      for (std::uint64_t in = 0; in < inner; ++in) {
        // Row-major position of one element: in a 2 x 3 x 4 shape with axis 1, o = 1, c = 2 and in
        // = 3 give (1 * 3 + 2) * 4 + 3 = 23, the last one.
        double w = std::fabs(static_cast<double>(weights[(o * channels + c) * inner + in]));
        // Keeps the largest magnitude, and once a NaN is seen it stays. A plain maximum could drop
        // the NaN and hide it from the scale check below.
        if (first || std::isnan(w) || (!std::isnan(m) && !(w < m))) m = w;
        first = false;
      }
    }
    // Symmetric scaling: the largest magnitude lands on 127, so 2.54 gives 0.02.
    double s = m / 127.0;
    if (bias) {
      double b = std::fabs((*bias)[c]);
      // The bias is stored in i32 at scale s * k and must not exceed 2147483647 steps.
      if (b > 2147483647.0 * (s * k)) {
        // Doubles the smallest scale that fits, leaving the bias near half of the i32 range. With
        // k = 1 and b = 4294.967294 the smallest is 0.000002, so s becomes 0.000004 and the bias
        // takes about 1073741823 steps.
        s = (b / 2147483647.0 / k) * 2.0;
        if (s == 0.0) fail("filter scale 0 must be adjusted");
      } else if (s * k == 0.0) {
        // Reached when the bias is 0 and the product of scales vanishes, as for a channel of
        // zeros. Dividing by k keeps s * k near the smallest normal float when k is below 1: k =
        // 0.5 doubles s. For larger k the floor applies to s itself.
        double q = kMinPositiveF32 / k;
        s = q > kMinPositiveF32 ? q : kMinPositiveF32;
      }
    }
    // Without a bias nothing raises the scale, so a channel of zeros arrives here with s equal to
    // 0.
    if (!npu_alu::is_normal_scale(s)) npu_alu::throw_abnormal_scale(s);
    // These ends make parameter_scale give back s and parameter_zero_point give 0, apart from
    // rounding: 255 * s over 255 steps, then -128 + 128.
    params.push_back({-128.0 * s, 127.0 * s});
  }
  return ElementType(ElementKind::Int8, QuantizationInfo{std::move(params), {axis}});
}

}  // namespace

ElementType ElementType::quantize_with(AxisIndex axis, std::span<const double> weights,
                                       std::span<const std::uint64_t> shape,
                                       std::optional<std::span<const double>> bias, const ElementType& input_type) {
  return quantize_weights_with(axis, weights, shape, bias, input_type);
}

ElementType ElementType::quantize_with(AxisIndex axis, const npu_utils::NdView<const double>& weights,
                                       const npu_utils::NdView<const double>* bias, const ElementType& input_type) {
  // The flat index used by the scan assumes row-major order, so the view is copied out in that
  // order first.
  std::vector<double> w = weights.to_vec();
  std::vector<std::uint64_t> shape(weights.shape().begin(), weights.shape().end());
  // A null bias pointer means there is no bias, and then no scale is adjusted for one.
  if (!bias) return quantize_with(axis, w, shape, std::nullopt, input_type);
  npu::check_invariant(bias->ndim() == 1, "bias.ndim() == 1");
  std::vector<double> b = bias->to_vec();
  return quantize_with(axis, w, shape, std::span<const double>(b), input_type);
}

ElementType ElementType::per_channel_filter_type(AxisIndex axis, const npu_utils::NdView<const float>& weights,
                                                 const npu_utils::NdView<const float>* bias,
                                                 const ElementType& input_type) {
  // Row-major weights are read in place; others in a row-major copy of their floats.
  std::vector<float> copied;
  // Points either into the caller's array or into copied, which is declared first and outlives it.
  std::span<const float> w;
  if (weights.is_standard_layout()) {
    w = std::span<const float>(weights.data(), weights.size());
  } else {
    copied = weights.to_vec();
    w = copied;
  }
  const std::vector<std::uint64_t> shape(weights.shape().begin(), weights.shape().end());
  if (!bias) return quantize_weights_with(axis, w, shape, std::nullopt, input_type);
  npu::check_invariant(bias->ndim() == 1, "bias.ndim() == 1");
  const std::vector<float> f = bias->to_vec();
  // The bias is small, one entry per channel, so widening it to double costs little, and float to
  // double is exact.
  const std::vector<double> b(f.begin(), f.end());
  return quantize_weights_with(axis, w, shape, std::span<const double>(b), input_type);
}

}  // namespace npu_ir_common
