// The host executor's heavy kernels against ONNX Runtime running the same single operator (one
// intra-op thread): f32 Conv 1x64x56x56 with a 3x3x64x64 filter, f32 MatMul 512^3, the Int8 MatMul
// of that size against MatMulInteger and QLinearMatMul (uint8 by int8), and the Int8 Conv of the
// same shape against QLinearConv (ours with the pool at 1 and at 4 workers, beside a plain compute
// loop at 1 and 4 that shows what the cores allow); the block models' Resize shapes
// against its Resize on one worker (--benchmark_filter=Resize); and the strided transposed
// convolutions of the decoder blocks (ungrouped, grouped, depthwise) and a text detector beside
// its float ConvTranspose (--benchmark_filter=ConvTranspose); the block models' small and strided
// convolutions beside its float Conv (--benchmark_filter=SmallConv), and a dilated 3 x 3 beside its
// QLinearConv and float Conv (--benchmark_filter=Dilated).
// Run pinned and interleaved, e.g. (one command)
//   taskset -c 8-11 build/npu-executor/npu_executor_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/conv.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/tensor.h"
#include "npu_onnx/attributes.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/ort.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/parallel.h"

namespace {

using namespace npu_onnx;
using npu_ir_common::ElementType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorMap;
using npu_ir_common::TensorShape;

constexpr std::int64_t kC = 64, kH = 56, kW = 56, kK = 3, kM = 512;
constexpr double kConvOps = 2.0 * kH * kW * kC * kC * kK * kK;
constexpr double kMatMulOps = 2.0 * kM * kM * kM;

template <class T>
std::vector<T> random_values(std::size_t n, int lo, int hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(d(rng));
  return v;
}
std::vector<float> random_floats(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// ---- ONNX Runtime side ----

ValueInfoProto value_info(std::string name, DataType type, std::vector<std::int64_t> dims) {
  TensorShapeProto shape;
  for (auto d : dims) shape.dim.push_back(Dimension{"", d});
  TypeProto t;
  t.value = npu_onnx::Tensor{static_cast<std::int32_t>(type), shape};
  return ValueInfoProto{std::move(name), std::move(t), ""};
}

template <class T>
TensorProto initializer(std::string name, DataType type, std::vector<std::int64_t> dims, const std::vector<T>& values) {
  TensorProto t;
  t.name = std::move(name);
  t.data_type = static_cast<std::int32_t>(type);
  t.dims = std::move(dims);
  t.raw_data.resize(values.size() * sizeof(T));
  std::memcpy(t.raw_data.data(), values.data(), t.raw_data.size());
  return t;
}

// The one node of a benchmark graph, writing "y".
NodeProto node(std::string op_type, std::vector<std::string> inputs, std::vector<AttributeProto> attributes = {}) {
  NodeProto n;
  n.op_type = std::move(op_type);
  n.input = std::move(inputs);
  n.output = {"y"};
  n.attribute = std::move(attributes);
  return n;
}

struct OrtCase {
  ort::Env env;
  std::unique_ptr<ort::Session> session;
  std::vector<ort::NamedTensor> inputs;
};

std::unique_ptr<ort::Session> one_node_session(const ort::Env& env, GraphProto g) {
  ModelProto m;
  m.ir_version = 8;
  m.opset_import.push_back(OperatorSetIdProto{"", 13});
  m.graph = std::move(g);
  const Bytes bytes = m.encode_to_vec();
  ort::SessionSettings settings;
  settings.intra_op_threads = 1;
  settings.inter_op_threads = 1;
  return std::make_unique<ort::Session>(env, std::span<const std::uint8_t>(bytes.data(), bytes.size()), settings);
}

OrtCase& ort_conv() {
  static OrtCase c = [] {
    OrtCase o;
    GraphProto g;
    g.input.push_back(value_info("x", DataType::Float, {1, kC, kH, kW}));
    g.output.push_back(value_info("y", DataType::Float, {1, kC, kH, kW}));
    g.initializer.push_back(initializer("w", DataType::Float, {kC, kC, kK, kK}, random_floats(kC * kC * kK * kK, 2)));
    g.initializer.push_back(initializer("b", DataType::Float, {kC}, random_floats(kC, 3)));
    g.node.push_back(node("Conv", {"x", "w", "b"}, {ints_attribute("pads", {1, 1, 1, 1}), ints_attribute("kernel_shape", {kK, kK})}));
    o.session = one_node_session(o.env, std::move(g));
    const auto x = random_floats(kC * kH * kW, 1);
    o.inputs.push_back(ort::NamedTensor::of<float>("x", {1, kC, kH, kW}, x));
    return o;
  }();
  return c;
}

OrtCase& ort_matmul() {
  static OrtCase c = [] {
    OrtCase o;
    GraphProto g;
    g.input.push_back(value_info("a", DataType::Float, {kM, kM}));
    g.output.push_back(value_info("y", DataType::Float, {kM, kM}));
    g.initializer.push_back(initializer("b", DataType::Float, {kM, kM}, random_floats(kM * kM, 5)));
    g.node.push_back(node("MatMul", {"a", "b"}));
    o.session = one_node_session(o.env, std::move(g));
    const auto a = random_floats(kM * kM, 4);
    o.inputs.push_back(ort::NamedTensor::of<float>("a", {kM, kM}, a));
    return o;
  }();
  return c;
}

// QLinearConv with Int8 or Uint8 activations (ONNX Runtime's fast path is the Uint8 one) and Int8
// weights.
template <class X>
OrtCase make_ort_qconv(DataType xt, X zero_point) {
  OrtCase o;
  GraphProto g;
  g.input.push_back(value_info("x", xt, {1, kC, kH, kW}));
  g.output.push_back(value_info("y", xt, {1, kC, kH, kW}));
  g.initializer.push_back(initializer("xs", DataType::Float, {}, std::vector<float>{0.05f}));
  g.initializer.push_back(initializer("xz", xt, {}, std::vector<X>{zero_point}));
  g.initializer.push_back(
      initializer("w", DataType::Int8, {kC, kC, kK, kK}, random_values<std::int8_t>(kC * kC * kK * kK, -127, 127, 7)));
  g.initializer.push_back(initializer("ws", DataType::Float, {}, std::vector<float>{0.01f}));
  g.initializer.push_back(initializer("wz", DataType::Int8, {}, std::vector<std::int8_t>{0}));
  g.initializer.push_back(initializer("ys", DataType::Float, {}, std::vector<float>{0.2f}));
  g.initializer.push_back(initializer("yz", xt, {}, std::vector<X>{static_cast<X>(zero_point + 8)}));
  g.initializer.push_back(initializer("b", DataType::Int32, {kC}, random_values<std::int32_t>(kC, -1000, 1000, 8)));
  g.node.push_back(node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz", "b"},
                        {ints_attribute("pads", {1, 1, 1, 1}), ints_attribute("kernel_shape", {kK, kK})}));
  o.session = one_node_session(o.env, std::move(g));
  const auto x = random_values<X>(kC * kH * kW, std::numeric_limits<X>::min(), std::numeric_limits<X>::max(), 6);
  o.inputs.push_back(ort::NamedTensor::of<X>("x", {1, kC, kH, kW}, x));
  return o;
}
OrtCase& ort_qconv() {
  static OrtCase c = make_ort_qconv<std::int8_t>(DataType::Int8, -3);
  return c;
}
OrtCase& ort_qconv_u8() {
  static OrtCase c = make_ort_qconv<std::uint8_t>(DataType::Uint8, 120);
  return c;
}

// The 8-bit MatMul of the same size: A's uint8 codes by a constant int8 B, as MatMulInteger (its
// int32 sums) and as QLinearMatMul (requantized to uint8, as ours is to int8).
OrtCase& ort_matmul_integer_u8() {
  static OrtCase c = [] {
    OrtCase o;
    GraphProto g;
    g.input.push_back(value_info("a", DataType::Uint8, {kM, kM}));
    g.output.push_back(value_info("y", DataType::Int32, {kM, kM}));
    g.initializer.push_back(initializer("b", DataType::Int8, {kM, kM}, random_values<std::int8_t>(kM * kM, -127, 127, 5)));
    g.initializer.push_back(initializer("az", DataType::Uint8, {}, std::vector<std::uint8_t>{125}));
    g.initializer.push_back(initializer("bz", DataType::Int8, {}, std::vector<std::int8_t>{0}));
    g.node.push_back(node("MatMulInteger", {"a", "b", "az", "bz"}));
    o.session = one_node_session(o.env, std::move(g));
    o.inputs.push_back(ort::NamedTensor::of<std::uint8_t>("a", {kM, kM}, random_values<std::uint8_t>(kM * kM, 0, 255, 4)));
    return o;
  }();
  return c;
}
OrtCase& ort_qlinear_matmul_u8() {
  static OrtCase c = [] {
    OrtCase o;
    GraphProto g;
    g.input.push_back(value_info("a", DataType::Uint8, {kM, kM}));
    g.output.push_back(value_info("y", DataType::Uint8, {kM, kM}));
    g.initializer.push_back(initializer("as", DataType::Float, {}, std::vector<float>{0.05f}));
    g.initializer.push_back(initializer("az", DataType::Uint8, {}, std::vector<std::uint8_t>{125}));
    g.initializer.push_back(initializer("b", DataType::Int8, {kM, kM}, random_values<std::int8_t>(kM * kM, -127, 127, 5)));
    g.initializer.push_back(initializer("bs", DataType::Float, {}, std::vector<float>{0.01f}));
    g.initializer.push_back(initializer("bz", DataType::Int8, {}, std::vector<std::int8_t>{0}));
    g.initializer.push_back(initializer("ys", DataType::Float, {}, std::vector<float>{4.0f}));
    g.initializer.push_back(initializer("yz", DataType::Uint8, {}, std::vector<std::uint8_t>{133}));
    g.node.push_back(node("QLinearMatMul", {"a", "as", "az", "b", "bs", "bz", "ys", "yz"}));
    o.session = one_node_session(o.env, std::move(g));
    o.inputs.push_back(ort::NamedTensor::of<std::uint8_t>("a", {kM, kM}, random_values<std::uint8_t>(kM * kM, 0, 255, 4)));
    return o;
  }();
  return c;
}

void run_ort(benchmark::State& state, OrtCase& c, double ops) {
  for (auto _ : state) benchmark::DoNotOptimize(c.session->run(c.inputs));
  state.counters["Gop/s"] = benchmark::Counter(ops, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

// ---- ours ----

template <class T>
Tensor tensor_of(TensorShape shape, ElementType type, std::vector<T> values) {
  return Tensor::create(std::move(shape), std::move(type), npu_ir_common::Storage::from_vec(std::move(values)));
}

npu_ir::op::Conv2d conv_op() {
  npu_ir::op::Conv2d op;
  op.input = TensorIndex(0);
  op.filter = TensorIndex(1);
  op.bias = TensorIndex(2);
  op.output = TensorIndex(3);
  op.padding = npu_ir_common::Padding::uniform(1);
  op.stride = op.dilation = npu_ir_common::HeightWidth::ones();
  op.groups = 1;
  return op;
}

const TensorMap& our_conv() {
  static const TensorMap map = TensorMap::from_tensors(
      {tensor_of(TensorShape::from_four_sizes(1, kH, kW, kC), {}, random_floats(kC * kH * kW, 1)),
       tensor_of(TensorShape::from_four_sizes(kC, kK, kK, kC), {}, random_floats(kC * kC * kK * kK, 2)),
       tensor_of(npu_ir_common::LabeledShape::from_single_dim(kC), {}, random_floats(kC, 3)),
       Tensor::create(TensorShape::from_four_sizes(1, kH, kW, kC), {}, {})});
  return map;
}

const TensorMap& our_qconv() {
  static const TensorMap map = TensorMap::from_tensors(
      {tensor_of(TensorShape::from_four_sizes(1, kH, kW, kC), ElementType::new_int8(-3, 0.05),
                 random_values<std::int8_t>(kC * kH * kW, -128, 127, 6)),
       tensor_of(TensorShape::from_four_sizes(kC, kK, kK, kC), ElementType::new_int8(0, 0.01),
                 random_values<std::int8_t>(kC * kC * kK * kK, -127, 127, 7)),
       tensor_of(npu_ir_common::LabeledShape::from_single_dim(kC), ElementType::new_int32(0.0005),
                 random_values<std::int32_t>(kC, -1000, 1000, 8)),
       Tensor::create(TensorShape::from_four_sizes(1, kH, kW, kC), ElementType::new_int8(5, 0.2), {})});
  return map;
}

const TensorMap& our_matmul() {
  static const TensorMap map = TensorMap::from_tensors(
      {tensor_of(TensorShape::unlabeled_from_sizes(std::vector<std::uint64_t>{kM, kM}), {}, random_floats(kM * kM, 4)),
       tensor_of(TensorShape::unlabeled_from_sizes(std::vector<std::uint64_t>{kM, kM}), {}, random_floats(kM * kM, 5)),
       Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<std::uint64_t>{kM, kM}), {}, {})});
  return map;
}

// An 8-bit MatMul of the same size: a 1 x 1 convolution of kM one-position rows on the engine.
const TensorMap& our_qmatmul() {
  static const TensorMap map = TensorMap::from_tensors(
      {tensor_of(TensorShape::unlabeled_from_sizes(std::vector<std::uint64_t>{kM, kM}), ElementType::new_int8(-3, 0.05),
                 random_values<std::int8_t>(kM * kM, -128, 127, 4)),
       tensor_of(TensorShape::unlabeled_from_sizes(std::vector<std::uint64_t>{kM, kM}), ElementType::new_int8(0, 0.01),
                 random_values<std::int8_t>(kM * kM, -127, 127, 5)),
       Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<std::uint64_t>{kM, kM}), ElementType::new_int8(5, 4.0),
                      {})});
  return map;
}

