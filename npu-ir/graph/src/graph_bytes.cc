// The graph's byte form: the protobuf message npu_ir.dfg.Graph and its checked reading.
#include <string>

#include "npu_ir/graph.h"
#include "npu_ir/graph_proxy.h"
#include "npu_ir/graph_verify.h"
#include "npu_ir/operator_proxy.h"
#include "npu_ir_common/tensor_proto.h"
#include "npu_utils/proto.h"
#include "npu_utils/proxy_error.h"
#include "stored_forms.h"

namespace npu_ir {

namespace {

namespace proto = npu_utils::proto;
using npu_utils::ProxyError;
using proxy::dfg::kGraphPath;

}  // namespace

namespace stored {

// Tensor indexes are wider in memory than the message's 32-bit fields, so an index that does not
// fit, such as 4294967296, throws with the list's name instead of wrapping to 0 and naming another
// tensor.
std::vector<uint32_t> narrow(const std::vector<TensorIndex>& list, std::string_view name) {
  std::vector<uint32_t> out;
  out.reserve(list.size());
  for (const TensorIndex& t : list) out.push_back(npu_utils::narrow_or_throw<uint32_t>(t.value, name));
  return out;
}

std::vector<TensorIndex> widen(const std::vector<uint32_t>& list) { return {list.begin(), list.end()}; }

// An empty list becomes zero bytes without calling the group encoder; operators_of_group turns
// zero bytes back into an empty list, so the two must keep this convention together.
std::vector<uint8_t> operator_group_bytes(const std::vector<Operator>& operators) {
  if (operators.empty()) return {};
  return proxy::operator_::operator_group_to_bytes(operators);
}

std::vector<Operator> operators_of_group(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  return proxy::operator_::operator_group_from_bytes(bytes);
}

// Throws at the first index missing from the tensor map, naming its place: a bad operand of the
// third operator is reported as operator#2. Scratchpads count as references too, not just inputs
// and outputs.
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

}  // namespace stored

void Graph::verify() const { verify_graph(*this); }

// Consumes the graph: its contents move into a local first, so the caller's object is given up
// even if a later field throws.
proxy::dfg::Graph Graph::to_proxy() && {
  // The indexes and the Graphviz handle do not travel; they go with the consumed graph.
  Graph g = std::move(*this);
  proxy::dfg::Graph m;
  m.tensors = stored::field("tensors", [&] { return npu_ir_common::tensor_map_to_bytes(std::move(g.tensors_)); });
  m.inputs = stored::narrow(g.inputs_, "inputs");
  m.outputs = stored::narrow(g.outputs_, "outputs");
  m.operators = stored::field("operators", [&] { return proxy::OperatorGroupBytes{stored::operator_group_bytes(g.operators_)}; });
  return m;
}

// Works on a copy because to_proxy consumes its graph and this method is const; the cost is a full
// Graph copy for each call.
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

Graph Graph::try_from_proxy(proxy::dfg::Graph&& m) {
  TensorMap tensors = stored::field("tensors", [&] { return npu_ir_common::tensor_map_from_bytes(m.tensors); });
  std::vector<Operator> operators;
  // An absent operators field reads as a graph without operators, not as an error.
  if (m.operators) {
    operators = stored::field("operators", [&] { return stored::operators_of_group(m.operators->raw); });
  }
  return Graph(std::move(tensors), stored::widen(m.inputs), stored::widen(m.outputs), std::move(operators));
}

// Decoding errors are rethrown as ProxyError, and field conversion errors also gain the graph's
// path. The whole-graph check runs last, outside both try blocks, so its errors reach the caller
// unchanged.
Graph Graph::from_bytes(std::span<const uint8_t> bytes) {
  proxy::dfg::Graph m;
  try {
    m = proto::decode<proxy::dfg::Graph>(bytes);
  } catch (const proto::DecodeError& e) {
    throw ProxyError(e);
  }
  Graph g;
  try {
    g = try_from_proxy(std::move(m));
  } catch (const ProxyError& e) {
    throw ProxyError::try_from_error(kGraphPath, e);
  }
  stored::check_read_graph(g);
  return g;
}

namespace stored {

void check_read_graph(const Graph& g) {
  // References go first, so a dangling index is reported by where it occurs before verify walks
  // the graph.
  check_references(g.tensors(), g.inputs(), g.outputs(), g.operators());
  // A graph from outside is checked as a whole before anyone uses it.
  g.verify();
}

}  // namespace stored

}  // namespace npu_ir
