// Gemm, MatMul, Einsum, MaxPool, GlobalAveragePool, reduction and Resize converters.
#include <gtest/gtest.h>

#include "convert_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;

// Some refusal texts name the configured architecture, so the expected strings are built from the
// running configuration instead of spelling one generation out.
std::string kind_name() { return std::string(npu_config::debug_text(npu_config::global_config().architecture_kind())); }

TEST(ConvertGemm, AttributesAndZeroBias) {
  // The length of `in` decides how many operands the model declares: with {"A", "B"} the resize
  // drops C, which gives a Gemm without a bias. A is 4x8 and B transposed is 8x16, so Y is 4x16;
  // its first size is left symbolic.
  auto gemm = [](std::vector<std::string> in, std::vector<AttributeProto> attrs) {
    std::vector<ValueInfoProto> infos = {vi("A", kFloat, {4, 8}), vi("B", kFloat, {16, 8}), vi("C", kFloat, {16})};
    infos.resize(in.size());
    return one_node(node("Gemm", in, {"Y"}, std::move(attrs)), infos, {vi("Y", kFloat, {std::string("m"), 16})});
  };
  Converted r = convert_last(gemm({"A", "B", "C"}, {attr_f("alpha", 0.5f), attr_i("transB", 1)}));
  const auto* g = r.ops.at(0).option.get_if<op::Gemm>();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->alpha, 0.5f);
  EXPECT_EQ(g->beta, 1.0f);
  EXPECT_FALSE(g->trans_a);
  EXPECT_TRUE(g->trans_b);
  // With C present the converter has no bias to make up, so the tensor list keeps its length.
  EXPECT_EQ(r.tensors.size(), r.described);

  // Any nonzero transB counts as true, here 2. Without C the converter appends a one-element zero
  // tensor, and the operator's bias must point at it: the first position after the described
  // tensors, which is index `described`.
  Converted z = convert_last(gemm({"A", "B"}, {attr_i("transB", 2)}));
  EXPECT_TRUE(z.ops[0].option.get_if<op::Gemm>()->trans_b);
  ASSERT_EQ(z.tensors.size(), z.described + 1);
  EXPECT_EQ(z.ops[0].option.get_if<op::Gemm>()->bias.index(), z.described);
  EXPECT_EQ(z.tensors.back().shape().sizes(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(z.tensors.back().view<float>().to_vec(), (std::vector<float>{0.0f}));
  EXPECT_EQ(z.tensors.back().source(), npu_ir_common::TensorSource::none());
  // Gemm reports an attribute it does not know under the "error: " prefix, while the pooling,
  // reduction and Resize converters below report theirs as "format: ".
  EXPECT_EQ(outcome(gemm({"A", "B", "C"}, {attr_i("transB", 1), attr_i("broadcast", 1)})), "error: Gemm.broadcast");
}

// Builds L times R, with R either an initializer filled with ones or a second graph input, which
// makes it an activation. The sizes of R must be numbers, as std::get throws on a symbolic one;
// {64, 32} gives n = 2048 values.
ModelProto matmul(std::vector<Dim> l, std::vector<Dim> r, std::vector<Dim> y, bool constant_rhs) {
  std::int64_t n = 1;
  for (auto& d : r) n *= std::get<std::int64_t>(d);
  std::vector<std::int64_t> dims;
  for (auto& d : r) dims.push_back(std::get<std::int64_t>(d));
  std::vector<ValueInfoProto> inputs = {vi("L", kFloat, l)};
  std::vector<TensorProto> inits;
  if (constant_rhs) inits.push_back(init_f("R", dims, std::vector<float>(n, 1.0f)));
  else inputs.push_back(vi("R", kFloat, r));
  return one_node(node("MatMul", {"L", "R"}, {"Y"}), inputs, {vi("Y", kFloat, y)}, inits);
}

// The second generation takes a product of two activations too, but any product that is no 2-D
// convolution stays on ONNX Runtime there as well: the host computes it only in float.
TEST(ConvertMatMul, FirstGenerationNeedsAConvolutionForm) {
  struct Case {
    ModelProto m;
    // A flag is enough for the first generation, because it gives one fixed refusal text whatever
    // is wrong with the product. The second generation's text quotes both shapes.
    bool ostrel_ok;
    std::string vantorin;  // the refusal's sizes there, empty when converted
  };
  // The rows vary the accepted 8x64 by 64x32 product. A leading size of 6 is no power of two;
  // batch axes of 1 pass where a batch of 2 does not; an R that is no constant is refused by the
  // first generation only; five axes are one too many.
  std::vector<Case> cases = {
      {matmul({8, 64}, {64, 32}, {8, 32}, true), true, ""},
      {matmul({6, 64}, {64, 32}, {6, 32}, true), false, "[6, 64] by a [64, 32]"},
      {matmul({8, 64}, {1, 1, 64, 32}, {1, 1, 8, 32}, true), true, ""},
      {matmul({8, 64}, {2, 64, 32}, {2, 8, 32}, true), false, "[8, 64] by a [2, 64, 32]"},
      {matmul({8, 64}, {64, 32}, {8, 32}, false), false, ""},
      {matmul({2, 1, 1, 8, 64}, {64, 32}, {2, 1, 1, 8, 32}, true), false, "[2, 1, 1, 8, 64] by a [64, 32]"},
      // ONNX's products of a vector, by a matrix and by one: the verification refused them ("Rank of tensors should
      // be >= 2"), ending the quantization of a valid model.
      {matmul({8}, {8, 32}, {32}, true), false, "[8] by a [8, 32]"},
      {matmul({8, 64}, {64}, {8}, true), false, "[8, 64] by a [64]"},
  };
  for (const Case& c : cases) {
    if (!on_vantorin()) {
      EXPECT_EQ(outcome(c.m), c.ostrel_ok ? "ok" : "refused: This MatMul cannot be converted to Conv2d");
      continue;
    }
    EXPECT_EQ(outcome(c.m), c.vantorin.empty() ? "ok"
                                               : "refused: 'MatMul' of a " + c.vantorin +
                                                     " tensor cannot be accelerated yet: only with two to four axes "
                                                     "each, a first operand whose leading size is a power of two and a "
                                                     "second whose batch axes are 1");
  }
}

// In both models the weight is quantized, and the converted MatMul must refer to the stored
// integer tensor. In the first one MatMul has to stay the last node, because convert_last converts
// that one and the DequantizeLinear before it is only looked through.
TEST(ConvertMatMul, WeightBehindDequantizeLinearAndQLinearMatMul) {
  ModelProto m = model({.nodes = {node("DequantizeLinear", {"wq", "ws", "wz"}, {"W"}), node("MatMul", {"X", "W"}, {"Y"})},
                        .inputs = {vi("X", kFloat, {4, 8})},
                        .outputs = {vi("Y", kFloat, {4, 2})},
                        .initializers = {init_i("wq", kInt8, {8, 2}, std::vector<std::int32_t>(16, 1)),
                                         init_f("ws", {}, {0.5f}), init_i("wz", kInt8, {}, {0})}});
  Converted r = convert_last(m);
  // The right operand is the initializer "wq", not "W", the float tensor that the node itself
  // names.
  EXPECT_EQ(r.ops.at(0).option.get_if<op::MatMul>()->rhs, index_of(m, "wq"));

  ModelProto q = model({.nodes = {node("QLinearMatMul", {"a", "as", "az", "b", "bs", "bz", "ys", "yz"}, {"y"})},
                        .inputs = {vi("a", kInt8, {4, 8})},
                        .outputs = {vi("y", kInt8, {4, 2})},
                        .initializers = {init_f("as", {}, {0.5f}), init_i("az", kInt8, {}, {0}),
                                         init_i("b", kInt8, {8, 2}, std::vector<std::int32_t>(16, 1)),
                                         init_f("bs", {}, {0.5f}), init_i("bz", kInt8, {}, {0}),
                                         init_f("ys", {}, {0.5f}), init_i("yz", kInt8, {}, {0})}});
  Converted qr = convert_last(q);
  // QLinearMatMul becomes the same operator kind, with the weight taken from its fourth input,
  // behind the scale and zero point of "a".
  EXPECT_EQ(qr.ops.at(0).option.get_if<op::MatMul>()->rhs, index_of(q, "b"));
}

TEST(ConvertEinsum, EquationTermsAndRefusals) {
  // An empty equation leaves the attribute out altogether, which is how the test gets a node
  // without one. `inputs` cuts both the operand names and their descriptions, so the two lists
  // stay the same length.
  auto einsum = [](std::string eq, std::size_t inputs = 2) {
    std::vector<std::string> in = {"A", "B", "C"};
    in.resize(inputs);
    std::vector<ValueInfoProto> infos = {vi("A", kFloat, {2, 3}), vi("B", kFloat, {3, 4}), vi("C", kFloat, {4})};
    infos.resize(inputs);
    std::vector<AttributeProto> attrs;
    if (!eq.empty()) attrs.push_back(attr_s("equation", eq));
    return one_node(node("Einsum", in, {"Y"}, attrs), infos, {vi("Y", kFloat, {2, 4})});
  };
  // Expected on both generations, so the missing attribute has to be noticed before the
  // architecture is judged.
  EXPECT_EQ(outcome(einsum("")), "import: failed to find the required 'equation' attribute of Einsum 'Y'");
  if (!on_vantorin()) {
    // This equation has no arrow either, yet the first generation answers with its general
    // refusal: it turns Einsum down before the implicit output matters.
    EXPECT_EQ(outcome(einsum("bij,bjk")), "refused: 'Einsum' cannot be accelerated by " + kind_name() + " yet");
    return;
  }
  // Spaces around the terms and the arrow are dropped, so the stored terms compare equal to the
  // plain letters.
  Converted two = convert_last(einsum(" ij , jk -> ik "));
  const auto* e = two.ops.at(0).option.get_if<op::Einsum>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->input_equations, (std::vector<std::string>{"ij", "jk"}));
  EXPECT_EQ(e->output_equation, "ik");
  // The terms are split at each comma and an empty one is kept, so three inputs still get three
  // terms: "i", "" and "j". Of the text after the first arrow just the part up to the next arrow
  // counts, which leaves "ij" as the output and drops "k".
  auto three = convert_last(einsum("i,,j->ij->k", 3));
  EXPECT_EQ(three.ops[0].option.get_if<op::Einsum>()->input_equations, (std::vector<std::string>{"i", "", "j"}));
  EXPECT_EQ(three.ops[0].option.get_if<op::Einsum>()->output_equation, "ij");
  // Without an arrow the output is implicit and the node is refused. The hint quotes the equation
  // after its spaces are removed.
  EXPECT_EQ(outcome(einsum("bij, bjk")), "refused: Einsum with implicit output: bij,bjk");
}

