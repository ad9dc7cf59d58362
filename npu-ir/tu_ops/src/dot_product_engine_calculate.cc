// Reference evaluations of the dot-product engines: the second generation's integer evaluation and
// the first-generation evaluation shared by both records.
#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include <bit>
#include <cmath>

#include "checked.h"
#include "dot_product_form.h"
#include "npu_alu/float_operations.h"
#include "npu_alu/types.h"
#include "npu_alu/vantorin_fp_vector.h"
#include "npu_utils/ndarray.h"
#include "opunit_support.h"

namespace npu_ir::tu_ops {

namespace nc = npu_ir_common;
using nc::ElementKind;
using Contraction = detail::DotProductForm::Contraction;

namespace {

// A row-major n-dimensional array.
template <class T>
struct Flat {
  // The length of v must equal the product of dims, because the helpers below index v by
  // arithmetic on dims without checking. Empty dims stand for a single value.
  std::vector<std::uint64_t> dims;
  std::vector<T> v;
};

std::uint64_t volume(const std::vector<std::uint64_t>& dims) {
  // No dimensions give 1 and any size of 0 gives 0; an overflowing product is reported through
  // panic_checked instead of wrapping.
  std::uint64_t n = 1;
  for (std::uint64_t d : dims) n = panic_checked::mul<std::uint64_t>(n, d);
  return n;
}

// The element folds: 32-bit value arithmetic whose overflow fails the calculation.
std::int32_t max_i32(std::int32_t a, std::int32_t b) { return std::max(a, b); }
constexpr auto add_i32 = [](std::int32_t a, std::int32_t b) { return fail_checked::add(a, b); };
constexpr auto mul_i32 = [](std::int32_t a, std::int32_t b) { return fail_checked::mul(a, b); };

// Calls f(flat offset in `layout`) for every position of `dims` in row-major order; npu::Error
// "shape range exceeds the buffer" when a position reaches `limit` elements or more.
void walk_layout(const nc::StrideLayout& layout, std::uint64_t limit, const std::function<void(std::uint64_t)>& f) {
  const std::vector<std::uint64_t> strides = layout.effective_strides();
  const std::vector<std::uint64_t>& dims = layout.dims;
  // An empty shape returns here, since dims[i] - 1 would otherwise wrap around for a size of 0.
  if (volume(dims) == 0) return;
  std::uint64_t last = 0;
  // Strides are unsigned, so the last index of every axis gives the greatest offset. Dims {2, 3}
  // with strides {4, 1} reach 1 * 4 + 2 * 1 = 6 and need a limit of at least 7. With this one test
  // done, the callbacks can index without their own.
  for (std::size_t i = 0; i < dims.size(); ++i) last = panic_checked::add<std::uint64_t>(last, panic_checked::mul<std::uint64_t>(dims[i] - 1, strides[i]));
  if (last >= limit) throw npu::Error("shape range exceeds the buffer");
  detail::for_each_layout_offset(layout, f);
}

std::int32_t nibble(std::uint8_t byte, bool high) {
  return (high ? npu_alu::i4::from_high_nibble(byte) : npu_alu::i4::from_low_nibble(byte)).to_i32();
}

// The operand's signed values minus the type's zero point (Int8, Int4, DoubleInt4; any type read as
// signed bytes when `as_bytes` is set).
Flat<std::int32_t> widen(const nc::Buffer& buffer, const nc::BufferShape& shape, const nc::ElementType& et,
                         bool as_bytes) {
  // The type test is skipped for as_bytes, but the zero point is still subtracted in that mode.
  const ElementKind kind = et.kind();
  if (!as_bytes && kind != ElementKind::Int8 && kind != ElementKind::Int4 && kind != ElementKind::DoubleInt4)
    throw npu::Error("dot-product engine cannot widen an operand of type " + std::string(et.short_name()));
  const std::int32_t z = et.zero_point();
  const nc::StrideLayout layout = shape.stride_shape();
  auto bytes = buffer.as_bytes();
  Flat<std::int32_t> out;
  out.dims = layout.dims;
  // Offsets count 4-bit elements here, two to a byte, hence the doubled limit. Offset 5 is the
  // high nibble of byte 2, while even offsets take the low nibble.
  if (!as_bytes && kind == ElementKind::Int4) {
    walk_layout(layout, panic_checked::mul<std::uint64_t>(bytes.size(), 2), [&](std::uint64_t e) {
      out.v.push_back(fail_checked::sub<std::int32_t>(nibble(bytes[e / 2], e % 2 == 1), z));
    });
  } else if (!as_bytes && kind == ElementKind::DoubleInt4) {
    // Offsets count bytes and each gives two values, low nibble first: 0x21 yields 1 and then 2,
    // before the zero point is subtracted. The extra axis of size 2 pushed below keeps dims in
    // step with the doubled values.
    walk_layout(layout, bytes.size(), [&](std::uint64_t e) {
      out.v.push_back(fail_checked::sub<std::int32_t>(nibble(bytes[e], false), z));
      out.v.push_back(fail_checked::sub<std::int32_t>(nibble(bytes[e], true), z));
    });
    out.dims.push_back(2);
  } else {
    walk_layout(layout, bytes.size(),
                [&](std::uint64_t e) { out.v.push_back(fail_checked::sub<std::int32_t>(static_cast<std::int8_t>(bytes[e]), z)); });
  }
  return out;
}

// The MAC rows: a new axis of size n at position p along which every entry repeats, the view
// form's broadcast axis made row-major again.
template <class T>
void repeat_along_mac_rows(Flat<T>& a, std::size_t p, std::uint64_t n) {
  // A position equal to the number of axes is allowed and appends the new axis. Dims {2, 3} with p
  // = 1 and n = 4 become {2, 4, 3}.
  if (p > a.dims.size()) throw npu::Error("MAC-row axis position beyond the operand's axes");
  npu_utils::NdView<const T> view(a.v.data(), a.dims);
  view.insert_broadcast_axis(p, n);
  // The view reads from a.v, so the repeated values are collected in a separate vector before a.v
  // is replaced.
  std::vector<T> repeated = view.to_vec();
  a.dims = view.shape();
  a.v = std::move(repeated);
}

// Removes axis p, folding its entries in order: the first entry, then fold(running, next). An empty
// axis gives `empty` when given, else is refused.
template <class T, class F>
void reduce_axis(Flat<T>& a, std::size_t p, F&& fold, std::optional<T> empty) {
  // T is deduced from both the array and the optional, so callers spell out
  // std::optional<std::int32_t>; a bare 0 or nullopt would not deduce.
  if (p >= a.dims.size()) throw npu::Error("contraction axis beyond the array's axes");
  const std::uint64_t n = a.dims[p];
  std::uint64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < p; ++i) outer *= a.dims[i];
  for (std::size_t i = p + 1; i < a.dims.size(); ++i) inner *= a.dims[i];
  a.dims.erase(a.dims.begin() + static_cast<std::ptrdiff_t>(p));
  std::vector<T> v(panic_checked::mul<std::uint64_t>(outer, inner));
  // If the result has no cells either, there is nothing to fill and even a maximum over an empty
  // axis is accepted.
  if (n == 0 && !v.empty()) {
    if (!empty) throw npu::Error("maximum over an empty axis");
    std::fill(v.begin(), v.end(), *empty);
  }
  if (n > 0)
    for (std::uint64_t o = 0; o < outer; ++o)
      for (std::uint64_t i = 0; i < inner; ++i) {
        T acc = a.v[(o * n) * inner + i];
        // For dims {2, 3, 4} and p = 1, result cell (1, 2) folds source entries 14, 18 and 22 into
        // index 6. The order counts for checked sums: the largest 32-bit value plus 1 minus 1
        // fails at the first addition although the total would fit.
        for (std::uint64_t j = 1; j < n; ++j) acc = fold(acc, a.v[(o * n + j) * inner + i]);
        v[o * inner + i] = acc;
      }
  a.v = std::move(v);
}

// Removes the axes at `positions` together: every kept cell starts at `init` and receives the
// contributions in row-major order of the source.
template <class T, class F>
Flat<T> contract_axes(const Flat<T>& q, const std::vector<std::size_t>& positions, T init, F&& combine) {
  const std::size_t nd = q.dims.size();
  // Marking positions in a bitmap makes their order irrelevant and lets a repeated position count
  // once.
  std::vector<bool> removed(nd, false);
  for (std::size_t p : positions) {
    if (p >= nd) throw npu::Error("head contraction axis beyond the accumulator's axes");
    removed[p] = true;
  }
  Flat<T> acc;
  for (std::size_t i = 0; i < nd; ++i)
    if (!removed[i]) acc.dims.push_back(q.dims[i]);
  // Cells are filled before the source is looked at, so an empty source leaves each one at init.
  acc.v.assign(volume(acc.dims), init);
  // Stride of each source axis in the accumulator (0 for removed axes).
  std::vector<std::uint64_t> stride(nd, 0);
  std::uint64_t s = 1;
  for (std::size_t i = nd; i-- > 0;)
    if (!removed[i]) {
      // Dims {2, 3, 4} without axis 1 give an accumulator of {2, 4} and strides {4, 0, 1}. The
      // zero stride sends all entries along the removed axis to the same cell.
      stride[i] = s;
      s *= q.dims[i];
    }
  if (q.v.empty()) return acc;
  std::vector<std::uint64_t> idx(nd, 0);
  std::uint64_t target = 0;
  for (const T& value : q.v) {
    acc.v[target] = combine(acc.v[target], value);
    // The index is advanced like an odometer, with target kept in step instead of being
    // recomputed. Going from (0, 0, 3) to (0, 1, 0) with the strides above takes 3 back for the
    // wrapped last axis and adds 0 for the removed one, so target returns to 0.
    for (std::size_t k = nd; k-- > 0;) {
      if (++idx[k] < q.dims[k]) {
        target += stride[k];
        break;
      }
      target -= (q.dims[k] - 1) * stride[k];
      idx[k] = 0;
    }
  }
  return acc;
}

// Moves axis q to the end.
template <class T>
void move_axis_last(Flat<T>& a, std::size_t q) {
  const std::size_t nd = a.dims.size();
  if (q >= nd) throw npu::Error("MAC-row axis position beyond the accumulator's axes");
  std::uint64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < q; ++i) outer *= a.dims[i];
  for (std::size_t i = q + 1; i < nd; ++i) inner *= a.dims[i];
  const std::uint64_t n = a.dims[q];
  std::vector<T> v(a.v.size());
  // Dims {2, 3, 4} with q = 1 become {2, 4, 3}: entry (0, 1, 2) moves from index 6 to (0, 2, 1) at
  // index 7.
  for (std::uint64_t o = 0; o < outer; ++o)
    for (std::uint64_t j = 0; j < n; ++j)
      for (std::uint64_t i = 0; i < inner; ++i) v[(o * inner + i) * n + j] = a.v[(o * n + j) * inner + i];
  a.v = std::move(v);
  a.dims.erase(a.dims.begin() + static_cast<std::ptrdiff_t>(q));
  a.dims.push_back(n);
}

