// The code tables' AVX-512 members (code_tables_avx512.h): the byte lookup, the linear codes and the
// pair forms 64 a round, the four-byte lookup from the table in registers, the pair lookup by 16-lane
// gathers; tails through loads
// and stores masked to them (zeros past the row, as the full rounds' steps take them), so that every
// output comes from the steps its AVX2 member (code_tables.cc) and the plain loop give. A copy of the
// tail through the stack instead cost more than the round itself: most rows of a small model are
// tails, and a 64-byte load of bytes just stored in smaller parts waits for them.
#include "code_tables_avx512.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "npu_utils/cpu_level.h"
#include "npu_utils/vector_intrinsics.h"

// g++ 12's unmasked AVX-512 forms take an undefined pass-through register, which
// -Wmaybe-uninitialized reports wherever they are inlined (the zero-masked broadcast below, as
// -Wuninitialized does the plain one); every lane is defined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu_executor_common::calculate::graph {

#if NPU_VECTOR_MEMBERS
namespace NPU_INTRINSICS_NAMESPACE {
namespace {

using u64 = std::uint64_t;

// FMA for the float pairs' one fused product-sum.
#define NPU_CODES_AVX512 NPU_TARGET("avx512f,avx512bw,avx512vl,fma")

// Sixteen codes from p on as 32-bit lanes; past n (below 16) zeros, nothing read.
NPU_CODES_AVX512 inline __mmask16 lanes_below(u64 n);
NPU_CODES_AVX512 inline __m512i code_lanes(const std::uint8_t* p, u64 n) {
  return _mm512_cvtepu8_epi32(n < 16 ? _mm_maskz_loadu_epi8(lanes_below(n), p)
                                     : _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// The lanes below n (up to 16).
NPU_CODES_AVX512 inline __mmask16 lanes_below(u64 n) {
  return static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1u);
}
// The bytes below n (n below 64).
NPU_CODES_AVX512 inline __mmask64 bytes_below(u64 n) { return (std::uint64_t{1} << n) - 1u; }

// lookup_avx2 of code_tables.cc 64 codes a round: sixteen in-lane shuffles by the low half of each
// code give the sixteen rows' candidates, the code's four high bits pick among them.
NPU_CODES_AVX512 void lookup_bytes_avx512(const std::uint8_t* codes, u64 n, const std::uint8_t* table,
                                          std::uint8_t* out) {
  __m512i t[16];
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k)
    t[k] = _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * k)));
  const __m512i low = _mm512_set1_epi8(0x0F);
  const auto bytes_of = [&](__m512i x) NPU_CODES_AVX512 {
    const __m512i lo = _mm512_and_si512(x, low);
    const __mmask64 b4 = _mm512_test_epi8_mask(x, _mm512_set1_epi8(0x10)), b5 = _mm512_test_epi8_mask(x, _mm512_set1_epi8(0x20));
    const __mmask64 b6 = _mm512_test_epi8_mask(x, _mm512_set1_epi8(0x40)), b7 = _mm512_movepi8_mask(x);
    const auto pick = [&](int k) NPU_CODES_AVX512 {
      return _mm512_mask_blend_epi8(b4, _mm512_shuffle_epi8(t[k], lo), _mm512_shuffle_epi8(t[k + 1], lo));
    };
    const __m512i q0 = _mm512_mask_blend_epi8(b5, pick(0), pick(2)), q1 = _mm512_mask_blend_epi8(b5, pick(4), pick(6));
    const __m512i q2 = _mm512_mask_blend_epi8(b5, pick(8), pick(10)), q3 = _mm512_mask_blend_epi8(b5, pick(12), pick(14));
    return _mm512_mask_blend_epi8(b7, _mm512_mask_blend_epi8(b6, q0, q1), _mm512_mask_blend_epi8(b6, q2, q3));
  };
  u64 i = 0;
  for (; i + 64 <= n; i += 64) _mm512_storeu_si512(out + i, bytes_of(_mm512_loadu_si512(codes + i)));
  if (i < n) {
    const __mmask64 k = bytes_below(n - i);
    _mm512_mask_storeu_epi8(out + i, k, bytes_of(_mm512_maskz_loadu_epi8(k, codes + i)));
  }
}

