// Compact binary form of operators: reading the records of the boxed kinds (tensor units, commands,
// contractions, pass programs), whose field types are the deepest of the operator model.
#include "operator_compact_codec.h"

namespace npu_ir::compact_codec {

#define NPU_OP_READ_BOXED(Name) template OperatorOption read_kind<op::Name>(compact::Reader&);
#define NPU_OP_READ_PLAIN(Name)
#define NPU_OP_READ(Name, ...) NPU_OP_IF_BOXED(Name, NPU_OP_READ_BOXED, NPU_OP_READ_PLAIN)(Name)
NPU_OPERATOR_KINDS(NPU_OP_READ)
#undef NPU_OP_READ
#undef NPU_OP_READ_PLAIN
#undef NPU_OP_READ_BOXED

}  // namespace npu_ir::compact_codec
