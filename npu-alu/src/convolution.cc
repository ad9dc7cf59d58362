// The quantized convolutions: one core walks the output elements in a kernel's loop order and
// forms each element's checked i32 sum, its requantization and its clamp.
#include "npu_alu/convolution.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "npu_alu/fixed_point.h"
#include "npu_alu/fixed_point_lanes.h"
#include "npu_alu/fixed_point_rows.h"
#include "npu_alu/float_requant.h"
#include "npu_alu/quantize.h"
#include "npu_alu/shape.h"
#include "npu_utils/byte_tiles.h"
#include "npu_utils/checked.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/error.h"
#include "npu_utils/hex.h"
#include "npu_utils/log.h"
#include "npu_utils/parallel.h"
#include "npu_utils/thread_scratch.h"
#include "npu_utils/vector_intrinsics.h"
#include "depthwise_rows.h"
#include "row_members.h"

namespace npu_alu {

namespace {

using npu_utils::fail_checked;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using i32 = std::int32_t;
using u64 = std::uint64_t;

constexpr std::string_view kTarget = "npu_alu::quantization::convolution";
constexpr std::string_view kTraceTail = "\n                            ";  // a line feed and 28 spaces

[[noreturn]] void index_error(u64 len, u64 index) {
  throw npu::Error("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index));
}

std::string hex(i32 v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(v));
  return buf;
}

// A row-major i32 copy of a view with `zero_point` subtracted from every element.
template <class T>
std::vector<i32> widen(const NdView<const T>& v, i32 zero_point) {
  // 8-bit codes less a zero point this far inside i32 cannot overflow: one unchecked pass.
  if constexpr (sizeof(T) == 1) {
    if (v.is_standard_layout() && zero_point > std::numeric_limits<i32>::min() + 256 &&
        zero_point < std::numeric_limits<i32>::max() - 256) {
      std::vector<i32> out(v.size());
      const T* p = v.data();
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<i32>(p[i]) - zero_point;
      return out;
    }
  }
  std::vector<i32> out;
  out.reserve(v.size());
  auto push = [&](const T& x) { out.push_back(fail_checked::sub<i32>(static_cast<i32>(x), zero_point)); };
  if (v.is_standard_layout()) {
    for (const T *p = v.data(), *e = p + v.size(); p != e; ++p) push(*p);  // memory order is row-major
  } else if (v.ndim() == 3) {
    // Three plain loops (a permuted depthwise filter): the general walk carries its index for
    // every element.
    const NdShape& d = v.shape();
    const auto& st = v.strides();
    for (u64 a = 0; a < d[0]; ++a)
      for (u64 b = 0; b < d[1]; ++b) {
        const T* p = v.data() + static_cast<std::int64_t>(a) * st[0] + static_cast<std::int64_t>(b) * st[1];
        for (u64 c = 0; c < d[2]; ++c) push(p[static_cast<std::int64_t>(c) * st[2]]);
      }
  } else {
    v.for_each(push);
  }
  return out;
}

// sums[c] = bias[c] + the sum over kernel positions q of x[koff[q] + c] · w[q · n + c], c < n: one
// position of a depthwise convolution, channels side by side (contiguous in the input and in the
// filter rows), in members for each vector level.
__attribute__((always_inline)) inline void depthwise_position_loop(const std::int16_t* x, const std::int64_t* koff,
                                                                   u64 kernel_count, const std::int16_t* w,
                                                                   const i32* bias, i32* sums, u64 n) {
  for (u64 c = 0; c < n; ++c) sums[c] = bias[c];
  for (u64 q = 0; q < kernel_count; ++q) {
    const std::int16_t* xq = x + koff[q];
    const std::int16_t* wq = w + q * n;
    for (u64 c = 0; c < n; ++c) sums[c] += i32{xq[c]} * i32{wq[c]};
  }
}
NPU_ROW_MEMBERS(void, depthwise_position_sums,
                (const std::int16_t* x, const std::int64_t* koff, u64 kernel_count, const std::int16_t* w,
                 const i32* bias, i32* sums, u64 n),
                (x, koff, kernel_count, w, bias, sums, n), depthwise_position_loop)

// sums[o] = bias + the sum over runs t of runs[t][o] · weights[tap[t]], o < n: one output row of a
// depthwise convolution from each tap's run of inputs (one input row, from the tap's column on).
// Each run holds 15 readable values past its n-th, which the vector member reads (and drops).
void depthwise_row_sums_portable(const std::int16_t* const* runs, const std::uint32_t* tap, u64 count,
                                 const std::int16_t* weights, i32 bias, i32* sums, u64 n) {
  for (u64 o = 0; o < n; ++o) sums[o] = bias;
  for (u64 t = 0; t < count; ++t) {
    const std::int16_t* x = runs[t];
    const i32 w = weights[tap[t]];
    for (u64 o = 0; o < n; ++o) sums[o] += i32{x[o]} * w;
  }
}
#if NPU_VECTOR_MEMBERS
using depthwise_rows::FloatRequant;
using depthwise_rows::ShiftRequant;
#endif
// The depthwise rows' vector members the process runs (depthwise_rows.h); null: the portable loops.
const depthwise_rows::Members* depthwise_members() {
  static const depthwise_rows::Members* const members = depthwise_rows::members();
  return members;
}

// `rows` runs of n codes, x row_step apart, widened into dst rows `pitch` apart
// (depthwise_rows::WidenRows), at the level's width.
template <class T>
void widen_rows(const T* x, std::int64_t row_step, i32 zero_point, std::int16_t* dst, u64 pitch, u64 rows, u64 n) {
  if (const depthwise_rows::Members* m = depthwise_members())
    return m->widen_rows<T>()(x, row_step, zero_point, dst, pitch, rows, n);
  for (u64 r = 0; r < rows; ++r, x += row_step, dst += pitch) depthwise_rows::widen_row(x, zero_point, dst, n);
}
// widen_rows for rows narrower than a vector into a zeroed plane whose 16 values from each row's
// start are writable (depthwise_rows::WidenNarrowRows), at the level's width.
template <class T>
void widen_narrow_rows(const T* x, std::int64_t row_step, i32 zero_point, std::int16_t* dst, u64 pitch, u64 rows,
                       u64 n, u64 readable) {
  if (const depthwise_rows::Members* m = depthwise_members())
    return m->widen_narrow_rows<T>()(x, row_step, zero_point, dst, pitch, rows, n, readable);
  widen_rows(x, row_step, zero_point, dst, pitch, rows, n);
}
// The sum of x[i] - zero_point for i < n (depthwise_rows::CodeSum), at the level's width.
template <class T>
i32 code_sum(const T* x, i32 zero_point, u64 n) {
  if (const depthwise_rows::Members* m = depthwise_members()) return m->code_sum<T>()(x, zero_point, n);
  return depthwise_rows::code_sum_plain(x, zero_point, n);
}

// The stride-two routes' split of a plane's rows by column phase (depthwise_rows::SplitPairs), at
// the level's width: one call a plane, as a call a row cost about as much as its splitting.
template <class T>
void split_pairs(const T* x, std::int64_t row_step, i32 zero_point, std::int16_t* even, std::int16_t* odd, u64 pitch,
                 u64 rows, u64 n) {
  if (const depthwise_rows::Members* m = depthwise_members())
    return m->split_pairs<T>()(x, row_step, zero_point, even, odd, pitch, rows, n);
  for (u64 r = 0; r < rows; ++r, x += row_step, even += pitch, odd += pitch)
    depthwise_rows::split_pairs_row(x, zero_point, even, odd, n);
}

void depthwise_row_sums(const std::int16_t* const* runs, const std::uint32_t* tap, u64 count,
                        const std::int16_t* weights, i32 bias, i32* sums, u64 n) {
  if (const depthwise_rows::Members* m = depthwise_members()) return m->row_sums(runs, tap, count, weights, bias, sums, n);
  depthwise_row_sums_portable(runs, tap, count, weights, bias, sums, n);
}


// For r < rows, depthwise_row_sums of the runs read from r · pitch on (taps in order, `words`
// their pairs' words) and then requantize_row of the sums into dst[r · dst_pitch + o], o < n, for
// a channel whose requantization has the one-rounding form `rs` (so that no requantization
// fails): in one pass at the vector levels (by the channel's float form where the plan proved it,
// `f` not null), through `sums` ((rows - 1) · pitch + n + 8 values) at the portable one.
template <class T>
void depthwise_row_codes(const std::int16_t* const* runs, const std::uint32_t* tap, u64 count,
                         const std::int16_t* weights, const i32* words, i32 bias, i32 multiplier, std::int8_t shift,
                         i32 offset, const DepthwisePlanePlan::RoundedShift& rs, const FloatRequantChannel* f,
                         u64 rows, u64 pitch, u64 n, T* dst, u64 dst_pitch, i32* sums) {
  if (const depthwise_rows::Members* m = depthwise_members())
    return m->codes<T>()(runs, count, words, bias, multiplier, offset, rs, f, rows, pitch, n, dst, dst_pitch);
  if (rows == 0) return;
  depthwise_row_sums(runs, tap, count, weights, bias, sums, (rows - 1) * pitch + n);
  for (u64 r = 0; r < rows; ++r) requantize_row(sums + r * pitch, multiplier, shift, offset, dst + r * dst_pitch, n);
}

// The codes of a view less `zero_point` as i16 in row-major order, where the zero point keeps
// every 8-bit difference inside i16; nothing (an empty result) otherwise or for a view of
// another rank than 4 that is not row-major. Four plain loops where the view is permuted.
template <class T>
std::vector<std::int16_t> widen_i16(const NdView<const T>& v, i32 zero_point) {
  static_assert(sizeof(T) == 1);
  std::vector<std::int16_t> out;
  if (zero_point < -32512 || zero_point > 32512) return out;
  if (v.is_standard_layout()) {
    out.resize(v.size());
    const T* p = v.data();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(i32{p[i]} - zero_point);
  } else if (v.ndim() == 4) {
    out.resize(v.size());
    const NdShape& d = v.shape();
    const auto& st = v.strides();
    std::int16_t* o = out.data();
    for (u64 a = 0; a < d[0]; ++a)
      for (u64 b = 0; b < d[1]; ++b)
        for (u64 c = 0; c < d[2]; ++c) {
          const T* p = v.data() + static_cast<std::int64_t>(a) * st[0] + static_cast<std::int64_t>(b) * st[1] +
                       static_cast<std::int64_t>(c) * st[2];
          for (u64 i = 0; i < d[3]; ++i) *o++ = static_cast<std::int16_t>(i32{p[static_cast<std::int64_t>(i) * st[3]]} - zero_point);
        }
  }
  return out;
}

// The largest |code - zero_point| of a T code.
template <class T>
std::int64_t code_bound(i32 zero_point) {
  const std::int64_t z = zero_point;
  return std::max(std::int64_t{std::numeric_limits<T>::max()} - z, z - std::int64_t{std::numeric_limits<T>::min()});
}

enum class LoopOrder { PositionsOuter, ChannelsOuter };
enum class Trace { None, Grouped, Depthwise };

// Where output channel c reads: its first input channel, its filter slice and its group.
struct ChannelSource {
  u64 input_channel = 0, filter_index = 0, group = 0;
};

// The channel sources of a grouped convolution (groups of `per_group` output channels over
// `depth` input channels each) or, where depth_multiplier is not 0, of a depthwise one.
struct ChannelMap {
  u64 per_group = 1, depth = 0, depth_multiplier = 0, filter_channels = 0;
  ChannelSource operator()(u64 c) const {
    if (depth_multiplier) return ChannelSource{c / depth_multiplier, c % filter_channels, 0};
    const u64 g = c / per_group;
    return ChannelSource{g * depth, c, g};
  }
};

// The output array's codes, either 8-bit type: the core is compiled once for both.
struct OutCodes {
  void* data;
  bool is_signed;
  void put(u64 i, i32 q) const {
    if (is_signed) static_cast<std::int8_t*>(data)[i] = npu_utils::saturating_cast<std::int8_t>(q);
    else static_cast<std::uint8_t*>(data)[i] = npu_utils::saturating_cast<std::uint8_t>(q);
  }
  // add_offset_saturated into the codes from index `at` on.
  bool put_row(u64 at, const i32* x, i32 offset, u64 n) const {
    return is_signed ? add_offset_saturated(x, offset, static_cast<std::int8_t*>(data) + at, n)
                     : add_offset_saturated(x, offset, static_cast<std::uint8_t*>(data) + at, n);
  }
};

// Requantizes one position's channel sums (bias included) and stores them from index `at` on:
// as one row where `rows` (every shift where the row form cannot fail; `scaled` then holds n
// values), otherwise channel by channel, whose failures come in channel order.
void store_channel_sums(const ExpandedRequant& t, i32 output_offset, bool rows, const i32* sums, i32* scaled, u64 n,
                        const OutCodes& out, u64 at) {
  if (rows) {
    multiply_by_quantized_multipliers(sums, t.multipliers.data(), t.left_shifts.data(), scaled, n);
    if (!out.put_row(at, scaled, output_offset, n)) throw npu::Error(npu_utils::kAddOverflow);
    return;
  }
  for (u64 c = 0; c < n; ++c)
    out.put(at + c, fail_checked::add<i32>(multiply_by_quantized_multiplier(sums[c], t.multipliers[c], t.left_shifts[c]),
                                           output_offset));
}

// Whether every shift allows the row form of the requantization.
bool row_shifts(const ExpandedRequant& t, u64 n) {
  for (u64 c = 0; c < n; ++c)
    if (t.left_shifts[c] < -31 || t.left_shifts[c] > 30) return false;
  return true;
}

// One convolution, ready for the core: widened operands, sizes and the kernel's policies.
struct Conv {
  std::vector<i32> input;   // [N, S1.., Sd, C] row-major, input zero point subtracted
  // The same values as i16 instead, where a kernel made them so (input then stays empty until
  // a path needs it).
  std::vector<std::int16_t> input16;
  NdShape input_shape;
  std::vector<i32> filter;  // [F, K1.., Kd, D] row-major, no zero point yet
  std::vector<u64> kernel, strides, dilations, out_spatial;
  u64 depth = 0, out_channels = 0, groups = 1;
  const NdView<const std::int32_t>* bias = nullptr;
  // The largest |code - input zero point| the input's type allows; 0 where not known.
  std::int64_t input_bound = 0;
  ExpandedRequant tables;
  i32 output_offset = 0;
  ChannelMap source;
  LoopOrder order = LoopOrder::PositionsOuter;
  bool products_first = true;  // all products of an element before its sum (its failure order)
  const char* overflow_text = "";
  Trace trace = Trace::None;
  u64 slice_index = 0;
};

// Walks the output elements and stores each clamped result into `out` ([N, O1.., Od, CO]).
void run_core(Conv& cv, const OutCodes& out) {
  const ChannelMap& source = cv.source;
  const std::size_t d = cv.kernel.size();
  const npu_utils::NdStrides in_strides = npu_utils::nd_row_major_strides(cv.input_shape);
  u64 kernel_count = 1;
  for (u64 k : cv.kernel) kernel_count *= k;
  const u64 window = kernel_count * cv.depth;
  // Input offset of every kernel position (row-major), relative to the window origin.
  std::vector<std::int64_t> koff(kernel_count, 0);
  {
    std::vector<u64> q(d, 0);
    for (u64 i = 0; i < kernel_count; ++i) {
      std::int64_t off = 0;
      for (std::size_t a = 0; a < d; ++a) off += static_cast<std::int64_t>(q[a] * cv.dilations[a]) * in_strides[a + 1];
      koff[i] = off;
      for (std::size_t a = d; a-- > 0;) {
        if (++q[a] < cv.kernel[a]) break;
        q[a] = 0;
      }
    }
  }
  u64 positions = 1;
  for (u64 o : cv.out_spatial) positions *= o;
  const u64 n_count = cv.input_shape[0];
  const u64 bias_len = cv.bias->size();
  const bool tracing = cv.trace != Trace::None && npu_utils::log::enabled(npu_utils::log::Level::Debug, kTarget);
  std::vector<i32> xs(window), ws(window), prods(window);
  std::vector<u64> p(d, 0);
  // Channels past the last whole group (out_channels not a multiple of groups) are never
  // visited and keep 0, as on the device.
  const u64 per_group = cv.groups ? cv.out_channels / cv.groups : 0;
  const u64 visited = per_group * cv.groups;

  // Where the operands' magnitudes prove that no partial sum can leave 32 bits (window x
  // max|x| x max|w - wz| + max|bias| < 2^31), the plain sum equals the checked one step for
  // step, so the per-step checks are dropped. The filter slices are then kept with their
  // channel's zero point already subtracted. Anything the proof does not cover (short tables,
  // traces) takes the checked path below, which also reports its failures.
  // Both operands fit 16 bits there, so the sums run as 16-bit products into 32 bits (the
  // pattern the vectoriser turns into multiply-add pairs).
  std::vector<std::int16_t> safe_filter, safe_input;
  const bool safe = [&] {
    if (tracing || window == 0 || n_count * positions == 0 || cv.out_channels == 0) return false;
    if (cv.tables.weight_zero_points.size() < cv.out_channels || cv.tables.multipliers.size() < cv.out_channels ||
        cv.tables.left_shifts.size() < cv.out_channels || bias_len < cv.out_channels)
      return false;
    std::int64_t max_w = 0, max_b = 0;
    safe_filter.assign(visited * window, 0);
    const std::int64_t bias_stride = cv.bias->ndim() ? cv.bias->strides()[0] : 1;
    for (u64 c = 0; c < visited; ++c) {
      const i32* w = cv.filter.data() + source(c).filter_index * window;
      const std::int64_t wz = cv.tables.weight_zero_points[c];
      std::int16_t* sf = safe_filter.data() + c * window;
      if (wz >= -32512 && wz <= 32512) {
        // Filter codes are 8-bit: every difference fits 16 bits, and the pass vectorises in 32.
        const i32 z = static_cast<i32>(wz);
        i32 m = 0;
        for (u64 k = 0; k < window; ++k) {
          const i32 v = w[k] - z;
          sf[k] = static_cast<std::int16_t>(v);
          m = std::max(m, v < 0 ? -v : v);
        }
        max_w = std::max<std::int64_t>(max_w, m);
      } else {
        for (u64 k = 0; k < window; ++k) {
          const std::int64_t v = std::int64_t{w[k]} - wz;
          if (v < -32767 || v > 32767) return false;
          sf[k] = static_cast<std::int16_t>(v);
          max_w = std::max<std::int64_t>(max_w, v < 0 ? -v : v);
        }
      }
      const std::int64_t b = cv.bias->data()[static_cast<std::int64_t>(c) * bias_stride];
      max_b = std::max<std::int64_t>(max_b, b < 0 ? -b : b);
    }
    auto proven = [&](std::int64_t max_x) {
      return max_x <= 32767 && sums_fit_i32(window, static_cast<u64>(max_x), static_cast<u64>(max_w), static_cast<u64>(max_b));
    };
    // The input type's bound proves most convolutions without reading the input; the values'
    // own bound, from their smallest and largest (a 32-bit minimum and maximum vectorise, a
    // 64-bit magnitude per element did not), proves the rest it can.
    if (!(cv.input_bound > 0 && proven(cv.input_bound))) {
      i32 lo = 0, hi = 0;
      if (cv.input.empty()) {
        for (std::int16_t v : cv.input16) {
          lo = std::min<i32>(lo, v);
          hi = std::max<i32>(hi, v);
        }
      } else {
        for (i32 v : cv.input) {
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
      }
      if (!proven(std::max<std::int64_t>(-std::int64_t{lo}, hi))) return false;
    }
    if (cv.input.empty()) safe_input = std::move(cv.input16);
    else safe_input.assign(cv.input.begin(), cv.input.end());
    return true;
  }();
  // Only the channel-side-by-side path below reads the i16 values alone.
  if (cv.input.empty() && !(safe && cv.depth == 1 && cv.order == LoopOrder::PositionsOuter)) {
    const std::vector<std::int16_t>& v = safe ? safe_input : cv.input16;
    cv.input.assign(v.begin(), v.end());
  }

  auto element = [&](u64 n, u64 position, std::int64_t base, u64 c) {
    const ChannelSource src = source(c);
    if (c >= cv.tables.weight_zero_points.size()) index_error(cv.tables.weight_zero_points.size(), c);
    const i32 wz = cv.tables.weight_zero_points[c];
    // A window of no channels (depth 0) reads nothing of an input that holds nothing: no address
    // is formed in it (its data may be null).
    const i32* x = window == 0 ? nullptr : cv.input.data() + base + static_cast<std::int64_t>(src.input_channel);
    const i32* w = cv.filter.data() + src.filter_index * window;
    if (c >= bias_len) index_error(bias_len, c);
    const i32 bias = cv.bias->data()[static_cast<std::int64_t>(c) * (cv.bias->ndim() ? cv.bias->strides()[0] : 1)];
    i32 acc = bias;
    if (safe) {
      const std::int16_t* ws_c = safe_filter.data() + c * window;
      const std::int16_t* x16 = safe_input.data() + base + static_cast<std::int64_t>(src.input_channel);
      i32 sum = 0;
      for (u64 q = 0; q < kernel_count; ++q) {
        const std::int16_t* xq = x16 + koff[q];
        const std::int16_t* wq = ws_c + q * cv.depth;
        for (u64 ch = 0; ch < cv.depth; ++ch) sum += i32{xq[ch]} * i32{wq[ch]};
      }
      acc += sum;
      const i32 q = fail_checked::add<i32>(
          multiply_by_quantized_multiplier(acc, cv.tables.multipliers[c], cv.tables.left_shifts[c]), cv.output_offset);
      out.put((n * positions + position) * cv.out_channels + c, q);
      return;
    }
    auto overflow = [&] { throw npu::Error(std::string(cv.overflow_text) + std::to_string(bias)); };
    // The fast pass forms the sum and only notes whether any step overflowed; an element that
    // overflows anywhere is formed again step by step, so that its failure is the one its
    // kernel meets first.
    bool failed = tracing;
    if (!failed && window != 0) {
      bool bad = false;
      for (u64 q = 0, k = 0; q < kernel_count; ++q) {
        const i32* xq = x + koff[q];
        for (u64 ch = 0; ch < cv.depth; ++ch, ++k) {
          i32 wv, prod;
          bad |= npu_utils::overflowing_sub<i32>(w[k], wz, &wv);
          bad |= npu_utils::overflowing_mul<i32>(wv, xq[ch], &prod);
          bad |= npu_utils::overflowing_add<i32>(acc, prod, &acc);
        }
      }
      if (bad) {
        failed = true;
        acc = bias;
      }
    }
    // Step by step (and traced where asked): out of line and compiled for size, off the walk's way.
    auto step_by_step = [&]() __attribute__((cold, noinline)) {
      if (cv.products_first) {
        for (u64 q = 0, k = 0; q < kernel_count; ++q)
          for (u64 ch = 0; ch < cv.depth; ++ch, ++k) {
            xs[k] = x[koff[q] + static_cast<std::int64_t>(ch)];
            ws[k] = fail_checked::sub<i32>(w[k], wz);
          }
        if (tracing) {
          const u64 oh = p[0], ow = p[1], h0 = oh * cv.strides[0], w0 = ow * cv.strides[1];
          const u64 dkh = (cv.kernel[0] - 1) * cv.dilations[0] + 1, dkw = (cv.kernel[1] - 1) * cv.dilations[1] + 1;
          std::string m = "\nslice:  NxHP[" + std::to_string(cv.slice_index) + "],";
          if (cv.trace == Trace::Grouped)
            m += "\ncommon: G[" + std::to_string(src.group) + "], |C|=" + std::to_string(cv.depth) + ",";
          m += "\ninput:  H[" + std::to_string(oh) + ".._+" + std::to_string(dkh) + "]W[" + std::to_string(ow) + ".._+" +
               std::to_string(dkw) + "],\noutput: H[" + std::to_string(h0) + "]W[" + std::to_string(w0) + "]C[" +
               std::to_string(c) + "],\ninput_slice X weight_slice: " +
               npu_utils::paired_hex_listing(std::span<const i32>(xs), std::span<const i32>(ws), "") + ",\nbias: " + hex(bias) +
               "," + std::string(kTraceTail);
          auto span = npu_utils::log::make_span(npu_utils::log::Level::Debug, kTarget, "conv_calc");
          auto entered = span.enter();
          npu_utils::log::emit(npu_utils::log::Level::Debug, kTarget, std::move(m));
        }
        for (u64 k = 0; k < window; ++k) prods[k] = fail_checked::mul<i32>(xs[k], ws[k]);
        for (u64 k = 0; k < window; ++k) {
          const auto sum = npu_utils::try_add<i32>(acc, prods[k]);
          if (!sum) overflow();
          acc = *sum;
        }
      } else {
        for (u64 q = 0, k = 0; q < kernel_count; ++q)
          for (u64 ch = 0; ch < cv.depth; ++ch, ++k) {
            const i32 prod = fail_checked::mul<i32>(fail_checked::sub<i32>(w[k], wz), x[koff[q] + static_cast<std::int64_t>(ch)]);
            const auto sum = npu_utils::try_add<i32>(acc, prod);
            if (!sum) overflow();
            acc = *sum;
          }
      }
    };
    if (failed) step_by_step();
    if (c >= cv.tables.multipliers.size()) index_error(cv.tables.multipliers.size(), c);
    if (c >= cv.tables.left_shifts.size()) index_error(cv.tables.left_shifts.size(), c);
    const i32 q = fail_checked::add<i32>(
        multiply_by_quantized_multiplier(acc, cv.tables.multipliers[c], cv.tables.left_shifts[c]), cv.output_offset);
    if (tracing) [&]() __attribute__((cold, noinline)) {
      auto span = npu_utils::log::make_span(npu_utils::log::Level::Debug, kTarget, "conv_calc");
      auto entered = span.enter();
      npu_utils::log::emit(npu_utils::log::Level::Debug, kTarget,
                           "\nacc: " + std::to_string(acc) + ",\nquantized: " + std::to_string(q) + " (multiplier(" +
                               std::to_string(cv.tables.multipliers[c]) + "), left_shift(" +
                               std::to_string(cv.tables.left_shifts[c]) + "), output_offset(" +
                               std::to_string(cv.output_offset) + "))," + std::string(kTraceTail));
    }();
    out.put((n * positions + position) * cv.out_channels + c, q);
  };

  // The window origin of output position p in batch n.
  auto origin = [&](u64 n) {
    std::int64_t base = static_cast<std::int64_t>(n) * in_strides[0];
    for (std::size_t a = 0; a < d; ++a) base += static_cast<std::int64_t>(p[a] * cv.strides[a]) * in_strides[a + 1];
    return base;
  };
  auto next_position = [&] {
    for (std::size_t a = d; a-- > 0;) {
      if (++p[a] < cv.out_spatial[a]) return;
      p[a] = 0;
    }
  };
  // One input channel per output channel (depthwise, or groups of depth 1) on the proven-safe
  // path: the sums of one position are formed for all channels at once, kernel position by kernel
  // position, so the inner loop runs over neighbouring channels (contiguous in the input) instead
  // of gathering a window per channel. Integer sums without overflow do not depend on their
  // order, and the channels are requantized and stored in the same order as element() does.
  if (safe && cv.depth == 1 && cv.order == LoopOrder::PositionsOuter) {
    std::vector<std::int16_t> wt(kernel_count * visited);
    std::vector<std::int64_t> in_channel(visited);
    std::vector<i32> biases(visited), sums(visited);
    bool contiguous = true;
    const std::int64_t bias_stride = cv.bias->ndim() ? cv.bias->strides()[0] : 1;
    for (u64 c = 0; c < visited; ++c) {
      for (u64 q = 0; q < kernel_count; ++q) wt[q * visited + c] = safe_filter[c * window + q];
      in_channel[c] = static_cast<std::int64_t>(source(c).input_channel);
      contiguous = contiguous && in_channel[c] == static_cast<std::int64_t>(c);
      biases[c] = cv.bias->data()[static_cast<std::int64_t>(c) * bias_stride];
    }
    // With every shift where the row form of the requantization cannot fail, a position's
    // channels are requantized as one row; otherwise element by element, whose failures come in
    // element order.
    const bool rows = contiguous && row_shifts(cv.tables, visited);
    if (rows) {
      std::vector<i32> scaled(visited);
      for (u64 n = 0; n < n_count; ++n) {
        std::fill(p.begin(), p.end(), 0);
        for (u64 pos = 0; pos < positions; ++pos, next_position()) {
          depthwise_position_sums(safe_input.data() + origin(n), koff.data(), kernel_count, wt.data(), biases.data(),
                                  sums.data(), visited);
          store_channel_sums(cv.tables, cv.output_offset, true, sums.data(), scaled.data(), visited, out,
                             (n * positions + pos) * cv.out_channels);
        }
      }
      return;
    }
    for (u64 n = 0; n < n_count; ++n) {
      std::fill(p.begin(), p.end(), 0);
      for (u64 pos = 0; pos < positions; ++pos, next_position()) {
        const std::int64_t base = origin(n);
        i32* s = sums.data();
        std::fill(sums.begin(), sums.end(), 0);
        for (u64 q = 0; q < kernel_count; ++q) {
          const std::int16_t* xq = safe_input.data() + base + koff[q];
          const std::int16_t* wq = wt.data() + q * visited;
          if (contiguous) {
            for (u64 c = 0; c < visited; ++c) s[c] += i32{xq[c]} * i32{wq[c]};
          } else {
            for (u64 c = 0; c < visited; ++c) s[c] += i32{xq[in_channel[c]]} * i32{wq[c]};
          }
        }
        for (u64 c = 0; c < visited; ++c) s[c] += biases[c];
        store_channel_sums(cv.tables, cv.output_offset, false, s, nullptr, visited, out,
                           (n * positions + pos) * cv.out_channels);
      }
    }
    return;
  }
  for (u64 n = 0; n < n_count; ++n) {
    if (cv.order == LoopOrder::PositionsOuter) {
      std::fill(p.begin(), p.end(), 0);
      for (u64 pos = 0; pos < positions; ++pos, next_position()) {
        const std::int64_t base = origin(n);
        for (u64 c = 0; c < visited; ++c) element(n, pos, base, c);
      }
    } else {
      for (u64 g = 0; g < cv.groups; ++g)
        for (u64 c = g * per_group; c < (g + 1) * per_group; ++c) {
          std::fill(p.begin(), p.end(), 0);
          for (u64 pos = 0; pos < positions; ++pos, next_position()) element(n, pos, origin(n), c);
        }
    }
  }
}

// The view with a leading axis of extent 1.
template <class T>
NdView<const T> with_batch_axis(const NdView<const T>& v) {
  NdView<const T> out = v;
  out.insert_broadcast_axis(0, 1);
  return out;
}

template <class T>
NdArray<T> first_batch_entry(NdArray<T>&& out) {
  NdShape shape(out.shape().begin() + 1, out.shape().end());
  std::vector<T> v = npu_utils::array_into_vec(std::move(out));
  v.resize(npu_utils::nd_volume(shape));
  return NdArray<T>::from_vec(std::move(shape), std::move(v));
}

enum class RankForm { Dynamic, Slice, Batched };

template <class T>
NdArray<T> grouped_conv2d_impl(RankForm form, const ConvRequantParams& params, const NdView<const T>& input,
                               const NdView<const T>& filter, const NdView<const std::int32_t>& bias, u64 sh, u64 sw,
                               u64 dh, u64 dw, u64 groups) {
  if (form == RankForm::Dynamic && input.ndim() != 3 && input.ndim() != 4)
    throw npu::Error("the number of dimensions should be 3 or 4.");
  if (form == RankForm::Slice && input.ndim() != 3) throw npu::Panic("assertion failed: a slice has three axes");
  if (form == RankForm::Batched && input.ndim() != 4) throw npu::Panic("assertion failed: an input of four axes");
  if (filter.ndim() != 4) throw npu::Panic("assertion failed: a filter of four axes");
  const bool batched = input.ndim() == 4;
  const NdView<const T> in = batched ? input : with_batch_axis(input);
  const u64 depth = filter.shape()[3], c_in = in.shape()[3], c_out = filter.shape()[0];
  if (fail_checked::mul<u64>(depth, groups) != c_in)
    throw npu::Error("filter depth(" + std::to_string(depth) + ") should be equal to input group depth(" +
                     std::to_string(c_in) + " / " + std::to_string(groups) + ")");
  // No group at all has no channels per group (only reachable with an input of no channels).
  if (groups == 0) throw npu::Error(npu_utils::kDivByZero);
  Conv cv;
  cv.tables = expand_requant(params, c_out);
  const u64 kh = filter.shape()[1], kw = filter.shape()[2];
  const u64 oh = conv_output_size(in.shape()[1], kh, sh, dh).first, ow = conv_output_size(in.shape()[2], kw, sw, dw).first;
  cv.input = widen(in, params.input_zero_point);
  cv.input_shape = in.shape();
  cv.input_bound = code_bound<T>(params.input_zero_point);
  cv.filter = widen(filter, 0);
  cv.kernel = {kh, kw};
  cv.strides = {sh, sw};
  cv.dilations = {dh, dw};
  cv.out_spatial = {oh, ow};
  cv.depth = depth;
  cv.out_channels = c_out;
  cv.groups = groups;
  cv.bias = &bias;
  cv.output_offset = params.output_offset;
  cv.overflow_text = "overflow occurred during accumulation, bias: ";
  cv.trace = Trace::Grouped;
  cv.slice_index = params.slice_index;
  NdArray<T> out(npu_utils::NdShape{in.shape()[0], oh, ow, c_out}, T{});
  if (out.size() > 0 && (dh == 0 || dw == 0)) throw npu::Error("assertion failed: step != 0");
  // Only channels of whole groups are visited, so per_group is not 0 where this is called.
  cv.source = ChannelMap{c_out / groups, depth};
  run_core(cv, OutCodes{out.view().data(), std::is_signed_v<T>});
  return batched ? std::move(out) : first_batch_entry(std::move(out));
}

template <class T>
NdArray<T> depthwise_impl(bool slice, const ConvRequantParams& params, const NdView<const T>& input,
                          const NdView<const T>& filter, const NdView<const std::int32_t>& bias, u64 sh, u64 sw, u64 dh,
                          u64 dw, u64 depth_multiplier) {
  if (slice) {
    // A height partition arrives as [H, W, C]; a batched view of it as [1, H, W, C].
    if (input.ndim() != 3 && input.ndim() != 4) throw npu::Panic("assertion failed: a slice input of three axes");
    // Only batch entry 0 is returned; further entries are computed (their failures stand) and dropped.
  } else if (input.ndim() != 3 && input.ndim() != 4) {
    throw npu::Error("the number of dimensions should be 3 or 4.");
  }
  if (filter.ndim() != 3) throw npu::Panic("assertion failed: a depthwise filter of three axes");
  const bool batched = input.ndim() == 4 && !slice;
  const NdView<const T> in = input.ndim() == 4 ? input : with_batch_axis(input);
  const u64 cf = filter.shape()[2];
  Conv cv;
  cv.tables = expand_requant(params, cf);
  const u64 kh = filter.shape()[0], kw = filter.shape()[1];
  const u64 oh = conv_output_size(in.shape()[1], kh, sh, dh).first, ow = conv_output_size(in.shape()[2], kw, sw, dw).first;
  const u64 c_out = fail_checked::mul<u64>(in.shape()[3], depth_multiplier);
  cv.input16 = widen_i16(in, params.input_zero_point);
  if (cv.input16.size() != in.size()) cv.input = widen(in, params.input_zero_point);
  cv.input_shape = in.shape();
  cv.input_bound = code_bound<T>(params.input_zero_point);
  cv.filter = widen(filter.permuted({2, 0, 1}), 0);  // [CF, KH, KW]: one slice per filter channel
  cv.kernel = {kh, kw};
  cv.strides = {sh, sw};
  cv.dilations = {dh, dw};
  cv.out_spatial = {oh, ow};
  cv.depth = 1;
  cv.out_channels = c_out;
  cv.bias = &bias;
  cv.output_offset = params.output_offset;
  cv.overflow_text = "an integer overflow occurred during the calculation of the dot product, bias: ";
  cv.trace = Trace::Depthwise;
  cv.slice_index = params.slice_index;
  NdArray<T> out(npu_utils::NdShape{in.shape()[0], oh, ow, c_out}, T{});
  if (out.size() > 0 && (dh == 0 || dw == 0)) throw npu::Error("assertion failed: step != 0");
  if (out.size() > 0 && cf == 0) index_error(0, 0);
  cv.source = ChannelMap{1, 0, depth_multiplier, cf};
  run_core(cv, OutCodes{out.view().data(), std::is_signed_v<T>});
  return batched ? std::move(out) : first_batch_entry(std::move(out));
}

// The sums of a uniform whole-plane filter are the plane's code differences times one value:
// no filter is formed and each channel's plane is read where it lies. Integer sums proven to stay
// inside 32 bits do not depend on their order, so they equal the depthwise core's.
template <class T>
std::optional<NdArray<T>> uniform_plane_impl(const ConvRequantParams& params, const NdView<const T>& input,
                                             i32 tap) {
  if (input.ndim() != 4 || input.size() == 0 || npu_utils::log::enabled(npu_utils::log::Level::Debug, kTarget))
    return std::nullopt;
  const NdShape& d = input.shape();
  const u64 window = d[1] * d[2], c_count = d[3];
  const std::int64_t max_w = tap < 0 ? -std::int64_t{tap} : tap;
  const std::int64_t max_x = code_bound<T>(params.input_zero_point);
  if (max_x > 32767 || !sums_fit_i32(window, static_cast<u64>(max_x), static_cast<u64>(max_w), 0)) return std::nullopt;
  const ExpandedRequant tables = expand_requant(params, c_count);
  const bool rows = row_shifts(tables, c_count);
  NdArray<T> out(NdShape{d[0], 1, 1, c_count}, T{});
  const OutCodes codes{out.view().data(), std::is_signed_v<T>};
  const auto& st = input.strides();
  const i32 zp = params.input_zero_point;
  std::vector<i32> sums(c_count), scaled(c_count);
  for (u64 n = 0; n < d[0]; ++n) {
    const T* batch = input.data() + static_cast<std::int64_t>(n) * st[0];
    std::fill(sums.begin(), sums.end(), 0);
    if (st[3] == 1) {
      // Channels side by side: position by position over a row of channels.
      for (u64 h = 0; h < d[1]; ++h)
        for (u64 w = 0; w < d[2]; ++w) {
          const T* x = batch + static_cast<std::int64_t>(h) * st[1] + static_cast<std::int64_t>(w) * st[2];
          for (u64 c = 0; c < c_count; ++c) sums[c] += i32{x[c]} - zp;
        }
    } else {
      for (u64 c = 0; c < c_count; ++c) {
        const T* plane = batch + static_cast<std::int64_t>(c) * st[3];
        i32 sum = 0;
        if (st[2] == 1 && st[1] == static_cast<std::int64_t>(d[2])) {
          sum = code_sum(plane, zp, window);  // the plane's rows end to end
        } else {
          for (u64 h = 0; h < d[1]; ++h) {
            const T* x = plane + static_cast<std::int64_t>(h) * st[1];
            if (st[2] == 1)
              sum += code_sum(x, zp, d[2]);
            else
              for (u64 w = 0; w < d[2]; ++w) sum += i32{x[static_cast<std::int64_t>(w) * st[2]]} - zp;
          }
        }
        sums[c] = sum;
      }
    }
    for (u64 c = 0; c < c_count; ++c) sums[c] *= tap;
    store_channel_sums(tables, params.output_offset, rows, sums.data(), scaled.data(), c_count, codes, n * c_count);
  }
  return out;
}

// Rows of n values `pitch` apart moved side by side, in place (depthwise_rows::CloseRows), at the
// level's width.
void close_rows(i32* v, u64 rows, u64 pitch, u64 n) {
  if (const depthwise_rows::Members* m = depthwise_members()) return m->close_rows(v, rows, pitch, n);
  depthwise_rows::close_rows_plain(v, rows, pitch, n);
}

// Rows of n codes `pitch` apart (16 readable past the last row's n-th) into rows side by side at
// dst, which has `room` writable codes: rows of up to 8 or 16 codes by one move of that many each,
// the codes past a row written again by the next row, and the rows whose move would pass room by
// their n codes alone.
template <u64 kMove, class T>
u64 pack_code_rows_by(const T* src, u64 pitch, T* dst, u64 n, u64 rows, u64 room) {
  const u64 whole = room < kMove ? 0 : std::min(rows, (room - kMove) / n + 1);
  for (u64 r = 0; r < whole; ++r) std::memcpy(dst + r * n, src + r * pitch, kMove);
  return whole;
}
template <class T>
void pack_code_rows(const T* src, u64 pitch, T* dst, u64 n, u64 rows, u64 room) {
  static_assert(sizeof(T) == 1);
  u64 r = 0;
  if (n <= 8) r = pack_code_rows_by<8>(src, pitch, dst, n, rows, room);
  else if (n <= 16) r = pack_code_rows_by<16>(src, pitch, dst, n, rows, room);
  for (; r < rows; ++r) std::memcpy(dst + r * n, src + r * pitch, n);
}

// What the plane route of the depthwise convolution keeps from call to call on its thread.
struct PlaneScratch {
  std::vector<std::int16_t> plane;
  std::vector<i32> biases, sums;
  std::vector<const std::int16_t*> runs, chunk_runs;
  std::vector<std::uint32_t> run_tap;
  std::vector<std::uint8_t> codes;
  std::size_t bytes() const {
    return plane.capacity() * 2 + (biases.capacity() + sums.capacity() + run_tap.capacity()) * 4 +
           (runs.capacity() + chunk_runs.capacity()) * sizeof(void*) + codes.capacity();
  }
};

// The float form of each channel of the rounded form where it is proven: a channel's sums are its
// bias plus its weights (less their zero point) times the input codes less theirs, the padding's
// differences 0, so they reach the bias plus dot_range's reach over the codes' differences. The
// lanes form the sums with their bias, so the form is proven for those sums with a bias of 0: its
// split between the two offsets lies at 0 (FloatRequant).
template <class T>
void float_forms(DepthwisePlanePlan& plan, const std::vector<std::int16_t>& weights, const std::vector<i32>& biases,
                 const ExpandedRequant& tables, u64 taps) {
  const u64 c_count = biases.size();
  plan.floats.assign(c_count, {});
  plan.float_proven.assign(c_count, 0);
  constexpr i32 lowest = std::numeric_limits<T>::min(), highest = std::numeric_limits<T>::max();
  const i32 zx = plan.params.input_zero_point;
  const i32 d_lo = std::min(lowest - zx, 0), d_hi = std::max(highest - zx, 0);
  std::vector<i32> w(taps);
  for (u64 c = 0; c < c_count; ++c) {
    if (!plan.rounded[c].ok) continue;
    std::copy(weights.begin() + static_cast<std::ptrdiff_t>(c * taps),
              weights.begin() + static_cast<std::ptrdiff_t>((c + 1) * taps), w.begin());
    const auto [lo, hi] = dot_range(w.data(), taps, d_lo, d_hi);
    FloatRequantChannel& f = plan.floats[c];
    const i32 offset = plan.params.output_offset;
    plan.float_proven[c] = float_requant_channel(tables.multipliers[c], tables.left_shifts[c], offset, 0, lowest, highest,
                                                 lo + biases[c], hi + biases[c], f) &&
                           (f.one_offset || f.split == 0);
  }
}
// The lane route's float tables, for the halves of blocks (8 lanes, requantized together) whose
// channels all have the float form.
void lane_float_forms(DepthwisePlanePlan& plan, u64 c_count) {
  const u64 halves = c_count / 16 * 2;
  plan.lane_float.assign(halves, 0);
  plan.lane_one_offset.assign(halves, 1);
  for (const auto v : {&plan.lane_scales, &plan.lane_offsets, &plan.lane_offsets_below}) v->assign(halves * 8, 0.0f);
  // Lane l of half h of block b holds channel 16b + 4h + l + (l < 4 ? 0 : 4).
  const auto channel = [](u64 half, u64 l) { return 16 * (half / 2) + 4 * (half % 2) + l + (l < 4 ? 0 : 4); };
  for (u64 hb = 0; hb < halves; ++hb) {
    bool all = true;
    for (u64 l = 0; l < 8; ++l) all = all && plan.float_proven[channel(hb, l)];
    if (!all) continue;
    plan.lane_float[hb] = 1;
    for (u64 l = 0; l < 8; ++l) {
      const FloatRequantChannel& f = plan.floats[channel(hb, l)];
      plan.lane_scales[hb * 8 + l] = f.scale;
      plan.lane_offsets[hb * 8 + l] = f.offset;
      // A lane of one offset picks it on either side.
      plan.lane_offsets_below[hb * 8 + l] = f.one_offset ? f.offset : f.offset_below;
      if (!f.one_offset) plan.lane_one_offset[hb] = 0;
    }
  }
}

// What depthwise_conv2d_quantized_planes prepares from the filter, the bias and the record alone:
// nothing (not ok) where the row path would not take them.
template <class T>
DepthwisePlanePlan make_depthwise_plan(const ConvRequantParams& params, const NdView<const T>& filter,
                                       const NdView<const i32>& bias) {
  DepthwisePlanePlan plan;
  plan.params = params;
  if (filter.ndim() != 3 || bias.ndim() != 1) return plan;
  constexpr u64 kLimit = u64{1} << 31;
  const u64 kh = filter.shape()[0], kw = filter.shape()[1], c_count = filter.shape()[2];
  for (u64 v : {kh, kw, c_count})
    if (v == 0 || v >= kLimit) return plan;
  if (bias.size() < c_count) return plan;
  // The tables as the convolution expands them, where that cannot fail.
  const bool whole = params.multipliers.size() == c_count;
  if (whole ? params.left_shifts.size() < c_count || params.weight_zero_points.size() < c_count
            : params.multipliers.empty() || params.left_shifts.empty() || params.weight_zero_points.empty())
    return plan;
  ExpandedRequant tables = expand_requant(params, c_count);
  for (u64 c = 0; c < c_count; ++c)
    if (tables.left_shifts[c] < -31 || tables.left_shifts[c] > 30) return plan;
  // The filter less each channel's zero point, and the convolution's proof that no sum leaves
  // 32 bits (by the input type's bound): sums in any order are then its sums.
  const u64 taps = kh * kw;
  std::vector<std::int16_t> weights(fail_checked::mul<u64>(c_count, taps));
  std::vector<i32> biases(c_count);
  const auto& fs = filter.strides();
  const bool runs_of_taps = fs[1] == 1 && fs[0] == static_cast<std::int64_t>(kw);
  // The largest |w - zero point| the codes allow bounds the weights; their own largest is found
  // only where that bound does not prove the sums.
  std::int64_t max_w = 0, max_b = 0;
  for (u64 c = 0; c < c_count; ++c) {
    const std::int64_t wz = tables.weight_zero_points[c];
    if (wz < -32512 || wz > 32512) return plan;
    max_w = std::max(max_w, code_bound<T>(static_cast<i32>(wz)));
    const std::int64_t b = bias.data()[static_cast<std::int64_t>(c) * bias.strides()[0]];
    biases[c] = static_cast<i32>(b);
    max_b = std::max<std::int64_t>(max_b, b < 0 ? -b : b);
  }
  const std::int64_t max_x = code_bound<T>(params.input_zero_point);
  auto proven = [&] {
    return max_x <= 32767 && sums_fit_i32(taps, static_cast<u64>(max_x), static_cast<u64>(max_w), static_cast<u64>(max_b));
  };
  const bool bound_proves = proven();
  if (!bound_proves) max_w = 0;
  for (u64 c = 0; c < c_count; ++c) {
    // 8-bit codes less a zero point within ±32512 fit 16 bits.
    const i32 wz = tables.weight_zero_points[c];
    const T* fc = filter.data() + static_cast<std::int64_t>(c) * fs[2];
    std::int16_t* wc = weights.data() + c * taps;
    if (runs_of_taps) {
      widen_rows(fc, 0, wz, wc, 0, 1, taps);
    } else {
      for (u64 ky = 0; ky < kh; ++ky)
        for (u64 kx = 0; kx < kw; ++kx)
          wc[ky * kw + kx] = static_cast<std::int16_t>(
              i32{fc[static_cast<std::int64_t>(ky) * fs[0] + static_cast<std::int64_t>(kx) * fs[1]]} - wz);
    }
    if (!bound_proves)
      for (u64 k = 0; k < taps; ++k) max_w = std::max<std::int64_t>(max_w, wc[k] < 0 ? -wc[k] : wc[k]);
  }
  if (!bound_proves && !proven()) return plan;
  const u64 pairs = (taps + 1) / 2;
  plan.pair_words.resize(c_count * pairs);
  plan.rounded.resize(c_count);
  for (u64 c = 0; c < c_count; ++c) {
    const std::int16_t* wc = weights.data() + c * taps;
    for (u64 q = 0; q < pairs; ++q) {
      plan.pair_words[c * pairs + q] = depthwise_rows::pair_word(wc[2 * q], 2 * q + 1 < taps ? wc[2 * q + 1] : std::int16_t{0});
    }
#if defined(__x86_64__)
    if (lanes::RightShiftConstants k; lanes::right_shift_constants(tables.multipliers[c], tables.left_shifts[c],
                                                                   params.output_offset, k))
      plan.rounded[c] = {k.up, k.down, k.count, true};
#endif
  }
  float_forms<T>(plan, weights, biases, tables, taps);
  if (c_count % 16 == 0 && std::all_of(plan.rounded.begin(), plan.rounded.end(), [](const auto& r) { return r.ok; })) {
    // Lane l of half h of block b holds channel 16b + 4h + l + (l < 4 ? 0 : 4).
    const u64 blocks = c_count / 16, row_pairs = (kh + 1) / 2 * kw;
    plan.lane_words.resize(blocks * row_pairs * 16);
    for (const auto v : {&plan.lane_biases, &plan.lane_multipliers, &plan.lane_counts}) v->resize(blocks * 16);
    plan.lane_up.resize(blocks * 16);
    plan.lane_down.resize(blocks * 16);
    for (u64 b = 0; b < blocks; ++b)
      for (u64 h = 0; h < 2; ++h)
        for (u64 l = 0; l < 8; ++l) {
          const u64 c = 16 * b + 4 * h + l + (l < 4 ? 0 : 4), at = (b * 2 + h) * 8 + l;
          for (u64 r = 0; r < (kh + 1) / 2; ++r)
            for (u64 kx = 0; kx < kw; ++kx) {
              const std::int16_t* const wc = weights.data() + c * taps + 2 * r * kw + kx;
              plan.lane_words[((b * row_pairs + r * kw + kx) * 2 + h) * 8 + l] =
                  depthwise_rows::pair_word(wc[0], 2 * r + 1 < kh ? wc[kw] : std::int16_t{0});
            }
          plan.lane_biases[at] = biases[c];
          plan.lane_multipliers[at] = tables.multipliers[c];
          plan.lane_counts[at] = plan.rounded[c].count;
          plan.lane_up[at] = plan.rounded[c].up;
          plan.lane_down[at] = plan.rounded[c].down;
        }
    lane_float_forms(plan, c_count);
  }
  plan.ok = true;
  plan.kh = kh, plan.kw = kw, plan.channels = c_count;
  plan.weights = std::move(weights);
  plan.biases = std::move(biases);
  plan.multipliers = std::move(tables.multipliers);
  plan.left_shifts = std::move(tables.left_shifts);
  return plan;
}

// Channel c's float form where the plan proved it, else null.
inline const FloatRequantChannel* float_form(const DepthwisePlanePlan& plan, u64 c) {
  return c < plan.float_proven.size() && plan.float_proven[c] ? &plan.floats[c] : nullptr;
}

// The lane route of the depthwise convolution, for planes narrower than a vector: each output
// position's 16 channels summed side by side and requantized by lane, and the codes put back
// channels first. The portable member widens the input's codes less the zero point into
// channels-last padded rows ([HP][WP][C] int16, a 16 x 16 byte tile transpose at a time) and sums
// tap by tap; the vector member moves the codes into channels-last order as they are and pairs two
// rows of them (int32 lanes of rows y and y + dh), which the pair multiply-adds take as they lie.
// Dense [N, C, H, W] in and out; the plan's lane tables (every channel of the rounded form, C a
// multiple of 16).
struct LaneGeometry {
  u64 images, c, h, w, top, left, hp, wp, oh, ow, sh, sw, dh, dw;
};
struct LaneScratch {
  std::vector<std::int16_t> padded, weights;
  std::vector<std::uint8_t> codes, bytes_in;
  std::vector<u64> offsets;
  std::vector<i32> sums, pairs;
  std::size_t bytes() const {
    return (padded.capacity() + weights.capacity()) * 2 + codes.capacity() + bytes_in.capacity() +
           offsets.capacity() * 8 + (sums.capacity() + pairs.capacity()) * 4;
  }
};

// One image's codes into the padded channels-last rows, and zeros around them.
template <class T>
__attribute__((always_inline)) inline void lane_rows_loop(const T* x, const LaneGeometry& g, i32 zero_point,
                                                          std::int16_t* padded) {
  const u64 positions = g.h * g.w, whole = positions / 16 * 16, row = g.wp * g.c;
  const u64 c = g.c, w = g.w, skip = (g.wp - g.w) * g.c;
  // The padding: the rows above and below, the columns left and right of the others.
  std::fill(padded, padded + g.top * row, std::int16_t{0});
  std::fill(padded + (g.top + g.h) * row, padded + g.hp * row, std::int16_t{0});
  for (u64 y = 0; y < g.h; ++y) {
    std::int16_t* const r = padded + (g.top + y) * row;
    std::fill(r, r + g.left * g.c, std::int16_t{0});
    std::fill(r + (g.left + g.w) * g.c, r + row, std::int16_t{0});
  }
  alignas(16) std::uint8_t tile[16 * 16];
  for (u64 b = 0; b < g.c / 16; ++b) {
    const T* const xb = x + 16 * b * positions;
    // Where position p0 + i goes, and its column.
    std::int16_t* dst = padded + (g.top * g.wp + g.left) * c + 16 * b;
    u64 x_at = 0;
    for (u64 p0 = 0; p0 < positions; p0 += 16) {
      const u64 count = p0 < whole ? 16 : positions - p0;
      // The last positions: the tile of the 16 that end the plane where there are as many (its
      // first ones were written already), else a tile of their own (the rest of it not read).
      u64 first = 0;
      if (count == 16) {
        npu_utils::transpose_byte_tile(reinterpret_cast<const std::uint8_t*>(xb + p0),
                                       static_cast<std::int64_t>(positions), tile, 16);
      } else if (positions >= 16) {
        first = 16 - count;
        npu_utils::transpose_byte_tile(reinterpret_cast<const std::uint8_t*>(xb + positions - 16),
                                       static_cast<std::int64_t>(positions), tile, 16);
      } else {
        alignas(16) std::uint8_t rest[16 * 16] = {};
        for (u64 j = 0; j < 16; ++j) std::memcpy(rest + j * 16, xb + j * positions + p0, count);
        npu_utils::transpose_byte_tile(rest, 16, tile, 16);
      }
      for (u64 i = first; i < first + count; ++i) {
        for (u64 j = 0; j < 16; ++j)
          dst[j] = static_cast<std::int16_t>(i32{static_cast<T>(tile[i * 16 + j])} - zero_point);
        dst += c;
        if (++x_at == w) x_at = 0, dst += skip;
      }
    }
  }
}
// One image's codes into channels-last order as they are ([H · W][C] bytes, at least 16 rows).
inline void lane_codes_in(const std::uint8_t* x, const LaneGeometry& g, std::uint8_t* to) {
  const u64 positions = g.h * g.w, whole = positions / 16 * 16;
  for (u64 b = 0; b < g.c / 16; ++b) {
    const std::uint8_t* const xb = x + 16 * b * positions;
    for (u64 p0 = 0; p0 < whole; p0 += 16)
      npu_utils::transpose_byte_tile(xb + p0, static_cast<std::int64_t>(positions), to + p0 * g.c + 16 * b, g.c);
    // The last positions: the 16 that end the plane again where there are as many, else a tile of
    // their own (the rows past them are not read).
    if (whole == positions) continue;
    if (positions >= 16) {
      npu_utils::transpose_byte_tile(xb + positions - 16, static_cast<std::int64_t>(positions),
                                     to + (positions - 16) * g.c + 16 * b, g.c);
    } else {
      alignas(16) std::uint8_t rest[16 * 16] = {};
      for (u64 j = 0; j < 16; ++j) std::memcpy(rest + j * 16, xb + j * positions, positions);
      npu_utils::transpose_byte_tile(rest, 16, to + 16 * b, g.c);
    }
  }
}
// The channels-last codes of one image back into its channel planes.
template <class T>
void lane_codes_out(const std::uint8_t* codes, const LaneGeometry& g, T* out) {
  const u64 positions = g.oh * g.ow, whole = positions / 16 * 16;
  for (u64 b = 0; b < g.c / 16; ++b)
    for (u64 p0 = 0; p0 < whole; p0 += 16)
      npu_utils::transpose_byte_tile(codes + p0 * g.c + 16 * b, static_cast<std::int64_t>(g.c),
                                     reinterpret_cast<std::uint8_t*>(out + 16 * b * positions + p0), positions);
  // The last positions: the 16 that end the plane again where there are as many (the same codes
  // where they meet the others), else through a tile (`codes` holds whole blocks of 16 positions).
  if (const u64 rest = positions - whole; rest != 0 && positions >= 16) {
    for (u64 b = 0; b < g.c / 16; ++b)
      npu_utils::transpose_byte_tile(codes + (positions - 16) * g.c + 16 * b, static_cast<std::int64_t>(g.c),
                                     reinterpret_cast<std::uint8_t*>(out + 16 * b * positions + positions - 16),
                                     positions);
  } else if (rest != 0) {
    alignas(16) std::uint8_t tile[16 * 16];
    for (u64 b = 0; b < g.c / 16; ++b) {
      npu_utils::transpose_byte_tile(codes + whole * g.c + 16 * b, static_cast<std::int64_t>(g.c), tile, 16);
      for (u64 ch = 0; ch < 16; ++ch) std::memcpy(out + (16 * b + ch) * positions + whole, tile + ch * 16, rest);
    }
  }
}

NPU_ROW_MEMBERS(void, lane_rows_i8,
                (const std::int8_t* x, const LaneGeometry& g, i32 zero_point, std::int16_t* padded),
                (x, g, zero_point, padded), lane_rows_loop<std::int8_t>)
NPU_ROW_MEMBERS(void, lane_rows_u8,
                (const std::uint8_t* x, const LaneGeometry& g, i32 zero_point, std::int16_t* padded),
                (x, g, zero_point, padded), lane_rows_loop<std::uint8_t>)

// Position by position, the channels side by side in each step: tap t's weights by channel at
// weights + t · C; the sums through sums and scaled (C values each).
template <class T>
void depthwise_lanes_portable(const DepthwisePlanePlan& plan, const LaneGeometry& g, const T* image, LaneScratch& s) {
  if constexpr (std::is_signed_v<T>) lane_rows_i8(image, g, plan.params.input_zero_point, s.padded.data());
  else lane_rows_u8(image, g, plan.params.input_zero_point, s.padded.data());
  const u64 taps = plan.kh * plan.kw;
  const u64* const offsets = s.offsets.data();
  const std::int16_t *const weights = s.weights.data(), *const padded = s.padded.data();
  i32 *const sums = s.sums.data(), *const scaled = sums + g.c;
  std::uint8_t* const codes = s.codes.data();
  for (u64 oy = 0; oy < g.oh; ++oy)
    for (u64 ox = 0; ox < g.ow; ++ox) {
      const std::int16_t* const at = padded + (oy * g.sh * g.wp + ox * g.sw) * g.c;
      std::copy(plan.biases.begin(), plan.biases.begin() + static_cast<std::ptrdiff_t>(g.c), sums);
      for (u64 t = 0; t < taps; ++t) {
        const std::int16_t* const x = at + offsets[t];
        const std::int16_t* const w = weights + t * g.c;
        for (u64 ch = 0; ch < g.c; ++ch) sums[ch] += i32{x[ch]} * i32{w[ch]};
      }
      // The rounded form leaves no addition that overflows.
      multiply_by_quantized_multipliers(sums, plan.multipliers.data(), plan.left_shifts.data(), scaled, g.c);
      T* const to = reinterpret_cast<T*>(codes + (oy * g.ow + ox) * g.c);
      add_offset_saturated(scaled, plan.params.output_offset, to, g.c);
    }
}
#if defined(__x86_64__)
__attribute__((target("avx2,fma"), always_inline)) inline __m256i load(const void* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
// The requantized sums of one half of one position of one block: pair k of the weights (two
// int16 of each lane's channel, filter rows 2r and 2r + 1 of a column) against the pair codes
// offsets[k] int32 from `at`. kPairs = pairs unrolls them and takes the words from `kept` (0: any
// count, the words read in place, 16 lanes apart).
template <u64 kPairs, class Requant>
__attribute__((target("avx2,fma"), always_inline)) inline __m256i lane_half_avx2(const i32* at, const u64* offsets,
                                                                                u64 pairs, const i32* words,
                                                                                const __m256i* kept, __m256i bias,
                                                                                const Requant& q) {
  if constexpr (kPairs != 0) pairs = kPairs;
  __m256i sum = bias;
#pragma GCC unroll 16
  for (u64 k = 0; k < pairs; ++k)
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(load(at + offsets[k]), kPairs != 0 ? kept[k] : load(words + k * 16)));
  return q(sum);
}
// One half's lanes of the rounded form, from the plan's tables at `at`.
__attribute__((target("avx2,fma"), always_inline)) inline lanes::RightShiftLanes lane_requant_avx2(
    const DepthwisePlanePlan& plan, u64 at) {
  lanes::RightShiftLanes q;
  const std::int64_t* up = plan.lane_up.data() + at;
  const std::int64_t* down = plan.lane_down.data() + at;
  q.multiplier = load(plan.lane_multipliers.data() + at);
  q.multiplier_odd = _mm256_srli_epi64(q.multiplier, 32);
  q.count = load(plan.lane_counts.data() + at);
  q.up_even = _mm256_setr_epi64x(up[0], up[2], up[4], up[6]);
  q.up_odd = _mm256_setr_epi64x(up[1], up[3], up[5], up[7]);
  q.down_even = _mm256_setr_epi64x(down[0], down[2], down[4], down[6]);
  q.down_odd = _mm256_setr_epi64x(down[1], down[3], down[5], down[7]);
  return q;
}
// 16 codes less the zero point as int16.
template <class T>
__attribute__((target("avx2,fma"), always_inline)) inline __m256i lane_widened_avx2(const T* codes, __m256i zero_point) {
  return _mm256_sub_epi16(depthwise_rows::code_words(codes), zero_point);
}
// One block's padded plane as pairs of rows dh apart, from the channels-last codes (`at` the
// block's first): lanes in the plan's order (the halves a 16-bit unpack gives), zero where either
// row lies in the padding.
template <class T>
__attribute__((target("avx2,fma"), always_inline)) inline void lane_pairs_avx2(const LaneGeometry& g, const T* at,
                                                                          i32 zero_point, i32* pairs) {
  const __m256i zp = _mm256_set1_epi16(static_cast<std::int16_t>(zero_point)), zero = _mm256_setzero_si256();
  const u64 c = g.c, w = g.w, h = g.h, top = g.top, left = g.left, wp = g.wp, dh = g.dh;
  auto put = [](i32* to, __m256i upper, __m256i lower) __attribute__((target("avx2,fma"), always_inline)) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_unpacklo_epi16(upper, lower));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 8), _mm256_unpackhi_epi16(upper, lower));
  };
  for (u64 y = 0; y < g.hp; ++y) {
    i32* const row = pairs + y * wp * 16;
    const bool upper = y >= top && y - top < h, lower = y + dh >= top && y + dh - top < h;
    const T* const up = upper ? at + (y - top) * w * c : at;
    const T* const low = lower ? at + (y + dh - top) * w * c : at;
    for (u64 x = 0; x < left; ++x) put(row + x * 16, zero, zero);
    for (u64 x = 0; x < w; ++x)
      put(row + (left + x) * 16, upper ? lane_widened_avx2(up + x * c, zp) : zero,
          lower ? lane_widened_avx2(low + x * c, zp) : zero);
    for (u64 x = left + w; x < wp; ++x) put(row + x * 16, zero, zero);
  }
}
// Block after block of 16 channels: its pair codes, then half by half, its weights and tables in
// registers, each position's sums requantized, the low half's codes kept as words until the high
// half's join them.
template <class T, u64 kPairs>
__attribute__((target("avx2,fma"), always_inline)) inline void lane_blocks_avx2(const DepthwisePlanePlan& plan,
                                                                           const LaneGeometry& g, LaneScratch& s) {
  const u64 pairs = (plan.kh + 1) / 2 * plan.kw;
  // The offsets and the geometry in locals: for all the compiler knows, the vector stores could
  // change the caller's, which it would then read again at every position.
  u64 offsets[kPairs == 0 ? 1 : kPairs];
  const u64* off = s.offsets.data();
  if constexpr (kPairs != 0) {
    std::copy(off, off + kPairs, offsets);
    off = offsets;
  }
  const T* const bytes = reinterpret_cast<const T*>(s.bytes_in.data());
  i32 *const low = s.sums.data(), *const paired = s.pairs.data();
  std::uint8_t* const codes = s.codes.data();
  const u64 c_count = g.c, oh = g.oh, ow = g.ow, row_step = g.sh * g.wp * 16, col_step = g.sw * 16;
  __m256i kept[kPairs == 0 ? 1 : kPairs];
  for (u64 b = 0; b < c_count / 16; ++b) {
    lane_pairs_avx2(g, bytes + 16 * b, plan.params.input_zero_point, paired);
    for (u64 h = 0; h < 2; ++h) {
      const u64 lane = b * 16 + h * 8;
      const __m256i bias = load(plan.lane_biases.data() + b * 16 + h * 8);
      const i32* const words = plan.lane_words.data() + b * pairs * 16 + h * 8;
      if constexpr (kPairs != 0)
        for (u64 k = 0; k < kPairs; ++k) kept[k] = load(words + k * 16);
      const auto put = [&](u64 p, __m256i r) __attribute__((target("avx2,fma"), always_inline)) {
        if (h == 0) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(low + p * 8), r);
          return;
        }
        // The halves' lanes packed to words give channels 0-7 in the low half, 8-15 in the high.
        const __m256i w16 = _mm256_packs_epi32(load(low + p * 8), r);
        const __m128i a = _mm256_castsi256_si128(w16), c = _mm256_extracti128_si256(w16, 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + p * c_count + 16 * b),
                         std::is_signed_v<T> ? _mm_packs_epi16(a, c) : _mm_packus_epi16(a, c));
      };
      const auto half = [&](const auto& q) __attribute__((target("avx2,fma"), always_inline)) {
        for (u64 oy = 0; oy < oh; ++oy) {
          const i32* const row = paired + oy * row_step + h * 8;
          for (u64 ox = 0; ox < ow; ++ox)
            put(oy * ow + ox, lane_half_avx2<kPairs>(row + ox * col_step, off, pairs, words, kept, bias, q));
        }
      };
      // The half's float form where all its channels have one, else the rounded shift.
      if (plan.lane_float[b * 2 + h]) {
        const lanes::FloatRequantLanes fq{_mm256_loadu_ps(plan.lane_scales.data() + lane),
                                          _mm256_loadu_ps(plan.lane_offsets.data() + lane),
                                          _mm256_loadu_ps(plan.lane_offsets_below.data() + lane),
                                          _mm256_setzero_si256()};
        if (plan.lane_one_offset[b * 2 + h]) half(FloatRequant<true>{fq});
        else half(FloatRequant<false>{fq});
      } else {
        half(ShiftRequant<false>{lane_requant_avx2(plan, lane)});
      }
    }
  }
}
template <class T>
__attribute__((target("avx2,fma"))) void depthwise_lanes_avx2(const DepthwisePlanePlan& plan, const LaneGeometry& g,
                                                              const T* image, LaneScratch& s) {
  lane_codes_in(reinterpret_cast<const std::uint8_t*>(image), g, s.bytes_in.data());
  if (plan.kh == 3 && plan.kw == 3) lane_blocks_avx2<T, 6>(plan, g, s);
  else lane_blocks_avx2<T, 0>(plan, g, s);
}
#endif
// Pair by pair of filter rows (the plan's lane words): its distance in the pair codes' int32.
void lane_pair_offsets(const DepthwisePlanePlan& plan, const LaneGeometry& g, std::vector<u64>& offsets) {
  const u64 rows = (plan.kh + 1) / 2;
  offsets.resize(rows * plan.kw);
  for (u64 r = 0; r < rows; ++r)
    for (u64 kx = 0; kx < plan.kw; ++kx) offsets[r * plan.kw + kx] = (2 * r * g.dh * g.wp + kx * g.dw) * 16;
}
// The lane route by a member of 16 lanes a block (depthwise_rows' LaneCodes).
template <class T>
void depthwise_lanes_wide(const DepthwisePlanePlan& plan, const LaneGeometry& g, const T* x, T* out,
                          depthwise_rows::LaneCodes<T> block_codes, LaneScratch& s) {
  lane_pair_offsets(plan, g, s.offsets);
  s.codes.resize((g.oh * g.ow + 15) / 16 * 16 * g.c);
  s.bytes_in.resize(std::max<u64>(g.h * g.w, 16) * g.c);
  // The pair plane from a 64-byte line on: every one of its 512-bit loads and stores then lies
  // in one cache line, where a plane off the line split each in two.
  s.pairs.resize(g.hp * g.wp * 16 + 16);
  i32* const pair_plane = reinterpret_cast<i32*>((reinterpret_cast<std::uintptr_t>(s.pairs.data()) + 63) & ~std::uintptr_t{63});
  const u64 pairs = (plan.kh + 1) / 2 * plan.kw;
  depthwise_rows::LaneBlock block{};
  block.c = g.c, block.h = g.h, block.w = g.w, block.top = g.top, block.left = g.left, block.hp = g.hp;
  block.wp = g.wp, block.dh = g.dh, block.oh = g.oh, block.ow = g.ow, block.sh = g.sh, block.sw = g.sw;
  block.zero_point = plan.params.input_zero_point;
  block.offsets = s.offsets.data(), block.pairs = pairs, block.pair_plane = pair_plane;
  for (u64 n = 0; n < g.images; ++n) {
    lane_codes_in(reinterpret_cast<const std::uint8_t*>(x + n * g.c * g.h * g.w), g, s.bytes_in.data());
    for (u64 b = 0; b < g.c / 16; ++b) {
      const u64 lane = b * 16;
      block.codes_in = s.bytes_in.data() + lane, block.codes_out = s.codes.data() + lane;
      block.words = plan.lane_words.data() + b * pairs * 16, block.biases = plan.lane_biases.data() + lane;
      block.multipliers = plan.lane_multipliers.data() + lane, block.counts = plan.lane_counts.data() + lane;
      block.up = plan.lane_up.data() + lane, block.down = plan.lane_down.data() + lane;
      block.scales = plan.lane_scales.data() + lane, block.float_offsets = plan.lane_offsets.data() + lane;
      block.float_offsets_below = plan.lane_offsets_below.data() + lane;
      for (u64 h = 0; h < 2; ++h)
        block.float_half[h] = plan.lane_float[b * 2 + h] != 0, block.one_offset[h] = plan.lane_one_offset[b * 2 + h] != 0;
      block_codes(block);
    }
    lane_codes_out(s.codes.data(), g, out + n * g.c * g.oh * g.ow);
  }
}
template <class T>
void depthwise_lanes(const DepthwisePlanePlan& plan, const LaneGeometry& g, const T* x, T* out) {
  const npu_utils::ThreadScratch<LaneScratch> scratch(std::size_t{1} << 20);
  LaneScratch& s = *scratch;
  if (const depthwise_rows::Members* m = depthwise_members(); m != nullptr && m->lanes<T>() != nullptr)
    return depthwise_lanes_wide(plan, g, x, out, m->lanes<T>(), s);
#if defined(__x86_64__)
  static const auto member = row_members::pick(&depthwise_lanes_portable<T>, &depthwise_lanes_avx2<T>,
                                               &depthwise_lanes_avx2<T>);
  const bool by_channel = member == &depthwise_lanes_portable<T>;
#else
  const auto member = &depthwise_lanes_portable<T>;
  const bool by_channel = true;
#endif
  // Whole blocks of 16 positions, which lane_codes_out reads.
  s.codes.resize((g.oh * g.ow + 15) / 16 * 16 * g.c);
  const u64 taps = plan.kh * plan.kw;
  if (by_channel) {
    // Tap by tap: each tap's distance in int16, its weights by channel, two rows of sums.
    s.offsets.resize(taps);
    for (u64 ky = 0; ky < plan.kh; ++ky)
      for (u64 kx = 0; kx < plan.kw; ++kx) s.offsets[ky * plan.kw + kx] = (ky * g.dh * g.wp + kx * g.dw) * g.c;
    s.weights.resize(taps * g.c);
    for (u64 ch = 0; ch < g.c; ++ch)
      for (u64 t = 0; t < taps; ++t) s.weights[t * g.c + ch] = plan.weights[ch * taps + t];
    s.sums.resize(2 * g.c);
    s.padded.resize(g.hp * g.wp * g.c);
  } else {
    // Pair by pair of filter rows; the channels-last codes, a block's pair codes and the low
    // half's codes by position.
    lane_pair_offsets(plan, g, s.offsets);
    s.bytes_in.resize(std::max<u64>(g.h * g.w, 16) * g.c);
    s.pairs.resize(g.hp * g.wp * 16);
    s.sums.resize(g.oh * g.ow * 8);
  }
  for (u64 n = 0; n < g.images; ++n) {
    member(plan, g, x + n * g.c * g.h * g.w, s);
    lane_codes_out(s.codes.data(), g, out + n * g.c * g.oh * g.ow);
  }
}