// Pools a 32x32 plane; `out` is the recorded height and width of each output. An output not named
// "Y" is declared int64, the type ONNX gives the indices of MaxPool.
ModelProto max_pool(std::vector<AttributeProto> attrs, std::int64_t out, std::vector<std::string> outputs = {"Y"}) {
  std::vector<ValueInfoProto> outs;
  for (const auto& o : outputs) outs.push_back(vi(o, o == "Y" ? kFloat : kInt64, {1, 3, out, out}));
  return one_node(node("MaxPool", {"X"}, outputs, std::move(attrs)), {vi("X", kFloat, {1, 3, 32, 32})}, outs);
}

TEST(ConvertMaxPool, PaddingMatchesTheRecordedOutput) {
  struct Case {
    std::vector<AttributeProto> attrs;
    std::int64_t out;
    Padding expected;
  };
  auto k3s2 = [](std::vector<AttributeProto> more) {
    more.push_back(attr_ints("kernel_shape", {3, 3}));
    more.push_back(attr_ints("strides", {2, 2}));
    return more;
  };
  // With input 32, kernel 3 and stride 2, (32 - 3) / 2 is 14.5. Rounding down gives 15 outputs
  // that span 31 cells, so nothing is padded. Rounding up gives 16 that span 15 * 2 + 3 = 33, one
  // more than the input has. That one cell goes to the end for ceil_mode and SAME_UPPER, and to
  // the start for SAME_LOWER.
  std::vector<Case> cases = {
      {k3s2({attr_i("ceil_mode", 1)}), 16, {0, 0, 1, 1}},
      {k3s2({}), 15, {0, 0, 0, 0}},
      {k3s2({attr_s("auto_pad", "SAME_UPPER")}), 16, {0, 0, 1, 1}},
      {k3s2({attr_s("auto_pad", "SAME_LOWER")}), 16, {1, 1, 0, 0}},
      {k3s2({attr_s("auto_pad", "VALID")}), 15, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Converted r = convert_last(max_pool(c.attrs, c.out));
    const auto* p = r.ops.at(0).option.get_if<op::MaxPool2d>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->padding, c.expected);
    // Padded cells hold the minimum, so they cannot win over a real value in the maximum.
    EXPECT_EQ(p->pad_value.value(), PadValue::Min);
    EXPECT_EQ(p->kernel, (HeightWidth{3, 3}));
  }
  // The override makes the output height 17 after preparation, which leaves the converter's own
  // check to find that 32 / 2 rounded up is 16. The width stays right, so the message is about the
  // height.
  EXPECT_EQ(outcome(max_pool(k3s2({attr_s("auto_pad", "SAME_LOWER")}), 16), {{"Y", {1, 3, 17, 16}}}),
            "format: MaxPool.output_height(17) should be equal to div_ceil(input_height(32), stride.height(2)) when "
            "'auto_pad' is SAME_UPPER/SAME_LOWER");
  // The remaining cases part the two kinds of failure: valid ONNX that the NPU path lacks is
  // "refused", as with a three-axis kernel, an indices output or column-major order, while an
  // unknown attribute or a missing kernel_shape is a "format" error.
  EXPECT_EQ(outcome(max_pool({attr_ints("kernel_shape", {3, 3, 3})}, 30)),
            "refused: Currently we support only 2-dimensional MaxPool");
  EXPECT_EQ(outcome(max_pool(k3s2({attr_i("foo", 1)}), 15)), "format: MaxPool.foo");
  EXPECT_EQ(outcome(max_pool({}, 15)), "format: MaxPool.kernel_shape: None");
  EXPECT_EQ(outcome(max_pool(k3s2({}), 15, {"Y", "I"})),
            "refused: Currently we do not support outputting indices tensors from max pooling");
  EXPECT_EQ(outcome(max_pool(k3s2({attr_i("storage_order", 1)}), 15)),
            "refused: Currently we support only row-major order but MaxPool.storage_order = 1");
}

