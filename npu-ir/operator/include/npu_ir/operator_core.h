// The operator model without the records of the tensor-unit and pass-program kinds: Operator,
// OperatorOption, the other kind records, accessors, kind tests and classifications. Code that
// reads or builds LowLevelPassOps, LowLevelTuOps, OstrelCommand, VantorinCommand or
// LowLevelTuContraction, or visits options, includes npu_ir/operator.h instead.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu_ir/operator_attrs.h"
#include "npu_ir/operator_kinds.h"
#include "npu_ir/operator_sets.h"
#include "npu_ir_common/axis.h"
#include "npu_ir_common/axis_operation.h"
#include "npu_ir_common/axis_tag.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/compact_fwd.h"
#include "npu_utils/error.h"
#include "npu_utils/record.h"
#include "npu_utils/text.h"

// Declared only: the compact codec and the Graphviz writer are heavy to parse, and this header
// names their types only by reference or in a declaration.
namespace npu_utils {
struct HtmlTable;
}  // namespace npu_utils

namespace npu_ir {

using npu_ir_common::Axis;
using npu_ir_common::AxisIndex;
using npu_ir_common::AxisOperations;
using npu_ir_common::AxisTag;
using npu_ir_common::Buffer;
using npu_ir_common::Clipping;
using npu_ir_common::GeneralPadding;
using npu_ir_common::HeightWidth;
using npu_ir_common::LabeledShape;
using npu_ir_common::LayoutConversionType;
using npu_ir_common::Padding;
using npu_ir_common::PadValue;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorMap;

// The kinds, in kind-index order.
enum class OperatorKind : uint8_t {
#define NPU_OP_ENUM(Name, ...) Name,
  NPU_OPERATOR_KINDS(NPU_OP_ENUM)
#undef NPU_OP_ENUM
};

// Number of kinds (130).
inline constexpr std::size_t kOperatorKindCount = 0
#define NPU_OP_COUNT(Name, ...) +1
    NPU_OPERATOR_KINDS(NPU_OP_COUNT)
#undef NPU_OP_COUNT
    ;

// The kind names in kind-index order.
inline constexpr std::array<std::string_view, kOperatorKindCount> kOperatorKindNames = {
#define NPU_OP_NAME(Name, ...) #Name,
    NPU_OPERATOR_KINDS(NPU_OP_NAME)
#undef NPU_OP_NAME
};

// The kind name ("AveragePool2d" ... "Aten").
constexpr std::string_view kind_name(OperatorKind k) {
  return kOperatorKindNames[static_cast<std::size_t>(k)];
}

// The role of a kind's field (see operator_kinds.h).
enum class FieldRole : uint8_t { A, F, FX, I, IX, O };

// Whether a kind is low level: always, only under a Vantorin configuration, never.
enum class LowLevelClass : uint8_t { LL, LV, NL };
// How a kind's layout conversion type is found.
enum class LayoutClass : uint8_t { IM, TR, AT, TE, ST, ND, UN };

class Operator;

// An ordered list of operators (execution order).
struct OperatorGroup {
  std::vector<Operator> operators;

  // Declared here and defined where Operator is complete: kind records below hold groups, and
  // defining these members inline would instantiate the vector's with Operator incomplete.
  OperatorGroup();
  OperatorGroup(std::vector<Operator> ops);  // NOLINT: a list of operators is a group
  OperatorGroup(const OperatorGroup&);
  OperatorGroup(OperatorGroup&&) noexcept;
  OperatorGroup& operator=(const OperatorGroup&);
  OperatorGroup& operator=(OperatorGroup&&) noexcept;
  ~OperatorGroup();

