// Lowering parameters for host kernels: dummy-channel counts of lowered activations.
#pragma once

#include <cstdint>

#include "npu_ir_common/shape.h"
#include "npu_utils/ndarray.h"

namespace npu_ir {

// The count map (batch, height partition, row in partition, aligned width) of a lowered
// activation whose original shape is `original`: D = PI * LA - C at positions inside the original
// height, PI * LA beyond it. npu::Error "out of range integral type conversion attempted" when a
// count does not fit 32 bits, and for fewer slots than channels or rows than the height; the
// shapes' axis errors are passed on.
npu_utils::NdArray<int32_t> dummy_channel_counts(const npu_ir_common::LabeledShape& original,
                                                 const npu_ir_common::LoweredActivationShape& lowered);

}  // namespace npu_ir
