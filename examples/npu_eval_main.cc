// npu_eval: measures a quantized model against its float model. Calibrates with each method,
// quantizes, runs the quantized graph on the host and the float model on ONNX Runtime over the
// same evaluation samples, and prints per output the SQNR, the largest absolute error and, for a
// classifier-shaped output, the top-1 agreement, with the time of each step.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <malloc.h>
#include <optional>
#include <string>
#include <vector>

#include "npu_eval.h"
#include "npu_ir/onnx_errors.h"

namespace {

constexpr const char* kUsage =
    "usage: npu_eval MODEL.onnx [--methods ALL|M1,M2,...] [--calibration N] [--evaluation N]\n"
    "                [--calibration-data A.npy,...] [--evaluation-data B.npy,...] [--tensors]\n"
    "                [--operators] [--profile] [--min-sqnr METHOD=DB]...\n"
    "Samples are generated (uniform in [0, 1) for float inputs) unless .npy files give them, one\n"
    "file per input holding [N, <input dims>]. --min-sqnr fails the run (exit 1) when a method's\n"
    "SQNR of any output falls below DB. --tensors adds the SQNR of every quantized tensor with a\n"
    "float-model counterpart, in graph order; --operators the error of every quantized operator\n"
    "against its Float32 computation on the same inputs (first evaluation sample); --profile the host\n"
    "run's time per operator kind.\n";

// Keeps empty fields: "A,,B" gives "A", "" and "B", "A," gives "A" and "", and an empty string
// gives one empty field. The loop runs while p <= s.size() so that the field after a trailing
// comma is still produced.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p <= s.size()) {
    const std::size_t e = s.find(',', p);
    out.push_back(s.substr(p, e == std::string::npos ? std::string::npos : e - p));
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return out;
}

// The whole text must be consumed, so "12x" is refused because parsing stops at the x. The sign is
// checked separately since strtoull accepts "-1" and wraps it to a huge unsigned value.
std::size_t count_of(const std::string& flag, const std::string& text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || text[0] == '-') throw npu::Error(flag + " needs a count, not '" + text + "'");
  return static_cast<std::size_t>(v);
}

