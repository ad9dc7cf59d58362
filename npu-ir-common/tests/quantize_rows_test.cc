// The float-to-code routes: the vector member against the plain loop over edge values, random
// floats and (for two types) every float; the code-to-float rows against the scalar dequantization
// for every code; tensors set from floats, and from dequantized codes, against their double arrays.
#include "npu_ir_common/quantize_rows.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "../src/quantize_rows_avx512.h"
#include "npu_alu/quantize.h"
#include "npu_ir_common/shape_kinds.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/testing.h"

using namespace npu_ir_common;
using npu_utils::CpuLevel;
using npu_utils::NdArray;

namespace {

struct Parameter {
  double scale;
  int32_t zp;
};

// Scales and zero points that reach every branch: negative and subnormal scales, quotients past
// i64, and zero points so far out that lo - zp or hi - zp leaves i32 (the plain loop then serves).
const Parameter kParameters[] = {
    {0.0123, -3},     {1.0 / 255, 0},    {0.5, 127},        {-0.25, 5},          {1e-300, 1},
    {4.9e-324, -1},   {1e30, 0},         {3.0, 255},        {0.1, -128},         {1.0, INT32_MAX},
    {1.0, INT32_MIN}, {2.0, INT32_MAX - 200}, {2.0, INT32_MIN + 100}, {0.7, 1000000},
};

std::vector<float> edge_values() {
  std::vector<float> v = {0.0f, -0.0f, NAN, -NAN, INFINITY, -INFINITY, FLT_MAX, -FLT_MAX, FLT_MIN, -FLT_MIN,
                          FLT_TRUE_MIN, -FLT_TRUE_MIN, 1e-30f, 3e38f, 127.5f, -128.5f, 255.5f, 0.5f, -0.5f,
                          1.5f, -1.5f, 2.5f, -2.5f, 0.49999997f, -0.49999997f, 128.0f, -129.0f, 256.0f, 1e10f,
                          std::bit_cast<float>(0x7f800001u), std::bit_cast<float>(0xffc00001u)};
  // Infinities among finite values only (no NaN sends their group of eight or sixteen to the
  // plain loop), for the negative scales whose quotients turn their signs.
  for (int i = 0; i < 48; ++i) v.push_back(i % 5 == 0 ? INFINITY : i % 7 == 0 ? -INFINITY : i % 2 ? 1e30f : 0.25f * i);
  // Halves and their float neighbours in units of the parameters' scales.
  for (const Parameter& p : kParameters) {
    for (int k = -300; k <= 300; k += 7) {
      const float h = static_cast<float>((k + 0.5) * p.scale);
      v.insert(v.end(), {h, std::nextafter(h, INFINITY), std::nextafter(h, -INFINITY)});
    }
  }
  return v;
}

template <class S>
void expect_rows_agree(const std::vector<float>& values, const Parameter& p, const char* what) {
  // Every length up to two sixteens and one past (each tail of the masked vector), and the whole
  // list at odd offsets.
  std::vector<size_t> lengths(34);
  for (size_t n = 0; n < lengths.size(); ++n) lengths[n] = n;
  lengths.insert(lengths.end(), {40, values.size()});
  for (size_t start : {size_t{0}, size_t{1}, size_t{3}}) {
    for (size_t n : lengths) {
      if (start + n > values.size()) continue;
      // Guard codes past the row, which no member may write (a tail's mask one lane too wide).
      constexpr size_t kGuard = 16;
      std::vector<S> plain(n), vec(n + kGuard, static_cast<S>(0x5A));
      // The plain loop itself (under NPU_CPU_LEVEL=simde-avx512 every request takes the portable
      // second build's AVX-512 member).
      for (size_t i = 0; i < n; ++i)
        plain[i] = static_cast<S>(quantize_valid(values[start + i], p.zp, p.scale, std::numeric_limits<S>::min(),
                                                 std::numeric_limits<S>::max()));
      // Each vector member where the machine has it (the AVX-512 one hands its rare groups, and a
      // tail near a half, to the AVX2 one).
      for (CpuLevel level : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512}) {
        quantize_f32_row(values.data() + start, n, p.zp, p.scale, vec.data(), level);
        for (size_t i = n; i < n + kGuard; ++i) ASSERT_EQ(int{vec[i]}, 0x5A) << what << " wrote past a row of " << n;
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(int{plain[i]}, int{vec[i]})
              << what << " value " << values[start + i] << " (bits 0x" << std::hex
              << std::bit_cast<uint32_t>(values[start + i]) << std::dec << ") scale " << p.scale << " zp " << p.zp
              << " level " << npu_utils::cpu_level_name(level);
        }
      }
    }
  }
}

