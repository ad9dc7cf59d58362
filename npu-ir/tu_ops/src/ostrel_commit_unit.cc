// First-generation commit unit: rules, output shape, placement and the placement copy shared with
// the second generation.
#include "npu_ir/tu_ops/ostrel/commit_unit.h"

#include <string>

#include "commit_placement.h"
#include "npu_ir_common/shape_error.h"

namespace npu_ir::tu_ops {

namespace detail {

// Works out where a commit unit's staged bytes land in its output and copies them there. The axis
// nodes named by axis_order give the output axes their padded sizes, and placement_shape hands out
// strides over the same nodes, from the last output axis to the first. calculate pairs the walk of
// the input layout with that placement walk and passes both to commit_place, which repeats the
// copy for each slice. calculate does not run verify, so a caller that wants the alignment rules
// checked calls it separately.
std::uint64_t commit_slice_length(std::uint64_t len, std::uint64_t num_slices, const char* what) {
  // The zero test comes first because num_slices is the divisor of the other two. The last test
  // catches an empty buffer: 0 bytes in 4 slices leave no remainder but give slices of length 0.
  if (num_slices == 0 || len % num_slices != 0 || len / num_slices == 0)
    fail(std::string(what) + " of " + std::to_string(len) + " bytes does not cut into " +
                std::to_string(num_slices) + " non-empty slices");
  return len / num_slices;
}

// Offsets of both walks are relative to a slice, so one pair of walks serves all slices. Output
// bytes that no destination offset reaches keep what the caller's buffer held.
void commit_place(std::span<const std::uint8_t> staged, std::span<std::uint8_t> output,
                  const npu_ir_common::Projection& src, const npu_ir_common::Projection& dst,
                  std::uint64_t element_size, std::uint64_t num_slices) {
  const std::uint64_t in_len = commit_slice_length(staged.size(), num_slices, "staged data");
  const std::uint64_t out_len = commit_slice_length(output.size(), num_slices, "output buffer");
  npu_ir_common::Projection s = src, d = dst;
  s.expand_elements(element_size);
  d.expand_elements(element_size);
  // Equal lengths make the two iterators below end together; otherwise the shorter walk would
  // silently cut the copy short.
  if (s.volume() != d.volume())
    fail("placement walks differ in length: " + std::to_string(s.volume()) + " vs. " +
                std::to_string(d.volume()));
  // The sign is tested before the cast, so a negative offset raises its own error type instead of
  // turning into a huge unsigned number.
  auto checked_offset = [](std::int64_t o, std::uint64_t len) {
    if (o < 0) throw npu_utils::TryFromIntError();
    if (static_cast<std::uint64_t>(o) >= len)
      fail("offset " + std::to_string(o) + " is outside a slice of " + std::to_string(len) + " bytes");
    return static_cast<std::uint64_t>(o);
  };
  // Source and target slices may differ in length: 64 staged bytes and 128 output bytes in 4
  // slices give lengths 16 and 32, so slice 2 reads from byte 32 and writes from byte 64.
  for (std::uint64_t slice = 0; slice < num_slices; ++slice) {
    const std::uint8_t* from = staged.data() + slice * in_len;
    std::uint8_t* to = output.data() + slice * out_len;
    npu_ir_common::OffsetIter si = s.offset_iter(), di = d.offset_iter();
    for (;;) {
      std::optional<std::int64_t> a = si.next(), b = di.next();
      if (!a || !b) break;
      to[checked_offset(*b, out_len)] = from[checked_offset(*a, in_len)];
    }
  }
}

}  // namespace detail

namespace ostrel {

namespace nc = npu_ir_common;

namespace {

// Adapter through which AxisTreeWalk reads a CommitUnit. It holds a reference, so it must not
// outlive the unit.
struct Tree {
  const CommitUnit& c;
  const std::vector<PaddingInfo>& paddings() const { return c.padding_info_map; }
  const std::vector<AxisInfo>& nodes() const { return c.axis_info_map; }
  const Merged* merged(std::uint64_t i) const { return std::get_if<Merged>(&c.axis_info_map[i]); }
  std::size_t leaf_axes() const { return c.input_shape.in_slice_shape.inner.size(); }
  // Leaf nodes share the numbering of the in-slice axes: with 3 such axes, nodes 0 to 2 have a
  // size here and node 3 fails.
  std::uint64_t leaf_size(std::uint64_t i) const {
    if (i >= leaf_axes())
      fail("leaf axis node " + std::to_string(i) + " is beyond the " + std::to_string(leaf_axes()) +
                  " in-slice axes");
    return c.input_shape.in_slice_shape.inner[i].size;
  }
};

}  // namespace

void CommitUnit::verify(const npu_config::Config& config) const {
  const std::uint64_t e = element_type.size();
  if (e != 4 && e != 1) fail("invalid element type");
  if (config.sram_access_width == 0) fail("sram_access_width should not be 0");
  // With 4-byte elements and an access width of 32, an alignment of 8 elements passes (32 % 32 =
  // 0) while 4 elements leave 16 and fail.
  const std::uint64_t r = fail_checked::mul(input_shape.tail_shape_alignment, e) % config.sram_access_width;
  if (r != 0)
    fail(
        "invalid tail shape alignment: self.input_shape.tail_shape_alignment() * element_bytes % sram_access_width (" +
        std::to_string(r) + ") != 0 (0)");
  // Zero passes the modulo test above, so it needs its own check, and it must come before the next
  // line divides by it.
  if (input_shape.tail_shape_alignment == 0) fail("tail_shape_alignment of the commit unit input should not be 0");
  if (output_tail_shape_alignment % input_shape.tail_shape_alignment != 0)
    fail("invalid output_tail_shape_alignment(" + std::to_string(output_tail_shape_alignment) + ")");
}

void CommitUnit::verify() const { verify(npu_config::global_config()); }

std::uint64_t CommitUnit::padded_size(std::uint64_t node) const {
  Tree t{*this};
  return detail::AxisTreeWalk<Tree>(t).padded_size(node);
}

// Partitioning and tail sizes carry over from the input. The in-slice axes are rebuilt in
// axis_order, labelled "0", "1" and so on by output position.
nc::BufferShape CommitUnit::output_shape(const npu_config::Config& config) const {
  nc::BufferShape o;
  o.partitioning_shape = input_shape.partitioning_shape;
  for (std::size_t k = 0; k < axis_order.size(); ++k)
    o.in_slice_shape.inner.emplace_back(nc::AxisTag::label(std::to_string(k)), padded_size(axis_order[k]));
  o.tail_shape = input_shape.tail_shape;
  o.tail_shape_alignment = output_tail_shape_alignment;
  o.validate_with(config.num_slices);
  return o;
}

nc::BufferShape CommitUnit::output_shape() const { return output_shape(npu_config::global_config()); }

void CommitUnit::assign_strides(std::uint64_t node, std::int64_t& stride, nc::Projection& s) const {
  Tree t{*this};
  detail::AxisTreeWalk<Tree>(t).assign_strides(node, stride, s);
}

nc::Projection CommitUnit::placement_shape(const npu_config::Config& config) const {
  if (input_shape.tail_shape_alignment == 0) fail("tail_shape_alignment of the commit unit input should not be 0");
  nc::Projection s = nc::quorops::in_slice_strided_shape(input_shape);
  const nc::BufferShape o = output_shape(config);
  // The innermost output axis steps over one whole aligned output tail, so the output alignment,
  // not the input one, sets the first stride.
  std::int64_t stride = fail_checked::to_i64(o.aligned_tail_volume());
  // Runs from the last axis to the first, with stride passed by reference so that each call
  // continues from the value the previous one left. An empty axis_order skips the loop.
  for (std::size_t k = axis_order.size(); k-- > 0;) assign_strides(axis_order[k], stride, s);
  return s;
}

nc::Projection CommitUnit::placement_shape() const { return placement_shape(npu_config::global_config()); }

void CommitUnit::calculate(const nc::Buffer& input, nc::Buffer& output, const npu_config::Config& config) const {
  // Called for its failures only: an output shape that cannot be built is reported before any walk
  // is made.
  output_shape(config);
  if (input_shape.tail_shape_alignment == 0) fail("tail_shape_alignment of the commit unit input should not be 0");
  const nc::Projection src = nc::quorops::in_slice_strided_shape(input_shape);
  const nc::Projection dst = placement_shape(config);
  detail::commit_place(input.as_bytes(), output.as_bytes_mut(), src, dst, element_type.size(), config.num_slices);
}

void CommitUnit::calculate(const nc::Buffer& input, nc::Buffer& output) const {
  calculate(input, output, npu_config::global_config());
}

}  // namespace ostrel
}  // namespace npu_ir::tu_ops
