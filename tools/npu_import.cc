// npu_import: imports ONNX models into dataflow graphs and prints their operator listings.
// With several models each listing follows a line "== <path>", and an import error ends only
// that model's section, so a sweep over many models pays the process start-up once.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "npu_ir/onnx_import.h"
#include "npu_onnx/model_check.h"
#include "npu_utils/host_memory.h"
#include "npu_utils/proto_error.h"

namespace {

// Imports one model and prints its listing (stdout) or its error (stderr); false on error.
bool import_and_list(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "error: cannot read %s\n", path);
    return false;
  }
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
    std::printf("%zu operators (%zu native, %zu on ONNX Runtime), %zu tensors, %zu inputs, %zu outputs\n",
                g.operators().size(), g.operators().size() - host, host, g.tensors().len(), g.inputs().size(),
                g.outputs().size());
    return true;
  } catch (const npu_utils::proto::DecodeError&) {
    // Protobuf's own words ("unexpected end group tag") do not say that the file is no model.
    std::fprintf(stderr, "error: '%s' is not an ONNX model: %s\n", path, npu_onnx::undecodable_model_text(bytes).c_str());
    return false;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", npu_ir::error_report_text(e).c_str());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any exception can pass one of glibc's frames.
  npu_utils::load_unwinder();
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <model.onnx>...\n", argv[0]);
    return 2;
  }
  bool all_imported = true;
  for (int i = 1; i < argc; ++i) {
    if (argc > 2) std::printf("== %s\n", argv[i]);
    // Flushed before an error goes to stderr, so that both streams merged keep the sections apart.
    std::fflush(stdout);
    all_imported = import_and_list(argv[i]) && all_imported;
    std::fflush(stdout);
  }
  return all_imported ? 0 : 1;
}
