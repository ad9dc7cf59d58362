// The general (ONNX-layout, any number of spatial axes) convolution and the quantized transposed
// convolution, both on npu-alu's reference convolutions.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "conv_common.h"
#include "conv_engines.h"
#include "npu_alu/alu.h"
#include "npu_alu/convolution.h"
#include "npu_alu/fixed_point.h"
#include "npu_alu/tensor.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir/host_params.h"
#include "npu_utils/checked.h"
#include "npu_utils/few_on_stack.h"
#include "npu_utils/log.h"
#include "npu_utils/thread_scratch.h"

namespace npu_executor_common::kernels {

using namespace detail;
using npu_utils::fail_checked;

namespace {

// Channels last: [0, 2, .., n - 1, 1]; and back: [0, n - 1, 1, .., n - 2].
std::vector<std::size_t> channels_last(std::size_t n) {
  if (n < 2) throw npu::Error("a convolution needs Batch and Channel axes, got " + std::to_string(n) + " axes");
  std::vector<std::size_t> p{0};
  for (std::size_t i = 2; i < n; ++i) p.push_back(i);
  p.push_back(1);
  return p;
}
std::vector<std::size_t> channels_second(std::size_t n) {
  std::vector<std::size_t> p{0, n - 1};
  for (std::size_t i = 1; i + 1 < n; ++i) p.push_back(i);
  return p;
}

std::vector<std::pair<std::int64_t, std::int64_t>> general_pads(std::span<const npu_ir_common::GeneralPadding> padding) {
  std::vector<std::pair<std::int64_t, std::int64_t>> pads{{0, 0}};
  for (const auto& p : padding) pads.emplace_back(fail_checked::to_i64(p.begin), fail_checked::to_i64(p.end));
  pads.emplace_back(0, 0);
  return pads;
}

template <class T>
Buffer channels_second_buffer(NdArray<T>&& result) {
  const std::vector<std::size_t> q = channels_second(result.ndim());
  return npu_ir_common::Storage::from_vec(result.view().permuted(q).to_vec());
}

}  // namespace

template <class T>
Buffer calculate_conv_float(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                            std::span<const npu_ir_common::GeneralPadding> padding, std::span<const u64> stride,
                            std::span<const u64> dilation, u64 groups) {
  const NdView<const T> in = input.aligned_view<T>();
  const std::vector<std::size_t> p = channels_last(in.ndim());
  const auto pads = general_pads(padding);
  const NdArray<T> x =
      npu_utils::pad_array(in.permuted(p), std::span<const std::pair<std::int64_t, std::int64_t>>(pads), T{});
  const NdView<const T> w0 = filter.aligned_view<T>();
  if (w0.ndim() != in.ndim())
    throw npu::Error("input ndim(" + std::to_string(in.ndim()) + ") is not equal to weight ndim(" +
                     std::to_string(w0.ndim()) + ").");
  const NdView<const T> w = w0.permuted(p);
  const NdView<const T> b = bias_view<T>(bias);
  NdArray<T> r;
  // Two spatial axes whose channels split into the groups: the f32 engine (the reference's order);
  // the rest, and every failure, through the reference.
  if constexpr (std::is_same_v<T, float>) {
    if (in.ndim() == 4 && stride.size() == 2 && dilation.size() == 2 && groups > 0 &&
        x.shape()[3] % groups == 0 && x.shape()[3] / groups == w.shape()[3] && w.shape()[0] % groups == 0)
      r = conv2d_f32_fast(x.view(), w, b, stride[0], stride[1], dilation[0], dilation[1], groups);
    else
      r = npu_alu::alu::conv_nd<T>(x.view(), w, b, stride, dilation, groups);
  } else {
    r = npu_alu::alu::conv_nd<T>(x.view(), w, b, stride, dilation, groups);
  }
  const std::vector<std::size_t> q = channels_second(r.ndim());
  const NdView<T> back = r.view().permuted(q);
  const std::vector<u64> got(back.shape().begin(), back.shape().end()), want = output.shape().sizes();
  if (got != want)
    throw npu::Error("output shape(" + npu_utils::nd_list_text(got) + ") is not equal to expected shape(" +
                     npu_utils::nd_list_text(want) + ")");
  return channels_second_buffer(std::move(r));
}

template <class T>
Buffer calculate_conv_quantized(const Tensor& input, const Tensor& filter, const Tensor& bias, const Tensor& output,
                                std::span<const npu_ir_common::GeneralPadding> padding, std::span<const u64> stride,
                                std::span<const u64> dilation, u64 groups) {
  const npu_alu::ConvRequantParams params = requant_params(input, filter, output);
  const NdView<const T> in = input.aligned_view<T>();
  const std::vector<std::size_t> p = channels_last(in.ndim());
  const auto pads = general_pads(padding);
  const T zp = zero_point_as<T>(params.input_zero_point);
  const NdArray<T> x =
      npu_utils::pad_array(in.permuted(p), std::span<const std::pair<std::int64_t, std::int64_t>>(pads), zp);
  const NdView<const T> w0 = filter.aligned_view<T>();
  if (w0.ndim() != in.ndim())
    throw npu::Error("input ndim(" + std::to_string(in.ndim()) + ") is not equal to weight ndim(" +
                     std::to_string(w0.ndim()) + ").");
  const NdView<const std::int32_t> b = bias_view<std::int32_t>(bias);
  return channels_second_buffer(
      npu_alu::grouped_conv_quantized<T>(params, x.view(), w0.permuted(p), b, stride, dilation, groups));
}

std::optional<std::string> conv2d_transpose_dilation_refusal(const npu_ir_common::HeightWidth& dilation) {
  if (npu_ir::host_computes_transpose_dilation(dilation)) return std::nullopt;
  return "TODO: transpose conv dilation " + dilation.debug();
}

// The spread form: the input spread by the stride with its zero point, padded by the kernel
// size less one, the stride-1 convolution with the reversed filter, the window cut out.
template <class T>
Buffer calculate_conv2d_transpose_quantized_spread(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                                   const Tensor& output, u64 top, u64 left, u64 sh, u64 sw,
                                                   const npu_ir_common::HeightWidth& dilation, u64 groups) {
  if (const std::optional<std::string> refusal = conv2d_transpose_dilation_refusal(dilation)) throw npu::Error(*refusal);
  const npu_alu::ConvRequantParams params = requant_params(input, filter, output);
  const NdView<const T> in = nhwc_view<T>(input);
  if (in.ndim() != 4) throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
  const T zp = zero_point_as<T>(params.input_zero_point);
  const u64 kh = filter.shape().height(), kw = filter.shape().width();
  const std::int64_t ph = fail_checked::to_i64(fail_checked::sub<u64>(kh, 1));
  const std::int64_t pw = fail_checked::to_i64(fail_checked::sub<u64>(kw, 1));
  const T fill[] = {zp};
  const NdArray<T> spread = sh == 1 && sw == 1 ? in.to_owned() : npu_alu::dilate_spatial<T>(in, sh, sw, fill);
  const NdArray<T> padded = npu_alu::pad_spatial<T>(spread.view(), ph, ph, pw, pw, zp);
  const NdView<const T> f = nhwc_view<T>(filter);
  if (f.ndim() != 4) throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
  const NdArray<T> flipped = npu_alu::flip_spatial<T>(f);
  const NdView<const std::int32_t> b = bias_view<std::int32_t>(bias);
  const u64 oh = output.shape().height(), ow = output.shape().width();
  const NdArray<T> full =
      npu_alu::quantized_grouped_conv2d<T>(params, padded.view(), flipped.view(), b, 1, 1, 1, 1, groups);
  const u64 bottom = fail_checked::add<u64>(top, oh), right = fail_checked::add<u64>(left, ow);
  if (full.ndim() != 4 || bottom > full.shape()[1] || right > full.shape()[2])
    throw npu::Error("the output window (" + std::to_string(top) + ".." + std::to_string(bottom) + ", " +
                     std::to_string(left) + ".." + std::to_string(right) + ") lies outside the full result " +
                     npu_utils::nd_list_text(full.shape()));
  const NdView<const T> window = full.view().slice(
      {npu_utils::SliceRange::full(),
       {fail_checked::to_i64(top), fail_checked::to_i64(bottom), 1},
       {fail_checked::to_i64(left), fail_checked::to_i64(right), 1},
       npu_utils::SliceRange::full()});
  return buffer_in_axis_order(window.to_owned(), output.shape());
}

namespace {

constexpr u64 kLimit = u64{1} << 31;

// Whether the spread form's spreading and padding of an input of `shape` by a kh x kw kernel
// cannot fail: every extent, kernel size and stride in 1..2^31 - 1 and a padded spread image
// below 2^48 elements.
bool spreads_plainly(const NdShape& shape, u64 kh, u64 kw, u64 sh, u64 sw) {
  for (u64 v : {shape[0], shape[1], shape[2], shape[3], kh, kw, sh, sw})
    if (v == 0 || v >= kLimit) return false;
  using npu_utils::saturating_mul;
  const u64 hp = (shape[1] - 1) * sh + 2 * kh - 1, wp = (shape[2] - 1) * sw + 2 * kw - 1;
  return saturating_mul(saturating_mul(saturating_mul(shape[0], hp), wp), shape[3]) < (u64{1} << 48);
}

// dst[2m] = a[m] and dst[2m + 1] = b[m] for the n values of dst (a holds (n + 1) / 2, b n / 2).
template <class T>
[[gnu::always_inline]] inline void interleave_two(const T* __restrict a, const T* __restrict b, u64 n, T* __restrict dst) {
  const u64 pairs = n / 2;
  u64 m = 0;
#if defined(__x86_64__)
  for (; m + 16 <= pairs; m += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + m));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + m));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * m), _mm_unpacklo_epi8(va, vb));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * m + 16), _mm_unpackhi_epi8(va, vb));
  }
  if (m + 8 <= pairs) {
    const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + m));
    const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + m));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * m), _mm_unpacklo_epi8(va, vb));
    m += 8;
  }
