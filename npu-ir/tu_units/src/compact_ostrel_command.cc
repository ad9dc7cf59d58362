// The compact codec of the first generation's command, instantiated once.
#include "npu_ir/tu_units/ostrel.h"

NPU_TU_COMPACT_ROOT(, npu_ir::tu_ops::ostrel::Command)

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
