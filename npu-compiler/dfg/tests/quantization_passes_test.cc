// Tests of the passes that set quantization parameters or input layouts: concatenation range
// adjustment, Lp-normalization fusion and input permutation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "dfg_fixture.h"
#include "npu_compiler/dfg/reifier/optimizer/adjust_quant_param.h"
#include "npu_compiler/dfg/reifier/optimizer/fuse_lp_normalization.h"
#include "npu_compiler/dfg/reifier/optimizer/permute_input.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/error_report.h"
#include "npu_utils/testing.h"

namespace npu_compiler::dfg::reifier::optimizer {
namespace {

using namespace npu_compiler::dfg::testing;
namespace op = npu_ir::op;
using npu_ir_common::ElementKind;

// Runs each pass on a small hand-built graph and checks the element types, shapes and wiring it
// leaves behind. In the concatenation and normalization tests, Requantize operators sit between
// the tensors of interest, and the pass has to retype around them or absorb them. The permutation
// tests look at both outcomes: an accepted input is stored in the new order and read back through
// the inverse, while a refused one must produce an exact message. This constant stands for a
// missing bound wherever an operator takes a clipping range.
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- Quantization parameter adjustment

// a (range a_range) and b (b_range, a constant when `b_constant`) each requantized to Int8, then
// concatenated into out.
struct ConcatGraph {
  Graph g;
  // The two sources and the result. The tensors between the Requantizes and the concatenation are
  // not returned, so tests reach them through the concatenation's inputs.
  TensorIndex a, b, out;
};
// Builds the graph with placeholder types on everything after the sources. The ranges given here
// are the only real information the pass has to work from.
ConcatGraph concat_graph(std::pair<double, double> a_range, std::pair<double, double> b_range, bool b_constant = false) {
  GraphBuilder gb;
  const TensorIndex a = gb.tensor(GraphBuilder::sizes({1, 4}), int8(a_range.first, a_range.second));
  // The constant holds both ends of its range and two zeros, so reading it back shows whether the
  // extremes survived.
  const TensorIndex b = gb.tensor(GraphBuilder::sizes({1, 4}), int8(b_range.first, b_range.second),
                                  b_constant ? std::optional(std::vector<double>{b_range.first, 0, 0, b_range.second})
                                             : std::nullopt);
  // The placeholder range (0, 1) differs from the group types the tests expect, so a result left
  // untouched would be noticed.
  const TensorIndex ra = gb.tensor(GraphBuilder::sizes({1, 4}), int8(0, 1));
  const TensorIndex rb = gb.tensor(GraphBuilder::sizes({1, 4}), int8(0, 1));
  const TensorIndex out = gb.tensor(GraphBuilder::sizes({2, 4}), int8(0, 1));
  gb.inputs = {a};
  // A constant b already has its data and must not be listed as a graph input too.
  if (!b_constant) gb.inputs.push_back(b);
  gb.outputs = {out};
  Graph g = gb.build();
  g.insert_operator(Operator("ra", op::Requantize{a, ra, {-kInf, kInf}}));
  g.insert_operator(Operator("rb", op::Requantize{b, rb, {-kInf, kInf}}));
  // Joining two [1, 4] tensors along axis 0 gives the [2, 4] output.
  g.insert_operator(Operator("cat", op::Concatenation{{ra, rb}, out, npu_ir_common::AxisIndex(0)}));
  return {std::move(g), a, b, out};
}

TEST(AdjustQuantParam, ConcatenationSharesOneRange) {
  // Both modes must give the output the same type. They differ in where the change is made: on the
  // sources themselves or on the tensors between them and the concatenation.
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow);
    ConcatGraph c = concat_graph({0.5, 2}, {1, 3});
    // Copied before the pass runs, as the pass may change this tensor's type in place.
    const ElementType a_before = c.g.tensor(c.a).element_type();
    adjust_quant_param(AdjustQuantParamOptions{true, allow}, c.g);
    EXPECT_NO_THROW(c.g.verify());
    // The ranges [0.5, 2] and [1, 3] together span [0.5, 3]. The expected type starts at 0 instead
    // of 0.5, so the shared range is widened to take in zero.
    const ElementType want = int8(0, 3);
    EXPECT_EQ(c.g.tensor(c.out).element_type(), want);
    const Operator& cat = *operators_of(c.g, OperatorKind::Concatenation)[0];
    for (TensorIndex in : cat.option.inputs()) {
      const auto producer = c.g.producer_of(in);
      // Checked before the dereference below: each input of the concatenation must still be
      // written by an operator, in both modes.
      ASSERT_TRUE(producer);
      // One step upstream of the concatenation input, past whichever operator writes it.
      const TensorIndex source = c.g.operator_at(*producer).option.first_input();
      if (allow) {
        EXPECT_EQ(c.g.tensor(source).element_type(), want);  // the sources themselves retyped
      } else {
        EXPECT_EQ(c.g.tensor(in).element_type(), want);  // copies of the sources feed the concatenation
      }
    }
    if (!allow) {
      // Without the permission to lose precision, the graph input a must keep the type it came
      // with.
      EXPECT_EQ(c.g.tensor(c.a).element_type(), a_before);
    }
  }
}