#endif
  for (; m < pairs; ++m) {
    dst[2 * m] = a[m];
    dst[2 * m + 1] = b[m];
  }
  if (n % 2) dst[n - 1] = a[pairs];
}

// The oh rows of one output channel where the width's stride is 2 and every row phase's two
// column phases hold codes: row y from row phase ry (from ry0 on, in turn) and its row j (from j0
// on, one on each time ry comes round), at even[ry] + j · even_row[ry] and odd[ry] + j · odd_row[ry].
// Apart, with interleave_two inlined, and on a cache line of its own: inlined into the phases'
// caller, this loop reloaded its values from that function's stack frame each row, and its time
// moved with where the linker placed the caller (the same instructions 80 bytes further on made
// qdq_decoder's host run about 1.1x slower on a Zen 5).
template <class T>
[[gnu::noinline, gnu::aligned(64)]] void interleave_rows(const T* const* even, const u64* even_row, const T* const* odd,
                                                         const u64* odd_row, u64 sh, u64 ry0, u64 j0, u64 oh, u64 ow,
                                                         T* dst) {
  for (u64 y = 0, ry = ry0, j = j0; y < oh; ++y, dst += ow) {
    interleave_two(even[ry] + j * even_row[ry], odd[ry] + j * odd_row[ry], ow, dst);
    if (++ry == sh) ry = 0, ++j;
  }
}

