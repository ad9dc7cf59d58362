# The kernels (convolution engines, convolutions, matrix products, element-wise, pooling, resize,
# the lowered engines) once more at each vector level below the machine's.
npu_add_level_tests(npu_executor_common_tests
  "*Conv*:DotTiles.*:MatMul.*:Gemm.*:FullyConnected.*:RuntimeMatrixProducts.*:*Pool*:*Binary.*:UnaryArms.*:LeakyRelu.*:Pow.*:Cast.*:Requantize.*:QuantizedMean.*:QuantizedReduce*:ReduceF32.*:Lowered*:RuntimeElementFunctions.*:Resize*"
  NAME npu_executor.kernels)
