// Second-generation commit unit: fetch-word sizes, staged and output shapes, placement, the
// Float32-to-Bfloat16 narrowing and the reference evaluation.
#include "npu_ir/tu_ops/vantorin/commit_unit.h"

#include <bit>
#include <algorithm>
#include <cstring>
#include <string>

#include "npu_alu/float_narrowing.h"
#include "checked.h"
#include "commit_placement.h"
#include "stage_bounds.h"
#include "npu_utils/text.h"

namespace npu_ir::tu_ops::vantorin {

namespace nc = npu_ir_common;
using npu_config::ArchitectureKind;

namespace {

// Elements of `et` in `bytes` bytes; npu::Error when they are no whole number of elements.
std::uint64_t whole_elements(const nc::ElementType& et, std::uint64_t bytes) {
  // Counting in bits also covers types narrower than a byte: 32 bytes hold 64 Int4 or 16 Bfloat16
  // elements. The multiplication is checked, so a huge byte count fails and does not wrap.
  const std::uint64_t bits = fail_checked::mul(bytes, 8);
  if (bits % et.bit_width() != 0)
    fail(num(bytes) + " bytes are no whole number of " + num(et.bit_width()) + "-bit elements");
  return bits / et.bit_width();
}

// Rounds x up to a multiple of a, so 5 with 4 gives 8 and 0 stays 0. Dividing first avoids the
// overflow of x + a - 1; the product can still overflow and is checked.
std::uint64_t align_up(std::uint64_t x, std::uint64_t a) {
  if (a == 0) fail("alignment of the commit unit should not be 0");
  return fail_checked::mul(x / a + (x % a != 0 ? 1 : 0), a);
}

// Adapter through which the shared AxisTreeWalk template reads this unit's node tables. It holds
// only a reference, so it must not outlive the unit; padded_size and assign_strides each build one
// on the stack for a single walk.
struct Tree {
  const CommitUnit& c;
  const std::vector<PaddingInfo>& paddings() const { return c.padding_info_map; }
  const std::vector<AxisInfo>& nodes() const { return c.axis_info_map; }
  // Gives null when the node is not a merged axis. The index is not checked here, so it must lie
  // within axis_info_map.
  const commit_axis::Merged* merged(std::uint64_t i) const {
    return std::get_if<commit_axis::Merged>(&c.axis_info_map[i]);
  }
  std::size_t leaf_axes() const { return static_cast<std::size_t>(-1); }
  // Only valid for a leaf node: std::get throws std::bad_variant_access for any other alternative.
  std::uint64_t leaf_size(std::uint64_t i) const {
    return std::get<commit_axis::Leaf>(c.axis_info_map[i]).axis_tag_size.size;
  }
};

}  // namespace

std::uint16_t commit_f32_to_bf16(std::uint32_t u, bool relu) {
  // Relu clears negative numbers; a NaN stays the canonical NaN either way.
  const bool nan = (u & 0x7F800000u) == 0x7F800000u && (u & 0x7FFFFFu) != 0;
  // Negative infinity is not a NaN, so relu clears it too, and -0.0 becomes +0. For example
  // 0xBF800000 (-1.0) gives 0 with relu and 0xBF80 without.
  if (relu && !nan && (u & 0x80000000u) != 0) return 0x0000;
  return npu_alu::f32_to_bf16(std::bit_cast<float>(u));
}

nc::ElementType CommitUnit::output_element_type() const {
  return conversion == CommitConversion::NoCommitConversion ? input_element_type : nc::ElementType::bfloat16();
}

// For a fetch width of 32 bytes and Bfloat16 input, the base count is 16. OstrelA0 and OstrelB0
// then take 8, OstrelRunningOnVantorin takes 4, and Vantorin takes 16, or 32 in a dual-channel
// context.
std::uint64_t CommitUnit::elements_per_fetch(const npu_config::Config& config) const {
  const std::uint64_t a = whole_elements(input_element_type, config.fetch_network_width);
  switch (config.architecture_kind()) {
    case ArchitectureKind::OstrelA0:
    case ArchitectureKind::OstrelB0:
      return a / 2;
    case ArchitectureKind::OstrelRunningOnVantorin:
      return a / 4;
    case ArchitectureKind::Vantorin:
      return is_dual_channel(execution_context) ? fail_checked::mul(a, 2) : a;
  }
  // Reached only when the kind holds a value outside the cases above.
  throw npu::Panic("unknown architecture kind");
}

std::uint64_t CommitUnit::output_elements_per_word(const npu_config::Config& config) const {
  return whole_elements(output_element_type(), config.sram_access_width);
}

// Gives how many leading bytes of each fetch word are kept. With a 32-byte fetch, an 8-byte SRAM
// word, Int8 data and a tail of 5 elements, the tail rounds up to 8, so on single-channel Vantorin
// without valid-count compaction 8 of the 32 bytes are committed, provided the aligned tail fits
// the fetch.
std::uint64_t CommitUnit::committed_bytes(const npu_config::Config& config) const {
  std::uint64_t a = elements_per_fetch(config);
  const std::uint64_t b = input_shape.tail_shape.volume();
  const std::uint64_t c = output_elements_per_word(config);
  if (c == 0) fail("output_elements_per_word should not be 0");
  const std::uint64_t r = align_up(b, c);
  if (npu_config::is_vantorin(config.architecture_kind()) && valid_count == 0 && !is_dual_channel(execution_context)) {
    // The cut is made only if the whole aligned tail fits in one fetch word; with a tail spread
    // over several words, it would drop data from each of them.
    if (r < a && input_shape.aligned_tail_volume() <= a) a = r;
  }
  return input_element_type.bytes_for_elements(a);
}

// Describes the data after the fetch words are cut or compacted but before the axes are placed in
// the output. calculate relies on it matching the bytes it gathers.
nc::BufferShape CommitUnit::staged_shape(const npu_config::Config& config) const {
  nc::BufferShape s = input_shape;
  if (valid_count == 0) {
    const std::uint64_t k = committed_bytes(config);
    // When words are cut short, the tail alignment shrinks to what is kept: 8 committed bytes of
    // Int8 give an alignment of 8. Otherwise the input alignment stands.
    if (k != input_element_type.bytes_for_elements(elements_per_fetch(config)))
      s.tail_shape_alignment = whole_elements(input_element_type, k);
    return s;
  }
  const std::uint64_t w = output_elements_per_word(config);
  if (w == 0) fail("output_elements_per_word should not be 0");
  // The distance between groups of valid elements, since each group starts on an SRAM word. It
  // cannot be 0, because valid_count and w are both nonzero here, so the division below is
  // defined.
  const std::uint64_t p = align_up(valid_count, w);
  if (s.tail_shape.inner.empty()) fail("valid-count compaction needs a tail axis");
  std::uint64_t& d = s.tail_shape.inner.front().size;
  // Each full group adds valid_count elements and the remainder adds at most that many. With
  // valid_count 3, 4 elements per word and a size of 10, the distance is 4 and the result is 2 * 3
  // + min(3, 2) = 8.
  d = fail_checked::add(fail_checked::mul(d / p, valid_count), std::min(valid_count, d % p));
  s.tail_shape_alignment = w;
  return s;
}

nc::BufferShape CommitUnit::staged_shape() const { return staged_shape(npu_config::global_config()); }

std::uint64_t CommitUnit::padded_size(std::uint64_t node) const {
  Tree t{*this};
  return detail::AxisTreeWalk<Tree>(t).padded_size(node);
}

// Keeps the tag of the node, whichever alternative it holds, and replaces its size with the padded
// one. The lambda names its reference return type so that the tag is not copied during the visit.
nc::AxisTagSize CommitUnit::output_axis(std::uint64_t node) const {
  const std::uint64_t size = padded_size(node);
  const nc::AxisTag& tag = std::visit([](const auto& n) -> const nc::AxisTag& { return n.axis_tag_size.tag; },
                                      axis_info_map[node]);
  return nc::AxisTagSize(tag, size);
}

nc::BufferShape CommitUnit::output_shape(const npu_config::Config& config) const {
  // Without this check a count that is too large would go unnoticed in the loop below, which would
  // put every axis in the slice and leave the tail empty.
  if (num_in_slice_axes > axis_order.size())
    fail("num_in_slice_axes(" + num(num_in_slice_axes) + ") exceeds the " + num(axis_order.size()) +
                " entries of axis_order");
  nc::BufferShape o;
  o.partitioning_shape = input_shape.partitioning_shape;
  // The first num_in_slice_axes entries of axis_order form the in-slice shape and the rest the
  // tail, both keeping their order from outermost to innermost.
  for (std::size_t k = 0; k < axis_order.size(); ++k)
    (k < num_in_slice_axes ? o.in_slice_shape : o.tail_shape).inner.push_back(output_axis(axis_order[k]));
  o.tail_shape_alignment = output_tail_shape_alignment;
  o.validate_with(config.num_slices);
  return o;
}

nc::BufferShape CommitUnit::output_shape() const { return output_shape(npu_config::global_config()); }

// The stride is passed by reference so that placement_shape can carry it from one axis to the
// next.
void CommitUnit::assign_strides(std::uint64_t node, std::int64_t& stride, nc::Projection& s) const {
  Tree t{*this};
  detail::AxisTreeWalk<Tree>(t).assign_strides(node, stride, s);
}

// Starts from the strided view of the staged data and gives its axes the strides they have in the
// output. calculate uses the result as the destination beside the unchanged staged view as the
// source.
nc::Projection CommitUnit::placement_shape(const npu_config::Config& config) const {
  const nc::BufferShape staged = staged_shape(config);
  if (staged.tail_shape_alignment == 0) fail("tail_shape_alignment of the staged data should not be 0");
  if (num_in_slice_axes > axis_order.size())
    fail("num_in_slice_axes(" + num(num_in_slice_axes) + ") exceeds the " + num(axis_order.size()) +
                " entries of axis_order");
  nc::Projection s = nc::quorops::in_slice_strided_shape(staged);
  std::int64_t stride = 1;
  // Goes from the innermost tail axis outwards, so the last entry of axis_order gets stride 1. The
  // decrement inside the condition lets the unsigned index stop at the boundary without wrapping.
  for (std::size_t k = axis_order.size(); k-- > num_in_slice_axes;) assign_strides(axis_order[k], stride, s);
  const nc::BufferShape o = output_shape(config);
  // In-slice axes start at the aligned tail volume and not where the tail strides ended, so that
  // they step over the padding: a tail of 6 aligned to 8 continues at 8.
  stride = fail_checked::to_i64(o.aligned_tail_volume());
  for (std::size_t k = num_in_slice_axes; k-- > 0;) assign_strides(axis_order[k], stride, s);
  return s;
}

nc::Projection CommitUnit::placement_shape() const { return placement_shape(npu_config::global_config()); }

// Returns the first count bytes as they are, or half as many when Float32 values are narrowed: 32
// bytes in give 16 bytes out.
std::vector<std::uint8_t> CommitUnit::commit_data(std::span<const std::uint8_t> data, std::uint64_t count) const {
  if (count > data.size())
    throw npu::Panic("commit of " + num(count) + " bytes from data of " + num(data.size()) + " bytes");
  if (conversion == CommitConversion::NoCommitConversion) return {data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count)};
  if (count % 4 != 0) fail("committed bytes " + num(count) + " are no whole number of Float32 values");
  const bool relu = conversion == CommitConversion::CommitF32ToBf16Relu;
  std::vector<std::uint8_t> out;
  out.reserve(count / 2);
  for (std::uint64_t j = 0; j < count; j += 4) {
    std::uint32_t u;
    std::memcpy(&u, data.data() + j, 4);  // little-endian host
    const std::uint16_t h = commit_f32_to_bf16(u, relu);
    out.push_back(static_cast<std::uint8_t>(h));
    out.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return out;
}

// Runs in two stages: gather the bytes described by staged_shape, then copy them to their places
// in the output. Gathering cuts or narrows each fetch word when valid_count is 0, or drops the
// filler after each valid group when it is not. If neither is needed, the input bytes are used
// directly.
void CommitUnit::calculate(const nc::Buffer& input, nc::Buffer& output, const npu_config::Config& config) const {
  const nc::BufferShape staged = staged_shape(config);
  const nc::ElementType out_type = output_element_type();
  // Declared at this level because bytes may end up viewing it, and that view is read by the final
  // copy.
  std::vector<std::uint8_t> owned;
  std::span<const std::uint8_t> bytes = input.as_bytes();
  const std::uint64_t k = committed_bytes(config);
  const std::uint64_t f = input_element_type.bytes_for_elements(elements_per_fetch(config));
  if (valid_count == 0 && (k != f || conversion != CommitConversion::NoCommitConversion)) {
    // The loop below advances by f, so a value of 0 would never end.
    if (f == 0) fail("a fetch word of the commit unit holds no bytes");
    if (conversion != CommitConversion::NoCommitConversion && k % 4 != 0)
      fail("committed bytes " + num(k) + " are no whole number of Float32 values");
    for (std::uint64_t at = 0; at < bytes.size(); at += f) {
      const std::uint64_t chunk = std::min<std::uint64_t>(f, bytes.size() - at);
      // The last chunk may be shorter than a fetch word but must still hold the committed part.
      // With f 32 and k 8, an input of 40 bytes gives chunks of 32 and 8, and both commit 8 bytes.
      if (chunk < k) fail("a fetch chunk of " + num(chunk) + " bytes is shorter than " + num(k) + " committed bytes");
      const std::vector<std::uint8_t> part = commit_data(bytes.subspan(at, chunk), k);
      owned.insert(owned.end(), part.begin(), part.end());
    }
    bytes = owned;
  } else if (valid_count != 0) {
    // Comes before the allocation, so that the staged size is checked before memory is taken for
    // it.
    detail::check_stage_bytes(staged.byte_size(out_type), config);
    owned.assign(staged.byte_size(out_type), 0);
    // Groups start on SRAM word boundaries in the input: 3 Bfloat16 values take 6 bytes, so with
    // 8-byte words the source moves on by 8 and the last 2 bytes are skipped.
    const std::uint64_t q = align_up(input_element_type.bytes_for_elements(valid_count), config.sram_access_width);
    const std::uint64_t in_len = detail::commit_slice_length(bytes.size(), config.num_slices, "commit input");
    const std::uint64_t out_len = detail::commit_slice_length(owned.size(), config.num_slices, "staged data");
    // Each slice has its own source and destination range, so a group never runs over into the
    // next slice.
    for (std::uint64_t slice = 0; slice < config.num_slices; ++slice) {
      const std::uint8_t* from = bytes.data() + slice * in_len;
      std::uint8_t* to = owned.data() + slice * out_len;
      std::uint64_t filled = 0;
      for (std::uint64_t at = 0; at < in_len && filled < out_len; at += q) {
        if (!npu_config::is_vantorin(config.architecture_kind()))
          fail("assertion failed: global_config().architecture_kind().is_vantorin()");
        const std::uint64_t row = std::min<std::uint64_t>(q, in_len - at);
        // The copy is bounded by the valid bytes, by what is left of the input slice and by the
        // room left in the staged slice. Staged bytes that are not reached keep the zeros they
        // were allocated with.
        const std::uint64_t take =
            std::min({out_type.bytes_for_elements(valid_count), row, out_len - filled});
        std::memcpy(to + filled, from + at, take);
        filled += take;
      }
    }
    bytes = owned;
  }
  const nc::Projection dst = placement_shape(config);  // refuses a staged alignment of 0 first
  const nc::Projection src = nc::quorops::in_slice_strided_shape(staged);
  // Both projections start from the same staged shape and differ in their strides. The element
  // size is that of the output type, since any narrowing has been done by now.
  detail::commit_place(bytes, output.as_bytes_mut(), src, dst, out_type.size(), config.num_slices);
}

void CommitUnit::calculate(const nc::Buffer& input, nc::Buffer& output) const {
  calculate(input, output, npu_config::global_config());
}

void CommitUnit::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("CommitUnit")
      .field("input_shape", input_shape)
      .field("input_element_type", input_element_type)
      .field("output_element_type", output_element_type())
      .field("conversion", conversion)
      .field("valid_count", valid_count)
      .field("num_in_slice_axes", num_in_slice_axes)
      .field("axis_order", axis_order)
      .field("padding_info_map", padding_info_map)
      .field("axis_info_map", axis_info_map)
      .field("output_tail_shape_alignment", output_tail_shape_alignment)
      .field("execution_context", execution_context)
      .finish();
}

}  // namespace npu_ir::tu_ops::vantorin
