// First-generation global adder tree: the 32-bit integer contraction across slices with its
// construction check against the promotion and the adder tree's data width.
#pragma once

#include <cstdint>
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

// The combining operation of this stage; the index is the stored variant index.
enum class ContractionMode : std::uint8_t { Add = 0, Max = 1 };
NPU_ENUM_NAMES(ContractionMode, "Add", "Max")

struct GlobalAdderTree {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::ElementType element_type;
  ContractionMode contraction_mode = ContractionMode::Add;
  std::uint64_t num_contraction_axes = 0;  // innermost partitioning axes contracted; at least 1
  std::vector<std::uint64_t> promoted_axes;  // in-slice positions moved into the partitioning, in order

  // The record's rules, first failure reported: "invalid element type {type}", "invalid number of
  // contraction axes {n}", "invalid promoted axes [..]", "contraction size({c}) is not power of
  // two", "mismatch in contraction size({c}) and promotion size({s})", "invalid tail_shape:{shape}".
  void verify(const npu_config::Config& config) const;
  void verify() const;

  // input_shape whose partitioning keeps the uncontracted axes and appends the promoted in-slice
  // axes in list order (unpadded); in-slice axes without them; tail unchanged. npu::Error for
  // contraction axes beyond the partitioning or promoted positions out of range.
  npu_ir_common::BufferShape output_shape() const;
  // The element type of the result: element_type.
  const npu_ir_common::ElementType& output_element_type() const { return element_type; }

  // The reference evaluation (wrapping add or signed max over each group of slices, promoted axes
  // padded with the lowest Int32). npu::Error "unsupported contraction {mode} for element type
  // {type}" unless Int32; errors of our own for records or inputs beyond the limits.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;

  // Debug text "GlobalAdderTree { ... }" with the five fields in order; compact form likewise.
  NPU_FIELDS(GlobalAdderTree, NPU_FIELD(input_shape), NPU_FIELD(element_type), NPU_FIELD(contraction_mode),
             NPU_FIELD(num_contraction_axes), NPU_FIELD(promoted_axes))
};

}  // namespace npu_ir::tu_ops::ostrel

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_OSTREL_GLOBAL_ADDER_TREE(X) \
  X(npu_ir::tu_ops::ostrel::GlobalAdderTree)
NPU_RECORDS_TU_OPS_OSTREL_GLOBAL_ADDER_TREE(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_OSTREL_GLOBAL_ADDER_TREE(NPU_EXTERN_COMPACT)
