// What every fuzz target shares: the system's own error is the correct answer to hostile bytes;
// anything else that escapes a reader (a panic, a standard exception) is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>

#include "npu_utils/error.h"

namespace npu_fuzz {

// Runs one reader over the input. npu::Error is a clean refusal; every other exception leaves
// the harness, which libFuzzer (and the corpus replay) report as a crash with its text.
template <class Read>
void refuse_or_read(Read&& read) {
  try {
    std::forward<Read>(read)();
  } catch (const npu::Error&) {
  }
}

// The input with its first byte taken as a selector among `choices` readers (for targets that
// cover several record types of one reader). Empty input selects 0 with no bytes.
struct Selected {
  unsigned choice = 0;
  std::span<const std::uint8_t> rest;
};
inline Selected select(const std::uint8_t* data, std::size_t size, unsigned choices) {
  if (size == 0) return {};
  return {static_cast<unsigned>(data[0] % choices), {data + 1, size - 1}};
}

// NPU_FUZZ_STATS's value ("1": print at exit what the cases reached; a target may read others), or "".
inline std::string stats_setting() {
  const char* v = std::getenv("NPU_FUZZ_STATS");
  return v != nullptr ? v : "";
}

// The family NPU_FUZZ_FAMILY pins below `families`, or -1: a run that spends its time on one family.
inline int pinned_family(unsigned families) {
  const char* v = std::getenv("NPU_FUZZ_FAMILY");
  const int f = v != nullptr ? std::atoi(v) : -1;
  return f >= 0 && f < static_cast<int>(families) ? f : -1;
}

// select() among `families`, unless `pinned` (pinned_family's) names one: then every input is drawn
// from it, the first byte too.
inline Selected select_family(const std::uint8_t* data, std::size_t size, unsigned families, int pinned) {
  if (pinned >= 0) return {static_cast<unsigned>(pinned), {data, size}};
  return select(data, size, families);
}

// Values a harness derives from its input where the input has no room for them (tensor ranges,
// input data): a generator seeded by the whole input, so that one input always gives the same.
class Derived {
 public:
  explicit Derived(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) state_ = (state_ ^ b) * 0x100000001b3u;
    if (state_ == 0) state_ = 1;
  }
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // True once in `n` draws.
  bool one_in(std::uint64_t n) { return next() % n == 0; }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325u;
};

}  // namespace npu_fuzz
