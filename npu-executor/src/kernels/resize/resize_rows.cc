// The resize's row loops by processor level (see resize_rows.h): the plain loops, and the AVX2
// forms (a byte shuffle for the linear gather and the nearest rows, the 16-bit pair multiply-add
// for the taps, npu_alu's requantization lanes), chosen once through npu_utils::cpu_level(); the
// Avx512 level's members are resize_rows_avx512.cc's.
#include "resize_rows.h"

#include "resize_rows_avx512.h"

#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "npu_alu/fixed_point_lanes.h"
#include "npu_alu/fixed_point_rows.h"
#include "npu_utils/level_members.h"

namespace npu_executor_common::kernels::detail {

namespace {

using u64 = std::uint64_t;

// Writes one row of pairs for the taps: output x takes words 2x and 2x + 1, the codes at x0[x] and
// x1[x] less z. With z = 128, codes 200 and 120 become 72 and -8. The columns index the row
// directly, so each must lie inside it.
template <class T>
void gather_row_portable(const T* row, const std::int32_t* x0, const std::int32_t* x1, u64 n, std::int32_t z,
                         std::int16_t* pairs) {
  u64 x = 0;
  for (; x < n; ++x) {
    pairs[2 * x] = static_cast<std::int16_t>(std::int32_t{row[x0[x]]} - z);
    pairs[2 * x + 1] = static_cast<std::int16_t>(std::int32_t{row[x1[x]]} - z);
  }
  // The padding up to a whole block is written as zeros: n = 10 pads to 16, so pairs 10 to 15 are
  // cleared.
  for (; x < resize_padded(n); ++x) pairs[2 * x] = pairs[2 * x + 1] = 0;
}

// The unnamed row length and blocks are not needed when every code is read by its own column; they
// stay in the signature so that this fits GatherMember beside the vector forms.
template <class T>
void gather_portable(const T* src, const std::int64_t* rows, u64 count, u64, const std::int32_t* x0,
                     const std::int32_t* x1, const ResizeGatherBlock*, u64 n, std::int32_t z, std::int16_t* pairs) {
  // rows[r] is an element offset into src, while the output rows lie close together, 2 * padded
  // words apart: for n = 10, row r starts at word 32 r.
  for (u64 r = 0; r < count; ++r) gather_row_portable(src + rows[r], x0, x1, n, z, pairs + 2 * resize_padded(n) * r);
}

// The sums a chunk of outputs at a time, then npu_alu's quantized multiplication of the chunk and
// its offset, held at T's bounds.
template <class T>
bool taps_portable(const std::int16_t* pairs, const std::uint32_t* upper, const std::uint32_t* lower,
                   const std::int16_t* weights, const std::uint32_t* weight_row, u64 count, u64 n,
                   std::int32_t multiplier, std::int8_t shift, std::int32_t offset, T* dst) {
  const u64 padded = resize_padded(n);
  // The chunk bounds the stack arrays whatever the row's length: n = 150 runs as 64, 64 and 22
  // outputs.
  constexpr u64 kChunk = 64;
  std::int32_t sums[kChunk], scaled[kChunk], multipliers[kChunk];
  std::int8_t shifts[kChunk];
  // The multiplication takes a multiplier and a shift per element, so the single pair is spread
  // over a chunk once and reused by every chunk of every row.
  for (u64 i = 0; i < kChunk; ++i) {
    multipliers[i] = multiplier;
    shifts[i] = shift;
  }
  for (u64 y = 0; y < count; ++y, dst += n) {
    // upper and lower number the gathered pair rows, not the source rows, so several output rows
    // may share one gathered row.
    const std::int16_t* g = pairs + 2 * padded * upper[y];
    const std::int16_t* h = pairs + 2 * padded * lower[y];
    // A weight row is 4 * padded words: the first half weighs the upper row's pairs, the second
    // half (v) the lower row's.
    const std::int16_t* w = weights + 4 * padded * weight_row[y];
    const std::int16_t* v = w + 2 * padded;
    for (u64 x0 = 0; x0 < n; x0 += kChunk) {
      const u64 len = n - x0 < kChunk ? n - x0 : kChunk;
      for (u64 i = 0; i < len; ++i) {
        const u64 x = x0 + i;
        // With pairs in -256..255 and 16-bit weights, the four products together reach at most 4 *
        // 256 * 32768 = 2^25 in magnitude, well inside i32.
        sums[i] = std::int32_t{g[2 * x]} * w[2 * x] + std::int32_t{g[2 * x + 1]} * w[2 * x + 1] +
                  std::int32_t{h[2 * x]} * v[2 * x] + std::int32_t{h[2 * x + 1]} * v[2 * x + 1];
      }
      npu_alu::multiply_by_quantized_multipliers(sums, multipliers, shifts, scaled, len);
      // Stops at the first chunk whose offset addition leaves i32; the chunks and rows before it
      // stay written in dst, so a caller can't use dst after false.
      if (!npu_alu::add_offset_saturated(scaled, offset, dst + x0, len)) return false;
    }
  }
  return true;
}

template <class T>
void nearest_portable(const T* src, const std::int64_t* rows, u64 count, u64, const std::int64_t* columns,
                      const ResizeGatherBlock*, u64 n, T* dst) {
  resize_nearest_rows_portable(src, rows, count, columns, n, dst);
}

#if defined(__x86_64__)
// Sixteen words are the pairs, or the weights of one source row, for one block of eight outputs.
// The load is unaligned, so the arrays need no special alignment.
__attribute__((target("avx2"), always_inline)) inline __m256i load_words(const std::int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The sixteen codes of `block` from `row`.
template <class T>
__attribute__((target("avx2"), always_inline)) inline __m128i shuffled(const T* row, const ResizeGatherBlock& block) {
  // The load always takes sixteen codes, however many the block uses, so `at` + 16 must not pass
  // the row's end; callers swap in a sixteen-code copy for shorter rows. The shuffle then gives 0
  // for a position byte with its top bit set, such as 0x80.
  const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + block.at));
  return _mm_shuffle_epi8(codes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block.bytes)));
}

