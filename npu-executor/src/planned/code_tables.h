// Code tables of a planned graph calculator: operators whose results follow, element by element,
// from the codes of one 8-bit tensor (or, for two-operand arithmetic, of two) are computed once
// per plan for every code, through the per-operator entry, and each run then looks their results
// up. A product of small operands of one shape takes no table: its runs apply the kernel's direct
// route, with parameters made once.
// A Slice of such a result takes the result's table over its own elements, from the root's codes.
// Among them, ONNX Runtime calls of a model that maps each element alone (per_element_model: one
// element-wise node, a Loop of constant trips through such nodes) take their tables from the calls
// themselves, made with every code at every place of the graph's shape: a library kernel may give
// a vector body's element other bits than a remainder's, and such a table is not made.
// Planned once per calculator: which operators take a table, and the tables. Steps aside, leaving
// the operator to the per-operator entry (the oracle the tables are tested against, byte for byte),
// wherever a run meets an input or code the probes did not cover.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "code_tables_avx512.h"
#include "npu_executor_common/kernels/dense_codes.h"
#include "npu_executor_common/kernels/elementwise.h"
#include "npu_ir/operator_index.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_ir {
class Graph;
}

namespace npu_executor_common::calculate {
class OnnxRuntimeSessions;
}

namespace npu_executor_common::calculate::graph {

class CodeTables {
 public:
  // Finds the operators of `order` that qualify and builds their tables by running the entry on
  // probe copies of the graph's tensors, the sub-models' calls in `sessions` where given (else in
  // sessions of the plan's own). Never fails: an operator whose tables cannot be made is left to
  // the entry.
  CodeTables(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order,
             OnnxRuntimeSessions* sessions = nullptr);

  // Computes the operator at position `step` of the order from its table and installs its
  // output as the entry does. False, with the graph unchanged, where the operator has no table
  // or the run meets anything the table does not cover (a code whose probe failed, an input
  // that differs from the planned one, an input computed by the entry in this run): the entry
  // computes it then. `looked_up[p]` says whether this run computed position p from its table.
  // With `defer`, at a step that defers(), the checks pass as for a look-up and nothing is written:
  // the output is left holding no data, and the caller marks the step kDeferred. A later step of
  // the group reads the root's codes, not that output, and takes a deferred producer as looked up.
  bool compute(std::size_t step, npu_ir::Graph& graph, std::span<const std::uint8_t> looked_up,
               bool defer = false) const;

  // The mark of a step whose output a run left unwritten (compute with `defer`), beside the
  // looked-up mark 1 and the ONNX Runtime groups' mark 2.
  static constexpr std::uint8_t kDeferred = 3;
  // Whether the step's output is read by nothing but later steps of its group, which look their
  // results up from the root's codes: the floats of a Dequantize before an element-wise ONNX
  // Runtime model and of that model before the Quantize, say. A run that keeps none of them and
  // lets no one read them need not write them. Never a graph output.
  bool defers(std::size_t step) const;
  // The tensor the step at `step` writes (a table step's one output).
  npu_ir_common::TensorIndex output_of(std::size_t step) const;
  // The positions of the table steps whose outputs the step at `step` reads: where it steps aside,
  // the deferred ones among them are written first, as the entry reads them.
  std::span<const std::size_t> producers(std::size_t step) const;

  // The operators computed from tables, in order.
  std::vector<npu_ir::OperatorIndex> operators() const;

  // The pair tables the plan probed (an operator whose table is an earlier one's, by kind, operand
  // order, types and shapes, takes that one's), and the entry calls their probes made: what a plan of
  // many two-operand operators costs, counted.
  std::size_t pair_tables_probed() const;
  std::uint64_t pair_probe_calls() const;
  // The pair tables the plan took from an earlier plan of the process, by what decides them (the
  // kind, operand order, types and shapes), unprobed: a model planned again (another method's
  // ranges, a keep-float trial) probes only what changed.
  std::size_t pair_tables_kept() const;
  // The runs of one-root groups' probes, each through every step of its group.
  std::uint64_t group_probe_runs() const;
  // The Slices of a group's member that look its table up over their own elements (a run then
  // need not compute the member whole).
  std::size_t sliced_steps() const;

