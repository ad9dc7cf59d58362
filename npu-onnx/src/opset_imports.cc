// The opset imports a model's nodes use.
#include "npu_onnx/opset_imports.h"

#include <algorithm>
#include <iterator>

namespace npu_onnx {
namespace {

// The domains of the operators the bundled ONNX Runtime runs on the host.
constexpr std::string_view kRunDomains[] = {"", "ai.onnx", "ai.onnx.ml", "com.microsoft"};

}  // namespace

bool onnx_runtime_runs_domain(std::string_view domain) {
  return std::find(std::begin(kRunDomains), std::end(kRunDomains), domain) != std::end(kRunDomains);
}

std::set<std::string> used_domains(const ModelProto& model) {
  std::set<std::string> used;
  if (!model.graph) return used;
  // A stack rather than recursion: the decoder bounds nesting, this walk needs no bound of its own.
  std::vector<const GraphProto*> pending = {&*model.graph};
  while (!pending.empty()) {
    const GraphProto* g = pending.back();
    pending.pop_back();
    for (const NodeProto& n : g->node) {
      used.emplace(domain_key(n.domain));
      for (const AttributeProto& a : n.attribute) {
        if (a.g) pending.push_back(&*a.g);
        for (const GraphProto& sub : a.graphs) pending.push_back(&sub);
      }
    }
  }
  return used;
}

std::vector<OperatorSetIdProto> used_opset_imports(const ModelProto& model) {
  const std::set<std::string> used = used_domains(model);
  std::vector<OperatorSetIdProto> out;
  for (const OperatorSetIdProto& o : model.opset_import) {
    const std::string_view key = domain_key(o.domain);
    if (key.empty() || used.count(std::string(key))) out.push_back(o);
  }
  return out;
}

bool has_unused_opset_imports(const ModelProto& model) {
  return used_opset_imports(model).size() != model.opset_import.size();
}

void drop_unused_opset_imports(ModelProto& model) { model.opset_import = used_opset_imports(model); }

}  // namespace npu_onnx
