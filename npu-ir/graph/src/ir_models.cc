// The container's own readers and writers of TensorFlow Lite and ONNX models.
#include "npu_ir/ir_models.h"

#include "npu_ir/tflite.h"
#include "npu_utils/error.h"

namespace npu_ir {

// Wraps decoded TensorFlow Lite and ONNX models as container values; the readers return null for
// bytes that do not decode, and a TensorFlow Lite value never holds a null model.
TfliteModelValue::TfliteModelValue(std::shared_ptr<const tflite::ModelT> model) : model_(std::move(model)) {
  if (!model_) throw npu::Panic("a TensorFlow Lite model value needs a model");
}

std::vector<uint8_t> TfliteModelValue::to_payload() const {
  flatbuffers::FlatBufferBuilder builder;
  tflite::FinishModelBuffer(builder, tflite::Model::Pack(builder, model_.get()));
  const uint8_t* data = builder.GetBufferPointer();
  // Copied because the builder owns the buffer and frees it on return.
  return std::vector<uint8_t>(data, data + builder.GetSize());
}

std::shared_ptr<const IrValue> read_tflite_model(std::span<const uint8_t> bytes) {
  std::unique_ptr<tflite::ModelT> model;
  try {
    model = load_tflite_model(bytes);
  } catch (const npu::Error&) {
    // Only npu::Error means "not such a model"; other exceptions, such as a failed allocation,
    // reach the caller.
    return nullptr;
  }
  return std::make_shared<TfliteModelValue>(std::shared_ptr<const tflite::ModelT>(std::move(model)));
}

std::shared_ptr<const IrValue> read_onnx_model(std::span<const uint8_t> bytes) {
  try {
    return std::make_shared<OnnxModelValue>(npu_onnx::ModelProto::decode(bytes));
  } catch (const npu_onnx::DecodeError&) {
    return nullptr;
  }
}

}  // namespace npu_ir
