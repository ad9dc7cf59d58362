// The matrix-product kernels: products as 1 x 1 convolutions (so quantized ones round like the
// NPU's convolution), batched float contractions, Gemm's scaling and bias steps, and the
// quantized Gemm through f32.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "conv_common.h"
#include "conv_engines.h"
#include "conv_f32.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_executor_common/kernels/elementwise.h"
#include "npu_ir_common/shape_kinds.h"
#include "npu_utils/checked.h"
#include "npu_utils/parallel.h"

namespace npu_executor_common::kernels {

using namespace detail;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::TensorShape;
using npu_utils::fail_checked;

namespace {

// [M, K] -> [M, 1, 1, K], [B, M, K] -> [B, 1, M, K]: ones inserted after the first axis.
LabeledShape padded_to_nhwc(std::vector<u64> sizes) {
  if (sizes.empty()) throw npu::Error("a matrix product operand has no axes");
  while (sizes.size() < 4) sizes.insert(sizes.begin() + 1, 1);
  return LabeledShape::try_from_four_sizes(std::move(sizes));
}

template <class T>
T from_float(float f) {
  if constexpr (std::is_same_v<T, bf16>) return bf16::from_f32(f);
  else return f;
}

std::string sizes_text(const std::vector<u64>& s) { return npu_utils::nd_list_text(s); }

// The zero bias of a product, the same storage on every call where its bytes are all zero: the
// engine's plans are kept by the filter's and the bias's storage, and a bias made afresh per call
// met none of them, so every call made and proved its plan again. (The storage is shared and never
// written.) The sizes first met are kept, within a bound on their bytes.
Tensor zero_bias(const LabeledShape& shape, const ElementType& type) {
  constexpr u64 kKeptBytes = u64{1} << 20;
  static std::mutex mutex;
  static std::vector<Buffer> kept;
  static u64 kept_bytes = 0;
  Tensor bias = Tensor::create(shape, type, Buffer());
  const u64 bytes = type.bytes_for_elements(bias.shape().buffer_volume());
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Buffer& b : kept)
      if (b.len() == bytes) {
        bias.set_buffer(b);
        return bias;
      }
  }
  bias.fill_zeros();
  std::lock_guard<std::mutex> lock(mutex);
  if (kept_bytes + bytes <= kKeptBytes) {
    kept.push_back(bias.buffer());
    kept_bytes += bytes;
  }
  return bias;
}

// Elements of an operand broadcast to [batch..., rows, cols] and laid out as [B, rows, cols].
template <class T>
std::vector<T> broadcast_batches(const NdView<const T>& v, const NdShape& batch) {
  NdShape target = batch;
  target.push_back(v.shape()[v.ndim() - 2]);
  target.push_back(v.shape()[v.ndim() - 1]);
  const auto b = v.broadcast_to(target);
  if (!b) throw npu::Panic("assertion failed: an operand broadcasts to its batch shape");
  return b->to_vec();
}

}  // namespace

template <class T>
Buffer calculate_matmul_as_conv(const Tensor& lhs, const Tensor& rhs, const Tensor& output) {
  Tensor a = lhs;
  a.reshape(padded_to_nhwc(lhs.shape().sizes()));
  const std::vector<u64> rs = rhs.shape().sizes();
  if (rs.size() < 2) throw npu::Error("a matrix product operand needs two axes, got " + sizes_text(rs));
  const u64 k2 = rs[rs.size() - 2], n = rs[rs.size() - 1];
  // [K2, N] as a [Channel, Height, Width, Batch] filter: the kernels take its axes by label, so
  // the filter reads as [N, 1, 1, K2] without moving the data.
  Tensor b = rhs;
  b.reshape(LabeledShape::from_four_sizes_chwn(k2, 1, 1, n));
  const Tensor bias =
      zero_bias(LabeledShape::from_single_dim(n), ElementType::bias_type(lhs.element_type(), rhs.element_type()));
  Tensor out = output;
  out.reshape(padded_to_nhwc(output.shape().sizes()));
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, bf16>)
    return calculate_conv2d_float<T>(a, b, bias, out, Padding{}, 1, 1, 1, 1, 1);
  else
    return calculate_conv2d_quantized<T>(a, b, bias, out, Padding{}, 1, 1, 1, 1, 1);
}

