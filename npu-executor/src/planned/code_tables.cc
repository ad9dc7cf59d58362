// Code tables of a planned graph calculator: the plan finds chains of element-wise operators and
// batch normalizations on the codes of one 8-bit tensor, and two-operand arithmetic on two, runs
// the entry once per plan on probes that hold every code, and each run looks the results up
// instead of computing them.
// Steps aside wherever a run meets what the plan did not probe (see code_tables.h).
#include "code_tables.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "code_tables_search.h"
#include "kept_tables.h"
#include "native_sub_models.h"
#include "npu_config/config.h"
#include "npu_executor_common/calculate/calculate.h"
#include "npu_executor_common/calculate/pass_through.h"
#include "npu_executor_common/calculate/sub_models.h"
#include "npu_executor_common/kernels/normalize.h"
#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/align.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/parallel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace npu_executor_common::calculate::graph {

namespace {

using npu_ir::OperatorKind;
using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;

// Kinds whose kernels compute each output element from the input elements at the same position
// alone (broadcast constants aside), with per-tensor parameters.
constexpr std::array kElementWise = {
    OperatorKind::Add,     OperatorKind::Sub,      OperatorKind::Mul,   OperatorKind::Div,  OperatorKind::Pow,
    OperatorKind::Requantize, OperatorKind::Dequantize, OperatorKind::Quantize, OperatorKind::Sigmoid,
    OperatorKind::Softplus, OperatorKind::Gelu,    OperatorKind::Silu,  OperatorKind::Elu,  OperatorKind::Sin,
    OperatorKind::Cos,     OperatorKind::Tanh,     OperatorKind::Exp,   OperatorKind::Log,  OperatorKind::Erf,
    OperatorKind::Sqrt,    OperatorKind::Abs,      OperatorKind::LeakyRelu};

bool is_element_wise(OperatorKind kind) {
  return std::find(kElementWise.begin(), kElementWise.end(), kind) != kElementWise.end();
}

// The two-operand kinds among them, whose quantized kernels compute from the pair of codes, and
// each one's operation in the element-wise kernels.
constexpr std::array<std::pair<OperatorKind, kernels::BinaryOp>, 4> kPairs = {{{OperatorKind::Add, kernels::BinaryOp::Add},
                                                                              {OperatorKind::Sub, kernels::BinaryOp::Sub},
                                                                              {OperatorKind::Mul, kernels::BinaryOp::Mul},
                                                                              {OperatorKind::Div, kernels::BinaryOp::Div}}};

const std::pair<OperatorKind, kernels::BinaryOp>* pair_kind(OperatorKind kind) {
  const auto* it = std::find_if(kPairs.begin(), kPairs.end(), [&](const auto& k) { return k.first == kind; });
  return it == kPairs.end() ? nullptr : it;
}
bool is_pair_kind(OperatorKind kind) { return pair_kind(kind) != nullptr; }

// A product of two operands of one shape below this many elements applies the kernel's direct
// route in place of a table: the route serves below the sizes where the kernel's own pair memo
// takes over, and there it computes faster than a lookup of the table (no linear form gives a
// product), whose 65536 entries a plan would pay for first.
constexpr std::uint64_t kDirectProductsBelow = 4096;

// Probes of a pair table over n elements with runs of `inner`: operands of one shape take the
// pairs in turn; otherwise each run of the full operand takes the codes in turn under each code of
// the other operand.
std::uint64_t pair_runs(std::uint64_t n, std::uint64_t inner) {
  if (inner == 1) return npu_utils::div_ceil(65536, n);
  const std::uint64_t others = n / inner;
  return npu_utils::div_ceil(256, others) * npu_utils::div_ceil(256, inner);
}
// Beyond this many elements probed (some 10 ms), a probe counted as 4096 elements more for what
// an operator costs besides its elements, a table of several probes costs the plan more than it
// saves.
constexpr std::uint64_t kMostProbes = std::uint64_t{1} << 22;
constexpr std::uint64_t kProbeOverhead = 4096;

// Whether the probes of a table over n elements in `channels` channels stay within the plan's
// bound: every code of every channel takes div_ceil(256, n / channels) probes of all n elements.
// One probe costs what a run costs, and is always paid.
bool channel_probes_pay(std::uint64_t n, std::uint64_t channels) {
  const std::uint64_t runs = npu_utils::div_ceil(256, n / channels);
  return runs == 1 || runs * (n + kProbeOverhead) <= kMostProbes;
}

// How many elements of the full operand go with each element of the other: 1 for equal sizes;
// the elements of the trailing axes where the other operand keeps the leading sizes and is 1
// on the rest; nothing for any other broadcast.
std::optional<std::uint64_t> repeat_run(const std::vector<std::uint64_t>& full, const std::vector<std::uint64_t>& other) {
  if (full.size() != other.size()) return std::nullopt;
  if (full == other) return 1;
  std::size_t k = 0;
  while (k < full.size() && other[k] == full[k]) ++k;
  std::uint64_t inner = 1;
  for (std::size_t a = k; a < full.size(); ++a) {
    if (other[a] != 1) return std::nullopt;
    inner *= full[a];
  }
  return inner;
}

// The channels in which the elements of the full operand meet a constant of more than one
// element, as {channels, inner}: element i meets the constant's element i / inner % channels. A
// constant of one value per channel ([1, C, 1, 1] beside [1, C, H, W]) keeps the leading sizes and
// is 1 on the rest; one repeated along the trailing axes ([16] or [1, 1, 16] beside [1, T, 16], a
// layer normalization's scale and shift) is 1 on the leading axes and keeps the trailing sizes,
// ranks aligned at the last axis as the broadcast aligns them (inner 1). Nothing for any other.
std::optional<std::pair<std::uint64_t, std::uint64_t>> constant_channels(const std::vector<std::uint64_t>& full,
                                                                        const std::vector<std::uint64_t>& other) {
  std::uint64_t n = 1, c = 1;
  for (std::uint64_t v : full) n *= v;
  for (std::uint64_t v : other) c *= v;
  if (c <= 1 || c >= n) return std::nullopt;
  if (const std::optional<std::uint64_t> inner = repeat_run(full, other); inner && *inner > 1 && c * *inner == n)
    return std::pair{c, *inner};
  if (other.size() > full.size()) return std::nullopt;
  const std::size_t lead = full.size() - other.size();
  std::size_t kept = other.size();
  while (kept > 0 && other[kept - 1] == full[lead + kept - 1]) --kept;
  for (std::size_t a = 0; a < kept; ++a)
    if (other[a] != 1) return std::nullopt;
  return std::pair{c, std::uint64_t{1}};
}

// Sizes of a group's rank at which each of its channels has 256 elements, element i in channel
// i / inner % channels as at the group's own sizes: the trailing axes that make `inner` become
// [1, ..., 1, 256] (channels apart, or one channel), or, where the channels are innermost (inner 1),
// the leading axes before those that make `channels` become [1, ..., 1, 256]. A constant of one
// value per channel broadcasts over them as over the group's. None where no axis is left to take
// the 256 places, or the axes give neither.
std::optional<std::vector<std::uint64_t>> flat_probe_sizes(const std::vector<std::uint64_t>& sizes, std::uint64_t channels,
                                                            std::uint64_t inner) {
  if (sizes.empty()) return std::nullopt;
  std::uint64_t n = 1;
  for (std::uint64_t v : sizes) n *= v;
  const std::uint64_t last = inner > 1 || channels == 1 ? inner : channels;
  // The fewest trailing axes whose product is `last`.
  std::size_t k = sizes.size();
  std::uint64_t product = 1;
  while (k > 0 && product < last) product *= sizes[--k];
  if (product != last) return std::nullopt;
  if (k == sizes.size()) --k;  // one element: its last axis, of size 1, takes the places
  std::vector<std::uint64_t> flat = sizes;
  if (inner > 1 || channels == 1) {
    // The channels' axes before k keep their sizes and hold every element: no outer repeat.
    if (n != channels * inner) return std::nullopt;
    std::fill(flat.begin() + static_cast<std::ptrdiff_t>(k), flat.end(), std::uint64_t{1});
    flat.back() = 256;
  } else {
    if (k == 0) return std::nullopt;
    std::fill(flat.begin(), flat.begin() + static_cast<std::ptrdiff_t>(k), std::uint64_t{1});
    flat[k - 1] = 256;
  }
  return flat;
}

// A tensor of at least one element laid out densely over a static shape, with per-tensor
// parameters, whose buffer holds `width` bytes per element: what a table can read or write.
bool plain_layout(const Tensor& t) {
  const npu_ir_common::TensorShape& s = t.shape();
  if (s.is_dynamic() || !(s.is_labeled() || s.is_unlabeled()) || !s.is_dense() || s.volume() == 0) return false;
  const npu_ir_common::ElementType& e = t.element_type();
  if (e.is_per_axis_quantized()) return false;
  if (const npu_ir_common::QuantizationInfo* q = e.quantization_info(); q && q->quantization_parameters.size() != 1)
    return false;
  const std::uint64_t w = e.size();
  return (w == 1 || w == 2 || w == 4 || w == 8) && e.bytes_for_elements(s.volume()) == s.volume() * w;
}

bool is_8_bit(const Tensor& t) {
  const ElementKind k = t.element_type().kind();
  return (k == ElementKind::Int8 || k == ElementKind::Uint8) && plain_layout(t);
}

// The channels of a batch normalization's input by its kernel's own rule (channel_layout), as
// element i's channel i / inner % channels; one channel of every element below rank 2 or with a
// single channel. Zero channels when the shape's axes give no channel layout.
std::pair<std::uint64_t, std::uint64_t> channels_and_inner(const Tensor& in) {
  const std::uint64_t n = in.shape().volume();
  kernels::ChannelLayout layout;
  try {
    layout = kernels::channel_layout(in);
  } catch (const std::exception&) {
    return {0, 0};  // axes of no channel layout: the kernel says what it makes of them
  }
  const std::vector<std::uint64_t> sizes = in.shape().sizes();
  if (sizes.size() < 2 || layout.channels == 1) return {1, n};
  if (layout.to_last.size() != sizes.size() || sizes[layout.to_last.back()] != layout.channels) return {0, 0};
  std::uint64_t inner = 1;
  for (std::size_t a = layout.to_last.back() + 1; a < sizes.size(); ++a) inner *= sizes[a];
  return {layout.channels, inner};
}

// ---- the lookup walks ----

void lookup_portable(const std::uint8_t* codes, std::uint64_t n, const std::uint8_t* table, std::uint8_t* out) {
  for (std::uint64_t i = 0; i < n; ++i) out[i] = table[codes[i]];
}

#if defined(__x86_64__)
#define NPU_AVX2_STEP __attribute__((target("avx2"), always_inline)) inline

// Row k of a 256-entry table in both lanes.
NPU_AVX2_STEP __m256i table_row(const std::uint8_t* table, int k) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * k)));
}

// The entries of rows a and b at the low halves `lo`, b's where `bit` has its sign set.
NPU_AVX2_STEP __m256i pick(__m256i a, __m256i b, __m256i lo, __m256i bit) {
  return _mm256_blendv_epi8(_mm256_shuffle_epi8(a, lo), _mm256_shuffle_epi8(b, lo), bit);
}

// Sixteen in-lane shuffles by the low half of each code give the sixteen rows' candidates; the
// code's four high bits, one at a time in the sign position, pick among them. Written out: GCC
// kept arrays of sixteen vectors in memory rather than in registers.
__attribute__((target("avx2"))) void lookup_avx2(const std::uint8_t* codes, std::uint64_t n, const std::uint8_t* table,
                                                 std::uint8_t* out) {
  std::uint64_t i = 0;
  if (n >= 32) {
    const __m256i t0 = table_row(table, 0), t1 = table_row(table, 1), t2 = table_row(table, 2),
                  t3 = table_row(table, 3), t4 = table_row(table, 4), t5 = table_row(table, 5),
                  t6 = table_row(table, 6), t7 = table_row(table, 7), t8 = table_row(table, 8),
                  t9 = table_row(table, 9), t10 = table_row(table, 10), t11 = table_row(table, 11),
                  t12 = table_row(table, 12), t13 = table_row(table, 13), t14 = table_row(table, 14),
                  t15 = table_row(table, 15);
    const __m256i low = _mm256_set1_epi8(0x0F);
    for (; i + 32 <= n; i += 32) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + i));
      const __m256i lo = _mm256_and_si256(x, low);
      const __m256i b4 = _mm256_slli_epi16(x, 3), b5 = _mm256_slli_epi16(x, 2), b6 = _mm256_slli_epi16(x, 1);
      const __m256i q0 = _mm256_blendv_epi8(pick(t0, t1, lo, b4), pick(t2, t3, lo, b4), b5);
      const __m256i q1 = _mm256_blendv_epi8(pick(t4, t5, lo, b4), pick(t6, t7, lo, b4), b5);
      const __m256i q2 = _mm256_blendv_epi8(pick(t8, t9, lo, b4), pick(t10, t11, lo, b4), b5);
      const __m256i q3 = _mm256_blendv_epi8(pick(t12, t13, lo, b4), pick(t14, t15, lo, b4), b5);
      const __m256i h0 = _mm256_blendv_epi8(q0, q1, b6), h1 = _mm256_blendv_epi8(q2, q3, b6);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_blendv_epi8(h0, h1, x));
    }
  }
  lookup_portable(codes + i, n - i, table, out + i);
}
#undef NPU_AVX2_STEP
#endif

using LookupFn = void (*)(const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint8_t*);

LookupFn byte_lookup() {
#if defined(__x86_64__)
  if (npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2)) return lookup_avx2;
#endif
  return lookup_portable;
}

template <std::size_t W>
void lookup_wide(const std::uint8_t* codes, std::uint64_t n, const std::uint8_t* table, std::uint8_t* out) {
  for (std::uint64_t i = 0; i < n; ++i) std::memcpy(out + i * W, table + codes[i] * W, W);
}

#if defined(__x86_64__)
// Four-byte entries (a Dequantize's floats) eight at a time by one gather.
__attribute__((target("avx2"))) void lookup_wide4_avx2(const std::uint8_t* codes, std::uint64_t n,
                                                       const std::uint8_t* table, std::uint8_t* out) {
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i at = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i)));
    const __m256i v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), at, 4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), v);
  }
  lookup_wide<4>(codes + i, n - i, table, out + i * 4);
}
#endif

// The four-byte lookup of the processor's level, chosen once.
LookupFn wide4_lookup() {
  static const LookupFn f = [] {
    if (const CodeTableWideMembers* wide = code_table_wide_members()) return wide->lookup_four;
#if defined(__x86_64__)
    if (npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2)) return &lookup_wide4_avx2;
#endif
    return &lookup_wide<4>;
  }();
  return f;
}

// The byte lookup of the processor's level, chosen once.
LookupFn bytes_lookup() {
  static const LookupFn f = [] {
    if (const CodeTableWideMembers* wide = code_table_wide_members()) return wide->lookup_bytes;
    return byte_lookup();
  }();
  return f;
}

// Pair tables hold this many bytes past their 65536 entries, so that a four-byte read at any entry
// stays inside.
constexpr std::size_t kPairPadding = 3;

// out[i] = table[other[i] * 256 + full[i]].
using PairLookupFn = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                              std::uint8_t*);

void pairs_portable(const std::uint8_t* other, const std::uint8_t* full, std::uint64_t n, const std::uint8_t* table,
                    std::uint8_t* out) {
  for (std::uint64_t i = 0; i < n; ++i) out[i] = table[static_cast<std::size_t>(other[i]) * 256 + full[i]];
}