  void fmt_debug(npu_utils::Formatter& f) const;
};

// A nested graph body: its own tensors, input and output keys and operators.
struct SubGraph {
  TensorMap tensors;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  OperatorGroup operators;
  void fmt_debug(npu_utils::Formatter& f) const;
};
using SubGraphBody = SubGraph;

// The kinds whose records hold tensor units, commands, contractions or pass programs. Their
// records are defined in operator.h and an option holds them on the heap, so that this header
// does without the tensor-unit and pass-program headers.
#define NPU_OP_BOXED_LowLevelPassOps NPU_OP_PROBE
#define NPU_OP_BOXED_LowLevelTuOps NPU_OP_PROBE
#define NPU_OP_BOXED_OstrelCommand NPU_OP_PROBE
#define NPU_OP_BOXED_VantorinCommand NPU_OP_PROBE
#define NPU_OP_BOXED_LowLevelTuContraction NPU_OP_PROBE
#define NPU_OP_PROBE ~, 1
#define NPU_OP_SECOND(a, b, ...) b
#define NPU_OP_IS_BOXED_I(...) NPU_OP_SECOND(__VA_ARGS__, 0, ~)
// 1 for a boxed kind, else 0.
#define NPU_OP_IS_BOXED(Name) NPU_OP_IS_BOXED_I(NPU_OP_BOXED_##Name)
#define NPU_OP_CAT(a, b) NPU_OP_CAT_I(a, b)
#define NPU_OP_CAT_I(a, b) a##b
#define NPU_OP_SELECT_0(boxed, other) other
#define NPU_OP_SELECT_1(boxed, other) boxed
// `boxed` for a boxed kind, else `other`.
#define NPU_OP_IF_BOXED(Name, boxed, other) NPU_OP_CAT(NPU_OP_SELECT_, NPU_OP_IS_BOXED(Name))(boxed, other)

// Per-kind records, one struct per kind with the kind's fields in declaration order.
namespace op {

using T = TensorIndex;
using TL = std::vector<TensorIndex>;
using TO = std::optional<TensorIndex>;
using u64 = uint64_t;
using i64 = int64_t;
using u32 = uint32_t;
using f32 = float;
using f64 = double;
using Text = std::string;
using U64L = std::vector<uint64_t>;
using I64L = std::vector<int64_t>;
using F32L = std::vector<float>;
using F64L = std::vector<double>;
using TextL = std::vector<std::string>;
using AxisIndexL = std::vector<AxisIndex>;
using AxisL = std::vector<Axis>;
using UsizePairL = std::vector<UsizePair>;
using AxisSliceL = std::vector<std::pair<Axis, UsizePair>>;
using GeneralPaddingL = std::vector<GeneralPadding>;
using CastTypeL = std::vector<CastType>;

#define NPU_OP_MEMBER(f) NPU_OP_MEMBER_I f
#define NPU_OP_MEMBER_I(role, type, name) type name{};
#define NPU_OP_FIELD(f) NPU_OP_FIELD_I f
#define NPU_OP_FIELD_I(role, type, name) ::npu_utils::field(#name, &NpuSelf::name)
#define NPU_OP_DEFINE(Name, LLC, LC, FMT, ...)                                                   \
  struct Name {                                                                                 \
    NPU_PP_FOR_EACH(NPU_OP_MEMBER, __VA_ARGS__)                                                 \
    using npu_record_self = Name;                                                               \
    static constexpr ::npu_ir::OperatorKind kind = ::npu_ir::OperatorKind::Name;                \
    static constexpr std::string_view record_name = #Name;                                      \
    static constexpr ::npu_ir::LowLevelClass low_level_class = ::npu_ir::LowLevelClass::LLC;    \
    static constexpr ::npu_ir::LayoutClass layout_class = ::npu_ir::LayoutClass::LC;            \
    static constexpr std::string_view display_format = FMT;                                     \
    template <class NpuSelf = Name>                                                             \
    static constexpr auto record_fields() {                                                     \
      return ::npu_utils::make_fields(NPU_PP_FOR_EACH_C(NPU_OP_FIELD, __VA_ARGS__));              \
    }                                                                                           \
    /* Calls fn(role, name, field of each record...) per field, in declaration order: the      \
       walks over every kind use this rather than record_fields(), whose tuples cost a unit    \
       seconds to build for 130 kinds. Defined in npu_ir/operator_fields.h, which the walking   \
       units include, so that the other units of this header do not parse the 130 kinds' field  \
       steps; the deduced return type makes a call without that header fail to compile. */      \
    template <class NpuF, class... NpuRecs>                                                     \
    static constexpr auto walk_fields(NpuF&& npu_fn, NpuRecs&... npu_recs);                     \
  };
#define NPU_OP_DECLARE(Name, ...) struct Name;
#define NPU_OP_STRUCT(Name, ...) NPU_OP_IF_BOXED(Name, NPU_OP_DECLARE, NPU_OP_DEFINE)(Name, __VA_ARGS__)
NPU_OPERATOR_KINDS(NPU_OP_STRUCT)
#undef NPU_OP_STRUCT

}  // namespace op

// The kind of a kind record, defined for declared-only records too.
template <class K>
struct KindOf;
#define NPU_OP_KIND_OF(Name, ...)                                 \
  template <>                                                     \
  struct KindOf<op::Name> {                                       \
    static constexpr OperatorKind value = OperatorKind::Name;     \
  };
NPU_OPERATOR_KINDS(NPU_OP_KIND_OF)
#undef NPU_OP_KIND_OF

// The kind record type of a kind: kind_record_t<OperatorKind::Add> is op::Add.
template <OperatorKind K>
struct KindRecord;
#define NPU_OP_RECORD_OF(Name, ...)    \
  template <>                          \
  struct KindRecord<OperatorKind::Name> { \
    using type = op::Name;             \
  };
NPU_OPERATOR_KINDS(NPU_OP_RECORD_OF)
#undef NPU_OP_RECORD_OF
template <OperatorKind K>
using kind_record_t = typename KindRecord<K>::type;

// True for the 130 kind records (op::AveragePool2d ... op::Aten).
template <class K>
concept KindRecordType = requires {
  { KindOf<K>::value } -> std::convertible_to<OperatorKind>;
};

// Whether an option holds the record of a kind on the heap.
inline constexpr bool kKindBoxed[] = {
#define NPU_OP_BOXED_FLAG(Name, ...) NPU_OP_IS_BOXED(Name) != 0,
    NPU_OPERATOR_KINDS(NPU_OP_BOXED_FLAG)
#undef NPU_OP_BOXED_FLAG
};
template <OperatorKind K>
inline constexpr bool kind_boxed_v = kKindBoxed[static_cast<std::size_t>(K)];

namespace option_detail {
struct Layout {
  std::size_t size;
  std::size_t align;
};
// Size and alignment of the largest record held in place (at least a pointer).
constexpr Layout option_layout() {
  Layout l{sizeof(void*), alignof(void*)};
#define NPU_OP_LAYOUT_RECORD(Name, ...)                                       \
  l.size = sizeof(op::Name) > l.size ? sizeof(op::Name) : l.size;            \
  l.align = alignof(op::Name) > l.align ? alignof(op::Name) : l.align;
#define NPU_OP_LAYOUT_BOXED(Name, ...)
#define NPU_OP_LAYOUT(Name, ...) NPU_OP_IF_BOXED(Name, NPU_OP_LAYOUT_BOXED, NPU_OP_LAYOUT_RECORD)(Name)
  NPU_OPERATOR_KINDS(NPU_OP_LAYOUT)
#undef NPU_OP_LAYOUT
#undef NPU_OP_LAYOUT_BOXED
#undef NPU_OP_LAYOUT_RECORD
  return l;
}
inline constexpr Layout kLayout = option_layout();
}  // namespace option_detail

// The operator option: one of the 130 kinds with its fields. A tagged union kept by hand rather
// than a 130-alternative std::variant: copying, moving and destroying go through one table
// defined out of line, so code that only passes operators around compiles cheaply. Records of
// the boxed kinds live on the heap; a moved-from option of such a kind is a Noop.
class OperatorOption {
 public:
  // A Noop with default fields.
  OperatorOption() noexcept;
  template <KindRecordType K>
  OperatorOption(K k)  // NOLINT: a kind record is an option
      : kind_(KindOf<K>::value) {
    if constexpr (kind_boxed_v<KindOf<K>::value>) {
      boxed_ = new K(std::move(k));
    } else {
      ::new (static_cast<void*>(storage_)) K(std::move(k));
    }
  }
  OperatorOption(const OperatorOption& o);
  // Moves never throw: every record held in place moves without throwing (checked where the
  // moves are defined, so that including units do not weigh the 130 records' moves).
  OperatorOption(OperatorOption&& o) noexcept;
  // Assignment keeps the target whole when copying throws; a move that throws leaves a Noop.
  OperatorOption& operator=(const OperatorOption& o);
  OperatorOption& operator=(OperatorOption&& o) noexcept;
  ~OperatorOption();

