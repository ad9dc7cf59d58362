// Transpose engines of both generations: the cut, swap and relayout steps over the sliced buffer
// layout and the two reference evaluations.
#include <algorithm>
#include <string>
#include <vector>

#include "checked.h"
#include "npu_ir/tu_ops/ostrel/transpose_engine.h"
#include "npu_ir/tu_ops/vantorin/transpose_engine.h"
#include "npu_isa/params/transpose.h"
#include "stage_bounds.h"

namespace npu_ir::tu_ops {

namespace nc = npu_ir_common;

namespace {

// Data in the sliced layout of `shape`, `element_size` bytes per element (4-bit data unpacked).
struct Work {
  nc::BufferShape shape;
  std::vector<std::uint8_t> bytes;
  std::uint64_t element_size = 1;
  const npu_config::Config* config = nullptr;  // bounds every new buffer
};

// The axis at flat position i of partitioning, in-slice and tail axes.
nc::AxisTagSize& flat_axis(nc::BufferShape& s, std::size_t i) {
  for (nc::TaggedShape* part : {&s.partitioning_shape, &s.in_slice_shape, &s.tail_shape}) {
    if (i < part->inner.size()) return part->inner[i];
    i -= part->inner.size();
  }
  throw npu::Panic("axis position beyond the shape");
}

std::vector<std::int64_t> dense_strides(const nc::BufferShape& s) {
  if (s.tail_shape_alignment == 0) fail("tail_shape_alignment of the transposed data should not be 0");
  std::vector<std::int64_t> out;
  for (const auto& d : nc::quorops::dense_projection_shape(s).axes()) out.push_back(d.stride);
  return out;
}

// Moves the data into `target` (same number of axes): logical position p of the target reads
// position p of the source, with the source strides taken in the order `order`.
void move_to(Work& w, const nc::BufferShape& target, const std::vector<std::size_t>& order) {
  detail::check_stage_bytes(panic_checked::mul<std::uint64_t>(target.buffer_volume(), w.element_size), *w.config);
  const std::vector<std::int64_t> from = dense_strides(w.shape), to = dense_strides(target);
  std::vector<nc::AxisDesc> src, dst;
  const std::vector<nc::AxisTagSize> axes = target.axes();
  for (std::size_t i = 0; i < axes.size(); ++i) {
    src.emplace_back(axes[i].size, from[order[i]], nc::AxisTag());
    dst.emplace_back(axes[i].size, to[i], nc::AxisTag());
  }
  const std::uint64_t e = w.element_size;
  std::vector<std::uint8_t> out(panic_checked::mul<std::uint64_t>(target.buffer_volume(), e), 0);
  nc::OffsetIter si = nc::Projection(std::move(src)).offset_iter(), di = nc::Projection(std::move(dst)).offset_iter();
  for (;;) {
    std::optional<std::int64_t> s = si.next(), d = di.next();
    if (!s || !d) break;
    if (*s < 0 || *d < 0 || static_cast<std::uint64_t>(*s) >= w.bytes.size() / e ||
        static_cast<std::uint64_t>(*d) >= out.size() / e)
      throw npu::Panic("transpose walk outside its buffer");
    std::copy_n(w.bytes.data() + static_cast<std::uint64_t>(*s) * e, e, out.data() + static_cast<std::uint64_t>(*d) * e);
  }
  w.shape = target;
  w.bytes = std::move(out);
}

std::vector<std::size_t> identity(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Keeps the first m positions of the last axis.
void cut(Work& w, std::uint64_t m) {
  const std::size_t n = w.shape.ndim();
  if (n == 0) fail("a shape without axes cannot be cut");
  nc::BufferShape target = w.shape;
  nc::AxisTagSize& last = flat_axis(target, n - 1);
  if (m > last.size) fail("sliced size must be smaller or equal to original size");
  last.size = m;
  move_to(w, target, identity(n));
}

// Exchanges the last two axes, shape and data together.
void swap_last(Work& w) {
  const std::size_t n = w.shape.ndim();
  if (n < 2) fail("swapping the last two axes needs at least two axes, not " + std::to_string(n));
  nc::BufferShape target = w.shape;
  std::swap(flat_axis(target, n - 2), flat_axis(target, n - 1));
  std::vector<std::size_t> order = identity(n);
  std::swap(order[n - 2], order[n - 1]);
  move_to(w, target, order);
}

void relayout(Work& w, std::uint64_t alignment) {
  nc::BufferShape target = w.shape;
  target.tail_shape_alignment = alignment;
  move_to(w, target, identity(target.ndim()));
}

// Cut to the output's last in-slice size, swap the last two axes, realign to the output.
void swap_last_axes(Work& w, const nc::BufferShape& output_shape) {
  if (output_shape.in_slice_shape.inner.empty()) fail("the transpose output shape has no in-slice axis");
  cut(w, output_shape.in_slice_shape.inner.back().size);
  swap_last(w);
  relayout(w, output_shape.tail_shape_alignment);
}

Work load(const nc::BufferShape& shape, const nc::ElementType& et, const nc::Buffer& input,
          const npu_config::Config& config) {
  nc::Tensor t = nc::Tensor::create(nc::TensorShape(shape), et, input);
  t = std::move(t).into_unpacked_int4();
  if (t.element_type().kind() == nc::ElementKind::Bool) fail("not implemented");
  const auto bytes = t.buffer().as_bytes();
  return Work{shape, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), t.element_type().size(), &config};
}

nc::Tensor finish(Work& w, const nc::ElementType& decoded) {
  nc::Tensor t = nc::Tensor::create(nc::TensorShape(w.shape), decoded,
                                    nc::Buffer::from_slice(std::span<const std::uint8_t>(w.bytes)));
  return std::move(t).into_packed_int4();
}

}  // namespace

namespace vantorin {

nc::Tensor TransposeEngine::calculate(const nc::Buffer& input, const npu_config::Config& config) const {
  if (option == TransposeOption::TransposeNone) return nc::Tensor::create(nc::TensorShape(input_shape), element_type, input);
  Work w = load(input_shape, element_type, input, config);
  if (option == TransposeOption::SwapFragmentedLastAxes) {
    const std::uint64_t tv = input_shape.tail_shape.volume();
    cut(w, tv);
    relayout(w, tv);
    // Fold the innermost in-slice axis into the tail; the tail block is exactly tv, so no data moves.
    nc::BufferShape& s = w.shape;
    if (s.in_slice_shape.inner.empty() || s.tail_shape.inner.empty())
      fail("folding the innermost in-slice axis into the tail needs both");
    const nc::AxisTagSize inner = s.in_slice_shape.inner.back();
    s.in_slice_shape.inner.pop_back();
    nc::AxisTagSize& tail = s.tail_shape.inner.back();
    tail.size = panic_checked::mul<std::uint64_t>(inner.size, tv);
    tail.tag = nc::AxisTag::merge(inner.tag, tail.tag);
  }
  swap_last_axes(w, output_shape);
  return finish(w, element_type.to_decoded());
}

nc::Tensor TransposeEngine::calculate(const nc::Buffer& input) const {
  return calculate(input, npu_config::global_config());
}

}  // namespace vantorin

namespace ostrel {

void TransposeEngine::verify() const {
  if (element_type.kind() != nc::ElementKind::Int8)
    fail("invalid element type " + element_type.fmt_display());
  std::uint64_t row_width = 0, in_rows = 0, out_rows = 0;
  if (enabled) {
    row_width = input_shape.aligned_tail_volume();
    in_rows = output_shape.tail_shape.volume();
    if (input_shape.tail_shape.inner.empty()) {
      out_rows = 1;
    } else {
      if (output_shape.in_slice_shape.inner.empty()) fail("the transpose output shape has no in-slice axis");
      out_rows = output_shape.in_slice_shape.inner.back().size;
    }
  }
  npu_isa::TransposeConfig::create(row_width, in_rows, out_rows, element_type.bit_width());
}

nc::Tensor TransposeEngine::calculate(const nc::Buffer& input, const npu_config::Config& config) const {
  if (!enabled) return nc::Tensor::create(nc::TensorShape(input_shape), element_type, input);
  // The first generation moves whole bytes; packed 4-bit data is not unpacked here.
  if (element_type.kind() == nc::ElementKind::Int4) fail("not implemented");
  Work w = load(input_shape, element_type, input, config);
  swap_last_axes(w, output_shape);
  return finish(w, element_type);
}

nc::Tensor TransposeEngine::calculate(const nc::Buffer& input) const {
  return calculate(input, npu_config::global_config());
}

}  // namespace ostrel
}  // namespace npu_ir::tu_ops
