// Quantization accuracy end to end: calibrate and quantize an ONNX model, run the quantized graph
// on the host calculator and measure its outputs against ONNX Runtime's outputs of the float model.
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

namespace npu_eval {

using npu_ir_common::Buffer;

// One sample: a buffer per model input that has no initializer, in input order.
using Sample = std::vector<Buffer>;

using ModelInput = quorvia_quantizer::SampleInput;

// A float model with its shapes inferred (the calibrator reads every intermediate tensor's type
// from the value information, which exported models often leave out).
struct FloatModel {
  npu_onnx::ModelProto proto;
  std::vector<std::uint8_t> bytes;
  std::vector<ModelInput> inputs;
  // With its constant subgraphs folded, what folding did (folding_line's text).
  std::optional<std::string> folding;
  // The nodes quantize keeps on ONNX Runtime in float (--keep-float; npu_ir::checked_keep_float).
  npu_ir::KeepFloat keep_float;
  // --input-shape fixed some of its dims: an ONNX Runtime step that fails then says they may be why.
  bool shapes_given = false;
  // The model as given (its shapes fixed and inferred alike), when folding's simplifications moved
  // ONNX Runtime's outputs of `proto` (dynamically quantized operators made float): the float
  // reference runs it, so that the figures measure against the model the user gave.
  std::optional<npu_onnx::ModelProto> given;
  // The model ONNX Runtime's float reference runs.
  const npu_onnx::ModelProto& reference() const { return given ? *given : proto; }
};

// The innermost layer of an ONNX Runtime step's failure (calibration, the float reference) on a
// model whose dims --input-shape fixed.
inline constexpr std::string_view kShapesMayNotSuit = "the shapes given with --input-shape may not suit the model";

// Input dims fixed by the user (--input-shape NAME=1x3x224x224), in the order given.
using InputShapes = npu_onnx::InputShapes;

// Decodes the model, drops the opset imports no node uses, fixes the dims `shapes` name (as
// npu_onnx::fix_input_shapes does), folds its constant subgraphs when `fold` is set
// (fold_onnx_constants; ONNX Runtime's outputs stay the same bits, or the model as given is kept as
// the float reference, FloatModel::given) and runs ONNX shape inference
// on it. Throws npu::Error for undecodable bytes, a model without a graph, opsets the bundled ONNX
// Runtime does not read (before shape inference), a shape naming no input or disagreeing with its
// rank or fixed dims, inputs left with unknown dimensions (npu_onnx::check_static_inputs: one
// message naming each with the --input-shape that fixes it) or an element type that
// samples cannot hold ("input '<name>' has an element type the calibrator does not feed: <type>
// (it feeds ...): ..."). `folder`, the folder of the model's file, is where a Constant's value kept
// in an external file is read from (by folding, or before ONNX Runtime gets the model as given);
// without it such a model is refused.
FloatModel load_model(std::span<const std::uint8_t> bytes, const InputShapes& shapes = {}, bool fold = false,
                      const std::optional<std::filesystem::path>& folder = std::nullopt);
// The same for a decoded model.
FloatModel load_model(npu_onnx::ModelProto decoded, const InputShapes& shapes = {}, bool fold = false,
                      const std::optional<std::filesystem::path>& folder = std::nullopt);
// load_model's steps up to and with shape inference, without refusing open inputs or reading the
// inputs' element types (for a caller that runs the model itself, the Python Calibrator): its
// errors but those two. `folding`, when given and the model is folded, gets folding_line's text;
// `given`, when given, the model as given through the same steps but folding when folding's
// simplifications moved ONNX Runtime's outputs (FloatModel::given).
npu_onnx::ModelProto shaped_model(npu_onnx::ModelProto decoded, const InputShapes& shapes = {}, bool fold = false,
                                  const std::optional<std::filesystem::path>& folder = std::nullopt,
                                  std::optional<std::string>* folding = nullptr,
                                  std::optional<npu_onnx::ModelProto>* given = nullptr);

// The inputs of a model with static input shapes that have no initializer, in input order; npu::Error
// for an element type that samples cannot hold (the text load_model gives).
std::vector<ModelInput> model_inputs(const npu_onnx::ModelProto& model);

// Reads a whole file; npu::Error naming it when it is missing, a folder or cannot be read.
using quorvia_quantizer::read_file;

// `count` seeded samples: uniform in [0, 1) for float inputs, integers in [1, 8) otherwise. Throws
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
  bool empty() const { return count_ == 0; }
  // Calls `use` with sample k (k < size()), made for the call when generated. Throws what `use`
  // throws, and npu::Error when the memory for a generated sample cannot be allocated.
  void with(std::size_t k, const std::function<void(const Sample&)>& use) const;

