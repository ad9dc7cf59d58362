// The bounds of what the evaluation's runs hold at once.
#include "npu_eval/run_memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "npu_utils/host_memory.h"

namespace npu_eval {

// Turns byte estimates and the host's allocatable memory into limits: how many samples run at
// once, whether a float run fits beside a host run, and how many threads it gets. The evaluation's
// budget and the calibration's are combined, as their smaller or their larger, to set the
// thresholds. Overloads without a memory argument read the host's memory at the call and forward
// to the one taking it.
std::size_t samples_in_flight(std::uint64_t per_sample, std::size_t workers, std::size_t samples,
                              std::uint64_t budget) {
  // An estimate of 0 bytes sets no memory limit and avoids dividing by zero.
  const std::uint64_t fit = per_sample == 0 ? workers : budget / per_sample;
  // One sample still runs when it exceeds the budget: 300 MiB against 256 MiB gives a fit of 0,
  // raised to 1.
  return std::max<std::size_t>(1, std::min<std::uint64_t>({workers, samples, fit}));
}

std::uint64_t evaluation_memory_budget() { return evaluation_memory_budget(npu_utils::allocatable_host_memory()); }

std::uint64_t evaluation_memory_budget(const npu_utils::HostMemory& memory) {
  constexpr std::uint64_t kMost = std::uint64_t{256} << 20;
  // The cap takes over from 1 GiB allocatable; 400 MiB gives 100 MiB.
  return std::min(kMost, memory.bytes / 4);
}

std::uint64_t sample_memory_bound() { return sample_memory_bound(npu_utils::allocatable_host_memory()); }

std::uint64_t sample_memory_bound(const npu_utils::HostMemory& memory) {
  return std::min(evaluation_memory_budget(memory), npu_quantizer::calibration_memory_budget(memory));
}

bool float_beside_host(std::uint64_t host_bytes, std::uint64_t float_bytes) {
  return float_beside_host(host_bytes, float_bytes, npu_utils::allocatable_host_memory());
}

bool float_beside_host(std::uint64_t host_bytes, std::uint64_t float_bytes, const npu_utils::HostMemory& memory) {
  // The sum saturates, so huge estimates cannot wrap round and seem to fit.
  return npu_utils::saturating_add(host_bytes, float_bytes) <= sample_memory_bound(memory);
}

std::uint64_t float_run_bytes(const FloatModel& model) {
  const npu_onnx::GraphProto& g = *model.reference().graph;
  std::uint64_t bytes = 0, largest = 0, second = 0;
  for (const auto* list : {&g.input, &g.output}) {
    for (const auto& v : *list) bytes += npu_quantizer::described_bytes(v).value_or(0);
  }
  for (const auto& v : g.value_info) {
    const std::uint64_t b = npu_quantizer::described_bytes(v).value_or(0);
    // Must precede the update of `largest`: sizes 5, 9, 7 leave second at 7 and largest at 9.
    second = std::max(second, std::min(largest, b));
    largest = std::max(largest, b);
  }
  return bytes + largest + second;
}

bool float_run_in_plain_memory(std::uint64_t float_bytes) {
  return float_run_in_plain_memory(float_bytes, npu_utils::allocatable_host_memory());
}

bool float_run_in_plain_memory(std::uint64_t float_bytes, const npu_utils::HostMemory& memory) {
  const std::uint64_t budget =
      std::max(npu_quantizer::calibration_memory_budget(memory), evaluation_memory_budget(memory));
  // With both budgets at 256 MiB, this holds above 128 MiB and up to 512 MiB inclusive.
  return npu_utils::saturating_mul(float_bytes, std::uint64_t{2}) > sample_memory_bound(memory) &&
         float_bytes <= npu_utils::saturating_mul(budget, std::uint64_t{2});
}

std::size_t float_run_threads(std::uint64_t float_bytes, std::size_t workers) {
  return float_run_threads(float_bytes, workers, npu_utils::allocatable_host_memory());
}

std::size_t float_run_threads(std::uint64_t float_bytes, std::size_t workers, const npu_utils::HostMemory& memory) {
  // Above half the bound the run gets all the workers, at least one; otherwise a single thread.
  return float_bytes > sample_memory_bound(memory) / 2 ? std::max<std::size_t>(workers, 1) : 1;
}

}  // namespace npu_eval