// Column-major accumulators with MAC rows move the MAC-row axis (after the remaining in-slice
// axes) to the end.
template <class T>
void accumulator_order(const detail::DotProductForm& form, Flat<T>& acc) {
  // In row-major order, or without a real MAC-row axis, the accumulator already has the axis order
  // of output_shape(), so nothing moves.
  if (!form.col_major || form.mac_rows <= 1) return;
  const std::size_t P = form.input_shape->partitioning_shape.ndim(), N = form.input_shape->in_slice_shape.ndim();
  const std::uint64_t h = form.head == Contraction::Add ? form.head_axes.size() : form.head == Contraction::Max ? 1 : 0;
  if (h > P + N) throw npu::Error("more head contraction axes than input axes");
  // The axis was inserted at P + N, behind all input in-slice axes, and the head contraction has
  // since removed h axes before it. With P = 1, N = 3 and h = 1 it now sits at 3.
  move_axis_last(acc, P + N - h);
}

// Element-wise combination with array broadcasting (dimensions aligned from the last; size 1 stretches).
template <class F>
Flat<std::int32_t> broadcast_combine(const Flat<std::int32_t>& x, const Flat<std::int32_t>& w, F&& f) {
  // Equal shapes need no index arithmetic and are combined entry by entry.
  if (x.dims == w.dims) {
    Flat<std::int32_t> y{x.dims, {}};
    y.v.reserve(x.v.size());
    for (std::size_t i = 0; i < x.v.size(); ++i) y.v.push_back(f(x.v[i], w.v[i]));
    return y;
  }
  const std::size_t nd = std::max(x.dims.size(), w.dims.size());
  auto padded = [&](const std::vector<std::uint64_t>& d) {
    std::vector<std::uint64_t> out(nd - d.size(), 1);
    out.insert(out.end(), d.begin(), d.end());
    return out;
  };
  const std::vector<std::uint64_t> xd = padded(x.dims), wd = padded(w.dims);
  Flat<std::int32_t> y;
  for (std::size_t i = 0; i < nd; ++i) {
    if (xd[i] != wd[i] && xd[i] != 1 && wd[i] != 1)
      throw npu::Error("operands of the dot-product engine cannot be broadcast together");
    // Taking the other side's size when one is 1 also covers 0: sizes 1 and 0 give 0, an empty
    // result.
    y.dims.push_back(xd[i] == 1 ? wd[i] : xd[i]);
  }
  auto strides = [&](const std::vector<std::uint64_t>& d) {
    std::vector<std::uint64_t> s(nd, 0);
    std::uint64_t acc = 1;
    for (std::size_t i = nd; i-- > 0;) {
      // Stretched axes get stride 0, so the same entry is read again. For x {2, 1, 4} and w {3,
      // 1}, padded to {1, 3, 1}, the result is {2, 3, 4} with strides {4, 0, 1} and {0, 1, 0};
      // position (1, 2, 3) reads x at 7 and w at 2.
      s[i] = d[i] == 1 ? 0 : acc;
      acc *= d[i];
    }
    return s;
  };
  const std::vector<std::uint64_t> xs = strides(xd), ws = strides(wd);
  const std::uint64_t n = volume(y.dims);
  y.v.reserve(n);
  std::vector<std::uint64_t> idx(nd, 0);
  for (std::uint64_t c = 0; c < n; ++c) {
    std::uint64_t xo = 0, wo = 0;
    for (std::size_t i = 0; i < nd; ++i) xo += idx[i] * xs[i], wo += idx[i] * ws[i];
    y.v.push_back(f(x.v[xo], w.v[wo]));
    for (std::size_t k = nd; k-- > 0;) {
      if (++idx[k] < y.dims[k]) break;
      idx[k] = 0;
    }
  }
  return y;
}

