# OpenBLAS's loader's failure path, in its own process because the library loads once.
npu_test_with_env(npu_executor_common_tests npu_executor.blas_missing_library FILTER BlasMissingLibrary.*
                  ENV NPU_OPENBLAS_LIBRARY=/nonexistent/libopenblas.so.0)
