// The lane route's AVX-512 VNNI member: a block's 16 channels in one 512-bit vector where the AVX2
// member takes two halves of 8, each pair's two products and their sum in one vpdpwssd, the 16
// lanes requantized together, four positions' codes packed at once.
#include "depthwise_row_parts.h"

#include <cstring>
#include <type_traits>

// g++ 12's unmasked AVX-512 shifts and products take an undefined pass-through register, which
// -Wmaybe-uninitialized reports wherever they are inlined; every lane is defined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu_alu::depthwise_rows {

#if NPU_VECTOR_MEMBERS
inline namespace NPU_INTRINSICS_NAMESPACE {
namespace {

#define NPU_LANES_VNNI NPU_TARGET("avx2,fma,avx512f,avx512bw,avx512vnni") __attribute__((always_inline))

// The 128-bit quarters 1 and 2 swapped: channel order to the lanes' (0-3, 8-11, 4-7, 12-15) and
// back.
NPU_LANES_VNNI inline __m512i swapped_quarters(__m512i v) { return _mm512_shuffle_i32x4(v, v, _MM_SHUFFLE(3, 1, 2, 0)); }

// The rounded shift of lanes::offset_requantized on 16 lanes of their own constants.
struct LaneShift16 {
  static constexpr bool kQuad = false;
  __m512i multiplier, multiplier_odd, count, up_even, up_odd, down_even, down_odd;
  NPU_LANES_VNNI explicit LaneShift16(const LaneBlock& b) {
    alignas(64) std::int64_t up_even_at[8], up_odd_at[8], down_even_at[8], down_odd_at[8];
    for (u64 j = 0; j < 8; ++j) {
      up_even_at[j] = b.up[2 * j], up_odd_at[j] = b.up[2 * j + 1];
      down_even_at[j] = b.down[2 * j], down_odd_at[j] = b.down[2 * j + 1];
    }
    multiplier = _mm512_loadu_si512(b.multipliers);
    multiplier_odd = _mm512_srli_epi64(multiplier, 32);
    count = _mm512_loadu_si512(b.counts);
    up_even = _mm512_load_si512(up_even_at), up_odd = _mm512_load_si512(up_odd_at);
    down_even = _mm512_load_si512(down_even_at), down_odd = _mm512_load_si512(down_odd_at);
  }
  // Each 64-bit product picks its constant by the sign of the product for the even lanes, of y
  // for the odd ones, as picked_by_sign's blends read them.
  NPU_LANES_VNNI __m512i operator()(__m512i y) const {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i product = _mm512_mul_epi32(y, multiplier);
    const __m512i odd_product = _mm512_mul_epi32(_mm512_srli_epi64(y, 32), multiplier_odd);
    const __m512i even =
        _mm512_add_epi64(product, _mm512_mask_blend_epi64(_mm512_cmpgt_epi64_mask(zero, product), up_even, down_even));
    const __m512i odd =
        _mm512_add_epi64(odd_product, _mm512_mask_blend_epi64(_mm512_cmpgt_epi64_mask(zero, y), up_odd, down_odd));
    return _mm512_srav_epi32(_mm512_mask_blend_epi32(static_cast<__mmask16>(0xAAAA), _mm512_srli_epi64(even, 32), odd),
                             count);
  }
};
// FloatRequant on 16 lanes of their own constants (a lane of one offset holds it twice).
template <bool kOne>
struct LaneFloat16 {
  static constexpr bool kQuad = false;
  __m512 scale, offset, offset_below;
  NPU_LANES_VNNI explicit LaneFloat16(const LaneBlock& b)
      : scale(_mm512_loadu_ps(b.scales)),
        offset(_mm512_loadu_ps(b.float_offsets)),
        offset_below(_mm512_loadu_ps(b.float_offsets_below)) {}
  NPU_LANES_VNNI __m512i operator()(__m512i x) const {
    __m512 o = offset;
    if constexpr (!kOne) o = _mm512_mask_blend_ps(_mm512_cmpgt_epi32_mask(_mm512_setzero_si512(), x), offset, offset_below);
    // The zero-masked conversions: g++ 12's plain forms read an undefined source register.
    return _mm512_maskz_cvtps_epi32(0xFFFF, _mm512_fmadd_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, x), scale, o));
  }
};
// Four vectors of requantized lanes as codes, vector j's quarter m at 32-bit lane 4m + j: the two
// saturating packs hold each code at T's bounds, as one narrowing conversion does.
template <class T>
NPU_LANES_VNNI inline __m512i lane_packed(__m512i a, __m512i b, __m512i c, __m512i d) {
  const __m512i low = _mm512_packs_epi32(a, b), high = _mm512_packs_epi32(c, d);
  return std::is_signed_v<T> ? _mm512_packs_epi16(low, high) : _mm512_packus_epi16(low, high);
}
// Four positions' codes by a requantization q of 16 lanes: each position's lanes requantized, then
// lane_packed.
template <class T, class Requant>
NPU_LANES_VNNI inline __m512i lane_quad_packed(const Requant& q, __m512i s0, __m512i s1, __m512i s2, __m512i s3) {
  return lane_packed<T>(q(s0), q(s1), q(s2), q(s3));
}
// The lanes of lane_quad_packed's codes that give each position's 16 codes in channel order (its
// lanes' quarters 0, 2, 1, 3).
NPU_LANES_VNNI inline __m512i lane_quad_order() {
  return _mm512_setr_epi32(0, 8, 4, 12, 1, 9, 5, 13, 2, 10, 6, 14, 3, 11, 7, 15);
}
// One half of each form, the float form's lanes in half kFloat (quarters 2 kFloat and 2 kFloat + 1).
template <int kFloat>
struct LaneMixed16 {
  static constexpr bool kQuad = true;
  LaneShift16 shift;
  LaneFloat16<false> floating;
  __mmask16 floats;
  // The forms' constants of their own half twice, for two positions' halves in one vector.
  LaneShift16 shift_twice;
  LaneFloat16<false> floating_twice;
  static constexpr int kShiftHalves = kFloat == 0 ? _MM_SHUFFLE(3, 2, 3, 2) : _MM_SHUFFLE(1, 0, 1, 0);
  static constexpr int kFloatHalves = kFloat == 0 ? _MM_SHUFFLE(1, 0, 1, 0) : _MM_SHUFFLE(3, 2, 3, 2);
  template <int kHalves>
  NPU_LANES_VNNI static __m512i halves(__m512i a, __m512i b) {
    return _mm512_shuffle_i32x4(a, b, kHalves);
  }
  template <int kHalves>
  NPU_LANES_VNNI static __m512 halves(__m512 a) {
    return _mm512_castsi512_ps(_mm512_shuffle_i32x4(_mm512_castps_si512(a), _mm512_castps_si512(a), kHalves));
  }
  NPU_LANES_VNNI explicit LaneMixed16(const LaneBlock& b)
      : shift(b), floating(b), floats(static_cast<__mmask16>(kFloat == 0 ? 0x00FF : 0xFF00)), shift_twice(b),
        floating_twice(b) {
    for (__m512i* v : {&shift_twice.multiplier, &shift_twice.multiplier_odd, &shift_twice.count, &shift_twice.up_even,
                       &shift_twice.up_odd, &shift_twice.down_even, &shift_twice.down_odd})
      *v = halves<kShiftHalves>(*v, *v);
    for (__m512* v : {&floating_twice.scale, &floating_twice.offset, &floating_twice.offset_below})
      *v = halves<kFloatHalves>(*v);
  }
  NPU_LANES_VNNI __m512i operator()(__m512i x) const { return _mm512_mask_blend_epi32(floats, shift(x), floating(x)); }
  // lane_quad_packed's codes with each form over the halves of two positions at once (half the
  // work of both forms over every lane): the shift form's halves of positions 0 and 1, then of 2
  // and 3, the float form's likewise; quad_order() finds each position's codes in them.
  template <class T>
  NPU_LANES_VNNI __m512i quad_packed(__m512i s0, __m512i s1, __m512i s2, __m512i s3) const {
    const __m512i a = shift_twice(halves<kShiftHalves>(s0, s1)), b = shift_twice(halves<kShiftHalves>(s2, s3));
    const __m512i c = floating_twice(halves<kFloatHalves>(s0, s1)), d = floating_twice(halves<kFloatHalves>(s2, s3));
    return lane_packed<T>(a, b, c, d);
  }
  // Position p's channel quarter k lies in its lanes' quarter r = 0, 2, 1, 3 (of k), in half r / 2:
  // in the form's vector of positions p / 2 (a or b, c or d) at quarter 2 (p mod 2) + r mod 2.
  NPU_LANES_VNNI static __m512i quad_order() {
    alignas(64) i32 order[16];
    for (int p = 0; p < 4; ++p)
      for (int k = 0; k < 4; ++k) {
        const int r = k == 1 ? 2 : k == 2 ? 1 : k, floated = r / 2 == kFloat ? 2 : 0;
        order[4 * p + k] = 4 * (2 * (p % 2) + r % 2) + floated + p / 2;
      }
    return _mm512_load_si512(order);
  }
};

