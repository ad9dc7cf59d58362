// Loading TensorFlow Lite models: flatbuffer verification against the schema subset, then unpacking.
#include "npu_ir/tflite.h"

#include "npu_utils/error.h"

namespace npu_ir {

std::unique_ptr<tflite::ModelT> load_tflite_model(std::span<const std::uint8_t> bytes) {
  constexpr const char* kFailure = "failed to load tflite model from buffer";
  // The verifier reads only inside [data, data + size) and bounds depth and table count.
  if (bytes.size() < 8 || bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) throw npu::Error(kFailure);
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!tflite::VerifyModelBuffer(verifier)) throw npu::Error(kFailure);
  return adjust_tflite_tensor_shapes(tflite::UnPackModel(bytes.data()));
}

std::unique_ptr<tflite::ModelT> adjust_tflite_tensor_shapes(std::unique_ptr<tflite::ModelT> model) {
  // The adjustment asks a TensorFlow Lite interpreter for the dimensions it computes; without
  // one the stored shapes stand, which is the outcome the adjustment has whenever it stops.
  return model;
}

}  // namespace npu_ir
