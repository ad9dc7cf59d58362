// Valid-count generator: construction from the axis labels, checks, counters, walk and masks.
#include "npu_ir/tu_ops/valid_count_generator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "checked.h"
#include "npu_utils/error.h"

namespace npu_ir::tu_ops::vantorin {

namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::AxisTagSize;
using npu_ir_common::BufferShape;
using npu_ir_common::TaggedShape;

// Also the size of the coordinate array in is_valid. Indices from this value on are skipped there
// and in enter_slice as belonging to no original axis.
constexpr std::size_t kMaxOriginalAxes = 4;

// The cast needs a stride that is not negative. Callers use it after map_axis has established that
// the smallest stride is 1.
std::uint64_t stride_of(const MappedAxis& m) { return static_cast<std::uint64_t>(m.stride); }

// base + digit * stride along one original axis; a negative stride or an overflow is a stored
// record the generator cannot count.
std::uint64_t offset_by(std::uint64_t base, std::uint64_t digit, std::int64_t stride) {
  // A negative stride takes the same empty path as an overflow, so both end in the one failure
  // below. Base 10, digit 3 and stride 4 give 22.
  const auto term = stride < 0 ? std::nullopt : npu_utils::try_mul<std::uint64_t>(digit, static_cast<std::uint64_t>(stride));
  const auto sum = term ? npu_utils::try_add<std::uint64_t>(base, *term) : std::nullopt;
  if (!sum) fail("valid coordinate overflows");
  return *sum;
}

// The label text of a tag that has one.
std::optional<std::string_view> label_of(const AxisTag& t) {
  if (t.is_none()) return std::nullopt;
  return t.as_str();
}

// Pairs (outer, inner) must satisfy inner.size x inner.stride == outer.stride. Strides are at
// least 1 here (the innermost is 1 and the list falls from outer to inner).
void check_pair(const MappedAxis& outer, const MappedAxis& inner) {
  // An inner axis of size 8 and stride 4 covers 32, so the next outer axis must step by 32.
  if (fail_checked::mul<std::uint64_t>(inner.size, stride_of(inner)) != stride_of(outer))
    fail("outer_stride should be product of inner limit and stride");
}

// The mapped entries of one original axis in the order the walk needs them, or none when no
// buffer axis carries its label; throws the construction texts.
std::optional<std::vector<MappedAxis>> map_axis(const BufferShape& b, std::string_view label) {
  std::vector<MappedAxis> mapped;
  const std::array<std::pair<const TaggedShape*, MappedAxisKind>, 3> parts{{
      {&b.partitioning_shape, MappedAxisKind::Partitioning},
      {&b.in_slice_shape, MappedAxisKind::InSlice},
      {&b.tail_shape, MappedAxisKind::Tail},
  }};
  // Runs parallel to mapped until the sort, which reorders mapped alone.
  std::vector<const AxisTag*> tags;
  for (const auto& [part, kind] : parts) {
    for (std::size_t i = 0; i < part->inner.size(); ++i) {
      const AxisTagSize& e = part->inner[i];
      // An unlabelled entry yields an empty optional, which compares unequal to any label and is
      // skipped.
      if (label_of(e.tag) != label) continue;
      // The position counts within its own part, not across the whole shape. The stride stays 0
      // until the second pass.
      mapped.push_back(MappedAxis{i, e.size, 0, kind});
      tags.push_back(&e.tag);
    }
  }
  if (mapped.empty()) return std::nullopt;
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    // Strides are read before the sort because tags[i] matches mapped[i] up to that point.
    if (!tags[i]->is_label_stride()) fail("mapped axes should be AxisTag::LabelStride");
    mapped[i].stride = *tags[i]->get_stride();
  }
  // Outermost first. On equal strides the larger size goes outside, so an axis of size 1 does not
  // break the chain: sizes 4 and 1, both with stride 8, fit as 1 * 8 = 8, while the other order
  // would give 4 * 8 = 32. Full ties keep buffer order.
  std::stable_sort(mapped.begin(), mapped.end(), [](const MappedAxis& x, const MappedAxis& y) {
    if (x.stride != y.stride) return x.stride > y.stride;
    return x.size > y.size;
  });
  if (mapped.back().stride != 1) fail("minimum stride should be 1");
  // From here on every stride is at least 1: sorted descending and the last is 1.

