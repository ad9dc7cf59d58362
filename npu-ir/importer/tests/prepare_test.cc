// prepare_onnx_model: opset, graph, descriptions, indexes and quantization annotations.
#include <gtest/gtest.h>

#include "npu_ir/onnx_context.h"
#include "npu_utils/testing.h"
#include "onnx_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;

// Runs the import only for its failure: the returned context is dropped and the message of the
// thrown E comes back for an exact comparison. The model is taken by const reference, so a test
// may change it afterwards and call this again.
template <class E>
std::string failure_of(const ModelProto& m) {
  return npu_utils::testing::error_of<E>([&] { prepare_onnx_model(m); });
}

TEST(Prepare, OpsetAndGraphErrors) {
  // A graph without nodes, its tensor 'a' being both input and output, is enough to reach the
  // opset search. The single import belongs to another domain, so the search finds nothing and the
  // message lists what was there.
  ModelProto m = model({.inputs = {vi("a", kFloat, {1})}, .outputs = {vi("a", kFloat, {1})}});
  m.opset_import = {{"ai.onnx.ml", 3}};
  EXPECT_EQ(failure_of<npu::Error>(m),
            "could not find an ONNX OpSet version number in ModelProto.opset_import: "
            "[OperatorSetIdProto { domain: \"ai.onnx.ml\", version: 3 }]");
  // The first import of the default domain wins, not the highest: 'x' is passed over, then 11 is
  // taken and the later 13 is ignored.
  m.opset_import = {{"x", 1}, {"", 11}, {"", 13}};
  EXPECT_EQ(prepare_onnx_model(m).opset_version, 11);
  // The opset imports are still valid here, so the failure can only come from the absent graph.
  m.graph.reset();
  EXPECT_EQ(failure_of<npu::Error>(m), "the model does not contain a graph.");
}

// Opset imports of domains no node uses go (ONNX Runtime refuses some even then); a node of a
// nested graph counts, and the default domain's import stays.
TEST(Prepare, TheOpsetImportsOfDomainsNoNodeUsesGo) {
  // The branch has no inputs of its own: its Gelu reads 'a' from the enclosing graph. This Gelu is
  // the model's one use of com.microsoft, so that import stays only if the search for used domains
  // goes into graph attributes.
  GraphProto branch;
  branch.name = "then";
  branch.node = {node("Gelu", {"a"}, {"b"})};
  branch.node[0].domain = "com.microsoft";
  branch.output = {vi("b", kFloat, {1})};
  AttributeProto then_branch;
  then_branch.name = "then_branch";
  then_branch.type = AttributeType::Graph;
  then_branch.g = branch;
  // Both branches of the If hold the same graph, and only the attribute name differs, so
  // com.microsoft is used twice yet must be listed once.
  AttributeProto else_branch = then_branch;
  else_branch.name = "else_branch";
  ModelProto m = model({.nodes = {node("If", {"c"}, {"y"}, {then_branch, else_branch})},
                        .inputs = {vi("a", kFloat, {1}), vi("c", kBool, {})},
                        .outputs = {vi("y", kFloat, {1})}});
  // Five imports go in and two come out, in their original order: the default domain for the If
  // itself, and com.microsoft for the nested Gelu.
  m.opset_import = {{"ai.onnx.ml", 3}, {"", 15}, {"com.ms.internal.nhwc", 19}, {"com.microsoft", 1}, {"org.pytorch.aten", 1}};
  EXPECT_EQ(prepare_onnx_model(m).model.opset_import,
            (std::vector<npu_onnx::OperatorSetIdProto>{{"", 15}, {"com.microsoft", 1}}));
}

