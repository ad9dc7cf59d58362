// Stored dataflow-graph bytes (the "dfg" payload) read back into a checked Graph, then computed on
// the host as far as its data reach: every operator that cannot be computed is refused by error.
#include "harness.h"
#include "npu_executor_common/calculate/graph.h"
#include "npu_ir/graph.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  npu_fuzz::refuse_or_read([&] {
    npu_ir::Graph g = npu_ir::Graph::from_bytes({data, size});
    npu_executor_common::calculate::graph::Calculator(g).calculate_ignoring_failures(g);
  });
  return 0;
}
