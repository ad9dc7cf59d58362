# Shape operations that read the process-wide hardware configuration, each fixture in its own process.
npu_test_with_env(npu_ir_common_tests npu_ir_common.shapes.slices32 FILTER "ShapesGlobalEnv.*"
  ENV NPU_GLOBAL_CONFIG_PATH=${CMAKE_CURRENT_SOURCE_DIR}/tests/data/shapes_slices32.yaml NPU_TEST_SHAPES_CASE=slices32)
npu_test_with_env(npu_ir_common_tests npu_ir_common.shapes.slices8 FILTER "ShapesGlobalEnv.*"
  ENV NPU_GLOBAL_CONFIG_PATH=${CMAKE_CURRENT_SOURCE_DIR}/tests/data/shapes_slices8.yaml NPU_TEST_SHAPES_CASE=slices8)
# Lowering round trips under a second hardware configuration (mac width 64, 16 table ports).
npu_test_with_env(npu_ir_common_tests npu_ir_common.lowering.vantorin FILTER "LoweringRoundTrip.*:FilterPlacement.*:TableLowering.*"
  ENV KRT_CONFIG_PATH=vantorin)
