// Stride layouts: explicit strides and the buffer length they require.
#include "npu_ir_common/strided_layout.h"

#include "shape_math.h"

namespace npu_ir_common {

std::vector<uint64_t> row_major_strides(const std::vector<uint64_t>& sizes) {
  std::vector<uint64_t> st(sizes.size());
  uint64_t r = 1;
  // Walks from the last axis: sizes [2, 3, 4] give strides [12, 4, 1]. The final product, 24 here,
  // is also formed, so a total volume that overflows panics even if every stride fits.
  for (size_t i = sizes.size(); i-- > 0;) {
    st[i] = r;
    r = panic_checked::mul<uint64_t>(r, sizes[i]);
  }
  return st;
}

std::vector<uint64_t> StrideLayout::effective_strides() const {
  if (strides.empty()) return row_major_strides(dims);
  if (strides.size() != dims.size())
    npu::panic("assertion `left == right` failed\n  left: " + std::to_string(strides.size()) +
                  "\n right: " + std::to_string(dims.size()));
  return strides;
}

std::pair<std::vector<uint64_t>, std::vector<int64_t>> StrideLayout::into_stride_shape() && {
  std::vector<int64_t> st;
  // Must run before dims is moved out, because effective_strides() reads it.
  for (uint64_t s : effective_strides()) st.push_back(panic_checked::to_i64(s));
  return {std::move(dims), std::move(st)};
}

uint64_t StrideLayout::required_len() const {
  if (strides.empty()) return panic_checked::product(dims);
  if (strides.size() != dims.size()) npu::panic("dims and strides differ in length");
  // An empty axis needs no elements, and returning here keeps dims[i] - 1 below from wrapping
  // around.
  for (uint64_t d : dims)
    if (d == 0) return 0;
  uint64_t len = 1;
  // Adds up the last element's position: dims [2, 3] with strides [4, 1] need 1 + 4 + 2 = 7.
  for (size_t i = 0; i < dims.size(); ++i) len = panic_checked::add<uint64_t>(len, panic_checked::mul<uint64_t>(dims[i] - 1, strides[i]));
  return len;
}

}  // namespace npu_ir_common
