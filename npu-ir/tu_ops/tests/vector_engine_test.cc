// Vector engine: output shape, pair split, quantized pair operations with register parameters,
// requantization, bias and test operations, refusals, debug text.
#include "npu_ir/tu_ops/vantorin/vector_engine.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

#include "tu_test_util.h"

namespace nc = npu_ir_common;
namespace v = npu_ir::tu_ops::vantorin;
using tu_test::error_of;
using tu_test::kNoError;
using tu_test::labelled;
using Op = v::VectorEngineOp;

namespace {

// The limits serve as overflowing inputs and as the saturated results of a division by zero.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr char kNoQuantization[] = "quantization parameters are not specified for quantized value calculation";

// The base picks the generation: vantorin is the second and ostrel the first. Both widths are cut
// to 2 so that a block has two lanes and results can be worked out by hand.
npu_config::Config config(const npu_config::Config& base = npu_config::vantorin()) {
  npu_config::Config c = base;
  c.sram_access_width = 2;
  c.ve_max_access_width = 2;
  return c;
}

// An engine over in-slice (x), tail (t): pairs of chunks of 2 elements (sram_access_width 2).
v::VectorEngine engine(Op op, std::uint64_t x, std::uint64_t t, nc::ElementType et) {
  v::VectorEngine e;
  // The input buffer must hold x times t elements. The tail is its own alignment, so there is no
  // padding.
  e.input_shape = nc::BufferShape{{}, labelled({{"x", x}}), labelled({{"t", t}}), t};
  e.element_type = std::move(et);
  e.operation = op;
  // A chunk is sram_access_width times group_size elements, so 1 gives chunks of 2.
  e.group_size = 1;
  return e;
}

// An Int8 input type holding the parameters of new_int8(zero point, scale) for both operands.
nc::ElementType pair_type(double s_l, double s_r, std::int32_t z_l = 0, std::int32_t z_r = 0) {
  // The first parameter belongs to the left operand and the second to the right. Pair operations
  // need both, so the two are taken from separate Int8 types and put into one.
  nc::QuantizationInfo info;
  info.quantization_parameters = {nc::ElementType::new_int8(z_l, s_l).quantization_info()->quantization_parameters[0],
                                  nc::ElementType::new_int8(z_r, s_r).quantization_info()->quantization_parameters[0]};
  return nc::ElementType(nc::ElementKind::Int8, std::move(info));
}
// The order is input type, filter type, output type, and the filter type is left at None.
v::option_quantization_parameters::Some quantized(nc::ElementType input, nc::ElementType output) {
  return {std::move(input), v::option_filter_element_type::None{}, std::move(output)};
}

template <class T>
nc::Buffer buf(const std::vector<T>& v) {
  return nc::Buffer::from_slice<T>(v);
}
// The element count comes from dividing the bytes by 4, so T must be a four-byte type such as
// float or int32_t.
template <class T>
std::vector<T> out(const nc::Tensor& t) {
  auto b = t.buffer().as_bytes();
  std::vector<T> r(b.size() / 4);
  std::memcpy(r.data(), b.data(), b.size());
  return r;
}
using Regs = std::optional<std::vector<nc::Buffer>>;

}  // namespace

// A pair operation folds the chunks along the innermost in-slice axis, so x disappears and y and
// the tail survive. A unary operation such as TuAdd keeps the whole shape.
TEST(VectorEngine, OutputShapeDropsTheInnermostInSliceAxisOfPairOperations) {
  v::VectorEngine e = engine(Op::ContractionByMul, 3, 4, nc::ElementType::float32());
  e.input_shape.in_slice_shape = labelled({{"y", 5}, {"x", 3}});
  EXPECT_EQ(e.output_shape().in_slice_shape, labelled({{"y", 5}}));
  EXPECT_EQ(e.output_shape().tail_shape, e.input_shape.tail_shape);
  e.operation = Op::TuAdd;
  EXPECT_EQ(e.output_shape(), e.input_shape);
  e.operation = Op::ContractionByDiv;
  // With no in-slice axis there is nothing to pair, so output_shape throws. The debug text catches
  // the same failure and prints it as Err.
  e.input_shape.in_slice_shape = {};
  EXPECT_NE(error_of([&] { e.output_shape(); }), kNoError);
  EXPECT_NE(npu_utils::debug_string(e).find("output_shape: Err("), std::string::npos);
}

