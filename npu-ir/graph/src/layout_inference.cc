// Layout inference over an imported operator list, run on an explicit stack so that long
// models do not exhaust the call stack.
#include "npu_ir/layout_inference.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "graph_access.h"
#include "npu_ir/pass_accessors.h"
#include "npu_ir_common/axis_orders.h"
#include "npu_utils/error.h"
#include "npu_utils/text.h"
#include "npu_utils/toolchain_error.h"

namespace npu_ir {

using npu_ir_common::AxisSet;
using npu_ir_common::LabeledShape;
using npu_ir_common::LayoutConversionType;
using npu_ir_common::Tensor;
using npu_ir_common::TensorShape;

namespace {

constexpr size_t kNdim = 4;

bool is_conv2d_like(const OperatorOption& o) {
  return o.is_conv2d_transpose() || o.is_conv2d() || o.is_depthwise_conv2d();
}

// Labels an unlabeled tensor with `order` over its sizes (brought to the order's length).
void label(Tensor& t, const AxisSet& order, std::vector<uint64_t> sizes) {
  if (sizes.size() != order.len()) {
    throw npu::Error("cannot label the shape " + t.shape().to_string() + " with the axis order " +
                     npu_utils::debug_string(order));
  }
  t.set_shape(TensorShape(LabeledShape::from_order(order, sizes)));
}

std::vector<uint64_t> padded(const TensorShape& shape, bool front) {
  if (shape.ndim() > kNdim) {
    throw npu::Error("the shape " + shape.to_string() + " has more than " + std::to_string(kNdim) +
                     " dimensions and cannot take a layout");
  }
  // A scalar operand (a zero point of a host operator, say) has no axis to keep: all ones.
  if (shape.ndim() == 0) return std::vector<uint64_t>(kNdim, 1);
  return shape.sizes_with_ndim(kNdim, front);
}

// The sizes other than 1, in order: the same data whatever ones pad it.
std::vector<uint64_t> without_ones(std::vector<uint64_t> sizes) {
  std::erase(sizes, uint64_t{1});
  return sizes;
}

// The inputs that take the layout. The scale, bias, mean and variance of a BatchNormalization are
// indexed by channel whatever the activation's rank: padded to four axes they would lie along the
// last one (the width in NCHW) and the operator's check would refuse them, so they keep their
// one-axis form, as a convolution's bias does. A LayerNormalization's scale and bias span the
// normalized trailing axes, which its check compares them with: padded with leading 1s they would
// have more axes than those ([1, 1, 1, 8] for [8]), so they keep their own form too.
std::vector<TensorIndex> labeled_inputs(const OperatorOption& o) {
  if (const auto* bn = o.get_if<op::BatchNormalization>()) return {bn->input};
  if (const auto* ln = o.get_if<op::LayerNormalization>()) return {ln->input};
  return o.layout_inputs();
}

[[noreturn]] void not_compilable(const Operator& op) {
  std::string d = npu_utils::debug_string(op);
  throw npu_utils::ErrorReport("no layout conversion method for operator " + d)
      .context("operator " + d + " is not compilable");
}

std::vector<uint64_t> inverse(const std::vector<uint64_t>& p) {
  std::vector<uint64_t> inv(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] >= p.size()) {
      throw npu::Panic("index out of bounds: the len is " + std::to_string(p.size()) + " but the index is " +
                       std::to_string(p[i]));
    }
    inv[p[i]] = i;
  }
  return inv;
}

// The permuted shape of `from` when its sizes equal those of `to`; else the permutation error.
TensorShape permuted(const std::vector<uint64_t>& perm, const std::vector<uint64_t>& applied, const Tensor& from,
                     const Tensor& to, const Tensor& x, const Tensor& y) {
  TensorShape shape = from.shape().permute(applied);
  if (shape.sizes() != to.shape().sizes()) {
    throw npu::Error("invalid permutation(" + npu_utils::debug_string(perm) + ") for input(" + x.shape().debug() +
                     ") and output(" + y.shape().debug() + ")");
  }
  return shape;
}

}  // namespace

// One pending step of the propagation, as the recursive formulation would hold it in a frame.
struct LayoutInference::Step {
  Step(bool up, OperatorIndex o, AxisSet ord) : upstream(up), op(o), order(std::move(ord)) {}
  bool upstream;
  OperatorIndex op;
  AxisSet order;
  int phase = 0;
  // The edges to follow, visited from the most recently added one back.
  std::span<const OperatorIndex> neighbours;
  size_t next = 0;
};