// The block's padded plane as pairs of rows dh apart, as lane_pairs_avx2 builds it: lane l of
// position (y, x) holds the upper row's code less the zero point in its low 16 bits, the lower
// row's in its high ones, each 0 where its row lies in the padding; the two 16-bit unpacks give
// the lanes' order.
template <class T>
NPU_LANES_VNNI inline void lane_pairs_vnni(const LaneBlock& b) {
  const __m256i zp = _mm256_set1_epi16(static_cast<std::int16_t>(b.zero_point)), none = _mm256_setzero_si256();
  const __m512i zero = _mm512_setzero_si512();
  const u64 c = b.c, w = b.w, h = b.h, top = b.top, left = b.left, wp = b.wp, dh = b.dh;
  const auto widened = [&](const std::uint8_t* p) NPU_LANES_VNNI {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_sub_epi16(std::is_signed_v<T> ? _mm256_cvtepi8_epi16(v) : _mm256_cvtepu8_epi16(v), zp);
  };
  const auto put = [](i32* to, __m256i upper, __m256i lower) NPU_LANES_VNNI {
    const __m512i low = _mm512_castsi256_si512(_mm256_unpacklo_epi16(upper, lower));
    _mm512_storeu_si512(to, _mm512_inserti64x4(low, _mm256_unpackhi_epi16(upper, lower), 1));
  };
  for (u64 y = 0; y < b.hp; ++y) {
    i32* const row = b.pair_plane + y * wp * 16;
    const bool upper = y >= top && y - top < h, lower = y + dh >= top && y + dh - top < h;
    const std::uint8_t* const up = upper ? b.codes_in + (y - top) * w * c : b.codes_in;
    const std::uint8_t* const low = lower ? b.codes_in + (y + dh - top) * w * c : b.codes_in;
    for (u64 x = 0; x < left; ++x) _mm512_storeu_si512(row + x * 16, zero);
    if (upper && lower) {
      for (u64 x = 0; x < w; ++x) put(row + (left + x) * 16, widened(up + x * c), widened(low + x * c));
    } else if (upper || lower) {
      for (u64 x = 0; x < w; ++x)
        put(row + (left + x) * 16, upper ? widened(up + x * c) : none, lower ? widened(low + x * c) : none);
    } else {
      for (u64 x = 0; x < w; ++x) _mm512_storeu_si512(row + (left + x) * 16, zero);
    }
    for (u64 x = left + w; x < wp; ++x) _mm512_storeu_si512(row + x * 16, zero);
  }
}