template <class Op>
void run_ours(benchmark::State& state, const Op& op, const TensorMap& map, double ops) {
  npu_utils::parallel::with_workers(static_cast<std::size_t>(state.range(0)), [&] {
    for (auto _ : state) benchmark::DoNotOptimize(npu_executor_common::calculate::calculate_arm(op, map));
  });
  state.counters["Gop/s"] = benchmark::Counter(ops, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

void BM_OrtConvF32(benchmark::State& s) { run_ort(s, ort_conv(), kConvOps); }
void BM_OursConvF32(benchmark::State& s) { run_ours(s, conv_op(), our_conv(), kConvOps); }
void BM_OrtMatMulF32(benchmark::State& s) { run_ort(s, ort_matmul(), kMatMulOps); }
void BM_OursMatMulF32(benchmark::State& s) {
  npu_ir::op::MatMul op;
  op.lhs = TensorIndex(0);
  op.rhs = TensorIndex(1);
  op.output = TensorIndex(2);
  run_ours(s, op, our_matmul(), kMatMulOps);
}
void BM_OursMatMulI8(benchmark::State& s) {
  npu_ir::op::MatMul op;
  op.lhs = TensorIndex(0);
  op.rhs = TensorIndex(1);
  op.output = TensorIndex(2);
  run_ours(s, op, our_qmatmul(), kMatMulOps);
}
void BM_OrtMatMulIntegerU8(benchmark::State& s) { run_ort(s, ort_matmul_integer_u8(), kMatMulOps); }
void BM_OrtQLinearMatMulU8(benchmark::State& s) { run_ort(s, ort_qlinear_matmul_u8(), kMatMulOps); }
void BM_OrtQLinearConvI8(benchmark::State& s) { run_ort(s, ort_qconv(), kConvOps); }
void BM_OursConvI8(benchmark::State& s) { run_ours(s, conv_op(), our_qconv(), kConvOps); }
void BM_OrtQLinearConvU8(benchmark::State& s) { run_ort(s, ort_qconv_u8(), kConvOps); }

// A plain compute loop on the pool: per piece, 24 independent 16-lane multiply-add chains in
// registers (the direct f32 kernel's own pressure on the multiply-add units, without its memory
// traffic), 112 pieces of about 20 us like the f32 Conv's rows and channel blocks. Its scaling from
// 1 to 4 workers is what the cores the run has allow.
#if defined(__x86_64__)
__attribute__((target("avx512f"))) float fma_chains(float seed, int steps) {
  __m512 acc[24];
  const __m512 a = _mm512_set1_ps(0.9999f), b = _mm512_set1_ps(1e-4f);
  for (int j = 0; j < 24; ++j) acc[j] = _mm512_set1_ps(seed + static_cast<float>(j));
  for (int k = 0; k < steps; ++k)
#pragma GCC unroll 24
    for (int j = 0; j < 24; ++j) acc[j] = _mm512_fmadd_ps(acc[j], a, b);
  __m512 s = acc[0];
  for (int j = 1; j < 24; ++j) s = _mm512_add_ps(s, acc[j]);
  float lanes[16];
  _mm512_storeu_ps(lanes, s);
  float total = 0.0f;
  for (float v : lanes) total += v;
  return total;
}

// Without AVX-512: the AVX2 f32 tile's pressure, 12 chains of 8 lanes, a separate multiply and
// add per step (counted as two operations, like a multiply-add).
__attribute__((target("avx2"))) float mul_add_chains(float seed, int steps) {
  __m256 acc[12];
  const __m256 a = _mm256_set1_ps(0.9999f), b = _mm256_set1_ps(1e-4f);
  for (int j = 0; j < 12; ++j) acc[j] = _mm256_set1_ps(seed + static_cast<float>(j));
  for (int k = 0; k < steps; ++k)
#pragma GCC unroll 12
    for (int j = 0; j < 12; ++j) acc[j] = _mm256_add_ps(_mm256_mul_ps(acc[j], a), b);
  __m256 s = acc[0];
  for (int j = 1; j < 12; ++j) s = _mm256_add_ps(s, acc[j]);
  float lanes[8];
  _mm256_storeu_ps(lanes, s);
  float total = 0.0f;
  for (float v : lanes) total += v;
  return total;
}
#endif

void BM_PoolComputeLoop(benchmark::State& state) {
#if defined(__x86_64__)
  const bool wide = npu_utils::cpu_allows(npu_utils::CpuLevel::Avx512);
  if (!wide && !npu_utils::cpu_allows(npu_utils::CpuLevel::Avx2)) {
    state.SkipWithError("no AVX2");
    return;
  }
  constexpr std::size_t kPieces = 112;
  // The AVX2 loop does a quarter of the operations per step: four times the steps.
  const int steps = wide ? 3000 : 12000;
  std::vector<float> sums(kPieces);
  npu_utils::parallel::with_workers(static_cast<std::size_t>(state.range(0)), [&] {
    for (auto _ : state) {
      npu_utils::parallel::parallel_for(kPieces, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
          sums[i] = wide ? fma_chains(static_cast<float>(i), steps) : mul_add_chains(static_cast<float>(i), steps);
      });
      benchmark::DoNotOptimize(sums.data());
      benchmark::ClobberMemory();
    }
  });
  state.counters["Gop/s"] = benchmark::Counter(2.0 * 16 * 24 * 3000 * kPieces, benchmark::Counter::kIsIterationInvariantRate,
                                               benchmark::Counter::kIs1000);
#else
  state.SkipWithError("x86-64 only");
#endif
}

// ---- Resize ----
// The blocks' Resize shapes: linear [1, 8, 16, 16] -> [1, 8, 32, 32] (Uint8 and Int8) and the
// U-Net step's nearest [1, 8, 8, 8] -> [1, 8, 16, 16] (Uint8), scales [1, 1, 2, 2], half-pixel
// coordinates, beside ONNX Runtime's float Resize of the same shape: per iteration one run of
// each, interleaved, with the time per output element and the ratio. `reference` times the
// element walk once every 64 iterations (it is some hundred times slower).
struct ResizeCase {
  npu_ir::ResizeMode mode;
  std::int64_t h;  // input height and width; the output doubles them
  bool signed_codes;
};
constexpr std::int64_t kResizeC = 8;

OrtCase make_ort_resize(const ResizeCase& rc) {
  OrtCase o;
  GraphProto g;
  g.input.push_back(value_info("x", DataType::Float, {1, kResizeC, rc.h, rc.h}));
  g.output.push_back(value_info("y", DataType::Float, {1, kResizeC, 2 * rc.h, 2 * rc.h}));
  g.initializer.push_back(initializer("scales", DataType::Float, {4}, std::vector<float>{1, 1, 2, 2}));
  g.node.push_back(node("Resize", {"x", "", "scales"},
                        {string_attribute("mode", rc.mode == npu_ir::ResizeMode::Linear ? "linear" : "nearest")}));
  o.session = one_node_session(o.env, std::move(g));
  const auto x = random_floats(static_cast<std::size_t>(kResizeC * rc.h * rc.h), 9);
  o.inputs.push_back(ort::NamedTensor::of<float>("x", {1, kResizeC, rc.h, rc.h}, x));
  return o;
}

void BM_ResizeBesideOrt(benchmark::State& state, ResizeCase rc) {
  OrtCase ort = make_ort_resize(rc);
  const std::uint64_t h = static_cast<std::uint64_t>(rc.h), c = kResizeC;
  const std::size_t n = c * h * h;
  const auto shape = [](std::uint64_t c, std::uint64_t h) {
    return TensorShape::unlabeled_from_sizes(std::vector<std::uint64_t>{1, c, h, h});
  };
  const TensorMap map = TensorMap::from_tensors(
      {rc.signed_codes ? tensor_of(shape(c, h), ElementType::new_int8(-3, 0.05), random_values<std::int8_t>(n, -128, 127, 10))
                       : tensor_of(shape(c, h), ElementType::new_uint8(120, 0.05), random_values<std::uint8_t>(n, 0, 255, 10)),
       Tensor::create(shape(c, 2 * h), rc.signed_codes ? ElementType::new_int8(2, 0.04) : ElementType::new_uint8(118, 0.04),
                      {})});
  npu_ir::op::Resize op;
  op.input = TensorIndex(0);
  op.output = TensorIndex(1);
  op.scales = {1, 1, 2, 2};
  op.mode = rc.mode;
  op.coordinate_transformation_mode = npu_ir::ResizeCoordinateTransformationMode::HalfPixel;
  op.nearest_mode = npu_ir::ResizeNearestMode::RoundPreferFloor;
  const double elements = static_cast<double>(4 * n);
  double ours = 0, onnx = 0, reference = 0;
  std::size_t references = 0, i = 0;
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](auto&& f) {
    const Clock::time_point start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const npu_ir_common::Tensor& in = map.try_get(TensorIndex(0));
  const npu_ir_common::Tensor& out = map.try_get(TensorIndex(1));
  npu_utils::parallel::with_workers(1, [&] {
    for (auto _ : state) {
      ours += seconds([&] { benchmark::DoNotOptimize(npu_executor_common::calculate::calculate_arm(op, map)); });
      onnx += seconds([&] { benchmark::DoNotOptimize(ort.session->run(ort.inputs)); });
      if (i++ % 64 == 0 && !std::getenv("NPU_BENCH_NO_REFERENCE")) {
        reference += seconds([&] {
          benchmark::DoNotOptimize(npu_executor_common::kernels::calculate_resize_reference(
              in, op.scales, out, static_cast<std::uint8_t>(op.coordinate_transformation_mode),
              static_cast<std::uint8_t>(op.mode), static_cast<std::uint8_t>(op.nearest_mode)));
        });
        ++references;
      }
    }
  });
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ours_ns_per_element"] = 1e9 * ours / iterations / elements;
  state.counters["onnxruntime_ns_per_element"] = 1e9 * onnx / iterations / elements;
  state.counters["reference_ns_per_element"] = 1e9 * reference / static_cast<double>(references) / elements;
  state.counters["ratio"] = ours / onnx;
}
BENCHMARK_CAPTURE(BM_ResizeBesideOrt, linear_u8_8x32x32, ResizeCase{npu_ir::ResizeMode::Linear, 16, false})
    ->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_ResizeBesideOrt, linear_i8_8x32x32, ResizeCase{npu_ir::ResizeMode::Linear, 16, true})
    ->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_ResizeBesideOrt, nearest_u8_8x16x16, ResizeCase{npu_ir::ResizeMode::Nearest, 8, false})
    ->Unit(benchmark::kMicrosecond)->MinTime(1.0);
