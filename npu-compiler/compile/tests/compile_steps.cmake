# The compile-step tests build ONNX models with the importer tests' model builders.
target_link_libraries(npu_compiler_compile_tests PRIVATE npu_ir_importer_test_fixture)