// Model-level failures name the node they stop: the opset search names the first node needing
// the default domain (or else the first node), shape inference the node its failure is about.
TEST(Prepare, ModelLevelFailuresNameTheirNode) {
  // Gives the full report with its suggestions, not just the message. A failure that carries no
  // node falls to the second handler, whose prefix makes the comparisons below fail visibly rather
  // than match by accident.
  auto report_of = [](const ModelProto& m) {
    try {
      prepare_onnx_model(m);
    } catch (const OnnxNodeFailure& e) {
      return e.report_text();
    } catch (const std::exception& e) {
      return std::string("other error: ") + e.what();
    }
    return std::string("no error");
  };
  // Only the last argument names the node 'step'. The Relu beside it gets no name here, and the
  // helper calls it after its output: 'c_node', as the expected text shows.
  NodeProto adagrad = node("Adagrad", {"r", "t", "x", "g", "h"}, {"b", "h2"}, {}, "step");
  adagrad.domain = "ai.onnx.preview.training";
  ModelProto training = model({.nodes = {adagrad, node("Relu", {"b"}, {"c"})},
                               .inputs = {vi("r", kFloat, {}), vi("t", kInt64, {}), vi("x", kFloat, {1}),
                                          vi("g", kFloat, {1}), vi("h", kFloat, {1})},
                               .outputs = {vi("c", kFloat, {1})}});
  training.opset_import = {{"ai.onnx.preview.training", 1}};
  // With a default-domain node the library stops first, naming that node in its own words.
  EXPECT_EQ(report_of(training),
            "[TypeInferenceError] Cannot infer type and shape for node name c_node. No opset import for domain "
            "optype Relu\n\nSuggestion: the failing node is 'c_node' (op type 'Relu')");
  // Without the Relu no node needs the default domain, so the opset search itself fails and names
  // the first node. The graph output has to move to 'b', since nothing writes 'c' any more.
  training.graph->node.pop_back();
  training.graph->output = {vi("b", kFloat, {1})};
  // The suggestions come in a fixed order: first the failing node, then the remedy for its domain.
  // The training domain has a remedy of its own, unlike the com.microsoft case at the end of this
  // test.
  EXPECT_EQ(report_of(training),
            "could not find an ONNX OpSet version number in ModelProto.opset_import: "
            "[OperatorSetIdProto { domain: \"ai.onnx.preview.training\", version: 1 }]"
            "\n\nSuggestion: the failing node is 'step' (op type 'Adagrad')"
            "\n\nSuggestion: the operators of ONNX's training domain (ai.onnx.preview.training) are not taken: "
            "export the model for inference, without its training steps");

  // The opset and the graph are in order here, so the failure arises in shape inference: a stride
  // of 0 cannot give an output size. The node's explicit name 'pool' must show up both in the
  // message and in the suggestion.
  ModelProto strided = model({.nodes = {node("MaxPool", {"a"}, {"b"},
                                             {attr_ints("kernel_shape", {2}), attr_ints("strides", {0})}, "pool")},
                              .inputs = {vi("a", kFloat, {1, 1, 4})},
                              .outputs = {vi("b", kFloat, {1, 1, 4})}});
  EXPECT_EQ(report_of(strided),
            "[ShapeInferenceError] (op_type:MaxPool, node name: pool): attribute 'strides' holds 0; every stride "
            "must be positive\n\nSuggestion: the failing node is 'pool' (op type 'MaxPool')");

  // An unnamed node goes by its op type, and its output where the node is at hand: each path named it
  // "'' (op type ..)", which named nothing.
  strided.graph->node[0].name.clear();
  // The message drops its 'node name' part as well, so the op type is all that is left to point at
  // the node.
  EXPECT_EQ(report_of(strided),
            "[ShapeInferenceError] (op_type:MaxPool): attribute 'strides' holds 0; every stride must be positive"
            "\n\nSuggestion: the failing node is a MaxPool without a name");
  ModelProto other = model({.nodes = {node("Relu", {"a"}, {"b"})}, .inputs = {vi("a", kFloat, {1})},
                            .outputs = {vi("b", kFloat, {1})}});
  // The helper had named this Relu after its output, so the name must be cleared by hand to get an
  // unnamed node.
  other.graph->node[0].name.clear();
  other.opset_import = {{"com.other", 1}};
  EXPECT_EQ(report_of(other),
            "[TypeInferenceError] Cannot infer type and shape for node name . No opset import for domain optype Relu"
            "\n\nSuggestion: the failing node is a Relu without a name");
  // This is the model already cut down to the Adagrad alone. The node writes 'b' and 'h2', and the
  // report names the first of them. The article follows the op type too: 'an Adagrad', but 'a
  // Relu'.
  training.graph->node[0].name.clear();
  EXPECT_EQ(report_of(training),
            "could not find an ONNX OpSet version number in ModelProto.opset_import: "
            "[OperatorSetIdProto { domain: \"ai.onnx.preview.training\", version: 1 }]"
            "\n\nSuggestion: the failing node is an Adagrad without a name, writing 'b'"
            "\n\nSuggestion: the operators of ONNX's training domain (ai.onnx.preview.training) are not taken: "
            "export the model for inference, without its training steps");
  // A node of another domain alone: the default domain's import is what the model lacks.
  ModelProto custom = model({.nodes = {node("Gelu", {"a"}, {"b"}, {}, "g")}, .inputs = {vi("a", kFloat, {1})},
                             .outputs = {vi("b", kFloat, {1})}});
  // The helper makes nodes of the default domain, so the domain is set afterwards. As the only
  // node, the Gelu is also the first one, which is what the search names when no node needs the
  // default domain.
  custom.graph->node[0].domain = "com.microsoft";
  custom.opset_import = {{"com.microsoft", 1}};
  EXPECT_EQ(report_of(custom),
            "could not find an ONNX OpSet version number in ModelProto.opset_import: "
            "[OperatorSetIdProto { domain: \"com.microsoft\", version: 1 }]"
            "\n\nSuggestion: the failing node is 'g' (op type 'Gelu')"
            "\n\nSuggestion: give the model an opset import of ONNX's default domain (domain '') with the version "
            "it was exported for");
}