 private:
  EvaluationSamples() = default;
  std::vector<Sample> held_;
  const FloatModel* model_ = nullptr;  // generated: the model whose inputs they feed
  std::vector<std::mt19937_64> starts_;
  std::size_t count_ = 0;
};

// Refuses samples the tool generated that make an integer divisor of the model 0, before any run
// of them: npu_onnx::check_input_divisor's error for the first such sample, saying the samples
// were generated and that `option` (--calibration-data, --evaluation-data) gives data instead.
// `samples(k, use)` calls `use` with sample k of `count`, each one value per input of `inputs`.
void check_generated_divisors(const npu_onnx::ModelProto& model, const std::vector<ModelInput>& inputs, std::size_t count,
                              const std::function<void(std::size_t, const std::function<void(const Sample&)>&)>& samples,
                              std::string_view option);

// Samples read from one .npy file or folder per input, as quorvia_quantizer::read_npy_samples
// reads them for the model's inputs (the main job reads them so too).
std::vector<Sample> read_npy_samples(const FloatModel& model, const std::vector<std::string>& paths,
                                     std::optional<std::size_t> count);

// "MIN_MAX_ASYM" .. "SQNR_SYM" (in any case) to the method; npu::Error "unknown calibration method
// '<name>'; known: ..." otherwise.
npu_quantizer::CalibrationMethod method_of(const std::string& name);

// Calibrates with the samples and returns the ranges by ONNX tensor name; on a terminal, a bar on
// stderr shows the samples collected once that takes more than a second. A failure ends, when the
// model's shapes were given, in kShapesMayNotSuit (as float_references' does).
npu_quantizer::GivenRanges calibrate(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                     const std::vector<Sample>& samples);

// Imports the model (the nodes of model.keep_float left to ONNX Runtime in float) and quantizes it
// with the ranges as the Python quantize function does; with
// `placement`, what runs where is written there (placement_lines' text).
npu_ir::Graph quantize(const FloatModel& model, const npu_quantizer::GivenRanges& ranges,
                       std::vector<std::string>* placement = nullptr);

// One run of the quantized graph on the host: a copy of `graph` with the sample in its inputs,
// every operator computed, each told to `observer` when one is given. Throws the calculator's error
// report when an operator fails.
npu_ir::Graph run_on_host(const npu_ir::Graph& graph, const FloatModel& model, const Sample& sample,
                          npu_executor_common::calculate::graph::Observer* observer = nullptr);

// The digest of every tensor of a computed graph: (index, FNV-1a of its bytes and its length), in
// index order. What the host-run guard and npu_host_run_digests compare.
std::vector<std::pair<std::uint64_t, std::uint64_t>> tensor_digests(const npu_ir::Graph& run);

// The quantized graph planned for many host runs: its calculation order worked out once, the
// sessions of its ONNX Runtime operators made once, and working copies of the graph that the runs
// reuse (one per run going on at the same time), each put back as a fresh copy after its run,
// instead of a copy of the whole graph, its order and its sessions for every sample.
// Gives the bytes run_on_host gives, in the tensors that `kept` keeps.
class HostRunner {
 public:
  using Kept = npu_executor_common::calculate::graph::Kept;
  // Keeps references to both, which must outlive it. A run's graph holds what `kept` says: every
  // tensor, or the outputs and the tensors named, the others released after their last reader.
  HostRunner(const npu_ir::Graph& graph, const FloatModel& model, Kept kept = Kept::everything());
  // An estimate of the bytes one run holds at its peak (Calculator::peak_bytes).
  std::uint64_t run_bytes() const;
  ~HostRunner();
  HostRunner(const HostRunner&) = delete;
  HostRunner& operator=(const HostRunner&) = delete;
  // Runs the sample as run_on_host does and hands the computed graph to `use`, for the time of
  // that call only. Safe to call from several threads at once. Throws what run_on_host throws,
  // and what `use` throws. `number` as FloatRunner::run's.
  void run(const Sample& sample, npu_executor_common::calculate::graph::Observer* observer,
           const std::function<void(const npu_ir::Graph&)>& use, std::optional<std::size_t> number = std::nullopt) const;

 private:
  const npu_ir::Graph& graph_;
  const FloatModel& model_;
  npu_executor_common::calculate::graph::Calculator calculator_;
  Kept kept_;
  bool enters_onnxruntime_;  // whether a run can call into ONNX Runtime (its step is named then)
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<npu_ir::Graph>> free_;
};

