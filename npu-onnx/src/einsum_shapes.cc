// The output shapes that libonnx 1.12 leaves open though the model fixes them: an Einsum's (it
// infers only the rank), worked out from the equation and the static input shapes, and a OneHot's
// (it does not read a constant depth), so that calibration and the import see them; and the
// explicit form of the implicit Einsum equations that neither libonnx nor ONNX Runtime 1.13 reads.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "constant_nodes.h"
#include "made_constants.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/shape_inference.h"

namespace npu_onnx {

namespace {

using Dims = std::vector<std::int64_t>;

// The fixed dims of a tensor description, or nullopt when it has no shape or an open dimension.
std::optional<Dims> static_dims(const ValueInfoProto& info) {
  const Tensor* t = info.type && info.type->value ? std::get_if<Tensor>(&*info.type->value) : nullptr;
  if (!t || !t->shape) return std::nullopt;
  Dims dims;
  for (const Dimension& d : t->shape->dim) {
    if (!d.value || d.value->index() != 0 || std::get<0>(*d.value) < 0) return std::nullopt;
    dims.push_back(std::get<0>(*d.value));
  }
  return dims;
}

// The two sizes broadcast (equal, or one of them 1); nullopt when they conflict.
std::optional<std::int64_t> broadcast(std::int64_t a, std::int64_t b) {
  if (a == b || b == 1) return a;
  if (a == 1) return b;
  return std::nullopt;
}

}  // namespace

std::optional<EinsumTerms> einsum_terms(std::string_view equation) {
  std::string eq;
  for (char c : equation) {
    if (c != ' ') eq.push_back(c);
  }
  const std::size_t arrow = eq.find("->");
  EinsumTerms out;
  out.inputs.emplace_back();
  for (char c : eq.substr(0, arrow)) {
    if (c == ',') out.inputs.emplace_back();
    else out.inputs.back().push_back(c);
  }
  // Counted over every term: a letter repeated within one term is summed as one repeated across.
  std::map<char, int> counts;  // in character order: 'A' to 'Z', then 'a' to 'z'
  bool ellipsis = false;
  for (const std::string& term : out.inputs) {
    const std::size_t dots = term.find("...");
    for (std::size_t p = 0; p < term.size(); ++p) {
      if (p == dots) {
        ellipsis = true;
        p += 2;
        continue;
      }
      const char c = term[p];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
      ++counts[c];
    }
  }
  if (arrow != std::string::npos) {
    out.output = eq.substr(arrow + 2);
    return out;
  }
  if (ellipsis) out.output = "...";
  for (const auto& [c, n] : counts) {
    if (n == 1) out.output.push_back(c);
  }
  return out;
}

std::optional<std::vector<std::int64_t>> einsum_output_dims(std::string_view equation,
                                                            const std::vector<std::vector<std::int64_t>>& inputs) {
  const std::optional<EinsumTerms> parsed = einsum_terms(equation);
  if (!parsed || parsed->inputs.size() != inputs.size()) return std::nullopt;
  const std::vector<std::string>& terms = parsed->inputs;
  std::map<char, std::int64_t> letters;
  Dims ellipsis;
  bool any_ellipsis = false;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const std::string& term = terms[i];
    const std::size_t dots = term.find("...");
    const Dims& dims = inputs[i];
    const std::size_t named = dots == std::string::npos ? term.size() : term.size() - 3;
    if (named > dims.size() || (dots == std::string::npos && named != dims.size())) return std::nullopt;
    const std::size_t spread = dims.size() - named;
    std::size_t axis = 0;
    // A letter repeated within one term takes its diagonal: its sizes there must be equal.
    std::map<char, std::int64_t> own;
    for (std::size_t p = 0; p < term.size(); ++p) {
      if (p == dots) {
        any_ellipsis = true;
        // Ellipsis dims broadcast from the right, as in NumPy.
        if (spread > ellipsis.size()) ellipsis.insert(ellipsis.begin(), spread - ellipsis.size(), 1);
        for (std::size_t k = 0; k < spread; ++k) {
          std::int64_t& e = ellipsis[ellipsis.size() - spread + k];
          const std::optional<std::int64_t> b = broadcast(e, dims[axis + k]);
          if (!b) return std::nullopt;
          e = *b;
        }
        axis += spread;
        p += 2;
        continue;
      }
      const char c = term[p];
      if (auto [at, first] = own.emplace(c, dims[axis]); !first && at->second != dims[axis]) return std::nullopt;
      auto [it, added] = letters.emplace(c, dims[axis]);
      if (!added) {
        const std::optional<std::int64_t> b = broadcast(it->second, dims[axis]);
        if (!b) return std::nullopt;
        it->second = *b;
      }
      ++axis;
    }
  }
  Dims out;
  const std::string& rhs = parsed->output;
  // Each output letter, and the ellipsis, at most once.
  std::map<char, int> written;
  bool ellipsis_written = false;
  for (std::size_t p = 0; p < rhs.size(); ++p) {
    if (rhs.compare(p, 3, "...") == 0) {
      if (!any_ellipsis || ellipsis_written) return std::nullopt;
      ellipsis_written = true;
      out.insert(out.end(), ellipsis.begin(), ellipsis.end());
      p += 2;
      continue;
    }
    auto it = letters.find(rhs[p]);
    if (it == letters.end() || ++written[rhs[p]] > 1) return std::nullopt;
    out.push_back(it->second);
  }
  return out;
}

