// The operator model: the kind table, tensor lists, attribute access and comparison.
#include "npu_ir/operator.h"
#include "npu_ir/operator_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "npu_utils/testing.h"
#include "operator_testing.h"

namespace npu_ir {
namespace {

using operator_testing::K;
using operator_testing::t;
using operator_testing::ts;
using npu_utils::testing::error_of;

// Checks the operator model without running any operator: the table of kinds first, then the
// tensor lists and attributes read from or written to single records, and last the two ways of
// comparing. Loops over the kinds turn an ordinal into a kind and build a default record from it,
// so they hold only while the enum, the name table and the count agree. Accessor tests wrap a
// record in an option and compare the resulting index lists, in which order matters. Failing calls
// are checked by their message and often by the unchanged state after them.
TEST(OperatorKinds, TableOrderNamesAndClassCounts) {
  ASSERT_EQ(kOperatorKindCount, 130u);
  EXPECT_EQ(kind_name(K(0)), "AveragePool2d");
  EXPECT_EQ(kind_name(K(3)), "Conv2d");
  EXPECT_EQ(kind_name(K(96)), "Resize");
  EXPECT_EQ(kind_name(K(129)), "Aten");
  // Both maps start a missing class at 0, so a class that no kind uses would show up as a wrong
  // count below and not as a lookup error.
  std::map<LowLevelClass, int> low;
  std::map<LayoutClass, int> layout;
  for (std::size_t i = 0; i < kOperatorKindCount; ++i) {
    OperatorOption o = OperatorOption::default_of(K(i));
    EXPECT_EQ(o.kind(), K(i));
    EXPECT_EQ(o.variant_name(), kOperatorKindNames[i]);
    low[o.low_level_class()]++;
    layout[o.layout_class()]++;
  }
  // The three counts add up to 130, and so do the seven layout counts below. A new kind must
  // therefore raise one count in each group along with the total.
  EXPECT_EQ(low[LowLevelClass::LL], 39);
  EXPECT_EQ(low[LowLevelClass::LV], 5);
  EXPECT_EQ(low[LowLevelClass::NL], 86);
  EXPECT_EQ(layout[LayoutClass::IM], 7);
  EXPECT_EQ(layout[LayoutClass::TR], 50);
  EXPECT_EQ(layout[LayoutClass::AT], 2);
  EXPECT_EQ(layout[LayoutClass::TE], 8);
  EXPECT_EQ(layout[LayoutClass::ST], 2);
  EXPECT_EQ(layout[LayoutClass::ND], 4);
  EXPECT_EQ(layout[LayoutClass::UN], 57);
  // For this kind the answer depends on the flag passed in, so both values are tested.
  EXPECT_TRUE(OperatorOption::default_of(OperatorKind::LowLevelTrim).is_low_level_on(true));
  EXPECT_FALSE(OperatorOption::default_of(OperatorKind::LowLevelTrim).is_low_level_on(false));
}

TEST(OperatorKinds, DisplayFormatsNameExistingFields) {
  // Each record's display format is scanned for placeholders, and each name found must be one that
  // walk_fields reports. A renamed field whose format was not updated fails here.
  for (std::size_t i = 0; i < kOperatorKindCount; ++i) {
    OperatorOption::default_of(K(i)).visit([&](const auto& k) {
      using R = std::decay_t<decltype(k)>;
      std::string_view fmt = R::display_format;
      for (std::size_t p = fmt.find('{'); p != std::string_view::npos; p = fmt.find('{', p + 1)) {
        // For "{axis:?}" this takes "axis:?", and the next line cuts the two-character suffix to
        // leave "axis".
        std::string_view name = fmt.substr(p + 1, fmt.find('}', p) - p - 1);
        if (name.ends_with(":?")) name.remove_suffix(2);
        // The walk has no early exit, so the flag is kept with an or; a later field that does not
        // match must not clear it.
        bool found = false;
        R::walk_fields([&](FieldRole, std::string_view field, const auto&) { found = found || field == name; }, k);
        EXPECT_TRUE(found) << R::record_name << " names " << name;
      }
      // The one exception prints the shorter label TensorDmaIdentity.
      EXPECT_TRUE(fmt.starts_with(R::record_name) || R::kind == OperatorKind::TensorDmaIdentityUsingSramAndScratchPad);
    });
  }
}

TEST(OperatorAccessors, FixedInputsAndOutputLists) {
  op::Repartition rep{t(1), t(2), t(3), t(4)};
  // The output sits second in this record, so index 2 is left out and the inputs after it keep
  // their order.
  EXPECT_EQ(OperatorOption(rep).fixed_inputs(), ts({1, 3, 4}));
  EXPECT_EQ(OperatorOption(op::Gemm{t(1), t(2), t(3), t(4)}).fixed_inputs(), ts({1, 2, 3}));
  op::LowLevelSoftmax sm{t(1), t(2), t(3), t(4), t(5), t(6), t(7)};
  EXPECT_EQ(OperatorOption(sm).fixed_inputs(), ts({1, 2, 3, 4, 5, 6}));
  // Auxiliary tensors are a subset of the inputs, here the third and fifth, and need not be
  // neighbours.
  EXPECT_EQ(OperatorOption(sm).auxiliary_tensors(), ts({3, 5}));
  op::Concatenation cat{ts({1, 2}), t(3)};
  // Tensors held in a list of variable length are inputs but not fixed inputs.
  EXPECT_TRUE(OperatorOption(cat).fixed_inputs().empty());
  EXPECT_EQ(OperatorOption(cat).inputs(), ts({1, 2}));
  op::Resize resize{t(1), {0.5f}, {2.0f}, t(2)};
  EXPECT_EQ(OperatorOption(resize).inputs(), ts({1}));

  op::Mlir mlir{ts({1}), ts({2, 3})};
  OperatorOption m(mlir);
  // An empty result does not mean there are no outputs: the list of an Mlir can be read but is not
  // offered for change. The single output of an IsaInstruction is, through a pointer into the
  // option.
  EXPECT_TRUE(m.outputs_mut().empty());
  EXPECT_EQ(m.outputs(), ts({2, 3}));
  op::IsaInstruction isa{ts({1}), t(9)};
  OperatorOption io(isa);
  ASSERT_EQ(io.outputs_mut().size(), 1u);
  EXPECT_EQ(*io.outputs_mut()[0], t(9));

  op::Tflite tfl{ts({5, 6}), ts({7, 8}), t(9)};
  OperatorOption tf(tfl);
  // The separate tensor 9 comes after the input list, so its position, 2, depends on how long that
  // list is.
  EXPECT_EQ(tf.inputs(), ts({5, 6, 9}));
  EXPECT_EQ(tf.input(2), t(9));
  EXPECT_TRUE(tf.fixed_inputs().empty());
  EXPECT_EQ(tf.layout_inputs(), ts({5, 6, 9}));
  // There are two outputs, so position 2 is out of range. The check comes before any write, as the
  // unchanged list on the next line shows.
  EXPECT_EQ(error_of([&] { tf.set_output(2, t(1)); }), "invalid output index#2");
  EXPECT_EQ(tf.outputs(), ts({7, 8}));
  tf.set_output(0, t(70));
  EXPECT_EQ(tf.outputs(), ts({70, 8}));
  op::OnnxRuntime ort{ts({1}), ts({2, 3}), t(4)};
  OperatorOption on(ort);
  // Position 0 is refused although two outputs can be read, so reading an output does not imply
  // that it can be set.
  EXPECT_EQ(error_of([&] { on.set_first_output(t(5)); }), "invalid output index#0");
  EXPECT_EQ(on.outputs(), ts({2, 3}));
}

TEST(OperatorAccessors, PositionErrorsOnEmptyLists) {
  OperatorOption cat(op::Concatenation{{}, t(3)});
  // The shorthand for the first position reports an empty list with the same message as an indexed
  // access to 0.
  EXPECT_EQ(error_of([&] { cat.first_input(); }), "invalid input index#0");
  OperatorOption mlir(op::Mlir{ts({1}), {}});
  EXPECT_EQ(error_of([&] { mlir.first_output(); }), "invalid output index#0");
  OperatorOption add(op::Add{t(1), t(2), t(3)});
  // The record holds three tensors, but the third is the output; positions count inputs only, so 2
  // is refused and the inputs stay as they were.
  EXPECT_EQ(error_of([&] { add.set_input(2, t(9)); }), "invalid input index#2");
  EXPECT_EQ(add.inputs(), ts({1, 2}));
  add.set_input(1, t(7));
  EXPECT_EQ(add.inputs(), ts({1, 7}));
}

TEST(OperatorAccessors, EmbeddedAndOptionalTensors) {
  op::VantorinCommand vc;
  vc.sram_inputs = ts({1});
  vc.trfs = ts({2});
  vc.lookup_table = ts({3});
  vc.custom_snoop_bitmap = ts({4});
  vc.outputs = ts({9});
  EXPECT_EQ(OperatorOption(vc).inputs(), ts({1, 2, 3, 4}));
  // The shared output is set before the scratchpad, yet 6 is listed before 8: the order is fixed
  // by the accessor. The shared output counts as an input but not as auxiliary.
  vc.shared_output = t(8);
  vc.vrf_cache_scratchpad = t(6);
  EXPECT_EQ(OperatorOption(vc).inputs(), ts({1, 2, 3, 4, 6, 8}));
  EXPECT_EQ(OperatorOption(vc).auxiliary_tensors(), ts({3, 4, 6}));
  // With this command no tensor counts as auxiliary, even though the lookup table, bitmap and
  // scratchpad fields are still filled.
  vc.inner.command = VantorinCommandRecord::StoTrf{};
  EXPECT_TRUE(OperatorOption(vc).auxiliary_tensors().empty());

  op::LowLevelTranspose tr{t(1), t(2)};
  EXPECT_EQ(OperatorOption(tr).inputs(), ts({1}));
  // A custom broadcast carries a tensor inside an attribute. It joins the inputs after the data
  // tensor and counts as auxiliary, but has no part in the layout.
  tr.broadcast_type = BroadcastType::custom(t(5));
  EXPECT_EQ(OperatorOption(tr).inputs(), ts({1, 5}));
  EXPECT_EQ(OperatorOption(tr).layout_inputs(), ts({1}));
  EXPECT_EQ(OperatorOption(tr).auxiliary_tensors(), ts({5}));

  // Scratchpad tensors follow the ordinary inputs, in the order of their pass entries.
  op::LowLevelPassOps pass{ts({1, 2}), t(3), {{PassId{0}, t(7)}, {PassId{1}, t(8)}}};
  EXPECT_EQ(OperatorOption(pass).inputs(), ts({1, 2, 7, 8}));
  EXPECT_EQ(OperatorOption(pass).auxiliary_tensors(), ts({7, 8}));
  OperatorOption conv(op::Conv2d{t(1), t(2), t(3), t(4)});
  EXPECT_EQ(conv.layout_inputs(), ts({1, 2}));
  EXPECT_TRUE(OperatorOption(op::Alias{ts({1})}).layout_inputs().empty());
}

TEST(OperatorAccessors, TuOpsAuxiliaryBlocks) {
  namespace vt = tu_ops::vantorin;
  TensorUnit first;  // block length 3: data, one stage, one indirect operand (k = 1)
  first.load_tensor_register_file = vt::LoadTensorRegisterFile{};
  first.fetch_sequencer.fetch_mode = vt::IndirectLoop{};
  TensorUnit second;  // block length 2: data and one stage, k = 0
  second.vector_register_file_unit = vt::VectorRegisterFileUnit{};
  // The input list is shared out in blocks, one per unit and in unit order: 1, 2, 3 go to the
  // first and 4, 5 to the second. The last k of a block are auxiliary, which leaves only 3.
  op::LowLevelTuOps ops{ts({1, 2, 3, 4, 5}), t(9), {first, second}};
  EXPECT_EQ(OperatorOption(ops).auxiliary_tensors(), ts({3}));
  // A custom dim-1 broadcast adds its snoop bitmap to the two operands of a table lookup (k = 3);
  // the other broadcast kinds, whatever their counts, add none.
  TensorUnit lookup;
  lookup.fetch_network.broadcast_kind = vt::CustomDim1Broadcast{1, 1};
  lookup.fetch_sequencer.fetch_mode = vt::TableLookUp{};
  TensorUnit dim1;
  dim1.fetch_network.broadcast_kind = vt::Dim1Broadcast{1, 1};
  ops.inner = {lookup, dim1};
  // The lookup unit takes one data tensor and three operands, so 1 to 4 are its block and 2, 3, 4
  // are auxiliary. Tensor 5 is the data of the second unit.
  ops.inputs = ts({1, 2, 3, 4, 5});
  EXPECT_EQ(OperatorOption(ops).auxiliary_tensors(), ts({2, 3, 4}));
  // Two tensors cannot fill the first block of four, and this raises an error instead of giving a
  // shortened list.
  ops.inputs = ts({1, 2});
  EXPECT_THROW(OperatorOption(ops).auxiliary_tensors(), npu::Error);
}

TEST(OperatorAccessors, AttributeSetters) {
  OperatorOption gemm(op::Gemm{t(1), t(2), t(3), t(4)});
  // The bias of a Gemm is its third input, so the setter and the positional accessor reach the
  // same field.
  gemm.set_bias(t(30));
  EXPECT_EQ(gemm.input(2), t(30));
  // A setter on a kind without the attribute throws and names what is absent, while the matching
  // getter returns null, as the padding of an Add shows below. Callers must test the pointer.
  EXPECT_EQ(error_of([&] { gemm.set_filter(t(5)); }), "no filter exists.");
  EXPECT_EQ(error_of([&] { gemm.set_padding(Padding{}); }), "no padding exists.");
  EXPECT_EQ(error_of([&] { gemm.set_clipping(0, 1); }), "no clipping exists.");
  EXPECT_EQ(error_of([] { OperatorOption(op::Add{}).set_bias(t(1)); }), "no bias exists.");
  OperatorOption pool(op::MaxPool2d{});
  pool.set_padding(Padding{1, 2, 3, 4});
  pool.set_clipping(-1, 6);
  // The four values are top, left, bottom and right in that order, so bottom is 3.
  EXPECT_EQ(pool.padding()->bottom, 3u);
  EXPECT_EQ(pool.clipping()->max, 6.0);
  EXPECT_EQ(OperatorOption(op::Add{}).padding(), nullptr);
  EXPECT_NE(OperatorOption(op::Mean{}).clipping(), nullptr);
  EXPECT_TRUE(OperatorOption(op::Div{}).is_div());
  EXPECT_FALSE(OperatorOption(op::Div{}).is_mul());
  EXPECT_TRUE(OperatorOption(op::Gemm{}).is_matmul_gemm_or_conv());
  EXPECT_TRUE(OperatorOption(op::TensorDmaGather{}).is_lowering_dma());
  EXPECT_TRUE(OperatorOption(op::LowLevelPassOps{}).attribute_table().has_value());
  EXPECT_FALSE(OperatorOption(op::Add{}).attribute_table().has_value());
}

TEST(OperatorAccessors, LayoutConversionTypeRequiresAKnownKind) {
  // The empty map separates kinds that answer from the record alone from those that need tensors.
  // Conv2d and Tflite answer, Mean fails when it looks up its input.
  TensorMap empty;
  EXPECT_EQ(OperatorOption(op::Conv2d{}).layout_conversion_type(empty), LayoutConversionType::Implicit);
  op::Tflite tfl;
  tfl.layout_conversion_type = LayoutConversionType::Terminate;
  EXPECT_EQ(OperatorOption(tfl).layout_conversion_type(empty), LayoutConversionType::Terminate);
  // The kind has no known answer, so the call throws with the operator's full debug text.
  EXPECT_EQ(error_of([&] { OperatorOption(op::Move{t(1), t(2)}).layout_conversion_type(empty); }),
            "LayoutConversionType of an operator Move { input: TensorIndex(1), output: TensorIndex(2) } is not determined.");
  EXPECT_EQ(error_of([&] { OperatorOption(op::Mean{t(1), t(2)}).layout_conversion_type(empty); }),
            "no tensor exists for 1");
  EXPECT_EQ(error_of([&] { OperatorOption(op::Add{}).conv2d_output_shape(empty); }).substr(0, 28),
            "Not a convolution operator:\n");
}

TEST(OperatorComparison, FloatsNamesAndSubGraphs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(OperatorOption(op::Add{t(1), t(2), t(3)}), OperatorOption(op::Add{t(1), t(2), t(3)}));
  // Equality of floats depends on the field: a NaN beta equals itself, while a NaN slope in
  // LeakyRelu does not, although 0.0 and -0.0 match there.
  EXPECT_EQ(OperatorOption(op::Softmax{t(1), t(2), NAN, 1}), OperatorOption(op::Softmax{t(1), t(2), NAN, 1}));
  EXPECT_NE(OperatorOption(op::LeakyRelu{t(1), t(2), nan}), OperatorOption(op::LeakyRelu{t(1), t(2), nan}));
  EXPECT_EQ(OperatorOption(op::LeakyRelu{t(1), t(2), 0.0}), OperatorOption(op::LeakyRelu{t(1), t(2), -0.0}));
  op::SubGraph sg;
  // A sub-graph is unequal even to a copy of itself, so equality cannot be used to find it again.
  EXPECT_NE(OperatorOption(sg), OperatorOption(sg));
  EXPECT_FALSE(Operator("a", sg).computes_same_as(Operator("a", sg)));
  // Constant vectors of pass programs: total float equality, not bit equality.
  using pass_ops::PoValue;
  op::LowLevelPassOps p1;
  p1.ops.const_vectors = {{PoValue::from_f32(NAN), PoValue::from_i32(3), PoValue::from_f32(0.0f)}};
  op::LowLevelPassOps p2 = p1;
  // This NaN differs from the first in sign and payload, and the zero below differs in sign; both
  // still count as equal.
  p2.ops.const_vectors[0][0] = PoValue::from_f32(-std::nanf("7"));
  p2.ops.const_vectors[0][2] = PoValue::from_f32(-0.0f);
  EXPECT_EQ(OperatorOption(p1), OperatorOption(p2));
  // The integer 3 and the float 3.0 have the same numeric value but different types, and the type
  // takes part in the comparison.
  p2.ops.const_vectors[0][1] = PoValue::from_f32(3.0f);
  EXPECT_NE(OperatorOption(p1), OperatorOption(p2));
  p2 = p1;
  p2.ops.const_vectors[0].pop_back();
  EXPECT_NE(OperatorOption(p1), OperatorOption(p2));
  p2 = p1;
  p2.ops.is_unique_pass = true;
  EXPECT_NE(OperatorOption(p1), OperatorOption(p2));
  op::Aten a1{ts({1}), t(2), AtenOperator{AtenOperator::AddScalar{AtenScalar{AtenScalar::Float{nan}}}}};
  EXPECT_NE(OperatorOption(a1), OperatorOption(a1));
}

TEST(OperatorComparison, ComputesSameAs) {
  op::Conv2d a{t(1), t(2), t(3), t(4)};
  op::Conv2d b{t(1), t(5), t(6), t(7)};
  a.groups = b.groups = 1;
  // Names and tensor indices are ignored: only the first index is shared. Kind and attributes
  // count, so a different group number breaks the match.
  EXPECT_TRUE(Operator("a", a).computes_same_as(Operator("b", b)));
  EXPECT_TRUE(Operator("b", b).computes_same_as(Operator("a", a)));
  b.groups = 2;
  EXPECT_FALSE(Operator("a", a).computes_same_as(Operator("b", b)));
  // List lengths still count although the indices do not. Both directions are tried because a
  // check that walks only the shorter list would pass one of them.
  Operator c2("", op::Concatenation{ts({1, 2}), t(9)});
  Operator c3("", op::Concatenation{ts({1, 2, 3}), t(9)});
  EXPECT_FALSE(c2.computes_same_as(c3));
  EXPECT_FALSE(c3.computes_same_as(c2));
  EXPECT_FALSE(Operator("", op::Add{t(1), t(2), t(3)}).computes_same_as(Operator("", op::Mul{t(1), t(2), t(3)})));
  EXPECT_TRUE(Operator("", op::Noop{t(1), t(2)}).computes_same_as(Operator("", op::Noop{t(5), t(6)})));
  // The name must match in full and in case, whatever the kind; a Reheight qualifies by its kind
  // even with an empty name.
  EXPECT_TRUE(Operator("RepartitionConv", op::Conv2d{}).is_repartition_like());
  EXPECT_FALSE(Operator("repartitionconv", op::Conv2d{}).is_repartition_like());
  EXPECT_FALSE(Operator("RepartitionConvX", op::Conv2d{}).is_repartition_like());
  EXPECT_TRUE(Operator("", op::Reheight{}).is_repartition_like());
}

}  // namespace
}  // namespace npu_ir
