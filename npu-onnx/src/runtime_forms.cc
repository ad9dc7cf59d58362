// The equivalent forms ONNX Runtime 1.13 runs of valid nodes it refuses.
#include "npu_onnx/runtime_forms.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "constant_nodes.h"
#include "made_constants.h"
#include "npu_onnx/attributes.h"
#include "npu_onnx/graph_reads.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/shape_inference.h"
#include "npu_onnx/type_words.h"
#include "npu_utils/error.h"
#include "npu_utils/text.h"

namespace npu_onnx {

namespace {

using constant_nodes::attribute;
using Names = std::unordered_set<std::string>;
using Tests = std::unordered_map<std::string, std::string>;

// A ReduceSum whose output is its input: noop_with_empty_axes set and no axes given (an axes
// attribute belongs to the opsets before the flag, and leaves the node as it is).
bool noop_reduce_sum(const NodeProto& node) {
  if (node.op_type != "ReduceSum" || !is_default_domain(node.domain) || node.input.empty() || node.output.empty()) return false;
  const AttributeProto* noop = attribute(node, "noop_with_empty_axes");
  if (!noop || noop->i == 0 || attribute(node, "axes")) return false;
  return node.input.size() < 2 || node.input[1].empty();
}

std::optional<std::string> einsum_equation_to_write(const NodeProto& node) {
  if (node.op_type != "Einsum" || !is_default_domain(node.domain)) return std::nullopt;
  const AttributeProto* a = attribute(node, "equation");
  return a ? explicit_einsum_equation(std::string(a->s.begin(), a->s.end())) : std::nullopt;
}

// An RNN, GRU or LSTM of layout 1 (batch first).
bool batchwise_recurrence(const NodeProto& node) {
  if (!is_default_domain(node.domain) || (node.op_type != "RNN" && node.op_type != "GRU" && node.op_type != "LSTM")) return false;
  const AttributeProto* layout = attribute(node, "layout");
  return layout && layout->i == 1 && !node.input.empty();
}

bool is_float_type(DataType elem) {
  return elem == DataType::Float || elem == DataType::Double || elem == DataType::Float16 || elem == DataType::Bfloat16;
}

// A reduction whose value over nothing (NaN, minus infinity) no integer holds.
bool reduction_of_no_integer_value(const std::string& op) {
  return op == "ReduceMean" || op == "ReduceLogSum" || op == "ReduceLogSumExp";
}

// ---- Nodes that sum over an axis of size 0 ----
// ONNX Runtime 1.13 leaves the output of a MatMul, MatMulInteger, QLinearMatMul, Conv, ConvInteger
// or QLinearConv that sums over nothing unwritten (stale bytes), refuses such a Gemm and a Reduce of
// keepdims 0, gives a Reduce of keepdims 1 the input's empty dims, and ends the process in such an
// Einsum. Each reads
// its empty summed axes padded to size 1 with a value that changes nothing (0 for products, the
// zero point of quantized ones, the reduction's identity), which it computes right: the same values
// (a sum over nothing is 0, a maximum over nothing the lowest value, a mean over nothing NaN).

// What is known of a value: its element type and dims (-1 where open).
struct Known {
  std::int32_t elem_type = 0;
  std::vector<std::int64_t> dims;
};

std::optional<Known> known_of(const ValueInfoProto& v) {
  detail::DeclaredTensor d = detail::declared_tensor(v);
  if (!d.dims) return std::nullopt;
  return Known{d.elem_type, std::move(*d.dims)};
}

// The values of a small Int64 tensor held in the model (axes), as many as its dims say; nullopt
// for any other (stored apart, another type, data that does not fit its dims).
std::optional<std::vector<std::int64_t>> int64_values(const TensorProto& t) {
  if (t.data_type != static_cast<std::int32_t>(DataType::Int64)) return std::nullopt;
  const std::optional<std::vector<double>> values = numeric_values(t);
  if (!values) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(values->size());
  for (double v : *values) {
    // Past 2^53 a double holds no Int64 exactly; no axis comes near it.
    if (!(std::fabs(v) <= 9007199254740992.0)) return std::nullopt;
    out.push_back(static_cast<std::int64_t>(v));
  }
  return out;
}

// The values around the nodes of one graph (every value it defines, with what its descriptions,
// initializers and Constant nodes tell of it), then those of its enclosing graphs, then those the
// caller knows. A name is read in the first scope that defines it: a body's own `x` is not the
// enclosing graph's, whatever is known of either.
class Scope {
 public:
  Scope(std::int64_t opset, const Scope* outer, const FormSurroundings* around) : opset_(opset), outer_(outer), around_(around) {}
  // The graph is read on the first look-up (most graphs hold no node that asks): it must stay as
  // it is until then, or be read first with read_graph.
  Scope(const GraphProto& g, std::int64_t opset, const Scope* outer) : Scope(opset, outer, outer ? outer->around_ : nullptr) {
    if (opset_ > 0) graph_ = &g;  // else no form is written
    held_branch_ = g.doc_string == kHeldBranch || g.doc_string == kRefusingBranch;
  }
  std::int64_t opset() const { return opset_; }
  // The text that marks the branch of a guard (write_guarded) that runs the node as it is: its
  // node is not guarded again when the model's forms are written again.
  static constexpr std::string_view kHeldBranch = "The node as it is, where its input holds elements.";
  // The text that marks the branch of a guard that refuses an integer mean or log-sum over nothing.
  static constexpr std::string_view kRefusingBranch = "The node refused, where its input holds no element.";
  bool held_branch() const { return held_branch_; }
  std::optional<Known> known(const std::string& name) const {
    if (name.empty()) return std::nullopt;
    for (const Scope* s = this; s; s = s->outer_) {
      if (const Value* v = s->find(name)) return v->known;
    }
    if (around_ && around_->constant) {
      if (const TensorProto* t = around_->constant(name)) return Known{t->data_type, t->dims};
    }
    if (around_ && around_->described) {
      if (const ValueInfoProto* v = around_->described(name)) return known_of(*v);
    }
    return std::nullopt;
  }
  // The element type declared for the value, with or without dims; 0 where none is.
  std::int32_t element_type(const std::string& name) const {
    if (name.empty()) return 0;
    for (const Scope* s = this; s; s = s->outer_) {
      if (const Value* v = s->find(name)) return v->elem_type;
    }
    if (around_ && around_->constant) {
      if (const TensorProto* t = around_->constant(name)) return t->data_type;
    }
    if (around_ && around_->described) {
      if (const ValueInfoProto* v = around_->described(name)) return detail::declared_tensor(*v).elem_type;
    }
    return 0;
  }
  // Whether the value is a constant of the model (an initializer no input replaces, a Constant's).
  bool constant(const std::string& name) const {
    if (name.empty()) return false;
    for (const Scope* s = this; s; s = s->outer_) {
      if (const Value* v = s->find(name)) return v->constant;
    }
    return around_ && around_->constant && around_->constant(name);
  }
  std::optional<std::vector<std::int64_t>> int64s(const std::string& name) const {
    if (name.empty()) return std::nullopt;
    for (const Scope* s = this; s; s = s->outer_) {
      if (const Value* v = s->find(name)) return v->int64s;
    }
    if (around_ && around_->constant) {
      if (const TensorProto* t = around_->constant(name)) return int64_values(*t);
    }
    return std::nullopt;
  }
  // Reads the graph's values now, if not yet: before a writer moves its nodes away.
  void read_graph() const {
    if (!graph_) return;
    const GraphProto& g = *std::exchange(graph_, nullptr);
    detail::for_each_defined_value(g, [&](const std::string& name) { values_.try_emplace(name); });
    for (const SparseTensorProto& t : g.sparse_initializer) {
      if (t.values) values_.try_emplace(t.values->name);  // its dims are not read: none known
    }
    // Descriptions of the values it defines only: one of an enclosing graph's value leaves that
    // value to be read there, its constant's values too.
    for (const auto* list : {&g.input, &g.output, &g.value_info}) {
      for (const ValueInfoProto& v : *list) {
        auto it = values_.find(v.name);
        if (it == values_.end()) continue;
        detail::DeclaredTensor d = detail::declared_tensor(v);
        if (d.elem_type != 0) it->second.elem_type = d.elem_type;
        if (d.dims) it->second.known = Known{d.elem_type, std::move(*d.dims)};
      }
    }
    // An initializer that an input of the same name declares is a default a session's feed may
    // replace: the input's declaration stands, and its values are none to read.
    Names fed;
    for (const ValueInfoProto& v : g.input) fed.insert(v.name);
    for (const TensorProto& t : g.initializer) {
      if (!fed.count(t.name)) add_constant(t.name, t);
    }
    for (const NodeProto& n : g.node) {
      if (n.op_type != "Constant" || !is_default_domain(n.domain)) continue;
      // A weight is read in place (its dims, type and a small Int64 one's values are all kept):
      // constant_value would copy its bytes, on every session made.
      if (n.attribute.size() == 1 && n.output.size() == 1 && n.attribute[0].name == "value" && n.attribute[0].t) {
        const TensorProto& t = *n.attribute[0].t;
        if (t.data_location != DataLocation::External && !t.segment) add_constant(n.output[0], t);
      } else if (std::optional<TensorProto> value = constant_nodes::constant_value(n)) {
        add_constant(n.output[0], *value);
      }
    }
  }

