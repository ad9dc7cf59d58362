// The tensor unit's contraction on the host (LowLevelTuContraction): window preparation, the
// operands aligned to the contraction's axes, the floating-point unit model's lanes or the
// integer products, the reduction over the contracted axes and the conversion into the output.
#include <algorithm>
#include <map>
#include <string>

#include "npu_alu/bf16.h"
#include "npu_alu/fixed_point.h"
#include "npu_alu/float_narrowing.h"
#include "npu_alu/float_operations.h"
#include "npu_alu/vantorin_fp_vector.h"
#include "npu_config/config.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "npu_executor_common/kernels/normalize.h"
#include "normalize_access.h"
#include "npu_ir/tu_ops/contraction.h"
#include "npu_utils/checked.h"
#include "npu_utils/permutation.h"
#include "normalize_names.h"

namespace npu_executor_common::kernels {

using npu_ir::tu_ops::TuContraction;
using npu_ir::tu_ops::TuContractionAxis;
using namespace normalize_names;

namespace {

[[noreturn]] void unreachable() { throw npu::Error("internal error: entered unreachable code"); }

// The length test comes first because a suffix longer than the text would make the subtraction
// wrap around and substr throw.
bool has_suffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The contraction axes whose label is the key's label followed by the suffix, by stride
// ascending (stable).
std::vector<TuContractionAxis> suffixed(const std::vector<TuContractionAxis>& axes, const AxisTag& key,
                                        std::string_view suffix) {
  // For a key labelled "H" and the suffix "/f" this matches axes labelled exactly "H/f". Strides
  // take no part in the match, so one key can collect several axes.
  const std::string want = std::string(key.as_str()) + std::string(suffix);
  std::vector<TuContractionAxis> list;
  for (const auto& a : axes)
    if (!a.tag.is_none() && a.tag.as_str() == want) {
      // The comparator of the sort below dereferences both strides unconditionally, so an axis
      // without one has to be refused before it enters the list.
      if (!a.tag.get_stride()) throw npu::Error("contraction axis " + a.tag.to_string() + " carries no stride");
      list.push_back(a);
    }
  std::stable_sort(list.begin(), list.end(), [](const TuContractionAxis& x, const TuContractionAxis& y) {
    return *x.tag.get_stride() < *y.tag.get_stride();
  });
  return list;
}

// Unfolds the input's window axes and splits the tiled "/f" (input and output) and "/w" (input)
// axes, every list but its largest stride.
void prepare_contraction_windows(Tensor& input, Tensor& output, const TuContraction& c) {
  const std::vector<TuContractionAxis> axes = c.axes();
  // One entry per base tag, gathered before any tensor is touched, so the loop below handles each
  // base once, in key order.
  std::map<AxisTag, uint64_t> windows;
  for (const auto& a : axes)
    if (!a.tag.is_none() && a.tag.as_str().size() >= 2 && has_suffix(a.tag.as_str(), "/w")) windows[a.tag.base()] = a.size;
  for (const auto& [key, w] : windows) {
    if (!key.get_stride()) throw npu::Error("window axis " + key.to_string() + " carries no stride");
    // The window is unfolded before the splits of the same key, which work on the axes as the
    // unfolding leaves them.
    input.window_tagged_axis(key, w);
    const auto f = suffixed(axes, key, "/f");
    // Written as i + 1 < size so that an empty list runs no iteration; size - 1 would wrap around.
    // With "/f" axes of strides 1, 4 and 16 the axes of strides 1 and 4 are split off and the one
    // of stride 16 is left out.
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      input.split_tagged_axis(f[i].tag, f[i].size);
      output.split_tagged_axis(f[i].tag, f[i].size);
    }
    const auto wl = suffixed(axes, key, "/w");
    for (size_t i = 0; i + 1 < wl.size(); ++i) input.split_tagged_axis(wl[i].tag, wl[i].size);
  }
}

// The order of these tags is the order of the tensor's projection axes; both permutation searches
// in this code use it to relate tensor axes to contraction axes.
std::vector<AxisTag> projection_tags(const Tensor& t) {
  std::vector<AxisTag> tags;
  for (const auto& d : t.shape().as_projection().axes()) tags.push_back(d.tag);
  return tags;
}

// The operand's data as S with one axis per contraction axis, in contraction order: its own axes
// matched by tag, the axes it is tiled along added with stride 0.
template <class S>
NdView<const S> align_to_contraction(const Tensor& t, ElementKind member, const std::vector<TuContractionAxis>& axes,
                                     bool filter) {
  // The unaligned view is requested, so the operand is read through its shape's stride layout.
  // storage_view also checks the requested kind against the operand's element type.
  const NdView<const S> v = storage_view<S>(t, member, false);
  const std::vector<AxisTag> own = projection_tags(t);
  std::vector<AxisTag> wanted;
  // An axis the operand is tiled along does not exist in its data, so it is left out of the
  // permutation and re-created below. With contraction axes A, B, C, the filter tiled along B and
  // stored as C, A, wanted is A, C and the permutation swaps the two stored axes.
  for (const auto& a : axes)
    if (!(filter ? a.is_filter_tile : a.is_input_tile)) wanted.push_back(a.tag);
  const std::vector<size_t> perm = npu_utils::find_permutation(own, wanted);
  if (perm.size() != v.ndim()) throw npu::Error("invalid permutation");
  const NdView<const S> p = v.permuted(perm);
  NdShape shape;
  npu_utils::NdStrides strides;
  // Position in the permuted view. It advances only on axes the operand really has, so it lags
  // behind the contraction axis by the number of tiled axes passed.
  size_t next = 0;
  for (const auto& a : axes) {
    if (filter ? a.is_filter_tile : a.is_input_tile) {
      shape.push_back(a.size);
      // Stride 0 makes every index along this axis read the same element, which repeats the
      // operand without copying it.
      strides.push_back(0);
    } else {
      shape.push_back(p.shape()[next]);
      strides.push_back(p.strides()[next]);
      ++next;
    }
  }
  // The result borrows the operand's data, so it must not outlive the tensor's buffer.
  return NdView<const S>(p.data(), shape, strides);
}

uint64_t product_of(const std::vector<TuContractionAxis>& list) {
  // An empty list gives 1, the neutral factor for the lane counts computed from these products,
  // while a single axis of size 0 makes the product 0.
  uint64_t p = 1;
  for (const auto& a : list) p = fail_checked::mul<uint64_t>(p, a.size);
  return p;
}

// The sums of the source over the contracted axes (row-major order of the source), the kept
// axes in contraction order.
template <class T, class Add>
NdArray<T> reduce_contraction_axes(const NdArray<T>& source, const std::vector<bool>& kept, Add&& add) {
  // The kept flags must line up with the source's axes. For a 2x3 source and flags true, false the
  // result has shape [2], and the source element at (1, 2) is added into result element (1).
  NdShape shape;
  for (size_t k = 0; k < kept.size(); ++k)
    if (kept[k]) shape.push_back(source.shape()[k]);
  NdArray<T> r(shape, T{});
  NdShape at(shape.size());
  source.view().for_each_indexed([&](const NdShape& idx, const T& v) {
    size_t j = 0;
    for (size_t k = 0; k < kept.size(); ++k)
      if (kept[k]) at[j++] = idx[k];
    // Each accumulator starts at T{} and takes its values in visiting order. That order is part of
    // the result for floats, whose addition is not associative.
    T& acc = r.view().at(at);
    acc = add(acc, v);
  });
  return r;
}

// The tags of the kept (output) lists, in order, and the reduced array brought into the
// output's projection order.
template <class T>
NdArray<T> to_output_order(const NdArray<T>& r, const TuContraction& c, const Tensor& output) {
  // These lists name the axes of r, so their order has to be the order in which the reduction
  // leaves the kept axes. The permutation derived from the tags is applied to r by position.
  std::vector<AxisTag> o;
  for (const auto* list : {&c.slice, &c.outer_acc, &c.shift_reuse, &c.feed_reuse, &c.mac_rows, &c.dpe_reg_tile,
                           &c.dpe_elementwise})
    for (const auto& a : *list) o.push_back(a.tag);
  const std::vector<size_t> perm = npu_utils::find_permutation(o, projection_tags(output));
  if (perm.size() != r.ndim()) throw npu::Error("invalid permutation");
  // The permuted view points into r, so an owned array is returned in place of the view.
  return r.view().permuted(perm).to_owned();
}

// Scatters values into the output through its projection and returns the output's whole buffer.
// The values must already be in projection order, because the descriptors are listed in that order
// and the dense buffer carries no tags of its own.
template <class S>
Buffer write_output(Tensor& output, const NdArray<S>& values) {
  std::vector<npu_ir_common::AxisTagSize> descriptors;
  for (const auto& d : output.shape().as_projection().axes()) descriptors.emplace_back(d.tag, d.size);
  Buffer dense = Buffer::from_array(values.view().to_owned());
  output.scatter_projection(descriptors, dense);
  return output.buffer();
}

// Gives the format number that vantorin_fp_vector takes for the input kind. Float32 has no number
// here, so callers must have branched off before asking.
uint8_t format_code(ElementKind k) {
  if (k == ElementKind::Bfloat16) return 4;
  if (k == ElementKind::Float8e4m3) return 2;
  if (k == ElementKind::Float8e5m2) return 3;
  unreachable();
}

// The result converted into the output's float kind, S being its storage.
template <class S>
Buffer write_float_output(Tensor& output, const NdArray<float>& ordered) {
  NdArray<S> out(ordered.shape(), S{});
  // The caller picks S to match this kind's width, which keeps the casts below from dropping bits.
  // The dispatch lets only five float kinds through, so the last branch is reached by Float32
  // alone and stores the bits unchanged.
  const ElementKind kind = output.element_type().kind();
  npu_utils::nd_zip(out.view(), ordered.view(), [&](S& d, const float& v) {
    if (kind == ElementKind::Bfloat16) d = static_cast<S>(npu_alu::f32_to_bf16(v));
    else if (kind == ElementKind::Float16) d = static_cast<S>(npu_alu::f32_to_f16(v));
    else if (kind == ElementKind::Float8e4m3) d = static_cast<S>(npu_alu::f8_e4::from_f32(v));
    else if (kind == ElementKind::Float8e5m2) d = static_cast<S>(npu_alu::f8_e5::from_f32(v));
    else d = static_cast<S>(std::bit_cast<uint32_t>(v));
  });
  return write_output(output, out);
}

// Float32 operands: the floating-point unit takes no 32-bit operand format, so the products and
// sums are plain single-precision operations, the sums in row-major order of the products.
template <class S>
Buffer tu_contraction_f32(const Tensor& input, const Tensor& filter, Tensor& output, const TuContraction& c) {
  const std::vector<TuContractionAxis> axes = c.axes();
  // Both operands are requested as Float32 whatever the output is; S describes only the storage of
  // the output.
  const NdView<const float> a = align_to_contraction<float>(input, ElementKind::Float32, axes, false);
  const NdView<const float> b = align_to_contraction<float>(filter, ElementKind::Float32, axes, true);
  // Holds a product for every point of the contraction space, contracted axes included, so its
  // size grows with the product of all axis extents.
  NdArray<float> p(a.shape(), 0.0f);
  npu_utils::nd_zip_all([](float& d, const float& x, const float& w) { d = x * w; }, p.view(), a, b);
  std::vector<bool> keep;
  for (const auto& ax : axes) keep.push_back(!ax.is_contraction);
  // Sums here are plain additions, without the canonicalize_f32 step that the unit path applies
  // after each one.
  const NdArray<float> r = reduce_contraction_axes(p, keep, [](float x, float y) { return x + y; });
  return write_float_output<S>(output, to_output_order(r, c, output));
}

// Runs the contraction in two stages: vantorin_fp_vector multiplies each lane and sums over the
// lat axes, then reduce_contraction_axes sums the remaining contracted axes. Both stages work on
// f32 values; the output kind is applied at the end.
template <class S>
Buffer tu_contraction_float(const Tensor& input, const Tensor& filter, Tensor& output, const TuContraction& c,
                            ElementKind member) {
  // Has to come before format_code, which has no entry for Float32.
  if (input.element_type().kind() == ElementKind::Float32) return tu_contraction_f32<S>(input, filter, output, c);
  const std::vector<TuContractionAxis> axes = c.axes();
  // Copied into owned arrays because the lanes are cut from raw bytes below; a permuted view or
  // one with stride 0 does not lie contiguously in memory.
  const NdArray<S> a = align_to_contraction<S>(input, member, axes, false).to_owned();
  const NdArray<S> b = align_to_contraction<S>(filter, member, axes, true).to_owned();
  const uint8_t code = format_code(input.element_type().kind());
  // The axis lists are split into those that step from lane to lane (outer and middle) and those
  // that lie inside one lane (kept and lat). One lane is one call of the unit.
  const uint64_t outer = fail_checked::mul<uint64_t>(product_of(c.slice), product_of(c.gat));
  uint64_t middle = 1;
  for (const auto* l : {&c.outer_acc, &c.acc, &c.shift_reuse, &c.feed_reuse, &c.mac_rows})
    middle = fail_checked::mul<uint64_t>(middle, product_of(*l));
  const uint64_t kept = fail_checked::mul<uint64_t>(product_of(c.dpe_reg_tile), product_of(c.dpe_elementwise));
  const uint64_t lat = product_of(c.lat);
  // Bytes per lane. For 2-byte elements with kept = 8 and lat = 4 this is 8 * 4 * 2 = 64; the
  // shift is then 2 and words is 64 >> 2 = 16, which passes the limits below.
  const uint64_t lane = fail_checked::mul<uint64_t>(fail_checked::mul<uint64_t>(kept, lat), sizeof(S));
  // Must precede the count of trailing zeros, whose result is undefined for 0.
  if (lat == 0) throw npu::Error("LowLevelTuContraction: a lat product of 0 has no reduction shift");
  const auto shift = static_cast<uint8_t>(__builtin_ctzll(lat));
  const uint64_t words = lane >> shift;
  if (lane < 64 || words == 0 || words > 32)
    throw npu::Error("LowLevelTuContraction: a lane of " + std::to_string(lane) + " bytes does not fit the unit's 64-byte operands");
  const uint64_t lanes = fail_checked::mul<uint64_t>(outer, middle);
  // In bytes, like the lane. Three lanes of 64 bytes need 192 bytes in each operand.
  const uint64_t need = fail_checked::mul<uint64_t>(lanes, lane);
  const auto bytes_of = [](const NdArray<S>& x) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(x.storage().data() + x.offset()), x.size() * sizeof(S));
  };
  const std::span<const uint8_t> ab = bytes_of(a), bb = bytes_of(b);
  // subspan does not check its range, so this test is what keeps the lane loop inside both
  // operands.
  if (ab.size() < need || bb.size() < need)
    throw npu::Error("LowLevelTuContraction: the operands hold fewer elements than the lanes read");
  std::vector<float> sums;
  sums.reserve(fail_checked::mul<uint64_t>(lanes, std::min(kept, words)));
  for (uint64_t l = 0; l < lanes; ++l) {
    const auto r = npu_alu::vantorin_fp_vector(ab.subspan(l * lane, lane), bb.subspan(l * lane, lane), lane, code,
                                               shift, 0);
    // Only the leading kept words of a lane's result are sums to keep. If the unit returns fewer,
    // the volume check below reports it.
    for (uint64_t w = 0; w < std::min<uint64_t>(kept, r.size()); ++w) sums.push_back(std::bit_cast<float>(r[w]));
  }
  NdShape shape;
  std::vector<bool> keep;
  // The trailing lat axes are left out, since the unit has already summed over them. The condition
  // adds on the left because subtracting could wrap around when there are fewer axes than lat
  // entries.
  for (size_t k = 0; k + c.lat.size() < axes.size(); ++k) {
    shape.push_back(axes[k].size);
    keep.push_back(!axes[k].is_contraction);
  }
  // A kept lat axis would have been summed away inside the unit with no trace in the shape, so it
  // is refused.
  for (const auto& l : c.lat)
    if (!l.is_contraction) throw npu::Error("LowLevelTuContraction: a lat axis must be contracted");
  if (npu_utils::nd_volume(shape) != sums.size()) throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
  const bool vantorin = npu_config::is_vantorin(npu_config::global_config().architecture_kind());
  // Every partial sum is canonicalized, not just the final one, with the architecture deciding
  // which variant applies.
  const NdArray<float> r = reduce_contraction_axes(NdArray<float>::from_vec(shape, std::move(sums)), keep,
                                                   [&](float x, float y) { return npu_alu::canonicalize_f32(x + y, vantorin); });
  return write_float_output<S>(output, to_output_order(r, c, output));
}

