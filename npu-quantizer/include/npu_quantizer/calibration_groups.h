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
  std::size_t begin = 0, end = 0;  // its nodes [begin, end) in graph order, whose outputs it calibrates
  // Earlier nodes of values that depend on no sample (Constant, shape arithmetic on weights), in
  // graph order, that it computes again with their outputs exposed as their own group's session
  // exposes them, so that its nodes see them as every other session does; held by nobody.
  std::vector<std::size_t> repeated;
  // Outputs of earlier groups it reads (its session's inputs after the model's), in graph order.
  std::vector<std::string> held;
  // Its outputs that later groups read: held from its run until the last of them (drop_after).
  std::vector<std::string> kept;
  // Held tensors that no later group reads: released once it has run.
  std::vector<std::string> drop_after;
  // What is held while it runs: its outputs and the repeated nodes', and every tensor held across
  // it (read by it or by a later group). Saturating; an output of unknown size counts as the budget.
  std::uint64_t bytes = 0;
};

// The groups of `graph`'s nodes within `budget` bytes, in graph order: each group takes nodes while
// its bytes stay within the budget, and a node that does not fit even alone gets a group of its
// own (never refused). `bytes_of` gives a node output's size, or nothing when it is unknown. One
// group of every node when the nodes are not in an order that computes each tensor before it is
// read (the graph is then calibrated as one), or when the graph has no node.
std::vector<CalibrationGroup> split_into_groups(
    const npu_onnx::GraphProto& graph, const std::function<std::optional<std::uint64_t>(const std::string&)>& bytes_of,
    std::uint64_t budget);

// The model that computes group `group` of `model`: its repeated nodes and its nodes; as outputs
// those of its nodes that are `model`'s graph outputs or that later groups read (kept), in node
// order, and in the first group the graph outputs no node makes (initializers, inputs); as inputs
// the model's inputs its nodes read, in the model's order, then the held tensors;
// the initializers they read and the descriptions of its tensors. Everything else of the model
// (opsets) is kept.
npu_onnx::ModelProto group_model(const npu_onnx::ModelProto& model, const CalibrationGroup& group);

}  // namespace npu_quantizer