// ---- transposed convolutions ----

// The strided ConvTransposes of the decoder blocks and of a text detector's head, in the layouts
// the ONNX importer gives (input and output channels first, the filter [C_in, C_out / groups, KH,
// KW]): ours on Uint8 codes, the phase route and the spread form it replaced, against ONNX
// Runtime's float ConvTranspose of the same shape on one thread, interleaved per iteration, and
// the floor of its call (a one-node Identity of one value), which `ratio_less_floor` takes out.
struct TransposeShape {
  std::int64_t c, h, w, co, k, s, pad, output_padding, groups = 1;
};
constexpr TransposeShape kTransposeShapes[] = {
    {8, 8, 8, 4, 2, 2, 0, 0},       // the block suite's decoder
    {24, 80, 80, 24, 2, 2, 0, 0},   // a text detector's head, first step
    {24, 160, 160, 1, 2, 2, 0, 0},  // ... and its second
    {64, 80, 80, 32, 2, 2, 0, 0},
    {32, 40, 40, 16, 3, 2, 1, 1},   // 3 x 3, pads 1, output_padding 1
    {32, 40, 40, 16, 4, 2, 1, 0},   // 4 x 4, pads 1
    {16, 16, 16, 8, 2, 2, 0, 0},    // few channels
    {16, 16, 16, 8, 2, 2, 0, 0, 4},   // the group-4 decoder's
    {4, 6, 6, 6, 3, 2, 1, 1, 2},      // the grouped decoder's: group 2, 3 x 3
    {16, 16, 16, 16, 4, 2, 1, 0, 16}, // the depthwise decoder's
};

