// Element type kinds, storage arithmetic, predicates and text forms.
#include "npu_ir_common/element_type.h"

#include <array>
#include <cmath>
#include <ostream>
#include <limits>

#include "npu_config/config.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/text.h"

namespace npu_ir_common {

namespace {

// Describes element kinds and the types built from them, with one constexpr table as the source of
// names, sizes and native support. Accessors on ElementType look up the table through row(), the
// storage helpers convert between element counts and bytes, and the constructors tie the presence
// of quantization info to the kind. The text half writes through npu_utils::Formatter, and the
// string and stream overloads lead back to those formatter methods. Native support for some kinds
// depends on the global configuration, so that answer is not fixed by the type alone.
enum class Native : std::uint8_t { Never, Always, OnVantorin };

// size is in bytes per element and bits is the width used in bit arithmetic. They disagree for
// Int4, which has size 1 and bits 4, while DoubleInt4 has bits 8 and holds 2 values.
struct KindRow {
  std::string_view name;
  std::string_view short_name;
  std::uint8_t size;
  std::uint8_t bits;
  std::uint8_t values;
  Native native;
};

// One row per kind, in variant order.
constexpr std::array<KindRow, kElementKindCount> kKinds{{
    {"Float32", "f32", 4, 32, 1, Native::Never},
    {"Uint8", "u8", 1, 8, 1, Native::Never},
    {"Int8", "i8", 1, 8, 1, Native::Always},
    {"Int32", "i32", 4, 32, 1, Native::Always},
    {"Int64", "i64", 8, 64, 1, Native::Never},
    {"Bfloat16", "bf16", 2, 16, 1, Native::OnVantorin},
    {"Bool", "bool", 1, 8, 1, Native::Never},
    {"Int4", "i4", 1, 4, 1, Native::OnVantorin},
    {"Int4Decoded", "i4_decoded", 1, 8, 1, Native::OnVantorin},
    {"Float8e4m3", "f8_e4", 1, 8, 1, Native::OnVantorin},
    {"Float8e5m2", "f8_e5", 1, 8, 1, Native::OnVantorin},
    {"DoubleInt4", "double_i4", 1, 8, 2, Native::OnVantorin},
    {"Int16", "i16", 2, 16, 1, Native::OnVantorin},
    {"Float16", "f16", 2, 16, 1, Native::OnVantorin},
}};

// Indexes by the enum's numeric value without a bounds check, so the table order must follow
// ElementKind and a new kind needs its row in the same position.
const KindRow& row(ElementKind k) { return kKinds[static_cast<std::size_t>(k)]; }

}  // namespace

std::string_view kind_name(ElementKind kind) { return row(kind).name; }

std::pair<std::int64_t, std::int64_t> kind_bounds(ElementKind kind) {
  switch (kind) {
    case ElementKind::Uint8: return {0, 255};
    case ElementKind::Int8: return {-128, 127};
    case ElementKind::Int16: return {-32768, 32767};
    case ElementKind::Int32: return {-2147483648LL, 2147483647LL};
    // The three 4-bit kinds share one range: the wider storage of Int4Decoded and DoubleInt4 does
    // not widen the values.
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
    case ElementKind::DoubleInt4: return {-8, 7};
    case ElementKind::Float32:
    case ElementKind::Int64:
    case ElementKind::Bfloat16:
    case ElementKind::Bool:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::Float16: break;
  }
  throw npu::Panic("assertion failed: element kind is quantized");
}

ElementType::ElementType(const ElementType&) = default;
ElementType::ElementType(ElementType&&) noexcept = default;
ElementType& ElementType::operator=(const ElementType&) = default;
ElementType& ElementType::operator=(ElementType&&) noexcept = default;
ElementType::~ElementType() = default;

// A quantized kind must come with info, so this form rejects it; the two-argument form rejects the
// opposite mix.
ElementType::ElementType(ElementKind kind) : kind_(kind) {
  npu::check_invariant(!kind_is_quantized(kind), "!kind.is_quantized()");
}

ElementType::ElementType(ElementKind kind, QuantizationInfo info) : kind_(kind), info_(std::move(info)) {
  npu::check_invariant(kind_is_quantized(kind), "kind.is_quantized()");
}

bool operator==(const ElementType& a, const ElementType& b) {
  if (a.kind_ != b.kind_) return false;
  return !a.is_quantized() || a.info_ == b.info_;
}

std::string_view ElementType::short_name() const { return row(kind_).short_name; }

bool ElementType::is_npu_native() const {
  switch (row(kind_).native) {
    case Native::Never: return false;
    case Native::Always: return true;
    case Native::OnVantorin:
      return npu_config::is_vantorin(npu_config::global_config().architecture_kind());
  }
  return false;
}

std::uint64_t ElementType::size() const { return row(kind_).size; }
std::uint32_t ElementType::bit_width() const { return row(kind_).bits; }
std::uint32_t ElementType::values_per_element() const { return row(kind_).values; }

// Int4 packs two values to a byte and rounds up: 5 elements take (5 + 1) / 2 = 3 bytes, where
// multiplying by size() would give 5.
std::uint64_t ElementType::bytes_for_elements(std::uint64_t n) const {
  if (kind_ == ElementKind::Int4) {
    // n + 1 would wrap to 0 here and report 0 bytes.
    if (n == std::numeric_limits<std::uint64_t>::max()) throw npu::Panic("attempt to add with overflow");
    return (n + 1) / 2;
  }
  return npu_utils::panic_checked::mul<std::uint64_t>(n, size());
}

// Works in bits so that Int4 needs no special case: 3 bytes are 24 bits, or 6 Int4 values. An odd
// Int4 count does not survive a round trip, since 5 elements take 3 bytes and come back as 6. For
// Int16, 3 bytes fail the check because 24 % 16 is 8.
std::uint64_t ElementType::elements_in_bytes(std::uint64_t len) const {
  const std::uint64_t bits = npu_utils::panic_checked::mul<std::uint64_t>(len, 8);
  npu::check_invariant(bits % bit_width() == 0, "len * 8 % self.bit_width() == 0");
  return bits / bit_width();
}

ElementType ElementType::to_decoded() const {
  ElementType out = *this;
  // The kind is changed in place so that the quantization info copied into out is kept.
  if (kind_ == ElementKind::Int4) out.kind_ = ElementKind::Int4Decoded;
  return out;
}

// ---- text forms ----

namespace {

void write_axes(npu_utils::Formatter& f, const std::vector<AxisIndex>& axes) {
  auto list = f.debug_list();
  for (auto a : axes) list.entry_with([&](npu_utils::Formatter& g) { g.write(a.debug()); });
  list.finish();
}

}  // namespace

void QuantizationParameter::fmt_display(npu_utils::Formatter& f) const {
  f.write("(m: " + npu_utils::display_f64(min) + ", M: " + npu_utils::display_f64(max) + ")");
}

void QuantizationParameter::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("QuantizationParameter").field("min", min).field("max", max).finish();
}

