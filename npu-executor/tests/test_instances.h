// GoogleTest's comparisons of the element vectors and scalars the executor's tests compare most,
// declared as instantiated in test_support.cc (each test file compiled its own copy, with the
// printers under it).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// (The vectors of bytes and the printers of float and int vectors are among the common instances.)
#define NPU_EXECUTOR_GTEST_VECTOR_EQ(X, T)                                                           \
  X(testing::AssertionResult testing::internal::CmpHelperEQ<std::vector<T>, std::vector<T>>(         \
      const char*, const char*, const std::vector<T>&, const std::vector<T>&))
#define NPU_EXECUTOR_GTEST_INSTANCES(X)                                                              \
  NPU_EXECUTOR_GTEST_VECTOR_EQ(X, float)                                                             \
  NPU_EXECUTOR_GTEST_VECTOR_EQ(X, std::int8_t)                                                       \
  NPU_EXECUTOR_GTEST_VECTOR_EQ(X, std::int32_t)                                                      \
  X(std::string testing::PrintToString<std::vector<std::int8_t>>(const std::vector<std::int8_t>&))   \
  X(testing::AssertionResult testing::internal::CmpHelperEQ<float, float>(                           \
      const char*, const char*, const float&, const float&))                                         \
  X(testing::AssertionResult testing::internal::CmpHelperEQ<unsigned long, unsigned long>(           \
      const char*, const char*, const unsigned long&, const unsigned long&))                         \
  X(testing::AssertionResult testing::internal::CmpHelperOpFailure<double, double>(                  \
      const char*, const char*, const double&, const double&, const char*))

#define NPU_EXECUTOR_GTEST_EXTERN(...) extern template __VA_ARGS__;
NPU_EXECUTOR_GTEST_INSTANCES(NPU_EXECUTOR_GTEST_EXTERN)
#undef NPU_EXECUTOR_GTEST_EXTERN
