// The 8-bit convolution engine (an int16 dot-product kernel with i32 sums where their bound is
// proven, on the shared pool) and the Height/Width padding step the engines share. The f32
// kernels are in conv_f32.cc.
#include "conv_engines.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "conv_common.h"
#include "conv_engine_parts.h"
#include "npu_alu/fixed_point.h"
#include "npu_alu/fixed_point_rows.h"
#include "npu_alu/shape.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/few_on_stack.h"
#include "npu_utils/parallel.h"
#include "npu_utils/thread_scratch.h"

namespace npu_executor_common::kernels {

namespace {

using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using u64 = std::uint64_t;
using i32 = std::int32_t;

// The least a copying pool task takes, beside detail::kMinTaskMacs for the products.
constexpr u64 kMinTaskBytes = u64{1} << 18;
constexpr u64 kMinCopyRows = 16;

}  // namespace

namespace detail {

std::size_t mac_grain(u64 macs_per_item) { return npu_utils::parallel::grain_for(kMinTaskMacs, macs_per_item); }
std::size_t copy_grain(u64 bytes_per_row) {
  return std::max<std::size_t>(kMinCopyRows, npu_utils::parallel::grain_for(kMinTaskBytes, bytes_per_row));
}


std::array<u64, 4> padded_hw_extents(const NdShape& s, u64 top, u64 bottom, u64 left, u64 right) {
  if (s.size() != 4) throw npu::Panic("assertion failed: four-axis convolution operands");
  using npu_utils::fail_checked;
  const u64 hp = fail_checked::add<u64>(fail_checked::add<u64>(s[1], top), bottom);
  const u64 wp = fail_checked::add<u64>(fail_checked::add<u64>(s[2], left), right);
  // The checked element count, as nd_volume counts it.
  (void)npu_utils::panic_checked::mul(npu_utils::panic_checked::mul(npu_utils::panic_checked::mul(s[0], hp), wp), s[3]);
  return {s[0], hp, wp, s[3]};
}

NdShape padded_hw_shape(const NdShape& s, u64 top, u64 bottom, u64 left, u64 right) {
  const std::array<u64, 4> e = padded_hw_extents(s, top, bottom, left, right);
  return NdShape(e.begin(), e.end());
}

template <class T>
NdArray<T> pad_hw(const NdView<const T>& input, u64 top, u64 bottom, u64 left, u64 right, T fill) {
  const NdShape& s = input.shape();
  if (s.size() != 4 || !input.is_standard_layout() || input.size() == 0 || input.strides()[3] != 1) {
    if (auto plain = pad_hw_plain<T>(input, top, bottom, left, right, fill)) return *std::move(plain);
    const std::pair<std::int64_t, std::int64_t> pads[] = {{0, 0},
                                                           {npu_utils::fail_checked::to_i64(top), npu_utils::fail_checked::to_i64(bottom)},
                                                           {npu_utils::fail_checked::to_i64(left), npu_utils::fail_checked::to_i64(right)},
                                                           {0, 0}};
    return npu_utils::pad_array(input, std::span<const std::pair<std::int64_t, std::int64_t>>(pads), fill);
  }
  const u64 n = s[0], h = s[1], w = s[2], c = s[3];
  const NdShape padded = padded_hw_shape(s, top, bottom, left, right);
  const u64 hp = padded[1], wp = padded[2];
  NdArray<T> out(padded, fill);
  T* o = out.view().data();
  const T* x = input.data();
  npu_utils::parallel::parallel_for(n * h, copy_grain(w * c * sizeof(T)), [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      const u64 b = r / h, y = r % h;
      std::memcpy(o + ((b * hp + y + top) * wp + left) * c, x + r * w * c, w * c * sizeof(T));
    }
  });
  return out;
}
template NdArray<float> pad_hw<float>(const NdView<const float>&, u64, u64, u64, u64, float);
template NdArray<std::uint8_t> pad_hw<std::uint8_t>(const NdView<const std::uint8_t>&, u64, u64, u64, u64, std::uint8_t);
template NdArray<std::int8_t> pad_hw<std::int8_t>(const NdView<const std::int8_t>&, u64, u64, u64, u64, std::int8_t);

}  // namespace detail

namespace detail::engine {

// An output row's codes channels-last ([ow][co]) into the channel planes at `dst` (plane values
// apart): dst[c * plane + x] = row[x * co + c]. The level's blocks write each channel's 64 codes
// as one whole line; past them, sixteen channels at a time through `tile` (16 · ow bytes), each
// channel's run then stored whole: the tiles' stores straight into planes a power of two apart met
// in one cache set, more lines than it holds.
void row_into_planes(const std::uint8_t* row, u64 ow, u64 co, u64 plane, std::uint8_t* tile, std::uint8_t* dst,
                     const Int8Members& members) {
  if (members.block_planes != nullptr && co % 16 == 0 && ow >= 64) {
    const u64 whole = ow / 64 * 64;
    for (u64 c0 = 0; c0 < co; c0 += 16)
      for (u64 x0 = 0; x0 < whole; x0 += 64) members.block_planes(row + x0 * co + c0, co, dst + c0 * plane + x0, plane);
    row += whole * co, dst += whole, ow -= whole;
  }
  const std::array<std::int64_t, 4> strides{0, 0, 1, static_cast<std::int64_t>(co)};
  u64 c0 = 0;
  for (; c0 + 16 <= co; c0 += 16) {
    if (!transpose_copy_4d_bytes(row + c0, {1, 1, 16, ow}, strides, tile, {0, 0, ow})) break;
    for (u64 c = 0; c < 16; ++c) std::memcpy(dst + (c0 + c) * plane, tile + c * ow, ow);
  }
  for (u64 c = c0; c < co; ++c)
    for (u64 x = 0; x < ow; ++x) dst[c * plane + x] = row[x * co + c];
}

// Positions x0 .. x0 + count of an input row from the channel planes at `src` (plane values apart,
// the row's first position at src) into channels-last codes: dst[x * c + ch] = src[ch * plane + x0
// + x]. Sixteen channels' runs at a time read whole into `tile` (16 · count bytes) and transposed
// there, for the same cache sets as row_into_planes's.
void planes_into_row(const std::uint8_t* src, u64 count, u64 c, u64 plane, std::uint8_t* tile, std::uint8_t* dst,
                     const Int8Members& members) {
  if (members.planes_block != nullptr && c % 16 == 0 && count >= 64) {
    const u64 whole = count / 64 * 64;
    for (u64 c0 = 0; c0 < c; c0 += 16)
      for (u64 x0 = 0; x0 < whole; x0 += 64) members.planes_block(src + c0 * plane + x0, plane, dst + x0 * c + c0, c);
    src += whole, dst += whole * c, count -= whole;
  }
  const std::array<std::int64_t, 4> strides{0, 0, 1, static_cast<std::int64_t>(count)};
  u64 c0 = 0;
  for (; c0 + 16 <= c && count >= 16; c0 += 16) {
    for (u64 ch = 0; ch < 16; ++ch) std::memcpy(tile + ch * count, src + (c0 + ch) * plane, count);
    if (!transpose_copy_4d_bytes(tile, {1, 1, count, 16}, strides, dst + c0, {0, 0, c})) break;
  }
#if defined(__x86_64__)
  // Eight channels at a time: 16 positions of each plane interleaved in registers (an 8-channel
  // stem's input row went byte by byte).
  for (; c0 + 8 <= c && count >= 16; c0 += 8) {
    u64 x0 = 0;
    for (; x0 + 16 <= count; x0 += 16) {
      __m128i a[8];
      for (u64 ch = 0; ch < 8; ++ch)
        a[ch] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (c0 + ch) * plane + x0));
      __m128i t[8], u[8];
      for (int k = 0; k < 4; ++k)
        t[2 * k] = _mm_unpacklo_epi8(a[2 * k], a[2 * k + 1]), t[2 * k + 1] = _mm_unpackhi_epi8(a[2 * k], a[2 * k + 1]);
      // u[0..3]: channels 0-3 of positions 0-3, 4-7, 8-11, 12-15; u[4..7]: channels 4-7 of the same.
      for (int k = 0; k < 2; ++k) {
        u[4 * k] = _mm_unpacklo_epi16(t[4 * k], t[4 * k + 2]), u[4 * k + 1] = _mm_unpackhi_epi16(t[4 * k], t[4 * k + 2]);
        u[4 * k + 2] = _mm_unpacklo_epi16(t[4 * k + 1], t[4 * k + 3]);
        u[4 * k + 3] = _mm_unpackhi_epi16(t[4 * k + 1], t[4 * k + 3]);
      }
      std::uint8_t* d = dst + x0 * c + c0;
      for (int q = 0; q < 4; ++q) {
        const __m128i lo = _mm_unpacklo_epi32(u[q], u[q + 4]), hi = _mm_unpackhi_epi32(u[q], u[q + 4]);
        // Positions 4q to 4q + 3, eight codes each.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + (4 * q) * c), lo);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + (4 * q + 1) * c), _mm_unpackhi_epi64(lo, lo));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + (4 * q + 2) * c), hi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + (4 * q + 3) * c), _mm_unpackhi_epi64(hi, hi));
      }
    }
    for (u64 ch = c0; ch < c0 + 8; ++ch)
      for (u64 x = x0; x < count; ++x) dst[x * c + ch] = src[ch * plane + x];
  }
