// Slice, Split, Pad, Softmax and Transpose converters.
#include <gtest/gtest.h>

#include <cmath>

#include "convert_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;

std::string kind_name() { return std::string(npu_config::debug_text(npu_config::global_config().architecture_kind())); }

// Slice of X [2, 8, 6] with constant starts, and optional axes / steps initializers.
ModelProto slice(std::vector<std::int64_t> starts, std::vector<Dim> y, std::optional<std::vector<std::int64_t>> axes = {},
                 std::optional<std::vector<std::int64_t>> steps = {}) {
  auto n = [](const std::vector<std::int64_t>& v) { return std::vector<std::int64_t>{static_cast<std::int64_t>(v.size())}; };
  std::vector<std::string> in = {"X", "starts", "ends"};
  std::vector<TensorProto> inits = {init_i64("starts", n(starts), starts)};
  if (axes || steps) {
    in.push_back(axes ? "axes" : "");
    if (axes) inits.push_back(init_i64("axes", n(*axes), *axes));
  }
  if (steps) {
    in.push_back("steps");
    inits.push_back(init_i64("steps", n(*steps), *steps));
  }
  return one_node(node("Slice", in, {"Y"}), {vi("X", kFloat, {2, 8, 6}), vi("ends", kInt64, {n(starts)[0]})},
                  {vi("Y", kFloat, y)}, inits);
}

// The same Slice with its starts, ends, axes and steps of Int32, as ONNX allows.
ModelProto with_int32_indices(ModelProto m) {
  for (TensorProto& t : m.graph->initializer) {
    if (t.data_type != kInt64) continue;
    t.data_type = kInt32;
    t.int32_data.assign(t.int64_data.begin(), t.int64_data.end());
    t.int64_data.clear();
  }
  for (ValueInfoProto& v : m.graph->input) {
    auto& tt = std::get<npu_onnx::Tensor>(*v.type->value);
    if (tt.elem_type == kInt64) tt.elem_type = kInt32;
  }
  return m;
}

TEST(ConvertSlice, OffsetsAndSteps) {
  using I = std::vector<std::int64_t>;
  using U = std::vector<std::uint64_t>;
  struct Case {
    ModelProto m;
    U offset;
    I steps;
  };
  std::vector<Case> cases = {
      {slice({1}, {1, 8, 6}), {1, 0, 0}, {1, 1, 1}},
      {slice({-3}, {2, 8, 6}), {0, 0, 0}, {1, 1, 1}},  // -3 + 2 is clamped to 0, as ONNX does
      {slice({0, -3}, {2, 3, 6}), {0, 5, 0}, {1, 1, 1}},
      {slice({1, 2, 3, 4}, {1, 6, 3}), {1, 2, 3}, {1, 1, 1}},
      {slice({2}, {2, 8, 4}, I{-1}), {0, 0, 2}, {1, 1, 1}},
      {slice({1, 4}, {2, 8, 2}, I{2, 2}), {0, 0, 4}, {1, 1, 1}},
      {slice({0}, {2, 4, 6}, I{1}, I{2}), {0, 0, 0}, {1, 2, 1}},
      {slice({5}, {2, 8, 2}, I{-1}, I{-3}), {0, 0, 5}, {1, 1, -3}},
      // A start past the end going backwards begins at the last element.
      {slice({100}, {2, 8, 3}, I{2}, I{-2}), {0, 0, 5}, {1, 1, -2}},
      // An empty output reads nothing; its start is clamped to the axis size.
      {slice({0, 100}, {2, 0, 6}), {0, 8, 0}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    // Int32 indices were read as Int64 and failed with "Invalid type reference of i64".
    for (const ModelProto& m : {c.m, with_int32_indices(c.m)}) {
      Converted r = convert_last(m);
      const auto* s = r.ops.at(0).option.get_if<op::Slice>();
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->offset, c.offset);
      EXPECT_EQ(s->steps, c.steps);
    }
  }
}

