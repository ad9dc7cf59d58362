# The arithmetic, the row members among it, once more at each vector level below the machine's.
npu_add_level_tests(npu_alu_tests "*" NAME npu_alu)
