// Debug forms and display texts of operators, options and their attribute types.
#include <string>

#include "npu_ir/operator.h"
#include "npu_ir/operator_fields.h"
#include "operator_fields.h"

namespace npu_ir {

using npu_utils::Formatter;

// ---- attribute types ----

void UsizePair::fmt_debug(Formatter& f) const {
  f.write("(" + std::to_string(first) + ", " + std::to_string(second) + ")");
}

#define NPU_ENUM_TEXT(E)                                                        \
  void fmt_debug(Formatter& f, E v) { f.write(npu_utils::enum_name(v)); }
NPU_ENUM_TEXT(CastType)
NPU_ENUM_TEXT(DepthToSpaceMode)
NPU_ENUM_TEXT(ScatterReductionType)
NPU_ENUM_TEXT(ResizeCoordinateTransformationMode)
NPU_ENUM_TEXT(ResizeMode)
NPU_ENUM_TEXT(ResizeNearestMode)
#undef NPU_ENUM_TEXT

void fmt_display(Formatter& f, CastType v) { f.write(v == CastType::Broadcast ? "B" : "D"); }
void fmt_display(Formatter& f, DepthToSpaceMode v) {
  f.write(v == DepthToSpaceMode::ColumnRowDepth ? "CRD" : "DCR");
}
void fmt_display(Formatter& f, ScatterReductionType v) { fmt_debug(f, v); }
void fmt_display(Formatter& f, ResizeCoordinateTransformationMode v) { fmt_debug(f, v); }
void fmt_display(Formatter& f, ResizeMode v) { fmt_debug(f, v); }
void fmt_display(Formatter& f, ResizeNearestMode v) { fmt_debug(f, v); }

void BroadcastType::fmt_debug(Formatter& f) const {
  switch (kind) {
    case Kind::Direct: f.write("Direct"); return;
    case Kind::Transpose: f.write("Transpose"); return;
    case Kind::Custom:
      f.debug_struct("Custom")
          .field_with("snoop_bitmap", [&](Formatter& g) { fields::debug_value(g, snoop_bitmap); })
          .finish();
      return;
  }
}

// ---- option, operator, groups ----

// The per-field steps of the two texts are function objects shared by every kind, so that each
// field type's step is compiled once rather than once per kind (build cost).
namespace {
struct DebugField {
  npu_utils::DebugStruct& s;
  template <class V>
  void operator()(FieldRole, std::string_view name, const V& v) const {
    s.field_with(name, [&](Formatter& g) { fields::debug_value(g, v); });
  }
};

struct DisplayField {
  Formatter& f;
  std::string_view name;
  bool debug;
  template <class V>
  void operator()(FieldRole, std::string_view fname, const V& v) const {
    if (fname != name) return;
    if (debug) fields::debug_value(f, v);
    else fields::display_value(f, v);
  }
};
}  // namespace

void OperatorOption::fmt_debug(Formatter& f) const {
  visit([&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    auto s = f.debug_struct(K::record_name);
    K::walk_fields(DebugField{s}, k);
    s.finish();
  });
}

void OperatorOption::fmt_display(Formatter& f) const {
  visit([&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    std::string_view fmt = K::display_format;
    std::size_t pos = 0;
    while (pos < fmt.size()) {
      std::size_t open = fmt.find('{', pos);
      if (open == std::string_view::npos) {
        f.write(fmt.substr(pos));
        break;
      }
      f.write(fmt.substr(pos, open - pos));
      std::size_t close = fmt.find('}', open);
      std::string_view spec = fmt.substr(open + 1, close - open - 1);
      bool debug = spec.ends_with(":?");
      std::string_view name = debug ? spec.substr(0, spec.size() - 2) : spec;
      K::walk_fields(DisplayField{f, name, debug}, k);
      pos = close + 1;
    }
  });
}

void Operator::fmt_debug(Formatter& f) const {
  f.debug_struct("Operator")
      .field("name", name)
      .field_with("option", [&](Formatter& g) { option.fmt_debug(g); })
      .finish();
}

void Operator::fmt_display(Formatter& f) const {
  option.fmt_display(f);
  f.write("\n");
  std::string_view rest = name;
  bool first = true;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    f.write(first ? "name: " : "  /");
    f.write(seg);
    f.write("\n");
    first = false;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
}

void OperatorGroup::fmt_debug(Formatter& f) const {
  f.debug_struct("OperatorGroup")
      .field_with("operators", [&](Formatter& g) { fields::debug_value(g, operators); })
      .finish();
}

void SubGraph::fmt_debug(Formatter& f) const {
  f.debug_struct("SubGraph")
      .field_with("tensors", [&](Formatter& g) { tensors.fmt_debug(g); })
      .field_with("inputs", [&](Formatter& g) { fields::debug_value(g, inputs); })
      .field_with("outputs", [&](Formatter& g) { fields::debug_value(g, outputs); })
      .field_with("operators", [&](Formatter& g) { operators.fmt_debug(g); })
      .finish();
}

std::string to_string(const Operator& op) { return npu_utils::display_string(op); }
std::string to_string(const OperatorOption& option) { return npu_utils::display_string(option); }
std::string debug_string(const OperatorOption& option) { return npu_utils::debug_string(option); }

// ---- operator sets ----

void AtenScalar::fmt_debug(Formatter& f) const {
  std::visit([&](const auto& s) {
    using S = std::decay_t<decltype(s)>;
    if constexpr (std::is_same_v<S, None>) {
      f.write("None");
    } else {
      f.debug_struct(std::is_same_v<S, Int> ? "Int" : "Float").field("value", s.value).finish();
    }
  }, inner);
}

void AtenOperator::fmt_debug(Formatter& f) const {
  std::visit([&](const auto& a) {
    using A = std::decay_t<decltype(a)>;
    if constexpr (std::is_same_v<A, Noop>) f.write("Noop");
    else if constexpr (std::is_same_v<A, AddTensor>) f.write("AddTensor");
    else f.debug_struct("AddScalar").field("scalar", a.scalar).finish();
  }, inner);
}

void AtenOperator::fmt_display(Formatter& f) const {
  static constexpr std::string_view names[] = {"Noop", "AddTensor", "AddScalar"};
  f.write(names[inner.index()]);
}

std::string_view PrimitiveOperator::kind_name(Kind k) {
  static constexpr std::string_view names[kKindCount] = {
      "Noop", "Add", "Broadcast", "Cast", "Div", "Erf", "Exp", "Mul", "Pad",
      "Permute", "Pow", "Tanh", "Reduce", "Slide", "Sqrt", "Stride", "Sub"};
  return names[static_cast<std::size_t>(k)];
}

void PrimitiveOperator::fmt_debug(Formatter& f) const {
  // Only three kinds carry fields; the others print as their name.
  if (kind == Kind::Broadcast) {
    f.debug_struct("Broadcast").field("axes", axes).finish();
  } else if (kind == Kind::Permute) {
    f.debug_struct("Permute").field("permutation", axes).finish();
  } else if (kind == Kind::Reduce) {
    f.debug_struct("Reduce").field("axes", axes).field("op_kind", op_kind).finish();
  } else {
    f.write(kind_name(kind));
  }
}

void PrimitiveOperator::fmt_display(Formatter& f) const {
  if (kind == Kind::Reduce) {
    f.write("Reduce with ");
    f.write(npu_enum_names(op_kind)[static_cast<std::size_t>(op_kind)]);
  } else {
    f.write(kind_name(kind));
  }
  if (kind == Kind::Broadcast || kind == Kind::Permute || kind == Kind::Reduce) {
    f.write("\n");
    npu_utils::write_debug(f, axes);
  }
}

}  // namespace npu_ir
