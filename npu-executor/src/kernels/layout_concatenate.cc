// Joining tensors along one dimension: the byte-copy path, the typed path and the dequantizing
// path, one body per storage width.
#include <cstring>
#include <string>

#include "layout_members.h"
#include "npu_executor_common/array/glue.h"
#include "npu_executor_common/kernels/layout.h"
#include "npu_utils/checked.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels {

namespace {
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
using npu_utils::SliceRange;
using ck = npu_utils::fail_checked;
using npu_ir_common::visit_storage_width;

// The arrays joined along `axis`; every other extent must agree.
template <class V>
NdArray<V> join(const std::vector<NdView<const V>>& parts, size_t axis) {
  // Reads the first part unconditionally, so `parts` must not be empty; `concatenate` rejects an
  // empty input list before coming here.
  const NdShape& first = parts.front().shape();
  if (axis >= first.size()) throw npu::Error("ShapeError/OutOfBounds: out of bounds indexing");
  NdShape out_shape = first;
  out_shape[axis] = 0;
  for (const auto& p : parts) {
    // The rank has to be compared before the loop below, which indexes this part's shape by the
    // first part's dimensions.
    if (p.ndim() != first.size()) throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
    for (size_t k = 0; k < first.size(); ++k)
      if (k != axis && p.shape()[k] != first[k]) throw npu::Error("ShapeError/IncompatibleShape: incompatible shapes");
    out_shape[axis] = ck::add(out_shape[axis], p.shape()[axis]);
  }
  NdArray<V> out(out_shape, V{});
  int64_t at = 0;
  // `at` is the running start along the axis: extents 2 and 3 fill [0, 2) and [2, 5) of an output
  // of 5. The slices cover the output exactly, since its extent was summed from the same parts.
  for (const auto& p : parts) {
    const int64_t n = ck::to_i64(p.shape()[axis]);
    out.view().slice_axis(axis, SliceRange{at, at + n, 1}).assign(p);
    at += n;
  }
  return out;
}

// Stores a row-major array into a tensor of `shape`'s kind with the array's sizes, verified.
template <class W>
Tensor store(const TensorShape& shape, const ElementType& et, const NdArray<W>& a) {
  TensorShape s = shape;
  // The sizes come from the joined array, so the strides and the byte size below describe the data
  // really present, not the sizes the caller declared. `s` is moved only after both have been
  // derived from it.
  s.set_sizes(a.shape());
  auto [layout, offset] = s.stride_shape();
  npu_ir_common::Buffer b = npu_ir_common::Buffer::allocate(npu_ir_common::buffer_byte_size(s, et));
  b.view_mut<W>(layout, offset).assign(a.view());
  return Tensor::create(std::move(s), et, std::move(b));
}

// Appends the raw buffers in input order without looking at elements or strides. That equals
// concatenation only under the conditions `concatenate` tests before calling.
Tensor byte_copy(const std::vector<Tensor>& inputs, TensorShape shape, ElementType et) {
  npu_ir_common::Buffer out = npu_ir_common::Buffer::allocate(npu_ir_common::buffer_byte_size(shape, et));
  auto dst = out.as_bytes_mut();
  size_t at = 0;
  for (const Tensor& t : inputs) {
    auto src = t.buffer().as_bytes();
    // An empty buffer may have a null data pointer, which `memcpy` must not be given even for zero
    // bytes.
    if (src.empty()) continue;
    // `at` never exceeds `dst.size()`, so the subtraction cannot wrap, as the sum `at +
    // src.size()` might.
    if (src.size() > dst.size() - at) throw npu::Error("failed to write whole buffer");
    std::memcpy(dst.data() + at, src.data(), src.size());
    at += src.size();
  }
  return Tensor::create(std::move(shape), std::move(et), std::move(out));
}
}  // namespace