#endif
  for (u64 ch = c0; ch < c; ++ch)
    for (u64 x = 0; x < count; ++x) dst[x * c + ch] = src[ch * plane + x];
}

}  // namespace detail::engine

namespace detail {

using engine::Geometry;
using engine::kChannelBlock;
using engine::kTile;
using engine::make_tile_filter;
using engine::make_window_filter;
using engine::offset_codes;
using engine::input_row;
using engine::output_row;
using engine::output_row_done;
using engine::run_tiles;
using engine::run_window_rows;
using engine::takes_tiles;
using engine::takes_window_rows;

namespace {

// The two operand forms of the engine. Words: int16 values with both zero points taken off,
// pairs per step. Bytes: unsigned input codes (T's lowest code taken off) against signed
// filter values with the filter zero point taken off, quads per step; the input zero point
// enters as one correction per channel, zu · Σ w', since Σ (u − zu) w' = Σ u w' − zu Σ w'.
struct WordForm {
  using A = std::int16_t;
  using B = std::int16_t;
  static constexpr u64 kGroup = 2;
  static WordTile dot(const Int8Members& m) { return m.words; }
};
// Rows: the patch codes as bytes, or as int16 for a level whose byte tile reads them widened.
template <class Rows>
struct ByteForm {
  using A = Rows;
  using B = std::int8_t;
  static constexpr u64 kGroup = 4;
  static auto dot(const Int8Members& m) {
    if constexpr (std::is_same_v<Rows, std::uint8_t>) return m.bytes;
    else return m.wide_bytes;
  }
};

// The least and the greatest of n codes (0 and 0 for none).
template <class T>
std::pair<i32, i32> code_range(const T* r, u64 n) {
  if (n == 0) return {0, 0};
  i32 lo = r[0], hi = r[0];
  u64 t = 0;
#if defined(__x86_64__)
  if constexpr (sizeof(T) == 1) {
    if (n >= 16) {
      // Sixteen at a time as unsigned bytes (signed ones with the sign bit flipped keep their order).
      const __m128i flip = _mm_set1_epi8(std::is_signed_v<T> ? static_cast<char>(0x80) : 0);
      __m128i vlo = _mm_set1_epi8(static_cast<char>(0xFF)), vhi = _mm_setzero_si128();
      for (; t + 16 <= n; t += 16) {
        const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + t)), flip);
        vlo = _mm_min_epu8(vlo, v), vhi = _mm_max_epu8(vhi, v);
      }
      alignas(16) std::uint8_t los[16], his[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(los), _mm_xor_si128(vlo, flip));
      _mm_store_si128(reinterpret_cast<__m128i*>(his), _mm_xor_si128(vhi, flip));
      for (int k = 0; k < 16; ++k) {
        lo = std::min<i32>(lo, static_cast<T>(los[k])), hi = std::max<i32>(hi, static_cast<T>(his[k]));
      }
    }
  }
#endif
  for (; t < n; ++t) lo = std::min<i32>(lo, r[t]), hi = std::max<i32>(hi, r[t]);
  return {lo, hi};
}

// One filter row's taps minus the row's zero point z into its packed block: taps t to t + kg - 1
// (four bytes in either form) at base + (t / kg) · 32 · kg. Returns Σ (w - z).
template <u64 kg, class T, class B>
i32 pack_filter_row(const T* __restrict row, u64 taps, i32 z, B* __restrict base) {
  static_assert(kg * sizeof(B) == 4);
  constexpr u64 kStride = kChannelBlock * kg;
  std::int64_t sum = 0;
  u64 t = 0;
#if defined(__x86_64__)
  // Sixteen taps at a time: the differences fit B (the engine checked), so they are taken in B's
  // width, and each group of kg goes out as one 32-bit store.
  const auto put = [&](u64 group, __m128i v) {
    for (int k = 0; k < 4; ++k) {
      const int word = _mm_cvtsi128_si32(v);
      std::memcpy(base + (group + k) * kStride, &word, 4);
      v = _mm_srli_si128(v, 4);
    }
  };
  if constexpr (sizeof(T) == 1) {
    // The codes' sum as unsigned bytes (signed ones with the sign bit flipped, 128 more each).
    const __m128i flip = _mm_set1_epi8(std::is_signed_v<T> ? static_cast<char>(0x80) : 0);
    __m128i sums = _mm_setzero_si128();
    const u64 whole = taps / 16 * 16;
    for (; t < whole; t += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + t));
      sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_xor_si128(v, flip), _mm_setzero_si128()));
      if constexpr (sizeof(B) == 1) {
        put(t / kg, _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(z))));
      } else {
        const __m128i high = std::is_signed_v<T> ? _mm_cmpgt_epi8(_mm_setzero_si128(), v) : _mm_setzero_si128();
        const __m128i zv = _mm_set1_epi16(static_cast<short>(z));
        put(t / kg, _mm_sub_epi16(_mm_unpacklo_epi8(v, high), zv));
        put(t / kg + 4, _mm_sub_epi16(_mm_unpackhi_epi8(v, high), zv));
      }
    }
    alignas(16) std::int64_t halves[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(halves), sums);
    sum = halves[0] + halves[1] - (std::is_signed_v<T> ? 128 * static_cast<std::int64_t>(whole) : 0);
  }
#endif
  for (u64 k = t; k < taps; ++k) sum += row[k];
  for (; t < taps; ++t) base[(t / kg) * kStride + t % kg] = static_cast<B>(static_cast<i32>(row[t]) - z);
  return static_cast<i32>(sum - std::int64_t{z} * static_cast<std::int64_t>(taps));
}

// The plan's packed filter, corrections and requantization tables for one operand form.
template <class T, class Form>
void pack_engine_plan(const std::vector<T>& filter, EnginePlan& plan) {
  using B = typename Form::B;
  constexpr u64 kg = Form::kGroup;
  constexpr bool kBytes = Form::kGroup == 4;
  const u64 per_group = plan.co / plan.groups, kp = (plan.taps + kg - 1) / kg * kg;
  const u64 blocks = (per_group + kChannelBlock - 1) / kChannelBlock;
  // Packed filter per group and channel block: [kp / kg][32][kg], zeros past the taps and channels.
  std::vector<B> packed(plan.groups * blocks * kp * kChannelBlock, 0);
  plan.correction.assign(plan.co, 0);
  const i32 zu = plan.params.input_zero_point - i32{std::numeric_limits<T>::min()};
  // With no taps (no input channels) the packed filter is empty, no address is formed in it, and
  // every correction stays 0.
  for (u64 gr = 0; kp != 0 && gr < plan.groups; ++gr)
    for (u64 j = 0; j < per_group; ++j) {
      const u64 oc = gr * per_group + j, blk = j / kChannelBlock, lane = j % kChannelBlock;
      B* const base = packed.data() + (gr * blocks + blk) * kp * kChannelBlock + lane * kg;
      const i32 sum_w =
          pack_filter_row<kg>(filter.data() + oc * plan.taps, plan.taps, plan.tables.weight_zero_points[oc], base);
      if constexpr (kBytes) plan.correction[oc] = zu * sum_w;
    }
  if constexpr (kBytes) {
    const u64 row_taps = plan.kw * plan.cg;
    plan.row_sums.assign(plan.co * plan.kh, 0);
    for (u64 oc = 0; oc < plan.co; ++oc)
      for (u64 i = 0; i < plan.kh; ++i) {
        const T* const r = filter.data() + oc * plan.taps + i * row_taps;
        std::int64_t sum = 0;
        for (u64 t = 0; t < row_taps; ++t) sum += std::int64_t{r[t]} - plan.tables.weight_zero_points[oc];
        plan.row_sums[oc * plan.kh + i] = static_cast<i32>(sum);
      }
  }
  if constexpr (kBytes) plan.packed_bytes = std::move(packed);
  else plan.packed_words = std::move(packed);
  plan.shifts.resize(plan.co);
  for (u64 j = 0; j < plan.co; ++j) {
    plan.shifts[j] = plan.tables.left_shifts[j];
    if (plan.shifts[j] < -31 || plan.shifts[j] > 30) plan.shifts_in_range = false;
  }
  // For the steps apart: the requantization tables of each channel block repeated for the rows
  // of a tile, which one call then requantizes: [groups · blocks][row][lane], `lanes` entries per
  // row. The one-pass epilogue reads the channels' own tables.
  constexpr u64 kTileLanes = kTile * kChannelBlock;
  plan.tile_multipliers.resize(plan.groups * blocks * kTileLanes);
  plan.tile_shifts.resize(plan.groups * blocks * kTileLanes);
  for (u64 gb = 0; gb < plan.groups * blocks; ++gb) {
    const u64 oc0 = (gb / blocks) * per_group + (gb % blocks) * kChannelBlock;
    const u64 lanes = std::min(kChannelBlock, per_group - (gb % blocks) * kChannelBlock);
    for (u64 r = 0; r < kTile; ++r)
      for (u64 l = 0; l < lanes; ++l) {
        plan.tile_multipliers[gb * kTileLanes + r * lanes + l] = plan.tables.multipliers[oc0 + l];
        plan.tile_shifts[gb * kTileLanes + r * lanes + l] = plan.tables.left_shifts[oc0 + l];
      }
  }
}

