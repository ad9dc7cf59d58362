// Two-operand arithmetic: broadcasting against a plain scalar loop at awkward sizes, strided and
// broadcast views, bfloat16 rounding, the quantized kernels and the arms' refusals.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "executor_fixture.h"
#include "kernel_testing.h"
#include "npu_alu/bf16.h"
#include "npu_alu/fixed_point.h"
#include "npu_alu/vector_op.h"
#include "npu_config/config.h"
#include "npu_executor_common/calculate/dispatch.h"
#include "npu_executor_common/kernels/elementwise.h"

namespace npu_executor_common::testing {
namespace {

namespace k = npu_executor_common::kernels;
using k::BinaryOp;
using npu_utils::NdArray;
using npu_utils::NdShape;
using npu_utils::NdView;

// Computes in single precision. The bfloat16 test uses it too, on widened operands, and rounds
// afterwards.
float apply_ref(BinaryOp o, float a, float b) {
  switch (o) {
    case BinaryOp::Add: return a + b;
    case BinaryOp::Sub: return a - b;
    case BinaryOp::Mul: return a * b;
    case BinaryOp::Div: return a / b;
  }
  // Reached only for a value outside the four operations; running off the end of a non-void
  // function would be undefined behaviour.
  return 0;
}

// Element of a view at a result index under numpy broadcasting (axes aligned at the end).
template <class T>
T at_broadcast(const NdView<const T>& v, const NdShape& idx) {
  // The index into v's own axes. For v of shape {3, 1} and result index (1, 2, 4) there is one
  // leading axis to skip: axis 0 takes 2, and axis 1 has extent 1 and takes 0, so the element read
  // is (2, 0).
  NdShape own(v.ndim());
  // Needs idx to have at least as many axes as v; the subtraction is unsigned and would wrap
  // around.
  const size_t lead = idx.size() - v.ndim();
  for (size_t i = 0; i < v.ndim(); ++i) own[i] = v.shape()[i] == 1 ? 0 : idx[lead + i];
  return v.at(own);
}

// Builds the expected result one element at a time, with no fast path, from the two operands'
// broadcast elements.
template <class T, class F>
std::vector<T> reference(const NdView<const T>& a, const NdView<const T>& b, const NdShape& shape, F f) {
  std::vector<T> out;
  // The char array's contents are never read. It exists to visit each index of the shape, and the
  // results are appended in the order of the visits, which has to match to_vec().
  NdArray<char>(shape, 0).view().for_each_indexed(
      [&](const NdShape& idx, char&) { out.push_back(f(at_broadcast(a, idx), at_broadcast(b, idx))); });
  return out;
}

std::vector<float> random_floats(size_t n, unsigned seed) {
  // A fixed seed repeats the same values in each run; callers pass different seeds for the two
  // operands so that they are not identical.
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-4, 4);
  std::vector<float> v(n);
  for (float& x : v) x = d(g);
  return v;
}

TEST(BroadcastBinary, F32MatchesTheScalarLoopOverAwkwardBroadcastPairs) {
  for (size_t n : awkward_sizes()) {
    struct Case {
      NdShape a, b;
    };
    // In turn: equal shapes, a row repeated over three rows, a column against a row (both
    // stretched, giving {n, 5}), a middle axis stretched against a shorter shape (giving {2, 3,
    // n}), and a single element on the right and on the left.
    const std::vector<Case> cases = {{{n}, {n}}, {{3, n}, {n}}, {{n, 1}, {1, 5}}, {{2, 1, n}, {3, 1}}, {{n}, {1}},
                                     {{1}, {2, n}}};
    for (const Case& c : cases) {
      const auto av = random_floats(npu_utils::nd_volume(c.a), 1);
      const auto bv = random_floats(npu_utils::nd_volume(c.b), 2);
      // The views point into av and bv without owning them, so both vectors have to stay alive and
      // unresized while the views are used.
      const NdView<const float> a(av.data(), c.a), b(bv.data(), c.b);
      for (BinaryOp o : {BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div}) {
        const NdArray<float> got = k::broadcast_binary_f32(o, a, b);
        // The reference is laid out over the result's own shape, so the comparison below is one of
        // elements at equal indices.
        const NdShape shape = got.shape();
        // Equality is exact: the kernel has to give the very float of the scalar expression, with
        // no tolerance for another order or precision.
        EXPECT_EQ(got.view().to_vec(), reference<float>(a, b, shape, [o](float x, float y) { return apply_ref(o, x, y); }))
            << "n " << n << " op " << int(o) << " lhs " << npu_utils::nd_list_text(c.a);
      }
    }
  }
}

TEST(BroadcastBinary, F32StridedOperandsAreReadThroughTheirStrides) {
  // A transposed lhs and a reversed rhs row.
  const auto av = random_floats(7 * 5, 3);
  const auto bv = random_floats(7, 4);
  // Storage holds five rows of seven; the permuted view has shape {7, 5} and steps 7 floats along
  // its second axis.
  const NdView<const float> a = NdView<const float>(av.data(), {5, 7}).permuted({1, 0});
  // The view starts at the last element and steps back, so row i reads bv[6 - i]. Its second axis
  // has extent 1 and is stretched over the five columns of a.
  const NdView<const float> bcol(bv.data() + 6, {7, 1}, {-1, 1});
  for (BinaryOp o : {BinaryOp::Add, BinaryOp::Div}) {
    const auto got = k::broadcast_binary_f32(o, a, bcol);
    EXPECT_EQ(got.view().to_vec(),
              reference<float>(a, bcol, got.shape(), [o](float x, float y) { return apply_ref(o, x, y); }));
  }
}

TEST(BroadcastBinary, ArmShapesAndErrors) {
  ExecutorFixture f;
  TensorIndex a = f.add<float>(sizes({2, 3}), {}, {1, 2, 3, 4, 5, 6});
  TensorIndex row = f.add<float>(sizes({3}), {}, {10, 20, 30});
  // Axes align at the end, so this length 2 meets the 3 of {2, 3} and is refused, although it
  // equals the number of rows.
  TensorIndex col = f.add<float>(sizes({2}), {}, {1, 2});
  TensorIndex zero = f.add<float>(sizes({0}), {}, {});
  TensorIndex two = f.add<float>(sizes({2}), {}, {1, 2});
  TensorIndex one = f.add<float>(sizes({1}), {}, {0});
  TensorIndex out = f.add_empty(sizes({2, 3}));
  // This goes through the dispatcher and not straight to the kernel, so the arm's choice of kernel
  // is covered as well.
  const Buffer sum = calculate::calculate_output_buffer(op::Add{a, row, out}, f.map);
  // p points into the buffer's storage, so sum has to outlive it; the values are copied into a
  // vector for the comparison.
  const auto* p = reinterpret_cast<const float*>(sum.as_bytes().data());
  EXPECT_EQ(std::vector<float>(p, p + 6), (std::vector<float>{11, 22, 33, 14, 25, 36}));
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::Add{a, col, out}, f.map); }),
            "incompatible shapes: [2, 3], [2]");
  // Extent 1 stretches to 0 as it would to any other extent, so the result is empty. It follows
  // the operands and not the {2, 3} of the output tensor.
  EXPECT_EQ(calculate::calculate_output_buffer(op::Mul{zero, one, out}, f.map).len(), 0u);
  // An empty operand does not excuse a mismatch: 0 and 2 differ and neither is 1, so the shapes
  // are still refused.
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(op::Mul{zero, two, out}, f.map); }),
            "incompatible shapes: [0], [2]");
}

