// The evaluation's samples: generated from a seed, read from .npy files, and the check of
// generated samples against the model's integer divisors.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/graph.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir/operator_core.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_onnx/input_shapes.h"
#include "npu_onnx/onnx.h"
#include "npu_quantizer/calibrator.h"
#include "npu_quantizer/graph_quantization.h"
#include "quorvia_quantizer/sample_data.h"

#include "npu_eval/models.h"

namespace npu_eval {

// A digest of a sample's bytes, to find the evaluation samples that are calibration samples
// without a copy of either.
std::size_t sample_digest(const Sample& sample);
// The rows a sample of `inputs` holds along the batch axis: the first dimension all of them share,
// 1 where they share none (a scalar input, or batches of other sizes).
std::size_t batch_rows(const std::vector<ModelInput>& inputs);
// The digest of each of the `rows` rows of a batch (batch_rows): sample_digest of the sample that
// holds that row of each input alone, so that a row matches the same values given as a sample of
// its own, whatever the grouping. The sample's own digest alone where it holds one row, no values,
// or an input whose bytes do not split in `rows`.
std::vector<std::size_t> row_digests(const Sample& sample, std::size_t rows);
// row_digests of each of `samples`, one after another, where every one of them splits in `rows`
// rows (2 or more): what a ranges file keeps of calibration samples in batches. Empty otherwise.
std::vector<std::size_t> all_row_digests(const std::vector<Sample>& samples, std::size_t rows);
// The warning when `both` of the `evaluated` evaluation samples are calibration samples, whose
// figures favour the ranges fitted to them; nullopt for none. The tools and the Python calls give it alike.
std::optional<std::string> calibration_samples_warning(std::size_t both, std::size_t evaluated);
// Whether the sample holds no values (each input has a dimension of 0, or there is none): such
// samples are all alike, whatever was given or generated.
bool holds_no_values(const Sample& sample);
// What to say of `both` of the `evaluated` evaluation samples found among the `calibrated`
// calibration samples: calibration_samples_warning's line, or, for samples that hold no values
// (`valueless`), that they are all alike, which no other samples could change; nullopt for none.
std::optional<std::string> calibration_samples_line(std::size_t both, std::size_t evaluated, std::size_t calibrated,
                                                    bool valueless);

// `count` seeded samples: uniform in [0, 1) for float inputs, 0 or 1 for bool ones, integers in
// [1, 8) otherwise. Throws
// npu::Error naming the input and the bytes when they would not fit the memory available to this
// process, or when their allocation fails all the same.
std::vector<Sample> generate_samples(const FloatModel& model, std::size_t count, std::uint64_t seed);

// The evaluation's samples: held (read, or given), or generated (generate_samples' bytes) one at a
// time as they are asked for, from the generator's state saved where each sample starts, so that
// an evaluation holds only the samples it is running, whatever their number.
class EvaluationSamples {
 public:
  EvaluationSamples(std::vector<Sample> held);  // NOLINT: a caller's samples stand for themselves
  // `count` samples as generate_samples(model, count, seed) gives them; its errors, for one sample.
  // Keeps a reference to the model, which must outlive the samples.
  static EvaluationSamples generated(const FloatModel& model, std::size_t count, std::uint64_t seed);
  std::size_t size() const { return count_; }
  // Whether the samples are generated from a seed (made for each use), rather than held.
  bool generated() const { return model_ != nullptr; }
  bool empty() const { return count_ == 0; }
  // The positions of the samples that repeat no earlier one (the same bytes), in order: a repeat
  // tells nothing its first did not, so intervals, verdicts and the search's and the ranking's
  // parts count each distinct sample once. Samples that hold no values all count, as they are
  // (calibration_samples_line says that they are alike).
  const std::vector<std::size_t>& distinct() const { return distinct_; }
  // Sample k's sample_digest and whether it holds values (holds_no_values), taken as the samples
  // were read or first made (k < size()).
  std::size_t digest(std::size_t k) const { return digests_.at(k); }
  bool holds_values(std::size_t k) const { return valued_.at(k); }
  // Calls `use` with sample k (k < size()), made for the call when generated. Throws what `use`
  // throws (a NanCrossing of its run with the sample named, name(k)), and npu::Error when the
  // memory for a generated sample cannot be allocated.
  void with(std::size_t k, const std::function<void(const Sample&)>& use) const;
  // The samples at `positions` (each below size()), in that order, sharing these samples' bytes
  // (held) or generator states (generated): what a decision on part of them is made from.
  EvaluationSamples part(const std::vector<std::size_t>& positions) const;
  // How a refusal names sample k (of the samples as held, whatever part is asked) for input i:
  // "sample 1 of samples (counted from 0)", "x.npy: sample 3 (counted from 0)". Unnamed, "evaluation
  // sample 1 (counted from 0)". A part keeps its samples' names.
  using Names = std::function<std::string(std::size_t k, std::size_t input)>;
  void name_samples(Names names) { names_ = std::make_shared<const Names>(std::move(names)); }
  // Sample k as a failure of its run names it: by its first input's file where they were read so.
  std::string name(std::size_t k) const;
  // Refuses the first sample (in order) holding NaN in an input that `coded` marks, whose values the
  // graph makes codes of (inputs_made_codes): a NaN has no code and came out as the zero point's
  // value without a word. RefusedSample "<name> holds NaN at element [0, 2] of input 'x' [1, 4]: give
  // finite values, or leave the sample out". Infinities pass: the range's bound is their code, as a
  // value past the range has. Generated samples hold no NaN and are not read.
  void refuse_nan_made_codes(const std::vector<ModelInput>& inputs, const std::vector<bool>& coded) const;

