// What the convolution family's units share: the moves into and out of the canonical
// [Batch, Height, Width, Channel] order, and the quantization reads.
#pragma once

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu_alu/bf16.h"
#include "npu_alu/convolution.h"
#include "npu_executor_common/kernels/dense_codes.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "npu_executor_common/kernels/nd_instances.h"
#include "npu_ir_common/axis_orders.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/thread_scratch.h"
#include "transpose_bytes.h"

namespace npu_executor_common::kernels::detail {

using npu_alu::bf16;
using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::Tensor;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using u64 = std::uint64_t;

// The kind a C++ element type stands for in this family.
template <class T>
constexpr ElementKind kind_of() {
  if constexpr (std::is_same_v<T, float>) return ElementKind::Float32;
  else if constexpr (std::is_same_v<T, bf16>) return ElementKind::Bfloat16;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return ElementKind::Uint8;
  else if constexpr (std::is_same_v<T, std::int8_t>) return ElementKind::Int8;
  else return ElementKind::Int32;
}

// The gather permutation that brings a tensor of `shape`'s axes into `target` order.
inline std::vector<std::size_t> permutation_to(const npu_ir_common::AxisSet& from, const npu_ir_common::AxisSet& target) {
  const std::vector<u64> p = npu_ir_common::AxisSet::permutation_between(from, target);
  return std::vector<std::size_t>(p.begin(), p.end());
}

// The aligned view of a labeled 4-axis tensor with its axes in [N, H, W, C] order (`axes` its
// shape's axes, where the caller has them already).
template <class T>
NdView<const T> nhwc_view_of(const Tensor& t, const npu_ir_common::AxisSet& axes) {
  // Already in that order: the view as it is, without a permutation to build and apply.
  if (axes == npu_ir_common::AXES_NHWC()) return t.aligned_view<T>();
  const std::vector<std::size_t> perm = permutation_to(axes, npu_ir_common::AXES_NHWC());
  return t.aligned_view<T>().permuted(perm);
}

// The positions of Batch, Height, Width and Channel in a labeled shape of those four axes, read
// from its map (permutation_to(shape.axes(), AXES_NHWC()) without building either list); nothing
// for another shape, whose callers take the general road and its messages.
inline std::optional<std::array<std::size_t, 4>> nhwc_positions(const npu_ir_common::TensorShape& shape) {
  if (!shape.is_labeled()) return std::nullopt;
  const npu_ir_common::AxisSizeMap& m = shape.as_labeled().axis_size_map;
  using npu_ir_common::Axis;
  constexpr Axis kNhwc[4] = {Axis::Batch, Axis::Height, Axis::Width, Axis::Channel};
  if (m.len() != 4) return std::nullopt;
  std::array<std::size_t, 4> at{};
  for (std::size_t k = 0; k < 4; ++k) {
    if (!m.contains(kNhwc[k])) return std::nullopt;
    at[k] = m.index_of(kNhwc[k]);
  }
  return at;
}

// The axes of a 4-axis shape as positions in [N, H, W, C] (axis i is axis perm[i] of that order:
// permutation_to(AXES_NHWC(), shape.axes())), read in place for a labeled shape; nothing for
// another count of axes.
inline std::optional<std::array<std::size_t, 4>> order_in_nhwc(const npu_ir_common::TensorShape& shape) {
  std::array<std::size_t, 4> perm{};
  if (const auto at = nhwc_positions(shape)) {
    for (std::size_t k = 0; k < 4; ++k) perm[(*at)[k]] = k;
    return perm;
  }
  const std::vector<std::size_t> p = permutation_to(npu_ir_common::AXES_NHWC(), shape.axes());
  if (p.size() != 4) return std::nullopt;
  std::copy(p.begin(), p.end(), perm.begin());
  return perm;
}

template <class T>
NdView<const T> nhwc_view(const Tensor& t, const npu_ir_common::TensorShape& shape) {
  if (const auto at = nhwc_positions(shape)) {
    if (*at == std::array<std::size_t, 4>{0, 1, 2, 3}) return t.aligned_view<T>();
    return t.aligned_view<T>().permuted(*at);
  }
  return nhwc_view_of<T>(t, shape.axes());
}
template <class T>
NdView<const T> nhwc_view(const Tensor& t) {
  return nhwc_view<T>(t, t.shape());
}

// t.aligned_view<T>() into a view the caller keeps, in its lists (no allocation once they are as
// long): for a shape whose sizes lie plainly (plain_sizes) and a buffer that holds its elements,
// at T's alignment, read where they lie; any other tensor gets the view aligned_view makes, and
// its checks.
template <class T>
void aligned_view_into(const Tensor& t, NdView<const T>& into) {
  const std::optional<PlainSizes> sizes = plain_sizes(t.shape());
  const std::uint8_t* const bytes = t.buffer().as_bytes().data();
  if (!sizes || !npu_ir_common::ElementTraits<T>::accepts(t.element_type().kind()) ||
      reinterpret_cast<std::uintptr_t>(bytes) % alignof(T) != 0) {
    into = t.aligned_view<T>();
    return;
  }
  u64 count = 1;
  for (const u64 size : sizes->span()) count = npu_utils::saturating_mul(count, size);
  if (count == 0 || count > t.buffer().len() / sizeof(T)) {
    into = t.aligned_view<T>();
    return;
  }
  into.assign_row_major(reinterpret_cast<const T*>(bytes), sizes->span());
}

// nhwc_view(t) into a view the caller keeps, as aligned_view_into keeps it: for a labeled shape
// of four axes, its axes permuted in place; any other tensor gets the view nhwc_view makes, and
// its checks.
template <class T>
void nhwc_view_into(const Tensor& t, NdView<const T>& into) {
  const std::optional<std::array<std::size_t, 4>> at = nhwc_positions(t.shape());
  if (!at) {
    into = nhwc_view<T>(t);
    return;
  }
  aligned_view_into<T>(t, into);
  if (*at == std::array<std::size_t, 4>{0, 1, 2, 3}) return;
  NdView<const T> permuted = std::move(into).permuted(*at);
  into = std::move(permuted);
}

// A view kept on the thread from call to call for its lists, which the *_view_into calls fill:
// a kernel that views its input at every call makes none once they are as long. Its pointer and
// any owner it took let go as the call ends.
template <class T>
class ThreadView {
 public:
  ThreadView() : kept_(0) {}
  ~ThreadView() { kept_->view.assign_row_major(nullptr, {}); }
  ThreadView(const ThreadView&) = delete;
  ThreadView& operator=(const ThreadView&) = delete;
  NdView<const T>& operator*() const { return kept_->view; }

