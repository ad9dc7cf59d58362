// Stage boundaries: byte-size compatibility, the failure text and the pairwise walk.
#include "npu_ir/tu_units/stage_check.h"

#include <gtest/gtest.h>

#include "tu_units_test_util.h"

using namespace npu_ir::tu_ops;
using namespace tu_units_test;

TEST(StageCheck, CompatibleByByteSizeOnly) {
  struct Case {
    const char* what;
    nc::BufferShape a_shape;
    nc::ElementType a_type;
    nc::BufferShape b_shape;
    nc::ElementType b_type;
    bool ok;
  };
  // Sizes behind the rows: 4 x 8 f32 elements are 128 bytes, as are 4 x 32 i8 elements. Sixteen i4
  // elements fill 8 bytes. A tail of 6 aligned to 8 counts as 8 elements, so 32 bytes. Two
  // partitions double 128 to 256, which no longer matches.
  const Case cases[] = {
      {"same shape and type", shape({4}, {8}), f32(), shape({4}, {8}), f32(), true},
      {"other axes, same bytes", shape({4}, {8}), f32(), shape({2, 2}, {2, 4}), f32(), true},
      {"wider type, fewer elements", shape({4}, {8}), f32(), shape({4}, {32}), i8(), true},
      {"int4 packs two per byte", shape({1}, {8}), i8(), shape({1}, {16}), i4(), true},
      {"tail padding counts", shape({1}, {6}, 8), f32(), shape({1}, {8}), f32(), true},
      {"same elements, other width", shape({4}, {8}), f32(), shape({4}, {8}), i8(), false},
      {"partitions count", shape({4}, {8}, 1, 2), f32(), shape({4}, {8}), f32(), false},
  };
  for (const auto& c : cases) {
    const std::string text = error_of([&] {
      check_compatible_shape({"a", c.a_shape, c.a_type}, {"b", c.b_shape, c.b_type});
    });
    // Compares the outcome with the expected flag, and prints the failure text when the two
    // disagree.
    EXPECT_EQ(text == kNoError, c.ok) << c.what << ": " << text;
  }
}

TEST(StageCheck, FailureText) {
  // Both entries hold 32 elements, so the type alone makes the difference: 32 x 4 = 128 bytes
  // against 32.
  const StageCheckEntry a{"feed_buffer.output_shape()", shape({4}, {8}), f32()};
  const StageCheckEntry b{"dot_product_engine.input_shape()", shape({4}, {8}), i8()};
  EXPECT_EQ(error_of([&] { check_compatible_shape(a, b); }),
            "incompatible shape\n"
            "feed_buffer.output_shape(): " + a.shape.to_string() + ", type f32\n"
            "dot_product_engine.input_shape(): " + b.shape.to_string() + ", type i8\n"
            " 128 vs. 32");
}

TEST(StageCheck, WalkComparesDisjointPairsAndDropsAnOddLastEntry) {
  // An entry of n f32 elements is 4n bytes, so different n means a failing pair.
  auto e = [](const char* label, uint64_t n) { return StageCheckEntry{label, shape({1}, {n}), f32()}; };
  // b and c differ, but they sit in different pairs; the odd last entry is never compared.
  EXPECT_EQ(error_of([&] { check_chain({e("a", 2), e("b", 2), e("c", 5), e("d", 5), e("e", 9)}); }), kNoError);
  // An empty chain has no pair to compare and must pass.
  EXPECT_EQ(error_of([&] { check_chain({}); }), kNoError);
  // The first failing pair is reported, the earlier entry first.
  const std::string text =
      error_of([&] { check_chain({e("a", 2), e("b", 2), e("c", 5), e("d", 6), e("x", 1), e("y", 2)}); });
  // The heading with its line break is 19 characters and "c: " adds 3, so these 22 show which
  // entry is named first.
  EXPECT_EQ(text.substr(0, 22), "incompatible shape\nc: ");
  // 5 and 6 elements give 20 and 24 bytes. The x/y pair differs too, as 4 against 8, so these
  // numbers also show that the walk stops at the first failure.
  EXPECT_NE(text.find("\n 20 vs. 24"), std::string::npos) << text;
}
