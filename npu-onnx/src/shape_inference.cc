// The system half of the shape-inference bridge: encode, hand over, decode, release.
#include "npu_onnx/shape_inference.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "npu_onnx/fold_constants.h"
#include "npu_onnx/graph_reads.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/opset_imports.h"
#include "npu_utils/parallel.h"
#include "npu_utils/text.h"
#include "constant_nodes.h"
#include "inference_hazards.h"
#include "shape_inference_library.h"
#include "undecoded_cut.h"

namespace npu_onnx {
namespace {

namespace proto = npu_utils::proto;

// Owns the buffer the library half hands back, whatever happens to its decoding.
struct LibraryBuffer {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  ~LibraryBuffer() { detail::free_shape_inference_buffer(data); }
};

// Our records as the hazard checks read them.
struct OurRecords {
  static const std::string& domain(const NodeProto& n) { return n.domain; }
  static const std::string& op_type(const NodeProto& n) { return n.op_type; }
  static const std::string& name(const NodeProto& n) { return n.name; }
  static std::size_t output_count(const NodeProto& n) { return n.output.size(); }
  static const std::vector<AttributeProto>& attributes(const NodeProto& n) { return n.attribute; }
  static const std::string& attr_name(const AttributeProto& a) { return a.name; }
  static const GraphProto* graph(const AttributeProto& a) { return a.g ? &*a.g : nullptr; }
  static const std::vector<GraphProto>& graphs(const AttributeProto& a) { return a.graphs; }
  static const std::vector<std::int64_t>& ints(const AttributeProto& a) { return a.ints; }
  static const std::vector<NodeProto>& nodes(const GraphProto& g) { return g.node; }
  static const GraphProto* root(const ModelProto& m) { return m.graph ? &*m.graph : nullptr; }
};

// Above this many bytes of values an initializer crosses without them.
constexpr std::uint64_t kSlimAbove = 1024;

// The fields of TensorProto that hold its values (float_data, int32_data, string_data,
// int64_data, raw_data, double_data, uint64_data).
template <class T>
constexpr bool is_value_list(const T& fd) {
  constexpr std::uint32_t kValueFields[] = {4, 5, 6, 7, 9, 10, 11};
  for (std::uint32_t n : kValueFields) {
    if (fd.number == n) return true;
  }
  return false;
}

// Bytes of values the tensor holds in the model.
std::uint64_t value_bytes(const TensorProto& t) {
  std::uint64_t n = t.raw_data.size() + 4 * (t.float_data.size() + t.int32_data.size()) +
                    8 * (t.int64_data.size() + t.double_data.size() + t.uint64_data.size());
  for (const Bytes& s : t.string_data) n += s.size();
  return n;
}

// Whether shape inference can do without the initializer's values. The library reads the values
// of an initializer only where an operator takes shapes, axes, counts, scales or sizes from it,
// which are scalars or one-dimensional lists (data propagation, too, converts only those), so a
// tensor of two or more dimensions is needed for its type and dimensions alone. Integer tensors
// keep their values whatever their shape, as the cheap side of caution.
// `pending` counts values not yet copied into the tensor.
bool values_unneeded(std::int32_t data_type, std::size_t rank, std::uint64_t bytes, std::uint64_t slim_above) {
  if (data_type == static_cast<std::int32_t>(DataType::Int64) || data_type == static_cast<std::int32_t>(DataType::Int32)) {
    return false;
  }
  return rank >= 2 && bytes > slim_above;
}
bool values_unneeded(const TensorProto& t, std::uint64_t slim_above, std::uint64_t pending = 0) {
  return values_unneeded(t.data_type, t.dims.size(), value_bytes(t) + pending, slim_above);
}

// The value of a plain Constant node that the rule above lets go, or null.
const TensorProto* unread_constant_value(const NodeProto& n, std::uint64_t slim_above) {
  if (n.op_type != "Constant" || !is_default_domain(n.domain) || n.attribute.size() != 1) return nullptr;
  const AttributeProto& a = n.attribute[0];
  if (a.name != "value" || !a.t || a.g || !a.graphs.empty()) return nullptr;
  return values_unneeded(*a.t, slim_above) ? &*a.t : nullptr;
}

NodeProto without_constant_values(const NodeProto& n, std::size_t kept, std::uint64_t slim_above) {
  const TensorProto* value = unread_constant_value(n, slim_above);
  // A placeholder stands only for values held as raw bytes alone, the checker's one reading of them.
  if (value == nullptr || (kept != 0 && value->raw_data.size() != value_bytes(*value))) return n;
  // Field by field, so that the value is never copied whole.
  const auto copy_but = [](const auto& from, auto& to, const void* left_out) {
    npu_utils::for_each_field(from, [&](const auto& fd, const auto& v) {
      if (static_cast<const void*>(&v) != left_out) fd.get(to) = v;
    });
  };
  NodeProto out;
  copy_but(n, out, &n.attribute);
  AttributeProto& a = out.attribute.emplace_back();
  copy_but(n.attribute[0], a, &n.attribute[0].t);
  TensorProto& t = a.t.emplace();
  npu_utils::for_each_field(*value, [&](const auto& fd, const auto& v) {
    if (!is_value_list(fd)) fd.get(t) = v;
  });
  const auto head = value->raw_data.begin();
  t.raw_data.assign(head, head + static_cast<std::ptrdiff_t>(std::min(kept, value->raw_data.size())));
  return out;
}
}  // namespace

const TensorProto* unread_constant_value(const NodeProto& n) { return unread_constant_value(n, kSlimAbove); }

NodeProto without_constant_values(const NodeProto& n, std::size_t kept) {
  return without_constant_values(n, kept, kSlimAbove);
}

namespace {

// Write-only messages that encode a model like the codec does, with the values of the initializers
// marked in `slim` left out. The library's output then lacks them too, so only what inference
// changes is read back from it, into the input model.
struct SlimTensor {
  [[maybe_unused]] static constexpr std::string_view record_name = "TensorProto";
  const TensorProto* t;
  void merge_field(std::uint32_t, proto::WireType, proto::Cursor&, std::uint32_t) {
    throw npu::Panic("a slimmed tensor is never read");
  }
  template <class F>
  void each_field(F&& f) const {
    npu_utils::for_each_field(*t, [&](const auto& fd, const auto& v) {
      if (!is_value_list(fd)) f(fd, v);
    });
  }
  void encode_raw(Bytes& out) const {
    each_field([&](const auto& fd, const auto& v) { proto::encode_value_field(fd.number, v, out, fd.opts); });
  }
  std::uint64_t encoded_len() const {
    std::uint64_t n = 0;
    each_field([&](const auto& fd, const auto& v) {
      n = proto::add_len(n, proto::value_field_len(fd.number, v, fd.opts));
    });
    return n;
  }
};

// Encoding of a message view whose fields come from its each_field(f(number, value, opts)).
template <class Derived>
struct EncodeFromEachField {
  void encode_raw(Bytes& out) const {
    self().each_field([&](std::uint32_t number, const auto& v, const npu_utils::FieldOpts& o) {
      proto::encode_value_field(number, v, out, o);
    });
  }
  std::uint64_t encoded_len() const {
    std::uint64_t n = 0;
    self().each_field([&](std::uint32_t number, const auto& v, const npu_utils::FieldOpts& o) {
      n = proto::add_len(n, proto::value_field_len(number, v, o));
    });
    return n;
  }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

struct SlimGraph : EncodeFromEachField<SlimGraph> {
  [[maybe_unused]] static constexpr std::string_view record_name = "GraphProto";
  const GraphProto* g;
  const std::vector<bool>* slim;
  // Constant nodes' values above this many bytes are left out too, by the initializers' rule.
  std::uint64_t constants_above = UINT64_MAX;
  void merge_field(std::uint32_t, proto::WireType, proto::Cursor&, std::uint32_t) {
    throw npu::Panic("a slimmed graph is never read");
  }
  // Calls f(number, value, opts) for every field, the initializers one by one (and the nodes,
  // with `constants`).
  template <class F>
  void each_field(F&& f) const {
    npu_utils::for_each_field(*g, [&](const auto& fd, const auto& v) {
      using V = std::remove_cvref_t<decltype(v)>;
      if constexpr (std::is_same_v<V, std::vector<TensorProto>>) {
        for (std::size_t i = 0; i < v.size(); ++i) {
          if ((*slim)[i]) f(fd.number, SlimTensor{&v[i]}, fd.opts);
          else f(fd.number, v[i], fd.opts);
        }
      } else if constexpr (std::is_same_v<V, std::vector<NodeProto>>) {
        if (constants_above == UINT64_MAX) return f(fd.number, v, fd.opts);
        for (const NodeProto& n : v) {
          if (unread_constant_value(n, constants_above) != nullptr) {
            f(fd.number, without_constant_values(n, 0, constants_above), fd.opts);
            continue;
          }
          else f(fd.number, n, fd.opts);
        }
      } else {
        f(fd.number, v, fd.opts);
      }
    });
  }
};

struct SlimModel : EncodeFromEachField<SlimModel> {
  [[maybe_unused]] static constexpr std::string_view record_name = "ModelProto";
  const ModelProto* m;
  const std::vector<bool>* slim;
  std::uint64_t constants_above = UINT64_MAX;
  void merge_field(std::uint32_t, proto::WireType, proto::Cursor&, std::uint32_t) {
    throw npu::Panic("a slimmed model is never read");
  }
  template <class F>
  void each_field(F&& f) const {
    npu_utils::for_each_field(*m, [&](const auto& fd, const auto& v) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::optional<GraphProto>>) {
        if (v) f(fd.number, SlimGraph{{}, &*v, slim, constants_above}, fd.opts);
      } else {
        f(fd.number, v, fd.opts);
      }
    });
  }
};

// A model whose opset imports and main graph's outputs and value information come from another
// model (`shape`), the rest from its own: the encoding of a copy given them, without the copy.
struct DescribedAs : EncodeFromEachField<DescribedAs> {
  [[maybe_unused]] static constexpr std::string_view record_name = "ModelProto";
  const ModelProto* m;
  const ModelProto* shape;
  void merge_field(std::uint32_t, proto::WireType, proto::Cursor&, std::uint32_t) {
    throw npu::Panic("a model described as another is never read");
  }
  struct Graph : EncodeFromEachField<Graph> {
    [[maybe_unused]] static constexpr std::string_view record_name = "GraphProto";
    const GraphProto* g;
    const GraphProto* shape;
    void merge_field(std::uint32_t, proto::WireType, proto::Cursor&, std::uint32_t) {
      throw npu::Panic("a graph described as another is never read");
    }
    template <class F>
    void each_field(F&& f) const {
      npu_utils::for_each_field(*g, [&](const auto& fd, const auto& v) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::vector<ValueInfoProto>>) {
          if (&v == &g->output) return f(fd.number, shape->output, fd.opts);
          if (&v == &g->value_info) return f(fd.number, shape->value_info, fd.opts);
        }
        f(fd.number, v, fd.opts);
      });
    }
  };
  template <class F>
  void each_field(F&& f) const {
    npu_utils::for_each_field(*m, [&](const auto& fd, const auto& v) {
      using V = std::remove_cvref_t<decltype(v)>;
      if constexpr (std::is_same_v<V, std::optional<GraphProto>>) {
        if (v) f(fd.number, Graph{{}, &*v, &*shape->graph}, fd.opts);
      } else if constexpr (std::is_same_v<V, std::vector<OperatorSetIdProto>>) {
        f(fd.number, shape->opset_import, fd.opts);
      } else {
        f(fd.number, v, fd.opts);
      }
    });
  }
};

