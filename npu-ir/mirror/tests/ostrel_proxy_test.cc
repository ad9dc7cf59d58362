// The first-generation command's mirror: bytes of the stage messages, the defaults of absent parts,
// the failure chains of both directions, the compact form's variant checks, and randomised round
// trips through both forms.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "npu_ir/ostrel_proxy.h"
#include "npu_ir/pass_ops_proxy.h"
#include "npu_ir/tu_units/ostrel.h"
#include "mirror_round_trip.h"
#include "npu_utils/compact.h"
#include "npu_utils/testing.h"
#include "program_random.h"

namespace npu_ir {
namespace {

namespace pb = npu_utils::proto;
namespace compact = npu_utils::compact;
namespace m = proxy::ostrel;
namespace o = tu_ops::ostrel;
using Bytes = std::vector<uint8_t>;
using mirror_testing::chain_of;
using npu_utils::testing::error_of;

// Tests the mirror of the first-generation tensor-unit command in both directions, together with
// the compact form. Messages are built by hand by choosing oneof members by index, and are either
// encoded and compared with literal bytes or given to from_mirror. What is read back is compared
// with IR defaults through compact bytes. The failure tests compare the chain of messages from the
// outermost layer down to the cause, starting from the type path kept here. Random commands
// finally go through both forms with the shared round-trip helper.
const std::string kPath = "crate :: proxy :: tu_ops :: ostrel :: ";
const std::string kIntError = "out of range integral type conversion attempted";

template <class T>
Bytes bytes_of(const T& msg) {
  return pb::encode_to_vec(msg);
}

template <class T>
Bytes reencoded(const Bytes& b) {
  // Decoding first shows that a member with an empty body is remembered as chosen and not dropped
  // as a default.
  return pb::encode_to_vec(pb::decode<T>(b));
}

// Two commands count as equal in these tests when their compact bytes are.
Bytes compact_of(const o::Command& c) { return compact::to_bytes(c); }

TEST(OstrelMirror, MessageBytes) {
  m::FetchNetwork zero;
  m::FetchNetwork dpe;
  dpe.feed_to_dpe = true;
  m::WriteToRegisterFile vrf;
  vrf.register_file_type = 1;
  m::BroadcastKind inner0;
  // A oneof is an optional variant, and the index used here is one less than the field number:
  // index 1 is written under field 2, key 0x12.
  inner0.inner.emplace(std::in_place_index<1>, m::InnerBroadcastInner{});
  m::TailContractionMode add3;
  add3.inner.emplace(std::in_place_index<1>, m::TailContractionMode::AddInner{3});
  m::HeadContractionMode add01;
  // Both axes go into one packed list, 0x0a 0x02 0x00 0x01, in which the axis 0 keeps its byte.
  add01.inner.emplace(std::in_place_index<1>, m::HeadContractionMode::AddInner{{0, 1}});
  m::InitialOperation pad5;
  pad5.inner.emplace(std::in_place_index<0>, m::InitialOperation::ZeroPadLeftInner{5});
  m::InitialOperation slice0;
  // The offset stays at 0 and is not written, yet the key of the chosen member is, giving 0x12
  // 0x00.
  slice0.inner.emplace(std::in_place_index<1>, m::InitialOperation::SliceInner{});
  struct Row {
    std::string what;
    Bytes actual;
    Bytes expected;
  };
  // Plain fields at their default vanish, chosen members do not. In the last row the varint stands
  // for 2^32, whose low 32 bits are 0, so the group id leaves nothing to write.
  const std::vector<Row> rows = {
      {"a zero fetch network", bytes_of(zero), {}},
      {"feed_to_dpe", bytes_of(dpe), {0x30, 0x01}},
      {"vector register file", bytes_of(vrf), {0x08, 0x01}},
      {"InnerBroadcast 0", bytes_of(inner0), {0x12, 0x00}},
      {"tail Add 3", bytes_of(add3), {0x12, 0x02, 0x08, 0x03}},
      {"head Add [0, 1]", bytes_of(add01), {0x12, 0x04, 0x0a, 0x02, 0x00, 0x01}},
      {"ZeroPadLeft 5", bytes_of(pad5), {0x0a, 0x02, 0x08, 0x05}},
      {"Slice 0", bytes_of(slice0), {0x12, 0x00}},
      {"an empty transpose engine", bytes_of(m::TransposeEngine{}), {}},
      // Decoded and written back unchanged.
      {"no left padding", reencoded<m::LeftPadding>({0x0a, 0x00}), {0x0a, 0x00}},
      {"left padding 0", reencoded<m::LeftPadding>({0x12, 0x00}), {0x12, 0x00}},
      {"tail Max 0", reencoded<m::TailContractionMode>({0x1a, 0x00}), {0x1a, 0x00}},
      // A uint32 keeps the low 32 bits of its varint.
      {"group id 2^32", bytes_of(pb::decode<proxy::pass_ops::ValidBranchIds::ValidGroupInner>(
                            Bytes{0x08, 0x80, 0x80, 0x80, 0x80, 0x10})),
       {}},
  };
  for (const Row& r : rows) EXPECT_EQ(r.actual, r.expected) << r.what;

  // The IR's unit stages and optional parts are written as members, never left out.
  o::CommandTuExec c;
  const m::Command msg = m::to_mirror(o::Command::TuExec{c});
  // This reference points into msg, which therefore has to stay alive for the checks below.
  const auto& exec = *std::get<0>(*msg.inner).inner;
  // An absent adder tree is stated by choosing the first member, 0x0a 0x00, so the holder is
  // present and not empty.
  EXPECT_EQ(bytes_of(*exec.global_adder_tree), (Bytes{0x0a, 0x00}));
  EXPECT_EQ(bytes_of(*exec.fetch_unit->fetch_sequencer->buffer), (Bytes{0x0a, 0x00}));
  // The padding works differently: when there is none, the field itself is absent.
  EXPECT_FALSE(exec.fetch_unit->fetch_sequencer->padding.has_value());
}

TEST(OstrelMirror, DefaultsOfAbsentParts) {
  // The default command is an execute command with default stages, and the three incomplete
  // messages below must all lead to it.
  const o::Command default_exec;
  // No command, a command without its record, a record without fields.
  EXPECT_EQ(compact_of(m::from_mirror(std::nullopt)), compact_of(default_exec));
  m::Command no_record;
  // Chooses the execute member but leaves the record inside it unset.
  no_record.inner.emplace(std::in_place_index<0>);
  EXPECT_EQ(compact_of(m::from_mirror(no_record)), compact_of(default_exec));
  m::Command empty_record;
  empty_record.inner.emplace(std::in_place_index<0>, m::Command::TuExecInner{m::CommandTuExec{}});
  EXPECT_EQ(compact_of(m::from_mirror(empty_record)), compact_of(default_exec));
  m::Command sto_trf;
  // The second member without a record must keep its kind, not fall back to the execute command.
  sto_trf.inner.emplace(std::in_place_index<1>);
  EXPECT_EQ(compact_of(m::from_mirror(sto_trf)), compact_of(o::Command::StoTrf{}));

  // A present stage without its record is the stage's default.
  m::CommandTuExec exec;
  // Member 1 says that the stage exists. Its record is missing, so the fields come from the
  // default while the stage stays present.
  exec.transpose_engine.emplace().inner.emplace(std::in_place_index<1>);
  m::Command with_te;
  with_te.inner.emplace(std::in_place_index<0>, m::Command::TuExecInner{exec});
  const o::Command back = m::from_mirror(with_te);
  ASSERT_TRUE(back.tu_exec()->transpose_engine.has_value());
  EXPECT_EQ(compact::to_bytes(*back.tu_exec()->transpose_engine), compact::to_bytes(o::TransposeEngine{}));

  // A feed-buffer operation without member is a Slice at offset 0, as on the second generation.
  m::CommandTuExec ops;
  ops.operation_unit.emplace().inner.emplace(std::in_place_index<1>);
  // Resizing to 1 adds a single operation with no member chosen, on the path through the stage
  // holder, the operation unit and its feed buffer.
  std::get<1>(*ops.operation_unit->inner).operation_unit.emplace().feed_buffer.emplace().operations.resize(1);
  m::Command with_ops;
  with_ops.inner.emplace(std::in_place_index<0>, m::Command::TuExecInner{ops});
  EXPECT_EQ(npu_utils::debug_string(m::from_mirror(with_ops).tu_exec()->operation_unit->feed_buffer.operations),
            "[Slice { offset: 0 }]");

  // Paddings: a count of 0 is a padding; absent paddings are none.
  m::FetchPadding padding;
  padding.inner.emplace(std::in_place_index<1>);
  // The tag is stored as encoded bytes, so it is produced by the AxisTag itself.
  std::get<1>(*padding.inner).last_axis = npu_ir_common::AxisTag::label("t").to_proto_bytes();
  // Chooses the padding member with its count left at 0. The right side is not touched, so the two
  // sides show the difference between a padding of 0 and none.
  std::get<1>(*padding.inner).left_padding.emplace().inner.emplace(std::in_place_index<1>,
                                                                    m::LeftPadding::PaddingInner{});
  m::CommandTuExec padded;
  padded.fetch_unit.emplace().fetch_sequencer.emplace().padding = padding;
  m::Command with_padding;
  with_padding.inner.emplace(std::in_place_index<0>, m::Command::TuExecInner{padded});
  // Copied by value, because the command returned by from_mirror is a temporary that ends with
  // this statement.
  const auto pad = m::from_mirror(with_padding).tu_exec()->fetch_unit.fetch_sequencer.padding;
  ASSERT_TRUE(pad.has_value());
  // std::get would throw if the padding had been read as another alternative, so this also checks
  // the kind of padding.
  EXPECT_EQ(std::get<o::LastAxisPad>(*pad).left_padding, std::optional<uint64_t>(0));
  EXPECT_EQ(std::get<o::LastAxisPad>(*pad).right_padding, std::nullopt);
}

// A command message holding one execute record.
m::Command exec_command(m::CommandTuExec exec) {
  // Wraps the record in the first member of the command, the layer that the chains below report as
  // inner.
  m::Command c;
  c.inner.emplace(std::in_place_index<0>, m::Command::TuExecInner{std::move(exec)});
  return c;
}

TEST(OstrelMirror, ReadFailures) {
  const std::string cmd = "failed to convert `" + kPath + "Command`";
  m::CommandTuExec bad_type;
  // 0xff announces a further byte that is not there, so the type cannot be decoded. The text of
  // that cause is the decoder's and is not pinned in the table.
  bad_type.output_element_type = {0xff};
  m::CommandTuExec empty_gat;
  // The holder is present without a member, which is an error; a holder that is absent takes its
  // default.
  empty_gat.global_adder_tree.emplace();
  m::CommandTuExec bad_mode;
  bad_mode.global_adder_tree.emplace().inner.emplace(std::in_place_index<1>);
  // Two values are involved here: the member chosen above makes the stage present, and the mode 2
  // in its record is what gets refused.
  std::get<1>(*bad_mode.global_adder_tree->inner).global_adder_tree.emplace().contraction_mode = 2;
  m::CommandTuExec empty_left;
  // The reference leads into empty_left, so filling it in below changes the record that is later
  // copied into the table.
  auto& last = empty_left.fetch_unit.emplace().fetch_sequencer.emplace().padding.emplace().inner.emplace(
      std::in_place_index<1>);
  std::get<1>(last).last_axis = npu_ir_common::AxisTag::label("t").to_proto_bytes();
  // The left padding exists but says neither none nor a count, unlike the padding of 0 in the
  // defaults test.
  std::get<1>(last).left_padding.emplace();
  m::CommandTuExec empty_head;
  empty_head.operation_unit.emplace().inner.emplace(std::in_place_index<1>);
  // Here the mode is created without choosing a member, deep inside an otherwise default
  // dot-product engine.
  std::get<1>(*empty_head.operation_unit->inner).operation_unit.emplace().dot_product_engine.emplace()
      .head_contraction_mode.emplace();
  m::CommandTuExec bad_te;
  bad_te.transpose_engine.emplace().inner.emplace(std::in_place_index<1>);
  std::get<1>(*bad_te.transpose_engine->inner).transpose_engine.emplace().element_type = {0xff};
  m::Command bad_rf;
  // The register file belongs to the second command kind, so this message is built directly and
  // not with exec_command.
  bad_rf.inner.emplace(std::in_place_index<1>);
  std::get<1>(*bad_rf.inner).inner.emplace().load_tensor_register_file.emplace().load_register_file.emplace()
      .write_to_rf.emplace().register_file_type = 2;
  m::CommandTuExec empty_op;
  // The broadcast kind is present and empty, two levels into a fetch unit that has no holder
  // around it.
  empty_op.fetch_unit.emplace().fetch_network.emplace().broadcast_kind.emplace();

  struct Row {
    std::string what;
    m::Command msg;
    std::vector<std::string> head;
    std::string last;  // empty: the decoder's own text
  };
  // The chain follows the nesting. A stage with a holder adds the field name, the type path of the
  // holder and the field name inside it, while the fetch unit adds its field name alone. A command
  // without a member fails at once, so its expected head is empty.
  const std::vector<Row> rows = {
      {"no member", m::Command{}, {}, "empty object `" + kPath + "Command`"},
      {"an element type that does not decode", exec_command(bad_type),
       {cmd, "failed to convert `inner`", "failed to convert `output_element_type`"}, ""},
      {"an adder-tree holder without member", exec_command(empty_gat),
       {cmd, "failed to convert `inner`", "failed to convert `global_adder_tree`"},
       "empty object `" + kPath + "OptionGlobalAdderTree`"},
      {"contraction mode 2", exec_command(bad_mode),
       {cmd, "failed to convert `inner`", "failed to convert `global_adder_tree`",
        "failed to convert `" + kPath + "OptionGlobalAdderTree`", "failed to convert `global_adder_tree`",
        "failed to convert `contraction_mode`"},
       "invalid ident `" + kPath + "global_adder_tree :: ContractionMode`"},
      {"a left padding without member", exec_command(empty_left),
       {cmd, "failed to convert `inner`", "failed to convert `fetch_unit`", "failed to convert `fetch_sequencer`",
        "failed to convert `padding`", "failed to convert `" + kPath + "fetch_unit :: fetch_sequencer ::\nFetchPadding`",
        "failed to convert `left_padding`"},
       "empty object `" + kPath + "fetch_unit :: fetch_sequencer ::\nLeftPadding`"},
      {"a head mode without member", exec_command(empty_head),
       {cmd, "failed to convert `inner`", "failed to convert `operation_unit`",
        "failed to convert `" + kPath + "OptionOperationUnit`", "failed to convert `operation_unit`",
        "failed to convert `dot_product_engine`", "failed to convert `head_contraction_mode`"},
       "empty object `" + kPath + "operation_unit :: dot_product_engine ::\nHeadContractionMode`"},
      {"a transpose engine element type", exec_command(bad_te),
       {cmd, "failed to convert `inner`", "failed to convert `transpose_engine`",
        "failed to convert `" + kPath + "OptionTransposeEngine`", "failed to convert `transpose_engine`",
        "failed to convert `element_type`"},
       ""},
      {"register file type 2", bad_rf,
       {cmd, "failed to convert `inner`", "failed to convert `load_tensor_register_file`",
        "failed to convert `load_register_file`", "failed to convert `write_to_rf`", "failed to convert `register_file_type`"},
       "invalid ident `" + kPath + "load_register_file :: RegisterFileType`"},
      {"a broadcast kind without member", exec_command(empty_op),
       {cmd, "failed to convert `inner`", "failed to convert `fetch_unit`", "failed to convert `fetch_network`",
        "failed to convert `broadcast_kind`"},
       "empty object `" + kPath + "fetch_unit :: fetch_network ::\nBroadcastKind`"},
  };
  for (const Row& r : rows) {
    const auto chain = chain_of([&] { m::from_mirror(r.msg); });
    // The chain must be longer than the head, because the cause comes after it. This also keeps
    // the range copied in the next line inside the chain.
    ASSERT_GT(chain.size(), r.head.size()) << r.what;
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + static_cast<long>(r.head.size())), r.head) << r.what;
    // The last message is compared only where the mirror words it itself.
    if (!r.last.empty()) {
      EXPECT_EQ(chain.back(), r.last) << r.what;
    }
  }
}

