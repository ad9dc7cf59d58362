// Payload codecs of the lowered and clustered graphs.
#include "npu_ir/stored_levels.h"

#include "npu_ir/graph_proxy.h"
#include "npu_ir_common/tensor_proto.h"
#include "npu_utils/proto.h"
#include "npu_utils/proxy_error.h"
#include "stored_forms.h"

namespace npu_ir {

namespace {

namespace proto = npu_utils::proto;
using npu_utils::ProxyError;

// Decodes a message; a decode error becomes ProxyError's decode kind.
template <class M>
M decode_message(std::span<const uint8_t> bytes) {
  try {
    return proto::decode<M>(bytes);
  } catch (const proto::DecodeError& e) {
    // The readers decode before they enter named(), so malformed bytes are reported without a type
    // path or field name.
    throw ProxyError(e);
  }
}

// Runs a whole-record conversion; its failure is wrapped once more naming the type.
template <class F>
auto named(std::string_view path, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ProxyError& e) {
    // Errors nest from the outside in: type path, then field name, then cause. A plain npu::Error
    // gets this wrapping only if stored::field has already turned it into a ProxyError.
    throw ProxyError::try_from_error(path, e);
  }
}

}  // namespace

std::vector<uint8_t> LoweredGraph::to_bytes() const {
  proxy::ldfg::LoweredGraph m = named(proxy::ldfg::kLoweredGraphPath, [&] {
    proxy::ldfg::LoweredGraph out;
    // This method is const, so the conversion works on a copy and the stored graph stays as it
    // was.
    out.graph = stored::field("graph", [&] { return Graph(graph).to_proxy(); });
    return out;
  });
  proto::Bytes bytes;
  proto::encode(m, bytes);
  return bytes;
}

LoweredGraph LoweredGraph::from_bytes(std::span<const uint8_t> bytes) {
  auto m = decode_message<proxy::ldfg::LoweredGraph>(bytes);
  LoweredGraph out(named(proxy::ldfg::kLoweredGraphPath, [&] {
    // An absent graph field is read as an empty graph, not as an error.
    if (!m.graph) return Graph();
    return stored::field("graph", [&] { return Graph::try_from_proxy(std::move(*m.graph)); });
  }));
  // Runs after the conversion and outside named(), so a bad tensor reference or a failed graph
  // check is reported in its own words, without the type path.
  stored::check_read_graph(out.graph);
  return out;
}

std::vector<uint8_t> ClusteredGraph::to_bytes() const {
  proxy::cdfg::ClusteredGraph m = named(proxy::cdfg::kClusteredGraphPath, [&] {
    proxy::cdfg::ClusteredGraph out;
    out.tensors = stored::field("tensors", [&] { return npu_ir_common::tensor_map_to_bytes(TensorMap(tensors)); });
    // narrow() names the field in its own errors, so it is not wrapped in stored::field, which
    // would name it twice.
    out.inputs = stored::narrow(inputs, "inputs");
    out.outputs = stored::narrow(outputs, "outputs");
    out.subgraphs = stored::field("subgraphs", [&] {
      std::vector<proxy::OperatorGroupBytes> groups;
      for (const SubGraph& cluster : subgraphs) {
        // Dropping a cluster's own body would change the graph on the way through a file.
        if (!cluster.tensors.empty() || !cluster.inputs.empty() || !cluster.outputs.empty()) {
          // stored::field turns this into a conversion error named "subgraphs", and named() then
          // adds the type path.
          throw npu::Error("a cluster with tensors, inputs or outputs of its own has no stored form");
        }
        // A cluster without operators still adds a group, with empty bytes, so the number and
        // order of clusters survive: clusters of 2, 0 and 1 operators are stored as three groups
        // and read back as three.
        groups.push_back({stored::operator_group_bytes(cluster.operators.operators)});
      }
      return groups;
    });
    // The group is set even when there are no external operators; its bytes are then empty, and
    // the reader gets the same empty list as from an absent field.
    out.external_operators = stored::field(
        "external_operators", [&] { return proxy::OperatorGroupBytes{stored::operator_group_bytes(external_operators)}; });
    return out;
  });
  proto::Bytes bytes;
  proto::encode(m, bytes);
  return bytes;
}

