// Masking a tensor's data: the border positions of listed axes take the encoding of zero.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "npu_ir_common/tensor.h"

namespace npu_ir_common {

// One axis of the mask: `before` and `after` positions at the two ends of the
// dimension at position `axis` (a stored-size position).
struct AxisBorder {
  uint64_t before = 0;
  AxisIndex axis;
  uint64_t after = 0;
  friend bool operator==(const AxisBorder&, const AxisBorder&) = default;
};

// Keeps the extents and writes the encoding of zero into the masked border positions: along a
// listed dimension with (before, after), position s moves to s + before for s below size - after
// and every position that receives nothing holds the fill (the zero point; 0 for floats). The
// data is read through the aligned view and the tensor gets a new dense buffer. Errors: "all the
// zero-points should be the same", "not implemented" (Bool), the aligned view's errors (packed
// Int4 among them) and those of mask_array. The tensor changes only on success.
void mask_tensor(Tensor& t, std::vector<AxisBorder> entries);

}  // namespace npu_ir_common