// T is the storage of the output kind, and both operands are viewed as that same kind. Products
// and sums are held in int32 and brought back to T only after requantization.
template <class T>
Buffer tu_contraction_integer(const Tensor& input, const Tensor& filter, Tensor& output, const TuContraction& c,
                              ElementKind member) {
  const std::vector<TuContractionAxis> axes = c.axes();
  const NdView<const T> a = align_to_contraction<T>(input, member, axes, false);
  const NdView<const T> b = align_to_contraction<T>(filter, member, axes, true);
  // Zero points are removed before multiplying, so the products are of real offsets. This array is
  // then overwritten with the products in place.
  NdArray<int32_t> p = subtract_zero_point<T>(a, input.element_type());
  const NdArray<int32_t> wb = subtract_zero_point<T>(b, filter.element_type());
  npu_utils::nd_zip_all([&](int32_t& d, const int32_t& w) { d = contraction_product(d, w); }, p.view(), wb.view());
  std::vector<bool> keep;
  for (const auto& ax : axes) keep.push_back(!ax.is_contraction);
  // Sums are checked additions, so an accumulator leaving the int32 range is not wrapped silently.
  const NdArray<int32_t> r = reduce_contraction_axes(p, keep, [](int32_t x, int32_t y) {
    return fail_checked::add<int32_t>(x, y);
  });
  const NdArray<int32_t> ordered = to_output_order(r, c, output);
  const auto [so, zo] = output.element_type().scale_and_zero_point();
  // Converts sums from the scale of the products to the output's. With scales 0.5 and 0.25 and an
  // output scale of 0.125 the factor is 0.125 / 0.125 = 1.
  const auto [multiplier, shift] =
      npu_alu::quantize_multiplier((input.element_type().scale() * filter.element_type().scale()) / so);
  NdArray<T> out(ordered.shape(), T{});
  npu_utils::nd_zip(out.view(), ordered.view(), [&](T& d, const int32_t& v) {
    // The output zero point is added after scaling and before narrowing, so saturation applies to
    // the final stored value: a scaled 120 with zero point 20 gives 140, which is stored as 127 in
    // int8. For int32 the checked addition is the only range guard.
    const int32_t q = fail_checked::add<int32_t>(npu_alu::multiply_by_quantized_multiplier(v, multiplier, shift), zo);
    if constexpr (std::is_same_v<T, int8_t>) d = saturate_to_i8(q);
    else if constexpr (std::is_same_v<T, int16_t>) d = saturate_to_i16(q);
    else d = q;
  });
  return write_output(output, out);
}

