// The proven float form of a channel's requantization against the fixed-point code: wherever the
// proof takes a channel, every sum of its range must give the same code, scalar and in the lanes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "harness.h"
#include "npu_alu/fixed_point.h"
#include "npu_alu/float_requant.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"

namespace {

struct Fields {
  std::int32_t multiplier;
  std::int8_t shift;
  std::int32_t offset, bias, lo, span;
  std::uint8_t kind;
};

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void lanes_of(const npu_alu::FloatRequantChannel& ch, const std::int32_t* x,
                                                  std::int32_t* out) {
  const npu_alu::lanes::FloatRequantLanes q = npu_alu::lanes::float_requant_lanes(ch);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
  const __m256i r = ch.one_offset ? npu_alu::lanes::float_requantized<true>(v, q)
                                  : npu_alu::lanes::float_requantized<false>(v, q);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), r);
}
#endif

[[noreturn]] void finding(const char* what) { throw npu::Panic(what); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fields f{};
  if (size < 18) return 0;
  std::memcpy(&f.multiplier, data, 4);
  f.shift = static_cast<std::int8_t>(data[4]);
  std::memcpy(&f.offset, data + 5, 4);
  std::memcpy(&f.bias, data + 9, 4);
  std::memcpy(&f.lo, data + 13, 4);
  f.kind = data[17];
  // A byte past the fields: how many floats from the nearest scale the proof may try (none for
  // shorter inputs).
  const int steps = size > 18 ? data[18] % 4 : 0;
  const bool u8 = f.kind & 1;
  const std::int32_t lowest = u8 ? 0 : -128, highest = u8 ? 255 : 127;
  // Offsets near the codes, biases and ranges of a convolution's reach, spans short enough to
  // walk whole.
  f.offset = lowest - 8 + static_cast<std::int32_t>(static_cast<std::uint32_t>(f.offset) % 272);
  f.multiplier = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.multiplier) >> 1);
  f.shift = static_cast<std::int8_t>(-(static_cast<std::uint8_t>(f.shift) % 26) + 2);
  f.bias %= 1 << 22;
  f.lo %= 1 << 24;
  const std::int64_t lo = f.lo, hi = std::min<std::int64_t>(lo + ((f.kind >> 1) % 64) * 2048, std::int64_t{1} << 24);
  npu_alu::FloatRequantChannel ch;
  npu_fuzz::refuse_or_read([&] {
    if (!npu_alu::float_requant_channel(f.multiplier, f.shift, f.offset, f.bias, lowest, highest, lo, hi, ch, steps))
      return;
    const bool lanes = npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2);
    for (std::int64_t x0 = lo; x0 <= hi; x0 += 8) {
      std::int32_t x[8], got[8];
      for (int k = 0; k < 8; ++k) x[k] = static_cast<std::int32_t>(std::min(x0 + k, hi));
#if defined(__x86_64__)
      if (lanes) lanes_of(ch, x, got);
#endif
      for (int k = 0; k < 8; ++k) {
        const std::int64_t v =
            f.offset + npu_alu::multiply_by_quantized_multiplier(x[k] + f.bias, f.multiplier, f.shift);
        const std::int32_t want = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, lowest, highest));
        if (npu_alu::float_requantized(ch, x[k], lowest, highest) != want) finding("float form differs");
        if (lanes && std::clamp(got[k], lowest, highest) != want) finding("float lanes differ");
      }
    }
  });
  return 0;
}