// The pointers are equal, so identity hands back the input's storage and makes no copy.
TEST(VectorEngine, IdentitySharesTheInput) {
  const v::VectorEngine e = engine(Op::Identity, 1, 4, nc::ElementType::float32());
  const nc::Buffer in = buf<float>({1, 2, 3, 4});
  const nc::Tensor t = e.calculate(in, std::nullopt, config());
  EXPECT_EQ(t.buffer().as_bytes().data(), in.as_bytes().data());
}

TEST(VectorEngine, FloatPairsLeaveAnUnpairedChunk) {
  // Chunks of 4 (sram_access_width 2, group_size 2): chunks 0 and 2 are left, chunk 1 right.
  v::VectorEngine e = engine(Op::ContractionByAdd, 3, 4, nc::ElementType::float32());
  // The input 0 to 11 splits into 0-3, 4-7 and 8-11. The first two are added element by element
  // and the last, having no partner, contributes nothing: 0 + 4 = 4 up to 3 + 7 = 10.
  e.group_size = 2;
  std::vector<float> in(12);
  for (int i = 0; i < 12; ++i) in[static_cast<std::size_t>(i)] = static_cast<float>(i);
  EXPECT_EQ(out<float>(e.calculate(buf(in), std::nullopt, config())), (std::vector<float>{4, 6, 8, 10}));
  e.operation = Op::ContractionByMul;
  EXPECT_EQ(out<float>(e.calculate(buf(in), std::nullopt, config())), (std::vector<float>{0, 5, 12, 21}));
  // The first generation asks for quantization parameters even when the elements are floats.
  EXPECT_EQ(error_of([&] { e.calculate(buf(in), std::nullopt, config(npu_config::ostrel())); }), kNoQuantization);
  // A group size of zero would make empty chunks and is refused.
  e.group_size = 0;
  EXPECT_NE(error_of([&] { e.calculate(buf(in), std::nullopt, config()); }), kNoError);
}

TEST(VectorEngine, QuantizedSumUsesLaneParametersOfTheRegisterFile) {
  // Lanes correspond to positions in a chunk: position 0 pairs 3 with 5, and position 1 pairs 4
  // with 6.
  v::VectorEngine e = engine(Op::ContractionByAdd, 2, 2, nc::ElementType::int32_unit_scale());
  e.quantization_parameters = quantized(pair_type(0.5, 0.25), nc::ElementType::new_int8(3, 1.0));
  e.register_file = v::option_register_file::Some{nc::BufferShape{{}, {}, labelled({{"r", 10}}), 10},
                                                  nc::ElementType::int32_unit_scale()};
  // Rows of two lanes: left shift, rhs multiplier, rhs shift (identity), output multiplier (1/2), output shift.
  const std::vector<std::int32_t> params = {1, 2, 1 << 30, 1 << 30, 1, 1, 1 << 30, 1 << 30, 0, 0};
  // The multipliers are Q31 fractions, so 1 << 30 is one half; a shift of 1 brings it back to one.
  // The first operand is shifted by one less than the stored left shift. In lane 0, 3 stays 3 and
  // 5 becomes 10; in lane 1, 4 becomes 8 and 6 becomes 24.
  const Regs regs = std::vector<nc::Buffer>{buf(params)};
  const nc::Buffer in = buf<std::int32_t>({3, 4, 5, 6});  // pairs (3, 5) and (4, 6)
  // Lane 0: (3 + 10) / 2 = 6.5 -> 7, lane 1: (8 + 24) / 2 = 16; plus the output zero point 3.
  EXPECT_EQ(out<std::int32_t>(e.calculate(in, regs, config())), (std::vector<std::int32_t>{10, 19}));
  // The clip comes after the zero point has been added: 16 + 3 = 19 is cut to 12, while 10 passes.
  e.clip = v::option_clip::Some{-128, 12};
  EXPECT_EQ(out<std::int32_t>(e.calculate(in, regs, config())), (std::vector<std::int32_t>{10, 12}));
  // Halves round upward, so -3.5 gives -3. Adding the zero point 3 yields 0 and -5, both inside
  // the clip that is still set.
  e.operation = Op::ContractionBySub;  // (3 - 10) / 2 = -3.5 -> -3, (8 - 24) / 2 = -8
  EXPECT_EQ(out<std::int32_t>(e.calculate(in, regs, config())), (std::vector<std::int32_t>{0, -5}));

  // A sum requires the left scale to be at least the right one, so swapping the two scales is
  // refused even though the registers are unchanged.
  e.quantization_parameters = quantized(pair_type(0.25, 0.5), nc::ElementType::new_int8(3, 1.0));
  EXPECT_EQ(error_of([&] { e.calculate(in, regs, config()); }),
            "`lhs_scale(0.25)` should be greater than or equal to `rhs_scale(0.5)`.");
  e.quantization_parameters = v::option_quantization_parameters::None{};
  EXPECT_EQ(error_of([&] { e.calculate(in, regs, config()); }), kNoQuantization);
  // Quantization is still missing at this point, yet the register message appears, so the check
  // for a single register buffer comes first.
  EXPECT_EQ(error_of([&] { e.calculate(in, std::nullopt, config()); }),
            "assertion failed: self.is_binary_op() && register_buffer.len() == 1");
  // Parameters of the second block of lanes are missing.
  e.quantization_parameters = quantized(pair_type(0.5, 0.25), nc::ElementType::new_int8(3, 1.0));
  // Four chunks of two form two pairs and so two blocks of lanes, but the ten entries cover one
  // block.
  e.input_shape.in_slice_shape = labelled({{"x", 4}});
  EXPECT_NE(error_of([&] { e.calculate(buf<std::int32_t>(std::vector<std::int32_t>(8, 1)), regs, config()); }),
            kNoError);
}

