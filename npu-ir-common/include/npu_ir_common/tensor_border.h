// Border operations on a tensor's data: padding listed axes with the element type's zero or
// lowest value, and masking the border positions of listed axes with the encoding of zero.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "npu_ir_common/tensor.h"

namespace npu_ir_common {

// One axis of a border operation: `before` and `after` positions at the two ends of the
// dimension at position `axis` (a stored-size position).
struct AxisBorder {
  uint64_t before = 0;
  AxisIndex axis;
  uint64_t after = 0;
  friend bool operator==(const AxisBorder&, const AxisBorder&) = default;
};

// What padding fills with: the encoding of real zero (the zero point for quantized types), or
// the type's lowest value (negative infinity where the type has it, else its minimum).
enum class PadFill : uint8_t { Zero = 0, Lowest = 1 };

// The fill of PadFill::Lowest as the storage bits of one element (Int4 as its unpacked byte).
uint64_t lowest_fill_bits(const ElementType& et);

// Grows the listed dimensions by (before, after) elements of the fill; unlisted dimensions and
// the data inside stay. A later entry for the same position wins. Bool: "not implemented"; a
// position outside the shape and sizes leaving 64 bits are errors. The tensor changes only on
// success.
void pad_tensor(Tensor& t, std::span<const AxisBorder> entries, PadFill fill);

// Keeps the extents and writes the encoding of zero into the masked border positions: along a
// listed dimension with (before, after), position s moves to s + before for s below size - after
// and every position that receives nothing holds the fill (the zero point; 0 for floats). The
// data is read through the aligned view and the tensor gets a new dense buffer. Errors: "all the
// zero-points should be the same", "not implemented" (Bool), the aligned view's errors (packed
// Int4 among them) and those of mask_array. The tensor changes only on success.
void mask_tensor(Tensor& t, std::vector<AxisBorder> entries);

}  // namespace npu_ir_common