  const std::size_t tails = static_cast<std::size_t>(
      std::count_if(mapped.begin(), mapped.end(), [](const MappedAxis& m) { return m.kind == MappedAxisKind::Tail; }));
  if (tails > 0) {
    // The tail is padded as one block, so it can be folded into a single entry when all of it
    // belongs to this one axis. It follows that at most one original axis can own the tail, which
    // create and merged_buffer_shape rely on.
    if (tails != b.tail_shape.inner.size()) fail("all tail axes should be mapped to one original axis");
    for (std::size_t j = 0; j < tails; ++j) {
      // Counts from the innermost entry: j = 0 must be the last tail axis, j = 1 the one before
      // it. Tail axes therefore stand in buffer order with no other kind between them.
      const MappedAxis& m = mapped[mapped.size() - 1 - j];
      if (m.kind != MappedAxisKind::Tail || m.position != tails - 1 - j)
        fail("all tail axes should be sorted and be placed innermost");
    }
    for (std::size_t j = 0; j + 1 < tails; j += 2)
      check_pair(mapped[mapped.size() - 2 - j], mapped[mapped.size() - 1 - j]);
    // A copy, since the resize below removes the entry.
    const MappedAxis innermost = mapped.back();
    mapped.resize(mapped.size() - tails);
    // One entry stands in for the whole tail and includes its padding: a 3 x 5 tail aligned to 16
    // becomes size 16 with stride 1. As it is placed last, the kind of the last entry tells later
    // code whether the axis has a tail.
    mapped.push_back(MappedAxis{0, b.aligned_tail_volume(), innermost.stride, innermost.kind});
  }
  for (std::size_t j = 0; j + 1 < mapped.size(); j += 2) check_pair(mapped[j], mapped[j + 1]);
  return mapped;
}

// The margin rules of an original axis whose buffer extent exceeds its size.
void check_margin(const std::vector<MappedAxis>& mapped, std::uint64_t extent, std::uint64_t original_size) {
  auto count = [&](MappedAxisKind k) {
    return static_cast<std::size_t>(
        std::count_if(mapped.begin(), mapped.end(), [&](const MappedAxis& m) { return m.kind == k; }));
  };
  const std::size_t p = count(MappedAxisKind::Partitioning);
  const std::size_t s = count(MappedAxisKind::InSlice);
  const std::size_t t = count(MappedAxisKind::Tail);
  // Margin of an axis held within slices needs no further rule; the checks below concern axes
  // spread over partitions.
  if (p == 0) return;
  if (t > 0) fail("original axis cannot split to both tail and partitioning axes");
  std::optional<std::uint64_t> previous;
  for (const auto& m : mapped) {
    if (m.kind != MappedAxisKind::Partitioning) continue;
    // mapped runs from large to small stride, so rising positions mean that outer partitioning
    // axes also take the larger steps.
    if (previous && *previous >= m.position) fail("all partitioning axes should be sorted");
    previous = m.position;
  }
  if (s == 0) return;
  auto leading_all = [&](std::size_t n, MappedAxisKind k) {
    return std::all_of(mapped.begin(), mapped.begin() + static_cast<std::ptrdiff_t>(n),
                       [&](const MappedAxis& m) { return m.kind == k; });
  };
  // Partitioning axes lead, so any in-slice axes of this original axis lie inside them. The
  // remaining case below has the in-slice axes outside.
  if (mapped.front().kind == MappedAxisKind::Partitioning) {
    if (!leading_all(p, MappedAxisKind::Partitioning)) fail("all partitioning axes should be placed together");
    return;
  }
  if (!leading_all(s, MappedAxisKind::InSlice)) fail("all in_slice axes shoud be placed together");
  // The innermost in-slice stride, which is the span of the partitioning axes nested inside it.
  const std::uint64_t inner = stride_of(mapped[s - 1]);
  if (extent % inner != 0) fail("in_slice axes do not cover whole strides of their innermost axis");
  // The last in-slice step must still begin inside the original axis. In-slice size 4 with stride
  // 8 gives extent 32 and a last step at 24, so an original size of 30 passes and 24 is refused.
  // The subtraction cannot wrap: the extent exceeds the original size and is a multiple of inner.
  if (fail_checked::mul<std::uint64_t>(extent / inner - 1, inner) >= original_size) fail("in_slice axes should not have margin in size when transposed");
}

}  // namespace

