// Dot-product engines of both generations: filter and output layouts, the integer evaluation with
// its contractions, max mode and accumulator orders, the first-generation evaluation, refusals,
// texts and stored forms; and the operation units holding the three stages.
#include <gtest/gtest.h>

#include <functional>

#include "npu_ir/tu_ops/ostrel/operation_unit.h"
#include "npu_ir/tu_ops/vantorin/operation_unit.h"
#include "npu_utils/compact.h"
#include "npu_utils/text.h"
#include "opunit_test_util.h"
#include "tu_test_util.h"

namespace v = npu_ir::tu_ops::vantorin;
namespace o = npu_ir::tu_ops::ostrel;
namespace nc = npu_ir_common;
using namespace opunit_test;
using tu_test::error_of;

namespace {

v::DotProductEngine engine(nc::BufferShape in, nc::ElementType et, v::HeadContractionMode head,
                           v::TailContractionMode tail, std::uint64_t mac_rows,
                           v::AccMajorMode order = v::AccMajorMode::RowMajor) {
  v::DotProductEngine e;
  e.input_shape = std::move(in);
  e.input_element_type = et;
  // The type is copied into the input field first and moved only here. In the other order the
  // input would be given a moved-from value.
  e.filter_element_type = std::move(et);
  e.head_contraction_mode = std::move(head);
  e.tail_contraction_mode = std::move(tail);
  e.mac_rows = mac_rows;
  e.acc_major_mode = order;
  return e;
}

// Puts a shape into one short line: in-slice sizes, tail sizes, then the tail alignment after the
// slash. Tags are left out, so tests that care about them check them separately.
std::string layout(const nc::BufferShape& b) {
  return npu_utils::debug_string(sizes(b.in_slice_shape)) + " " + npu_utils::debug_string(sizes(b.tail_shape)) + " /" +
         std::to_string(b.tail_shape_alignment);
}

// Reads the result as 32-bit integers, so it suits the integer evaluations. The floating-point
// test reads floats itself.
std::vector<std::int32_t> values(const nc::Tensor& t) {
  return npu_utils::array_into_vec(t.to_array<std::int32_t>());
}

// With a zero point of 0 the stored bytes are the operand values themselves, which keeps the
// expected numbers easy to work out.
const nc::ElementType kI8 = nc::ElementType::new_int8(0, 1.0);
using HAdd = v::head_contraction::ContractionByAdd;
using HMax = v::head_contraction::ContractionByMax;
using TAdd = v::tail_contraction::ContractionByAdd;
using TMax = v::tail_contraction::ContractionByMax;

}  // namespace