// A Constant becomes an initializer of its value only where it is one whole value of one name:
// a segment of a tensor, a value in a file, a string, a graph output and a name two nodes write
// stay the nodes they are (folding leaves them too).
TEST(Prepare, OnlyAConstantOfOneWholeValueBecomesAnInitializer) {
  // Builds a Constant named 'kc' that writes 'k' from the given tensor. The tensor is taken by
  // value and moved into the attribute, so each row of the table below keeps its own copy.
  const auto constant = [](TensorProto t) {
    AttributeProto a;
    a.name = "value";
    a.type = AttributeType::Tensor;
    a.t = std::move(t);
    return node("Constant", {}, {"k"}, {std::move(a)}, "kc");
  };
  // The segment runs from 0 to 2 and so spans both elements of the tensor. It is still refused:
  // having a segment at all decides, not how much it covers.
  TensorProto segment = init_f("", {2}, {1, 2});
  segment.segment = npu_onnx::Segment{0, 2};
  // The dims promise two elements but no data is inline; the bytes would have to be read from the
  // file named in external_data.
  TensorProto in_file = init_f("", {2}, {});
  in_file.data_location = npu_onnx::DataLocation::External;
  in_file.external_data = {{"location", "k.bin"}};
  TensorProto text;
  text.dims = {1};
  text.data_type = 8;  // STRING
  text.string_data = {npu_onnx::Bytes{97}};
  // The defaults describe the refused case, one writer and nothing taken, so only the first row
  // has to state a count of 1.
  const struct {
    const char* what;
    TensorProto value;
    std::vector<ValueInfoProto> outputs;
    bool twice = false;
    std::size_t taken = 0;
  } cases[] = {
      {"a whole value", init_f("", {2}, {1, 2}), {vi("y", kFloat, {2})}, false, 1},
      {"a segment", segment, {vi("y", kFloat, {2})}},
      {"a value in a file", in_file, {vi("y", kFloat, {2})}},
      {"a string", text, {vi("y", kFloat, {2})}},
      {"a graph output", init_f("", {2}, {1, 2}), {vi("y", kFloat, {2}), vi("k", kFloat, {2})}},
      {"a name two nodes write", init_f("", {2}, {1, 2}), {vi("y", kFloat, {2})}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<NodeProto> nodes = {constant(c.value), node("Add", {"x", "k"}, {"y"})};
    // Now the Constant and this Identity both write 'k', so the name no longer stands for one
    // value and cannot become an initializer.
    if (c.twice) nodes.push_back(node("Identity", {"x"}, {"k"}));
    ModelProto m = model({.nodes = nodes, .inputs = {vi("x", kFloat, {2})}, .outputs = c.outputs});
    // The call edits the model in place and returns how many Constants it took. The model starts
    // without initializers, so the three checks must agree: the whole value leaves 2 - 1 = 1 node
    // and 1 initializer, while the name written twice leaves 3 nodes and none.
    EXPECT_EQ(constants_as_initializers(m), c.taken);
    EXPECT_EQ(m.graph->node.size(), nodes.size() - c.taken);
    EXPECT_EQ(m.graph->initializer.size(), c.taken);
  }
}

TEST(Prepare, DescriptionsInOrderWithInitializersLast) {
  // The names overlap on purpose: 'a' is described as an input and again, identically, in
  // value_info, and 'k' is both an input and an initializer. Each must be listed once. Only 'w'
  // has no description of its own.
  ModelProto m = model({.nodes = {node("Add", {"a", "w"}, {"c"}), node("Relu", {"c"}, {"d"})},
                        .inputs = {vi("a", kFloat, {2}), vi("k", kFloat, {2})},
                        .outputs = {vi("d", kFloat, {2})},
                        .initializers = {init_f("k", {2}, {1, 2}), init_f("w", {2}, {3, 4})},
                        .value_infos = {vi("a", kFloat, {2})}});
  OnnxImportContext ctx = prepare_onnx_model(m);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < ctx.value_infos.size(); ++i) names.push_back(ctx.value_infos.at(i).name);
  // Inputs, outputs, inferred intermediates, then the undescribed initializer.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "k", "d", "c", "w"}));
  // The index is the position in the list above: 'w' comes fifth, so 4.
  EXPECT_EQ(ctx.find_tensor_value_info("w").index(), 4u);
  // Nothing in the model describes 'w'; its description is made from the type and dims of its
  // initializer.
  EXPECT_EQ(ctx.value_info("w"), vi("w", kFloat, {2}));
  // Being listed among the inputs does not hide that 'k' has a value.
  ASSERT_NE(ctx.initializer("k"), nullptr);
  EXPECT_EQ(ctx.producer("c")->op_type, "Add");
  ASSERT_EQ(ctx.consumers_of("c").size(), 1u);
  EXPECT_EQ(ctx.consumers_of("c")[0]->op_type, "Relu");
  // A name no node reads gives an empty list, whereas looking up the description of an unknown
  // name throws, as the next lines check.
  EXPECT_TRUE(ctx.consumers_of("nothing").empty());
  // Caught by hand rather than through failure_of, because the suggestions are checked along with
  // the message.
  try {
    ctx.find_tensor_value_info("zz");
    FAIL();
  } catch (const OnnxImportError& e) {
    EXPECT_STREQ(e.what(),
                 "failed to find information on tensor 'zz' in the `input`, `output`, and `value_info` fields of "
                 "the graph");
    EXPECT_EQ(e.suggestions(), std::vector<std::string>{std::string(kQuantizationSuggestion)});
  }
}