// What inference changes, read from the library's output while the rest is skipped: the graph's
// inputs, outputs and value_info, and the graphs that node attributes hold (inferred alike).
// Named as the messages they stand for, so that decoding failures read the same.
struct InferredAttribute {
  static constexpr std::string_view record_name = "AttributeProto";
  Box<GraphProto> g;
  std::vector<GraphProto> graphs;
  static constexpr auto record_fields() {
    return std::make_tuple(npu_utils::field("g", &InferredAttribute::g, 6),
                           npu_utils::field("graphs", &InferredAttribute::graphs, 11));
  }
};

struct InferredNode {
  static constexpr std::string_view record_name = "NodeProto";
  std::vector<InferredAttribute> attribute;
  static constexpr auto record_fields() {
    return std::make_tuple(npu_utils::field("attribute", &InferredNode::attribute, 5));
  }
};

// A node of a model without sub-graphs: only counted, every field skipped.
struct CountedNode {
  static constexpr std::string_view record_name = "NodeProto";
  static constexpr auto record_fields() { return std::make_tuple(); }
};

template <class Node>
struct InferredGraphOf {
  static constexpr std::string_view record_name = "GraphProto";
  std::vector<Node> node;
  std::vector<ValueInfoProto> input;
  std::vector<ValueInfoProto> output;
  std::vector<ValueInfoProto> value_info;
  static constexpr auto record_fields() {
    return std::make_tuple(npu_utils::field("node", &InferredGraphOf::node, 1),
                           npu_utils::field("input", &InferredGraphOf::input, 11),
                           npu_utils::field("output", &InferredGraphOf::output, 12),
                           npu_utils::field("value_info", &InferredGraphOf::value_info, 13));
  }
};

template <class Node>
struct InferredModelOf {
  static constexpr std::string_view record_name = "ModelProto";
  std::optional<InferredGraphOf<Node>> graph;
  static constexpr auto record_fields() { return std::make_tuple(npu_utils::field("graph", &InferredModelOf::graph, 7)); }
};

struct InferredModel : InferredModelOf<InferredNode> {
  // The nodes were only counted (the model holds no sub-graphs): they carry no attributes.
  bool counted_only = false;
};

// The library's output as far as inference changed it; without sub-graphs in the input the
// nodes are only counted, which skips most of their bytes.
InferredModel decode_inferred(std::span<const std::uint8_t> output, bool subgraphs) {
  InferredModel inferred;
  if (subgraphs) {
    static_cast<InferredModelOf<InferredNode>&>(inferred) = proto::decode<InferredModelOf<InferredNode>>(output);
    return inferred;
  }
  auto counted = proto::decode<InferredModelOf<CountedNode>>(output);
  inferred.counted_only = true;
  if (counted.graph) {
    auto& g = inferred.graph.emplace();
    g.node.resize(counted.graph->node.size());
    g.input = std::move(counted.graph->input);
    g.output = std::move(counted.graph->output);
    g.value_info = std::move(counted.graph->value_info);
  }
  return inferred;
}

// Hands the encoded model to the library half; its output, or ShapeInferenceError.
// With `unchecked` the bytes were not decoded first: the library half refuses hazardous nodes
// itself and picks between descriptions alone and the whole model.
std::unique_ptr<LibraryBuffer> run_library(std::span<const std::uint8_t> encoded, bool check_type, std::uint8_t error_mode,
                                           bool enable_data_propagation, bool descriptions_only = false,
                                           bool unchecked = false) {
  const uint8_t* input = encoded.data();
  const auto input_len = static_cast<int32_t>(encoded.size());
  auto output = std::make_unique<LibraryBuffer>();
  std::string error;
  detail::infer_shapes_from_bytes(&input, &input_len, &check_type, &error_mode, &enable_data_propagation,
                                  &descriptions_only, &unchecked, &output->data, &output->size, &error);
  detail::throw_library_error<ShapeInferenceError>(error);
  return output;
}

// The bridge as the library sees it: every value crosses, and the whole output is decoded.
ModelProto plain_bridge(const ModelProto& model, bool check_type, std::uint8_t error_mode,
                        bool enable_data_propagation) {
  auto output = run_library(model.encode_to_vec(), check_type, error_mode, enable_data_propagation);
  return ModelProto::decode({output->data, static_cast<std::size_t>(output->size)});
}

