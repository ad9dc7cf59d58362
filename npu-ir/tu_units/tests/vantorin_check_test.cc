// Stage-chain checks of the second generation: which boundaries are compared, in which order, and
// the rules between them.
#include <gtest/gtest.h>

#include <functional>

#include "npu_ir/tu_units/testing.h"
#include "npu_ir/tu_units/vantorin.h"
#include "tu_units_test_util.h"

using namespace npu_ir::tu_ops::vantorin;
using namespace npu_ir::tu_ops::testing::vantorin_records;
using npu_ir::tu_ops::testing::int8;
using npu_ir::tu_ops::testing::slice_shape;
using tu_units_test::error_of;
using tu_units_test::kNoError;
using tu_units_test::labels_or_text;

namespace {

const npu_config::Config& vantorin_config() { return npu_config::vantorin(); }

// A global adder tree whose input matches the fetch network's output in bytes; with `shrink` it
// sums the slices, so its output is smaller.
GlobalAdderTree adder_tree(bool shrink) {
  GlobalAdderTree g;
  // 64 partitions x 2 x 16 = 2048 Int8 elements, the same 2048 bytes as the fetch network's
  // output, although the axes differ from slice_shape().
  g.input_shape = tu_units_test::shape({2}, {16}, 16, 64);
  g.element_type = int8();
  // Without `shrink` these fields keep their defaults and the tree's output still fits the commit
  // input, so a test can add a tree without causing a size failure.
  if (shrink) {
    g.num_contraction_axes = 1;
    g.promoted_axes = {0};
  }
  return g;
}

// Returns a reference, so edits land in the command itself. std::get throws
// std::bad_variant_access when the target is not Sram, so call this before replacing commit_to.
CommitUnit& sram_commit(CommandTuExec& c) { return std::get<commit_to::Sram>(c.commit_to).commit_unit; }

// An operation unit behind fetch_network(): rows of 32 Int8 elements fed one window per slice,
// a 64-element filter row from the register file, and 32 Int32 results per slice.
OperationUnit operation_unit() {
  const auto& config = vantorin_config();
  OperationUnit u;
  FeedBuffer& fb = u.feed_buffer;
  // Taken from the network rather than written out, so the boundary between the network and the
  // feed buffer holds by construction.
  fb.input_shape = fetch_network().output_buffer_shape();
  fb.element_type = int8();
  fb.operations = {initial_operation::ZeroPadLeft{0}};
  fb.sliding = Sliding{32, {1}, 1};
  fb.num_channels = 1;
  TensorRegisterFileSequencer& trf = u.tensor_register_file_sequencer;
  trf.sequencer = npu_ir::tu_ops::testing::sequencer();
  // Replaces the source of the shared test sequencer; the projection and tail alignment set below
  // belong with it and give the 64-element filter row.
  trf.sequencer.source_shape = slice_shape(64, 64);
  trf.sequencer.projection =
      npu_ir_common::Projection({npu_ir_common::AxisDesc(64, 1, npu_ir_common::AxisTag::label("t"))});
  trf.sequencer.target_tail_shape_alignment = 64;
  // This count enters the stream's size: raising it to 2 without touching the engine breaks the
  // pair with the engine's filter, which one case below relies on.
  trf.mac_rows = 1;
  DotProductEngine& dpe = u.dot_product_engine;
  // Computed from the feed buffer, so every fb field above must be set first; a later change to
  // the buffer would leave the engine with a stale input shape.
  dpe.input_shape = fb.output_shape(config);
  dpe.input_element_type = int8();
  dpe.filter_element_type = int8();
  return u;
}

// tensor_unit() with operation_unit() and a commit unit taking its Int32 results.
TensorUnit unit_with_operation() {
  TensorUnit u = tensor_unit();
  u.operation_unit = operation_unit();
  // Derived from the engine just installed, so the operation unit has to be assigned before this
  // line.
  u.commit_unit.input_shape = u.operation_unit->dot_product_engine.output_shape(vantorin_config());
  // The type matters as much as the shape: the engine's results are 4-byte Int32, and reading the
  // same shape as Int8 would make the commit input a quarter of the size.
  u.commit_unit.input_element_type = npu_ir_common::ElementType::new_int32(1.0);
  return u;
}

}  // namespace

