// fuse_pad: a Pad of height and width in front of a pooling operator becomes the pool's own
// padding.
#include "npu_compiler/dfg/reifier/optimizer/fuse_pad.h"

#include "npu_ir/operator_core.h"
#include "npu_utils/checked.h"

namespace npu_compiler::dfg::reifier::optimizer {

namespace {

using npu_ir_common::Axis;
using npu_ir_common::PadValue;

// Batch, height, width and channel. The rank is checked together with the labels, since fuse looks
// up the position of all four.
constexpr std::size_t kNhwcNdim = 4;

// Uses the checked addition because a plain uint64_t sum would wrap silently to a small padding.
uint64_t add_padding(uint64_t a, uint64_t b) { return npu_utils::fail_checked::add<uint64_t>(a, b); }

// Pad amounts are stored by axis position as (before, after) pairs. A list shorter than the
// tensor's rank throws here instead of being read past its end.
const npu_ir::UsizePair& amounts_at(const npu_ir::op::Pad& pad, std::size_t pos) {
  if (pos >= pad.pad.size()) {
    throw npu::Error("Pad has " + std::to_string(pad.pad.size()) + " pad amounts, axis position " +
                     std::to_string(pos) + " has none");
  }
  return pad.pad[pos];
}

void fuse(Graph& graph, const std::array<OperatorIndex, 2>& match) {
  const auto [pool_index, pad_index] = match;
  const auto& pad = *graph.operator_at(pad_index).option.get_if<npu_ir::op::Pad>();
  const npu_ir_common::TensorShape& x = graph.tensor(pad.input).shape();
  if (!x.is_labeled() || x.ndim() != kNhwcNdim) return;
  const npu_ir_common::AxisSizeMap& axes = x.axis_size_map();
  // Positions come from the labels, so the code does not depend on the order of the dimensions:
  // with batch, height, width, channel, height is at 1; with batch, channel, height, width, it is
  // at 2.
  auto pos = [&](Axis a) { return static_cast<std::size_t>(axes.position(a).to_index()); };
  const npu_ir::UsizePair& batch = amounts_at(pad, pos(Axis::Batch));
  const npu_ir::UsizePair& channel = amounts_at(pad, pos(Axis::Channel));
  // A pool's padding has just top, bottom, left and right, so padding of batch or channel cannot
  // be carried over.
  if (batch.first != 0 || batch.second != 0 || channel.first != 0 || channel.second != 0) return;
  const Operator& pool = graph.operator_at(pool_index);
  const bool is_average = pool.option.is(npu_ir::OperatorKind::AveragePool2d);
  if (const auto* max = pool.option.get_if<npu_ir::op::MaxPool2d>(); max && max->pad_value == PadValue::Zero) return;
  // An average pool is fused with a Zero pad and a max pool with a pad of another value. The line
  // above has already turned away max pools whose own padding is Zero.
  if (is_average != (pad.value == PadValue::Zero)) return;
  const npu_ir::UsizePair& height = amounts_at(pad, pos(Axis::Height));
  const npu_ir::UsizePair& width = amounts_at(pad, pos(Axis::Width));
  npu_ir_common::Padding padding = *pool.option.padding();
  // The amounts add to what the pool already has: a height pad of (1, 2) on a pool with top 0 and
  // bottom 1 gives top 1 and bottom 3.
  padding.top = add_padding(padding.top, height.first);
  padding.bottom = add_padding(padding.bottom, height.second);
  padding.left = add_padding(padding.left, width.first);
  padding.right = add_padding(padding.right, width.second);
  // Copying the pool keeps its other attributes and its output tensor; the padding changes, and
  // input 0 skips the Pad to read the Pad's own input.
  Operator copy = pool;
  copy.option.set_padding(padding);
  copy.option.set_input(0, pad.input);
  graph.add_operator(std::move(copy));
}

}  // namespace

void fuse_pad(PassSettings settings, Graph& graph) {
  const npu_ir::Pattern pattern{
      [](const Operator& o) {
        return o.option.is(npu_ir::OperatorKind::AveragePool2d) || o.option.is(npu_ir::OperatorKind::MaxPool2d);
      },
      [](const Operator& o) { return o.option.is(npu_ir::OperatorKind::Pad); }};
  rewrite_pattern<2>(graph, settings.prune, pattern, fuse);
}

}  // namespace npu_compiler::dfg::reifier::optimizer