// The table's 256 entries of four bytes stay in sixteen registers: eight two-register permutes by
// the code's low five bits give the candidates, its three high bits pick among them. A 16-lane
// gather took about 20 cycles a round on Zen 5 (a Dequantize into floats of 128 K codes 30 us).
NPU_CODES_AVX512 void lookup_four_avx512(const std::uint8_t* codes, u64 n, const std::uint8_t* table,
                                         std::uint8_t* out) {
  __m512i t[16];
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) t[k] = _mm512_loadu_si512(table + 64 * k);
  const auto entries_of = [&](__m512i at) NPU_CODES_AVX512 {
    const __mmask16 b5 = _mm512_test_epi32_mask(at, _mm512_set1_epi32(0x20));
    const __mmask16 b6 = _mm512_test_epi32_mask(at, _mm512_set1_epi32(0x40));
    const __mmask16 b7 = _mm512_test_epi32_mask(at, _mm512_set1_epi32(0x80));
    const auto pick = [&](int k) NPU_CODES_AVX512 {
      return _mm512_mask_blend_epi32(b5, _mm512_permutex2var_epi32(t[k], at, t[k + 1]),
                                     _mm512_permutex2var_epi32(t[k + 2], at, t[k + 3]));
    };
    const __m512i q0 = _mm512_mask_blend_epi32(b6, pick(0), pick(4)), q1 = _mm512_mask_blend_epi32(b6, pick(8), pick(12));
    return _mm512_mask_blend_epi32(b7, q0, q1);
  };
  u64 i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_si512(out + 4 * i, entries_of(code_lanes(codes + i, 16)));
  if (i < n) {
    const __mmask16 k = lanes_below(n - i);
    _mm512_mask_storeu_epi32(out + 4 * i, k, entries_of(code_lanes(codes + i, n - i)));
  }
}

// Sixteen entries per gather of four bytes each (the padding keeps the last inside), their low
// bytes stored.
NPU_CODES_AVX512 void pairs_avx512(const std::uint8_t* other, const std::uint8_t* full, u64 n,
                                   const std::uint8_t* table, std::uint8_t* out) {
  for (u64 i = 0; i < n; i += 16) {
    const __mmask16 k = lanes_below(n - i);
    const __m512i at = _mm512_or_si512(_mm512_slli_epi32(code_lanes(other + i, n - i), 8), code_lanes(full + i, n - i));
    const __m512i v = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), k, at, table, 1);
    if (k == 0xFFFF) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm512_cvtepi32_epi8(v));
    else _mm512_mask_cvtepi32_storeu_epi8(out + i, k, v);
  }
}

// linear_words of code_tables.cc on 32 words u · 256: the unsigned high product with a is
// (u · a) >> 8, the saturating add and subtract the form's bounds at 65535 and 0.
NPU_CODES_AVX512 inline __m512i linear_words(__m512i w, __m512i a, __m512i add, __m512i sub, __m128i shift,
                                             __m512i most) {
  w = _mm512_subs_epu16(_mm512_adds_epu16(_mm512_mulhi_epu16(w, a), add), sub);
  return _mm512_min_epu16(_mm512_srl_epi16(w, shift), most);
}

