// The project's one n-dimensional strided array facility: views, owned arrays, slicing,
// broadcasting assignment and lock-step iteration.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu_utils/checked.h"
#include "npu_utils/error.h"

namespace npu_utils {

// Extents per axis (outermost first) and strides per axis in elements (may be negative).
using NdShape = std::vector<uint64_t>;
using NdStrides = std::vector<int64_t>;

// Product of the extents (1 for no axes); overflow-checked.
inline uint64_t nd_volume(const NdShape& shape) {
  uint64_t v = 1;
  for (uint64_t d : shape) v = panic_checked::mul(v, d);
  return v;
}

// Row-major element strides of the extents (last axis 1) into out[0, shape.size()); overflow-checked.
inline void nd_row_major_strides_into(std::span<const uint64_t> shape, int64_t* out) {
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    out[i] = acc;
    acc = panic_checked::mul(acc, panic_checked::to_i64(std::max<uint64_t>(shape[i], 1)));
  }
}

// Row-major element strides of the extents (last axis 1); overflow-checked.
inline NdStrides nd_row_major_strides(const NdShape& shape) {
  NdStrides s(shape.size(), 1);
  nd_row_major_strides_into(shape, s.data());
  return s;
}

// Whether the strides are exactly nd_row_major_strides(shape) (a standard layout may differ at
// axes of extent 1), read without making that list.
inline bool nd_has_row_major_strides(const NdShape& shape, const NdStrides& strides) {
  if (strides.size() != shape.size()) return false;
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    if (strides[i] != acc) return false;
    acc = panic_checked::mul(acc, panic_checked::to_i64(std::max<uint64_t>(shape[i], 1)));
  }
  return true;
}

// Standard (row-major) layout: some extent is 0, or every axis whose extent is not 1 has the
// row-major stride. Axes of extent 1 may carry any stride.
inline bool nd_is_standard_layout(const NdShape& shape, const NdStrides& strides) {
  for (uint64_t d : shape)
    if (d == 0) return true;
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] != 1 && strides[i] != acc) return false;
    acc = panic_checked::mul(acc, panic_checked::to_i64(shape[i]));
  }
  return true;
}

// Text "[a, b, c]" of a list of numbers, for messages.
template <class Int>
std::string nd_list_text(const std::vector<Int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(v[i]);
  }
  return s + "]";
}

// One axis range: start (negative counts from the end), optional end (absent = extent,
// negative counts from the end) and a non-zero step (negative walks down from the last position).
struct SliceRange {
  int64_t start = 0;
  std::optional<int64_t> end;
  int64_t step = 1;

  // The whole axis, step 1.
  static SliceRange full() { return SliceRange{0, std::nullopt, 1}; }
};

// A range resolved against an axis of extent L: first visited position, new extent, step.
struct ResolvedRange {
  int64_t first = 0;  // position of output index 0 (meaningless when extent is 0)
  uint64_t extent = 0;
  int64_t step = 1;
  int64_t start = 0;  // resolved start'
  int64_t end = 0;    // resolved end'
};

// Resolves a range against an axis; a zero step or a position outside the axis is a broken
// invariant ("assertion failed: start <= axis_len", "... end <= axis_len", "... step != 0").
inline ResolvedRange nd_resolve_range(const SliceRange& r, uint64_t axis_len) {
  const int64_t L = panic_checked::to_i64(axis_len);
  auto resolve = [&](int64_t v) {
    if (v >= 0) return v;
    int64_t x = panic_checked::add(v, L);
    if (x < 0) throw npu::Panic("attempt to add with overflow");
    return x;
  };
  int64_t start = resolve(r.start);
  int64_t end = r.end ? resolve(*r.end) : L;
  if (end < start) end = start;
  if (start > L) throw npu::Panic("assertion failed: start <= axis_len");
  if (end > L) throw npu::Panic("assertion failed: end <= axis_len");
  if (r.step == 0) throw npu::Panic("assertion failed: step != 0");
  ResolvedRange out;
  out.start = start;
  out.end = end;
  out.step = r.step;
  const uint64_t m = static_cast<uint64_t>(end - start);
  const uint64_t abs_step =
      r.step == std::numeric_limits<int64_t>::min() ? (uint64_t{1} << 63) : static_cast<uint64_t>(r.step < 0 ? -r.step : r.step);
  out.extent = m == 0 ? 0 : (abs_step == 1 ? m : (m - 1) / abs_step + 1);
  out.first = r.step > 0 ? start : end - 1;
  return out;
}

