// The pooling kernels and their window rules: the float window mean, the real-valued window
// maximum with dilation, the lowered partitions' window maximum, and quantized average pooling as
// a depthwise convolution with a constant filter.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../convolution/conv_common.h"
#include "../convolution/conv_int8_members.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir_common/shape_kinds.h"
#include "npu_utils/checked.h"
#include "npu_utils/few_on_stack.h"
#include "npu_utils/level_members.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace npu_executor_common::kernels {

using namespace detail;
using npu_utils::fail_checked;

namespace {

template <class T>
float as_float(T v) {
  if constexpr (std::is_same_v<T, bf16>) return v.to_f32();
  else return static_cast<float>(v);
}

// The sum of a run of n elements `step` apart in T: eight partial sums over the whole blocks of
// eight, folded pairwise (0 + (p0 + p4) + (p1 + p5) + ...), then the tail in order.
template <class T>
T run_sum(const T* p, u64 n, std::int64_t step) {
  T part[8] = {T{}, T{}, T{}, T{}, T{}, T{}, T{}, T{}};
  const u64 whole = n / 8 * 8;
  for (u64 i = 0; i < whole; i += 8)
    for (u64 k = 0; k < 8; ++k) part[k] = part[k] + p[static_cast<std::int64_t>(i + k) * step];
  T s = T{};
  for (u64 k = 0; k < 4; ++k) s = s + (part[k] + part[k + 4]);
  for (u64 i = whole; i < n; ++i) s = s + p[static_cast<std::int64_t>(i) * step];
  return s;
}

// The checked bounds [start, start + extent) of a window on an axis of `len` positions.
u64 window_start(u64 pos, u64 stride, u64 extent, u64 len) {
  const u64 start = fail_checked::mul<u64>(pos, stride);
  const u64 end = fail_checked::add<u64>(start, extent);
  if (end > len)
    throw npu::Error("the pooling window [" + std::to_string(start) + ", " + std::to_string(end) +
                     ") reaches past the padded input of " + std::to_string(len));
  return start;
}

// The output sizes of a pooling operator: the output tensor's own, in [N, H, W, C] order.
NdShape output_sizes_nhwc(const Tensor& output) {
  // A labeled shape of those four axes: its sizes read from the map, without a transposed copy.
  if (const auto at = nhwc_positions(output.shape())) {
    const auto& e = output.shape().as_labeled().axis_size_map.entries();
    return NdShape{e[(*at)[0]].second, e[(*at)[1]].second, e[(*at)[2]].second, e[(*at)[3]].second};
  }
  const std::vector<u64> s = output.shape().transpose(npu_ir_common::AXES_NHWC()).sizes();
  return NdShape(s.begin(), s.end());
}

// output_sizes_nhwc's four extents, read in place for a labeled shape (no list made).
std::array<u64, 4> output_extents_nhwc(const Tensor& output) {
  if (const auto at = nhwc_positions(output.shape())) {
    const auto& e = output.shape().as_labeled().axis_size_map.entries();
    return {e[(*at)[0]].second, e[(*at)[1]].second, e[(*at)[2]].second, e[(*at)[3]].second};
  }
  const NdShape s = output_sizes_nhwc(output);
  std::array<u64, 4> out{};
  for (std::size_t k = 0; k < 4 && k < s.size(); ++k) out[k] = s[k];
  return out;
}

// Whether output_sizes_nhwc(output) is `nhwc`, read in place for a labeled shape.
bool output_sizes_are(const Tensor& output, const std::array<u64, 4>& nhwc) {
  if (const auto at = nhwc_positions(output.shape())) {
    const auto& e = output.shape().as_labeled().axis_size_map.entries();
    for (std::size_t k = 0; k < 4; ++k)
      if (e[(*at)[k]].second != nhwc[k]) return false;
    return true;
  }
  return output_sizes_nhwc(output) == NdShape(nhwc.begin(), nhwc.end());
}

}  // namespace

template <class T>
T average_pool_window_mean(const NdView<const T>& padded, u64 sh, u64 sw, u64 kh, u64 kw,
                           std::span<const u64> position) {
  const u64 n = position[0], y = position[1], x = position[2], c = position[3];
  const u64 y0 = window_start(y, sh, kh, padded.shape()[1]), x0 = window_start(x, sw, kw, padded.shape()[2]);
  const u64 divisor = fail_checked::mul<u64>(kh, kw);
  T sum = T{};
  if (kh > 0 && kw > 0) {
    if (n >= padded.shape()[0] || c >= padded.shape()[3]) throw npu::Panic("assertion failed: pooling position inside the input");
    const auto& st = padded.strides();
    const T* origin = padded.data() + static_cast<std::int64_t>(n) * st[0] + static_cast<std::int64_t>(y0) * st[1] +
                      static_cast<std::int64_t>(x0) * st[2] + static_cast<std::int64_t>(c) * st[3];
    if (npu_utils::nd_is_standard_layout({kh, kw}, {st[1], st[2]})) {
      sum = run_sum(origin, kh * kw, 1);
    } else {
      const bool row_run = npu_utils::nd_is_standard_layout({kw}, {st[2]});
      for (u64 i = 0; i < kh; ++i) {
        const T* row = origin + static_cast<std::int64_t>(i) * st[1];
        T r = T{};
        if (row_run) {
          r = run_sum(row, kw, 1);
        } else {
          for (u64 j = 0; j < kw; ++j) r = r + row[static_cast<std::int64_t>(j) * st[2]];
        }
        sum = sum + r;
      }
    }
  }
  const double mean = static_cast<double>(as_float(sum)) / static_cast<double>(divisor);
  if constexpr (std::is_same_v<T, bf16>) return bf16_from_f64(mean);
  else return static_cast<float>(mean);
}

template <class T>
T max_pool_window_max(const NdView<const T>& padded, u64 sh, u64 sw, u64 kh, u64 kw, u64 dh, u64 dw,
                      std::span<const u64> position) {
  const u64 last_h = fail_checked::mul<u64>(fail_checked::sub<u64>(kh, 1), dh);
  const u64 last_w = fail_checked::mul<u64>(fail_checked::sub<u64>(kw, 1), dw);
  const u64 y0 = window_start(position[1], sh, fail_checked::add<u64>(last_h, 1), padded.shape()[1]);
  const u64 x0 = window_start(position[2], sw, fail_checked::add<u64>(last_w, 1), padded.shape()[2]);
  const u64 n = position[0], c = position[3];
  T best = padded.at({n, y0, x0, c});
  for (u64 i = 0; i < kh; ++i)
    for (u64 j = 0; j < kw; ++j) {
      if (i == 0 && j == 0) continue;
      const T e = padded.at({n, y0 + i * dh, x0 + j * dw, c});
      if (!(best > e)) best = e;
    }
  return best;
}