// 64 codes a round, each code in the high byte of a word; words at most 255 pack back in order
// within each 128-bit lane.
NPU_CODES_AVX512 void linear_codes_avx512(const LinearCodeForm& f, const std::uint8_t* codes, u64 n,
                                          std::uint8_t* out) {
  const __m512i a = _mm512_set1_epi16(static_cast<short>(f.a)), add = _mm512_set1_epi16(static_cast<short>(f.add));
  const __m512i sub = _mm512_set1_epi16(static_cast<short>(f.sub)), most = _mm512_set1_epi16(255);
  const __m128i shift = _mm_cvtsi32_si128(f.shift);
  const __m512i lo = _mm512_set1_epi8(static_cast<char>(f.lo)), hi = _mm512_set1_epi8(static_cast<char>(f.hi));
  const __m512i fi = _mm512_set1_epi8(static_cast<char>(f.flip_in)), fo = _mm512_set1_epi8(static_cast<char>(f.flip_out));
  const __m512i zero = _mm512_setzero_si512();
  const auto codes_of = [&](__m512i x) NPU_CODES_AVX512 {
    x = _mm512_xor_si512(x, fi);
    const __m512i v = _mm512_packus_epi16(linear_words(_mm512_unpacklo_epi8(zero, x), a, add, sub, shift, most),
                                          linear_words(_mm512_unpackhi_epi8(zero, x), a, add, sub, shift, most));
    return _mm512_xor_si512(_mm512_min_epu8(_mm512_max_epu8(v, lo), hi), fo);
  };
  u64 i = 0;
  for (; i + 64 <= n; i += 64) _mm512_storeu_si512(out + i, codes_of(_mm512_loadu_si512(codes + i)));
  if (i < n) {
    const __mmask64 k = bytes_below(n - i);
    _mm512_mask_storeu_epi8(out + i, k, codes_of(_mm512_maskz_loadu_epi8(k, codes + i)));
  }
}

// A row of n codes from both operands by round(full's, other's) on 64 elements at a time; a last
// part below 64 through loads and a store masked to it.
template <class Round>
NPU_CODES_AVX512 inline void pair_rows(const std::uint8_t* full, const std::uint8_t* other, u64 n, std::uint8_t* out,
                                       Round&& round) {
  u64 i = 0;
  for (; i + 64 <= n; i += 64) _mm512_storeu_si512(out + i, round(_mm512_loadu_si512(full + i), _mm512_loadu_si512(other + i)));
  if (i < n) {
    const __mmask64 k = bytes_below(n - i);
    _mm512_mask_storeu_epi8(out + i, k, round(_mm512_maskz_loadu_epi8(k, full + i), _mm512_maskz_loadu_epi8(k, other + i)));
  }
}

// linear_sums of code_tables.cc on 16 (u_full, u_other) word pairs: the pair multiply-add of each
// slope half, the high one moved up, wrapping modulo 2^32 to the exact sum.
template <bool Split>
NPU_CODES_AVX512 inline __m512i linear_sums(__m512i pairs, __m512i high, __m512i low, __m512i c, __m512i shift) {
  __m512i v = _mm512_madd_epi16(pairs, low);
  if constexpr (Split) v = _mm512_add_epi32(v, _mm512_slli_epi32(_mm512_madd_epi16(pairs, high), 16));
  return _mm512_srav_epi32(_mm512_add_epi32(v, c), shift);
}