 private:
  // What is known of a value the graph defines (or describes): nothing, its dims, and for a
  // constant of the model that it is one and, for a small Int64 one, its values.
  struct Value {
    std::optional<Known> known;
    std::optional<std::vector<std::int64_t>> int64s;
    std::int32_t elem_type = 0;
    bool constant = false;
  };
  const Value* find(const std::string& name) const {
    read_graph();
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
  }
  void add_constant(const std::string& name, const TensorProto& t) const {
    Value& v = values_[name];
    v.known = Known{t.data_type, t.dims};
    v.elem_type = t.data_type;
    v.int64s = int64_values(t);
    v.constant = true;
  }
  std::int64_t opset_;
  const Scope* outer_;
  const FormSurroundings* around_;
  mutable const GraphProto* graph_ = nullptr;  // not read yet
  bool held_branch_ = false;
  mutable std::unordered_map<std::string, Value> values_;
};

// What a padded axis is filled with.
enum class Fill { Zero, One, Lowest, Highest, NaN };

// One input of the node read padded: by how much at the end of each of its axes, with what (or
// with the value of another input, a scalar zero point).
struct Padding {
  std::size_t input = 0;
  std::vector<std::int64_t> by;
  Fill fill = Fill::Zero;
  std::string fill_from;
  std::int32_t elem_type = 0;
  // For an input of a rank only the run tells (`by` empty): the axes padded by 1, from the end where
  // negative; kProductAxis stands for a product's second operand's summed axis (-2, or -1 for one of
  // rank 1), kEveryAxis (alone) for all of them.
  std::vector<std::int64_t> at;
};

constexpr std::int64_t kProductAxis = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kEveryAxis = kProductAxis + 1;

Padding pad_at_unranked(std::size_t input, std::vector<std::int64_t> at) {
  Padding p;
  p.input = input;
  p.at = std::move(at);
  return p;
}

// Which summed axes a form pads: those known to be of size 0, or (for the form guarded by a test of
// the run's sizes) those whose size only the run tells.
enum class Summed { Empty, Open };

bool sized_as(std::int64_t dim, Summed summed) { return summed == Summed::Empty ? dim == 0 : dim < 0; }

bool has_dim_zero(const std::optional<Known>& k, std::size_t axis, Summed summed = Summed::Empty) {
  return k && axis < k->dims.size() && sized_as(k->dims[axis], summed);
}

// Whether the axis is known to hold elements: then a summed axis it matches is not empty either.
bool held(const std::optional<Known>& k, std::size_t axis) { return k && axis < k->dims.size() && k->dims[axis] > 0; }

Padding pad_at(std::size_t input, std::size_t rank, std::size_t axis, std::int64_t by = 1) {
  Padding p;
  p.input = input;
  p.by.assign(rank, 0);
  p.by.at(axis) = by;
  return p;
}

// No padding yet of an input of that rank (a scalar's list is empty), for the axes a caller finds.
Padding no_padding(std::size_t input, std::size_t rank) {
  Padding p;
  p.input = input;
  p.by.assign(rank, 0);
  return p;
}

// The element types whose padding the bundled ONNX Runtime's Pad computes (from opset 11; before it,
// the float ones only), with the scalar bytes of each fill; nullopt for another type or a fill of no
// value in that type (NaN of an integer).
std::optional<Bytes> fill_bytes(std::int32_t elem_type, Fill fill, std::int64_t opset) {
  const auto bytes_of = [](auto v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);  // little-endian, as the format stores it
    return b;
  };
  const auto of_type = [&](auto zero) -> std::optional<Bytes> {
    using T = decltype(zero);
    using L = std::numeric_limits<T>;
    switch (fill) {
      case Fill::Zero: return bytes_of(T(0));
      case Fill::One: return bytes_of(T(1));
      case Fill::Lowest: return bytes_of(static_cast<T>(L::has_infinity ? -L::infinity() : L::lowest()));
      case Fill::Highest: return bytes_of(static_cast<T>(L::has_infinity ? L::infinity() : L::max()));
      case Fill::NaN: if (L::has_quiet_NaN) return bytes_of(L::quiet_NaN()); return std::nullopt;
    }
    return std::nullopt;
  };
  const auto type = static_cast<DataType>(elem_type);
  if (type == DataType::Float) return of_type(float{});
  if (type == DataType::Double) return of_type(double{});
  if (opset < 11) return std::nullopt;
  if (type == DataType::Int8) return of_type(std::int8_t{});
  if (type == DataType::Uint8) return of_type(std::uint8_t{});
  if (type == DataType::Int32) return of_type(std::int32_t{});
  if (type == DataType::Int64) return of_type(std::int64_t{});
  if (type == DataType::Uint32) return of_type(std::uint32_t{});
  if (type == DataType::Uint64) return of_type(std::uint64_t{});
  return std::nullopt;
}

// The element type a padding of that type is computed in: the bundled ONNX Runtime's Pad takes no
// float16, which goes through float32 and back (every fill is exact in both).
std::int32_t padded_type(std::int32_t elem_type) {
  return elem_type == static_cast<std::int32_t>(DataType::Float16) ? static_cast<std::int32_t>(DataType::Float) : elem_type;
}

// Whether the padding is written as its fill spread over the padded dims (Expand of Shape plus the
// pads) in place of a Pad: before opset 11, whose Pad takes its pads as an attribute and pads the
// float types only, for a rank only the run tells, a fill read from another input (a zero point) and
// an integer input. Sound only where the input holds no element, as every such padding's does (an
// empty summed axis, or a guard's branch for an input of none): every element of the padded input is
// then padding, or there is none. Expand is there from opset 8. A padding of no type given (a Conv's
// weight of no output channels, padded with 0) takes the Pad, whose attribute form pads any float.
bool padded_by_expand(const Padding& p, std::int64_t opset) {
  return opset < 11 && p.elem_type != 0 &&
         (!p.at.empty() || !p.fill_from.empty() || !fill_bytes(padded_type(p.elem_type), p.fill, opset));
}

// Whether pads computed from the run's shape mark their axes by OneHot (every axis takes none).
bool pads_need_one_hot(const Padding& p) { return !p.at.empty() && p.at != std::vector<std::int64_t>{kEveryAxis}; }

// Whether the padding can be written in that opset: by a Pad, or by padded_by_expand's form.
bool writable_padding(const Padding& p, std::int64_t opset) {
  // Before opset 6 a Cast names its type by a string: float16 is not padded through float32 there.
  if (padded_type(p.elem_type) != p.elem_type && opset < 6) return false;
  // OneHot is there from opset 9: opset 8 pads no axis the run's shape alone tells of.
  if (padded_by_expand(p, opset))
    return opset >= 8 && !(opset < 9 && pads_need_one_hot(p)) &&
           (!p.fill_from.empty() || fill_bytes(padded_type(p.elem_type), p.fill, 11));
  // Only the Pad of opset 11 on takes its fill from an input, and pads computed from the run's shape.
  if (opset < 11 && (!p.fill_from.empty() || !p.at.empty())) return false;
  return !p.fill_from.empty() || fill_bytes(padded_type(p.elem_type), p.fill, opset).has_value();
}

// The element type of the first known of the node's inputs at those places.
std::int32_t elem_type_of(const NodeProto& node, const Scope& scope, std::initializer_list<std::size_t> places) {
  for (std::size_t p : places) {
    if (p >= node.input.size()) continue;
    if (std::int32_t t = scope.element_type(node.input[p])) return t;
  }
  return 0;
}

// A product A x B over K (MatMul's, and the quantized ones' inputs `a`, `b`): A [..., K] and
// B [K] or [..., K, N], each of a known rank, K known to be 0.
std::vector<Padding> matmul_paddings(const NodeProto& node, const Scope& scope, Summed summed, std::size_t a, std::size_t b) {
  if (node.input.size() <= std::max(a, b)) return {};
  const std::optional<Known> ka = scope.known(node.input[a]);
  const std::optional<Known> kb = scope.known(node.input[b]);
  if ((ka && ka->dims.empty()) || (kb && kb->dims.empty())) return {};
  if (summed == Summed::Open && (!ka || !kb)) {
    // An operand of no known rank: A's summed axis is its last, B's its last but one (its only one).
    if (held(ka, ka ? ka->dims.size() - 1 : 0) || held(kb, kb ? (kb->dims.size() == 1 ? 0 : kb->dims.size() - 2) : 0)) return {};
    if (scope.element_type(node.input[a]) == 0 || scope.element_type(node.input[b]) == 0) return {};
    return {ka ? pad_at(a, ka->dims.size(), ka->dims.size() - 1) : pad_at_unranked(a, {-1}),
            kb ? pad_at(b, kb->dims.size(), kb->dims.size() == 1 ? 0 : kb->dims.size() - 2) : pad_at_unranked(b, {kProductAxis})};
  }
  if (!ka || !kb) return {};
  const std::size_t axis_a = ka->dims.size() - 1;
  const std::size_t axis_b = kb->dims.size() == 1 ? 0 : kb->dims.size() - 2;
  if (!has_dim_zero(ka, axis_a, summed) && !has_dim_zero(kb, axis_b, summed)) return {};
  if (summed == Summed::Open && (held(ka, axis_a) || held(kb, axis_b))) return {};
  return {pad_at(a, ka->dims.size(), axis_a), pad_at(b, kb->dims.size(), axis_b)};
}

// The fill of a quantized product's padding: the first input's (pads[0]) with its zero point where
// that is a scalar (or absent: 0), else the second's with its own; the other input's with 0 (a
// product of one zero factor). False where neither zero point is known to be a scalar.
bool fill_with_zero_point(const NodeProto& node, const Scope& scope, std::vector<Padding>& pads, std::size_t first_zero,
                          std::size_t second_zero) {
  const auto scalar = [&](std::size_t p) {
    if (p >= node.input.size() || node.input[p].empty()) return true;
    const std::optional<Known> k = scope.known(node.input[p]);
    return k && k->dims.empty();
  };
  const bool by_first = scalar(first_zero);
  if (!by_first && !scalar(second_zero)) return false;
  const std::size_t zero = by_first ? first_zero : second_zero;
  if (zero < node.input.size()) pads[by_first ? 0 : 1].fill_from = node.input[zero];
  return true;
}

// A quantized product's padding, filled as fill_with_zero_point chooses.
std::vector<Padding> quantized_matmul_paddings(const NodeProto& node, const Scope& scope, Summed summed, std::size_t a,
                                               std::size_t a_zero, std::size_t b, std::size_t b_zero) {
  std::vector<Padding> pads = matmul_paddings(node, scope, summed, a, b);
  if (pads.empty() || !fill_with_zero_point(node, scope, pads, a_zero, b_zero)) return {};
  return pads;
}

std::vector<Padding> gemm_paddings(const NodeProto& node, const Scope& scope, Summed summed) {
  if (node.input.size() < 2) return {};
  const AttributeProto* ta = attribute(node, "transA");
  const AttributeProto* tb = attribute(node, "transB");
  const std::size_t axis_a = ta && ta->i ? 0 : 1, axis_b = tb && tb->i ? 1 : 0;
  const std::optional<Known> ka = scope.known(node.input[0]), kb = scope.known(node.input[1]);
  if ((ka && ka->dims.size() != 2) || (kb && kb->dims.size() != 2)) return {};
  // Gemm's operands are of rank 2: one of no known dims has its summed axis open.
  const bool open = summed == Summed::Open && (!ka || !kb) && scope.element_type(node.input[0]) != 0;
  if (!open && !has_dim_zero(ka, axis_a, summed) && !has_dim_zero(kb, axis_b, summed)) return {};
  if (summed == Summed::Open && (held(ka, axis_a) || held(kb, axis_b))) return {};
  return {pad_at(0, 2, axis_a), pad_at(1, 2, axis_b)};
}

// A Conv of no input channels per group: W [M, 0, ...]; X's channels padded to one per group, with
// its zero point for the quantized ones (a scalar; absent, 0) or else W's with its own.
std::vector<Padding> conv_paddings(const NodeProto& node, const Scope& scope, Summed summed, std::size_t x, std::size_t w,
                                   std::optional<std::pair<std::size_t, std::size_t>> zero_points = std::nullopt) {
  if (node.input.size() <= std::max(x, w)) return {};
  const std::optional<Known> kw = scope.known(node.input[w]);
  if (!kw || kw->dims.size() < 3 || !has_dim_zero(kw, 1, summed)) return {};
  if (summed == Summed::Open && held(scope.known(node.input[x]), 1)) return {};
  const AttributeProto* group = attribute(node, "group");
  const std::int64_t groups = group ? group->i : 1;
  // Groups that divide the known output channels only: X is padded by one channel per group.
  if (groups < 1 || kw->dims[0] < groups || kw->dims[0] % groups != 0) return {};
  std::vector<Padding> pads = {pad_at(x, kw->dims.size(), 1, groups), pad_at(w, kw->dims.size(), 1)};
  if (zero_points && !fill_with_zero_point(node, scope, pads, zero_points->first, zero_points->second)) return {};
  return pads;
}

// The identity of each reduction, where a padded element changes nothing: nullopt for one of no
// such value in an integer type (a mean over nothing is NaN, a log of 0 minus infinity).
std::optional<Fill> reduction_identity(std::string_view op, bool integer) {
  if (op == "ReduceSum" || op == "ReduceL1" || op == "ReduceL2" || op == "ReduceSumSquare") return Fill::Zero;
  if (op == "ReduceProd") return Fill::One;
  if (op == "ReduceMax") return Fill::Lowest;
  if (op == "ReduceMin") return Fill::Highest;
  if (integer) return std::nullopt;
  if (op == "ReduceMean") return Fill::NaN;
  if (op == "ReduceLogSum") return Fill::Zero;
  if (op == "ReduceLogSumExp") return Fill::Lowest;
  return std::nullopt;
}

// With `any_fill`, also those of a reduction of no identity in the input's type (filled with 0), which
// only tell whether it reduces over nothing.
std::vector<Padding> reduce_paddings(const NodeProto& node, const Scope& scope, Summed summed, bool any_fill = false) {
  if (node.input.empty() || node.op_type.rfind("Reduce", 0) != 0) return {};
  const std::optional<Known> kx = scope.known(node.input[0]);
  const std::int32_t elem_type = kx ? kx->elem_type : scope.element_type(node.input[0]);
  if (!kx && (summed != Summed::Open || elem_type == 0)) return {};
  const auto elem = static_cast<DataType>(elem_type);
  const bool integer = !is_float_type(elem);
  const std::optional<Fill> fill = any_fill ? Fill::Zero : reduction_identity(node.op_type, integer);
  if (!fill) return {};
  const auto rank = kx ? static_cast<std::int64_t>(kx->dims.size()) : 0;
  std::vector<std::int64_t> axes;
  if (const AttributeProto* a = attribute(node, "axes")) {
    axes = a->ints;
  } else if (node.input.size() > 1 && !node.input[1].empty()) {
    std::optional<std::vector<std::int64_t>> given = scope.int64s(node.input[1]);
    if (!given) return {};
    axes = std::move(*given);
  }
  if (axes.empty()) {
    const AttributeProto* noop = attribute(node, "noop_with_empty_axes");
    if (noop && noop->i) return {};  // reduces nothing
    if (!kx) axes.push_back(kEveryAxis);  // of a count only the run tells
    for (std::int64_t d = 0; d < rank; ++d) axes.push_back(d);
  }
  if (!kx) {
    Padding p = pad_at_unranked(0, axes);
    p.fill = *fill;
    p.elem_type = elem_type;
    return {p};
  }
  Padding p = no_padding(0, kx->dims.size());
  bool empty = false;
  for (std::int64_t axis : axes) {
    if (axis < -rank || axis >= rank) return {};
    const std::size_t at = static_cast<std::size_t>(axis < 0 ? axis + rank : axis);
    if (sized_as(kx->dims[at], summed)) p.by[at] = 1, empty = true;
  }
  if (!empty) return {};
  p.fill = *fill;
  p.elem_type = kx->elem_type;
  return {p};
}

// The words refusing a ReduceMean, ReduceLogSum or ReduceLogSumExp of an integer input of that type
// over an axis of no element.
std::string integer_reduction_refusal(const NodeProto& node, DataType elem) {
  const std::string word(type_word(elem));
  return node_text(node) + " reduces its " + word + " input " +
         npu_utils::single_quoted(node.input[0]) + " over an axis of no element, where its value is " +
         (node.op_type == "ReduceMean" ? "NaN (a mean over nothing)" : "minus infinity (a log of 0)") + ", which " + word +
         " does not hold: give the node a float input (a Cast to float before it), or data with elements on the "
         "axes it reduces";
}

// The refusal of a ReduceMean, ReduceLogSum or ReduceLogSumExp of an integer input over an axis known to
// hold no element: ONNX defines its value there as NaN or minus infinity, which no integer holds, and
// ONNX Runtime 1.13 gives the input's empty dims for keepdims 1 and refuses keepdims 0 with words of its
// own. nullopt for every other node.
std::optional<std::string> integer_reduction_of_nothing(const NodeProto& node, const Scope& scope) {
  if (!is_default_domain(node.domain) || node.input.empty()) return std::nullopt;
  if (!reduction_of_no_integer_value(node.op_type)) return std::nullopt;
  const std::optional<Known> kx = scope.known(node.input[0]);
  if (!kx) return std::nullopt;
  const auto elem = static_cast<DataType>(kx->elem_type);
  if (is_float_type(elem) || kx->elem_type == 0 || reduce_paddings(node, scope, Summed::Empty, true).empty()) {
    return std::nullopt;
  }
  return integer_reduction_refusal(node, elem);
}

// Whether the node is a ReduceMean, ReduceLogSum or ReduceLogSumExp of an integer input over an axis
// whose size only the run tells: where it holds no element, ONNX Runtime 1.13 gives the input's
// empty dims for keepdims 1 (and refuses keepdims 0 in words of its own), and the node is refused
// in integer_reduction_of_nothing's words (write_guarded). Of an input of no known rank, only with
// its axes given (to give back the dims of keepdims 1), and those from the end from opset 11.
bool open_integer_reduction_of_no_value(const NodeProto& node, const Scope& scope) {
  if (!is_default_domain(node.domain) || node.input.empty() || node.output.size() != 1) return false;
  if (!reduction_of_no_integer_value(node.op_type)) return false;
  const auto elem = static_cast<DataType>(scope.element_type(node.input[0]));
  if (elem == DataType::Undefined || is_float_type(elem)) return false;
  if (reduce_paddings(node, scope, Summed::Open, true).empty() || !reduce_paddings(node, scope, Summed::Empty, true).empty()) {
    return false;
  }
  if (scope.known(node.input[0])) return true;
  const AttributeProto* axes = attribute(node, "axes");
  if (!axes) return false;
  return scope.opset() >= 11 || std::all_of(axes->ints.begin(), axes->ints.end(), [](std::int64_t a) { return a >= 0; });
}

// An Einsum whose summed letter (one the output lacks) stands for an axis of size 0 somewhere:
// every axis of that letter padded by 1. Nothing for an equation with an ellipsis.
std::vector<Padding> einsum_paddings(const NodeProto& node, const Scope& scope, Summed summed) {
  const AttributeProto* a = attribute(node, "equation");
  if (!a) return {};
  const std::optional<EinsumTerms> parsed = einsum_terms(std::string(a->s.begin(), a->s.end()));
  if (!parsed || parsed->inputs.size() != node.input.size()) return {};
  const std::vector<std::string>& terms = parsed->inputs;
  const std::string& out = parsed->output;
  const auto dotted = [](const std::string& term) { return term.find('.') != std::string::npos; };
  if (dotted(out) || std::any_of(terms.begin(), terms.end(), dotted)) return {};
  std::set<char> empty, sized;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    std::optional<Known> k = scope.known(node.input[i]);
    // An operand of no known dims has its term's rank, every axis open.
    if (!k && summed == Summed::Open) k = Known{0, std::vector<std::int64_t>(terms[i].size(), -1)};
    if (!k || k->dims.size() != terms[i].size()) continue;
    for (std::size_t j = 0; j < terms[i].size(); ++j) {
      if (sized_as(k->dims[j], summed) && out.find(terms[i][j]) == std::string::npos) empty.insert(terms[i][j]);
      if (k->dims[j] > 0) sized.insert(terms[i][j]);
    }
  }
  if (summed == Summed::Open) {
    for (char letter : sized) empty.erase(letter);
  }
  if (empty.empty()) return {};
  std::vector<Padding> pads;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    Padding p = no_padding(i, terms[i].size());
    bool any = false;
    for (std::size_t j = 0; j < terms[i].size(); ++j) {
      if (empty.count(terms[i][j])) p.by[j] = 1, any = true;
    }
    if (any) pads.push_back(std::move(p));
  }
  return pads;
}

