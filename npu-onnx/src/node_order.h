// The order ONNX Runtime sorts a graph's nodes in, shared by the checks that need one.
#pragma once

#include <cstddef>
#include <vector>

#include "npu_onnx/onnx.h"

namespace npu_onnx {

// The positions of the nodes, each after those that write what it reads, as ONNX Runtime sorts
// them (Kahn's order, first ready first placed; nodes on a cycle, which it refuses, left out).
std::vector<std::size_t> sorted_nodes(const GraphProto& g);

}  // namespace npu_onnx