// p = Softmax(x) and b, each requantized, concatenated: with allow_precision_error a Softmax output
// takes the group's type where a Softmax may write it (lowest code 0, scale at most 1/255), and
// keeps its own otherwise, bridged by its Requantize.
TEST(AdjustQuantParam, ASoftmaxOutputTakesTheGroupTypeWhereItMayWriteIt) {
  struct Row {
    std::pair<double, double> b;
    // `group` is the type expected on b and on the output, and `p` the one expected on the Softmax
    // output. They agree only in the row where the Softmax can write the group's type.
    ElementType group, p;
  };
  // Joining p's (0, 0.25) with b's range gives the group. With 255 steps, (0, 0.5) has a scale of
  // 0.5/255, below the limit, while (0, 2) has 2/255, which is above it. The range (-1, 1) fails
  // on the other condition, as its lowest code stands for -1 and not for 0.
  const Row rows[] = {
      {{0, 0.5}, int8(0, 0.5), int8(0, 0.5)},
      {{-1, 1}, int8(-1, 1), int8(0, 0.25)},  // its zero point would not be -128
      {{0, 2}, int8(0, 2), int8(0, 0.25)},    // its scale would be above 1/255
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.group.fmt_debug());
    GraphBuilder gb;
    const TensorIndex x = gb.tensor(GraphBuilder::sizes({1, 4}), int8(-5, 5));
    const TensorIndex p = gb.tensor(GraphBuilder::sizes({1, 4}), int8(0, 0.25));
    const TensorIndex b = gb.tensor(GraphBuilder::sizes({1, 4}), int8(row.b.first, row.b.second));
    const TensorIndex rp = gb.tensor(GraphBuilder::sizes({1, 4}), int8(0, 1));
    const TensorIndex rb = gb.tensor(GraphBuilder::sizes({1, 4}), int8(0, 1));
    // This starting range equals none of the expected groups, so the output type has to come from
    // the pass.
    const TensorIndex out = gb.tensor(GraphBuilder::sizes({2, 4}), int8(0, 0.1));
    gb.inputs = {x, b};
    gb.outputs = {out};
    Graph g = gb.build();
    g.insert_operator(Operator("p", op::Softmax{x, p, 1.0f, 1}));
    g.insert_operator(Operator("rp", op::Requantize{p, rp, {-kInf, kInf}}));
    g.insert_operator(Operator("rb", op::Requantize{b, rb, {-kInf, kInf}}));
    g.insert_operator(Operator("cat", op::Concatenation{{rp, rb}, out, npu_ir_common::AxisIndex(0)}));
    adjust_quant_param(AdjustQuantParamOptions{true, true}, g);
    EXPECT_NO_THROW(g.verify());
    EXPECT_EQ(g.tensor(p).element_type(), row.p);
    // b is not written by a Softmax, so it takes the group's type in each row, including those
    // where p keeps its own.
    EXPECT_EQ(g.tensor(b).element_type(), row.group);
    EXPECT_EQ(g.tensor(out).element_type(), row.group);
  }
}