TEST(QuantizeF32Row, VectorMemberGivesThePlainCodes) {
  std::vector<float> values = edge_values();
  std::mt19937 rng(76);
  for (int i = 0; i < 20000; ++i) values.push_back(std::bit_cast<float>(static_cast<uint32_t>(rng())));
  std::uniform_real_distribution<float> near(-400.0f, 400.0f);
  for (int i = 0; i < 20000; ++i) values.push_back(near(rng));
  for (const Parameter& p : kParameters) {
    std::vector<float> scaled = values;
    std::uniform_real_distribution<double> unit(-200.0, 200.0);
    for (int i = 0; i < 4000; ++i) scaled.push_back(static_cast<float>(unit(rng) * p.scale));
    expect_rows_agree<int8_t>(scaled, p, "Int8");
    expect_rows_agree<uint8_t>(scaled, p, "Uint8");
  }
}

// The AVX-512 members serve a request at the Avx512 level where the process runs them, and under
// NPU_CPU_LEVEL=simde-avx512 every request from the portable second build (the test above then
// compares those with the plain loop): a level that ran the narrower members instead would pass
// and test nothing.
TEST(QuantizeF32Row, TheWideMembersServeTheirLevel) {
  using npu_ir_common::quantize_rows::quantize_row_wide_members;
  if (const std::optional<CpuLevel> emulated = npu_utils::portable_intrinsics_level()) {
    for (CpuLevel level : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512})
      EXPECT_EQ(quantize_row_wide_members(level) != nullptr, *emulated == CpuLevel::Avx512);
    return;
  }
  EXPECT_EQ(quantize_row_wide_members(CpuLevel::Avx512) != nullptr, npu_utils::cpu_allows(CpuLevel::Avx512));
  EXPECT_EQ(quantize_row_wide_members(CpuLevel::Avx2), nullptr);
  EXPECT_EQ(quantize_row_wide_members(CpuLevel::Portable), nullptr);
}

// Every float of either sign from 2^-10 to 2^3, for one signed and one unsigned per-tensor type:
// the magnitudes whose codes lie between rounding to the zero point and the range's bounds. (All
// 2^32 patterns agree too, but take over a minute.)
TEST(QuantizeF32Row, EveryFloatOfTheCodeRangeGivesThePlainCode) {
  // There every request takes the portable build's member, the plain loop's stand-in here too.
  if (npu_utils::portable_intrinsics_level()) GTEST_SKIP() << "NPU_CPU_LEVEL names a portable-intrinsics level";
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<float> values(kChunk);
  std::vector<int8_t> plain(kChunk), vec(kChunk);
  std::vector<uint8_t> uplain(kChunk), uvec(kChunk);
  const uint32_t first = std::bit_cast<uint32_t>(0x1p-10f), last = std::bit_cast<uint32_t>(0x1p3f);
  for (uint32_t sign : {0u, 0x80000000u}) {
    for (uint32_t base = first; base < last; base += kChunk) {
      for (size_t i = 0; i < kChunk; ++i) values[i] = std::bit_cast<float>(sign | (base + static_cast<uint32_t>(i)));
      quantize_f32_row(values.data(), kChunk, -3, 0.0123, plain.data(), CpuLevel::Portable);
      quantize_f32_row(values.data(), kChunk, -3, 0.0123, vec.data(), CpuLevel::Avx512);
      quantize_f32_row(values.data(), kChunk, 17, 1.0 / 255, uplain.data(), CpuLevel::Portable);
      quantize_f32_row(values.data(), kChunk, 17, 1.0 / 255, uvec.data(), CpuLevel::Avx512);
      if (plain == vec && uplain == uvec) continue;
      for (size_t i = 0; i < kChunk; ++i) {
        ASSERT_EQ(int{plain[i]}, int{vec[i]}) << "Int8 value " << values[i];
        ASSERT_EQ(int{uplain[i]}, int{uvec[i]}) << "Uint8 value " << values[i];
      }
    }
  }
}

