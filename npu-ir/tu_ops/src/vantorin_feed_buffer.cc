// Second-generation feed buffer: maps the record onto the shared feed-buffer arithmetic; debug text.
#include "npu_ir/tu_ops/vantorin/feed_buffer.h"
#include "npu_ir/tu_ops/vantorin/operation_unit.h"

#include "checked.h"
#include "feed_buffer_core.h"

namespace npu_ir::tu_ops::vantorin {

namespace nc = npu_ir_common;

namespace {

// Gathers the record into the one FeedSpec that the shared arithmetic takes. Every computing
// method builds a fresh spec from the current fields, so a changed field takes effect on the next
// call. A new field that affects sizes or evaluation has to reach the spec here or in
// feed_spec_common; otherwise the arithmetic never sees it.
detail::FeedSpec spec_of(const FeedBuffer& fb) {
  detail::FeedSpec s = detail::feed_spec_common(fb);
  s.num_channels = fb.num_channels;
  s.input_transpose = fb.input_transpose;
  // Only the Some alternative carries a value. For the other case the spec keeps whatever
  // feed_spec_common put there.
  if (const auto* some = std::get_if<shift_dim::Some>(&fb.initial_shift_dim)) s.initial_shift_dim = some->initial_shift_dim;
  return s;
}

}  // namespace

std::uint64_t FeedBuffer::fed_row_size(const npu_config::Config& config) const {
  return detail::feed_fed_row_size(spec_of(*this), config);
}
std::uint64_t FeedBuffer::fed_row_size() const { return fed_row_size(npu_config::global_config()); }

nc::ProjectionShape FeedBuffer::output_projection(const npu_config::Config& config) const {
  return detail::feed_output_projection(spec_of(*this), config);
}
nc::ProjectionShape FeedBuffer::output_projection() const { return output_projection(npu_config::global_config()); }

// Derived from output_projection rather than computed separately, so the two cannot disagree for
// the same config.
nc::BufferShape FeedBuffer::output_shape(const npu_config::Config& config) const {
  return output_projection(config).to_buffer_shape();
}
nc::BufferShape FeedBuffer::output_shape() const { return output_shape(npu_config::global_config()); }

std::uint8_t FeedBuffer::flits_per_row(const npu_config::Config& config) const {
  return detail::feed_flits_per_row(spec_of(*this), config);
}
std::uint8_t FeedBuffer::flits_per_row() const { return flits_per_row(npu_config::global_config()); }

// Takes no config because the count follows from the record alone.
std::uint8_t FeedBuffer::num_frame_and_tiling_axes() const {
  return detail::feed_num_frame_and_tiling_axes(spec_of(*this));
}

// Checks the same spec that the size and evaluation methods use, so a field left out of spec_of
// would go unnoticed here too.
void FeedBuffer::verify(const npu_config::Config& config) const { detail::feed_verify(spec_of(*this), config); }
void FeedBuffer::verify() const { verify(npu_config::global_config()); }

nc::Tensor FeedBuffer::calculate(const nc::Buffer& input, const npu_config::Config& config) const {
  return detail::feed_calculate(spec_of(*this), input, config);
}
nc::Tensor FeedBuffer::calculate(const nc::Buffer& input) const { return calculate(input, npu_config::global_config()); }

// The output shape is not stored but computed while printing, under the global config, so it can
// differ from output_shape(config) for another config.
void FeedBuffer::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("FeedBuffer")
      .field("input_shape", input_shape)
      .field("element_type", element_type)
      .field("operations", operations)
      .field("sliding", sliding)
      .field("tilings", tilings)
      .field("num_channels", num_channels)
      .field("input_transpose", input_transpose)
      .field_with("output_shape", detail::debug_or_error([&] { return output_shape(); }))
      .field("initial_shift_dim", initial_shift_dim)
      .finish();
}

}  // namespace npu_ir::tu_ops::vantorin

// Declared in the header, defined once here (build cost).
NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin, FeedBuffer)

// Declared in the header, defined once here (build cost).
NPU_DEFINE_COPY_MOVE(npu_ir::tu_ops::vantorin, OperationUnit)