 private:
  struct Kept {
    NdView<const T> view;
    std::size_t bytes() const { return 0; }
  };
  npu_utils::ThreadScratch<Kept> kept_;
};

// Whether a tensor of `shape` lies in [N, H, W, C] order (never throws: other axes are simply not).
inline bool is_nhwc_order(const npu_ir_common::TensorShape& shape) { return shape.axes_equal(npu_ir_common::AXES_NHWC()); }
inline bool is_nchw_order(const npu_ir_common::TensorShape& shape) { return shape.is_nchw(); }

// Copies a 4-axis view (any strides) element by element to dst, element [a, b, c, d] to
// dst[a * into[0] + b * into[1] + c * into[2] + d]: four plain loops, where the view's general
// walk carries its index for every element.
// Bytes whose copy is a transpose of two axes go through 16 x 16 register tiles.
template <class T>
void copy_4d(const NdView<const T>& src, T* dst, const std::array<u64, 3>& into) {
  const NdShape& d = src.shape();
  const auto& st = src.strides();
  if constexpr (sizeof(T) == 1) {
    if (transpose_copy_4d_bytes(reinterpret_cast<const std::uint8_t*>(src.data()), {d[0], d[1], d[2], d[3]},
                                {st[0], st[1], st[2], st[3]}, reinterpret_cast<std::uint8_t*>(dst), into)) {
      return;
    }
  }
  // A last axis shorter than an axis the source walks in order (a few positions of many channels):
  // that axis innermost, read in order, where the loop below would step across the source for
  // every element.
  for (int k = 2; k >= 0; --k) {
    if (st[k] != 1 || st[3] == 1 || d[k] <= d[3]) continue;
    const int o0 = k == 0 ? 1 : 0, o1 = k == 2 ? 1 : 2;
    for (u64 p = 0; p < d[o0]; ++p)
      for (u64 q = 0; q < d[o1]; ++q)
        for (u64 i = 0; i < d[3]; ++i) {
          const T* s = src.data() + static_cast<std::int64_t>(p) * st[o0] + static_cast<std::int64_t>(q) * st[o1] +
                       static_cast<std::int64_t>(i) * st[3];
          T* o = dst + p * into[o0] + q * into[o1] + i;
          for (u64 j = 0; j < d[k]; ++j) o[j * into[k]] = s[j];
        }
    return;
  }
  for (u64 a = 0; a < d[0]; ++a)
    for (u64 b = 0; b < d[1]; ++b)
      for (u64 c = 0; c < d[2]; ++c) {
        const T* p = src.data() + static_cast<std::int64_t>(a) * st[0] + static_cast<std::int64_t>(b) * st[1] +
                     static_cast<std::int64_t>(c) * st[2];
        T* o = dst + a * into[0] + b * into[1] + c * into[2];
        const std::int64_t step = st[3];
        for (u64 i = 0; i < d[3]; ++i) o[i] = p[static_cast<std::int64_t>(i) * step];
      }
}

// A result in [N, H, W, C] order copied into a new buffer in the axis order of `shape`.
template <class T>
Buffer buffer_copied_in_axis_order(const NdView<const T>& nhwc, const npu_ir_common::TensorShape& shape) {
  const auto order = order_in_nhwc(shape);
  const NdView<const T> src =
      order ? nhwc.permuted(*order) : nhwc.permuted(permutation_to(npu_ir_common::AXES_NHWC(), shape.axes()));
  if (src.ndim() != 4) return npu_ir_common::Storage::from_vec(src.to_vec());
  const NdShape& d = src.shape();
  std::vector<T> v(src.size());
  copy_4d(src, v.data(), {d[1] * d[2] * d[3], d[2] * d[3], d[3]});
  return npu_ir_common::Storage::from_vec(std::move(v));
}
// The same of an owned array: already in the output's order, its storage becomes the buffer
// without a copy.
template <class T>
Buffer buffer_in_axis_order(NdArray<T>&& nhwc, const npu_ir_common::TensorShape& shape) {
  if (is_nhwc_order(shape)) return npu_ir_common::Storage::from_vec(npu_utils::array_into_vec(std::move(nhwc)));
  return buffer_copied_in_axis_order(std::as_const(nhwc).view(), shape);
}

// A one-axis view of a bias; another rank is the array layer's dimension error.
template <class T>
NdView<const T> bias_view(const Tensor& bias) {
  NdView<const T> v = bias.aligned_view<T>();
  if (v.ndim() != 1)
    throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes: expected 1 dimension, found " +
                     std::to_string(v.ndim()));
  return v;
}

