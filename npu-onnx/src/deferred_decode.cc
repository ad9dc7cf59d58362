// Model decoding that leaves large initializer values in the input bytes, to be copied later.
#include "npu_onnx/onnx.h"

#include "undecoded_cut.h"

#include "npu_utils/file_bytes.h"
#include "npu_utils/host_memory.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace npu_onnx {
namespace {

namespace proto = npu_utils::proto;
using proto::Cursor;
using proto::WireType;

// The body of one nested message read through a reader's field(), with the generic reading's
// checks, list sizing and budget, so that results and failures match it exactly.
template <class Reader, class M>
void read_body(Reader& reader, M& m, Cursor& c, std::uint32_t budget,
               std::size_t reserve_above = proto::detail::kReserveAbove) {
  if (budget == 0) throw DecodeError("recursion limit reached");
  std::size_t len = proto::decode_length(c);
  const std::uint8_t* end = c.pos + len;
  if (len > reserve_above) proto::detail::reserve_lists(m, c.pos, end);
  while (c.pos < end) {
    reader.key = c.pos;
    auto [number, wt] = proto::decode_key(c);
    reader.field(number, wt, c, budget - 1);
  }
  if (c.pos != end) throw DecodeError("delimited length exceeded");
}

// A TensorProto whose long raw_data is only located; the last occurrence of the field wins.
struct TensorReader {
  TensorProto& t;
  std::size_t defer_above;
  std::span<const std::uint8_t> pending;  // empty: nothing deferred
  DeferredModel::Span raw_field;          // the field of `pending`
  const std::uint8_t* key = nullptr;      // the key of the field being read

  void field(std::uint32_t number, WireType wt, Cursor& c, std::uint32_t budget) {
    if (number != 9 || wt != WireType::LengthDelimited) return proto::merge_field(t, number, wt, c, budget);
    try {
      std::size_t n = proto::decode_length(c);
      if (n > defer_above) {
        pending = {c.pos, n};
        raw_field = {key, c.pos, c.pos + n};
        t.raw_data.clear();
      } else {
        pending = {};
        t.raw_data.assign(c.pos, c.pos + n);
      }
      c.pos += n;
    } catch (DecodeError& e) {
      e.push(TensorProto::record_name, "raw_data");
      throw;
    }
  }
};

// A node read field by field like the generic reading.
struct NodeReader {
  NodeProto& n;
  const std::uint8_t* key = nullptr;
  void field(std::uint32_t number, WireType wt, Cursor& c, std::uint32_t budget) {
    proto::merge_field(n, number, wt, c, budget);
  }
};

// The raw bytes of a Constant node's long value within the node's encoding `node` (its only
// attribute's only tensor, held in one raw_data field), or none.
std::optional<std::span<const std::uint8_t>> constant_raw_value(const NodeProto& n, DeferredModel::Span node,
                                                                std::size_t defer_above);

struct GraphReader {
  GraphProto& g;
  DeferredModel& out;
  std::size_t defer_above;
  // Called with each long Constant value's bytes in the input once the node holds its copy.
  const std::function<void(std::span<const std::uint8_t>)>* node_value_copied = nullptr;
  const std::uint8_t* key = nullptr;

  void field(std::uint32_t number, WireType wt, Cursor& c, std::uint32_t budget) {
    if (number == 1) return node(wt, c, budget);
    if (number != 5) return proto::merge_field(g, number, wt, c, budget);
    try {
      proto::check_wire_type(WireType::LengthDelimited, wt);
      const std::uint8_t* tensor_key = key;
      Cursor lc = c;
      proto::decode_length(lc);
      TensorReader reader{g.initializer.emplace_back(), defer_above, {}, {}, nullptr};
      try {
        read_body(reader, reader.t, c, budget);
      } catch (...) {
        g.initializer.pop_back();
        throw;
      }
      if (!reader.pending.empty()) {
        out.pending.push_back({g.initializer.size() - 1, reader.pending, {tensor_key, lc.pos, c.pos}, reader.raw_field});
      }
    } catch (DecodeError& e) {
      e.push(GraphProto::record_name, "initializer");
      throw;
    }
  }

