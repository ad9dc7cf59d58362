// Test support shared by the components' test programs.
#pragma once

#include <exception>
#include <string>

namespace npu_utils::testing {

// The what() text of the exception that f throws, or "<no error>" when it returns normally.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace npu_utils::testing
