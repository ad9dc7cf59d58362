// TensorFlow Lite model loading: the "TFL3" flatbuffer verified and unpacked into its object form.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "tflite_schema_generated.h"

namespace npu_ir {

// Verifies the bytes as a TensorFlow Lite model and unpacks them. Throws npu::Error
// "failed to load tflite model from buffer" for anything else.
std::unique_ptr<tflite::ModelT> load_tflite_model(std::span<const std::uint8_t> bytes);

// Brings the stored tensor shapes of a single-subgraph model in line with the interpreter's.
// No interpreter is available in this system, so the model is returned unchanged.
std::unique_ptr<tflite::ModelT> adjust_tflite_tensor_shapes(std::unique_ptr<tflite::ModelT> model);

}  // namespace npu_ir
