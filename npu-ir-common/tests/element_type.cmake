# Element-type predicates that read the process-wide hardware configuration.
npu_test_with_env(npu_ir_common_tests npu_ir_common.element_type.vantorin FILTER "ElementKindsEnv.*"
  ENV KRT_CONFIG_PATH=vantorin NPU_TEST_ELEMENT_ARCH=vantorin)
npu_test_with_env(npu_ir_common_tests npu_ir_common.element_type.ostrel_on_vantorin FILTER "ElementKindsEnv.*"
  ENV NPU_GLOBAL_CONFIG_PATH=${CMAKE_CURRENT_SOURCE_DIR}/../npu-config/tests/data/ostrel_on_vantorin.yaml NPU_TEST_ELEMENT_ARCH=ostrel_on_vantorin)