template <class T>
T max_pool_window(const NdView<const T>& padded, u64 sh, u64 sw, u64 kh, u64 kw, std::span<const u64> position) {
  if (kh == 0 || kw == 0) throw npu::Error("the max pooling window is empty");
  const u64 y0 = window_start(position[0], sh, kh, padded.shape()[0]);
  const u64 x0 = window_start(position[1], sw, kw, padded.shape()[1]);
  const u64 c = position[2];
  T best = padded.at({y0, x0, c});
  for (u64 i = 0; i < kh; ++i)
    for (u64 j = 0; j < kw; ++j) {
      if (i == 0 && j == 0) continue;
      const T e = padded.at({y0 + i, x0 + j, c});
      if (!(as_float(best) > as_float(e))) best = e;
    }
  return best;
}

template <class T>
Buffer calculate_average_pool2d_float(const Tensor& input, const Tensor& output, const Padding& padding, u64 sh, u64 sw,
                                      u64 kh, u64 kw) {
  const NdView<const T> v = nhwc_view<T>(input);
  const auto pads = hw_padding(padding.top, padding.bottom, padding.left, padding.right);
  const NdArray<T> padded = npu_utils::pad_array(v, std::span<const std::pair<std::int64_t, std::int64_t>>(pads), T{});
  const NdView<const T> pv = padded.view();
  NdArray<T> out = NdArray<T>::from_fn(output_sizes_nhwc(output), [&](const NdShape& p) {
    return average_pool_window_mean<T>(pv, sh, sw, kh, kw, p);
  });
  return buffer_in_axis_order(std::move(out), output.shape());
}

u64 average_pool_filter_level(u64 count) {
  // (2^31 - 1) / 255 / count keeps count x 255 x h within i32 for counts up to 8421504.
  const double q = (2147483647.0 / 255.0) / static_cast<double>(count);
  const u64 level = npu_utils::saturating_cast<u64>(q);
  return level == 0 ? 1 : std::min<u64>(level, 255);
}

AveragingFilter AveragingFilter::of(u64 count) {
  AveragingFilter f;
  f.level = average_pool_filter_level(count);
  f.scale = 1.0 / static_cast<double>(fail_checked::mul<u64>(count, f.level));
  return f;
}

npu_ir_common::ElementType AveragingFilter::element_type(bool is_u8) const {
  return is_u8 ? npu_ir_common::ElementType::new_uint8(0, scale) : npu_ir_common::ElementType::new_int8(-128, scale);
}

