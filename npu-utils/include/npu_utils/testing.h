// Test support shared by the components' test programs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "npu_utils/error.h"
#include "npu_utils/proxy_error.h"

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

// The displayed texts of the ProxyError that f throws, outermost first; kNoError alone when f
// returns normally. Any other exception passes through.
inline std::vector<std::string> chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ProxyError& e) {
    return e.chain();
  }
  return {kNoError};
}

}  // namespace npu_utils::testing
