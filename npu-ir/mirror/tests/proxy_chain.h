// The failure chain of a conversion, for the mirror tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "npu_utils/proxy_error.h"

namespace npu_ir::mirror_testing {

// The displayed texts of the ProxyError that f throws, outermost first; "<no error>" alone when
// f returns normally.
inline std::vector<std::string> chain_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const npu_utils::ProxyError& e) {
    return e.chain();
  }
  return {"<no error>"};
}

}  // namespace npu_ir::mirror_testing