// The row path: each channel's plane widened once into rows of i16 code differences (zero where
// the padding lies, and split by column phase where the width stride is above 1, so that every
// tap of an output row reads a run of neighbouring values), then each output row summed over the
// taps of the input rows inside the input and requantized as one row. The codes go to the room
// `storage(count)` gives, asked for once the route is sure to take the convolution (false before
// that) and left as it came: every code of it is written, or the call throws.
template <class T, class In, class Storage>
bool depthwise_planes_impl(const DepthwisePlanePlan& plan, const In& input, const std::array<u64, 4>& pads,
                           u64 sh, u64 sw, u64 dh, u64 dw, const std::array<std::size_t, 4>& order, Storage&& storage) {
  if (!plan.ok || input.ndim() != 4 || npu_utils::log::enabled(npu_utils::log::Level::Debug, kTarget))
    return false;
  // Every extent and amount below 2^31 (no size below can wrap), none empty.
  constexpr u64 kLimit = u64{1} << 31;
  const auto& d = input.shape();
  const u64 kh = plan.kh, kw = plan.kw, c_count = d[3];
  for (u64 v : {d[0], d[1], d[2], d[3], sh, sw, dh, dw})
    if (v == 0 || v >= kLimit) return false;
  for (u64 v : pads)
    if (v >= kLimit) return false;
  std::array<bool, 4> seen{};
  for (std::size_t a : order) {
    if (a >= 4 || seen[a]) return false;
    seen[a] = true;
  }
  const u64 hp = d[1] + pads[0] + pads[1], wp = d[2] + pads[2] + pads[3];
  const u64 ekh = (kh - 1) * dh + 1, ekw = (kw - 1) * dw + 1;
  if (plan.channels != c_count || hp < ekh || wp < ekw) return false;
  const u64 oh = (hp - ekh) / sh + 1, ow = (wp - ekw) / sw + 1;
  const u64 taps = kh * kw;
  const std::int32_t* const multipliers = plan.multipliers.data();
  const std::int8_t* const left_shifts = plan.left_shifts.data();
  const std::vector<std::int16_t>& weights = plan.weights;
  const std::vector<i32>& biases = plan.biases;
  const ConvRequantParams& params = plan.params;

  // The result's strides by [N, H, W, C] axis, row-major in `order`.
  const std::array<u64, 4> sizes{d[0], oh, ow, c_count};
  std::array<u64, 4> os{};
  u64 volume = 1;
  for (std::size_t i = 4; i-- > 0;) {
    os[order[i]] = volume;
    volume = fail_checked::mul<u64>(volume, sizes[order[i]]);
  }
  T* const out = storage(volume);
  // Rows narrower than a block of sums: the lane route, where the layouts and the plan allow it.
  const auto& st0 = input.strides();
  const auto plane_len = static_cast<std::int64_t>(d[1] * d[2]), row_len = static_cast<std::int64_t>(d[2]);
  const std::array<std::int64_t, 4> dense{plane_len * static_cast<std::int64_t>(c_count), row_len, 1, plane_len};
  if (ow < 16 && !plan.lane_words.empty() && st0[0] == dense[0] && st0[1] == dense[1] && st0[2] == dense[2] &&
      st0[3] == dense[3] && os[0] == c_count * oh * ow && os[3] == oh * ow && os[1] == ow && os[2] == 1) {
    const LaneGeometry g{d[0], c_count, d[1], d[2], pads[0], pads[2], hp, wp, oh, ow, sh, sw, dh, dw};
    depthwise_lanes(plan, g, input.data(), out);
    return true;
  }
  // One plane as phase planes: padded row y, column x lies in plane (y mod sh, x mod sw) at row
  // y / sh, column x / sw, every phase plane `pitch` columns wide. Tap (ky, kx) of output (oy, ox)
  // then reads phase element (oy + ky·dh / sh, ox + kx·dw / sw): an output plane laid out `pitch`
  // wide is one run per tap, however narrow the rows; its columns from ow on are dropped. The
  // padding, the columns past the padded width and the slack (a row and 16 values, which the last
  // runs read) stay 0, and (zero point - zero point) · w adds nothing.
  // At a width stride of 1, neighbouring rows share their padding columns: the zeros past a row
  // serve as its right padding and as the next row's left padding (a run reaching past a row's
  // input reads zeros up to the next row's codes), so that fewer sums of a narrow plane go to
  // columns past ow. The rows stay at least ow apart, as the sums lie.
  // At the vector levels a 3 x 3 window at stride 2, its result rows the output's and every channel
  // of the one-rounding form, reads one plane, not split by phase (stride_two_row_codes_avx2).
  bool stride_two = false;
  const depthwise_rows::Members* const vector_members = depthwise_members();
  stride_two = vector_members && kh == 3 && kw == 3 && sh == 2 && sw == 2 && dh == 1 &&
               dw == 1 && input.strides()[2] == 1 && os[2] == 1 && os[1] == ow &&
               std::all_of(plan.rounded.begin(), plan.rounded.end(), [](const auto& r) { return r.ok; });
  // The phases' strides: that route's one plane is the single phase of strides 1.
  const u64 psh = stride_two ? 1 : sh, psw = stride_two ? 1 : sw;
  const u64 row_phases = std::min(psh, hp), col_phases = std::min(psw, wp);
  const u64 phase_rows = (hp + psh - 1) / psh;
  const u64 pitch = stride_two ? wp : psw == 1 ? std::max(d[2] + std::max(pads[2], pads[3]), ow) : (wp + psw - 1) / psw;
  // (Past the last row: a row and 16 values, and the 32 values past 2 · ow that stride 2 reads.)
  const u64 phase_size = fail_checked::add<u64>(fail_checked::mul<u64>(phase_rows + 1, pitch), stride_two ? 48 : 16);
  const u64 planes_size = fail_checked::mul<u64>(row_phases * col_phases, phase_size);
  const auto phase_in = [&](std::int16_t* plane, u64 y, u64 x) {
    return plane + ((y % psh) * col_phases + x % psw) * phase_size + (y / psh) * pitch + x / psw;
  };
  const u64 top = pads[0], left = pads[2];
  // The channel planes (of every image) go to the pool's tasks, each with its own phase planes,
  // runs, sums and code rows: a channel's codes are its own whatever the task, so the split
  // changes no byte. At least the pool's least work a task (a small convolution stays whole on
  // this thread).
  const std::size_t grain =
      npu_utils::parallel::grain_for(npu_utils::parallel::kMinTaskMacs, npu_utils::saturating_mul(oh * ow, taps));
  // The one-plane route reads none of the runs, sums or code rows below.
  if (stride_two) {
    npu_utils::parallel::parallel_for(d[0] * c_count, grain, [&](std::size_t i0, std::size_t i1) {
      const npu_utils::ThreadScratch<PlaneScratch> scratch(std::size_t{1} << 20);
      std::vector<std::int16_t>& plane = scratch->plane;
      plane.assign(planes_size, 0);
      for (std::size_t i = i0; i < i1; ++i) {
        const u64 n = i / c_count, c = i % c_count;
        const T* src = input.data() + static_cast<std::int64_t>(n) * input.strides()[0] +
                       static_cast<std::int64_t>(c) * input.strides()[3];
        widen_rows(src, input.strides()[1], params.input_zero_point, phase_in(plane.data(), top, left), pitch, d[1],
                   d[2]);
        vector_members->stride_two<T>()(plane.data(), pitch, weights.data() + c * taps, biases[c], multipliers[c],
                                        params.output_offset, plan.rounded[c], float_form(plan, c), oh, ow,
                                        out + n * os[0] + c * os[3], ow);
      }
    });
    return true;
  }
  // Output rows by chunks of about kChunk sums, so that they stay in the first cache level.
  constexpr u64 kChunk = 1024;
  // An even count where it leaves rows for later chunks: the vector members sum rows two at a time.
  const u64 fitting = std::max<u64>(1, std::min(oh, kChunk / pitch));
  const u64 chunk_rows = fitting % 2 && fitting > 1 && fitting < oh ? fitting + 1 : fitting;
  const bool plane_out = os[2] == 1 && os[1] == ow;
  const bool by_rows = plane_out && (ow + 15) / 16 * 16 <= pitch;
  // A right shift of at least one leaves |scaled| <= 2^30, to which an offset below 2^30 - 1 in
  // size adds no overflow: such a channel's requantization cannot fail, whatever its sums.
  const bool quiet_offset = params.output_offset > -((1 << 30) - 1) && params.output_offset < (1 << 30) - 1;
  // The codes of a chunk's rows (ow wide), and of its whole rows (pitch wide, with 16 readable
  // past them for pack_code_rows).
  const u64 narrow_len = plane_out ? 0 : chunk_rows * ow, wide_len = pitch != ow ? chunk_rows * pitch + 16 : 0;
  const auto& st = input.strides();
  const i32 zp = params.input_zero_point;
  // The codes from the view's first on that it spans (none past them where a stride is negative):
  // a plane's narrow rows may read on into a later plane's.
  bool forward = true;
  u64 extent = 1;
  for (std::size_t a = 0; a < 4; ++a) {
    forward = forward && st[a] >= 0;
    if (st[a] > 0) extent += (d[a] - 1) * static_cast<u64>(st[a]);
  }
  std::atomic<bool> overflow{false};
  // At the vector levels a channel of the rounded form makes its codes as it sums, a whole plane
  // in one call.
  const bool whole_planes = vector_members != nullptr;
  npu_utils::parallel::parallel_for(d[0] * c_count, grain, [&](std::size_t i0, std::size_t i1) {
    const npu_utils::ThreadScratch<PlaneScratch> scratch(std::size_t{1} << 20);
    std::vector<std::int16_t>& plane = scratch->plane;
    plane.assign(planes_size, 0);
    const auto phase = [&](u64 y, u64 x) { return phase_in(plane.data(), y, x); };
    std::vector<const std::int16_t*>& runs = scratch->runs;
    std::vector<std::uint32_t>& run_tap = scratch->run_tap;
    runs.resize(taps);
    run_tap.resize(taps);
    for (u64 ky = 0; ky < kh; ++ky)
      for (u64 kx = 0; kx < kw; ++kx) {
        runs[ky * kw + kx] = phase(ky * dh, kx * dw);
        run_tap[ky * kw + kx] = static_cast<std::uint32_t>(ky * kw + kx);
      }
    // (8 values of slack, which close_rows reads.)
    std::vector<i32>& sums = scratch->sums;
    sums.resize(chunk_rows * pitch + 8);
    std::vector<const std::int16_t*>& chunk_runs = scratch->chunk_runs;
    chunk_runs.resize(taps);
    scratch->codes.resize((narrow_len + wide_len) * sizeof(T));
    T* const codes = reinterpret_cast<T*>(scratch->codes.data());
    T* const wide_codes = codes + narrow_len;
    bool failed = false;
    for (std::size_t i = i0; i < i1; ++i) {
      const u64 n = i / c_count, c = i % c_count;
      const T* src = input.data() + static_cast<std::int64_t>(n) * st[0] + static_cast<std::int64_t>(c) * st[3];
      for (u64 y0 = 0; y0 < std::min(sh, d[1]); ++y0) {
        // Input rows y0, y0 + sh, ... lie in one row phase, one phase row apart.
        const u64 rows = (d[1] - y0 + sh - 1) / sh;
        const T* x = src + static_cast<std::int64_t>(y0) * st[1];
        if (sw == 1 && st[2] == 1) {
          widen_narrow_rows(x, st[1] * static_cast<std::int64_t>(sh), zp, phase(y0 + top, left), pitch, rows, d[2],
                            forward ? extent - static_cast<u64>(x - input.data()) : 0);
        } else if (sw == 2 && st[2] == 1) {
          // Even input columns into one column phase, odd ones into the other; rows y0 + top + r · sh
          // lie in one row phase, one phase row apart.
          split_pairs(x, st[1] * static_cast<std::int64_t>(sh), zp, phase(y0 + top, left), phase(y0 + top, left + 1),
                      pitch, rows, d[2]);
        } else {
          for (u64 r = 0; r < rows; ++r) {
            const T* xr = x + static_cast<std::int64_t>(r) * st[1] * static_cast<std::int64_t>(sh);
            for (u64 i = 0; i < d[2]; ++i)
              *phase(y0 + top + r * sh, left + i) = static_cast<std::int16_t>(i32{xr[static_cast<std::int64_t>(i) * st[2]]} - zp);
          }
        }
      }
      // Where no requantization can fail, the columns past ow are requantized with the others and
      // dropped as codes, a fourth of the bytes that closing the rows of sums moves.
      const bool drop_codes = pitch != ow && quiet_offset && left_shifts[c] < 0;
      const DepthwisePlanePlan::RoundedShift& rounded = plan.rounded[c];
      // Rows of `pitch` codes into the output's rows of ow, the columns past ow dropped.
      const auto store_code_rows = [&](const T* row_codes, T* dst, u64 rows, u64 oy0) {
        if (plane_out) {
          pack_code_rows(row_codes, pitch, dst, ow, rows, (oh - oy0) * ow);
        } else {
          for (u64 r = 0; r < rows; ++r)
            for (u64 ox = 0; ox < ow; ++ox) dst[r * os[1] + ox * os[2]] = row_codes[r * pitch + ox];
        }
      };
      if (rounded.ok && by_rows && whole_planes) {
        // No sums pass through memory: the chunks would only set the kernel up again.
        depthwise_row_codes(runs.data(), run_tap.data(), taps, weights.data() + c * taps,
                            plan.pair_words.data() + c * ((taps + 1) / 2), biases[c], multipliers[c], left_shifts[c],
                            params.output_offset, rounded, float_form(plan, c), oh, pitch, ow,
                            out + n * os[0] + c * os[3], ow, sums.data());
        continue;
      }
      for (u64 oy0 = 0; oy0 < oh; oy0 += chunk_rows) {
        const u64 rows = std::min(chunk_rows, oh - oy0), len = rows * ow;
        for (u64 t = 0; t < taps; ++t) chunk_runs[t] = runs[t] + oy0 * pitch;
        T* dst = out + n * os[0] + c * os[3] + oy0 * os[1];
        if (rounded.ok) {
          // Codes as the sums are formed: row by row straight into the output's rows where their
          // blocks of 16 cover no more than rows `pitch` wide would, else whole rows of `pitch`
          // (the columns past ow then dropped as codes).
          const i32* const words = plan.pair_words.data() + c * ((taps + 1) / 2);
          if (by_rows) {
            depthwise_row_codes(chunk_runs.data(), run_tap.data(), taps, weights.data() + c * taps, words, biases[c],
                                multipliers[c], left_shifts[c], params.output_offset, rounded, float_form(plan, c),
                                rows, pitch, ow, dst, ow, sums.data());
            continue;
          }
          T* const row_codes = pitch != ow ? wide_codes : (plane_out ? dst : codes);
          depthwise_row_codes(chunk_runs.data(), run_tap.data(), taps, weights.data() + c * taps, words, biases[c],
                              multipliers[c], left_shifts[c], params.output_offset, rounded, float_form(plan, c), 1, 0,
                              rows * pitch, row_codes, 0, sums.data());
          if (row_codes != dst) store_code_rows(row_codes, dst, rows, oy0);
          continue;
        }
        depthwise_row_sums(chunk_runs.data(), run_tap.data(), taps, weights.data() + c * taps, biases[c], sums.data(),
                           rows * pitch);
        if (drop_codes) {
          failed |= !requantize_row(sums.data(), multipliers[c], left_shifts[c], params.output_offset, wide_codes,
                                    rows * pitch);
          store_code_rows(wide_codes, dst, rows, oy0);
          continue;
        }
        // The rows side by side, without the columns past ow (which may not requantize as the
        // outputs do).
        if (pitch != ow) close_rows(sums.data(), rows, pitch, ow);
        if (plane_out) {
          failed |= !requantize_row(sums.data(), multipliers[c], left_shifts[c], params.output_offset, dst, len);
        } else {
          failed |= !requantize_row(sums.data(), multipliers[c], left_shifts[c], params.output_offset, codes, len);
          for (u64 r = 0; r < rows; ++r)
            for (u64 ox = 0; ox < ow; ++ox) dst[r * os[1] + ox * os[2]] = codes[r * ow + ox];
        }
      }
    }
    if (failed) overflow = true;
  });
  if (overflow) throw npu::Error(npu_utils::kAddOverflow);
  return true;
}

