// The in-place reading of small 8-bit tensors and the conversions that use it, against the
// requantize kernel's views on the same tensors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "executor_fixture.h"
#include "kernel_testing.h"
#include "npu_executor_common/kernels/core_requantize.h"
#include "npu_executor_common/kernels/dense_codes.h"

namespace npu_executor_common::testing {
namespace {

std::vector<uint8_t> bytes_of(const Buffer& b) { return {b.as_bytes().begin(), b.as_bytes().end()}; }

// convert_dense's bytes, which must be there, and the requantize kernel's.
void expect_kernels_bytes(const Tensor& in, const Tensor& out, const std::string& what) {
  const std::optional<Buffer> direct = kernels::convert_dense(in, out);
  ASSERT_TRUE(direct.has_value()) << what;
  EXPECT_EQ(bytes_of(*direct), bytes_of(kernels::calculate_requantize(in, out, -kInf, kInf))) << what;
}

TEST(DenseCodes, ConversionsGiveTheRequantizeKernelsBytes) {
  // Floats at awkward counts with the values a rounding or clamp could get wrong.
  constexpr float kF = std::numeric_limits<float>::infinity();
  const std::vector<float> special = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -2.5f, 126.5f, -128.5f, 1e30f, -1e30f,
                                      kF, -kF, std::numeric_limits<float>::quiet_NaN(), 1e-40f};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> spread(-3.0f, 3.0f);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::vector<ElementType> types = {int8(-1.0, 2.0), uint8(0.0, 6.0), uint8(-0.25, 0.0),
                                          int8(-0.001, 0.001)};
  for (size_t n : awkward_sizes()) {
    if (n == 0) continue;
    std::vector<float> floats(n);
    std::vector<uint8_t> codes(n);
    for (size_t i = 0; i < n; ++i) {
      floats[i] = i < special.size() ? special[i] : spread(rng);
      codes[i] = static_cast<uint8_t>(byte(rng));
    }
    for (const ElementType& type : types) {
      const std::string what = std::to_string(n) + " " + type.fmt_debug();
      // Quantize into the type, an unlabeled and a labeled shape; Dequantize back to floats.
      expect_kernels_bytes(tensor_of<float>(sizes({n}), {}, floats), shape_only(sizes({n}), type), what);
      const TensorShape labeled = npu_ir_common::TensorShape::from_four_sizes(1, 1, n, 1);
      expect_kernels_bytes(tensor_of<float>(labeled, {}, floats), shape_only(labeled, type), what);
      expect_kernels_bytes(tensor_of<uint8_t>(sizes({1, n}), type, codes), shape_only(sizes({1, n}), {}), what);
    }
  }
}

TEST(DenseCodes, OtherTensorsAreLeftToTheViews) {
  const ElementType q = int8(-1.0, 1.0);
  const Tensor codes = tensor_of<int8_t>(sizes({2, 2}), q, {1, 2, 3, 4});
  ASSERT_TRUE(kernels::dense_codes(codes).has_value());
  EXPECT_EQ(kernels::dense_codes(codes)->value(3), 4);
  // Per-axis parameters, no data, a buffer short of the elements, other kinds.
  const std::vector<double> scales = {0.1, 0.2};
  const ElementType per_axis = ElementType::new_int8_per_axis(scales, npu_ir_common::AxisIndex(0));
  EXPECT_FALSE(kernels::dense_codes(tensor_of<int8_t>(sizes({2, 2}), per_axis, {1, 2, 3, 4})).has_value());
  EXPECT_FALSE(kernels::dense_codes(shape_only(sizes({2, 2}), q)).has_value());
  Tensor short_buffer = shape_only(sizes({2, 2}), q);
  short_buffer.set_buffer_unchecked(npu_ir_common::Storage::from_vec(std::vector<int8_t>{1, 2, 3}));
  EXPECT_FALSE(kernels::dense_codes(short_buffer).has_value());
  EXPECT_FALSE(kernels::dense_codes(tensor_of<float>(sizes({2}), {}, {1, 2})).has_value());
  // Zero points so far out that a code's difference could leave 32 bits.
  using npu_ir_common::QuantizationParameter;
  const ElementType far(npu_ir_common::ElementKind::Int8,
                        npu_ir_common::QuantizationInfo{
                            {QuantizationParameter::from_scale_and_zero_point(npu_ir_common::ElementKind::Int8, 0.01,
                                                                              1100000000)},
                            {}});
  EXPECT_FALSE(kernels::code_parameters(far).has_value());
  // Conversions between sizes that differ, or between two 8-bit types.
  const Tensor floats = tensor_of<float>(sizes({4}), {}, {0.1f, 0.2f, 0.3f, 0.4f});
  EXPECT_FALSE(kernels::convert_dense(floats, shape_only(sizes({2, 2}), q)).has_value());
  EXPECT_FALSE(kernels::convert_dense(codes, shape_only(sizes({2, 2}), int8(-2.0, 2.0))).has_value());
}

}  // namespace
}  // namespace npu_executor_common::testing