#if defined(__x86_64__)
// Eight entries per gather of four bytes each (the padding keeps the last inside), their low bytes
// packed.
__attribute__((target("avx2"))) void pairs_avx2(const std::uint8_t* other, const std::uint8_t* full, std::uint64_t n,
                                                const std::uint8_t* table, std::uint8_t* out) {
  std::uint64_t i = 0;
  const __m256i low = _mm256_set1_epi32(0xFF);
  for (; i + 8 <= n; i += 8) {
    const __m256i a = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(other + i)));
    const __m256i b = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(full + i)));
    const __m256i at = _mm256_or_si256(_mm256_slli_epi32(a, 8), b);
    const __m256i v = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(table), at, 1), low);
    const __m256i words = _mm256_packus_epi32(v, v);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const std::uint32_t first = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 0));
    const std::uint32_t second = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4));
    std::memcpy(out + i, &first, 4);
    std::memcpy(out + i + 4, &second, 4);
  }
  pairs_portable(other + i, full + i, n - i, table, out + i);
}
#endif

PairLookupFn pairs_lookup() {
  static const PairLookupFn f = [] {
    if (const CodeTableWideMembers* wide = code_table_wide_members()) return wide->pairs;
#if defined(__x86_64__)
    if (npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2)) return &pairs_avx2;
#endif
    return &pairs_portable;
  }();
  return f;
}

// The linear form over n elements (see CodeTables::LinearPair), one body for every vector level.
__attribute__((always_inline)) inline void linear_pairs_loop(const CodeTables::LinearPair* form, const std::uint8_t* full,
                                                             const std::uint8_t* other, std::uint64_t n,
                                                             std::uint8_t* out) {
  // Modulo 2^32 as the vector members sum: the terms alone may pass 32 bits where the constant
  // brings their sum back inside.
  const auto a = static_cast<std::uint32_t>(form->a), b = static_cast<std::uint32_t>(form->b),
             c = static_cast<std::uint32_t>(form->c);
  const std::int32_t lo = form->lo, hi = form->hi;
  const int shift = form->shift;
  const std::uint8_t ff = form->flip_full, fo = form->flip_other, fr = form->flip_out;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t sum = a * std::uint32_t{static_cast<std::uint8_t>(full[i] ^ ff)} +
                              b * std::uint32_t{static_cast<std::uint8_t>(other[i] ^ fo)} + c;
    const std::int32_t v = static_cast<std::int32_t>(sum) >> shift;
    out[i] = static_cast<std::uint8_t>(std::min(std::max(v, lo), hi) ^ fr);
  }
}

// The left shift j (0..7) of the codes at which a slope is j low zero bits over a 16-bit one, so
// that one pair multiply-add of (u << j) by (slope >> j) gives slope · u; -1 where none is.
int madd_shift(std::int32_t slope) {
  for (int j = 0; j <= 7; ++j) {
    if (j > 0 && (slope & ((std::int32_t{1} << j) - 1)) != 0) return -1;
    const std::int32_t v = slope >> j;
    if (v >= -32768 && v <= 32767) return j;
  }
  return -1;
}

#if defined(__x86_64__)
// (a · u_full + b · u_other + c) >> shift of eight (u_full, u_other) word pairs, the slopes split
// into 16-bit halves a = a_high · 2^16 + a_low (a_low signed): the pair multiply-add of each half,
// the high one moved up, wrap modulo 2^32 to the exact sum, which fits 32 bits (fit_linear checks).
template <bool Split>
__attribute__((target("avx2"), always_inline)) inline __m256i linear_sums(__m256i pairs, __m256i high, __m256i low,
                                                                         __m256i c, __m128i shift) {
  __m256i v = _mm256_madd_epi16(pairs, low);
  if constexpr (Split) v = _mm256_add_epi32(v, _mm256_slli_epi32(_mm256_madd_epi16(pairs, high), 16));
  return _mm256_sra_epi32(_mm256_add_epi32(v, c), shift);
}

// The same integers as linear_pairs_loop, 32 elements a round: the codes widened to (full, other)
// word pairs, the clamp on words (saturating to 16 bits first keeps every value's side of lo and
// hi, both in 0..255). Split where a slope is no 16-bit one over low zero bits; Shifted where one
// is, over j_full and j_other of them, the words shifted up as far (madd_shift).
template <bool Split, bool Shifted = false>
__attribute__((target("avx2"))) void linear_pairs_avx2(const CodeTables::LinearPair* form, const std::uint8_t* full,
                                                       const std::uint8_t* other, std::uint64_t n, std::uint8_t* out,
                                                       int j_full = 0, int j_other = 0) {
  const auto word = [](std::int32_t v) { return static_cast<std::uint32_t>(static_cast<std::uint16_t>(v)); };
  const auto upper = [](std::int32_t v) {
    return static_cast<std::int32_t>((std::int64_t{v} - static_cast<std::int16_t>(v)) >> 16);
  };
  const std::int32_t a = Shifted ? form->a >> j_full : form->a, b = Shifted ? form->b >> j_other : form->b;
  const __m128i up_full = _mm_cvtsi32_si128(j_full), up_other = _mm_cvtsi32_si128(j_other);
  const __m256i low_slopes = _mm256_set1_epi32(static_cast<int>(word(a) | (word(b) << 16)));
  const __m256i high_slopes =
      _mm256_set1_epi32(static_cast<int>(word(upper(form->a)) | (word(upper(form->b)) << 16)));
  const __m256i c = _mm256_set1_epi32(form->c);
  const __m128i shift = _mm_cvtsi32_si128(form->shift);
  const __m256i lo = _mm256_set1_epi16(static_cast<short>(form->lo));
  const __m256i hi = _mm256_set1_epi16(static_cast<short>(form->hi));
  const __m256i ff = _mm256_set1_epi8(static_cast<char>(form->flip_full));
  const __m256i fo = _mm256_set1_epi8(static_cast<char>(form->flip_other));
  const __m256i fr = _mm256_set1_epi8(static_cast<char>(form->flip_out));
  const __m256i zero = _mm256_setzero_si256();
  std::uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i f = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(full + i)), ff);
    const __m256i o = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(other + i)), fo);
    // Within each 128-bit half: words of elements 0-7 and 8-15; packing back undoes the order.
    __m256i fl = _mm256_unpacklo_epi8(f, zero), fh = _mm256_unpackhi_epi8(f, zero);
    __m256i ol = _mm256_unpacklo_epi8(o, zero), oh = _mm256_unpackhi_epi8(o, zero);
    if constexpr (Shifted) {
      fl = _mm256_sll_epi16(fl, up_full), fh = _mm256_sll_epi16(fh, up_full);
      ol = _mm256_sll_epi16(ol, up_other), oh = _mm256_sll_epi16(oh, up_other);
    }
    __m256i low = _mm256_packs_epi32(linear_sums<Split>(_mm256_unpacklo_epi16(fl, ol), high_slopes, low_slopes, c, shift),
                                     linear_sums<Split>(_mm256_unpackhi_epi16(fl, ol), high_slopes, low_slopes, c, shift));
    __m256i high =
        _mm256_packs_epi32(linear_sums<Split>(_mm256_unpacklo_epi16(fh, oh), high_slopes, low_slopes, c, shift),
                           linear_sums<Split>(_mm256_unpackhi_epi16(fh, oh), high_slopes, low_slopes, c, shift));
    low = _mm256_min_epi16(_mm256_max_epi16(low, lo), hi);
    high = _mm256_min_epi16(_mm256_max_epi16(high, lo), hi);
    const __m256i bytes = _mm256_xor_si256(_mm256_packus_epi16(low, high), fr);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
  }
  linear_pairs_loop(form, full + i, other + i, n - i, out + i);
}
#endif

void linear_pairs(const CodeTables::LinearPair* form, const std::uint8_t* full, const std::uint8_t* other,
                  std::uint64_t n, std::uint8_t* out) {
  static const CodeTableWideMembers* const wide = code_table_wide_members();
  if (wide) return wide->linear_pairs(*form, full, other, n, out, madd_shift(form->a), madd_shift(form->b));
#if defined(__x86_64__)
  static const bool vectors = npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2);
  if (vectors) {
    const int j_full = madd_shift(form->a), j_other = madd_shift(form->b);
    switch (linear_pair_steps(j_full, j_other)) {
      case LinearPairSteps::Plain: return linear_pairs_avx2<false>(form, full, other, n, out);
      case LinearPairSteps::Shifted: return linear_pairs_avx2<false, true>(form, full, other, n, out, j_full, j_other);
      case LinearPairSteps::Split: return linear_pairs_avx2<true>(form, full, other, n, out);
    }
  }
#endif
  linear_pairs_loop(form, full, other, n, out);
}

// One element by the float form (see CodeTables::FloatPair), as a lane computes it: the packs'
// saturation at the output type's ends lies outside [lo, hi], so the clamp alone holds it.
inline std::uint8_t float_pair_code(const CodeTables::FloatPair& f, std::uint8_t full, std::uint8_t other) {
  const auto word = [&](std::uint8_t code, std::uint8_t flip) {
    const auto x = static_cast<std::uint8_t>(code ^ flip);
    return static_cast<std::uint32_t>(f.signed_in ? std::int32_t{static_cast<std::int8_t>(x)} * 256 : std::int32_t{x});
  };
  // Modulo 2^32 as the multiply-add sums (only -2^15 · -2^15 twice passes 32 bits).
  const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(std::int32_t{f.ka}) * word(full, f.flip_full) +
                                             static_cast<std::uint32_t>(std::int32_t{f.kb}) * word(other, f.flip_other));
  const float r = std::nearbyint(std::fma(static_cast<float>(sum), f.scale, f.offset));
  // The conversion's 0x80000000 for what 32 bits do not hold (NaN too).
  const std::int32_t v = std::fabs(r) < 0x1p31f ? static_cast<std::int32_t>(r) : std::numeric_limits<std::int32_t>::min();
  return static_cast<std::uint8_t>(std::clamp(v, f.lo, f.hi));
}

void float_pairs_loop(const CodeTables::FloatPair& f, const std::uint8_t* full, const std::uint8_t* other,
                      std::uint64_t n, std::uint8_t* out) {
  for (std::uint64_t i = 0; i < n; ++i) out[i] = float_pair_code(f, full[i], other[i]);
}

#if defined(__x86_64__)
// The low four byte pairs of each 128-bit half of `p` (`upper`: the high four) widened to word pairs.
template <bool SignedIn>
__attribute__((target("avx2"), always_inline)) inline __m256i float_pair_words(__m256i p, bool upper) {
  const __m256i zero = _mm256_setzero_si256();
  if constexpr (SignedIn) return upper ? _mm256_unpackhi_epi8(zero, p) : _mm256_unpacklo_epi8(zero, p);
  return upper ? _mm256_unpackhi_epi8(p, zero) : _mm256_unpacklo_epi8(p, zero);
}

// The form's constants in registers, made once per call: the rounds' stores may alias the form.
struct FloatPairLanes {
  __m256i k, flip_full, flip_other, lo, hi;
  __m256 scale, offset;
};

__attribute__((target("avx2,fma"), always_inline)) inline FloatPairLanes float_pair_lanes(const CodeTables::FloatPair& f) {
  FloatPairLanes l;
  l.k = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(f.ka)) |
                                           (static_cast<std::uint32_t>(static_cast<std::uint16_t>(f.kb)) << 16)));
  l.scale = _mm256_set1_ps(f.scale);
  l.offset = _mm256_set1_ps(f.offset);
  l.flip_full = _mm256_set1_epi8(static_cast<char>(f.flip_full));
  l.flip_other = _mm256_set1_epi8(static_cast<char>(f.flip_other));
  l.lo = _mm256_set1_epi8(static_cast<char>(f.lo));
  l.hi = _mm256_set1_epi8(static_cast<char>(f.hi));
  return l;
}

// The float form over R rounds of 32 elements: the codes interleaved to (full, other) byte pairs,
// each pair widened to two words (the byte in the low half, or in the high half for signed_in: 256
// times its signed value), one pair multiply-add, the conversion, one fused product-sum, the
// conversion back (halves to even), the packs' saturation and the clamp on bytes. Within each
// 128-bit half the words of elements 0-3, 4-7, 8-11 and 12-15 come out in the order the packs undo.
// Each stage runs over every round before the next starts: the long chain from load to store
// otherwise fills the scheduler with work that waits.
template <int R, bool SignedIn, bool SignedOut, bool Flip, bool Clamp>
__attribute__((target("avx2,fma"), always_inline)) inline void float_pairs_rounds(const FloatPairLanes& l,
                                                                                const std::uint8_t* full,
                                                                                const std::uint8_t* other,
                                                                                std::uint8_t* out) {
  __m256i w[4 * R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(full + 32 * r));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(other + 32 * r));
    if constexpr (Flip) {
      x = _mm256_xor_si256(x, l.flip_full);
      y = _mm256_xor_si256(y, l.flip_other);
    }
    const __m256i low = _mm256_unpacklo_epi8(x, y), high = _mm256_unpackhi_epi8(x, y);
    w[4 * r] = float_pair_words<SignedIn>(low, false);
    w[4 * r + 1] = float_pair_words<SignedIn>(low, true);
    w[4 * r + 2] = float_pair_words<SignedIn>(high, false);
    w[4 * r + 3] = float_pair_words<SignedIn>(high, true);
  }
  __m256 v[4 * R];
#pragma GCC unroll 16
  for (int j = 0; j < 4 * R; ++j) v[j] = _mm256_cvtepi32_ps(_mm256_madd_epi16(w[j], l.k));
#pragma GCC unroll 16
  for (int j = 0; j < 4 * R; ++j) w[j] = _mm256_cvtps_epi32(_mm256_fmadd_ps(v[j], l.scale, l.offset));
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    const __m256i w0 = _mm256_packs_epi32(w[4 * r], w[4 * r + 1]), w1 = _mm256_packs_epi32(w[4 * r + 2], w[4 * r + 3]);
    __m256i b = SignedOut ? _mm256_packs_epi16(w0, w1) : _mm256_packus_epi16(w0, w1);
    if constexpr (Clamp)
      b = SignedOut ? _mm256_min_epi8(_mm256_max_epi8(b, l.lo), l.hi) : _mm256_min_epu8(_mm256_max_epu8(b, l.lo), l.hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * r), b);
  }
}

// The rounds over n elements, three at a time; the tail runs through one round on copies.
template <bool SignedIn, bool SignedOut, bool Flip, bool Clamp>
__attribute__((target("avx2,fma"))) void float_pairs_avx2(const CodeTables::FloatPair& f, const std::uint8_t* full,
                                                         const std::uint8_t* other, std::uint64_t n, std::uint8_t* out) {
  const FloatPairLanes l = float_pair_lanes(f);
  std::uint64_t i = 0;
  for (; i + 96 <= n; i += 96) float_pairs_rounds<3, SignedIn, SignedOut, Flip, Clamp>(l, full + i, other + i, out + i);
  for (; i + 32 <= n; i += 32) float_pairs_rounds<1, SignedIn, SignedOut, Flip, Clamp>(l, full + i, other + i, out + i);
  if (i < n) {
    std::uint8_t a[32] = {}, b[32] = {}, r[32];
    std::memcpy(a, full + i, n - i);
    std::memcpy(b, other + i, n - i);
    float_pairs_rounds<1, SignedIn, SignedOut, Flip, Clamp>(l, a, b, r);
    std::memcpy(out + i, r, n - i);
  }
}

using FloatPairsFn = void (*)(const CodeTables::FloatPair&, const std::uint8_t*, const std::uint8_t*, std::uint64_t,
                              std::uint8_t*);

template <bool SignedIn, bool SignedOut>
FloatPairsFn float_pairs_member(bool flip, bool clamp) {
  return flip ? (clamp ? float_pairs_avx2<SignedIn, SignedOut, true, true> : float_pairs_avx2<SignedIn, SignedOut, true, false>)
              : (clamp ? float_pairs_avx2<SignedIn, SignedOut, false, true>
                       : float_pairs_avx2<SignedIn, SignedOut, false, false>);
}
#endif

// Whether the linear and float forms of tables run: only where vectors do, as a scalar form
// costs more than a lookup.
bool vector_codes() {
#if defined(__x86_64__)
  static const bool vectors = npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2);
  return vectors;
#else
  return false;
#endif
}

