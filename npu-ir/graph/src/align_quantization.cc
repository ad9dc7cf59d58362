// Quantization alignment of Pad, Slice and Concatenation, and the Retype insertion it uses.
#include "npu_ir/graph_passes.h"
#include "npu_utils/error.h"

namespace npu_ir {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;

namespace {

OperatorOption retype(TensorIndex in, TensorIndex out) {
  op::Retype r;
  r.input = in;
  r.output = out;
  return r;
}

bool touches_float32(const Graph& g, const OperatorOption& o) {
  for (const auto& list : {o.inputs(), o.outputs()}) {
    for (const TensorIndex& t : list) {
      if (g.get_tensor(t).element_type().kind() == ElementKind::Float32) return true;
    }
  }
  return false;
}

}  // namespace

TensorIndex Graph::add_retype(TensorIndex t, ElementType e) {
  Tensor copy = Tensor::empty_like(get_tensor(t));
  copy.set_element_type(std::move(e));
  TensorIndex out = add_tensor(std::move(copy));
  insert_unnamed_operator(retype(t, out));
  return out;
}

void align_data_movement_quantization(Graph& g) {
  const size_t n = g.operator_count();
  for (size_t i = 0; i < n; ++i) {
    const OperatorOption& peek = g.operator_at(OperatorIndex(i)).option;
    const bool pad_or_slice = peek.is_pad() || peek.is(OperatorKind::Slice);
    if (!pad_or_slice && !peek.is_concatenation()) continue;
    if (touches_float32(g, peek)) continue;
    // A copy: the insertions below may move the graph's operators.
    const Operator op = g.operator_at(OperatorIndex(i));
    const OperatorOption& o = op.option;
    if (pad_or_slice) {
      ElementType in_type = g.get_tensor(o.input(0)).element_type();
      const TensorIndex out = o.output(0);
      Tensor inner = g.get_tensor(out);
      inner.set_element_type(std::move(in_type));
      TensorIndex t = g.add_tensor(std::move(inner));
      Operator moved = op;
      moved.option.set_first_output(t);
      g.insert_operator(std::move(moved));
      g.insert_operator(Operator(op.name, retype(t, out)));
    } else {
      ElementType out_type = g.get_tensor(o.output(0)).element_type();
      Operator concat = op;
      std::vector<TensorIndex> inputs = concat.option.inputs();
      for (size_t j = 0; j < inputs.size(); ++j) {
        TensorIndex r = g.add_retype(inputs[j], out_type);
        concat.option.set_input(j, r);
        g.set_producer_name(r, concat.name);
      }
      g.insert_operator(std::move(concat));
    }
  }
  g.prune_operators();
}

}  // namespace npu_ir