namespace {

// The averaging filter and zero bias of a pool's depthwise convolution, kept for the last few
// channel counts, windows and scales met: made anew on each call, their storage would miss the
// depthwise plan kept for them, and every call would prepare (and keep) another.
struct AveragingTensors {
  Tensor filter, bias;
};
AveragingTensors averaging_tensors(bool is_u8, u64 c, u64 kh, u64 kw, u64 taps, const AveragingFilter& f,
                                   double bias_scale) {
  const auto make = [&] {
    return AveragingTensors{
        Tensor::create(npu_ir_common::LabeledShape::from_four_sizes(c, kh, kw, 1), f.element_type(is_u8),
                       npu_ir_common::Storage::from_vec(std::vector<std::uint8_t>(taps, f.code(is_u8)))),
        Tensor::create(npu_ir_common::LabeledShape::from_single_dim(c), npu_ir_common::ElementType::new_int32(bias_scale),
                       npu_ir_common::Storage::from_vec(std::vector<std::int32_t>(c, 0)))};
  };
  constexpr u64 kMostKeptTaps = u64{1} << 16;
  constexpr std::size_t kKept = 16;
  if (taps > kMostKeptTaps) return make();
  struct Entry {
    bool is_u8;
    u64 c, kh, kw;
    double bias_scale;
    AveragingTensors tensors;
  };
  static std::mutex mutex;
  static std::deque<Entry> kept;
  std::lock_guard<std::mutex> lock(mutex);
  for (const Entry& e : kept)
    if (e.is_u8 == is_u8 && e.c == c && e.kh == kh && e.kw == kw && e.bias_scale == bias_scale) return e.tensors;
  if (kept.size() >= kKept) kept.pop_front();
  kept.push_back(Entry{is_u8, c, kh, kw, bias_scale, make()});
  return kept.back().tensors;
}

using i32 = std::int32_t;

// The window sums of one dense plane's codes less zx, rows of ow outputs: sums[oy · ow + ox] =
// Σ x[oy · sh + i][ox · sw + j] - zx over the kh x kw window, as loops built for each vector level.
template <class T>
__attribute__((always_inline)) inline void window_sums_loop(const T* __restrict x, u64 w, u64 kh, u64 kw, u64 sh,
                                                            u64 sw, u64 oh, u64 ow, i32 zx, i32* __restrict sums) {
  for (u64 oy = 0; oy < oh; ++oy, sums += ow) {
    for (u64 ox = 0; ox < ow; ++ox) sums[ox] = 0;
    for (u64 i = 0; i < kh; ++i)
      for (u64 j = 0; j < kw; ++j) {
        const T* const row = x + (oy * sh + i) * w + j;
        for (u64 ox = 0; ox < ow; ++ox) sums[ox] += i32{row[ox * sw]} - zx;
      }
  }
}
// The same for 2 x 2 windows at stride 2 over `planes` planes of h x w codes in one call, the
// planes' sums one after another: small planes' rows are a vector or two each.
template <class T>
__attribute__((always_inline)) inline void quad_sums_loop(const T* __restrict x, u64 planes, u64 h, u64 w, u64 oh,
                                                          u64 ow, i32 zx, i32* __restrict sums) {
  for (u64 p = 0; p < planes; ++p)
    for (u64 oy = 0; oy < oh; ++oy, sums += ow) {
      const T* const a = x + (p * h + 2 * oy) * w;
      const T* const b = a + w;
      for (u64 i = 0; i < ow; ++i)
        sums[i] = ((i32{a[2 * i]} + i32{a[2 * i + 1]}) + (i32{b[2 * i]} + i32{b[2 * i + 1]})) - 4 * zx;
    }
}
NPU_LEVEL_MEMBERS(void, quad_sums_i8,
                  (const std::int8_t* x, u64 planes, u64 h, u64 w, u64 oh, u64 ow, i32 zx, i32* sums),
                  (x, planes, h, w, oh, ow, zx, sums), quad_sums_loop<std::int8_t>)
NPU_LEVEL_MEMBERS(void, quad_sums_u8,
                  (const std::uint8_t* x, u64 planes, u64 h, u64 w, u64 oh, u64 ow, i32 zx, i32* sums),
                  (x, planes, h, w, oh, ow, zx, sums), quad_sums_loop<std::uint8_t>)
// sums[p] = Σ x[p · n + i] - zx over i < n, for each of `planes` runs of n codes.
template <class T>
__attribute__((always_inline)) inline void plane_sums_loop(const T* __restrict x, u64 planes, u64 n, i32 zx,
                                                           i32* __restrict sums) {
  // Modulo 2^32: the codes' own sum may pass 32 bits where the sum less the zero points, which the
  // caller proves in range, does not.
  for (u64 p = 0; p < planes; ++p, x += n) {
    std::uint32_t sum = 0;
    for (u64 i = 0; i < n; ++i) sum += static_cast<std::uint32_t>(i32{x[i]});
    sums[p] = static_cast<i32>(sum - static_cast<std::uint32_t>(n) * static_cast<std::uint32_t>(zx));
  }
}
NPU_LEVEL_MEMBERS(void, plane_sums_loop_i8, (const std::int8_t* x, u64 planes, u64 n, i32 zx, i32* sums),
                  (x, planes, n, zx, sums), plane_sums_loop<std::int8_t>)
NPU_LEVEL_MEMBERS(void, plane_sums_loop_u8, (const std::uint8_t* x, u64 planes, u64 n, i32 zx, i32* sums),
                  (x, planes, n, zx, sums), plane_sums_loop<std::uint8_t>)
#if defined(__x86_64__)
// The same sums by byte sums of absolute differences against 0: four 64-bit lane sums per 32
// codes (a signed code flipped to its unsigned code + 128 first, the 128s taken off at the end),
// a plane's last partial vector read as the 32 codes ending the plane with the ones before
// masked off. Planes shorter than a vector take the loop. Modulo 2^32, as the loop.
template <bool Signed>
__attribute__((target("avx2"))) void plane_sums_sad_avx2(const std::uint8_t* x, u64 planes, u64 n, i32 zx,
                                                          i32* sums) {
  if (n < 32) {
    // The loop of this process's level (this member runs at avx2 or above).
    if constexpr (Signed) plane_sums_loop_i8(reinterpret_cast<const std::int8_t*>(x), planes, n, zx, sums);
    else plane_sums_loop_u8(x, planes, n, zx, sums);
    return;
  }
  alignas(32) static constexpr std::uint8_t kTail[64] = {
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const u64 whole = n / 32 * 32, rest = n - whole;
  const __m256i flip = _mm256_set1_epi8(Signed ? static_cast<char>(0x80) : 0);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTail + rest));
  // Σ x = Σ (x + 128) - 128 n for signed codes; then less n · zx.
  const std::uint32_t less = (Signed ? 128u * static_cast<std::uint32_t>(n) : 0u) +
                             static_cast<std::uint32_t>(n) * static_cast<std::uint32_t>(zx);
  for (u64 p = 0; p < planes; ++p, x += n) {
    __m256i acc = zero;
    for (u64 i = 0; i < whole; i += 32) {
      const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)), flip);
      acc = _mm256_add_epi64(acc, _mm256_sad_epu8(v, zero));
    }
    if (rest != 0) {
      const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + n - 32)), flip);
      acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_and_si256(v, mask), zero));
    }
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    const auto sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_add_epi64(s, _mm_unpackhi_epi64(s, s))));
    sums[p] = static_cast<i32>(sum - less);
  }
}
void plane_sums_i8(const std::int8_t* x, u64 planes, u64 n, i32 zx, i32* sums) {
  static const auto member = npu_utils::level_members::pick(
      +[](const std::int8_t* a, u64 b, u64 c, i32 d, i32* e) { plane_sums_loop_i8_portable(a, b, c, d, e); },
      +[](const std::int8_t* a, u64 b, u64 c, i32 d, i32* e) {
        plane_sums_sad_avx2<true>(reinterpret_cast<const std::uint8_t*>(a), b, c, d, e);
      },
      +[](const std::int8_t* a, u64 b, u64 c, i32 d, i32* e) {
        plane_sums_sad_avx2<true>(reinterpret_cast<const std::uint8_t*>(a), b, c, d, e);
      });
  member(x, planes, n, zx, sums);
}
void plane_sums_u8(const std::uint8_t* x, u64 planes, u64 n, i32 zx, i32* sums) {
  static const auto member = npu_utils::level_members::pick(
      +[](const std::uint8_t* a, u64 b, u64 c, i32 d, i32* e) { plane_sums_loop_u8_portable(a, b, c, d, e); },
      +[](const std::uint8_t* a, u64 b, u64 c, i32 d, i32* e) { plane_sums_sad_avx2<false>(a, b, c, d, e); },
      +[](const std::uint8_t* a, u64 b, u64 c, i32 d, i32* e) { plane_sums_sad_avx2<false>(a, b, c, d, e); });
  member(x, planes, n, zx, sums);
}
#else
void plane_sums_i8(const std::int8_t* x, u64 planes, u64 n, i32 zx, i32* sums) { plane_sums_loop_i8(x, planes, n, zx, sums); }
void plane_sums_u8(const std::uint8_t* x, u64 planes, u64 n, i32 zx, i32* sums) { plane_sums_loop_u8(x, planes, n, zx, sums); }
#endif
NPU_LEVEL_MEMBERS(void, window_sums_i8,
                  (const std::int8_t* x, u64 w, u64 kh, u64 kw, u64 sh, u64 sw, u64 oh, u64 ow, i32 zx, i32* sums),
                  (x, w, kh, kw, sh, sw, oh, ow, zx, sums), window_sums_loop<std::int8_t>)
NPU_LEVEL_MEMBERS(void, window_sums_u8,
                  (const std::uint8_t* x, u64 w, u64 kh, u64 kw, u64 sh, u64 sw, u64 oh, u64 ow, i32 zx, i32* sums),
                  (x, w, kh, kw, sh, sw, oh, ow, zx, sums), window_sums_loop<std::uint8_t>)

// The quantized average pool of dense channel planes without padding or dilation into [N, C, OH,
// OW] codes: each window's code sum times the filter's one tap, requantized by the plane route's
// row step (the depthwise convolution's sums and requantization, whichever route computes
// them). Nothing where the output is laid out otherwise, a sum could leave i32, a shift lies past
// the row step's range or a row's requantization fails (the convolution then says why).
template <class T>
std::optional<Buffer> average_pool_planes(const npu_alu::ConvRequantParams& params, const T* data, u64 n, u64 h, u64 w,
                                          u64 c, const Tensor& output, u64 kh, u64 kw, u64 sh, u64 sw, i32 tap);
