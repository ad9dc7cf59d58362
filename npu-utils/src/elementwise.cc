// Element-wise list steps over plain size lists.
#include "npu_utils/elementwise.h"
#include "npu_utils/checked.h"

#include <algorithm>

namespace npu_utils {

// Only the common length is compared, so a longer list's tail is not reported: {1, 2, 3} against
// {1, 5} gives {1}.
std::vector<uint64_t> differing_positions(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  std::vector<uint64_t> out;
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) out.push_back(i);
  }
  return out;
}

std::vector<SliceEntry> crop_entries(std::span<const uint64_t> current, std::span<const uint64_t> target) {
  if (current.size() != target.size()) {
    throw npu::Panic("crop_entries: " + std::to_string(current.size()) + " sizes but " +
                     std::to_string(target.size()) + " targets");
  }
  std::vector<SliceEntry> out;
  for (std::size_t i = 0; i < current.size(); ++i) {
    // Only axes that shrink get an entry; an equal or larger target is passed over. From {4, 8} to
    // {4, 6} the single entry is axis 1 with 0, 6 and 1.
    if (current[i] > target[i]) {
      out.push_back(SliceEntry{static_cast<uint8_t>(i), 0, static_cast<int64_t>(target[i]), 1});
    }
  }
  return out;
}

std::vector<uint64_t> scaled_sizes(std::span<const uint64_t> sizes, std::span<const float> scales) {
  std::vector<uint64_t> out;
  std::size_t n = std::min(sizes.size(), scales.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The scale becomes an integer before the multiplication, so its fraction has no part in the
    // product.
    const uint64_t factor = saturating_cast<uint64_t>(scales[i]);
    out.push_back(npu_utils::panic_checked::mul<uint64_t>(factor, sizes[i]));
  }
  return out;
}

}  // namespace npu_utils