void float_pairs(const CodeTables::FloatPair& f, const std::uint8_t* full, const std::uint8_t* other, std::uint64_t n,
                 std::uint8_t* out) {
  static const CodeTableWideMembers* const wide = code_table_wide_members();
  if (wide) return wide->float_pairs(f, full, other, n, out);
#if defined(__x86_64__)
  if (vector_codes()) {
    const bool flip = f.flip_full != 0 || f.flip_other != 0;
    const bool clamp = f.lo > (f.signed_out ? -128 : 0) || f.hi < (f.signed_out ? 127 : 255);
    const FloatPairsFn fn = f.signed_in ? (f.signed_out ? float_pairs_member<true, true>(flip, clamp)
                                                        : float_pairs_member<true, false>(flip, clamp))
                                        : (f.signed_out ? float_pairs_member<false, true>(flip, clamp)
                                                        : float_pairs_member<false, false>(flip, clamp));
    return fn(f, full, other, n, out);
  }
#endif
  float_pairs_loop(f, full, other, n, out);
}

// One code by the form (see CodeTables::LinearCodes).
inline std::uint8_t linear_code(const CodeTables::LinearCodes& f, std::uint8_t code) {
  const std::uint32_t u = static_cast<std::uint8_t>(code ^ f.flip_in);
  std::uint32_t v = std::min<std::uint32_t>(((u * f.a) >> 8) + f.add, 65535);
  v = v > f.sub ? v - f.sub : 0;
  v = std::min<std::uint32_t>(v >> f.shift, 255);
  return static_cast<std::uint8_t>(std::clamp<std::uint32_t>(v, f.lo, f.hi) ^ f.flip_out);
}

void linear_codes_loop(const CodeTables::LinearCodes& f, const std::uint8_t* codes, std::uint64_t n, std::uint8_t* out) {
  for (std::uint64_t i = 0; i < n; ++i) out[i] = linear_code(f, codes[i]);
}

#if defined(__x86_64__)
// Sixteen words u · 256 through the form up to its clamp: the unsigned high product with a is
// (u · a) >> 8, the saturating add and subtract are the form's bounds at 65535 and 0.
__attribute__((target("avx2"), always_inline)) inline __m256i linear_words(__m256i w, __m256i a, __m256i add, __m256i sub,
                                                                          __m128i shift, __m256i most) {
  w = _mm256_subs_epu16(_mm256_adds_epu16(_mm256_mulhi_epu16(w, a), add), sub);
  return _mm256_min_epu16(_mm256_srl_epi16(w, shift), most);
}

// The same integers 32 codes a round, each code in the high byte of a word; words at most 255
// pack back in order within each 128-bit half.
__attribute__((target("avx2"))) void linear_codes_avx2(const CodeTables::LinearCodes& f, const std::uint8_t* codes,
                                                       std::uint64_t n, std::uint8_t* out) {
  const __m256i a = _mm256_set1_epi16(static_cast<short>(f.a)), add = _mm256_set1_epi16(static_cast<short>(f.add));
  const __m256i sub = _mm256_set1_epi16(static_cast<short>(f.sub)), most = _mm256_set1_epi16(255);
  const __m128i shift = _mm_cvtsi32_si128(f.shift);
  const __m256i lo = _mm256_set1_epi8(static_cast<char>(f.lo)), hi = _mm256_set1_epi8(static_cast<char>(f.hi));
  const __m256i fi = _mm256_set1_epi8(static_cast<char>(f.flip_in)), fo = _mm256_set1_epi8(static_cast<char>(f.flip_out));
  const __m256i zero = _mm256_setzero_si256();
  std::uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + i)), fi);
    const __m256i v = _mm256_packus_epi16(linear_words(_mm256_unpacklo_epi8(zero, x), a, add, sub, shift, most),
                                          linear_words(_mm256_unpackhi_epi8(zero, x), a, add, sub, shift, most));
    const __m256i r = _mm256_xor_si256(_mm256_min_epu8(_mm256_max_epu8(v, lo), hi), fo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r);
  }
  linear_codes_loop(f, codes + i, n - i, out + i);
}
#endif

// The rows of a pair table far apart first: 0, 255, then in bit-reversed order (128 last).
const std::array<std::uint8_t, 256>& far_rows() {
  static const std::array<std::uint8_t, 256> rows = [] {
    std::array<std::uint8_t, 256> r{};
    for (unsigned k = 0; k < 256; ++k) {
      unsigned v = 0;
      for (unsigned bit = 0; bit < 8; ++bit) v |= ((k >> bit) & 1u) << (7 - bit);
      r[k] = static_cast<std::uint8_t>(v);
    }
    std::swap(r[1], r[255]);  // 255 (bit-reversed from 255) second, 128 last
    return r;
  }();
  return rows;
}

// The linear form's row bounds and the float form's factor search and row bounds
// (code_tables_search.h), chosen once: the AVX2 members where they serve, else the scalar loops,
// whose bits they give.
const CodeTableSearchMembers& search_members() {
  static const CodeTableSearchMembers& m = code_table_search_members();
  return m;
}

// Every pair of codes once, as [other code][full code]: the full codes and the other codes.
struct EveryPair {
  std::array<std::uint8_t, 65536> full, other;
};
const EveryPair& every_pair() {
  static const EveryPair p = [] {
    EveryPair e;
    for (std::size_t i = 0; i < 65536; ++i) e.full[i] = static_cast<std::uint8_t>(i), e.other[i] = static_cast<std::uint8_t>(i >> 8);
    return e;
  }();
  return p;
}

// From this many elements on, a lookup through a pair table fetches the whole table first.
constexpr std::uint64_t kPrefetchPairsFrom = 2048;

// Runs of a channel shorter than this (channels last, [1, C, 1, 1], small planes) are walked
// element by element in one loop rather than a lookup call each.
constexpr std::uint64_t kShortRun = 32;

// Every element in order, each reading its channel's table: element i's channel is
// i / inner % channels.
template <std::size_t W>
void walk_short_runs(const std::uint8_t* codes, std::uint64_t n, std::uint64_t channels, std::uint64_t inner,
                     const std::uint8_t* table, std::uint8_t* out) {
  if (inner == 1) {
    // Channels last (a bias over the last axis, a table per column): element i reads channel
    // i % channels, row by row with no per-element bookkeeping, four lookups in flight.
    std::uint64_t i = 0;
    for (; i + channels <= n; i += channels) {
      const std::uint8_t* c = codes + i;
      std::uint8_t* o = out + i * W;
      std::uint64_t ch = 0;
      for (; ch + 4 <= channels; ch += 4) {
        const std::uint8_t* t = table + ch * 256 * W;
        std::memcpy(o + ch * W, t + c[ch] * W, W);
        std::memcpy(o + (ch + 1) * W, t + (256 + c[ch + 1]) * W, W);
        std::memcpy(o + (ch + 2) * W, t + (512 + c[ch + 2]) * W, W);
        std::memcpy(o + (ch + 3) * W, t + (768 + c[ch + 3]) * W, W);
      }
      for (; ch < channels; ++ch) std::memcpy(o + ch * W, table + (ch * 256 + c[ch]) * W, W);
    }
    for (std::uint64_t ch = 0; i < n; ++i, ++ch) std::memcpy(out + i * W, table + (ch * 256 + codes[i]) * W, W);
    return;
  }
  for (std::uint64_t i = 0, ch = 0, j = 0; i < n; ++i) {
    std::memcpy(out + i * W, table + (ch * 256 + codes[i]) * W, W);
    if (++j == inner) j = 0, ch = ch + 1 == channels ? 0 : ch + 1;
  }
}


// What a run's channel and its place in the channel's run of `inner` gain per element of a run
// whose elements are `step` apart: step / inner % channels and step % inner, divided once a walk.
struct ChannelSteps {
  std::uint64_t channel = 0, phase = 0;
};

// The n codes of a run `step` apart from codes[0], each through its channel's table: the first in
// channel `ch` at `phase` of its channel's run of `inner`, and each next one's channel and place
// carried on by `steps`, with no division per element.
template <std::size_t W>
void walk_slice_run(const std::uint8_t* codes, std::uint64_t n, std::uint64_t step, std::uint64_t channels,
                    std::uint64_t inner, ChannelSteps steps, std::uint64_t ch, std::uint64_t phase,
                    const std::uint8_t* table, std::uint8_t* out) {
  for (std::uint64_t j = 0; j < n; ++j) {
    std::memcpy(out + j * W, table + (ch * 256 + codes[j * step]) * W, W);
    // Each below twice its bound before it is taken back: phase < inner, ch < channels.
    phase += steps.phase;
    ch += steps.channel;
    if (phase >= inner) phase -= inner, ++ch;
    if (ch >= channels) ch -= channels;
  }
}
using SliceRunFn = decltype(&walk_slice_run<1>);

// The n codes of a run `step` apart from codes[0], all through one channel's table.
template <std::size_t W>
void lookup_strided(const std::uint8_t* codes, std::uint64_t n, std::uint64_t step, const std::uint8_t* table,
                    std::uint8_t* out) {
  for (std::uint64_t j = 0; j < n; ++j) std::memcpy(out + j * W, table + codes[j * step] * W, W);
}
using StridedFn = decltype(&lookup_strided<1>);

// Asks for the cache lines of n bytes from p ahead of their use.
void fetch_lines(const std::uint8_t* p, std::uint64_t n) {
  for (std::uint64_t k = 0; k < n; k += 64) __builtin_prefetch(p + k);
}

// The walk over the channel planes: each run of `inner` elements reads its channel's table.
void walk(const std::uint8_t* codes, std::uint64_t n, std::uint64_t channels, std::uint64_t inner, std::uint64_t width,
          const std::uint8_t* table, std::uint8_t* out) {
  if (channels > 1 && inner < kShortRun) {
    const auto f = width == 1   ? walk_short_runs<1>
                   : width == 2 ? walk_short_runs<2>
                   : width == 4 ? walk_short_runs<4>
                                : walk_short_runs<8>;
    return f(codes, n, channels, inner, table, out);
  }
  const LookupFn f = width == 1   ? bytes_lookup()
                     : width == 2 ? lookup_wide<2>
                     : width == 4 ? wide4_lookup()
                                  : lookup_wide<8>;
  const std::uint64_t plane = 256 * width;
  for (std::uint64_t i = 0, ch = 0; i < n; i += inner, ch = ch + 1 == channels ? 0 : ch + 1)
    f(codes + i, inner, table + ch * plane, out + i * width);
}

// The scale and zero point of the root's type where the table (256 entries of four bytes) holds
// exactly the floats its codes dequantize to: a vector row computes those faster than gathers
// read them (a gather costs several cycles on AMD cores).
std::optional<kernels::CodeParameters> dequantization_of(const npu_ir_common::ElementType& root,
                                                         const npu_ir_common::ElementType& output,
                                                         std::span<const std::uint8_t> table) {
  if (output.kind() != ElementKind::Float32 || table.size() != 256 * sizeof(float)) return std::nullopt;
  const std::optional<kernels::CodeParameters> p = kernels::code_parameters(root);
  if (!p) return std::nullopt;
  std::array<std::uint8_t, 256> codes;
  for (std::size_t c = 0; c < 256; ++c) codes[c] = static_cast<std::uint8_t>(c);
  std::array<float, 256> floats;
  kernels::dequantize_codes(codes.data(), 256, *p, floats.data());
  if (std::memcmp(floats.data(), table.data(), table.size()) != 0) return std::nullopt;
  return p;
}

// Whether any element meets a code whose probe failed in its channel.
bool meets_failed(const std::uint8_t* codes, std::uint64_t n, std::uint64_t channels, std::uint64_t inner,
                  const std::uint8_t* failed) {
  if (channels > 1 && inner < kShortRun) {
    std::uint8_t any = 0;
    for (std::uint64_t i = 0, ch = 0, j = 0; i < n; ++i) {
      any |= failed[ch * 256 + codes[i]];
      if (++j == inner) j = 0, ch = ch + 1 == channels ? 0 : ch + 1;
    }
    return any != 0;
  }
  for (std::uint64_t i = 0, ch = 0; i < n; i += inner, ch = ch + 1 == channels ? 0 : ch + 1) {
    const std::uint8_t* f = failed + ch * 256;
    std::uint8_t any = 0;
    for (std::uint64_t j = 0; j < inner; ++j) any |= f[codes[i + j]];
    if (any) return true;
  }
  return false;
}

// What decides a pair table's entries, and its forms: the kind, which operand is the full one, the
// three types and the operands' shapes (the architecture and the vector level are the process's).
struct PairTableKey {
  OperatorKind kind;
  bool lhs_full;
  npu_ir_common::ElementType full_type, other_type, output_type;
  npu_ir_common::TensorShape full_shape, other_shape;

  bool operator==(const PairTableKey& k) const {
    return kind == k.kind && lhs_full == k.lhs_full && full_type == k.full_type && other_type == k.other_type &&
           output_type == k.output_type && full_shape == k.full_shape && other_shape == k.other_shape;
  }
  // A digest of it, of exactly what == compares (the types' kinds, parameters and axes, the
  // shapes' sizes); keys under one digest are told apart by ==.
  std::uint64_t digest() const {
    std::uint64_t d = 14695981039346656037ull;
    const auto mix = [&](std::uint64_t v) { d = (d ^ v) * 1099511628211ull; };
    // Equal doubles give one value: -0 as 0.
    const auto mix_double = [&](double v) { mix(v == 0 ? 0 : std::bit_cast<std::uint64_t>(v)); };
    mix(static_cast<std::uint64_t>(kind));
    mix(lhs_full);
    for (const npu_ir_common::ElementType* t : {&full_type, &other_type, &output_type}) {
      mix(t->variant_index());
      if (const npu_ir_common::QuantizationInfo* q = t->quantization_info()) {
        mix(q->quantization_parameters.size());
        for (const npu_ir_common::QuantizationParameter& p : q->quantization_parameters) mix_double(p.min), mix_double(p.max);
        mix(q->axes.size());
        for (const npu_ir_common::AxisIndex& a : q->axes) mix(a.value);
      }
    }
    for (const npu_ir_common::TensorShape* shape : {&full_shape, &other_shape}) {
      const std::vector<std::uint64_t> sizes = shape->sizes();
      mix(sizes.size());
      for (std::uint64_t v : sizes) mix(v);
    }
    return d;
  }
};

// A pair table as a plan made it: its entries (none where a form gives them, which the runs take),
// and its forms.
struct PairTableMade {
  std::vector<std::uint8_t> table;
  std::optional<CodeTables::LinearPair> linear;
  std::optional<CodeTables::FloatPair> float_form;
};

// The pair tables the process's plans made, for the plans after: the most recent ones, up to 2048
// of them and 16 holding their 65536 entries (1 MB); the rest take a form's few bytes and their key.
KeptByKey<PairTableKey, PairTableMade>& kept_pair_tables() {
  static KeptByKey<PairTableKey, PairTableMade> kept(2048, 16);
  return kept;
}

}  // namespace

CodeTables::CodeTables(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order,
                       OnnxRuntimeSessions* sessions)
    : step_at_(order.size(), -1) {
  try {
    if (sessions) {
      plan(graph, order, *sessions);
    } else {
      OnnxRuntimeSessions own;
      plan(graph, order, own);
    }
  } catch (const std::exception&) {
    // A graph the plan cannot read is left to the entry, which says what is wrong with it.
    groups_.clear();
    steps_.clear();
    step_at_.assign(order.size(), -1);
    pair_tables_probed_ = 0;
    pair_tables_kept_ = 0;
  }
}

