// What every fuzz target shares: the system's own error is the correct answer to hostile bytes;
// anything else that escapes a reader (a panic, a standard exception) is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

}  // namespace npu_fuzz
