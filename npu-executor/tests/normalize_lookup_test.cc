// Table lookup, tensor DMA gather, einsum and the integer contraction steps of the normalize
// family, against the operators' examples and plain scalar references.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel_testing.h"
#include "normalize_testing.h"
#include "npu_alu/activation_function.h"
#include "npu_alu/bf16.h"
#include "npu_executor_common/calculate/arms.h"
#include "npu_executor_common/kernels/element_maps.h"
#include "npu_executor_common/kernels/normalize.h"
#include "npu_ir/operator_core.h"
#include "npu_utils/testing.h"

namespace npu_executor_common {
namespace {

using namespace normalize_test_names;


// An element type of each kind (quantized kinds with a plain parameter).
ElementType type_of(ElementKind k) {
  // Tests that vary the element kind build their tensors here. The parameters are neutral, scale
  // 1.0 and zero point 0 where there is one, so that stored codes and real values agree.
  switch (k) {
    case ElementKind::Uint8: return ElementType::new_uint8(0, 1.0);
    case ElementKind::Int8: return ElementType::new_int8(0, 1.0);
    case ElementKind::Int32: return ElementType::new_int32(1.0);
    case ElementKind::Int4Decoded: return ElementType::new_int4_decoded(0, 1.0);
    case ElementKind::Int4: return ElementType::new_int4(0, 1.0);
    case ElementKind::DoubleInt4: return ElementType::new_double_int4(0, 1.0);
    // Int16 gets its parameter through a QuantizationInfo filled by hand, with the same neutral
    // scale and zero point as the other integer kinds.
    case ElementKind::Int16: {
      npu_ir_common::QuantizationInfo info;
      info.quantization_parameters = {npu_ir_common::QuantizationParameter::from_scale_and_zero_point(k, 1.0, 0)};
      return ElementType(k, info);
    }
    // These kinds carry no quantization parameter, so the kind alone makes the type.
    case ElementKind::Float32:
    case ElementKind::Float16:
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::Int64:
    case ElementKind::Bool:
    default: return ElementType(k);
  }
}

// ---- table lookup, one case per table element type ----

struct LookupCase {
  ElementKind kind;
  // Bytes per stored element. It has to match the kind, because the tests size their raw byte
  // buffers and compare results with it.
  uint32_t width;
};
class TableLookupPerType : public ::testing::TestWithParam<LookupCase> {};

// The kinds that both table lookup and gather move by their storage width, plus one more.
std::vector<LookupCase> moved_kinds_and(LookupCase extra) {
  // Int4 is left out because both operators refuse it. The two also disagree on Bool, which gather
  // refuses, so that kind comes in through the extra argument of the lookup suite.
  std::vector<LookupCase> v = {{ElementKind::Float32, 4},    {ElementKind::Uint8, 1},      {ElementKind::Int8, 1},
                               {ElementKind::Int32, 4},      {ElementKind::Int64, 8},      {ElementKind::Bfloat16, 2},
                               {ElementKind::Int4Decoded, 1}, {ElementKind::Float8e4m3, 1}, {ElementKind::Float8e5m2, 1},
                               {ElementKind::Int16, 2},      {ElementKind::Float16, 2}};
  v.push_back(extra);
  return v;
}

// A 256-entry table of the width whose entry k holds a pattern unique to k.
std::vector<uint8_t> table_bytes(uint32_t width) {
  // The low byte of entry k is k itself, which already makes entries distinct. Further bytes are k
  // xor b*37, cut to 8 bits, so a copy that repeats or reorders bytes within an entry shows too:
  // for width 2, entry 3 is 3, 38.
  std::vector<uint8_t> bytes(256 * width);
  for (size_t k = 0; k < 256; ++k)
    for (uint32_t b = 0; b < width; ++b) bytes[k * width + b] = static_cast<uint8_t>(width == 1 ? k : k ^ (b * 37));
  return bytes;
}

// Indices are Int8 but address a 256-entry table by their bit pattern: -1 reads entry 255, -128
// entry 128 and -3 entry 253. The result is compared byte for byte, so one test body covers float,
// integer and Bool tables.
TEST_P(TableLookupPerType, SignedIndicesReadTheirUnsignedByteEntry) {
  const LookupCase c = GetParam();
  TensorMap map;
  const std::vector<int8_t> idx = {-1, -128, 0, 127, 5, -3};
  const TensorIndex in = map.push(make<int8_t>({2, 3}, type_of(ElementKind::Int8), idx));
  const std::vector<uint8_t> tb = table_bytes(c.width);
  // The shape counts 256 elements whatever the width, while the buffer is filled from 256 * width
  // raw bytes.
  const TensorIndex table = map.push(Tensor::create(TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{256}),
                                                    type_of(c.kind), Buffer::from_slice<uint8_t>(tb)));
  const TensorIndex out = map.push(empty({2, 3}, type_of(c.kind)));
  const Buffer got = calculate::calculate_arm(op::TableLookup{in, table, out}, map);
  ASSERT_EQ(got.len(), idx.size() * c.width);
  for (size_t i = 0; i < idx.size(); ++i) {
    // The cast to an unsigned byte wraps modulo 256 and must come before widening to size_t;
    // widening -1 directly would give a huge index.
    const size_t entry = static_cast<uint8_t>(idx[i]);
    EXPECT_EQ(0, std::memcmp(got.as_bytes().data() + i * c.width, tb.data() + entry * c.width, c.width)) << i;
  }
  // The same through the kernel over a transposed index view: row-major order of the view.
  const std::vector<uint8_t> u = {1, 2, 3, 4, 5, 6};
  // Strides {1, 3} view the stored 2 by 3 block as its 3 by 2 transpose, whose rows are 1 4, 2 5
  // and 3 6.
  NdView<const uint8_t> t(u.data(), {3, 2}, {1, 3});
  const Buffer tr = Buffer::from_array(kernels::table_lookup<uint8_t, uint8_t>(t, NdView<const uint8_t>(tb.data(), {256})));
  // The kernel reads the first 256 table bytes as one-byte entries. These map k to k when the
  // width is 1, so the result is the indices themselves in view order; wider tables have no such
  // simple expectation.
  if (c.width == 1) { EXPECT_EQ(values<uint8_t>(tr), (std::vector<uint8_t>{1, 4, 2, 5, 3, 6})); }
}

// Test names come from the kind's name and must be unique within the suite, so a kind may appear
// once in the list.
INSTANTIATE_TEST_SUITE_P(
    EveryTableType, TableLookupPerType, ::testing::ValuesIn(moved_kinds_and({ElementKind::Bool, 1})),
    [](const auto& info) { return std::string(npu_ir_common::kind_name(info.param.kind)); });

TEST(TableLookup, RefusalsAndShortTables) {
  TensorMap map;
  // Index 0 is valid for the 16-entry table and 16 is the first one past its end.
  const TensorIndex in = map.push(make<int8_t>({2}, type_of(ElementKind::Int8), {0, 16}));
  const TensorIndex t16 = map.push(make<uint8_t>({16}, type_of(ElementKind::Uint8), std::vector<uint8_t>(16, 9)));
  const TensorIndex out = map.push(empty({2}, type_of(ElementKind::Uint8)));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::TableLookup{in, t16, out}, map); }),
            "index out of bounds: the len is 16 but the index is 16");
  // This table has 256 entries, enough for both indices. Having two axes instead of one is what
  // gets it refused.
  const TensorIndex t2d = map.push(make<uint8_t>({1, 256}, type_of(ElementKind::Uint8), std::vector<uint8_t>(256, 9)));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::TableLookup{in, t2d, out}, map); }),
            "index out of bounds: the len is 2 but the index is 1");
  // Index 16 is still out of range for this table, yet the message is about the output, which
  // shows that the output's kind is examined before entries are read.
  const TensorIndex i4 = map.push(empty({2}, type_of(ElementKind::Int4)));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::TableLookup{in, t16, i4}, map); }),
            "not implemented: TableLookup for i4 output");
  // Float32 indices are refused whatever the table and output are, and the message then names no
  // output type.
  const TensorIndex f = map.push(make<float>({2}, {}, {0, 1}));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::TableLookup{f, t16, out}, map); }), "not implemented: TableLookup");
  // The output decides how the table is read: a Float32 table for an Int8 output is refused.
  const TensorIndex ft = map.push(make<float>({256}, {}, std::vector<float>(256, 1.0f)));
  // Index, table and output each have a kind of their own; this case keeps the Int8 indices and
  // changes the other two.
  const TensorIndex o8 = map.push(empty({2}, type_of(ElementKind::Int8)));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::TableLookup{in, ft, o8}, map); }),
            "Invalid type reference of `i8` to tensor of type `Float32`");
  // A DoubleInt4 output reads its table through the signed 8-bit view and copies the entry's
  // byte whole (both packed halves), as for every other output type: with 0x7A at entry 3, the
  // indices 3, 6 and 7 give 0x7A, 0x26 and 0x27, not the half-bytes -6 and 7 of entry 3.
  std::vector<int8_t> entries(256);
  // Entry i holds i + 0x20, so a result that is really an index, or the wrong entry, can be told
  // from the right one. Entry 3 is then replaced by a byte whose halves differ.
  for (int i = 0; i < 256; ++i) entries[i] = static_cast<int8_t>(i + 0x20);
  entries[3] = 0x7A;
  const TensorIndex i8_table = map.push(make<int8_t>({256}, type_of(ElementKind::Int8), entries));
  const TensorIndex di4 = map.push(empty({3}, type_of(ElementKind::DoubleInt4)));
  const TensorIndex small = map.push(make<int8_t>({3}, type_of(ElementKind::Int8), {3, 6, 7}));
  EXPECT_EQ(values<uint8_t>(calculate::calculate_arm(op::TableLookup{small, i8_table, di4}, map)),
            (std::vector<uint8_t>{0x7A, 0x26, 0x27}));
  // Since a DoubleInt4 output reads its table as i8, a table of the output's own kind is refused.
  const TensorIndex di4_table = map.push(make<uint8_t>({256}, type_of(ElementKind::DoubleInt4), std::vector<uint8_t>(256, 1)));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::TableLookup{small, di4_table, di4}, map); }),
            npu_ir_common::invalid_type_reference("i8", type_of(ElementKind::DoubleInt4)));
  // An empty index view never reads the table.
  const std::vector<int8_t> none;
  const std::vector<uint8_t> no_table;
  // The index view has a zero extent and the table has no entries and two axes, a shape refused
  // above when there were indices to look up. Here the result is simply empty.
  const Buffer nothing = Buffer::from_array(kernels::table_lookup<int8_t, uint8_t>(
      NdView<const int8_t>(none.data(), {0, 4}), NdView<const uint8_t>(no_table.data(), {1, 0})));
  EXPECT_TRUE(nothing.empty());
}

