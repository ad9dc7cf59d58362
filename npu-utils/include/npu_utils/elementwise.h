// Element-wise list steps shared by the graph passes: each builds a new list in one pass over
// its input, in input order, and changes nothing else.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu_utils/checked.h"
#include "npu_utils/error.h"

namespace npu_utils {

// Sizes of `shape` at the given axis positions (each converted by AxisIndexT::from_index, which
// keeps the low byte); the shape's own error for a position outside it.
template <class AxisIndexT, class Shape>
std::vector<uint64_t> sizes_at(const Shape& shape, std::span<const uint64_t> positions) {
  std::vector<uint64_t> out;
  out.reserve(positions.size());
  for (uint64_t p : positions) out.push_back(shape.index(AxisIndexT::from_index(p)));
  return out;
}

// The candidates whose operator (graph.get_operator) passes `test`, in candidate order.
template <class Graph, class Range, class Test>
auto select_operators(const Graph& graph, const Range& candidates, Test&& test) {
  std::vector<std::decay_t<decltype(*std::begin(candidates))>> out;
  for (const auto& i : candidates) {
    if (test(graph.get_operator(i))) out.push_back(i);
  }
  return out;
}

// The first index of every match; an empty match is a broken invariant (npu::Panic).
template <class I>
std::vector<I> first_operators(const std::vector<std::vector<I>>& matches) {
  std::vector<I> out;
  out.reserve(matches.size());
  for (const auto& m : matches) {
    if (m.empty()) throw npu::Panic("pattern match without operators");
    out.push_back(m.front());
  }
  return out;
}

// Up to n operators upstream of `start` along first inputs (start excluded); the chain ends at a
// failed lookup, an operator without inputs, or a tensor without producer.
template <class Graph, class I>
std::vector<I> producer_chain(const Graph& graph, I start, uint64_t n) {
  std::vector<I> out;
  I current = start;
  while (out.size() < n) {
    const auto* op = [&]() -> decltype(&graph.get_operator(current)) {
      try {
        return &graph.get_operator(current);
      } catch (const npu::Error&) {
        return nullptr;
      }
    }();
    if (!op) break;
    auto inputs = op->option.inputs();
    if (inputs.empty()) break;
    auto producer = graph.producer_of(inputs.front());
    if (!producer) break;
    out.push_back(*producer);
    current = *producer;
  }
  return out;
}

// Positions (over the shorter list) where the two size lists differ.
std::vector<uint64_t> differing_positions(std::span<const uint64_t> a, std::span<const uint64_t> b);

// One per-axis slice of the tensor slice routine.
struct SliceEntry {
  uint8_t axis = 0;
  int64_t start = 0;
  int64_t stop = 0;
  int64_t step = 1;
  friend bool operator==(const SliceEntry&, const SliceEntry&) = default;
};

// (i, 0, target, 1) for every axis whose current size exceeds its target; lists of different
// lengths are a broken invariant (npu::Panic).
std::vector<SliceEntry> crop_entries(std::span<const uint64_t> current, std::span<const uint64_t> target);

// The product of each group's sizes (1 for an empty group); overflow is a Panic.
template <class Label>
std::vector<uint64_t> group_volumes(const std::vector<std::vector<std::pair<Label, uint64_t>>>& groups) {
  std::vector<uint64_t> out;
  for (const auto& g : groups) {
    uint64_t v = 1;
    for (const auto& [label, size] : g) {
      v = npu_utils::panic_checked::mul<uint64_t>(v, size);
    }
    out.push_back(v);
  }
  return out;
}

// Over the shorter list: the scale as an unsigned integer (fraction dropped, negative or NaN 0,
// beyond range the largest value) times the size; overflow is a Panic.
std::vector<uint64_t> scaled_sizes(std::span<const uint64_t> sizes, std::span<const float> scales);

// Copies of the shapes of the tensors, looked up with map.try_get; the first failed lookup's
// error is thrown and no partial list is returned.
template <class Map, class Index>
auto shapes_of(const Map& map, const std::vector<Index>& indices) {
  std::vector<std::decay_t<decltype(map.try_get(indices.front()).shape())>> out;
  for (const auto& i : indices) out.push_back(map.try_get(i).shape());
  return out;
}

}  // namespace npu_utils
