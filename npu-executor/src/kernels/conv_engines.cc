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
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "conv_common.h"
#include "npu_alu/fixed_point.h"
#include "npu_alu/fixed_point_rows.h"
#include "npu_alu/shape.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/parallel.h"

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

#if defined(__x86_64__)
bool has_avx512f() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}
#endif

}  // namespace

namespace detail {

std::size_t mac_grain(u64 macs_per_item) { return npu_utils::parallel::grain_for(kMinTaskMacs, macs_per_item); }
std::size_t copy_grain(u64 bytes_per_row) {
  return std::max<std::size_t>(kMinCopyRows, npu_utils::parallel::grain_for(kMinTaskBytes, bytes_per_row));
}


NdShape padded_hw_shape(const NdShape& s, u64 top, u64 bottom, u64 left, u64 right) {
  if (s.size() != 4) throw npu::Panic("assertion failed: four-axis convolution operands");
  using npu_utils::fail_checked;
  const u64 hp = fail_checked::add<u64>(fail_checked::add<u64>(s[1], top), bottom);
  const u64 wp = fail_checked::add<u64>(fail_checked::add<u64>(s[2], left), right);
  (void)npu_utils::nd_volume({s[0], hp, wp, s[3]});  // checked element count
  return NdShape{s[0], hp, wp, s[3]};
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

namespace detail {

bool accumulation_fits_i32(u64 taps, u64 max_x, u64 max_w, std::int64_t max_abs_bias) {
  using npu_utils::saturating_add;
  using npu_utils::saturating_mul;
  const u64 bound = saturating_add(saturating_mul(saturating_mul(taps, max_x), max_w), static_cast<u64>(max_abs_bias));
  return bound <= static_cast<u64>(std::numeric_limits<i32>::max());
}

namespace {

// Channels per packed filter block and positions per register tile of the dot-product kernel.
constexpr u64 kChannelBlock = kDotTileChannels;
constexpr u64 kTile = kDotTileRows;

}  // namespace

// acc[r][j] = Σ_k a[r][k] · b[k][j] for kTile patch rows of `kp` int16 (kp even) and one packed
// filter block b[kp / 2][kChannelBlock][2].
void dot_tile_portable(const std::int16_t* a, u64 kp, const std::int16_t* b, i32* acc) {
  for (u64 r = 0; r < kTile; ++r) {
    i32 sums[kChannelBlock] = {};
    const std::int16_t* ar = a + r * kp;
    for (u64 q = 0; q < kp / 2; ++q) {
      const i32 a0 = ar[2 * q], a1 = ar[2 * q + 1];
      const std::int16_t* bq = b + q * kChannelBlock * 2;
      for (u64 j = 0; j < kChannelBlock; ++j) sums[j] += a0 * bq[2 * j] + a1 * bq[2 * j + 1];
    }
    std::memcpy(acc + r * kChannelBlock, sums, sizeof sums);
  }
}

#if defined(__x86_64__)
// What both VNNI tiles share: sixteen accumulators (two 16-lane halves of 32 channels for each of
// the eight rows), one ROW(r, lo, hi) step per row, and the store of the tile.
#define NPU_TILE_ACCUMULATORS                                                                                  \
  __m512i c00 = _mm512_setzero_si512(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00; \
  __m512i c40 = c00, c41 = c00, c50 = c00, c51 = c00, c60 = c00, c61 = c00, c70 = c00, c71 = c00;
#define NPU_TILE_ROWS(ROW) \
  ROW(0, c00, c01)         \
  ROW(1, c10, c11)         \
  ROW(2, c20, c21)         \
  ROW(3, c30, c31)         \
  ROW(4, c40, c41)         \
  ROW(5, c50, c51)         \
  ROW(6, c60, c61)         \
  ROW(7, c70, c71)
#define NPU_TILE_STORE(acc)                                                                                     \
  {                                                                                                             \
    const __m512i out[16] = {c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51, c60, c61, c70, c71}; \
    for (int k = 0; k < 16; ++k) _mm512_storeu_si512((acc) + k * 16, out[k]);                                \
  }
#endif

#if defined(__x86_64__)
// The same with AVX-512 VNNI: each step multiplies a broadcast pair of patch values with the
// pairs of 32 channels and adds into 16 accumulators.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void dot_tile_vnni(const std::int16_t* a, u64 kp,
                                                                            const std::int16_t* b, i32* acc) {
  // Sixteen named accumulators: an array of them would live on the stack.
  NPU_TILE_ACCUMULATORS
  const auto* a32 = reinterpret_cast<const int*>(a);
  const u64 row = kp / 2;  // pairs per patch row
  for (u64 q = 0; q < kp / 2; ++q) {
    const __m512i b0 = _mm512_loadu_si512(b + q * kChannelBlock * 2);
    const __m512i b1 = _mm512_loadu_si512(b + q * kChannelBlock * 2 + 32);
#define NPU_DOT_ROW(r, lo, hi)                                         \
  {                                                                    \
    const __m512i av = _mm512_set1_epi32(a32[(r) * row + q]);          \
    lo = _mm512_dpwssd_epi32(lo, av, b0);                              \
    hi = _mm512_dpwssd_epi32(hi, av, b1);                              \
  }
    NPU_TILE_ROWS(NPU_DOT_ROW)
#undef NPU_DOT_ROW
  }
  NPU_TILE_STORE(acc)
}
#endif

// The byte form: acc[r][j] = Σ_k a[r][k] · b[k][j] for kTile rows of `kq` unsigned bytes (kq a
// multiple of 4) and a block b[kq / 4][kChannelBlock][4] of signed bytes.
void dot_tile_bytes_portable(const std::uint8_t* a, u64 kq, const std::int8_t* b, i32* acc) {
  for (u64 r = 0; r < kTile; ++r) {
    i32 sums[kChannelBlock] = {};
    const std::uint8_t* ar = a + r * kq;
    for (u64 q = 0; q < kq / 4; ++q) {
      const std::int8_t* bq = b + q * kChannelBlock * 4;
      for (u64 j = 0; j < kChannelBlock; ++j)
        for (u64 e = 0; e < 4; ++e) sums[j] += i32{ar[4 * q + e]} * i32{bq[4 * j + e]};
    }
    std::memcpy(acc + r * kChannelBlock, sums, sizeof sums);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void dot_tile_bytes_vnni(const std::uint8_t* a, u64 kq,
                                                                                  const std::int8_t* b, i32* acc) {
  NPU_TILE_ACCUMULATORS
  const u64 row = kq / 4;  // quads per patch row
  for (u64 q = 0; q < row; ++q) {
    const __m512i b0 = _mm512_loadu_si512(b + q * kChannelBlock * 4);
    const __m512i b1 = _mm512_loadu_si512(b + q * kChannelBlock * 4 + 64);
#define NPU_DOT_ROW(r, lo, hi)                                         \
  {                                                                    \
    int quad;                                                          \
    std::memcpy(&quad, a + ((r) * row + q) * 4, 4);                    \
    const __m512i av = _mm512_set1_epi32(quad);                        \
    lo = _mm512_dpbusd_epi32(lo, av, b0);                              \
    hi = _mm512_dpbusd_epi32(hi, av, b1);                              \
  }
    NPU_TILE_ROWS(NPU_DOT_ROW)
#undef NPU_DOT_ROW
  }
  NPU_TILE_STORE(acc)
}
#undef NPU_TILE_ACCUMULATORS
#undef NPU_TILE_ROWS
#undef NPU_TILE_STORE
#endif

bool has_vnni() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw");
#else
  return false;
#endif
}

namespace {

// The two operand forms of the engine. Words: int16 values with both zero points taken off,
// pairs per step. Bytes: unsigned input codes (T's lowest code taken off) against signed
// filter values with the filter zero point taken off, quads per step; the input zero point
// enters as one correction per channel, zu · Σ w', since Σ (u − zu) w' = Σ u w' − zu Σ w'.
template <class TA, class TB, u64 Group, void (*Portable)(const TA*, u64, const TB*, i32*),
          void (*Vnni)(const TA*, u64, const TB*, i32*)>
struct OperandForm {
  using A = TA;
  using B = TB;
  static constexpr u64 kGroup = Group;
  static auto dot() { return Vnni != nullptr && has_vnni() ? Vnni : Portable; }
};
#if defined(__x86_64__)
using WordForm = OperandForm<std::int16_t, std::int16_t, 2, &dot_tile_portable, &dot_tile_vnni>;
using ByteForm = OperandForm<std::uint8_t, std::int8_t, 4, &dot_tile_bytes_portable, &dot_tile_bytes_vnni>;
#else
using WordForm = OperandForm<std::int16_t, std::int16_t, 2, &dot_tile_portable, nullptr>;
using ByteForm = OperandForm<std::uint8_t, std::int8_t, 4, &dot_tile_bytes_portable, nullptr>;
#endif

template <class T>
u64 max_distance(i32 zero_point) {
  const i32 lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  return static_cast<u64>(std::max<std::int64_t>(std::abs(std::int64_t{lo} - zero_point), std::abs(std::int64_t{hi} - zero_point)));
}

struct Geometry {
  u64 n, h, w, c, co, kh, kw, cg, sh, sw, dh, dw, groups, oh, ow, taps;
};

#if defined(__x86_64__)
// The requantization's element steps around npu-alu's multiplication, 16 lanes at a time:
// sums[l] = bias[l] + (acc[l] - correction[l]) (in range by the engine's proof), and
// dst[l] = scaled[l] + offset held to T's range, false when an addition overflows i32.
__attribute__((target("avx512f"))) void row_sums_avx512(const i32* bias, const i32* acc, const i32* correction, i32* sums,
                                                        u64 lanes) {
  for (u64 l0 = 0; l0 < lanes; l0 += 16) {
    const __mmask16 m = static_cast<__mmask16>(lanes - l0 >= 16 ? 0xFFFFu : (1u << (lanes - l0)) - 1);
    const __m512i v = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(m, acc + l0), _mm512_maskz_loadu_epi32(m, correction + l0));
    _mm512_mask_storeu_epi32(sums + l0, m, _mm512_add_epi32(_mm512_maskz_loadu_epi32(m, bias + l0), v));
  }
}

template <class T>
__attribute__((target("avx512f"))) bool store_offset_saturated_avx512(const i32* scaled, i32 offset, T* dst, u64 lanes) {
  const __m512i off = _mm512_set1_epi32(offset);
  const __m512i lo = _mm512_set1_epi32(std::numeric_limits<T>::min()), hi = _mm512_set1_epi32(std::numeric_limits<T>::max());
  __mmask16 overflow = 0;
  for (u64 l0 = 0; l0 < lanes; l0 += 16) {
    const __mmask16 m = static_cast<__mmask16>(lanes - l0 >= 16 ? 0xFFFFu : (1u << (lanes - l0)) - 1);
    const __m512i s = _mm512_maskz_loadu_epi32(m, scaled + l0);
    const __m512i v = _mm512_add_epi32(s, off);
    // A signed sum overflows when its sign differs from both operands' signs.
    const __m512i both = _mm512_and_si512(_mm512_xor_si512(s, v), _mm512_xor_si512(off, v));
    overflow = static_cast<__mmask16>(overflow | _mm512_mask_cmplt_epi32_mask(m, both, _mm512_setzero_si512()));
    _mm512_mask_cvtepi32_storeu_epi8(dst + l0, m, _mm512_min_epi32(_mm512_max_epi32(v, lo), hi));
  }
  return overflow == 0;
}
#endif

// The engine over one operand form: operands converted once, the filter packed per group and
// channel block, then per output row its patch rows, the tile products and the requantization.
template <class T, class Form>
void run_engine(const Geometry& g, const npu_alu::ConvRequantParams& params, const npu_alu::ExpandedRequant& tables,
                const NdView<const T>& input, const std::vector<T>& filter, const std::vector<i32>& bias_v,
                NdArray<T>& out) {
  using A = typename Form::A;
  using B = typename Form::B;
  constexpr u64 kg = Form::kGroup;
  constexpr bool kBytes = std::is_same_v<Form, ByteForm>;
  const i32 lowest = std::numeric_limits<T>::min();
  const i32 zx = params.input_zero_point;
  // The input offset taken off every code: the zero point (words) or the lowest code (bytes).
  const i32 x_off = kBytes ? lowest : zx;
  std::vector<A> x(g.n * g.h * g.w * g.c);
  {
    std::size_t i = 0;
    auto put = [&](const T& v) { x[i++] = static_cast<A>(static_cast<i32>(v) - x_off); };
    if (input.is_standard_layout() && input.size() > 0 && input.strides()[3] == 1 && input.strides()[2] >= 0) {
      const T* src = input.data();
      npu_utils::parallel::parallel_for(x.size(), 1 << 14, [&](std::size_t k0, std::size_t k1) {
        for (std::size_t k = k0; k < k1; ++k) x[k] = static_cast<A>(static_cast<i32>(src[k]) - x_off);
      });
    } else {
      input.for_each(put);
    }
  }
  const u64 per_group = g.co / g.groups, kp = (g.taps + kg - 1) / kg * kg;
  const u64 blocks = (per_group + kChannelBlock - 1) / kChannelBlock;
  // Packed filter per group and channel block: [kp / kg][32][kg], zeros past the taps and channels.
  std::vector<B> packed(g.groups * blocks * kp * kChannelBlock, 0);
  std::vector<i32> correction(g.co, 0);
  const i32 zu = zx - lowest;
  for (u64 gr = 0; gr < g.groups; ++gr)
    for (u64 j = 0; j < per_group; ++j) {
      const u64 oc = gr * per_group + j, blk = j / kChannelBlock, lane = j % kChannelBlock;
      B* base = packed.data() + (gr * blocks + blk) * kp * kChannelBlock;
      i32 sum_w = 0;
      for (u64 t = 0; t < g.taps; ++t) {
        const i32 v = static_cast<i32>(filter[oc * g.taps + t]) - tables.weight_zero_points[oc];
        base[(t / kg) * kChannelBlock * kg + lane * kg + t % kg] = static_cast<B>(v);
        sum_w += v;
      }
      if constexpr (kBytes) correction[oc] = zu * sum_w;
    }
  static const auto dot = Form::dot();
#if defined(__x86_64__)
  static const bool kWideEpilogue = has_avx512f();
#endif
  T* o = out.view().data();
  const u64 tiles = (g.ow + kTile - 1) / kTile;
  npu_utils::parallel::parallel_for(g.n * g.oh, mac_grain(g.ow * g.taps * g.co), [&](std::size_t t0, std::size_t t1) {
    // Only the taps of positions below ow are written: the tile's spare rows and the spare
    // lanes past the taps keep the zeros they were made with.
    std::vector<A> patches(tiles * kTile * kp, 0);
    std::vector<i32> acc(kTile * kChannelBlock);
    for (std::size_t t = t0; t < t1; ++t) {
      const u64 b_n = t / g.oh, y0 = t % g.oh;
      for (u64 gr = 0; gr < g.groups; ++gr) {
        for (u64 q = 0; q < g.ow; ++q) {
          A* dst = patches.data() + q * kp;
          for (u64 i = 0; i < g.kh; ++i)
            for (u64 l = 0; l < g.kw; ++l) {
              const A* src = x.data() + ((b_n * g.h + y0 * g.sh + i * g.dh) * g.w + q * g.sw + l * g.dw) * g.c + gr * g.cg;
              std::memcpy(dst, src, g.cg * sizeof(A));
              dst += g.cg;
            }
        }
        for (u64 blk = 0; blk < blocks; ++blk) {
          const B* bp = packed.data() + (gr * blocks + blk) * kp * kChannelBlock;
          const u64 oc0 = gr * per_group + blk * kChannelBlock;
          const u64 lanes = std::min(kChannelBlock, per_group - blk * kChannelBlock);
          for (u64 tile = 0; tile < tiles; ++tile) {
            dot(patches.data() + tile * kTile * kp, kp, bp, acc.data());
            for (u64 r = 0; r < kTile && tile * kTile + r < g.ow; ++r) {
              const u64 q = tile * kTile + r;
              T* dst = o + ((b_n * g.oh + y0) * g.ow + q) * g.co + oc0;
              // Proven in range: the sum in any order equals the checked sum.
              i32 sums[kChannelBlock], scaled[kChannelBlock];
#if defined(__x86_64__)
              if (kWideEpilogue) {
                row_sums_avx512(bias_v.data() + oc0, acc.data() + r * kChannelBlock, correction.data() + oc0, sums, lanes);
              } else
#endif
                for (u64 lane = 0; lane < lanes; ++lane)
                  sums[lane] = bias_v[oc0 + lane] + (acc[r * kChannelBlock + lane] - correction[oc0 + lane]);
              npu_alu::multiply_by_quantized_multipliers(sums, tables.multipliers.data() + oc0,
                                                         tables.left_shifts.data() + oc0, scaled, lanes);
#if defined(__x86_64__)
              if (kWideEpilogue) {
                if (!store_offset_saturated_avx512(scaled, params.output_offset, dst, lanes))
                  throw npu::Error(npu_utils::kAddOverflow);
                continue;
              }
#endif
              for (u64 lane = 0; lane < lanes; ++lane) {
                i32 v;
                if (npu_utils::overflowing_add<i32>(scaled[lane], params.output_offset, &v))
                  throw npu::Error(npu_utils::kAddOverflow);
                dst[lane] = npu_utils::saturating_cast<T>(v);
              }
            }
          }
        }
      }
    }
  });
}

}  // namespace

template <class T>
NdArray<T> quantized_conv2d(const npu_alu::ConvRequantParams& params, const NdView<const T>& input,
                            const NdView<const T>& filter, const NdView<const i32>& bias, u64 sh, u64 sw, u64 dh,
                            u64 dw, u64 groups) {
  auto checked = [&] { return npu_alu::quantized_grouped_conv2d<T>(params, input, filter, bias, sh, sw, dh, dw, groups); };
  // Anything unusual goes to the checked convolution, which reports it as the NPU's model does.
  if (input.ndim() != 4 || filter.ndim() != 4 || groups == 0 || bias.ndim() != 1 || sh == 0 || sw == 0 || dh == 0 ||
      dw == 0)
    return checked();
  const u64 n = input.shape()[0], h = input.shape()[1], w = input.shape()[2], c = input.shape()[3];
  const u64 co = filter.shape()[0], kh = filter.shape()[1], kw = filter.shape()[2], cg = filter.shape()[3];
  if (kh == 0 || kw == 0 || cg * groups != c || co % groups != 0 || bias.shape()[0] < co) return checked();
  const u64 dkh = (kh - 1) * dh + 1, dkw = (kw - 1) * dw + 1;
  if (dkh > h || dkw > w) return checked();
  const npu_alu::ExpandedRequant tables = npu_alu::expand_requant(params, co);
  const u64 taps = kh * kw * cg;
  const u64 max_x = max_distance<T>(params.input_zero_point);
  std::vector<i32> bias_v(co);
  for (u64 j = 0; j < co; ++j) bias_v[j] = bias.at({j});
  for (u64 j = 0; j < co; ++j) {
    const i32 zw = tables.weight_zero_points[j];
    if (zw < std::numeric_limits<std::int16_t>::min() / 2 || zw > std::numeric_limits<std::int16_t>::max() / 2)
      return checked();
    if (!accumulation_fits_i32(taps, max_x, max_distance<T>(zw), std::abs(std::int64_t{bias_v[j]}))) return checked();
  }
  const u64 oh = (h - dkh) / sh + 1, ow = (w - dkw) / sw + 1;
  NdArray<T> out(NdShape{n, oh, ow, co}, T{});
  if (out.size() == 0) return out;
  // Bytes where every filter value minus its zero point is a signed byte and the byte sums are
  // proven in range too; words otherwise.
  // The filter as rows of taps: [co][kh][kw][cg] row-major.
  const std::vector<T> rows = filter.to_vec();
  bool bytes = accumulation_fits_i32(taps, 255, 128, 0) && accumulation_fits_i32(taps, 255, 255, 0);
  // A bitwise test over each row, so that the check vectorises.
  for (u64 j = 0; bytes && j < co; ++j) {
    const T* r = rows.data() + j * taps;
    const i32 z = tables.weight_zero_points[j];
    int outside = 0;
    for (u64 t = 0; t < taps; ++t) {
      const i32 v = static_cast<i32>(r[t]) - z;
      outside |= static_cast<int>(v < -128) | static_cast<int>(v > 127);
    }
    bytes = outside == 0;
  }
  const Geometry geo{n, h, w, c, co, kh, kw, cg, sh, sw, dh, dw, groups, oh, ow, taps};
  if (bytes) run_engine<T, ByteForm>(geo, params, tables, input, rows, bias_v, out);
  else run_engine<T, WordForm>(geo, params, tables, input, rows, bias_v, out);
  return out;
}

template NdArray<std::uint8_t> quantized_conv2d<std::uint8_t>(const npu_alu::ConvRequantParams&,
                                                              const NdView<const std::uint8_t>&,
                                                              const NdView<const std::uint8_t>&, const NdView<const i32>&,
                                                              u64, u64, u64, u64, u64);
template NdArray<std::int8_t> quantized_conv2d<std::int8_t>(const npu_alu::ConvRequantParams&,
                                                            const NdView<const std::int8_t>&,
                                                            const NdView<const std::int8_t>&, const NdView<const i32>&,
                                                            u64, u64, u64, u64, u64);

}  // namespace detail

}  // namespace npu_executor_common::kernels
