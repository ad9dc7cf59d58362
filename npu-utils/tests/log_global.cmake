# The process-wide log dispatcher is installed once per process: its test runs alone.
npu_test_with_env(npu_utils_tests npu_utils_log_global FILTER "LogGlobal.*" ENV "NPU_LOG=npu=debug")
