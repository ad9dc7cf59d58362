// ONNX model bytes through the constant folder: the checks a session's model passes, shape
// inference, the sub-models ONNX Runtime computes and the bound on what the folded model makes from
// constants. A refusal is an npu::Error; a crash, a signal or a huge allocation (a folded value
// past the budget) is a finding.
#include <filesystem>
#include <optional>

#include "harness.h"
#include "npu_onnx/fold_constants.h"
#include "npu_onnx/onnx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty folder: a model read from a path there has its external values' locations checked
  // (NUL bytes, `..`, links) and finds no file. One name for every run, so runs leave one behind.
  static const std::filesystem::path folder = [] {
    const std::filesystem::path made = std::filesystem::temp_directory_path() / "npu_fold_constants_fuzz";
    std::error_code ec;
    std::filesystem::create_directories(made, ec);
    return made;
  }();
  const std::span<const std::uint8_t> bytes(data, size);
  const bool from_path = npu_fuzz::Derived(bytes).one_in(2);
  npu_fuzz::refuse_or_read([&] {
    npu_onnx::ModelProto model = npu_onnx::ModelProto::decode(bytes);
    // Given as bytes, no external file is read; from a path, only from inside the folder.
    const npu_onnx::ConstantFolding folded =
        npu_onnx::fold_onnx_constants(std::move(model), from_path ? std::optional(folder) : std::nullopt);
    // What the tools check next, before any session of the folded model.
    npu_onnx::check_made_constant_bytes(folded.model);
  });
  return 0;
}
