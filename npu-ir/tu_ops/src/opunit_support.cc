// Hardware widths per element type, the MAC-width tail search and the per-slice gather of the
// operation-unit stages.
#include "opunit_support.h"

#include <algorithm>

#include "checked.h"
#include "npu_ir_common/axis_tag.h"
#include "npu_utils/error.h"
#include "npu_utils/checked.h"

namespace npu_ir::tu_ops::detail {

namespace nc = npu_ir_common;
using nc::ElementKind;

namespace {

// The six streamed types: how a hardware width in bytes of 8-bit data scales (times `mul`, divided
// by `div`) and which shift range of the configuration applies.
enum class ShiftRange : std::uint8_t { Bits8, Bits4, Bits16 };
struct StreamType {
  ElementKind kind;
  std::uint64_t mul, div;
  ShiftRange range;
};
// This table alone decides which types are supported. For a configured width of 64, Int4 counts
// 128 elements and Bfloat16 counts 32. DoubleInt4 keeps the 8-bit width but takes the 4-bit shift
// range.
constexpr StreamType kStreamTypes[] = {
    {ElementKind::Int8, 1, 1, ShiftRange::Bits8},       {ElementKind::Float8e4m3, 1, 1, ShiftRange::Bits8},
    {ElementKind::Float8e5m2, 1, 1, ShiftRange::Bits8}, {ElementKind::DoubleInt4, 1, 1, ShiftRange::Bits4},
    {ElementKind::Bfloat16, 1, 2, ShiftRange::Bits16},  {ElementKind::Int4, 2, 1, ShiftRange::Bits4},
};

// The returned pointer refers to the constant table, so it stays valid for the whole program; null
// means the type is not streamed.
const StreamType* find_stream_type(const nc::ElementType& et) {
  for (const auto& t : kStreamTypes)
    if (t.kind == et.kind()) return &t;
  return nullptr;
}

const StreamType& stream_type(const nc::ElementType& et) {
  const StreamType* t = find_stream_type(et);
  if (t == nullptr) throw npu::Error("element type " + std::string(et.short_name()) + " is not supported by the operation unit");
  return *t;
}

}  // namespace

bool is_operation_unit_type(const nc::ElementType& et) { return find_stream_type(et) != nullptr; }

void require_operation_unit_type(const char* stage, const nc::ElementType& et) {
  if (!is_operation_unit_type(et))
    throw npu::Error(std::string(stage) + " does not support element type " + std::string(et.short_name()));
}

// Multiplies before dividing, with the product checked for overflow. The division rounds down, so
// an odd width loses its half element for Bfloat16.
std::uint64_t mac_width_elements(const nc::ElementType& et, const npu_config::Config& config) {
  const StreamType& s = stream_type(et);
  return panic_checked::mul<std::uint64_t>(config.mac_width, s.mul) / s.div;
}

std::uint64_t shift_register_width_elements(const nc::ElementType& et, const npu_config::Config& config) {
  const StreamType& s = stream_type(et);
  return panic_checked::mul<std::uint64_t>(config.shift_register_width, s.mul) / s.div;
}

std::pair<std::int64_t, std::int64_t> shift_range(const nc::ElementType& et, const npu_config::Config& config) {
  const StreamType& s = stream_type(et);
  std::pair<std::int64_t, std::int64_t> r = s.range == ShiftRange::Bits8   ? config.signed_range_8bit()
                                            : s.range == ShiftRange::Bits4 ? config.signed_range_4bit()
                                                                           : config.signed_range_16bit();
  const std::int64_t v = et.values_per_element();
  // Shifts are scaled down for elements that pack several values. The division truncates toward
  // zero, so a range of (-7, 7) with two values per element would become (-3, 3).
  return {r.first / v, r.second / v};
}

// Multiplies sizes from the innermost axis outwards until the product equals w. Sizes [2, 4, 8]
// with w = 32 go 1, 8, 32 and return 1, making [4, 8] the tail.
std::size_t mac_tail_start(std::span<const nc::AxisDesc> axes, std::uint64_t w) {
  std::uint64_t p = 1;
  for (std::size_t walked = 0;; ++walked) {
    // Tested before the end-of-axes check, so a run covering all axes is still found and returns
    // 0. The shortest run wins: w = 1 returns axes.size(), an empty tail, and size-1 axes just
    // outside a match stay out of it.
    if (p == w) return axes.size() - walked;
    if (walked == axes.size()) break;
    // Products beyond the width can never come back down to it (sizes are whole numbers) unless an
    // axis of size 0 appears; keep multiplying with saturation so such a walk cannot overflow.
    p = npu_utils::saturating_mul<std::uint64_t>(p, axes[axes.size() - 1 - walked].size);
  }
  throw npu::Error("invalid output tail shape");
}

// With axes [2, 4, 8], t = 1 and mac_rows = 4, the in-slice shape becomes [2, 4] and the tail [4,
// 8]. t is meant to be a split such as mac_tail_start returns.
nc::BufferShape filter_stream_shape(const nc::TaggedShape& partitioning, std::span<const nc::AxisDesc> axes,
                                    std::size_t t, std::uint64_t w, std::uint64_t mac_rows,
                                    const npu_config::Config& config) {
  nc::BufferShape shape;
  shape.partitioning_shape = partitioning;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    nc::TaggedShape& part = i < t ? shape.in_slice_shape : shape.tail_shape;
    part.inner.emplace_back(axes[i].tag, axes[i].size);
  }
  // Appended after the loop so that it becomes the innermost in-slice axis, directly before the
  // tail.
  if (mac_rows > 1) shape.in_slice_shape.inner.emplace_back(nc::AxisTag::from_label("mac_rows"), mac_rows);
  shape.tail_shape_alignment = w;
  shape.check_partitioning_volume_with(config.num_slices);
  return shape;
}