// linear_pairs_avx2 of code_tables.cc 64 elements a round: the codes widened to (full, other) word
// pairs within each 128-bit quarter, the clamp on words, the packs undoing the order.
template <bool Split, bool Shifted>
NPU_CODES_AVX512 void linear_pairs_with(const LinearPairForm& form, const std::uint8_t* full, const std::uint8_t* other,
                                        u64 n, std::uint8_t* out, int j_full, int j_other) {
  const auto word = [](std::int32_t v) { return static_cast<std::uint32_t>(static_cast<std::uint16_t>(v)); };
  const auto upper = [](std::int32_t v) {
    return static_cast<std::int32_t>((std::int64_t{v} - static_cast<std::int16_t>(v)) >> 16);
  };
  const std::int32_t a = Shifted ? form.a >> j_full : form.a, b = Shifted ? form.b >> j_other : form.b;
  const __m128i up_full = _mm_cvtsi32_si128(j_full), up_other = _mm_cvtsi32_si128(j_other);
  const __m512i low_slopes = _mm512_set1_epi32(static_cast<int>(word(a) | (word(b) << 16)));
  const __m512i high_slopes = _mm512_set1_epi32(static_cast<int>(word(upper(form.a)) | (word(upper(form.b)) << 16)));
  const __m512i c = _mm512_set1_epi32(form.c), shift = _mm512_set1_epi32(form.shift);
  const __m512i lo = _mm512_set1_epi16(static_cast<short>(form.lo)), hi = _mm512_set1_epi16(static_cast<short>(form.hi));
  const __m512i ff = _mm512_set1_epi8(static_cast<char>(form.flip_full));
  const __m512i fo = _mm512_set1_epi8(static_cast<char>(form.flip_other));
  const __m512i fr = _mm512_set1_epi8(static_cast<char>(form.flip_out));
  const __m512i zero = _mm512_setzero_si512();
  pair_rows(full, other, n, out, [&](__m512i f, __m512i o) NPU_CODES_AVX512 {
    f = _mm512_xor_si512(f, ff);
    o = _mm512_xor_si512(o, fo);
    __m512i fl = _mm512_unpacklo_epi8(f, zero), fh = _mm512_unpackhi_epi8(f, zero);
    __m512i ol = _mm512_unpacklo_epi8(o, zero), oh = _mm512_unpackhi_epi8(o, zero);
    if constexpr (Shifted) {
      fl = _mm512_sll_epi16(fl, up_full), fh = _mm512_sll_epi16(fh, up_full);
      ol = _mm512_sll_epi16(ol, up_other), oh = _mm512_sll_epi16(oh, up_other);
    }
    const auto sums = [&](__m512i x) NPU_CODES_AVX512 {
      return linear_sums<Split>(x, high_slopes, low_slopes, c, shift);
    };
    __m512i l = _mm512_packs_epi32(sums(_mm512_unpacklo_epi16(fl, ol)), sums(_mm512_unpackhi_epi16(fl, ol)));
    __m512i h = _mm512_packs_epi32(sums(_mm512_unpacklo_epi16(fh, oh)), sums(_mm512_unpackhi_epi16(fh, oh)));
    l = _mm512_min_epi16(_mm512_max_epi16(l, lo), hi);
    h = _mm512_min_epi16(_mm512_max_epi16(h, lo), hi);
    return _mm512_xor_si512(_mm512_packus_epi16(l, h), fr);
  });
}

NPU_CODES_AVX512 void linear_pairs_avx512(const LinearPairForm& form, const std::uint8_t* full, const std::uint8_t* other,
                                          u64 n, std::uint8_t* out, int j_full, int j_other) {
  switch (linear_pair_steps(j_full, j_other)) {
    case LinearPairSteps::Plain: return linear_pairs_with<false, false>(form, full, other, n, out, 0, 0);
    case LinearPairSteps::Shifted: return linear_pairs_with<false, true>(form, full, other, n, out, j_full, j_other);
    case LinearPairSteps::Split: return linear_pairs_with<true, false>(form, full, other, n, out, 0, 0);
  }
}