void CodeTables::plan(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order,
                      OnnxRuntimeSessions& sessions) {
  const npu_ir_common::TensorMap& tensors = graph.tensors();
  // Constants: tensors holding data that neither a run feeds nor an operator writes.
  std::unordered_set<std::uint64_t> written;
  for (TensorIndex t : graph.inputs()) written.insert(t.value);
  for (const npu_ir::Operator& o : graph.operators())
    for (TensorIndex t : o.option.outputs()) written.insert(t.value);
  const auto constant = [&](TensorIndex t) {
    return !written.contains(t.value) && tensors.contains(t) && tensors.try_get(t).has_data();
  };
  // The group each computed tensor belongs to, and the code-only group of each root.
  std::unordered_map<std::uint64_t, std::size_t> member_of;
  // The code-only groups of each root, by their channels and runs (one channel, or a constant's).
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, std::size_t> code_group_of;
  // The position in the order of the step that writes each member.
  std::unordered_map<std::uint64_t, std::size_t> written_at;
  std::vector<std::vector<std::size_t>> group_steps;
  const auto new_group = [&](TensorIndex root, std::uint64_t channels, std::uint64_t inner) {
    const Tensor& r = tensors.try_get(root);
    groups_.push_back({root, r.element_type(), r.shape(), r.shape().volume(), channels, inner});
    group_steps.emplace_back();
    return groups_.size() - 1;
  };
  // An OnnxRuntime operator of one input whose model is a function of each element alone, as the
  // kinds above, and stays as planned (each run checks its bytes as it checks every constant):
  // one HardSigmoid or HardSwish node, whose every element the library computes alike (the native
  // loops show it), or any other model per_element_model takes, probed at every place (`passes`,
  // its nodes per element, say what a probe costs).
  struct SubModel {
    TensorIndex model;
    std::uint64_t passes = 0;  // 0: a HardSigmoid or HardSwish node
  };
  const auto elementwise_model = [&](const npu_ir::OperatorOption& option) -> std::optional<SubModel> {
    const auto* o = option.get_if<npu_ir::op::OnnxRuntime>();
    if (o == nullptr || o->inputs.size() != 1 || o->outputs.size() != 1 || !constant(o->model)) return std::nullopt;
    const std::span<const std::uint8_t> bytes = tensors.try_get(o->model).buffer().as_bytes();
    if (elementwise_node(bytes)) return SubModel{o->model};
    if (const std::optional<PerElementModel> m = per_element_model(bytes)) return SubModel{o->model, m->passes};
    return std::nullopt;
  };
  // The code-table step of the operator at position p, when it qualifies.
  const auto code_step = [&](std::size_t p, const npu_ir::OperatorOption& option, const Tensor& output,
                             const std::optional<SubModel>& sub_model) {
    const bool norm = option.is(OperatorKind::BatchNormalization);
    Step step;
    step.op = order[p];
    step.output = option.first_output();
    step.output_type = output.element_type();
    step.width = output.element_type().size();
    std::optional<std::size_t> group;
    bool fits = true;
    const std::vector<TensorIndex> inputs = option.inputs();
    // A two-operand kind with a constant of one value per channel, or one repeated along the
    // trailing axes (constant_channels): element i meets the constant's element
    // i / inner % channels, so the step's group has those channels.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> per_channel;
    std::optional<TensorIndex> channel_constant;
    if (is_pair_kind(option.kind()) && inputs.size() == 2) {
      for (TensorIndex t : inputs) {
        if (!tensors.contains(t) || !constant(t) || tensors.try_get(t).shape().volume() <= 1) continue;
        const npu_ir_common::TensorShape& c = tensors.try_get(t).shape();
        const bool alike = output.shape().is_labeled() ? c.is_labeled() && c.axes() == output.shape().axes()
                                                       : output.shape().is_unlabeled() && c.is_unlabeled();
        const auto meets = constant_channels(output.shape().sizes(), c.sizes());
        if (!alike || !meets || !channel_probes_pay(output.shape().volume(), meets->first)) return false;
        per_channel = meets;
        channel_constant = t;
      }
    }
    for (std::size_t k = 0; k < inputs.size() && fits; ++k) {
      const TensorIndex t = inputs[k];
      if (!tensors.contains(t)) {
        fits = false;
      } else if (constant(t) &&
                 (norm ? k > 0
                      : tensors.try_get(t).shape().volume() == 1 || (sub_model && t == sub_model->model) ||
                            t == channel_constant)) {
        step.constants.push_back({t, tensors.try_get(t).buffer()});
      } else if (norm) {
        // The normalized input roots a group of its channels.
        const Tensor& in = tensors.try_get(t);
        const auto [channels, inner] = channels_and_inner(in);
        fits = k == 0 && is_8_bit(in) && !constant(t) && channels > 0 && inner > 0 &&
               in.shape().volume() % (channels * inner) == 0 && channel_probes_pay(in.shape().volume(), channels);
        if (fits) group = new_group(t, channels, inner);
      } else {
        std::optional<std::size_t> g;
        const auto [channels, inner] = per_channel.value_or(std::pair{std::uint64_t{1}, tensors.try_get(t).shape().volume()});
        if (const auto m = member_of.find(t.value); m != member_of.end()) {
          g = m->second;
          step.members.push_back(t);
          step.producers.push_back(written_at.at(t.value));
        } else if (const auto c = code_group_of.find({t.value, channels, inner}); c != code_group_of.end()) {
          g = c->second;
        } else if (is_8_bit(tensors.try_get(t)) && !constant(t)) {
          g = new_group(t, channels, inner);
          code_group_of[{t.value, channels, inner}] = *g;
        }
        // A per-channel constant needs its channels in the group; every other step serves any.
        if (g && per_channel && (groups_[*g].channels != channels || groups_[*g].inner != inner)) g.reset();
        fits = g && (!group || *group == *g);
        group = g;
      }
    }
    if (!fits || !group) return false;
    // Element i of each of the step's tensors is element i of the root's buffer. The entry's kernels
    // walk tensors of one shape alike: the step's inputs (the root among them) have its output's
    // shape, and every shape is the group's where its channels place the elements. A call of a
    // model of one element at a time sees each buffer in order whatever its shape (dense, of the
    // root's elements, as plain_layout and the members' own steps made them).
    const Group& in_group = groups_[*group];
    const auto in_order = [&](const npu_ir_common::TensorShape& t) {
      if (in_group.channels > 1) return t == in_group.shape;
      return t.volume() == in_group.elements && (sub_model || t == output.shape());
    };
    if (!in_order(output.shape())) return false;
    for (TensorIndex m : step.members) fits = fits && in_order(tensors.try_get(m).shape());
    for (TensorIndex t : inputs) fits = fits && (t != in_group.root || in_order(in_group.shape));
    if (!fits) return false;
    step.shape = output.shape();
    if (sub_model && sub_model->passes > 0) {
      // Every code at every place: 256 probes of the group's elements, each as many passes. A model
      // the library refuses is left to the entry at once, not probed code by code.
      const std::uint64_t elements = groups_[*group].elements;
      if ((kMostProbes / 256 - kProbeOverhead) / sub_model->passes < elements) return false;
      try {
        sessions.prepare(tensors.try_get(sub_model->model).buffer());
      } catch (const std::exception&) {
        return false;
      }
      step.every_place = true;
      groups_[*group].every_place = true;
    }
    step.group = *group;
    member_of[step.output.value] = *group;
    written_at[step.output.value] = p;
    step_at_[p] = static_cast<std::int32_t>(steps_.size());
    group_steps[*group].push_back(steps_.size());
    steps_.push_back(std::move(step));
    return true;
  };
  // The pair-table step of a two-operand operator on two 8-bit tensors, when it qualifies: one
  // operand of the output's shape, the other of the same shape or repeated over runs of it.
  const auto pair_step = [&](std::size_t p, const npu_ir::OperatorOption& option, const Tensor& output) {
    const std::vector<TensorIndex> inputs = option.inputs();
    if (!is_pair_kind(option.kind()) || inputs.size() != 2 || output.element_type().size() != 1) return false;
    for (TensorIndex t : inputs)
      if (!tensors.contains(t) || constant(t) || !is_8_bit(tensors.try_get(t))) return false;
    const Tensor& lhs = tensors.try_get(inputs[0]);
    const Tensor& rhs = tensors.try_get(inputs[1]);
    const bool rhs_repeats = lhs.shape() == output.shape();
    const Tensor& full = rhs_repeats ? lhs : rhs;
    const Tensor& other = rhs_repeats ? rhs : lhs;
    if (!(full.shape() == output.shape())) return false;
    const std::optional<std::uint64_t> inner = repeat_run(full.shape().sizes(), other.shape().sizes());
    // Sizes alone say which elements meet where the two shapes name their axes alike, and where
    // one names them and the other none over the same sizes, both laid out plainly: the kernels
    // read either row-major over its sizes (an element-wise model's floats come back unnamed to
    // the Quantize before a residual sum, say).
    const bool named_and_unnamed = full.shape().is_labeled() != other.shape().is_labeled() &&
                                   full.shape().sizes() == other.shape().sizes() && plain_layout(full) &&
                                   plain_layout(other);
    const bool alike = named_and_unnamed ||
                       (full.shape().is_labeled() ? other.shape().is_labeled() && full.shape().axes() == other.shape().axes()
                                                  : other.shape().is_unlabeled());
    if (!inner || !alike || (*inner == 1 && !(full.shape() == other.shape()) && !named_and_unnamed)) return false;
    // One probe of every pair at equal sizes and one run at the graph's to confirm it, where that
    // costs less than probes at the graph's shapes.
    const std::uint64_t n = full.shape().volume();
    const bool flat = pair_runs(n, *inner) * (n + kProbeOverhead) > 65536 + n + 2 * kProbeOverhead;
    if (flat && full.shape().sizes().empty()) return false;
    Step step;
    step.op = order[p];
    step.output = option.first_output();
    step.output_type = output.element_type();
    step.pair = Pair{rhs_repeats ? inputs[0] : inputs[1], rhs_repeats ? inputs[1] : inputs[0], full.element_type(),
                     other.element_type(), full.shape(), other.shape(), full.shape().volume(), *inner, flat,
                     rhs_repeats, full.shape().sizes(), other.shape().sizes()};
    if (option.is(OperatorKind::Mul) && *inner == 1 && full.shape().volume() < kDirectProductsBelow)
      step.direct = kernels::direct_binary_route(pair_kind(option.kind())->second, lhs.element_type(), rhs.element_type(),
                                                 output.element_type(),
                                                 npu_config::global_config().architecture_kind());
    step_at_[p] = static_cast<std::int32_t>(steps_.size());
    steps_.push_back(std::move(step));
    return true;
  };
  // The Slice step of a Slice of a member, when it qualifies: the member's elements in the Slice's
  // order, as runs of the root's. Forward steps over every axis, each slice inside its axis; others
  // (a backward step, a start past the end, which the entry clamps or refuses) are the entry's.
  const auto sliced_step = [&](std::size_t p, const npu_ir::OperatorOption& option) {
    const auto* slice = option.get_if<npu_ir::op::Slice>();
    if (slice == nullptr || !tensors.contains(slice->input) || !tensors.contains(slice->output)) return;
    const auto m = member_of.find(slice->input.value);
    if (m == member_of.end() || member_of.contains(slice->output.value)) return;
    const Tensor& input = tensors.try_get(slice->input);
    const Tensor& output = tensors.try_get(slice->output);
    if (!plain_layout(output) || output.has_data() || !(output.element_type() == input.element_type()) ||
        input.shape().volume() != groups_[m->second].elements || output.shape().volume() == 0)
      return;
    const std::vector<std::uint64_t> in = input.shape().stored_sizes(), out = output.shape().stored_sizes();
    const std::size_t rank = in.size();
    if (rank == 0 || out.size() != rank || slice->offset.size() != rank || slice->steps.size() != rank) return;
    std::vector<std::uint64_t> stride(rank, 1);
    for (std::size_t d = rank - 1; d > 0; --d) stride[d - 1] = stride[d] * in[d];
    for (std::size_t d = 0; d < rank; ++d) {
      const std::int64_t step = slice->steps[d];
      if (step < 1 || slice->offset[d] >= in[d] || out[d] > in[d] ||
          (in[d] - 1 - slice->offset[d]) / static_cast<std::uint64_t>(step) < out[d] - 1)
        return;
    }
    Step step;
    step.op = order[p];
    step.group = m->second;
    step.output = slice->output;
    step.output_type = output.element_type();
    step.width = output.element_type().size();
    step.shape = output.shape();
    step.members.push_back(slice->input);
    step.producers.push_back(written_at.at(slice->input.value));
    step.sliced = true;
    // Row by row of the output, in order: the innermost axis a run, its elements the Slice's step
    // apart; a row that goes on where the last one ended extends it.
    const std::uint64_t last_step = static_cast<std::uint64_t>(slice->steps[rank - 1]);
    step.run_step = last_step;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
    std::vector<std::uint64_t> k(rank, 0);
    for (bool more = true; more;) {
      std::uint64_t at = 0;
      for (std::size_t d = 0; d + 1 < rank; ++d) at += (slice->offset[d] + k[d] * static_cast<std::uint64_t>(slice->steps[d])) * stride[d];
      at += slice->offset[rank - 1];
      if (!rows.empty() && rows.back().first + rows.back().second * last_step == at)
        rows.back().second += out[rank - 1];
      else
        rows.emplace_back(at, out[rank - 1]);
      more = false;
      for (std::size_t d = rank - 1; d-- > 0;) {
        if (++k[d] < out[d]) {
          more = true;
          break;
        }
        k[d] = 0;
      }
    }
    // Each run's channel found here, once, and cut at channel bounds where the pieces stay long.
    const Group& g = groups_[m->second];
    if (g.channels == 0 || g.inner == 0) return;
    const bool cut = g.channels > 1 && g.inner / last_step >= kShortRun;
    for (auto [at, length] : rows) {
      while (length > 0) {
        const std::uint64_t phase = at % g.inner;
        const std::uint64_t n = cut ? std::min(length, (g.inner - 1 - phase) / last_step + 1) : length;
        step.runs.push_back({at, n, at / g.inner % g.channels, phase});
        at += n * last_step;
        length -= n;
      }
    }
    step_at_[p] = static_cast<std::int32_t>(steps_.size());
    steps_.push_back(std::move(step));
  };
  std::vector<std::size_t> pair_steps;
  for (std::size_t p = 0; p < order.size(); ++p) {
    const npu_ir::OperatorOption& option = graph.operator_at(order[p]).option;
    if (option.is(OperatorKind::Slice)) {
      sliced_step(p, option);
      continue;
    }
    const std::optional<SubModel> sub_model = elementwise_model(option);
    if (!option.is(OperatorKind::BatchNormalization) && !is_element_wise(option.kind()) && !sub_model) continue;
    const std::vector<TensorIndex> outputs = option.outputs();
    if (outputs.size() != 1 || !tensors.contains(outputs[0]) || member_of.contains(outputs[0].value)) continue;
    const Tensor& output = tensors.try_get(outputs[0]);
    if (!plain_layout(output) || output.has_data()) continue;
    try {
      if (is_pass_through(option, tensors, AddressMap{})) continue;
    } catch (const std::exception&) {
      continue;
    }
    if (code_step(p, option, output, sub_model)) continue;
    if (pair_step(p, option, output) && !steps_.back().direct) pair_steps.push_back(steps_.size() - 1);
  }
  if (steps_.empty()) return;
  // Each group's probes, and each pair's, run on a map of the tensors their operators read and
  // write: the tasks share nothing but the graph they read, and run side by side.
  const auto probe_map = [&](const std::vector<std::size_t>& steps) {
    npu_ir_common::TensorMap probe;
    for (std::size_t s : steps) {
      const npu_ir::OperatorOption& option = graph.operator_at(steps_[s].op).option;
      std::vector<TensorIndex> used = option.inputs();
      option.append_outputs(used);
      for (TensorIndex t : used)
        if (!probe.contains(t)) probe.insert(t, tensors.try_get(t));
    }
    return probe;
  };
  // A pair step whose table follows from what an earlier one's does, the same kind over operands in
  // the same order of the same types and shapes into the same type, takes that one's table: a
  // repeated block probes its sums once.
  std::vector<std::size_t> probed;                 // the pair steps that probe, in order
  std::vector<std::pair<std::size_t, std::size_t>> copies;  // (step, the step whose table it takes)
  const auto key_of = [&](std::size_t s) {
    const Step& step = steps_[s];
    const Pair& pair = *step.pair;
    return PairTableKey{graph.operator_at(step.op).option.kind(), pair.lhs_full, pair.full_type, pair.other_type,
                        step.output_type, pair.full_shape, pair.other_shape};
  };
  std::vector<std::pair<PairTableKey, std::uint64_t>> probed_keys;  // of `probed`, for the process's tables
  {
    std::unordered_map<std::uint64_t, std::vector<std::pair<std::size_t, PairTableKey>>> by_digest;
    for (std::size_t s : pair_steps) {
      PairTableKey key = key_of(s);
      const std::uint64_t digest = key.digest();
      std::vector<std::pair<std::size_t, PairTableKey>>& same = by_digest[digest];
      if (const auto e = std::find_if(same.begin(), same.end(), [&](const auto& k) { return k.second == key; });
          e != same.end()) {
        copies.emplace_back(s, e->first);
      } else if (std::optional<PairTableMade> made = kept_pair_tables().find(key, digest)) {
        // An earlier plan's: no probe.
        steps_[s].table = std::move(made->table);
        steps_[s].linear = made->linear;
        steps_[s].float_form = made->float_form;
        ++pair_tables_kept_;
        same.emplace_back(s, std::move(key));
      } else {
        same.emplace_back(s, key);
        probed.push_back(s);
        probed_keys.emplace_back(std::move(key), digest);
      }
    }
  }
  pair_tables_probed_ = probed.size();
  std::vector<std::size_t> tasks;  // groups, then pair steps (as groups_.size() + k)
  for (std::size_t g = 0; g < groups_.size(); ++g)
    if (!group_steps[g].empty()) tasks.push_back(g);
  for (std::size_t k = 0; k < probed.size(); ++k) tasks.push_back(groups_.size() + k);
  npu_utils::parallel::parallel_for(tasks.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (tasks[i] < groups_.size()) {
        npu_ir_common::TensorMap probe = probe_map(group_steps[tasks[i]]);
        build(tasks[i], group_steps[tasks[i]], graph, probe, sessions);
      } else {
        const std::size_t s = probed[tasks[i] - groups_.size()];
        npu_ir_common::TensorMap probe = probe_map({s});
        build_pairs(steps_[s], graph, probe);
      }
    }
  });
  for (std::size_t k = 0; k < probed.size(); ++k) {
    const Step& step = steps_[probed[k]];
    if (!step.table.empty() || step.linear || step.float_form)
      kept_pair_tables().keep(probed_keys[k].first, probed_keys[k].second,
                              PairTableMade{step.table, step.linear, step.float_form}, !step.table.empty());
  }
  for (const auto& [s, from] : copies) {
    steps_[s].table = steps_[from].table;
    steps_[s].linear = steps_[from].linear;
    steps_[s].float_form = steps_[from].float_form;
  }
  // A Slice step takes its member's table where every code of it was made, and the forms that
  // compute its rows faster.
  for (Step& step : steps_) {
    if (!step.sliced) continue;
    const Step& member = steps_[static_cast<std::size_t>(step_at_[step.producers[0]])];
    if (member.failed.empty() && member.width == step.width) {
      step.table = member.table;
      step.linear_codes = member.linear_codes;
      step.dequantized = member.dequantized;
    }
  }
  // A step whose table could not be made is the entry's; so is every step that reads its output.
  std::unordered_set<std::uint64_t> dropped;
  for (std::size_t p = 0; p < order.size(); ++p) {
    if (step_at_[p] < 0) continue;
    Step& s = steps_[static_cast<std::size_t>(step_at_[p])];
    bool keep = !s.table.empty() || s.direct || s.linear || s.float_form;
    for (TensorIndex m : s.members) keep = keep && !dropped.contains(m.value);
    if (!keep) {
      dropped.insert(s.output.value);
      step_at_[p] = -1;
    }
  }
  // A step whose table is an earlier step's of its group, entry for entry, gives that step's bytes
  // (a quantized x · relu6(x + 3) and its quotient by 6, of another scale, often come out the same
  // codes): a run hands it the earlier output's buffer where that was looked up and is still held.
  std::unordered_map<std::uint64_t, std::size_t> writers;  // by tensor: the operators that write it
  for (const npu_ir::Operator& o : graph.operators())
    for (TensorIndex t : o.option.outputs()) ++writers[t.value];
  // The earlier steps by a digest of what must agree, in order: a plan of thousands of steps
  // compares each with those alone.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> earlier_of;
  for (std::size_t p = 0; p < order.size(); ++p) {
    if (step_at_[p] < 0) continue;
    Step& s = steps_[static_cast<std::size_t>(step_at_[p])];
    if (s.pair || s.sliced) continue;
    std::uint64_t d = 14695981039346656037ull;
    const auto mix = [&](std::uint64_t v) { d = (d ^ v) * 1099511628211ull; };
    mix(s.group), mix(s.width), mix(s.table.size()), mix(s.failed.size());
    for (std::uint8_t b : s.table) mix(b);
    for (std::uint8_t b : s.failed) mix(b);
    std::vector<std::size_t>& same = earlier_of[d];
    for (std::size_t e : same) {
      const Step& earlier = steps_[static_cast<std::size_t>(step_at_[e])];
      if (earlier.group == s.group && earlier.width == s.width && earlier.table == s.table && earlier.failed == s.failed) {
        s.same_as = static_cast<std::int32_t>(e);
        break;
      }
    }
    if (writers[s.output.value] == 1) same.push_back(p);
  }
  // The steps whose output only later steps of their group read (as members: they look up from the
  // root) may be left unwritten by a run that releases it unread.
  std::unordered_map<std::uint64_t, std::size_t> step_writing;  // by tensor: the one-root step's position
  for (std::size_t p = 0; p < order.size(); ++p) {
    if (step_at_[p] < 0) continue;
    Step& s = steps_[static_cast<std::size_t>(step_at_[p])];
    if (s.pair || s.sliced || writers[s.output.value] != 1) continue;
    s.deferrable = true;
    step_writing[s.output.value] = p;
  }
  for (TensorIndex t : graph.outputs()) {
    if (const auto w = step_writing.find(t.value); w != step_writing.end())
      steps_[static_cast<std::size_t>(step_at_[w->second])].deferrable = false;
  }
  std::vector<TensorIndex> read;
  for (std::size_t r = 0; r < order.size(); ++r) {
    read.clear();
    graph.operator_at(order[r]).option.append_inputs(read);
    const Step* reader = step_at_[r] >= 0 ? &steps_[static_cast<std::size_t>(step_at_[r])] : nullptr;
    for (TensorIndex t : read) {
      const auto w = step_writing.find(t.value);
      if (w == step_writing.end()) continue;
      Step& producer = steps_[static_cast<std::size_t>(step_at_[w->second])];
      const bool member = reader != nullptr && !reader->pair && reader->group == producer.group && w->second < r &&
                          std::ranges::find(reader->members, t) != reader->members.end();
      if (!member) producer.deferrable = false;
    }
  }
}