  // An option of kind k with every field at its default.
  static OperatorOption default_of(OperatorKind k);

  // The kind and its name.
  OperatorKind kind() const { return kind_; }
  std::string_view variant_name() const { return kind_name(kind()); }
  bool is(OperatorKind k) const { return kind() == k; }

  // The record of kind K, or null.
  template <KindRecordType K>
  K* get_if() { return kind_ == KindOf<K>::value ? &record<KindOf<K>::value>() : nullptr; }
  template <KindRecordType K>
  const K* get_if() const { return kind_ == KindOf<K>::value ? &record<KindOf<K>::value>() : nullptr; }

  // Calls f with the kind record; the result type is that of the first kind (as std::visit).
  template <class F>
  decltype(auto) visit(F&& f) {
    return visit_impl(*this, std::forward<F>(f));
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return visit_impl(*this, std::forward<F>(f));
  }

  // ---- tensor lists (order is part of the contract) ----
  // The kind's single-tensor fixed inputs, in table order.
  std::vector<TensorIndex> fixed_inputs() const;
  // Every input tensor, in order; inputs_mut gives writable references in the same order.
  std::vector<TensorIndex> inputs() const;
  std::vector<TensorIndex*> inputs_mut();
  // Every output tensor; outputs_mut holds only the single `output` field (empty for Tflite,
  // OnnxRuntime, Mlir, VantorinCommand and SubGraph).
  std::vector<TensorIndex> outputs() const;
  std::vector<TensorIndex*> outputs_mut();
  // inputs() and outputs() appended to `out`: a walk over many operators fills one list.
  void append_inputs(std::vector<TensorIndex>& out) const;
  void append_outputs(std::vector<TensorIndex>& out) const;
  // Input / output at a position, or npu::Error "invalid input index#{}" / "invalid output index#{}".
  TensorIndex input(std::size_t i) const;
  TensorIndex output(std::size_t i) const;
  TensorIndex first_input() const { return input(0); }
  TensorIndex first_output() const { return output(0); }
  // Writes a tensor into an input / output position; the same errors, and nothing changes.
  void set_input(std::size_t i, TensorIndex t);
  void set_output(std::size_t i, TensorIndex t);
  // Writes output 0 through outputs_mut; "invalid output index#0" when that list is empty.
  void set_first_output(TensorIndex t);
  // Further tensors of graph walks: empty for every kind.
  std::vector<TensorIndex> extra_tensors() const { return {}; }
  // The inputs layout inference looks at.
  std::vector<TensorIndex> layout_inputs() const;
  // Scratch, table and bitmap tensors (all also inputs). npu::Error when a LowLevelTuOps needs
  // more operands than it holds.
  std::vector<TensorIndex> auxiliary_tensors() const;