// The result tensor: the output shape's sizes replaced by the accumulator's, the values written at
// their positions in the shape's buffer layout.
template <class T>
nc::Tensor result_tensor(nc::BufferShape shape, nc::ElementType type, Flat<T>&& acc) {
  // The tensor starts with an empty buffer; from_array then supplies sizes and values, so acc must
  // already be in the axis order of the shape.
  nc::Tensor t = nc::Tensor::create(nc::TensorShape(std::move(shape)), std::move(type), nc::Buffer());
  t.from_array<T>(npu_utils::NdArray<T>::from_vec(acc.dims, std::move(acc.v)));
  return t;
}

// The second generation's floating-point dot-product unit model: one MAC vector of 64 bytes from
// each lane, grouped sums (or maxima) of `count` elements reduced by 2^shift.
std::vector<std::uint32_t> fp_unit_vector(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                          std::uint64_t count, std::uint8_t type_code, std::uint8_t shift,
                                          std::uint8_t max_flag) {
  return npu_alu::vantorin_fp_vector(a, b, count, type_code, shift, max_flag);
}

// The lanes of an operand: its bytes as a dense row-major array of (partitioning sizes, in-slice
// sizes, lane bytes), one lane per outer index in row-major order.
std::vector<std::span<const std::uint8_t>> lanes_of(const nc::Buffer& buffer, const nc::BufferShape& shape,
                                                    const nc::ElementType& et) {
  // A lane includes the padding of the aligned tail. With sizes {2} and {3} and 64-byte lanes
  // there are six lanes, and lane 4 starts at byte 256.
  const std::uint64_t lane = panic_checked::mul<std::uint64_t>(shape.aligned_tail_volume(), et.size());
  std::uint64_t count = 1;
  for (const auto* part : {&shape.partitioning_shape, &shape.in_slice_shape})
    for (const auto& a : part->inner) count = panic_checked::mul<std::uint64_t>(count, a.size);
  if (panic_checked::mul<std::uint64_t>(count, lane) > buffer.len()) throw npu::Error("shape range exceeds the buffer");
  auto bytes = buffer.as_bytes();
  std::vector<std::span<const std::uint8_t>> out;
  // The spans point into the buffer and copy nothing, so they are valid only while the operand's
  // storage stays alive and unchanged.
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(bytes.subspan(i * lane, lane));
  return out;
}

