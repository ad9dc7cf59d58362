// Speed of the lowered Int8 convolution 1x64x56x56 with a 3x3x64x64 filter through the
// partition engine (fourteen height partitions of six rows), on one and on four workers.
#include <benchmark/benchmark.h>

#include <ctime>
#include <random>

#include "npu_executor_common/kernels/lowered.h"
#include "npu_utils/parallel.h"

namespace {

using namespace npu_executor_common::kernels;
using npu_ir_common::Axis;
using npu_ir_common::AxisSizeMap;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::LabeledShape;
using npu_ir_common::LoweredActivationShape;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;
using npu_utils::NdArray;
using npu_utils::NdShape;

constexpr std::uint64_t kPartitions = 14, kRows = 6, kWidth = 56, kChannels = 64;

LoweredActivationShape layout(std::uint64_t rows, std::uint64_t width) {
  return LoweredActivationShape{AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, kPartitions}, {Axis::ChannelOuter, 1},
                                            {Axis::Height, rows}, {Axis::Channel, kChannels}, {Axis::Width, width}},
                                3, 32};
}

void BM_LoweredInt8Conv(benchmark::State& state) {
  const std::size_t workers = static_cast<std::size_t>(state.range(0));
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> byte(-128, 127);
  const ElementType et(ElementKind::Int8, QuantizationInfo{{{-1.0, 1.0}}, {}});
  std::vector<std::int8_t> data(kPartitions * kRows * kWidth * kChannels);
  for (auto& v : data) v = static_cast<std::int8_t>(byte(rng));
  Tensor input = Tensor::create(TensorShape(LabeledShape::from_four_sizes(1, kPartitions * kRows, kWidth, kChannels)), et,
                                npu_ir_common::Buffer::from_slice(std::span<const std::int8_t>(data)));
  input.lower(layout(kRows, kWidth));
  const NdArray<std::int8_t> filter =
      NdArray<std::int8_t>::from_fn({kChannels, 3, 3, kChannels}, [&](const NdShape&) { return static_cast<std::int8_t>(byte(rng)); });
  const NdArray<std::int32_t> bias({kChannels}, 100);
  const std::vector<double> scales(kChannels, 0.01);
  npu_alu::ConvRequantParams params(scales, 0, std::vector<std::int32_t>(kChannels, 0), 0, 0.01, 1.0);
  const LoweredActivationShape out_layout = layout(kRows - 2, kWidth);
  // The CPU time of all threads per iteration: the work the engine adds with more workers,
  // apart from what a busy machine does to the wall clock.
  const auto process_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  const double cpu_start = process_cpu();
  npu_utils::parallel::with_workers(workers, [&] {
    for (auto _ : state) {
      auto out = quantized_conv_per_height_partition<std::int8_t>(input, out_layout, et, {1, 1}, 0, params, filter, bias,
                                                                  {1, 1}, 1, 1, 1);
      benchmark::DoNotOptimize(out);
    }
  });
  state.counters["all_threads_cpu_ms"] =
      benchmark::Counter((process_cpu() - cpu_start) * 1e3 / static_cast<double>(state.iterations()));
  const double macs = 56.0 * 56.0 * kChannels * 9.0 * kChannels;
  state.counters["Gop/s"] = benchmark::Counter(2.0 * macs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LoweredInt8Conv)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The kernels' benchmark against ONNX Runtime links this file too, with its own main.
#ifndef NPU_BENCH_NO_MAIN
BENCHMARK_MAIN();
#endif