// The paddings of the node's form over an empty summed axis; none where it needs none, or where
// what it reads is not known well enough to write one.
std::vector<Padding> empty_sum_paddings(const NodeProto& node, const Scope& scope, Summed summed = Summed::Empty) {
  if (scope.opset() < 2 || !is_default_domain(node.domain)) return {};
  std::vector<Padding> pads;
  const auto zero_points = [](std::size_t a, std::size_t b) { return std::pair<std::size_t, std::size_t>{a, b}; };
  if (node.op_type == "MatMul") pads = matmul_paddings(node, scope, summed, 0, 1);
  else if (node.op_type == "MatMulInteger") pads = quantized_matmul_paddings(node, scope, summed, 0, 2, 1, 3);
  else if (node.op_type == "QLinearMatMul") pads = quantized_matmul_paddings(node, scope, summed, 0, 2, 3, 5);
  else if (node.op_type == "Gemm") pads = gemm_paddings(node, scope, summed);
  else if (node.op_type == "Conv") pads = conv_paddings(node, scope, summed, 0, 1);
  else if (node.op_type == "ConvInteger") pads = conv_paddings(node, scope, summed, 0, 1, zero_points(2, 3));
  else if (node.op_type == "QLinearConv") pads = conv_paddings(node, scope, summed, 0, 3, zero_points(2, 5));
  else if (node.op_type == "Einsum") pads = einsum_paddings(node, scope, summed);
  else pads = reduce_paddings(node, scope, summed);
  for (Padding& p : pads) {
    if (p.elem_type == 0) p.elem_type = elem_type_of(node, scope, {p.input, 0, 1});
    // A fill of no value in the type (NaN of an integer) has no form.
    if (!writable_padding(p, scope.opset())) return {};
  }
  return pads;
}

