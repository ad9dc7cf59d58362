// The scans of calibration batches shared by the histogram and the calibrators: a histogram's bin
// geometry, the counting of a batch into bins, and the extent of a batch's finite values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "npu_quantizer/histogram.h"

namespace npu_quantizer::binning {

// The bins Histogram::create makes for `bins` bins over [min(min, 0), max(max, 0)].
struct Geometry {
  double width;
  std::uint64_t nneg, npos;
};

// Throws npu::Error "all the collected values are 0" when that range is [0, 0].
Geometry geometry_of(std::uint64_t bins, double min, double max);

// Adds the finite values of a batch into the given sides as a histogram of geometry g would count
// them: bin i of a side takes i <= |v| / width < i + 1 (the last bin everything beyond), exact
// zeros go to `zero`, and a value whose bin of g lies beyond the receiving side (g may have one
// outer bin more there) is dropped, as the bin-by-bin addition over the shorter length drops it.
// With `magnitudes` every value counts by |v| on the positive side; `any_negative` false promises
// that no finite value is negative. Large batches are counted on the pool.
void bin_batch(const BatchView& values, const Geometry& g, std::vector<std::uint64_t>& neg,
               std::vector<std::uint64_t>& pos, std::uint64_t& zero);

using Extent = BatchExtent;

// The extent of a batch, large ones on the pool. Equal extremes of different signs (-0 and +0)
// may come out either way: callers that keep the extreme itself use min_max.
template <class T>
Extent extent_of(std::span<const T> values, bool magnitudes);

// Counts a float batch by geometry g as bin_batch does while finding its extent in the same pass,
// and adds the counts only when the batch has finite values and they lie in [lo, hi]. None (and
// nothing done) where this machine or the batch's size does not allow the one pass.
struct Scanned {
  Extent extent;
  bool added;
};
std::optional<Scanned> bin_within(std::span<const float> values, bool magnitudes, const Geometry& g, double lo,
                                  double hi, std::vector<std::uint64_t>& neg, std::vector<std::uint64_t>& pos,
                                  std::uint64_t& zero);

// The least and greatest finite value of a batch and whether one is negative, on one thread; none
// when the batch has no finite value. Where -0 and +0 are both the extreme, the one kept is the
// one the collection always kept: its 16-byte lane scan puts v[k] in lane k % L (L = 8 floats or 4
// doubles; the last n % L values in lane 0), and keeps the first zero of the earliest lane that
// holds one.
struct MinMax {
  double vmin, vmax;
  bool saw_negative;
};
template <class T>
std::optional<MinMax> min_max(std::span<const T> values);

}  // namespace npu_quantizer::binning
