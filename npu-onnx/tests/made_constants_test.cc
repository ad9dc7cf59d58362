// What a model makes from constants alone: the ConstantOfShape bound and the amplifiers of any
// kind (Expand, Range, Tile, Concat chains) refused before any session, and what stays within it.
#include "npu_onnx/fold_constants.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>
#include "npu_onnx/model_check.h"
#include "npu_onnx/ort.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/testing.h"
#include "onnx_builders.h"
#include "fold_test_models.h"

namespace npu_onnx {
namespace {

using namespace fold_test;

// The values ConstantOfShape nodes make from shapes alone are bounded by their total, by the sizes
// inference derives (the element type of each one's value counts), the largest named first.
TEST(FoldOnnxConstants, BoundsWhatConstantOfShapeNodesMakeTogether) {
  const auto x = info("x", DataType::Float, {1});
  const auto y = info("y", DataType::Float, {1});
  auto model = [&](std::int64_t wide, bool tiny) {
    std::vector<NodeProto> nodes;
    std::string sum = "x";
    auto fill = [&](std::string name, std::string shape, std::optional<TensorProto> value = std::nullopt) {
      std::vector<AttributeProto> attrs;
      if (value) {
        attrs.emplace_back().name = "value";
        attrs.back().type = AttributeType::Tensor;
        attrs.back().t = std::move(*value);
      }
      NodeProto n = node("ConstantOfShape", {std::move(shape)}, {name}, std::move(attrs));
      n.name = name;
      nodes.push_back(std::move(n));
      nodes.push_back(node("ReduceMax", {name}, {name + "/max"}, {int_attr("keepdims", 1)}));
      nodes.push_back(node("Cast", {name + "/max"}, {name + "/f"}, {int_attr("to", 1)}));
      nodes.push_back(node("Add", {sum, name + "/f"}, {name + "/sum"}));
      sum = name + "/sum";
    };
    if (tiny) fill("tiny", "one");
    for (int k = 0; k < 15; ++k) fill("filled" + std::to_string(k), "four_mi");  // 16 MiB of floats each
    fill("wide", "wide_shape", i64("", {1}, {7}));                                 // 8 bytes an element
    nodes.push_back(node("Identity", {sum}, {"y"}));
    return infer_onnx_shapes(model_of(nodes, {x}, {y}, {i64("one", {1}, {1}), i64("four_mi", {1}, {4 << 20}),
                                                        i64("wide_shape", {1}, {wide})}),
                             false, 0, false);
  };
  check_made_constant_bytes(model(2 << 20, false));  // 256 MiB: the budget's own
  EXPECT_EQ(error_of([&] { check_made_constant_bytes(model(3 << 20, true)); }),
            "the model's 17 ConstantOfShape nodes make 276824068 bytes of values from their shapes alone, more than the "
            "268435456 bytes a model may make so (ONNX Runtime holds them in each of its sessions and the import makes "
            "them constants): node 'wide' (ConstantOfShape) makes 25165824 bytes, node 'filled0' (ConstantOfShape) "
            "16777216 bytes, node 'filled1' (ConstantOfShape) 16777216 bytes, and 14 more: give them smaller shapes, or "
            "read such values from an input");
  // Past the 64-bit range: no wrapped total lets it through.
  EXPECT_TRUE(error_of([&] { check_made_constant_bytes(model(std::int64_t{1} << 62, false)); })
                  .starts_with("the model's 16 ConstantOfShape nodes make more than 2^64 bytes"));
}

// `steps` chained nodes of one kind, each doubling what the one before made from a float [1] (an
// int64 [1] for Range), the last reduced and added to x: a model of a few kilobytes, as given.
ModelProto doubling_chain(const std::string& kind, int steps) {
  std::vector<NodeProto> nodes;
  std::string last = kind == "Range" ? "two" : "seed";
  for (int k = 0; k < steps; ++k) {
    const std::string step = kind + std::to_string(k);
    if (kind == "Expand") {
      nodes.push_back(node("Reshape", {last, "column"}, {step + "/column"}));
      nodes.push_back(node("Expand", {step + "/column", "one_two"}, {step}));
    } else if (kind == "Range") {
      nodes.push_back(node("Size", {last}, {step + "/n"}));
      nodes.push_back(node("Mul", {step + "/n", "two"}, {step + "/l"}));
      nodes.push_back(node("Range", {"zero", step + "/l", "one"}, {step}));
    } else if (kind == "Tile") {
      nodes.push_back(node("Tile", {last, "repeats"}, {step}));
    } else {
      nodes.push_back(node("Concat", {last, last}, {step}, {axis0()}));
    }
    nodes.back().name = step;
    last = step;
  }
  nodes.push_back(node("Cast", {last}, {"last/f"}, {int_attr("to", 1)}));
  nodes.push_back(node("ReduceMax", {"last/f"}, {"last/max"}, {int_attr("keepdims", 0)}));
  nodes.push_back(node("Add", {"x", "last/max"}, {"y"}));
  return model_of(nodes, {info("x", DataType::Float, {1})}, {info("y", DataType::Float, {1})},
                  {f32("seed", {1}, {1.0f}), i64("two", {1}, {2}), i64("column", {2}, {-1, 1}), i64("one_two", {2}, {1, 2}),
                   i64("repeats", {1}, {2}), i64("zero", {}, {0}), i64("one", {}, {1})});
}

// What nodes make from constants alone is bounded whatever the operator: chains of doublings are
// refused as given, inferred or not, and folded not at all; what stays within the budget, and what
// makes no more than it reads, passes.
TEST(FoldOnnxConstants, BoundsWhatAnyNodesMakeFromConstants) {
  // Each doubling of a chain past the 64-bit range; Range's 2^k int64, the others' 2^k floats.
  const struct {
    const char* kind;
    const char* start;
  } chains[] = {
      {"Expand", "the model's 61 Expand nodes make more than 2^64 bytes of values from constants alone"},
      {"Range", "the model's 99 Range nodes make more than 2^64 bytes of values from constants alone"},
      {"Tile", "the model's 62 Tile nodes make more than 2^64 bytes of values from constants alone"},
      {"Concat", "the model's 63 Concat nodes make more than 2^64 bytes of values from constants alone"},
  };
  for (const auto& c : chains) {
    SCOPED_TRACE(c.kind);
    const ModelProto given = doubling_chain(c.kind, 100);
    EXPECT_LT(given.encode_to_vec().size(), 16u << 10);
    const std::string error = error_of([&] { check_made_constant_bytes(given); });
    EXPECT_TRUE(error.starts_with(c.start)) << error;
    EXPECT_TRUE(error.ends_with(": give them smaller shapes, repeats, limits or sizes, or read such values from an input"))
        << error;
    // Folding runs none of it (its sub-models are sessions too) and leaves it for the check.
    const ConstantFolding folded = fold_onnx_constants(given);
    EXPECT_EQ(folded.folded, 0u);
    EXPECT_EQ(error_of([&] { check_made_constant_bytes(folded.model); }), error);
    // Inference's dims wrap past the range; the sizes computed here stand.
    EXPECT_EQ(error_of([&] { check_made_constant_bytes(infer_onnx_shapes(given, false, 0, false)); }), error);
    // In any order, as ONNX Runtime sorts the nodes.
    ModelProto reversed = given;
    std::reverse(reversed.graph->node.begin(), reversed.graph->node.end());
    EXPECT_EQ(error_of([&] { check_made_constant_bytes(reversed); }), error);
  }
  // The whole text, the largest first: 2^26 floats is 256 MiB (the first Tile, of 2 values from 2,
  // makes no more than it reads).
  EXPECT_EQ(error_of([&] { check_made_constant_bytes(doubling_chain("Tile", 26)); }),
            "the model's 25 Tile nodes make 536870896 bytes of values from constants alone, more than the 268435456 bytes "
            "a model may make so (ONNX Runtime holds them in each of its sessions and the import makes them constants): "
            "node 'Tile25' (Tile) makes 268435456 bytes, node 'Tile24' (Tile) 134217728 bytes, node 'Tile23' (Tile) "
            "67108864 bytes, and 22 more: give them smaller shapes, repeats, limits or sizes, or read such values from "
            "an input");
  // 2^24 floats at most, 128 MiB together: folded as far as folding's bounds go, the rest kept.
  const ConstantFolding within = fold_onnx_constants(doubling_chain("Concat", 25));
  EXPECT_GT(within.folded, 0u);
  EXPECT_EQ(op_types(within.model).front(), "Concat");
  check_made_constant_bytes(within.model);

  // One node of each other kind making a value far larger than its constants.
  const auto x = info("x", DataType::Float, {1});
  const auto y = info("y", DataType::Float, {1});
  auto reduced = [&](std::vector<NodeProto> nodes, std::vector<TensorProto> initializers,
                     std::vector<ValueInfoProto> infos = {}, std::vector<ValueInfoProto> inputs = {}) {
    const std::string last = nodes.back().output[0];
    nodes.push_back(node("ReduceMax", {last}, {"m"}, {int_attr("keepdims", 0)}));
    nodes.push_back(node("Add", {"x", "m"}, {"y"}));
    inputs.insert(inputs.begin(), x);
    ModelProto m = model_of(std::move(nodes), std::move(inputs), {y}, std::move(initializers));
    m.graph->value_info = std::move(infos);
    return m;
  };
  TensorProto half = f32("half", {1, 1, 1, 1}, {0.5f});
  TensorProto empty = f32("empty", {0}, {});
  const struct {
    const char* name;
    ModelProto model;
    const char* error;  // empty: passes
  } cases[] = {
      {"Pad of a value to 10^8 floats", reduced({node("Pad", {"seed", "pads"}, {"padded"})}, {f32("seed", {1}, {1.0f}), i64("pads", {2}, {0, 99999999})}),
       "the model's 1 Pad node makes 400000000 bytes"},
      {"Resize to sizes of 10^8 floats",
       reduced({node("Resize", {"half", "", "empty", "sizes"}, {"big"})}, {half, empty, i64("sizes", {4}, {1, 1, 10000, 10000})}),
       "the model's 1 Resize node makes 400000000 bytes"},
      {"Resize by scales", reduced({node("Resize", {"half", "", "scales"}, {"big"})}, {half, f32("scales", {4}, {1, 1, 1e4f, 1e4f})}),
       "the model's 1 Resize node makes 400000000 bytes"},
      {"Expand of a scalar to a computed shape",
       reduced({node("Mul", {"side", "side"}, {"count"}), node("Expand", {"seed", "count"}, {"big"})},
               {f32("seed", {}, {1.0f}), i64("side", {1}, {10000})}),
       "the model's 1 Expand node makes 400000000 bytes"},
      {"Expand of a scalar to a sliced shape",
       reduced({node("Slice", {"dims", "from", "to"}, {"shape"}), node("Expand", {"seed", "shape"}, {"big"})},
               {f32("seed", {}, {1.0f}), i64("dims", {4}, {1, 10000, 10000, 7}), i64("from", {1}, {1}), i64("to", {1}, {-1})}),
       "the model's 1 Expand node makes 400000000 bytes"},
      // Values no session could size make nothing known, and no overflow.
      {"a Range of infinities", reduced({node("Range", {"inf", "inf", "one"}, {"r"})},
                                         {f32("inf", {}, {INFINITY}), f32("one", {}, {1.0f})}),
       ""},
      {"a Tile of an empty value sliced backwards",
       reduced({node("Slice", {"empty", "from", "to", "axes", "back"}, {"none"}), node("Tile", {"none", "many"}, {"t"})},
               {f32("empty", {0}, {}), i64("from", {1}, {-1}), i64("to", {1}, {INT64_MIN}), i64("axes", {1}, {0}),
                i64("back", {1}, {INT64_MIN + 1}), i64("many", {1}, {1 << 30})}),
       ""},
      // A node not followed here: the dims its value information knows, an open one as 1.
      {"an outer product of open dims", reduced({node("MatMul", {"column", "row"}, {"outer"})},
                                               {f32("column", {1 << 15, 1}, {}), f32("row", {1, 1 << 15}, {})},
                                               {info("outer", DataType::Float, {std::nullopt, 1 << 15}), info("m", DataType::Float, {})}),
       ""},
      {"an outer product of known dims", reduced({node("MatMul", {"column", "row"}, {"outer"})},
                                                {f32("column", {1 << 15, 1}, {}), f32("row", {1, 1 << 15}, {})},
                                                {info("outer", DataType::Float, {1 << 15, 1 << 15})}),
       "the model's 1 MatMul node makes 4294967296 bytes"},
      // What reads as much as it writes is the model's own weight, however large (no data here).
      {"a weight transposed and cast", reduced({node("Transpose", {"w"}, {"t"}), node("Cast", {"t"}, {"wide"}, {int_attr("to", 11)})},
                                               {f32("w", {8192, 16384}, {})}),
       ""},
      {"a weight concatenated with itself", reduced({node("Concat", {"w", "w"}, {"twice"}, {axis0()})}, {f32("w", {8192, 16384}, {})}),
       "the model's 1 Concat node makes 1073741824 bytes"},
      // A shape of an input of open dims is no constant: ONNX Runtime computes it for each run.
      {"an Expand to an input's open shape", reduced({node("Shape", {"open"}, {"s"}), node("Mul", {"s", "big"}, {"s2"}),
                                                      node("Expand", {"seed", "s2"}, {"e"})},
                                                     {f32("seed", {}, {1.0f}), i64("big", {1}, {1 << 30})}, {},
                                                     {info("open", DataType::Float, {std::nullopt})}),
       ""},
  };
  // Known from inference alone: folding leaves the model with inference's shapes, for the check.
  const ConstantFolding outer = fold_onnx_constants(reduced({node("MatMul", {"column", "row"}, {"outer"})},
                                                            {f32("column", {1 << 15, 1}, std::vector<float>(1 << 15, 1.0f)),
                                                             f32("row", {1, 1 << 15}, std::vector<float>(1 << 15, 1.0f))}));
  EXPECT_EQ(op_types(outer.model), (std::vector<std::string>{"MatMul", "ReduceMax", "Add"}));
  EXPECT_TRUE(error_of([&] { check_made_constant_bytes(outer.model); }).starts_with("the model's 1 MatMul node makes 4294967296 bytes"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_of([&] { check_made_constant_bytes(c.model); });
    if (*c.error == '\0') {
      EXPECT_EQ(error, npu_utils::testing::kNoError);
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
  }
}

}  // namespace
}  // namespace npu_onnx
