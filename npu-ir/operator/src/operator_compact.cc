// Compact binary form of operators: writing. Sizing and reading are in operator_compact_size.cc
// and operator_compact_read.cc.
#include "operator_compact_codec.h"

namespace npu_ir {

using namespace compact_codec;

void OperatorOption::serialize(compact::Writer& w) const { enc_option(w, *this); }

void Operator::serialize(compact::Writer& w) const { enc(w, *this); }

}  // namespace npu_ir
