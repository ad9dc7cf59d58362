// Reading ONNX Runtime's failure texts and saying them in the toolchain's words.
#include "npu_onnx/ort_failure.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <functional>
#include <set>

#include "npu_onnx/onnx.h"
#include "npu_onnx/opset_imports.h"
#include "npu_onnx/runtime_forms.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/ascii.h"
#include "npu_utils/text.h"

namespace npu_onnx::ort {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Drops every "[ONNXRuntimeError] : <code> : <NAME> : " (the form of a status nested in another's text).
std::string without_status_prefixes(std::string_view text) {
  static constexpr std::string_view kPrefix = "[ONNXRuntimeError] : ";
  std::string out;
  std::size_t at = 0;
  for (std::size_t p = text.find(kPrefix); p != npos; p = text.find(kPrefix, at)) {
    out += text.substr(at, p - at);
    std::size_t q = p + kPrefix.size(), r = q;
    while (r < text.size() && digit(text[r])) ++r;
    if (r > q && text.substr(r).starts_with(" : ")) {
      std::size_t s = r + 3, e = s;
      while (e < text.size() && (std::isupper(static_cast<unsigned char>(text[e])) || text[e] == '_')) ++e;
      if (e > s && text.substr(e).starts_with(" : ")) {
        at = e + 3;
        continue;
      }
    }
    out += kPrefix;  // not the form: kept
    at = q;
  }
  out += text.substr(at);
  return out;
}

// The end of "<path>:<line>" starting at `at` (a path with a file extension), or npos.
std::size_t source_mark_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
  const std::string_view token = text.substr(at, end - at);
  const std::size_t colon = token.rfind(':');
  if (colon == npos || colon + 1 == token.size()) return npos;
  if (!std::all_of(token.begin() + colon + 1, token.end(), digit)) return npos;
  const std::string_view path = token.substr(0, colon);
  if (path.find('.') == npos || path.find('/') == npos) return npos;
  return end;
}

// The end of "<file>.<ext>:<line>" starting at `at`, a source file named without its path (as ONNX
// Runtime's release builds write the place of a returned status: "matmul_helper.h:59"), or npos.
std::size_t bare_source_mark_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
  const std::string_view token = text.substr(at, end - at);
  const std::size_t colon = token.rfind(':'), dot = token.rfind('.', colon);
  if (colon == npos || colon + 1 == token.size() || dot == npos || dot == 0) return npos;
  if (!std::all_of(token.begin() + colon + 1, token.end(), digit)) return npos;
  if (!std::all_of(token.begin(), token.begin() + dot, [](char c) { return word_char(c) || c == '-' || c == '.'; })) {
    return npos;
  }
  // Source files only: "model.onnx:3" or a version "1.13:1" are not marks.
  static constexpr std::string_view kExtensions[] = {"h", "hpp", "hh", "cc", "cpp", "cxx", "c", "cu", "inc"};
  const std::string_view ext = token.substr(dot + 1, colon - dot - 1);
  if (std::find(std::begin(kExtensions), std::end(kExtensions), ext) == std::end(kExtensions)) return npos;
  return end;
}

// The end of the bare function name ("Compute", "operator()") such a mark is followed by, when words
// follow it, else `at`.
std::size_t function_name_end(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && (word_char(text[end]) || std::string_view(":<>()~").find(text[end]) != npos)) ++end;
  const bool starts_name = at < text.size() && (std::isalpha(static_cast<unsigned char>(text[at])) || text[at] == '_');
  if (!starts_name || end >= text.size() || text[end] != ' ') return at;
  return end;
}

// The end of the function signature that follows a source mark ("void* onnxruntime::X::f(int) const
// [with T = float]"), or `at` when none does.
std::size_t signature_end(std::string_view text, std::size_t at) {
  const std::size_t open = text.find('(', at);
  if (open == npos) return at;
  const std::string_view head = text.substr(at, open - at);
  if (head.find("::") == npos) return at;
  for (char c : head) {
    if (!word_char(c) && std::string_view(":<>*& ,~").find(c) == npos) return at;
  }
  // The matching parenthesis, then " const" and a template's " [with ...]".
  std::size_t depth = 0, i = open;
  for (; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) break;
  }
  if (i == text.size()) return at;
  ++i;
  // A lambda inside the function ("...::Locale(const string&)::<lambda()>") is part of the name.
  static constexpr std::string_view kLambda = "::<lambda(";
  while (text.substr(i).starts_with(kLambda)) {
    const std::size_t close = text.find(")>", i + kLambda.size());
    if (close == npos) break;
    i = close + 2;
  }
  if (text.substr(i).starts_with(" const")) i += 6;
  if (text.substr(i).starts_with(" [with ")) {
    const std::size_t close = text.find(']', i);
    if (close == npos) return at;
    i = close + 1;
  }
  return i;
}

