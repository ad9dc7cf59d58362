// The resize rows' AVX-512 members (resize_rows_avx512.h): the linear taps 32 outputs a round (the
// 16-bit pair multiply-adds, npu-alu's 16-lane requantization, the offset and its overflow mark,
// the saturating packs that hold the codes at T's bounds), the gather two blocks of eight outputs a
// round and the nearest rows 64 outputs a round (the AVX2 member's 16-byte shuffles, two or four in
// one register). A row's last part goes through loads and stores masked to it, so that every output
// comes from the steps of the AVX2 member (resize_rows.cc) and the plain loop.
#include "resize_rows_avx512.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "npu_alu/fixed_point_lanes.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/vector_intrinsics.h"

// g++ 12's unmasked AVX-512 forms take an undefined pass-through register, which
// -Wmaybe-uninitialized reports wherever they are inlined (and -Wuninitialized where their operands
// are constants, as the taps' requantization lanes); every lane is defined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace npu_executor_common::kernels::detail {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {
namespace {

using u64 = std::uint64_t;

#define NPU_RESIZE_AVX512 NPU_TARGET("avx512f,avx512bw,avx512vl")

NPU_RESIZE_AVX512 inline __mmask16 lanes16_below(u64 n) { return static_cast<__mmask16>((1u << n) - 1); }
NPU_RESIZE_AVX512 inline __mmask32 words_below(u64 n) {
  return static_cast<__mmask32>(n >= 32 ? ~0u : (1u << n) - 1);
}

// A row shorter than the sixteen codes a block reads, copied into `buffer` (zeros past it; its
// blocks start at 0), else the row itself.
template <class T>
inline const T* readable_row(const T* row, u64 row_length, T (&buffer)[16]) {
  if (row_length >= 16) return row;
  std::memcpy(buffer, row, row_length * sizeof(T));
  return buffer;
}

// The sixteen codes of `block` from `row` (the AVX2 member's shuffle).
template <class T>
NPU_RESIZE_AVX512 inline __m128i block_codes(const T* row, const ResizeGatherBlock& block) {
  const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + block.at));
  return _mm_shuffle_epi8(codes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.bytes)));
}

template <class T>
NPU_RESIZE_AVX512 void gather_avx512(const T* src, const std::int64_t* rows, u64 count, u64 row_length,
                                     const std::int32_t* x0, const std::int32_t* x1, const ResizeGatherBlock* blocks,
                                     u64 n, std::int32_t z, std::int16_t* pairs) {
  const u64 padded = resize_padded(n), block_count = padded / kResizeBlock;
  if (blocks == nullptr) {
    // The plain gather (resize_rows.cc's), for the rows whose blocks the plan did not make.
    for (u64 r = 0; r < count; ++r, pairs += 2 * padded) {
      const T* row = src + rows[r];
      u64 x = 0;
      for (; x < n; ++x) {
        pairs[2 * x] = static_cast<std::int16_t>(std::int32_t{row[x0[x]]} - z);
        pairs[2 * x + 1] = static_cast<std::int16_t>(std::int32_t{row[x1[x]]} - z);
      }
      for (; x < padded; ++x) pairs[2 * x] = pairs[2 * x + 1] = 0;
    }
    return;
  }
  const __m512i zero_point = _mm512_set1_epi16(static_cast<std::int16_t>(z));
  for (u64 r = 0; r < count; ++r, pairs += 2 * padded) {
    T short_row[16] = {};
    const T* row = readable_row(src + rows[r], row_length, short_row);
    u64 b = 0;
    // Two blocks a round: their 32 codes shuffled in one 256-bit register, widened into 32 words.
    for (; b + 2 <= block_count; b += 2) {
      const __m256i codes = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + blocks[b].at))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + blocks[b + 1].at)), 1);
      const __m256i order = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[b].bytes))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[b + 1].bytes)), 1);
      const __m256i picked = _mm256_shuffle_epi8(codes, order);
      const __m512i words = std::is_signed_v<T> ? _mm512_cvtepi8_epi16(picked) : _mm512_cvtepu8_epi16(picked);
      _mm512_storeu_si512(pairs + 2 * kResizeBlock * b, _mm512_sub_epi16(words, zero_point));
    }
    if (b < block_count) {
      const __m128i picked = block_codes(row, blocks[b]);
      const __m256i words = std::is_signed_v<T> ? _mm256_cvtepi8_epi16(picked) : _mm256_cvtepu8_epi16(picked);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + 2 * kResizeBlock * b),
                          _mm256_sub_epi16(words, _mm512_castsi512_si256(zero_point)));
    }
  }
}

