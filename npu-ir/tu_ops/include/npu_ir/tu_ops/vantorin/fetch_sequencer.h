// Second-generation fetch sequencer record: fetch mode, padding and conversion choices, output
// shape and type, debug text, compact form and mirror conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <span>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir/tu_ops/option_buffer.h"
#include "npu_ir/tu_ops/proxy_fwd.h"
#include "npu_ir/tu_ops/sequencer.h"
#include "npu_ir_common/axis_tag.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

// The unit variant `None` of the padding and conversion choices.
struct None {
  NPU_FIELDS(None)
};

// How the source is walked. Variant index 0 TensorLoop, 1 IndirectLoop, 2 TableLookUp.
struct TensorLoop {
  NPU_FIELDS(TensorLoop)
};
// Offsets along the projection axis tagged indirect_axis come from indirect_indices.
struct IndirectLoop {
  npu_ir_common::AxisTag indirect_axis;
  std::vector<std::uint16_t> indirect_indices;
  NPU_FIELDS(IndirectLoop, NPU_FIELD(indirect_axis), NPU_FIELD(indirect_indices))
};
// The fetched data index `table`, whose entries are value_type elements.
struct TableLookUp {
  std::vector<std::uint8_t> table;
  npu_ir_common::ElementType value_type;
  std::uint64_t table_dup_count = 0;
  NPU_FIELDS(TableLookUp, NPU_FIELD(table), NPU_FIELD(value_type), NPU_FIELD(table_dup_count))
};
using FetchMode = std::variant<TensorLoop, IndirectLoop, TableLookUp>;

// Values padded at the start of a row.
struct Padding {
  std::uint64_t count = 0;
  NPU_FIELDS(Padding, NPU_FIELD(count))
};
using LeftPadding = std::variant<None, Padding>;

// The valid count of the last row, and optionally an adjustment of the row before it.
struct FixedValidCount {
  std::vector<std::uint64_t> valid_counts;
  NPU_FIELDS(FixedValidCount, NPU_FIELD(valid_counts))
};
// One valid count per position along the axis tagged valid_count_axis.
struct ValidCountPerAxis {
  std::vector<std::uint64_t> valid_counts;
  npu_ir_common::AxisTag valid_count_axis;
  NPU_FIELDS(ValidCountPerAxis, NPU_FIELD(valid_counts), NPU_FIELD(valid_count_axis))
};
using RightPadding = std::variant<None, FixedValidCount, ValidCountPerAxis>;

struct LastAxisPad {
  std::uint32_t pad_value = 0;  // raw bit pattern
  npu_ir_common::AxisTag last_axis;
  LeftPadding left_padding;
  RightPadding right_padding;
  NPU_FIELDS(LastAxisPad, NPU_FIELD(pad_value), NPU_FIELD(last_axis), NPU_FIELD(left_padding),
             NPU_FIELD(right_padding))
};
using FetchPadding = std::variant<None, LastAxisPad>;

struct DequantizePerTensor {
  npu_ir_common::ElementType element_type;
  NPU_FIELDS(DequantizePerTensor, NPU_FIELD(element_type))
};
struct DequantizePerAxis {
  npu_ir_common::ElementType element_type;
  npu_ir_common::AxisTag axis;
  NPU_FIELDS(DequantizePerAxis, NPU_FIELD(element_type), NPU_FIELD(axis))
};
using FetchConversion = std::variant<None, DequantizePerTensor, DequantizePerAxis>;

inline constexpr std::string_view kFetchModePath = "crate :: proxy :: tu_ops :: vantorin :: FetchMode";
inline constexpr std::string_view kFetchConversionPath = "crate :: proxy :: tu_ops :: vantorin :: FetchConversion";
inline constexpr std::string_view kFetchPaddingPath = "crate :: proxy :: tu_ops :: vantorin :: FetchPadding";
inline constexpr std::string_view kLeftPaddingPath = "crate :: proxy :: tu_ops :: vantorin :: LeftPadding";
inline constexpr std::string_view kRightPaddingPath = "crate :: proxy :: tu_ops :: vantorin :: RightPadding";

// The holder's optional choice messages: absent or member 1 give the first variant; a message
// without a member fails with ProxyError EmptyObject naming the type path. Failures inside a
// member are wrapped by field name, then once more by the type path (not for LeftPadding, whose
// member cannot fail).
FetchMode fetch_mode_from_proxy(const std::optional<proxy::FetchMode>& msg);
FetchConversion fetch_conversion_from_proxy(const std::optional<proxy::FetchConversion>& msg);
FetchPadding fetch_padding_from_proxy(const std::optional<proxy::FetchPadding>& msg);
LeftPadding left_padding_from_proxy(const std::optional<proxy::LeftPadding>& msg);
RightPadding right_padding_from_proxy(const std::optional<proxy::RightPadding>& msg);