ClusteredGraph ClusteredGraph::from_bytes(std::span<const uint8_t> bytes) {
  auto m = decode_message<proxy::cdfg::ClusteredGraph>(bytes);
  ClusteredGraph out = named(proxy::cdfg::kClusteredGraphPath, [&] {
    ClusteredGraph g;
    g.tensors = stored::field("tensors", [&] { return npu_ir_common::tensor_map_from_bytes(m.tensors); });
    // Widening from 32 bits has no failing case, so unlike narrow() it takes no field name.
    g.inputs = stored::widen(m.inputs);
    g.outputs = stored::widen(m.outputs);
    g.subgraphs = stored::field("subgraphs", [&] {
      std::vector<SubGraph> clusters;
      for (const proxy::OperatorGroupBytes& group : m.subgraphs) {
        SubGraph cluster;
        // Only the operator list is filled in. The cluster's own tensors, inputs and outputs stay
        // empty, which is the form to_bytes accepts, so a graph read here can be written again.
        cluster.operators.operators = stored::operators_of_group(group.raw);
        clusters.push_back(std::move(cluster));
      }
      return clusters;
    });
    if (m.external_operators) {
      g.external_operators =
          stored::field("external_operators", [&] { return stored::operators_of_group(m.external_operators->raw); });
    }
    return g;
  });
  // Clusters hold no tensors of their own, so their operators and the external ones are checked
  // together against the graph's one tensor map. The list is a copy; out keeps its operators.
  std::vector<Operator> all = out.external_operators;
  for (const SubGraph& cluster : out.subgraphs) {
    all.insert(all.end(), cluster.operators.operators.begin(), cluster.operators.operators.end());
  }
  stored::check_references(out.tensors, out.inputs, out.outputs, all);
  return out;
}

std::vector<uint8_t> GraphIr::to_bytes() const {
  proxy::gir::GraphIr m = named(proxy::gir::kGraphIrPath, [&] {
    proxy::gir::GraphIr out;
    out.tensors = stored::field("tensors", [&] { return npu_ir_common::tensor_map_to_bytes(TensorMap(tensors)); });
    out.inputs = stored::narrow(inputs, "inputs");
    out.outputs = stored::narrow(outputs, "outputs");
    out.streams = stored::field("streams", [&] {
      std::vector<proxy::OperatorGroupBytes> groups;
      // Position identifies a stream, so an empty one is written as an empty group instead of
      // being skipped, which would shift the streams after it.
      for (const std::vector<Operator>& stream : streams) groups.push_back({stored::operator_group_bytes(stream)});
      return groups;
    });
    out.external_operators = stored::field(
        "external_operators", [&] { return proxy::OperatorGroupBytes{stored::operator_group_bytes(external_operators)}; });
    // Carried in the message's own type, with no conversion that could fail and hence no field
    // wrapper.
    out.cluster_map = cluster_map;
    return out;
  });
  proto::Bytes bytes;
  proto::encode(m, bytes);
  return bytes;
}

GraphIr GraphIr::from_bytes(std::span<const uint8_t> bytes) {
  auto m = decode_message<proxy::gir::GraphIr>(bytes);
  GraphIr out = named(proxy::gir::kGraphIrPath, [&] {
    GraphIr g;
    g.tensors = stored::field("tensors", [&] { return npu_ir_common::tensor_map_from_bytes(m.tensors); });
    g.inputs = stored::widen(m.inputs);
    g.outputs = stored::widen(m.outputs);
    g.streams = stored::field("streams", [&] {
      std::vector<std::vector<Operator>> streams;
      // Groups are read in stored order, one stream each, so stream i of the message becomes
      // streams[i].
      for (const proxy::OperatorGroupBytes& group : m.streams) streams.push_back(stored::operators_of_group(group.raw));
      return streams;
    });
    if (m.external_operators) {
      g.external_operators =
          stored::field("external_operators", [&] { return stored::operators_of_group(m.external_operators->raw); });
    }
    // The decoded message is not used after this conversion, so the map can be moved out of it.
    g.cluster_map = std::move(m.cluster_map);
    return g;
  });
  // Gathers the operators of the external list and of each stream, so that one check covers the
  // indexes they name as well as the graph's inputs and outputs. It must follow the conversion,
  // which supplies the tensor map.
  std::vector<Operator> all = out.external_operators;
  for (const auto& stream : out.streams) all.insert(all.end(), stream.begin(), stream.end());
  stored::check_references(out.tensors, out.inputs, out.outputs, all);
  return out;
}

}  // namespace npu_ir

// The one instantiation of these messages' protobuf codec.
NPU_GRAPH_MESSAGES(NPU_PROTO_INSTANTIATE_CODEC)
