// The split of a graph's nodes into groups that fit a memory budget, for a calibration whose
// sample's node outputs do not fit it together: each group is a run of consecutive nodes of the
// graph ONNX Runtime optimized for the whole model, computed by a session of its own, so that every
// value is the one the whole model's session computes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_quantizer {

struct CalibrationGroup {
  // Its nodes (indexes in the graph), in an order that computes each tensor before it is read:
  // the groups take the nodes in turn in one such order.
  std::vector<std::size_t> nodes;
  // Earlier nodes of values that depend on no sample (Constant, shape arithmetic on weights), in
  // running order, that it computes again rather than holding their outputs from their own group.
  std::vector<std::size_t> repeated;
  bool first = false;  // the first group, which also gives the graph outputs no node makes
  // Outputs of earlier groups it reads (its session's inputs after the model's), in running order.
  std::vector<std::string> held;
  // Its outputs that later groups read: held from its run until the last of them (drop_after).
  std::vector<std::string> kept;
  // Held tensors that no later group reads: released once it has run.
  std::vector<std::string> drop_after;
  // What is held while it runs: its outputs and the repeated nodes', and every tensor held across
  // it (read by it or by a later group), of those of known size. Saturating.
  std::uint64_t bytes = 0;
  // The tensors of those whose size is unknown (only the run gives it), in no figure: each counts
  // as the whole budget when the groups are cut, so that nothing more joins a group beside it.
  std::vector<std::string> unsized;
};

// The groups of `graph`'s nodes within `budget` bytes: the nodes in an order that computes each
// tensor before it is read and runs first, of the nodes ready, those whose outputs no node reads
// (so that the values they read are not held on), each group taking nodes while its bytes stay
// within the budget; a node that does not fit even alone gets a group of its own (never refused).
// `bytes_of` gives a tensor's size, or nothing when it is unknown. One group of every node when
// the graph has no such order (a cycle) or no node.
std::vector<CalibrationGroup> split_into_groups(
    const npu_onnx::GraphProto& graph, const std::function<std::optional<std::uint64_t>(const std::string&)>& bytes_of,
    std::uint64_t budget);

// For each initializer of `graph`, the last of `groups` whose model (group_model) takes it, or
// kNoGroup when none does: after that group's session is made, the value is read no more.
inline constexpr std::size_t kNoGroup = SIZE_MAX;
std::vector<std::size_t> last_group_of_initializers(const npu_onnx::GraphProto& graph,
                                                    const std::vector<CalibrationGroup>& groups);

// The model that computes group `group` of `model`: its repeated nodes and its nodes; as outputs
// those of its nodes that are `model`'s graph outputs, that later groups read (kept) or that
// `expose` accepts (so that the caller gives their memory too), in node order, and in the first
// group the graph outputs no node makes (initializers, inputs); as inputs the model's inputs its
// nodes read, in the model's order, then the held tensors; the initializers they read and the
// descriptions of its tensors. Everything else of the model (opsets) is kept.
npu_onnx::ModelProto group_model(const npu_onnx::ModelProto& model, const CalibrationGroup& group,
                                 const std::function<bool(const std::string&)>& expose = {});

}  // namespace npu_quantizer
