// Runs a decoded float ONNX model in ONNX Runtime on the CPU, one run per sample.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/ort.h"
#include "npu_onnx/ort_session.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/error_report.h"

namespace npu_quantizer {

using npu_ir_common::Buffer;
using npu_ir_common::ElementType;

// Refuses initializers (a nested graph's too) that name external data files: neither ONNX Runtime nor shape inference
// may go looking for files on the model's behalf (a model read from its path has its data read in
// from its folder first). Throws npu::Error npu_onnx::external_initializer_text.
void check_no_external_data(const npu_onnx::ModelProto& model);

// Refuses a model of an IR version above 8, the newest the bundled ONNX Runtime 1.13.1 reads, before
// ONNX Runtime is asked and answers with its internals. Throws npu::Error naming the model's IR
// version, the limit and how to save the model for it.
void check_ir_version_readable(const npu_onnx::ModelProto& model);

// Refuses a model that imports an opset newer than the bundled ONNX Runtime 1.13.1 reads, of the
// default domain "ai.onnx" (17) or of another domain it checks (3 for "ai.onnx.ml", 17 for
// "com.ms.internal.nhwc", 1 for "com.microsoft" and the rest) that some node uses, before ONNX
// Runtime is asked and answers with its internals: imports no node uses are dropped on the way to
// ONNX Runtime instead. Throws npu::Error naming the opset, the domain, the limit and what to do.
void check_opsets_readable(const npu_onnx::ModelProto& model);

// Whether an ONNX op type computes on integer codes: ConvInteger, MatMulInteger, DynamicQuantize*,
// QLinear* (an already-quantized model's own operators).
bool is_integer_operator(std::string_view op_type);

// The integer operators of a model's main graph (is_integer_operator). ONNX Runtime runs them like any other and the calibrator calibrates the float tensors
// around them; what they explain is a failure that comes from them.
class IntegerOperators {
 public:
  IntegerOperators() = default;
  explicit IntegerOperators(const npu_onnx::ModelProto& model);
  // `failure` with the innermost layer "the model is already quantized (it holds <kinds> nodes),
  // and the failure comes from them: ..." when it comes from them (one of its layers names one of
  // their kinds, their nodes or the tensors they read or write); else `failure` as it is. Its
  // outermost text stays the failure's own.
  npu_utils::ErrorReport explain(npu_utils::ErrorReport failure) const;

 private:
  std::vector<std::string> kinds_;   // in node order, each once
  std::vector<std::string> quoted_;  // "'<name>'" of their nodes and tensors
};

// How a session's intra-op workers wait. Default: ONNX Runtime's own choice, spinning for more work
// after each run. Yielding: asleep as soon as a run ends, leaving the cores to work done beside and
// between runs (the binning of calibration values). Both keep ONNX Runtime's number of workers:
// one per CPU of the affinity mask was slower on a loaded machine. Single: `threads_per_run`
// intra-op threads, the calling one included (by default none beside it: each run computed on
// the thread that calls it, for several runs side by side), not spinning between runs.
enum class Threading { Default, Yielding, Single };

// Memory for the outputs of runs that write them in place of ONNX Runtime's own: one zero-filled
// allocation for every output of the session, made once and written again by each run given it,
// so that the runs allocate, fault in and release no output memory. Move-only.
class OutputBuffers {
 public:
  // Each output's bytes and shape, in session output order: what the last run wrote.
  std::span<const npu_onnx::ort::TensorView> views() const { return views_; }

 private:
  friend class OnnxRuntimeExecutor;
  Buffer memory_;
  std::vector<npu_onnx::ort::UniqueValue> values_;
  std::vector<OrtValue*> raw_;  // the values as the run takes them
  std::vector<npu_onnx::ort::TensorView> views_;
};

// Run options whose runs can be ended from another thread: ONNX Runtime's terminate flag, which
// it reads before each node (inside a Loop's body too). One set for run_into (quiet) and one for
// run_in_place (which logs a failure as usual).
class RunStop {
 public:
  // Throws OrtError.
  RunStop();
  // Every run with these options that is under way, and every later one, fails with an OrtError.
  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  const OrtRunOptions* quiet() const { return quiet_.get(); }
  const OrtRunOptions* plain() const { return plain_.get(); }