 private:
  EvaluationSamples() = default;
  std::shared_ptr<const std::vector<Sample>> held_;
  std::vector<std::size_t> positions_;  // a part's: where each of its samples lies in held_
  const FloatModel* model_ = nullptr;  // generated: the model whose inputs they feed
  std::vector<std::mt19937_64> starts_;
  std::size_t count_ = 0;
  std::vector<std::size_t> distinct_;
  std::vector<std::size_t> first_;  // of each sample, where the first of its bytes lies
  std::vector<std::size_t> digests_;  // of each sample, sample_digest
  std::vector<bool> valued_;          // of each sample, whether it holds values
  std::shared_ptr<const Names> names_;  // name_samples', shared by parts
};

// What refuses a sample whose values a graph makes codes of: the first NaN (in input order) in an
// input that `coded` marks (inputs_made_codes), as non_finite_value words it ("holds NaN at element
// [0, 2] of input 'x' [1, 4]"); none when there is none. The one rule of the evaluation and run_on_host.
// `input`, when given, gets the input's position.
std::optional<std::string> nan_made_code(const std::vector<ModelInput>& inputs, const Sample& sample,
                                         const std::vector<bool>& coded, std::size_t* input = nullptr);

// A sample the evaluation refuses for its values, whatever the method: the tools end with it (the
// samples are every method's), the module raises ValueError.
class RefusedSample : public npu::Error {
 public:
  using npu::Error::Error;
};

// What to say where some evaluation samples repeat earlier ones: how many, and that each distinct
// sample counts once; nullopt where none does. The tools and the search give it alike.
std::optional<std::string> repeated_samples_line(const EvaluationSamples& evaluation);

// calibration_samples_line for the `evaluation` samples found among the `calibration` samples by
// their bytes: what the search and npu_eval say before figures measured on them. With batches
// (`calibration_rows`, `evaluation_rows` from batch_rows), an evaluation sample counts when any of
// its rows is a row of a calibration sample: the same rows grouped otherwise are the same data.
std::optional<std::string> seen_samples_line(const std::vector<Sample>& calibration, const EvaluationSamples& evaluation,
                                             std::size_t calibration_rows = 1, std::size_t evaluation_rows = 1);
// The same where only the calibration samples' digests (sample_digest) are kept: a quantized
// graph's, matched by digest alone, its rows' too where they were kept (`calibration_row_digests`,
// row_digests of samples of more than one row); an evaluation sample's rows are matched against
// both (a calibration of single samples is known by its samples' digests).
std::optional<std::string> seen_samples_line(const std::vector<std::size_t>& calibration_digests,
                                             const EvaluationSamples& evaluation, std::size_t evaluation_rows = 1,
                                             const std::vector<std::size_t>& calibration_row_digests = {});

// What a run of generated samples that ONNX Runtime refuses may be refusing: their integers in [1, 8)
// where an input of the model gives a Gather's indices (into a table that may be shorter), or a
// shape, sizes, axes or a count (a Reshape's shape, which the values rarely fit; the places are
// npu_onnx::dims_setting_inputs', values only counted left out). `which` names the samples
// ("evaluation"), `option` what gives real ones ("--evaluation-data"). Put beneath the refusal;
// none where no input gives indices or a shape.
std::optional<std::string> generated_indices_hint(const npu_onnx::ModelProto& model, const std::vector<ModelInput>& inputs,
                                                  std::string_view which, std::string_view option);

// What generate_samples makes for the kinds of input the model has, in the note that says samples
// were generated: `kinds` ("uniform in [0, 1) for float inputs, integers in [1, 8) for integer
// inputs"), and `images`, empty or a clause ("; uint8 input 'u' is an image ...") naming each uint8
// input a Cast makes float of, whose generated values are no image's, with `option`, which gives
// real ones.
struct GeneratedValues {
  std::string kinds;
  std::string images;
};
GeneratedValues generated_values_text(const npu_onnx::ModelProto& model, const std::vector<ModelInput>& inputs,
                                      std::string_view option);

// Refuses samples the tool generated that make an integer divisor of the model 0, before any run
// of them: npu_onnx::check_input_divisor's error for the first such sample, saying the samples
// were generated and that `option` (--calibration-data, --evaluation-data) gives data instead.
// `samples(k, use)` calls `use` with sample k of `count`, each one value per input of `inputs`.
void check_generated_divisors(const npu_onnx::ModelProto& model, const std::vector<ModelInput>& inputs, std::size_t count,
                              const std::function<void(std::size_t, const std::function<void(const Sample&)>&)>& samples,
                              std::string_view option);

// Samples read from one .npy file or folder per input, as quorvia_quantizer::read_npy_samples
// reads them for the model's inputs (the main job reads them so too).
// With `names`, it gets what names sample k: its first input's file and its place there.
using CalibrationSampleNames = std::function<std::string(std::size_t k)>;
std::vector<Sample> read_npy_samples(const FloatModel& model, const std::vector<std::string>& paths,
                                     std::optional<std::size_t> count, CalibrationSampleNames* names = nullptr);
// The same for an evaluation: NaN taken too, each sample named by its file and its place there
// ("x.npy: sample 3 (counted from 0)"), so that refuse_nan_made_codes, once the graph is known,
// refuses a NaN the graph would make a code of as the reader refused it.
EvaluationSamples read_npy_evaluation_samples(const FloatModel& model, const std::vector<std::string>& paths,
                                              std::optional<std::size_t> count);

}  // namespace npu_eval
