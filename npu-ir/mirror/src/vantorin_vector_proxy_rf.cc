// Mirror conversions of the second generation's vector-register-file indexers and sequencer, the
// register-file loads and the optional stages that hold them.
#include "vantorin_vector_convert.h"

// GCC takes the value-initialised members of a fresh message for uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu_ir::proxy::convert {

// Used for indexers held in a list, where the message type is bare and each element must yield
// exactly one message, None included.
vmsg::OptionVectorRegisterFileIndexer Conv<vir::OptionVectorRegisterFileIndexer, vmsg::OptionVectorRegisterFileIndexer>::to(
    vir::OptionVectorRegisterFileIndexer&& v) {
  return oneof_to<vir::OptionVectorRegisterFileIndexer, vmsg::OptionVectorRegisterFileIndexer>(std::move(v));
}
vir::OptionVectorRegisterFileIndexer Conv<vir::OptionVectorRegisterFileIndexer, vmsg::OptionVectorRegisterFileIndexer>::from(
    vmsg::OptionVectorRegisterFileIndexer&& m) {
  // Without this test a memberless entry would reach oneof_from, which needs a member to pick the
  // alternative. None is returned instead, so the entry still counts: of three entries with the
  // second one empty, the third stays third.
  if (!m.inner) return vir::option_vector_register_file_indexer::None{};
  return oneof_from<vir::OptionVectorRegisterFileIndexer, vmsg::OptionVectorRegisterFileIndexer>(std::move(m));
}

std::optional<vmsg::OptionVectorRegisterFileIndexer>
Conv<vir::OptionVectorRegisterFileIndexer, std::optional<vmsg::OptionVectorRegisterFileIndexer>>::to(
    vir::OptionVectorRegisterFileIndexer&& v) {
  // The return type alone makes the difference from the list form: the same oneof_to result is
  // placed in an optional, which is therefore engaged.
  return oneof_to<vir::OptionVectorRegisterFileIndexer, vmsg::OptionVectorRegisterFileIndexer>(std::move(v));
}
vir::OptionVectorRegisterFileIndexer
Conv<vir::OptionVectorRegisterFileIndexer, std::optional<vmsg::OptionVectorRegisterFileIndexer>>::from(
    std::optional<vmsg::OptionVectorRegisterFileIndexer>&& m) {
  // Absence is settled before the dereference below, which would be undefined on an empty
  // optional. A message that is present but has no member deliberately passes this test, since it
  // counts as an error and not as None.
  if (!m) return vir::option_vector_register_file_indexer::None{};
  return oneof_from<vir::OptionVectorRegisterFileIndexer, vmsg::OptionVectorRegisterFileIndexer>(std::move(*m));
}

std::optional<vmsg::LoadRegisterFile> Conv<vir::LoadRegisterFile, std::optional<vmsg::LoadRegisterFile>>::to(
    vir::LoadRegisterFile&& v) {
  vmsg::LoadRegisterFile m;
  // The first two fields are converted under their names and buffer without one. The order also
  // decides which error surfaces first when several fields are bad.
  m.fetch_network = named("fetch_network", [&] { return v.fetch_network.to_proxy(); });
  m.write_to_rf = named("write_to_rf", [&] { return v.write_to_rf.to_proxy(); });
  m.buffer = v.buffer.to_proxy();
  return m;
}
vir::LoadRegisterFile Conv<vir::LoadRegisterFile, std::optional<vmsg::LoadRegisterFile>>::from(
    std::optional<vmsg::LoadRegisterFile>&& m) {
  // The second half of the returned pair is the record; the first half is dropped, in line with a
  // load record that has no place for a fetch sequencer.
  return vir::LoadRegisterFile::try_from_proxy(std::move(m)).second;
}

}  // namespace npu_ir::proxy::convert

namespace npu_ir::proxy::vantorin {

namespace cv = npu_ir::proxy::convert;

// Both type arguments are written out because the message type appears only in the result and
// cannot be deduced from v.
msg::VectorRegisterFileIndexer to_mirror(ir::VectorRegisterFileIndexer v) {
  return cv::to_mirror<ir::VectorRegisterFileIndexer, msg::VectorRegisterFileIndexer>(std::move(v));
}
ir::VectorRegisterFileIndexer from_mirror(std::optional<msg::VectorRegisterFileIndexer> m) {
  return cv::from_mirror<ir::VectorRegisterFileIndexer, std::optional<msg::VectorRegisterFileIndexer>>(std::move(m));
}

msg::VectorRegisterFileSequencer to_mirror(ir::VectorRegisterFileSequencer v) {
  return cv::to_mirror<ir::VectorRegisterFileSequencer, msg::VectorRegisterFileSequencer>(std::move(v));
}
// The sequencer holds indexers, so a refusal raised while reading one of them surfaces from this
// call as well.
ir::VectorRegisterFileSequencer from_mirror(std::optional<msg::VectorRegisterFileSequencer> m) {
  return cv::from_mirror<ir::VectorRegisterFileSequencer, std::optional<msg::VectorRegisterFileSequencer>>(
      std::move(m));
}

msg::LoadRegisterFile to_mirror(ir::LoadRegisterFile v) {
  // Safe to dereference as long as the Conv above keeps returning a message on every path; a new
  // early return of an empty optional there would break this line.
  return *cv::to_mirror<ir::LoadRegisterFile, std::optional<msg::LoadRegisterFile>>(std::move(v));
}
ir::LoadRegisterFile from_mirror(std::optional<msg::LoadRegisterFile> m) {
  return cv::from_mirror<ir::LoadRegisterFile, std::optional<msg::LoadRegisterFile>>(std::move(m));
}

msg::LoadTensorRegisterFile to_mirror(ir::LoadTensorRegisterFile v) {
  return cv::to_mirror<ir::LoadTensorRegisterFile, msg::LoadTensorRegisterFile>(std::move(v));
}
// An empty optional is valid input: the Absent specialization in the header turns it into a load
// that writes the full register file.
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
  // An OptionStage without a load must still come out as a message here, because the star has no
  // check for an empty optional.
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
// The message is moved through both calls, so the nested sequencer and indexers are handed over
// instead of being copied at each level.
OptionStage<ir::VectorRegisterFileUnit> from_mirror(std::optional<msg::OptionVectorRegisterFileUnit> m) {
  return cv::from_mirror<OptionStage<ir::VectorRegisterFileUnit>, std::optional<msg::OptionVectorRegisterFileUnit>>(
      std::move(m));
}

}  // namespace npu_ir::proxy::vantorin
