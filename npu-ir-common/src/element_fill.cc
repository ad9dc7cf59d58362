// The two fill values of every element kind: the encoding of real zero and the lowest value.
#include <limits>

#include "npu_ir_common/element_values.h"

namespace npu_ir_common {

// Produces the raw bit patterns used to fill padding, held in the low bits of a uint64_t.
// pad_fill_bits picks between two sources: lowest_fill_bits depends on the kind alone, while
// zero_fill_bits reads the zero point stored in the element type for the integer kinds. Bool has a
// zero fill but no lowest value, so asking for its lowest fill throws npu::Error.
uint64_t lowest_fill_bits(ElementKind k) {
  switch (k) {
    case ElementKind::Float32:
      return 0xFF800000u;  // -inf
    case ElementKind::Uint8:
      return 0;
    case ElementKind::Int8:
      // -128 in two's complement, kept to its own byte with no sign bits above it.
      return 0x80;
    case ElementKind::Int32:
      return 0x80000000u;
    case ElementKind::Int64:
      return uint64_t{1} << 63;
    case ElementKind::Bfloat16:
      return 0xFF80;  // -inf
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
      return npu_alu::i4::min_value().to_byte();
    case ElementKind::Float8e4m3:
      return npu_alu::f8e4::min_value().bits;
    case ElementKind::Float8e5m2:
      return npu_alu::f8e5::min_value().bits;
    case ElementKind::DoubleInt4:
      return npu_alu::di4::min_value().bits;
    case ElementKind::Int16:
      return 0x8000;
    case ElementKind::Float16:
      return npu_alu::f16::min_value().bits;
    case ElementKind::Bool:
      break;
  }
  throw npu::Error("not implemented");
}

uint64_t zero_fill_bits(const ElementType& et) {
  switch (et.kind()) {
    case ElementKind::Uint8:
      return et.zero_point_as_u8();
    case ElementKind::Int8:
      // The unsigned cast comes before the widening to 64 bits. A zero point of -128 gives 0x80;
      // widened directly it would give 0xFFFFFFFFFFFFFF80.
      return static_cast<uint8_t>(et.zero_point_as_i8());
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
      return static_cast<uint8_t>(et.zero_point_as_i4());
    case ElementKind::DoubleInt4:
      return et.zero_point_as_di4();
    case ElementKind::Int16:
      return static_cast<uint16_t>(et.zero_point_as_i16());
    case ElementKind::Int32:
      return static_cast<uint32_t>(et.zero_point_as_i32());
    case ElementKind::Int64:
      return static_cast<uint64_t>(et.zero_point_as_i64());
    case ElementKind::Float32:
    case ElementKind::Bfloat16:
    case ElementKind::Float16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::Bool:
      return 0;
  }
  return 0;
}

uint64_t pad_fill_bits(const ElementType& et, bool lowest) {
  return lowest ? lowest_fill_bits(et.kind()) : zero_fill_bits(et);
}

}  // namespace npu_ir_common