TEST(DotProductEngine, OutputLayouts) {
  const auto vc = vantorin1(), oc = ostrel1();
  const auto k2c64 = shape({}, {2}, {64}, 64), k2c4 = shape({}, {2}, {4}, 4);
  // MAC rows add an innermost in-slice axis, and counts of 0 and 1 add none. In the column-major
  // row with [4] [4] both sizes are equal, so the text cannot tell the MAC rows from the columns.
  // The column-major case of IntegerEvaluation settles that with 4 columns and 2 rows.
  struct Case {
    v::DotProductEngine e;
    const npu_config::Config* cfg;
    std::string want;
  } cases[] = {
      // The worked reading: both contractions leave one partial result per MAC row.
      {engine(k2c64, kI8, HAdd{{0}}, TAdd{1}, 4), &vc, "[4] [] /8"},
      {engine(k2c4, kI8, v::head_contraction::None{}, v::tail_contraction::None{}, 4), &vc, "[2, 4] [4] /8"},
      // Column-major: the MAC-row axis becomes the tail; without MAC rows the tail empties.
      {engine(k2c4, kI8, HAdd{{0}}, v::tail_contraction::None{}, 4, v::AccMajorMode::ColMajor), &vc, "[4] [4] /8"},
      {engine(k2c4, kI8, v::head_contraction::None{}, v::tail_contraction::None{}, 1, v::AccMajorMode::ColMajor), &vc,
       "[2, 4] [] /8"},
      // DoubleInt4 keeps its two halves in a tail axis unless the tail is contracted.
      {engine(k2c4, nc::ElementType::new_double_int4(0, 1.0), v::head_contraction::None{}, v::tail_contraction::None{}, 0),
       &vc, "[2] [4, 2] /8"},
      {engine(k2c4, nc::ElementType::new_double_int4(0, 1.0), v::head_contraction::None{}, TAdd{1}, 0), &vc, "[2] [] /8"},
      // A tail Max over no axes is no contraction.
      {engine(k2c4, kI8, HMax{}, TMax{0}, 0), &vc, "[] [4] /8"},
      // First generation: mac_width 32 >> log2(4) = 8, rounded to gat_data_width 2.
      {engine(k2c4, kI8, v::head_contraction::None{}, TAdd{1}, 0), &oc, "[2] [] /8"},
  };
  for (const auto& c : cases) EXPECT_EQ(layout(c.e.output_shape(*c.cfg)), c.want) << npu_utils::debug_string(c.e);

  // The filter carries one row per MAC row.
  auto e = engine(k2c4, kI8, v::head_contraction::None{}, v::tail_contraction::None{}, 4);
  // The filter keeps the input's alignment of 4, while the output above is aligned to 8.
  EXPECT_EQ(layout(e.filter_shape()), "[2, 4] [4] /4");
  // The added axis sits innermost, behind the in-slice axes of the input, and is found by its tag.
  EXPECT_EQ(e.filter_shape().in_slice_shape.inner.back().tag, nc::AxisTag::from_label("mac_rows"));
  // A single MAC row needs no axis of its own, so the filter then has exactly the layout of the
  // input.
  e.mac_rows = 1;
  EXPECT_EQ(e.filter_shape(), e.input_shape);

  // Products and sums outgrow the operand type, so integer operands give Int32 and Bfloat16 gives
  // Float32.
  EXPECT_EQ(engine(k2c4, kI8, HAdd{{0}}, TAdd{1}, 0).output_element_type(), nc::ElementType::new_int32(1.0));
  EXPECT_EQ(engine(k2c4, nc::ElementType::bfloat16(), HAdd{{0}}, TAdd{1}, 0).output_element_type(),
            nc::ElementType::float32());
}

TEST(DotProductEngine, FirstGenerationLayouts) {
  o::DotProductEngine e;
  e.input_shape = shape({}, {4, 8}, {8}, 8);
  e.input_element_type = e.filter_element_type = kI8;
  auto cfg = ostrel1();
  // A width of 8 makes the rounding visible further down, where the shifted MAC width would be
  // just 4.
  cfg.gat_data_width = 8;
  // Without a tail contraction nothing is shifted off the MAC width, so the alignment stays at 32.
  EXPECT_EQ(layout(e.output_shape(cfg)), "[4, 8] [8] /32");
  e.tail_contraction_mode = o::tail_contraction::Add{1};
  EXPECT_EQ(layout(e.output_shape(cfg)), "[4, 8] [] /8");  // 32 >> 3 = 4, rounded up to 8
  // Maximum mode names no axes and removes the innermost in-slice axis, so the 8 goes and the 4
  // stays.
  e.head_contraction_mode = o::head_contraction::Max{};
  EXPECT_EQ(layout(e.output_shape(cfg)), "[4] [] /8");
  e.mac_rows = 2;
  // The filter layout follows the input and the MAC rows. The contraction modes set above do not
  // shrink it.
  EXPECT_EQ(layout(e.filter_shape()), "[4, 8, 2] [8] /8");
}

