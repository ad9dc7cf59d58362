// Keyed access: list and hash-map lookups and their fixed error texts.
#include "npu_utils/try_get.h"

#include <gtest/gtest.h>

#include "npu_utils/testing.h"

namespace {

// Checks try_get and try_get_mut on a vector and on an unordered_map with small index and key
// types. A hit must give a reference to the stored element, and a miss must throw a TryGetError
// whose text names the index or key through the debug_string overloads defined here.
struct Idx {
  uint64_t value;
  std::size_t index() const { return value; }
  bool operator==(const Idx&) const = default;
};
std::string debug_string(Idx i) { return "OperatorIndex(" + std::to_string(i.value) + ")"; }
struct Key {
  uint64_t value;
  bool operator==(const Key&) const = default;
};
std::string debug_string(Key k) { return "TensorIndex(" + std::to_string(k.value) + ")"; }
struct KeyHash {
  std::size_t operator()(Key k) const { return k.value; }
};

std::string miss_text(auto&& f) { return npu_utils::testing::error_of<npu_utils::TryGetError>(f); }

TEST(TryGet, ListBounds) {
  std::vector<int> five{10, 11, 12, 13, 14};
  std::vector<int> empty;
  EXPECT_EQ(npu_utils::try_get(five, Idx{4}), 14);
  EXPECT_EQ(miss_text([&] { npu_utils::try_get(five, Idx{7}); }),
            "index out of bounds: the len is 5 but the index is OperatorIndex(7)");
  // An index equal to the length is the first one out of bounds: with 5 elements, 4 is the last
  // that works.
  EXPECT_EQ(miss_text([&] { npu_utils::try_get(five, Idx{5}); }),
            "index out of bounds: the len is 5 but the index is OperatorIndex(5)");
  EXPECT_EQ(miss_text([&] { npu_utils::try_get(empty, Idx{0}); }),
            "index out of bounds: the len is 0 but the index is OperatorIndex(0)");
  npu_utils::try_get_mut(five, Idx{2}) = 99;
  // Comparing addresses shows that the element itself is returned, not a copy.
  EXPECT_EQ(&npu_utils::try_get(five, Idx{2}), &five[2]);
  EXPECT_EQ(five[2], 99);
}

TEST(TryGet, MapMissNamesKeyInDebugForm) {
  std::unordered_map<Key, std::string, KeyHash> map{{Key{1}, "one"}};
  EXPECT_EQ(npu_utils::try_get(map, Key{1}), "one");
  npu_utils::try_get_mut(map, Key{1}) = "uno";
  EXPECT_EQ(map.at(Key{1}), "uno");
  EXPECT_EQ(miss_text([&] { npu_utils::try_get(map, Key{3}); }), "no element exists for TensorIndex(3)");
  // The failed lookup must not insert the key, as operator[] would.
  EXPECT_EQ(map.size(), 1u);
}

}  // namespace
