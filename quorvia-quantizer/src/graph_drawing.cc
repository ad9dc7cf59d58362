// The drawing for people: operators by placement, crossings, a legend and the tensors' SQNR.
#include "quorvia_quantizer/graph_drawing.h"

#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_utils/graphviz_text.h"
#include "npu_utils/topological_order.h"
#include "quorvia_quantizer/placement.h"

namespace quorvia_quantizer {

namespace {

using npu_ir_common::TensorIndex;

constexpr const char* kNpuFill = "#cfe3f7";
constexpr const char* kHostFill = "#fbd9b0";
constexpr const char* kCrossing = "#7a3b8f";
// A node that only places others: no size, not drawn.
constexpr const char* kHidden = "shape=none, label=\"\", width=0, height=0, style=invis";

// The SQNR bands, best first: the lowest figure of the band, its colour and its legend text.
struct Band {
  double from;
  const char* colour;
  const char* text;
};
constexpr Band kBands[] = {{40, "#1a9641", "40 dB or more"},
                           {30, "#a6d96a", "30 to 40 dB"},
                           {20, "#e6c700", "20 to 30 dB"},
                           {10, "#fdae61", "10 to 20 dB"},
                           {-INFINITY, "#d7191c", "below 10 dB"}};

const Band& band_of(double db) {
  for (const Band& b : kBands) {
    if (db >= b.from) return b;
  }
  return kBands[std::size(kBands) - 1];  // NaN
}

std::string dot_string(std::string_view text) { return "\"" + npu_utils::dot_escape(text) + "\""; }

// A tooltip: Graphviz reads its backslashes twice (as escapes, then for \N, \G and the like, so a
// name's "\N" was shown as the node's own name), so each is doubled before the escape.
std::string dot_tooltip(std::string_view text) {
  std::string doubled;
  for (char c : text) {
    doubled += c;
    if (c == '\\') doubled += '\\';
  }
  return dot_string(doubled);
}

// "1x16x8x8"; a dim that shape inference left open (a model kept as given, whose shapes hang on
// values computed at run time) is drawn "?".
std::string dims_text(const npu_ir_common::Tensor& t) {
  std::vector<std::string> dims;
  const auto* dynamic = std::get_if<npu_ir_common::DynamicShape>(&t.shape().inner());
  if (dynamic != nullptr && !dynamic->is_determined()) {
    dims.assign(dynamic->ndim(), "?");
  } else {
    for (std::uint64_t d : t.shape().sizes()) dims.push_back(std::to_string(d));
  }
  std::string out;
  for (const std::string& d : dims) out += (out.empty() ? "" : "x") + d;
  return out.empty() ? "scalar" : out;
}

std::string sqnr_text(double db) {
  if (std::isinf(db)) return db > 0 ? "inf" : "-inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", db);
  return buf;
}

// The kind a person knows an operator by: a host operator's ONNX op type.
std::string kind_of(const npu_ir::Operator& op) {
  if (const auto* o = op.option.get_if<npu_ir::op::OnnxRuntime>()) return o->name;
  if (const auto* t = op.option.get_if<npu_ir::op::Tflite>()) return "TFLite " + t->name;
  return std::string(op.option.variant_name());
}

// The figure of the first ONNX name of the tensor that has one.
std::optional<double> sqnr_of(const npu_ir_common::Tensor& t, const std::map<std::string, double>& figures) {
  if (figures.empty() || !t.source().is_some()) return std::nullopt;
  for (const auto& uid : t.source().uids()) {
    const auto* onnx = std::get_if<npu_ir_common::TensorUid::Onnx>(&uid.inner);
    if (onnx == nullptr) continue;
    if (const auto it = figures.find(onnx->name); it != figures.end()) return it->second;
  }
  return std::nullopt;
}

// The connected groups of host operators (through the tensors between them), by operator.
std::vector<std::size_t> host_groups(const npu_ir::Graph& graph, const std::vector<bool>& host,
                                     const std::unordered_map<std::uint64_t, std::size_t>& producer) {
  std::vector<std::size_t> parent(host.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  const auto& ops = graph.operators();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!host[i]) continue;
    for (TensorIndex t : ops[i].option.inputs()) {
      const auto p = producer.find(t.value);
      if (p != producer.end() && host[p->second]) parent[root(i)] = root(p->second);
    }
  }
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = root(i);
  return parent;
}