// ---- Nodes that may sum over an axis of size 0, which only the run's sizes tell ----
// A summed axis whose size shape inference leaves open (it follows from a computed value: a Slice's
// bounds, a NonZero's count, a Reshape to computed dims) may be 0 in one run and not in the next.
// Such a node is guarded: an If on whether its input holds no element runs the padded form in that
// case and the node as it is otherwise, so a run of elements gets the node's own bytes. Models whose
// summed axes are all known get no guard, and pay nothing for it.

// What an open-sized node's guarded form reads: the input whose emptiness it tests, and what runs
// where that input holds no element (paddings, or none for a node that runs as an Identity).
struct Guard {
  // Each input whose emptiness the guard tests: where any holds none, the padded form runs.
  std::vector<std::string> tested;
  std::vector<Padding> paddings;
  bool identity = false;
  bool refused = false;  // an integer mean or log-sum of no value there (open_integer_reduction_of_no_value)
};

// The declared element type of each of the node's outputs, for the branches' outputs; nullopt where
// one is not known (or not named).
std::optional<std::vector<std::int32_t>> output_types(const NodeProto& node, const Scope& scope) {
  std::vector<std::int32_t> types;
  for (const std::string& o : node.output) {
    const std::int32_t t = scope.element_type(o);
    if (o.empty() || t == 0) return std::nullopt;
    types.push_back(t);
  }
  if (types.empty()) return std::nullopt;
  return types;
}

// An LRN or LpNormalization whose input has a dim only the run tells: ONNX Runtime ends the process
// where it holds no element (empty_normalization).
bool open_normalization(const NodeProto& node, const Scope& scope) {
  if (!is_default_domain(node.domain) || node.input.empty() || node.output.empty()) return false;
  if (node.op_type != "LRN" && node.op_type != "LpNormalization") return false;
  const std::optional<Known> k = scope.known(node.input[0]);
  if (!k) return scope.element_type(node.input[0]) != 0;
  return std::any_of(k->dims.begin(), k->dims.end(), [](std::int64_t d) { return d < 0; }) &&
         std::find(k->dims.begin(), k->dims.end(), 0) == k->dims.end();
}

// The guard of a node that may sum over an axis of size 0 in some run, or normalize an input of no
// element; nullopt for one whose sizes are known (its form, if any, is written without a guard).
// If, Size and Equal of Int64 are there from opset 1; before opset 11 the Pads take their pads as an
// attribute, so an input of no known rank is not padded there (empty_sum_paddings).
std::optional<Guard> open_guard(const NodeProto& node, const Scope& scope) {
  if (scope.opset() < 1 || !is_default_domain(node.domain) || scope.held_branch()) return std::nullopt;
  Guard guard;
  if (open_normalization(node, scope)) {
    guard.tested = {node.input[0]};
    guard.identity = true;
  } else if (open_integer_reduction_of_no_value(node, scope)) {
    guard.tested = {node.input[0]};
    guard.refused = true;
  } else {
    guard.paddings = empty_sum_paddings(node, scope, Summed::Open);
    if (guard.paddings.empty() || !empty_sum_paddings(node, scope).empty()) return std::nullopt;
    // The operands of other nodes share their one summed axis (K, the input channels): the first
    // tells. An Einsum's summed letters may each lie in operands of their own.
    for (const Padding& p : guard.paddings) {
      if (node.op_type != "Einsum" && !guard.tested.empty()) break;
      const std::string& in = node.input[p.input];
      if (std::find(guard.tested.begin(), guard.tested.end(), in) == guard.tested.end()) guard.tested.push_back(in);
    }
  }
  const auto unnamed = [](const std::string& in) { return in.empty(); };
  if (guard.tested.empty() || std::any_of(guard.tested.begin(), guard.tested.end(), unnamed) ||
      !output_types(node, scope)) {
    return std::nullopt;
  }
  return guard;
}

// A Div whose dividend is a constant of no element: ONNX Runtime 1.13 ends the process (a
// segmentation fault) making a session where a Mul reads its output, reading the dividend's first
// element. Its output holds no element either (a dim of 0 broadcasts to 0), and a Sub of the same
// operands, of the same types, attributes and broadcasting, gives that output.
bool div_of_empty_constant(const NodeProto& node, const Scope& scope) {
  if (scope.opset() < 1 || !is_default_domain(node.domain) || node.op_type != "Div" || node.input.size() != 2 ||
      node.output.empty() || !scope.constant(node.input[0])) {
    return false;
  }
  const std::optional<Known> k = scope.known(node.input[0]);
  return k && std::find(k->dims.begin(), k->dims.end(), 0) != k->dims.end();
}

// A Conv of no output channels (W [0, C / group, ...], of input channels): ONNX Runtime 1.13's
// channel-blocked layout (its highest optimization level) makes of it a node that its own shape
// inference refuses. Written as the Conv of one output channel per group (W, and B, padded with 0
// on axis 0), of whose output the node's takes none (a Slice of channels [0, 0)).
// W's rank where the node is one; nullopt otherwise.
std::optional<std::size_t> conv_of_no_output_channels(const NodeProto& node, const Scope& scope) {
  if (scope.opset() < 2 || !is_default_domain(node.domain) || node.op_type != "Conv" || node.input.size() < 2 ||
      node.output.empty() || node.output[0].empty()) {
    return std::nullopt;
  }
  const std::optional<Known> kw = scope.known(node.input[1]);
  if (!kw || kw->dims.size() < 3 || kw->dims[0] != 0 || kw->dims[1] == 0) return std::nullopt;
  const AttributeProto* group = attribute(node, "group");
  if ((group && group->i < 1) || !fill_bytes(kw->elem_type, Fill::Zero, scope.opset())) return std::nullopt;
  return kw->dims.size();
}

// An LRN or LpNormalization of an input known to hold no element, in which ONNX Runtime 1.13 ends
// the process (an LRN of no channels, a segmentation fault; a normalization along an empty axis, an
// integer division by zero): its output, of the input's dims, holds none either.
bool empty_normalization(const NodeProto& node, const Scope& scope) {
  if (scope.opset() < 1 || !is_default_domain(node.domain) || node.input.empty() || node.output.empty()) return false;
  if (node.op_type != "LRN" && node.op_type != "LpNormalization") return false;
  const std::optional<Known> k = scope.known(node.input[0]);
  return k && std::find(k->dims.begin(), k->dims.end(), 0) != k->dims.end();
}

