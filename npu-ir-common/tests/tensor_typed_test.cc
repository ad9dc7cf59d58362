// Typed access over every value type: views and their checks, copy on write, aligned views,
// owned arrays and their way back, and the float value types against npu-alu's conversions.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "npu_alu/f8.h"
#include "npu_alu/float_narrowing.h"
#include "npu_ir_common/tensor.h"
#include "npu_utils/testing.h"

using namespace npu_ir_common;
using npu_utils::NdArray;
using npu_utils::testing::error_of;

namespace {

TensorShape unlabeled(std::vector<uint64_t> sizes) { return TensorShape::unlabeled_from_sizes(sizes); }

// An element type of the kind, with one parameter where the kind is quantized.
ElementType type_of(ElementKind k) {
  if (!kind_is_quantized(k)) return ElementType(k);
  QuantizationInfo info;
  info.quantization_parameters.push_back(QuantizationParameter{-1, 1});
  return ElementType(k, std::move(info));
}

// The first kind each value type accepts.
template <class T>
ElementType kind_of() {
  // Kinds are scanned in enum order, so a value type that accepts several kinds is tested with the
  // lowest-numbered one.
  for (uint32_t i = 0; i < kElementKindCount; ++i)
    if (ElementTraits<T>::accepts(static_cast<ElementKind>(i))) return type_of(static_cast<ElementKind>(i));
  return ElementType();
}

// Element i of a test pattern, by its bits (bool keeps to 0 and 1).
template <class T>
T element(uint64_t i) {
  if constexpr (std::is_same_v<T, bool>) return i % 2 == 1;
  // The product is taken before the shift, so each index spreads different bits over the low
  // bytes: i = 0 gives 0x000123456789ABCD and i = 1 gives 0x0002468ACF13579B.
  return element_from_bits<T>(0x0123456789ABCDEFull * (i + 1) >> 8);
}

// Comparing bytes rather than values lets a pattern that happens to be a NaN equal itself, and
// keeps -0 apart from +0.
template <class T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Builds a tensor whose element i, in row-major order, is element<T>(i), so a test can recompute
// any expected value from its index alone.
template <class T>
Tensor pattern(std::vector<uint64_t> sizes) {
  // Starting from 1 gives a shape without axes one element; a zero size would give an empty
  // buffer.
  uint64_t n = 1;
  for (uint64_t s : sizes) n *= s;
  std::vector<uint8_t> bytes(n * sizeof(T));
  for (uint64_t i = 0; i < n; ++i) {
    const T e = element<T>(i);
    std::memcpy(bytes.data() + i * sizeof(T), &e, sizeof(T));
  }
  return Tensor::create(unlabeled(std::move(sizes)), kind_of<T>(), Storage::from_vec_u8(std::move(bytes)));
}

template <class T>
class TypedAccess : public ::testing::Test {};
using ValueTypes = ::testing::Types<float, uint8_t, int8_t, int32_t, int64_t, npu_alu::bf16, bool, npu_alu::i4,
                                    npu_alu::f8e4, npu_alu::f8e5, npu_alu::di4, int16_t, npu_alu::f16>;
TYPED_TEST_SUITE(TypedAccess, ValueTypes);

}  // namespace

TYPED_TEST(TypedAccess, ViewsCheckTheKindAndTheRange) {
  using T = TypeParam;
  // The width counts bytes in memory, so even a 4-bit value type occupies whole bytes once it is a
  // T.
  static_assert(ElementTraits<T>::width == sizeof(T));
  Tensor t = pattern<T>({2, 3});
  auto v = t.view<T>();
  ASSERT_EQ(v.shape(), (npu_utils::NdShape{2, 3}));
  // Strides count elements, not bytes, so they are {3, 1} for every T.
  EXPECT_EQ(v.strides(), (npu_utils::NdStrides{3, 1}));
  for (uint64_t i = 0; i < 6; ++i) EXPECT_TRUE(same_bits(v.at({i / 3, i % 3}), element<T>(i))) << i;

  // Every kind but the accepted ones is refused by name, before the buffer is looked at.
  for (uint32_t k = 0; k < kElementKindCount; ++k) {
    const ElementKind kind = static_cast<ElementKind>(k);
    if (ElementTraits<T>::accepts(kind)) continue;
    Tensor other;
    other.set_shape(unlabeled({2, 3}));
    other.set_element_type(type_of(kind));
    // The shape is set but no buffer is, so getting the type message rather than the range message
    // shows that the kind is checked first.
    EXPECT_EQ(error_of([&] { other.view<T>(); }),
              "Invalid type reference of `" + std::string(ElementTraits<T>::name) + "` to tensor of type `" +
                  other.element_type().fmt_debug() + "`");
  }
  // Int4 packs two values per byte, so no T can refer to one of its elements in place; this
  // includes i4.
  EXPECT_FALSE(ElementTraits<T>::accepts(ElementKind::Int4));

  // A buffer one byte short is refused; one element of a shape without axes needs its width.
  Tensor shorter = t;
  auto bytes = std::vector<uint8_t>(t.buffer().as_bytes().begin(), t.buffer().as_bytes().end() - 1);
  // The unchecked setter keeps shape and kind while swapping in the short buffer, for example 23
  // bytes where six floats need 24. The view itself must then catch the mismatch.
  shorter.set_buffer_unchecked(Storage::from_vec_u8(bytes));
  EXPECT_EQ(error_of([&] { shorter.view<T>(); }), "shape range exceeds the buffer");
  EXPECT_EQ(error_of([&] { shorter.aligned_view<T>(); }), "shape range exceeds the buffer");
  Tensor scalar = Tensor::create(unlabeled({}), kind_of<T>(), Storage::from_vec_u8(std::vector<uint8_t>(sizeof(T))));
  EXPECT_EQ(scalar.view<T>().size(), 1u);
}