TEST(Prepare, DifferentDescriptionsOfOneTensorFail) {
  ValueInfoProto other = vi("a", kFloat, {2});
  // The doc string alone differs, while type and shape agree. That is already enough for a
  // failure, as descriptions are compared whole.
  other.doc_string = "x";
  ModelProto m = model({.inputs = {vi("a", kFloat, {2})}, .outputs = {vi("a", kFloat, {2})}, .value_infos = {other}});
  std::string text = failure_of<OnnxFormatError>(m);
  // A search from the back limited to position 0 tests for a prefix. The rest of the text holds
  // both descriptions in full, the graph's own with its empty doc string first, which the next
  // check pins down.
  EXPECT_EQ(text.rfind("the `value_info`s about tensor 'a' are not identical:\nValueInfoProto {", 0), 0u) << text;
  EXPECT_NE(text.find("doc_string: \"\" }\nValueInfoProto"), std::string::npos) << text;
}

// A model with one quantization node whose scale and zero point are initializers.
ModelProto quantize_model(std::string op, std::vector<float> scales, std::vector<std::int32_t> zps,
                          std::vector<AttributeProto> attrs = {}, std::int64_t opset = 13) {
  // Scale and zero point are 1-D tensors of this length, so one entry stands for the whole tensor
  // and 16 entries for the channels of the {1, 16, 4, 4} input.
  auto n = static_cast<std::int64_t>(scales.size());
  // The op decides the element types: a QuantizeLinear goes from float to int8, a DequantizeLinear
  // from int8 to float. The Relu behind it keeps the type, so 'r' follows.
  bool q = op == "QuantizeLinear";
  return model({.nodes = {node(op, {"x", "s", "z"}, {"y"}, attrs), node("Relu", {"y"}, {"r"})},
                .inputs = {vi("x", q ? kFloat : kInt8, {1, 16, 4, 4})},
                .outputs = {vi("r", q ? kInt8 : kFloat, {1, 16, 4, 4})},
                .initializers = {init_f("s", {n}, scales), init_i("z", kInt8, {n}, zps)},
                .opset = opset});
}