// Every output position's sums from the bias on, pair by pair (kPairs of them kept in registers; 0:
// b.pairs read in place), requantized by q, held at T's bounds and stored in channel order. Four
// positions at a time: their sums in four chains side by side (one chain of dependent vpdpwssd a
// position left the core waiting on their latency), and one pack of their 64 codes in place of a
// narrowing conversion each.
template <class T, u64 kPairs, class Requant>
NPU_LANES_VNNI inline void lane_positions_vnni(const LaneBlock& b, const Requant& q) {
  const u64 pairs = kPairs != 0 ? kPairs : b.pairs;
  u64 offsets[kPairs == 0 ? 1 : kPairs];
  __m512i kept[kPairs == 0 ? 1 : kPairs];
  const u64* off = b.offsets;
  if constexpr (kPairs != 0) {
    for (u64 k = 0; k < kPairs; ++k) offsets[k] = b.offsets[k], kept[k] = _mm512_loadu_si512(b.words + k * 16);
    off = offsets;
  }
  const __m512i bias = _mm512_loadu_si512(b.biases), zero = _mm512_setzero_si512(), half = _mm512_set1_epi32(128);
  const i32* const words = b.words;
  const u64 ow = b.ow, c = b.c, row_step = b.sh * b.wp * 16, col_step = b.sw * 16, positions = b.oh * ow;
  std::uint8_t* const out = b.codes_out;
  const auto word = [&](u64 k) NPU_LANES_VNNI { return kPairs != 0 ? kept[k] : _mm512_loadu_si512(words + k * 16); };
  // (kQuad: whether the requantization packs four positions itself, and where they lie.)
  constexpr bool kOwnQuad = Requant::kQuad;
  __m512i order;
  if constexpr (kOwnQuad) order = Requant::quad_order();
  else order = lane_quad_order();
  u64 oy = 0, ox = 0;
  const auto next = [&]() NPU_LANES_VNNI {
    const i32* const at = b.pair_plane + oy * row_step + ox * col_step;
    if (++ox == ow) ox = 0, ++oy;
    return at;
  };
  u64 p = 0;
  for (; p + 4 <= positions; p += 4) {
    const i32* const a0 = next();
    const i32* const a1 = next();
    const i32* const a2 = next();
    const i32* const a3 = next();
    __m512i s0 = bias, s1 = bias, s2 = bias, s3 = bias;
#pragma GCC unroll 16
    for (u64 k = 0; k < pairs; ++k) {
      const __m512i w = word(k);
      s0 = _mm512_dpwssd_epi32(s0, _mm512_loadu_si512(a0 + off[k]), w);
      s1 = _mm512_dpwssd_epi32(s1, _mm512_loadu_si512(a1 + off[k]), w);
      s2 = _mm512_dpwssd_epi32(s2, _mm512_loadu_si512(a2 + off[k]), w);
      s3 = _mm512_dpwssd_epi32(s3, _mm512_loadu_si512(a3 + off[k]), w);
    }
    __m512i packed;
    if constexpr (kOwnQuad) packed = q.template quad_packed<T>(s0, s1, s2, s3);
    else packed = lane_quad_packed<T>(q, s0, s1, s2, s3);
    // The zero-masked forms: g++ 12's plain permutation and extracts read an undefined source
    // register, which -Wmaybe-uninitialized reports.
    const __m512i codes = _mm512_maskz_permutexvar_epi32(0xFFFF, order, packed);
    std::uint8_t* const to = out + p * c;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm512_maskz_extracti32x4_epi32(0xF, codes, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + c), _mm512_maskz_extracti32x4_epi32(0xF, codes, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * c), _mm512_maskz_extracti32x4_epi32(0xF, codes, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * c), _mm512_maskz_extracti32x4_epi32(0xF, codes, 3));
  }
  for (; p < positions; ++p) {
    const i32* const at = next();
    __m512i sum = bias;
#pragma GCC unroll 16
    for (u64 k = 0; k < pairs; ++k) sum = _mm512_dpwssd_epi32(sum, _mm512_loadu_si512(at + off[k]), word(k));
    const __m512i r = swapped_quarters(q(sum));
    // An unsigned code from its signed neighbour 128 below, as the conversion saturates it.
    const __m128i codes = std::is_signed_v<T> ? _mm512_cvtsepi32_epi8(r)
                                              : _mm_xor_si128(_mm512_cvtsepi32_epi8(_mm512_sub_epi32(_mm512_max_epi32(r, zero), half)),
                                                              _mm_set1_epi8(static_cast<char>(0x80)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p * c), codes);
  }
}