template <class T>
class NdArray;

// A strided view of elements of T (T may be const). It holds a pointer to the element with
// every index 0, extents, signed strides and an optional keep-alive owner of the memory.
template <class T>
class NdView {
 public:
  using value_type = std::remove_const_t<T>;

  NdView() = default;
  // A view of data with the extents and strides; empty strides mean row-major.
  NdView(T* data, NdShape shape, NdStrides strides = {}, std::shared_ptr<const void> keep_alive = {})
      : data_(data), shape_(std::move(shape)), strides_(std::move(strides)), keep_alive_(std::move(keep_alive)) {
    if (strides_.empty() && !shape_.empty()) strides_ = nd_row_major_strides(shape_);
    if (strides_.size() != shape_.size())
      throw npu::Panic("assertion failed: strides.len() == shape.len()");
  }

  // Points this view at data with these extents, row-major, in its own lists (no allocation once
  // they are as long): for a caller that views like arrays in turn from a view it keeps.
  void assign_row_major(T* data, std::span<const uint64_t> shape) {
    data_ = data;
    shape_.assign(shape.begin(), shape.end());
    strides_.resize(shape_.size());
    nd_row_major_strides_into(shape_, strides_.data());
    keep_alive_.reset();
  }

  // A read-only view of a mutable one.
  operator NdView<const value_type>() const
    requires(!std::is_const_v<T>)
  {
    return NdView<const value_type>(data_, shape_, strides_, keep_alive_);
  }

  T* data() const { return data_; }
  const NdShape& shape() const { return shape_; }
  const NdStrides& strides() const { return strides_; }
  size_t ndim() const { return shape_.size(); }
  // Number of elements.
  uint64_t size() const { return nd_volume(shape_); }
  bool empty() const { return size() == 0; }
  const std::shared_ptr<const void>& keep_alive() const { return keep_alive_; }
  bool is_standard_layout() const { return nd_is_standard_layout(shape_, strides_); }

  // The element at a full index; an index out of range is a broken invariant.
  T& at(std::span<const uint64_t> idx) const {
    if (idx.size() != shape_.size()) throw npu::Panic("assertion failed: index.len() == ndim");
    int64_t off = 0;
    for (size_t i = 0; i < idx.size(); ++i) {
      if (idx[i] >= shape_[i])
        throw npu::Panic("index out of bounds: the len is " + std::to_string(shape_[i]) +
                         " but the index is " + std::to_string(idx[i]));
      off += static_cast<int64_t>(idx[i]) * strides_[i];
    }
    return data_[off];
  }
  T& at(std::initializer_list<uint64_t> idx) const { return at(std::span<const uint64_t>(idx.begin(), idx.size())); }
  T& operator[](std::initializer_list<uint64_t> idx) const { return at(idx); }

  // Narrows one axis by a range (see nd_resolve_range); the stride becomes stride × step,
  // or 0 when the new extent is at most 1.
  NdView slice_axis(size_t axis, const SliceRange& r) const {
    if (axis >= shape_.size())
      throw npu::Panic("index out of bounds: the len is " + std::to_string(shape_.size()) +
                       " but the index is " + std::to_string(axis));
    ResolvedRange rr = nd_resolve_range(r, shape_[axis]);
    NdView out = *this;
    // A view of no elements (an empty axis elsewhere) may have no data: it stays where it is.
    if (rr.extent > 0 && data_ != nullptr) out.data_ = data_ + panic_checked::mul(rr.first, strides_[axis]);
    out.shape_[axis] = rr.extent;
    out.strides_[axis] = rr.extent <= 1 ? 0 : panic_checked::mul(strides_[axis], rr.step);
    return out;
  }

  // Narrows axis a by ranges[a] for every axis in order; fewer ranges than axes is a broken
  // invariant, ranges beyond the axes are ignored.
  NdView slice(std::span<const SliceRange> ranges) const {
    NdView out = *this;
    for (size_t a = 0; a < shape_.size(); ++a) {
      if (a >= ranges.size())
        throw npu::Panic("index out of bounds: the len is " + std::to_string(ranges.size()) +
                         " but the index is " + std::to_string(a));
      out = out.slice_axis(a, ranges[a]);
    }
    return out;
  }
  NdView slice(std::initializer_list<SliceRange> ranges) const {
    return slice(std::span<const SliceRange>(ranges.begin(), ranges.size()));
  }

