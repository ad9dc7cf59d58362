// The output shapes of Einsum nodes, which libonnx 1.12 infers only as a rank: worked out from the
// equation and the static input shapes, so that calibration and the import see them.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

std::optional<std::vector<std::int64_t>> einsum_output_dims(std::string_view equation,
                                                            const std::vector<std::vector<std::int64_t>>& inputs) {
  std::string eq;
  for (char c : equation) {
    if (c != ' ') eq.push_back(c);
  }
  const std::size_t arrow = eq.find("->");
  const std::string lhs = eq.substr(0, arrow);
  std::vector<std::string> terms(1);
  for (char c : lhs) {
    if (c == ',') terms.emplace_back();
    else terms.back().push_back(c);
  }
  if (terms.size() != inputs.size()) return std::nullopt;
  std::map<char, std::int64_t> letters;
  std::map<char, int> counts;
  Dims ellipsis;
  bool any_ellipsis = false;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    std::string term = terms[i];
    const std::size_t dots = term.find("...");
    const Dims& dims = inputs[i];
    const std::size_t named = dots == std::string::npos ? term.size() : term.size() - 3;
    if (named > dims.size() || (dots == std::string::npos && named != dims.size())) return std::nullopt;
    const std::size_t spread = dims.size() - named;
    std::size_t axis = 0;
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
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
      ++counts[c];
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
  if (arrow == std::string::npos) {
    // Implicit output: the ellipsis dims, then the letters used once, in alphabetical order.
    out = ellipsis;
    for (const auto& [c, n] : counts) {
      if (n == 1) out.push_back(letters.at(c));
    }
    return out;
  }
  const std::string rhs = eq.substr(arrow + 2);
  for (std::size_t p = 0; p < rhs.size(); ++p) {
    if (rhs.compare(p, 3, "...") == 0) {
      if (!any_ellipsis) return std::nullopt;
      out.insert(out.end(), ellipsis.begin(), ellipsis.end());
      p += 2;
      continue;
    }
    auto it = letters.find(rhs[p]);
    if (it == letters.end()) return std::nullopt;
    out.push_back(it->second);
  }
  return out;
}

bool complete_einsum_shapes(ModelProto& model) {
  if (!model.graph) return false;
  GraphProto& g = *model.graph;
  // Where each name is described, and the dims of every fixed shape.
  std::unordered_map<std::string, ValueInfoProto*> described;
  std::unordered_map<std::string, Dims> fixed;
  for (auto* list : {&g.input, &g.value_info, &g.output}) {
    for (ValueInfoProto& v : *list) {
      described.emplace(v.name, &v);
      if (auto d = static_dims(v)) fixed.emplace(v.name, std::move(*d));
    }
  }
  for (const TensorProto& t : g.initializer) fixed.emplace(t.name, t.dims);
  bool changed = false;
  for (const NodeProto& node : g.node) {
    if (node.op_type != "Einsum" || !(node.domain.empty() || node.domain == "ai.onnx") || node.output.empty()) continue;
    const std::string& out = node.output[0];
    if (out.empty() || fixed.count(out)) continue;
    std::vector<Dims> inputs;
    for (const std::string& in : node.input) {
      auto it = fixed.find(in);
      if (it == fixed.end()) break;
      inputs.push_back(it->second);
    }
    auto eq = std::find_if(node.attribute.begin(), node.attribute.end(),
                           [](const AttributeProto& a) { return a.name == "equation"; });
    if (inputs.size() != node.input.size() || eq == node.attribute.end()) continue;
    const std::optional<Dims> dims =
        einsum_output_dims(std::string(eq->s.begin(), eq->s.end()), inputs);
    if (!dims) continue;
    auto it = described.find(out);
    ValueInfoProto* info = it == described.end() ? nullptr : it->second;
    if (!info) {
      // Undescribed: the element type is the first input's, as Einsum's schema requires.
      const ValueInfoProto* first = described.count(node.input[0]) ? described.at(node.input[0]) : nullptr;
      const Tensor* ft = first && first->type && first->type->value ? std::get_if<Tensor>(&*first->type->value) : nullptr;
      if (!ft) continue;
      g.value_info.push_back(ValueInfoProto{out, TypeProto{}, {}});
      info = &g.value_info.back();
      info->type->value = Tensor{ft->elem_type, std::nullopt};
      // The push may move the descriptions held by pointer: look them up again from here on.
      described.clear();
      for (auto* list : {&g.input, &g.value_info, &g.output}) {
        for (ValueInfoProto& v : *list) described.emplace(v.name, &v);
      }
    }
    Tensor* t = info->type && info->type->value ? std::get_if<Tensor>(&*info->type->value) : nullptr;
    if (!t) continue;
    TensorShapeProto shape;
    for (std::int64_t d : *dims) {
      Dimension dim;
      dim.value = d;
      shape.dim.push_back(std::move(dim));
    }
    t->shape = std::move(shape);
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