// Drops each source mark with the function after it and the condition of a failed check.
std::string without_source_marks(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && text[i - 1] != ' ' && text[i - 1] != '\n') continue;
    const bool pathed = text[i] == '/';
    const std::size_t mark = pathed ? source_mark_end(text, i) : bare_source_mark_end(text, i);
    if (mark == npos) continue;
    const std::size_t after = mark < text.size() && text[mark] == ' ' ? mark + 1 : mark;
    std::size_t next = signature_end(text, after);
    if (next == after && !pathed) {
      // Without a path, only a mark with a function and words after it is taken for one.
      next = function_name_end(text, after);
      if (next == after) continue;
    }
    out += text.substr(at, i - at);
    // A check's "<condition> was false." before its message, on the same line.
    static constexpr std::string_view kFalse = " was false.";
    const std::size_t line_end = std::min(text.find('\n', next), text.size());
    const std::size_t cond = text.substr(next, line_end - next).find(kFalse);
    if (cond != npos) next += cond + kFalse.size();
    while (next < text.size() && text[next] == ' ') ++next;
    at = next;
    i = next == 0 ? 0 : next - 1;
  }
  out += text.substr(at);
  return out;
}

// The text between `open` at `at` and the next `close`; moves `at` past it. Empty optional when
// the text there is not of that form.
std::optional<std::string> between(std::string_view text, std::size_t& at, std::string_view open,
                                   std::string_view close) {
  if (!text.substr(at).starts_with(open)) return std::nullopt;
  const std::size_t from = at + open.size(), to = text.find(close, from);
  if (to == npos) return std::nullopt;
  at = to + close.size();
  return std::string(text.substr(from, to - from));
}

// "tensor(int8)" as "int8"; other texts as they are.
std::string type_word(std::string_view t) {
  if (t.starts_with("tensor(") && t.ends_with(")")) t = t.substr(7, t.size() - 8);
  return std::string(t);
}

bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The framings of ONNX Runtime's graph checks, dropped from the front of `text`: "This is an
// invalid model. ", "Type Error: ", "Graph attribute inferencing failed: ", "Node (n) Op (o)
// [ShapeInferenceError] " and the bare tags. The last node the framings name goes to `node`.
std::string_view without_framing(std::string_view text, std::string* node = nullptr) {
  for (bool more = true; more;) {
    more = take(text, "This is an invalid model. ") || take(text, "Type Error: ") ||
           take(text, "Graph attribute inferencing failed: ") || take(text, "[ShapeInferenceError] ") ||
           take(text, "[TypeInferenceError] ");
    std::size_t at = 0;
    if (auto name = between(text, at, "Node (", ") Op (")) {
      const std::size_t tag = text.find(") ", at);
      if (tag != npos && text.substr(tag + 2).starts_with("[")) {
        const std::size_t end = text.find("] ", tag + 2);
        if (end != npos) {
          if (node) *node = *name;
          text.remove_prefix(end + 2);
          more = true;
        }
      }
    }
  }
  return text;
}

// The name in the last "node (<name>)" of a type error's text, if any.
std::optional<std::string> last_node_named(std::string_view text) {
  const std::size_t p = text.rfind("node (");
  if (p == npos) return std::nullopt;
  const std::size_t end = text.find(')', p + 6);
  if (end == npos) return std::nullopt;
  return std::string(text.substr(p + 6, end - p - 6));
}

// The model's graph and the graphs its nodes hold, at any depth, the main graph first.
std::vector<const GraphProto*> graphs_of(const ModelProto* model) {
  std::vector<const GraphProto*> graphs;
  if (model == nullptr || !model->graph) return graphs;
  graphs.push_back(&*model->graph);
  for (std::size_t k = 0; k < graphs.size(); ++k) {
    for (const NodeProto& n : graphs[k]->node) {
      for (const AttributeProto& a : n.attribute) {
        if (a.g) graphs.push_back(&*a.g);
        for (const GraphProto& sub : a.graphs) graphs.push_back(&sub);
      }
    }
  }
  return graphs;
}

// Every node of those graphs.
void each_node(const ModelProto* model, const std::function<void(const NodeProto&)>& f) {
  for (const GraphProto* g : graphs_of(model)) {
    for (const NodeProto& n : g->node) f(n);
  }
}

const NodeProto* node_named(const ModelProto* model, std::string_view name) {
  const NodeProto* found = nullptr;
  each_node(model, [&](const NodeProto& n) {
    if (!found && !name.empty() && n.name == name) found = &n;
  });
  return found;
}

// The nodes of an operator (and domain, when given), unnamed ones only when `unnamed`.
std::vector<const NodeProto*> nodes_of(const ModelProto* model, std::string_view op_type, std::string_view domain,
                                       bool unnamed) {
  std::vector<const NodeProto*> out;
  each_node(model, [&](const NodeProto& n) {
    if (n.op_type == op_type && domain_key(n.domain) == domain_key(domain) && (!unnamed || n.name.empty())) {
      out.push_back(&n);
    }
  });
  return out;
}

// ONNX's word for an element type, as ONNX Runtime writes it in "tensor(<word>)": the enumeration's
// name in lower case ("Bfloat16": "bfloat16").
std::string data_type_word(std::int32_t t) {
  const std::optional<DataType> type = data_type_from_i32(t);
  if (!type) return "element type " + std::to_string(t);
  return npu_utils::ascii_lower(enum_text(*type));
}

