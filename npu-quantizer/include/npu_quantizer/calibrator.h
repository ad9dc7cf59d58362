// The model calibrator beneath the Python Calibrator: runs a float ONNX model over samples and
// keeps one calibrator per float tensor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "npu_onnx/type_words.h"
#include "npu_quantizer/calibration_groups.h"
#include "npu_quantizer/calibration_statistics.h"
#include "npu_quantizer/onnx_runtime_executor.h"
#include "npu_quantizer/tensor_calibrator.h"
#include "npu_utils/error.h"
#include "npu_utils/error_report.h"
#include "npu_utils/host_memory.h"

namespace npu_quantizer {

// The ten calibration methods, values 0..9.
enum class CalibrationMethod : std::uint8_t {
  MinMaxAsym = 0, MinMaxSym = 1, EntropyAsym = 2, EntropySym = 3, PercentileAsym = 4,
  PercentileSym = 5, MseAsym = 6, MseSym = 7, SqnrAsym = 8, SqnrSym = 9,
};
// "MIN_MAX_ASYM", ..., "SQNR_SYM".
std::string_view method_name(CalibrationMethod method);

// The calibrator kind of a method. Throws CalibrationError (Value) "`percentage` was not between 0
// and 100: <p>" for the two percentile methods only.
CalibratorKind calibrator_kind_of(CalibrationMethod method, double percentage);

// Which Python exception a failure becomes: ValueError, RuntimeError, NotImplementedError, or the
// plain Exception (a range computation).
enum class FailureKind { Value, Runtime, NotImplemented, Range };

// A calibration failure; what() is the message the Python exception carries, and the report's
// further layers (its causes) say what to do about it.
class CalibrationError : public npu_utils::ErrorReport {
 public:
  CalibrationError(FailureKind kind, std::string message) : npu_utils::ErrorReport(std::move(message)), kind_(kind) {}
  CalibrationError(FailureKind kind, npu_utils::ErrorReport report)
      : npu_utils::ErrorReport(std::move(report)), kind_(kind) {}
  FailureKind kind() const noexcept { return kind_; }

