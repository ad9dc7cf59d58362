// The output tensors of planned steps as the plan found them, so that a run installs a result of
// the length a fixed tensor takes without first trying it on a copy of the tensor. Steps aside
// (the caller then tries the result on a copy, as without the plan) for a tensor of an open
// shape, one that changed its type or shape since, and a result of another length.
#pragma once

#include <cstdint>
#include <optional>

#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"

namespace npu_ir_common {
class Tensor;
}

namespace npu_executor_common::calculate::graph {

struct PlannedOutput {
  npu_ir_common::ElementType type;
  npu_ir_common::TensorShape shape;
  std::uint64_t bytes = 0;  // of a result the tensor takes as it is

  // The tensor as planned: none for an open shape, or a tensor refusing a result of its length.
  static std::optional<PlannedOutput> of(const npu_ir_common::Tensor& tensor);
  // Whether `tensor` is still as planned, so that a result of `len` bytes fits it without a trial.
  bool takes(const npu_ir_common::Tensor& tensor, std::uint64_t len) const;
};

}  // namespace npu_executor_common::calculate::graph
