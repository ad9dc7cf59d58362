# The converters that only the second NPU generation accepts, under a Vantorin configuration.
npu_test_with_env(npu_ir_importer_tests npu_ir_importer_vantorin FILTER "Import.*"
  ENV NPU_GLOBAL_CONFIG_PATH=vantorin NPU_TEST_VANTORIN=1)
