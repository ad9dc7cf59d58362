// npu_import: imports an ONNX model into a dataflow graph and prints its operator listing.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "npu_ir/onnx_import.h"

// Reads the whole file named by the single argument into memory, imports it, then walks the
// graph's operators in index order, printing one line each and counting those of kind OnnxRuntime.
// A summary line follows the walk because it needs that count. Exit status is 2 for wrong usage
// and 1 for an unreadable file or an exception from the import or listing.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <model.onnx>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "error: cannot read %s\n", argv[1]);
    return 1;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    npu_ir::OnnxImport result = npu_ir::import_onnx_model(bytes);
    const npu_ir::Graph& g = result.graph;
    std::size_t host = 0;
    for (std::size_t i = 0; i < g.operators().size(); ++i) {
      const npu_ir::Operator& op = g.operators()[i];
      bool on_host = op.option.is(npu_ir::OperatorKind::OnnxRuntime);
      host += on_host;
      std::string inputs, outputs;
      for (auto t : op.option.inputs()) inputs += (inputs.empty() ? "" : ", ") + t.to_string();
      for (auto t : op.option.outputs()) outputs += (outputs.empty() ? "" : ", ") + t.to_string();
      std::string kind(op.option.variant_name());
      if (const auto* rt = op.option.get_if<npu_ir::op::OnnxRuntime>()) kind += "(" + rt->name + ")";
      std::printf("%4zu  %-28s %-40s [%s] -> [%s]\n", i, kind.c_str(), op.name.c_str(), inputs.c_str(),
                  outputs.c_str());
    }
    // Native operators are counted as the remainder: 12 operators with 3 on the host print as 9
    // native.
    std::printf("%zu operators (%zu native, %zu on ONNX Runtime), %zu tensors, %zu inputs, %zu outputs\n",
                g.operators().size(), g.operators().size() - host, host, g.tensors().len(), g.inputs().size(),
                g.outputs().size());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", npu_ir::error_report_text(e).c_str());
    return 1;
  }
}
