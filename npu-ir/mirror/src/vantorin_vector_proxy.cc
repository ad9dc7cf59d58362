// Mirror conversions of the second generation's vector half: the adder and reduce trees, vector
// engine and execution context, the vector-register-file indexers and sequencer, the
// register-file loads and the optional stages that hold them.
#include "vantorin_vector_convert.h"

// GCC takes the value-initialised members of a fresh message for uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu_ir::proxy::vantorin {

namespace cv = npu_ir::proxy::convert;

// The cv qualifier and the spelled-out types matter, because this namespace has functions of the
// same name and an unqualified call would look among those first. The argument is taken by value,
// so a caller that does not move its context in keeps it unchanged.
msg::ExecutionContext to_mirror(ir::ExecutionContext v) {
  return cv::to_mirror<ir::ExecutionContext, msg::ExecutionContext>(std::move(v));
}
// The optional lets a holder pass on a field that may be missing. Absence is not settled here: the
// optional in the second type argument carries it into cv::from_mirror.
ir::ExecutionContext from_mirror(std::optional<msg::ExecutionContext> m) {
  return cv::from_mirror<ir::ExecutionContext, std::optional<msg::ExecutionContext>>(std::move(m));
}

// The header gives this pair a LeadingConv, so writing can fail. With a message of three fields
// and a record of five, fields 0 to 2 are copied and fields 3 and 4 must equal their defaults, or
// a ProxyError naming the field is thrown.
msg::GlobalAdderTree to_mirror(ir::GlobalAdderTree v) {
  return cv::to_mirror<ir::GlobalAdderTree, msg::GlobalAdderTree>(std::move(v));
}
// Record fields beyond the message's own come back as defaults. That still restores the written
// record, since writing refuses other values in them.
ir::GlobalAdderTree from_mirror(std::optional<msg::GlobalAdderTree> m) {
  return cv::from_mirror<ir::GlobalAdderTree, std::optional<msg::GlobalAdderTree>>(std::move(m));
}

// Also a LeadingConv pair: fields are matched by position, so the message's fields must stay in
// the same order as the record's first ones.
msg::LocalVectorReduceTree to_mirror(ir::LocalVectorReduceTree v) {
  return cv::to_mirror<ir::LocalVectorReduceTree, msg::LocalVectorReduceTree>(std::move(v));
}
ir::LocalVectorReduceTree from_mirror(std::optional<msg::LocalVectorReduceTree> m) {
  return cv::from_mirror<ir::LocalVectorReduceTree, std::optional<msg::LocalVectorReduceTree>>(std::move(m));
}

// A field added at the end of the record without a counterpart in the message becomes a refused
// one as soon as it holds anything but its default.
msg::VectorEngine to_mirror(ir::VectorEngine v) {
  return cv::to_mirror<ir::VectorEngine, msg::VectorEngine>(std::move(v));
}
ir::VectorEngine from_mirror(std::optional<msg::VectorEngine> m) {
  return cv::from_mirror<ir::VectorEngine, std::optional<msg::VectorEngine>>(std::move(m));
}

msg::OptionGlobalAdderTree to_mirror(OptionStage<ir::GlobalAdderTree> v) {
  // The conversion for an optional stage yields an optional message, while this function returns a
  // bare one. The dereference therefore requires a message for a stage that is not there as well,
  // not an empty optional.
  return *cv::to_mirror<OptionStage<ir::GlobalAdderTree>, std::optional<msg::OptionGlobalAdderTree>>(std::move(v));
}
OptionStage<ir::GlobalAdderTree> from_mirror(std::optional<msg::OptionGlobalAdderTree> m) {
  return cv::from_mirror<OptionStage<ir::GlobalAdderTree>, std::optional<msg::OptionGlobalAdderTree>>(std::move(m));
}

msg::OptionLocalVectorReduceTree to_mirror(OptionStage<ir::LocalVectorReduceTree> v) {
  return *cv::to_mirror<OptionStage<ir::LocalVectorReduceTree>, std::optional<msg::OptionLocalVectorReduceTree>>(
      std::move(v));
}
OptionStage<ir::LocalVectorReduceTree> from_mirror(std::optional<msg::OptionLocalVectorReduceTree> m) {
  return cv::from_mirror<OptionStage<ir::LocalVectorReduceTree>, std::optional<msg::OptionLocalVectorReduceTree>>(
      std::move(m));
}

