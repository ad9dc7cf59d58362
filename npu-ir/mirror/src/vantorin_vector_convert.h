// The conversion steps of the second generation's vector-half records, for the translation units
// that convert them or hold them (the command and tensor-unit conversions).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "npu_ir/vantorin_vector_proxy.h"
#include "npu_utils/error.h"
#include "record_convert.h"
#include "tu_convert.h"

namespace npu_ir::proxy::operator_::detail {
// Also used by the command and stage conversions (vantorin_convert.h).
#define NPU_VANTORIN_ENUM_PATH(E) NPU_ENUM_PATH("crate :: proxy :: tu_ops :: vantorin :: ", tu_ops::vantorin::, E)
NPU_VANTORIN_ENUM_PATH(GatContractionMode)
NPU_VANTORIN_ENUM_PATH(LocalVectorContractionMode)
NPU_VANTORIN_ENUM_PATH(VectorEngineOp)
NPU_VANTORIN_ENUM_PATH(VantorinIndexerAlu)
NPU_VANTORIN_ENUM_PATH(IndexerReadMode)
NPU_VANTORIN_ENUM_PATH(RegAccessMode)
}  // namespace npu_ir::proxy::operator_::detail

namespace npu_ir::proxy::convert {

namespace vir = npu_ir::tu_ops::vantorin;
namespace vmsg = npu_ir::tu_ops::vantorin::proxy;

// A field the message cannot carry is written only when it holds its default, so that nothing
// is lost on the way through the mirror.
template <class T>
void refuse_unless_default(std::string_view name, const T& v) {
  if (!(v == T{})) {
    throw ProxyError::try_from_error_boxed(
        std::string(name), npu::Error(std::string(name) + " has no protobuf form: only its default can be written"));
  }
}

// Records whose trailing fields have no message form: the leading fields travel field i to
// field i; the trailing ones are refused unless default, and read back as default.
template <class IR, class M>
M leading_to(IR&& v) {
  constexpr std::size_t n = npu_utils::field_count_v<M>;
  constexpr auto irf = IR::record_fields();
  // Only the leading fields are moved from, so the trailing ones are still there to check.
  M out = record_to<IR, M, n>(std::move(v));
  [&]<std::size_t... J>(std::index_sequence<J...>) {
    (refuse_unless_default(npu_utils::field_at<n + J>(irf).name, npu_utils::field_at<n + J>(irf).get(v)), ...);
  }(std::make_index_sequence<npu_utils::field_count_v<IR> - n>{});
  return out;
}

template <class IR, class M>
IR leading_from(M&& m) {
  return record_from<IR, M, npu_utils::field_count_v<M>>(std::move(m));
}

template <class IR, class M>
struct LeadingConv {
  static M to(IR&& v) { return leading_to<IR, M>(std::move(v)); }
  static IR from(M&& m) { return leading_from<IR, M>(std::move(m)); }
};

template <>
struct Conv<vir::GlobalAdderTree, vmsg::GlobalAdderTree> : LeadingConv<vir::GlobalAdderTree, vmsg::GlobalAdderTree> {};
template <>
struct Conv<vir::LocalVectorReduceTree, vmsg::LocalVectorReduceTree>
    : LeadingConv<vir::LocalVectorReduceTree, vmsg::LocalVectorReduceTree> {};
template <>
struct Conv<vir::VectorEngine, vmsg::VectorEngine> : LeadingConv<vir::VectorEngine, vmsg::VectorEngine> {};

// Converted out of line, in vantorin_vector_proxy.cc, so that the units holding them do not
// instantiate their trees again (build cost).

// A read-indexer entry without member reads as no indexer (the list keeps its length).
template <>
struct Conv<vir::OptionVectorRegisterFileIndexer, vmsg::OptionVectorRegisterFileIndexer> {
  static vmsg::OptionVectorRegisterFileIndexer to(vir::OptionVectorRegisterFileIndexer&& v);
  static vir::OptionVectorRegisterFileIndexer from(vmsg::OptionVectorRegisterFileIndexer&& m);
};
// The write indexer: absent is no indexer, a message without member EmptyObject.
template <>
struct Conv<vir::OptionVectorRegisterFileIndexer, std::optional<vmsg::OptionVectorRegisterFileIndexer>> {
  static std::optional<vmsg::OptionVectorRegisterFileIndexer> to(vir::OptionVectorRegisterFileIndexer&& v);
  static vir::OptionVectorRegisterFileIndexer from(std::optional<vmsg::OptionVectorRegisterFileIndexer>&& m);
};

// The load record holds no fetch sequencer; the message's is left absent and ignored on reading.
template <>
struct Conv<vir::LoadRegisterFile, std::optional<vmsg::LoadRegisterFile>> {
  static std::optional<vmsg::LoadRegisterFile> to(vir::LoadRegisterFile&& v);
  static vir::LoadRegisterFile from(std::optional<vmsg::LoadRegisterFile>&& m);
};

// A tensor-register-file load given without its message writes the full register file.
template <>
struct Absent<vir::LoadTensorRegisterFile> {
  static vir::LoadTensorRegisterFile make() {
    vir::LoadTensorRegisterFile v;
    v.reg_write_mode = vir::RegAccessMode::Full;
    return v;
  }
};

// The stages a command and a whole tensor unit both hold convert in their own units.
#define NPU_VANTORIN_VECTOR_OUT_OF_LINE(IR, M) NPU_OUT_OF_LINE(IR, M, vantorin::to_mirror, vantorin::from_mirror)
NPU_VANTORIN_VECTOR_OUT_OF_LINE(tu_ops::OptionStage<vir::GlobalAdderTree>, vmsg::OptionGlobalAdderTree)
NPU_VANTORIN_VECTOR_OUT_OF_LINE(tu_ops::OptionStage<vir::LocalVectorReduceTree>, vmsg::OptionLocalVectorReduceTree)
NPU_VANTORIN_VECTOR_OUT_OF_LINE(tu_ops::OptionStage<vir::VectorEngine>, vmsg::OptionVectorEngine)
NPU_VANTORIN_VECTOR_OUT_OF_LINE(tu_ops::OptionStage<vir::LoadTensorRegisterFile>, vmsg::OptionLoadTensorRegisterFile)
NPU_VANTORIN_VECTOR_OUT_OF_LINE(tu_ops::OptionStage<vir::VectorRegisterFileUnit>, vmsg::OptionVectorRegisterFileUnit)
NPU_VANTORIN_VECTOR_OUT_OF_LINE(vir::LoadTensorRegisterFile, vmsg::LoadTensorRegisterFile)
NPU_VANTORIN_VECTOR_OUT_OF_LINE(vir::ExecutionContext, vmsg::ExecutionContext)

}  // namespace npu_ir::proxy::convert
