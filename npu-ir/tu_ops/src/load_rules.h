// Rules shared by the register-file loads of both generations: the padding-free tail, the
// first generation's filter type and tail-volume rules, and the fetched-window bound.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "checked.h"
#include "npu_config/config.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_utils/error.h"
#include "npu_utils/text.h"

namespace npu_ir::tu_ops::detail {

// Elements of the fetch element type in one fetch width ("rf_words_width").
inline std::uint64_t rf_words_width(const npu_ir_common::ElementType& et, const npu_config::Config& config) {
  if (config.sram_access_width == 0) fail("sram_access_width should not be 0");
  return config.fetch_width_floor() * 8 / et.bit_width();
}

// "tail shape shouldn't have padding": the fetched tail must fill its alignment exactly.
inline void check_tail_without_padding(const npu_ir_common::BufferShape& input) {
  if (input.tail_shape_alignment == 0) fail("tail_shape_alignment of the fetch network input should not be 0");
  if (input.tail_shape.volume() % input.tail_shape_alignment != 0) fail("tail shape shouldn't have padding");
}

// The first generation's filter rules over its broadcast kinds.
template <class DirectT, class OuterBroadcastT, class Kind>
void check_ostrel_filter(const npu_ir_common::ElementType& et, const Kind& kind, std::uint64_t tail_volume,
                         std::uint64_t rf_words) {
  if (et.kind() != npu_ir_common::ElementKind::Int8) fail("invalid filter type");
  if (std::holds_alternative<DirectT>(kind)) {
    if (rf_words == 0) fail("rf_words_width should not be 0");
    if (tail_volume % rf_words != 0)
      fail("invalid tail volume: tail_shape_volume % rf_words_width (" + std::to_string(tail_volume % rf_words) +
                ") != 0 (0)");
  } else if (std::holds_alternative<OuterBroadcastT>(kind)) {
    if (tail_volume != rf_words)
      fail("invalid tail volume: tail_shape_volume (" + std::to_string(tail_volume) + ") != rf_words_width (" +
                std::to_string(rf_words) + ")");
  } else {
    fail("broadcast_kind " + npu_utils::debug_string(kind) + " should be Direct or OuterBroadcast for ostrel");
  }
}

// The first generation's bound on the elements one fetch reads from a slice.
inline void check_fetch_size(std::uint64_t size) {
  if (size >= 65535) fail("fetch_size(" + std::to_string(size) + ") >= u16::MAX(65535)");
}

// data_offset + rf_size must lie within one slice of the fetched data.
inline void check_fetched_window(std::uint64_t data_offset, std::uint64_t rf_size, std::uint64_t slice_size) {
  const auto end = npu_utils::try_add<std::uint64_t>(data_offset, rf_size);
  if (!end || *end > slice_size)
    fail("data_offset " + std::to_string(data_offset) + " + rf_size " + std::to_string(rf_size) +
              " <= slice_size " + std::to_string(slice_size));
}

}  // namespace npu_ir::tu_ops::detail