void CodeTables::build(std::size_t g, const std::vector<std::size_t>& steps, const npu_ir::Graph& graph,
                       npu_ir_common::TensorMap& probe, OnnxRuntimeSessions& sessions) {
  const Group& group = groups_[g];
  const std::uint64_t n = group.elements, channels = group.channels, inner = group.inner;
  const std::uint64_t per_channel = n / channels;
  const std::size_t entries = 256 * channels;
  // known[k][entry]: 0 not yet computed, 1 computed, 2 failed.
  std::vector<std::vector<std::uint8_t>> known(steps.size(), std::vector<std::uint8_t>(entries, 0));
  std::vector<bool> consistent(steps.size(), true);
  for (std::size_t s : steps) steps_[s].table.assign(entries * steps_[s].width, 0);
  // The position among `steps` of each step's output, for the readers' members.
  std::unordered_map<std::uint64_t, std::size_t> step_of_output;
  for (std::size_t k = 0; k < steps.size(); ++k) step_of_output.emplace(steps_[steps[k]].output.value, k);
  // Per count of the first steps a run takes: the outputs that each of them drops once it ran, those
  // whose last reader among the first `count` it is (itself where none reads them), as ranges of
  // one array. Made once per count (a build uses two at most), not per run: a run of a long group
  // then costs its steps, not their square.
  struct Drops {
    std::size_t count = 0;
    std::vector<std::size_t> at, steps;  // step k drops steps[at[k] .. at[k + 1])
  };
  std::vector<Drops> drops;
  const auto drops_of = [&](std::size_t count) -> const Drops& {
    for (const Drops& d : drops)
      if (d.count == count) return d;
    std::vector<std::size_t> last_read(count);
    for (std::size_t k = 0; k < count; ++k) {
      last_read[k] = k;
      for (TensorIndex m : steps_[steps[k]].members) {
        if (const auto w = step_of_output.find(m.value); w != step_of_output.end() && w->second < k)
          last_read[w->second] = k;
      }
    }
    Drops d{count, std::vector<std::size_t>(count + 1, 0), std::vector<std::size_t>(count)};
    for (std::size_t k = 0; k < count; ++k) ++d.at[last_read[k] + 1];
    for (std::size_t k = 0; k < count; ++k) d.at[k + 1] += d.at[k];
    std::vector<std::size_t> next(d.at.begin(), d.at.end() - 1);
    for (std::size_t k = 0; k < count; ++k) d.steps[next[last_read[k]]++] = k;
    drops.push_back(std::move(d));
    return drops.back();
  };
  // The group's operators on root codes `codes`, in order, each through the entry: which succeeded.
  // The first `count` of them (all by default). `seen(k, ok)` sees each step's output as it is made;
  // an output is dropped after its last reader among them (after `seen` where none reads it), so
  // that a long chain holds a few tensors of the group's size at once, not one per step.
  const auto run = [&](const std::vector<std::uint8_t>& codes, std::size_t count, const auto& seen) {
    count = std::min(count, steps.size());
    ++groups_[g].probe_runs;
    const Drops& drop = drops_of(count);
    std::vector<bool> ok(steps.size(), false);
    for (std::size_t s : steps) probe.try_get_mut(steps_[s].output).set_buffer_unchecked(Buffer());
    probe.try_get_mut(group.root).set_buffer_unchecked(npu_ir_common::Storage::from_vec(codes));
    // The bytes the root and the outputs made so far hold, kept as they are made and dropped.
    std::uint64_t held = probe.try_get(group.root).buffer().len();
    for (std::size_t k = 0; k < count; ++k) {
      const Step& step = steps_[steps[k]];
      try {
        calculate::calculate(graph.operator_at(step.op).option, probe, &sessions);
        ok[k] = true;
      } catch (const std::exception&) {
        // Its consumers then fail as not ready, as they would in a run.
        probe.try_get_mut(step.output).set_buffer_unchecked(Buffer());
      }
      held += probe.try_get(step.output).buffer().len();
      groups_[g].probe_bytes = std::max(groups_[g].probe_bytes, held);
      seen(k, ok[k]);
      for (std::size_t i = drop.at[k]; i < drop.at[k + 1]; ++i) {
        Tensor& dropped = probe.try_get_mut(steps_[steps[drop.steps[i]]].output);
        held -= dropped.buffer().len();
        dropped.set_buffer_unchecked(Buffer());
      }
    }
    return ok;
  };
  constexpr std::size_t kEvery = std::numeric_limits<std::size_t>::max();
  // Calls visit(i, channel, place) for each element i in order, with its channel and its place
  // among the elements of its channel: worked out as it walks, not kept (8 bytes an element, which
  // for a large tensor was most of what the plan held).
  const auto each_element = [&](const auto& visit) {
    for (std::uint64_t i = 0, outer = 0; i < n; ++outer) {
      for (std::uint64_t ch = 0; ch < channels; ++ch) {
        for (std::uint64_t j = 0; j < inner; ++j, ++i) visit(i, ch, outer * inner + j);
      }
    }
  };
  // Each element's result goes to the entry of its channel and code; an entry met twice must
  // get the same bytes both times.
  const auto record = [&](std::size_t k, const std::vector<std::uint8_t>& codes) {
    Step& step = steps_[steps[k]];
    const std::uint64_t w = step.width;
    const Buffer& b = probe.try_get(step.output).buffer();
    if (b.len() != n * w) {
      consistent[k] = false;
      return;
    }
    const std::uint8_t* src = b.as_bytes().data();
    std::uint8_t* state = known[k].data();
    // Of a width known to the compiler: a call of memcpy and memcmp per element cost a probe of many
    // elements more than its entry did.
    bool same = true;
    const auto entries = [&]<std::size_t W>() {
      each_element([&](std::uint64_t i, std::uint64_t channel, std::uint64_t) {
        const std::size_t e = static_cast<std::size_t>(channel) * 256 + codes[i];
        std::uint8_t* dst = step.table.data() + e * W;
        if (state[e] == 0) {
          std::memcpy(dst, src + i * W, W);
          state[e] = 1;
        } else {
          same &= state[e] != 2 && std::memcmp(dst, src + i * W, W) == 0;
        }
      });
    };
    switch (w) {
      case 1: entries.template operator()<1>(); break;
      case 2: entries.template operator()<2>(); break;
      case 4: entries.template operator()<4>(); break;
      default: entries.template operator()<8>(); break;
    }
    if (!same) consistent[k] = false;
  };
  std::vector<std::uint8_t> codes(n);
  std::uint64_t runs = npu_utils::div_ceil(256, per_channel);
  // A group over fewer elements a channel than codes, of element-wise kernels alone: one probe of
  // every code in every channel at sizes that give each channel 256 places (flat_probe_sizes) and
  // the first run at the graph's to confirm it, as a pair table's flat probe, in place of a run per
  // 256 / n codes. Left to those runs where any code fails.
  const auto element_wise_alone = [&] {
    for (std::size_t s : steps) {
      const npu_ir::OperatorOption& option = graph.operator_at(steps_[s].op).option;
      if (!is_element_wise(option.kind())) return false;
    }
    return true;
  };
  std::optional<std::vector<std::uint64_t>> flat_sizes;
  if (runs > 2 && !group.every_place && element_wise_alone())
    flat_sizes = flat_probe_sizes(group.shape.sizes(), channels, inner);
  if (flat_sizes) {
    // Channels apart (inner 256): element i holds code i % 256; channels innermost (inner 1): code
    // i / channels, and its result lies transposed.
    const bool apart = inner > 1 || channels == 1;
    const auto reshape = [&](TensorIndex t, const npu_ir_common::TensorShape& to) {
      probe.try_get_mut(t).set_shape(to);
    };
    npu_ir_common::TensorShape flat = group.shape;
    flat.set_sizes(*flat_sizes);
    reshape(group.root, flat);
    for (std::size_t s : steps) reshape(steps_[s].output, flat);
    std::vector<std::uint8_t> every(entries);
    for (std::size_t i = 0; i < entries; ++i) every[i] = static_cast<std::uint8_t>(apart ? i % 256 : i / channels);
    bool whole = true;
    run(every, kEvery, [&](std::size_t k, bool done) {
      Step& step = steps_[steps[k]];
      const std::uint64_t w = step.width;
      const Buffer& b = probe.try_get(step.output).buffer();
      if (!done || b.len() != entries * w) {
        whole = false;
        return;
      }
      const std::uint8_t* out = b.as_bytes().data();
      const auto transpose = [&]<std::size_t W>() {
        for (std::size_t j = 0, i = 0; j < 256; ++j)
          for (std::size_t ch = 0; ch < channels; ++ch, ++i)
            std::memcpy(step.table.data() + (ch * 256 + j) * W, out + i * W, W);
      };
      if (apart) {
        std::memcpy(step.table.data(), out, entries * w);
      } else if (w == 1) {
        transpose.template operator()<1>();
      } else if (w == 2) {
        transpose.template operator()<2>();
      } else if (w == 4) {
        transpose.template operator()<4>();
      } else {
        transpose.template operator()<8>();
      }
      std::fill(known[k].begin(), known[k].end(), std::uint8_t{1});
    });
    reshape(group.root, group.shape);
    for (std::size_t s : steps) reshape(steps_[s].output, steps_[s].shape);
    if (whole) {
      runs = 1;
    } else {
      for (std::size_t k = 0; k < steps.size(); ++k) std::fill(known[k].begin(), known[k].end(), std::uint8_t{0});
    }
  }
  for (std::uint64_t r = 0; r < runs; ++r) {
    // Element i takes the code of its place within its channel, shifted by the run.
    each_element([&](std::uint64_t i, std::uint64_t, std::uint64_t place) {
      codes[i] = static_cast<std::uint8_t>((place + r * per_channel) % 256);
    });
    const std::vector<bool> ok = run(codes, kEvery, [&](std::size_t k, bool done) {
      if (done) record(k, codes);
    });
    if (std::all_of(ok.begin(), ok.end(), [](bool b) { return b; })) continue;
    // Some operator failed on this run: each of its codes alone says which fail.
    std::vector<bool> seen(256, false);
    for (std::uint64_t i = 0; i < n; ++i) seen[codes[i]] = true;
    for (int c = 0; c < 256; ++c) {
      if (!seen[static_cast<std::size_t>(c)]) continue;
      const std::vector<std::uint8_t> one(n, static_cast<std::uint8_t>(c));
      run(one, kEvery, [&](std::size_t k, bool alone) {
        if (ok[k]) return;
        if (alone) {
          record(k, one);
          return;
        }
        for (std::uint64_t ch = 0; ch < channels; ++ch) {
          std::uint8_t& e = known[k][ch * 256 + static_cast<std::size_t>(c)];
          if (e == 1) consistent[k] = false;
          e = 2;
        }
      });
    }
  }
  // A step probed at every place takes no failed code, and no table whose bits differ anywhere.
  const auto place_bound = [&](std::size_t k) { return steps_[steps[k]].every_place; };
  const auto any_failed_at = [&](std::size_t k) {
    return std::any_of(known[k].begin(), known[k].end(), [](std::uint8_t v) { return v != 1; });
  };
  for (std::size_t k = 0; k < steps.size(); ++k)
    if (place_bound(k) && any_failed_at(k)) consistent[k] = false;
  if (group.every_place) {
    // The runs above gave place q of each channel the code (q + r * per_channel) % 256; the shifts
    // they left out give it every other code, and each result must agree with the table's.
    const auto alive = [&] {
      for (std::size_t k = 0; k < steps.size(); ++k)
        if (place_bound(k) && consistent[k]) return true;
      return false;
    };
    // Only the steps up to the last such one run, and only those are compared: the others' tables
    // stand as the runs above made them.
    std::size_t count = 0;
    for (std::size_t k = 0; k < steps.size(); ++k)
      if (place_bound(k)) count = k + 1;
    // Whether step k's output gives each element its table's entry for the element's code.
    const auto agrees = [&](std::size_t k) {
      const Step& step = steps_[steps[k]];
      const Buffer& b = probe.try_get(step.output).buffer();
      if (b.len() != n * step.width) return false;
      const auto same = [&]<std::size_t W>() {
        const std::uint8_t* out = b.as_bytes().data();
        const std::uint8_t* table = step.table.data();
        bool all = true;
        each_element([&](std::uint64_t i, std::uint64_t channel, std::uint64_t) {
          all &= std::memcmp(out + i * W, table + (channel * 256 + codes[i]) * W, W) == 0;
        });
        return all;
      };
      switch (step.width) {
        case 1: return same.template operator()<1>();
        case 2: return same.template operator()<2>();
        case 4: return same.template operator()<4>();
        default: return same.template operator()<8>();
      }
    };
    for (std::uint64_t shift = 1; shift < 256 && alive(); ++shift) {
      if (shift % per_channel == 0 && shift / per_channel < runs) continue;
      each_element([&](std::uint64_t i, std::uint64_t, std::uint64_t place) {
        codes[i] = static_cast<std::uint8_t>((place + shift) % 256);
      });
      run(codes, count, [&](std::size_t k, bool done) {
        if (place_bound(k) && consistent[k] && (!done || !agrees(k))) consistent[k] = false;
      });
    }
  }
  for (std::size_t k = 0; k < steps.size(); ++k) {
    Step& step = steps_[steps[k]];
    const auto& e = known[k];
    const bool complete = std::none_of(e.begin(), e.end(), [](std::uint8_t v) { return v == 0; });
    const bool any_failed = std::any_of(e.begin(), e.end(), [](std::uint8_t v) { return v == 2; });
    const bool all_failed = std::all_of(e.begin(), e.end(), [](std::uint8_t v) { return v == 2; });
    if (!consistent[k] || !complete || all_failed) {
      step.table.clear();
    } else if (any_failed) {
      step.failed.assign(entries, 0);
      for (std::size_t i = 0; i < entries; ++i) step.failed[i] = e[i] == 2 ? 1 : 0;
    } else if (step.width == 4 && channels == 1 && vector_codes()) {
      step.dequantized = dequantization_of(group.root_type, step.output_type, step.table);
    } else if (step.width == 1 && vector_codes() && (channels == 1 || inner >= kShortRun)) {
      // Rows that are linear forms of the code compute at twice a lookup's speed (runs of a
      // channel too short for the vector loop walk the table: compute takes no form for them).
      const auto flip = [](const npu_ir_common::ElementType& t) -> std::uint8_t {
        return t.kind() == ElementKind::Int8 ? 0x80 : 0;
      };
      for (std::uint64_t ch = 0; ch < channels; ++ch) {
        const std::optional<LinearCodes> form =
            fit_codes(std::span(step.table).subspan(ch * 256, 256), flip(group.root_type), flip(step.output_type));
        if (!form) {
          step.linear_codes.clear();
          break;
        }
        step.linear_codes.push_back(*form);
      }
    }
  }
  probe.try_get_mut(group.root).set_buffer_unchecked(Buffer());
}