 private:
  FailureKind kind_;
};

// Refuses, with the Calibrator's own CalibrationError (FailureKind::Value), a declared output of
// the model that no node computes: its input or one of its initializers itself, which is valid
// ONNX but gives the calibration, which returns node outputs, nothing to return. What every
// method's Calibrator refuses, for a tool to say once. A graph without nodes computes none of its
// outputs: it is refused as such, in the tools' one text, "the model holds a graph without nodes,
// so there is nothing to calibrate or quantize: ..." (npu::Error).
void check_outputs_computed(const npu_onnx::ModelProto& model);

// The graph's inputs that are also initializers, in input order: ONNX's form of an input with a
// default value, which the toolchain takes as the constant it holds (no sample feeds it).
std::vector<std::string> initializer_inputs(const npu_onnx::GraphProto& graph);

// The element types a sample array may have (NumPy dtypes float32, int32, int8, uint8, int64 for
// the token ids and positions that exporters take as Int64 inputs, and bool for masks and
// conditions, one byte of 0 or 1 each). The types after Bool only the float run feeds: every other
// numeric type of a fixed width that NumPy and ONNX Runtime both hold, for a model whose own inputs
// take them (its reference is the model's, not the calibrated one's).
enum class ArrayType { Float32, Int32, Int8, Uint8, Int64, Bool, Float64, Float16, Int16, Uint16, Uint32, Uint64 };

// The NumPy attribute of a dtype named as messages name it, for a remedy to quote: "numpy.bool_"
// for "bool" (NumPy before 2.0 has no numpy.bool), "numpy.<name>" for the others.
std::string numpy_attribute(std::string_view dtype);

// A declared model output of one sample: its data, dimensions and NumPy typestr ("f4", "i8", ...).
struct SampleOutput {
  Buffer data;
  std::vector<std::uint64_t> dims;
  std::string typestr;
  std::string name;  // the declared output's, for a message about it
};

// The variable that sets the bytes of node outputs a calibration holds at once.
inline constexpr const char* kCalibrationMemoryVariable = "NPU_CALIBRATION_MEMORY";

// A tensor's bytes by its description: none without a shape of known dimensions and a type of
// fixed width.
std::optional<std::uint64_t> described_bytes(const npu_onnx::ValueInfoProto& info);

// That budget: NPU_CALIBRATION_MEMORY when set (bytes, or with K, M or G for KiB, MiB, GiB), else
// the smaller of 1 GiB and a quarter of what the process may allocate (allocatable_host_memory).
// Throws CalibrationError (Value) naming the variable for a value that is no byte count or zero.
std::uint64_t calibration_memory_budget();
// The same with what the process may allocate as `memory` gives it (one reading of the host's
// memory for every budget of a decision): NPU_CALIBRATION_MEMORY still comes first.
std::uint64_t calibration_memory_budget(const npu_utils::HostMemory& memory);

// How a calibrator runs a sample: in one run, or in groups of node outputs, one run each.
struct CalibrationGroups {
  std::size_t count = 1;
  std::uint64_t budget = 0;
  std::uint64_t largest = 0;  // the bytes the largest group holds while it runs, of tensors of known size
  // The tensors the groups hold whose size only the run gives (in no figure), each once, in running
  // order: the model's own by name, and how many more are tensors of ONNX Runtime's graph alone
  // (the forms it runs, its fusions), whose names the model does not know.
  std::vector<std::string> unsized;
  std::size_t unsized_runtime = 0;
  // How many of those have a size that follows a sample's values (a NonZero of an input's), which
  // no folding of constants fixes.
  std::size_t unsized_by_samples = 0;
  // How many others have a size that an If, Loop or Scan gives at the run (a Loop's trips, an If's
  // branch), which folding leaves to the run as it does those nodes.
  std::size_t unsized_by_graphs = 0;
  // Why a sample whose run holds more than the budget runs whole all the same (empty: it does not).
  std::string whole_because;
  // The largest node output of a known size that the largest group holds (with groups).
  std::string largest_output;
  std::uint64_t largest_output_bytes = 0;
  // Where that tensor is ONNX Runtime's own (its channel-blocked copy of a value of the model): its
  // name there, and the node that writes it; largest_output is then the model's value it holds, if
  // one is found (an input where `of_input`), else empty.
  std::string runtime_tensor;
  std::string runtime_writer;
  bool of_input = false;
};

class Calibrator {
 public:
  // Decodes the model, exposes every node output and builds the executor; the main graph's Constant
  // float weights the import would take as initializers the session holds as such (HeldConstant),
  // their ranges those of their values at every sample. Throws CalibrationError:
  // Value for undecodable bytes, a declared output that is no node output and a bad percentage;
  // Runtime for missing value information, external data and executor failures. A model with
  // integer operators is calibrated like any other (its float tensors); a failure of the executor
  // or of a run that comes from them says so (IntegerOperators::explain).
  //
  // The node outputs a sample exposes are held within calibration_memory_budget(): samples in
  // flight only as many as fit, and when one sample's do not fit, they are split into groups
  // (split_into_groups) that each sample runs one after another, each in a session of its own
  // (the same threading) over its part of the graph ONNX Runtime optimized for the whole model,
  // their values fed in the same order to the same calibrators, so that every range is the one a
  // single run gives; the tensors of their nodes (those of a known size and a type passed by
  // value) are written into one block of memory planned for a sample, of about the largest
  // group's bytes, rather than into ONNX Runtime's pool. A failure of a group's run leaves the groups before
  // it collected for that sample; a graph ONNX Runtime cannot save or run in parts is calibrated in
  // one run per sample. Throws as calibration_memory_budget too.
  Calibrator(std::span<const std::uint8_t> model, CalibrationMethod method, double percentage = 99.99);
  // The same for a decoded model, which it takes over: no encoding of the model beside the decoded
  // one.
  Calibrator(npu_onnx::ModelProto&& model, CalibrationMethod method, double percentage = 99.99);
  // The same for a model the caller keeps: the calibrator holds a copy without its weights
  // (npu_onnx::described_copy), and the session's bytes are made from the caller's, so that no
  // copy of the weights stands beside the caller's and their encoding.
  Calibrator(const npu_onnx::ModelProto& model, CalibrationMethod method, double percentage = 99.99);

