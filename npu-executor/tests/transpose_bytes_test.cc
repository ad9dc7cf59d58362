// The convolutions' axis-order copies of bytes (16 x 16 register tiles where the copy is a
// transpose) against the plain element loop, over every order of four axes at awkward sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#include "../src/kernels/convolution/conv_common.h"

namespace npu_executor_common::testing {
namespace {

using kernels::detail::copy_4d;

TEST(AxisOrderCopy, BytesInEveryAxisOrderAreThePlainLoopsAtAwkwardSizes) {
  const std::vector<std::array<std::uint64_t, 4>> sizes = {
      {1, 3, 48, 192}, {1, 200, 2, 96}, {1, 16, 1, 16}, {2, 17, 3, 33}, {1, 15, 16, 17}, {1, 1, 1, 1}, {1, 0, 4, 20}, {3, 31, 2, 47}};
  for (const auto& dims : sizes) {
    const std::uint64_t count = dims[0] * dims[1] * dims[2] * dims[3];
    std::vector<std::int8_t> data(count);
    for (std::uint64_t i = 0; i < count; ++i) data[i] = static_cast<std::int8_t>((i * 37 + 11) % 251);
    const npu_utils::NdView<const std::int8_t> whole(data.data(), npu_utils::NdShape(dims.begin(), dims.end()));
    std::array<std::size_t, 4> perm = {0, 1, 2, 3};
    do {
      SCOPED_TRACE(::testing::Message() << dims[0] << "x" << dims[1] << "x" << dims[2] << "x" << dims[3] << " order "
                                        << perm[0] << perm[1] << perm[2] << perm[3]);
      const npu_utils::NdView<const std::int8_t> v = whole.permuted(std::vector<std::size_t>(perm.begin(), perm.end()));
      const npu_utils::NdShape& d = v.shape();
      const std::array<std::uint64_t, 3> into = {d[1] * d[2] * d[3], d[2] * d[3], d[3]};
      // Poison beyond the copy's reach shows a write out of place.
      std::vector<std::int8_t> got(count + 64, 99), want(count + 64, 99);
      copy_4d(v, got.data(), into);
      const auto& st = v.strides();
      for (std::uint64_t a = 0; a < d[0]; ++a)
        for (std::uint64_t b = 0; b < d[1]; ++b)
          for (std::uint64_t c = 0; c < d[2]; ++c)
            for (std::uint64_t e = 0; e < d[3]; ++e) {
              want[a * into[0] + b * into[1] + c * into[2] + e] =
                  v.data()[static_cast<std::int64_t>(a) * st[0] + static_cast<std::int64_t>(b) * st[1] +
                           static_cast<std::int64_t>(c) * st[2] + static_cast<std::int64_t>(e) * st[3]];
            }
      ASSERT_EQ(got, want);
    } while (std::next_permutation(perm.begin(), perm.end()));
  }
}

// The padded copy's destination rows are longer than the source's: the tiles write at its stride.
TEST(AxisOrderCopy, BytesIntoWiderRowsLeaveTheGapsAlone) {
  const std::array<std::uint64_t, 4> dims = {1, 20, 5, 37};  // [N, C, H, W] read as [N, H, W, C]
  std::vector<std::uint8_t> data(dims[0] * dims[1] * dims[2] * dims[3]);
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  const npu_utils::NdView<const std::uint8_t> nchw(data.data(), npu_utils::NdShape(dims.begin(), dims.end()));
  const npu_utils::NdView<const std::uint8_t> nhwc = nchw.permuted({0, 2, 3, 1});
  const std::uint64_t h = 5, w = 37, c = 20, wp = w + 3;
  std::vector<std::uint8_t> got(h * wp * c, 7);
  copy_4d(nhwc, got.data(), {h * wp * c, wp * c, c});
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < wp; ++x)
      for (std::uint64_t k = 0; k < c; ++k) {
        const std::uint8_t want = x < w ? data[(k * h + y) * w + x] : 7;
        ASSERT_EQ(got[(y * wp + x) * c + k], want) << y << " " << x << " " << k;
      }
}

}  // namespace
}  // namespace npu_executor_common::testing