TEST(ConvertSlice, Failures) {
  using I = std::vector<std::int64_t>;
  EXPECT_EQ(outcome(slice({0}, {2, 8, 6}, I{-4}, I{1})), "format: Slice.axes value: -4 is too small");
  EXPECT_EQ(outcome(slice({0}, {2, 8, 6}, I{0, 1}, I{2})), "format: Slice.axes.len(2) != Slice.steps.len(1)");
  // The described output must fit the window the offsets and steps give.
  EXPECT_EQ(outcome(slice({0, 100}, {2, 0, 6}), {{"Y", {2, 2, 6}}}),
            "format: Slice: the window of axis 1 (offset 8, step 1, 2 elements) leaves the input size 8");
  EXPECT_EQ(outcome(slice({6}, {2, 2, 6}, I{1}, I{1}), {{"Y", {2, 4, 6}}}),
            "format: Slice: the window of axis 1 (offset 6, step 1, 4 elements) leaves the input size 8");
  // Steps or starts computed by another node: the node runs on the host.
  ModelProto computed = one_node(node("Slice", {"X", "starts", "ends", "axes", "steps"}, {"Y"}),
                                 {vi("X", kFloat, {2, 8, 6}), vi("starts", kInt64, {1}), vi("ends", kInt64, {1}),
                                  vi("steps", kInt64, {1})},
                                 {vi("Y", kFloat, {2, 8, 3})}, {init_i64("axes", {1}, {2})});
  EXPECT_EQ(outcome(computed), "refused: Slice.steps: no initializer");
  ModelProto starts_input = one_node(node("Slice", {"X", "starts", "ends"}, {"Y"}),
                                     {vi("X", kFloat, {2, 8, 6}), vi("starts", kInt64, {1}), vi("ends", kInt64, {1})},
                                     {vi("Y", kFloat, {1, 8, 6})});
  EXPECT_EQ(outcome(starts_input), "refused: Slice.starts: no initializer");
  ModelProto float_steps = one_node(node("Slice", {"X", "starts", "ends", "axes", "steps"}, {"Y"}),
                                    {vi("X", kFloat, {2, 8, 6}), vi("ends", kInt64, {1})}, {vi("Y", kFloat, {2, 8, 3})},
                                    {init_i64("starts", {1}, {0}), init_f("axes", {1}, {2}), init_f("steps", {1}, {2})});
  EXPECT_EQ(outcome(float_steps), "format: Slice.steps.data_type: Some(Float)");
}

