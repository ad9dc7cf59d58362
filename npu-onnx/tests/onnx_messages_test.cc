// ONNX messages on our wire codec: byte-exact encoding, decoding with its exact errors, text form.
#include "npu_onnx/onnx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "npu_utils/testing.h"

namespace npu_onnx {
namespace {

namespace proto = npu_utils::proto;

Bytes hex(std::string_view text) {
  Bytes out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

std::string decode_error(const Bytes& bytes) {
  return npu_utils::testing::error_of<DecodeError>([&] { ModelProto::decode(bytes); });
}

const std::string kPrefix = "failed to decode Protobuf message: ";

TEST(OnnxDecode, RefusesMalformedInputWithItsContext) {
  struct Case {
    const char* bytes;
    std::string error;
  } cases[] = {
      {"08 80 80 80 80 80 80 80 80 80 02", "ModelProto.ir_version: invalid varint"},
      {"08 80", "ModelProto.ir_version: invalid varint"},
      {"00", "invalid tag value: 0"},
      {"0F", "invalid wire type value: 7"},
      {"80 80 80 80 10", "invalid key value: 4294967296"},
      {"0A 00", "ModelProto.ir_version: invalid wire type: LengthDelimited (expected Varint)"},
      {"12 05 41", "ModelProto.producer_name: buffer underflow"},
      {"12 01 FF", "ModelProto.producer_name: invalid string value: data is not UTF-8 encoded"},
      {"12 02 C0 80", "ModelProto.producer_name: invalid string value: data is not UTF-8 encoded"},
      {"12 03 ED A0 80", "ModelProto.producer_name: invalid string value: data is not UTF-8 encoded"},
      {"3A 01 12 00", "ModelProto.graph: delimited length exceeded"},
      {"3A 05 12 01", "ModelProto.graph: buffer underflow"},
      {"F3 01 08 01 FC 01", "unexpected end group tag"},
      {"F4 01", "unexpected end group tag"},
      {"15 00 00", "ModelProto.producer_name: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      // A non-UTF-8 initializer name, three levels down.
      {"3A 07 2A 05 42 03 61 FF 62",
       "TensorProto.name: GraphProto.initializer: ModelProto.graph: invalid string value: data is not UTF-8 encoded"},
      // A graph input whose type arrives as a varint.
      {"3A 04 5A 02 10 00",
       "ValueInfoProto.r#type: GraphProto.input: ModelProto.graph: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      // A packed dims block that ends inside a varint, and one whose last value runs past the block.
      {"3A 05 2A 03 0A 01 80", "TensorProto.dims: GraphProto.initializer: ModelProto.graph: invalid varint"},
      {"3A 06 2A 04 0A 01 80 01", "TensorProto.dims: GraphProto.initializer: ModelProto.graph: delimited length exceeded"},
      // A float attribute value cut short.
      {"3A 08 0A 06 2A 04 15 00 00 80",
       "AttributeProto.f: NodeProto.attribute: GraphProto.node: ModelProto.graph: buffer underflow"},
      // Dimension's oneof appears under its oneof name.
      {"3A 0C 5A 0A 12 08 0A 06 12 04 0A 02 10 01",
       "Dimension.value: TensorShapeProto.dim: Tensor.shape: TypeProto.value: ValueInfoProto.r#type: GraphProto.input: "
       "ModelProto.graph: invalid wire type: Varint (expected LengthDelimited)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_error(hex(c.bytes)), kPrefix + c.error) << c.bytes;
  }
}

TEST(OnnxDecode, ReadsValuesSkipsUnknownsAndMerges) {
  EXPECT_EQ(ModelProto::decode({}), ModelProto{});
  EXPECT_EQ(ModelProto::decode(hex("08 07")).ir_version, 7);
  EXPECT_EQ(ModelProto::decode(hex("08 80 80 80 80 80 80 80 80 80 01")).ir_version,
            std::numeric_limits<std::int64_t>::min());
  // Unknown fields of every wire type, a group among them, are skipped and not kept (field 25
  // holds the model-local functions of later schemas).
  ModelProto skipped = ModelProto::decode(hex("CA 01 00 F3 01 08 01 12 00 F4 01 C8 01 05 D1 01 01 02 03 04 05 06 07 08 "
                                              "CD 01 01 02 03 04 08 07"));
  ModelProto seven;
  seven.ir_version = 7;
  EXPECT_EQ(skipped, seven);
  EXPECT_EQ(skipped.encode_to_vec(), hex("08 07"));

  // dims sent packed, then single.
  ModelProto dims = ModelProto::decode(hex("3A 08 2A 06 0A 02 02 03 08 04"));
  EXPECT_EQ(dims.graph->initializer.at(0).dims, (std::vector<std::int64_t>{2, 3, 4}));

  // producer_name twice keeps the second; graph twice merges, its lists joined in order.
  ModelProto twice = ModelProto::decode(hex("12 01 61 12 01 62 3A 08 0A 03 22 01 41 12 01 78 3A 05 0A 03 22 01 42"));
  EXPECT_EQ(twice.producer_name, "b");
  ASSERT_EQ(twice.graph->node.size(), 2u);
  EXPECT_EQ(twice.graph->node[0].op_type, "A");
  EXPECT_EQ(twice.graph->node[1].op_type, "B");
  EXPECT_EQ(twice.graph->name, "x");

  // TypeProto: TensorType, then TensorType again (merged), then MapType (replaces it).
  // input { type { tensor_type { elem_type 1 } tensor_type { shape {} } } }
  ModelProto merged = ModelProto::decode(hex("3A 0C 5A 0A 12 08 0A 02 08 01 0A 02 12 00"));
  const TypeProto& t = *merged.graph->input.at(0).type;
  ASSERT_TRUE(t.value.has_value());
  const Tensor& tensor = std::get<Tensor>(*t.value);
  EXPECT_EQ(tensor.elem_type, 1);
  EXPECT_TRUE(tensor.shape.has_value());
  ModelProto replaced = ModelProto::decode(hex("3A 0A 5A 08 12 06 0A 02 08 01 2A 00"));
  EXPECT_TRUE(std::holds_alternative<Map>(*replaced.graph->input.at(0).type->value));

  // An attribute type outside the enumeration is kept, and written back.
  ModelProto odd = ModelProto::decode(hex("3A 07 0A 05 2A 03 A0 01 63"));
  EXPECT_EQ(static_cast<int>(odd.graph->node[0].attribute[0].type), 99);
  EXPECT_EQ(odd.encode_to_vec(), hex("3A 07 0A 05 2A 03 A0 01 63"));
}

// A graph input whose type nests `depth` sequences; the innermost sequence holds an empty
// TypeProto when `leaf` is set.
ModelProto nested_sequences(int depth, bool leaf) {
  TypeProto type;
  if (leaf) {
    Sequence inner;
    inner.elem_type = TypeProto{};
    type.value = inner;
  } else {
    type.value = Sequence{};
  }
  for (int i = 1; i < depth; ++i) {
    Sequence s;
    s.elem_type = std::move(type);
    TypeProto outer;
    outer.value = std::move(s);
    type = std::move(outer);
  }
  ModelProto m;
  m.graph.emplace().input.push_back(ValueInfoProto{"x", std::move(type), ""});
  return m;
}

TEST(OnnxDecode, BoundsNestingAtOneHundredLevels) {
  // Sequences stand at levels 4, 6, ...: the 49th is at level 100 and decodes while empty.
  ModelProto deepest = nested_sequences(49, false);
  EXPECT_EQ(ModelProto::decode(deepest.encode_to_vec()), deepest);
  // A type inside it is one level too deep; the encoder itself has no limit.
  ModelProto too_deep = nested_sequences(49, true);
  Bytes bytes = too_deep.encode_to_vec();
  EXPECT_EQ(bytes.size(), too_deep.encoded_len());
  try {
    ModelProto::decode(bytes);
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.description(), "recursion limit reached");
    ASSERT_EQ(e.stack().size(), 49u * 2 + 3);
    EXPECT_EQ(e.stack().front(), (std::pair<std::string, std::string>{"Sequence", "elem_type"}));
    EXPECT_EQ(e.stack()[1], (std::pair<std::string, std::string>{"TypeProto", "value"}));
    EXPECT_EQ(e.stack()[e.stack().size() - 3], (std::pair<std::string, std::string>{"ValueInfoProto", "r#type"}));
    EXPECT_EQ(e.stack().back(), (std::pair<std::string, std::string>{"ModelProto", "graph"}));
  }
  // A Map at level 100 (below 48 sequences): its numbers still decode, an unknown field does not.
  auto wrap = [](std::uint8_t key, const Bytes& body) {
    Bytes out{key};
    proto::encode_varint(body.size(), out);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  auto map_at_level_100 = [&](const Bytes& map_body) {
    Bytes type = wrap(0x2A, map_body);                                 // TypeProto.MapType, level 99
    for (int i = 0; i < 48; ++i) type = wrap(0x22, wrap(0x0A, type));  // SequenceType { elem_type }
    return wrap(0x3A, wrap(0x5A, wrap(0x12, type)));                   // graph.input.type
  };
  ModelProto map_model = ModelProto::decode(map_at_level_100(hex("08 07")));
  const TypeProto* level = &*map_model.graph->input[0].type;
  for (int i = 0; i < 48; ++i) level = &*std::get<Sequence>(*level->value).elem_type;
  EXPECT_EQ(std::get<Map>(*level->value).key_type, 7);
  try {
    ModelProto::decode(map_at_level_100(hex("08 07 18 01")));
    FAIL();
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.description(), "recursion limit reached");
    ASSERT_EQ(e.stack().size(), 97u + 3);
    EXPECT_EQ(e.stack().front(), (std::pair<std::string, std::string>{"TypeProto", "value"}));
  }

  // Far beyond the limit the encoder still writes everything.
  ModelProto huge = nested_sequences(500, true);
  EXPECT_EQ(huge.encode_to_vec().size(), huge.encoded_len());
  EXPECT_THROW(ModelProto::decode(huge.encode_to_vec()), DecodeError);
}

TEST(OnnxEncode, WritesTheDocumentedBytes) {
  EXPECT_TRUE(ModelProto{}.encode_to_vec().empty());
  ModelProto seven;
  seven.ir_version = 7;
  EXPECT_EQ(seven.encode_to_vec(), hex("08 07"));

  AttributeProto k;
  k.name = "k";
  k.i = -1;
  k.type = AttributeType::Int;
  EXPECT_EQ(proto::encode_to_vec(k), hex("0A 01 6B 18 FF FF FF FF FF FF FF FF FF 01 A0 01 02"));
  AttributeProto f;
  f.f = -0.0f;
  EXPECT_EQ(proto::encode_to_vec(f), Bytes{});
  f.f = 1.0f;
  EXPECT_EQ(proto::encode_to_vec(f), hex("15 00 00 80 3F"));
  f.f = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(proto::encode_to_vec(f), hex("15 00 00 C0 7F"));
  // A typed attribute's zero is its value, which ONNX would read as absent (and default) unwritten.
  AttributeProto axis;
  axis.type = AttributeType::Int;
  EXPECT_EQ(proto::encode_to_vec(axis), hex("18 00 A0 01 02"));
  AttributeProto alpha;
  alpha.type = AttributeType::Float;
  alpha.f = -0.0f;
  EXPECT_EQ(proto::encode_to_vec(alpha), hex("15 00 00 00 80 A0 01 01"));
  alpha.type = AttributeType::Ints;
  EXPECT_EQ(proto::encode_to_vec(alpha), hex("A0 01 07"));
  AttributeProto text;
  text.type = AttributeType::String;
  EXPECT_EQ(proto::encode_to_vec(text), hex("22 00 A0 01 03"));
  NodeProto flatten;
  flatten.attribute = {axis, text};
  EXPECT_EQ(proto::encoded_len(flatten), proto::encode_to_vec(flatten).size());
  EXPECT_EQ(proto::decode<NodeProto>(proto::encode_to_vec(flatten)), flatten);

  TensorProto ints;
  ints.int32_data = {-1};
  EXPECT_EQ(proto::encode_to_vec(ints), hex("2A 0A FF FF FF FF FF FF FF FF FF 01"));
  TensorProto floats;
  EXPECT_EQ(proto::encode_to_vec(floats), Bytes{});
  floats.float_data = {1.0f};
  EXPECT_EQ(proto::encode_to_vec(floats), hex("22 04 00 00 80 3F"));

  NodeProto node;
  node.input = {"x", "", "w"};
  EXPECT_EQ(proto::encode_to_vec(node), hex("0A 01 78 0A 00 0A 01 77"));

  TensorShapeProto shape;
  shape.dim.push_back(Dimension{"", std::int64_t{0}});
  shape.dim.push_back(Dimension{});
  shape.dim.push_back(Dimension{"", std::string()});
  EXPECT_EQ(proto::encode_to_vec(shape), hex("0A 02 08 00 0A 00 0A 02 12 00"));

  TypeProto empty_tensor;
  empty_tensor.value = Tensor{};
  EXPECT_EQ(proto::encode_to_vec(empty_tensor), hex("0A 00"));
  ValueInfoProto typed;
  typed.type = TypeProto{};
  EXPECT_EQ(proto::encode_to_vec(typed), hex("12 00"));

  ModelProto training;
  training.training_info.resize(2);
  EXPECT_EQ(training.encode_to_vec(), hex("A2 01 00 A2 01 00"));
  AttributeProto sparse;
  sparse.sparse_tensors.resize(2);
  EXPECT_EQ(proto::encode_to_vec(sparse), hex("BA 01 00 BA 01 00"));

  // Fields go out in number order, whatever their declaration order; a oneof before denotation.
  TypeProto denoted;
  denoted.denotation = "d";
  denoted.value = Map{7, {}};
  EXPECT_EQ(proto::encode_to_vec(denoted), hex("2A 02 08 07 32 01 64"));
  AttributeProto ordered;
  ordered.name = "a";
  ordered.doc_string = "b";
  ordered.ref_attr_name = "c";
  ordered.type = AttributeType::Float;
  ordered.f = 2.0f;
  EXPECT_EQ(proto::encode_to_vec(ordered), hex("0A 01 61 15 00 00 00 40 6A 01 62 A0 01 01 AA 01 01 63"));

  // A present empty segment is written and differs from an absent one.
  TensorProto segmented;
  segmented.segment = Segment{};
  EXPECT_EQ(proto::encode_to_vec(segmented), hex("1A 00"));
  EXPECT_NE(segmented, TensorProto{});

  // encode appends to what the buffer holds.
  Bytes buf{0xAA};
  seven.encode(buf);
  EXPECT_EQ(buf, hex("AA 08 07"));
}

TEST(OnnxMessages, TextForm) {
  TensorShapeProto shape;
  shape.dim.push_back(Dimension{"", std::int64_t{1}});
  shape.dim.push_back(Dimension{"", std::string("N")});
  TypeProto type;
  type.value = Tensor{1, shape};
  ValueInfoProto x{"x", type, ""};
  EXPECT_EQ(text(x),
            "ValueInfoProto { name: \"x\", r#type: Some(TypeProto { denotation: \"\", value: "
            "Some(TensorType(Tensor { elem_type: 1, shape: Some(TensorShapeProto { dim: [Dimension { denotation: "
            "\"\", value: Some(DimValue(1)) }, Dimension { denotation: \"\", value: Some(DimParam(\"N\")) }] }) })) "
            "}), doc_string: \"\" }");
  // Inside other records' debug text a message keeps this form.
  EXPECT_EQ(npu_utils::debug_string(std::vector<ValueInfoProto>{x}), "[" + text(x) + "]");
  EXPECT_EQ(text(ValueInfoProto{"q\"\n", std::nullopt, ""}),
            "ValueInfoProto { name: \"q\\\"\\n\", r#type: None, doc_string: \"\" }");
  EXPECT_EQ(text(TypeProto{}), "TypeProto { denotation: \"\", value: None }");

  TensorProto located;
  located.data_location = static_cast<DataLocation>(7);
  located.segment = Segment{};
  located.raw_data = {104, 105};
  EXPECT_EQ(text(located),
            "TensorProto { dims: [], data_type: 0, segment: Some(Segment { begin: 0, end: 0 }), float_data: [], "
            "int32_data: [], string_data: [], int64_data: [], name: \"\", doc_string: \"\", raw_data: [104, 105], "
            "external_data: [], data_location: 7, double_data: [], uint64_data: [] }");
  AttributeProto attr;
  attr.type = static_cast<AttributeType>(13);
  attr.f = 0.25f;
  attr.floats = {1.0f};
  attr.strings = {{104, 105}};
  EXPECT_EQ(text(attr),
            "AttributeProto { name: \"\", ref_attr_name: \"\", doc_string: \"\", r#type: 13, f: 0.25, i: 0, s: [], "
            "t: None, g: None, sparse_tensor: None, floats: [1.0], ints: [], strings: [[104, 105]], tensors: [], "
            "graphs: [], sparse_tensors: [] }");
  attr.type = AttributeType::Graphs;
  attr.g = GraphProto{};
  EXPECT_NE(text(attr).find("r#type: Graphs, f: 0.25"), std::string::npos);
  EXPECT_NE(text(attr).find("g: Some(GraphProto { node: [], name: \"\""), std::string::npos);
  Sequence seq;
  seq.elem_type = TypeProto{};
  EXPECT_EQ(text(seq), "Sequence { elem_type: Some(TypeProto { denotation: \"\", value: None }) }");
}

// Every text names a node alike: by its name, or without one by its kind and first output.
TEST(OnnxMessages, NodeTexts) {
  NodeProto div;
  div.op_type = "Div";
  div.output = {"z"};
  NodeProto add = div;
  add.op_type = "Add";
  add.output.clear();
  NodeProto named = div;
  named.name = "scale";
  EXPECT_EQ(node_text(div), "a Div without a name, writing 'z'");
  EXPECT_EQ(node_text(add), "an Add without a name");
  EXPECT_EQ(node_text(named), "node 'scale' (Div)");
}

TEST(OnnxMessages, EnumerationsAndCopies) {
  EXPECT_EQ(data_type_from_i32(16), DataType::Bfloat16);
  EXPECT_EQ(data_type_from_i32(17), std::nullopt);
  EXPECT_EQ(data_type_from_i32(-1), std::nullopt);
  EXPECT_EQ(data_location_from_i32(1), DataLocation::External);
  EXPECT_EQ(data_location_from_i32(2), std::nullopt);
  EXPECT_EQ(enum_text(DataType::Float), "Float");
  EXPECT_EQ(enum_text(static_cast<AttributeType>(-3)), "-3");

  // Deep copies of recursive messages are independent and equal; floats compare numerically.
  ModelProto a = nested_sequences(5, true);
  ModelProto b = a;
  EXPECT_EQ(a, b);
  std::get<Sequence>(*b.graph->input[0].type->value).elem_type.reset();
  EXPECT_NE(a, b);
  AttributeProto zero, negative_zero;
  negative_zero.f = -0.0f;
  EXPECT_EQ(zero, negative_zero);
}

TEST(OnnxGraph, ExposeNodeOutputs) {
  auto vi = [](std::string name, std::string doc) { return ValueInfoProto{std::move(name), TypeProto{}, std::move(doc)}; };
  auto node = [](std::vector<std::string> outs) {
    NodeProto n;
    n.output = std::move(outs);
    return n;
  };
  ModelProto none;
  none.expose_node_outputs();
  EXPECT_EQ(none, ModelProto{});

  ModelProto m;
  GraphProto& g = m.graph.emplace();
  g.node = {node({"a", "b"}), node({"c"})};
  g.input = {vi("in", "")};
  g.output = {vi("c", "out-c"), vi("in", "passthrough"), vi("a", "out-a")};
  g.value_info = {vi("a", "vi-a"), vi("b", "vi-b-1"), vi("b", "vi-b-2"), vi("unused", "")};
  m.expose_node_outputs();
  ASSERT_EQ(g.output.size(), 3u);
  EXPECT_EQ(g.output[0], vi("a", "out-a"));  // an output entry wins over value_info
  EXPECT_EQ(g.output[1], vi("b", "vi-b-2"));  // the last of a list wins
  EXPECT_EQ(g.output[2], vi("c", "out-c"));
  EXPECT_TRUE(g.value_info.empty());
  EXPECT_EQ(g.input.size(), 1u);

  GraphProto empty;
  empty.output = {vi("x", "")};
  empty.value_info = {vi("y", "")};
  empty.expose_node_outputs();
  EXPECT_TRUE(empty.output.empty() && empty.value_info.empty());

  struct Failing {
    std::vector<NodeProto> nodes;
    std::string missing;
  } failing[] = {
      {{node({"a"}), node({"a"})}, "a"},  // produced twice: its entry went with the first
      {{node({"a", ""})}, ""},            // an omitted optional output is looked up like any name
  };
  for (const auto& f : failing) {
    GraphProto fg;
    fg.node = f.nodes;
    fg.value_info = {vi("a", "")};
    try {
      fg.expose_node_outputs();
      FAIL();
    } catch (const npu::Error& e) {
      EXPECT_EQ(std::string(e.what()), "failed to find information on value '" + f.missing +
                                           "' in the `output` and `value_info` fields of the graph");
    }
  }
}

// The calibrator's form passes over an omitted optional output (no value is computed for it), and
// fails as the other on any name without an entry.
TEST(OnnxGraph, ExposeComputedOutputsPassesOverOmittedOnes) {
  NodeProto gru;
  gru.output = {"", "h"};
  GraphProto g;
  g.node = {gru};
  g.value_info = {ValueInfoProto{"h", TypeProto{}, "vi-h"}};
  GraphProto as_specified = g;
  g.expose_computed_outputs();
  ASSERT_EQ(g.output.size(), 1u);
  EXPECT_EQ(g.output[0].name, "h");
  EXPECT_EQ(npu_utils::testing::error_of([&] { as_specified.expose_node_outputs(); }),
            "failed to find information on value '' in the `output` and `value_info` fields of the graph");
  GraphProto undescribed;
  undescribed.node = {gru};
  EXPECT_EQ(npu_utils::testing::error_of([&] { undescribed.expose_computed_outputs(); }),
            "failed to find information on value 'h' in the `output` and `value_info` fields of the graph");
}

}  // namespace
}  // namespace npu_onnx
