// The Python Graph object: the owner of one dataflow graph that quantize returns.
#pragma once

#include "npu_ir/graph.h"

namespace quorvia_quantizer::py_module {

struct GraphObject {
  npu_ir::Graph graph;
};

}  // namespace quorvia_quantizer::py_module