TEST(DotProductEngine, IntegerEvaluation) {
  const auto cfg = vantorin1();
  // x[k][c] over in-slice k:2 and tail c:4; w[k][r][c] for two MAC rows.
  const std::vector<std::int8_t> x = {1, -2, 3, 4, -5, 6, 7, -8};
  std::vector<std::int8_t> w(16);
  // The weights cycle through -1, 0, 1, 2, 3, so zeros land at offsets 1, 6 and 11. Those are (k,
  // r, c) = (0, 0, 1), (0, 1, 2) and (1, 0, 3), which gives the maximum cases something to mask in
  // both MAC rows.
  for (std::size_t i = 0; i < 16; ++i) w[i] = static_cast<std::int8_t>(static_cast<int>(i % 5) - 1);  // has zeros
  auto X = [&](int k, int c) { return x[k * 4 + c]; };
  auto W = [&](int k, int r, int c) { return w[(k * 2 + r) * 4 + c]; };
  // In maximum mode the weight is not multiplied in: a non-zero weight lets the input through and
  // a zero replaces it by the floor. An Int8 input is at least -128, so the floor of -256 cannot
  // beat a value that was let through.
  auto masked = [&](int k, int r, int c) { return W(k, r, c) != 0 ? X(k, c) : -256; };
  struct Case {
    const char* name;
    v::DotProductEngine e;
    std::vector<std::int32_t> want;
  };
  std::vector<Case> cases;
  {
    std::vector<std::int32_t> want;  // [k, r, c]
    for (int k = 0; k < 2; ++k)
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c) want.push_back(X(k, c) * W(k, r, c));
    cases.push_back({"products", engine(shape({}, {2}, {4}, 4), kI8, v::head_contraction::None{}, v::tail_contraction::None{}, 2), want});
  }
  {
    // For r = 0 the row k = 0 gives -1 + 0 + 3 + 8 = 10 and k = 1 gives -10 + 18 - 7 + 0 = 1, so
    // the first result is 11.
    std::vector<std::int32_t> want(2, 0);  // [r]
    for (int r = 0; r < 2; ++r)
      for (int k = 0; k < 2; ++k)
        for (int c = 0; c < 4; ++c) want[r] += X(k, c) * W(k, r, c);
    cases.push_back({"sums", engine(shape({}, {2}, {4}, 4), kI8, HAdd{{0}}, TAdd{1}, 2), want});
  }
  {
    // The first entry, for c = 0 and r = 0, is 1 x -1 + -5 x 2 = -11. The loop order matters as
    // much as the values, because it is the memory order being tested.
    std::vector<std::int32_t> want;  // [c, r]: column-major puts the MAC row innermost
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 2; ++r) want.push_back(X(0, c) * W(0, r, c) + X(1, c) * W(1, r, c));
    cases.push_back({"column-major", engine(shape({}, {2}, {4}, 4), kI8, HAdd{{0}}, v::tail_contraction::None{}, 2,
                                            v::AccMajorMode::ColMajor),
                     want});
  }
  {
    // For r = 0 and c = 1 the weight of k = 0 is zero and yields -256, while k = 1 lets 6 through,
    // so the maximum is 6.
    std::vector<std::int32_t> want;  // [r, c]: the filter masks, maxima replace sums
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 4; ++c) want.push_back(std::max(masked(0, r, c), masked(1, r, c)));
    cases.push_back({"head max", engine(shape({}, {2}, {4}, 4), kI8, HMax{}, v::tail_contraction::None{}, 2), want});
  }
  {
    // Although the head mode says add, the expected value for r = 0 is 7, the largest input let
    // through over both k. Adding the two row maxima would give 4 + 7 = 11.
    std::vector<std::int32_t> want;  // [r]: head sums follow max mode and take maxima too
    for (int r = 0; r < 2; ++r) {
      std::int32_t m = -256;
      for (int k = 0; k < 2; ++k)
        for (int c = 0; c < 4; ++c) m = std::max(m, masked(k, r, c));
      want.push_back(m);
    }
    cases.push_back({"tail max", engine(shape({}, {2}, {4}, 4), kI8, HAdd{{0}}, TMax{1}, 2), want});
  }
  // The operands go in as raw bytes, so negative values travel as two's complement, for example -2
  // as 0xFE.
  std::vector<std::uint8_t> xb(x.begin(), x.end()), wb(w.begin(), w.end());
  for (const auto& c : cases) {
    nc::Tensor t = c.e.calculate(bytes(xb), bytes(wb), cfg);
    // Ties the evaluation to the layout tests: the tensor returned must have exactly the shape
    // that output_shape predicts.
    EXPECT_EQ(t.shape().as_buffer_shape(), c.e.output_shape(cfg)) << c.name;
    EXPECT_EQ(values(t), c.want) << c.name;
  }

  // Partitions: each slice contracts its own operands.
  auto parted = engine(shape({2}, {1}, {4}, 4), kI8, v::head_contraction::None{}, TAdd{1}, 0);
  EXPECT_EQ(values(parted.calculate(bytes({1, 2, 3, 4, 5, 6, 7, 8}), bytes({1, 1, 1, 1, 2, 0, 0, 1}),
                                    with_slices(npu_config::vantorin(), 2))),
            (std::vector<std::int32_t>{10, 18}));

  // The zero point is subtracted from both operands; an all-zero filter row yields the floor.
  auto e = engine(shape({}, {1}, {4}, 4), nc::ElementType::new_int8(2, 1.0), v::head_contraction::None{}, TAdd{1}, 0);
  // With a zero point of 2 the inputs become 1 and the filter becomes 2, 0, 0, 0, so the sum is 2.
  // Leaving the stored values as they are would give 30.
  EXPECT_EQ(values(e.calculate(bytes({3, 3, 3, 3}), bytes({4, 2, 2, 2}), cfg)), (std::vector<std::int32_t>{2}));
  e = engine(shape({}, {1}, {4}, 4), nc::ElementType::new_int4(0, 1.0), v::head_contraction::None{}, TMax{1}, 0);
  // Two Int4 elements share a byte, so two bytes fill the tail of 4. Each weight is zero, and the
  // floor for Int4 operands is -16, not the -256 of Int8.
  EXPECT_EQ(values(e.calculate(bytes({0x21, 0x43}), bytes({0, 0}), cfg)), (std::vector<std::int32_t>{-16}));
}