TYPED_TEST(TypedAccess, WritableViewsCopyOnlySharedStorage) {
  using T = TypeParam;
  Tensor a = pattern<T>({4});
  Tensor b = a;
  // Index 9 is odd, so even for bool the written value (true) differs from the old elements 0 and
  // 2 (false) and the write is visible.
  const T written = element<T>(9);
  auto w = b.view_mut<T>();
  w.at({2}) = written;
  EXPECT_FALSE(a.buffer().shares_storage_with(b.buffer()));
  EXPECT_TRUE(same_bits(a.view<T>().at({2}), element<T>(2)));
  EXPECT_TRUE(same_bits(b.view<T>().at({2}), written));
  // Now alone, a further writable view (aligned too) writes in place.
  const uint8_t* storage = b.buffer().storage().data();
  b.aligned_view_mut<T>().at({0}) = written;
  EXPECT_EQ(b.buffer().storage().data(), storage);
  EXPECT_TRUE(same_bits(b.view<T>().at({0}), written));

  // A refused writable view copies nothing.
  Tensor c = a;
  Tensor wrong = a;
  // Five elements over a buffer of four make the range check fail. It has to run before the
  // storage is detached, or the failed call would leave a needless private copy behind.
  wrong.set_shape(unlabeled({5}));
  EXPECT_THROW(wrong.view_mut<T>(), npu::Error);
  EXPECT_TRUE(wrong.buffer().shares_storage_with(c.buffer()));
}

TYPED_TEST(TypedAccess, OwnedArraysRoundTrip) {
  using T = TypeParam;
  // The branch must be `if constexpr`: the owned-array calls below are then never instantiated for
  // bool.
  if constexpr (std::is_same_v<T, bool>) {
    GTEST_SKIP() << "bool has no owned arrays";
  } else {
    Tensor t = pattern<T>({2, 3});
    NdArray<T> a = t.to_array<T>();
    // Into a template of another size, through a transposed view: the logical order counts.
    auto transposed = a.view().permuted({1, 0});
    // The 1x1 start means from_array must replace both shape and buffer. The transposed view
    // visits source elements 0, 3, 1, 4, 2, 5, so copying the underlying memory order would fail
    // the loop below.
    Tensor u = pattern<T>({1, 1});
    u.from_array<T>(transposed);
    ASSERT_EQ(u.shape(), unlabeled({3, 2}));
    EXPECT_EQ(u.buffer().len(), 6 * sizeof(T));
    for (uint64_t i = 0; i < 3; ++i)
      for (uint64_t j = 0; j < 2; ++j) EXPECT_TRUE(same_bits(u.view<T>().at({i, j}), a[{j, i}]));
    // The copy is detached from the tensor.
    a.view().at({0, 0}) = element<T>(7);
    EXPECT_TRUE(same_bits(t.view<T>().at({0, 0}), element<T>(0)));
    // Index {1, 2} is element 1 * 3 + 2 = 5; without padding the aligned array has the same layout
    // as the logical one.
    EXPECT_TRUE(same_bits(t.to_aligned_array<T>()[{1, 2}], element<T>(5)));
  }
}

