// A planned host run's steady state allocates nothing: the heap calls of a HostRunner's runs after
// its first, counted by this binary's own malloc family (ONNX Runtime's inside its calls aside).
// The same family counts the copies of a model's weights that making a calibrator takes.
#include <execinfo.h>
#include <gtest/gtest.h>
#include <link.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "block_models.h"
#include "npu_eval/host_run.h"
#include "npu_eval/quantization.h"
#include "npu_onnx/onnx.h"
#include "npu_quantizer/calibrator.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/parallel.h"

// glibc's own entry points, which the counting family below forwards to.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

// Counting is on for the test's thread, and with more than one worker for the pool's threads
// apart; a heap call made while the counter itself works (its stack walk) is not counted.
std::atomic<bool> counting{false};
std::atomic<bool> counting_every_thread{false};
thread_local bool in_counter = false;
thread_local bool counted_thread = false;
// Only calls for at least this many bytes are counted.
std::atomic<std::size_t> counted_from{0};

// Where ONNX Runtime's library lies: its allocations inside its own calls are its business.
struct Range {
  std::uintptr_t begin = 0, end = 0;
};
Range onnxruntime_text;

constexpr int kKeptTraces = 8;
constexpr int kDepth = 24;
struct Trace {
  void* frames[kDepth];
  int depth;
};
Trace traces[kKeptTraces];
std::atomic<int> ours{0}, theirs{0}, on_workers{0};

