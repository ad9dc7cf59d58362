// MatMul, Gemm and FullyConnected through their arms: the choice of path, products against plain
// loops, Gemm's scaling and bias rules and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "conv_fixtures.h"
#include "kernel_testing.h"
#include "npu_alu/fixed_point.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/parallel.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::kernels {
namespace {

using namespace npu_executor_common::testing;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorMap;
using npu_utils::testing::error_of;

Buffer matmul(const Tensor& a, const Tensor& b, const Tensor& out) {
  npu_ir::op::MatMul op;
  op.lhs = TensorIndex(0);
  op.rhs = TensorIndex(1);
  op.output = TensorIndex(2);
  return calculate::calculate_arm(op, TensorMap::from_tensors({a, b, out}));
}

Buffer gemm(const Tensor& a, const Tensor& b, const Tensor& c, const Tensor& out, float alpha, float beta, bool ta = false,
            bool tb = false) {
  npu_ir::op::Gemm op;
  op.lhs = TensorIndex(0);
  op.rhs = TensorIndex(1);
  op.bias = TensorIndex(2);
  op.output = TensorIndex(3);
  op.alpha = alpha;
  op.beta = beta;
  op.trans_a = ta;
  op.trans_b = tb;
  return calculate::calculate_arm(op, TensorMap::from_tensors({a, b, c, out}));
}

// out[b, i, k] = Σ_j a[b, i, j] · w[b, j, k] for batch-aligned operands, as the convolution sums
// it: from +0 (the zero bias) in j order, a rounded product and a rounded sum per term. Both ways
// of the product sum so.
std::vector<float> plain_product(const std::vector<float>& a, const std::vector<float>& w, uint64_t batch, uint64_t m,
                                 uint64_t k, uint64_t n, bool rhs_shared) {
  std::vector<float> out;
  for (uint64_t b = 0; b < batch; ++b)
    for (uint64_t i = 0; i < m; ++i)
      for (uint64_t c = 0; c < n; ++c) {
        float s = 0.0f;
        for (uint64_t j = 0; j < k; ++j) {
          const float product = a[(b * m + i) * k + j] * w[((rhs_shared ? 0 : b) * k + j) * n + c];
          s = s + product;
        }
        out.push_back(s);
      }
  return out;
}

TEST(MatMul, BothPathsMatchPlainProductsAtAwkwardSizes) {
  std::mt19937 rng(1);
  // First sizes that are powers of two go the convolution way, the others the contraction way.
  for (uint64_t m : {1, 2, 3, 7, 8, 33, 64, 65})
    for (uint64_t k : {1, 5, 32}) {
      const uint64_t n = 17;
      const auto a = random_floats(m * k, rng), w = random_floats(k * n, rng);
      const Buffer got = matmul(tensor_of(unlabeled({m, k}), {}, a), tensor_of(unlabeled({k, n}), {}, w),
                                Tensor::create(unlabeled({m, n}), {}, {}));
      expect_same_bits(plain_product(a, w, 1, m, k, n, true), values_of<float>(got),
                       std::to_string(m) + "x" + std::to_string(k) + "x" + std::to_string(n));
    }
  // [2, 4, 3] x [1, 3, 5]: the convolution way with a batch; [2, 4, 3] x [2, 3, 5] the contraction way.
  const auto a = random_floats(24, rng), w = random_floats(30, rng);
  expect_same_bits(plain_product(a, w, 2, 4, 3, 5, true),
               values_of<float>(matmul(tensor_of(unlabeled({2, 4, 3}), {}, a), tensor_of(unlabeled({1, 3, 5}), {}, std::vector<float>(w.begin(), w.begin() + 15)),
                                       Tensor::create(unlabeled({2, 4, 5}), {}, {}))),
               "batch of 2");
  expect_same_bits(plain_product(a, w, 2, 4, 3, 5, false),
               values_of<float>(matmul(tensor_of(unlabeled({2, 4, 3}), {}, a), tensor_of(unlabeled({2, 3, 5}), {}, w),
                                       Tensor::create(unlabeled({2, 4, 5}), {}, {}))),
               "batch of 2");
}

TEST(MatMul, OneProductSplitsOverRowsAndColumnsOnFourWorkers) {
  // 512 rows (the convolution way) or 300 (the contraction way), 150 columns: many pool pieces of
  // rows and channel blocks on four workers.
  std::mt19937 rng(4);
  for (uint64_t m : {512, 300}) {
    const uint64_t k = 40, n = 150;
    const auto a = random_floats(m * k, rng), w = random_floats(k * n, rng);
    Buffer got;
    npu_utils::parallel::with_workers(4, [&] {
      got = matmul(tensor_of(unlabeled({m, k}), {}, a), tensor_of(unlabeled({k, n}), {}, w),
                   Tensor::create(unlabeled({m, n}), {}, {}));
    });
    expect_same_bits(plain_product(a, w, 1, m, k, n, true), values_of<float>(got), std::to_string(m) + " rows");
  }
}

// ONNX's batched product, each sum from zero in k order, a rounded product and a rounded sum per
// term in T: batch axes aligned at the last one, a size 1 repeats.
template <class T>
std::vector<T> plain_batched(const std::vector<T>& a, std::vector<uint64_t> as, const std::vector<T>& w,
                             std::vector<uint64_t> ws) {
  const uint64_t m = as[as.size() - 2], k = as.back(), n = ws.back();
  const std::size_t nb = std::max(as.size(), ws.size()) - 2;
  as.insert(as.begin(), nb + 2 - as.size(), 1);
  ws.insert(ws.begin(), nb + 2 - ws.size(), 1);
  std::vector<uint64_t> batch(nb);
  uint64_t count = 1;
  for (std::size_t i = 0; i < nb; ++i) count *= batch[i] = std::max(as[i], ws[i]);
  std::vector<T> out;
  for (uint64_t t = 0; t < count; ++t) {
    // The operands' own batch offsets: an axis of size 1 stays at 0.
    uint64_t rest = t, oa = 0, ow = 0, sa = 1, sw = 1;
    for (std::size_t i = nb; i-- > 0;) {
      const uint64_t idx = rest % batch[i];
      rest /= batch[i];
      oa += (as[i] == 1 ? 0 : idx) * sa;
      ow += (ws[i] == 1 ? 0 : idx) * sw;
      sa *= as[i];
      sw *= ws[i];
    }
    for (uint64_t i = 0; i < m; ++i)
      for (uint64_t c = 0; c < n; ++c) {
        T s{};
        for (uint64_t j = 0; j < k; ++j) {
          const T p = a[(oa * m + i) * k + j] * w[(ow * k + j) * n + c];
          s = s + p;
        }
        out.push_back(s);
      }
  }
  return out;
}

TEST(MatMul, BatchAxesBroadcastOnBothWays) {
  std::mt19937 rng(2);
  struct Case {
    std::vector<uint64_t> lhs, rhs, out;
  };
  // lhs first axes 3 or 5 dimensions: the contraction way; [2, 4, 3] x [1, 1, 3, 5]: the convolution way.
  for (const Case& c : std::vector<Case>{{{2, 1, 4, 3}, {5, 3, 6}, {2, 5, 4, 6}},
                                         {{3, 2, 4}, {4, 5}, {3, 2, 5}},
                                         {{3, 2, 4}, {1, 4, 5}, {3, 2, 5}},
                                         {{1, 2, 4}, {3, 4, 5}, {3, 2, 5}},
                                         {{3, 1, 4, 3}, {5, 3, 6}, {3, 5, 4, 6}},
                                         {{2, 1, 1, 1, 2, 4}, {3, 1, 4, 5}, {2, 1, 3, 1, 2, 5}},
                                         {{1, 1, 1, 1, 2, 4}, {4, 5}, {1, 1, 1, 1, 2, 5}},
                                         {{2, 4, 3}, {1, 1, 3, 5}, {1, 2, 4, 5}}}) {
    const auto a = random_floats(npu_utils::nd_volume(c.lhs), rng), w = random_floats(npu_utils::nd_volume(c.rhs), rng);
    const Buffer got = matmul(tensor_of(unlabeled(c.lhs), {}, a), tensor_of(unlabeled(c.rhs), {}, w),
                              Tensor::create(unlabeled(c.out), {}, {}));
    expect_same_bits(plain_batched(a, c.lhs, w, c.rhs), values_of<float>(got), "batched product");
    // Bfloat16 in the same order, every product and sum rounded to bfloat16: the same bits.
    const auto bf = npu_ir_common::ElementType::bfloat16();
    const auto ab = to_bf16(a), wb = to_bf16(w);
    const auto want_bf = plain_batched(ab, c.lhs, wb, c.rhs);
    const auto got_bf = values_of<npu_alu::bf16>(
        matmul(tensor_of(unlabeled(c.lhs), bf, ab), tensor_of(unlabeled(c.rhs), bf, wb), Tensor::create(unlabeled(c.out), bf, {})));
    ASSERT_EQ(got_bf.size(), want_bf.size());
    for (std::size_t i = 0; i < got_bf.size(); ++i)
      ASSERT_EQ(got_bf[i].bits, want_bf[i].bits) << "bf16 at " << i << ": reference " << want_bf[i].to_f32() << ", result "
                                                 << got_bf[i].to_f32();
  }
}

TEST(MatMul, ContractionRefusesWhatItCannot) {
  std::mt19937 rng(2);
  // Batch axes that do not broadcast show both operands' whole shapes, as the verification and
  // the output-shape rule do, not the batch sizes alone ("[2], [3]").
  EXPECT_EQ(error_of([&] {
              matmul(tensor_of(unlabeled({2, 4, 8}), {}, random_floats(64, rng)),
                     tensor_of(unlabeled({3, 8, 5}), {}, random_floats(120, rng)), Tensor::create(unlabeled({2, 4, 5}), {}, {}));
            }),
            "incompatible shapes: [2, 4, 8], [3, 8, 5]");
  EXPECT_EQ(error_of([&] {
              matmul(tensor_of(unlabeled({3, 4, 3}), {}, random_floats(36, rng)),
                     tensor_of(unlabeled({3, 4, 3, 5}), {}, random_floats(180, rng)), Tensor::create(unlabeled({3, 4, 4, 5}), {}, {}));
            }),
            "incompatible shapes: [3, 4, 3], [3, 4, 3, 5]");
  // An empty lhs first axis goes the contraction way; quantized tensors are not computed there.
  const Tensor q = tensor_of(unlabeled({3, 4}), i8(0, 1.0), std::vector<int8_t>(12, 1));
  const Tensor qr = tensor_of(unlabeled({4, 5}), i8(0, 1.0), std::vector<int8_t>(20, 1));
  EXPECT_EQ(error_of([&] { matmul(q, qr, Tensor::create(unlabeled({3, 5}), i8(0, 1.0), {})); }),
            "not yet implemented: TODO: implement calculation of non conv convertible MatMul");
  const Tensor empty = tensor_of(unlabeled({0, 4}), {}, std::vector<float>{});
  EXPECT_TRUE(values_of<float>(matmul(empty, tensor_of(unlabeled({4, 2}), {}, random_floats(8, rng)),
                                      Tensor::create(unlabeled({0, 2}), {}, {})))
                  .empty());
  const std::string mixed = error_of([&] {
    matmul(tensor_of(unlabeled({4, 4}), {}, random_floats(16, rng)), qr, Tensor::create(unlabeled({4, 5}), {}, {}));
  });
  EXPECT_EQ(mixed.rfind("incompatible element types: (Float32, Int8 {", 0), 0u) << mixed;
}

TEST(MatMul, Bfloat16RoundsEveryStepOnBothPaths) {
  std::mt19937 rng(12);
  for (uint64_t m : {3, 4}) {  // contraction, convolution
    const uint64_t k = 6, n = 5;
    const auto a = to_bf16(random_floats(m * k, rng)), w = to_bf16(random_floats(k * n, rng));
    std::vector<npu_alu::bf16> want;
    for (uint64_t i = 0; i < m; ++i)
      for (uint64_t c = 0; c < n; ++c) {
        npu_alu::bf16 s{};
        for (uint64_t j = 0; j < k; ++j) s = s + a[i * k + j] * w[j * n + c];
        want.push_back(s);
      }
    const auto bf = npu_ir_common::ElementType::bfloat16();
    const auto got = values_of<npu_alu::bf16>(
        matmul(tensor_of(unlabeled({m, k}), bf, a), tensor_of(unlabeled({k, n}), bf, w), Tensor::create(unlabeled({m, n}), bf, {})));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bits, want[i].bits) << "m " << m << " at " << i;
  }
}