  // The groups a sample runs in and the budget they keep to.
  const CalibrationGroups& groups() const { return groups_info_; }
  // With more than one group, the line the tools print of them: "calibration runs each sample in
  // <n> groups of node outputs to keep within <budget> (NPU_CALIBRATION_MEMORY); the largest holds
  // <b>", sizes in binary units, and where the largest passes the budget, why (a node output that
  // alone passes it, or what a node holds with its inputs) and the budget it would need; then the
  // tensors whose size only the run gives, which no figure counts, and what can fix them; empty
  // with one.
  std::string groups_text() const;

  std::size_t input_count() const { return executor_->input_shapes().size(); }
  // The dims of input i as the session feeds it (i < input_count()).
  const std::vector<std::uint64_t>& input_dims(std::size_t i) const { return executor_->input_shapes().at(i); }
  // The name of input i and the NumPy dtype name ("float32", ...) of its element type.
  const std::string& input_name(std::size_t i) const { return inputs_.at(i).name; }
  // The model's inputs with a default value (initializer_inputs), which no sample feeds.
  const std::vector<std::string>& constant_inputs() const { return constant_inputs_; }
  std::string_view input_dtype_name(std::size_t i) const;
  // Samples collected so far (by any method); may be read from another thread while collect_all
  // runs (a progress bar).
  std::size_t collected() const { return collected_.load(std::memory_order_relaxed); }

  // Checks one sample array against input i before anything runs. Throws CalibrationError (Value)
  // "a tensor of shape [..] (<type>) is invalid for input of shape [..] (<type>)", beneath it the
  // input, `sample` (counted from 0) where given, and what to give it.
  void check_input(std::size_t i, ArrayType type, std::span<const std::uint64_t> dims,
                   std::optional<std::size_t> sample = std::nullopt) const;

  // Processes one sample (one buffer per input, already checked): runs the model (on the calling
  // thread: the session has no intra-op workers, which only slowed the runs) and hands every
  // float input and node output to its tensor's calibrator (tensors side by side on the pool); an
  // empty tensor is passed over (it gets no calibrator). Throws CalibrationError: Value "expected
  // {n} input(s) but got {m}"; Runtime for run and collection failures, among them a float tensor
  // input whose values are none of them finite and some NaN ("tensor '{name}' has no finite value
  // in sample {k} (...); it is a graph input: ...": the sample itself holds no number there);
  // a node output whose values are none of them finite (all infinite, a mask of -inf, or NaN, a
  // fully masked row's Softmax) gives its range nothing from the sample, which is collected
  // (never_finite names a tensor that no sample gives a finite value, nan_samples one that some
  // gave none with a NaN), as does a graph input all infinite;
  // NotImplemented / Value for tensors of unsupported / invalid element types (checked in order
  // before any value is handed over; the tensors before a bad one are still collected). Any other
  // failure of the sample (its run, in one part or in groups, or its values) leaves the calibrator
  // as it was before it; the samples collected before stay.
  void collect(const std::vector<Buffer>& inputs);
  // Processes the samples that `next` gives, as collect does one after another, until it gives
  // none. `next` is called on the calling thread only, and only as far ahead as samples are held.
  // With more than one sample and more than one core the process may use (its CPU mask and the
  // pool), several runs are in flight at once (about half those cores, at least two, at most
  // four), on the pool's workers and the calling thread, and the samples are collected in sample
  // order as their runs end, their tensors side by side on the other cores; at most two samples
  // more than the runs are held at a time (one being collected and one waiting for its turn while
  // the others run), fewer where the model's node outputs are large. A single sample, or a single
  // core, runs as collect does. Failures are those of collect and of `next`, raised in sample
  // order: the samples before the failing one are collected, nothing after it; runs still in
  // flight are waited for and dropped.
  //
  // With `poll`, the collection can be stopped from the calling thread: the work runs on other
  // threads while the calling thread serves `next` and calls `poll` before each sample it asks for
  // and at least every 100 ms while it waits. An exception from `poll` stops the collection: the
  // runs under way end (ONNX Runtime's terminate flag), everything is waited for and released, and
  // the exception is raised; the samples collected before stay collected.
  void collect_all(const std::function<std::optional<std::vector<Buffer>>()>& next,
                   const std::function<void()>& poll = {});

