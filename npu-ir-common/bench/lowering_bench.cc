// Speed of the activation fast path and of filter lowering, in bytes per second and as a
// ratio to a plain memcpy of the same bytes measured in the same run (and to a memcpy into a
// freshly allocated, zero-filled buffer, which every lowering pays for).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/align.h"

using namespace npu_ir_common;

namespace {
using Clock = std::chrono::steady_clock;

// Bytes per second of memcpy over a buffer of this size (best of a few runs).
double memcpy_rate(uint64_t bytes) {
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  double best = 0;
  for (int run = 0; run < 20; ++run) {
    const auto t0 = Clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, static_cast<double>(bytes) / s);
  }
  return best;
}

// Bytes per second of a fresh zero-filled buffer (Buffer::allocate) plus memcpy into it: the
// least any lowering into a new buffer does.
double allocate_memcpy_rate(const Buffer& src) {
  double best = 0;
  for (int run = 0; run < 20; ++run) {
    const auto t0 = Clock::now();
    Buffer b = Buffer::allocate(src.len());
    std::memcpy(b.as_bytes_mut().data(), src.as_bytes().data(), src.len());
    benchmark::DoNotOptimize(b.as_bytes().data());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, static_cast<double>(src.len()) / s);
  }
  return best;
}

// Runs op on copies of src (sharing its storage) and reports bytes/s and the memcpy ratio.
template <class Op>
void run(benchmark::State& state, const Tensor& src, Op op) {
  const uint64_t bytes = src.buffer().len();
  const double reference = memcpy_rate(bytes), fresh = allocate_memcpy_rate(src.buffer());
  double seconds = 0;
  for (auto _ : state) {
    Tensor t = src;
    const auto t0 = Clock::now();
    op(t);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(t.buffer().as_bytes().data());
  }
  const double rate = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["memcpy_ratio"] = rate / reference;
  state.counters["allocate_memcpy_ratio"] = rate / fresh;
}

Tensor activation() {
  std::vector<int8_t> v(224 * 224 * 64);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int8_t>(i * 7);
  return Tensor::create(LabeledShape::from_four_sizes(1, 224, 224, 64), ElementType::new_int8(0, 0.1),
                        Storage::from_vec(std::move(v)));
}

LoweredActivationShape activation_target() {
  return LoweredActivationShape{AxisSizeMap{{Axis::Batch, 1},
                                            {Axis::HeightOuter, 8},
                                            {Axis::ChannelOuter, 2},
                                            {Axis::Height, 28},
                                            {Axis::Channel, 32},
                                            {Axis::Width, 224}},
                                3, 32};
}

void BM_LowerActivationNhwc(benchmark::State& state) {
  const LoweredActivationShape target = activation_target();
  run(state, activation(), [&](Tensor& t) { t.lower(target); });
}

void BM_LowerActivationNchw(benchmark::State& state) {
  const LoweredActivationShape target = activation_target();
  Tensor src = activation();
  src.to_axis_order(AXES_NCHW());
  run(state, src, [&](Tensor& t) { t.lower(target); });
}

void BM_UnlowerActivationNhwc(benchmark::State& state) {
  Tensor src = activation();
  const TensorShape labeled = src.shape();
  src.lower(activation_target());
  run(state, src, [&](Tensor& t) { t.unlower(labeled); });
}

void BM_LowerFilter3x3x64x64(benchmark::State& state) {
  LoweredFilterShape t;
  t.filter_layout = FilterLayout::BatchPartitioned;
  t.reg_slices = t.reg_slice_out_slices = 1;
  t.reg_slice_out_slice_batch = t.dpe_slice_original_batch = 64;
  t.dpe_slice_channel_outer = 1;
  t.dpe_slice_channel_inner = 64;
  t.dpe_slice_height = t.dpe_slice_width = 3;
  t.width_dilation = t.original_groups = t.original_groups_join = t.original_groups_fork = 1;
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t f = config.fetch_width_floor();
  auto map = [&](uint64_t wo) {
    return AxisSizeMap{{Axis::HeightOuter, 1}, {Axis::GroupOuter, 1}, {Axis::ChannelOuter, 1},
                       {Axis::BatchOuter, 1},  {Axis::WidthOuter, wo}, {Axis::Width, f}};
  };
  t.axis_size_map = map(1);
  t.axis_size_map = map(npu_utils::align_up(t.filter_volume_with(config.mac_width), f) / f);
  std::vector<int8_t> v(64 * 64 * 9);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int8_t>(i);
  const Tensor src = Tensor::create(LabeledShape::from_four_sizes_nchw(64, 64, 3, 3), ElementType::new_int8(0, 0.1),
                                    Storage::from_vec(std::move(v)));
  run(state, src, [&](Tensor& x) { x.lower_filter(t); });
}
}  // namespace

BENCHMARK(BM_LowerActivationNhwc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LowerActivationNchw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnlowerActivationNhwc)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LowerFilter3x3x64x64)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
