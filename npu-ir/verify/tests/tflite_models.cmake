# TensorFlow Lite test models: flatc turns the JSON fixtures into binary models at build time.
find_package(FlatBuffers REQUIRED CONFIG)
if(TARGET npu_ir_verify_tests)
  set(NPU_VERIFY_MODEL_DIR ${CMAKE_CURRENT_BINARY_DIR}/tflite_models)
  set(NPU_VERIFY_MODEL_SCHEMA ${PROJECT_SOURCE_DIR}/npu-ir/tflite/src/tflite_schema.fbs)
  set(NPU_VERIFY_MODEL_JSON ${CMAKE_CURRENT_SOURCE_DIR}/tests/data/add_u8.json)
  add_custom_command(
    OUTPUT ${NPU_VERIFY_MODEL_DIR}/add_u8.bin
    COMMAND flatbuffers::flatc -b -o ${NPU_VERIFY_MODEL_DIR} ${NPU_VERIFY_MODEL_SCHEMA} ${NPU_VERIFY_MODEL_JSON}
    DEPENDS ${NPU_VERIFY_MODEL_SCHEMA} ${NPU_VERIFY_MODEL_JSON}
    COMMENT "flatc: TensorFlow Lite test models")
  add_custom_target(npu_verify_tflite_models DEPENDS ${NPU_VERIFY_MODEL_DIR}/add_u8.bin)
  add_dependencies(npu_ir_verify_tests npu_verify_tflite_models)
  # Through a generated unit: the build folder's path on a test file's command line would keep a
  # clone at another path from reusing it from ccache.
  npu_test_paths(npu_ir_verify_tests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/verify_tflite_test.cc
                 PATHS NPU_VERIFY_MODEL_DIR=${NPU_VERIFY_MODEL_DIR})
endif()