bool implicit_einsum_beyond_lower_case(std::string_view equation) {
  if (equation.find("->") != std::string_view::npos) return false;
  return !std::all_of(equation.begin(), equation.end(),
                      [](char c) { return (c >= 'a' && c <= 'z') || c == ',' || c == '.' || c == ' '; });
}

std::optional<std::string> explicit_einsum_equation(std::string_view equation) {
  if (!implicit_einsum_beyond_lower_case(equation)) return std::nullopt;
  const std::optional<EinsumTerms> parsed = einsum_terms(equation);
  if (!parsed) return std::nullopt;
  std::string out;
  for (std::size_t k = 0; k < parsed->inputs.size(); ++k) out += (k ? "," : "") + parsed->inputs[k];
  return out + "->" + parsed->output;
}

namespace {

// A OneHot's output dims: those of its static indices with its constant depth inserted at its axis
// (in [-r - 1, r] for indices of rank r, counted from the end when negative); nullopt for a depth
// that is no constant of one positive whole value, or an axis out of range.
std::optional<Dims> one_hot_output_dims(const NodeProto& node, const Dims& indices, const TensorProto* depth) {
  const std::optional<std::vector<double>> value = depth ? numeric_values(*depth) : std::nullopt;
  if (!value || value->size() != 1 || !((*value)[0] >= 1) || (*value)[0] > 9.0e15) return std::nullopt;
  const auto rank = static_cast<std::int64_t>(indices.size());
  const AttributeProto* a = constant_nodes::attribute(node, "axis");
  std::int64_t axis = a ? a->i : -1;
  if (axis < -rank - 1 || axis > rank) return std::nullopt;
  if (axis < 0) axis += rank + 1;
  Dims out = indices;
  // ONNX Runtime reads the depth as a whole number, dropping a fraction.
  out.insert(out.begin() + axis, static_cast<std::int64_t>((*value)[0]));
  return out;
}

}  // namespace

