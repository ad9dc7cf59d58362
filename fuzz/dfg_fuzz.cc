// Stored dataflow-graph bytes (the "dfg" payload) read back into a checked Graph.
#include "harness.h"
#include "npu_ir/graph.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  npu_fuzz::refuse_or_read([&] { npu_ir::Graph::from_bytes({data, size}); });
  return 0;
}
