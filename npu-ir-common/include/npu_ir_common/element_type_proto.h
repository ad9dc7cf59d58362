// The protobuf messages of the element type (ElementType, QuantizationInfo, QuantizationParameter).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "npu_utils/proto.h"
#include "npu_utils/record.h"

namespace npu_ir_common::proxy {

// min = 1, max = 2, doubles; a bound of 0.0 is not written.
struct QuantizationParameter {
  double min = 0.0;
  double max = 0.0;
  NPU_FIELDS(QuantizationParameter, NPU_FIELD(min, 1), NPU_FIELD(max, 2))
};

// quantization_parameters = 1 (repeated message), axes = 2 (packed uint32).
struct QuantizationInfo {
  std::vector<QuantizationParameter> quantization_parameters;
  std::vector<std::uint32_t> axes;
  NPU_FIELDS(QuantizationInfo, NPU_FIELD(quantization_parameters, 1), NPU_FIELD(axes, 2))
};

// The member message of a quantized variant: quantization_info = 1, optional on the wire.
#define NPU_QUANTIZED_MEMBER(Name)                                  \
  struct Name {                                                     \
    std::optional<QuantizationInfo> quantization_info;              \
    NPU_FIELDS(Name, NPU_FIELD(quantization_info, 1))               \
  };
NPU_QUANTIZED_MEMBER(Uint8)
NPU_QUANTIZED_MEMBER(Int8)
NPU_QUANTIZED_MEMBER(Int32)
NPU_QUANTIZED_MEMBER(Int4)
NPU_QUANTIZED_MEMBER(Int4Decoded)
NPU_QUANTIZED_MEMBER(DoubleInt4)
NPU_QUANTIZED_MEMBER(Int16)
#undef NPU_QUANTIZED_MEMBER

using Unit = npu_utils::proto::UnitMessage;

// The element-type message: a oneof `inner` whose members 1..14 follow the variant order.
struct ElementType {
  using Inner = std::variant<Unit, Uint8, Int8, Int32, Unit, Unit, Unit, Int4, Int4Decoded, Unit, Unit,
                             DoubleInt4, Int16, Unit>;
  std::optional<Inner> inner;
  NPU_OUT_OF_LINE_COPY_MOVE(ElementType)
  NPU_FIELDS(ElementType, NPU_FIELD(inner, 1))
};

}  // namespace npu_ir_common::proxy

// The messages of this header, each message's codec and equality instantiated once in
// element_type_stored.cc and only called elsewhere (build cost). A new message joins this list.
#define NPU_ELEMENT_TYPE_MESSAGES(X)             \
  X(npu_ir_common::proxy::QuantizationParameter) \
  X(npu_ir_common::proxy::QuantizationInfo)      \
  X(npu_ir_common::proxy::Uint8)                 \
  X(npu_ir_common::proxy::Int8)                  \
  X(npu_ir_common::proxy::Int32)                 \
  X(npu_ir_common::proxy::Int4)                  \
  X(npu_ir_common::proxy::Int4Decoded)           \
  X(npu_ir_common::proxy::DoubleInt4)            \
  X(npu_ir_common::proxy::Int16)                 \
  X(npu_ir_common::proxy::ElementType)
NPU_ELEMENT_TYPE_MESSAGES(NPU_PROTO_EXTERN_CODEC)
NPU_ELEMENT_TYPE_MESSAGES(NPU_EXTERN_RECORD_EQUAL)