// The input zero point as a T, or "out of range integral type conversion attempted".
template <class T>
T zero_point_as(std::int32_t zp) {
  if (zp < std::numeric_limits<T>::min() || zp > std::numeric_limits<T>::max()) throw npu::Error(npu_utils::kIntConversion);
  return static_cast<T>(zp);
}

// The largest |code - zero_point| of a T code: the operand bound of the convolutions' proofs.
template <class T>
u64 code_distance(std::int32_t zero_point) {
  const std::int64_t lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  return static_cast<u64>(std::max(std::abs(lo - zero_point), std::abs(hi - zero_point)));
}

// The requantization record of a quantized convolution from its three tensors' types.
inline npu_alu::ConvRequantParams requant_params(const Tensor& input, const npu_ir_common::ElementType& filter_type,
                                                 const Tensor& output) {
  const auto [s_in, zp_in] = input.element_type().scale_and_zero_point();
  const auto [s_out, zp_out] = output.element_type().scale_and_zero_point();
  const std::vector<double> s_w = filter_type.scales();
  return npu_alu::ConvRequantParams(s_w, zp_in, filter_type.zero_points(), zp_out, s_in, s_out);
}
inline npu_alu::ConvRequantParams requant_params(const Tensor& input, const Tensor& filter, const Tensor& output) {
  return requant_params(input, filter.element_type(), output);
}