std::int64_t transpose_out(const TransposeShape& t, std::int64_t x) {
  return (x - 1) * t.s + t.k - 2 * t.pad + t.output_padding;
}

OrtCase make_ort_transpose(const TransposeShape& t) {
  OrtCase o;
  GraphProto g;
  const std::int64_t oh = transpose_out(t, t.h), ow = transpose_out(t, t.w);
  g.input.push_back(value_info("x", DataType::Float, {1, t.c, t.h, t.w}));
  g.output.push_back(value_info("y", DataType::Float, {1, t.co, oh, ow}));
  const std::int64_t cpg = t.co / t.groups;
  g.initializer.push_back(initializer("w", DataType::Float, {t.c, cpg, t.k, t.k}, random_floats(t.c * cpg * t.k * t.k, 2)));
  g.initializer.push_back(initializer("b", DataType::Float, {t.co}, random_floats(t.co, 3)));
  g.node.push_back(node("ConvTranspose", {"x", "w", "b"},
                        {ints_attribute("kernel_shape", {t.k, t.k}), ints_attribute("strides", {t.s, t.s}),
                         ints_attribute("pads", {t.pad, t.pad, t.pad, t.pad}),
                         ints_attribute("output_padding", {t.output_padding, t.output_padding}), int_attribute("group", t.groups)}));
  o.session = one_node_session(o.env, std::move(g));
  o.inputs.push_back(ort::NamedTensor::of<float>("x", {1, t.c, t.h, t.w}, random_floats(t.c * t.h * t.w, 1)));
  return o;
}