  // Axis i of the result is axis perm[i] of this view; perm must be a permutation.
  NdView permuted(std::span<const size_t> perm) const& {
    check_permutation(perm);
    NdView out = *this;
    for (size_t i = 0; i < perm.size(); ++i) {
      out.shape_[i] = shape_[perm[i]];
      out.strides_[i] = strides_[perm[i]];
    }
    return out;
  }
  // The same, in this view's own lists: a view made only to be permuted copies nothing.
  NdView permuted(std::span<const size_t> perm) && {
    check_permutation(perm);
    constexpr size_t kInline = 8;
    if (perm.size() > kInline) return std::as_const(*this).permuted(perm);
    std::array<uint64_t, kInline> shape{};
    std::array<int64_t, kInline> strides{};
    std::copy(shape_.begin(), shape_.end(), shape.begin());
    std::copy(strides_.begin(), strides_.end(), strides.begin());
    for (size_t i = 0; i < perm.size(); ++i) {
      shape_[i] = shape[perm[i]];
      strides_[i] = strides[perm[i]];
    }
    return std::move(*this);
  }
  NdView permuted(std::initializer_list<size_t> perm) const& {
    return permuted(std::span<const size_t>(perm.begin(), perm.size()));
  }
  NdView permuted(std::initializer_list<size_t> perm) && {
    return std::move(*this).permuted(std::span<const size_t>(perm.begin(), perm.size()));
  }

  // The same elements with other extents, for a standard-layout view of equal volume.
  NdView reshaped(NdShape shape) const {
    if (!is_standard_layout()) throw npu::Panic("assertion failed: reshape needs a standard layout");
    if (nd_volume(shape) != size()) throw npu::Panic("assertion failed: reshape keeps the volume");
    return NdView(data_, std::move(shape), {}, keep_alive_);
  }

