/*
 * Links nodes by tensor name: each reader waits on the node that writes its input, and a Kahn sort
 * releases it once those counts reach zero.
 */
#include "node_order.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "npu_utils/topological_order.h"

namespace npu_onnx {

std::vector<std::size_t> sorted_nodes(const GraphProto& g) {
  std::unordered_map<std::string_view, std::size_t> producer;
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    for (const std::string& o : g.node[i].output) {
      // An empty name stands for an omitted optional tensor, so it must not tie unrelated nodes
      // together.
      if (!o.empty()) producer.emplace(o, i);
    }
  }
  std::vector<std::vector<std::size_t>> readers(g.node.size());
  std::vector<std::size_t> waiting(g.node.size(), 0);
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    for (const std::string& in : g.node[i].input) {
      if (const auto p = producer.find(in); p != producer.end()) {
        readers[p->second].push_back(i);
        // Reading one tensor twice adds two waits and two readers entries, so both cancel out.
        ++waiting[i];
      }
    }
  }
  return npu_utils::kahn_order(
      std::move(waiting), [&](std::size_t n, const auto& ready) {
        for (std::size_t r : readers[n]) ready(r);
      },
      npu_utils::FirstReadyFirst{});
}

}  // namespace npu_onnx