TEST(Prepare, QuantizationParametersAndPerChannelAxes) {
  // With one scale and one zero point the record holds a single pair. The Relu reads 'y' here too
  // and the import passes: the consumer check below concerns per-channel parameters only.
  OnnxImportContext ctx = prepare_onnx_model(quantize_model("QuantizeLinear", {0.5f}, {3}));
  ASSERT_NE(ctx.quantization_parameters_of("y"), nullptr);
  EXPECT_EQ(*ctx.quantization_parameters_of("y"), (std::vector<ScaleZeroPoint>{{0.5, 3}}));
  // A per-channel QuantizeLinear output read directly by a Relu: the fully-quantized check.
  std::vector<float> s16(16, 0.25f);
  // Sixteen entries match dimension 1 of the input. The DequantizeLinear case below names the same
  // dimension as -3, which in rank 4 is -3 + 4 = 1.
  std::vector<std::int32_t> z16(16, 0);
  EXPECT_EQ(failure_of<OnnxFormatError>(quantize_model("QuantizeLinear", s16, z16)),
            "in fully quantized graph, i8 tensor's consumer should be one of DequantizeLinear, QLinearConv, "
            "QLinearMatMul(actual : Relu)");
  // Before opset 13 the per-channel record is not checked.
  EXPECT_NO_THROW(prepare_onnx_model(quantize_model("QuantizeLinear", s16, z16, {}, 12)));
  // A DequantizeLinear whose output feeds a Relu.
  EXPECT_EQ(failure_of<OnnxFormatError>(quantize_model("DequantizeLinear", s16, z16, {attr_i("axis", -3)})),
            "per channel quantization is not implemented except for Conv/ConvTranspose (actual: Relu)");
}

TEST(Prepare, ConflictingParametersOfOneTensorFail) {
  // Both nodes read 'x' with the same scale but with zero points 0 and 1, so 'x' would get two
  // different records, {0.5, 0} and {0.5, 1}.
  ModelProto m = model({.nodes = {node("DequantizeLinear", {"x", "s", "z0"}, {"a"}),
                                  node("DequantizeLinear", {"x", "s", "z1"}, {"b"})},
                        .inputs = {vi("x", kInt8, {4})},
                        .outputs = {vi("a", kFloat, {4}), vi("b", kFloat, {4})},
                        .initializers = {init_f("s", {}, {0.5f}), init_i("z0", kInt8, {}, {0}),
                                         init_i("z1", kInt8, {}, {1})}});
  EXPECT_EQ(failure_of<npu::Error>(m),
            "quantization parameters of a tensor(x) from QuantzeLinear/DequantizeLinear/QLinearOp should be same");
  // Now both nodes give {0.5, 0}. A second record for a tensor is accepted as long as it equals
  // the first.
  m.graph->node[1].input[2] = "z0";
  EXPECT_NO_THROW(prepare_onnx_model(m));
}

// x -> DequantizeLinear(w, per channel on `axis`) -> Conv / ConvTranspose weight.
ModelProto per_channel_weight(const std::string& conv, std::int64_t axis, std::int64_t opset) {
  // Dimensions 0 and 1 both hold 2, so the two scales fit either axis. A refusal in the tests
  // below therefore comes from the axis rule and not from a length that does not match.
  std::vector<std::int64_t> wdims = conv == "Conv" ? std::vector<std::int64_t>{2, 2, 1, 1}
                                                   : std::vector<std::int64_t>{2, 2, 1, 1};
  return model({.nodes = {node("DequantizeLinear", {"w", "ws", "wz"}, {"wf"}, {attr_i("axis", axis)}),
                          node(conv, {"x", "wf"}, {"y"})},
                .inputs = {vi("x", kFloat, {1, 2, 4, 4})},
                .outputs = {vi("y", kFloat, {1, 2, 4, 4})},
                .initializers = {init_i("w", kInt8, wdims, {1, 2, 3, 4}), init_f("ws", {2}, {0.5f, 0.25f}),
                                 init_i("wz", kInt8, {2}, {0, 0})},
                .opset = opset});
}