TEST(OstrelMirror, WriteFailures) {
  // 2^32 is the first value that does not fit the 32-bit fields for tilings and promoted axes.
  constexpr uint64_t kBig = uint64_t{1} << 32;
  o::CommandTuExec tilings;
  // The 1 in front fits, so the conversion has to look past the first element to fail.
  tilings.operation_unit.emplace().feed_buffer.tilings = {1, kBig};
  o::CommandTuExec promoted;
  promoted.global_adder_tree.emplace().promoted_axes = {kBig};
  o::CommandTuExec fits;
  // 4294967295 is the largest value that fits, and both lists must accept it.
  fits.operation_unit.emplace().feed_buffer.tilings = {kBig - 1};
  fits.global_adder_tree.emplace().promoted_axes = {kBig - 1};
  // On writing, the stage name appears twice, for the field and for the record inside the holder,
  // but the type path seen in read failures is not among the layers.
  EXPECT_EQ(chain_of([&] { m::to_mirror(o::Command::TuExec{tilings}); }),
            (std::vector<std::string>{"failed to convert `inner`", "failed to convert `operation_unit`",
                                      "failed to convert `operation_unit`", "failed to convert `feed_buffer`",
                                      "failed to convert `tilings`", kIntError}));
  EXPECT_EQ(chain_of([&] { m::to_mirror(o::Command::TuExec{promoted}); }),
            (std::vector<std::string>{"failed to convert `inner`", "failed to convert `global_adder_tree`",
                                      "failed to convert `global_adder_tree`", "failed to convert `promoted_axes`",
                                      kIntError}));
  // chain_of hands back this marker as its last entry when nothing was thrown.
  EXPECT_EQ(chain_of([&] { m::to_mirror(o::Command::TuExec{fits}); }).back(), "<no error>");
}

