#include "zul/pe_record.h"

#include "npu_utils/checked.h"

namespace zul {

std::vector<PeRunRecord> build_pe_records(uint64_t first_index, std::span<const PeEntry> entries,
                                          const std::shared_ptr<const LoadedProgram>& model,
                                          const std::shared_ptr<npu::Npu>& device) {
  using npu_utils::fail_checked;
  std::vector<PeRunRecord> records;
  records.reserve(entries.size());
  uint64_t index = first_index;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The index of an element after the first is one past the one before it.
    if (i > 0) index = fail_checked::add<uint64_t>(index, 1);
    const PeEntry& e = entries[i];
    const uint64_t end = fail_checked::add<uint64_t>(e.base, e.instruction_size());
    records.push_back(PeRunRecord{index, e.base, end, model, device});
  }
  return records;
}

}  // namespace zul