template <class T, class Requant>
NPU_LANES_VNNI inline void lane_positions_by_pairs(const LaneBlock& b, const Requant& q) {
  if (b.pairs == 6) lane_positions_vnni<T, 6>(b, q);
  else lane_positions_vnni<T, 0>(b, q);
}

}  // namespace

template <class T>
NPU_TARGET("avx2,fma,avx512f,avx512bw,avx512vnni") void lane_codes_vnni(const LaneBlock& b) {
  lane_pairs_vnni<T>(b);
  if (b.float_half[0] && b.float_half[1]) {
    if (b.one_offset[0] && b.one_offset[1]) lane_positions_by_pairs<T>(b, LaneFloat16<true>(b));
    else lane_positions_by_pairs<T>(b, LaneFloat16<false>(b));
  } else if (b.float_half[0] || b.float_half[1]) {
    if (b.float_half[0]) lane_positions_by_pairs<T>(b, LaneMixed16<0>(b));
    else lane_positions_by_pairs<T>(b, LaneMixed16<1>(b));
  } else {
    lane_positions_by_pairs<T>(b, LaneShift16(b));
  }
}
#undef NPU_LANES_VNNI
template void lane_codes_vnni<std::int8_t>(const LaneBlock&);
template void lane_codes_vnni<std::uint8_t>(const LaneBlock&);

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

}  // namespace npu_alu::depthwise_rows
