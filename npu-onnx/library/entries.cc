// The library half's entries, the only symbols its shared object exports: the loader
// (src/shape_inference_loader.cc) looks them up by these names.
#include "shape_inference_library.h"

// C linkage keeps each name unmangled, so a lookup by plain name finds it; default visibility
// exports the symbol even in a build that hides the others.
#define NPU_ONNX_LIBRARY_API extern "C" __attribute__((visibility("default")))

// The input's length is an int32_t, which ends at 2147483647 bytes, while the output's is 64-bit.
// An exception that got this far would end the process, since noexcept lets none cross the
// boundary; `error` carries text as a std::string, so both sides need the same std::string layout
// despite the C linkage.
NPU_ONNX_LIBRARY_API void npu_onnx_infer_shapes_from_bytes(const uint8_t* const* input, const int32_t* input_len,
                                                           const bool* check_type, const uint8_t* error_mode,
                                                           const bool* enable_data_propagation,
                                                           const bool* descriptions_only, const bool* unchecked,
                                                           uint8_t** output, uint64_t* output_len,
                                                           std::string* error) noexcept {
  npu_onnx::detail::infer_shapes_from_bytes(input, input_len, check_type, error_mode, enable_data_propagation,
                                            descriptions_only, unchecked, output, output_len, error);
}

// Takes its length by value in 64 bits, and has only `error` to report through.
NPU_ONNX_LIBRARY_API void npu_onnx_check_model_nodes_from_bytes(const uint8_t* input, uint64_t input_len,
                                                                std::string* error) noexcept {
  npu_onnx::detail::check_model_nodes_from_bytes(input, input_len, error);
}

NPU_ONNX_LIBRARY_API void npu_onnx_free_shape_inference_buffer(uint8_t* buffer) noexcept {
  npu_onnx::detail::free_shape_inference_buffer(buffer);
}
