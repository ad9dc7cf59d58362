// Verification against a graph: the checked insertion's report (the graph's insertion check) and
// the whole-graph check (also the check of SubGraph bodies).
#pragma once

#include <string>
#include <vector>

#include "npu_ir/graph.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/error.h"
#include "npu_ir_common/tensor_map.h"

namespace npu_ir {

// A failure of one operator that keeps the ONNX names of its outputs, so that an entry point holding
// the model can name the node it came from in this code's words' place. With `subject` empty the
// whole text is for this code's developers (verify_with_report's operator listing); else `subject`
// is the part of the text that names the operator ("operator 'y' (Reshape)"). `others` name
// further operators later in the text (those a list of failures goes on with), in the order the
// text names them, each by its own subject and sources.
class OperatorFailure : public npu::Error {
 public:
  struct Named {
    std::string subject;
    std::vector<std::string> output_sources;
  };
  OperatorFailure(std::string text, std::vector<std::string> output_sources, std::string subject = {},
                  std::vector<Named> others = {})
      : npu::Error(std::move(text)),
        output_sources(std::move(output_sources)),
        subject(std::move(subject)),
        others(std::move(others)) {}
  std::vector<std::string> output_sources;  // the ONNX value names its outputs stand for, in order
  std::string subject;
  std::vector<Named> others;
};

// The ONNX value names the operator's outputs stand for (their sources), in order.
std::vector<std::string> onnx_output_sources(const Operator& op, const TensorMap& tensors);

// Operator::verify_with_report: verify_operator, a failure rethrown as an ErrorReport whose
// outermost layer is "verification of operator failed:\n" + operator_with_tensors(op, tensors)
// (an OperatorFailure without a subject).
void verify_with_report(const TensorMap& tensors, const Operator& op);

// The display of OperatorWithTensors: the operator listing over the tensor map.
std::string operator_with_tensors(const Operator& op, const TensorMap& tensors);

// Refuses (npu::Error "byte size of {shape} of {type} overflows 64 bits") a tensor of fixed shape
// whose byte size, rounded up to the widest DRAM alignment, does not fit 64 bits.
void require_placeable(const Tensor& tensor);

// Graph::verify: tensors, graph inputs and outputs, every live operator (rules and indexes) and
// the indexes of the operators that are not live; throws the first failure as an ErrorReport.
void verify_graph(const Graph& graph);

}  // namespace npu_ir