// A pooling of an input known to hold no element that ONNX Runtime 1.13 refuses ("Only N can be
// zero", or "invalid channel count" in its channel-blocked layout): a global one over an empty
// spatial extent, whose output holds what a pool over no element gives (a mean over nothing NaN, as
// ReduceMean's form gives; a maximum minus infinity; an Lp norm 0), and any one of no channel, whose
// output holds no element. The input is read with those axes padded to size 1 with that value; the
// channel axis padded is sliced back to none on each output. An empty batch it takes as it is.
// A windowed one over an empty spatial axis that its pads give an output: each window holds padding
// only, which no pool takes as elements but AveragePool's count_include_pad 1 counts (a maximum over
// nothing minus infinity, as GlobalMaxPool's form gives; a mean of nothing NaN; a mean over pads and
// an Lp norm 0). Its output is that value spread over the dims the node gives its input read with
// those pads made part of it (padded at the end, for an axis of no element, with the pads 0 there).
struct EmptyPool {
  Padding pad;
  std::vector<std::int64_t> sliced;  // axes of the outputs taken back to none (the channel's)
  std::optional<Fill> spread;        // a windowed pool's value over nothing
  std::vector<std::int64_t> pads;    // its pads, those of the empty axes made 0
};

// The windowed pool over an empty spatial axis that empty_pool writes (auto_pad NOTSET, pads giving
// every such axis an output, MaxPool without its Indices, a float input), or nullopt.
std::optional<EmptyPool> empty_window_pool(const NodeProto& node, const Known& kx, std::int64_t opset) {
  const std::string_view op = node.op_type;
  const std::size_t rank = kx.dims.size();
  if (opset < 8 || kx.dims[1] == 0) return std::nullopt;  // Expand is there from opset 8
  if (op == "MaxPool" && node.output.size() > 1 && !node.output[1].empty()) return std::nullopt;
  const auto type = static_cast<DataType>(kx.elem_type);
  if (type != DataType::Float && type != DataType::Double && type != DataType::Float16) return std::nullopt;
  const AttributeProto* auto_pad = attribute(node, "auto_pad");
  if (auto_pad && std::string_view(reinterpret_cast<const char*>(auto_pad->s.data()), auto_pad->s.size()) != "NOTSET") {
    return std::nullopt;
  }
  const AttributeProto* pads = attribute(node, "pads");
  const std::size_t spatial = rank - 2;
  if (!pads || pads->ints.size() != 2 * spatial) return std::nullopt;
  EmptyPool e{no_padding(0, rank), {}, {}, pads->ints};
  for (std::size_t axis = 2; axis < rank; ++axis) {
    if (kx.dims[axis] != 0) continue;
    std::int64_t& begin = e.pads[axis - 2];
    std::int64_t& end = e.pads[axis - 2 + spatial];
    if (begin < 0 || end < 0 || begin + end == 0) return std::nullopt;
    e.pad.by[axis] = begin + end;
    begin = end = 0;
  }
  const AttributeProto* include = attribute(node, "count_include_pad");
  e.spread = op == "MaxPool" ? Fill::Lowest : op == "AveragePool" && !(include && include->i != 0) ? Fill::NaN : Fill::Zero;
  e.pad.elem_type = kx.elem_type;
  if (!writable_padding(e.pad, opset)) return std::nullopt;
  return e;
}

std::optional<EmptyPool> empty_pool(const NodeProto& node, const Scope& scope) {
  if (scope.opset() < 2 || !is_default_domain(node.domain) || node.input.empty() || node.output.empty() ||
      node.output[0].empty()) {
    return std::nullopt;
  }
  const std::string_view op = node.op_type;
  const bool global = op == "GlobalAveragePool" || op == "GlobalMaxPool" || op == "GlobalLpPool";
  if (!global && op != "MaxPool" && op != "AveragePool" && op != "LpPool") return std::nullopt;
  const std::optional<Known> kx = scope.known(node.input[0]);
  if (!kx || kx->dims.size() < 3) return std::nullopt;
  EmptyPool e{no_padding(0, kx->dims.size()), {}, {}, {}};
  for (std::size_t axis = 1; axis < kx->dims.size(); ++axis) {
    if (kx->dims[axis] != 0) continue;
    if (axis == 1) {
      e.sliced.push_back(static_cast<std::int64_t>(axis));
    } else if (!global) {
      return empty_window_pool(node, *kx, scope.opset());
    }
    e.pad.by[axis] = 1;
  }
  if (std::all_of(e.pad.by.begin(), e.pad.by.end(), [](std::int64_t b) { return b == 0; })) return std::nullopt;
  e.pad.fill = op == "GlobalAveragePool" ? Fill::NaN : op == "GlobalMaxPool" ? Fill::Lowest : Fill::Zero;
  e.pad.elem_type = kx->elem_type;
  if (!writable_padding(e.pad, scope.opset())) return std::nullopt;
  return e;
}

// A Loop given a trip count and no condition, whose body computes its condition output: ONNX
// ignores that output (a for loop), ONNX Runtime 1.13 ends the loop where it is false. A body that
// gives out the condition it takes passes on the true that ONNX Runtime feeds it.
bool counted_loop_with_computed_condition(const NodeProto& node) {
  if (node.op_type != "Loop" || !is_default_domain(node.domain) || node.input.empty() || node.input[0].empty()) return false;
  if (node.input.size() > 1 && !node.input[1].empty()) return false;
  const AttributeProto* body = attribute(node, "body");
  if (!body || !body->g || body->g->output.empty()) return false;
  const GraphProto& g = *body->g;
  const std::string& given = g.output[0].name;
  if (g.input.size() > 1 && given == g.input[1].name) return false;
  // The form written: a Constant true.
  return std::none_of(g.node.begin(), g.node.end(), [&](const NodeProto& n) {
    if (n.op_type != "Constant" || n.output.size() != 1 || n.output[0] != given) return false;
    const AttributeProto* value = attribute(n, "value");
    return value && value->t && value->t->data_type == 9 && value->t->dims.empty() &&
           value->t->int32_data == std::vector<std::int32_t>{1};
  });
}

// Whether ONNX Runtime 1.13 gives out the body input at `index` of a graph of a `holder` node
// wrongly where the body gives it out as it is, without a word: a Scan body's inputs as stale
// bytes, a Loop body's trip counter as the last trip's (a Loop's carried values and condition it
// passes on right).
bool input_given_out_wrongly(std::string_view holder, std::size_t index) {
  return holder == "Scan" || (holder == "Loop" && index == 0);
}

// The positions of the outputs of a nested graph (one of a node of op type `holder`) that are
// values of an enclosing graph (neither its nodes compute them nor does it take them as inputs or
// initializers), inputs of its own that ONNX Runtime gives out wrongly as they are, or a value
// given out at an earlier place too.
std::vector<std::size_t> outer_outputs(const GraphProto& g, std::string_view holder) {
  Names own;
  for (const NodeProto& n : g.node) own.insert(n.output.begin(), n.output.end());
  for (std::size_t k = 0; k < g.input.size(); ++k) {
    if (!input_given_out_wrongly(holder, k)) own.insert(g.input[k].name);
  }
  for (const TensorProto& t : g.initializer) own.insert(t.name);
  for (const SparseTensorProto& t : g.sparse_initializer) {
    if (t.values) own.insert(t.values->name);
  }
  // A value given out at several places: ONNX Runtime 1.13 gives an If's first of them as stale
  // bytes and a Scan's wrongly; each place after the first takes its own Identity.
  Names given;
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < g.output.size(); ++k) {
    const std::string& name = g.output[k].name;
    if (name.empty()) continue;
    if (!own.count(name) || !given.insert(name).second) out.push_back(k);
  }
  return out;
}

bool forms_to_write(const GraphProto& graph, const Scope& scope);

bool nested_forms_to_write(const GraphProto& sub, std::string_view holder, const Scope& outer) {
  return !outer_outputs(sub, holder).empty() || forms_to_write(sub, Scope(sub, outer.opset(), &outer));
}

bool holds_form_to_write(const NodeProto& node, const Scope& scope) {
  if (noop_reduce_sum(node) || einsum_equation_to_write(node) || batchwise_recurrence(node) ||
      counted_loop_with_computed_condition(node) || !empty_sum_paddings(node, scope).empty() || open_guard(node, scope) ||
      integer_reduction_of_nothing(node, scope) ||
      empty_normalization(node, scope) || conv_of_no_output_channels(node, scope) ||
      div_of_empty_constant(node, scope) || empty_pool(node, scope)) {
    return true;
  }
  for (const AttributeProto& a : node.attribute) {
    if (a.g && nested_forms_to_write(*a.g, node.op_type, scope)) return true;
    for (const GraphProto& sub : a.graphs) {
      if (nested_forms_to_write(sub, node.op_type, scope)) return true;
    }
  }
  return false;
}

bool forms_to_write(const GraphProto& graph, const Scope& scope) {
  return std::any_of(graph.node.begin(), graph.node.end(),
                     [&](const NodeProto& n) { return holds_form_to_write(n, scope); });
}

void add_names(const GraphProto& graph, Names& names);

// Node names too: a bridging Identity takes its value's name as its own.
void add_names(const NodeProto& node, Names& names) {
  names.insert(node.input.begin(), node.input.end());
  names.insert(node.output.begin(), node.output.end());
  names.insert(node.name);
  for (const AttributeProto& a : node.attribute) {
    if (a.g) add_names(*a.g, names);
    for (const GraphProto& sub : a.graphs) add_names(sub, names);
  }
}

void add_names(const GraphProto& graph, Names& names) {
  for (const auto* list : {&graph.input, &graph.output, &graph.value_info}) {
    for (const ValueInfoProto& v : *list) names.insert(v.name);
  }
  for (const TensorProto& t : graph.initializer) names.insert(t.name);
  for (const NodeProto& node : graph.node) add_names(node, names);
}

// A name made from `base` and `suffix` that no value of the model has, taken from then on.
std::string fresh_name(const std::string& base, Names& taken, const std::string& suffix = "_time_major") {
  std::string name = base + suffix;
  for (int k = 1; taken.count(name); ++k) name = base + suffix + "_" + std::to_string(k);
  taken.insert(name);
  return name;
}

