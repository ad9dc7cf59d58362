// Fixing open input dimensions (--input-shape) and refusing the ones left open.
#include "npu_onnx/input_shapes.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string_view>
#include <unordered_set>

#include "npu_onnx/opset_imports.h"
#include "npu_onnx/type_words.h"
#include "npu_utils/count_text.h"
#include "npu_utils/error.h"

namespace npu_onnx {
namespace {

Tensor* tensor_of(ValueInfoProto& v) {
  return v.type && v.type->value ? std::get_if<Tensor>(&*v.type->value) : nullptr;
}
const Tensor* tensor_of(const ValueInfoProto& v) {
  return v.type && v.type->value ? std::get_if<Tensor>(&*v.type->value) : nullptr;
}

const std::int64_t* fixed_value(const Dimension& d) {
  const auto* v = d.value ? std::get_if<std::int64_t>(&*d.value) : nullptr;
  return v && *v >= 0 ? v : nullptr;
}
const std::string* symbol(const Dimension& d) {
  const auto* s = d.value ? std::get_if<std::string>(&*d.value) : nullptr;
  return s && !s->empty() ? s : nullptr;
}

// Every dim the graph and its nested graphs declare, in their inputs, outputs and value_info.
template <class F>
void for_each_declared_dim(GraphProto& root, F&& f) {
  std::vector<GraphProto*> pending = {&root};
  while (!pending.empty()) {
    GraphProto* g = pending.back();
    pending.pop_back();
    for (auto* list : {&g->input, &g->output, &g->value_info}) {
      for (ValueInfoProto& v : *list) {
        Tensor* t = tensor_of(v);
        if (t == nullptr || !t->shape) continue;
        for (Dimension& d : t->shape->dim) f(d);
      }
    }
    for (NodeProto& n : g->node) {
      for (AttributeProto& a : n.attribute) {
        if (a.g) pending.push_back(&*a.g);
        for (GraphProto& sub : a.graphs) pending.push_back(&sub);
      }
    }
  }
}

}  // namespace

void fix_input_shapes(ModelProto& model, const InputShapes& shapes) {
  if (shapes.empty() || !model.graph) return;
  GraphProto& graph = *model.graph;
  struct Given {
    std::int64_t value;
    std::string input;
  };
  std::map<std::string, Given> symbols;  // each symbol a given dim named, with its value
  for (const auto& [name, dims] : shapes) {
    ValueInfoProto* input = nullptr;
    std::string names;
    for (ValueInfoProto& in : graph.input) {
      if (in.name == name) input = &in;
      names += (names.empty() ? "" : ", ") + in.name;
    }
    if (input == nullptr) {
      throw npu::Error("--input-shape names '" + name + "', which is no input of the model; its inputs: " + names);
    }
    Tensor* t = tensor_of(*input);
    // An input without a shape takes the one given, of any rank.
    if (t != nullptr && !t->shape) t->shape.emplace().dim.resize(dims.size());
    if (t == nullptr || t->shape->dim.size() != dims.size()) {
      throw npu::Error("--input-shape gives input '" + name + "' " + npu_utils::count_text(dims.size(), "dimension") +
                       " but it has " + std::to_string(t && t->shape ? t->shape->dim.size() : 0));
    }
    for (std::size_t k = 0; k < dims.size(); ++k) {
      Dimension& d = t->shape->dim[k];
      const std::string at = "--input-shape gives dimension " + std::to_string(k) + " of input '" + name + "' as " +
                             std::to_string(dims[k]);
      if (dims[k] > std::uint64_t(INT64_MAX)) throw npu::Error(at + ", more than a dimension holds (2^63 - 1)");
      const auto value = static_cast<std::int64_t>(dims[k]);
      if (const std::int64_t* v = fixed_value(d); v && *v != value) {
        throw npu::Error(at + " but the model fixes it at " + std::to_string(*v));
      }
      if (const std::string* s = symbol(d)) {
        const auto [it, fresh] = symbols.emplace(*s, Given{value, name});
        if (!fresh && it->second.value != value) {
          throw npu::Error(at + " but input '" + it->second.input + "' gives its symbol '" + *s + "' as " +
                           std::to_string(it->second.value) + ": the model declares them equal");
        }
      }
      d.value = value;
    }
  }
  graph.value_info.clear();
  if (symbols.empty()) return;
  for_each_declared_dim(graph, [&](Dimension& d) {
    const std::string* s = symbol(d);
    if (s == nullptr) return;
    if (const auto it = symbols.find(*s); it != symbols.end()) d.value = it->second.value;
  });
}

namespace {

// The dims `graph_dims` gives input `in`, where they fit its shape: its rank, its fixed dims.
const std::vector<std::uint64_t>* fitting_dims(const InputShapes& graph_dims, const ValueInfoProto& in) {
  const auto it = std::find_if(graph_dims.begin(), graph_dims.end(), [&](const auto& e) { return e.first == in.name; });
  const Tensor* t = tensor_of(in);
  if (it == graph_dims.end() || t == nullptr || !t->shape || t->shape->dim.size() != it->second.size()) return nullptr;
  for (std::size_t k = 0; k < it->second.size(); ++k) {
    const std::int64_t* v = fixed_value(t->shape->dim[k]);
    if (v && static_cast<std::uint64_t>(*v) != it->second[k]) return nullptr;
  }
  return &it->second;
}

}  // namespace

void check_static_inputs(const ModelProto& model, const InputShapes& graph_dims, std::string_view dims_from,
                         std::string_view unfixed, std::string_view untold) {
  if (!model.graph) return;
  const GraphProto& graph = *model.graph;
  std::unordered_set<std::string> initializers;
  for (const TensorProto& init : graph.initializer) initializers.insert(init.name);
  struct Open {
    std::string name;
    std::string dims;  // "[N, 4]" (a dimension without a symbol as "?"), empty for an input without a shape
    std::string fix;   // its --input-shape, empty when the symbols of another's fix it
  };
  std::vector<Open> open;
  // Each symbol of an open dimension once, in order, with the inputs that name it: one --input-shape
  // fixes it in all of them (fix_input_shapes).
  std::vector<std::pair<std::string, std::vector<std::string>>> symbols;
  bool unnamed = false;
  for (const ValueInfoProto& in : graph.input) {
    if (initializers.count(in.name)) continue;
    const Tensor* t = tensor_of(in);
    // A sequence or an optional takes no --input-shape: it is no tensor.
    if (t == nullptr && in.type) throw npu::Error(non_tensor_text(model, in));
    if (t == nullptr || !t->shape) {
      open.push_back({in.name, "", in.name + "=1x3x224x224"});
      continue;
    }
    std::string dims, fix;
    bool unknown = false, own = false;  // an open dimension, one that no earlier input's flag fixes
    for (const Dimension& d : t->shape->dim) {
      const std::int64_t* v = fixed_value(d);
      if (!dims.empty()) dims += ", ";
      if (!fix.empty()) fix += 'x';
      fix += std::to_string(v ? *v : 1);
      if (v) {
        dims += std::to_string(*v);
        continue;
      }
      unknown = true;
      const std::string* s = symbol(d);
      dims += s ? *s : std::string("?");
      if (s == nullptr) {
        unnamed = own = true;
        continue;
      }
      auto it = std::find_if(symbols.begin(), symbols.end(), [&](const auto& e) { return e.first == *s; });
      if (it == symbols.end()) {
        symbols.push_back({*s, {in.name}});
        own = true;
      } else if (std::find(it->second.begin(), it->second.end(), in.name) == it->second.end()) {
        it->second.push_back(in.name);
      }
    }
    if (unknown) open.push_back({in.name, "[" + dims + "]", own ? in.name + "=" + fix : std::string()});
  }
  if (open.empty()) return;
  // The refusal of the open inputs, `rest` its fix (" --input-shape x=3x4, the dims ...").
  const auto refuse = [&](const std::string& rest) {
    if (open.size() == 1) {
      const Open& o = open[0];
      throw npu::Error("input '" + o.name + "' " + (o.dims.empty() ? "has no shape" : "has an unknown dimension " + o.dims) +
                       ": fix it with" + rest);
    }
    std::string list;
    for (std::size_t i = 0; i < open.size(); ++i) {
      list += i == 0 ? "" : i + 1 == open.size() ? " and " : ", ";
      list += "'" + open[i].name + "' " + (open[i].dims.empty() ? std::string("(no shape)") : open[i].dims);
    }
    throw npu::Error("inputs " + list + " have unknown dimensions: fix them with" + rest);
  };
  // A graph's dims that fit every open input are the one fix that feeds it: placeholders would not.
  std::vector<const std::vector<std::uint64_t>*> fitting;
  for (const Open& o : open) {
    const auto in =
        std::find_if(graph.input.begin(), graph.input.end(), [&](const auto& i) { return i.name == o.name; });
    fitting.push_back(fitting_dims(graph_dims, *in));
  }
  if (!graph_dims.empty() && std::find(fitting.begin(), fitting.end(), nullptr) == fitting.end()) {
    std::string fix;
    for (std::size_t i = 0; i < open.size(); ++i) {
      std::string dims;
      for (const std::uint64_t d : *fitting[i]) {
        if (!dims.empty()) dims += 'x';
        dims += std::to_string(d);
      }
      fix += " --input-shape " + open[i].name + "=" + dims;
    }
    refuse(fix + ", " + std::string(dims_from));
  }
  // Dims that only the user knows: each open input gets its flag, with no placeholder to follow.
  if (!untold.empty()) {
    std::string fix;
    for (const Open& o : open) fix += " --input-shape " + o.name + "=<dims>";
    refuse(fix + ", where <dims> are " + std::string(untold));
  }
  std::string suggestion;
  bool shapeless = false;
  for (const Open& o : open) {
    if (!o.fix.empty()) suggestion += " --input-shape " + o.fix;
    shapeless = shapeless || o.dims.empty();
  }
  // The 1s are placeholders: a model whose front end needs a longer sequence fails with them.
  auto listed = [](const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return out;
  };
  std::vector<std::string> sizes;
  for (const auto& [name, inputs] : symbols) {
    std::string text = "'" + name + "'";
    std::vector<std::string> unflagged;  // the inputs that take it from the first one's flag alone
    for (const Open& o : open) {
      if (o.fix.empty() && std::find(inputs.begin(), inputs.end(), o.name) != inputs.end()) {
        unflagged.push_back("'" + o.name + "'");
      }
    }
    if (!unflagged.empty()) text += " (the flag of '" + inputs.front() + "' fixes it in " + listed(unflagged) + " too)";
    sizes.push_back(std::move(text));
  }
  if (unnamed) sizes.push_back(sizes.empty() && open.size() == 1 ? "that dimension" : "each unnamed dimension");
  std::string meaning;
  if (!sizes.empty()) meaning = ", where 1 stands for the size of " + listed(sizes) + " in your data";
  if (shapeless) {
    meaning += std::string(meaning.empty() ? ", where" : ", and") + " 1x3x224x224 stands for the dims of your data";
  }
  if (!unfixed.empty()) meaning += "; the data given fixes no dims: " + std::string(unfixed);
  if (open.size() == 1 && open[0].dims.empty()) throw npu::Error(shapeless_input_text(open[0].name, false));
  refuse(suggestion + meaning);
}

std::string shapeless_input_text(const std::string& name, bool module_too) {
  const std::string flag = "--input-shape " + name + "=1x3x224x224";
  const std::string fix = module_too ? "input_shapes={'" + name + "': [1, 3, 224, 224]} in the module's calls, " + flag +
                                           " in the main job and npu_eval"
                                     : flag;
  return "input '" + name + "' has no shape: fix it with " + fix + ", where 1x3x224x224 stands for the dims of your data";
}

std::vector<DimsInput> dims_setting_inputs(const NodeProto& node, std::int64_t opset) {
  if (!is_default_domain(node.domain)) return {};
  const std::string& op = node.op_type;
  std::vector<DimsInput> places;
  const auto sized_by = [&](std::initializer_list<std::size_t> at) {
    for (std::size_t k : at) places.push_back({k, false});
  };
  // A shape, repeats, axes, split sizes, scales or a depth second (Reshape from opset 5, Squeeze's,
  // Unsqueeze's and ReduceSum's axes and Split's sizes from 13, the other reductions' axes from 18).
  static constexpr std::string_view kSecond[] = {"Reshape", "Expand", "Tile",     "Squeeze", "Unsqueeze",
                                                 "ReduceSum", "Split", "OneHot", "Upsample", "TopK"};
  static constexpr std::string_view kReductions[] = {"ReduceMax",  "ReduceMin",       "ReduceMean",
                                                     "ReduceProd", "ReduceL1",        "ReduceL2",
                                                     "ReduceLogSum", "ReduceLogSumExp", "ReduceSumSquare"};
  if (std::find(std::begin(kSecond), std::end(kSecond), op) != std::end(kSecond)) sized_by({1});
  if (opset >= 18 && std::find(std::begin(kReductions), std::end(kReductions), op) != std::end(kReductions)) {
    sized_by({1});
  }
  // Resize reads its scales second at opset 10, and after roi (which sizes nothing) from 11 on, then sizes.
  if (op == "Resize" && opset != 0 && opset < 11) sized_by({1});
  if (op == "Resize" && (opset == 0 || opset >= 11)) sized_by({2, 3});
  if (op == "Slice") sized_by({1, 2, 3, 4});
  // Pad's constant value (2) fills, it does not size; its axes (3) pick which pads apply.
  if (op == "Pad") sized_by({1, 3});
  if (op == "Range") sized_by({0, 1, 2});
  if (op == "ConstantOfShape") sized_by({0});
  // Lengths that count values: NonZero's of those not 0, Unique's of those that differ, Compress's
  // of its condition's true ones.
  if (op == "NonZero" || op == "Unique") places.push_back({0, true});
  if (op == "Compress") places.push_back({1, true});
  return places;
}

std::int64_t default_domain_opset(const ModelProto& model) {
  for (const OperatorSetIdProto& o : model.opset_import) {
    if (is_default_domain(o.domain)) return o.version;
  }
  return 0;
}

}  // namespace npu_onnx