template <class T>
std::optional<Buffer> average_pool_planes(const npu_alu::ConvRequantParams& params, const NdView<const T>& v,
                                          const Tensor& output, u64 kh, u64 kw, u64 sh, u64 sw, i32 tap) {
  constexpr u64 kLimit = u64{1} << 31;
  if (v.ndim() != 4 || v.size() == 0) return std::nullopt;
  const NdShape& d = v.shape();
  const u64 n = d[0], h = d[1], w = d[2], c = d[3];
  for (u64 e : {n, h, w, c})
    if (e >= kLimit) return std::nullopt;
  const auto& st = v.strides();
  const auto hw = static_cast<std::int64_t>(h * w);
  if (st[2] != 1 || st[1] != static_cast<std::int64_t>(w) || st[3] != hw || st[0] != static_cast<std::int64_t>(c) * hw)
    return std::nullopt;
  return average_pool_planes<T>(params, v.data(), n, h, w, c, output, kh, kw, sh, sw, tap);
}
// The codes of a dense input of channels first ([N, C, H, W] as a convolution leaves them), where
// they lie: the view nhwc_view would give, without making it. Nothing for another input.
template <class T>
struct DensePlanes {
  const T* data;
  u64 n, h, w, c;
};
template <class T>
std::optional<DensePlanes<T>> dense_planes(const Tensor& input) {
  constexpr u64 kLimit = u64{1} << 31;
  constexpr auto kind = std::is_signed_v<T> ? npu_ir_common::ElementKind::Int8 : npu_ir_common::ElementKind::Uint8;
  if (input.element_type().kind() != kind) return std::nullopt;
  const auto at = nhwc_positions(input.shape());
  if (!at || *at != std::array<std::size_t, 4>{0, 2, 3, 1}) return std::nullopt;
  const auto& e = input.shape().as_labeled().axis_size_map.entries();
  const u64 n = e[0].second, c = e[1].second, h = e[2].second, w = e[3].second;
  for (u64 x : {n, c, h, w})
    if (x == 0 || x >= kLimit) return std::nullopt;
  if (input.buffer().len() != n * c * h * w) return std::nullopt;
  return DensePlanes<T>{reinterpret_cast<const T*>(input.buffer().as_bytes().data()), n, h, w, c};
}
template <class T>
std::optional<Buffer> average_pool_planes(const npu_alu::ConvRequantParams& params, const T* data, u64 n, u64 h, u64 w,
                                          u64 c, const Tensor& output, u64 kh, u64 kw, u64 sh, u64 sw, i32 tap) {
  constexpr u64 kLimit = u64{1} << 31;
  if (!is_nchw_order(output.shape())) return std::nullopt;
  for (u64 e : {n, h, w, c, kh, kw, sh, sw})
    if (e == 0 || e >= kLimit) return std::nullopt;
  if (kh > h || kw > w) return std::nullopt;
  const u64 oh = (h - kh) / sh + 1, ow = (w - kw) / sw + 1;
  if (!output_sizes_are(output, {n, oh, ow, c})) return std::nullopt;
  if (!npu_alu::sums_fit_i32(kh * kw, code_distance<T>(params.input_zero_point), static_cast<u64>(std::abs(tap)), 0))
    return std::nullopt;
  // A pool's filter and input are per tensor: one multiplier and shift serve every channel, read
  // where they lie rather than copied into per-channel tables on every call.
  const bool uniform = params.multipliers.size() != c && !params.multipliers.empty() &&
                       !params.left_shifts.empty() && !params.weight_zero_points.empty();
  const npu_alu::ExpandedRequant tables = uniform ? npu_alu::ExpandedRequant{} : npu_alu::expand_requant(params, c);
  const std::span<const i32> multipliers =
      uniform ? std::span<const i32>(params.multipliers.data(), 1) : std::span<const i32>(tables.multipliers);
  const std::span<const std::int8_t> left_shifts = uniform ? std::span<const std::int8_t>(params.left_shifts.data(), 1)
                                                           : std::span<const std::int8_t>(tables.left_shifts);
  for (const std::int8_t l : left_shifts)
    if (l < -31 || l > 30) return std::nullopt;
  const RowEpilogue<T> row_epilogue = int8_members(npu_utils::cpu_level()).template row_epilogue<T>();
  // Every code of the output and every sum is written below before anything reads it.
  Buffer result = Buffer::allocate_unfilled(n * c * oh * ow);
  T* const out = reinterpret_cast<T*>(result.as_bytes_mut().data());
  const u64 planes = n * c, positions = oh * ow;
  // A small pool's sums (a global pool's one per plane) on the stack, a larger one's on the heap.
  constexpr u64 kOnStack = 1024;
  std::array<i32, kOnStack> sum_stack;
  std::vector<i32> sum_heap;
  if (planes * positions > kOnStack) sum_heap.resize(planes * positions);
  const std::span<i32> sums(planes * positions > kOnStack ? sum_heap.data() : sum_stack.data(), planes * positions);
  const i32 zx = params.input_zero_point;
  if (kh == h && kw == w) {
    // A global pool: each plane's codes end to end.
    if constexpr (std::is_signed_v<T>) plane_sums_i8(data, planes, h * w, zx, sums.data());
    else plane_sums_u8(data, planes, h * w, zx, sums.data());
  } else if (kh == 2 && kw == 2 && sh == 2 && sw == 2) {
    if constexpr (std::is_signed_v<T>) quad_sums_i8(data, planes, h, w, oh, ow, zx, sums.data());
    else quad_sums_u8(data, planes, h, w, oh, ow, zx, sums.data());
  } else {
    for (u64 plane = 0; plane < planes; ++plane) {
      const T* const x = data + plane * h * w;
      i32* const at = sums.data() + plane * positions;
      if constexpr (std::is_signed_v<T>) window_sums_i8(x, w, kh, kw, sh, sw, oh, ow, zx, at);
      else window_sums_u8(x, w, kh, kw, sh, sw, oh, ow, zx, at);
    }
  }
  for (i32& s : sums) s *= tap;
  // One type's tables for every channel (a pool's filter and input are per tensor): one row of all.
  if (std::all_of(multipliers.begin(), multipliers.end(), [&](i32 m) { return m == multipliers[0]; }) &&
      std::all_of(left_shifts.begin(), left_shifts.end(), [&](auto l) { return l == left_shifts[0]; })) {
    if (!row_epilogue(sums.data(), planes * positions, 0, multipliers[0], left_shifts[0], params.output_offset, out))
      return std::nullopt;
    return result;
  }
  for (u64 plane = 0; plane < planes; ++plane) {
    const u64 ch = plane % c;
    if (!row_epilogue(sums.data() + plane * positions, positions, 0, multipliers[ch], left_shifts[ch],
                      params.output_offset, out + plane * positions))
      return std::nullopt;
  }
  return result;
}

}  // namespace

