// What runs where: host operators by ONNX kind with the importer's reasons, and the crossings.
#include "quorvia_quantizer/placement.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "npu_config/config.h"
#include "npu_onnx/onnx.h"
#include "npu_onnx/ort.h"
#include "npu_quantizer/onnx_runtime_executor.h"
#include "npu_utils/count_text.h"
#include "npu_utils/ascii.h"
#include "npu_utils/text.h"

namespace quorvia_quantizer {

bool runs_on_host(const npu_ir::Operator& op) {
  return op.option.is(npu_ir::OperatorKind::OnnxRuntime) || op.option.is(npu_ir::OperatorKind::Tflite);
}

namespace {

// The ONNX kind of a host operator: the op type its sub-model holds.
std::string host_kind(const npu_ir::Operator& op) {
  if (const auto* o = op.option.get_if<npu_ir::op::OnnxRuntime>()) return o->name;
  if (const auto* t = op.option.get_if<npu_ir::op::Tflite>()) return "TFLite " + t->name;
  return std::string(op.option.variant_name());
}

// Whether the bundled ONNX Runtime makes a session of the model: false only where it refuses a
// node's kernel or types. A library that does not load says nothing of the node.
bool onnx_runtime_takes(std::span<const std::uint8_t> model) {
  namespace ort = npu_onnx::ort;
  try {
    static const ort::Env env("", ORT_LOGGING_LEVEL_ERROR);
    ort::SessionSettings settings;
    settings.intra_op_threads = 1;
    settings.inter_op_threads = 1;
    settings.log_level = ORT_LOGGING_LEVEL_FATAL;  // its refusal is said in the reason, not logged
    const std::optional<ort::OrtFailure> refused = ort::session_refusal(env, model, settings);
    return !refused || (refused->kind != ort::OrtFailure::Kind::NoKernel && refused->kind != ort::OrtFailure::Kind::InputType);
  } catch (const std::exception&) {
    return true;
  }
}

// The model with every value of `type` made int32, as Casts around its node would give it; none
// where a weight of that type would need its values converted too.
std::optional<npu_onnx::Bytes> as_int32(std::span<const std::uint8_t> bytes, npu_onnx::DataType type) {
  npu_onnx::ModelProto m;
  try {
    m = npu_onnx::ModelProto::decode(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!m.graph) return std::nullopt;
  const std::int32_t from = static_cast<std::int32_t>(type), to = static_cast<std::int32_t>(npu_onnx::DataType::Int32);
  for (const npu_onnx::TensorProto& t : m.graph->initializer) {
    if (t.data_type == from) return std::nullopt;
  }
  for (auto* values : {&m.graph->input, &m.graph->output, &m.graph->value_info}) {
    for (npu_onnx::ValueInfoProto& v : *values) {
      if (!v.type || !v.type->value) continue;
      auto* tensor = std::get_if<npu_onnx::Tensor>(&*v.type->value);
      if (tensor && tensor->elem_type == from) tensor->elem_type = to;
    }
  }
  return m.encode_to_vec();
}

// An integer arithmetic reason of the importer's, for a node ONNX Runtime cannot run either, in the
// words that say so and what makes it run: the run would otherwise be the first to tell.
void mark_unrunnable_integer_arithmetic(const npu_ir::Graph& graph, const npu_ir::op::OnnxRuntime& o,
                                        std::vector<std::string>& hints) {
  using Run = npu_ir::IntegerArithmeticRun;
  static constexpr std::pair<std::string_view, npu_onnx::DataType> kTypes[] = {
      {"uint8", npu_onnx::DataType::Uint8}, {"int8", npu_onnx::DataType::Int8}, {"int32", npu_onnx::DataType::Int32}};
  if (!graph.tensors().contains(o.model) || !graph.tensor(o.model).has_data()) return;
  const std::span<const std::uint8_t> model = graph.tensor(o.model).buffer().as_bytes();
  for (std::string& hint : hints) {
    for (const auto& [name, type] : kTypes) {
      if (hint != npu_ir::integer_arithmetic_reason(o.name, name)) continue;
      if (onnx_runtime_takes(model)) break;
      const std::optional<npu_onnx::Bytes> widened =
          type == npu_onnx::DataType::Int32 ? std::nullopt : as_int32(model, type);
      hint = npu_ir::integer_arithmetic_reason(o.name, name, widened && onnx_runtime_takes(*widened) ? Run::AsInt32 : Run::Nowhere);
      break;
    }
  }
}

constexpr std::string_view kDynamic = " has dynamic shape";
constexpr std::string_view kNumber = "<n>";

// Where a number of a reason stands: not inside a quoted name, not part of a word or of a dotted
// name ("p2o.Conv.3"); a sign and a decimal part belong to it.
std::vector<std::pair<std::size_t, std::size_t>> number_spans(const std::string& text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  auto word = [](char c) { return npu_utils::ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; };
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') quoted = !quoted;
    if (quoted || !std::isdigit(static_cast<unsigned char>(c)) || (i > 0 && (word(text[i - 1]) || text[i - 1] == '.'))) {
      continue;
    }
    std::size_t start = i > 0 && text[i - 1] == '-' ? i - 1 : i, end = i;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end + 1 < text.size() && text[end] == '.' && std::isdigit(static_cast<unsigned char>(text[end + 1]))) {
      for (++end; end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));) ++end;
    }
    if (end < text.size() && word(text[end])) {
      i = end;
      continue;
    }
    spans.emplace_back(start, end);
    i = end - 1;
  }
  return spans;
}