// An [N, H, W, C] input padded by `pads` with `fill`: a new array, or the view itself when every
// amount is 0 (the same elements without a copy).
template <class T>
struct Padded {
  NdArray<T> owned;
  NdView<const T> view;
};
// A 4-axis view (any strides) padded in Height and Width with `fill`, as the padding steps make
// it: nothing unless every extent and amount is below 2^31 and no extent is 0, so that none of
// their checks can fail and the result is theirs.
// Its padded extents, or nothing where it makes none.
template <class T>
std::optional<std::array<u64, 4>> pad_hw_plain_extents(const NdView<const T>& v, u64 top, u64 bottom, u64 left,
                                                       u64 right) {
  constexpr u64 kLimit = u64{1} << 31;
  if (v.ndim() != 4 || top >= kLimit || bottom >= kLimit || left >= kLimit || right >= kLimit) return std::nullopt;
  for (u64 d : v.shape())
    if (d == 0 || d >= kLimit) return std::nullopt;
  const NdShape& s = v.shape();
  return std::array<u64, 4>{s[0], s[1] + top + bottom, s[2] + left + right, s[3]};
}
// The input's codes into `out` (of the extents' elements, the padding already filled).
template <class T>
void pad_hw_plain_write(const NdView<const T>& v, const std::array<u64, 4>& e, u64 top, u64 left, T* out) {
  const u64 wp = e[2], c = e[3];
  copy_4d(v, out + (top * wp + left) * c, {e[1] * wp * c, wp * c, c});
}
template <class T>
std::optional<NdArray<T>> pad_hw_plain(const NdView<const T>& v, u64 top, u64 bottom, u64 left, u64 right, T fill) {
  const std::optional<std::array<u64, 4>> e = pad_hw_plain_extents(v, top, bottom, left, right);
  if (!e) return std::nullopt;
  // (The array comes filled: the codes are written once more only where the input lies.)
  NdArray<T> out(NdShape(e->begin(), e->end()), fill);
  pad_hw_plain_write(v, *e, top, left, out.view().data());
  return out;
}
// pad_hw_plain of its extents `e` into a room the caller keeps and a view of it, its lists kept
// too (no allocation once they are as long).
template <class T>
void pad_hw_plain_into(const NdView<const T>& v, const std::array<u64, 4>& e, u64 top, u64 left, T fill,
                       std::vector<T>& room, NdView<const T>& view) {
  room.resize(e[0] * e[1] * e[2] * e[3]);
  std::fill(room.begin(), room.end(), fill);
  pad_hw_plain_write(v, e, top, left, room.data());
  view.assign_row_major(room.data(), e);
}

template <class T>
Padded<T> pad_or_view(const NdView<const T>& v, const std::vector<std::pair<std::int64_t, std::int64_t>>& pads, T fill) {
  bool zero = pads.size() == v.ndim();
  for (const auto& p : pads) zero = zero && p.first == 0 && p.second == 0;
  Padded<T> out;
  if (zero) {
    for (u64 d : v.shape())
      if (d == 0) zero = false;  // an empty axis is refused by the padding step
  }
  if (zero) {
    out.view = v;
    return out;
  }
  const bool hw_only = pads.size() == 4 && pads[0] == std::pair<std::int64_t, std::int64_t>{0, 0} &&
                       pads[3] == std::pair<std::int64_t, std::int64_t>{0, 0} && pads[1].first >= 0 &&
                       pads[1].second >= 0 && pads[2].first >= 0 && pads[2].second >= 0;
  std::optional<NdArray<T>> plain;
  if (hw_only) plain = pad_hw_plain<T>(v, pads[1].first, pads[1].second, pads[2].first, pads[2].second, fill);
  out.owned = plain ? *std::move(plain)
                    : npu_utils::pad_array(v, std::span<const std::pair<std::int64_t, std::int64_t>>(pads), fill);
  out.view = std::as_const(out.owned).view();
  return out;
}

// Padding pairs of an [N, H, W, C] array.
inline std::vector<std::pair<std::int64_t, std::int64_t>> hw_padding(u64 top, u64 bottom, u64 left, u64 right) {
  using npu_utils::fail_checked;
  return {{0, 0}, {fail_checked::to_i64(top), fail_checked::to_i64(bottom)},
          {fail_checked::to_i64(left), fail_checked::to_i64(right)}, {0, 0}};
}

using npu_executor_common::kernels::bf16_from_f64;

}  // namespace npu_executor_common::kernels::detail