// The operators in an order where each comes after those it reads from (ties by list position).
std::vector<std::size_t> calculation_order(const npu_ir::Graph& graph,
                                           const std::unordered_map<std::uint64_t, std::size_t>& producer) {
  const auto& ops = graph.operators();
  std::vector<std::vector<std::size_t>> readers(ops.size());
  std::vector<std::size_t> waiting(ops.size(), 0);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    std::set<std::size_t> from;
    for (TensorIndex t : ops[i].option.inputs()) {
      if (const auto p = producer.find(t.value); p != producer.end() && p->second != i) from.insert(p->second);
    }
    for (std::size_t f : from) readers[f].push_back(i);
    waiting[i] = from.size();
  }
  std::vector<std::size_t> order = npu_utils::kahn_order(
      std::move(waiting), [&](std::size_t i, const auto& ready) {
        for (std::size_t r : readers[i]) ready(r);
      },
      npu_utils::LeastIndexFirst{});
  // A cycle (a graph that fails verification) still draws: the rest in list order.
  std::vector<bool> placed(ops.size(), false);
  for (std::size_t i : order) placed[i] = true;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!placed[i]) order.push_back(i);
  }
  return order;
}

void add_legend(std::string& out, bool figures) {
  out += "  subgraph cluster_legend {\n    label=\"legend\"; style=\"rounded\"; color=\"#999999\"; fontsize=12;\n";
  out += "    legend_npu [label=\"runs on the NPU\", fillcolor=\"" + std::string(kNpuFill) + "\"];\n";
  out += "    legend_host [label=\"runs on ONNX Runtime (the host)\", fillcolor=\"" + std::string(kHostFill) + "\"];\n";
  out += "    legend_npu -> legend_host [style=\"dashed,bold\", color=\"" + std::string(kCrossing) +
         "\", label=\" data crosses\\l between them\\l\", fontsize=9];\n";
  if (figures) {
    std::string previous;
    for (std::size_t k = 0; k < std::size(kBands); ++k) {
      const std::string name = "legend_sqnr_" + std::to_string(k);
      out += "    " + name + " [label=\"SQNR " + kBands[k].text + "\", fillcolor=\"white\", color=\"" +
             kBands[k].colour + "\", penwidth=3];\n";
      if (!previous.empty()) out += "    " + previous + " -> " + name + " [style=invis];\n";
      previous = name;
    }
  }
  out += "  }\n";
}

}  // namespace

