// Protobuf mirror messages of the tensor-unit stage records: package npu_ir.tu_ops (OptionBuffer,
// Sequencer) and the second generation's fetch and register-file load messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "npu_ir/tu_ops/vantorin/option_proxy.h"
#include "npu_utils/proto.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::proxy {

using Bytes = npu_utils::proto::Bytes;
using Unit = npu_utils::proto::UnitMessage;

// A message of its own rather than a bare bytes member, so that Some with an empty buffer stays
// distinct from None: the variant still holds SomeInner even when buffer has no bytes.
struct SomeInner {
  Bytes buffer;
  NPU_FIELDS(SomeInner, NPU_FIELD(buffer, 1))
};
// oneof inner: 1 None, 2 Some.
struct OptionBuffer {
  // Two levels of absence: a disengaged optional means no member was set at all, while an engaged
  // one holding Unit is an explicit None. Code that reads it must handle both before touching
  // SomeInner.
  std::optional<std::variant<Unit, SomeInner>> inner;
  // A oneof has no number of its own on the wire. The 1 given here belongs to the first
  // alternative and the others count up from it, so SomeInner at variant index 1 is member 2.
  // Reordering or inserting alternatives therefore changes the wire format.
  NPU_FIELDS(OptionBuffer, NPU_FIELD(inner, 1))
};

// Common types travel as their encoded messages.
struct Sequencer {
  // Protobuf writes an embedded message and a bytes field the same way, length-delimited, so
  // holding the encoded form keeps the wire format unchanged. The contents are opaque at this
  // level; a malformed shape, type or projection is reported by the record's try_from_proxy under
  // the field's name.
  Bytes source_shape;
  Bytes element_type;
  Bytes projection;
  // Zero is also what a message without this field yields. The record refuses it once there are
  // projection axes to split.
  std::uint64_t target_tail_shape_alignment = 0;
  // When false, the alignment rule decides the split into in-slice and tail axes on every
  // configuration; when true, it still does on first-generation ones.
  bool use_generic_tail_shape_alignment = false;
  // The second argument is the protobuf field number. Members can be renamed freely, but changing
  // or reusing a number breaks messages that are already encoded.
  NPU_FIELDS(Sequencer, NPU_FIELD(source_shape, 1), NPU_FIELD(element_type, 2), NPU_FIELD(projection, 3),
             NPU_FIELD(target_tail_shape_alignment, 4), NPU_FIELD(use_generic_tail_shape_alignment, 5))
};

}  // namespace npu_ir::tu_ops::proxy