TEST(TypedAccess, Int4IsUnpackedAndRepacked) {
  QuantizationInfo info;
  info.quantization_parameters.push_back(QuantizationParameter{-1, 1});
  const ElementType int4(ElementKind::Int4, info);
  // The low nibble comes first: 0x21 holds 1 then 2, and 0x0F holds -1 with its high nibble
  // unused.
  Tensor t = Tensor::create(unlabeled({3}), int4, Storage::from_vec_u8({0x21, 0x0F}));
  EXPECT_EQ(t.to_array<npu_alu::i4>().view().to_vec(),
            (std::vector<npu_alu::i4>{npu_alu::i4(1), npu_alu::i4(2), npu_alu::i4(-1)}));
  // Three elements would need 12 bytes as float or 6 as int16_t, but the packed buffer has 2. Here
  // to_array reports the range, where a view reports the kind.
  EXPECT_EQ(error_of([&] { t.to_array<float>(); }), "shape range exceeds the buffer");
  EXPECT_EQ(error_of([&] { t.to_array<int16_t>(); }), "shape range exceeds the buffer");
  EXPECT_THROW(t.view<npu_alu::i4>(), npu::Error);
  auto a = NdArray<npu_alu::i4>::from_vec({5}, {npu_alu::i4(-8), npu_alu::i4(7), npu_alu::i4(0), npu_alu::i4(1),
                                                npu_alu::i4(-1)});
  t.from_array(a);
  EXPECT_EQ(t.element_type().kind(), ElementKind::Int4);
  // Packing -8 and 7 gives 0x78, 0 and 1 give 0x10, and the odd last -1 gives 0x0F with a zero
  // high nibble. The tensor stays packed Int4 while growing from three to five elements.
  EXPECT_EQ(std::vector<uint8_t>(t.buffer().as_bytes().begin(), t.buffer().as_bytes().end()),
            (std::vector<uint8_t>{0x78, 0x10, 0x0F}));
  EXPECT_EQ(t.to_array<npu_alu::i4>().view().to_vec(), a.view().to_vec());
}