// The value of a number that number_spans found, read as in the C locale whatever locale the host
// program set (strtod would stop at the '.' of "0.5" where the decimal point is a comma).
double number_value(const std::string& number) {
  double v = 0;
  std::from_chars(number.data(), number.data() + number.size(), v);
  return v;
}

// Reasons that differ only in the node, the tensors or the numbers they name are one reason: the
// node's name before " has dynamic shape", each of `tensors` (the operator's own) where it stands
// quoted, and each number as "<n>". `numbers` gets the numbers, in order.
std::string reason_key(const std::string& hint, const std::vector<std::string>& tensors,
                       std::vector<std::string>& numbers) {
  numbers.clear();
  if (hint.size() > kDynamic.size() && hint.ends_with(kDynamic)) return "<node>" + std::string(kDynamic);
  std::string key = hint;
  for (const std::string& name : tensors) {
    const std::string quoted = "'" + name + "'";
    for (std::size_t at = key.find(quoted); !name.empty() && at != std::string::npos; at = key.find(quoted, at)) {
      key.replace(at, quoted.size(), "'<tensor>'");
      at += 10;
    }
  }
  const auto spans = number_spans(key);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    numbers.insert(numbers.begin(), key.substr(it->first, it->second - it->first));
    key.replace(it->first, it->second - it->first, kNumber);
  }
  return key;
}

// A reason of several operators as printed: its key with each number that all of them give, and
// the range of those that differ ("40-320"; "-8 to -2" with a sign).
std::string merged_reason(const std::string& key,
                          const std::vector<std::optional<Placement::HostKind::Numbers>>& numbers) {
  std::string out;
  std::size_t k = 0, at = 0;
  for (std::size_t found = key.find(kNumber); found != std::string::npos; found = key.find(kNumber, at)) {
    out += key.substr(at, found - at);
    const auto& n = k < numbers.size() ? numbers[k] : std::nullopt;
    out += !n                 ? std::string(kNumber)
           : n->low == n->high ? n->low
                               : n->low + (n->low.starts_with('-') ? " to " : "-") + n->high;
    ++k;
    at = found + kNumber.size();
  }
  return out + key.substr(at);
}

// Refusals that a constant in place of a computed input would lift ("Currently we support only
// constant 'min'", "Slice.steps: no initializer", "... only when 'Pad.pads' are initialized ...").
bool wants_constant(const std::string& reason) {
  return reason.find("constant") != std::string::npos || reason.find("initializer") != std::string::npos ||
         reason.find("initialized") != std::string::npos;
}

// A name for a line of the report: long ones keep their two ends.
std::string short_name(const std::string& name) {
  constexpr std::size_t kEnd = 22;
  return name.size() <= 2 * kEnd + 3 ? name : name.substr(0, kEnd) + "..." + name.substr(name.size() - kEnd);
}

