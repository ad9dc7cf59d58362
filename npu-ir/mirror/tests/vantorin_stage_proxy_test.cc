// The second generation's closing stages, contexts and fetch records through their mirror
// messages: bytes, the defaults of absent parts, the failure chains, the refusal of values the
// messages cannot hold, and randomised round trips.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "npu_ir/tu_ops/vantorin/stage_proxy.h"
#include "npu_ir/vantorin_proxy.h"
#include "npu_utils/compact.h"
#include "vantorin_random.h"

namespace npu_ir {
namespace {

namespace pb = npu_utils::proto;
namespace compact = npu_utils::compact;
namespace v = tu_ops::vantorin;
namespace vp = tu_ops::vantorin::proxy;
namespace vm = proxy::vantorin;
using Bytes = std::vector<uint8_t>;
using mirror_testing::chain_of;
using Chain = std::vector<std::string>;

const std::string kPath = "crate :: proxy :: tu_ops :: vantorin :: ";
std::string failed(const std::string& name) { return "failed to convert `" + name + "`"; }

// M is named by the caller and is also the return type; for optional stages it is a std::optional
// of the message.
template <class IR, class M>
M to(IR v) {
  return vm::to_mirror<IR, M>(std::move(v));
}
// Passes the message as a present optional, so the tests use the same form of conversion as
// from_absent does.
template <class IR, class M>
IR from(M m) {
  return vm::from_mirror<IR, std::optional<M>>(std::optional<M>(std::move(m)));
}
// For a field that is missing in its parent. There is no argument, so both types have to be given.
template <class IR, class M>
IR from_absent() {
  return vm::from_mirror<IR, std::optional<M>>(std::nullopt);
}

// Checks fixed bytes in both directions. A round trip alone would not notice two members that were
// swapped in the writer and the reader alike.
TEST(VantorinStageMirror, ContextBytes) {
  struct Row {
    v::ExecutionContext context;
    Bytes want;
  };
  // The first byte is the member key: 0x0a is member 1 (1 * 8 + 2) and 0x12 member 2. False is not
  // written, so Main{false} has length 0, while Main{true} has the two bytes 0x08 0x01: field 1
  // with the value 1.
  const Row rows[] = {
      {v::context::Main{false}, {0x0a, 0x00}},
      {v::context::Main{true}, {0x0a, 0x02, 0x08, 0x01}},
      {v::context::Sub{}, {0x12, 0x00}},
  };
  for (const Row& r : rows) {
    const Bytes b = pb::encode_to_vec(to<v::ExecutionContext, vp::ExecutionContext>(r.context));
    EXPECT_EQ(b, r.want);
    EXPECT_EQ(from<v::ExecutionContext>(pb::decode<vp::ExecutionContext>(b)), r.context);
  }
  // Id 0 keeps its member key with an empty body, so it can be told from Random when it is read.
  EXPECT_EQ(pb::encode_to_vec(to<v::ExecutionContextId, vp::ExecutionContextId>(v::context_id::Id{0})),
            (Bytes{0x12, 0x00}));
  EXPECT_EQ(from<v::ExecutionContextId>(pb::decode<vp::ExecutionContextId>(Bytes{0x12, 0x00})),
            v::ExecutionContextId(v::context_id::Id{0}));
  // Missing altogether gives the default, but a message that is present without a member is an
  // error, as the next check shows.
  EXPECT_EQ((from_absent<v::ExecutionContext, vp::ExecutionContext>()), v::ExecutionContext(v::context::Main{false}));
  EXPECT_EQ(chain_of([] { from<v::ExecutionContextId>(vp::ExecutionContextId{}); }),
            (Chain{"empty object `" + kPath + "ExecutionContextId`"}));
}

// Three states must be kept apart: a part that is missing, a part that is present with nothing
// set, and a member chosen without its body. Each has its own expected result.
TEST(VantorinStageMirror, AbsentPartsGiveDefaults) {
  // An absent commit target, or a Sram member without its unit: Sram with the default unit.
  const v::CommitTo sram_default = v::commit_to::Sram{};
  EXPECT_EQ((from_absent<v::CommitTo, vp::CommitTo>()), sram_default);
  // The two bytes are member 1 with an empty body, so the target is known to be Sram but its unit
  // is missing.
  EXPECT_EQ(from<v::CommitTo>(pb::decode<vp::CommitTo>(Bytes{0x0a, 0x00})), sram_default);
  // A Trf member without its write: mode Full and no MAC rows, not the first mode.
  const v::CommitTo trf = from<v::CommitTo>(pb::decode<vp::CommitTo>(Bytes{0x12, 0x00}));
  // Must hold before the std::get calls below, which throw when another alternative is active.
  ASSERT_EQ(trf.index(), 1u);
  // Full comes from the default of a missing write. If the missing part were treated as an empty
  // message, the mode would be FirstHalf, as in the check further down.
  EXPECT_EQ(std::get<1>(trf).write_to_tensor_register_file.reg_write_mode, v::RegAccessMode::Full);
  EXPECT_EQ(std::get<1>(trf).write_to_tensor_register_file.mac_rows, 0u);
  // An empty message is the message's zeros: the first mode.
  EXPECT_EQ(from<v::WriteToTensorRegisterFile>(vp::WriteToTensorRegisterFile{}).reg_write_mode,
            v::RegAccessMode::FirstHalf);
  // A commit axis without member is a leaf of the untagged axis.
  const v::CommitUnit unit = from<v::CommitUnit>(pb::decode<vp::CommitUnit>(Bytes{0x42, 0x00}));
  // 0x42 is field 8 with a length of 0, which is one list entry without content. It must count as
  // one axis and not be dropped, and unlike a commit target without a member it is no error.
  EXPECT_EQ(unit.axis_info_map, std::vector<v::AxisInfo>{v::commit_axis::Leaf{}});
  EXPECT_EQ(unit.execution_context, v::ExecutionContext(v::context::Main{false}));
  // Transpose engine and cast compaction read back with the default contexts.
  vp::TransposeEngine te;
  // The number is the position of the option; 2 must come out as SwapFragmentedLastAxes.
  te.option = 2;
  const v::TransposeEngine engine = from<v::TransposeEngine>(te);
  EXPECT_EQ(engine.option, v::TransposeOption::SwapFragmentedLastAxes);
  // The message has no room for the contexts, so reading fills them with Main{false} and Random.
  EXPECT_EQ(engine.context, v::ExecutionContext(v::context::Main{false}));
  EXPECT_EQ(engine.context_id, v::ExecutionContextId(v::context_id::Random{}));
  // Optional stages: absent and unit member give None, a Some without its stage the default.
  using OptTe = tu_ops::OptionStage<v::TransposeEngine>;
  // A missing wrapper and one that says "none" both read as an empty stage. The third check
  // differs: "some" without a body is a present stage with default values.
  EXPECT_FALSE((from_absent<OptTe, vp::OptionTransposeEngine>().has_value()));
  EXPECT_FALSE(from<OptTe>(vp::OptionTransposeEngine::none()).has_value());
  EXPECT_EQ(from<OptTe>(vp::OptionTransposeEngine::some({})), OptTe(v::TransposeEngine{}));
  // None is written as a present member 1, never left out.
  EXPECT_EQ(pb::encode_to_vec(*to<OptTe, std::optional<vp::OptionTransposeEngine>>(OptTe{})), (Bytes{0x0a, 0x00}));
}

// Compares the start of each error chain, outermost name first, and for some rows its end too.
// Messages with two faults show which field is converted first.
TEST(VantorinStageMirror, FailureChains) {
  const std::string ident = "invalid ident `" + kPath + "RegAccessMode`";
  // Builds a register-file target in which nothing but the mode can be wrong.
  auto trf = [](std::int32_t mode) {
    vp::CommitTo m;
    m.inner.emplace(std::in_place_index<1>, vp::CommitTo::TrfInner{vp::WriteToTensorRegisterFile{{}, 0, mode}});
    return m;
  };
  vp::CommitUnit bad_conversion;
  bad_conversion.conversion = 3;
  vp::CommitUnit bad_axis;
  // Two axes are created and the first stays without a member, which reads as a default leaf. The
  // failure can therefore come only from the second.
  bad_axis.axis_info_map.resize(2);
  bad_axis.axis_info_map[1].inner.emplace(std::in_place_index<0>, vp::AxisInfo::LeafInner{Bytes{0xff}, 0});
  vp::TransposeEngine bad_option;
  // Option and shape are both unreadable; the expected chain names the option, so that one is
  // converted first.
  bad_option.option = -1;
  bad_option.input_shape = {0xff};
  vp::CastCompaction bad_shape;
  bad_shape.input_shape = {0xff};

  // One failing call with its label, the expected first entries of the chain and, optionally, the
  // expected last entry.
  struct Row {
    const char* what;
    std::function<void()> call;
    Chain head;
    // Compared with the end of the chain when it is not empty; otherwise the check is skipped.
    std::string last;
  };
  // The first two rows try a mode above the known range and one below it. The calls hold
  // references to the messages above, so the rows must not outlive them.
  const Row rows[] = {
      {"reg_write_mode 3", [&] { from<v::CommitTo>(trf(3)); },
       {failed(kPath + "CommitTo"), failed("write_to_tensor_register_file"), failed("reg_write_mode"), ident}, ident},
      {"reg_write_mode -1", [&] { from<v::CommitTo>(trf(-1)); },
       {failed(kPath + "CommitTo"), failed("write_to_tensor_register_file"), failed("reg_write_mode"), ident}, ident},
      {"empty commit target", [] { from<v::CommitTo>(vp::CommitTo{}); },
       {"empty object `" + kPath + "CommitTo`"}, ""},
      {"conversion 3", [&] { from<v::CommitUnit>(bad_conversion); },
       {failed("conversion"), "invalid ident `" + kPath + "CommitConversion`"}, ""},
      {"second axis", [&] { from<v::CommitUnit>(bad_axis); },
       {failed("axis_info_map"), failed(kPath + "AxisInfo"), failed("axis_tag_size")}, ""},
      {"option before shape", [&] { from<v::TransposeEngine>(bad_option); },
       {failed("option"), "invalid ident `" + kPath + "TransposeOption`"}, ""},
      {"cast compaction inside its wrapper",
       [&] { from<tu_ops::OptionStage<v::CommitSlicer>>(vp::OptionCastCompaction::some({bad_shape})); },
       {failed(kPath + "OptionCastCompaction"), failed("cast_compaction"), failed("input_shape")}, ""},
      {"empty wrapper", [] { from<tu_ops::OptionStage<v::CommitSlicer>>(vp::OptionCastCompaction{}); },
       {"empty object `" + kPath + "OptionCastCompaction`"}, ""},
  };
  for (const Row& r : rows) {
    const Chain chain = chain_of(r.call);
    // Protects the iterator arithmetic in the next line from a chain that is too short.
    ASSERT_GE(chain.size(), r.head.size()) << r.what;
    EXPECT_EQ(Chain(chain.begin(), chain.begin() + static_cast<long>(r.head.size())), r.head) << r.what;
    if (!r.last.empty()) {
      // For the mode rows this text is also the fourth entry of the head, so it confirms that the
      // chain ends with the identifier.
      EXPECT_EQ(chain.back(), r.last) << r.what;
    }
  }
}

// Contexts that the transpose-engine and cast-compaction messages cannot hold are refused.
TEST(VantorinStageMirror, UnstoredContextsAreRefused) {
  // Main{true} differs from the default Main{false}. Writing it without an error would lose the
  // flag, since reading always fills in the default context.
  v::TransposeEngine dual;
  dual.context = v::context::Main{true};
  v::TransposeEngine sub;
  sub.context = v::context::Sub{};
  v::CommitSlicer with_id;
  // Id 0 looks like a zero value but is not the default, which is Random, so it has to be refused
  // as well.
  with_id.context_id = v::context_id::Id{0};
  const std::string no_form = " has no protobuf form: only its default can be written";
  // The whole chain is compared: the field that failed, then the reason.
  EXPECT_EQ(chain_of([&] { to<v::TransposeEngine, vp::TransposeEngine>(dual); }),
            (Chain{failed("context"), "context" + no_form}));
  EXPECT_EQ(chain_of([&] { to<v::TransposeEngine, vp::TransposeEngine>(sub); }).front(), failed("context"));
  EXPECT_EQ(chain_of([&] { to<v::CommitSlicer, vp::CastCompaction>(with_id); }),
            (Chain{failed("context_id"), "context_id" + no_form}));
  // Inside an optional stage the wrapper's field name comes first.
  EXPECT_EQ(chain_of([&] {
              // The plain record converts to a present stage here, so the wrapper is the outermost
              // level of the error.
              to<tu_ops::OptionStage<v::CommitSlicer>, std::optional<vp::OptionCastCompaction>>(with_id);
            }).front(),
            failed("cast_compaction"));
}

// Encoded lengths: a present broadcast kind counts key, length and member even for Direct; an
// empty sequencer counts its key and zero length.
TEST(VantorinStageMirror, EncodedLengths) {
  vp::FetchNetwork bare;
  // Returns the encoded length of a network whose broadcast kind has the given alternative chosen.
  // Passing nullptr leaves that alternative at its defaults; any other argument is stored into
  // alternative 4 and therefore has to come with index 4.
  auto with_kind = [&](auto member, std::size_t index) {
    vp::FetchNetwork n;
    n.broadcast_kind.emplace();
    // The index is a run-time number, but in_place_index needs a constant. The fold goes through
    // the nine alternatives and creates the one that matches.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == index ? (void)n.broadcast_kind->inner.emplace(std::in_place_index<I>) : (void)0), ...);
    }(std::make_index_sequence<9>{});
    if constexpr (!std::is_same_v<decltype(member), std::nullptr_t>) std::get<4>(*n.broadcast_kind->inner) = member;
    return pb::encoded_len(n);
  };
  const std::uint64_t base = pb::encoded_len(bare);
  // Four bytes: key and length of the kind, then key and zero length of the chosen member.
  EXPECT_EQ(with_kind(nullptr, 0) - base, 4u);  // Direct
  EXPECT_EQ(with_kind(vp::Dim0BroadcastInner{}, 4) - base, 4u);
  // 300 needs two varint bytes (0xac 0x02) and one for its key, so 4 + 3 = 7. The two zeros in
  // front of it add nothing.
  EXPECT_EQ(with_kind(vp::Dim0BroadcastInner{0, 0, 300}, 4) - base, 7u);
  vp::FetchSequencer seq;
  const std::uint64_t without = pb::encoded_len(seq);
  seq.sequencer.emplace();
  EXPECT_EQ(pb::encoded_len(seq) - without, 2u);
}

// Writes a record, checks the computed length against the real one, reads the bytes back and
// compares the compact forms. kOptional is set for records whose conversion returns an optional
// message.
template <class IR, class M, bool kOptional = false>
void round_trip(const IR& value, int round, const char* what) {
  using Out = std::conditional_t<kOptional, std::optional<M>, M>;
  const Out out = to<IR, Out>(value);
  // A reference into out, with the optional unwrapped if there is one.
  const M& msg = [&]() -> const M& {
    if constexpr (kOptional) return *out;
    else return out;
  }();
  const Bytes bytes = pb::encode_to_vec(msg);
  EXPECT_EQ(pb::encoded_len(msg), bytes.size()) << what << " round " << round;
  const IR back = from<IR>(pb::decode<M>(bytes));
  // Leaves just this helper on a mismatch, so the other records of the round are still tried.
  ASSERT_EQ(compact::to_bytes(back), compact::to_bytes(value)) << what << " round " << round;
}

// Covers each record by itself, so a mismatch points to one conversion and not to a whole command.
TEST(VantorinStageMirror, RandomRoundTrip) {
  mirror_testing::VantorinRandom rnd;
  for (int round = 0; round < 200; ++round) {
    round_trip<v::ExecutionContext, vp::ExecutionContext>(rnd.context(), round, "context");
    round_trip<v::ExecutionContextId, vp::ExecutionContextId>(rnd.context_id(), round, "context_id");
    round_trip<v::CommitUnit, vp::CommitUnit>(rnd.commit_unit(), round, "commit unit");
    // This record and the next work only with default contexts: any other context would be refused
    // on writing.
    round_trip<v::TransposeEngine, vp::TransposeEngine>(rnd.transpose_engine(), round, "transpose engine");
    round_trip<v::CommitSlicer, vp::CastCompaction>(rnd.cast_compaction(), round, "cast compaction");
    round_trip<v::CommitTo, vp::CommitTo>(rnd.commit_to(), round, "commit target");
    round_trip<v::CommandStoVrf, vp::CommandStoVrf>(rnd.sto_vrf(), round, "store to vrf");
    round_trip<v::FetchSequencer, vp::FetchSequencer>(rnd.fetch_sequencer(), round, "fetch sequencer");
    round_trip<v::FetchUnit, vp::FetchUnit, true>(rnd.fetch_unit(), round, "fetch unit");
    tu_ops::OptionStage<v::TransposeEngine> te;
    // Empty and filled stages both occur, so the two members of the wrapper are written and read.
    if (rnd.coin()) te = rnd.transpose_engine();
    round_trip<tu_ops::OptionStage<v::TransposeEngine>, vp::OptionTransposeEngine, true>(te, round, "optional engine");
  }
}

}  // namespace
}  // namespace npu_ir