TEST(VantorinCommandCheck, FetchThenCommitComparesEachBoundary) {
  struct Case {
    const char* what;
    std::function<void(CommandTuExec&)> change;
    std::string expected;  // labels of the failing pair, or the whole text
  };
  // Rows with two labels expect a failing byte-size pair; the other rows expect the full text of a
  // rule, or no error. Where a row sets several mismatches, the expected text shows which
  // comparison is skipped or which check comes first.
  const Case cases[] = {
      {"valid", [](CommandTuExec&) {}, kNoError},
      {"sequencer output vs network input", [](CommandTuExec& c) { c.fetch_unit.fetch_network.input_shape = slice_shape(64, 64); },
       "self.fetch_unit.fetch_sequencer.output_shape() | self.fetch_unit.fetch_network.input_shape()"},
      {"network output vs commit input (the one list pair)",
       [](CommandTuExec& c) { sram_commit(c).input_shape = slice_shape(16, 16); },
       "self.fetch_unit.fetch_network.output_shape() | commit_unit.input_shape().clone()"},
      {"commit output vs command output", [](CommandTuExec& c) { c.output_shape = slice_shape(16, 16); },
       "commit_unit.output_shape()? | self.output_shape().clone()"},
      {"a disabled commit unit compares nothing",
       [](CommandTuExec& c) {
         // A tail alignment of 0 is what disables the commit unit. The two shapes below then
         // disagree with their neighbours on purpose: neither the commit input nor the command
         // output may be compared.
         sram_commit(c).output_tail_shape_alignment = 0;
         sram_commit(c).input_shape = slice_shape(16, 16);
         c.output_shape = slice_shape(8, 8);
       },
       kNoError},
      {"a register-file target has no commit stage",
       [](CommandTuExec& c) {
         // Replacing the Sram target removes the commit unit altogether, so the mismatched output
         // shape below has nothing to be compared with.
         c.commit_to = commit_to::Trf{};
         c.output_shape = slice_shape(8, 8);
       },
       kNoError},
      {"dual channel on a one-flit network",
       [](CommandTuExec& c) { c.context = context::Main{true}; },
       "Dual channel usage should be consistent throughout CommandTuExec (tu_exec: 2, fetch_network: 1)"},
      {"the channel rule runs before the list walk",
       [](CommandTuExec& c) {
         // A 64-byte flit is two 32-byte flits wide and counts as 2 channels, while the context
         // still asks for 1.
         c.fetch_unit.fetch_network.flit_size = 64;  // also doubles the network's output alignment
       },
       "Dual channel usage should be consistent throughout CommandTuExec (tu_exec: 1, fetch_network: 2)"},
      {"adder tree output vs commit input",
       [](CommandTuExec& c) { c.global_adder_tree = adder_tree(true); },
       "global_adder_tree.output_shape() | commit_unit.input_shape().clone()"},
      // [network out, pass in, pass out, commit in]: the pass's declared output meets the commit input.
      {"a vector-engine pass between network and commit",
       [](CommandTuExec& c) {
         VePass pass;
         // The pass reads exactly what the network delivers, so the first pair of the list holds
         // and the failure can only come from the second.
         pass.input_shape = ve_lhs_input::SramLhs{fetch_network().output_buffer_shape()};
         pass.input_element_type = int8();
         pass.output_shape = slice_shape(16, 16);
         c.pass_op = pass;
       },
       "ve_pass.output_shape()? | commit_unit.input_shape().clone()"},
      {"an unsupported cast compaction type", [](CommandTuExec& c) {
         CommitSlicer s;
         // The slicer's input fits the chain, which leaves the Bool output type as the fault; it
         // is reported by the stage's own text, not as a pair.
         s.input_shape = slice_shape();
         s.output_element_type = npu_ir_common::ElementType(npu_ir_common::ElementKind::Bool);
         c.cast_compaction = s;
       },
       "unsupported output element type Bool"},
  };
  for (const auto& c : cases) {
    CommandTuExec cmd = command();
    c.change(cmd);
    // The shared helper keeps only the labels of a pair failure, so byte counts and shape texts
    // are left to the next test.
    EXPECT_EQ(labels_or_text(error_of([&] { cmd.verify(vantorin_config()); })), c.expected) << c.what;
  }
}