// ---- tensor DMA gather ----

TEST(TensorDmaGather, SlicesInIndexOrderAndItsFailures) {
  // Each element holds its own flat offset, so a gathered value tells where it came from.
  std::vector<int32_t> data(4 * 3 * 5);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int32_t>(i);
  const NdView<const int32_t> v(data.data(), {4, 3, 5});
  // The data is viewed as uint32_t because gather moves bits of a given width and does no
  // arithmetic. The extent of the gathered axis is handed over separately, as the bound for the
  // indices.
  const auto run = [&](std::vector<int32_t> idx, uint64_t axis) {
    return kernels::tensor_dma_gather<uint32_t>(NdView<const int32_t>(idx.data(), {idx.size()}), v.shape()[axis],
                                                NdView<const uint32_t>(reinterpret_cast<const uint32_t*>(data.data()),
                                                                       v.shape()),
                                                axis);
  };
  const auto got = values<int32_t>(run({2, 0}, 1));
  std::vector<int32_t> want;
  // The gathered axis keeps its place: the outer axis runs first, then the indices in the order
  // given, then the inner run of five. That makes 4 * 2 * 5 = 40 values, starting with 10 to 14.
  for (int a = 0; a < 4; ++a)
    for (int r : {2, 0})
      for (int s = 0; s < 5; ++s) want.push_back((a * 3 + r) * 5 + s);
  EXPECT_EQ(want, got);
  // Repeated indices are allowed and copy the slice again: three slices of 3 * 5 elements.
  EXPECT_EQ(values<int32_t>(run({1, 1, 2}, 0)).size(), 3u * 15);
  // Both 3 and 4 are out of range, and the first in index order is reported.
  EXPECT_EQ(error_of([&] { run({2, 3, 4}, 1); }), "index (3) out of bound (3)");
  // A negative index does not count from the end. It is converted to an unsigned 64-bit value, so
  // -1 appears in the message as 2^64 - 1.
  EXPECT_EQ(error_of([&] { run({-1}, 1); }), "index (18446744073709551615) out of bound (3)");
  // Index 0 is in range for an extent of 5; gathering along the last axis is refused as such.
  EXPECT_EQ(error_of([&] { run({0}, 2); }), "ShapeError/OutOfBounds: out of bounds indexing");
  // An empty index list is an error as well, unlike an empty index view in table lookup.
  EXPECT_EQ(error_of([&] { run({}, 1); }), "ShapeError/Unsupported: unsupported operation");
}

