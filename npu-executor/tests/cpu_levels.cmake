# The kernels (convolution engines and their epilogues, convolutions, matrix products, element-wise,
# pooling, resize, the lowered engines, the planned calculator's code tables, the permutations' byte
# split) once more at each vector level below the machine's. The patterns are wide on purpose, so
# that new engine tests come along.
npu_add_level_tests(npu_executor_common_tests
  "*Conv*:Plane*:*Engine*:*Epilogue*:*Dot*:*MatMul*:*Matmul*:*Gemm*:FullyConnected.*:RuntimeMatrixProducts.*:*Pool*:*Binary.*:UnaryArms.*:LeakyRelu.*:Pow.*:Cast.*:Requantize.*:QuantizedMean.*:QuantizedReduce*:ReduceF32.*:Lowered*:RuntimeElementFunctions.*:NativeSubModelsDifferential.*:Resize*:CodeTables.*:CodeRows.*:Permute*:PadRoutes.*"
  NAME npu_executor.kernels)
# The 8-bit kernels and code rows with the vector members' portable second build, on any machine, and the
# checks that its tables serve (natively they skip).
npu_add_portable_intrinsics_tests(npu_executor_common_tests
  "*Conv*:Plane*:*Engine*:*Epilogue*:*Dot*:*MatMul*:*Matmul*:*Gemm*:FullyConnected.*:RuntimeMatrixProducts.*:*Pool*:Int8Members.ThePortableIntrinsics*:CodeRows.*"
  NAME npu_executor.kernels)
# The window rows' AVX2 tiles from the same build, with the routes that take them.
npu_add_portable_intrinsics_tests(npu_executor_common_tests "ConvInt8Routes.*:Int8Members.ThePortableIntrinsicsBuildServesTheWindowRows"
  NAME npu_executor.window_rows LEVELS avx2)
