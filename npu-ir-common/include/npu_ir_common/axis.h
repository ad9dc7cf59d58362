// Axis labels, axis positions, insertion-ordered axis sets and the layout-conversion label.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu_ir_common/shape_text_forms.h"

namespace npu_ir_common {

// One of the ten axis labels. The number is the iteration order, the stored value and the
// protobuf value; numbers 5..9 are the outer parts of the plain axes 0..4.
class Axis {
 public:
  enum Value : uint8_t {
    Width = 0,
    Height = 1,
    Channel = 2,
    Batch = 3,
    Group = 4,
    WidthOuter = 5,
    HeightOuter = 6,
    ChannelOuter = 7,
    BatchOuter = 8,
    GroupOuter = 9,
  };
  static constexpr uint8_t kCount = 10;

  constexpr Axis() : v_(Width) {}
  constexpr Axis(Value v) : v_(v) {}  // NOLINT: labels read as Axis::Width

  constexpr Value value() const { return v_; }
  constexpr uint8_t number() const { return static_cast<uint8_t>(v_); }
  constexpr bool is_outer() const { return number() >= 5; }
  // The plain axis of an outer axis (number - 5); a plain axis is its own plain axis.
  constexpr Axis plain() const { return is_outer() ? Axis(static_cast<Value>(number() - 5)) : *this; }
  // Label of a number 0..9; Panic for other numbers.
  static Axis from_number(uint64_t n);

  // Display form: "W", "H", "C", "N", "G", "Wo", "Ho", "Co", "No", "Go".
  std::string_view short_name() const;
  // Diagnostic form: "Width" ... "GroupOuter".
  std::string_view long_name() const;
  std::string to_string() const { return std::string(short_name()); }
  NPU_SHAPE_TEXT_FORMS

  // Text to label ("G" gives GroupOuter; "H/o", "H/i", "C/o", "C/i" accepted);
  // ShapeError "Invalid axis string: {}" otherwise.
  static Axis parse(std::string_view text);

  // Protobuf enumeration value to label; ProxyError InvalidIdent ("... proxy :: shape :: Axis").
  static Axis try_from_proto(int32_t value);
  // Decodes the one-field Axis message; missing field gives Width. ProxyError on bad bytes or
  // a value outside 0..9 (InvalidIdent "Axis").
  static Axis from_proto_bytes(std::span<const uint8_t> bytes);
  // Appends the one-field message (nothing for Width).
  void encode_proto(std::vector<uint8_t>& buf) const;
  std::vector<uint8_t> to_proto_bytes() const;

  friend constexpr bool operator==(Axis a, Axis b) { return a.v_ == b.v_; }
  friend constexpr auto operator<=>(Axis a, Axis b) { return a.number() <=> b.number(); }

 private:
  Value v_;
};

std::ostream& operator<<(std::ostream& os, Axis a);

// Iteration over all ten labels in number order, reporting its remaining count exactly.
class AxisIter {
 public:
  // True and the next label in `out` while labels remain.
  bool next(Axis& out) {
    if (n_ >= Axis::kCount) return false;
    out = Axis(static_cast<Axis::Value>(n_++));
    return true;
  }
  size_t remaining() const { return Axis::kCount - n_; }
  // All labels not yet taken, in order.
  std::vector<Axis> collect();

 private:
  uint8_t n_ = 0;
};

// All ten labels in number order.
const std::array<Axis, Axis::kCount>& all_axes();

// One-byte position of an axis in a shape, outermost 0.
struct AxisIndex {
  uint8_t value = 0;

  constexpr AxisIndex() = default;
  constexpr explicit AxisIndex(uint8_t v) : value(v) {}

  constexpr uint64_t to_index() const { return value; }
  constexpr uint32_t to_uint32() const { return value; }
  // Unchecked: the low eight bits of the index.
  static constexpr AxisIndex from_index(uint64_t i) { return AxisIndex(static_cast<uint8_t>(i)); }
  // npu::Error "out of range integral type conversion attempted" from 256 on.
  static AxisIndex try_from(uint64_t v);
  constexpr bool eq_index(uint64_t i) const { return value == i; }
  constexpr std::strong_ordering cmp_index(uint64_t i) const { return uint64_t{value} <=> i; }

