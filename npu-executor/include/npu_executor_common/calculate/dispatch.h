// The dispatcher over every operator kind.
#pragma once

#include <optional>
#include <string>

#include "npu_ir/operator_core.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_executor_common::calculate {

// The bytes of the operator's first output, computed by the arm of its kind from the tensors in
// `map` (read only). Errors of the arm are returned unchanged.
npu_ir_common::Buffer calculate_output_buffer(const npu_ir::OperatorOption& option,
                                              const npu_ir_common::TensorMap& map);

// Why the host cannot compute the operator whatever its inputs hold (its kernel refuses the
// operator's attributes, with the text that kernel fails with), or none when nothing in the
// operator itself stands in the way. For a check of a placed graph before any run: the NPU may
// compute what the host model refuses, and nothing then checks it on the host.
std::optional<std::string> host_refusal(const npu_ir::OperatorOption& option);

}  // namespace npu_executor_common::calculate