  // A node's attribute is a record of over a kilobyte: its lists are sized before reading
  // whatever the node's length, so that they are allocated once instead of grown.
  void node(WireType wt, Cursor& c, std::uint32_t budget) {
    try {
      proto::check_wire_type(WireType::LengthDelimited, wt);
      const std::uint8_t* node_key = key;
      Cursor lc = c;
      proto::decode_length(lc);
      NodeReader reader{g.node.emplace_back()};
      try {
        read_body(reader, reader.n, c, budget, 0);
      } catch (...) {
        g.node.pop_back();
        throw;
      }
      if (node_value_copied != nullptr && *node_value_copied) {
        if (auto raw = constant_raw_value(reader.n, {node_key, lc.pos, c.pos}, defer_above)) (*node_value_copied)(*raw);
      }
    } catch (DecodeError& e) {
      e.push(GraphProto::record_name, "node");
      throw;
    }
  }
};

struct ModelReader {
  DeferredModel& out;
  std::size_t defer_above;
  const std::function<void(std::span<const std::uint8_t>)>* node_value_copied = nullptr;
  const std::uint8_t* key = nullptr;
  int graph_fields = 0;

  void field(std::uint32_t number, WireType wt, Cursor& c, std::uint32_t budget) {
    ModelProto& m = out.model;
    if (number != 7) return proto::merge_field(m, number, wt, c, budget);
    try {
      proto::check_wire_type(WireType::LengthDelimited, wt);
      if (!m.graph) m.graph.emplace();
      GraphReader reader{*m.graph, out, defer_above, node_value_copied};
      const std::uint8_t* graph_key = key;
      Cursor lc = c;
      proto::decode_length(lc);
      read_body(reader, *m.graph, c, budget);
      out.graph_field = {graph_key, lc.pos, c.pos};
      ++graph_fields;
    } catch (DecodeError& e) {
      e.push(ModelProto::record_name, "graph");
      throw;
    }
  }
};

// The fields of one message's bytes, each as (number, its Span) for the length-delimited ones;
// bytes that cannot be read fail with the decoding's error.
template <class F>
void each_field(const std::uint8_t* begin, const std::uint8_t* end, F&& f) {
  Cursor c(std::span<const std::uint8_t>(begin, end));
  while (c.remaining() > 0) {
    const std::uint8_t* key = c.pos;
    auto [number, wt] = proto::decode_key(c);
    if (wt != WireType::LengthDelimited) {
      proto::skip_field(wt, number, c, proto::kRecursionLimit);
      continue;
    }
    std::size_t n = proto::decode_length(c);
    const std::uint8_t* value = c.pos;
    c.pos += n;
    f(number, DeferredModel::Span{key, value, c.pos});
  }
}

// The only field `number` of a message, or none when it occurs never or more than once.
std::optional<DeferredModel::Span> only_field(const DeferredModel::Span& in, std::uint32_t number) {
  std::optional<DeferredModel::Span> found;
  int count = 0;
  each_field(in.value, in.end, [&](std::uint32_t k, const DeferredModel::Span& s) {
    if (k == number && ++count == 1) found = s;
  });
  return count == 1 ? found : std::nullopt;
}

std::optional<std::span<const std::uint8_t>> constant_raw_value(const NodeProto& n, DeferredModel::Span node,
                                                                std::size_t defer_above) {
  if (n.op_type != "Constant" || n.attribute.size() != 1) return std::nullopt;
  const AttributeProto& a = n.attribute[0];
  if (a.name != "value" || !a.t || a.t->raw_data.size() <= defer_above) return std::nullopt;
  const std::optional<DeferredModel::Span> af = only_field(node, 5);
  const std::optional<DeferredModel::Span> tf = af ? only_field(*af, 5) : std::nullopt;
  const std::optional<DeferredModel::Span> rf = tf ? only_field(*tf, 9) : std::nullopt;
  if (!rf || static_cast<std::size_t>(rf->end - rf->value) != a.t->raw_data.size()) return std::nullopt;
  return std::span<const std::uint8_t>(rf->value, rf->end);
}

// Finds the long tensor values of the Constant nodes in the single graph field, the input's
// largest part in models that keep their weights in such nodes. Nodes and attributes are counted
// in the order the decoding appended them.
void locate_node_values(DeferredModel& out, std::size_t defer_above) {
  const GraphProto& g = *out.model.graph;
  try {
    std::size_t node = 0;
    each_field(out.graph_field.value, out.graph_field.end, [&](std::uint32_t number, const DeferredModel::Span& nf) {
      if (number != 1) return;
      const NodeProto& n = g.node.at(node++);
      if (n.op_type != "Constant") return;
      std::size_t attribute = 0;
      each_field(nf.value, nf.end, [&](std::uint32_t k, const DeferredModel::Span& af) {
        if (k != 5) return;
        const std::size_t at = attribute++;
        const AttributeProto& a = n.attribute.at(at);
        if (a.name != "value" || !a.t || a.t->raw_data.size() <= defer_above) return;
        std::optional<DeferredModel::Span> tf = only_field(af, 5);
        std::optional<DeferredModel::Span> rf = tf ? only_field(*tf, 9) : std::nullopt;
        if (!rf || static_cast<std::size_t>(rf->end - rf->value) != a.t->raw_data.size()) return;
        out.node_values.push_back({node - 1, at, nf, af, *tf, *rf});
      });
    });
  } catch (const std::exception&) {
    out.node_values.clear();
  }
}

// One value to cut: the fields that enclose it, outermost (a field of the graph) first, and the
// value's own field last.
using CutPath = std::vector<DeferredModel::Span>;

// The number of a field, read from its key (already decoded once).
std::uint32_t field_number(const DeferredModel::Span& f) {
  Cursor c(std::span<const std::uint8_t>(f.key, f.value));
  return proto::decode_key(c).first;
}

// The paths of `paths` that go through the same field at `depth` as the first one: [0, count).
std::size_t same_field(std::span<const CutPath* const> paths, std::size_t depth) {
  std::size_t n = 1;
  while (n < paths.size() && (*paths[n])[depth].key == (*paths[0])[depth].key) ++n;
  return n;
}

// The value length of the field `in` once the fields that `paths` (all inside it, in input order)
// reach at `depth` are cut or rewritten.
std::uint64_t cut_len(const DeferredModel::Span& in, std::span<const CutPath* const> paths, std::size_t depth) {
  std::uint64_t len = static_cast<std::uint64_t>(in.end - in.value);
  for (std::size_t i = 0; i < paths.size();) {
    const std::size_t n = same_field(paths.subspan(i), depth);
    const DeferredModel::Span& f = (*paths[i])[depth];
    len -= static_cast<std::uint64_t>(f.end - f.key);
    if (depth + 1 < paths[i]->size()) {
      // Written anew: its key, the new length and the new value.
      const std::uint64_t inner = cut_len(f, paths.subspan(i, n), depth + 1);
      len += proto::key_len(field_number(f)) + proto::varint_len(inner) + inner;
    }
    i += n;
  }
  return len;
}

// Appends the value of the field `in` with the fields that `paths` reach at `depth` cut out
// (the last field of a path) or written anew with their cut value.
void write_cut(const DeferredModel::Span& in, std::span<const CutPath* const> paths, std::size_t depth, Bytes& out) {
  const std::uint8_t* at = in.value;
  for (std::size_t i = 0; i < paths.size();) {
    const std::size_t n = same_field(paths.subspan(i), depth);
    const DeferredModel::Span& f = (*paths[i])[depth];
    out.insert(out.end(), at, f.key);
    if (depth + 1 < paths[i]->size()) {
      // Key and length in their shortest form, as the codec writes them.
      proto::encode_key(field_number(f), WireType::LengthDelimited, out);
      proto::encode_varint(cut_len(f, paths.subspan(i, n), depth + 1), out);
      write_cut(f, paths.subspan(i, n), depth + 1, out);
    }
    at = f.end;
    i += n;
  }
  out.insert(out.end(), at, in.end);
}

// An initializer made of a Constant node's tensor: the tensor's fields, without `raw` when given,
// and then the output's name (the last name field is the one that counts).
struct SentInitializer {
  DeferredModel::Span tensor;
  std::optional<DeferredModel::Span> raw;
  DeferredModel::Span name;