bool complete_open_shapes(ModelProto& model) {
  if (!model.graph) return false;
  GraphProto& g = *model.graph;
  // Where each name is described, the dims of every fixed shape and the constants' values.
  std::unordered_map<std::string, ValueInfoProto*> described;
  std::unordered_map<std::string, Dims> fixed;
  std::unordered_map<std::string, const TensorProto*> constants;
  std::vector<TensorProto> constant_nodes;
  for (auto* list : {&g.input, &g.value_info, &g.output}) {
    for (ValueInfoProto& v : *list) {
      described.emplace(v.name, &v);
      if (auto d = static_dims(v)) fixed.emplace(v.name, std::move(*d));
    }
  }
  for (const TensorProto& t : g.initializer) {
    fixed.emplace(t.name, t.dims);
    constants.emplace(t.name, &t);
  }
  constant_nodes.reserve(g.node.size());
  for (const NodeProto& node : g.node) {
    if (node.op_type != "Constant" || node.output.size() != 1) continue;
    // A tensor is read in place: a weight's copy would cost its bytes on every inference.
    const AttributeProto* a = node.attribute.size() == 1 ? &node.attribute[0] : nullptr;
    if (a && a->name == "value" && a->t && a->t->data_location != DataLocation::External && !a->t->segment) {
      constants.emplace(node.output[0], &*a->t);
    } else if (auto value = constant_nodes::constant_value(node)) {
      constant_nodes.push_back(std::move(*value));
      constants.emplace(node.output[0], &constant_nodes.back());
    }
  }
  bool changed = false;
  for (const NodeProto& node : g.node) {
    const bool einsum = node.op_type == "Einsum", one_hot = node.op_type == "OneHot";
    if (!(einsum || one_hot) || !is_default_domain(node.domain) || node.output.empty()) continue;
    const std::string& out = node.output[0];
    if (out.empty() || fixed.count(out)) continue;
    std::optional<Dims> dims;
    // The input whose element type the output takes: an Einsum's first, a OneHot's values.
    std::size_t typed_by = 0;
    if (einsum) {
      std::vector<Dims> inputs;
      for (const std::string& in : node.input) {
        auto it = fixed.find(in);
        if (it == fixed.end()) break;
        inputs.push_back(it->second);
      }
      auto eq = std::find_if(node.attribute.begin(), node.attribute.end(),
                             [](const AttributeProto& a) { return a.name == "equation"; });
      if (inputs.size() != node.input.size() || eq == node.attribute.end()) continue;
      dims = einsum_output_dims(std::string(eq->s.begin(), eq->s.end()), inputs);
    } else {
      if (node.input.size() != 3) continue;
      const auto indices = fixed.find(node.input[0]);
      const auto depth = constants.find(node.input[1]);
      if (indices == fixed.end() || depth == constants.end()) continue;
      dims = one_hot_output_dims(node, indices->second, depth->second);
      typed_by = 2;
    }
    if (!dims) continue;
    auto it = described.find(out);
    ValueInfoProto* info = it == described.end() ? nullptr : it->second;
    if (!info) {
      // Undescribed: the element type is that input's, as the schema requires (an initializer's
      // is its data type).
      const std::string& source = node.input[typed_by];
      const ValueInfoProto* first = described.count(source) ? described.at(source) : nullptr;
      const Tensor* ft = first && first->type && first->type->value ? std::get_if<Tensor>(&*first->type->value) : nullptr;
      const auto constant = constants.find(source);
      if (!ft && constant == constants.end()) continue;
      const std::int32_t elem_type = ft ? ft->elem_type : constant->second->data_type;
      g.value_info.push_back(ValueInfoProto{out, TypeProto{}, {}});
      info = &g.value_info.back();
      info->type->value = Tensor{elem_type, std::nullopt};
      // The push may move the descriptions held by pointer: look them up again from here on.
      described.clear();
      for (auto* list : {&g.input, &g.value_info, &g.output}) {
        for (ValueInfoProto& v : *list) described.emplace(v.name, &v);
      }
    }
    Tensor* t = info->type && info->type->value ? std::get_if<Tensor>(&*info->type->value) : nullptr;
    if (!t) continue;
    t->shape = fixed_shape(*dims);
    fixed.emplace(out, *dims);
    changed = true;
  }
  if (changed) {
    // The library updates a graph output's own description when it infers again, but not a copy
    // of it among value_info (where it puts the outputs that came without a type): drop the copies
    // with open dims, so that none is left behind the output's fixed one.
    std::unordered_map<std::string, bool> outputs;
    for (const ValueInfoProto& v : g.output) outputs.emplace(v.name, true);
    std::erase_if(g.value_info, [&](const ValueInfoProto& v) { return outputs.count(v.name) && !static_dims(v); });
  }
  return changed;
}

}  // namespace npu_onnx
