// Kahn's walk under each choice of the next ready node: the orders its callers rely on.
#include "npu_utils/topological_order.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using Edges = std::vector<std::pair<std::size_t, std::size_t>>;

template <class Ready>
std::vector<std::size_t> order_of(std::size_t nodes, const Edges& edges, Ready ready) {
  std::vector<std::size_t> pending(nodes, 0);
  std::vector<std::vector<std::size_t>> successors(nodes);
  for (const auto& [from, to] : edges) {
    successors[from].push_back(to);
    ++pending[to];
  }
  return npu_utils::kahn_order(
      std::move(pending), [&](std::size_t n, const auto& to) {
        for (std::size_t m : successors[n]) to(m);
      },
      std::move(ready));
}

// 0 and 1 start ready; 2 reads both, 3 reads 0, 4 reads 2 and 3.
const Edges kDiamond = {{0, 2}, {1, 2}, {0, 3}, {2, 4}, {3, 4}};

TEST(KahnOrder, EachChoiceOfTheNextReadyNodeGivesItsOrder) {
  EXPECT_EQ(order_of(5, kDiamond, npu_utils::LastReadyFirst{}), (std::vector<std::size_t>{0, 3, 1, 2, 4}));
  EXPECT_EQ(order_of(5, kDiamond, npu_utils::FirstReadyFirst{}), (std::vector<std::size_t>{0, 1, 3, 2, 4}));
  EXPECT_EQ(order_of(5, kDiamond, npu_utils::LeastIndexFirst{}), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  // Node 1 keyed first; of equal keys, the lower index (2 before 3).
  EXPECT_EQ(order_of(5, kDiamond, npu_utils::LeastKeyFirst([](std::size_t n) { return n != 1; })),
            (std::vector<std::size_t>{1, 0, 2, 3, 4}));
}

TEST(KahnOrder, LeavesOutACycleAndWhatFollowsItAndCountsEachRepeatedEdge) {
  // 1 and 2 read each other, 4 reads 2; 3 stands alone.
  const Edges cycle = {{0, 1}, {1, 2}, {2, 1}, {2, 4}};
  EXPECT_EQ(order_of(5, cycle, npu_utils::LastReadyFirst{}), (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(order_of(5, cycle, npu_utils::FirstReadyFirst{}), (std::vector<std::size_t>{0, 3}));
  // 1 reads 0 twice: ready once both edges are walked, placed once.
  EXPECT_EQ(order_of(2, {{0, 1}, {0, 1}}, npu_utils::FirstReadyFirst{}), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(order_of(0, {}, npu_utils::LastReadyFirst{}), std::vector<std::size_t>{});
}

}  // namespace
