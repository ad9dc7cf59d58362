// Outputs of nested graphs that give out a value of an enclosing graph as it is.
#pragma once

#include <cstddef>

#include "npu_onnx/onnx.h"

namespace npu_onnx {

// Whether some graph nested in a node (an If's branch, a Loop's or a Scan's body, at any depth)
// gives out, as one of its outputs, a value that neither its nodes compute nor it takes as an
// input or initializer: a value of an enclosing graph.
bool has_outer_scope_outputs(const ModelProto& model);

// ONNX allows such outputs, and ONNX Runtime 1.13 refuses the model that holds one ("Subgraph
// output (a) is an outer scope value being returned directly"). Each is given out through an
// Identity of the value in its own graph instead, under a name no other value of the model has:
// the same values, in every graph. Returns how many were bridged.
std::size_t bridge_outer_scope_outputs(ModelProto& model);

}  // namespace npu_onnx