struct Described {
  std::optional<std::string> type, shape;
};

// The type and shape the model gives a value: its graph input, output or value_info entry, or an
// initializer of the graph; the first graph that describes it.
Described described(const ModelProto* model, const std::string& name) {
  Described out;
  for (const GraphProto* g : graphs_of(model)) {
    for (const TensorProto& t : g->initializer) {
      if (t.name != name) continue;
      std::string dims;
      for (std::int64_t d : t.dims) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
      return {data_type_word(t.data_type), "[" + dims + "]"};
    }
    for (const auto* list : {&g->input, &g->value_info, &g->output}) {
      for (const ValueInfoProto& v : *list) {
        if (v.name != name || !v.type || !v.type->value) continue;
        const auto* tensor = std::get_if<Tensor>(&*v.type->value);
        if (tensor == nullptr) continue;
        out.type = data_type_word(tensor->elem_type);
        if (tensor->shape) out.shape = shape_text(*tensor->shape);
        return out;
      }
    }
  }
  return out;
}

// "'a' [1, 4] and 'b' [1, 3]" (or "'a' (int8) and 'b' (int8)" with `types`): the node's inputs with
// the shapes (types) the model gives them; empty when it gives none.
std::string inputs_text(const ModelProto* model, const NodeProto* node, bool types) {
  if (node == nullptr) return {};
  std::vector<std::string> names;
  for (const std::string& in : node->input) {
    if (!in.empty()) names.push_back(in);
  }
  return values_text(model, names, types);
}

// Whether the model gives every input of the node the type float (and the node has one at least).
bool float_inputs_only(const ModelProto* model, const NodeProto* node) {
  if (node == nullptr) return false;
  bool any = false;
  for (const std::string& in : node->input) {
    if (in.empty()) continue;
    if (described(model, in).type != "float") return false;
    any = true;
  }
  return any;
}

// The opset the model imports for the node's domain, when it says.
std::optional<std::int64_t> imported_opset(const ModelProto* model, std::string_view domain) {
  if (model == nullptr) return std::nullopt;
  for (const OperatorSetIdProto& o : model->opset_import) {
    if ((is_default_domain(o.domain) && is_default_domain(domain)) || o.domain == domain) return o.version;
  }
  return std::nullopt;
}

// The node a kernel's refusal is about, when its text does not name it: the one node holding a
// text attribute whose value the text gives as a word, else the nodes of the longest op type of
// the model that begins the name of one of ONNX Runtime's classes in its marks
// ("onnxruntime::ConvAttributes" for Conv).
std::vector<const NodeProto*> nodes_the_text_points_at(const ModelProto* model, std::string_view text,
                                                       std::string_view message) {
  const auto has_word = [&](std::string_view w) {
    if (w.empty()) return false;
    for (std::size_t at = text.find(w); at != npos; at = text.find(w, at + 1)) {
      const std::size_t end = at + w.size();
      if ((at == 0 || !word_char(text[at - 1])) && (end == text.size() || !word_char(text[end]))) return true;
    }
    return false;
  };
  static constexpr std::string_view kNamespace = "onnxruntime::";
  const auto names_class = [&](std::string_view op_type) {
    for (std::size_t at = message.find(kNamespace); at != npos; at = message.find(kNamespace, at + 1)) {
      const std::string_view name = message.substr(at + kNamespace.size());
      if (name.starts_with(op_type) &&
          (name.size() == op_type.size() || !std::islower(static_cast<unsigned char>(name[op_type.size()])))) {
        return true;
      }
    }
    return false;
  };
  std::vector<const NodeProto*> by_value;
  std::set<std::string> op_types;
  each_node(model, [&](const NodeProto& n) {
    op_types.insert(n.op_type);
    for (const AttributeProto& a : n.attribute) {
      const std::string_view value(reinterpret_cast<const char*>(a.s.data()), a.s.size());
      if (a.type == AttributeType::String && has_word(value)) {
        by_value.push_back(&n);
        break;
      }
    }
  });
  if (by_value.size() == 1) return by_value;
  std::string best;
  for (const std::string& t : op_types) {
    if (t.size() > best.size() && names_class(t)) best = t;
  }
  if (best.empty()) return by_value;
  std::vector<const NodeProto*> out;
  each_node(model, [&](const NodeProto& n) {
    if (n.op_type == best) out.push_back(&n);
  });
  return out;
}

std::string quoted_list(const std::vector<const NodeProto*>& nodes) {
  std::string out;
  const std::size_t shown = std::min<std::size_t>(nodes.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) {
    const NodeProto& n = *nodes[i];
    const std::string& name = n.name.empty() ? (n.output.empty() ? std::string() : n.output[0]) : n.name;
    if (i) out += ", ";
    out += npu_utils::single_quoted(name);
  }
  if (nodes.size() > shown) out += ", ...";
  return out;
}

// How the explanation names the failing node, and that node in the model when found.
struct Named {
  std::string text;
  const NodeProto* node = nullptr;
};

