// Test support for the tensor-unit commands: operands laid out as the small records of
// npu_ir/tu_units/testing.h read them (64 slices of 32 Int8 elements), byte patterns, and the
// buffer bytes of a computed tensor.
#pragma once

#include <cstdint>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir/tu_units/testing.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_executor_common::testing {

namespace tu_testing = npu_ir::tu_ops::testing;

// n bytes counting up from `seed` (mod 251, so no two neighbours in a slice repeat).
inline std::vector<uint8_t> pattern(uint64_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i + seed) % 251);
  return v;
}

inline std::vector<uint8_t> bytes_of(const npu_ir_common::Buffer& b) {
  auto s = b.as_bytes();
  return {s.begin(), s.end()};
}

// A tensor laid out as `shape` of `type` holding `data` (empty data: no data).
inline npu_ir_common::Tensor operand(const npu_ir_common::BufferShape& shape, const npu_ir_common::ElementType& type,
                                     const std::vector<uint8_t>& data) {
  return npu_ir_common::Tensor::create(
      npu_ir_common::TensorShape(shape), type,
      data.empty() ? npu_ir_common::Buffer() : npu_ir_common::Buffer::from_slice<uint8_t>(data));
}

// The slices the records read: 64 slices of 32 Int8 elements (2048 bytes).
inline npu_ir_common::Tensor slices(const std::vector<uint8_t>& data) {
  return operand(tu_testing::slice_shape(), tu_testing::int8(), data);
}
inline constexpr uint64_t kSliceBytes = 64 * 32;

// True when the process-wide configuration is a Vantorin one (the suites for the second
// generation run in their own process under NPU_GLOBAL_CONFIG_PATH=vantorin).
inline bool on_vantorin() {
  return npu_config::is_vantorin(npu_config::global_config().architecture_kind());
}

}  // namespace npu_executor_common::testing
