// How the runtime names a tensor its run table lacks: the key's debug form, "no element exists for
// TensorIndex(7)", where a graph's map says "no tensor exists for 7".
#pragma once

#include <utility>

#include "npu_ir_common/tensor_map.h"
#include "npu_utils/try_get.h"

namespace npu_executor_common::runtime {

// Rethrows the lookup error in the run table's words; other lookup failures keep their text.
// Call only from inside a catch block of `e`.
[[noreturn]] void rethrow_in_runtime_words(const npu_utils::TryGetError& e);

// The run table's lookups and a guard for code that looks the map up itself.
struct RunTableWords {
  // npu_utils::TryGetError "no element exists for TensorIndex(n)" when missing.
  static const npu_ir_common::Tensor& get(const npu_ir_common::TensorMap& map, npu_ir_common::TensorIndex i);
  static npu_ir_common::Tensor& get_mut(npu_ir_common::TensorMap& map, npu_ir_common::TensorIndex i);
  template <class F>
  static decltype(auto) guard(F&& f) {
    try {
      return std::forward<F>(f)();
    } catch (const npu_utils::TryGetError& e) {
      rethrow_in_runtime_words(e);
    }
  }
};

}  // namespace npu_executor_common::runtime
