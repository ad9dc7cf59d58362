// The NaN scan: blocks of a fixed count by their largest magnitude, then the element itself.
#include "npu_utils/nan_scan.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"

namespace npu_utils {

namespace {

// A block's largest magnitude's bits: no branch and a fixed count, which the compiler makes vector
// maxima of (a NaN's bits lie above the infinity's). Built twice, for plain x86-64 and for AVX2;
// both give the same bits. A scan with an exit per value was 5-9% of a small block's host run,
// which checks every crossing tensor.
constexpr std::uint64_t kBlock = 64;
template <class Bits>
[[gnu::always_inline]] inline Bits largest_magnitude(const std::uint8_t* block) {
  constexpr Bits kMagnitude = ~Bits{0} >> 1;
  Bits largest = 0;
  for (std::uint64_t i = 0; i < kBlock; ++i) {
    Bits bits;
    std::memcpy(&bits, block + i * sizeof(Bits), sizeof bits);
    largest = std::max(largest, static_cast<Bits>(bits & kMagnitude));
  }
  return largest;
}
template <class Bits>
Bits largest_magnitude_plain(const std::uint8_t* block) {
  return largest_magnitude<Bits>(block);
}
#if defined(__x86_64__)
template <class Bits>
__attribute__((target("avx2"))) Bits largest_magnitude_avx2(const std::uint8_t* block) {
  return largest_magnitude<Bits>(block);
}
#endif

template <class Bits>
std::optional<std::uint64_t> first_nan_of(std::span<const std::uint8_t> bytes) {
  // The infinity's bits: all exponent bits, no mantissa.
  constexpr Bits kInfinity = sizeof(Bits) == 4 ? Bits{0x7f800000u} : static_cast<Bits>(0x7ff0000000000000ull);
  constexpr Bits kMagnitude = ~Bits{0} >> 1;
  // The level is read once per process; so is the member.
  static Bits (*const largest_of)(const std::uint8_t*) = [] {
#if defined(__x86_64__)
    if (cpu_allows(CpuLevel::Avx2)) return largest_magnitude_avx2<Bits>;
#endif
    return largest_magnitude_plain<Bits>;
  }();
  const std::uint64_t n = bytes.size() / sizeof(Bits);
  std::uint64_t at = 0;
  while (at + kBlock <= n && largest_of(bytes.data() + at * sizeof(Bits)) <= kInfinity) at += kBlock;
  for (; at < n; ++at) {
    Bits bits;
    std::memcpy(&bits, bytes.data() + at * sizeof(Bits), sizeof bits);
    if ((bits & kMagnitude) > kInfinity) return at;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> first_nan(std::span<const std::uint8_t> bytes, std::size_t width) {
  if (width == 4) return first_nan_of<std::uint32_t>(bytes);
  if (width == 8) return first_nan_of<std::uint64_t>(bytes);
  throw npu::Panic("a NaN scan of floats of " + std::to_string(width) + " bytes");
}

}  // namespace npu_utils