bool one_of(ElementKind k, std::initializer_list<ElementKind> ks) {
  return std::find(ks.begin(), ks.end(), k) != ks.end();
}

}  // namespace

// Input and output are taken by value because the preparation changes their axes; the result is
// scattered into the output as prepared. The input kind chooses float or integer arithmetic and
// the output kind the storage type. A mixed pair, such as a float input with an Int8 output, falls
// through to the final error.
Buffer calculate_low_level_tu_contraction(Tensor input, Tensor filter, Tensor output, const TuContraction& c) {
  // Must run first, since the operands are later matched to the contraction axes by tags that
  // exist only after windowing and splitting.
  prepare_contraction_windows(input, output, c);
  const ElementKind in = input.element_type().kind(), out = output.element_type().kind();
  using K = ElementKind;
  if (one_of(in, {K::Float32, K::Bfloat16, K::Float8e4m3, K::Float8e5m2})) {
    if (out == K::Float32) return tu_contraction_float<uint32_t>(input, filter, output, c, out);
    if (out == K::Bfloat16 || out == K::Float16) return tu_contraction_float<uint16_t>(input, filter, output, c, out);
    if (out == K::Float8e4m3 || out == K::Float8e5m2) return tu_contraction_float<uint8_t>(input, filter, output, c, out);
  }
  if (one_of(in, {K::Int8, K::Int16, K::Int32})) {
    if (out == K::Int8) return tu_contraction_integer<int8_t>(input, filter, output, c, out);
    if (out == K::Int16) return tu_contraction_integer<int16_t>(input, filter, output, c, out);
    if (out == K::Int32) return tu_contraction_integer<int32_t>(input, filter, output, c, out);
  }
  throw npu::Error("unsupported output element type for LowLevelTuContraction");
}

}  // namespace npu_executor_common::kernels
