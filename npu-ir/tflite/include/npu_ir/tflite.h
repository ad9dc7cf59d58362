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

// The subgraph at `index` of a loaded model. Errors: npu::Error "index out of bounds: the len is
// {n} but the index is {index}", and "the TensorFlow Lite model has no subgraph record at {index}"
// for an empty slot of a model built in memory.
const tflite::SubGraphT& tflite_model_lookup(const tflite::ModelT& model, std::uint64_t index);

// The subgraph at `index` of the model held in `bytes` (the buffer of a Tflite operator's model
// tensor): the bytes are verified as a model first. Errors: load_tflite_model's, then the above.
std::unique_ptr<tflite::SubGraphT> tflite_model_lookup(std::span<const std::uint8_t> bytes, std::uint64_t index);

// Brings the stored tensor shapes of a single-subgraph model in line with the interpreter's.
// No interpreter is available in this system, so the model is returned unchanged.
std::unique_ptr<tflite::ModelT> adjust_tflite_tensor_shapes(std::unique_ptr<tflite::ModelT> model);

}  // namespace npu_ir