namespace {

// The requantization record of a pool's averaging convolution, kept per thread for the last few
// input and output types and window sizes met: it depends on nothing else, and making it (its
// filter type's scales and zero points, its tables) costs more than a small pool's sums. A record
// that cannot be made throws as requant_params does, and is not kept.
const npu_alu::ConvRequantParams& pool_requant_params(const Tensor& input, const AveragingFilter& f, bool is_u8,
                                                      const Tensor& output, u64 window) {
  struct Kept {
    npu_ir_common::ElementType input, output;
    u64 window = 0;
    bool is_u8 = false;
    npu_alu::ConvRequantParams params;
  };
  constexpr std::size_t kSlots = 4;
  thread_local std::deque<Kept> kept;
  for (const Kept& k : kept)
    if (k.window == window && k.is_u8 == is_u8 && k.input == input.element_type() && k.output == output.element_type())
      return k.params;
  npu_alu::ConvRequantParams made = requant_params(input, f.element_type(is_u8), output);
  if (kept.size() >= kSlots) kept.pop_front();
  kept.push_back(Kept{input.element_type(), output.element_type(), window, is_u8, std::move(made)});
  return kept.back().params;
}

}  // namespace

template <class T>
Buffer calculate_average_pool2d_quantized(const Tensor& input, const Tensor& output, const Padding& padding, u64 sh,
                                          u64 sw, u64 dh, u64 dw, u64 kh, u64 kw) {
  const bool is_u8 = std::is_same_v<T, std::uint8_t>;
  const AveragingFilter f = AveragingFilter::of(fail_checked::mul<u64>(kh, kw));
  // The convolution sizes its result by the input alone: output extents whose last windows reach
  // past the padded input are refused as the float pool refuses them (its first failing window in
  // row-major order), never answered with fewer codes than the output holds.
  if (kh > 0 && kw > 0 && input.shape().is_labeled() && input.shape().ndim() == 4) {
    const std::array<u64, 4> o = output_extents_nhwc(output);
    u64 volume = 1;
    for (u64 d : o) volume = npu_utils::panic_checked::mul(volume, d);
    if (volume > 0) {
      const u64 hp = fail_checked::add<u64>(fail_checked::add<u64>(input.shape().height(), padding.top), padding.bottom);
      const u64 wp = fail_checked::add<u64>(fail_checked::add<u64>(input.shape().width(), padding.left), padding.right);
      const u64 eh = fail_checked::add<u64>(fail_checked::mul<u64>(kh - 1, dh), 1);
      const u64 ew = fail_checked::add<u64>(fail_checked::mul<u64>(kw - 1, dw), 1);
      (void)window_start(0, sh, eh, hp);
      (void)window_start(0, sw, ew, wp);
      (void)window_start(o[2] - 1, sw, ew, wp);
      (void)window_start(o[1] - 1, sh, eh, hp);
    }
  }
  const u64 c = input.shape().channel();
  const u64 taps = fail_checked::mul<u64>(c, fail_checked::mul<u64>(kh, kw));
  // A global pool (the window the whole unpadded plane) sums each plane where it lies, without
  // the filter's codes (only their type); the steps before the sums are the depthwise
  // convolution's own.
  if (padding.is_zero() && dh == 1 && dw == 1) {
    const npu_alu::ConvRequantParams& params = pool_requant_params(input, f, is_u8, output, kh * kw);
    // A dense input of channels first is read where it lies; its view below is made only for the
    // route after, as the planes' route would refuse it again.
    const std::optional<DensePlanes<T>> dense = dense_planes<T>(input);
    if (dense) {
      (void)zero_point_as<T>(params.input_zero_point);
      if (auto out = average_pool_planes<T>(params, dense->data, dense->n, dense->h, dense->w, dense->c, output, kh, kw, sh,
                                            sw, static_cast<std::int32_t>(f.level)))
        return *std::move(out);
    }
    const NdView<const T> v = nhwc_view<T>(input);
    if (!dense && v.ndim() == 4) {
      (void)zero_point_as<T>(params.input_zero_point);
      if (auto out = average_pool_planes<T>(params, v, output, kh, kw, sh, sw, static_cast<std::int32_t>(f.level)))
        return *std::move(out);
    }
    if (v.ndim() == 4 && v.shape()[1] == kh && v.shape()[2] == kw) {
      (void)zero_point_as<T>(params.input_zero_point);
      if (auto out = npu_alu::uniform_plane_depthwise_quantized<T>(params, v, static_cast<std::int32_t>(f.level)))
        return buffer_in_axis_order(std::move(*out), output.shape());
    }
  }
  const AveragingTensors kept = averaging_tensors(is_u8, c, kh, kw, taps, f, f.scale * input.element_type().scale());
  return calculate_depthwise_conv2d_quantized<T>(input, kept.filter, kept.bias, output, padding, sh, sw, dh, dw);
}