namespace npu_ir::tu_ops::vantorin::proxy {

using Bytes = npu_utils::proto::Bytes;
using Unit = npu_utils::proto::UnitMessage;

struct IndirectLoopInner {
  Bytes indirect_axis;
  std::vector<std::uint32_t> indirect_indices;
  NPU_FIELDS(IndirectLoopInner, NPU_FIELD(indirect_axis, 1), NPU_FIELD(indirect_indices, 2))
};
// Table entries travel as 32-bit values and value_type as opaque bytes, so the message itself
// cannot tell whether the entries fit the type.
struct TableLookUpInner {
  std::vector<std::uint32_t> table;
  Bytes value_type;
  std::uint64_t table_dup_count = 0;
  NPU_FIELDS(TableLookUpInner, NPU_FIELD(table, 1), NPU_FIELD(value_type, 2), NPU_FIELD(table_dup_count, 3))
};
// oneof inner: 1 TensorLoop, 2 IndirectLoop, 3 TableLookUp.
struct FetchMode {
  // Static and left out of NPU_FIELDS, so it is never encoded. The spaces around the double colons
  // are part of the text, and whatever prints or compares it depends on them.
  static constexpr std::string_view path = "crate :: proxy :: tu_ops :: vantorin :: FetchMode";
  // The alternative's index plus one is its member number: Unit at 0 is TensorLoop,
  // IndirectLoopInner at 1 is member 2, TableLookUpInner at 2 is member 3.
  std::optional<std::variant<Unit, IndirectLoopInner, TableLookUpInner>> inner;
  NPU_FIELDS(FetchMode, NPU_FIELD(inner, 1))
};

struct PaddingInner {
  // Padding with a count of zero is still a different message from None, because the variant index
  // differs.
  std::uint64_t pad_count = 0;
  NPU_FIELDS(PaddingInner, NPU_FIELD(pad_count, 1))
};
// oneof inner: 1 None, 2 Padding.
struct LeftPadding {
  static constexpr std::string_view path = "crate :: proxy :: tu_ops :: vantorin :: LeftPadding";
  std::optional<std::variant<Unit, PaddingInner>> inner;
  NPU_FIELDS(LeftPadding, NPU_FIELD(inner, 1))
};
struct FixedValidCountInner {
  // A repeated field has no presence in protobuf, so an empty list and a missing one look the same
  // after decoding.
  std::vector<std::uint64_t> valid_counts;
  NPU_FIELDS(FixedValidCountInner, NPU_FIELD(valid_counts, 1))
};
struct ValidCountPerAxisInner {
  // The counts belong to the axis encoded below. Nothing here ties the list's length to that
  // axis's size.
  std::vector<std::uint64_t> valid_counts;
  Bytes valid_count_axis;
  NPU_FIELDS(ValidCountPerAxisInner, NPU_FIELD(valid_counts, 1), NPU_FIELD(valid_count_axis, 2))
};
// oneof inner: 1 None, 2 FixedValidCount, 3 ValidCountPerAxis.
struct RightPadding {
  static constexpr std::string_view path = "crate :: proxy :: tu_ops :: vantorin :: RightPadding";
  std::optional<std::variant<Unit, FixedValidCountInner, ValidCountPerAxisInner>> inner;
  NPU_FIELDS(RightPadding, NPU_FIELD(inner, 1))
};
struct LastAxisPadInner {
  // Second generation only: the first generation's LastAxisPad has no pad value and zeroes the
  // padded bytes.
  std::uint32_t pad_value = 0;
  Bytes last_axis;
  // Each padding side has four distinguishable states: field absent, message present with no
  // member set, explicit None, and a real padding.
  std::optional<LeftPadding> left_padding;
  std::optional<RightPadding> right_padding;
  NPU_FIELDS(LastAxisPadInner, NPU_FIELD(pad_value, 1), NPU_FIELD(last_axis, 2), NPU_FIELD(left_padding, 3),
             NPU_FIELD(right_padding, 4))
};
// oneof inner: 1 None, 2 LastAxisPad.
struct FetchPadding {
  static constexpr std::string_view path = "crate :: proxy :: tu_ops :: vantorin :: FetchPadding";
  std::optional<std::variant<Unit, LastAxisPadInner>> inner;
  NPU_FIELDS(FetchPadding, NPU_FIELD(inner, 1))
};

struct DequantizePerTensorInner {
  Bytes element_type;
  NPU_FIELDS(DequantizePerTensorInner, NPU_FIELD(element_type, 1))
};
struct DequantizePerAxisInner {
  Bytes element_type;
  Bytes axis;
  NPU_FIELDS(DequantizePerAxisInner, NPU_FIELD(element_type, 1), NPU_FIELD(axis, 2))
};
// oneof inner: 1 None, 2 DequantizePerTensor, 3 DequantizePerAxis.
struct FetchConversion {
  static constexpr std::string_view path = "crate :: proxy :: tu_ops :: vantorin :: FetchConversion";
  // Both dequantize members carry an element_type, so the variant index, not the payload, tells
  // them apart.
  std::optional<std::variant<Unit, DequantizePerTensorInner, DequantizePerAxisInner>> inner;
  NPU_FIELDS(FetchConversion, NPU_FIELD(inner, 1))
};

struct FetchSequencer {
  // The qualification is needed: inside this namespace a plain proxy:: finds vantorin::proxy,
  // which has no Sequencer. An absent message converts to the empty Sequencer record.
  std::optional<tu_ops::proxy::Sequencer> sequencer;
  std::optional<tu_ops::proxy::OptionBuffer> buffer;
  std::optional<FetchMode> fetch_mode;
  std::optional<FetchPadding> padding;
  std::optional<FetchConversion> conversion;
  NPU_OUT_OF_LINE_COPY_MOVE(FetchSequencer)
  NPU_FIELDS(FetchSequencer, NPU_FIELD(sequencer, 1), NPU_FIELD(buffer, 2), NPU_FIELD(fetch_mode, 3),
             NPU_FIELD(padding, 4), NPU_FIELD(conversion, 5))
};

// The member messages of BroadcastKind; each field a varint axis count.
struct InnerBroadcastInner {
  std::uint64_t num_inner_axes = 0;
  NPU_FIELDS(InnerBroadcastInner, NPU_FIELD(num_inner_axes, 1))
};
struct OuterBroadcastInner {
  std::uint64_t num_outer_axes = 0;
  NPU_FIELDS(OuterBroadcastInner, NPU_FIELD(num_outer_axes, 1))
};
// Same fields and numbers as Dim1BroadcastInner and CustomDim1BroadcastInner, so their encoded
// payloads are identical for equal counts. Only the member number in BroadcastKind (4, 6 or 9)
// says which one was sent, and the types stay separate to keep the alternatives distinct.
struct TransposeInner {
  std::uint64_t num_dim0_axes = 0, num_dim1_axes = 0;
  NPU_FIELDS(TransposeInner, NPU_FIELD(num_dim0_axes, 1), NPU_FIELD(num_dim1_axes, 2))
};
struct Dim0BroadcastInner {
  std::uint64_t num_dim0_axes = 0, num_dim1_axes = 0, num_dim0_chunk_axes = 0;
  NPU_FIELDS(Dim0BroadcastInner, NPU_FIELD(num_dim0_axes, 1), NPU_FIELD(num_dim1_axes, 2),
             NPU_FIELD(num_dim0_chunk_axes, 3))
};
struct Dim1BroadcastInner {
  std::uint64_t num_dim0_axes = 0, num_dim1_axes = 0;
  NPU_FIELDS(Dim1BroadcastInner, NPU_FIELD(num_dim0_axes, 1), NPU_FIELD(num_dim1_axes, 2))
};
// Shares its layout with Dim0BroadcastInner; the two are members 7 and 5 of BroadcastKind.
struct InterTransposeInner {
  std::uint64_t num_dim0_axes = 0, num_dim1_axes = 0, num_dim0_chunk_axes = 0;
  NPU_FIELDS(InterTransposeInner, NPU_FIELD(num_dim0_axes, 1), NPU_FIELD(num_dim1_axes, 2),
             NPU_FIELD(num_dim0_chunk_axes, 3))
};
struct TransposedDim1BroadcastInner {
  std::uint64_t num_inner_axes = 0;
  NPU_FIELDS(TransposedDim1BroadcastInner, NPU_FIELD(num_inner_axes, 1))
};
struct CustomDim1BroadcastInner {
  std::uint64_t num_dim0_axes = 0, num_dim1_axes = 0;
  NPU_FIELDS(CustomDim1BroadcastInner, NPU_FIELD(num_dim0_axes, 1), NPU_FIELD(num_dim1_axes, 2))
};
// oneof inner: members 1..9 in variant order (1 Direct).
using BroadcastKind =
    BroadcastKindMessage<"crate :: proxy :: tu_ops :: vantorin :: BroadcastKind", InnerBroadcastInner,
                         OuterBroadcastInner, TransposeInner, Dim0BroadcastInner, Dim1BroadcastInner,
                         InterTransposeInner, TransposedDim1BroadcastInner, CustomDim1BroadcastInner>;

struct FetchNetwork {
  Bytes input_shape;
  Bytes element_type;
  std::uint64_t words_per_packet = 0;
  // Absent is not the same as Direct, which is an explicit member 1.
  std::optional<BroadcastKind> broadcast_kind;
  std::uint64_t flit_size = 0;
  bool feed_to_dpe = false;
  NPU_FIELDS(FetchNetwork, NPU_FIELD(input_shape, 1), NPU_FIELD(element_type, 2), NPU_FIELD(words_per_packet, 3),
             NPU_FIELD(broadcast_kind, 4), NPU_FIELD(flit_size, 5), NPU_FIELD(feed_to_dpe, 6))
};

// register_file_type is the enum number (0 tensor, 1 vector register file).
struct WriteToRegisterFile {
  // A plain integer can hold numbers other than 0 and 1, so conversion to the two-valued type has
  // to check the range.
  std::int32_t register_file_type = 0;
  Bytes source_shape;
  Bytes element_type;
  // The first-generation load rules require data_offset + rf_size to stay within the slice size:
  // offset 64 with size 128 needs a slice of at least 192. The message does not enforce it.
  std::uint64_t data_offset = 0;
  std::uint64_t rf_offset = 0;
  std::uint64_t rf_size = 0;
  std::uint64_t write_flits_per_period = 0;
  // Read together with write_flits_per_period: with 4 flits per period and 3 valid, the
  // first-generation load drops one flit in every four.
  std::uint64_t write_valid_flits_per_period = 0;
  std::uint64_t flit_size = 0;
  NPU_FIELDS(WriteToRegisterFile, NPU_FIELD(register_file_type, 1), NPU_FIELD(source_shape, 2),
             NPU_FIELD(element_type, 3), NPU_FIELD(data_offset, 4), NPU_FIELD(rf_offset, 5), NPU_FIELD(rf_size, 6),
             NPU_FIELD(write_flits_per_period, 7), NPU_FIELD(write_valid_flits_per_period, 8),
             NPU_FIELD(flit_size, 9))
};

// The fetch sequencer that addresses the load travels here beside the record's own fields.
struct LoadRegisterFile {
  std::optional<FetchSequencer> fetch_sequencer;
  std::optional<FetchNetwork> fetch_network;
  std::optional<WriteToRegisterFile> write_to_rf;
  // Separate from the buffer inside fetch_sequencer, so one load message can carry two.
  std::optional<tu_ops::proxy::OptionBuffer> buffer;
  NPU_OUT_OF_LINE_COPY_MOVE(LoadRegisterFile)
  NPU_FIELDS(LoadRegisterFile, NPU_FIELD(fetch_sequencer, 1), NPU_FIELD(fetch_network, 2),
             NPU_FIELD(write_to_rf, 3), NPU_FIELD(buffer, 4))
};

// Uses the same numbers, 1 and 2, for these parts as LoadRegisterFile does.
struct FetchUnit {
  std::optional<FetchSequencer> fetch_sequencer;
  std::optional<FetchNetwork> fetch_network;
  NPU_FIELDS(FetchUnit, NPU_FIELD(fetch_sequencer, 1), NPU_FIELD(fetch_network, 2))
};

}  // namespace npu_ir::tu_ops::vantorin::proxy

