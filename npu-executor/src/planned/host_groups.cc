// Runs of OnnxRuntime operators combined into one model and called once (see host_groups.h).
// Steps aside wherever the plain path would meet the run differently (see host_groups.h).
#include "host_groups.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include "../calculate_entry.h"
#include "npu_executor_common/calculate/sub_models.h"
#include "npu_executor_common/kernels/operand_steps.h"
#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/ort_session.h"
#include "planned_output.h"

namespace npu_executor_common::calculate::graph {

using npu_ir_common::Tensor;
using npu_ir_common::TensorIndex;

struct OnnxRuntimeGroups::Group {
  struct Member {
    npu_ir::OperatorIndex op;
    npu_ir_common::Buffer model;                  // as planned, checked again by each run
    std::shared_ptr<const ModelSession> session;  // the member's own
    std::size_t first_output = 0;                 // its outputs' place among the combined model's
    std::size_t output_count = 0;
    std::vector<std::optional<PlannedOutput>> planned;  // per output tensor of the operator
  };
  // A combined input: the tensor feeding it and the member input whose declaration binds it.
  struct Input {
    TensorIndex tensor;
    std::size_t member = 0, member_position = 0;
    std::string name;
    std::size_t position = 0;  // in the combined session
  };
  // A member input that an earlier member's output (combined output `output`) feeds.
  struct Edge {
    TensorIndex tensor;
    std::size_t member = 0, member_position = 0, output = 0;
  };
  std::size_t first_step = 0;
  std::vector<Member> members;
  std::vector<TensorIndex> ready;  // the members' inputs that no member writes: ready before the call
  std::vector<Input> inputs;
  std::vector<Edge> edges;
  std::shared_ptr<const ModelSession> session;  // the combined model's; a lone member's own
};

namespace {

// Every value name a graph uses, in its nodes' subgraphs too.
void collect_names(const npu_onnx::GraphProto& g, std::set<std::string>& names) {
  for (const auto& v : g.input) names.insert(v.name);
  for (const auto& v : g.output) names.insert(v.name);
  for (const auto& v : g.value_info) names.insert(v.name);
  for (const auto& t : g.initializer) names.insert(t.name);
  for (const auto& n : g.node) {
    names.insert(n.input.begin(), n.input.end());
    names.insert(n.output.begin(), n.output.end());
    for (const auto& a : n.attribute) {
      if (a.g) collect_names(*a.g, names);
      for (const auto& sub : a.graphs) collect_names(sub, names);
    }
  }
  names.erase("");
}

const npu_onnx::ValueInfoProto* value_named(const std::vector<npu_onnx::ValueInfoProto>& list, const std::string& name) {
  for (const auto& v : list) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

std::optional<std::int32_t> element_of(const npu_onnx::ValueInfoProto* v) {
  if (v == nullptr || !v->type || !v->type->value) return std::nullopt;
  const auto* t = std::get_if<npu_onnx::Tensor>(&*v->type->value);
  if (t == nullptr) return std::nullopt;
  return t->elem_type;
}

// Whether a node of the graph is a Div or Mod of the default domain whose divisor is `name`, of
// an integer type (ONNX's TensorProto.DataType).
bool divides_integers_by(const npu_onnx::GraphProto& g, const std::string& name, std::int32_t element) {
  if (npu_onnx::integer_element_bytes(element) == 0) return false;
  return std::ranges::any_of(g.node, [&](const npu_onnx::NodeProto& n) { return npu_onnx::divides(n) && n.input[1] == name; });
}

// The tensors the operator reads, its model among them.
std::vector<TensorIndex> graph_inputs_of(const npu_ir::op::OnnxRuntime& o) {
  std::vector<TensorIndex> out(o.inputs.begin(), o.inputs.end());
  out.push_back(o.model);
  return out;
}

// Attaches an output as the entry does.
void install_output(Tensor& t, const kernels::SubModelOutput& r, const npu_ir_common::TensorShape& computed) {
  kernels::check_sub_model_output(t, r.buffer, computed);
  if (r.new_shape && t.shape().is_dynamic()) t.set_shape(kernels::determined_shape_of(*r.new_shape));
  t.set_buffer_unchecked(r.buffer);
  t.verify();
}

// One OnnxRuntime step as a candidate member.
struct Candidate {
  const npu_ir::Graph* graph = nullptr;
  std::size_t step = 0;
  npu_ir::OperatorIndex op;
  const npu_ir::op::OnnxRuntime* option = nullptr;
  npu_ir_common::Buffer model_bytes;
  npu_onnx::ModelProto model;
  std::shared_ptr<const ModelSession> session;
  SessionFeed feed;
};

std::optional<Candidate> candidate(const npu_ir::Graph& graph, std::size_t step, npu_ir::OperatorIndex op,
                                   OnnxRuntimeSessions& sessions) {
  const npu_ir::OperatorOption& option = graph.operator_at(op).option;
  const auto* o = option.get_if<npu_ir::op::OnnxRuntime>();
  if (o == nullptr || option.clipping() != nullptr || !graph.tensors().contains(o->model)) return std::nullopt;
  const Tensor& model = graph.tensors().try_get(o->model);
  if (!model.has_data()) return std::nullopt;
  try {
    Candidate c{&graph, step, op, o, model.buffer(), npu_onnx::ModelProto::decode(model.buffer().as_bytes()),
                sessions.session(model.buffer().as_bytes()), {}};
    if (!c.model.graph || !c.model.training_info.empty() || !c.model.graph->sparse_initializer.empty()) return std::nullopt;
    std::vector<const Tensor*> tensors;
    for (TensorIndex t : o->inputs) {
      if (!graph.tensors().contains(t)) return std::nullopt;
      tensors.push_back(&graph.tensors().try_get(t));
    }
    for (TensorIndex t : o->outputs) {
      if (!graph.tensors().contains(t)) return std::nullopt;
    }
    c.feed = session_feed(*c.session, tensors);
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The combined model as it grows, member by member.
struct Builder {
  using Group = OnnxRuntimeGroups::Group;
  struct Produced {
    std::string name;
    std::size_t output = 0;
    std::optional<std::int32_t> element;
  };
  Group group;
  npu_onnx::ModelProto model;
  std::set<std::string> names;       // every value name the members use
  std::set<std::string> node_names;  // the members' node names (not empty)
  std::map<std::uint64_t, Produced> produced;      // by the tensor a member writes
  std::map<std::string, std::size_t> external;     // a combined input's name: its place in group.inputs

  // Adds the member; false, with the builder left part-way, where it cannot join.
  bool add(const Candidate& c);
  // The group with its combined session, when the session is made; a lone member's is its own.
  std::optional<Group> finish(OnnxRuntimeSessions& sessions) const;
};

bool Builder::add(const Candidate& c) {
  const npu_onnx::GraphProto& g = *c.model.graph;
  const npu_onnx::ort::SessionFacts& facts = session_facts(*c.session);
  const std::size_t member = group.members.size();
  if (member == 0) {
    group.first_step = c.step;
    model.ir_version = c.model.ir_version;
    model.graph.emplace();
  }
  npu_onnx::GraphProto& combined = *model.graph;
  // The member's names that are also an earlier member's: its inputs that an earlier member writes
  // or that feed an earlier member too.
  std::set<std::string> shared;
  std::vector<Group::Input> inputs;
  for (std::size_t k = 0; k < c.feed.inputs.size(); ++k) {
    const std::size_t position = c.feed.positions[k];
    const TensorIndex t = c.option->inputs[c.feed.inputs[k]];
    const npu_onnx::ort::SessionFacts::Input& in = facts.inputs.at(position);
    const npu_onnx::ValueInfoProto* declared = value_named(g.input, in.name);
    if (!in.is_tensor || declared == nullptr) return false;
    if (auto it = produced.find(t.value); it != produced.end()) {
      const std::optional<std::int32_t> element = element_of(declared);
      if (it->second.name != in.name || !element || it->second.element != element) return false;
      // An integer divisor stays an input of the call that divides by it, where the values are
      // looked at before ONNX Runtime's kernel would trap on a 0.
      if (divides_integers_by(g, in.name, *element)) return false;
      group.edges.push_back({t, member, position, it->second.output});
      shared.insert(in.name);
    } else if (auto e = external.find(in.name); e != external.end()) {
      const npu_onnx::ValueInfoProto* was = value_named(combined.input, in.name);
      if (group.inputs[e->second].tensor != t || was == nullptr || !(*was == *declared)) return false;
      shared.insert(in.name);
    } else {
      inputs.push_back({t, member, position, in.name, 0});
    }
  }
  std::set<std::string> own;
  collect_names(g, own);
  for (const std::string& name : own) {
    if (names.contains(name) && !shared.contains(name)) return false;
  }
  for (const auto& v : g.output) {
    if (shared.contains(v.name)) return false;
  }
  for (const auto& n : g.node) {
    if (!n.name.empty() && !node_names.insert(n.name).second) return false;
  }
  for (const auto& set : c.model.opset_import) {
    auto it = std::ranges::find_if(model.opset_import, [&](const auto& s) { return s.domain == set.domain; });
    if (it == model.opset_import.end()) {
      model.opset_import.push_back(set);
    } else if (it->version != set.version) {
      return false;
    }
  }
  model.ir_version = std::max(model.ir_version, c.model.ir_version);
  for (const auto& v : g.input) {
    if (!shared.contains(v.name)) combined.input.push_back(v);
  }
  for (const auto& t : g.initializer) {
    if (!shared.contains(t.name)) combined.initializer.push_back(t);
  }
  for (const auto& v : g.value_info) {
    if (!shared.contains(v.name)) combined.value_info.push_back(v);
  }
  combined.node.insert(combined.node.end(), g.node.begin(), g.node.end());
  const std::size_t first_output = combined.output.size();
  for (std::size_t j = 0; j < g.output.size(); ++j) {
    combined.output.push_back(g.output[j]);
    if (j < c.option->outputs.size()) {
      produced[c.option->outputs[j].value] = {g.output[j].name, first_output + j, element_of(&g.output[j])};
    }
  }
  for (Group::Input& in : inputs) {
    external[in.name] = group.inputs.size();
    group.inputs.push_back(std::move(in));
  }
  for (TensorIndex t : graph_inputs_of(*c.option)) {
    if (!produced.contains(t.value) && std::ranges::find(group.ready, t) == group.ready.end()) group.ready.push_back(t);
  }
  std::vector<std::optional<PlannedOutput>> planned;
  for (TensorIndex t : c.option->outputs) planned.push_back(PlannedOutput::of(c.graph->tensors().try_get(t)));
  group.members.push_back({c.op, c.model_bytes, c.session, first_output, g.output.size(), std::move(planned)});
  names.insert(own.begin(), own.end());
  return true;
}

std::optional<Builder::Group> Builder::finish(OnnxRuntimeSessions& sessions) const {
  if (group.members.empty()) return std::nullopt;
  Group made = group;
  try {
    // Of one member, the combined model would be the member's own.
    made.session = made.members.size() == 1 ? made.members[0].session : sessions.session(model.encode_to_vec());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const npu_onnx::ort::SessionFacts& facts = session_facts(*made.session);
  const auto& outputs = model.graph->output;
  if (facts.output_names.size() != outputs.size()) return std::nullopt;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (facts.output_names[i] != outputs[i].name) return std::nullopt;
  }
  for (Group::Input& in : made.inputs) {
    auto it = std::ranges::find_if(facts.inputs, [&](const auto& f) { return f.name == in.name; });
    if (it == facts.inputs.end()) return std::nullopt;
    in.position = static_cast<std::size_t>(it - facts.inputs.begin());
  }
  return made;
}

// Whether the operator's neighbour in the order at `step` is left to an ONNX Runtime call.
bool is_onnxruntime(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order,
                    const std::vector<bool>& native, std::size_t step) {
  return step < order.size() && !(step < native.size() && native[step]) &&
         graph.operator_at(order[step]).option.get_if<npu_ir::op::OnnxRuntime>() != nullptr;
}

}  // namespace

OnnxRuntimeGroups::OnnxRuntimeGroups(const npu_ir::Graph& graph, std::span<const npu_ir::OperatorIndex> order,
                                     OnnxRuntimeSessions& sessions, const std::vector<bool>& native)
    : group_at_(order.size(), -1) {
  std::optional<Builder> current;
  auto close = [&] {
    if (!current) return;
    if (std::optional<Group> made = current->finish(sessions)) {
      group_at_[made->first_step] = static_cast<std::int32_t>(groups_.size());
      groups_.push_back(std::move(*made));
    }
    current.reset();
  };
  for (std::size_t step = 0; step < order.size(); ++step) {
    std::optional<Candidate> c =
        is_onnxruntime(graph, order, native, step) ? candidate(graph, step, order[step], sessions) : std::nullopt;
    if (!c) {
      close();
      continue;
    }
    if (current) {
      Builder next = *current;
      if (next.add(*c)) {
        current = std::move(next);
        continue;
      }
      close();
    }
    current.emplace();
    if (!current->add(*c)) current.reset();
  }
  close();
}

OnnxRuntimeGroups::~OnnxRuntimeGroups() = default;

std::vector<std::vector<npu_ir::OperatorIndex>> OnnxRuntimeGroups::groups() const {
  std::vector<std::vector<npu_ir::OperatorIndex>> out;
  for (const Group& g : groups_) {
    if (g.members.size() < 2) continue;
    out.emplace_back();
    for (const Group::Member& m : g.members) out.back().push_back(m.op);
  }
  return out;
}

namespace {

// A list of `n` items on the stack for the few of the usual group, else on the heap: a call's
// allocations are a good part of its fixed cost.
template <class T, std::size_t kOnStack = 8>
class SmallList {
 public:
  explicit SmallList(std::size_t n) : n_(n), heap_(n > kOnStack ? n : 0) {}
  SmallList(const SmallList&) = delete;
  SmallList& operator=(const SmallList&) = delete;
  std::span<T> items() { return heap_.empty() ? std::span<T>(stack_).first(n_) : std::span<T>(heap_); }

 private:
  std::size_t n_;
  std::array<T, kOnStack> stack_{};
  std::vector<T> heap_;
};

// The shape a result gives its output tensor: the determined dynamic shape of its sizes for a
// tensor declared with a dynamic shape, none for the others.
std::optional<npu_ir_common::TensorShape> new_shape_of(const Tensor& t, const npu_ir_common::TensorShape& made) {
  if (!t.shape().is_dynamic()) return std::nullopt;
  return kernels::determined_shape_of(made);
}

}  // namespace

bool OnnxRuntimeGroups::compute(std::size_t step, npu_ir::Graph& graph, std::span<std::uint8_t> marks) const {
  if (step < marks.size() && marks[step] == kInstalled) return true;
  if (step >= group_at_.size() || group_at_[step] < 0) return false;
  const Group& g = groups_[static_cast<std::size_t>(group_at_[step])];
  if (g.first_step + g.members.size() > marks.size()) return false;
  npu_ir_common::TensorMap& tensors = graph.tensors_mut();
  const std::optional<std::span<const npu_ir_common::TensorShape* const>> fixed = fixed_output_shapes(*g.session);
  SmallList<npu_ir_common::Buffer> fixed_buffers(fixed ? fixed->size() : 0);
  OnnxRuntimeOutputs plain;
  std::vector<const npu_ir_common::TensorShape*> plain_shapes;
  // The call's outputs and their shapes, in the combined model's output order.
  std::span<npu_ir_common::Buffer> buffers;
  std::span<const npu_ir_common::TensorShape* const> shapes;
  try {
    // The combined model stands for the members' models as planned: the very buffer planned
    // (whose bytes no writer changes) or one of the same bytes.
    for (const Group::Member& m : g.members) {
      const auto* o = graph.operator_at(m.op).option.get_if<npu_ir::op::OnnxRuntime>();
      if (o == nullptr) return false;
      const npu_ir_common::Buffer& model = tensors.try_get(o->model).buffer();
      if (!(model.shares_storage_with(m.model) && model.len() == m.model.len()) && !(model == m.model)) return false;
    }
    for (TensorIndex t : g.ready) {
      if (!entry::is_ready(tensors.try_get(t))) return false;
    }
    SmallList<SessionInput> fed_list(g.inputs.size());
    const std::span<SessionInput> fed = fed_list.items();
    for (std::size_t k = 0; k < g.inputs.size(); ++k) {
      const Group::Input& in = g.inputs[k];
      const Tensor& t = tensors.try_get(in.tensor);
      fed[k] = {in.position, &t.buffer(), &t, g.members[in.member].session.get(), in.member_position};
    }
    // Outputs of fixed shapes are written into buffers the session hands over as they are; the
    // plain run gives the same bytes where that one cannot run.
    if (fixed && run_kept_session_into(*g.session, fed, fixed_buffers.items())) {
      buffers = fixed_buffers.items();
      shapes = *fixed;
    } else {
      plain = run_kept_session(*g.session, fed);
      buffers = plain.buffers;
      for (const npu_ir_common::TensorShape& shape : plain.shapes) plain_shapes.push_back(&shape);
      shapes = plain_shapes;
    }
    // A value between two members reaches its reader with the sizes the reader's own call would
    // bind it with, or the call does not stand for the members' calls.
    for (const Group::Edge& e : g.edges) {
      if (e.output >= shapes.size()) return false;
      const npu_ir_common::TensorShape& made = *shapes[e.output];
      const Tensor& t = tensors.try_get(e.tensor);
      const npu_ir_common::TensorShape installed = t.shape().is_dynamic() ? kernels::determined_shape_of(made) : t.shape();
      const std::optional<std::vector<std::int64_t>> bound =
          bound_sizes(*g.members[e.member].session, e.member_position, installed);
      const std::vector<std::uint64_t> sizes = made.sizes();
      if (!bound || !std::ranges::equal(*bound, sizes, [](std::int64_t a, std::uint64_t b) {
            return a >= 0 && static_cast<std::uint64_t>(a) == b;
          }))
        return false;
    }
    // Each member's outputs as its own call collects them (the operator's outputs and the
    // model's, the shorter list ending the walk), each checked against its tensor on a copy first
    // (unless planned), so that nothing is installed unless everything fits.
    for (const Group::Member& m : g.members) {
      const auto* o = graph.operator_at(m.op).option.get_if<npu_ir::op::OnnxRuntime>();
      if (m.first_output + m.output_count > buffers.size() || m.first_output + m.output_count > shapes.size())
        return false;
      const std::size_t n = std::min(o->outputs.size(), m.output_count);
      for (std::size_t i = 0; i < n; ++i) {
        const Tensor& t = tensors.try_get(o->outputs[i]);
        const npu_ir_common::Buffer& buffer = buffers[m.first_output + i];
        if (!t.shape().is_dynamic() && i < m.planned.size() && m.planned[i] && m.planned[i]->takes(t, buffer.len()))
          continue;
        Tensor probe = t;
        install_output(probe, {o->outputs[i], buffer, new_shape_of(t, *shapes[m.first_output + i])},
                       *shapes[m.first_output + i]);
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  for (const Group::Member& m : g.members) {
    const auto* o = graph.operator_at(m.op).option.get_if<npu_ir::op::OnnxRuntime>();
    const std::size_t n = std::min(o->outputs.size(), m.output_count);
    for (std::size_t i = 0; i < n; ++i) {
      Tensor& t = tensors.try_get_mut(o->outputs[i]);
      const std::size_t k = m.first_output + i;
      if (std::optional<npu_ir_common::TensorShape> shape = new_shape_of(t, *shapes[k])) t.set_shape(std::move(*shape));
      t.set_buffer_unchecked(std::move(buffers[k]));
      t.verify();
    }
  }
  for (std::size_t m = 1; m < g.members.size(); ++m) marks[g.first_step + m] = kInstalled;
  return true;
}

}  // namespace npu_executor_common::calculate::graph
