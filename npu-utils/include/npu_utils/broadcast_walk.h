// The one row-major walk over two operands laid over a common (broadcast) shape, untyped over
// strides: the element-wise kernels of the host executor and the NPU's vector operations both
// walk their operands with it, so that their element order is one.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "npu_utils/ndarray.h"

namespace npu_utils {

// One innermost run of the walk: n results written from element `out` on, read from operand
// offsets a and b (in elements) stepping by sa and sb.
struct BroadcastRun {
  std::uint64_t out = 0;
  std::int64_t a = 0, b = 0;
  std::uint64_t n = 0;
  std::int64_t sa = 0, sb = 0;
};

// Calls f(run) once per innermost run of the row-major walk over `shape`, the operands laid over
// it with strides sa and sb (a broadcast axis strides 0): one run per row of the last axis, or a
// single run of the whole volume when both operands are row-major over the shape. Nothing for an
// empty shape; one run of one element for a shape without axes. When f returns bool, false stops
// the walk and the walk returns false; otherwise it returns true.
template <class F>
bool for_each_broadcast_run(const NdShape& shape, const NdStrides& sa, const NdStrides& sb, F&& f) {
  const auto call = [&](const BroadcastRun& r) -> bool {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const BroadcastRun&>>) {
      f(r);
      return true;
    } else {
      return static_cast<bool>(f(r));
    }
  };
  const std::uint64_t total = nd_volume(shape);
  if (total == 0) return true;
  const std::size_t n = shape.size();
  if (n == 0) return call(BroadcastRun{0, 0, 0, 1, 1, 1});
  const NdStrides dense = nd_row_major_strides(shape);
  const auto is_dense = [&](const NdStrides& s) {
    for (std::size_t i = 0; i < n; ++i)
      if (shape[i] != 1 && s[i] != dense[i]) return false;
    return true;
  };
  if (is_dense(sa) && is_dense(sb)) return call(BroadcastRun{0, 0, 0, total, 1, 1});
  const std::uint64_t inner = shape[n - 1];
  std::vector<std::uint64_t> idx(n, 0);
  BroadcastRun run{0, 0, 0, inner, sa[n - 1], sb[n - 1]};
  while (true) {
    if (!call(run)) return false;
    run.out += inner;
    // The next row: the last axis but one that has not run out moves on, those after it restart.
    std::size_t k = n - 1;
    while (true) {
      if (k == 0) return true;
      --k;
      if (++idx[k] < shape[k]) {
        run.a += sa[k];
        run.b += sb[k];
        break;
      }
      run.a -= sa[k] * static_cast<std::int64_t>(shape[k] - 1);
      run.b -= sb[k] * static_cast<std::int64_t>(shape[k] - 1);
      idx[k] = 0;
    }
  }
}

}  // namespace npu_utils
