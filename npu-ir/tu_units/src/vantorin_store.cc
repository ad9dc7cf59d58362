// Host evaluation of the second generation's store into the vector register file.
#include "npu_ir/tu_units/vantorin.h"

namespace npu_ir::tu_ops::vantorin {

npu_ir_common::Tensor CommandStoVrf::calculate(const npu_ir_common::Buffer& input,
                                               const npu_config::Config& config) const {
  const npu_ir_common::Tensor routed = fetch_network.calculate(input, config);
  return write_to_rf.calculate(routed.buffer(), config);
}

npu_ir_common::Tensor CommandStoVrf::calculate(const npu_ir_common::Buffer& input) const {
  return calculate(input, npu_config::global_config());
}

}  // namespace npu_ir::tu_ops::vantorin