// Each block's shuffle yields the lower and upper taps of eight outputs already interleaved, so
// widening and subtracting them gives the pairs in their final order. A spare tap reads 0 and is
// stored as -z, where the plain loop stores 0; the zero weights of the padding keep either value
// out of the sums.
template <class T>
__attribute__((target("avx2"))) void gather_avx2(const T* src, const std::int64_t* rows, u64 count, u64 row_length,
                                                 const std::int32_t* x0, const std::int32_t* x1,
                                                 const ResizeGatherBlock* blocks, u64 n, std::int32_t z,
                                                 std::int16_t* pairs) {
  // Without blocks there are no shuffle positions to use, so the columns x0 and x1 drive the plain
  // loop instead.
  if (blocks == nullptr) return gather_portable(src, rows, count, row_length, x0, x1, blocks, n, z, pairs);
  const u64 padded = resize_padded(n), block_count = padded / kResizeBlock;
  // Subtracting in 16 bits gives the same words as the plain loop, which subtracts in 32 bits and
  // then keeps the low 16.
  const __m256i zero_point = _mm256_set1_epi16(static_cast<std::int16_t>(z));
  for (u64 r = 0; r < count; ++r, pairs += 2 * padded) {
    const T* row = src + rows[r];
    // A row shorter than the sixteen codes a block reads: a padded copy (its blocks start at 0).
    alignas(16) T short_row[16] = {};
    // Loading sixteen codes straight from such a row would read past its end. The copy's tail
    // stays zero.
    if (row_length < 16) {
      std::memcpy(short_row, row, row_length * sizeof(T));
      row = short_row;
    }
    for (u64 b = 0; b < block_count; ++b) {
      const __m128i picked = shuffled(row, blocks[b]);
      // The widening follows T's sign: the byte 0xF0 becomes -16 for int8 codes and 240 for uint8
      // codes.
      const __m256i wide = std::is_signed_v<T> ? _mm256_cvtepi8_epi16(picked) : _mm256_cvtepu8_epi16(picked);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + 2 * kResizeBlock * b), _mm256_sub_epi16(wide, zero_point));
    }
  }
}

