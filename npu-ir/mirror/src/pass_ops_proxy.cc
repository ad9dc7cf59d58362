// Conversions of vector pass programs to and from their mirror messages: the field lists drive
// them; the records whose mirror departs from their field list, and the defaults of absent
// messages, are in pass_ops_convert.h.
#include "npu_ir/pass_ops_proxy.h"

#include "pass_ops_convert.h"

namespace npu_ir::proxy::pass_ops {

PassOps to_mirror(npu_ir::pass_ops::PassOps ops) {
  return convert::to_mirror<npu_ir::pass_ops::PassOps, PassOps>(std::move(ops));
}

npu_ir::pass_ops::PassOps from_mirror(PassOps m) {
  return convert::from_mirror<npu_ir::pass_ops::PassOps, PassOps>(std::move(m));
}

}  // namespace npu_ir::proxy::pass_ops