std::optional<CodeTables::LinearCodes> CodeTables::fit_codes(std::span<const std::uint8_t> row, std::uint8_t flip_root,
                                                             std::uint8_t flip_output) {
  if (row.size() != 256) return std::nullopt;
  const auto gives_row = [&](const LinearCodes& f) {
    for (int c = 0; c < 256; ++c)
      if (linear_code(f, static_cast<std::uint8_t>(c)) != row[static_cast<std::size_t>(c)]) return false;
    return true;
  };
  // Rising results over u = code ^ flip_in; falling ones over its complement.
  for (const std::uint8_t flip_in : {flip_root, static_cast<std::uint8_t>(flip_root ^ 0xFF)}) {
    std::array<std::int64_t, 256> o{};
    for (std::size_t u = 0; u < 256; ++u) o[u] = row[u ^ flip_in] ^ flip_output;
    if (!std::is_sorted(o.begin(), o.end())) continue;
    LinearCodes f;
    f.flip_in = flip_in, f.flip_out = flip_output;
    f.lo = static_cast<std::uint8_t>(o[0]), f.hi = static_cast<std::uint8_t>(o[255]);
    if (f.lo == f.hi) {
      f.add = f.lo;
      if (gives_row(f)) return f;
      continue;
    }
    // The results strictly between the ends, which the sum before the shift must give exactly.
    std::size_t u1 = 0, u2 = 255;
    while (o[u1] == o[0]) ++u1;
    while (o[u2] == o[255]) --u2;
    if (u1 >= u2) continue;
    // From the finest shift down: u · a >> 8 + c (c = add - sub) must lie in [L(u), H(u)], the
    // ends one-sided; the extreme inner results bound a.
    for (int shift = 8; shift >= 0; --shift) {
      const std::int64_t m = std::int64_t{1} << shift;
      constexpr std::int64_t kNone = std::int64_t{1} << 40;
      const auto low = [&](std::size_t u) { return o[u] > o[0] ? o[u] * m : -kNone; };
      const auto high = [&](std::size_t u) { return o[u] < o[255] ? o[u] * m + m - 1 : kNone; };
      const std::int64_t span = static_cast<std::int64_t>(u2 - u1);
      const std::int64_t a_min = std::max<std::int64_t>(0, (low(u2) - high(u1) - 1) * 256 / span - 1);
      const std::int64_t a_max = std::min<std::int64_t>(65535, (high(u2) - low(u1) + 1) * 256 / span + 1);
      if (a_max - a_min > 4096) continue;
      // The bounds of c = add - sub that slope a leaves; none fits where they cross. By how much
      // they cross changes about as |a - best| does: a coarse pass over the slopes finds the least
      // crossing, the slopes around it are tried one by one.
      const auto offsets = [&](std::int64_t a) {
        std::int64_t c_lo = -kNone, c_hi = kNone;
        for (std::size_t u = 0; u < 256; ++u) {
          const std::int64_t p = (static_cast<std::int64_t>(u) * a) >> 8;
          c_lo = std::max(c_lo, low(u) - p);
          c_hi = std::min(c_hi, high(u) - p);
        }
        return std::pair{c_lo, c_hi};
      };
      const std::int64_t stride = std::max<std::int64_t>(1, (a_max - a_min) / 32);
      std::int64_t best = a_min, least = kNone;
      for (std::int64_t a = a_min; a <= a_max; a += stride) {
        const auto [c_lo, c_hi] = offsets(a);
        if (c_lo - c_hi < least) least = c_lo - c_hi, best = a;
      }
      for (std::int64_t k = 0; k <= 4 * stride; ++k) {
        const std::int64_t a = k % 2 == 0 ? best + k / 2 : best - (k + 1) / 2;
        if (a < a_min || a > a_max) continue;
        const auto [c_lo, c_hi] = offsets(a);
        if (c_lo > c_hi || c_lo > 65535 || c_lo < -65535) continue;
        f.a = static_cast<std::uint16_t>(a), f.shift = static_cast<std::uint8_t>(shift);
        f.add = static_cast<std::uint16_t>(std::max<std::int64_t>(c_lo, 0));
        f.sub = static_cast<std::uint16_t>(std::max<std::int64_t>(-c_lo, 0));
        if (gives_row(f)) return f;
      }
    }
  }
  return std::nullopt;
}

void CodeTables::apply_codes(const LinearCodes& form, const std::uint8_t* codes, std::uint64_t n, std::uint8_t* out) {
  static const CodeTableWideMembers* const wide = code_table_wide_members();
  if (wide) return wide->linear_codes(form, codes, n, out);
#if defined(__x86_64__)
  if (vector_codes()) return linear_codes_avx2(form, codes, n, out);
#endif
  linear_codes_loop(form, codes, n, out);
}

void CodeTables::lookup_bytes(const std::uint8_t* codes, std::uint64_t n, const std::uint8_t* table, std::uint8_t* out) {
  bytes_lookup()(codes, n, table, out);
}

void CodeTables::lookup_four(const std::uint8_t* codes, std::uint64_t n, const std::uint8_t* table, std::uint8_t* out) {
  wide4_lookup()(codes, n, table, out);
}

void CodeTables::lookup_pairs(const std::uint8_t* other, const std::uint8_t* full, std::uint64_t n,
                              const std::uint8_t* table, std::uint8_t* out) {
  pairs_lookup()(other, full, n, table, out);
}

std::size_t CodeTables::pair_table_bytes() { return 256 * 256 + kPairPadding; }

bool CodeTables::probe_flat(Step& step, const npu_ir::Graph& graph, npu_ir_common::TensorMap& probe,
                            std::vector<std::uint8_t>& known) {
  const Pair& pair = *step.pair;
  // Every tensor of the operator at the sizes [1, ..., 1, 65536], its axes kept; pair p holds
  // full code p & 255 and other code p >> 8.
  std::vector<std::uint64_t> sizes(pair.full_shape.sizes().size(), 1);
  sizes.back() = 65536;
  const auto reshaped = [&](TensorIndex t) {
    npu_ir_common::TensorShape s = probe.try_get(t).shape();
    s.set_sizes(sizes);
    probe.try_get_mut(t).set_shape(std::move(s));
  };
  // A sum's kernel rescales its operand of the smaller scale, once per block where that operand holds
  // one code: that operand takes each code over a run of 256, the other every code in the run (the
  // probe's results then lie transposed where it is the full one).
  bool transposed = false;
  const npu_ir::OperatorOption& option = graph.operator_at(step.op).option;
  if (option.is(OperatorKind::Add) || option.is(OperatorKind::Sub)) {
    try {
      const double full_scale = pair.full_type.scale_and_zero_point().first;
      const double other_scale = pair.other_type.scale_and_zero_point().first;
      const double lhs_scale = pair.lhs_full ? full_scale : other_scale, rhs_scale = pair.lhs_full ? other_scale : full_scale;
      // The kernel's second operand: rhs, or lhs where rhs has the strictly larger scale.
      transposed = rhs_scale > lhs_scale ? pair.lhs_full : !pair.lhs_full;
    } catch (const std::exception&) {
    }
  }
  // Transposed, the two operands trade places in every pair.
  const EveryPair& every = every_pair();
  const std::array<std::uint8_t, 65536>& full_codes = transposed ? every.other : every.full;
  const std::array<std::uint8_t, 65536>& other_codes = transposed ? every.full : every.other;
  std::vector<std::uint8_t> full(full_codes.begin(), full_codes.end()), other(other_codes.begin(), other_codes.end());
  bool ok = true;
  try {
    for (TensorIndex t : {step.output, pair.full, pair.other}) reshaped(t);
    probe.try_get_mut(step.output).set_buffer_unchecked(Buffer());
    probe.try_get_mut(pair.full).set_buffer_unchecked(npu_ir_common::Storage::from_vec(full));
    probe.try_get_mut(pair.other).set_buffer_unchecked(npu_ir_common::Storage::from_vec(other));
    ++step.probe_calls;
    calculate::calculate(graph.operator_at(step.op).option, probe);
    const Buffer& b = probe.try_get(step.output).buffer();
    ok = b.len() == 65536;
    if (ok) {
      const std::uint8_t* out = b.as_bytes().data();
      if (transposed) {
        // Result p goes to entry (p & 255) * 256 + (p >> 8): a transposition of 256 x 256, in tiles
        // whose rows stay in the cache (entry by entry, each write met another line).
        constexpr std::size_t kTile = 16;
        for (std::size_t r0 = 0; r0 < 256; r0 += kTile)
          for (std::size_t c0 = 0; c0 < 256; c0 += kTile)
            for (std::size_t r = r0; r < r0 + kTile; ++r)
              for (std::size_t c = c0; c < c0 + kTile; ++c) step.table[c * 256 + r] = out[r * 256 + c];
      } else {
        std::memcpy(step.table.data(), out, 65536);
      }
      std::fill(known.begin(), known.end(), std::uint8_t{1});
    }
  } catch (const std::exception&) {
    ok = false;
  }
  // The graph's shapes again, for the confirming run.
  probe.try_get_mut(step.output).set_shape(pair.full_shape);
  probe.try_get_mut(pair.full).set_shape(pair.full_shape);
  probe.try_get_mut(pair.other).set_shape(pair.other_shape);
  return ok;
}