TEST(VantorinCommandCheck, FailureTextOfTheListPair) {
  CommandTuExec cmd = command();
  // Halves the commit input: 1024 Int8 elements against the network's 2048. The producer must be
  // printed first, with its size on the left of "vs.".
  sram_commit(cmd).input_shape = slice_shape(16, 16);
  EXPECT_EQ(error_of([&] { cmd.verify(vantorin_config()); }),
            "incompatible shape\n"
            "self.fetch_unit.fetch_network.output_shape(): " + slice_shape().to_string() + ", type i8\n"
            "commit_unit.input_shape().clone(): " + slice_shape(16, 16).to_string() + ", type i8\n"
            " 2048 vs. 1024");
}

TEST(VantorinCommandCheck, FlitLimitOfADim1BroadcastIntoTheAdderTree) {
  // 4 SRAM words per 32-byte flit: 68 words take 17 flits, 69 take 18.
  for (const auto& [words, with_tree, expected] : std::vector<std::tuple<uint64_t, bool, std::string>>{
           {68, true, kNoError}, {69, true, "too large flits_per_packet"}, {69, false, kNoError}}) {
    CommandTuExec cmd = command();
    // The limit is tested on this broadcast kind; the last row, with 69 words and no tree, shows
    // that it applies only when the packets enter an adder tree.
    cmd.fetch_unit.fetch_network.broadcast_kind = Dim1Broadcast{1, 0};
    cmd.fetch_unit.fetch_network.words_per_packet = words;
    // The tree that does not shrink is used so that no size pair fails and the flit rule alone
    // decides the result.
    if (with_tree) cmd.global_adder_tree = adder_tree(false);
    EXPECT_EQ(error_of([&] { cmd.verify(vantorin_config()); }), expected) << words << " words";
  }
}

TEST(VantorinCommandCheck, OutputElementTypeFollowsTheCommitTarget) {
  CommandTuExec cmd = command();
  EXPECT_EQ(cmd.output_element_type(), int8());
  // The conversion overrides the commit unit's Int8 type. The command is never verified here, so
  // it does not matter that its input is not f32.
  sram_commit(cmd).conversion = CommitConversion::CommitF32ToBf16;
  EXPECT_EQ(cmd.output_element_type(), npu_ir_common::ElementType::bfloat16());
  commit_to::Trf trf;
  // With a register-file target the type is read from the write stage, so it is set to f32,
  // different from both earlier results.
  trf.write_to_tensor_register_file.write_to_register_file.element_type = npu_ir_common::ElementType();
  cmd.commit_to = trf;
  EXPECT_EQ(cmd.output_element_type(), npu_ir_common::ElementType());
}

