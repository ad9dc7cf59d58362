// Second-generation vector engine: the element-wise arithmetic stage with its operations, optional
// register-file operand, quantization parameters and clip, output shape and reference evaluation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// The operation; values 1 to 4 are the pair operations over interleaved left and right chunks.
enum class VectorEngineOp : std::uint8_t {
  Identity = 0,
  ContractionByAdd = 1,
  ContractionBySub = 2,
  ContractionByMul = 3,
  ContractionByDiv = 4,
  TuRequantize = 5,
  BiasAdd = 6,
  TuAdd = 7,
  CacheTest = 8,
};
NPU_ENUM_NAMES(VectorEngineOp, "Identity", "ContractionByAdd", "ContractionBySub", "ContractionByMul",
               "ContractionByDiv", "TuRequantize", "BiasAdd", "TuAdd", "CacheTest")

// True for the pair operations ContractionByAdd .. ContractionByDiv.
constexpr bool is_binary_op(VectorEngineOp op) {
  return op >= VectorEngineOp::ContractionByAdd && op <= VectorEngineOp::ContractionByDiv;
}

// The vector-engine ALUs an operand or command can name.
enum class VantorinIndexerAlu : std::uint8_t {
  Ostrel, LogicAnd, LogicOr, LogicXor, LogicLshift, LogicRshift, FxpAdd, FxpLshift, FxpMul, FxpRshift,
  FpFma, FpFpu, FpExp, FpMul0, FpMul1, FpDiv, ClipAdd, ClipMin, ClipMax,
};
NPU_ENUM_NAMES(VantorinIndexerAlu, "Ostrel", "LogicAnd", "LogicOr", "LogicXor", "LogicLshift", "LogicRshift",
               "FxpAdd", "FxpLshift", "FxpMul", "FxpRshift", "FpFma", "FpFpu", "FpExp", "FpMul0", "FpMul1", "FpDiv",
               "ClipAdd", "ClipMin", "ClipMax")

namespace option_register_file {
struct None {
  NPU_FIELDS(None)
};
// Layout and type of the register-file operand.
struct Some {
  npu_ir_common::BufferShape register_shape;
  npu_ir_common::ElementType register_element_type;
  NPU_FIELDS(Some, NPU_FIELD(register_shape), NPU_FIELD(register_element_type))
};
}  // namespace option_register_file
using OptionRegisterFile = std::variant<option_register_file::None, option_register_file::Some>;

namespace option_clip {
struct None {
  NPU_FIELDS(None)
};
// Bounds of quantized integer results; clip_min above clip_max is refused by the evaluation.
struct Some {
  std::int8_t clip_min = 0;
  std::int8_t clip_max = 0;
  NPU_FIELDS(Some, NPU_FIELD(clip_min), NPU_FIELD(clip_max))
};
}  // namespace option_clip
using OptionClip = std::variant<option_clip::None, option_clip::Some>;

namespace option_filter_element_type {
struct None {
  NPU_FIELDS(None)
};
struct Some {
  std::vector<npu_ir_common::ElementType> element_type;
  NPU_FIELDS(Some, NPU_FIELD(element_type))
};
}  // namespace option_filter_element_type
using OptionFilterElementType =
    std::variant<option_filter_element_type::None, option_filter_element_type::Some>;

namespace option_quantization_parameters {
struct None {
  NPU_FIELDS(None)
};
// The quantized types of the stream (two parameters for the pair operations) and of the result.
struct Some {
  npu_ir_common::ElementType input_element_type;
  OptionFilterElementType filter_element_type;  // carried, not read by the evaluation
  npu_ir_common::ElementType output_element_type;
  NPU_FIELDS(Some, NPU_FIELD(input_element_type), NPU_FIELD(filter_element_type), NPU_FIELD(output_element_type))
};
}  // namespace option_quantization_parameters
using OptionQuantizationParameters =
    std::variant<option_quantization_parameters::None, option_quantization_parameters::Some>;

namespace option_vantorin_alu {
struct None {
  NPU_FIELDS(None)
};
struct Some {
  VantorinIndexerAlu vantorin_alu = VantorinIndexerAlu::Ostrel;
  NPU_FIELDS(Some, NPU_FIELD(vantorin_alu))
};
}  // namespace option_vantorin_alu
using OptionVantorinAlu = std::variant<option_vantorin_alu::None, option_vantorin_alu::Some>;

