// The second generation's departures from the generic record <-> message rules for its commands
// and whole tensor units, on top of those of its stages. Every unit converting a command or a
// whole tensor unit includes this first, so that each type pair has one conversion across the
// program.
#pragma once

#include <optional>

#include "npu_ir/tu_units/vantorin.h"
#include "npu_ir/vantorin_command_proxy.h"
#include "npu_ir/vantorin_pass_proxy.h"
#include "vantorin_stage_convert.h"

namespace npu_ir::proxy::convert {

// The register-file store given without its message holds the default load, mode Full.
template <>
struct Absent<vir::CommandStoTrf> {
  static vir::CommandStoTrf make() { return {Absent<vir::LoadTensorRegisterFile>::make()}; }
};

}  // namespace npu_ir::proxy::convert

NPU_VANTORIN_OUT_OF_LINE_OPT(npu_ir::tu_ops::OptionStage<npu_ir::tu_ops::vantorin::WriteToTensorRegisterFile>,
                             npu_ir::tu_ops::vantorin::proxy::OptionWriteToTensorRegisterFile)

// The vector-engine pass converts only through its public conversion, so the pass conversion
// steps (vantorin_pass_convert.h) stay out of these units; a holder of pass-program values
// other than through this pair would have to include them.
namespace npu_ir::proxy::convert {
NPU_OUT_OF_LINE(tu_ops::OptionStage<vir::VePass>, vp::OptionVePass, vantorin::to_mirror, vantorin::from_mirror)
}  // namespace npu_ir::proxy::convert