// Moves what inference changed into `out`, the input model; false, with `out` untouched, when
// the output does not line up with it node for node and attribute for attribute.
bool take_inferred(ModelProto& out, InferredModel& inferred) {
  if (!out.graph || !inferred.graph) return false;
  GraphProto& g = *out.graph;
  auto& ig = *inferred.graph;
  if (ig.node.size() != g.node.size()) return false;
  for (std::size_t i = 0; i < g.node.size() && !inferred.counted_only; ++i) {
    if (ig.node[i].attribute.size() != g.node[i].attribute.size()) return false;
  }
  g.input = std::move(ig.input);
  g.output = std::move(ig.output);
  g.value_info = std::move(ig.value_info);
  for (std::size_t i = 0; i < g.node.size() && !inferred.counted_only; ++i) {
    for (std::size_t j = 0; j < g.node[i].attribute.size(); ++j) {
      AttributeProto& a = g.node[i].attribute[j];
      a.g = std::move(ig.node[i].attribute[j].g);
      a.graphs = std::move(ig.node[i].attribute[j].graphs);
    }
  }
  return true;
}

}  // namespace

ShapeInferenceError::ShapeInferenceError(std::string message) : npu::Error(std::move(message)) {
  const std::string& text = this->message();
  // "Cannot infer type and shape for node name <name>. No opset import for domain<d> optype <op>".
  constexpr std::string_view kNoOpset = "Cannot infer type and shape for node name ", kDomain = ". No opset import",
                             kOptype = " optype ";
  if (std::size_t at = text.find(kNoOpset); at != std::string::npos) {
    std::size_t name_begin = at + kNoOpset.size();
    std::size_t name_end = text.find(kDomain, name_begin);
    std::size_t op = name_end == std::string::npos ? name_end : text.find(kOptype, name_end);
    if (op == std::string::npos || op + kOptype.size() == text.size()) return;
    node_name_ = text.substr(name_begin, name_end - name_begin);
    op_type_ = text.substr(op + kOptype.size());
    return;
  }
  // "(op_type:<op>)" or "(op_type:<op>, node name: <name>)", as the library writes them.
  constexpr std::string_view kOp = "(op_type:", kName = ", node name: ";
  std::size_t at = text.find(kOp);
  if (at == std::string::npos) return;
  std::size_t begin = at + kOp.size();
  std::size_t end = text.find_first_of(",)", begin);
  if (end == std::string::npos || end == begin) return;
  op_type_ = text.substr(begin, end - begin);
  if (text.compare(end, kName.size(), kName) == 0) {
    std::size_t name_begin = end + kName.size();
    std::size_t name_end = text.find("): ", name_begin);
    if (name_end == std::string::npos) name_end = text.rfind(')');
    if (name_end != std::string::npos && name_end >= name_begin) node_name_ = text.substr(name_begin, name_end - name_begin);
  }
}

void check_inference_safety(const ModelProto& model) {
  std::string failure = detail::first_inference_hazard<OurRecords>(model);
  if (!failure.empty()) throw ShapeInferenceError(std::move(failure));
}

namespace {

// With data propagation the library computes the values of constant shape-like chains itself (a
// Concat of an int64 value with itself, again and again, takes gigabytes by the 24th), so what the
// made-constant budget refuses is refused before it starts.
void check_propagated_values(const ModelProto& model, bool enable_data_propagation) {
  if (enable_data_propagation) check_made_constant_bytes(model);
}

// What the library infers for the model with the values of the initializers marked in `slim`
// left out. `alongside`, when given, is shared work that must not touch what the encoding reads:
// it runs on a second thread meanwhile and, once the library is done, on the calling thread too
// (so a second thread that a busy machine starts late costs no waiting); both runs have finished
// (a failure rethrown) by the time this returns or throws.
InferredModel run_slimmed(const ModelProto& model, const std::vector<bool>& slim, bool check_type,
                          std::uint8_t error_mode, bool enable_data_propagation,
                          const std::function<void()>& alongside, const DeferredModel* cut_from = nullptr,
                          std::uint64_t slim_above = kSlimAbove) {
  // Constant nodes' values fall under the initializers' rule: the library keeps a Constant's
  // tensor as the data of its output, which later nodes read only where they read shapes.
  const bool any = std::find(slim.begin(), slim.end(), true) != slim.end() ||
                   (model.graph && std::ranges::any_of(model.graph->node, [&](const NodeProto& n) {
                      return unread_constant_value(n, slim_above) != nullptr;
                    }));
  const bool subgraphs = detail::has_subgraphs<OurRecords>(model);
  std::exception_ptr alongside_failure;
  InferredModel inferred;
  {
    std::jthread helper;
    if (alongside) {
      auto guarded = [&] {
        try {
          alongside();
        } catch (...) {
          alongside_failure = std::current_exception();
        }
      };
      if (npu_utils::parallel::worker_count() < 2) {
        guarded();  // one core: a second thread would only add its start and the switches
      } else {
        try {
          helper = std::jthread(guarded);
        } catch (const std::system_error&) {
          guarded();  // no thread to be had: the work simply comes first
        }
      }
    }
    // A deferred model's input is the cheapest encoding: as it is when no value stays behind,
    // else with the slimmed values cut out.
    Bytes encoded;
    std::span<const std::uint8_t> crossing;
    if (cut_from) {
      std::vector<bool> drop(cut_from->pending.size());
      for (std::size_t k = 0; k < drop.size(); ++k) drop[k] = slim[cut_from->pending[k].initializer];
      std::vector<bool> drop_nodes(cut_from->node_values.size());
      for (std::size_t k = 0; k < drop_nodes.size(); ++k) {
        const DeferredModel::NodeValue& v = cut_from->node_values[k];
        drop_nodes[k] = values_unneeded(*model.graph->node[v.node].attribute[v.attribute].t, slim_above);
      }
      auto none = [](const std::vector<bool>& d) { return std::find(d.begin(), d.end(), true) == d.end(); };
      if (none(drop) && none(drop_nodes)) {
        crossing = cut_from->bytes;
      } else if (std::optional<Bytes> cut = cut_from->without_values(drop, drop_nodes)) {
        encoded = std::move(*cut);
        crossing = encoded;
      }
    }
    if (crossing.data() == nullptr) {
      encoded = any ? proto::encode_to_vec(SlimModel{{}, &model, &slim, slim_above}) : model.encode_to_vec();
      crossing = encoded;
    }
    // Without sub-graphs only the descriptions and the node count are read back.
    auto output = run_library(crossing, check_type, error_mode, enable_data_propagation, !subgraphs);
    inferred = decode_inferred({output->data, static_cast<std::size_t>(output->size)}, subgraphs);
    if (alongside) alongside();
  }
  if (alongside_failure) std::rethrow_exception(alongside_failure);
  return inferred;
}

template <class Model>
ModelProto infer(Model&& model, bool check_type, std::uint8_t error_mode, bool enable_data_propagation,
                 std::uint64_t slim_above);

}  // namespace

std::optional<std::string> uninferred_value_cause(const ModelProto& model, const std::string& name) {
  if (!model.graph) return std::nullopt;
  const NodeProto* writer = nullptr;
  for (const NodeProto& n : model.graph->node) {
    if (std::find(n.output.begin(), n.output.end(), name) != n.output.end()) {
      writer = &n;
      break;
    }
  }
  if (writer == nullptr) return std::nullopt;
  const std::string domain = writer->domain == "ai.onnx" ? std::string() : writer->domain;
  const auto opset = std::find_if(model.opset_import.begin(), model.opset_import.end(), [&](const OperatorSetIdProto& o) {
    return (o.domain == "ai.onnx" ? std::string() : o.domain) == domain;
  });
  if (opset == model.opset_import.end() || opset->version < 1 || opset->version > INT_MAX) return std::nullopt;
  const int known = detail::schema_inference_at(writer->op_type, domain, static_cast<int>(opset->version));
  if (known == 2) return std::nullopt;
  const std::string at = " at opset " + std::to_string(opset->version) +
                         (domain.empty() ? std::string() : " of domain '" + domain + "'");
  const std::string head = "value " + npu_utils::single_quoted(name) + ", an output of " + node_text(*writer) +
                           ", has no type and shape, and ONNX's shape inference cannot give it one: ";
  // The version converter moves the default domain only: an ai.onnx.ml operator without inference
  // (Scaler, Normalizer at version 1) stays so at every opset of its own.
  if (known == 1 && domain.empty()) {
    return head + "ONNX defines no shape inference for " + writer->op_type + at +
           " (the model's), so no value it writes is described: convert the model to a newer opset first "
           "(onnx.version_converter.convert_version(model, 13) in Python)";
  }
  const std::string describe =
      ": describe " + npu_utils::single_quoted(name) + " in the graph's value_info (its element type and shape)";
  if (known == 1) return head + "ONNX defines no shape inference for " + writer->op_type + at + describe;
  return head + "ONNX knows no " + writer->op_type + at + describe;
}