LayoutInference::LayoutInference(const std::vector<Operator>& operators, AxisSet model_order)
    : operators_(&operators), model_order_(std::move(model_order)) {
  const size_t n = operators.size();
  const OperandLists lists(operators);
  first_output_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::span<const TensorIndex> outs = lists.outputs(i);
    first_output_.push_back(outs.empty() ? std::nullopt : std::optional<TensorIndex>(outs.front()));
  }
  // The last writer of each tensor, as (tensor, writer) pairs sorted by tensor: one array instead
  // of a node per tensor.
  std::vector<std::pair<TensorIndex, OperatorIndex>> writer_of;
  writer_of.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    for (const TensorIndex& t : lists.outputs(i)) writer_of.emplace_back(t, OperatorIndex(i));
  }
  // Stable: of a tensor's writers the last in operator order stays last.
  std::stable_sort(writer_of.begin(), writer_of.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last_writer = [&](TensorIndex t) -> const OperatorIndex* {
    auto past = std::upper_bound(writer_of.begin(), writer_of.end(), t,
                                 [](TensorIndex v, const auto& e) { return v < e.first; });
    if (past == writer_of.begin() || std::prev(past)->first != t) return nullptr;
    return &std::prev(past)->second;
  };
  // Every edge as (writer, reader) in reader order, then each side's edges counted and placed.
  std::vector<std::pair<OperatorIndex, OperatorIndex>> edges;
  edges.reserve(writer_of.size());
  for (size_t r = 0; r < n; ++r) {
    for (const TensorIndex& t : lists.inputs(r)) {
      if (const OperatorIndex* w = last_writer(t)) edges.emplace_back(*w, OperatorIndex(r));
    }
  }
  auto place = [&](Adjacency& adj, auto from, auto to) {
    adj.offsets.assign(n + 1, 0);
    for (const auto& e : edges) ++adj.offsets[from(e).index() + 1];
    for (size_t i = 0; i < n; ++i) adj.offsets[i + 1] += adj.offsets[i];
    adj.edges.resize(edges.size());
    std::vector<size_t> fill(adj.offsets.begin(), adj.offsets.end() - 1);
    for (const auto& e : edges) adj.edges[fill[from(e).index()]++] = to(e);
  };
  place(readers_, [](const auto& e) { return e.first; }, [](const auto& e) { return e.second; });
  place(writers_, [](const auto& e) { return e.second; }, [](const auto& e) { return e.first; });
}

void LayoutInference::upstream_local(OperatorIndex o, AxisSet& order, TensorMap& tensors) const {
  const Operator& op = (*operators_)[o.index()];
  const OperatorOption& opt = op.option;
  switch (opt.layout_conversion_type(tensors).value()) {
    case LayoutConversionType::Implicit: {
      std::optional<TensorIndex> filter = opt.is_conv2d_transpose() ? filter_tensor(opt) : std::nullopt;
      for (const TensorIndex& t : labeled_inputs(opt)) {
        Tensor& tensor = tensors.try_get_mut(t);
        if (!tensor.shape().is_unlabeled()) continue;
        label(tensor, filter == t ? npu_ir_common::AXES_CNHW() : order, padded(tensor.shape(), false));
      }
      break;
    }
    case LayoutConversionType::Transparent: {
      const std::vector<TensorIndex> inputs = labeled_inputs(opt);
      for (const TensorIndex& t : inputs) {
        Tensor& tensor = tensors.try_get_mut(t);
        if (!tensor.shape().is_unlabeled()) continue;
        std::vector<uint64_t> sizes = order.len() == kNdim ? padded(tensor.shape(), true) : tensor.shape().sizes();
        if (inputs.size() == 1 && first_output_[o.index()]) {
          // An anchor pads an operand of fewer axes with 1s after its first (a host convolution's bias
          // [16] as [16, 1, 1, 1]); the leading 1s here would give the one operand of the operator
          // writing it ([1, 1, 1, 16]) another shape than its output, which its check refuses.
          const TensorShape& y = tensors.try_get(*first_output_[o.index()]).shape();
          if (y.is_labeled() && y.sizes() != sizes && without_ones(y.sizes()) == without_ones(tensor.shape().sizes())) {
            tensor.set_shape(y);
            continue;
          }
        }
        label(tensor, order, std::move(sizes));
      }
      break;
    }
    case LayoutConversionType::Attribute:
      if (const auto* p = opt.get_if<op::Permute>()) {
        const Tensor& x = tensors.try_get(p->input);
        const Tensor& y = tensors.try_get(p->output);
        TensorShape shape = permuted(p->perm, inverse(p->perm), y, x, x, y);
        if (shape.is_labeled()) order = shape.axes();
        tensors.try_get_mut(p->input).set_shape(std::move(shape));
      } else {
        not_compilable(op);
      }
      break;
    case LayoutConversionType::Terminate:
      break;
  }
  if (is_conv2d_like(opt)) {
    if (std::optional<TensorIndex> b = bias_tensor(opt)) {
      Tensor& bias = tensors.try_get_mut(*b);
      std::vector<uint64_t> sizes = bias.shape().sizes();
      if (sizes.size() > kNdim) throw npu::Error("the length of `dims` should be at most 4.");
      bias.set_shape(TensorShape(LabeledShape::from_dims(sizes)));
    }
  }
}