  // Inserts at position pos an axis of extent len and stride 0, so that the view repeats its
  // elements len times along it without copying; the data position is unchanged. A negative
  // stride or a position past the rank is a broken invariant (the view is left as it was).
  void insert_broadcast_axis(size_t pos, uint64_t len) {
    for (int64_t s : strides_)
      if (s < 0) throw npu::Panic("out of range integral type conversion attempted");
    if (pos > shape_.size())
      throw npu::Panic("insertion index (is " + std::to_string(pos) + ") should be <= len (is " +
                       std::to_string(shape_.size()) + ")");
    NdShape shape = shape_;
    NdStrides strides = strides_;
    shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(pos), len);
    strides.insert(strides.begin() + static_cast<std::ptrdiff_t>(pos), 0);
    shape_ = std::move(shape);
    strides_ = std::move(strides);
  }

  // This view broadcast to extents (numpy rules: axes aligned at the end, extent 1 or a missing
  // axis repeats with stride 0); nothing when it does not broadcast.
  std::optional<NdView> broadcast_to(const NdShape& shape) const {
    if (shape_.size() > shape.size()) return std::nullopt;
    NdView out = *this;
    out.shape_ = shape;
    out.strides_.assign(shape.size(), 0);
    const size_t lead = shape.size() - shape_.size();
    for (size_t i = 0; i < shape_.size(); ++i) {
      if (shape_[i] == shape[lead + i])
        out.strides_[lead + i] = shape_[i] <= 1 ? 0 : strides_[i];
      else if (shape_[i] == 1)
        out.strides_[lead + i] = 0;
      else
        return std::nullopt;
    }
    return out;
  }

  // Calls f(idx, element) for every element in row-major order.
  template <class F>
  void for_each_indexed(F&& f) const {
    if (empty()) return;
    NdShape idx(shape_.size(), 0);
    T* p = data_;
    while (true) {
      f(static_cast<const NdShape&>(idx), *p);
      size_t k = shape_.size();
      while (k > 0) {
        --k;
        if (++idx[k] < shape_[k]) {
          p += strides_[k];
          goto next;
        }
        p -= strides_[k] * static_cast<int64_t>(shape_[k] - 1);
        idx[k] = 0;
      }
      return;
    next:;
    }
  }

  // Calls f(element) for every element in row-major order.
  template <class F>
  void for_each(F&& f) const {
    for_each_indexed([&](const NdShape&, T& e) { f(e); });
  }

  // Sets every element to v.
  void fill(const value_type& v) const
    requires(!std::is_const_v<T>)
  {
    for_each([&](T& e) { e = v; });
  }

  // Assigns src (broadcast to this view's extents) element by element; a source that does
  // not broadcast is a broken invariant.
  template <class U>
  void assign(const NdView<U>& src) const
    requires(!std::is_const_v<T>)
  {
    auto b = src.broadcast_to(shape_);
    if (!b)
      throw npu::Panic("could not broadcast array from shape: " + nd_list_text(src.shape()) +
                       " to: " + nd_list_text(shape_));
    zip_apply(*this, *b, [](T& d, const U& s) { d = static_cast<value_type>(s); });
  }

  // The elements in row-major order.
  std::vector<value_type> to_vec() const {
    std::vector<value_type> out;
    out.reserve(size());
    if (is_standard_layout() && !shape_.empty() && size() > 0 && all_positive_strides()) {
      out.assign(data_, data_ + size());
      return out;
    }
    for_each([&](T& e) { out.push_back(e); });
    return out;
  }

  // An owned row-major copy.
  NdArray<value_type> to_owned() const;

  // Lock-step walk of two views of equal extents in row-major order: f(a_elem, b_elem).
  template <class A, class B, class F>
  static void zip_apply(const NdView<A>& a, const NdView<B>& b, F&& f) {
    if (a.shape() != b.shape())
      throw npu::Panic("assertion failed: lock-step views need equal shapes " + nd_list_text(a.shape()) +
                       " and " + nd_list_text(b.shape()));
    if (a.empty()) return;
    const size_t n = a.ndim();
    NdShape idx(n, 0);
    A* pa = a.data();
    B* pb = b.data();
    const uint64_t inner = n ? a.shape()[n - 1] : 1;
    const int64_t sa = n ? a.strides()[n - 1] : 0;
    const int64_t sb = n ? b.strides()[n - 1] : 0;
    while (true) {
      A* qa = pa;
      B* qb = pb;
      for (uint64_t i = 0; i < inner; ++i, qa += sa, qb += sb) f(*qa, *qb);
      if (n <= 1) return;
      size_t k = n - 1;
      while (k > 0) {
        --k;
        if (++idx[k] < a.shape()[k]) {
          pa += a.strides()[k];
          pb += b.strides()[k];
          goto next;
        }
        pa -= a.strides()[k] * static_cast<int64_t>(a.shape()[k] - 1);
        pb -= b.strides()[k] * static_cast<int64_t>(b.shape()[k] - 1);
        idx[k] = 0;
      }
      return;
    next:;
    }
  }

 private:
  // perm must list each axis of this view once.
  void check_permutation(std::span<const size_t> perm) const {
    if (perm.size() != shape_.size()) throw npu::Panic("assertion failed: perm.len() == ndim");
    // Marks in one word up to 64 axes, where a list of flags would be allocated on every call.
    std::vector<bool> seen_many(perm.size() > 64 ? perm.size() : 0, false);
    uint64_t seen = 0;
    for (size_t p : perm) {
      const bool again = p < perm.size() && (perm.size() > 64 ? bool(seen_many[p]) : ((seen >> p) & 1) != 0);
      if (p >= perm.size() || again) throw npu::Panic("assertion failed: valid permutation");
      if (perm.size() > 64) seen_many[p] = true;
      else seen |= uint64_t{1} << p;
    }
  }

  bool all_positive_strides() const {
    for (size_t i = 0; i < shape_.size(); ++i)
      if (shape_[i] > 1 && strides_[i] < 0) return false;
    return true;
  }

  T* data_ = nullptr;
  NdShape shape_;
  NdStrides strides_;
  std::shared_ptr<const void> keep_alive_;
};

// Lock-step iteration over two views of equal extents: f(a_elem, b_elem) in row-major order.
template <class A, class B, class F>
void nd_zip(const NdView<A>& a, const NdView<B>& b, F&& f) {
  NdView<A>::zip_apply(a, b, std::forward<F>(f));
}

