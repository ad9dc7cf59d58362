// The compact codec of the second generation's command and the copy, move, destroy, equality and
// debug members of its execute command, compiled once and lightly optimised: no user waits on them.
#include "npu_ir/tu_units/vantorin.h"

NPU_INSTANTIATE_COMPACT(npu_ir::tu_ops::vantorin::Command)

namespace npu_ir::tu_ops::vantorin {

CommandTuExec::CommandTuExec(const CommandTuExec&) = default;
CommandTuExec::CommandTuExec(CommandTuExec&&) noexcept = default;
CommandTuExec& CommandTuExec::operator=(const CommandTuExec&) = default;
CommandTuExec& CommandTuExec::operator=(CommandTuExec&&) noexcept = default;
CommandTuExec::~CommandTuExec() = default;

bool operator==(const CommandTuExec& a, const CommandTuExec& b) { return npu_utils::record_equal(a, b); }
void CommandTuExec::fmt_debug(npu_utils::Formatter& f) const { npu_utils::write_record_debug(f, *this); }

}  // namespace npu_ir::tu_ops::vantorin
