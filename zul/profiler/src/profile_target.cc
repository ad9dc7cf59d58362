/*
 * Flattens the tuple-and-variant entries of a program description into plain ProfileTarget values,
 * keeping their order so that a position in the result equals the position in the description.
 */
#include "zul/profiler/profile_target.h"

#include "npu_isa/instruction.h"

namespace zul::profiler {

ProfileTarget profile_target_of(const npu_ir::ProfileEntry& entry) {
  ProfileTarget t;
  t.pe_index = std::get<0>(entry);
  t.execution_index = std::get<1>(entry);
  const auto& inner = std::get<3>(entry).inner;
  // The variant index becomes the kind, so the enumerators of ProfileKind must stay in the order
  // of the variant's alternatives.
  t.kind = static_cast<ProfileKind>(inner.index());
  if (const auto* s = std::get_if<npu_ir::ProfileTarget::Step>(&inner)) {
    t.instruction_index = s->id;
  } else if (const auto* b = std::get_if<npu_ir::ProfileTarget::CommandBegin>(&inner)) {
    t.instruction_index = b->id;
    t.completion_id = b->slot;
  } else if (const auto* e = std::get_if<npu_ir::ProfileTarget::CommandEnd>(&inner)) {
    t.instruction_index = e->id;
    t.completion_id = e->slot;
  } else if (const auto* c = std::get_if<npu_ir::ProfileTarget::Channel>(&inner)) {
    // For a channel only completion_id is set; instruction_index keeps its initial value.
    t.completion_id = c->channel;
  }
  return t;
}

std::vector<ProfileTarget> profile_targets(const npu_ir::ProgramDescription& description) {
  std::vector<ProfileTarget> v;
  v.reserve(description.entries.size());
  for (const auto& e : description.entries) v.push_back(profile_target_of(e));
  return v;
}

std::size_t Tracer::RunKeyHash::operator()(const std::pair<std::uint64_t, std::uint64_t>& k) const {
  return npu_ir::PairHash{}(k);
}

}  // namespace zul::profiler
