// Sequencer: the address generator that tensor-unit stages embed to read a source buffer through a
// strided projection into their target layout.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/shape_compact.h"
#include "npu_utils/compact_extern.h"
#include "npu_utils/record.h"
#include "npu_utils/text.h"

namespace npu_ir::tu_ops {

namespace proxy {
struct Sequencer;
}  // namespace proxy

struct Sequencer {
  NPU_OUT_OF_LINE_COPY_MOVE(Sequencer)
  npu_ir_common::BufferShape source_shape;
  npu_ir_common::ElementType element_type;
  // Base offset and strided axes (outermost first) in elements of one source slice.
  npu_ir_common::Projection projection;
  std::uint64_t target_tail_shape_alignment = 0;
  bool use_generic_tail_shape_alignment = false;

  // The in-slice axes and the tail axes of the target layout, each list in projection order.
  // The alignment rule applies on first-generation configurations or without the generic flag;
  // it refuses a zero target_tail_shape_alignment (npu::Error) when there are axes to split.
  std::pair<std::vector<npu_ir_common::AxisDesc>, std::vector<npu_ir_common::AxisDesc>> split_projection_axes(
      const npu_config::Config& config) const;
  std::pair<std::vector<npu_ir_common::AxisDesc>, std::vector<npu_ir_common::AxisDesc>> split_projection_axes() const;

  // The layout the sequencer produces: the source partitioning, the split axes without strides and
  // the target alignment. ShapeError "invalid partitioning shape volume" when the partitioning
  // does not cover num_slices.
  npu_ir_common::BufferShape target_shape(const npu_config::Config& config) const;
  npu_ir_common::BufferShape target_shape() const;

  // Elements of one target slice, tail padding included; npu::Error for a zero alignment.
  std::uint64_t target_slice_volume(const npu_config::Config& config) const;
  std::uint64_t target_slice_volume() const;

  // Position of the selected projection axis, or none.
  std::optional<std::size_t> projection_axis_position(const npu_ir_common::AxisLocator& sel) const;
  // The selected projection axis, or null.
  const npu_ir_common::AxisDesc* projection_axis(const npu_ir_common::AxisLocator& sel) const;
  // (size, stride in the dense target layout) of the selected axis, in elements; none when no
  // projection axis is selected. npu::Error for a zero alignment.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> target_axis(const npu_ir_common::AxisLocator& sel,
                                                                     const npu_config::Config& config) const;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> target_axis(const npu_ir_common::AxisLocator& sel) const;

  // Sequencer { source_shape, element_type, target_shape (computed; the error text in its place
  // when it fails), target_tail_shape_alignment, projection }.
  void fmt_debug(npu_utils::Formatter& f) const;

  // From the mirror message; absent gives the empty record. Failures are ProxyError
  // TryFromError named "source_shape", "element_type" or "projection".
  static Sequencer try_from_proxy(const std::optional<proxy::Sequencer>& msg);
  proxy::Sequencer to_proxy() const;

  // Compact form: the fields in order (projection as its axes then its base offset).
  NPU_FIELDS(Sequencer, NPU_FIELD(source_shape), NPU_FIELD(element_type), NPU_FIELD(projection),
             NPU_FIELD(target_tail_shape_alignment), NPU_FIELD(use_generic_tail_shape_alignment))
};

}  // namespace npu_ir::tu_ops

// Equality and debug text of these records are instantiated once, in record_walks.cc (build cost).
#define NPU_RECORDS_TU_OPS_SEQUENCER(X) \
  X(npu_ir::tu_ops::Sequencer)
NPU_RECORDS_TU_OPS_SEQUENCER(NPU_EXTERN_RECORD)
NPU_RECORDS_TU_OPS_SEQUENCER(NPU_EXTERN_COMPACT)