// Where the host runs' time goes: the seconds of the operators of one kind, summed over the
// samples, and how many operators of that kind the graph has.
struct KindTime {
  std::string kind;
  std::size_t operators = 0;
  double seconds = 0;
};
// Adds each operator's time to its kind's figure, over every run it observes (one thread at a time).
class KindTimes final : public npu_executor_common::calculate::graph::Observer {
 public:
  bool timed() const override { return true; }
  void computed(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double seconds) override;
  // Adds the figures of another set of runs.
  void merge(const KindTimes& other);
  // The kinds that ran, by decreasing time (then by name), for `runs` runs observed: `operators`
  // is the computations of the kind per run.
  std::vector<KindTime> table(std::size_t runs) const;

 private:
  std::vector<double> seconds_ = std::vector<double>(npu_ir::kOperatorKindCount, 0.0);
  std::vector<std::size_t> computed_ = std::vector<std::size_t>(npu_ir::kOperatorKindCount, 0);
};
// The table's printed lines: one per kind with its share of the total, then the total per sample.
std::vector<std::string> profile_lines(const std::vector<KindTime>& table, std::size_t samples);

// Whether the model holds QuantizeLinear/DequantizeLinear or operators that compute on integer
// codes (QLinearConv, ConvInteger, MatMulInteger, ...): its float reference then runs at ONNX
// Runtime's basic optimisation level, where the integer QDQ fusions of the full level (kernels of
// their own, which sum differently) do not replace the model's own arithmetic. With --tensors the
// exposed tensors keep the fusions away in any case, so the level makes both figures the same.
bool reference_at_basic_level(const FloatModel& model);
// The report's line saying so, for such a model.
std::optional<std::string> reference_level_line(const FloatModel& model);

// How a declared output's top-1 agreement is counted: over rows of `classes` values (none below 2),
// and whether it holds probabilities (a Softmax's output: values in [0, 1] summing to 1 along its
// axis), judged by that agreement rather than by how much of it is about 0. A Softmax's output
// has rows along its axis when that is the last (or, before opset 13, the flattened axes from it
// on), whatever its rank; any other output as classes_of gives them.
struct OutputRows {
  std::size_t classes = 0;
  bool probability = false;
};
OutputRows output_rows(const npu_onnx::ModelProto& model, const std::string& output, std::span<const std::uint64_t> dims);

// The float model on ONNX Runtime (FloatModel::reference()) with every node output exposed, so that
// intermediate tensors can be compared as well as the declared outputs. Throws the executor's errors.
class FloatRunner {
 public:
  // With `all_tensors` false only the declared outputs are exposed (a run holds only those). A run
  // computes on the calling thread, or with `threads` > 1 on that many of ONNX Runtime's own.
  // With `fused` a model holding QuantizeLinear/DequantizeLinear runs at ONNX Runtime's full
  // optimisation level too, its pairs fused into integer kernels as ONNX Runtime runs such a model by
  // default: for timing that run, never as the reference (see reference_level_line).
  explicit FloatRunner(const FloatModel& model, bool all_tensors = true, std::size_t threads = 1, bool fused = false);
  // The exposed tensors' names in session output order; the declared outputs come first.
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::vector<std::uint64_t>>& shapes() const { return shapes_; }
  const std::vector<npu_onnx::ValueInfoProto>& infos() const { return infos_; }
  std::size_t declared_outputs() const { return declared_; }
  // The threads a run computes on (the constructor's `threads`, at least one).
  std::size_t threads() const { return threads_; }
  // One buffer per exposed tensor, in names() order. `number`, the sample's in its data, is named
  // by the line of an integer division by zero inside ONNX Runtime (npu_onnx::ort::StepScope).
  std::vector<Buffer> run(const Sample& sample, std::optional<std::size_t> number = std::nullopt) const;
  // The same run with the outputs left where ONNX Runtime put them: exposed tensor k is
  // views[position(k)]. Reading a few of many tensors copies none of the others.
  npu_onnx::ort::SessionValues run_in_place(const Sample& sample, std::optional<std::size_t> number = std::nullopt) const;
  // Refuses a sample holding a 0 where the model divides integers by it, before any run of it (a
  // host run beside included): npu_onnx::check_input_divisor's error naming sample `number` of its
  // data, as the calibration names its samples.
  void check_divisors(const Sample& sample, std::size_t number) const;
  std::size_t position(std::size_t k) const { return order_.at(k); }
  // Of declared output k (output_rows).
  const OutputRows& rows(std::size_t k) const { return rows_.at(k); }
  // Where the runs of run_into write: memory made by the first run and written again by each,
  // or, for a model whose outputs cannot be written in place, ONNX Runtime's own placement.
  struct Outputs {
    std::optional<npu_quantizer::OutputBuffers> written;
    bool in_place = true;
    npu_onnx::ort::SessionValues placed;
  };
  // The same run as run_in_place, its outputs written into `outputs` (no outputs allocated per
  // run); the views by session position, valid until the next run into the same outputs.
  std::span<const npu_onnx::ort::TensorView> run_into(const Sample& sample, Outputs& outputs,
                                                      std::optional<std::size_t> number = std::nullopt) const;