TEST(DotProductEngine, DoubleInt4Halves) {
  const auto cfg = vantorin1();
  // One element per row: low nibbles (1, -1), high nibbles (2, 3).
  auto e = engine(shape({}, {1}, {2}, 2), nc::ElementType::new_double_int4(0, 1.0), v::head_contraction::None{},
                  v::tail_contraction::None{}, 0);
  const auto in = bytes({0x21, 0x3F}), filter = bytes({0x53, 0x22});
  // Products per element, low half before high half: (1*3, 2*5), (-1*2, 3*2).
  EXPECT_EQ(values(e.calculate(in, filter, cfg)), (std::vector<std::int32_t>{3, 10, -2, 6}));
  e.tail_contraction_mode = TAdd{1};
  // Contracting the one tail axis also folds the two halves of each element: 3 + 10 - 2 + 6 = 17.
  EXPECT_EQ(values(e.calculate(in, filter, cfg)), (std::vector<std::int32_t>{17}));
}

TEST(DotProductEngine, FirstGenerationEvaluation) {
  const auto cfg = ostrel1();
  o::DotProductEngine e;
  e.input_shape = shape({}, {3}, {2}, 2);
  e.input_element_type = nc::ElementType::new_int8(-128, 1.0);  // a stored 0x7F widens to 255
  e.filter_element_type = kI8;
  e.head_contraction_mode = o::head_contraction::Max{};
  // The products per k are (255, -128), (258, 127) and (-128, 0). This generation takes the head
  // maximum over these products, where the second generation uses the filter as a mask. A true
  // maximum in the tail would then give 258 and not 385.
  e.tail_contraction_mode = o::tail_contraction::Max{1};  // evaluated as a sum
  // x - zp: [[255, 128], [129, 127], [128, 128]]; w: [[1, -1], [2, 1], [-1, 0]].
  const auto in = bytes({0x7F, 0x00, 0x01, 0xFF, 0x00, 0x00}), filter = bytes({1, 0xFF, 2, 1, 0xFF, 0});
  // Maxima over k of the plain products, (258, 127), then their sum.
  EXPECT_EQ(values(e.calculate(in, filter, cfg)), (std::vector<std::int32_t>{385}));

  // The second generation's record on a first-generation configuration evaluates the same way and
  // ignores the accumulator order.
  auto ve = engine(e.input_shape, e.input_element_type, HMax{}, TMax{1}, 0, v::AccMajorMode::ColMajor);
  // The helper gives both operands the input type, whose zero point is -128. The filter has to go
  // back to a zero point of 0 to match the first record.
  ve.filter_element_type = kI8;
  EXPECT_EQ(values(ve.calculate(in, filter, cfg)), (std::vector<std::int32_t>{385}));
  // A floating-point input has a Float32 output, into which 32-bit integers are not written.
  ve.input_element_type = ve.filter_element_type = nc::ElementType::bfloat16();
  EXPECT_NE(error_of([&] { ve.calculate(in, filter, cfg); }).find("Invalid type reference of `i32`"),
            std::string::npos);
}