  // The same, returning the declared outputs of the sample in the model's output order.
  std::vector<SampleOutput> collect_and_return_outputs(const std::vector<Buffer>& inputs);

  // Number of tensors with a calibrator.
  std::size_t calibrator_count() const { return calibrators_.size(); }
  // The float inputs and node outputs, in feeding order, that some sample fed but whose values
  // were all infinite in every one of them: they have no calibrator and no range. Each with what
  // it is: "a graph input" or "the output of node '<name>' (<op>)".
  // Those that a restored calibration named so (restore_statistics) come first, until a sample
  // gives them values.
  std::vector<std::pair<std::string, std::string>> never_finite() const;
  // The calibrated node outputs that some collected samples gave no finite value and a NaN, in
  // feeding order (NanSamples). Those that a restored calibration named so come first, their
  // samples' numbers followed by those of samples collected since.
  std::vector<NanSamples> nan_samples() const;
  // Every calibrated tensor's (name, (min, max)), in the order tensors were first met; on_tensor
  // is called as each tensor is taken up (a progress bar). Throws CalibrationError (Range).
  std::vector<std::pair<std::string, Range>> compute_range(const std::function<void()>& on_tensor = {}) const;

  // From now on every tensor keeps what all ten methods read (StatisticsCalibrator), so that its
  // statistics() serve any method; compute_range still gives this calibrator's method, the same
  // ranges. Throws CalibrationError (Value) "keep_all_methods comes before any data is collected"
  // once a sample was collected.
  void keep_all_methods();
  bool keeps_all_methods() const { return all_methods_; }
  // Every calibrated tensor's statistics, in compute_range's order. Throws CalibrationError (Value)
  // without keep_all_methods.
  std::vector<TensorStatistics> statistics() const;
  // What was collected replaced by saved statistics (of `samples` samples), all methods kept from
  // now on: compute_range then gives this method's ranges of them, and further samples add to them.
  // `never_finite` and `nan_samples` are what the saved calibration's were: still without a range,
  // and with ranges from part of its samples.
  void restore_statistics(std::span<const TensorStatistics> saved, std::size_t samples,
                          std::span<const std::pair<std::string, std::string>> never_finite = {},
                          std::span<const NanSamples> nan_samples = {});

