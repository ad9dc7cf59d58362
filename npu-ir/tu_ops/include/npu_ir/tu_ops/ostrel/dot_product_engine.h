// First-generation dot-product engine: multiplies the 8-bit operand with the filter MAC row by MAC row
// and contracts chosen axes; record, derived shapes and type, debug text, compact form, evaluation.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::ostrel {

namespace head_contraction {
struct None {
  NPU_FIELDS(None)
};
// Sums over the listed in-slice axes.
struct Add {
  std::vector<std::uint64_t> axes;
  NPU_FIELDS(Add, NPU_FIELD(axes))
};
// Maximum over the innermost in-slice axis.
struct Max {
  NPU_FIELDS(Max)
};
}  // namespace head_contraction

// Variant index 0 None, 1 Add, 2 Max.
using HeadContractionMode = std::variant<head_contraction::None, head_contraction::Add, head_contraction::Max>;

namespace tail_contraction {
struct None {
  NPU_FIELDS(None)
};
struct Add {
  std::uint64_t num_axes = 0;
  NPU_FIELDS(Add, NPU_FIELD(num_axes))
};
// Evaluated as a sum, like Add.
struct Max {
  std::uint64_t num_axes = 0;
  NPU_FIELDS(Max, NPU_FIELD(num_axes))
};
}  // namespace tail_contraction

// Variant index 0 None, 1 Add, 2 Max.
using TailContractionMode = std::variant<tail_contraction::None, tail_contraction::Add, tail_contraction::Max>;

struct DotProductEngine {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::ElementType input_element_type;
  npu_ir_common::ElementType filter_element_type;
  HeadContractionMode head_contraction_mode;
  TailContractionMode tail_contraction_mode;
  std::uint64_t mac_rows = 0;  // MAC rows receiving the same operand; 0 and 1 add no axis

  // In-slice positions contracted at the head (Max: the innermost); npu::Error for Max on an input
  // without in-slice axes.
  std::vector<std::uint64_t> head_contraction_axes() const;
  // input_shape with a "mac_rows" in-slice axis appended when mac_rows > 1.
  npu_ir_common::BufferShape filter_shape() const;
  // Partitioning kept, head axes removed from the filter's in-slice axes, the contracted tail axes
  // dropped, alignment mac_width >> shift rounded up to gat_data_width. npu::Error for positions or
  // counts beyond the axes, a contracted group of 0, a zero gat_data_width, "invalid partitioning
  // shape volume".
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;
  // Int32 with scale 1.0 and zero point 0.
  npu_ir_common::ElementType output_element_type() const;

  // Products of the signed bytes of operand and filter, head-contracted (Add sums, Max maxima), then
  // tail-contracted by sums. Errors: "shape range exceeds the buffer", rejected records, overflow.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_ir_common::Buffer& filter,
                                  const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_ir_common::Buffer& filter) const;

  // DotProductEngine { input_shape, input_element_type, filter_shape (computed), filter_element_type,
  // head_contraction_mode, tail_contraction_mode, mac_rows, output_shape (computed; the error in its place) }.
  void fmt_debug(npu_utils::Formatter& f) const;

  NPU_FIELDS(DotProductEngine, NPU_FIELD(input_shape), NPU_FIELD(input_element_type), NPU_FIELD(filter_element_type),
             NPU_FIELD(head_contraction_mode), NPU_FIELD(tail_contraction_mode), NPU_FIELD(mac_rows))
};

}  // namespace npu_ir::tu_ops::ostrel

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_OSTREL_DOT_PRODUCT_ENGINE(X) \
  X(npu_ir::tu_ops::ostrel::head_contraction::None) \
  X(npu_ir::tu_ops::ostrel::head_contraction::Add) \
  X(npu_ir::tu_ops::ostrel::head_contraction::Max) \
  X(npu_ir::tu_ops::ostrel::tail_contraction::None) \
  X(npu_ir::tu_ops::ostrel::tail_contraction::Add) \
  X(npu_ir::tu_ops::ostrel::tail_contraction::Max) \
  X(npu_ir::tu_ops::ostrel::DotProductEngine)
NPU_RECORDS_TU_OPS_OSTREL_DOT_PRODUCT_ENGINE(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_OSTREL_DOT_PRODUCT_ENGINE(NPU_EXTERN_COMPACT)
