// The element-wise family's untyped broadcast walk and shape broadcast.
#include "elementwise_common.h"

#include <vector>

#include "npu_alu/shape.h"

namespace npu_executor_common::kernels {

using npu_utils::NdShape;
using npu_utils::NdStrides;

// Flattens a broadcast into runs for the callback, carrying the operand offsets from run to run
// like an odometer rather than recomputing them from the indices.
void walk_broadcast(const NdShape& shape, const NdStrides& sa, const NdStrides& sb,
                    const std::function<void(const BroadcastRun&)>& f) {
  const uint64_t total = npu_utils::nd_volume(shape);
  if (total == 0) return;
  const size_t n = shape.size();
  if (n == 0) {
    // A scalar has volume 1 but no last axis for the code below to index.
    f(BroadcastRun{0, 0, 0, 1, 1, 1});
    return;
  }
  const NdStrides dense = npu_utils::nd_row_major_strides(shape);
  auto is_dense = [&](const NdStrides& s) {
    // An axis of size 1 is never stepped along, so its stride may differ, as a broadcast 0 does.
    for (size_t i = 0; i < n; ++i)
      if (shape[i] != 1 && s[i] != dense[i]) return false;
    return true;
  };
  if (is_dense(sa) && is_dense(sb)) {
    f(BroadcastRun{0, 0, 0, total, 1, 1});
    return;
  }
  const uint64_t inner = shape[n - 1];
  std::vector<uint64_t> idx(n, 0);
  BroadcastRun run{0, 0, 0, inner, sa[n - 1], sb[n - 1]};
  while (true) {
    f(run);
    run.out += inner;
    size_t k = n - 1;
    while (true) {
      if (k == 0) return;
      --k;
      if (++idx[k] < shape[k]) {
        run.a += sa[k];
        run.b += sb[k];
        break;
      }
      // The failed increment moved no offset, so only shape[k] - 1 strides are undone: with shape
      // [2, 2, 3] and sa [6, 3, 1], a goes 0, 3, back to 0, then 6.
      run.a -= sa[k] * static_cast<int64_t>(shape[k] - 1);
      run.b -= sb[k] * static_cast<int64_t>(shape[k] - 1);
      idx[k] = 0;
    }
  }
}

NdShape broadcast_or_error(const NdShape& lhs, const NdShape& rhs) {
  const std::vector<std::vector<uint64_t>> shapes{lhs, rhs};
  auto common = npu_alu::broadcast_shapes(shapes);
  // An empty result means conflicting sizes, so callers get a shape or an exception.
  if (!common)
    throw npu::Error("incompatible shapes: " + npu_utils::nd_list_text(lhs) + ", " + npu_utils::nd_list_text(rhs));
  return NdShape(common->begin(), common->end());
}

}  // namespace npu_executor_common::kernels
