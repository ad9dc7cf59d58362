// The runtime's dispatch: the executor's arms serve every kind, so the runtime adds only the
// words it reports a missing tensor in.
#include "npu_executor_common/runtime/dispatch.h"

#include <string>
#include <string_view>

#include "npu_executor_common/calculate/dispatch.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/try_get.h"

namespace npu_executor_common::runtime {

namespace {

// The map's own lookup says "no tensor exists for 7"; the runtime's callers expect the key's
// debug form, "no element exists for TensorIndex(7)". Other lookup failures keep their text.
[[noreturn]] void rethrow_in_runtime_words(const npu_utils::TryGetError& e) {
  constexpr std::string_view kMapWords = "no tensor exists for ";
  const std::string& text = e.message();
  if (text.starts_with(kMapWords)) {
    const std::string digits = text.substr(kMapWords.size());
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
      throw npu_utils::TryGetError("no element exists for " +
                                   npu_ir_common::TensorIndex(std::stoull(digits)).debug());
    }
  }
  throw;
}

}  // namespace

npu_ir_common::Buffer calculate_option(const npu_ir::OperatorOption& option, const npu_ir_common::TensorMap& map) {
  try {
    return calculate::calculate_output_buffer(option, map);
  } catch (const npu_utils::TryGetError& e) {
    rethrow_in_runtime_words(e);
  }
}

}  // namespace npu_executor_common::runtime
