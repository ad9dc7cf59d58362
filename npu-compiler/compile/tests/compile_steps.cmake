# The compile-step tests build ONNX models with the importer tests' model builders.
target_include_directories(npu_compiler_compile_tests PRIVATE ${PROJECT_SOURCE_DIR}/npu-ir/importer/tests)
