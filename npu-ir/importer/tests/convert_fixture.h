// Runs one converter of the dispatch table over the last node of a small model (defined once,
// in convert_fixture.cc).
#pragma once

#include <string>
#include <vector>

// The ONNX builders come first: their unqualified Tensor is the ONNX type message.
#include "onnx_fixture.h"
// clang-format off
#include "../src/converters/converter.h"
// clang-format on
#include "npu_config/config.h"
#include "npu_ir/onnx_context.h"

namespace npu_ir::testing {

// The operators a node became and the tensor list after its conversion.
struct Converted {
  std::vector<Operator> ops;
  std::vector<Tensor> tensors;
  std::size_t described = 0;  // tensors before the conversion appended any
};

bool on_vantorin();

// Sizes that replace a described tensor's shape in the tensor list, for models that shape
// inference would reject before the converter's own checks could see them.
using ShapeOverrides = std::vector<std::pair<std::string, std::vector<std::uint64_t>>>;

// Converts the model's last node with the converter its op type selects.
Converted convert_last(const ModelProto& m, const ShapeOverrides& overrides = {});

// How the conversion of the last node ended: "ok", "refused: <hint>", "format: <message>",
// "import: <message>" or "error: <message>".
std::string outcome(const ModelProto& m, const ShapeOverrides& overrides = {});

// The position of a tensor name in the model's descriptions, after preparation.
TensorIndex index_of(const ModelProto& m, const std::string& name);

// A one-node model: inputs (graph inputs unless an initializer has the name), one output.
ModelProto one_node(NodeProto n, std::vector<ValueInfoProto> inputs, std::vector<ValueInfoProto> outputs,
                    std::vector<TensorProto> inits = {}, std::int64_t opset = 13);

}  // namespace npu_ir::testing
