// The split of a calibration's node outputs into groups within a memory budget, and each group's model.
#include "npu_quantizer/calibration_groups.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "npu_utils/checked.h"

namespace npu_quantizer {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Every tensor name the nodes of `graph` read, at any depth of the graphs they hold.
void subgraph_reads(const npu_onnx::GraphProto& graph, std::vector<std::string>& out) {
  for (const npu_onnx::NodeProto& n : graph.node) {
    for (const std::string& in : n.input) out.push_back(in);
    for (const npu_onnx::AttributeProto& a : n.attribute) {
      if (a.g) subgraph_reads(*a.g, out);
      for (const npu_onnx::GraphProto& g : a.graphs) subgraph_reads(g, out);
    }
  }
}

bool holds_graph(const npu_onnx::NodeProto& n) {
  return std::any_of(n.attribute.begin(), n.attribute.end(),
                     [](const npu_onnx::AttributeProto& a) { return a.g || !a.graphs.empty(); });
}

// What the split knows of a graph: who makes and who reads each tensor.
struct Facts {
  std::unordered_set<std::string> initializers, model_inputs;
  std::unordered_map<std::string, std::size_t> producer;   // node output -> node
  std::unordered_map<std::string, std::size_t> last_read;  // node output -> the last node reading it
  std::vector<std::vector<std::string>> reads;             // per node: the outer tensors it reads, once each
  std::unordered_set<std::string> constant;                // node outputs that depend on no sample
  bool in_order = true;                                    // every tensor made before it is read
};

Facts facts_of(const npu_onnx::GraphProto& graph) {
  Facts f;
  for (const auto& init : graph.initializer) f.initializers.insert(init.name);
  for (const auto& init : graph.sparse_initializer) {
    if (init.values) f.initializers.insert(init.values->name);
  }
  for (const auto& in : graph.input) {
    if (!f.initializers.count(in.name)) f.model_inputs.insert(in.name);
  }
  for (std::size_t k = 0; k < graph.node.size(); ++k) {
    for (const std::string& out : graph.node[k].output) {
      if (!out.empty()) f.producer.emplace(out, k);
    }
  }
  f.reads.resize(graph.node.size());
  for (std::size_t k = 0; k < graph.node.size(); ++k) {
    const npu_onnx::NodeProto& n = graph.node[k];
    std::vector<std::string> names(n.input.begin(), n.input.end());
    for (const npu_onnx::AttributeProto& a : n.attribute) {
      if (a.g) subgraph_reads(*a.g, names);
      for (const npu_onnx::GraphProto& g : a.graphs) subgraph_reads(g, names);
    }
    std::unordered_set<std::string> seen;
    bool constant = !holds_graph(n) && !n.op_type.starts_with("Random") && n.op_type != "Multinomial" &&
                    n.op_type != "Bernoulli";
    for (std::string& name : names) {
      if (name.empty() || !seen.insert(name).second) continue;
      const auto made = f.producer.find(name);
      if (made == f.producer.end()) {
        // A model input or an initializer; names a subgraph defines for itself are none of these.
        if (f.model_inputs.count(name)) constant = false;
        if (f.model_inputs.count(name) || f.initializers.count(name)) f.reads[k].push_back(std::move(name));
        continue;
      }
      if (made->second > k) f.in_order = false;
      if (made->second >= k) continue;  // read before it is made, or a subgraph's own name
      if (!f.constant.count(name)) constant = false;
      f.last_read[name] = std::max(f.last_read[name], k);
      f.reads[k].push_back(std::move(name));
    }
    if (constant) {
      for (const std::string& out : n.output) {
        if (!out.empty()) f.constant.insert(out);
      }
    }
  }
  return f;
}

}  // namespace