std::string graph_drawing(const npu_ir::Graph& graph, const std::map<std::string, double>& tensor_sqnr,
                          const std::string& title) {
  const auto& ops = graph.operators();
  std::vector<bool> host(ops.size());
  std::unordered_map<std::uint64_t, std::size_t> producer;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    host[i] = runs_on_host(ops[i]);
    for (TensorIndex t : ops[i].option.outputs()) producer.emplace(t.value, i);
  }
  std::string out = "digraph model {\n  rankdir=TB; nodesep=0.25; ranksep=0.3;\n";
  out += "  node [shape=box, style=\"rounded,filled\", fontname=\"Helvetica\", fontsize=10, margin=\"0.1,0.03\"];\n";
  out += "  edge [color=\"#555555\", arrowsize=0.6, fontname=\"Helvetica\"];\n";
  if (!title.empty()) out += "  label=" + dot_string(title) + "; labelloc=t; fontname=\"Helvetica\"; fontsize=14;\n";
  add_legend(out, !tensor_sqnr.empty());

  // A long graph drawn top to bottom is a strip no screen shows: its calculation order is cut into
  // columns of about sqrt(2n) operators (about as wide as tall), each ranked on its own (the arrows
  // between columns do not rank), side by side, each headed "operators 1-47".
  const std::vector<std::size_t> order = calculation_order(graph, producer);
  const std::size_t per_column = ops.size() <= 80 ? ops.size() + 1
                                                  : static_cast<std::size_t>(std::ceil(std::sqrt(2.0 * ops.size())));
  std::vector<std::size_t> column(ops.size());
  for (std::size_t k = 0; k < order.size(); ++k) column[order[k]] = k / per_column;
  const std::size_t columns = ops.empty() ? 0 : column[order.back()] + 1;

  // Each operator's box, in its column and in its host group's cluster there when it runs on the host.
  const std::vector<std::size_t> group = host_groups(graph, host, producer);
  std::vector<std::string> column_boxes(columns);
  std::vector<std::vector<std::string>> column_nodes(columns);  // the names of the nodes in each column
  std::map<std::pair<std::size_t, std::size_t>, std::string> clusters;  // by column and host group
  std::vector<std::optional<double>> figure(ops.size());
  for (std::size_t i : order) {
    const npu_ir::Operator& op = ops[i];
    const auto outputs = op.option.outputs();
    std::string label = kind_of(op);
    if (!outputs.empty()) label += "\n" + dims_text(graph.tensor(outputs[0]));
    for (TensorIndex t : outputs) {
      if (!figure[i]) figure[i] = sqnr_of(graph.tensor(t), tensor_sqnr);
    }
    if (figure[i]) label += "\nSQNR " + sqnr_text(*figure[i]) + " dB";
    std::string box = "op" + std::to_string(i) + " [label=" + dot_string(label) + ", fillcolor=\"" +
                      (host[i] ? kHostFill : kNpuFill) + "\"";
    if (!op.name.empty()) box += ", tooltip=" + dot_tooltip(op.name);
    if (figure[i]) box += ", color=\"" + std::string(band_of(*figure[i]).colour) + "\", penwidth=3";
    box += "];\n";
    column_nodes[column[i]].push_back("op" + std::to_string(i));
    if (host[i]) {
      clusters[{column[i], group[i]}] += "      " + box;
    } else {
      column_boxes[column[i]] += "    " + box;
    }
  }
  for (const auto& [where, boxes] : clusters) {
    column_boxes[where.first] += "    subgraph cluster_host_" + std::to_string(where.first) + "_" +
                                 std::to_string(where.second) +
                                 " {\n      label=\"ONNX Runtime\"; style=\"rounded,dashed\"; color=\"#c07020\"; "
                                 "fontsize=9;\n" +
                                 boxes + "    }\n";
  }
  // The graph's inputs and outputs, as ovals in the columns of their first reader and of their producer.
  std::unordered_map<std::uint64_t, std::size_t> input_position;
  for (std::size_t k = 0; k < graph.inputs().size(); ++k) input_position.emplace(graph.inputs()[k].value, k);
  std::vector<std::size_t> input_column(graph.inputs().size(), columns ? columns - 1 : 0);
  for (std::size_t i : order) {
    for (TensorIndex t : ops[i].option.inputs()) {
      if (const auto k = input_position.find(t.value); k != input_position.end()) {
        input_column[k->second] = std::min(input_column[k->second], column[i]);
      }
    }
  }
  auto oval = [&](std::size_t c, const std::string& name, const std::string& text) {
    const std::string line =
        "  " + name + " [shape=oval, style=\"filled\", fillcolor=\"#eeeeee\", label=" + dot_string(text) + "];\n";
    if (c < columns) {
      column_boxes[c] += "  " + line;
      column_nodes[c].push_back(name);
    } else {
      out += line;
    }
  };
  for (std::size_t k = 0; k < graph.inputs().size(); ++k) {
    const npu_ir_common::Tensor& t = graph.tensor(graph.inputs()[k]);
    oval(input_column[k], "in" + std::to_string(k), "input " + t.name() + "\n" + dims_text(t));
  }
  for (std::size_t k = 0; k < graph.outputs().size(); ++k) {
    const npu_ir_common::Tensor& t = graph.tensor(graph.outputs()[k]);
    const auto p = producer.find(graph.outputs()[k].value);
    oval(p != producer.end() ? column[p->second] : columns, "out" + std::to_string(k),
         "output " + t.name() + "\n" + dims_text(t));
  }
  for (std::size_t c = 0; c < columns; ++c) {
    if (columns == 1) {
      out += column_boxes[c];
      continue;
    }
    out += "  subgraph cluster_column_" + std::to_string(c) + " {\n    label=\"operators " +
           std::to_string(c * per_column + 1) + "-" + std::to_string(std::min(ops.size(), (c + 1) * per_column)) +
           "\"; color=\"white\"; fontcolor=\"#777777\"; fontsize=9;\n    column_top_" + std::to_string(c) + " [" +
           kHidden + "];\n" + column_boxes[c] + "  }\n";
  }
  // The columns' first operators on one rank: every column starts at the top.
  if (columns > 1) {
    out += "  newrank=true;\n  { rank=same;";
    for (std::size_t c = 0; c < columns; ++c) out += " op" + std::to_string(order[c * per_column]) + ";";
    out += " }\n";
  }

  // An arrow per tensor and reader, in calculation order (where the layout starts its ordering).
  std::set<std::pair<std::string, std::string>> drawn;
  std::set<std::string> ranked;  // the nodes an arrow that ranks points to
  auto arrow = [&](const std::string& from, const std::string& to, const std::string& style) {
    if (!drawn.emplace(from, to).second) return;
    out += "  " + from + " -> " + to + style + ";\n";
    if (style.find("constraint=false") == std::string::npos) ranked.insert(to);
  };
  for (std::size_t i : order) {
    for (TensorIndex t : ops[i].option.inputs()) {
      if (const auto p = producer.find(t.value); p != producer.end()) {
        const std::size_t from = p->second;
        std::vector<std::string> style;
        if (host[from] != host[i]) {
          style = {"style=\"dashed,bold\"",
                   "color=\"" + std::string(figure[from] ? band_of(*figure[from]).colour : kCrossing) + "\""};
        } else if (figure[from]) {
          style = {"color=\"" + std::string(band_of(*figure[from]).colour) + "\"", "penwidth=2"};
        }
        if (column[from] != column[i]) style.push_back("constraint=false");
        std::string attributes;
        for (const std::string& a : style) attributes += (attributes.empty() ? " [" : ", ") + a;
        arrow("op" + std::to_string(from), "op" + std::to_string(i), attributes.empty() ? "" : attributes + "]");
      } else if (const auto k = input_position.find(t.value); k != input_position.end()) {
        arrow("in" + std::to_string(k->second), "op" + std::to_string(i), "");
      }
    }
  }
  for (std::size_t k = 0; k < graph.outputs().size(); ++k) {
    const TensorIndex t = graph.outputs()[k];
    if (const auto p = producer.find(t.value); p != producer.end()) {
      arrow("op" + std::to_string(p->second), "out" + std::to_string(k), "");
    } else if (const auto i = input_position.find(t.value); i != input_position.end()) {
      arrow("in" + std::to_string(i->second), "out" + std::to_string(k), "");
    }
  }
  // The columns left to right in calculation order. Graphviz orders clusters as it sees fit (arrows
  // between them and equal ranks do not hold it), but keeps the out-arrows of a node with
  // ordering=out in the order they are written: one hidden node points to a hidden top node of each
  // column, which stands above every node of its column that no ranking arrow holds.
  if (columns > 1) {
    out += "  columns [" + std::string(kHidden) + ", ordering=out];\n  { rank=same;";
    for (std::size_t c = 0; c < columns; ++c) out += " column_top_" + std::to_string(c) + ";";
    out += " }\n";
    for (std::size_t c = 0; c < columns; ++c) {
      const std::string top = "column_top_" + std::to_string(c);
      out += "  columns -> " + top + " [style=invis];\n";
      for (const std::string& node : column_nodes[c]) {
        if (!ranked.contains(node)) out += "  " + top + " -> " + node + " [style=invis];\n";
      }
    }
  }
  out += "}\n";
  return out;
}

}  // namespace quorvia_quantizer
