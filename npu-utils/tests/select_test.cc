// List selections by name and by type.
#include "npu_utils/select.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "npu_utils/testing.h"

namespace npu_utils {
namespace {

struct Named {
  std::string name;
  int value = 0;
};

struct Typed {
  int type = 0;
  char tag = ' ';
};

TEST(SelectNamed, KeepsTheFirstListThenTheSecondInOrder) {
  const std::vector<Named> first = {{"a", 1}, {"b", 2}, {"c", 3}};
  const std::vector<Named> second = {{"c", 4}, {"A", 5}, {"a", 6}};
  // The names are given as c, a, yet the result follows the lists: 1 and 3 from the first, then 4
  // and 6 from the second. An item present in both lists is kept twice.
  const std::vector<std::string> names = {"c", "a"};
  const auto kept = select_named<Named>(first, second, names);
  std::vector<int> values;
  for (const Named& n : kept) values.push_back(n.value);
  EXPECT_EQ(values, (std::vector<int>{1, 3, 4, 6}));  // byte-wise: "A" is not "a"
  // No names means nothing is selected, not everything.
  EXPECT_TRUE(select_named<Named>(first, second, std::vector<std::string>{}).empty());
}

TEST(SelectTyped, OneTypeSeveralOrNoneEachPairedInStep) {
  const std::vector<Typed> records = {{1, 'p'}, {2, 'q'}, {1, 'r'}, {3, 's'}};
  const std::vector<int> a = {10, 20, 30};
  const std::vector<std::string> b = {"x", "y", "z"};
  struct Case {
    TypeFilter<int> filter;
    std::string tags;
  };
  // The filter may hold one type, several types or none. {3, 2} still gives "qs", since records
  // keep their own order, and 7 matches no record.
  const std::vector<Case> cases = {{1, "pr"}, {std::vector<int>{3, 2}, "qs"}, {std::monostate{}, ""}, {7, ""}};
  for (const Case& c : cases) {
    const auto kept = select_typed<Typed, int, int, std::string>(records, c.filter, a, b);
    std::string tags;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      tags += std::get<0>(kept[i]).tag;
      // Pairing goes by position among the kept records, not in the full list: with filter 1, 'r'
      // is record 2 but gets a[1] = 20. Leftover items are ignored.
      EXPECT_EQ(std::get<1>(kept[i]), a[i]);
      EXPECT_EQ(std::get<2>(kept[i]), b[i]);
    }
    EXPECT_EQ(tags, c.tags);
  }
  // Type 1 keeps two records but one item is on hand, so the call must fail instead of reading
  // past the end.
  const std::vector<int> short_a = {10};
  EXPECT_EQ(testing::error_of([&] { select_typed<Typed, int, int, std::string>(records, TypeFilter<int>{1}, short_a, b); }),
            "the paired sequences hold fewer items than the selected records");
}

}  // namespace
}  // namespace npu_utils
