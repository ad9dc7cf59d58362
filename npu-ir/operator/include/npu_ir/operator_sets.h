// The aten and primitive operator sets that the kinds Aten and Primitive carry whole.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>
#include <string>
#include <variant>

#include "npu_utils/text.h"

namespace npu_ir {

// A scalar of an aten operator: None, Int(value) or Float(value).
struct AtenScalar {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Int {
    int64_t value = 0;
    friend bool operator==(const Int&, const Int&) = default;
  };
  struct Float {
    double value = 0.0;
    // IEEE equality: a NaN scalar equals nothing.
    friend bool operator==(const Float& a, const Float& b) { return a.value == b.value; }
  };
  std::variant<None, Int, Float> inner;
  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(const AtenScalar&, const AtenScalar&) = default;
};

// The aten operator set: Noop, AddTensor, AddScalar { scalar }.
struct AtenOperator {
  struct Noop {
    friend bool operator==(const Noop&, const Noop&) = default;
  };
  struct AddTensor {
    friend bool operator==(const AddTensor&, const AddTensor&) = default;
  };
  struct AddScalar {
    AtenScalar scalar;
    friend bool operator==(const AddScalar&, const AddScalar&) = default;
  };
  std::variant<Noop, AddTensor, AddScalar> inner;
  // "Noop", "AddTensor", "AddScalar { scalar: Int { value: 1 } }".
  void fmt_debug(npu_utils::Formatter& f) const;
  // Display text: the variant name alone.
  void fmt_display(npu_utils::Formatter& f) const;
  friend bool operator==(const AtenOperator&, const AtenOperator&) = default;
};

// The combining operation of a primitive Reduce: Add = 0 ... Min = 5.
enum class BinaryOpKind : uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Max = 4, Min = 5 };
constexpr std::array<std::string_view, 6> npu_enum_names(BinaryOpKind) {
  return {"Add", "Sub", "Mul", "Div", "Max", "Min"};
}

// The primitive operator set carried by the kind Primitive: one of seventeen elementary
// operations; Broadcast and Reduce carry axes, Permute a permutation (held in `axes`), Reduce
// its combining operation. Fields a variant does not carry stay at their defaults.
struct PrimitiveOperator {
  enum class Kind : uint8_t {
    Noop, Add, Broadcast, Cast, Div, Erf, Exp, Mul, Pad, Permute, Pow, Tanh, Reduce, Slide, Sqrt, Stride, Sub,
  };
  static constexpr std::size_t kKindCount = 17;
  Kind kind = Kind::Noop;
  std::vector<uint64_t> axes;
  BinaryOpKind op_kind = BinaryOpKind::Add;

  // The variant name ("Noop" ... "Sub").
  static std::string_view kind_name(Kind k);
  // "Noop", "Broadcast { axes: [0, 1] }", "Permute { permutation: [..] }",
  // "Reduce { axes: [..], op_kind: Max }".
  void fmt_debug(npu_utils::Formatter& f) const;
  // The name; "Broadcast\n[0, 1]", "Permute\n[..]", "Reduce with Max\n[..]".
  void fmt_display(npu_utils::Formatter& f) const;
  friend bool operator==(const PrimitiveOperator&, const PrimitiveOperator&) = default;
};

}  // namespace npu_ir