// Every code of each 8- and 16-bit type, at every level, gives the float of the scalar
// dequantization bit for bit: scales whose products are subnormal floats, underflow to zero or
// overflow floats or doubles, negative scales, and zero points at the codes' bounds and so far out
// that a difference leaves i32 (the same failure then). The 8-bit rows of 1024 codes or more take
// float lanes where they agree with the scalar floats for every code: scales that are floats, that
// round to a float of the other sign's rest, to a subnormal or an infinite float, and differences
// past a float's 24 bits are among them. Rows start off the vector width and end around it (16-bit
// rows once, at the start).
template <class S>
void expect_every_code_dequantizes(const char* what) {
  std::vector<S> codes;
  for (int64_t v = std::numeric_limits<S>::min(); v <= std::numeric_limits<S>::max(); ++v) codes.push_back(static_cast<S>(v));
  // The codes twice (8-bit ones five times, for the rows of float lanes), so that rows at an
  // offset still see every code.
  const size_t every = codes.size();
  for (int copies = sizeof(S) == 1 ? 4 : 1; copies > 0; --copies) codes.insert(codes.end(), codes.begin(), codes.begin() + every);
  const double scales[] = {0.0123, 1.0 / 255, -0.25, 1e-300, 4.9e-324, 0x1p-140, 1e-45, 3.0e38, 1e30, DBL_MAX, -DBL_MAX, 1.0,
                           0.0078125, -0.0123, 0x1.04c9111111111p-3, 0x1p-149, 0x1p-126, 0x1.fffffep127,
                           0x1.fffffefp127, 0x1.fffffe8p-100, 1.0 / 3};
  const int32_t zps[] = {0,         -128,      127,           255,           32767,       -32768, INT32_MAX,
                         INT32_MIN, INT32_MAX - 200, INT32_MIN + 300, 1 << 24, -(1 << 24) + 1, 1 << 23};
  std::vector<std::pair<size_t, size_t>> rows = {{0, every}, {5, 7}, {2, 8}, {9, 17}, {0, 0}};
  if (sizeof(S) == 1) rows.insert(rows.end(), {{1, every}, {3, every}, {0, 4 * every}, {7, 1024}, {2, 1037}});
  for (double scale : scales) {
    for (int32_t zp : zps) {
      for (CpuLevel level : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512}) {
        for (auto [start, n] : rows) {
          std::vector<float> got(n, 7.0f), want(n, 7.0f);
          const std::string got_error =
              npu_utils::testing::error_of([&] { dequantize_f32_row(codes.data() + start, n, zp, scale, got.data(), level); });
          const std::string want_error = npu_utils::testing::error_of([&] {
            for (size_t i = 0; i < n; ++i)
              want[i] = static_cast<float>(npu_alu::dequantize_valid_scale(int32_t{codes[start + i]}, zp, scale));
          });
          for (size_t i = 0; i < n && want_error == npu_utils::testing::kNoError; ++i) {
            ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
                << what << " code " << int64_t{codes[start + i]} << " scale " << scale << " zp " << zp << " level "
                << npu_utils::cpu_level_name(level) << ": " << got[i] << " for " << want[i];
          }
          ASSERT_EQ(got_error, want_error) << what << " scale " << scale << " zp " << zp;
        }
      }
    }
  }
}

TEST(DequantizeF32Row, EveryCodeGivesTheScalarFloat) {
  expect_every_code_dequantizes<int8_t>("Int8");
  expect_every_code_dequantizes<uint8_t>("Uint8");
  expect_every_code_dequantizes<int16_t>("Int16");
}

ElementType quantized(ElementKind k, std::vector<std::pair<double, double>> params, std::vector<AxisIndex> axes = {}) {
  QuantizationInfo info;
  for (auto [lo, hi] : params) info.quantization_parameters.push_back(QuantizationParameter{lo, hi});
  info.axes = std::move(axes);
  return ElementType(k, std::move(info));
}

std::vector<uint8_t> bytes_of(const Buffer& b) { return {b.as_bytes().begin(), b.as_bytes().end()}; }