TensorMap our_transpose(const TransposeShape& t) {
  using npu_ir_common::Axis;
  const std::uint64_t c = t.c, co = t.co, k = t.k, cpg = t.co / t.groups;
  const std::pair<Axis, std::uint64_t> filter_axes[] = {
      {Axis::Channel, c / t.groups}, {Axis::Batch, co}, {Axis::Height, k}, {Axis::Width, k}};
  const TensorShape filter_shape = npu_ir_common::LabeledShape(npu_ir_common::AxisSizeMap(filter_axes));
  const auto nchw = [](std::int64_t n, std::int64_t ch, std::int64_t h, std::int64_t w) {
    return TensorShape::try_from_four_nchw_sizes({std::uint64_t(n), std::uint64_t(ch), std::uint64_t(h), std::uint64_t(w)});
  };
  return TensorMap::from_tensors(
      {tensor_of(nchw(1, t.c, t.h, t.w), ElementType::new_uint8(120, 0.05), random_values<std::uint8_t>(t.c * t.h * t.w, 0, 255, 6)),
       tensor_of(filter_shape, ElementType::new_uint8(128, 0.01), random_values<std::uint8_t>(c * cpg * k * k, 0, 255, 7)),
       tensor_of(npu_ir_common::LabeledShape::from_single_dim(co), ElementType::new_int32(0.0005),
                 random_values<std::int32_t>(co, -1000, 1000, 8)),
       Tensor::create(nchw(1, t.co, transpose_out(t, t.h), transpose_out(t, t.w)), ElementType::new_uint8(5, 0.2), {})});
}

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Per iteration the phase route, the spread form and ONNX Runtime, one after the other on one
// worker; `ratio` is ours over ONNX Runtime's.
void BM_ConvTransposeBesideOrt(benchmark::State& state) {
  const TransposeShape& t = kTransposeShapes[state.range(0)];
  OrtCase ort = make_ort_transpose(t);
  const TensorMap map = our_transpose(t);
  npu_ir::op::Conv2dTranspose op;
  op.input = TensorIndex(0);
  op.filter = TensorIndex(1);
  op.bias = TensorIndex(2);
  op.output = TensorIndex(3);
  // ONNX's output_padding lies in the padding's bottom and right, as the importer folds it.
  const std::uint64_t pad = t.pad, end = t.pad - t.output_padding;
  op.padding = npu_ir_common::Padding{pad, pad, end, end};
  op.stride = {std::uint64_t(t.s), std::uint64_t(t.s)};
  op.dilation = npu_ir_common::HeightWidth::ones();
  op.groups = static_cast<std::uint64_t>(t.groups);
  const auto& m = map;
  // The floor of a call: one value through a one-node Identity.
  OrtCase floor;
  {
    GraphProto g;
    g.input.push_back(value_info("x", DataType::Float, {1}));
    g.output.push_back(value_info("y", DataType::Float, {1}));
    g.node.push_back(node("Identity", {"x"}, {}));
    floor.session = one_node_session(floor.env, std::move(g));
    floor.inputs.push_back(ort::NamedTensor::of<float>("x", {1}, random_floats(1, 1)));
  }
  double ours = 0, spread = 0, onnx = 0, call = 0;
  npu_utils::parallel::with_workers(1, [&] {
    for (auto _ : state) {
      ours += seconds_of([&] { benchmark::DoNotOptimize(npu_executor_common::calculate::calculate_arm(op, m)); });
      spread += seconds_of([&] {
        benchmark::DoNotOptimize(npu_executor_common::kernels::calculate_conv2d_transpose_quantized_spread<std::uint8_t>(
            m.index(op.input), m.index(op.filter), m.index(op.bias), m.index(op.output), op.padding.top, op.padding.left,
            op.stride.height, op.stride.width, op.dilation, op.groups));
      });
      onnx += seconds_of([&] { benchmark::DoNotOptimize(ort.session->run(ort.inputs)); });
      call += seconds_of([&] { benchmark::DoNotOptimize(floor.session->run(floor.inputs)); });
    }
  });
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1e3 * ours / n;
  state.counters["spread_ms"] = 1e3 * spread / n;
  state.counters["onnxruntime_ms"] = 1e3 * onnx / n;
  state.counters["floor_ms"] = 1e3 * call / n;
  state.counters["ratio"] = ours / onnx;
  state.counters["ratio_less_floor"] = onnx > call ? ours / (onnx - call) : 0;
  state.SetLabel(std::to_string(t.c) + "x" + std::to_string(t.h) + "x" + std::to_string(t.w) + " k" + std::to_string(t.k) +
                 " s" + std::to_string(t.s) + " -> " + std::to_string(t.co) +
                 (t.groups > 1 ? " group " + std::to_string(t.groups) : std::string()));
}