// A Constant node of that value, named as its output.
NodeProto constant_node(const std::string& name, TensorProto value) {
  AttributeProto a;
  a.name = "value";
  a.type = AttributeType::Tensor;
  a.t = std::move(value);
  NodeProto n;
  n.op_type = "Constant";
  n.name = name;
  n.output = {name};
  n.attribute.push_back(std::move(a));
  return n;
}

NodeProto node_of(std::string op, std::string name, std::vector<std::string> inputs) {
  NodeProto n;
  n.op_type = std::move(op);
  n.output = {name};
  n.name = std::move(name);
  n.input = std::move(inputs);
  return n;
}

// The node given its axes: as a Constant input (named from `base` and `suffix`) where its operator
// takes them so (`as_input`), else as its attribute.
void give_axes(NodeProto& node, std::vector<std::int64_t> axes, bool as_input, const std::string& base,
               const char* suffix, Names& taken, std::vector<NodeProto>& out) {
  if (!as_input) {
    node.attribute.push_back(ints_attribute("axes", std::move(axes)));
    return;
  }
  const std::string name = fresh_name(base, taken, suffix);
  out.push_back(constant_node(name, constant_nodes::int64_tensor("", {static_cast<std::int64_t>(axes.size())}, axes)));
  node.input.push_back(name);
}

NodeProto cast_to(std::int32_t elem_type, const std::string& from, std::string to) {
  NodeProto cast = node_of("Cast", std::move(to), {from});
  cast.attribute.push_back(int_attribute("to", elem_type));
  return cast;
}

// The pads of an input of a rank only the run tells, computed from its shape (written in `out`): no
// begins (the shape times 0), and ends of 1 at each of the axes `at` (a OneHot of each, over the rank,
// added up; its indices of rank 1, as OneHot takes them), or at every axis for kEveryAxis; the
// names of the begins and the ends.
std::pair<std::string, std::string> unranked_pads_apart(const std::string& from, const std::vector<std::int64_t>& at,
                                                        Names& taken, std::vector<NodeProto>& out, std::int64_t opset) {
  const auto scalar = [&](const std::string& suffix, std::int64_t v, std::vector<std::int64_t> dims = {}) {
    const std::string name = fresh_name(from, taken, suffix);
    out.push_back(constant_node(name, constant_nodes::int64_tensor("", std::move(dims), {v})));
    return name;
  };
  const std::string shape = fresh_name(from, taken, "_shape");
  out.push_back(node_of("Shape", shape, {from}));
  const std::string rank = fresh_name(from, taken, "_rank");
  out.push_back(node_of("Size", rank, {shape}));
  const std::string begins = fresh_name(from, taken, "_pads_begin");
  out.push_back(node_of("Mul", begins, {shape, scalar("_zero", 0)}));
  const std::string hot_values = fresh_name(from, taken, "_one_hot_values");
  out.push_back(constant_node(hot_values, constant_nodes::int64_tensor("", {2}, {0, 1})));
  std::string ends;
  if (at == std::vector<std::int64_t>{kEveryAxis}) {
    ends = fresh_name(from, taken, "_pads_end");
    out.push_back(node_of("Add", ends, {begins, scalar("_one", 1)}));
  }
  for (std::int64_t axis : at) {
    if (axis == kEveryAxis) break;
    std::string index;
    if (axis == kProductAxis) {
      // -2, or -1 for a rank of 1.
      const std::string one = fresh_name(from, taken, "_rank_one");
      out.push_back(node_of("Equal", one, {rank, scalar("_one", 1, {1})}));
      const std::string step = fresh_name(from, taken, "_rank_one_step");
      out.push_back(cast_to(static_cast<std::int32_t>(DataType::Int64), one, step));
      index = fresh_name(from, taken, "_summed_axis");
      out.push_back(node_of("Add", index, {scalar("_minus_two", -2, {1}), step}));
    } else {
      index = scalar("_summed_axis", axis, {1});
    }
    if (opset < 11 && axis < 0) {
      // OneHot takes an index from the end from opset 11 only (before, it gives no one for it).
      const std::string from_start = fresh_name(from, taken, "_summed_axis");
      out.push_back(node_of("Add", from_start, {index, rank}));
      index = from_start;
    }
    const std::string hot = fresh_name(from, taken, "_pads_at");
    out.push_back(node_of("OneHot", hot, {index, rank, hot_values}));
    if (!ends.empty()) {
      const std::string sum = fresh_name(from, taken, "_pads_end");
      out.push_back(node_of("Add", sum, {ends, hot}));
      ends = sum;
    } else {
      ends = hot;
    }
  }
  const std::string flat = fresh_name(from, taken, "_pads_end");
  out.push_back(node_of("Reshape", flat, {ends, scalar("_flat", -1, {1})}));
  return {begins, flat};
}

// Pad's pads (begins, then ends) for an input of a rank only the run tells (unranked_pads_apart).
std::string unranked_pads(const std::string& from, const std::vector<std::int64_t>& at, Names& taken,
                          std::vector<NodeProto>& out, std::int64_t opset) {
  const auto [begins, ends] = unranked_pads_apart(from, at, taken, out, opset);
  const std::string pads = fresh_name(from, taken, "_pads");
  out.push_back(node_of("Concat", pads, {begins, ends}));
  out.back().attribute.push_back(int_attribute("axis", 0));
  return pads;
}

// The node reading its input `p.input` as padded_by_expand writes it: the fill (a Constant of
// padded_type, or the input it is read from) expanded to the input's dims plus the pads' ends,
// then cast back to the input's type where padded_type differs.
void read_as_expanded_fill(NodeProto& node, const Padding& p, std::int64_t opset, Names& taken,
                           std::vector<NodeProto>& out) {
  const std::string& from = node.input[p.input];
  std::string ends;
  if (!p.at.empty()) {
    ends = unranked_pads_apart(from, p.at, taken, out, opset).second;
  } else {
    ends = fresh_name(from, taken, "_pads_end");
    out.push_back(constant_node(ends, constant_nodes::int64_tensor("", {static_cast<std::int64_t>(p.by.size())}, p.by)));
  }
  const std::string shape = fresh_name(from, taken, "_shape");
  out.push_back(node_of("Shape", shape, {from}));
  const std::string dims = fresh_name(from, taken, "_padded_dims");
  out.push_back(node_of("Add", dims, {shape, ends}));
  const std::int32_t type = p.fill_from.empty() ? padded_type(p.elem_type) : p.elem_type;
  std::string fill = p.fill_from;
  if (fill.empty()) {
    fill = fresh_name(from, taken, "_fill");
    TensorProto value;
    value.data_type = type;
    value.raw_data = *fill_bytes(type, p.fill, 11);
    out.push_back(constant_node(fill, std::move(value)));
  }
  const std::string spread = fresh_name(from, taken, type != p.elem_type ? "_padded_as_" + std::string(type_word(static_cast<DataType>(type))) : "_padded");
  out.push_back(node_of("Expand", spread, {fill, dims}));
  if (type != p.elem_type) out.push_back(cast_to(p.elem_type, spread, fresh_name(from, taken, "_padded")));
  node.input[p.input] = out.back().output[0];
}

// The node reading its input `p.input` through a Pad to the padding's sizes (written before it in `out`),
// computed in padded_type (through Casts).
void read_padded(NodeProto& node, const Padding& p, std::int64_t opset, Names& taken, std::vector<NodeProto>& out) {
  if (padded_by_expand(p, opset)) return read_as_expanded_fill(node, p, opset, taken, out);
  const std::int32_t type = padded_type(p.elem_type);
  std::string from = node.input[p.input];
  if (type != p.elem_type) {
    out.push_back(cast_to(type, from, fresh_name(from, taken, "_padded_as_" + std::string(type_word(static_cast<DataType>(type))))));
    from = out.back().output[0];
  }
  const std::size_t rank = p.by.size();
  std::vector<std::int64_t> pads(2 * rank, 0);  // begins, then ends
  std::copy(p.by.begin(), p.by.end(), pads.begin() + static_cast<std::ptrdiff_t>(rank));
  NodeProto pad;
  pad.op_type = "Pad";
  pad.name = fresh_name(from, taken, "_padded");
  pad.output = {pad.name};
  if (opset >= 11) {
    std::string pads_name;
    if (!p.at.empty()) {
      pads_name = unranked_pads(from, p.at, taken, out, opset);
    } else {
      pads_name = fresh_name(from, taken, "_pads");
      out.push_back(constant_node(pads_name, constant_nodes::int64_tensor("", {static_cast<std::int64_t>(2 * rank)}, pads)));
    }
    pad.input = {from, pads_name};
    if (!p.fill_from.empty()) {
      pad.input.push_back(p.fill_from);
    } else if (p.fill != Fill::Zero) {
      const std::string value_name = fresh_name(from, taken, "_fill");
      TensorProto value;
      value.data_type = type;
      value.raw_data = *fill_bytes(type, p.fill, opset);
      out.push_back(constant_node(value_name, std::move(value)));
      pad.input.push_back(value_name);
    }
  } else {
    pad.input = {from};
    pad.attribute.push_back(ints_attribute("pads", std::move(pads)));
    if (p.fill != Fill::Zero) {
      using L = std::numeric_limits<float>;
      constexpr float fills[] = {0.0f, 1.0f, -L::infinity(), L::infinity(), L::quiet_NaN()};
      AttributeProto v;
      v.name = "value";
      v.type = AttributeType::Float;
      v.f = fills[static_cast<int>(p.fill)];
      pad.attribute.push_back(std::move(v));
    }
  }
  out.push_back(std::move(pad));
  if (type != p.elem_type) out.push_back(cast_to(p.elem_type, out.back().name, fresh_name(node.input[p.input], taken, "_padded")));
  node.input[p.input] = out.back().output[0];
}

