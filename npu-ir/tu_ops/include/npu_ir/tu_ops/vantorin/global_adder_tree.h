// Second-generation global adder tree: combines the partial results that the dot-product engine
// leaves in several slices, promotes in-slice axes into the partitioning and broadcasts the result.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir/tu_ops/vantorin/execution_context.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

// The combining operation; the index is the stored variant index.
enum class GatContractionMode : std::uint8_t { GatAdd = 0, GatMax = 1, GatMin = 2, GatMul = 3, GatAddSat = 4 };
NPU_ENUM_NAMES(GatContractionMode, "GatAdd", "GatMax", "GatMin", "GatMul", "GatAddSat")

namespace gat_promotion_info {
struct None {
  NPU_FIELDS(None)
};
// destinations[i]: the output partitioning position of promoted axis i.
struct PartialBroadcast {
  std::vector<std::uint64_t> destinations;
  NPU_FIELDS(PartialBroadcast, NPU_FIELD(destinations))
};
}  // namespace gat_promotion_info
// Where promoted axes go: variant index 0 None, 1 PartialBroadcast.
using GatPromotionInfo = std::variant<gat_promotion_info::None, gat_promotion_info::PartialBroadcast>;

namespace gat_valid_count {
struct None {
  NPU_FIELDS(None)
};
// The tensor's unpadded shape, which decides which input elements are valid.
struct OriginalShape {
  npu_ir_common::TaggedShape shape;
  NPU_FIELDS(OriginalShape, NPU_FIELD(shape))
};
}  // namespace gat_valid_count
// Element validity: variant index 0 None (all valid), 1 OriginalShape.
using GatValidCount = std::variant<gat_valid_count::None, gat_valid_count::OriginalShape>;

struct GlobalAdderTree {
  NPU_OUT_OF_LINE_COPY_MOVE(GlobalAdderTree)
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::ElementType element_type;
  GatContractionMode contraction_mode = GatContractionMode::GatAdd;
  std::uint64_t num_contraction_axes = 0;  // innermost partitioning axes contracted
  std::vector<std::uint64_t> promoted_axes;  // in-slice positions moved into the partitioning
  GatPromotionInfo promotion_info;
  GatValidCount valid_count;
  ExecutionContext context;
  ExecutionContextId context_id;

  // input_shape with the contracted partitioning axes replaced by the kept ones and the promoted
  // in-slice axes (unpadded), ordered by their output position; tail unchanged. npu::Error for a
  // record beyond its limits (contraction axes beyond the partitioning, promoted positions out of
  // range or repeated, destinations of another length or repeated).
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;
  // The element type of the result: element_type.
  const npu_ir_common::ElementType& output_element_type() const { return element_type; }

  // The reference evaluation over the input bytes (32-bit elements laid out per input_shape).
  // npu::Error "unsupported contraction {mode} for element type {type}" for pairs other than
  // Int32 with GatAdd, GatAddSat, GatMax, GatMin and Float32 with GatAdd, GatMul, GatMax, GatMin;
  // the valid-count generator's errors; errors of our own for inputs beyond the limits.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;

  // Debug text "GlobalAdderTree { ... }" with the nine fields in order; compact form likewise.
  NPU_FIELDS(GlobalAdderTree, NPU_FIELD(input_shape), NPU_FIELD(element_type), NPU_FIELD(contraction_mode),
             NPU_FIELD(num_contraction_axes), NPU_FIELD(promoted_axes), NPU_FIELD(promotion_info),
             NPU_FIELD(valid_count), NPU_FIELD(context), NPU_FIELD(context_id))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_GLOBAL_ADDER_TREE(X) \
  X(npu_ir::tu_ops::vantorin::gat_promotion_info::None) \
  X(npu_ir::tu_ops::vantorin::gat_promotion_info::PartialBroadcast) \
  X(npu_ir::tu_ops::vantorin::gat_valid_count::None) \
  X(npu_ir::tu_ops::vantorin::gat_valid_count::OriginalShape) \
  X(npu_ir::tu_ops::vantorin::GlobalAdderTree)
NPU_RECORDS_TU_OPS_VANTORIN_GLOBAL_ADDER_TREE(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_GLOBAL_ADDER_TREE(NPU_EXTERN_COMPACT)