// The codes of a plane route run into a zero-filled vector of their own, nothing where it gives none.
template <class T, class Run>
std::optional<std::vector<T>> planes_vector(Run&& run) {
  std::vector<T> out;
  if (!run([&](u64 count) {
        out.assign(count, T{});
        return out.data();
      }))
    return std::nullopt;
  return out;
}

}  // namespace

ConvRequantParams::ConvRequantParams(std::span<const double> filter_scales, std::int32_t input_zero_point,
                                     std::vector<std::int32_t> filter_zero_points, std::int32_t output_zero_point,
                                     double input_scale, double output_scale)
    : weight_zero_points(std::move(filter_zero_points)),
      input_zero_point(input_zero_point),
      output_offset(output_zero_point) {
  // Only the product's sign is checked: a zero filter scale is a channel whose output is the
  // output offset, and a zero or non-finite output scale meets quantize_multiplier as it is.
  multipliers.reserve(filter_scales.size());
  left_shifts.reserve(filter_scales.size());
  for (double w : filter_scales) {
    const double input_product_scale = w * input_scale;
    if (!(input_product_scale >= 0.0)) throw npu::Error("assertion failed: input_product_scale >= 0.");
    const auto [m, s] = quantize_multiplier(input_product_scale / output_scale);
    multipliers.push_back(m);
    left_shifts.push_back(s);
  }
}

