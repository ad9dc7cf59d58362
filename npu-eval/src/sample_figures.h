// One sample's figures against the float model's, and the whole evaluation behind evaluate_method:
// what the evaluation and the keep-float search's trials share.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "npu_eval/evaluation.h"
#include "values.h"

namespace npu_eval {

// One sample's figures: its host run's declared outputs against the float model's (`want(k)`);
// `sample` is its number among the evaluation samples, counted from 0.
template <class Want>
void add_output_figures(const npu_ir::Graph& run, const References& references, const Want& want_of,
                        std::size_t sample, std::vector<OutputFigure>& outputs) {
  outputs.resize(references.declared);
  for (std::size_t k = 0; k < references.declared; ++k) {
    const npu_ir_common::Tensor& host = run.tensor(run.outputs()[k]);
    const std::vector<double> got = compared_values(host, references.rows.at(k));
    const std::vector<double>& want = want_of(k);
    if (got.size() != want.size()) {
      const std::optional<std::vector<std::uint64_t>> declared =
          references.dims_known.at(k) ? std::optional(references.shapes.at(k)) : std::nullopt;
      static const std::vector<std::string> none;
      throw output_count_mismatch(references.names[k], host, got.size(), want.size(), sample, declared,
                                  k < references.deciders.size() ? references.deciders[k] : none);
    }
    outputs[k].discrete = references.rows.at(k).discrete;
    if (!outputs[k].discrete.empty()) outputs[k].equal += count_equal(want, got);
    outputs[k].accuracy.add(want, got, references.rows.at(k).classes);
    outputs[k].reference.add(want);
    outputs[k].probability = references.rows[k].probability;
  }
}

// One sample's figures of every declared output, against a float run of it (views by session
// position); `sample` as add_output_figures'.
std::vector<OutputFigure> float_figures(const npu_ir::Graph& run, const FloatRunner& runner,
                                        std::span<const npu_onnx::ort::TensorView> floats, std::size_t sample);

void merge_outputs(std::vector<OutputFigure>& into, const std::vector<OutputFigure>& sample);

// evaluate_method, with the ranges calibrated on `calibration` unless `given`, and the graph quantized
// with them unless `quantized` (quantized with `given`).
MethodResult evaluate(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                      const std::vector<Sample>& calibration, const npu_quantizer::GivenRanges* given,
                      const EvaluationSamples& evaluation, const References& references, bool per_tensor,
                      bool per_operator, bool profile, const npu_ir::KeepFloat* keep = nullptr,
                      const npu_ir::Graph* quantized = nullptr, UnrangedKeeps* known = nullptr);

}  // namespace npu_eval