// Whether a window row's taps make segments the engine reads where they lie: joined (kw · C codes
// side by side, undilated across) or, dilated across, one segment of C codes per tap.
bool tap_segments(const Geometry& g) {
  return g.cg == g.c && (g.dw == 1 ? g.kw * g.c % 4 == 0 : g.c % 4 == 0);
}

// Whether the engine gathers its patch rows per window row (the segments), the form in which it
// also reads an input in channel planes.
bool engine_reads_rows(const Geometry& g, const EnginePlan& plan, const Int8Members& members) {
  return plan.byte_form && (members.wide_bytes != nullptr || members.segment_bytes != nullptr) && tap_segments(g);
}

// What a task of the engine keeps on its thread from call to call (a small convolution's task
// cost as much in allocations as in products).
template <class A>
struct EngineScratch {
  std::vector<std::pair<u64, u64>> slot_rows;
  std::vector<const A*> window, segments;
  std::vector<A> patches;
  std::vector<i32> acc;
  // An output row's codes channels-last, before they go to the channel planes (and a tile of 16
  // channels on their way); an input row's from the planes, likewise.
  std::vector<std::uint8_t> row_codes, row_in;
  // The correction of an output row whose window rows in padding are left out.
  std::vector<i32> row_correction;
  // Per group and channel block, the lane constants of the rows that take the plan's correction.
  std::vector<RowLanesRoom> lanes_rooms;
  std::size_t bytes() const {
    return slot_rows.capacity() * sizeof(slot_rows[0]) + (window.capacity() + segments.capacity()) * sizeof(void*) +
           patches.capacity() * sizeof(A) + (acc.capacity() + row_correction.capacity()) * sizeof(i32) +
           row_codes.capacity() + row_in.capacity() + lanes_rooms.capacity() * sizeof(RowLanesRoom);
  }
};