TEST(AdjustQuantParam, RetypedConstantKeepsItsValues) {
  ConcatGraph c = concat_graph({-1, 1}, {-2, 4}, true);
  adjust_quant_param(AdjustQuantParamOptions{true, true}, c.g);
  const std::vector<double> v = values_of(c.g, c.b);
  // The joined range [-2, 4] is 6 wide and has 255 steps, so the tolerance is one quantization
  // step, about 0.024.
  EXPECT_NEAR(v[0], -2, 6.0 / 255);
  EXPECT_NEAR(v[3], 4, 6.0 / 255);
}

TEST(AdjustQuantParam, FloatConcatenationIsNotTouched) {
  GraphBuilder gb;
  const TensorIndex a = gb.tensor(GraphBuilder::sizes({1, 4}), int8(0, 1));
  const TensorIndex ra = gb.tensor(GraphBuilder::sizes({1, 4}), int8(0, 1));
  // No element type is given, so the output is float while its input is Int8.
  const TensorIndex out = gb.tensor(GraphBuilder::sizes({1, 4}));
  gb.inputs = {a};
  gb.outputs = {out};
  Graph g = gb.build();
  g.insert_operator(Operator("ra", op::Requantize{a, ra, {-kInf, kInf}}));
  g.insert_operator(Operator("cat", op::Concatenation{{ra}, out, npu_ir_common::AxisIndex(0)}));
  // Index 1 is the concatenation, the second operator inserted.
  EXPECT_FALSE(is_adjustable_concatenation(g, npu_ir::OperatorIndex(1)));
  adjust_quant_param(AdjustQuantParamOptions{true, false}, g);
  // Still just the Requantize and the concatenation: no copy was added between them.
  EXPECT_EQ(g.operators().size(), 2u);
}

// ---- Lp normalization fusion

// x -> ReduceL2/L1(axis 1) -> Requantize(lo, hi) -> Broadcast -> Div(x, .) -> y over [1, 4, 2, 2].
Graph lp_norm(bool l1, double lo, double hi, ElementType x_type, ElementType y_type) {
  GraphBuilder gb;
  const TensorIndex x = gb.tensor(GraphBuilder::dims({1, 4, 2, 2}), x_type);
  // The norm keeps axis 1 with size 1, which lets the Broadcast below stretch it back to four
  // channels.
  const TensorIndex n = gb.tensor(GraphBuilder::dims({1, 1, 2, 2}), x_type);
  const TensorIndex r = gb.tensor(GraphBuilder::dims({1, 1, 2, 2}), x_type);
  const TensorIndex bc = gb.tensor(GraphBuilder::dims({1, 4, 2, 2}), x_type);
  const TensorIndex y = gb.tensor(GraphBuilder::dims({1, 4, 2, 2}), y_type);
  gb.inputs = {x};
  gb.outputs = {y};
  Graph g = gb.build();
  const std::vector<npu_ir_common::AxisIndex> axes{npu_ir_common::AxisIndex(1)};
  if (l1) {
    g.insert_operator(Operator("norm", op::ReduceL1{x, n, axes}));
  } else {
    g.insert_operator(Operator("norm", op::ReduceL2{x, n, axes}));
  }
  // The Requantize serves as the clip on the norm. Its lower bound keeps the divisor away from
  // zero, the part that an epsilon plays in a normalization operator.
  g.insert_operator(Operator("rq", op::Requantize{n, r, {lo, hi}}));
  g.insert_operator(Operator("bc", op::Broadcast{r, bc}));
  // x is read twice, by the norm and as the dividend. The pattern is a normalization only because
  // both are the same tensor.
  g.insert_operator(Operator("div", op::Div{x, bc, y}));
  return g;
}

