# The converters on the second NPU generation, in a process of their own (the default process
# runs them on the first generation).
npu_test_with_env(npu_ir_importer_tests npu_ir_importer.convert.vantorin FILTER "Convert*:-ConvertTensor*"
  ENV KRT_CONFIG_PATH=vantorin)
