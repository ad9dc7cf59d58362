// Histograms of calibration values anchored at zero, and the range searches over them.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "npu_utils/text.h"

namespace npu_quantizer {

// A (lo, hi) range with lo <= 0 <= hi.
using Range = std::pair<double, double>;

// A batch of values to bin where it lies, without copying it: 64- or 32-bit floats (only one of
// the spans is used, f32 when it is not empty), binned as they are or, with `magnitudes`, as |v|.
// Non-finite values are skipped.
struct BatchView {
  std::span<const double> f64;
  std::span<const float> f32;
  bool magnitudes = false;
  // False when no finite value of the batch is negative (the binning then skips the sign).
  bool any_negative = true;
};

// The finite values of a batch: how many, the least and greatest (of their magnitudes for a batch
// binned by magnitude), and whether one is negative.
struct BatchExtent {
  std::uint64_t finite = 0;
  bool saw_negative = false;
  double vmin = 0.0, vmax = 0.0;
};

// Counts of values by distance from zero: bin i of a side counts i*width <= |v| < (i+1)*width, the
// last bin of a side also everything beyond it; exact zeros go to zero_bin.
struct Histogram {
  std::vector<std::uint64_t> neg_hist;
  std::vector<std::uint64_t> pos_hist;
  std::uint64_t zero_bin = 0;
  double width = 0.0;

  // True before the first build: no bins on either side.
  bool empty() const { return neg_hist.empty() && pos_hist.empty(); }

  // A histogram of about `bins` bins over [min(min, 0), max(max, 0)] holding the finite values.
  // Throws npu::Error "all the collected values are 0" when that range is [0, 0].
  static Histogram create(std::uint64_t bins, std::span<const double> values, double min, double max);
  static Histogram create(std::uint64_t bins, const BatchView& values, double min, double max);

  // Adds a batch whose finite values lie in [min, max], widening the histogram at its width when
  // the batch reaches beyond its ends. A batch so far outside that the widened histogram would
  // pass kMaxMergeBins is merged into a coarser copy (bin width doubled until it fits), so memory
  // stays bounded; a batch no finite width can reach throws npu::Error and changes nothing.
  void merge(std::span<const double> values, double min, double max);
  void merge(const BatchView& values, double min, double max);
  // The same for a batch of unknown range, which is found and returned (nothing is added when
  // the batch has no finite value; any_negative is not read). A float batch within the
  // histogram's range is ranged and binned in one pass over its values.
  BatchExtent merge_scanned(const BatchView& values);

  // Joins neighbouring bins in groups of a power of two until both sides hold at most `limit`
  // bins together (limit >= 2).
  void downsample(std::uint64_t limit);

  // The range of least Kullback-Leibler divergence against its 8-bit quantization (128 levels when
  // symmetric, else 256), among the ranges that keep at least half of each side's values. Throws
  // npu::Error when no candidate exists (too few bins).
  Range entropy_range(bool symmetric) const;

  // The range that keeps `percentage` percent of the values, cutting the tails. Throws npu::Error
  // "`percentage` was not between 0 and 100: <p>" for a percentage outside [0, 100] or NaN.
  Range percentile_range(double percentage) const;

  // The range of least weighted squared quantization error (values outside the range weigh
  // `outlier_weight`). Throws npu::Error when no candidate exists (too few bins).
  Range error_search_range(bool symmetric, double outlier_weight) const;

  // Bins the intermediate histogram of one merge may hold before the old bins are coarsened.
  static constexpr std::uint64_t kMaxMergeBins = std::uint64_t{1} << 20;

  void fmt_debug(npu_utils::Formatter& f) const;
  friend bool operator==(const Histogram&, const Histogram&) = default;
};

// One candidate of a range search: bins kept on each side and its score.
struct Candidate {
  std::uint64_t nn = 0;
  std::uint64_t np = 0;
  double score = 0.0;
};

// True when `later` (enumerated after `earlier`) is the better candidate: the smaller score (a NaN
// score loses against any number), then the larger nn + np, then the later one.
bool better_candidate(const Candidate& earlier, const Candidate& later);

// The lower bounds by which the range searches skip blocks of candidates without estimating them,
// for blocks [a, b] of one diagonal L: every candidate (nn, L - nn) with nn in [a, b] scores at
// least this much bin by bin; -inf where the bound does not apply or [a, b] reaches beyond the
// diagonal's candidates. The entropy bound without `with_levels` is the cheaper one tried first;
// the error bound of one candidate (a == b) is the one that rules out a candidate whose estimate
// is unsure. Public for tests.
std::vector<double> entropy_lower_bounds(const Histogram& h, bool symmetric, std::uint64_t L,
                                         std::span<const std::pair<std::uint64_t, std::uint64_t>> blocks,
                                         bool with_levels);
std::vector<double> error_lower_bounds(const Histogram& h, double outlier_weight, std::uint64_t L,
                                       std::span<const std::pair<std::uint64_t, std::uint64_t>> blocks);

// The vectors the binning may use: the widest the vector-level switch allows (the default), at
// most AVX2, or none; a limit never goes above the switch. Every form counts alike; for tests that
// check each against the others.
enum class BinningVectors { Widest, Avx2, None };
void limit_binning_vectors(BinningVectors limit);

// Sequence smoothing of the entropy search: normalise to sum 1, give zero entries 1e-8 and take
// that mass evenly from the others. Public for tests.
void smooth_distribution(std::vector<double>& d);

}  // namespace npu_quantizer
