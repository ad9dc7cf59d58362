# The arithmetic, the row members among it, once more at each vector level below the machine's.
npu_add_level_tests(npu_alu_tests "*" NAME npu_alu)
# The convolutions and the requantize rows with the vector members' portable second build, on any
# machine.
npu_add_portable_intrinsics_tests(npu_alu_tests "*Conv*:*Depthwise*:DepthwiseRows.*:FixedPointRows.*"
  NAME npu_alu.convolution LEVELS avx2 avx512)
