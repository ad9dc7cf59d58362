// Axis tags: label algebra, text forms and the tagged axis entries.
#include "npu_ir_common/axis_tag.h"

#include "npu_ir_common/axis_entries.h"
#include "shape_math.h"

namespace npu_ir_common {

namespace {
// The "/"-parts of a text; an empty text has one empty part.
std::vector<std::string_view> parts(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find('/', start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}
bool has_plus(std::string_view s) { return s.find('+') != std::string_view::npos; }
}  // namespace

bool AxisTagLabel::is_prefix_of(std::string_view a, std::string_view b) {
  if (has_plus(a) || has_plus(b)) return false;
  auto pa = parts(a), pb = parts(b);
  if (pa.size() > pb.size()) return false;
  for (size_t i = 0; i < pa.size(); ++i)
    if (pa[i] != pb[i]) return false;
  return true;
}

bool AxisTagLabel::same_base(std::string_view a, std::string_view b) {
  if (has_plus(a) || has_plus(b)) return false;
  return parts(a)[0] == parts(b)[0];
}

std::string AxisTagLabel::base(std::string_view a) { return std::string(a.substr(0, a.find('/'))); }


std::optional<AxisTagLabel> AxisTag::get_label() const {
  if (is_none()) return std::nullopt;
  return label_;
}

std::optional<int64_t> AxisTag::get_stride() const {
  if (!is_label_stride()) return std::nullopt;
  return stride_;
}

std::pair<AxisTag, AxisTag> AxisTag::split(uint64_t n) const {
  switch (kind_) {
    case Kind::None:
      return {AxisTag(), AxisTag()};
    case Kind::Label:
      return {label(label_.inner + "/o"), label(label_.inner + "/i")};
    case Kind::LabelStride:
      return {label_stride(label_.inner, panic_checked::mul<int64_t>(stride_, panic_checked::to_i64(n))), *this};
  }
  npu::panic("unreachable tag kind");
}

AxisTag AxisTag::merge(const AxisTag& outer, const AxisTag& inner) {
  if (outer.is_none()) return inner;
  if (inner.is_none()) return outer;
  if (outer.is_label() && inner.is_label()) return label(outer.label_.inner + "+" + inner.label_.inner);
  if (outer.is_label_stride() && inner.is_label_stride() && outer.label_ == inner.label_)
    return label_stride(outer.label_.inner, std::min(outer.stride_, inner.stride_));
  npu::panic("cannot merge axis tags " + outer.to_string() + " and " + inner.to_string());
}

std::optional<AxisTag> AxisTag::with_f_suffix() const {
  if (!is_label_stride()) return std::nullopt;
  return label_stride(label_.inner + "/f", stride_);
}

std::optional<AxisTag> AxisTag::with_w_suffix() const {
  if (!is_label_stride()) return std::nullopt;
  return label_stride(label_.inner + "/w", stride_);
}

bool AxisTag::has_w_suffix() const {
  const std::string& s = label_.inner;
  return !is_none() && s.size() >= 2 && s.compare(s.size() - 2, 2, "/w") == 0;
}

AxisTag AxisTag::base() const {
  switch (kind_) {
    case Kind::None: return AxisTag();
    case Kind::Label: return label(AxisTagLabel::base(label_.inner));
    case Kind::LabelStride: return label_stride(AxisTagLabel::base(label_.inner), 1);
  }
  npu::panic("unreachable tag kind");
}

bool AxisTag::same_label(const AxisTag& x, const AxisTag& y) {
  if (x.is_none() || y.is_none()) return false;
  if (x.is_label_stride() && y.is_label()) return false;
  return AxisTagLabel::is_prefix_of(x.label_.inner, y.label_.inner);
}

std::string AxisTag::to_string() const {
  switch (kind_) {
    case Kind::None: return "None";
    case Kind::Label: return label_.inner;
    case Kind::LabelStride: return label_.inner + "_" + std::to_string(stride_);
  }
  return {};
}

std::strong_ordering operator<=>(const AxisTag& a, const AxisTag& b) {
  if (auto c = a.kind_ <=> b.kind_; c != 0) return c;
  if (auto c = a.label_.inner.compare(b.label_.inner); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.stride_ <=> b.stride_;
}

std::ostream& operator<<(std::ostream& os, const AxisTag& t) { return os << t.to_string(); }

std::optional<uint64_t> is_acc_row_tag(const AxisTag& tag, uint64_t position) {
  static const AxisTag acc_row = AxisTag::from_label("acc_row");
  if (tag == acc_row) return position;
  return std::nullopt;
}

std::optional<uint64_t> acc_row_position(std::span<const AxisTagSize> axes) {
  for (uint64_t i = 0; i < axes.size(); ++i) {
    if (auto found = is_acc_row_tag(axes[i].tag, i)) return found;
  }
  return std::nullopt;
}

bool is_kept_unit_axis(const AxisTagSize& axis) {
  return axis.size > 1 || is_acc_row_tag(axis.tag, 0).has_value();
}

std::vector<AxisTagSize> kept_unit_axes(std::span<const AxisTagSize> axes) {
  std::vector<AxisTagSize> kept;
  for (const AxisTagSize& a : axes)
    if (is_kept_unit_axis(a)) kept.push_back(a);
  return kept;
}

std::optional<AxisTagSize> AxisTagSize::split_exact(uint64_t n) {
  if (n == 0) npu::panic("attempt to calculate the remainder with a divisor of zero");
  auto [outer, inner] = tag.split(n);
  if (size % n != 0) return std::nullopt;
  AxisTagSize out(std::move(outer), size / n);
  size = n;
  tag = std::move(inner);
  return out;
}

AxisTagSize AxisTagSize::split_ceil(uint64_t n) {
  if (n == 0) npu::panic("attempt to divide by zero");
  auto [outer, inner] = tag.split(n);
  AxisTagSize out(std::move(outer), npu_utils::div_ceil(size, n));
  size = n;
  tag = std::move(inner);
  return out;
}

std::string AxisTagSize::to_string() const { return tag.to_string() + "=" + std::to_string(size); }

npu_utils::TableCell axis_tag_cell(const AxisTagSize& entry) { return npu_utils::TableCell{entry.tag.to_string(), 1}; }

std::string AxisTagSizeStride::to_string() const {
  return tag.to_string() + "=(size: " + std::to_string(size) + ", stride: " + std::to_string(stride) + ")";
}

}  // namespace npu_ir_common
