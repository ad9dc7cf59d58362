// Helpers shared by the operator converters: architecture queries, refusals, size conversions.
#include "converter.h"

namespace npu_ir {

npu_config::ArchitectureKind global_architecture() { return npu_config::global_config().architecture_kind(); }

std::string global_architecture_name() { return std::string(npu_config::debug_text(global_architecture())); }

bool global_is_ostrel() { return npu_config::is_ostrel_like(global_architecture()); }

void refuse_logged(const NodeProto& node, std::string hint) {
  log_refusal_reason(hint);
  throw UncompilableOnnxNode::from_node_with(node, std::move(hint));
}

std::uint64_t to_size(std::int64_t v) {
  if (v < 0) throw_integer_conversion();
  return static_cast<std::uint64_t>(v);
}

std::vector<std::uint64_t> to_sizes(const std::vector<std::int64_t>& v) {
  std::vector<std::uint64_t> out;
  out.reserve(v.size());
  for (std::int64_t x : v) out.push_back(to_size(x));
  return out;
}

std::string attr_text(const AttributeProto& attr) { return std::string(attr.s.begin(), attr.s.end()); }

}  // namespace npu_ir
