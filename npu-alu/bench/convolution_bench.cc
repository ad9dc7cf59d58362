// Speed of the quantized 3x3 convolution against the reference float convolution on the same
// shapes (1x56x56x64 -> 64, input padded to keep 56x56), in multiply-accumulates per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "npu_alu/alu.h"
#include "npu_alu/convolution.h"

namespace {

constexpr std::uint64_t kSize = 56, kChannels = 64, kKernel = 3;
// One convolution's work: 56 · 56 outputs, 64 · 64 channel pairs, 9 taps, so 115,605,504
// multiply-accumulates.
constexpr double kMacs = double(kSize) * kSize * kChannels * kChannels * kKernel * kKernel;

// Calls `gen` once per element and ignores the index, so the contents depend on the order of the
// calls.
template <class T, class Gen>
npu_utils::NdArray<T> filled(npu_utils::NdShape shape, Gen gen) {
  return npu_utils::NdArray<T>::from_fn(std::move(shape), [&](const npu_utils::NdShape&) { return gen(); });
}

void BM_QuantizedConv3x3Int8(benchmark::State& state) {
  std::mt19937 rng(1);
  // The cast to int comes before the subtraction because rng() is unsigned and would wrap: 0 gives
  // -128, 255 gives 127.
  auto code = [&] { return static_cast<std::int8_t>(static_cast<int>(rng() % 256) - 128); };
  // The kernels do not pad, so the border is part of the input: 58 - (3 - 1) = 56.
  const auto input = filled<std::int8_t>({1, kSize + 2, kSize + 2, kChannels}, code);
  const auto filter = filled<std::int8_t>({kChannels, kKernel, kKernel, kChannels}, code);
  const auto bias = filled<std::int32_t>({kChannels}, [&] { return static_cast<std::int32_t>(rng() % 2001) - 1000; });
  const std::vector<double> scales(kChannels, 0.01);
  // Requantization factor 0.01 · 0.05 / 0.2 = 0.0025. With input zero point 3, a sum stays within
  // 576 · 131 · 128 + 1000 = 9,659,368, far inside i32.
  const npu_alu::ConvRequantParams params(scales, 3, std::vector<std::int32_t>(kChannels, 0), -5, 0.05, 0.2);
  for (auto _ : state) {
    auto out = npu_alu::quantized_grouped_conv2d<std::int8_t>(params, input.view(), filter.view(), bias.view(), 1, 1, 1, 1, 1);
    benchmark::DoNotOptimize(out.view().data());
  }
  // The rate flag multiplies by the iteration count and divides by the elapsed time, so kMacs must
  // stay the work of one iteration.
  state.counters["MAC/s"] = benchmark::Counter(kMacs, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReferenceConv3x3Float(benchmark::State& state) {
  std::mt19937 rng(1);
  std::normal_distribution<float> dist;
  auto value = [&] { return dist(rng); };
  const auto input = filled<float>({1, kSize + 2, kSize + 2, kChannels}, value);
  const auto filter = filled<float>({kChannels, kKernel, kKernel, kChannels}, value);
  const auto bias = filled<float>({kChannels}, value);
  for (auto _ : state) {
    auto out = npu_alu::alu::conv2d<float>(input.view(), filter.view(), bias.view(), 1, 1, 1, 1);
    benchmark::DoNotOptimize(out.view().data());
  }
  state.counters["MAC/s"] = benchmark::Counter(kMacs, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_QuantizedConv3x3Int8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceConv3x3Float)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
