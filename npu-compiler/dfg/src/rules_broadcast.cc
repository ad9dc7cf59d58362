// The elementwise (Add, Mul, Sub) and Broadcast rules: operands on four labeled axes, higher
// ranks folded down around their broadcast positions, broadcasts spelled out as operators.
#include <algorithm>
#include <tuple>

#include "npu_compiler/dfg/reifier_rules.h"
#include "npu_config/config.h"
#include "npu_ir/build_graph.h"
#include "npu_ir/shape_from_dims.h"
#include "npu_ir_common/axis_orders.h"

namespace npu_compiler::dfg::reifier {

using npu_ir_common::Axis;
using npu_ir_common::AxisSizeMap;
using npu_ir_common::LabeledShape;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;

namespace {

// The labeled four-axis shape of at most four sizes, padded at the back with 1s: [2, 3] is
// Batch 2, Channel 3, Height 1, Width 1.
TensorShape padded_four_axes(const std::vector<uint64_t>& sizes) {
  // Callers pass at most four sizes; higher ranks go through reduce_shape_considering_broadcast.
  return npu_ir::try_from_dims(npu_ir::try_from_dims(sizes).sizes_padded_back(4));
}

std::string elementwise_unreducible(const Operator& op, const Graph& graph, TensorIndex lhs, TensorIndex rhs,
                                    TensorIndex output) {
  return "unreifiable " + std::string(op.option.variant_name()) + ": lhs shape(" +
         graph.tensor(lhs).shape().to_string() + "), rhs shape(" + graph.tensor(rhs).shape().to_string() +
         "), output shape(" + graph.tensor(output).shape().to_string() +
         ") can't be reduced to NCHW considering broadcast";
}

struct Operands {
  TensorIndex lhs, rhs, output;
};

Operands operands_of(const Operator& op) {
  if (const auto* a = op.option.get_if<npu_ir::op::Add>()) return {a->lhs, a->rhs, a->output};
  if (const auto* s = op.option.get_if<npu_ir::op::Sub>()) return {s->lhs, s->rhs, s->output};
  // Reached for whatever is neither Add nor Sub, and dereferenced unchecked, so only the three
  // elementwise kinds may be passed in.
  const auto& m = *op.option.get_if<npu_ir::op::Mul>();
  return {m.lhs, m.rhs, m.output};
}

npu_ir::OperatorOption same_kind(const Operator& op, TensorIndex lhs, TensorIndex rhs, TensorIndex output) {
  if (op.option.is(npu_ir::OperatorKind::Add)) return npu_ir::op::Add{lhs, rhs, output};
  if (op.option.is(npu_ir::OperatorKind::Sub)) return npu_ir::op::Sub{lhs, rhs, output};
  return npu_ir::op::Mul{lhs, rhs, output};
}

}  // namespace

// Keeps axis 0 as Batch and folds each run of neighbouring non-broadcast axes into one label,
// while every broadcast axis takes a label of its own. With positions {3}, [2, 3, 4, 5, 6] becomes
// Batch 2, Channel 12, Height 5, Width 6. Labels not used get size 1.
std::optional<TensorShape> reduce_shape_considering_broadcast(const TensorShape& shape,
                                                              const std::vector<uint64_t>& positions) {
  const std::vector<uint64_t> sizes = shape.sizes();
  if (sizes.empty()) return std::nullopt;
  const Axis labels[] = {Axis::Channel, Axis::Height, Axis::Width};
  size_t next = 0;
  std::vector<AxisSizeMap::Entry> pairs{{Axis::Batch, sizes[0]}};
  bool start_new = true;
  for (size_t i = 1; i < sizes.size(); ++i) {
    const bool broadcast = std::find(positions.begin(), positions.end(), i) != positions.end();
    if (broadcast || start_new) {
      // More than three groups after the batch do not fit. Positions {2, 4} on five axes need
      // four: axis 1, axis 2, axis 3 and axis 4.
      if (next == std::size(labels)) return std::nullopt;
      pairs.emplace_back(labels[next++], sizes[i]);
      // The axis after a broadcast one must open a new group. Folding across it would break the
      // broadcast: [4, 1] against [4, 5] would turn into 4 against 20.
      start_new = broadcast;
    } else if (__builtin_mul_overflow(pairs.back().second, sizes[i], &pairs.back().second)) {
      return std::nullopt;  // no real shape gets here; refusing beats a wrapped size
    }
  }
  while (next < std::size(labels)) pairs.emplace_back(labels[next++], 1);
  return TensorShape(LabeledShape(AxisSizeMap(pairs)));
}

// Compares axis by axis from the front and stops at the end of the shorter list. [2, 1, 4] and [2,
// 3, 4] give {1}, whichever comes first.
std::vector<uint64_t> broadcast_positions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) out.push_back(i);
  }
  return out;
}

