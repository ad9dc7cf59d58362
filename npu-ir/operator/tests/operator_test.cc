// The operator model: the kind table, tensor lists, attribute access, comparison and the
// compact form.
#include "npu_ir/operator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "npu_utils/testing.h"

namespace npu_ir {
namespace {

TensorIndex t(uint64_t v) { return TensorIndex(v); }
std::vector<TensorIndex> ts(std::initializer_list<uint64_t> v) {
  std::vector<TensorIndex> out;
  for (auto x : v) out.push_back(t(x));
  return out;
}
OperatorKind K(std::size_t i) { return static_cast<OperatorKind>(i); }

using npu_utils::testing::error_of;

TEST(OperatorKinds, TableOrderNamesAndClassCounts) {
  ASSERT_EQ(kOperatorKindCount, 130u);
  EXPECT_EQ(kind_name(K(0)), "AveragePool2d");
  EXPECT_EQ(kind_name(K(3)), "Conv2d");
  EXPECT_EQ(kind_name(K(96)), "Resize");
  EXPECT_EQ(kind_name(K(129)), "Aten");
  std::map<LowLevelClass, int> low;
  std::map<LayoutClass, int> layout;
  for (std::size_t i = 0; i < kOperatorKindCount; ++i) {
    OperatorOption o = OperatorOption::default_of(K(i));
    EXPECT_EQ(o.kind(), K(i));
    EXPECT_EQ(o.variant_name(), kOperatorKindNames[i]);
    low[o.low_level_class()]++;
    layout[o.layout_class()]++;
  }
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
  EXPECT_TRUE(OperatorOption::default_of(OperatorKind::LowLevelTrim).is_low_level_on(true));
  EXPECT_FALSE(OperatorOption::default_of(OperatorKind::LowLevelTrim).is_low_level_on(false));
}

TEST(OperatorKinds, DisplayFormatsNameExistingFields) {
  for (std::size_t i = 0; i < kOperatorKindCount; ++i) {
    OperatorOption::default_of(K(i)).visit([&](const auto& k) {
      using R = std::decay_t<decltype(k)>;
      std::string_view fmt = R::display_format;
      for (std::size_t p = fmt.find('{'); p != std::string_view::npos; p = fmt.find('{', p + 1)) {
        std::string_view name = fmt.substr(p + 1, fmt.find('}', p) - p - 1);
        if (name.ends_with(":?")) name.remove_suffix(2);
        bool found = false;
        std::apply([&](const auto&... fd) { ((found = found || fd.name == name), ...); }, R::record_fields());
        EXPECT_TRUE(found) << R::record_name << " names " << name;
      }
      EXPECT_TRUE(fmt.starts_with(R::record_name) || R::kind == OperatorKind::TensorDmaIdentityUsingSramAndScratchPad);
    });
  }
}

TEST(OperatorAccessors, FixedInputsAndOutputLists) {
  op::Repartition rep{t(1), t(2), t(3), t(4)};
  EXPECT_EQ(OperatorOption(rep).fixed_inputs(), ts({1, 3, 4}));
  EXPECT_EQ(OperatorOption(op::Gemm{t(1), t(2), t(3), t(4)}).fixed_inputs(), ts({1, 2, 3}));
  op::LowLevelSoftmax sm{t(1), t(2), t(3), t(4), t(5), t(6), t(7)};
  EXPECT_EQ(OperatorOption(sm).fixed_inputs(), ts({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(OperatorOption(sm).auxiliary_tensors(), ts({3, 5}));
  op::Concatenation cat{ts({1, 2}), t(3)};
  EXPECT_TRUE(OperatorOption(cat).fixed_inputs().empty());
  EXPECT_EQ(OperatorOption(cat).inputs(), ts({1, 2}));
  op::Resize resize{t(1), {0.5f}, {2.0f}, t(2)};
  EXPECT_EQ(OperatorOption(resize).inputs(), ts({1}));

  op::Mlir mlir{ts({1}), ts({2, 3})};
  OperatorOption m(mlir);
  EXPECT_TRUE(m.outputs_mut().empty());
  EXPECT_EQ(m.outputs(), ts({2, 3}));
  op::IsaInstruction isa{ts({1}), t(9)};
  OperatorOption io(isa);
  ASSERT_EQ(io.outputs_mut().size(), 1u);
  EXPECT_EQ(*io.outputs_mut()[0], t(9));

  op::Tflite tfl{ts({5, 6}), ts({7, 8}), t(9)};
  OperatorOption tf(tfl);
  EXPECT_EQ(tf.inputs(), ts({5, 6, 9}));
  EXPECT_EQ(tf.input(2), t(9));
  EXPECT_TRUE(tf.fixed_inputs().empty());
  EXPECT_EQ(tf.layout_inputs(), ts({5, 6, 9}));
  EXPECT_EQ(error_of([&] { tf.set_output(2, t(1)); }), "invalid output index#2");
  EXPECT_EQ(tf.outputs(), ts({7, 8}));
  tf.set_output(0, t(70));
  EXPECT_EQ(tf.outputs(), ts({70, 8}));
  op::OnnxRuntime ort{ts({1}), ts({2, 3}), t(4)};
  OperatorOption on(ort);
  EXPECT_EQ(error_of([&] { on.set_first_output(t(5)); }), "invalid output index#0");
  EXPECT_EQ(on.outputs(), ts({2, 3}));
}

TEST(OperatorAccessors, PositionErrorsOnEmptyLists) {
  OperatorOption cat(op::Concatenation{{}, t(3)});
  EXPECT_EQ(error_of([&] { cat.first_input(); }), "invalid input index#0");
  OperatorOption mlir(op::Mlir{ts({1}), {}});
  EXPECT_EQ(error_of([&] { mlir.first_output(); }), "invalid output index#0");
  OperatorOption add(op::Add{t(1), t(2), t(3)});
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
  vc.shared_output = t(8);
  vc.vrf_cache_scratchpad = t(6);
  EXPECT_EQ(OperatorOption(vc).inputs(), ts({1, 2, 3, 4, 6, 8}));
  EXPECT_EQ(OperatorOption(vc).auxiliary_tensors(), ts({3, 4, 6}));
  vc.inner.command = VantorinCommandRecord::StoTrf{};
  EXPECT_TRUE(OperatorOption(vc).auxiliary_tensors().empty());

  op::LowLevelTranspose tr{t(1), t(2)};
  EXPECT_EQ(OperatorOption(tr).inputs(), ts({1}));
  tr.broadcast_type = BroadcastType::custom(t(5));
  EXPECT_EQ(OperatorOption(tr).inputs(), ts({1, 5}));
  EXPECT_EQ(OperatorOption(tr).layout_inputs(), ts({1}));
  EXPECT_EQ(OperatorOption(tr).auxiliary_tensors(), ts({5}));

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
  ops.inputs = ts({1, 2, 3, 4, 5});
  EXPECT_EQ(OperatorOption(ops).auxiliary_tensors(), ts({2, 3, 4}));
  ops.inputs = ts({1, 2});
  EXPECT_THROW(OperatorOption(ops).auxiliary_tensors(), npu::Error);
}

TEST(OperatorAccessors, AttributeSetters) {
  OperatorOption gemm(op::Gemm{t(1), t(2), t(3), t(4)});
  gemm.set_bias(t(30));
  EXPECT_EQ(gemm.input(2), t(30));
  EXPECT_EQ(error_of([&] { gemm.set_filter(t(5)); }), "no filter exists.");
  EXPECT_EQ(error_of([&] { gemm.set_padding(Padding{}); }), "no padding exists.");
  EXPECT_EQ(error_of([&] { gemm.set_clipping(0, 1); }), "no clipping exists.");
  EXPECT_EQ(error_of([] { OperatorOption(op::Add{}).set_bias(t(1)); }), "no bias exists.");
  OperatorOption pool(op::MaxPool2d{});
  pool.set_padding(Padding{1, 2, 3, 4});
  pool.set_clipping(-1, 6);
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
  TensorMap empty;
  EXPECT_EQ(OperatorOption(op::Conv2d{}).layout_conversion_type(empty), LayoutConversionType::Implicit);
  op::Tflite tfl;
  tfl.layout_conversion_type = LayoutConversionType::Terminate;
  EXPECT_EQ(OperatorOption(tfl).layout_conversion_type(empty), LayoutConversionType::Terminate);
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
  EXPECT_EQ(OperatorOption(op::Softmax{t(1), t(2), NAN, 1}), OperatorOption(op::Softmax{t(1), t(2), NAN, 1}));
  EXPECT_NE(OperatorOption(op::LeakyRelu{t(1), t(2), nan}), OperatorOption(op::LeakyRelu{t(1), t(2), nan}));
  EXPECT_EQ(OperatorOption(op::LeakyRelu{t(1), t(2), 0.0}), OperatorOption(op::LeakyRelu{t(1), t(2), -0.0}));
  op::SubGraph sg;
  EXPECT_NE(OperatorOption(sg), OperatorOption(sg));
  EXPECT_FALSE(Operator("a", sg).computes_same_as(Operator("a", sg)));
  // Constant vectors of pass programs: total float equality, not bit equality.
  using pass_ops::PoValue;
  op::LowLevelPassOps p1;
  p1.ops.const_vectors = {{PoValue::from_f32(NAN), PoValue::from_i32(3), PoValue::from_f32(0.0f)}};
  op::LowLevelPassOps p2 = p1;
  p2.ops.const_vectors[0][0] = PoValue::from_f32(-std::nanf("7"));
  p2.ops.const_vectors[0][2] = PoValue::from_f32(-0.0f);
  EXPECT_EQ(OperatorOption(p1), OperatorOption(p2));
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
  EXPECT_TRUE(Operator("a", a).computes_same_as(Operator("b", b)));
  EXPECT_TRUE(Operator("b", b).computes_same_as(Operator("a", a)));
  b.groups = 2;
  EXPECT_FALSE(Operator("a", a).computes_same_as(Operator("b", b)));
  Operator c2("", op::Concatenation{ts({1, 2}), t(9)});
  Operator c3("", op::Concatenation{ts({1, 2, 3}), t(9)});
  EXPECT_FALSE(c2.computes_same_as(c3));
  EXPECT_FALSE(c3.computes_same_as(c2));
  EXPECT_FALSE(Operator("", op::Add{t(1), t(2), t(3)}).computes_same_as(Operator("", op::Mul{t(1), t(2), t(3)})));
  EXPECT_TRUE(Operator("", op::Noop{t(1), t(2)}).computes_same_as(Operator("", op::Noop{t(5), t(6)})));
  EXPECT_TRUE(Operator("RepartitionConv", op::Conv2d{}).is_repartition_like());
  EXPECT_FALSE(Operator("repartitionconv", op::Conv2d{}).is_repartition_like());
  EXPECT_FALSE(Operator("RepartitionConvX", op::Conv2d{}).is_repartition_like());
  EXPECT_TRUE(Operator("", op::Reheight{}).is_repartition_like());
}

std::vector<uint8_t> bytes_of(const Operator& op) {
  std::vector<uint8_t> out;
  npu_utils::compact::Writer w(out);
  op.serialize(w);
  return out;
}

Operator read_back(const std::vector<uint8_t>& bytes) {
  npu_utils::compact::Reader r(bytes);
  Operator op = Operator::deserialize(r);
  EXPECT_EQ(r.remaining(), 0u);
  return op;
}

TEST(OperatorCompact, ReshapeBytes) {
  auto bytes = bytes_of(Operator("", op::Reshape{t(1), t(2)}));
  std::vector<uint8_t> want(8, 0);
  for (uint8_t b : {6, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}) want.push_back(b);
  EXPECT_EQ(bytes, want);
  npu_utils::compact::SizeCounter s;
  Operator("", op::Reshape{t(1), t(2)}).serialized_size(s);
  EXPECT_EQ(s.total(), 28u);
}

TEST(OperatorCompact, EveryKindRoundTrips) {
  for (std::size_t i = 0; i < kOperatorKindCount; ++i) {
    Operator op("k" + std::to_string(i), OperatorOption::default_of(K(i)));
    auto bytes = bytes_of(op);
    npu_utils::compact::SizeCounter s;
    op.serialized_size(s);
    EXPECT_EQ(s.total(), bytes.size()) << kind_name(K(i));
    Operator back = read_back(bytes);
    EXPECT_EQ(back.name, op.name);
    EXPECT_EQ(npu_utils::debug_string(back.option), npu_utils::debug_string(op.option)) << kind_name(K(i));
  }
}

TEST(OperatorCompact, PopulatedKindsRoundTrip) {
  op::VantorinCommand vc;
  vc.sram_inputs = ts({1, 2});
  vc.branch_log = t(5);
  vc.outputs = ts({9});
  TensorUnit unit;
  unit.fetch_sequencer.fetch_mode =
      tu_ops::vantorin::TableLookUp{{1, 2}, npu_ir_common::ElementType::bfloat16(), 3};
  unit.fetch_network.broadcast_kind = tu_ops::vantorin::CustomDim1Broadcast{2, 1};
  unit.fetch_network.words_per_packet = 4;
  unit.vector_register_file_unit = tu_ops::vantorin::VectorRegisterFileUnit{};
  unit.vector_register_file_unit->load_vector_register_file.load_register_file.write_to_rf.rf_size = 64;
  unit.global_adder_tree = tu_ops::vantorin::GlobalAdderTree{};
  tu_ops::vantorin::CommandTuExec exec;
  exec.pass_op = tu_ops::vantorin::VePass{};
  exec.commit_to = tu_ops::vantorin::commit_to::Trf{};
  vc.inner.command = VantorinCommandRecord::TuExec{exec};
  op::LowLevelTuOps tu_ops_kind{ts({1, 2, 3, 4}), t(5), {unit, TensorUnit{}}};
  op::LowLevelPassOps pass{ts({1}), t(2), {{PassId{3}, t(4)}}};
  pass.ops.input_types = {pass_ops::PoType::Int32};
  pass.ops.branches = {pass_ops::BranchDecl{1, pass_ops::InputCmp{}}};
  pass.ops.passes = {pass_ops::Pass{}};
  pass.ops.passes[0].branch_fetch_info = pass_ops::branch_fetch_info::WithLog{};
  pass.ops.const_vectors = {{pass_ops::PoValue::from_f32(0.5f)}};
  op::LowLevelTranspose tr{t(1), t(2), BroadcastType::custom(t(7)), {{Axis::Height, {1, 2}}}, {}, {Axis::Channel}};
  op::Resize rs{t(1), {0.5f}, {2.0f, 3.0f}, t(2), ResizeCoordinateTransformationMode::Asymmetric, -0.75f,
                true, 0.0f, ResizeMode::Cubic, ResizeNearestMode::Ceil};
  op::LowLevelTrim trim{t(1), t(2), AxisTag::label_stride("H/o", 3), 4, 1.5f};
  op::Lower lower{t(1), t(2)};
  lower.operations.inner.push_back(npu_ir_common::AxisOperation::Permute{{1, 0}});
  lower.operations.inner.push_back(npu_ir_common::AxisOperation::Split{1, 8});
  op::SubGraph sg{ts({1}), ts({2})};
  sg.inner.inputs = ts({0});
  sg.inner.operators.operators.push_back(Operator("inner", op::SubGraph{}));
  op::Aten aten{ts({1}), t(2), AtenOperator{AtenOperator::AddScalar{AtenScalar{AtenScalar::Int{-3}}}}};
  op::IsaInstruction isa{ts({1}), t(2)};
  std::vector<uint8_t> raw{1, 2, 3};
  isa.instructions = Buffer::from_slice<uint8_t>(std::span<const uint8_t>(raw));
  op::LowLevelConv2d llc;
  llc.original_input_shape = LabeledShape::from_four_sizes(1, 4, 4, 8);
  for (const OperatorOption& o :
       std::vector<OperatorOption>{vc, tu_ops_kind, pass, tr, rs, trim, lower, sg, aten, isa, llc}) {
    Operator op("x", o);
    auto bytes = bytes_of(op);
    npu_utils::compact::SizeCounter s;
    op.serialized_size(s);
    EXPECT_EQ(s.total(), bytes.size()) << o.variant_name();
    EXPECT_EQ(npu_utils::debug_string(read_back(bytes).option), npu_utils::debug_string(o));
    if (!o.is(OperatorKind::SubGraph)) EXPECT_EQ(read_back(bytes).option, o) << o.variant_name();
  }
  // An empty pass program is its 50-byte stored form after the name, kind and three tensor fields.
  EXPECT_EQ(bytes_of(Operator("", op::LowLevelPassOps{})).size(), 8u + 4 + 3 * 8 + 50);
  // Four absent optional tensors take one byte each; the command is stored in its own form.
  op::VantorinCommand empty;
  EXPECT_EQ(bytes_of(Operator("", empty)).size(),
            8u + 4 + 5 * 8 + 4 + 8 + npu_utils::compact::to_bytes(empty.inner).size());
}

// The Aten kind's operator and scalar are u32 variant indexes, each followed by its payload.
TEST(OperatorCompact, AtenOperatorAndScalarReaders) {
  auto u32 = [](uint32_t v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  // Name "", kind Aten, no inputs, output 2; then the operator.
  std::vector<uint8_t> head(8, 0);
  for (auto part : {u32(129), std::vector<uint8_t>(8, 0), std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0}})
    head.insert(head.end(), part.begin(), part.end());
  auto with = [&](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> b = head;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  auto inner = [](const Operator& o) { return o.option.get_if<op::Aten>()->inner; };
  const std::vector<uint8_t> bits{0, 0, 0, 0, 0, 0, 0xf8, 0x3f};  // 1.5 as a double; 0x3ff8 << 48 as i64
  using S = AtenScalar;
  const struct {
    std::vector<uint8_t> bytes;
    AtenOperator want;
  } reads[] = {
      {with({u32(0)}), AtenOperator{AtenOperator::Noop{}}},
      {with({u32(1)}), AtenOperator{AtenOperator::AddTensor{}}},
      {with({u32(2), u32(0)}), AtenOperator{AtenOperator::AddScalar{S{S::None{}}}}},
      {with({u32(2), u32(1), bits}), AtenOperator{AtenOperator::AddScalar{S{S::Int{int64_t{0x3ff8} << 48}}}}},
      {with({u32(2), u32(2), bits}), AtenOperator{AtenOperator::AddScalar{S{S::Float{1.5}}}}},
  };
  for (const auto& r : reads) EXPECT_EQ(inner(read_back(r.bytes)), r.want);
  const struct {
    std::vector<uint8_t> bytes;
    const char* error;
  } fails[] = {
      {with({u32(3)}), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {with({u32(2), u32(3)}), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {with({u32(2), u32(2), {0, 0, 0, 0}}), "io error: unexpected end of file"},
      {with({{2, 0}}), "io error: unexpected end of file"},
  };
  for (const auto& f : fails) {
    EXPECT_EQ(npu_utils::testing::error_of([&] {
                npu_utils::compact::Reader r(f.bytes);
                Operator::deserialize(r);
              }),
              f.error);
  }
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// The stored bytes of the shape-bearing fields (labeled shapes, axes, axis tags, axis
// operations) are fixed: programs written earlier must read back the same.
TEST(OperatorCompact, ShapeFieldBytesArePinned) {
  op::LowLevelConv2d conv;
  conv.original_input_shape = LabeledShape::from_four_sizes(1, 4, 4, 8);
  conv.original_input_shape.filter_diag_broadcasted = true;
  op::LowLevelTrim trim{t(1), t(2), AxisTag::label_stride("H/o", 3), 4, 1.5f};
  op::Lower lower{t(1), t(2)};
  lower.operations.inner.push_back(npu_ir_common::AxisOperation::Permute{{1, 0}});
  lower.operations.inner.push_back(npu_ir_common::AxisOperation::Untile{3, 5});
  op::LowLevelTranspose tr{t(1), t(2), BroadcastType::custom(t(7)), {{Axis::Height, {1, 2}}}, {}, {Axis::Channel}};
  struct Row {
    OperatorOption option;
    std::string hex;
  };
  const std::vector<Row> rows{
      {conv, "000000000000000016000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000004000000"
         "000000000300000001000000000000000100000004000000000000000000000004000000000000000200000008000000"
         "000000000001000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000"},
      {trim, "00000000000000006c00000001000000000000000200000000000000020000000300000000000000482f6f0300000000"
         "00000004000000000000000000c03f"},
      {lower, "00000000000000001a000000010000000000000002000000000000000200000000000000020000000200000000000000"
         "010000000000000000000000000000000600000003000000000000000500000000000000"},
      {tr, "000000000000000014000000010000000000000002000000000000000200000007000000000000000100000000000000"
         "01000000010000000000000002000000000000000000000000000000010000000000000002000000"},
  };
  for (const Row& row : rows) {
    const Operator op("", row.option);
    const std::vector<uint8_t> bytes = bytes_of(op);
    EXPECT_EQ(hex_of(bytes), row.hex) << row.option.variant_name();
    EXPECT_EQ(npu_utils::debug_string(read_back(bytes).option), npu_utils::debug_string(row.option));
  }
}

TEST(OperatorCompact, ReaderRefusals) {
  std::vector<uint8_t> bad(8, 0);
  for (uint8_t b : {130, 0, 0, 0}) bad.push_back(b);
  EXPECT_EQ(error_of([&] { read_back(bad); }), "invalid value: integer `130`, expected variant index 0 <= i < 130");
  auto reshape = bytes_of(Operator("", op::Reshape{t(1), t(2)}));
  reshape.pop_back();
  EXPECT_EQ(error_of([&] { read_back(reshape); }), "io error: unexpected end of file");
  auto d2s = bytes_of(Operator("", op::DepthToSpace{t(1), t(2)}));
  d2s[d2s.size() - 4] = 2;
  EXPECT_EQ(error_of([&] { read_back(d2s); }), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  op::Lower lower{t(1), t(2)};
  lower.operations.inner.push_back(npu_ir_common::AxisOperation::Tile{1, 2});
  auto lowered = bytes_of(Operator("", lower));
  lowered[8 + 4 + 3 * 8] = 7;  // the first axis operation's kind
  EXPECT_EQ(error_of([&] { read_back(lowered); }), "invalid value: integer `7`, expected variant index 0 <= i < 7");
}

}  // namespace
}  // namespace npu_ir
