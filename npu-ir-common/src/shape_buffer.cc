// Tagged, buffer and strided shapes: volumes, layout rewrites and the dense projections.
#include <algorithm>
#include <type_traits>

#include "npu_ir_common/shape.h"
#include "shape_math.h"
#include "npu_ir_common/axis_entries.h"

namespace npu_ir_common {

using npu::panic;

TaggedShape::TaggedShape(std::vector<AxisTagSize> e) : inner(std::move(e)) {}

// Keeps the map's order and makes label tags from the short names, the same form of tag that
// size_of() looks for in strided shapes.
TaggedShape TaggedShape::from_axis_size_map(const AxisSizeMap& map) {
  TaggedShape t;
  for (const auto& [a, s] : map) t.inner.emplace_back(AxisTag::from_label(a.short_name()), s);
  return t;
}

// An empty list has volume 1, so a part without axes leaves the products in BufferShape unchanged.
uint64_t TaggedShape::volume() const {
  uint64_t p = 1;
  for (const auto& e : inner) p = panic_checked::mul<uint64_t>(p, e.size);
  return p;
}

std::vector<uint64_t> TaggedShape::sizes() const {
  std::vector<uint64_t> v;
  for (const auto& e : inner) v.push_back(e.size);
  return v;
}

std::vector<AxisTag> TaggedShape::tags() const {
  std::vector<AxisTag> v;
  for (const auto& e : inner) v.push_back(e.tag);
  return v;
}

// Cuts axis i into an outer axis and an inner one of size n: size 12 with n = 4 becomes 3 and 4. A
// size that n does not divide throws before anything changes.
void TaggedShape::split(size_t i, uint64_t n) {
  if (i >= inner.size()) panic("index out of bounds: the len is " + std::to_string(inner.size()) + " but the index is " + std::to_string(i));
  if (n == 0) panic("attempt to calculate the remainder with a divisor of zero");
  if (inner[i].size % n != 0)
    throw ShapeError("split (axis_index: " + std::to_string(i) + ", inner_size: " + std::to_string(n) +
                     ") is not valid on shape(" + debug() + ")");
  auto outer = inner[i].split_exact(n);
  // The inner part has stayed at i, so inserting the outer part there puts it directly in front,
  // and later axes move up by one.
  inner.insert(inner.begin() + static_cast<ptrdiff_t>(i), std::move(*outer));
}

// Unlike split(), this does not demand that n divides the size.
void TaggedShape::split_ceil(size_t i, uint64_t n) {
  if (i >= inner.size()) panic("index out of bounds: the len is " + std::to_string(inner.size()) + " but the index is " + std::to_string(i));
  AxisTagSize outer = inner[i].split_ceil(n);
  inner.insert(inner.begin() + static_cast<ptrdiff_t>(i), std::move(outer));
}

// Two or more axes become one with their product as size, so {3, 4} becomes {12}. A single axis
// keeps its own tag unless `force` is set, and an empty shape stays empty in either case.
void TaggedShape::merge_all(const AxisTag& tag, bool force) {
  if (inner.size() >= 2) {
    uint64_t v = volume();
    inner.assign(1, AxisTagSize(tag, v));
  } else if (inner.size() == 1 && force) {
    inner[0].tag = tag;
  }
}

TaggedShape TaggedShape::elementwise_min(const TaggedShape& a, const TaggedShape& b) {
  TaggedShape out;
  // Running to the longer length makes a surplus axis on either side an error instead of dropping
  // it.
  size_t n = std::max(a.inner.size(), b.inner.size());
  for (size_t i = 0; i < n; ++i) {
    if (i >= a.inner.size() || i >= b.inner.size() || a.inner[i].tag != b.inner[i].tag)
      throw ShapeError("invalid axis match");
    out.inner.emplace_back(a.inner[i].tag, std::min(a.inner[i].size, b.inner[i].size));
  }
  return out;
}

std::string TaggedShape::to_string() const {
  std::string s = "[";
  for (size_t i = 0; i < inner.size(); ++i) {
    if (i) s += ", ";
    s += inner[i].to_string();
  }
  return s + "]";
}


std::string TaggedShape::table() const {
  std::vector<std::vector<npu_utils::TableCell>> rows(2);
  for (const auto& e : inner) {
    rows[0].push_back(axis_tag_cell(e));
    rows[1].push_back({std::to_string(e.size)});
  }
  return npu_utils::render_table(rows, npu_utils::kThinStyle);
}

// ---- BufferShape ----

namespace {
// The order partitioning, in-slice, tail runs from outermost to innermost and defines the axis
// positions. get_axis() and remove_axis() walk the parts in the same order and have to be kept in
// step with this.
template <class F>
void for_each_part(const BufferShape& b, F&& f) {
  f(b.partitioning_shape);
  f(b.in_slice_shape);
  f(b.tail_shape);
}
}  // namespace

// Each axis is rounded up by itself, not the product: counts {3, 5} give 4 * 8 = 32, although 15
// would round to 16. No partitioning axes give 1.
uint64_t BufferShape::padded_partition_count() const {
  uint64_t p = 1;
  for (const auto& e : partitioning_shape.inner) p = panic_checked::mul<uint64_t>(p, panic_checked::next_power_of_two(e.size));
  return p;
}

bool BufferShape::partitioning_volume_ok(uint64_t num_slices) const { return padded_partition_count() == num_slices; }

void BufferShape::check_partitioning_volume_with(uint64_t num_slices) const {
  if (!partitioning_volume_ok(num_slices)) throw ShapeError("invalid partitioning shape volume");
}

// Adds the text of the whole buffer shape to the error and passes the first error along with it.
void BufferShape::validate_with(uint64_t num_slices) const {
  try {
    check_partitioning_volume_with(num_slices);
  } catch (const ShapeError& e) {
    throw ShapeError(to_string(), e);
  }
}

size_t BufferShape::ndim() const {
  return partitioning_shape.inner.size() + in_slice_shape.inner.size() + tail_shape.inner.size();
}

const AxisTagSize* BufferShape::last_tail_axis() const {
  return tail_shape.inner.empty() ? nullptr : &tail_shape.inner.back();
}

// `pos` is reduced by the length of each part it passes: with 2, 1 and 1 axes, position 3 becomes
// 1, then 0, and finds the first tail axis. Past the end the result is null, which axis() turns
// into a panic.
const AxisTagSize* BufferShape::get_axis(uint64_t pos) const {
  for (const TaggedShape* part : {&partitioning_shape, &in_slice_shape, &tail_shape}) {
    if (pos < part->inner.size()) return &part->inner[pos];
    pos -= part->inner.size();
  }
  return nullptr;
}

const AxisTagSize& BufferShape::axis(AxisIndex i) const {
  const AxisTagSize* p = get_axis(i.to_index());
  if (!p) panic("axis index out of range: " + i.to_string());
  return *p;
}

AxisTagSize& BufferShape::axis_mut(AxisIndex i) { return const_cast<AxisTagSize&>(std::as_const(*this).axis(i)); }

std::vector<AxisTagSize> BufferShape::axes() const {
  std::vector<AxisTagSize> v;
  for_each_part(*this, [&](const TaggedShape& t) { v.insert(v.end(), t.inner.begin(), t.inner.end()); });
  return v;
}

std::vector<uint64_t> BufferShape::sizes() const {
  std::vector<uint64_t> v;
  for_each_part(*this, [&](const TaggedShape& t) {
    for (const auto& e : t.inner) v.push_back(e.size);
  });
  return v;
}

// Takes the axis out of the part that holds it. The tail alignment stays as it is, even when a
// tail axis goes.
void BufferShape::remove_axis(AxisIndex i) {
  uint64_t pos = i.to_index();
  for (TaggedShape* part : {&partitioning_shape, &in_slice_shape, &tail_shape}) {
    if (pos < part->inner.size()) {
      part->inner.erase(part->inner.begin() + static_cast<ptrdiff_t>(pos));
      return;
    }
    pos -= part->inner.size();
  }
  panic("axis index out of range: " + i.to_string());
}

// Returns copies in the order asked for; a repeated position yields the axis twice, so permute()
// tests for repeats itself.
std::vector<AxisTagSize> BufferShape::axes_at(std::span<const uint64_t> positions) const {
  const std::vector<AxisTagSize> all = axes();
  return quorops::select_axes<AxisTagSize>(positions, all);
}

uint64_t BufferShape::volume() const {
  return panic_checked::mul<uint64_t>(panic_checked::mul<uint64_t>(partitioning_shape.volume(), in_slice_shape.volume()), tail_shape.volume());
}

// A tail of 10 with alignment 8 gives 16. Alignment 0 means no rounding here.
uint64_t BufferShape::aligned_tail_volume() const {
  uint64_t v = tail_shape.volume();
  return tail_shape_alignment == 0 ? v : npu_utils::align_up(v, tail_shape_alignment);
}

uint64_t BufferShape::slice_volume() const { return panic_checked::mul<uint64_t>(in_slice_shape.volume(), aligned_tail_volume()); }

// With partitioning {3}, in-slice {2}, tail {10} and alignment 8, the volume is 60, a slice takes
// 2 * 16 = 32, and the buffer 32 * 4 = 128, because the 3 partitions are padded to 4.
uint64_t BufferShape::buffer_volume() const { return panic_checked::mul<uint64_t>(slice_volume(), padded_partition_count()); }

bool BufferShape::has_tail_padding() const { return panic_checked::rem<uint64_t>(tail_shape.volume(), tail_shape_alignment) != 0; }

// Makes the padding part of the tail's size. A lone tail axis keeps its tag; several axes, or
// none, are replaced by one untagged axis. The alignment is kept, and a second call changes
// nothing because the size is already a multiple of it.
void BufferShape::merge_tail() {
  uint64_t v = aligned_tail_volume();
  if (tail_shape.inner.size() == 1) tail_shape.inner[0].size = v;
  else tail_shape.inner.assign(1, AxisTagSize(AxisTag(), v));
}

BufferShape BufferShape::with_merged_tail() const {
  BufferShape b = *this;
  b.merge_tail();
  return b;
}

// Regroups the in-slice and tail axes by stride: those whose stride is a multiple of m go
// in-slice, the others form the new tail. In-slice {2} and tail {4, 8} with alignment 8 have
// strides 32, 8 and 1, so m = 8 gives in-slice {2, 4} and tail {8}.
void BufferShape::realign_tail(uint64_t m) {
  if (m == 0) panic("attempt to calculate the remainder with a divisor of zero");
  Projection p = quorops::in_slice_strided_shape(*this);
  int64_t sm = panic_checked::to_i64(m);
  TaggedShape in, tail;
  for (const auto& d : p.axes()) (d.stride % sm == 0 ? in : tail).inner.emplace_back(d.tag, d.size);
  in_slice_shape = std::move(in);
  tail_shape = std::move(tail);
  tail_shape_alignment = m;
}

// Multiplies the innermost tail axis and the alignment by the same factor, so the padded tail
// grows by exactly f: 10 aligned to 8 takes 16, and with f = 4 it is 40 aligned to 32 and takes
// 64. An empty tail stands for one element, hence the new axis of size f.
void BufferShape::scale_up_tail(uint64_t f) {
  if (tail_shape.inner.empty()) tail_shape.inner.emplace_back(AxisTag::label_stride("last", 1), f);
  else tail_shape.inner.back().size = panic_checked::mul<uint64_t>(tail_shape.inner.back().size, f);
  tail_shape_alignment = panic_checked::mul<uint64_t>(tail_shape_alignment, f);
}

// The reverse of scale_up_tail(). The alignment must be divisible by f even with rounding allowed;
// rounding concerns the axis size alone, so 10 aligned to 8 with f = 4 becomes 3 aligned to 2. The
// checks all come before the first write, so a throw leaves the shape unchanged.
void BufferShape::scale_down_tail(uint64_t f, bool allow_rounding) {
  if (f == 0) throw ShapeError("scale factor should be positive");
  uint64_t a = tail_shape_alignment;
  if (a % f != 0)
    throw ShapeError("tail_shape_alignment " + std::to_string(a) + " should be multiple of scale factor " + std::to_string(f));
  if (tail_shape.inner.empty()) {
    if (f != 1 && !allow_rounding) throw ShapeError("tail shape axis should exist to scale down");
    tail_shape_alignment = a / f;
    return;
  }
  uint64_t s = tail_shape.inner.back().size;
  if (!allow_rounding && s % f != 0)
    throw ShapeError("last_axis.size " + std::to_string(s) + " should be multiple of scale factor " + std::to_string(f));
  tail_shape.inner.back().size = npu_utils::div_ceil(s, f);
  tail_shape_alignment = a / f;
}

namespace {
// Assigns row-major strides from r (innermost first) with each size counted through `count`.
template <class Count>
int64_t assign_strides(std::vector<AxisDesc>& descs, int64_t r, Count count) {
  // Sizes {2, 3, 4} starting from r = 1 get strides {12, 4, 1}, and 24 is returned: the step at
  // which the next part outward begins.
  for (size_t i = descs.size(); i-- > 0;) {
    descs[i].stride = r;
    r = panic_checked::mul<int64_t>(r, panic_checked::to_i64(count(descs[i].size)));
  }
  return r;
}
std::vector<AxisDesc> descs_of(const TaggedShape& t) {
  std::vector<AxisDesc> v;
  // The stride 0 is a placeholder until assign_strides() fills it in.
  for (const auto& e : t.inner) v.emplace_back(e.size, 0, e.tag);
  return v;
}
auto plain = [](uint64_t s) { return s; };
}  // namespace

// Flattens the three parts into one list, outermost first. Partition strides use the plain counts
// here: for partitioning {2, 3} and a slice volume of 32 they are {96, 32}, whereas
// dense_projection_shape() rounds 3 up to 4 and gets {128, 32}.
Projection BufferShape::to_dense_projection() const {
  auto tail = descs_of(tail_shape), in = descs_of(in_slice_shape), part = descs_of(partitioning_shape);
  assign_strides(tail, 1, plain);
  assign_strides(in, panic_checked::to_i64(aligned_tail_volume()), plain);
  assign_strides(part, panic_checked::to_i64(slice_volume()), plain);
  std::vector<AxisDesc> all = std::move(part);
  all.insert(all.end(), in.begin(), in.end());
  all.insert(all.end(), tail.begin(), tail.end());
  return Projection(std::move(all), 0);
}

// The dims are the sizes as recorded; padding of the tail and of the partitions shows up in the
// strides alone.
StrideLayout BufferShape::stride_shape() const {
  ProjectionShape d = quorops::dense_projection_shape(*this);
  StrideLayout l;
  for (const auto& a : d.axes()) {
    l.dims.push_back(a.size);
    l.strides.push_back(panic_checked::to_u64(a.stride));
  }
  return l;
}

namespace quorops {

ProjectionShape dense_projection_shape(const BufferShape& b) {
  auto tail = descs_of(b.tail_shape), in = descs_of(b.in_slice_shape), part = descs_of(b.partitioning_shape);
  int64_t r = assign_strides(tail, 1, plain);
  // In-slice axes step over whole aligned tails, so the tail's volume is rounded up before it
  // becomes their first stride.
  uint64_t block = npu_utils::align_up(panic_checked::to_u64(r), b.tail_shape_alignment);
  r = assign_strides(in, panic_checked::to_i64(block), plain);
  // Counting each partition axis as the next power of two makes the axes outside it step over the
  // unused slots.
  assign_strides(part, r, [](uint64_t s) { return panic_checked::next_power_of_two(s); });
  return ProjectionShape{Projection(std::move(part)), Projection(std::move(in)), Projection(std::move(tail)),
                         b.tail_shape_alignment};
}

// Gives in-slice and tail axes the same strides as dense_projection_shape() but leaves the
// partitioning out; realign_tail() sorts axes by these strides.
Projection in_slice_strided_shape(const BufferShape& b) {
  auto tail = descs_of(b.tail_shape), in = descs_of(b.in_slice_shape);
  int64_t r = assign_strides(tail, 1, plain);
  uint64_t block = npu_utils::align_up(panic_checked::to_u64(r), b.tail_shape_alignment);
  assign_strides(in, panic_checked::to_i64(block), plain);
  in.insert(in.end(), tail.begin(), tail.end());
  return Projection(std::move(in), 0);
}

template <class Entry>
std::vector<Entry> select_axes(std::span<const uint64_t> positions, std::span<const Entry> entries) {
  std::vector<Entry> out;
  out.reserve(positions.size());
  for (uint64_t p : positions) {
    if (p >= entries.size())
      panic("index out of bounds: the len is " + std::to_string(entries.size()) + " but the index is " + std::to_string(p));
    out.push_back(entries[p]);
  }
  return out;
}
// The templates are defined in this source file, so other translation units can link only against
// the entry types instantiated explicitly here and below split_divisible().
template std::vector<AxisTagSize> select_axes(std::span<const uint64_t>, std::span<const AxisTagSize>);
template std::vector<AxisTagSizeStride> select_axes(std::span<const uint64_t>, std::span<const AxisTagSizeStride>);

// Entries keep their relative order in both lists. A key value of 0 counts as divisible. `.*`
// binds tighter than `%`, so the remainder is taken of the member's value.
template <class Entry, class Key>
std::pair<std::vector<Entry>, std::vector<Entry>> split_divisible(std::span<const Entry> entries, Key Entry::*key,
                                                                  Key d) {
  if (d == 0) throw npu::Error("attempt to calculate the remainder with a divisor of zero");
  std::pair<std::vector<Entry>, std::vector<Entry>> out;
  for (const auto& e : entries) {
    // Every value is a multiple of -1; the remainder itself would overflow for the lowest one.
    bool divisible;
    // The -1 test is compiled for signed keys alone; with an unsigned key, -1 would convert to the
    // largest value and match that divisor.
    if constexpr (std::is_signed_v<Key>) divisible = d == -1 || e.*key % d == 0;
    else divisible = e.*key % d == 0;
    (divisible ? out.first : out.second).push_back(e);
  }
  return out;
}
template std::pair<std::vector<AxisTagSize>, std::vector<AxisTagSize>> split_divisible(std::span<const AxisTagSize>,
                                                                                     uint64_t AxisTagSize::*, uint64_t);
template std::pair<std::vector<AxisTagSizeStride>, std::vector<AxisTagSizeStride>> split_divisible(
    std::span<const AxisTagSizeStride>, int64_t AxisTagSizeStride::*, int64_t);

}  // namespace quorops

// Groups appear in the order in which their labels first occur, and within a group the axis with
// the largest stride comes first.
std::vector<std::pair<std::string, std::vector<AxisTagSize>>> BufferShape::axes_by_label() const {
  std::vector<std::pair<std::string, std::vector<AxisTagSize>>> groups;
  for (const auto& e : axes()) {
    // Axes of size 1 or 0 are dropped before the tag is looked at, so an untagged one among them
    // does not panic.
    if (e.size <= 1) continue;
    if (e.tag.is_none()) panic("axis without a label: " + e.to_string());
    std::string label(e.tag.as_str());
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == label; });
    if (it == groups.end()) {
      groups.emplace_back(label, std::vector<AxisTagSize>{});
      // emplace_back may move the groups in memory, so the iterator is taken anew.
      it = groups.end() - 1;
    }
    it->second.push_back(e);
  }
  // The stable sort leaves axes of equal stride in layout order; a tag without a stride counts as
  // stride 1.
  for (auto& [label, list] : groups)
    std::stable_sort(list.begin(), list.end(), [](const AxisTagSize& x, const AxisTagSize& y) {
      return x.tag.stride_or_one() > y.tag.stride_or_one();
    });
  return groups;
}

