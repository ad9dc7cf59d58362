// First-generation fetch network: routes fetched data between the slices (kept, broadcast along
// some partitioning axes, or slices permuted) between the fetch sequencer and the feed buffer.
#pragma once

#include <cstdint>
#include <variant>

#include "npu_config/config.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"

namespace npu_ir::tu_ops::ostrel {

// The routing kinds; counts are numbers of partitioning axes. The variant index is the compact value.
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
// The innermost num_inner_axes partitioning axes move to the front.
struct Transpose {
  std::uint64_t num_inner_axes = 0;
  NPU_FIELDS(Transpose, NPU_FIELD(num_inner_axes))
};
using BroadcastKind = std::variant<Direct, InnerBroadcast, OuterBroadcast, Transpose>;

struct FetchNetwork {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::ElementType element_type;
  std::uint64_t words_per_packet = 0;  // carried, not read here
  BroadcastKind broadcast_kind;
  std::uint64_t flit_size = 0;  // bytes per flit; sets the output tail alignment
  bool feed_to_dpe = false;     // carried, not read here

  // "invalid num_axes" when a payload count exceeds the partitioning axes.
  void verify() const;

  // The dense projection of input_shape routed by broadcast_kind, tail alignment one flit of
  // elements. npu::Error for a count beyond the partitioning axes, a zero input alignment or a
  // flit that is no whole number of elements.
  npu_ir_common::ProjectionShape output_projection() const;
  // output_projection() without strides.
  npu_ir_common::BufferShape output_shape() const;

  // The routed data of the input buffer, shaped as output_shape(). npu::Error when the projection
  // reads beyond the input.
  npu_ir_common::Tensor calculate(const npu_ir_common::Buffer& input) const;

  // The register-file view of the routed data: one row per output slice holding `register_size`
  // elements of that slice's walk, starting `data_offset` elements in. npu::Error for an entry
  // naming no input element, Bool data, input bytes that are not whole elements, runs that do
  // not match the rows or are too short, and the shape's partitioning error.
  npu_ir_common::Tensor calculate_register_file(const npu_ir_common::Buffer& input, std::uint64_t data_offset,
                                                std::uint64_t register_size,
                                                const npu_config::Config& config) const;
  npu_ir_common::Tensor calculate_register_file(const npu_ir_common::Buffer& input, std::uint64_t data_offset,
                                                std::uint64_t register_size) const;

  // FetchNetwork { input_shape, output_shape (computed; the error in its place), element_type,
  // words_per_packet, broadcast_kind, flit_size, feed_to_dpe }.
  void fmt_debug(npu_utils::Formatter& f) const;

  // Compact form: the fields in order (broadcast_kind as u32 index then its count).
  NPU_FIELDS(FetchNetwork, NPU_FIELD(input_shape), NPU_FIELD(element_type), NPU_FIELD(words_per_packet),
             NPU_FIELD(broadcast_kind), NPU_FIELD(flit_size), NPU_FIELD(feed_to_dpe))
};

}  // namespace npu_ir::tu_ops::ostrel

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_OSTREL_FETCH_NETWORK(X) \
  X(npu_ir::tu_ops::ostrel::Direct) \
  X(npu_ir::tu_ops::ostrel::InnerBroadcast) \
  X(npu_ir::tu_ops::ostrel::OuterBroadcast) \
  X(npu_ir::tu_ops::ostrel::Transpose) \
  X(npu_ir::tu_ops::ostrel::FetchNetwork)
NPU_RECORDS_TU_OPS_OSTREL_FETCH_NETWORK(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_OSTREL_FETCH_NETWORK(NPU_EXTERN_COMPACT)