// Here a block covers sixteen outputs, not the gather's eight, so a row of n = 40 uses three: two
// whole ones and a third for the last 8 outputs.
template <class T>
__attribute__((target("avx2"))) void nearest_avx2(const T* src, const std::int64_t* rows, u64 count, u64 row_length,
                                                  const std::int64_t* columns, const ResizeGatherBlock* blocks, u64 n,
                                                  T* dst) {
  if (blocks == nullptr) return resize_nearest_rows_portable(src, rows, count, columns, n, dst);
  const u64 whole = n / 16, rest = n % 16;
  // y advances by whole runs: rows of {0, 0, 9, 9, 9} are made in two passes, of 2 and then 3
  // output rows. Only neighbouring equal rows are joined.
  for (u64 y = 0; y < count;) {
    // The rows of one source row (an upscale's run) take each block's codes from one shuffle.
    u64 same = 1;
    while (y + same < count && rows[y + same] == rows[y]) ++same;
    const T* row = src + rows[y];
    // A row shorter than the sixteen codes a block reads: a padded copy (its blocks start at 0).
    alignas(16) T short_row[16] = {};
    if (row_length < 16) {
      std::memcpy(short_row, row, row_length);
      row = short_row;
    }
    for (u64 b = 0; b < whole; ++b) {
      const __m128i codes = shuffled(row, blocks[b]);
      // Row k of the run lies k * n past dst, so one shuffle result is stored into each of them.
      for (u64 k = 0; k < same; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k * n + 16 * b), codes);
    }
    // The last block goes through a buffer so that only `rest` codes reach dst; a full
    // sixteen-byte store would run into the next row, or past the end of dst on the last one.
    if (rest != 0) {
      alignas(16) T last[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(last), shuffled(row, blocks[whole]));
      for (u64 k = 0; k < same; ++k) std::memcpy(dst + k * n + 16 * whole, last, rest);
    }
    // y and dst must move together by the run, since dst always points at output row y.
    y += same;
    dst += same * n;
  }
}

// The requantized sums of eight outputs from their pairs and weights, each lane's offset addition
// marking `bad` where it overflows (where kMayOverflow: otherwise none can).
template <bool kLeft, bool kMin, bool kMayOverflow>
__attribute__((target("avx2"), always_inline)) inline __m256i tap_lanes(const std::int16_t* g, const std::int16_t* h,
                                                                       const std::int16_t* w, const std::int16_t* v,
                                                                       const npu_alu::lanes::RequantLanes& q,
                                                                       __m256i offset, __m256i& bad) {
  // Each multiply-add joins a pair with its two weights into one 32-bit lane: the pair (10, 20)
  // with weights (3, 1) gives 50. Adding the upper and lower rows' lanes completes the four-tap
  // sum.
  const __m256i sums =
      _mm256_add_epi32(_mm256_madd_epi16(load_words(g), load_words(w)), _mm256_madd_epi16(load_words(h), load_words(v)));
  const __m256i rounded = npu_alu::lanes::requantized<kLeft, kMin>(sums, q);
  // The addition wraps. With rounded = 2147483647 and offset = 1 the sum is -2147483648, whose
  // sign differs from both, so the lane's top bit is set in `bad`. Only that top bit has a
  // meaning; the lower bits are left over from the xors.
  const __m256i sum = _mm256_add_epi32(rounded, offset);
  // A signed sum overflows when its sign differs from both operands' signs.
  if constexpr (kMayOverflow)
    bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_xor_si256(rounded, sum), _mm256_xor_si256(offset, sum)));
  // The sum is not yet held at T's bounds; the caller's saturating packs do that.
  return sum;
}