TEST(BroadcastBinary, F32DivisionFollowsIeee) {
  const float inf = std::numeric_limits<float>::infinity();
  // A zero divisor is no error in float arithmetic: 1, -1 and 0 over 0 give infinity, minus
  // infinity and NaN.
  const std::vector<float> a = {1, -1, 0}, b = {0, 0, 0};
  const auto got = k::broadcast_binary_f32(BinaryOp::Div, NdView<const float>(a.data(), {3}),
                                           NdView<const float>(b.data(), {3}));
  EXPECT_EQ(got.view().at({0}), inf);
  EXPECT_EQ(got.view().at({1}), -inf);
  // NaN compares unequal to everything, itself included, so it needs isnan.
  EXPECT_TRUE(std::isnan(got.view().at({2})));
}

// bfloat16 of a float: the plain round-to-nearest-even on the dropped half, NaN made quiet.
uint16_t bf16_ref(float x) {
  const uint32_t u = std::bit_cast<uint32_t>(x);
  // The shift drops the low half of the payload. If all set bits were there, the rest would read
  // as infinity; the quiet bit 0x40 keeps it a NaN.
  if (std::isnan(x)) return static_cast<uint16_t>((u >> 16) | 0x40);
  const uint32_t lower = u & 0xFFFF, upper = u >> 16;
  // Rounds up above the halfway point, and on it only when the kept half is odd. 1 + 2^-8 is
  // 0x3F808000: exactly half, with 0x3F80 even, so it stays. A carry out of the fraction moves
  // into the exponent, which is the correct next value: 0x3FFF becomes 0x4000.
  if (lower > 0x8000 || (lower == 0x8000 && (upper & 1))) return static_cast<uint16_t>(upper + 1);
  return static_cast<uint16_t>(upper);
}
// Exact, because a bfloat16 is the upper half of a float; the lower half is filled with zeros.
float bf16_value(uint16_t b) { return std::bit_cast<float>(static_cast<uint32_t>(b) << 16); }