 private:
  // The constructors' work on `model`, which it changes; with `weighted`, `model` is a copy of it
  // without its weights, which the session's bytes are made from.
  void make(npu_onnx::ModelProto& model, const npu_onnx::ModelProto* weighted, CalibrationMethod method,
            double percentage);
  // A sample's run: its outputs written into one of the calibrator's output sets, or left where
  // ONNX Runtime put them when they cannot be written in place.
  struct SampleRun {
    std::optional<npu_onnx::ort::SessionValues> returned;
    const OutputBuffers* written = nullptr;
    // With outputs ONNX Runtime left without a value: their values computed apart (fill_in_), and
    // every output's view with those in their places.
    std::optional<npu_onnx::ort::SessionValues> filled;
    std::vector<npu_onnx::ort::TensorView> patched;
    std::span<const npu_onnx::ort::TensorView> views() const {
      if (filled) return patched;
      return written ? written->views() : std::span<const npu_onnx::ort::TensorView>(returned->views);
    }
  };
  // Checks the number of inputs and runs one sample into output set `set` (< slots_held_), which
  // the caller alone uses until it is done with the run. `sample` (counted from 0 in the call's
  // data) is named should ONNX Runtime trap on an integer division by zero.
  SampleRun run(const std::vector<Buffer>& inputs, std::size_t set, std::optional<std::size_t> sample = std::nullopt);
  // The node outputs ONNX Runtime leaves without a value (`missing`, by session output) computed
  // apart from now on: fill_in_ made from qdq_nodes_; CalibrationError (Runtime) naming one that
  // no QuantizeLinear or DequantizeLinear node computes.
  void make_fill_in(std::span<const std::size_t> missing);
  // The CalibrationError (Runtime) for the node output at `p` left without a value, `why` it
  // cannot be computed otherwise appended.
  CalibrationError unfilled(std::size_t p, const std::string& why = std::string()) const;
  // Puts the values fill_in_ computes from the run's inputs and other outputs in the run's views.
  void fill_missing(const std::vector<Buffer>& inputs, SampleRun& run) const;
  // Throws CalibrationError (Value) "expected {n} input(s) but got {m}" for the wrong count.
  void check_input_count(const std::vector<Buffer>& inputs) const;
  // check_input_count, then the inputs the model divides integers by, naming `sample` (its place
  // in the data of this collection): CalibrationError (Runtime) "node 'd' (Div) divides by zero on
  // sample 3 of input 'ids' ...".
  void check_sample(const std::vector<Buffer>& inputs, std::size_t sample) const;
  // collect_all without a poll, on the calling thread.
  void collect_here(const std::function<std::optional<std::vector<Buffer>>()>& next);
  // collect_all's several runs in flight, for two samples or more on two cores or more.
  void collect_side_by_side(std::vector<Buffer> first, std::vector<Buffer> second, std::size_t cores,
                            const std::function<std::optional<std::vector<Buffer>>()>& next);
  // Feeds the calibrators from a sample's inputs and its run's outputs where they lie.
  void feed(const std::vector<Buffer>& inputs, std::span<const npu_onnx::ort::TensorView> outputs);
  // Splits the model (every node output exposed; `model` its session's bytes, `unweighted` the
  // model without its weights) into groups within the budget, over the graph ONNX Runtime
  // optimized for it, and makes their sessions; none when one group holds it all
  // (groups_info_.largest then says what it holds).
  void make_groups(const npu_onnx::ModelProto& unweighted, std::span<const std::uint8_t> model,
                   std::size_t threads_per_run);
  // What feeding a sample in parts carries from one part to the next.
  struct SampleFeed;
  // A tensor to feed: its description, its bytes and its place in feeding order (the inputs, then
  // node_outputs_).
  struct HeldConstant;
  struct Tensor {
    const npu_onnx::ValueInfoProto* info;
    std::span<const std::uint8_t> data;
    std::size_t place;
    const HeldConstant* constant = nullptr;  // a Constant held apart: fed by what its values make
  };
  // Feeds one part of a sample's tensors, in any order of parts, as feed does all of them at once:
  // new calibrators join in feeding order when the sample ends.
  void feed_part(std::span<const Tensor> tensors, SampleFeed& sample);
  // Ends a sample fed in parts: raises its first failure, with the sample undone, or counts it
  // collected.
  void end_sample(SampleFeed& sample);
  // Puts back the calibrators a refused sample fed as they were before it, and drops those it made.
  void undo_sample(SampleFeed& sample) noexcept;
  // Runs and feeds one sample group by group; with `declared`, returns the declared outputs.
  // `number` (the sample's, counted from 0 in the call) and `sample` as run's.
  void collect_in_groups(const std::vector<Buffer>& inputs, std::vector<SampleOutput>* declared,
                         std::optional<std::size_t> number = std::nullopt);
  // A group's run with its outputs in buffers of their own, in its session's output order: views
  // of their places in group_memory_ while the group writes there (`planned` then), else the
  // values ONNX Runtime placed, whose dims (those only the run gives too) go into `dims` where given.
  std::vector<Buffer> run_group(std::size_t g, std::span<const Buffer* const> inputs, bool& planned,
                                std::optional<std::size_t> sample = std::nullopt,
                                std::vector<std::vector<std::uint64_t>>* dims = nullptr);
  // Places every group's session outputs in one block (plan_group_memory's offsets).
  void plan_group_memory();

