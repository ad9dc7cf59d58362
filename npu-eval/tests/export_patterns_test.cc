// Patterns that exporters (torch.onnx.export at opsets 11-17, tf2onnx) write and that once failed
// every calibration method: each model now calibrates, quantizes and runs on the host with every
// method, the node the NPU side cannot compute (if any) left to ONNX Runtime with its reason and
// the rest on the NPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "npu_eval/evaluation.h"
#include "npu_eval/figures.h"
#include "npu_eval/float_run.h"
#include "npu_eval/models.h"
#include "npu_eval/samples.h"
#include "onnx_fixture.h"

namespace npu_eval {
namespace {

using namespace npu_ir::testing;

std::vector<std::uint8_t> bytes_of(ModelSpec spec) { return model(std::move(spec)).encode_to_vec(); }

// Conv, a [1, 16, 8] sequence of patches and its class token x[:, 0] into a Gemm, as a ViT ends.
// On the NPU's side that Gather gave other tokens' values without an error (about 0 dB).
std::vector<std::uint8_t> class_token() {
  return bytes_of({.nodes = {node("Conv", {"x", "w", "b"}, {"c"}, {attr_ints("strides", {4, 4}), attr_ints("kernel_shape", {4, 4})}),
                             node("Reshape", {"c", "s"}, {"r"}), node("Transpose", {"r"}, {"t"}, {attr_ints("perm", {0, 2, 1})}),
                             node("Gather", {"t", "zero"}, {"g"}, {attr_i("axis", 1)}, "cls"),
                             node("Gemm", {"g", "fw", "fb"}, {"y"}, {attr_i("transB", 1)})},
                   .inputs = {vi("x", kFloat, {1, 4, 16, 16})},
                   .outputs = {vi("y", kFloat, {1, 10})},
                   .initializers = {init_normal("w", {8, 4, 4, 4}, 1, 0.2f), init_normal("b", {8}, 2, 0.1f),
                                    init_i64("s", {3}, {1, 8, 16}), init_i64("zero", {}, {0}),
                                    init_normal("fw", {10, 8}, 3, 0.5f), init_normal("fb", {10}, 4, 0.1f)}});
}

// The last element of each row, x[..., -1], after a Conv.
std::vector<std::uint8_t> last_element() {
  return bytes_of({.nodes = {node("Conv", {"x", "w"}, {"c"}, {attr_ints("pads", {1, 1, 1, 1})}),
                             node("Gather", {"c", "last"}, {"y"}, {attr_i("axis", -1)}, "last")},
                   .inputs = {vi("x", kFloat, {1, 4, 8, 8})},
                   .outputs = {vi("y", kFloat, {1, 8, 8})},
                   .initializers = {init_normal("w", {8, 4, 3, 3}, 5, 0.2f), init_i64("last", {}, {-1})}});
}

// A Conv whose output a mask selects: Where(Not(m > 0.5), conv, -1).
std::vector<std::uint8_t> masked() {
  return bytes_of({.nodes = {node("Conv", {"x", "w"}, {"c"}, {attr_ints("pads", {1, 1, 1, 1})}),
                             node("Greater", {"m", "half"}, {"keep"}), node("Not", {"keep"}, {"drop"}, {}, "not"),
                             node("Where", {"drop", "c", "minus_one"}, {"y"})},
                   .inputs = {vi("x", kFloat, {1, 4, 8, 8}), vi("m", kFloat, {1, 8, 8, 8})},
                   .outputs = {vi("y", kFloat, {1, 8, 8, 8})},
                   .initializers = {init_normal("w", {8, 4, 3, 3}, 6, 0.2f), init_f("half", {}, {0.5f}),
                                    init_f("minus_one", {}, {-1.0f})}});
}

// A Conv's output repeated along a new leading axis: Expand from [1, 8, 8, 8] to [2, 1, 8, 8, 8].
std::vector<std::uint8_t> repeated() {
  return bytes_of({.nodes = {node("Conv", {"x", "w"}, {"c"}, {attr_ints("pads", {1, 1, 1, 1})}),
                             node("Expand", {"c", "s"}, {"y"}, {}, "expand")},
                   .inputs = {vi("x", kFloat, {1, 4, 8, 8})},
                   .outputs = {vi("y", kFloat, {2, 1, 8, 8, 8})},
                   .initializers = {init_normal("w", {8, 4, 3, 3}, 7, 0.2f), init_i64("s", {5}, {2, 1, 8, 8, 8})}});
}

// The same repeat of a Conv's output reshaped first, as [8, 8, 8]: the Reshape keeps the
// convolution's layout away from the five axes, and the NPU repeats them.
std::vector<std::uint8_t> repeated_after_reshape() {
  return bytes_of({.nodes = {node("Conv", {"x", "w"}, {"c"}, {attr_ints("pads", {1, 1, 1, 1})}),
                             node("Reshape", {"c", "r"}, {"m"}), node("Expand", {"m", "s"}, {"y"}, {}, "expand")},
                   .inputs = {vi("x", kFloat, {1, 4, 8, 8})},
                   .outputs = {vi("y", kFloat, {2, 1, 8, 8, 8})},
                   .initializers = {init_normal("w", {8, 4, 3, 3}, 7, 0.2f), init_i64("r", {3}, {8, 8, 8}),
                                    init_i64("s", {5}, {2, 1, 8, 8, 8})}});
}

// Int64 token ids into an embedding table, LayerNormalization and a projection.
std::vector<std::uint8_t> token_embedding() {
  return bytes_of({.nodes = {node("Gather", {"table", "ids"}, {"e"}, {}, "embed"),
                             node("LayerNormalization", {"e", "gamma", "beta"}, {"n"}, {attr_i("axis", -1)}),
                             node("MatMul", {"n", "w"}, {"y"})},
                   .inputs = {vi("ids", kInt64, {1, 8})},
                   .outputs = {vi("y", kFloat, {1, 8, 8})},
                   .initializers = {init_normal("table", {16, 32}, 8, 1.0f), init_f("gamma", {32}, std::vector<float>(32, 1.0f)),
                                    init_f("beta", {32}, std::vector<float>(32, 0.0f)), init_normal("w", {32, 8}, 9, 0.2f)},
                   .opset = 17});
}

// An Einsum projection (whose output dims ONNX's shape inference leaves open), Relu, MatMul.
std::vector<std::uint8_t> einsum_projection() {
  return bytes_of({.nodes = {node("Einsum", {"x", "w1"}, {"p"}, {attr_s("equation", "bld,dk->blk")}, "einsum"),
                             node("Relu", {"p"}, {"r"}), node("MatMul", {"r", "w2"}, {"y"})},
                   .inputs = {vi("x", kFloat, {1, 8, 16})},
                   .outputs = {vi("y", kFloat, {1, 8, 4})},
                   .initializers = {init_normal("w1", {16, 16}, 10, 0.3f), init_normal("w2", {16, 4}, 11, 0.3f)},
                   .opset = 12});
}

// A Conv, a Dropout as exporters keep it (with its ratio and an unread mask) and a Relu.
std::vector<std::uint8_t> dropout() {
  return bytes_of({.nodes = {node("Conv", {"x", "w"}, {"c"}, {attr_ints("pads", {1, 1, 1, 1})}),
                             node("Dropout", {"c", "ratio"}, {"d", "mask"}, {}, "dropout"), node("Relu", {"d"}, {"y"})},
                   .inputs = {vi("x", kFloat, {1, 4, 8, 8})},
                   .outputs = {vi("y", kFloat, {1, 8, 8, 8})},
                   .initializers = {init_normal("w", {8, 4, 3, 3}, 12, 0.2f), init_f("ratio", {}, {0.1f})}});
}

// A Gemm's embedding normalised to unit length, as face and retrieval models end.
std::vector<std::uint8_t> normalised_embedding() {
  return bytes_of({.nodes = {node("Gemm", {"x", "w", "b"}, {"e"}, {attr_i("transB", 1)}),
                             node("LpNormalization", {"e"}, {"y"}, {attr_i("axis", 1), attr_i("p", 2)}, "normalize")},
                   .inputs = {vi("x", kFloat, {1, 32})},
                   .outputs = {vi("y", kFloat, {1, 16})},
                   .initializers = {init_normal("w", {16, 32}, 13, 0.3f), init_normal("b", {16}, 14, 0.1f)}});
}

TEST(ExportPatterns, EveryMethodRunsWithTheUncomputableNodeOnTheHost) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> onnx;
    std::string host;   // the one line of what stays on ONNX Runtime, empty when nothing does
    double least_sqnr;  // the lowest any method reached, less 3 dB
  } cases[] = {
      {"class token", class_token(),
       "  Gather 1: 'Gather' along axis 1 of a [1, 16, 8] tensor cannot be accelerated yet: only along the last axis",
       22.7},
      {"last element", last_element(),
       "  Gather 1: 'Gather' of the negative index -1 cannot be accelerated yet: only an index counted from the start "
       "can",
       35.9},
      {"mask", masked(), "  Not 1: 'Not' cannot be accelerated yet", 38.5},
      {"repeated", repeated(),
       "  Expand 1: 'Expand' of a [1, 8, 8, 8] tensor to [2, 1, 8, 8, 8] cannot be accelerated yet: a tensor of more "
       "than four axes takes no layout, and the layout of node 'c_node' (Conv) reaches it",
       33.5},
      {"repeated after a reshape", repeated_after_reshape(), "", 33.5},
      {"token embedding", token_embedding(),
       "  Gather 1: 'Gather' of an index tensor [1, 8] cannot be accelerated yet: only a single index can", 26.2},
      {"einsum projection", einsum_projection(), "  Einsum 1: 'Einsum' cannot be accelerated by OstrelA0 yet", 24.9},
      // Once the host's: a Dropout (removed before the import now, its mask unread), and a
      // normalization's output could not take its input's quantization, which failed every method.
      {"dropout", dropout(), "", 33.4},
      {"normalised embedding", normalised_embedding(), "", 28.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FloatModel model = load_model(c.onnx, {}, true);
    const auto calibration = generate_samples(model, 8, 0);
    const auto evaluation = generate_samples(model, 16, 1);
    const References refs = float_references(model, evaluation, false);
    for (int m = 0; m < 10; ++m) {
      const MethodResult r =
          evaluate_method(model, static_cast<npu_quantizer::CalibrationMethod>(m), calibration, evaluation, refs, false);
      SCOPED_TRACE(r.method);
      ASSERT_EQ(r.failure, "");
      ASSERT_EQ(r.outputs.size(), 1u);
      std::printf("%s %s: %s\n", c.name, r.method.c_str(), output_line(r.outputs[0]).c_str());
      EXPECT_GE(r.outputs[0].accuracy.sqnr_db(), c.least_sqnr) << output_line(r.outputs[0]);
      // Only the pattern's node (and, for the mask, the comparison and Where that OstrelA0 leaves
      // to the host) stays there; with no line given, nothing does.
      if (m == 0) {
        ASSERT_FALSE(r.placement.empty());
        for (const std::string& line : r.placement) std::printf("  %s\n", line.c_str());
        if (c.host.empty()) {
          EXPECT_EQ(r.host_operators, 0u);
        } else {
          EXPECT_NE(std::find(r.placement.begin(), r.placement.end(), c.host), r.placement.end());
          EXPECT_LT(r.host_operators, r.graph_operators);
        }
      }
    }
  }
}

}  // namespace
}  // namespace npu_eval