// The engine over one operand form: the filter packed per group and channel block by the plan,
// then per output row its patch rows, the tile products and the requantization. Channels first,
// each output row goes to the channel planes while it is in the cache, where a pass over the
// whole result after the engine read and wrote it all again; and an input in channel planes
// (in_planes) is read from them row by row as the window rows are gathered.
template <class T, class Form>
void run_engine(const Geometry& g, const EnginePlan& plan, const NdView<const T>& input, T fill,
                const Int8Members& members, T* o, bool channels_first = false) {
  using A = typename Form::A;
  using B = typename Form::B;
  constexpr u64 kg = Form::kGroup;
  constexpr bool kBytes = Form::kGroup == 4;
  const npu_alu::ConvRequantParams& params = plan.params;
  const i32 lowest = std::numeric_limits<T>::min();
  const i32 zx = params.input_zero_point;
  // The input offset taken off every code: the zero point (words) or the lowest code (bytes).
  const i32 x_off = kBytes ? lowest : zx;
  // The padding's operand code, as offset_codes gives it for the fill.
  const A pad_code = static_cast<A>(static_cast<A>(fill) - static_cast<A>(x_off));
  // The codes row-major as they are (a copy only of another layout): the offset is taken off as the
  // patch rows are gathered.
  std::vector<T> dense;
  const bool row_major =
      input.is_standard_layout() && input.size() > 0 && input.strides()[3] == 1 && input.strides()[2] >= 0;
  const bool planes = !row_major && in_planes(input) && engine_reads_rows(g, plan, members);
  if (!row_major && !planes) dense = input.to_vec();
  const T* x = row_major || planes ? input.data() : dense.data();
  const u64 per_group = g.co / g.groups, kp = (g.taps + kg - 1) / kg * kg;
  const u64 blocks = (per_group + kChannelBlock - 1) / kChannelBlock;
  const B* const packed = [&] {
    if constexpr (kBytes) return plan.packed_bytes.data();
    else return plan.packed_words.data();
  }();
  const i32* const correction = plan.correction.data();
  const i32* const bias_v = plan.bias.data();
  const i32* const shifts = plan.shifts.data();
  const i32* const multipliers = plan.tables.multipliers.data();
  const auto dot = Form::dot(members);
  const OffsetStore<T> store = members.template store<T>();
  // The one-pass epilogue where the level has one and every shift is in its range.
  const Epilogue<T> epilogue = plan.shifts_in_range ? members.template epilogue<T>() : nullptr;
  constexpr u64 kTileLanes = kTile * kChannelBlock;
  const u64 tiles = (g.ow + kTile - 1) / kTile;
  // The kw taps of a window row lie side by side in the input when the window is not dilated
  // across and one group takes every channel.
  const bool joined_taps = g.dw == 1 && g.cg == g.c;
  // A tile that reads its taps in segments takes a window row's taps where they lie, in kh rows of
  // the widened, padded input per output row, instead of gathering every position's patch (which
  // holds each code kh · kw times over): the row's joined taps as one segment, or a window dilated
  // across as one segment per tap. `span` codes per row cover the positions the tiles read, their
  // spare rows included.
  // (Codes as bytes: where the level has a byte tile that reads segments.)
  constexpr bool kSegments = kBytes;
  const bool segment_tile = sizeof(A) == 2 || members.segment_bytes != nullptr;
  const bool direct = kSegments && segment_tile && tap_segments(g);
  const u64 row_segments = joined_taps ? 1 : g.kw, segment_len = joined_taps ? g.kw * g.c : g.c;
  // A row's segment tiles that make their own codes in registers, where every channel's
  // requantization is a right shift without an overflow to meet (as the one-pass epilogue's lanes
  // find): no multiplier at i32's least, an offset below 2^30 - 1 in size.
  const SegmentRowCodes<T> row_codes = [&]() -> SegmentRowCodes<T> {
    if (sizeof(A) != 1 || !direct || !epilogue || members.segment_bytes == nullptr) return nullptr;
    const i32 offset = params.output_offset;
    if (!(offset > -((1 << 30) - 1) && offset < (1 << 30) - 1)) return nullptr;
    for (u64 j = 0; j < g.co; ++j)
      if (shifts[j] < -31 || shifts[j] > -1 || multipliers[j] == std::numeric_limits<i32>::min()) return nullptr;
    return members.template segment_row_codes<T>();
  }();
  const u64 span_positions = (tiles * kTile - 1) * g.sw + (g.kw - 1) * g.dw + 1, span = span_positions * g.c;
  npu_utils::parallel::parallel_for(g.n * g.oh, mac_grain(g.ow * g.taps * g.co), [&](std::size_t t0, std::size_t t1) {
    // Window rows in kh · dh slots, padded row y of image b in slot y mod kh · dh, kept from one
    // output row to the next that reads them again; each is written whole before it is read.
    const u64 slots = g.kh * g.dh;
    const npu_utils::ThreadScratch<EngineScratch<A>> scratch(std::size_t{1} << 20);
    std::vector<std::pair<u64, u64>>& slot_rows = scratch->slot_rows;
    slot_rows.assign(direct ? slots : 0, {~u64{0}, ~u64{0}});
    std::vector<const A*>& window = scratch->window;
    window.resize(direct ? g.kh : 0);
    scratch->patches.resize(direct ? slots * span : tiles * kTile * kp);
    A* const patches_data = scratch->patches.data();
    // Gathered patches: only the taps of positions below ow are written, the tile's spare rows and
    // the spare lanes past the taps are zeroed here once and keep their zeros (zeroing it all cost
    // a pass over the buffer per task).
    if (!direct) {
      for (u64 q = 0; q < g.ow; ++q) std::fill(patches_data + q * kp + g.taps, patches_data + (q + 1) * kp, A{0});
      std::fill(patches_data + g.ow * kp, patches_data + tiles * kTile * kp, A{0});
    }
    std::vector<const A*>& segments = scratch->segments;
    segments.resize(direct ? g.kh * row_segments : 1);
    std::vector<i32>& acc = scratch->acc;
    // A whole output row's tiles of one channel block, requantized by one epilogue call (its lane
    // constants then set up once a row, not once a tile); a tile at a time without one.
    acc.resize((epilogue ? tiles : 1) * kTileLanes);
    scratch->row_codes.resize(channels_first ? g.ow * (g.co + 16) : 0);
    scratch->row_in.resize(planes ? g.w * (g.c + 16) : 0);
    // Kept from the last call on this thread: cleared, as that call's constants were others.
    scratch->lanes_rooms.resize(row_codes ? g.groups * blocks : 0);
    for (RowLanesRoom& room : scratch->lanes_rooms) room.ready = false;
    for (std::size_t t = t0; t < t1; ++t) {
      const u64 b_n = t / g.oh, y0 = t % g.oh;
      T* const row_out = output_row(g, o, channels_first, b_n, y0, scratch->row_codes.data());
      if (direct) {
        // Padded coordinates: below top or left, or at h or w and past, lies the fill.
        const u64 inside = g.left >= span_positions ? 0 : std::min(g.w, span_positions - g.left);
        for (u64 i = 0; i < g.kh; ++i) {
          const u64 y = y0 * g.sh + i * g.dh;
          A* const dst = patches_data + (y % slots) * span;
          window[i] = dst;
          if (slot_rows[y % slots] == std::pair{b_n, y}) continue;
          slot_rows[y % slots] = {b_n, y};
          if (y < g.top || y >= g.top + g.h || inside == 0) {
            std::fill(dst, dst + span, pad_code);
            continue;
          }
          std::fill(dst, dst + g.left * g.c, pad_code);
          offset_codes(input_row(g, x, planes, b_n, y - g.top, inside, scratch->row_in.data(), members), dst + g.left * g.c,
                       inside * g.c, x_off, members);
          std::fill(dst + (g.left + inside) * g.c, dst + span, pad_code);
        }
      }
      // Window rows wholly in padding (the top and bottom output rows') left out of a row whose
      // tiles make their codes: each adds pad_code · Σ w' of its taps to every position's sums,
      // taken off the correction instead, so the sums are the same. (Rows in padding lie before and
      // after the rest; at least one row stays.)
      std::pair<u64, u64> kept_rows{0, g.kh};
      const i32* row_correction = correction;
      if (row_codes) {
        const auto in_padding = [&](u64 i) {
          const u64 y = y0 * g.sh + i * g.dh;
          return y < g.top || y >= g.top + g.h;
        };
        while (kept_rows.first + 1 < kept_rows.second && in_padding(kept_rows.first)) ++kept_rows.first;
        while (kept_rows.second > kept_rows.first + 1 && in_padding(kept_rows.second - 1)) --kept_rows.second;
        if (kept_rows.first != 0 || kept_rows.second != g.kh) {
          std::vector<i32>& adjusted = scratch->row_correction;
          adjusted.resize(g.co);
          const i32* const row_sums = plan.row_sums.data();
          for (u64 j = 0; j < g.co; ++j) {
            // The result is the kept rows' zero-point sums plus (zero point - padding code) times the
            // left-out rows' sums: no larger than the full correction's bound the plan proved, as the
            // padding code lies as far from the zero point as a code can, so the held route's 64-bit
            // constants take it exactly. Unsigned steps only keep the arithmetic defined.
            std::uint32_t left_out = 0;
            for (u64 i = 0; i < g.kh; ++i)
              if (i < kept_rows.first || i >= kept_rows.second)
                left_out += static_cast<std::uint32_t>(i32{pad_code}) * static_cast<std::uint32_t>(row_sums[j * g.kh + i]);
            adjusted[j] = static_cast<i32>(static_cast<std::uint32_t>(correction[j]) - left_out);
          }
          row_correction = adjusted.data();
        }
      }
      for (u64 gr = 0; gr < g.groups; ++gr) {
        for (u64 q = 0; q < g.ow && !direct; ++q) {
          A* dst = patches_data + q * kp;
          // Padded coordinates: below top or left, or at h or w and past, lies the fill.
          const u64 x0 = q * g.sw;
          const bool inside_across = x0 >= g.left && x0 + (g.kw - 1) * g.dw < g.left + g.w;
          for (u64 i = 0; i < g.kh; ++i) {
            const u64 y = y0 * g.sh + i * g.dh;
            if (y < g.top || y >= g.top + g.h) {
              std::fill(dst, dst + g.kw * g.cg, pad_code);
              dst += g.kw * g.cg;
              continue;
            }
            const T* row = x + ((b_n * g.h + (y - g.top)) * g.w) * g.c + gr * g.cg;
            if (joined_taps && inside_across) {
              offset_codes(row + (x0 - g.left) * g.c, dst, g.kw * g.cg, x_off);
              dst += g.kw * g.cg;
              continue;
            }
            for (u64 l = 0; l < g.kw; ++l) {
              const u64 xl = x0 + l * g.dw;
              if (xl < g.left || xl >= g.left + g.w) std::fill(dst, dst + g.cg, pad_code);
              else offset_codes(row + (xl - g.left) * g.c, dst, g.cg, x_off);
              dst += g.cg;
            }
          }
        }
        for (u64 blk = 0; blk < blocks; ++blk) {
          const B* bp = packed + (gr * blocks + blk) * kp * kChannelBlock;
          const u64 oc0 = gr * per_group + blk * kChannelBlock;
          const u64 lanes = std::min(kChannelBlock, per_group - blk * kChannelBlock);
          const u64 gb = gr * blocks + blk;
          // The row's tiles with their codes made in registers: tile 0's segments, moved a tile on
          // by the member.
          if constexpr (kSegments && sizeof(A) == 1) {
            if (row_codes) {
              for (u64 i = kept_rows.first; i < kept_rows.second; ++i)
                for (u64 l = 0; l < row_segments; ++l)
                  segments[(i - kept_rows.first) * row_segments + l] = window[i] + l * g.dw * g.c;
              // The kept rows' quads lie in turn in the block's packed filter, row i's from quad
              // i · kw · C / 4 (a row's taps fill whole quads where the segments serve).
              row_codes(ByteRows{segments.data(), (kept_rows.second - kept_rows.first) * row_segments, segment_len,
                                 g.sw * g.c},
                        kTile * g.sw * g.c, bp + kept_rows.first * g.kw * g.c * kChannelBlock,
                        PendingTile<T>{nullptr, g.ow, lanes, bias_v + oc0, row_correction + oc0, multipliers + oc0,
                                       shifts + oc0, params.output_offset, row_out + oc0, g.co,
                                       row_correction == correction ? &scratch->lanes_rooms[gb] : nullptr});
              continue;
            }
          }
          for (u64 tile = 0; tile < tiles; ++tile) {
            i32* const tile_acc = acc.data() + (epilogue ? tile * kTileLanes : 0);
            if constexpr (kSegments && sizeof(A) == 1) {
              if (direct) {
                for (u64 i = 0; i < g.kh; ++i)
                  for (u64 l = 0; l < row_segments; ++l)
                    segments[i * row_segments + l] = window[i] + (tile * kTile * g.sw + l * g.dw) * g.c;
                members.segment_bytes(ByteRows{segments.data(), g.kh * row_segments, segment_len, g.sw * g.c}, bp,
                                      tile_acc);
              } else {
                dot(patches_data + tile * kTile * kp, kp, bp, tile_acc);
              }
            } else if constexpr (kSegments) {
              WideRows a{segments.data(), 1, kp, kp};
              if (direct) {
                for (u64 i = 0; i < g.kh; ++i)
                  for (u64 l = 0; l < row_segments; ++l)
                    segments[i * row_segments + l] = window[i] + (tile * kTile * g.sw + l * g.dw) * g.c;
                a = WideRows{segments.data(), g.kh * row_segments, segment_len, g.sw * g.c};
              } else {
                segments[0] = patches_data + tile * kTile * kp;
              }
              dot(a, bp, tile_acc);
            } else {
              dot(patches_data + tile * kTile * kp, kp, bp, tile_acc);
            }
            if (epilogue) continue;
            const u64 rows = std::min(kTile, g.ow - tile * kTile);
            T* const dst0 = row_out + tile * kTile * g.co + oc0;
            // Proven in range: the sum in any order equals the checked sum.
            i32 sums[kTileLanes], scaled[kTileLanes];
            for (u64 r = 0; r < rows; ++r)
              members.row_sums(bias_v + oc0, acc.data() + r * kChannelBlock, correction + oc0,
                               sums + r * lanes, lanes);
            npu_alu::multiply_by_quantized_multipliers(sums, plan.tile_multipliers.data() + gb * kTileLanes,
                                                       plan.tile_shifts.data() + gb * kTileLanes, scaled, rows * lanes);
            for (u64 r = 0; r < rows; ++r) {
              if (!store(scaled + r * lanes, params.output_offset, dst0 + r * g.co, lanes)) throw npu::Error(npu_utils::kAddOverflow);
            }
          }
          if (epilogue &&
              !epilogue(acc.data(), g.ow, lanes, bias_v + oc0, correction + oc0, multipliers + oc0, shifts + oc0,
                        params.output_offset, row_out + oc0, g.co))
            throw npu::Error(npu_utils::kAddOverflow);
        }
      }
      output_row_done(g, o, channels_first, b_n, y0, scratch->row_codes.data(), members);
    }
  });
}

}  // namespace