  std::uint64_t value_len() const {
    const std::uint64_t name_len = static_cast<std::uint64_t>(name.end - name.value);
    std::uint64_t len = static_cast<std::uint64_t>(tensor.end - tensor.value) + proto::key_len(8) +
                        proto::varint_len(name_len) + name_len;
    if (raw) len -= static_cast<std::uint64_t>(raw->end - raw->key);
    return len;
  }
  std::uint64_t field_len() const { return proto::key_len(5) + proto::varint_len(value_len()) + value_len(); }
  void write(Bytes& out) const {
    proto::encode_key(5, WireType::LengthDelimited, out);
    proto::encode_varint(value_len(), out);
    if (raw) {
      out.insert(out.end(), tensor.value, raw->key);
      out.insert(out.end(), raw->end, tensor.end);
    } else {
      out.insert(out.end(), tensor.value, tensor.end);
    }
    proto::encode_key(8, WireType::LengthDelimited, out);
    proto::encode_varint(static_cast<std::uint64_t>(name.end - name.value), out);
    out.insert(out.end(), name.value, name.end);
  }
};

// The bytes with the fields that `paths` (inside the graph field) reach cut out, and the
// `appended` initializers after the graph's own fields.
Bytes cut_paths(std::span<const std::uint8_t> bytes, const DeferredModel::Span& graph_field, std::vector<CutPath> paths,
                std::span<const SentInitializer> appended = {}) {
  // Initializers and nodes interleave in the graph's bytes: cut in input order.
  std::sort(paths.begin(), paths.end(), [](const CutPath& a, const CutPath& b) { return a[0].key < b[0].key; });
  std::vector<const CutPath*> all;
  all.reserve(paths.size());
  for (const CutPath& p : paths) all.push_back(&p);
  std::uint64_t graph_len = cut_len(graph_field, all, 0);
  for (const SentInitializer& a : appended) graph_len += a.field_len();
  Bytes out;
  out.reserve(static_cast<std::size_t>(graph_field.key - bytes.data()) + proto::key_len(7) + proto::varint_len(graph_len) +
              graph_len + static_cast<std::size_t>(bytes.data() + bytes.size() - graph_field.end));
  out.insert(out.end(), bytes.data(), graph_field.key);
  proto::encode_key(7, WireType::LengthDelimited, out);
  proto::encode_varint(graph_len, out);
  write_cut(graph_field, all, 0, out);
  for (const SentInitializer& a : appended) a.write(out);
  out.insert(out.end(), graph_field.end, bytes.data() + bytes.size());
  return out;
}

// What the walk reads of a tensor: its data type and rank as the decoding would give them (the
// last data_type field; every dims value, packed or not), and its raw_data field when it has
// exactly one.
struct WalkedTensor {
  std::int32_t data_type = 0;
  std::size_t rank = 0;
  std::optional<DeferredModel::Span> raw;
};

WalkedTensor walk_tensor(const DeferredModel::Span& tensor) {
  WalkedTensor w;
  int raw_fields = 0;
  Cursor c(std::span<const std::uint8_t>(tensor.value, tensor.end));
  while (c.remaining() > 0) {
    const std::uint8_t* key = c.pos;
    auto [number, wt] = proto::decode_key(c);
    if (number == 1 && wt == WireType::Varint) {
      proto::decode_varint(c);
      ++w.rank;
    } else if (number == 1 && wt == WireType::LengthDelimited) {
      const std::size_t n = proto::decode_length(c);
      Cursor packed(std::span<const std::uint8_t>(c.pos, n));
      while (packed.remaining() > 0) {
        proto::decode_varint(packed);
        ++w.rank;
      }
      c.pos += n;
    } else if (number == 2 && wt == WireType::Varint) {
      w.data_type = static_cast<std::int32_t>(proto::decode_varint(c));
    } else if (number == 9 && wt == WireType::LengthDelimited) {
      const std::size_t n = proto::decode_length(c);
      w.raw = DeferredModel::Span{key, c.pos, c.pos + n};
      ++raw_fields;
      c.pos += n;
    } else {
      proto::skip_field(wt, number, c, proto::kRecursionLimit);
    }
  }
  if (raw_fields != 1) w.raw.reset();
  return w;
}

// The value of the last field `number` of a message, when it is length-delimited.
std::optional<DeferredModel::Span> last_field(const DeferredModel::Span& in, std::uint32_t number) {
  std::optional<DeferredModel::Span> found;
  each_field(in.value, in.end, [&](std::uint32_t k, const DeferredModel::Span& s) {
    if (k == number) found = s;
  });
  return found;
}

bool spells(const std::optional<DeferredModel::Span>& s, std::string_view text) {
  return s && std::string_view(reinterpret_cast<const char*>(s->value), static_cast<std::size_t>(s->end - s->value)) == text;
}

// A Constant node that may cross as an initializer: its output's name and its tensor's field.
struct SendableConstant {
  DeferredModel::Span output;
  DeferredModel::Span tensor;
};

// The node (a Constant) when it has no inputs, exactly one non-empty output, the default domain
// and exactly one attribute, named "value", of type tensor, with exactly one tensor field.
std::optional<SendableConstant> sendable_constant(const DeferredModel::Span& node) {
  int inputs = 0, outputs = 0, attributes = 0;
  std::optional<DeferredModel::Span> output, attribute, domain;
  each_field(node.value, node.end, [&](std::uint32_t k, const DeferredModel::Span& s) {
    if (k == 1) ++inputs;
    else if (k == 2 && ++outputs == 1) output = s;
    else if (k == 5 && ++attributes == 1) attribute = s;
    else if (k == 7) domain = s;
  });
  if (inputs != 0 || outputs != 1 || attributes != 1 || output->value == output->end ||
      (domain && domain->value != domain->end)) {
    return std::nullopt;
  }
  std::uint64_t type = 0;
  int tensors = 0;
  std::optional<DeferredModel::Span> name, tensor;
  Cursor c(std::span<const std::uint8_t>(attribute->value, attribute->end));
  while (c.remaining() > 0) {
    const std::uint8_t* key = c.pos;
    auto [k, wt] = proto::decode_key(c);
    if (k == 20 && wt == WireType::Varint) {
      type = proto::decode_varint(c);
    } else if (wt == WireType::LengthDelimited) {
      const std::size_t n = proto::decode_length(c);
      const DeferredModel::Span s{key, c.pos, c.pos + n};
      c.pos += n;
      if (k == 1) name = s;
      else if (k == 5 && ++tensors == 1) tensor = s;
    } else {
      proto::skip_field(wt, k, c, proto::kRecursionLimit);
    }
  }
  if (!spells(name, "value") || type != static_cast<std::uint64_t>(AttributeType::Tensor) || tensors != 1) {
    return std::nullopt;
  }
  return SendableConstant{*output, *tensor};
}

}  // namespace

