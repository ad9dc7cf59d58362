// Runs one converter of the dispatch table over the last node of a small model.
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

inline bool on_vantorin() {
  return npu_config::global_config().architecture_kind() == npu_config::ArchitectureKind::Vantorin;
}

// Sizes that replace a described tensor's shape in the tensor list, for models that shape
// inference would reject before the converter's own checks could see them.
using ShapeOverrides = std::vector<std::pair<std::string, std::vector<std::uint64_t>>>;

// Converts the model's last node with the converter its op type selects.
inline Converted convert_last(const ModelProto& m, const ShapeOverrides& overrides = {}) {
  OnnxImportContext ctx = prepare_onnx_model(m);
  Converted c;
  for (std::size_t i = 0; i < ctx.value_infos.size(); ++i) c.tensors.push_back(ctx.convert_onnx_tensor(TensorIndex(i)));
  for (const auto& [name, sizes] : overrides) {
    c.tensors.at(ctx.find_tensor_value_info(name).index()).set_shape(TensorShape::unlabeled_from_sizes(sizes));
  }
  c.described = c.tensors.size();
  const NodeProto& n = ctx.graph().node.back();
  const ConverterRow* row = find_converter(n.op_type);
  if (!row) throw std::runtime_error("no converter for " + n.op_type);
  ConvertArgs args{ctx, n, c.tensors, row->param};
  c.ops = row->convert(args);
  return c;
}

// How the conversion of the last node ended: "ok", "refused: <hint>", "format: <message>",
// "import: <message>" or "error: <message>".
inline std::string outcome(const ModelProto& m, const ShapeOverrides& overrides = {}) {
  try {
    convert_last(m, overrides);
    return "ok";
  } catch (const UncompilableOnnxNode& e) {
    return "refused: " + e.hint();
  } catch (const OnnxFormatError& e) {
    return std::string("format: ") + e.what();
  } catch (const OnnxImportError& e) {
    return std::string("import: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// The position of a tensor name in the model's descriptions, after preparation.
inline TensorIndex index_of(const ModelProto& m, const std::string& name) {
  return prepare_onnx_model(m).find_tensor_value_info(name);
}

// A one-node model: inputs (graph inputs unless an initializer has the name), one output.
inline ModelProto one_node(NodeProto n, std::vector<ValueInfoProto> inputs, std::vector<ValueInfoProto> outputs,
                           std::vector<TensorProto> inits = {}, std::int64_t opset = 13) {
  return model({.nodes = {std::move(n)},
                .inputs = std::move(inputs),
                .outputs = std::move(outputs),
                .initializers = std::move(inits),
                .opset = opset});
}

}  // namespace npu_ir::testing