namespace {

// The plan of a filter ([C_out, KH, KW, Cg], every extent checked by the caller) and its bias.
template <class T>
std::shared_ptr<const EnginePlan> make_engine_plan(const npu_alu::ConvRequantParams& params, const NdView<const T>& filter,
                                                   const NdView<const i32>& bias, u64 groups) {
  auto plan = std::make_shared<EnginePlan>();
  plan->params = params;
  plan->co = filter.shape()[0], plan->kh = filter.shape()[1], plan->kw = filter.shape()[2], plan->cg = filter.shape()[3];
  plan->groups = groups;
  const u64 co = plan->co, taps = plan->kh * plan->kw * plan->cg;
  plan->taps = taps;
  plan->tables = npu_alu::expand_requant(params, co);
  const npu_alu::ExpandedRequant& tables = plan->tables;
  const u64 max_x = code_distance<T>(params.input_zero_point);
  plan->bias.resize(co);
  for (u64 j = 0; j < co; ++j) plan->bias[j] = bias.at({j});
  for (u64 j = 0; j < co; ++j) {
    const i32 zw = tables.weight_zero_points[j];
    if (zw < std::numeric_limits<std::int16_t>::min() / 2 || zw > std::numeric_limits<std::int16_t>::max() / 2)
      return plan;
    if (!npu_alu::sums_fit_i32(taps, max_x, code_distance<T>(zw), std::abs(std::int64_t{plan->bias[j]}))) return plan;
  }
  plan->sums_in_range = true;
  // Bytes where every filter value minus its zero point is a signed byte and the byte sums are
  // proven in range too; words otherwise.
  // The filter as rows of taps: [co][kh][kw][cg] row-major.
  const std::vector<T> rows = filter.to_vec();
  // (255 · 255 bounds the byte products, 255 · 128, as well.)
  bool bytes = npu_alu::sums_fit_i32(taps, 255, 255, 0);
  for (u64 j = 0; bytes && j < co; ++j) {
    const T* r = rows.data() + j * taps;
    const i32 z = tables.weight_zero_points[j];
    const auto [lo, hi] = code_range(r, taps);
    bytes = lo - z >= -128 && hi - z <= 127;
  }
  // The word form holds each x - zx in int16, which an input zero point far outside T's codes
  // breaks where the sums themselves are in range. (The byte form's correction zu · Σ w' is
  // bounded by taps · max_x · max_w, as the sums are.)
  if (!bytes && max_x > static_cast<u64>(std::numeric_limits<std::int16_t>::max())) return plan;
  plan->byte_form = bytes;
  if (bytes) pack_engine_plan<T, ByteForm<std::uint8_t>>(rows, *plan);
  else pack_engine_plan<T, WordForm>(rows, *plan);
  // The window rows serve wherever both would (into at most 16 channels), the tiles elsewhere.
  if (bytes) make_window_filter(rows, *plan);
  if (bytes && plan->co > engine::kWindowChannels) make_tile_filter(rows, *plan);
  plan->ok = true;
  return plan;
}

// An unpadded pointwise convolution at unit strides reads and writes its positions side by side,
// whatever its images and rows: they are taken as rows of a divisor of their count up to 64, where
// the input's own rows are shorter (a matrix product's [M, 1, 1, K] has rows of one position, which
// left seven of a tile's eight rows empty). The same codes, position for position.
Geometry pointwise_rows(const Geometry& g) {
  constexpr u64 kRow = 64;
  if (g.kh != 1 || g.kw != 1 || g.sh != 1 || g.sw != 1 || g.top != 0 || g.left != 0 || g.oh != g.h || g.ow != g.w ||
      g.w >= kRow)
    return g;
  const u64 positions = g.n * g.h * g.w;
  for (u64 len = std::min(kRow, positions); len > g.w; --len)
    if (positions % len == 0) {
      Geometry rows = g;
      rows.n = positions / len, rows.h = rows.oh = 1, rows.w = rows.ow = len;
      return rows;
    }
  return g;
}

// Whether pointwise_rows left a geometry as it was (its rows regroup the images' positions: they
// are then no image's rows).
bool same_rows(const Geometry& a, const Geometry& b) {
  return a.n == b.n && a.h == b.h && a.w == b.w && a.oh == b.oh && a.ow == b.ow;
}

// The route run_planned_engine takes for geo (pointwise_rows's): the window rows, the transformed
// tiles or the engine. One place decides, for the run and for whether an input in channel planes
// can be read as it lies.
enum class EngineRoute { WindowRows, Tiles, Engine };
EngineRoute engine_route(const Geometry& geo, const EnginePlan& plan, npu_utils::CpuLevel level) {
  if (takes_window_rows(geo, plan, level)) return EngineRoute::WindowRows;
  // The VNNI byte tile outruns the transformed tiles' sixteen 16-bit products of four outputs.
  if (!(plan.byte_form && int8_members(level).bytes) && takes_tiles(geo, plan)) return EngineRoute::Tiles;
  return EngineRoute::Engine;
}

// A dilated window in phases: along an axis of window k, stride s and dilation d, the outputs
// y = P · m + j (P = d / s phases, j < P) read padded rows j · s + (m + i) · d for i < k, that is
// rows m + i of the phase's own rows j · s + r · d: an undilated window at unit stride. (A window
// of one tap reads rows y · s whatever its dilation: one phase of step s.) Nothing where s does not
// divide the step.
struct PhaseAxis {
  u64 phases, step;
};
std::optional<PhaseAxis> phase_axis(u64 k, u64 s, u64 d) {
  const u64 step = k == 1 ? s : d;
  if (s == 0 || step % s != 0) return std::nullopt;
  return PhaseAxis{step / s, step};
}

// Whether run_planned_engine takes a dilated window as undilated ones over its phases' planes (so
// that it meets the routes of an undilated window: the transformed tiles, the window rows, the
// engine's rows read where they lie, where its gathered patches held each code kh · kw times).
// At most kMostPhases phases of at least 4 outputs across each (the tiles' and the window rows'
// least): past them each phase's call costs more than its patches.
constexpr u64 kMostPhases = 16;
bool takes_phases(const Geometry& g) {
  if (!((g.kh > 1 && g.dh > 1) || (g.kw > 1 && g.dw > 1))) return false;
  const std::optional<PhaseAxis> ry = phase_axis(g.kh, g.sh, g.dh), rx = phase_axis(g.kw, g.sw, g.dw);
  return ry && rx && ry->phases * rx->phases <= kMostPhases && g.ow >= 4 * rx->phases;
}

// Phase (jy, jx)'s undilated convolution at unit strides over its own gathered rows and columns, of
// my x mx outputs.
Geometry phase_geometry(const Geometry& g, u64 my, u64 mx) {
  return Geometry{g.n, my + g.kh - 1, mx + g.kw - 1, g.c, g.co, g.kh, g.kw, g.cg, 1, 1, 1, 1, g.groups, my, mx,
                  g.taps, 0, 0};
}

// Whether a dilated window that takes phases is better read where it lies: where its phases would
// go to the engine's segments (not the transformed tiles or the window rows), the engine reads the
// dilated window's taps in place as segments of their own, the same sums without the phase images
// gathered and their codes put back.
bool dilated_in_place(const Geometry& g, const EnginePlan& plan, npu_utils::CpuLevel level) {
  const Int8Members& members = int8_members(level);
  if (!engine_reads_rows(g, plan, members)) return false;
  const u64 py = phase_axis(g.kh, g.sh, g.dh)->phases, px = phase_axis(g.kw, g.sw, g.dw)->phases;
  const Geometry p = phase_geometry(g, (g.oh + py - 1) / py, (g.ow + px - 1) / px);
  return engine_route(p, plan, level) == EngineRoute::Engine && engine_reads_rows(p, plan, members);
}

template <class T>
bool run_planned_engine(const Geometry& given, const EnginePlan& plan, const NdView<const T>& input, T fill,
                        npu_utils::CpuLevel level, T* out, bool channels_first = false);

// A thread's phase images, 4096-aligned as the blocks they came from before (the engine's rows
// read them), and the view of one phase, kept from call to call up to kPhaseImagesKept bytes (the
// 64-channel dilated 3 x 3 of 128 x 128 takes 2.1 MB).
template <class T>
struct PhaseScratch {
  npu_ir_common::Storage in = npu_ir_common::Storage::empty(), out = npu_ir_common::Storage::empty();
  NdView<const T> view;
  std::size_t bytes() const { return in.len() + out.len(); }
  // Room for `count` codes in `s`, unfilled: the kept block where it is large enough.
  static T* room(npu_ir_common::Storage& s, u64 count) {
    if (s.len() < count * sizeof(T)) s = npu_ir_common::Storage::allocate_aligned_unfilled(count * sizeof(T));
    return reinterpret_cast<T*>(s.data());
  }
};
constexpr std::size_t kPhaseImagesKept = std::size_t{4} << 20;

// The phases of a dilated window (takes_phases): each phase's padded rows and columns gathered once
// into an image of its own, its undilated convolution by the engine, and its codes put back among
// the others' row by row (into the channel planes where asked: always so).

template <class T>
bool run_phases(const Geometry& g, const EnginePlan& plan, const NdView<const T>& input, T fill,
                npu_utils::CpuLevel level, T* out, bool channels_first) {
  const Int8Members& members = int8_members(level);
  const PhaseAxis ry = *phase_axis(g.kh, g.sh, g.dh), rx = *phase_axis(g.kw, g.sw, g.dw);
  // Outputs of phase j along an axis of `count` outputs, and the rows its window reads.
  const auto outputs = [](u64 count, u64 phases, u64 j) { return j < count ? (count - j + phases - 1) / phases : 0; };
  struct Phase {
    Geometry geo;
    u64 jy, jx, input_at, output_at;
  };
  std::array<Phase, kMostPhases> kept_phases;
  std::size_t phase_count = 0;
  u64 input_total = 0, output_total = 0;
  for (u64 jy = 0; jy < ry.phases; ++jy)
    for (u64 jx = 0; jx < rx.phases; ++jx) {
      const u64 my = outputs(g.oh, ry.phases, jy), mx = outputs(g.ow, rx.phases, jx);
      if (my == 0 || mx == 0) continue;
      const Geometry p = phase_geometry(g, my, mx);
      kept_phases[phase_count++] = Phase{p, jy, jx, input_total, output_total};
      input_total += p.n * p.h * p.w * p.c;
      output_total += p.n * p.oh * p.ow * p.co;
    }
  const std::span<const Phase> phases(kept_phases.data(), phase_count);
  // The row of each task on its stack (a pool worker's first piece of a loop would fill a cache
  // of its own), every byte written before it is read; the call's phase images (a megabyte and
  // more, past what the thread's kept blocks hold) and the view of each phase in turn, kept on the
  // thread.
  using TaskRow = npu_utils::FewOnStack<std::uint8_t, std::size_t{16} << 10>;
  // The input's rows channels-last as they lie, from its channel planes, or from a dense copy.
  const bool row_major =
      input.is_standard_layout() && input.size() > 0 && input.strides()[3] == 1 && input.strides()[2] >= 0;
  const bool planes = !row_major && in_planes(input);
  std::vector<T> dense;
  if (!row_major && !planes) dense = input.to_vec();
  const T* const x = row_major || planes ? input.data() : dense.data();
  const npu_utils::ThreadScratch<PhaseScratch<T>> images(kPhaseImagesKept);
  T* const phase_in = PhaseScratch<T>::room(images->in, input_total);
  T* const phase_out = PhaseScratch<T>::room(images->out, output_total);
  // Per image and padded input row, its codes into the rows of every phase that reads it.
  const u64 hp = (g.oh - 1) * g.sh + (g.kh - 1) * g.dh + 1;  // the padded rows the window reads
  npu_utils::parallel::parallel_for(g.n * hp, copy_grain(g.w * g.c), [&](std::size_t r0, std::size_t r1) {
    const TaskRow row_room(planes ? g.w * (g.c + 16) : 0);
    std::uint8_t* const row = row_room.span().data();
    for (std::size_t r = r0; r < r1; ++r) {
      const u64 b = r / hp, y = r % hp;
      const bool inside = y >= g.top && y < g.top + g.h;
      const T* const src = inside ? input_row(g, x, planes, b, y - g.top, g.w, row, members) : nullptr;
      for (const Phase& ph : phases) {
        // Padded row y is row (y - jy · s) / d of phase jy where it lies on that phase's rows.
        const u64 first = ph.jy * g.sh;
        if (y < first || (y - first) % ry.step != 0 || (y - first) / ry.step >= ph.geo.h) continue;
        const Geometry& p = ph.geo;
        T* dst = phase_in + ph.input_at + ((b * p.h + (y - first) / ry.step) * p.w) * g.c;
        for (u64 q = 0; q < p.w; ++q, dst += g.c) {
          const u64 col = ph.jx * g.sw + q * rx.step;
          if (src == nullptr || col < g.left || col >= g.left + g.w) std::fill(dst, dst + g.c, fill);
          else std::memcpy(dst, src + (col - g.left) * g.c, g.c * sizeof(T));
        }
      }
    }
  });
  NdView<const T>& v = images->view;
  for (const Phase& ph : phases) {
    const Geometry& p = ph.geo;
    const std::array<u64, 4> extents{p.n, p.h, p.w, p.c};
    v.assign_row_major(phase_in + ph.input_at, extents);
    (void)run_planned_engine<T>(p, plan, v, fill, level, phase_out + ph.output_at);
  }
  // Output row y of image b: phase (y mod Py, ·)'s row y / Py, its columns m at m · Px + jx.
  npu_utils::parallel::parallel_for(g.n * g.oh, copy_grain(g.ow * g.co), [&](std::size_t t0, std::size_t t1) {
    const TaskRow staged_room(channels_first ? g.ow * (g.co + 16) : 0);
    std::uint8_t* const staged = staged_room.span().data();
    for (std::size_t t = t0; t < t1; ++t) {
      const u64 b = t / g.oh, y = t % g.oh;
      T* const row = output_row(g, out, channels_first, b, y, staged);
      for (const Phase& ph : phases) {
        if (ph.jy != y % ry.phases) continue;
        const Geometry& p = ph.geo;
        const T* src = phase_out + ph.output_at + ((b * p.oh + y / ry.phases) * p.ow) * g.co;
        for (u64 m = 0; m < p.ow; ++m, src += g.co)
          std::memcpy(row + (m * rx.phases + ph.jx) * g.co, src, g.co * sizeof(T));
      }
      output_row_done(g, out, channels_first, b, y, staged, members);
    }
  });
  return channels_first;
}

// Whether run_planned_engine takes a route that gathers whole input rows, which read an input in
// channel planes: the window rows, the transformed tiles, the engine's segments (or a dilated
// window's phases, which gather its rows from them).
bool takes_planes(const Geometry& given, const EnginePlan& plan, npu_utils::CpuLevel level) {
  if (takes_phases(given) && !dilated_in_place(given, plan, level)) return true;
  const Geometry geo = pointwise_rows(given);
  if (!same_rows(geo, given)) return false;
  const EngineRoute route = engine_route(geo, plan, level);
  return route != EngineRoute::Engine || engine_reads_rows(geo, plan, int8_members(level));
}

// The engine over the operand form the plan packed, at `level`, into geo's [N, OH, OW, C_out] codes
// row-major at `out`; or, asked for channels first, [N, C_out, OH, OW] where the route it takes
// writes them so (whether it did).
template <class T>
bool run_planned_engine(const Geometry& given, const EnginePlan& plan, const NdView<const T>& input, T fill,
                        npu_utils::CpuLevel level, T* out, bool channels_first) {
  if (takes_phases(given) && !dilated_in_place(given, plan, level))
    return run_phases<T>(given, plan, input, fill, level, out, channels_first);
  const Geometry geo = pointwise_rows(given);
  const Int8Members& members = int8_members(level);
  // Each route writes its output rows into the channel planes in its own tasks.
  const bool first = channels_first && same_rows(geo, given);
  switch (engine_route(geo, plan, level)) {
    case EngineRoute::WindowRows: return run_window_rows<T>(geo, plan, input, fill, level, out, first), first;
    case EngineRoute::Tiles: return run_tiles<T>(geo, plan, input, fill, members, out, first), first;
    case EngineRoute::Engine: break;
  }
  if (plan.byte_form && members.wide_bytes)
    run_engine<T, ByteForm<std::int16_t>>(geo, plan, input, fill, members, out, first);
  else if (plan.byte_form) run_engine<T, ByteForm<std::uint8_t>>(geo, plan, input, fill, members, out, first);
  else run_engine<T, WordForm>(geo, plan, input, fill, members, out, first);
  return first;
}

}  // namespace

