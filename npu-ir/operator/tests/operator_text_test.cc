// Debug forms and display texts of operators.
#include <gtest/gtest.h>

#include <limits>

#include "npu_ir/operator.h"

namespace npu_ir {
namespace {

// Compares the two texts an operator can give with exact strings, down to spaces and line ends.
// The debug form spells out a record field by field, nested records included; the display form
// follows a layout chosen per kind and often leaves tensors out. Two small helpers take an option,
// so a bare record passed to them is wrapped first. Long texts are checked by a prefix, a suffix
// or a fragment, and the full text is printed on failure.
TensorIndex t(uint64_t v) { return TensorIndex(v); }
std::string dbg(const OperatorOption& o) { return npu_utils::debug_string(o); }
std::string show(const OperatorOption& o) { return to_string(o); }

TEST(OperatorDebug, Examples) {
  // Tensor indices appear with their type name in the debug form, as does each field's own name.
  EXPECT_EQ(dbg(op::Reshape{t(3), t(4)}), "Reshape { input: TensorIndex(3), output: TensorIndex(4) }");
  // A whole float keeps its decimal here, 1.0, while the display form of a Gemm below prints the
  // same value as 1.
  EXPECT_EQ(dbg(op::Softmax{t(1), t(2), 1.0f, 3}),
            "Softmax { input: TensorIndex(1), output: TensorIndex(2), beta: 1.0, axis: 3 }");
  op::VantorinCommand vc;
  vc.vacc = t(7);
  std::string v = dbg(vc);
  // An optional field prints as Some(...) when set and as None otherwise.
  EXPECT_NE(v.find("vacc: Some(TensorIndex(7)), branch_log: None"), std::string::npos) << v;
  op::IsaInstruction isa;
  // 25 bytes are enough to show the wrapping: the dump prints 20 to a line, so 0 to 19 fill the
  // first and 20 to 24 the second. Each line ends in a line break, which is why the closing brace
  // starts on a new one.
  std::vector<uint8_t> raw(25);
  for (int i = 0; i < 25; ++i) raw[i] = static_cast<uint8_t>(i);
  isa.instructions = Buffer::from_slice<uint8_t>(std::span<const uint8_t>(raw));
  EXPECT_EQ(dbg(isa),
            "IsaInstruction { inputs: [], output: TensorIndex(0), instructions: "
            "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]\n"
            "[20, 21, 22, 23, 24]\n }");
  op::Tflite tfl;
  tfl.name = "a\"b";
  // A quote inside a string is escaped in the debug form. The display form prints the name of a
  // Tflite as it is, without quotes.
  EXPECT_NE(dbg(tfl).find("name: \"a\\\"b\""), std::string::npos) << dbg(tfl);
  EXPECT_EQ(dbg(op::DepthToSpace{t(1), t(2), DepthToSpaceMode::DepthColumnRow}),
            "DepthToSpace { input: TensorIndex(1), output: TensorIndex(2), mode: DepthColumnRow }");
  // Axis entries print as nested pairs, and empty lists stay visible as [] instead of being
  // dropped.
  op::LowLevelTranspose tr{t(1), t(2), BroadcastType::custom(t(5)), {{Axis::Height, {1, 2}}}};
  EXPECT_EQ(dbg(tr),
            "LowLevelTranspose { input: TensorIndex(1), output: TensorIndex(2), broadcast_type: Custom { "
            "snoop_bitmap: TensorIndex(5) }, input_slice: [(Height, (1, 2))], output_slice: [], broadcast_axes: [] }");
  std::string tu = dbg(op::LowLevelTuOps{{}, t(1), {TensorUnit{}}});
  // A tensor unit prints its stage records' own debug texts, the fetch sequencer first.
  EXPECT_EQ(tu.rfind("LowLevelTuOps { inputs: [], output: TensorIndex(1), inner: [TensorUnit { fetch_sequencer: "
                     "FetchSequencer { fetch_mode: TensorLoop, ", 0), 0u) << tu;
  // Only the border between two stages is checked, which proves their order without fixing every
  // field of the first.
  EXPECT_NE(tu.find("}, fetch_network: FetchNetwork { input_shape: "), std::string::npos) << tu;
  EXPECT_TRUE(tu.ends_with("context_id: Random, write_to_tensor_register_file: None }] }")) << tu;
  const std::string pass = dbg(op::LowLevelPassOps{{}, t(2), {{PassId{0}, t(7)}}});
  // The scratchpad pairs keep the debug form, but the pass program after "ops:" is printed with
  // its own display text, so this part does not have the usual braces.
  EXPECT_NE(pass.find("scratchpads: [(PassId(0), TensorIndex(7))], ops: branches: "), std::string::npos) << pass;
  op::Aten aten{{}, t(2), AtenOperator{AtenOperator::AddScalar{AtenScalar{AtenScalar::Int{3}}}}};
  // A variant prints the name of the case it holds, then that case's fields, at both levels of
  // nesting.
  EXPECT_EQ(dbg(aten), "Aten { inputs: [], output: TensorIndex(2), inner: AddScalar { scalar: Int { value: 3 } } }");
  EXPECT_EQ(npu_utils::debug_string(Operator("n", op::Noop{t(1), t(2)})),
            "Operator { name: \"n\", option: Noop { input: TensorIndex(1), output: TensorIndex(2) } }");
}

TEST(OperatorDisplay, KindLayouts) {
  const double inf = std::numeric_limits<double>::infinity();
  // Both clipping bounds are infinite, and they are printed as -inf and inf, not left out.
  op::Conv2d conv{t(1), t(2), t(3), t(4), Padding{1, 1, 1, 1}, {1, 1}, {1, 1}, {-inf, inf}, 1};
  EXPECT_EQ(show(conv),
            "Conv2d\nPadding { top: 1, left: 1, bottom: 1, right: 1 }\nstride: (H: 1, W: 1), dilation: (H: 1, W: 1),\n"
            "clipping: (Min: -inf, Max: inf),\ngroups: 1");
  struct Row {
    OperatorOption option;
    std::string text;
  };
  // Each row fixes one kind's layout, uneven spots included: Move ends in a line break,
  // LowLevelSlice has a colon after its label, and Gemm has a space before the colon of trans_b.
  // Anything that reads these texts sees them exactly so, and a tidier format string would fail
  // its row. Enum values may also be shortened, as ColumnRowDepth is to CRD.
  std::vector<Row> rows = {
      {op::Add{}, "Add"},
      {op::Elu{t(1), t(2), 0.5f}, "Elu"},
      {op::TensorDmaIdentityUsingSramAndScratchPad{}, "TensorDmaIdentity"},
      {op::Move{}, "Move\n"},
      {op::LowLevelConcatenation{{}, t(1), AxisIndex(2)}, "LowLevelConcatenation\naxis: 2\n"},
      {op::LowLevelSlice{t(1), t(2), 16, AxisIndex(3)}, "LowLevelSlice:\naxis: 3, offset: 16"},
      {op::Softmax{t(1), t(2), 0.5f, 1}, "Softmax\nbeta: 0.5\naxis: 1"},
      {op::Gemm{t(1), t(2), t(3), t(4), 1.0f, 2.5f, true, false}, "Gemm\nalpha: 1\nbeta: 2.5\ntrans_a: true\ntrans_b : false"},
      {op::Slice{t(1), t(2), {0, 2}, {1, -1}}, "Slice\noffset: [0, 2]\nsteps: [1, -1]"},
      {op::Pad{t(1), t(2), {{1, 2}}, PadValue::Min}, "Pad\npad: [(1, 2)]\nvalue: Min"},
      {op::Mean{t(1), t(2), {AxisIndex(1), AxisIndex(2)}, {0, 6}}, "Mean\naxes: [AxisIndex(1), AxisIndex(2)]\nclipping: (Min: 0, Max: 6)"},
      {op::DepthToSpace{t(1), t(2), DepthToSpaceMode::ColumnRowDepth}, "DepthToSpace\nmode: CRD"},
      {op::LowLevelPad{t(1), t(2), 1, 2}, "LowLevelPad\npadding: (1, 2)"},
      {op::LowLevelIntraPad{t(1), t(2), {{Axis::Width, {0, 3}}}}, "LowLevelIntraPad\noutput_slice: [(Width, (0, 3))]"},
      {op::Einsum{{}, t(1), {"ij", "jk"}, "ik"}, "Einsum\ninput_equations: [\"ij\", \"jk\"]\noutput_equation: \"ik\""},
      {op::PermuteChannel{t(1), t(2), {4}, {1, 0}}, "PermuteChannel\n shape: [4], permutation: [1, 0]"},
      {op::TestDynamicCode{t(1), t(2), 3, 7, t(4)}, "TestDynamicCode\ndegree: 3, target: 7"},
      {op::LowLevelTrim{t(1), t(2), AxisTag::label_stride("H", 2), 5, 0.25f}, "LowLevelTrim\naxis: H_2\nvalid_size: 5\nmask_value: 0.25"},
      {op::ScatterElements{t(1), t(2), t(3), t(4), 1, ScatterReductionType::None}, "ScatterElements\naxis: 1\nreduction_type: None"},
      {op::LeakyRelu{t(1), t(2), 0.1}, "LeakyRelu\nalpha: 0.1"},
      {op::Tflite{{}, {}, t(1), "m<1>"}, "Tflite\nname: m<1>"},
      // The program's own display text follows the label; the tensor-unit kinds print the label.
      {op::LowLevelPassOps{}, "LowLevelPassOps\nops: branches: \ninput_types: \ninput_shapes:\n\noutput_initial_zero: false\n"},
      {op::LowLevelTuOps{{}, t(1), {TensorUnit{}}}, "LowLevelTuOps"},
  };
  // The kind's name is added to a failure, since several texts are too short to tell which row
  // went wrong.
  for (const auto& r : rows) EXPECT_EQ(show(r.option), r.text) << r.option.variant_name();
  op::LowLevelEinsum le;
  // Each cast is printed as one letter with no separator, so Broadcast, Directcast, Broadcast
  // gives BDB. The two lists left empty keep their label and the space after it.
  le.input_broadcast = {CastType::Broadcast, CastType::Directcast, CastType::Broadcast};
  std::string text = show(le);
  EXPECT_NE(text.find("\ninput_broadcast: BDB\nfilter_broadcast: \noutput_broadcast: "), std::string::npos) << text;
}

TEST(OperatorDisplay, NameSegments) {
  // The name is split at each slash; the first segment stays on the name line, and each later one
  // gets an indented line that keeps its slash.
  EXPECT_EQ(to_string(Operator("a/b", op::Add{})), "Add\nname: a\n  /b\n");
  // An empty name still prints its line, with the space after the colon.
  EXPECT_EQ(to_string(Operator("", op::Add{})), "Add\nname: \n");
  EXPECT_EQ(to_string(Operator("a/b/c", op::Add{})), "Add\nname: a\n  /b\n  /c\n");
  // A trailing slash leaves an empty last segment, which still gets a line.
  EXPECT_EQ(to_string(Operator("a/", op::Add{})), "Add\nname: a\n  /\n");
}

}  // namespace
}  // namespace npu_ir
