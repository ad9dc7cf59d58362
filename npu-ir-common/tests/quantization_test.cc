// Tests of quantization parameters, derived values, quantized constructors and axis lookups.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "npu_ir_common/element_type.h"
#include "npu_ir_common/element_type_range.h"
#include "npu_utils/error.h"
#include "npu_utils/ndarray.h"
#include "npu_utils/testing.h"

namespace npu_ir_common {
namespace {

// The spacing of doubles at 1, about 2.2e-16. The tests below expect it in two places: as the max
// that create gives the range [0, 0], and as the scale of a stored zero-width range.
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Stores the parameters as given, without the widening and checks of
// QuantizationParameter::create. Tests can therefore hold ranges that create would change or
// refuse, such as {1, 2} or {2, 1}. Leaving out the axes gives a per-tensor type.
ElementType quantized(ElementKind k, std::vector<QuantizationParameter> params, std::vector<AxisIndex> axes = {}) {
  return ElementType(k, QuantizationInfo{std::move(params), std::move(axes)});
}

using npu_utils::testing::error_of;

// create stretches a range until it contains zero: (2, 5) becomes (0, 5) and (-3, -1) becomes (-3,
// 0). A range that is still empty, (0, 0), gets kEps as its max so that its width is not zero. NaN
// fails the order check, and an infinite bound passes it but fails the check on the width.
TEST(QuantizationParameterNew, Table) {
  // The wanted bounds count only when error is null; rows with a message leave them at 0.
  struct Row {
    double min, max, want_min, want_max;
    const char* error;
  } rows[] = {
      {2, 5, 0, 5, nullptr},
      {-3, -1, -3, 0, nullptr},
      {0, 0, 0, kEps, nullptr},
      {3, 3, 0, 3, nullptr},
      {-2, -2, -2, 0, nullptr},
      {-1, 0.5, -1, 0.5, nullptr},
      {1, 0, 0, 0, "min_value(1) should be less than or equal to max_value(0)"},
      {std::nan(""), 1, 0, 0, "min_value(NaN) should be less than or equal to max_value(1)"},
      {-kInf, 0, 0, 0, "max(0)-min(-inf) should be finite number"},
  };
  for (const auto& r : rows) {
    if (r.error) {
      EXPECT_EQ(error_of([&] { QuantizationParameter::create(r.min, r.max); }), r.error);
    } else {
      auto p = QuantizationParameter::create(r.min, r.max);
      EXPECT_EQ(p.min, r.want_min) << r.min << "," << r.max;
      EXPECT_EQ(p.max, r.want_max) << r.min << "," << r.max;
    }
  }
  // -0.0 equals 0.0 under EXPECT_EQ, so only signbit can show that the sign of the minimum
  // survives.
  auto neg_zero = QuantizationParameter::create(-0.0, -0.0);
  EXPECT_TRUE(std::signbit(neg_zero.min));
  EXPECT_EQ(neg_zero.max, kEps);
}

// The scale is the width over the number of steps, 255 for 8-bit and 15 for 4-bit kinds, and the
// zero point is the kind's lowest value minus round(min / scale). For Uint8 over [-0.5, 1.5], min
// / scale is -63.75, which rounds to -64 and gives 64. Ties round away from zero: Int8 over
// [-126.5, 128.5] has scale 1, -126.5 goes to -127, and -128 + 127 is -1. Kinds without
// quantization answer scale 1 and zero point 0.
TEST(QuantizationArithmetic, ScalesAndZeroPoints) {
  struct Row {
    ElementType t;
    double scale;
    std::int32_t zero_point;
  } rows[] = {
      {quantized(ElementKind::Uint8, {{0, 1}}), 1.0 / 255, 0},
      {quantized(ElementKind::Uint8, {{-0.5, 1.5}}), 2.0 / 255, 64},
      {quantized(ElementKind::Int8, {{-126.5, 128.5}}), 1, -1},
      {quantized(ElementKind::Int8, {{-1, 1}}), 2.0 / 255, 0},
      {quantized(ElementKind::Int4, {{-1, 0.5}}), 0.1, 2},
      {quantized(ElementKind::Int8, {{0, 0}}), kEps, -128},
      {ElementType::float32(), 1, 0},
      {ElementType(ElementKind::Bool), 1, 0},
  };
  for (const auto& r : rows) {
    EXPECT_DOUBLE_EQ(r.t.scale(), r.scale) << r.t.fmt_debug();
    EXPECT_EQ(r.t.zero_point(), r.zero_point) << r.t.fmt_debug();
  }
  // The free function must agree with the member: the scale is 1.5 / 15 = 0.1, min / scale is -10,
  // and -8 + 10 = 2. For [0, 0] the quotient is 0, which leaves the lowest value, -8.
  EXPECT_EQ(zero_point_i4(-1.0, 0.5), 2);
  EXPECT_EQ(zero_point_i4(0.0, 0.0), -8);
  // The 8-bit float kinds have no scale to give and throw, yet their zero points can be asked for
  // and are a single 0.
  EXPECT_EQ(error_of([] { ElementType(ElementKind::Float8e4m3).scales(); }), "not yet implemented");
  EXPECT_EQ(ElementType(ElementKind::Float8e4m3).zero_points(), std::vector<std::int32_t>{0});
}

// Each parameter of a per-axis type gives what the type of that one parameter gives, the zero
// point's overflow included; an index past the parameters is refused.
TEST(QuantizationArithmetic, EachParametersScaleAndZeroPoint) {
  // The last entry is there to fail: its width is zero, so the scale is kEps and the zero point
  // cannot fit in 32 bits where it is computed from the range.
  const std::vector<QuantizationParameter> params = {{-1, 1}, {0, 0}, {-0.5, 1.5}, {-126.5, 128.5}, {1e300, 1e300}};
  for (const ElementKind k : {ElementKind::Int8, ElementKind::Uint8, ElementKind::Int32, ElementKind::Int4}) {
    const ElementType t = quantized(k, params, {AxisIndex(0)});
    for (std::size_t i = 0; i < params.size(); ++i) {
      const ElementType one = quantized(k, {params[i]});
      // Holds the failure message of the one-parameter type, or the text error_of gives when
      // nothing is thrown. The indexed query has to produce the same text either way.
      const std::string want = error_of([&] { one.scale_and_zero_point(); });
      EXPECT_EQ(error_of([&] { t.scale_and_zero_point_of(i); }), want) << i;
      // The values are compared only if the reference call succeeded; otherwise calling it again
      // here would throw out of the test.
      if (want == error_of([] {})) {
        EXPECT_EQ(t.scale_and_zero_point_of(i), one.scale_and_zero_point()) << i;
      }
    }
    // Valid indices are 0 to 4, so the parameter count itself is the first index to be refused.
    EXPECT_EQ(error_of([&] { t.scale_and_zero_point_of(params.size()); }), "quantization parameter 5 asked of a type with 5");
  }
  // A type without parameters still answers index 0, with the neutral pair.
  EXPECT_EQ(ElementType::float32().scale_and_zero_point_of(0), (std::pair<double, std::int32_t>{1.0, 0}));
}

TEST(QuantizationArithmetic, StoredParametersAreChecked) {
  // min = max = 1 gives q = round(1 / eps), saturated: -8 - q leaves i32.
  EXPECT_THROW(zero_point_i4(1.0, 1.0), npu::Error);
  // The same overflow through the member: 1e300 / kEps is about 4.5e315, past the largest double,
  // so the quotient is infinite before it is ever turned into an integer.
  EXPECT_THROW(quantized(ElementKind::Int8, {{1e300, 1e300}}).zero_point(), npu::Error);
  // Per-tensor queries on stored types with another parameter count fail with a message.
  auto two = quantized(ElementKind::Int8, {{-1, 1}, {-2, 2}}, {AxisIndex(0)});
  // Queries that make sense for a single range refuse to pick one of two. The message carries the
  // count found, so the same check also reports an empty list below.
  EXPECT_EQ(error_of([&] { two.scale(); }), "length of quantization parameter (2) should match 1");
  EXPECT_EQ(error_of([&] { two.value_range(); }), "length of quantization parameter (2) should match 1");
  auto none = quantized(ElementKind::Uint8, {});
  EXPECT_EQ(error_of([&] { none.zero_point(); }), "length of quantization parameter (0) should match 1");
  // With no parameters at all, these two queries fail with a different message from zero_point, so
  // callers that match on text must tell them apart.
  EXPECT_EQ(error_of([&] { none.zero_point_as_u8(); }), "quantization parameter should exist.");
  EXPECT_EQ(error_of([&] { none.overall_value_range(); }), "quantization parameter should exist.");
  // A stored zero point outside the u8 range is refused rather than truncated.
  EXPECT_EQ(error_of([] { quantized(ElementKind::Uint8, {{1, 2}}).zero_point_as_u8(); }),
            "out of range integral type conversion attempted");
}

// verify_quantization_ranges checks order only. The infinite range passes here although create
// would refuse it, and so does the zero-width range [0, 0]. A NaN on either side fails, because
// every ordered comparison with NaN is false.
TEST(QuantizationArithmetic, StoredRangesMustBeOrdered) {
  const double nan = std::nan("");
  struct Row {
    ElementType type;
    std::string error;
  };
  const Row rows[] = {
      {quantized(ElementKind::Int8, {{-1, 1}, {0, 0}}, {AxisIndex(0)}), npu_utils::testing::kNoError},
      {quantized(ElementKind::Uint8, {{-kInf, kInf}}), npu_utils::testing::kNoError},
      {ElementType::float32(), npu_utils::testing::kNoError},
      {quantized(ElementKind::Int8, {{-1, 1}, {2, 1}}, {AxisIndex(0)}),
       "min_value(2) should be less than or equal to max_value(1)"},
      {quantized(ElementKind::Int32, {{nan, 1}}), "min_value(NaN) should be less than or equal to max_value(1)"},
      {quantized(ElementKind::Int16, {{0, nan}}), "min_value(0) should be less than or equal to max_value(NaN)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(error_of([&] { row.type.verify_quantization_ranges(); }), row.error) << row.type.fmt_display();
  }
}

TEST(QuantizationArithmetic, RangesAndStoredZeroPoints) {
  // The largest Int64, 2^63 - 1, has no exact double and rounds up to 2^63, so the upper bound
  // lies one above the largest value of the kind.
  EXPECT_EQ(ElementType(ElementKind::Int64).value_range(),
            (std::pair<double, double>{-9223372036854775808.0, 9223372036854775808.0}));
  EXPECT_EQ(ElementType::bfloat16().value_range(), (std::pair<double, double>{-kInf, kInf}));
  auto three = quantized(ElementKind::Int8, {{-1, 1}, {-3, 0.5}, {-2, 2}}, {AxisIndex(0)});
  EXPECT_EQ(error_of([&] { three.value_range(); }), "length of quantization parameter (3) should match 1");
  // The overall range takes the smallest min and the largest max, which may come from different
  // parameters: -3 is from the second and 2 from the third.
  EXPECT_EQ(three.overall_value_range(), (std::pair<double, double>{-3, 2}));
  EXPECT_EQ(three.value_ranges().size(), 3u);

  // A zero point of 12 clamps to 7; -3 fills both halves of a DoubleInt4 byte.
  auto zp12 = ElementType::new_int4(12, 0.5);
  // The constructor keeps a zero point outside the 4-bit range. With 12 and 0.5 it stores [(-8 -
  // 12) * 0.5, (7 - 12) * 0.5] = [-10, -2.5], and -8 - round(-10 / 0.5) gives 12 back. Widening
  // this range to contain zero would lose it.
  EXPECT_EQ(zp12.zero_point(), 12);
  EXPECT_EQ(zp12.zero_point_as_i4(), 7);
  // -3 is 0xD in four-bit two's complement, and the byte carries it twice.
  EXPECT_EQ(ElementType::new_double_int4(-3, 0.5).zero_point_as_di4(), 0xDD);
  auto u8 = ElementType::new_uint8(10, 0.5);
  EXPECT_EQ(u8.zero_point_as_u8(), 10);
  // The flag chooses between the lowest value of the integer type and the stored zero point;
  // false, on the next line, returns the 10.
  EXPECT_EQ(u8.zero_point_or_lowest_i32(true), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(u8.zero_point_or_lowest_i64(false), 10);
  EXPECT_EQ(ElementType::new_int8(-5, 0.5).zero_point_as_i8(), -5);
}

TEST(QuantizationArithmetic, LutShiftAndInPlaceChanges) {
  EXPECT_EQ(quantized(ElementKind::Int8, {{-1, 1}}).lut_shift(256), 13u);
  auto i32 = ElementType::new_int32(1.0);
  EXPECT_EQ(error_of([&] { i32.lut_shift(256); }), "Invalid element type(" + i32.fmt_display() + ")");
  EXPECT_EQ(error_of([] { ElementType(ElementKind::Float8e4m3).lut_shift(2); }), "Invalid element type(f8_e4)");

  // The range [0, 255] has scale 1. Setting the zero point keeps that scale and shifts the range:
  // (0 - 10) * 1 = -10 and (255 - 10) * 1 = 245.
  auto u8 = quantized(ElementKind::Uint8, {{0, 255}});
  u8.set_zero_point(10);
  EXPECT_EQ(u8.quantization_info()->quantization_parameters[0], (QuantizationParameter{-10, 245}));
  EXPECT_EQ(u8.scale(), 1.0);
  // For an Int32 type the failure message is just the type's debug text.
  EXPECT_EQ(error_of([&] { i32.set_zero_point(1); }), i32.fmt_debug());
  // One parameter is not enough to count as per tensor: the listed axis makes the type per axis,
  // and the setter stops.
  EXPECT_THROW(quantized(ElementKind::Int8, {{-1, 1}}, {AxisIndex(0)}).set_zero_point(0), npu::Panic);

  auto t = quantized(ElementKind::Int8, {{-1, 1}});
  // The setter widens as create does, so 2 to 5 is stored as 0 to 5. The refused call that follows
  // must leave this range untouched, which the last check confirms.
  t.set_value_range(2, 5);
  EXPECT_EQ(t.quantization_info()->quantization_parameters[0], (QuantizationParameter{0, 5}));
  EXPECT_EQ(error_of([&] { t.set_value_range(1, 0); }), "min_value(1) should be less than or equal to max_value(0)");
  EXPECT_EQ(t.quantization_info()->quantization_parameters[0], (QuantizationParameter{0, 5}));
}

// One range setter behind the three names: the erroring one returns the stored range and leaves
// the type alone when it refuses; the asserting ones stop on a type that is not per tensor.
TEST(ElementTypeRange, SetPerTensorRange) {
  struct Case {
    ElementType type;
    double min, max;
    std::pair<double, double> stored;  // when message is empty
    std::string message;
  };
  // The first two rows are widened to reach zero, while [-0.5, 0.25] already contains it and is
  // stored unchanged. The refusals cover a reversed range, an infinite width, a per-axis type and
  // a type with no quantization.
  const Case cases[] = {
      {quantized(ElementKind::Int8, {{-1, 1}}), 2, 5, {0, 5}, ""},
      {quantized(ElementKind::Uint8, {{0, 1}}), -3, -1, {-3, 0}, ""},
      {quantized(ElementKind::Int32, {{-1, 1}}), -0.5, 0.25, {-0.5, 0.25}, ""},
      {quantized(ElementKind::Int8, {{-1, 1}}), 1, 0, {}, "min_value(1) should be less than or equal to max_value(0)"},
      {quantized(ElementKind::Int8, {{-1, 1}}), -1, std::numeric_limits<double>::infinity(), {},
       "max(inf)-min(-1) should be finite number"},
      {quantized(ElementKind::Int8, {{-1, 1}, {-2, 2}}, {AxisIndex(0)}), 0, 1, {},
       "not a per-tensor quantized type: " + quantized(ElementKind::Int8, {{-1, 1}, {-2, 2}}, {AxisIndex(0)}).fmt_display()},
      {ElementType::float32(), 0, 1, {}, "not a per-tensor quantized type: f32"},
  };
  for (const Case& c : cases) {
    // Work on a copy, so that c.type remains the reference for the check that a refused call
    // changed nothing.
    ElementType t = c.type;
    if (c.message.empty()) {
      // The returned pair is the range as stored, not as passed: the first row passes (2, 5) and
      // gets (0, 5) back.
      EXPECT_EQ(set_per_tensor_range(t, c.min, c.max), c.stored);
      ASSERT_EQ(t.quantization_info()->quantization_parameters.size(), 1u);
      EXPECT_EQ(t.quantization_info()->quantization_parameters[0].to_pair(), c.stored);
      // The other two setters start from the same original type and must end in the same state as
      // the erroring one.
      ElementType u = c.type, v = c.type;
      set_quantization_range(u, c.min, c.max);
      v.set_value_range(c.min, c.max);
      EXPECT_EQ(u, t);
      EXPECT_EQ(v, t);
    } else {
      EXPECT_EQ(error_of([&] { set_per_tensor_range(t, c.min, c.max); }), c.message);
      EXPECT_EQ(t, c.type);
    }
  }
  ElementType per_axis = quantized(ElementKind::Int8, {{-1, 1}, {-2, 2}}, {AxisIndex(0)});
  EXPECT_THROW(set_quantization_range(per_axis, 0, 1), npu::Panic);
  ElementType f32 = ElementType::float32();
  EXPECT_THROW(set_quantization_range(f32, 0, 1), npu::Panic);
}

// The stored range is [(lowest - zero point) * scale, (highest - zero point) * scale]. For Uint8
// with 10 and 0.5 that is (0 - 10) * 0.5 = -5 and (255 - 10) * 0.5 = 122.5. The order of the
// bounds is not checked here: a scale of -0.5 puts min at 64 and max at -63.5.
TEST(QuantizedConstructors, FromScaleAndZeroPoint) {
  EXPECT_EQ(ElementType::new_uint8(10, 0.5).quantization_info()->quantization_parameters[0], (QuantizationParameter{-5, 122.5}));
  EXPECT_EQ(ElementType::new_int8(3, 0.25).quantization_info()->quantization_parameters[0], (QuantizationParameter{-32.75, 31}));
  EXPECT_EQ(ElementType::new_int8(0, -0.5).quantization_info()->quantization_parameters[0], (QuantizationParameter{64, -63.5}));
  EXPECT_EQ(ElementType::int32_unit_scale().quantization_info()->quantization_parameters[0],
            (QuantizationParameter{-2147483648.0, 2147483647.0}));
  EXPECT_EQ(ElementType::new_int4(0, 0.5).quantization_info()->quantization_parameters[0], (QuantizationParameter{-4, 3.5}));
  // Both zeros are refused, and the message keeps the sign. NaN and infinite scales are reported
  // with a text of their own.
  EXPECT_EQ(error_of([] { ElementType::new_uint8(0, 0.0); }), "scale(0) should not be zero");
  EXPECT_EQ(error_of([] { ElementType::new_uint8(0, -0.0); }), "scale(-0) should not be zero");
  EXPECT_EQ(error_of([] { ElementType::new_uint8(0, std::nan("")); }), "abnormal scale: NaN");
  EXPECT_EQ(error_of([] { ElementType::new_uint8(0, -kInf); }), "abnormal scale: -inf");
  // A zero point whose bound differences leave i32 is refused, not wrapped.
  EXPECT_THROW(ElementType::new_uint8(std::numeric_limits<std::int32_t>::min(), 1.0), npu::Error);
  // -8 - 2147483647 is -2147483655, below the lowest 32-bit value; the Uint8 case above leaves the
  // range at the other end, with 0 + 2147483648.
  EXPECT_THROW(ElementType::new_int4(std::numeric_limits<std::int32_t>::max(), 1.0), npu::Error);

  // One zero among the scales refuses the whole list, and the message prints all of the scales.
  EXPECT_EQ(error_of([] { ElementType::new_int8_per_axis(std::vector<double>{0.5, 0.0}, AxisIndex(1)); }),
            "scales([0.5, 0.0]) should not be zero");
  // An empty list of scales is accepted and keeps its axis, giving a per-axis type with no
  // parameters.
  auto empty = ElementType::new_int8_per_axis({}, AxisIndex(1));
  EXPECT_TRUE(empty.quantization_info()->quantization_parameters.empty());
  EXPECT_EQ(empty.quantization_info()->axes, std::vector<AxisIndex>{AxisIndex(1)});
  EXPECT_EQ(parameters_from_scales(ElementKind::Int8, std::vector<double>{0.125}),
            (std::vector<QuantizationParameter>{{-16, 15.875}}));
  std::vector<std::pair<double, std::int32_t>> pairs{{1.0, 0}, {0.0, 0}, {std::nan(""), 0}};
  // Entries are checked in order: the 0 at index 1 is reported before the NaN behind it, in the
  // wording used for abnormal scales.
  EXPECT_EQ(error_of([&] { parameters_from_pairs(ElementKind::Uint8, pairs); }), "abnormal scale: 0");
  // 1e-320 is subnormal but neither zero nor infinite, so it is a valid scale.
  EXPECT_NO_THROW(parameters_from_scales(ElementKind::Int8, std::vector<double>{1e-320}));
  std::vector<std::pair<double, std::int32_t>> int32_zp{{1.0, 5}};
  EXPECT_EQ(error_of([&] { parameters_from_pairs(ElementKind::Int32, int32_zp); }), "zero point of int32 should be 0");
}

TEST(QuantizedConstructors, FromRange) {
  // uint8_from_range demands min strictly below max, whereas int8_from_range accepts equal bounds
  // and widens them to contain zero, here to [0, 1].
  EXPECT_EQ(error_of([] { ElementType::uint8_from_range(1, 1); }), "min_value(1) should be less than max_value(1)");
  EXPECT_EQ(ElementType::int8_from_range(1, 1).quantization_info()->quantization_parameters[0], (QuantizationParameter{0, 1}));
  EXPECT_EQ(ElementType::uint8_from_range(-1, 1).quantization_info()->quantization_parameters[0], (QuantizationParameter{-1, 1}));
}

TEST(QuantizedConstructors, FromTflite) {
  // Builds the optional record in the order scales, zero points, quantized dimension; the
  // dimension defaults to axis 0.
  auto q = [](std::vector<float> s, std::vector<std::int64_t> z, std::int32_t dim = 0) {
    return std::optional<TfliteQuantization>(TfliteQuantization{std::move(s), std::move(z), dim});
  };
  // The codes are TFLite tensor types: 0 is FLOAT32, 1 FLOAT16, 2 INT32, 3 UINT8, 6 BOOL and 9
  // INT8. Zero points arrive as 64-bit values and the dimension as a signed one, so 2^40 and -1
  // are refused on conversion; the dimension is converted even when there is just one scale.
  struct Row {
    std::int32_t code;
    std::optional<TfliteQuantization> quant;
    const char* error;
  } rows[] = {
      {9, q({0.5, 0.5}, {0, 1}), "zero point of per-axis i8 should be 0"},
      {6, std::nullopt, "Error: type TensorType_BOOL is not supported"},
      {1, std::nullopt, "Error: type TensorType_FLOAT16 is not supported"},
      {9, std::nullopt, "INT8 should have quantization parameters."},
      {3, q({0.5, 0.5}, {0, 0}), "UINT8 should have a single quantization parameter."},
      {3, q({0.5}, {std::int64_t{1} << 40}), "out of range integral type conversion attempted"},
      {2, q({0.5}, {1}), "zero point of int32 should be 0"},
      {9, q({0.5}, {}), "scales and zero_points should be paired."},
      {9, q({0.5}, {0}, -1), "out of range integral type conversion attempted"},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of([&] { ElementType::from_tflite_tensor(r.code, r.quant); }), r.error);
  // INT32 may come without quantization and then gets scale 1, unlike INT8 in the table above. The
  // next line shows that a float tensor drops any parameters it carries.
  EXPECT_EQ(ElementType::from_tflite_tensor(2, std::nullopt), ElementType::new_int32(1.0));
  EXPECT_EQ(ElementType::from_tflite_tensor(0, q({0.5}, {3})), ElementType::float32());
  // Two scales with zero points of 0 make a per-axis type on the record's dimension, 3.
  auto per_axis = ElementType::from_tflite_tensor(9, q({0.5, 0.25}, {0, 0}, 3));
  EXPECT_EQ(per_axis, ElementType::new_int8_per_axis(std::vector<double>{0.5, 0.25}, AxisIndex(3)));
  EXPECT_EQ(ElementType::from_tflite_tensor(3, q({0.5}, {10})), ElementType::new_uint8(10, 0.5));
}

TEST(QuantizedConstructors, FromOnnx) {
  using Pairs = std::vector<std::pair<double, std::int32_t>>;
  // The codes are ONNX data types: 0 is UNDEFINED, 2 UINT8, 3 INT8, 11 DOUBLE and 16 BFLOAT16.
  // Types that are not served fail by name.
  EXPECT_EQ(error_of([] { ElementType::from_onnx_data_type(11, Pairs{}); }), "not implemented: Double");
  EXPECT_EQ(error_of([] { ElementType::from_onnx_data_type(0, Pairs{}); }), "not implemented: Undefined");
  // A float kind ignores the pairs, so the result equals the plain type.
  EXPECT_EQ(ElementType::from_onnx_data_type(16, Pairs{{0.5, 1}}), ElementType::bfloat16());
  // The number of pairs decides the form: one gives a per-tensor type, several give a per-axis
  // type on axis 0. No pairs at all gives a type without parameters rather than an error.
  auto one = ElementType::from_onnx_data_type(2, Pairs{{0.5, 10}});
  EXPECT_TRUE(one.is_per_tensor_quantized());
  EXPECT_EQ(one, ElementType::new_uint8(10, 0.5));
  auto two = ElementType::from_onnx_data_type(2, Pairs{{0.5, 10}, {0.25, 0}});
  EXPECT_EQ(two.quantization_info()->axes, std::vector<AxisIndex>{AxisIndex(0)});
  EXPECT_EQ(ElementType::from_onnx_data_type(3, Pairs{}).quantization_info()->quantization_parameters.size(), 0u);
}

TEST(QuantizedConstructors, BiasType) {
  auto i8a = quantized(ElementKind::Int8, {{-1, 1}});
  auto i8b = quantized(ElementKind::Int8, {{-0.5, 0.5}});
  auto per_axis = ElementType::new_int8_per_axis(std::vector<double>{0.5, 0.25}, AxisIndex(2));
  // The bias scale is the product of the input scale and the weight scale, so that a bias can be
  // added to sums of their products without rescaling.
  EXPECT_DOUBLE_EQ(ElementType::bias_type(i8a, i8b).scale(), (2.0 / 255) * (1.0 / 255));
  // Each weight scale is multiplied by the input's: 2.0 * 0.5 = 1.0 and 2.0 * 0.25 = 0.5. The
  // weights are quantized along axis 2, but the result uses axis 0.
  auto b = ElementType::bias_type(ElementType::new_uint8(0, 2.0), per_axis);
  EXPECT_EQ(b, ElementType::new_int32_per_axis(std::vector<double>{1.0, 0.5}, AxisIndex(0)));
  EXPECT_EQ(ElementType::bias_type(ElementType::float32(), ElementType::float32()), ElementType::float32());
  // Three refused pairs: a per-axis input, a float input with quantized weights, and a Uint8 input
  // with per-tensor Int8 weights. The same Uint8 kind is accepted above with per-axis weights.
  for (auto [in, w] : {std::pair{per_axis, per_axis}, {ElementType::float32(), i8a}, {ElementType::new_uint8(0, 1.0), i8a}}) {
    const std::string text = error_of([&] { ElementType::bias_type(in, w); });
    // The message is checked in parts: how it starts, that it stays on one line, and that it names
    // both kinds and tells the user what to do.
    EXPECT_EQ(text.rfind("Error: cannot create bias type from ", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_NE(text.find("the input (" + std::string(kind_name(in.kind())) + ") and the weights (" +
                        std::string(kind_name(w.kind())) + ")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("quantize the model so"), std::string::npos) << text;
  }
}

TEST(QuantizedConstructors, QuantizeWith) {
  // One channel per row of a [channels, 2] filter along axis 0.
  auto param = [](std::vector<double> weights, std::optional<double> bias, const ElementType& input) {
    // Axis 0 has size 1, so all the weights belong to one channel and the result has a single
    // parameter.
    std::vector<std::uint64_t> shape{1, weights.size()};
    // Declared outside the condition because the span passed below only points at it.
    std::vector<double> b;
    if (bias) b.push_back(*bias);
    auto t = ElementType::quantize_with(AxisIndex(0), weights, shape,
                                        bias ? std::optional<std::span<const double>>(b) : std::nullopt, input);
    return t.quantization_info()->quantization_parameters.at(0);
  };
  // The largest magnitude sets a symmetric scale: 2.54 / 127 = 0.02, so the range is [-128 * 0.02,
  // 127 * 0.02].
  auto p = param({0.5, -2.54}, std::nullopt, ElementType::float32());
  EXPECT_DOUBLE_EQ(p.min, -2.56);
  EXPECT_DOUBLE_EQ(p.max, 2.54);
  // The weights alone would give 1.27 / 127 = 0.01, and the bias would then need 100 / (1e-6 *
  // 0.01) = 1e10 steps, far outside 32 bits. The scale is raised to about 0.0931, at which the
  // bias takes about 2^30 steps, half of the positive range.
  auto headroom = param({1.27, 0.1}, 100.0, ElementType::new_uint8(0, 1e-6));
  EXPECT_DOUBLE_EQ(headroom.min, -11.92092896062924);
  EXPECT_DOUBLE_EQ(headroom.max, 11.827796703124324);
  // All-zero weights still get a tiny nonzero scale when a quantized input and a bias are given.
  // With neither, as in the next check, the scale is 0 and is refused.
  auto zero = param({0.0, 0.0}, 0.0, ElementType::new_uint8(0, 0.5));
  EXPECT_EQ(zero.min, -128 * 2.350988701644575e-38);
  EXPECT_EQ(error_of([&] { param({0.0, 0.0}, std::nullopt, ElementType::float32()); }), "abnormal scale: 0");

  // Row-major rows 1 2 3 and 4 5 6; channels along axis 1 are the columns, so their largest values
  // are 4, 5 and 6.
  std::vector<double> w{1, 2, 3, 4, 5, 6};
  std::vector<std::uint64_t> shape{2, 3};
  auto t = ElementType::quantize_with(AxisIndex(1), w, shape, std::nullopt, ElementType::float32());
  const auto& params = t.quantization_info()->quantization_parameters;
  ASSERT_EQ(params.size(), 3u);
  EXPECT_DOUBLE_EQ(params[2].max, 6.0);  // channel 2 holds 3 and 6
  EXPECT_EQ(t.quantization_info()->axes, std::vector<AxisIndex>{AxisIndex(1)});
  // The same filter through a transposed view: channels follow the view, not the memory.
  npu_utils::NdView<const double> transposed(w.data(), {3, 2}, {1, 3});
  EXPECT_EQ(ElementType::quantize_with(AxisIndex(0), transposed, nullptr, ElementType::float32())
                .quantization_info()
                ->quantization_parameters,
            params);
}

TEST(QuantizedConstructors, PerChannelFilterTypeReadsThirtyTwoBitValues) {
  // The rule of quantize_with over the f32 values, through a transposed view and with a bias
  // that needs headroom.
  const std::vector<float> w{0.1f, -0.3f, 2.5f, 1e-7f, 0.0f, -1.5f};
  // One bias per channel along axis 0. Channel 0 holds 0.1, 2.5 and 0, so its own scale is about
  // 0.0197, and a bias of 1000 at input scale 1e-6 would need some 5e10 steps.
  const std::vector<float> b{1000.0f, 0.0f};
  const npu_utils::NdView<const float> transposed(w.data(), {2, 3}, {1, 2}), bias(b.data(), {2}, {1});
  const ElementType input = ElementType::new_uint8(0, 1e-6);
  // The f suffixes matter: these doubles must hold the widened 32-bit values, since a plain 0.1
  // differs from 0.1f and the exact comparison would fail.
  const std::vector<double> wd{0.1f, -0.3f, 2.5f, 1e-7f, 0.0f, -1.5f}, bd{1000.0f, 0.0f};
  const npu_utils::NdView<const double> transposed_d(wd.data(), {2, 3}, {1, 2}), bias_d(bd.data(), {2}, {1});
  EXPECT_EQ(ElementType::per_channel_filter_type(AxisIndex(0), transposed, &bias, input),
            ElementType::quantize_with(AxisIndex(0), transposed_d, &bias_d, input));
  // Row-major values, read where they lie, by the same rule.
  const npu_utils::NdView<const float> rows(w.data(), {3, 2}, {2, 1});
  const npu_utils::NdView<const double> rows_d(wd.data(), {3, 2}, {2, 1});
  // Axis 1 of this view has the same two channels as axis 0 of the transposed one, so the same two
  // biases still fit.
  EXPECT_EQ(ElementType::per_channel_filter_type(AxisIndex(1), rows, &bias, input),
            ElementType::quantize_with(AxisIndex(1), rows_d, &bias_d, input));
  // Channel 0 along axis 1 holds 0.1 and -0.3: its range ends at the f32 0.3, not at 0.3.
  const auto params = ElementType::per_channel_filter_type(AxisIndex(1), transposed, nullptr, ElementType::float32())
                          .quantization_info()
                          ->quantization_parameters;
  ASSERT_EQ(params.size(), 3u);
  EXPECT_DOUBLE_EQ(params[0].max, static_cast<double>(0.3f));
  EXPECT_DOUBLE_EQ(params[1].max, static_cast<double>(2.5f));
}

TEST(QuantizationAxes, LookupAndView) {
  std::vector<QuantizationParameter> eight;
  for (int i = 0; i < 8; ++i) eight.push_back({-1.0 - i, 1.0 + i});
  // Axes 0 and 2 of the shape [2, 3, 4] need 2 * 4 = 8 parameters, exactly as many as there are.
  auto t = quantized(ElementKind::Int8, eight, {AxisIndex(0), AxisIndex(2)});
  std::vector<std::uint64_t> shape{2, 3, 4};
  std::vector<std::uint64_t> pos{1, 0, 2};
  // The last listed axis varies fastest and axis 1 is ignored: 1 * 4 + 2 = 6. Comparing addresses
  // shows that the lookup returns the stored record itself, which equal values would not prove.
  EXPECT_EQ(&t.quantization_parameter_at(shape, pos), &t.quantization_info()->quantization_parameters[6]);
  auto view = t.quantization_info()->parameter_view(shape);
  EXPECT_EQ(view.strides(), (std::vector<std::uint64_t>{4, 0, 1}));
  EXPECT_EQ(&view.at(pos), &t.quantization_info()->quantization_parameters[6]);
  // The order of the listed axes sets the layout, not their order in the shape. With axis 2 first,
  // the same position gives 2 * 2 + 1 = 5.
  auto reversed = quantized(ElementKind::Int8, eight, {AxisIndex(2), AxisIndex(0)});
  EXPECT_EQ(reversed.quantization_info()->parameter_view(shape).strides(), (std::vector<std::uint64_t>{1, 0, 2}));
  EXPECT_EQ(&reversed.quantization_parameter_at(shape, pos), &reversed.quantization_info()->quantization_parameters[5]);

  auto seven = quantized(ElementKind::Int8, std::vector<QuantizationParameter>(eight.begin(), eight.begin() + 7),
                         {AxisIndex(0), AxisIndex(2)});
  // The view needs a parameter for every position up front, so 7 for a volume of 8 is refused,
  // while the 8 of t are enough.
  EXPECT_EQ(error_of([&] { seven.quantization_info()->parameter_view(shape); }),
            "volume of quantization axes (8) should be less than number of quantization parameters (7),\n"
            "            quantization axes: [AxisIndex(0), AxisIndex(2)],\n"
            "            shape : [2, 3, 4],\n            ");
  // A single lookup needs only its own record: this position maps to 1 * 4 + 2 = 6, the last of
  // the seven, and the next one maps to 7, which is absent.
  EXPECT_NO_THROW(seven.quantization_parameter_at(shape, std::vector<std::uint64_t>{1, 2, 2}));
  EXPECT_EQ(error_of([&] { seven.quantization_parameter_at(shape, std::vector<std::uint64_t>{1, 2, 3}); }),
            "quantization parameter should exist.");

  // The position is checked even for a type without parameters: the float row fails because 2 is
  // outside a dimension of size 2. An axis must also exist in the shape, so axis 2 is refused for
  // rank 2.
  struct Row {
    ElementType t;
    std::vector<std::uint64_t> shape, pos;
    const char* error;
  } rows[] = {
      {t, {2, 3}, {0, 0, 0}, "the length of shape and pos should be equal."},
      {ElementType::float32(), {2, 3}, {2, 0}, "invalid pos([2, 0]) in shape([2, 3])"},
      {ElementType(ElementKind::Float8e5m2), {2}, {1}, "not yet implemented"},
      {quantized(ElementKind::Int8, {{0, 1}}, {AxisIndex(2)}), {2, 3}, {1, 1},
       "invalid quantization axes([AxisIndex(2)]) for shape([2, 3])"},
      {quantized(ElementKind::Int8, {}), {}, {}, "quantization parameter should exist."},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of([&] { r.t.quantization_parameter_at(r.shape, r.pos); }), r.error);

  // Fixed records of the kinds that are not quantized; per-tensor types map everything to one.
  EXPECT_EQ(ElementType::float32().quantization_parameter_at(shape, pos), (QuantizationParameter{-kInf, kInf}));
  EXPECT_EQ(ElementType(ElementKind::Bool).quantization_parameter_at(shape, pos), (QuantizationParameter{0, 1}));
  auto per_tensor = quantized(ElementKind::Uint8, {{0, 1}});
  // Strides of 0 send every position to the one parameter, and for the same reason the lookup
  // below works with an empty shape.
  EXPECT_EQ(per_tensor.quantization_info()->parameter_view(shape).strides(), (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(per_tensor.quantization_parameter_at({}, {}), (QuantizationParameter{0, 1}));
  // With no listed axes the volume is the empty product, 1, so a per-tensor type needs one
  // parameter even for an empty shape.
  EXPECT_TRUE(error_of([] { quantized(ElementKind::Uint8, {}).quantization_info()->parameter_view({}); })
                  .starts_with("volume of quantization axes (1) should be less than number of quantization parameters (0),"));
  // A listed axis of size 0 gives volume 0: the view is built even without parameters.
  std::vector<std::uint64_t> empty_shape{0, 3};
  EXPECT_NO_THROW(quantized(ElementKind::Int8, {}, {AxisIndex(0)}).quantization_info()->parameter_view(empty_shape));
  // Only the listed axis counts towards the volume: 64, not 64 * 7 * 7.
  std::vector<std::uint64_t> big{1, 64, 7, 7};
  auto msg = error_of([&] {
    quantized(ElementKind::Int8, std::vector<QuantizationParameter>(32, {0, 1}), {AxisIndex(1)})
        .quantization_info()
        ->parameter_view(big);
  });
  // The whole text is compared, including its line breaks and indentation.
  EXPECT_EQ(msg,
            "volume of quantization axes (64) should be less than number of quantization parameters (32),\n"
            "            quantization axes: [AxisIndex(1)],\n            shape : [1, 64, 7, 7],\n            ");
}

}  // namespace
}  // namespace npu_ir_common
