// Calibration and quantization of the float model.
#include "npu_eval/quantization.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "npu_ir/onnx_errors.h"
#include "quorvia_quantizer/placement.h"
#include "quorvia_quantizer/quantize_graph.h"
#include "run_steps.h"
#include "sample_progress.h"

namespace npu_eval {

npu_quantizer::CalibrationMethod method_of(const std::string& name) {
  std::string known;
  for (int m = 0; m < 10; ++m) {
    const auto method = static_cast<npu_quantizer::CalibrationMethod>(m);
    if (npu_quantizer::method_name(method) == upper(name)) return method;
    known += (m ? ", " : "") + std::string(npu_quantizer::method_name(method));
  }
  throw npu::Error("unknown calibration method '" + name + "'; known: " + known);
}

namespace {

// Runs the samples through the calibrator, showing the groups once (unless `quiet`) and the
// progress as `what`.
void collect_samples(npu_quantizer::Calibrator& calibrator, const std::string& what, const std::vector<Sample>& samples,
                     bool quiet = false) {
  // Once, with the report: the groups are the same for every method.
  static std::once_flag groups_shown;
  if (const std::string groups = quiet ? std::string() : calibrator.groups_text(); !groups.empty()) {
    std::call_once(groups_shown, [&] {
      std::printf("%s\n", groups.c_str());
      std::fflush(stdout);
    });
  }
  SampleProgress progress(samples.size(), what);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    check_interrupt();
    calibrator.collect(samples[k]);
    progress.set(k + 1);
  }
  progress.finish(samples.size());
}

// What name_calibration_samples gave: the files' samples by their names there.
CalibrationSampleNames& calibration_sample_names() {
  static CalibrationSampleNames names;
  return names;
}

// The tensors without a range, and those some samples gave none with a NaN, are the same for
// every method: said once.
void say_never_finite(const npu_quantizer::Calibrator& calibrator, CalibrationNotes* notes = nullptr) {
  static std::once_flag said;
  std::vector<std::string> lines =
      never_finite_lines(calibrator.never_finite(), calibrator.nan_samples(), calibration_sample_names());
  if (notes) {
    notes->never_finite = std::move(lines);
  } else if (!lines.empty()) {
    std::call_once(said, [&] {
      for (const std::string& line : lines) std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    });
  }
}

npu_quantizer::GivenRanges given_ranges(const std::vector<std::pair<std::string, npu_quantizer::Range>>& ranges) {
  npu_quantizer::GivenRanges given;
  for (const auto& [name, range] : ranges) given[npu_ir_common::TensorUid::onnx(name)] = range;
  return given;
}

npu_quantizer::GivenRanges calibrate_samples(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                             const std::vector<Sample>& samples, CalibrationNotes* notes) {
  npu_quantizer::Calibrator calibrator(model.proto, method);
  collect_samples(calibrator, "calibration with " + std::string(npu_quantizer::method_name(method)), samples,
                  notes != nullptr);
  npu_quantizer::GivenRanges ranges = given_ranges(calibrator.compute_range());
  say_never_finite(calibrator, notes);
  return ranges;
}

}  // namespace

npu_quantizer::GivenRanges calibrate(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                     const std::vector<Sample>& samples, CalibrationNotes* notes) {
  return onnx_runtime_step(model, [&] { return calibrate_samples(model, method, samples, notes); });
}

quorvia_quantizer::SavedCalibration calibrate_all_methods(const FloatModel& model, const std::vector<Sample>& samples) {
  return onnx_runtime_step(model, [&] {
    // The method only names what compute_range would give; every method's statistics are kept.
    npu_quantizer::Calibrator calibrator(model.proto, npu_quantizer::CalibrationMethod::MinMaxAsym);
    calibrator.keep_all_methods();
    collect_samples(calibrator, "calibration for every method", samples);
    quorvia_quantizer::SavedCalibration saved;
    saved.samples = calibrator.collected();
    saved.tensors = calibrator.statistics();
    saved.never_finite = calibrator.never_finite();
    saved.nan_samples = calibrator.nan_samples();
    if (saved.samples == samples.size()) {
      for (const Sample& sample : samples) saved.sample_digests.push_back(sample_digest(sample));
      // And their rows', so that the same rows grouped otherwise are found through the file too.
      const std::vector<std::size_t> rows = all_row_digests(samples, batch_rows(model.inputs));
      saved.row_digests.assign(rows.begin(), rows.end());
    }
    say_never_finite(calibrator);
    return saved;
  });
}

void name_calibration_samples(CalibrationSampleNames names) { calibration_sample_names() = std::move(names); }

std::vector<std::string> never_finite_lines(std::span<const std::pair<std::string, std::string>> tensors,
                                            std::span<const npu_quantizer::NanSamples> nan_samples,
                                            const CalibrationSampleNames& names) {
  std::vector<std::string> lines;
  for (const std::string& text : {npu_quantizer::never_finite_text("the calibration", tensors),
                                  npu_quantizer::nan_samples_text("the calibration", nan_samples, names)}) {
    if (!text.empty()) lines.push_back("warning: " + text);
  }
  return lines;
}

npu_quantizer::GivenRanges ranges_of(const quorvia_quantizer::SavedCalibration& saved,
                                     npu_quantizer::CalibrationMethod method) {
  return given_ranges(npu_quantizer::ranges_of(saved.tensors, npu_quantizer::calibrator_kind_of(method, 99.99)));
}

