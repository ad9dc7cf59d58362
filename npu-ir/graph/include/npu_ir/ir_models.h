// The two source-model kinds of QuorviaIr as the container holds them when no other reader is set.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "npu_ir/quorvia_ir.h"
#include "npu_onnx/onnx.h"

namespace tflite {
struct ModelT;
}

namespace npu_ir {

// A TensorFlow Lite model in its flatbuffer object form.
class TfliteModelValue final : public IrValue {
 public:
  // `model` must not be null.
  explicit TfliteModelValue(std::shared_ptr<const tflite::ModelT> model);
  const tflite::ModelT& model() const { return *model_; }
  // The model packed again as a TensorFlow Lite flatbuffer (identifier "TFL3").
  std::vector<uint8_t> to_payload() const override;

 private:
  std::shared_ptr<const tflite::ModelT> model_;
};

// A decoded ONNX model (not prepared: preparing belongs to the importer, which can install its
// own reader for this kind).
class OnnxModelValue final : public IrValue {
 public:
  explicit OnnxModelValue(npu_onnx::ModelProto model) : model_(std::move(model)) {}
  const npu_onnx::ModelProto& model() const { return model_; }
  // The model's protobuf encoding.
  std::vector<uint8_t> to_payload() const override { return model_.encode_to_vec(); }

 private:
  npu_onnx::ModelProto model_;
};

// The container's own readers of the two model kinds: the value, or nullptr when the bytes are
// not such a model (a TensorFlow Lite model that fails verification, bytes that do not decode
// as an ONNX ModelProto).
std::shared_ptr<const IrValue> read_tflite_model(std::span<const uint8_t> bytes);
std::shared_ptr<const IrValue> read_onnx_model(std::span<const uint8_t> bytes);

}  // namespace npu_ir