 private:
  std::optional<npu_quantizer::OnnxRuntimeExecutor> executor_;
  std::vector<std::string> names_;
  std::vector<npu_onnx::ValueInfoProto> infos_;
  std::vector<std::vector<std::uint64_t>> shapes_;
  std::vector<std::size_t> order_;  // session output position of each exposed tensor
  std::vector<OutputRows> rows_;     // of each declared output
  std::size_t declared_ = 0;
  std::size_t threads_ = 1;
};

// Running error figures of one tensor over the evaluation samples.
class Accuracy {
 public:
  // Adds one sample's reference and measured values (equal lengths; npu::Panic otherwise).
  // `classes` > 1 counts top-1 agreement over rows of that many values.
  void add(std::span<const double> reference, std::span<const double> measured, std::size_t classes = 0);
  // The same without top-1 rows for n values given by position: reference(i) and measured(i).
  template <class Reference, class Measured>
  void add_each(std::size_t n, const Reference& reference, const Measured& measured) {
    for (std::size_t i = 0; i < n; ++i) {
      const double r = reference(i);
      const double e = measured(i) - r;
      signal_ += r * r;
      noise_ += e * e;
      if (!(std::fabs(e) <= max_abs_)) max_abs_ = std::fabs(e);  // NaN sticks
    }
    values_ += n;
  }
  // The same for n values of each of N sets at once, value i of every set in turn: each set's sums
  // in its own order, as add_each gives them, with the sets' chains of additions side by side.
  // reference(k, i) and measured(k, i) give set k's values.
  template <std::size_t N, class Reference, class Measured>
  static void add_side_by_side(const std::array<Accuracy*, N>& sets, std::size_t n, const Reference& reference,
                               const Measured& measured) {
    std::array<double, N> signal, noise, max_abs;
    for (std::size_t k = 0; k < N; ++k) {
      signal[k] = sets[k]->signal_;
      noise[k] = sets[k]->noise_;
      max_abs[k] = sets[k]->max_abs_;
    }
    for (std::size_t i = 0; i < n; ++i) {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < N; ++k) {
        const double r = reference(k, i);
        const double e = measured(k, i) - r;
        signal[k] += r * r;
        noise[k] += e * e;
        if (!(std::fabs(e) <= max_abs[k])) max_abs[k] = std::fabs(e);  // NaN sticks
      }
    }
    for (std::size_t k = 0; k < N; ++k) {
      sets[k]->signal_ = signal[k];
      sets[k]->noise_ = noise[k];
      sets[k]->max_abs_ = max_abs[k];
      sets[k]->values_ += n;
    }
  }
  // The figures add_each leaves from a fresh start after `values` values: the sums and the largest
  // error as its chains of additions give them (a vector walk that adds them so).
  static Accuracy of_sums(double signal, double noise, double max_abs, std::size_t values);
  double signal() const { return signal_; }
  double noise() const { return noise_; }
  // Adds the figures of other values (another sample's).
  void merge(const Accuracy& other);
  // 10 log10(signal / noise) in dB; infinity for an exact result, -infinity for a zero signal with
  // noise, NaN before any value.
  double sqnr_db() const;
  double max_abs_error() const { return max_abs_; }
  std::size_t rows() const { return rows_; }
  std::size_t agreeing_rows() const { return agree_; }
  std::size_t values() const { return values_; }

 private:
  double signal_ = 0, noise_ = 0, max_abs_ = 0;
  std::size_t values_ = 0, rows_ = 0, agree_ = 0;
};

// The number of classes of a classifier-shaped output (rank 1 or 2, last dimension at least 2,
// rows of scores), 0 for any other shape.
std::size_t classes_of(std::span<const std::uint64_t> dims);

// The float values of a tensor's buffer of the given ONNX element type (float, double and the
// integer types); npu::Error for other types.
std::vector<double> values_of(const Buffer& buffer, const npu_onnx::ValueInfoProto& info);
std::vector<double> values_of(std::span<const std::uint8_t> bytes, const npu_onnx::ValueInfoProto& info);

// The dequantized value of every code of an 8-bit per-tensor quantized type, indexed by the code's
// byte: what to_f64_array gives each element of such a tensor, since these are its values. With
// `affine`, every value is (code - zero_point) * scale in doubles, bit for bit.
struct CodeValues {
  std::array<double, 256> values{};
  bool affine = false;
  bool is_signed = false;  // Int8 codes (else Uint8)
  std::int32_t zero_point = 0;
  double scale = 0;
};
// Nullopt for other types and for parameters that do not dequantize (the element walk then says why).
std::optional<CodeValues> code_values(const npu_ir_common::ElementType& et);