// True for each shape of fewer than four axes, labeled or not, and for an unlabeled one of exactly
// four. A labeled four-axis shape is used as it stands, and unlabeled shapes of higher rank are
// left to the folding path.
bool needs_reshape_to_4d(const Tensor& tensor) {
  const TensorShape& s = tensor.shape();
  return (s.is_unlabeled() && s.ndim() <= npu_ir_common::AXES_NHWC_NDIM()) || s.ndim() < npu_ir_common::AXES_NHWC_NDIM();
}

// Adds a tensor of the wanted shape and a Broadcast that fills it from input, and returns the new
// tensor for use as an operand. The input itself is unchanged, so its other readers are not
// affected.
TensorIndex insert_broadcast(Graph& graph, TensorIndex input, TensorShape shape) {
  Tensor t = Tensor::empty_like(graph.get_tensor(input));
  t.set_shape(std::move(shape));
  const TensorIndex out = graph.add_tensor(std::move(t));
  graph.insert_operator(Operator("Broadcast", npu_ir::op::Broadcast{input, out}));
  return out;
}

// Brings both operands and the output to four axes, spells out broadcasts where the size allows,
// inserts the same kind of operator on the results, and reshapes back to the declared output if
// the shape was changed.
void reify_elementwise(const Reifier&, Graph& graph, const Operator& op) {
  const auto [lhs, rhs, output] = operands_of(op);
  const TensorShape& lhs_shape = graph.get_tensor(lhs).shape();
  const TensorShape& rhs_shape = graph.get_tensor(rhs).shape();
  const uint64_t n_l = lhs_shape.ndim(), n_r = rhs_shape.ndim();
  // Two operands without axes have no batch to compare and nothing to fold.
  if (n_l == 0 && n_r == 0) throw UnreifiableError(op.name, elementwise_unreducible(op, graph, lhs, rhs, output));
  // Both size lists get the larger of the two ranks, so they can be compared axis by axis. At
  // least one rank is non-zero here, which makes element 0 below exist.
  const std::vector<uint64_t> lhs_size = n_r < n_l ? lhs_shape.sizes() : lhs_shape.sizes_with_ndim(n_r, true);
  const std::vector<uint64_t> rhs_size = n_r < n_l ? rhs_shape.sizes_with_ndim(n_l, true) : rhs_shape.sizes();
  // Broadcasting along the batch axis is refused, before the graph has been touched.
  if (lhs_size[0] != rhs_size[0]) {
    throw UnreifiableError(op.name, "unreifiable " + std::string(op.option.variant_name()) + ": lhs_size[0](" +
                                        std::to_string(lhs_size[0]) + ") should be equal to rhs_size[0](" +
                                        std::to_string(rhs_size[0]) + ")");
  }

  // out2 staying equal to output is the mark that no reshape took place; the last step relies on
  // it.
  TensorIndex lhs2 = lhs, rhs2 = rhs, out2 = output;
  const uint64_t four = npu_ir_common::AXES_NHWC_NDIM();
  if (n_l > four || n_r > four) {
    try {
      // One list of positions serves all three shapes, so their groups fall on the same labels.
      // For [2, 3, 4, 5, 6] and [2, 3, 4, 1, 6] it is {3}, giving [2, 12, 5, 6] and [2, 12, 1, 6],
      // which still broadcast on Height.
      const std::vector<uint64_t> positions = broadcast_positions(lhs_shape.sizes(), rhs_shape.sizes());
      const auto l4 = reduce_shape_considering_broadcast(lhs_shape, positions);
      const auto r4 = reduce_shape_considering_broadcast(rhs_shape, positions);
      const auto o4 = reduce_shape_considering_broadcast(graph.get_tensor(output).shape(), positions);
      // All three folds are checked before the first tensor is added, so a shape that cannot be
      // folded leaves nothing behind. The error thrown here is caught below and becomes a refusal
      // naming the original shapes.
      if (!l4 || !r4 || !o4) throw npu::Error("reduce tensor shape considering broadcast failed");
      Tensor out = Tensor::empty_like(graph.get_tensor(output));
      out.shape_mut().reshape(*o4);
      lhs2 = npu_ir::add_reshape(graph, lhs, *l4);
      rhs2 = npu_ir::add_reshape(graph, rhs, *r4);
      out2 = graph.add_tensor(std::move(out));
    } catch (const npu::Error&) {
      throw UnreifiableError(op.name, elementwise_unreducible(op, graph, lhs, rhs, output));
    }
  } else if (needs_reshape_to_4d(graph.get_tensor(lhs)) || needs_reshape_to_4d(graph.get_tensor(rhs))) {
    // One operand in need of a reshape is enough to send both through it, so that the two end up
    // with the same labeled axes: [2, 3] becomes [2, 3, 1, 1].
    const TensorShape l4 = padded_four_axes(lhs_size);
    const TensorShape r4 = padded_four_axes(rhs_size);
    Tensor out = graph.get_tensor(output);
    out.shape_mut().reshape(npu_ir::try_from_dims(out.shape().sizes_padded_back(4)));
    lhs2 = npu_ir::add_reshape(graph, lhs, l4);
    rhs2 = npu_ir::add_reshape(graph, rhs, r4);
    out2 = graph.add_tensor(std::move(out));
  }

  // Held by value because insert_broadcast adds tensors to the graph while this shape is still in
  // use.
  const TensorShape out_shape = graph.tensor(out2).shape();
  const uint64_t limit = npu_config::global_config().size_dram_bulk_all_slices();
  // Explicit Broadcast operators are made only when the output volume is strictly below the limit.
  // From the limit upwards the operands keep their smaller shapes, and the elementwise operator
  // itself has to broadcast them.
  if (out_shape.volume() < limit) {
    if (!(graph.tensor(lhs2).shape() == out_shape)) lhs2 = insert_broadcast(graph, lhs2, out_shape);
    if (!(graph.tensor(rhs2).shape() == out_shape)) rhs2 = insert_broadcast(graph, rhs2, out_shape);
  }
  // The computing operator keeps the original name, while the reshapes around it are helpers.
  graph.insert_operator(Operator(op.name, same_kind(op, lhs2, rhs2, out2)));
  // The declared output tensor keeps its index and shape, so its readers need no change.
  if (out2 != output) graph.insert_unnamed_operator(npu_ir::op::Reshape{out2, output});
}

