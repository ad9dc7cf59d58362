// Test support of the normalize family: small tensors of given sizes, type and stored elements,
// and the stored elements of a result buffer.
#pragma once

#include <utility>
#include <vector>

#include "layout_test_support.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_alu/bf16.h"
#include "npu_config/config.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::testing {

// An unlabeled tensor of the sizes whose stored elements are `data`.
template <class T>
npu_ir_common::Tensor make(std::vector<uint64_t> s, npu_ir_common::ElementType et, const std::vector<T>& data) {
  return tensor_of(sizes(std::move(s)), std::move(et), data);
}
// An unlabeled tensor of the sizes without data.
npu_ir_common::Tensor empty(std::vector<uint64_t> s, npu_ir_common::ElementType et = {});
// The buffer's bytes read as elements of T.
template <class T>
std::vector<T> values(const npu_ir_common::Buffer& b) {
  return values_of<T>(b);
}

// A 256-entry table of the type holding `bytes`, lowered into the table layout of the process-wide
// configuration (four rows for 4-byte entries).
npu_ir_common::Tensor lowered_table(npu_ir_common::ElementType et, const std::vector<uint8_t>& bytes);

}  // namespace npu_executor_common::testing

// The names the normalize family's tests use unqualified.
namespace npu_executor_common::normalize_test_names {
using namespace npu_ir_common;
using bf16 = npu_alu::bf16;
using npu_utils::NdView;
using npu_utils::testing::error_of;
namespace op = npu_ir::op;
using testing::empty;
using testing::lowered_table;
using testing::make;
using testing::values;
}  // namespace npu_executor_common::normalize_test_names
