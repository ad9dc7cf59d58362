// Biases and lookup tables in their lowered layouts.
#include <gtest/gtest.h>

#include <cstring>

#include "lowering_fixtures.h"
#include "npu_config/config.h"
#include "npu_utils/testing.h"

using namespace npu_ir_common;
using namespace lowering_test;
using npu_utils::testing::error_of;
using npu_utils::testing::kNoError;

namespace {
using A = Axis;

Tensor bias(uint64_t w, int32_t zero_point = 0) {
  std::vector<int8_t> v(w);
  for (uint64_t i = 0; i < w; ++i) v[i] = static_cast<int8_t>(i + 1);
  return Tensor::create(labeled({{A::Width, w}}), ElementType::new_int8(zero_point, 0.1), Storage::from_vec(std::move(v)));
}

LoweredBiasShape bias_target(uint64_t ho, uint64_t groups, uint64_t wo, uint64_t wt, uint64_t c, uint64_t ow,
                             bool broadcasted = false) {
  LoweredBiasShape t;
  t.original_group = groups;
  t.original_width = ow;
  t.broadcasted = broadcasted;
  t.axis_size_map = AxisSizeMap{{A::HeightOuter, ho}, {A::GroupOuter, t.group_partitions()}, {A::WidthOuter, wo},
                                {A::Width, wt},       {A::Height, 1},                        {A::Channel, c}};
  return t;
}

// The lowered table shape for the configuration's ports and an entry width h.
LoweredTableShape table_target(uint64_t h) {
  const uint64_t P = npu_config::global_config().num_table_ports;
  const AxisSizeMap S = TensorShape::lowered_table_axis_size_map(P * 256 * h, h);
  return LoweredTableShape::create(S.get(A::BatchOuter),
                                   S.get(A::WidthOuter) * S.get(A::ChannelOuter) * S.get(A::HeightOuter),
                                   S.get(A::Height) * S.get(A::Batch) * S.get(A::Channel), S.get(A::Width));
}
}  // namespace

TEST(BiasLowering, LayoutExamples) {
  struct Row {
    const char* what;
    Tensor src;
    LoweredBiasShape target;
    std::vector<int8_t> expected;
  };
  std::vector<int8_t> twice;
  for (int k = 0; k < 2; ++k)
    for (int8_t i = 1; i <= 12; ++i) twice.push_back(i);
  const Row rows[] = {
      {"one group, once per HeightOuter", bias(12), bias_target(2, 1, 2, 2, 3, 6), twice},
      {"three groups padded to four", bias(12, -2), bias_target(1, 3, 1, 2, 2, 4),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, -2, -2, -2, -2}},
      {"short groups padded", bias(4, 7), bias_target(1, 2, 1, 2, 2, 4), {1, 2, 7, 7, 3, 4, 7, 7}},
      {"long groups cut", bias(6), bias_target(1, 1, 1, 2, 2, 4), {1, 2, 3, 4}},
      {"broadcast: c values at Width 0", bias(6, 3), bias_target(1, 1, 2, 3, 2, 5, true),
       {1, 2, 3, 3, 3, 3, 3, 4, 3, 3, 3, 3}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Tensor t = r.src;
    t.lower_bias(r.target);
    EXPECT_EQ(t.shape(), TensorShape(r.target));
    EXPECT_EQ(elements<int8_t>(t), r.expected);
  }
}

TEST(BiasLowering, RoundTripAndFailures) {
  for (const auto& [w, target] : {std::pair<uint64_t, LoweredBiasShape>{12, bias_target(2, 1, 2, 2, 3, 6)},
                                  {12, bias_target(1, 3, 1, 2, 2, 4)},
                                  {6, bias_target(2, 2, 2, 1, 2, 2)}}) {
    Tensor t = bias(w);
    t.lower_bias(target);
    t.unlower_bias(target.original_group, w / target.original_group);
    EXPECT_EQ(t, bias(w));
  }
  Tensor lowered_b = bias(12);
  lowered_b.lower_bias(bias_target(1, 3, 1, 2, 2, 4));
  const Tensor before = lowered_b;
  EXPECT_EQ(error_of([&] { lowered_b.unlower_bias(5, 4); }), "sliced size must be smaller or equal to original size");
  EXPECT_EQ(lowered_b, before);
  Tensor plain = bias(12);
  EXPECT_EQ(error_of([&] { plain.unlower_bias(1, 12); }),
            "tensor shape(" + plain.shape().to_string() + ") should be a lowered bias.");
  EXPECT_EQ(error_of([&] { plain.lower_bias(bias_target(1, 5, 1, 2, 2, 4)); }), "bias length(12) should be a multiple of 5");
  EXPECT_EQ(plain, bias(12));
}

