# The binning and the collection once more at each vector level below the machine's. The demo
# model's collection compares the binning's vectors with the scalar binning: at the portable level
# both are scalar, so it runs at the AVX2 level only (on a machine above it).
npu_add_level_tests(npu_quantizer_tests "HistogramTest.*:HistogramCollectTest.*:TensorCalibratorTest.*:CalibratorTest.*"
  NAME npu_quantizer.binning)
npu_add_level_tests(npu_quantizer_tests "DemoRangesTest.*" NAME npu_quantizer.demo_ranges LEVELS avx2)
if(TEST npu_quantizer.demo_ranges@avx2)
  # As long as the default entry: started first (see test_costs.cmake).
  set_tests_properties(npu_quantizer.demo_ranges@avx2 PROPERTIES COST 7000)
endif()
