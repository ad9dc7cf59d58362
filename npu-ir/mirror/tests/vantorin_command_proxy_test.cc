// The second generation's commands, operation units and tensor units through their mirror
// messages: defaults of absent parts, the failure chains and their field order, the wire form of
// the tensor unit and of the feed buffer.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "npu_ir/vantorin_command_proxy.h"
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
using Chain = std::vector<std::string>;
using mirror_testing::chain_of;
template <class T>
using Stage = tu_ops::OptionStage<T>;

// Prefix of the type names in the error texts, with blanks around each "::"; the tests compare
// whole strings, so the spacing counts.
const std::string kPath = "crate :: proxy :: tu_ops :: vantorin :: ";
std::string failed(const std::string& name) { return "failed to convert `" + name + "`"; }
std::string empty(const std::string& type) { return "empty object `" + kPath + type + "`"; }
std::string ident(const std::string& type) { return "invalid ident `" + kPath + type + "`"; }

// Wraps the message in an optional, so a present message and a missing one go through the same
// kind of conversion. M is deduced from the argument; a caller names just the record type.
template <class IR, class M>
IR from(M m) {
  return vm::from_mirror<IR, std::optional<M>>(std::optional<M>(std::move(m)));
}
// Nothing is passed that M could be deduced from, so callers must name both types.
template <class IR, class M>
IR from_absent() {
  return vm::from_mirror<IR, std::optional<M>>(std::nullopt);
}
template <class IR, class M>
auto to(IR v) {
  return vm::to_mirror<IR, M>(std::move(v));
}

// Builds a command whose first member is chosen and holds the given execute message. This is one
// level more than a command with the member chosen but its body left out, which the defaults test
// builds by hand.
vp::Command tu_exec(vp::CommandTuExec c) {
  vp::Command m;
  m.inner.emplace(std::in_place_index<0>, vp::Command::TuExecInner{std::move(c)});
  return m;
}

// Records are compared by their compact bytes where the whole record matters, so a wrong default
// in a field that is not named here shows up too.
TEST(VantorinCommandMirror, AbsentPartsGiveDefaults) {
  const v::Command default_exec = v::Command::TuExec{v::CommandTuExec{}};
  EXPECT_EQ(compact::to_bytes(from_absent<v::Command, vp::Command>()), compact::to_bytes(default_exec));
  // The member is chosen but its body is absent, which reads as the default. A command with no
  // member chosen is a different case: it fails, as the first row of the failure chains expects.
  vp::Command exec_without_inner;
  exec_without_inner.inner.emplace(std::in_place_index<0>);
  EXPECT_EQ(compact::to_bytes(from<v::Command>(exec_without_inner)), compact::to_bytes(default_exec));
  // An empty execute message: Sram with the default unit, Main, Random.
  EXPECT_EQ(compact::to_bytes(from<v::Command>(tu_exec({}))), compact::to_bytes(default_exec));

  // A register-file store without its message writes the whole register file.
  vp::Command sto_trf;
  // Choosing member index 1 without filling it leaves the nested message absent. The expected Full
  // is not what a zero-valued mode gives, so the default has to come from the conversion and not
  // from the number 0.
  sto_trf.inner.emplace(std::in_place_index<1>);
  const v::Command trf = from<v::Command>(sto_trf);
  EXPECT_EQ(std::get<1>(trf.command).inner.load_tensor_register_file.reg_write_mode, v::RegAccessMode::Full);

  // The register-file sequencer: absent is Full / index 2, the zero message the first modes.
  using Ou = Stage<v::OperationUnit>;
  // The wrapper says "some" while its parts are absent, so a stage must exist and be filled from
  // the defaults of the parts.
  const Ou absent_stages = from<Ou>(vp::OptionOperationUnit::some({}));
  ASSERT_TRUE(absent_stages.has_value());
  EXPECT_EQ(absent_stages->tensor_register_file_sequencer.reg_read_mode, v::RegAccessMode::Full);
  EXPECT_EQ(absent_stages->tensor_register_file_sequencer.reg_read_cache_mode, v::RegReadCacheMode::Bypass);
  // Here the sequencer is present with its fields at zero. Both modes must then be read from the
  // number 0 and not replaced by the defaults for an absent sequencer: FirstHalf instead of Full,
  // and cache mode 0 instead of Bypass.
  const Ou zero_sequencer = from<Ou>(vp::OptionOperationUnit::some({std::nullopt, vp::TensorRegisterFileSequencer{}, std::nullopt}));
  EXPECT_EQ(zero_sequencer->tensor_register_file_sequencer.reg_read_mode, v::RegAccessMode::FirstHalf);
  EXPECT_EQ(static_cast<int>(zero_sequencer->tensor_register_file_sequencer.reg_read_cache_mode), 0);

  // context_id Id 0 stays distinct from Random.
  vp::CommandTuExec with_id;
  // Chooses member index 1, the Id, and leaves its number at 0. If a zero were taken for "not
  // set", this would turn into Random, the default of an absent id.
  with_id.context_id.emplace().inner.emplace(std::in_place_index<1>);
  const v::Command id = from<v::Command>(tu_exec(with_id));
  EXPECT_EQ(std::get<0>(id.command).inner.context_id, v::ExecutionContextId(v::context_id::Id{0}));

  // An empty tensor unit converts to the defaults and no stages.
  const v::TensorUnit unit = from<v::TensorUnit>(vp::TensorUnit{});
  EXPECT_EQ(compact::to_bytes(unit), compact::to_bytes(v::TensorUnit{}));
}