 private:
  npu_onnx::ort::UniqueRunOptions quiet_, plain_;
  std::atomic<bool> requested_{false};
};

// Float weights that the sessions of several parts of one graph (a calibration's groups) read as a
// MatMul's or Gemm's B: each is handed to every such session as one initializer beside one
// prepacked-weights container, so that ONNX Runtime packs it once for them all rather than once a
// session. A weight is held while a session reading it lives; the container, while any does.
class PackedWeightsShare;

// How a session is made beyond its threading, for the sessions of a calibration's groups (each
// over a part of the graph ONNX Runtime optimized for the whole model: optimized_model) and the
// evaluation's float reference.
struct SessionMaking {
  // ONNX Runtime's memory for a run (its intermediate values, its kernels' scratch) taken from one
  // pool that every session so made in the process shares, rather than from a pool of the
  // session's own, which keeps what its largest run needed: for many sessions of which one runs
  // at a time, and for runs side by side, which take only what they use from it. No memory
  // pattern either (a block of its own per run). The pool is freed with the last such session.
  bool shared_memory = false;
  // ONNX Runtime's memory for a run from its plain allocator instead of any pool (no memory pattern
  // either): each value is freed when its last reader is done, so a run holds its live values and
  // nothing outlives it but its outputs. A pool grown by what each request asks for keeps the
  // sizes apart and, for a model of large tensors of many sizes, held about twice its live values.
  // Every run takes fresh pages. Takes the place of shared_memory.
  bool plain_memory = false;
  // The model is (part of) ONNX Runtime's own optimized graph: it runs as it is, optimized no
  // further, and is described by ONNX Runtime's types alone (input_element_types stays empty).
  bool optimized = false;
  // Open dimensions of the outputs are each run's, as those of a tensor of no shape (output_rank_known
  // false), rather than refused: for a part of an optimized graph whose whole-model session found
  // them so (a Loop's stacked trips, a NonZero's count).
  bool open_dims_by_runs = false;
  // Outputs of every element type ONNX Runtime hands over by value, Double included, with no
  // ElementType asked of them: for the float reference, which reads its outputs by the model's own
  // types (a Double output is computed as the model says).
  bool any_output_type = false;
  // Inputs and outputs of every numeric type NumPy holds, passed as they are (npu_onnx::ort::
  // AllValueTypes around its runs), no ElementType asked of its inputs either (input_element_types
  // stays empty): for the float run of a model as it is (run_float), whose types are its own.
  bool all_value_types = false;
  // The session made from the bytes in memory whatever their size: large bytes are otherwise
  // written to a file ONNX Runtime reads, which holds less while it makes the session (the same
  // session, byte for byte).
  bool bytes_in_memory = false;
  // A session that only describes its outputs and never runs: ONNX Runtime packs no weights for it
  // (their packed copies would stand beside the weights it maps while it is made).
  bool describing_only = false;
  // The position each output of the session is counted at in the texts of its failures ("the
  // shape of the {i}-th output tensor ..."), where not its own: a calibration's session exposes
  // every node output, among which the model's own are counted as the model declares them.
  // Outputs past its end, or nullopt, keep their place in the session.
  std::vector<std::optional<std::size_t>> output_numbers = {};
  // How the texts of its failures name each output that is none of the model's own, where not
  // empty: a calibration's session names the node that computes it and where it is counted.
  std::vector<std::string> inner_output_texts = {};
  // The weights this session shares with the other sessions of the same graph's parts, where not
  // null (OnnxRuntimeExecutor::packed_weights_share).
  std::shared_ptr<PackedWeightsShare> packed_weights = nullptr;
};

class OnnxRuntimeExecutor {
 public:
  // Builds the session (default options but for `threading`, telemetry off, logging errors only:
  // ONNX Runtime's warnings are about its own graph clean-up) after check_opsets_readable, of the
  // model without the opset imports no node uses, and checks every
  // required input and every output: static shapes, element types with an ElementType. Throws
  // npu::Error with the texts
  // "failed to retrieve the shape of the {i}-th input tensor '{name}'", "failed to count the
  // elements of ...", "the shape of the {i}-th output tensor '{name}' is invalid: [..]",
  // "failed to get the element type of the input tensor '{name}'", "not implemented: ...", and
  // npu_onnx::ort::OrtError for ONNX Runtime's own failures. `optimization` is the session's
  // graph optimisation level (ONNX Runtime's default, all of them, unless asked otherwise).
  static OnnxRuntimeExecutor create(const npu_onnx::ModelProto& model, Threading threading = Threading::Default,
                                    std::size_t threads_per_run = 1,
                                    GraphOptimizationLevel optimization = ORT_ENABLE_ALL, SessionMaking making = {});
  // create in two steps, for a caller that lets its decoded model's weights go before the session
  // is made (the bytes hold them): the bytes of the session create(model, ..., making) makes,
  // after its checks of the model (its failures); then the executor from those bytes and the model
  // described as npu_onnx::described_copy gives it (with or without its weights), as create.
  static std::vector<std::uint8_t> session_model_bytes(const npu_onnx::ModelProto& model, SessionMaking making = {});
  // The same bytes for the model with its opset imports and its graph's outputs and value
  // information those of `shape` (a described_copy of it with its node outputs exposed, say), as
  // session_model_bytes of such a copy with the weights gives them, without that copy.
  static std::vector<std::uint8_t> session_model_bytes(const npu_onnx::ModelProto& model,
                                                       const npu_onnx::ModelProto& shape, SessionMaking making = {});
  static OnnxRuntimeExecutor create_from_bytes(const npu_onnx::ModelProto& described,
                                               std::span<const std::uint8_t> bytes, Threading threading,
                                               std::size_t threads_per_run,
                                               GraphOptimizationLevel optimization = ORT_ENABLE_ALL,
                                               SessionMaking making = {});
  // create_from_bytes, or with `checked` create_from_checked_bytes, letting `bytes` go (left empty)
  // before ONNX Runtime reads them where a file of them is written for it (large bytes:
  // SessionMaking::bytes_in_memory), so that they are not held beside its copies; they stay as
  // given otherwise.
  static OnnxRuntimeExecutor create_letting_bytes_go(const npu_onnx::ModelProto& described,
                                                     std::vector<std::uint8_t>& bytes, bool checked, Threading threading,
                                                     std::size_t threads_per_run,
                                                     GraphOptimizationLevel optimization = ORT_ENABLE_ALL,
                                                     SessionMaking making = {});
  // The same two steps for a model that npu_onnx::check_model_for_runtime and
  // check_made_constant_bytes passed as it is, its shapes inferred (npu_eval's load_model makes it
  // so): the same bytes and executor without those checks and that inference again. The form with
  // `shape` still counts what `shape` describes the model makes from constants.
  static std::vector<std::uint8_t> checked_session_model_bytes(const npu_onnx::ModelProto& model,
                                                               SessionMaking making = {});
  static std::vector<std::uint8_t> checked_session_model_bytes(const npu_onnx::ModelProto& model,
                                                               const npu_onnx::ModelProto& shape,
                                                               SessionMaking making = {});
  // session_model_bytes(model, making) (with `checked`, checked_session_model_bytes), for a caller
  // that lets the model's unread values go after (npu_onnx::drop_unread_values, done here): each
  // goes as soon as it is written, so that the model's weights and their encoding are held about
  // once between them rather than twice. The same bytes; the model ends as drop_unread_values
  // (with `constants`) leaves it, the bytes made or refused.
  static std::vector<std::uint8_t> session_model_bytes_dropping_weights(
      npu_onnx::ModelProto& model, bool checked, SessionMaking making = {},
      npu_onnx::ConstantValues constants = npu_onnx::ConstantValues::Kept);
  static OnnxRuntimeExecutor create_from_checked_bytes(const npu_onnx::ModelProto& described,
                                                       std::span<const std::uint8_t> bytes, Threading threading,
                                                       std::size_t threads_per_run,
                                                       GraphOptimizationLevel optimization = ORT_ENABLE_ALL,
                                                       SessionMaking making = {});
  // The graph a session of create(model, threading, threads_per_run) runs, as ONNX Runtime saves
  // it: its optimizations applied, its own layout operators in place, so that sessions over parts
  // of it compute every value as that session does. Throws like create, and npu::Error when no
  // temporary file can be written for it (ONNX Runtime writes it only to a file).
  static std::vector<std::uint8_t> optimized_model(const npu_onnx::ModelProto& model, Threading threading,
                                                   std::size_t threads_per_run);
  // The same from the bytes session_model_bytes(model) gave, `model` as create_from_bytes takes it.
  static std::vector<std::uint8_t> optimized_model_of_bytes(const npu_onnx::ModelProto& model,
                                                            std::span<const std::uint8_t> bytes, Threading threading,
                                                            std::size_t threads_per_run);
  // The same decoded, ModelProto::decode of those bytes, without holding them beside the model.
  static npu_onnx::ModelProto optimized_model_decoded(const npu_onnx::ModelProto& model,
                                                      std::span<const std::uint8_t> bytes, Threading threading,
                                                      std::size_t threads_per_run);