// A tensor set from float values holds the bytes of one set from their widened double array, for
// every target kind, per-axis parameters, views whose rows are not contiguous, and contiguous
// ones whose last axis is shorter than the vector width (one row of the whole tensor).
TEST(TensorSetF32Values, MatchesTheDoubleArray) {
  std::vector<float> data = edge_values();
  data.resize(2 * 3 * 5 * 7);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  for (size_t i = 60; i < data.size(); ++i) data[i] = normal(rng);
  for (const npu_utils::NdShape& dims : {npu_utils::NdShape{2, 3, 5, 7}, npu_utils::NdShape{7, 3, 10, 1}}) {
    const NdArray<float> source = NdArray<float>::from_vec(dims, data);
    struct Case {
      const char* name;
      ElementType type;
    } cases[] = {
        {"Int8", quantized(ElementKind::Int8, {{-1.28, 1.27}})},
        {"Uint8", quantized(ElementKind::Uint8, {{-0.3, 6.0}})},
        {"Uint8 per channel", quantized(ElementKind::Uint8, {{-1, 1}, {0, 2}, {-5, 0.5}}, {AxisIndex(1)})},
        {"Int8 per last axis",
         quantized(ElementKind::Int8, {{-1, 1}, {0, 2}, {-5, 0.5}, {-3, 3}, {-1, 8}, {-2, 2}, {-9, 1}}, {AxisIndex(3)})},
        {"Int16", quantized(ElementKind::Int16, {{-3, 3}})},
        {"Int32", quantized(ElementKind::Int32, {{-3, 3}})},
        {"Int4", quantized(ElementKind::Int4, {{-1, 1}})},
        {"Int4Decoded", quantized(ElementKind::Int4Decoded, {{-1, 1}})},
        {"Float32", ElementType(ElementKind::Float32)},
        {"Float16", ElementType(ElementKind::Float16)},
        {"Bfloat16", ElementType(ElementKind::Bfloat16)},
        {"Int64", ElementType(ElementKind::Int64)},
        {"Bool", ElementType(ElementKind::Bool)},
    };
    for (const Case& c : cases) {
      for (bool transposed : {false, true}) {
        // A permuted view walks its rows with a step other than 1.
        NdArray<float> values = source;
        if (transposed) {
          const size_t perm[] = {0, 1, 3, 2};
          values.permute_axes(std::span<const size_t>(perm, 4));
        }
        const auto view = std::as_const(values).view();
        const std::vector<uint64_t> sizes(view.shape().begin(), view.shape().end());
        if (c.type.quantization_info() && !c.type.quantization_info()->axes.empty() &&
            c.type.quantization_info()->axes[0] == AxisIndex(3) && view.shape()[3] != 7)
          continue;  // seven parameters along an axis of another size
        const std::vector<float> row_major = view.to_vec();
        Tensor want, got;
        for (Tensor* t : {&want, &got}) {
          t->set_shape(TensorShape::unlabeled_from_sizes(sizes));
          t->set_element_type(c.type);
        }
        want.set_f64_array(NdArray<double>::from_vec(view.shape(), std::vector<double>(row_major.begin(), row_major.end())));
        got.set_f32_values(view);
        EXPECT_EQ(bytes_of(got.buffer()), bytes_of(want.buffer()))
            << c.name << (transposed ? " transposed" : "") << " last axis " << dims[3];
      }
    }
  }
}