struct VectorEngine {
  NPU_OUT_OF_LINE_COPY_MOVE(VectorEngine)
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::ElementType element_type;
  OptionRegisterFile register_file;
  VectorEngineOp operation = VectorEngineOp::Identity;
  OptionClip clip;
  OptionQuantizationParameters quantization_parameters;
  OptionVantorinAlu vantorin_alu;  // carried, not read by the evaluation
  std::uint64_t group_size = 0;    // memory-access widths per operand chunk of the pair operations
  ExecutionContext context;
  ExecutionContextId context_id;

  bool is_binary_op() const { return vantorin::is_binary_op(operation); }
  // The quantization parameters, or null.
  const option_quantization_parameters::Some* quantization() const {
    return std::get_if<option_quantization_parameters::Some>(&quantization_parameters);
  }
  // The clip bounds, or null.
  const option_clip::Some* clip_bounds() const { return std::get_if<option_clip::Some>(&clip); }

  // input_shape, without its innermost in-slice axis for the pair operations. npu::Error for a
  // pair operation over an empty in-slice shape.
  npu_ir_common::BufferShape output_shape() const;
  // The element type of the result: element_type (the produced tensor carries it unchanged).
  const npu_ir_common::ElementType& output_element_type() const { return element_type; }

  // The quantized sum of one lane: with W = ve_max_access_width and k = j mod W, reads the left
  // shift L (1..32), second-operand multiplier and shift, output multiplier and shift at
  // params[k + iW], i = 0..4, and returns MBQM(a·2^(L−1) + MBQM(b·2^L, M2, S2), Mo, So) +
  // output_offset. npu::Error for words beyond the slice, out-of-range shifts or any overflow.
  std::int32_t lane_add(std::uint64_t j, std::int32_t a, std::int32_t b, std::span<const std::uint32_t> params,
                        std::int32_t output_offset, const npu_config::Config& config) const;
  std::int32_t lane_add(std::uint64_t j, std::int32_t a, std::int32_t b, std::span<const std::uint32_t> params,
                        std::int32_t output_offset) const;

  // The reference evaluation of `operation` over the input stream and the register-file buffers.
  // Identity shares the input buffer. npu::Error with the system's texts ("quantization
  // parameters are not specified for quantized value calculation", "`lhs_scale({})` should be
  // greater than or equal to `rhs_scale({})`.", "shape range exceeds the buffer", assertion
  // texts) or texts of our own for operands a malformed command can carry.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input,
                                  const std::optional<std::vector<npu_ir_common::Buffer>>& register_buffer,
                                  const npu_config::Config& config) const;
  // The same with the operand-order flag of the quantized multiply and divide: when it is set
  // and the second operand's scale is strictly the larger (a NaN compares false), the two values
  // of every pair are exchanged before the operation (the records stay as the types give them).
  // The stage's own evaluation, above, leaves the flag unset.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input,
                                  const std::optional<std::vector<npu_ir_common::Buffer>>& register_buffer,
                                  const npu_config::Config& config, bool order_by_scale) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input,
                                  const std::optional<std::vector<npu_ir_common::Buffer>>& register_buffer) const;

  // VectorEngine { input_shape, output_shape (computed; the error in its place), element_type,
  // register_file, operation, clip, quantization_parameters, vantorin_alu, group_size, context,
  // context_id }.
  void fmt_debug(npu_utils::Formatter& f) const;

  // Compact form: the ten fields in declaration order.
  NPU_FIELDS(VectorEngine, NPU_FIELD(input_shape), NPU_FIELD(element_type), NPU_FIELD(register_file),
             NPU_FIELD(operation), NPU_FIELD(clip), NPU_FIELD(quantization_parameters), NPU_FIELD(vantorin_alu),
             NPU_FIELD(group_size), NPU_FIELD(context), NPU_FIELD(context_id))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_VECTOR_ENGINE(X) \
  X(npu_ir::tu_ops::vantorin::option_register_file::None) \
  X(npu_ir::tu_ops::vantorin::option_register_file::Some) \
  X(npu_ir::tu_ops::vantorin::option_clip::None) \
  X(npu_ir::tu_ops::vantorin::option_clip::Some) \
  X(npu_ir::tu_ops::vantorin::option_filter_element_type::None) \
  X(npu_ir::tu_ops::vantorin::option_filter_element_type::Some) \
  X(npu_ir::tu_ops::vantorin::option_quantization_parameters::None) \
  X(npu_ir::tu_ops::vantorin::option_quantization_parameters::Some) \
  X(npu_ir::tu_ops::vantorin::option_vantorin_alu::None) \
  X(npu_ir::tu_ops::vantorin::option_vantorin_alu::Some) \
  X(npu_ir::tu_ops::vantorin::VectorEngine)
NPU_RECORDS_TU_OPS_VANTORIN_VECTOR_ENGINE(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_VECTOR_ENGINE(NPU_EXTERN_COMPACT)
