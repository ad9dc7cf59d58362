// Insertion-ordered map from axis labels to sizes: the heart of every labeled shape kind.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu_ir_common/axis.h"
#include "npu_ir_common/axis_tag.h"

namespace npu_ir_common {

namespace proxy {
struct AxisSizeMap;
}  // namespace proxy

// Each axis at most once; inserting a present axis replaces its size and keeps its position.
class AxisSizeMap {
 public:
  using Entry = std::pair<Axis, uint64_t>;

  AxisSizeMap() { pos_.fill(kAbsent); }
  AxisSizeMap(std::initializer_list<Entry> entries);
  explicit AxisSizeMap(std::span<const Entry> entries);
  // Pairs order[i] with sizes[i]; Panic when the lengths differ.
  static AxisSizeMap from_axes_sizes(const AxisSet& order, std::span<const uint64_t> sizes);

  size_t len() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(Axis a) const { return pos_[a.number()] != kAbsent; }
  void insert(Axis a, uint64_t size);
  // Removes `a` if present; the other entries keep their order. True when removed.
  bool remove(Axis a);

  AxisSet axes() const;
  std::vector<uint64_t> sizes() const;
  // Product of the sizes (1 when empty); Panic on overflow.
  uint64_t volume() const;

  // Size of `a`, or ShapeError "axis {} does not exist." (short name).
  uint64_t get(Axis a) const;
  // Writable size, or ShapeError "{} does not exist in {}." (long name, map display).
  uint64_t& get_mut(Axis a);
  // Position of `a`, or ShapeError "{} does not exist in {}.".
  AxisIndex position(Axis a) const;
  // Position of `a`; Panic when absent.
  size_t index_of(Axis a) const;
  // Size of `a`, read/write; Panic when absent.
  const uint64_t& size_of(Axis a) const;
  uint64_t& size_of_mut(Axis a);
  // Size of `a`, or absent.
  std::optional<uint64_t> try_size(Axis a) const;
  // Size at a position; Panic out of range.
  const uint64_t& size_at(AxisIndex i) const;
  uint64_t& size_at_mut(AxisIndex i);
  Axis axis_at(AxisIndex i) const;
  Axis last_axis() const;
  uint64_t size_from_back(size_t i) const;
  void set_size_from_back(size_t i, uint64_t size);

  // The same pairs in `order`; ShapeError "{} cannot be transposed {}" for another length,
  // or "axis {} does not exist." for an order axis the map lacks.
  AxisSizeMap transpose(const AxisSet& order) const;
  // Replaces the map by transpose(order); unchanged on failure.
  void transpose_in_place(const AxisSet& order);
  // Descriptor of a partition axis: LabelStride(plain short name, 1 or plain-axis size).
  AxisTagSize label_stride_entry(const Entry& entry) const;
  // Entry-wise smaller sizes of two maps with equal axis orders; ShapeError "invalid axis match".
  // From the protobuf entries; an axis value outside 0..9 is ProxyError TryFromError "inner".
  static AxisSizeMap try_from_proxy(const proxy::AxisSizeMap& msg);
  static AxisSizeMap elementwise_min(const AxisSizeMap& a, const AxisSizeMap& b);

  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // Display "[1x224x224x3] NxHxWxC"; diagnostic "AxisSizeMap { inner: {Batch: 1, ...} }".
  std::string to_string() const;
  NPU_SHAPE_TEXT_FORMS

  friend bool operator==(const AxisSizeMap& a, const AxisSizeMap& b) { return a.entries_ == b.entries_; }

 private:
  void reindex();
  static constexpr int8_t kAbsent = -1;
  std::vector<Entry> entries_;
  std::array<int8_t, Axis::kCount> pos_;
};

std::ostream& operator<<(std::ostream& os, const AxisSizeMap& m);

}  // namespace npu_ir_common