// The node that wrote `output` in the model, when one does.
const NodeProto* writer_of(const ModelProto* model, std::string_view output) {
  const NodeProto* found = nullptr;
  each_node(model, [&](const NodeProto& n) {
    if (!found && std::find(n.output.begin(), n.output.end(), output) != n.output.end()) found = &n;
  });
  return found;
}

// The node of type `op_type` that ONNX Runtime's node of that type writing `output` stands for: the
// model's writer of `output` when of that type, else the one node of that type found up to three
// steps back from it (ONNX Runtime fuses a Conv with a BatchNormalization, an Add and an activation
// after it into one Conv writing the last one's output: the model has no Conv writing it). None
// where no node, or more than one, is found so.
const NodeProto* typed_writer_of(const ModelProto* model, std::string_view op_type, std::string_view output) {
  const NodeProto* writer = writer_of(model, output);
  if (writer == nullptr || op_type.empty() || writer->op_type == op_type) return writer;
  std::vector<const NodeProto*> found, step{writer}, next;
  for (int depth = 0; depth < 3 && !step.empty(); ++depth) {
    next.clear();
    for (const NodeProto* n : step) {
      for (const std::string& in : n->input) {
        const NodeProto* w = in.empty() ? nullptr : writer_of(model, in);
        if (w == nullptr) continue;
        if (w->op_type != op_type) {
          next.push_back(w);
        } else if (std::find(found.begin(), found.end(), w) == found.end()) {
          found.push_back(w);
        }
      }
    }
    step.swap(next);
  }
  return found.size() == 1 ? found[0] : nullptr;
}

// How a failure names the node writing `output` where it has no model to name it from: what
// named_writers looks for.
std::string writer_text(std::string_view op_type, std::string_view output) {
  return "the " + (op_type.empty() ? std::string() : std::string(op_type) + " ") + "node writing '" +
         std::string(output) + "'";
}

Named name_node(const OrtFailure& f, const ModelProto* model) {
  // ONNX Runtime's NCHWc form of a node (a Conv, a pool) is a node of its own graph, named after
  // the node's first output with "_nchwc" added: the user's node is the one writing that output.
  static constexpr std::string_view kNchwc = "_nchwc";
  const std::string_view name = f.node;
  if (name.size() > kNchwc.size() && name.ends_with(kNchwc) && node_named(model, f.node) == nullptr) {
    const std::string output(name.substr(0, name.size() - kNchwc.size()));
    if (const NodeProto* n = typed_writer_of(model, f.op_type, output)) return {node_text(*n), n};
    return {writer_text(f.op_type, output)};
  }
  if (!f.node.empty()) {
    const NodeProto* n = node_named(model, f.node);
    // A name the model has no node of is one of ONNX Runtime's own (a fusion, a MatMul and an Add
    // made one Gemm): said so, rather than read as a node of the model.
    if (n == nullptr && model != nullptr && model->graph) {
      return {"ONNX Runtime's own node " + npu_utils::single_quoted(f.node) + " (" + (f.op_type.empty() ? "a node" : "a " + f.op_type) +
              " its graph optimizations made of nodes of the model)"};
    }
    const std::string& op_type = f.op_type.empty() && n ? n->op_type : f.op_type;
    return {op_type.empty() ? "node " + npu_utils::single_quoted(f.node) : node_text(f.node, op_type, ""), n};
  }
  if (!f.op_type.empty()) {
    // A node the text names by its kind alone (and one without a name, when it says so): one of
    // that kind in the model is it.
    const std::vector<const NodeProto*> nodes = nodes_of(model, f.op_type, f.domain, f.unnamed);
    if (nodes.size() == 1) return {node_text(*nodes[0]), nodes[0]};
    if (nodes.empty()) return {f.unnamed ? node_text("", f.op_type, "") : "a " + f.op_type + " node"};
    return {"one of the " + f.op_type + " nodes (" + quoted_list(nodes) + ")"};
  }
  return {};
}