  std::vector<npu_onnx::ValueInfoProto> inputs_;
  std::vector<std::string> constant_inputs_;
  // The node outputs the session gives, in node order: every one but the Constants held apart.
  std::vector<npu_onnx::ValueInfoProto> node_outputs_;
  // The main graph's Constant nodes of float weights that the session holds as initializers, as
  // the import takes them, rather than giving them out as outputs (ONNX Runtime kept each
  // resident for that, beside its packed copy, and copied it out at every run): each is fed to its
  // calibrator by what its values made of calibrators at the start (the same batch every sample),
  // so that its range is the one its values give at every sample. In node order.
  struct HeldConstant {
    npu_onnx::ValueInfoProto info;
    std::size_t place = 0;  // in feeding order
    bool has_nan = false;
    StatisticsCalibrator once{MinMaxKind{}}, twice{MinMaxKind{}};
  };
  std::vector<HeldConstant> held_constants_;
  // By session output, its place in feeding order (the inputs, then every node output).
  std::vector<std::size_t> output_places_;
  // Every input and node output by its place in feeding order.
  std::vector<const npu_onnx::ValueInfoProto*> by_place_;
  // Takes the Constants out of the session's outputs (graph.output, node_outputs_) that it can hold
  // apart, with what their values (the nodes of `valued`) make of calibrators, and numbers the
  // places. Before the session is made, while the values are there.
  void hold_constants_apart(npu_onnx::GraphProto& graph, const npu_onnx::GraphProto& valued,
                            const std::vector<bool>& candidates);
  std::unordered_map<std::string, std::string> producers_;  // node output -> "node '<name>' (<op>)"
  // The graph's nodes by name, type and outputs only: a run's failure names a node by ONNX Runtime's
  // own form of it ("the Conv node writing 'y'"), which these name as the model does.
  npu_onnx::ModelProto writers_;
  IntegerOperators integer_operators_;  // what explains a failure of a run or of the executor
  // The inputs and node outputs in order whose element type the calibration cannot read (those
  // our ONNX Runtime layer does not hand over, and Double, which the executor has no type for),
  // each with the text that names it and where it is: a model input, between nodes, or declared
  // as an output.
  struct UnreadTensor {
    npu_onnx::DataType type;
    std::string text;
    npu_onnx::TensorPlace place;
  };
  std::vector<UnreadTensor> unread_tensors_;
  // A failure of the executor or of a run with what it means for this model beneath it: that it
  // comes from the model's integer operators, or from its tensors of a type it cannot read.
  npu_utils::ErrorReport explain_failure(npu_utils::ErrorReport failure) const;
  std::vector<std::size_t> output_positions_;
  std::optional<OnnxRuntimeExecutor> executor_;  // always set once constructed
  // Samples run side by side by collect_all, each holding all its node outputs until fed.
  static constexpr std::size_t kMaxRunsInFlight = 4;
  std::size_t runs_in_flight_ = 1;
  std::size_t slots_held_ = 1;  // samples held at once: two more than the runs, within the budget
  // One set of output memory per sample slot, made on its first use; runs write into them as
  // long as that works (every output's size known up front and right).
  std::vector<std::optional<OutputBuffers>> output_sets_;
  std::atomic<bool> outputs_in_place_{true};
  std::atomic<std::size_t> collected_{0};
  // collected_ when the current collect_all began: a refused sample is named by its place in the
  // caller's data set.
  std::size_t first_of_call_ = 0;
  // The options of a collection that can be stopped, while it goes on.
  const RunStop* stop_ = nullptr;
  // With more than one, the groups a sample runs in (the executor above then only describes the
  // model's inputs).
  struct Group {
    std::optional<OnnxRuntimeExecutor> executor;
    std::vector<std::size_t> inputs;  // the model inputs its session reads (positions in inputs_)
    std::vector<std::size_t> held;    // then the held tensors it reads (places in a sample's held set)
    std::vector<std::size_t> fed;     // per session output: its place in node_outputs_, or kNotFed
    std::vector<std::pair<std::size_t, std::size_t>> kept;  // (session output, place in the held set)
    std::vector<std::size_t> drop_after;  // places in the held set no later group reads
    bool in_place = true;  // its runs write into group_memory_ while that works
    // Per session output: its place in group_memory_ and its bytes; none when some output cannot
    // be written into memory of ours (no fixed size, a type not passed by value, no elements).
    std::vector<std::uint64_t> offsets, lengths;
  };
  static constexpr std::size_t kNotFed = SIZE_MAX;
  std::size_t held_count_ = 0;  // tensors held across groups
  // The memory every group's session outputs are written into, one sample at a time, each at a
  // place no tensor live at the same time has: made once (on the first run) and faulted in once,
  // where buffers of their own per run cost a run on large tensors as much as its computation, and
  // kept spare ones lay idle beside the ones a run took.
  std::uint64_t group_memory_bytes_ = 0;
  Buffer group_memory_;
  std::vector<Group> groups_;
  CalibrationGroups groups_info_;
  // The first tensor in feeding order of a type the calibrators cannot take, and its failure:
  // nothing from it on is fed.
  std::size_t type_limit_ = SIZE_MAX;
  std::exception_ptr type_failure_;
  CalibratorKind calibrator_kind_;
  bool all_methods_ = false;  // new tensors get a StatisticsCalibrator
  std::vector<std::pair<std::string, std::unique_ptr<TensorCalibrator>>> calibrators_;
  // By calibrator index, its state before the sample being fed fed it (kept between samples, so that
  // saving a state reuses its memory).
  std::vector<std::unique_ptr<TensorCalibrator>> undo_;
  bool restored_ = false;  // restore_statistics gave the calibrators: a held constant may refuse a sample
  // ONNX Runtime's QDQ fusions take in DequantizeLinear nodes whose outputs the calibration exposes
  // (its QGemm of a per-tensor weight without a bias consumes both it reads) and leave those
  // outputs without a value: the first run finds them, and from then on a session of just the
  // nodes that compute them (no optimizations) computes them from the run's other values.
  struct FillIn {
    std::optional<OnnxRuntimeExecutor> executor;
    std::vector<std::size_t> outputs;  // per session output: its place in node_outputs_
    // Per session input: a place in inputs_, or inputs_.size() + a place in node_outputs_.
    std::vector<std::size_t> from;
  };
  std::optional<FillIn> fill_in_;
  // Until the first run: the model's QuantizeLinear and DequantizeLinear nodes and the
  // initializers they read, from which fill_in_ is made (none in a model without them).
  std::optional<npu_onnx::ModelProto> qdq_nodes_;
  std::mutex first_run_lock_;
  std::atomic<bool> first_run_done_{false};
  std::unordered_map<std::string, std::size_t> calibrator_index_;
  // By feeding place, the tensors that a collected sample fed values all infinite.
  std::vector<bool> fed_infinite_;
  // By feeding place, the collected samples that fed it no finite value and a NaN: the first
  // numbers, and their count (a bound on what a long calibration keeps).
  struct FedNan {
    std::vector<std::size_t> first;
    std::size_t count = 0;
  };
  std::vector<FedNan> fed_nan_;
  // What a restored calibration named in never_finite and in nan_samples.
  std::vector<std::pair<std::string, std::string>> restored_never_finite_;
  std::vector<NanSamples> restored_nan_samples_;
  // The tensors below feeding place `places` that `marked` picks, each with what it is ("a graph
  // input" or "the output of node '<name>' (<op>)"), of those with a range (`ranged`) or without,
  // a name listed twice (a malformed model) once; `at` gets their places.
  std::vector<std::pair<std::string, std::string>> marked_tensors(std::size_t places,
                                                                  const std::function<bool(std::size_t)>& marked,
                                                                  bool ranged, std::vector<std::size_t>* at = nullptr) const;
};

// The warning for tensors that never_finite names, said by `who` ("compute_range"); empty for none.
std::string never_finite_text(std::string_view who, std::span<const std::pair<std::string, std::string>> tensors);
// The warning for tensors that nan_samples names, said by `who`; empty for none. The samples are
// numbers counted from 0, or what `name` calls each ("x.npy: sample 3 (counted from 0)").
std::string nan_samples_text(std::string_view who, std::span<const NanSamples> tensors,
                             const std::function<std::string(std::size_t)>& name = {});

}  // namespace npu_quantizer