TEST(TypedAccess, AlignedViewsShowTheStoredLayout) {
  // Innermost axis 3 aligned to 8: the typed view skips the padding, the aligned view covers it.
  LoweredActivationShape la{AxisSizeMap{{Axis::Batch, 1}, {Axis::Height, 2}, {Axis::Width, 3}}, 0, 8};
  std::vector<float> data(16);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
  Tensor t = Tensor::create(TensorShape(la), ElementType(), Storage::from_vec(data));
  auto logical = t.view<float>();
  EXPECT_EQ(logical.shape(), (npu_utils::NdShape{1, 2, 3}));
  // Each row occupies 8 stored elements, so height steps by 8 and batch by 2 * 8 = 16; logical {0,
  // 1, 2} reads data[10].
  EXPECT_EQ(logical.strides(), (npu_utils::NdStrides{16, 8, 1}));
  auto stored = t.aligned_view<float>();
  EXPECT_EQ(stored.shape(), (npu_utils::NdShape{1, 2, 8}));
  // Position 1 * 8 + 7 = 15 is a padding slot that the logical view cannot reach.
  EXPECT_EQ(stored.at({0, 1, 7}), 15.0f);
  EXPECT_EQ(t.to_aligned_array<float>().view().to_vec(), data);

  StridedShape s{{AxisTagSizeStride{AxisTag(), 2, 2}}, 1};
  Tensor strided = Tensor::create(TensorShape(s), ElementType(), Storage::from_vec(std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(error_of([&] { strided.aligned_view_mut<float>(); }),
            "StridedShape does not support alinged stride shape for now. Consider to support this.");
  Tensor proj;
  proj.set_shape(TensorShape(ProjectionShape{}));
  EXPECT_EQ(error_of([&] { proj.aligned_view_mut<float>(); }), "ProjectionShape does not support aligned array view.");
  // The shape would be refused too, so a message starting with the type error shows that the kind
  // check precedes the shape check.
  EXPECT_EQ(error_of([&] { proj.aligned_view<int8_t>(); }).rfind("Invalid type reference of `i8`", 0), 0u);
}

namespace {
// Independent widenings: the formats' definitions written with ldexp.
double f16_reference(uint16_t h) {
  const int exp = (h >> 10) & 0x1F, frac = h & 0x3FF;
  // Subnormals are frac * 2^-24. Normal values add the implicit bit 0x400 and scale by 2^(exp -
  // 25): 0x3C00 has exp 15 and frac 0, giving 1024 * 2^-10 = 1. A double holds all of these
  // exactly.
  double v = exp == 0 ? std::ldexp(frac, -24)
             : exp == 31 ? (frac ? NAN : INFINITY)
                         : std::ldexp(frac | 0x400, exp - 25);
  return (h >> 15) ? -v : v;
}
// Any two NaNs match whatever their payload, and -0 equals +0, so tests that care about those bits
// must compare them separately.
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }
}  // namespace

TEST(TypedAccess, FloatValuesReadAsNpuAluConverts) {
  for (uint32_t c = 0; c < 256; ++c) {
    const auto b = static_cast<uint8_t>(c);
    EXPECT_TRUE(same_value(npu_alu::f8e4{b}.to_f32(), npu_alu::f8_e4::to_f32(b))) << c;
    EXPECT_TRUE(same_value(npu_alu::f8e5{b}.to_f32(), npu_alu::f8_e5::to_f32(b))) << c;
  }
  for (uint32_t h = 0; h < 65536; ++h) {
    const auto bits = static_cast<uint16_t>(h);
    const float f = npu_alu::f16{bits}.to_f32();
    ASSERT_TRUE(same_value(f, f16_reference(bits))) << h;
    // The round trip compares bits, which also pins the sign of zero. NaNs are left out because
    // widening sets their quiet bit.
    if (!std::isnan(f)) { ASSERT_EQ(npu_alu::f16::from_f32(f).bits, bits) << h; }
    // A bf16 is the upper half of an f32, so shifting by 16 widens it: 0x3F80 becomes 0x3F800000,
    // which is 1.0.
    ASSERT_TRUE(same_value(npu_alu::bf16{bits}.to_f32(), std::bit_cast<float>(uint32_t{bits} << 16)) ||
                std::isnan(std::bit_cast<float>(uint32_t{bits} << 16)))
        << h;
  }
  // The payload bit 0x001 moves up 13 places to 0x2000, and the quiet bit 0x400000 joins the
  // exponent 0x7F800000.
  EXPECT_EQ(std::bit_cast<uint32_t>(npu_alu::f16{0x7C01}.to_f32()), 0x7FC02000u);  // quiet, payload kept
  // The inputs cover zero, a negative, a value needing rounding, magnitudes too large and too
  // small for 8 bits, and infinity.
  for (float x : {0.0f, -1.5f, 3.1f, 500.0f, -1e9f, 1e-9f, INFINITY}) {
    EXPECT_EQ(npu_alu::f8e4::from_f32(x).bits, npu_alu::f8_e4::from_f32(x)) << x;
    EXPECT_EQ(npu_alu::f8e5::from_f32(x).bits, npu_alu::f8_e5::from_f32(x)) << x;
  }

  // Through views: a Float8e4m3 tensor's elements read the npu-alu values, and its to_f64_array agrees.
  std::vector<uint8_t> codes(256);
  // Code i sits at index i, so the index doubles as the expected bit pattern.
  for (size_t i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
  Tensor e4 = Tensor::create(unlabeled({256}), ElementType(ElementKind::Float8e4m3), Storage::from_vec_u8(codes));
  auto values = e4.to_f64_array();
  auto view = e4.view<npu_alu::f8e4>();
  for (uint64_t i = 0; i < 256; ++i) {
    EXPECT_TRUE(same_value(view.at({i}).to_f32(), npu_alu::f8_e4::to_f32(static_cast<uint8_t>(i))));
    EXPECT_TRUE(same_value(values.at(std::vector<uint64_t>{i}), npu_alu::f8_e4::to_f64(static_cast<uint8_t>(i))));
  }
}

TEST(TypedAccess, OneVisitMapsEveryKindToItsValueType) {
  for (uint32_t i = 0; i < kElementKindCount; ++i) {
    const ElementKind k = static_cast<ElementKind>(i);
    // Int4 is read through its unpacked values: the i4 of Int4Decoded.
    const ElementKind viewed = k == ElementKind::Int4 ? ElementKind::Int4Decoded : k;
    // The visitor receives T as a type_identity tag, so no T value is built. The type chosen for a
    // kind must also pass that type's own view check.
    EXPECT_TRUE(visit_element_kind(k, [&]<class T>(std::type_identity<T>) { return ElementTraits<T>::accepts(viewed); }))
        << i;
    const uint64_t width = visit_element_kind(k, []<class T>(std::type_identity<T>) { return ElementTraits<T>::width; });
    // An unpacked i4 takes a whole byte, so Int4 is compared with 1 instead of its packed size.
    EXPECT_EQ(width, k == ElementKind::Int4 ? 1u : ElementType(type_of(k)).size()) << i;
  }
  EXPECT_EQ(error_of([] { visit_data_kind(ElementKind::Bool, [](auto) { return 0; }); }), "not implemented");
}
