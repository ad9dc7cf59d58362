// Second-generation fetch sequencer evaluation: gather, nibble padding, table lookup and element
// type conversion, with the conversion kind and parameters.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "checked.h"
#include "npu_alu/bf16.h"
#include "npu_alu/f8.h"
#include "npu_alu/float_narrowing.h"
#include "npu_alu/float_operations.h"
#include "npu_alu/float_values.h"
#include "npu_ir/tu_ops/vantorin/fetch_sequencer.h"
#include "proxy_support.h"

namespace npu_ir::tu_ops::vantorin {

namespace nc = npu_ir_common;
using nc::ElementKind;

namespace {

// The conversions of the stage, one row per (from, to) kind pair.
struct ConversionRow {
  // The source side is matched against the looked-up type, the target side against the requested
  // output type.
  ElementKind from, to;
  std::uint32_t kind;
};
// Kinds 1 to 3 widen integers and are handled by branches in calculate; kinds 4 to 8 each need a
// row of the same number in kValueRules. Adding a pair here therefore also means adding its
// evaluation there.
constexpr ConversionRow kConversions[] = {
    {ElementKind::DoubleInt4, ElementKind::Int32, 1}, {ElementKind::Int8, ElementKind::Int32, 2},
    {ElementKind::Int16, ElementKind::Int32, 3},      {ElementKind::Float8e4m3, ElementKind::Float32, 4},
    {ElementKind::Float8e5m2, ElementKind::Float32, 5}, {ElementKind::Bfloat16, ElementKind::Float32, 6},
    {ElementKind::Float16, ElementKind::Float32, 7},  {ElementKind::Float32, ElementKind::Bfloat16, 8},
};

// The stage's float conversions are npu-alu's; its widenings then normalise as the second
// generation's vector engines do (every NaN the one quiet NaN, a subnormal a signed zero).
std::uint32_t normalised(float x) { return std::bit_cast<std::uint32_t>(npu_alu::canonicalize_f32(x, true)); }
// Reinterprets the bits, with no numeric conversion: 0x3F800000 becomes 1.0f.
float as_f32(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// The value-by-value conversions (kinds 4 to 8): input width, output width, rule.
struct ValueRule {
  std::uint32_t kind;
  // Both widths are in bytes.
  int in_width, out_width;
  // Takes the input bits in the low in_width bytes and returns a bit pattern of which the low
  // out_width bytes are stored. As a plain function pointer it accepts only lambdas without
  // captures.
  std::uint32_t (*convert)(std::uint32_t);
};
// The two 8-bit rows store the converter's result as it is, while the 16-bit widenings pass
// through normalised. Kind 8 is the only narrowing, so it halves the buffer.
constexpr ValueRule kValueRules[] = {
    {4, 1, 4, [](std::uint32_t b) { return std::bit_cast<std::uint32_t>(npu_alu::f8_e4::to_f32(static_cast<std::uint8_t>(b))); }},
    {5, 1, 4, [](std::uint32_t b) { return std::bit_cast<std::uint32_t>(npu_alu::f8_e5::to_f32(static_cast<std::uint8_t>(b))); }},
    {6, 2, 4, [](std::uint32_t h) { return normalised(npu_alu::bf16{static_cast<std::uint16_t>(h)}.to_f32()); }},
    {7, 2, 4, [](std::uint32_t h) { return normalised(npu_alu::f16_to_f32(static_cast<std::uint16_t>(h))); }},
    {8, 4, 2, [](std::uint32_t f) { return std::uint32_t{npu_alu::f32_to_bf16(as_f32(f))}; }},
};

// Assembles the value byte by byte, so the result does not depend on host byte order or alignment:
// bytes 0x34 0x12 with w = 2 give 0x1234. The caller guarantees w readable bytes, at most 8.
std::uint64_t load_le(const std::uint8_t* p, int w) {
  std::uint64_t v = 0;
  for (int i = 0; i < w; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}
// The inverse of load_le: appends the low w bytes and drops anything above them.
void store_le(std::uint64_t v, int w, std::vector<std::uint8_t>& out) {
  for (int i = 0; i < w; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Turns a signed walk offset into an index below limit. The sign is tested first, because the cast
// would turn -1 into a huge unsigned number and report the wrong error. An offset equal to limit
// already fails.
std::uint64_t in_slice(std::int64_t off, std::uint64_t limit, const char* what) {
  if (off < 0) fail("out of range integral type conversion attempted");
  if (static_cast<std::uint64_t>(off) >= limit)
    fail(std::string(what) + " offset " + num(static_cast<std::uint64_t>(off)) + " is outside its slice of " +
         num(limit) + " bytes");
  return static_cast<std::uint64_t>(off);
}

}  // namespace

// Finds the conversion from the type after table lookup, not from the fetched element type. Equal
// kinds give 0, meaning nothing to convert, but the architecture test comes first, so an
// ostrel-like config fails even then.
std::uint32_t FetchSequencer::conversion_kind(const nc::ElementType& to, const npu_config::Config& config) const {
  if (npu_config::is_ostrel_like(config.architecture_kind())) fail("fetch conversion not supported in ostrel");
  const ElementKind from = looked_up_type().kind();
  if (from == to.kind()) return 0;
  for (const auto& row : kConversions)
    if (row.from == from && row.to == to.kind()) return row.kind;
  fail("unsupported fetch type conversion");
}

// Returns the zero points with the number of elements that share one of them; remove_zero_point
// divides by that stride.
std::pair<std::vector<std::int32_t>, std::uint64_t> FetchSequencer::conversion_parameters(
    const npu_config::Config& config) const {
  if (std::holds_alternative<DequantizePerTensor>(conversion)) {
    // The stride is the slice volume times every partitioning axis size, so that the whole tensor
    // falls in one block. A slice volume of 32 with partitioning sizes 4 and 2 gives 256, and
    // elements 0 to 255 all use zero point 0.
    std::uint64_t stride = sequencer.target_slice_volume(config);
    for (const auto& a : sequencer.source_shape.partitioning_shape.inner) stride = panic_checked::mul<std::uint64_t>(stride, a.size);
    return {looked_up_type().zero_points(), stride};
  }
  if (const auto* c = std::get_if<DequantizePerAxis>(&conversion)) {
    // The second member of the pair is the axis stride: the zero point changes each time the index
    // along this axis advances.
    auto axis = sequencer.target_axis(c->axis, config);
    if (!axis) fail("invalid quantization axis " + c->axis.to_string());
    return {looked_up_type().zero_points(), axis->second};
  }
  fail("should be FetchConversion::None");
}

// Element j belongs to block j / block, and blocks alternate between zero points 0 and 1. With
// block = 16, elements 0 to 15 use the first, 16 to 31 the second, and 32 starts again at the
// first.
std::int32_t FetchSequencer::remove_zero_point(std::int32_t v, std::uint64_t j, std::uint64_t block,
                                               std::span<const std::int32_t> zero_points) {
  if (block == 0) fail("zero-point stride should not be 0");
  const std::uint64_t zi = (j / block) % 2;
  // With a single zero point, any j in an odd-numbered block ends here, so a per-tensor stride
  // must cover all elements.
  if (zi >= zero_points.size()) {
    fail("zero-point index " + num(zi) + " beyond the " + num(zero_points.size()) + " zero points");
  }
  // The subtraction is checked, so a result outside 32 bits fails instead of wrapping.
  return fail_checked::sub<std::int32_t>(v, zero_points[zi]);
}

// Evaluates the fetch in fixed stages, each replacing or editing the byte buffer b. The order
// matters: padding is written before the table lookup, so with a table the pad value acts as an
// index, and the conversion sees looked-up values. Sizes are checked before the bytes they govern
// are read.
nc::Tensor FetchSequencer::calculate(const nc::Buffer& input, const npu_config::Config& config) const {
  if (unverified) fail("FetchSequencer is not verifed");
  const nc::ElementType& s = sequencer.element_type;
  if (sequencer.target_tail_shape_alignment == 0) fail("target_tail_shape_alignment should not be 0");
  const nc::BufferShape t = sequencer.target_shape(config);
  const std::uint64_t e = s.size(), n = config.num_slices;
  if (n == 0) fail("num_slices should not be 0");

  // 1-2. The fetch buffer and the slice lengths.
  const std::uint64_t out_len = t.byte_size(s);
  // The slices lie back to back with equal lengths: 4096 input bytes over 256 slices are 16 bytes
  // each, which must equal the size the source shape asks for.
  if (input.len() % n != 0) fail("input length " + num(input.len()) + " is not a multiple of num_slices " + num(n));
  const std::uint64_t s_in = input.len() / n;
  const std::uint64_t want_in = s.bytes_for_elements(sequencer.source_shape.slice_volume());
  if (s_in != want_in) fail("input slice length " + num(s_in) + " != slice size " + num(want_in));
  if (out_len % n != 0) fail("output length " + num(out_len) + " is not a multiple of num_slices " + num(n));
  const std::uint64_t s_out = out_len / n;
  // Zero-filled, so target bytes that the walk does not reach stay 0.
  std::vector<std::uint8_t> b(out_len, 0);

  // 3. Gather, slice by slice.
  nc::Projection src = sequencer.projection;
  // Both walks are expanded from elements to bytes, so the gather loop below moves single bytes
  // for every element type.
  src.expand_elements(e);
  nc::Projection dst = nc::quorops::in_slice_strided_shape(t);
  dst.expand_elements(e);
  // Equal volumes let the loop dereference the target iterator without a test: it cannot run out
  // while the source still yields offsets.
  if (src.volume() != dst.volume())
    fail("source walk of " + num(src.volume()) + " bytes != target walk of " + num(dst.volume()) + " bytes");
  const auto* indirect = std::get_if<IndirectLoop>(&fetch_mode);
  std::optional<std::size_t> indirect_pos;
  if (indirect) {
    // The position is looked up in the unexpanded projection but used on src, so expand_elements
    // must leave the positions of existing axes unchanged.
    indirect_pos = sequencer.projection_axis_position(indirect->indirect_axis);
    if (!indirect_pos || *indirect_pos >= sequencer.projection.ndim())
      fail("invalid indirect axis " + indirect->indirect_axis.to_string());
    // One index is needed per step of the axis; a longer list is accepted.
    const std::uint64_t size = sequencer.projection.axes()[*indirect_pos].size;
    if (indirect->indirect_indices.size() < size)
      fail("indirect_indices holds " + num(indirect->indirect_indices.size()) + " indices for an axis of size " + num(size));
  }
  auto in_bytes = input.as_bytes();
  // Both iterators restart for every slice, since their offsets are relative to the slice start.
  // An empty output skips the walk.
  for (std::uint64_t sl = 0; sl < n && out_len > 0; ++sl) {
    nc::OffsetIter si = indirect ? nc::OffsetIter(src, *indirect_pos, indirect->indirect_indices) : nc::OffsetIter(src);
    nc::OffsetIter di(dst);
    while (auto so = si.next()) {
      // The target advances once per source byte, even when the source offset lies past the slice,
      // which keeps the two walks in step.
      const std::uint64_t to = in_slice(*di.next(), s_out, "target");
      // A negative offset fails in both modes; only overrunning the end is tolerated, and only
      // without indirect indices.
      if (*so < 0) fail("out of range integral type conversion attempted");
      const auto from = static_cast<std::uint64_t>(*so);
      std::uint8_t byte;
      // With a 48-byte slice, offset 48 fails in indirect mode but reads as 0xFF in a plain walk.
      if (indirect) byte = in_bytes[sl * s_in + in_slice(*so, s_in, "source")];
      else byte = from < s_in ? in_bytes[sl * s_in + from] : 0xFF;  // reads past the slice give 0xFF
      b[sl * s_out + to] = byte;
    }
  }

  // 4. Padding of the last axis, nibble by nibble over the whole buffer.
  if (const auto* pad = std::get_if<LastAxisPad>(&padding)) {
    // The pad value is repeated to fill 32 bits: 0xAB with a one-byte tail becomes 0xABABABAB,
    // 0x1234 with a two-byte tail 0x12341234. For other tail sizes the 32 bits are used as given.
    const std::uint64_t tail_bytes = s.bytes_for_elements(sequencer.target_tail_shape_alignment);
    std::uint32_t pattern = pad->pad_value;
    if (tail_bytes == 1) pattern = (pattern & 0xFF) * 0x01010101u;
    else if (tail_bytes == 2) pattern = (pattern & 0xFFFF) * 0x00010001u;
    // Nibbles per value: an 8-bit element holding one value gives 2, one holding two values gives
    // 1. Every stride, count and limit below is scaled by v to match the nibble index i.
    const std::uint64_t v = (s.bit_width() / 4) / s.values_per_element();
    auto last = sequencer.target_axis(pad->last_axis, config);
    if (!last) fail("invalid last axis " + pad->last_axis.to_string());
    const std::uint64_t rows = last->first, row_stride = panic_checked::mul<std::uint64_t>(v, last->second);
    const std::uint64_t lp = std::holds_alternative<Padding>(pad->left_padding)
                                 ? panic_checked::mul<std::uint64_t>(v, std::get<Padding>(pad->left_padding).count)
                                 : 0;
    if (sequencer.projection.ndim() == 0) fail("padding needs a projection with axes");
    // The row length in nibbles. As the default valid limit it disables right padding, because u
    // is always below k.
    const std::uint64_t k = panic_checked::mul<std::uint64_t>(v, sequencer.projection.axes().back().size);
    std::vector<std::uint64_t> valid{k};
    std::uint64_t second_limit = k, count_stride = 1, counts = 1;
    if (const auto* fixed = std::get_if<FixedValidCount>(&pad->right_padding)) {
      if (fixed->valid_counts.empty()) fail("FixedValidCount needs at least one valid count");
      valid = {panic_checked::mul<std::uint64_t>(v, fixed->valid_counts[0])};
      if (fixed->valid_counts.size() > 1) {
        // Adding before subtracting keeps the unsigned arithmetic from going below zero too early.
        // With v = 2, an innermost axis of 32 (k = 64), a second count of 8 and an alignment of
        // 16, the limit is 64 + 16 - 32 = 48 nibbles.
        const std::uint64_t plus = panic_checked::add<std::uint64_t>(k, panic_checked::mul<std::uint64_t>(v, fixed->valid_counts[1]));
        const std::uint64_t minus = panic_checked::mul<std::uint64_t>(v, sequencer.target_tail_shape_alignment);
        if (minus > plus) fail("the second-to-last valid limit of FixedValidCount is below zero");
        second_limit = plus - minus;
      }
    } else if (const auto* per_axis = std::get_if<ValidCountPerAxis>(&pad->right_padding)) {
      // Each position along this axis selects its own valid limit for the last row, through j in
      // the loop below.
      auto axis = sequencer.target_axis(per_axis->valid_count_axis, config);
      if (!axis) fail("invalid valid count axis " + per_axis->valid_count_axis.to_string());
      counts = axis->first;
      count_stride = panic_checked::mul<std::uint64_t>(v, axis->second);
      if (per_axis->valid_counts.size() < counts)
        fail("valid_counts holds " + num(per_axis->valid_counts.size()) + " counts for an axis of size " + num(counts));
      valid.clear();
      for (std::uint64_t c : per_axis->valid_counts) valid.push_back(panic_checked::mul<std::uint64_t>(v, c));
    }
    // These are the divisors and moduli of the loop, and rows - 1 needs at least one row.
    if (rows == 0 || row_stride == 0 || k == 0 || counts == 0 || count_stride == 0)
      fail("padding needs non-zero axis sizes, strides and row length");
    const std::uint64_t nibbles = panic_checked::mul<std::uint64_t>(out_len, 2);
    for (std::uint64_t i = 0; i < nibbles; ++i) {
      // a is the row, u the nibble within it and j the valid count in use. With row_stride = k =
      // 64, rows = 4 and a limit of 40, nibble 240 has a = 3 and u = 48 and is padded, while
      // nibble 200 has u = 8 and is kept.
      const std::uint64_t a = (i / row_stride) % rows, u = i % k, j = (i / count_stride) % counts;
      // Left padding touches the first row, right padding the last two. The rows >= 2 test stops
      // rows - 2 from wrapping; with a single row, left and right padding both apply to it.
      const bool padded = (a == 0 && u < lp) || (rows >= 2 && a == rows - 2 && u >= second_limit) ||
                          (a == rows - 1 && u >= valid[j]);
      if (!padded) continue;
      // Takes the pattern from its lowest nibble up, repeating every four bytes: 0x12345678 gives
      // 8, then 7, so the first byte is 0x78. Only one half of the byte changes, so a byte holding
      // two 4-bit values can be half padded.
      const auto nib = static_cast<std::uint8_t>((pattern >> (4 * (i % 8))) & 0xF);
      std::uint8_t& byte = b[i / 2];
      byte = (i % 2 == 0) ? static_cast<std::uint8_t>((byte & 0xF0) | nib) : static_cast<std::uint8_t>((byte & 0x0F) | (nib << 4));
    }
  }

  // 5. Table lookup: each fetched index selects one value_type entry of the table.
  if (const auto* look = std::get_if<TableLookUp>(&fetch_mode)) {
    const std::uint64_t w = look->value_type.size();
    // One-byte elements are one index each; wider elements are read as a series of 16-bit indices.
    const int index_width = e == 1 ? 1 : 2;
    if (b.size() % static_cast<std::uint64_t>(index_width) != 0) fail("table indices are 16-bit values");
    std::vector<std::uint8_t> looked;
    looked.reserve(b.size() / static_cast<std::uint64_t>(index_width) * w);
    for (std::size_t p = 0; p < b.size(); p += static_cast<std::size_t>(index_width)) {
      const std::uint64_t index = load_le(&b[p], index_width);
      const std::uint64_t first = panic_checked::mul<std::uint64_t>(index, w);
      // Subtracting from the table size avoids an overflow in first + w. With 4-byte entries in a
      // 1024-byte table, index 255 starts at 1020 and fits; index 256 fails.
      if (first > look->table.size() || w > look->table.size() - first)
        fail("table index " + num(index) + " lies outside the table of " + num(look->table.size()) + " bytes");
      looked.insert(looked.end(), look->table.begin() + static_cast<std::ptrdiff_t>(first),
                    look->table.begin() + static_cast<std::ptrdiff_t>(first + w));
    }
    b = std::move(looked);
  }

  // 6. Element type conversion.
  if (!std::holds_alternative<None>(conversion)) {
    const nc::ElementType& to = output_element_type();
    const std::uint32_t kind = conversion_kind(to, config);
    // A conversion between equal kinds is rejected: such a fetch has to carry None.
    if (kind == 0) fail("should be FetchConversion::None");
    std::vector<std::uint8_t> converted;
    if (kind <= 3) {
      // The intermediate tensor checks the buffer against the target shape and looked-up type.
      const nc::Tensor fetched =
          nc::Tensor::create(nc::TensorShape(t), looked_up_type(), nc::Buffer::from_slice<std::uint8_t>(b));
      std::vector<std::int32_t> values;
      if (kind == 1) {
        // The low nibble comes first, so values 2i and 2i + 1 both come from byte i, which the idx
        // / 2 below relies on.
        for (std::uint8_t byte : b) {
          const auto [low, high] = nc::unpack_int4_byte(byte);
          values.push_back(low.to_i32());
          values.push_back(high.to_i32());
        }
      } else if (kind == 2) {
        for (std::int8_t v : fetched.buffer().as_slice<std::int8_t>()) values.push_back(v);
      } else {
        if (b.size() % 2 != 0) fail("Int16 data of an odd byte length");
        for (std::int16_t v : fetched.buffer().as_slice<std::int16_t>()) values.push_back(v);
      }
      // Also evaluated for kind 3, which ignores the zero points, so an invalid quantization axis
      // fails there as well.
      auto [zps, stride] = conversion_parameters(config);
      converted.reserve(values.size() * 4);
      for (std::uint64_t idx = 0; idx < values.size(); ++idx) {
        std::int32_t out = values[idx];
        if (kind != 3) {
          // The stride counts elements; a DoubleInt4 element holds two values, which share its
          // zero point (counting values here would send the second half of a per-tensor
          // conversion past its single zero point).
          out = remove_zero_point(values[idx], idx / (kind == 1 ? 2 : 1), stride, zps);
        }
        store_le(static_cast<std::uint32_t>(out), 4, converted);
      }
    } else {
      // The pointer is used without a null test, so every kind above 3 in kConversions must have
      // its row in kValueRules.
      const ValueRule* rule = nullptr;
      for (const auto& r : kValueRules)
        if (r.kind == kind) rule = &r;
      // A whole number of values keeps load_le from reading past the end of b.
      if (b.size() % static_cast<std::uint64_t>(rule->in_width) != 0)
        fail("byte length " + num(b.size()) + " is no whole number of " + num(static_cast<std::uint64_t>(rule->in_width)) +
             "-byte values");
      // Eight bytes hold two Float32 values and become 4 bytes under kind 8; under kind 4 they are
      // eight values and become 32 bytes.
      for (std::size_t p = 0; p < b.size(); p += static_cast<std::size_t>(rule->in_width))
        store_le(rule->convert(static_cast<std::uint32_t>(load_le(&b[p], rule->in_width))), rule->out_width, converted);
    }
    b = std::move(converted);
  }

  // 7. The output tensor checks the buffer against the output shape and type.
  return nc::Tensor::create(nc::TensorShape(output_shape(config)), output_element_type(),
                            nc::Storage::from_vec_u8(std::move(b)));
}

nc::Tensor FetchSequencer::calculate(const nc::Buffer& input) const {
  return calculate(input, npu_config::global_config());
}

}  // namespace npu_ir::tu_ops::vantorin
