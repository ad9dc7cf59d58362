// The runtime's dispatch: every kind reaches its arm or its refusal, a missing tensor is named in
// the runtime's words, a torn pass-program input is an error report, and the operators give the
// bytes of the executor's own dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "layout_test_support.h"
#include "npu_executor_common/calculate/dispatch.h"
#include "npu_executor_common/runtime/dispatch.h"
#include "npu_ir/operator.h"
#include "npu_utils/testing.h"

namespace npu_executor_common::runtime {
namespace {

using namespace npu_executor_common::testing;
using npu_ir::OperatorKind;
using npu_ir::OperatorOption;
namespace op = npu_ir::op;

// The kind's default option with every tensor field at its own index from 1000 on.
OperatorOption with_own_tensors(OperatorKind kind) {
  OperatorOption option = OperatorOption::default_of(kind);
  uint64_t next = 1000;
  // One counter runs on from the inputs into the outputs, so no two of these fields share an
  // index: two inputs and one output get 1000, 1001 and 1002. Auxiliary tensors are not renumbered
  // here, which is why the test below has to treat them apart.
  for (TensorIndex* t : option.inputs_mut()) *t = TensorIndex(next++);
  for (TensorIndex* t : option.outputs_mut()) *t = TensorIndex(next++);
  return option;
}

// Serves as the whole text for some kinds and as the prefix of the IsaInstruction message, so a
// change of this wording shows in both.
const std::string kUnreachable = "internal error: entered unreachable code";

TEST(RuntimeDispatch, EveryKindReachesItsArmOrItsRefusal) {
  // The map stays empty on purpose: an arm that looked up a tensor before refusing would report
  // the missing index instead of its refusal, and the whole-text comparison would fail.
  const TensorMap map;
  // Kinds absent from this table are not skipped: the loop over all kinds below still visits them,
  // with a looser check. A kind that gains an arm has to leave this table.
  const std::vector<std::pair<OperatorKind, std::string>> refused = {
      {OperatorKind::Not, "not yet implemented: Not"},
      {OperatorKind::Equal, "not yet implemented: Equal"},
      {OperatorKind::Less, "not yet implemented: Less"},
      {OperatorKind::And, "not yet implemented: And"},
      {OperatorKind::GreaterOrEqual, "not yet implemented: GreaterOrEqual"},
      {OperatorKind::InstanceNormalization, "not yet implemented: InstanceNormalization"},
      {OperatorKind::ScatterElements, "not yet implemented: ScatterElements"},
      {OperatorKind::Where, "not yet implemented: Where"},
      {OperatorKind::ConvTranspose, "not yet implemented: ConvTranspose"},
      {OperatorKind::Primitive, "not yet implemented"},
      {OperatorKind::Aten, "not yet implemented"},
      {OperatorKind::Tflite, kUnreachable},
      {OperatorKind::OnnxRuntime, kUnreachable},
      {OperatorKind::Mlir, kUnreachable},
      {OperatorKind::VantorinCommand, kUnreachable},
      {OperatorKind::SubGraph, kUnreachable},
      {OperatorKind::IsaInstruction,
       kUnreachable + ": Invalid op, IsaInstruction should be executed by 'npu-executor', or be compiled."},
  };
  for (const auto& [kind, text] : refused)
    EXPECT_EQ(error_of([&] { calculate_option(with_own_tensors(kind), map); }), text) << npu_ir::kind_name(kind);

  // Walks the enum by number, so it relies on the kinds being numbered from 0 up to the count
  // without gaps. The refused kinds pass through again; their texts start with neither lookup
  // prefix, so for them only the first two checks apply.
  for (std::size_t k = 0; k < npu_ir::kOperatorKindCount; ++k) {
    const auto kind = static_cast<OperatorKind>(k);
    const std::string name(npu_ir::kind_name(kind));
    const OperatorOption option = with_own_tensors(kind);
    const std::string error = error_of([&] { calculate_option(option, map); });
    // Over an empty map no kind can succeed; a kind either refuses or looks up one of its own
    // tensors, and says so in the runtime's words.
    ASSERT_NE(error, npu_utils::testing::kNoError) << name;
    // The other wording for a missing tensor must not surface through this entry point; only the
    // prefix tested next is accepted for a failed lookup.
    EXPECT_FALSE(error.starts_with("no tensor exists for ")) << name << ": " << error;
    const std::string lookup = "no element exists for TensorIndex(";
    if (error.starts_with(lookup)) {
      // Own tensors were numbered from 1000 on; an auxiliary one keeps its default index.
      const uint64_t missing = std::stoull(error.substr(lookup.size()));
      // The number was parsed up to the first non-digit, so "1003)" gives 1003. The bound of 1000
      // accepts any renumbered field and does not pin down which one is looked up first.
      const auto auxiliary = option.auxiliary_tensors();
      EXPECT_TRUE(missing >= 1000 || std::any_of(auxiliary.begin(), auxiliary.end(),
                                                 [&](TensorIndex t) { return t.index() == missing; }))
          << name << ": " << error;
      // Rebuilding the full message catches text after the index, which the parse above would have
      // ignored.
      EXPECT_EQ(error, lookup + std::to_string(missing) + ")") << name;
    }
  }
}

TEST(RuntimeDispatch, MissingOutputAndPassThroughSharing) {
  const ElementType f32(ElementKind::Float32);
  const ElementType u8 = ElementType::new_uint8(128, 0.5);
  // Only indices 0 and 1 exist. Index 7 is the output throughout this test, so the two groups of
  // operators differ only in whether they need the output's entry.
  TensorMap map = map_of({tensor_of(sizes({4}), f32, std::vector<float>{1, 2, 3, 4}),
                          tensor_of(sizes({4}), u8, std::vector<uint8_t>{1, 2, 3, 4})});
  const TensorIndex in(0), q(1), seven(7);
  const std::string missing = "no element exists for TensorIndex(7)";
  // All inputs here resolve, so 7 is the only index a lookup can miss. Einsum names the same input
  // twice because a list of any other length would be refused for its count first.
  const std::vector<OperatorOption> reading_output = {
      op::Quantize{in, seven},
      op::Dequantize{q, seven},
      op::Requantize{q, seven, {}},
      op::Einsum{{in, in}, seven, {"i", "i"}, "i"},
  };
  for (const OperatorOption& o : reading_output) EXPECT_EQ(error_of([&] { calculate_option(o, map); }), missing);

  // The output is just as absent here, yet these must succeed: they hand on the input's buffer and
  // need nothing from the output's entry.
  const std::vector<OperatorOption> passing = {op::Reshape{in, seven}, op::Retype{in, seven},
                                               op::LowLevelRetype{in, seven}, op::Bridge{in, seven},
                                               op::Noop{in, seven}, op::Move{in, seven}};
  for (const OperatorOption& o : passing) {
    // Taken before the call, so that the returned handle accounts for exactly one more share. The
    // handle dies at the end of each pass, which returns the count to its start for the next
    // operator.
    const uint64_t before = map.index(in).buffer().share_count();
    const Buffer b = calculate_option(o, map);
    EXPECT_TRUE(b.shares_storage_with(map.index(in).buffer()));
    EXPECT_EQ(b.share_count(), before + 1);
    // Four f32 elements of 4 bytes each: the whole input, not a part of it.
    EXPECT_EQ(b.len(), 16u);
  }
}

TEST(RuntimeDispatch, EinsumNeedsTwoInputsBeforeAnyLookup) {
  const TensorMap empty;
  // One and three inputs, on either side of the required two. None of the indices exists in the
  // empty map, so a lookup made before the count check would change the message.
  for (std::vector<TensorIndex> inputs : {std::vector<TensorIndex>{TensorIndex(1)},
                                          std::vector<TensorIndex>{TensorIndex(1), TensorIndex(2), TensorIndex(3)}})
    EXPECT_EQ(error_of([&] { calculate_option(op::Einsum{inputs, TensorIndex(4), {"i", "i", "i"}, "i"}, empty); }),
              "the number of inputs should be 2");
}

TEST(RuntimeDispatch, TestDynamicCodeAddsTheTriangularNumber) {
  struct Row {
    uint64_t degree;
    uint32_t first;
    uint32_t want;
  };
  // The amount added is degree * (degree - 1) / 2: degree 4 adds 0 + 1 + 2 + 3 = 6 and turns 10
  // into 16, while degrees 0 and 1 add nothing. The last row adds 1 to the largest u32 and must
  // wrap to 0.
  const Row rows[] = {{0, 10, 10}, {1, 10, 10}, {4, 10, 16}, {2, 4294967295u, 0}};
  for (const Row& r : rows) {
    TensorMap map = map_of({tensor_of(sizes({3}), type_of(ElementKind::Int32), std::vector<uint32_t>{r.first, 5, 6})});
    op::TestDynamicCode o;
    o.input = TensorIndex(0);
    o.output = TensorIndex(9);  // never read
    o.degree = r.degree;
    // Only the first element carries the sum; the 5 and the 6 of the input must come back as
    // zeros, not as copies.
    EXPECT_EQ(values_of<uint32_t>(calculate_option(o, map)), (std::vector<uint32_t>{r.want, 0, 0})) << r.degree;
  }
}

TEST(RuntimeDispatch, AliasTakesTheBandFromTheOffset) {
  // A 64-row output (one row per partition of the process-wide partitioning) taken from row 2 on.
  const ElementType f32(ElementKind::Float32);
  const TensorShape low = npu_ir_common::LoweredActivationShape::create(
      npu_ir_common::AxisSizeMap{{npu_ir_common::Axis::Batch, 1},
                                 {npu_ir_common::Axis::HeightOuter, 64},
                                 {npu_ir_common::Axis::ChannelOuter, 1},
                                 {npu_ir_common::Axis::Height, 1},
                                 {npu_ir_common::Axis::Channel, 1},
                                 {npu_ir_common::Axis::Width, 2}},
      3);
  // Seventy rows of two values, more than the band needs: 64 rows from row 2 on end at row 65, so
  // a band taken from the wrong end or from row 0 gives other values.
  const std::vector<float> a = iota_of<float>(70 * 2);
  TensorMap map = map_of({tensor_of(nhwc(1, 70, 2, 1), f32, a), shape_only(low, f32)});
  const auto got = values_of<float>(calculate_option(op::Alias{{TensorIndex(0)}, TensorIndex(1), 2, {64}}, map));
  // The innermost extent of the lowered output is the distance between rows in the result and may
  // exceed the two values a row holds. The loop below therefore steps by it and compares only the
  // first two cells of each row.
  const uint64_t row = TensorShape(low).sizes().back();
  // Has to stop the test on a mismatch, since the loops below index up to the last row.
  ASSERT_EQ(got.size(), 64 * row);
  // Row 0, column 1 must equal a[(0 + 2) * 2 + 1] = a[5], which is 5.
  for (uint64_t r = 0; r < 64; ++r)
    for (uint64_t c = 0; c < 2; ++c) EXPECT_EQ(got[r * row + c], a[(r + 2) * 2 + c]) << r << "," << c;
}

TEST(RuntimeDispatch, PartExamplesOfTheFamilies) {
  const ElementType u8 = ElementType::new_uint8(0, 1.0);
  TensorMap image = map_of({tensor_of(nchw(1, 1, 3, 3), u8, iota_of<uint8_t>(9))});
  // A 2 x 2 kernel over 0 ... 8: kernel position (0, 0) over the four windows, then (0, 1), ...;
  // dilation 2 leaves one window of the four corners.
  op::ImageToColumn unfold;
  // Tensor 0 stands as both input and output. The result holds 16 values against the tensor's 9,
  // so its size follows from the filter, stride and dilation and not from the output's entry.
  unfold.input = unfold.output = TensorIndex(0);
  unfold.filter_shape = LabeledShape::from_four_sizes_nchw(1, 1, 2, 2);
  unfold.stride = unfold.dilation = npu_ir_common::HeightWidth::ones();
  EXPECT_EQ(values_of<uint8_t>(calculate_option(unfold, image)),
            (std::vector<uint8_t>{0, 1, 3, 4, 1, 2, 4, 5, 3, 4, 6, 7, 4, 5, 7, 8}));
  // With dilation 2 the two kernel taps span 2 * (2 - 1) + 1 = 3 cells, the full side of the
  // image, so a single position per axis remains.
  unfold.dilation = {2, 2};
  EXPECT_EQ(values_of<uint8_t>(calculate_option(unfold, image)), (std::vector<uint8_t>{0, 2, 6, 8}));

  op::AveragePool2d pool;
  pool.input = TensorIndex(0);
  pool.output = TensorIndex(1);
  // Stride equals kernel, so the windows tile the image without overlap. Over 1 ... 16 in rows of
  // four, the first window holds 1, 2, 5 and 6, with mean 14 / 4 = 3.5, and the last 11, 12, 15
  // and 16, with mean 13.5.
  pool.stride = pool.kernel = {2, 2};
  pool.dilation = npu_ir_common::HeightWidth::ones();
  const ElementType f32(ElementKind::Float32);
  std::vector<float> sixteen(16);
  for (int i = 0; i < 16; ++i) sixteen[i] = float(i + 1);
  TensorMap pooled = map_of({tensor_of(nhwc(1, 4, 4, 1), f32, sixteen), shape_only(nhwc(1, 2, 2, 1), f32)});
  EXPECT_EQ(values_of<float>(calculate_option(pool, pooled)), (std::vector<float>{3.5f, 5.5f, 11.5f, 13.5f}));
  // Same pool and shapes as above, so only the type pair, u8 in and i8 out, can cause the refusal.
  TensorMap mixed = map_of({tensor_of(nhwc(1, 4, 4, 1), u8, iota_of<uint8_t>(16)),
                            shape_only(nhwc(1, 2, 2, 1), type_of(ElementKind::Int8))});
  EXPECT_EQ(error_of([&] { calculate_option(pool, mixed); }), "not implemented: AveragePool2D");

  // The last extents, 3 and 4, differ and neither is 1, so the shapes cannot be broadcast; the
  // output's own shape is a fitting one and plays no part.
  TensorMap sums = map_of({tensor_of(sizes({2, 3}), f32, std::vector<float>(6, 1.0f)),
                           tensor_of(sizes({4}), f32, std::vector<float>(4, 1.0f)), shape_only(sizes({2, 3}), f32)});
  EXPECT_EQ(error_of([&] { calculate_option(op::Add{TensorIndex(0), TensorIndex(1), TensorIndex(2)}, sums); }),
            "incompatible shapes: [2, 3], [4]");
}

// The graph-level operators give the bytes of the executor's dispatch on random inputs.
TEST(RuntimeDispatch, AgreesWithTheExecutorOnRandomInputs) {
  // The fixed seed makes a failure repeatable on one standard library. The distributions may draw
  // other values on another, which does no harm: both dispatches read the same inputs and no
  // expected value is written down.
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> real(-4.0f, 4.0f);
  std::uniform_int_distribution<int> byte(0, 255);
  const ElementType f32(ElementKind::Float32);
  const ElementType u8 = ElementType::new_uint8(120, 0.05);
  // Coarser than the input type, yet narrow enough to saturate. Inputs span -6 to 6.75, so a sum
  // can reach -12, whose code -12 / 0.1 + 100 = -20 clamps to 0, and products can leave the range
  // at both ends.
  const ElementType u8_out = ElementType::new_uint8(100, 0.1);
  std::vector<float> x(2 * 5 * 7 * 3), y(2 * 5 * 7 * 3);
  std::vector<uint8_t> qx(x.size()), qy(x.size());
  for (auto& v : x) v = real(rng);
  for (auto& v : y) v = real(rng);
  for (auto& v : qx) v = uint8_t(byte(rng));
  for (auto& v : qy) v = uint8_t(byte(rng));
  const TensorShape s = nhwc(2, 5, 7, 3);
  TensorMap map = map_of({tensor_of(s, f32, x), tensor_of(s, f32, y), shape_only(s, f32),    // 0 1 2
                          tensor_of(s, u8, qx), tensor_of(s, u8, qy), shape_only(s, u8_out),  // 3 4 5
                          shape_only(nhwc(2, 2, 3, 3), f32), shape_only(nhwc(2, 2, 3, 3), u8_out)});
  // These numbers are the positions in the list above; inserting a tensor there shifts every index
  // after it.
  const TensorIndex fa(0), fb(1), fo(2), qa(3), qb(4), qo(5), fp(6), qp(7);
  op::AveragePool2d fpool;
  fpool.input = fa;
  fpool.output = fp;
  fpool.stride = fpool.kernel = {2, 2};
  // A 2 x 2 window with stride 2 over 5 x 7 fits (5 - 2) / 2 + 1 = 2 times down and (7 - 2) / 2 +
  // 1 = 3 times across, which is the 2 x 3 of the pool outputs. The last row and column are left
  // over.
  fpool.dilation = npu_ir_common::HeightWidth::ones();
  // Copied once the window is set, so both average pools share it and differ in their tensors
  // only.
  op::AveragePool2d qpool = fpool;
  qpool.input = qa;
  qpool.output = qp;
  op::MaxPool2d qmax;
  qmax.input = qa;
  qmax.output = qp;
  qmax.stride = qmax.kernel = {2, 2};
  qmax.dilation = npu_ir_common::HeightWidth::ones();
  const std::vector<OperatorOption> ops = {
      op::Add{fa, fb, fo},        op::Mul{fa, fb, fo},     op::Add{qa, qb, qo},   op::Mul{qa, qb, qo},
      op::Sigmoid{fa, fo},        op::Exp{fa, fo},         op::Abs{fa, fo},       op::Quantize{fa, qo},
      op::Dequantize{qa, fo},     op::Requantize{qa, qo, {}}, op::Transpose{fa, fo}, fpool,
      qpool,                      qmax,
  };
  for (const OperatorOption& o : ops) {
    const std::string name(npu_ir::kind_name(o.kind()));
    const Buffer runtime = calculate_option(o, map);
    const Buffer executor = calculate::calculate_output_buffer(o, map);
    // Must come before the comparison: that form of std::equal takes no end for its second range
    // and would read past a shorter executor buffer. Comparing bytes is also stricter than
    // comparing floats, as 0.0 and -0.0 count as different.
    ASSERT_EQ(runtime.len(), executor.len()) << name;
    EXPECT_TRUE(std::equal(runtime.as_bytes().begin(), runtime.as_bytes().end(), executor.as_bytes().begin())) << name;
  }
}

// The pass-program arm: lookups in order and in the runtime's words, and a torn input buffer
// refused as an error report before the program runs.
npu_ir::op::LowLevelPassOps passes(std::vector<TensorIndex> inputs, TensorIndex output) {
  npu_ir::op::LowLevelPassOps o;
  o.inputs = std::move(inputs);
  o.output = output;
  return o;
}

TEST(RuntimePassOps, LookupOrderEmptyInputsAndTornBuffers) {
  const TensorShape four = TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{4});
  Tensor torn = tensor_of(four, ElementType(ElementKind::Float32), std::vector<float>{0, 0, 0, 0});
  // Six bytes are one f32 and a half, under a shape that still promises four elements, or 16
  // bytes. The tensor is built whole first and its buffer then swapped through the unchecked
  // setter.
  torn.set_buffer_unchecked(Buffer::from_slice(std::span<const uint8_t>(std::vector<uint8_t>(6, 0))));
  Tensor torn_bf16 = tensor_of(four, ElementType(ElementKind::Bfloat16), std::vector<uint16_t>{0, 0, 0, 0});
  // Seven bytes are three bf16 elements and one odd byte, which gives the 2-byte element size its
  // own case.
  torn_bf16.set_buffer_unchecked(Buffer::from_slice(std::span<const uint8_t>(std::vector<uint8_t>(7, 0))));
  const auto map = map_of({tensor_of(four, ElementType(ElementKind::Float32), std::vector<float>{1, 2, 3, 4}), torn,
                           torn_bf16});
  const TensorIndex out(0), bad(1), bad_bf16(2);
  // Most rows carry two faults at once, so the message shows which one is met first. The last has
  // a valid output and no inputs, which leaves the empty list as the only thing to report.
  const struct {
    npu_ir::op::LowLevelPassOps op;
    std::string error;
  } rows[] = {
      // The output is looked up before any input.
      {passes({TensorIndex(42)}, TensorIndex(9)), "no element exists for TensorIndex(9)"},
      {passes({bad}, TensorIndex(9)), "no element exists for TensorIndex(9)"},
      {passes({TensorIndex(42)}, out), "no element exists for TensorIndex(42)"},
      // Inputs are converted in order: the first torn one is reported, a later missing one is not.
      {passes({bad, TensorIndex(42)}, out), "input tensor 1 holds 6 bytes, not a whole number of 4-byte elements"},
      {passes({bad_bf16}, out), "input tensor 2 holds 7 bytes, not a whole number of 2-byte elements"},
      {passes({}, out), "at least one input required"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of([&] { calculate_option(row.op, map); }), row.error);
}

}  // namespace
}  // namespace npu_executor_common::runtime