std::string BufferShape::to_string() const {
  return "partitioning_shape: " + partitioning_shape.to_string() + ", in_slice_shape: " + in_slice_shape.to_string() +
         ", tail_shape: " + tail_shape.to_string() + ", tail_shape_alignment: " + std::to_string(tail_shape_alignment);
}

// ---- StridedShape ----

size_t StridedShape::position_of_tag(const AxisTag& tag) const {
  auto p = find_axis_tag_position<AxisTagSizeStride>(axes, tag);
  if (!p) panic("there is no tag " + tag.to_string() + " in the strided shape");
  return *p;
}

// The position of the last element plus one, with the offset included. With no axes it is offset +
// 1, and an axis of size 0 panics in the checked subtraction.
uint64_t StridedShape::buffer_len() const {
  uint64_t sum = 0;
  for (const auto& a : axes) {
    uint64_t stride = static_cast<uint64_t>(a.stride);
    if (a.stride < 0) panic("attempt to multiply with overflow");
    sum = panic_checked::add<uint64_t>(sum, panic_checked::mul<uint64_t>(panic_checked::sub<uint64_t>(a.size, 1), stride));
  }
  return panic_checked::add<uint64_t>(panic_checked::add<uint64_t>(offset, sum), 1);
}

// The strides are signed in the axes, but StrideLayout takes unsigned ones; a negative stride
// panics here rather than being converted.
std::vector<uint64_t> StridedShape::unsigned_strides() const {
  std::vector<uint64_t> v;
  for (const auto& a : axes) {
    if (a.stride < 0) panic("Only supports stride >= 0, but got " + std::to_string(a.stride));
    v.push_back(static_cast<uint64_t>(a.stride));
  }
  return v;
}

std::pair<StrideLayout, uint64_t> StridedShape::stride_layout() const {
  StrideLayout l;
  for (const auto& a : axes) l.dims.push_back(a.size);
  l.strides = unsigned_strides();
  return {std::move(l), offset};
}

// Lets the ShapeError of a tag that names no axis pass to the caller; TensorShape::axes() turns it
// into a panic, has_pow2_leading_axes() into a plain false.
AxisSet StridedShape::axis_set() const {
  AxisSet s;
  for (const auto& a : axes) s.insert(Axis::parse(a.tag.as_str()));
  return s;
}

std::string StridedShape::to_string() const {
  std::string s = "[";
  for (size_t i = 0; i < axes.size(); ++i) {
    if (i) s += ", ";
    s += axes[i].to_string();
  }
  return s + "]\noffset: " + std::to_string(offset);
}

}  // namespace npu_ir_common
