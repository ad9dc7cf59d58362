// The tensor record: sharing, checks, sizes, texts, typed access, 4-bit forms, float conversion,
// re-layout, origins and the tensor map.
#include "npu_ir_common/tensor.h"

#include <gtest/gtest.h>

#include <map>

#include <cmath>
#include <thread>

#include "npu_alu/quantize.h"
#include "npu_config/config.h"
#include "npu_ir_common/tensor_map.h"
#include "npu_utils/testing.h"

using namespace npu_ir_common;
using npu_alu::i4;
using npu_utils::NdArray;
using npu_utils::NdShape;

namespace {

TensorShape unlabeled(std::vector<uint64_t> sizes) { return TensorShape::unlabeled_from_sizes(sizes); }

// An empty axes list means per-tensor quantization, for which verify() accepts exactly one
// parameter. With axes named, params holds one entry for each position along them.
ElementType quantized(ElementKind k, std::vector<std::pair<double, double>> params, std::vector<AxisIndex> axes = {}) {
  QuantizationInfo info;
  for (auto [lo, hi] : params) info.quantization_parameters.push_back(QuantizationParameter{lo, hi});
  info.axes = std::move(axes);
  return ElementType(k, std::move(info));
}

// T is the storage type, not the element kind. Packed Int4 data is passed as uint8_t with the
// first value in the low half of each byte, so the vector may be shorter than the element count.
template <class T>
Tensor tensor_of(TensorShape shape, ElementType et, std::vector<T> data) {
  return Tensor::create(std::move(shape), std::move(et), Storage::from_vec(std::move(data)));
}

std::vector<uint8_t> bytes_of(const Buffer& b) { return {b.as_bytes().begin(), b.as_bytes().end()}; }

using npu_utils::testing::error_of;

// Fields not set here stay zero through the value initialization, so the sizes below depend on
// these three numbers alone.
npu_config::Config config_with(uint32_t bulk, uint32_t slices, uint32_t arch = 0) {
  npu_config::Config c{};
  c.size_dram_bulk = bulk;
  c.num_slices = slices;
  c.architecture_id = arch;
  return c;
}

}  // namespace