std::optional<std::vector<std::int64_t>> fixed_dims(const ValueInfoProto& info) {
  const Tensor* t = info.type && info.type->value ? std::get_if<Tensor>(&*info.type->value) : nullptr;
  return t ? fixed_dims(*t) : std::nullopt;
}

std::optional<std::vector<std::int64_t>> fixed_dims(const Tensor& tensor) {
  if (!tensor.shape) return std::nullopt;
  std::vector<std::int64_t> dims;
  for (const Dimension& d : tensor.shape->dim) {
    if (!d.value || d.value->index() != 0 || std::get<0>(*d.value) < 0) return std::nullopt;
    dims.push_back(std::get<0>(*d.value));
  }
  return dims;
}

TensorShapeProto fixed_shape(const std::vector<std::int64_t>& dims) {
  TensorShapeProto shape;
  for (std::int64_t d : dims) shape.dim.push_back(Dimension{"", d});
  return shape;
}

std::string shape_text(const TensorShapeProto& shape) {
  std::string dims;
  for (const Dimension& d : shape.dim) {
    std::string one = "?";
    if (const auto* value = d.value ? std::get_if<std::int64_t>(&*d.value) : nullptr) one = std::to_string(*value);
    const auto* symbol = d.value ? std::get_if<std::string>(&*d.value) : nullptr;
    if (symbol != nullptr && !symbol->empty()) one = *symbol;
    dims += (dims.empty() ? "" : ", ") + one;
  }
  return "[" + dims + "]";
}