std::string sentence_of(OrtFailure::Kind kind, const OrtFailure& f, const Named& named, const ModelProto* model,
                        std::string_view step) {
  using Kind = OrtFailure::Kind;
  const std::string runtime = "the bundled ONNX Runtime 1.13.1";
  switch (kind) {
    case Kind::NoKernel: {
      const std::string inputs = inputs_text(model, named.node, true);
      const std::string head = runtime + " has no kernel for " + named.text + " at opset " + f.opset +
                               (inputs.empty() ? " for the element types of its inputs" : " on its inputs " + inputs);
      // Float is the type every CPU kernel takes where it takes any: a Cast to another cannot help,
      // only another version of the operator can.
      if (float_inputs_only(model, named.node)) {
        const std::string& domain = named.node->domain;
        const std::optional<std::int64_t> imported = imported_opset(model, domain);
        const std::string versions = head + ": its kernels are of other versions of " + f.op_type +
                                     " than the one the model's " + (is_default_domain(domain) ? "" : "'" + domain + "' ") +
                                     "opset" + (imported ? " " + std::to_string(*imported) : std::string()) +
                                     " gives, and float inputs need no Cast: ";
        if (is_default_domain(domain)) {
          return versions + "convert the model to an opset whose " + f.op_type + " it has a kernel for "
                 "(onnx.version_converter.convert_version in Python), or export it with such an opset";
        }
        // The version converter converts the default domain only: it would leave this node as it is.
        return versions + "export the model with a '" + domain + "' opset whose " + f.op_type +
               " it has a kernel for, or with standard ONNX operators in place of the node";
      }
      return head + ": give the node inputs of a type ONNX Runtime's CPU kernels take for " + f.op_type +
             " (its OperatorKernels.md lists them) through a Cast before the node (and one back after it), or export "
             "the model with an opset for which it has one";
    }
    case Kind::InputType: {
      const std::string type = f.types.empty() ? "the type it has" : f.types[0];
      const std::optional<std::int64_t> opset = imported_opset(model, named.node ? named.node->domain : f.domain);
      const std::string at = opset ? " at opset " + std::to_string(*opset) : std::string();
      return named.text + " does not take " + type + " for its " + f.side + " '" + f.tensor + "'" + at + ": make '" +
             f.tensor + "' a type " + f.op_type + " takes" + (opset ? " at that opset" : "") + " (a Cast " +
             (f.side == "output" ? "after" : "before") + " the node, say), or export the model with an opset whose " +
             f.op_type + " takes " + type;
    }
    case Kind::TypeClash:
      return named.text + " needs one element type for its inputs of type parameter " + f.parameter + " but has " +
             (f.types.size() == 2 ? f.types[0] + " and " + f.types[1] : std::string("several")) +
             ": make them one type (a Cast of one of them before the node)";
    case Kind::Inference: {
      const std::string what = f.shape ? "shape" : "type";
      const bool inner = !f.inner_node.empty() && f.inner_node != f.node;
      const NodeProto* held = inner ? node_named(model, f.inner_node) : nullptr;
      const std::string inputs = inner ? std::string() : inputs_text(model, named.node, !f.shape);
      return "ONNX Runtime's " + what + " inference refuses " + named.text +
             (!inner ? "" : " at " + (held ? node_text(*held) : "node " + npu_utils::single_quoted(f.inner_node)) + " of its subgraph") +
             (inputs.empty() ? "" : " with its inputs " + inputs) + ": make the node's inputs, constant inputs and "
             "attributes fit each other and the " + what + "s the model declares for its values (and any input shapes "
             "given); onnx.shape_inference.infer_shapes(model, strict_mode=True) shows the same fault";
    }
    case Kind::UnknownOperator:
      return named.text + " is an operator " + f.op_type + " of domain '" + f.domain + "', which " + runtime +
             " does not know: replace the node by standard ONNX operators (a custom operator's library is not loaded "
             "here), or keep it out of the model";
    case Kind::KernelSetup: {
      // StringNormalizer's kernel takes a C++ locale by name (its attribute "locale", else
      // "en_US.UTF-8"): a locale the machine lacks is no fault of the model.
      static constexpr std::string_view kLocale = "Failed to construct locale with name:";
      if (const std::size_t at = f.detail.find(kLocale); at != npos) {
        const std::size_t from = at + kLocale.size();
        const std::string name = f.detail.substr(from, f.detail.find(':', from) - from);
        const std::vector<const NodeProto*> nodes = nodes_of(model, "StringNormalizer", "", false);
        const std::string node = nodes.size() == 1 ? node_text(*nodes[0])
                                 : nodes.empty()   ? std::string("a StringNormalizer node")
                                                   : "one of the StringNormalizer nodes (" + quoted_list(nodes) + ")";
        return "ONNX Runtime could not set up " + node + ": the locale '" + name + "' it compares text in (its "
               "attribute 'locale', or ONNX Runtime's default) is not installed on this machine (ONNX Runtime's words "
               "follow): install it (on Debian, add it to /etc/locale.gen and run locale-gen), or give the node a "
               "'locale' that `locale -a` lists";
      }
      const std::vector<const NodeProto*> nodes = nodes_the_text_points_at(model, f.detail, f.message);
      std::string node = "one of the model's nodes (ONNX Runtime's words do not say which)";
      if (nodes.size() == 1) node = node_text(*nodes[0]);
      if (nodes.size() > 1) node = "one of the " + nodes[0]->op_type + " nodes (" + quoted_list(nodes) + ")";
      return "ONNX Runtime could not set up " + node + ": an attribute or constant input holds a value its kernel does "
             "not take (ONNX Runtime's words follow): change it to one it takes";
    }
    case Kind::NodeRun: {
      std::string around;
      for (auto a = f.around.rbegin(); a != f.around.rend(); ++a) around += " inside " + *a;
      // ONNX Runtime 1.13 slices a scan input before it looks at the count: a Scan of 0 iterations, which
      // ONNX allows, fails there however right the data, so checking the data would not help.
      if (f.op_type == "Scan" && f.detail.find("Invalid dim0_offset of 0. Dimension 0 is 0") != npos) {
        return named.text + around + " failed when ONNX Runtime ran it: " + runtime + " cannot run a Scan of 0 "
               "iterations, which a scan input with no element along its scan axis gives it (ONNX Runtime's words "
               "follow): give each scan input at least one element along that axis, or leave the Scan out where there "
               "are none (its final state values are then its initial ones, its scan outputs empty)";
      }
      // ONNX Runtime 1.13 pools no input without an element but of an empty batch, however right the
      // data: the forms written before the run give what ONNX defines where the model's sizes tell it.
      if (f.op_type.ends_with("Pool") && f.detail.starts_with("Invalid input shape. Only N can be zero.")) {
        return named.text + around + " failed when ONNX Runtime ran it: " + runtime + " cannot pool an input with "
               "no element along an axis other than the batch (ONNX Runtime's words follow): give the input at least "
               "one element along each of those axes, or leave the node out where it has none";
      }
      return named.text + around + " failed when ONNX Runtime ran it: it cannot take the values or shapes it was given "
             "(ONNX Runtime's words follow): check the data given for the model's inputs, and the node's constant "
             "inputs, attributes and the shapes the model declares for its values";
    }
    case Kind::Other:
      break;
  }
  if (step != kCreatingSession) return {};
  return runtime + " refuses the model" + (named.text.empty() ? "" : " at " + named.text) +
         ": mend the fault its words name (they follow); onnx.checker.check_model(model, full_check=True) finds most "
         "such faults";
}

}  // namespace

