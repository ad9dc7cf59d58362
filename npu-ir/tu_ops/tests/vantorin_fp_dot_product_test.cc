// The second generation's dot-product engine over floating-point inputs, end to end through the
// vector floating-point unit model: lane products, tail sums and maxima, head contraction, MAC rows.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "npu_ir/tu_ops/vantorin/dot_product_engine.h"
#include "npu_utils/ndarray.h"
#include "opunit_test_util.h"

namespace v = npu_ir::tu_ops::vantorin;
namespace nc = npu_ir_common;
using namespace opunit_test;

namespace {

v::DotProductEngine engine(nc::BufferShape in, nc::ElementKind kind, v::HeadContractionMode head,
                           v::TailContractionMode tail, std::uint64_t mac_rows) {
  v::DotProductEngine e;
  e.input_shape = std::move(in);
  e.input_element_type = e.filter_element_type = nc::ElementType(kind);
  e.head_contraction_mode = std::move(head);
  e.tail_contraction_mode = std::move(tail);
  e.mac_rows = mac_rows;
  return e;
}

// Bfloat16 bytes of floats that bfloat16 holds exactly.
std::vector<std::uint8_t> bf16_bytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> out;
  for (float f : values) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
    out.push_back(static_cast<std::uint8_t>(bits >> 16));
    out.push_back(static_cast<std::uint8_t>(bits >> 24));
  }
  return out;
}

std::vector<float> floats(const nc::Tensor& t) { return npu_utils::array_into_vec(t.to_array<float>()); }

}  // namespace

TEST(VantorinFpDotProduct, Bfloat16SumsAndMaxima) {
  const auto cfg = vantorin1();
  // Two lane pairs of 32 bfloat16 values, summed in the unit (tail) and then across the lanes (head).
  std::vector<float> x, w;
  for (int i = 0; i < 32; ++i) x.push_back(1.0f), w.push_back(static_cast<float>(i));  // 0 + .. + 31 = 496
  for (int i = 0; i < 32; ++i) x.push_back(0.5f), w.push_back(i % 2 == 0 ? 2.0f : -4.0f);  // 16 - 32 = -16
  auto sum = engine(shape({}, {2}, {32}, 32), nc::ElementKind::Bfloat16, v::head_contraction::ContractionByAdd{{0}},
                    v::tail_contraction::ContractionByAdd{1}, 0);
  EXPECT_EQ(floats(sum.calculate(bytes(bf16_bytes(x)), bytes(bf16_bytes(w)), cfg)), (std::vector<float>{480.0f}));

  // No contraction: each cell is one lane product; -0 becomes +0, and a product below the
  // smallest normal float becomes zero.
  std::vector<float> px(32, 1.0f), pw(32, 0.0f);
  px[0] = -0.0f, pw[0] = 1.0f;
  px[1] = 3.0f, pw[1] = -0.25f;
  px[2] = std::ldexp(1.0f, -70), pw[2] = std::ldexp(1.0f, -70);
  auto products = engine(shape({}, {1}, {32}, 32), nc::ElementKind::Bfloat16, v::head_contraction::None{},
                         v::tail_contraction::None{}, 0);
  const std::vector<float> got = floats(products.calculate(bytes(bf16_bytes(px)), bytes(bf16_bytes(pw)), cfg));
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got[0]), 0u);
  EXPECT_EQ(got[1], -0.75f);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got[2]), 0u);

  // Max mode: the filter selects lanes 1, 5, .., 17 of the input -10, -9, .., 21.
  std::vector<float> mx, mask;
  for (int i = 0; i < 32; ++i) mx.push_back(static_cast<float>(i - 10)), mask.push_back(i % 4 == 1 && i < 20 ? 1.0f : 0.0f);
  auto max = engine(shape({}, {1}, {32}, 32), nc::ElementKind::Bfloat16, v::head_contraction::None{},
                    v::tail_contraction::ContractionByMax{1}, 0);
  EXPECT_EQ(floats(max.calculate(bytes(bf16_bytes(mx)), bytes(bf16_bytes(mask)), cfg)), (std::vector<float>{7.0f}));
}

TEST(VantorinFpDotProduct, Float8e4m3WithMacRows) {
  // One input lane of 64 Float8e4m3 values (1.0 and -0.5 alternating) against the four filter
  // lanes of the MAC rows, holding 1.0, 2.0, 3.0 and 4.0.
  std::vector<std::uint8_t> x(64), w;
  for (std::size_t i = 0; i < 64; ++i) x[i] = i % 2 == 0 ? 0x38 : 0xB0;
  for (std::uint8_t code : {0x38, 0x40, 0x44, 0x48}) w.insert(w.end(), 64, code);
  auto e = engine(shape({}, {1}, {64}, 64), nc::ElementKind::Float8e4m3, v::head_contraction::ContractionByAdd{{0}},
                  v::tail_contraction::ContractionByAdd{1}, 4);
  EXPECT_EQ(floats(e.calculate(bytes(x), bytes(w), vantorin1())), (std::vector<float>{16.0f, 32.0f, 48.0f, 64.0f}));
}
