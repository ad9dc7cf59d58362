// The converter tests' runner, compiled once for the test program rather than in every test
// file that includes convert_fixture.h.
#include "convert_fixture.h"

#include <stdexcept>

namespace npu_ir::testing {

bool on_vantorin() {
  return npu_config::global_config().architecture_kind() == npu_config::ArchitectureKind::Vantorin;
}

Converted convert_last(const ModelProto& m, const ShapeOverrides& overrides) {
  OnnxImportContext ctx = prepare_onnx_model(m);
  Converted c;
  // Position i must hold the tensor of TensorIndex(i): the overrides below, and tests that compare
  // operand indices, address the list that way.
  for (std::size_t i = 0; i < ctx.value_infos.size(); ++i) c.tensors.push_back(ctx.convert_onnx_tensor(TensorIndex(i)));
  // Runs after preparation, so shape inference has already accepted the model by the time the
  // sizes change. A name listed twice keeps its last sizes.
  for (const auto& [name, sizes] : overrides) {
    c.tensors.at(ctx.find_tensor_value_info(name).index()).set_shape(TensorShape::unlabeled_from_sizes(sizes));
  }
  // Has to be counted before the converter runs, since the converter may append tensors such as a
  // default bias.
  c.described = c.tensors.size();
  const NodeProto& n = ctx.graph().node.back();
  const ConverterRow* row = find_converter(n.op_type);
  if (!row) throw std::runtime_error("no converter for " + n.op_type);
  ConvertArgs args{ctx, n, c.tensors, row->param};
  c.ops = row->convert(args);
  return c;
}

std::string outcome(const ModelProto& m, const ShapeOverrides& overrides) {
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
    // Stands last because it matches whatever derives from std::exception and would hide the more
    // specific prefixes. A missing converter row ends here.
    return std::string("error: ") + e.what();
  }
}

// Prepares the model afresh, so the index fits a convert_last result only when both were given the
// same model.
TensorIndex index_of(const ModelProto& m, const std::string& name) {
  return prepare_onnx_model(m).find_tensor_value_info(name);
}

ModelProto one_node(NodeProto n, std::vector<ValueInfoProto> inputs, std::vector<ValueInfoProto> outputs,
                    std::vector<TensorProto> inits, std::int64_t opset) {
  return model({.nodes = {std::move(n)},
                .inputs = std::move(inputs),
                .outputs = std::move(outputs),
                .initializers = std::move(inits),
                .opset = opset});
}

}  // namespace npu_ir::testing
