# The second generation's commands and tensor-unit lists under a Vantorin configuration, in their
# own process (the process-wide configuration is made once).
npu_test_with_env(npu_executor_common_tests npu_executor_common_vantorin_commands
  FILTER "VantorinCommand*:TuOps*:CommandGraphs.Vantorin*"
  ENV NPU_GLOBAL_CONFIG_PATH=vantorin)