TEST(BroadcastBinary, Bf16RoundsTheSinglePrecisionResult) {
  ExecutorFixture f;
  std::mt19937 g(5);
  // Three rows of 17 against one row of 17, so the right operand is broadcast.
  std::vector<uint16_t> av(3 * 17), bv(17);
  for (auto& x : av) x = bf16_ref(std::uniform_real_distribution<float>(-3, 3)(g));
  for (auto& x : bv) x = bf16_ref(std::uniform_real_distribution<float>(-3, 3)(g));
  av[0] = 0x3F80;  // 1.0 + 2^-8: half a step, rounds to the even 1.0
  // 0x3B80 is 2^-8, so the sum with the 1.0 in av[0] is exactly halfway between two bfloat16
  // values.
  bv[0] = 0x3B80;
  const ElementType bf = ElementType::bfloat16();
  TensorIndex a = f.add<uint16_t>(sizes({3, 17}), bf, av);
  TensorIndex b = f.add<uint16_t>(sizes({17}), bf, bv);
  TensorIndex out = f.add_empty(sizes({3, 17}), bf);
  for (BinaryOp o : {BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div}) {
    // The kernel takes the tensors themselves here, unlike broadcast_binary_f32, which takes
    // views.
    const Buffer got = k::broadcast_binary<npu_alu::bf16>(o, f.tensor(a), f.tensor(b));
    const auto* p = reinterpret_cast<const uint16_t*>(got.as_bytes().data());
    // Widen, compute in single precision, round once. i % 17 is the column, which selects the
    // element of the broadcast row.
    for (size_t i = 0; i < av.size(); ++i)
      ASSERT_EQ(p[i], bf16_ref(apply_ref(o, bf16_value(av[i]), bf16_value(bv[i % 17])))) << i;
  }
  const Buffer sum = k::broadcast_binary<npu_alu::bf16>(BinaryOp::Add, f.tensor(a), f.tensor(b));
  // The tie is checked against a literal as well, independently of bf16_ref.
  EXPECT_EQ(reinterpret_cast<const uint16_t*>(sum.as_bytes().data())[0], 0x3F80);
  (void)out;
}

// ---- quantized ----

