// Helpers of the pass-program tests: the text of the error a call throws.
#pragma once

#include <functional>
#include <string>

#include "npu_utils/error.h"

namespace pass_test {

// The text of the npu::Error that f throws; "<no error>" when it throws none.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const npu::Error& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace pass_test
