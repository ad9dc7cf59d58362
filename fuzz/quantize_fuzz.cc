// The quantization road: ONNX bytes imported into a graph, quantized with tensor ranges derived
// from the bytes (now and then empty, reversed, infinite or not a number, or missing), compiled
// and stored as "dfg" bytes, which must read back.
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>

#include "harness.h"
#include "npu_ir/onnx_context.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_onnx/onnx.h"
#include "quorvia_quantizer/quantize_graph.h"

namespace {

std::pair<double, double> range_of(npu_fuzz::Derived& d) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  switch (d.next() % 24) {
    case 0: return {0.0, 0.0};
    case 1: return {1.0, -1.0};
    case 2: return {std::nan(""), 1.0};
    case 3: return {-inf, inf};
    case 4: return {1e-30, 2e-30};
    case 5: return {-1e38, 1e38};
    case 6: return {0.0, 1.0};
    default: {
      const double low = -8 * d.unit(), high = 8 * d.unit();
      return {low, high};
    }
  }
}

// The stored bytes of the graph quantized from a model that the caller keeps (npu_eval's road:
// the import lends its weights), or the text of npu::Error.
std::pair<std::vector<std::uint8_t>, std::string> kept_road(const npu_onnx::ModelProto& model,
                                                            const npu_quantizer::GivenRanges& ranges,
                                                            std::optional<bool> with_quantize,
                                                            const std::optional<std::vector<std::uint64_t>>& pixel_outputs) {
  try {
    const auto owner = std::make_shared<int>(0);
    npu_ir::OnnxImport imported = npu_ir::import_onnx_graph(npu_ir::prepare_kept_onnx_model(model, owner));
    quorvia_quantizer::quantize_graph(imported.graph, ranges, with_quantize, pixel_outputs);
    return {npu_ir::QuorviaIr::from_graph(imported.graph).to_bytes(), {}};
  } catch (const npu::Error& e) {
    return {{}, e.what()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  npu_fuzz::Derived d(bytes);
  std::vector<std::uint8_t> stored;
  std::string refusal;
  std::optional<std::pair<std::vector<std::uint8_t>, std::string>> kept;
  try {
    npu_onnx::ModelProto proto = npu_onnx::ModelProto::decode(bytes);
    // A range for every value a node or the graph names, as a calibration would give them.
    std::set<std::string> names;
    if (proto.graph) {
      for (const auto& v : proto.graph->input) names.insert(v.name);
      for (const auto& n : proto.graph->node) names.insert(n.output.begin(), n.output.end());
    }
    npu_quantizer::GivenRanges ranges;
    for (const std::string& name : names) {
      if (d.one_in(32)) continue;
      ranges[npu_ir_common::TensorUid::onnx(name)] = range_of(d);
    }
    std::optional<bool> with_quantize;
    if (d.one_in(3)) with_quantize = d.one_in(2);
    std::optional<std::vector<std::uint64_t>> pixel_outputs;
    if (d.one_in(4)) pixel_outputs = std::vector<std::uint64_t>{d.next() % 3};
    const npu_onnx::Bytes given = proto.encode_to_vec();
    kept = kept_road(proto, ranges, with_quantize, pixel_outputs);
    if (proto.encode_to_vec() != given) {
      std::fprintf(stderr, "quantizing a kept model changed it\n");
      std::abort();
    }
    npu_ir::OnnxImport imported = npu_ir::import_onnx_graph(npu_ir::prepare_onnx_model(std::move(proto)));
    quorvia_quantizer::quantize_graph(imported.graph, ranges, with_quantize, pixel_outputs);
    stored = npu_ir::QuorviaIr::from_graph(imported.graph).to_bytes();
  } catch (const npu::Error& e) {
    refusal = e.what();
  }
  // A model its caller keeps quantizes as one given up does: the same bytes, or the same refusal.
  if (kept && (kept->first != stored || kept->second != refusal)) {
    std::fprintf(stderr, "the kept model's road differs: %zu / %zu stored bytes, '%s' / '%s'\n", kept->first.size(),
                 stored.size(), kept->second.c_str(), refusal.c_str());
    std::abort();
  }
  if (!stored.empty()) {
    // What quantization stored is read back; refusing its own output is a finding.
    try {
      npu_ir::QuorviaIr::from_bytes(stored);
    } catch (const npu::Error& e) {
      std::fprintf(stderr, "the stored graph does not read back: %s\n", e.what());
      std::abort();
    }
  }
  return 0;
}