void CodeTables::build_pairs(Step& step, const npu_ir::Graph& graph, npu_ir_common::TensorMap& probe) {
  const Pair& pair = *step.pair;
  const std::uint64_t n = pair.elements, inner = pair.inner, others = n / inner;
  std::vector<std::uint8_t> known(256 * 256, 0);
  step.table.assign(pair_table_bytes(), 0);
  std::vector<std::uint8_t> full(n), other(others);
  bool ok = true;
  if (pair.flat) ok = probe_flat(step, graph, probe, known);
  // A flat probe is confirmed by one run at the graph's shapes, which must agree with it.
  const std::uint64_t runs = pair.flat ? 1 : pair_runs(n, inner);
  const std::uint64_t full_runs = npu_utils::div_ceil(256, inner);
  for (std::uint64_t r = 0; r < runs && ok; ++r) {
    if (inner == 1) {
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t p = (i + r * n) % 65536;
        full[i] = static_cast<std::uint8_t>(p & 255);
        other[i] = static_cast<std::uint8_t>(p >> 8);
      }
    } else {
      for (std::uint64_t j = 0; j < others; ++j) {
        other[j] = static_cast<std::uint8_t>((j + r / full_runs * others) % 256);
        for (std::uint64_t t = 0; t < inner; ++t)
          full[j * inner + t] = static_cast<std::uint8_t>((t + r % full_runs * inner) % 256);
      }
    }
    probe.try_get_mut(step.output).set_buffer_unchecked(Buffer());
    probe.try_get_mut(pair.full).set_buffer_unchecked(npu_ir_common::Storage::from_vec(full));
    probe.try_get_mut(pair.other).set_buffer_unchecked(npu_ir_common::Storage::from_vec(other));
    try {
      ++step.probe_calls;
      calculate::calculate(graph.operator_at(step.op).option, probe);
    } catch (const std::exception&) {
      ok = false;
      break;
    }
    const Buffer& b = probe.try_get(step.output).buffer();
    if (b.len() != n) {
      ok = false;
      break;
    }
    const std::uint8_t* out = b.as_bytes().data();
    for (std::uint64_t j = 0, i = 0; j < others; ++j) {
      const std::size_t row = static_cast<std::size_t>(other[j]) * 256;
      for (std::uint64_t t = 0; t < inner; ++t, ++i) {
        const std::size_t e = row + full[i];
        if (!known[e]) {
          step.table[e] = out[i];
          known[e] = 1;
        } else if (step.table[e] != out[i]) {
          ok = false;
        }
      }
    }
  }
  if (!ok || std::find(known.begin(), known.end(), 0) != known.end()) step.table.clear();
  // Operands of one shape read the table at random: a linear form, where one gives every entry,
  // computes at memory speed instead.
  // Sums and differences only: a product or a quotient of two codes is no linear form of them.
  const npu_ir::OperatorOption& option = graph.operator_at(step.op).option;
  if (!step.table.empty() && inner == 1 && (option.is(OperatorKind::Add) || option.is(OperatorKind::Sub))) {
    try {
      const auto flip = [](const npu_ir_common::ElementType& t) -> std::uint8_t {
        return t.kind() == ElementKind::Int8 ? 0x80 : 0;
      };
      const double out_scale = step.output_type.scale_and_zero_point().first;
      const double slope_full = pair.full_type.scale_and_zero_point().first / out_scale;
      const double slope_other = pair.other_type.scale_and_zero_point().first / out_scale;
      const std::uint8_t ff = flip(pair.full_type), fo = flip(pair.other_type), fr = flip(step.output_type);
      if (vector_codes()) {
        // In vectors a float form costs a little more than a linear one of one pair multiply-add
        // per pair of codes, and much less than one of wider slopes: between the two.
        step.linear = fit_linear_in(step.table, ff, fo, fr, slope_full, slope_other, LinearForms::OneMultiply);
        if (!step.linear) step.float_form = fit_float(step.table, ff != 0, fo != 0, fr != 0, slope_full, slope_other);
        if (!step.linear && !step.float_form)
          step.linear = fit_linear_in(step.table, ff, fo, fr, slope_full, slope_other, LinearForms::Wide);
      } else {
        step.linear = fit_linear(step.table, ff, fo, fr, slope_full, slope_other);
      }
    } catch (const std::exception&) {
      // Parameters that give no scale leave the table as it is.
    }
  }
  // The runs take a form where one gives the table: its entries go (65536 bytes a step a plan held).
  if (step.linear || step.float_form) std::vector<std::uint8_t>().swap(step.table);
  for (TensorIndex t : {step.output, pair.full, pair.other}) probe.try_get_mut(t).set_buffer_unchecked(Buffer());
}

std::optional<CodeTables::LinearPair> CodeTables::fit_linear(std::span<const std::uint8_t> table, std::uint8_t flip_full,
                                                             std::uint8_t flip_other, std::uint8_t flip_out,
                                                             double slope_full, double slope_other) {
  return fit_linear_in(table, flip_full, flip_other, flip_out, slope_full, slope_other, LinearForms::Both);
}

std::optional<CodeTables::LinearPair> CodeTables::fit_linear_in(std::span<const std::uint8_t> table,
                                                                std::uint8_t flip_full, std::uint8_t flip_other,
                                                                std::uint8_t flip_out, double slope_full,
                                                                double slope_other, LinearForms forms) {
  if (table.size() < 65536 || !std::isfinite(slope_full) || !std::isfinite(slope_other)) return std::nullopt;
  std::vector<std::int32_t> t(65536);
  std::int32_t lo = 255, hi = 0;
  for (std::size_t e = 0; e < 65536; ++e) {
    t[e] = table[e] ^ flip_out;
    lo = std::min(lo, t[e]);
    hi = std::max(hi, t[e]);
  }
  LinearPair form;
  form.flip_full = flip_full;
  form.flip_other = flip_other;
  form.flip_out = flip_out;
  form.lo = lo;
  form.hi = hi;
  // The signs of the slopes as the table shows them (a Sub's other operand falls).
  std::int64_t rise_full = 0, rise_other = 0;
  for (std::size_t k = 0; k < 256; ++k) {
    const std::size_t o = k ^ flip_other, f = k ^ flip_full;
    rise_full += t[o * 256 + (255 ^ flip_full)] - t[o * 256 + flip_full];
    rise_other += t[(255 ^ flip_other) * 256 + f] - t[flip_other * 256 + f];
  }
  const double alpha = rise_full < 0 ? -std::fabs(slope_full) : std::fabs(slope_full);
  const double beta = rise_other < 0 ? -std::fabs(slope_other) : std::fabs(slope_other);
  // The largest shift at which the form's sums over every pair of codes stay inside 32 bits: the
  // result's reach in units, the constant taken from an entry inside the clamp (off by less than
  // one unit, and the slopes' neighbours by 255 units of the finest step at most). Sums of a table
  // whose steps fall close to halves (a requantized sum's rounding) take every bit of it.
  double gamma = 0;
  for (std::size_t e = 0; e < 65536; ++e) {
    if (t[e] > lo && t[e] < hi) {
      gamma = t[e] + 0.5 - alpha * static_cast<double>((e & 255) ^ flip_full) -
              beta * static_cast<double>((e >> 8) ^ flip_other);
      break;
    }
  }
  const double low_end = gamma + std::min(0.0, alpha) * 255 + std::min(0.0, beta) * 255;
  const double high_end = gamma + std::max(0.0, alpha) * 255 + std::max(0.0, beta) * 255;
  const double reach = std::max(std::fabs(low_end), std::fabs(high_end)) + 4;
  int wide = 0;
  while (wide < 30 && reach * std::ldexp(1.0, wide + 1) + 1024 < std::ldexp(1.0, 31)) ++wide;
  // First the largest shift whose slopes (and their neighbours) fit 16 bits, which the pair
  // multiply-add computes; where no form of it gives the table, the wide one.
  const double steepest = std::max(std::fabs(alpha), std::fabs(beta));
  int narrow = -1;
  while (narrow < wide && steepest * std::ldexp(1.0, narrow + 1) + 2 <= 32767) ++narrow;
  if (forms != LinearForms::Wide) {
    if (narrow >= 0)
      if (std::optional<LinearPair> found = fit_linear_at(table, t, form, alpha, beta, narrow)) return found;
    // Then a form of one multiply-add per pair elsewhere: at a few shifts below, and above with
    // slopes of 16 bits over low zero bits (madd_shift), searched a little wider.
    for (int s = narrow - 1; s >= std::max(0, narrow - 2); --s)
      if (std::optional<LinearPair> found = fit_linear_at(table, t, form, alpha, beta, s)) return found;
    for (int s = std::min(wide, std::max(narrow, 0) + 7); s > narrow; --s)
      if (std::optional<LinearPair> found = fit_linear_at(table, t, form, alpha, beta, s, 8, true)) return found;
  }
  if (narrow == wide || forms == LinearForms::OneMultiply) return std::nullopt;
  std::optional<LinearPair> found = fit_linear_at(table, t, form, alpha, beta, wide);
  if (found) {
    // Slopes that share k low zero bits give the same function at k bits less shift, the
    // constant floored: floor((X · 2^k + c) / 2^s) = floor((X + floor(c / 2^k)) / 2^(s - k)).
    const auto zeros = [](std::int32_t v) { return v == 0 ? 31 : std::countr_zero(static_cast<std::uint32_t>(v)); };
    const int k = std::min({zeros(found->a), zeros(found->b), found->shift});
    if (k > 0) {
      LinearPair less = *found;
      less.a >>= k, less.b >>= k, less.c >>= k, less.shift -= k;
      if (madd_shift(less.a) >= 0 && madd_shift(less.b) >= 0 && gives_table(less, table)) return less;
    }
  }
  return found;
}

bool CodeTables::gives_table(const LinearPair& form, std::span<const std::uint8_t> table) {
  std::vector<std::uint8_t> full(65536), other(65536), out(65536);
  for (std::size_t e = 0; e < 65536; ++e) full[e] = static_cast<std::uint8_t>(e), other[e] = static_cast<std::uint8_t>(e >> 8);
  linear_pairs_loop(&form, full.data(), other.data(), 65536, out.data());
  return std::equal(out.begin(), out.end(), table.begin());
}

std::optional<CodeTables::LinearPair> CodeTables::fit_linear_at(std::span<const std::uint8_t> table,
                                                                const std::vector<std::int32_t>& t, LinearPair form,
                                                                double alpha, double beta, int shift, int radius,
                                                                bool one_multiply) {
  const std::int32_t lo = form.lo, hi = form.hi;
  const std::uint8_t flip_full = form.flip_full, flip_other = form.flip_other;
  form.shift = shift;
  const std::int64_t unit = std::int64_t{1} << shift;
  // Slopes of 2^31 units and more give no form of 32-bit terms (and would not round to an i64).
  constexpr double kLargest = 0x1p31;
  if (!(std::fabs(alpha * static_cast<double>(unit)) < kLargest) || !(std::fabs(beta * static_cast<double>(unit)) < kLargest))
    return std::nullopt;
  const auto a0 = static_cast<std::int64_t>(std::llround(alpha * static_cast<double>(unit)));
  const auto b0 = static_cast<std::int64_t>(std::llround(beta * static_cast<double>(unit)));
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
  // The rows far apart first, so that a slope that gives no constant meets its contradiction
  // early: the bounds, and so the outcome, are those of every row.
  const std::array<std::uint8_t, 256>& rows = far_rows();
  // Neighbours nearest first: 0, -1, 1, -2, 2, ...
  const auto step = [](std::int64_t k) { return k % 2 == 0 ? k / 2 : -(k + 1) / 2; };
  // Every entry bounds the constant: from below where it lies above lo, from above where below hi,
  // by v · unit - a · uf - b · uo. Row by row, the part of a slope a is the same for every b: each
  // row's bounds over its entries, v · unit - a · uf at their extremes, are made once per a (as
  // far as the rows of its candidates reach) and each b takes them less b · uo.
  std::vector<std::int64_t> row_low(256), row_high(256);
  const auto row_bounds = search_members().linear_row_bounds;
  for (std::int64_t i = 0; i <= 2 * radius; ++i) {
    const std::int64_t a = a0 + step(i);
    std::size_t made = 0;  // the far rows whose bounds for this a are made
    for (std::int64_t j = 0; j <= 2 * radius; ++j) {
      const std::int64_t b = b0 + step(j);
      if (one_multiply && (a < std::numeric_limits<std::int32_t>::min() || a > std::numeric_limits<std::int32_t>::max() ||
                           b < std::numeric_limits<std::int32_t>::min() || b > std::numeric_limits<std::int32_t>::max() ||
                           madd_shift(static_cast<std::int32_t>(a)) < 0 || madd_shift(static_cast<std::int32_t>(b)) < 0))
        continue;
      std::int64_t c_min = -kNone, c_max = kNone;
      for (std::size_t k = 0; k < 256 && c_min <= c_max; ++k) {
        const std::int64_t uo = rows[k];
        if (k == made) {
          row_bounds(t.data() + static_cast<std::size_t>(uo ^ flip_other) * 256, flip_full, lo, hi, shift, a, kNone,
                     row_low[k], row_high[k]);
          ++made;
        }
        if (row_low[k] != -kNone) c_min = std::max(c_min, row_low[k] - b * uo);
        if (row_high[k] != kNone) c_max = std::min(c_max, row_high[k] - b * uo);
      }
      if (c_min > c_max) continue;
      const std::int64_t c = c_min == -kNone ? (c_max == kNone ? std::int64_t{lo} * unit : c_max) : c_min;
      const std::int64_t low = std::min<std::int64_t>(0, a) * 255 + std::min<std::int64_t>(0, b) * 255 + c;
      const std::int64_t high = std::max<std::int64_t>(0, a) * 255 + std::max<std::int64_t>(0, b) * 255 + c;
      if (low < std::numeric_limits<std::int32_t>::min() || high > std::numeric_limits<std::int32_t>::max()) continue;
      form.a = static_cast<std::int32_t>(a);
      form.b = static_cast<std::int32_t>(b);
      form.c = static_cast<std::int32_t>(c);
      // The form against every entry once more, through the loop the runs take.
      if (gives_table(form, table)) return form;
    }
  }
  return std::nullopt;
}

void CodeTables::apply_linear(const LinearPair& form, const std::uint8_t* full, const std::uint8_t* other,
                              std::uint64_t n, std::uint8_t* out) {
  linear_pairs(&form, full, other, n, out);
}

void CodeTables::apply_float(const FloatPair& form, const std::uint8_t* full, const std::uint8_t* other,
                             std::uint64_t n, std::uint8_t* out) {
  float_pairs(form, full, other, n, out);
}

bool CodeTables::gives_table(const FloatPair& form, std::span<const std::uint8_t> table) {
  const EveryPair& e = every_pair();
  std::vector<std::uint8_t> out(65536);
  float_pairs(form, e.full.data(), e.other.data(), 65536, out.data());
  return std::equal(out.begin(), out.end(), table.begin());
}

