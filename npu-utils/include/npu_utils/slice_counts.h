// Element counts of a stepped slice, one per axis, from the axes' start, end and step.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "npu_utils/ndarray.h"

namespace npu_utils {

// For each range: the number of positions start, start + |step|, ... below end, that is
// max(0, ceil((end - start) / |step|)). npu::Error "a stepped slice needs an end on every axis"
// for a range without end, "slice step cannot be zero" for a zero step, and
// "attempt to add with overflow" when a count does not fit 63 bits.
std::vector<int64_t> stepped_slice_counts(std::span<const SliceRange> ranges);

}  // namespace npu_utils