// IEEE 754-2019 maximum of the accumulator and a contribution (+0 above -0, NaN wins).
float fp_max(float acc, float v) {
  // The sum of a NaN and any value is NaN, so one NaN contribution marks the cell for the rest of
  // the fold.
  if (std::isnan(acc) || std::isnan(v)) return v + acc;
  if (acc > v) return acc;
  if (v > acc) return v;
  // Only equal values get here. A positive zero in the accumulator is kept against a negative
  // zero; in the other cases v is equal or is the zero to prefer.
  return (acc == 0.0f && !std::signbit(acc) && std::signbit(v)) ? acc : v;
}

}  // namespace

namespace detail {

nc::Tensor dot_product_first_generation(const DotProductForm& form, const nc::Buffer& input, const nc::Buffer& filter,
                                        nc::BufferShape out_shape, nc::ElementType out_type) {
  const std::size_t P = form.input_shape->partitioning_shape.ndim(), N = form.input_shape->in_slice_shape.ndim();
  const std::vector<std::uint64_t> head = form.head_contraction_axes();
  // Both operands are read as signed bytes whatever their element types, hence the true argument,
  // and each still has its own zero point subtracted.
  Flat<std::int32_t> x = widen(input, *form.input_shape, *form.input_element_type, true);
  // The input gets the MAC-row axis where filter_shape() has it, so broadcasting pairs every row
  // of the filter with the same input.
  if (form.mac_rows > 1) repeat_along_mac_rows(x, P + N, form.mac_rows);
  Flat<std::int32_t> w = widen(filter, form.filter_shape(), *form.filter_element_type, true);
  Flat<std::int32_t> y = broadcast_combine(x, w, mul_i32);
  // reduce_axis() erases the axis, so going from the last position to the first keeps the earlier
  // ones valid. This relies on strictly increasing positions, which output_shape() has checked
  // before the callers get here. P skips the partitioning axes, as head positions count from the
  // first in-slice axis.
  for (auto it = head.rbegin(); it != head.rend(); ++it) {
    if (form.head == Contraction::Max)
      reduce_axis(y, P + *it, max_i32, std::optional<std::int32_t>());
    else
      reduce_axis(y, P + *it, add_i32, std::optional<std::int32_t>(0));
  }
  if (form.tail != Contraction::None) {
    // This bound keeps size() - 1 in the loop below from wrapping once no axes are left.
    if (form.k > y.dims.size()) throw npu::Error("tail contraction over more axes than the products have");
    for (std::uint64_t i = 0; i < form.k; ++i) reduce_axis(y, y.dims.size() - 1, add_i32, std::optional<std::int32_t>(0));
  }
  return result_tensor(std::move(out_shape), std::move(out_type), std::move(y));
}

}  // namespace detail

