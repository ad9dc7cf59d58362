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
#include "npu_onnx/attributes.h"
#include "npu_onnx/model_check.h"
#include "npu_onnx/ort.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/parallel.h"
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
  // Each doubling of a chain past the 64-bit range (Range's 2^k int64, the others' 2^k floats), each
  // view of a value made before it (an Expand chain's Reshapes) and the last one's Cast.
  const struct {
    const char* kind;
    const char* start;
  } chains[] = {
      {"Expand", "the model's 186 nodes (Expand 98, Reshape 87, Cast 1) make more than 2^64 bytes of values from constants alone"},
      {"Range", "the model's 100 nodes (Range 99, Cast 1) make more than 2^64 bytes of values from constants alone"},
      {"Tile", "the model's 100 nodes (Tile 99, Cast 1) make more than 2^64 bytes of values from constants alone"},
      {"Concat", "the model's 101 nodes (Concat 100, Cast 1) make more than 2^64 bytes of values from constants alone"},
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
  // The whole text, the largest first: 2^26 floats is 256 MiB, and its Cast as much again (the
  // first Tile, of 2 values from 2, makes no more than it reads).
  EXPECT_EQ(error_of([&] { check_made_constant_bytes(doubling_chain("Tile", 26)); }),
            "the model's 26 nodes (Tile 25, Cast 1) make 805306352 bytes of values from constants alone, more than the "
            "268435456 bytes a model may make so (ONNX Runtime holds them in each of its sessions and the import makes "
            "them constants): node 'Tile25' (Tile) makes 268435456 bytes, node 'Cast_last/f' (Cast) 268435456 bytes, node "
            "'Tile24' (Tile) 134217728 bytes, and 23 more: give them smaller shapes, repeats, limits or sizes, or read "
            "such values from an input");
  // 2^24 floats at most, 128 MiB together and 64 MiB more cast: folded as far as folding's bounds
  // go, the rest kept.
  const ConstantFolding within = fold_onnx_constants(doubling_chain("Concat", 24));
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
      // A shape picked by a TopK from constant candidates: the largest or the smallest.
      {"a ConstantOfShape of the shape a TopK picks",
       reduced({node("TopK", {"sizes", "one"}, {"picked", "at"}), node("ConstantOfShape", {"picked"}, {"big"})},
               {i64("sizes", {3}, {3, 1 << 28, 7}), i64("one", {1}, {1})}),
       "the model's 1 ConstantOfShape node makes 1073741824 bytes"},
      {"a ConstantOfShape of the smallest a TopK picks",
       reduced({node("TopK", {"sizes", "one"}, {"picked", "at"}, {int_attr("largest", 0)}),
                node("ConstantOfShape", {"picked"}, {"small"})},
               {i64("sizes", {3}, {3, 1 << 28, 7}), i64("one", {1}, {1})}),
       ""},
      // Unsorted, the same values come in an order left open: the count they make is the same.
      {"a ConstantOfShape of the shape an unsorted TopK picks",
       reduced({node("TopK", {"sizes", "two"}, {"picked", "at"}, {int_attr("sorted", 0)}),
                node("ConstantOfShape", {"picked"}, {"big"})},
               {i64("sizes", {3}, {1 << 14, 3, 1 << 14}), i64("two", {1}, {2})}),
       "the model's 1 ConstantOfShape node makes 1073741824 bytes"},
      // More than the axis holds is inference's refusal, no size made.
      {"a TopK of more than its axis holds",
       reduced({node("TopK", {"sizes", "huge"}, {"picked", "at"}), node("ConstantOfShape", {"picked"}, {"big"})},
               {i64("sizes", {3}, {3, 1 << 28, 7}), i64("huge", {1}, {std::int64_t{1} << 40})}),
       ""},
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

// `count` Expands of `seed` to `shape` (4 Mi floats, read from the scopes around), summed and
// reduced into the scalar `out`.
std::vector<NodeProto> expands(const std::string& prefix, int count, const std::string& seed, const std::string& out) {
  std::vector<NodeProto> nodes;
  std::vector<std::string> made;
  for (int k = 0; k < count; ++k) {
    nodes.push_back(node("Expand", {seed, "four_mi"}, {prefix + std::to_string(k)}));
    made.push_back(nodes.back().output[0]);
  }
  nodes.push_back(node("Sum", made, {prefix + "sum"}));
  nodes.push_back(node("ReduceMax", {prefix + "sum"}, {out}, {int_attr("keepdims", 0)}));
  return nodes;
}

ValueInfoProto scalar(const std::string& name, DataType type = DataType::Float) { return info(name, type, {}); }

// y = x + `inner`'s scalar, `levels` Ifs of x's sign deep (the outermost 'if1', of the main graph).
ModelProto nested_ifs(int levels, std::vector<NodeProto> inner, const std::string& inner_out) {
  std::vector<NodeProto> nodes = std::move(inner);
  std::string out = inner_out;
  for (int level = levels; level >= 1; --level) {
    const std::string name = "r" + std::to_string(level);
    NodeProto n = node("If", {"positive"}, {name},
                       {graph_attribute("then_branch", std::move(nodes), {}, {scalar(out)}),
                        graph_attribute("else_branch", {node("Identity", {"zero"}, {name + "/else"})}, {},
                                        {scalar(name + "/else")})});
    n.name = "if" + std::to_string(level);
    nodes = {std::move(n)};
    out = name;
  }
  nodes.insert(nodes.begin(), {node("ReduceMax", {"x"}, {"x/max"}, {int_attr("keepdims", 0)}),
                               node("Greater", {"x/max", "zero"}, {"positive"})});
  nodes.push_back(node("Add", {"x", out}, {"y"}));
  return model_of(std::move(nodes), {info("x", DataType::Float, {1})}, {info("y", DataType::Float, {1})},
                  {f32("seed", {}, {1.0f}), f32("zero", {}, {0.0f}), i64("four_mi", {1}, {4 << 20})});
}

// What the nodes of If branches and Loop bodies make is counted as the main graph's is, each graph
// once and named where it sits; so is what a chain makes in all when each node writes as much as it
// reads; graphs nested past the limit are refused before anything walks them further.
TEST(FoldOnnxConstants, BoundsWhatHeldGraphsAndChainsMake) {
  const std::string budget = " make 1694498816 bytes of values from constants alone, more than the 268435456 bytes";
  // A Loop's body: its constants are its own Constant nodes; its inputs (here one named as an outer
  // constant) are no constants, so what they feed makes nothing known.
  auto loop = [&](const std::string& read) {
    std::vector<NodeProto> body = expands("e", 100, read, "made");
    body.insert(body.begin(), constant("own_seed", f32("", {}, {2.0f})));
    body.push_back(node("Identity", {"cond"}, {"cond/out"}));
    body.push_back(node("Add", {"seed", "made"}, {"carried/out"}));
    NodeProto n = node("Loop", {"trips", "", "zero"}, {"carried"},
                       {graph_attribute("body", std::move(body),
                                        {scalar("i", DataType::Int64), scalar("cond", DataType::Bool), scalar("seed")},
                                        {scalar("cond/out", DataType::Bool), scalar("carried/out")})});
    n.name = "loop";
    return model_of({std::move(n), node("Add", {"x", "carried"}, {"y"})}, {info("x", DataType::Float, {1})},
                    {info("y", DataType::Float, {1})}, {i64("trips", {}, {2}), f32("zero", {}, {0.0f}), f32("seed", {}, {1.0f}), i64("four_mi", {1}, {4 << 20})});
  };
  // c_k = Concat(c_{k-1}, c0) from a ConstantOfShape of 1 Mi floats: c_k holds k + 1 Mi.
  auto chain = [](int length) {
    std::vector<NodeProto> nodes = {node("ConstantOfShape", {"one_mi"}, {"c0"})};
    for (int k = 1; k < length; ++k) {
      nodes.push_back(node("Concat", {"c" + std::to_string(k - 1), "c0"}, {"c" + std::to_string(k)}, {axis0()}));
    }
    nodes.push_back(node("ReduceMax", {nodes.back().output[0]}, {"m"}, {int_attr("keepdims", 0)}));
    nodes.push_back(node("Add", {"x", "m"}, {"y"}));
    return model_of(std::move(nodes), {info("x", DataType::Float, {1})}, {info("y", DataType::Float, {1})},
                    {i64("one_mi", {1}, {1 << 20})});
  };
  const std::string too_deep =
      "node 'if9' (If) holds a graph nested 9 levels deep (within node 'if1' (If) of the main graph), more than the 8 levels "
      "of If, Loop and Scan graphs a model may nest (ONNX Runtime's time to make a session doubles with each level): nest "
      "fewer of them inside one another, or move the inner ones' work out to the graph around them";
  const struct {
    const char* name;
    ModelProto model;
    std::string start, largest;  // an empty start: passes
  } cases[] = {
      {"Expands in a then_branch, of the main graph's constants", nested_ifs(1, expands("t", 100, "seed", "t/out"), "t/out"),
       "the model's 101 nodes (Expand 100, Sum 1)" + budget,
       "node 'Expand_t0' (Expand) in the then_branch of node 'if1' (If) makes 16777216 bytes"},
      {"Expands in a branch three Ifs deep", nested_ifs(3, expands("t", 100, "seed", "t/out"), "t/out"),
       "the model's 101 nodes (Expand 100, Sum 1)" + budget,
       "node 'Expand_t0' (Expand) in the then_branch of node 'if3' (If) in the then_branch of node 'if2' (If) in the "
       "then_branch of node 'if1' (If) makes 16777216 bytes"},
      {"Expands in a Loop body, of its own Constant", loop("own_seed"), "the model's 101 nodes (Expand 100, Sum 1)" + budget,
       "node 'Expand_e0' (Expand) in the body of node 'loop' (Loop) makes 16777216 bytes"},
      {"Expands of a body input named as an outer constant", loop("seed"), "", ""},
      // 4 MiB x (1 + 2 + ... + 12) = 312 MiB; ten nodes make 220 MiB.
      {"a Concat chain of twelve", chain(12), "the model's 12 nodes (Concat 11, ConstantOfShape 1) make 327155712 bytes",
       "node 'Concat_c11' (Concat) makes 50331648 bytes"},
      {"a Concat chain of ten", chain(10), "", ""},
      // The name was written as it is: the line broke in the middle of it.
      {"a Concat chain of twelve, the largest's name breaking a line", [&] {
         ModelProto m = chain(12);
         m.graph->node[11].name = "con\ncat";
         return m;
       }(),
       "the model's 12 nodes (Concat 11, ConstantOfShape 1) make 327155712 bytes",
       "node 'con\\ncat' (Concat) makes 50331648 bytes"},
      {"Ifs 9 levels deep", nested_ifs(9, {node("Identity", {"x/max"}, {"leaf"})}, "leaf"), too_deep, ""},
      {"Ifs 8 levels deep", nested_ifs(8, {node("Identity", {"x/max"}, {"leaf"})}, "leaf"), "", ""},
      {"Ifs 26 levels deep", nested_ifs(26, {node("Identity", {"x/max"}, {"leaf"})}, "leaf"), too_deep, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_of([&] { check_made_constant_bytes(c.model); });
    if (c.start.empty()) {
      EXPECT_EQ(error, npu_utils::testing::kNoError);
      continue;
    }
    EXPECT_TRUE(error.starts_with(c.start)) << error;
    EXPECT_NE(error.find(c.largest), std::string::npos) << error;
    // Folding runs none of it (its sub-models are sessions too) and leaves it for the check;
    // inference with data propagation, which computes constant chains itself, is refused first.
    const ConstantFolding folded = fold_onnx_constants(c.model);
    EXPECT_EQ(folded.folded, 0u);
    EXPECT_EQ(error_of([&] { check_made_constant_bytes(folded.model); }), error);
    EXPECT_EQ(error_of([&] { infer_onnx_shapes(c.model, false, 0, true); }), error);
    // So is the road from bytes, where a second worker could hand the library the bytes before
    // the decoded model is checked.
    const std::vector<std::uint8_t> bytes = c.model.encode_to_vec();
    npu_utils::parallel::with_workers(2, [&] {
      EXPECT_EQ(error_of([&] { decode_and_infer_onnx_shapes(bytes, false, 0, true, {}); }), error);
    });
  }
}

}  // namespace
}  // namespace npu_onnx
