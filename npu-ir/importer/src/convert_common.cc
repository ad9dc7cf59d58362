// Helpers shared by the operator converters: architecture queries, refusals, size conversions.
#include "convert_families.h"

#include "npu_utils/text.h"


namespace npu_ir {

// Small helpers without state of their own: the architecture queries read the process-wide
// configuration on every call, while to_sizes and normalize_axis hand their values to to_size,
// which rejects negative ones.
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

std::string dimension_debug(const std::optional<std::variant<std::int64_t, std::string>>& v) {
  if (!v) return "None";
  if (const auto* n = std::get_if<std::int64_t>(&*v)) return "Some(DimValue(" + std::to_string(*n) + "))";
  return "Some(DimParam(" + npu_utils::debug_string(std::get<std::string>(*v)) + "))";
}

std::uint64_t normalize_axis(std::int64_t axis, std::uint64_t rank) {
  if (axis < 0) {
    // A rank above INT64_MAX would turn negative in the cast below, so it is rejected first.
    if (rank > static_cast<std::uint64_t>(INT64_MAX)) throw_integer_conversion();
    axis += static_cast<std::int64_t>(rank);
  }
  // With rank 4, axis -1 has become 3, and -5 has become -1, which to_size rejects. The upper end
  // is not checked: axis 4 comes back as 4, so callers compare the result with the rank.
  return to_size(axis);
}

}  // namespace npu_ir