namespace {

struct InferOptions {
  bool check_type;
  std::uint8_t error_mode;
  bool enable_data_propagation;
  std::uint64_t slim_above;
};

// The fixed dims of each output of a Loop's body, inferred as a model of its own whose carried
// inputs take the fixed dims the node gives them (nullopt where it gives none) and whose values
// from the enclosing graph come as they are described there (small initializers with their
// values, as a shape may be read from them). libonnx infers a body with its carried inputs of no
// shape, as a value may change shape from trip to trip; a body that gives a shape back unchanged
// is what this finds out. Empty when the body fails to infer on its own: the shapes stay open.
std::vector<std::optional<std::vector<std::int64_t>>> body_output_dims(
    const ModelProto& model, const NodeProto& node, const GraphProto& body,
    const std::vector<std::optional<std::vector<std::int64_t>>>& carried,
    const std::unordered_map<std::string, ValueInfoProto*>& described, const InferOptions& o) {
  ModelProto alone;
  alone.ir_version = model.ir_version;
  alone.opset_import = model.opset_import;
  alone.graph = body;
  GraphProto& b = *alone.graph;
  // Input 0 is the trip number, 1 the condition, 2.. the carried values.
  for (std::size_t k = 0; k < carried.size() && k + 2 < b.input.size(); ++k) {
    if (!carried[k]) continue;
    ValueInfoProto& in = b.input[k + 2];
    const auto it = described.find(node.input[k + 2]);
    std::int32_t elem = 0;
    if (it != described.end() && it->second->type && it->second->type->value) {
      if (const Tensor* t = std::get_if<Tensor>(&*it->second->type->value)) elem = t->elem_type;
    }
    for (const TensorProto& t : model.graph->initializer) {
      if (t.name == node.input[k + 2]) elem = t.data_type;
    }
    if (elem == 0) continue;
    Tensor t;
    t.elem_type = elem;
    t.shape.emplace();
    for (std::int64_t d : *carried[k]) {
      Dimension dim;
      dim.value = d;
      t.shape->dim.push_back(std::move(dim));
    }
    in.type.emplace();
    in.type->value = std::move(t);
  }
  std::unordered_set<std::string> own;
  for (const ValueInfoProto& v : b.input) own.insert(v.name);
  for (const TensorProto& t : b.initializer) own.insert(t.name);
  for (const NodeProto& n : b.node) own.insert(n.output.begin(), n.output.end());
  std::unordered_set<std::string> reads;
  detail::add_read_names(b, reads);
  for (const TensorProto& t : model.graph->initializer) {
    if (!reads.contains(t.name) || own.contains(t.name)) continue;
    own.insert(t.name);
    if (!values_unneeded(t, o.slim_above)) {
      b.initializer.push_back(t);
      continue;
    }
    ValueInfoProto v;
    v.name = t.name;
    Tensor dims;
    dims.elem_type = t.data_type;
    dims.shape.emplace();
    for (std::int64_t d : t.dims) {
      Dimension dim;
      dim.value = d;
      dims.shape->dim.push_back(std::move(dim));
    }
    v.type.emplace();
    v.type->value = std::move(dims);
    b.input.push_back(std::move(v));
  }
  for (const std::string& name : reads) {
    if (own.contains(name)) continue;
    const auto it = described.find(name);
    if (it != described.end()) b.input.push_back(*it->second);
  }
  std::vector<std::optional<std::vector<std::int64_t>>> dims;
  try {
    const ModelProto inferred = infer(std::move(alone), o.check_type, o.error_mode, o.enable_data_propagation,
                                      o.slim_above);
    for (const ValueInfoProto& out : inferred.graph->output) dims.push_back(fixed_dims(out));
  } catch (const npu::Error&) {
    dims.clear();
  }
  return dims;
}

// The constant of this name in the graph: an initializer, or a Constant node's value (a tensor, or
// an integer or float attribute: exporters give a trip count as value_int too).
std::optional<TensorProto> constant_of(const GraphProto& g, const std::string& name) {
  for (const TensorProto& t : g.initializer) {
    if (t.name == name) return t;
  }
  for (const NodeProto& n : g.node) {
    if (n.output.size() == 1 && n.output[0] == name) return constant_nodes::constant_value(n);
  }
  return std::nullopt;
}

// Whether a Bool constant is one element holding true.
bool holds_true(const TensorProto& t) {
  if (t.data_type != static_cast<std::int32_t>(DataType::Bool) || t.data_location == DataLocation::External) {
    return false;
  }
  for (std::int64_t d : t.dims) {
    if (d != 1) return false;
  }
  if (!t.raw_data.empty()) return t.raw_data.size() == 1 && t.raw_data[0] != 0;
  return t.int32_data.size() == 1 && t.int32_data[0] != 0;
}

// The number of trips a Loop runs to its end, where that is fixed: a constant trip count of at least
// one, and a condition that stays true (none given or a constant true, and the body gives back a
// constant true or the condition as it takes it, itself or through an Identity), so that no trip
// ends the loop early.
std::optional<std::int64_t> every_trip(const GraphProto& g, const NodeProto& node, const GraphProto& body) {
  if (node.input.empty() || node.input[0].empty() || body.input.size() < 2 || body.output.empty()) return std::nullopt;
  const auto count = constant_of(g, node.input[0]);
  const auto trips = count && count->data_type == static_cast<std::int32_t>(DataType::Int64) ? one_integer(*count)
                                                                                           : std::nullopt;
  if (!trips || static_cast<std::int64_t>(*trips) < 1) return std::nullopt;
  if (node.input.size() > 1 && !node.input[1].empty()) {
    const auto cond = constant_of(g, node.input[1]);
    if (!cond || !holds_true(*cond)) return std::nullopt;
  }
  const std::string& kept = body.output[0].name;
  const std::string& taken = body.input[1].name;
  const auto again = constant_of(body, kept);
  const bool passed = kept == taken || std::any_of(body.node.begin(), body.node.end(), [&](const NodeProto& n) {
    return n.op_type == "Identity" && n.output.size() == 1 && n.output[0] == kept && n.input.size() == 1 &&
           n.input[0] == taken;
  });
  if (!passed && (!again || !holds_true(*again))) return std::nullopt;
  return static_cast<std::int64_t>(*trips);
}

// Whether a tensor's shape, if it has one, allows these dims: the same rank, each fixed dim equal.
bool agrees(const Tensor& t, const std::vector<std::int64_t>& dims) {
  if (!t.shape) return true;
  if (t.shape->dim.size() != dims.size()) return false;
  for (std::size_t k = 0; k < dims.size(); ++k) {
    const auto& v = t.shape->dim[k].value;
    if (v && v->index() == 0 && std::get<0>(*v) != dims[k]) return false;
  }
  return true;
}

// Describes the shape of a main-graph Loop's carried value that libonnx 1.12 leaves without one
// (it keeps only the type, as a carried value may change shape from one trip to the next): where
// the body gives that same shape back, as it states it or as it infers on the value's fixed
// shape, every trip keeps it (and no trip at all gives the value back as it came). Only
// descriptions without any shape are filled; true when it described any.
bool complete_loop_carried_shapes(ModelProto& model, const InferOptions& o) {
  if (!model.graph) return false;
  GraphProto& g = *model.graph;
  std::unordered_map<std::string, ValueInfoProto*> described;
  for (auto* list : {&g.input, &g.value_info, &g.output}) {
    for (ValueInfoProto& v : *list) described.emplace(v.name, &v);
  }
  auto fixed = [&](const std::string& name) -> std::optional<std::vector<std::int64_t>> {
    for (const TensorProto& t : g.initializer) {
      if (t.name == name) return t.dims;
    }
    const auto it = described.find(name);
    return it == described.end() ? std::nullopt : fixed_dims(*it->second);
  };
  // The description of the node's output k where it is a tensor without a shape.
  auto open = [&](const NodeProto& node, std::size_t k) -> Tensor* {
    const auto it = described.find(node.output[k]);
    if (it == described.end() || !it->second->type || !it->second->type->value) return nullptr;
    Tensor* t = std::get_if<Tensor>(&*it->second->type->value);
    return t && !t->shape ? t : nullptr;
  };
  // The description of a tensor whose shape is not all fixed dims (a scan output's trips open).
  auto unfixed = [&](const std::string& name) -> Tensor* {
    const auto it = described.find(name);
    if (it == described.end() || !it->second->type || !it->second->type->value) return nullptr;
    Tensor* t = std::get_if<Tensor>(&*it->second->type->value);
    return t && !fixed_dims(*it->second) ? t : nullptr;
  };
  bool changed = false;
  for (const NodeProto& node : g.node) {
    if (node.op_type != "Loop" || !is_default_domain(node.domain)) continue;
    const auto body = std::find_if(node.attribute.begin(), node.attribute.end(),
                                   [](const AttributeProto& a) { return a.name == "body" && a.g; });
    if (body == node.attribute.end()) continue;
    const GraphProto& b = *body->g;
    // Carried value k: the node's input k + 2 and output k, the body's output k + 1.
    const std::size_t count = std::min({node.input.size() < 2 ? 0 : node.input.size() - 2, node.output.size(),
                                        b.output.empty() ? 0 : b.output.size() - 1});
    std::vector<std::optional<std::vector<std::int64_t>>> given(count);
    bool unstated = false;
    for (std::size_t k = 0; k < count; ++k) {
      if (open(node, k) == nullptr) continue;
      given[k] = fixed(node.input[k + 2]);
      if (given[k] && !fixed_dims(b.output[k + 1])) unstated = true;
    }
    // Scan output j (the node's output count + j, the body's output count + 1 + j) stacks one value a
    // trip: where every trip runs and each gives the same fixed shape, it is [trips, ...that shape].
    const bool all_carried = node.input.size() >= 2 && count == node.input.size() - 2;
    const std::optional<std::int64_t> trips = all_carried ? every_trip(g, node, b) : std::nullopt;
    std::vector<Tensor*> stacked;
    if (trips && b.output.size() == node.output.size() + 1) {
      for (std::size_t k = count; k < node.output.size(); ++k) {
        Tensor* t = unfixed(node.output[k]);
        stacked.push_back(t);
        if (t != nullptr && !fixed_dims(b.output[k + 1])) unstated = true;
      }
    }
    const bool scans = std::any_of(stacked.begin(), stacked.end(), [](const Tensor* t) { return t != nullptr; });
    // What the body is inferred on: the first shapes of the carried values open after the Loop, and
    // for a scan output those of them all.
    std::vector<std::optional<std::vector<std::int64_t>>> assumed = given;
    for (std::size_t k = 0; k < count && scans; ++k) assumed[k] = fixed(node.input[k + 2]);
    // The body is inferred on its own only where it states no fixed shape for such a value.
    std::vector<std::optional<std::vector<std::int64_t>>> inferred;
    if (unstated) inferred = body_output_dims(model, node, b, assumed, described, o);
    // A shape inferred on those first shapes holds for every trip only where each carried value
    // comes back with its own.
    bool steady = true;
    for (std::size_t k = 0; k < count && steady; ++k) {
      if (!assumed[k]) continue;
      std::optional<std::vector<std::int64_t>> each = fixed_dims(b.output[k + 1]);
      if (!each && k + 1 < inferred.size()) each = inferred[k + 1];
      steady = each && *each == *assumed[k];
    }
    for (std::size_t k = 0; k < count; ++k) {
      Tensor* t = given[k] ? open(node, k) : nullptr;
      if (t == nullptr) continue;
      std::optional<std::vector<std::int64_t>> each = fixed_dims(b.output[k + 1]);
      if (!each && steady && k + 1 < inferred.size()) each = inferred[k + 1];
      if (!each || *given[k] != *each) continue;
      t->shape = fixed_shape(*each);
      changed = true;
    }
    // Scan output j (the node's output count + j, the body's output count + 1 + j) stacks one value
    // a trip: where every trip runs and each gives the same fixed shape, it is [trips, ...that shape].
    for (std::size_t j = 0; j < stacked.size(); ++j) {
      Tensor* t = stacked[j];
      const std::size_t at = count + 1 + j;
      if (t == nullptr) continue;
      std::optional<std::vector<std::int64_t>> each = fixed_dims(b.output[at]);
      if (!each && steady && at < inferred.size()) each = inferred[at];
      if (!each) continue;
      std::vector<std::int64_t> dims{*trips};
      dims.insert(dims.end(), each->begin(), each->end());
      if (!agrees(*t, dims)) continue;
      t->shape = fixed_shape(dims);
      changed = true;
    }
  }
  return changed;
}

// The inferred model with the Einsum and OneHot outputs and the Loop carried values that the library
// leaves open described, inferred once more when there were any (each round describes at least one
// more, so the rounds end).
ModelProto completed(ModelProto&& out, bool check_type, std::uint8_t error_mode, bool enable_data_propagation,
                     std::uint64_t slim_above) {
  const bool open = complete_open_shapes(out);
  if (!complete_loop_carried_shapes(out, {check_type, error_mode, enable_data_propagation, slim_above}) && !open) {
    return std::move(out);
  }
  return infer(std::move(out), check_type, error_mode, enable_data_propagation, slim_above);
}

// The input model with what inference changed.
ModelProto finish(ModelProto&& out, InferredModel& inferred, bool check_type, std::uint8_t error_mode,
                  bool enable_data_propagation, std::uint64_t slim_above = kSlimAbove) {
  // The library keeps nodes and attributes in place; should it ever not, cross the plain way.
  ModelProto result = take_inferred(out, inferred) ? std::move(out)
                                                   : plain_bridge(out, check_type, error_mode, enable_data_propagation);
  return completed(std::move(result), check_type, error_mode, enable_data_propagation, slim_above);
}

template <class Model>
ModelProto infer(Model&& model, bool check_type, std::uint8_t error_mode, bool enable_data_propagation,
                 std::uint64_t slim_above) {
  check_inference_safety(model);
  check_propagated_values(model, enable_data_propagation);
  // The library takes the length as a 32-bit signed number: refuse before encoding anything.
  std::uint64_t length = model.encoded_len();
  if (length > static_cast<std::uint64_t>(INT_MAX)) {
    throw ShapeInferenceError("the model's encoding of " + std::to_string(length) +
                              " bytes is too large for ONNX shape inference (at most " + std::to_string(INT_MAX) +
                              " bytes)");
  }
  if (!model.graph || slim_above == UINT64_MAX) {
    return completed(plain_bridge(model, check_type, error_mode, enable_data_propagation), check_type, error_mode,
                     enable_data_propagation, slim_above);
  }
  const auto& init = model.graph->initializer;
  std::vector<bool> slim(init.size());
  for (std::size_t i = 0; i < init.size(); ++i) slim[i] = values_unneeded(init[i], slim_above);
  InferredModel inferred = run_slimmed(model, slim, check_type, error_mode, enable_data_propagation, {});
  ModelProto out(std::forward<Model>(model));
  return finish(std::move(out), inferred, check_type, error_mode, enable_data_propagation, slim_above);
}

}  // namespace