  // The most bytes one group's probes held in tensors at once while the plan built its tables:
  // what a plan's worker needs beside the graph, whatever the number of operators in a group.
  std::uint64_t probe_bytes() const;

  // The tensors a table step reads beyond its operator's own inputs, by position of the order:
  // its group's root, and the output of the earlier step whose bytes it hands on. A run that
  // releases tensors after their last use counts these as uses.
  std::vector<std::pair<std::size_t, npu_ir_common::TensorIndex>> extra_reads() const;
  // The reads beyond those of a run that leaves deferrable steps unwritten, by position of the
  // order: a deferred step is written when a later step of its group steps aside (or when one so
  // written steps aside in turn), and reads its inputs then, though their last planned read was the
  // deferred step itself. Each input of a deferrable step, at the last position that may write it.
  std::vector<std::pair<std::size_t, npu_ir_common::TensorIndex>> deferred_reads() const;

 private:
  // Tensors whose elements all follow from one root's codes; element i lies in channel
  // i / inner % channels.
  struct Group {
    npu_ir_common::TensorIndex root;
    npu_ir_common::ElementType root_type;
    npu_ir_common::TensorShape shape;
    std::uint64_t elements = 0, channels = 1, inner = 1;
    // Probed with every code at every place (see Step::every_place).
    bool every_place = false;
    // The most bytes its probes' tensors held at once (probe_bytes), and its probes' runs.
    std::uint64_t probe_bytes = 0, probe_runs = 0;
  };
  // A constant input as planned, checked again by each run.
  struct Constant {
    npu_ir_common::TensorIndex index;
    npu_ir_common::Buffer bytes;
  };
  // A two-operand operator on two 8-bit tensors: `full` has the output's shape; each element of
  // `other` goes with a run of `inner` elements of it (1 for operands of one shape).
  struct Pair {
    npu_ir_common::TensorIndex full, other;
    npu_ir_common::ElementType full_type, other_type;
    npu_ir_common::TensorShape full_shape, other_shape;
    std::uint64_t elements = 0, inner = 1;
    // Probed once over every pair of codes side by side, at shapes of equal sizes [1, ..., 1,
    // 65536], then once at the graph's to confirm: where the probes at the graph's shapes, which
    // cover a run of pairs at a time, would cost more.
    bool flat = false;
    // Whether `full` is the operator's first operand, and the operands' sizes as the kernel reads them.
    bool lhs_full = true;
    std::vector<std::uint64_t> full_sizes, other_sizes;
  };
 public:
  // A pair table that is a clamped linear form of the two codes (code_tables_avx512.h says its
  // steps), found when the plan builds it and checked on every entry.
  using LinearPair = LinearPairForm;
  // The linear form that gives every entry of `table` ([other code][full code], 65536 entries),
  // with the codes' flips and the slopes of the result per unit of each operand; none when no
  // form of 32-bit terms near those slopes does.
  static std::optional<LinearPair> fit_linear(std::span<const std::uint8_t> table, std::uint8_t flip_full,
                                              std::uint8_t flip_other, std::uint8_t flip_out, double slope_full,
                                              double slope_other);
  // out[i] from full[i] and other[i] by the form, at the vector level the switch allows.
  static void apply_linear(const LinearPair& form, const std::uint8_t* full, const std::uint8_t* other, std::uint64_t n,
                           std::uint8_t* out);
  // A pair table as one float product-sum of the two codes (code_tables_avx512.h says its steps),
  // found when the plan builds it and checked on every entry through the loop the runs take.
  using FloatPair = FloatPairForm;
  // The float form that gives every entry of `table` ([other code][full code], 65536 entries) with
  // the operands' and the output's types (Int8 where `int8_*`) and the slopes of the result per
  // unit of each operand; none when no form near those slopes does. The plan searches it only
  // where the vector loop runs (one element at a time it costs more than the table).
  static std::optional<FloatPair> fit_float(std::span<const std::uint8_t> table, bool int8_full, bool int8_other,
                                            bool int8_out, double slope_full, double slope_other);
  // out[i] from full[i] and other[i] by the form: the vector loop where the level allows, else
  // the same arithmetic one element at a time.
  static void apply_float(const FloatPair& form, const std::uint8_t* full, const std::uint8_t* other, std::uint64_t n,
                          std::uint8_t* out);
  // A one-root table row (256 results of one byte, by code) that is a clamped linear form of the
  // code (code_tables_avx512.h says its steps).
  using LinearCodes = LinearCodeForm;
  // The form giving every entry of `row`, searched with the root's and the output's code flips
  // (0x80 for Int8: u in the order of the codes' values); none for a row no such form gives.
  static std::optional<LinearCodes> fit_codes(std::span<const std::uint8_t> row, std::uint8_t flip_root,
                                              std::uint8_t flip_output);
  // out[i] from codes[i] by the form, at the vector level the switch allows.
  static void apply_codes(const LinearCodes& form, const std::uint8_t* codes, std::uint64_t n, std::uint8_t* out);
  // out[i] = table[codes[i]] of a 256-byte table, at the vector level the switch allows.
  static void lookup_bytes(const std::uint8_t* codes, std::uint64_t n, const std::uint8_t* table, std::uint8_t* out);
  // out[4i .. 4i + 3] = table[4 · codes[i] ..] (four-byte entries), at the vector level the
  // switch allows.
  static void lookup_four(const std::uint8_t* codes, std::uint64_t n, const std::uint8_t* table, std::uint8_t* out);
  // out[i] = table[other[i] · 256 + full[i]] of a pair table (pair_table_bytes() long), at the
  // vector level the switch allows.
  static void lookup_pairs(const std::uint8_t* other, const std::uint8_t* full, std::uint64_t n,
                           const std::uint8_t* table, std::uint8_t* out);
  // The bytes a pair table holds: its 65536 entries and the padding that its vector lookups read.
  static std::size_t pair_table_bytes();