TEST(TableLowering, EveryByteLandsAtItsLayoutPosition) {
  const uint64_t P = npu_config::global_config().num_table_ports;
  for (ElementKind kind : {ElementKind::Float32, ElementKind::Int32, ElementKind::Uint8, ElementKind::Int8}) {
    SCOPED_TRACE(std::string(kind_name(kind)));
    const uint64_t h = kind == ElementKind::Float32 || kind == ElementKind::Int32 ? 4 : 1;
    const Tensor src = random_tensor(labeled({{A::Width, 256}}), any_type(kind), 7);
    Tensor t = src;
    const LoweredTableShape target = table_target(h);
    t.lower_table(target);
    EXPECT_EQ(t.shape(), TensorShape(target));
    EXPECT_EQ(t.element_type(), h == 4 ? ElementType::new_int8(0, 1.0) : src.element_type());
    const AxisSizeMap S = TensorShape::lowered_table_axis_size_map(P * 256 * h, h);
    const uint64_t Bo = S.get(A::BatchOuter), Wo = S.get(A::WidthOuter), Co = S.get(A::ChannelOuter),
                   C = S.get(A::Channel), Ho = S.get(A::HeightOuter), H = S.get(A::Height), W = S.get(A::Width);
    const uint64_t rows = target.height(), cols = target.width(), outer = target.outer_width();
    const std::vector<uint8_t> in = bytes_of(src), out = bytes_of(t);
    ASSERT_EQ(out.size(), Bo * outer * rows * cols);
    for (uint64_t q = 0; q < Bo; ++q)
      for (uint64_t p = 0; p < P; ++p)
        for (uint64_t e = 0; e < 256; ++e)
          for (uint64_t b = 0; b < h; ++b) {
            const uint64_t wo = ((e / W) % Wo) * (Co * Ho) + (b / C) * Ho + p / H;
            const uint64_t hh = (e / (Wo * W)) * (C * H) + (b % C) * H + p % H;
            const uint64_t at = ((q * outer + wo) * rows + hh) * cols + e % W;
            ASSERT_EQ(out[at], in[e * h + (h - 1 - b)]) << q << " " << p << " " << e << " " << b;
          }
  }
  // 1.0f is stored most significant byte first: 63, -128, 0, 0.
  float one = 1.0f;
  std::vector<uint8_t> bytes(256 * 4, 0);
  std::memcpy(bytes.data(), &one, 4);
  Tensor f = with_bytes(labeled({{A::Width, 256}}), ElementType::float32(), bytes);
  f.lower_table(table_target(4));
  {
    const AxisSizeMap S = TensorShape::lowered_table_axis_size_map(P * 256 * 4, 4);
    const uint64_t C = S.get(A::Channel), Ho = S.get(A::HeightOuter), H = S.get(A::Height);
    const LoweredTableShape target = table_target(4);
    std::vector<int8_t> entry0;
    for (uint64_t b = 0; b < 4; ++b) {
      const uint64_t wo = (b / C) * Ho, hh = (b % C) * H;
      entry0.push_back(elements<int8_t>(f)[(wo * target.height() + hh) * target.width()]);
    }
    EXPECT_EQ(entry0, (std::vector<int8_t>{63, -128, 0, 0}));
  }
  f.unlower_table(ElementType::float32());
  EXPECT_EQ(bytes_of(f), bytes);
}

TEST(TableLowering, RoundTripsAndFailures) {
  for (ElementKind kind : {ElementKind::Int32, ElementKind::Uint8}) {
    const Tensor src = random_tensor(labeled({{A::Width, 256}}), any_type(kind), 11);
    Tensor t = src;
    t.lower_table(table_target(kind == ElementKind::Int32 ? 4 : 1));
    t.unlower_table(src.element_type());
    EXPECT_EQ(t, src);
  }
  struct Row {
    Tensor src;
    std::string error;
  };
  Row rows[] = {
      {random_tensor(labeled({{A::Width, 255}}), ElementType::new_int8(0, 0.1), 1),
       "Unlowered table shape([255]) should be [256]"},
      {random_tensor(labeled({{A::Height, 1}, {A::Width, 256}}), ElementType::new_int8(0, 0.1), 1),
       "Unlowered table shape([1, 256]) should be [256]"},
      {random_tensor(labeled({{A::Width, 256}}), any_type(ElementKind::Int16), 1),
       "a lookup table of element type Int16 cannot be lowered"},
  };
  for (Row& r : rows) {
    const Tensor before = r.src;
    EXPECT_EQ(error_of([&] { r.src.lower_table(table_target(1)); }), r.error);
    EXPECT_EQ(r.src, before);
  }
  Tensor b = random_tensor(bias_target(1, 1, 1, 2, 2, 4), ElementType::new_int8(0, 0.1), 3);
  const Tensor before = b;
  EXPECT_EQ(error_of([&] { b.unlower_table(ElementType::float32()); }),
            "tensor shape(" + b.shape().to_string() + ") should be a lowered table.");
  EXPECT_EQ(b, before);
}