u64 EnginePlan::bytes() const {
  return packed_bytes.size() + window_bytes.size() +
         (packed_words.size() + tile_filter.size() + window_words.size()) * 2 +
         (bias.size() + correction.size() + shifts.size() + row_sums.size()) * 4 + tables.multipliers.size() * 9 +
         tile_multipliers.size() * 5;
}

template <class T>
NdArray<T> quantized_conv2d_planned(const npu_alu::ConvRequantParams& params, const NdView<const T>& input,
                                    const std::array<u64, 4>& pads, T fill, const NdView<const T>& filter,
                                    const NdView<const i32>& bias, u64 sh, u64 sw, u64 dh, u64 dw, u64 groups,
                                    std::shared_ptr<const EnginePlan>& plan, npu_utils::CpuLevel level) {
  const auto [top, bottom, left, right] = pads;
  const bool padded = top != 0 || bottom != 0 || left != 0 || right != 0;
  // Padding in the engine only on a dense row-major input; else the padded copy first.
  if (padded && (input.ndim() != 4 || !input.is_standard_layout() || input.size() == 0 || input.strides()[3] != 1)) {
    const NdArray<T> x = pad_hw<T>(input, top, bottom, left, right, fill);
    return quantized_conv2d_planned<T>(params, x.view(), {0, 0, 0, 0}, fill, filter, bias, sh, sw, dh, dw, groups, plan,
                                       level);
  }
  const NdShape whole = padded ? padded_hw_shape(input.shape(), top, bottom, left, right) : input.shape();
  auto checked = [&] {
    if (!padded) return npu_alu::quantized_grouped_conv2d<T>(params, input, filter, bias, sh, sw, dh, dw, groups);
    const NdArray<T> x = pad_hw<T>(input, top, bottom, left, right, fill);
    return npu_alu::quantized_grouped_conv2d<T>(params, x.view(), filter, bias, sh, sw, dh, dw, groups);
  };
  // Anything unusual goes to the checked convolution, which reports it as the NPU's model does.
  if (input.ndim() != 4 || filter.ndim() != 4 || groups == 0 || bias.ndim() != 1 || sh == 0 || sw == 0 || dh == 0 ||
      dw == 0)
    return checked();
  // The padded sizes (h and w) for the checks and the output.
  const u64 n = whole[0], h = whole[1], w = whole[2], c = whole[3];
  const u64 co = filter.shape()[0], kh = filter.shape()[1], kw = filter.shape()[2], cg = filter.shape()[3];
  if (kh == 0 || kw == 0 || cg * groups != c || co % groups != 0 || bias.shape()[0] < co) return checked();
  const u64 dkh = (kh - 1) * dh + 1, dkw = (kw - 1) * dw + 1;
  if (dkh > h || dkw > w) return checked();
  if (plan == nullptr || plan->groups != groups) plan = make_engine_plan<T>(params, filter, bias, groups);
  if (!plan->sums_in_range) return checked();
  const u64 oh = (h - dkh) / sh + 1, ow = (w - dkw) / sw + 1;
  NdArray<T> out(NdShape{n, oh, ow, co}, T{});
  if (out.size() == 0) return out;
  if (!plan->ok) return checked();
  const Geometry geo{n, input.shape()[1], input.shape()[2], c, co, kh, kw, cg, sh, sw, dh, dw, groups, oh, ow, plan->taps, top, left};
  run_planned_engine<T>(geo, *plan, input, fill, level, out.view().data());
  return out;
}

