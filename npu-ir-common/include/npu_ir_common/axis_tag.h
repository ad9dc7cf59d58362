// Free-text axis tags with optional stride, their label algebra, and tagged axis entries.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu_ir_common/shape_text_forms.h"

namespace npu_ir_common {

namespace proxy {
struct AxisTag;
struct AxisTagSize;
}  // namespace proxy

// The label text of an axis tag. Short texts live inline, so tagging axes with the fixed axis
// names and position texts does not allocate.
struct AxisTagLabel {
  std::string inner;

  AxisTagLabel() = default;
  explicit AxisTagLabel(std::string text) : inner(std::move(text)) {}

  std::string_view as_str() const { return inner; }
  // True when neither text holds "+" and the "/"-parts of a equal the first parts of b.
  static bool is_prefix_of(std::string_view a, std::string_view b);
  // True when neither text holds "+" and the first "/"-parts are equal.
  static bool same_base(std::string_view a, std::string_view b);
  // The first "/"-part of the text.
  static std::string base(std::string_view a);

  std::string to_string() const { return inner; }
  // Diagnostic: AxisTagLabel { inner: "text" } with the text quoted and escaped.
  NPU_SHAPE_TEXT_FORMS

  friend bool operator==(const AxisTagLabel& a, const AxisTagLabel& b) = default;
  friend auto operator<=>(const AxisTagLabel& a, const AxisTagLabel& b) = default;
};

// The tag of a descriptor axis: None, Label(text) or LabelStride(text, stride). The stride is
// signed (the protobuf form is int64).
class AxisTag {
 public:
  enum class Kind : uint8_t { None = 0, Label = 1, LabelStride = 2 };

  AxisTag() = default;  // None
  static AxisTag none() { return AxisTag(); }
  static AxisTag label(std::string text) { return AxisTag(Kind::Label, std::move(text), 0); }
  static AxisTag label_stride(std::string text, int64_t stride) {
    return AxisTag(Kind::LabelStride, std::move(text), stride);
  }
  // Label holding a fixed text.
  static AxisTag from_label(std::string_view text) { return label(std::string(text)); }
  // The decimal text of a position, as LabelStride(i, 1) is built by callers.
  static std::string position_label(uint64_t i) { return std::to_string(i); }

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_label() const { return kind_ == Kind::Label; }
  bool is_label_stride() const { return kind_ == Kind::LabelStride; }
  // The label text; empty for None.
  std::string_view as_str() const { return label_.inner; }
  std::optional<AxisTagLabel> get_label() const;
  std::optional<int64_t> get_stride() const;
  // Stride used where a Label counts as stride 1 (None also gives 1).
  int64_t stride_or_one() const { return kind_ == Kind::LabelStride ? stride_ : 1; }

  // Outer and inner tags of a split by n (LabelStride: outer stride s*n; Label: "l/o", "l/i").
  std::pair<AxisTag, AxisTag> split(uint64_t n) const;
  // Merge of an outer and an inner tag; Panic for pairs that cannot be merged.
  static AxisTag merge(const AxisTag& outer, const AxisTag& inner);
  // LabelStride with "/f" (or "/w") appended; absent for other kinds.
  std::optional<AxisTag> with_f_suffix() const;
  std::optional<AxisTag> with_w_suffix() const;
  bool has_w_suffix() const;
  // Text cut before the first "/"; LabelStride's stride resets to 1.
  AxisTag base() const;
  // Prefix test of labels; not symmetric (see Label/LabelStride rules).
  static bool same_label(const AxisTag& x, const AxisTag& y);

  // Display: "None", the text, or "text_stride".
  std::string to_string() const;
  // Diagnostic: None, Label { inner: AxisTagLabel { inner: "x" } }, LabelStride { label: .., stride: n }.
  NPU_SHAPE_TEXT_FORMS

  // Protobuf: absent message gives None; an empty oneof is ProxyError EmptyObject
  // ("... proxy :: axis :: AxisTag"), in both the message and the byte forms.
  // The tag of a message that may be absent (null): absent gives None.
  static AxisTag from_proto(const proxy::AxisTag* msg);
  static AxisTag from_proto_bytes(std::span<const uint8_t> bytes);
  void encode_proto(std::vector<uint8_t>& buf) const;
  std::vector<uint8_t> to_proto_bytes() const;

