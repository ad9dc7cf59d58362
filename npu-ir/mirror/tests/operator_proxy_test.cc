// The operator mirror: member keys and bytes of examples, the failure chains of both directions,
// the oneof's merge rules, and a randomised round trip of every kind.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "npu_ir/operator_core.h"
#include "npu_ir/operator_proxy.h"
#include "npu_ir/operator_sets_proto.h"
#include "npu_utils/proxy_error.h"
#include "npu_utils/testing.h"
#include "proxy_chain.h"

namespace npu_ir {
namespace {

namespace pb = npu_utils::proto;
namespace mirror = proxy::operator_;
using npu_utils::ProxyError;
using npu_utils::testing::error_of;
using Bytes = std::vector<uint8_t>;

// Pins how operators are written as protobuf messages and read back. Small helpers assemble wire
// bytes by hand, so the tests can feed the reader input the writer would not produce: unknown
// members, repeated members, wrong wire types and very deep nesting. Reading has two stages,
// decode for the wire format and from_mirror for the values, and each reports errors in its own
// style. Writing can fail as well, when a 64-bit tensor index does not fit the 32-bit field. The
// Aten and Primitive operators have their own byte functions and are tested separately at the end.
TensorIndex t(uint64_t v) { return TensorIndex(v); }

// Encodes the option alone, without the enclosing Operator, so the result starts directly with the
// key of the member.
Bytes option_bytes(OperatorOption o) { return pb::encode_to_vec(mirror::option_to_mirror(std::move(o))); }

// Wire errors come out of decode and value errors out of from_mirror, so a test using this helper
// sees whichever stage fails first.
Operator read_operator(const Bytes& b) { return mirror::from_mirror(pb::decode<mirror::Operator>(b)); }

using mirror_testing::chain_of;

// Bytes of one member given its tag and body.
Bytes member(uint32_t tag, const Bytes& body) {
  Bytes out;
  // The key is the varint of tag * 8 + 2. Tag 85 gives 682, written as 0xAA 0x05, so tags from 16
  // up take two bytes.
  pb::encode_key(tag, pb::WireType::LengthDelimited, out);
  pb::encode_varint(body.size(), out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The Operator message whose option holds the given option body.
Bytes operator_with(const Bytes& option_body) { return member(2, option_body); }

TEST(OperatorMirror, MemberBytesOfExamples) {
  struct Row {
    std::string what;
    OperatorOption option;
    Bytes expected;
  };
  std::vector<Row> rows;
  rows.push_back({"AveragePool2d is member 1", op::AveragePool2d{}, {0x0A, 0x00}});
  rows.push_back({"Equal is member 85", op::Equal{t(1), t(2), t(3)}, {0xAA, 0x05, 0x06, 0x08, 0x01, 0x10, 0x02, 0x18, 0x03}});
  // Member 130 has the key 1042, or 0x92 0x08. The empty inputs and output 0 are left out, while
  // field 3 is written and holds the empty Noop member 0x0A 0x00.
  rows.push_back({"Aten is member 130", op::Aten{{}, t(0), {}}, {0x92, 0x08, 0x04, 0x1A, 0x02, 0x0A, 0x00}});
  // Key 0x1D is field 3 with a four-byte value, and 1.0f is 0x3F800000 in little-endian order.
  rows.push_back({"Softmax", op::Softmax{t(3), t(4), 1.0f, 1},
                  {0x32, 0x0B, 0x08, 0x03, 0x10, 0x04, 0x1D, 0x00, 0x00, 0x80, 0x3F, 0x20, 0x01}});
  // Indices of 0, the 0.0f and the false leave no bytes. What remains is field 5 with 1.0f and
  // field 8 with true, seven bytes together.
  rows.push_back({"Gemm", op::Gemm{t(0), t(0), t(0), t(0), 1.0f, 0.0f, false, true},
                  {0xA2, 0x02, 0x07, 0x2D, 0x00, 0x00, 0x80, 0x3F, 0x40, 0x01}});
  rows.push_back({"Reshape 0 -> 0", op::Reshape{}, {0x3A, 0x00}});
  // The empty entry list is left out, so field 4 with the pad value follows field 2 directly.
  rows.push_back({"Pad without entries, value Min", op::Pad{t(1), t(2), {}, PadValue(PadValue::Min)},
                  {0xA2, 0x01, 0x08, 0x08, 0x01, 0x10, 0x02, 0x22, 0x02, 0x08, 0x01}});
  // horizontal_padding (0, 0) is written (field 5); so are the default labeled shapes (8 to 11),
  // whose own message holds an empty axis map.
  rows.push_back({"LowLevelConv2d defaults", op::LowLevelConv2d{},
                  {0xBA, 0x01, 0x12, 0x2A, 0x00, 0x42, 0x02, 0x0A, 0x00, 0x4A, 0x02, 0x0A, 0x00,
                   0x52, 0x02, 0x0A, 0x00, 0x5A, 0x02, 0x0A, 0x00}});
  // Three levels deep: field 3 of the transpose holds the broadcast type, whose member 3 holds a
  // message with index 7 in its field 1.
  rows.push_back({"Custom broadcast", op::LowLevelTranspose{t(0), t(0), BroadcastType::custom(t(7)), {}, {}, {}},
                  {0xAA, 0x01, 0x06, 0x1A, 0x04, 0x1A, 0x02, 0x08, 0x07}});
  // The input list is packed, so 0x0A 0x01 0x01 is one length byte and the single index 1. The
  // empty string and the false flag are not written.
  rows.push_back({"Mlir", op::Mlir{{t(1)}, {}, "m", "", false},
                  {0xD2, 0x04, 0x06, 0x0A, 0x01, 0x01, 0x1A, 0x01, 0x6D}});
  for (Row& r : rows) {
    Bytes b = option_bytes(r.option);
    EXPECT_EQ(b, r.expected) << r.what;
    mirror::OperatorOption m = pb::decode<mirror::OperatorOption>(b);
    // The length has to be taken before the message is moved into option_from_mirror below.
    EXPECT_EQ(pb::encoded_len(m), b.size()) << r.what;
    EXPECT_EQ(debug_string(mirror::option_from_mirror(std::move(m))), debug_string(r.option)) << r.what;
  }
}

TEST(OperatorMirror, IndexNarrowingFailsNamingTheField) {
  // Indices have 64 bits in the IR and 32 on the wire. 4294967295 is the largest that fits; one
  // more must be refused, not truncated.
  EXPECT_NO_THROW(mirror::to_mirror(Operator(op::AveragePool2d{t(4294967295), t(0), {}, {}, {}, {}, {}})));
  // Returns the messages from the outside in: entry 0 names the option, entry 1 the field and the
  // last one the cause.
  auto fail = [](Operator o) { return chain_of([&] { mirror::to_mirror(std::move(o)); }); };
  EXPECT_EQ(fail(Operator(op::AveragePool2d{t(4294967296), t(0), {}, {}, {}, {}, {}})),
            (std::vector<std::string>{"failed to convert `option`", "failed to convert `input`",
                                      "out of range integral type conversion attempted"}));
  // The earlier field is reported.
  EXPECT_EQ(fail(Operator(op::Repartition{t(0), t(0), t(1ull << 32), t(1ull << 33)}))[1], "failed to convert `scratchpad1`");
  // The second input is the bad one, but the chain names just the list, without an index.
  EXPECT_EQ(fail(Operator(op::Sum{{t(1), t(1ull << 32)}, t(0)}))[1], "failed to convert `inputs`");
  // A custom broadcast puts its own field name between broadcast_type and the cause, so the chain
  // has one more entry than for a plain index.
  EXPECT_EQ(fail(Operator(op::LowLevelTranspose{t(0), t(0), BroadcastType::custom(t(1ull << 32)), {}, {}, {}})),
            (std::vector<std::string>{"failed to convert `option`", "failed to convert `broadcast_type`",
                                      "failed to convert `snoop_bitmap`",
                                      "out of range integral type conversion attempted"}));
  // Two good operators come first, so the failure has to be found inside the list and not at its
  // head.
  std::vector<Operator> ops{Operator(op::Noop{}), Operator(op::Noop{}), Operator(op::Noop{t(1ull << 32), t(0)})};
  EXPECT_EQ(chain_of([&] { mirror::operators_to_mirror(ops); })[0], "failed to convert `operators`");
}

TEST(OperatorMirror, SubGraphFailureCarriesTheNestedChain) {
  SubGraph body;
  // The output is the bad index of the inner operator. Its own option and output layers therefore
  // appear after those of the enclosing sub-graph, and the two equal operators layers between them
  // belong to the sub-graph's field and to the list.
  body.operators.operators.push_back(Operator(op::Noop{t(0), t(1ull << 32)}));
  Operator o(op::SubGraph{{}, {}, body});
  EXPECT_EQ(chain_of([&] { mirror::to_mirror(o); }),
            (std::vector<std::string>{"failed to convert `option`", "failed to convert `inner`",
                                      "failed to convert `operators`", "failed to convert `operators`",
                                      "failed to convert `option`", "failed to convert `output`",
                                      "out of range integral type conversion attempted"}));
}

// Read back, an operator list that fails carries one "operators" layer, the field's: the list
// itself hands on its operator's failure.
TEST(OperatorMirror, AListReadBackFailsUnderOneOperatorsLayer) {
  mirror::Operator empty_option;
  // A present but empty option is an error, unlike an absent one, which reads as Noop.
  empty_option.option.emplace();  // present, with no member
  const std::vector<std::string> failure{"failed to convert `option`",
                                         "empty object `crate :: proxy :: operator :: OperatorOption`"};
  // The first operator has no option at all and converts, so the failure comes from the second.
  std::vector<mirror::Operator> list{mirror::Operator{}, empty_option};
  EXPECT_EQ(chain_of([&] { mirror::operators_from_mirror(list); }), failure);
  mirror::SubGraph body;
  body.operators.emplace();
  body.operators->operators = list;
  // Reading through the sub-graph puts exactly one more name in front of the list's own failure.
  std::vector<std::string> named{"failed to convert `operators`"};
  named.insert(named.end(), failure.begin(), failure.end());
  EXPECT_EQ(chain_of([&] { mirror::subgraph_from_mirror(body); }), named);
}

TEST(OperatorMirror, ReadingFailuresNameOptionPathAndField) {
  const std::string path = "failed to convert `crate :: proxy :: operator :: OperatorOption`";
  // Concatenation (member 12) axis 255 converts, 256 does not.
  auto concat = [](uint32_t axis) {
    Bytes body;
    // The axis travels as a 32-bit varint, so 256 passes decode and is refused when it is narrowed
    // to the eight-bit axis index.
    pb::encode_value_field(3, axis, body);
    return operator_with(member(12, body));
  };
  EXPECT_EQ(read_operator(concat(255)).option.get_if<op::Concatenation>()->axis.value, 255);
  EXPECT_EQ(chain_of([&] { read_operator(concat(256)); }),
            (std::vector<std::string>{"failed to convert `option`", path, "failed to convert `axis`",
                                      "out of range integral type conversion attempted"}));
  // MaxPool2d (member 2) pad_value (field 8) encoding 2.
  Bytes pad_value;
  // The pad value is a message of its own with the enum number in field 1. Decoding accepts the
  // number 2; the conversion to PadValue does not.
  pb::encode_value_field(1, int32_t{2}, pad_value);
  Bytes body;
  pb::encode_value_field(8, pad_value, body);
  EXPECT_EQ(chain_of([&] { read_operator(operator_with(member(2, body))); }),
            (std::vector<std::string>{"failed to convert `option`", path, "failed to convert `pad_value`",
                                      "invalid ident `PadValue`"}));
  // Resize (member 97): the first bad enum in field order is reported.
  Bytes resize;
  pb::encode_value_field(5, int32_t{5}, resize);
  // Fields 5 and 9 both hold numbers outside their enums. Entry 2 is the field name, after the
  // option and the path, and it must belong to field 5.
  pb::encode_value_field(9, int32_t{-1}, resize);
  EXPECT_EQ(chain_of([&] { read_operator(operator_with(member(97, resize))); })[2],
            "failed to convert `coordinate_transformation_mode`");
  // An option without member, present or holding only an unknown tag.
  for (const Bytes& b : {operator_with({}), operator_with(member(131, {}))}) {
    EXPECT_EQ(chain_of([&] { read_operator(b); }),
              (std::vector<std::string>{"failed to convert `option`",
                                        "empty object `crate :: proxy :: operator :: OperatorOption`"}));
  }
}

// The program-carrying kinds have their own members: 125 is a VantorinCommand, read as a member
// of its own tag and converted, never read as something else.
TEST(OperatorMirror, VantorinCommandIsMember125) {
  // The body is field 1, the command, two bytes long, holding member 2 with an empty body.
  mirror::OperatorOption m = pb::decode<mirror::OperatorOption>(member(125, {0x0A, 0x02, 0x12, 0x00}));
  ASSERT_TRUE(m.inner);
  EXPECT_EQ(m.inner->tag(), 125u);
  EXPECT_EQ(pb::encoded_len(m), 7u);  // two-byte key, length, four body bytes
  OperatorOption o = mirror::option_from_mirror(std::move(m));
  ASSERT_TRUE(o.is(OperatorKind::VantorinCommand));
  // Its command (StoTrf) is written back whole: the default store, its defaults spelled out.
  const Bytes again = pb::encode_to_vec(mirror::option_to_mirror(std::move(o)));
  // Guards the fixed positions read below. Bytes 2 and 4 are lengths and are not pinned, because
  // they depend on how many defaults are written out.
  ASSERT_GE(again.size(), 6u);
  EXPECT_EQ(Bytes(again.begin(), again.begin() + 2), (Bytes{0xEA, 0x07}));  // member 125
  EXPECT_EQ(again[3], 0x0A);  // its field 1, the command
  EXPECT_EQ(again[5], 0x12);  // member 2 of the command: StoTrf
}

TEST(OperatorMirror, OperatorWithoutOptionReadsAsNoop) {
  Bytes b;
  // Writes the name and nothing else, so the option is absent and not merely empty.
  pb::encode_value_field(1, std::string("n"), b);
  Operator o = read_operator(b);
  EXPECT_EQ(o.name, "n");
  ASSERT_TRUE(o.option.is(OperatorKind::Noop));
  EXPECT_EQ(o.option.get_if<op::Noop>()->input, t(0));
  EXPECT_EQ(o.option.get_if<op::Noop>()->output, t(0));
  // An empty name is not written; the option always is.
  EXPECT_EQ(pb::encode_to_vec(mirror::to_mirror(Operator(op::Reshape{}))), (Bytes{0x12, 0x02, 0x3A, 0x00}));
}

TEST(OperatorMirror, OneofMergesTheSameMemberAndReplacesOnAnother) {
  auto field = [](uint32_t n, uint32_t v) {
    Bytes b;
    pb::encode_value_field(n, v, b);
    return b;
  };
  // Joining encoded messages is how protobuf defines a merge, so these inputs act like one message
  // in which the member occurs twice.
  auto cat = [](std::vector<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto read = [](const Bytes& b) { return mirror::option_from_mirror(pb::decode<mirror::OperatorOption>(b)); };
  // The first part sets lhs to 1 and the second rhs to 2. Both survive because the member is the
  // same, and the output nobody wrote stays 0.
  OperatorOption merged = read(cat({member(85, field(1, 1)), member(85, field(2, 2))}));
  EXPECT_EQ(debug_string(merged), debug_string(op::Equal{t(1), t(2), t(0)}));
  // A different member discards what was read before it, so the last known one wins. The next line
  // swaps the order to show that the tag number plays no part.
  EXPECT_TRUE(read(cat({member(85, field(1, 1)), member(86, field(2, 2))})).is(OperatorKind::Less));
  EXPECT_TRUE(read(cat({member(86, {}), member(85, {})})).is(OperatorKind::Equal));
  // An unknown member in front of a known one has no influence on the result.
  EXPECT_TRUE(read(cat({member(131, {}), member(87, {})})).is(OperatorKind::Cast));
  // A uint32 sent as a wider varint keeps its low 32 bits.
  Bytes wide;
  pb::encode_key(1, pb::WireType::Varint, wide);
  // 2^32 + 5 takes more than 32 bits; cutting it to the low half leaves 5. This happens in decode,
  // unlike the range check on writing, which refuses such a value.
  pb::encode_varint((1ull << 32) + 5, wide);
  EXPECT_EQ(read(member(85, wide)).get_if<op::Equal>()->lhs, t(5));
}

TEST(OperatorMirror, DecodeErrorsCarryTheFieldContext) {
  // 0x0A is field 1 with wire type 2, whereas lhs is a varint. The message lists the contexts from
  // the innermost field outwards.
  Bytes lhs_as_bytes{0x0A, 0x00};  // field 1 length-delimited
  EXPECT_EQ(error_of([&] { pb::decode<mirror::Operator>(operator_with(member(85, lhs_as_bytes))); }),
            "failed to decode Protobuf message: EqualInner.lhs: OperatorOption.inner: Operator.option: "
            "invalid wire type: LengthDelimited (expected Varint)");
  // 0x08 is field 1 as a varint, but the members of the option are messages. Decoding the option
  // alone also leaves out the Operator.option context.
  EXPECT_EQ(error_of([&] { pb::decode<mirror::OperatorOption>(Bytes{0x08, 0x00}); }),
            "failed to decode Protobuf message: OperatorOption.inner: invalid wire type: Varint (expected "
            "LengthDelimited)");
}

// Sub-graphs nest operators in operators: 100 message levels below the top decode, 101 do not.
TEST(OperatorMirror, RecursionBudget) {
  // Operator > OperatorOption > SubGraphInner > SubGraph > OperatorGroup > Operator: five levels.
  auto nest = [](Bytes innermost) {
    Bytes b = std::move(innermost);
    // Each turn wraps the bytes from the inside out in those five messages, so 20 turns make 100
    // levels. Member 126 is the sub-graph kind.
    for (int i = 0; i < 20; ++i) b = member(2, member(126, member(3, member(4, member(1, b)))));
    return b;
  };
  EXPECT_NO_THROW(pb::decode<mirror::Operator>(nest({})));
  // One empty option inside the innermost operator adds level 101. The 34 characters compared are
  // the common prefix of decode errors; the check after it looks for the cause.
  EXPECT_EQ(error_of([&] { pb::decode<mirror::Operator>(nest(member(2, {}))); }).substr(0, 34),
            "failed to decode Protobuf message:");
  EXPECT_NE(error_of([&] { pb::decode<mirror::Operator>(nest(member(2, {}))); }).find("recursion limit reached"),
            std::string::npos);
}

TEST(AtenMirror, BytesAndChains) {
  auto scalar = [](AtenScalar s) { return AtenOperator{AtenOperator::AddScalar{s}}; };
  struct Row {
    AtenOperator op;
    Bytes bytes;
  };
  // Integers use the zigzag form, so 5 is written as 0x0A and -1 as 0x01, while 0 leaves its
  // member empty. 1.5 is an eight-byte double in little-endian order.
  std::vector<Row> rows{
      {AtenOperator{AtenOperator::Noop{}}, {0x0A, 0x00}},
      {AtenOperator{AtenOperator::AddTensor{}}, {0x12, 0x00}},
      {scalar({}), {0x1A, 0x04, 0x0A, 0x02, 0x0A, 0x00}},
      {scalar({AtenScalar::Int{5}}), {0x1A, 0x06, 0x0A, 0x04, 0x12, 0x02, 0x08, 0x0A}},
      {scalar({AtenScalar::Int{-1}}), {0x1A, 0x06, 0x0A, 0x04, 0x12, 0x02, 0x08, 0x01}},
      {scalar({AtenScalar::Int{0}}), {0x1A, 0x04, 0x0A, 0x02, 0x12, 0x00}},
      {scalar({AtenScalar::Float{1.5}}),
       {0x1A, 0x0D, 0x0A, 0x0B, 0x1A, 0x09, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(aten_to_proto_bytes(r.op), r.bytes);
    EXPECT_EQ(aten_from_bytes(r.bytes), r.op);
  }
  // No bytes at all read as the default operator, and an AddScalar without its scalar gets the
  // default scalar.
  EXPECT_EQ(aten_from_bytes(Bytes{}), AtenOperator{});
  EXPECT_EQ(aten_from_bytes(Bytes{0x1A, 0x00}), scalar({}));
  // Unknown fields are skipped both next to the member, here field 4, and inside it, as in the
  // next line.
  EXPECT_EQ(aten_from_bytes(Bytes{0x0A, 0x00, 0x20, 0x01}), AtenOperator{});
  EXPECT_EQ(aten_from_bytes(Bytes{0x0A, 0x02, 0x08, 0x01}), AtenOperator{});
  // Here the scalar is present but has no member, which is an error, unlike the missing scalar
  // accepted above.
  EXPECT_EQ(chain_of([] { aten_from_bytes(Bytes{0x1A, 0x02, 0x0A, 0x00}); }),
            (std::vector<std::string>{"failed to convert `crate :: proxy :: operator :: AtenOperator`",
                                      "failed to convert `crate :: proxy :: operator :: AtenOperator`",
                                      "failed to convert `scalar`",
                                      "empty object `crate :: proxy :: operator :: Scalar`"}));
  EXPECT_EQ(chain_of([] { aten_from_bytes(Bytes{0x08, 0x00}); }).size(), 2u);  // the decode error
}

TEST(PrimitiveMirror, BytesAndChains) {
  using K = PrimitiveOperator::Kind;
  struct Row {
    PrimitiveOperator op;
    Bytes bytes;
  };
  // The axes are packed, so a 0 inside the list is written. Add is the zero value of the operation
  // kind and is left out of the Reduce row, while Max appears as 0x10 0x04.
  std::vector<Row> rows{
      {{K::Noop, {}, {}}, {0x0A, 0x00}},
      {{K::Stride, {}, {}}, {0x82, 0x01, 0x00}},
      {{K::Sub, {}, {}}, {0x8A, 0x01, 0x00}},
      {{K::Broadcast, {0, 1}, {}}, {0x1A, 0x04, 0x0A, 0x02, 0x00, 0x01}},
      {{K::Broadcast, {}, {}}, {0x1A, 0x00}},
      {{K::Permute, {0, 2, 1}, {}}, {0x52, 0x05, 0x0A, 0x03, 0x00, 0x02, 0x01}},
      {{K::Reduce, {1}, BinaryOpKind::Max}, {0x6A, 0x05, 0x0A, 0x01, 0x01, 0x10, 0x04}},
      {{K::Reduce, {2, 3}, BinaryOpKind::Add}, {0x6A, 0x04, 0x0A, 0x02, 0x02, 0x03}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(primitive_to_proto_bytes(r.op), r.bytes);
    EXPECT_EQ(primitive_from_bytes(r.bytes), r.op);
  }
  // The same axes sent one by one, each with its own key, must read like the packed list.
  EXPECT_EQ(primitive_from_bytes(Bytes{0x1A, 0x04, 0x08, 0x00, 0x08, 0x01}), (PrimitiveOperator{K::Broadcast, {0, 1}, {}}));
  // Key 0x92 0x01 is member 18, one past Sub, which is member 17. It is unknown and leaves the
  // default operator.
  EXPECT_EQ(primitive_from_bytes(Bytes{0x92, 0x01, 0x00}), PrimitiveOperator{});
  EXPECT_EQ(primitive_from_bytes(Bytes{0x12, 0x02, 0x08, 0x01}), (PrimitiveOperator{K::Add, {}, {}}));
  // Field 2 carries the operation kind 6, which names no kind and is refused in conversion, after
  // a successful decode.
  EXPECT_EQ(chain_of([] { primitive_from_bytes(Bytes{0x6A, 0x02, 0x10, 0x06}); }),
            (std::vector<std::string>{"failed to convert `crate :: proxy :: operator :: PrimitiveOperator`",
                                      "failed to convert `crate :: proxy :: operator :: PrimitiveOperator`",
                                      "failed to convert `op_kind`",
                                      "invalid ident `crate :: proxy :: operator :: BinaryOpKind`"}));
  EXPECT_EQ(to_string(OperatorOption(op::Primitive{{}, t(0), {K::Reduce, {0, 2}, BinaryOpKind::Min}})),
            "Primitive\nReduce with Min\n[0, 2]");
}

}  // namespace
}  // namespace npu_ir
