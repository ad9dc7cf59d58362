// Test support shared by the components' test programs.
#pragma once

#include <string>

#include "npu_utils/error.h"

namespace npu_utils::testing {

// What error_of returns when the call throws nothing: no system text starts with '<'.
inline constexpr const char* kNoError = "<no error>";

// The what() text of the E that f throws, or kNoError when f returns normally. Any other
// exception passes through, so a Panic where an Error is due (or the reverse) fails the test;
// name the type to catch a Panic (error_of<npu::Panic>) or a specific error record.
template <class E = npu::Error, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return kNoError;
}

}  // namespace npu_utils::testing
