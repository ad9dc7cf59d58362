// The domains of operators and the opset imports a model's nodes use: exporters import domains no
// node uses, and ONNX Runtime validates every import all the same.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx {

// Whether `domain` is ONNX's default domain, which a node or an import names "ai.onnx" or leaves empty.
inline bool is_default_domain(std::string_view domain) { return domain.empty() || domain == "ai.onnx"; }

// The domain as one name whichever way it is written: the default domain as "", others as they are.
// Two domains are the same when their keys are.
inline std::string_view domain_key(std::string_view domain) {
  return is_default_domain(domain) ? std::string_view() : domain;
}

// Whether the bundled ONNX Runtime runs the operators of `domain` on the host: the default domain
// ("ai.onnx" or empty), "ai.onnx.ml" and "com.microsoft".
bool onnx_runtime_runs_domain(std::string_view domain);

// The domains the nodes of the model's graph and of every graph nested in their attributes use,
// the default domain ("ai.onnx" or empty) as "". Empty without a graph.
std::set<std::string> used_domains(const ModelProto& model);

// The model's opset imports but those of domains no node uses, in their order; the default
// domain's always stays.
std::vector<OperatorSetIdProto> used_opset_imports(const ModelProto& model);

// Whether some opset import names a domain no node uses (the default domain's always counts as used).
bool has_unused_opset_imports(const ModelProto& model);

// Drops the opset imports of domains no node uses, keeping the default domain's and the order of
// the rest: what no node reads cannot change a result, while ONNX Runtime refuses a model that
// imports a newer opset than it knows even of a domain the model never uses.
void drop_unused_opset_imports(ModelProto& model);

}  // namespace npu_onnx