// The NPU's pooling is sized by its undilated window: a dilation stays on the NPU only where that
// window gives the recorded output too.
TEST(ConvertMaxPool, DilationOnlyWhereTheUndilatedWindowGivesTheOutput) {
  const std::string refused =
      "refused: 'MaxPool' with the dilation (H: 2, W: 2) cannot be accelerated yet: the NPU sizes a pooling by its "
      "undilated window, which gives (H: 31, W: 31) here where the output is (H: 30, W: 30)";
  // On a 32-cell axis a kernel of 2 with dilation 2 covers 3 cells and gives 30 outputs, where the
  // undilated window gives 31, so it is refused. With stride 4 both come to 8, as 29 / 4 and 30 /
  // 4 round down to 7. A kernel of 1 covers one cell at any dilation, so 32 outputs stay right.
  struct Case {
    std::vector<AttributeProto> attrs;
    std::int64_t out;
    std::string expected;
  } cases[] = {
      {{attr_ints("kernel_shape", {2, 2}), attr_ints("dilations", {2, 2})}, 30, refused},
      {{attr_ints("kernel_shape", {2, 2}), attr_ints("dilations", {2, 2}), attr_s("auto_pad", "VALID")}, 30, refused},
      {{attr_ints("kernel_shape", {2, 2}), attr_ints("dilations", {2, 2}), attr_ints("strides", {4, 4})}, 8, "ok"},
      {{attr_ints("kernel_shape", {1, 1}), attr_ints("dilations", {3, 3})}, 32, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(outcome(max_pool(c.attrs, c.out)), c.expected);
  }
  // Being accepted does not erase the dilation: the operator still carries it. The index must keep
  // naming the stride 4 row if rows are added or moved.
  const Converted r = convert_last(max_pool(cases[2].attrs, 8));
  EXPECT_EQ(r.ops.at(0).option.get_if<op::MaxPool2d>()->dilation, (HeightWidth{2, 2}));
}

// Both windowed poolings read their attributes alike: a zero kernel or dilation is a malformed
// model, also where auto_pad VALID skips every size check. (Shape inference already refuses a zero
// stride, so no such model reaches the converters through preparation.)
TEST(ConvertPool, ZeroWindowIsMalformed) {
  const std::string avg = "format: AveragePool: kernel_shape and strides must be positive";
  const std::string max = "format: MaxPool: kernel_shape, strides and dilations must be positive";
  struct Case {
    const char* op;
    std::vector<AttributeProto> attrs;
    // A zero kernel on an axis of 8 yields 8 - 0 + 1 = 9 outputs and a kernel of 3 yields 6, hence
    // the 9 and 6 in the rows. With a kernel of 1 the dilation has no effect on the size, which
    // stays 8.
    std::vector<Dim> y;  // the output shape inference records
    // A reference to one of the two strings above, so they must be declared before the table and
    // outlive it.
    const std::string& expected;
  } cases[] = {
      {"AveragePool", {attr_ints("kernel_shape", {0, 3})}, {1, 3, 9, 6}, avg},
      {"AveragePool", {attr_ints("kernel_shape", {3, 0}), attr_s("auto_pad", "VALID")}, {1, 3, 6, 9}, avg},
      {"MaxPool", {attr_ints("kernel_shape", {0, 3})}, {1, 3, 9, 6}, max},
      {"MaxPool", {attr_ints("kernel_shape", {3, 0}), attr_s("auto_pad", "VALID")}, {1, 3, 6, 9}, max},
      {"MaxPool", {attr_ints("kernel_shape", {1, 1}), attr_ints("dilations", {1, 0})}, {1, 3, 8, 8}, max},
  };
  for (const Case& c : cases) {
    // Names the operator and its last attribute, which tells apart a failing row with auto_pad or
    // dilations from one with the kernel alone.
    SCOPED_TRACE(std::string(c.op) + " " + c.attrs.back().name);
    EXPECT_EQ(outcome(one_node(node(c.op, {"X"}, {"Y"}, c.attrs), {vi("X", kFloat, {1, 3, 8, 8})},
                               {vi("Y", kFloat, c.y)})),
              c.expected);
  }
  // AveragePool reads no dilations; MaxPool no count_include_pad.
  auto pool = [](const char* op, AttributeProto own) {
    return one_node(node(op, {"X"}, {"Y"}, {attr_ints("kernel_shape", {1, 1}), std::move(own)}),
                    {vi("X", kFloat, {1, 3, 8, 8})}, {vi("Y", kFloat, {1, 3, 8, 8})});
  };
  EXPECT_EQ(outcome(pool("AveragePool", attr_ints("dilations", {1, 1}))), "format: AveragePool.dilations");
  EXPECT_EQ(outcome(pool("MaxPool", attr_i("count_include_pad", 1))), "format: MaxPool.count_include_pad");
}

// The global pooling becomes an ordinary average pooling whose window is the input plane, with
// stride 1 and no padding. The plane is 7 by 5, not square, so a swap of height and width would
// show.
TEST(ConvertGlobalAveragePool, WholePlaneWindow) {
  Converted r = convert_last(one_node(node("GlobalAveragePool", {"X"}, {"Y"}), {vi("X", kFloat, {1, 64, 7, 5})},
                                      {vi("Y", kFloat, {1, 64, 1, 1})}));
  const auto* p = r.ops.at(0).option.get_if<op::AveragePool2d>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kernel, (HeightWidth{7, 5}));
  EXPECT_EQ(p->stride, HeightWidth::ones());
  EXPECT_TRUE(p->padding.is_zero());
  // A three-axis input has no height and width pair to take the window from, and the node is
  // refused instead of converted.
  EXPECT_EQ(outcome(one_node(node("GlobalAveragePool", {"X"}, {"Y"}), {vi("X", kFloat, {1, 64, 7})},
                             {vi("Y", kFloat, {1, 64, 1})})),
            "refused: GlobalAveragePool with an input of rank != 4 is not accelerated");
}