// ---- einsum ----

std::vector<float> random_floats(size_t n, unsigned seed) {
  // A fixed seed makes the values repeatable from run to run on the same standard library.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

TEST(Einsum, MatrixProductMatchesTheReferenceAtAwkwardSizes) {
  for (size_t n : testing::awkward_sizes()) {
    // The awkward size is given to the summed axis j, while the kept axes stay small at 3 and 5.
    // Remainders of a vectorised or blocked inner loop would show up here.
    const size_t m = 3, k = n, p = 5;
    const std::vector<float> a = random_floats(m * k, 1), b = random_floats(k * p, 2);
    const auto r = kernels::einsum<float>("ij,jk->ik", NdView<const float>(a.data(), {m, k}),
                                          NdView<const float>(b.data(), {k, p}));
    ASSERT_EQ(r.shape(), (npu_utils::NdShape{m, p}));
    std::vector<float> want(m * p, 0.0f);
    // Products are added to zero in rising t. Since the comparison below is exact, the kernel has
    // to give the same single-precision rounding as this order; reordering its sums would fail the
    // test, even with a result just as accurate.
    for (size_t i = 0; i < m; ++i)
      for (size_t j = 0; j < p; ++j)
        for (size_t t = 0; t < k; ++t) want[i * p + j] += a[i * k + t] * b[t * p + j];
    EXPECT_EQ(want, r.view().to_vec()) << n;
  }
}

TEST(Einsum, TransposedViewsBatchesAndBadEquations) {
  const std::vector<float> a = random_floats(2 * 3 * 4, 3), b = random_floats(2 * 4 * 2, 4);
  // b viewed transposed: its logical [2, 4, 2] is stored as [2, 2, 4].
  const NdView<const float> bt(b.data(), {2, 4, 2}, {8, 1, 4});
  // The output asks for k before i, so the result is permuted as well as summed, and b is a batch
  // axis that stays in both operands and the output.
  const auto r = kernels::einsum<float>("bij,bjk->bki", NdView<const float>(a.data(), {2, 3, 4}), bt);
  ASSERT_EQ(r.shape(), (npu_utils::NdShape{2, 2, 3}));
  for (size_t x = 0; x < 2; ++x)
    for (size_t kk = 0; kk < 2; ++kk)
      for (size_t i = 0; i < 3; ++i) {
        float s = 0;
        // Logical element [x, j, kk] of the transposed view lies at x * 8 + kk * 4 + j, following
        // its strides {8, 1, 4}.
        for (size_t j = 0; j < 4; ++j) s += a[(x * 3 + i) * 4 + j] * b[x * 8 + kk * 4 + j];
        EXPECT_EQ(s, (r[{x, kk, i}]));
      }
  const NdView<const float> a2(a.data(), {2, 3, 4});
  // In turn: two letters for operands of three axes, no arrow, a letter repeated within an
  // operand, a letter repeated in the output, and an output letter that no operand has. The check
  // asks for some error and leaves the wording open.
  for (const char* eq : {"ij,jk->ik", "bij,bjk", "bij,bii->bi", "bij,bjk->bkk", "bij,bjk->bix"})
    EXPECT_NE(error_of([&] { kernels::einsum<float>(eq, a2, bt); }), npu_utils::testing::kNoError) << eq;
}

TEST(Einsum, Int8RequantizesAndRefusesMixedOrPerAxisTypes) {
  TensorMap map;
  const TensorIndex a = map.push(make<int8_t>({1, 2}, ElementType::new_int8(1, 0.5), {3, 5}));
  // The multiplier is the product of the input scales over the output scale: 0.5 * 0.25 / 0.125 =
  // 1.0. The sum thus reaches the output unscaled and the zero points can be checked on their own.
  const TensorIndex b = map.push(make<int8_t>({2, 1}, ElementType::new_int8(0, 0.25), {2, -4}));
  const TensorIndex out = map.push(empty({1, 1}, ElementType::new_int8(-3, 0.125)));
  // (3-1)*2 + (5-1)*(-4) = -12, multiplier 1.0, plus the zero point -3.
  EXPECT_EQ(values<int8_t>(calculate::calculate_arm(op::Einsum{{a, b}, out, {"ij", "jk"}, "ik"}, map)),
            (std::vector<int8_t>{-15}));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::Einsum{{a, b, b}, out, {"ij", "jk"}, "ik"}, map); }),
            "the number of inputs should be 2");
  // An Int8 first operand with a Float32 second one has no path of its own, and the error text is
  // just the operator's name.
  const TensorIndex f = map.push(make<float>({2, 1}, {}, {1, 2}));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::Einsum{{a, f}, out, {"ij", "jk"}, "ik"}, map); }), "Einsum");
  // One scale for each of the two rows of axis 0. A single multiplier could not requantize a sum
  // over such an operand, so it is refused.
  const double scales[2] = {0.5, 0.25};
  const TensorIndex pa = map.push(make<int8_t>({2, 1}, ElementType::new_int8_per_axis(scales, npu_ir_common::AxisIndex(0)), {1, 2}));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::Einsum{{a, pa}, out, {"ij", "jk"}, "ik"}, map); }),
            "tensors should be per-tensor quantized");
  // Finding the text at position 0 checks the prefix alone.
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::Einsum{{a, b}, out, {"ijk", "jk"}, "ik"}, map); }).rfind("\"ijk,jk->ik\": ", 0),
            0u);
}

