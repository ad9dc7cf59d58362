# The entry's sub-model tests build ONNX models with the importer tests' model builders.
target_include_directories(npu_executor_common_tests PRIVATE ${PROJECT_SOURCE_DIR}/npu-ir/importer/tests)