// A comparison of `count` 8-bit codes through their values with as many Float32 reference values
// (any alignment), kept for later beside others.
struct CodeComparison {
  const std::uint8_t* codes = nullptr;
  std::vector<std::uint8_t> copied;  // the codes, when the view does not walk the buffer in order
  const std::uint8_t* reference = nullptr;
  std::uint64_t count = 0;
  const CodeValues* values = nullptr;
  Accuracy* into = nullptr;
};
// Makes the comparisons, each merged into its `into` with the figures of Accuracy::add on its
// reference and code values (one fresh Accuracy per comparison), and clears `pending`.
void compare_codes(std::vector<CodeComparison>& pending);

// One quantized operator of a computed graph against the same operator computed in Float32 on the
// dequantized values of its inputs (the float result clipped to the output type's range): an
// operator whose host computation is right stays within about half a unit of the output's last
// place, whatever error its inputs already carry.
struct OperatorFigure {
  std::string kind, name;
  Accuracy accuracy;
  double max_lsb = 0;   // the largest error in units of the output's scale (per-tensor types)
  std::string skipped;  // why the float computation was not possible, when it was not
};
// Every operator of `run` (a graph after run_on_host) with data in all its tensors and a
// quantized first output, in the order of the graph's operator list; host sub-models are left
// out.
std::vector<OperatorFigure> operator_figures(const npu_ir::Graph& run);

// What one method gives.
struct TensorFigure {
  std::string source;           // the ONNX tensor name
  std::string producer;         // the operator kind that writes the quantized tensor
  std::string element_type;     // the quantized tensor's element type
  Accuracy accuracy;
  // The float model's tensor holds integer codes (a QuantizeLinear output of an already quantized
  // model): compared with the quantized tensor's codes, not with their values.
  std::string codes;            // its ONNX element type ("uint8"), empty for a real-valued tensor
  std::string not_compared;     // why its figures are missing, when it is known
  // The float model's tensor on the quantized tensor's own 8-bit grid (rounded, clipped to its
  // range) against itself: the loss of its 8-bit range alone, whatever computes it (per-tensor
  // 8-bit types only; no values otherwise). `clipped` is the part of its noise from values
  // outside the range.
  Accuracy range;
  double clipped = 0;
};
// The smallest and largest of values seen (NaN passed over); low > high before any.
struct Spread {
  double low = std::numeric_limits<double>::infinity(), high = -std::numeric_limits<double>::infinity();
  void add(std::span<const double> values);
  void merge(const Spread& other);
};
struct OutputFigure {
  std::string name;
  std::vector<std::uint64_t> dims;
  Accuracy accuracy;
  Spread reference;  // of the float model's values
  bool probability = false;  // OutputRows::probability
};
// A warning when the float output hardly moves over the evaluation samples (its spread within a
// thousandth of its size, or its RMS within a hundredth of its range: about 0 but for a few values),
// where SQNR and errors say little.
std::optional<std::string> constant_output_warning(const OutputFigure& figure);
struct MethodResult {
  std::string method;
  std::size_t ranges = 0;
  std::size_t graph_operators = 0, host_operators = 0;  // of the quantized graph, and those left to the host
  // The host run's plan (order, kept sessions, code tables) is timed apart from the runs it serves.
  double calibrate_seconds = 0, quantize_seconds = 0, plan_seconds = 0, host_seconds = 0;
  std::vector<OutputFigure> outputs;
  std::vector<TensorFigure> tensors;      // with per-tensor figures only
  std::vector<OperatorFigure> operators;  // with per-operator figures only, on the first sample
  std::vector<std::string> placement;     // what runs where: host operators and crossings
  std::vector<KindTime> profile;          // with the profile only: the host runs' time by kind
  std::vector<std::string> warnings;      // evaluation inputs far outside their calibrated ranges
  std::size_t crossings = 0;              // tensors crossing between the NPU and the host, both ways
  std::string failure;                // the failure's text when a step failed
  // With per-tensor figures: the calibrated ranges, from which measure_remedies quantizes again.
  std::shared_ptr<const npu_quantizer::GivenRanges> calibrated;
};