struct Quantized {
  // Owns the tensors, so an index from add() is meaningful only together with this same object.
  ExecutorFixture f;
  template <class T>
  TensorIndex add(NdShape shape, ElementType t, std::vector<T> v) {
    return f.add<T>(sizes(shape), std::move(t), v);
  }
  // Calls the kernel directly, which lets a test choose the architecture. The output tensor is
  // passed as a description of the result; the codes come back in a new buffer and are copied out
  // of it.
  template <class T>
  std::vector<T> run(BinaryOp o, TensorIndex a, TensorIndex b, TensorIndex out,
                     npu_config::ArchitectureKind arch = npu_config::ArchitectureKind::OstrelA0) {
    const Buffer got = k::quantized_binary<T>(o, f.tensor(a), f.tensor(b), f.tensor(out), arch);
    const auto* p = reinterpret_cast<const T*>(got.as_bytes().data());
    // The tests use T of one byte, for which a length in bytes and one in elements are the same
    // number.
    return std::vector<T>(p, p + got.len());
  }
};

template <class T>
std::vector<T> all_codes() {
  std::vector<T> v;
  // The counter is an int because one of type T could never exceed T's maximum, and the loop would
  // not end.
  for (int x = std::numeric_limits<T>::min(); x <= std::numeric_limits<T>::max(); ++x) v.push_back(static_cast<T>(x));
  return v;
}

TEST(QuantizedBinary, MatchesThePerElementStepUnderBroadcasting) {
  Quantized q;
  // All 256 codes fill the 16 x 16 operand exactly once, in rows of 16.
  const auto codes = all_codes<int8_t>();  // [16, 16]
  std::vector<int8_t> row(16);
  // Runs from -100 to 95 in steps of 13, so the cast to int8_t loses nothing.
  for (int i = 0; i < 16; ++i) row[i] = static_cast<int8_t>(i * 13 - 100);
  const ElementType big = ElementType::new_int8(5, 0.05), small = ElementType::new_int8(-3, 0.02),
                    out_t = ElementType::new_int8(1, 0.04);
  TensorIndex a = q.add<int8_t>({16, 16}, small, codes);
  TensorIndex b = q.add<int8_t>({16}, big, row);
  TensorIndex out = q.f.add_empty(sizes({16, 16}), out_t);
  // The same scales and zero points as the three element types above, with the scale written first
  // here and the zero point first there; the two lists have to be changed together.
  const npu_alu::ScaleZeroPoint sa{0.02, -3}, sb{0.05, 5}, so{0.04, 1};
  const auto add = npu_alu::quantized_add_params(sa, sb, so);  // rhs has the larger scale: first
  const auto div = npu_alu::quantized_div_params(sa, sb, so);
  const auto mul = npu_alu::VectorOpParams::mul(-3, 5, 1, 0.02, 0.05, 0.04);
  const auto got_add = q.run<int8_t>(BinaryOp::Add, a, b, out);
  const auto got_div = q.run<int8_t>(BinaryOp::Div, a, b, out);
  const auto got_mul = q.run<int8_t>(BinaryOp::Mul, a, b, out);
  for (size_t i = 0; i < codes.size(); ++i) {
    // Add takes the operand of the larger scale first, here the broadcast row with 0.05 against
    // 0.02.
    ASSERT_EQ(got_add[i], add.apply<int8_t>(row[i % 16], codes[i])) << i;
    // Division and multiplication keep the left operand first whatever the scales are; swapping
    // would invert the quotient.
    ASSERT_EQ(got_div[i], div.apply<int8_t>(codes[i], row[i % 16])) << i;
    ASSERT_EQ(got_mul[i], mul.apply<int8_t>(codes[i], row[i % 16])) << i;
  }
  // Swapping the operands of Add does not change the result.
  EXPECT_EQ(q.run<int8_t>(BinaryOp::Add, b, a, out), got_add);
}

