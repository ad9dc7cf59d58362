# The process-wide compiler settings, each environment in a process of its own.
set(_data ${CMAKE_CURRENT_SOURCE_DIR}/tests/data)
npu_test_with_env(npu_compiler_config_tests npu_compiler_config.global.b0 FILTER "CompilerConfigEnv.*"
  ENV KRT_CONFIG_PATH=ostrel-b0 NPU_COMPILER_CONFIG_PATH=${_data}/program_loading.yaml NPU_TEST_COMPILER_CASE=b0)
npu_test_with_env(npu_compiler_config_tests npu_compiler_config.global.vantorin FILTER "CompilerConfigEnv.*"
  ENV KRT_CONFIG_PATH=vantorin NPU_COMPILER_CONFIG_PATH=${_data}/program_loading.yaml NPU_TEST_COMPILER_CASE=vantorin)
npu_test_with_env(npu_compiler_config_tests npu_compiler_config.global.misspelt FILTER "CompilerConfigEnv.*"
  ENV NPU_COMPILER_CONFIG_PATH=${_data}/misspelt.yaml NPU_TEST_COMPILER_CASE=misspelt)
npu_test_with_env(npu_compiler_config_tests npu_compiler_config.global.relative FILTER "CompilerConfigEnv.*"
  ENV NPU_COMPILER_CONFIG_PATH=no/such/compiler.yaml NPU_TEST_COMPILER_CASE=relative)
