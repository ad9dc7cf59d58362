// Small routines between the executor's kernels and the tensor model: typed views and f64
// arrays of tensor lists, fresh output buffers, buffers from element sequences and the
// quantized division's element results.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/ndarray.h"

namespace npu_alu {
struct DivParams;
}

namespace npu_executor_common::array {

// Typed read-only views of the tensors, in order; the first failing view's error is thrown
// (the views made before it are dropped, later tensors are not looked at). The views borrow
// the tensors' buffers. T is one of the thirteen value types of npu_ir_common::ElementTraits.
template <class T>
std::vector<npu_utils::NdView<const T>> collect_views(std::span<const npu_ir_common::Tensor> tensors);

// Tensor::to_f64_array of each tensor, in order; the first failure is thrown.
std::vector<npu_utils::NdArray<double>> collect_f64_arrays(std::span<const npu_ir_common::Tensor> tensors);

// One fresh buffer of each named tensor's byte size (not to be read before it is written), in
// order; an index the map lacks fails with "no tensor exists for {index}", dropping the buffers
// made so far. Nothing else is changed.
std::vector<npu_ir_common::Buffer> allocate_buffers(const npu_ir_common::TensorMap& map,
                                                     std::span<const npu_ir_common::TensorIndex> indices);

// The same over a bare tensor table, as the second-generation command calculation has it: a
// missing index fails with "no element exists for TensorIndex({index})".
std::vector<npu_ir_common::Buffer> allocate_output_buffers(
    const std::unordered_map<npu_ir_common::TensorIndex, npu_ir_common::Tensor>& table,
    std::span<const npu_ir_common::TensorIndex> outputs);

// The elements of a finite sequence, in its order, as a buffer: one allocation (sized up front
// when the sequence knows its length) adopted as the storage without a further copy. Length in
// bytes = count x sizeof(T).
template <class T, class Range>
npu_ir_common::Buffer buffer_from_elements(Range&& elements) {
  std::vector<T> v;
  if constexpr (requires { std::size(elements); }) v.reserve(std::size(elements));
  for (auto&& e : elements) v.push_back(static_cast<T>(e));
  return npu_ir_common::Storage::from_vec(std::move(v));
}

// DivParams::apply of each pair of lhs and rhs in lock step, stopping with the shorter.
std::vector<int8_t> quantized_div_elements(const npu_alu::DivParams& params, std::span<const int8_t> lhs,
                                           std::span<const int8_t> rhs);

}  // namespace npu_executor_common::array
