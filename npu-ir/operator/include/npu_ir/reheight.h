// Reheight and repartition views: a tensor shape as the lowered activation that partition-moving
// operators (Reheight, Parallelogram*, Repartition, TensorDmaRepartition) work on.
#pragma once

#include <cstdint>

#include "npu_ir_common/shape.h"

namespace npu_ir {

using npu_ir_common::LoweredActivationShape;
using npu_ir_common::ProjectionShape;
using npu_ir_common::TensorShape;

// A lowered activation with its group partitions merged, or a projection rebuilt by its height
// label; npu::Error "unsupported shape" for other kinds.
LoweredActivationShape reheight_shape(const TensorShape& shape, uint64_t element_size);
// A lowered activation unchanged, or a projection rebuilt from its last two partitioning axes;
// npu::Error "unsupported shape" for other kinds.
LoweredActivationShape repartition_shape(const TensorShape& shape, uint64_t element_size);

// The projection cases, with an explicit mac_width (the global configuration's by default).
LoweredActivationShape reheight_projection(const ProjectionShape& shape, uint64_t element_size);
LoweredActivationShape repartition_projection(const ProjectionShape& shape, uint64_t element_size);
LoweredActivationShape reheight_projection_with(const ProjectionShape& shape, uint64_t element_size,
                                                uint64_t mac_width);
LoweredActivationShape repartition_projection_with(const ProjectionShape& shape, uint64_t element_size,
                                                   uint64_t mac_width);

}  // namespace npu_ir