TEST(VantorinTensorUnitCheck, StagesAndRules) {
  struct Case {
    const char* what;
    std::function<void(TensorUnit&)> change;
    std::string expected;
  };
  // The engine's input is 2048 Int8 bytes, equal to the fetch network's output, so adding one
  // leaves the size pairs intact and the chosen operation decides which list is built.
  auto engine = [](VectorEngineOp op) {
    VectorEngine e;
    e.input_shape = tu_units_test::shape({2}, {16}, 16, 64);
    e.element_type = int8();
    e.operation = op;
    return e;
  };
  const Case cases[] = {
      {"valid", [](TensorUnit&) {}, kNoError},
      {"sequencer output vs network input", [](TensorUnit& u) { u.fetch_network.input_shape = slice_shape(64, 64); },
       "self.fetch_sequencer.output_shape() | self.fetch_network.input_shape()"},
      {"commit output vs unit output", [](TensorUnit& u) { u.output_shape = slice_shape(16, 16); },
       "self.commit_unit.output_shape()? | self.output_shape().clone()"},
      {"a disabled commit unit compares nothing",
       [](TensorUnit& u) {
         // As for the whole command, alignment 0 disables the commit unit, so the smaller unit
         // output goes uncompared.
         u.commit_unit.output_tail_shape_alignment = 0;
         u.output_shape = slice_shape(8, 8);
       },
       kNoError},
      {"a register-file unit needs a vector engine",
       [](TensorUnit& u) { u.vector_register_file_unit = VectorRegisterFileUnit{}; }, "invalid VE configuration"},
      {"reduce tree and vector engine exclude each other",
       [&](TensorUnit& u) {
         // Both stages are present at once. The exclusion rule is what must be reported, so a
         // default-constructed reduce tree is enough and its shapes need not fit.
         u.vector_engine = engine(VectorEngineOp::Identity);
         u.local_vector_reduce_tree = LocalVectorReduceTree{};
       },
       "local vector reduce tree cannot be used together with vector engine"},
      {"an element-wise engine is one stage of the list",
       [&](TensorUnit& u) { u.vector_engine = engine(VectorEngineOp::Identity); }, kNoError},
      // [fetch out, tree in, tree out, fetch out, commit in]: the tree's output meets the fetch
      // network's output again and the commit input is left over.
      {"a contraction engine re-reads the fetch network",
       [&](TensorUnit& u) {
         u.global_adder_tree = adder_tree(true);
         u.vector_engine = engine(VectorEngineOp::ContractionByAdd);
         // Five entries make two pairs and the commit input is the odd fifth, which the walk
         // drops; this mismatch is therefore not what gets reported.
         u.commit_unit.input_shape = slice_shape(8, 8);
       },
       "global_adder_tree.output_shape() | self.fetch_network.output_shape()"},
      // The shrinking tree's output meets the stage after it: the engine, or with gat_after_ve
      // the commit unit.
      {"the tree before the engine",
       [&](TensorUnit& u) {
         // The list pairs up as fetch output with tree input, tree output with engine input,
         // engine output with commit input. The first pair holds at 2048 bytes and the second
         // fails because the tree shrinks its data.
         u.global_adder_tree = adder_tree(true);
         u.vector_engine = engine(VectorEngineOp::Identity);
       },
       "global_adder_tree.output_shape() | vector_engine.input_shape().clone()"},
      {"the tree after the engine",
       [&](TensorUnit& u) {
         // The flag moves the tree behind the engine. The Identity engine passes 2048 bytes on, so
         // the tree's input still matches and only the last pair, against the commit input, fails.
         u.gat_after_ve = true;
         u.global_adder_tree = adder_tree(true);
         u.vector_engine = engine(VectorEngineOp::Identity);
       },
       "global_adder_tree.output_shape() | self.commit_unit.input_shape().clone()"},
  };
  for (const auto& c : cases) {
    TensorUnit unit = tensor_unit();
    c.change(unit);
    EXPECT_EQ(labels_or_text(error_of([&] { unit.verify(vantorin_config()); })), c.expected) << c.what;
  }
}

