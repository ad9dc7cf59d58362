// Output tensors as planned (see planned_output.h).
#include "planned_output.h"

#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"

namespace npu_executor_common::calculate::graph {

std::optional<PlannedOutput> PlannedOutput::of(const npu_ir_common::Tensor& tensor) {
  if (tensor.shape().is_dynamic()) return std::nullopt;
  try {
    PlannedOutput planned{tensor.element_type(), tensor.shape(), tensor.byte_size()};
    // The plan's trial stands for each run's: the same tensor takes the same length alike.
    npu_ir_common::Tensor probe = tensor;
    probe.set_buffer_unchecked(npu_ir_common::Buffer::allocate(planned.bytes));
    probe.verify();
    return planned;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool PlannedOutput::takes(const npu_ir_common::Tensor& tensor, std::uint64_t len) const {
  return len == bytes && tensor.element_type() == type && tensor.shape() == shape;
}

}  // namespace npu_executor_common::calculate::graph