// A failure is reported as a chain of texts from the outermost conversion to the innermost. Where
// a message has two faults, the chain also shows which field is converted first, so changing the
// conversion order changes the expected text.
TEST(VantorinCommandMirror, FailureChains) {
  const std::string command = failed(kPath + "Command");
  vp::CommandTuExec no_context;
  // Present but without a chosen member. Leaving the context absent would give the default instead
  // of an error.
  no_context.context.emplace();
  vp::CommandTuExec two_faults;  // the pass is looked at before the commit target
  two_faults.pass_op.emplace();
  two_faults.commit_to.emplace();
  // Mode 3 and the byte 0xff would each be refused on their own, so the name in the chain tells
  // which one was met first.
  vp::TensorRegisterFileSequencer bad_mode;
  bad_mode.reg_read_mode = 3;
  bad_mode.sequencer.emplace().source_shape = {0xff};  // the sequencer is reported first
  vp::TensorRegisterFileSequencer bad_cache;
  // Modes are signed numbers in the message, so a negative one can arrive and must be refused as
  // an unknown identifier.
  bad_cache.reg_read_cache_mode = -1;
  vp::DotProductEngine empty_head;
  empty_head.head_contraction_mode.emplace();
  vp::DotProductEngine bad_acc;
  bad_acc.acc_major_mode = 2;
  vp::option_write_to_tensor_register_file::SomeInner mode5;
  mode5.reg_write_mode = 5;
  // The vector engine wrapper has no member and the conversion number 7 is no known identifier.
  // The chain that comes back names the vector engine alone.
  vp::TensorUnit two_stages;  // a broken vector engine hides a broken commit unit
  two_stages.vector_engine.emplace();
  two_stages.commit_unit.emplace().conversion = 7;

  using Ou = Stage<v::OperationUnit>;
  // One failing conversion: a label for the test output, the call that must throw, and the
  // expected start of its chain.
  struct Row {
    const char* what;
    std::function<void()> call;
    // Outermost text first. Entries after these are not compared, so a row may stop where the
    // deeper wording does not matter.
    Chain head;
  };
  // The calls capture the messages above by reference, so the rows must be used while those are
  // alive. Command and the optional wrappers put their own type path in front of the failing
  // field, whereas TensorUnit starts directly with the field name, as the last row shows. An
  // object without a member has no field to name and gives just the "empty object" text.
  const Row rows[] = {
      {"empty command", [] { from<v::Command>(vp::Command{}); }, {"empty object `" + kPath + "Command`"}},
      {"context without member", [&] { from<v::Command>(tu_exec(no_context)); },
       {command, failed("inner"), failed("context"), empty("ExecutionContext")}},
      {"pass before commit target", [&] { from<v::Command>(tu_exec(two_faults)); },
       {command, failed("inner"), failed("pass_op"), empty("OptionVePass")}},
      {"sequencer before its mode",
       [&] { from<Ou>(vp::OptionOperationUnit::some({std::nullopt, bad_mode, std::nullopt})); },
       {failed(kPath + "OptionOperationUnit"), failed("tensor_register_file_sequencer"), failed("sequencer")}},
      {"read cache mode -1",
       [&] { from<Ou>(vp::OptionOperationUnit::some({std::nullopt, bad_cache, std::nullopt})); },
       {failed(kPath + "OptionOperationUnit"), failed("tensor_register_file_sequencer"),
        failed("reg_read_cache_mode"), ident("RegReadCacheMode")}},
      {"empty head mode", [&] { from<Ou>(vp::OptionOperationUnit::some({std::nullopt, std::nullopt, empty_head})); },
       {failed(kPath + "OptionOperationUnit"), failed("dot_product_engine"), failed("head_contraction_mode"),
        empty("HeadContractionMode")}},
      {"accumulator mode 2", [&] { from<Ou>(vp::OptionOperationUnit::some({std::nullopt, std::nullopt, bad_acc})); },
       {failed(kPath + "OptionOperationUnit"), failed("dot_product_engine"), failed("acc_major_mode"),
        ident("AccMajorMode")}},
      {"write mode 5",
       [&] { from<Stage<v::WriteToTensorRegisterFile>>(vp::OptionWriteToTensorRegisterFile::some(mode5)); },
       {failed(kPath + "OptionWriteToTensorRegisterFile"), failed("reg_write_mode"), ident("RegAccessMode")}},
      {"vector engine first", [&] { from<v::TensorUnit>(two_stages); },
       {failed("vector_engine"), empty("OptionVectorEngine")}},
  };
  for (const Row& r : rows) {
    const Chain chain = chain_of(r.call);
    // Without this check a chain shorter than the expected head would make the iterator below run
    // past its end. A failed assertion leaves the test, so later rows do not run.
    ASSERT_GE(chain.size(), r.head.size()) << r.what;
    EXPECT_EQ(Chain(chain.begin(), chain.begin() + static_cast<long>(r.head.size())), r.head) << r.what;
  }
}

