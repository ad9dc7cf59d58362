// Register-file rows of a fetch network's output: the element walk of an output projection cut
// into one run per output slice, a window of each run gathered from the input elements.
#pragma once

#include <cstdint>
#include <span>

#include "npu_config/config.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"

namespace npu_ir::tu_ops::detail {

// Moves single elements between buffers of one element type: whole elements, or for Int4 the
// nibbles of its packed buffers (the even index in the low nibble).
class ElementMover {
 public:
  explicit ElementMover(const npu_ir_common::ElementType& type)
      : nibbles_(type.kind() == npu_ir_common::ElementKind::Int4), width_(type.size()) {}
  // The number of whole elements a buffer of these bytes holds.
  std::uint64_t count(std::span<const std::uint8_t> bytes) const {
    return nibbles_ ? bytes.size() * 2 : bytes.size() / width_;
  }
  // Element i of `from` into element j of `to`; both indexes below count() of their buffer.
  void move(std::span<const std::uint8_t> from, std::uint64_t i, std::span<std::uint8_t> to, std::uint64_t j) const {
    if (!nibbles_) {
      for (std::uint64_t b = 0; b < width_; ++b) to[j * width_ + b] = from[i * width_ + b];
      return;
    }
    const std::uint8_t v = (from[i / 2] >> (i % 2 * 4)) & 0x0F;
    std::uint8_t& d = to[j / 2];
    d = static_cast<std::uint8_t>(j % 2 ? (d & 0x0F) | (v << 4) : (d & 0xF0) | v);
  }

 private:
  bool nibbles_;
  std::uint64_t width_;
};

// What a written entry that names no input element does.
enum class PastInput : std::uint8_t { LeaveZero, Fail };

// Row r (one per partition of `projection`, num_slices padded) holds `count` elements: entries
// first .. first + count of run r of the projection's walk over all its axes, each naming the
// input element at that index (Int4 packed two to a byte, as its tensors are); entries beyond the
// input leave zeros, or fail with npu::Error
// under PastInput::Fail. npu::Error for Bool data ("not implemented"), input bytes that are not
// whole elements, a zero slice volume, runs that do not match the partitions or are too short,
// rows beyond the SRAM.
npu_ir_common::Buffer gather_register_rows(const npu_ir_common::ProjectionShape& projection,
                                           const npu_ir_common::ElementType& element_type,
                                           std::span<const std::uint8_t> input, std::uint64_t first,
                                           std::uint64_t count, const npu_config::Config& config,
                                           PastInput past_input = PastInput::LeaveZero);

// The fetch network's whole output: every element of the projection's walk (strides into the
// input, in elements) written densely into the layout of its buffer form, tail padding zero.
// Packed Int4 moves by nibble. npu::Error "not implemented" for Bool data, an output beyond the
// SRAM, or a walk that reads past the input.
npu_ir_common::Buffer gather_fetch_output(const npu_ir_common::ProjectionShape& projection,
                                          const npu_ir_common::ElementType& element_type,
                                          const npu_ir_common::Buffer& input, const npu_config::Config& config);

}  // namespace npu_ir::tu_ops::detail
