// The system half of the shape-inference bridge: encode, hand over, decode, release.
#include "npu_onnx/shape_inference.h"

#include <climits>
#include <string>

#include "shape_inference_library.h"

namespace npu_onnx {
namespace {

// Owns the buffer the library half hands back, whatever happens to its decoding.
struct LibraryBuffer {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  ~LibraryBuffer() { detail::free_shape_inference_buffer(data); }
};

}  // namespace

ModelProto infer_onnx_shapes(const ModelProto& model, bool check_type, std::uint8_t error_mode,
                             bool enable_data_propagation) {
  // The library takes the length as a 32-bit signed number: refuse before encoding anything.
  std::uint64_t length = model.encoded_len();
  if (length > static_cast<std::uint64_t>(INT_MAX)) {
    throw ShapeInferenceError("the model's encoding of " + std::to_string(length) +
                              " bytes is too large for ONNX shape inference (at most " + std::to_string(INT_MAX) +
                              " bytes)");
  }
  Bytes encoded = model.encode_to_vec();
  const uint8_t* input = encoded.data();
  const auto input_len = static_cast<int32_t>(encoded.size());
  LibraryBuffer output;
  std::string error;
  detail::infer_shapes_from_bytes(&input, &input_len, &check_type, &error_mode, &enable_data_propagation,
                                  &output.data, &output.size, &error);
  if (!error.empty()) throw ShapeInferenceError(error);
  return ModelProto::decode({output.data, static_cast<std::size_t>(output.size)});
}

}  // namespace npu_onnx