 private:
  struct Step {
    npu_ir::OperatorIndex op;
    std::size_t group = 0;
    std::optional<Pair> pair;  // a pair table [other code][full code] in place of a group's
    // Or, for a product of operands of one shape below the kernel's own pair memo, no table: each run
    // applies the kernel's direct route, whose parameters the plan made (there it computes faster
    // than a lookup, and the plan pays for no 65536 entries).
    std::optional<kernels::DirectBinary> direct;
    std::optional<LinearPair> linear;  // the pair table as a linear form, where one gives it
    std::optional<FloatPair> float_form;  // or as a float form, where one gives it and vectors run
    npu_ir_common::TensorIndex output;
    npu_ir_common::ElementType output_type;
    npu_ir_common::TensorShape shape;  // the output's, as planned (one-root steps)
    std::vector<npu_ir_common::TensorIndex> members;  // inputs computed from the root (not the root)
    std::vector<std::size_t> producers;               // the positions in the order that write them
    std::vector<Constant> constants;
    std::uint64_t width = 1;           // bytes per output element
    std::vector<std::uint8_t> table;   // [channel][code] results of `width` bytes
    std::vector<std::uint8_t> failed;  // [channel][code]: 1 where the probe failed; empty when none did
    std::int32_t same_as = -1;         // the position of an earlier step of the group with this table
    std::vector<LinearCodes> linear_codes;  // per channel, where a form gives each row of a one-byte table
    // The root's own dequantization to floats, where the one channel's four-byte table is exactly
    // that: computed in vector lanes instead of gathered.
    std::optional<kernels::CodeParameters> dequantized;
    // An ONNX Runtime sub-model whose bits come from the library's kernels, which may compute an
    // element of a vector body and one of a remainder differently: its table is made only where
    // every code gives the same bits at every place of the graph's shape, and none fails.
    bool every_place = false;
    // Read by later steps of its group only (defers()).
    bool deferrable = false;
    // A Slice of a member (the compiler moves a Requantize before each Slice of one tensor, so that
    // each requantizes the whole of it): its elements are the member's at these runs of the root's
    // elements, each run's `run_step` apart (the Slice's step on its last axis), looked up in the
    // member's table over the slice alone, and the member itself, read by nothing else, need not
    // be computed.
    struct SliceRun {
      std::uint64_t start = 0, length = 0;
      // The group's channel of the first element, and that element's place in its channel's run
      // of `inner`. Runs are cut at channel bounds where a channel's run holds kShortRun of their
      // elements or more, so that each goes through one channel's table in one lookup; shorter
      // ones stay whole and step from channel to channel as they go.
      std::uint64_t channel = 0, phase = 0;
    };
    std::vector<SliceRun> runs;
    std::uint64_t run_step = 1;
    bool sliced = false;
    // The entry calls the pair step's probes made (none where it took an earlier step's table).
    std::uint64_t probe_calls = 0;
  };

