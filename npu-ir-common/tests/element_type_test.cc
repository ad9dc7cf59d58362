// Tests of element kinds, storage arithmetic, predicates and text forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "npu_ir_common/element_type.h"
#include "npu_utils/error.h"

namespace npu_ir_common {
namespace {

ElementType quantized(ElementKind k, std::vector<QuantizationParameter> params, std::vector<AxisIndex> axes = {}) {
  return ElementType(k, QuantizationInfo{std::move(params), std::move(axes)});
}

TEST(ElementKinds, StorageTable) {
  // Three elements show the rounding: 4-bit values need 12 bits, so 2 bytes, while size() reports
  // 1 byte for a single one. An empty debug text means that the row's debug form is not compared.
  struct Row {
    ElementType t;
    std::string_view short_name, debug;
    std::uint64_t size;
    std::uint32_t bits, values;
    std::uint64_t bytes_of_3;
  } rows[] = {
      {ElementType::float32(), "f32", "Float32", 4, 32, 1, 12},
      {quantized(ElementKind::Int32, {}), "i32", "Int32 { quantization_info: QuantizationInfo { quantization_parameters: [], axes: [] } }", 4, 32, 1, 12},
      {ElementType(ElementKind::Int64), "i64", "Int64", 8, 64, 1, 24},
      {ElementType(ElementKind::Float16), "f16", "Float16", 2, 16, 1, 6},
      {quantized(ElementKind::Int4, {}), "i4", "", 1, 4, 1, 2},
      {quantized(ElementKind::DoubleInt4, {}), "double_i4", "", 1, 8, 2, 3},
      {quantized(ElementKind::Int4Decoded, {}), "i4_decoded", "", 1, 8, 1, 3},
      {ElementType(ElementKind::Float8e5m2), "f8_e5", "Float8e5m2", 1, 8, 1, 3},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.t.short_name(), r.short_name);
    if (!r.debug.empty()) {
      EXPECT_EQ(r.t.fmt_debug(), r.debug);
    }
    EXPECT_EQ(r.t.size(), r.size) << r.short_name;
    EXPECT_EQ(r.t.bit_width(), r.bits) << r.short_name;
    EXPECT_EQ(r.t.values_per_element(), r.values) << r.short_name;
    EXPECT_EQ(r.t.bytes_for_elements(3), r.bytes_of_3) << r.short_name;
    EXPECT_EQ(r.t.bytes_for_elements(0), 0u);
  }
  EXPECT_EQ(ElementType(ElementKind::Float8e5m2).fmt_display(), "f8_e5");
  // Packed values are counted by bits, 24 / 4 = 6; dividing by size() would give 3. DoubleInt4
  // counts pairs, so 3 bytes are 3 elements holding 6 values.
  EXPECT_EQ(quantized(ElementKind::Int4, {}).elements_in_bytes(3), 6u);
  EXPECT_EQ(quantized(ElementKind::DoubleInt4, {}).elements_in_bytes(3), 3u);
  EXPECT_EQ(quantized(ElementKind::Int4Decoded, {}).elements_in_bytes(3), 3u);
  EXPECT_EQ(ElementType::float32().elements_in_bytes(8), 2u);
  EXPECT_EQ(ElementType(ElementKind::Int64).elements_in_bytes(8), 1u);
  // Six bytes are one and a half floats, and a partial element panics instead of being rounded
  // down.
  EXPECT_THROW(ElementType::float32().elements_in_bytes(6), npu::Panic);
  // The result, 2^63 bytes, would fit in 64 bits, yet the call panics: a byte total that fits is
  // not enough for a count to be accepted.
  EXPECT_THROW(quantized(ElementKind::Int4, {}).bytes_for_elements(~std::uint64_t{0}), npu::Panic);
  // 2^61 elements of 8 bytes are 2^64 bytes, one more than the largest 64-bit value, and would
  // wrap to 0.
  EXPECT_THROW(ElementType(ElementKind::Int64).bytes_for_elements(std::uint64_t{1} << 61), npu::Panic);
  // Uint8 cannot be built without quantization info, unlike Int64 and Float16 above.
  EXPECT_THROW(static_cast<void>(ElementType(ElementKind::Uint8)), npu::Panic);
}

TEST(ElementKinds, PredicatesAndDecoding) {
  auto per_axis = quantized(ElementKind::Int4, {{-1, 1}, {-2, 2}}, {AxisIndex(1)});
  EXPECT_TRUE(per_axis.is_per_axis_quantized());
  EXPECT_FALSE(per_axis.is_per_tensor_quantized());
  // Decoding changes Int4 to Int4Decoded and keeps the parameters and axes; Int16 comes back equal
  // to itself.
  auto decoded = per_axis.to_decoded();
  EXPECT_EQ(decoded.kind(), ElementKind::Int4Decoded);
  EXPECT_EQ(*decoded.quantization_info(), *per_axis.quantization_info());
  auto i16 = quantized(ElementKind::Int16, {{-1, 1}});
  EXPECT_EQ(i16.to_decoded(), i16);
  // The axes alone decide between the two: one axis with no parameters is per-axis, and two
  // parameters with no axis are per-tensor.
  EXPECT_TRUE(quantized(ElementKind::Int8, {}, {AxisIndex(0)}).is_per_axis_quantized());
  EXPECT_TRUE(quantized(ElementKind::Int8, {{0, 1}, {0, 2}}).is_per_tensor_quantized());
  EXPECT_FALSE(ElementType::float32().is_quantized());
  // The pointer is null for a type that is not quantized, so callers have to test it before
  // reading through it.
  EXPECT_EQ(ElementType::float32().quantization_info(), nullptr);
  // Equality compares bounds as floats.
  EXPECT_EQ(quantized(ElementKind::Int8, {{-0.0, 1}}), quantized(ElementKind::Int8, {{0.0, 1}}));
  auto nan = quantized(ElementKind::Int8, {{std::nan(""), 1}});
  // Follows from comparing as floats: a type with a NaN bound is not equal even to itself, so a
  // search by equality cannot find it.
  EXPECT_FALSE(nan == nan);
  EXPECT_NE(quantized(ElementKind::Int8, {{0, 1}}), quantized(ElementKind::Uint8, {{0, 1}}));
}

TEST(ElementKinds, NativeUnderDefaultConfig) {
  if (std::getenv("NPU_GLOBAL_CONFIG_PATH") || std::getenv("KRT_CONFIG_PATH")) {
    GTEST_SKIP() << "checks the default configuration, which NPU_GLOBAL_CONFIG_PATH or KRT_CONFIG_PATH replaces";
  }
  EXPECT_TRUE(quantized(ElementKind::Int8, {}).is_npu_native());
  EXPECT_TRUE(quantized(ElementKind::Int32, {}).is_npu_native());
  EXPECT_FALSE(quantized(ElementKind::Uint8, {}).is_npu_native());
  EXPECT_FALSE(ElementType(ElementKind::Float16).is_npu_native());
}

// Run by ctest with the hardware configuration named by tests/element_type.cmake.
TEST(ElementKindsEnv, NativeFollowsArchitecture) {
  const char* arch = std::getenv("NPU_TEST_ELEMENT_ARCH");
  // The skip leaves the test body, so the string below is never built from a null pointer.
  if (!arch) GTEST_SKIP() << "run by ctest with NPU_TEST_ELEMENT_ARCH";
  // The match is exact; under any other name both 16-bit float kinds are expected not to be
  // native.
  bool vantorin = std::string(arch) == "vantorin";
  EXPECT_EQ(ElementType(ElementKind::Float16).is_npu_native(), vantorin);
  EXPECT_EQ(ElementType::bfloat16().is_npu_native(), vantorin);
  EXPECT_TRUE(quantized(ElementKind::Int8, {}).is_npu_native());
  EXPECT_FALSE(quantized(ElementKind::Uint8, {}).is_npu_native());
}

TEST(ElementTypeText, DisplayAndDebug) {
  auto u8 = quantized(ElementKind::Uint8, {{0, 1}});
  // The scale is the span over 255 steps, 1 / 255 = 0.00392156862745098, and the number after each
  // x is the parameter count.
  EXPECT_EQ(u8.fmt_display(), "u8\n(axes: [], <(m: 0, M: 1) x 1>)\n(s: 0.00392156862745098, o: 0) x 1");
  EXPECT_EQ(u8.fmt_debug(),
            "Uint8 { quantization_info: QuantizationInfo { quantization_parameters: [QuantizationParameter { min: 0.0, "
            "max: 1.0 }], axes: [] } }");
  // The span is 255, so the scale is 1, and the zero point is -128 + 126.5 = -1.5. The expected -1
  // pins how that half is rounded: not away from zero to -2.
  EXPECT_TRUE(quantized(ElementKind::Int8, {{-126.5, 128.5}}).fmt_display().ends_with("(s: 1, o: -1) x 1"));
  auto per_axis = quantized(ElementKind::Int8, {{-1, 1}, {-2, 2}, {-3, 3}}, {AxisIndex(0)});
  // Only the first parameter is printed; the other two show up just in the count.
  EXPECT_EQ(per_axis.quantization_info()->fmt_display(), "(axes: [AxisIndex(0)], <(m: -1, M: 1) x 3>)");
  EXPECT_EQ((QuantizationParameter{-1, 0.5}.fmt_display()), "(m: -1, M: 0.5)");
  // Passing true selects the indented form, with one field per line and trailing commas. Debug
  // text writes whole bounds as 0.0 and 1.0, where display text writes 0 and 1.
  EXPECT_EQ(u8.fmt_debug(true),
            "Uint8 {\n"
            "    quantization_info: QuantizationInfo {\n"
            "        quantization_parameters: [\n"
            "            QuantizationParameter {\n"
            "                min: 0.0,\n"
            "                max: 1.0,\n"
            "            },\n"
            "        ],\n"
            "        axes: [],\n"
            "    },\n"
            "}");
  // Stored forms can hold no parameters, or bounds whose zero point leaves i32: still printable.
  EXPECT_EQ(quantized(ElementKind::Int8, {}).fmt_display(), "i8\n(axes: [], <none x 0>)\n(s: none, o: none) x 0");
  // Equal bounds have a span of zero, so there is no usable scale to divide by.
  EXPECT_NO_THROW(quantized(ElementKind::Int8, {{1e300, 1e300}}).fmt_display());
}

TEST(ElementTypeText, NegInfinityConstants) {
  // Each pattern is the sign bit, an exponent of all ones and a zero fraction. The bf16 value is
  // the upper half of the f32 one, and the f8_e5 value the upper byte of the f16 one.
  EXPECT_EQ(neg_infinity_f32, 0xFF800000u);
  EXPECT_EQ(neg_infinity_bf16, 0xFF80u);
  EXPECT_EQ(neg_infinity_f16, 0xFC00u);
  EXPECT_EQ(neg_infinity_f8_e5, 0xFCu);
}

}  // namespace
}  // namespace npu_ir_common