std::vector<CalibrationGroup> split_into_groups(
    const npu_onnx::GraphProto& graph, const std::function<std::optional<std::uint64_t>(const std::string&)>& bytes_of,
    std::uint64_t budget) {
  const std::size_t n = graph.node.size();
  const Facts f = facts_of(graph);
  std::vector<CalibrationGroup> groups;
  if (n == 0 || !f.in_order) {
    CalibrationGroup all;
    all.end = n;
    groups.push_back(std::move(all));
    return groups;
  }
  const auto cost = [&](const std::string& name) { return bytes_of(name).value_or(budget); };
  const auto outputs_cost = [&](std::size_t k) {
    std::uint64_t sum = 0;
    for (const std::string& out : graph.node[k].output) {
      if (!out.empty()) sum = npu_utils::saturating_add(sum, cost(out));
    }
    return sum;
  };
  // The sample-dependent outputs of nodes before `begin` that a node from `begin` on reads.
  const auto held_across = [&](std::size_t begin) {
    std::vector<std::string> held;
    for (std::size_t k = 0; k < begin; ++k) {
      for (const std::string& out : graph.node[k].output) {
        const auto last = f.last_read.find(out);
        if (!out.empty() && !f.constant.count(out) && last != f.last_read.end() && last->second >= begin) {
          held.push_back(out);
        }
      }
    }
    return held;
  };
  for (std::size_t begin = 0; begin < n;) {
    CalibrationGroup g;
    g.begin = begin;
    const std::vector<std::string> across = held_across(begin);
    for (const std::string& t : across) g.bytes = npu_utils::saturating_add(g.bytes, cost(t));
    if (begin == 0) {
      // Graph outputs no node makes (initializers ONNX Runtime folded, inputs): the first group's.
      for (const auto& out : graph.output) {
        if (!f.producer.count(out.name)) g.bytes = npu_utils::saturating_add(g.bytes, cost(out.name));
      }
    }
    std::vector<bool> repeated(n, false);
    std::size_t end = begin;
    for (; end < n; ++end) {
      // The constant nodes before the group this node needs that the group does not compute yet.
      std::vector<std::size_t> needed, stack;
      for (const std::string& name : f.reads[end]) {
        const auto made = f.producer.find(name);
        if (made != f.producer.end() && made->second < begin && f.constant.count(name)) stack.push_back(made->second);
      }
      std::vector<bool> taken = repeated;
      while (!stack.empty()) {
        const std::size_t k = stack.back();
        stack.pop_back();
        if (taken[k]) continue;
        taken[k] = true;
        needed.push_back(k);
        for (const std::string& name : f.reads[k]) {
          const auto made = f.producer.find(name);
          if (made != f.producer.end()) stack.push_back(made->second);
        }
      }
      std::uint64_t add = outputs_cost(end);
      for (std::size_t k : needed) add = npu_utils::saturating_add(add, outputs_cost(k));
      if (end > begin && npu_utils::saturating_add(g.bytes, add) > budget) break;
      g.bytes = npu_utils::saturating_add(g.bytes, add);
      repeated = std::move(taken);
    }
    g.end = end;
    for (std::size_t k = 0; k < begin; ++k) {
      if (repeated[k]) g.repeated.push_back(k);
    }
    for (const std::string& t : across) {
      const std::size_t last = f.last_read.at(t);
      bool read = false;
      for (std::size_t k = begin; k < end && !read; ++k) {
        read = std::find(f.reads[k].begin(), f.reads[k].end(), t) != f.reads[k].end();
      }
      if (read) g.held.push_back(t);
      if (last < end) g.drop_after.push_back(t);
    }
    for (std::size_t k = begin; k < end; ++k) {
      for (const std::string& out : graph.node[k].output) {
        const auto last = f.last_read.find(out);
        if (!out.empty() && !f.constant.count(out) && last != f.last_read.end() && last->second >= end) {
          g.kept.push_back(out);
        }
      }
    }
    groups.push_back(std::move(g));
    begin = end;
  }
  return groups;
}

npu_onnx::ModelProto group_model(const npu_onnx::ModelProto& model, const CalibrationGroup& group) {
  const npu_onnx::GraphProto& graph = *model.graph;
  npu_onnx::ModelProto out = model;
  out.graph.reset();
  npu_onnx::GraphProto g;
  g.name = graph.name;
  std::unordered_map<std::string, const npu_onnx::ValueInfoProto*> described;
  std::unordered_set<std::string> exposed(group.kept.begin(), group.kept.end());
  for (const auto& info : graph.value_info) described.insert_or_assign(info.name, &info);
  for (const auto& info : graph.output) {
    described.insert_or_assign(info.name, &info);
    exposed.insert(info.name);
  }
  const auto description = [&](const std::string& name) {
    const auto it = described.find(name);
    return it == described.end() ? npu_onnx::ValueInfoProto{name, std::nullopt, ""} : *it->second;
  };
  std::vector<std::size_t> nodes = group.repeated;
  for (std::size_t k = group.begin; k < group.end; ++k) nodes.push_back(k);
  std::unordered_set<std::string> read;
  for (std::size_t k : nodes) {
    const npu_onnx::NodeProto& n = graph.node[k];
    std::vector<std::string> names(n.input.begin(), n.input.end());
    for (const npu_onnx::AttributeProto& a : n.attribute) {
      if (a.g) subgraph_reads(*a.g, names);
      for (const npu_onnx::GraphProto& sub : a.graphs) subgraph_reads(sub, names);
    }
    read.insert(names.begin(), names.end());
    g.node.push_back(n);
    for (const std::string& o : n.output) {
      if (o.empty()) continue;
      if (k >= group.begin && exposed.count(o)) {
        g.output.push_back(description(o));
      } else if (const auto it = described.find(o); it != described.end()) {
        g.value_info.push_back(*it->second);
      }
    }
  }
  if (group.begin == 0) {
    // Graph outputs no node makes (initializers, inputs) are the first group's too.
    std::unordered_set<std::string> made;
    for (const npu_onnx::NodeProto& n : graph.node) made.insert(n.output.begin(), n.output.end());
    for (const auto& info : graph.output) {
      if (made.count(info.name)) continue;
      read.insert(info.name);
      g.output.push_back(info);
    }
  }
  for (const auto& in : graph.input) {
    if (read.count(in.name)) g.input.push_back(in);
  }
  for (const std::string& name : group.held) g.input.push_back(description(name));
  for (const auto& init : graph.initializer) {
    if (read.count(init.name)) g.initializer.push_back(init);
  }
  for (const auto& init : graph.sparse_initializer) {
    if (init.values && read.count(init.values->name)) g.sparse_initializer.push_back(init);
  }
  out.graph = std::move(g);
  return out;
}

}  // namespace npu_quantizer