  // One run: a buffer per required input, in order; returns a new buffer per session output, in
  // session output order. The inputs are not modified. Throws like run_onnx_session.
  std::vector<Buffer> run(const std::vector<Buffer>& inputs) const;
  // The same run with the outputs left where ONNX Runtime put them, for reading only.
  // With `stop`, the run uses its plain options. With `keep_missing`, the outputs ONNX Runtime
  // left without a value are listed (SessionValues::missing) rather than refused.
  npu_onnx::ort::SessionValues run_in_place(const std::vector<Buffer>& inputs, const RunStop* stop = nullptr,
                                            bool keep_missing = false) const;
  npu_onnx::ort::SessionValues run_in_place(std::span<const Buffer* const> inputs, const RunStop* stop = nullptr,
                                            bool keep_missing = false) const;

  // Output memory for run_into, or none when some output cannot be written in place: an element
  // type the runs do not pass by value, no elements, or a rank the model leaves unknown. Throws npu::Error for a size beyond 64
  // bits, and OrtError.
  std::optional<OutputBuffers> allocate_outputs() const;
  // One run with every output written into `outputs`, read through outputs.views(). Throws like
  // run_in_place, and OrtError when an output's actual shape is not its declared one (shape
  // inference got it wrong): run_in_place still runs such a model. ONNX Runtime logs nothing of
  // a failure here, so that a caller falling back on run_in_place reports it only once.
  // With `stop`, the run uses its quiet options.
  void run_into(const std::vector<Buffer>& inputs, OutputBuffers& outputs, const RunStop* stop = nullptr) const;

