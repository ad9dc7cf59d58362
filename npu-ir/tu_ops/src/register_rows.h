// Register-file rows of a fetch network's output: the element walk of an output projection cut
// into one run per output slice, a window of each run gathered from the input elements.
#pragma once

#include <cstdint>
#include <span>

#include "npu_config/config.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"

namespace npu_ir::tu_ops::detail {

// What a written entry that names no input element does.
enum class PastInput : std::uint8_t { LeaveZero, Fail };

// Row r (one per partition of `projection`, num_slices padded) holds `count` elements: entries
// first .. first + count of run r of the projection's walk over all its axes, each naming the
// input element at that index; entries beyond the input leave zeros, or fail with npu::Error
// under PastInput::Fail. npu::Error for Bool data ("not implemented"), input bytes that are not
// whole elements, a zero slice volume, runs that do not match the partitions or are too short,
// rows beyond the SRAM.
npu_ir_common::Buffer gather_register_rows(const npu_ir_common::ProjectionShape& projection,
                                           const npu_ir_common::ElementType& element_type,
                                           std::span<const std::uint8_t> input, std::uint64_t first,
                                           std::uint64_t count, const npu_config::Config& config,
                                           PastInput past_input = PastInput::LeaveZero);

// The fetch network's whole output: every element of the projection's walk (strides into the
// input, in elements) written densely into the layout of its buffer form, tail padding zero.
// npu::Error "not implemented" for packed Int4 data (the walk moves whole bytes), an
// output beyond the SRAM, or a walk that reads past the input.
npu_ir_common::Buffer gather_fetch_output(const npu_ir_common::ProjectionShape& projection,
                                          const npu_ir_common::ElementType& element_type,
                                          const npu_ir_common::Buffer& input, const npu_config::Config& config);

}  // namespace npu_ir::tu_ops::detail