TEST(Einsum, FailureTextPerElementType) {
  // The contraction's own text names the equation; only the Int8 path puts the quoted equation
  // and ": " in front of it (the kernel's reading; the closure table's restatement would wrap
  // the float paths too).
  const std::string why = "invalid einsum equation \"ijk,jk->ik\": operand 0 has 2 axes but its subscripts \"ijk\" name 3";
  // The first operand has two axes, but its subscripts name three letters. The equation is
  // rejected on that count before element values matter.
  struct Row {
    ElementType type;
    std::string text;
  } rows[] = {{ElementType::float32(), why}, {ElementType::bfloat16(), why}, {ElementType::new_int8(0, 1.0), "\"ijk,jk->ik\": " + why}};
  for (const Row& r : rows) {
    TensorMap map;
    // Buffers are filled as raw zero bytes, two elements of the type's own width, so that one body
    // serves the 4-byte, 2-byte and 1-byte types.
    const std::size_t width = r.type.size();
    const TensorIndex a = map.push(make<uint8_t>({1, 2}, r.type, std::vector<uint8_t>(2 * width, 0)));
    const TensorIndex b = map.push(make<uint8_t>({2, 1}, r.type, std::vector<uint8_t>(2 * width, 0)));
    const TensorIndex out = map.push(empty({1, 1}, r.type));
    EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::Einsum{{a, b}, out, {"ijk", "jk"}, "ik"}, map); }), r.text)
        << width;
  }
}

