// The second generation's departures from the generic record <-> message rules for its stages:
// enum paths, defaults of absent messages, records whose messages leave fields out, and the stage
// records that carry their own conversions. Every unit converting vantorin stage records includes
// this (or vantorin_convert.h, for the commands and whole tensor units) first, so that each type
// pair has one conversion across the program; it leaves out the command messages and the
// vector-engine pass, which the stage units need not parse (build cost).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "npu_ir/tu_ops/vantorin/choice_proxy.h"
#include "npu_ir/tu_ops/vantorin/feed_buffer.h"
#include "npu_ir/tu_ops/vantorin/stage_proxy.h"
#include "npu_ir/tu_units/vantorin.h"
#include "npu_ir/vantorin_proxy.h"
#include "vantorin_vector_convert.h"

namespace npu_ir::proxy::operator_::detail {
NPU_VANTORIN_ENUM_PATH(CommitConversion)
NPU_VANTORIN_ENUM_PATH(TransposeOption)
NPU_VANTORIN_ENUM_PATH(RegReadCacheMode)
NPU_VANTORIN_ENUM_PATH(AccMajorMode)
}  // namespace npu_ir::proxy::operator_::detail

namespace npu_ir::proxy::convert {

namespace vir = npu_ir::tu_ops::vantorin;
namespace vp = npu_ir::tu_ops::vantorin::proxy;

template <>
struct Conv<vir::InitialOperation, vp::InitialOperation>
    : InitialOperationConv<vir::InitialOperation, vir::initial_operation::Slice, vp::InitialOperation> {};

// A register-file write stored without its message reads as mode Full, not the first mode.
template <>
struct Absent<vir::WriteToTensorRegisterFile> {
  static vir::WriteToTensorRegisterFile make() {
    vir::WriteToTensorRegisterFile w;
    w.reg_write_mode = vir::RegAccessMode::Full;
    return w;
  }
};

// The messages of the transpose engine and cast compaction carry no contexts.
template <>
struct Conv<vir::TransposeEngine, vp::TransposeEngine> : LeadingConv<vir::TransposeEngine, vp::TransposeEngine> {};
template <>
struct Conv<vir::CommitSlicer, vp::CastCompaction> : LeadingConv<vir::CommitSlicer, vp::CastCompaction> {};

// The records below convert out of line, in vantorin_stage_proxy.cc: a command and a whole
// tensor unit both hold them, and header bodies would instantiate their trees in every unit that
// includes this file (build cost).

// A commit axis without member reads as a leaf of the untagged axis, size 0, origin 0.
template <>
struct Conv<vir::AxisInfo, vp::AxisInfo> {
  static vp::AxisInfo to(vir::AxisInfo&& v);
  static vir::AxisInfo from(vp::AxisInfo&& m);
};

// The stage records that carry their own conversions. The register-file write is shared with
// the first generation, whose mirror names its own enum path: this generation reaches it only
// through the holders below, never through Conv of the write itself.
inline vp::WriteToRegisterFile write_to_mirror(const vir::WriteToRegisterFile& w) { return w.to_proxy(); }
inline vir::WriteToRegisterFile write_from_mirror(std::optional<vp::WriteToRegisterFile>&& m) {
  if (!m) return vir::WriteToRegisterFile{};
  return vir::WriteToRegisterFile::try_from_proxy(*m);
}

// The write into the tensor register file, as its own message or as the SomeInner of its optional
// wrapper (the same three fields).
template <class M>
  requires requires(M& m) { m.write_to_register_file; m.mac_rows; m.reg_write_mode; }
struct Conv<vir::WriteToTensorRegisterFile, M> {
  static M to(vir::WriteToTensorRegisterFile&& v) {
    M out{};
    out.write_to_register_file = named("write_to_register_file", [&] { return write_to_mirror(v.write_to_register_file); });
    out.mac_rows = v.mac_rows;
    out.reg_write_mode = static_cast<std::int32_t>(v.reg_write_mode);
    return out;
  }
  static vir::WriteToTensorRegisterFile from(M&& m) {
    vir::WriteToTensorRegisterFile out;
    out.write_to_register_file =
        named("write_to_register_file", [&] { return write_from_mirror(std::move(m.write_to_register_file)); });
    out.reg_write_mode = named("reg_write_mode", [&] { return enum_from_number<vir::RegAccessMode>(m.reg_write_mode); });
    out.mac_rows = m.mac_rows;
    return out;
  }
};

template <>
struct Conv<vir::FetchNetwork, std::optional<vp::FetchNetwork>> {
  static std::optional<vp::FetchNetwork> to(vir::FetchNetwork&& v) { return v.to_proxy(); }
  static vir::FetchNetwork from(std::optional<vp::FetchNetwork>&& m) { return vir::FetchNetwork::try_from_proxy(m); }
};

// Written field by field; read by the sequencer's own conversion.
template <>
struct Conv<vir::FetchSequencer, vp::FetchSequencer> {
  static vp::FetchSequencer to(vir::FetchSequencer&& v);
  static vir::FetchSequencer from(vp::FetchSequencer&& m);
};

template <>
struct Conv<vir::FetchUnit, std::optional<vp::FetchUnit>> {
  static std::optional<vp::FetchUnit> to(vir::FetchUnit&& v);
  static vir::FetchUnit from(std::optional<vp::FetchUnit>&& m);
};

template <>
struct Conv<vir::CommandStoVrf, vp::CommandStoVrf> {
  static vp::CommandStoVrf to(vir::CommandStoVrf&& v);
  static vir::CommandStoVrf from(vp::CommandStoVrf&& m);
};

}  // namespace npu_ir::proxy::convert