// Takes the cheapest path that fits: raw bytes if nothing needs converting or interleaving, real
// values for the small quantized kinds, stored values for the rest.
Tensor concatenate(const std::vector<Tensor>& inputs, TensorShape shape, ElementType element_type,
                   npu_ir_common::AxisIndex axis) {
  bool same_types = true;
  for (const Tensor& t : inputs) same_types = same_types && t.element_type() == element_type;
  // Bytes can simply be appended when each dimension before the axis is 1. For sizes {1, 4, 8} and
  // axis 1 the inputs lie one after another; for {2, 4} and axis 1 each row mixes bytes of several
  // inputs, so the slower paths are needed.
  bool leading_ones = true;
  const auto sizes = shape.sizes();
  for (size_t k = 0; k < axis.value && k < sizes.size(); ++k) leading_ones = leading_ones && sizes[k] == 1;
  if (same_types && leading_ones) return byte_copy(inputs, std::move(shape), std::move(element_type));

  // An empty list counts as having matching types, so it gets this far only if a dimension before
  // the axis is not 1. The check protects the `front()` call that follows.
  if (inputs.empty()) throw npu::Error("nothing to concatenate: no inputs");
  const ElementKind kind = inputs.front().element_type().kind();
  // The kinds refused here can still be joined by the byte copy above, which does not interpret
  // elements.
  switch (kind) {
    case ElementKind::Int4:
      throw npu::Error("not implemented: concatenate for i4");
    case ElementKind::DoubleInt4:
      throw npu::Error("not implemented: concatenate for double i4");
    case ElementKind::Uint8:
    case ElementKind::Int8:
    case ElementKind::Int4Decoded:
    case ElementKind::Int16: {
      // The inputs may be quantized differently, so their stored codes cannot be mixed. They are
      // joined as doubles, and `set_f64_array` stores the result in the requested element type.
      // `views` borrows from `values`, which must therefore outlive the join.
      const std::vector<NdArray<double>> values = array::collect_f64_arrays(inputs);
      std::vector<NdView<const double>> views;
      for (const auto& v : values) views.push_back(v.view());
      NdArray<double> joined = join(views, axis.value);
      Tensor result = Tensor::create(std::move(shape), std::move(element_type), npu_ir_common::Buffer());
      result.set_f64_array(joined);
      return result;
    }
    case ElementKind::Float32:
    case ElementKind::Int32:
    case ElementKind::Int64:
    case ElementKind::Bfloat16:
    case ElementKind::Bool:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::Float16:
      break;
  }
  // Values as stored: every input must be of the first input's kind, as its typed view demands.
  for (const Tensor& t : inputs)
    if (t.element_type().kind() != kind)
      throw npu::Error(npu_ir_common::invalid_type_reference(npu_ir_common::value_type_name(kind), t.element_type()));
  const uint64_t width = npu_ir_common::storage_width(kind);
  return visit_storage_width(width, [&](auto w) {
    using W = decltype(w);
    std::vector<NdView<const W>> views;
    views.reserve(inputs.size());
    for (const Tensor& t : inputs) {
      // Each input is read through its own strides and offset, so inputs with different memory
      // layouts can be joined; `join` gathers them into one dense array.
      auto [layout, offset] = t.shape().stride_shape();
      views.push_back(t.buffer().view<W>(layout, offset));
    }
    return store<W>(shape, element_type, join(views, axis.value));
  });
}

// Copies `input` into the elements of `out` that `placed` addresses and leaves the others alone,
// so several inputs can be written into one buffer in turn. One `W` serves both views, so `width`
// must be the storage width of both sides.
void write_strided(npu_ir_common::Buffer& out, const npu_ir_common::StridedShape& placed, const Tensor& input,
                   uint64_t width) {
  if (input.element_type().kind() == ElementKind::Int4) throw npu::Error("not implemented: write_strided for i4");
  visit_storage_width(width, [&](auto w) {
    using W = decltype(w);
    auto [src_layout, src_offset] = input.shape().stride_shape();
    auto [dst_layout, dst_offset] = placed.stride_layout();
    out.view_mut<W>(dst_layout, dst_offset).assign(input.buffer().view<W>(src_layout, src_offset));
    return 0;
  });
}

}  // namespace npu_executor_common::kernels