TEST(ConvertSplit, OffsetsFromOutputShapes) {
  auto split = [](std::vector<AttributeProto> attrs, std::int64_t opset, std::vector<std::vector<Dim>> outs) {
    std::vector<std::string> names;
    std::vector<ValueInfoProto> infos;
    for (std::size_t i = 0; i < outs.size(); ++i) {
      names.push_back("Y" + std::to_string(i));
      infos.push_back(vi(names.back(), kFloat, outs[i]));
    }
    return one_node(node("Split", {"X"}, names, std::move(attrs)), {vi("X", kFloat, {2, 6, 4})}, infos, {}, opset);
  };
  Converted r = convert_last(split({attr_i("axis", -2)}, 13, {{2, 3, 4}, {2, 3, 4}}));
  ASSERT_EQ(r.ops.size(), 2u);
  EXPECT_EQ(r.ops[1].name, "Y1");
  EXPECT_EQ(r.ops[0].option.get_if<op::Slice>()->offset, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(r.ops[1].option.get_if<op::Slice>()->offset, (std::vector<std::uint64_t>{0, 3, 0}));
  EXPECT_EQ(outcome(split({attr_i("axis", 1), attr_ints("split", {3, 3})}, 11, {{2, 3, 4}, {2, 3, 4}})), "ok");
  EXPECT_EQ(outcome(split({attr_i("axis", 1), attr_i("num_outputs", 2)}, 13, {{2, 3, 4}, {2, 3, 4}})), "format: Split.num_outputs");
  // Parts that leave some of the input out: ONNX Runtime refuses such a split.
  EXPECT_EQ(outcome(split({attr_i("axis", 1), attr_ints("split", {2, 2})}, 11, {{2, 2, 4}, {2, 2, 4}})),
            "format: Split: the outputs' sizes along axis 1 add up to 4, not the input's 6");
}

TEST(ConvertFlatten, AxisWithinTheRank) {
  auto flatten = [](std::int64_t axis, std::vector<Dim> y) {
    return one_node(node("Flatten", {"X"}, {"Y"}, {attr_i("axis", axis)}), {vi("X", kFloat, {2, 3})},
                    {vi("Y", kFloat, std::move(y))});
  };
  for (auto [axis, y] : {std::pair<std::int64_t, std::vector<Dim>>{2, {6, 1}}, {-2, {1, 6}}, {1, {2, 3}}}) {
    EXPECT_EQ(outcome(flatten(axis, y)), "ok") << axis;
  }
  for (std::int64_t axis : {3, 5, -3}) {
    EXPECT_EQ(outcome(flatten(axis, {6, 1})),
              "format: Flatten.axis: " + std::to_string(axis) + " is outside [-2, 2], the axes of its rank-2 input");
  }
}

ModelProto pad(std::vector<std::int64_t> pads, std::vector<AttributeProto> attrs = {}, std::optional<float> value = {}) {
  std::vector<std::string> in = {"X", "pads"};
  std::vector<TensorProto> inits = {init_i64("pads", {static_cast<std::int64_t>(pads.size())}, pads)};
  if (value) {
    in.push_back("v");
    inits.push_back(init_f("v", {}, {*value}));
  }
  return one_node(node("Pad", in, {"Y"}, std::move(attrs)), {vi("X", kFloat, {1, 2, 3})}, {vi("Y", kFloat, {4, 7, 10})},
                  inits);
}

TEST(ConvertPad, PairsAndFillValue) {
  Converted r = convert_last(pad({0, 1, 2, 3, 4, 5}));
  const auto* p = r.ops.at(0).option.get_if<op::Pad>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pad, (std::vector<UsizePair>{{0, 3}, {1, 4}, {2, 5}}));
  EXPECT_EQ(p->value.value(), PadValue::Zero);
  EXPECT_EQ(convert_last(pad({0, 1, 2, 3, 4, 5}, {}, -INFINITY)).ops[0].option.get_if<op::Pad>()->value.value(), PadValue::Min);
  EXPECT_EQ(outcome(pad({0, 1, 2, 3, 4, 5}, {}, 1.5f)), "refused: Pad Value(1.5) is not either 0 or -inf");
  EXPECT_EQ(outcome(pad({1, 2, 3})), "error: the length of the \"pads\" input of ONNX Pad must be a multiple of 2: [1, 2, 3]");
  EXPECT_EQ(outcome(pad({0, -1})), "refused: Currently we support Pad only for non-negative 'pads' inputs, but Pad.pads = [0, -1]");
  EXPECT_EQ(outcome(pad({0, 1, 2, 3, 4, 5}, {attr_s("mode", "reflect")})),
            "refused: Currently we support Pad only for the 'constant' mode, but Pad.mode = [114, 101, 102, 108, 101, 99, 116]: "
            "that is the mode 'reflect', and the NPU pads only with a constant value, so this Pad runs on ONNX Runtime (a "
            "Pad in mode 'constant' runs on the NPU)");
  EXPECT_EQ(outcome(pad({0, 1, 2, 3, 4, 5}, {attr_f("value", 0)})), "format: Pad.value");
}

// Before opset 11 a Pad takes its amounts and fill value as attributes: such a node ended every
// import with the bare "Pad.pads", though it is the form its opset defines.
TEST(ConvertPad, AttributesBeforeOpset11) {
  auto pad10 = [](std::vector<AttributeProto> attrs, std::int64_t opset = 10, std::vector<Dim> y = {4, 7, 10}) {
    return one_node(node("Pad", {"X"}, {"Y"}, std::move(attrs)), {vi("X", kFloat, {1, 2, 3})}, {vi("Y", kFloat, y)}, {},
                    opset);
  };
  const AttributeProto pads = attr_ints("pads", {0, 1, 2, 3, 4, 5});
  for (std::int64_t opset : {2, 10}) {
    Converted r = convert_last(pad10({pads}, opset));
    const auto* p = r.ops.at(0).option.get_if<op::Pad>();
    ASSERT_NE(p, nullptr) << opset;
    EXPECT_EQ(p->pad, (std::vector<UsizePair>{{0, 3}, {1, 4}, {2, 5}}));
    EXPECT_EQ(p->value.value(), PadValue::Zero);
  }
  EXPECT_EQ(convert_last(pad10({pads, attr_f("value", -INFINITY)})).ops[0].option.get_if<op::Pad>()->value.value(),
            PadValue::Min);
  EXPECT_EQ(outcome(pad10({attr_s("mode", "constant"), pads, attr_f("value", 0)})), "ok");
  EXPECT_EQ(outcome(pad10({pads, attr_f("value", 1.5f)})), "refused: Pad Value(1.5) is not either 0 or -inf");
  EXPECT_EQ(outcome(pad10({attr_ints("pads", {0, -1, 2, 3, 4, 5})}, 10, {4, 5, 10})),
            "refused: Currently we support Pad only for non-negative 'pads' inputs, but Pad.pads = [0, -1, 2, 3, 4, 5]");
  EXPECT_EQ(outcome(pad10({pads, attr_s("mode", "edge")})).rfind("refused: Currently we support Pad only for the 'constant' mode", 0), 0u);
}

