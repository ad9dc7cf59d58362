// Operator equality of the vector pass programs.
#include "npu_ir/tu_records.h"

#include <cmath>
#include <type_traits>

namespace npu_ir {

namespace {
bool total_equal(const pass_ops::PoValue& a, const pass_ops::PoValue& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_i32()) return a.to_i32() == b.to_i32();
  const float x = a.to_f32(), y = b.to_f32();
  return x == y || (std::isnan(x) && std::isnan(y));
}
}  // namespace

bool pass_ops_equal(const PassOps& a, const PassOps& b) {
  using ConstVectors = std::vector<std::vector<pass_ops::PoValue>>;
  bool equal = true;
  npu_utils::for_each_field(a, [&](const auto& fd, const auto& va) {
    if (!equal) return;
    const auto& vb = fd.get(b);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(va)>, ConstVectors>) {
      equal = va.size() == vb.size();
      for (std::size_t i = 0; equal && i < va.size(); ++i) {
        equal = va[i].size() == vb[i].size();
        for (std::size_t j = 0; equal && j < va[i].size(); ++j) equal = total_equal(va[i][j], vb[i][j]);
      }
    } else {
      equal = va == vb;
    }
  });
  return equal;
}

}  // namespace npu_ir