void count(std::size_t bytes) {
  if (!counting.load(std::memory_order_relaxed) || in_counter) return;
  if (bytes < counted_from.load(std::memory_order_relaxed)) return;
  if (!counted_thread && !counting_every_thread.load(std::memory_order_relaxed)) return;
  in_counter = true;
  Trace t;
  t.depth = backtrace(t.frames, kDepth);
  bool inside = false;
  for (int i = 0; i < t.depth && !inside; ++i) {
    const auto a = reinterpret_cast<std::uintptr_t>(t.frames[i]);
    inside = a >= onnxruntime_text.begin && a < onnxruntime_text.end;
  }
  if (inside) {
    ++theirs;
  } else if (!counted_thread) {
    ++on_workers;
  } else if (const int n = ours++; n < kKeptTraces) {
    traces[n] = t;
  }
  in_counter = false;
}

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  count(n);
  return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
  count(a * b);
  return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
  count(n);
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t align, std::size_t n) {
  count(n);
  return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  count(n);
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  count(n);
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace npu_eval {
namespace {

int find_onnxruntime(dl_phdr_info* info, std::size_t, void*) {
  if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libonnxruntime") == nullptr) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type != PT_LOAD || (p.p_flags & PF_X) == 0) continue;
    const std::uintptr_t b = info->dlpi_addr + p.p_vaddr;
    if (onnxruntime_text.begin == 0 || b < onnxruntime_text.begin) onnxruntime_text.begin = b;
    onnxruntime_text.end = std::max<std::uintptr_t>(onnxruntime_text.end, b + p.p_memsz);
  }
  return 1;
}

// The heap calls of our code on the run's thread, on the pool's other threads, and of ONNX Runtime
// inside its calls, over runs 2..N of `entry`'s block on `workers` threads, a different sample each
// run, the outputs alone kept.
struct Counts {
  int ours, on_workers, theirs;
};
Counts steady_allocations(const block_models::Entry& entry, std::size_t runs, std::size_t workers) {
  const FloatModel model = entry.load();
  const npu_ir::Graph graph = quantize(
      model, calibrate(model, npu_quantizer::CalibrationMethod::MinMaxAsym, entry.samples(model, entry.calibration, 0)));
  const std::vector<Sample> samples = entry.samples(model, runs, 1);
  Counts out{};
  npu_utils::parallel::with_workers(workers, [&] {
    const HostRunner runner(graph, model, HostRunner::Kept::outputs_and());
    const auto use = [](const npu_ir::Graph&) {};
    if (onnxruntime_text.begin == 0) dl_iterate_phdr(find_onnxruntime, nullptr);
    // Runs samples [from, to) with the counter on, from nothing counted.
    const auto counted_runs = [&](std::size_t from, std::size_t to) {
      ours = 0;
      theirs = 0;
      on_workers = 0;
      counted_thread = true;
      counting_every_thread = workers > 1;
      counting = true;
      for (std::size_t r = from; r < to; ++r) runner.run(samples[r % runs], nullptr, use);
      counting = false;
      counting_every_thread = false;
      counted_thread = false;
    };
    // Two warm runs: the first makes what the plan leaves to it, the second what a first run of a
    // cache (a thread's kept blocks) holds back.
    runner.run(samples[0], nullptr, use);
    runner.run(samples[1 % runs], nullptr, use);
    counted_runs(2, runs);
  });
  out.ours = ours.load();
  out.on_workers = on_workers.load();
  out.theirs = theirs.load();
  return out;
}

std::string where(int n) {
  std::string text;
  for (int k = 0; k < std::min(n, kKeptTraces); ++k) {
    char** names = backtrace_symbols(traces[k].frames, traces[k].depth);
    text += "allocation " + std::to_string(k) + ":\n";
    for (int i = 1; i < traces[k].depth; ++i) text += std::string("  ") + (names ? names[i] : "?") + "\n";
    std::free(names);
  }
  return text;
}

TEST(SteadyState, APlannedRunAllocatesNothingAfterItsFirst) {
  // The stack walker's first call loads the unwinder, as load_unwinder does.
  npu_utils::load_unwinder();
  // The counter sees what this binary's code allocates (else every count below would be 0).
  ours = 0;
  counted_thread = true;
  counting = true;
  void* (*volatile allocate)(std::size_t) = std::malloc;  // not folded away
  std::free(allocate(8));
  counting = false;
  counted_thread = false;
  ASSERT_EQ(ours.load(), 1) << "the counting malloc family is not the one in use";
  // The small blocks, where a run's fixed cost shows, a strided transposed convolution's decoder,
  // a U-Net step (MaxPool, Resize, Concat with the skip), and a larger one whose convolutions run as the pool's tasks (their scratch, the dilated
  // window's phase images, tensors of a megabyte), at every level (the ctest entries' too), at
  // one worker and at two, where the run's thread takes pieces of every loop beside a worker. A
  // task's scratch is kept by the thread that runs it: the worker's calls are printed, not held to
  // none, since it fills its sets the first time it takes a piece of a loop, and which pieces it
  // takes the pool decides (under load it may take none for runs on end). The process's pool is
  // this thread and one worker, so that no other of its threads takes the worker's place.
  for (const std::size_t workers : {1, 2}) {
    std::optional<tbb::global_control> two_threads;
    if (workers == 2) two_threads.emplace(tbb::global_control::max_allowed_parallelism, 2);
    for (const char* name : {"attention", "attention_two_tokens", "mobilenet_v3", "gelu_mlp", "split_slice_concat",
                             "qlinear_conv_between_convs", "dilated_block", "decoder", "unet_step"}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(workers) + " worker(s)");
      const Counts c = steady_allocations(block_models::entry(name), 10, workers);
      std::fprintf(stderr, "%s, %zu worker(s): %d ours (%d more on the pool's worker), %d inside ONNX Runtime over 8 runs\n",
                   name, workers, c.ours, c.on_workers, c.theirs);
      EXPECT_EQ(c.ours, 0) << where(c.ours);
    }
  }
}

TEST(SteadyState, ARunCallsTheWorkersWhereItsConvolutionsGoToThePool) {
  // Once a run at two workers where a convolution is large enough for the pool's tasks (the
  // dilated block's), at none for a small block or on one worker: a small model's runs leave the
  // pool's workers asleep.
  struct Case {
    const char* name;
    std::size_t workers;
    std::uint64_t calls;
  };
  const tbb::global_control two_threads(tbb::global_control::max_allowed_parallelism, 2);
  for (const Case& c : {Case{"dilated_block", 2, 3}, Case{"dilated_block", 1, 0}, Case{"attention", 2, 0}}) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.workers) + " worker(s)");
    const block_models::Entry& entry = block_models::entry(c.name);
    const FloatModel model = entry.load();
    const npu_ir::Graph graph = quantize(
        model, calibrate(model, npu_quantizer::CalibrationMethod::MinMaxAsym, entry.samples(model, entry.calibration, 0)));
    const std::vector<Sample> samples = entry.samples(model, 1, 1);
    npu_utils::parallel::with_workers(c.workers, [&] {
      const HostRunner runner(graph, model, HostRunner::Kept::outputs_and());
      const std::uint64_t before = npu_utils::parallel::workers_called();
      for (int r = 0; r < 3; ++r) runner.run(samples[0], nullptr, [](const npu_ir::Graph&) {});
      EXPECT_EQ(npu_utils::parallel::workers_called() - before, c.calls);
    });
  }
}