ConvRequantParams ConvRequantParams::with_slice_index(std::uint64_t index) && {
  slice_index = index;
  return std::move(*this);
}
ConvRequantParams ConvRequantParams::with_slice_index(std::uint64_t index) const& {
  return ConvRequantParams(*this).with_slice_index(index);
}

ExpandedRequant expand_requant(const ConvRequantParams& params, std::uint64_t n) {
  if (params.multipliers.size() == n) {
    if (params.left_shifts.size() < n) index_error(params.left_shifts.size(), params.left_shifts.size());
    if (params.weight_zero_points.size() < n) index_error(params.weight_zero_points.size(), params.weight_zero_points.size());
    return {params.multipliers, params.left_shifts, params.weight_zero_points};
  }
  if (params.multipliers.empty()) index_error(0, 0);
  if (params.left_shifts.empty()) index_error(0, 0);
  if (params.weight_zero_points.empty()) index_error(0, 0);
  return {std::vector<std::int32_t>(n, params.multipliers[0]), std::vector<std::int8_t>(n, params.left_shifts[0]),
          std::vector<std::int32_t>(n, params.weight_zero_points[0])};
}

bool sums_fit_i32(u64 taps, u64 max_x, u64 max_w, u64 max_abs_bias) {
  using npu_utils::saturating_add;
  using npu_utils::saturating_mul;
  return saturating_add(saturating_mul(saturating_mul(taps, max_x), max_w), max_abs_bias) <=
         static_cast<u64>(std::numeric_limits<i32>::max());
}

