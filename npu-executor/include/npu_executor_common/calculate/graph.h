// The graph calculator: computes every operator of a dataflow graph on the host, in dependency
// order, through the per-operator entry (or, planned, its code table), and leaves the results in
// the graph's tensor map: all of it, or the graph's outputs and the tensors the caller keeps, every
// other result released after its last reader.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "npu_ir/operator_index.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/error.h"

namespace npu_ir {
class Graph;
}

namespace npu_executor_common::calculate {
class OnnxRuntimeSessions;
struct OperandPlan;
}

namespace npu_executor_common::calculate::graph {

class CodeTables;
class KeptProducts;
class NativeSubModels;
class OnnxRuntimeGroups;
class StepPlans;

// The outer layer of the report of an operator's failure in a calculation, "calculating
// operator#{index} failed.", typed so that a caller finds which operator failed
// (ErrorReport::find) without reading the text.
class OperatorFailure : public npu::Error {
 public:
  explicit OperatorFailure(npu_ir::OperatorIndex index)
      : npu::Error("calculating operator#" + std::to_string(index.value) + " failed."), index(index) {}
  npu_ir::OperatorIndex index;
};

// What a caller sees of a calculation as it goes, on the thread that computes it.
class Observer {
 public:
  virtual ~Observer() = default;
  // Whether computed() gets each operator's time; the clock is read only then.
  virtual bool timed() const { return false; }
  // The operator at `index` was computed (its outputs hold their data) in `seconds` (0 untimed).
  // An exception ends the calculation as the operator's own failure would.
  virtual void computed(npu_ir::OperatorIndex index, const npu_ir::Graph& graph, double seconds) = 0;
  // The operator at `index` was computed from its code table, not through the entry; told just
  // before computed().
  virtual void looked_up(npu_ir::OperatorIndex index) {}
  // Whether computed() reads the graph's tensors. An observer that only times or counts says no,
  // which lets a planned run lay a released result out as its readers read it fastest.
  virtual bool reads_tensors() const { return true; }
};

// What a calculation leaves holding data in the graph's tensor map.
class Kept {
 public:
  // Every tensor, with what the calculation wrote into it: the whole tensor map.
  static Kept everything() { return Kept(true, {}); }
  // The graph's outputs and `tensors`: every other tensor that an operator of the order writes goes
  // back to holding no data (its shape stays) right after the last operator of the order that
  // reads it is computed, or right after its own when none reads it, so that a calculation holds
  // what is live rather than every result. The graph's inputs are never released.
  static Kept outputs_and(std::vector<npu_ir_common::TensorIndex> tensors = {});
  bool all() const { return all_; }
  // Whether `t` is kept (the outputs aside, which always are).
  bool keeps(npu_ir_common::TensorIndex t) const;

 private:
  Kept(bool all, std::vector<npu_ir_common::TensorIndex> tensors) : all_(all), tensors_(std::move(tensors)) {}
  bool all_;
  std::vector<npu_ir_common::TensorIndex> tensors_;  // sorted by index
};

class Calculator {
 public:
  // Where the OnnxRuntime operators run. PerCall: each computation makes and releases a session
  // of its own. Kept: in sessions the calculator keeps, one per sub-model, for every calculation
  // it makes (its copies share them), for a graph calculated again and again; such a calculator
  // also prepares, once, code tables for the element-wise operators and batch normalizations
  // whose results follow from the codes of one 8-bit tensor, and pair tables for the two-operand
  // arithmetic on two (each made by the entry on probes of every code), and its calculations look
  // their results up: the bytes are the entry's.
  enum class Sessions { PerCall, Kept };

  // The order of the graph's operators: a depth-first walk of the dependency graph from every
  // operator without a producer among the operators; operators caught in a cycle are left out.
  // Never fails.
  explicit Calculator(const npu_ir::Graph& graph, Sessions sessions = Sessions::PerCall);
  // How a calculator of kept sessions calls runs of adjacent OnnxRuntime operators. Combined: each
  // run in one call. Alone: each operator in a call of its own, the same bytes: a combined call
  // holds every member's outputs, and ONNX Runtime's working values of all of them, at once, where
  // one by one each output is released after its last reader (for runs of large tensors).
  enum class OnnxRuntimeCalls { Combined, Alone };
  Calculator(const npu_ir::Graph& graph, Sessions sessions, OnnxRuntimeCalls calls);

  // Computes the operator at `index` of the graph's operator list through the per-operator entry;
  // a failure is an npu_utils::ErrorReport "calculating operator#{index} failed." whose cause is
  // the entry's error. An index outside the list is a broken invariant (npu::Panic).
  static void calculate_operator(npu_ir::OperatorIndex index, npu_ir::Graph& graph);

