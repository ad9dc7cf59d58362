// The split of a calibration's node outputs into groups within a memory budget, and each group's model.
#include "npu_quantizer/calibration_groups.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "npu_onnx/graph_reads.h"
#include "npu_utils/checked.h"
#include "npu_utils/topological_order.h"

namespace npu_quantizer {
namespace {

// The names the node reads, its own inputs first, then what the graphs it holds read of the graphs
// around it (at any depth, their outputs included): a name a held graph defines itself is its own,
// and no read of an outer value of that name to hold for it. Repeats kept.
std::vector<std::string> node_reads(const npu_onnx::NodeProto& n) {
  std::vector<std::string> names(n.input.begin(), n.input.end());
  npu_onnx::detail::for_each_outer_read(n, [&names](const std::string& name) { names.push_back(name); });
  return names;
}

bool holds_graph(const npu_onnx::NodeProto& n) {
  return std::any_of(n.attribute.begin(), n.attribute.end(),
                     [](const npu_onnx::AttributeProto& a) { return a.g || !a.graphs.empty(); });
}

// What the split knows of a graph: who makes and who reads each tensor, and an order to run the
// nodes in.
struct Facts {
  std::unordered_set<std::string> initializers, model_inputs;
  std::unordered_map<std::string, std::size_t> producer;  // node output -> node
  std::vector<std::vector<std::string>> reads;            // per node: the outer tensors it reads, once each
  std::vector<std::size_t> order, place;                  // the nodes in running order, and each one's place
  std::unordered_map<std::string, std::size_t> last_read;  // node output -> the place of its last reader
  std::unordered_set<std::string> constant;                // node outputs that depend on no sample
};

// The nodes in an order that computes each tensor before it is read and, of the nodes ready, runs
// first those whose outputs no node reads (an output's own copy in the layout it is given in, as
// ONNX Runtime's optimized graph has them), then the first in graph order: a value read by such a
// node is not held on while the others run. Shorter than the graph when it has a cycle.
std::vector<std::size_t> running_order(const npu_onnx::GraphProto& graph, const Facts& f) {
  const std::size_t n = graph.node.size();
  std::vector<std::vector<std::size_t>> readers(n);
  std::vector<std::size_t> waiting(n, 0);
  std::vector<bool> read_by_some(n, false);
  for (std::size_t k = 0; k < n; ++k) {
    std::unordered_set<std::size_t> from;
    for (const std::string& name : f.reads[k]) {
      const auto made = f.producer.find(name);
      if (made != f.producer.end() && from.insert(made->second).second) {
        readers[made->second].push_back(k);
        read_by_some[made->second] = true;
        ++waiting[k];
      }
    }
  }
  return npu_utils::kahn_order(
      std::move(waiting), [&](std::size_t k, const auto& ready) {
        for (std::size_t r : readers[k]) ready(r);
      },
      // Sinks first.
      npu_utils::LeastKeyFirst([&read_by_some](std::size_t k) -> bool { return read_by_some[k]; }));
}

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
    std::vector<std::string> names = node_reads(n);
    std::unordered_set<std::string> seen;
    for (std::string& name : names) {
      if (name.empty() || !seen.insert(name).second) continue;
      const auto made = f.producer.find(name);
      // A model input, an initializer or another node's output; names a subgraph defines for
      // itself are none of these, and a subgraph may read its own node's outputs.
      const bool outer = made == f.producer.end() ? f.model_inputs.count(name) || f.initializers.count(name)
                                                  : made->second != k;
      if (outer) f.reads[k].push_back(std::move(name));
    }
  }
  f.order = running_order(graph, f);
  f.place.assign(graph.node.size(), 0);
  for (std::size_t p = 0; p < f.order.size(); ++p) f.place[f.order[p]] = p;
  for (std::size_t k : f.order) {
    const npu_onnx::NodeProto& n = graph.node[k];
    bool constant = !holds_graph(n) && !n.op_type.starts_with("Random") && n.op_type != "Multinomial" &&
                    n.op_type != "Bernoulli";
    for (const std::string& name : f.reads[k]) {
      const auto made = f.producer.find(name);
      if (made == f.producer.end()) {
        if (f.model_inputs.count(name)) constant = false;
        continue;
      }
      if (!f.constant.count(name)) constant = false;
      f.last_read[name] = std::max(f.last_read[name], f.place[k]);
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
  if (n == 0 || f.order.size() != n) {
    CalibrationGroup all;
    all.first = true;
    for (std::size_t k = 0; k < n; ++k) all.nodes.push_back(k);
    groups.push_back(std::move(all));
    return groups;
  }
  // A tensor of unknown size weighs the whole budget in the cut, and counts in no figure of bytes.
  struct Weight {
    std::uint64_t bytes = 0;  // of the tensors of known size
    std::vector<std::string> unsized;
    void add(const std::string& name, const std::optional<std::uint64_t>& b) {
      if (b) {
        bytes = npu_utils::saturating_add(bytes, *b);
      } else {
        unsized.push_back(name);
      }
    }
    void add(const Weight& w) {
      bytes = npu_utils::saturating_add(bytes, w.bytes);
      unsized.insert(unsized.end(), w.unsized.begin(), w.unsized.end());
    }
    std::uint64_t in_cut(std::uint64_t budget) const {
      return npu_utils::saturating_add(bytes, npu_utils::saturating_mul(budget, std::uint64_t(unsized.size())));
    }
  };
  const auto outputs_cost = [&](std::size_t k) {
    Weight w;
    for (const std::string& out : graph.node[k].output) {
      if (!out.empty()) w.add(out, bytes_of(out));
    }
    return w;
  };
  // The sample-dependent outputs of the nodes before place `begin` that a node from it on reads.
  const auto held_across = [&](std::size_t begin) {
    std::vector<std::string> held;
    for (std::size_t p = 0; p < begin; ++p) {
      for (const std::string& out : graph.node[f.order[p]].output) {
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
    g.first = begin == 0;
    const std::vector<std::string> across = held_across(begin);
    Weight held;
    for (const std::string& t : across) held.add(t, bytes_of(t));
    if (g.first) {
      // Graph outputs no node makes (initializers ONNX Runtime folded, inputs): the first group's.
      for (const auto& out : graph.output) {
        if (!f.producer.count(out.name)) held.add(out.name, bytes_of(out.name));
      }
    }
    std::vector<bool> repeated(n, false);
    std::size_t end = begin;
    for (; end < n; ++end) {
      // The constant nodes before the group this node needs that the group does not compute yet.
      std::vector<std::size_t> needed, stack;
      for (const std::string& name : f.reads[f.order[end]]) {
        const auto made = f.producer.find(name);
        if (made != f.producer.end() && f.place[made->second] < begin && f.constant.count(name)) {
          stack.push_back(made->second);
        }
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
      Weight add = outputs_cost(f.order[end]);
      for (std::size_t k : needed) add.add(outputs_cost(k));
      if (end > begin && npu_utils::saturating_add(held.in_cut(budget), add.in_cut(budget)) > budget) break;
      held.add(add);
      repeated = std::move(taken);
    }
    g.bytes = held.bytes;
    g.unsized = std::move(held.unsized);
    for (std::size_t p = 0; p < begin; ++p) {
      if (repeated[f.order[p]]) g.repeated.push_back(f.order[p]);
    }
    for (std::size_t p = begin; p < end; ++p) g.nodes.push_back(f.order[p]);
    for (const std::string& t : across) {
      bool read = false;
      for (std::size_t k : g.nodes) {
        read = read || std::find(f.reads[k].begin(), f.reads[k].end(), t) != f.reads[k].end();
      }
      if (read) g.held.push_back(t);
      if (f.last_read.at(t) < end) g.drop_after.push_back(t);
    }
    for (std::size_t k : g.nodes) {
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

namespace {

// What the group's model reads of the graph around it: its nodes' reads and, in the first group,
// the graph outputs no node makes (initializers, inputs).
std::unordered_set<std::string> group_reads(const npu_onnx::GraphProto& graph, const CalibrationGroup& group) {
  std::unordered_set<std::string> read;
  for (const std::vector<std::size_t>* list : {&group.repeated, &group.nodes}) {
    for (std::size_t k : *list) {
      const std::vector<std::string> names = node_reads(graph.node[k]);
      read.insert(names.begin(), names.end());
    }
  }
  if (group.first) {
    std::unordered_set<std::string> made;
    for (const npu_onnx::NodeProto& n : graph.node) made.insert(n.output.begin(), n.output.end());
    for (const auto& info : graph.output) {
      if (!made.count(info.name)) read.insert(info.name);
    }
  }
  return read;
}

}  // namespace

std::vector<std::size_t> last_group_of_initializers(const npu_onnx::GraphProto& graph,
                                                    const std::vector<CalibrationGroup>& groups) {
  std::unordered_map<std::string, std::size_t> index;
  // A name given twice keeps its earlier values (never released): only the last is found by name.
  for (std::size_t i = 0; i < graph.initializer.size(); ++i) index.insert_or_assign(graph.initializer[i].name, i);
  std::vector<std::size_t> last(graph.initializer.size(), kNoGroup);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const std::string& name : group_reads(graph, groups[g])) {
      if (const auto it = index.find(name); it != index.end()) last[it->second] = g;
    }
  }
  return last;
}

npu_onnx::ModelProto group_model(const npu_onnx::ModelProto& model, const CalibrationGroup& group,
                                 const std::function<bool(const std::string&)>& expose) {
  const npu_onnx::GraphProto& graph = *model.graph;
  // Everything but the graph, whose weights the group takes only as far as its nodes read them.
  npu_onnx::ModelProto out;
  out.ir_version = model.ir_version;
  out.producer_name = model.producer_name;
  out.producer_version = model.producer_version;
  out.domain = model.domain;
  out.model_version = model.model_version;
  out.doc_string = model.doc_string;
  out.opset_import = model.opset_import;
  out.metadata_props = model.metadata_props;
  out.training_info = model.training_info;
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
  nodes.insert(nodes.end(), group.nodes.begin(), group.nodes.end());
  const std::unordered_set<std::size_t> own(group.nodes.begin(), group.nodes.end());
  std::unordered_set<std::string> read;
  for (std::size_t k : nodes) {
    const npu_onnx::NodeProto& n = graph.node[k];
    const std::vector<std::string> names = node_reads(n);
    read.insert(names.begin(), names.end());
    g.node.push_back(n);
    for (const std::string& o : n.output) {
      if (o.empty()) continue;
      if (own.count(k) && (exposed.count(o) || (expose && expose(o)))) {
        g.output.push_back(description(o));
      } else if (const auto it = described.find(o); it != described.end()) {
        g.value_info.push_back(*it->second);
      }
    }
  }
  if (group.first) {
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