  // The bytes of each output's buffer for the run_into below, or none when some output cannot be
  // written in place (as allocate_outputs).
  std::optional<std::vector<std::uint64_t>> output_buffer_sizes() const;
  // One run with output i written into outputs[i], a buffer of its own of output_buffer_sizes()[i]
  // bytes (the caller keeps and releases each as it likes), quiet as run_into and throwing like it.
  void run_into(std::span<const Buffer* const> inputs, std::vector<Buffer>& outputs, const RunStop* stop = nullptr) const;

  // Each output's name, element type and shape as the session declares them; no shape for an
  // output of unknown rank (output_rank_known).
  std::vector<npu_onnx::ValueInfoProto> output_descriptions() const;
  // Each output's bytes by its declared shape and element type; none for a type of no fixed size
  // (string) or an output of unknown rank.
  std::vector<std::optional<std::uint64_t>> output_bytes() const;
  // Releases the session (and the weights it holds), keeping the descriptions above: for a caller
  // whose runs go to other sessions. No run may follow.
  void release_session() {
    session_.reset();
    shared_weights_.reset();
    counted_.reset();
    pool_.reset();
  }
  // The sessions executors hold in the process, and the most held at once since
  // reset_sessions_most_alive(): a session holds its model's weights (and ONNX Runtime's packed
  // copies), so two side by side hold them twice.
  // The bytes create_letting_bytes_go let go before ONNX Runtime read them, in the process so far.
  static std::uint64_t bytes_let_go();
  // The weights handed to sessions so far to be packed once for all the nodes that read them.
  static std::uint64_t weights_shared();
  // The holder of the weights that several nodes of `model` read as packed B, for the sessions of
  // its parts (SessionMaking::packed_weights); null when there are none (nothing to share).
  static std::shared_ptr<PackedWeightsShare> packed_weights_share(const npu_onnx::ModelProto& model);
  // The weights a PackedWeightsShare handed to a session it already held for another, in the
  // process so far; and the weights so held (for one session or shared) now.
  static std::uint64_t weights_handed_again();
  static std::uint64_t weights_shared_held();
  // The raw bytes of weights (initializers and Constant nodes' tensors) that sessions made from a
  // file of their bytes read from a file of their own, mapped rather than copied, in the process so far.
  static std::uint64_t bytes_written_apart();
  // The whole copies of a model that the session bytes took to rewrite it, in the process so far:
  // at most one a session, whatever forms and opset imports it needed.
  static std::uint64_t session_model_copies();
  static std::size_t sessions_alive();
  static std::size_t sessions_most_alive();
  static void reset_sessions_most_alive();
  // The shared pool this session draws on (SessionMaking::shared_memory), the same for every
  // session that shares it; null for a session of its own memory.
  const void* shared_pool() const { return pool_.get(); }

