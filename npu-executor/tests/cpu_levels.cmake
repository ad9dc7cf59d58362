# The kernels (convolution engines and their epilogues, convolutions, matrix products, element-wise,
# pooling, resize, the lowered engines, the planned calculator's code tables, the permutations' byte
# split) once more at each vector level below the machine's. The patterns are wide on purpose, so
# that new engine tests come along.
set(npu_level_kernels
    "*Conv*:Plane*:*Engine*:*Epilogue*:*Dot*:*MatMul*:*Matmul*:*Gemm*:FullyConnected.*:RuntimeMatrixProducts.*:*Pool*:*Binary.*:UnaryArms.*:LeakyRelu.*:Pow.*:Cast.*:Requantize.*:QuantizedMean.*:QuantizedReduce*:ReduceF32.*:Lowered*:RuntimeElementFunctions.*:NativeSubModelsDifferential.*:Resize*:CodeTables.*:CodeRows.*:Permute*:PadRoutes.*:LayerNormLanes.*")
# The 8-bit kernels, code rows and resize rows with the vector members' portable second build, on any machine,
# and the checks that its tables serve (natively they skip).
set(npu_portable_kernels
    "*Conv*:Plane*:*Engine*:*Epilogue*:*Dot*:*MatMul*:*Matmul*:*Gemm*:FullyConnected.*:RuntimeMatrixProducts.*:*Pool*:Int8Members.ThePortableIntrinsics*:CodeRows.*:Resize*")
# The 8-bit convolution routes' edges, sweep and worker counts run every route at every level a
# case allows: in one entry with the rest, each level's entry ran for more than 20 minutes under
# the thread sanitizer on a busy machine, after every other entry had ended. Each is an entry of
# its own at each level (NAME.<test>), the rest of ConvInt8Routes one more, and every other test
# the first entry, so that the tests run are the patterns' still and a parallel ctest spreads them.
set(npu_heavy_routes TheEdgesOfEachRoute ASeededSweepOfLegalGeometry WorkInSeveralTasksGivesOneWorkersCodes)
list(TRANSFORM npu_heavy_routes PREPEND "ConvInt8Routes." OUTPUT_VARIABLE npu_heavy_route_tests)
list(JOIN npu_heavy_route_tests ":" npu_heavy_route_filter)
# npu_executor_level_entries(<adder> <patterns> NAME <name> [LEVELS ...]): the adder's entries of
# the patterns at each level, ConvInt8Routes' apart as above.
function(npu_executor_level_entries adder patterns)
  cmake_parse_arguments(A "" "NAME" "LEVELS" ${ARGN})
  set(levels "")
  if(A_LEVELS)
    set(levels LEVELS ${A_LEVELS})
  endif()
  cmake_language(CALL ${adder} npu_executor_common_tests "${patterns}-ConvInt8Routes.*" NAME ${A_NAME} ${levels})
  cmake_language(CALL ${adder} npu_executor_common_tests "ConvInt8Routes.*-${npu_heavy_route_filter}"
                 NAME ${A_NAME}.ConvInt8Routes ${levels})
  foreach(test ${npu_heavy_routes})
    cmake_language(CALL ${adder} npu_executor_common_tests "ConvInt8Routes.${test}" NAME ${A_NAME}.${test} ${levels})
  endforeach()
endfunction()
npu_executor_level_entries(npu_add_level_tests "${npu_level_kernels}" NAME npu_executor.kernels)
npu_executor_level_entries(npu_add_portable_intrinsics_tests "${npu_portable_kernels}" NAME npu_executor.kernels)
# The window rows' AVX2 tiles from the same build, with the routes that take them.
npu_executor_level_entries(npu_add_portable_intrinsics_tests "Int8Members.ThePortableIntrinsicsBuildServesTheWindowRows"
  NAME npu_executor.window_rows LEVELS avx2)
# The code tables' AVX2 form searches from the same build, at both levels that run them.
npu_add_portable_intrinsics_tests(npu_executor_common_tests "CodeTableSearch.*" NAME npu_executor.form_searches
  LEVELS avx2 avx512)
