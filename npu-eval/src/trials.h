// What the keep-float search and the measured remedies share: kept sets quantized again and
// measured on the evaluation samples, and the --keep-float entries of a tensor.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "npu_eval/float_run.h"
#include "npu_eval/keep_float_search.h"
#include "npu_eval/loss_ranking.h"

namespace npu_eval {

// The lowest figure of the outputs: what the search raises (NaN and -inf count as lowest).
double lowest_db(const std::vector<double>& dbs);

// "a,b" to its entries.
std::vector<std::string> split_entries(const std::string& text);

struct Candidate {
  std::vector<std::string> entries;  // --keep-float entries it adds
  std::string form, why;
};

// A configuration's figures (the model quantized again from `ranges` with `keep` in float), from
// one host run of each sample on the pool beside the others; with `timed` also its host time: the
// samples run one after another on this thread, the least of three such passes (a busy machine
// only ever adds time). `references` are those of the outputs only.
SearchStep measure_outputs(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                           const npu_quantizer::GivenRanges& ranges, const EvaluationSamples& evaluation,
                           const References& references, const npu_ir::KeepFloat& keep, bool timed);

// Every configuration measured against the same references, side by side on the pool (as many at
// once as their graphs fit the evaluation's memory), each trial's figures its own; on a terminal
// a bar shows the trials done. Throws the first failed trial's error, in their order.
std::vector<SearchStep> measure_side_by_side(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                             const npu_quantizer::GivenRanges& ranges,
                                             const EvaluationSamples& evaluation, const References& references,
                                             const std::vector<npu_ir::KeepFloat>& keeps);

// The forms a ranked tensor is tried in, as (--keep-float entries, "operator" / "tensor" / "input"):
// its operator (the nodes of the operator remedy, else its writer), the tensor, and what it reads
// kept float for it (the remedy of an operator that its input's grid fails). Forms without
// entries are left out.
std::vector<std::pair<std::vector<std::string>, std::string>> remedy_forms(
    const TensorLoss& l, const npu_onnx::GraphProto& graph, const std::unordered_set<std::string_view>& written);

// The --keep-float entries that keep a tensor float: its name, or, where that name reads as a
// node or an op type, the names of its writer and readers (none when one of them has no name).
std::vector<std::string> keep_tensor_entries(const npu_onnx::GraphProto& graph, const std::string& name);
std::string joined(const std::vector<std::string>& entries);

}  // namespace npu_eval