TEST(VantorinTensorUnitCheck, FirstGenerationRestrictionsInOrder) {
  struct Case {
    std::function<void(TensorUnit&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {[](TensorUnit& u) {
         // Both stages are refused on this generation; setting them together shows that the reduce
         // tree is checked before the cast compaction.
         u.local_vector_reduce_tree = LocalVectorReduceTree{};
         u.cast_compaction = CommitSlicer{};
       },
       "ostrel cannot use LocalVectorReduceTree"},
      {[](TensorUnit& u) { u.cast_compaction = CommitSlicer{}; }, "ostrel cannot use CastCompaction"},
      {[](TensorUnit& u) {
         // Again two refused settings at once: the tree order must be reported ahead of the
         // sub-context, which the next case tests alone.
         u.gat_after_ve = true;
         u.context = context::Sub{};
       },
       "ostrel should run GlobalAdderTree before VectorEngine"},
      {[](TensorUnit& u) { u.context = context::Sub{}; }, "ostrel cannot use sub-context nor dual channel"},
      {[](TensorUnit& u) { u.context = context::Main{true}; }, "ostrel cannot use sub-context nor dual channel"},
  };
  for (const auto& c : cases) {
    TensorUnit unit = tensor_unit();
    c.change(unit);
    // The whole text is compared without shortening, because every expected failure here is a rule
    // and not a size pair.
    EXPECT_EQ(error_of([&] { unit.verify(npu_config::ostrel()); }), c.expected);
  }
  // The same records pass those rules on the second generation.
  TensorUnit unit = tensor_unit();
  // Only the tree order and the dual-channel main context are tried here, both at once on an
  // otherwise unchanged unit.
  unit.gat_after_ve = true;
  unit.context = context::Main{true};
  EXPECT_EQ(error_of([&] { unit.verify(vantorin_config()); }), kNoError);
}

TEST(VantorinStoreCheck, NetworkRulesBeforeTheWriteRules) {
  EXPECT_EQ(error_of([] { tensor_register_file_store().verify(vantorin_config()); }), kNoError);
  CommandStoVrf store = vector_register_file_store();
  EXPECT_EQ(error_of([&] { store.verify(vantorin_config()); }), kNoError);
  // 4 % 32 leaves 4, so the offset is not a multiple of the processing width; the message spells
  // out the failed condition with its numbers.
  store.write_to_rf.rf_offset = 4;
  EXPECT_EQ(error_of([&] { store.verify(vantorin_config()); }), "rf_offset 4 % ve_processing_width 32 == 0");
  // The bad offset stays in place, so the store now breaks two rules, and the broadcast text shows
  // that the network is checked before the write.
  store.fetch_network.broadcast_kind = InnerBroadcast{};
  EXPECT_EQ(error_of([&] { store.verify(vantorin_config()); }), "invalid broadcast kind for Vantorin");
}

TEST(VantorinTensorUnitCheck, OperationUnitBoundariesThenRules) {
  struct Case {
    const char* what;
    std::function<void(TensorUnit&)> change;
    std::string expected;
  };
  // operation_unit() leaves the sequencer's read mode at its default. Full agrees with that
  // default and SecondHalf does not, which gives the two register-mode cases.
  auto load = [](RegAccessMode mode) {
    LoadTensorRegisterFile l;
    l.reg_write_mode = mode;
    return l;
  };
  auto dim1_into_tree = [](TensorUnit& u, uint64_t words) {
    u.fetch_network.broadcast_kind = Dim1Broadcast{1, 0};
    u.fetch_network.words_per_packet = words;
    GlobalAdderTree g;
    // Shape and type are copied from the commit unit, which already fits the engine's output. With
    // no contraction set, the pairs on both sides of the tree hold and the word count alone
    // decides the result.
    g.input_shape = u.commit_unit.input_shape;
    g.element_type = u.commit_unit.input_element_type;
    u.global_adder_tree = g;
  };
  // The first rows each break one boundary of the operation unit, in chain order; the later ones
  // keep every size matching and test the rules. At 4 words per flit, 40 words fill exactly 10
  // flits and 41 need an eleventh.
  const Case cases[] = {
      {"valid: the engine's output meets the commit input", [](TensorUnit&) {}, kNoError},
      {"network output vs feed buffer input",
       [](TensorUnit& u) { u.operation_unit->feed_buffer.input_shape = slice_shape(16, 16); },
       "self.fetch_network.output_shape() | feed_buffer.input_shape()"},
      {"feed buffer output vs engine input",
       [](TensorUnit& u) { u.operation_unit->dot_product_engine.input_shape = slice_shape(16, 16); },
       "feed_buffer.output_shape() | dot_product_engine.input_shape()"},
      {"register-file stream vs engine filter",
       [](TensorUnit& u) { u.operation_unit->tensor_register_file_sequencer.mac_rows = 2; },
       "tensor_register_file_sequencer.output_shape()? | dot_product_engine.filter_shape()"},
      {"engine output vs commit input", [](TensorUnit& u) { u.commit_unit.input_element_type = int8(); },
       "dot_product_engine.output_shape() | self.commit_unit.input_shape().clone()"},
      {"register modes agree", [&](TensorUnit& u) { u.load_tensor_register_file = load(RegAccessMode::Full); }, kNoError},
      {"register modes differ",
       [&](TensorUnit& u) { u.load_tensor_register_file = load(RegAccessMode::SecondHalf); },
       "reg_write_mode should be the same with reg_read_mode"},
      // One fetch per row: at most 8 x 1 + 2 = 10 flits, 4 words each.
      {"10 flits into the tree", [&](TensorUnit& u) { dim1_into_tree(u, 40); }, kNoError},
      {"11 flits into the tree", [&](TensorUnit& u) { dim1_into_tree(u, 41); }, "too large flits_per_packet"},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case, since the commit input is derived from the engine and a change left
    // over from another case would upset that match.
    TensorUnit unit = unit_with_operation();
    c.change(unit);
    EXPECT_EQ(labels_or_text(error_of([&] { unit.verify(vantorin_config()); })), c.expected) << c.what;
  }
}
