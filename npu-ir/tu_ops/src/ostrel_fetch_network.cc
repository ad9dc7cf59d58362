// First-generation fetch network: routing rule, output projection, debug text and reference
// evaluations (whole output and register-file rows).
#include "npu_ir/tu_ops/ostrel/fetch_network.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "checked.h"
#include "npu_utils/overloaded.h"
#include "npu_ir_common/shape_register_file.h"
#include "register_rows.h"
#include "stage_bounds.h"

namespace npu_ir::tu_ops {

namespace nc = npu_ir_common;

// Evaluates the fetch network by walking a projection over the input. output_projection starts
// from the dense projection of input_shape and rearranges its axes for the broadcast kind, so that
// its strides tell which input element each output element reads. gather_fetch_output follows that
// walk for the whole output, while gather_register_rows keeps only a window of each partition's
// run. The calculate methods take both the bytes and the tensor shape from one output_projection
// result, which keeps the two in step. They do not call verify, but output_projection repeats its
// axis-count check.
nc::Buffer detail::gather_register_rows(const nc::ProjectionShape& projection, const nc::ElementType& element_type,
                                        std::span<const std::uint8_t> input, std::uint64_t first,
                                        std::uint64_t count, const npu_config::Config& config,
                                        PastInput past_input) {
  if (element_type.kind() == nc::ElementKind::Bool) fail("not implemented");
  const std::uint64_t e = element_type.size();
  if (input.size() % e != 0) fail("input of " + num(input.size()) + " bytes is no whole number of " + num(e) + "-byte elements");
  const detail::ElementMover mover(element_type);
  const std::uint64_t elements = mover.count(input);
  const nc::BufferShape rows = nc::register_file_load_shape(projection, count, config.num_slices);
  const std::uint64_t run = projection.slice_volume();
  // Must precede the tests below, which divide by run.
  if (run == 0) fail("the fetch network's output slice holds no elements");
  const nc::Projection walk = projection.to_strided_shape();
  const std::uint64_t total = walk.volume();
  const std::uint64_t partitions = rows.partitioning_shape.inner.front().size;
  // The loop below takes partitions * run steps from the walk, so the walk has to hold exactly
  // that many: 64 elements in runs of 16 need 4 partitions.
  if (total % run != 0 || total / run != partitions)
    fail("the fetch network's walk of " + num(total) + " elements does not cut into " + num(partitions) +
         " runs of " + num(run));
  // The checked add keeps a huge first from wrapping to a small end that would pass the range
  // test.
  const std::uint64_t end = panic_checked::add<std::uint64_t>(first, count);
  if (end > run) fail("register window " + num(first) + " + " + num(count) + " exceeds a run of " + num(run) + " elements");
  // Runs before the allocation, so a size it rejects never gets memory.
  detail::check_stage_bytes(rows.byte_size(element_type), config);
  std::vector<std::uint8_t> out(rows.byte_size(element_type), 0);
  nc::OffsetIter it = walk.offset_iter();
  for (std::uint64_t r = 0; r < partitions; ++r) {
    for (std::uint64_t j = 0; j < run; ++j) {
      // Dereferenced without a test because the walk's length was matched to the two loops above.
      const std::int64_t o = *it.next();
      // Elements outside the window still use up a step of the walk, so this test has to follow
      // next(). Their offsets are not range-checked either: only elements inside the window can
      // fail the load.
      if (j < first || j >= end) continue;
      if (o < 0 || static_cast<std::uint64_t>(o) >= elements) {
        if (past_input == PastInput::Fail) {
          fail("the register-file load reads element " + std::to_string(o) + " beyond an input of " +
               num(elements) + " elements");
        }
        // Under the other policy the element is left at the 0 the buffer was filled with.
        continue;
      }
      // Windows are packed one after another, count elements per partition: with first 4 and count
      // 8, element 6 of run 2 goes to 2 * 8 + 2 = 18.
      mover.move(input, static_cast<std::uint64_t>(o), out, r * count + (j - first));
    }
  }
  return nc::Buffer::from_slice(std::span<const std::uint8_t>(out));
}

// Steps the projection and the dense layout of its own output shape side by side, one element at a
// time. Output elements that the dense walk does not reach stay 0.
nc::Buffer detail::gather_fetch_output(const nc::ProjectionShape& p, const nc::ElementType& element_type,
                                       const nc::Buffer& input, const npu_config::Config& config) {
  if (element_type.kind() == nc::ElementKind::Bool) fail("not implemented");
  const nc::BufferShape out = p.to_buffer_shape();
  detail::check_stage_bytes(out.byte_size(element_type), config);
  std::vector<std::uint8_t> bytes(out.byte_size(element_type), 0);
  const nc::Projection src = p.to_strided_shape();
  const nc::Projection dst = nc::quorops::dense_projection_shape(out).to_strided_shape();
  nc::OffsetIter si = src.offset_iter(), di = dst.offset_iter();
  const std::span<const std::uint8_t> in = input.as_bytes();
  // Whole elements, or the nibbles of packed Int4 data.
  const detail::ElementMover mover(element_type);
  const std::uint64_t in_elements = mover.count(in), out_elements = mover.count(bytes);
  for (;;) {
    std::optional<std::int64_t> s = si.next(), d = di.next();
    if (!s || !d) break;
    // Compare element indices, not byte offsets: a huge index must not wrap into range.
    if (*s < 0 || static_cast<std::uint64_t>(*s) >= in_elements)
      fail("the fetch network reads element " + std::to_string(*s) + " beyond an input of " + num(in.size()) + " bytes");
    // A bad source offset is reported through fail, since it depends on the input passed in. The
    // target offsets come from the shape that sized this buffer, so a miss here is a Panic.
    if (*d < 0 || static_cast<std::uint64_t>(*d) >= out_elements)
      throw npu::Panic("fetch network output offset outside its buffer");
    mover.move(in, static_cast<std::uint64_t>(*s), bytes, static_cast<std::uint64_t>(*d));
  }
  return nc::Buffer::from_slice(std::span<const std::uint8_t>(bytes));
}

namespace ostrel {

using npu_utils::Overloaded;

namespace {

// The payload count of a routing kind (0 for Direct).
std::uint64_t axis_count(const BroadcastKind& kind) {
  return std::visit(Overloaded{[](const Direct&) -> std::uint64_t { return 0; },
                               [](const InnerBroadcast& k) { return k.num_inner_axes; },
                               [](const OuterBroadcast& k) { return k.num_outer_axes; },
                               [](const Transpose& k) { return k.num_inner_axes; }},
                    kind);
}

}  // namespace

void FetchNetwork::verify() const {
  // The count may equal the number of partitioning axes, in which case all of them take part.
  // Direct counts as 0 and passes for any shape.
  if (axis_count(broadcast_kind) > input_shape.partitioning_shape.inner.size()) fail("invalid num_axes");
}

nc::ProjectionShape FetchNetwork::output_projection() const {
  if (input_shape.tail_shape_alignment == 0) fail("tail_shape_alignment of the fetch network input should not be 0");
  const std::uint32_t bits = element_type.bit_width();
  // The bound is tested first so that flit_size * 8 cannot overflow in the remainder test.
  if (flit_size > UINT64_MAX / 8 || (flit_size * 8) % bits != 0)
    fail("flit_size " + num(flit_size) + " is no whole number of " + num(bits) + "-bit elements");
  nc::ProjectionShape p = nc::quorops::dense_projection_shape(input_shape);
  std::vector<nc::AxisDesc> part = p.partitioning_shape.axes();
  const std::size_t n = part.size();
  const std::uint64_t f = axis_count(broadcast_kind);
  // Keeps n - f below from wrapping when the shape is asked for without verify.
  if (f > n) fail("invalid num_axes");
  // Broadcast axes [from, from + f): the in-slice axes gain copies, the partitioning axes read stride 0.
  auto broadcast = [&](std::size_t from) {
    auto& in = p.in_slice_shape.axes_mut();
    // Must happen before the loop below: the copies need the original strides and tags, which the
    // loop erases in part. With partitioning sizes 2, 4, 8 and one inner axis, the axis of 8 is
    // appended to the in-slice axes.
    in.insert(in.end(), part.begin() + static_cast<std::ptrdiff_t>(from),
              part.begin() + static_cast<std::ptrdiff_t>(from + f));
    for (std::size_t i = from; i < from + f; ++i) {
      // The axis keeps its size, so the number of partitions does not change, but with stride 0
      // all positions along it start from the same input element.
      part[i].stride = 0;
      part[i].tag = nc::AxisTag();
    }
  };
  std::visit(Overloaded{[](const Direct&) {}, [&](const InnerBroadcast&) { broadcast(n - f); },
                        [&](const OuterBroadcast&) { broadcast(0); },
                        [&](const Transpose&) {
                          // Moves the last f axes to the front and keeps the order within both
                          // groups: a, b, c, d with f = 1 becomes d, a, b, c. Strides travel with
                          // their axes, so the same elements are read in a new partition order.
                          std::rotate(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n - f), part.end());
                        }},
             broadcast_kind);
  p.partitioning_shape = nc::Projection(std::move(part));
  // The flit size is in bytes and the alignment in elements: 32 bytes give 32 elements of 8 bits
  // or 64 elements of 4 bits.
  p.tail_shape_alignment = flit_size * 8 / bits;
  return p;
}

nc::BufferShape FetchNetwork::output_shape() const { return output_projection().to_buffer_shape(); }

nc::Tensor FetchNetwork::calculate(const nc::Buffer& input) const {
  const nc::ProjectionShape p = output_projection();
  nc::Buffer bytes = detail::gather_fetch_output(p, element_type, input, npu_config::global_config());
  return nc::Tensor::create(nc::TensorShape(p.to_buffer_shape()), element_type, std::move(bytes));
}

// data_offset and register_size count elements, not bytes, and select the same window in each
// partition's run. A window element that lies beyond the input is an error here, not a zero.
nc::Tensor FetchNetwork::calculate_register_file(const nc::Buffer& input, std::uint64_t data_offset,
                                                 std::uint64_t register_size, const npu_config::Config& config) const {
  const nc::ProjectionShape p = output_projection();
  nc::Buffer rows =
      detail::gather_register_rows(p, element_type, input.as_bytes(), data_offset, register_size, config,
                                   detail::PastInput::Fail);
  return nc::Tensor::create(nc::TensorShape(nc::register_file_load_shape(p, register_size, config.num_slices)),
                            element_type, std::move(rows));
}

nc::Tensor FetchNetwork::calculate_register_file(const nc::Buffer& input, std::uint64_t data_offset,
                                                 std::uint64_t register_size) const {
  return calculate_register_file(input, data_offset, register_size, npu_config::global_config());
}

void FetchNetwork::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("FetchNetwork")
      .field("input_shape", input_shape)
      .field_with("output_shape", detail::debug_or_error([&] { return output_shape(); }))
      .field("element_type", element_type)
      .field("words_per_packet", words_per_packet)
      .field("broadcast_kind", broadcast_kind)
      .field("flit_size", flit_size)
      .field("feed_to_dpe", feed_to_dpe)
      .finish();
}

}  // namespace ostrel
}  // namespace npu_ir::tu_ops
