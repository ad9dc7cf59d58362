# The reifier's rules under a Vantorin configuration: other slice counts, broadcast limit and
# matrix-product conversions.
npu_test_with_env(npu_compiler_dfg_tests npu_compiler_dfg_reifier_vantorin
  FILTER "*Rule*:ReifierNodeModels.*:ReduceShapeConsideringBroadcast.*:ReifierCore.*"
  ENV NPU_GLOBAL_CONFIG_PATH=vantorin)
