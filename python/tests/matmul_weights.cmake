# The matrix-product weight tests build ONNX models with the importer tests' model builders.
target_include_directories(npu_python_tests PRIVATE ${PROJECT_SOURCE_DIR}/npu-ir/importer/tests)