template <class T>
NdArray<T> quantized_grouped_conv2d(const ConvRequantParams& params, const NdView<const T>& input,
                                    const NdView<const T>& filter, const NdView<const std::int32_t>& bias, u64 sh,
                                    u64 sw, u64 dh, u64 dw, u64 groups) {
  return grouped_conv2d_impl(RankForm::Dynamic, params, input, filter, bias, sh, sw, dh, dw, groups);
}
template <class T>
NdArray<T> quantized_grouped_conv2d_slice(const ConvRequantParams& params, const NdView<const T>& input,
                                          const NdView<const T>& filter, const NdView<const std::int32_t>& bias,
                                          u64 sh, u64 sw, u64 dh, u64 dw, u64 groups) {
  return grouped_conv2d_impl(RankForm::Slice, params, input, filter, bias, sh, sw, dh, dw, groups);
}
template <class T>
NdArray<T> quantized_grouped_conv2d_4d(const ConvRequantParams& params, const NdView<const T>& input,
                                       const NdView<const T>& filter, const NdView<const std::int32_t>& bias, u64 sh,
                                       u64 sw, u64 dh, u64 dw, u64 groups) {
  return grouped_conv2d_impl(RankForm::Batched, params, input, filter, bias, sh, sw, dh, dw, groups);
}
template <class T>
NdArray<T> depthwise_conv2d_quantized(const ConvRequantParams& params, const NdView<const T>& input,
                                      const NdView<const T>& filter, const NdView<const std::int32_t>& bias, u64 sh,
                                      u64 sw, u64 dh, u64 dw, u64 depth_multiplier) {
  return depthwise_impl(false, params, input, filter, bias, sh, sw, dh, dw, depth_multiplier);
}
template <class T>
NdArray<T> depthwise_conv2d_quantized_slice(const ConvRequantParams& params, const NdView<const T>& input,
                                            const NdView<const T>& filter, const NdView<const std::int32_t>& bias,
                                            u64 sh, u64 sw, u64 dh, u64 dw, u64 depth_multiplier) {
  return depthwise_impl(true, params, input, filter, bias, sh, sw, dh, dw, depth_multiplier);
}