// Each output of the node given out as its own value sliced to none along `axes` (Slices of
// [0, 0)), the node writing it under a new name (its own with `written` after it, the Slice's with
// `sliced`); the node, then the Slices, appended to `out`.
void write_sliced_to_none(NodeProto node, const std::vector<std::int64_t>& axes, const char* written, const char* sliced,
                          Names& taken, std::vector<NodeProto>& out, std::int64_t opset) {
  const std::vector<std::int64_t> none(axes.size(), 0);
  const auto count = static_cast<std::int64_t>(axes.size());
  std::vector<NodeProto> slices;
  for (std::string& output : node.output) {
    if (output.empty()) continue;
    const std::string given = output;
    output = fresh_name(given, taken, written);
    NodeProto slice;
    slice.op_type = "Slice";
    slice.name = fresh_name(given, taken, sliced);
    slice.output = {given};
    slice.input = {output};
    if (opset >= 10) {
      for (const auto& [suffix, values] : {std::pair{"_starts", none}, std::pair{"_ends", none}, std::pair{"_axes", axes}}) {
        const std::string name = fresh_name(given, taken, suffix);
        out.push_back(constant_node(name, constant_nodes::int64_tensor("", {count}, values)));
        slice.input.push_back(name);
      }
    } else {
      for (const auto& [name, values] : {std::pair{"starts", none}, std::pair{"ends", none}, std::pair{"axes", axes}}) {
        slice.attribute.push_back(ints_attribute(name, values));
      }
    }
    slices.push_back(std::move(slice));
  }
  out.push_back(std::move(node));
  for (NodeProto& slice : slices) out.push_back(std::move(slice));
}

// The Conv of no output channels (W of rank `rank`) reading W, and B, padded to one output channel
// per group, its output sliced to none of them under the node's output name.
void write_with_one_channel_per_group(NodeProto node, std::size_t rank, Names& taken, std::vector<NodeProto>& out,
                                      std::int64_t opset) {
  const AttributeProto* group = attribute(node, "group");
  const std::int64_t groups = group ? group->i : 1;
  read_padded(node, pad_at(1, rank, 0, groups), opset, taken, out);
  if (node.input.size() > 2 && !node.input[2].empty()) read_padded(node, pad_at(2, 1, 0, groups), opset, taken, out);
  write_sliced_to_none(std::move(node), {1}, "_one_channel_per_group", "_no_channel", taken, out, opset);
}

NodeProto transpose(std::string from, std::string to, std::vector<std::int64_t> perm) {
  NodeProto t;
  t.op_type = "Transpose";
  t.input = {std::move(from)};
  t.output = {std::move(to)};
  t.attribute.push_back(ints_attribute("perm", std::move(perm)));
  return t;
}

// The batch-first recurrence in the time-major layout ONNX Runtime 1.13 runs ("Batchwise recurrent
// operations (layout == 1) are not supported."): its sequence input X and initial states (inputs
// 5 and 6) transposed from [batch, ...] to [seq or directions, batch, ...], the node of layout 0,
// then its outputs transposed back (Y from [seq, directions, batch, hidden], the last states from
// [directions, batch, hidden]).
void write_time_major(NodeProto node, Names& taken, std::vector<NodeProto>& out) {
  for (std::size_t k : {std::size_t{0}, std::size_t{5}, std::size_t{6}}) {
    if (k >= node.input.size() || node.input[k].empty() || (k == 6 && node.op_type != "LSTM")) continue;
    std::string time_major = fresh_name(node.input[k], taken);
    out.push_back(transpose(node.input[k], time_major, {1, 0, 2}));
    node.input[k] = std::move(time_major);
  }
  for (AttributeProto& a : node.attribute) {
    if (a.name == "layout") a.i = 0;
  }
  std::vector<NodeProto> after;
  for (std::size_t k = 0; k < node.output.size() && k < 3; ++k) {
    if (node.output[k].empty()) continue;
    std::string time_major = fresh_name(node.output[k], taken);
    after.push_back(transpose(time_major, node.output[k], k == 0 ? std::vector<std::int64_t>{2, 0, 1, 3}
                                                                 : std::vector<std::int64_t>{1, 0, 2}));
    node.output[k] = std::move(time_major);
  }
  out.push_back(std::move(node));
  for (NodeProto& t : after) out.push_back(std::move(t));
}

bool write_forms(GraphProto& graph, Names& taken, const Scope& scope);

// The nested graph's outputs that are values of an enclosing graph ("Subgraph output (a) is an outer
// scope value being returned directly"), inputs of its own that ONNX Runtime gives out wrongly, and
// the second and later places of a value given out at several, given out through an Identity of
// each, under a new name; whether there was any.
bool bridge_outer_outputs(GraphProto& sub, std::string_view holder, Names& taken) {
  const std::vector<std::size_t> outer = outer_outputs(sub, holder);
  for (std::size_t at : outer) {
    ValueInfoProto& out = sub.output[at];
    std::string fresh = out.name + "_given";
    for (std::size_t n = 2; taken.count(fresh); ++n) fresh = out.name + "_given" + std::to_string(n);
    taken.insert(fresh);
    NodeProto identity;
    identity.op_type = "Identity";
    identity.name = fresh;
    identity.input = {out.name};
    identity.output = {fresh};
    sub.node.push_back(std::move(identity));
    out.name = std::move(fresh);
  }
  return !outer.empty();
}

// The counted loop's body giving out a constant true as its condition (the value it computed stays
// for the body's other readers), under a name no value of the model has.
void ignore_computed_condition(GraphProto& body, Names& taken) {
  std::string fresh = body.output[0].name + "_ignored";
  for (std::size_t n = 2; taken.count(fresh); ++n) fresh = body.output[0].name + "_ignored" + std::to_string(n);
  taken.insert(fresh);
  TensorProto yes;
  yes.data_type = static_cast<std::int32_t>(DataType::Bool);
  yes.int32_data = {1};
  body.node.push_back(constant_node(fresh, std::move(yes)));
  body.output[0].name = std::move(fresh);
}

// The integer mean or log-sum `node` (open_integer_reduction_of_no_value) as the nodes of a guard's
// branch where its input holds no element: the node of keepdims 0 (ONNX Runtime refuses one over an
// axis of no element), named by the words refusing it, which ONNX Runtime's words of its failure
// give back (ort::explain_ort_failure); its axes put back for keepdims 1 (an Unsqueeze, left in
// `node`), for the run in which only another axis holds no element.
void refusing_reduction(NodeProto& node, const Scope& scope, Names& taken, std::vector<NodeProto>& out) {
  const AttributeProto* keepdims = attribute(node, "keepdims");
  const bool kept = !keepdims || keepdims->i != 0;
  NodeProto refused = node;
  refused.name = integer_reduction_refusal(node, static_cast<DataType>(scope.element_type(node.input[0])));
  refused.attribute.erase(std::remove_if(refused.attribute.begin(), refused.attribute.end(),
                                         [](const AttributeProto& a) { return a.name == "keepdims"; }),
                          refused.attribute.end());
  refused.attribute.push_back(int_attribute("keepdims", 0));
  if (!kept) {
    node = std::move(refused);
    return;
  }
  std::vector<std::int64_t> axes;
  if (const AttributeProto* a = attribute(node, "axes")) {
    axes = a->ints;
  } else if (node.input.size() > 1 && !node.input[1].empty()) {
    // An axes input (opset 18): the guard is written only where its values are known (reduce_paddings).
    axes = scope.int64s(node.input[1]).value_or(std::vector<std::int64_t>{});
  }
  const std::optional<Known> kx = scope.known(node.input[0]);
  const auto rank = kx ? static_cast<std::int64_t>(kx->dims.size()) : 0;
  if (axes.empty()) {
    for (std::int64_t d = 0; d < rank; ++d) axes.push_back(d);
  }
  if (kx) {
    for (std::int64_t& a : axes) a = a < 0 ? a + rank : a;
    std::sort(axes.begin(), axes.end());
  }
  refused.output = {fresh_name(node.output[0], taken, "_reduced")};
  NodeProto back = node_of("Unsqueeze", fresh_name(node.output[0], taken, "_dims_kept"), {refused.output[0]});
  give_axes(back, std::move(axes), scope.opset() >= 13, node.output[0], "_kept_axes", taken, out);
  out.push_back(std::move(refused));
  node = std::move(back);
}

