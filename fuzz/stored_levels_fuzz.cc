// Payloads of the lowered ("ldfg"), clustered ("cdfg") and graph ("gir") IR levels.
#include "harness.h"
#include "npu_ir/stored_levels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = npu_fuzz::select(data, size, 3);
  npu_fuzz::refuse_or_read([&] {
    switch (in.choice) {
      case 0: npu_ir::LoweredGraph::from_bytes(in.rest); break;
      case 1: npu_ir::ClusteredGraph::from_bytes(in.rest); break;
      default: npu_ir::GraphIr::from_bytes(in.rest); break;
    }
  });
  return 0;
}