TEST(QuantizedBinary, UintSubAndDivAtAwkwardSizesWithABroadcastColumn) {
  const npu_alu::ScaleZeroPoint sa{0.1, 120}, sb{0.3, 7}, so{0.2, 128};
  // The parameters know that the operands arrive swapped, so applying them to (rhs, lhs) still
  // gives lhs - rhs.
  const auto sub = npu_alu::quantized_sub_params(sa, sb, so);  // rhs first: the swapped form
  const auto div = npu_alu::quantized_div_params(sa, sb, so);
  for (size_t n : awkward_sizes()) {
    Quantized q;
    std::vector<uint8_t> a(n * 3), col(n);
    // The cast wraps modulo 256, and since 37 is odd the pattern runs through all 256 codes before
    // it repeats.
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 37 + 11);
    for (size_t i = 0; i < n; ++i) col[i] = static_cast<uint8_t>(i * 53 + 3);
    TensorIndex l = q.add<uint8_t>({n, 3}, ElementType::new_uint8(sa.zero_point, sa.scale), a);
    // Each of the n rows has three elements and one divisor or subtrahend, which is why the checks
    // below read col[i / 3].
    TensorIndex r = q.add<uint8_t>({n, 1}, ElementType::new_uint8(sb.zero_point, sb.scale), col);
    TensorIndex out = q.f.add_empty(sizes({n, 3}), ElementType::new_uint8(so.zero_point, so.scale));
    const auto got_sub = q.run<uint8_t>(BinaryOp::Sub, l, r, out);
    const auto got_div = q.run<uint8_t>(BinaryOp::Div, l, r, out);
    // Checked before the loop, which indexes the result by the positions of a.
    ASSERT_EQ(got_sub.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(got_sub[i], sub.apply<uint8_t>(col[i / 3], a[i])) << n << " " << i;
      ASSERT_EQ(got_div[i], div.apply<uint8_t>(a[i], col[i / 3])) << n << " " << i;
    }
  }
}

TEST(QuantizedBinary, SubOfATensorFromItselfIsTheZeroPointInEitherScaleOrder) {
  Quantized q;
  const auto codes = all_codes<uint8_t>();
  TensorIndex a = q.add<uint8_t>({256}, ElementType::new_uint8(100, 0.1), codes);
  TensorIndex b = q.add<uint8_t>({256}, ElementType::new_uint8(100, 0.1), codes);
  TensorIndex out = q.f.add_empty(sizes({256}), ElementType::new_uint8(77, 0.3));
  // Each difference is exactly 0, and 0 is represented by the output zero point 77, whatever the
  // code was.
  EXPECT_EQ(q.run<uint8_t>(BinaryOp::Sub, a, b, out), std::vector<uint8_t>(256, 77));
  // rhs of the larger scale: still lhs - rhs, held at 0 when negative.
  TensorIndex small = q.add<uint8_t>({2}, ElementType::new_uint8(0, 0.1), {10, 200});
  TensorIndex large = q.add<uint8_t>({2}, ElementType::new_uint8(0, 0.2), {10, 10});
  TensorIndex o2 = q.f.add_empty(sizes({2}), ElementType::new_uint8(0, 0.1));
  // The real values are 1.0 - 2.0 = -1.0 and 20.0 - 2.0 = 18.0. In steps of 0.1 they are -10, held
  // at 0, and 180. A result of rhs - lhs would give 10 and 0 instead.
  EXPECT_EQ(q.run<uint8_t>(BinaryOp::Sub, small, large, o2), (std::vector<uint8_t>{0, 180}));
}

TEST(QuantizedBinary, DivisionByTheZeroPointSaturatesBySign) {
  Quantized q;
  TensorIndex n8 = q.add<int8_t>({3}, ElementType::new_int8(0, 1.0), {5, 0, -5});
  // Code 7 equals the zero point, so the divisor's real value is 0.
  TensorIndex d8 = q.add<int8_t>({1}, ElementType::new_int8(7, 1.0), {7});
  TensorIndex o8 = q.f.add_empty(sizes({3}), ElementType::new_int8(3, 1.0));
  // A positive numerator goes to the highest code and a negative one to the lowest. A zero
  // numerator joins the negative side and gives -128, not the output zero point 3.
  EXPECT_EQ(q.run<int8_t>(BinaryOp::Div, n8, d8, o8), (std::vector<int8_t>{127, -128, -128}));
  TensorIndex nu = q.add<uint8_t>({3}, ElementType::new_uint8(10, 1.0), {11, 10, 9});
  TensorIndex du = q.add<uint8_t>({1}, ElementType::new_uint8(200, 1.0), {200});
  TensorIndex ou = q.f.add_empty(sizes({3}), ElementType::new_uint8(3, 1.0));
  // The same rule in uint8 codes: 11, 10 and 9 less the zero point 10 are 1, 0 and -1, which give
  // 255, 0 and 0.
  EXPECT_EQ(q.run<uint8_t>(BinaryOp::Div, nu, du, ou), (std::vector<uint8_t>{255, 0, 0}));
}

