// Operator accessors, kind tests and classification. Equality is in operator_equal.cc.
#include "npu_ir/operator.h"
#include "npu_ir/operator_fields.h"

#include <algorithm>
#include <cmath>

#include "npu_config/config.h"
#include "operator_fields.h"

namespace npu_ir {

OperatorGroup::OperatorGroup() = default;
OperatorGroup::OperatorGroup(std::vector<Operator> ops) : operators(std::move(ops)) {}
OperatorGroup::OperatorGroup(const OperatorGroup&) = default;
OperatorGroup::OperatorGroup(OperatorGroup&&) noexcept = default;
OperatorGroup& OperatorGroup::operator=(const OperatorGroup&) = default;
OperatorGroup& OperatorGroup::operator=(OperatorGroup&&) noexcept = default;
OperatorGroup::~OperatorGroup() = default;

namespace {

// The per-field steps of the walks below are function objects shared by every kind, so that each
// field type's step is compiled once rather than once per kind (build cost).
struct TensorField {
  bool (*pred)(FieldRole);
  bool single_only;
  void (*put)(void* sink, TensorIndex* t);
  void* sink;
  template <class V>
  void operator()(FieldRole role, std::string_view, V& v) const {
    if constexpr (!std::is_same_v<V, Padding> && !std::is_same_v<V, Clipping>) {
      if (!pred(role) || (single_only && !std::is_same_v<V, TensorIndex>)) return;
      fields::for_each_tensor(v, [&](TensorIndex& t) { put(sink, &t); });
    }
  }
};

// Hands every tensor slot of the fields whose role passes `pred` to `put`, in field order. One
// walk (one instantiation over the kinds) serves values and slots alike.
void walk_tensors(OperatorOption& option, bool (*pred)(FieldRole), bool single_only,
                  void (*put)(void* sink, TensorIndex* t), void* sink) {
  option.visit([&](auto& k) {
    std::decay_t<decltype(k)>::walk_fields(TensorField{pred, single_only, put, sink}, k);
  });
}

// The tensors of the fields whose role passes `pred`, in field order: values for a const option,
// slots otherwise. Builds the list directly: the graph upkeep asks for operand lists often.
template <class Opt, class Out>
void collect_into(Opt& option, bool (*pred)(FieldRole), bool single_only, std::vector<Out>& out) {
  auto put = [](void* sink, TensorIndex* t) {
    auto& list = *static_cast<std::vector<Out>*>(sink);
    if constexpr (std::is_pointer_v<Out>) list.push_back(t);
    else list.push_back(*t);
  };
  // Only read through the slots of a const option.
  walk_tensors(const_cast<OperatorOption&>(option), pred, single_only, put, &out);
}

template <class Opt>
auto collect(Opt& option, bool (*pred)(FieldRole), bool single_only = false) {
  using Out = std::conditional_t<std::is_const_v<Opt>, TensorIndex, TensorIndex*>;
  std::vector<Out> out;
  out.reserve(4);  // most operators have few operands: one allocation instead of three
  collect_into(option, pred, single_only, out);
  return out;
}

bool is_fixed(FieldRole r) { return r == FieldRole::F || r == FieldRole::FX; }
bool is_output(FieldRole r) { return r == FieldRole::O; }
bool is_auxiliary(FieldRole r) { return r == FieldRole::FX || r == FieldRole::IX; }

std::string debug_of(const OperatorOption& o) { return npu_utils::debug_string(o); }

}  // namespace

OperatorOption OperatorOption::default_of(OperatorKind k) {
  using Make = OperatorOption (*)();
  static constexpr Make kMakers[] = {
#define NPU_OP_MAKER(Name, ...) [] { return OperatorOption(op::Name{}); },
      NPU_OPERATOR_KINDS(NPU_OP_MAKER)
#undef NPU_OP_MAKER
  };
  auto i = static_cast<std::size_t>(k);
  if (i >= kOperatorKindCount) throw npu::Panic("operator kind " + std::to_string(i) + " out of range");
  return kMakers[i]();
}

std::vector<TensorIndex> OperatorOption::fixed_inputs() const { return collect(*this, is_fixed); }

std::vector<TensorIndex> OperatorOption::inputs() const { return collect(*this, fields::is_input_role); }

std::vector<TensorIndex*> OperatorOption::inputs_mut() { return collect(*this, fields::is_input_role); }

std::vector<TensorIndex> OperatorOption::outputs() const { return collect(*this, is_output); }

void OperatorOption::append_inputs(std::vector<TensorIndex>& out) const {
  collect_into(*this, fields::is_input_role, false, out);
}

void OperatorOption::append_outputs(std::vector<TensorIndex>& out) const { collect_into(*this, is_output, false, out); }

std::vector<TensorIndex*> OperatorOption::outputs_mut() { return collect(*this, is_output, /*single_only=*/true); }

namespace {
// The tensor at position `i` of the fields whose role passes `pred`, without building the list:
// the per-operator entry asks for the first input and output of every operator it computes.
TensorIndex nth_tensor(const OperatorOption& option, bool (*pred)(FieldRole), std::size_t i, const char* what) {
  struct Nth {
    std::size_t want;
    std::size_t seen = 0;
    std::optional<TensorIndex> found;
  } nth{i, 0, std::nullopt};
  auto put = [](void* sink, TensorIndex* t) {
    auto& n = *static_cast<Nth*>(sink);
    if (n.seen++ == n.want) n.found = *t;
  };
  walk_tensors(const_cast<OperatorOption&>(option), pred, false, put, &nth);
  if (!nth.found) throw npu::Error(std::string("invalid ") + what + " index#" + std::to_string(i));
  return *nth.found;
}
}  // namespace

TensorIndex OperatorOption::input(std::size_t i) const { return nth_tensor(*this, fields::is_input_role, i, "input"); }

TensorIndex OperatorOption::output(std::size_t i) const { return nth_tensor(*this, is_output, i, "output"); }

void OperatorOption::set_input(std::size_t i, TensorIndex t) {
  auto list = inputs_mut();
  if (i >= list.size()) throw npu::Error("invalid input index#" + std::to_string(i));
  *list[i] = t;
}

void OperatorOption::set_output(std::size_t i, TensorIndex t) {
  // The five list-output kinds write their `outputs` list; the others the single output.
  auto list = collect(*this, is_output);
  if (i >= list.size()) throw npu::Error("invalid output index#" + std::to_string(i));
  *list[i] = t;
}

void OperatorOption::set_first_output(TensorIndex t) {
  auto list = outputs_mut();
  if (list.empty()) throw npu::Error("invalid output index#0");
  *list[0] = t;
}

std::vector<TensorIndex> OperatorOption::layout_inputs() const {
  using K = OperatorKind;
  static constexpr K kAllInputs[] = {K::Concatenation, K::Sum, K::IsaInstruction, K::Coalesce,
                                     K::LowLevelTuContraction, K::Tflite, K::OnnxRuntime};
  static constexpr K kNoBias[] = {K::Conv2dTranspose, K::Conv2d, K::DepthwiseConv2d};
  if (std::find(std::begin(kAllInputs), std::end(kAllInputs), kind()) != std::end(kAllInputs)) {
    return inputs();
  }
  auto fixed = fixed_inputs();
  if (std::find(std::begin(kNoBias), std::end(kNoBias), kind()) != std::end(kNoBias)) fixed.resize(2);
  return fixed;
}

std::vector<TensorIndex> OperatorOption::auxiliary_tensors() const {
  if (const auto* tu = get_if<op::LowLevelTuOps>()) {
    std::vector<TensorIndex> out;
    uint64_t p = 0;
    for (const TensorUnit& t : tu->inner) {
      uint64_t k = t.auxiliary_operand_count();
      uint64_t len = t.block_length();
      if (len > tu->inputs.size() || p > tu->inputs.size() - len) {
        throw npu::Error("LowLevelTuOps needs more operands than its " +
                         std::to_string(tu->inputs.size()) + " inputs");
      }
      p += len;
      for (uint64_t j = p - k; j < p; ++j) out.push_back(tu->inputs[j]);
    }
    return out;
  }
  if (const auto* vc = get_if<op::VantorinCommand>()) {
    std::vector<TensorIndex> out;
    if (!vc->inner.is_tu_exec()) return out;
    out.insert(out.end(), vc->lookup_table.begin(), vc->lookup_table.end());
    out.insert(out.end(), vc->custom_snoop_bitmap.begin(), vc->custom_snoop_bitmap.end());
    if (vc->vrf_cache_scratchpad) out.push_back(*vc->vrf_cache_scratchpad);
    return out;
  }
  return collect(*this, is_auxiliary);
}

namespace {
// The first field of the name and type in field order, found without listing every field (the
// entry asks every operator for its clipping). One walk serves the three types (build cost).
enum class FieldType : uint8_t { Tensor, Padding, Clipping };
struct FindField {
  FieldType type;
  std::string_view want;
  void*& found;
  template <class F>
  void operator()(FieldRole, std::string_view name, F& f) const {
    constexpr bool matches_type =
        std::is_same_v<F, Padding> || std::is_same_v<F, Clipping> || std::is_same_v<F, TensorIndex>;
    if constexpr (matches_type) {
      constexpr FieldType own = std::is_same_v<F, Padding>    ? FieldType::Padding
                                : std::is_same_v<F, Clipping> ? FieldType::Clipping
                                                              : FieldType::Tensor;
      if (found == nullptr && own == type && name == want) found = &f;
    }
  }
};

void* find_field(const OperatorOption& option, FieldType type, std::string_view want) {
  void* found = nullptr;
  const_cast<OperatorOption&>(option).visit(
      [&](auto& k) { std::decay_t<decltype(k)>::walk_fields(FindField{type, want, found}, k); });
  return found;
}

// The field of the given name and type, or null.
template <class V>
V* field_named(const OperatorOption& option, std::string_view want) {
  static_assert(std::is_same_v<V, Padding> || std::is_same_v<V, Clipping> || std::is_same_v<V, TensorIndex>);
  constexpr FieldType type = std::is_same_v<V, Padding>    ? FieldType::Padding
                             : std::is_same_v<V, Clipping> ? FieldType::Clipping
                                                           : FieldType::Tensor;
  return static_cast<V*>(find_field(option, type, want));
}
}  // namespace

const Padding* OperatorOption::padding() const { return field_named<Padding>(*this, "padding"); }

const Clipping* OperatorOption::clipping() const { return field_named<Clipping>(*this, "clipping"); }

void OperatorOption::set_padding(const Padding& p) {
  Padding* f = field_named<Padding>(*this, "padding");
  if (!f) throw npu::Error("no padding exists.");
  *f = p;
}

void OperatorOption::set_clipping(double min, double max) {
  Clipping* f = field_named<Clipping>(*this, "clipping");
  if (!f) throw npu::Error("no clipping exists.");
  f->min = min;
  f->max = max;
}

void OperatorOption::set_filter(TensorIndex t) {
  TensorIndex* f = field_named<TensorIndex>(*this, "filter");
  if (!f) throw npu::Error("no filter exists.");
  *f = t;
}

void OperatorOption::set_bias(TensorIndex t) {
  TensorIndex* f = field_named<TensorIndex>(*this, "bias");
  if (!f) throw npu::Error("no bias exists.");
  *f = t;
}

std::optional<npu_utils::HtmlTable> OperatorOption::attribute_table() const {
  if (const auto* p = get_if<op::LowLevelPassOps>()) return p->ops.table();
  if (const auto* c = get_if<op::LowLevelTuContraction>()) return c->inner.table();
  return std::nullopt;
}

LowLevelClass OperatorOption::low_level_class() const {
  static constexpr LowLevelClass kClasses[] = {
#define NPU_OP_LOW_LEVEL_CLASS(Name, LLC, ...) LowLevelClass::LLC,
      NPU_OPERATOR_KINDS(NPU_OP_LOW_LEVEL_CLASS)
#undef NPU_OP_LOW_LEVEL_CLASS
  };
  return kClasses[static_cast<std::size_t>(kind())];
}

LayoutClass OperatorOption::layout_class() const {
  static constexpr LayoutClass kClasses[] = {
#define NPU_OP_LAYOUT_CLASS(Name, LLC, LC, ...) LayoutClass::LC,
      NPU_OPERATOR_KINDS(NPU_OP_LAYOUT_CLASS)
#undef NPU_OP_LAYOUT_CLASS
  };
  return kClasses[static_cast<std::size_t>(kind())];
}

bool OperatorOption::is_low_level_on(bool vantorin) const {
  switch (low_level_class()) {
    case LowLevelClass::LL: return true;
    case LowLevelClass::LV: return vantorin;
    case LowLevelClass::NL: return false;
  }
  return false;
}

bool OperatorOption::is_low_level() const {
  LowLevelClass c = low_level_class();
  if (c != LowLevelClass::LV) return c == LowLevelClass::LL;
  return npu_config::global_config().architecture_kind() == npu_config::ArchitectureKind::Vantorin;
}

LayoutConversionType OperatorOption::layout_conversion_type(const TensorMap& tensors) const {
  switch (layout_class()) {
    case LayoutClass::IM: return LayoutConversionType::Implicit;
    case LayoutClass::TR: return LayoutConversionType::Transparent;
    case LayoutClass::AT: return LayoutConversionType::Attribute;
    case LayoutClass::TE: return LayoutConversionType::Terminate;
    case LayoutClass::ST:
      if (const auto* t = get_if<op::Tflite>()) return t->layout_conversion_type;
      return get_if<op::OnnxRuntime>()->layout_conversion_type;
    case LayoutClass::ND: {
      const auto& in = tensors.try_get(first_input());
      const auto& out = tensors.try_get(first_output());
      return in.shape().ndim() == out.shape().ndim() ? LayoutConversionType::Transparent
                                                     : LayoutConversionType::Terminate;
    }
    case LayoutClass::UN:
      break;
  }
  throw npu::Error("LayoutConversionType of an operator " + debug_of(*this) + " is not determined.");
}

// The two shape rules below look at a handful of kinds; get_if rather than visit, which would
// compile a case for each of the 130 kinds.
LabeledShape OperatorOption::conv2d_output_shape(const TensorMap& tensors) const {
  auto pool = [&](const auto& k) {
    const LabeledShape& in = tensors.try_get(k.input).shape().as_labeled();
    uint64_t channels = in.channel();
    return in.conv_output_shape(k.kernel.height, k.kernel.width, channels, k.stride.height,
                                k.stride.width, k.padding, 1, 1);
  };
  auto conv = [&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    const LabeledShape& in = tensors.try_get(k.input).shape().as_labeled();
    const LabeledShape& filter = tensors.try_get(k.filter).shape().as_labeled();
    uint64_t kh = filter.height();
    uint64_t kw = filter.width();
    uint64_t oc = filter.batch();
    if constexpr (std::is_same_v<K, op::Conv2dTranspose>) {
      return in.conv_transpose_output_shape(kh, kw, oc, k.stride.height, k.stride.width, k.padding,
                                            k.dilation.height, k.dilation.width);
    } else {
      return in.conv_output_shape(kh, kw, oc, k.stride.height, k.stride.width, k.padding,
                                  k.dilation.height, k.dilation.width);
    }
  };
  if (const auto* k = get_if<op::AveragePool2d>()) return pool(*k);
  if (const auto* k = get_if<op::MaxPool2d>()) return pool(*k);
  if (const auto* k = get_if<op::Conv2dTranspose>()) return conv(*k);
  if (const auto* k = get_if<op::Conv2d>()) return conv(*k);
  if (const auto* k = get_if<op::DepthwiseConv2d>()) return conv(*k);
  throw npu::Error("Not a convolution operator:\n" + debug_of(*this));
}

npu_ir_common::UnlabeledShape OperatorOption::general_conv_output_shape(const TensorMap& tensors) const {
  auto conv = [&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    const auto& in = tensors.try_get(k.input).shape().as_unlabeled();
    const auto& filter = tensors.try_get(k.filter).shape().as_unlabeled();
    constexpr std::size_t channel_pos = std::is_same_v<K, op::Conv> ? 0 : 1;
    if (filter.sizes.size() < 2) {
      throw npu::Error("filter shape " + filter.to_string() + " has fewer than 2 axes");
    }
    std::vector<uint64_t> kernel(filter.sizes.begin() + 2, filter.sizes.end());
    uint64_t oc = filter.sizes[channel_pos];
    if constexpr (std::is_same_v<K, op::Conv>) {
      return in.conv_output_shape(kernel, oc, k.general_stride, k.general_padding, k.general_dilation);
    } else {
      return in.conv_transpose_output_shape(kernel, oc, k.general_stride, k.general_padding,
                                            k.general_dilation);
    }
  };
  if (const auto* k = get_if<op::Conv>()) return conv(*k);
  if (const auto* k = get_if<op::ConvTranspose>()) return conv(*k);
  throw npu::Error("Not a convolution operator:\n" + debug_of(*this));
}

bool Operator::computes_same_as(const Operator& other) const {
  OperatorOption copy = other.option;
  auto mine_in = option.inputs();
  auto theirs_in = copy.inputs_mut();
  if (mine_in.size() > theirs_in.size()) return false;
  for (std::size_t i = 0; i < mine_in.size(); ++i) *theirs_in[i] = mine_in[i];
  auto mine_out = option.outputs();
  auto theirs_out = collect(copy, is_output);
  if (mine_out.size() > theirs_out.size()) return false;
  for (std::size_t i = 0; i < mine_out.size(); ++i) *theirs_out[i] = mine_out[i];
  return option == copy;
}

bool Operator::is_repartition_like() const {
  using K = OperatorKind;
  static constexpr K kKinds[] = {K::Repartition, K::TensorDmaRepartition, K::Reheight,
                                 K::ParallelogramSlice, K::AlignedRepartition};
  return std::find(std::begin(kKinds), std::end(kKinds), option.kind()) != std::end(kKinds) ||
         name == "RepartitionConv";
}

}  // namespace npu_ir