// The small convolutions of the keyword-spotting and face-detector blocks, Int8 codes in channels
// first through the kernels, against ONNX Runtime's float Conv of the same shape on one thread,
// interleaved per iteration on one worker; `ratio` is ours over ONNX Runtime's.
struct SmallConvShape {
  std::int64_t c, h, w, co, kh, kw, s, top, left, bottom, right;
  bool depthwise;
  // Channels last in and out (the importer's MatMul by a constant [K, N]: [1, 1, rows, K] by a
  // [N, 1, 1, K] filter).
  bool channels_last = false;
  std::int64_t dilation = 1;
};
constexpr SmallConvShape kSmallConvShapes[] = {
    {32, 25, 5, 32, 3, 3, 1, 1, 1, 1, 1, true},       // keyword spotting: depthwise on planes five wide
    {16, 64, 64, 16, 3, 3, 2, 1, 1, 1, 1, true},      // face detector: depthwise at stride 2
    {1, 49, 10, 32, 10, 4, 2, 4, 1, 5, 2, false},     // keyword spotting: the first Conv, 1 -> 32
    {3, 128, 128, 16, 3, 3, 2, 1, 1, 1, 1, false},    // face detector: the first Conv, 3 -> 16
    {32, 25, 5, 32, 1, 1, 1, 0, 0, 0, 0, false},      // keyword spotting: pointwise 32 -> 32
    {16, 1, 1, 4, 1, 1, 1, 0, 0, 0, 0, false},        // mobilenet_v3: squeeze-excite 16 -> 4
    {16, 1, 8, 16, 1, 1, 1, 0, 0, 0, 0, false, true}, // attention: MatMul [1, 8, 16] x [16, 16]
    {3, 256, 256, 24, 5, 5, 2, 2, 2, 2, 2, false},     // depthwise_residual: the 5 x 5 stem
    {24, 128, 128, 24, 3, 3, 1, 1, 1, 1, 1, true},     // depthwise_residual: depthwise 24 at 128 x 128
    {24, 128, 128, 24, 1, 1, 1, 0, 0, 0, 0, false},    // depthwise_residual: pointwise 24 -> 24
    {48, 64, 64, 48, 3, 3, 1, 1, 1, 1, 1, true},       // depthwise_residual: depthwise 48 at 64 x 64
    {48, 64, 64, 48, 1, 1, 1, 0, 0, 0, 0, false},      // depthwise_residual: pointwise 48 -> 48
    {24, 76, 32, 48, 3, 1, 1, 1, 0, 1, 0, false},      // separable_1xk: 3 x 1, 24 -> 48
    {48, 38, 16, 48, 1, 3, 1, 0, 1, 0, 1, false},      // separable_1xk: 1 x 3, 48 -> 48
    {96, 19, 8, 96, 3, 1, 1, 1, 0, 1, 0, false},       // separable_1xk: 3 x 1, 96 -> 96
    {64, 64, 64, 64, 3, 3, 1, 1, 1, 1, 1, false},      // a large 3 x 3, 64 -> 64 at 64 x 64
    {128, 64, 64, 128, 3, 3, 1, 1, 1, 1, 1, false},    // a large 3 x 3, 128 -> 128 at 64 x 64
    {3, 224, 224, 64, 7, 7, 2, 3, 3, 3, 3, false},     // a 7 x 7 stem, 3 -> 64, stride 2
    {96, 19, 8, 256, 1, 3, 1, 0, 1, 0, 1, false},      // a separable 1 x 3 into many channels
    // Channels last, as the planned run holds the chain's tensors.
    {16, 1024, 1024, 16, 3, 3, 1, 1, 1, 1, 1, false, true},  // conv_chain_1024: 16 -> 16 at 1024 x 1024
    {16, 256, 256, 16, 3, 3, 1, 1, 1, 1, 1, false, true},    // the chain's convolution at 256 x 256
    {64, 64, 64, 16, 3, 3, 1, 1, 1, 1, 1, false, true},      // 64 -> 16 at 64 x 64
    {3, 256, 256, 16, 3, 3, 1, 1, 1, 1, 1, false, true},     // the chain's first, 3 -> 16 at 256 x 256
    {1, 1, 1152, 257, 1, 512, 160, 0, 0, 0, 0, false}, // an STFT front end: 1 x 512 at stride 160, 1 -> 257
    {1, 1, 1152, 257, 1, 512, 160, 0, 0, 0, 0, false, true},  // the same channels last
    // A line detector's dilated 3 x 3, 64 -> 64 at dilation 2 (pads 2), channels first and last.
    {64, 128, 128, 64, 3, 3, 1, 2, 2, 2, 2, false, false, 2},
    {64, 128, 128, 64, 3, 3, 1, 2, 2, 2, 2, false, true, 2},
};

std::int64_t small_out(std::int64_t x, std::int64_t k, std::int64_t s, std::int64_t pads, std::int64_t d = 1) {
  return (x + pads - ((k - 1) * d + 1)) / s + 1;
}

OrtCase make_ort_small_conv(const SmallConvShape& t) {
  OrtCase o;
  GraphProto g;
  const std::int64_t oh = small_out(t.h, t.kh, t.s, t.top + t.bottom, t.dilation),
                     ow = small_out(t.w, t.kw, t.s, t.left + t.right, t.dilation);
  const std::int64_t depth = t.depthwise ? 1 : t.c;
  g.input.push_back(value_info("x", DataType::Float, {1, t.c, t.h, t.w}));
  g.output.push_back(value_info("y", DataType::Float, {1, t.co, oh, ow}));
  g.initializer.push_back(
      initializer("w", DataType::Float, {t.co, depth, t.kh, t.kw}, random_floats(t.co * depth * t.kh * t.kw, 2)));
  g.initializer.push_back(initializer("b", DataType::Float, {t.co}, random_floats(t.co, 3)));
  g.node.push_back(node("Conv", {"x", "w", "b"},
                        {ints_attribute("kernel_shape", {t.kh, t.kw}), ints_attribute("strides", {t.s, t.s}),
                         ints_attribute("pads", {t.top, t.left, t.bottom, t.right}),
                         int_attribute("group", t.depthwise ? t.c : 1), ints_attribute("dilations", {t.dilation, t.dilation})}));
  o.session = one_node_session(o.env, std::move(g));
  o.inputs.push_back(ort::NamedTensor::of<float>("x", {1, t.c, t.h, t.w}, random_floats(t.c * t.h * t.w, 1)));
  return o;
}

