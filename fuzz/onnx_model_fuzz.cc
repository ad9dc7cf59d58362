// ONNX model bytes through both decoders: the direct one and the one that defers large
// initializer values, which must accept exactly the same inputs.
#include <cstdlib>
#include <vector>

#include "harness.h"
#include "npu_onnx/onnx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  bool direct = false, deferred = false;
  npu_fuzz::refuse_or_read([&] {
    npu_onnx::ModelProto::decode(bytes);
    direct = true;
  });
  npu_fuzz::refuse_or_read([&] {
    auto model = npu_onnx::DeferredModel::decode(bytes, 4);
    deferred = true;
    model.without_values(std::vector<bool>(model.pending.size(), true), std::vector<bool>(model.node_values.size(), true));
    model.fill();
  });
  if (direct != deferred) std::abort();
  return 0;
}
