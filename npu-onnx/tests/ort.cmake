# The ONNX Runtime loader's failure path, in its own process because the library loads once.
npu_test_with_env(npu_onnx_tests npu_onnx.ort_missing_library FILTER OrtMissingLibrary.*
                  ENV NPU_ONNXRUNTIME_LIBRARY=/nonexistent/libonnxruntime.so.1.13.1)
npu_test_with_env(npu_onnx_tests npu_onnx.ort_library_not_a_library FILTER OrtMissingLibrary.*
                  ENV NPU_ONNXRUNTIME_LIBRARY=${CMAKE_CURRENT_SOURCE_DIR}/tests/ort.cmake)
