# The entry's sub-model tests build ONNX models with the importer tests' model builders.
target_link_libraries(npu_executor_common_tests PRIVATE npu_ir_importer_test_fixture)
