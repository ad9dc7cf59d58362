// TensorMap insertion, lookup and debug text.
#include "npu_ir_common/tensor_map.h"

#include <algorithm>
#include <cstdint>

#include "npu_utils/text.h"

namespace npu_ir_common {

namespace {
std::string missing(TensorIndex i) { return "no tensor exists for " + i.to_string(); }
}  // namespace

TensorMap::TensorMap() = default;
TensorMap::TensorMap(const TensorMap&) = default;
TensorMap::TensorMap(TensorMap&&) noexcept = default;
TensorMap& TensorMap::operator=(const TensorMap&) = default;
TensorMap& TensorMap::operator=(TensorMap&&) noexcept = default;
TensorMap::~TensorMap() = default;

void TensorMap::insert(TensorIndex i, Tensor t) { inner_.insert_or_assign(i, std::move(t)); }
bool TensorMap::contains(TensorIndex i) const { return inner_.contains(i); }
bool operator==(const TensorMap& a, const TensorMap& b) { return a.inner_ == b.inner_; }

TensorMap TensorMap::from_tensors(std::vector<Tensor> tensors) {
  TensorMap m;
  for (size_t i = 0; i < tensors.size(); ++i) m.inner_.emplace_hint(m.inner_.end(), TensorIndex(i), std::move(tensors[i]));
  return m;
}

TensorIndex TensorMap::next_index() const {
  uint64_t i = next_push_;
  if (!inner_.empty()) {
    const uint64_t top = inner_.rbegin()->first.value;
    if (top == UINT64_MAX) throw npu::Error("the tensor map has no free index");
    i = std::max(i, top + 1);
  }
  if (i == UINT64_MAX) throw npu::Error("the tensor map has no free index");
  return TensorIndex(i);
}

TensorIndex TensorMap::push(Tensor t) {
  const TensorIndex i = next_index();
  inner_.emplace_hint(inner_.end(), i, std::move(t));
  next_push_ = i.value + 1;
  return i;
}

const Tensor& TensorMap::try_get(TensorIndex i) const {
  auto it = inner_.find(i);
  if (it == inner_.end()) throw npu_utils::TryGetError(missing(i));
  return it->second;
}

Tensor& TensorMap::try_get_mut(TensorIndex i) {
  auto it = inner_.find(i);
  if (it == inner_.end()) throw npu_utils::TryGetError(missing(i));
  return it->second;
}

const Tensor& TensorMap::index(TensorIndex i) const {
  auto it = inner_.find(i);
  if (it == inner_.end()) throw npu::Panic(missing(i));
  return it->second;
}

Tensor& TensorMap::index_mut(TensorIndex i) {
  auto it = inner_.find(i);
  if (it == inner_.end()) throw npu::Panic(missing(i));
  return it->second;
}

std::optional<Tensor> TensorMap::remove(TensorIndex i) {
  auto it = inner_.find(i);
  if (it == inner_.end()) return std::nullopt;
  Tensor t = std::move(it->second);
  inner_.erase(it);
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