TEST(MatMul, QuantizedConvolutionWayRoundsLikeTheNpu) {
  // [4, 3] x [3, 5] in Int8: Σ (a - za)(w - zw) requantized from s_a · s_w to the output.
  std::mt19937 rng(3);
  const auto a = random_values<int8_t>(12, rng, -128, 127), w = random_values<int8_t>(15, rng, -128, 127);
  const double sa = 0.02, sw = 0.01, so = 0.1;
  const int32_t za = 4, zo = -3;
  const auto [mult, shift] = npu_alu::quantize_multiplier(sa * sw / so);
  std::vector<int8_t> want;
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 5; ++c) {
      int32_t acc = 0;
      for (int j = 0; j < 3; ++j) acc += (a[i * 3 + j] - za) * w[j * 5 + c];
      want.push_back(int8_t(std::clamp(npu_alu::multiply_by_quantized_multiplier(acc, mult, shift) + zo, -128, 127)));
    }
  const Buffer got = matmul(tensor_of(unlabeled({4, 3}), i8(za, sa), a), tensor_of(unlabeled({3, 5}), i8(0, sw), w),
                            Tensor::create(unlabeled({4, 5}), i8(zo, so), {}));
  EXPECT_EQ(values_of<int8_t>(got), want);
}

// An 8-bit MatMul by a constant finds the engine plan of its filter again on every later call (its
// zero bias is the same storage each time; made afresh, it made and proved the plan on every call):
// over many rows (the engine's tiles) and over a few (the kept plan's rows), the same codes each call.
TEST(MatMul, QuantizedProductsKeepTheirEnginePlan) {
  std::mt19937 rng(11);
  for (const auto [m, k, n] : {std::array<uint64_t, 3>{128, 64, 48}, std::array<uint64_t, 3>{8, 16, 16}}) {
    const Tensor a = tensor_of(unlabeled({m, k}), i8(-3, 0.05), random_values<int8_t>(m * k, rng, -128, 127));
    const Tensor w = tensor_of(unlabeled({k, n}), i8(0, 0.01), random_values<int8_t>(k * n, rng, -127, 127));
    const Tensor out = Tensor::create(unlabeled({m, n}), i8(5, 0.5), {});
    const uint64_t before = conv_plans_made().engine;
    const std::vector<int8_t> first = values_of<int8_t>(matmul(a, w, out));
    for (int call = 0; call < 3; ++call) EXPECT_EQ(values_of<int8_t>(matmul(a, w, out)), first) << m;
    EXPECT_EQ(conv_plans_made().engine - before, 1u) << m << " rows";
  }
}