namespace {

// The max pool of 8-bit codes where every window lies inside the padded input (the element form's
// checks cannot fail): each channel's plane copied once into a padded plane, each output row the
// running maximum of its taps' rows, written straight in the output's axis order. The largest code
// of a window is the same in any order of comparison. Nothing where that does not hold.
// best[i] = max(best[i], run[i]) for i < n.
template <class T>
void max_into(T* __restrict best, const T* __restrict run, u64 n) {
  for (u64 i = 0; i < n; ++i) best[i] = std::max(best[i], run[i]);
}

// The same, and dst[i] = max(m[2i], m[2i + 1]) for i < n (a 2-wide window at stride 2), as loops
// built for each vector level: the plain build has no byte maximum of signed codes.
template <class T>
__attribute__((always_inline)) inline void max_into_loop(T* __restrict best, const T* __restrict run, u64 n) {
  for (u64 i = 0; i < n; ++i) best[i] = best[i] > run[i] ? best[i] : run[i];
}
template <class T>
__attribute__((always_inline)) inline void pair_max_loop(const T* __restrict m, u64 n, T* __restrict dst) {
  for (u64 i = 0; i < n; ++i) dst[i] = m[2 * i] > m[2 * i + 1] ? m[2 * i] : m[2 * i + 1];
}
NPU_LEVEL_MEMBERS(void, max_into_i8, (std::int8_t* best, const std::int8_t* run, u64 n), (best, run, n),
                  max_into_loop<std::int8_t>)
NPU_LEVEL_MEMBERS(void, max_into_u8, (std::uint8_t* best, const std::uint8_t* run, u64 n), (best, run, n),
                  max_into_loop<std::uint8_t>)
NPU_LEVEL_MEMBERS(void, pair_max_i8, (const std::int8_t* m, u64 n, std::int8_t* dst), (m, n, dst),
                  pair_max_loop<std::int8_t>)
NPU_LEVEL_MEMBERS(void, pair_max_u8, (const std::uint8_t* m, u64 n, std::uint8_t* dst), (m, n, dst),
                  pair_max_loop<std::uint8_t>)
// The 2 x 2 windows at stride 2 of `planes` dense planes of h rows of w codes into dense planes
// of oh rows of ow (2 · oh <= h, 2 · ow <= w), all in one call: small planes' rows are a few
// vectors each.
template <class T>
__attribute__((always_inline)) inline void quad_max_loop(const T* __restrict x, u64 planes, u64 h, u64 w, u64 oh,
                                                         u64 ow, T* __restrict dst) {
  for (u64 p = 0; p < planes; ++p)
    for (u64 oy = 0; oy < oh; ++oy, dst += ow) {
      const T* const a = x + (p * h + 2 * oy) * w;
      const T* const b = a + w;
      for (u64 i = 0; i < ow; ++i) {
        const T l = a[2 * i] > b[2 * i] ? a[2 * i] : b[2 * i];
        const T r = a[2 * i + 1] > b[2 * i + 1] ? a[2 * i + 1] : b[2 * i + 1];
        dst[i] = l > r ? l : r;
      }
    }
}
NPU_LEVEL_MEMBERS(void, quad_max_i8,
                  (const std::int8_t* x, u64 planes, u64 h, u64 w, u64 oh, u64 ow, std::int8_t* dst),
                  (x, planes, h, w, oh, ow, dst), quad_max_loop<std::int8_t>)
NPU_LEVEL_MEMBERS(void, quad_max_u8,
                  (const std::uint8_t* x, u64 planes, u64 h, u64 w, u64 oh, u64 ow, std::uint8_t* dst),
                  (x, planes, h, w, oh, ow, dst), quad_max_loop<std::uint8_t>)
template <class T>
void quad_max_codes(const T* x, u64 planes, u64 h, u64 w, u64 oh, u64 ow, T* dst) {
  if constexpr (std::is_signed_v<T>) quad_max_i8(x, planes, h, w, oh, ow, dst);
  else quad_max_u8(x, planes, h, w, oh, ow, dst);
}
template <class T>
void max_into_codes(T* best, const T* run, u64 n) {
  if constexpr (std::is_signed_v<T>) max_into_i8(best, run, n);
  else max_into_u8(best, run, n);
}
template <class T>
void pair_max_codes(const T* m, u64 n, T* dst) {
  if constexpr (std::is_signed_v<T>) pair_max_i8(m, n, dst);
  else pair_max_u8(m, n, dst);
}

// The n values x[i · step] into phase rows of `pitch` values: column i + left lies in phase row
// (i + left) mod sw at (i + left) / sw.
template <class T>
void gather_phases(const T* __restrict x, std::int64_t step, u64 n, u64 left, u64 sw, u64 pitch, T* __restrict rows) {
  for (u64 i = 0, phase = left % sw, at = left / sw; i < n; ++i) {
    rows[phase * pitch + at] = x[static_cast<std::int64_t>(i) * step];
    if (++phase == sw) phase = 0, ++at;
  }
}

// The input is [N, H, W, C] of extents in 1..2^31 - 1 and the amounts below 2^31 (the padding
// step cannot fail); the output's sizes are checked first, as the element form reads them next.
// The maxima go to out_for(extents, count) (the output's extents in its axis order, and their
// product), which gives room for them all, each written once; false, before any room is asked
// for, where the route does not serve.
template <class T, class OutFor>
bool max_pool_planes(const NdView<const T>& v, const Tensor& output, const Padding& padding,
                     const npu_ir_common::HeightWidth& stride, const npu_ir_common::HeightWidth& dilation, T pad_value,
                     u64 kh, u64 kw, OutFor&& out_for) {
  constexpr u64 kLimit = u64{1} << 31;
  std::array<u64, 4> sizes{};
  if (nhwc_positions(output.shape())) {
    sizes = output_extents_nhwc(output);
  } else {
    const NdShape s = output_sizes_nhwc(output);
    if (s.size() != 4) return false;
    std::copy(s.begin(), s.end(), sizes.begin());
  }
  if (kh == 0 || kw == 0) return false;
  for (u64 e : {kh, kw, stride.height, stride.width, dilation.height, dilation.width})
    if (e >= kLimit) return false;
  for (u64 e : sizes)
    if (e == 0 || e >= kLimit) return false;
  const NdShape& d = v.shape();
  const u64 hp = d[1] + padding.top + padding.bottom, wp = d[2] + padding.left + padding.right;
  const u64 sh = stride.height, sw = stride.width, dh = dilation.height, dw = dilation.width;
  if (sizes[0] > d[0] || sizes[3] > d[3] || (sizes[1] - 1) * sh + (kh - 1) * dh + 1 > hp ||
      (sizes[2] - 1) * sw + (kw - 1) * dw + 1 > wp)
    return false;
  const std::optional<std::array<std::size_t, 4>> order = order_in_nhwc(output.shape());
  if (!order) return false;
  const std::array<std::size_t, 4>& perm = *order;
  // The result's strides by [N, H, W, C] axis, row-major in the output's order.
  std::array<u64, 4> os{};
  std::array<u64, 4> out_shape{};
  u64 volume = 1;
  for (std::size_t i = 4; i-- > 0;) {
    os[perm[i]] = volume;
    out_shape[i] = sizes[perm[i]];
    volume *= sizes[perm[i]];
  }
  T* const out = out_for(out_shape, volume);
  const auto& st = v.strides();
  const auto h = static_cast<std::int64_t>(d[1]), w = static_cast<std::int64_t>(d[2]);
  const bool dense_planes = st[2] == 1 && st[1] == w && st[3] == h * w && st[0] == static_cast<std::int64_t>(d[3]) * h * w &&
                            os[2] == 1 && os[1] == sizes[2] && os[3] == sizes[1] * sizes[2] && sizes[0] == d[0] &&
                            sizes[3] == d[3];
  if (dense_planes && kh == 2 && kw == 2 && sh == 2 && sw == 2 && dh == 1 && dw == 1 && padding.is_zero()) {
    quad_max_codes(v.data(), d[0] * d[3], d[1], d[2], sizes[1], sizes[2], out);
    return true;
  }
  if (st[2] == 1) {
    // Rows that lie side by side along Width (channels first): each output row is the running
    // maximum of its window's input rows, read where they lie, over the padded width (the fill in
    // the margins and on rows in the padding), then the maximum of each output's columns of it.
    const npu_utils::FewOnStack<T, 1024> column_max(wp);
    for (u64 n = 0; n < sizes[0]; ++n)
      for (u64 c = 0; c < sizes[3]; ++c) {
        const T* src = v.data() + static_cast<std::int64_t>(n) * st[0] + static_cast<std::int64_t>(c) * st[3];
        for (u64 oy = 0; oy < sizes[1]; ++oy) {
          std::fill(column_max.begin(), column_max.end(), pad_value);
          // The rows inside lie between the window's first and last: a window without padded rows
          // starts from its first row, one with them from the fill.
          const bool padded_rows = oy * sh < padding.top || oy * sh + (kh - 1) * dh >= padding.top + d[1];
          for (u64 i = 0; i < kh; ++i) {
            const u64 y = oy * sh + i * dh;
            if (y < padding.top || y >= padding.top + d[1]) continue;  // the fill, already there
            const T* row = src + static_cast<std::int64_t>(y - padding.top) * st[1];
            T* const inside = column_max.span().data() + padding.left;
            if (i == 0 && !padded_rows) std::copy(row, row + d[2], inside);
            else max_into_codes(inside, row, d[2]);
          }
          T* dst = out + n * os[0] + oy * os[1] + c * os[3];
          const T* const m = column_max.span().data();
          if (sw == 2 && kw == 2 && dw == 1 && os[2] == 1) {
            pair_max_codes(m, sizes[2], dst);
            continue;
          }
          for (u64 ox = 0; ox < sizes[2]; ++ox) {
            T best = m[ox * sw];
            for (u64 j = 1; j < kw; ++j) best = std::max(best, m[ox * sw + j * dw]);
            dst[ox * os[2]] = best;
          }
        }
      }
    return true;
  }
  // One plane, padded: per row, phase rows of the columns x ≡ phase (mod sw) at x / sw (no more of
  // them than columns), so that every tap of an output row reads a run of neighbours.
  const u64 phases = std::min(sw, wp), pitch = (wp + sw - 1) / sw;
  std::vector<T> plane(hp * phases * pitch, pad_value), best(sizes[2]);
  for (u64 n = 0; n < sizes[0]; ++n)
    for (u64 c = 0; c < sizes[3]; ++c) {
      const T* src = v.data() + static_cast<std::int64_t>(n) * st[0] + static_cast<std::int64_t>(c) * st[3];
      for (u64 y = 0; y < d[1]; ++y) {
        const T* x = src + static_cast<std::int64_t>(y) * st[1];
        T* rows = plane.data() + (y + padding.top) * phases * pitch;
        if (sw == 1 && st[2] == 1) {
          std::copy(x, x + d[2], rows + padding.left);
        } else {
          gather_phases(x, st[2], d[2], padding.left, sw, pitch, rows);
        }
      }
      for (u64 oy = 0; oy < sizes[1]; ++oy) {
        for (u64 i = 0; i < kh; ++i)
          for (u64 j = 0; j < kw; ++j) {
            const u64 at = j * dw;
            const T* run = plane.data() + ((oy * sh + i * dh) * phases + at % sw) * pitch + at / sw;
            if (i == 0 && j == 0) std::copy(run, run + sizes[2], best.begin());
            else max_into(best.data(), run, sizes[2]);
          }
        T* dst = out + n * os[0] + oy * os[1] + c * os[3];
        if (os[2] == 1) std::copy(best.begin(), best.end(), dst);
        else
          for (u64 ox = 0; ox < sizes[2]; ++ox) dst[ox * os[2]] = best[ox];
      }
    }
  return true;
}

// Whether max_pool_planes may take the input: four axes of extents in 1..2^31 - 1, amounts of
// padding below 2^31.
template <class T>
bool plain_pool_input(const NdView<const T>& input_nhwc, const Padding& padding) {
  constexpr u64 kLimit = u64{1} << 31;
  bool plain = input_nhwc.ndim() == 4 && padding.top < kLimit && padding.bottom < kLimit && padding.left < kLimit &&
               padding.right < kLimit;
  for (u64 e : input_nhwc.shape()) plain = plain && e > 0 && e < kLimit;
  return plain;
}

}  // namespace