std::optional<CodeTables::FloatPair> CodeTables::fit_float(std::span<const std::uint8_t> table, bool int8_full,
                                                           bool int8_other, bool int8_out, double slope_full,
                                                           double slope_other) {
  if (table.size() < 65536 || !std::isfinite(slope_full) || !std::isfinite(slope_other)) return std::nullopt;
  FloatPair form;
  // The full operand's values as they are; the other's moved by 128 where its kind differs.
  form.signed_in = int8_full;
  form.flip_other = int8_other != int8_full ? 0x80 : 0;
  form.signed_out = int8_out;
  const auto value = [&](std::size_t code, std::uint8_t flip) {
    const auto x = static_cast<std::uint8_t>(code ^ flip);
    return form.signed_in ? std::int32_t{static_cast<std::int8_t>(x)} : std::int32_t{x};
  };
  std::vector<std::int32_t> t(65536);
  std::int32_t lo = std::numeric_limits<std::int32_t>::max(), hi = std::numeric_limits<std::int32_t>::min();
  for (std::size_t e = 0; e < 65536; ++e) {
    t[e] = int8_out ? std::int32_t{static_cast<std::int8_t>(table[e])} : std::int32_t{table[e]};
    lo = std::min(lo, t[e]);
    hi = std::max(hi, t[e]);
  }
  form.lo = lo, form.hi = hi;
  // The codes of the least and the greatest value of each operand, and the signs of the slopes as
  // the table shows them (a Sub's other operand falls).
  const std::size_t least = form.signed_in ? 0x80 : 0, most = form.signed_in ? 0x7F : 0xFF;
  std::int64_t rise_full = 0, rise_other = 0;
  for (std::size_t k = 0; k < 256; ++k) {
    rise_full += t[k * 256 + most] - t[k * 256 + least];
    rise_other += t[(most ^ form.flip_other) * 256 + k] - t[(least ^ form.flip_other) * 256 + k];
  }
  const double alpha = rise_full < 0 ? -std::fabs(slope_full) : std::fabs(slope_full);
  const double beta = rise_other < 0 ? -std::fabs(slope_other) : std::fabs(slope_other);
  // The steeper slope's factor among the largest 16-bit ones, the other's rounded from it: the
  // factor pairs whose ratio is nearest the slopes', the best first.
  const bool full_steeper = std::fabs(alpha) >= std::fabs(beta);
  const double steep = full_steeper ? alpha : beta, ratio = (full_steeper ? beta : alpha) / steep;
  if (!(std::fabs(steep) > 0) || !std::isfinite(ratio)) return std::nullopt;
  struct Factors {
    double miss;
    std::int32_t steep, shallow;
  };
  std::array<Factors, 2> best{Factors{1e300, 0, 0}, Factors{1e300, 0, 0}};
  const auto factor_misses = search_members().float_factor_misses;
  for (std::int32_t from = 16384; from <= 32767; from += kFactorChunk) {
    std::array<double, kFactorChunk> misses;
    factor_misses(ratio, from, misses.data());
    for (std::int32_t j = 0; j < kFactorChunk; ++j) {
      if (!(misses[static_cast<std::size_t>(j)] < best[1].miss)) continue;
      const std::int32_t k = from + j;
      best[1] = Factors{misses[static_cast<std::size_t>(j)], k, static_cast<std::int32_t>(std::nearbyint(k * ratio))};
      if (best[1].miss < best[0].miss) std::swap(best[0], best[1]);
    }
  }
  const std::array<std::uint8_t, 256>& rows = far_rows();
  for (const Factors& f : best) {
    if (f.steep == 0) continue;
    const std::int32_t ks = steep < 0 ? -f.steep : f.steep, kt = steep < 0 ? -f.shallow : f.shallow;
    const std::int32_t ka = full_steeper ? ks : kt, kb = full_steeper ? kt : ks;
    if (std::abs(ka) > 32767 || std::abs(kb) > 32767) continue;
    // The scale nearest both slopes, and its float neighbours.
    const double sd = (alpha * ka + beta * kb) / (double{1.0} * ka * ka + double{1.0} * kb * kb);
    const float s0 = static_cast<float>(sd);
    for (const float s : {s0, std::nextafter(s0, 2 * s0), std::nextafter(s0, 0.0f)}) {
      if (!std::isnormal(s) || !std::isnormal(s * 0x1p-8f)) continue;
      // Y · s is exact in doubles (a sum under 2^24 units by a float), and so the sum of its
      // parts: each entry strictly inside [lo, hi] bounds the offset to [v - 1/2, v + 1/2) - Y · s,
      // one at lo from above only, one at hi from below only.
      std::array<double, 256> part_full, part_other;
      for (std::size_t k = 0; k < 256; ++k) {
        part_full[k] = static_cast<double>(ka * value(k, 0)) * s;
        part_other[k] = static_cast<double>(kb * value(k, form.flip_other)) * s;
      }
      double c_min = -std::numeric_limits<double>::infinity(), c_max = std::numeric_limits<double>::infinity();
      const auto row_bounds = search_members().float_row_bounds;
      for (std::size_t r = 0; r < 256 && c_min < c_max; ++r) {
        const std::size_t row = rows[r];
        row_bounds(t.data() + row * 256, part_full.data(), part_other[row], lo, hi, c_min, c_max);
      }
      if (!(c_min < c_max)) continue;
      const bool has_min = std::isfinite(c_min), has_max = std::isfinite(c_max);
      const double c = has_min && has_max ? (c_min + c_max) / 2 : has_min ? c_min + 0.5 : has_max ? c_max - 0.5 : lo;
      // Values far inside 32 bits: the largest sum by the scale, and the offset.
      if (!(std::fabs(c) < 0x1p22) || !(std::fabs(s) * (std::abs(ka) + std::abs(kb)) * 256.0 < 0x1p22)) continue;
      form.ka = static_cast<std::int16_t>(ka);
      form.kb = static_cast<std::int16_t>(kb);
      form.scale = form.signed_in ? s * 0x1p-8f : s;
      form.offset = static_cast<float>(c);
      // The form against every entry, through the loop the runs take.
      if (gives_table(form, table)) return form;
    }
  }
  return std::nullopt;
}

bool CodeTables::compute_pairs(const Step& s, npu_ir_common::TensorMap& tensors) const {
  const Pair& p = *s.pair;
  const Tensor& full = tensors.try_get(p.full);
  const Tensor& other = tensors.try_get(p.other);
  const std::uint64_t others = p.elements / p.inner;
  if (full.buffer().len() != p.elements || other.buffer().len() != others || !(full.element_type() == p.full_type) ||
      !(other.element_type() == p.other_type) || !(full.shape() == p.full_shape) || !(other.shape() == p.other_shape))
    return false;
  Tensor& output = tensors.try_get_mut(s.output);
  if (!(output.element_type() == s.output_type) || !(output.shape() == p.full_shape)) return false;
  const std::uint8_t* f = full.buffer().as_bytes().data();
  const std::uint8_t* o = other.buffer().as_bytes().data();
  std::optional<Buffer> result = Buffer::try_allocate_unfilled(p.elements);
  if (!result) return false;
  std::uint8_t* out = result->as_bytes_mut().data();
  const std::uint8_t* table = s.table.data();
  if (s.direct) {
    // The kernel's route declines what the entry computes another way or fails on: the entry's then.
    if (!kernels::apply_direct_binary(*s.direct, p.lhs_full ? f : o, p.lhs_full ? p.full_sizes : p.other_sizes,
                                      p.lhs_full ? o : f, p.lhs_full ? p.other_sizes : p.full_sizes, p.full_sizes, out))
      return false;
  } else if (p.inner == 1) {
    // The other operators' data have pushed the table out to the farther caches by now: fetched
    // in order, it comes back faster than element by element where the elements are many; a few
    // hundred meet no more lines than the whole table's 1024 fetches would cost.
    if (s.float_form) {
      float_pairs(*s.float_form, f, o, p.elements, out);
    } else if (s.linear) {
      linear_pairs(&*s.linear, f, o, p.elements, out);
    } else {
      if (p.elements >= kPrefetchPairsFrom) fetch_lines(table, 65536);
      pairs_lookup()(o, f, p.elements, table, out);
    }
  } else {
    // Each run reads the row of its other code, rows in no order the processor foresees: the row
    // a few runs ahead is fetched while this one is looked up.
    const LookupFn lookup = bytes_lookup();
    constexpr std::uint64_t kAhead = 2;
    const auto fetch = [&](std::uint64_t j) { fetch_lines(table + static_cast<std::size_t>(o[j]) * 256, 256); };
    for (std::uint64_t j = 0; j < others && j < kAhead; ++j) fetch(j);
    for (std::uint64_t j = 0; j < others; ++j) {
      if (j + kAhead < others) fetch(j + kAhead);
      lookup(f + j * p.inner, p.inner, table + static_cast<std::size_t>(o[j]) * 256, out + j * p.inner);
    }
  }
  // The output has the planned type and shape, whose bytes (plain_layout) the buffer holds: the
  // check the entry runs on its result cannot fail here.
  output.set_buffer_unchecked(*std::move(result));
  return true;
}

std::vector<std::pair<std::size_t, npu_ir_common::TensorIndex>> CodeTables::extra_reads() const {
  std::vector<std::pair<std::size_t, npu_ir_common::TensorIndex>> reads;
  for (std::size_t p = 0; p < step_at_.size(); ++p) {
    if (step_at_[p] < 0) continue;
    const Step& s = steps_[static_cast<std::size_t>(step_at_[p])];
    if (s.pair) continue;  // a pair step reads its operator's two inputs only
    reads.emplace_back(p, groups_[s.group].root);
    if (s.same_as >= 0) reads.emplace_back(p, steps_[static_cast<std::size_t>(step_at_[s.same_as])].output);
  }
  return reads;
}

std::vector<std::pair<std::size_t, npu_ir_common::TensorIndex>> CodeTables::deferred_reads() const {
  // latest[p]: the last position at which the step at p may be computed; a deferrable step's readers
  // (later steps of its group, each after the step) write it as late as they may be computed.
  std::vector<std::size_t> latest(step_at_.size());
  for (std::size_t p = 0; p < latest.size(); ++p) latest[p] = p;
  for (std::size_t r = step_at_.size(); r-- > 0;) {
    if (step_at_[r] < 0) continue;
    for (std::size_t p : steps_[static_cast<std::size_t>(step_at_[r])].producers)
      if (defers(p)) latest[p] = std::max(latest[p], latest[r]);
  }
  std::vector<std::pair<std::size_t, npu_ir_common::TensorIndex>> reads;
  for (std::size_t p = 0; p < step_at_.size(); ++p) {
    if (!defers(p) || latest[p] == p) continue;
    for (TensorIndex m : steps_[static_cast<std::size_t>(step_at_[p])].members) reads.emplace_back(latest[p], m);
  }
  return reads;
}

bool CodeTables::defers(std::size_t step) const {
  return step < step_at_.size() && step_at_[step] >= 0 && steps_[static_cast<std::size_t>(step_at_[step])].deferrable;
}

npu_ir_common::TensorIndex CodeTables::output_of(std::size_t step) const {
  return steps_.at(static_cast<std::size_t>(step_at_.at(step))).output;
}

std::span<const std::size_t> CodeTables::producers(std::size_t step) const {
  if (step >= step_at_.size() || step_at_[step] < 0) return {};
  return steps_[static_cast<std::size_t>(step_at_[step])].producers;
}

bool CodeTables::compute(std::size_t step, npu_ir::Graph& graph, std::span<const std::uint8_t> looked_up,
                         bool defer) const {
  if (step >= step_at_.size() || step_at_[step] < 0) return false;
  const Step& s = steps_[static_cast<std::size_t>(step_at_[step])];
  npu_ir_common::TensorMap& tensors = graph.tensors_mut();
  if (s.pair) return compute_pairs(s, tensors);
  // The table holds what its inputs' own tables give: an input the entry computed may differ, and
  // so may one whose bytes changed length since (the entry would meet those bytes). A deferred
  // one holds none, and its table's checks passed.
  const Group& g = groups_[s.group];
  for (std::size_t k = 0; k < s.producers.size(); ++k) {
    const std::size_t p = s.producers[k];
    if (p >= looked_up.size() || !looked_up[p]) return false;
    if (looked_up[p] == kDeferred) continue;
    const Step& producer = steps_[static_cast<std::size_t>(step_at_[p])];
    if (tensors.try_get(s.members[k]).buffer().len() != g.elements * producer.width) return false;
  }
  const Tensor& root = tensors.try_get(g.root);
  if (root.buffer().len() != g.elements || !(root.element_type() == g.root_type) || !(root.shape() == g.shape))
    return false;
  for (const Constant& c : s.constants) {
    if (!(tensors.try_get(c.index).buffer() == c.bytes)) return false;
  }
  Tensor& output = tensors.try_get_mut(s.output);
  if (!(output.element_type() == s.output_type) || !(output.shape() == s.shape)) return false;
  const std::uint8_t* codes = root.buffer().as_bytes().data();
  if (defer && s.deferrable) {
    if (!s.failed.empty() && meets_failed(codes, g.elements, g.channels, g.inner, s.failed.data())) return false;
    output.set_buffer_unchecked(Buffer());
    return true;
  }
  if (s.same_as >= 0 && static_cast<std::size_t>(s.same_as) < looked_up.size() &&
      looked_up[static_cast<std::size_t>(s.same_as)]) {
    // Looked up from the same root in this run, and written by nothing since: the same bytes.
    const Buffer& same = tensors.try_get(steps_[static_cast<std::size_t>(step_at_[s.same_as])].output).buffer();
    if (same.len() == g.elements * s.width) {
      output.set_buffer_unchecked(same);
      return true;
    }
  }
  if (s.sliced) return compute_sliced(s, codes, output);
  if (!s.failed.empty() && meets_failed(codes, g.elements, g.channels, g.inner, s.failed.data())) return false;
  // Left unfilled (the walks write every byte before any is read); nothing where the memory is not
  // there, and the entry then computes the operator and reports it.
  std::optional<Buffer> result = Buffer::try_allocate_unfilled(g.elements * s.width);
  if (!result) return false;
  std::uint8_t* out = result->as_bytes_mut().data();
  if (s.dequantized) {
    kernels::dequantize_codes(codes, g.elements, *s.dequantized, reinterpret_cast<float*>(out));
  } else if (!s.linear_codes.empty() && (g.channels == 1 || g.inner >= kShortRun) && vector_codes()) {
    for (std::uint64_t i = 0, ch = 0; i < g.elements; i += g.inner, ch = ch + 1 == g.channels ? 0 : ch + 1)
      apply_codes(s.linear_codes[ch], codes + i, g.inner, out + i);
  } else {
    walk(codes, g.elements, g.channels, g.inner, s.width, s.table.data(), out);
  }
  output.set_buffer_unchecked(*std::move(result));  // of the planned type and shape, as in compute_pairs
  return true;
}

bool CodeTables::compute_sliced(const Step& s, const std::uint8_t* codes, Tensor& output) const {
  const Group& g = groups_[s.group];
  std::uint64_t n = 0;
  for (const Step::SliceRun& run : s.runs) n += run.length;
  std::optional<Buffer> result = Buffer::try_allocate_unfilled(n * s.width);
  if (!result) return false;
  std::uint8_t* out = result->as_bytes_mut().data();
  const SliceRunFn walk_run = s.width == 1   ? walk_slice_run<1>
                              : s.width == 2 ? walk_slice_run<2>
                              : s.width == 4 ? walk_slice_run<4>
                                             : walk_slice_run<8>;
  const StridedFn strided = s.width == 1   ? lookup_strided<1>
                           : s.width == 2 ? lookup_strided<2>
                           : s.width == 4 ? lookup_strided<4>
                                          : lookup_strided<8>;
  const std::uint64_t plane = 256 * s.width;
  const ChannelSteps steps{s.run_step / g.inner % g.channels, s.run_step % g.inner};
  for (const Step::SliceRun& run : s.runs) {
    const bool one_channel = g.channels == 1 || run.phase + (run.length - 1) * s.run_step < g.inner;
    if (one_channel && s.run_step == 1 && s.dequantized)
      kernels::dequantize_codes(codes + run.start, run.length, *s.dequantized, reinterpret_cast<float*>(out));
    else if (one_channel && s.run_step == 1 && !s.linear_codes.empty() && run.length >= kShortRun)
      apply_codes(s.linear_codes[run.channel], codes + run.start, run.length, out);
    else if (one_channel && s.run_step == 1)
      walk(codes + run.start, run.length, 1, run.length, s.width, s.table.data() + run.channel * plane, out);
    else if (one_channel)
      strided(codes + run.start, run.length, s.run_step, s.table.data() + run.channel * plane, out);
    else
      walk_run(codes + run.start, run.length, s.run_step, g.channels, g.inner, steps, run.channel, run.phase,
               s.table.data(), out);
    out += run.length * s.width;
  }
  output.set_buffer_unchecked(*std::move(result));  // of the planned type and shape, as in compute_pairs
  return true;
}

std::size_t CodeTables::sliced_steps() const {
  std::size_t n = 0;
  for (std::size_t p = 0; p < step_at_.size(); ++p)
    n += step_at_[p] >= 0 && steps_[static_cast<std::size_t>(step_at_[p])].sliced;
  return n;
}

std::size_t CodeTables::pair_tables_probed() const { return pair_tables_probed_; }

std::size_t CodeTables::pair_tables_kept() const { return pair_tables_kept_; }

std::uint64_t CodeTables::pair_probe_calls() const {
  std::uint64_t calls = 0;
  for (const Step& s : steps_) calls += s.probe_calls;
  return calls;
}

std::uint64_t CodeTables::group_probe_runs() const {
  std::uint64_t runs = 0;
  for (const Group& g : groups_) runs += g.probe_runs;
  return runs;
}

std::uint64_t CodeTables::probe_bytes() const {
  std::uint64_t most = 0;
  for (const Group& g : groups_) most = std::max(most, g.probe_bytes);
  return most;
}

std::vector<npu_ir::OperatorIndex> CodeTables::operators() const {
  std::vector<npu_ir::OperatorIndex> out;
  for (std::int32_t s : step_at_)
    if (s >= 0) out.push_back(steps_[static_cast<std::size_t>(s)].op);
  return out;
}

}  // namespace npu_executor_common::calculate::graph