  // ---- attributes ----
  const Padding* padding() const;
  const Clipping* clipping() const;
  // Setters; npu::Error "no padding exists." / "no clipping exists." / "no filter exists." /
  // "no bias exists." for kinds without the attribute.
  void set_padding(const Padding& p);
  void set_clipping(double min, double max);
  void set_filter(TensorIndex t);
  void set_bias(TensorIndex t);
  // The table drawn inside the operator node (LowLevelPassOps, LowLevelTuContraction).
  std::optional<npu_utils::HtmlTable> attribute_table() const;

  // ---- classification ----
  // Low-level kinds; five kinds are low level only under a Vantorin global configuration.
  bool is_low_level() const;
  // Low-level test against an explicit "architecture is Vantorin" answer.
  bool is_low_level_on(bool vantorin) const;
  // The layout conversion type; npu::Error "LayoutConversionType of an operator {} is not
  // determined." for kinds without one; lookup errors for the reductions.
  LayoutConversionType layout_conversion_type(const TensorMap& tensors) const;
  LowLevelClass low_level_class() const;
  LayoutClass layout_class() const;

#define NPU_OP_KIND_TESTS(X)                                                                       \
  X(is_average_pool2d, AveragePool2d) X(is_max_pool2d, MaxPool2d)                                 \
  X(is_conv2d_transpose, Conv2dTranspose) X(is_conv2d, Conv2d)                                    \
  X(is_depthwise_conv2d, DepthwiseConv2d) X(is_conv, Conv) X(is_reshape, Reshape) X(is_add, Add)  \
  X(is_mul, Mul) X(is_sub, Sub) X(is_div, Div) X(is_pow, Pow) X(is_sqrt, Sqrt)                    \
  X(is_concatenation, Concatenation) X(is_quantize, Quantize) X(is_dequantize, Dequantize)        \
  X(is_requantize, Requantize) X(is_sigmoid, Sigmoid) X(is_pad, Pad) X(is_lower, Lower)           \
  X(is_lower_bias, LowerBias) X(is_mean, Mean) X(is_reduce_l1, ReduceL1)                          \
  X(is_broadcast, Broadcast) X(is_batch_normalization, BatchNormalization) X(is_alias, Alias)     \
  X(is_coalesce, Coalesce)
#define NPU_OP_KIND_TEST(fn, Kind) \
  bool fn() const { return kind() == OperatorKind::Kind; }
  NPU_OP_KIND_TESTS(NPU_OP_KIND_TEST)
#undef NPU_OP_KIND_TEST
  bool is_alias_or_coalesce() const { return is_alias() || is_coalesce(); }
  bool is_matmul_gemm_or_conv() const {
    return is(OperatorKind::MatMul) || is(OperatorKind::Gemm) || is(OperatorKind::Conv);
  }
  bool is_lowering_dma() const {
    return is(OperatorKind::LowLevelLower) || is(OperatorKind::LowLevelUnlower) ||
           is(OperatorKind::TensorDmaGather);
  }

