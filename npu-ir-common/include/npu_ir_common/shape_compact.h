// Compact binary (stored program) forms of axes and shapes: compact::Codec specializations.
//
// Usage: npu_utils::compact::to_bytes(shape) / compact::from_bytes<TensorShape>(bytes); a shape
// read back is checked with TensorShape::check_stored_form and refused with a decode error.
#pragma once

#include "npu_ir_common/shape.h"
#include "npu_utils/compact.h"

namespace npu_utils::compact {

// Defined out of line: the field-by-field forms are instantiated once, not in every unit that
// stores a record holding a shape.
#define NPU_SHAPE_CODEC(T)                   \
  template <>                                \
  struct Codec<T> {                          \
    static T read(Reader& r);                \
    static void write(Writer& w, const T& v); \
    static void add_size(SizeCounter& s, const T& v); \
  };
NPU_SHAPE_CODEC(npu_ir_common::Axis)
NPU_SHAPE_CODEC(npu_ir_common::AxisSizeMap)
NPU_SHAPE_CODEC(npu_ir_common::AxisTag)
NPU_SHAPE_CODEC(npu_ir_common::FilterLayout)
NPU_SHAPE_CODEC(npu_ir_common::DynamicShape)
NPU_SHAPE_CODEC(npu_ir_common::Projection)
NPU_SHAPE_CODEC(npu_ir_common::TensorShape)
NPU_SHAPE_CODEC(npu_ir_common::AxisTagSize)
NPU_SHAPE_CODEC(npu_ir_common::AxisTagSizeStride)
NPU_SHAPE_CODEC(npu_ir_common::AxisDesc)
NPU_SHAPE_CODEC(npu_ir_common::LabeledShape)
NPU_SHAPE_CODEC(npu_ir_common::LoweredActivationShape)
NPU_SHAPE_CODEC(npu_ir_common::LoweredFilterShape)
NPU_SHAPE_CODEC(npu_ir_common::LoweredBiasShape)
NPU_SHAPE_CODEC(npu_ir_common::LoweredTableShape)
NPU_SHAPE_CODEC(npu_ir_common::UnlabeledShape)
NPU_SHAPE_CODEC(npu_ir_common::ProjectionShape)
NPU_SHAPE_CODEC(npu_ir_common::BufferShape)
NPU_SHAPE_CODEC(npu_ir_common::TaggedShape)
NPU_SHAPE_CODEC(npu_ir_common::StridedShape)
#undef NPU_SHAPE_CODEC

}  // namespace npu_utils::compact
