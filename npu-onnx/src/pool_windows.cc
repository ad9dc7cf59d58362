// MaxPool windows that hold no element of their input.
#include "npu_onnx/pool_windows.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "npu_onnx/graph_reads.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/text.h"

namespace npu_onnx {
namespace {

const AttributeProto* attribute(const NodeProto& n, std::string_view name) {
  for (const AttributeProto& a : n.attribute) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The fixed dims of every Float value the graph describes (inputs, value_info, outputs).
std::unordered_map<std::string, std::vector<std::int64_t>> float_dims(const GraphProto& g) {
  std::unordered_map<std::string, std::vector<std::int64_t>> out;
  const auto add = [&](const std::vector<ValueInfoProto>& infos) {
    for (const ValueInfoProto& v : infos) {
      const Tensor* t = v.type && v.type->value ? std::get_if<Tensor>(&*v.type->value) : nullptr;
      if (t == nullptr || t->elem_type != static_cast<std::int32_t>(DataType::Float)) continue;
      if (auto dims = fixed_dims(v)) out.emplace(v.name, std::move(*dims));
    }
  };
  add(g.input);
  add(g.value_info);
  add(g.output);
  return out;
}

bool is_max_pool(const NodeProto& n) {
  if (n.op_type != "MaxPool" || !(n.domain.empty() || n.domain == "ai.onnx") || n.input.empty()) return false;
  const AttributeProto* pad = attribute(n, "auto_pad");
  return pad == nullptr || std::string_view(reinterpret_cast<const char*>(pad->s.data()), pad->s.size()) == "NOTSET";
}

// The node's first empty window over an input of `dims`, as ONNX Runtime sizes the output.
std::optional<EmptyPoolWindow> first_empty_window(const NodeProto& n, const std::vector<std::int64_t>& dims) {
  if (dims.size() < 3) return std::nullopt;
  const std::size_t r = dims.size() - 2;
  const AttributeProto* kernel = attribute(n, "kernel_shape");
  if (kernel == nullptr || kernel->ints.size() != r) return std::nullopt;
  const auto list = [&](const char* name, std::size_t count,
                        std::int64_t fallback) -> std::optional<std::vector<std::int64_t>> {
    const AttributeProto* a = attribute(n, name);
    if (a == nullptr) return std::vector<std::int64_t>(count, fallback);
    if (a->ints.size() != count) return std::nullopt;
    return a->ints;
  };
  const auto strides = list("strides", r, 1), dilations = list("dilations", r, 1), pads = list("pads", 2 * r, 0);
  if (!strides || !dilations || !pads) return std::nullopt;
  const AttributeProto* ceil = attribute(n, "ceil_mode");
  const bool ceil_mode = ceil != nullptr && ceil->i != 0;
  // Sizes that ONNX allows stay far below these bounds (no product below overflows); anything else
  // is not judged here.
  constexpr std::int64_t kSizeBound = std::int64_t{1} << 40, kStepBound = std::int64_t{1} << 20;
  for (std::size_t k = 0; k < r; ++k) {
    const std::int64_t size = dims[k + 2], kd = kernel->ints[k], s = (*strides)[k], d = (*dilations)[k];
    const std::int64_t begin = (*pads)[k], end = (*pads)[k + r];
    if (size < 1 || size > kSizeBound || kd < 1 || kd > kStepBound || s < 1 || s > kStepBound || d < 1 ||
        d > kStepBound || begin < 0 || begin > kSizeBound || end < 0 || end > kSizeBound) {
      return std::nullopt;
    }
    const std::int64_t span = (kd - 1) * d + 1, room = size + begin + end - span;
    if (room < 0) return std::nullopt;
    const std::int64_t outputs = (ceil_mode ? (room + s - 1) / s : room / s) + 1;
    // Whether window j has a tap on the input: its first tap at or past 0, then below the size.
    const auto empty = [&](std::int64_t j) {
      const std::int64_t first = j * s - begin;
      const std::int64_t t = first >= 0 ? 0 : (-first + d - 1) / d;
      return t >= kd || first + t * d >= size;
    };
    const auto found = [&](std::int64_t j) {
      const std::int64_t first = j * s - begin;
      return EmptyPoolWindow{n.name.empty() ? n.output.empty() ? "" : n.output[0] : n.name,
                             n.output.empty() ? "" : n.output[0], k + 2, static_cast<std::uint64_t>(j), first,
                             first + span - 1, static_cast<std::uint64_t>(size), ceil_mode, {}, {}};
    };
    // Only a window that reaches past an end of the input can miss it: those at the start, then
    // those at the end, a bounded number of each (a hostile size is not walked).
    constexpr std::int64_t kWalked = 4096;
    for (std::int64_t j = 0; j < outputs && j < kWalked && j * s - begin < 0; ++j) {
      if (empty(j)) return found(j);
    }
    for (std::int64_t j = outputs - 1, walked = 0; j >= 0 && walked < kWalked && j * s - begin + span - 1 >= size;
         --j, ++walked) {
      if (empty(j)) return found(j);
    }
  }
  return std::nullopt;
}

using Dims = std::unordered_map<std::string, std::vector<std::int64_t>>;

// Adds `g` to `holders` when it holds a MaxPool node at any depth, and so each graph inside it; one
// walk, so that the windows' walk asks of each held graph without walking it again.
bool note_max_pool_holders(const GraphProto& g, std::unordered_set<const GraphProto*>& holders) {
  bool holds = false;
  for (const NodeProto& n : g.node) {
    holds = holds || is_max_pool(n);
    for (const AttributeProto& a : n.attribute) {
      if (a.g) holds = note_max_pool_holders(*a.g, holders) || holds;
      for (const GraphProto& sub : a.graphs) holds = note_max_pool_holders(sub, holders) || holds;
    }
  }
  if (holds) holders.insert(&g);
  return holds;
}

// The windows of `g`'s MaxPool nodes and of the graphs they hold, over `dims` (the Float values in
// scope: a held graph reads those around it by name, its own values shadowing them); `holders` the
// graphs that hold a MaxPool; `where` and `holder_outputs` as EmptyPoolWindow keeps them. False
// when some MaxPool's input has no known dims.
bool windows_in(const GraphProto& g, const Dims& dims, const std::unordered_set<const GraphProto*>& holders,
                const std::string& where, const std::vector<std::string>& holder_outputs,
                std::vector<EmptyPoolWindow>& out) {
  bool known = true;
  for (const NodeProto& n : g.node) {
    if (is_max_pool(n)) {
      const auto found = dims.find(n.input[0]);
      if (found == dims.end()) {
        known = false;
      } else if (auto window = first_empty_window(n, found->second)) {
        window->where = where;
        window->holder_outputs = holder_outputs;
        out.push_back(std::move(*window));
      }
    }
    for (const AttributeProto& a : n.attribute) {
      std::vector<const GraphProto*> held;
      if (a.g) held.push_back(&*a.g);
      for (const GraphProto& sub : a.graphs) held.push_back(&sub);
      for (const GraphProto* sub : held) {
        if (!holders.contains(sub)) continue;
        // The held graph's own values shadow those around it.
        Dims inner = dims;
        detail::for_each_defined_value(*sub, [&](const std::string& name) { inner.erase(name); });
        for (auto& [name, d] : float_dims(*sub)) inner.insert_or_assign(name, std::move(d));
        const std::string inside = held_graph_place(a, n, where);
        known = windows_in(*sub, inner, holders, inside, holder_outputs.empty() ? n.output : holder_outputs, out) &&
                known;
      }
    }
  }
  return known;
}

// windows_in of a model's graph, from its own Float values.
bool windows_of(const GraphProto& g, std::vector<EmptyPoolWindow>& out) {
  std::unordered_set<const GraphProto*> holders;
  note_max_pool_holders(g, holders);
  return windows_in(g, float_dims(g), holders, "", {}, out);
}

}  // namespace

std::vector<EmptyPoolWindow> empty_max_pool_windows(const ModelProto& model) {
  std::vector<EmptyPoolWindow> out;
  if (!model.graph) return out;
  std::unordered_set<const GraphProto*> holders;
  if (!note_max_pool_holders(*model.graph, holders)) return out;
  if (windows_in(*model.graph, float_dims(*model.graph), holders, "", {}, out)) return out;
  // The description alone, weights left out: inference of it is cheap beside the model's.
  try {
    const ModelProto shaped = infer_onnx_shapes(described_copy(model), false, 0, true);
    if (!shaped.graph) return out;
    std::vector<EmptyPoolWindow> inferred;
    windows_of(*shaped.graph, inferred);
    return inferred;
  } catch (const std::exception&) {
    // A model inference refuses is judged on what it describes.
  }
  return out;
}

std::string empty_max_pool_window_warning(const EmptyPoolWindow& w) {
  const std::string where = w.first >= static_cast<std::int64_t>(w.size) ? "the end padding"
                            : w.last < 0                                  ? "the begin padding"
                                                                          : "the padding";
  return "MaxPool node " + npu_utils::single_quoted(w.node) + (w.ceil_mode ? " (ceil_mode 1)" : "") +
         (w.where.empty() ? "" : ", " + w.where) + ": its window " + std::to_string(w.index) + " along axis " +
         std::to_string(w.axis) + " takes positions " +
         std::to_string(w.first) + " to " + std::to_string(w.last) + ", where the input has 0 to " +
         std::to_string(w.size - 1) + ": it lies wholly in " + where + ", and ONNX Runtime writes -3.40282e+38 (the "
         "lowest float) there in output " + npu_utils::single_quoted(w.output) + "; a range that takes that value in "
         "quantizes every other value of the output to about 0: give pads that keep every window on the input" +
         (w.ceil_mode ? ", or ceil_mode 0" : "");
}

}  // namespace npu_onnx
