// The element conversions of the dispatcher frame, over the arithmetic units' own narrowings.
#include "npu_executor_common/calculate/conversions.h"

#include "npu_alu/float_narrowing.h"
#include "npu_alu/float_operations.h"
#include "npu_config/config.h"
#include "npu_utils/error.h"

namespace npu_executor_common::calculate {

using npu_ir_common::ElementKind;

uint32_t tu_data_type_code(ElementKind kind) {
  if (kind == ElementKind::Int4 || kind == ElementKind::DoubleInt4) return 0;
  if (kind == ElementKind::Int8) return 1;
  if (kind == ElementKind::Float8e4m3) return 2;
  if (kind == ElementKind::Float8e5m2) return 3;
  if (kind == ElementKind::Bfloat16) return 4;
  throw npu::Error("internal error: entered unreachable code");
}

uint8_t to_f8_e4(float x) { return npu_alu::f8_e4::from_f32(x); }
uint8_t to_f8_e5(float x) { return npu_alu::f8_e5::from_f32(x); }

float add_canonicalized(float x, float addend) {
  const bool vantorin =
      npu_config::global_config().architecture_kind() == npu_config::ArchitectureKind::Vantorin;
  return npu_alu::canonicalize_f32(x + addend, vantorin);
}

}  // namespace npu_executor_common::calculate