TEST(QuantizedBinary, MulRoundsOrTruncatesByArchitecture) {
  // 3 · 0.9 = 2.7 output steps: truncated on Vantorin, rounded in single precision and in fixed point.
  Quantized q;
  // Code 3 at scale 0.9 stands for 2.7; the other operand is 1.0 and the output scale 1.0, so the
  // product is 2.7 output steps.
  TensorIndex a = q.add<int8_t>({1}, ElementType::new_int8(0, 0.9), {3});
  TensorIndex b = q.add<int8_t>({1}, ElementType::new_int8(0, 1.0), {1});
  TensorIndex o = q.f.add_empty(sizes({1}), ElementType::new_int8(0, 1.0));
  using A = npu_config::ArchitectureKind;
  EXPECT_EQ(q.run<int8_t>(BinaryOp::Mul, a, b, o, A::Vantorin), std::vector<int8_t>{2});
  // This kind rounds as the Ostrel kinds do, although its name also contains Vantorin; only the
  // plain Vantorin kind truncates.
  EXPECT_EQ(q.run<int8_t>(BinaryOp::Mul, a, b, o, A::OstrelRunningOnVantorin), std::vector<int8_t>{3});
  EXPECT_EQ(q.run<int8_t>(BinaryOp::Mul, a, b, o, A::OstrelA0), std::vector<int8_t>{3});
  EXPECT_EQ(q.run<int8_t>(BinaryOp::Mul, a, b, o, A::OstrelB0), std::vector<int8_t>{3});
}

