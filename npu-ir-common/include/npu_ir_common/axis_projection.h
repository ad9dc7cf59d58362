// Strided views (Projection) with their axis descriptors, locators and axis transformations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "npu_ir_common/axis.h"
#include "npu_ir_common/axis_operation.h"
#include "npu_ir_common/axis_tag.h"

namespace npu_ir_common {

class AxisSizeMap;
namespace proxy {
struct AxisDesc;
struct Projection;
}  // namespace proxy
struct TaggedShape;

// One axis of a projection: {size, stride, tag}.
struct AxisDesc {
  uint64_t size = 0;
  int64_t stride = 0;
  AxisTag tag;

  AxisDesc() = default;
  explicit AxisDesc(uint64_t s) : size(s) {}
  AxisDesc(uint64_t s, int64_t st, AxisTag t) : size(s), stride(st), tag(std::move(t)) {}

  // Narrows to [begin, end); returns begin * stride (the change of base). Panic on bad ranges.
  int64_t narrow(uint64_t begin, uint64_t end);
  // Exact split by n: absent when n does not divide size; else returns the outer descriptor
  // and keeps {n, stride, inner tag}.
  std::optional<AxisDesc> split_exact(uint64_t n);
  // Split with the outer size rounded up.
  AxisDesc split_ceil(uint64_t n);
  void step_by(uint64_t n);
  // Unfolds into window positions (this, outer tag) and the returned inner descriptor.
  AxisDesc window(uint64_t n, AxisTag outer, AxisTag inner);
  void align_to(uint64_t n);

  // From the message; a tag failure is wrapped as "tag".
  static AxisDesc from_proto(const proxy::AxisDesc& msg);
  // Display and diagnostic: "tag=size:stride".
  std::string to_string() const;
  NPU_SHAPE_TEXT_FORMS
  friend bool operator==(const AxisDesc&, const AxisDesc&) = default;
};

// Names one axis of a projection.
struct AxisLocator {
  struct Index { uint64_t i; };
  struct Tag { AxisTag tag; };
  struct Last {};
  struct FromLast { uint64_t k; };
  struct End {};
  std::variant<Index, Tag, Last, FromLast, End> inner;

  // Out of line: each builds the variant, which every caller would otherwise instantiate.
  AxisLocator(uint64_t i);  // NOLINT
  AxisLocator(AxisTag t);  // NOLINT
  AxisLocator(Last l);  // NOLINT
  AxisLocator(FromLast f);  // NOLINT
  AxisLocator(End e);  // NOLINT
  AxisLocator(const AxisLocator&);
  AxisLocator(AxisLocator&&) noexcept;
  AxisLocator& operator=(const AxisLocator&);
  AxisLocator& operator=(AxisLocator&&) noexcept;
  ~AxisLocator();
  // Position against a projection with these axes, or absent.
  std::optional<size_t> resolve(std::span<const AxisDesc> axes) const;
};

class Projection;

// The element offsets of a projection in row-major order, produced one at a time; advancing by
// n gives the same sequence as taking and dropping n offsets.
class OffsetIter {
 public:
  explicit OffsetIter(const Projection& p);
  // Along `table_axis` index i contributes table[i] instead of i * stride.
  OffsetIter(const Projection& p, size_t table_axis, std::vector<uint16_t> table);
  // Out of line: every unit that takes a projection's offsets would otherwise instantiate the
  // copies, moves and destructors of the iterator's lists.
  OffsetIter(const OffsetIter&);
  OffsetIter(OffsetIter&&) noexcept;
  OffsetIter& operator=(const OffsetIter&);
  OffsetIter& operator=(OffsetIter&&) noexcept;
  ~OffsetIter();
  // The next offset, or absent at the end. Panic on overflow or a table index out of range.
  std::optional<int64_t> next();
  // Skips n positions.
  void advance(uint64_t n);

