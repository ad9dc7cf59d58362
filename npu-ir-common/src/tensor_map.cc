// TensorMap insertion, lookup and debug text.
#include "npu_ir_common/tensor_map.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "npu_utils/text.h"

namespace npu_ir_common {

namespace {
std::string missing(TensorIndex i) { return "no tensor exists for " + i.to_string(); }
}  // namespace

TensorMap::TensorMap() = default;
// A copy's entries are its own: the dense slots are found again.
TensorMap::TensorMap(const TensorMap& other) : inner_(other.inner_), next_push_(other.next_push_) { rebuild_dense(); }
// A moved tree keeps its nodes where they are, and the slots with them.
TensorMap::TensorMap(TensorMap&&) noexcept = default;
TensorMap& TensorMap::operator=(const TensorMap& other) {
  if (this != &other) {
    inner_ = other.inner_;
    next_push_ = other.next_push_;
    rebuild_dense();
  }
  return *this;
}
TensorMap& TensorMap::operator=(TensorMap&&) noexcept = default;
TensorMap::~TensorMap() = default;

const TensorMap::Inner::value_type* TensorMap::entry(TensorIndex i) const {
  if (i.value < dense_.size()) return dense_[i.value];
  auto it = inner_.find(i);
  return it == inner_.end() ? nullptr : &*it;
}

void TensorMap::note(Inner::iterator it) {
  const uint64_t k = it->first.value;
  if (k < dense_.size()) {
    dense_[k] = &*it;
    return;
  }
  if (k == dense_.size()) {  // the common case: the next index
    dense_.push_back(&*it);
    return;
  }
  // Grown only up to about twice the entries, so that a few far-off indexes cost no memory; the
  // entries between the old end and k, sparse when they came, are found in the tree.
  if (k > 2 * inner_.size() + 64) return;
  const uint64_t from = dense_.size();
  dense_.resize(k + 1, nullptr);
  for (auto at = inner_.lower_bound(TensorIndex(from)); at != inner_.end() && at->first.value <= k; ++at) {
    dense_[at->first.value] = &*at;
  }
}

void TensorMap::rebuild_dense() {
  dense_.clear();
  for (auto it = inner_.begin(); it != inner_.end(); ++it) note(it);
}

void TensorMap::insert(TensorIndex i, Tensor t) { note(inner_.insert_or_assign(i, std::move(t)).first); }
bool TensorMap::contains(TensorIndex i) const { return entry(i) != nullptr; }
bool operator==(const TensorMap& a, const TensorMap& b) { return a.inner_ == b.inner_; }

TensorMap TensorMap::from_tensors(std::vector<Tensor> tensors) {
  TensorMap m;
  m.dense_.reserve(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    m.note(m.inner_.emplace_hint(m.inner_.end(), TensorIndex(i), std::move(tensors[i])));
  }
  return m;
}

namespace {
// The index push hands out next, or its error.
uint64_t next_free(const TensorMap::Inner& inner, uint64_t next_push) {
  uint64_t i = next_push;
  if (!inner.empty()) {
    const uint64_t top = inner.rbegin()->first.value;
    if (top == UINT64_MAX) throw npu::Error("the tensor map has no free index");
    i = std::max(i, top + 1);
  }
  if (i == UINT64_MAX) throw npu::Error("the tensor map has no free index");
  return i;
}
}  // namespace

TensorIndex TensorMap::push(Tensor t) {
  const uint64_t i = next_free(inner_, next_push_);
  note(inner_.emplace_hint(inner_.end(), TensorIndex(i), std::move(t)));
  next_push_ = i + 1;
  return TensorIndex(i);
}

void TensorMap::skip_indexes(uint64_t n) {
  if (n == 0) return;
  const uint64_t i = next_free(inner_, next_push_);
  // The n-th push would take i + n - 1, which must lie below UINT64_MAX.
  if (n > UINT64_MAX - i) throw npu::Error("the tensor map has no free index");
  next_push_ = i + n;
}

const Tensor& TensorMap::try_get(TensorIndex i) const {
  const auto* e = entry(i);
  if (!e) throw npu_utils::TryGetError(missing(i));
  return e->second;
}

Tensor& TensorMap::try_get_mut(TensorIndex i) { return const_cast<Tensor&>(std::as_const(*this).try_get(i)); }

const Tensor& TensorMap::index(TensorIndex i) const {
  const auto* e = entry(i);
  if (!e) throw npu::Panic(missing(i));
  return e->second;
}

Tensor& TensorMap::index_mut(TensorIndex i) { return const_cast<Tensor&>(std::as_const(*this).index(i)); }

std::optional<Tensor> TensorMap::remove(TensorIndex i) {
  auto it = inner_.find(i);
  if (it == inner_.end()) return std::nullopt;
  Tensor t = std::move(it->second);
  inner_.erase(it);
  if (i.value < dense_.size()) dense_[i.value] = nullptr;
  return t;
}

void TensorMap::fmt_debug(npu_utils::Formatter& f) const {
  f.debug_struct("TensorMap")
      .field_with("inner",
                  [&](npu_utils::Formatter& g) {
                    g.debug_tuple("IndexedMap")
                        .field_with([&](npu_utils::Formatter& h) {
                          auto m = h.debug_map();
                          for (const auto& [k, v] : inner_)
                            m.entry_with([&](npu_utils::Formatter& x) { k.fmt_debug(x); },
                                         [&](npu_utils::Formatter& x) { v.fmt_debug(x); });
                          m.finish();
                        })
                        .finish();
                  })
      .finish();
}

std::string TensorMap::debug(bool alternate) const {
  std::string s;
  npu_utils::Formatter f(s, npu_utils::FormatSpec{}.alt(alternate));
  fmt_debug(f);
  return s;
}

}  // namespace npu_ir_common