// Of a full extent, the positions p ≡ r (mod s); and of a kernel extent, the taps k ≡ r (mod s).
u64 phase_extent(u64 full, u64 r, u64 s) { return r < full ? (full - r + s - 1) / s : 0; }

// The transposed convolution as one small convolution per stride phase: full-result position
// (ry + sh·j, rx + sw·i) sums only the taps (ry + sh·t, rx + sw·u), whose inputs are (j - t, i - u),
// so each phase is a stride-1 convolution of the input itself, padded by its tap counts less one
// with the zero point, with the reversed sub-filter of those taps; the products the spread form
// makes on its fill are (w - zw) · 0 and are not made. Phases without taps hold the bias alone.
// The convolutions run on the 8-bit engines (the plane route for channels-first tensors, else the
// channels-last engine); where the kernel is no larger than the stride they are one pointwise
// convolution with every phase's channels.
// Only where the sizes prove no partial sum of either form can leave i32 (the phase's taps bound
// every partial sum of the spread form, whose other products add 0): the sums are then equal
// whatever their order, so the codes are the spread form's, and so is any failure (an output
// offset that takes a code out of i32). Nothing elsewhere, before any step that could fail
// otherwise than the spread form's steps do.
// A thread's views of a transposed convolution's operands and its bias codes, kept from call to
// call for their lists.
template <class T>
struct TransposeScratch {
  NdView<const T> in, filter, planes;
  std::vector<T> bias_codes, bias_rows;
  std::size_t bytes() const { return (bias_codes.capacity() + bias_rows.capacity()) * sizeof(T); }
};
constexpr std::size_t kTransposeScratchKept = std::size_t{256} << 10;

