// The mirror of the tensor-unit contraction: bytes of examples,
// defaults, failure chains and round trips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "npu_ir/operator.h"
#include "npu_ir/operator_proxy.h"
#include "npu_ir/tu_contraction_proxy.h"
#include "npu_ir/tu_units/testing.h"
#include "npu_utils/compact.h"
#include "program_random.h"

namespace npu_ir {
namespace {

namespace pb = npu_utils::proto;
namespace tc = proxy::tu_contraction;
using Bytes = std::vector<uint8_t>;
using mirror_testing::chain_of;

// Checks the wire form of the tensor-unit contraction record and its way back. The tests build IR
// records with this axis helper, convert them with to_mirror, and compare the encoded bytes with
// hand-assembled ones. Random records go through decode and from_mirror as well, alone and inside
// an Operator, and are compared by their compact bytes. The failure test runs from_mirror on
// undecodable tags and types and reads the chain of messages.
tu_ops::TuContractionAxis axis(std::string label, uint64_t size, bool input, bool filter, bool contraction) {
  return {npu_ir_common::AxisTag::label(std::move(label)), size, input, filter, contraction};
}

TEST(TuContractionMirror, Bytes) {
  tu_ops::TuContraction c;
  c.input_element_type = tu_ops::testing::int8();
  c.filter_element_type = tu_ops::testing::int8();
  const tc::TuContraction m = tc::to_mirror(c);
  const Bytes types = pb::encode_to_vec(m);
  // Only the two element types are on the wire.
  Bytes expected = {0x0a, static_cast<uint8_t>(m.input_element_type.size())};
  expected.insert(expected.end(), m.input_element_type.begin(), m.input_element_type.end());
  expected.push_back(0x12);
  // One byte holds the length only while the type message is shorter than 128 bytes; a longer one
  // would need a two-byte varint here.
  expected.push_back(static_cast<uint8_t>(m.filter_element_type.size()));
  expected.insert(expected.end(), m.filter_element_type.begin(), m.filter_element_type.end());
  EXPECT_FALSE(m.input_element_type.empty());
  EXPECT_EQ(types, expected);

  // An axis of size 0 without flags writes its tag only.
  tu_ops::TuContraction one;
  // Size 0 and false flags are protobuf defaults, so they leave no bytes and the tag's field 1
  // stands alone.
  one.slice = {axis("h", 0, false, false, false)};
  const tc::TuContractionAxis a = tc::to_mirror(one).slice.at(0);
  Bytes tag_only = {0x0a, static_cast<uint8_t>(a.tag.size())};
  tag_only.insert(tag_only.end(), a.tag.begin(), a.tag.end());
  EXPECT_EQ(pb::encode_to_vec(a), tag_only);

  // Fields 3 to 14 are repeated axis messages, one field per axis, with no wrapping list message
  // and nothing written for an empty level: the axis of `lat` is field 14 itself.
  tu_ops::TuContraction last;
  last.lat = {axis("k", 3, false, false, true), axis("j", 2, false, false, true)};
  const tc::TuContraction lm = tc::to_mirror(last);
  Bytes levels = pb::encode_to_vec(lm);
  // Drops the element types in front: two keys and two lengths of one byte each, hence 4, plus
  // both bodies.
  levels.erase(levels.begin(), levels.begin() + static_cast<long>(4 + lm.input_element_type.size() +
                                                                    lm.filter_element_type.size()));
  Bytes want;
  for (const tc::TuContractionAxis& x : lm.lat) {
    const Bytes body = pb::encode_to_vec(x);
    // 0x72 is 14 * 8 + 2, the key of field 14 with a length-delimited body; it is repeated for
    // each axis.
    want.push_back(0x72);
    want.push_back(static_cast<uint8_t>(body.size()));
    want.insert(want.end(), body.begin(), body.end());
  }
  EXPECT_EQ(levels, want);
}

TEST(TuContractionMirror, RoundTripKeepsOrder) {
  mirror_testing::ProgramRandom rnd;
  for (int round = 0; round < 50; ++round) {
    tu_ops::TuContraction c;
    c.input_element_type = rnd.element_type();
    c.filter_element_type = rnd.element_type();
    auto level = [&] {
      return rnd.list<tu_ops::TuContractionAxis>(
          [&] { return axis(rnd.coin() ? "h" : "w", rnd.u64(), rnd.coin(), rnd.coin(), rnd.coin()); });
    };
    // These are the twelve axis lists of fields 3 to 14; a list added to the record must be added
    // here to be covered.
    for (auto* l : {&c.slice, &c.gat, &c.outer_acc, &c.acc, &c.shift_reuse, &c.shift_reuse_acc, &c.feed_reuse,
                    &c.feed_reuse_acc, &c.mac_rows, &c.dpe_reg_tile, &c.dpe_elementwise, &c.lat}) {
      *l = level();
    }
    c.gat.push_back(c.gat.empty() ? axis("c", 2, true, true, true) : c.gat.back());  // two equal axes stay two
    const Bytes bytes = pb::encode_to_vec(tc::to_mirror(c));
    const tu_ops::TuContraction back = tc::from_mirror(pb::decode<tc::TuContraction>(bytes));
    ASSERT_EQ(npu_utils::compact::to_bytes(back), npu_utils::compact::to_bytes(c));

    // The same contraction embedded in an operator, which must read back as faithfully as the bare
    // record.
    const Operator o("contraction", op::LowLevelTuContraction{{TensorIndex(1)}, TensorIndex(2), c});
    const pb::Bytes op_bytes = pb::encode_to_vec(proxy::operator_::to_mirror(o));
    const Operator op_back = proxy::operator_::from_mirror(pb::decode<proxy::operator_::Operator>(op_bytes));
    EXPECT_EQ(npu_utils::compact::to_bytes(op_back), npu_utils::compact::to_bytes(o));
  }
}

TEST(TuContractionMirror, FailureNames) {
  tc::TuContraction m;
  m.gat.resize(3);
  m.gat[0].tag = npu_ir_common::AxisTag::label("a").to_proto_bytes();
  m.gat[1].tag = m.gat[0].tag;
  // A lone 0xff is an unfinished varint, so this tag cannot decode. The two equal tags before it
  // convert, and the chain names the list but not the position.
  m.gat[2].tag = {0xff};
  const auto chain = chain_of([&] { tc::from_mirror(m); });
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + 3),
            (std::vector<std::string>{"failed to convert `gat`", "failed to convert `axes`", "failed to convert `tag`"}));
  // The element types come first.
  m.input_element_type = {0xff};
  // The bad tag in gat is still there, so this shows that conversion stops at the first failing
  // field.
  EXPECT_EQ(chain_of([&] { tc::from_mirror(m); }).front(), "failed to convert `input_element_type`");
}

}  // namespace
}  // namespace npu_ir