// Equality of these records is instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_PROXY(X) \
  X(npu_ir::tu_ops::proxy::SomeInner) \
  X(npu_ir::tu_ops::proxy::Sequencer) \
  X(npu_ir::tu_ops::vantorin::proxy::IndirectLoopInner) \
  X(npu_ir::tu_ops::vantorin::proxy::TableLookUpInner) \
  X(npu_ir::tu_ops::vantorin::proxy::FetchMode) \
  X(npu_ir::tu_ops::vantorin::proxy::PaddingInner) \
  X(npu_ir::tu_ops::vantorin::proxy::LeftPadding) \
  X(npu_ir::tu_ops::vantorin::proxy::FixedValidCountInner) \
  X(npu_ir::tu_ops::vantorin::proxy::ValidCountPerAxisInner) \
  X(npu_ir::tu_ops::vantorin::proxy::RightPadding) \
  X(npu_ir::tu_ops::vantorin::proxy::LastAxisPadInner) \
  X(npu_ir::tu_ops::vantorin::proxy::FetchPadding) \
  X(npu_ir::tu_ops::vantorin::proxy::DequantizePerTensorInner) \
  X(npu_ir::tu_ops::vantorin::proxy::DequantizePerAxisInner) \
  X(npu_ir::tu_ops::vantorin::proxy::FetchConversion) \
  X(npu_ir::tu_ops::vantorin::proxy::FetchSequencer) \
  X(npu_ir::tu_ops::vantorin::proxy::InnerBroadcastInner) \
  X(npu_ir::tu_ops::vantorin::proxy::OuterBroadcastInner) \
  X(npu_ir::tu_ops::vantorin::proxy::TransposeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::Dim0BroadcastInner) \
  X(npu_ir::tu_ops::vantorin::proxy::Dim1BroadcastInner) \
  X(npu_ir::tu_ops::vantorin::proxy::InterTransposeInner) \
  X(npu_ir::tu_ops::vantorin::proxy::TransposedDim1BroadcastInner) \
  X(npu_ir::tu_ops::vantorin::proxy::CustomDim1BroadcastInner) \
  X(npu_ir::tu_ops::vantorin::proxy::FetchNetwork) \
  X(npu_ir::tu_ops::vantorin::proxy::WriteToRegisterFile) \
  X(npu_ir::tu_ops::vantorin::proxy::LoadRegisterFile) \
  X(npu_ir::tu_ops::vantorin::proxy::FetchUnit)
// The messages of this header, each message's codec instantiated once in proxy_codec.cc and
// only called elsewhere (build cost). A new message joins this list
// or, with equality, the list above.
#define NPU_TU_OPS_PROXY_MESSAGES(X) NPU_RECORDS_TU_OPS_PROXY(X) \
  X(npu_ir::tu_ops::proxy::OptionBuffer) \
  X(npu_ir::tu_ops::vantorin::proxy::BroadcastKind)
// Expanded outside the namespaces, which is why the lists spell every type in full. OptionBuffer
// and BroadcastKind get a codec here but no entry in the equality expansion below.
NPU_TU_OPS_PROXY_MESSAGES(NPU_PROTO_EXTERN_CODEC)

NPU_RECORDS_TU_OPS_PROXY(NPU_EXTERN_RECORD_EQUAL)