namespace detail {

std::optional<UndecodedCut> cut_undecoded_values(std::span<const std::uint8_t> bytes, const ValueDrop& drop,
                                                 bool constants_as_initializers) {
  try {
    std::optional<DeferredModel::Span> graph;
    int graph_fields = 0;
    // What decides whether Constant nodes may cross as initializers, read as the library reads
    // it: the last ir_version, and the version of the last import of the default domain.
    std::uint64_t ir_version = 0;
    std::optional<std::uint64_t> default_opset;
    Cursor top(bytes);
    while (top.remaining() > 0) {
      const std::uint8_t* key = top.pos;
      auto [number, wt] = proto::decode_key(top);
      if (number == 1 && wt == WireType::Varint) {
        ir_version = proto::decode_varint(top);
        continue;
      }
      if (wt != WireType::LengthDelimited) {
        proto::skip_field(wt, number, top, proto::kRecursionLimit);
        continue;
      }
      const std::size_t n = proto::decode_length(top);
      const DeferredModel::Span s{key, top.pos, top.pos + n};
      top.pos += n;
      if (number == 7 && ++graph_fields == 1) graph = s;
      if (number == 8 && constants_as_initializers) {
        std::optional<DeferredModel::Span> domain = last_field(s, 1);
        if (domain && domain->value != domain->end) continue;
        std::uint64_t version = 0;
        Cursor c(std::span<const std::uint8_t>(s.value, s.end));
        while (c.remaining() > 0) {
          auto [k, kwt] = proto::decode_key(c);
          if (k == 2 && kwt == WireType::Varint) version = proto::decode_varint(c);
          else proto::skip_field(kwt, k, c, proto::kRecursionLimit);
        }
        default_opset = version;
      }
    }
    if (graph_fields != 1) return std::nullopt;
    // The library narrows both numbers to int.
    const bool send_constants = constants_as_initializers && static_cast<int>(ir_version) >= 4 && default_opset &&
                                static_cast<int>(*default_opset) >= 1;
    UndecodedCut cut;
    std::vector<CutPath> paths;
    std::vector<SentInitializer> appended;
    std::size_t node = 0, initializer = 0;
    auto droppable = [&](const WalkedTensor& w) {
      return w.raw && drop(w.data_type, w.rank, static_cast<std::uint64_t>(w.raw->end - w.raw->value));
    };
    each_field(graph->value, graph->end, [&](std::uint32_t number, const DeferredModel::Span& f) {
      if (number == 5) {
        const WalkedTensor w = walk_tensor(f);
        if (droppable(w)) {
          cut.initializers.push_back(initializer);
          paths.push_back({f, *w.raw});
        }
        ++initializer;
        return;
      }
      if (number != 1) return;
      const std::size_t n = node++;
      if (!spells(last_field(f, 4), "Constant")) return;
      if (send_constants) {
        if (std::optional<SendableConstant> c = sendable_constant(f)) {
          const WalkedTensor w = walk_tensor(c->tensor);
          const bool value_cut = droppable(w);
          appended.push_back({c->tensor, value_cut ? w.raw : std::nullopt, c->output});
          cut.constants.push_back({n, value_cut});
          paths.push_back({f});
          return;
        }
      }
      std::size_t attribute = 0;
      each_field(f.value, f.end, [&](std::uint32_t k, const DeferredModel::Span& af) {
        if (k != 5) return;
        const std::size_t at = attribute++;
        if (!spells(last_field(af, 1), "value")) return;
        std::optional<DeferredModel::Span> tf = only_field(af, 5);
        if (!tf) return;
        const WalkedTensor w = walk_tensor(*tf);
        if (!droppable(w)) return;
        cut.node_values.emplace_back(n, at);
        paths.push_back({f, af, *tf, *w.raw});
      });
    });
    if (!paths.empty()) cut.bytes = cut_paths(bytes, *graph, std::move(paths), appended);
    return cut;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace detail

DeferredModel DeferredModel::decode(std::span<const std::uint8_t> bytes, std::size_t defer_above,
                                    const std::function<void(std::span<const std::uint8_t>)>& node_value_copied) {
  DeferredModel out;
  out.bytes = bytes;
  ModelReader reader{out, defer_above, &node_value_copied};
  Cursor c(bytes);
  while (c.remaining() > 0) {
    reader.key = c.pos;
    auto [number, wt] = proto::decode_key(c);
    reader.field(number, wt, c, proto::kRecursionLimit);
  }
  // A graph given in several pieces is merged; cutting is only done on a single one.
  if (reader.graph_fields != 1) out.graph_field = {};
  else locate_node_values(out, defer_above);
  return out;
}

std::optional<Bytes> DeferredModel::without_values(const std::vector<bool>& drop,
                                                  const std::vector<bool>& drop_node_values) const {
  if (!graph_field.key) return std::nullopt;
  std::vector<CutPath> paths;
  for (std::size_t k = 0; k < pending.size(); ++k) {
    if (drop[k]) paths.push_back({pending[k].tensor, pending[k].raw_field});
  }
  for (std::size_t k = 0; k < node_values.size() && k < drop_node_values.size(); ++k) {
    if (!drop_node_values[k]) continue;
    const NodeValue& v = node_values[k];
    paths.push_back({v.node_field, v.attribute_field, v.tensor_field, v.raw_field});
  }
  return cut_paths(bytes, graph_field, std::move(paths));
}

void DeferredModel::fill(const std::function<void(std::span<const std::uint8_t>)>& copied) {
  for (const PendingValue& p : pending) {
    model.graph->initializer.at(p.initializer).raw_data.assign(p.raw_data.begin(), p.raw_data.end());
    if (copied) copied(p.raw_data);
  }
  pending.clear();
}

ModelProto decode_giving_back(npu_utils::FileBytes& file) {
  // Each value given back as soon as it is copied, a Constant node's as its node is read, an
  // initializer's as it is filled in: what is given back and what the model has taken stay about
  // one weight apart.
  const auto give_back = [&](std::span<const std::uint8_t> value) { file.give_back(value); };
  DeferredModel deferred = DeferredModel::decode(file.bytes(), 1024, give_back);
  deferred.fill([&](std::span<const std::uint8_t> value) { file.give_back(value); });
  return std::move(deferred.model);
}

namespace {

// f(field, value) for every field of `m` in the order the codec writes them (ascending numbers).
template <class M, class F>
void in_wire_order(const M& m, F&& f) {
  static constexpr auto fields = M::record_fields();
  static constexpr auto order = proto::detail::proto_order<M>();
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    (f(npu_utils::field_at<order[K]>(fields), npu_utils::field_at<order[K]>(fields).get(m)), ...);
  }(std::make_index_sequence<order.size()>{});
}

// The model's encoding, walked in the codec's order: `out` null counts its bytes, else they are
// written there (exactly as many as counted). Each initializer with a value apart (by position in
// `apart`, empty for none) takes its raw_data from there; with `release_from`, each initializer's
// own raw_data (of those marked in `releasing`, or every one without it) is freed once written,
// and with `release_nodes_from` the raw data of the tensor attributes of the main graph's nodes
// marked in `releasing_nodes` (by position) too.
// Raw data (of the initializers and of the main graph's nodes' tensor attributes) goes to `out`
// directly (or is appended to `grow`, whose pages are then written only as the encoding reaches
// them), every other field through one small encoding at a time.
std::uint64_t walk_encoding(const ModelProto& model, std::span<const std::span<const std::uint8_t>> apart,
                            std::uint8_t* out, std::uint64_t capacity, TensorProto* release_from = nullptr,
                            const std::vector<bool>* releasing = nullptr, Bytes* grow = nullptr,
                            NodeProto* release_nodes_from = nullptr, const std::vector<bool>* releasing_nodes = nullptr) {
  std::uint64_t at = 0;
  std::uint64_t released = 0;  // bytes of raw data freed and not yet given back
  Bytes piece;
  const bool counting = out == nullptr && grow == nullptr;
  const auto put = [&](std::span<const std::uint8_t> b) {
    if (grow) grow->insert(grow->end(), b.begin(), b.end());
    if (out) {
      if (b.size() > capacity - at) throw npu::Panic("encode_with_values: the encoding is longer than its buffer");
      if (!b.empty()) std::memcpy(out + at, b.data(), b.size());
    }
    at = proto::add_len(at, b.size());
  };
  const auto field = [&](std::uint32_t number, const auto& v, const npu_utils::FieldOpts& o) {
    if (counting) {
      at = proto::add_len(at, proto::value_field_len(number, v, o));
      return;
    }
    piece.clear();
    proto::encode_value_field(number, v, piece, o);
    put(piece);
  };
  const auto head = [&](std::uint32_t number, std::uint64_t length) {
    piece.clear();
    proto::encode_key(number, WireType::LengthDelimited, piece);
    proto::encode_varint(length, piece);
    put(piece);
  };
  const auto raw_len = [](std::span<const std::uint8_t> raw) {
    return raw.empty() ? 0 : proto::add_len(proto::key_len(9) + proto::varint_len(raw.size()), raw.size());
  };
  // A tensor's bytes but its raw_data, and its raw data.
  const auto tensor_len = [&](const TensorProto& t, std::span<const std::uint8_t> raw) {
    std::uint64_t n = 0;
    in_wire_order(t, [&](const auto& fd, const auto& v) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, Bytes>) {
        if (&v == &t.raw_data) return;
      }
      n = proto::add_len(n, proto::value_field_len(fd.number, v, fd.opts));
    });
    return proto::add_len(n, raw_len(raw));
  };
  // Weights freed into the heap stay resident beside the encoding that grows: given back every
  // 16 MiB, the peak is about one copy of them, not two.
  const auto release = [&](Bytes& raw) {
    released += raw.capacity();
    Bytes().swap(raw);
    if (released >= (std::uint64_t{16} << 20)) {
      npu_utils::give_back_freed_heap(released, true);
      released = 0;
    }
  };
  const GraphProto* graph = model.graph ? &*model.graph : nullptr;
  const auto raw_of = [&](std::size_t i) {
    const TensorProto& t = graph->initializer[i];
    if (i < apart.size() && !apart[i].empty()) return apart[i];
    return std::span<const std::uint8_t>(t.raw_data);
  };
  const auto tensor = [&](std::uint32_t number, std::size_t i) {
    const TensorProto& t = graph->initializer[i];
    const std::span<const std::uint8_t> raw = raw_of(i);
    const std::uint64_t n = tensor_len(t, raw);
    if (counting) {
      at = proto::add_len(at, proto::add_len(proto::key_len(number) + proto::varint_len(n), n));
      return;
    }
    head(number, n);
    in_wire_order(t, [&](const auto& fd, const auto& v) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, Bytes>) {
        if (&v == &t.raw_data) {
          if (raw.empty()) return;
          head(fd.number, raw.size());
          put(raw);
          if (release_from && (releasing == nullptr || (i < releasing->size() && (*releasing)[i]))) {
            release(release_from[i].raw_data);
          }
          return;
        }
      }
      field(fd.number, v, fd.opts);
    });
  };
  // A node whose attributes hold tensors of raw bytes (a Constant's weight) is written as the
  // initializers are: its raw data straight to the output, every other field as a small piece, so
  // that no piece holds a weight beside the output.
  // `releasing_node` is the same node, whose raw values go once written, or null.
  const auto node = [&](std::uint32_t number, const NodeProto& n, NodeProto* releasing_node,
                        const npu_utils::FieldOpts& opts) {
    const bool holds_raw = std::any_of(n.attribute.begin(), n.attribute.end(),
                                       [](const AttributeProto& a) { return a.t && !a.t->raw_data.empty(); });
    if (!holds_raw) return field(number, n, opts);
    head(number, proto::encoded_len(n));
    in_wire_order(n, [&](const auto& nd, const auto& nv) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(nv)>, std::vector<AttributeProto>>) {
        for (std::size_t j = 0; j < nv.size(); ++j) {
          const AttributeProto& a = nv[j];
          if (!a.t || a.t->raw_data.empty()) {
            field(nd.number, a, nd.opts);
            continue;
          }
          head(nd.number, proto::encoded_len(a));
          in_wire_order(a, [&](const auto& ad, const auto& av) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(av)>, std::optional<TensorProto>>) {
              if (&av == &a.t) {
                const TensorProto& t = *a.t;
                head(ad.number, proto::encoded_len(t));
                in_wire_order(t, [&](const auto& td, const auto& tv) {
                  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(tv)>, Bytes>) {
                    if (&tv == &t.raw_data) {
                      head(td.number, tv.size());
                      put(tv);
                      if (releasing_node) release(releasing_node->attribute[j].t->raw_data);
                      return;
                    }
                  }
                  field(td.number, tv, td.opts);
                });
                return;
              }
            }
            field(ad.number, av, ad.opts);
          });
        }
        return;
      }
      field(nd.number, nv, nd.opts);
    });
  };
  in_wire_order(model, [&](const auto& fd, const auto& v) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::optional<GraphProto>>) {
      if (!v) return;
      const GraphProto& g = *v;
      std::uint64_t graph_len = 0;
      in_wire_order(g, [&](const auto& gd, const auto& gv) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(gv)>, std::vector<TensorProto>>) {
          if (&gv == &g.initializer) {
            for (std::size_t i = 0; i < gv.size(); ++i) {
              const std::uint64_t n = tensor_len(gv[i], raw_of(i));
              graph_len = proto::add_len(graph_len, proto::add_len(proto::key_len(gd.number) + proto::varint_len(n), n));
            }
            return;
          }
        }
        graph_len = proto::add_len(graph_len, proto::value_field_len(gd.number, gv, gd.opts));
      });
      if (counting) {
        at = proto::add_len(at, proto::add_len(proto::key_len(fd.number) + proto::varint_len(graph_len), graph_len));
        return;
      }
      head(fd.number, graph_len);
      in_wire_order(g, [&](const auto& gd, const auto& gv) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(gv)>, std::vector<TensorProto>>) {
          if (&gv == &g.initializer) {
            for (std::size_t i = 0; i < gv.size(); ++i) tensor(gd.number, i);
            return;
          }
        }
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(gv)>, std::vector<NodeProto>>) {
          if (&gv == &g.node) {
            for (std::size_t k = 0; k < gv.size(); ++k) {
              const bool releasing_node = release_nodes_from && k < releasing_nodes->size() && (*releasing_nodes)[k];
              node(gd.number, gv[k], releasing_node ? &release_nodes_from[k] : nullptr, gd.opts);
            }
            return;
          }
        }
        field(gd.number, gv, gd.opts);
      });
    } else {
      field(fd.number, v, fd.opts);
    }
  });
  npu_utils::give_back_freed_heap(released, true);  // ONNX Runtime's copies of them come next
  return at;
}

