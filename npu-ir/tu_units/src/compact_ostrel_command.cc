// The compact codec of the first generation's command and the copy, move, destroy, equality and
// debug members of its execute command, compiled once and lightly optimised: no user waits on them.
#include "npu_ir/tu_units/ostrel.h"

NPU_INSTANTIATE_COMPACT(npu_ir::tu_ops::ostrel::Command)

namespace npu_utils::compact {

using FetchSequencerCodec = Codec<npu_ir::tu_ops::ostrel::FetchSequencer>;

FetchSequencerCodec::T FetchSequencerCodec::read(Reader& r) {
  T v;
  v.sequencer = compact::read<decltype(v.sequencer)>(r);
  v.buffer = compact::read<decltype(v.buffer)>(r);
  v.padding = compact::read<decltype(v.padding)>(r);
  return v;
}

void FetchSequencerCodec::write(Writer& w, const T& v) {
  compact::write(w, v.sequencer);
  compact::write(w, v.buffer);
  compact::write(w, v.padding);
}

void FetchSequencerCodec::add_size(SizeCounter& s, const T& v) {
  compact::add_size(s, v.sequencer);
  compact::add_size(s, v.buffer);
  compact::add_size(s, v.padding);
}

}  // namespace npu_utils::compact

namespace npu_ir::tu_ops::ostrel {

CommandTuExec::CommandTuExec(const CommandTuExec&) = default;
CommandTuExec::CommandTuExec(CommandTuExec&&) noexcept = default;
CommandTuExec& CommandTuExec::operator=(const CommandTuExec&) = default;
CommandTuExec& CommandTuExec::operator=(CommandTuExec&&) noexcept = default;
CommandTuExec::~CommandTuExec() = default;

bool operator==(const CommandTuExec& a, const CommandTuExec& b) { return npu_utils::record_equal(a, b); }
void CommandTuExec::fmt_debug(npu_utils::Formatter& f) const { npu_utils::write_record_debug(f, *this); }

}  // namespace npu_ir::tu_ops::ostrel
