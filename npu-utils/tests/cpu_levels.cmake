# The switch itself under each cap below the machine's level.
npu_add_level_tests(npu_utils_tests "CpuLevel.*" NAME npu_utils.cpu_level)
