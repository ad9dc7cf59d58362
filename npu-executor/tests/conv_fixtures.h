// Tensor builders of the convolution family's tests beyond the shared ones: random fills and
// the quantized types.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "layout_test_support.h"
#include "npu_alu/bf16.h"
#include "npu_ir_common/buffer.h"
#include "npu_ir_common/element_type.h"
#include "npu_ir_common/shape.h"
#include "npu_ir_common/tensor.h"

namespace npu_executor_common::testing {

// An unlabeled shape, under the name the convolution tests use.
TensorShape unlabeled(std::vector<uint64_t> s);

template <class T>
std::vector<T> random_values(std::size_t n, std::mt19937& rng, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(d(rng));
  return v;
}
std::vector<float> random_floats(std::size_t n, std::mt19937& rng);
std::vector<npu_alu::bf16> to_bf16(const std::vector<float>& v);

// The sizes of a 2-D convolution over an [N, H, W, C] input padded per side.
struct PlainConvSizes {
  uint64_t n, h, w, c, co, kh, kw, sh, sw, dh, dw, groups, top, bottom, left, right;
};

// The plain 2-D convolution loop in the order the operators define: for every output (n, y, x,
// o) in row-major order, acc = start(o), then for each filter row, filter column and input
// channel of o's group, acc = tap(acc, o, filter index, inside, input index) (a padded tap is not
// inside; its input index is 0). Filter [C_out, KH, KW, C / groups], input [N, H, W, C], both
// row-major; the outputs come in [N, OH, OW, C_out] order.
template <class Acc, class Start, class Tap>
std::vector<Acc> plain_conv_loop(const PlainConvSizes& k, Start start, Tap tap) {
  const uint64_t hp = k.h + k.top + k.bottom, wp = k.w + k.left + k.right;
  const uint64_t oh = (hp - ((k.kh - 1) * k.dh + 1)) / k.sh + 1, ow = (wp - ((k.kw - 1) * k.dw + 1)) / k.sw + 1;
  const uint64_t cg = k.c / k.groups, per = k.co / k.groups;
  std::vector<Acc> out;
  for (uint64_t n = 0; n < k.n; ++n)
    for (uint64_t y = 0; y < oh; ++y)
      for (uint64_t q = 0; q < ow; ++q)
        for (uint64_t o = 0; o < k.co; ++o) {
          Acc acc = start(o);
          for (uint64_t i = 0; i < k.kh; ++i)
            for (uint64_t j = 0; j < k.kw; ++j)
              for (uint64_t ci = 0; ci < cg; ++ci) {
                const int64_t yy = int64_t(y * k.sh + i * k.dh) - int64_t(k.top);
                const int64_t xx = int64_t(q * k.sw + j * k.dw) - int64_t(k.left);
                const bool inside = yy >= 0 && xx >= 0 && yy < int64_t(k.h) && xx < int64_t(k.w);
                const uint64_t pixel = inside ? (n * k.h + uint64_t(yy)) * k.w + uint64_t(xx) : 0;
                const uint64_t xi = inside ? pixel * k.c + o / per * cg + ci : 0;
                acc = tap(acc, o, ((o * k.kh + i) * k.kw + j) * cg + ci, inside, xi);
              }
          out.push_back(acc);
        }
  return out;
}

ElementType u8(int32_t zp, double scale);
ElementType i8(int32_t zp, double scale);
ElementType i32(double scale);

}  // namespace npu_executor_common::testing
