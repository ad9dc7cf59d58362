// The importer's name index: lookups, overwrites and growth past many rehashes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "npu_ir/onnx_context.h"

namespace npu_ir {
namespace {

// Fills one index with 5000 distinct names and looks every one up again, so an entry lost or
// misplaced while the table grows shows up by name. The same index then goes through absent keys
// and overwrites, where each size check counts on the inserts before it. A second index holds
// vectors, to show that repeated use of a key reaches the same stored list.
TEST(NameIndex, FindsEveryKeyAcrossGrowth) {
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("tensor_" + std::to_string(i) + (i % 3 ? "/output_0" : ""));
  NameIndex<std::size_t> index;
  EXPECT_FALSE(index.contains("tensor_0"));
  EXPECT_EQ(index.find("x"), index.end());
  for (std::size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
  EXPECT_EQ(index.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = index.find(names[i]);
    ASSERT_NE(it, index.end()) << names[i];
    EXPECT_EQ(it->second, i);
  }
  EXPECT_FALSE(index.contains("tensor_5000"));
  EXPECT_FALSE(index.contains(""));
  // emplace keeps a present value, insert_or_assign replaces it, [] makes a default one.
  index.emplace(names[7], 99);
  EXPECT_EQ(index.find(names[7])->second, 7u);
  index.insert_or_assign(names[7], 99);
  EXPECT_EQ(index.find(names[7])->second, 99u);
  // This access inserts the key, which accounts for the extra entry in the size below, so the
  // absence check for it has to come earlier.
  EXPECT_EQ(index[""], 0u);
  EXPECT_EQ(index.size(), names.size() + 1);

  NameIndex<std::vector<std::size_t>> lists;
  lists.reserve(3);
  lists["a"].push_back(1);
  lists["a"].push_back(2);
  lists["b"].push_back(3);
  EXPECT_EQ(lists.find("a")->second, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(lists.size(), 2u);
}

}  // namespace
}  // namespace npu_ir
