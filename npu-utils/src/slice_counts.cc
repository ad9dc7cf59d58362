// Stepped-slice counts in unsigned arithmetic, so that no intermediate step can overflow.
#include "npu_utils/slice_counts.h"

#include <limits>

#include "npu_utils/error.h"

namespace npu_utils {

std::vector<int64_t> stepped_slice_counts(std::span<const SliceRange> ranges) {
  std::vector<int64_t> counts;
  counts.reserve(ranges.size());
  for (const SliceRange& r : ranges) {
    if (!r.end) throw npu::Error("a stepped slice needs an end on every axis");
    if (r.step == 0) throw npu::Error("slice step cannot be zero");
    if (*r.end <= r.start) {
      counts.push_back(0);
      continue;
    }
    // end > start: the distance fits 64 unsigned bits, and so does |step| (even for the minimum).
    const uint64_t distance = static_cast<uint64_t>(*r.end) - static_cast<uint64_t>(r.start);
    const uint64_t step = r.step < 0 ? uint64_t{0} - static_cast<uint64_t>(r.step) : static_cast<uint64_t>(r.step);
    const uint64_t count = distance / step + (distance % step != 0 ? 1 : 0);
    if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw npu::Error("attempt to add with overflow");
    }
    counts.push_back(static_cast<int64_t>(count));
  }
  return counts;
}

}  // namespace npu_utils
