// The graph's byte form: the protobuf message npu_ir.dfg.Graph and its checked reading.
#include <mutex>
#include <string>

#include "npu_ir/graph.h"
#include "npu_ir/graph_proxy.h"
#include "npu_ir/graph_verify.h"
#include "npu_ir_common/tensor_proto.h"
#include "npu_utils/proto.h"
#include "npu_utils/proxy_error.h"

namespace npu_ir {

namespace {

namespace proto = npu_utils::proto;
using npu_utils::ProxyError;
using proxy::dfg::kGraphPath;

struct CodecSlot {
  std::mutex mutex;
  GraphMirrorCodecs codecs;
};

CodecSlot& codec_slot() {
  static CodecSlot slot;
  return slot;
}

GraphMirrorCodecs codecs() {
  CodecSlot& slot = codec_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.codecs;
}

// Runs a field conversion; any failure becomes TryFromError named after the field.
template <class F>
auto field(std::string_view name, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ProxyError& e) {
    throw ProxyError::try_from_error(name, e);
  } catch (const npu::Error& e) {
    throw ProxyError::try_from_error_boxed(std::string(name), npu::Error(e.what()));
  }
}

npu::Error operators_unavailable() {
  return npu::Error("the protobuf form of operators is not available");
}

std::vector<uint32_t> narrow(const std::vector<TensorIndex>& list, std::string_view name) {
  std::vector<uint32_t> out;
  out.reserve(list.size());
  for (const TensorIndex& t : list) out.push_back(npu_utils::narrow_or_throw<uint32_t>(t.value, name));
  return out;
}

// Every index the body names must be a tensor of the body: a hostile file gets an error here
// instead of a panic in the index build or a later pass.
void check_references(const TensorMap& tensors, const std::vector<TensorIndex>& inputs,
                      const std::vector<TensorIndex>& outputs, const std::vector<Operator>& operators) {
  auto check = [&](const TensorIndex& t, const std::string& where) {
    if (!tensors.contains(t)) {
      throw npu::Error(where + " names tensor " + t.to_string() + ", which the graph does not hold");
    }
  };
  for (const TensorIndex& t : inputs) check(t, "a graph input");
  for (const TensorIndex& t : outputs) check(t, "a graph output");
  for (size_t i = 0; i < operators.size(); ++i) {
    std::string where = "operator#" + std::to_string(i);
    for (const TensorIndex& t : operators[i].option.inputs()) check(t, where);
    for (const TensorIndex& t : operators[i].option.outputs()) check(t, where);
    for (const TensorIndex& t : operators[i].option.auxiliary_tensors()) check(t, where);
  }
}

}  // namespace

void Graph::verify() const { verify_graph(*this); }

void set_graph_mirror_codecs(GraphMirrorCodecs c) {
  CodecSlot& slot = codec_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.codecs = std::move(c);
}

proxy::dfg::Graph Graph::to_proxy() && {
  // The indexes and the Graphviz handle do not travel; they go with the consumed graph.
  Graph g = std::move(*this);
  proxy::dfg::Graph m;
  m.tensors = field("tensors", [&] { return npu_ir_common::tensor_map_to_bytes(std::move(g.tensors_)); });
  m.inputs = narrow(g.inputs_, "inputs");
  m.outputs = narrow(g.outputs_, "outputs");
  m.operators = field("operators", [&] {
    if (g.operators_.empty()) return proto::Bytes{};
    const GraphMirrorCodecs c = codecs();
    if (!c.operators_to_bytes) throw operators_unavailable();
    return c.operators_to_bytes(g.operators_);
  });
  return m;
}

std::vector<uint8_t> Graph::to_bytes() const {
  proxy::dfg::Graph m;
  try {
    m = Graph(*this).to_proxy();
  } catch (const ProxyError& e) {
    throw ProxyError::try_from_error(kGraphPath, e);
  }
  proto::Bytes out;
  proto::encode(m, out);
  return out;
}

Graph Graph::from_bytes(std::span<const uint8_t> bytes) {
  proxy::dfg::Graph m;
  try {
    m = proto::decode<proxy::dfg::Graph>(bytes);
  } catch (const proto::DecodeError& e) {
    throw ProxyError(e);
  }
  TensorMap tensors;
  std::vector<Operator> operators;
  try {
    tensors = field("tensors", [&] { return npu_ir_common::tensor_map_from_bytes(m.tensors); });
    if (m.operators && !m.operators->empty()) {
      operators = field("operators", [&] {
        const GraphMirrorCodecs c = codecs();
        if (!c.operators_from_bytes) throw operators_unavailable();
        return c.operators_from_bytes(*m.operators);
      });
    }
  } catch (const ProxyError& e) {
    throw ProxyError::try_from_error(kGraphPath, e);
  }
  std::vector<TensorIndex> inputs(m.inputs.begin(), m.inputs.end());
  std::vector<TensorIndex> outputs(m.outputs.begin(), m.outputs.end());
  check_references(tensors, inputs, outputs, operators);
  Graph g(std::move(tensors), std::move(inputs), std::move(outputs), std::move(operators));
  // A graph from outside is checked as a whole before anyone uses it.
  g.verify();
  return g;
}

}  // namespace npu_ir