// Stages a command and a whole tensor unit both hold: converted once, in the unit that defines
// their public conversion (NPU_VANTORIN_MIRROR / _OPT, whose specialisations are declared here
// and in vantorin_convert.h before any use). MF is what to_mirror gives: the message, or the optional message.
#define NPU_VANTORIN_OUT_OF_LINE_AS(IR, M, MF)                                   \
  namespace npu_ir::proxy::vantorin {                                            \
  template <>                                                                    \
  MF to_mirror<IR, MF>(IR v);                                                    \
  template <>                                                                    \
  IR from_mirror<IR, std::optional<M>>(std::optional<M> m);                      \
  }                                                                              \
  namespace npu_ir::proxy::convert {                                             \
  NPU_OUT_OF_LINE(IR, M, (vantorin::to_mirror<IR, MF>), (vantorin::from_mirror<IR, std::optional<M>>)) \
  }
#define NPU_VANTORIN_OUT_OF_LINE(IR, M) NPU_VANTORIN_OUT_OF_LINE_AS(IR, M, M)
#define NPU_VANTORIN_OUT_OF_LINE_OPT(IR, M) NPU_VANTORIN_OUT_OF_LINE_AS(IR, M, std::optional<M>)
NPU_VANTORIN_OUT_OF_LINE_OPT(npu_ir::tu_ops::OptionStage<npu_ir::tu_ops::vantorin::OperationUnit>,
                             npu_ir::tu_ops::vantorin::proxy::OptionOperationUnit)
NPU_VANTORIN_OUT_OF_LINE_OPT(npu_ir::tu_ops::OptionStage<npu_ir::tu_ops::vantorin::CommitSlicer>,
                             npu_ir::tu_ops::vantorin::proxy::OptionCastCompaction)
NPU_VANTORIN_OUT_OF_LINE_OPT(npu_ir::tu_ops::OptionStage<npu_ir::tu_ops::vantorin::TransposeEngine>,
                             npu_ir::tu_ops::vantorin::proxy::OptionTransposeEngine)
NPU_VANTORIN_OUT_OF_LINE(npu_ir::tu_ops::vantorin::CommitUnit, npu_ir::tu_ops::vantorin::proxy::CommitUnit)
NPU_VANTORIN_OUT_OF_LINE(npu_ir::tu_ops::vantorin::CommitTo, npu_ir::tu_ops::vantorin::proxy::CommitTo)
NPU_VANTORIN_OUT_OF_LINE(npu_ir::tu_ops::vantorin::ExecutionContextId, npu_ir::tu_ops::vantorin::proxy::ExecutionContextId)

// The instantiations of the public to_mirror / from_mirror for one record and its message.
#define NPU_VANTORIN_MIRROR(IR, M)                                                                        \
  template <>                                                                                             \
  M npu_ir::proxy::vantorin::to_mirror<IR, M>(IR v) {                                                     \
    return npu_ir::proxy::convert::to_mirror<IR, M>(std::move(v));                                        \
  }                                                                                                       \
  template <>                                                                                             \
  IR npu_ir::proxy::vantorin::from_mirror<IR, std::optional<M>>(std::optional<M> m) {                     \
    return npu_ir::proxy::convert::from_mirror<IR, std::optional<M>>(std::move(m));                       \
  }
// The same where the IR value's message is itself optional (an optional stage's wrapper).
#define NPU_VANTORIN_MIRROR_OPT(IR, M)                                                                    \
  template <>                                                                                             \
  std::optional<M> npu_ir::proxy::vantorin::to_mirror<IR, std::optional<M>>(IR v) {                       \
    return npu_ir::proxy::convert::to_mirror<IR, std::optional<M>>(std::move(v));                         \
  }                                                                                                       \
  template <>                                                                                             \
  IR npu_ir::proxy::vantorin::from_mirror<IR, std::optional<M>>(std::optional<M> m) {                     \
    return npu_ir::proxy::convert::from_mirror<IR, std::optional<M>>(std::move(m));                       \
  }