// Returns 0 on success or help, 1 when a method fails or an output misses its guard, and 2 when no
// model is named. Bad arguments and unreadable files are thrown as exceptions, which main also
// turns into 2.
int run(int argc, char** argv) {
  std::string model_path, methods = "ALL", calibration_data, evaluation_data;
  std::optional<std::size_t> calibration, evaluation;  // generated: 8 and 64; read: every sample
  bool tensors = false, operators = false, profile = false;
  std::map<std::string, double> guards;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own index, so the value is not parsed again as an option. It must be
    // called once per option that takes a value.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw npu::Error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--methods") methods = value();
    else if (a == "--calibration") calibration = count_of(a, value());
    else if (a == "--evaluation") evaluation = count_of(a, value());
    else if (a == "--calibration-data") calibration_data = value();
    else if (a == "--evaluation-data") evaluation_data = value();
    else if (a == "--tensors") tensors = true;
    else if (a == "--operators") operators = true;
    else if (a == "--profile") profile = true;
    else if (a == "--min-sqnr") {
      const std::string g = value();
      const std::size_t eq = g.find('=');
      char* end = nullptr;
      const double db = eq == std::string::npos ? 0 : std::strtod(g.c_str() + eq + 1, &end);
      // The order of the tests matters: without an '=', strtod is not called and `end` stays null,
      // so the first test must stop the evaluation before *end is read. "M1=" fails the second
      // test, as no digits were consumed, and "M1=30x" the third.
      if (eq == std::string::npos || end == g.c_str() + eq + 1 || *end != '\0') {
        throw npu::Error("--min-sqnr needs METHOD=DB, not '" + g + "'");
      }
      // The returned method is not used here. The guard is stored under the name as text, the key
      // later compared with method_name and looked up by the result's method; a repeated guard for
      // one name replaces the earlier one.
      npu_eval::method_of(g.substr(0, eq));
      guards[g.substr(0, eq)] = db;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') throw npu::Error("unknown option " + a);
    else if (model_path.empty()) model_path = a;
    else throw npu::Error("more than one model given");
  }
  if (model_path.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<npu_quantizer::CalibrationMethod> wanted;
  if (methods == "ALL") {
    // Relies on the calibration methods having the consecutive values 0 to 9; a method added to
    // the enumeration needs this bound raised to be part of ALL.
    for (int m = 0; m < 10; ++m) wanted.push_back(static_cast<npu_quantizer::CalibrationMethod>(m));
  } else {
    for (const std::string& name : split(methods)) wanted.push_back(npu_eval::method_of(name));
  }
  // A guard is looked up only when its method's result arrives, so one for a method left out of
  // --methods would never be checked and the run would pass without it. It is refused before the
  // model is read.
  for (const auto& [name, db] : guards) {
    bool listed = false;
    for (auto m : wanted) listed = listed || npu_quantizer::method_name(m) == name;
    if (!listed) throw npu::Error("--min-sqnr names " + name + ", which is not evaluated");
  }

  std::ifstream in(model_path, std::ios::binary);
  if (!in) throw npu::Error("cannot read " + model_path);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const npu_eval::FloatModel model = npu_eval::load_model(bytes);
  // The two sets come from different seeds, so no evaluation sample was seen by the calibrator.
  const auto calibration_samples = calibration_data.empty()
                                       ? npu_eval::generate_samples(model, calibration.value_or(8), 0)
                                       : npu_eval::read_npy_samples(model, split(calibration_data), calibration);
  const auto evaluation_samples = evaluation_data.empty()
                                      ? npu_eval::generate_samples(model, evaluation.value_or(64), 1)
                                      : npu_eval::read_npy_samples(model, split(evaluation_data), evaluation);
  // Builds the input list for the heading, such as "x[1, 3, 16, 16]", with a comma between inputs.
  std::string inputs;
  for (const auto& input : model.inputs) {
    inputs += (inputs.empty() ? "" : ", ") + input.name + "[";
    for (std::size_t k = 0; k < input.dims.size(); ++k) inputs += (k ? ", " : "") + std::to_string(input.dims[k]);
    inputs += "]";
  }
  std::printf("model %s, inputs %s, %zu calibration and %zu evaluation samples (%s)\n", model_path.c_str(),
              inputs.c_str(), calibration_samples.size(), evaluation_samples.size(),
              calibration_data.empty() && evaluation_data.empty() ? "generated" : "read");
  // The float side does not depend on the calibration method, so it is prepared once and shared by
  // all of them. When the result carries a runner, the float runs happen alongside each host run,
  // so there is no separate time to print.
  const npu_eval::References references = npu_eval::float_references(model, evaluation_samples, tensors);
  if (references.runner) {
    std::printf("float model on ONNX Runtime: %zu exposed tensors, run with each sample's host run\n",
                references.names.size());
  } else {
    std::printf("float model on ONNX Runtime: %zu samples in %.2f s\n", evaluation_samples.size(), references.seconds);
  }
  // Shows the heading before the long evaluation starts, even when stdout is a pipe and fully
  // buffered; each method's lines are flushed for the same reason.
  std::fflush(stdout);

  // Counts failed methods and outputs below their guard together, so one method with two outputs
  // can add two.
  int failures = 0;
  for (auto method : wanted) {
    const npu_eval::MethodResult r =
        npu_eval::evaluate_method(model, method, calibration_samples, evaluation_samples, references, tensors, operators, profile);
    // One method's failure does not stop the others. Its guards are skipped, as there are no
    // figures to compare, but the count still makes the run exit with 1.
    if (!r.failure.empty()) {
      std::printf("%s: failed: %s\n", r.method.c_str(), r.failure.c_str());
      std::fflush(stdout);
      ++failures;
      continue;
    }
    std::printf("%s: %zu ranges, calibrated in %.2f s; quantized in %.2f s; host run in %.2f s\n", r.method.c_str(),
                r.ranges, r.calibrate_seconds, r.quantize_seconds, r.host_seconds);
    for (const auto& o : r.outputs) std::printf("  %s\n", npu_eval::output_line(o).c_str());
    for (const auto& t : r.tensors) std::printf("    %s\n", npu_eval::tensor_line(t).c_str());
    for (const auto& o : r.operators) std::printf("    %s\n", npu_eval::operator_line(o).c_str());
    if (profile) {
      std::printf("  host run by operator kind (%zu samples):\n", evaluation_samples.size());
      for (const auto& line : npu_eval::profile_lines(r.profile, evaluation_samples.size())) {
        std::printf("    %s\n", line.c_str());
      }
    }
    if (auto g = guards.find(r.method); g != guards.end()) {
      for (const auto& o : r.outputs) {
        const double db = o.accuracy.sqnr_db();
        // Written as a negated >= so that a NaN SQNR counts as a failure; db < guard would be
        // false for NaN and let it pass. A figure equal to the guard passes: with 30, 30.0 is
        // accepted and 29.9 is not.
        if (!(db >= g->second)) {
          std::printf("  %s: SQNR of output '%s' is %s dB, below the guard of %s dB\n", r.method.c_str(),
                      o.name.c_str(), npu_eval::db_text(db).c_str(), npu_eval::db_text(g->second).c_str());
          ++failures;
        }
      }
    }
    std::fflush(stdout);
  }
  if (failures) {
    std::fprintf(stderr, "error: %d failure(s)\n", failures);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every host run allocates and frees the same tensors again: kept in the heap instead of being
  // mapped and returned each time, their pages are not faulted in anew on every run.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // Free memory at the top of the heap is returned to the system only once it exceeds 256 MiB.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Exit code 2 lets a script tell an evaluation that could not be carried out from one that
    // finished with failures, which gives 1.
    std::fprintf(stderr, "error: %s\n", npu_eval::failure_text(e).c_str());
    return 2;
  }
}
