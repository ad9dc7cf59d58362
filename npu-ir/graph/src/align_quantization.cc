// Quantization alignment of Pad, Slice and Concatenation, and the Retype insertion it uses.
#include "npu_ir/graph_passes.h"
#include <algorithm>
#include <optional>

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

// The pass over the first n operators of a target, which either edits a graph or plans the same
// edits ahead on an operator list and a tensor map. Every tensor the pass reads is one it found.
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

// The pass on a graph, with the graph's own insertion (checked, indexes kept).
struct GraphTarget {
  Graph& g;
  const Operator& operator_at(size_t i) const { return g.operator_at(OperatorIndex(i)); }
  const ElementType& element_type(TensorIndex t) const { return g.get_tensor(t).element_type(); }
  TensorIndex add_copy(TensorIndex source, ElementType type, bool whole) {
    Tensor copy = whole ? g.get_tensor(source) : Tensor::empty_like(g.get_tensor(source));
    copy.set_element_type(std::move(type));
    return g.add_tensor(std::move(copy));
  }
  void insert(Operator op) { g.insert_operator(std::move(op)); }
  void name_producer(TensorIndex t, std::string name) { g.set_producer_name(t, std::move(name)); }
};

// The pass planned on an operator list and a tensor map before the graph exists; `appendix`
// replays it later, once the tensors are final, as GraphTarget would have run it then.
struct PlanTarget {
  const std::vector<Operator>& operators;
  const TensorMap& tensors;
  TensorIndex first_new;
  // One step of the replay: add planned tensor k, insert planned operator k, or rename planned
  // operator k.
  struct Step {
    enum Kind { AddTensor, Insert, Rename } kind;
    size_t k;
    std::string name;
  };
  struct NewTensor {
    TensorIndex source;
    ElementType type;
    bool whole;
  };
  std::vector<Step> steps;
  std::vector<NewTensor> new_tensors;
  std::vector<Operator> inserted;

  const Operator& operator_at(size_t i) const { return operators.at(i); }
  const ElementType& element_type(TensorIndex t) const { return tensors.try_get(t).element_type(); }
  TensorIndex add_copy(TensorIndex source, ElementType type, bool whole) {
    const uint64_t k = new_tensors.size();
    if (first_new.value + k == UINT64_MAX) throw npu::Error("the tensor map has no free index");
    tensors.try_get(source);
    new_tensors.push_back({source, std::move(type), whole});
    steps.push_back({Step::AddTensor, k, {}});
    return TensorIndex(first_new.value + k);
  }
  void insert(Operator op) {
    steps.push_back({Step::Insert, inserted.size(), {}});
    inserted.push_back(std::move(op));
  }
  // The producer of a planned tensor is the last planned operator that writes it.
  void name_producer(TensorIndex t, std::string name) {
    for (size_t k = inserted.size(); k-- > 0;) {
      const std::vector<TensorIndex> outs = inserted[k].option.outputs();
      if (std::find(outs.begin(), outs.end(), t) != outs.end()) {
        steps.push_back({Step::Rename, k, std::move(name)});
        return;
      }
    }
    throw npu::Panic("a planned tensor has no planned producer");
  }

  Graph::PlannedAppendix appendix() && {
    Graph::PlannedAppendix a;
    for (const Operator& op : inserted) {
      a.inputs.push_back(op.option.inputs());
      a.outputs.push_back(op.option.outputs());
    }
    for (size_t k = 0; k < new_tensors.size(); ++k) {
      const TensorIndex t(first_new.value + k);
      a.tensors.push_back(t);
      if (new_tensors[k].whole && tensors.try_get(new_tensors[k].source).has_data()) a.tensors_with_data.push_back(t);
    }
    a.append = [steps = std::move(steps), new_tensors = std::move(new_tensors), inserted = std::move(inserted),
                first = first_new](TensorMap& map, std::vector<Operator>& ops) mutable {
      const OperatorVerifier verify = operator_verifier();
      const size_t base = ops.size();
      for (Step& step : steps) {
        switch (step.kind) {
          case Step::AddTensor: {
            NewTensor& n = new_tensors[step.k];
            const Tensor& source = map.try_get(n.source);
            Tensor copy = n.whole ? source : Tensor::empty_like(source);
            copy.set_element_type(std::move(n.type));
            npu::check_invariant(map.push(std::move(copy)).value == first.value + step.k,
                                 "a planned tensor gets its planned index");
            break;
          }
          case Step::Insert:
            if (verify) verify(map, inserted[step.k]);
            ops.push_back(std::move(inserted[step.k]));
            break;
          case Step::Rename:
            ops[base + step.k].name = std::move(step.name);
            break;
        }
      }
    };
    return a;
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
  GraphTarget target{g};
  align_operators(target, g.operator_count());
  g.prune_operators();
}

Graph aligned_graph_from_parts(TensorMap tensors, std::vector<Operator> operators, std::vector<TensorIndex> inputs,
                               std::vector<TensorIndex> outputs,
                               const std::function<void(const std::vector<Operator>&, TensorMap&)>& beside) {
  // The pass reads element types and data, which the layouts `beside` sets leave alone, so its
  // edits can be planned before the graph exists and its pruning worked out beside `beside`;
  // the planned operators are checked and appended once the tensors are final, as the pass would
  // have inserted them. Should planning fail, the pass runs as it stands, to fail in its turn.
  std::optional<Graph::PlannedAppendix> appendix;
  try {
    PlanTarget plan{operators, tensors, tensors.next_index(), {}, {}, {}};
    align_operators(plan, operators.size());
    appendix = std::move(plan).appendix();
  } catch (const std::exception&) {
  }
  if (appendix) {
    return Graph::pruned_from_parts(std::move(tensors), std::move(operators), std::move(inputs), std::move(outputs),
                                    beside, &*appendix);
  }
  Graph g = Graph::from_parts(std::move(tensors), std::move(operators), std::move(inputs), std::move(outputs), beside);
  align_data_movement_quantization(g);
  return g;
}

}  // namespace npu_ir
