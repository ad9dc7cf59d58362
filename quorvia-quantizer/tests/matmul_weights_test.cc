// Matrix products whose weights are initializers: after calibration with every method the quantized
// graph passes the whole-graph check, with the weights folded into constants.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "npu_compiler/compile/compile.h"
#include "npu_compiler/dfg/reifier/optimizer/fold_constants.h"
#include "npu_ir/onnx_import.h"
#include "npu_quantizer/graph_quantization.h"
#include "npu_onnx/shape_inference.h"
#include "npu_quantizer/calibrator.h"
#include "npu_utils/error_report.h"
#include "onnx_fixture.h"
#include "quorvia_quantizer/graph_dot.h"
#include "quorvia_quantizer/quantize_graph.h"

namespace quorvia_quantizer {
namespace {

using npu_ir::OperatorKind;
using namespace npu_ir::testing;

TensorProto weight(std::string name, std::vector<int64_t> dims, uint64_t seed) {
  return init_normal(std::move(name), std::move(dims), seed, 0.1f);
}

std::vector<uint8_t> gemm_model(std::vector<NodeProto> nodes, std::vector<TensorProto> weights, int64_t out_size) {
  const ModelProto m = model({.nodes = std::move(nodes),
                              .inputs = {vi("x", kFloat, {8, 64})},
                              .outputs = {vi("y", kFloat, {8, out_size})},
                              .initializers = std::move(weights)});
  return npu_onnx::infer_onnx_shapes(m, false, 0, true).encode_to_vec();
}

// A Gemm, a Gemm with transB and a MatMul, with a Relu and a Sigmoid between.
std::vector<uint8_t> three_layers() {
  return gemm_model({node("Gemm", {"x", "w1", "b1"}, {"h1"}), node("Relu", {"h1"}, {"a1"}),
                     node("Gemm", {"a1", "w2", "b2"}, {"h2"}, {attr_i("transB", 1)}), node("Sigmoid", {"h2"}, {"a2"}),
                     node("MatMul", {"a2", "w3"}, {"y"})},
                    {weight("w1", {64, 48}, 3), weight("b1", {48}, 4), weight("w2", {24, 48}, 5), weight("b2", {24}, 6),
                     weight("w3", {24, 10}, 7)},
                    10);
}

// The ranges `method` gives over `samples` normal samples of the models' [8, 64] input.
npu_quantizer::GivenRanges calibrated_ranges(
    const std::vector<uint8_t>& bytes,
    npu_quantizer::CalibrationMethod method = npu_quantizer::CalibrationMethod::MinMaxAsym, int samples = 2) {
  npu_quantizer::Calibrator c(bytes, method);
  std::mt19937_64 rng(9);
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (int s = 0; s < samples; ++s) {
    std::vector<float> v(8 * 64);
    for (float& x : v) x = d(rng);
    c.collect({npu_ir_common::Buffer::from_slice(std::span<const float>(v))});
  }
  npu_quantizer::GivenRanges ranges;
  for (const auto& [tensor, r] : c.compute_range()) ranges[npu_ir_common::TensorUid::onnx(tensor)] = r;
  return ranges;
}

TEST(MatmulWeights, EveryMethodGivesAGraphThatPassesTheWholeGraphCheck) {
  const std::vector<uint8_t> one = gemm_model({node("Gemm", {"x", "w", "b"}, {"y"})},
                                              {weight("w", {64, 32}, 1), weight("b", {32}, 2)}, 32);
  const std::vector<uint8_t> three = three_layers();
  for (const auto& [name, bytes, products] : {std::tuple{"one Gemm", one, 1}, std::tuple{"three layers", three, 3}}) {
    for (int m = 0; m <= 9; ++m) {
      const auto method = static_cast<npu_quantizer::CalibrationMethod>(m);
      SCOPED_TRACE(std::string(name) + ", " + std::string(npu_quantizer::method_name(method)));
      const npu_quantizer::GivenRanges ranges = calibrated_ranges(bytes, method, 3);
      npu_ir::Graph g = npu_ir::import_onnx_model(bytes).graph;
      quantize_graph(g, ranges, std::nullopt, std::nullopt);
      try {
        g.verify();
      } catch (const npu_utils::ErrorReport& e) {
        ADD_FAILURE() << e.debug_text();
      }
      int convolutions = 0;
      for (const auto& op : g.operators()) {
        EXPECT_FALSE(op.option.is(OperatorKind::Transpose)) << "a weight's transposition was not folded";
        if (!op.option.is(OperatorKind::Conv2d)) continue;
        ++convolutions;
        const auto& filter = g.tensor(op.option.input(1));
        EXPECT_TRUE(filter.has_data());
        EXPECT_NE(filter.element_type().kind(), npu_ir_common::ElementKind::Float32);
      }
      EXPECT_EQ(convolutions, products);
    }
  }
}

// The transposed float filters wait for the quantization, which folds each one as its convolution
// takes the codes: no other waiting filter holds floats when one is made, and the graph is the one
// that folding them all first gives, byte for byte.
TEST(MatmulWeights, TransposedFiltersAreMadeOneAtATimeWithTheSameGraph) {
  const std::vector<uint8_t> three = three_layers();
  // One weight read by two products: each has a Transpose of its own.
  const std::vector<uint8_t> shared = gemm_model(
      {node("MatMul", {"x", "w"}, {"h"}), node("Relu", {"h"}, {"a"}), node("MatMul", {"a", "w"}, {"y"})},
      {weight("w", {64, 64}, 8)}, 64);
  // A product of two constants folds whole before the quantization: its filter does not wait.
  const std::vector<uint8_t> constant = gemm_model(
      {node("MatMul", {"c", "w"}, {"h"}), node("Add", {"x", "h"}, {"s"}), node("MatMul", {"s", "w"}, {"y"})},
      {weight("c", {8, 64}, 10), weight("w", {64, 64}, 11)}, 64);
  // With `in_place`, every float tensor of a weight's size that holds data before the quantization
  // holds a weight's own bytes (a constant product's folded values are new).
  for (const auto& [name, bytes, products, in_place] :
       {std::tuple{"three layers", three, 3, true}, std::tuple{"shared", shared, 2, true},
        std::tuple{"constant product", constant, 1, false}}) {
    SCOPED_TRACE(name);
    const npu_quantizer::GivenRanges given = calibrated_ranges(bytes);
    const auto quantized = [&](bool waiting, std::vector<std::size_t>* floats_at_fold) {
      npu_ir::Graph g = npu_ir::import_onnx_model(bytes).graph;
      // The weights' bytes, by element count: no float copy of one is made before its filter (a
      // Gemm's transposed weight was, every one at once).
      std::map<std::uint64_t, std::set<const std::uint8_t*>> weights;
      for (const auto& [t, tensor] : g.tensors()) {
        if (tensor.has_data() && tensor.shape().sizes().size() == 2) {
          weights[tensor.shape().volume()].insert(tensor.buffer().as_bytes().data());
        }
      }
      npu_quantizer::FilterFolds folds{{}, [&](npu_ir::Graph& graph, npu_ir_common::TensorIndex t) {
                                         std::size_t holding = 0;
                                         for (auto f : folds.filters) holding += graph.get_tensor(f).has_data();
                                         floats_at_fold->push_back(holding);
                                         return npu_compiler::dfg::reifier::optimizer::fold_writer_of(graph, t);
                                       }};
      npu_compiler::compile::reify_only(g, {}, waiting ? &folds.filters : nullptr);
      if (waiting) {
        EXPECT_EQ(folds.filters.size(), static_cast<std::size_t>(products));
        for (auto f : folds.filters) EXPECT_FALSE(g.get_tensor(f).has_data());
        for (const auto& [t, tensor] : g.tensors()) {
          const auto size = weights.find(tensor.shape().volume());
          if (!in_place || !tensor.has_data() || size == weights.end()) continue;
          EXPECT_TRUE(size->second.contains(tensor.buffer().as_bytes().data()))
              << "tensor #" << t.index() << " holds a copy of a weight before its filter is made";
        }
      }
      npu_quantizer::GivenRanges ranges = given;
      npu_quantizer::TensorRanges t = npu_quantizer::resolve_tensor_ranges(g, ranges);
      npu_quantizer::unify_chain_ranges(g, t);
      npu_quantizer::insert_quantization(g, t, waiting ? &folds : nullptr);
      return graph_to_ir_bytes(g);
    };
    std::vector<std::size_t> floats_at_fold;
    const std::vector<uint8_t> folded_first = quantized(false, &floats_at_fold);
    const std::vector<uint8_t> one_at_a_time = quantized(true, &floats_at_fold);
    EXPECT_EQ(floats_at_fold, std::vector<std::size_t>(products, 0));
    EXPECT_TRUE(folded_first == one_at_a_time);
  }
}

}  // namespace
}  // namespace quorvia_quantizer