// `plan`, where given, was kept for these very tensors: its record, tables and bias stand for
// `params`' and the bias view's (b may then be null); `planes`, where given, is the input as it
// lies, channels first, for the plane route.
template <class T>
std::optional<Buffer> transpose_by_phases(const npu_alu::ConvRequantParams& params, const NdView<const T>& in,
                                          const NdView<const T>& f, const NdView<const std::int32_t>* b, u64 top,
                                          u64 left, u64 sh, u64 sw, u64 groups, u64 oh, u64 ow,
                                          const npu_ir_common::TensorShape& out_shape, const NdView<const T>* planes,
                                          TransposeScratch<T>& scratch, std::shared_ptr<const TransposePlan>& plan) {
  const TransposePlan* const kept = plan.get();
  if (in.ndim() != 4 || f.ndim() != 4 || (!kept && (b == nullptr || b->ndim() != 1)) ||
      npu_utils::log::enabled(npu_utils::log::Level::Debug, "npu_alu::quantization::convolution"))
    return std::nullopt;
  const NdShape& s = in.shape();
  const u64 n = s[0], h = s[1], w = s[2], c = s[3];
  const u64 co = f.shape()[0], kh = f.shape()[1], kw = f.shape()[2], cg = f.shape()[3];
  for (u64 v : {n, h, w, c, co, kh, kw, cg, sh, sw})
    if (v == 0 || v >= kLimit) return std::nullopt;
  for (u64 v : {top, left, oh, ow})
    if (v >= kLimit) return std::nullopt;
  if (groups == 0 || cg * groups != c || co % groups != 0 || (kept ? kept->bias.size() : b->shape()[0]) < co)
    return std::nullopt;
  const u64 fh = (h - 1) * sh + kh, fw = (w - 1) * sw + kw;
  if (top + oh > fh || left + ow > fw) return std::nullopt;
  // The result as large as the spread form's padded input at most, in channels.
  if (co > c && !spreads_plainly(NdShape{n, h, w, co}, kh, kw, sh, sw)) return std::nullopt;
  const bool whole = params.multipliers.size() == co;
  if (whole ? params.left_shifts.size() < co || params.weight_zero_points.size() < co
            : params.multipliers.empty() || params.left_shifts.empty() || params.weight_zero_points.empty())
    return std::nullopt;
  // The tables and the bias: the kept plan's, else made here (and kept with the plan made below).
  std::optional<npu_alu::ExpandedRequant> expanded;
  std::vector<std::int32_t> made_bias;
  if (!kept) {
    expanded = npu_alu::expand_requant(params, co);
    made_bias.resize(co);
    for (u64 j = 0; j < co; ++j) made_bias[j] = b->at({j});
  }
  const npu_alu::ExpandedRequant& tables = kept ? kept->tables : *expanded;
  const std::span<const std::int32_t> bias_v = kept ? std::span<const std::int32_t>(kept->bias) : made_bias;
  // Phase 0 has the most taps.
  const u64 taps = phase_extent(kh, 0, sh) * phase_extent(kw, 0, sw) * cg;
  const u64 max_x = code_distance<T>(params.input_zero_point);
  for (u64 j = 0; j < co; ++j) {
    if (!npu_alu::sums_fit_i32(taps, max_x, code_distance<T>(tables.weight_zero_points[j]),
                               static_cast<u64>(std::abs(std::int64_t{bias_v[j]}))))
      return std::nullopt;
  }

  // The phases, with their rows and columns of the full result, their tap counts and their rows
  // j0 .. j1 - 1 and columns i0 .. i1 - 1 inside the window.
  // (These lists, of sh · sw entries at most, on the stack.)
  struct Phase {
    u64 ry, rx, rows, cols, th, tw, j0, j1, i0, i1;
  };
  constexpr std::size_t kFewPhases = 16;
  const npu_utils::FewOnStack<Phase, kFewPhases> phase_room(sh * sw);
  std::size_t phase_count = 0;
  for (u64 ry = 0; ry < sh; ++ry)
    for (u64 rx = 0; rx < sw; ++rx) {
      const u64 rows = phase_extent(fh, ry, sh), cols = phase_extent(fw, rx, sw);
      if (rows == 0 || cols == 0) continue;
      phase_room[phase_count++] =
          Phase{ry, rx, rows, cols, phase_extent(kh, ry, sh), phase_extent(kw, rx, sw),
                top > ry ? (top - ry + sh - 1) / sh : 0, std::min(rows, phase_extent(top + oh, ry, sh)),
                left > rx ? (left - rx + sw - 1) / sw : 0, std::min(cols, phase_extent(left + ow, rx, sw))};
    }
  const std::span<const Phase> phases = phase_room.span().first(phase_count);
  // Where a phase has no taps: the bias alone, requantized as every position of the full result
  // would be.
  std::vector<T>& bias_codes = scratch.bias_codes;
  bias_codes.clear();
  for (const Phase& p : phases)
    if ((p.th == 0 || p.tw == 0) && bias_codes.empty())
      for (u64 j = 0; j < co; ++j)
        bias_codes.push_back(npu_utils::saturating_cast<T>(fail_checked::add<std::int32_t>(
            npu_alu::multiply_by_quantized_multiplier(bias_v[j], tables.multipliers[j], tables.left_shifts[j]),
            params.output_offset)));
  // The convolutions to run: one per phase with taps, or, where no phase has more than one tap
  // row and column (a kernel no larger than the stride), one for them all, its output channels the
  // phases' side by side within each group (channel o of phase slot q at
  // (o / cpg) · slots · cpg + q · cpg + o mod cpg), the filter's taps as they are.
  // A job's phases are members[first, first + slots), in slot order.
  struct Job {
    std::size_t first, slots;
    u64 th, tw;
  };
  const npu_utils::FewOnStack<const Phase*, kFewPhases> members(phase_count);
  const npu_utils::FewOnStack<Job, kFewPhases> job_room(phase_count);
  std::size_t member_count = 0, job_count = 0;
  // Small phases go in one convolution too: each phase's taps then fill phase 0's tap counts, the
  // taps it lacks holding the weight zero point (products 0, which leave every sum as it was), and
  // the rows and columns past its own are cut off. That costs more products than it saves calls
  // only on large phases.
  const u64 th0 = phase_extent(kh, 0, sh), tw0 = phase_extent(kw, 0, sw);
  bool fill_codes = true;
  for (u64 j = 0; j < co; ++j)
    fill_codes = fill_codes && tables.weight_zero_points[j] >= std::numeric_limits<T>::min() &&
                 tables.weight_zero_points[j] <= std::numeric_limits<T>::max();
  // The products the joined form adds (saturating: any large size keeps the phases apart).
  using npu_utils::saturating_mul;
  auto macs = [&](u64 th, u64 tw) {
    return saturating_mul(saturating_mul(saturating_mul(n, h + th - 1), w + tw - 1), saturating_mul(th * tw, co * cg));
  };
  u64 added = 0, tap_phases = 0;
  for (const Phase& p : phases)
    if (p.th != 0 && p.tw != 0) {
      added = npu_utils::saturating_add(added, macs(th0, tw0) - macs(p.th, p.tw));
      ++tap_phases;
    }
  constexpr u64 kMacsPerCall = u64{1} << 16;  // about what a convolution call costs besides its products
  const bool join = (kh <= sh && kw <= sw) || (fill_codes && tap_phases > 1 && added <= kMacsPerCall * (tap_phases - 1));
  if (join) {
    for (const Phase& p : phases)
      if (p.th != 0 && p.tw != 0) members[member_count++] = &p;
    if (member_count > 0) job_room[job_count++] = Job{0, member_count, th0, tw0};
  } else {
    for (const Phase& p : phases)
      if (p.th != 0 && p.tw != 0) {
        members[member_count] = &p;
        job_room[job_count++] = Job{member_count++, 1, p.th, p.tw};
      }
  }
  const std::span<const Job> jobs = job_room.span().first(job_count);
  const auto member = [&](const Job& job, u64 q) -> const Phase& { return *members[job.first + q]; };
  const u64 cpg = co / groups;
  // A job's filter [slots · C_out, th, tw, Cg] (tap (t, u) of a phase is the filter's tap
  // (ry + sh·(th - 1 - t), rx + sw·(tw - 1 - u))), bias and requantization record, its tables
  // expanded to its channels.
  const auto& fs = f.strides();
  struct Operands {
    NdArray<T> filter;
    NdArray<std::int32_t> bias;
    npu_alu::ConvRequantParams params;
  };
  auto operands = [&](const Job& job) {
    const u64 slots = job.slots, cj = slots * co;
    Operands ops{NdArray<T>(NdShape{cj, job.th, job.tw, cg}, T{}), NdArray<std::int32_t>(NdShape{cj}, 0), params};
    ops.params.multipliers.resize(cj);
    ops.params.left_shifts.resize(cj);
    ops.params.weight_zero_points.resize(cj);
    T* const fp = ops.filter.view().data();
    std::int32_t* const bp = ops.bias.view().data();
    for (u64 q = 0; q < slots; ++q) {
      const Phase& p = member(job, q);
      for (u64 o = 0; o < co; ++o) {
        const u64 at = (o / cpg) * slots * cpg + q * cpg + o % cpg;
        bp[at] = bias_v[o];
        ops.params.multipliers[at] = tables.multipliers[o];
        ops.params.left_shifts[at] = tables.left_shifts[o];
        ops.params.weight_zero_points[at] = tables.weight_zero_points[o];
        T* sp = fp + at * job.th * job.tw * cg;
        const T zw = static_cast<T>(tables.weight_zero_points[o]);
        for (u64 t = 0; t < job.th; ++t)
          for (u64 u = 0; u < job.tw; ++u) {
            // The phase's own tap (ry + sh·(th - 1 - t'), ...) with t' = t less the taps it lacks.
            const u64 back_t = job.th - 1 - t, back_u = job.tw - 1 - u;
            if (back_t >= p.th || back_u >= p.tw) {
              sp = std::fill_n(sp, cg, zw);
              continue;
            }
            const T* src = f.data() + static_cast<std::int64_t>(o) * fs[0] +
                           static_cast<std::int64_t>(p.ry + sh * back_t) * fs[1] +
                           static_cast<std::int64_t>(p.rx + sw * back_u) * fs[2];
            for (u64 k = 0; k < cg; ++k) *sp++ = src[static_cast<std::int64_t>(k) * fs[3]];
          }
      }
    }
    return ops;
  };
  auto job_pads = [](const Job& job) { return std::array<u64, 4>{job.th - 1, job.th - 1, job.tw - 1, job.tw - 1}; };
  // Where phase p's rows j0 .. j1 - 1 and columns i0 .. i1 - 1 go: full-result position
  // (ry + sh·j, rx + sw·i) less the window's origin.
  auto out_row = [&](const Phase& p, u64 j) { return p.ry + j * sh - top; };

  // Channels first in and out: the plane route, which reads and writes that layout as it lies
  // (group by group), each phase's rows placed straight into the output's rows; where it would run one
  // convolution per phase, only for few channels (the channels-last engine's wide channel blocks
  // serve better once half full). A convolution it does not serve sends the whole call to the
  // channels-last engine below.
  if (planes && (jobs.size() <= 1 || co <= kDotTileChannels / 2)) {
    // The convolutions' plane plans: the kept ones where they were made for these strides, groups
    // and jobs, else made here and handed back to be kept.
    if (!(plan && plan->sh == sh && plan->sw == sw && plan->groups == groups && plan->joined == join &&
          plan->jobs.size() == jobs.size())) {
      auto made = std::make_shared<TransposePlan>();
      made->sh = sh, made->sw = sw, made->groups = groups, made->joined = join;
      made->params = params;
      made->tables = tables;
      made->bias.assign(bias_v.begin(), bias_v.end());
      for (const Job& job : jobs) {
        const Operands ops = operands(job);
        made->jobs.push_back(make_plane_plan<T>(ops.params, ops.filter.view(), ops.bias.view(), groups));
      }
      plan = std::move(made);
    }
    // Where each phase's rows lie (by ry · sw + rx): row j of channel o of image b at
    // base + b · image + ((o / cpg) · slots · cpg + o mod cpg) · plane + j · row, from column i0 on.
    struct Source {
      const T* base = nullptr;
      u64 image = 0, slots = 1, plane = 0, row = 0, i0 = 0, i1 = 0;
    };
    const npu_utils::FewOnStack<Source, kFewPhases> sources(sh * sw);
    for (Source& src : sources) src = Source{};
    // Each job's codes in an aligned block of the thread's cache.
    const npu_utils::FewOnStack<Buffer, kFewPhases> results(jobs.size());
    bool served = true;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      const Job& job = jobs[k];
      std::optional<Buffer> r = run_plane_buffer<T>(*plan->jobs[k], *planes, job_pads(job), 1, 1, 1, 1);
      if (!r) {
        served = false;
        break;
      }
      results[k] = std::move(*r);
      const T* const codes = reinterpret_cast<const T*>(results[k].as_bytes().data());
      const u64 slots = job.slots, plane = (h + job.th - 1) * (w + job.tw - 1);
      for (u64 q = 0; q < slots; ++q) {
        const Phase& p = member(job, q);
        sources[p.ry * sw + p.rx] =
            Source{codes + q * cpg * plane, slots * co * plane, slots, plane, w + job.tw - 1, p.i0, p.i1};
      }
    }
    if (served) {
      // Phases without taps read their channel's bias code in every row.
      u64 widest = 0;
      for (const Phase& p : phases)
        if (p.th == 0 || p.tw == 0) widest = std::max(widest, p.cols);
      std::vector<T>& bias_rows = scratch.bias_rows;
      bias_rows.resize(co * widest);
      for (u64 o = 0; o < co && widest > 0; ++o) std::fill_n(bias_rows.data() + o * widest, widest, bias_codes[o]);
      for (const Phase& p : phases)
        if (p.th == 0 || p.tw == 0) sources[p.ry * sw + p.rx] = Source{bias_rows.data(), 0, 1, widest, 0, p.i0, p.i1};
      // Each output row from its phases' rows: output column x of row y is column (x + left) / sw
      // of phase ((y + top) mod sh, (x + left) mod sw), row (y + top) / sh.
      // Left unfilled: every output position lies in a phase's rows j0 .. j1 - 1 and columns
      // i0 .. i1 - 1, which a job's codes or the bias rows give, so each row below is written whole.
      Buffer result = Buffer::allocate_unfilled(npu_utils::panic_checked::mul<u64>(n * co * oh * ow, sizeof(T)));
      T* const codes = reinterpret_cast<T*>(result.as_bytes_mut().data());
      const npu_utils::FewOnStack<const T*, kFewPhases> channel(sh * sw);  // each phase's row 0 of the channel
      const u64 even = left % 2, odd = (left + 1) % 2;
      // Where the width's stride is 2: each row phase's two column phases, from the window's column.
      const npu_utils::FewOnStack<const T*, kFewPhases> even_rows(sh), odd_rows(sh);
      const npu_utils::FewOnStack<u64, kFewPhases> even_steps(sh), odd_steps(sh);
      for (u64 ry = 0; ry < sh && sw == 2; ++ry) {
        even_steps[ry] = sources[ry * sw + even].row;
        odd_steps[ry] = sources[ry * sw + odd].row;
      }
      for (u64 b_n = 0; b_n < n; ++b_n)
        for (u64 o = 0; o < co; ++o) {
          const u64 g = o / cpg, k = o % cpg;
          for (u64 f = 0; f < sh * sw; ++f) {
            const Source& src = sources[f];
            channel[f] = src.base ? src.base + b_n * src.image + (g * src.slots * cpg + k) * src.plane : nullptr;
          }
          T* dst = codes + (b_n * co + o) * oh * ow;
          bool paired = sw == 2;
          for (u64 ry = 0; ry < sh && paired; ++ry) {
            const T* const e = channel[ry * sw + even];
            const T* const d = channel[ry * sw + odd];
            paired = e && d;
            if (paired) {
              even_rows[ry] = e + left / 2;
              odd_rows[ry] = d + (left + 1) / 2;
            }
          }
          if (paired) {
            interleave_rows(even_rows.span().data(), even_steps.span().data(), odd_rows.span().data(),
                            odd_steps.span().data(), sh, top % sh, top / sh, oh, ow, dst);
            continue;
          }
          for (u64 y = 0, ry = top % sh, j = top / sh; y < oh; ++y, dst += ow) {
            const Source* const row_phases = sources.span().data() + ry * sw;
            const T* const* const rows = channel.span().data() + ry * sw;
            if (sw == 2 && rows[even] && rows[odd]) {
              interleave_two(rows[even] + j * row_phases[even].row + left / 2,
                             rows[odd] + j * row_phases[odd].row + (left + 1) / 2, ow, dst);
            } else {
              for (u64 rx = 0; rx < sw; ++rx) {
                const Source& src = row_phases[rx];
                if (!rows[rx]) continue;
                const T* const from = rows[rx] + j * src.row + src.i0;
                T* const to = dst + rx + src.i0 * sw - left;
                for (u64 i = 0; i < src.i1 - src.i0; ++i) to[i * sw] = from[i];
              }
            }
            if (++ry == sh) ry = 0, ++j;
          }
        }
      return result;
    }
  }

  // The input once in dense [N, H, W, C] order, which every convolution reads.
  std::vector<T> dense;
  NdView<const T> x = in;
  if (!in.is_standard_layout()) {
    dense.resize(in.size());
    copy_4d(in, dense.data(), {h * w * c, w * c, c});
    x = NdView<const T>(dense.data(), s);
  }
  const T zp = static_cast<T>(params.input_zero_point);
  NdArray<T> window(NdShape{n, oh, ow, co}, T{});
  T* const out = window.view().data();
  // A position's channels from `src`, group by group (cpg apart in the output, `stride` in src).
  auto place = [&](const Phase& p, u64 b_n, u64 j, u64 i, const T* src, u64 stride) {
    T* dst = out + ((b_n * oh + out_row(p, j)) * ow + p.rx + i * sw - left) * co;
    for (u64 g = 0; g < groups; ++g) std::memcpy(dst + g * cpg, src + g * stride, cpg * sizeof(T));
  };
  for (const Job& job : jobs) {
    const Operands ops = operands(job);
    const NdArray<T> r = quantized_conv2d_padded<T>(ops.params, x, job_pads(job), zp, ops.filter.view(), ops.bias.view(),
                                                    1, 1, 1, 1, groups);
    const u64 slots = job.slots, rows = h + job.th - 1, cols = w + job.tw - 1, cj = slots * co;
    const T* rp = r.view().data();
    for (u64 q = 0; q < slots; ++q) {
      const Phase& p = member(job, q);
      for (u64 b_n = 0; b_n < n; ++b_n)
        for (u64 j = p.j0; j < p.j1; ++j)
          for (u64 i = p.i0; i < p.i1; ++i) place(p, b_n, j, i, rp + ((b_n * rows + j) * cols + i) * cj + q * cpg, slots * cpg);
    }
  }
  for (const Phase& p : phases) {
    if (p.th != 0 && p.tw != 0) continue;
    for (u64 b_n = 0; b_n < n; ++b_n)
      for (u64 j = p.j0; j < p.j1; ++j)
        for (u64 i = p.i0; i < p.i1; ++i) place(p, b_n, j, i, bias_codes.data(), cpg);
  }
  return buffer_in_axis_order(std::move(window), out_shape);
}

}  // namespace

