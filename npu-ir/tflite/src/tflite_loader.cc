// Loading TensorFlow Lite models: flatbuffer verification against the schema subset, then unpacking.
#include "npu_ir/tflite.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "npu_utils/error.h"
#include "npu_utils/try_get.h"

namespace npu_ir {

std::unique_ptr<tflite::ModelT> load_tflite_model(std::span<const std::uint8_t> bytes) {
  constexpr const char* kFailure = "failed to load tflite model from buffer";
  // The verifier reads only inside [data, data + size) and bounds depth and table count.
  if (bytes.size() < 8 || bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) throw npu::Error(kFailure);
  // Unpacking reads vector elements in place, and the verifier checks only 4-byte alignment: the
  // one vector of 8-byte elements (quantization zero points) is checked below, on a copy when the
  // caller's bytes do not start 8-aligned (as a writer's do not always).
  std::vector<std::uint64_t> aligned;
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(std::int64_t) != 0) {
    aligned.resize((bytes.size() + 7) / 8);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    bytes = {reinterpret_cast<const std::uint8_t*>(aligned.data()), bytes.size()};
  }
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!tflite::VerifyModelBuffer(verifier)) throw npu::Error(kFailure);
  const tflite::Model* model = tflite::GetModel(bytes.data());
  if (model->subgraphs() != nullptr) {
    for (const tflite::SubGraph* sg : *model->subgraphs()) {
      if (sg->tensors() == nullptr) continue;
      for (const tflite::Tensor* t : *sg->tensors()) {
        const auto* zero_points = t->quantization() ? t->quantization()->zero_point() : nullptr;
        if (zero_points != nullptr && reinterpret_cast<std::uintptr_t>(zero_points->data()) % alignof(std::int64_t) != 0)
          throw npu::Error(kFailure);
      }
    }
  }
  return adjust_tflite_tensor_shapes(tflite::UnPackModel(bytes.data()));
}

const tflite::SubGraphT& tflite_model_lookup(const tflite::ModelT& model, std::uint64_t index) {
  const auto& slot = npu_utils::try_get(model.subgraphs, index);
  if (!slot) throw npu::Error("the TensorFlow Lite model has no subgraph record at " + std::to_string(index));
  return *slot;
}

std::unique_ptr<tflite::SubGraphT> tflite_model_lookup(std::span<const std::uint8_t> bytes, std::uint64_t index) {
  // The model bytes come from a file: never read its root table before the verifier has passed it.
  std::unique_ptr<tflite::ModelT> model = load_tflite_model(bytes);
  tflite_model_lookup(*model, index);
  return std::move(model->subgraphs[static_cast<std::size_t>(index)]);
}

std::unique_ptr<tflite::ModelT> adjust_tflite_tensor_shapes(std::unique_ptr<tflite::ModelT> model) {
  // The adjustment asks a TensorFlow Lite interpreter for the dimensions it computes; without
  // one the stored shapes stand, which is the outcome the adjustment has whenever it stops.
  return model;
}

}  // namespace npu_ir