// Lock-step iteration over any number of views of equal extents: f(elem...) in row-major
// order (broadcast inputs first with broadcast_to). Unequal extents are a broken invariant.
template <class F, class V0, class... V>
void nd_zip_all(F&& f, const NdView<V0>& first, const NdView<V>&... rest) {
  const std::array<const NdShape*, sizeof...(V)> shapes{&rest.shape()...};
  for (const NdShape* s : shapes)
    if (*s != first.shape())
      throw npu::Panic("assertion failed: lock-step views need equal shapes " + nd_list_text(first.shape()) +
                       " and " + nd_list_text(*s));
  if (first.empty()) return;
  const NdShape& shape = first.shape();
  const size_t n = shape.size();
  std::tuple<V0*, V*...> ptr{first.data(), rest.data()...};
  const std::array<const NdStrides*, 1 + sizeof...(V)> strides{&first.strides(), &rest.strides()...};
  const uint64_t inner = n ? shape[n - 1] : 1;
  NdShape idx(n, 0);
  auto step = [&](size_t axis, int64_t times) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((std::get<I>(ptr) += (*strides[I])[axis] * times), ...);
    }(std::index_sequence_for<V0, V...>{});
  };
  while (true) {
    auto q = ptr;
    for (uint64_t i = 0; i < inner; ++i) {
      std::apply([&](auto*... e) { f(*e...); }, q);
      if (n)
        [&]<size_t... I>(std::index_sequence<I...>) {
          ((std::get<I>(q) += (*strides[I])[n - 1]), ...);
        }(std::index_sequence_for<V0, V...>{});
    }
    if (n <= 1) return;
    size_t k = n - 1;
    bool advanced = false;
    while (k > 0) {
      --k;
      if (++idx[k] < shape[k]) {
        step(k, 1);
        advanced = true;
        break;
      }
      step(k, -static_cast<int64_t>(shape[k] - 1));
      idx[k] = 0;
    }
    if (!advanced) return;
  }
}

// Gives a view a new axis of stride 0 at position pos (see NdView::insert_broadcast_axis).
template <class T>
void insert_broadcast_axis(NdView<T>& view, uint64_t pos, uint64_t len) {
  view.insert_broadcast_axis(pos > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(pos), len);
}

// An owned n-dimensional array: a storage vector, the position of the element with every
// index 0, extents and signed strides.
template <class T>
class NdArray {
 public:
  NdArray() : storage_(1, T{}) {}
  // An array of the extents with every element v, row-major.
  NdArray(NdShape shape, const T& v) : shape_(std::move(shape)) {
    storage_.assign(nd_volume(shape_), v);
    strides_ = nd_row_major_strides(shape_);
  }
  // An array of the extents over row-major elements; a length mismatch is a broken invariant.
  static NdArray from_vec(NdShape shape, std::vector<T> elems) {
    if (nd_volume(shape) != elems.size())
      throw npu::Panic("assertion failed: elements.len() == shape volume");
    NdArray a;
    a.storage_ = std::move(elems);
    a.strides_ = nd_row_major_strides(shape);
    a.shape_ = std::move(shape);
    return a;
  }
  // An array of the extents whose element at each index is f(index), built in row-major order.
  template <class F>
  static NdArray from_fn(NdShape shape, F&& f) {
    NdArray a;
    a.storage_.clear();
    a.storage_.reserve(nd_volume(shape));
    a.strides_ = nd_row_major_strides(shape);
    a.shape_ = std::move(shape);
    NdView<T> probe(nullptr, a.shape_, a.strides_);
    // Walk indices without touching memory: only the counter is used.
    if (probe.size() > 0) {
      NdShape idx(a.shape_.size(), 0);
      while (true) {
        a.storage_.push_back(f(static_cast<const NdShape&>(idx)));
        size_t k = idx.size();
        bool done = true;
        while (k > 0) {
          --k;
          if (++idx[k] < a.shape_[k]) {
            done = false;
            break;
          }
          idx[k] = 0;
        }
        if (done) break;
      }
    }
    return a;
  }
  // An array over a storage in any layout: offset is the position of the element with every
  // index 0. Every reachable position must lie inside the storage (broken invariant otherwise).
  static NdArray from_parts(std::vector<T> storage, uint64_t offset, NdShape shape, NdStrides strides) {
    if (strides.size() != shape.size()) throw npu::Panic("assertion failed: strides.len() == shape.len()");
    if (nd_volume(shape) > 0) {
      int64_t lo = panic_checked::to_i64(offset), hi = lo;
      for (size_t i = 0; i < shape.size(); ++i) {
        int64_t span = panic_checked::mul(strides[i], panic_checked::to_i64(shape[i] - 1));
        (span < 0 ? lo : hi) += span;
      }
      if (lo < 0 || hi >= panic_checked::to_i64(storage.size()))
        throw npu::Panic("assertion failed: array layout inside its storage");
    }
    NdArray a;
    a.storage_ = std::move(storage);
    a.offset_ = offset;
    a.shape_ = std::move(shape);
    a.strides_ = std::move(strides);
    return a;
  }

