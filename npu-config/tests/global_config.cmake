# The process-wide hardware configuration, each environment in a process of its own.
set(_data ${CMAKE_CURRENT_SOURCE_DIR}/tests/data)
npu_test_with_env(npu_config_tests npu_config.global.krt_name FILTER "GlobalConfigEnv.*"
  ENV KRT_CONFIG_PATH=Vantorin NPU_TEST_GLOBAL_CASE=krt_name)
npu_test_with_env(npu_config_tests npu_config.global.empty_path FILTER "GlobalConfigEnv.*"
  ENV NPU_GLOBAL_CONFIG_PATH= NPU_TEST_GLOBAL_CASE=empty_path)
npu_test_with_env(npu_config_tests npu_config.global.first_wins FILTER "GlobalConfigEnv.*"
  ENV NPU_GLOBAL_CONFIG_PATH=${_data}/num_slices_128.yaml KRT_CONFIG_PATH=vantorin NPU_TEST_GLOBAL_CASE=first_wins)
npu_test_with_env(npu_config_tests npu_config.global.failed_check FILTER "GlobalConfigEnv.*"
  ENV NPU_GLOBAL_CONFIG_PATH=${_data}/num_slices_48.yaml NPU_TEST_GLOBAL_CASE=failed_check)
npu_test_with_env(npu_config_tests npu_config.global.vantorin_file FILTER "GlobalConfigEnv.*"
  ENV NPU_GLOBAL_CONFIG_PATH=${_data}/vantorin_file.yaml NPU_TEST_GLOBAL_CASE=vantorin_file)
