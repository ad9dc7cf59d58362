// The importer's error records and their text forms.
#include "npu_ir/onnx_errors.h"

#include <algorithm>

#include "npu_ir/graph_verify.h"
#include "npu_onnx/ort_failure.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace {

std::string quoted_field(std::string_view s) { return npu_utils::debug_string(s); }

std::string uncompilable_debug(const std::string& name, const std::string& op_type, const std::string& hint) {
  return "UncompilableOnnxNode { name: " + quoted_field(name) + ", op_type: " + quoted_field(op_type) +
         ", hint: " + quoted_field(hint) + " }";
}

}  // namespace

std::string OnnxImporterError::report_text() const {
  std::string out = what();
  for (const auto& s : suggestions_) out += "\n\nSuggestion: " + s;
  return out;
}

UncompilableOnnxNode::UncompilableOnnxNode(std::string name, std::string op_type, std::string hint,
                                           bool hint_is_fixed)
    : OnnxImporterError(uncompilable_debug(name, op_type, hint)),
      name_(std::move(name)),
      op_type_(std::move(op_type)),
      hint_(std::move(hint)),
      hint_is_fixed_(hint_is_fixed) {}

UncompilableOnnxNode UncompilableOnnxNode::from_node(const npu_onnx::NodeProto& node, std::string_view fixed_hint) {
  return UncompilableOnnxNode(node.name, node.op_type, std::string(fixed_hint), true);
}

UncompilableOnnxNode UncompilableOnnxNode::from_node_with(const npu_onnx::NodeProto& node, std::string hint) {
  return UncompilableOnnxNode(node.name, node.op_type, std::move(hint), false);
}

std::string OnnxImportError::debug() const { return "OnnxImportError { message: " + quoted_field(message()) + " }"; }
std::string OnnxFormatError::debug() const { return "OnnxFormatError { message: " + quoted_field(message()) + " }"; }

std::string error_report_text(const std::exception& e) {
  if (const auto* ie = dynamic_cast<const OnnxImporterError*>(&e)) return ie->report_text();
  return e.what();
}

OnnxImportError missing_tensor_info(std::string_view name) {
  return attach_suggestion(OnnxImportError("failed to find information on tensor '" + std::string(name) +
                                           "' in the `input`, `output`, and `value_info` fields of the graph"),
                           kQuantizationSuggestion);
}

std::optional<npu_utils::ErrorReport> node_named_report(const std::exception& failure, const npu_onnx::ModelProto& model) {
  const auto* report = dynamic_cast<const npu_utils::ErrorReport*>(&failure);
  const OperatorFailure* layer = report ? report->find<OperatorFailure>() : nullptr;
  if (layer == nullptr || !model.graph) return std::nullopt;
  const npu_onnx::NodeProto* node = nullptr;
  for (const std::string& source : layer->output_sources) {
    for (const npu_onnx::NodeProto& n : model.graph->node) {
      if (std::find(n.output.begin(), n.output.end(), source) != n.output.end()) node = &n;
    }
    if (node != nullptr) break;
  }
  if (node == nullptr) return std::nullopt;
  const std::string named = "node " + (node->name.empty() ? "without a name" : "'" + node->name + "'") + " (" +
                            node->op_type + ")";
  std::string said;
  if (!layer->subject.empty()) {
    said = layer->what();
    said.replace(said.find(layer->subject), layer->subject.size(), named);
  } else {
    std::vector<std::string> inputs;
    for (const std::string& in : node->input) {
      if (!in.empty()) inputs.push_back(in);
    }
    const std::vector<std::string> outputs(node->output.begin(), node->output.end());
    const std::string in_text = npu_onnx::ort::values_text(&model, inputs, false);
    const std::string out_text = npu_onnx::ort::values_text(&model, outputs, false);
    said = "verification of operator failed: " + named + " does not fit";
    if (!in_text.empty()) said += " its input" + std::string(inputs.size() == 1 ? " " : "s ") + in_text;
    if (!out_text.empty()) {
      said += std::string(in_text.empty() ? "" : " and") + " its output" + (outputs.size() == 1 ? " " : "s ") + out_text;
    }
    if (in_text.empty() && out_text.empty()) said += " its inputs and outputs";
    said += ": make the node's inputs, constant inputs and attributes fit each other and the shapes the model "
            "declares for its values";
  }
  // The layers outermost first; those below a listing are the rule's, kept unless they print a
  // record of this code ("UnlabeledShape { ... }"): the layer above gives the shapes.
  std::vector<std::string> layers;
  bool below = false;
  for (const std::string& text : report->chain()) {
    if (!below && text == layer->what()) {
      layers.push_back(said);
      below = layer->subject.empty();
    } else if (!below || text.find(" { ") == std::string::npos) {
      layers.push_back(text);
    }
  }
  npu_utils::ErrorReport out(layers.back());
  for (std::size_t k = layers.size() - 1; k-- > 0;) out.add_context(layers[k]);
  return out;
}

void throw_integer_conversion() { throw npu_utils::TryFromIntError(); }

}  // namespace npu_ir
