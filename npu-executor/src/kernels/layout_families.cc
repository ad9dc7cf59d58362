// The layout family's per-element-type members: one body per storage width, chosen once per call.
#include <string>

#include "npu_executor_common/kernels/layout.h"

namespace npu_executor_common::kernels {

using npu_ir_common::ElementKind;

// Int4 and Int4Decoded share one name, so a message built from it does not tell the two apart. A
// kind without a case leaves the switch and gives "?" instead of throwing.
std::string_view typed_access_name(ElementKind kind) {
  switch (kind) {
    case ElementKind::Float32:
      return "f32";
    case ElementKind::Uint8:
      return "u8";
    case ElementKind::Int8:
      return "i8";
    case ElementKind::Int32:
      return "i32";
    case ElementKind::Int64:
      return "i64";
    case ElementKind::Bfloat16:
      return "bf16";
    case ElementKind::Bool:
      return "bool";
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
      return "npu_alu::types::i4";
    case ElementKind::Float8e4m3:
      return "f8_e4";
    case ElementKind::Float8e5m2:
      return "f8_e5";
    case ElementKind::DoubleInt4:
      return "npu_alu::types::di4";
    case ElementKind::Int16:
      return "i16";
    case ElementKind::Float16:
      return "f16";
  }
  return "?";
}

// Bool and Int4 are turned away before a width is asked for: Bool with a plain message, Int4 with
// one that names the element type. Int4Decoded is not refused here, although it shares Int4's
// access name, and gets whatever storage_width reports.
uint64_t family_width(const npu_ir_common::ElementType& element_type) {
  const ElementKind kind = element_type.kind();
  if (kind == ElementKind::Bool) throw npu::Error("not implemented");
  if (kind == ElementKind::Int4)
    throw npu::Error(npu_ir_common::invalid_type_reference(typed_access_name(kind), element_type));
  return npu_ir_common::storage_width(kind);
}

}  // namespace npu_executor_common::kernels