TEST(ConvertReduce, AxesByOpsetAndOperator) {
  // `extra` names the operands after X. One with an initializer in `inits` is constant; without
  // any initializers the first becomes a graph input, which stands for axes that are unknown
  // before the model runs.
  auto reduce = [](std::string op, std::vector<AttributeProto> attrs, std::int64_t opset,
                   std::vector<TensorProto> inits = {}, std::vector<std::string> extra = {}) {
    std::vector<std::string> in = {"X"};
    in.insert(in.end(), extra.begin(), extra.end());
    std::vector<ValueInfoProto> inputs = {vi("X", kFloat, {2, 3, 4, 5})};
    if (!extra.empty() && inits.empty()) inputs.push_back(vi(extra[0], kInt64, {1}));
    std::vector<Dim> y(4, std::string("d"));
    // Drops the output to two axes for the case that removes two of four. The test looks at the
    // last attribute's name only, so keepdims has to come last in the list, and its value is not
    // read.
    if (!attrs.empty() && attrs.back().name == "keepdims") y.resize(2);
    return one_node(node(op, in, {"Y"}, std::move(attrs)), inputs, {vi("Y", kFloat, y)}, inits, opset);
  };
  auto axes = [](const Converted& c) {
    std::vector<std::uint64_t> out;
    // The kinds that carry axes; any other kind has none. (No visit: that needs every kind's record.)
    const auto& o = c.ops.at(0).option;
    // get_if yields null for the kinds the operator is not, so at most one of the four calls below
    // adds axes, and the list keeps the operator's own order.
    auto take = [&](const auto* k) {
      if (k == nullptr) return;
      for (AxisIndex a : k->axes) out.push_back(a.to_index());
    };
    take(o.get_if<op::Mean>());
    take(o.get_if<op::ReduceL1>());
    take(o.get_if<op::ReduceL2>());
    take(o.get_if<op::ReduceSum>());
    return out;
  };
  using V = std::vector<std::uint64_t>;
  // Negative axes count from the end of the four: -1 becomes 3 and -2 becomes 2. They stay in the
  // order the model gave them, unsorted.
  Converted mean = convert_last(reduce("ReduceMean", {attr_ints("axes", {-1, -2}), attr_i("keepdims", 0)}, 13));
  EXPECT_EQ(axes(mean), (V{3, 2}));
  EXPECT_TRUE(mean.ops[0].option.get_if<op::Mean>()->clipping.is_unbounded());
  // Without an axes attribute the reduction covers every axis of the input.
  EXPECT_EQ(axes(convert_last(reduce("ReduceL2", {}, 13))), (V{0, 1, 2, 3}));
  EXPECT_NE(convert_last(reduce("ReduceL1", {}, 13)).ops[0].option.get_if<op::ReduceL1>(), nullptr);
  EXPECT_EQ(axes(convert_last(reduce("ReduceSum", {}, 13, {init_i64("ax", {1}, {1})}, {"ax"}))), (V{1}));
  // An empty axes initializer: every axis (ONNX's meaning), or none with noop_with_empty_axes.
  EXPECT_EQ(axes(convert_last(reduce("ReduceSum", {}, 13, {init_i64("ax", {0}, {})}, {"ax"}))), (V{0, 1, 2, 3}));
  EXPECT_EQ(axes(convert_last(reduce("ReduceSum", {attr_i("noop_with_empty_axes", 1)}, 13, {init_i64("ax", {0}, {})},
                                     {"ax"}))),
            (V{}));
  // With no axes operand at all, the flag turns the node into a Noop. The next case differs only
  // by the missing flag and reduces over every axis.
  EXPECT_NE(convert_last(reduce("ReduceSum", {attr_i("noop_with_empty_axes", 1)}, 13)).ops[0].option.get_if<op::Noop>(), nullptr);
  EXPECT_EQ(axes(convert_last(reduce("ReduceSum", {}, 13))), (V{0, 1, 2, 3}));
  // ReduceSum takes its axes as an attribute at opset 11 but as an input at 13, so the same
  // attribute is a format error two lines below. ReduceMean and ReduceL2 still read the attribute
  // at 13.
  EXPECT_EQ(axes(convert_last(reduce("ReduceSum", {attr_ints("axes", {0})}, 11))), (V{0}));
  EXPECT_EQ(outcome(reduce("ReduceSum", {}, 13, {}, {"ax"})), "refused: Currently we support only constant axes");
  EXPECT_EQ(outcome(reduce("ReduceSum", {attr_ints("axes", {0})}, 13)), "format: ReduceSum.axes");
  // The flag belongs to ReduceSum here; on ReduceL2 it is rejected even with the value 0, its
  // default.
  EXPECT_EQ(outcome(reduce("ReduceL2", {attr_i("noop_with_empty_axes", 0)}, 13)), "format: ReduceL2.noop_with_empty_axes");
  // For four axes -5 becomes -5 + 4 = -1, which no unsigned index can hold, so the conversion of
  // the number itself throws.
  EXPECT_EQ(outcome(reduce("ReduceMean", {attr_ints("axes", {-5})}, 13)),
            "error: out of range integral type conversion attempted");
}