namespace {

std::vector<std::string> sorted_names(const npu_ir::KeepFloat& keep) {
  std::vector<std::string> names(keep.begin(), keep.end());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<npu_ir::KeepFloat> UnrangedKeeps::find(const npu_ir::KeepFloat& asked) const {
  const std::vector<std::string> key = sorted_names(asked);
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = known_.find(key);
  if (it == known_.end()) return std::nullopt;
  return it->second;
}

void UnrangedKeeps::add(const npu_ir::KeepFloat& asked, const npu_ir::KeepFloat& unranged) {
  std::vector<std::string> key = sorted_names(asked);
  const std::lock_guard<std::mutex> lock(mutex_);
  ++found_;
  known_.emplace(std::move(key), unranged);
}

std::size_t UnrangedKeeps::found() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return found_;
}

npu_ir::OnnxImport quantize_keeping_unranged(
    const npu_ir::KeepFloat& asked,
    const std::function<npu_ir::OnnxImport(const npu_ir::KeepFloat&, quorvia_quantizer::RangeCoverage&)>&
        quantized_keeping,
    const std::function<const npu_onnx::GraphProto*()>& nodes, quorvia_quantizer::RangeCoverage& coverage,
    UnrangedKeeps* known) {
  std::optional<npu_ir::KeepFloat> unranged = known ? known->find(asked) : std::nullopt;
  const bool made = !unranged;
  npu_ir::OnnxImport imported;
  if (made) {
    imported = quantized_keeping(asked, coverage);
    const npu_onnx::GraphProto* graph = coverage.unranged_on_npu.empty() ? nullptr : nodes();
    unranged = graph ? quorvia_quantizer::unranged_keep_float(*graph, imported.graph, coverage.unranged_on_npu)
                     : npu_ir::KeepFloat{};
    if (known) known->add(asked, *unranged);
  }
  npu_ir::KeepFloat kept = asked;
  kept.insert(unranged->begin(), unranged->end());
  // Nodes kept already as asked, or on ONNX Runtime for their own reason, change nothing.
  if (kept.size() == asked.size()) return made ? std::move(imported) : quantized_keeping(asked, coverage);
  imported = npu_ir::OnnxImport{};  // the first graph is done with: not held beside the second
  imported = quantized_keeping(kept, coverage);
  quorvia_quantizer::say_kept_for_no_range(*nodes(), *unranged, asked, imported.fallback_hints);
  return imported;
}

npu_ir::Graph quantize_counted(const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                               std::vector<std::string>* placement, std::size_t* crossings,
                               const npu_ir::KeepFloat* keep, std::size_t* host_operators, UnrangedKeeps* known) {
  // The import reads the model's weights where they lie, for this call alone: a copy of the model
  // for it was one more copy of the weights beside the model's at the quantization's peak (and
  // beside a float session's with --tensors). The graph goes on with its own bytes of any weight the
  // quantization leaves as it was (kept in float), so that nothing of it holds the model's.
  const std::shared_ptr<const void> lent(&model.proto, [](const void*) {});
  quorvia_quantizer::RangeCoverage coverage;
  const auto quantized_keeping = [&](const npu_ir::KeepFloat& kept, quorvia_quantizer::RangeCoverage& covered) {
    // load_model's model is inferred as the import infers it (and its made constants counted).
    npu_ir::OnnxImport imported = npu_ir::import_onnx_graph(
        model.checked ? npu_ir::prepare_kept_inferred_onnx_model(model.proto, lent)
                      : npu_ir::prepare_kept_onnx_model(model.proto, lent),
        kept);
    try {
      // A stop asked for ends the call between passes.
      quorvia_quantizer::quantize_graph(imported.graph, ranges, std::nullopt, std::nullopt, &covered, check_interrupt);
    } catch (const npu::Error& e) {
      // The node an operator came from is named from the model, in place of the operator (its listing),
      // as the module's quantize names it.
      if (auto said = npu_ir::node_named_report(e, model.proto)) throw *said;
      throw;
    }
    return imported;
  };
  npu_ir::OnnxImport imported = quantize_keeping_unranged(
      keep ? *keep : model.keep_float, quantized_keeping,
      [&] { return model.proto.graph ? &*model.proto.graph : nullptr; }, coverage, known);
  for (auto& [index, tensor] : imported.graph.tensors_mut()) {
    if (tensor.buffer().storage().owner() == lent) tensor.buffer_mut().make_unique();
  }
  npu::check_invariant(lent.use_count() == 1, "the quantized graph holds none of the model's bytes");
  if (placement || crossings || host_operators) {
    const quorvia_quantizer::Placement where =
        quorvia_quantizer::placement_of(imported.graph, imported.fallback_hints, imported.shape_loss,
                                        imported.second_generation);
    if (placement) *placement = quorvia_quantizer::placement_lines(where, model.folding.has_value());
    if (crossings) *crossings = where.to_host + where.to_npu;
    if (host_operators) *host_operators = where.host_operators();
  }
  return std::move(imported.graph);
}


npu_ir::Graph quantize(const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                       std::vector<std::string>* placement) {
  return quantize_counted(model, ranges, placement, nullptr);
}

}  // namespace npu_eval