  friend bool operator==(const AxisTag& a, const AxisTag& b) {
    return a.kind_ == b.kind_ && a.label_ == b.label_ && a.stride_ == b.stride_;
  }
  // Order: kind, then text, then stride.
  friend std::strong_ordering operator<=>(const AxisTag& a, const AxisTag& b);

 private:
  AxisTag(Kind k, std::string text, int64_t stride) : kind_(k), label_(std::move(text)), stride_(stride) {}
  Kind kind_ = Kind::None;
  AxisTagLabel label_;
  int64_t stride_ = 0;
};

std::ostream& operator<<(std::ostream& os, const AxisTag& t);

// One step of the search for the first "acc_row" axis: `position` when the tag equals the plain
// label "acc_row" (the search stops there), none otherwise (it goes on). A label with a stride
// never matches.
std::optional<uint64_t> is_acc_row_tag(const AxisTag& tag, uint64_t position);

// One axis of a tagged shape: tag and size.
struct AxisTagSize {
  AxisTag tag;
  uint64_t size = 0;

  AxisTagSize() = default;
  AxisTagSize(AxisTag t, uint64_t s) : tag(std::move(t)), size(s) {}

  // Splits exactly: absent (unchanged) when n does not divide size; otherwise this entry
  // becomes {n, inner tag} and the result is {size / n, outer tag}. Panic for n = 0.
  std::optional<AxisTagSize> split_exact(uint64_t n);
  // As split_exact with the outer size rounded up; cannot fail except Panic for n = 0.
  AxisTagSize split_ceil(uint64_t n);

  // Display "tag=size".
  std::string to_string() const;
  NPU_SHAPE_TEXT_FORMS

  // Protobuf bytes (type path "... proxy :: shape :: AxisTagSize").
  static AxisTagSize try_from_proxy(const proxy::AxisTagSize& msg);
  proxy::AxisTagSize to_proxy() const;
  static AxisTagSize from_bytes(std::span<const uint8_t> bytes);
  void encode_proto(std::vector<uint8_t>& buf) const;
  std::vector<uint8_t> to_bytes() const;
  std::vector<uint8_t> to_proto_bytes() const { return to_bytes(); }

  friend bool operator==(const AxisTagSize& a, const AxisTagSize& b) = default;
};

// The position of the first axis tagged "acc_row" (is_acc_row_tag), none when there is none.
std::optional<uint64_t> acc_row_position(std::span<const AxisTagSize> axes);
// The axes a tensor-unit model keeps of a shape: sizes above 1, and any axis tagged "acc_row"
// (is_acc_row_tag) whatever its size.
bool is_kept_unit_axis(const AxisTagSize& axis);
// The kept axes (is_kept_unit_axis), in order.
std::vector<AxisTagSize> kept_unit_axes(std::span<const AxisTagSize> axes);

// One axis of a strided shape: tag, size and signed stride.
struct AxisTagSizeStride {
  AxisTag tag;
  uint64_t size = 0;
  int64_t stride = 0;

  AxisTagSizeStride() = default;
  AxisTagSizeStride(AxisTag t, uint64_t s, int64_t st) : tag(std::move(t)), size(s), stride(st) {}
  // Same size and tag, stride 0.
  static AxisTagSizeStride from_unstrided(const AxisTagSize& e) { return {e.tag, e.size, 0}; }

  // Display "tag=(size: n, stride: s)".
  std::string to_string() const;
  NPU_SHAPE_TEXT_FORMS

  friend bool operator==(const AxisTagSizeStride& a, const AxisTagSizeStride& b) = default;
};

// Position of the first entry whose tag equals `tag`, or absent.
template <class Desc>
std::optional<size_t> find_axis_tag_position(std::span<const Desc> descs, const AxisTag& tag) {
  for (size_t i = 0; i < descs.size(); ++i)
    if (descs[i].tag == tag) return i;
  return std::nullopt;
}

}  // namespace npu_ir_common
