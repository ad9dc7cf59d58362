// The float model on ONNX Runtime: the runner that exposes its tensors, the reference level,
// and the references of the evaluation samples.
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

#include "npu_eval/figures.h"
#include "npu_eval/samples.h"

namespace npu_eval {

// Whether the model holds QuantizeLinear/DequantizeLinear or operators that compute on integer
// codes (QLinearConv, ConvInteger, MatMulInteger, ...): its float reference then runs at ONNX
// Runtime's basic optimisation level, where the integer QDQ fusions of the full level (kernels of
// their own, which sum differently) do not replace the model's own arithmetic. With --tensors the
// exposed tensors keep the fusions away in any case, so the level makes both figures the same.
bool reference_at_basic_level(const FloatModel& model);
// The report's line saying so, for such a model.
std::optional<std::string> reference_level_line(const FloatModel& model);
// What the float reference is, where it is not simply ONNX Runtime's run of the model at its full
// level: the model as given (FloatModel::given), and reference_level_line. The tools print these
// lines; evaluate gives them among its warnings.
std::vector<std::string> float_reference_lines(const FloatModel& model);

// The float model on ONNX Runtime (FloatModel::reference()) with every node output exposed, so that
// intermediate tensors can be compared as well as the declared outputs. Throws the executor's errors.
// The nodes of the model's main graph that decide the dims of its value `output` through an If or a
// Loop it is computed from: each such node (nearest first), then the nodes writing what decides it
// (an If's condition; a Loop's trip count, condition and first values, from which its body may
// compute its condition) and every node those are computed from, nearest first (keeping only the
// nearest in float leaves what it reads quantized), by their names in the model; none where no If or Loop is among what
// computes it, or no node of them has a name.
std::vector<std::string> output_deciders(const npu_onnx::GraphProto& graph, const std::string& output);

class FloatRunner {
 public:
  // With `all_tensors` false only the declared outputs are exposed (a run holds only those). A run
  // computes on the calling thread, or with `threads` > 1 on that many of ONNX Runtime's own.
  // With `fused` a model holding QuantizeLinear/DequantizeLinear runs at ONNX Runtime's full
  // optimisation level too, its pairs fused into integer kernels as ONNX Runtime runs such a model by
  // default: for timing that run, never as the reference (see reference_level_line).
  explicit FloatRunner(const FloatModel& model, bool all_tensors = true, std::size_t threads = 1, bool fused = false);
  // The runner of the declared outputs alone, for a caller that reads no more of the model's
  // weights (an evaluation of a graph quantized beforehand): the session is made from the bytes of
  // FloatModel::reference() with that model's weights dropped meanwhile (npu_onnx::drop_unread_values),
  // so that they are not held by the decoded model beside the bytes and the session. `model` keeps
  // its descriptions (names, types, shapes, the small constants); the runs are those of the other
  // constructor's, byte for byte.
  struct DroppingWeights {};
  FloatRunner(FloatModel& model, std::size_t threads, DroppingWeights);
  // The exposed tensors' names in session output order; the declared outputs come first.
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::vector<std::uint64_t>>& shapes() const { return shapes_; }
  const std::vector<npu_onnx::ValueInfoProto>& infos() const { return infos_; }
  std::size_t declared_outputs() const { return declared_; }
  // Whether exposed tensor k has dims the model or ONNX Runtime gives before any run: where neither
  // does (a Loop's scan output, say), shapes()[k] is empty and the dims come only with each run's value.
  bool dims_known(std::size_t k) const { return executor_->output_rank_known(order_.at(k)); }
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
  // The nodes that decide declared output k's dims where an If or Loop of the main graph gives
  // them (output_deciders): named when a run's dims differ from the float model's.
  const std::vector<std::string>& deciders(std::size_t k) const { return deciders_.at(k); }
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

  // With every tensor exposed, when one run's tensors pass sample_memory_bound() together, the
  // exposed tensors in parts of about that many bytes (in the order ONNX Runtime computes them),
  // each run by a session of its own over the nodes of ONNX Runtime's graph optimized for this
  // runner's session that its tensors need, so that it computes this session's values (a node
  // holding graphs, an If, Loop or Scan, goes whole into a part with the nodes of every value its
  // graphs read, at any depth); a part holds its own tensors and what it computes on the way. A
  // tensor of a size only the run gives (a NonZero's, a Loop's stacked trips) counts in no sum and
  // goes in a part apart from the parts of known sizes, whose outputs ONNX Runtime places. One
  // part (the whole run) otherwise.
  std::size_t parts() const { return std::max<std::size_t>(parts_.size(), 1); }
  // The part of exposed tensor k (names() order).
  std::size_t part_of(std::size_t k) const { return parts_.empty() ? 0 : part_of_.at(k); }
  // Part `part`'s tensors of the sample, written into `outputs` (what they held before released
  // first): the views by session position as run_into gives them, those of other parts empty.
  struct PartOutputs {
    std::vector<Buffer> buffers;
    npu_onnx::ort::SessionValues placed;  // of a part whose sizes only the run gives
    std::vector<npu_onnx::ort::TensorView> views;
  };
  std::span<const npu_onnx::ort::TensorView> run_part(const Sample& sample, std::size_t part, PartOutputs& outputs,
                                                      std::optional<std::size_t> number = std::nullopt) const;

