// Where ONNX Runtime is loaded from. A unit of its own: the default path is the source folder's
// copy, and only this small unit then differs between clones at different paths.
#include <cstdlib>
#include <string>

#include "npu_onnx/ort.h"

#ifndef NPU_ONNXRUNTIME_DEFAULT_PATH
#define NPU_ONNXRUNTIME_DEFAULT_PATH "libonnxruntime.so.1.13.1"
#endif

namespace npu_onnx::ort {

std::string library_path() {
  const char* env = std::getenv(kLibraryEnvVar);
  if (env != nullptr && *env != '\0') return env;
  return NPU_ONNXRUNTIME_DEFAULT_PATH;
}

}  // namespace npu_onnx::ort
