// Simplifications before the import: match-and-rewrite patterns over a model's main graph, run by
// one bounded driver; a pattern that does not apply says why.
#include "npu_onnx/simplify.h"

#include <onnx/defs/schema.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "npu_alu/shape.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/checked.h"
#include "npu_utils/log.h"
#include "npu_utils/text.h"

#include "npu_onnx/graph_reads.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/opset_imports.h"

namespace npu_onnx {
namespace {

constexpr std::string_view kLogTarget = "npu_onnx::simplify";

using Names = std::unordered_set<std::string>;

// What a pattern made of one node: rewritten (the name of the rewrite, for the report) or left as
// it was, with the reason.
struct Outcome {
  std::string rewrite;  // empty when declined
  std::string why;
  std::size_t nodes = 0;  // rewritten: the node matched and any others rewritten with it
  static Outcome done(std::string rewrite, std::size_t nodes = 1) { return {std::move(rewrite), {}, nodes, {}}; }
  static Outcome declined(std::string why) { return {{}, std::move(why), 0, {}}; }
  // Not of the pattern's form at all (a Cast to another type): neither rewritten nor listed.
  static Outcome unmatched() { return {}; }
  // Other kinds rewritten with it (the Upsamples that move to opset 10 with the Slices).
  std::vector<std::pair<std::string, std::size_t>> also;
};

// The names the nested graphs of the main graph's nodes read.
Names nested_reads(const GraphProto& g) {
  Names out;
  for (const NodeProto& n : g.node) detail::add_nested_reads(n, out);
  return out;
}

// Every default-domain node of the graph and of the graphs nested in it.
template <class F>
void for_each_default_node(const GraphProto& g, bool nested, F&& f) {
  for (const NodeProto& n : g.node) {
    if (is_default_domain(n.domain)) f(n, nested);
    for (const AttributeProto& a : n.attribute) {
      if (a.g) for_each_default_node(*a.g, true, f);
      for (const GraphProto& sub : a.graphs) for_each_default_node(sub, true, f);
    }
  }
}

const AttributeProto* find_attribute(const NodeProto& n, std::string_view name) {
  for (const AttributeProto& a : n.attribute) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::string in_quotes(const std::string& name) { return "'" + name + "'"; }

// The one value of a Float initializer of one element; nullopt for any other.
std::optional<float> single_float(const TensorProto& t) {
  if (t.data_type != static_cast<std::int32_t>(DataType::Float)) return std::nullopt;
  for (std::int64_t d : t.dims) {
    if (d != 1) return std::nullopt;
  }
  if (t.float_data.size() == 1 && t.raw_data.empty()) return t.float_data[0];
  if (t.raw_data.size() == sizeof(float) && t.float_data.empty()) {
    float v;
    std::memcpy(&v, t.raw_data.data(), sizeof v);  // little-endian, as the format stores it
    return v;
  }
  return std::nullopt;
}

// The number of elements of dims; nullopt for a negative dim or a count past 2^31 (no weights of a
// model this tool reads come near it).
std::optional<std::size_t> element_count(const std::vector<std::int64_t>& dims) {
  std::int64_t n = 1;
  for (std::int64_t d : dims) {
    if (d < 0 || (d > 0 && n > (std::int64_t{1} << 31) / d)) return std::nullopt;
    n *= d;
  }
  return static_cast<std::size_t>(n);
}

// The values of a Float initializer, from either field, when they are as many as its dims say.
std::optional<std::vector<float>> float_values(const TensorProto& t) {
  if (t.data_type != static_cast<std::int32_t>(DataType::Float)) return std::nullopt;
  const std::optional<std::size_t> n = element_count(t.dims);
  if (!n) return std::nullopt;
  if (t.raw_data.empty()) return t.float_data.size() == *n ? std::optional(t.float_data) : std::nullopt;
  if (!t.float_data.empty() || t.raw_data.size() != *n * sizeof(float)) return std::nullopt;
  std::vector<float> out(*n);
  std::memcpy(out.data(), t.raw_data.data(), t.raw_data.size());  // little-endian, as the format stores it
  return out;
}

// The values of an Int64 initializer, from either field, when they are as many as its dims say.
std::optional<std::vector<std::int64_t>> int64_values(const TensorProto& t) {
  if (t.data_type != static_cast<std::int32_t>(DataType::Int64)) return std::nullopt;
  const std::optional<std::size_t> n = element_count(t.dims);
  if (!n) return std::nullopt;
  if (t.raw_data.empty()) return t.int64_data.size() == *n ? std::optional(t.int64_data) : std::nullopt;
  if (!t.int64_data.empty() || t.raw_data.size() != *n * sizeof(std::int64_t)) return std::nullopt;
  std::vector<std::int64_t> out(*n);
  std::memcpy(out.data(), t.raw_data.data(), t.raw_data.size());  // little-endian, as the format stores it
  return out;
}

// The codes of a Uint8 or Int8 initializer, from either field, when they are as many as its dims
// say and each in its type's range.
std::optional<std::vector<std::int32_t>> code_values(const TensorProto& t) {
  const bool is_signed = t.data_type == static_cast<std::int32_t>(DataType::Int8);
  if (!is_signed && t.data_type != static_cast<std::int32_t>(DataType::Uint8)) return std::nullopt;
  const std::optional<std::size_t> n = element_count(t.dims);
  if (!n) return std::nullopt;
  const std::int32_t lo = is_signed ? -128 : 0, hi = is_signed ? 127 : 255;
  if (t.raw_data.empty()) {
    if (t.int32_data.size() != *n) return std::nullopt;
    if (std::any_of(t.int32_data.begin(), t.int32_data.end(), [&](std::int32_t v) { return v < lo || v > hi; }))
      return std::nullopt;
    return t.int32_data;
  }
  if (!t.int32_data.empty() || t.raw_data.size() != *n) return std::nullopt;
  std::vector<std::int32_t> out(*n);
  for (std::size_t k = 0; k < *n; ++k) {
    out[k] = is_signed ? static_cast<std::int32_t>(static_cast<std::int8_t>(t.raw_data[k])) : t.raw_data[k];
  }
  return out;
}

// How a constant of `dims` combines element-wise with a value of `rank` axes whose axis `axis`
// holds `channels`: one value for every element, one per index of that axis, or otherwise.
enum class Spread { One, PerChannel, Other };
Spread spread_of(const std::vector<std::int64_t>& dims, std::size_t rank, std::size_t axis, std::int64_t channels) {
  if (dims.size() > rank) return Spread::Other;  // it would give the result more axes
  bool per_channel = false;
  for (std::size_t k = 0; k < dims.size(); ++k) {
    if (dims[k] == 1) continue;
    if (rank - dims.size() + k != axis || dims[k] != channels) return Spread::Other;
    per_channel = true;
  }
  return per_channel ? Spread::PerChannel : Spread::One;
}

std::string dims_text(const std::vector<std::int64_t>& dims) {
  std::string out = "[";
  for (std::size_t k = 0; k < dims.size(); ++k) out += (k ? ", " : "") + std::to_string(dims[k]);
  return out + "]";
}

class Simplifier {
 public:
  explicit Simplifier(ModelProto& model) : model_(model), g_(*model.graph) {}

  // Node i's ConvTranspose rewrite applied on its own, for odd_transpose_paddings (the model is a
  // copy): whether it rewrote the node.
  bool rewrites_transpose_padding(std::size_t i) { return !transpose_output_shape_to_pads(i).rewrite.empty(); }

  Simplification run() {
    struct Pattern {
      std::string_view op_type;
      Outcome (Simplifier::*apply)(std::size_t);
    };
    // Dropout first: a Dropout of opset 7 left in the model keeps it from opset 10 (its mask's
    // type changes there), so the Slice form waits for the Dropouts to go.
    static constexpr Pattern kPatterns[] = {{"Dropout", &Simplifier::remove_dropout},
                                            {"Max", &Simplifier::max_min_to_clip},
                                            {"Min", &Simplifier::max_min_to_clip},
                                            {"Slice", &Simplifier::slice_to_opset10},
                                            {"Upsample", &Simplifier::slice_to_opset10},
                                            {"Cast", &Simplifier::remove_cast_round_trip},
                                            {"ConvTranspose", &Simplifier::transpose_output_shape_to_pads},
                                            {"Gather", &Simplifier::narrow_gather_index},
                                            {"ConvInteger", &Simplifier::dequantize_integer_operator},
                                            {"MatMulInteger", &Simplifier::dequantize_integer_operator},
                                            {"BatchNormalization", &Simplifier::drop_spatial}};
    // Each rewrite removes a node the patterns match or takes it out of their forms, and only the
    // Dropouts' removal can make another apply (the Slice form, a Cast back to Float behind one):
    // two rounds suffice, a third finds nothing; the bound only keeps a fault from looping. (The
    // integer operators' rewrites read nodes before and after theirs, whichever rewrite ran before.)
    constexpr int kRounds = 4;
    Simplification result;
    std::map<std::string, std::size_t> kinds;
    std::vector<std::string> last_declined;
    for (int round = 0; round < kRounds; ++round) {
      bool changed = false;
      std::vector<std::string> declined;
      for (std::size_t i = 0; i < g_.node.size();) {
        const NodeProto& n = g_.node[i];
        const std::size_t count = g_.node.size();
        const auto p = std::find_if(std::begin(kPatterns), std::end(kPatterns), [&](const Pattern& p) {
          return p.op_type == n.op_type && is_default_domain(n.domain);
        });
        if (p != std::end(kPatterns)) {
          const std::string who =
              "'" + n.op_type + "' node " + in_quotes(n.name.empty() && !n.output.empty() ? n.output[0] : n.name);
          const Outcome outcome = (this->*p->apply)(i);  // may remove the node `n` refers to
          if (outcome.rewrite.empty()) {
            if (!outcome.why.empty()) declined.push_back(who + ": " + outcome.why);
          } else {
            kinds[outcome.rewrite] += outcome.nodes;
            result.rewritten += outcome.nodes;
            for (const auto& [kind, nodes] : outcome.also) {
              kinds[kind] += nodes;
              result.rewritten += nodes;
            }
            changed = true;
          }
        }
        // A removed node leaves its place to the next one.
        if (g_.node.size() == count) ++i;
      }
      last_declined = std::move(declined);
      if (!changed) break;
    }
    drop_unread_nodes();
    drop_unread_initializers();
    record_simplified_nodes();
    result.same_outputs = same_outputs_;
    for (const std::string& why : last_declined) NPU_DEBUG(kLogTarget, why);
    result.declined = std::move(last_declined);
    for (const auto& [kind, n] : kinds) result.kinds.emplace_back(kind, n);
    std::stable_sort(result.kinds.begin(), result.kinds.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return result;
  }

 private:
  // ---- the model ----

  // The default domain's opset version; 0 when the model imports none.
  std::int64_t opset() const { return default_domain_opset(model_); }

  bool is_graph_input(const std::string& name) const {
    return std::any_of(g_.input.begin(), g_.input.end(), [&](const ValueInfoProto& v) { return v.name == name; });
  }
  bool is_graph_output(const std::string& name) const {
    return std::any_of(g_.output.begin(), g_.output.end(), [&](const ValueInfoProto& v) { return v.name == name; });
  }

  // An initializer whose value every run reads: held in the model (not external) and not
  // replaceable by a graph input of the same name (from IR version 4 on).
  const TensorProto* fixed_initializer(const std::string& name) const {
    for (const TensorProto& t : g_.initializer) {
      if (t.name != name) continue;
      if (t.data_location == DataLocation::External || t.segment) return nullptr;
      if (model_.ir_version >= 4 && is_graph_input(name)) return nullptr;
      return &t;
    }
    return nullptr;
  }

  // Whether any node (at any depth) or the graph's outputs read the name.
  bool read(const std::string& name) const {
    Names reads;
    detail::add_read_names(g_, reads);
    return reads.count(name) > 0 || is_graph_output(name);
  }

  // A name the model does not use yet, from `base`.
  std::string fresh_name(const std::string& base) const {
    Names used;
    detail::add_read_names(g_, used);
    for (const NodeProto& n : g_.node) used.insert(n.output.begin(), n.output.end());
    for (const TensorProto& t : g_.initializer) used.insert(t.name);
    for (const auto* list : {&g_.input, &g_.output, &g_.value_info}) {
      for (const ValueInfoProto& v : *list) used.insert(v.name);
    }
    std::string name = base;
    for (int k = 1; used.count(name); ++k) name = base + "_" + std::to_string(k);
    return name;
  }

  // Adds an initializer of a new name; IR version 3 requires every initializer to be a graph input.
  std::string add_initializer(TensorProto t, const std::string& base) {
    t.name = fresh_name(base);
    if (model_.ir_version < 4) {
      TensorShapeProto shape;
      for (std::int64_t d : t.dims) shape.dim.push_back(Dimension{"", d});
      ValueInfoProto in;
      in.name = t.name;
      in.type.emplace().value = Tensor{t.data_type, std::move(shape)};
      g_.input.push_back(std::move(in));
    }
    g_.initializer.push_back(std::move(t));
    return g_.initializer.back().name;
  }

  // Initializers this pass left unread go (with their graph input, where IR version 3 lists one).
  void drop_unread_initializers() {
    if (orphans_.empty()) return;
    Names reads;
    detail::add_read_names(g_, reads);
    Names gone;
    for (const std::string& name : orphans_) {
      if (!reads.count(name) && !is_graph_output(name)) gone.insert(name);
    }
    std::erase_if(g_.initializer, [&](const TensorProto& t) { return gone.count(t.name) > 0; });
    if (model_.ir_version < 4) std::erase_if(g_.input, [&](const ValueInfoProto& v) { return gone.count(v.name) > 0; });
  }

  // The nodes a rewrite stopped reading go once nothing reads them (the scales' Mul, then the
  // quantization it read), their outputs' value information with them.
  void drop_unread_nodes() {
    for (bool dropped = !orphan_nodes_.empty(); dropped;) {
      Names reads;
      detail::add_read_names(g_, reads);
      Names gone;
      for (const NodeProto& n : g_.node) {
        if (n.output.empty() || n.output[0].empty() || !orphan_nodes_.count(n.output[0])) continue;
        if (std::none_of(n.output.begin(), n.output.end(),
                         [&](const std::string& o) { return !o.empty() && (reads.count(o) || is_graph_output(o)); })) {
          for (const std::string& o : n.output) {
            if (!o.empty()) gone.insert(o);
          }
          for (const std::string& in : n.input) orphans_.insert(in);
        }
      }
      dropped = !gone.empty();
      std::erase_if(g_.node, [&](const NodeProto& n) { return !n.output.empty() && gone.count(n.output[0]); });
      std::erase_if(g_.value_info, [&](const ValueInfoProto& v) { return gone.count(v.name) > 0; });
    }
  }

  // The main-graph node that writes `name`, if any.
  std::optional<std::size_t> writer_of(const std::string& name) const {
    for (std::size_t k = 0; k < g_.node.size(); ++k) {
      const auto& out = g_.node[k].output;
      if (std::find(out.begin(), out.end(), name) != out.end()) return k;
    }
    return std::nullopt;
  }

  // The one main-graph node that reads `name`, when nothing else does (no other node, no nested
  // graph, no graph output).
  std::optional<std::size_t> sole_reader(const std::string& name) const {
    if (name.empty() || is_graph_output(name)) return std::nullopt;
    std::optional<std::size_t> reader;
    for (std::size_t k = 0; k < g_.node.size(); ++k) {
      const NodeProto& n = g_.node[k];
      if (std::find(n.input.begin(), n.input.end(), name) != n.input.end()) {
        if (reader) return std::nullopt;
        reader = k;
      }
      Names nested;
      detail::add_nested_reads(n, nested);
      if (nested.count(name)) return std::nullopt;
    }
    return reader;
  }

  // The tensor type of a value as the model declares it (graph inputs and outputs, value
  // information), or as shape inference gives it (asked once), of those whose part `known` asks
  // for is there; null when none is.
  const Tensor* tensor_type_of(const std::string& name, bool (*known)(const Tensor&)) {
    auto declared = [&](const GraphProto& g) -> const Tensor* {
      for (const auto* list : {&g.input, &g.output, &g.value_info}) {
        for (const ValueInfoProto& v : *list) {
          if (v.name != name || !v.type || !v.type->value) continue;
          const auto* t = std::get_if<Tensor>(&*v.type->value);
          if (t != nullptr && known(*t)) return t;
        }
      }
      return nullptr;
    };
    if (const Tensor* t = declared(g_)) return t;
    if (!inferred_) {
      inferred_.emplace();
      try {
        inferred_ = infer_onnx_shapes(model_, false, 0, true);
      } catch (const npu::Error&) {
        // Types and ranks stay unknown; the import reports what shape inference refuses.
      }
    }
    return inferred_->graph ? declared(*inferred_->graph) : nullptr;
  }

  // The rank of a value: an initializer's, or its tensor type's.
  std::optional<std::size_t> rank_of(const std::string& name) {
    if (const TensorProto* t = fixed_initializer(name)) return t->dims.size();
    const Tensor* t = tensor_type_of(name, [](const Tensor& t) { return t.shape.has_value(); });
    return t ? std::optional(t->shape->dim.size()) : std::nullopt;
  }

  // The element type of a value: an initializer's, or its tensor type's; 0 (undefined) when unknown.
  std::int32_t element_type_of(const std::string& name) {
    for (const TensorProto& t : g_.initializer) {
      if (t.name == name) return t.data_type;
    }
    const Tensor* t = tensor_type_of(name, [](const Tensor& t) { return t.elem_type != 0; });
    return t ? t->elem_type : 0;
  }

  // One metadata entry per node given another op type or removed: the output is unique in the
  // graph, so the key is; a node that an earlier simplification recorded keeps its first entry.
  void record_simplified_nodes() {
    for (const SimplifiedNode& r : records_) {
      const std::string key = std::string(kSimplifiedNodeKey) + r.output;
      if (std::any_of(model_.metadata_props.begin(), model_.metadata_props.end(),
                      [&](const StringStringEntryProto& e) { return e.key == key; }))
        continue;
      model_.metadata_props.push_back({key, r.op_type + "\n" + r.became + "\n" + r.name});
    }
  }

  // ---- Max and Min of a tensor and a constant ----

  Outcome max_min_to_clip(std::size_t i) {
    NodeProto& n = g_.node[i];
    const bool is_max = n.op_type == "Max";
    if (n.input.size() != 2 || n.output.size() != 1) return Outcome::declined("it has not two inputs and one output");
    const std::int64_t version = opset();
    // Before opset 8 Max and Min do not broadcast; Clip takes its bounds as inputs from opset 11.
    if (version < 8) return Outcome::declined("before opset 8 a constant does not broadcast");
    const TensorProto* c = fixed_initializer(n.input[1]);
    std::size_t tensor = 0;
    if (c == nullptr) {
      c = fixed_initializer(n.input[0]);
      tensor = 1;
    }
    if (c == nullptr) return Outcome::declined("neither input is a constant initializer");
    const std::string x = n.input[tensor], bound_name = c->name;
    if (x.empty() || fixed_initializer(x) != nullptr) return Outcome::declined("both inputs are constants (folding's)");
    const std::optional<float> value = single_float(*c);
    if (!value) return Outcome::declined("its constant " + in_quotes(c->name) + " is not one Float value");
    if (std::isnan(*value)) return Outcome::declined("its constant " + in_quotes(c->name) + " is NaN");
    // A constant of more axes than the tensor would broadcast the result to more.
    if (!c->dims.empty()) {
      const std::optional<std::size_t> rank = rank_of(x);
      if (!rank || *rank < c->dims.size()) {
        return Outcome::declined("its constant " + in_quotes(c->name) + " may have more axes than " + in_quotes(x));
      }
    }
    const float inf = std::numeric_limits<float>::infinity();
    const float lo = is_max ? *value : -inf, hi = is_max ? inf : *value;
    std::vector<AttributeProto> attrs;
    std::vector<std::string> inputs{x};
    if (version < 11) {
      // A bound of -0 would not survive as an attribute (a zero float is not written).
      if (*value == 0.0f && std::signbit(*value))
        return Outcome::declined("its constant is -0, which Clip's attributes lose");
      for (auto [name, v] : {std::pair{"min", lo}, std::pair{"max", hi}}) {
        AttributeProto a;
        a.name = name;
        a.type = AttributeType::Float;
        a.f = v;
        attrs.push_back(std::move(a));
      }
    } else {
      // Both bounds: without its max, ONNX Runtime's Clip makes +inf the largest finite float.
      for (auto [suffix, v] : {std::pair{"_min", lo}, std::pair{"_max", hi}}) {
        TensorProto t;
        t.data_type = static_cast<std::int32_t>(DataType::Float);
        t.float_data = {v};
        inputs.push_back(add_initializer(std::move(t), n.output[0] + suffix));
      }
    }
    NodeProto& node = g_.node[i];  // add_initializer leaves the nodes where they are
    records_.push_back({node.op_type, node.name, node.output[0], "Clip"});
    node.op_type = "Clip";
    node.input = std::move(inputs);
    node.attribute = std::move(attrs);
    orphans_.insert(bound_name);
    return Outcome::done(std::string(is_max ? "Max" : "Min") + " to Clip");
  }

  // The dims of a value when every one is known: an initializer's, or its tensor type's.
  std::optional<std::vector<std::int64_t>> static_dims_of(const std::string& name) {
    if (const TensorProto* t = fixed_initializer(name)) return t->dims;
    const Tensor* t = tensor_type_of(name, [](const Tensor& t) { return fixed_dims(t).has_value(); });
    return t ? fixed_dims(*t) : std::nullopt;
  }

  // ---- ConvTranspose of an output_shape ----

  // The padding an output_shape leaves splits an odd total one way by ONNX's rule (the larger half
  // first, as the importer reads it) and the other way in ONNX Runtime (the larger half last),
  // which computes the model: the pads ONNX Runtime derives, given in place of the output_shape,
  // read the same to both.
  Outcome transpose_output_shape_to_pads(std::size_t i) {
    const NodeProto& n = g_.node[i];
    const AttributeProto* output_shape = find_attribute(n, "output_shape");
    if (output_shape == nullptr) return Outcome::unmatched();
    if (const AttributeProto* a = find_attribute(n, "auto_pad"); a != nullptr && std::string_view(reinterpret_cast<const char*>(a->s.data()), a->s.size()) != "NOTSET") {
      return Outcome::declined("its auto_pad is not NOTSET");
    }
    if (n.input.size() < 2) return Outcome::declined("it has no weight");
    const std::optional<std::vector<std::int64_t>> x = static_dims_of(n.input[0]), w = static_dims_of(n.input[1]);
    if (!x || !w || x->size() < 3 || w->size() != x->size()) {
      return Outcome::declined("the dims of its input or weight are not all known");
    }
    const std::size_t r = x->size() - 2;
    auto list = [&](const char* name, std::int64_t fallback) -> std::optional<std::vector<std::int64_t>> {
      const AttributeProto* a = find_attribute(n, name);
      if (a == nullptr) return std::vector<std::int64_t>(r, fallback);
      if (a->ints.size() != r) return std::nullopt;
      return a->ints;
    };
    const std::vector<std::int64_t> kernel(w->begin() + 2, w->end());
    const auto strides = list("strides", 1), dilations = list("dilations", 1), padding = list("output_padding", 0);
    const auto kernel_shape = list("kernel_shape", 0);
    if (!strides || !dilations || !padding || !kernel_shape || output_shape->ints.size() != r) {
      return Outcome::declined("its strides, dilations, output_padding, kernel_shape or output_shape have not one value "
                               "per spatial axis");
    }
    std::vector<std::int64_t> heads, tails;
    bool odd = false;
    const char* out_of_range = "its sizes, strides, dilations or output_padding are out of the usual range";
    for (std::size_t k = 0; k < r; ++k) {
      const std::int64_t out = output_shape->ints[k];
      // ONNX's dilations start at 1 (the size range reads 0 as 1).
      if ((*dilations)[k] < 1 || ((*kernel_shape)[k] != 0 && (*kernel_shape)[k] != kernel[k]) || out < 0) {
        return Outcome::declined(out_of_range);
      }
      std::uint64_t natural = 0;  // what the convolution produces, its output padding included
      try {
        using npu_utils::fail_checked;
        const auto size = [](std::int64_t v) { return fail_checked::narrow<std::uint64_t>(v); };
        natural = fail_checked::add<std::uint64_t>(
            npu_alu::conv_input_size_range(size((*x)[k + 2]), size(kernel[k]), size((*strides)[k]), size((*dilations)[k]))
                .first,
            size((*padding)[k]));
      } catch (const npu::Error&) {
        return Outcome::declined(out_of_range);
      }
      if (natural < static_cast<std::uint64_t>(out)) {
        return Outcome::declined("its output_shape is larger than the convolution produces");
      }
      const std::uint64_t total = natural - static_cast<std::uint64_t>(out);
      if (!std::in_range<std::int64_t>(total)) return Outcome::declined(out_of_range);
      odd = odd || total % 2 != 0;
      heads.push_back(static_cast<std::int64_t>(total / 2));
      tails.push_back(static_cast<std::int64_t>(total - total / 2));
    }
    // Even totals split alike by both rules.
    if (!odd) return Outcome::unmatched();
    NodeProto& node = g_.node[i];
    std::erase_if(node.attribute, [](const AttributeProto& a) { return a.name == "output_shape" || a.name == "pads"; });
    AttributeProto pads;
    pads.name = "pads";
    pads.type = AttributeType::Ints;
    pads.ints = std::move(heads);
    pads.ints.insert(pads.ints.end(), tails.begin(), tails.end());
    node.attribute.push_back(std::move(pads));
    return Outcome::done("ConvTranspose output_shape to pads");
  }

  // ---- BatchNormalization's spatial 1 ----

  // Opsets 7 and 8 give BatchNormalization a spatial attribute, whose 1 (its default: statistics
  // per channel) is what the later opsets compute without it; the import takes no such attribute.
  // Its 0 computes otherwise and stays. Before opset 7 ONNX Runtime has no BatchNormalization to run
  // the model with, dropped attribute or not.
  Outcome drop_spatial(std::size_t i) {
    NodeProto& n = g_.node[i];
    const auto at = std::find_if(n.attribute.begin(), n.attribute.end(),
                                 [](const AttributeProto& a) { return a.name == "spatial"; });
    if (at == n.attribute.end()) return Outcome::unmatched();
    const std::int64_t version = opset();
    if (version >= 9) return Outcome::declined("its spatial attribute is none of opset " + std::to_string(version));
    if (version < 7) return Outcome::declined("ONNX Runtime runs no BatchNormalization of opset " + std::to_string(version));
    if (at->type != AttributeType::Int || at->i != 1) return Outcome::declined("its spatial is not 1");
    n.attribute.erase(at);
    return Outcome::done("BatchNormalization's spatial 1 dropped");
  }

  // ---- Dropout at inference ----

  Outcome remove_dropout(std::size_t i) {
    const NodeProto& n = g_.node[i];
    if (n.input.empty() || n.input.size() > 3 || n.input[0].empty() || n.output.empty() || n.output.size() > 2 ||
        n.output[0].empty()) {
      return Outcome::declined("it has not one to three inputs and one or two outputs, the first named");
    }
    // Its ratio (an attribute before opset 12) and seed play no part at inference; any other
    // attribute is not a Dropout's.
    for (const AttributeProto& a : n.attribute) {
      if (a.name != "ratio" && a.name != "seed")
        return Outcome::declined("its attribute " + in_quotes(a.name) + " is not a Dropout's");
    }
    // Before opset 7 a Dropout trains unless told otherwise (its is_test attribute).
    if (opset() < 7) return Outcome::declined("before opset 7 its is_test attribute says whether it drops");
    if (n.input.size() > 2 && !n.input[2].empty()) {
      const TensorProto* mode = fixed_initializer(n.input[2]);
      // One Bool false, in either of the lists the format allows.
      const bool inference = mode != nullptr && mode->data_type == static_cast<std::int32_t>(DataType::Bool) &&
                             mode->dims.empty() &&
                             ((mode->raw_data.size() == 1 && mode->raw_data[0] == 0 && mode->int32_data.empty()) ||
                              (mode->int32_data.size() == 1 && mode->int32_data[0] == 0 && mode->raw_data.empty()));
      if (!inference)
        return Outcome::declined("its training_mode " + in_quotes(n.input[2]) + " is not a constant false");
    }
    if (n.output.size() > 1 && !n.output[1].empty() && read(n.output[1])) {
      return Outcome::declined("its mask " + in_quotes(n.output[1]) + " is read");
    }
    const std::string from = n.output[0], to = n.input[0];
    for (const std::string& in : n.input) orphans_.insert(in);
    if (is_graph_output(from) || nested_reads(g_).count(from)) {
      // The output keeps its name, which the model's outputs or a nested graph's nodes read it by:
      // a pass-through of the ONNX kind the NPU takes as it is.
      NodeProto& node = g_.node[i];
      records_.push_back({node.op_type, node.name, from, "Identity"});
      node.op_type = "Identity";
      node.input = {to};
      node.output = {from};
      node.attribute.clear();
      return Outcome::done("Dropout to Identity");
    }
    const std::string mask = n.output.size() > 1 ? n.output[1] : "";
    records_.push_back({n.op_type, n.name, from, ""});
    g_.node.erase(g_.node.begin() + static_cast<std::ptrdiff_t>(i));
    for (NodeProto& reader : g_.node) std::replace(reader.input.begin(), reader.input.end(), from, to);
    std::erase_if(g_.value_info,
                  [&](const ValueInfoProto& v) { return v.name == from || (!mask.empty() && v.name == mask); });
    return Outcome::done("Dropout removed");
  }

  // ---- Cast to Double and back ----

  // Whether the node is a default-domain Cast whose one attribute is `to` of that type.
  static bool cast_to(const NodeProto& n, DataType type) {
    return n.op_type == "Cast" && is_default_domain(n.domain) && n.attribute.size() == 1 && n.attribute[0].name == "to" &&
           n.attribute[0].type == AttributeType::Int && n.attribute[0].i == static_cast<std::int64_t>(type);
  }

  // A Cast(to Double) of a Float x read by Casts(to Float): Double holds every Float, and ONNX
  // Runtime's session reads x itself for such a second Cast (a signalling NaN comes out as it went
  // in, where the Casts' arithmetic would quiet it), so the second Casts' readers read x. The
  // first Cast goes with them when nothing else reads its Double value.
  Outcome remove_cast_round_trip(std::size_t i) {
    const NodeProto& n = g_.node[i];
    if (!cast_to(n, DataType::Double)) return Outcome::unmatched();
    if (n.input.size() != 1 || n.input[0].empty() || n.output.size() != 1 || n.output[0].empty())
      return Outcome::declined("it has not one named input and one named output");
    const std::string x = n.input[0], wide = n.output[0];
    if (element_type_of(x) != static_cast<std::int32_t>(DataType::Float))
      return Outcome::declined("its input " + in_quotes(x) + " is not known as Float");
    const Names nested = nested_reads(g_);
    std::vector<std::size_t> back;  // the Casts to Float that go
    bool all = !nested.count(wide) && !is_graph_output(wide);
    for (std::size_t k = 0; k < g_.node.size(); ++k) {
      const NodeProto& r = g_.node[k];
      if (std::find(r.input.begin(), r.input.end(), wide) == r.input.end()) continue;
      const bool round_trip =
          cast_to(r, DataType::Float) && r.input.size() == 1 && r.output.size() == 1 && !r.output[0].empty();
      if (round_trip) back.push_back(k);
      all = all && round_trip;
    }
    if (back.empty())
      return Outcome::declined("no Cast to Float reads its output " + in_quotes(wide) + " (nested graphs aside)");
    std::vector<std::size_t> erased;
    for (std::size_t k : back) {
      NodeProto& r = g_.node[k];
      const std::string from = r.output[0];
      if (is_graph_output(from) || nested.count(from)) {
        // The output keeps its name, which the model's outputs or a nested graph's nodes read it
        // by: a pass-through of the ONNX kind the NPU takes as it is.
        records_.push_back({r.op_type, r.name, from, "Identity"});
        r.op_type = "Identity";
        r.input = {x};
        r.attribute.clear();
        continue;
      }
      records_.push_back({r.op_type, r.name, from, ""});
      erased.push_back(k);
      for (NodeProto& reader : g_.node) std::replace(reader.input.begin(), reader.input.end(), from, x);
      std::erase_if(g_.value_info, [&](const ValueInfoProto& v) { return v.name == from; });
    }
    if (all) {
      records_.push_back({n.op_type, n.name, wide, ""});
      erased.push_back(i);
      std::erase_if(g_.value_info, [&](const ValueInfoProto& v) { return v.name == wide; });
    }
    std::sort(erased.begin(), erased.end(), std::greater<>());
    for (std::size_t k : erased) g_.node.erase(g_.node.begin() + static_cast<std::ptrdiff_t>(k));
    return Outcome::done("Cast to Double and back removed", back.size());
  }

  // ---- Slice of attributes ----

  // Why the model's nodes would not read the same under opset 10, or empty.
  std::string opset10_hazard(std::int64_t version) const {
    std::string why;
    for_each_default_node(g_, false, [&](const NodeProto& n, bool nested) {
      if (!why.empty()) return;
      if (n.op_type == "Slice") {
        if (nested) why = "a Slice in a nested graph would need the opset-10 form too";
        return;
      }
      const onnx::OpSchema* before = onnx::OpSchemaRegistry::Schema(n.op_type, static_cast<int>(version), "");
      // Upsample of opset 7 to 9 is the Resize of opset 10 under another name (a Resize the NPU
      // takes, where it takes no Upsample).
      if (n.op_type == "Upsample" && before != nullptr &&
          (before->since_version() == 7 || before->since_version() == 9)) {
        if (nested) why = "an Upsample in a nested graph would need the opset-10 form too";
        return;
      }
      const onnx::OpSchema* after = onnx::OpSchemaRegistry::Schema(n.op_type, 10, "");
      if (before == nullptr || after == nullptr) {
        why = "the model's '" + n.op_type + "' has no definition at opset " + std::to_string(before ? 10 : version);
      } else if (before->since_version() != after->since_version() && n.op_type != "MaxPool" &&
                 n.op_type != "AveragePool") {
        why = "the model's '" + n.op_type + "' has another version at opset 10 (" +
              std::to_string(after->since_version()) + " for " + std::to_string(before->since_version()) + ")";
      }
    });
    return why;
  }

  // The opset-10 inputs of a Slice of attributes; nullopt when its attributes are not that form.
  std::optional<std::vector<std::pair<std::string, std::vector<std::int64_t>>>> slice_inputs(const NodeProto& n) const {
    const AttributeProto* starts = find_attribute(n, "starts");
    const AttributeProto* ends = find_attribute(n, "ends");
    const AttributeProto* axes = find_attribute(n, "axes");
    if (n.input.size() != 1 || n.output.size() != 1 || starts == nullptr || ends == nullptr) return std::nullopt;
    if (starts->ints.size() != ends->ints.size() || (axes && axes->ints.size() != starts->ints.size()))
      return std::nullopt;
    if (n.attribute.size() != (axes ? 3u : 2u)) return std::nullopt;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> out = {{"_starts", starts->ints},
                                                                          {"_ends", ends->ints}};
    if (axes) out.emplace_back("_axes", axes->ints);
    return out;
  }

  // ---- Gather of one Int64 index ----

  // An Int32 index is a type the NPU computes with, an Int64 one is not: a Gather of one constant
  // Int64 index between quantized operators stayed float, behind a Dequantize and before a
  // Quantize, where the same Gather of an Int32 index selects the codes themselves. ONNX Runtime
  // selects the same values by either.
  Outcome narrow_gather_index(std::size_t i) {
    const NodeProto& n = g_.node[i];
    if (n.input.size() != 2 || n.input[1].empty()) return Outcome::unmatched();
    const TensorProto* t = fixed_initializer(n.input[1]);
    if (t == nullptr || t->data_type != static_cast<std::int32_t>(DataType::Int64) || !t->dims.empty()) {
      return Outcome::unmatched();
    }
    const std::optional<std::vector<std::int64_t>> values = int64_values(*t);
    if (!values || values->size() != 1) return Outcome::declined("its index holds no one value");
    // Only an index that selects something: ONNX Runtime's refusal of another stays the model's own.
    const std::optional<std::vector<std::int64_t>> dims = static_dims_of(n.input[0]);
    const AttributeProto* axis_attribute = find_attribute(n, "axis");
    const std::int64_t rank = dims ? static_cast<std::int64_t>(dims->size()) : 0;
    const std::int64_t axis = axis_attribute ? axis_attribute->i : 0;
    if (!dims || axis < -rank || axis >= rank) {
      return Outcome::declined("the size of the axis it selects on is not known");
    }
    const std::int64_t size = (*dims)[static_cast<std::size_t>(axis < 0 ? axis + rank : axis)];
    if (values->front() < -size || values->front() >= size) return Outcome::declined("its index lies outside its axis");
    if (!std::in_range<std::int32_t>(values->front())) return Outcome::declined("its index lies beyond Int32");
    const std::string name = n.input[1];
    // Gathers of one index share its narrow copy (and the name search over the model runs once).
    auto [narrowed, fresh] = narrowed_.try_emplace(name);
    if (fresh) {
      TensorProto narrow;
      narrow.data_type = static_cast<std::int32_t>(DataType::Int32);
      narrow.int32_data = {static_cast<std::int32_t>(values->front())};
      narrowed->second = add_initializer(std::move(narrow), name + "_int32");
    }
    orphans_.insert(name);
    g_.node[i].input[1] = narrowed->second;
    return Outcome::done("Gather Int64 index to Int32");
  }

  // The Resize of opset 10 that an Upsample of the model's opset (7 to 9) is: its inputs (opset 7's
  // scales attribute as an initializer's name, with an empty name) and attributes, or nullopt when
  // the node is not that form.
  std::optional<std::pair<std::vector<float>, std::vector<AttributeProto>>> upsample_as_resize(
      const NodeProto& n, std::int64_t version) const {
    const AttributeProto* scales = find_attribute(n, "scales");
    const AttributeProto* mode = find_attribute(n, "mode");
    if (n.output.size() != 1 || n.attribute.size() != (scales ? 1u : 0u) + (mode ? 1u : 0u)) return std::nullopt;
    if (mode && mode->type != AttributeType::String) return std::nullopt;
    std::vector<AttributeProto> attrs;
    if (mode) attrs.push_back(*mode);
    if (version >= 9) {
      if (scales || n.input.size() != 2) return std::nullopt;
      return std::pair{std::vector<float>{}, std::move(attrs)};
    }
    if (!scales || scales->type != AttributeType::Floats || n.input.size() != 1) return std::nullopt;
    return std::pair{scales->floats, std::move(attrs)};
  }

  // Why an Upsample's scales keep it from the Resize of opset 10, or empty. ONNX Runtime refuses an
  // Upsample's scale below 1 where that Resize shrinks by it: a model refused as given would run.
  std::string upsample_scales_hazard(const NodeProto& n, std::int64_t version) const {
    std::vector<float> scales;
    if (version >= 9) {
      const TensorProto* t = fixed_initializer(n.input[1]);
      std::optional<std::vector<float>> values = t ? float_values(*t) : std::nullopt;
      if (!values) return "its scales are not known before it runs";
      scales = std::move(*values);
    } else {
      scales = find_attribute(n, "scales")->floats;
    }
    if (std::all_of(scales.begin(), scales.end(), [](float v) { return v >= 1; })) return {};
    return "its scales hold one below 1, which ONNX Runtime refuses in an Upsample";
  }

  // Slices of attributes and Upsamples take their opset-10 forms together with the model's opset
  // (one of either would keep the other's model from opset 10).
  Outcome slice_to_opset10(std::size_t i) {
    const std::int64_t version = opset();
    const bool upsample = g_.node[i].op_type == "Upsample";
    if (version >= 10) {
      return upsample ? Outcome::unmatched()
                      : Outcome::declined("its starts and ends are inputs already (opset 10 on)");
    }
    if (version < 1) return Outcome::declined("the model imports no default-domain opset");
    if (!upsample && !slice_inputs(g_.node[i]))
      return Outcome::declined("its starts, ends and axes are not attributes of one length");
    if (upsample && !upsample_as_resize(g_.node[i], version))
      return Outcome::declined("it is not an Upsample of opset 7 or 9 with its scales and mode only");
    if (upsample) {
      if (std::string why = upsample_scales_hazard(g_.node[i], version); !why.empty()) return Outcome::declined(why);
    }
    if (std::string why = opset10_hazard(version); !why.empty())
      return Outcome::declined("opset 10 would change it: " + why);
    std::vector<std::size_t> slices, upsamples;
    for (std::size_t k = 0; k < g_.node.size(); ++k) {
      if (!is_default_domain(g_.node[k].domain)) continue;
      if (g_.node[k].op_type == "Upsample") {
        if (!upsample_as_resize(g_.node[k], version)) {
          return Outcome::declined("the Upsample " + in_quotes(g_.node[k].name) +
                                   " cannot take the opset-10 form, and the model's opset stays");
        }
        if (std::string why = upsample_scales_hazard(g_.node[k], version); !why.empty()) {
          return Outcome::declined("the Upsample " + in_quotes(g_.node[k].name) + " cannot take the opset-10 form (" +
                                   why + "), and the model's opset stays");
        }
        upsamples.push_back(k);
      }
      if (g_.node[k].op_type != "Slice") continue;
      if (!slice_inputs(g_.node[k])) {
        return Outcome::declined("the Slice " + in_quotes(g_.node[k].name) +
                                 " cannot take the opset-10 form, and the model's opset stays");
      }
      slices.push_back(k);
    }
    for (std::size_t k : upsamples) {
      auto [scales, attrs] = *upsample_as_resize(g_.node[k], version);
      if (version < 9) {
        TensorProto t;
        t.data_type = static_cast<std::int32_t>(DataType::Float);
        t.dims = {static_cast<std::int64_t>(scales.size())};
        t.float_data = std::move(scales);
        g_.node[k].input.push_back(add_initializer(std::move(t), g_.node[k].output[0] + "_scales"));
      }
      records_.push_back({g_.node[k].op_type, g_.node[k].name, g_.node[k].output[0], "Resize"});
      g_.node[k].op_type = "Resize";
      g_.node[k].attribute = std::move(attrs);
    }
    for (std::size_t k : slices) {
      auto inputs = *slice_inputs(g_.node[k]);
      std::vector<std::string> names{g_.node[k].input[0]};
      for (auto& [suffix, values] : inputs) {
        TensorProto t;
        t.data_type = static_cast<std::int32_t>(DataType::Int64);
        t.dims = {static_cast<std::int64_t>(values.size())};
        t.int64_data = std::move(values);
        names.push_back(add_initializer(std::move(t), g_.node[k].output[0] + suffix));
      }
      g_.node[k].input = std::move(names);
      g_.node[k].attribute.clear();
    }
    for (OperatorSetIdProto& o : model_.opset_import) {
      if (is_default_domain(o.domain)) o.version = 10;
    }
    const char* kUpsamples = "Upsample to the Resize of opset 10";
    if (slices.empty()) return Outcome::done(kUpsamples, upsamples.size());
    Outcome done = Outcome::done("Slice to its opset-10 form", slices.size());
    if (!upsamples.empty()) done.also = {{kUpsamples, upsamples.size()}};
    return done;
  }

  // ---- Dynamically quantized Conv and MatMul ----

  // DynamicQuantizeLinear(x) -> ConvInteger / MatMulInteger(x_q, W, x_zp, W_zp) -> Cast(Float) ->
  // Mul(., x_scale * W_scale) [-> Add(., bias) for a Conv] becomes Conv / MatMul(x, (W - W_zp) *
  // W_scale [, bias]): the NPU quantizes the activation by its calibrated range instead.
  Outcome dequantize_integer_operator(std::size_t i) {
    const NodeProto& op = g_.node[i];
    const bool conv = op.op_type == "ConvInteger";
    if (op.input.size() < 3 || op.input.size() > 4 || op.output.size() != 1 || op.output[0].empty())
      return Outcome::declined("it has not three or four inputs and one output");
    static constexpr std::string_view kConvAttributes[] = {"auto_pad",     "dilations", "group",
                                                           "kernel_shape", "pads",      "strides"};
    for (const AttributeProto& a : op.attribute) {
      if (!conv ||
          std::find(std::begin(kConvAttributes), std::end(kConvAttributes), a.name) == std::end(kConvAttributes))
        return Outcome::declined("its attribute " + in_quotes(a.name) + " has no float counterpart");
    }
    // The input, quantized per run.
    const std::optional<std::size_t> q = op.input[0].empty() ? std::nullopt : writer_of(op.input[0]);
    if (!q || g_.node[*q].op_type != "DynamicQuantizeLinear" || !is_default_domain(g_.node[*q].domain) ||
        g_.node[*q].input.size() != 1 || g_.node[*q].output.size() != 3 || g_.node[*q].output[0] != op.input[0]) {
      return Outcome::declined("its input " + in_quotes(op.input[0]) + " is not the codes of a DynamicQuantizeLinear");
    }
    const NodeProto& dq = g_.node[*q];
    // An unnamed zero point is 0, which the codes' own need not be.
    if (op.input[2].empty() || op.input[2] != dq.output[2] || dq.output[1].empty())
      return Outcome::declined("its input's zero point is not the DynamicQuantizeLinear's " + in_quotes(dq.output[2]));
    // The weights and their zero point.
    const TensorProto* w = fixed_initializer(op.input[1]);
    if (w == nullptr)
      return Outcome::declined("its weights " + in_quotes(op.input[1]) + " are not a constant initializer");
    const std::optional<std::vector<std::int32_t>> codes = code_values(*w);
    if (!codes || codes->empty())
      return Outcome::declined("its weights " + in_quotes(w->name) +
                               " are not Uint8 or Int8 values, as many as their dims say");
    if (conv ? w->dims.size() < 3 : w->dims.size() != 2) {
      return Outcome::declined("its weights " + in_quotes(w->name) + " of dims " + dims_text(w->dims) + " are not " +
                               (conv ? "a convolution's (three axes or more)" : "a matrix"));
    }
    const std::int64_t channels = conv ? w->dims[0] : w->dims[1];
    // New initializers move the list that `w` points into.
    const std::string w_name = w->name;
    const std::vector<std::int64_t> w_dims = w->dims;
    std::vector<std::int32_t> zero{0};
    const std::string zero_name = op.input.size() > 3 ? op.input[3] : "";
    if (!zero_name.empty()) {
      const TensorProto* z = fixed_initializer(zero_name);
      if (z == nullptr)
        return Outcome::declined("its weights' zero point " + in_quotes(zero_name) + " is not a constant initializer");
      std::optional<std::vector<std::int32_t>> values = code_values(*z);
      if (!values || z->data_type != w->data_type) {
        return Outcome::declined("its weights' zero point " + in_quotes(zero_name) +
                                 " is not of its weights' type, as many values as its dims say");
      }
      const bool one = values->size() == 1 && z->dims.size() <= 1;
      if (!one && !(z->dims.size() == 1 && z->dims[0] == channels)) {
        return Outcome::declined("its weights' zero point " + in_quotes(zero_name) + " of dims " + dims_text(z->dims) +
                                 " is neither one value nor one per output channel");
      }
      zero = std::move(*values);
    }
    // Cast to Float, and the Mul by the scales' product.
    const std::optional<std::size_t> cast = sole_reader(op.output[0]);
    if (!cast || g_.node[*cast].op_type != "Cast" || !is_default_domain(g_.node[*cast].domain) ||
        g_.node[*cast].input.size() != 1 || g_.node[*cast].output.size() != 1 || g_.node[*cast].output[0].empty()) {
      return Outcome::declined("its output " + in_quotes(op.output[0]) + " is not read by one Cast alone");
    }
    const AttributeProto* to = find_attribute(g_.node[*cast], "to");
    if (to == nullptr || to->i != static_cast<std::int64_t>(DataType::Float))
      return Outcome::declined("its Cast " + in_quotes(g_.node[*cast].name) + " is not to Float");
    const std::string cast_out = g_.node[*cast].output[0];
    const std::optional<std::size_t> mul = sole_reader(cast_out);
    if (!mul || g_.node[*mul].op_type != "Mul" || !is_default_domain(g_.node[*mul].domain) ||
        g_.node[*mul].input.size() != 2 || g_.node[*mul].output.size() != 1 || g_.node[*mul].output[0].empty()) {
      return Outcome::declined("its Cast's output " + in_quotes(cast_out) + " is not read by one Mul alone");
    }
    const NodeProto& m = g_.node[*mul];
    const std::string& factor = m.input[0] == cast_out ? m.input[1] : m.input[0];
    const std::optional<std::size_t> scales = factor.empty() ? std::nullopt : writer_of(factor);
    const std::string& x_scale = dq.output[1];
    if (!scales || g_.node[*scales].op_type != "Mul" || !is_default_domain(g_.node[*scales].domain) ||
        g_.node[*scales].input.size() != 2 ||
        (g_.node[*scales].input[0] != x_scale && g_.node[*scales].input[1] != x_scale)) {
      return Outcome::declined("its Mul " + in_quotes(m.name) +
                               " does not multiply by the product of the input's scale " + in_quotes(x_scale) +
                               " and the weights' scale");
    }
    const NodeProto& s = g_.node[*scales];
    const std::string& scale_name = s.input[0] == x_scale ? s.input[1] : s.input[0];
    const TensorProto* ws = fixed_initializer(scale_name);
    const std::optional<std::vector<float>> scale = ws ? float_values(*ws) : std::nullopt;
    if (!scale || scale->empty())
      return Outcome::declined("the weights' scale " + in_quotes(scale_name) + " is not a constant Float initializer");
    // The axes of the product: a Conv's are its weights'; a MatMul's its input's (at least its
    // channels' one), asked only when the scale has more than one.
    std::optional<std::size_t> rank = conv ? std::optional(w_dims.size()) : std::nullopt;
    if (!conv) {
      rank = 1;
      if (ws->dims.size() > 1) {
        const std::optional<std::size_t> input_rank = rank_of(dq.input[0]);
        if (!input_rank) return Outcome::declined("the rank of its input " + in_quotes(dq.input[0]) + " is unknown");
        rank = std::max<std::size_t>(*input_rank, 2);
      }
    }
    const std::size_t axis = conv ? 1 : *rank - 1;
    const Spread scale_spread = spread_of(ws->dims, *rank, axis, channels);
    if (scale_spread == Spread::Other) {
      return Outcome::declined("the weights' scale " + in_quotes(scale_name) + " of dims " + dims_text(ws->dims) +
                               " does not scale the product as a whole or per output channel");
    }
    // A Conv's bias: an Add of a constant of one value or one per channel.
    std::string out = m.output[0];
    std::optional<std::size_t> add;
    std::vector<float> bias;
    if (conv) {
      if (const std::optional<std::size_t> a = sole_reader(out);
          a && g_.node[*a].op_type == "Add" && is_default_domain(g_.node[*a].domain) && g_.node[*a].input.size() == 2 &&
          g_.node[*a].output.size() == 1 && !g_.node[*a].output[0].empty()) {
        const NodeProto& n = g_.node[*a];
        const TensorProto* b = fixed_initializer(n.input[0] == out ? n.input[1] : n.input[0]);
        const std::optional<std::vector<float>> values = b ? float_values(*b) : std::nullopt;
        const Spread bias_spread = values ? spread_of(b->dims, *rank, 1, channels) : Spread::Other;
        if (values && !values->empty() && bias_spread != Spread::Other) {
          bias = bias_spread == Spread::One ? std::vector<float>(static_cast<std::size_t>(channels), (*values)[0])
                                            : *values;
          orphans_.insert(b->name);
          add = a;
          out = n.output[0];
        }
      }
    }
    // The weights' values, once for each set of weights, zero point and scale.
    const std::array<std::string, 3> key{w_name, zero_name, scale_name};
    auto made = dequantized_.find(key);
    if (made == dequantized_.end()) {
      const std::size_t count = codes->size(), per = count / static_cast<std::size_t>(channels);
      TensorProto t;
      t.data_type = static_cast<std::int32_t>(DataType::Float);
      t.dims = w_dims;
      t.float_data.resize(count);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t c = conv ? k / per : k % static_cast<std::size_t>(channels);
        const std::int32_t z = zero[zero.size() == 1 ? 0 : c];
        t.float_data[k] = static_cast<float>((*codes)[k] - z) * (*scale)[scale_spread == Spread::One ? 0 : c];
      }
      // An exporter names the codes after the float weights they came from.
      std::string base = w_name;
      constexpr std::string_view kSuffix = "_quantized";
      base = base.ends_with(kSuffix) && base.size() > kSuffix.size() ? base.substr(0, base.size() - kSuffix.size())
                                                                     : base + "_dequantized";
      made = dequantized_.emplace(key, add_initializer(std::move(t), base)).first;
    }
    std::vector<std::string> inputs{dq.input[0], made->second};
    if (add) {
      TensorProto t;
      t.data_type = static_cast<std::int32_t>(DataType::Float);
      t.dims = {channels};
      t.float_data = std::move(bias);
      inputs.push_back(add_initializer(std::move(t), out + "_bias"));
    }
    for (const std::string& name : {w_name, zero_name, scale_name}) orphans_.insert(name);
    orphan_nodes_.insert(dq.output[0]);
    orphan_nodes_.insert(s.output[0]);
    // The float operator takes the integer one's place and name, writing the chain's last value.
    const Names intermediate = add ? Names{op.output[0], cast_out, m.output[0]} : Names{op.output[0], cast_out};
    std::vector<std::size_t> removed{*cast, *mul};
    if (add) removed.push_back(*add);
    NodeProto& node = g_.node[i];
    records_.push_back({node.op_type, node.name, out, conv ? "Conv" : "MatMul"});
    node.op_type = conv ? "Conv" : "MatMul";
    node.input = std::move(inputs);
    node.output = {out};
    std::sort(removed.begin(), removed.end(), std::greater<>());
    for (std::size_t k : removed) g_.node.erase(g_.node.begin() + static_cast<std::ptrdiff_t>(k));
    std::erase_if(g_.value_info, [&](const ValueInfoProto& v) { return intermediate.count(v.name) > 0; });
    same_outputs_ = false;
    return Outcome::done(conv ? "ConvInteger to Conv" : "MatMulInteger to MatMul");
  }

  ModelProto& model_;
  GraphProto& g_;
  Names orphans_;       // initializers a rewrite stopped reading
  std::vector<SimplifiedNode> records_;  // the nodes given another op type or removed, in order
  Names orphan_nodes_;  // nodes (by their first output) a rewrite stopped reading
  std::map<std::string, std::string> narrowed_;  // Int64 indices to their Int32 copies
  std::map<std::array<std::string, 3>, std::string> dequantized_;  // weights, zero point and scale to their values
  bool same_outputs_ = true;
  std::optional<ModelProto> inferred_;
};

}  // namespace

Simplification simplify_onnx_model(ModelProto& model) {
  return model.graph ? Simplifier(model).run() : Simplification{};
}

std::vector<SimplifiedNode> simplified_nodes(const ModelProto& model) {
  std::vector<SimplifiedNode> out;
  for (const StringStringEntryProto& e : model.metadata_props) {
    if (!e.key.starts_with(kSimplifiedNodeKey)) continue;
    const std::size_t a = e.value.find('\n');
    const std::size_t b = a == std::string::npos ? a : e.value.find('\n', a + 1);
    if (b == std::string::npos) continue;
    out.push_back({e.value.substr(0, a), e.value.substr(b + 1), e.key.substr(kSimplifiedNodeKey.size()),
                   e.value.substr(a + 1, b - a - 1)});
  }
  return out;
}

std::vector<OddTransposePadding> odd_transpose_paddings(const ModelProto& model) {
  std::vector<OddTransposePadding> out;
  if (!model.graph) return out;
  const auto of_form = [](const NodeProto& n) {
    return n.op_type == "ConvTranspose" && is_default_domain(n.domain) && find_attribute(n, "output_shape") != nullptr;
  };
  // Most models have none: the copy the rewrite works on is made only for one that has, and holds no
  // large weights (the rewrite reads the weight's dims only).
  if (std::none_of(model.graph->node.begin(), model.graph->node.end(), of_form)) return out;
  ModelProto copy = described_copy(model);
  Simplifier simplifier(copy);
  for (std::size_t i = 0; i < copy.graph->node.size(); ++i) {
    const NodeProto& given = model.graph->node[i];
    if (!of_form(given) || !simplifier.rewrites_transpose_padding(i)) continue;
    const AttributeProto* pads = find_attribute(copy.graph->node[i], "pads");
    out.push_back({given.name.empty() && !given.output.empty() ? given.output[0] : given.name,
                   find_attribute(given, "output_shape")->ints, pads ? pads->ints : std::vector<std::int64_t>{}});
  }
  return out;
}

std::string odd_transpose_padding_warning(const OddTransposePadding& found, std::string_view fold) {
  return "ConvTranspose node '" + npu_utils::escaped(found.node, '\'') + "'" + " takes its padding from output_shape " +
         dims_text(found.output_shape) + ", whose odd total the import splits with the larger half first where ONNX "
         "Runtime puts it last, so its results differ from ONNX Runtime's (no calibration mends that): " +
         (fold.empty() ? "give" : std::string(fold) + ", or give") + " the node pads " + dims_text(found.pads) +
         " in place of output_shape";
}

bool simplification_may_change_outputs(const ModelProto& model) {
  if (!model.graph) return false;
  return std::any_of(model.graph->node.begin(), model.graph->node.end(), [](const NodeProto& n) {
    return (n.op_type == "ConvInteger" || n.op_type == "MatMulInteger") && is_default_domain(n.domain);
  });
}

std::string simplification_clause(const Simplification& simplification) {
  if (simplification.rewritten == 0) return "";
  std::string clause = "; simplified " + std::to_string(simplification.rewritten) + " operator" +
                       (simplification.rewritten == 1 ? "" : "s") + " (";
  for (std::size_t k = 0; k < simplification.kinds.size(); ++k) {
    clause += (k ? ", " : "") + simplification.kinds[k].first + " " + std::to_string(simplification.kinds[k].second);
  }
  return clause + ")";
}

}  // namespace npu_onnx