// For callers that treat a failed fold as an exception; reify_broadcast turns it into a refusal.
TensorShape try_reduce_shape_considering_broadcast(const std::vector<uint64_t>& positions, const TensorShape& shape) {
  auto reduced = reduce_shape_considering_broadcast(shape, positions);
  if (!reduced) throw npu::Error("reduce tensor shape considering broadcast failed");
  return std::move(*reduced);
}

std::pair<TensorIndex, TensorIndex> reshape_for_reduced_broadcast(const TensorShape& reduced_input,
                                                                  const std::vector<uint64_t>& positions,
                                                                  Graph& graph, TensorIndex output, TensorIndex input) {
  // Folding the output comes first because it can throw; the graph gains its reshape and tensor
  // only afterwards.
  const TensorShape reduced_output = try_reduce_shape_considering_broadcast(positions, graph.get_tensor(output).shape());
  Tensor out = Tensor::empty_like(graph.get_tensor(output));
  out.shape_mut().reshape(reduced_output);
  const TensorIndex a = npu_ir::add_reshape(graph, input, reduced_input);
  // The pair is input first, output second. The second tensor has no producer yet; the caller must
  // insert the Broadcast that fills it and the Reshape that leads to the declared output.
  return {a, graph.add_tensor(std::move(out))};
}

