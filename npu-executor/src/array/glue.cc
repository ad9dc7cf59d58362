// The executor's list routines over tensors, one collection pattern for all of them.
#include "npu_executor_common/array/glue.h"

#include "npu_alu/fixed_point.h"
#include "npu_executor_common/kernels/nd_instances.h"
#include "npu_utils/try_get.h"

namespace npu_executor_common::array {

namespace {
// One entry per item, in order; the first failure ends the walk (entries made so far drop
// with the vector when the exception leaves).
template <class Out, class Items, class F>
std::vector<Out> collect(const Items& items, F&& entry) {
  std::vector<Out> out;
  out.reserve(std::size(items));
  for (const auto& item : items) out.push_back(entry(item));
  return out;
}
}  // namespace

template <class T>
std::vector<npu_utils::NdView<const T>> collect_views(std::span<const npu_ir_common::Tensor> tensors) {
  return collect<npu_utils::NdView<const T>>(tensors, [](const npu_ir_common::Tensor& t) { return t.view<T>(); });
}

#define NPU_COLLECT_VIEWS(T) \
  template std::vector<npu_utils::NdView<const T>> collect_views<T>(std::span<const npu_ir_common::Tensor>);
NPU_ELEMENT_VALUE_TYPES(NPU_COLLECT_VIEWS)
#undef NPU_COLLECT_VIEWS

std::vector<npu_utils::NdArray<double>> collect_f64_arrays(std::span<const npu_ir_common::Tensor> tensors) {
  return collect<npu_utils::NdArray<double>>(tensors,
                                             [](const npu_ir_common::Tensor& t) { return t.to_f64_array(); });
}

std::vector<npu_ir_common::Buffer> allocate_buffers(const npu_ir_common::TensorMap& map,
                                                     std::span<const npu_ir_common::TensorIndex> indices) {
  return collect<npu_ir_common::Buffer>(indices, [&](npu_ir_common::TensorIndex i) {
    return npu_ir_common::Buffer::allocate(map.try_get(i).byte_size());
  });
}

std::vector<npu_ir_common::Buffer> allocate_output_buffers(
    const std::unordered_map<npu_ir_common::TensorIndex, npu_ir_common::Tensor>& table,
    std::span<const npu_ir_common::TensorIndex> outputs) {
  return collect<npu_ir_common::Buffer>(outputs, [&](npu_ir_common::TensorIndex i) {
    return npu_ir_common::Buffer::allocate(npu_utils::try_get(table, i).byte_size());
  });
}

std::vector<int8_t> quantized_div_elements(const npu_alu::DivParams& params, std::span<const int8_t> lhs,
                                           std::span<const int8_t> rhs) {
  const size_t n = std::min(lhs.size(), rhs.size());
  std::vector<int8_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(params.apply(lhs[i], rhs[i]));
  return out;
}

}  // namespace npu_executor_common::array
