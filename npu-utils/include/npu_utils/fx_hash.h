// The system's multiplicative (Fx) hash: each 64-bit word is mixed in by a rotate, an exclusive
// or and a multiplication by 0x517cc1b727220a95.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace npu_utils {

inline constexpr std::uint64_t kFxMultiplier = 0x517cc1b727220a95ULL;

// The hash state after adding `word` to `h`.
constexpr std::uint64_t fx_add(std::uint64_t h, std::uint64_t word) { return (std::rotl(h, 5) ^ word) * kFxMultiplier; }

// Hashes one unsigned 64-bit key (a fresh state plus the key).
struct FxHashU64 {
  std::size_t operator()(std::uint64_t key) const { return static_cast<std::size_t>(fx_add(0, key)); }
};

}  // namespace npu_utils
