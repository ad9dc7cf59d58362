# The load tests are the runtime's longest: they start first (a parallel ctest starts tests by
# COST, and a fresh build folder has no timings), so that no core ends the run alone with one.
set(zul_costs ${CMAKE_CURRENT_BINARY_DIR}/zul_test_costs.cmake)
file(WRITE ${zul_costs} "set_tests_properties(
  Load.EightThreadsOfTenThousandRuns
  Load.EightThreadsOfTenThousandTasks
  PROPERTIES COST 7000)
set_tests_properties(CSessions.CompletionQueue PROPERTIES COST 1500)
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${zul_costs})
