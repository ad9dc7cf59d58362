// Field lists: equality, choice names and enum names derived from the one declaration.
#include "npu_utils/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rec_test {

enum class Mode : std::uint8_t { Fast, Slow };
// Names are matched by position: Slow has the value 1 and takes the second string, so the strings
// must follow the enumerators' order.
NPU_ENUM_NAMES(Mode, "Fast", "Slow")

struct Auto {
  // An empty field list is still needed: it gives the type its name, and the debug form is then
  // just "Auto" without braces.
  NPU_FIELDS(Auto)
};
struct Custom {
  std::uint64_t base = 0;
  NPU_FIELDS(Custom, NPU_FIELD(base, 1))
};
using RhsAllocType = std::variant<Auto, Custom>;

struct Pair {
  std::uint32_t a = 0;
  std::string b;
  std::vector<double> c;
  NPU_FIELDS(Pair, NPU_FIELD(a, 1), NPU_FIELD(b, 2), NPU_FIELD(c, 3))
};

struct WithMode {
  Mode mode = Mode::Fast;
  // The box provides the indirection that lets a record hold its own type; an empty one prints as
  // null.
  npu_utils::Box<WithMode> next;
  NPU_FIELDS(WithMode, NPU_FIELD(mode), NPU_FIELD(next))
};

}  // namespace rec_test

namespace {
using namespace rec_test;

TEST(Record, EqualityWalksEveryDeclaredField) {
  Pair x{1, "b", {1.0}};
  Pair y = x;
  EXPECT_EQ(x, y);
  // The change is made in the last field, then in the middle one after a reset, so a comparison
  // that stopped early would miss it.
  y.c.push_back(2.0);
  EXPECT_NE(x, y);
  y = x;
  y.b += "c";
  EXPECT_NE(x, y);
}

TEST(Record, ForEachFieldGivesNamesInDeclarationOrder) {
  Pair p{7, "x", {}};
  std::vector<std::string> names;
  npu_utils::for_each_field(p, [&](const auto& f, const auto&) { names.emplace_back(f.name); });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Record, ChoiceAndEnumNames) {
  // The index is the position of the alternative in the variant, so reordering RhsAllocType
  // changes these names.
  EXPECT_EQ(npu_utils::choice_name<RhsAllocType>(0), "Auto");
  EXPECT_EQ(npu_utils::choice_name<RhsAllocType>(1), "Custom");
  EXPECT_EQ(npu_utils::enum_name(Mode::Slow), "Slow");
  EXPECT_EQ(npu_utils::enum_count<Mode>(), 2u);
}

TEST(Record, BoxCopiesDeeply) {
  npu_utils::Box<Pair> a(Pair{1, "x", {}});
  npu_utils::Box<Pair> b = a;
  // Writing through the copy must leave the source at 1, which fails if both boxes share one Pair.
  b->a = 2;
  EXPECT_EQ(a->a, 1u);
  EXPECT_NE(a, b);
  // Two empty boxes compare equal.
  EXPECT_EQ(npu_utils::Box<Pair>(), npu_utils::Box<Pair>());
}

TEST(Record, DebugFormFollowsTheFieldList) {
  EXPECT_EQ(npu_utils::debug_string(Pair{1, "x", {1.0, 0.5}}), "Pair { a: 1, b: \"x\", c: [1.0, 0.5] }");
  EXPECT_EQ(npu_utils::debug_string(RhsAllocType{Auto{}}), "Auto");
  EXPECT_EQ(npu_utils::debug_string(RhsAllocType{Custom{4}}), "Custom { base: 4 }");
  EXPECT_EQ(npu_utils::debug_string(WithMode{Mode::Slow, {}}), "WithMode { mode: Slow, next: null }");
  EXPECT_EQ(npu_utils::pretty_string(Custom{4}), "Custom {\n    base: 4,\n}");
  // 7 has no name in the list, so the underlying number is printed instead.
  EXPECT_EQ(npu_utils::debug_string(std::vector<Mode>{Mode::Fast, static_cast<Mode>(7)}), "[Fast, 7]");
}

}  // namespace