template <class T>
std::optional<NdArray<T>> uniform_plane_depthwise_quantized(const ConvRequantParams& params,
                                                            const NdView<const T>& input, i32 tap) {
  return uniform_plane_impl(params, input, tap);
}

template <class T>
std::optional<std::vector<T>> depthwise_conv2d_quantized_planes(const ConvRequantParams& params,
                                                                const NdView<const T>& input,
                                                                const std::array<u64, 4>& pads,
                                                                const NdView<const T>& filter,
                                                                const NdView<const std::int32_t>& bias, u64 sh, u64 sw,
                                                                u64 dh, u64 dw, const std::array<std::size_t, 4>& order) {
  if (input.ndim() != 4 || npu_utils::log::enabled(npu_utils::log::Level::Debug, kTarget)) return std::nullopt;
  return planes_vector<T>([&](auto&& storage) {
    return depthwise_planes_impl<T>(make_depthwise_plan(params, filter, bias), input, pads, sh, sw, dh, dw, order, storage);
  });
}

template <class T>
DepthwisePlanePlan make_depthwise_plane_plan(const ConvRequantParams& params, const NdView<const T>& filter,
                                             const NdView<const std::int32_t>& bias) {
  return make_depthwise_plan(params, filter, bias);
}

template <class T>
std::optional<std::vector<T>> depthwise_conv2d_quantized_planned(const DepthwisePlanePlan& plan,
                                                                 const NdView<const T>& input,
                                                                 const std::array<u64, 4>& pads, u64 sh, u64 sw,
                                                                 u64 dh, u64 dw, const std::array<std::size_t, 4>& order) {
  return planes_vector<T>(
      [&](auto&& storage) { return depthwise_planes_impl<T>(plan, input, pads, sh, sw, dh, dw, order, storage); });
}