// "Pad 'pad_3'", or "Pad (output 'y')" for a node without a name.
std::string node_text(const std::string& op_type, const std::string& node, const std::string& output) {
  return op_type + (node.empty() ? " (output '" + short_name(output) + "')" : " '" + short_name(node) + "'");
}

std::string shape_loss_line(const npu_ir::ShapeLoss& l) {
  std::string line = "  the first operator whose output shape is unknown: " + node_text(l.op_type, l.node, l.output) + "; ";
  if (!l.unknown_input.empty()) {
    return line + "it reads '" + short_name(l.unknown_input) + "', whose shape is unknown: give the model's inputs static shapes";
  }
  if (l.computed == 0) {
    // A shape with open dims (a Loop's trips) is no missing shape: what fixes them is the run.
    return line + (l.output_shape.empty() ? "ONNX shape inference gives it no output shape"
                                          : "ONNX shape inference gives it " + l.output_shape +
                                                ", whose dims are known only when it runs");
  }
  line += "its input '" + short_name(l.computed_input) + "' is computed by " +
          node_text(l.producer_op_type, l.producer, l.computed_input);
  if (l.computed > 1) line += " (and " + std::to_string(l.computed - 1) + " more)";
  return line + ", whose values shape inference does not know";
}

constexpr std::size_t kWidth = 200;

// `items` after `head`, separated by `separator`, continued on further lines rather than past the
// width (a broken line ends in `separator` without its space).
void add_wrapped(std::string head, const std::vector<std::string>& items, std::string_view separator,
                 std::vector<std::string>& lines) {
  bool first = true;
  for (const std::string& text : items) {
    if (!first && head.size() + separator.size() + text.size() > kWidth) {
      lines.push_back(head + std::string(separator.substr(0, 1)));
      head = "   ";
      first = true;
    }
    head += (first ? std::string(" ") : std::string(separator)) + text;
    first = false;
  }
  lines.push_back(std::move(head));
}

// "  <kind> <count>:" and its reasons.
void add_kind_lines(const Placement::HostKind& k, std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const auto& [reason, n] : k.reasons) {
    const auto given = k.first.find(reason);
    const auto numbers = k.numbers.find(reason);
    std::string text = n == 1 && given != k.first.end() ? given->second
                       : numbers != k.numbers.end()     ? merged_reason(reason, numbers->second)
                                                        : reason;
    if (k.reasons.size() > 1) text += " (" + std::to_string(n) + ")";
    texts.push_back(std::move(text));
  }
  add_wrapped("  " + k.kind + " " + std::to_string(k.count) + ":", texts, "; ", lines);
}

constexpr std::string_view kMatMulHint = "This MatMul cannot be converted to Conv2d";