TEST(VectorEngine, QuantizedProductAndQuotient) {
  v::VectorEngine e = engine(Op::ContractionByMul, 2, 2, nc::ElementType::int32_unit_scale());
  // The factor is 0.9 · 1.0 / 1.0. The products -3 and 4 become -2.7 and 3.6, which truncate to -2
  // and 3 or round to -3 and 4. No registers are needed for this operation.
  e.quantization_parameters = quantized(pair_type(0.9, 1.0), nc::ElementType::new_int8(0, 1.0));
  const nc::Buffer in = buf<std::int32_t>({-3, 2, 1, 2});  // pairs (-3, 1) and (2, 2)
  // Second generation: the stage builds the double factor and truncates -2.7 toward zero (a Q31
  // multiplier would round it to -3); the first generation rounds through its Q31 multiplier.
  EXPECT_EQ(out<std::int32_t>(e.calculate(in, std::nullopt, config())), (std::vector<std::int32_t>{-2, 3}));
  EXPECT_EQ(out<std::int32_t>(e.calculate(in, std::nullopt, config(npu_config::ostrel()))),
            (std::vector<std::int32_t>{-3, 4}));
  // Zero points 2 and 1, factor 0.5, output zero point 7: (10 - 2) · (3 - 1) · 0.5 + 7 = 15.
  v::VectorEngine z = e;
  // Each operand loses its own zero point before the product, and the output zero point is added
  // after scaling.
  z.quantization_parameters = quantized(pair_type(0.5, 1.0, 2, 1), nc::ElementType::new_int8(7, 1.0));
  EXPECT_EQ(out<std::int32_t>(z.calculate(buf<std::int32_t>({10, 10, 3, 3}), std::nullopt, config())),
            (std::vector<std::int32_t>{15, 15}));

  e.operation = Op::ContractionByDiv;
  e.quantization_parameters = quantized(pair_type(1.0, 1.0), nc::ElementType::new_int8(0, 1.0));
  // A zero divisor saturates instead of trapping: a positive dividend gives the maximum, and a
  // zero or negative one gives the minimum.
  const struct {
    std::int32_t l, r, expected;
  } rows[] = {{8, 2, 4}, {-9, 3, -3}, {7, 0, kMax}, {0, 0, kMin}, {-3, 0, kMin},
              {0, 4, 0}};  // a zero dividend asks for a right shift past the word
  for (const auto& r : rows) {
    // The same pair fills both lanes, so both results must agree.
    EXPECT_EQ(out<std::int32_t>(e.calculate(buf<std::int32_t>({r.l, r.l, r.r, r.r}), std::nullopt, config())),
              (std::vector<std::int32_t>{r.expected, r.expected}))
        << r.l << " / " << r.r;
  }
  e.quantization_parameters = v::option_quantization_parameters::None{};
  EXPECT_EQ(error_of([&] { e.calculate(in, std::nullopt, config()); }), kNoQuantization);
  // new_int8 carries a single parameter set, and a pair operation needs one for each operand.
  e.quantization_parameters = quantized(nc::ElementType::new_int8(0, 1.0), nc::ElementType::new_int8(0, 1.0));
  EXPECT_NE(error_of([&] { e.calculate(in, std::nullopt, config()); }), kNoError);  // one parameter only
}

