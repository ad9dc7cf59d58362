// Tensor-register-file sequencers of both generations: filter-stream types and layouts, the gather of
// MAC rows per slice with its read modes and 4-bit widening, refusals and texts.
#include <gtest/gtest.h>

#include "npu_ir/tu_ops/ostrel/tensor_register_file_sequencer.h"
#include "npu_ir/tu_ops/vantorin/tensor_register_file_sequencer.h"
#include "npu_utils/compact.h"
#include "npu_utils/text.h"
#include "opunit_test_util.h"
#include "tu_test_util.h"

namespace v = npu_ir::tu_ops::vantorin;
namespace o = npu_ir::tu_ops::ostrel;
namespace nc = npu_ir_common;
using namespace opunit_test;
using tu_test::error_of;

namespace {

constexpr std::uint64_t kRf = 1024;  // register-file bytes per slice in these tests

// Two slices, a small register file and a MAC width of 32 bytes.
npu_config::Config small(const npu_config::Config& base) {
  npu_config::Config c = with_slices(base, 2);
  c.register_file_size = kRf;
  c.mac_width = 32;
  return c;
}

nc::Projection projection(std::vector<std::pair<std::uint64_t, std::int64_t>> axes, std::int64_t base = 0) {
  std::vector<nc::AxisDesc> d;
  for (std::size_t i = 0; i < axes.size(); ++i)
    d.emplace_back(axes[i].first, axes[i].second, nc::AxisTag::label("a" + std::to_string(i)));
  return nc::Projection(std::move(d), base);
}

v::TensorRegisterFileSequencer sequencer(nc::ElementType et, nc::Projection p, std::uint64_t mac_rows) {
  v::TensorRegisterFileSequencer s;
  s.sequencer.source_shape = shape({2}, {}, {}, 1);
  s.sequencer.element_type = std::move(et);
  s.sequencer.projection = std::move(p);
  s.mac_rows = mac_rows;
  return s;
}

// Register-file contents of both slices: byte i of slice s is (i * 7 + s * 3) mod 251.
nc::Buffer register_file() {
  std::vector<std::uint8_t> b(2 * kRf);
  for (std::uint64_t s = 0; s < 2; ++s)
    for (std::uint64_t i = 0; i < kRf; ++i) b[s * kRf + i] = static_cast<std::uint8_t>((i * 7 + s * 3) % 251);
  return bytes(b);
}
std::uint8_t rf_at(std::uint64_t s, std::uint64_t i) { return static_cast<std::uint8_t>((i * 7 + s * 3) % 251); }

}  // namespace