TEST(DotProductEngine, Refusals) {
  const auto cfg = vantorin1();
  const auto u8 = nc::ElementType::new_uint8(0, 1.0);
  auto base = engine(shape({}, {2}, {4}, 4), kI8, HAdd{{0}}, TAdd{1}, 0);
  // The type query refuses the input type by itself, without operands or a configuration.
  EXPECT_EQ(error_of([&] { engine(shape({}, {2}, {4}, 4), u8, HAdd{{0}}, TAdd{1}, 0).output_element_type(); }),
            "dot-product engine does not support input element type u8");
  // input_len is the number of input bytes, while the filter stays at 8. It follows the shape and
  // type of each case: 2 x 4 Int8 elements need 8, Bfloat16 needs 16, and 7 is one byte short.
  struct Case {
    std::function<void(v::DotProductEngine&)> change;
    std::size_t input_len;
    std::string error;
  } cases[] = {
      {[&](auto& e) { e.input_element_type = u8; }, 8, "dot-product engine does not support input element type u8"},
      {[](auto&) {}, 7, "shape range exceeds the buffer"},
      {[](auto& e) { e.head_contraction_mode = HAdd{{1}}; }, 8, "head contraction axis 1 is outside the 1 in-slice axes"},
      {[](auto& e) { e.tail_contraction_mode = TAdd{2}; }, 8, "tail contraction over 2 axes exceeds the 1 tail axes"},
      {[](auto& e) { e.head_contraction_mode = HAdd{{0, 0}}; }, 8, "head contraction axes should be strictly increasing"},
      {[](auto& e) { e.input_shape = shape({}, {}, {4}, 4), e.head_contraction_mode = HMax{}; }, 4,
       "head contraction by maximum needs an in-slice axis"},
      {[](auto& e) { e.input_shape = shape({}, {2}, {0}, 4); }, 8, "tail contraction over an empty group"},
      {[](auto& e) { e.filter_element_type = nc::ElementType::new_double_int4(0, 1.0); }, 8,
       "input and filter operands of the dot-product engine differ in shape"},
      {[](auto& e) { e.input_element_type = nc::ElementType::bfloat16(); }, 16, "a floating-point MAC lane needs 64 bytes"},
  };
  for (const auto& c : cases) {
    // Changes go to a copy, since base has to stay valid for the configuration check at the end.
    auto e = base;
    c.change(e);
    // The operands hold nothing but ones, because the expected errors come from shapes, types and
    // lengths and not from values.
    EXPECT_EQ(error_of([&] { e.calculate(bytes(std::vector<std::uint8_t>(c.input_len, 1)), bytes(std::vector<std::uint8_t>(8, 1)), cfg); }),
              c.error);
  }
  // Whole 64-byte lanes reach the floating-point unit model: zero lanes sum to +0.
  auto fp = engine(shape({}, {1}, {32}, 32), nc::ElementType::bfloat16(), HAdd{{0}}, TAdd{1}, 0);
  EXPECT_EQ(npu_utils::array_into_vec(
                fp.calculate(bytes(std::vector<std::uint8_t>(64)), bytes(std::vector<std::uint8_t>(64)), cfg)
                    .to_array<float>()),
            (std::vector<float>{0.0f}));
  auto gat0 = cfg;
  // The tail alignment is rounded up to a multiple of this width, which has no meaning for 0, so a
  // named error replaces the division.
  gat0.gat_data_width = 0;
  EXPECT_EQ(error_of([&] { base.output_shape(gat0); }), "gat_data_width should not be 0");
}