ValidCountGenerator ValidCountGenerator::create(const BufferShape& buffer_shape, const TaggedShape& original_shape,
                                                const npu_config::Config& config) {
  return create(buffer_shape, original_shape, config.architecture_kind());
}

// Records an entry for each labelled original axis whose buffer extent is larger than its size;
// other axes get no entry and are not tested during the walk. The record is verified at the end,
// so mapping errors come before those of verify.
ValidCountGenerator ValidCountGenerator::create(const BufferShape& buffer_shape, const TaggedShape& original_shape,
                                                npu_config::ArchitectureKind architecture) {
  ValidCountGenerator g;
  g.buffer_shape = buffer_shape;
  g.original_shape = original_shape;
  std::optional<std::uint64_t> tail_index;
  for (const auto& o : original_shape.inner) {
    const auto label = label_of(o.tag);
    // No buffer axis can carry the label of an unlabelled axis; a repeated label is refused by
    // verify below.
    if (!label || g.original_axes.contains(std::string(*label))) continue;
    auto mapped = map_axis(buffer_shape, *label);
    if (!mapped) continue;
    // The outermost entry gives the extent: stride 8 and size 4 reach 32. An original size of 32
    // or more leaves no margin and the axis is dropped, though map_axis has already checked its
    // mapping.
    const std::uint64_t extent = fail_checked::mul<std::uint64_t>(stride_of(mapped->front()), mapped->front().size);
    if (extent <= o.size) continue;
    check_margin(*mapped, extent, o.size);
    const bool has_tail = mapped->back().kind == MappedAxisKind::Tail;
    // Indices follow insertion and have no gaps; limits() depends on that.
    const std::uint64_t index = g.original_axes.size();
    if (has_tail) tail_index = index;
    g.original_axes.emplace(std::string(*label), OriginalAxis{o.size, o.tag, std::move(*mapped), index});
  }
  if (g.original_axes.size() > kMaxOriginalAxes) fail("too many original axes");
  // Gives the tail axis index 0 by swapping with the axis that holds it. With A = 0, B = 1 and the
  // tail axis C = 2, the result is C = 0, B = 1, A = 2, so the indices stay distinct and without
  // gaps.
  if (tail_index && *tail_index != 0) {
    for (auto& [label, axis] : g.original_axes) {
      if (axis.mapped_axes.back().kind == MappedAxisKind::Tail) axis.index = 0;
      else if (axis.index == 0) axis.index = *tail_index;
    }
  }
  g.verify(architecture);
  return g;
}

ValidCountGenerator ValidCountGenerator::create(const BufferShape& buffer_shape, const TaggedShape& original_shape) {
  return create(buffer_shape, original_shape, npu_config::global_config());
}

void ValidCountGenerator::verify(const npu_config::Config& config) const { verify(config.architecture_kind()); }