ModelProto softmax(std::vector<Dim> x, std::vector<AttributeProto> attrs, std::int64_t opset) {
  return one_node(node("Softmax", {"X"}, {"Y"}, std::move(attrs)), {vi("X", kFloat, x)}, {vi("Y", kFloat, x)}, {}, opset);
}

TEST(ConvertSoftmax, BatchLimitAndAxis) {
  auto axis = [](const ModelProto& m) { return convert_last(m).ops.at(0).option.get_if<op::Softmax>()->axis; };
  bool ostrel = !on_vantorin();
  auto large = [&](int n) {
    return "refused: Softmax with large batch (" + std::to_string(n) + " > 2) cannot be accelerated by " + kind_name();
  };
  EXPECT_EQ(axis(softmax({2, 10}, {attr_i("axis", 1)}, 13)), 1u);
  EXPECT_EQ(outcome(softmax({3, 10}, {attr_i("axis", 1)}, 13)), ostrel ? large(3) : "ok");
  // The batch is counted around the axis the operator normalises (the last one by default).
  EXPECT_EQ(outcome(softmax({1, 128, 64}, {}, 13)), ostrel ? large(128) : "ok");
  EXPECT_EQ(outcome(softmax({4, 10}, {}, 11)), ostrel ? large(4) : "ok");
  EXPECT_EQ(axis(softmax({1, 10, 1, 1}, {attr_i("axis", 1)}, 11)), 1u);
  if (ostrel) return;
  EXPECT_EQ(axis(softmax({2, 3, 4, 5}, {attr_i("axis", -1)}, 13)), 3u);
  EXPECT_EQ(outcome(softmax({2, 3, 4, 5}, {attr_i("axis", -5)}, 13)), "error: out of range integral type conversion attempted");
  EXPECT_EQ(outcome(softmax({1, 10, 2, 1}, {attr_i("axis", 1)}, 11)),
            "refused: The static shape of tensor 'X' contains an unsupported dimension value: "
            "[Some(DimValue(1)), Some(DimValue(10)), Some(DimValue(2)), Some(DimValue(1))]: the shape is [1, 10, 2, 1], "
            "and before opset 13 a Softmax along axis 1 normalises axes 1 to 3 as one, while the NPU normalises a single "
            "axis (every later one of size 1), so this Softmax runs on ONNX Runtime (flatten those axes into one ahead "
            "of it to run it on the NPU)");
  EXPECT_EQ(axis(softmax({1, 10, 2, 1}, {attr_i("axis", 3)}, 11)), 3u);
  EXPECT_EQ(axis(softmax({4, 10}, {}, 11)), 1u);
}