struct FetchSequencer {
  Sequencer sequencer;
  OptionBuffer buffer;  // carried for the hardware; not read by the evaluation
  FetchMode fetch_mode;
  FetchPadding padding;
  FetchConversion conversion;
  // Not stored: a record the reference evaluation must refuse. Conversions set it false.
  bool unverified = false;

  // value_type of a table lookup, else the sequencer's element type.
  const npu_ir_common::ElementType& looked_up_type() const;
  // The conversion's target type, else the looked-up type.
  const npu_ir_common::ElementType& output_element_type() const;
  // The sequencer's target shape rescaled to the output type and realigned to whole SRAM words.
  // Errors: the target shape's, strict rescaling's and "slice volume of output shape should be
  // multiple of word size".
  npu_ir_common::BufferShape output_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape output_shape() const;

  // The conversion kind from the looked-up type to `to`: 0 for the same kind, else 1 DoubleInt4,
  // 2 Int8, 3 Int16 to Int32; 4 Float8e4m3, 5 Float8e5m2, 6 Bfloat16, 7 Float16 to Float32;
  // 8 Float32 to Bfloat16. Errors: "fetch conversion not supported in ostrel", "unsupported fetch
  // type conversion".
  std::uint32_t conversion_kind(const npu_ir_common::ElementType& to, const npu_config::Config& config) const;
  // (zero points of the looked-up type, stride in elements between zero-point changes) of the
  // dequantizing conversions; "invalid quantization axis {tag}" when DequantizePerAxis names no
  // projection axis; an error for the None conversion.
  std::pair<std::vector<std::int32_t>, std::uint64_t> conversion_parameters(const npu_config::Config& config) const;
  // Value v at fetch counter j without its zero point: blocks of `block` values alternate between
  // zero_points[0] and zero_points[1]. npu::Error for a zero block, a missing zero point or an
  // overflowing difference.
  static std::int32_t remove_zero_point(std::int32_t v, std::uint64_t j, std::uint64_t block,
                                        std::span<const std::int32_t> zero_points);

  // The stage's output for the input bytes: gather through the projection (indirectly or as table
  // indices), pad the rows of the last axis nibble by nibble, look table entries up and convert
  // the element type. Errors are npu::Error with the system's texts ("FetchSequencer is not
  // verifed", "invalid last axis {tag}", "invalid valid count axis {tag}", "should be
  // FetchConversion::None", ...) or, for inputs a malformed command can carry, texts of our own;
  // nothing outside the buffers is touched.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;

  // FetchSequencer { fetch_mode, output_shape (computed; the error in its place),
  // output_element_type, sequencer, conversion }; buffer and padding are not printed.
  void fmt_debug(npu_utils::Formatter& f) const;

  // The fields in order, failures wrapped as "sequencer", "buffer", "fetch_mode", "padding" or
  // "conversion"; unverified is false.
  static FetchSequencer try_from_proxy(proxy::FetchSequencer msg);

  // Compact form: the five stored fields in order.
  // Defined in vantorin_fetch_sequencer.cc: the copy, move and destroy code is large, emitted once there rather
  // than in every unit that passes the record around (build cost).
  FetchSequencer() = default;
  FetchSequencer(const FetchSequencer&);
  FetchSequencer(FetchSequencer&&) noexcept;
  FetchSequencer& operator=(const FetchSequencer&);
  FetchSequencer& operator=(FetchSequencer&&) noexcept;
  ~FetchSequencer();

  NPU_FIELDS(FetchSequencer, NPU_FIELD(sequencer), NPU_FIELD(buffer), NPU_FIELD(fetch_mode), NPU_FIELD(padding),
             NPU_FIELD(conversion))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_FETCH_SEQUENCER(X) \
  X(npu_ir::tu_ops::vantorin::None) \
  X(npu_ir::tu_ops::vantorin::TensorLoop) \
  X(npu_ir::tu_ops::vantorin::IndirectLoop) \
  X(npu_ir::tu_ops::vantorin::TableLookUp) \
  X(npu_ir::tu_ops::vantorin::Padding) \
  X(npu_ir::tu_ops::vantorin::FixedValidCount) \
  X(npu_ir::tu_ops::vantorin::ValidCountPerAxis) \
  X(npu_ir::tu_ops::vantorin::LastAxisPad) \
  X(npu_ir::tu_ops::vantorin::DequantizePerTensor) \
  X(npu_ir::tu_ops::vantorin::DequantizePerAxis) \
  X(npu_ir::tu_ops::vantorin::FetchSequencer)
NPU_RECORDS_TU_OPS_VANTORIN_FETCH_SEQUENCER(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_FETCH_SEQUENCER(NPU_EXTERN_COMPACT)
