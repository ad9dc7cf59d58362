// Compact binary forms of axis operations and their lists.
#include "npu_ir_common/axis_operation_compact.h"

#include <type_traits>
#include <variant>

namespace npu_utils::compact {

using npu_ir_common::AxisOperation;
using npu_ir_common::AxisOperations;

namespace {

// Every kind but Permute holds exactly two u64 fields; their order is the declaration order.
template <class O>
std::pair<uint64_t, uint64_t> pair_of(const O& o) {
  auto [a, b] = o;
  return {a, b};
}

template <class O>
AxisOperation make(uint64_t a, uint64_t b) {
  return AxisOperation(O{a, b});
}

// Readers of the two-field kinds, by variant index (Permute, index 2, is read apart).
using PairReader = AxisOperation (*)(uint64_t, uint64_t);
constexpr PairReader kPairReaders[] = {
    &make<AxisOperation::Pad>,   &make<AxisOperation::Split>, nullptr,
    &make<AxisOperation::Slice>, &make<AxisOperation::Merge>, &make<AxisOperation::Tile>,
    &make<AxisOperation::Untile>,
};
static_assert(std::size(kPairReaders) == std::variant_size_v<AxisOperation::Variant>);
constexpr uint32_t kPermuteIndex = 2;

}  // namespace

AxisOperation Codec<AxisOperation>::read(Reader& r) {
  const uint32_t k = r.read_variant_index(static_cast<uint32_t>(std::size(kPairReaders)));
  if (k == kPermuteIndex) return AxisOperation(AxisOperation::Permute{compact::read<std::vector<uint64_t>>(r)});
  const uint64_t a = r.read_u64();
  const uint64_t b = r.read_u64();
  return kPairReaders[k](a, b);
}

void Codec<AxisOperation>::write(Writer& w, const AxisOperation& v) {
  w.put_u32(static_cast<uint32_t>(v.inner.index()));
  std::visit(
      [&](const auto& o) {
        if constexpr (std::is_same_v<std::decay_t<decltype(o)>, AxisOperation::Permute>) {
          compact::write(w, o.permutation);
        } else {
          auto [a, b] = pair_of(o);
          w.put_u64(a);
          w.put_u64(b);
        }
      },
      v.inner);
}

void Codec<AxisOperation>::add_size(SizeCounter& s, const AxisOperation& v) {
  s.add(4);
  if (const auto* p = std::get_if<AxisOperation::Permute>(&v.inner)) {
    s.add(8 + 8 * p->permutation.size());
  } else {
    s.add(16);
  }
}

AxisOperations Codec<AxisOperations>::read(Reader& r) {
  Reader::Nest nest(r);
  // Each operation takes at least its index and one count or field.
  const size_t n = r.read_count(4);
  AxisOperations out;
  for (size_t i = 0; i < n; ++i) out.inner.push_back(compact::read<AxisOperation>(r));
  return out;
}

void Codec<AxisOperations>::write(Writer& w, const AxisOperations& v) {
  w.put_u64(v.inner.size());
  for (const AxisOperation& op : v.inner) compact::write(w, op);
}

void Codec<AxisOperations>::add_size(SizeCounter& s, const AxisOperations& v) {
  s.add(8);
  for (const AxisOperation& op : v.inner) compact::add_size(s, op);
}

}  // namespace npu_utils::compact