TEST(DotProductEngine, TextsAndStoredForms) {
  namespace compact = npu_utils::compact;
  using tu_test::cat;
  using tu_test::u32;
  using tu_test::u64;
  auto e = engine(shape({}, {2}, {4}, 4), kI8, HAdd{{0}}, TMax{1}, 4, v::AccMajorMode::ColMajor);
  const std::string text = npu_utils::debug_string(e);
  // output_shape and filter_shape are derived and appear in the text only. The stored form checked
  // below ends with acc_major_mode.
  EXPECT_NE(text.find(", head_contraction_mode: ContractionByAdd { axes: [0] }, tail_contraction_mode: "
                      "ContractionByMax { num_axes: 1 }, mac_rows: 4, acc_major_mode: ColMajor, output_shape: "),
            std::string::npos);
  EXPECT_NE(text.find("filter_shape: "), std::string::npos);
  const auto head = cat({compact::to_bytes(e.input_shape), compact::to_bytes(e.input_element_type),
                         compact::to_bytes(e.filter_element_type)});
  // After the shapes and types come head variant 1 with a count of 1 and axis 0, tail variant 2
  // over 1 axis, 4 MAC rows, and order 1 for ColMajor.
  const auto want = cat({head, u32(1), u64(1), u64(0), u32(2), u64(1), u64(4), u32(1)});
  EXPECT_EQ(compact::to_bytes(e), want);
  EXPECT_EQ(compact::from_bytes<v::DotProductEngine>(want), e);

  o::DotProductEngine oe;
  oe.head_contraction_mode = o::head_contraction::Add{{1, 2}};
  oe.tail_contraction_mode = o::tail_contraction::Max{3};
  const std::string otext = npu_utils::debug_string(oe);
  // This engine has a default input shape, so its output shape cannot be computed. The debug text
  // must then show Err instead of throwing, so that even a broken record can be printed.
  EXPECT_NE(otext.find("head_contraction_mode: Add { axes: [1, 2] }, tail_contraction_mode: Max { num_axes: 3 }, "
                       "mac_rows: 0, output_shape: Err("),
            std::string::npos);
  // Storing does not depend on validity: the same engine survives the round trip although its
  // output shape is an error.
  EXPECT_EQ(compact::from_bytes<o::DotProductEngine>(compact::to_bytes(oe)), oe);
}

TEST(OperationUnit, HoldsTheThreeStagesInOrder) {
  namespace compact = npu_utils::compact;
  v::OperationUnit vu;
  // The first and last stage get values other than the defaults, so a mix-up of the stages shows
  // in the bytes and in the comparison after reading back.
  vu.feed_buffer.num_channels = 2;
  vu.dot_product_engine.mac_rows = 3;
  const auto vb = compact::to_bytes(vu);
  // The stages are stored back to back with nothing between them, so the unit adds no bytes of its
  // own.
  EXPECT_EQ(vb, tu_test::cat({compact::to_bytes(vu.feed_buffer), compact::to_bytes(vu.tensor_register_file_sequencer),
                              compact::to_bytes(vu.dot_product_engine)}));
  EXPECT_EQ(compact::from_bytes<v::OperationUnit>(vb), vu);
  // Searching backwards from position 0 can only match at the very start, so this tests the prefix
  // and shows that the feed buffer is printed first.
  EXPECT_EQ(npu_utils::debug_string(vu).rfind("OperationUnit { feed_buffer: FeedBuffer {", 0), 0u);

  o::OperationUnit ou;
  ou.tensor_register_file_sequencer.mac_rows = 2;
  EXPECT_EQ(compact::from_bytes<o::OperationUnit>(compact::to_bytes(ou)), ou);
  EXPECT_NE(npu_utils::debug_string(ou).find("tensor_register_file_sequencer: TensorRegisterFileSequencer {"),
            std::string::npos);
}
