// Gather: the first "axis" attribute, made non-negative with the data tensor's rank. The host
// executor picks one non-negative scalar index, as a slice whose sizes it matches to the output's
// from the first axis on: that is the gather only along the last axis (or one followed by axes of
// size 1). Other gathers (an index tensor, a row of a [1, 16, 32] tensor along axis 1, the last
// element by -1) stay with ONNX Runtime, which computes them exactly, rather than fail every run.
#include "converter.h"
#include "npu_utils/text.h"

namespace npu_ir {

std::vector<Operator> convert_gather(const ConvertArgs& a) {
  TensorIndex in = a.input_index(0);
  TensorIndex out = a.output_index(0);
  TensorIndex indices = a.input_index(1);
  const AttributeProto* attr = find_attribute(a.node, "axis");
  const std::vector<std::uint64_t> sizes = a.tensor(in).shape().sizes();
  std::uint64_t axis = normalize_axis(attr ? attr->i : 0, sizes.size());
  const Tensor& index = a.tensor(indices);
  if (index.shape().ndim() != 0) {
    refuse_logged(a.node, "'Gather' of an index tensor [" + npu_utils::join_display(index.shape().sizes(), ", ") +
                              "] cannot be accelerated yet: only a single index can");
  }
  if (axis < sizes.size() &&
      std::any_of(sizes.begin() + std::ptrdiff_t(axis) + 1, sizes.end(), [](std::uint64_t d) { return d != 1; })) {
    refuse_logged(a.node, "'Gather' along axis " + std::to_string(axis) + " of a [" +
                              npu_utils::join_display(sizes, ", ") +
                              "] tensor cannot be accelerated yet: only along the last axis");
  }
  if (index.has_data()) {
    const npu_ir_common::ElementKind k = index.element_type().kind();
    const std::int64_t value = k == npu_ir_common::ElementKind::Int64   ? index.view<std::int64_t>().to_vec().at(0)
                               : k == npu_ir_common::ElementKind::Int32 ? index.view<std::int32_t>().to_vec().at(0)
                                                                        : 0;
    if (value < 0) {
      refuse_logged(a.node, "'Gather' of the negative index " + std::to_string(value) +
                                " cannot be accelerated yet: only an index counted from the start can");
    }
  }
  return a.one(op::Gather{in, indices, out, axis});
}

}  // namespace npu_ir