 private:
  int64_t offset_of() const;
  std::vector<uint64_t> sizes_;
  std::vector<int64_t> strides_;
  int64_t base_;
  std::vector<uint64_t> idx_;
  bool done_;
  std::optional<size_t> table_axis_;
  std::vector<uint16_t> table_;
};

// A strided view: element at indexes i lies at base + sum(i_k * stride_k).
class Projection {
 public:
  Projection() = default;
  explicit Projection(std::vector<AxisDesc> axes, int64_t base = 0);
  static Projection dense(std::span<const uint64_t> sizes);
  static Projection from_tagged_shape(const TaggedShape& shape);
  static Projection from_axis_size_map(const AxisSizeMap& map);
  // Replaces the tags; ShapeError "expected {} tag(s) but got {} tag(s)" on a count mismatch.
  Projection with_tags(std::vector<AxisTag> tags) &&;

  size_t ndim() const { return axes_.size(); }
  const std::vector<AxisDesc>& axes() const { return axes_; }
  std::vector<AxisDesc>& axes_mut() { return axes_; }
  auto begin() const { return axes_.begin(); }
  auto end() const { return axes_.end(); }
  int64_t base() const { return base_; }
  Projection& set_base(int64_t b) { base_ = b; return *this; }
  Projection& shift_base(int64_t delta);
  uint64_t volume() const;
  const AxisDesc& find_axis(Axis a) const;
  size_t position_of_tag(const AxisTag& t) const;
  // For each axis of `first`, the position in `second` of the first axis with an equal tag.
  static std::vector<uint64_t> positions_in(const Projection& first, const Projection& second);

  // Axis transformations (chainable).
  Projection& insert_axis(const AxisLocator& loc, uint64_t size, std::string_view fixed_label);
  Projection& insert_axis_at(size_t pos, uint64_t size, AxisTag tag);
  Projection& slice_axis(const AxisLocator& loc, uint64_t begin, uint64_t end);
  std::optional<std::pair<AxisTag, AxisTag>> split_axis(const AxisLocator& loc, uint64_t n);
  std::optional<std::pair<AxisTag, AxisTag>> split_axis(Axis a, uint64_t n);
  Projection& window_axis(const AxisLocator& loc, uint64_t n);
  Projection& step_axis(const AxisLocator& loc, uint64_t n);
  Projection& align_axis(const AxisLocator& loc, uint64_t n);
  // Gather: new axis i is old axis perm[i]. Panic "the length of permutation should be {}.".
  Projection& permute(std::span<const uint64_t> perm);
  // Replays Pad, Split and Permute. A split that does not apply (missing axis or indivisible
  // size) is a ShapeError rather than silently skipped; other kinds are a Panic.
  Projection& apply_operations(const AxisOperations& ops);
  Projection& scale_strides(uint64_t n);
  Projection& expand_elements(uint64_t n);

  // Row-major element offsets of all positions, produced one at a time.
  OffsetIter offset_iter() const { return OffsetIter(*this); }
  OffsetIter offset_iter_with_table(const AxisLocator& loc, std::vector<uint16_t> table) const;
  template <class F>
  void for_each_offset(F&& f) const {
    OffsetIter it(*this);
    while (auto o = it.next()) f(*o);
  }
  std::vector<int64_t> offsets() const;
  // As offsets, with the located axis contributing table[i] in place of i * stride.
  std::vector<int64_t> offsets_with_table(const AxisLocator& loc, std::span<const uint16_t> table) const;

  // Display "base: b\n" + a thin table of tags, sizes, strides; diagnostic "base: b, [..]".
  std::string to_string() const;
  NPU_SHAPE_TEXT_FORMS
  // Rendered table of tags / sizes / strides (double-line style).
  std::string table() const;

  // Protobuf bytes (type path "... proxy :: shape :: Projection").
  // From the message; a descriptor failure is wrapped as "axes".
  static Projection from_proto(const proxy::Projection& msg);
  static Projection from_proto_bytes(std::span<const uint8_t> bytes);
  void encode_proto(std::vector<uint8_t>& buf) const;
  std::vector<uint8_t> to_proto_bytes() const;

  friend bool operator==(const Projection&, const Projection&) = default;

 private:
  std::vector<AxisDesc> axes_;
  int64_t base_ = 0;
};

}  // namespace npu_ir_common