template <class T>
Buffer calculate_conv2d_transpose_quantized(const Tensor& input, const Tensor& filter, const Tensor& bias,
                                            const Tensor& output, u64 top, u64 left, u64 sh, u64 sw,
                                            const npu_ir_common::HeightWidth& dilation, u64 groups) {
  // The spread form's steps up to its convolution, in its order (with their failures); the phases
  // skip only its spreading and padding, which cannot fail on the sizes they take.
  if (!conv2d_transpose_dilation_refusal(dilation)) {
    // Where the input and the output are channels first (the plane route's layout): the plan kept
    // for these tensors, made from these very types, filter and bias, so that their record is the
    // plan's (and making it again would pass).
    const bool channels_first = is_nchw_order(input.shape()) && is_nchw_order(output.shape());
    std::shared_ptr<const TransposePlan> plan;
    if (channels_first) plan = kept_transpose_plan(input, filter, bias, output);
    const std::shared_ptr<const TransposePlan> kept = plan;
    std::optional<npu_alu::ConvRequantParams> made;
    if (!kept) made = requant_params(input, filter, output);
    const npu_alu::ConvRequantParams& params = kept ? kept->params : *made;
    // The views in the thread's kept lists; their pointers and any owner they took let go as the
    // call ends.
    const npu_utils::ThreadScratch<TransposeScratch<T>> scratch(kTransposeScratchKept);
    struct Release {
      TransposeScratch<T>& s;
      ~Release() {
        for (NdView<const T>* v : {&s.in, &s.filter, &s.planes}) v->assign_row_major(nullptr, {});
      }
    } const release{*scratch};
    NdView<const T>& in = scratch->in;
    nhwc_view_into<T>(input, in);
    if (in.ndim() == 4) {
      (void)zero_point_as<T>(params.input_zero_point);
      const u64 kh = filter.shape().height(), kw = filter.shape().width();
      if (spreads_plainly(in.shape(), kh, kw, sh, sw)) {
        NdView<const T>& f = scratch->filter;
        nhwc_view_into<T>(filter, f);
        if (f.ndim() == 4) {
          // The bias's view and its check, which a kept plan passed.
          std::optional<NdView<const std::int32_t>> b;
          if (!kept) b = bias_view<std::int32_t>(bias);
          const u64 oh = output.shape().height(), ow = output.shape().width();
          const NdView<const T>* planes = nullptr;
          if (channels_first) {
            aligned_view_into<T>(input, scratch->planes);
            planes = &scratch->planes;
          }
          std::optional<Buffer> done = transpose_by_phases<T>(params, in, f, b ? &*b : nullptr, top, left, sh, sw,
                                                              groups, oh, ow, output.shape(), planes, *scratch, plan);
          if (plan && plan != kept) keep_transpose_plan(input, filter, bias, output, std::move(plan));
          if (done) return std::move(*done);
        }
      }
    }
  }
  return calculate_conv2d_transpose_quantized_spread<T>(input, filter, bias, output, top, left, sh, sw, dilation,
                                                        groups);
}

