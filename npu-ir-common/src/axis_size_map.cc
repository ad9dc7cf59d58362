// The axis-size map: ordered entries with a per-axis position index.
#include "npu_ir_common/axis_size_map.h"

#include "npu_ir_common/shape_error.h"
#include "shape_math.h"

namespace npu_ir_common {

AxisSizeMap::AxisSizeMap(std::initializer_list<Entry> entries) : AxisSizeMap() {
  for (const auto& [a, s] : entries) insert(a, s);
}
AxisSizeMap::AxisSizeMap(std::span<const Entry> entries) : AxisSizeMap() {
  for (const auto& [a, s] : entries) insert(a, s);
}

AxisSizeMap AxisSizeMap::from_axes_sizes(const AxisSet& order, std::span<const uint64_t> sizes) {
  if (order.len() != sizes.size()) npu::panic("assertion failed: axes and sizes have the same length");
  AxisSizeMap m;
  for (size_t i = 0; i < sizes.size(); ++i) m.insert(order.at(i), sizes[i]);
  return m;
}

void AxisSizeMap::insert(Axis a, uint64_t size) {
  int8_t p = pos_[a.number()];
  if (p != kAbsent) {
    entries_[p].second = size;
    return;
  }
  pos_[a.number()] = static_cast<int8_t>(entries_.size());
  entries_.emplace_back(a, size);
}

bool AxisSizeMap::remove(Axis a) {
  int8_t p = pos_[a.number()];
  if (p == kAbsent) return false;
  entries_.erase(entries_.begin() + p);
  reindex();
  return true;
}

void AxisSizeMap::reindex() {
  pos_.fill(kAbsent);
  for (size_t i = 0; i < entries_.size(); ++i) pos_[entries_[i].first.number()] = static_cast<int8_t>(i);
}

AxisSet AxisSizeMap::axes() const {
  AxisSet s;
  s.reserve(entries_.size());
  for (const auto& e : entries_) s.insert(e.first);
  return s;
}

std::vector<uint64_t> AxisSizeMap::sizes() const {
  std::vector<uint64_t> v;
  v.reserve(entries_.size());
  for (const auto& e : entries_) v.push_back(e.second);
  return v;
}

uint64_t AxisSizeMap::volume() const {
  uint64_t p = 1;
  for (const auto& e : entries_) p = panic_checked::mul<uint64_t>(p, e.second);
  return p;
}

uint64_t AxisSizeMap::get(Axis a) const {
  int8_t p = pos_[a.number()];
  if (p == kAbsent) throw ShapeError("axis " + std::string(a.short_name()) + " does not exist.");
  return entries_[p].second;
}

uint64_t& AxisSizeMap::get_mut(Axis a) {
  int8_t p = pos_[a.number()];
  if (p == kAbsent) throw ShapeError(std::string(a.long_name()) + " does not exist in " + to_string() + ".");
  return entries_[p].second;
}

AxisIndex AxisSizeMap::position(Axis a) const {
  int8_t p = pos_[a.number()];
  if (p == kAbsent) throw ShapeError(std::string(a.long_name()) + " does not exist in " + to_string() + ".");
  return AxisIndex(static_cast<uint8_t>(p));
}

size_t AxisSizeMap::index_of(Axis a) const {
  int8_t p = pos_[a.number()];
  if (p == kAbsent) npu::panic("there is no `" + std::string(a.short_name()) + "` in " + to_string());
  return static_cast<size_t>(p);
}

const uint64_t& AxisSizeMap::size_of(Axis a) const { return entries_[index_of(a)].second; }
uint64_t& AxisSizeMap::size_of_mut(Axis a) { return entries_[index_of(a)].second; }

std::optional<uint64_t> AxisSizeMap::try_size(Axis a) const {
  int8_t p = pos_[a.number()];
  if (p == kAbsent) return std::nullopt;
  return entries_[p].second;
}

const uint64_t& AxisSizeMap::size_at(AxisIndex i) const {
  if (i.to_index() >= entries_.size())
    npu::panic("index out of bounds: the len is " + std::to_string(entries_.size()) + " but the index is " + i.to_string());
  return entries_[i.to_index()].second;
}
uint64_t& AxisSizeMap::size_at_mut(AxisIndex i) { return const_cast<uint64_t&>(std::as_const(*this).size_at(i)); }

Axis AxisSizeMap::axis_at(AxisIndex i) const {
  if (i.to_index() >= entries_.size())
    npu::panic("index out of bounds: the len is " + std::to_string(entries_.size()) + " but the index is " + i.to_string());
  return entries_[i.to_index()].first;
}

Axis AxisSizeMap::last_axis() const {
  if (entries_.empty()) npu::panic("axis-size map is empty");
  return entries_.back().first;
}

uint64_t AxisSizeMap::size_from_back(size_t i) const {
  if (i >= entries_.size()) npu::panic("position from back out of range");
  return entries_[entries_.size() - 1 - i].second;
}

void AxisSizeMap::set_size_from_back(size_t i, uint64_t size) {
  if (i >= entries_.size()) npu::panic("position from back out of range");
  entries_[entries_.size() - 1 - i].second = size;
}

AxisSizeMap AxisSizeMap::transpose(const AxisSet& order) const {
  if (order.len() != len()) throw ShapeError(to_string() + " cannot be transposed " + order.to_string());
  AxisSizeMap m;
  for (Axis a : order) m.insert(a, get(a));
  return m;
}

void AxisSizeMap::transpose_in_place(const AxisSet& order) { *this = transpose(order); }

AxisTagSize AxisSizeMap::label_stride_entry(const Entry& entry) const {
  Axis a = entry.first;
  Axis plain = a.plain();
  int64_t stride = 1;
  if (a.is_outer()) stride = panic_checked::to_i64(try_size(plain).value_or(1));
  return AxisTagSize(AxisTag::label_stride(std::string(plain.short_name()), stride), entry.second);
}

AxisSizeMap AxisSizeMap::elementwise_min(const AxisSizeMap& a, const AxisSizeMap& b) {
  if (a.len() != b.len()) npu::panic("assertion failed: maps of equal length");
  AxisSizeMap out;
  for (size_t i = 0; i < a.len(); ++i) {
    if (a.entries_[i].first != b.entries_[i].first) throw ShapeError("invalid axis match");
    out.insert(a.entries_[i].first, std::min(a.entries_[i].second, b.entries_[i].second));
  }
  return out;
}

std::string AxisSizeMap::to_string() const {
  std::string s = "[";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i) s += "x";
    s += std::to_string(entries_[i].second);
  }
  s += "] ";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i) s += "x";
    s += entries_[i].first.short_name();
  }
  return s;
}

std::ostream& operator<<(std::ostream& os, const AxisSizeMap& m) { return os << m.to_string(); }

}  // namespace npu_ir_common