// The kernel's bytes, on the direct route or not, are the vector operations' over the operands'
// views, the larger-scale operand first in add and sub: each broadcast on each side, the shapes
// the direct route declines, saturating scales, both 8-bit types.
template <class T>
void check_quantized_against_vector_ops(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const struct {
    // out is the broadcast shape of a and b written by hand, so a new row needs all three. {8, 1}
    // with {1, 16} stretches both sides to {8, 16}; {3, 1, 1} spreads one value over each 50 x 50
    // plane.
    NdShape a, b, out;
  } shapes[] = {{{1, 8, 16}, {1, 8, 16}, {1, 8, 16}}, {{1, 8, 16}, {1, 8, 1}, {1, 8, 16}},
                {{1, 8, 1}, {1, 8, 16}, {1, 8, 16}},  {{1, 8, 16}, {16}, {1, 8, 16}},
                {{16}, {1, 8, 16}, {1, 8, 16}},       {{1, 8, 16}, {1}, {1, 8, 16}},
                {{8, 1}, {1, 16}, {8, 16}},           {{3, 50, 50}, {3, 1, 1}, {3, 50, 50}}};
  // Two operand types and then the output type. The output scale 0.004 is much finer than the
  // others: 100 steps of 0.02 are 2.0, or 500 output steps, which no 8-bit code holds, so clamping
  // is exercised.
  const ElementType types[] = {
      std::is_same_v<T, int8_t> ? ElementType::new_int8(-3, 0.02) : ElementType::new_uint8(120, 0.02),
      std::is_same_v<T, int8_t> ? ElementType::new_int8(5, 0.05) : ElementType::new_uint8(7, 0.05),
      std::is_same_v<T, int8_t> ? ElementType::new_int8(1, 0.004) : ElementType::new_uint8(0, 0.004)};
  // Adapts the type's (scale, zero point) pair to the struct that the parameter functions take.
  const auto szp = [](const ElementType& t) {
    const auto [scale, zp] = t.scale_and_zero_point();
    return npu_alu::ScaleZeroPoint{scale, zp};
  };
  for (const auto& s : shapes)
    for (const bool swap_types : {false, true}) {
      Quantized q;
      // Exchanging the types puts the larger scale on either side, so both operand orders of add
      // and sub occur for each shape pair.
      const ElementType& ta = types[swap_types ? 1 : 0];
      const ElementType& tb = types[swap_types ? 0 : 1];
      const auto random = [&](const NdShape& shape) {
        std::vector<T> v(npu_utils::nd_volume(shape));
        // Keeps the low eight bits of the random word, so every code can occur.
        for (T& x : v) x = static_cast<T>(rng());
        return NdArray<T>::from_vec(shape, std::move(v));
      };
      const NdArray<T> av = random(s.a), bv = random(s.b);
      const TensorIndex a = q.add<T>(s.a, ta, av.view().to_vec()), b = q.add<T>(s.b, tb, bv.view().to_vec());
      const TensorIndex out = q.f.add_empty(sizes(s.out), types[2]);
      const npu_alu::ScaleZeroPoint l = szp(ta), r = szp(tb), o = szp(types[2]);
      // Strictly larger: equal scales would keep the left operand first. Unswapped, 0.05 on the
      // right against 0.02 makes this true.
      const bool rhs_first = r.scale > l.scale;
      // Only the views are reordered; the parameter functions below still receive l and r in their
      // original order and allow for the swap themselves.
      const NdView<const T> first = rhs_first ? bv.view() : av.view(), second = rhs_first ? av.view() : bv.view();
      const std::string what = npu_utils::nd_list_text(s.a) + " " + npu_utils::nd_list_text(s.b);
      EXPECT_EQ(q.run<T>(BinaryOp::Add, a, b, out),
                npu_alu::vector_add<T>(npu_alu::quantized_add_params(l, r, o), first, second).view().to_vec())
          << what;
      EXPECT_EQ(q.run<T>(BinaryOp::Sub, a, b, out),
                npu_alu::vector_sub<T>(npu_alu::quantized_sub_params(l, r, o), first, second).view().to_vec())
          << what;
      // Multiplication has no swapped form, so av and bv are passed as they stand, as they are for
      // division.
      const auto mul = npu_alu::VectorOpParams::mul(l.zero_point, r.zero_point, o.zero_point, l.scale, r.scale, o.scale);
      EXPECT_EQ(q.run<T>(BinaryOp::Mul, a, b, out), npu_alu::vector_mul<T>(mul, av.view(), bv.view()).view().to_vec())
          << what;
      EXPECT_EQ(q.run<T>(BinaryOp::Div, a, b, out),
                npu_alu::vector_div<T>(npu_alu::quantized_div_params(l, r, o), av.view(), bv.view()).view().to_vec())
          << what;
    }
}

TEST(QuantizedBinary, EveryRouteGivesTheVectorOperationsBytes) {
  check_quantized_against_vector_ops<int8_t>(41);
  check_quantized_against_vector_ops<uint8_t>(42);
}

TEST(QuantizedBinary, ArmsRefuseOtherTypeCombinationsByName) {
  ExecutorFixture f;
  TensorIndex i8 = f.add<int8_t>(sizes({1}), ElementType::new_int8(0, 1.0), {1});
  TensorIndex u8 = f.add<uint8_t>(sizes({1}), ElementType::new_uint8(0, 1.0), {1});
  TensorIndex i32 = f.add<int32_t>(sizes({1}), ElementType::new_int32(1.0), {1});
  TensorIndex f32 = f.add<float>(sizes({1}), {}, {1});
  // The refused combinations: two different 8-bit types, Int32 throughout, and float operands with
  // an Int8 output. The output type therefore counts in the choice of a kernel too.
  const std::vector<std::pair<npu_ir::OperatorOption, std::string>> cases = {
      {op::Add{i8, u8, i8}, "not implemented: Add"},
      {op::Add{i32, i32, i32}, "not implemented: Add"},
      {op::Sub{f32, f32, i8}, "not implemented: Sub"},
      {op::Mul{u8, i8, u8}, "not implemented: Mul"},
      {op::Div{i32, i32, i32}, "not implemented: Div"},
  };
  for (const auto& [o, text] : cases)
    EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(o, f.map); }), text);
  // The lowered operator is refused under its own name. Its original shapes are left at their
  // defaults, since the element types alone decide the refusal expected here.
  op::LowLevelMul low;
  low.lhs = i32;
  low.rhs = i32;
  low.output = i32;
  EXPECT_EQ(error_of([&] { calculate::calculate_output_buffer(low, f.map); }), "not implemented: LowLevelMul");
}