  // Display: decimal. Diagnostic: "AxisIndex(n)".
  std::string to_string() const { return std::to_string(value); }
  NPU_SHAPE_TEXT_FORMS

  friend constexpr bool operator==(AxisIndex a, AxisIndex b) = default;
  friend constexpr auto operator<=>(AxisIndex a, AxisIndex b) = default;
};

// Insertion-ordered set of distinct axes; inserting a present axis changes nothing.
class AxisSet {
 public:
  AxisSet() { pos_.fill(kAbsent); }
  AxisSet(std::initializer_list<Axis> axes);
  explicit AxisSet(std::span<const Axis> axes);

  size_t len() const { return axes_.size(); }
  bool empty() const { return axes_.empty(); }
  // Room for n axes, so inserting up to n grows nothing.
  void reserve(size_t n) { axes_.reserve(n); }
  // Appends `a` unless present; returns true when it was added.
  bool insert(Axis a);
  bool contains(Axis a) const { return pos_[a.number()] != kAbsent; }
  // Position of `a`, or -1 when absent.
  int position(Axis a) const { return pos_[a.number()] == kAbsent ? -1 : pos_[a.number()]; }
  // Axis at a position; Panic beyond the end.
  Axis at(size_t i) const;
  Axis operator[](size_t i) const { return at(i); }
  // Axis at a position, or ShapeError "{} cannot access index {}." (set in diagnostic form).
  Axis get(AxisIndex i) const;
  const std::vector<Axis>& axes() const { return axes_; }
  auto begin() const { return axes_.begin(); }
  auto end() const { return axes_.end(); }

  // New set inserting axes()[perm[j]] for j = 0.. in turn. A length mismatch or an entry out of
  // range is a ShapeError (mended: no silent corruption); a repeated entry gives a shorter set.
  AxisSet permute(std::span<const uint64_t> perm) const;
  // The positions in `target` of the axes of `source`, in source order; ShapeError
  // "target axis_map({}) is not compatible with {}." when the sets differ.
  static std::vector<uint64_t> permutation_between(const AxisSet& target, const AxisSet& source);
  // New set receiving the axis at each listed position (a repeated position adds nothing);
  // Panic for a position out of range.
  AxisSet select_positions(std::span<const uint64_t> positions) const;

  // Display "[N,H,W,C]"; diagnostic "{Batch, Height, Width, Channel}".
  std::string to_string() const;
  NPU_SHAPE_TEXT_FORMS

  friend bool operator==(const AxisSet& a, const AxisSet& b) { return a.axes_ == b.axes_; }

 private:
  static constexpr int8_t kAbsent = -1;
  std::vector<Axis> axes_;
  std::array<int8_t, Axis::kCount> pos_;
};

std::ostream& operator<<(std::ostream& os, const AxisSet& s);

// Label of the operator model's layout conversion.
class LayoutConversionType {
 public:
  enum Value : uint8_t { Implicit = 0, Transparent = 1, Attribute = 2, Terminate = 3 };
  constexpr LayoutConversionType() : v_(Implicit) {}
  constexpr LayoutConversionType(Value v) : v_(v) {}  // NOLINT
  constexpr Value value() const { return v_; }
  // Diagnostic form: the variant name.
  NPU_SHAPE_DEBUG_FORM
  // Decodes the one-field message (missing gives Implicit); ProxyError InvalidIdent
  // "LayoutConversionType" for values above 3, decode failure for bad bytes.
  static LayoutConversionType from_proto_bytes(std::span<const uint8_t> bytes);
  void encode_proto(std::vector<uint8_t>& buf) const;
  std::vector<uint8_t> to_proto_bytes() const;
  friend constexpr bool operator==(LayoutConversionType a, LayoutConversionType b) = default;

 private:
  Value v_;
};

}  // namespace npu_ir_common