// Four blocks' codes in one register.
template <class T>
NPU_RESIZE_AVX512 inline __m512i four_blocks(const T* row, const ResizeGatherBlock* blocks) {
  __m512i v = _mm512_castsi128_si512(block_codes(row, blocks[0]));
  v = _mm512_inserti32x4(v, block_codes(row, blocks[1]), 1);
  v = _mm512_inserti32x4(v, block_codes(row, blocks[2]), 2);
  return _mm512_inserti32x4(v, block_codes(row, blocks[3]), 3);
}

template <class T>
NPU_RESIZE_AVX512 void nearest_avx512(const T* src, const std::int64_t* rows, u64 count, u64 row_length,
                                      const std::int64_t* columns, const ResizeGatherBlock* blocks, u64 n, T* dst) {
  if (blocks == nullptr) return resize_nearest_rows_portable(src, rows, count, columns, n, dst);
  for (u64 y = 0; y < count;) {
    // The rows of one source row (an upscale's run) take each round's codes from one set of shuffles.
    u64 same = 1;
    while (y + same < count && rows[y + same] == rows[y]) ++same;
    T short_row[16] = {};
    const T* row = readable_row(src + rows[y], row_length, short_row);
    u64 x = 0;
    // Four blocks a round, then a block a round and the last one's outputs by a masked store.
    for (; x + 64 <= n; x += 64) {
      const __m512i codes = four_blocks(row, blocks + x / 16);
      for (u64 k = 0; k < same; ++k) _mm512_storeu_si512(dst + k * n + x, codes);
    }
    for (; x + 16 <= n; x += 16) {
      const __m128i codes = block_codes(row, blocks[x / 16]);
      for (u64 k = 0; k < same; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k * n + x), codes);
    }
    if (x < n) {
      const __m128i codes = block_codes(row, blocks[x / 16]);
      const __mmask16 m = lanes16_below(n - x);
      for (u64 k = 0; k < same; ++k) _mm_mask_storeu_epi8(dst + k * n + x, m, codes);
    }
    y += same;
    dst += same * n;
  }
}

// Sixteen lanes held at T's bounds.
template <class T>
NPU_RESIZE_AVX512 inline __m512i held16(__m512i x) {
  const __m512i lo = _mm512_set1_epi32(std::numeric_limits<T>::min()), hi = _mm512_set1_epi32(std::numeric_limits<T>::max());
  return _mm512_min_epi32(_mm512_max_epi32(x, lo), hi);
}

