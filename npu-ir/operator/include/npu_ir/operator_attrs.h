// Small attribute types of the operator kinds: pairs, cast and broadcast kinds, modes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_ir_common/axis.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/record.h"
#include "npu_utils/text.h"

namespace npu_ir {

using npu_ir_common::TensorIndex;

// Two sizes; text "(first, second)".
struct UsizePair {
  uint64_t first = 0;
  uint64_t second = 0;
  void fmt_debug(npu_utils::Formatter& f) const;
  void fmt_display(npu_utils::Formatter& f) const { fmt_debug(f); }
  friend bool operator==(const UsizePair&, const UsizePair&) = default;
};

// Whether an einsum operand is broadcast or cast directly; display letter "B" or "D".
enum class CastType : uint8_t { Broadcast = 0, Directcast = 1 };
constexpr std::array<std::string_view, 2> npu_enum_names(CastType) { return {"Broadcast", "Directcast"}; }

// Order of depth-to-space rearrangement; display "CRD" / "DCR", debug the variant name.
enum class DepthToSpaceMode : uint8_t { ColumnRowDepth = 0, DepthColumnRow = 1 };
constexpr std::array<std::string_view, 2> npu_enum_names(DepthToSpaceMode) {
  return {"ColumnRowDepth", "DepthColumnRow"};
}

// Reduction of ScatterElements; 0 is no reduction.
enum class ScatterReductionType : uint8_t { None = 0, Add = 1, Mul = 2 };
constexpr std::array<std::string_view, 3> npu_enum_names(ScatterReductionType) { return {"None", "Add", "Mul"}; }

// Coordinate transformation of Resize.
enum class ResizeCoordinateTransformationMode : uint8_t {
  HalfPixel = 0,
  PytorchHalfPixel = 1,
  AlignCorners = 2,
  Asymmetric = 3,
  TfCropAndResize = 4,
};
constexpr std::array<std::string_view, 5> npu_enum_names(ResizeCoordinateTransformationMode) {
  return {"HalfPixel", "PytorchHalfPixel", "AlignCorners", "Asymmetric", "TfCropAndResize"};
}

// Interpolation of Resize.
enum class ResizeMode : uint8_t { Nearest = 0, Linear = 1, Cubic = 2 };
constexpr std::array<std::string_view, 3> npu_enum_names(ResizeMode) { return {"Nearest", "Linear", "Cubic"}; }

// Rounding of nearest-neighbour Resize.
enum class ResizeNearestMode : uint8_t { RoundPreferFloor = 0, RoundPreferCeil = 1, Floor = 2, Ceil = 3 };
constexpr std::array<std::string_view, 4> npu_enum_names(ResizeNearestMode) {
  return {"RoundPreferFloor", "RoundPreferCeil", "Floor", "Ceil"};
}

// Debug form of the plain enums: the variant name.
void fmt_debug(npu_utils::Formatter& f, CastType v);
void fmt_debug(npu_utils::Formatter& f, DepthToSpaceMode v);
void fmt_debug(npu_utils::Formatter& f, ScatterReductionType v);
void fmt_debug(npu_utils::Formatter& f, ResizeCoordinateTransformationMode v);
void fmt_debug(npu_utils::Formatter& f, ResizeMode v);
void fmt_debug(npu_utils::Formatter& f, ResizeNearestMode v);
// Display forms: the variant name, except DepthToSpaceMode ("CRD", "DCR") and CastType ("B", "D").
void fmt_display(npu_utils::Formatter& f, CastType v);
void fmt_display(npu_utils::Formatter& f, DepthToSpaceMode v);
void fmt_display(npu_utils::Formatter& f, ScatterReductionType v);
void fmt_display(npu_utils::Formatter& f, ResizeCoordinateTransformationMode v);
void fmt_display(npu_utils::Formatter& f, ResizeMode v);
void fmt_display(npu_utils::Formatter& f, ResizeNearestMode v);

// Broadcast of LowLevelTranspose: Direct, Transpose, or Custom with a snoop bitmap tensor.
struct BroadcastType {
  enum class Kind : uint8_t { Direct = 0, Transpose = 1, Custom = 2 };
  Kind kind = Kind::Direct;
  TensorIndex snoop_bitmap{};  // meaningful for Custom only

  static BroadcastType direct() { return {}; }
  static BroadcastType transpose() { return {Kind::Transpose, {}}; }
  static BroadcastType custom(TensorIndex bitmap) { return {Kind::Custom, bitmap}; }
  bool is_custom() const { return kind == Kind::Custom; }
  // "Direct", "Transpose" or "Custom { snoop_bitmap: TensorIndex(n) }".
  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(const BroadcastType& a, const BroadcastType& b) {
    return a.kind == b.kind && (a.kind != Kind::Custom || a.snoop_bitmap == b.snoop_bitmap);
  }
};

}  // namespace npu_ir
