// Register-file loads: the first generation's fetch network (routing, output shape, register rows),
// the load rules of both generations, the write of valid flits and the tensor-register-file load.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "npu_ir/tu_ops/ostrel/fetch_network.h"
#include "npu_ir/tu_ops/ostrel/load_register_file.h"
#include "npu_ir/tu_ops/vantorin/load_tensor_register_file.h"
#include "npu_utils/text.h"
#include "tu_test_util.h"

namespace v = npu_ir::tu_ops::vantorin;
namespace o = npu_ir::tu_ops::ostrel;
namespace nc = npu_ir_common;
using tu_test::error_of;
using tu_test::kNoError;
using tu_test::Bytes;
using tu_test::bytes_of;
using tu_test::counting;
using tu_test::labelled;
using tu_test::with_slices;

namespace {

// Int8 takes one byte per element, so in the tests that use it element counts, flit sizes and byte
// counts are the same numbers.
const nc::ElementType kInt8 = nc::ElementType::new_int8(0, 1.0);

}  // namespace

// Routing moves whole partitioning axes and keeps the partition count, 4 x 2 = 8 in each row.
// OuterBroadcast counts axes from the front, InnerBroadcast and Transpose from the end. A
// broadcast axis leaves an unlabelled axis of its size in the partitioning shape, and its labelled
// form is appended to the in-slice shape. Transpose{1} brings B to the front and leaves the
// in-slice shape alone. A broadcast over 0 axes has the same shape as Direct.
TEST(OstrelFetchNetwork, OutputShapeByRoutingKind) {
  o::FetchNetwork n;
  n.input_shape = nc::BufferShape{labelled({{"A", 4}, {"B", 2}}), labelled({{"C", 3}}), labelled({{"D", 5}}), 8};
  n.element_type = kInt8;
  n.flit_size = 32;
  struct Row {
    o::BroadcastKind kind;
    nc::TaggedShape part, in;
  } rows[] = {
      {o::Direct{}, labelled({{"A", 4}, {"B", 2}}), labelled({{"C", 3}})},
      {o::OuterBroadcast{0}, labelled({{"A", 4}, {"B", 2}}), labelled({{"C", 3}})},
      {o::InnerBroadcast{1}, labelled({{"A", 4}, {nullptr, 2}}), labelled({{"C", 3}, {"B", 2}})},
      {o::OuterBroadcast{1}, labelled({{nullptr, 4}, {"B", 2}}), labelled({{"C", 3}, {"A", 4}})},
      {o::Transpose{1}, labelled({{"B", 2}, {"A", 4}}), labelled({{"C", 3}})},
  };
  for (const auto& r : rows) {
    n.broadcast_kind = r.kind;
    const nc::BufferShape out = n.output_shape();
    EXPECT_EQ(out.partitioning_shape, r.part) << npu_utils::debug_string(r.kind);
    EXPECT_EQ(out.in_slice_shape, r.in) << npu_utils::debug_string(r.kind);
    EXPECT_EQ(out.tail_shape, n.input_shape.tail_shape);
    // The tail keeps its axes, but its alignment is derived from flit_size, so the input's
    // alignment of 8 does not carry over.
    EXPECT_EQ(out.tail_shape_alignment, 32u);  // one flit of Int8
  }
  // Elements of 4 bytes make the 32-byte flit 8 elements long, so the alignment drops from 32 to
  // 8.
  n.element_type = nc::ElementType::float32();
  n.broadcast_kind = o::Direct{};
  EXPECT_EQ(n.output_shape().tail_shape_alignment, 8u);
  // Counts up to the partitioning axes pass; one more fails, and so does the shape.
  n.broadcast_kind = o::Transpose{2};
  EXPECT_EQ(error_of([&] { n.verify(); }), kNoError);
  // The input has two partitioning axes, A and B, so 2 is the largest count accepted. output_shape
  // refuses with the same message as verify, so a caller that skips verify still gets no shape for
  // such a routing.
  n.broadcast_kind = o::InnerBroadcast{3};
  EXPECT_EQ(error_of([&] { n.verify(); }), "invalid num_axes");
  EXPECT_EQ(error_of([&] { n.output_shape(); }), "invalid num_axes");
  n.broadcast_kind = o::Direct{};
  // Six bytes are 48 bits, one and a half float32 elements. The alignment is counted in elements,
  // so it would have no whole value here.
  n.flit_size = 6;
  EXPECT_EQ(error_of([&] { n.output_shape(); }), "flit_size 6 is no whole number of 32-bit elements");
}

