// npu_host_run_digests: one line per model and method with the digest of every tensor of its host
// run, for telling whether a change to a kernel kept every result byte for byte. The host-run guard
// test compares the planned run with the plain one inside one build; a kernel both of them call
// needs two builds compared, which this does:
//   old/tools/npu_host_run_digests > old.txt; new/tools/npu_host_run_digests > new.txt
//   diff old.txt new.txt          (NPU_CPU_LEVEL=portable, avx2 or simde-avx512 for the other levels)
// With --tensors each model's line is followed by a line per tensor (index, name, digest), which
// tells the first tensor that moved. The models: the demo model (when the set-up has downloaded it)
// and every block model (as given, or folded where its entry says so), quantized with MIN_MAX_ASYM
// and MIN_MAX_SYM as their block tests calibrate, three evaluation samples each, on one worker
// (--workers N: on N, whose digests must be the same).
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>

#include "block_models.h"
#include "npu_eval/host_run.h"
#include "npu_eval/models.h"
#include "npu_eval/quantization.h"
#include "npu_eval/samples.h"
#include "npu_utils/count_text.h"
#include "npu_utils/cpu_level.h"
#include "npu_utils/parallel.h"
#include "npu_utils/parse_unsigned.h"

namespace {

using Digests = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The calibration and quantization on the calling thread's one worker (ONNX Runtime's float runs
// take threads from the pool's count, and their sums' order with them); the host runs on `workers`.
void print_model(const std::string& name, const npu_eval::FloatModel& model,
                 const std::function<std::vector<npu_eval::Sample>(std::size_t, std::uint64_t)>& samples,
                 bool per_tensor, std::size_t workers) {
  for (const auto method : {npu_quantizer::CalibrationMethod::MinMaxAsym, npu_quantizer::CalibrationMethod::MinMaxSym}) {
    const npu_ir::Graph graph = npu_eval::quantize(model, npu_eval::calibrate(model, method, samples(0, 0)));
    const npu_eval::HostRunner runner(graph, model);
    std::uint64_t all = 14695981039346656037ull;
    std::vector<Digests> runs;
    for (const npu_eval::Sample& s : samples(3, 1)) {
      npu_utils::parallel::with_workers(workers, [&] {
        runner.run(s, nullptr, [&](const npu_ir::Graph& run) { runs.push_back(npu_eval::tensor_digests(run)); });
      });
      for (const auto& [index, digest] : runs.back()) all = (all ^ digest) * 1099511628211ull;
    }
    std::printf("%s %s %016" PRIx64 "\n", name.c_str(), std::string(npu_quantizer::method_name(method)).c_str(), all);
    if (!per_tensor) continue;
    for (std::size_t r = 0; r < runs.size(); ++r)
      for (const auto& [index, digest] : runs[r])
        std::printf("  sample %zu tensor %" PRIu64 " '%s' %016" PRIx64 "\n", r, index,
                    graph.tensor(npu_ir_common::TensorIndex(index)).name().c_str(), digest);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool per_tensor = false;
  std::size_t workers = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tensors") {
      per_tensor = true;
    } else if (const auto n = arg == "--workers" && i + 1 < argc ? npu_utils::parse_unsigned<std::size_t>(argv[i + 1])
                                                                  : std::nullopt;
               n && *n > 0) {
      workers = *n;
      ++i;
    } else {
      std::fprintf(stderr, "usage: npu_host_run_digests [--tensors] [--workers N]\n");
      return 2;
    }
  }
  const std::optional<npu_utils::CpuLevel> simde = npu_utils::portable_intrinsics_level();
  std::fprintf(stderr, "level %s%s, %s\n",
               simde ? ("simde-" + std::string(npu_utils::cpu_level_name(*simde))).c_str()
                     : std::string(npu_utils::cpu_level_name(npu_utils::cpu_level())).c_str(),
               simde ? " (its members over portable intrinsics, every other path portable)" : "",
               npu_utils::count_text(workers, "worker").c_str());
  try {
    npu_utils::parallel::with_workers(1, [&] {
      const std::filesystem::path demo = NPU_DEMO_MODEL;
      if (std::filesystem::exists(demo)) {
        const npu_eval::FloatModel m = npu_eval::load_model(npu_eval::read_file(demo.string()));
        print_model("demo", m, [&](std::size_t n, std::uint64_t seed) {
          return npu_eval::generate_samples(m, n == 0 ? 2 : n, seed);
        }, per_tensor, workers);
      }
      for (const npu_eval::block_models::Entry& e : npu_eval::block_models::entries()) {
        const npu_eval::FloatModel m = e.load(e.fold);
        print_model(e.name, m, [&](std::size_t n, std::uint64_t seed) {
          return e.samples(m, n == 0 ? e.calibration : n, seed);
        }, per_tensor, workers);
      }
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