namespace vantorin {

namespace {

// The floating-point evaluation: lane pairs through the unit model, head contraction with
// canonicalised additions (or IEEE maxima), accumulator order, Float32 result.
nc::Tensor calculate_float(const detail::DotProductForm& form, const nc::Buffer& input, const nc::Buffer& filter,
                           nc::BufferShape out_shape) {
  const nc::BufferShape& in_shape = *form.input_shape;
  const std::size_t P = in_shape.partitioning_shape.ndim();
  const ElementKind kind = form.input_element_type->kind();
  const std::uint8_t type_code = kind == ElementKind::Float8e4m3 ? 2 : kind == ElementKind::Float8e5m2 ? 3 : 4;
  const bool max_mode = form.max_mode();
  const std::uint32_t shift = form.contraction_shift();
  const std::uint64_t m = in_shape.aligned_tail_volume();
  const nc::BufferShape filter_shape = form.filter_shape();

  std::vector<std::span<const std::uint8_t>> a = lanes_of(input, in_shape, *form.input_element_type);
  if (form.mac_rows > 1) {
    // Every MAC row sees the same input lane.
    std::vector<std::span<const std::uint8_t>> repeated;
    // Only the spans are repeated, not the bytes. The copies of a lane are adjacent because the
    // MAC-row axis is the innermost outer axis of the filter, so lane i of both operands belongs
    // to the same row.
    for (const auto& lane : a) repeated.insert(repeated.end(), form.mac_rows, lane);
    a = std::move(repeated);
  }
  const std::vector<std::span<const std::uint8_t>> b = lanes_of(filter, filter_shape, *form.filter_element_type);
  if (a.size() != b.size())
    throw npu::Error("input lanes (" + std::to_string(a.size()) + ") and filter lanes (" + std::to_string(b.size()) +
                     ") of the dot-product engine differ in number");
  // Shifting a 64-bit value by 64 or more is undefined, so such a shift is turned into 0 and
  // refused by the range test. With m = 32, a shift of 2 gives 8 results per lane.
  const std::uint64_t n = shift >= 64 ? 0 : m >> shift;
  if (n == 0 || n > 32) throw npu::Error("the floating-point unit yields 1 to 32 results per lane, not " + std::to_string(n));

  Flat<float> r;
  // The dimensions come from the filter's shape, which already has the MAC-row axis, followed by
  // the tail axes left after contraction.
  for (const auto* part : {&filter_shape.partitioning_shape, &filter_shape.in_slice_shape})
    for (const auto& ax : part->inner) r.dims.push_back(ax.size);
  std::uint64_t kept = 1;
  for (const auto& ax : form.output_tail_shape()) {
    r.dims.push_back(ax.size);
    kept = panic_checked::mul<std::uint64_t>(kept, ax.size);
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() < 64 || b[i].size() < 64) throw npu::Error("a floating-point MAC lane needs 64 bytes");
    const std::vector<std::uint32_t> words = fp_unit_vector(a[i], b[i], m, type_code, static_cast<std::uint8_t>(shift),
                                                            max_mode ? 1 : 0);
    // Results computed from tail padding are dropped: a tail of 24 elements padded to 32 with
    // shift 0 keeps the first 24 words. If the unit gives fewer words than the tail needs, the
    // count test below refuses the result.
    for (std::uint64_t j = 0; j < std::min<std::uint64_t>(kept, words.size()); ++j)
      r.v.push_back(std::bit_cast<float>(words[j]));
  }
  if (r.v.size() != volume(r.dims))
    throw npu::Error("the floating-point unit gave " + std::to_string(r.v.size()) + " results for " +
                     std::to_string(volume(r.dims)) + " accumulator cells");

