// Test support of the normalize family: small tensors of given sizes, type and stored elements,
// and the stored elements of a result buffer.
#pragma once

#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_alu/bf16.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::testing {

// An unlabeled tensor of the sizes whose stored elements are `data`.
template <class T>
npu_ir_common::Tensor make(std::vector<uint64_t> sizes, npu_ir_common::ElementType et, const std::vector<T>& data) {
  return npu_ir_common::Tensor::create(npu_ir_common::TensorShape::unlabeled_from_sizes(sizes), std::move(et),
                                       npu_ir_common::Buffer::from_slice<T>(std::span<const T>(data)));
}
// An unlabeled tensor of the sizes without data.
inline npu_ir_common::Tensor empty(std::vector<uint64_t> sizes, npu_ir_common::ElementType et = {}) {
  return npu_ir_common::Tensor::create(npu_ir_common::TensorShape::unlabeled_from_sizes(sizes), std::move(et),
                                       npu_ir_common::Buffer());
}
// The buffer's bytes read as elements of T.
template <class T>
std::vector<T> values(const npu_ir_common::Buffer& b) {
  std::vector<T> out(b.len() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), b.as_bytes().data(), out.size() * sizeof(T));
  return out;
}

}  // namespace npu_executor_common::testing

// The names the normalize family's tests use unqualified.
namespace npu_executor_common::normalize_test_names {
using namespace npu_ir_common;
using bf16 = npu_alu::bf16;
using npu_utils::NdView;
using npu_utils::testing::error_of;
namespace op = npu_ir::op;
using testing::empty;
using testing::make;
using testing::values;
}  // namespace npu_executor_common::normalize_test_names
