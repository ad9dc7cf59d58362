// Projections: descriptor arithmetic, construction, axis transformations and offset walks.
#include "npu_ir_common/axis_projection.h"

#include <algorithm>

#include "npu_ir_common/axis_size_map.h"
#include "npu_ir_common/shape_error.h"
#include "npu_ir_common/shape_kinds.h"
#include "shape_math.h"
#include "npu_utils/text_table.h"

namespace npu_ir_common {

using npu::panic;

int64_t AxisDesc::narrow(uint64_t begin, uint64_t end) {
  if (!(begin < size)) panic("assertion failed: begin < self.size()");
  if (!(end != 0 && end <= size)) panic("assertion failed: end != 0 && end <= self.size()");
  if (begin > end) panic("assertion failed: begin <= end");
  size = end - begin;
  return panic_checked::mul<int64_t>(panic_checked::to_i64(begin), stride);
}

std::optional<AxisDesc> AxisDesc::split_exact(uint64_t n) {
  if (size == 0 || n == 0) panic("assertion failed: size != 0 && n != 0");
  if (size % n != 0) return std::nullopt;
  auto [outer, inner] = tag.split(n);
  AxisDesc out(size / n, panic_checked::mul<int64_t>(stride, panic_checked::to_i64(n)), std::move(outer));
  size = n;
  tag = std::move(inner);
  return out;
}

AxisDesc AxisDesc::split_ceil(uint64_t n) {
  if (size == 0 || n == 0) panic("assertion failed: size != 0 && n != 0");
  auto [outer, inner] = tag.split(n);
  AxisDesc out(npu_utils::div_ceil(size, n), panic_checked::mul<int64_t>(stride, panic_checked::to_i64(n)), std::move(outer));
  size = n;
  tag = std::move(inner);
  return out;
}

void AxisDesc::step_by(uint64_t n) {
  if (n == 0) panic("attempt to divide by zero");
  stride = panic_checked::mul<int64_t>(stride, panic_checked::to_i64(n));
  size = npu_utils::div_ceil(size, n);
}

AxisDesc AxisDesc::window(uint64_t n, AxisTag outer, AxisTag inner) {
  if (n > size) panic("assertion failed: n <= self.size()");
  size = size - n + 1;
  tag = std::move(outer);
  return AxisDesc(n, stride, std::move(inner));
}

void AxisDesc::align_to(uint64_t n) {
  if (size == 0 || n == 0) panic("assertion failed: size != 0 && n != 0");
  size = npu_utils::align_up(size, n);
}

std::string AxisDesc::to_string() const {
  return tag.to_string() + "=" + std::to_string(size) + ":" + std::to_string(stride);
}

AxisLocator::AxisLocator(uint64_t i) : inner(Index{i}) {}
AxisLocator::AxisLocator(AxisTag t) : inner(Tag{std::move(t)}) {}
AxisLocator::AxisLocator(Last l) : inner(l) {}
AxisLocator::AxisLocator(FromLast f) : inner(f) {}
AxisLocator::AxisLocator(End e) : inner(e) {}
AxisLocator::AxisLocator(const AxisLocator&) = default;
AxisLocator::AxisLocator(AxisLocator&&) noexcept = default;
AxisLocator& AxisLocator::operator=(const AxisLocator&) = default;
AxisLocator& AxisLocator::operator=(AxisLocator&&) noexcept = default;
AxisLocator::~AxisLocator() = default;

std::optional<size_t> AxisLocator::resolve(std::span<const AxisDesc> axes) const {
  size_t n = axes.size();
  return std::visit(
      [&](const auto& l) -> std::optional<size_t> {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, Index>) return l.i < n ? std::optional<size_t>(l.i) : std::nullopt;
        else if constexpr (std::is_same_v<T, Tag>) return find_axis_tag_position<AxisDesc>(axes, l.tag);
        else if constexpr (std::is_same_v<T, Last>) return n > 0 ? std::optional<size_t>(n - 1) : std::nullopt;
        else if constexpr (std::is_same_v<T, FromLast>) return l.k < n ? std::optional<size_t>(n - l.k - 1) : std::nullopt;
        else return n;
      },
      inner);
}

Projection Projection::dense(std::span<const uint64_t> sizes) {
  std::vector<AxisDesc> axes(sizes.size());
  int64_t r = 1;
  for (size_t i = sizes.size(); i-- > 0;) {
    axes[i] = AxisDesc(sizes[i], r, AxisTag());
    r = panic_checked::mul<int64_t>(r, panic_checked::to_i64(sizes[i]));
  }
  return Projection(std::move(axes), 0);
}

Projection Projection::from_tagged_shape(const TaggedShape& shape) {
  return dense(shape.sizes()).with_tags(shape.tags());
}

Projection Projection::from_axis_size_map(const AxisSizeMap& map) {
  std::vector<AxisTag> tags;
  for (const auto& e : map) tags.push_back(AxisTag::from_label(e.first.short_name()));
  return dense(map.sizes()).with_tags(std::move(tags));
}