  // Computes the operators of `order` one after another; the first failure ends the loop and is
  // thrown. The graph must be the one the calculator was built from (or a copy of it); what it
  // holds afterwards is what `kept` says, the kept tensors' bytes those of the whole calculation.
  void calculate(npu_ir::Graph& graph, const Kept& kept = Kept::everything()) const;
  // The same, telling `observer` of each operator once it is computed, before any tensor that the
  // operator read last is released.
  void calculate(npu_ir::Graph& graph, Observer& observer, const Kept& kept = Kept::everything()) const;
  // The operators that calculate() computes from code tables where a run allows (Sessions::Kept
  // only), in order.
  std::vector<npu_ir::OperatorIndex> table_driven() const;
  // The runs of adjacent OnnxRuntime operators that calculate() computes in one call each, where
  // a run allows (Sessions::Kept only), in order.
  std::vector<std::vector<npu_ir::OperatorIndex>> onnxruntime_groups() const;
  // The OnnxRuntime operators that calculate() computes with its own loop, giving the library's
  // bits, where a run allows (Sessions::Kept only), in order.
  std::vector<npu_ir::OperatorIndex> native_sub_models() const;
  // The Quantize operators whose codes a run splits by channel in the same pass as the Permute
  // after them reads them, where a run allows (Sessions::Kept only), in order.
  std::vector<npu_ir::OperatorIndex> quantized_splits() const;
  // The results that a run which releases them, with no observer reading tensors, lays out
  // channels last, as the convolutions that write and read them do without a copy (Sessions::Kept
  // only), in order.
  std::vector<npu_ir_common::TensorIndex> channels_last() const;
  // The operators that hand their input's buffer on to a result nothing reads (no later operator,
  // no graph output): a run that keeps only the outputs and tensors it names (not these results),
  // with no observer reading tensors and no trace, leaves them out (Sessions::Kept only), in order.
  std::vector<npu_ir::OperatorIndex> unread_forwards() const;
  // The Conv2d operators over a few positions that a run computes from the engine plan it holds
  // per step where their tensors are those the plan was found for (Sessions::Kept only), in order.
  std::vector<npu_ir::OperatorIndex> few_positions_products() const;
  // Computes the operators of `order` one after another, dropping the failures (npu::Error) of
  // single operators: what ends up computed is every operator whose inputs hold data, before the
  // call or from operators computed earlier, and whose own computation succeeds.
  void calculate_ignoring_failures(npu_ir::Graph& graph) const;

  // Puts every tensor that the operators of `order` write back as `original` holds it (its buffer,
  // and its shape where the original's is dynamic), so that `work`, a copy of `original` that was
  // calculated, can be calculated again, with other inputs, as a fresh copy would be. `original`
  // must be the graph the calculator was built from, as it was then (a tensor it held no data for
  // under a fixed shape is not read again: the copy's buffer just goes), `work` a copy of it.
  void reset(npu_ir::Graph& work, const npu_ir::Graph& original) const;

  const std::vector<npu_ir::OperatorIndex>& order() const { return order_; }

  // The most bytes that the graph's inputs and the tensors a calculation writes hold at once when
  // it keeps `kept`, from their shapes and element types (a tensor of undetermined shape counts
  // nothing; buffers passed on are counted again): an estimate of one calculation's memory, for
  // bounding how many run at once. It follows the plan that calculate(graph, kept), or with
  // `observer`, takes: where that run leaves table steps unwritten, their outputs count nothing
  // and their inputs live to the run's own last uses. `graph` is the one the calculator was built
  // from.
  std::uint64_t peak_bytes(const npu_ir::Graph& graph, const Kept& kept, const Observer* observer = nullptr) const;
  // The bytes of one tensor of `graph` as peak_bytes counts them: by its shape and element type,
  // none for a tensor the graph lacks or of undetermined shape.
  static std::uint64_t tensor_bytes(const npu_ir::Graph& graph, npu_ir_common::TensorIndex t);

 private:
  // `plan`, when given, is the operator's plan in plans_.
  static void calculate_operator(npu_ir::OperatorIndex index, npu_ir::Graph& graph, OnnxRuntimeSessions* sessions,
                                 const OperandPlan* plan = nullptr);
  // The operator at position `step` of the order: from its table where it has one and the run
  // allows, else through the entry. True when from its table; `looked_up` marks the positions
  // this calculation computed from their tables (empty without tables).
  // `deferring`, when given, is what the run keeps: a table step whose output only later steps
  // of its group read, and that it does not keep, is then left unwritten (CodeTables::defers).
  bool calculate_step(std::size_t step, npu_ir::Graph& graph, std::vector<std::uint8_t>& looked_up,
                      const Kept* deferring = nullptr) const;
  // Before the step at `step` steps aside from its table: writes the outputs it reads that this
  // run deferred, as the entry and the other ways read them.
  void write_deferred(std::size_t step, npu_ir::Graph& graph, std::vector<std::uint8_t>& looked_up) const;
  // What a run may defer: `kept`, where it releases what it does not keep, no one reads its
  // tensors as they are computed and no trace is written; else nothing.
  const Kept* deferring(const Kept& kept, const Observer* observer) const;
  // The length marks_ takes: the order's, where a table or a group can take a step, else 0.
  std::size_t marks() const;
  // Where splits_ marks `step`: its Quantize and the Permute at step + 1 computed in one pass
  // (kernels::quantized_split), both outputs installed as the two steps would install them. False,
  // with the graph unchanged, wherever the two would not give exactly those bytes that way.
  bool calculate_split(std::size_t step, npu_ir::Graph& graph) const;
  // Releases the tensors whose last use is position `step` that `kept` does not keep, by the plan
  // of a run that defers (deferring()) where `deferring`.
  void release_after(std::size_t step, npu_ir::Graph& graph, const Kept& kept, bool deferring = false) const;