TEST(Tensor, CloneSharesStorageAndWriterGetsAlignedCopy) {
  Tensor a = tensor_of<float>(unlabeled({2, 2}), ElementType(), {1, 2, 3, 4});
  Tensor b = a;
  EXPECT_TRUE(a.buffer().shares_storage_with(b.buffer()));
  // Taking a mutable view of shared storage must first give b its own copy; otherwise the fill
  // would show through a.
  b.view_mut<float>().fill(9);
  EXPECT_EQ(a.view<float>().to_vec(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(b.view<float>().to_vec(), (std::vector<float>{9, 9, 9, 9}));
  // The copy made for the writer starts on a 4096-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.buffer().storage().data()) % 4096, 0u);

  // Each round makes three handles to one storage and lets two of them write at once. Each writer
  // must detach on its own, even while the other is doing so, or a 5 or 6 would leak into a or
  // into the other handle.
  for (int round = 0; round < 100; ++round) {
    Tensor x = a, y = a;
    std::thread t1([&] { x.view_mut<float>().fill(5); });
    std::thread t2([&] { y.view_mut<float>().fill(6); });
    t1.join();
    t2.join();
    ASSERT_EQ(a.view<float>().to_vec(), (std::vector<float>{1, 2, 3, 4}));
    ASSERT_EQ(x.view<float>().to_vec()[0], 5);
    ASSERT_EQ(y.view<float>().to_vec()[3], 6);
  }
}

TEST(Tensor, VerifyAndSizes) {
  const auto int4 = quantized(ElementKind::Int4, {{-1, 1}});
  Tensor t;
  t.set_shape(unlabeled({5}));
  t.set_element_type(int4);
  // Five 4-bit values need 2.5 bytes, rounded up to 3.
  EXPECT_EQ(t.byte_size(), 3u);
  EXPECT_NO_THROW(t.set_buffer(Buffer::allocate(3)));
  // Five bytes would fit one value per byte, but Int4 is packed. The call throws after installing
  // the buffer, so a caller that catches the error holds a tensor that fails verification.
  std::string err = error_of([&] { t.set_buffer(Buffer::allocate(5)); });
  EXPECT_EQ(err, "Invalid buffer length(5 B) != (3 B) for " + t.shape().to_string() + " of " + int4.fmt_display());
  EXPECT_EQ(t.buffer().len(), 5u);  // the refused buffer stays installed

  // Per-tensor quantization needs exactly one parameter, even without data.
  Tensor two;
  two.set_element_type(quantized(ElementKind::Int8, {{-1, 1}, {-2, 2}}));
  EXPECT_EQ(error_of([&] { two.verify(); }).rfind("per-tensor quantization(", 0), 0u);
  // The same two parameters are accepted once an axis is named.
  two.set_element_type(quantized(ElementKind::Int8, {{-1, 1}, {-2, 2}}, {AxisIndex(0)}));
  EXPECT_NO_THROW(two.verify());

  Tensor empty;
  empty.set_shape(unlabeled({7, 3}));
  // A shape without a buffer is a valid state: the length comparison applies once there is data.
  EXPECT_NO_THROW(empty.verify());
  EXPECT_FALSE(empty.has_data());
  Tensor dynamic;
  dynamic.set_shape(TensorShape::undetermined(2));
  dynamic.set_buffer_unchecked(Buffer::allocate(13));
  // Undetermined sizes give no byte size to compare with, so even 13 bytes of Float32 data pass.
  EXPECT_NO_THROW(dynamic.verify());

  // Aligned sizes with 4096-byte bulks and 64 slices.
  const auto cfg = config_with(4096, 64);
  Tensor one;
  one.set_element_type(ElementType(ElementKind::Bool));
  one.set_shape(TensorShape(LabeledShape::from_single_dim(1)));
  // One Bool byte in a labeled shape rounds up to a single bulk of 4096.
  EXPECT_EQ(one.aligned_byte_size_with(cfg), 4096u);
  one.set_shape(unlabeled({1}));
  // An unlabeled shape is aligned for each slice, so the same byte costs 64 * 4096 = 262144.
  EXPECT_EQ(one.aligned_byte_size_with(cfg), 262144u);
  // The architecture id changes the rule: with id 1 the same one-byte tensor takes two bulks.
  EXPECT_EQ(one.tensor_aligned_byte_size_with(config_with(4096, 64, 1)), 8192u);
  one.set_shape(unlabeled({0}));
  // Rounding up starts from zero bytes here, so an empty tensor costs nothing rather than one bulk
  // for each slice.
  EXPECT_EQ(one.aligned_byte_size_with(cfg), 0u);
  one.set_shape(TensorShape(LabeledShape::from_single_dim(1)));
  // The tensor-aligned size panics for a labeled shape, and further down for architecture id 7,
  // instead of falling back to a default.
  EXPECT_THROW(one.tensor_aligned_byte_size_with(cfg), npu::Panic);
  one.set_shape(unlabeled({1}));
  EXPECT_THROW(one.tensor_aligned_byte_size_with(config_with(4096, 64, 7)), npu::Panic);
}

TEST(Tensor, ListingAndTexts) {
  Tensor t;
  std::string text = t.describe();
  EXPECT_NE(text.find("\nno buffer\n"), std::string::npos);
  EXPECT_NE(text.find("\nname: \n"), std::string::npos);
  EXPECT_NE(text.find("source: unknown\n"), std::string::npos);
  // Slashes in the name split it in the listing: the first part follows the label and each later
  // part gets its own indented line with its slash.
  Tensor named = Tensor(t).with_name("a/b/c").with_buffer_type(BufferType::Sram);
  named.set_buffer_unchecked(Buffer::allocate(0));
  std::string listing = named.describe();
  EXPECT_NE(listing.find("sram\nname: a\n  /b\n  /c\nsource: unknown\n"), std::string::npos);
  // The new tensor is modelled on the layout only; name, buffer type and source go back to their
  // defaults.
  Tensor like = Tensor::empty_like(named);
  EXPECT_EQ(like.name(), "");
  EXPECT_FALSE(like.buffer_type());
  EXPECT_EQ(like.source().kind(), TensorSource::Kind::Unknown);
  EXPECT_NE(named.debug().find("buffer_type: Some { buffer_type: Sram } }"), std::string::npos);

  struct {
    uint64_t n;
    const char* text;
  } rows[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {100000, "100,000"}, {999999, "999,999"}, {1234567, "1,234,567"}};
  // The rows sit where separators go wrong: 999 to 1000 gains the first comma, and 100000 and
  // 999999 have a digit count divisible by three, where a comma must not lead.
  for (auto r : rows) EXPECT_EQ(format_thousands(r.n), r.text);
  // Braces are special in Graphviz record labels and need a backslash; a newline becomes \l, which
  // ends a left-aligned line.
  EXPECT_EQ(escape_dot_label("{x}\n"), "\\{x\\}\\l");
  EXPECT_EQ((TensorIoRole{1, 2}).to_string(), "in#1 out#2");
  // A missing input position drops its part of the text together with the separating space.
  EXPECT_EQ((TensorIoRole{std::nullopt, 0}).to_string(), "out#0");
}

TEST(Tensor, AlignedViewAndSliceAlignedBuffer) {
  const auto cfg = config_with(64, 4);
  Tensor lowered = tensor_of<uint8_t>(unlabeled({400}), quantized(ElementKind::Uint8, {{0, 255}}), std::vector<uint8_t>(400, 7));
  // 400 bytes over 4 slices are 100 each, rounded up to two 64-byte bulks, so every slice takes
  // 128 bytes and the buffer 512.
  Buffer padded = lowered.slice_aligned_buffer_with(cfg);
  ASSERT_EQ(padded.len(), 512u);
  for (uint64_t k = 0; k < 4; ++k) {
    // Slice k starts at k * 128; its byte 99 is the last data byte and byte 100 the first of the
    // padding.
    EXPECT_EQ(padded.as_bytes()[k * 128 + 99], 7);
    EXPECT_EQ(padded.as_bytes()[k * 128 + 100], 0);  // the padding is zero, not stale bytes
  }
  Tensor even = tensor_of<uint8_t>(unlabeled({512}), quantized(ElementKind::Uint8, {{0, 255}}), std::vector<uint8_t>(512));
  // 512 bytes split into 4 * 128 without padding, so the original storage is returned and no copy
  // is made.
  EXPECT_TRUE(even.slice_aligned_buffer_with(cfg).shares_storage_with(even.buffer()));
  Tensor labeled = tensor_of<uint8_t>(TensorShape(LabeledShape::from_single_dim(3)), quantized(ElementKind::Uint8, {{0, 255}}),
                                      {1, 2, 3});
  // A labeled shape is not divided into slices: its 3 bytes come back unpadded, in the same
  // storage.
  EXPECT_TRUE(labeled.slice_aligned_buffer_with(cfg).shares_storage_with(labeled.buffer()));
  Tensor empty;
  empty.set_shape(unlabeled({0}));
  EXPECT_EQ(empty.slice_aligned_buffer_with(cfg).len(), 0u);

  EXPECT_EQ(labeled.aligned_view<uint8_t>().to_vec(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(error_of([&] { labeled.aligned_view<float>(); }).rfind("Invalid type reference of `f32`", 0), 0u);
  Tensor proj;
  proj.set_shape(TensorShape(ProjectionShape{}));
  EXPECT_EQ(error_of([&] { proj.aligned_view<float>(); }), "ProjectionShape does not support aligned array view.");
}

TEST(TensorIdentifiers, IndexSourceAndBufferType) {
  EXPECT_EQ(TensorIndex(4294967295u).to_u32(), 4294967295u);
  // 4294967295 is the largest index that fits 32 bits; one more is reported as an error instead of
  // wrapping to 0.
  EXPECT_EQ(error_of([] { TensorIndex(4294967296u).to_u32(); }), "out of range integral type conversion attempted");
  EXPECT_EQ(TensorIndex(7).debug(), "TensorIndex(7)");
  EXPECT_THROW(TensorIndex(UINT64_MAX).add(1), npu::Panic);

  EXPECT_EQ(TensorSource().debug(), "Unknown");
  // An empty uid list is still a known source, distinct from Unknown. Both lack a first uid, so
  // first_uid() refuses both below, each with its own text.
  EXPECT_TRUE(TensorSource::from_uids({}).is_some());
  EXPECT_EQ(TensorSource::from_uids({}).to_string(), "{}");
  auto uid = [](const char* n) { return TensorUid::onnx(n); };
  TensorSource four = TensorSource::from_uids({uid("a"), uid("b"), uid("c"), uid("d")});
  EXPECT_EQ(four.to_string(), "{a, b, c, d}");
  four.insert(uid("e"));
  // The text breaks the line after four uids, so the fifth one starts a new line.
  EXPECT_EQ(four.to_string(), "{a, b, c, d,\ne}");
  EXPECT_EQ(TensorSource::from_uid(uid("a")), TensorSource::from_uids({uid("a")}));
  // Past a handful of uids the source indexes them; duplicates still collapse and order holds.
  TensorSource many = TensorSource::from_uid(uid("u0"));
  for (int i = 1; i < 20; ++i) EXPECT_TRUE(many.insert(uid(("u" + std::to_string(i)).c_str())));
  // Every one of the 20 uids, the oldest included, must be recognised as present; insert returns
  // false and the count stays 20.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(many.insert(uid(("u" + std::to_string(i)).c_str())));
  EXPECT_EQ(many.uids().size(), 20u);
  EXPECT_EQ(many.uids()[19], uid("u19"));
  EXPECT_EQ(TensorSource::from_uids({TensorUid::tflite(0, 3), TensorUid::pytorch("n", 1)}).to_string(),
            "{(0, 3), (n, 1)}");
  EXPECT_EQ(TensorUid::tflite(0, 3).debug(), "Tflite { subgraph: 0, tensor: 3 }");

  // Merges; the first origin follows insertion order.
  TensorSource none = TensorSource::none();
  // Merging into a source of none takes over the other side's uids, while merging an unknown
  // source into a known one, as below, adds nothing.
  none.merge(TensorSource::from_uids({uid("a")}));
  EXPECT_EQ(none, TensorSource::from_uids({uid("a")}));
  TensorSource some = TensorSource::from_uids({uid("a")});
  some.merge(TensorSource::unknown());
  EXPECT_EQ(some, TensorSource::from_uids({uid("a")}));
  TensorSource bc = TensorSource::from_uids({uid("z"), uid("b"), uid("c")});
  bc.merge(TensorSource::from_uids({uid("a"), uid("b")}));
  // The merged order is z, b, c, a with the repeated b dropped. Equality ignores order, which is
  // why it matches this list, yet first_uid() still gives z.
  EXPECT_EQ(bc, TensorSource::from_uids({uid("a"), uid("b"), uid("c"), uid("z")}));
  EXPECT_EQ(bc.first_uid(), uid("z"));
  EXPECT_EQ(error_of([] { TensorSource().first_uid(); }), "TensorSource unknown should be from something");
  EXPECT_EQ(error_of([] { TensorSource::from_uids({}).first_uid(); }), "TensorSource {} should be from something");

  EXPECT_EQ(buffer_type_text(BufferType::VAcc), "vacc");
  // Code 7 stands for no buffer type when writing a byte, and reading it back gives an empty
  // optional. Code 6 is still a real type.
  EXPECT_EQ(buffer_type_byte(std::nullopt), 7);
  EXPECT_FALSE(buffer_type_from_code(7));
  EXPECT_EQ(buffer_type_from_code(6), BufferType::VAcc);
}

TEST(Tensor, TypedAccessChecksTheElementType) {
  Tensor dec = tensor_of<int8_t>(unlabeled({2}), quantized(ElementKind::Int4Decoded, {{-1, 1}}), {3, -2});
  // Int4Decoded keeps one value in each byte, so the same data can be viewed either as int8_t or
  // as i4. Plain Int8 allows no i4 view.
  EXPECT_EQ(dec.view<int8_t>().to_vec(), (std::vector<int8_t>{3, -2}));
  EXPECT_EQ(dec.view<i4>().to_vec(), (std::vector<i4>{i4(3), i4(-2)}));
  Tensor i8 = tensor_of<int8_t>(unlabeled({2}), quantized(ElementKind::Int8, {{-1, 1}}), {1, 2});
  EXPECT_EQ(error_of([&] { i8.view<i4>(); }),
            "Invalid type reference of `npu_alu::types::i4` to tensor of type `" + i8.element_type().fmt_debug() + "`");

  Tensor packed = tensor_of<uint8_t>(unlabeled({2}), quantized(ElementKind::Int4, {{-1, 1}}), {0xF7});
  // Two values share the single byte, so no typed view can point at them; reading needs one of the
  // unpacking calls below.
  EXPECT_THROW(packed.view<uint8_t>(), npu::Error);
  // 0xF7 unpacks low half first to 7 and -1. The sign is extended over the whole byte, so -1 shows
  // as 255 when read as uint8_t.
  EXPECT_EQ(packed.to_array<uint8_t>().view().to_vec(), (std::vector<uint8_t>{7, 255}));
  // This fails on size and not on type: two floats need 8 bytes, more than the data provides.
  EXPECT_EQ(error_of([&] { packed.to_array<float>(); }), "shape range exceeds the buffer");
  EXPECT_EQ(packed.to_unpacked_i4_array().view().to_vec(), (std::vector<i4>{i4(7), i4(-1)}));
}

TEST(Tensor, StridedShapeIsViewedFromItsBaseOffset) {
  // Base offset 1 and stride 2 select positions 1 and 3 of the four stored floats.
  StridedShape s{{AxisTagSizeStride{AxisTag(), 2, 2}}, 1};
  Tensor t = tensor_of<float>(TensorShape(s), ElementType(), {0, 1, 2, 3});
  EXPECT_EQ(t.view<float>().to_vec(), (std::vector<float>{1, 3}));
}

TEST(Tensor, FromArrayCommitsOnlyOnSuccess) {
  Tensor t = tensor_of<float>(unlabeled({2, 2}), ElementType(), {1, 2, 3, 4});
  const Tensor before = t;
  auto arr = NdArray<float>::from_vec({3, 1}, {7, 8, 9});
  // The array brings its own sizes: {2, 2} becomes {3, 1}. The number of axes must stay the same,
  // which is what the one-axis array below violates.
  t.from_array(arr);
  EXPECT_EQ(t.shape(), unlabeled({3, 1}));
  EXPECT_EQ(t.view<float>().to_vec(), (std::vector<float>{7, 8, 9}));
  EXPECT_EQ(before.view<float>().to_vec(), (std::vector<float>{1, 2, 3, 4}));

  Tensor u = before;
  EXPECT_EQ(error_of([&] { u.from_array(NdArray<float>::from_vec({3}, {1, 2, 3})); }),
            "invalid new sizes: self.ndim() (2) != sizes.len() (1)");
  EXPECT_EQ(error_of([&] { u.from_array(NdArray<int8_t>::from_vec({1, 1}, {1})); }),
            "Invalid type reference of `i8` to tensor of type `Float32`");
  // After both a rank error and a type error, u must still equal the original in shape and data.
  EXPECT_EQ(u, before);
  // A failing final check (two per-tensor parameters) leaves the tensor as it was, too.
  Tensor q = tensor_of<int8_t>(unlabeled({1}), quantized(ElementKind::Int8, {{-1, 1}}), {5});
  // Changing the element type does not run the check, so the tensor can hold two per-tensor
  // parameters until from_array verifies its result.
  q.set_element_type(quantized(ElementKind::Int8, {{-1, 1}, {-2, 2}}));
  const Tensor q_before = q;
  // Type and rank are fine here, so the error comes from verification. The new sizes and data must
  // not be committed before that has passed.
  EXPECT_THROW(q.from_array(NdArray<int8_t>::from_vec({2}, {1, 2})), npu::Error);
  EXPECT_EQ(q, q_before);

  // Int4 tensors take i4 arrays and repack them.
  Tensor p = tensor_of<uint8_t>(unlabeled({1}), quantized(ElementKind::Int4, {{-1, 1}}), {0});
  p.from_array(NdArray<i4>::from_vec({3}, {i4(1), i4(-2), i4(3)}));
  // 1 goes into the low half and -2, as E, into the high half, giving 0xE1. The third value stands
  // alone, with the spare upper half zero.
  EXPECT_EQ(bytes_of(p.buffer()), (std::vector<uint8_t>{0xE1, 0x03}));
  EXPECT_THROW(p.from_array(NdArray<int8_t>::from_vec({1}, {1})), npu::Error);
}

TEST(Tensor, Int4FormsAndZeroFill) {
  Tensor dec = tensor_of<int8_t>(unlabeled({3}), quantized(ElementKind::Int4Decoded, {{-1, 1}}), {1, -1, 7});
  // 1 and -1 pack into 0xF1 and 7 into 0x07.
  Tensor packed = std::move(dec).into_packed_int4();
  EXPECT_EQ(packed.element_type().kind(), ElementKind::Int4);
  EXPECT_EQ(bytes_of(packed.buffer()), (std::vector<uint8_t>{0xF1, 0x07}));
  // Two bytes could hold four values; the shape says three, so the spare half byte must not come
  // back as a fourth.
  Tensor back = Tensor(packed).into_unpacked_int4();
  EXPECT_EQ(bytes_of(back.buffer()), (std::vector<uint8_t>{0x01, 0xFF, 0x07}));
  Tensor other = tensor_of<int8_t>(unlabeled({1}), quantized(ElementKind::Int8, {{-1, 1}}), {1});
  // Kinds other than packed Int4 pass through unchanged.
  EXPECT_EQ(Tensor(other).into_unpacked_int4(), other);

  // The wanted bytes are the stored form of real zero. For Int4 over 0 to 15 the zero point is -8,
  // or 0x8 in four bits. For Uint8 over -1 to 3 it is 255 / 4 = 63.75, rounded to 64. Int4Decoded
  // widens -8 to the byte 0xF8, while one DoubleInt4 element holds two 4-bit halves, 0x88.
  struct Case {
    ElementType et;
    uint64_t n;
    std::vector<uint8_t> want;
  } cases[] = {
      {quantized(ElementKind::Int4, {{0, 15}}), 3, {0x88, 0x08}},
      {quantized(ElementKind::Uint8, {{-1, 3}}), 2, {64, 64}},
      {quantized(ElementKind::Int4Decoded, {{0, 15}}), 2, {0xF8, 0xF8}},
      {quantized(ElementKind::DoubleInt4, {{0, 15}}), 1, {0x88}},
      {ElementType(ElementKind::Float16), 2, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Tensor t;
    t.set_shape(unlabeled({c.n}));
    t.set_element_type(c.et);
    t.fill_zeros();
    EXPECT_EQ(bytes_of(t.buffer()), c.want) << c.et.fmt_display();
    // The tensor had no buffer, so fill_zeros also has to allocate one of the exact size.
    EXPECT_EQ(t.buffer().len(), t.byte_size());
  }
  Tensor f8;
  f8.set_element_type(ElementType(ElementKind::Float8e5m2));
  EXPECT_THROW(f8.fill_zeros(), npu::Panic);
}

TEST(Tensor, FloatConversion) {
  Tensor i8 = tensor_of<int8_t>(unlabeled({2}), quantized(ElementKind::Int8, {{-1, 1}}), {-128, 127});
  // The scale is 2 / 255 and the zero point rounds to 0, so -128 reads as -256 / 255, slightly
  // below the nominal -1.
  EXPECT_EQ(i8.to_f64_array().view().to_vec(), (std::vector<double>{-256.0 / 255, 254.0 / 255}));
  // Per-axis parameters dequantize each row with its own parameter.
  Tensor rows = tensor_of<uint8_t>(unlabeled({2, 2}), quantized(ElementKind::Uint8, {{0, 255}, {0, 510}}, {AxisIndex(0)}),
                                   {1, 2, 1, 2});
  // Row 0 has scale 1 and row 1 scale 2, so equal bytes 1, 2 read as 1, 2 and then 2, 4.
  EXPECT_EQ(rows.to_f64_array().view().to_vec(), (std::vector<double>{1, 2, 2, 4}));

  Tensor f = tensor_of<float>(unlabeled({3}), ElementType(), {2.0f, NAN, -1.0f});
  // NaN is skipped when other values exist. A tensor of NaN alone yields NaN, and one without data
  // yields the unbounded range.
  EXPECT_EQ(f.value_range(), (std::pair<double, double>{-1.0, 2.0}));
  Tensor nan = tensor_of<float>(unlabeled({1}), ElementType(), {NAN});
  EXPECT_TRUE(std::isnan(nan.value_range().first));
  Tensor none;
  EXPECT_EQ(none.value_range(), (std::pair<double, double>{-INFINITY, INFINITY}));
  Tensor packed = tensor_of<uint8_t>(unlabeled({2}), quantized(ElementKind::Int4, {{-8, 7}}), {0x10});
  EXPECT_EQ(error_of([&] { packed.to_f64_array(); }), "not implemented");
  EXPECT_NO_THROW(packed.value_range());

  Tensor bf = tensor_of<uint16_t>(unlabeled({2}), ElementType(ElementKind::Bfloat16), {0x3FC0, 0xC000});
  // A Bfloat16 value is the upper half of a 32-bit float: 0x3FC0 reads as 1.5 and 0xC000 as -2.
  EXPECT_EQ(bf.to_f64_array().view().to_vec(), (std::vector<double>{1.5, -2.0}));
  Tensor h = tensor_of<uint16_t>(unlabeled({3}), ElementType(ElementKind::Float16), {0x3C00, 0x0001, 0xFC00});
  // 0x0001 is the smallest subnormal half, 2^-24, and 0xFC00 is negative infinity; both must
  // survive the widening.
  EXPECT_EQ(h.to_f64_array().view().to_vec(), (std::vector<double>{1.0, std::ldexp(1.0, -24), -INFINITY}));
}

TEST(Tensor, SetF64Array) {
  Tensor i64 = tensor_of<int64_t>(unlabeled({4}), ElementType(ElementKind::Int64), {0, 0, 0, 0});
  i64.set_f64_array(NdArray<double>::from_vec({4}, {2.5, -2.5, NAN, 1e300}));
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. NaN becomes 0, and 1e300 stops
  // at the largest int64.
  EXPECT_EQ(i64.view<int64_t>().to_vec(), (std::vector<int64_t>{3, -3, 0, INT64_MAX}));
  Tensor b = tensor_of<uint8_t>(unlabeled({3}), ElementType(ElementKind::Bool), {0, 0, 0});
  // Whatever differs from zero is true, and NaN does differ from zero.
  b.set_f64_array(NdArray<double>::from_vec({3}, {NAN, 0.0, -2.0}));
  EXPECT_EQ(b.view<bool>().to_vec(), (std::vector<bool>{true, false, true}));

  // Dequantize then quantize restores the bytes, per tensor and per axis.
  Tensor u8 = tensor_of<uint8_t>(unlabeled({2, 3}), quantized(ElementKind::Uint8, {{-1, 3}}), {0, 1, 64, 200, 254, 255});
  Tensor rows = tensor_of<uint8_t>(unlabeled({2, 3}), quantized(ElementKind::Uint8, {{-1, 3}, {0, 9}}, {AxisIndex(0)}),
                                   {0, 1, 64, 200, 254, 255});
  for (Tensor* t : {&u8, &rows}) {
    // bytes_of copies the data, so this record does not change when the tensor is written on the
    // next line.
    const auto before = bytes_of(t->buffer());
    t->set_f64_array(t->to_f64_array());
    EXPECT_EQ(bytes_of(t->buffer()), before);
  }
  // Saturation at the kind's range, infinities to the bounds.
  Tensor i8 = tensor_of<int8_t>(unlabeled({3}), quantized(ElementKind::Int8, {{-1, 1}}), {0, 0, 0});
  i8.set_f64_array(NdArray<double>::from_vec({3}, {5.0, -INFINITY, 0.0}));
  // 5.0 is far above the range and stops at 127, negative infinity stops at -128, and 0.0 lands on
  // the zero point 0.
  EXPECT_EQ(i8.view<int8_t>().to_vec(), (std::vector<int8_t>{127, -128, 0}));

  // Int4: packed again; values of another size leave the tensor as it was.
  Tensor p = tensor_of<uint8_t>(unlabeled({3}), quantized(ElementKind::Int4, {{-8, 7}}), {0, 0});
  p.set_f64_array(NdArray<double>::from_vec({3}, {1, -2, 3}));
  EXPECT_EQ(bytes_of(p.buffer()), (std::vector<uint8_t>{0xE1, 0x03}));
  const Tensor p_before = p;
  // Five values do not fit the shape of three. Unlike from_array, this call keeps the tensor's
  // sizes and refuses.
  EXPECT_THROW(p.set_f64_array(NdArray<double>::from_vec({5}, {1, 2, 3, 4, 5})), npu::Error);
  EXPECT_EQ(p, p_before);
  Tensor d = tensor_of<uint8_t>(unlabeled({1}), quantized(ElementKind::DoubleInt4, {{-8, 7}}), {0});
  EXPECT_EQ(error_of([&] { d.set_f64_array(NdArray<double>::from_vec({1}, {1})); }).rfind("Invalid type reference of `npu_alu::types::i4`", 0), 0u);

  // Half and 8-bit floats: nearest even, f16 overflows to infinity, 8-bit floats saturate.
  struct Case {
    ElementKind kind;
    double v;
    // For the 8-bit kinds only the low byte is used. 65520 lies halfway between the largest half,
    // 65504, and 65536, and goes to infinity. 1 + 2^-11 is a tie that goes to the even 1.0. The
    // 8-bit kinds stop at their largest finite values, 448 (0x7E) and -57344 (0xFB).
    uint16_t bits;
  } cases[] = {
      {ElementKind::Float16, 1.0, 0x3C00},        {ElementKind::Float16, 65520.0, 0x7C00},
      {ElementKind::Float16, -std::ldexp(1.0, -24), 0x8001}, {ElementKind::Float16, 1.0 + std::ldexp(1.0, -11), 0x3C00},
      {ElementKind::Bfloat16, 1.5, 0x3FC0},       {ElementKind::Float8e4m3, 1.0, 0x38},
      {ElementKind::Float8e4m3, 1000.0, 0x7E},    {ElementKind::Float8e5m2, -1e9, 0xFB},
      {ElementKind::Float8e5m2, 1.0, 0x3C},
  };
  for (const auto& c : cases) {
    Tensor t;
    t.set_shape(unlabeled({1}));
    t.set_element_type(ElementType(c.kind));
    // The tensor has a shape and a kind but no buffer yet; the conversion creates it.
    t.set_f64_array(NdArray<double>::from_vec({1}, {c.v}));
    auto bytes = bytes_of(t.buffer());
    // Two-byte kinds are put together low byte first, one-byte kinds are widened.
    uint16_t got = bytes.size() == 2 ? uint16_t(bytes[0] | bytes[1] << 8) : bytes[0];
    EXPECT_EQ(got, c.bits) << c.v;
    // Exactly representable values read back unchanged.
    if (c.v == 1.0 || c.v == 1.5 || c.v == -std::ldexp(1.0, -24)) {
      // Rounded or saturated inputs are left out because they read back as another number, such as
      // 448 for 1000.
      EXPECT_EQ(t.to_f64_array().view().to_vec()[0], c.v);
    }
  }
}

// The conversions walk whole rows: each element must still take its own parameter, whichever
// axis the parameters run along, and a padded layout must read and write only its elements.
TEST(Tensor, FloatConversionPerElementParametersAndLayouts) {
  // Uint8 over (0, 255 s) has scale s and zero point 0, so the value at (i, j, k) is data * s.
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    std::vector<AxisIndex> axes;
    // Powers of two keep every product exact in double, so the results can be compared for
    // equality.
    std::vector<double> scales;
  } cases[] = {
      {{AxisIndex(2)}, {1, 2}},
      {{AxisIndex(1)}, {1, 2, 4}},
      {{AxisIndex(0), AxisIndex(2)}, {1, 2, 4, 8}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<double, double>> params;
    for (double sc : c.scales) params.push_back({0, 255 * sc});
    Tensor t = tensor_of<uint8_t>(unlabeled({2, 3, 2}), quantized(ElementKind::Uint8, params, c.axes), data);
    std::vector<double> want;
    for (uint64_t i = 0; i < 2; ++i)
      for (uint64_t j = 0; j < 3; ++j)
        for (uint64_t k = 0; k < 2; ++k) {
          // Picks the parameter of element (i, j, k). Two axes count row-major over the named
          // ones: with axes 0 and 2, element (1, 2, 0) uses entry 1 * 2 + 0 = 2, scale 4, and its
          // byte 11 reads as 44.
          const uint64_t at = c.axes.size() == 2 ? i * 2 + k : c.axes[0] == AxisIndex(1) ? j : k;
          want.push_back(data[(i * 3 + j) * 2 + k] * c.scales[at]);
        }
    EXPECT_EQ(t.to_f64_array().view().to_vec(), want) << c.scales.size();
    // Writing the same values back must choose the same parameter for each element, or the bytes
    // would differ.
    t.set_f64_array(NdArray<double>::from_vec({2, 3, 2}, want));
    EXPECT_EQ(bytes_of(t.buffer()), data) << c.scales.size();
  }

  // A lowered activation pads its rows from 3 to 32 values: only the stored values are read,
  // in the order of the tensor's typed view.
  TensorShape padded = LoweredActivationShape::create_with(
      AxisSizeMap{{Axis::Batch, 1}, {Axis::HeightOuter, 2}, {Axis::ChannelOuter, 16}, {Axis::Height, 1},
                  {Axis::Channel, 1}, {Axis::Width, 3}},
      3, 32, 32);
  // The case below proves something only if the layout really has gaps, so that is required first.
  ASSERT_FALSE(padded.is_dense());
  std::vector<int8_t> bytes(padded.buffer_volume());
  // The padding gets varied bytes too, so a conversion that read a padding slot would return a
  // value that does not match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<int8_t>(i * 7);
  Tensor low = tensor_of<int8_t>(padded, quantized(ElementKind::Int8, {{-1.28, 1.27}}), bytes);
  const auto [s, z] = low.element_type().scale_and_zero_point();
  std::vector<double> stored;
  // The expected values come from the one-element function applied in view order, an independent
  // path to the same result.
  for (int8_t v : low.view<int8_t>().to_vec()) stored.push_back(npu_alu::dequantize_i8(v, z, s));
  // 2 outer heights by 16 outer channels by 3 widths make 96 stored values, far fewer than the
  // padded buffer holds.
  ASSERT_EQ(stored.size(), 2u * 16 * 3);
  EXPECT_EQ(low.to_f64_array().view().to_vec(), stored);

  // A stored value whose difference from the zero point leaves 32 bits fails as the element
  // dequantization fails.
  Tensor wide = tensor_of<int32_t>(unlabeled({2}), quantized(ElementKind::Int32, {{0, 1}}), {INT32_MIN, INT32_MAX});
  // The range 0 to 1 puts the zero point at INT32_MIN, so INT32_MAX minus it is 2^32 - 1, too
  // large for 32 bits.
  const int32_t zp = wide.element_type().scale_and_zero_point().second;
  const double scale = wide.element_type().scale_and_zero_point().first;
  // The text is taken from the element function instead of being spelled out, so the row
  // conversion has to fail with that very message.
  const std::string want = error_of([&] { npu_alu::dequantize_i32(INT32_MAX, zp, scale); });
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(error_of([&] { wide.to_f64_array(); }), want);
}

TEST(Tensor, TransposesOfEverySizeAroundTheTiles) {
  // A matrix between axes of size 1 is transposed in tiles, anything else element by element:
  // both give each element at its permuted place.
  struct Case {
    std::vector<uint64_t> sizes, perm;
  };
  // Sizes lie below, at and above 32 and mostly are not multiples of it, which leaves partial
  // tiles at the edges. {2, 33, 7} has a leading axis of 2, so it takes the element-by-element
  // way.
  const std::vector<Case> cases = {{{1, 33, 1, 70}, {0, 3, 2, 1}}, {{32, 32}, {1, 0}}, {{64, 3}, {1, 0}},
                                   {{1, 1, 5}, {2, 1, 0}},        {{2, 33, 7}, {0, 2, 1}}, {{31, 1, 65}, {2, 1, 0}}};
  for (const Case& c : cases) {
    uint64_t n = 1;
    for (const uint64_t d : c.sizes) n *= d;
    std::vector<int32_t> values(n);
    // Each value equals its own flat input position, so the expected output is simply a list of
    // source offsets.
    for (uint64_t i = 0; i < n; ++i) values[i] = static_cast<int32_t>(i);
    Tensor t = tensor_of<int32_t>(unlabeled(c.sizes), quantized(ElementKind::Int32, {{-1, 1}}), values);
    t.permute(c.perm);
    std::vector<uint64_t> out_sizes;
    // Output axis k is input axis perm[k], and takes its size.
    for (const uint64_t p : c.perm) out_sizes.push_back(c.sizes[p]);
    // Element by element: the output's index, each axis from the input's permuted one.
    std::vector<int32_t> expected;
    std::vector<uint64_t> at(out_sizes.size(), 0);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t from = 0;
      std::vector<uint64_t> in_at(c.sizes.size());
      // Turns an output index back into an input index. For sizes {64, 3} and perm {1, 0}, output
      // (2, 5) comes from input (5, 2), which the next loop folds into 5 * 3 + 2 = 17.
      for (std::size_t k = 0; k < at.size(); ++k) in_at[c.perm[k]] = at[k];
      for (std::size_t k = 0; k < in_at.size(); ++k) from = from * c.sizes[k] + in_at[k];
      expected.push_back(static_cast<int32_t>(from));
      // Steps the output index like a counter: the last axis advances, and an axis that reaches
      // its size returns to 0 and carries to the left.
      for (std::size_t k = at.size(); k-- > 0;) {
        if (++at[k] < out_sizes[k]) break;
        at[k] = 0;
      }
    }
    EXPECT_EQ(t.view<int32_t>().to_vec(), expected) << npu_utils::nd_list_text(c.sizes);
  }
}

TEST(Tensor, PermutePasteAndAssign) {
  Tensor t = tensor_of<int32_t>(unlabeled({2, 3}), quantized(ElementKind::Int32, {{-1, 1}}), {0, 1, 2, 3, 4, 5});
  Tensor shared = t;
  t.permute({1, 0});
  EXPECT_EQ(t.shape(), unlabeled({3, 2}));
  // Output row j collects column j of the input: 0, 3, then 1, 4, then 2, 5. The handle that
  // shared the storage must keep the old order.
  EXPECT_EQ(t.view<int32_t>().to_vec(), (std::vector<int32_t>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(shared.view<int32_t>().to_vec(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
  Tensor s = shared;
  // Swapping an axis with itself changes no value but still gives s storage of its own; callers
  // cannot expect the buffer to stay shared.
  s.swap_axes(AxisIndex(1), AxisIndex(1));
  EXPECT_FALSE(s.buffer().shares_storage_with(shared.buffer()));
  EXPECT_EQ(s, shared);

  // A packed Int4 tensor is permuted through its unpacked values.
  Tensor p = tensor_of<uint8_t>(unlabeled({2, 2}), quantized(ElementKind::Int4, {{-8, 7}}), {0x21, 0x43});
  p.permute({1, 0});
  // The values 1, 2, 3, 4 become 1, 3, 2, 4 and are packed again low half first, giving 0x31,
  // 0x42.
  EXPECT_EQ(bytes_of(p.buffer()), (std::vector<uint8_t>{0x31, 0x42}));
  Tensor b = tensor_of<uint8_t>(unlabeled({2}), ElementType(ElementKind::Bool), {1, 0});
  EXPECT_EQ(error_of([&] { b.permute({0}); }), "not implemented");

  Tensor dst = tensor_of<float>(unlabeled({4, 4}), ElementType(), std::vector<float>(16, 0));
  Tensor src = tensor_of<float>(unlabeled({2, 2}), ElementType(), {1, 2, 3, 4});
  // The block's corner goes to row 1, column 2, so it covers flat positions 6, 7, 10 and 11 and
  // leaves the rest alone.
  dst.paste_at({1, 2}, src);
  EXPECT_EQ(dst.view<float>().to_vec(),
            (std::vector<float>{0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0, 0, 0}));
  Tensor i8dst = tensor_of<int8_t>(unlabeled({2}), quantized(ElementKind::Int8, {{-1, 1}}), {0, 0});
  Tensor u8src = tensor_of<uint8_t>(unlabeled({2}), quantized(ElementKind::Uint8, {{-1, 1}}), {1, 1});
  // Both sides are 8-bit with the same range, but signedness has to match too. The message names
  // the source's type against the destination's.
  EXPECT_EQ(error_of([&] { i8dst.paste_at({0}, u8src); }),
            "Invalid type reference of `u8` to tensor of type `" + i8dst.element_type().fmt_debug() + "`");

  Tensor ten = tensor_of<float>(unlabeled({10}), ElementType(), std::vector<float>(10, 0));
  // The 48 bytes do fit twelve floats; the refusal is about twelve elements going into a tensor of
  // ten.
  EXPECT_EQ(error_of([&] { ten.assign_from_buffer(unlabeled({12}), Buffer::allocate(48)); }),
            "Given shape's length should match with self's length");
  Tensor two = tensor_of<float>(unlabeled({2, 2}), ElementType(), {0, 0, 0, 0});
  two.assign_from_buffer(unlabeled({2, 2}), Buffer::from_slice<float>(std::vector<float>{5, 6, 7, 8}));
  EXPECT_EQ(two.view<float>().to_vec(), (std::vector<float>{5, 6, 7, 8}));
  // Equal volumes whose extents do not broadcast stop the assignment.
  EXPECT_THROW(two.assign_from_buffer(unlabeled({4}), Buffer::allocate(16)), npu::Panic);
  // Shape and count match here, but 12 bytes hold just three of the four floats.
  EXPECT_EQ(error_of([&] { two.assign_from_buffer(unlabeled({2, 2}), Buffer::allocate(12)); }), "shape range exceeds the buffer");
}

TEST(Tensor, ToAxisOrder) {
  const AxisSet nhwc{Axis::Batch, Axis::Height, Axis::Width, Axis::Channel};
  const AxisSet nchw{Axis::Batch, Axis::Channel, Axis::Height, Axis::Width};
  std::vector<float> data(24);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i);
  Tensor t = tensor_of<float>(TensorShape(LabeledShape::from_order(nhwc, std::vector<uint64_t>{1, 2, 3, 4})),
                              ElementType(), data);
  const Buffer before = t.buffer();
  t.to_axis_order(nhwc);
  // The axes already have the wanted order, so no data is copied and the storage stays shared.
  EXPECT_TRUE(t.buffer().shares_storage_with(before));

  // New position (0, 3, 1, 2) means old (0, 1, 2, 3), whose offset and value are 1 * 12 + 2 * 4 +
  // 3 = 23.
  t.to_axis_order(nchw);
  EXPECT_EQ(t.shape().axes(), nchw);
  // Element (n, c, h, w) is the old element (n, h, w, c).
  EXPECT_EQ((t.view<float>()[{0, 3, 1, 2}]), 1 * 12 + 2 * 4 + 3);
  const Tensor kept = t;
  // The wanted order leaves out Width. An order must cover the tensor's axes, so this is refused
  // and the tensor stays as it was.
  EXPECT_EQ(error_of([&] { t.to_axis_order(AxisSet{Axis::Batch, Axis::Channel, Axis::Height}); }),
            "target axis_map([N,C,H,W]) is not compatible with [N,C,H].");
  EXPECT_EQ(t, kept);
}

TEST(TensorMap, IndexesLookupsAndText) {
  TensorMap m;
  EXPECT_EQ(m.debug(), "TensorMap { inner: IndexedMap({}) }");
  EXPECT_EQ(m.push(Tensor()), TensorIndex(0));
  EXPECT_EQ(m.push(Tensor()), TensorIndex(1));
  EXPECT_EQ(m.push(Tensor()), TensorIndex(2));
  m.remove(TensorIndex(1));
  // The gap at 1 is not filled: push goes on after the highest index, so an old index cannot come
  // to mean a new tensor.
  EXPECT_EQ(m.push(Tensor()), TensorIndex(3));
  // An index freed at the top is not handed out again; copies keep that record.
  m.remove(TensorIndex(3));
  EXPECT_EQ(m.push(Tensor()), TensorIndex(4));
  TensorMap copy = m;
  copy.remove(TensorIndex(4));
  // The copy lost its entry 4 but still knows that 4 was given out, so it continues with 5.
  EXPECT_EQ(copy.push(Tensor()), TensorIndex(5));
  EXPECT_FALSE(m.remove(TensorIndex(42)));
  TensorMap top;
  top.insert(TensorIndex(UINT64_MAX), Tensor());
  EXPECT_EQ(error_of([&] { top.push(Tensor()); }), "the tensor map has no free index");
  TensorMap below_top;
  below_top.insert(TensorIndex(UINT64_MAX - 1), Tensor());
  // One index, UINT64_MAX, would remain, but push does not hand it out.
  EXPECT_EQ(error_of([&] { below_top.push(Tensor()); }), "the tensor map has no free index");
  // Skipped indexes number later pushes as pushed and removed ones would; the bound is push's.
  TensorMap skipped = m;
  skipped.skip_indexes(0);
  skipped.skip_indexes(3);
  // The map would next give 5. Skipping 0 changes nothing, skipping 3 passes over 5, 6 and 7, and
  // the push gets 8.
  EXPECT_EQ(skipped.push(Tensor()), TensorIndex(8));
  TensorMap near_top;
  near_top.insert(TensorIndex(UINT64_MAX - 3), Tensor());
  // The next index is UINT64_MAX - 2, and three skips would use up UINT64_MAX itself. The refusal
  // leaves the count alone, since skipping 2 still works right after it.
  EXPECT_EQ(error_of([&] { near_top.skip_indexes(3); }), "the tensor map has no free index");
  near_top.skip_indexes(2);
  EXPECT_EQ(error_of([&] { near_top.push(Tensor()); }), "the tensor map has no free index");
  EXPECT_EQ(error_of([&] { top.skip_indexes(1); }), "the tensor map has no free index");

  TensorMap five = TensorMap::from_tensors(std::vector<Tensor>(5));
  EXPECT_EQ(five.len(), 5u);
  EXPECT_EQ(error_of([&] { five.try_get(TensorIndex(5)); }), "no tensor exists for 5");
  // The two lookups differ for a missing index: try_get reports an error the caller can handle,
  // index panics.
  EXPECT_THROW(five.index(TensorIndex(5)), npu::Panic);
  TensorMap gaps;
  gaps.insert(TensorIndex(5), Tensor());
  gaps.insert(TensorIndex(0), Tensor());
  gaps.insert(TensorIndex(1), Tensor());
  // Inserted out of order, the entries still count from the largest index, 5, and not from the
  // last one inserted. Iteration below runs in ascending index order.
  EXPECT_EQ(gaps.push(Tensor()), TensorIndex(6));
  std::vector<uint64_t> order;
  for (const auto& [i, t] : gaps) order.push_back(i.value);
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 5, 6}));
}

// Lookups agree with the entries through far-off inserts that the array reaches later, removals,
// copies and moves: every index up to past the largest is looked up after each step.
TEST(TensorMap, LookupsFollowEveryEdit) {
  TensorMap m;
  // A plain ordered map that mirrors each edit made to m. Every change below must be made to both,
  // or check() compares against stale entries.
  std::map<uint64_t, std::string> want;
  auto named = [](uint64_t i) {
    Tensor t;
    t.set_name("t" + std::to_string(i));
    return t;
  };
  // Reads want as it stands at the time of the call. A failed ASSERT leaves just this lambda, so
  // the later steps of the test still run.
  auto check = [&](const TensorMap& map, const std::string& step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(map.len(), want.size());
    const uint64_t top = want.empty() ? 0 : want.rbegin()->first;
    // Goes two past the largest index, so missing entries inside gaps and just behind the end are
    // looked up as well as the present ones.
    for (uint64_t i = 0; i <= top + 2; ++i) {
      auto it = want.find(i);
      ASSERT_EQ(map.contains(TensorIndex(i)), it != want.end()) << i;
      if (it != want.end()) { EXPECT_EQ(map.try_get(TensorIndex(i)).name(), it->second); }
    }
    EXPECT_FALSE(map.contains(TensorIndex(1u << 30)));
  };
  // 200 goes in first and lies far from the others, which then arrive in falling and rising order.
  for (uint64_t i : {200u, 3u, 0u, 1u}) {
    m.insert(TensorIndex(i), named(i));
    want[i] = "t" + std::to_string(i);
  }
  check(m, "sparse inserts");
  // Pushes start after 200, so they fill 201 to 350 while 4 to 199 stay empty.
  for (int k = 0; k < 150; ++k) {
    TensorIndex i = m.push(named(0));
    // Renames through the mutable lookup, so the entry must be reachable right after its push and
    // the change must land in the map.
    m.try_get_mut(i).set_name("p" + std::to_string(i.value));
    want[i.value] = "p" + std::to_string(i.value);
  }
  check(m, "pushes past a far-off index");
  // Fills 5 to 119 with new entries, leaving 4 and 120 to 199 as the remaining holes.
  for (uint64_t i = 5; i < 120; ++i) {
    m.insert(TensorIndex(i), named(i));
    want[i] = "t" + std::to_string(i);
  }
  check(m, "the gap filled");
  // Takes out the first entry, one from the low group, the early far-off one and the first pushed
  // one.
  for (uint64_t i : {0u, 3u, 200u, 201u}) {
    m.remove(TensorIndex(i));
    want.erase(i);
  }
  check(m, "removals");
  // Index 3 returns under another name, so a lookup that still led to the removed entry would show
  // t3 instead of t33.
  m.insert(TensorIndex(3), named(33));
  want[3] = "t33";
  TensorMap copy = m;
  TensorMap assigned;
  assigned = copy;
  // Changes just this copy; m and the assigned map must both still have index 3, so neither may
  // share lookup data with it.
  copy.remove(TensorIndex(3));
  check(m, "a copy edited apart");
  check(assigned, "an assigned copy");
  // The moved-to map must answer like the old one; m is not used after this.
  TensorMap moved = std::move(m);
  check(moved, "moved");
  TensorMap far;
  // An index this close to the maximum cannot size an array, yet it must be found. These lookups
  // are done singly because check() would walk every index up to it.
  far.insert(TensorIndex(UINT64_MAX - 5), named(9));
  far.insert(TensorIndex(2), named(2));
  EXPECT_EQ(far.try_get(TensorIndex(UINT64_MAX - 5)).name(), "t9");
  EXPECT_EQ(far.try_get(TensorIndex(2)).name(), "t2");
  EXPECT_FALSE(far.contains(TensorIndex(1)));
}
