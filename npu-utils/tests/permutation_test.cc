// Permutations: the check, find_permutation's results and error texts, and applying them.
#include "npu_utils/permutation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "npu_utils/testing.h"

namespace {

using npu_utils::find_permutation;
using npu_utils::is_permutation;
using Perm = std::vector<std::size_t>;

// A stand-in for axis tags: label with an optional stride; equality by variant, label and stride.
struct Tag {
  std::string label;
  std::optional<uint64_t> stride;
  bool operator==(const Tag&) const = default;
};
Tag L(const char* s) { return Tag{s, std::nullopt}; }

std::string find_error(const std::vector<Tag>& from, const std::vector<Tag>& to) {
  return npu_utils::testing::error_of([&] { find_permutation(from, to); });
}

// The entries must be exactly 0 to n-1, each once. {0, 0} repeats an entry and {1, 2} goes past
// the end of a two-entry list, while the empty list passes.
TEST(Permutation, IsPermutation) {
  EXPECT_TRUE(is_permutation({1, 0, 2}));
  EXPECT_TRUE(is_permutation({}));
  EXPECT_FALSE(is_permutation({0, 0}));
  EXPECT_FALSE(is_permutation({1, 2}));
}

TEST(Permutation, FindAndApply) {
  std::vector<Tag> abcd{L("A"), L("B"), L("C"), L("D")};
  std::vector<Tag> acdb{L("A"), L("C"), L("D"), L("B")};
  Perm p = find_permutation(abcd, acdb);
  // Entry i is the position in `from` of the element that `to` has at i: C sits at 2 in abcd, so
  // p[1] is 2. Applying p to abcd therefore rebuilds acdb.
  EXPECT_EQ(p, (Perm{0, 2, 3, 1}));
  EXPECT_EQ(npu_utils::apply_permutation(abcd, p), acdb);
  EXPECT_EQ(find_permutation(abcd, abcd), (Perm{0, 1, 2, 3}));
  EXPECT_EQ(find_permutation(std::vector<Tag>{}, std::vector<Tag>{}), Perm{});
}

TEST(Permutation, FindErrors) {
  std::vector<Tag> abc{L("A"), L("B"), L("C")};
  // The cases pin the order of the checks. X is reported as not found although the lengths differ
  // too. {C, A} maps to {2, 0}, refused as no permutation of two entries before its length is
  // compared. {B, A} maps to the valid {1, 0}, so only then does 3 against 2 matter.
  EXPECT_EQ(find_error(abc, {L("A"), L("X")}), "incompatible sequences");
  EXPECT_EQ(find_error(abc, {L("B"), L("A")}),
            "different length of sequences: from.into_iter().count() (3) != permutation.len() (2)");
  EXPECT_EQ(find_error(abc, {L("C"), L("A")}), "invalid permutation");
  EXPECT_EQ(find_error(abc, {L("A"), L("A"), L("B")}), "invalid permutation");
  // Same label, different stride or variant: different elements.
  std::vector<Tag> strided{Tag{"A", 1}};
  EXPECT_EQ(find_error(strided, {Tag{"A", 2}}), "incompatible sequences");
  EXPECT_EQ(find_error(strided, {L("A")}), "incompatible sequences");
}

TEST(Permutation, ApplyRefusesRepeatedEntries) {
  std::vector<int> s{1, 2, 3};
  EXPECT_THROW(npu_utils::apply_permutation(s, {0, 0, 1}), npu::Error);
  // Here 3 is out of range for three elements; the next list is a valid permutation but too short
  // for s.
  EXPECT_THROW(npu_utils::apply_permutation(s, {0, 1, 3}), npu::Error);
  EXPECT_THROW(npu_utils::apply_permutation(s, {0, 1}), npu::Error);
}

}  // namespace