void unreifiable_broadcast(const std::string& operator_name, const Graph& graph, TensorIndex input,
                           TensorIndex output) {
  // Always throws, so the code after a call to this function is not reached.
  throw UnreifiableError(operator_name, "unreifiable Broadcast: input shape(" + graph.tensor(input).shape().to_string() +
                                            "), output shape(" + graph.tensor(output).shape().to_string() +
                                            ") can't be reduced to NCHW considering broadcast");
}

// Rewrites a Broadcast as reshape, four-axis Broadcast and reshape back. One whose input already
// has four labeled axes is left alone.
void reify_broadcast(const Reifier&, Graph& graph, const Operator& op) {
  const auto& b = *op.option.get_if<npu_ir::op::Broadcast>();
  const TensorShape& in_shape = graph.get_tensor(b.input).shape();
  const TensorShape& out_shape = graph.get_tensor(b.output).shape();
  const uint64_t four = npu_ir_common::AXES_NHWC_NDIM();
  // A side without axes has no batch to compare; an input of at most four axes cannot reach an
  // output of more than four through the four-axis shapes. Neither has an NPU form.
  if (in_shape.ndim() == 0 || out_shape.ndim() == 0 || in_shape.ndim() > out_shape.ndim() ||
      (in_shape.ndim() <= four && out_shape.ndim() > four)) {
    unreifiable_broadcast(op.name, graph, b.input, b.output);
  }
  // The input is brought to the output's rank. Both ranks are non-zero after the check above, so
  // element 0 exists on each side.
  const std::vector<uint64_t> s_in = in_shape.sizes_with_ndim(out_shape.ndim(), true);
  const std::vector<uint64_t> s_out = out_shape.sizes();
  if (s_in[0] != s_out[0]) {
    throw UnreifiableError(op.name, "unreifiable Broadcast: broadcasting on batch axis skipped, but input batch(" +
                                        std::to_string(s_in[0]) + ") != output batch(" + std::to_string(s_out[0]) + ")");
  }

  TensorIndex a = b.input, out = b.output;
  if (in_shape.ndim() > four) {
    try {
      // The output rank is at least the input's, so it also exceeds four here. For [2, 1, 3, 4, 5]
      // to [2, 6, 3, 4, 5] the positions are {1}, and the shapes fold to [2, 1, 60, 1] and [2, 6,
      // 60, 1].
      const std::vector<uint64_t> positions = broadcast_positions(in_shape.sizes(), s_out);
      const TensorShape reduced = try_reduce_shape_considering_broadcast(positions, in_shape);
      std::tie(a, out) = reshape_for_reduced_broadcast(reduced, positions, graph, b.output, b.input);
    } catch (const npu::Error&) {
      unreifiable_broadcast(op.name, graph, b.input, b.output);
    }
  } else if (needs_reshape_to_4d(graph.get_tensor(b.input))) {
    const TensorShape in4 = padded_four_axes(s_in);
    Tensor t = Tensor::empty_like(graph.get_tensor(b.output));
    // The output has at most four axes here, since a larger one with such an input was refused
    // above.
    t.shape_mut().reshape(padded_four_axes(s_out));
    a = npu_ir::add_reshape(graph, b.input, in4);
    out = graph.add_tensor(std::move(t));
  }
  // Neither branch ran, so the existing Broadcast stays in place unchanged.
  if (out == b.output) return;
  graph.insert_unnamed_operator(npu_ir::op::Broadcast{a, out});
  // The last step writes the original output tensor, so operators reading it see the shape they
  // had before.
  graph.insert_unnamed_operator(npu_ir::op::Reshape{out, b.output});
}

}  // namespace npu_compiler::dfg::reifier