TEST(TensorRegisterFileSequencer, WorkedReadingOfMacRows) {
  const auto cfg = small(npu_config::vantorin());
  auto s = sequencer(nc::ElementType::new_int8(3, 0.5), projection({{3, 64}, {32, 1}}), 4);
  nc::BufferShape out = s.output_shape(cfg);
  EXPECT_EQ(sizes(out.in_slice_shape), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(out.in_slice_shape.inner[1].tag, nc::AxisTag::from_label("mac_rows"));
  EXPECT_EQ(sizes(out.tail_shape), (std::vector<std::uint64_t>{32}));
  EXPECT_EQ(out.tail_shape_alignment, 32u);
  // The stream holds raw register-file values: the source's quantization does not carry over.
  EXPECT_EQ(s.output_element_type(), nc::ElementType::new_int8(0, 1.0));

  nc::Tensor t = s.calculate(register_file(), cfg);
  auto b = t.buffer().as_bytes();
  ASSERT_EQ(b.size(), 2u * 3 * 4 * 32);
  for (std::uint64_t sl = 0; sl < 2; ++sl)
    for (std::uint64_t k = 0; k < 3; ++k)
      for (std::uint64_t row = 0; row < 4; ++row)
        for (std::uint64_t c = 0; c < 32; ++c)
          ASSERT_EQ(b[sl * 384 + (k * 4 + row) * 32 + c], rf_at(sl, 64 * k + row * kRf / 4 + c));

  // One MAC row adds no axis: the output is one walk of the projection.
  s.mac_rows = 1;
  EXPECT_EQ(sizes(s.output_shape(cfg).in_slice_shape), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(s.calculate(register_file(), cfg).buffer().as_bytes()[32 + 5], rf_at(0, 64 + 5));
}

TEST(TensorRegisterFileSequencer, ReadModes) {
  const auto cfg = small(npu_config::vantorin());
  auto s = sequencer(nc::ElementType::new_int8(0, 1.0), projection({{2, 32}, {32, 1}}), 1);
  s.reg_read_mode = v::RegAccessMode::FirstHalf;
  const auto first = bytes_of(s.calculate(register_file(), cfg).buffer());
  s.reg_read_mode = v::RegAccessMode::Full;
  EXPECT_EQ(bytes_of(s.calculate(register_file(), cfg).buffer()), first);
  s.reg_read_mode = v::RegAccessMode::SecondHalf;
  const auto second = bytes_of(s.calculate(register_file(), cfg).buffer());
  for (std::uint64_t i = 0; i < 64; ++i) EXPECT_EQ(second[64 + i], rf_at(1, kRf / 2 + i));
  EXPECT_EQ(first[64], rf_at(1, 0));
}

TEST(TensorRegisterFileSequencer, FourBitAndBfloat16Sources) {
  const auto cfg = small(npu_config::vantorin());
  // Int4 kept packed: the MAC width is 64 values; the stream is packed low nibble first.
  auto i4 = sequencer(nc::ElementType::new_int4(0, 1.0), projection({{64, 1}}), 1);
  EXPECT_EQ(i4.output_element_type().kind(), nc::ElementKind::Int4);
  nc::Tensor packed = i4.calculate(register_file(), cfg);
  EXPECT_EQ(packed.buffer().len(), 64u);
  EXPECT_EQ(bytes_of(packed.buffer())[5], rf_at(0, 5));
  // Int4 widened: the MAC width counts Int8 values; each 4-bit value becomes a sign-extended byte
  // (0xF gives -1).
  i4.int4_to_int8 = true;
  EXPECT_EQ(i4.output_element_type(), nc::ElementType::new_int8(0, 1.0));
  EXPECT_EQ(error_of([&] { i4.output_shape(cfg); }), "invalid output tail shape");
  i4.sequencer.projection = projection({{32, 1}});
  auto widened = bytes_of(i4.calculate(bytes(std::vector<std::uint8_t>(2 * kRf, 0x7F)), cfg).buffer());
  ASSERT_EQ(widened.size(), 64u);
  EXPECT_EQ(widened[0], 0xFF);
  EXPECT_EQ(widened[1], 0x07);

  // DoubleInt4 widened: a "type" axis of 2 ends the tail, (low, high) of each stored byte.
  auto di4 = sequencer(nc::ElementType::new_double_int4(0, 1.0), projection({{16, 1}}), 1);
  di4.int4_to_int8 = true;
  nc::BufferShape out = di4.output_shape(cfg);
  EXPECT_EQ(sizes(out.tail_shape), (std::vector<std::uint64_t>{16, 2}));
  EXPECT_EQ(out.tail_shape.inner.back().tag, nc::AxisTag::from_label("type"));
  std::vector<std::uint8_t> rf(2 * kRf, 0);
  rf[0] = 0x9A;
  auto d = bytes_of(di4.calculate(bytes(rf), cfg).buffer());
  EXPECT_EQ(d[0], 0xFA);  // low nibble 0xA = -6
  EXPECT_EQ(d[1], 0xF9);  // high nibble 0x9 = -7
  // Not widened, DoubleInt4 stays one element per byte.
  di4.int4_to_int8 = false;
  EXPECT_EQ(di4.output_element_type().kind(), nc::ElementKind::DoubleInt4);
  EXPECT_EQ(error_of([&] { di4.output_shape(cfg); }), "invalid output tail shape");

  // Bfloat16: the MAC width is 16 elements, copied as 2-byte units.
  auto bf = sequencer(nc::ElementType::bfloat16(), projection({{16, 2}}), 1);
  auto b = bytes_of(bf.calculate(register_file(), cfg).buffer());
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(b[2], rf_at(0, 4));
  EXPECT_EQ(b[3], rf_at(0, 5));
}

TEST(TensorRegisterFileSequencer, Refusals) {
  const auto cfg = small(npu_config::vantorin());
  auto s = sequencer(nc::ElementType::new_int8(0, 1.0), projection({{4, 16}, {16, 1}}), 1);
  // Products 16 then 64 never equal the MAC width of 32.
  EXPECT_EQ(error_of([&] { s.output_shape(cfg); }), "invalid output tail shape");
  s.sequencer.projection = projection({{32, 1}});
  EXPECT_EQ(s.tail_start(cfg), 0u);
  struct Case {
    std::function<void(v::TensorRegisterFileSequencer&)> change;
    nc::Buffer rf;
    std::string error;
  } cases[] = {
      {[](auto& x) { x.mac_rows = 0; }, register_file(), "mac_rows should not be 0"},
      {[](auto&) {}, bytes(std::vector<std::uint8_t>(2 * kRf + 1)),
       "register file of 2049 bytes does not cut into 2 equal slices of whole elements"},
      {[](auto& x) { x.sequencer.projection = projection({{32, 1}}, -1); }, register_file(),
       "out of range integral type conversion attempted"},
      {[](auto& x) { x.sequencer.projection = projection({{32, 1}}, kRf - 8); }, register_file(),
       "source offset 1024 is outside its slice of 1024 elements"},
      {[](auto& x) { x.sequencer.element_type = nc::ElementType::new_uint8(0, 1.0); }, register_file(),
       "tensor register file sequencer does not support element type u8"},
      {[](auto& x) { x.sequencer.source_shape = shape({3}, {}, {}, 1); }, register_file(),
       "invalid partitioning shape volume"},
  };
  for (auto& c : cases) {
    auto x = s;
    c.change(x);
    EXPECT_EQ(error_of([&] { x.calculate(c.rf, cfg); }), c.error);
  }
}

TEST(TensorRegisterFileSequencer, FirstGeneration) {
  const auto cfg = small(npu_config::ostrel());
  o::TensorRegisterFileSequencer s;
  s.sequencer.source_shape = shape({2}, {}, {}, 1);
  s.sequencer.element_type = nc::ElementType::new_int8(0, 1.0);
  s.sequencer.projection = projection({{2, 32}, {32, 1}});
  s.mac_rows = 2;
  EXPECT_EQ(sizes(s.output_shape(cfg).in_slice_shape), (std::vector<std::uint64_t>{2, 2}));
  auto b = bytes_of(s.calculate(register_file(), cfg).buffer());
  // MAC row 1 reads half a register file further than row 0.
  for (std::uint64_t c = 0; c < 32; ++c) {
    EXPECT_EQ(b[32 + c], rf_at(0, kRf / 2 + c));
    EXPECT_EQ(b[128 + 2 * 32 + c], rf_at(1, 32 + c));
  }
  s.sequencer.projection = projection({{64, 1}});
  EXPECT_EQ(error_of([&] { s.output_shape(cfg); }), "invalid output tail shape");
}

TEST(TensorRegisterFileSequencer, DebugTextAndCompactForm) {
  namespace compact = npu_utils::compact;
  v::TensorRegisterFileSequencer s;
  // A record made from nothing reads the full register file with cache mode index 2.
  EXPECT_EQ(s.reg_read_mode, v::RegAccessMode::Full);
  EXPECT_EQ(static_cast<int>(s.reg_read_cache_mode), 2);
  s.mac_rows = 8;
  s.reg_read_cache_mode = static_cast<v::RegReadCacheMode>(0);
  s.int4_to_int8 = true;
  const auto seq = compact::to_bytes(s.sequencer);
  const auto want = tu_test::cat({seq, tu_test::u64(8), tu_test::u32(2), tu_test::u32(0), {1}});
  EXPECT_EQ(compact::to_bytes(s), want);
  EXPECT_EQ(compact::from_bytes<v::TensorRegisterFileSequencer>(want), s);
  const std::string text = npu_utils::debug_string(s);
  EXPECT_EQ(text.rfind("TensorRegisterFileSequencer { sequencer: Sequencer {", 0), 0u);
  EXPECT_NE(text.find(", output_shape: Err(\"tensor register file sequencer does not support element type f32\"), "
                      "mac_rows: 8 }"),
            std::string::npos);
}