#define NPU_CONV_FLOAT(T)                                                                                           \
  template Buffer calculate_conv_float<T>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,              \
                                          std::span<const npu_ir_common::GeneralPadding>, std::span<const u64>,   \
                                          std::span<const u64>, u64);
#define NPU_CONV_QUANTIZED(T)                                                                                       \
  template Buffer calculate_conv_quantized<T>(const Tensor&, const Tensor&, const Tensor&, const Tensor&,          \
                                              std::span<const npu_ir_common::GeneralPadding>, std::span<const u64>, \
                                              std::span<const u64>, u64);                                          \
  template Buffer calculate_conv2d_transpose_quantized<T>(const Tensor&, const Tensor&, const Tensor&,              \
                                                          const Tensor&, u64, u64, u64, u64,                        \
                                                          const npu_ir_common::HeightWidth&, u64);                  \
  template Buffer calculate_conv2d_transpose_quantized_spread<T>(const Tensor&, const Tensor&, const Tensor&,       \
                                                                 const Tensor&, u64, u64, u64, u64,                 \
                                                                 const npu_ir_common::HeightWidth&, u64);
NPU_CONV_FLOAT(float)
NPU_CONV_FLOAT(npu_alu::bf16)
NPU_CONV_QUANTIZED(std::uint8_t)
NPU_CONV_QUANTIZED(std::int8_t)
#undef NPU_CONV_FLOAT
#undef NPU_CONV_QUANTIZED

}  // namespace npu_executor_common::kernels
