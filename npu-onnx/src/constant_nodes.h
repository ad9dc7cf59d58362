// What folding and the made-constant check read of nodes that compute from constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx::constant_nodes {

using Names = std::unordered_set<std::string>;

// Whether a node holds a graph (If, Loop, Scan and the like).
bool holds_graph(const NodeProto& n);
// Whether ONNX Runtime computes the node once, when it makes a session, if its inputs are constants:
// no random generator, no holder of graphs.
bool computed_once(const NodeProto& n);
// An Int64 tensor of those dims and values.
TensorProto int64_tensor(const std::string& name, std::vector<std::int64_t> dims, std::vector<std::int64_t> values);
// The node's attribute of that name, or null.
const AttributeProto* attribute(const NodeProto& n, std::string_view name);
// The value of a Constant node that needs no computing: its tensor, float or integer attribute.
// Strings and sparse tensors are left to ONNX Runtime.
std::optional<TensorProto> constant_value(const NodeProto& n);
// The same, a tensor attribute's value taken out of the node (left without it) rather than copied:
// for a node that goes once its value is read.
std::optional<TensorProto> taken_constant_value(NodeProto& n);
// Shape or Size of a tensor of fixed dimensions, as the operators define them (Shape's start and
// end counted from the back when negative and clamped to the rank).
std::optional<TensorProto> shape_value(const NodeProto& n, const std::vector<std::int64_t>& dims);
// The initializers of the main graph that hold constants: all of them before IR version 4, else
// those that no graph input of the same name may replace.
Names initializer_constants(const ModelProto& model);

}  // namespace npu_onnx::constant_nodes