  std::vector<std::size_t> positions;
  // Head positions count from the first in-slice axis, while r begins with the partitioning axes.
  for (std::uint64_t h : form.head_contraction_axes()) positions.push_back(P + h);
  // The contributions are added in source order with a canonicalisation after each step, and
  // rounding makes that order part of the result. Without head axes, every value still passes
  // through one such step with the initial value, so -0 comes out of the sum as +0 before
  // canonicalisation.
  Flat<float> acc = max_mode ? contract_axes(r, positions, std::bit_cast<float>(0xFF7F0000u), fp_max)
                             : contract_axes(r, positions, 0.0f, [](float x, float v) {
                                 return npu_alu::canonicalize_f32(v + x, true);
                               });
  accumulator_order(form, acc);
  return result_tensor(std::move(out_shape), nc::ElementType::float32(), std::move(acc));
}

}  // namespace

npu_utils::NdArray<std::int32_t> DotProductEngine::widen_operand(const nc::Buffer& buffer, const nc::BufferShape& shape,
                                                                 const nc::ElementType& element_type) {
  // Passing false keeps the type test in force, so types other than Int8, Int4 and DoubleInt4
  // throw. A DoubleInt4 operand comes back with a trailing axis of size 2.
  Flat<std::int32_t> a = widen(buffer, shape, element_type, false);
  return npu_utils::NdArray<std::int32_t>::from_vec(std::move(a.dims), std::move(a.v));
}