// The same convolution as QLinearConv of Uint8 codes by Int8 weights (ONNX Runtime's fast 8-bit
// path), its bias in Int32.
OrtCase make_ort_small_qconv(const SmallConvShape& t) {
  OrtCase o;
  GraphProto g;
  const std::int64_t oh = small_out(t.h, t.kh, t.s, t.top + t.bottom, t.dilation),
                     ow = small_out(t.w, t.kw, t.s, t.left + t.right, t.dilation);
  const std::int64_t depth = t.depthwise ? 1 : t.c;
  g.input.push_back(value_info("x", DataType::Uint8, {1, t.c, t.h, t.w}));
  g.output.push_back(value_info("y", DataType::Uint8, {1, t.co, oh, ow}));
  g.initializer.push_back(initializer("xs", DataType::Float, {}, std::vector<float>{0.05f}));
  g.initializer.push_back(initializer("xz", DataType::Uint8, {}, std::vector<std::uint8_t>{125}));
  g.initializer.push_back(initializer("w", DataType::Int8, {t.co, depth, t.kh, t.kw},
                                      random_values<std::int8_t>(t.co * depth * t.kh * t.kw, -127, 127, 7)));
  g.initializer.push_back(initializer("ws", DataType::Float, {}, std::vector<float>{0.01f}));
  g.initializer.push_back(initializer("wz", DataType::Int8, {}, std::vector<std::int8_t>{0}));
  g.initializer.push_back(initializer("ys", DataType::Float, {}, std::vector<float>{0.2f}));
  g.initializer.push_back(initializer("yz", DataType::Uint8, {}, std::vector<std::uint8_t>{133}));
  g.initializer.push_back(initializer("b", DataType::Int32, {t.co}, random_values<std::int32_t>(t.co, -1000, 1000, 8)));
  g.node.push_back(node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz", "b"},
                        {ints_attribute("kernel_shape", {t.kh, t.kw}), ints_attribute("strides", {t.s, t.s}),
                         ints_attribute("pads", {t.top, t.left, t.bottom, t.right}),
                         int_attribute("group", t.depthwise ? t.c : 1), ints_attribute("dilations", {t.dilation, t.dilation})}));
  o.session = one_node_session(o.env, std::move(g));
  o.inputs.push_back(
      ort::NamedTensor::of<std::uint8_t>("x", {1, t.c, t.h, t.w}, random_values<std::uint8_t>(t.c * t.h * t.w, 0, 255, 6)));
  return o;
}

// The Int8 tensors of a shape: input, filter, bias, output and padding.
struct SmallConvTensors {
  Tensor x, f, b, y;
  npu_ir_common::Padding pads;
  std::uint64_t outputs;

  explicit SmallConvTensors(const SmallConvShape& t) {
    const std::uint64_t c = t.c, co = t.co, kh = t.kh, kw = t.kw;
    const std::uint64_t oh = small_out(t.h, t.kh, t.s, t.top + t.bottom, t.dilation),
                        ow = small_out(t.w, t.kw, t.s, t.left + t.right, t.dilation);
    const auto nchw = [&t](std::uint64_t n, std::uint64_t ch, std::uint64_t h, std::uint64_t w) {
      return t.channels_last ? TensorShape::from_four_sizes(n, h, w, ch) : TensorShape::try_from_four_nchw_sizes({n, ch, h, w});
    };
    // A depthwise filter holds its channels on the Batch axis, one plane each.
    const TensorShape filter_shape = t.depthwise ? TensorShape::from_four_sizes(c, kh, kw, 1) : TensorShape::from_four_sizes(co, kh, kw, c);
    x = tensor_of(nchw(1, c, t.h, t.w), ElementType::new_int8(-3, 0.05), random_values<std::int8_t>(c * t.h * t.w, -128, 127, 6));
    f = tensor_of(filter_shape, ElementType::new_int8(0, 0.01), random_values<std::int8_t>(filter_shape.volume(), -127, 127, 7));
    b = tensor_of(npu_ir_common::LabeledShape::from_single_dim(co), ElementType::new_int32(0.0005),
                  random_values<std::int32_t>(co, -1000, 1000, 8));
    y = Tensor::create(nchw(1, co, oh, ow), ElementType::new_int8(5, 0.2), {});
    pads = {std::uint64_t(t.top), std::uint64_t(t.left), std::uint64_t(t.bottom), std::uint64_t(t.right)};
    outputs = co * oh * ow;
  }
  // Our kernel of the shape, once.
  void run(const SmallConvShape& t) const {
    const std::uint64_t s = t.s, d = t.dilation;
    if (t.depthwise)
      benchmark::DoNotOptimize(
          npu_executor_common::kernels::calculate_depthwise_conv2d_quantized<std::int8_t>(x, f, b, y, pads, s, s, d, d));
    else
      benchmark::DoNotOptimize(
          npu_executor_common::kernels::calculate_conv2d_quantized<std::int8_t>(x, f, b, y, pads, s, s, d, d, 1));
  }
};

std::string small_conv_label(const SmallConvShape& t) {
  return std::string(t.depthwise ? "depthwise " : "conv ") + std::to_string(t.c) + "x" + std::to_string(t.h) + "x" +
         std::to_string(t.w) + " k" + std::to_string(t.kh) + "x" + std::to_string(t.kw) + " s" + std::to_string(t.s) +
         (t.dilation > 1 ? " d" + std::to_string(t.dilation) : "") + " -> " + std::to_string(t.co) +
         (t.channels_last ? " (channels last)" : "");
}

void BM_SmallConvBesideOrt(benchmark::State& state) {
  const SmallConvShape& t = kSmallConvShapes[state.range(0)];
  OrtCase ort = make_ort_small_conv(t);
  const SmallConvTensors ours_case(t);
  double ours = 0, onnx = 0;
  npu_utils::parallel::with_workers(1, [&] {
    for (auto _ : state) {
      ours += seconds_of([&] { ours_case.run(t); });
      onnx += seconds_of([&] { benchmark::DoNotOptimize(ort.session->run(ort.inputs)); });
    }
  });
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = 1e6 * ours / n;
  state.counters["onnxruntime_us"] = 1e6 * onnx / n;
  state.counters["ratio"] = ours / onnx;
  state.SetLabel(small_conv_label(t));
}

// The dilated 3 x 3s of the table above beside ONNX Runtime's QLinearConv Uint8 node and its float
// Conv of the shape, interleaved per iteration on one worker; `ratio` is ours over the QLinearConv.
void BM_DilatedConvBesideOrt(benchmark::State& state) {
  const SmallConvShape& t = kSmallConvShapes[std::size(kSmallConvShapes) - 2 + state.range(0)];
  OrtCase qlinear = make_ort_small_qconv(t), floating = make_ort_small_conv(t);
  const SmallConvTensors ours_case(t);
  double ours = 0, q = 0, f = 0;
  npu_utils::parallel::with_workers(1, [&] {
    for (auto _ : state) {
      ours += seconds_of([&] { ours_case.run(t); });
      q += seconds_of([&] { benchmark::DoNotOptimize(qlinear.session->run(qlinear.inputs)); });
      f += seconds_of([&] { benchmark::DoNotOptimize(floating.session->run(floating.inputs)); });
    }
  });
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = 1e6 * ours / n;
  state.counters["qlinear_us"] = 1e6 * q / n;
  state.counters["float_us"] = 1e6 * f / n;
  state.counters["ratio"] = ours / q;
  state.SetLabel(small_conv_label(t));
}