  const NdShape& shape() const { return shape_; }
  const NdStrides& strides() const { return strides_; }
  size_t ndim() const { return shape_.size(); }
  uint64_t size() const { return nd_volume(shape_); }
  uint64_t offset() const { return offset_; }
  const std::vector<T>& storage() const { return storage_; }
  bool is_standard_layout() const { return nd_is_standard_layout(shape_, strides_); }

  NdView<T> view() { return NdView<T>(storage_.data() + offset_, shape_, strides_); }
  NdView<const T> view() const { return NdView<const T>(storage_.data() + offset_, shape_, strides_); }
  T& at(std::span<const uint64_t> idx) { return view().at(idx); }
  const T& at(std::span<const uint64_t> idx) const { return view().at(idx); }
  T& operator[](std::initializer_list<uint64_t> idx) { return view().at(idx); }
  const T& operator[](std::initializer_list<uint64_t> idx) const { return view().at(idx); }

  // Reorders the axes (axis i becomes old axis perm[i]) without moving data.
  void permute_axes(std::span<const size_t> perm) {
    NdView<T> v = view().permuted(perm);
    shape_ = v.shape();
    strides_ = v.strides();
  }
  void permute_axes(std::initializer_list<size_t> perm) {
    permute_axes(std::span<const size_t>(perm.begin(), perm.size()));
  }

  // Hands the storage over (see array_into_vec).
  template <class U>
  friend std::vector<U> array_into_vec(NdArray<U>&& a);

 private:
  std::vector<T> storage_;
  uint64_t offset_ = 0;
  NdShape shape_;
  NdStrides strides_;
};

template <class T>
NdArray<typename NdView<T>::value_type> NdView<T>::to_owned() const {
  return NdArray<value_type>::from_vec(shape_, to_vec());
}

// The elements of an owned array in row-major order. A standard-layout array whose storage
// holds exactly its elements gives up its storage without a copy; any other is copied.
template <class T>
std::vector<T> array_into_vec(NdArray<T>&& a) {
  const uint64_t n = a.size();
  std::vector<T> out;
  if (n == 0) {
    out = std::move(a.storage_);
    out.clear();
  } else if (a.is_standard_layout() && a.offset_ == 0 && a.storage_.size() == n) {
    out = std::move(a.storage_);
  } else {
    out = std::as_const(a).view().to_vec();
  }
  a.storage_ = std::vector<T>(1);
  a.shape_.clear();
  a.strides_.clear();
  a.offset_ = 0;
  return out;
}

// Grows or crops every axis at both ends: padding[k] = (before, after), negative amounts cut.
// Output extents S + before + after, row-major; output element i is input[i - before] when
// inside the input, else fill. Errors: "the length of padding should be equal to the number of
// dimensions, {n}, but was {m} " and "output shape ([...]) should be positive".
template <class T>
NdArray<std::remove_const_t<T>> pad_array(const NdView<T>& input,
                                          std::span<const std::pair<int64_t, int64_t>> padding,
                                          const std::remove_const_t<T>& fill) {
  using V = std::remove_const_t<T>;
  const size_t n = input.ndim();
  if (padding.size() != n)
    throw npu::Error("the length of padding should be equal to the number of dimensions, " + std::to_string(n) +
                     ", but was " + std::to_string(padding.size()) + " ");
  std::vector<int64_t> out_signed(n);
  for (size_t k = 0; k < n; ++k)
    out_signed[k] = panic_checked::add(panic_checked::add(panic_checked::to_i64(input.shape()[k]), padding[k].first),
                                    padding[k].second);
  for (size_t k = 0; k < n; ++k)
    if (out_signed[k] < 1) throw npu::Error("output shape (" + nd_list_text(out_signed) + ") should be positive");
  NdShape out_shape(out_signed.begin(), out_signed.end());
  NdArray<V> out(out_shape, fill);
  // The kept input box and where it lands in the output.
  std::vector<SliceRange> in_r(n), out_r(n);
  for (size_t k = 0; k < n; ++k) {
    const int64_t S = panic_checked::to_i64(input.shape()[k]);
    const int64_t start = std::max<int64_t>(panic_checked::sub(0, padding[k].first), 0);
    const int64_t end = panic_checked::sub(S, std::max<int64_t>(panic_checked::sub(0, padding[k].second), 0));
    if (end <= start) return out;
    in_r[k] = SliceRange{start, end, 1};
    const int64_t o = panic_checked::add(start, padding[k].first);
    out_r[k] = SliceRange{o, panic_checked::add(o, end - start), 1};
  }
  out.view().slice(out_r).assign(input.slice(in_r));
  return out;
}

