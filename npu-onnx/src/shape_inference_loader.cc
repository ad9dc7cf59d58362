// The library half of the shape-inference bridge as its callers see it: the shared object that
// holds it (with libonnx and protobuf behind it) is opened the first time a model is inferred or
// checked. Linked into every program instead, libonnx, its messages and protobuf cost each
// process about 3 ms of CPU at start (their relocations and protobuf's registration of the ONNX
// descriptors), and most processes, each test among them, never call them.
#include <dlfcn.h>

#include <string>

#include "shape_inference_library.h"

// The library half's shared object in the build tree (npu-onnx/CMakeLists.txt); only this unit
// names it, so that the others hit ccache in a clone at another path.
#ifndef NPU_ONNX_LIBRARY_PATH
#define NPU_ONNX_LIBRARY_PATH "libnpu_onnx_shape_inference.so"
#endif

namespace npu_onnx::detail {

namespace {

struct Library {
  decltype(&infer_shapes_from_bytes) infer = nullptr;
  decltype(&check_model_nodes_from_bytes) check = nullptr;
  decltype(&free_shape_inference_buffer) release = nullptr;
  std::string failure;  // why it could not be opened, else empty
};

template <class F>
F entry(void* handle, const char* name, std::string& failure) {
  void* f = dlsym(handle, name);
  if (f == nullptr && failure.empty()) failure = std::string("it lacks ") + name;
  return reinterpret_cast<F>(f);
}

const Library& library() {
  static const Library loaded = [] {
    Library l;
    void* handle = dlopen(NPU_ONNX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      l.failure = why != nullptr ? why : "not found";
    } else {
      l.infer = entry<decltype(l.infer)>(handle, "npu_onnx_infer_shapes_from_bytes", l.failure);
      l.check = entry<decltype(l.check)>(handle, "npu_onnx_check_model_nodes_from_bytes", l.failure);
      l.release = entry<decltype(l.release)>(handle, "npu_onnx_free_shape_inference_buffer", l.failure);
    }
    if (!l.failure.empty()) l.failure = "cannot load the ONNX library half " NPU_ONNX_LIBRARY_PATH ": " + l.failure;
    return l;
  }();
  return loaded;
}

}  // namespace

void infer_shapes_from_bytes(const uint8_t* const* input, const int32_t* input_len, const bool* check_type,
                             const uint8_t* error_mode, const bool* enable_data_propagation, const bool* descriptions_only,
                             const bool* unchecked, uint8_t** output, uint64_t* output_len, std::string* error) noexcept {
  const Library& l = library();
  if (!l.failure.empty()) {
    *error = l.failure;
    return;
  }
  l.infer(input, input_len, check_type, error_mode, enable_data_propagation, descriptions_only, unchecked, output,
          output_len, error);
}

void check_model_nodes_from_bytes(const uint8_t* input, uint64_t input_len, std::string* error) noexcept {
  const Library& l = library();
  if (!l.failure.empty()) {
    *error = l.failure;
    return;
  }
  l.check(input, input_len, error);
}

void free_shape_inference_buffer(uint8_t* buffer) noexcept {
  // A buffer comes only from an opened library.
  if (buffer != nullptr) library().release(buffer);
}

}  // namespace npu_onnx::detail
