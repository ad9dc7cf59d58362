// The ONNX importer's error records: a refused node, missing information and malformed input.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "npu_onnx/onnx.h"
#include "npu_utils/error.h"
#include "npu_utils/error_report.h"

namespace npu_ir {

// The suggestion added to every "failed to find information on tensor" error.
inline constexpr std::string_view kQuantizationSuggestion = "could you check that you have performed quantization?";

// Base of the importer's records: the error text plus the help sections printed after it.
class OnnxImporterError : public npu::Error {
 public:
  using npu::Error::Error;
  // The suggestion sections, in the order they were attached.
  const std::vector<std::string>& suggestions() const { return suggestions_; }
  void add_suggestion(std::string_view text) { suggestions_.emplace_back(text); }
  // The error text followed by one "\n\nSuggestion: <text>" section per suggestion.
  std::string report_text() const;

 private:
  std::vector<std::string> suggestions_;
};

// A valid node the NPU toolchain does not compile in this form; the node then runs on the host.
// what() is the debug rendering `UncompilableOnnxNode { name: "..", op_type: "..", hint: ".." }`.
class UncompilableOnnxNode : public OnnxImporterError {
 public:
  UncompilableOnnxNode(std::string name, std::string op_type, std::string hint, bool hint_is_fixed);
  // A refusal with a fixed program text as hint.
  static UncompilableOnnxNode from_node(const npu_onnx::NodeProto& node, std::string_view fixed_hint);
  // A refusal with a hint composed at run time.
  static UncompilableOnnxNode from_node_with(const npu_onnx::NodeProto& node, std::string hint);

  const std::string& name() const { return name_; }
  const std::string& op_type() const { return op_type_; }
  const std::string& hint() const { return hint_; }
  // True when the hint is a fixed text of the program rather than a composed one.
  bool hint_is_fixed() const { return hint_is_fixed_; }
  std::string debug() const { return message(); }

 private:
  std::string name_;
  std::string op_type_;
  std::string hint_;
  bool hint_is_fixed_;
};

// The model lacks information the importer needs; ends the import. what() is the message.
class OnnxImportError : public OnnxImporterError {
 public:
  explicit OnnxImportError(std::string message) : OnnxImporterError(std::move(message)) {}
  // `OnnxImportError { message: ".." }`.
  std::string debug() const;
};

// An attribute, input count or value is malformed; ends the import. what() is the message.
class OnnxFormatError : public OnnxImporterError {
 public:
  explicit OnnxFormatError(std::string message) : OnnxImporterError(std::move(message)) {}
  // `OnnxFormatError { message: ".." }`.
  std::string debug() const;
};

// A plain failure (a text report, an integer conversion, a tensor check) met while converting a
// node, carried with the section that names the node. what() is the original text unchanged.
class OnnxNodeFailure : public OnnxImporterError {
 public:
  OnnxNodeFailure(const std::exception& cause, std::exception_ptr cause_ptr)
      : OnnxImporterError(cause.what()), cause_(std::move(cause_ptr)) {}
  // The original error.
  std::exception_ptr cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Appends a suggestion section to an importer error and returns it (for `throw attach_suggestion(...)`).
template <class E>
E attach_suggestion(E error, std::string_view text) {
  error.add_suggestion(text);
  return error;
}

// The text of any importer failure with its suggestion sections (plain what() for other errors).
std::string error_report_text(const std::exception& e);

// "failed to find information on tensor '<name>' in the `input`, `output`, and `value_info`
// fields of the graph" with the quantization suggestion.
OnnxImportError missing_tensor_info(std::string_view name);

// A failure of one operator of the graph quantized from `model` said with its ONNX node: when
// `failure` is a report with an OperatorFailure layer and the node writing one of its outputs is in
// the model's graph, the same layers with that one naming the node ("node 'add' (Add)") in place of
// the operator (and each of the layer's others that one writes by its node, "the same node" for the first's); an operator listing (the verification's) becomes "verification of operator failed:
// node 'add' (Add) does not fit its inputs 'r' [1, 4] and 'c' [1, 3] ...: <remedy>", and the rule's
// messages below it that print records of this code are dropped (the layer gives the shapes). Else none.
std::optional<npu_utils::ErrorReport> node_named_report(const std::exception& failure, const npu_onnx::ModelProto& model);

// The integer-conversion failure "out of range integral type conversion attempted".
[[noreturn]] void throw_integer_conversion();

}  // namespace npu_ir
