// First-generation fetch sequencer: output shape, reference evaluation and debug text.
#include "npu_ir/tu_ops/ostrel/fetch_sequencer.h"

#include <algorithm>
#include <string>

#include "checked.h"

namespace npu_ir::tu_ops::ostrel {

namespace nc = npu_ir_common;

namespace {


// Bytes per slice of a buffer of `len` bytes cut into `n` slices that must each hold `expected`.
std::uint64_t slice_length(std::uint64_t len, std::uint64_t n, std::uint64_t expected, const char* what) {
  // n must be non-zero; calculate checks num_slices before its first call.
  if (len % n != 0)
    fail(std::string(what) + " length " + std::to_string(len) + " is not a multiple of num_slices " +
           std::to_string(n));
  if (len / n != expected)
    fail(std::string(what) + " slice length " + std::to_string(len / n) + " != slice size " +
           std::to_string(expected));
  return len / n;
}

// The result is below limit, so callers can add it to the start of a slice without leaving that
// slice.
std::uint64_t checked_offset(std::int64_t off, std::uint64_t limit, const char* what) {
  if (off < 0) fail("out of range integral type conversion attempted");
  auto u = static_cast<std::uint64_t>(off);
  if (u >= limit)
    fail(std::string(what) + " offset " + std::to_string(u) + " is outside its slice of " + std::to_string(limit) +
           " bytes");
  return u;
}

}  // namespace

nc::BufferShape FetchSequencer::output_shape(const npu_config::Config& config) const {
  // Padding plays no part in the shape: it only clears bytes inside the output.
  return sequencer.target_shape(config);
}

nc::BufferShape FetchSequencer::output_shape() const { return output_shape(npu_config::global_config()); }

// Copies each slice by stepping a source and a target byte walk together, then clears the padded
// positions in a second pass over the finished output.
nc::Tensor FetchSequencer::calculate(const nc::Buffer& input, const npu_config::Config& config) const {
  const nc::ElementType& et = sequencer.element_type;
  if (sequencer.target_tail_shape_alignment == 0) fail("target_tail_shape_alignment should not be 0");
  nc::BufferShape out_shape = output_shape(config);
  const std::uint64_t n = config.num_slices;
  if (n == 0) fail("num_slices should not be 0");
  const std::uint64_t out_len = out_shape.byte_size(et);
  // The input has to match source_shape exactly, so a buffer that is too long fails just like one
  // that is too short.
  const std::uint64_t s_in =
      slice_length(input.len(), n, et.bytes_for_elements(sequencer.source_shape.slice_volume()), "input");
  const std::uint64_t s_out = slice_length(out_len, n, et.bytes_for_elements(out_shape.slice_volume()), "output");

  // Byte walks: the projection over one source slice and the dense target layout of one slice.
  const std::uint64_t w = et.size();
  // A copy, because expand_elements changes the projection in place and the sequencer's own must
  // stay in elements.
  nc::Projection src = sequencer.projection;
  src.expand_elements(w);
  nc::Projection dst = nc::quorops::in_slice_strided_shape(out_shape);
  dst.expand_elements(w);
  // This equality is what lets the copy loop dereference the target offset without testing it.
  if (src.volume() != dst.volume())
    fail("source walk of " + std::to_string(src.volume()) + " bytes != target walk of " +
           std::to_string(dst.volume()) + " bytes");

  // New buffers are zero-filled, so bytes that no target offset reaches (tail alignment gaps) are 0.
  nc::Buffer out = nc::Buffer::allocate(out_len);
  auto in_bytes = input.as_bytes();
  auto out_bytes = out.as_bytes_mut();
  for (std::uint64_t s = 0; s < n && out_len > 0; ++s) {
    // Both walks restart for each slice, as their offsets are relative to the slice.
    nc::OffsetIter si(src), di(dst);
    while (auto so = si.next()) {
      auto d = di.next();
      std::uint64_t from = checked_offset(*so, s_in, "source");
      std::uint64_t to = checked_offset(*d, s_out, "target");
      out_bytes[s * s_out + to] = in_bytes[s * s_in + from];
    }
  }

  // Has to run after the copy, because it overwrites copied bytes with 0.
  if (padding) {
    const LastAxisPad& pad = std::get<LastAxisPad>(*padding);
    auto axis = sequencer.target_axis(pad.last_axis, config);
    if (!axis) fail("invalid last axis " + pad.last_axis.to_string());
    if (out_len > 0) {
      // h is the number of steps along the padded axis and span the bytes one step covers, as
      // their use in the loop shows.
      const std::uint64_t h = axis->first, span = axis->second;
      const std::uint64_t m = sequencer.projection.axes().back().size;
      // All three are divisors in the loop below.
      if (h == 0 || span == 0 || m == 0) fail("padding needs non-zero axis sizes and span");
      const std::uint64_t word = config.sram_access_width;
      // Without right_padding both limits equal m, and as u stays below m, nothing is cleared on
      // the right.
      const std::uint64_t last_valid = pad.right_padding.value_or(m);
      const std::uint64_t second_valid =
          pad.right_padding ? std::min(*pad.right_padding > word ? *pad.right_padding - word : 0, word) : m;
      for (std::uint64_t i = 0; i < out_len; ++i) {
        // The modulo repeats the pattern over the whole output, across slices. With span 8, h 4
        // and m 8, byte 42 has r = 5 % 4 = 1 and u = 2.
        const std::uint64_t r = (i / span) % h, u = i % m;
        // Left padding touches step 0 only: in that example a left_padding of 3 clears bytes 0 to
        // 2, then 32 to 34. The h >= 2 test keeps h - 2 from wrapping; with h = 1 the single step
        // is both first and last.
        const bool zero = (pad.left_padding && r == 0 && u < *pad.left_padding) ||
                          (h >= 2 && r == h - 2 && u >= second_valid) || (r == h - 1 && u >= last_valid);
        if (zero) out_bytes[i] = 0;
      }
    }
  }
  return nc::Tensor::create(nc::TensorShape(std::move(out_shape)), et, std::move(out));
}

nc::Tensor FetchSequencer::calculate(const nc::Buffer& input) const {
  return calculate(input, npu_config::global_config());
}

void FetchSequencer::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("FetchSequencer")
      .field_with("output_shape", detail::debug_or_error([&] { return output_shape(); }))
      .field("output_element_type", output_element_type())
      .field("sequencer", sequencer)
      .finish();
}

}  // namespace npu_ir::tu_ops::ostrel
