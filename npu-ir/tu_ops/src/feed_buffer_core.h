// One description of a feed-buffer record that both generations' records map onto, so the row
// arithmetic, output projection, rules and evaluation are written once.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "npu_config/config.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"

namespace npu_ir::tu_ops::detail {

struct FeedSpec {
  struct Op {
    bool slice = false;       // Slice (offset) or ZeroPadLeft (amount)
    std::uint64_t value = 0;  // the offset or the amount
  };
  const npu_ir_common::BufferShape* input_shape = nullptr;
  const npu_ir_common::ElementType* element_type = nullptr;
  std::vector<Op> operations;
  std::uint64_t window_size = 0;
  const std::vector<std::uint64_t>* frame_sizes = nullptr;
  std::uint64_t step = 0;
  const std::vector<std::uint64_t>* tilings = nullptr;
  std::uint64_t num_channels = 1;
  bool input_transpose = false;
  std::optional<std::uint64_t> initial_shift_dim;
  // The first generation's own record: the first operation alone sets the row size, no left
  // margin, the frame and tiling count bound always applies, Int4 is not unpacked.
  bool first_generation_record = false;
};

// The fields both generations' records share. Their operation variants agree: index 0 ZeroPadLeft
// with `amount`, index 1 Slice with `offset`.
template <class Record>
FeedSpec feed_spec_common(const Record& fb) {
  static_assert(std::variant_size_v<typename decltype(fb.operations)::value_type> == 2);
  FeedSpec s;
  s.input_shape = &fb.input_shape;
  s.element_type = &fb.element_type;
  for (const auto& op : fb.operations) {
    if (const auto* slice = std::get_if<1>(&op))
      s.operations.push_back(FeedSpec::Op{true, slice->offset});
    else
      s.operations.push_back(FeedSpec::Op{false, std::get<0>(op).amount});
  }
  s.window_size = fb.sliding.window_size;
  s.frame_sizes = &fb.sliding.frame_sizes;
  s.step = fb.sliding.step;
  s.tilings = &fb.tilings;
  return s;
}

std::uint64_t feed_fed_row_size(const FeedSpec& s, const npu_config::Config& config);
npu_ir_common::ProjectionShape feed_output_projection(const FeedSpec& s, const npu_config::Config& config);
std::uint8_t feed_num_frame_and_tiling_axes(const FeedSpec& s);
std::uint8_t feed_flits_per_row(const FeedSpec& s, const npu_config::Config& config);
void feed_verify(const FeedSpec& s, const npu_config::Config& config);
npu_ir_common::Tensor feed_calculate(const FeedSpec& s, const npu_ir_common::Buffer& input,
                                     const npu_config::Config& config);

}  // namespace npu_ir::tu_ops::detail
