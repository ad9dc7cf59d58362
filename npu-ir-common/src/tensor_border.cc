// Padding and masking of a tensor's data, one body per storage width for every element type.
#include "npu_ir_common/tensor_border.h"

#include <string>
#include <utility>

#include "npu_ir_common/tensor_rebuild.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/ndarray_mask.h"
#include "tensor_storage.h"

namespace npu_ir_common {

namespace {
using ck = npu_utils::fail_checked;
using npu_utils::NdArray;
using namespace tensor_detail;

// One (before, after) pair per dimension, a later entry for a position replacing an earlier one.
std::vector<std::pair<int64_t, int64_t>> pairs_of(std::span<const AxisBorder> entries, uint64_t ndim) {
  // Positions without an entry keep (0, 0), so their dimension gets no border.
  std::vector<std::pair<int64_t, int64_t>> pairs(ndim, {0, 0});
  for (const AxisBorder& e : entries) {
    // Must come before the index below, which would otherwise reach past the end of the vector.
    if (e.axis.value >= ndim)
      throw npu::Error("axis position(" + std::to_string(e.axis.value) + ") is out of range for " +
                       std::to_string(ndim) + " dimensions");
    pairs[e.axis.value] = {ck::to_i64(e.before), ck::to_i64(e.after)};
  }
  return pairs;
}
}  // namespace

// The result is a bit pattern in the low bits of a uint64_t, not a number, and pad_tensor casts it
// down to the storage type. For Int8, 0x80 in one byte reads as -128; for Int16, 0x8000 reads as
// -32768.
uint64_t lowest_fill_bits(const ElementType& et) {
  switch (et.kind()) {
    case ElementKind::Float32:
      return 0xFF800000u;  // -inf
    case ElementKind::Uint8:
    case ElementKind::Bool:
      return 0;
    case ElementKind::Int8:
      return 0x80;
    case ElementKind::Int32:
      return 0x80000000u;
    case ElementKind::Int64:
      return 0x8000000000000000ull;
    case ElementKind::Bfloat16:
      return 0xFF80;  // -inf
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
      return 0xF8;  // -8, one value per byte
    case ElementKind::Float8e4m3:
      return 0xFE;  // -448: the format has no infinity
    case ElementKind::Float8e5m2:
      return 0xFC;  // -inf
    case ElementKind::DoubleInt4:
      return 0x88;  // -8 in both halves
    case ElementKind::Int16:
      return 0x8000;
    case ElementKind::Float16:
      return 0xFC00;  // -inf
  }
  // Reached only by a kind value outside the cases above, since the switch has no default.
  return 0;
}

// The padded tensor is built in a copy and moved into t as the last step, so an exception from the
// padding, the storing or verify() leaves t as it was.
void pad_tensor(Tensor& t, std::span<const AxisBorder> entries, PadFill fill) {
  const auto pairs = pairs_of(entries, t.shape().ndim());
  dispatch_storage(t.element_type().kind(), [&](auto w) {
    using W = decltype(w);
    const W value =
        static_cast<W>(fill == PadFill::Lowest ? lowest_fill_bits(t.element_type()) : diagonal_fill_bits(t.element_type()));
    // When every pair is zero, or the entry list is empty, the tensor is left as it is and its
    // data is not read.
    bool any = false;
    for (const auto& p : pairs) any = any || p.first != 0 || p.second != 0;
    if (!any) return;
    const NdArray<W> src = read_storage<W>(t);
    const NdArray<W> out = npu_utils::pad_array(src.view(), std::span<const std::pair<int64_t, int64_t>>(pairs), value);
    Tensor next = t;
    TensorShape shape = t.shape();
    // Taking the sizes from the padded array keeps shape and data in step: a dimension of 5 with
    // the pair (1, 2) becomes 8.
    shape.set_sizes(out.shape());
    next.set_shape(std::move(shape));
    store_storage<W>(next, out.view());
    next.verify();
    t = std::move(next);
  });
}

// Replaces the data but keeps the shape and element type. All the refusals run before any data is
// read, and their order decides which error a tensor with several problems reports.
void mask_tensor(Tensor& t, std::vector<AxisBorder> entries) {
  const auto pairs = pairs_of(entries, t.shape().ndim());
  const ElementType& et = t.element_type();
  // One fill value serves the whole tensor, so differing zero-points are refused. An empty list
  // passes, because the loop body with its front() call is not entered.
  const std::vector<int32_t> zps = et.zero_points();
  for (int32_t z : zps)
    if (z != zps.front()) throw npu::Error("all the zero-points should be the same");
  if (et.kind() == ElementKind::Bool) throw npu::Error("not implemented");
  // The aligned view's own refusals, in its order: the packed 4-bit data has no view.
  if (et.kind() == ElementKind::Int4) throw npu::Error(invalid_type_reference("npu_alu::types::i4", et));
  if (t.shape().is_projection()) throw npu::Error("ProjectionShape does not support aligned array view.");
  if (t.shape().is_strided())
    throw npu::Error("StridedShape does not support alinged stride shape for now. Consider to support this.");
  dispatch_storage(et.kind(), [&](auto w) {
    using W = decltype(w);
    struct Dense {
      std::vector<uint64_t> dims;
      std::vector<uint64_t> strides;
    } layout{t.shape().sizes(), {}};
    const auto view = t.buffer().template view<W>(layout, 0);
    NdArray<W> masked = npu_utils::mask_array(view, std::span<const std::pair<int64_t, int64_t>>(pairs),
                                              static_cast<W>(diagonal_fill_bits(et)));
    t.set_buffer_unchecked(Storage::from_array(std::move(masked)));
  });
}

}  // namespace npu_ir_common