// The partitioning axis A becomes part of each slice, so the result doubles: 2 slices of 2 x 4
// bytes from an input of 8. Both slices hold bytes 1 to 8 in the same order.
TEST(OstrelFetchNetwork, InnerBroadcastGivesEverySliceAllData) {
  o::FetchNetwork n;
  n.input_shape = nc::BufferShape{labelled({{"A", 2}}), {}, labelled({{"B", 4}}), 4};
  n.element_type = kInt8;
  n.flit_size = 4;
  n.broadcast_kind = o::InnerBroadcast{1};
  const nc::Tensor t = n.calculate(counting(8));
  EXPECT_EQ(t.shape().as_buffer_shape(), n.output_shape());
  EXPECT_EQ(bytes_of(t.buffer()), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Seven bytes hold elements 0 to 6, so the first read that misses is element 7. A short input is
  // an error and is not filled with zeros.
  EXPECT_EQ(error_of([&] { n.calculate(counting(7)); }), "the fetch network reads element 7 beyond an input of 7 bytes");
}

// Two elements share a byte here, so the move has to work on nibbles. Each pair along C stays
// together, which is why whole bytes appear to change places: the middle two, 0x32 and 0x54, swap.
TEST(OstrelFetchNetwork, FourBitDataMovesByNibbles) {
  o::FetchNetwork n;
  n.input_shape = nc::BufferShape{labelled({{"A", 2}, {"B", 2}}), {}, labelled({{"C", 2}}), 2};
  n.element_type = nc::ElementType::new_int4(0, 1.0);
  n.flit_size = 1;  // two 4-bit elements
  n.broadcast_kind = o::Transpose{1};
  // Elements 0..7, two to a byte, low nibble first; B now runs outermost: 0 1 4 5 2 3 6 7.
  const Bytes packed{0x10, 0x32, 0x54, 0x76};
  const nc::Tensor t = n.calculate(nc::Buffer::from_slice(std::span<const std::uint8_t>(packed)));
  EXPECT_EQ(t.shape().as_buffer_shape(), n.output_shape());
  EXPECT_EQ(bytes_of(t.buffer()), (std::vector<std::uint8_t>{0x10, 0x54, 0x32, 0x76}));
  // Three bytes hold elements 0 to 5. The walk order is 0 1 4 5 2 3 6 7, so element 6 is reached
  // before 7 and is the one reported.
  EXPECT_EQ(error_of([&] { n.calculate(nc::Buffer::from_slice(std::span<const std::uint8_t>(packed).first(3))); }),
            "the fetch network reads element 6 beyond an input of 3 bytes");
  // Register-file rows of 4-bit data are packed as the tensor is: runs of 2, one per partition.
  EXPECT_EQ(bytes_of(n.calculate_register_file(nc::Buffer::from_slice(std::span<const std::uint8_t>(packed)), 0, 2,
                                               with_slices(npu_config::ostrel(), 4))
                         .buffer()),
            (std::vector<std::uint8_t>{0x10, 0x54, 0x32, 0x76}));
  // A window of one element at offset 1 takes the second element of each partition's pair: 1, 5,
  // 3, 7 in walk order. Results of neighbouring partitions are packed into one byte, low nibble
  // first, giving 0x51 and 0x73. A partition's row therefore need not start on a byte boundary.
  EXPECT_EQ(bytes_of(n.calculate_register_file(nc::Buffer::from_slice(std::span<const std::uint8_t>(packed)), 1, 1,
                                               with_slices(npu_config::ostrel(), 4))
                         .buffer()),
            (std::vector<std::uint8_t>{0x51, 0x73}));
  // Only Bool has no register-file form.
  n.element_type = nc::ElementType(nc::ElementKind::Bool);
  EXPECT_EQ(error_of([&] { n.calculate_register_file(counting(16), 0, 4, with_slices(npu_config::ostrel(), 2)); }),
            "not implemented");
}

// Each slice's run is C x B = 8 elements, and the window is applied to that run within every
// slice, not to the input as a whole. Offset 3 with 4 entries picks elements 3 to 6 of slice 0 and
// 11 to 14 of slice 1. It also crosses from the first C row into the second, so the window ignores
// in-slice row limits.
TEST(OstrelFetchNetwork, RegisterRowsFollowTheWalkFromTheDataOffset) {
  o::FetchNetwork n;
  n.input_shape = nc::BufferShape{labelled({{"A", 2}}), labelled({{"C", 2}}), labelled({{"B", 4}}), 4};
  n.element_type = kInt8;
  n.flit_size = 4;
  const npu_config::Config cfg = with_slices(npu_config::ostrel(), 2);
  const nc::Tensor full = n.calculate_register_file(counting(16), 0, 8, cfg);
  EXPECT_EQ(bytes_of(full.buffer()), bytes_of(counting(16)));
  // From entry 3 on, 4 entries per row.
  const nc::Tensor part = n.calculate_register_file(counting(16), 3, 4, cfg);
  EXPECT_EQ(bytes_of(part.buffer()), (std::vector<std::uint8_t>{4, 5, 6, 7, 12, 13, 14, 15}));
  // An input that ends at element 13 inside the window is a malformed load, not zeros; outside
  // the window it is never read.
  EXPECT_EQ(error_of([&] { n.calculate_register_file(counting(13), 3, 4, cfg); }),
            "the register-file load reads element 13 beyond an input of 13 elements");
  // Offset 2 with 4 entries reads elements 2 to 5 and 10 to 13. Only element 15 is absent from
  // this input, and it lies behind the window, so the load succeeds.
  EXPECT_EQ(bytes_of(n.calculate_register_file(counting(15), 2, 4, cfg).buffer()),
            (std::vector<std::uint8_t>{3, 4, 5, 6, 11, 12, 13, 14}));
  // 6 + 3 = 9 passes the end of the 8-element run. The window is refused, so it cannot run on into
  // the next slice's elements.
  EXPECT_EQ(error_of([&] { n.calculate_register_file(counting(16), 6, 3, cfg); }),
            "register window 6 + 3 exceeds a run of 8 elements");
}

namespace {

// A valid first-generation load: Int8, tail of 96 (16 words per fetch), 96-byte slices.
o::LoadRegisterFile ostrel_load() {
  // The numbers are chosen to sit on the limits: 96 is exactly 6 flits of 16, so the tail has no
  // padding, and rf_size 96 fills the whole slice, so any data_offset above 0 goes too far. One
  // valid flit per period of one means that no flit is dropped. The tests below change single
  // fields of this record, so altering a value here can change which rule they hit.
  o::LoadRegisterFile l;
  l.fetch_network.input_shape = nc::BufferShape{labelled({{"A", 64}}), {}, labelled({{"B", 96}}), 16};
  l.fetch_network.element_type = kInt8;
  l.fetch_network.flit_size = 16;
  l.write_to_rf.source_shape.tail_shape_alignment = 16;
  l.write_to_rf.element_type = kInt8;
  l.write_to_rf.rf_size = 96;
  l.write_to_rf.write_flits_per_period = 1;
  l.write_to_rf.write_valid_flits_per_period = 1;
  l.write_to_rf.flit_size = 16;
  return l;
}

}  // namespace

TEST(OstrelLoadRegisterFile, RulesInOrder) {
  const npu_config::Config cfg = npu_config::ostrel();
  // A message that reads as a comparison may print the condition that had to hold: "data_offset 1
  // + rf_size 96 <= slice_size 96" is reported because 97 is greater than 96, and "rf_offset 8 %
  // mac_width 32 == 0" because the remainder is 8.
  struct Row {
    std::function<void(o::LoadRegisterFile&)> change;
    std::string want;
  } rows[] = {
      {[](o::LoadRegisterFile&) {}, kNoError},
      {[](o::LoadRegisterFile& l) { l.fetch_network.input_shape.tail_shape_alignment = 64; },
       "tail shape shouldn't have padding"},
      {[](o::LoadRegisterFile& l) { l.fetch_network.element_type = nc::ElementType(nc::ElementKind::Float8e4m3); },
       "invalid filter type"},
      {[](o::LoadRegisterFile& l) {
         // 100 % 16 leaves 4, which the message prints in its first parentheses. The alignment has
         // to become 4 as well: with 16 the tail of 100 would need padding, and the padding rule
         // would be broken too.
         l.fetch_network.input_shape.tail_shape = labelled({{"B", 100}});
         l.fetch_network.input_shape.tail_shape_alignment = 4;
       },
       "invalid tail volume: tail_shape_volume % rf_words_width (4) != 0 (0)"},
      {[](o::LoadRegisterFile& l) { l.fetch_network.broadcast_kind = o::OuterBroadcast{1}; },
       "invalid tail volume: tail_shape_volume (96) != rf_words_width (16)"},
      {[](o::LoadRegisterFile& l) { l.fetch_network.broadcast_kind = o::InnerBroadcast{2}; },
       "broadcast_kind InnerBroadcast { num_inner_axes: 2 } should be Direct or OuterBroadcast for ostrel"},
      {[](o::LoadRegisterFile& l) { l.write_to_rf.data_offset = 1; }, "data_offset 1 + rf_size 96 <= slice_size 96"},
      {[](o::LoadRegisterFile& l) { l.fetch_network.broadcast_kind = o::Transpose{2}; },
       "broadcast_kind Transpose { num_inner_axes: 2 } should be Direct or OuterBroadcast for ostrel"},
      {[](o::LoadRegisterFile& l) { l.write_to_rf.rf_offset = 8; }, "rf_offset 8 % mac_width 32 == 0"},
  };
  for (const auto& r : rows) {
    // Every row starts from a new valid load, so changes do not add up and the reported message
    // belongs to that row's change alone.
    o::LoadRegisterFile l = ostrel_load();
    r.change(l);
    EXPECT_EQ(error_of([&] { l.verify(cfg); }), r.want);
  }
  // An OuterBroadcast whose tail is one fetch word passes.
  o::LoadRegisterFile l = ostrel_load();
  // OuterBroadcast accepts a tail of exactly one fetch word, 16 here. The table above shows the
  // same routing refused with the tail of 96, although 96 is a multiple of 16.
  l.fetch_network.broadcast_kind = o::OuterBroadcast{1};
  l.fetch_network.input_shape.tail_shape = labelled({{"B", 16}});
  l.write_to_rf.rf_size = 16;
  EXPECT_EQ(error_of([&] { l.verify(cfg); }), kNoError);
}

// The record breaks two rules at once: the fetch size reaches the limit, and a tail of 1 is no
// multiple of 16. The message therefore shows which check runs first. The limit is exclusive, so
// 65535 is refused, while 65534 passes the bound and the tail rule then reports the remainder 1.
TEST(OstrelLoadRegisterFile, FetchSizeBoundComesFirst) {
  o::LoadTensorRegisterFile t{ostrel_load()};
  t.load_register_file.fetch_network.input_shape.in_slice_shape = labelled({{"C", 65535}});
  t.load_register_file.fetch_network.input_shape.tail_shape = labelled({{"B", 1}});
  t.load_register_file.fetch_network.input_shape.tail_shape_alignment = 1;
  EXPECT_EQ(error_of([&] { t.verify_fetch_size(); }), "fetch_size(65535) >= u16::MAX(65535)");
  t.load_register_file.fetch_network.input_shape.in_slice_shape = labelled({{"C", 65534}});
  EXPECT_EQ(error_of([&] { t.verify_fetch_size(); }), "invalid tail volume: tail_shape_volume % rf_words_width (1) != 0 (0)");
}

// Each partition holds 32 bytes, two flits of 16. With a period of 2 and 1 valid flit, the first
// flit is kept and the second dropped, so slice 0 yields values 1 to 16 and slice 1 yields 33 to
// 48.
TEST(OstrelLoadRegisterFile, CalculateDropsTheInvalidFlitsOfEachPeriod) {
  o::LoadRegisterFile l;
  l.fetch_network.input_shape = nc::BufferShape{labelled({{"A", 2}}), {}, labelled({{"B", 32}}), 16};
  l.fetch_network.element_type = kInt8;
  l.fetch_network.flit_size = 16;
  l.write_to_rf.source_shape = nc::BufferShape{labelled({{"A", 2}}), {}, {}, 16};
  l.write_to_rf.element_type = kInt8;
  l.write_to_rf.rf_size = 32;
  l.write_to_rf.write_flits_per_period = 2;
  l.write_to_rf.write_valid_flits_per_period = 1;
  l.write_to_rf.flit_size = 16;
  npu_config::Config cfg = with_slices(npu_config::ostrel(), 2);
  const nc::Tensor t = l.calculate(counting(64), cfg);
  std::vector<std::uint8_t> want;
  for (int s = 0; s < 2; ++s)
    for (int i = 0; i < 16; ++i) want.push_back(static_cast<std::uint8_t>(s * 32 + i + 1));
  EXPECT_EQ(bytes_of(t.buffer()), want);
  // The tail shrinks to the 16 bytes that were kept and loses its label B, since the result no
  // longer covers that axis of 32.
  EXPECT_EQ(t.shape().as_buffer_shape().tail_shape, labelled({{nullptr, 16}}));
}

namespace {

// Fetch width 16 bytes on a second-generation configuration of two slices.
npu_config::Config vantorin_hw() {
  // The changes go into a local copy, so other tests still see the stock configuration. Two slices
  // with a register_file_size of 64 fix the destination buffer at 128 bytes, which the
  // tensor-register-file test relies on.
  npu_config::Config c = with_slices(npu_config::vantorin(), 2);
  c.fetch_network_width = 16;
  c.sram_access_width = 8;
  c.register_file_size = 64;
  c.mac_width = 16;
  return c;
}

v::LoadRegisterFile vantorin_load() {
  // Each slice holds C x D = 64 bytes, while rf_size takes 32 of them. That leaves room for a
  // data_offset of up to 32, the limit tested below. Partitions are A x B = 2, matching the two
  // slices of vantorin_hw.
  v::LoadRegisterFile l;
  l.fetch_network.input_shape = nc::BufferShape{labelled({{"A", 2}, {"B", 1}}), labelled({{"C", 2}}), labelled({{"D", 32}}), 16};
  l.fetch_network.element_type = kInt8;
  l.fetch_network.flit_size = 16;
  l.write_to_rf.source_shape = nc::BufferShape{labelled({{"A", 2}}), {}, {}, 16};
  l.write_to_rf.element_type = kInt8;
  l.write_to_rf.rf_size = 32;
  l.write_to_rf.write_flits_per_period = 1;
  l.write_to_rf.write_valid_flits_per_period = 1;
  l.write_to_rf.flit_size = 16;
  return l;
}

}  // namespace

TEST(VantorinLoadRegisterFile, LoadRulesInOrder) {
  const npu_config::Config cfg = vantorin_hw();
  npu_config::Config on_vantorin = cfg;
  // Just the filter-type row points at this copy, so the changed id affects no other rule in the
  // table.
  on_vantorin.architecture_id = 1000;
  struct Row {
    const npu_config::Config* config;
    std::function<void(v::LoadRegisterFile&)> change;
    std::string want;
  } rows[] = {
      {&cfg, [](v::LoadRegisterFile&) {}, kNoError},
      {&cfg,
       [](v::LoadRegisterFile& l) {
         // 20 % 16 leaves the 4 shown in the message. The alignment of 4 keeps the tail free of
         // padding, so the multiple rule is the one that is broken.
         l.fetch_network.input_shape.tail_shape = labelled({{"D", 20}});
         l.fetch_network.input_shape.tail_shape_alignment = 4;
       },
       "Tail volume should be a multiple of flit size: tail_shape_volume % rf_words_width (4) != 0 (0)"},
      {&cfg, [](v::LoadRegisterFile& l) { l.fetch_network.broadcast_kind = v::InnerBroadcast{1}; },
       "broadcast_kind InnerBroadcast { num_inner_axes: 1 } is not supported for vantorin"},
      {&cfg,
       [](v::LoadRegisterFile& l) {
         l.fetch_network.broadcast_kind = v::Dim0Broadcast{0, 1, 1};
         l.write_to_rf.register_file_type = v::RegisterFileType::VectorRegisterFile;
       },
       "dim0_chunk_axes will be ignored for load_register_file"},
      {&cfg,
       [](v::LoadRegisterFile& l) {
         l.fetch_network.broadcast_kind = v::InterTranspose{0, 1, 1};
         l.write_to_rf.register_file_type = v::RegisterFileType::VectorRegisterFile;
       },
       "dim0_chunk_size(2) should be less than u8::MAX"},
      {&cfg, [](v::LoadRegisterFile& l) { l.fetch_network.broadcast_kind = v::Transpose{2, 1}; }, "invalid num_axes"},
      {&cfg, [](v::LoadRegisterFile& l) { l.write_to_rf.data_offset = 32; }, kNoError},  // 32 + 32 = slice of 64
      {&cfg, [](v::LoadRegisterFile& l) { l.write_to_rf.data_offset = 33; },
       "data_offset 33 + rf_size 32 <= slice_size 64"},
      {&on_vantorin,
       [](v::LoadRegisterFile& l) { l.fetch_network.element_type = nc::ElementType(nc::ElementKind::Float8e4m3); },
       "invalid filter type"},
  };
  for (const auto& r : rows) {
    // The base load is rebuilt for each row, as several changes would otherwise remain and trigger
    // an earlier rule in the rows after them.
    v::LoadRegisterFile l = vantorin_load();
    r.change(l);
    EXPECT_EQ(error_of([&] { l.verify_load(*r.config); }), r.want);
  }
}

TEST(VantorinLoadTensorRegisterFile, RfSizeAlignmentAndFetchSize) {
  v::LoadTensorRegisterFile t{vantorin_load(), 2, v::RegAccessMode::Full, {}};
  // Two MAC rows would get 24 bytes each, which is one and a half fetch widths of 16. A total that
  // is a multiple of 16 is not enough: each row's share must be one too.
  t.load_register_file.write_to_rf.rf_size = 48;  // 3 fetch widths over 2 MAC rows
  EXPECT_EQ(error_of([&] { t.verify(vantorin_hw()); }), "mis-aligned rf_size");
  npu_config::Config ostrel = vantorin_hw();
  ostrel.architecture_id = 0;
  t.load_register_file.fetch_network.input_shape.in_slice_shape = labelled({{"C", 65535}});
  t.load_register_file.fetch_network.input_shape.tail_shape = labelled({{"D", 1}});
  t.load_register_file.fetch_network.input_shape.tail_shape_alignment = 1;
  // rf_size is still 48 and the tail of 1 is no multiple of 16, yet the fetch-size bound is what
  // gets reported under this architecture_id.
  EXPECT_EQ(error_of([&] { t.verify(ostrel); }), "fetch_size(65535) >= u16::MAX(65535)");
}

// Every slice has 64 source bytes, 32 per MAC row, and of each row only the first 16 are kept. In
// Full mode the rows start 64 / 2 = 32 bytes apart. The half modes pack both rows into 32 bytes,
// so they start 16 apart, and SecondHalf moves the pair up by 32.
TEST(VantorinLoadTensorRegisterFile, RowsLandInTheChosenWindowAndGapsKeepOldBytes) {
  const npu_config::Config cfg = vantorin_hw();
  v::LoadTensorRegisterFile t{vantorin_load(), 2, v::RegAccessMode::Full, {}};
  t.load_register_file.fetch_network.input_shape.in_slice_shape = {};
  t.load_register_file.fetch_network.input_shape.tail_shape = labelled({{"D", 64}});
  v::WriteToRegisterFile& w = t.load_register_file.write_to_rf;
  w.rf_size = 64;  // 32 bytes per row: two flits, the second dropped
  w.write_flits_per_period = 2;
  struct Row {
    v::RegAccessMode mode;
    std::uint64_t row0, row1;  // register-file byte where each row's flit lands
  } rows[] = {
      {v::RegAccessMode::Full, 0, 32},
      {v::RegAccessMode::FirstHalf, 0, 16},
      {v::RegAccessMode::SecondHalf, 32, 48},
  };
  for (const auto& r : rows) {
    t.reg_write_mode = r.mode;
    // The source values run from 1 to 128, so 0xAA (170) cannot come from the input. A byte that
    // still holds it was not written, which shows that a dropped flit leaves the old contents in
    // place instead of zeros.
    std::vector<std::uint8_t> rf(128, 0xAA), want(128, 0xAA);
    nc::Buffer buffer = nc::Buffer::from_slice(std::span<const std::uint8_t>(rf));
    t.calculate(counting(128), buffer, cfg);
    for (int s = 0; s < 2; ++s)
      for (int i = 0; i < 16; ++i) {
        // The source position depends on the slice and MAC row alone, and the mode moves just the
        // destination. Row 0 reads from byte 0 of the slice's 64 and row 1 from byte 32, skipping
        // the dropped flit at 16.
        want[s * 64 + r.row0 + i] = static_cast<std::uint8_t>(s * 64 + i + 1);
        want[s * 64 + r.row1 + i] = static_cast<std::uint8_t>(s * 64 + 32 + i + 1);
      }
    EXPECT_EQ(bytes_of(buffer), want) << npu_utils::debug_string(r.mode);
  }
  nc::Buffer wrong = counting(100);
  EXPECT_EQ(error_of([&] { t.calculate(counting(128), wrong, cfg); }),
            "register file of 100 bytes is not 2 slices of 64 bytes");
  // The size check comes before the first write, so a refused call leaves the caller's buffer as
  // it was.
  EXPECT_EQ(bytes_of(wrong), bytes_of(counting(100)));
}

// Partition sizes come from the buffer lengths divided by the 2 partitions: 80 bytes in the
// source, 48 in the destination. Size 72 is four flits plus 8 bytes. Size 80 is five flits, of
// which flit 3 is dropped, so four are written: 16 + 64 = 80 bytes do not fit in 48.
TEST(WriteToRegisterFile, RefusesBeforeWriting) {
  v::WriteToRegisterFile w;
  w.source_shape = nc::BufferShape{labelled({{"A", 2}}), {}, {}, 16};
  w.flit_size = 16;
  w.write_flits_per_period = 4;
  w.write_valid_flits_per_period = 3;
  nc::Buffer dst = nc::Buffer::allocate(2 * 48);
  const nc::Buffer src = counting(2 * 80);
  struct Row {
    std::uint64_t src_offset, dst_offset, size;
    std::string want;
  } rows[] = {
      {0, 0, 72, "the last flit of 8 bytes is shorter than flit_size 16"},
      {16, 0, 80, "source range 16 + 80 exceeds a partition of 80 bytes"},
      {0, 16, 80, "the write of 4 flits from byte 16 overflows a partition of 48 bytes"},
  };
  for (const auto& r : rows) EXPECT_EQ(error_of([&] { w.write(src, dst, r.src_offset, r.dst_offset, r.size); }), r.want);
  // The source bytes run from 1 to 160 without a zero, so even one byte written by a refused call
  // would show up here.
  EXPECT_EQ(bytes_of(dst), std::vector<std::uint8_t>(96, 0));
  // 64 bytes are four flits; flit 3 is dropped, the rest land one after another.
  w.write(src, dst, 0, 0, 64);
  std::vector<std::uint8_t> want;
  // The three kept flits fill the 48 bytes exactly. Slice 1 starts at source byte 80, the
  // partition size, not at 64, the number of bytes read per slice.
  for (int s = 0; s < 2; ++s)
    for (int i = 0; i < 48; ++i) want.push_back(static_cast<std::uint8_t>(s * 80 + i + 1));
  EXPECT_EQ(bytes_of(dst), want);
}

TEST(RegisterFileLoadRecords, DebugTextsAndCompactForms) {
  o::FetchNetwork n;
  n.broadcast_kind = o::Transpose{1};
  // The output shape cannot be built (alignment 0): its error stands in its place.
  EXPECT_EQ(npu_utils::debug_string(n),
            "FetchNetwork { input_shape: " + npu_utils::debug_string(n.input_shape) +
                ", output_shape: Err(\"tail_shape_alignment of the fetch network input should not be 0\"), "
                "element_type: " + npu_utils::debug_string(n.element_type) +
                ", words_per_packet: 0, broadcast_kind: Transpose { num_inner_axes: 1 }, flit_size: 0, "
                "feed_to_dpe: false }");
  namespace compact = npu_utils::compact;
  const compact::Bytes bytes = compact::to_bytes(n);
  EXPECT_EQ(compact::from_bytes<o::FetchNetwork>(bytes), n);
  compact::Bytes bad = bytes;
  // Counting back from the end: 1 byte of flag, 8 of flit_size, 8 of axis count and 4 of index, so
  // the byte changed is the lowest of the index. Valid indices are 0 to 3, one for each of the
  // four routing kinds, and 4 is the first value refused. A field added behind the index would
  // shift this position.
  bad[bytes.size() - 1 - 8 - 8 - 4] = 4;  // the broadcast kind's index, before its count, flit_size and flag
  EXPECT_EQ(error_of([&] { compact::from_bytes<o::FetchNetwork>(bad); }),
            "invalid value: integer `4`, expected variant index 0 <= i < 4");

  v::LoadTensorRegisterFile t;
  t.mac_rows = 2;
  t.reg_write_mode = v::RegAccessMode::SecondHalf;  // not shown
  const std::string text = npu_utils::debug_string(t);
  EXPECT_EQ(text.substr(0, 46), "LoadTensorRegisterFile { load_register_file: L");
  EXPECT_NE(text.find("}, output_shape: "), std::string::npos);
  const std::string tail = ", mac_rows: 2, execution_context: Main { dual_channel: false } }";
  EXPECT_TRUE(text.ends_with(tail)) << text;
  EXPECT_EQ(text.find("SecondHalf"), std::string::npos);
  EXPECT_EQ(compact::from_bytes<v::LoadTensorRegisterFile>(compact::to_bytes(t)), t);

  v::LoadVectorRegisterFile vrf{vantorin_load()};
  EXPECT_EQ(npu_utils::debug_string(vrf),
            "LoadVectorRegisterFile { load_register_file: " + npu_utils::debug_string(vrf.load_register_file) + " }");
  // The vector form takes its output shape unchanged from the nested write_to_rf.
  EXPECT_EQ(vrf.output_shape(vantorin_hw()), vrf.load_register_file.write_to_rf.output_shape(vantorin_hw()));
}