std::string QuantizationParameter::fmt_display() const { return npu_utils::display_string(*this); }
std::string QuantizationParameter::fmt_debug(bool alternate) const {
  return npu_utils::debug_string(*this, npu_utils::FormatSpec{}.alt(alternate));
}

// Prints the first parameter and the count, so parameters that differ from the first do not show
// here; fmt_debug passes on the whole list.
void QuantizationInfo::fmt_display(npu_utils::Formatter& f) const {
  f.write("(axes: ");
  write_axes(f, axes);
  f.write(", <");
  // Stored forms can hold no parameters; print a marker instead of the first one.
  if (quantization_parameters.empty()) {
    f.write("none");
  } else {
    quantization_parameters.front().fmt_display(f);
  }
  f.write(" x " + std::to_string(quantization_parameters.size()) + ">)");
}

void QuantizationInfo::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("QuantizationInfo")
      .field("quantization_parameters", quantization_parameters)
      .field_with("axes", [&](npu_utils::Formatter& g) { write_axes(g, axes); })
      .finish();
}

std::string QuantizationInfo::fmt_display() const { return npu_utils::display_string(*this); }
std::string QuantizationInfo::fmt_debug(bool alternate) const {
  return npu_utils::debug_string(*this, npu_utils::FormatSpec{}.alt(alternate));
}

void ElementType::fmt_display(npu_utils::Formatter& f) const {
  f.write(short_name());
  if (!is_quantized()) return;
  const auto& params = info_.quantization_parameters;
  std::string s = "none";
  std::string o = "none";
  if (!params.empty()) {
    // Computed in 64 bits so that a stored parameter far outside the range still prints.
    auto [lowest, highest] = kind_bounds(kind_);
    const auto& p = params.front();
    // Equal bounds would give scale 0 and a division by zero below, so epsilon takes its place.
    double scale = p.min == p.max ? std::numeric_limits<double>::epsilon()
                                  : (p.max - p.min) / static_cast<double>(highest - lowest);
    double q = std::round(p.min / scale);
    const std::int64_t qi = npu_utils::saturating_cast<std::int32_t>(q);
    s = npu_utils::display_f64(scale);
    // For Int8 with min -10 and max 245, scale is 255 / 255 = 1, qi is -10 and the offset is -128
    // + 10 = -118. With qi saturated at 2147483647 the result is -2147483775, which needs the
    // 64-bit type.
    o = std::to_string(lowest - qi);
  }
  f.write("\n");
  info_.fmt_display(f);
  f.write("\n(s: " + s + ", o: " + o + ") x " + std::to_string(params.size()));
}

void ElementType::fmt_debug(npu_utils::Formatter& f) const {
  auto d = f.debug_struct(kind_name(kind_));
  if (is_quantized()) d.field("quantization_info", info_);
  d.finish();
}

std::string ElementType::fmt_display() const { return npu_utils::display_string(*this); }
std::string ElementType::fmt_debug(bool alternate) const {
  return npu_utils::debug_string(*this, npu_utils::FormatSpec{}.alt(alternate));
}

std::ostream& operator<<(std::ostream& os, const QuantizationParameter& p) { return os << p.fmt_debug(); }
std::ostream& operator<<(std::ostream& os, const QuantizationInfo& info) { return os << info.fmt_debug(); }
std::ostream& operator<<(std::ostream& os, const ElementType& t) { return os << t.fmt_debug(); }

}  // namespace npu_ir_common