// Lengths and walk volumes are checked before any copy, but offsets only as they are reached, so a
// bad offset throws with dst already partly written.
void gather_slices(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint64_t unit,
                   const nc::Projection& from, const nc::Projection& to, std::uint64_t num_slices) {
  if (num_slices == 0) throw npu::Error("num_slices should not be 0");
  // Must precede chunk_elements, which divides by both num_slices and unit.
  if (unit == 0) throw npu::Panic("element width of 0");
  auto chunk_elements = [&](std::uint64_t len, const char* what) {
    if (len == 0 || len % num_slices != 0 || (len / num_slices) % unit != 0)
      throw npu::Error(std::string(what) + " of " + std::to_string(len) + " bytes does not cut into " +
                       std::to_string(num_slices) + " equal slices of whole elements");
    // Converts bytes to elements per slice: 64 bytes over 4 slices with a 2-byte unit give 8.
    return len / num_slices / unit;
  };
  const std::uint64_t n_src = chunk_elements(src.size(), "register file"), n_dst = chunk_elements(dst.size(), "output");
  // Equal volumes let the copy loop, which is driven by the source walk alone, read the target
  // iterator without testing for its end.
  if (from.volume() != to.volume())
    throw npu::Error("source walk of " + std::to_string(from.volume()) + " elements != target walk of " +
                     std::to_string(to.volume()) + " elements");
  auto checked = [](std::int64_t off, std::uint64_t limit, const char* what) {
    // The sign is tested before the cast, since a negative offset would otherwise turn into a huge
    // unsigned one and be reported as merely out of range.
    if (off < 0) throw npu::Error("out of range integral type conversion attempted");
    const auto u = static_cast<std::uint64_t>(off);
    if (u >= limit)
      throw npu::Error(std::string(what) + " offset " + std::to_string(u) + " is outside its slice of " +
                       std::to_string(limit) + " elements");
    return u;
  };
  for (std::uint64_t s = 0; s < num_slices; ++s) {
    const std::uint8_t* in = src.data() + s * n_src * unit;
    std::uint8_t* out = dst.data() + s * n_dst * unit;
    // Iterators are consumed by a walk, so each slice starts fresh ones and repeats the same
    // offsets relative to its own base.
    nc::OffsetIter fi(from), ti(to);
    while (auto f = fi.next()) {
      auto t = ti.next();
      const std::uint64_t i = checked(*f, n_src, "source"), o = checked(*t, n_dst, "target");
      std::copy_n(in + i * unit, unit, out + o * unit);
    }
  }
}

}  // namespace npu_ir::tu_ops::detail