// x [1, 256] -> MatMul by a weight of 4 MiB -> m -> Relu -> y.
npu_onnx::ModelProto model_of_one_weight() {
  const auto described = [](std::string name, std::vector<std::int64_t> dims) {
    npu_onnx::TensorShapeProto shape;
    for (const std::int64_t d : dims) {
      npu_onnx::Dimension dim;
      dim.value = d;
      shape.dim.push_back(dim);
    }
    npu_onnx::TypeProto type;
    type.value = npu_onnx::Tensor{1, shape};
    return npu_onnx::ValueInfoProto{std::move(name), type, ""};
  };
  const auto node = [](std::string op, std::vector<std::string> in, std::string out) {
    npu_onnx::NodeProto n;
    n.op_type = std::move(op);
    n.input = std::move(in);
    n.output = {std::move(out)};
    return n;
  };
  npu_onnx::ModelProto m;
  m.ir_version = 8;
  m.opset_import.push_back({"", 13});
  npu_onnx::GraphProto& g = m.graph.emplace();
  g.name = "g";
  g.node = {node("MatMul", {"x", "w"}, "m"), node("Relu", {"m"}, "y")};
  g.input = {described("x", {1, 256})};
  g.output = {described("y", {1, 4096})};
  g.value_info = {described("m", {1, 4096})};
  npu_onnx::TensorProto w;
  w.name = "w";
  w.data_type = 1;
  w.dims = {256, 4096};
  std::vector<float> values(256 * 4096);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
  w.raw_data.resize(values.size() * sizeof(float));
  std::memcpy(w.raw_data.data(), values.data(), w.raw_data.size());
  g.initializer.push_back(std::move(w));
  return m;
}

TEST(CalibratorOfAKeptModel, HoldsNoCopyOfItsWeightsAndGivesTheRangesOfItsBytes) {
  npu_utils::load_unwinder();
  const npu_onnx::ModelProto model = model_of_one_weight();
  const std::size_t weight_bytes = model.graph->initializer[0].raw_data.size();
  // Made first, it loads ONNX Runtime, whose blocks inside its calls are told apart by its place.
  npu_quantizer::Calibrator of_bytes(model.encode_to_vec(), npu_quantizer::CalibrationMethod::MinMaxAsym);
  if (onnxruntime_text.begin == 0) dl_iterate_phdr(find_onnxruntime, nullptr);
  // Our blocks of the weight's size or more while the calibrator is made from the caller's model:
  // the session's bytes alone (a copy of the model, as a calibrator taking it over needs, was one
  // more).
  ours = 0;
  theirs = 0;
  counted_from = weight_bytes;
  counted_thread = true;
  counting = true;
  std::optional<npu_quantizer::Calibrator> kept;
  kept.emplace(model, npu_quantizer::CalibrationMethod::MinMaxAsym);
  counting = false;
  counted_thread = false;
  counted_from = 0;
  EXPECT_EQ(ours.load(), 1) << where(ours.load());
  // The same ranges as from the model's bytes.
  std::vector<float> x(256);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i) / 64.0f - 2.0f;
  const std::vector<npu_ir_common::Buffer> sample = {npu_ir_common::Buffer::from_slice(std::span<const float>(x))};
  kept->collect(sample);
  of_bytes.collect(sample);
  EXPECT_EQ(kept->compute_range(), of_bytes.compute_range());
}

}  // namespace
}  // namespace npu_eval