template <class T>
std::optional<KeptShape> quantized_conv2d_kept_into(const EnginePlan& plan, const NdView<const T>& input,
                                                    const std::array<u64, 4>& pads, T fill, u64 sh, u64 sw, u64 dh,
                                                    u64 dw, u64 groups, npu_utils::CpuLevel level, bool channels_first,
                                                    const std::function<T*(u64)>& storage) {
  // The route quantized_conv2d_planned takes with this plan, and nothing wherever it would go
  // elsewhere (a padded copy, the checked convolution): the caller then takes that path.
  // (Or an input in channel planes where the route reads them as they lie.)
  const bool planes = in_planes(input);
  if (!plan.ok || !plan.sums_in_range || plan.groups != groups || groups == 0 || input.ndim() != 4 ||
      (!planes && (!input.is_standard_layout() || input.strides()[3] != 1)) || input.size() == 0 || sh == 0 ||
      sw == 0 || dh == 0 || dw == 0)
    return std::nullopt;
  // (The caller made padded_hw_shape's checks: these sums are in range.)
  const auto [top, bottom, left, right] = pads;
  const NdShape& s = input.shape();
  const u64 n = s[0], h = s[1] + top + bottom, w = s[2] + left + right, c = s[3];
  const u64 co = plan.co, kh = plan.kh, kw = plan.kw, cg = plan.cg;
  if (kh == 0 || kw == 0 || cg * groups != c || co % groups != 0 || plan.bias.size() < co) return std::nullopt;
  const u64 dkh = (kh - 1) * dh + 1, dkw = (kw - 1) * dw + 1;
  if (dkh > h || dkw > w) return std::nullopt;
  const u64 oh = (h - dkh) / sh + 1, ow = (w - dkw) / sw + 1;
  const Geometry geo{n, input.shape()[1], input.shape()[2], c, co, kh, kw, cg, sh, sw, dh, dw, groups, oh, ow, plan.taps, top, left};
  if (planes && !takes_planes(geo, plan, level)) return std::nullopt;
  // The codes in plain room: an array's shape and strides (and a view of it to write through)
  // cost a small product as much as the product itself.
  const u64 count = npu_utils::panic_checked::mul(npu_utils::panic_checked::mul(n, oh), npu_utils::panic_checked::mul(ow, co));
  KeptShape out{{n, oh, ow, co}, false};
  T* const codes = storage(count);
  if (count == 0) return out;
  out.channels_first = run_planned_engine<T>(geo, plan, input, fill, level, codes, channels_first);
  return out;
}

template <class T>
std::optional<KeptCodes<T>> quantized_conv2d_kept(const EnginePlan& plan, const NdView<const T>& input,
                                                const std::array<u64, 4>& pads, T fill, u64 sh, u64 sw, u64 dh, u64 dw,
                                                u64 groups, npu_utils::CpuLevel level, bool channels_first) {
  std::vector<T> codes;
  const std::optional<KeptShape> kept =
      quantized_conv2d_kept_into<T>(plan, input, pads, fill, sh, sw, dh, dw, groups, level, channels_first, [&](u64 count) {
        codes.assign(count, T{});
        return codes.data();
      });
  if (!kept) return std::nullopt;
  return KeptCodes<T>{std::move(codes), kept->shape, kept->channels_first};
}