template <class T>
NdArray<T> calculate_max_pool2d(const NdView<const T>& input_nhwc, const Tensor& output, const Padding& padding,
                                const npu_ir_common::HeightWidth& stride, const npu_ir_common::HeightWidth& dilation,
                                T pad_value, u64 kh, u64 kw) {
  if constexpr (std::is_integral_v<T>) {
    if (plain_pool_input(input_nhwc, padding)) {
      NdArray<T> direct;
      if (max_pool_planes<T>(input_nhwc, output, padding, stride, dilation, pad_value, kh, kw,
                             [&](const std::array<u64, 4>& extents, u64) {
                               direct = NdArray<T>(NdShape(extents.begin(), extents.end()), T{});
                               return direct.view().data();
                             }))
        return direct;
    }
  }
  const auto pads = hw_padding(padding.top, padding.bottom, padding.left, padding.right);
  const NdArray<T> padded =
      npu_utils::pad_array(input_nhwc, std::span<const std::pair<std::int64_t, std::int64_t>>(pads), pad_value);
  const NdView<const T> pv = padded.view();
  NdShape sizes = output_sizes_nhwc(output);
  NdArray<T> out;
  if (sizes.size() == 4 && pv.ndim() == 4 && sizes[0] <= pv.shape()[0] && sizes[3] <= pv.shape()[3] && kh > 0 &&
      kw > 0 && npu_utils::nd_volume(sizes) > 0) {
    // Every window inside the padded array: plain loops over it with the same comparisons in the
    // same order; the window starts are checked as the element form checks them, row by row.
    const u64 last_h = fail_checked::mul<u64>(kh - 1, dilation.height), last_w = fail_checked::mul<u64>(kw - 1, dilation.width);
    const u64 extent_h = fail_checked::add<u64>(last_h, 1), extent_w = fail_checked::add<u64>(last_w, 1);
    const auto& st = pv.strides();
    std::vector<T> values;
    values.reserve(npu_utils::nd_volume(sizes));
    for (u64 n = 0; n < sizes[0]; ++n)
      for (u64 y = 0; y < sizes[1]; ++y) {
        const u64 y0 = window_start(y, stride.height, extent_h, pv.shape()[1]);
        for (u64 x = 0; x < sizes[2]; ++x) {
          const u64 x0 = window_start(x, stride.width, extent_w, pv.shape()[2]);
          const T* origin = pv.data() + static_cast<std::int64_t>(n) * st[0] + static_cast<std::int64_t>(y0) * st[1] +
                                 static_cast<std::int64_t>(x0) * st[2];
          for (u64 c = 0; c < sizes[3]; ++c) {
            const T* at = origin + static_cast<std::int64_t>(c) * st[3];
            T best = at[0];
            for (u64 i = 0; i < kh; ++i)
              for (u64 j = 0; j < kw; ++j) {
                if (i == 0 && j == 0) continue;
                const T e = at[static_cast<std::int64_t>(i * dilation.height) * st[1] +
                                    static_cast<std::int64_t>(j * dilation.width) * st[2]];
                if (!(best > e)) best = e;
              }
            values.push_back(best);
          }
        }
      }
    out = NdArray<T>::from_vec(std::move(sizes), std::move(values));
  } else {
    out = NdArray<T>::from_fn(std::move(sizes), [&](const NdShape& p) {
      return max_pool_window_max<T>(pv, stride.height, stride.width, kh, kw, dilation.height, dilation.width, p);
    });
  }
  const std::vector<std::size_t> perm = permutation_to(npu_ir_common::AXES_NHWC(), output.shape().axes());
  return out.view().permuted(perm).to_owned();
}

