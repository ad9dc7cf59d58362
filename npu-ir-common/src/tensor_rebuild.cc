// Strided offset stages, and the per-type bodies of the diagonal expansion and stepped slice.
#include "npu_ir_common/tensor_rebuild.h"

#include <cstring>

#include "tensor_storage.h"

namespace npu_ir_common {

using c = npu_utils::panic_checked;
using npu_utils::NdArray;
using npu_utils::NdShape;
using namespace tensor_detail;

// ---- strided offset stages ----

AxisOffsetStage::AxisOffsetStage(Outer outer, AxisOffsetTemplate t) : outer_(std::move(outer)), t_(std::move(t)) {
  // Fetches the first outer offset at once, so the outer source is already called during
  // construction.
  current_ = outer_();
}

// The remapped axis takes its offset from the table and ignores its stride; other axes use index
// times stride.
uint64_t AxisOffsetStage::axis_value(uint64_t i) const {
  if (t_.axis_position == t_.remapped_position) {
    if (i >= t_.table.size())
      throw npu::Panic("index out of bounds: the len is " + std::to_string(t_.table.size()) + " but the index is " +
                       std::to_string(i));
    return t_.table[i];
  }
  return c::mul(i, t_.stride);
}

// Pairs each outer offset with every value of this axis before moving to the next outer offset,
// which makes later axes vary fastest. A zero extent ends the walk immediately.
std::optional<std::pair<uint64_t, uint64_t>> AxisOffsetStage::next() {
  while (true) {
    if (!current_ || t_.extent == 0) return std::nullopt;
    if (next_index_ < t_.extent) {
      const uint64_t i = next_index_++;
      return std::make_pair(*current_, axis_value(i));
    }
    // The range is exhausted: restart it for the next outer offset.
    next_index_ = 0;
    // An exhausted outer source leaves this empty, and the check at the top of the loop then ends
    // the walk.
    current_ = outer_();
  }
}

// Lists offsets in row-major order. Base 5 with extents 2, 3 and strides 10, 1 gives 5, 6, 7, 15,
// 16, 17. Without axes the result is just the base; a zero extent gives an empty list.
std::vector<uint64_t> strided_offsets_with_table(uint64_t base, std::span<const uint64_t> extents,
                                                 std::span<const uint64_t> strides, uint64_t remapped_position,
                                                 std::span<const uint16_t> table) {
  if (extents.size() != strides.size()) throw npu::Panic("assertion failed: strides.len() == extents.len()");
  // The start yields the base once; each stage adds one axis, outermost first.
  std::vector<std::unique_ptr<AxisOffsetStage>> stages;
  bool started = false;
  AxisOffsetStage::Outer walk = [base, started]() mutable -> std::optional<uint64_t> {
    if (started) return std::nullopt;
    started = true;
    return base;
  };
  for (size_t k = 0; k < extents.size(); ++k) {
    AxisOffsetTemplate t{k, remapped_position, strides[k], std::vector<uint16_t>(table.begin(), table.end()), extents[k]};
    // The next lambda keeps a raw pointer to this stage, so stages live on the heap, where growth
    // of the vector doesn't move them.
    stages.push_back(std::make_unique<AxisOffsetStage>(std::move(walk), std::move(t)));
    AxisOffsetStage* s = stages.back().get();
    walk = [s]() -> std::optional<uint64_t> {
      auto p = s->next();
      if (!p) return std::nullopt;
      return c::add(p->first, p->second);
    };
  }
  std::vector<uint64_t> out;
  while (auto o = walk()) out.push_back(*o);
  return out;
}

// ---- per-type bodies ----


void rebuild_expand_diagonal(Tensor& t, const NdShape& new_extents, size_t a0, size_t a1, uint64_t s0, uint64_t s1) {
  // Int4 data is unpacked to one value per byte by read_storage and packed again by store_storage,
  // so the expansion works on whole elements.
  dispatch_storage(t.element_type().kind(), [&](auto w) {
    using W = decltype(w);
    const W fill = static_cast<W>(zero_fill_bits(t.element_type()));
    NdArray<W> src = read_storage<W>(t);
    NdArray<W> out = expand_diagonal_array<W>(std::as_const(src).view(), new_extents, a0, a1, s0, s1, fill);
    // Built aside so that a failed store or verify leaves t as it was.
    Tensor next = t;
    TensorShape shape = t.shape();
    shape.set_sizes(new_extents);
    next.set_shape(std::move(shape));
    store_storage<W>(next, std::as_const(out).view());
    next.verify();
    t = std::move(next);
  });
}

void rebuild_stepped_slice(Tensor& t, TensorShape new_shape, std::span<const npu_utils::SliceRange> ranges) {
  dispatch_storage(t.element_type().kind(), [&](auto w) {
    using W = decltype(w);
    // An owned copy, so the slice doesn't depend on t's buffer while commit_array replaces it.
    NdArray<W> src = read_storage<W>(t);
    commit_array<W>(t, std::move(new_shape), npu_utils::stepped_slice(std::as_const(src).view(), ranges));
  });
}

}  // namespace npu_ir_common
