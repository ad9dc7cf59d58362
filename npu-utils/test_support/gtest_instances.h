// GoogleTest's printers and comparison helpers for the standard types that nearly every test file
// uses, declared as instantiated elsewhere: gtest_instances.cc builds them once for every test
// program instead of each test file compiling its own copy. Part of the test programs'
// precompiled header.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The test files' paths are declared with the instances, in the precompiled header.
#include "test_paths.h"

// X(declaration) for each instance; the declarations are qualified so that they serve both the
// extern declarations here and the definitions in the .cc.
#define NPU_GTEST_INSTANCES(X)                                                                    \
  X(std::string testing::PrintToString<const char*>(const char* const&))                          \
  X(std::string testing::PrintToString<std::string>(const std::string&))                          \
  X(std::string testing::PrintToString<std::string_view>(const std::string_view&))                \
  X(std::string testing::PrintToString<bool>(const bool&))                                        \
  X(std::string testing::PrintToString<int>(const int&))                                          \
  X(std::string testing::PrintToString<long>(const long&))                                        \
  X(std::string testing::PrintToString<unsigned char>(const unsigned char&))                      \
  X(std::string testing::PrintToString<unsigned>(const unsigned&))                                \
  X(std::string testing::PrintToString<unsigned long>(const unsigned long&))                      \
  X(std::string testing::PrintToString<float>(const float&))                                      \
  X(std::string testing::PrintToString<double>(const double&))                                    \
  X(std::string testing::PrintToString<const void*>(const void* const&))                          \
  X(std::string testing::PrintToString<std::nullptr_t>(const std::nullptr_t&))                    \
  X(std::string testing::PrintToString<std::nullopt_t>(const std::nullopt_t&))                    \
  X(std::string testing::PrintToString<std::optional<unsigned long>>(                             \
      const std::optional<unsigned long>&))                                                       \
  X(std::string testing::PrintToString<std::vector<int>>(const std::vector<int>&))                \
  X(std::string testing::PrintToString<std::vector<long>>(const std::vector<long>&))              \
  X(std::string testing::PrintToString<std::vector<unsigned char>>(                               \
      const std::vector<unsigned char>&))                                                         \
  X(std::string testing::PrintToString<std::vector<unsigned long>>(                               \
      const std::vector<unsigned long>&))                                                         \
  X(std::string testing::PrintToString<std::vector<float>>(const std::vector<float>&))            \
  X(std::string testing::PrintToString<std::vector<double>>(const std::vector<double>&))          \
  X(std::string testing::PrintToString<std::vector<std::string>>(                                 \
      const std::vector<std::string>&))                                                           \
  X(testing::AssertionResult testing::internal::CmpHelperOpFailure<int, int>(                     \
      const char*, const char*, const int&, const int&, const char*))                             \
  X(testing::AssertionResult testing::internal::CmpHelperOpFailure<unsigned long, unsigned>(      \
      const char*, const char*, const unsigned long&, const unsigned&, const char*))              \
  X(testing::AssertionResult testing::internal::CmpHelperOpFailure<unsigned long, unsigned long>( \
      const char*, const char*, const unsigned long&, const unsigned long&, const char*))         \
  X(testing::AssertionResult testing::internal::CmpHelperOpFailure<std::string, const char*>(     \
      const char*, const char*, const std::string&, const char* const&, const char*))             \
  X(testing::AssertionResult testing::internal::CmpHelperEQ<unsigned long, unsigned>(             \
      const char*, const char*, const unsigned long&, const unsigned&))                           \
  X(testing::AssertionResult testing::internal::CmpHelperEQ<std::string, std::string>(            \
      const char*, const char*, const std::string&, const std::string&))                          \
  X(testing::AssertionResult testing::internal::CmpHelperEQ<std::string, const char*>(            \
      const char*, const char*, const std::string&, const char* const&))                          \
  X(testing::AssertionResult                                                                      \
        testing::internal::CmpHelperEQ<std::vector<unsigned char>, std::vector<unsigned char>>(   \
            const char*, const char*, const std::vector<unsigned char>&,                          \
            const std::vector<unsigned char>&))                                                   \
  X(testing::AssertionResult                                                                      \
        testing::internal::CmpHelperEQ<std::vector<unsigned long>, std::vector<unsigned long>>(   \
            const char*, const char*, const std::vector<unsigned long>&,                          \
            const std::vector<unsigned long>&))                                                   \
  X(testing::AssertionResult                                                                      \
        testing::internal::CmpHelperEQ<std::vector<std::string>, std::vector<std::string>>(       \
            const char*, const char*, const std::vector<std::string>&,                            \
            const std::vector<std::string>&))                                                     \
  X(testing::AssertionResult testing::internal::CmpHelperFloatingPointEQ<float>(                  \
      const char*, const char*, float, float))                                                    \
  X(testing::AssertionResult testing::internal::CmpHelperFloatingPointEQ<double>(                 \
      const char*, const char*, double, double))                                                  \
  X(struct testing::internal::SuiteApiResolver<testing::Test>)

// The standard containers that nearly every test file uses as well (GoogleTest's messages and
// results hold the two pointers): libstdc++ declares std::string's members extern only up to
// C++17 and the vectors' not at all, so every test file (built without optimisation) generated
// its own copy of each member it used. The string's constructor from a C string and its
// comparison and concatenations with one are templates apart from the class.
#define NPU_STD_INSTANCES(X)                                                                      \
  X(class std::basic_string<char>)                                                                \
  X(class std::vector<unsigned char>)                                                             \
  X(class std::vector<signed char>)                                                               \
  X(class std::vector<int>)                                                                       \
  X(class std::vector<unsigned>)                                                                  \
  X(class std::vector<long>)                                                                      \
  X(class std::vector<unsigned long>)                                                             \
  X(class std::vector<float>)                                                                     \
  X(class std::vector<double>)                                                                    \
  X(class std::vector<std::string>)                                                               \
  X(class std::unique_ptr<std::string>)                                                           \
  X(class std::unique_ptr<std::stringstream>)                                                     \
  X(std::basic_string<char>::basic_string(const char*, const std::allocator<char>&))              \
  X(bool std::operator==(const std::string&, const char*))                                        \
  X(std::string std::operator+(std::string&&, const char*))                                       \
  X(std::string std::operator+(const char*, const std::string&))

// The macro is variadic because the preprocessor splits its arguments at commas inside angle
// brackets: an entry with CmpHelperEQ<std::string, std::string> arrives as two arguments, and
// __VA_ARGS__ joins them again. The semicolon is added here, so the list entries carry none. An
// extern template declaration tells the compiler to rely on an instance built in another unit, so
// a program that needs one of these must link the unit that defines it, or the linker reports an
// undefined symbol.
#define NPU_GTEST_EXTERN(...) extern template __VA_ARGS__;
// The same two lists are expanded again in gtest_instances.cc with plain template in place of
// extern template, so an entry added to a list gets its declaration and its definition together.
// That is why the list macros stay defined while this helper is removed after use. Within that
// unit the declarations come first, through the include, and the definitions follow, which is the
// order C++ requires. Entries match exact types: a pairing that is not listed, such as
// CmpHelperEQ<int, long>, is still instantiated in each test file that uses it.
NPU_STD_INSTANCES(NPU_GTEST_EXTERN)
NPU_GTEST_INSTANCES(NPU_GTEST_EXTERN)
#undef NPU_GTEST_EXTERN
