// The C++ value type of each element kind: what a typed view of a tensor may read, its name in
// messages, its width, and the one visit that maps an element kind to its value type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "npu_alu/bf16.h"
#include "npu_alu/float_values.h"
#include "npu_alu/types.h"
#include "npu_ir_common/element_type.h"
#include "npu_utils/error.h"

namespace npu_ir_common {

// What a C++ element type may view: its name in messages and the element kinds it accepts.
// The width of a value type is the storage size of every kind it accepts.
template <class T>
struct ElementTraits;

#define NPU_TENSOR_ELEMENT_TRAITS(Type, Name, ...)                                         \
  template <>                                                                              \
  struct ElementTraits<Type> {                                                             \
    static_assert(std::is_trivially_copyable_v<Type>);                                     \
    static constexpr std::string_view name = Name;                                         \
    static constexpr uint64_t width = sizeof(Type);                                        \
    static constexpr bool accepts(ElementKind k) {                                         \
      for (ElementKind a : {__VA_ARGS__})                                                  \
        if (a == k) return true;                                                           \
      return false;                                                                        \
    }                                                                                      \
  };
NPU_TENSOR_ELEMENT_TRAITS(float, "f32", ElementKind::Float32)
NPU_TENSOR_ELEMENT_TRAITS(uint8_t, "u8", ElementKind::Uint8)
NPU_TENSOR_ELEMENT_TRAITS(int8_t, "i8", ElementKind::Int8, ElementKind::Int4Decoded)
NPU_TENSOR_ELEMENT_TRAITS(int32_t, "i32", ElementKind::Int32)
NPU_TENSOR_ELEMENT_TRAITS(int64_t, "i64", ElementKind::Int64)
NPU_TENSOR_ELEMENT_TRAITS(npu_alu::bf16, "npu_alu::types::bf16", ElementKind::Bfloat16)
NPU_TENSOR_ELEMENT_TRAITS(bool, "bool", ElementKind::Bool)
NPU_TENSOR_ELEMENT_TRAITS(npu_alu::i4, "npu_alu::types::i4", ElementKind::Int4Decoded)
NPU_TENSOR_ELEMENT_TRAITS(npu_alu::f8e4, "npu_alu::types::f8_e4", ElementKind::Float8e4m3)
NPU_TENSOR_ELEMENT_TRAITS(npu_alu::f8e5, "npu_alu::types::f8_e5", ElementKind::Float8e5m2)
NPU_TENSOR_ELEMENT_TRAITS(npu_alu::di4, "npu_alu::types::di4", ElementKind::DoubleInt4)
NPU_TENSOR_ELEMENT_TRAITS(int16_t, "i16", ElementKind::Int16)
NPU_TENSOR_ELEMENT_TRAITS(npu_alu::f16, "npu_alu::types::f16", ElementKind::Float16)
#undef NPU_TENSOR_ELEMENT_TRAITS

// The thirteen value types in kind order, for explicit instantiation lists:
// X(float) X(uint8_t) ... — Int4 and Int4Decoded share npu_alu::i4.
#define NPU_ELEMENT_VALUE_TYPES(X)                                                             \
  X(float) X(uint8_t) X(int8_t) X(int32_t) X(int64_t) X(npu_alu::bf16) X(bool) X(npu_alu::i4) \
  X(npu_alu::f8e4) X(npu_alu::f8e5) X(npu_alu::di4) X(int16_t) X(npu_alu::f16)

namespace element_values_detail {
template <bool WithBool, class F>
decltype(auto) visit(ElementKind k, F&& f) {
  switch (k) {
    case ElementKind::Float32:
      return f(std::type_identity<float>{});
    case ElementKind::Uint8:
      return f(std::type_identity<uint8_t>{});
    case ElementKind::Int8:
      return f(std::type_identity<int8_t>{});
    case ElementKind::Int32:
      return f(std::type_identity<int32_t>{});
    case ElementKind::Int64:
      return f(std::type_identity<int64_t>{});
    case ElementKind::Bfloat16:
      return f(std::type_identity<npu_alu::bf16>{});
    case ElementKind::Bool:
      if constexpr (WithBool)
        return f(std::type_identity<bool>{});
      else
        throw npu::Error("not implemented");
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
      return f(std::type_identity<npu_alu::i4>{});
    case ElementKind::Float8e4m3:
      return f(std::type_identity<npu_alu::f8e4>{});
    case ElementKind::Float8e5m2:
      return f(std::type_identity<npu_alu::f8e5>{});
    case ElementKind::DoubleInt4:
      return f(std::type_identity<npu_alu::di4>{});
    case ElementKind::Int16:
      return f(std::type_identity<int16_t>{});
    case ElementKind::Float16:
      return f(std::type_identity<npu_alu::f16>{});
  }
  throw npu::Panic("element kind out of range");
}
}  // namespace element_values_detail

// Calls f(std::type_identity<T>{}) once, T the value type of the kind (Int4 and Int4Decoded
// both npu_alu::i4, Bool bool); f's result is returned. Call it once per operation, outside loops.
template <class F>
decltype(auto) visit_element_kind(ElementKind k, F&& f) {
  return element_values_detail::visit<true>(k, std::forward<F>(f));
}
// The same for the operations that move element data: a Bool kind is refused with
// "not implemented" and f is never instantiated for bool.
template <class F>
decltype(auto) visit_data_kind(ElementKind k, F&& f) {
  return element_values_detail::visit<false>(k, std::forward<F>(f));
}

// Calls f(U{}) with U the unsigned integer of `width` bytes (1, 2, 4 or 8): the one choice of a
// storage type for the operations that move stored elements bit for bit. f's result is returned;
// another width is a broken invariant.
template <class F>
decltype(auto) visit_storage_width(uint64_t width, F&& f) {
  switch (width) {
    case 1:
      return f(uint8_t{});
    case 2:
      return f(uint16_t{});
    case 4:
      return f(uint32_t{});
    case 8:
      return f(uint64_t{});
  }
  throw npu::Panic("storage width " + std::to_string(width) + " is none of 1, 2, 4, 8");
}

// The name of the value type a typed view of the kind uses, as its type errors show it.
std::string_view value_type_name(ElementKind k);
// npu::Error "Invalid type reference of `{name}` to tensor of type `{type}`" unless the value
// type of `requested` accepts the kind of `et`.
void check_value_type(ElementKind requested, const ElementType& et);

// The storage bits (of the kind's storage width, Int4 one value per byte) of the lowest value
// of each kind: f32 and the 16-bit floats -inf, integers their minimum, u8 0, f8e4m3 -448
// (0xFE, no infinity), f8e5m2 -inf (0xFC), 4-bit kinds -8 (di4 in both halves, 0x88).
// Bool: "not implemented".
uint64_t lowest_fill_bits(ElementKind k);
// The storage bits of the value standing for real zero: the first zero point for the quantized
// kinds (4-bit kinds limited to -8..7, di4 in both halves), 0 otherwise.
uint64_t zero_fill_bits(const ElementType& et);
// The pad fill: lowest_fill_bits when lowest, else zero_fill_bits.
uint64_t pad_fill_bits(const ElementType& et, bool lowest);
// The bits as a value of T (the low sizeof(T) bytes).
template <class T>
T element_from_bits(uint64_t bits) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);
  T v;
  const auto narrow = [&]<class U>(U u) { __builtin_memcpy(&v, &u, sizeof(T)); };
  if constexpr (sizeof(T) == 1)
    narrow(static_cast<uint8_t>(bits));
  else if constexpr (sizeof(T) == 2)
    narrow(static_cast<uint16_t>(bits));
  else if constexpr (sizeof(T) == 4)
    narrow(static_cast<uint32_t>(bits));
  else
    narrow(bits);
  return v;
}

}  // namespace npu_ir_common
