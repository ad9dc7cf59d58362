// Axis operations (pad, split, permute, ...) and the small padding and clipping records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "npu_ir_common/shape_text_forms.h"

namespace npu_ir_common {

// One step of a layout change on axis positions.
struct AxisOperation {
  struct Pad { uint64_t axis = 0; uint64_t padding = 0; friend bool operator==(const Pad&, const Pad&) = default; };
  struct Split { uint64_t axis = 0; uint64_t inner_size = 0; friend bool operator==(const Split&, const Split&) = default; };
  struct Permute { std::vector<uint64_t> permutation; friend bool operator==(const Permute&, const Permute&) = default; };
  struct Slice { uint64_t axis = 0; uint64_t slicing = 0; friend bool operator==(const Slice&, const Slice&) = default; };
  struct Merge { uint64_t outer_axis = 0; uint64_t inner_size = 0; friend bool operator==(const Merge&, const Merge&) = default; };
  struct Tile { uint64_t axis = 0; uint64_t amount = 0; friend bool operator==(const Tile&, const Tile&) = default; };
  struct Untile { uint64_t axis = 0; uint64_t amount = 0; friend bool operator==(const Untile&, const Untile&) = default; };
  using Variant = std::variant<Pad, Split, Permute, Slice, Merge, Tile, Untile>;

  Variant inner;

  // Written out rather than defaulted: clang treats the nested records as incomplete inside the
  // class, and so the variant as not default-constructible there.
  AxisOperation();
  template <class T>
  AxisOperation(T op) : inner(std::move(op)) {}  // NOLINT: any variant converts
  // Out of line: the variant's copies are instantiated once, in axis_operation.cc.
  AxisOperation(const AxisOperation&);
  AxisOperation(AxisOperation&&) noexcept;
  AxisOperation& operator=(const AxisOperation&);
  AxisOperation& operator=(AxisOperation&&) noexcept;
  ~AxisOperation();

  // Display "Pad A1 2", "Merge A1 A2 8", "Permute [2, 0, 1]", ...
  std::string to_string() const;
  // Diagnostic: "Pad { axis: 1, padding: 2 }".
  NPU_SHAPE_TEXT_FORMS
  friend bool operator==(const AxisOperation&, const AxisOperation&);
};

// Operations in the order they are applied.
struct AxisOperations {
  std::vector<AxisOperation> inner;

  // Each display form followed by " \n".
  std::string to_string() const;
  NPU_SHAPE_TEXT_FORMS

  // Protobuf (type path "... proxy :: AxisOperations"); an operation with an empty oneof is
  // ProxyError EmptyObject.
  static AxisOperations from_proto_bytes(std::span<const uint8_t> bytes);
  void encode_proto(std::vector<uint8_t>& buf) const;
  std::vector<uint8_t> to_proto_bytes() const;
  friend bool operator==(const AxisOperations&, const AxisOperations&) = default;
};

struct Padding {
  uint64_t top = 0, left = 0, bottom = 0, right = 0;
  static Padding uniform(uint64_t v) { return {v, v, v, v}; }
  bool is_zero() const { return top == 0 && left == 0 && bottom == 0 && right == 0; }
  // "(T: 1, L: 2, B: 3, R: 4)"; diagnostic "Padding { top: .., left: .., bottom: .., right: .. }".
  std::string to_string() const;
  NPU_SHAPE_TEXT_FORMS
  static Padding from_proto_bytes(std::span<const uint8_t> bytes);
  void encode_proto(std::vector<uint8_t>& buf) const;
  std::vector<uint8_t> to_proto_bytes() const;
  friend bool operator==(const Padding&, const Padding&) = default;
};

struct GeneralPadding {
  uint64_t begin = 0, end = 0;
  NPU_SHAPE_DEBUG_FORM
  static GeneralPadding from_proto_bytes(std::span<const uint8_t> bytes);
  void encode_proto(std::vector<uint8_t>& buf) const;
  std::vector<uint8_t> to_proto_bytes() const;
  friend bool operator==(const GeneralPadding&, const GeneralPadding&) = default;
};

struct HeightWidth {
  uint64_t height = 0, width = 0;
  static HeightWidth ones() { return {1, 1}; }
  std::string to_string() const;  // "(H: h, W: w)"
  NPU_SHAPE_TEXT_FORMS
  static HeightWidth from_proto_bytes(std::span<const uint8_t> bytes);
  void encode_proto(std::vector<uint8_t>& buf) const;
  std::vector<uint8_t> to_proto_bytes() const;
  friend bool operator==(const HeightWidth&, const HeightWidth&) = default;
};

// A closed value range [min, max]; infinite bounds mean no bound.
struct Clipping {
  double min = 0.0, max = 0.0;
  bool is_unbounded() const;
  bool contains(const Clipping& other) const;
  // Intersection; ShapeError "clip_min({}) <= clip_max({})" for disjoint ranges.
  Clipping intersect(const Clipping& other) const;
  std::string to_string() const;  // "(Min: -inf, Max: inf)"
  NPU_SHAPE_TEXT_FORMS
  static Clipping from_proto_bytes(std::span<const uint8_t> bytes);
  void encode_proto(std::vector<uint8_t>& buf) const;
  std::vector<uint8_t> to_proto_bytes() const;
  friend bool operator==(const Clipping&, const Clipping&) = default;
};

Clipping unbounded_clip_range();

class PadValue {
 public:
  enum Value : uint8_t { Zero = 0, Min = 1 };
  constexpr PadValue() : v_(Zero) {}
  constexpr PadValue(Value v) : v_(v) {}  // NOLINT
  constexpr Value value() const { return v_; }
  NPU_SHAPE_DEBUG_FORM
  // ProxyError InvalidIdent "PadValue" for numbers other than 0 and 1.
  static PadValue from_proto_bytes(std::span<const uint8_t> bytes);
  void encode_proto(std::vector<uint8_t>& buf) const;
  std::vector<uint8_t> to_proto_bytes() const;
  friend constexpr bool operator==(PadValue, PadValue) = default;

 private:
  Value v_;
};

}  // namespace npu_ir_common
