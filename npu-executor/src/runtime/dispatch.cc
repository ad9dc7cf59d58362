// The runtime's dispatch: the executor's arms serve every kind, so the runtime adds only the
// words it reports a missing tensor in, and an error report where the pass-program kernel treats
// a torn input buffer as a broken invariant.
#include "npu_executor_common/runtime/dispatch.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "npu_executor_common/calculate/dispatch.h"
#include "runtime/runtime_words.h"
#include "npu_ir/operator.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/error.h"
#include "npu_utils/try_get.h"

namespace npu_executor_common::runtime {

namespace {

// A pass program reads Float32, Int32 and Bfloat16 inputs element by element. The kernel holds a
// buffer that is not a whole number of such elements for a broken invariant; a loaded program's
// tensors are outside input to the runtime, so it is refused here as an error report. The output
// and the inputs keep their lookup order: the check stops where the kernel's lookup would fail.
void check_pass_inputs(const npu_ir::op::LowLevelPassOps& o, const npu_ir_common::TensorMap& map) {
  if (!map.contains(o.output)) return;
  for (npu_ir_common::TensorIndex i : o.inputs) {
    if (!map.contains(i)) return;
    const npu_ir_common::Tensor& t = map.index(i);
    using npu_ir_common::ElementKind;
    const ElementKind kind = t.element_type().kind();
    const uint64_t width = kind == ElementKind::Float32 || kind == ElementKind::Int32 ? 4
                           : kind == ElementKind::Bfloat16                            ? 2
                                                                                      : 1;
    const uint64_t len = t.buffer().len();
    if (len % width != 0) {
      throw npu::Error("input tensor " + std::to_string(i.value) + " holds " + std::to_string(len) +
                       " bytes, not a whole number of " + std::to_string(width) + "-byte elements");
    }
  }
}

}  // namespace

void rethrow_in_runtime_words(const npu_utils::TryGetError& e) {
  // The map's own lookup says "no tensor exists for 7"; the runtime's callers expect the key's
  // debug form.
  constexpr std::string_view kMapWords = "no tensor exists for ";
  const std::string& text = e.message();
  if (text.starts_with(kMapWords)) {
    const std::string digits = text.substr(kMapWords.size());
    if (!digits.empty() && digits.size() <= 20 && digits.find_first_not_of("0123456789") == std::string::npos) {
      errno = 0;
      const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
      if (errno == 0) throw npu_utils::TryGetError("no element exists for " + npu_ir_common::TensorIndex(value).debug());
    }
  }
  throw;
}

const npu_ir_common::Tensor& RunTableWords::get(const npu_ir_common::TensorMap& map, npu_ir_common::TensorIndex i) {
  if (!map.contains(i)) throw npu_utils::TryGetError("no element exists for " + i.debug());
  return map.index(i);
}

npu_ir_common::Tensor& RunTableWords::get_mut(npu_ir_common::TensorMap& map, npu_ir_common::TensorIndex i) {
  if (!map.contains(i)) throw npu_utils::TryGetError("no element exists for " + i.debug());
  return map.index_mut(i);
}

npu_ir_common::Buffer calculate_option(const npu_ir::OperatorOption& option, const npu_ir_common::TensorMap& map) {
  return RunTableWords::guard([&] {
    if (const auto* passes = option.get_if<npu_ir::op::LowLevelPassOps>()) check_pass_inputs(*passes, map);
    return calculate::calculate_output_buffer(option, map);
  });
}

}  // namespace npu_executor_common::runtime