template <class T>
bool depthwise_conv2d_quantized_planned_into(const DepthwisePlanePlan& plan, const NdView<const T>& input,
                                             const std::array<u64, 4>& pads, u64 sh, u64 sw, u64 dh, u64 dw,
                                             const std::array<std::size_t, 4>& order,
                                             const std::function<T*(std::uint64_t)>& storage) {
  return depthwise_planes_impl<T>(plan, input, pads, sh, sw, dh, dw, order, storage);
}

template <class T>
bool depthwise_conv2d_quantized_planned_into(const DepthwisePlanePlan& plan, const StridedCodes4<T>& input,
                                             const std::array<u64, 4>& pads, u64 sh, u64 sw, u64 dh, u64 dw,
                                             const std::array<std::size_t, 4>& order,
                                             const std::function<T*(std::uint64_t)>& storage) {
  return depthwise_planes_impl<T>(plan, input, pads, sh, sw, dh, dw, order, storage);
}

std::uint64_t DepthwisePlanePlan::bytes() const {
  return sizeof(*this) + weights.size() * 2 + (biases.size() + multipliers.size() + pair_words.size()) * 4 +
         rounded.size() * sizeof(RoundedShift) + left_shifts.size() +
         (lane_words.size() + lane_biases.size() + lane_multipliers.size() + lane_counts.size()) * 4 +
         (lane_up.size() + lane_down.size()) * 8 + floats.size() * sizeof(FloatRequantChannel) +
         float_proven.size() + lane_float.size() + lane_one_offset.size() +
         (lane_scales.size() + lane_offsets.size() + lane_offsets_below.size()) * 4 +
         (params.multipliers.size() + params.weight_zero_points.size()) * 4 + params.left_shifts.size();
}