// The pass travels in member 2 of its wrapper; a failing pass is named "pass_op" around the
// wrapper's path around "ve_pass".
TEST(VantorinCommandMirror, PassProgramTravelsInItsWrapper) {
  // A default pass is enough here: the point is that a present pass stays present, even with
  // nothing in it that differs from the defaults.
  v::CommandTuExec exec;
  exec.pass_op = v::VePass{};
  const vp::Command m = to<v::Command, vp::Command>(v::Command::TuExec{exec});
  // Refers into m, so m has to outlive it.
  const auto& inner = *std::get<0>(*m.inner).inner;
  ASSERT_TRUE(inner.pass_op && inner.pass_op->inner);
  // Variant indexes count from 0, so index 1 is member 2 of the wrapper.
  EXPECT_EQ(inner.pass_op->inner->index(), 1u);
  // Goes through real bytes, so a pass that was lost in encoding or decoding would also be
  // noticed.
  EXPECT_EQ(compact::to_bytes(from<v::Command>(pb::decode<vp::Command>(pb::encode_to_vec(m)))),
            compact::to_bytes(v::Command(v::Command::TuExec{exec})));
  vp::CommandTuExec bad;
  vp::VePass pass;
  // The byte 0xff cannot be read as an element type, so the failure starts inside the pass and
  // collects a name at each level on its way out: ve_pass, the wrapper's path, pass_op, inner, and
  // the command's path.
  pass.input_element_type = {0xff};
  bad.pass_op = vp::OptionVePass::some({pass});
  const Chain chain = chain_of([&] { from<v::Command>(tu_exec(bad)); });
  ASSERT_GE(chain.size(), 5u);
  EXPECT_EQ(Chain(chain.begin(), chain.begin() + 5),
            (Chain{failed(kPath + "Command"), failed("inner"), failed("pass_op"), failed(kPath + "OptionVePass"),
                   failed("ve_pass")}));
}