template <class T>
NdArray<std::remove_const_t<T>> pad_array(const NdView<T>& input,
                                          std::initializer_list<std::pair<int64_t, int64_t>> padding,
                                          const std::remove_const_t<T>& fill) {
  return pad_array(input, std::span<const std::pair<int64_t, int64_t>>(padding.begin(), padding.size()), fill);
}

// True exactly for four ranges that all have an end, the first three with step >= 1 and the
// fourth with step 1.
inline bool is_fast_4d_slice(std::span<const SliceRange> ranges) {
  if (ranges.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (!ranges[i].end) return false;
    if (i < 3 ? ranges[i].step < 1 : ranges[i].step != 1) return false;
  }
  return true;
}

// Copies the stepped sub-box selected by one range per axis into a new array. Four-axis
// standard-layout inputs with a unit fourth step are copied block by block; every other call
// narrows a view and copies it. Broken preconditions throw npu::Panic.
template <class T>
NdArray<std::remove_const_t<T>> stepped_slice(const NdView<T>& input, std::span<const SliceRange> ranges) {
  using V = std::remove_const_t<T>;
  static_assert(std::is_trivially_copyable_v<V>);
  if (is_fast_4d_slice(ranges) && input.is_standard_layout() && input.ndim() == 4) {
    ResolvedRange r[4];
    for (size_t a = 0; a < 4; ++a) r[a] = nd_resolve_range(ranges[a], input.shape()[a]);
    NdShape out_shape{r[0].extent, r[1].extent, r[2].extent, r[3].extent};
    const uint64_t total = nd_volume(out_shape);
    std::vector<V> out(total);
    if (total > 0) {
      const NdShape& D = input.shape();
      const uint64_t block = r[3].extent;
      uint64_t dst = 0;
      // Positions counted by the output's extents: a step past the axis (INT64_MAX takes one
      // element) would overflow a position stepped on to the end.
      const auto at = [&](size_t a, uint64_t n) { return r[a].start + static_cast<int64_t>(n) * r[a].step; };
      for (uint64_t a = 0; a < r[0].extent; ++a)
        for (uint64_t b = 0; b < r[1].extent; ++b)
          for (uint64_t c = 0; c < r[2].extent; ++c) {
            const int64_t i = at(0, a), j = at(1, b), k = at(2, c);
            uint64_t src = panic_checked::mul(panic_checked::add(panic_checked::mul(panic_checked::add(panic_checked::mul(
                                                                                (uint64_t)i, D[1]), (uint64_t)j),
                                                                            D[2]),
                                                           (uint64_t)k),
                                           D[3]);
            src = panic_checked::add(src, (uint64_t)r[3].start);
            std::memcpy(out.data() + dst, input.data() + src, block * sizeof(V));
            dst += block;
          }
    }
    return NdArray<V>::from_vec(std::move(out_shape), std::move(out));
  }
  return input.slice(ranges).to_owned();
}

template <class T>
NdArray<std::remove_const_t<T>> stepped_slice(const NdView<T>& input, std::initializer_list<SliceRange> ranges) {
  return stepped_slice(input, std::span<const SliceRange>(ranges.begin(), ranges.size()));
}

// The members of the views and arrays of the most used element types are compiled once, in
// ndarray.cc: each unit that used them emitted its own copies (build cost). Member templates
// (walks, assign) are still instantiated where they are used; types fewer units use are not
// worth the one unit's cost of every member.
#define NPU_ND_ELEMENT_TYPES(X) X(uint8_t) X(int8_t) X(int32_t) X(float) X(double)
#define NPU_ND_EXTERN(T)               \
  extern template class NdView<T>;       \
  extern template class NdView<const T>; \
  extern template class NdArray<T>;      \
  extern template std::vector<T> array_into_vec<T>(NdArray<T>&&);
NPU_ND_ELEMENT_TYPES(NPU_ND_EXTERN)
#undef NPU_ND_EXTERN
extern template std::string nd_list_text<uint64_t>(const std::vector<uint64_t>&);

}  // namespace npu_utils