std::string values_text(const ModelProto* model, const std::vector<std::string>& names, bool types) {
  std::vector<std::string> parts;
  bool any = false;
  for (const std::string& name : names) {
    const Described d = described(model, name);
    const std::optional<std::string>& what = types ? d.type : d.shape;
    any = any || what.has_value();
    parts.push_back("'" + name + "'" + (what ? (types ? " (" + *what + ")" : " " + *what) : std::string()));
  }
  if (!any) return {};
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return out;
}

std::string plain_ort_text(std::string_view message) {
  std::string text = without_source_marks(without_status_prefixes(message));
  // A stack trace (builds that keep one) follows the message.
  const std::size_t trace = text.find("Stacktrace:");
  if (trace != npos) text.erase(trace);
  return npu_utils::one_line(text);
}

OrtFailure read_ort_failure(std::string_view message) {
  using Kind = OrtFailure::Kind;
  OrtFailure f;
  f.message = std::string(message);
  const std::string plain = plain_ort_text(message);
  std::string_view text = plain;
  f.detail = plain;
  // A node's run, nested in the run of the node that holds its graph.
  static constexpr std::string_view kRunning = "Non-zero status code returned while running ";
  std::vector<std::pair<std::string, std::string>> runs;  // (op type, name), outermost first
  while (text.starts_with(kRunning)) {
    std::string_view rest = text.substr(kRunning.size());
    const std::size_t op_end = rest.find(" node. Name:'");
    if (op_end == npos) break;
    std::size_t at = op_end;
    const auto name = between(rest, at, " node. Name:'", "' Status Message:");
    if (!name) break;
    runs.emplace_back(std::string(rest.substr(0, op_end)), *name);
    rest.remove_prefix(at);
    while (rest.starts_with(" ")) rest.remove_prefix(1);
    text = rest;
  }
  if (!runs.empty()) {
    f.kind = Kind::NodeRun;
    f.op_type = runs.back().first;
    f.node = runs.back().second;
    f.unnamed = f.node.empty();
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
      // The If a run-time guard writes around a node (runtime_forms) is not the user's, and is left
      // out of where the node sits.
      if (runs[i].first == "If" && guard_of(runs[i].second, runs[i + 1].second)) continue;
      f.around.push_back(node_text(runs[i].second, runs[i].first, ""));
    }
    f.detail = std::string(text);
    return f;
  }
  std::size_t at = 0;
  if (text.starts_with("Could not find an implementation for ")) {
    std::string_view rest = text.substr(37);
    const std::size_t open = rest.find('('), close = rest.find(')');
    at = close == npos ? npos : close + 1;
    const auto name = at == npos ? std::nullopt : between(rest, at, " node with name '", "'");
    if (open != npos && close > open && name) {
      f.kind = Kind::NoKernel;
      f.op_type = std::string(rest.substr(0, open));
      f.opset = std::string(rest.substr(open + 1, close - open - 1));
      f.node = *name;
      f.unnamed = name->empty();
    }
    return f;
  }
  if (text.starts_with("Exception during initialization: ")) {
    f.kind = Kind::KernelSetup;
    f.detail = std::string(text.substr(33));
    return f;
  }
  // "Fatal error: com.microsoft:Foo(-1) is not a registered function/op"
  if (take(text, "Fatal error: ")) {
    const std::size_t end = text.find(" is not a registered function/op");
    const std::size_t open = text.rfind('(', end);
    const std::size_t colon = text.rfind(':', open);
    if (end != npos && open != npos && colon != npos && colon < open) {
      f.kind = Kind::UnknownOperator;
      f.domain = colon == 0 ? std::string("ai.onnx") : std::string(text.substr(0, colon));
      f.op_type = std::string(text.substr(colon + 1, open - colon - 1));
    }
    f.detail = std::string(text);
    return f;
  }
  // "This is an invalid model. In Node, ("n", Foo, "dom", -1) : (...) -> (...) , Error No Op registered for Foo ..."
  if (const std::size_t in_node = text.find("In Node, (\""); in_node != npos) {
    const std::size_t p = in_node + 11;
    const std::size_t name_end = text.find('"', p);
    const std::size_t op_end = name_end == npos ? npos : text.find(", \"", name_end + 3);
    const std::size_t domain_end = op_end == npos ? npos : text.find('"', op_end + 3);
    const std::size_t error = text.find(", Error ", in_node);
    if (domain_end != npos && error != npos) {
      f.node = std::string(text.substr(p, name_end - p));
      f.op_type = std::string(text.substr(name_end + 3, op_end - name_end - 3));
      f.domain = std::string(text.substr(op_end + 3, domain_end - op_end - 3));
      f.detail = std::string(text.substr(error + 8));
      f.kind = f.detail.starts_with("No Op registered for ") ? Kind::UnknownOperator : Kind::Other;
      if (f.domain.empty()) f.domain = "ai.onnx";
      return f;
    }
  }
  // "Node (add) Op (Add) [ShapeInferenceError] ..." (or [TypeInferenceError]).
  at = 0;
  if (auto name = between(text, at, "Node (", ") Op (")) {
    const std::size_t op_end = text.find(") ", at);
    if (op_end != npos) {
      const std::string_view tag = text.substr(op_end + 2);
      if (tag.starts_with("[ShapeInferenceError] ") || tag.starts_with("[TypeInferenceError] ")) {
        f.kind = Kind::Inference;
        f.node = *name;
        f.op_type = std::string(text.substr(at, op_end - at));
        f.shape = tag.starts_with("[Shape");
        std::string inner;
        const std::string_view said = without_framing(tag, &inner);
        // A type error of a subgraph names its node last.
        if (inner.empty() && tag.find("Type Error: ") != npos) inner = last_node_named(said).value_or("");
        f.inner_node = inner;
        f.detail = std::string(said);
        return f;
      }
    }
  }
  // The graph's type checks: "Type Error: Type 'tensor(int8)' of input parameter (x) of operator (Add) in node (add) is
  // invalid.", "Type Error: Type parameter (T) of Optype (Add) bound to different types (tensor(float) and
  // tensor(int64) in node (add)."
  const std::string_view said = without_framing(text);
  std::string_view rest = said;
  if (take(rest, "Type '")) {
    const std::size_t type_end = rest.find("' of ");
    std::size_t p = type_end == npos ? npos : type_end + 5;
    const std::string_view side = p == npos ? "" : rest.substr(p).starts_with("input") ? "input" : "output";
    if (p != npos && rest.substr(p).starts_with(std::string(side) + " parameter (")) {
      p += side.size() + 12;
      const std::size_t tensor_end = rest.find(") of operator (", p);
      const std::size_t op_end = tensor_end == npos ? npos : rest.find(") in node (", tensor_end);
      const std::size_t node_end = op_end == npos ? npos : rest.find(')', op_end + 11);
      if (node_end != npos) {
        f.kind = Kind::InputType;
        f.types = {type_word(rest.substr(0, type_end))};
        f.side = std::string(side);
        f.tensor = std::string(rest.substr(p, tensor_end - p));
        f.op_type = std::string(rest.substr(tensor_end + 15, op_end - tensor_end - 15));
        f.node = std::string(rest.substr(op_end + 11, node_end - op_end - 11));
        f.detail = std::string(said);
        return f;
      }
    }
  }
  rest = said;
  if (take(rest, "Type parameter (")) {
    const std::size_t param_end = rest.find(") of Optype (");
    const std::size_t op_end = param_end == npos ? npos : rest.find(") bound to different types (", param_end);
    const std::size_t and_at = op_end == npos ? npos : rest.find(" and ", op_end + 28);
    const std::size_t in_node = and_at == npos ? npos : rest.find(" in node (", and_at);
    const std::size_t node_end = in_node == npos ? npos : rest.find(')', in_node + 10);
    if (node_end != npos) {
      const std::size_t first = op_end + 28;
      f.kind = Kind::TypeClash;
      f.parameter = std::string(rest.substr(0, param_end));
      f.op_type = std::string(rest.substr(param_end + 13, op_end - param_end - 13));
      f.types = {type_word(rest.substr(first, and_at - first)),
                 type_word(rest.substr(and_at + 5, in_node - and_at - 5))};
      f.node = std::string(rest.substr(in_node + 10, node_end - in_node - 10));
      f.detail = std::string(said);
      return f;
    }
  }
  // Another type error of the graph, naming its node last.
  if (text.find("Type Error: ") != npos) {
    if (auto node = last_node_named(said)) {
      f.kind = Kind::Inference;
      f.shape = false;
      f.node = *node;
      f.detail = std::string(said);
      return f;
    }
  }
  // Any other text: its framing off, and the node it names ("two nodes with same node name (n)").
  f.detail = std::string(said);
  at = said.find("node name (");
  if (at != npos) {
    at += 11;
    const std::size_t end = said.find(')', at);
    if (end != npos) f.node = std::string(said.substr(at, end - at));
  } else if (auto node = last_node_named(said)) {
    f.node = *node;
  }
  return f;
}