// The axis map is keyed by label, so original labels have to be unique. Axes without a label are
// left out of that test and may occur repeatedly.
void ValidCountGenerator::verify(npu_config::ArchitectureKind architecture) const {
  if (npu_config::is_ostrel_like(architecture)) fail("not supported in ostrel");
  std::vector<std::string_view> labels;
  for (const auto& o : original_shape.inner) {
    if (o.tag.is_label_stride() && *o.tag.get_stride() != 1) fail("original axes should not have none-one tag stride");
    if (auto l = label_of(o.tag)) labels.push_back(*l);
  }
  std::sort(labels.begin(), labels.end());
  if (std::adjacent_find(labels.begin(), labels.end()) != labels.end())
    fail("original axes should not have duplicate labels");
}

void ValidCountGenerator::verify() const { verify(npu_config::global_config()); }

BufferShape ValidCountGenerator::merged_buffer_shape() const {
  BufferShape b = buffer_shape.with_merged_tail();
  for (const auto& [label, axis] : original_axes) {
    // The merged tail needs the label and stride 1 so that counters() can match it to its original
    // axis. At most one axis ends in a tail entry, so the tag is written at most once.
    if (axis.mapped_axes.back().kind == MappedAxisKind::Tail) b.tail_shape.inner[0].tag = AxisTag::label_stride(label, 1);
  }
  return b;
}

