// npu_block_model: writes a model of the block suite to an ONNX file, for running the tools on it
// by hand (the memory benchmark writes its large models so), and runs a model once on ONNX
// Runtime as a float model (default session, one generated sample), the benchmark's yardstick, or
// evaluates it as npu_eval does after a calibration, printing the evaluation's own peak memory:
//   npu_block_model NAME OUT.onnx      npu_block_model --list      npu_block_model --float-run M.onnx
//   npu_block_model --evaluate M.onnx EVALUATION_SAMPLES      npu_block_model --list-large
//   npu_block_model --qdq NAME OUT.onnx      npu_block_model --list-qdq
// (--list names every model, --list-large those of large inputs and the text models alone: the
// memory benchmark's; --qdq writes a block's QDQ form, which --list-qdq names the blocks of).
#include <cstdio>
#include <fstream>
#include <string>

#include "npu_utils/count_text.h"
#include "npu_utils/error.h"
#include "npu_utils/parallel.h"

#include "block_models.h"
#include "npu_eval/evaluation.h"
#include "npu_eval/figures.h"
#include "npu_eval/float_run.h"
#include "npu_eval/host_run.h"
#include "npu_eval/run_memory.h"

int main(int argc, char** argv) {
  using npu_eval::block_models::Entry;
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first == "--list") {
    for (const auto* list : {&npu_eval::block_models::entries(), &npu_eval::block_models::large_entries(),
                             &npu_eval::block_models::text_entries()}) {
      for (const Entry& e : *list) std::printf("%s\n", e.name);
    }
    return 0;
  }
  if (argc == 2 && first == "--list-qdq") {
    for (const Entry& e : npu_eval::block_models::entries()) {
      if (e.qdq != nullptr) std::printf("%s\n", e.name);
    }
    return 0;
  }
  if (argc == 2 && first == "--list-large") {
    for (const auto* list : {&npu_eval::block_models::large_entries(), &npu_eval::block_models::text_entries()}) {
      for (const Entry& e : *list) std::printf("%s\n", e.name);
    }
    return 0;
  }
  if (argc == 3 && first == "--float-run") {
    try {
      const npu_eval::FloatModel model = npu_eval::load_model(npu_eval::read_file(argv[2]));
      const auto executor = npu_quantizer::OnnxRuntimeExecutor::create(model.proto);
      const std::vector<npu_eval::Sample> samples = npu_eval::generate_samples(model, 1, 1);
      const npu_onnx::ort::SessionValues outputs = executor.run_in_place(samples[0]);
      std::printf("%s\n", npu_utils::count_text(outputs.views.size(), "output").c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s\n", npu_eval::failure_text(e).c_str());
      return 1;
    }
    return 0;
  }
  if (argc == 4 && first == "--evaluate") {
    // As npu_eval MODEL --methods MIN_MAX_ASYM --calibration 2 --evaluation N, with the process's
    // peak memory reset once the calibration is done: the peak printed is the evaluation's own.
    npu_eval::configure_allocator();
    try {
      const npu_eval::FloatModel model = npu_eval::load_model(npu_eval::read_file(argv[2]));
      const auto method = npu_quantizer::CalibrationMethod::MinMaxAsym;
      const auto ranges = npu_eval::calibrate(model, method, npu_eval::generate_samples(model, 2, 0));
      const auto evaluation = npu_eval::EvaluationSamples::generated(model, std::stoul(argv[3]), 1);
      std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident memory (VmHWM)
      {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("VmRSS:", 0) == 0) std::printf("resident at the start %s\n", line.c_str() + 6);
        }
      }
      const npu_eval::References references = npu_eval::float_references(model, evaluation, false);
      const npu_eval::MethodResult r = npu_eval::evaluate_ranges(model, method, ranges, evaluation, references, false);
      if (!r.failure.empty()) throw npu::Error(r.failure);
      for (const auto& o : r.outputs) std::printf("%s\n", npu_eval::output_line(o).c_str());
      const npu_ir::Graph graph = npu_eval::quantize(model, ranges);
      const npu_eval::HostRunner host(graph, model, npu_eval::HostRunner::Kept::outputs_and());
      const std::size_t in_flight =
          npu_eval::samples_in_flight(host.run_bytes() + npu_eval::float_run_bytes(model),
                                      npu_utils::parallel::worker_count(), evaluation.size(),
                                      npu_eval::evaluation_memory_budget());
      std::printf("plan: a host run holds %.0f MB, a float run %.0f MB (%s it); %s side by side\n",
                  static_cast<double>(host.run_bytes()) / (1 << 20),
                  static_cast<double>(npu_eval::float_run_bytes(model)) / (1 << 20),
                  npu_eval::float_beside_host(host.run_bytes(), npu_eval::float_run_bytes(model)) ? "beside" : "before",
                  npu_utils::count_text(in_flight, "sample").c_str());
      std::ifstream status("/proc/self/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) std::printf("evaluation peak %s\n", line.c_str() + 6);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "error: %s\n", npu_eval::failure_text(e).c_str());
      return 1;
    }
    return 0;
  }
  const bool qdq = argc == 4 && first == "--qdq";
  if (argc != 3 && !qdq) {
    std::fputs("usage: npu_block_model NAME OUT.onnx | --qdq NAME OUT.onnx | --list | --list-qdq | --list-large | "
               "--float-run MODEL.onnx | --evaluate MODEL.onnx N\n",
               stderr);
    return 2;
  }
  const std::string name = qdq ? argv[2] : first;
  const char* const path = qdq ? argv[3] : argv[2];
  const Entry* found = nullptr;
  for (const auto* list : {&npu_eval::block_models::entries(), &npu_eval::block_models::large_entries(),
                           &npu_eval::block_models::text_entries()}) {
    for (const Entry& e : *list) found = name == e.name ? &e : found;
  }
  if (found == nullptr) {
    std::fprintf(stderr, "error: no block model named '%s' (--list names them)\n", name.c_str());
    return 2;
  }
  if (qdq && found->qdq == nullptr) {
    std::fprintf(stderr, "error: block model '%s' has no QDQ form (--list-qdq names those that have)\n", name.c_str());
    return 2;
  }
  const std::vector<std::uint8_t> bytes = qdq ? found->qdq() : found->build();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "error: cannot write '%s': give a path in a folder that exists and may be written\n", path);
    return 1;
  }
  return 0;
}