// Each initializer's value apart by position; a value of no initializer, or of one that holds its
// own, is a broken invariant.
std::vector<std::span<const std::uint8_t>> values_by_position(const ModelProto& model,
                                                              std::span<const DeferredModel::PendingValue> values) {
  std::vector<std::span<const std::uint8_t>> apart(model.graph ? model.graph->initializer.size() : 0);
  for (const DeferredModel::PendingValue& v : values) {
    if (v.initializer >= apart.size() || !model.graph->initializer[v.initializer].raw_data.empty()) {
      throw npu::Panic("encode_with_values: a value apart of no initializer, or of one that holds its own");
    }
    apart[v.initializer] = v.raw_data;
  }
  return apart;
}

}  // namespace

std::uint64_t values_encoded_len(const ModelProto& model, std::span<const DeferredModel::PendingValue> values) {
  return walk_encoding(model, values_by_position(model, values), nullptr, 0);
}

void encode_with_values(const ModelProto& model, std::span<const DeferredModel::PendingValue> values,
                        std::span<std::uint8_t> out) {
  if (walk_encoding(model, values_by_position(model, values), out.data(), out.size()) != out.size()) {
    throw npu::Panic("encode_with_values: the encoding is shorter than its buffer");
  }
}

void encode_releasing_values(ModelProto& model, std::span<std::uint8_t> out) {
  TensorProto* release = model.graph ? model.graph->initializer.data() : nullptr;
  if (walk_encoding(model, {}, out.data(), out.size(), release) != out.size()) {
    throw npu::Panic("encode_releasing_values: the encoding is shorter than its buffer");
  }
}

Bytes encode_releasing_values(ModelProto& model, const std::vector<bool>& releasing,
                              const std::vector<bool>& releasing_nodes) {
  Bytes out;
  out.reserve(walk_encoding(model, {}, nullptr, 0));
  TensorProto* release = model.graph ? model.graph->initializer.data() : nullptr;
  NodeProto* release_nodes = model.graph && !releasing_nodes.empty() ? model.graph->node.data() : nullptr;
  walk_encoding(model, {}, nullptr, 0, release, &releasing, &out, release_nodes, &releasing_nodes);
  return out;
}

}  // namespace npu_onnx