TEST(OstrelMirror, CompactVariantChecks) {
  const Bytes sto_vrf = compact_of(o::Command::StoVrf{});
  ASSERT_GE(sto_vrf.size(), 4u);
  // The compact form starts with the variant index in four bytes, lowest first, and StoVrf is the
  // third of three commands.
  EXPECT_EQ(Bytes(sto_vrf.begin(), sto_vrf.begin() + 4), (Bytes{0x02, 0x00, 0x00, 0x00}));
  Bytes bad = sto_vrf;
  // Index 3 is one past the last command. The bytes after it are left alone, so the index is the
  // one thing wrong.
  bad[0] = 3;
  EXPECT_EQ(error_of([&] { compact::from_bytes<o::Command>(bad); }),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(error_of([&] { compact::from_bytes<o::HeadContractionMode>(Bytes{3, 0, 0, 0}); }),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // Index 2 is the highest valid one here, and its alternative needs no bytes beyond the index.
  EXPECT_EQ(compact::from_bytes<o::HeadContractionMode>(Bytes{2, 0, 0, 0}).index(), 2u);
  // The optional transpose engine: index 2 is no variant.
  Bytes te = compact::to_bytes(tu_ops::OptionStage<o::TransposeEngine>());
  // The optional stage has two variants, 0 and 1, and reports the same kind of error with its own
  // limit.
  te[0] = 2;
  EXPECT_EQ(error_of([&] { compact::from_bytes<tu_ops::OptionStage<o::TransposeEngine>>(te); }),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

// Random commands through their messages and their compact form: sizes equal written lengths and
// both read back to the same command.
TEST(OstrelMirror, RandomRoundTrip) {
  mirror_testing::ProgramRandom rnd;
  for (int round = 0; round < 300; ++round) {
    // The helper's fatal check returns from the helper and not from this loop, so later rounds
    // still run after a mismatch. The round number passed along tells which command failed.
    mirror_testing::expect_round_trip(
        rnd.command(), [](const o::Command& v) { return m::to_mirror(v); },
        [](m::Command msg) { return m::from_mirror(std::move(msg)); }, round);
  }
}

}  // namespace
}  // namespace npu_ir