// How many evaluation samples run at once: as many as the workers and the samples allow, but no
// more than fit `budget` bytes together at `per_sample` bytes each, and one at least (a sample
// larger than half the budget runs alone, so that its peak is the same at any number of samples).
std::size_t samples_in_flight(std::uint64_t per_sample, std::size_t workers, std::size_t samples, std::uint64_t budget);
// The bytes the evaluation's samples in flight may hold together: a quarter of the memory this
// process may allocate (as the sample reader reads it), at most 256 MiB, so that a large model's
// evaluation holds one sample's tensors however many samples it is given.
std::uint64_t evaluation_memory_budget();
// What one sample's runs may hold side by side: the bound of the samples in flight
// (evaluation_memory_budget), or the tools' memory budget when that is smaller
// (npu_quantizer::calibration_memory_budget, NPU_CALIBRATION_MEMORY's).
std::uint64_t sample_memory_bound();
// Whether a sample's float run goes beside its host run (else before it): when the two runs' bytes
// fit sample_memory_bound() together, so that a model of large tensors holds one run at a time (at
// the price of time) and its peak does not depend on how the two runs' peaks happen to meet.
bool float_beside_host(std::uint64_t host_bytes, std::uint64_t float_bytes);
// An estimate of one float run's bytes on ONNX Runtime (of FloatModel::reference()): its inputs and
// declared outputs, and the two largest tensors of the model beside them.
std::uint64_t float_run_bytes(const FloatModel& model);
// The threads of a streamed float run of `float_bytes`: one, or, when it takes more than half of
// sample_memory_bound() (so that its host run goes before it rather than beside it, and the
// workers would wait for it), every one of `workers`. ONNX Runtime's values do not depend on its
// thread count (as the calibration's runs rely on).
std::size_t float_run_threads(std::uint64_t float_bytes, std::size_t workers);
// Whether a float run of `float_bytes` takes ONNX Runtime's plain allocator rather than the pool
// the calibration's sessions share: when twice its bytes pass sample_memory_bound(), and it is
// within twice the larger of the tools' budget and the bound of the samples in flight (a larger
// run keeps the pool, whose failures name the bytes asked for).
bool float_run_in_plain_memory(std::uint64_t float_bytes);

// References of the float model on the evaluation samples: the declared outputs' values for every
// sample when they are small (within the budget of the samples in flight, and within 4 MiB or an
// eighth of one float run's bytes, so that the values kept add little to the evaluation's peak
// whatever the number of samples). Otherwise (`runner` set) the
// names and shapes, and no values: the evaluation runs the float model beside each sample's host
// run and compares as it goes, so that memory does not grow with the samples; with `all_tensors`
// the declared outputs are followed by every other exposed tensor, the float run exposing them.
// On a terminal, a bar on stderr shows the samples run once that takes more than a second.
struct References {
  std::vector<std::string> names;
  std::vector<std::vector<std::uint64_t>> shapes;
  std::size_t declared = 0;
  std::vector<std::vector<std::vector<double>>> values;  // [sample][declared output][element]; none with a runner
  std::shared_ptr<const FloatRunner> runner;             // the float model's runs, beside the host runs
  bool all_tensors = false;                              // the runner exposes every tensor
  std::uint64_t output_bytes = 0;                        // of the declared outputs over the samples, as values
  std::uint64_t kept_bytes = 0;                          // the most values kept for every sample may hold
  std::vector<OutputRows> rows;                          // of each declared output
  double seconds = 0;
};
// `budget` is that of the samples in flight (evaluation_memory_budget()).
References float_references(const FloatModel& model, const EvaluationSamples& samples, bool all_tensors);
References float_references(const FloatModel& model, const EvaluationSamples& samples, bool all_tensors,
                            std::uint64_t budget);

// Calibrates, quantizes, runs the evaluation samples on the host and measures. Without per-tensor
// figures the samples run side by side on the pool; with them one sample at a time, its host run
// and its float run (every exposed tensor) compared tensor by tensor into running sums and then
// dropped, so at most one sample's tensors from each side are held. Per-tensor figures need
// references made with all_tensors. With `profile` each host run's operators are timed by kind.
// A failing step is kept in `failure` with the error report's text, never thrown.
MethodResult evaluate_method(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                             const std::vector<Sample>& calibration, const EvaluationSamples& evaluation,
                             const References& references, bool per_tensor, bool per_operator = false,
                             bool profile = false);

// The same from ranges calibrated beforehand (by `method`): what follows the calibration.
MethodResult evaluate_ranges(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                             const npu_quantizer::GivenRanges& ranges, const EvaluationSamples& evaluation,
                             const References& references, bool per_tensor);

// The same for a graph quantized beforehand (by the Python quantize) with `ranges`, from `model`:
// what follows the quantization, its placement left empty; `label` stands for the method's name
// in the result and its warnings ("the graph").
MethodResult evaluate_graph(const FloatModel& model, const npu_ir::Graph& graph, const npu_quantizer::GivenRanges& ranges,
                            const EvaluationSamples& evaluation, const References& references, const std::string& label);