// Why a MatMul left to the host takes no 2-D convolution's form, in the order the importer tries
// the conditions: two to four axes each, a leading size of the first operand that is a power of
// two, no batch axis of the second above 1, and a second operand that is a constant (the weights).
// Read from the operator's own model (its constant operands) and the graph's tensors (the others);
// empty when they cannot tell.
std::string matmul_why(const npu_ir::Graph& graph, const npu_ir::Operator& op) {
  const auto* o = op.option.get_if<npu_ir::op::OnnxRuntime>();
  if (o == nullptr || !graph.tensors().contains(o->model)) return {};
  const npu_ir_common::Tensor& bytes = graph.tensors().try_get(o->model);
  if (!bytes.has_data()) return {};
  try {
    const npu_onnx::ModelProto model = npu_onnx::ModelProto::decode(bytes.buffer().as_bytes());
    if (!model.graph) return {};
    const npu_onnx::NodeProto* node = nullptr;
    for (const npu_onnx::NodeProto& n : model.graph->node) {
      if (n.op_type == "MatMul" || n.op_type == "QLinearMatMul") node = &n;
    }
    const std::size_t rhs = node && node->op_type == "QLinearMatMul" ? 3 : 1;
    if (node == nullptr || node->input.size() <= rhs) return {};
    // The operands by position: an initializer of the model, or the next of the operator's inputs.
    std::vector<std::optional<std::vector<std::uint64_t>>> dims;
    std::vector<bool> constant;
    std::size_t next = 0;
    for (const std::string& name : node->input) {
      const auto init = std::find_if(model.graph->initializer.begin(), model.graph->initializer.end(),
                                     [&](const npu_onnx::TensorProto& t) { return t.name == name; });
      if (init != model.graph->initializer.end()) {
        std::vector<std::uint64_t> d;
        for (std::int64_t v : init->dims) d.push_back(static_cast<std::uint64_t>(v));
        dims.emplace_back(std::move(d));
        constant.push_back(true);
      } else if (!name.empty() && next < o->inputs.size() && graph.tensors().contains(o->inputs[next])) {
        const npu_ir_common::TensorShape& shape = graph.tensors().try_get(o->inputs[next++]).shape();
        dims.emplace_back(shape.is_dynamic() ? std::nullopt : std::optional(shape.sizes()));
        constant.push_back(false);
      } else {
        return {};
      }
    }
    if (!dims[0] || !dims[rhs]) return {};
    const std::vector<std::uint64_t>& l = *dims[0];
    const std::vector<std::uint64_t>& r = *dims[rhs];
    const auto text = [](const std::vector<std::uint64_t>& d) { return "[" + npu_utils::join_display(d, ", ") + "]"; };
    if (l.size() < 2 || r.size() < 2) {
      return "its operand " + text(l.size() < 2 ? l : r) + " has one axis (a vector), where the NPU multiplies matrices";
    }
    if (l.size() > 4 || r.size() > 4) {
      return "its operands " + text(l) + " and " + text(r) + " have more than four axes";
    }
    if (l.empty() || l[0] == 0 || (l[0] & (l[0] - 1)) != 0) {
      return "the first operand " + text(l) + " has a leading size that is no power of two";
    }
    for (std::size_t i = 0; i + 2 < r.size(); ++i) {
      if (r[i] != 1) return "the second operand " + text(r) + " has a batch axis above 1";
    }
    if (!constant[rhs]) return "its second operand is computed, where the NPU takes constant weights";
  } catch (const std::exception&) {
    // An operator model that does not decode says nothing more.
  }
  return {};
}

// A kind whose every operator stays on the host for a shape lost upstream.
bool only_dynamic(const Placement::HostKind& k) {
  return k.reasons.size() == 1 && k.reasons.begin()->first == "<node>" + std::string(kDynamic);
}

// The kinds' lines and where shapes were lost. Under that line come the kinds that stay for it
// alone: the first kind's line, then "and <n> more kinds for the same cause: <kind> <count>, ...".
void add_host_lines(const Placement& p, std::vector<std::string>& lines) {
  std::vector<const Placement::HostKind*> dynamic;
  for (const Placement::HostKind& k : p.host) {
    if (p.shape_loss && only_dynamic(k)) {
      dynamic.push_back(&k);
    } else {
      add_kind_lines(k, lines);
    }
  }
  if (p.shape_loss) lines.push_back(shape_loss_line(*p.shape_loss));
  if (dynamic.empty()) return;
  add_kind_lines(*dynamic.front(), lines);
  if (dynamic.size() == 1) return;
  std::vector<std::string> kinds;
  for (std::size_t i = 1; i < dynamic.size(); ++i) kinds.push_back(dynamic[i]->kind + " " + std::to_string(dynamic[i]->count));
  add_wrapped("  and " + std::to_string(kinds.size()) + " more kind" + (kinds.size() > 1 ? "s" : "") +
                  " for the same cause:",
              kinds, ", ", lines);
}

// What the configured first NPU generation means, once, where the second would convert some host
// operators (an Einsum, a dilation above 12, a MatMul with computed weights), and what it would
// move. Where it takes none (Cast from Bool, Equal), setting it gains nothing, so nothing is said.
void add_generation_lines(const Placement& p, std::vector<std::string>& lines) {
  std::vector<std::string> moved;
  for (const Placement::HostKind& k : p.host) {
    if (k.second_generation > 0) moved.push_back(k.kind + " " + std::to_string(k.second_generation));
  }
  if (moved.empty()) return;
  std::string kind;
  try {
    const npu_config::ArchitectureKind arch = npu_config::global_config().architecture_kind();
    if (npu_config::is_vantorin(arch)) return;
    kind = std::string(npu_config::debug_text(arch));
  } catch (const npu::Error&) {
    return;  // no configuration, so no reason of it either
  }
  lines.push_back("  " + kind + " is the configured NPU generation (NPU_GLOBAL_CONFIG_PATH, else the built-in 'ostrel'): "
                  "what it cannot accelerate stays on ONNX Runtime; on a second-generation device set "
                  "NPU_GLOBAL_CONFIG_PATH=vantorin");
  add_wrapped("  which moves to the NPU:", moved, ", ", lines);
}

}  // namespace

