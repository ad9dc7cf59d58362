// The reifier: rewrites graph operators into the forms the NPU lowering accepts, one rule per
// operator kind; refusals are recorded per operator name, every other error ends the run.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "npu_compiler/dfg/pass.h"

namespace npu_compiler::dfg::reifier {

// Operator name -> the hints of the rules that refused it (each hint text held once).
using UnreifiableOperators = std::unordered_map<std::string, std::unordered_set<std::string>>;

// A rule's refusal: the operator stays unchanged and the run goes on. what() is the debug
// form `UnreifiableError { operator_name: "..", hint: ".." }`.
class UnreifiableError : public npu::Error {
 public:
  UnreifiableError(std::string operator_name, std::string hint);
  const std::string& operator_name() const { return operator_name_; }
  const std::string& hint() const { return hint_; }

 private:
  std::string operator_name_;
  std::string hint_;
};

// A graph that breaks the operator model; ends the run. what() is the message.
class DfgFormatError : public npu::Error {
 public:
  explicit DfgFormatError(std::string message) : npu::Error(message), message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  // "DfgFormatError { message: ".." }".
  std::string debug() const;

 private:
  std::string message_;
};

// True for MatMul, Gemm and Conv: the kinds every run visits.
bool is_reifier_target(const Operator& op);

class Reifier {
 public:
  // Reifier::new: num_slices from the NPU configuration unless the compiler configuration's
  // graph_lowering_scheme is LowerAfterSplit (then 0); an empty map; every operator visited.
  // Errors: the compiler configuration's start-up failure.
  static Reifier create();

  // The record with its map replaced by `map`.
  Reifier with_unreifiable_operators(UnreifiableOperators map) &&;
  // The map; the record keeps an empty one.
  UnreifiableOperators take_unreifiable_operators();
  const UnreifiableOperators& unreifiable_operators() const { return unreifiable_operators_; }

  // Visits the operators reached from the outputs (all, or the reifier targets only), in the
  // walk's order, through reify_operator; records refusals; then prunes and writes a "reified"
  // snapshot. Any other error ends the run unpruned.
  void reify(Graph& graph);
  // Dispatches one operator (a copy of it) to its kind's rule; kinds without a rule succeed
  // with the graph unchanged.
  void reify_operator(Graph& graph, OperatorIndex index) const;

  uint64_t num_slices = 0;
  bool reify_all_operators = true;

 private:
  UnreifiableOperators unreifiable_operators_;
};

}  // namespace npu_compiler::dfg::reifier
