// The per-entry steps of the sub-model and dense-projection kernels.
#include "npu_executor_common/kernels/operand_steps.h"

#include <string>

#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"

namespace npu_executor_common::kernels {

using npu_utils::fail_checked;

using npu_utils::nd_list_text;

npu_ir_common::TensorShape determined_shape_of(const npu_ir_common::TensorShape& computed) {
  return npu_ir_common::TensorShape(npu_ir_common::DynamicShape{npu_ir_common::DynamicShape::Determined{computed.stored_sizes()}});
}

// Fills two parallel lists, entry i of each belonging to inputs[i]. The tensors are held as
// pointers to the map's own entries, so the map must outlive the result and keep those entries in
// place.
SubModelInputs gather_sub_model_inputs(const npu_ir_common::TensorMap& map, std::span<const npu_ir_common::TensorIndex> inputs) {
  SubModelInputs out;
  for (const auto& index : inputs) {
    const npu_ir_common::Tensor& t = map.try_get(index);
    out.tensors.push_back(&t);
    out.buffers.push_back(t.buffer());
  }
  return out;
}

void check_sub_model_output(const npu_ir_common::Tensor& declared, const npu_ir_common::Buffer& buffer,
                            const npu_ir_common::TensorShape& computed) {
  // A dynamic declaration accepts any result. Otherwise the byte length decides, not the dims,
  // which serve only for the message: a [2, 3] result for a declared [3, 2] of the same element
  // type passes.
  if (declared.shape().is_dynamic() || buffer.len() == declared.byte_size()) return;
  throw npu::Error("ONNX Runtime gave tensor '" + declared.name() + "' the shape " + nd_list_text(computed.sizes()) +
                   ", other dims than the " + nd_list_text(declared.shape().sizes()) +
                   " the model declares (some of its kernels do so over empty tensors): check what the nodes before "
                   "it compute there, or declare the tensor with the dims ONNX Runtime gives (or open ones)");
}

std::vector<SubModelOutput> collect_sub_model_outputs(const npu_ir_common::TensorMap& map,
                                                      std::span<const npu_ir_common::TensorIndex> outputs,
                                                      std::vector<npu_ir_common::Buffer> buffers,
                                                      std::span<const npu_ir_common::TensorShape> shapes) {
  std::vector<SubModelOutput> out;
  // The shortest of the three lists sets the number of outputs.
  const std::size_t n = std::min({outputs.size(), buffers.size(), shapes.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const npu_ir_common::Tensor& declared = map.try_get(outputs[i]);
    // The check reads the buffer's length, so it has to come before the buffer is moved into the
    // result.
    check_sub_model_output(declared, buffers[i], shapes[i]);
    std::optional<npu_ir_common::TensorShape> shape;
    // Only a dynamic output carries a computed shape; for the others it stays empty, and the
    // declared shape holds.
    if (declared.shape().is_dynamic()) shape = determined_shape_of(shapes[i]);
    out.push_back({outputs[i], std::move(buffers[i]), std::move(shape)});
  }
  return out;
}

// Splits each coordinate into digits by its axis's place values and adds each digit times its
// stride. With place values {4, 1} and strides {10, 3}, position 6 has digits 1 and 2, so it adds
// 1 x 10 + 2 x 3 = 16. No axes at all give offset 0.
std::uint64_t dense_projection_offset(std::span<const DenseAxisDescriptor> descriptors,
                                      std::span<const std::uint64_t> position) {
  if (descriptors.size() != position.size())
    throw npu::Error("the position has " + std::to_string(position.size()) + " coordinates for " +
                     std::to_string(descriptors.size()) + " axes");
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < descriptors.size(); ++k) {
    const DenseAxisDescriptor& axis = descriptors[k];
    if (axis.place_values.size() != axis.strides.size())
      throw npu::Error("a dense projection axis needs one stride per place value");
    std::uint64_t d = position[k];
    for (std::size_t j = 0; j < axis.place_values.size(); ++j) {
      const std::uint64_t b = axis.place_values[j];
      // Checked before the division and remainder below, which are undefined for 0.
      if (b == 0) throw npu::Error("a dense projection axis has a place value of 0");
      // Both steps are checked, so an offset past 64 bits fails instead of wrapping to a wrong
      // element.
      offset = fail_checked::add<std::uint64_t>(offset, fail_checked::mul<std::uint64_t>(axis.strides[j], d / b));
      // The remainder goes on to the next place value, so the place values must run from largest
      // to smallest for the digits to come out right.
      d %= b;
    }
  }
  return offset;
}

}  // namespace npu_executor_common::kernels