template <class T>
Buffer calculate_matmul_einsum(const Tensor& lhs, const Tensor& rhs) {
  const NdView<const T> l = lhs.aligned_view<T>(), r = rhs.aligned_view<T>();
  if (l.ndim() < 2 || r.ndim() < 2)
    throw npu::Error("a matrix product operand needs two axes, got " + sizes_text(l.ndim() < 2 ? l.shape() : r.shape()));
  const NdShape lb(l.shape().begin(), l.shape().end() - 2), rb(r.shape().begin(), r.shape().end() - 2);
  const std::size_t nb = std::max(lb.size(), rb.size());
  NdShape batch(nb, 1);
  for (std::size_t i = 0; i < nb; ++i) {
    const u64 a = i + lb.size() >= nb ? lb[i + lb.size() - nb] : 1, b = i + rb.size() >= nb ? rb[i + rb.size() - nb] : 1;
    if (a != b && a != 1 && b != 1)
      throw npu::Error("incompatible shapes: " + sizes_text(l.shape()) + ", " + sizes_text(r.shape()));
    batch[i] = a == 1 ? b : a;
  }
  u64 count = 1;
  for (u64 d : batch) count = fail_checked::mul<u64>(count, d);
  const u64 mi = l.shape()[l.ndim() - 2], mj = l.shape()[l.ndim() - 1], mk = r.shape()[r.ndim() - 1];
  if (r.shape()[r.ndim() - 2] != mj)
    throw npu::Error("incompatible shapes: " + sizes_text(l.shape()) + ", " + sizes_text(r.shape()));
  const std::vector<T> a = broadcast_batches(l, batch), b = broadcast_batches(r, batch);
  std::vector<T> out(fail_checked::mul<u64>(fail_checked::mul<u64>(count, mi), mk), T{});
  if (out.empty() || mj == 0) return npu_ir_common::Storage::from_vec(std::move(out));
  // Each product's sums run from zero in j order, a rounded product and a rounded sum per term:
  // f32 through the convolution engine, which splits one product over the pool itself.
  const u64 macs = npu_utils::saturating_mul(npu_utils::saturating_mul(mi, mj), mk);
  const std::size_t grain = npu_utils::parallel::grain_for(kMinTaskMacs, macs);
  npu_utils::parallel::parallel_for(count, grain, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t t = b0; t < b1; ++t) {
      const T* x = a.data() + t * mi * mj;
      const T* y = b.data() + t * mj * mk;
      T* z = out.data() + t * mi * mk;
      if constexpr (std::is_same_v<T, float>) {
        matmul_f32(mi, mk, mj, x, y, z);
      } else {
        for (u64 i = 0; i < mi; ++i)
          for (u64 k = 0; k < mk; ++k) {
            T s{};
            for (u64 j = 0; j < mj; ++j) s = s + x[i * mj + j] * y[j * mk + k];
            z[i * mk + k] = s;
          }
      }
    }
  });
  return npu_ir_common::Storage::from_vec(std::move(out));
}

template <class T>
Buffer calculate_gemm_float(bool as_conv, const Tensor& lhs, const Tensor& rhs, const Tensor& bias, const Tensor& output,
                            bool trans_a, float alpha, float beta, bool trans_b) {
  Tensor a = lhs, b = rhs, c = bias, y = output;
  if (trans_a) a.permute({1, 0});
  if (trans_b) b.permute({1, 0});
  y.set_buffer(as_conv ? calculate_matmul_as_conv<T>(a, b, y) : calculate_matmul_einsum<T>(a, b));
  const T alpha_t = from_float<T>(alpha), beta_t = from_float<T>(beta);
  const NdView<const T> one_alpha(&alpha_t, {1}), one_beta(&beta_t, {1});
  NdArray<T> scaled = broadcast_binary_array<T>(BinaryOp::Mul, y.aligned_view<T>(), one_alpha);
  NdArray<T> scaled_bias = broadcast_binary_array<T>(BinaryOp::Mul, c.aligned_view<T>(), one_beta);
  NdArray<T> sum = broadcast_binary_array<T>(BinaryOp::Add, scaled.view(), scaled_bias.view());
  return npu_ir_common::Storage::from_vec(npu_utils::array_into_vec(std::move(sum)));
}

Buffer calculate_gemm_quantized(bool as_conv, const Tensor& lhs, const Tensor& rhs, const Tensor& bias,
                                const Tensor& output, bool trans_a, float alpha, float beta, bool trans_b) {
  auto as_f32 = [](const Tensor& t) {
    const NdArray<double> v = t.to_f64_array();
    std::vector<float> f;
    f.reserve(v.size());
    v.view().for_each([&](const double& d) { f.push_back(static_cast<float>(d)); });
    return Tensor::create(t.shape(), ElementType::float32(), npu_ir_common::Storage::from_vec(std::move(f)));
  };
  const Tensor a = as_f32(lhs), b = as_f32(rhs), c = as_f32(bias);
  Tensor y = Tensor::create(output.shape(), ElementType::float32(), Buffer());
  y.set_buffer(calculate_gemm_float<float>(as_conv, a, b, c, y, trans_a, alpha, beta, trans_b));
  return calculate_requantize(y, output, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity());
}

#define NPU_MATMUL_FLOAT(T)                                                                                       \
  template Buffer calculate_matmul_einsum<T>(const Tensor&, const Tensor&);                                       \
  template Buffer calculate_gemm_float<T>(bool, const Tensor&, const Tensor&, const Tensor&, const Tensor&, bool, \
                                          float, float, bool);
NPU_MATMUL_FLOAT(float)
NPU_MATMUL_FLOAT(npu_alu::bf16)
#undef NPU_MATMUL_FLOAT
template Buffer calculate_matmul_as_conv<float>(const Tensor&, const Tensor&, const Tensor&);
template Buffer calculate_matmul_as_conv<npu_alu::bf16>(const Tensor&, const Tensor&, const Tensor&);
template Buffer calculate_matmul_as_conv<std::uint8_t>(const Tensor&, const Tensor&, const Tensor&);
template Buffer calculate_matmul_as_conv<std::int8_t>(const Tensor&, const Tensor&, const Tensor&);

}  // namespace npu_executor_common::kernels