  // ---- expected output shapes ----
  // For AveragePool2d, MaxPool2d, Conv2dTranspose, Conv2d, DepthwiseConv2d: the output shape;
  // "Not a convolution operator:\n{}" for other kinds; lookup and shape errors passed on.
  LabeledShape conv2d_output_shape(const TensorMap& tensors) const;
  // For Conv and ConvTranspose: the output sizes.
  npu_ir_common::UnlabeledShape general_conv_output_shape(const TensorMap& tensors) const;

  // ---- graph-level rules (tensors looked up in the graph's tensor map) ----
  // Whether the operator leaves its data unchanged (the no-op remover drops it); lookup errors
  // ("no tensor exists for {}") are passed on. A Slice with a negative step is never a no-op.
  bool is_noop(const TensorMap& tensors) const;
  // Bytes of tensor buffers the operator occupies; npu::Error "has dynamic shape:\n{debug}" for
  // a counted tensor of dynamic shape, lookup and shape errors passed on.
  uint64_t memory_footprint(const TensorMap& tensors) const;

  // ---- texts ----
  // Debug form: the kind record form "Kind { field: value, ... }".
  void fmt_debug(npu_utils::Formatter& f) const;
  // Display text: the kind's fixed layout.
  void fmt_display(npu_utils::Formatter& f) const;

  // Equality of options: same kind, attributes equal (floats NaN-equal except LeakyRelu's
  // alpha); a SubGraph option equals nothing.
  friend bool operator==(const OperatorOption& a, const OperatorOption& b);