TEST(FuseLpNormalization, DivisionByBoundedNormFuses) {
  struct Row {
    const char* name;
    Graph graph;
    // Empty when the division must stay. A finite upper bound of 100 would change large norms, so
    // it blocks the fusion. So does a lower bound of 1.0 on float, while 1e-12 is accepted. In the
    // Int8 row the bound 1e-3 lies below one step of the (-1, 1) input, about 2/255 or 0.0078.
    std::optional<OperatorKind> fused;
    // Read only for fused rows. The Int8 row starts with the output range (-5, 5) and must end
    // with zero point 0 and scale 1/128, so codes -128 to 127 cover -1 to 127/128, which suits
    // normalized values.
    ElementType y_type;
  } rows[] = {
      {"L2 float", lp_norm(false, 1e-12, kInf, {}, {}), OperatorKind::L2Normalization, ElementType::float32()},
      {"L1 float", lp_norm(true, 1e-12, kInf, {}, {}), OperatorKind::L1Normalization, ElementType::float32()},
      {"int8 output", lp_norm(false, 1e-3, kInf, int8(-1, 1), int8(-5, 5)), OperatorKind::L2Normalization,
       ElementType::new_int8(0, 1.0 / 128)},
      {"upper clip", lp_norm(false, 1e-12, 100, {}, {}), std::nullopt, {}},
      {"lower bound at the scale", lp_norm(false, 1.0, kInf, {}, {}), std::nullopt, {}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    Graph& g = row.graph;
    fuse_lp_normalization(PassSettings{true}, g);
    EXPECT_NO_THROW(g.verify());
    if (!row.fused) {
      EXPECT_EQ(operators_of(g, OperatorKind::Div).size(), 1u);
      continue;
    }
    // Norm, Requantize, Broadcast and Div must all be gone, replaced by one operator.
    ASSERT_EQ(g.operators().size(), 1u);
    const Operator& n = g.operators()[0];
    EXPECT_TRUE(n.option.is(*row.fused));
    EXPECT_EQ(g.tensor(n.option.first_output()).element_type(), row.y_type);
  }
}

// ---- Input permutation

// A refusal's layers on one line: the pass's own text outermost, then the input and the setting.
std::string refusal_of(const std::function<void()>& f) {
  // Only ErrorReport is turned into text. Another kind of exception passes through and fails the
  // test by itself.
  try {
    f();
  } catch (const npu_utils::ErrorReport& e) {
    return e.chain_text();
  }
  // Reached when nothing was thrown. Returning a marker lets the caller's comparison fail with a
  // readable difference.
  return npu_utils::testing::kNoError;
}

TEST(PermuteInput, RefusalsNameTheInputAndTheSetting) {
  const std::string configured = "the compiler configuration's permute_input (NPU_COMPILER_CONFIG_PATH=/c.yaml)";
  struct Row {
    ElementType type;
    // Holds the permutations, a flag and the text that names the setting. The first row leaves
    // that text at its default, and its expected message then says plain permute_input.
    compile::DfgCompileOptions options;
    std::string chain;
  };
  const Row rows[] = {
      {int8(-1, 1), {{{0, 2, 3, 1}, {0, 2, 3, 1}}},
       "The number of arguments of permute_input, 2, does not match that of inputs of the model, 1.: permute_input "
       "gives 2 permutations for the model's 1 input (input 'x'): give one per input, in the model's input order"},
      {ElementType::int32_unit_scale(), {{{0, 2, 3, 1}}, false, configured},
       "PermuteInput on i32 input is not implemented: " + configured +
           " permutes input 'x' by [0, 2, 3, 1]: only float, u8 and i8 inputs can be permuted, so quantize this model "
           "without permute_input"},
      {int8(-1, 1), {{{0, 2, 1}}, false, configured},
       "[1x2x3x4] NxCxHxW cannot be permuted with permutaion [0, 2, 1]: " + configured +
           " permutes input 'x' by [0, 2, 1]: give a permutation of its 4 axes"},
  };
  for (const Row& row : rows) {
    GraphBuilder gb;
    const TensorIndex x = gb.tensor(GraphBuilder::dims({1, 2, 3, 4}), row.type, {}, "x");
    const TensorIndex y = gb.tensor(GraphBuilder::dims({1, 2, 3, 4}), row.type);
    // The first row's two permutations match the length of this list but not the number of
    // distinct inputs. The expected refusal speaks of 1 input, so the count must ignore the
    // repetition.
    gb.inputs = {x, x};  // one input, listed twice
    gb.outputs = {y};
    Graph g = gb.build();
    g.insert_operator(Operator("sig", op::Sigmoid{x, y}));
    // The full chain is compared, so a change in the wording or the order of its layers fails
    // here.
    EXPECT_EQ(refusal_of([&] { permute_input(row.options, g); }), row.chain);
  }
}

TEST(PermuteInput, QuantizedInputsReadThroughAnInversePermute) {
  // Entry i names the old axis that becomes new axis i, so [1, 2, 3, 4] turns into [1, 3, 4, 2].
  const std::vector<uint64_t> p{0, 2, 3, 1};  // NCHW -> NHWC
  // Float32 input quantized to Int8.
  {
    GraphBuilder gb;
    const TensorIndex x = gb.tensor(GraphBuilder::dims({1, 2, 3, 4}));
    const TensorIndex q = gb.tensor(GraphBuilder::dims({1, 2, 3, 4}), int8(-1, 1));
    const TensorIndex y = gb.tensor(GraphBuilder::dims({1, 2, 3, 4}), int8(0, 1));
    gb.inputs = {x};
    gb.outputs = {y};
    Graph g = gb.build();
    g.insert_operator(Operator("q", op::Quantize{x, q}));
    g.insert_operator(Operator("sig", op::Sigmoid{q, y}));
    // Empty until a permutation is applied, which makes the later check on the same call
    // meaningful.
    EXPECT_TRUE(g.input_permutation(0).empty());
    permute_input(compile::DfgCompileOptions{{p}}, g);
    EXPECT_NO_THROW(g.verify());
    EXPECT_EQ(g.tensor(x).shape().sizes(), (std::vector<uint64_t>{1, 3, 4, 2}));
    // Recorded for what feeds the graph samples in the model's order, and kept by a copy.
    EXPECT_EQ(Graph(g).input_permutation(0), p);
    const auto permutes = operators_of(g, OperatorKind::Permute);
    ASSERT_EQ(permutes.size(), 1u);
    EXPECT_EQ(permutes[0]->name, "q");
    // The inverse of {0, 2, 3, 1}: taking axes 0, 3, 1, 2 of [1, 3, 4, 2] gives back [1, 2, 3, 4].
    EXPECT_EQ(permutes[0]->option.get_if<op::Permute>()->perm, (std::vector<uint64_t>{0, 3, 1, 2}));
    // The Permute takes over writing q, so the Sigmoid and any other reader of q need no rewiring.
    EXPECT_EQ(permutes[0]->option.first_output(), q);
    // Quantization now comes first and reads the permuted x, with the Permute working on Int8 data
    // after it.
    EXPECT_EQ(operators_of(g, OperatorKind::Quantize)[0]->option.first_input(), x);
  }
  // Int8 input that is also a graph output, once or at two places: every place gives it unpermuted.
  for (const std::vector<int>& places : {std::vector<int>{1}, std::vector<int>{0, 2}}) {
    SCOPED_TRACE(places.size());
    GraphBuilder gb;
    const TensorIndex x = gb.tensor(GraphBuilder::dims({1, 2, 3, 4}), int8(-1, 1));
    const TensorIndex y = gb.tensor(GraphBuilder::dims({1, 2, 3, 4}), int8(0, 1));
    gb.inputs = {x};
    // The lists match `places`: {y, x} has x at place 1, and {x, y, x} has it at places 0 and 2.
    gb.outputs = places.size() == 1 ? std::vector<TensorIndex>{y, x} : std::vector<TensorIndex>{x, y, x};
    Graph g = gb.build();
    g.insert_operator(Operator("sig", op::Sigmoid{x, y}));
    permute_input(compile::DfgCompileOptions{{p}}, g);
    EXPECT_NO_THROW(g.verify());
    const auto permutes = operators_of(g, OperatorKind::Permute);
    // One Permute must serve the Sigmoid and each output place, with none added per use.
    ASSERT_EQ(permutes.size(), 1u);
    const TensorIndex t = permutes[0]->option.first_output();
    for (int place : places) EXPECT_EQ(g.outputs()[place], t) << place;
    EXPECT_EQ(operators_of(g, OperatorKind::Sigmoid)[0]->option.first_input(), t);
    EXPECT_EQ(g.tensor(t).shape().sizes(), (std::vector<uint64_t>{1, 2, 3, 4}));
  }
}

// A float or u8 input the graph gives out itself, beside its quantization, would come out permuted.
TEST(PermuteInput, QuantizedInputTheGraphGivesOutItselfIsRefused) {
  // Covers both kinds of input that get quantized inside the graph: u8 codes go through a
  // Requantize and float values through a Quantize.
  for (const bool codes : {false, true}) {
    SCOPED_TRACE(codes);
    GraphBuilder gb;
    const TensorIndex x = codes ? gb.tensor(GraphBuilder::dims({1, 2, 3, 4}), uint8(-1, 1))
                                : gb.tensor(GraphBuilder::dims({1, 2, 3, 4}));
    const TensorIndex q = gb.tensor(GraphBuilder::dims({1, 2, 3, 4}), int8(-1, 1));
    const TensorIndex y = gb.tensor(GraphBuilder::dims({1, 2, 3, 4}), int8(0, 1));
    gb.inputs = {x};
    // x is also an output, and that use has no quantization behind which an inverse Permute could
    // be placed.
    gb.outputs = {y, x};
    Graph g = gb.build();
    if (codes) {
      g.insert_operator(Operator("q", op::Requantize{x, q, {-kInf, kInf}}));
    } else {
      g.insert_operator(Operator("q", op::Quantize{x, q}));
    }
    g.insert_operator(Operator("sig", op::Sigmoid{q, y}));
    EXPECT_EQ(error_of([&] { permute_input(compile::DfgCompileOptions{{{0, 2, 3, 1}}}, g); }),
              std::string("graph input 0 (") + (codes ? "u8" : "f32") +
                  ") is also an output of the graph, which would give it permuted: permute_input can permute only an "
                  "input that its quantization alone reads: give it out by its dequantized codes, or quantize without "
                  "permute_input");
    // The shape check shows that the refusal comes before the input is changed, so a caller that
    // catches the error still has its original layout.
    EXPECT_EQ(g.tensor(x).shape().sizes(), (std::vector<uint64_t>{1, 2, 3, 4}));  // untouched
  }
}

TEST(PermuteInput, FloatInputReadWithoutQuantizingIsRefused) {
  GraphBuilder gb;
  const TensorIndex x = gb.tensor(GraphBuilder::dims({1, 2, 3, 4}));
  const TensorIndex q = gb.tensor(GraphBuilder::dims({1, 2, 3, 4}), int8(-1, 1));
  const TensorIndex s = gb.tensor(GraphBuilder::dims({1, 2, 3, 4}));
  gb.inputs = {x};
  gb.outputs = {q, s};
  Graph g = gb.build();
  g.insert_operator(Operator("q", op::Quantize{x, q}));
  // A second reader that takes x as float. It would see the new axis order, because the inverse
  // Permute comes only after the Quantize.
  g.insert_operator(Operator("sig", op::Sigmoid{x, s}));
  // The message must give the offending reader's kind and name, so that it can be found in the
  // model.
  EXPECT_EQ(error_of([&] { permute_input(compile::DfgCompileOptions{{{0, 2, 3, 1}}}, g); }),
            "graph input 0 is also read by Sigmoid 'sig', which would see it permuted: permute_input can permute "
            "only an input that its quantization alone reads: keep none of its readers float, or quantize without "
            "permute_input");
  EXPECT_EQ(g.tensor(x).shape().sizes(), (std::vector<uint64_t>{1, 2, 3, 4}));  // untouched
}

}  // namespace
}  // namespace npu_compiler::dfg::reifier::optimizer