TEST(Einsum, LowLevelLabelsBecomeLettersInOrderOfFirstAppearance) {
  TensorMap map;
  const TensorIndex a = map.push(make<int8_t>({2, 3}, ElementType::new_int8(0, 1.0), {1, 2, 3, 4, 5, 6}));
  const TensorIndex b = map.push(make<int8_t>({3, 1}, ElementType::new_int8(0, 1.0), {1, 1, 1}));
  const TensorIndex out = map.push(empty({2, 1}, ElementType::new_int8(0, 1.0)));
  // C is shared by both operands and absent from the output, so it is summed; N and K remain. With
  // ones as the second operand the results are the row sums, 1 + 2 + 3 = 6 and 4 + 5 + 6 = 15.
  const op::LowLevelEinsum e{a, b, out, {"N", "C"}, {"C", "K"}, {"N", "K"}, {}, {}, {}};
  EXPECT_EQ(values<int8_t>(calculate::calculate_arm(e, map)), (std::vector<int8_t>{6, 15}));
  const TensorIndex f = map.push(make<float>({2, 3}, {}, std::vector<float>(6, 1.0f)));
  const TensorIndex g = map.push(make<float>({3, 1}, {}, std::vector<float>(3, 1.0f)));
  const TensorIndex fo = map.push(empty({2, 1}));
  // Shapes and labels match the working case and the output is Float32 too, so the refusal comes
  // from the element type: this arm reads its operands as i8, unlike the plain einsum.
  const op::LowLevelEinsum ef{f, g, fo, {"N", "C"}, {"C", "K"}, {"N", "K"}, {}, {}, {}};
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(ef, map); }), "Invalid type reference of `i8` to tensor of type `Float32`");
}

// ---- integer contraction steps ----

