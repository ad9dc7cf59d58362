// The runtime's instance of the per-operator entry.
#include "npu_executor_common/runtime/host_operator.h"

#include "calculate_entry.h"
#include "npu_executor_common/commands/vantorin_command.h"
#include "npu_executor_common/runtime/dispatch.h"
#include "runtime/runtime_words.h"

namespace npu_executor_common::runtime {

namespace {

// Passed to the entry as a template argument, so its static members are bound at compile time; the
// lookups come from RunTableWords.
struct EntryWords : RunTableWords {
  static npu_ir_common::Buffer dispatch(const npu_ir::OperatorOption& option, const npu_ir_common::TensorMap& map) {
    // Needs no guard here, since calculate_option already runs its whole body inside one.
    return calculate_option(option, map);
  }
  static std::vector<npu_ir_common::Buffer> command(const npu_ir_common::TensorMap& map,
                                                    const npu_ir::OperatorOption& option) {
    // A TryGetError reading "no tensor exists for 7" leaves here as "no element exists for
    // TensorIndex(7)"; exceptions of other types pass through unchanged.
    return guard([&] { return vantorin_command::execute(map, option); });
  }
};

}  // namespace

void calculate_host_operator(const npu_ir::OperatorOption& option, npu_ir_common::TensorMap& table) {
  calculate::entry::calculate_host_operator<EntryWords>(option, table);
}

}  // namespace npu_executor_common::runtime
