# The random record generators that several test files share, built once into the test program.
target_sources(npu_ir_mirror_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/random_records.cc)