TEST(Prepare, PerChannelWeightsOfConvolutions) {
  // The same axis passes at opset 12 and fails at 13 in the next check: the rule holds from opset
  // 13 on.
  EXPECT_NO_THROW(prepare_onnx_model(per_channel_weight("Conv", 1, 12)));
  EXPECT_EQ(failure_of<npu::Error>(per_channel_weight("Conv", 1, 13)),
            "Conv weight/bias should have quantization axis 0 (actual : 1)");
  EXPECT_NO_THROW(prepare_onnx_model(per_channel_weight("Conv", 0, 13)));
  // The rule is turned round for a ConvTranspose: axis 1 passes, and axis 0, which a Conv needs,
  // is refused.
  EXPECT_NO_THROW(prepare_onnx_model(per_channel_weight("ConvTranspose", 1, 13)));
  EXPECT_EQ(failure_of<npu::Error>(per_channel_weight("ConvTranspose", 0, 13)),
            "ConvTranspose weight should have quantization axis 1 (actual : 0)");
}

// The weight's element type puts its parameters on the DequantizeLinear's axis: 0 for a Conv
// weight, 1 for a ConvTranspose weight [C_in, C_out/g, kh, kw].
TEST(Prepare, PerChannelWeightTypesKeepTheirAxis) {
  // Each op comes with the one axis it accepts at opset 13, so the import succeeds and the
  // recorded axis can be looked at.
  for (const auto& [conv, axis] : {std::pair<std::string, std::uint64_t>{"Conv", 0}, {"ConvTranspose", 1}}) {
    SCOPED_TRACE(conv);
    const OnnxImportContext ctx = prepare_onnx_model(per_channel_weight(conv, static_cast<std::int64_t>(axis), 13));
    const std::vector<npu_ir_common::AxisIndex> axes{npu_ir_common::AxisIndex(axis)};
    ASSERT_TRUE(ctx.element_type_of("w").has_value());
    EXPECT_EQ(ctx.element_type_of("w")->quantization_info()->axes, axes);
    // The axis must also survive the conversion to a host tensor, not only stand in the context's
    // element type. The scales compare exactly because 0.5 and 0.25 have no rounding error as
    // float or double.
    const npu_ir_common::Tensor w = ctx.convert_onnx_tensor(ctx.find_tensor_value_info("w"));
    EXPECT_EQ(w.element_type().quantization_info()->axes, axes);
    EXPECT_EQ(w.element_type().scales(), (std::vector<double>{0.5, 0.25}));
  }
}

TEST(Prepare, QLinearConvBiasGetsDerivedParameters) {
  // The bias is the last input and, unlike x, w and y, has no scale or zero point inputs of its
  // own. The weight has two output channels, each with its own scale.
  ModelProto m = model(
      {.nodes = {node("QLinearConv", {"x", "xs", "xz", "w", "ws", "wz", "ys", "yz", "b"}, {"y"})},
       .inputs = {vi("x", kUint8, {1, 1, 3, 3})},
       .outputs = {vi("y", kUint8, {1, 2, 3, 3})},
       .initializers = {init_f("xs", {}, {0.5f}), init_i("xz", kUint8, {}, {0}),
                        init_i("w", kUint8, {2, 1, 1, 1}, {1, 2}), init_f("ws", {2}, {0.25f, 0.125f}),
                        init_i("wz", kUint8, {2}, {0, 0}), init_f("ys", {}, {1.0f}), init_i("yz", kUint8, {}, {0}),
                        init_i("b", kInt32, {2}, {1, 2})},
       .opset = 12});
  OnnxImportContext ctx = prepare_onnx_model(m);
  // Each bias scale is the input scale times the weight scale of that channel: 0.5 * 0.25 = 0.125
  // and 0.5 * 0.125 = 0.0625. The zero points are 0.
  EXPECT_EQ(*ctx.quantization_parameters_of("b"), (std::vector<ScaleZeroPoint>{{0.125, 0}, {0.0625, 0}}));
}

