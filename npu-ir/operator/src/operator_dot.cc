// Graphviz nodes of tensors and operators.
#include "npu_ir/operator_dot.h"

#include <fmt/format.h>

#include "npu_utils/align.h"
#include "npu_utils/graphviz.h"

namespace npu_ir {

std::string GraphIoPosition::to_string() const {
  std::string s;
  if (input) s += "in#" + std::to_string(*input);
  if (input && output) s += " ";
  if (output) s += "out#" + std::to_string(*output);
  return s;
}

GraphIoPosition graph_io_position(TensorIndex t, const std::vector<TensorIndex>& inputs,
                                  const std::vector<TensorIndex>& outputs) {
  GraphIoPosition p;
  for (std::size_t i = 0; i < inputs.size() && !p.input; ++i) {
    if (inputs[i] == t) p.input = i;
  }
  for (std::size_t i = 0; i < outputs.size() && !p.output; ++i) {
    if (outputs[i] == t) p.output = i;
  }
  return p;
}

std::string operator_colour(OperatorKind kind) {
  uint64_t index = static_cast<uint64_t>(kind);
  unsigned char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(index >> (8 * i));
  return fmt::format("#{:x}", static_cast<uint32_t>(npu_utils::siphash13(0, 0, le, 8)));
}

namespace {
// A tensor description inside a quoted record-style label: quotes and backslashes escaped first,
// then line feeds as left-justified breaks and braces escaped. Graphviz reads entities in strings,
// so '&' is written "&amp;" ("&lt;" of a name is drawn as written); a carriage return of a name is
// a break as a line feed is, not dropped (dropped, "a\rb" would be drawn as another name, "ab").
std::string tensor_label(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '&': out += "&amp;"; break;
      case '\n':
      case '\r': out += "\\l"; break;
      case '{': out += "\\{"; break;
      case '}': out += "\\}"; break;
      default: out += c;
    }
  }
  return out;
}

// HTML-escaped text with line feeds as left-aligned breaks.
std::string html_label(std::string_view text) { return dot_label_text(npu_utils::html_escape(text)); }
}  // namespace

std::string dot_label_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += "<BR ALIGN='left'/>";
    else out += c;
  }
  return out;
}

void dot_tensor_node(std::string& out, std::string_view name, TensorIndex index,
                     const npu_ir_common::Tensor& tensor, const GraphIoPosition& io) {
  uint64_t bytes = 0, aligned = 0;
  if (!tensor.shape().is_dynamic()) {
    try {
      bytes = tensor.byte_size();
      aligned = tensor.aligned_byte_size();
    } catch (const std::exception&) {
      bytes = aligned = 0;
    }
  }
  out += name;
  out += " [label=\"T" + std::to_string(index.value) + "] " + io.to_string() + "\\l";
  out += tensor_label(tensor.describe());
  out += "\"\n  xlabel=\"" + npu_utils::group_digits(bytes) + " B / " + npu_utils::group_digits(aligned);
  out += " B\"\n  shape=\"box\"\n  style=\"filled, ";
  out += io.is_none() ? "" : "bold";
  out += "\"\n  fillcolor=\"";
  out += tensor.has_data() ? "Snow3" : "Snow1";
  out += "\"];\n\n";
}

namespace {
std::string port_cells(uint64_t count, uint64_t colspan, std::string_view port) {
  std::string s;
  for (uint64_t i = 0; i < count; ++i) s += fmt::format("<TD colspan='{}' PORT='{}{}'>{}{}</TD>", colspan, port, i, port, i);
  return s;
}
}  // namespace

std::string input_port_cells(uint64_t count, uint64_t colspan) { return port_cells(count, colspan, "Input"); }
std::string output_port_cells(uint64_t count, uint64_t colspan) { return port_cells(count, colspan, "Output"); }

std::vector<std::string> operator_node_names(std::string_view prefix, uint32_t first, uint32_t end) {
  std::vector<std::string> names;
  for (uint32_t m = first; m < end; ++m) names.push_back(std::string(prefix) + "_operator" + std::to_string(m));
  return names;
}

void dot_operator_node_only(std::string& out, std::string_view name, uint64_t index, uint64_t footprint,
                            const Operator& op) {
  uint64_t m = op.option.inputs().size();
  uint64_t n = op.option.outputs().size();
  // An operator without inputs or outputs gets no port row on that side.
  uint64_t l = npu_utils::lcm(m == 0 ? 1 : m, n == 0 ? 1 : n);
  std::string label = html_label("O" + std::to_string(index) + "] " + to_string(op) + "\n");
  out += name;
  out += " [label=<\n        <TABLE BGCOLOR='" + operator_colour(op.option.kind()) +
         "' BORDER='0' CELLBORDER='1' CELLSPACING='0'>\n        ";
  if (m > 0) out += "<TR>" + input_port_cells(m, l / m) + "</TR>\n        ";
  out += "<TR>\n        <TD colspan='" + std::to_string(l) + "'>" + label + "</TD>\n        </TR>\n";
  if (auto table = op.option.attribute_table()) {
    out += "<TR><TD colspan='" + std::to_string(l) + "'>";
    table->write_html(out);
    out += "</TD></TR>\n";
  }
  if (n > 0) out += "<TR>" + output_port_cells(n, l / n) + "</TR>\n";
  out += "        </TABLE>\n  >\n  xlabel=\"" + std::to_string(footprint) + "B\"\n  shape=\"plaintext\"];\n\n";
}

namespace dot_detail {
void edge_end(std::string& out, bool confirmed) {
  out += confirmed ? ";\n" : " [style=\"dotted\" color=\"gray\"];\n";
}
void ordering_edges(std::string& out, std::string_view prefix, uint64_t count) {
  // Group positions are 32-bit; a larger group keeps its nodes but loses the ordering hint.
  if (count > UINT32_MAX) return;
  const std::vector<std::string> names = operator_node_names(prefix, 0, static_cast<uint32_t>(count));
  for (std::size_t i = 1; i < names.size(); ++i) out += names[i - 1] + " -> " + names[i] + " [style = \"invis\"];\n";
}
void missing_tensor_node(std::string& out, std::string_view name, TensorIndex index) {
  out += std::string(name) + " [label=\"T" + std::to_string(index.value) +
         "] missing\"\n  shape=\"box\"\n  style=\"dashed\"];\n\n";
}
}  // namespace dot_detail

}  // namespace npu_ir
