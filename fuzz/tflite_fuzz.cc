// TensorFlow Lite model bytes: verification and unpacking.
#include "harness.h"
#include "npu_ir/tflite.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  npu_fuzz::refuse_or_read([&] { npu_ir::load_tflite_model({data, size}); });
  return 0;
}
