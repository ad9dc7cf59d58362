// The aten and primitive operator sets that the kinds Aten and Primitive carry whole.
#pragma once

#include <cstdint>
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
  // Display text: the debug form.
  void fmt_display(npu_utils::Formatter& f) const { fmt_debug(f); }
  friend bool operator==(const AtenOperator&, const AtenOperator&) = default;
};

// The primitive operator set carried by the kind Primitive; its operations are defined with the
// primitive set itself. Held here as the operation's name and its integer attributes.
struct PrimitiveOperator {
  std::string op;
  std::vector<int64_t> attributes;
  void fmt_debug(npu_utils::Formatter& f) const;
  // Display: the name, then the attributes as a list when there are any.
  void fmt_display(npu_utils::Formatter& f) const;
  friend bool operator==(const PrimitiveOperator&, const PrimitiveOperator&) = default;
};

}  // namespace npu_ir