// float_pairs_avx2 of code_tables.cc 64 elements a round: the codes interleaved to (full, other)
// byte pairs and widened to words within each 128-bit quarter, one pair multiply-add, the
// conversion, one fused product-sum, the conversion back (halves to even), the packs' saturation
// and, where the form's bounds lie inside the output type's, the clamp on bytes.
template <bool SignedIn, bool SignedOut>
NPU_CODES_AVX512 void float_pairs_with(const FloatPairForm& f, const std::uint8_t* full, const std::uint8_t* other,
                                       u64 n, std::uint8_t* out) {
  // The form's constants in registers first: the rounds' stores may alias the form.
  const __m512i k = _mm512_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(f.ka)) |
                                                       (static_cast<std::uint32_t>(static_cast<std::uint16_t>(f.kb)) << 16)));
  const __m512 scale = _mm512_set1_ps(f.scale), offset = _mm512_set1_ps(f.offset);
  const __m512i flip_full = _mm512_set1_epi8(static_cast<char>(f.flip_full));
  const __m512i flip_other = _mm512_set1_epi8(static_cast<char>(f.flip_other));
  const __m512i lo = _mm512_set1_epi8(static_cast<char>(f.lo)), hi = _mm512_set1_epi8(static_cast<char>(f.hi));
  const bool flip = f.flip_full != 0 || f.flip_other != 0;
  const bool clamp = f.lo > (SignedOut ? -128 : 0) || f.hi < (SignedOut ? 127 : 255);
  const __m512i zero = _mm512_setzero_si512();
  const auto words = [&](__m512i p, bool upper) NPU_CODES_AVX512 {
    if constexpr (SignedIn) return upper ? _mm512_unpackhi_epi8(zero, p) : _mm512_unpacklo_epi8(zero, p);
    return upper ? _mm512_unpackhi_epi8(p, zero) : _mm512_unpacklo_epi8(p, zero);
  };
  const auto codes = [&](__m512i w) NPU_CODES_AVX512 {
    const __m512 v = _mm512_cvtepi32_ps(_mm512_madd_epi16(w, k));
    return _mm512_cvtps_epi32(_mm512_fmadd_ps(v, scale, offset));
  };
  pair_rows(full, other, n, out, [&](__m512i x, __m512i y) NPU_CODES_AVX512 {
    if (flip) x = _mm512_xor_si512(x, flip_full), y = _mm512_xor_si512(y, flip_other);
    const __m512i low = _mm512_unpacklo_epi8(x, y), high = _mm512_unpackhi_epi8(x, y);
    const __m512i w0 = _mm512_packs_epi32(codes(words(low, false)), codes(words(low, true)));
    const __m512i w1 = _mm512_packs_epi32(codes(words(high, false)), codes(words(high, true)));
    __m512i b = SignedOut ? _mm512_packs_epi16(w0, w1) : _mm512_packus_epi16(w0, w1);
    if (clamp) b = SignedOut ? _mm512_min_epi8(_mm512_max_epi8(b, lo), hi) : _mm512_min_epu8(_mm512_max_epu8(b, lo), hi);
    return b;
  });
}

NPU_CODES_AVX512 void float_pairs_avx512(const FloatPairForm& f, const std::uint8_t* full, const std::uint8_t* other,
                                         u64 n, std::uint8_t* out) {
  if (f.signed_in) return f.signed_out ? float_pairs_with<true, true>(f, full, other, n, out)
                                       : float_pairs_with<true, false>(f, full, other, n, out);
  return f.signed_out ? float_pairs_with<false, true>(f, full, other, n, out)
                      : float_pairs_with<false, false>(f, full, other, n, out);
}

#undef NPU_CODES_AVX512

}  // namespace

constexpr CodeTableWideMembers kCodeTableMembers{&lookup_bytes_avx512, &lookup_four_avx512,  &pairs_avx512,
                                                 &linear_codes_avx512, &linear_pairs_avx512, &float_pairs_avx512};

}  // namespace NPU_INTRINSICS_NAMESPACE
#endif

#if defined(NPU_PORTABLE_INTRINSICS)
// This build is linked into a program as objects of their own, so that this registration runs.
[[maybe_unused]] const bool kCodeTableMembersRegistered =
    (set_portable_code_table_members(&portable_intrinsics::kCodeTableMembers), true);
#else
namespace {
std::atomic<const CodeTableWideMembers*> g_portable_code_tables{nullptr};
}  // namespace

void set_portable_code_table_members(const CodeTableWideMembers* members) { g_portable_code_tables.store(members); }

const CodeTableWideMembers* code_table_wide_members() {
  // NPU_CPU_LEVEL=simde-avx512: the portable second build's members, where linked (the process's
  // level is then portable).
  if (const std::optional<npu_utils::CpuLevel> emulated = npu_utils::portable_intrinsics_level())
    return *emulated == npu_utils::CpuLevel::Avx512 ? g_portable_code_tables.load() : nullptr;
#if NPU_VECTOR_MEMBERS
  if (npu_utils::cpu_allows(npu_utils::CpuLevel::Avx512)) return &native::kCodeTableMembers;
#endif
  return nullptr;
}
#endif

}  // namespace npu_executor_common::calculate::graph
