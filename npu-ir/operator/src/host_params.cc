// Dummy-channel counts for the host softmax kernels and the quantized element-wise records.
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
npu_alu::ScaleZeroPoint per_tensor(const npu_ir_common::ElementType& t) {
  const auto [scale, zero_point] = t.scale_and_zero_point();
  return {scale, zero_point};
}
}  // namespace

npu_alu::AddParams quantized_add_params(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                                        const npu_ir_common::ElementType& output) {
  return npu_alu::quantized_add_params(per_tensor(lhs), per_tensor(rhs), per_tensor(output));
}

npu_alu::SubParams quantized_sub_params(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                                        const npu_ir_common::ElementType& output) {
  return npu_alu::quantized_sub_params(per_tensor(lhs), per_tensor(rhs), per_tensor(output));
}

npu_alu::DivParams quantized_div_params(const npu_ir_common::ElementType& lhs, const npu_ir_common::ElementType& rhs,
                                        const npu_ir_common::ElementType& output) {
  return npu_alu::quantized_div_params(per_tensor(lhs), per_tensor(rhs), per_tensor(output));
}

bool host_computes_transpose_dilation(const npu_ir_common::HeightWidth& dilation) {
  return dilation.height == 1 && dilation.width == 1;
}

bool host_computes_transpose_axes(std::uint64_t spatial) { return spatial == 2; }

}  // namespace npu_ir