// The depthwise 3 x 3 convolutions of the block models alone, on one worker, at the level
// NPU_CPU_LEVEL allows, and the time per output (for instruction counts per output under callgrind, whose
// ORT runs would swamp the interleaved benchmark above).
constexpr SmallConvShape kDepthwiseShapes[] = {
    {32, 25, 5, 32, 3, 3, 1, 1, 1, 1, 1, true},     // keyword spotting
    {16, 64, 64, 16, 3, 3, 1, 1, 1, 1, 1, true},    // face detector, stride 1
    {16, 64, 64, 16, 3, 3, 2, 1, 1, 1, 1, true},    // face detector, stride 2
    {32, 32, 32, 32, 3, 3, 1, 1, 1, 1, 1, true},    // face detector, 32 at 32 x 32
    {24, 128, 128, 24, 3, 3, 1, 1, 1, 1, 1, true},  // depthwise_residual, 24 at 128 x 128
    {24, 128, 128, 24, 3, 3, 2, 1, 1, 1, 1, true},  // depthwise_residual, stride 2
    {48, 64, 64, 48, 3, 3, 1, 1, 1, 1, 1, true},    // depthwise_residual, 48 at 64 x 64
};
// One shape of a table through our kernel alone; NPU_BENCH_KERNEL_WORKERS=N runs it on N workers
// (how its split scales, without a model around it).
void kernel_alone(benchmark::State& state, const SmallConvShape& t) {
  const SmallConvTensors ours_case(t);
  const char* w = std::getenv("NPU_BENCH_KERNEL_WORKERS");
  npu_utils::parallel::with_workers(w != nullptr ? std::max<unsigned long>(std::strtoul(w, nullptr, 10), 1) : 1, [&] {
    for (auto _ : state) ours_case.run(t);
  });
  // Seconds per output, printed in the counter's units (n: nanoseconds).
  state.counters["per_output"] = benchmark::Counter(static_cast<double>(ours_case.outputs),
                                                    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetLabel(small_conv_label(t));
}
void BM_DepthwiseKernel(benchmark::State& state) { kernel_alone(state, kDepthwiseShapes[state.range(0)]); }

// The image stems of the block models alone, as the depthwise kernels above.
constexpr SmallConvShape kStemShapes[] = {
    {3, 128, 128, 16, 3, 3, 2, 1, 1, 1, 1, false},  // face detector: 3 x 3, stride 2, 3 -> 16
    {3, 256, 256, 24, 5, 5, 2, 2, 2, 2, 2, false},  // depthwise_residual: 5 x 5, stride 2, 3 -> 24
    {1, 49, 10, 32, 10, 4, 2, 4, 1, 5, 2, false},    // keyword spotting: 10 x 4, stride 2, 1 -> 32
    {4, 128, 128, 24, 3, 3, 2, 1, 1, 1, 1, false},  // inverted_residual_backbone: 3 x 3, stride 2, 4 -> 24
};
void BM_StemKernel(benchmark::State& state) { kernel_alone(state, kStemShapes[state.range(0)]); }
// The pointwise convolutions of small planes alone, as the depthwise kernels above.
constexpr SmallConvShape kPointwiseShapes[] = {
    {32, 25, 5, 32, 1, 1, 1, 0, 0, 0, 0, false},     // keyword spotting: 32 -> 32 at 25 x 5
    {24, 128, 128, 24, 1, 1, 1, 0, 0, 0, 0, false},  // depthwise_residual: 24 -> 24 at 128 x 128
    {48, 64, 64, 48, 1, 1, 1, 0, 0, 0, 0, false},    // depthwise_residual: 48 -> 48 at 64 x 64
    // The same input depths over other planes and output depths: the time per output follows the
    // input depth (a fixed part per output, the requantization and the gather, plus a part per
    // product), not the plane's size.
    {24, 64, 64, 24, 1, 1, 1, 0, 0, 0, 0, false},    // 24 -> 24 at 64 x 64
    {24, 64, 64, 48, 1, 1, 1, 0, 0, 0, 0, false},    // depthwise_residual: 24 -> 48 at 64 x 64
    {48, 32, 32, 48, 1, 1, 1, 0, 0, 0, 0, false},    // 48 -> 48 at 32 x 32
    {48, 128, 128, 48, 1, 1, 1, 0, 0, 0, 0, false},  // 48 -> 48 at 128 x 128
    {24, 64, 64, 144, 1, 1, 1, 0, 0, 0, 0, false},   // inverted_residual_backbone: 24 -> 144 at 64 x 64
    {48, 32, 32, 288, 1, 1, 1, 0, 0, 0, 0, false},   // inverted_residual_backbone: 48 -> 288 at 32 x 32
    {96, 32, 32, 576, 1, 1, 1, 0, 0, 0, 0, false},   // inverted_residual_backbone: 96 -> 576 at 32 x 32
    {288, 32, 32, 48, 1, 1, 1, 0, 0, 0, 0, false},   // inverted_residual_backbone: 288 -> 48 at 32 x 32
    {576, 32, 32, 96, 1, 1, 1, 0, 0, 0, 0, false},   // inverted_residual_backbone: 576 -> 96 at 32 x 32
};
void BM_PointwiseKernel(benchmark::State& state) { kernel_alone(state, kPointwiseShapes[state.range(0)]); }

BENCHMARK(BM_OrtConvF32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursConvF32)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrtMatMulF32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursMatMulF32)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursMatMulI8)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrtMatMulIntegerU8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrtQLinearMatMulU8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrtQLinearConvI8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursConvI8)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrtQLinearConvU8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoolComputeLoop)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvTransposeBesideOrt)->DenseRange(0, std::size(kTransposeShapes) - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallConvBesideOrt)->DenseRange(0, std::size(kSmallConvShapes) - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DilatedConvBesideOrt)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DepthwiseKernel)->DenseRange(0, std::size(kDepthwiseShapes) - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StemKernel)->DenseRange(0, std::size(kStemShapes) - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointwiseKernel)->DenseRange(0, std::size(kPointwiseShapes) - 1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