nc::Tensor DotProductEngine::calculate(const nc::Buffer& input, const nc::Buffer& filter,
                                       const npu_config::Config& config) const {
  const detail::DotProductForm form = detail::DotProductForm::of(*this);
  // The record's positions and counts are checked before any operand is touched.
  nc::BufferShape out_shape = form.output_shape(config);
  // The value is discarded; the call is made for its exceptions, since output_shape() does not
  // need the shift in every mode and a bad count or an empty group would otherwise surface later
  // or not at all.
  form.contraction_shift();
  // The configuration decides the path here, not the record, so a second-generation record on such
  // an architecture is evaluated by the first-generation routine. The type tests below apply to
  // the second generation's own arithmetic.
  if (npu_config::is_ostrel_like(config.architecture_kind()))
    return detail::dot_product_first_generation(form, input, filter, std::move(out_shape), form.output_element_type());
  const ElementKind kind = input_element_type.kind();
  if (kind == ElementKind::Bfloat16 || kind == ElementKind::Float8e4m3 || kind == ElementKind::Float8e5m2)
    return calculate_float(form, input, filter, std::move(out_shape));
  if (kind != ElementKind::Int8 && kind != ElementKind::Int4 && kind != ElementKind::DoubleInt4)
    throw npu::Error("dot-product engine does not support input element type " +
                     std::string(input_element_type.short_name()));

  const std::size_t P = input_shape.partitioning_shape.ndim(), N = input_shape.in_slice_shape.ndim();
  const bool max_mode = form.max_mode();
  // This stands in for masked-out values and must lie below each real one. With an Int8 zero point
  // within the type's range the least value is -128 - 127 = -255, and for 4-bit values -8 - 7 =
  // -15.
  const std::int32_t floor = kind == ElementKind::Int8 ? -256 : -16;

  Flat<std::int32_t> x = widen(input, input_shape, input_element_type, false);
  if (mac_rows > 1) repeat_along_mac_rows(x, P + N, mac_rows);
  Flat<std::int32_t> w = widen(filter, form.filter_shape(), filter_element_type, false);
  // No broadcasting happens on this path, so sizes must agree axis by axis. A DoubleInt4 operand
  // against an Int8 one fails too, because only the first has the trailing axis of size 2.
  if (x.dims != w.dims) throw npu::Error("input and filter operands of the dot-product engine differ in shape");
  Flat<std::int32_t> y{x.dims, {}};
  y.v.reserve(x.v.size());
  for (std::size_t i = 0; i < x.v.size(); ++i)
    y.v.push_back(max_mode ? (w.v[i] != 0 ? x.v[i] : floor) : fail_checked::mul<std::int32_t>(x.v[i], w.v[i]));

  if (form.tail != Contraction::None && form.k > 0) {
    // The axis of 4-bit halves lies behind the tail axes, so DoubleInt4 needs one more fold to
    // contract k of them. Products of {2, 8, 2} with k = 1 are folded twice and leave {2}. With k
    // = 0 the halves stay separate, as output_tail_shape() expects.
    const std::uint64_t c = form.k + (kind == ElementKind::DoubleInt4 ? 1 : 0);
    if (c > y.dims.size()) throw npu::Error("tail contraction over more axes than the products have");
    for (std::uint64_t i = 0; i < c; ++i) {
      if (form.tail == Contraction::Max)
        reduce_axis(y, y.dims.size() - 1, max_i32, std::optional<std::int32_t>());
      else
        reduce_axis(y, y.dims.size() - 1, add_i32, std::optional<std::int32_t>(0));
    }
  }

  std::vector<std::size_t> positions;
  for (std::uint64_t a : form.head_contraction_axes()) positions.push_back(P + a);
  // The start values do not disturb the result: floor lies below any real value and 0 is neutral
  // for the sum. With no head axes each entry is just copied through.
  Flat<std::int32_t> acc = max_mode ? contract_axes(y, positions, floor, max_i32) : contract_axes(y, positions, 0, add_i32);

  // The reordering has to follow the head contraction, because its target position assumes those
  // axes are already gone.
  accumulator_order(form, acc);
  return result_tensor(std::move(out_shape), form.output_element_type(), std::move(acc));
}

}  // namespace vantorin

}  // namespace npu_ir::tu_ops