  // The runners alive in the process, and the most alive at once since reset_most_alive(): each
  // holds a session of the model's weights, so two side by side hold them twice.
  static std::size_t alive();
  static std::size_t most_alive();
  static void reset_most_alive();

 private:
  struct Part {
    std::shared_ptr<const npu_quantizer::OnnxRuntimeExecutor> executor;
    std::vector<std::size_t> inputs;     // the sample's input of each of its session's inputs
    std::vector<std::size_t> positions;  // this runner's session position of each of its outputs
    // Its outputs' bytes, written in place; none where some size only the run gives (ONNX Runtime
    // places them).
    std::optional<std::vector<std::uint64_t>> sizes;
  };
  // Splits the exposed tensors of `exposed` (this runner's model, described without its weights;
  // `exposed_bytes` its session's bytes, which hold them, or `bytes_again` makes them where the
  // session took them) into parts_ when they pass the bound together; leaves parts_ empty where a
  // graph cannot be so split.
  void make_parts(const FloatModel& model, const npu_onnx::ModelProto& exposed, std::vector<std::uint8_t> exposed_bytes,
                  const std::function<std::vector<std::uint8_t>()>& bytes_again);
  // Both constructors: with `dropped` (the model's reference, declared outputs only) its weights
  // go once the session's bytes are made.
  FloatRunner(const FloatModel& model, bool all_tensors, std::size_t threads, bool fused, npu_onnx::ModelProto* dropped);
  // Counts this runner among those alive, whichever way it was made.
  struct Counted {
    Counted();
    Counted(const Counted&);
    Counted& operator=(const Counted&) = default;
    ~Counted();
  };
  Counted counted_;
  std::vector<Part> parts_;
  std::vector<std::size_t> part_of_;
  std::optional<npu_quantizer::OnnxRuntimeExecutor> executor_;
  std::vector<std::string> names_;
  std::vector<npu_onnx::ValueInfoProto> infos_;
  std::vector<std::vector<std::uint64_t>> shapes_;
  std::vector<std::size_t> order_;  // session output position of each exposed tensor
  std::vector<OutputRows> rows_;     // of each declared output
  std::vector<std::vector<std::string>> deciders_;  // of each declared output
  std::size_t declared_ = 0;
  std::size_t threads_ = 1;
};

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
  std::vector<bool> dims_known;  // of each declared output (FloatRunner::dims_known)
  std::vector<std::vector<std::string>> deciders;  // of each declared output (FloatRunner::deciders)
  std::size_t declared = 0;
  std::vector<std::vector<std::vector<double>>> values;  // [sample][declared output][element]; none with a runner
  std::shared_ptr<const FloatRunner> runner;             // the float model's runs, beside the host runs
  bool all_tensors = false;                              // the runner exposes every tensor
  std::uint64_t output_bytes = 0;                        // of the declared outputs over the samples, as values
  std::uint64_t kept_bytes = 0;                          // the most values kept for every sample may hold
  std::vector<OutputRows> rows;                          // of each declared output
  double seconds = 0;
  bool released = false;        // release_runner let the runner go: restore_runner makes it again
  bool weights_dropped = false;  // made by float_references_dropping_weights: the model cannot make it again
};
// `budget` is that of the samples in flight (evaluation_memory_budget()). Values of up to
// `kept_at_least` bytes are kept whatever the float run's size (within `budget`): a caller that
// would otherwise hold the session, and its copy of the weights, beside every later run.
References float_references(const FloatModel& model, const EvaluationSamples& samples, bool all_tensors);
References float_references(const FloatModel& model, const EvaluationSamples& samples, bool all_tensors,
                            std::uint64_t budget, std::uint64_t kept_at_least = 0);
// The references of the declared outputs for a caller that reads no more of the model's weights
// (an evaluation of a graph quantized beforehand): those of float_references(model, samples, false),
// byte for byte, their runner made with FloatRunner::DroppingWeights, so that `model` keeps only its
// descriptions after it.
References float_references_dropping_weights(FloatModel& model, const EvaluationSamples& samples);
// Lets the references' float session go once nothing reads them again (the last method evaluated:
// its remedies and the search make sessions of their own), and gives back the memory it held, so
// that theirs do not stand beside it; the names, shapes and kept values stay.
void release_runner(References& references, const FloatModel& model);
// Whether the references' float session is let go between methods (release_runner) and made again
// for each method's evaluation (restore_runner), so that no calibrator's or remedy's session stands
// beside it: for a model of 16 MiB or more. A smaller model's session is kept, as making it again
// would cost time for little memory.
bool release_between_methods(const FloatModel& model);
// Makes the float session release_runner let go again, for a method evaluated after work that ran
// without it (its calibration, the method before's remedies): the same session of the same model,
// so the same runs, byte for byte, and the same names and shapes. Nothing where none was let go;
// npu::Panic for references of float_references_dropping_weights (the model's weights are gone).
void restore_runner(References& references, const FloatModel& model);

}  // namespace npu_eval
