// The few operator and tensor operations the graph's index upkeep needs, in one place.
#pragma once

#include <string>
#include <vector>

#include "npu_ir/operator_core.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_ir {

inline std::vector<TensorIndex> op_inputs(const Operator& op) { return op.option.inputs(); }
inline std::vector<TensorIndex> op_outputs(const Operator& op) { return op.option.outputs(); }
inline TensorIndex op_input(const Operator& op, size_t slot) { return op.option.input(slot); }
inline void op_set_input(Operator& op, size_t slot, TensorIndex t) { op.option.set_input(slot, t); }
inline void op_set_clipping(Operator& op, double min, double max) { op.option.set_clipping(min, max); }
inline std::vector<TensorIndex> op_scratchpads(const Operator& op) { return op.option.auxiliary_tensors(); }
inline bool op_is_dequantize(const Operator& op) { return op.option.is_dequantize(); }

inline uint64_t tensor_number(const TensorIndex& t) { return t.value; }
inline std::string tensor_text(const TensorIndex& t) { return t.to_string(); }
inline bool tensor_has_data(const npu_ir_common::Tensor& t) { return t.has_data(); }

// A copy of `source` (shape, name, source, buffer type) with element type `e` and no data.
inline npu_ir_common::Tensor retyped_empty_copy(const npu_ir_common::Tensor& source, npu_ir_common::ElementType e) {
  npu_ir_common::Tensor copy = source;
  copy.set_buffer_unchecked(npu_ir_common::Buffer());
  copy.set_element_type(std::move(e));
  return copy;
}

inline OperatorOption make_requantize(TensorIndex input, TensorIndex output, double min, double max) {
  op::Requantize r;
  r.input = input;
  r.output = output;
  r.clipping = npu_ir_common::Clipping{min, max};
  return r;
}

}  // namespace npu_ir