// Whether the one-position route takes the plan.
static bool one_position_takes(const EnginePlan& plan) {
  return plan.ok && plan.sums_in_range && plan.groups == 1 && plan.kh == 1 && plan.kw == 1 && plan.bias.size() >= plan.co;
}

template <class T>
std::optional<std::vector<T>> quantized_conv2d_one_position(const EnginePlan& plan, const T* x, npu_utils::CpuLevel level,
                                                            u64 positions) {
  if (!one_position_takes(plan)) return std::nullopt;
  std::vector<T> out(npu_utils::panic_checked::mul(positions, plan.co), T{});
  quantized_conv2d_one_position_into<T>(plan, x, level, positions, out.data());
  return out;
}

template <class T>
bool quantized_conv2d_one_position_into(const EnginePlan& plan, const T* x, npu_utils::CpuLevel level, u64 positions,
                                        T* out) {
  if (!one_position_takes(plan)) return false;
  const Int8Members& members = int8_members(level);
  const npu_alu::ConvRequantParams& params = plan.params;
  // Each position's row in the plan's operand form, as the engine's patch rows hold it: codes
  // less the lowest code (bytes) or less the zero point (words), zeros past the taps up to the
  // group. Positions go in chunks whose sums one epilogue call requantizes, as the tiles' are.
  constexpr u64 kChunk = 16;
  const u64 kg = plan.byte_form ? 4 : 2, kp = (plan.taps + kg - 1) / kg * kg;
  const i32 off = plan.byte_form ? i32{std::numeric_limits<T>::min()} : params.input_zero_point;
  // The rows on the stack where they fit (a small product costs as much in allocations as in sums).
  constexpr u64 kKeptRows = 4096;
  const u64 row_codes = std::min(positions, kChunk) * kp;
  alignas(32) std::int16_t kept[kKeptRows];
  std::vector<std::int16_t> longer(row_codes > kKeptRows ? row_codes : 0);
  std::int16_t* const rows = row_codes > kKeptRows ? longer.data() : kept;
  std::fill(rows, rows + row_codes, std::int16_t{0});
  const Epilogue<T> epilogue = plan.shifts_in_range ? members.template epilogue<T>() : nullptr;
  alignas(32) i32 acc[kChunk * kChannelBlock];
  for (u64 p0 = 0; p0 < positions; p0 += kChunk) {
    const u64 chunk = std::min(kChunk, positions - p0);
    for (u64 r = 0; r < chunk; ++r) {
      const T* const xr = x + (p0 + r) * plan.taps;
      std::int16_t* const a = rows + r * kp;
      for (u64 k = 0; k < plan.taps; ++k) a[k] = static_cast<std::int16_t>(i32{xr[k]} - off);
    }
    T* const o = out + p0 * plan.co;
    for (u64 oc0 = 0; oc0 < plan.co; oc0 += kChannelBlock) {
      const u64 lanes = std::min(kChannelBlock, plan.co - oc0);
      for (u64 r = 0; r < chunk; ++r) {
        if (plan.byte_form) members.byte_row(rows + r * kp, kp, plan.packed_bytes.data() + oc0 * kp, acc + r * kChannelBlock);
        else members.word_row(rows + r * kp, kp, plan.packed_words.data() + oc0 * kp, acc + r * kChannelBlock);
      }
      const i32* const bias = plan.bias.data() + oc0;
      const i32* const correction = plan.correction.data() + oc0;
      bool ok = true;
      if (epilogue) {
        ok = epilogue(acc, chunk, lanes, bias, correction, plan.tables.multipliers.data() + oc0, plan.shifts.data() + oc0,
                      params.output_offset, o + oc0, plan.co);
      } else {
        // Proven in range: the sum in any order equals the checked sum.
        i32 sums[kChannelBlock], scaled[kChannelBlock];
        for (u64 r = 0; r < chunk && ok; ++r) {
          members.row_sums(bias, acc + r * kChannelBlock, correction, sums, lanes);
          npu_alu::multiply_by_quantized_multipliers(sums, plan.tables.multipliers.data() + oc0,
                                                     plan.tables.left_shifts.data() + oc0, scaled, lanes);
          ok = members.template store<T>()(scaled, params.output_offset, o + r * plan.co + oc0, lanes);
        }
      }
      if (!ok) throw npu::Error(npu_utils::kAddOverflow);
    }
  }
  return true;
}

template <class T>
NdArray<T> quantized_conv2d_padded(const npu_alu::ConvRequantParams& params, const NdView<const T>& input,
                                   const std::array<u64, 4>& pads, T fill, const NdView<const T>& filter,
                                   const NdView<const i32>& bias, u64 sh, u64 sw, u64 dh, u64 dw, u64 groups,
                                   npu_utils::CpuLevel level) {
  std::shared_ptr<const EnginePlan> plan;
  return quantized_conv2d_planned<T>(params, input, pads, fill, filter, bias, sh, sw, dh, dw, groups, plan, level);
}

template <class T>
NdArray<T> quantized_conv2d(const npu_alu::ConvRequantParams& params, const NdView<const T>& input,
                            const NdView<const T>& filter, const NdView<const i32>& bias, u64 sh, u64 sw, u64 dh,
                            u64 dw, u64 groups, npu_utils::CpuLevel level) {
  return quantized_conv2d_padded<T>(params, input, {0, 0, 0, 0}, T{}, filter, bias, sh, sw, dh, dw, groups, level);
}

template NdArray<std::uint8_t> quantized_conv2d<std::uint8_t>(const npu_alu::ConvRequantParams&,
                                                              const NdView<const std::uint8_t>&,
                                                              const NdView<const std::uint8_t>&, const NdView<const i32>&,
                                                              u64, u64, u64, u64, u64, npu_utils::CpuLevel);
template NdArray<std::uint8_t> quantized_conv2d_padded<std::uint8_t>(const npu_alu::ConvRequantParams&,
                                                                     const NdView<const std::uint8_t>&,
                                                                     const std::array<u64, 4>&, std::uint8_t,
                                                                     const NdView<const std::uint8_t>&,
                                                                     const NdView<const i32>&, u64, u64, u64, u64, u64,
                                                                     npu_utils::CpuLevel);
template NdArray<std::int8_t> quantized_conv2d_padded<std::int8_t>(const npu_alu::ConvRequantParams&,
                                                                   const NdView<const std::int8_t>&,
                                                                   const std::array<u64, 4>&, std::int8_t,
                                                                   const NdView<const std::int8_t>&,
                                                                   const NdView<const i32>&, u64, u64, u64, u64, u64,
                                                                   npu_utils::CpuLevel);
#define NPU_CONV2D_PLANNED(T)                                                                                       \
  template NdArray<T> quantized_conv2d_planned<T>(const npu_alu::ConvRequantParams&, const NdView<const T>&,       \
                                                  const std::array<u64, 4>&, T, const NdView<const T>&,             \
                                                  const NdView<const i32>&, u64, u64, u64, u64, u64,                \
                                                  std::shared_ptr<const EnginePlan>&, npu_utils::CpuLevel); \
  template std::optional<KeptCodes<T>> quantized_conv2d_kept<T>(const EnginePlan&, const NdView<const T>&,             \
                                                              const std::array<u64, 4>&, T, u64, u64, u64, u64, u64,  \
                                                              npu_utils::CpuLevel, bool);                             \
  template std::optional<KeptShape> quantized_conv2d_kept_into<T>(                                                  \
      const EnginePlan&, const NdView<const T>&, const std::array<u64, 4>&, T, u64, u64, u64, u64, u64,             \
      npu_utils::CpuLevel, bool, const std::function<T*(u64)>&);                                                    \
  template std::optional<std::vector<T>> quantized_conv2d_one_position<T>(const EnginePlan&, const T*, npu_utils::CpuLevel, u64); \
  template bool quantized_conv2d_one_position_into<T>(const EnginePlan&, const T*, npu_utils::CpuLevel, u64, T*);
NPU_CONV2D_PLANNED(std::uint8_t)
NPU_CONV2D_PLANNED(std::int8_t)
#undef NPU_CONV2D_PLANNED
template NdArray<std::int8_t> quantized_conv2d<std::int8_t>(const npu_alu::ConvRequantParams&,
                                                            const NdView<const std::int8_t>&,
                                                            const NdView<const std::int8_t>&, const NdView<const i32>&,
                                                            u64, u64, u64, u64, u64, npu_utils::CpuLevel);

}  // namespace detail

}  // namespace npu_executor_common::kernels