// The requantized sums of sixteen outputs from their pairs and weights (the lanes of `words`
// only, the rest read as 0), each lane's offset addition marking `bad` where it overflows (where
// kMayOverflow: otherwise none can), held at T's bounds.
template <class T, bool kLeft, bool kMin, bool kMayOverflow>
NPU_RESIZE_AVX512 inline __m512i tap_lanes16(const std::int16_t* g, const std::int16_t* h, const std::int16_t* w,
                                             const std::int16_t* v, __mmask32 words,
                                             const npu_alu::lanes::RequantLanes16& q, __m512i offset,
                                             __mmask16& bad) {
  const __m512i sums = _mm512_add_epi32(_mm512_madd_epi16(_mm512_maskz_loadu_epi16(words, g), _mm512_maskz_loadu_epi16(words, w)),
                                        _mm512_madd_epi16(_mm512_maskz_loadu_epi16(words, h), _mm512_maskz_loadu_epi16(words, v)));
  const __m512i rounded = npu_alu::lanes::requantized16<kLeft, kMin>(sums, q);
  const __m512i sum = _mm512_add_epi32(rounded, offset);
  // A signed sum overflows when its sign differs from both operands' signs.
  if constexpr (kMayOverflow) {
    const __m512i both = _mm512_and_si512(_mm512_xor_si512(rounded, sum), _mm512_xor_si512(offset, sum));
    bad = static_cast<__mmask16>(bad | _mm512_mask_cmplt_epi32_mask(0xFFFF, both, _mm512_setzero_si512()));
  }
  return held16<T>(sum);
}
// The same of the whole 32 words of a round, without a mask, before the hold at T's bounds.
template <bool kLeft, bool kMin, bool kMayOverflow>
NPU_RESIZE_AVX512 inline __m512i tap_sums16(const std::int16_t* g, const std::int16_t* h, const std::int16_t* w,
                                            const std::int16_t* v, const npu_alu::lanes::RequantLanes16& q,
                                            __m512i offset, __mmask16& bad) {
  const __m512i sums = _mm512_add_epi32(_mm512_madd_epi16(_mm512_loadu_si512(g), _mm512_loadu_si512(w)),
                                        _mm512_madd_epi16(_mm512_loadu_si512(h), _mm512_loadu_si512(v)));
  const __m512i rounded = npu_alu::lanes::requantized16<kLeft, kMin>(sums, q);
  const __m512i sum = _mm512_add_epi32(rounded, offset);
  if constexpr (kMayOverflow) {
    const __m512i both = _mm512_and_si512(_mm512_xor_si512(rounded, sum), _mm512_xor_si512(offset, sum));
    bad = static_cast<__mmask16>(bad | _mm512_mask_cmplt_epi32_mask(0xFFFF, both, _mm512_setzero_si512()));
  }
  return sum;
}

template <class T, bool kLeft, bool kMin, bool kMayOverflow>
NPU_RESIZE_AVX512 bool taps_lanes_avx512(const std::int16_t* pairs, const std::uint32_t* upper,
                                         const std::uint32_t* lower, const std::int16_t* weights,
                                         const std::uint32_t* weight_row, u64 count, u64 n,
                                         const npu_alu::lanes::RequantLanes16& q, std::int32_t offset_value, T* dst) {
  const u64 padded = resize_padded(n);
  const __m512i offset = _mm512_set1_epi32(offset_value);
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 0, 4, 8, 12, 1, 5, 9, 13);
  __mmask16 bad = 0;
  for (u64 y = 0; y < count; ++y, dst += n) {
    const std::int16_t* g = pairs + 2 * padded * upper[y];
    const std::int16_t* h = pairs + 2 * padded * lower[y];
    const std::int16_t* w = weights + 4 * padded * weight_row[y];
    const std::int16_t* v = w + 2 * padded;
    u64 x = 0;
    // Thirty-two outputs a round: the saturating packs to i16 and then to T's bytes hold each lane at
    // T's bounds; they work within 128-bit quarters, whose 4-byte groups the permutation orders.
    for (; x + 32 <= n; x += 32) {
      const __m512i a = tap_sums16<kLeft, kMin, kMayOverflow>(g + 2 * x, h + 2 * x, w + 2 * x, v + 2 * x, q, offset, bad);
      const __m512i b = tap_sums16<kLeft, kMin, kMayOverflow>(g + 2 * x + 32, h + 2 * x + 32, w + 2 * x + 32,
                                                              v + 2 * x + 32, q, offset, bad);
      const __m512i words = _mm512_packs_epi32(a, b);
      const __m512i bytes = std::is_signed_v<T> ? _mm512_packs_epi16(words, words) : _mm512_packus_epi16(words, words);
      const __m512i codes = _mm512_permutexvar_epi32(order, bytes);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), _mm512_castsi512_si256(codes));
    }
    if (x + 16 <= n) {
      const __m512i sums = tap_sums16<kLeft, kMin, kMayOverflow>(g + 2 * x, h + 2 * x, w + 2 * x, v + 2 * x, q, offset, bad);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm512_cvtepi32_epi8(held16<T>(sums)));
      x += 16;
    }
    // The last outputs below sixteen: their words only are read (the padding ends a block of
    // eight past them at most), their codes only stored.
    if (x < n) {
      const __m512i codes = tap_lanes16<T, kLeft, kMin, kMayOverflow>(g + 2 * x, h + 2 * x, w + 2 * x, v + 2 * x,
                                                                       words_below(2 * (n - x)), q, offset, bad);
      _mm512_mask_cvtepi32_storeu_epi8(dst + x, lanes16_below(n - x), codes);
    }
  }
  return bad == 0;
}