template <class T>
std::optional<Buffer> max_pool2d_codes(const Tensor& input, const Tensor& output, const Padding& padding,
                                       const npu_ir_common::HeightWidth& stride,
                                       const npu_ir_common::HeightWidth& dilation, T pad_value, u64 kh, u64 kw) {
  if (!nhwc_positions(input.shape()) || !nhwc_positions(output.shape())) return std::nullopt;
  const ThreadView<T> kept_view;
  NdView<const T>& v = *kept_view;
  nhwc_view_into<T>(input, v);
  if (!plain_pool_input(v, padding)) return std::nullopt;
  Buffer result;
  const auto into_result = [&](const std::array<u64, 4>&, u64 count) {
    result = Buffer::allocate(count * sizeof(T));
    return reinterpret_cast<T*>(result.as_bytes_mut().data());
  };
  if (!max_pool_planes<T>(v, output, padding, stride, dilation, pad_value, kh, kw, into_result)) return std::nullopt;
  return result;
}

#define NPU_MAX_POOL(T)                                                                                              \
  template T max_pool_window_max<T>(const NdView<const T>&, u64, u64, u64, u64, u64, u64, std::span<const u64>);    \
  template NdArray<T> calculate_max_pool2d<T>(const NdView<const T>&, const Tensor&, const Padding&,                  \
                                              const npu_ir_common::HeightWidth&, const npu_ir_common::HeightWidth&, T, \
                                              u64, u64);
NPU_MAX_POOL(double)
NPU_MAX_POOL(std::int8_t)
NPU_MAX_POOL(std::uint8_t)
#undef NPU_MAX_POOL
#define NPU_MAX_POOL_CODES(T)                                                                                        \
  template std::optional<Buffer> max_pool2d_codes<T>(const Tensor&, const Tensor&, const Padding&,                   \
                                                     const npu_ir_common::HeightWidth&,                              \
                                                     const npu_ir_common::HeightWidth&, T, u64, u64);
NPU_MAX_POOL_CODES(std::int8_t)
NPU_MAX_POOL_CODES(std::uint8_t)
#undef NPU_MAX_POOL_CODES

template <class T>
NdArray<T> join_batch_pieces(std::vector<NdArray<T>>&& pieces) {
  std::vector<NdArray<T>> taken = std::move(pieces);
  if (taken.empty())
    throw npu::Error("joining the pieces along rows: ShapeError/IncompatibleShape: no arrays to concatenate");
  const NdShape& first = taken[0].shape();
  u64 rows = 0;
  for (const NdArray<T>& p : taken) {
    if (p.ndim() != 3 || p.shape()[1] != first[1] || p.shape()[2] != first[2])
      throw npu::Error("joining the pieces along rows: ShapeError/IncompatibleShape: cannot join " +
                       npu_utils::nd_list_text(p.shape()) + " to " + npu_utils::nd_list_text(first));
    rows = fail_checked::add<u64>(rows, p.shape()[0]);
  }
  std::vector<T> all;
  all.reserve(npu_utils::nd_volume({rows, first[1], first[2]}));
  const NdShape out_shape{1, rows, first[1], first[2]};
  for (NdArray<T>& p : taken) {
    const std::vector<T> v = npu_utils::array_into_vec(std::move(p));
    all.insert(all.end(), v.begin(), v.end());
  }
  return NdArray<T>::from_vec(out_shape, std::move(all));
}

#define NPU_JOIN(T) template NdArray<T> join_batch_pieces<T>(std::vector<NdArray<T>>&&);
NPU_JOIN(float)
NPU_JOIN(npu_alu::bf16)
NPU_JOIN(std::uint8_t)
NPU_JOIN(std::int8_t)
#undef NPU_JOIN

#define NPU_POOL_FLOAT(T)                                                                                          \
  template T average_pool_window_mean<T>(const NdView<const T>&, u64, u64, u64, u64, std::span<const u64>);       \
  template Buffer calculate_average_pool2d_float<T>(const Tensor&, const Tensor&, const Padding&, u64, u64, u64,  \
                                                    u64);
NPU_POOL_FLOAT(float)
NPU_POOL_FLOAT(npu_alu::bf16)
#undef NPU_POOL_FLOAT
#define NPU_POOL_QUANTIZED(T)                                                                                     \
  template Buffer calculate_average_pool2d_quantized<T>(const Tensor&, const Tensor&, const Padding&, u64, u64,  \
                                                        u64, u64, u64, u64);
NPU_POOL_QUANTIZED(std::uint8_t)
NPU_POOL_QUANTIZED(std::int8_t)
#undef NPU_POOL_QUANTIZED
#define NPU_MAX_WINDOW(T) \
  template T max_pool_window<T>(const NdView<const T>&, u64, u64, u64, u64, std::span<const u64>);
NPU_MAX_WINDOW(float)
NPU_MAX_WINDOW(npu_alu::bf16)
NPU_MAX_WINDOW(std::uint8_t)
NPU_MAX_WINDOW(std::int8_t)
#undef NPU_MAX_WINDOW

}  // namespace npu_executor_common::kernels