void clear_values(TensorProto& t) {
  npu_utils::for_each_field(t, [](const auto& fd, auto& v) {
    if (is_value_list(fd)) v = std::remove_cvref_t<decltype(v)>();  // its storage goes with it
  });
}

void drop_unread_values(ModelProto& model) { drop_unread_values(model, ConstantValues::Kept); }

void drop_unread_values(ModelProto& model, ConstantValues constants) {
  if (!model.graph) return;
  for (TensorProto& t : model.graph->initializer) {
    if (values_unneeded(t, kSlimAbove)) clear_values(t);
  }
  if (constants == ConstantValues::Kept) return;
  for (NodeProto& n : model.graph->node) {
    if (unread_constant_value(n, kSlimAbove) != nullptr) clear_values(*n.attribute[0].t);
  }
}

Bytes encode_dropping_unread_values(ModelProto& model) { return encode_dropping_unread_values(model, ConstantValues::Kept); }

Bytes encode_dropping_unread_values(ModelProto& model, ConstantValues constants) {
  if (!model.graph) return model.encode_to_vec();
  const auto& init = model.graph->initializer;
  std::vector<bool> unread(init.size());
  for (std::size_t i = 0; i < init.size(); ++i) unread[i] = values_unneeded(init[i], kSlimAbove);
  std::vector<bool> unread_nodes;
  if (constants == ConstantValues::LeftOut) {
    const auto& nodes = model.graph->node;
    unread_nodes.resize(nodes.size());
    for (std::size_t k = 0; k < nodes.size(); ++k) unread_nodes[k] = unread_constant_value(nodes[k], kSlimAbove) != nullptr;
  }
  Bytes out = encode_releasing_values(model, unread, unread_nodes);
  // Values held in their typed lists (not raw bytes) go after.
  drop_unread_values(model, constants);
  return out;
}

ModelProto described_copy(const ModelProto& model) { return described_copy(model, ConstantValues::Kept); }

ModelProto described_copy(const ModelProto& model, ConstantValues constants) {
  if (!model.graph) return model;
  const auto& init = model.graph->initializer;
  std::vector<bool> slim(init.size());
  for (std::size_t i = 0; i < init.size(); ++i) slim[i] = values_unneeded(init[i], kSlimAbove);
  const bool of_constants =
      constants == ConstantValues::LeftOut &&
      std::any_of(model.graph->node.begin(), model.graph->node.end(),
                  [](const NodeProto& n) { return unread_constant_value(n, kSlimAbove) != nullptr; });
  if (!of_constants && std::find(slim.begin(), slim.end(), true) == slim.end()) return model;
  // Through the encoding the library gets: the values are never copied.
  return ModelProto::decode(
      proto::encode_to_vec(SlimModel{{}, &model, &slim, of_constants ? kSlimAbove : UINT64_MAX}));
}

Bytes encode_described_as(const ModelProto& model, const ModelProto& shape) {
  if (!model.graph || !shape.graph) throw npu::Panic("encode_described_as: a model without a graph");
  return proto::encode_to_vec(DescribedAs{{}, &model, &shape});
}

ModelProto infer_onnx_shapes(const ModelProto& model, bool check_type, std::uint8_t error_mode,
                             bool enable_data_propagation) {
  return infer(model, check_type, error_mode, enable_data_propagation, kSlimAbove);
}

ModelProto infer_onnx_shapes(ModelProto&& model, bool check_type, std::uint8_t error_mode,
                             bool enable_data_propagation) {
  return infer(std::move(model), check_type, error_mode, enable_data_propagation, kSlimAbove);
}

ModelProto infer_onnx_shapes(DeferredModel&& deferred, bool check_type, std::uint8_t error_mode,
                             bool enable_data_propagation) {
  return infer_onnx_shapes(std::move(deferred), check_type, error_mode, enable_data_propagation, {});
}

namespace {

// Copies pending values into their initializers, taking the next one from `next` until none is
// left: any number of threads may share the work.
void copy_shared(const std::vector<DeferredModel::PendingValue>& values, std::vector<TensorProto>& init,
                 std::atomic<std::size_t>& next) {
  for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < values.size();) {
    init[values[k].initializer].raw_data.assign(values[k].raw_data.begin(), values[k].raw_data.end());
  }
}

ModelProto infer_deferred(DeferredModel&& deferred, bool check_type, std::uint8_t error_mode,
                          bool enable_data_propagation, const std::function<void(const ModelProto&)>& meanwhile,
                          std::uint64_t slim_above) {
  ModelProto& model = deferred.model;
  // The roads without a second thread do the work first.
  auto at_once = [&] {
    if (meanwhile) meanwhile(model);
  };
  const bool cuttable = deferred.graph_field.key != nullptr && deferred.bytes.size() <= static_cast<std::size_t>(INT_MAX);
  if (deferred.pending.empty() && !cuttable) {
    at_once();
    return infer(std::move(model), check_type, error_mode, enable_data_propagation, slim_above);
  }
  check_inference_safety(model);
  check_propagated_values(model, enable_data_propagation);
  // A cut input is no longer than the input. Otherwise each pending value adds its bytes, a key,
  // its length and the growth of its tensor's length, and the graph's length grows once: when
  // even that bound fits, the exact length does.
  std::uint64_t bound = 0;
  if (!cuttable) {
    bound = proto::add_len(model.encoded_len(), 10);
    for (const auto& p : deferred.pending) bound = proto::add_len(bound, proto::add_len(p.raw_data.size(), 21));
  }
  if (bound > static_cast<std::uint64_t>(INT_MAX)) {
    deferred.fill();
    at_once();
    return infer(std::move(model), check_type, error_mode, enable_data_propagation, slim_above);
  }
  auto& init = model.graph->initializer;
  std::vector<std::uint64_t> pending_bytes(init.size());
  for (const auto& p : deferred.pending) pending_bytes[p.initializer] += p.raw_data.size();
  std::vector<bool> slim(init.size());
  for (std::size_t i = 0; i < init.size(); ++i) slim[i] = values_unneeded(init[i], slim_above, pending_bytes[i]);
  // When the input can be cut, every value is copied while the library works (the cut input
  // carries the values that cross). Otherwise the values that cross are copied first and the rest
  // meanwhile, into members that the slimmed encoding never reads.
  std::vector<DeferredModel::PendingValue> later;
  for (const auto& p : deferred.pending) {
    if (cuttable || slim[p.initializer]) later.push_back(p);
    else init[p.initializer].raw_data.assign(p.raw_data.begin(), p.raw_data.end());
  }
  // Both threads take the next value to copy until none is left; the first to find none left
  // does the caller's work.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> meanwhile_taken{!meanwhile};
  std::function<void()> copy_rest;
  if (!later.empty() || meanwhile) {
    copy_rest = [&] {
      copy_shared(later, init, next);
      if (!meanwhile_taken.exchange(true)) meanwhile(model);
    };
  }
  InferredModel inferred = run_slimmed(model, slim, check_type, error_mode, enable_data_propagation, copy_rest,
                                       cuttable ? &deferred : nullptr, slim_above);
  deferred.pending.clear();
  return finish(std::move(model), inferred, check_type, error_mode, enable_data_propagation, slim_above);
}

}  // namespace