namespace {
// ONNX Runtime reads a node's name as a C string: of a node named "n\0a" its words say "n" and stop
// there, the rest of them lost. The nodes whose names the text ends in the cut start of (after the
// "(", quote or mark ONNX Runtime opens a name with), else none.
std::vector<const NodeProto*> nodes_cut_short(const ModelProto* model, std::string_view message) {
  std::vector<const NodeProto*> out;
  each_node(model, [&](const NodeProto& n) {
    const std::size_t nul = n.name.find('\0');
    if (nul == npos) return;
    const std::string_view start = std::string_view(n.name).substr(0, nul);
    if (message.size() <= start.size() || !message.ends_with(start)) return;
    const char mark = message[message.size() - start.size() - 1];
    if (std::string_view("(\"'").find(mark) == npos) return;
    // Of a name that starts with its NUL nothing is kept, and every text ends in that: the text's
    // last mark must then open a name (a quote unmatched before it), not close one ("node 'a'").
    if (nul == 0 && mark != '(' && std::count(message.begin(), message.end(), mark) % 2 == 0) return;
    out.push_back(&n);
  });
  return out;
}
}  // namespace

std::optional<std::string> refusal_named(const OrtFailure& failure) {
  static constexpr std::string_view kEnd =
      " does not hold: give the node a float input (a Cast to float before it), or data with elements on the axes it "
      "reduces";
  const std::string& op = failure.op_type;
  if (failure.kind != OrtFailure::Kind::NodeRun || failure.around.empty() ||
      (op != "ReduceMean" && op != "ReduceLogSum" && op != "ReduceLogSumExp") || !failure.node.ends_with(kEnd) ||
      failure.node.find(" reduces its ") == npos ||
      !failure.detail.starts_with("Can't reduce on dim with value of 0")) {
    return std::nullopt;
  }
  return failure.node;
}