// The row loops for one requantization form, fixed at compile time so that no lane step tests the
// shift or offset. They run over the padded length, which makes every load a whole block, and trim
// only the stores to n.
template <class T, bool kLeft, bool kMin, bool kMayOverflow>
__attribute__((target("avx2"))) bool taps_lanes_avx2(const std::int16_t* pairs, const std::uint32_t* upper,
                                                     const std::uint32_t* lower, const std::int16_t* weights,
                                                     const std::uint32_t* weight_row, u64 count, u64 n,
                                                     const npu_alu::lanes::RequantLanes& q, std::int32_t offset_value,
                                                     T* dst) {
  const u64 padded = resize_padded(n);
  const __m256i offset = _mm256_set1_epi32(offset_value);
  // Sixteen lanes into bytes: the saturating packs to i16 and then to T's bytes hold each lane at
  // T's bounds; the packs work within 128-bit halves, whose 4-byte groups the permutation orders.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
  // Marks gather over all rows and are tested once at the end, so an overflow doesn't stop the
  // loop as it does in the plain one; the result is false in both.
  __m256i bad = _mm256_setzero_si256();
  for (u64 y = 0; y < count; ++y, dst += n) {
    const std::int16_t* g = pairs + 2 * padded * upper[y];
    const std::int16_t* h = pairs + 2 * padded * lower[y];
    const std::int16_t* w = weights + 4 * padded * weight_row[y];
    const std::int16_t* v = w + 2 * padded;
    u64 x = 0;
    // Sixteen outputs a round, padding included: n = 30 pads to 32 and takes two rounds, the
    // second storing 14 codes, while n = 20 pads to 24 and leaves one block for the step after the
    // loop.
    for (; x + 2 * kResizeBlock <= padded; x += 2 * kResizeBlock) {
      const __m256i a = tap_lanes<kLeft, kMin, kMayOverflow>(g + 2 * x, h + 2 * x, w + 2 * x, v + 2 * x, q, offset, bad);
      const __m256i b = tap_lanes<kLeft, kMin, kMayOverflow>(g + 2 * x + 16, h + 2 * x + 16, w + 2 * x + 16,
                                                            v + 2 * x + 16, q, offset, bad);
      // Packing gives a0-3, b0-3 in the low half and a4-7, b4-7 in the high half. After the byte
      // packs these are 4-byte groups 0, 1, 4 and 5, and taking groups 0, 4, 1, 5 restores a0-7,
      // b0-7.
      const __m256i words = _mm256_packs_epi32(a, b);
      // A lane of 300 ends as 255 for uint8 and 127 for int8, and -5 ends as 0 for uint8. A lane
      // beyond i16, such as 70000, first becomes 32767 and still ends at the upper bound.
      const __m256i bytes = std::is_signed_v<T> ? _mm256_packs_epi16(words, words) : _mm256_packus_epi16(words, words);
      const __m128i codes = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(bytes, order));
      if (x + 2 * kResizeBlock <= n) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), codes);
      } else {
        alignas(16) T last[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(last), codes);
        std::memcpy(dst + x, last, (n - x) * sizeof(T));
      }
    }
    // An odd number of blocks leaves one of eight outputs.
    if (x < padded) {
      const __m256i a = tap_lanes<kLeft, kMin, kMayOverflow>(g + 2 * x, h + 2 * x, w + 2 * x, v + 2 * x, q, offset, bad);
      // Packing the low half with the high half as 128-bit registers keeps lanes 0 to 7 in order,
      // so no permutation is needed here.
      const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
      const __m128i codes = std::is_signed_v<T> ? _mm_packs_epi16(words, words) : _mm_packus_epi16(words, words);
      alignas(16) T last[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(last), codes);
      // Between 1 and 8 codes remain, since the padding adds at most seven outputs.
      std::memcpy(dst + x, last, (n - x) * sizeof(T));
    }
  }
  // Takes each lane's top bit, the only part of `bad` that marks an overflow.
  return _mm256_movemask_ps(_mm256_castsi256_ps(bad)) == 0;
}