msg::OptionVectorEngine to_mirror(OptionStage<ir::VectorEngine> v) {
  return *cv::to_mirror<OptionStage<ir::VectorEngine>, std::optional<msg::OptionVectorEngine>>(std::move(v));
}
// An absent message and a present one without a member are different inputs. Both are passed on as
// they are, so the distinction is not lost before the conversion sees it.
OptionStage<ir::VectorEngine> from_mirror(std::optional<msg::OptionVectorEngine> m) {
  return cv::from_mirror<OptionStage<ir::VectorEngine>, std::optional<msg::OptionVectorEngine>>(std::move(m));
}

}  // namespace npu_ir::proxy::vantorin

namespace npu_ir::proxy::convert {

vmsg::OptionVectorRegisterFileIndexer Conv<vir::OptionVectorRegisterFileIndexer, vmsg::OptionVectorRegisterFileIndexer>::to(
    vir::OptionVectorRegisterFileIndexer&& v) {
  return oneof_to<vir::OptionVectorRegisterFileIndexer, vmsg::OptionVectorRegisterFileIndexer>(std::move(v));
}
vir::OptionVectorRegisterFileIndexer Conv<vir::OptionVectorRegisterFileIndexer, vmsg::OptionVectorRegisterFileIndexer>::from(
    vmsg::OptionVectorRegisterFileIndexer&& m) {
  // In a list every entry is a message, so an entry without a member is the only way to find
  // nothing there. Turning it into None, and not dropping it, keeps the later indexers at their
  // positions.
  if (!m.inner) return vir::option_vector_register_file_indexer::None{};
  return oneof_from<vir::OptionVectorRegisterFileIndexer, vmsg::OptionVectorRegisterFileIndexer>(std::move(m));
}

std::optional<vmsg::OptionVectorRegisterFileIndexer>
Conv<vir::OptionVectorRegisterFileIndexer, std::optional<vmsg::OptionVectorRegisterFileIndexer>>::to(
    vir::OptionVectorRegisterFileIndexer&& v) {
  // The bare message from oneof_to is wrapped on return, so the result is engaged for None too. An
  // absent write indexer is accepted on reading but not produced here.
  return oneof_to<vir::OptionVectorRegisterFileIndexer, vmsg::OptionVectorRegisterFileIndexer>(std::move(v));
}
vir::OptionVectorRegisterFileIndexer
Conv<vir::OptionVectorRegisterFileIndexer, std::optional<vmsg::OptionVectorRegisterFileIndexer>>::from(
    std::optional<vmsg::OptionVectorRegisterFileIndexer>&& m) {
  // Only the outer optional is tested, unlike the list form above, which tests inner. A present
  // message with no member goes on to oneof_from and is refused there, so the two checks must not
  // be merged.
  if (!m) return vir::option_vector_register_file_indexer::None{};
  return oneof_from<vir::OptionVectorRegisterFileIndexer, vmsg::OptionVectorRegisterFileIndexer>(std::move(*m));
}

std::optional<vmsg::LoadRegisterFile> Conv<vir::LoadRegisterFile, std::optional<vmsg::LoadRegisterFile>>::to(
    vir::LoadRegisterFile&& v) {
  // The parts are converted by their own to_proxy and v is not moved from. If one of them throws,
  // the half-filled message is discarded and the caller receives nothing.
  vmsg::LoadRegisterFile m;
  m.fetch_network = named("fetch_network", [&] { return v.fetch_network.to_proxy(); });
  m.write_to_rf = named("write_to_rf", [&] { return v.write_to_rf.to_proxy(); });
  m.buffer = v.buffer.to_proxy();
  return m;
}
vir::LoadRegisterFile Conv<vir::LoadRegisterFile, std::optional<vmsg::LoadRegisterFile>>::from(
    std::optional<vmsg::LoadRegisterFile>&& m) {
  // try_from_proxy returns a pair and only its second half, the load record, is kept. The optional
  // goes in unopened, so absence is judged there.
  return vir::LoadRegisterFile::try_from_proxy(std::move(m)).second;
}

}  // namespace npu_ir::proxy::convert

