# The soak of the asynchronous sessions under device faults: minutes of work, so it carries the
# label "soak", which the test script leaves out (run it with ctest -L soak).
add_executable(zul_soak ${CMAKE_CURRENT_SOURCE_DIR}/tests/soak.cc)
target_include_directories(zul_soak PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(zul_soak PRIVATE zul zul_capi npu zul_test_fixture GTest::gtest_main)
npu_test_build_options(zul_soak)
add_test(NAME zul_soak COMMAND zul_soak)
set_tests_properties(zul_soak PROPERTIES LABELS soak TIMEOUT 1800)
