// Conversions of the second generation's closing stages, contexts, fetch records and operation
// unit to and from their mirror messages.
#include "vantorin_stage_convert.h"

namespace {
namespace vir = npu_ir::tu_ops::vantorin;
namespace vp = npu_ir::tu_ops::vantorin::proxy;
using npu_ir::tu_ops::OptionStage;
}  // namespace

namespace npu_ir::proxy::convert {

// The variant is taken as an rvalue so that the chosen alternative can be moved into the message,
// and the caller must not rely on its contents afterwards.
vp::AxisInfo Conv<vir::AxisInfo, vp::AxisInfo>::to(vir::AxisInfo&& v) {
  return oneof_to<vir::AxisInfo, vp::AxisInfo>(std::move(v));
}
vir::AxisInfo Conv<vir::AxisInfo, vp::AxisInfo>::from(vp::AxisInfo&& m) {
  // An axis message with no member set reads as Leaf. The test comes first because oneof_from is
  // then reached only with a member to convert, and because m is given up by the move.
  if (!m.inner) return vir::commit_axis::Leaf{};
  return oneof_from<vir::AxisInfo, vp::AxisInfo>(std::move(m));
}

vp::FetchSequencer Conv<vir::FetchSequencer, vp::FetchSequencer>::to(vir::FetchSequencer&& v) {
  return record_to<vir::FetchSequencer, vp::FetchSequencer>(std::move(v));
}
// Reading goes through the record's own try_from_proxy while writing goes field by field through
// record_to, so a change to the fields has to be checked against both paths.
vir::FetchSequencer Conv<vir::FetchSequencer, vp::FetchSequencer>::from(vp::FetchSequencer&& m) {
  return vir::FetchSequencer::try_from_proxy(std::move(m));
}

// The message returned by record_to is wrapped in the optional, so a fetch unit is written as a
// present message even when its fields hold defaults.
std::optional<vp::FetchUnit> Conv<vir::FetchUnit, std::optional<vp::FetchUnit>>::to(vir::FetchUnit&& v) {
  return record_to<vir::FetchUnit, vp::FetchUnit>(std::move(v));
}
vir::FetchUnit Conv<vir::FetchUnit, std::optional<vp::FetchUnit>>::from(std::optional<vp::FetchUnit>&& m) {
  // The optional is handed over whole, leaving try_from_proxy to decide what an absent fetch unit
  // means.
  return vir::FetchUnit::try_from_proxy(std::move(m));
}

vp::CommandStoVrf Conv<vir::CommandStoVrf, vp::CommandStoVrf>::to(vir::CommandStoVrf&& v) {
  vp::CommandStoVrf out;
  // The fetch network is converted before write_to_rf, so when neither can be converted the error
  // reported is the one for fetch_network.
  out.fetch_network = named("fetch_network", [&] {
    return Conv<vir::FetchNetwork, std::optional<vp::FetchNetwork>>::to(std::move(v.fetch_network));
  });
  out.write_to_rf = named("write_to_rf", [&] { return write_to_mirror(v.write_to_rf); });
  return out;
}
vir::CommandStoVrf Conv<vir::CommandStoVrf, vp::CommandStoVrf>::from(vp::CommandStoVrf&& m) {
  vir::CommandStoVrf out;
  out.fetch_network = named("fetch_network", [&] {
    return Conv<vir::FetchNetwork, std::optional<vp::FetchNetwork>>::from(std::move(m.fetch_network));
  });
  // Moving from m a second time is sound because each step takes a different member: the
  // fetch_network step leaves write_to_rf intact.
  out.write_to_rf = named("write_to_rf", [&] { return write_from_mirror(std::move(m.write_to_rf)); });
  return out;
}

}  // namespace npu_ir::proxy::convert

// The vector half converts the execution context; these forms call it.
template <>
vp::ExecutionContext npu_ir::proxy::vantorin::to_mirror<vir::ExecutionContext, vp::ExecutionContext>(
    vir::ExecutionContext v) {
  // This is no recursion: the target message type cannot be deduced from the argument, so the
  // plain overload for ExecutionContext is chosen instead of this template.
  return to_mirror(std::move(v));
}
template <>
vir::ExecutionContext npu_ir::proxy::vantorin::from_mirror<vir::ExecutionContext, std::optional<vp::ExecutionContext>>(
    std::optional<vp::ExecutionContext> m) {
  return from_mirror(std::move(m));
}
// Pairs under the OPT form are those whose message is carried as an optional, as the Conv of
// FetchUnit above shows. CommitSlicer is paired with a message of another name, CastCompaction, so
// the two types cannot be matched by name alone.
NPU_VANTORIN_MIRROR(vir::ExecutionContextId, vp::ExecutionContextId)
NPU_VANTORIN_MIRROR(vir::CommitUnit, vp::CommitUnit)
NPU_VANTORIN_MIRROR(vir::AxisInfo, vp::AxisInfo)
NPU_VANTORIN_MIRROR(vir::TransposeEngine, vp::TransposeEngine)
NPU_VANTORIN_MIRROR(vir::CommitSlicer, vp::CastCompaction)
NPU_VANTORIN_MIRROR(vir::WriteToTensorRegisterFile, vp::WriteToTensorRegisterFile)
NPU_VANTORIN_MIRROR(vir::CommitTo, vp::CommitTo)
NPU_VANTORIN_MIRROR(vir::CommandStoVrf, vp::CommandStoVrf)
NPU_VANTORIN_MIRROR(vir::FetchSequencer, vp::FetchSequencer)
NPU_VANTORIN_MIRROR_OPT(vir::FetchUnit, vp::FetchUnit)
NPU_VANTORIN_MIRROR_OPT(OptionStage<vir::TransposeEngine>, vp::OptionTransposeEngine)
NPU_VANTORIN_MIRROR_OPT(OptionStage<vir::CommitSlicer>, vp::OptionCastCompaction)

NPU_VANTORIN_MIRROR(vir::TensorRegisterFileSequencer, vp::TensorRegisterFileSequencer)
NPU_VANTORIN_MIRROR(vir::DotProductEngine, vp::DotProductEngine)
NPU_VANTORIN_MIRROR(vir::FeedBuffer, vp::FeedBuffer)
NPU_VANTORIN_MIRROR_OPT(OptionStage<vir::OperationUnit>, vp::OptionOperationUnit)