ModelProto infer_onnx_shapes(DeferredModel&& deferred, bool check_type, std::uint8_t error_mode,
                             bool enable_data_propagation, const std::function<void(const ModelProto&)>& meanwhile) {
  return infer_deferred(std::move(deferred), check_type, error_mode, enable_data_propagation, meanwhile, kSlimAbove);
}

namespace {

// Names with a number each in one block (open addressing): the checks below look a name up per
// node operand, where a node-based hash map would allocate once per name.
class NameTable {
 public:
  explicit NameTable(std::size_t names) : slots_(std::bit_ceil(2 * names + 2)) {}
  // Adds the name with `value`; false, leaving the table as it was, when the name is in it.
  bool insert(std::string_view name, std::size_t value) {
    Slot& s = slots_[position(name)];
    if (s.used) return false;
    s = {name, value, true};
    return true;
  }
  // The number of the name, or none.
  const std::size_t* find(std::string_view name) const {
    const Slot& s = slots_[position(name)];
    return s.used ? &s.value : nullptr;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }

 private:
  struct Slot {
    std::string_view name;
    std::size_t value = 0;
    bool used = false;
  };
  // The name's slot, or the free one where it would go (the table is never more than half full).
  std::size_t position(std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::hash<std::string_view>{}(name) & mask;
    while (slots_[i].used && slots_[i].name != name) i = (i + 1) & mask;
    return i;
  }
  std::vector<Slot> slots_;
};

// Whether a graph held by the attribute of a node names, at any depth, the output of a Constant
// node that comes after that node (`before`): the library would infer the graph knowing that
// name's type where the node order did not. `sent` numbers each such output with its node.
bool names_later(const GraphProto& held, const NameTable& sent, std::size_t before) {
  auto later = [&](const std::string& name) {
    const std::size_t* node = sent.find(name);
    return node && *node > before;
  };
  std::vector<const GraphProto*> pending{&held};
  while (!pending.empty()) {
    const GraphProto& g = *pending.back();
    pending.pop_back();
    for (const auto* list : {&g.input, &g.output, &g.value_info}) {
      for (const ValueInfoProto& v : *list) {
        if (later(v.name)) return true;
      }
    }
    for (const TensorProto& t : g.initializer) {
      if (later(t.name)) return true;
    }
    for (const SparseTensorProto& t : g.sparse_initializer) {
      if (t.values && later(t.values->name)) return true;
    }
    for (const NodeProto& n : g.node) {
      for (const std::string& name : n.input) {
        if (later(name)) return true;
      }
      for (const std::string& name : n.output) {
        if (later(name)) return true;
      }
      for (const AttributeProto& a : n.attribute) {
        if (a.g) pending.push_back(&*a.g);
        for (const GraphProto& sub : a.graphs) pending.push_back(&sub);
      }
    }
  }
  return false;
}

// Whether the Constant nodes that the walk sent as initializers are what it took them for, and
// the library infers the model so just as it does with them as nodes. It does when each one's
// output is known to nothing before its node: the library gives an initializer its type before
// any node (IR version 4 on) where a node's output gets it at the node, and it reads the values
// of both alike (Constant nodes' values are collected before any node too). So no node before it
// reads the name, no graph a node before it holds names it, and no graph input, output,
// value_info, initializer or other node's output has the name. Node outputs must be unique
// besides: the descriptions the library appends are put back in node order by their names.
bool constants_agree(const std::vector<detail::UndecodedCut::SentConstant>& sent, const ModelProto& m) {
  if (sent.empty()) return true;
  const GraphProto& g = *m.graph;
  if (static_cast<int>(m.ir_version) < 4) return false;
  std::optional<std::int64_t> opset;
  for (const OperatorSetIdProto& o : m.opset_import) {
    if (o.domain.empty()) opset = o.version;
  }
  if (!opset || static_cast<int>(*opset) < 1) return false;
  NameTable names(sent.size());
  for (const auto& c : sent) {
    if (c.node >= g.node.size()) return false;
    const NodeProto& n = g.node[c.node];
    if (n.op_type != "Constant" || !n.domain.empty() || !n.input.empty() || n.output.size() != 1 ||
        n.output[0].empty() || n.attribute.size() != 1) {
      return false;
    }
    const AttributeProto& a = n.attribute[0];
    if (a.name != "value" || a.type != AttributeType::Tensor || !a.t || a.g || !a.graphs.empty()) return false;
    if (c.value_cut && !values_unneeded(*a.t, kSlimAbove)) return false;
    if (!names.insert(n.output[0], c.node)) return false;
  }
  for (const auto* list : {&g.input, &g.output, &g.value_info}) {
    for (const ValueInfoProto& v : *list) {
      if (names.contains(v.name)) return false;
    }
  }
  for (const TensorProto& t : g.initializer) {
    if (names.contains(t.name)) return false;
  }
  for (const SparseTensorProto& t : g.sparse_initializer) {
    if (t.values && names.contains(t.values->name)) return false;
  }
  std::size_t output_count = 0;
  for (const NodeProto& n : g.node) output_count += n.output.size();
  NameTable outputs(output_count);
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    const NodeProto& n = g.node[i];
    for (const std::string& name : n.input) {
      const std::size_t* node = names.find(name);
      if (node && *node > i) return false;
    }
    for (const std::string& name : n.output) {
      if (!name.empty() && !outputs.insert(name, i)) return false;
    }
    for (const AttributeProto& a : n.attribute) {
      if (a.g && names_later(*a.g, names, i)) return false;
      for (const GraphProto& sub : a.graphs) {
        if (names_later(sub, names, i)) return false;
      }
    }
  }
  return true;
}

// Puts back into the library's output what it writes for the Constant nodes that crossed as
// initializers: their nodes (counted, or without graphs), and the description of each one's
// output, which the library appends to the value_info it was given in node order, as it does
// for every other node's new outputs: element type and dimensions of the tensor. False when the
// output does not line up so.
bool restore_constants(InferredModel& inferred, const GraphProto& g,
                       const std::vector<detail::UndecodedCut::SentConstant>& sent) {
  if (sent.empty()) return true;
  if (!inferred.graph) return false;
  auto& ig = *inferred.graph;
  const std::size_t given = g.value_info.size();
  if (ig.node.size() + sent.size() != g.node.size() || ig.value_info.size() < given) return false;
  std::vector<ValueInfoProto> value_info;
  value_info.reserve(ig.value_info.size() + sent.size());
  std::move(ig.value_info.begin(), ig.value_info.begin() + static_cast<std::ptrdiff_t>(given),
            std::back_inserter(value_info));
  std::vector<InferredNode> nodes;
  if (!inferred.counted_only) nodes.reserve(g.node.size());
  std::size_t appended = given, library_node = 0, next = 0;
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    const NodeProto& n = g.node[i];
    if (next < sent.size() && sent[next].node == i) {
      ++next;
      const TensorProto& t = *n.attribute[0].t;
      TypeProto type;
      type.value = Tensor{t.data_type, fixed_shape(t.dims)};
      value_info.push_back(ValueInfoProto{n.output[0], std::move(type), ""});
      if (!inferred.counted_only) nodes.emplace_back().attribute.resize(1);
      continue;
    }
    if (!inferred.counted_only) nodes.push_back(std::move(ig.node[library_node++]));
    for (const std::string& name : n.output) {
      if (appended < ig.value_info.size() && !name.empty() && ig.value_info[appended].name == name) {
        value_info.push_back(std::move(ig.value_info[appended++]));
      }
    }
  }
  if (appended != ig.value_info.size()) return false;
  ig.value_info = std::move(value_info);
  if (inferred.counted_only) ig.node.resize(g.node.size());
  else ig.node = std::move(nodes);
  return true;
}

