# The longest entries start first, so that neither core is left with a long one at the end: a
# parallel ctest starts tests by COST, and a fresh build folder has no timings of its own. The
# costs are about the tests' CPU milliseconds; they are set once the test program has listed its
# tests.
set(npu_quantizer_costs ${CMAKE_CURRENT_BINARY_DIR}/npu_quantizer_test_costs.cmake)
file(WRITE ${npu_quantizer_costs} "set_tests_properties(
  DemoRangesTest.EveryMethodGivesThePlainCollectionsRanges
  PROPERTIES COST 7000)
set_tests_properties(
  HistogramSearchTest.FastSearchesChooseAsThePlainOnesOnLargerHistograms
  PROPERTIES COST 2900)
set_tests_properties(
  HistogramSearchTest.PrunedSearchesChooseAsThePlainOnes
  PROPERTIES COST 2400)
set_tests_properties(
  HistogramSearchTest.FastSearchesChooseAsThePlainOnes
  HistogramSearchTest.LowerBoundsHoldForEveryCandidate
  PROPERTIES COST 850)
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${npu_quantizer_costs})