TEST(ContractionSteps, ZeroPointsProductsAndSaturation) {
  // The difference of two Int8 values can need nine bits, from -255 to 255, so the result has to
  // be wider than the operands.
  EXPECT_EQ(kernels::subtract_zero_point(-128, 127), -255);
  EXPECT_EQ(kernels::subtract_zero_point(127, -128), 255);
  EXPECT_EQ(kernels::subtract_zero_point(-128, 5), -133);
  // The smallest int32 is written as -2147483647 - 1 because the literal 2147483648 does not fit
  // an int. Taking 1 off it is reported as an error and does not wrap.
  EXPECT_EQ(error_of([] { kernels::subtract_zero_point(-2147483647 - 1, 1); }), "attempt to subtract with overflow");
  // 65536 * 32768 is 2^31, one more than int32 can hold. The negative product on the next line is
  // exactly -2^31 and still fits, so the check must not be symmetric.
  EXPECT_EQ(error_of([] { kernels::contraction_product(65536, 32768); }), "attempt to multiply with overflow");
  EXPECT_EQ(kernels::contraction_product(65536, -32768), -2147483647 - 1);
  // The pairs sit on both edges of the Int8 range, one step past them, and at the ends of int32,
  // where a plain cast would wrap: 128 would become -128.
  for (auto [v, want] : std::vector<std::pair<int32_t, int8_t>>{
           {127, 127}, {128, 127}, {2147483647, 127}, {-128, -128}, {-129, -128}, {-2147483647 - 1, -128}, {-127, -127}})
    EXPECT_EQ(kernels::saturate_to_i8(v), want) << v;
  EXPECT_EQ(kernels::saturate_to_i16(40000), 32767);
  EXPECT_EQ(kernels::saturate_to_i16(-40000), -32768);
  EXPECT_EQ(kernels::saturate_to_i16(-32768), -32768);
}

}  // namespace
}  // namespace npu_executor_common

namespace npu_executor_common {
namespace {

TEST(TensorDmaGatherArm, GathersTaggedAxesIntoTheOutputProjection) {
  using npu_ir_common::AxisDesc;
  using npu_ir_common::AxisTag;
  using npu_ir_common::AxisTagSize;
  using npu_ir_common::Projection;
  using npu_ir_common::ProjectionShape;
  using npu_ir_common::TaggedShape;
  TensorMap map;
  // With offsets as values, the 24 elements stay inside the Int8 range.
  std::vector<int8_t> data(2 * 3 * 4);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int8_t>(i);
  const TaggedShape in_shape({AxisTagSize(AxisTag::label("N"), 2), AxisTagSize(AxisTag::label("H"), 3),
                              AxisTagSize(AxisTag::label("W"), 4)});
  const TensorIndex in = map.push(Tensor::create(TensorShape(in_shape), ElementType::new_int8(0, 1.0),
                                                 Buffer::from_slice<int8_t>(data)));
  // The tag of the index tensor is what selects the axis to gather along; the operator itself is
  // given no axis number.
  const auto indices = [&](std::vector<int32_t> v, const char* tag) {
    const TaggedShape s({AxisTagSize(AxisTag::label(tag), v.size())});
    return map.push(Tensor::create(TensorShape(s), ElementType::new_int32(1.0), Buffer::from_slice<int32_t>(v)));
  };
  // The output has its own description of the same tags, with H cut from 3 to the 2 gathered rows.
  // Strides 8, 4 and 1 lay its 16 elements out densely in the order N, H, W.
  ProjectionShape out_shape;
  out_shape.partitioning_shape = Projection({AxisDesc(2, 8, AxisTag::label("N")), AxisDesc(2, 4, AxisTag::label("H"))});
  out_shape.tail_shape = Projection({AxisDesc(4, 1, AxisTag::label("W"))});
  out_shape.tail_shape_alignment = 1;
  const TensorIndex out = map.push(Tensor::create(TensorShape(out_shape), ElementType::new_int8(0, 1.0), Buffer()));
  const auto got = values<int8_t>(calculate::calculate_arm(op::TensorDmaGather{in, indices({2, 0}, "H"), out}, map));
  std::vector<int8_t> want;
  for (int n = 0; n < 2; ++n)
    for (int h : {2, 0})
      for (int w = 0; w < 4; ++w) want.push_back(data[(n * 3 + h) * 4 + w]);
  EXPECT_EQ(want, got);
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::TensorDmaGather{in, indices({3, 0}, "H"), out}, map); }),
            "index (3) out of bound (3)");
  // The input has no axis tagged C, so there is nothing to gather along, although both index
  // values would be valid for H.
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::TensorDmaGather{in, indices({1, 0}, "C"), out}, map); }),
            "cannot find index axis");
  // Indices over two axes: a trailing extent of 1 gathers the same; any other is refused rather
  // than checked and dropped.
  const auto indices_2d = [&](std::vector<int32_t> v, uint64_t rows, uint64_t cols) {
    // H comes first with rows as its extent, and X is the additional axis, which the input does
    // not have.
    const TaggedShape s({AxisTagSize(AxisTag::label("H"), rows), AxisTagSize(AxisTag::label("X"), cols)});
    return map.push(Tensor::create(TensorShape(s), ElementType::new_int32(1.0), Buffer::from_slice<int32_t>(v)));
  };
  EXPECT_EQ(values<int8_t>(calculate::calculate_arm(op::TensorDmaGather{in, indices_2d({2, 0}, 2, 1), out}, map)), want);
  // The four indices are all below 3, so the refusal rests on the second axis having extent 2.
  EXPECT_NE(error_of([&] { calculate::calculate_arm(op::TensorDmaGather{in, indices_2d({2, 0, 1, 1}, 2, 2), out}, map); })
                .find("TensorDmaGather indices must lie along one axis"),
            std::string::npos);
  // This input is built from bare sizes and has no tags, so the index tensor's H cannot be matched
  // to an axis.
  const TensorIndex flat = map.push(make<int8_t>({2}, ElementType::new_int8(0, 1.0), {0, 1}));
  EXPECT_NE(error_of([&] { calculate::calculate_arm(op::TensorDmaGather{flat, indices({0, 1}, "H"), out}, map); })
                .find("should be a tagged shape."),
            std::string::npos);
}

