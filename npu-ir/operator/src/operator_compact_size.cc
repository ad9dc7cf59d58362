// Compact binary form of operators: sizing, through the same calls the writer takes.
#include "operator_compact_codec.h"

namespace npu_ir {

using namespace compact_codec;

void OperatorOption::serialized_size(compact::SizeCounter& s) const {
  SizeSink sink{s};
  enc_option(sink, *this);
}

void Operator::serialized_size(compact::SizeCounter& s) const {
  SizeSink sink{s};
  enc(sink, *this);
}

}  // namespace npu_ir
