// Permutation checks.
#include "npu_utils/permutation.h"

namespace npu_utils {

// Compares a sorted copy with 0, 1, 2 and so on: {2, 0, 1} passes, {0, 0, 2} fails at index 1, and
// an empty vector passes.
bool is_permutation(const std::vector<std::size_t>& perm) {
  std::vector<std::size_t> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i] != i) return false;
  }
  return true;
}

void check_permutation(const std::vector<std::size_t>& perm) {
  if (!is_permutation(perm)) throw npu::Error("invalid permutation");
}

}  // namespace npu_utils