// The arm's output is compared code for code with a direct call of the softmax routine on the same
// input, table and shift.
TEST(QuantizedSoftmax, ReturnsTheKernelsRawCodes) {
  TensorMap map;
  const std::vector<uint8_t> x = {10, 20, 30, 40, 50, 60, 70, 80};
  const ElementType et = ElementType::new_uint8(0, 0.1);
  const TensorIndex in = map.push(make<uint8_t>({1, 1, 2, 4}, et, x));
  // The table is built for the scale 0.1 that the input type carries; the two have to agree for
  // the entries to fit the input's steps.
  const auto table = npu_alu::exp_table(0.1, 1.0f);
  const TensorIndex t = map.push(make<int32_t>({256}, ElementType::new_int32(1.0), table.view().to_vec()));
  // Zero point 5 and scale 0.5 are chosen away from the neutral values, so applying them to the
  // result would show.
  const TensorIndex out = map.push(empty({1, 1, 2, 4}, ElementType::new_uint8(5, 0.5)));
  const auto got = values<uint8_t>(calculate::calculate_arm(op::QuantizedSoftmax{in, t, out}, map));
  // The reference call receives nothing about the output type, so its codes cannot depend on it.
  const auto want = npu_alu::softmax<uint8_t>(npu_utils::NdArray<uint8_t>::from_vec({1, 1, 2, 4}, x), table.view(),
                                              et.lut_shift(4), 0);
  EXPECT_EQ(want.view().to_vec(), got);  // no requantization into the output's (5, 0.5)
  // The same 256 values arranged as 2 by 128 are refused: the table has to be one-dimensional, not
  // merely of the right length.
  const TensorIndex t2 = map.push(make<int32_t>({2, 128}, ElementType::new_int32(1.0), table.view().to_vec()));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::QuantizedSoftmax{in, t2, out}, map); }),
            "ShapeError/IncompatibleShape: incompatible shapes");
  // Input and table are those of the working case, so the Int8 output alone brings the refusal.
  const TensorIndex i8 = map.push(empty({1, 1, 2, 4}, ElementType::new_int8(0, 0.5)));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::QuantizedSoftmax{in, t, i8}, map); }),
            "not implemented: QuantizedSoftmax");
}

}  // namespace
}  // namespace npu_executor_common