namespace npu_ir::proxy::vantorin {

namespace cv = npu_ir::proxy::convert;

// This converts a bare indexer. The variant that may also be None has its own Conv specializations
// above.
msg::VectorRegisterFileIndexer to_mirror(ir::VectorRegisterFileIndexer v) {
  return cv::to_mirror<ir::VectorRegisterFileIndexer, msg::VectorRegisterFileIndexer>(std::move(v));
}
ir::VectorRegisterFileIndexer from_mirror(std::optional<msg::VectorRegisterFileIndexer> m) {
  return cv::from_mirror<ir::VectorRegisterFileIndexer, std::optional<msg::VectorRegisterFileIndexer>>(std::move(m));
}

msg::VectorRegisterFileSequencer to_mirror(ir::VectorRegisterFileSequencer v) {
  return cv::to_mirror<ir::VectorRegisterFileSequencer, msg::VectorRegisterFileSequencer>(std::move(v));
}
ir::VectorRegisterFileSequencer from_mirror(std::optional<msg::VectorRegisterFileSequencer> m) {
  return cv::from_mirror<ir::VectorRegisterFileSequencer, std::optional<msg::VectorRegisterFileSequencer>>(
      std::move(m));
}

msg::LoadRegisterFile to_mirror(ir::LoadRegisterFile v) {
  // The dereference holds because the Conv for this pair returns a message it has just built,
  // never an empty optional.
  return *cv::to_mirror<ir::LoadRegisterFile, std::optional<msg::LoadRegisterFile>>(std::move(v));
}
ir::LoadRegisterFile from_mirror(std::optional<msg::LoadRegisterFile> m) {
  return cv::from_mirror<ir::LoadRegisterFile, std::optional<msg::LoadRegisterFile>>(std::move(m));
}

msg::LoadTensorRegisterFile to_mirror(ir::LoadTensorRegisterFile v) {
  return cv::to_mirror<ir::LoadTensorRegisterFile, msg::LoadTensorRegisterFile>(std::move(v));
}
// For a missing message the header's Absent specialization supplies the record, with
// reg_write_mode set to Full, so absence here does not mean an ordinary default record.
ir::LoadTensorRegisterFile from_mirror(std::optional<msg::LoadTensorRegisterFile> m) {
  return cv::from_mirror<ir::LoadTensorRegisterFile, std::optional<msg::LoadTensorRegisterFile>>(std::move(m));
}

msg::LoadVectorRegisterFile to_mirror(ir::LoadVectorRegisterFile v) {
  return cv::to_mirror<ir::LoadVectorRegisterFile, msg::LoadVectorRegisterFile>(std::move(v));
}
ir::LoadVectorRegisterFile from_mirror(std::optional<msg::LoadVectorRegisterFile> m) {
  return cv::from_mirror<ir::LoadVectorRegisterFile, std::optional<msg::LoadVectorRegisterFile>>(std::move(m));
}

msg::OptionLoadTensorRegisterFile to_mirror(OptionStage<ir::LoadTensorRegisterFile> v) {
  // The optional message type is named because the stage conversions are keyed on it; the star
  // then strips it to match the declared return type, and so needs an engaged result.
  return *cv::to_mirror<OptionStage<ir::LoadTensorRegisterFile>, std::optional<msg::OptionLoadTensorRegisterFile>>(
      std::move(v));
}
OptionStage<ir::LoadTensorRegisterFile> from_mirror(std::optional<msg::OptionLoadTensorRegisterFile> m) {
  return cv::from_mirror<OptionStage<ir::LoadTensorRegisterFile>, std::optional<msg::OptionLoadTensorRegisterFile>>(
      std::move(m));
}

msg::OptionVectorRegisterFileUnit to_mirror(OptionStage<ir::VectorRegisterFileUnit> v) {
  return *cv::to_mirror<OptionStage<ir::VectorRegisterFileUnit>, std::optional<msg::OptionVectorRegisterFileUnit>>(
      std::move(v));
}
// The register-file unit is read as a stage, so the caller receives an OptionStage and has to look
// inside it before using the unit.
OptionStage<ir::VectorRegisterFileUnit> from_mirror(std::optional<msg::OptionVectorRegisterFileUnit> m) {
  return cv::from_mirror<OptionStage<ir::VectorRegisterFileUnit>, std::optional<msg::OptionVectorRegisterFileUnit>>(
      std::move(m));
}

}  // namespace npu_ir::proxy::vantorin