  // Finds the steps and builds their tables.
  void plan(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order, OnnxRuntimeSessions& sessions);
  // Fills the tables of the group's steps from probes of every code in every channel.
  void build(std::size_t group, const std::vector<std::size_t>& steps, const npu_ir::Graph& graph,
             npu_ir_common::TensorMap& probe, OnnxRuntimeSessions& sessions);
  // Fills a pair step's table from probes of every pair of codes; leaves it empty when a probe
  // fails or disagrees with another.
  static void build_pairs(Step& step, const npu_ir::Graph& graph, npu_ir_common::TensorMap& probe);
  // A flat pair step's one probe of every pair of codes into its table (all of `known` set); false
  // where the probe fails. The tensors' shapes are the graph's again after.
  static bool probe_flat(Step& step, const npu_ir::Graph& graph, npu_ir_common::TensorMap& probe,
                         std::vector<std::uint8_t>& known);
  bool compute_pairs(const Step& step, npu_ir_common::TensorMap& tensors) const;
  // A Slice step's elements from the root's codes into `output`.
  bool compute_sliced(const Step& step, const std::uint8_t* codes, npu_ir_common::Tensor& output) const;
  // fit_linear's search limited to the forms of one pair multiply-add per pair of codes, to the
  // wide ones, or both (fit_linear).
  enum class LinearForms : std::uint8_t { OneMultiply, Wide, Both };
  static std::optional<LinearPair> fit_linear_in(std::span<const std::uint8_t> table, std::uint8_t flip_full,
                                                 std::uint8_t flip_other, std::uint8_t flip_out, double slope_full,
                                                 double slope_other, LinearForms forms);
  // fit_linear at one shift: `t` the table's entries as u, `form` its flips, lo and hi; slopes up
  // to `radius` from the nearest, only those one pair multiply-add computes where `one_multiply`.
  static std::optional<LinearPair> fit_linear_at(std::span<const std::uint8_t> table, const std::vector<std::int32_t>& t,
                                                 LinearPair form, double alpha, double beta, int shift, int radius = 1,
                                                 bool one_multiply = false);
  // Whether the form gives every entry of the table, through the loop the runs take.
  static bool gives_table(const LinearPair& form, std::span<const std::uint8_t> table);
  static bool gives_table(const FloatPair& form, std::span<const std::uint8_t> table);

  std::vector<Group> groups_;
  std::vector<Step> steps_;
  std::vector<std::int32_t> step_at_;  // per position of the order: index into steps_, or -1
  std::size_t pair_tables_probed_ = 0, pair_tables_kept_ = 0;
};

}  // namespace npu_executor_common::calculate::graph