// Whether the decoded model holds, where the walk of its bytes cut values out, tensors whose
// values the rule lets go, and the Constant nodes it sent as initializers may cross so: then the
// cut input infers what the decoded model does.
bool cut_agrees(const detail::UndecodedCut& cut, const DeferredModel& deferred) {
  const GraphProto* g = deferred.model.graph ? &*deferred.model.graph : nullptr;
  if (!g) return cut.initializers.empty() && cut.node_values.empty() && cut.constants.empty();
  std::vector<std::uint64_t> pending(g->initializer.size());
  for (const auto& p : deferred.pending) pending.at(p.initializer) += p.raw_data.size();
  for (std::size_t i : cut.initializers) {
    if (i >= g->initializer.size() || !values_unneeded(g->initializer[i], kSlimAbove, pending[i])) return false;
  }
  for (auto [n, a] : cut.node_values) {
    if (n >= g->node.size() || a >= g->node[n].attribute.size()) return false;
    const NodeProto& node = g->node[n];
    const AttributeProto& attr = node.attribute[a];
    if (node.op_type != "Constant" || attr.name != "value" || !attr.t || !values_unneeded(*attr.t, kSlimAbove)) {
      return false;
    }
  }
  return constants_agree(cut.constants, deferred.model);
}

}  // namespace

ModelProto decode_and_infer_onnx_shapes(std::span<const std::uint8_t> bytes, bool check_type, std::uint8_t error_mode,
                                        bool enable_data_propagation,
                                        const std::function<void(const ModelProto&, std::stop_token)>& meanwhile) {
  std::function<void(const ModelProto&)> unstopped;
  if (meanwhile) unstopped = [&](const ModelProto& m) { meanwhile(m, std::stop_token()); };
  auto in_turn = [&](DeferredModel&& deferred) {
    return infer_deferred(std::move(deferred), check_type, error_mode, enable_data_propagation, unstopped, kSlimAbove);
  };
  if (npu_utils::parallel::worker_count() < 2 || bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return in_turn(DeferredModel::decode(bytes));
  }
  // This thread decodes from the start while the pool's worker walks the bytes for the values to
  // cut (a small part of the decoding's cost) and then runs the library on the cut input (the bytes
  // are not checked yet, so the library half refuses a node that would crash it first). Once the
  // walk found a cut, this thread checks the decoded model against it and runs `meanwhile`. The
  // decoded model is then made, read and freed on this one thread: built on the worker it cost the
  // import's later steps here their cache and each free a lock of the worker's heap. Should the
  // worker not have taken the walk by the time the model is decoded (a busy machine), this thread
  // does it, and runs the library, itself instead of waiting. The long values left in the bytes
  // by the decoding are copied after `meanwhile`, and by the worker too once the library is done
  // if the model is decoded and checked by then. Without a cut the decoded model takes the
  // sequential road. Failures are kept apart, the decoding's first.
  std::optional<detail::UndecodedCut> cut;
  std::latch cut_known(1);
  std::unique_ptr<LibraryBuffer> output;
  std::exception_ptr library_failure, decoding_failure;
  std::optional<DeferredModel> deferred;
  bool agrees = false;
  bool budget_refused = false;
  std::atomic<bool> inference_taken{false};
  std::atomic<bool> copying{false};
  std::atomic<std::size_t> next{0};
  std::stop_source library_done;
  auto walk_and_infer = [&] {
    if (inference_taken.exchange(true)) return;
    {
      // The decoding waits for the walk's answer, whatever becomes of the walk.
      struct Known {
        std::latch& latch;
        ~Known() { latch.count_down(); }
      } known{cut_known};
      // Constant nodes cross as initializers unless types are checked: the library checks a
      // node's output type against its schema's constraints there.
      cut = detail::cut_undecoded_values(
          bytes,
          [](std::int32_t type, std::size_t rank, std::uint64_t n) { return values_unneeded(type, rank, n, kSlimAbove); },
          !check_type);
    }
    if (cut) {
      const std::span<const std::uint8_t> crossing = cut->bytes ? std::span<const std::uint8_t>(*cut->bytes) : bytes;
      // With data propagation the library computes constant chains itself, so the made-constant
      // budget sees what crosses before the library does (the decoded model is not checked yet).
      // A refusal here runs no library.
      if (enable_data_propagation) {
        try {
          check_made_constant_bytes(DeferredModel::decode(crossing).model);
        } catch (...) {
          budget_refused = true;
        }
      }
      try {
        if (!budget_refused) output = run_library(crossing, check_type, error_mode, enable_data_propagation, false, true);
      } catch (...) {
        library_failure = std::current_exception();
      }
      // The cut input is read no further: freed here, on the thread whose heap holds it, a large
      // block does not cross to the calling thread's free.
      cut->bytes.reset();
    }
    library_done.request_stop();
    if (copying.load(std::memory_order_acquire)) copy_shared(deferred->pending, deferred->model.graph->initializer, next);
  };
  auto decoding = [&] {
    try {
      deferred.emplace(DeferredModel::decode(bytes));
    } catch (...) {
      decoding_failure = std::current_exception();
      inference_taken.store(true);  // a library run not yet begun is not needed
      return;
    }
    walk_and_infer();  // returns at once when the worker has taken it
    cut_known.wait();
    try {
      if (!cut) return;
      check_inference_safety(deferred->model);
      // Where the walk read the bytes otherwise than the decoding, the library's answer is not taken.
      agrees = cut_agrees(*cut, *deferred);
      if (!agrees) return;
      if (!deferred->pending.empty()) copying.store(true, std::memory_order_release);
      if (meanwhile) meanwhile(deferred->model, library_done.get_token());
      if (!deferred->pending.empty()) copy_shared(deferred->pending, deferred->model.graph->initializer, next);
    } catch (...) {
      decoding_failure = std::current_exception();
    }
  };
  // The walk goes to the pool, whose worker is already running: a thread of its own would start
  // it later and cost this thread its start. Both keep their failures to themselves.
  npu_utils::parallel::parallel_invoke(decoding, walk_and_infer);
  if (decoding_failure) std::rethrow_exception(decoding_failure);
  if (!agrees) return in_turn(std::move(*deferred));
  deferred->pending.clear();
  // The refusal in the decoded model's text; should what crossed alone have been refused, the
  // library runs on the whole model here (`meanwhile` has run).
  if (budget_refused) {
    check_made_constant_bytes(deferred->model);
    return infer(std::move(deferred->model), check_type, error_mode, enable_data_propagation, kSlimAbove);
  }
  if (library_failure) std::rethrow_exception(library_failure);
  // The library wrote the descriptions alone unless a node holds a graph; should the two readings
  // of the bytes ever disagree on that, the output does not line up and finish crosses again.
  InferredModel inferred = decode_inferred({output->data, static_cast<std::size_t>(output->size)},
                                           detail::has_subgraphs<OurRecords>(deferred->model));
  // Should the Constant nodes sent as initializers not line up, finish crosses again.
  if (!cut->constants.empty() && !restore_constants(inferred, *deferred->model.graph, cut->constants)) {
    inferred.graph.reset();
  }
  return finish(std::move(deferred->model), inferred, check_type, error_mode, enable_data_propagation);
}

namespace detail {

ModelProto infer_onnx_shapes_slimmed(const ModelProto& model, bool check_type, std::uint8_t error_mode,
                                     bool enable_data_propagation, std::uint64_t slim_above) {
  return infer(model, check_type, error_mode, enable_data_propagation, slim_above);
}

ModelProto infer_onnx_shapes_deferred(DeferredModel&& model, bool check_type, std::uint8_t error_mode,
                                      bool enable_data_propagation, std::uint64_t slim_above) {
  return infer_deferred(std::move(model), check_type, error_mode, enable_data_propagation, {}, slim_above);
}

}  // namespace detail
}  // namespace npu_onnx