template <class T>
NPU_RESIZE_AVX512 bool taps_avx512(const std::int16_t* pairs, const std::uint32_t* upper, const std::uint32_t* lower,
                                   const std::int16_t* weights, const std::uint32_t* weight_row, u64 count, u64 n,
                                   std::int32_t multiplier, std::int8_t shift, std::int32_t offset, T* dst) {
  const npu_alu::lanes::RequantLanes16 q =
      npu_alu::lanes::requant_lanes16(_mm512_set1_epi32(multiplier), _mm512_set1_epi32(shift));
  const auto run = [&](auto kernel) { return kernel(pairs, upper, lower, weights, weight_row, count, n, q, offset, dst); };
  switch (tap_form(q, shift, offset)) {
    case TapForm::kLeftMin: return run(taps_lanes_avx512<T, true, true, true>);
    case TapForm::kLeft: return run(taps_lanes_avx512<T, true, false, true>);
    case TapForm::kMin: return run(taps_lanes_avx512<T, false, true, true>);
    case TapForm::kMayOverflow: return run(taps_lanes_avx512<T, false, false, true>);
    case TapForm::kPlain: return run(taps_lanes_avx512<T, false, false, false>);
  }
  return false;
}

#undef NPU_RESIZE_AVX512

}  // namespace

constexpr ResizeRowWideMembers kResizeRowMembers{
    {&gather_avx512<std::uint8_t>, &taps_avx512<std::uint8_t>, &nearest_avx512<std::uint8_t>},
    {&gather_avx512<std::int8_t>, &taps_avx512<std::int8_t>, &nearest_avx512<std::int8_t>}};

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

#if defined(NPU_PORTABLE_INTRINSICS)
// This build is linked into a program as objects of their own, so that this registration runs.
[[maybe_unused]] const bool kResizeRowMembersRegistered =
    (set_portable_resize_row_members(&portable_intrinsics::kResizeRowMembers), true);
#else
namespace {
std::atomic<const ResizeRowWideMembers*> g_portable_resize_rows{nullptr};
}  // namespace

void set_portable_resize_row_members(const ResizeRowWideMembers* members) { g_portable_resize_rows.store(members); }

const ResizeRowWideMembers* resize_row_wide_members() {
  // NPU_CPU_LEVEL=simde-avx512: the portable second build's members, where linked (the process's
  // level is then portable).
  if (const std::optional<npu_utils::CpuLevel> emulated = npu_utils::portable_intrinsics_level())
    return *emulated == npu_utils::CpuLevel::Avx512 ? g_portable_resize_rows.load() : nullptr;
#if NPU_VECTOR_MEMBERS
  if (npu_utils::cpu_allows(npu_utils::CpuLevel::Avx512)) return &native::kResizeRowMembers;
#endif
  return nullptr;
}
#endif

}  // namespace npu_executor_common::kernels::detail