// Contiguous floats into an 8-bit per-tensor type of a labeled or unlabeled tensor already of their
// sizes take a direct route; every other case the general one. Either way the float route gives
// what the double route (always the general one) gives: the same bytes and shape, or the same
// refusal with the tensor left as it was.
TEST(TensorSetF32Values, TheDirectRouteGivesTheGeneralResultAndRefusals) {
  const std::vector<float> data = {0.5f, -1.25f, NAN, INFINITY, -INFINITY, 3.0f, 1e10f, -0.0f, 0.01f, 2.5f, -7.0f, 0.75f};
  const TensorShape nhwc = LabeledShape(
      AxisSizeMap{{Axis::Batch, 1}, {Axis::Height, 2}, {Axis::Width, 2}, {Axis::Channel, 3}});
  const TensorShape nhcw = LabeledShape(
      AxisSizeMap{{Axis::Batch, 1}, {Axis::Height, 2}, {Axis::Channel, 3}, {Axis::Width, 2}});
  const npu_utils::NdShape dims = {1, 2, 2, 3};
  const ElementType i8 = quantized(ElementKind::Int8, {{-1.28, 1.27}});
  struct Case {
    const char* name;
    TensorShape shape;
    ElementType type;
    bool with_data;
  } cases[] = {
      {"labeled Int8", nhwc, i8, false},
      {"labeled Uint8 over data", nhwc, quantized(ElementKind::Uint8, {{-0.3, 6.0}}), true},
      {"unlabeled Int8", TensorShape::unlabeled_from_sizes(dims), i8, true},
      {"labeled Float32", nhwc, ElementType(ElementKind::Float32), true},
      // Other sizes: the sizes become the values'.
      {"labeled of other sizes", nhcw, i8, true},
      {"unlabeled of other sizes", TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{3, 2, 2, 1}), i8, false},
      // Refusals: another rank, an abnormal scale, two parameters of one per-tensor type.
      {"unlabeled of another rank", TensorShape::unlabeled_from_sizes(std::vector<uint64_t>{12}), i8, true},
      {"NaN scale", nhwc, quantized(ElementKind::Int8, {{NAN, NAN}}), true},
      {"two per-tensor parameters", nhwc, quantized(ElementKind::Uint8, {{-1, 1}, {0, 2}}), true},
  };
  const NdArray<float> values = NdArray<float>::from_vec(dims, data);
  const NdArray<double> doubles = NdArray<double>::from_vec(dims, std::vector<double>(data.begin(), data.end()));
  for (const Case& c : cases) {
    Tensor start;
    start.set_shape(c.shape);
    start.set_element_type(c.type);
    if (c.with_data) start.set_buffer_unchecked(Storage::from_vec(std::vector<uint8_t>(c.shape.buffer_volume() * c.type.size(), 7)));
    Tensor want = start, got = start;
    const std::string want_error = npu_utils::testing::error_of([&] { want.set_f64_array(doubles); });
    const std::string got_error = npu_utils::testing::error_of([&] { got.set_f32_values(std::as_const(values).view()); });
    EXPECT_EQ(got_error, want_error) << c.name;
    EXPECT_EQ(got.shape(), want.shape()) << c.name;
    EXPECT_EQ(bytes_of(got.buffer()), bytes_of(want.buffer())) << c.name;
    // (Not the whole record: a NaN parameter never equals itself.)
    if (want_error != npu_utils::testing::kNoError) {
      EXPECT_EQ(got.shape(), start.shape()) << c.name;
      EXPECT_EQ(bytes_of(got.buffer()), bytes_of(start.buffer())) << c.name;
    }
  }
}

template <class S>
Tensor codes_tensor(TensorShape shape, ElementType type, uint32_t seed) {
  std::vector<S> data(shape.buffer_volume());
  std::mt19937 rng(seed);
  for (S& v : data) v = static_cast<S>(rng());
  return Tensor::create(std::move(shape), std::move(type), Storage::from_vec(std::move(data)));
}

// A Float32 tensor set from a quantized one holds the bytes of one set from the source's double
// array: per-tensor and per-axis types, each integer kind, a padded layout; other targets take the
// double array itself.
TEST(TensorSetDequantizedValues, MatchesTheDoubleArray) {
  const std::vector<uint64_t> sizes = {2, 3, 5, 7};
  const TensorShape dense = TensorShape::unlabeled_from_sizes(sizes);
  const TensorShape padded = LoweredActivationShape::create_with(
      AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 2}, {Axis::ChannelOuter, 16}, {Axis::Height, 1},
                  {Axis::Channel, 1}, {Axis::Width, 3}},
      3, 32, 32);
  const Tensor sources[] = {
      codes_tensor<uint8_t>(dense, quantized(ElementKind::Uint8, {{-0.3, 6.0}}), 1),
      codes_tensor<int8_t>(dense, quantized(ElementKind::Int8, {{-1.28, 1.27}}), 2),
      codes_tensor<uint8_t>(dense, quantized(ElementKind::Uint8, {{-1, 1}, {0, 2}, {-5, 0.5}}, {AxisIndex(1)}), 3),
      codes_tensor<int16_t>(dense, quantized(ElementKind::Int16, {{-3, 3}}), 4),
      codes_tensor<int32_t>(dense, quantized(ElementKind::Int32, {{-3e-3, 3e-3}}), 5),
      codes_tensor<int8_t>(padded, quantized(ElementKind::Int8, {{-0.7, 2.0}}), 6),
  };
  for (const Tensor& source : sources) {
    for (ElementKind target : {ElementKind::Float32, ElementKind::Float16}) {
      Tensor want, got;
      for (Tensor* t : {&want, &got}) {
        t->set_shape(source.shape());
        t->set_element_type(ElementType(target));
      }
      want.set_f64_array(source.to_f64_array());
      got.set_dequantized_values(source);
      EXPECT_EQ(bytes_of(got.buffer()), bytes_of(want.buffer())) << source.element_type().fmt_display();
    }
  }
}

}  // namespace
