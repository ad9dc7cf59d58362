// Run records of an opened device's processing elements: one per element, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace zul {
namespace npu {
class Npu;
}

struct LoadedProgram;

// What the run preparation knows of one processing element: its base address and how to read
// the size of its instruction-set data (a read that may fail with its error).
struct PeEntry {
  uint64_t base = 0;
  std::function<uint64_t()> instruction_size;
};

// One processing element's run record: its running index, [base, end) and shared handles to the
// model and the device.
struct PeRunRecord {
  uint64_t index = 0;
  uint64_t base = 0;
  uint64_t end = 0;
  std::shared_ptr<const LoadedProgram> model;
  std::shared_ptr<npu::Npu> device;
};

// The records of `entries` in order, indices counting up from `first_index`; the first error (an
// index or end address past 64 bits, "attempt to add with overflow", or the size read's own)
// ends the whole list.
std::vector<PeRunRecord> build_pe_records(uint64_t first_index, std::span<const PeEntry> entries,
                                          const std::shared_ptr<const LoadedProgram>& model,
                                          const std::shared_ptr<npu::Npu>& device);

}  // namespace zul
