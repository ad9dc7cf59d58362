// Tensor conversion, initializer readers, quantization parameters and dequantization.
#include <gtest/gtest.h>

#include <cmath>

#include "npu_ir/onnx_context.h"
#include "npu_ir/onnx_import.h"
#include "npu_ir_common/shape.h"
#include "npu_utils/testing.h"
#include "onnx_fixture.h"

namespace npu_ir {
namespace {

using namespace npu_ir::testing;
using npu_ir_common::TensorIndex;

// A context whose descriptions are exactly `infos` (a graph with no nodes).
OnnxImportContext context_of(std::vector<ValueInfoProto> infos, std::vector<TensorProto> inits = {}) {
  // The infos become graph inputs. When one of the two lists is empty, as in the tests here,
  // TensorIndex(i) is simply the position in the other one, and the tests rely on that to address
  // tensors.
  return prepare_onnx_model(model({.inputs = std::move(infos), .initializers = std::move(inits)}));
}

// Gives back the text of whatever the conversion throws, so a test can compare it whole. The
// converted tensor is dropped. Where the exact wording does not matter, compare the result with
// kNoError instead.
std::string conversion_failure(const OnnxImportContext& ctx, std::size_t i) {
  return npu_utils::testing::error_of<std::exception>([&] { ctx.convert_onnx_tensor(TensorIndex(i)); });
}

TEST(ConvertTensor, ShapesAndNames) {
  auto ctx = context_of({vi("x", kFloat, {1, 3, 224, 224}), vi("d", kFloat, {"N", 3, 8, 8}), vi("s", kFloat, {}),
                         vi_unshaped("u", kFloat), vi("big", kFloat, {1, 2, 3, 4, 5})});
  auto x = ctx.convert_onnx_tensor(TensorIndex(0));
  EXPECT_EQ(x.shape().sizes(), (std::vector<std::uint64_t>{1, 3, 224, 224}));
  EXPECT_FALSE(x.shape().is_dynamic());
  EXPECT_EQ(x.name(), "x");
  EXPECT_EQ(x.source().first_uid(), npu_ir_common::TensorUid::onnx("x"));
  EXPECT_TRUE(x.buffer().empty());
  // A symbolic dimension such as "N" makes the shape dynamic but still counts towards the rank, so
  // the tensor converts and ndim stays 4.
  auto d = ctx.convert_onnx_tensor(TensorIndex(1));
  EXPECT_TRUE(d.shape().is_dynamic());
  EXPECT_EQ(d.shape().ndim(), 4u);
  // An empty dimension list is a known shape, that of a scalar with rank 0. Tensor u has no shape
  // at all, which is a different case and fails to convert.
  EXPECT_EQ(ctx.convert_onnx_tensor(TensorIndex(2)).shape().ndim(), 0u);
  EXPECT_EQ(conversion_failure(ctx, 3), "the static shape of tensor u has to be provided");
  EXPECT_EQ(ctx.convert_onnx_tensor(TensorIndex(4)).shape().ndim(), 5u);
  // The five infos take indexes 0 to 4, so 5 is the first index past the end.
  EXPECT_EQ(conversion_failure(ctx, 5), "invalid tensor index: 5");
}

TEST(ConvertTensor, ElementTypes) {
  auto bad = vi("e", kFloat, {1});
  // 99 is written straight into the message to get an element type the importer does not know. The
  // context is built outside conversion_failure, so preparation has to accept the value and the
  // error has to come from converting index 2.
  std::get<npu_onnx::Tensor>(*bad.type->value).elem_type = 99;
  auto ctx = context_of({vi("q", kUint8, {2}), vi("dbl", kDouble, {2}), bad});
  auto q = ctx.convert_onnx_tensor(TensorIndex(0));
  // No node in this graph quantizes q, so its uint8 type comes out with the neutral parameters 0
  // and 1.0.
  EXPECT_EQ(q.element_type(), npu_ir_common::ElementType::new_uint8(0, 1.0));
  EXPECT_EQ(conversion_failure(ctx, 1), "unsupported type Double");
  EXPECT_EQ(conversion_failure(ctx, 2), "invalid element type: 99");
}

// A tensor of a type no quantized graph holds fails the import with its fixed text, beneath it the
// type in ONNX's words with what to give instead by where the tensor is, and the section naming it
// and its writer.
TEST(ConvertTensor, ATypeTheGraphHoldsNoneOfIsNamedWithWhatToGiveInstead) {
  const ModelProto m = model({.nodes = {node("Cast", {"x"}, {"d"}, {attr_i("to", kDouble)}, "to_double"),
                                        node("Cast", {"d"}, {"y"}, {attr_i("to", kFloat)})},
                              .inputs = {vi("x", kFloat, {2})},
                              .outputs = {vi("y", kFloat, {2})},
                              .value_infos = {vi("d", kDouble, {2})}});
  // The list of held types is the same in every suggestion, so the expected texts share it. A type
  // added to the graph changes this one string.
  const std::string holds = " values (it holds float32, float16, bfloat16, int8, uint8, int32, int64 and bool): ";
  try {
    import_onnx_graph(prepare_onnx_model(m));
    FAIL();
  } catch (const OnnxImportError& e) {
    // The whole report is compared, so the order counts as well: the fixed error text, then what
    // to give instead, then the tensor and its writer. The tensor named is d, written by the first
    // Cast, and not y, which is float32.
    EXPECT_EQ(e.report_text(),
              "unsupported type Double\n\nSuggestion: the quantized graph holds no float64" + holds + "quantize the "
              "model in float32 instead (export it so that no float64 value is left between its nodes; a Cast to "
              "float64 that only Casts back to float32 goes with the simplifications before the import)\n\n"
              "Suggestion: the failing tensor is 'd', the output of node 'to_double' (Cast)");
  }
  // A graph output and a graph input are told apart: the type changes at the model's edge.
  ModelProto out = m;
  // Turns the model into one that ends at d: d becomes the graph output, the Cast that read it is
  // removed, and its value_info entry goes because the output now declares the type.
  out.graph->output = {vi("d", kDouble, {2})};
  out.graph->node.pop_back();
  out.graph->value_info.clear();
  const ModelProto in = model({.nodes = {node("Cast", {"x"}, {"y"}, {attr_i("to", kFloat)})},
                               .inputs = {vi("x", kUint16, {2})},
                               .outputs = {vi("y", kFloat, {2})}});
  // A float64 constant that a Cast makes float32: folding the constants first takes it.
  const ModelProto constant = model({.nodes = {node("Cast", {"w"}, {"wf"}, {attr_i("to", kFloat)}),
                                               node("Add", {"x", "wf"}, {"y"})},
                                     .inputs = {vi("x", kFloat, {2})},
                                     .outputs = {vi("y", kFloat, {2})},
                                     .initializers = {init_raw("w", kDouble, {2}, std::vector<std::uint8_t>(16))},
                                     .value_infos = {vi("wf", kFloat, {2})}});
  // Each row pairs a model with the advice for where its tensor sits: a constant, a graph output
  // or a graph input. In the first row, w holds 16 raw bytes, which are two float64 values of 8
  // bytes each, enough to fill its shape.
  const std::pair<ModelProto, std::string> rows[] = {
      {constant, "the quantized graph holds no float64" + holds + "quantize the model in float32 instead (fold the "
                 "model's constants first (fold_onnx_constants in the module, as npu_eval and the main job do), which "
                 "computes it and what reads it from constants alone into constants, or export it with float32 "
                 "constants)"},
      {out, "the quantized graph holds no float64" + holds + "quantize the model in float32 instead (export it with a "
            "float32 output in place of the float64 one, and cast that output to float64 after the run)"},
      {in, "the quantized graph holds no uint16" + holds + "give it int32 or int64 values instead (export it with an "
           "int32 or int64 input in place of the uint16 one, and cast the data to int32 or int64 before the run), or "
           "keep the model on ONNX Runtime unquantized where its nodes need uint16"},
  };
  for (const auto& [bad, suggestion] : rows) {
    try {
      import_onnx_graph(prepare_onnx_model(bad));
      FAIL() << suggestion;
    } catch (const OnnxImportError& e) {
      // Looks at the advice alone, which has to come first; the section naming the tensor is not
      // compared here.
      EXPECT_EQ(e.suggestions().at(0), suggestion);
    }
  }
}

TEST(ConvertTensor, InitializerData) {
  // Two int32 values, 1 and 2, in the little-endian order that ONNX uses for raw data.
  std::vector<std::uint8_t> raw = {1, 0, 0, 0, 2, 0, 0, 0};
  TensorProto external = init_f("ext", {1}, {});
  external.data_location = DataLocation::External;
  auto ctx = context_of({}, {init_i("i8", kInt8, {2}, {-1, 300}), init_i("b", kBool, {2}, {0, 5}),
                             init_raw("r", kInt32, {2}, raw), external, init_f("short", {3}, {1.0f})});
  // The bytes are copied out before returning, because the tensor they are viewed through is local
  // to the lambda.
  auto bytes = [&](std::size_t i) {
    auto t = ctx.convert_onnx_tensor(TensorIndex(i));
    auto b = t.buffer().as_bytes();
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  // Typed values are narrowed to the element's width: -1 becomes 0xFF, and 300, which is 0x12C,
  // keeps its low byte 0x2C. For bool, any nonzero value is stored as 1, so 5 becomes 1.
  EXPECT_EQ(bytes(0), (std::vector<std::uint8_t>{0xFF, 0x2C}));
  EXPECT_EQ(bytes(1), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(bytes(2), raw);
  try {
    ctx.convert_onnx_tensor(TensorIndex(3));
    FAIL();
  } catch (const OnnxImportError& e) {
    EXPECT_STREQ(e.what(), "unsupported type Some(External)");
    // The report says which tensor and why, without opening any path.
    EXPECT_NE(e.report_text().find("tensor 'ext' keeps its data in an external file"), std::string::npos);
  }
  // A buffer that does not fill its shape is refused by the tensor check.
  EXPECT_NE(conversion_failure(ctx, 4), npu_utils::testing::kNoError);
}

TEST(InitializerReaders, RawAndTypedForms) {
  // The declared type decides the sign when a raw byte is widened to int32: 0xFF reads as 255 for
  // uint8 and as -1 for int8.
  EXPECT_EQ(initializer_integers(init_raw("z", kUint8, {1}, {0xFF})), std::vector<std::int32_t>{255});
  EXPECT_EQ(initializer_integers(init_raw("z", kInt8, {1}, {0xFF})), std::vector<std::int32_t>{-1});
  // Three bytes hold one whole uint16 and a leftover byte. The first two give 65535 and the
  // trailing 0x7 is ignored without an error.
  EXPECT_EQ(initializer_integers(init_raw("z", kUint16, {1}, {0xFF, 0xFF, 0x7})), std::vector<std::int32_t>{65535});
  EXPECT_EQ(initializer_int64s(init_raw("z", kInt64, {1}, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})),
            std::vector<std::int64_t>{-2});
  EXPECT_EQ(initializer_floats(init_f("f", {2}, {0.5f, 2.0f})), (std::vector<float>{0.5f, 2.0f}));
  try {
    // The float reader does not convert integers. It refuses the tensor, and the error text is
    // just the type it found.
    initializer_floats(init_i64("z", {1}, {1}));
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "Some(Int64)");
  }
  try {
    // A raw bool byte has to be 0 or 1. The value 2 is a format error that prints the bytes,
    // whereas the typed form in InitializerData turns 5 into 1.
    initializer_integers(init_raw("b", kBool, {1}, {2}));
    FAIL();
  } catch (const OnnxFormatError& e) {
    EXPECT_STREQ(e.what(), "[2]");
  }
}

// The reader looks tensors up by name, so the scale has to be called "s" and the zero point "z"
// for a case to reach the check it is meant for.
std::string parameter_failure(std::vector<TensorProto> inits) {
  return npu_utils::testing::error_of<std::exception>([&] { read_quantization_parameters("t", "s", "z", inits); });
}

TEST(QuantizationParameters, ChecksAndMessages) {
  // Changes the declared type and leaves the value in the float field, so the type is what gets
  // refused. No zero point is given in that case either, which shows that the scale's type is
  // checked even when "z" is absent.
  TensorProto dbl = init_f("s", {1}, {1.0f});
  dbl.data_type = kDouble;
  struct Case {
    std::vector<TensorProto> inits;
    std::string text;
  } cases[] = {
      {{dbl}, "the data type (Some(Double)) of tensor 's', which is a scale tensor, has to be Float"},
      {{init_f("s", {1}, {1}), init_i("z", kUint16, {1}, {0})},
       "the data type (Some(Uint16)) of tensor 'z', which is a zero-point tensor, has to be Uint8, Int8, or Int32"},
      {{init_f("s", {2}, {0.5f, 0.0f}), init_i("z", kInt8, {2}, {0, 0})},
       "tensor 's', a scale tensor of tensor 't', contains an invalid element that is infinite, NaN, or "
       "nonpositive: [0.5, 0.0]"},
      {{init_f("s", {1}, {NAN}), init_i("z", kInt8, {1}, {0})},
       "tensor 's', a scale tensor of tensor 't', contains an invalid element that is infinite, NaN, or "
       "nonpositive: [NaN]"},
      {{init_f("s", {4}, {1, 1, 1, 1}), init_i("z", kInt8, {1}, {0})},
       "tensor 's', a scale tensor of tensor 't', has 4 element(s) whereas tensor 'z', a zero-point tensor of "
       "tensor 't', has 1 element(s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parameter_failure(c.inits), c.text);
  // A scale without its zero point is not an error: the result is empty, meaning the tensor has no
  // quantization parameters.
  EXPECT_FALSE(read_quantization_parameters("t", "s", "z", std::vector<TensorProto>{init_f("s", {1}, {1})}));
  auto list = read_quantization_parameters("t", "s", "z",
                                           std::vector<TensorProto>{init_f("s", {1}, {0.1f}), init_i("z", kUint8, {1}, {128})});
  ASSERT_TRUE(list);
  // The scale is a float widened to double, so the expected value has to be widened from 0.1f too.
  // The double 0.1 is a different number and would not compare equal.
  EXPECT_EQ(list->at(0), (ScaleZeroPoint{static_cast<double>(0.1f), 128}));
}

TEST(Dequantize, WeightPerChannelAndBias) {
  // Two scales split the six values into two channels of three, each value becoming (value - zero
  // point) * scale. The first of channel 1 is (4 - 1) * 0.25 = 0.75.
  TensorProto w = dequantize_weight(init_i("w", kInt8, {2, 3}, {1, 2, 3, 4, 5, 6}), init_f("s", {2}, {0.5f, 0.25f}),
                                    init_i("z", kInt8, {2}, {0, 1}));
  EXPECT_EQ(w.name, "w_dequantized");
  EXPECT_EQ(w.dims, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(w.data_type, kFloat);
  EXPECT_EQ(w.float_data, (std::vector<float>{0.5f, 1.0f, 1.5f, 0.75f, 1.0f, 1.25f}));
  // A bias has no zero point: each value is multiplied by the input scale, then by its channel's
  // weight scale. The comparison is exact, and grouping the float products differently can round
  // differently, so the expected values keep this order.
  TensorProto b = dequantize_bias(init_i("b", kInt32, {2}, {10, 20}), init_f("xs", {}, {0.5f}),
                                  init_f("ws", {2}, {0.1f, 0.2f}));
  EXPECT_EQ(b.float_data, (std::vector<float>{10.0f * 0.5f * 0.1f, 20.0f * 0.5f * 0.2f}));
  // The counts fit here, so the refusal comes from the int32 weight type.
  EXPECT_THROW(dequantize_weight(init_i("w", kInt32, {1}, {1}), init_f("s", {1}, {1}), init_i("z", kInt8, {1}, {0})),
               OnnxImportError);
  // Three channels cannot split five values; a bias takes one input scale. Counts of one read singular.
  using npu_utils::testing::error_of;
  EXPECT_EQ(error_of<OnnxImportError>([] {
              dequantize_weight(init_i("w", kInt8, {5}, {1, 2, 3, 4, 5}), init_f("s", {3}, {1, 1, 1}),
                                init_i("z", kInt8, {3}, {0, 0, 0}));
            }),
            "the quantization parameters of the weight tensor 'w' do not fit it: 3 scales, 3 zero points, 5 values");
  // One scale would cover the single value; it is the second zero point that does not fit, since
  // scales and zero points go in pairs.
  EXPECT_EQ(error_of<OnnxImportError>([] {
              dequantize_weight(init_i("w", kInt8, {1}, {1}), init_f("s", {1}, {1}), init_i("z", kInt8, {2}, {0, 0}));
            }),
            "the quantization parameters of the weight tensor 'w' do not fit it: 1 scale, 2 zero points, 1 value");
  EXPECT_EQ(error_of<OnnxImportError>([] {
              dequantize_bias(init_i("b", kInt32, {3}, {1, 2, 3}), init_f("xs", {2}, {1, 1}), init_f("ws", {2}, {1, 1}));
            }),
            "the quantization parameters of the bias tensor 'b' do not fit it: 2 input scales, 2 weight scales, 3 values");
  // An empty scale list gets the same message. It needs refusing by count, because a test for even
  // division cannot take 0 as the divisor.
  EXPECT_EQ(error_of<OnnxImportError>([] {
              dequantize_bias(init_i("b", kInt32, {1}, {1}), init_f("xs", {1}, {1}), init_f("ws", {0}, {}));
            }),
            "the quantization parameters of the bias tensor 'b' do not fit it: 1 input scale, 0 weight scales, 1 value");
}

TEST(ScalarInitializer, ValuesAndDequantization) {
  ModelProto m = model({.nodes = {node("DequantizeLinear", {"q", "s", "z"}, {"f"})},
                        .outputs = {vi("f", kFloat, {})},
                        .initializers = {init_i("q", kInt8, {}, {10}), init_f("s", {}, {0.5f}),
                                         init_i("z", kInt8, {}, {4})}});
  auto ctx = prepare_onnx_model(m);
  // The graph dequantizes q, so its real value is returned: (10 - 4) * 0.5 = 3.
  EXPECT_EQ(read_scalar_initializer(ctx, *ctx.initializer("q")), 3.0);
  // The same stored 10 under a name that no DequantizeLinear reads comes back as it is.
  EXPECT_EQ(read_scalar_initializer(ctx, init_i("other", kInt8, {}, {10})), 10.0);
  EXPECT_EQ(read_scalar_initializer(ctx, init_f("h", {}, {0.5f})), 0.5);
  EXPECT_EQ(read_scalar_initializer(ctx, init_i64("n", {}, {-3})), -3.0);
  try {
    read_scalar_initializer(ctx, init_i("u", kUint16, {}, {1}));
    FAIL();
  } catch (const OnnxImportError& e) {
    EXPECT_STREQ(e.what(), "unsupported type Some(Uint16)");
  }
  EXPECT_THROW(read_scalar_initializer(ctx, init_f("two", {2}, {1, 2})), OnnxImportError);
  // Following f back through the DequantizeLinear that writes it has to end at the very
  // initializer that a lookup by name finds.
  EXPECT_EQ(ctx.initializer_through_dequantize("f"), ctx.initializer("q"));
}

TEST(ElementsOutsideAxis, OpsetDecidesTheSides) {
  // From opset 13, Softmax works along its axis alone, which leaves 2 * 4 = 8 elements outside.
  // Before that, it flattens all dimensions from the axis on into one, which leaves just the
  // leading 2.
  for (auto [opset, expected] : {std::pair{13, 8u}, std::pair{11, 2u}}) {
    ModelProto m = model({.nodes = {node("Softmax", {"x"}, {"y"}, {attr_i("axis", 1)})},
                          .inputs = {vi("x", kFloat, {2, 3, 4})},
                          .outputs = {vi("y", kFloat, {2, 3, 4})},
                          .opset = opset});
    auto ctx = prepare_onnx_model(m);
    EXPECT_EQ(ctx.elements_outside_axis(ctx.graph().node[0]), expected);
  }
  // The symbolic dimension stands before the axis, so it counts as outside under either opset rule
  // and the product cannot be computed.
  ModelProto m = model({.nodes = {node("Softmax", {"x"}, {"y"}, {attr_i("axis", 1)})},
                        .inputs = {vi("x", kFloat, {"N", 3, 4})},
                        .outputs = {vi("y", kFloat, {"N", 3, 4})}});
  auto ctx = prepare_onnx_model(m);
  try {
    ctx.elements_outside_axis(ctx.graph().node[0]);
    FAIL();
  } catch (const OnnxImportError& e) {
    EXPECT_STREQ(e.what(), "the static shape of tensor x contains an unsupported dimension value: "
                           "Some(DimParam(\"N\"))");
  }
}

}  // namespace
}  // namespace npu_ir
