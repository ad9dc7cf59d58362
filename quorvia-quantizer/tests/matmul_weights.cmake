# The matrix-product weight tests build ONNX models with the importer tests' model builders.
target_link_libraries(quorvia_quantizer_tests PRIVATE npu_ir_importer_test_fixture)