// The node as an If on whether some input of `guard.tested` holds no element: the then branch runs the node over
// its padded inputs (or an Identity), the else branch the node as it is. Each branch gives out the
// node's outputs under names of its own; the If gives them under the node's.
// The test is written once for the nodes of a graph that test the same input (`tests`: the tested
// input's name to the test's output), before the first of them.
void write_guarded(const NodeProto& node, const Guard& guard, const Scope& scope, Names& taken, std::vector<NodeProto>& out,
                   Tests& tests) {
  const std::vector<std::int32_t> types = *output_types(node, scope);
  const std::string& base = node.output[0];
  // Each tested input's test is written once a graph (`tests`: the input's name to its test's output),
  // before the first node that reads it; an Einsum that tests several takes their Or.
  std::string none;  // whether some tested input holds no element
  for (const std::string& tested : guard.tested) {
    auto [test_at, first] = tests.try_emplace(tested);
    if (first) {
      const std::string size = fresh_name(base, taken, "_tested_size");
      const std::string zero = fresh_name(base, taken, "_no_element");
      test_at->second = fresh_name(base, taken, "_holds_none");
      NodeProto count;
      count.op_type = "Size";
      count.name = size;
      count.input = {tested};
      count.output = {size};
      out.push_back(std::move(count));
      out.push_back(constant_node(zero, constant_nodes::int64_tensor("", {}, {0})));
      NodeProto equal;
      equal.op_type = "Equal";
      equal.name = test_at->second;
      equal.input = {size, zero};
      equal.output = {test_at->second};
      out.push_back(std::move(equal));
    }
    if (none.empty()) {
      none = test_at->second;
      continue;
    }
    NodeProto either;
    either.op_type = "Or";
    either.name = fresh_name(base, taken, "_some_holds_none");
    either.input = {none, test_at->second};
    either.output = {either.name};
    none = either.name;
    out.push_back(std::move(either));
  }

  const auto branch = [&](bool empty) {
    GraphProto g;
    g.name = fresh_name(base, taken, empty ? "_when_empty" : "_when_held");
    if (!empty) g.doc_string = Scope::kHeldBranch;
    NodeProto inner = node;
    if (empty && guard.refused) {
      g.doc_string = Scope::kRefusingBranch;
      refusing_reduction(inner, scope, taken, g.node);
    } else if (empty && guard.identity) {
      inner.op_type = "Identity";
      inner.input = {node.input[0]};
      inner.attribute.clear();
    } else if (empty) {
      for (const Padding& p : guard.paddings) read_padded(inner, p, scope.opset(), taken, g.node);
    }
    for (std::size_t k = 0; k < inner.output.size(); ++k) {
      inner.output[k] = fresh_name(node.output[k], taken, empty ? "_if_empty" : "_if_held");
      ValueInfoProto v;
      v.name = inner.output[k];
      Tensor t;
      t.elem_type = types[k];
      TypeProto type;
      type.value = std::move(t);
      v.type = std::move(type);
      g.output.push_back(std::move(v));
    }
    g.node.push_back(std::move(inner));
    AttributeProto a;
    a.name = empty ? "then_branch" : "else_branch";
    a.type = AttributeType::Graph;
    a.g = std::move(g);
    return a;
  };
  NodeProto test;
  test.op_type = "If";
  test.name = fresh_name(node.name, taken, std::string(kGuardMark));
  test.doc_string = std::string(kGuardDoc);
  test.input = {none};
  test.output = node.output;
  test.attribute.push_back(branch(true));
  test.attribute.push_back(branch(false));
  out.push_back(std::move(test));
}

// A GlobalMaxPool over its padded extent as the ReduceMax over its spatial axes (keepdims 1) that it
// is: ONNX Runtime's pool starts its maximum from the lowest finite float, so that the padding's minus
// infinity came out as -3.40282e+38; the maximum over nothing is minus infinity, as ReduceMax's
// form gives.
void as_spatial_max(NodeProto& node, std::size_t rank, Names& taken, std::vector<NodeProto>& out, std::int64_t opset) {
  std::vector<std::int64_t> axes;
  for (std::size_t axis = 2; axis < rank; ++axis) axes.push_back(static_cast<std::int64_t>(axis));
  node.op_type = "ReduceMax";
  node.attribute = {int_attribute("keepdims", 1)};
  give_axes(node, std::move(axes), opset >= 18, node.output[0], "_axes", taken, out);
}

// A windowed pool over an empty spatial axis (empty_window_pool) as its value over nothing spread
// (Expand) over the dims of the node's windows over its input read with those pads (a copy of the
// node, its output read for its Shape only); computed in padded_type, cast back.
void write_spread_pool(NodeProto node, const EmptyPool& pool, Names& taken, std::vector<NodeProto>& out,
                       std::int64_t opset) {
  const std::string& y = node.output[0];
  NodeProto windows = node;
  windows.name = fresh_name(y, taken, "_windows");
  windows.output = {windows.name};
  for (AttributeProto& a : windows.attribute) {
    if (a.name == "pads") a.ints = pool.pads;
  }
  read_padded(windows, pool.pad, opset, taken, out);
  out.push_back(std::move(windows));
  const std::string dims = fresh_name(y, taken, "_dims");
  out.push_back(node_of("Shape", dims, {out.back().output[0]}));
  const std::int32_t type = padded_type(pool.pad.elem_type);
  const std::string value_name = fresh_name(y, taken, "_over_nothing");
  TensorProto value;
  value.data_type = type;
  value.raw_data = *fill_bytes(type, *pool.spread, opset);
  out.push_back(constant_node(value_name, std::move(value)));
  NodeProto spread = node_of("Expand", node.name, {value_name, dims});
  if (type == pool.pad.elem_type) {
    spread.output = {y};
    out.push_back(std::move(spread));
    return;
  }
  spread.name = fresh_name(y, taken, "_spread");
  spread.output = {spread.name};
  out.push_back(std::move(spread));
  NodeProto cast = cast_to(pool.pad.elem_type, out.back().output[0], node.name);
  cast.output = {y};
  out.push_back(std::move(cast));
}

// Appends the node's runtime form (one node, or several) to `out`; whether it differs from the node.
bool write_form(NodeProto node, Names& taken, std::vector<NodeProto>& out, const Scope& scope, Tests& tests) {
  if (std::optional<std::string> refused = integer_reduction_of_nothing(node, scope)) throw npu::Error(*refused);
  // First, so that every form of an Einsum, a guard's branches among them, carries the explicit one.
  bool changed = false;
  if (std::optional<std::string> e = einsum_equation_to_write(node)) {
    for (AttributeProto& a : node.attribute) {
      if (a.name == "equation") a.s.assign(e->begin(), e->end());
    }
    changed = true;
  }
  if (noop_reduce_sum(node) || empty_normalization(node, scope)) {
    NodeProto identity;
    identity.name = node.name;
    identity.op_type = "Identity";
    identity.input = {node.input[0]};
    identity.output = {node.output[0]};
    out.push_back(std::move(identity));
    return true;
  }
  if (batchwise_recurrence(node)) {
    write_time_major(std::move(node), taken, out);
    return true;
  }
  if (div_of_empty_constant(node, scope)) {
    node.op_type = "Sub";
    out.push_back(std::move(node));
    return true;
  }
  if (std::optional<EmptyPool> pool = empty_pool(node, scope); pool && pool->spread) {
    write_spread_pool(std::move(node), *pool, taken, out, scope.opset());
    return true;
  }
  if (std::optional<EmptyPool> pool = empty_pool(node, scope)) {
    read_padded(node, pool->pad, scope.opset(), taken, out);
    if (node.op_type == "GlobalMaxPool") as_spatial_max(node, pool->pad.by.size(), taken, out, scope.opset());
    if (pool->sliced.empty()) out.push_back(std::move(node));
    else write_sliced_to_none(std::move(node), pool->sliced, "_of_padded", "_sliced", taken, out, scope.opset());
    return true;
  }
  if (std::optional<std::size_t> rank = conv_of_no_output_channels(node, scope)) {
    write_with_one_channel_per_group(std::move(node), *rank, taken, out, scope.opset());
    return true;
  }
  if (std::optional<Guard> guard = open_guard(node, scope)) {
    write_guarded(node, *guard, scope, taken, out, tests);
    return true;
  }
  for (const Padding& p : empty_sum_paddings(node, scope)) {
    read_padded(node, p, scope.opset(), taken, out);
    changed = true;
  }
  if (counted_loop_with_computed_condition(node)) {
    for (AttributeProto& a : node.attribute) {
      if (a.name == "body" && a.g) ignore_computed_condition(*a.g, taken);
    }
    changed = true;
  }
  const auto nested = [&](GraphProto& sub) {
    changed = write_forms(sub, taken, Scope(sub, scope.opset(), &scope)) || changed;
    changed = bridge_outer_outputs(sub, node.op_type, taken) || changed;
  };
  for (AttributeProto& a : node.attribute) {
    if (a.g) nested(*a.g);
    for (GraphProto& sub : a.graphs) nested(sub);
  }
  out.push_back(std::move(node));
  return changed;
}

// One walk over the graph and its nested graphs (no look ahead at each level, which would be
// quadratic in the nesting depth).
bool write_forms(GraphProto& graph, Names& taken, const Scope& scope) {
  scope.read_graph();  // the nodes are moved out below
  std::vector<NodeProto> nodes;
  nodes.reserve(graph.node.size());
  bool changed = false;
  Tests tests;
  for (NodeProto& node : graph.node) changed = write_form(std::move(node), taken, nodes, scope, tests) || changed;
  graph.node = std::move(nodes);
  return changed;
}

}  // namespace

bool guard_of(std::string_view if_name, std::string_view node_name) {
  if (!if_name.starts_with(node_name)) return false;
  std::string_view rest = if_name.substr(node_name.size());
  if (!rest.starts_with(kGuardMark)) return false;
  rest.remove_prefix(kGuardMark.size());
  if (rest.empty()) return true;
  // fresh_name's "_<k>".
  return rest.size() > 1 && rest[0] == '_' && std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool runtime_forms_to_write(const GraphProto& graph, std::int64_t opset) {
  return forms_to_write(graph, Scope(graph, opset, nullptr));
}

bool write_runtime_forms(GraphProto& graph, std::int64_t opset) {
  return write_runtime_forms_into(graph, opset, [&graph]() -> GraphProto& { return graph; });
}

bool write_runtime_forms_into(const GraphProto& graph, std::int64_t opset, const std::function<GraphProto&()>& copy) {
  if (!runtime_forms_to_write(graph, opset)) return false;
  GraphProto& out = copy();
  Names taken;
  add_names(out, taken);
  return write_forms(out, taken, Scope(out, opset, nullptr));
}

std::optional<std::vector<NodeProto>> in_runtime_form(const NodeProto& node, const FormSurroundings& around) {
  const Scope scope(around.opset, nullptr, &around);
  if (!holds_form_to_write(node, scope)) return std::nullopt;
  Names taken;
  add_names(node, taken);
  std::vector<NodeProto> out;
  Tests tests;
  write_form(node, taken, out, scope, tests);
  return out;
}

}  // namespace npu_onnx