TEST(LoweredBinary, EqualOriginalShapesComputeOnTheLoweredTensorsUnchanged) {
  ExecutorFixture f;
  TensorIndex a = f.add<float>(sizes({2, 2}), {}, {1, 2, 3, 4});
  TensorIndex b = f.add<float>(sizes({2, 2}), {}, {10, 20, 30, 40});
  TensorIndex out = f.add_empty(sizes({2, 2}));
  op::LowLevelAdd low;
  low.lhs = a;
  low.rhs = b;
  low.output = out;
  low.original_lhs_shape = npu_ir_common::LabeledShape::from_four_sizes(1, 2, 2, 1);
  // Equal original operand shapes mean that neither operand was broadcast before lowering, so
  // there is nothing to cut from the lowered tensors.
  low.original_rhs_shape = low.original_lhs_shape;
  // The output's original shape differs from the operands', and the sum is still taken elementwise
  // over the 2 x 2 tensors.
  low.original_output_shape = npu_ir_common::LabeledShape::from_four_sizes(1, 4, 4, 1);
  const Buffer got = calculate::calculate_output_buffer(low, f.map);
  const auto* p = reinterpret_cast<const float*>(got.as_bytes().data());
  EXPECT_EQ(std::vector<float>(p, p + 4), (std::vector<float>{11, 22, 33, 44}));
}

TEST(LoweredBinary, ShrinkCutsTheAxesBroadcastBeforeLowering) {
  using npu_ir_common::Axis;
  using npu_ir_common::LabeledShape;
  // Two height partitions and as many channel partitions as fill the configured slices.
  const uint64_t co = npu_config::global_config().num_slices / 2;
  // Two partitions of 28 rows make the height 56, and co partitions of 4 make co * 4 channels,
  // matching the full shape below.
  const auto lowered = npu_ir_common::LoweredActivationShape::from_sizes_hcw(1, 2, co, 28, 4, 30);
  Tensor operand = shape_only(lowered);
  operand.fill_zeros();
  // Copied before the call, because shrink_broadcast_axes changes operand in place and output has
  // to keep the uncut shape.
  const Tensor output = operand;
  const LabeledShape full = LabeledShape::from_four_sizes(1, 56, 30, co * 4);
  // Only the height was broadcast: HeightOuter keeps its first entry, ChannelOuter stays.
  k::shrink_broadcast_axes(operand, output, LabeledShape::from_four_sizes(1, 1, 30, co * 4), full);
  // The original height is 1 against 56 in the output, so both height partitions hold the same
  // data and one is enough. The channel counts are equal, so each channel partition holds data of
  // its own.
  EXPECT_EQ(operand.shape().size_of(Axis::HeightOuter), 1u);
  EXPECT_EQ(operand.shape().size_of(Axis::ChannelOuter), co);
  Tensor plain = shape_only(sizes({2, 2}));
  // The two original shapes are equal, so there would be nothing to cut; a tensor without the
  // lowered axes is refused all the same.
  EXPECT_EQ(error_of([&] { k::shrink_broadcast_axes(plain, output, full, full); }),
            "tensor shape([2, 2]) should be a lowered activation.");
}

}  // namespace
}  // namespace npu_executor_common::testing
