// The calibration samples behind ranges, found again from the ranges alone: compute_range returns
// a plain dict, which the caller hands to quantize, so the ranges are what links the two.
#include "quantized_ranges.h"

#include <bit>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace quorvia_quantizer::py_module {

namespace {

constexpr std::size_t kKept = 16;

struct Recorded {
  std::mutex lock;
  std::deque<std::pair<std::uint64_t, CalibrationDigests>> latest;
};

Recorded& recorded() {
  static Recorded r;
  return r;
}

std::uint64_t mixed(std::uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  v *= 0xc4ceb9fe1a85ec53ULL;
  return v ^ (v >> 33);
}

}  // namespace

void RangesDigest::add(std::string_view name, double low, double high) {
  const std::uint64_t h = std::hash<std::string_view>{}(name);
  // A sum of each entry's mix: the same whatever the order of the entries.
  sum_ += mixed(h ^ mixed(std::bit_cast<std::uint64_t>(low) ^ mixed(std::bit_cast<std::uint64_t>(high))));
}

void record_calibration_samples(std::uint64_t ranges, std::vector<std::size_t> samples, std::vector<std::size_t> rows) {
  Recorded& r = recorded();
  const std::lock_guard<std::mutex> hold(r.lock);
  r.latest.emplace_front(ranges, CalibrationDigests{std::make_shared<const std::vector<std::size_t>>(std::move(samples)),
                                                    std::make_shared<const std::vector<std::size_t>>(std::move(rows))});
  if (r.latest.size() > kKept) r.latest.pop_back();
}

CalibrationDigests calibration_samples_of(const npu_quantizer::GivenRanges& given) {
  RangesDigest digest;
  for (const auto& [uid, range] : given) digest.add(uid.to_string(), range.first, range.second);
  const std::uint64_t ranges = digest.value();
  Recorded& r = recorded();
  const std::lock_guard<std::mutex> hold(r.lock);
  for (const auto& [digest, samples] : r.latest) {
    if (digest == ranges) return samples;
  }
  return {};
}

}  // namespace quorvia_quantizer::py_module