std::optional<std::string> explain_ort_failure(const OrtFailure& failure, std::string_view step,
                                               const ModelProto* model) {
  if (const std::vector<const NodeProto*> cut = nodes_cut_short(model, failure.message); !cut.empty()) {
    return "ONNX Runtime's words (they follow) stop at the NUL byte in the name of " +
           (cut.size() == 1 ? node_text(*cut[0]) : "one of the nodes " + quoted_list(cut)) +
           ", which it reads as the end of the name: rename " + (cut.size() == 1 ? "the node" : "them") +
           " without a NUL to read the rest of its words";
  }
  std::string text = sentence_of(failure.kind, failure, name_node(failure, model), model, step);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string named_writers(std::string text, const ModelProto& model) {
  static constexpr std::string_view kWriting = " node writing '";
  for (std::size_t at = text.find(kWriting); at != std::string::npos; at = text.find(kWriting, at + 1)) {
    const std::size_t from = at + kWriting.size(), to = text.find('\'', from);
    if (to == std::string::npos) break;
    const std::string output = text.substr(from, to - from);
    // The form with the node's type ("the Conv node writing 'y'"), else without one ("the node writing 'y'").
    const std::size_t type_at = at == 0 ? std::string::npos : text.rfind(' ', at - 1);
    const std::string op_type = type_at == std::string::npos ? std::string() : text.substr(type_at + 1, at - type_at - 1);
    for (const std::string& type : {op_type, std::string()}) {
      const std::string said = writer_text(type, output);
      if (at + kWriting.size() < said.size() - output.size() - 1) continue;
      const std::size_t start = to + 1 - said.size();
      if (text.compare(start, said.size(), said) != 0) continue;
      const NodeProto* n = typed_writer_of(&model, type, output);
      if (n == nullptr) continue;
      const std::string named = node_text(*n);
      text.replace(start, said.size(), named);
      at = start + named.size() - 1;
      break;
    }
  }
  return text;
}

std::string runtime_nodes_named(std::string text, std::span<const ModelProto* const> models) {
  static constexpr std::string_view kNode = "node '", kFailed = ") failed when ONNX Runtime ran it";
  if (!text.starts_with(kNode) || models.empty()) return text;
  // The name is quoted as node_text quotes it, escaped: its quote ends at the first unescaped '.
  std::size_t close = kNode.size();
  while (close < text.size() && text[close] != '\'') close += text[close] == '\\' ? 2 : 1;
  const std::size_t failed = text.find(kFailed, close);
  if (close >= text.size() || failed == std::string::npos || text.compare(close, 3, "' (") != 0) return text;
  const std::string name = text.substr(kNode.size(), close - kNode.size());
  const std::string op_type = text.substr(close + 3, failed - close - 3);
  if (op_type.find_first_of("'() ") != std::string::npos) return text;
  for (const ModelProto* model : models) {
    if (model == nullptr || !model->graph) return text;
    bool named = false;
    each_node(model, [&](const NodeProto& n) {
      named = named || (!n.name.empty() && npu_utils::escaped(n.name, '\'') == name);
    });
    if (named) return text;
  }
  return "ONNX Runtime's own node '" + name + "' (a " + op_type + " its graph optimizations made of nodes of the model)" +
         text.substr(failed + 1);
}

}  // namespace npu_onnx::ort
