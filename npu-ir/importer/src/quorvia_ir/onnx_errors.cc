// The importer's error records and their text forms.
#include "npu_ir/onnx_errors.h"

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

std::string double_tensor_remedy(bool graph_output) {
  return graph_output ? "export it with a Float32 output in place of the Double one, and cast that output to Double "
                        "after the run"
                      : "export it so that no Double value is left between its nodes; a Cast to Double that only "
                        "Casts back to Float read goes with the simplifications before the import";
}

void throw_integer_conversion() { throw npu_utils::TryFromIntError(); }

}  // namespace npu_ir