namespace npu_executor_common {
namespace {

// TensorDmaGather moves the stored bits of every element type it takes.
class TensorDmaGatherPerType : public ::testing::TestWithParam<LookupCase> {};

// One body serves the different kinds by working in bytes: rows are compared as stored, with no
// conversion to a number.
TEST_P(TensorDmaGatherPerType, MovesTheStoredBits) {
  const LookupCase c = GetParam();
  TensorMap map;
  const TaggedShape in_shape({AxisTagSize(AxisTag::label("H"), 3), AxisTagSize(AxisTag::label("W"), 2)});
  std::vector<uint8_t> bytes(6 * c.width);
  // Stepping by the odd number 7 modulo 256 gives distinct bytes for up to 256 positions, and the
  // widest case uses 6 * 8 = 48. A slice taken from a wrong offset therefore differs.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  const TensorIndex in = map.push(Tensor::create(TensorShape(in_shape), type_of(c.kind), Buffer::from_slice<uint8_t>(bytes)));
  const TaggedShape index_shape({AxisTagSize(AxisTag::label("H"), 2)});
  // Row 2 is asked for twice, which tests the last valid index and a repeated one together.
  const TensorIndex idx = map.push(Tensor::create(TensorShape(index_shape), ElementType::new_int32(1.0),
                                                  Buffer::from_slice<int32_t>(std::vector<int32_t>{2, 2})));
  ProjectionShape out_shape;
  out_shape.partitioning_shape = Projection({AxisDesc(2, 2, AxisTag::label("H"))});
  out_shape.tail_shape = Projection({AxisDesc(2, 1, AxisTag::label("W"))});
  out_shape.tail_shape_alignment = 1;
  const TensorIndex out = map.push(Tensor::create(TensorShape(out_shape), type_of(c.kind), Buffer()));
  const Buffer got = calculate::calculate_arm(op::TensorDmaGather{in, idx, out}, map);
  ASSERT_EQ(got.len(), 4 * c.width);
  for (size_t k = 0; k < 2; ++k)  // row 2, twice
    EXPECT_EQ(0, std::memcmp(got.as_bytes().data() + k * 2 * c.width, bytes.data() + 4 * c.width, 2 * c.width)) << k;
}

// DoubleInt4 is the extra kind here, its packed pair moving as one byte; Bool, the extra of the
// lookup suite, is refused by gather in the test below.
INSTANTIATE_TEST_SUITE_P(
    EveryDataType, TensorDmaGatherPerType, ::testing::ValuesIn(moved_kinds_and({ElementKind::DoubleInt4, 1})),
    [](const auto& info) { return std::string(npu_ir_common::kind_name(info.param.kind)); });

TEST(TensorDmaGatherArm, BoolAndPackedInt4AreRefused) {
  TensorMap map;
  const TaggedShape s({AxisTagSize(AxisTag::label("H"), 2), AxisTagSize(AxisTag::label("W"), 2)});
  const TaggedShape is({AxisTagSize(AxisTag::label("H"), 1)});
  // The single index 0 is valid for the H extent of 2 and the output shape fits one row, so the
  // refusals below come from the element types.
  const TensorIndex idx = map.push(Tensor::create(TensorShape(is), ElementType::new_int32(1.0),
                                                  Buffer::from_slice<int32_t>(std::vector<int32_t>{0})));
  ProjectionShape ps;
  ps.partitioning_shape = Projection({AxisDesc(1, 2, AxisTag::label("H"))});
  ps.tail_shape = Projection({AxisDesc(2, 1, AxisTag::label("W"))});
  ps.tail_shape_alignment = 1;
  // One Float32 output serves both cases; the Int4 message names the input's type, not this one.
  const TensorIndex out = map.push(Tensor::create(TensorShape(ps), {}, Buffer()));
  const TensorIndex b = map.push(Tensor::create(TensorShape(s), ElementType(ElementKind::Bool),
                                                Buffer::from_slice<uint8_t>(std::vector<uint8_t>(4, 1))));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::TensorDmaGather{b, idx, out}, map); }), "not implemented");
  // Two Int4 elements share a byte, so the 2 by 2 input needs two bytes where Bool needed four.
  // Elements that are not whole bytes cannot be moved by a byte width.
  const TensorIndex i4 = map.push(Tensor::create(TensorShape(s), type_of(ElementKind::Int4),
                                                 Buffer::from_slice<uint8_t>(std::vector<uint8_t>(2, 0x21))));
  EXPECT_EQ(error_of([&] { calculate::calculate_arm(op::TensorDmaGather{i4, idx, out}, map); }),
            npu_ir_common::invalid_type_reference("npu_alu::types::i4", type_of(ElementKind::Int4)));
}

}  // namespace
}  // namespace npu_executor_common