// The flag is the last argument of calculate. It has an effect only when the second scale is
// strictly larger, so equal scales leave the order alone.
TEST(VectorEngine, OperandOrderFlagExchangesPairsForTheLargerSecondScale) {
  // Scales 0.25 and 0.5 (zero points 3 and 1), output scale 0.125 and zero point 5.
  const struct {
    Op op;
    double s_l, s_r;
    bool exchanged;
  } rows[] = {{Op::ContractionByMul, 0.25, 0.5, true}, {Op::ContractionByDiv, 0.25, 0.5, true},
              {Op::ContractionByMul, 0.5, 0.5, false}, {Op::ContractionByDiv, 0.5, 0.25, false}};
  // The two streams hold the same chunks in opposite order.
  const nc::Buffer ab = buf<std::int32_t>({9, 13, 5, 7}), ba = buf<std::int32_t>({5, 7, 9, 13});
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(npu_utils::enum_name(r.op)) + " " + std::to_string(r.s_l));
    v::VectorEngine e = engine(r.op, 2, 2, nc::ElementType::int32_unit_scale());
    // For the products in the first row the factor is 0.25 · 0.5 / 0.125 = 1. Lane 0 gives (9 - 3)
    // · (5 - 1) + 5 = 29 as it stands and (5 - 3) · (9 - 1) + 5 = 21 exchanged, so a missing
    // exchange shows.
    e.quantization_parameters = quantized(pair_type(r.s_l, r.s_r, 3, 1), nc::ElementType::new_int8(5, 0.125));
    // The flag set gives what the exchanged stream gives without it; unset, nothing moves.
    EXPECT_EQ(out<std::int32_t>(e.calculate(ab, std::nullopt, config(), true)),
              out<std::int32_t>(e.calculate(r.exchanged ? ba : ab, std::nullopt, config())));
    // Passing false must equal leaving the argument out, even in the rows where the second scale
    // is larger.
    EXPECT_EQ(out<std::int32_t>(e.calculate(ab, std::nullopt, config(), false)),
              out<std::int32_t>(e.calculate(ab, std::nullopt, config())));
  }
  // The exchange changes the quotient: (5 - 3) / (9 - 1) against (9 - 3) / (5 - 1), scaled by 4.
  v::VectorEngine d = engine(Op::ContractionByDiv, 2, 2, nc::ElementType::int32_unit_scale());
  // Scales and zero points stay with the operand position and only the values move: after the
  // exchange 5 loses the first zero point, 3. The output zero point is 0, so the results are the
  // bare scaled quotients.
  d.quantization_parameters = quantized(pair_type(0.25, 0.5, 3, 1), nc::ElementType::new_int8(0, 0.125));
  EXPECT_EQ(out<std::int32_t>(d.calculate(buf<std::int32_t>({9, 9, 5, 5}), std::nullopt, config(), true)),
            (std::vector<std::int32_t>{1, 1}));
  EXPECT_EQ(out<std::int32_t>(d.calculate(buf<std::int32_t>({9, 9, 5, 5}), std::nullopt, config(), false)),
            (std::vector<std::int32_t>{6, 6}));
}

TEST(VectorEngine, RequantizeReadsStorageOrderAndClips) {
  v::VectorEngine e = engine(Op::TuRequantize, 1, 4, nc::ElementType::int32_unit_scale());
  EXPECT_EQ(error_of([&] { e.calculate(buf<std::int32_t>({1, 2, 3, 4}), std::nullopt, config()); }), kNoQuantization);
  // Each element is scaled by 2.0 / 1.0, the zero point 1 is added and the clip comes last: 3
  // gives 7, 150 gives 301 and is cut to 127, -70 gives -139 and is cut to -128, and 0 gives 1.
  e.quantization_parameters = quantized(nc::ElementType::new_int32(2.0), nc::ElementType::new_int8(1, 1.0));
  e.clip = v::option_clip::Some{-128, 127};
  EXPECT_EQ(out<std::int32_t>(e.calculate(buf<std::int32_t>({3, 150, -70, 0}), std::nullopt, config())),
            (std::vector<std::int32_t>{7, 127, -128, 1}));
  // A clip whose minimum lies above its maximum is refused.
  e.clip = v::option_clip::Some{5, 4};
  EXPECT_NE(error_of([&] { e.calculate(buf<std::int32_t>({3, 150, -70, 0}), std::nullopt, config()); }), kNoError);
}

