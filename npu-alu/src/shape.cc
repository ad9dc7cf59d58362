// Window and broadcast size arithmetic.
#include "npu_alu/shape.h"

#include <algorithm>
#include <string>

#include "npu_utils/checked.h"
#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"

namespace npu_alu {

using npu_utils::fail_checked;

std::uint64_t dilated_kernel_size(std::uint64_t kernel, std::uint64_t dilation) {
  if (kernel == 0) throw npu::Error("kernel(0) > 0");
  return fail_checked::add<std::uint64_t>(fail_checked::mul<std::uint64_t>(kernel - 1, dilation), 1);
}

std::pair<std::uint64_t, std::uint64_t> conv_output_size(std::uint64_t input, std::uint64_t kernel,
                                                         std::uint64_t stride, std::uint64_t dilation) {
  const std::uint64_t k = dilated_kernel_size(kernel, dilation);
  if (input < k) throw npu::Error("input(" + std::to_string(input) + ") >= kernel(" + std::to_string(k) + ")");
  return {fail_checked::div<std::uint64_t>(input - k, stride) + 1, (input - k) % stride};
}

std::pair<std::uint64_t, std::uint64_t> conv_input_size_range(std::uint64_t output, std::uint64_t kernel,
                                                              std::uint64_t stride, std::uint64_t dilation) {
  if (stride == 0) throw npu::Error("assertion failed: stride >= 1");
  if (kernel == 0) throw npu::Error("kernel(0) > 0");
  if (output == 0) throw npu::Error("output should be greater than 0");
  const std::uint64_t k = dilated_kernel_size(kernel, dilation);
  const std::uint64_t smallest = fail_checked::add<std::uint64_t>(fail_checked::mul<std::uint64_t>(output - 1, stride), k);
  const std::uint64_t largest =
      fail_checked::add<std::uint64_t>(fail_checked::mul<std::uint64_t>(output, stride), k - 1);
  return {smallest, largest};
}

std::vector<std::uint64_t> conv_output_sizes(std::span<const std::uint64_t> inputs,
                                             std::span<const std::uint64_t> kernels,
                                             std::span<const std::uint64_t> strides,
                                             std::span<const std::uint64_t> dilations) {
  const std::size_t n = std::min({inputs.size(), kernels.size(), strides.size(), dilations.size()});
  std::vector<std::uint64_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(conv_output_size(inputs[i], kernels[i], strides[i], dilations[i]).first);
  return out;
}

std::uint64_t checked_size_mul(std::uint64_t a, std::uint64_t b) { return fail_checked::mul<std::uint64_t>(a, b); }

std::optional<std::vector<std::uint64_t>> broadcast_shapes(std::span<const std::vector<std::uint64_t>> shapes) {
  if (shapes.empty()) return std::nullopt;
  std::size_t n = 0;
  for (const auto& s : shapes) n = std::max(n, s.size());
  std::vector<std::uint64_t> out(n, 1);
  for (std::size_t j = 0; j < n; ++j) {
    std::uint64_t c = 1;
    for (const auto& s : shapes) {
      const std::size_t d = s.size();
      if (j + d < n) continue;
      const std::uint64_t v = s[j + d - n];
      if (v == 1) continue;
      if (c == 1) c = v;
      else if (c != v) return std::nullopt;
    }
    out[j] = c;
  }
  return out;
}

std::vector<std::uint64_t> matmul_output_shape(const std::vector<std::uint64_t>& lhs,
                                               const std::vector<std::uint64_t>& rhs) {
  if (lhs.size() < 2 || rhs.size() < 2)
    throw npu::Error("matmul operands need two axes: " + npu_utils::nd_list_text(lhs) + ", " +
                     npu_utils::nd_list_text(rhs));
  const std::vector<std::uint64_t> batches[] = {{lhs.begin(), lhs.end() - 2}, {rhs.begin(), rhs.end() - 2}};
  std::optional<std::vector<std::uint64_t>> out = broadcast_shapes(batches);
  if (!out)
    throw npu::Error("incompatible shapes: " + npu_utils::nd_list_text(lhs) + ", " + npu_utils::nd_list_text(rhs));
  out->push_back(lhs[lhs.size() - 2]);
  out->push_back(rhs.back());
  return *out;
}

bool is_broadcastable_to(std::span<const std::uint64_t> target, std::span<const std::uint64_t> shape) {
  if (shape.size() > target.size()) return false;
  const std::size_t lead = target.size() - shape.size();
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] != 1 && shape[i] != target[lead + i]) return false;
  return true;
}

}  // namespace npu_alu
