// Element-wise list steps: selections, producer chains and size-list rules.
#include "npu_utils/elementwise.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace {

using namespace npu_utils;
using V = std::vector<uint64_t>;

// A chain graph: operator i reads tensor i and writes tensor i + 1; tensor 0 is a graph input.
struct Option {
  std::vector<uint64_t> ins;
  bool div = false;
  std::vector<uint64_t> inputs() const { return ins; }
};
struct Op {
  Option option;
};
struct ChainGraph {
  std::vector<Op> ops;
  // Throws instead of reading past the end, so a chain walk that followed a wrong index would fail
  // the test loudly.
  const Op& get_operator(uint64_t i) const {
    if (i >= ops.size()) throw npu::Error("index out of bounds");
    return ops[i];
  }
  // Inverse of the layout above: six operators write tensors 1 to 6, so tensor 0 and anything
  // above 6 have no producer.
  std::optional<uint64_t> producer_of(uint64_t t) const {
    if (t == 0 || t > ops.size()) return std::nullopt;
    return t - 1;
  }
};

TEST(Elementwise, SelectAndChains) {
  ChainGraph g;
  for (uint64_t i = 0; i < 6; ++i) g.ops.push_back(Op{Option{{i}, i == 2 || i == 5}});
  V all{0, 1, 2, 3, 4, 5};
  EXPECT_EQ(select_operators(g, all, [](const Op& op) { return op.option.div; }), (V{2, 5}));
  EXPECT_EQ(select_operators(g, all, [](const Op&) { return false; }), V{});
  // Tensor 2 comes from operator 1, which reads tensor 1 from operator 0, which reads the graph
  // input. The walk ends there, nearest operator first, before the limit of 5.
  EXPECT_EQ(producer_chain(g, uint64_t{2}, 5), (V{1, 0}));
  EXPECT_EQ(producer_chain(g, uint64_t{0}, 5), V{});
  EXPECT_EQ(producer_chain(g, uint64_t{4}, 0), V{});
  EXPECT_EQ(producer_chain(g, uint64_t{40}, 3), V{});
  EXPECT_EQ(first_operators<uint64_t>({{3, 2}, {5}}), (V{3, 5}));
  EXPECT_THROW(first_operators<uint64_t>({{}}), npu::Panic);
}

TEST(Elementwise, SizeLists) {
  V a{1, 3, 224, 224}, b{1, 3, 1, 224};
  EXPECT_EQ(differing_positions(a, b), V{2});
  V c{2, 3}, d{2, 3, 4};
  // Lists of different lengths give no positions, whereas crop_entries panics on them.
  EXPECT_EQ(differing_positions(c, d), V{});
  V cur{4, 10, 7}, tgt{4, 8, 8};
  // Only axis 1 shrinks, from 10 to 8. Axis 0 is equal and axis 2 would grow, so neither gets an
  // entry.
  EXPECT_EQ(crop_entries(cur, tgt), (std::vector<SliceEntry>{{1, 0, 8, 1}}));
  EXPECT_THROW(crop_entries(cur, c), npu::Panic);
  std::vector<std::vector<std::pair<char, uint64_t>>> groups{{{'W', 4}, {'w', 3}}, {{'C', 16}}, {}};
  // The volume is the product of a group's sizes, 4 * 3 = 12, and an empty group counts as 1.
  EXPECT_EQ(group_volumes(groups), (V{12, 16, 1}));
  V sizes{1, 3, 10, 20};
  std::vector<float> scales{1.0f, 1.0f, 2.0f, 3.0f};
  EXPECT_EQ(scaled_sizes(sizes, scales), (V{1, 3, 20, 60}));
  EXPECT_EQ(scaled_sizes(sizes, std::span<const float>(scales).first(3)), (V{1, 3, 20}));
  std::vector<float> odd{-2.0f, NAN, 2.7f};
  // The scale is cut to a whole number before multiplying: 2.7 becomes 2 and gives 10, not 13.
  // Negative and NaN scales become 0.
  EXPECT_EQ(scaled_sizes(V{5, 5, 5}, odd), (V{0, 0, 10}));
  EXPECT_THROW(scaled_sizes(V{2}, std::vector<float>{1e30f}), npu::Panic);
}

struct Shaped {
  int s;
  int shape() const { return s; }
};
struct ShapeMap {
  std::map<int, Shaped> m;
  const Shaped& try_get(int i) const {
    auto it = m.find(i);
    if (it == m.end()) throw npu::Error("no tensor exists for " + std::to_string(i));
    return it->second;
  }
};

TEST(Elementwise, ShapesOfStopsAtFirstMiss) {
  ShapeMap map{{{1, {10}}, {3, {30}}}};
  EXPECT_EQ(shapes_of(map, std::vector<int>{3, 1}), (std::vector<int>{30, 10}));
  try {
    // Both 2 and 4 are missing, so the message naming 2 shows that the walk goes in order and
    // stops there.
    shapes_of(map, std::vector<int>{1, 2, 4});
    FAIL();
  } catch (const npu::Error& e) {
    EXPECT_STREQ(e.what(), "no tensor exists for 2");
  }
}

}  // namespace