TEST(VectorEngine, BiasAndTestOperationsReadRegisterBuffers) {
  v::VectorEngine e = engine(Op::TuAdd, 1, 4, nc::ElementType::float32());
  // For floats the single buffer holds one bias per element, and TuAdd and BiasAdd give the same
  // sums. Without registers the operation is refused.
  const Regs one = std::vector<nc::Buffer>{buf<float>({0.5f, 1, 2, 3})};
  EXPECT_EQ(out<float>(e.calculate(buf<float>({1, 2, 3, 4}), one, config())), (std::vector<float>{1.5f, 3, 5, 7}));
  e.operation = Op::BiasAdd;
  EXPECT_EQ(out<float>(e.calculate(buf<float>({1, 2, 3, 4}), one, config())), (std::vector<float>{1.5f, 3, 5, 7}));
  EXPECT_NE(error_of([&] { e.calculate(buf<float>({1, 2, 3, 4}), std::nullopt, config()); }), kNoError);

  // Quantized bias, second generation: bias, multiplier and shift per element from three buffers.
  e.element_type = nc::ElementType::int32_unit_scale();
  e.quantization_parameters = quantized(nc::ElementType::int32_unit_scale(), nc::ElementType::new_int8(0, 1.0));
  // The bias is added before scaling. With shift 1 the half multiplier acts as one, so 1 + 10 = 11
  // and 2 + 20 = 22. With shift 0 it halves: 33 gives 16.5 and rounds to 17, and 45 gives 22.5 and
  // rounds to 23.
  const Regs four = std::vector<nc::Buffer>{buf<std::int32_t>({10, 20, 30, 40}), buf<std::int32_t>({1 << 30, 1 << 30, 1 << 30, 1 << 30}),
                                            buf<std::int32_t>({1, 1, 0, 0}), buf<std::int32_t>({0, 0, 0, 0})};
  EXPECT_EQ(out<std::int32_t>(e.calculate(buf<std::int32_t>({1, 2, 3, 5}), four, config())),
            (std::vector<std::int32_t>{11, 22, 17, 23}));
  // A single buffer is enough for the float bias, but not for the quantized one.
  EXPECT_NE(error_of([&] { e.calculate(buf<std::int32_t>({1, 2, 3, 5}), one, config()); }), kNoError);
  // First generation: one buffer of blocks of four rows of W lanes; every element of a block of W
  // uses the entries of the block's first lane.
  e.register_file = v::option_register_file::Some{nc::BufferShape{{}, {}, labelled({{"r", 16}}), 16},
                                                  nc::ElementType::int32_unit_scale()};
  // The 99s sit in the second lane, and reading any of them would spoil the result. Elements 1 and
  // 2 take bias 10 at full scale, giving 11 and 12. Elements 3 and 5 take bias 20 at half scale:
  // 11.5 rounds to 12 and 12.5 to 13.
  const Regs blocks = std::vector<nc::Buffer>{buf<std::int32_t>(
      {10, 99, 1 << 30, 99, 1, 99, 0, 0, 20, 99, 1 << 30, 99, 0, 99, 0, 0})};
  EXPECT_EQ(out<std::int32_t>(e.calculate(buf<std::int32_t>({1, 2, 3, 5}), blocks, config(npu_config::ostrel()))),
            (std::vector<std::int32_t>{11, 12, 12, 13}));
  // With quantization parameters set, the bias path accepts only Int32 input, so float elements
  // are refused although the registers fit.
  e.element_type = nc::ElementType::float32();
  EXPECT_EQ(error_of([&] { e.calculate(buf<std::int32_t>({1, 2, 3, 5}), four, config()); }),
            "assertion failed: self.is_unary_op() &&\n    matches!(self.input_element_type(), ElementType :: Int32 { .. })");

  e = engine(Op::CacheTest, 1, 4, nc::ElementType::int32_unit_scale());
  // The buffers are applied in turn as add, multiply, add: (1 + 1) · 2 + 0 = 4, and for the last
  // element (4 + 1) · 5 - 1 = 24.
  const Regs three = std::vector<nc::Buffer>{buf<std::int32_t>({1, 1, 1, 1}), buf<std::int32_t>({2, 3, 4, 5}),
                                             buf<std::int32_t>({0, 0, 0, -1})};
  EXPECT_EQ(out<std::int32_t>(e.calculate(buf<std::int32_t>({1, 2, 3, 4}), three, config())),
            (std::vector<std::int32_t>{4, 9, 16, 24}));
  // Twice the maximum does not fit in 32 bits, and the operation reports it instead of wrapping.
  const Regs huge = std::vector<nc::Buffer>{buf<std::int32_t>({0, 0, 0, 0}), buf<std::int32_t>({kMax, 1, 1, 1}),
                                            buf<std::int32_t>({0, 0, 0, 0})};
  EXPECT_EQ(error_of([&] { e.calculate(buf<std::int32_t>({2, 2, 3, 4}), huge, config()); }),
            "attempt to multiply with overflow");
}