TEST(Prepare, MalformedQuantizationNodeIsAFormatError) {
  // Two inputs are valid ONNX, the zero point being optional, but the import refuses them and
  // lists the inputs it found.
  ModelProto m = model({.nodes = {node("DequantizeLinear", {"x", "s"}, {"y"})},
                        .inputs = {vi("x", kInt8, {4})},
                        .outputs = {vi("y", kFloat, {4})},
                        .initializers = {init_f("s", {}, {0.5f})}});
  EXPECT_EQ(failure_of<OnnxFormatError>(m), "DequantizeLinear.inputs: [\"x\", \"s\"]");
}

TEST(Prepare, QuantizationNodeWithoutZeroPointNamesTheNodeAndTheRemedy) {
  // ONNX reads a left-out zero point as 0 of uint8; the import needs it stated, and says so.
  struct Case {
    const char* op;
    std::vector<std::string> inputs;
    const char* listed;
  };
  // ONNX allows two ways to leave out a trailing input: a shorter list or an empty name. Both must
  // be refused, and the message shows which one was used, since the empty name is listed as "".
  for (const Case& c : {Case{"QuantizeLinear", {"x", "s"}, "[\"x\", \"s\"]"},
                        Case{"QuantizeLinear", {"x", "s", ""}, "[\"x\", \"s\", \"\"]"},
                        Case{"DequantizeLinear", {"x", "s"}, "[\"x\", \"s\"]"}}) {
    SCOPED_TRACE(c.op);
    // Chooses the quantized side of the node and the remedy expected below. A QuantizeLinear can
    // name uint8 outright, while for a DequantizeLinear the type is that of its input 'x'.
    const bool quantize = std::string(c.op) == "QuantizeLinear";
    NodeProto n = node(c.op, c.inputs, {"y"});
    n.name = "q";
    ModelProto m = model({.nodes = {n},
                          .inputs = {vi("x", quantize ? kFloat : kUint8, {4})},
                          .outputs = {vi("y", quantize ? kUint8 : kFloat, {4})},
                          .initializers = {init_f("s", {}, {0.5f})}});
    // The message is only the list of inputs. The node's name and the remedy are in the report
    // text, so the import runs a second time to fetch that.
    const std::string text = npu_utils::testing::error_of<OnnxFormatError>([&] { prepare_onnx_model(m); });
    EXPECT_EQ(text, std::string(c.op) + ".inputs: " + c.listed);
    // Stays empty if the second run does not throw, and then both searches below fail.
    std::string report;
    try {
      prepare_onnx_model(m);
    } catch (const OnnxFormatError& e) {
      report = e.report_text();
    }
    EXPECT_NE(report.find("the failing node is 'q' (op type '" + std::string(c.op) + "')"), std::string::npos) << report;
    EXPECT_NE(report.find(quantize ? "is left out, which ONNX reads as 0 of type uint8; give it as input 2: a uint8 "
                                     "scalar initializer holding 0"
                                   : "is left out, which ONNX reads as 0 of the type of input 'x'; give it as input 2: "
                                     "a scalar initializer of that type holding 0"),
              std::string::npos)
        << report;
  }
}

TEST(Prepare, CallerModelIsUnchanged) {
  // No node reads 'big', so its 2000 floats matter only as something that has to come through the
  // import unchanged.
  ModelProto m = model({.nodes = {node("Relu", {"a"}, {"b"})},
                        .inputs = {vi("a", kFloat, {2})},
                        .outputs = {vi("b", kFloat, {2})},
                        .initializers = {init_f("big", {2000}, std::vector<float>(2000, 1.0f))}});
  // Taken before the import, as the later comparisons need the model as it was.
  ModelProto copy = m;
  OnnxImportContext ctx = prepare_onnx_model(m);
  EXPECT_EQ(m, copy);
  // Large initializers skip the library round trip but come back in place, unchanged.
  ASSERT_EQ(ctx.graph().initializer.size(), 1u);
  EXPECT_EQ(ctx.graph().initializer[0], copy.graph->initializer[0]);
  // Putting the initializer back must not declare it as an input too: 'a' stays the only one.
  EXPECT_EQ(ctx.graph().input.size(), 1u);
}

}  // namespace
}  // namespace npu_ir