// Builds the digits of a mixed-radix counter over the buffer, innermost first, then shortens the
// list by folding neighbours.
std::vector<ValidCounter> ValidCountGenerator::counters() const {
  const BufferShape b = merged_buffer_shape();
  std::vector<ValidCounter> out;
  auto push = [&](const AxisTagSize& e, MappedAxisKind kind) {
    // Starts as a digit that belongs to no axis; stride and index are filled in when the label
    // names a recorded axis.
    ValidCounter c{e.size, 0, ValidCounter::kNoAxis, kind};
    if (const auto label = label_of(e.tag)) {
      if (auto it = original_axes.find(std::string(*label)); it != original_axes.end()) {
        c.stride = e.tag.get_stride().value_or(1);
        c.index = it->second.index;
      }
    }
    out.push_back(c);
  };
  // Each part is walked backwards, and the tail goes first, so the fastest digit is at position 0.
  // ValidIter::next carries in this order.
  for (auto it = b.tail_shape.inner.rbegin(); it != b.tail_shape.inner.rend(); ++it) push(*it, MappedAxisKind::Tail);
  for (auto it = b.in_slice_shape.inner.rbegin(); it != b.in_slice_shape.inner.rend(); ++it)
    push(*it, MappedAxisKind::InSlice);
  for (auto it = b.partitioning_shape.inner.rbegin(); it != b.partitioning_shape.inner.rend(); ++it)
    push(*it, MappedAxisKind::Partitioning);

  // Outermost first: drop non-tail digits of size 1, fold a digit into its inner neighbour when
  // the two walk one original axis contiguously and the product fits the hardware's 16 bits.
  for (std::size_t i = out.size(); i-- > 1;) {
    // c is the outer neighbour of d. Going from the end downwards lets an erase leave the entries
    // still to be visited in place.
    const ValidCounter& c = out[i];
    ValidCounter& d = out[i - 1];
    if (c.size == 1 && c.kind != MappedAxisKind::Tail) {
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    // An in-slice digit may fold into the tail, but a partitioning digit folds into another
    // partitioning digit alone. valid_iter needs this to filter partitioning digits out by kind.
    const bool kinds = c.kind == d.kind || (c.kind == MappedAxisKind::InSlice && d.kind == MappedAxisKind::Tail);
    const auto span = std::in_range<std::int64_t>(d.size)
                          ? npu_utils::try_mul<std::int64_t>(static_cast<std::int64_t>(d.size), d.stride)
                          : std::nullopt;
    const auto merged = npu_utils::try_mul<std::uint64_t>(c.size, d.size);
    // With d of size 8 and stride 1, a c of size 4 and stride 8 on the same axis folds into d with
    // size 32. Two neighbours without an axis both have stride 0 and fold as well. A product of
    // 65536 is one too large, and the digits stay apart.
    if (c.index == d.index && kinds && span && *span == c.stride && merged && *merged <= 0xFFFF) {
      d.size = *merged;
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return out;
}

std::vector<std::uint64_t> ValidCountGenerator::limits() const {
  std::vector<std::uint64_t> out(original_axes.size(), 0);
  for (const auto& [label, axis] : original_axes) {
    // The indices are stored in the record and could have been changed since create, so they are
    // checked before the write.
    if (axis.index >= out.size()) throw npu::Panic("original axis index out of range");
    out[axis.index] = axis.size;
  }
  return out;
}

ValidIter ValidCountGenerator::valid_iter() const {
  ValidIter it;
  it.end_ = buffer_shape.buffer_volume();
  it.slice_volume_ = buffer_shape.slice_volume();
  it.limits_ = limits();
  // One base coordinate per recorded axis; enter_slice fills it at the start of each slice.
  it.slice_base_.assign(it.limits_.size(), 0);
  // Partitioning counters only ever merge with each other and come last; the walk locates slices
  // through the partitioning axes themselves, whose padded extents the counters do not show.
  for (const auto& c : counters())
    if (c.kind != MappedAxisKind::Partitioning) it.counters_.push_back(c);
  it.values_.assign(it.counters_.size(), 0);
  const auto& parts = buffer_shape.partitioning_shape.inner;
  // Innermost partitioning axis first, so enter_slice can peel digits off the slice number from
  // the low end.
  for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
    // Slices are numbered with each partitioning axis padded to a power of two: size 3 takes up 4
    // numbers, and size 0 is treated as 1 to keep the divisor above zero.
    ValidIter::Partition d{p->size, std::bit_ceil(std::max<std::uint64_t>(p->size, 1)), 0, ValidCounter::kNoAxis};
    if (const auto label = label_of(p->tag)) {
      if (auto o = original_axes.find(std::string(*label)); o != original_axes.end()) {
        d.stride = p->tag.get_stride().value_or(1);
        d.index = o->second.index;
      }
    }
    it.partitions_.push_back(d);
  }
  return it;
}

// Splits the slice number into partition digits. For partitioning sizes 3 x 2 the paddings are 4
// and 2, so slice 7 has inner digit 1 and outer digit 3. The outer digit is beyond size 3, which
// makes the whole slice padding.
void ValidIter::enter_slice() {
  std::uint64_t s = position_ / slice_volume_;
  slice_valid_ = true;
  // The bases below are sums, so those of the previous slice have to be cleared.
  std::fill(slice_base_.begin(), slice_base_.end(), 0);
  for (const auto& p : partitions_) {
    const std::uint64_t digit = s % p.padded;
    s /= p.padded;
    if (digit >= p.size) slice_valid_ = false;
    if (p.index >= kMaxOriginalAxes) continue;
    if (p.index >= slice_base_.size()) fail("valid counter names an original axis without a limit");
    // Adds rather than assigns, because several partitioning axes may belong to one original axis.
    slice_base_[p.index] = offset_by(slice_base_[p.index], digit, p.stride);
  }
}

bool ValidIter::next() {
  if (!has_next()) throw npu::Panic("valid walk advanced past its end");
  // Position 0 also meets this condition, so the bases are set before the first element is judged.
  if (position_ % slice_volume_ == 0) enter_slice();  // slice_volume_ > 0 whenever end_ > 0
  // Judges the current position before the counters move. In a padding slice is_valid is not
  // called at all.
  bool valid = slice_valid_ && ValidCountGenerator::is_valid(values_, counters_, limits_, slice_base_);
  ++position_;
  // Odometer step: a digit that reaches its size returns to 0 and carries into the next. Sizes 2
  // and 3 run through (0,0), (1,0), (0,1), (1,1) and so on.
  for (std::size_t k = 0; k < values_.size(); ++k) {
    if (++values_[k] < counters_[k].size) break;
    values_[k] = 0;
  }
  return valid;
}

std::vector<std::uint8_t> ValidCountGenerator::valid_map() const {
  ValidIter it = valid_iter();
  std::vector<std::uint8_t> out;
  // Caps the first reservation at 16777216 entries; a longer walk makes the vector grow as it
  // goes.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(it.end(), 1u << 24)));
  while (it.has_next()) out.push_back(it.next() ? 1 : 0);
  return out;
}

bool ValidCountGenerator::is_valid(std::span<const std::uint64_t> values, std::span<const ValidCounter> counters,
                                   std::span<const std::uint64_t> limits) {
  // Without a base every coordinate starts at 0, as for the first slice.
  return is_valid(values, counters, limits, {});
}

// Adds each digit times its stride to the coordinate of its original axis and requires every
// coordinate to stay below its limit. With base 24 and limit 30, a digit 5 of stride 1 gives 29
// and is valid, while 6 gives 30 and is not.
bool ValidCountGenerator::is_valid(std::span<const std::uint64_t> values, std::span<const ValidCounter> counters,
                                   std::span<const std::uint64_t> limits, std::span<const std::uint64_t> base) {
  if (values.size() != counters.size()) fail("valid counter values and counters differ in length");
  std::array<std::uint64_t, kMaxOriginalAxes> coordinates{};
  std::copy_n(base.begin(), std::min(base.size(), coordinates.size()), coordinates.begin());
  for (std::size_t k = 0; k < counters.size(); ++k) {
    const ValidCounter& c = counters[k];
    // Digits without an original axis cannot make an element invalid.
    if (c.index >= kMaxOriginalAxes) continue;
    if (c.index >= limits.size()) fail("valid counter names an original axis without a limit");
    coordinates[c.index] = offset_by(coordinates[c.index], values[k], c.stride);
  }
  for (std::size_t o = 0; o < limits.size() && o < kMaxOriginalAxes; ++o)
    if (coordinates[o] >= limits[o]) return false;
  return true;
}

namespace {

template <class T>
npu_ir_common::Buffer mask(const ValidCountGenerator& g, const npu_ir_common::Buffer& input, T fill) {
  static_assert(sizeof(T) == 4);
  if (input.len() % 4 != 0) fail("masked buffer length(" + std::to_string(input.len()) + ") is no multiple of 4");
  // The length and the storage behind it are separate values, so they are compared before any
  // bytes are read.
  if (input.len() > input.storage().len()) fail("masked buffer is shorter than its length");
  const auto bytes = input.as_bytes();
  ValidIter it = g.valid_iter();
  // The shorter of buffer and walk decides: input beyond the walk is left out of the result, and a
  // short input ends the walk early.
  const std::uint64_t n = std::min<std::uint64_t>(input.len() / 4, it.end());
  auto out = npu_ir_common::Buffer::allocate(n * 4);
  auto dst = out.as_bytes_mut();
  for (std::uint64_t e = 0; e < n; ++e) {
    // next() must run exactly once per element, or the mask drifts against the data. memcpy moves
    // the four bytes without asking for alignment.
    if (it.next()) std::memcpy(dst.data() + e * 4, bytes.data() + e * 4, 4);
    else std::memcpy(dst.data() + e * 4, &fill, 4);  // little-endian host, as the buffers are
  }
  return out;
}

}  // namespace

npu_ir_common::Buffer ValidCountGenerator::mask_i32(const npu_ir_common::Buffer& input, std::int32_t fill) const {
  return mask(*this, input, fill);
}

// The fill is written as its bit pattern, with no conversion between float and integer.
npu_ir_common::Buffer ValidCountGenerator::mask_f32(const npu_ir_common::Buffer& input, float fill) const {
  return mask(*this, input, fill);
}

}  // namespace npu_ir::tu_ops::vantorin