TEST(VectorEngine, LaneAddChecksItsParameters) {
  const v::VectorEngine e = engine(Op::ContractionByAdd, 2, 2, nc::ElementType::int32_unit_scale());
  // These are the rows of the quantized sum test as unsigned words, two lanes to a row.
  const std::vector<std::uint32_t> p = {1, 2, 1 << 30, 1 << 30, 1, 1, 1 << 30, 1 << 30, 0, 0};
  // Element 2 maps to lane 0 because there are two lanes in a block. The 3 before the config is
  // the output zero point, so the result is (3 + 10) / 2 rounded up to 7, plus 3.
  EXPECT_EQ(e.lane_add(2, 3, 5, p, 3, config()), 10);  // lane 0 of the next block's slice
  std::vector<std::uint32_t> bad = p;
  // The left shift must be at least 1, since the first operand is shifted by one less than it.
  bad[0] = 0;
  EXPECT_NE(error_of([&] { e.lane_add(0, 3, 5, bad, 0, config()); }), kNoError);
  bad = p;
  bad[4] = 200;  // rhs shift beyond a signed byte
  EXPECT_NE(error_of([&] { e.lane_add(0, 3, 5, bad, 0, config()); }), kNoError);
  // Lane 1 reads its output shift from the tenth entry, which a span of nine does not have.
  EXPECT_NE(error_of([&] { e.lane_add(1, 3, 5, std::span(p).first(9), 0, config()); }), kNoError);
  // In lane 0 the first operand is not shifted, so the largest value fits, and half of it rounds
  // up to 1 << 30.
  EXPECT_EQ(e.lane_add(0, kMax, 0, p, 0, config()), 1 << 30);
  EXPECT_NE(error_of([&] { e.lane_add(1, kMax, 5, p, 0, config()); }), kNoError);  // kMax << 1 overflows
}

TEST(VectorEngine, DebugTextPutsTheComputedOutputShapeSecond) {
  v::VectorEngine e = engine(Op::ContractionByAdd, 3, 4, nc::ElementType::float32());
  e.clip = v::option_clip::Some{-3, 9};
  const std::string text = npu_utils::debug_string(e);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("VectorEngine { input_shape: ", 0), 0u) << text;
  std::size_t at = 0;
  for (const char* name : {"output_shape: ", "element_type: ", "register_file: None", "operation: ContractionByAdd",
                           "clip: Some { clip_min: -3, clip_max: 9 }", "quantization_parameters: None",
                           "vantorin_alu: None", "group_size: 1", "context: Main { dual_channel: false }",
                           "context_id: Random }"}) {
    // Each search begins where the previous name was found, so the loop checks the order of the
    // entries as well as their presence.
    const std::size_t next = text.find(name, at);
    ASSERT_NE(next, std::string::npos) << name << " in " << text;
    at = next;
  }
  // The shape here is valid, so the computed output shape must print as a value and not as an
  // error.
  EXPECT_EQ(text.find("Err("), std::string::npos) << text;
}