// A warning when a method's SQNR of an output is below 3 dB (-inf included): its error is about as
// large as the signal. Its advice names --calibration-data unless `calibration_data` (the user's
// samples) were given.
std::optional<std::string> low_sqnr_warning(const std::string& method, const OutputFigure& figure,
                                            bool calibration_data = false);
// The line that stands in place of a method's figures when none of the model's operators runs on
// the NPU (its quantized graph is the float model); nullopt otherwise.
std::optional<std::string> nothing_on_npu_line(const MethodResult& result);

// "best method by SQNR: output 'y' MIN_MAX_ASYM (22.41 dB), ..." over the methods that gave
// figures and run something on the NPU; nullopt for fewer than two. A probability output
// (OutputRows) with top-1 rows is ranked by its top-1 agreement first ("best method by SQNR
// (probabilities by top-1 agreement): output 'p' MSE_SYM (top-1 agreement 99.5%, 31.20 dB)").
// Flagged figures are not ranked:
// an output whose float output hardly moves (constant_output_warning), a method's figure below
// 3 dB (low_sqnr_warning), a method whose evaluation inputs it clips (input range warnings); an
// output left without a figure is named at the end ("; left out, as flagged above: output 'z'").
std::optional<std::string> best_methods_line(const std::vector<MethodResult>& results);
// The SQNR below which the best method's figure of an output is still low.
inline constexpr double kLowBestDb = 20;
// With two or more ranked methods, a warning per output (not a probability output) whose best
// figure in best_methods_line is below kLowBestDb, pointing to --tensors and --search-keep-float.
std::vector<std::string> low_best_warnings(const std::vector<MethodResult>& results);

// What ends the per-tensor figures: the first (at most three, in graph order) tensors whose SQNR is
// below `min_db`, each with the ONNX node that writes it, and the --keep-float that keeps those
// nodes on ONNX Runtime in float (each by its name, by its op type when it has none), or that
// every compared tensor is at or above it. Nullopt without per-tensor figures.
std::optional<std::string> low_tensors_line(const MethodResult& result, const FloatModel& model, double min_db);
// The threshold of that line when --min-sqnr gives none.
inline constexpr double kLowTensorDb = 20;

// Where the loss arises: a compared tensor against what its ONNX node reads (the lowest SQNR of
// its inputs' figures, looking through tensors without one to theirs), and the remedy that can
// help, from how much of the loss its own 8-bit range accounts for.
struct TensorLoss {
  enum class Remedy {
    KeepOperator,  // the writer's arithmetic loses (or turns its inputs' error into more): keep the node in float
    KeepTensor,    // the tensor's 8-bit range loses: keep the tensor in float (writer and readers on ONNX Runtime)
    OtherMethod,   // its calibrated range clips it: another calibration method, or data like the evaluation's
    // The writer, no weighted operator, turns the grid of what it reads into far more error (a
    // logarithm of coarse codes): keep that input tensor in float, so that the writer reads floats.
    KeepInput,
  };
  std::string tensor;           // the ONNX tensor
  std::string writer, op_type;  // its ONNX node (name, empty when unnamed) and op type
  double db = 0;                // its SQNR
  std::optional<double> input_db;  // of what it reads; none when it reads only graph inputs and weights
  std::string input;            // the input tensor of that figure
  double loss_db = 0;           // input_db - db, or (without input_db) its range's figure - db; at least 0
  // The SQNR of the noise it adds to what it reads (its own noise less its input's, against its
  // signal): what the ranking orders by, the lowest first; infinity when it adds none.
  double added_db = std::numeric_limits<double>::infinity();
  std::optional<double> range_db;  // TensorFigure::range's SQNR
  Remedy remedy = Remedy::KeepOperator;
  std::string keep;  // the --keep-float entries of the remedy (node names, or a tensor); empty for OtherMethod
  bool range_loses = false;  // its 8-bit range accounts for half the noise it adds, or more
  // The remedies measured (measure_remedies): each form kept in float, quantized again from the
  // same ranges, and what it gains on the lowest output over the graph as given.
  struct Trial {
    std::string form;  // "operator", "tensor" or "input" (what it reads)
    std::string keep;  // its --keep-float entries
    double gain_db = 0;
  };
  std::vector<Trial> trials;
  std::string output;   // the output the gains are on: the lowest one of the graph as given
  bool several = false; // the model has more outputs than that one
  std::string failure;  // the measurement's failure, when it failed
  bool measured = false;
  std::string method;   // the calibration method of the figures
};
// Every compared tensor of a result with per-tensor figures that an ONNX node writes, by the noise
// each adds (added_db), the largest first (then in graph order). A tensor's writer is its ONNX
// node together with the nodes between it and the figures it reads (those folded into one
// quantized operator with it, or moved on the host), which its operator remedy keeps.
std::vector<TensorLoss> tensor_losses(const MethodResult& result, const FloatModel& model);
// How many losses --tensors lists.
inline constexpr std::size_t kListedLosses = 5;
// Measures the remedies of the first `count` losses that add noise, as the search's first round
// does: from `ranges` (calibrated by `method`) and one float run of the evaluation samples, each
// of keeping the writer, the tensor and what it reads in float (a set of nodes once, whichever
// losses name it), beside model.keep_float, quantized again and run side by side on the pool,
// against the graph as given. On a terminal, a bar on stderr shows the trials done. A failure is
// kept in each measured loss's `failure`, never thrown.
void measure_remedies(std::vector<TensorLoss>& losses, const FloatModel& model, npu_quantizer::CalibrationMethod method,
                      const npu_quantizer::GivenRanges& ranges, const EvaluationSamples& evaluation,
                      std::size_t count = kListedLosses);
