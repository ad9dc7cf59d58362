// Operators left to ONNX Runtime that follow one another in a planned calculator's order, run in
// one call: each ONNX Runtime call costs microseconds of fixed work inside the runtime, more than
// the small one-node models these operators carry. A run of consecutive OnnxRuntime steps becomes
// one ONNX model of the members' sub-models (each member's nodes, initializers and outputs as its
// own model has them, a member's input that an earlier member writes taken from that member's
// node), with a session kept beside the members' own. The combined model's outputs are every
// member's outputs, so no value between two members is internal to it: ONNX Runtime's graph
// optimisations, which fuse only nodes whose joining value nothing else reads, keep each node as
// its own session has it, and the session is made with the members' options (so the rewrites of a
// single node are also theirs). An OnnxRuntime step beside no other is a run of one, called on its
// own session: planned so, its call skips the entry's look-up of the session and of the inputs it
// feeds.
//
// The group runs at its first step and installs every member's outputs there (an output tensor of
// the fixed shape it had when planned takes a result of its length without a trial on a copy);
// the later steps only trace their lines. An observer hears of every member, with the whole call's time given to
// the first member and next to none to the others. Anything the plain path would meet differently
// (an input not ready, a failed or refused call, a value between members that its reader would be
// bound with other sizes, an output its tensor refuses) leaves the graph unchanged, and the
// members then run one by one as without the group, with the failure text they give there.
// Planned once per calculator: which consecutive OnnxRuntime steps form a group. Steps aside (each
// member then runs alone through the entry, byte for byte the group's result) as said above.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "npu_ir/operator_index.h"

namespace npu_ir {
class Graph;
}

namespace npu_executor_common::calculate {
class OnnxRuntimeSessions;
struct ModelSession;
}  // namespace npu_executor_common::calculate

namespace npu_executor_common::calculate::graph {

class OnnxRuntimeGroups {
 public:
  // The mark of a step whose outputs its group's call installed in this calculation, in the
  // per-calculation marks the calculator keeps beside its code tables' (whose mark is 1).
  static constexpr std::uint8_t kInstalled = 2;

  // Finds the runs of OnnxRuntime steps of `order` and makes their combined sessions in
  // `sessions`. Never fails: a run that cannot be combined, or whose session cannot be made, is
  // left to its members' own calls (a step that joins no run, to the entry). A step marked in `native` (one per position of the order,
  // or none) is computed without a call and joins no run.
  OnnxRuntimeGroups(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order,
                    OnnxRuntimeSessions& sessions, const std::vector<bool>& native = {});
  ~OnnxRuntimeGroups();

  // At a group's first step, runs the group in one call, installs every member's outputs and
  // marks the later members kInstalled in `marks` (one per position of the order); at a step so
  // marked, does nothing. True in both cases; false, with the graph unchanged, anywhere else.
  bool compute(std::size_t step, npu_ir::Graph& graph, std::span<std::uint8_t> marks) const;

  // The operators of each group of two or more, in order.
  std::vector<std::vector<npu_ir::OperatorIndex>> groups() const;

  struct Group;

 private:
  std::vector<Group> groups_;
  std::vector<std::int32_t> group_at_;  // per position of the order: the group starting there, or -1
};

}  // namespace npu_executor_common::calculate::graph
