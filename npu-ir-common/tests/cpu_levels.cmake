# The quantize rows once more at each vector level below the machine's, and their AVX-512 members
# from the portable second build, on any machine (there every request takes them, so the test of
# every float of the code range, whose plain codes come through the same entry, skips).
npu_add_level_tests(npu_ir_common_tests "QuantizeF32Row.*:DequantizeF32Row.*:TensorSetF32Values.*"
  NAME npu_ir_common.quantize_rows)
npu_add_portable_intrinsics_tests(npu_ir_common_tests "QuantizeF32Row.*:TensorSetF32Values.*"
  NAME npu_ir_common.quantize_rows)