  const std::vector<std::vector<std::uint64_t>>& input_shapes() const { return input_shapes_; }
  // Whether input `i` has no shape in the model at all: ONNX Runtime declares it as a scalar, so an
  // array of other dims given to it is refused with what fixes the shape.
  bool input_has_no_shape(std::size_t i) const { return i < shapeless_inputs_.size() && shapeless_inputs_[i]; }
  const std::vector<std::vector<std::uint64_t>>& output_shapes() const { return output_shapes_; }
  // Whether output i has a rank the model or ONNX Runtime gives: where neither does, ONNX Runtime
  // declares it as a scalar (output_shapes()[i] empty), and its shape comes only with its value.
  bool output_rank_known(std::size_t i) const { return output_rank_known_.at(i); }
  const std::vector<ElementType>& input_element_types() const { return input_element_types_; }
  const std::vector<std::size_t>& required_inputs() const { return required_inputs_; }

  // Refuses inputs holding a 0 where the model divides integers by them, as every run does first
  // (ONNX Runtime would end the process): npu::Error of npu_onnx::check_input_divisor, naming
  // `sample` when the caller gives its place in its data.
  void check_divisors(const std::vector<Buffer>& inputs, std::optional<std::size_t> sample = std::nullopt) const;

 private:
  OnnxRuntimeExecutor() = default;
  // create_from_bytes, with `inferred` create_from_checked_bytes.
  static OnnxRuntimeExecutor made_from_bytes(const npu_onnx::ModelProto& described, std::span<const std::uint8_t> bytes,
                                             Threading threading, std::size_t threads_per_run,
                                             GraphOptimizationLevel optimization, const SessionMaking& making,
                                             bool inferred, std::vector<std::uint8_t>* owned = nullptr);

  // The environment outlives every session made in it; shared so that the executor moves freely.
  std::shared_ptr<npu_onnx::ort::Env> env_;
  // The shared pool while the session uses it (SessionMaking::shared_memory): let go after it.
  std::shared_ptr<void> pool_;
  // The weights several nodes of session_ pack, held once for them all: let go after it.
  std::shared_ptr<void> shared_weights_;
  npu_onnx::ort::UniqueSession session_;
  // Counts session_ among those alive while it is held (moves with it).
  std::shared_ptr<void> counted_;
  std::vector<std::size_t> required_inputs_;
  std::vector<std::uint64_t> input_byte_sizes_;
  std::vector<ElementType> input_element_types_;
  std::vector<std::size_t> input_widths_;  // bytes per element, by required input
  bool all_value_types_ = false;
  std::vector<ElementType> output_element_types_;
  std::vector<std::vector<std::uint64_t>> input_shapes_;
  std::vector<bool> shapeless_inputs_;  // by input: no shape in the model (declared as a scalar)
  std::vector<std::vector<std::uint64_t>> output_shapes_;
  std::vector<bool> output_rank_known_;
  std::vector<std::string> output_names_;
  std::vector<ONNXTensorElementDataType> output_ort_types_;
  npu_onnx::ort::UniqueRunOptions quiet_run_;  // run_into's options: no log of a failed run
  // Inputs that divide integers (by position among the required inputs), checked before each
  // run: ONNX Runtime ends the process on an integer division by zero.
  std::vector<std::pair<std::size_t, npu_onnx::InputDivisor>> divisors_;
  // The flag outputs of the guards of integer divisions by computed divisors, after the session's
  // other outputs: each names the node it watches (npu_onnx::node_text).
  struct Flag {
    std::string output;
    std::string node;
  };
  std::vector<Flag> flags_;
  // Refuses the run whose flag `k` (its Int64 [2] bytes) says that its divisor held 0:
  // npu_onnx::ort::DivisionByZero naming the node, the element and the calling thread's step.
  void check_flag(std::size_t k, std::span<const std::uint8_t> flag) const;
  // Output values over `memory` (two Int64 a flag) for a run that writes the flags there.
  std::vector<npu_onnx::ort::UniqueValue> flag_values(std::vector<std::int64_t>& memory) const;
};

}  // namespace npu_quantizer