// The scales operand is present in each model, with length zero when `scales` is empty; the empty
// name before it leaves roi out. `y` is used only along with sizes: otherwise the output is
// symbolic and its sizes have to come from the scales.
ModelProto resize(std::vector<float> scales, std::vector<AttributeProto> attrs, std::vector<std::int64_t> sizes = {},
                  std::vector<Dim> y = {1, 3, 64, 64}) {
  std::vector<TensorProto> inits = {init_f("scales", {static_cast<std::int64_t>(scales.size())}, scales)};
  std::vector<std::string> in = {"X", "", "scales"};
  if (!sizes.empty()) {
    in.push_back("sizes");
    inits.push_back(init_i64("sizes", {static_cast<std::int64_t>(sizes.size())}, sizes));
  }
  if (sizes.empty()) y = {std::string("n"), std::string("c"), std::string("h"), std::string("w")};
  return one_node(node("Resize", in, {"Y"}, std::move(attrs)), {vi("X", kFloat, {1, 3, 32, 32})}, {vi("Y", kFloat, y)},
                  inits);
}

TEST(ConvertResize, ScalesModesAndFirstGenerationForms) {
  auto modes = [](const char* mode, const char* ctm, const char* nearest) {
    return std::vector<AttributeProto>{attr_s("mode", mode), attr_s("coordinate_transformation_mode", ctm),
                                       attr_s("nearest_mode", nearest)};
  };
  struct Case {
    std::vector<float> scales;
    std::vector<AttributeProto> attrs;
    // The first generation has a single refusal text for these rows, so a flag will do; the second
    // says what is off, and its expected outcome is spelled out below.
    bool ostrel_ok;
    std::string vantorin = "ok";  // what the host executor can compute there
  };
  // Nearest with align_corners is refused by the first generation alone. A linear resize must
  // leave the first two axes at 1, so a scale of 2 on the first is too much. A scale of 1.5 makes
  // 48 of 32 but is not whole. The last row shows that an unknown nearest_mode is let through.
  std::vector<Case> cases = {
      {{1, 1, 2, 2}, modes("nearest", "asymmetric", "floor"), true},
      {{1, 1, 2, 2}, modes("nearest", "align_corners", "floor"), false},
      {{1, 1, 2, 2}, modes("linear", "half_pixel", "floor"), true},
      {{2, 1, 2, 2}, modes("linear", "half_pixel", "floor"), false,
       "refused: 'Resize' in linear mode by the scales [2, 1, 2, 2] cannot be accelerated yet: only of height and width "
       "(scales 1 for the first two axes)"},
      // The NPU's verification takes only whole scales of 1 or more.
      {{1, 1, 1.5f, 1.5f}, modes("nearest", "asymmetric", "floor"), false,
       "refused: 'Resize' of a [1, 3, 32, 32] tensor to [1, 3, 48, 48] cannot be accelerated yet: every scale([1.0, "
       "1.0, 1.5, 1.5]) should be integer greater than or equal to one"},
      {{1, 1, 2, 2}, modes("cubic", "half_pixel", "floor"), false,
       "refused: 'Resize' in cubic mode cannot be accelerated yet: only in nearest and linear modes"},
      {{1, 1, 2, 2}, modes("nearest", "half_pixel", "anything"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(resize(c.scales, c.attrs)),
              on_vantorin() ? c.vantorin
              : c.ostrel_ok ? "ok"
                            : "refused: Currently we support 'Resize' only for Nearest mode with special cases for " + kind_name());
  }
  // Scales follow from output size over input size: 1 / 1, 3 / 3, 64 / 32 and 64 / 32 give 1, 1,
  // 2, 2. The scales operand exists here but is empty, so it does not clash with the sizes; the
  // next case fills both and fails.
  Converted r = convert_last(resize({}, {}, {1, 3, 64, 64}));
  EXPECT_EQ(r.ops.at(0).option.get_if<op::Resize>()->scales, (std::vector<float>{1, 1, 2, 2}));
  EXPECT_EQ(outcome(resize({1, 1, 2, 2}, {}, {1, 3, 64, 64})), "format: Resize: Only one of scales and sizes should be specified.");
  // Valid ONNX of a coordinate mode the operator lacks: the node stays with ONNX Runtime, on every
  // generation; a later occurrence of the attribute overwrites it, and an unknown mode stays an error.
  const std::string tf_half_pixel_for_nn =
      "refused: 'Resize' with coordinate_transformation_mode 'tf_half_pixel_for_nn' cannot be accelerated yet: the "
      "NPU's Resize has no such coordinate mode";
  EXPECT_EQ(outcome(resize({1, 1, 2, 2}, {attr_s("coordinate_transformation_mode", "tf_half_pixel_for_nn")})),
            tf_half_pixel_for_nn);
  // The refusal does not depend on where the attribute stands in the list or on the others being
  // valid ones around it.
  EXPECT_EQ(outcome(resize({1, 1, 2, 2}, {attr_s("mode", "nearest"),
                                          attr_s("coordinate_transformation_mode", "tf_half_pixel_for_nn"),
                                          attr_s("nearest_mode", "ceil")})),
            tf_half_pixel_for_nn);
  EXPECT_EQ(outcome(resize({1, 1, 2, 2}, modes("nearest", "tf_half_pixel_for_nn", "floor"))), tf_half_pixel_for_nn);
  // Of two attributes with the same name the later counts, so the mode that would be refused is
  // gone by the time the node is judged.
  EXPECT_EQ(outcome(resize({1, 1, 2, 2}, {attr_s("coordinate_transformation_mode", "tf_half_pixel_for_nn"),
                                          attr_s("coordinate_transformation_mode", "asymmetric"),
                                          attr_s("nearest_mode", "floor")})),
            "ok");
  EXPECT_EQ(outcome(resize({1, 1, 2, 2}, {attr_s("coordinate_transformation_mode", "tf_half_pixel")})),
            "format: Resize.coordinate_transformation_mode: tf_half_pixel");
  // The unknown mode follows the unsupported coordinate mode and still decides the outcome, so the
  // refusal must wait until the attributes have been read. Refusing at once would pass a malformed
  // model off as a valid one.
  EXPECT_EQ(outcome(resize({1, 1, 2, 2}, {attr_s("coordinate_transformation_mode", "tf_half_pixel_for_nn"),
                                          attr_s("mode", "bilinear")})),
            "format: Resize.mode: bilinear");
  // The node leaves its roi operand empty, so there is no constant to crop by.
  EXPECT_EQ(outcome(resize({1, 1, 2, 2}, {attr_s("coordinate_transformation_mode", "tf_crop_and_resize")})),
            "refused: Currently we support 'tf_crop_and_resize' Resize only with a constant 'roi'");
}

// Scales or sizes that another node computes are valid ONNX but unknown before the model runs:
// the node is refused (it runs on the host) with a hint naming the operand.
// A rank or a count of scales the NPU's Resize lacks: each refusal says which of them is off (on
// the second generation; the first refuses every form but its own). (An
// output of another rank than the input's has its own text too; ONNX's shape inference refuses
// such a model before any converter.)
TEST(ConvertResize, RanksAndScaleCountsAreRefusedByWhatIsOff) {
  struct Case {
    std::vector<Dim> x, y;
    std::vector<float> scales;
    std::string refusal;
  };
  // The first row has three axes and three scales, which agree with each other, so the rank is
  // what is off. The second has the right rank but one scale too few.
  const Case cases[] = {
      {{1, 32, 32}, {1, 64, 64}, {1, 2, 2},
       "refused: 'Resize' of a 3-axis tensor cannot be accelerated yet: only of one with four axes"},
      {{1, 3, 32, 32}, {1, 3, 64, 64}, {1, 2, 2},
       "refused: 'Resize' of a 4-axis tensor by 3 scales cannot be accelerated yet: only by four, one per axis"},
  };
  for (const Case& c : cases) {
    // Built by hand because resize() fixes X at four axes.
    const ModelProto m =
        one_node(node("Resize", {"X", "", "scales"}, {"Y"},
                      {attr_s("mode", "nearest"), attr_s("coordinate_transformation_mode", "asymmetric"),
                       attr_s("nearest_mode", "floor")}),
                 {vi("X", kFloat, c.x)}, {vi("Y", kFloat, c.y)},
                 {init_f("scales", {static_cast<std::int64_t>(c.scales.size())}, c.scales)});
    // The first generation takes only its own forms, and says so first.
    EXPECT_EQ(outcome(m), on_vantorin() ? c.refusal
                                        : "refused: Currently we support 'Resize' only for Nearest mode with special "
                                          "cases for " + kind_name());
  }
}

TEST(ConvertResize, ComputedScalesOrSizesAreRefused) {
  const ValueInfoProto x = vi("X", kFloat, {1, 3, 32, 32});
  const ValueInfoProto y = vi("Y", kFloat, {1, 3, 64, 64});
  auto resize_node = [](std::vector<std::string> in) { return node("Resize", std::move(in), {"Y"}); };
  // A graph input has no constant value, so it stands in for an operand computed by another node.
  // The same holds for "z" below, where the two empty names leave out roi and scales and put it in
  // the sizes position.
  EXPECT_EQ(outcome(one_node(resize_node({"X", "", "s"}), {x, vi("s", kFloat, {4})}, {y})),
            "refused: Currently we support Resize only with constant 'scales', but 's' is computed by the model");
  EXPECT_EQ(outcome(one_node(resize_node({"X", "", "", "z"}), {x, vi("z", kInt64, {4})}, {y})),
            "refused: Currently we support Resize only with constant 'sizes', but 'z' is computed by the model");
  // An empty computed scales tensor leaves the sizes to the sizes input.
  EXPECT_EQ(outcome(one_node(resize_node({"X", "", "s", "z"}), {x, vi("s", kFloat, {0})}, {y},
                             {init_i64("z", {4}, {1, 3, 64, 64})})),
            "ok");
  // With neither operand there is nothing to size the output by, which makes the model malformed:
  // a format error and not a refusal.
  EXPECT_EQ(outcome(one_node(resize_node({"X", "", ""}), {x}, {y})),
            "format: Resize: Either scales or sizes MUST be specified.");
}

}  // namespace
}  // namespace npu_ir