TEST(Gemm, ScalingBiasTranspositionAndBothBases) {
  std::mt19937 rng(4);
  for (uint64_t m : {6, 8}) {  // 6 rows: the contraction basis; 8: the convolution basis
    const uint64_t k = 3, n = 5;
    const auto a = random_floats(k * m, rng), w = random_floats(n * k, rng), c = random_floats(n, rng);
    // trans_a and trans_b: A is stored [k, m], B [n, k].
    std::vector<float> at(m * k), wt(k * n);
    for (uint64_t i = 0; i < m; ++i)
      for (uint64_t j = 0; j < k; ++j) at[i * k + j] = a[j * m + i];
    for (uint64_t j = 0; j < k; ++j)
      for (uint64_t q = 0; q < n; ++q) wt[j * n + q] = w[q * k + j];
    auto want = plain_product(at, wt, 1, m, k, n, true);
    for (uint64_t i = 0; i < want.size(); ++i) want[i] = want[i] * 0.5f + c[i % n] * 2.0f;
    const Buffer got = gemm(tensor_of(unlabeled({k, m}), {}, a), tensor_of(unlabeled({n, k}), {}, w),
                            tensor_of(unlabeled({n}), {}, c), Tensor::create(unlabeled({m, n}), {}, {}), 0.5f, 2.0f, true, true);
    expect_same_bits(want, values_of<float>(got), std::to_string(m) + " rows");
    // alpha 0, beta 1: the bias, broadcast over the rows.
    const auto bias_only = values_of<float>(gemm(tensor_of(unlabeled({m, k}), {}, a), tensor_of(unlabeled({k, n}), {}, w),
                                                 tensor_of(unlabeled({n}), {}, c), Tensor::create(unlabeled({m, n}), {}, {}),
                                                 0.0f, 1.0f));
    for (uint64_t i = 0; i < bias_only.size(); ++i) ASSERT_EQ(bias_only[i], c[i % n]);
  }
  // beta 0 still multiplies the bias: an infinity there gives NaN.
  const auto nan = values_of<float>(gemm(tensor_of(unlabeled({2, 1}), {}, std::vector<float>{1, 2}),
                                         tensor_of(unlabeled({1, 1}), {}, std::vector<float>{3}),
                                         tensor_of(unlabeled({1}), {}, std::vector<float>{INFINITY}),
                                         Tensor::create(unlabeled({2, 1}), {}, {}), 1.0f, 0.0f));
  EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
  // Int8 operands with an Int32 bias are no Gemm member.
  const Tensor q = tensor_of(unlabeled({2, 2}), i8(0, 1.0), std::vector<int8_t>(4, 1));
  const std::string e = error_of([&] {
    gemm(q, q, tensor_of(unlabeled({2}), i32(1.0), std::vector<int32_t>{0, 0}), Tensor::create(unlabeled({2, 2}), i8(0, 1.0), {}),
         1.0f, 1.0f);
  });
  EXPECT_EQ(e.rfind("incompatible element types: (Int8 {", 0), 0u) << e;
}

