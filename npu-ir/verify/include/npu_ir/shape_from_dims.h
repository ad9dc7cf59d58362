// Labeled shapes from plain size lists, the way operator checks and rewrites read them.
#pragma once

#include <span>

#include "npu_ir_common/shape.h"

namespace npu_ir {

// TensorShape::try_from_dims: at most four sizes labeled from the back as Width, Height,
// Channel, Batch ([r, c] is Height r, Width c; four sizes read as NCHW). Errors: "the length of
// `dims` should be at most 4.".
npu_ir_common::TensorShape try_from_dims(std::span<const uint64_t> dims);

}  // namespace npu_ir
