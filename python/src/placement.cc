// What runs where: host operators by ONNX kind with the importer's reasons, and the crossings.
#include "quorvia_quantizer/placement.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace quorvia_quantizer {

namespace {

bool on_host(const npu_ir::Operator& op) {
  return op.option.is(npu_ir::OperatorKind::OnnxRuntime) || op.option.is(npu_ir::OperatorKind::Tflite);
}

// The ONNX kind of a host operator: the op type its sub-model holds.
std::string host_kind(const npu_ir::Operator& op) {
  if (const auto* o = op.option.get_if<npu_ir::op::OnnxRuntime>()) return o->name;
  if (const auto* t = op.option.get_if<npu_ir::op::Tflite>()) return "TFLite " + t->name;
  return std::string(op.option.variant_name());
}

// Reasons that differ only in the node they name are one reason.
std::string reason_key(const std::string& hint) {
  constexpr std::string_view kDynamic = " has dynamic shape";
  if (hint.size() > kDynamic.size() && hint.ends_with(kDynamic)) return "<node>" + std::string(kDynamic);
  return hint;
}

}  // namespace

std::size_t Placement::host_operators() const {
  std::size_t n = 0;
  for (const HostKind& k : host) n += k.count;
  return n;
}

Placement placement_of(const npu_ir::Graph& graph, const npu_ir::FallbackHints& hints) {
  Placement p;
  std::unordered_map<std::string, std::size_t> kind_index;
  std::unordered_map<npu_ir_common::TensorIndex, bool, npu_ir::TensorIndexHash> written_on_host;
  for (const npu_ir::Operator& op : graph.operators()) {
    ++p.operators;
    const bool host = on_host(op);
    for (npu_ir_common::TensorIndex t : op.option.outputs()) written_on_host[t] = host;
    if (!host) continue;
    const std::string kind = host_kind(op);
    auto [it, fresh] = kind_index.emplace(kind, p.host.size());
    if (fresh) p.host.push_back({kind, 0, {}, {}});
    Placement::HostKind& k = p.host[it->second];
    ++k.count;
    const auto h = hints.find(op.name);
    if (h == hints.end() || h->second.empty()) {
      ++k.reasons["no reason recorded"];
      continue;
    }
    // The hints of one operator, in a fixed order so that the report does not depend on hashing.
    std::vector<std::string> own(h->second.begin(), h->second.end());
    std::sort(own.begin(), own.end());
    for (const std::string& hint : own) {
      const std::string key = reason_key(hint);
      ++k.reasons[key];
      k.first.emplace(key, hint);
    }
  }
  // A tensor crosses once per direction, however many operators on the other side read it.
  std::unordered_set<npu_ir_common::TensorIndex, npu_ir::TensorIndexHash> to_host, to_npu;
  for (const npu_ir::Operator& op : graph.operators()) {
    const bool host = on_host(op);
    for (npu_ir_common::TensorIndex t : op.option.inputs()) {
      const auto w = written_on_host.find(t);
      if (w == written_on_host.end() || w->second == host) continue;
      (host ? to_host : to_npu).insert(t);
    }
  }
  p.to_host = to_host.size();
  p.to_npu = to_npu.size();
  std::stable_sort(p.host.begin(), p.host.end(), [](const auto& a, const auto& b) {
    return a.count != b.count ? a.count > b.count : a.kind < b.kind;
  });
  return p;
}

std::vector<std::string> placement_lines(const Placement& p) {
  std::vector<std::string> lines;
  const std::size_t host = p.host_operators();
  lines.push_back("on ONNX Runtime (the host): " + std::to_string(host) + " of " + std::to_string(p.operators) +
                  " operators" + (host ? ", by ONNX kind and the importer's reason:" : ""));
  for (const Placement::HostKind& k : p.host) {
    std::string line = "  " + k.kind + " " + std::to_string(k.count) + ":";
    bool first = true;
    for (const auto& [reason, n] : k.reasons) {
      const auto given = k.first.find(reason);
      line += std::string(first ? " " : "; ") + (n == 1 && given != k.first.end() ? given->second : reason) + " (" +
              std::to_string(n) + ")";
      first = false;
    }
    lines.push_back(std::move(line));
  }
  lines.push_back("data crosses between the NPU and the host " + std::to_string(p.to_host + p.to_npu) + " time(s): " +
                  std::to_string(p.to_host) + " tensor(s) to the host, " + std::to_string(p.to_npu) + " back");
  return lines;
}

}  // namespace quorvia_quantizer
