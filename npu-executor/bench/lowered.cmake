# The partition engine's benchmark (Release, outside the test run; build and run it by hand:
# cmake --build build --target npu_executor_lowered_bench && build/npu-executor/npu_executor_lowered_bench).
find_package(benchmark CONFIG)
if(benchmark_FOUND)
  add_executable(npu_executor_lowered_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/lowered_bench.cc)
  target_link_libraries(npu_executor_lowered_bench PRIVATE npu_executor_common benchmark::benchmark)
endif()