TEST(Gemm, QuantizedGoesThroughF32AndRequantizes) {
  // Values chosen exact in every type: (1·2 + 2·3) · 1 + 1 · 1 = 9 at scale 1.
  const Tensor a = tensor_of(unlabeled({1, 2}), u8(0, 1.0), std::vector<uint8_t>{1, 2});
  const Tensor b = tensor_of(unlabeled({2, 1}), u8(0, 1.0), std::vector<uint8_t>{2, 3});
  const Tensor c = tensor_of(unlabeled({1}), u8(0, 1.0), std::vector<uint8_t>{1});
  EXPECT_EQ(values_of<uint8_t>(gemm(a, b, c, Tensor::create(unlabeled({1, 1}), u8(1, 0.5), {}), 1.0f, 1.0f)),
            std::vector<uint8_t>{19});
}

TEST(FullyConnected, FlattensTheInputAndRefusesBfloat16) {
  std::mt19937 rng(5);
  // input [2, 3, 4]: M = 6, K = 4; filter [5, 4]; out[m, n] = Σ_k x[m, k] · w[n, k] + b[n].
  const auto x = random_floats(24, rng), w = random_floats(20, rng), b = random_floats(5, rng);
  std::vector<float> want;
  for (int m = 0; m < 6; ++m)
    for (int n = 0; n < 5; ++n) {
      // The convolution's order: the bias, then a rounded product and a rounded sum per term.
      float s = b[n];
      for (int k = 0; k < 4; ++k) {
        const float product = w[n * 4 + k] * x[m * 4 + k];
        s = s + product;
      }
      want.push_back(s);
    }
  npu_ir::op::FullyConnected op;
  op.input = TensorIndex(0);
  op.filter = TensorIndex(1);
  op.bias = TensorIndex(2);
  op.output = TensorIndex(3);
  const auto map = TensorMap::from_tensors({tensor_of(unlabeled({2, 3, 4}), {}, x), tensor_of(unlabeled({5, 4}), {}, w),
                                            tensor_of(unlabeled({5}), {}, b), Tensor::create(unlabeled({6, 5}), {}, {})});
  expect_same_bits(want, values_of<float>(calculate::calculate_arm(op, map)), "FullyConnected [2, 3, 4] x [5, 4]");
  const auto bf = npu_ir_common::ElementType::bfloat16();
  const auto bmap = TensorMap::from_tensors({Tensor::create(unlabeled({1, 1}), bf, {}), Tensor::create(unlabeled({1, 1}), bf, {}),
                                             Tensor::create(unlabeled({1}), bf, {}), Tensor::create(unlabeled({1, 1}), bf, {})});
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op, bmap); }), "not implemented: FullyConnected");
}

TEST(MatMul, ResultsDoNotDependOnTheWorkerCount) {
  // One product split over rows and columns, and a batch of three (fewer products than workers):
  // every output is summed in one order whatever the pool's size.
  std::mt19937 rng(6);
  for (const auto& [batch, m, k, n] :
       std::vector<std::array<uint64_t, 4>>{{1, 512, 40, 150}, {1, 300, 40, 150}, {1, 64, 33, 500}, {3, 300, 40, 150}}) {
    const auto a = random_floats(batch * m * k, rng), w = random_floats(batch * k * n, rng);
    std::vector<float> results[2];
    for (std::size_t run = 0; run < 2; ++run)
      npu_utils::parallel::with_workers(run == 0 ? 1 : 4, [&] {
        results[run] = values_of<float>(matmul(tensor_of(unlabeled({batch, m, k}), {}, a),
                                               tensor_of(unlabeled({batch, k, n}), {}, w),
                                               Tensor::create(unlabeled({batch, m, n}), {}, {})));
      });
    EXPECT_EQ(results[0], results[1]) << batch << " x " << m << " x " << k << " x " << n;
  }
}

}  // namespace
}  // namespace npu_executor_common::kernels