// Looks for byte patterns anywhere in the encoded message, so the test does not depend on the
// lengths of the fields before them.
TEST(VantorinCommandMirror, TensorUnitWireForm) {
  v::TensorUnit t;
  t.write_to_tensor_register_file = v::WriteToTensorRegisterFile{};
  t.gat_after_ve = true;
  const vp::TensorUnit m = to<v::TensorUnit, vp::TensorUnit>(t);
  // Every optional stage is written, as member 1 when left out.
  ASSERT_TRUE(m.operation_unit && m.transpose_engine && m.vector_engine);
  // A stage left out of the record becomes a present wrapper that says "none", not a missing
  // field.
  EXPECT_EQ(*m.operation_unit, vp::OptionOperationUnit::none());
  const Bytes b = pb::encode_to_vec(m);
  // ... 68 01 (gat_after_ve), then field 16 with its two-byte key.
  const Bytes tail = {0x68, 0x01};
  // The key 0x68 is 13 * 8 + 0: field 13 as a varint, followed by the value 1 for true.
  EXPECT_NE(std::search(b.begin(), b.end(), tail.begin(), tail.end()), b.end());
  // The key of field 16 with a length is 16 * 8 + 2 = 130. That exceeds the 127 that fit in one
  // varint byte, so it is written as 0x82 0x01.
  const Bytes key16 = {0x82, 0x01};
  EXPECT_NE(std::search(b.begin(), b.end(), key16.begin(), key16.end()), b.end());
  EXPECT_EQ(compact::to_bytes(from<v::TensorUnit>(pb::decode<vp::TensorUnit>(b))), compact::to_bytes(t));
}

// The feed buffer's message: 32-bit tilings, the shift axis as a wrapper always written, the
// sliding window always present.
TEST(VantorinCommandMirror, FeedBufferMessage) {
  v::FeedBuffer f;
  // The second value is 2^32 - 1, the largest that a 32-bit field can hold.
  f.tilings = {4, 4294967295};
  const vp::FeedBuffer m = to<v::FeedBuffer, vp::FeedBuffer>(f);
  EXPECT_EQ(m.tilings, (std::vector<std::uint32_t>{4, 4294967295}));
  const Bytes b = pb::encode_to_vec(m);
  // 0x22 is field 4 with a length (4 * 8 + 2), here the empty sliding window. 0x42 is field 8, the
  // shift wrapper: two bytes follow, 0x0a 0x00, which are member 1 with an empty body, meaning no
  // shift.
  for (const Bytes& part : {Bytes{0x22, 0x00}, Bytes{0x42, 0x02, 0x0a, 0x00}}) {
    EXPECT_NE(std::search(b.begin(), b.end(), part.begin(), part.end()), b.end());
  }
  f.initial_shift_dim = v::shift_dim::Some{0};
  const Bytes some = pb::encode_to_vec(to<v::FeedBuffer, vp::FeedBuffer>(f));
  // Axis 0 is a zero and is not written as a number, so the body stays empty. Only the member key,
  // 0x12 instead of 0x0a, tells "axis 0" from "no shift".
  const Bytes member2 = {0x42, 0x02, 0x12, 0x00};
  EXPECT_NE(std::search(some.begin(), some.end(), member2.begin(), member2.end()), some.end());
  EXPECT_EQ(compact::to_bytes(from<v::FeedBuffer>(pb::decode<vp::FeedBuffer>(some))), compact::to_bytes(f));
  // 2^32 is one more than the field can hold. The conversion must throw and not cut the value down
  // to 0.
  f.tilings = {4, 4294967296};
  EXPECT_EQ(chain_of([&] { to<v::FeedBuffer, vp::FeedBuffer>(f); }),
            (Chain{failed("tilings"), "out of range integral type conversion attempted"}));
}

// An operation message that sets no member reads as a Slice at offset 0; set members as given.
TEST(VantorinCommandMirror, FeedBufferOperationWithoutMemberIsSliceAtZero) {
  vp::FeedBuffer m;
  // Three operations without a member; the next two lines fill the second and third, and the first
  // stays as it is.
  m.operations.resize(3);
  // ZeroPadLeft is member index 0 and Slice index 1, so the default for a missing member is not
  // simply the first one.
  m.operations[1].inner.emplace(std::in_place_index<0>, vp::InitialOperation::ZeroPadLeftInner{2});
  m.operations[2].inner.emplace(std::in_place_index<1>, vp::InitialOperation::SliceInner{5});
  // Comparing the printed list checks kinds, amounts and order in one go.
  EXPECT_EQ(npu_utils::debug_string(from<v::FeedBuffer>(m).operations),
            "[Slice { offset: 0 }, ZeroPadLeft { amount: 2 }, Slice { offset: 5 }]");
}

}  // namespace
}  // namespace npu_ir