// Spreads the multiplier and shift over the lanes once per call, then picks the row loops for the
// form tap_form finds, before any row is processed.
template <class T>
__attribute__((target("avx2"))) bool taps_avx2(const std::int16_t* pairs, const std::uint32_t* upper,
                                               const std::uint32_t* lower, const std::int16_t* weights,
                                               const std::uint32_t* weight_row, u64 count, u64 n,
                                               std::int32_t multiplier, std::int8_t shift, std::int32_t offset, T* dst) {
  const npu_alu::lanes::RequantLanes q =
      npu_alu::lanes::requant_lanes(_mm256_set1_epi32(multiplier), _mm256_set1_epi32(shift));
  const auto run = [&](auto kernel) { return kernel(pairs, upper, lower, weights, weight_row, count, n, q, offset, dst); };
  // Only kPlain drops the overflow marks, so tap_form may return it only where no offset addition
  // can leave i32.
  switch (tap_form(q, shift, offset)) {
    case TapForm::kLeftMin: return run(taps_lanes_avx2<T, true, true, true>);
    case TapForm::kLeft: return run(taps_lanes_avx2<T, true, false, true>);
    case TapForm::kMin: return run(taps_lanes_avx2<T, false, true, true>);
    case TapForm::kMayOverflow: return run(taps_lanes_avx2<T, false, false, true>);
    case TapForm::kPlain: return run(taps_lanes_avx2<T, false, false, false>);
  }
  return false;
}
#endif

// Members of every level share one signature per operation, so choosing a level is only choosing a
// pointer.
template <class T>
using GatherMember = void (*)(const T*, const std::int64_t*, u64, u64, const std::int32_t*, const std::int32_t*,
                              const ResizeGatherBlock*, u64, std::int32_t, std::int16_t*);
template <class T>
using NearestMember = void (*)(const T*, const std::int64_t*, u64, u64, const std::int64_t*, const ResizeGatherBlock*,
                               u64, T*);
template <class T>
using TapMember = bool (*)(const std::int16_t*, const std::uint32_t*, const std::uint32_t*, const std::int16_t*,
                           const std::uint32_t*, u64, u64, std::int32_t, std::int8_t, std::int32_t, T*);

}  // namespace

// The AVX-512 members of T, where the process runs them.
template <class T>
const ResizeRowMembersOf<T>* wide_members() {
  // Null where the process doesn't run these members, so each caller needs a fallback.
  const ResizeRowWideMembers* members = resize_row_wide_members();
  if (members == nullptr) return nullptr;
  // Signedness alone tells the two member sets apart, which is enough for the two 8-bit types
  // instantiated below.
  if constexpr (std::is_signed_v<T>) return &members->i8;
  else return &members->u8;
}

// The AVX-512 gather and nearest rows pay from these row lengths on (Zen 5, one row loop against
// the other: the gather 0.79-0.87x at 256 and 512 outputs, 1.00-1.09x at 16 to 128; the nearest
// rows 0.57-0.78x from 64 on, 1.6x slower at 32, where the AVX2 member's 16-byte rounds are
// already the whole row). Shorter rows keep the AVX2 member.
constexpr u64 kWideGatherRow = 128, kWideNearestRow = 64;