  std::vector<npu_ir::OperatorIndex> order_;
  std::shared_ptr<OnnxRuntimeSessions> sessions_;  // with Sessions::Kept
  std::shared_ptr<const CodeTables> tables_;       // with Sessions::Kept; read-only once made
  // With Sessions::Kept: runs of adjacent OnnxRuntime operators, each run in one call at its first
  // step (whose time an observer then hears; the others' is next to none).
  std::shared_ptr<const OnnxRuntimeGroups> groups_;
  // With Sessions::Kept: the one-node element-wise sub-models computed without their call (and
  // so in no group).
  std::shared_ptr<const NativeSubModels> native_;
  std::shared_ptr<const StepPlans> plans_;         // with Sessions::Kept: each step's plan, read-only
  // With Sessions::Kept: the 8-bit convolutions over a few positions computed from the engine plan
  // held per step (the entry's look-up made once).
  std::shared_ptr<const KeptProducts> products_;
  // With Sessions::Kept, per position of the order: the planned ways that can take the step (the
  // bits of graph.cc's Route), so that a run asks only those; a step of none goes to the entry.
  std::vector<std::uint8_t> routes_;
  std::size_t marks_ = 0;  // the length of a run's marks of the steps computed by tables and groups
  // With Sessions::Kept, per position of the order: 1 where the step is a Quantize whose codes the
  // next step, a Permute that the entry would compute, splits by channel; empty where none is.
  std::vector<std::uint8_t> splits_;
  // Per position of the order: the tensors written by the order, neither an input nor an output of
  // the graph, whose last reader (or writer) is that position: those of position p are
  // tensors[at[p] .. at[p + 1]), one array for every step.
  struct LastUses {
    std::vector<npu_ir_common::TensorIndex> tensors;
    std::vector<std::size_t> at;
    explicit LastUses(const std::vector<std::vector<npu_ir_common::TensorIndex>>& by_step = {});
    std::span<const npu_ir_common::TensorIndex> after(std::size_t step) const {
      return {tensors.data() + at[step], at[step + 1] - at[step]};
    }
  };
  LastUses last_uses_;
  // With Sessions::Kept, where a run may leave table steps unwritten: the last uses of such a run,
  // in which a deferred step written late (write_deferred) reads its inputs as late as the last
  // step that may write it (CodeTables::deferred_reads). Empty where they are last_uses_.
  LastUses deferring_last_uses_;
  // With Sessions::Kept: results of a convolution over few positions, laid out channels first and
  // read only by convolutions, that a run which releases them (and whose observer reads no
  // tensor) lays out channels last instead: the engine that computes such a convolution writes
  // channels last, and its readers read channels last without a copy. The elements are the same;
  // only their order in the released buffer differs, and each shape is put back after the run.
  struct ChannelsLast {
    npu_ir_common::TensorIndex tensor;
    npu_ir_common::TensorShape given, last;  // the graph's shape and its channels-last form
  };
  std::vector<ChannelsLast> channels_last_;
  void plan_channels_last(const npu_ir::Graph& graph);
  // Whether some convolution of the order is large enough for the pool's tasks: a run of such a
  // plan calls the workers as it starts (npu_utils::parallel::call_workers), one of none leaves
  // them where they are.
  bool calls_workers_ = false;
  // With Sessions::Kept, per position of the order: where the step only hands its input's buffer on
  // (StepPlans::forwards) to a result that no later step reads and the graph does not output, the
  // input's byte size, which both fixed shapes share; else 0. A run that keeps only the outputs (and
  // tensors it names), with no observer reading tensors and no trace, leaves such a step out once its
  // input holds those bytes: the result would be released right after it is written (the
  // quantizer's reshapes of a tensor beside the one its readers share).
  std::vector<std::uint64_t> dead_;
  void plan_dead_steps(const npu_ir::Graph& graph);
  // Whether the run leaves the step at `step` out (dead_): `skipping` says the run may.
  bool skips(std::size_t step, const npu_ir::Graph& graph, const Kept& kept, bool skipping) const;
  class ChannelsLastScope;
  std::span<const npu_ir_common::TensorIndex> last_uses_at(std::size_t step) const { return last_uses_.after(step); }
};

}  // namespace npu_executor_common::calculate::graph
