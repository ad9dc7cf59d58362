// Quantization alignment of Pad, Slice and Concatenation, and the Retype insertion it uses.
#include "npu_ir/graph_passes.h"
#include <algorithm>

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

// Whether the pass rewrites the operator: a quantized Pad, Slice or Concatenation.
bool to_align(const OperatorOption& o) { return o.is_pad() || o.is(OperatorKind::Slice) || o.is_concatenation(); }

// The pass over the first n operators of a target, which edits either a graph or the parts of
// one not built yet. Every tensor the pass reads is one it found.
template <class Target>
void align_operators(Target& target, size_t n) {
  auto touches_float32 = [&](const OperatorOption& o) {
    for (const auto& list : {o.inputs(), o.outputs()}) {
      for (const TensorIndex& t : list) {
        if (target.element_type(t).kind() == ElementKind::Float32) return true;
      }
    }
    return false;
  };
  for (size_t i = 0; i < n; ++i) {
    const OperatorOption& peek = target.operator_at(i).option;
    if (!to_align(peek)) continue;
    if (touches_float32(peek)) continue;
    // A copy: the insertions below may move the operators.
    const Operator op = target.operator_at(i);
    const OperatorOption& o = op.option;
    if (o.is_pad() || o.is(OperatorKind::Slice)) {
      const TensorIndex out = o.output(0);
      // The output's whole tensor, in the input's quantization.
      TensorIndex t = target.add_copy(out, target.element_type(o.input(0)), true);
      Operator moved = op;
      moved.option.set_first_output(t);
      target.insert(std::move(moved));
      target.insert(Operator(op.name, retype(t, out)));
    } else {
      ElementType out_type = target.element_type(o.output(0));
      Operator concat = op;
      std::vector<TensorIndex> inputs = concat.option.inputs();
      for (size_t j = 0; j < inputs.size(); ++j) {
        // Graph::add_retype, then the Retype named after the Concatenation.
        TensorIndex r = target.add_copy(inputs[j], out_type, false);
        target.insert(Operator(retype(inputs[j], r)));
        concat.option.set_input(j, r);
        target.name_producer(r, concat.name);
      }
      target.insert(std::move(concat));
    }
  }
}

// What the pass reads and adds of the tensors, on the map it edits.
struct TensorSide {
  TensorMap& tensors;
  const ElementType& element_type(TensorIndex t) const { return tensors.try_get(t).element_type(); }
  TensorIndex add_copy(TensorIndex source, ElementType type, bool whole) {
    Tensor copy = whole ? tensors.try_get(source) : Tensor::empty_like(tensors.try_get(source));
    copy.set_element_type(std::move(type));
    return tensors.push(std::move(copy));
  }
};

// The pass on a graph, with the graph's own insertion (checked, indexes kept).
struct GraphTarget : TensorSide {
  Graph& g;
  const Operator& operator_at(size_t i) const { return g.operator_at(OperatorIndex(i)); }
  void insert(Operator op) { g.insert_operator(std::move(op)); }
  void name_producer(TensorIndex t, std::string name) { g.set_producer_name(t, std::move(name)); }
};

// The pass on the parts of a graph not built yet: the same insertions, checked the same way, on
// the operator list and the tensor map, with no indexes to keep.
struct PartsTarget : TensorSide {
  std::vector<Operator>& operators;
  OperatorVerifier verify = operator_verifier();

  const Operator& operator_at(size_t i) const { return operators.at(i); }
  void insert(Operator op) {
    if (verify) verify(tensors, op);
    operators.push_back(std::move(op));
  }
  // The producer of a tensor just added is the last operator that writes it.
  void name_producer(TensorIndex t, std::string name) {
    for (size_t k = operators.size(); k-- > 0;) {
      const std::vector<TensorIndex> outs = operators[k].option.outputs();
      if (std::find(outs.begin(), outs.end(), t) != outs.end()) {
        operators[k].name = std::move(name);
        return;
      }
    }
    throw npu::Error("no producer exists for tensor #" + t.to_string());
  }
};

}  // namespace

TensorIndex Graph::add_retype(TensorIndex t, ElementType e) {
  Tensor copy = Tensor::empty_like(get_tensor(t));
  copy.set_element_type(std::move(e));
  TensorIndex out = add_tensor(std::move(copy));
  insert_unnamed_operator(retype(t, out));
  return out;
}

void align_data_movement_quantization(Graph& g) {
  GraphTarget target{{g.tensors_mut()}, g};
  align_operators(target, g.operator_count());
  g.prune_operators();
}

Graph aligned_graph_from_parts(TensorMap tensors, std::vector<Operator> operators, std::vector<TensorIndex> inputs,
                               std::vector<TensorIndex> outputs) {
  // The pass's insertions need no index: made on the parts, the graph's indexes are built once,
  // for the operators its pruning keeps.
  PartsTarget target{{tensors}, operators};
  align_operators(target, operators.size());
  return Graph::pruned_from_parts(std::move(tensors), std::move(operators), std::move(inputs), std::move(outputs));
}

}  // namespace npu_ir
