// Dummy-channel counts for the host softmax kernels.
#include "npu_ir/host_params.h"

#include <limits>
#include <string>

#include "npu_utils/checked.h"
#include "npu_utils/error.h"

namespace npu_ir {

npu_utils::NdArray<int32_t> dummy_channel_counts(const npu_ir_common::LabeledShape& original,
                                                 const npu_ir_common::LoweredActivationShape& lowered) {
  uint64_t h = original.height();
  uint64_t c = original.channel();
  uint64_t n = lowered.batch(), po = lowered.outer_partitions(), pi = lowered.inner_partitions();
  uint64_t hs = lowered.inner_height(), wa = lowered.aligned_width(), la = lowered.last_dim_access_size();
  const uint64_t m = npu_utils::fail_checked::mul<uint64_t>(pi, la);
  npu_utils::fail_checked::narrow<int32_t>(m);
  if (m < c) {
    throw npu::Error("lowered activation has " + std::to_string(m) + " channel slots for " + std::to_string(c) +
                     " channels");
  }
  const auto rows = npu_utils::try_mul<uint64_t>(po, hs);
  if (!rows || *rows < h) {
    throw npu::Error("lowered activation has fewer rows than the original height " + std::to_string(h));
  }
  const int32_t dummy = static_cast<int32_t>(m - c);
  const int32_t all = static_cast<int32_t>(m);
  return npu_utils::NdArray<int32_t>::from_fn({n, po, hs, wa}, [&](const auto& idx) {
    return idx[1] * hs + idx[2] < h ? dummy : all;
  });
}

namespace {
QuantizedOperands ordered(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                          const npu_ir_common::ElementType& output, bool reorder) {
  auto [sl, zl] = lhs.scale_and_zero_point();
  auto [sr, zr] = rhs.scale_and_zero_point();
  auto [so, zo] = output.scale_and_zero_point();
  QuantizedOperands q;
  q.swapped = reorder && sr > sl;
  q.first_zero_point = q.swapped ? zr : zl;
  q.second_zero_point = q.swapped ? zl : zr;
  q.output_zero_point = zo;
  q.first_scale = q.swapped ? sr : sl;
  q.second_scale = q.swapped ? sl : sr;
  q.output_scale = so;
  return q;
}
}  // namespace

QuantizedOperands quantized_add_operands(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                                         const npu_ir_common::ElementType& output) {
  return ordered(lhs, rhs, output, true);
}

QuantizedOperands quantized_sub_operands(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                                         const npu_ir_common::ElementType& output) {
  return ordered(lhs, rhs, output, true);
}

QuantizedOperands quantized_div_operands(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                                         const npu_ir_common::ElementType& output) {
  return ordered(lhs, rhs, output, false);
}

}  // namespace npu_ir
