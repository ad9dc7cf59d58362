// The names the normalize family's units use unqualified.
#pragma once

#include "npu_alu/bf16.h"
#include "npu_executor_common/kernels/nd_instances.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/checked.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::normalize_names {
using bf16 = npu_alu::bf16;
using npu_ir_common::Axis;
using npu_ir_common::AxisSet;
using npu_ir_common::AxisTag;
using npu_ir_common::Buffer;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::LoweredActivationShape;
using npu_ir_common::Tensor;
using npu_ir_common::TensorMap;
using npu_utils::fail_checked;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;
}  // namespace npu_executor_common::normalize_names