Projection Projection::with_tags(std::vector<AxisTag> tags) && {
  if (tags.size() != axes_.size())
    throw ShapeError("expected " + std::to_string(axes_.size()) + " tag(s) but got " + std::to_string(tags.size()) +
                     " tag(s)");
  for (size_t i = 0; i < tags.size(); ++i) axes_[i].tag = std::move(tags[i]);
  return std::move(*this);
}

Projection& Projection::shift_base(int64_t delta) {
  base_ = panic_checked::add<int64_t>(base_, delta);
  return *this;
}

uint64_t Projection::volume() const {
  uint64_t p = 1;
  for (const auto& a : axes_) p = panic_checked::mul<uint64_t>(p, a.size);
  return p;
}

const AxisDesc& Projection::find_axis(Axis a) const {
  for (const auto& d : axes_)
    if (!d.tag.is_none() && d.tag.as_str() == a.short_name()) return d;
  panic("there is no axis " + std::string(a.short_name()) + " in the projection");
}

size_t Projection::position_of_tag(const AxisTag& t) const {
  auto p = find_axis_tag_position<AxisDesc>(axes_, t);
  if (!p) panic("there is no tag " + t.to_string() + " in the projection");
  return *p;
}

std::vector<uint64_t> Projection::positions_in(const Projection& first, const Projection& second) {
  std::vector<uint64_t> out;
  for (const auto& d : first.axes_) out.push_back(second.position_of_tag(d.tag));
  return out;
}

namespace {
size_t required(const AxisLocator& loc, const std::vector<AxisDesc>& axes) {
  auto p = loc.resolve(axes);
  if (!p) panic("axis locator does not resolve");
  return *p;
}
}  // namespace

Projection& Projection::insert_axis(const AxisLocator& loc, uint64_t size, std::string_view fixed_label) {
  size_t p = required(loc, axes_);
  axes_.insert(axes_.begin() + static_cast<ptrdiff_t>(p), AxisDesc(size, 0, AxisTag::from_label(fixed_label)));
  return *this;
}

Projection& Projection::insert_axis_at(size_t pos, uint64_t size, AxisTag tag) {
  if (pos >= axes_.size()) panic("insertion position out of range");
  axes_.insert(axes_.begin() + static_cast<ptrdiff_t>(pos), AxisDesc(size, 0, std::move(tag)));
  return *this;
}

Projection& Projection::slice_axis(const AxisLocator& loc, uint64_t begin, uint64_t end) {
  size_t p = required(loc, axes_);
  int64_t delta = axes_[p].narrow(begin, end);
  return shift_base(delta);
}

std::optional<std::pair<AxisTag, AxisTag>> Projection::split_axis(const AxisLocator& loc, uint64_t n) {
  auto p = loc.resolve(axes_);
  if (!p || *p >= axes_.size()) return std::nullopt;
  auto outer = axes_[*p].split_exact(n);
  if (!outer) return std::nullopt;
  std::pair<AxisTag, AxisTag> tags{outer->tag, axes_[*p].tag};
  axes_.insert(axes_.begin() + static_cast<ptrdiff_t>(*p), std::move(*outer));
  return tags;
}

std::optional<std::pair<AxisTag, AxisTag>> Projection::split_axis(Axis a, uint64_t n) {
  for (size_t i = 0; i < axes_.size(); ++i)
    if (!axes_[i].tag.is_none() && axes_[i].tag.as_str() == a.short_name()) return split_axis(AxisLocator(uint64_t{i}), n);
  return std::nullopt;
}

Projection& Projection::window_axis(const AxisLocator& loc, uint64_t n) {
  auto p = loc.resolve(axes_);
  if (!p || *p >= axes_.size()) return *this;
  const AxisTag& t = axes_[*p].tag;
  AxisTag f = t.with_f_suffix().value_or(t);
  AxisTag w = t.with_w_suffix().value_or(t);
  AxisDesc inner = axes_[*p].window(n, std::move(f), std::move(w));
  axes_.insert(axes_.begin() + static_cast<ptrdiff_t>(*p + 1), std::move(inner));
  return *this;
}

Projection& Projection::step_axis(const AxisLocator& loc, uint64_t n) {
  axes_[required(loc, axes_)].step_by(n);
  return *this;
}

Projection& Projection::align_axis(const AxisLocator& loc, uint64_t n) {
  size_t p = required(loc, axes_);
  if (p >= axes_.size()) panic("axis position out of range");
  axes_[p].align_to(n);
  return *this;
}

Projection& Projection::permute(std::span<const uint64_t> perm) {
  if (perm.size() != axes_.size())
    panic("the length of permutation should be " + std::to_string(axes_.size()) + ".");
  std::vector<AxisDesc> out;
  out.reserve(perm.size());
  for (uint64_t p : perm) {
    if (p >= axes_.size()) panic("permutation entry out of range: " + std::to_string(p));
    out.push_back(axes_[p]);
  }
  axes_ = std::move(out);
  return *this;
}

