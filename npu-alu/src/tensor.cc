// Padding, dilation and flipping of activation arrays.
#include "npu_alu/tensor.h"

#include <limits>
#include <string>

#include "npu_alu/pad_along_axis.h"
#include "npu_alu/shape.h"
#include "npu_utils/checked.h"
#include "npu_utils/error.h"

namespace npu_alu {

namespace {

using npu_utils::fail_checked;
using npu_utils::NdShape;

template <class T>
void require_rank4(const npu_utils::NdView<const T>& v) {
  if (v.ndim() != 4) throw npu::Panic("assertion failed: an activation array has four axes");
}

// The element count of a result must stay in the signed range the views index with.
NdShape checked_shape(NdShape shape) {
  std::uint64_t count = 1;
  for (std::uint64_t d : shape) count = fail_checked::mul<std::uint64_t>(count, d);
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw npu::Error("shape " + npu_utils::nd_list_text(shape) + " holds too many elements");
  return shape;
}

}  // namespace

template <class T>
npu_utils::NdArray<T> pad_spatial(const npu_utils::NdView<const T>& input, std::int64_t top, std::int64_t bottom,
                                  std::int64_t left, std::int64_t right, T fill) {
  require_rank4(input);
  const NdShape& s = input.shape();
  const auto h = fail_checked::to_i64(s[1]), w = fail_checked::to_i64(s[2]);
  const std::int64_t hp = fail_checked::add(fail_checked::add(h, top), bottom);
  const std::int64_t wp = fail_checked::add(fail_checked::add(w, left), right);
  if (hp <= 0) throw npu::Error("expected positive padded height but got " + std::to_string(hp));
  if (wp <= 0) throw npu::Error("expected positive padded width but got " + std::to_string(wp));
  const NdShape shape = checked_shape({s[0], static_cast<std::uint64_t>(hp), static_cast<std::uint64_t>(wp), s[3]});
  return npu_utils::NdArray<T>::from_fn(shape, [&](const NdShape& i) {
    // Checked: an extreme top or left would otherwise overflow the signed index.
    const std::int64_t sy = fail_checked::sub(static_cast<std::int64_t>(i[1]), top);
    const std::int64_t sx = fail_checked::sub(static_cast<std::int64_t>(i[2]), left);
    if (sy < 0 || sy >= h || sx < 0 || sx >= w) return fill;
    return input.at({i[0], static_cast<std::uint64_t>(sy), static_cast<std::uint64_t>(sx), i[3]});
  });
}

template <class T>
npu_utils::NdArray<T> dilate_spatial(const npu_utils::NdView<const T>& input, std::uint64_t fh, std::uint64_t fw,
                                     std::span<const T> fills) {
  require_rank4(input);
  // Checked first: no position is a multiple of a zero factor.
  if (fh == 0 || fw == 0) throw npu::Error(npu_utils::kRemByZero);
  if (fh == 1 && fw == 1) return input.to_owned();
  const NdShape& s = input.shape();
  // (H - 1) * fh + 1 by the dilated-size rule of the window arithmetic, height first: an empty
  // height or width fails there ("kernel(0) > 0"), as does an overflow.
  const std::uint64_t hd = dilated_kernel_size(s[1], fh), wd = dilated_kernel_size(s[2], fw);
  if (fills.size() != s[0] && fills.size() != 1) throw npu::Error("per-channel or per-layer quantization");
  const NdShape shape = checked_shape({s[0], hd, wd, s[3]});
  return npu_utils::NdArray<T>::from_fn(shape, [&](const NdShape& i) {
    if (i[1] % fh == 0 && i[2] % fw == 0) return input.at({i[0], i[1] / fh, i[2] / fw, i[3]});
    return fills.size() == 1 ? fills[0] : fills[i[0]];
  });
}

template <class T>
npu_utils::NdArray<T> flip_spatial(const npu_utils::NdView<const T>& input) {
  require_rank4(input);
  return input.slice({npu_utils::SliceRange::full(), {0, std::nullopt, -1}, {0, std::nullopt, -1}, npu_utils::SliceRange::full()})
      .to_owned();
}

template <class T>
npu_utils::NdArray<T> pad_axis(const npu_utils::NdView<const T>& input, std::size_t axis, std::uint64_t before,
                               std::uint64_t after, T fill) {
  if (axis >= input.ndim())
    throw npu::Error("axis " + std::to_string(axis) + " is out of bounds for an array of " + std::to_string(input.ndim()) +
                     " axes");
  return pad_along_axis<T>(input, axis, before, after, fill);
}

#define NPU_ALU_SPATIAL(T)                                                                                            \
  template npu_utils::NdArray<T> pad_spatial<T>(const npu_utils::NdView<const T>&, std::int64_t, std::int64_t,        \
                                                std::int64_t, std::int64_t, T);                                       \
  template npu_utils::NdArray<T> dilate_spatial<T>(const npu_utils::NdView<const T>&, std::uint64_t, std::uint64_t,   \
                                                   std::span<const T>);                                               \
  template npu_utils::NdArray<T> flip_spatial<T>(const npu_utils::NdView<const T>&);
NPU_ALU_SPATIAL(std::int8_t)
NPU_ALU_SPATIAL(std::uint8_t)
#undef NPU_ALU_SPATIAL
#define NPU_ALU_PAD_AXIS(T) \
  template npu_utils::NdArray<T> pad_axis<T>(const npu_utils::NdView<const T>&, std::size_t, std::uint64_t, std::uint64_t, T);
NPU_ALU_PAD_AXIS(std::int8_t)
NPU_ALU_PAD_AXIS(std::uint8_t)
NPU_ALU_PAD_AXIS(bf16)
NPU_ALU_PAD_AXIS(float)
#undef NPU_ALU_PAD_AXIS

}  // namespace npu_alu