  // Compact form: the kind index (u32) then the kind's fields in declaration order.
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  // Reads an option; compact::DecodeError for a kind index of 130 or more ("variant index
  // 0 <= i < 130"), out-of-range nested enums, truncated input, bad bools, tags or UTF-8.
  static OperatorOption deserialize(npu_utils::compact::Reader& r);


 private:
  friend struct OptionLife;

  // The held record; the caller knows the kind is K. Reaching a boxed record (through get_if or
  // visit) needs its definition: a translation unit that does so includes npu_ir/operator.h.
  template <OperatorKind K>
  kind_record_t<K>& record() {
    if constexpr (kind_boxed_v<K>) {
      static_assert(sizeof(kind_record_t<K>) > 0, "include npu_ir/operator.h");
      return *static_cast<kind_record_t<K>*>(boxed_);
    } else {
      return *std::launder(reinterpret_cast<kind_record_t<K>*>(storage_));
    }
  }
  template <OperatorKind K>
  const kind_record_t<K>& record() const {
    if constexpr (kind_boxed_v<K>) {
      static_assert(sizeof(kind_record_t<K>) > 0, "include npu_ir/operator.h");
      return *static_cast<const kind_record_t<K>*>(boxed_);
    } else {
      return *std::launder(reinterpret_cast<const kind_record_t<K>*>(storage_));
    }
  }
  // Destroys the held record and moves o's record in; on a throwing move leaves a Noop.
  void replace_with(OperatorOption&& o);
  // visit for a const or mutable option: f gets the record with the option's constness.
  template <class Self, class F>
  static decltype(auto) visit_impl(Self& self, F&& f) {
    using Pool = std::conditional_t<std::is_const_v<Self>, const op::AveragePool2d, op::AveragePool2d>;
    using R = decltype(f(std::declval<Pool&>()));
    switch (self.kind_) {
#define NPU_OP_VISIT(Name, ...) \
  case OperatorKind::Name: return static_cast<R>(f(self.template record<OperatorKind::Name>()));
      NPU_OPERATOR_KINDS(NPU_OP_VISIT)
#undef NPU_OP_VISIT
    }
    throw npu::Panic("operator option of no kind");
  }

  union {
    alignas(option_detail::kLayout.align) unsigned char storage_[option_detail::kLayout.size];
    void* boxed_;
  };
  OperatorKind kind_;
};

// An operator: a name and its option.
class Operator {
 public:
  std::string name;
  OperatorOption option;

  Operator() = default;
  Operator(std::string n, OperatorOption o) : name(std::move(n)), option(std::move(o)) {}
  // An operator without a name.
  explicit Operator(OperatorOption o) : option(std::move(o)) {}

  const OperatorOption& get_option() const { return option; }

  // True when `other`, with its tensors replaced position by position by this operator's,
  // equals this operator's option (names play no part; never true for SubGraph).
  bool computes_same_as(const Operator& other) const;
  // Repartition, TensorDmaRepartition, Reheight, ParallelogramSlice, AlignedRepartition, or any
  // operator named exactly "RepartitionConv".
  bool is_repartition_like() const;

  // Compact form: the name text, then the option.
  void serialize(npu_utils::compact::Writer& w) const;
  void serialized_size(npu_utils::compact::SizeCounter& s) const;
  static Operator deserialize(npu_utils::compact::Reader& r);

  // Debug form "Operator { name: "..", option: .. }".
  void fmt_debug(npu_utils::Formatter& f) const;
  // Display text: the option's text, "\n", then "name: " and the "/"-separated segments.
  void fmt_display(npu_utils::Formatter& f) const;
};

// The display text of an operator.
std::string to_string(const Operator& op);
std::string to_string(const OperatorOption& option);
// The debug form of an option.
std::string debug_string(const OperatorOption& option);

// The ImporterError of a missing tensor's value information: returns `found` when present, else
// npu::Error "failed to find information on tensor '{name}'".
template <class Info>
const Info& require_tensor_info(const Info* found, std::string_view name) {
  if (found) return *found;
  throw npu::Error("failed to find information on tensor '" + std::string(name) + "'");
}

}  // namespace npu_ir
