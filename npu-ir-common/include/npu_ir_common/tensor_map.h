// TensorMap: a graph's tensors by TensorIndex, in ascending index order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "npu_ir_common/tensor.h"
#include "npu_utils/try_get.h"

namespace npu_utils {
class Formatter;
}

namespace npu_ir_common {

// The tensors of one graph. Indexes need not be contiguous; traversal is ascending.
class TensorMap {
 public:
  using Inner = std::map<TensorIndex, Tensor>;

  TensorMap();
  // Out of line: the tree's copies and node code are instantiated once, in tensor_map.cc.
  TensorMap(const TensorMap&);
  TensorMap(TensorMap&&) noexcept;
  TensorMap& operator=(const TensorMap&);
  TensorMap& operator=(TensorMap&&) noexcept;
  ~TensorMap();
  // The tensor at list position i gets index i.
  static TensorMap from_tensors(std::vector<Tensor> tensors);

  // Stores the tensor under a fresh index and returns it: the largest index present plus one
  // (0 when empty), and never an index this map handed out before and lost since, so that a
  // reference left behind by a removed tensor cannot come to name a new one.
  // npu::Error "the tensor map has no free index" once the largest 64-bit index is reached.
  TensorIndex push(Tensor t);
  // Passes over the next n indexes push would hand out: later pushes number as they would after n
  // pushes whose tensors were removed again. The same npu::Error as push where fewer than n
  // indexes remain; nothing changes for n = 0.
  void skip_indexes(uint64_t n);
  // Stores the tensor under the index, replacing any tensor there.
  void insert(TensorIndex i, Tensor t);
  // npu_utils::TryGetError "no tensor exists for {i}" when missing.
  const Tensor& try_get(TensorIndex i) const;
  Tensor& try_get_mut(TensorIndex i);
  // For indexes the caller knows to be present; npu::Panic "no tensor exists for {i}" otherwise.
  const Tensor& index(TensorIndex i) const;
  Tensor& index_mut(TensorIndex i);
  const Tensor& operator[](TensorIndex i) const { return index(i); }
  Tensor& operator[](TensorIndex i) { return index_mut(i); }
  bool contains(TensorIndex i) const;
  // Removes and returns the tensor; a missing index changes nothing.
  std::optional<Tensor> remove(TensorIndex i);

  size_t len() const { return inner_.size(); }
  bool empty() const { return inner_.empty(); }
  // (index, tensor) pairs in ascending index order.
  Inner::const_iterator begin() const { return inner_.begin(); }
  Inner::const_iterator end() const { return inner_.end(); }
  Inner::iterator begin() { return inner_.begin(); }
  Inner::iterator end() { return inner_.end(); }
  const Inner& inner() const { return inner_; }

  // "TensorMap { inner: IndexedMap({TensorIndex(0): Tensor { ... }}) }".
  void fmt_debug(npu_utils::Formatter& f) const;
  std::string debug(bool alternate = false) const;

  // Equal tensors under equal indexes; the record of handed-out indexes plays no part.
  friend bool operator==(const TensorMap& a, const TensorMap& b);

 private:
  // The entry of the index, or null.
  const Inner::value_type* entry(TensorIndex i) const;
  // Notes where an entry lies when its index is in, or close enough to, the dense range.
  void note(Inner::iterator it);
  void rebuild_dense();

  Inner inner_;
  uint64_t next_push_ = 0;  // the lowest index push may hand out
  // The entry of every index below its size (null where the map has none): a graph's indexes are
  // nearly contiguous, and a lookup then reads one array slot instead of walking the tree. Tree
  // nodes stay in place, so the pointers hold until their entries are removed.
  std::vector<Inner::value_type*> dense_;
};

}  // namespace npu_ir_common