Projection& Projection::apply_operations(const AxisOperations& ops) {
  for (const auto& op : ops.inner) {
    if (const auto* pad = std::get_if<AxisOperation::Pad>(&op.inner)) {
      if (pad->axis >= axes_.size()) panic("pad axis out of range: " + std::to_string(pad->axis));
      axes_[pad->axis].size = panic_checked::add<uint64_t>(axes_[pad->axis].size, pad->padding);
    } else if (const auto* split = std::get_if<AxisOperation::Split>(&op.inner)) {
      // A split that cannot apply is reported: skipping it would leave a wrong view behind.
      if (split->axis >= axes_.size() || split->inner_size == 0 || axes_[split->axis].size == 0 ||
          !split_axis(AxisLocator(split->axis), split->inner_size))
        throw ShapeError("cannot apply " + op.to_string() + " on " + debug());
    } else if (const auto* perm = std::get_if<AxisOperation::Permute>(&op.inner)) {
      permute(perm->permutation);
    } else {
      panic("unsupported axis operation: " + op.to_string());
    }
  }
  return *this;
}

Projection& Projection::scale_strides(uint64_t n) {
  int64_t s = panic_checked::to_i64(n);
  for (auto& a : axes_) a.stride = panic_checked::mul<int64_t>(a.stride, s);
  return *this;
}

Projection& Projection::expand_elements(uint64_t n) {
  int64_t s = panic_checked::to_i64(n);
  for (auto& a : axes_) a.stride = panic_checked::mul<int64_t>(a.stride, s);
  base_ = panic_checked::mul<int64_t>(base_, s);
  axes_.emplace_back(n, 1, AxisTag());
  return *this;
}

OffsetIter::OffsetIter(const OffsetIter&) = default;
OffsetIter::OffsetIter(OffsetIter&&) noexcept = default;
OffsetIter& OffsetIter::operator=(const OffsetIter&) = default;
OffsetIter& OffsetIter::operator=(OffsetIter&&) noexcept = default;
OffsetIter::~OffsetIter() = default;

Projection::Projection(std::vector<AxisDesc> axes, int64_t base) : axes_(std::move(axes)), base_(base) {}

OffsetIter::OffsetIter(const Projection& p) : base_(p.base()) {
  for (const auto& d : p.axes()) {
    sizes_.push_back(d.size);
    strides_.push_back(d.stride);
  }
  idx_.assign(sizes_.size(), 0);
  done_ = std::any_of(sizes_.begin(), sizes_.end(), [](uint64_t s) { return s == 0; });
}

OffsetIter::OffsetIter(const Projection& p, size_t table_axis, std::vector<uint16_t> table) : OffsetIter(p) {
  table_axis_ = table_axis;
  table_ = std::move(table);
}

int64_t OffsetIter::offset_of() const {
  int64_t off = base_;
  for (size_t k = 0; k < idx_.size(); ++k) {
    if (table_axis_ && *table_axis_ == k) {
      if (idx_[k] >= table_.size())
        panic("index out of bounds: the len is " + std::to_string(table_.size()) + " but the index is " +
              std::to_string(idx_[k]));
      off = panic_checked::add<int64_t>(off, table_[idx_[k]]);
    } else {
      off = panic_checked::add<int64_t>(off, panic_checked::mul<int64_t>(panic_checked::to_i64(idx_[k]), strides_[k]));
    }
  }
  return off;
}

std::optional<int64_t> OffsetIter::next() {
  if (done_) return std::nullopt;
  int64_t off = offset_of();
  advance(1);
  return off;
}

void OffsetIter::advance(uint64_t n) {
  // Mixed-radix addition of n to the index, innermost axis fastest.
  for (size_t k = idx_.size(); k-- > 0 && n > 0 && !done_;) {
    uint64_t v = idx_[k] + n % sizes_[k];
    n /= sizes_[k];
    if (v >= sizes_[k]) {
      v -= sizes_[k];
      ++n;
    }
    idx_[k] = v;
  }
  if (n > 0) done_ = true;
}

std::vector<int64_t> Projection::offsets() const {
  std::vector<int64_t> out;
  for_each_offset([&](int64_t o) { out.push_back(o); });
  return out;
}

OffsetIter Projection::offset_iter_with_table(const AxisLocator& loc, std::vector<uint16_t> table) const {
  return OffsetIter(*this, required(loc, axes_), std::move(table));
}

std::vector<int64_t> Projection::offsets_with_table(const AxisLocator& loc, std::span<const uint16_t> table) const {
  OffsetIter it = offset_iter_with_table(loc, std::vector<uint16_t>(table.begin(), table.end()));
  std::vector<int64_t> out;
  while (auto o = it.next()) out.push_back(*o);
  return out;
}


std::string Projection::table() const {
  std::vector<std::vector<npu_utils::TableCell>> rows(3);
  for (const auto& d : axes_) {
    rows[0].push_back({d.tag.to_string()});
    rows[1].push_back({std::to_string(d.size)});
    rows[2].push_back({std::to_string(d.stride)});
  }
  return npu_utils::render_table(rows, npu_utils::kDoubleStyle);
}

std::string Projection::to_string() const { return "base: " + std::to_string(base_) + "\n" + table(); }

}  // namespace npu_ir_common