void LayoutInference::downstream_local(OperatorIndex o, AxisSet& order, TensorMap& tensors) const {
  const Operator& op = (*operators_)[o.index()];
  const OperatorOption& opt = op.option;
  const std::optional<TensorIndex>& output = first_output_[o.index()];
  if (!output) throw npu::Panic("operator without output in layout inference");
  switch (opt.layout_conversion_type(tensors).value()) {
    case LayoutConversionType::Implicit:
    case LayoutConversionType::Transparent: {
      Tensor& y = tensors.try_get_mut(*output);
      bool front = opt.layout_conversion_type(tensors) == LayoutConversionType::Transparent;
      if (y.shape().is_unlabeled()) label(y, order, padded(y.shape(), front));
      break;
    }
    case LayoutConversionType::Attribute:
      if (const auto* p = opt.get_if<op::Permute>()) {
        const Tensor& x = tensors.try_get(p->input);
        const Tensor& y = tensors.try_get(p->output);
        TensorShape shape = permuted(p->perm, p->perm, x, y, x, y);
        if (shape.is_labeled()) order = shape.axes();
        tensors.try_get_mut(p->output).set_shape(std::move(shape));
      } else {
        not_compilable(op);
      }
      break;
    case LayoutConversionType::Terminate:
      break;
  }
}

template <class Local>
void LayoutInference::walk(const TensorMap& tensors, Local&& local) {
  const std::vector<Operator>& ops = *operators_;
  visited_.assign(ops.size(), false);
  // Marks an operator visited; false when it already was.
  auto visit = [&](OperatorIndex i) {
    if (visited_.at(i.index())) return false;
    visited_[i.index()] = true;
    return true;
  };
  auto code = [&](OperatorIndex i) { return ops[i.index()].option.layout_conversion_type(tensors).value(); };

  std::vector<Step> stack;
  for (size_t a = 0; a < ops.size(); ++a) {
    OperatorIndex anchor(a);
    if (code(anchor) != LayoutConversionType::Implicit) continue;
    visit(anchor);
    stack.clear();
    stack.push_back({false, anchor, model_order_});
    stack.push_back({true, anchor, model_order_});  // upstream first, then downstream
    while (!stack.empty()) {
      Step& s = stack.back();
      if (s.phase == 0) {
        local(s.upstream, s.op, s.order, anchor);
        if (s.upstream) {
          s.neighbours = writers_.of(s.op);
          s.phase = 2;
        } else {
          s.phase = 1;
          if (ops[s.op.index()].option.layout_inputs().size() > 1) {
            Step up{true, s.op, s.order};
            stack.push_back(std::move(up));  // label the other inputs before going on
          }
        }
        continue;
      }
      if (s.phase == 1) {
        s.neighbours = readers_.of(s.op);
        s.phase = 2;
        continue;
      }
      if (s.next == s.neighbours.size()) {
        stack.pop_back();
        continue;
      }
      OperatorIndex n = s.neighbours[s.neighbours.size() - 1 - s.next++];
      if (code(n) == LayoutConversionType::Terminate) {
        visit(n);
        continue;
      }
      if (!visit(n)) continue;
      if (s.upstream) {
        // Without an output, the list's own out-of-range error.
        const std::optional<TensorIndex>& output = first_output_[n.index()];
        const Tensor& first = tensors.try_get(output ? *output : ops[n.index()].option.outputs().at(0));
        AxisSet order = first.shape().is_labeled() ? first.shape().axes() : s.order;
        stack.push_back({true, n, std::move(order)});
      } else {
        stack.push_back({false, n, s.order});
      }
    }
  }
}

void LayoutInference::run(TensorMap& tensors) {
  walk(tensors, [&](bool upstream, OperatorIndex o, AxisSet& order, OperatorIndex) {
    if (upstream) upstream_local(o, order, tensors);
    else downstream_local(o, order, tensors);
  });
}

std::map<TensorIndex, OperatorIndex> LayoutInference::reach(const TensorMap& tensors) {
  std::map<TensorIndex, OperatorIndex> reached;
  walk(tensors, [&](bool upstream, OperatorIndex o, AxisSet&, OperatorIndex anchor) {
    const OperatorOption& opt = (*operators_)[o.index()].option;
    auto tried = [&](TensorIndex t) {
      if (tensors.try_get(t).shape().is_unlabeled()) reached.emplace(t, anchor);
    };
    const auto* permute = opt.get_if<op::Permute>();
    switch (opt.layout_conversion_type(tensors).value()) {
      case LayoutConversionType::Implicit:
      case LayoutConversionType::Transparent:
        if (!upstream) {
          const std::optional<TensorIndex>& output = first_output_[o.index()];
          if (!output) throw npu::Panic("operator without output in layout inference");
          tried(*output);
        } else {
          for (const TensorIndex& t : labeled_inputs(opt)) tried(t);
        }
        break;
      case LayoutConversionType::Attribute:
        if (permute) tried(upstream ? permute->input : permute->output);
        break;
      case LayoutConversionType::Terminate:
        break;
    }
  });
  return reached;
}

void infer_layouts(const std::vector<Operator>& operators, TensorMap& tensors, const AxisSet& model_order) {
  LayoutInference(operators, model_order).run(tensors);
}

}  // namespace npu_ir