std::size_t Placement::host_operators() const {
  std::size_t n = 0;
  for (const HostKind& k : host) n += k.count;
  return n;
}

std::size_t Placement::unknown_shape_operators() const {
  const std::string key = "<node>" + std::string(kDynamic);
  std::size_t n = 0;
  for (const HostKind& k : host) {
    if (const auto it = k.reasons.find(key); it != k.reasons.end()) n += it->second;
  }
  return n;
}

Placement placement_of(const npu_ir::Graph& graph, const npu_ir::FallbackHints& hints,
                       const std::optional<npu_ir::ShapeLoss>& shape_loss, const npu_ir::OperatorNames& second_generation) {
  Placement p;
  p.shape_loss = shape_loss;
  std::unordered_map<std::string, std::size_t> kind_index;
  std::map<std::string, std::size_t> npu_kinds;
  std::unordered_map<npu_ir_common::TensorIndex, bool, npu_ir::TensorIndexHash> written_on_host;
  for (const npu_ir::Operator& op : graph.operators()) {
    ++p.operators;
    const bool host = runs_on_host(op);
    for (npu_ir_common::TensorIndex t : op.option.outputs()) written_on_host[t] = host;
    if (!host) {
      ++npu_kinds[std::string(op.option.variant_name())];
      continue;
    }
    const std::string kind = host_kind(op);
    auto [it, fresh] = kind_index.emplace(kind, p.host.size());
    if (fresh) p.host.push_back({kind, 0, {}, {}, {}});
    Placement::HostKind& k = p.host[it->second];
    ++k.count;
    if (second_generation.contains(op.name)) ++k.second_generation;
    const auto h = hints.find(op.name);
    if (h == hints.end() || h->second.empty()) {
      ++k.reasons["no reason recorded"];
      continue;
    }
    // The hints of one operator, in a fixed order so that the report does not depend on hashing.
    std::vector<std::string> own(h->second.begin(), h->second.end());
    if (const auto* o = op.option.get_if<npu_ir::op::OnnxRuntime>()) mark_unrunnable_integer_arithmetic(graph, *o, own);
    std::sort(own.begin(), own.end());
    for (std::string& hint : own) {
      if (hint != kMatMulHint) continue;
      if (const std::string why = matmul_why(graph, op); !why.empty()) hint += ": " + why;
    }
    // The operator's tensors by name and by the ONNX name they came from (quantization renames some).
    std::vector<std::string> tensors;
    for (const auto& list : {op.option.inputs(), op.option.outputs()}) {
      for (npu_ir_common::TensorIndex t : list) {
        const npu_ir_common::Tensor& tensor = graph.tensor(t);
        tensors.push_back(tensor.name());
        if (!tensor.source().uids().empty()) tensors.push_back(tensor.source().first_uid().to_string());
      }
    }
    // An unnamed node's hint (" has dynamic shape" alone) names it by its first output, as the
    // report's other lines do.
    for (std::string& hint : own) {
      if (hint == kDynamic && !op.option.outputs().empty()) {
        const npu_ir_common::Tensor& out = graph.tensor(op.option.outputs().front());
        const std::string name = out.source().uids().empty() ? out.name() : out.source().first_uid().to_string();
        hint = node_text(kind, "", name) + std::string(kDynamic);
      }
    }
    std::vector<std::string> numbers;
    for (const std::string& hint : own) {
      const std::string key = reason_key(hint, tensors, numbers);
      ++k.reasons[key];
      k.first.emplace(key, hint);
      // Each place keeps the smallest and the largest number its operators give.
      auto [merged, fresh_reason] = k.numbers.emplace(key, std::vector<std::optional<Placement::HostKind::Numbers>>{});
      if (fresh_reason) {
        for (const std::string& n : numbers) merged->second.push_back(Placement::HostKind::Numbers{n, n});
      }
      for (std::size_t n = 0; n < merged->second.size(); ++n) {
        auto& place = merged->second[n];
        if (!place) continue;
        if (n >= numbers.size()) {
          place.reset();
          continue;
        }
        const double v = number_value(numbers[n]);
        if (v < number_value(place->low)) place->low = numbers[n];
        if (v > number_value(place->high)) place->high = numbers[n];
      }
      p.computed_constants = p.computed_constants || wants_constant(key);
    }
  }
  // A tensor crosses once per direction, however many operators on the other side read it.
  std::unordered_set<npu_ir_common::TensorIndex, npu_ir::TensorIndexHash> to_host, to_npu;
  for (const npu_ir::Operator& op : graph.operators()) {
    const bool host = runs_on_host(op);
    for (npu_ir_common::TensorIndex t : op.option.inputs()) {
      const auto w = written_on_host.find(t);
      if (w == written_on_host.end() || w->second == host) continue;
      (host ? to_host : to_npu).insert(t);
    }
  }
  p.to_host = to_host.size();
  p.to_npu = to_npu.size();
  std::stable_sort(p.host.begin(), p.host.end(), [](const auto& a, const auto& b) {
    return a.count != b.count ? a.count > b.count : a.kind < b.kind;
  });
  p.npu.assign(npu_kinds.begin(), npu_kinds.end());
  std::stable_sort(p.npu.begin(), p.npu.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return p;
}

std::string npu_line(const Placement& p) {
  std::string kinds;
  for (const auto& [kind, n] : p.npu) kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(n);
  return "on the NPU: " + std::to_string(p.operators - p.host_operators()) + " of " + std::to_string(p.operators) +
         " operators" + (kinds.empty() ? "" : " (" + kinds + ")");
}

std::vector<std::string> placement_lines(const Placement& p, bool folded) {
  std::vector<std::string> lines;
  const std::size_t host = p.host_operators();
  lines.push_back("on ONNX Runtime (the host): " + std::to_string(host) + " of " + std::to_string(p.operators) +
                  " operators" + (host ? ", by ONNX kind and the importer's reason:" : ""));
  add_host_lines(p, lines);
  add_generation_lines(p, lines);
  if (!folded && (p.computed_constants || (p.shape_loss && p.shape_loss->computed > 0))) {
    lines.push_back(std::string(kFoldingAdvice));
  }
  // An already-quantized model: its integer operators and the conversions around them stay on the
  // host whatever the method, and only its float original gets the NPU's own quantization.
  std::vector<std::string> integer;
  bool computes_on_codes = false;
  for (const Placement::HostKind& k : p.host) {
    const bool codes = npu_quantizer::is_integer_operator(k.kind);
    computes_on_codes = computes_on_codes || codes;
    if (codes || k.kind == "QuantizeLinear" || k.kind == "DequantizeLinear") {
      integer.push_back(k.kind + " " + std::to_string(k.count));
    }
  }
  if (computes_on_codes) {
    constexpr std::size_t kWidth = 200;
    std::string line = "  the model's own integer operators (";
    for (std::size_t i = 0; i < integer.size(); ++i) {
      const std::string item = integer[i] + (i + 1 < integer.size() ? "," : ")");
      if (i > 0 && line.size() + 1 + item.size() > kWidth) {
        lines.push_back(line);
        line = "   ";
      }
      line += (i > 0 ? " " : "") + item;
    }
    const std::string end = " stay on ONNX Runtime: quantize the float model it came from for the NPU";
    if (line.size() + end.size() > kWidth) {
      lines.push_back(line);
      line = "  ";
    }
    lines.push_back(line + end);
    // Folding makes an exporter's dynamically quantized products float, so the NPU takes them.
    const bool dynamic = std::any_of(p.host.begin(), p.host.end(), [](const Placement::HostKind& k) {
      return k.kind == "ConvInteger" || k.kind == "MatMulInteger";
    });
    if (dynamic) lines.push_back(folded ? std::string(kDynamicLeftAdvice) : std::string(kDynamicFoldingAdvice));
  }
  lines.push_back("data crosses between the NPU and the host " + npu_utils::count_text(p.to_host + p.to_npu, "time") +
                  ": " + npu_utils::count_text(p.to_host, "tensor") + " to the host, " + std::to_string(p.to_npu) + " back");
  return lines;
}

}  // namespace quorvia_quantizer
