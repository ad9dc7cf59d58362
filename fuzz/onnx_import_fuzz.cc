// Whole ONNX imports: decode, checks, shape inference and conversion into a dataflow graph.
#include "harness.h"
#include "npu_ir/onnx_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  npu_fuzz::refuse_or_read([&] { npu_ir::import_onnx_model({data, size}); });
  return 0;
}
