// ONNX model bytes through the constant folder: the checks a session's model passes, shape
// inference and the sub-models ONNX Runtime computes. A refusal is an npu::Error; a crash, a
// signal or a huge allocation (a folded value past the budget) is a finding.
#include "harness.h"
#include "npu_onnx/fold_constants.h"
#include "npu_onnx/onnx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  npu_fuzz::refuse_or_read([&] {
    npu_onnx::ModelProto model = npu_onnx::ModelProto::decode(std::span<const std::uint8_t>(data, size));
    // Given as bytes: no folder, so no external file is read.
    npu_onnx::fold_onnx_constants(std::move(model));
  });
  return 0;
}
