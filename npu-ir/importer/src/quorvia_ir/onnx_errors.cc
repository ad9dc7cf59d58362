// The importer's error records and their text forms.
#include "npu_ir/onnx_errors.h"

#include <algorithm>

#include "npu_ir/graph_verify.h"
#include "npu_onnx/ort_failure.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/error_report.h"
#include "npu_utils/text.h"

namespace npu_ir {

namespace {

std::string quoted_field(std::string_view s) { return npu_utils::debug_string(s); }

// The record's text form, which the constructor below hands to the base class as its message. Its
// " { " is also the mark by which node_named_report recognises such records and leaves them out
// below a listing.
std::string uncompilable_debug(const std::string& name, const std::string& op_type, const std::string& hint) {
  return "UncompilableOnnxNode { name: " + quoted_field(name) + ", op_type: " + quoted_field(op_type) +
         ", hint: " + quoted_field(hint) + " }";
}

}  // namespace

// The message comes first, then the suggestions in stored order, each after a blank line. With no
// suggestions the result equals what().
std::string OnnxImporterError::report_text() const {
  std::string out = what();
  for (const auto& s : suggestions_) out += "\n\nSuggestion: " + s;
  return out;
}

// The base class is initialised before the members, so the debug text is built while the three
// strings still hold their values; the moves empty them only afterwards.
UncompilableOnnxNode::UncompilableOnnxNode(std::string name, std::string op_type, std::string hint,
                                           bool hint_is_fixed)
    : OnnxImporterError(uncompilable_debug(name, op_type, hint)),
      name_(std::move(name)),
      op_type_(std::move(op_type)),
      hint_(std::move(hint)),
      hint_is_fixed_(hint_is_fixed) {}

// The hint is copied into the record, so the view need not outlive the call. The flag tells this
// fixed wording from the composed hints of from_node_with.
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
  return npu_utils::message_of(e);
}

OnnxImportError missing_tensor_info(std::string_view name) {
  return attach_suggestion(OnnxImportError("failed to find information on tensor '" + std::string(name) +
                                           "' in the `input`, `output`, and `value_info` fields of the graph"),
                           kQuantizationSuggestion);
}

// Rewrites a failure so that its OperatorFailure layer names the model's own node, leaving the
// layers above it as they are. The result is nullopt if the failure is no ErrorReport, holds no
// such layer, the model has no graph, or no node writes one of the layer's output sources; the
// failure itself is not changed.
std::optional<npu_utils::ErrorReport> node_named_report(const std::exception& failure, const npu_onnx::ModelProto& model) {
  const auto* report = dynamic_cast<const npu_utils::ErrorReport*>(&failure);
  const OperatorFailure* layer = report ? report->find<OperatorFailure>() : nullptr;
  if (layer == nullptr || !model.graph) return std::nullopt;
  // The node of the model writing the first of `sources` that one writes.
  const auto node_of = [&](const std::vector<std::string>& sources) -> const npu_onnx::NodeProto* {
    const npu_onnx::NodeProto* node = nullptr;
    for (const std::string& source : sources) {
      for (const npu_onnx::NodeProto& n : model.graph->node) {
        if (std::find(n.output.begin(), n.output.end(), source) != n.output.end()) node = &n;
      }
      // The order of the sources decides, not that of the nodes: for {"a", "b"}, with "b" written
      // by node 0 and "a" by node 3, node 3 is taken.
      if (node != nullptr) break;
    }
    return node;
  };
  const npu_onnx::NodeProto* node = node_of(layer->output_sources);
  if (node == nullptr) return std::nullopt;
  const std::string named = npu_onnx::node_text(*node);
  std::string said;
  // A layer with a subject keeps its sentence and only has names swapped in; one without gets a
  // new sentence listing the node's values.
  if (!layer->subject.empty()) {
    said = layer->what();
    std::size_t at = said.find(layer->subject);
    said.replace(at, layer->subject.size(), named);
    // The search for the other names starts behind the inserted text, so that a name inside it is
    // not replaced a second time.
    at += named.size();
    // The others in the order the text names them, each after the one before; one whose node is
    // none of the model's keeps this code's words.
    for (const OperatorFailure::Named& other : layer->others) {
      const std::size_t found = said.find(other.subject, at);
      if (found == std::string::npos) break;
      const npu_onnx::NodeProto* writer = node_of(other.output_sources);
      // The node is not null here, so a missing writer cannot pass for the same node.
      const std::string text = writer == node      ? "the same node"
                               : writer != nullptr ? npu_onnx::node_text(*writer)
                                                   : other.subject;
      said.replace(found, other.subject.size(), text);
      at = found + text.size();
    }
  } else {
    std::vector<std::string> inputs;
    for (const std::string& in : node->input) {
      // ONNX marks an omitted optional input by an empty name; leaving it out keeps the singular
      // or plural below right.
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
      // Only a listing turns this on. After a layer with a subject the flag stays false and every
      // later layer is kept.
      below = layer->subject.empty();
    } else if (!below || text.find(" { ") == std::string::npos) {
      layers.push_back(text);
    }
  }
  // The report is built from the inside out: for layers A, B, C it starts with C, then adds B and
  // last A, which restores the order of the chain. The first chain entry is always pushed, because
  // the flag starts false.
  npu_utils::ErrorReport out(layers.back());
  for (std::size_t k = layers.size() - 1; k-- > 0;) out.add_context(layers[k]);
  return out;
}

void throw_integer_conversion() { throw npu_utils::TryFromIntError(); }

}  // namespace npu_ir
