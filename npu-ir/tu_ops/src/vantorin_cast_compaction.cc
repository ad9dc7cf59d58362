// Cast compaction: the table of supported output types, the output layout and the narrowing
// evaluation.
#include "npu_ir/tu_ops/vantorin/cast_compaction.h"

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <string>
#include <vector>

#include "checked.h"
#include "npu_alu/float_narrowing.h"
#include "npu_alu/types.h"
#include "npu_ir_common/shape.h"
#include "npu_utils/error.h"

namespace npu_ir::tu_ops::vantorin {

namespace {

namespace nc = npu_ir_common;
using nc::ElementKind;

// One supported output type: whether the input words are floats, and the cast of one word into
// the output element's bits.
struct CastRow {
  ElementKind output;
  bool float_input;
  // The result is 16 bits wide for every row, so the 8-bit and Int4 casts fill only the low byte;
  // calculate stores the high byte only when an output element takes two bytes.
  std::uint16_t (*cast)(std::uint32_t word);
};

// Reinterprets the bits and converts no number: 0x3F800000 becomes 1.0f.
float as_f32(std::uint32_t w) { return std::bit_cast<float>(w); }

// The two integer rows below keep the low bits, so values wrap and do not saturate: the word 384
// (0x180) becomes 0x80 as Int8, which reads back as -128. A kind listed here is accepted by
// cast_row and compaction_ratio alike; calculate can store a row's result only if its elements
// take one or two bytes.
constexpr std::array<CastRow, 7> kCasts{{
    {ElementKind::Int8, false, [](std::uint32_t w) { return static_cast<std::uint16_t>(w & 0xFFu); }},
    {ElementKind::Int16, false, [](std::uint32_t w) { return static_cast<std::uint16_t>(w & 0xFFFFu); }},
    {ElementKind::Int4, false,
     [](std::uint32_t w) {
       // An Int4 element still occupies a whole byte at this stage; calculate packs the finished
       // tensor at its end.
       return static_cast<std::uint16_t>(npu_alu::i4::from_low_nibble(static_cast<std::uint8_t>(w)).to_byte());
     }},
    {ElementKind::Bfloat16, true, [](std::uint32_t w) { return npu_alu::f32_to_bf16(as_f32(w)); }},
    {ElementKind::Float16, true, [](std::uint32_t w) { return npu_alu::f32_to_f16(as_f32(w)); }},
    {ElementKind::Float8e4m3, true,
     [](std::uint32_t w) { return static_cast<std::uint16_t>(npu_alu::f8_e4::from_f32(as_f32(w))); }},
    {ElementKind::Float8e5m2, true,
     [](std::uint32_t w) { return static_cast<std::uint16_t>(npu_alu::f8_e5::from_f32(as_f32(w))); }},
}};

// The row of an output type; npu::Error "unsupported output element type {debug}" otherwise.
const CastRow& cast_row(const nc::ElementType& output) {
  for (const auto& row : kCasts) {
    if (row.output == output.kind()) return row;
  }
  throw npu::Error("unsupported output element type " + npu_utils::debug_string(output));
}

[[noreturn]] void fail_compaction(std::string text) { npu::fail("cast compaction: " + std::move(text)); }

// The most elements one evaluation makes: a hostile record gets an error, not a huge allocation.
constexpr std::uint64_t kMaxOutput = std::uint64_t{1} << 30;

}  // namespace

// The input type is derived from the output type and not stored: float outputs read Float32 words,
// integer outputs read Int32 words. An unsupported output type throws from cast_row.
nc::ElementType CommitSlicer::input_element_type() const {
  return cast_row(output_element_type).float_input ? nc::ElementType::float32() : nc::ElementType::new_int32(1.0);
}

// Tells how many output elements fit in the 32 bits of one input word: 4 for Int8, 8 for Int4, 2
// for Bfloat16. It scans the table itself because it reports an unsupported type as npu::Panic,
// where cast_row throws npu::Error.
std::uint64_t CommitSlicer::compaction_ratio() const {
  const nc::ElementType& out = output_element_type;
  bool supported = false;
  for (const auto& row : kCasts) supported = supported || row.output == out.kind();
  if (!supported) throw npu::Panic("unsupported output element type " + npu_utils::debug_string(out));
  return 32 / out.bit_width();
}

nc::BufferShape CommitSlicer::output_shape() const {
  // Called only for its throw. Without it, an unsupported type would panic inside
  // compaction_ratio, and the catch below would report it as an alignment overflow.
  cast_row(output_element_type);
  nc::BufferShape s = input_shape;
  try {
    // Scaling the alignment by the ratio keeps the aligned block the same size in bytes: 8 words
    // aligned become 32 Int8 elements, both 32 bytes.
    s.tail_shape_alignment = panic_checked::mul<std::uint64_t>(s.tail_shape_alignment, compaction_ratio());
  } catch (const npu::Panic&) {
    fail_compaction("the tail alignment overflows");
  }
  // The new axis goes in front of the existing tail axes, so it is the outermost one and counts
  // the input tails gathered into one output tail. A count of 1 leaves the tail axes as they were.
  if (compaction_count > 1) {
    s.tail_shape.inner.insert(s.tail_shape.inner.begin(),
                              nc::AxisTagSize(nc::AxisTag::from_label("cast_compaction"), compaction_count));
  }
  // With no in-slice axis there is nothing to divide, so a count of 0 gets past this point;
  // calculate still refuses it, since its run length is then 0.
  if (!s.in_slice_shape.inner.empty()) {
    if (compaction_count == 0) fail_compaction("compaction_count must not be 0");
    auto& last = s.in_slice_shape.inner.back();
    // Rounds up without an addition that could overflow: size 10 with a count of 4 gives 3, the
    // last group being partly filled.
    last.size = last.size / compaction_count + (last.size % compaction_count != 0 ? 1 : 0);
  }
  return s;
}

// Walks the words slice by slice and cuts each slice into runs of aligned tail volume times
// compaction_count. Each run is cast element by element and then padded with zeros to the output's
// aligned tail. With a run of 8 and a padded length of 16, a slice of 16 words gives two runs and
// 32 output elements.
nc::Tensor CommitSlicer::calculate(const nc::Buffer& input) const {
  const CastRow& row = cast_row(output_element_type);
  const nc::BufferShape out_shape = output_shape();
  if (input.len() % 4 != 0) fail_compaction("an input of " + std::to_string(input.len()) + " bytes is no whole number of words");
  const std::uint64_t slice = input_shape.slice_volume();
  // A slice of 0 would keep both loops over the slices from advancing.
  if (slice == 0) fail_compaction("the input slice volume is 0");
  std::uint64_t run = 0;
  try {
    run = panic_checked::mul<std::uint64_t>(input_shape.aligned_tail_volume(), compaction_count);
  } catch (const npu::Panic&) {
    fail_compaction("the compaction run length overflows");
  }
  // The run length is a divisor in the count below and the step of the inner loop, so it must not
  // be 0.
  if (run == 0) fail_compaction("the compaction run length is 0");
  const std::uint64_t padded = out_shape.aligned_tail_volume();
  // Count the output first, so that a record whose layout cannot hold it allocates nothing.
  const std::uint64_t words = input.len() / 4;
  std::uint64_t runs = 0, longest = 0;
  // Runs restart at each slice, so a short run at a slice's end is not joined with the next slice.
  // For 24 words, a slice of 10 and a run of 4, the slices hold 10, 10 and 4 words and give 3 + 3
  // + 1 = 7 runs.
  for (std::uint64_t start = 0; start < words; start += slice) {
    const std::uint64_t len = std::min(slice, words - start);
    runs += len / run + (len % run != 0 ? 1 : 0);
    longest = std::max(longest, std::min(len, run));
  }
  // The padding step below subtracts the run's length from the padded length in unsigned
  // arithmetic, which would wrap if a run were longer.
  if (longest > padded) {
    fail_compaction("a run of " + std::to_string(longest) + " words exceeds the output tail block of " + std::to_string(padded));
  }
  std::uint64_t total = 0;
  try {
    total = panic_checked::mul<std::uint64_t>(runs, padded);
  } catch (const npu::Panic&) {
    fail_compaction("the output length overflows");
  }
  const std::uint64_t capacity = out_shape.buffer_volume();
  if (total > capacity) {
    fail_compaction("an output of " + std::to_string(total) + " elements exceeds its layout of " + std::to_string(capacity));
  }
  if (total > kMaxOutput) {
    fail_compaction("an output of " + std::to_string(total) + " elements exceeds the evaluation limit of " +
         std::to_string(kMaxOutput));
  }

  // Int4 needs its own case because 4 / 8 would give 0 bytes per element.
  const std::uint32_t out_bytes = output_element_type.kind() == ElementKind::Int4 ? 1 : output_element_type.bit_width() / 8;
  std::vector<std::uint8_t> out(total * out_bytes, 0);
  const std::span<const std::uint8_t> src = input.as_bytes();
  std::uint64_t at = 0;
  // Must split the words exactly as the counting loop did, since the output was sized from that
  // count. Each run moves the output index by the padded length in total, so it ends at the
  // element count.
  for (std::uint64_t start = 0; start < words; start += slice) {
    const std::uint64_t slice_end = std::min(start + slice, words);
    for (std::uint64_t r = start; r < slice_end; r += run) {
      const std::uint64_t run_end = std::min(r + run, slice_end);
      for (std::uint64_t k = r; k < run_end; ++k) {
        std::uint32_t w = 0;
        // Builds the word from its highest byte down, which reads little-endian data on any host:
        // bytes 01 02 00 00 give 0x0201.
        for (int b = 3; b >= 0; --b) w = (w << 8) | src[k * 4 + static_cast<std::uint64_t>(b)];
        const std::uint16_t v = row.cast(w);
        out[at * out_bytes] = static_cast<std::uint8_t>(v);
        if (out_bytes == 2) out[at * out_bytes + 1] = static_cast<std::uint8_t>(v >> 8);
        ++at;
      }
      at += padded - (run_end - r);  // the zero padding is already in place
    }
  }

  // The bytes hold one Int4 element each, so they first form a tensor of the decoded type, which
  // is then consumed to make the packed one.
  if (output_element_type.kind() == ElementKind::Int4) {
    nc::Tensor decoded = nc::Tensor::create(nc::TensorShape(out_shape), output_element_type.to_decoded(),
                                            nc::Buffer::from_slice<std::uint8_t>(out));
    return std::move(decoded).into_packed_int4();
  }
  return nc::Tensor::create(nc::TensorShape(out_shape), output_element_type, nc::Buffer::from_slice<std::uint8_t>(out));
}

// The two derived fields are passed as callables because both throw for an unsupported output
// type; calling them directly here would throw before the helper could handle it.
void CommitSlicer::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("CommitSlicer")
      .field("input_shape", input_shape)
      .field_with("input_element_type", detail::debug_or_error([&] { return input_element_type(); }))
      .field_with("output_shape", detail::debug_or_error([&] { return output_shape(); }))
      .field("output_element_type", output_element_type)
      .field("compaction_count", compaction_count)
      .field("context", context)
      .field("context_id", context_id)
      .finish();
}

}  // namespace npu_ir::tu_ops::vantorin