template <class T>
NdArray<T> grouped_conv_quantized(const ConvRequantParams& params, const NdView<const T>& input,
                                  const NdView<const T>& filter, const NdView<const std::int32_t>& bias,
                                  std::span<const u64> strides, std::span<const u64> dilations, u64 groups) {
  const std::size_t rank = input.ndim();
  if (rank != filter.ndim())
    throw npu::Error("input ndim(" + std::to_string(rank) + ") is not equal to weight ndim(" +
                     std::to_string(filter.ndim()) + ").");
  if (rank == 0) throw npu::Error(npu_utils::kSubOverflow);
  const u64 c_in = input.shape()[rank - 1], depth = filter.shape()[rank - 1];
  if (fail_checked::mul<u64>(groups, depth) != c_in)
    throw npu::Error("input depth(" + std::to_string(c_in) + ") is not equal to weight depth(" + std::to_string(depth) +
                     ") * groups(" + std::to_string(groups) + ").");
  if (strides.size() != dilations.size())
    throw npu::Error("stride length(" + std::to_string(strides.size()) + ") is not equal to dilation length(" +
                     std::to_string(dilations.size()) + ").");
  if (rank < 2) throw npu::Error(npu_utils::kSubOverflow);
  if (strides.size() != rank - 2)
    throw npu::Error("stride length(" + std::to_string(strides.size()) + ") is not equal to input ndim(" +
                     std::to_string(rank) + ") - 2.");
  if (groups == 0) throw npu::Error(npu_utils::kDivByZero);
  const u64 c_out = filter.shape()[0];
  // Channels past the last whole group are never visited and keep 0, as on the device.
  Conv cv;
  cv.tables = expand_requant(params, c_out);
  for (std::size_t j = 0; j < rank - 2; ++j) {
    cv.kernel.push_back(filter.shape()[j + 1]);
    cv.out_spatial.push_back(conv_output_size(input.shape()[j + 1], filter.shape()[j + 1], strides[j], dilations[j]).first);
  }
  cv.strides.assign(strides.begin(), strides.end());
  cv.dilations.assign(dilations.begin(), dilations.end());
  cv.input = widen(input, params.input_zero_point);
  cv.input_shape = input.shape();
  cv.input_bound = code_bound<T>(params.input_zero_point);
  cv.filter = widen(filter, 0);
  cv.depth = depth;
  cv.out_channels = c_out;
  cv.groups = groups;
  cv.bias = &bias;
  cv.output_offset = params.output_offset;
  cv.order = LoopOrder::ChannelsOuter;
  cv.products_first = false;
  cv.overflow_text = "overflow occurred during accumulation, bias: ";
  NdShape out_shape{input.shape()[0]};
  out_shape.insert(out_shape.end(), cv.out_spatial.begin(), cv.out_spatial.end());
  out_shape.push_back(c_out);
  NdArray<T> out(out_shape, T{});
  cv.source = ChannelMap{c_out / groups, depth};
  run_core(cv, OutCodes{out.view().data(), std::is_signed_v<T>});
  return out;
}

#define NPU_ALU_QUANTIZED_CONVS(T)                                                                                    \
  template NdArray<T> quantized_grouped_conv2d<T>(const ConvRequantParams&, const NdView<const T>&,                   \
                                                  const NdView<const T>&, const NdView<const std::int32_t>&, u64, u64, \
                                                  u64, u64, u64);                                                     \
  template NdArray<T> quantized_grouped_conv2d_slice<T>(const ConvRequantParams&, const NdView<const T>&,             \
                                                        const NdView<const T>&, const NdView<const std::int32_t>&,    \
                                                        u64, u64, u64, u64, u64);                                     \
  template NdArray<T> quantized_grouped_conv2d_4d<T>(const ConvRequantParams&, const NdView<const T>&,                \
                                                     const NdView<const T>&, const NdView<const std::int32_t>&, u64,  \
                                                     u64, u64, u64, u64);                                             \
  template NdArray<T> depthwise_conv2d_quantized<T>(const ConvRequantParams&, const NdView<const T>&,                 \
                                                    const NdView<const T>&, const NdView<const std::int32_t>&, u64,   \
                                                    u64, u64, u64, u64);                                              \
  template NdArray<T> depthwise_conv2d_quantized_slice<T>(const ConvRequantParams&, const NdView<const T>&,           \
                                                          const NdView<const T>&, const NdView<const std::int32_t>&,  \
                                                          u64, u64, u64, u64, u64);                                   \
  template std::optional<NdArray<T>> uniform_plane_depthwise_quantized<T>(const ConvRequantParams&,              \
                                                                          const NdView<const T>&, i32);          \
  template std::optional<std::vector<T>> depthwise_conv2d_quantized_planes<T>(                                     \
      const ConvRequantParams&, const NdView<const T>&, const std::array<u64, 4>&, const NdView<const T>&,           \
      const NdView<const std::int32_t>&, u64, u64, u64, u64, const std::array<std::size_t, 4>&);                     \
  template DepthwisePlanePlan make_depthwise_plane_plan<T>(const ConvRequantParams&, const NdView<const T>&,          \
                                                           const NdView<const std::int32_t>&);                       \
  template std::optional<std::vector<T>> depthwise_conv2d_quantized_planned<T>(                                      \
      const DepthwisePlanePlan&, const NdView<const T>&, const std::array<u64, 4>&, u64, u64, u64, u64,              \
      const std::array<std::size_t, 4>&);                                                                            \
  template bool depthwise_conv2d_quantized_planned_into<T>(                                                          \
      const DepthwisePlanePlan&, const NdView<const T>&, const std::array<u64, 4>&, u64, u64, u64, u64,              \
      const std::array<std::size_t, 4>&, const std::function<T*(std::uint64_t)>&);                                   \
  template bool depthwise_conv2d_quantized_planned_into<T>(                                                          \
      const DepthwisePlanePlan&, const StridedCodes4<T>&, const std::array<u64, 4>&, u64, u64, u64, u64,             \
      const std::array<std::size_t, 4>&, const std::function<T*(std::uint64_t)>&);                                   \
  template NdArray<T> grouped_conv_quantized<T>(const ConvRequantParams&, const NdView<const T>&,                     \
                                                const NdView<const T>&, const NdView<const std::int32_t>&,            \
                                                std::span<const u64>, std::span<const u64>, u64);
NPU_ALU_QUANTIZED_CONVS(std::int8_t)
NPU_ALU_QUANTIZED_CONVS(std::uint8_t)
#undef NPU_ALU_QUANTIZED_CONVS

}  // namespace npu_alu
