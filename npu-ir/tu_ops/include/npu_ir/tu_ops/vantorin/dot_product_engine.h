// Second-generation dot-product engine: multiplies the input stream with the filter stream MAC row by
// MAC row and contracts chosen axes; record, derived shapes and type, debug text, compact form and
// the integer, floating-point and first-generation evaluations.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir_common/axis_tag.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

namespace head_contraction {
struct None {
  NPU_FIELDS(None)
};
// The listed in-slice axes of the input (positions within in_slice_shape, strictly increasing).
struct ContractionByAdd {
  std::vector<std::uint64_t> axes;
  NPU_FIELDS(ContractionByAdd, NPU_FIELD(axes))
};
// The last in-slice axis of the input.
struct ContractionByMax {
  NPU_FIELDS(ContractionByMax)
};
}  // namespace head_contraction

// Which in-slice axes are contracted; variant index 0 None, 1 ContractionByAdd, 2 ContractionByMax.
using HeadContractionMode =
    std::variant<head_contraction::None, head_contraction::ContractionByAdd, head_contraction::ContractionByMax>;

namespace tail_contraction {
struct None {
  NPU_FIELDS(None)
};
// The last num_axes axes of the products are summed.
struct ContractionByAdd {
  std::uint64_t num_axes = 0;
  NPU_FIELDS(ContractionByAdd, NPU_FIELD(num_axes))
};
// The last num_axes axes of the products are reduced by maximum.
struct ContractionByMax {
  std::uint64_t num_axes = 0;
  NPU_FIELDS(ContractionByMax, NPU_FIELD(num_axes))
};
}  // namespace tail_contraction

// How many innermost axes are contracted; variant index 0 None, 1 ContractionByAdd, 2 ContractionByMax.
using TailContractionMode =
    std::variant<tail_contraction::None, tail_contraction::ContractionByAdd, tail_contraction::ContractionByMax>;

// Whether the MAC-row axis stays before the tail axes (RowMajor) or becomes innermost (ColMajor).
enum class AccMajorMode : std::uint8_t { RowMajor = 0, ColMajor = 1 };
NPU_ENUM_NAMES(AccMajorMode, "RowMajor", "ColMajor")

struct DotProductEngine {
  npu_ir_common::BufferShape input_shape;  // the feed buffer's output layout
  npu_ir_common::ElementType input_element_type;
  npu_ir_common::ElementType filter_element_type;
  HeadContractionMode head_contraction_mode;
  TailContractionMode tail_contraction_mode;
  std::uint64_t mac_rows = 0;  // 0 and 1 mean one row and add no axis
  AccMajorMode acc_major_mode = AccMajorMode::RowMajor;

  // num_axes of the tail mode (0 for None).
  std::uint64_t tail_num_axes() const;
  // Head ContractionByMax, or tail ContractionByMax over at least one axis.
  bool is_max_mode() const;
  // In-slice positions contracted at the head; npu::Error for ContractionByMax on an input
  // without in-slice axes.
  std::vector<std::uint64_t> head_contraction_axes() const;
  // input_shape with a "mac_rows" in-slice axis appended when mac_rows > 1.
  npu_ir_common::BufferShape filter_shape() const;
  // The input tail without the contracted axes (plus a nibble axis of 2 for DoubleInt4 without
  // tail contraction); npu::Error when num_axes exceeds the tail.
  std::vector<npu_ir_common::AxisTagSize> output_tail_shape() const;
  // log2 of the largest power of two dividing the contracted group (0 without tail contraction);
  // npu::Error for more axes than the input has or a group of 0.
  std::uint32_t contraction_shift() const;
  // The accumulator's layout (RowMajor: tail aligned to gat_data_width; ColMajor: the "mac_rows"
  // axis as tail). Errors: positions outside the in-slice list, a zero gat_data_width,
  // "invalid partitioning shape volume".
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;
  // Int32 (zero point 0, scale 1.0) for Int8, Int4, DoubleInt4; Float32 for Bfloat16, Float8e4m3,
  // Float8e5m2; npu::Error for any other input type.
  npu_ir_common::ElementType output_element_type() const;

  // The operand's values as signed 32-bit integers minus the type's zero point, one axis per axis of
  // `shape` (plus an innermost nibble axis of 2 for DoubleInt4). Errors: "shape range exceeds the
  // buffer", an unsupported type, a type with several quantization parameters, overflow.
  static npu_utils::NdArray<std::int32_t> widen_operand(const npu_ir_common::Buffer& buffer,
                                                        const npu_ir_common::BufferShape& shape,
                                                        const npu_ir_common::ElementType& element_type);

  // The accumulator for the input stream and the filter stream (both read only), by the integer or
  // floating-point evaluation, or the first-generation one on a first-generation configuration.
  // Errors are npu::Error; no tensor is returned on failure.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_ir_common::Buffer& filter,
                                  const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_ir_common::Buffer& filter) const;

  // DotProductEngine { input_shape, input_element_type, filter_shape (computed), filter_element_type,
  // head_contraction_mode, tail_contraction_mode, mac_rows, acc_major_mode, output_shape (computed;
  // the error in its place) }.
  void fmt_debug(npu_utils::Formatter& f) const;

  // Compact form: the fields in order (modes as u32 index then data).
  NPU_FIELDS(DotProductEngine, NPU_FIELD(input_shape), NPU_FIELD(input_element_type), NPU_FIELD(filter_element_type),
             NPU_FIELD(head_contraction_mode), NPU_FIELD(tail_contraction_mode), NPU_FIELD(mac_rows),
             NPU_FIELD(acc_major_mode))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_DOT_PRODUCT_ENGINE(X) \
  X(npu_ir::tu_ops::vantorin::head_contraction::None) \
  X(npu_ir::tu_ops::vantorin::head_contraction::ContractionByAdd) \
  X(npu_ir::tu_ops::vantorin::head_contraction::ContractionByMax) \
  X(npu_ir::tu_ops::vantorin::tail_contraction::None) \
  X(npu_ir::tu_ops::vantorin::tail_contraction::ContractionByAdd) \
  X(npu_ir::tu_ops::vantorin::tail_contraction::ContractionByMax) \
  X(npu_ir::tu_ops::vantorin::DotProductEngine)
NPU_RECORDS_TU_OPS_VANTORIN_DOT_PRODUCT_ENGINE(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_DOT_PRODUCT_ENGINE(NPU_EXTERN_COMPACT)