// The least gain a measured remedy must reach to be printed as one.
inline constexpr double kLeastRemedyGainDb = 0.10;
// The printed ranking: a heading and the first `count` losses, each measured one with the remedy
// that gains most on the outputs and its gain, or, where none gains kLeastRemedyGainDb, saying so
// and what can help instead.
std::vector<std::string> loss_lines(const std::vector<TensorLoss>& losses, std::size_t count = kListedLosses);

// The measured search for what to keep in float (--search-keep-float): from one calibration and
// one float run of the evaluation samples, tries each of the first `candidates` tensors of the
// ranking (tensor_losses), kept as its operator and as a tensor, quantizes again from the same
// ranges, measures every output, keeps the best gain and repeats.
struct SearchOptions {
  std::optional<double> target_db;  // stop once every output reaches it
  double budget = 0.10;             // the most host time may grow, as a fraction of the baseline's
  double least_gain_db = 0.1;       // a step must gain this much
  std::size_t candidates = 20;
};
struct SearchStep {
  std::string kept;                // the --keep-float entry this step added (empty for the baseline)
  std::string form;                // "operator" or "tensor"
  std::string why;                 // the ranking's reason
  double gain_db = 0;              // of the lowest output's SQNR over the step before
  std::vector<double> output_db;   // every output's SQNR after the step
  std::size_t host_operators = 0;  // on ONNX Runtime
  std::size_t crossings = 0;       // tensors crossing between the NPU and the host
  double host_seconds = 0;         // the evaluation samples' host runs, timed alone
};
struct KeepFloatSearch {
  std::string method;
  std::vector<std::string> output_names;
  SearchStep baseline;
  std::vector<SearchStep> steps;
  std::vector<std::string> keep;  // every --keep-float entry, the given ones first
  std::string stopped;            // why the search ended
  std::size_t trials = 0;
  std::string failure;            // the failure's text when a step failed
};
// Searches from model.keep_float's entries `given` (what --keep-float named; kept throughout).
KeepFloatSearch search_keep_float(const FloatModel& model, npu_quantizer::CalibrationMethod method,
                                  const std::vector<Sample>& calibration, const EvaluationSamples& evaluation,
                                  const std::vector<std::string>& given, const SearchOptions& options);
// The printed search: the baseline, one line per step, why it stopped and the --keep-float line.
std::vector<std::string> search_lines(const KeepFloatSearch& search);
// The --keep-float line to reuse ("--keep-float a,b"), nullopt when nothing is kept.
std::optional<std::string> keep_float_option(const std::vector<std::string>& keep);

// The printed forms: one line per output, one per tensor, one per operator.
std::string output_line(const OutputFigure& figure);
std::string tensor_line(const TensorFigure& figure);
std::string operator_line(const OperatorFigure& figure);
// The allocator settings of npu_eval's process, called first: every host run allocates and frees
// the same tensors again, so those below 4 MiB are kept in the heap instead of being mapped and
// returned each time (their pages are not faulted in anew on every operator; the evaluation gives
// them back after each sample of 1 MiB or more); larger ones, the tensors of large inputs, are
// mapped and returned when released, so that the heap's free blocks, which the threads' arenas
// keep apart, do not add up to more than what is live.
void configure_allocator();
// The text of a failure: an error report's every layer on one line ("outer: cause: root"), an
// importer error's report, what ran out for a failed allocation, else what().
std::string failure_text(const std::exception& e);
// "inf", or the figure with two decimals.
std::string db_text(double db);

}  // namespace npu_eval