// Chooses between two members by the row's output count: n = 127 runs the narrow one, n = 128 the
// wide one where there is one. The choice of members is made on the first call for each T and
// kept.
template <class T>
void resize_gather_rows(const T* src, const std::int64_t* rows, u64 count, u64 row_length, const std::int32_t* x0,
                        const std::int32_t* x1, const ResizeGatherBlock* blocks, u64 n, std::int32_t z,
                        std::int16_t* pairs) {
#if defined(__x86_64__)
  // The AVX2 member also takes the last place, so a processor of the higher level still has it for
  // short rows.
  static const GatherMember<T> narrow =
      npu_utils::level_members::pick<GatherMember<T>>(&gather_portable<T>, &gather_avx2<T>, &gather_avx2<T>);
  // Falls back to `narrow`, which must therefore be initialized first; being static, it needs no
  // capture.
  static const GatherMember<T> wide = [] {
    const ResizeRowMembersOf<T>* members = wide_members<T>();
    return members != nullptr ? GatherMember<T>{members->gather} : narrow;
  }();
  (n >= kWideGatherRow ? wide : narrow)(src, rows, count, row_length, x0, x1, blocks, n, z, pairs);
#else
  gather_portable(src, rows, count, row_length, x0, x1, blocks, n, z, pairs);
#endif
}

// Unlike the gather and the nearest rows, the taps have no length threshold: where wide members
// exist, they take every row.
template <class T>
bool resize_tap_rows(const std::int16_t* pairs, const std::uint32_t* upper, const std::uint32_t* lower,
                     const std::int16_t* weights, const std::uint32_t* weight_row, u64 count, u64 n,
                     std::int32_t multiplier, std::int8_t shift, std::int32_t offset, T* dst) {
#if defined(__x86_64__)
  static const TapMember<T> member = [] {
    if (const ResizeRowMembersOf<T>* wide = wide_members<T>()) return TapMember<T>{wide->taps};
    return npu_utils::level_members::pick<TapMember<T>>(&taps_portable<T>, &taps_avx2<T>, &taps_avx2<T>);
  }();
  return member(pairs, upper, lower, weights, weight_row, count, n, multiplier, shift, offset, dst);
#else
  return taps_portable(pairs, upper, lower, weights, weight_row, count, n, multiplier, shift, offset, dst);
#endif
}

template <class T>
void resize_nearest_rows(const T* src, const std::int64_t* rows, u64 count, u64 row_length, const std::int64_t* columns,
                         const ResizeGatherBlock* blocks, u64 n, T* dst) {
#if defined(__x86_64__)
  static const NearestMember<T> narrow =
      npu_utils::level_members::pick<NearestMember<T>>(&nearest_portable<T>, &nearest_avx2<T>, &nearest_avx2<T>);
  // The same fallback to `narrow` as in the gather, with the lower threshold of 64 outputs.
  static const NearestMember<T> wide = [] {
    const ResizeRowMembersOf<T>* members = wide_members<T>();
    return members != nullptr ? NearestMember<T>{members->nearest} : narrow;
  }();
  (n >= kWideNearestRow ? wide : narrow)(src, rows, count, row_length, columns, blocks, n, dst);
#else
  nearest_portable(src, rows, count, row_length, columns, blocks, n, dst);
#endif
}

// The templates are defined in this source file, so other files can link only against the types
// instantiated here; a further T needs its own line below and a member set in wide_members.
#define NPU_RESIZE_ROWS(T)                                                                                          \
  template void resize_gather_rows<T>(const T*, const std::int64_t*, u64, u64, const std::int32_t*,                 \
                                      const std::int32_t*, const ResizeGatherBlock*, u64, std::int32_t,             \
                                      std::int16_t*);                                                               \
  template bool resize_tap_rows<T>(const std::int16_t*, const std::uint32_t*, const std::uint32_t*,                 \
                                   const std::int16_t*, const std::uint32_t*, u64, u64, std::int32_t, std::int8_t, \
                                   std::int32_t, T*);                                                           \
  template void resize_nearest_rows<T>(const T*, const std::int64_t*, u64, u64, const std::int64_t*,                \
                                       const ResizeGatherBlock*, u64, T*);
NPU_RESIZE_ROWS(std::uint8_t)
NPU_RESIZE_ROWS(std::int8_t)
#undef NPU_RESIZE_ROWS

}  // namespace npu_executor_common::kernels::detail
