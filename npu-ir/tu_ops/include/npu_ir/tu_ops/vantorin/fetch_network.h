// Second-generation fetch network: the broadcast kinds, the record with its output shape, rules,
// debug text, compact form and mirror conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "npu_config/config.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/tensor.h"
#include "npu_ir/tu_ops/proxy_fwd.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::vantorin {

// The broadcast kinds; every count is a number of axes. The variant index is the compact value
// and the mirror member number minus one.
struct Direct {
  NPU_FIELDS(Direct)
};
struct InnerBroadcast {
  std::uint64_t num_inner_axes = 0;
  NPU_FIELDS(InnerBroadcast, NPU_FIELD(num_inner_axes))
};
struct OuterBroadcast {
  std::uint64_t num_outer_axes = 0;
  NPU_FIELDS(OuterBroadcast, NPU_FIELD(num_outer_axes))
};
struct Transpose {
  std::uint64_t num_dim0_axes = 0, num_dim1_axes = 0;
  NPU_FIELDS(Transpose, NPU_FIELD(num_dim0_axes), NPU_FIELD(num_dim1_axes))
};
struct Dim0Broadcast {
  std::uint64_t num_dim0_axes = 0, num_dim1_axes = 0, num_dim0_chunk_axes = 0;
  NPU_FIELDS(Dim0Broadcast, NPU_FIELD(num_dim0_axes), NPU_FIELD(num_dim1_axes), NPU_FIELD(num_dim0_chunk_axes))
};
struct Dim1Broadcast {
  std::uint64_t num_dim0_axes = 0, num_dim1_axes = 0;
  NPU_FIELDS(Dim1Broadcast, NPU_FIELD(num_dim0_axes), NPU_FIELD(num_dim1_axes))
};
struct InterTranspose {
  std::uint64_t num_dim0_axes = 0, num_dim1_axes = 0, num_dim0_chunk_axes = 0;
  NPU_FIELDS(InterTranspose, NPU_FIELD(num_dim0_axes), NPU_FIELD(num_dim1_axes), NPU_FIELD(num_dim0_chunk_axes))
};
struct TransposedDim1Broadcast {
  std::uint64_t num_inner_axes = 0;
  NPU_FIELDS(TransposedDim1Broadcast, NPU_FIELD(num_inner_axes))
};
struct CustomDim1Broadcast {
  std::uint64_t num_dim0_axes = 0, num_dim1_axes = 0;
  NPU_FIELDS(CustomDim1Broadcast, NPU_FIELD(num_dim0_axes), NPU_FIELD(num_dim1_axes))
};
using BroadcastKind = std::variant<Direct, InnerBroadcast, OuterBroadcast, Transpose, Dim0Broadcast, Dim1Broadcast,
                                   InterTranspose, TransposedDim1Broadcast, CustomDim1Broadcast>;

inline constexpr std::string_view kBroadcastKindPath = "crate :: proxy :: tu_ops :: vantorin :: BroadcastKind";

struct FetchNetwork {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::ElementType element_type;
  std::uint64_t words_per_packet = 0;
  BroadcastKind broadcast_kind;
  std::uint64_t flit_size = 0;
  bool feed_to_dpe = false;

  // The dense projection of input_shape with its partitioning and in-slice axes moved, broadcast
  // or transposed by broadcast_kind, and the tail alignment of one flit of element_type. npu::Error
  // for a record that breaks the rules (counts beyond the axes, an impossible exchange, a zero
  // input alignment, a flit that is no whole number of elements).
  npu_ir_common::ProjectionShape output_shape() const;
  // output_shape() without strides.
  npu_ir_common::BufferShape output_buffer_shape() const;
  // Packets counted in flits: ceil(words_per_packet / words per flit); npu::Error for a flit_size
  // that is not a whole multiple of fetch_network_width or zero words per flit.
  std::uint64_t flits_per_packet(const npu_config::Config& config) const;
  // The reference evaluation: the input's elements gathered through output_shape()'s strides,
  // laid out densely as its buffer form (a tensor of that BufferShape and element_type).
  // npu::Error "not implemented" for Bool and packed Int4 data, or for a walk past the input.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input, const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;
  // The broadcast kind's rules for the configuration's architecture; npu::Error with the rule's text.
  void verify(const npu_config::Config& config) const;
  void verify() const;

  // FetchNetwork { input_shape, output_shape (computed; the error in its place), element_type,
  // words_per_packet, broadcast_kind, flit_size, feed_to_dpe }.
  void fmt_debug(npu_utils::Formatter& f) const;

  // Absent gives the default record. Failures: ProxyError TryFromError named "input_shape",
  // "element_type" or "broadcast_kind".
  static FetchNetwork try_from_proxy(const std::optional<proxy::FetchNetwork>& msg);
  proxy::FetchNetwork to_proxy() const;

  // Compact form: the fields in order (broadcast_kind as u32 index and u64 counts, the flag one byte).
  NPU_FIELDS(FetchNetwork, NPU_FIELD(input_shape), NPU_FIELD(element_type), NPU_FIELD(words_per_packet),
             NPU_FIELD(broadcast_kind), NPU_FIELD(flit_size), NPU_FIELD(feed_to_dpe))
};

}  // namespace npu_ir::tu_ops::vantorin

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_VANTORIN_FETCH_NETWORK(X) \
  X(npu_ir::tu_ops::vantorin::Direct) \
  X(npu_ir::tu_ops::vantorin::InnerBroadcast) \
  X(npu_ir::tu_ops::vantorin::OuterBroadcast) \
  X(npu_ir::tu_ops::vantorin::Transpose) \
  X(npu_ir::tu_ops::vantorin::Dim0Broadcast) \
  X(npu_ir::tu_ops::vantorin::Dim1Broadcast) \
  X(npu_ir::tu_ops::vantorin::InterTranspose) \
  X(npu_ir::tu_ops::vantorin::TransposedDim1Broadcast) \
  X(npu_ir::tu_ops::vantorin::CustomDim1Broadcast) \
  X(npu_ir::tu_ops::vantorin::FetchNetwork)
NPU_RECORDS_TU_OPS_VANTORIN_FETCH_NETWORK(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_VANTORIN_FETCH_NETWORK(NPU_EXTERN_COMPACT)