// Transpose, DequantizeLinear, Softmax, QuantizeLinear, Transpose on x of shape `x`.
ModelProto softmax_sandwich(std::vector<std::int64_t> x, std::vector<std::int64_t> perm2, bool q_shared = false) {
  std::vector<Dim> t{x[0], x[2], x[1]};
  auto q8 = [&](std::string n, std::vector<Dim> d) { return vi(std::move(n), kInt8, std::move(d)); };
  std::vector<NodeProto> nodes = {
      node("Transpose", {"x"}, {"t1"}, {attr_ints("perm", {0, 2, 1})}),
      node("DequantizeLinear", {"t1", "s", "z"}, {"d"}),
      node("Softmax", {"d"}, {"m"}, {attr_i("axis", 1)}),
      node("QuantizeLinear", {"m", "s", "z"}, {"q"}),
      node("Transpose", {"q"}, {"t2"}, {attr_ints("perm", perm2)}),
  };
  std::vector<ValueInfoProto> outs = {q8("t2", {x[0], x[1], x[2]})};
  if (q_shared) {
    nodes.push_back(node("Identity", {"q"}, {"q2"}));
    outs.push_back(q8("q2", t));
  }
  return model({.nodes = nodes,
                .inputs = {q8("x", {x[0], x[1], x[2]})},
                .outputs = outs,
                .initializers = {init_f("s", {}, {0.5f}), init_i("z", kInt8, {}, {0})},
                .value_infos = {q8("t1", t), vi("d", kFloat, t), vi("m", kFloat, t)}});
}

// The operator the Transpose node at position `i` becomes.
std::string transpose_result(const ModelProto& m, std::size_t i) {
  OnnxImportContext ctx = prepare_onnx_model(m);
  std::vector<Tensor> tensors;
  for (std::size_t j = 0; j < ctx.value_infos.size(); ++j) tensors.push_back(ctx.convert_onnx_tensor(TensorIndex(j)));
  ConvertArgs args{ctx, ctx.graph().node[i], tensors, 0};
  auto ops = find_converter("Transpose")->convert(args);
  if (ops.size() != 1) return "ops: " + std::to_string(ops.size());
  return std::string(ops[0].option.variant_name());
}

TEST(ConvertTranspose, SoftmaxSandwichBecomesReshapes) {
  // Each transpose only moves axes of size 1: both become reshapes, so every tensor keeps a writer.
  auto small = softmax_sandwich({1, 1, 8}, {0, 2, 1});
  EXPECT_EQ(transpose_result(small, 0), "Reshape");
  EXPECT_EQ(transpose_result(small, 4), "Reshape");
  // Batch 3 around the softmax axis: no rewrite.
  auto large = softmax_sandwich({3, 1, 8}, {0, 2, 1});
  EXPECT_EQ(transpose_result(large, 0), "Permute");
  EXPECT_EQ(transpose_result(large, 4), "Permute");
  // A second reader of the QuantizeLinear output stops the forward match only.
  auto shared = softmax_sandwich({1, 1, 8}, {0, 2, 1}, true);
  EXPECT_EQ(transpose_result(shared, 0), "Permute");
  EXPECT_EQ(transpose_result(shared, 4), "Reshape");
  // Permutations that do not undo each other never cancel, even where the sizes agree.
  auto same_sizes = softmax_sandwich({1, 2, 2}, {0, 1, 2});
  EXPECT_EQ(transpose_result(same_sizes, 0), "Permute");
  EXPECT_EQ(transpose_result(same_sizes, 4), "Permute");
  // Undoing permutations that move data (two axes longer than 1) stay permutes.
  auto moves_data = softmax_sandwich({1, 2, 2}, {0, 2, 1});
  EXPECT_EQ(transpose_result(moves_data, 0), "Permute");
}

TEST(ConvertTranspose, PermutationDefaultsToReversedAxes) {
  Converted r = convert_last(one_node(node("Transpose", {"X"}, {"Y"}), {vi("X", kFloat, {2, 3, 4})}, {vi("Y", kFloat, {4, 3, 2})}));
  EXPECT_EQ(r.ops.at(0).option.get_if<op::Permute>()->perm, (std::vector<std::uint64_t>{2, 1, 0}));
  Converted p = convert_last(one_node(node("Transpose", {"X"}, {"Y"}, {attr_ints("perm", {0, 2, 3, 1})}),
                                      {vi("X", kFloat, {1, 3, 4, 5})}, {vi("Y", kFloat, {1, 4, 5, 3})}));
  EXPECT_EQ(p.ops.at(0).option.get_if<op::Permute>()->perm, (std::vector<std::uint64_t>{0, 2, 3, 1}));
}

}  // namespace
}  // namespace npu_ir
